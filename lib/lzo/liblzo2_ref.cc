/* liblzo2 reached through dlopen, so that the kernel's same-named functions do not interpose. */
#include "liblzo2_ref.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <vector>

#include <lzo/lzo1x.h>

namespace
{
typedef int (*lzo_fn)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);

lzo_fn lookup(const char *name)
{
	static void *lib = [] {
		// Opened once, on the first lookup, and kept open so that the function pointers stay
		// valid; RTLD_LOCAL keeps the library's symbols out of the global scope.
		void *h = dlopen("liblzo2.so.2", RTLD_NOW | RTLD_LOCAL);
		if (!h) {
			fprintf(stderr, "liblzo2: %s\n", dlerror());
			abort();
		}
		return h;
	}();
	void *f = dlsym(lib, name);
	if (!f) {
		fprintf(stderr, "liblzo2: no %s\n", name);
		abort();
	}
	return reinterpret_cast<lzo_fn>(f);
}

int call(lzo_fn f, const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
	 size_t wrk_size)
{
	// Work memory is kept per thread and only grows, so repeated calls need not allocate anew and
	// threads do not share it.
	static thread_local std::vector<unsigned char> wrk;
	if (wrk.size() < wrk_size)
		wrk.resize(wrk_size);
	// The length passes through an lzo_uint because that type may differ from size_t; it is
	// written back even when f fails.
	lzo_uint len = *dst_len;
	int r = f(src, lzo_uint(src_len), dst, &len, wrk_size ? wrk.data() : nullptr);
	*dst_len = len;
	return r;
}
} // namespace

namespace liblzo2
{
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len)
{
	// Resolved on the first call only; later calls reuse the pointer.
	static lzo_fn f = lookup("lzo1x_1_compress");
	return call(f, src, src_len, dst, dst_len, LZO1X_1_MEM_COMPRESS);
}

int lzo1x_999_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
		       size_t *dst_len)
{
	static lzo_fn f = lookup("lzo1x_999_compress");
	return call(f, src, src_len, dst, dst_len, LZO1X_999_MEM_COMPRESS);
}

int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
			  size_t *dst_len)
{
	static lzo_fn f = lookup("lzo1x_decompress_safe");
	// Decompression needs no work memory, so size 0 makes call pass a null pointer.
	return call(f, src, src_len, dst, dst_len, 0);
}

int lzo1x_decompress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len)
{
	static lzo_fn f = lookup("lzo1x_decompress");
	return call(f, src, src_len, dst, dst_len, 0);
}
} // namespace liblzo2
