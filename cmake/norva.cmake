# Functions shared by both trees.

include(${CMAKE_CURRENT_LIST_DIR}/dep_sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/archive_image.cmake)

# Warnings for the project's own kernel code (dependencies keep their own).
set(NORVA_KERNEL_WARNINGS
    -Wall -Wextra -Werror -Wformat=2 -Wshadow -Wvla -Wmissing-declarations
    -Werror=unused-result -Wno-unused-parameter)

# Flags every kernel object gets in both trees, on top of the tree's own.
set(NORVA_KERNEL_COMMON_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-common -fno-strict-aliasing)

set(NORVA_KERNEL_INCLUDES ${NORVA_TOP}/include)

# Appends sources, relative to the calling directory, to a global list.
function(norva_collect_sources property)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ${property} ${abs})
  endforeach()
endfunction()

# Adds kernel sources (built into kimage and into the host tests' combined
# kernel object).
function(norva_kernel_sources)
  norva_collect_sources(NORVA_KERNEL_SOURCES ${ARGN})
endfunction()

# Kernel sources built only for the console (architecture code, assembly).
function(norva_console_kernel_sources)
  norva_collect_sources(NORVA_CONSOLE_KERNEL_SOURCES ${ARGN})
endfunction()

# What every unit test shares: a GoogleTest executable (`main` is its
# gtest_main library, linked after LIBS) and its ctest entry, labelled unit.
function(norva_unit_test name main)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${main})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()

# Host-only: a 32-bit GoogleTest executable over the kernel code, run by ctest.
#   norva_kernel_test(name SOURCES a_test.cc ... [LIBS extra ...] [LABELS ...]
#                     [HOSTED norva_hosted_bench])
# HOSTED names the build of the hosted layer it links (default norva_hosted).
function(norva_kernel_test name)
  if(NOT NORVA_TREE STREQUAL "host")
    return()
  endif()
  cmake_parse_arguments(T "" "HOSTED" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_HOSTED)
    set(T_HOSTED norva_hosted)
  endif()
  norva_unit_test(${name} gtest32_main SOURCES ${T_SOURCES}
                  LIBS norva_kernel_host ${T_HOSTED} ${T_LIBS} LABELS ${T_LABELS})
  norva_host32_test_flags(${name})
  set_tests_properties(${name} PROPERTIES
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# Host-only: a native 64-bit GoogleTest executable (simulator and tools).
#   norva_host_test(name SOURCES ... [LIBS ...] [LABELS ...])
function(norva_host_test name)
  if(NOT NORVA_TREE STREQUAL "host")
    return()
  endif()
  norva_unit_test(${name} gtest64_main ${ARGN})
endfunction()

# Host-only: a script of the build tree made executable from `source`, its
# @VARIABLE@ references filled in (make bench runs the bench_* ones).
#   norva_script(name source)
function(norva_script name source)
  if(NOT NORVA_TREE STREQUAL "host")
    return()
  endif()
  configure_file(${source} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()

# Compiles an ASN.1 description (tools/asn1_compiler.py) into NAME.cc in the
# build tree, defining NAME_grammar, and adds it to the kernel sources. It
# runs when the tree is configured and again whenever the description or the
# tool changes (both are configure dependencies). With OUTPUT, the file's
# path is returned in that variable instead (for a test's own grammar).
#   norva_asn1_grammar(name description.asn1 [OUTPUT var])
function(norva_asn1_grammar name source)
  cmake_parse_arguments(G "" "OUTPUT" "" ${ARGN})
  get_filename_component(abs ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(tool ${NORVA_TOP}/tools/asn1_compiler.py)
  set(out ${CMAKE_BINARY_DIR}/asn1/${name}.cc)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/asn1)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${tool} ${abs} ${out} ${name}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "asn1_compiler: ${err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs} ${tool}
               ${NORVA_TOP}/tools/generated_file.py)
  if(G_OUTPUT)
    set(${G_OUTPUT} ${out} PARENT_SCOPE)
  else()
    set_property(GLOBAL APPEND PROPERTY NORVA_KERNEL_SOURCES ${out})
  endif()
endfunction()
