/*
 * Placed over zstd's bundled xxhash.h in the build tree's copy: zstd's frame
 * checksums use the xxhash library itself, header-only, in zstd's namespace.
 */
#ifndef NORVA_ZSTD_XXHASH_H
#define NORVA_ZSTD_XXHASH_H
#define XXH_NAMESPACE ZSTD_
#define XXH_INLINE_ALL
#define XXH_NO_XXH3
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h> /* the xxhash package, found on the include path */
#endif
