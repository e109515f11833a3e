# Toolchain for the console: 32-bit big-endian PowerPC 750CL, freestanding,
# clang and ld.lld. Only the compiler's own freestanding headers are visible.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(NORVA_TREE console CACHE INTERNAL "")

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET powerpc-unknown-elf)
set(CMAKE_CXX_COMPILER_TARGET powerpc-unknown-elf)
set(CMAKE_ASM_COMPILER_TARGET powerpc-unknown-elf)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(NORVA_LLD ld.lld REQUIRED)
execute_process(COMMAND clang -print-resource-dir OUTPUT_VARIABLE NORVA_CLANG_RESOURCE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(NORVA_CLANG_RESOURCE ${NORVA_CLANG_RESOURCE} CACHE INTERNAL "")

set(_norva_target_flags "-mcpu=750 -msoft-float -fno-pic -ffreestanding -nostdinc -isystem ${NORVA_CLANG_RESOURCE}/include -ffunction-sections -fdata-sections -fno-common")
set(CMAKE_C_FLAGS_INIT "${_norva_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_norva_target_flags} -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=750 -nostdinc -isystem ${NORVA_CLANG_RESOURCE}/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -static -Wl,--build-id=none -Wno-unused-command-line-argument")

set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
