/*
 * "lzo" and "lzo-rle": scomps over the kernel library's bounded LZO1X-1
 * and LZO-RLE compressors (a destination is never written beyond its
 * capacity) and its safe decompressor, with a 16 KB working context per
 * stream.
 */
#include <norva/crypto/acompress.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/lzo.h>
#include <norva/slab.h>

#include "builtin.h"

namespace
{

// Adapts the kernel's LZO functions to the scomp interface. Both algorithms are built at compile
// time by lzo_def and share the context callbacks and the decompressor; only the compressor
// differs. Registration hands the finished records to the scomp layer.
void *lzo_alloc_ctx(void)
{
	void *ctx = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
	return ctx ? ctx : error_ptr<void>(-ENOMEM);
}

void lzo_free_ctx(void *ctx)
{
	kvfree(ctx);
}

// The compressor is a template argument, so each instantiation is a plain function that fits the
// scomp callback.
template <int (*Compress)(const u8 *, size_t, u8 *, size_t *, void *)>
int lzo_compress(crypto_scomp *, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen, void *ctx)
{
	// On entry *dlen is the capacity of dst, on success the bytes produced. A failure leaves it
	// unchanged.
	size_t out = *dlen;
	if (Compress(src, slen, dst, &out, ctx) != LZO_E_OK)
		return -EINVAL;
	*dlen = unsigned(out);
	return 0;
}

// Needs no working memory, so the context is ignored. It reads the output of either compressor.
int lzo_decompress(crypto_scomp *, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen, void *)
{
	size_t out = *dlen;
	if (lzo1x_decompress_safe(src, slen, dst, &out) != LZO_E_OK)
		return -EINVAL;
	*dlen = unsigned(out);
	return 0;
}

constexpr scomp_algorithm lzo_def(const char *name, const char *driver,
				  int (*compress)(crypto_scomp *, const u8 *, unsigned, u8 *,
						  unsigned *, void *))
{
	scomp_algorithm a{};
	a.compress = compress;
	a.decompress = lzo_decompress;
	a.streams.alloc_ctx = lzo_alloc_ctx;
	a.streams.free_ctx = lzo_free_ctx;
	crypto_name_set(a.base.name, name);
	crypto_name_set(a.base.driver_name, driver);
	return a;
}

constinit scomp_algorithm lzo_alg =
    lzo_def("lzo", "lzo-scomp", lzo_compress<lzo1x_1_compress_bounded>);
constinit scomp_algorithm lzo_rle_alg =
    lzo_def("lzo-rle", "lzo-rle-scomp", lzo_compress<lzorle1x_1_compress_bounded>);

} // namespace

extern "C" {

int crypto_lzo_register(void)
{
	return crypto_scomp_register(&lzo_alg);
}

int crypto_lzo_rle_register(void)
{
	return crypto_scomp_register(&lzo_rle_alg);
}
}
