# tools/qzxf-stretch/testing/check.cmake
#
# Runs qzxf-stretch on generated inputs and checks what it does, one group of cases per MODE:
#   cmake -DMODE=<mode> -DPROGRAM=<qzxf-stretch> -DHELPER=<qzxf-testpng> -DDATA=<inputs dir>
#         [-DWORK=<scratch dir>] -P check.cmake
# MODE inputs writes the inputs into DATA; every other mode works in a fresh WORK directory and
# reports all failing cases before it fails.
cmake_minimum_required(VERSION 3.25)

function(fail text)
  set_property(GLOBAL APPEND PROPERTY check_failures "${text}")
  message("FAIL: ${text}")
endfunction()

# Runs the program in WORK; sets rc, out and err in the caller.
function(run_program)
  execute_process(COMMAND ${PROGRAM} ${ARGN} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(rc "${code}" PARENT_SCOPE)
  set(out "${stdout}" PARENT_SCOPE)
  set(err "${stderr}" PARENT_SCOPE)
endfunction()

function(helper)
  execute_process(COMMAND ${HELPER} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "qzxf-testpng ${ARGN} failed (${code}): ${stderr}")
  endif()
  set(helper_out "${stdout}" PARENT_SCOPE)
endfunction()

# Sets width and height in the caller to the size of a PNG, decoded in full.
function(png_size file)
  helper(info ${file})
  string(REGEX MATCH "^([0-9]+)x([0-9]+)x" whole "${helper_out}")
  set(width "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(height "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

function(no_temporaries what)
  file(GLOB left "${WORK}/*.tmp-*")
  if(left)
    fail("${what}: left temporary files behind: ${left}")
    file(REMOVE ${left})
  endif()
endfunction()

# Runs the program with ARGN, expects success and `actual` equal, byte for byte, to `expected`.
function(expect_file what actual expected)
  file(REMOVE ${actual})
  run_program(${ARGN})
  if(NOT rc EQUAL 0)
    fail("${what}: exit status ${rc}: ${err}")
  elseif(NOT EXISTS ${actual})
    fail("${what}: ${actual} was not written")
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${actual} ${expected}
                    RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      fail("${what}: ${actual} differs from ${expected}")
    endif()
  endif()
  no_temporaries("${what}")
endfunction()

# Runs the program with ARGN and expects a clean failure: exit status 1 or 2 (not a crash), a
# message on stderr, no sanitizer report, and `output` left as it was (absent if `before` is
# empty, else holding `before`).
function(expect_failure what output before)
  if(before STREQUAL "")
    file(REMOVE ${output})
  else()
    file(WRITE ${output} "${before}")
  endif()
  run_program(${ARGN})
  string(STRIP "${err}" message)
  if(NOT (rc EQUAL 1 OR rc EQUAL 2))
    fail("${what}: exit status '${rc}', expected 1 or 2: ${err}")
  elseif(message STREQUAL "")
    fail("${what}: no message on stderr")
  elseif(err MATCHES "Sanitizer|runtime error")
    fail("${what}: sanitizer report: ${err}")
  else()
    message(STATUS "${what}: exit ${rc}: ${message}")
  endif()
  if(before STREQUAL "")
    if(EXISTS ${output})
      fail("${what}: ${output} exists after the failure")
    endif()
  else()
    file(READ ${output} after)
    if(NOT after STREQUAL before)
      fail("${what}: the existing ${output} was changed")
    endif()
  endif()
  no_temporaries("${what}")
endfunction()

if(MODE STREQUAL "inputs")
  file(REMOVE_RECURSE ${DATA})
  file(MAKE_DIRECTORY ${DATA})
  helper(make ${DATA})
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(OUT ${WORK}/out.png)
set(eight_bit g8 ga8 rgb8 rgba8)

if(MODE STREQUAL "demo")
  # No arguments: the contact sheet, and nothing else, in the working directory.
  run_program()
  if(NOT rc EQUAL 0)
    fail("demo: exit status ${rc}: ${err}")
  else()
    file(GLOB made RELATIVE ${WORK} "${WORK}/*")
    if(NOT made STREQUAL "qzxf-demo.png")
      fail("demo: expected only qzxf-demo.png in the working directory, found '${made}'")
    else()
      helper(info ${WORK}/qzxf-demo.png)
      if(NOT helper_out MATCHES "^736x552x3")
        fail("demo: the sheet decodes as ${helper_out}, expected 736x552x3")
      endif()
    endif()
    if(NOT out MATCHES "qzxf-demo.png")
      fail("demo: stdout does not name the file: ${out}")
    endif()
  endif()
  # Served in small tiles the card must give the same sheet.
  file(RENAME ${WORK}/qzxf-demo.png ${WORK}/one-block.png)
  expect_file("demo in 7x5 tiles" ${WORK}/qzxf-demo.png ${WORK}/one-block.png --block 7x5)

elseif(MODE STREQUAL "help")
  foreach(flag --help -h)
    run_program(${flag})
    if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: qzxf-stretch" OR NOT err STREQUAL "")
      fail("${flag}: exit ${rc}, stdout '${out}', stderr '${err}'")
    endif()
  endforeach()
  file(GLOB made "${WORK}/*")
  if(made)
    fail("--help wrote files: ${made}")
  endif()

elseif(MODE STREQUAL "identity")
  # A 1:1 stretch is a copy: the file comes back byte for byte.
  foreach(name ${eight_bit} wide tall dot)
    png_size(${DATA}/${name}.png)
    expect_file("${name} 1:1" ${OUT} ${DATA}/${name}.png
                ${DATA}/${name}.png ${OUT} ${width} ${height})
    expect_file("${name} 1:1 in 4x3 tiles" ${OUT} ${DATA}/${name}.png
                ${DATA}/${name}.png ${OUT} ${width} ${height} --block 4x3)
  endforeach()

elseif(MODE STREQUAL "formats")
  # Palettes, 16-bit, 2-bit, transparency keys and interlacing keep their format: 1:1 gives the
  # input's pixels (the interlaced one written plainly), and a stretch gives the plain rule's.
  foreach(name pal palt rgba16 g2 gkey adam7)
    png_size(${DATA}/${name}.png)
    foreach(size "${width} ${height}" "7 30" "41 5")
      separate_arguments(size)
      helper(expect ${DATA}/${name}.png ${WORK}/expect.png ${size} --mirror-x)
      expect_file("${name} to ${size} mirrored" ${OUT} ${WORK}/expect.png
                  ${DATA}/${name}.png ${OUT} ${size} --mirror-x)
    endforeach()
  endforeach()

elseif(MODE STREQUAL "mirror")
  foreach(name ${eight_bit})
    set(in ${DATA}/${name}.png)
    png_size(${in})
    expect_file("${name} --mirror-x" ${OUT} ${DATA}/${name}-mx.png
                ${in} ${OUT} ${width} ${height} --mirror-x)
    expect_file("${name} --mirror-y" ${OUT} ${DATA}/${name}-my.png
                ${in} ${OUT} ${width} ${height} --mirror-y)
    expect_file("${name} --mirror-x --mirror-y" ${OUT} ${DATA}/${name}-mxy.png
                --mirror-y ${in} ${OUT} --mirror-x ${width} ${height})
    expect_file("${name} mirrored both ways in 5x4 tiles" ${OUT} ${DATA}/${name}-mxy.png
                ${in} ${OUT} ${width} ${height} --mirror-x --mirror-y --block=5x4)
  endforeach()

elseif(MODE STREQUAL "reference" OR MODE STREQUAL "blocks")
  # Against the plain per-pixel rule of the helper: reductions, enlargements, odd ratios, a
  # single pixel, each plain and mirrored. "blocks" repeats a set of them with the source in
  # tiles, including odd tile widths under halving, where a tile edge maps back to the middle
  # of a destination pixel.
  if(MODE STREQUAL "reference")
    set(cases
        "rgb8 18 11" "rgb8 74 46" "rgb8 26 16" "rgb8 100 7" "rgb8 1 1" "rgb8 3 300"
        "rgba8 19 12" "rgba8 111 69" "g8 36 22" "ga8 5 23"
        "wide 150 3" "wide 7 9" "tall 5 100" "tall 1 514" "dot 9 4")
    set(blocks "")
    set(flag_sets "" "--mirror-x" "--mirror-y" "--mirror-x;--mirror-y")
  else()
    set(cases "rgb8 18 11" "rgb8 74 46" "rgba8 26 16" "g8 100 7" "wide 150 3" "tall 5 100")
    set(blocks 1x1 3x3 5x7 16x1 1x16 64x64)
    set(flag_sets "" "--mirror-x;--mirror-y")
  endif()
  foreach(case IN LISTS cases)
    separate_arguments(case)
    list(GET case 0 name)
    list(GET case 1 w)
    list(GET case 2 h)
    foreach(flags IN LISTS flag_sets)
      string(REPLACE ";" " " label "${name} to ${w}x${h} ${flags}")
      helper(expect ${DATA}/${name}.png ${WORK}/expect.png ${w} ${h} ${flags})
      if(blocks STREQUAL "")
        expect_file("${label}" ${OUT} ${WORK}/expect.png ${DATA}/${name}.png ${OUT} ${w} ${h}
                    ${flags})
      endif()
      foreach(block IN LISTS blocks)
        expect_file("${label} in ${block} tiles" ${OUT} ${WORK}/expect.png
                    ${DATA}/${name}.png ${OUT} ${w} ${h} ${flags} --block ${block})
      endforeach()
    endforeach()
  endforeach()

elseif(MODE STREQUAL "errors")
  set(in ${DATA}/rgb8.png)
  foreach(bad missing.png empty.png text.png sig-only.png truncated.png no-iend.png corrupt.png
              too-wide.png too-many.png huge.png no-data.png)
    expect_failure("input ${bad}" ${OUT} "" ${DATA}/${bad} ${OUT} 10 10)
  endforeach()
  expect_failure("input is a directory" ${OUT} "" ${DATA} ${OUT} 10 10)
  expect_failure("truncated input, existing output" ${OUT} "old contents"
                 ${DATA}/truncated.png ${OUT} 10 10)
  expect_failure("output in a missing directory" ${WORK}/none/out.png ""
                 ${in} ${WORK}/none/out.png 10 10)
  # A directory in the way of the output: refused, the directory untouched.
  run_program(${in} ${WORK} 10 10)
  if(NOT rc EQUAL 1 OR err STREQUAL "" OR NOT IS_DIRECTORY ${WORK})
    fail("output is a directory: exit ${rc}: ${err}")
  endif()
  file(GLOB left "${WORK}.tmp-*")
  if(left)
    fail("output is a directory: left temporary files behind: ${left}")
    file(REMOVE ${left})
  endif()
  foreach(size "0 10" "10 0" "-5 10" "abc 10" "12.5 10" "2147483648 10" "10 99999999999"
               "+5 10" "0%" "x" "10x10x10" "10xx" "1.2345%" "%" "10 10%" "10x10 --fit --fit=1"
               "50% --fit" "640x --fit" "99999999%")
    separate_arguments(size UNIX_COMMAND "${size}")
    expect_failure("size ${size}" ${OUT} "" ${in} ${OUT} ${size})
  endforeach()
  foreach(usage "--frobnicate" "-x" "--mirror" "--block" "--block 0x4" "--block 4"
                "--block 4x9999999999" "--block=x" "--help=yes" "--threads" "--threads -1"
                "--threads many" "--max-pixels 0" "--max-pixels 99" "--max-pixels=9x")
    separate_arguments(usage)
    expect_failure("option ${usage}" ${OUT} "" ${in} ${OUT} 10 10 ${usage})
  endforeach()
  expect_failure("two arguments" ${OUT} "" ${in} ${OUT})
  expect_failure("five arguments" ${OUT} "" ${in} ${OUT} 10 10 10)
  expect_failure("mirror without files" ${WORK}/qzxf-demo.png "" --mirror-x)
  expect_failure("unknown option without files" ${WORK}/qzxf-demo.png "" --frobnicate)

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

get_property(failures GLOBAL PROPERTY check_failures)
list(LENGTH failures count)
if(count GREATER 0)
  message(FATAL_ERROR "${count} case(s) failed")
endif()
