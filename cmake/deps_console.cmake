# The dependency libraries, compiled freestanding with the console flags from
# the distribution's sources that tools/setup fetched into the build tree.
# They keep their own warnings; the shim headers in include/shim give them
# the few C-library declarations they need.

set(dep_src ${NORVA_SRC_DIR})
foreach(d zlib lz4 libzstd xxhash libfdt)
  if(NOT EXISTS ${dep_src}/${d})
    message(FATAL_ERROR "dependency source ${dep_src}/${d} missing: run tools/setup")
  endif()
endforeach()

set(NORVA_DEP_FLAGS -O2 -w)
set(NORVA_SHIM ${NORVA_TOP}/include/shim)

function(norva_dep_library name)
  cmake_parse_arguments(D "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} STATIC ${D_SOURCES})
  target_compile_options(${name} PRIVATE ${NORVA_DEP_FLAGS})
  target_include_directories(${name} PRIVATE ${NORVA_SHIM} ${D_INCLUDES})
  target_include_directories(${name} SYSTEM INTERFACE ${D_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${D_DEFINES})
endfunction()

# zlib: inflate only is used, the whole solo library is built.
norva_dep_library(dep_zlib
  SOURCES ${NORVA_ZLIB_SOURCES}
  INCLUDES ${NORVA_ZLIB_DIR}
  DEFINES ${NORVA_ZLIB_DEFINES})
target_compile_options(dep_zlib PRIVATE ${NORVA_ZLIB_OPTIONS})
target_compile_definitions(dep_zlib INTERFACE ${NORVA_ZLIB_DEFINES})

# lz4: the block functions, no heap.
set(l ${dep_src}/lz4/lib)
norva_dep_library(dep_lz4
  SOURCES ${l}/lz4.c
  INCLUDES ${l}
  )
# The freestanding mode's macros must be seen by lz4.h in every user as well.
target_compile_options(dep_lz4 PUBLIC -include ${NORVA_SHIM}/lz4_freestanding.h)

# zstd: decompression only, from a copy of the sources in which zstd_deps.h
# and the bundled xxhash.h are replaced.
set(zs_copy ${CMAKE_BINARY_DIR}/deps/zstd)
file(COPY ${dep_src}/libzstd/lib/common ${dep_src}/libzstd/lib/decompress
          ${dep_src}/libzstd/lib/zstd.h ${dep_src}/libzstd/lib/zstd_errors.h
     DESTINATION ${zs_copy})
configure_file(${NORVA_SHIM}/zstd_deps.h ${zs_copy}/common/zstd_deps.h COPYONLY)
configure_file(${NORVA_SHIM}/zstd_xxhash.h ${zs_copy}/common/xxhash.h COPYONLY)
norva_dep_library(dep_zstd
  SOURCES ${zs_copy}/common/entropy_common.c ${zs_copy}/common/error_private.c
          ${zs_copy}/common/fse_decompress.c ${zs_copy}/common/zstd_common.c
          ${zs_copy}/decompress/huf_decompress.c ${zs_copy}/decompress/zstd_ddict.c
          ${zs_copy}/decompress/zstd_decompress.c ${zs_copy}/decompress/zstd_decompress_block.c
  INCLUDES ${zs_copy} ${dep_src}/xxhash
  DEFINES ZSTD_DISABLE_ASM=1 ZSTD_NO_INTRINSICS=1 ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_TRACE=1
          ZSTD_MULTITHREAD_SUPPORT_DEFAULT=0 XXH_NO_STDLIB=1 ZSTD_STRIP_ERROR_STRINGS=1)
target_compile_definitions(dep_zstd PRIVATE "DYNAMIC_BMI2=0")

# libfdt: the upstream files, with our libfdt_env.h (overlays are not used).
norva_dep_library(dep_libfdt
  SOURCES ${NORVA_LIBFDT_SOURCES}
  INCLUDES ${NORVA_LIBFDT_DIR})
target_include_directories(dep_libfdt SYSTEM INTERFACE ${NORVA_SHIM})

# xxhash: header-only; users include <xxhash.h> with XXH_INLINE_ALL.
add_library(dep_xxhash INTERFACE)
target_include_directories(dep_xxhash SYSTEM INTERFACE ${dep_src}/xxhash)
target_compile_definitions(dep_xxhash INTERFACE XXH_INLINE_ALL XXH_NO_STDLIB=1)
