/*
 * References one entry point of each dependency library, so that linking
 * this object with them shows they build freestanding for the console.
 */
#include <libfdt.h>
#include <lz4.h>
#include <xxhash.h>
#include <zlib.h>
#include <zstd.h>

int deps_link_probe(void *buf, unsigned len);

int deps_link_probe(void *buf, unsigned len)
{
	z_stream zs = {0};
	char out[64];
	int r = inflateInit2(&zs, -15);

	r += fdt_check_header(buf);
	r += LZ4_decompress_safe(buf, out, (int)len, (int)sizeof(out));
	r += (int)ZSTD_isError(ZSTD_decompress(out, sizeof(out), buf, len));
	r += (int)XXH64(buf, len, 0);
	return r;
}
