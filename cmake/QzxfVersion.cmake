# The project's version, read once from the C header's QZXF_VERSION_* macros, where C callers read
# it. Included (by the top-level CMakeLists.txt), it sets qzxf_version to major.minor.patch; run
# as a script, `cmake -P cmake/QzxfVersion.cmake`, it prints it, for setup.py and CI.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/qzxform_c.h qzxf_version_lines
     REGEX "^#define QZXF_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
string(REGEX REPLACE "[^;]*MAJOR ([0-9]+);[^;]*MINOR ([0-9]+);[^;]*PATCH ([0-9]+)" "\\1.\\2.\\3"
       qzxf_version "${qzxf_version_lines}")
if(NOT qzxf_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "no QZXF_VERSION_MAJOR, _MINOR and _PATCH lines in include/qzxform_c.h")
endif()
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${qzxf_version}")
endif()
