/*
 * The compression front ends: scomp (synchronous, linear buffers, a
 * working context per stream; the built-in "lzo" and "lzo-rle") and acomp
 * (requests over scatter lists or virtual buffers; users allocate these,
 * and an acomp lookup also finds scomps, served through an adapter).
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/scatterlist.h>
#include <norva/spinlock.h>

struct crypto_scomp;
struct crypto_acomp;
struct acomp_request;

/* The one stream of this single-processor system: its working context. */
struct scomp_stream {
	spinlock lock;
	void *ctx;
};

struct scomp_stream_set {
	void *(*alloc_ctx)(void);
	void (*free_ctx)(void *ctx);
	scomp_stream *stream;
	work_item stream_work;
	u32 want; /* CPUs that want a context and have none */
};

struct scomp_algorithm {
	int (*compress)(crypto_scomp *tfm, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen,
			void *ctx);
	int (*decompress)(crypto_scomp *tfm, const u8 *src, unsigned slen, u8 *dst, unsigned *dlen,
			  void *ctx);
	scomp_stream_set streams;
	crypto_algorithm base;
};

struct acomp_algorithm {
	int (*compress)(acomp_request *req);
	int (*decompress)(acomp_request *req);
	int (*init)(crypto_acomp *tfm);
	void (*exit)(crypto_acomp *tfm);
	crypto_algorithm base;
};

struct crypto_scomp {
	crypto_transform base;
};

struct crypto_acomp {
	int (*compress)(acomp_request *req);
	int (*decompress)(acomp_request *req);
	u32 reqsize;
	crypto_transform base;
};

/* Request flag bits. */
#define ACOMP_REQ_SRC_VIRT   0x2u
#define ACOMP_REQ_SRC_NONDMA 0x4u
#define ACOMP_REQ_DST_VIRT   0x8u
#define ACOMP_REQ_DST_NONDMA 0x10u

struct acomp_request {
	crypto_request_header base;
	union {
		scatterlist *src;
		const u8 *svirt;
	};
	union {
		scatterlist *dst;
		u8 *dvirt;
	};
	u32 slen;
	u32 dlen; /* capacity on entry, produced length on return */
	crypto_completion_fn saved_complete;
	void *saved_data;
	scatterlist chain_src;
	scatterlist chain_dst;
	const u8 *saved_svirt;
	u8 *saved_dvirt;
	u32 saved_flags;
	/* The request context follows, 32-byte aligned. */
};

/* The scratch page's size: a copied source may not exceed it. */
#define SCOMP_SCRATCH_SIZE 4096u

extern "C" {
extern const crypto_frontend_type crypto_acomp_frontend;
extern const crypto_frontend_type crypto_scomp_frontend;

crypto_acomp *crypto_acomp_alloc(const char *name, u32 type, u32 mask);
crypto_acomp *crypto_acomp_alloc_node(const char *name, u32 type, u32 mask, int node);
void crypto_free_acomp(crypto_acomp *tfm);
[[nodiscard]] int acomp_request_compress(acomp_request *req);
[[nodiscard]] int acomp_request_decompress(acomp_request *req);
acomp_request *acomp_request_alloc(crypto_acomp *tfm, gfp_mask gfp);
void acomp_request_free(acomp_request *req);
[[nodiscard]] int crypto_register_acomp(acomp_algorithm *alg);
void crypto_unregister_acomp(acomp_algorithm *alg);
[[nodiscard]] int crypto_scomp_register(scomp_algorithm *alg);
void crypto_scomp_unregister(scomp_algorithm *alg);

/* Streams. */
[[nodiscard]] int scomp_streams_alloc(scomp_stream_set *set);
void scomp_streams_free(scomp_stream_set *set);
scomp_stream *scomp_stream_lock(scomp_stream_set *set);
void scomp_stream_unlock(scomp_stream *stream);
}

static inline crypto_acomp *crypto_acomp_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_acomp, base);
}
static inline crypto_acomp *crypto_acomp_reqtfm(acomp_request *req)
{
	return crypto_acomp_of(req->base.tfm);
}
static inline void acomp_request_set_callback(acomp_request *req, u32 flags,
					      crypto_completion_fn complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = (req->base.flags & (ACOMP_REQ_SRC_VIRT | ACOMP_REQ_SRC_NONDMA |
					      ACOMP_REQ_DST_VIRT | ACOMP_REQ_DST_NONDMA)) |
			  flags;
}
static inline void acomp_request_set_params(acomp_request *req, scatterlist *src, scatterlist *dst,
					    u32 slen, u32 dlen)
{
	req->src = src;
	req->dst = dst;
	req->slen = slen;
	req->dlen = dlen;
	req->base.flags &= ~(ACOMP_REQ_SRC_VIRT | ACOMP_REQ_DST_VIRT);
}
static inline void acomp_request_set_virt(acomp_request *req, const u8 *src, u8 *dst, u32 slen,
					  u32 dlen)
{
	req->svirt = src;
	req->dvirt = dst;
	req->slen = slen;
	req->dlen = dlen;
	req->base.flags |= ACOMP_REQ_SRC_VIRT | ACOMP_REQ_DST_VIRT;
}
