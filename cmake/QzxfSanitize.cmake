# The sanitizers of a build, in one cache variable that the presets set and every folder reads:
# QZXF_SANITIZE=address;undefined, thread, or empty for none. Set, it builds every C and C++
# target of this project (library, tests, tools, examples, fuzzers) with them, as a sanitizer
# report needs: no recovery from a finding (but with ThreadSanitizer, which has none) and frame
# pointers kept. QZXF_SANITIZE_COMPILE_FLAGS and QZXF_SANITIZE_LINK_FLAGS hold the flags for
# builds of other projects against this one (the consumer tests), as space-separated strings.
# The fuzzers' builds default to AddressSanitizer and UBSan, which catch a stray access where it
# happens.
if(QZXF_BUILD_FUZZ)
  set(qzxf_sanitize_default "address;undefined")
else()
  set(qzxf_sanitize_default "")
endif()
set(QZXF_SANITIZE "${qzxf_sanitize_default}" CACHE STRING
    "Sanitizers to build with: address;undefined, thread or empty")
set(QZXF_SANITIZE_COMPILE_FLAGS "")
set(QZXF_SANITIZE_LINK_FLAGS "")
if(QZXF_SANITIZE)
  list(JOIN QZXF_SANITIZE "," qzxf_sanitizers)
  set(qzxf_compile -fsanitize=${qzxf_sanitizers} -fno-omit-frame-pointer)
  if(NOT "thread" IN_LIST QZXF_SANITIZE)
    list(APPEND qzxf_compile -fno-sanitize-recover=all)
  endif()
  add_compile_options(${qzxf_compile})
  add_link_options(-fsanitize=${qzxf_sanitizers})
  list(JOIN qzxf_compile " " QZXF_SANITIZE_COMPILE_FLAGS)
  set(QZXF_SANITIZE_LINK_FLAGS -fsanitize=${qzxf_sanitizers})
endif()
