# norva_system_test(name IMAGE file [ARGS consolesim options...] [BUDGET n]
#                   [STATUS n] [SUMMARY] [EXPECT line...] [MATCH regex...] [ONCE text...]
#                   [ABSENT text...]
#                   [EXACT text] [EMPTY]
#                   [EXPECT_STDERR text...] [STDIN file] [ALLOW_WARNING text...]
#                   [DCACHE mark operations...] [LABELS ...])
#
# A ctest test that boots IMAGE in consolesim with an instruction budget
# (default 200 million) and judges the console output and the exit status
# (default 0, power-off) with tests/harness/run_system_test.py. SUMMARY asks
# for "N passed, 0 failed"; EXPECT lines must appear in order; each MATCH
# regular expression must match some line as a whole; each ONCE text
# must be in exactly one line; no line may hold an ABSENT text; EXACT is the
# whole output; EMPTY means none. A kernel "WARNING: " line fails the test
# unless the test provokes it: ALLOW_WARNING names each warning the test
# provokes by a text of its line (its source file, say), in order, and the
# console must show exactly those. DCACHE pairs, for a run with
# "--trace dcache", name a console line and the cache trace's operations
# between it and the next "dma-test: trace end" ("dcbi dcbi", or "none").
# On failure the log shows the last 100 console lines and the register dump.
set(NORVA_SYSTEM_TEST_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_system_test.py CACHE INTERNAL
    "the system-test runner")

function(norva_system_test name)
  cmake_parse_arguments(T "SUMMARY;EMPTY" "IMAGE;BUDGET;STATUS;EXACT;STDIN;TIMEOUT"
                        "ARGS;EXPECT;MATCH;ONCE;ABSENT;EXPECT_STDERR;ABSENT_STDERR;ALLOW_WARNING;DCACHE;LABELS"
                        ${ARGN})
  set(cmd ${Python3_EXECUTABLE} ${NORVA_SYSTEM_TEST_RUNNER} --sim $<TARGET_FILE:consolesim>)
  if(DEFINED T_BUDGET)
    list(APPEND cmd --budget ${T_BUDGET})
  endif()
  if(DEFINED T_STATUS)
    list(APPEND cmd --status ${T_STATUS})
  endif()
  if(T_SUMMARY)
    list(APPEND cmd --summary)
  endif()
  if(T_EMPTY)
    list(APPEND cmd --empty)
  endif()
  if(DEFINED T_EXACT)
    list(APPEND cmd --exact ${T_EXACT})
  endif()
  if(DEFINED T_STDIN)
    list(APPEND cmd --stdin ${T_STDIN})
  endif()
  foreach(line IN LISTS T_EXPECT)
    list(APPEND cmd --expect ${line})
  endforeach()
  foreach(regex IN LISTS T_MATCH)
    list(APPEND cmd --match ${regex})
  endforeach()
  foreach(text IN LISTS T_ONCE)
    list(APPEND cmd --once ${text})
  endforeach()
  foreach(text IN LISTS T_ABSENT)
    list(APPEND cmd --absent ${text})
  endforeach()
  foreach(text IN LISTS T_EXPECT_STDERR)
    list(APPEND cmd --expect-stderr ${text})
  endforeach()
  foreach(text IN LISTS T_ABSENT_STDERR)
    list(APPEND cmd --absent-stderr ${text})
  endforeach()
  foreach(text IN LISTS T_ALLOW_WARNING)
    list(APPEND cmd --allow-warning ${text})
  endforeach()
  list(LENGTH T_DCACHE dcache_words)
  math(EXPR dcache_odd "${dcache_words} % 2")
  if(dcache_odd)
    message(FATAL_ERROR "${name}: DCACHE takes pairs of a mark and its operations")
  endif()
  while(dcache_words GREATER 0)
    list(POP_FRONT T_DCACHE mark ops)
    list(APPEND cmd --dcache ${mark} ${ops})
    math(EXPR dcache_words "${dcache_words} - 2")
  endwhile()
  add_test(NAME ${name} COMMAND ${cmd} -- ${T_ARGS} ${T_IMAGE})
  if(NOT DEFINED T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "system;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# The test programs' archive: the default image carries /init, the shell
# and the tools; the test programs, the benchmarks' programs and the
# runner's lists come in this archive (init/CMakeLists.txt), loaded
# at the start of MEM2 as an initial RAM image. A boot of a default-archive
# kernel that runs them passes NORVA_TEST_ARCHIVE_ARGS to the simulator and
# a device tree that records the image's place: norva_cmdline_dtb's with
# PROGRAMS, or a tree made otherwise whose last step runs
# ${NORVA_TEST_ARCHIVE_TREE} <tree> and which depends on ${NORVA_TEST_ARCHIVE}.
find_program(NORVA_DTC dtc REQUIRED)
find_program(NORVA_FDTPUT fdtput REQUIRED)
set(NORVA_TEST_ARCHIVE ${NORVA_CONSOLE_DIR}/init/archive_tests.archive CACHE INTERNAL
    "the test programs' archive")
set(NORVA_TEST_ARCHIVE_AT 0x10000000 CACHE INTERNAL "where the test archive is loaded")
set(NORVA_TEST_ARCHIVE_ARGS --load ${NORVA_TEST_ARCHIVE}@${NORVA_TEST_ARCHIVE_AT} CACHE INTERNAL
    "the simulator options that load the test archive")
set(NORVA_TREE_INITRD ${CMAKE_CURRENT_LIST_DIR}/tree_initrd.py CACHE INTERNAL
    "adds an initial RAM image's place to a device tree")
set(NORVA_TEST_ARCHIVE_TREE ${Python3_EXECUTABLE} ${NORVA_TREE_INITRD} ${NORVA_FDTPUT}
    ${NORVA_TEST_ARCHIVE} ${NORVA_TEST_ARCHIVE_AT} CACHE INTERNAL
    "the command that records the test archive in a device tree")
# norva_cmdline_dtb(list name "command line" [PROGRAMS]): name.dtb in the
# current binary directory, the console's device tree whose /chosen carries
# the command line (and with PROGRAMS the test archive's place); its path is
# appended to the list variable.
function(norva_cmdline_dtb list name cmdline)
  cmake_parse_arguments(D "PROGRAMS" "" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.dtb)
  set(dts ${NORVA_TOP}/boot/dts/console.dts)
  set(archive)
  set(depends ${dts})
  if(D_PROGRAMS)
    set(archive COMMAND ${NORVA_TEST_ARCHIVE_TREE} ${out})
    list(APPEND depends ${NORVA_TEST_ARCHIVE} ${NORVA_TREE_INITRD})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${NORVA_DTC} -q -I dts -O dtb -o ${out} ${dts}
    COMMAND ${NORVA_FDTPUT} -t s ${out} /chosen bootargs "${cmdline} console=tty0 console=usbgecko0"
    ${archive}
    DEPENDS ${depends} VERBATIM)
  set(${list} ${${list}} ${out} PARENT_SCOPE)
endfunction()
