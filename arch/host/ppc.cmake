# libfdt for the host tests of the architecture code: the fetched upstream
# source built 32-bit; its objects join the hosted layer so that kernel code
# calling it links.
set(host_fdt_src ${NORVA_LIBFDT_DIR})
add_library(host_libfdt32 OBJECT ${NORVA_LIBFDT_SOURCES})
target_compile_options(host_libfdt32 PRIVATE -m32 -O2 -w)
target_include_directories(host_libfdt32 PRIVATE ${host_fdt_src} ${NORVA_TOP}/include/shim)
# Kernel code finds libfdt.h and its freestanding environment header.
foreach(objs norva_kernel_host_objs norva_kernel_bench_objs norva_kernel_fuzz_objs)
  target_include_directories(${objs} SYSTEM PRIVATE ${host_fdt_src} ${NORVA_TOP}/include/shim)
endforeach()

# lz4's block functions, the same way: kernel code calling them links, and
# the tests compress their fixtures with them.
set(NORVA_LZ4_DIR ${NORVA_SRC_DIR}/lz4/lib)
add_library(host_lz4_32 OBJECT ${NORVA_LZ4_DIR}/lz4.c)
target_compile_options(host_lz4_32 PRIVATE -m32 -O2 -w)
foreach(objs norva_kernel_host_objs norva_kernel_bench_objs norva_kernel_fuzz_objs)
  target_include_directories(${objs} SYSTEM PRIVATE ${NORVA_LZ4_DIR})
endforeach()

# zstd's decompressor, the same way: the firmware loader's unpacker links,
# and its tests and benchmark compress their fixtures with the library's
# own compressor.
set(NORVA_ZSTD_DIR ${NORVA_SRC_DIR}/libzstd/lib)
file(GLOB host_zstd_sources ${NORVA_ZSTD_DIR}/common/*.c ${NORVA_ZSTD_DIR}/decompress/*.c
     ${NORVA_ZSTD_DIR}/compress/*.c)
add_library(host_zstd_32 OBJECT ${host_zstd_sources})
target_compile_options(host_zstd_32 PRIVATE -m32 -O2 -w)
target_compile_definitions(host_zstd_32 PRIVATE ZSTD_DISABLE_ASM=1 ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0
                           ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE=1)
foreach(objs norva_kernel_host_objs norva_kernel_bench_objs norva_kernel_fuzz_objs)
  target_include_directories(${objs} SYSTEM PRIVATE ${NORVA_ZSTD_DIR})
endforeach()
