# The dependency libraries' source lists, once for every build that compiles
# them from the sources tools/setup fetched (the console's libraries, the
# host tests' libfdt, the wrapper's host tests).

set(NORVA_LIBFDT_DIR ${NORVA_SRC_DIR}/libfdt)
set(NORVA_LIBFDT_SOURCES
    ${NORVA_LIBFDT_DIR}/fdt.c ${NORVA_LIBFDT_DIR}/fdt_ro.c ${NORVA_LIBFDT_DIR}/fdt_rw.c
    ${NORVA_LIBFDT_DIR}/fdt_wip.c ${NORVA_LIBFDT_DIR}/fdt_sw.c
    ${NORVA_LIBFDT_DIR}/fdt_strerror.c ${NORVA_LIBFDT_DIR}/fdt_empty_tree.c
    ${NORVA_LIBFDT_DIR}/fdt_addresses.c)

set(NORVA_ZLIB_DIR ${NORVA_SRC_DIR}/zlib)
# Inflation, what the wrapper uses; deflation and the call-back inflater
# complete the library.
set(NORVA_ZLIB_INFLATE_SOURCES
    ${NORVA_ZLIB_DIR}/adler32.c ${NORVA_ZLIB_DIR}/crc32.c ${NORVA_ZLIB_DIR}/inffast.c
    ${NORVA_ZLIB_DIR}/inflate.c ${NORVA_ZLIB_DIR}/inftrees.c ${NORVA_ZLIB_DIR}/zutil.c)
set(NORVA_ZLIB_DEFLATE_SOURCES ${NORVA_ZLIB_DIR}/deflate.c ${NORVA_ZLIB_DIR}/trees.c)
# zlib's freestanding build: its copies go through the program's memcpy (by
# default they would be its own byte loop) and its CRC-32 runs word-wise on
# 32-bit words (the braided form, which needs the word type named).
set(NORVA_ZLIB_DEFINES Z_SOLO HAVE_MEMCPY Z_U4=unsigned)
set(NORVA_ZLIB_OPTIONS -include string.h)
set(NORVA_ZLIB_SOURCES ${NORVA_ZLIB_INFLATE_SOURCES} ${NORVA_ZLIB_DEFLATE_SOURCES}
    ${NORVA_ZLIB_DIR}/infback.c)
