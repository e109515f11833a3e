# The host tree: 32-bit unit tests over kernel code (AddressSanitizer and
# UndefinedBehaviorSanitizer), native 64-bit simulator and tools.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Several hundred test executables each link a large kernel object: line
# tables alone keep sanitizer reports and backtraces readable, at a small
# fraction of the disk that full debugging information takes.
foreach(lang C CXX)
  string(REPLACE "-g" "-gline-tables-only" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
         "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()

find_program(NORVA_LLD ld.lld REQUIRED)
find_program(NORVA_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy objcopy REQUIRED)
find_program(NORVA_NM NAMES llvm-nm-14 llvm-nm nm REQUIRED)
find_program(NORVA_AR NAMES llvm-ar-14 llvm-ar ar REQUIRED)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE NORVA_CLANG_RESOURCE OUTPUT_STRIP_TRAILING_WHITESPACE)

if(NOT NORVA_CONSOLE_DIR)
  set(NORVA_CONSOLE_DIR ${CMAKE_BINARY_DIR}/../console)
endif()

# Headers of kernel code on the host: the hosted layer's asm/ headers first,
# so that they replace the console's where the host needs its own, and the
# console's for every definition that is the same on both.
set(NORVA_HOST_INCLUDES ${NORVA_KERNEL_INCLUDES} ${NORVA_TOP}/arch/host/include
    ${NORVA_TOP}/arch/powerpc/include)

set(NORVA_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)

# GoogleTest from the distribution's sources, once 32-bit and once native.
set(NORVA_GTEST_DIR /usr/src/googletest/googletest)
foreach(bits 32 64)
  add_library(gtest${bits} STATIC ${NORVA_GTEST_DIR}/src/gtest-all.cc)
  target_include_directories(gtest${bits} SYSTEM PUBLIC ${NORVA_GTEST_DIR}/include
                             PRIVATE ${NORVA_GTEST_DIR})
  add_library(gtest${bits}_main STATIC ${NORVA_GTEST_DIR}/src/gtest_main.cc)
  target_link_libraries(gtest${bits}_main PUBLIC gtest${bits})
  find_package(Threads REQUIRED)
  target_link_libraries(gtest${bits} PUBLIC Threads::Threads)
endforeach()
foreach(t gtest32 gtest32_main)
  target_compile_options(${t} PRIVATE -m32 ${NORVA_SANITIZERS})
  target_link_options(${t} PUBLIC -m32)
endforeach()

# Flags of a 32-bit test executable: the kernel's record layouts and sizes,
# the sanitizers, the thread-safety analysis, kernel headers for the hosted
# architecture.
function(norva_host32_test_flags target)
  target_compile_options(${target} PRIVATE -m32 ${NORVA_SANITIZERS} -Wall -Wextra -Werror
                         -Wno-unused-parameter -Wthread-safety -Werror=unused-result)
  target_link_options(${target} PRIVATE -m32 -fuse-ld=lld ${NORVA_SANITIZERS})
  target_compile_definitions(${target} PRIVATE NORVA_HOST_TEST=1)
  target_include_directories(${target} PRIVATE ${NORVA_HOST_INCLUDES})
endfunction()

# Flags of kernel code built for the host tree: 32-bit, freestanding, the
# hosted architecture's headers; ARGN adds the build's own (the sanitizers,
# or -O2).
function(norva_host_kernel_flags target)
  target_compile_options(${target} PRIVATE -m32 ${NORVA_KERNEL_COMMON_FLAGS}
                         -nostdinc -isystem ${NORVA_CLANG_RESOURCE}/include
                         ${ARGN} ${NORVA_KERNEL_WARNINGS} -Wthread-safety)
  target_include_directories(${target} PRIVATE ${NORVA_HOST_INCLUDES})
  target_compile_definitions(${target} PRIVATE NORVA_HOSTED_KERNEL=1)
endfunction()

# One relocatable object of a host test build, from the objects of the
# OBJECT library `objects`, whose global symbols that the host's C and C++
# libraries also define get PREFIX (k_memcpy, k_snprintf, ...): the tests
# exercise the object's own versions while the host keeps its own. What the
# object leaves undefined must be defined by the PROVIDERS archives or be
# the compiler runtime's (cmake/host_runtime_symbols.txt). The result is the
# static library `name`, built in <build>/name.
#   norva_renamed_object(name OBJECTS objlib PREFIX k_ PROVIDERS lib ...)
function(norva_renamed_object name)
  cmake_parse_arguments(R "SHARED" "OBJECTS;PREFIX" "PROVIDERS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/${name})
  set(combined ${out}/combined.o)
  set(renamed ${out}/renamed.o)
  set(archive ${out}/lib${name}.a)
  # SHARED: one shared object that every test loads, in place of a copy of
  # the whole kernel linked into each of several hundred test executables.
  # What it leaves undefined (the hosted layer, the sanitizer runtime) the
  # executable supplies. The bounds of its identifier-named sections (the
  # check-site table) are exported for the tests that read them.
  set(bounds_args)
  if(R_SHARED)
    set(archive ${out}/lib${name}.so)
    set(bounds_args --section-bounds-out ${out}/bounds.rsp)
    set(link_library ${CMAKE_CXX_COMPILER} -m32 -fuse-ld=lld -shared -nostdlib -Wl,-soname,lib${name}.so
                     -Wl,-z,start-stop-visibility=default @${out}/bounds.rsp
                     -o ${archive} ${renamed})
  else()
    set(link_library ${NORVA_AR} rcs ${archive} ${renamed})
  endif()
  set(provider_args)
  foreach(lib IN LISTS R_PROVIDERS)
    list(APPEND provider_args --hosted $<TARGET_FILE:${lib}>)
  endforeach()
  add_custom_command(
    OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${NORVA_LLD} -r -m elf_i386 -o ${combined} $<TARGET_OBJECTS:${R_OBJECTS}>
    COMMAND ${Python3_EXECUTABLE} ${NORVA_TOP}/tools/kernel_symbols.py host
            --nm ${NORVA_NM} --objcopy ${NORVA_OBJCOPY} --prefix ${R_PREFIX}
            --input ${combined} --output ${renamed} ${provider_args}
            --runtime ${NORVA_TOP}/cmake/host_runtime_symbols.txt
            --renames-out ${out}/renames.txt ${bounds_args}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${link_library}
    DEPENDS $<TARGET_OBJECTS:${R_OBJECTS}> ${R_PROVIDERS}
            ${NORVA_TOP}/tools/kernel_symbols.py ${NORVA_TOP}/cmake/host_runtime_symbols.txt
    COMMENT "Combining ${name} and renaming its C-library symbols"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name}_build DEPENDS ${archive})
  if(R_SHARED)
    add_library(${name} SHARED IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${archive}
                          IMPORTED_SONAME lib${name}.so)
  else()
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${archive})
  endif()
  add_dependencies(${name} ${name}_build)
endfunction()

# The kernel objects of the host build as one renamed object (k_<name>).
# One source list, built three times: norva_kernel_host for the unit tests (the
# sanitizers; its references checked against the hosted layer norva_hosted)
# and norva_kernel_bench for the benchmarks (-O2, no sanitizers, no RCU
# readers behind a publication: NORVA_HOSTED_BENCH; against
# norva_hosted_bench). A third build, norva_kernel_fuzz, adds the fuzzer's
# coverage instrumentation to the unit tests' flags for the fuzz targets
# (tests/fuzz), against norva_hosted, one shared object as the unit tests'.
# Each kernel object target is <name>_objs.
function(norva_host_kernel_object name hosted)
  cmake_parse_arguments(K "SHARED" "" "" ${ARGN})
  get_property(srcs GLOBAL PROPERTY NORVA_KERNEL_SOURCES)
  add_library(${name}_objs OBJECT ${srcs})
  norva_host_kernel_flags(${name}_objs ${K_UNPARSED_ARGUMENTS})
  norva_vdso_dependency(${name}_objs)
  set(shared)
  if(K_SHARED)
    # Position-independent, so that a test's own definition of a weak kernel
    # function replaces it for the kernel's callers too, as in a static link.
    target_compile_options(${name}_objs PRIVATE -fPIC)
    set(shared SHARED)
  endif()
  norva_renamed_object(${name} OBJECTS ${name}_objs PREFIX k_ PROVIDERS ${hosted} ${shared})
endfunction()

function(norva_finish_host_kernel)
  norva_host_kernel_object(norva_kernel_host norva_hosted SHARED ${NORVA_SANITIZERS}
                           -fno-sanitize=function,vptr)
  norva_host_kernel_object(norva_kernel_bench norva_hosted_bench -O2 -DNORVA_HOSTED_BENCH=1)
  norva_host_kernel_object(norva_kernel_fuzz norva_hosted SHARED ${NORVA_SANITIZERS}
                           -fno-sanitize=function,vptr -fsanitize=fuzzer-no-link)
endfunction()
