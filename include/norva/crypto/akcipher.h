/*
 * The asymmetric front ends: akcipher (public-key encryption and
 * decryption over scatter-list requests, with synchronous helpers for
 * plain buffers), sig (signatures over linear buffers) and kpp (key
 * agreement; it registers, allocates and shows, with no member built in).
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/scatterlist.h>

/* Thin typed layers over the generic crypto_transform and crypto_algorithm records. Each handle
   embeds a transform and each algorithm record embeds the generic algorithm, so the inline helpers
   step from the embedded member back to the enclosing record and call through its operation
   pointer. An akcipher operation travels in a request that names its handle, whereas a signature
   call passes its buffers straight to the algorithm. A request needs its handle, its callback and
   its buffers set before it is handed to encrypt or decrypt. */
struct crypto_akcipher;
struct crypto_sig;
struct crypto_kpp;
struct akcipher_request;
struct kpp_request;

/* The first two operations take only a request and find the handle through it; the others act on
   the handle itself, so a key belongs to the handle and not to a single request. */
struct akcipher_algorithm {
	int (*encrypt)(akcipher_request *req);
	int (*decrypt)(akcipher_request *req);
	int (*set_public_key)(crypto_akcipher *tfm, const void *key, unsigned length);
	int (*set_private_key)(crypto_akcipher *tfm, const void *key, unsigned length);
	unsigned (*maximum_size)(crypto_akcipher *tfm);
	int (*init)(crypto_akcipher *tfm);
	void (*exit)(crypto_akcipher *tfm);
	crypto_algorithm base;
};

struct crypto_akcipher {
	/* This field puts base at a non-zero offset, so a transform pointer must go through
	   crypto_akcipher_of and cannot simply be cast to the handle. */
	u32 reqsize;
	crypto_transform base;
};

struct akcipher_request {
	crypto_request_header base;
	scatterlist *src;
	scatterlist *dst;
	u32 src_len;
	u32 dst_len; /* capacity on entry, produced length on return */
	/* The flexible array adds no storage of its own: an allocation must add the context's bytes to
	   sizeof(akcipher_request). The alignas raises the whole record's alignment to 32, so the
	   memory holding a request must itself start on a 32-byte boundary for the context to be
	   aligned. */
	alignas(32) u8 context[];
};

/* Every operation takes the handle and linear buffers; there is no request record, hence no
   completion callback and no per-request context. */
struct sig_algorithm {
	int (*sign)(crypto_sig *tfm, const void *src, unsigned slen, void *dst, unsigned dlen);
	int (*verify)(crypto_sig *tfm, const void *sig, unsigned slen, const void *digest,
		      unsigned dlen);
	int (*set_public_key)(crypto_sig *tfm, const void *key, unsigned length);
	int (*set_private_key)(crypto_sig *tfm, const void *key, unsigned length);
	unsigned (*key_size)(crypto_sig *tfm);
	unsigned (*digest_size)(crypto_sig *tfm);
	unsigned (*maximum_size)(crypto_sig *tfm);
	int (*init)(crypto_sig *tfm);
	void (*exit)(crypto_sig *tfm);
	crypto_algorithm base;
};

struct crypto_sig {
	crypto_transform base;
};

/* The secret is given to the handle, while the two computing steps each take a request. */
struct kpp_algorithm {
	int (*set_secret)(crypto_kpp *tfm, const void *buffer, unsigned length);
	int (*generate_public_key)(kpp_request *req);
	int (*compute_shared_secret)(kpp_request *req);
	unsigned (*maximum_size)(crypto_kpp *tfm);
	int (*init)(crypto_kpp *tfm);
	void (*exit)(crypto_kpp *tfm);
	crypto_algorithm base;
};

struct crypto_kpp {
	u32 reqsize;
	crypto_transform base;
};

/* Template instances of each kind: the free operation, then the
 * algorithm record whose crypto_algorithm is the instance's. */
#define ASYMMETRIC_INSTANCE(kind)                                                    \
	struct kind##_instance {                                                     \
		void (*free)(kind##_instance * inst);                                \
		union {                                                              \
			struct {                                                     \
				u8 head[__builtin_offsetof(kind##_algorithm, base)]; \
				crypto_tmpl_instance base;                           \
			} s;                                                         \
			kind##_algorithm alg;                                        \
		};                                                                   \
	}
/* The head array is as long as everything before base in the algorithm record, so s.base and
   alg.base start at the same address and are two views of the same bytes. For akcipher, seven
   4-byte pointers make head 28 bytes, plus any padding before base, which offsetof includes. New
   operations in an algorithm record are followed automatically, provided base stays the member
   measured. */
ASYMMETRIC_INSTANCE(akcipher);
ASYMMETRIC_INSTANCE(sig);
ASYMMETRIC_INSTANCE(kpp);
#undef ASYMMETRIC_INSTANCE

extern "C" {
extern const crypto_frontend_type crypto_akcipher_frontend;
extern const crypto_frontend_type crypto_sig_frontend;
extern const crypto_frontend_type crypto_kpp_frontend;

/* akcipher */
crypto_akcipher *crypto_akcipher_alloc(const char *name, u32 type, u32 mask);
void crypto_akcipher_free(crypto_akcipher *tfm);
[[nodiscard]] int crypto_akcipher_grab(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				       const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_akcipher_register(akcipher_algorithm *alg);
void crypto_akcipher_unregister(akcipher_algorithm *alg);
[[nodiscard]] int akcipher_instance_register(crypto_instance_template *tmpl,
					     akcipher_instance *inst);
[[nodiscard]] int akcipher_sync_encrypt(crypto_akcipher *tfm, const void *src, unsigned slen,
					void *dst, unsigned dlen);
[[nodiscard]] int akcipher_sync_decrypt(crypto_akcipher *tfm, const void *src, unsigned slen,
					void *dst, unsigned dlen);

/* sig */
crypto_sig *crypto_sig_alloc(const char *name, u32 type, u32 mask);
void crypto_sig_free(crypto_sig *tfm);
[[nodiscard]] int sig_instance_register(crypto_instance_template *tmpl, sig_instance *inst);

/* kpp */
crypto_kpp *crypto_alloc_kpp(const char *name, u32 type, u32 mask);
void crypto_kpp_free(crypto_kpp *tfm);
[[nodiscard]] int crypto_register_kpp(kpp_algorithm *alg);
void crypto_unregister_kpp(kpp_algorithm *alg);
[[nodiscard]] int kpp_instance_register(crypto_instance_template *tmpl, kpp_instance *inst);
}

static inline crypto_akcipher *crypto_akcipher_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_akcipher, base);
}
/* Valid only for a handle whose algorithm is embedded in an akcipher_algorithm; record_of is plain
   pointer arithmetic and cannot detect another kind. */
static inline akcipher_algorithm *crypto_akcipher_alg(crypto_akcipher *tfm)
{
	return record_of(tfm->base.alg, akcipher_algorithm, base);
}
static inline void *akcipher_tfm_ctx(crypto_akcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline crypto_akcipher *crypto_akcipher_reqtfm(akcipher_request *req)
{
	return crypto_akcipher_of(req->base.tfm);
}
/* Working space of this one request, in contrast to akcipher_tfm_ctx, which is shared by the
   requests made on the same handle. */
static inline void *akcipher_request_ctx(akcipher_request *req)
{
	return req->context;
}
/* Stores a bare pointer and takes no reference, so the handle must outlive the request's use. */
static inline void akcipher_request_set_tfm(akcipher_request *req, crypto_akcipher *tfm)
{
	req->base.tfm = &tfm->base;
}
/* Replaces the flags outright, unlike acomp_request_set_callback, which has buffer-kind bits to
   preserve. */
static inline void akcipher_request_set_callback(akcipher_request *req, u32 flags,
						 crypto_completion_fn complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
/* Call this again before reusing a request, because dst_len is overwritten with the produced
   length: after a run with room for 256 bytes that produced 200, a second run would see a capacity
   of 200. Only the list pointers are stored, so the lists must stay valid until the operation
   completes. */
static inline void akcipher_request_set_crypt(akcipher_request *req, scatterlist *src,
					      scatterlist *dst, unsigned src_len, unsigned dst_len)
{
	req->src = src;
	req->dst = dst;
	req->src_len = src_len;
	req->dst_len = dst_len;
}
/* Two steps lead to the operation: the request's base.tfm gives the handle, and the handle's
   base.alg gives the algorithm. The algorithm's return value is passed on unchanged. */
static inline int crypto_akcipher_encrypt(akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_akcipher_decrypt(akcipher_request *req)
{
	return crypto_akcipher_alg(crypto_akcipher_reqtfm(req))->decrypt(req);
}
static inline int crypto_akcipher_set_public_key(crypto_akcipher *tfm, const void *key,
						 unsigned length)
{
	return crypto_akcipher_alg(tfm)->set_public_key(tfm, key, length);
}
static inline int crypto_akcipher_set_private_key(crypto_akcipher *tfm, const void *key,
						  unsigned length)
{
	return crypto_akcipher_alg(tfm)->set_private_key(tfm, key, length);
}
static inline unsigned crypto_akcipher_maximum_size(crypto_akcipher *tfm)
{
	return crypto_akcipher_alg(tfm)->maximum_size(tfm);
}

static inline crypto_sig *crypto_sig_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_sig, base);
}
/* The same step as crypto_akcipher_alg, for handles whose algorithm is embedded in a
   sig_algorithm. */
static inline sig_algorithm *crypto_sig_alg(crypto_sig *tfm)
{
	return record_of(tfm->base.alg, sig_algorithm, base);
}
static inline void *crypto_sig_ctx(crypto_sig *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline int crypto_sig_sign(crypto_sig *tfm, const void *src, unsigned slen, void *dst,
				  unsigned dlen)
{
	return crypto_sig_alg(tfm)->sign(tfm, src, slen, dst, dlen);
}
/* Here slen measures the signature and dlen the digest, whereas in crypto_sig_sign slen measures
   the input and dlen the output buffer. */
static inline int crypto_sig_verify(crypto_sig *tfm, const void *sig, unsigned slen,
				    const void *digest, unsigned dlen)
{
	return crypto_sig_alg(tfm)->verify(tfm, sig, slen, digest, dlen);
}
static inline int crypto_sig_set_public_key(crypto_sig *tfm, const void *key, unsigned length)
{
	return crypto_sig_alg(tfm)->set_public_key(tfm, key, length);
}
static inline int crypto_sig_set_private_key(crypto_sig *tfm, const void *key, unsigned length)
{
	return crypto_sig_alg(tfm)->set_private_key(tfm, key, length);
}
static inline unsigned crypto_sig_key_size(crypto_sig *tfm)
{
	return crypto_sig_alg(tfm)->key_size(tfm);
}
static inline unsigned crypto_sig_digest_size(crypto_sig *tfm)
{
	return crypto_sig_alg(tfm)->digest_size(tfm);
}
static inline unsigned crypto_sig_maximum_size(crypto_sig *tfm)
{
	return crypto_sig_alg(tfm)->maximum_size(tfm);
}
