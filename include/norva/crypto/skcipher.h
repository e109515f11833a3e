/*
 * The symmetric-cipher front ends: skcipher (requests over scatter lists,
 * possibly asynchronous), lskcipher (synchronous, linear buffers; the
 * building block of the "ecb" and "cbc" templates) and aead (authenticated
 * encryption), with the cipher walk that turns a request into addressable,
 * aligned pieces.
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/crypto/scatterwalk.h>
#include <norva/scatterlist.h>

/* Three kinds of cipher share one shape: an operation record around crypto_algorithm and a
   per-user object around crypto_transform, with a request on top for skcipher and aead. An
   skcipher caller allocates a transform, sets its key, fills a request through the tfm, callback
   and crypt setters and passes it to encrypt or decrypt. An lskcipher takes linear buffers
   directly and needs no request. An skcipher implementation can step through its request with
   skcipher_walk_virt and skcipher_walk_done. Templates build instances by laying a
   crypto_tmpl_instance over the tail of the operation record. */
struct crypto_skcipher;
struct crypto_lskcipher;
struct crypto_aead;
struct skcipher_request;
struct aead_request;

/* The limits of the front ends. */
#define SKCIPHER_MAX_IV    512u
/* Together with SKCIPHER_MAX_IV this bounds the siv buffer of an lskcipher operation: 512 + 2048 =
   2560 bytes. */
#define SKCIPHER_MAX_STATE 2048u
#define SYNC_REQUEST_MAX   384u

/* What both cipher records carry right before their crypto_algorithm. */
struct skcipher_common {
	u32 min_keysize;
	u32 max_keysize;
	u32 ivsize;
	u32 chunksize;
	u32 statesize;
};

struct skcipher_algorithm {
	int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned length);
	int (*encrypt)(skcipher_request *req);
	int (*decrypt)(skcipher_request *req);
	int (*export_state)(skcipher_request *req, void *out);
	int (*import_state)(skcipher_request *req, const void *in);
	int (*init)(crypto_skcipher *tfm);
	void (*exit)(crypto_skcipher *tfm);
	/* Kept out of skcipher_common because an lskcipher works on linear buffers and has no walk. */
	u32 walksize;
	/* Must stay directly before base, as in lskcipher_algorithm: from a crypto_algorithm pointer
	   these 20 bytes are then at the same distance in both records, whichever kind the algorithm
	   is. */
	skcipher_common co;
	crypto_algorithm base;
};

/* The lskcipher operation flags. */
#define LSKCIPHER_F_CONT  0x1u
/* Bit 0x2 has the opposite sense in a request, where SKCIPHER_REQ_NOTFINAL uses it. Request flags
   therefore cannot be passed straight to an lskcipher operation; this bit has to be inverted. */
#define LSKCIPHER_F_FINAL 0x2u

/*
 * An lskcipher operation returns the bytes it left unprocessed (0, or
 * fewer than a block) or a negative error; siv is the IV followed by the
 * state.
 */
struct lskcipher_algorithm {
	int (*setkey)(crypto_lskcipher *tfm, const u8 *key, unsigned length);
	/* A positive result is not success in full: with 16-byte blocks and a length of 35, two blocks
	   are done and 3 is returned, so a caller that tests only for negative values would miss the
	   leftover bytes. */
	int (*encrypt)(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *siv,
		       u32 flags);
	int (*decrypt)(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *siv,
		       u32 flags);
	int (*init)(crypto_lskcipher *tfm);
	void (*exit)(crypto_lskcipher *tfm);
	skcipher_common co;
	crypto_algorithm base;
};

struct aead_algorithm {
	int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned length);
	int (*setauthsize)(crypto_aead *tfm, unsigned size);
	int (*encrypt)(aead_request *req);
	int (*decrypt)(aead_request *req);
	int (*init)(crypto_aead *tfm);
	void (*exit)(crypto_aead *tfm);
	u32 ivsize;
	u32 maxauthsize;
	u32 chunksize;
	crypto_algorithm base;
};

struct crypto_skcipher {
	u32 reqsize;
	/* Last, because the algorithm's context follows it. Its offset differs by kind, 4 here, 0 in
	   crypto_lskcipher and 8 in crypto_aead, so go through the matching _of helper instead of a
	   cast. */
	crypto_transform base;
};

struct crypto_lskcipher {
	crypto_transform base;
};

struct crypto_aead {
	/* The tag length in use belongs to the transform; the algorithm record holds only the limit,
	   maxauthsize. */
	u32 authsize;
	u32 reqsize;
	crypto_transform base;
};

/* Kind bits of an skcipher request: more of the same stream follows or came before. */
#define SKCIPHER_REQ_CONT     0x1u
#define SKCIPHER_REQ_NOTFINAL 0x2u

struct skcipher_request {
	u32 cryptlen;
	u8 *iv;
	scatterlist *src;
	scatterlist *dst;
	/* Not at the start, unlike in ahash_request and aead_request: four 4-byte fields come first,
	   which puts it at offset 16. Code that holds only the header must subtract that offset to
	   reach the request. */
	crypto_request_header base;
	/* The request context follows, 32-byte aligned (skcipher_request_ctx). */
};

struct aead_request {
	crypto_request_header base;
	u32 assoclen;
	u32 cryptlen;
	u8 *iv;
	scatterlist *src;
	scatterlist *dst;
};

/* The state of a cipher walk over one request. */
#define SKCIPHER_WALK_SLOW  0x1u
#define SKCIPHER_WALK_COPY  0x2u
#define SKCIPHER_WALK_DIFF  0x4u
#define SKCIPHER_WALK_SLEEP 0x8u
struct skcipher_walk_state {
	/* Input and output keep separate positions because the two lists may be split at different
	   points. With 100 bytes left in the input piece and 64 in the output piece, a step that works
	   in place on both can cover at most 64. */
	scatter_walk_state in;
	scatter_walk_state out;
	u32 nbytes; /* of the current step */
	u32 total;  /* still to do */
	u8 *page;   /* the bounce page, or none */
	u8 *buffer; /* the bounce buffer, or none */
	/* Kept apart from iv so that the walk can work on an IV held elsewhere and still know where
	   the caller's one is. */
	u8 *oiv;    /* the caller's IV */
	u8 *iv;     /* the IV in use */
	u32 ivsize;
	u32 flags;
	u32 blocksize;
	u32 stride;
	u32 alignmask;
	/* The step's addresses. */
	const u8 *src;
	u8 *dst;
};

/* Simple instances: an lskcipher or skcipher wrapping one inner algorithm. */
struct lskcipher_instance {
	void (*free)(lskcipher_instance *inst);
	union {
		struct {
			/* Makes s.base.alg and alg.base the same crypto_algorithm. The same overlay serves all
			   three instance types here, and it relies on base being the last member of each
			   operation record. */
			u8 head[__builtin_offsetof(lskcipher_algorithm, base)];
			crypto_tmpl_instance base;
		} s;
		lskcipher_algorithm alg;
	};
};

struct skcipher_instance {
	void (*free)(skcipher_instance *inst);
	union {
		struct {
			u8 head[__builtin_offsetof(skcipher_algorithm, base)];
			crypto_tmpl_instance base;
		} s;
		skcipher_algorithm alg;
	};
};

struct aead_instance {
	void (*free)(aead_instance *inst);
	union {
		struct {
			u8 head[__builtin_offsetof(aead_algorithm, base)];
			crypto_tmpl_instance base;
		} s;
		aead_algorithm alg;
	};
};

extern "C" {
extern const crypto_frontend_type crypto_skcipher_frontend;
extern const crypto_frontend_type crypto_lskcipher_frontend;
extern const crypto_frontend_type crypto_aead_frontend;

/* skcipher. */
crypto_skcipher *crypto_alloc_skcipher(const char *name, u32 type, u32 mask);
crypto_skcipher *crypto_alloc_sync_skcipher(const char *name, u32 type, u32 mask);
void crypto_free_skcipher(crypto_skcipher *tfm);
[[nodiscard]] int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned length);
[[nodiscard]] int crypto_skcipher_encrypt(skcipher_request *req);
[[nodiscard]] int crypto_skcipher_decrypt(skcipher_request *req);
[[nodiscard]] int crypto_skcipher_export(skcipher_request *req, void *out);
[[nodiscard]] int crypto_skcipher_import(skcipher_request *req, const void *in);
[[nodiscard]] int crypto_grab_skcipher(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				       const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_skcipher_register(skcipher_algorithm *alg);
[[nodiscard]] int crypto_skcipher_register_array(skcipher_algorithm *algs, int count);
void crypto_skcipher_unregister(skcipher_algorithm *alg);
void crypto_skcipher_unregister_array(skcipher_algorithm *algs, int count);
[[nodiscard]] int skcipher_register_instance(crypto_instance_template *tmpl,
					     skcipher_instance *inst);
/* Building and registering are separate calls, so a template's create operation can set its own
   operations and sizes in the returned instance before skcipher_register_instance makes it
   visible. */
skcipher_instance *skcipher_alloc_instance_simple(crypto_instance_template *tmpl,
						  crypto_attr_header **table);
/* Has to succeed before the walk's src, dst and nbytes describe a step. skcipher_walk_done then
   closes that step with its result and prepares the next, so the two calls form the cipher's loop. */
[[nodiscard]] int skcipher_walk_virt(skcipher_walk_state *walk, skcipher_request *req, bool atomic);
[[nodiscard]] int skcipher_walk_done(skcipher_walk_state *walk, int result);
skcipher_request *skcipher_request_alloc(crypto_skcipher *tfm, gfp_mask gfp);
void skcipher_request_free(skcipher_request *req);
void *skcipher_request_ctx(skcipher_request *req);

/* lskcipher. */
crypto_lskcipher *crypto_alloc_lskcipher(const char *name, u32 type, u32 mask);
void crypto_free_lskcipher(crypto_lskcipher *tfm);
[[nodiscard]] int crypto_lskcipher_setkey(crypto_lskcipher *tfm, const u8 *key, unsigned length);
/* Takes no flags, unlike the algorithm's own operation, so a caller cannot mark the data as one
   part of a longer stream. */
[[nodiscard]] int crypto_lskcipher_encrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst,
					   unsigned length, u8 *iv);
[[nodiscard]] int crypto_lskcipher_decrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst,
					   unsigned length, u8 *iv);
[[nodiscard]] int crypto_lskcipher_register(lskcipher_algorithm *alg);
void crypto_lskcipher_unregister(lskcipher_algorithm *alg);
[[nodiscard]] int crypto_lskcipher_grab(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
					const char *name, u32 type, u32 mask);
[[nodiscard]] int lskcipher_instance_register(crypto_instance_template *tmpl,
					      lskcipher_instance *inst);
lskcipher_instance *lskcipher_simple_instance(crypto_instance_template *tmpl,
					      crypto_attr_header **table);

/* aead. */
crypto_aead *crypto_alloc_aead(const char *name, u32 type, u32 mask);
crypto_aead *crypto_alloc_sync_aead(const char *name, u32 type, u32 mask);
void crypto_free_aead(crypto_aead *tfm);
[[nodiscard]] int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned length);
[[nodiscard]] int crypto_aead_setauthsize(crypto_aead *tfm, unsigned size);
[[nodiscard]] int crypto_aead_encrypt(aead_request *req);
[[nodiscard]] int crypto_aead_decrypt(aead_request *req);
[[nodiscard]] int crypto_grab_aead(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				   const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_register_aead(aead_algorithm *alg);
void crypto_unregister_aead(aead_algorithm *alg);
[[nodiscard]] int aead_register_instance(crypto_instance_template *tmpl, aead_instance *inst);
}

static inline crypto_skcipher *crypto_skcipher_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_skcipher, base);
}
static inline skcipher_algorithm *crypto_skcipher_alg(crypto_skcipher *tfm)
{
	return record_of(tfm->base.alg, skcipher_algorithm, base);
}
static inline crypto_lskcipher *crypto_lskcipher_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_lskcipher, base);
}
static inline lskcipher_algorithm *crypto_lskcipher_alg(crypto_lskcipher *tfm)
{
	return record_of(tfm->base.alg, lskcipher_algorithm, base);
}
static inline crypto_aead *crypto_aead_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_aead, base);
}
static inline aead_algorithm *crypto_aead_alg(crypto_aead *tfm)
{
	return record_of(tfm->base.alg, aead_algorithm, base);
}
static inline void *crypto_skcipher_ctx(crypto_skcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline void *crypto_lskcipher_ctx(crypto_lskcipher *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline void *crypto_aead_ctx(crypto_aead *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline crypto_skcipher *crypto_skcipher_reqtfm(skcipher_request *req)
{
	/* Reads base.tfm, so skcipher_request_set_tfm must have run on the request first. */
	return crypto_skcipher_of(req->base.tfm);
}
static inline crypto_aead *crypto_aead_reqtfm(aead_request *req)
{
	return crypto_aead_of(req->base.tfm);
}

/* A request's set-up, as callers fill it. */
static inline void skcipher_request_set_tfm(skcipher_request *req, crypto_skcipher *tfm)
{
	req->base.tfm = &tfm->base;
}
static inline void skcipher_request_set_callback(skcipher_request *req, u32 flags,
						 crypto_completion_fn complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	/* Replaces the whole word, SKCIPHER_REQ_CONT and SKCIPHER_REQ_NOTFINAL included, where the
	   ahash setter keeps its kind bit. Pass the stream bits in flags or set them after this call. */
	req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(skcipher_request *req, scatterlist *src,
					      scatterlist *dst, u32 cryptlen, u8 *iv)
{
	req->src = src;
	req->dst = dst;
	req->cryptlen = cryptlen;
	/* Only pointers are stored. The lists and the IV must stay valid until the request completes,
	   which for an asynchronous one can be after encrypt or decrypt has returned. */
	req->iv = iv;
}

/* The instance's algorithms and contexts. */
static inline crypto_tmpl_instance *skcipher_crypto_instance(skcipher_instance *inst)
{
	return &inst->s.base;
}
static inline crypto_tmpl_instance *lskcipher_crypto_instance(lskcipher_instance *inst)
{
	return &inst->s.base;
}
static inline crypto_tmpl_instance *aead_crypto_instance(aead_instance *inst)
{
	/* The same address as &inst->alg.base, typed as the crypto_tmpl_instance that crypto_grab_aead
	   expects. */
	return &inst->s.base;
}
