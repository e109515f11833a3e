/*
 * The hash front ends: shash (synchronous, linear buffers, a caller-owned
 * descriptor) and ahash (requests over scatter lists or virtual buffers,
 * possibly asynchronous; an ahash lookup also finds shashes and serves
 * them through an adapter). Both keep the partial block of algorithms that
 * only take whole blocks, and carry it through export and import.
 */
#pragma once

#include <norva/crypto/api.h>
#include <norva/scatterlist.h>

/* Two hash interfaces share one registry: a shash computes in a descriptor the caller owns, and an
   ahash works through a request that carries a completion callback. Each kind wraps
   crypto_algorithm in a record of operations and crypto_transform in a per-user object, and the
   record_of helpers step from the embedded part back to its wrapper. A caller allocates a
   transform, sets a key where the algorithm takes one, points a descriptor or request at the
   transform, then runs init, updates and a final step, or digest alone. Template instances overlay
   the algorithm record, so one object serves both views. */
struct crypto_shash;
struct crypto_ahash;
struct shash_desc;
struct ahash_request;

/* Hash-only algorithm flags. */
#define ALG_F_BLOCK_ONLY     0x1000000u
/* These flags take bits 24 to 27 of crypto_algorithm.flags. The common flags in api.h end at bit
   19 (ALG_F_NO_FALLBACK), so both sets share the word without clashing. */
#define ALG_F_FINAL_NONZERO  0x2000000u
#define ALG_F_FINUP_MAX      0x4000000u
#define ALG_F_NO_EXPORT_CORE 0x8000000u

/* The system's limits: a descriptor, an exported state, a synchronous request context. */
#define HASH_MAX_DIGESTSIZE 64u
/* SHASH_DESC_ON_STACK reserves sizeof(shash_desc) + 31 + 393 bytes. With 4-byte pointers that is
   428: the context starts at offset 32, the next 32-byte boundary, and the 396 bytes left hold the
   largest context. A descsize above 393 could run past such a buffer. */
#define HASH_MAX_DESCSIZE   393u
#define HASH_MAX_STATESIZE  345u
#define HASH_MAX_REQSIZE    489u

/* Sits directly before base in both hash records, so from a crypto_algorithm pointer these eight
   bytes lie at the same distance for a shash and an ahash. */
struct hash_common {
	u32 digestsize;
	u32 statesize;
};

struct shash_algorithm {
	int (*init)(shash_desc *desc);
	int (*update)(shash_desc *desc, const u8 *data, unsigned length);
	int (*final)(shash_desc *desc, u8 *out);
	int (*finup)(shash_desc *desc, const u8 *data, unsigned length, u8 *out);
	int (*digest)(shash_desc *desc, const u8 *data, unsigned length, u8 *out);
	int (*export_state)(shash_desc *desc, void *out);
	int (*import_state)(shash_desc *desc, const void *in);
	int (*export_core)(shash_desc *desc, void *out);
	int (*import_core)(shash_desc *desc, const void *in);
	int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned length);
	int (*init_tfm)(crypto_shash *tfm);
	void (*exit_tfm)(crypto_shash *tfm);
	u32 descsize;
	hash_common co;
	/* Must stay the last member: in a shash_instance the crypto_tmpl_instance starts at this
	   offset and runs on past the end of the record, so a field added after base would share
	   memory with the instance's template pointer and spawns. */
	crypto_algorithm base;
};

struct ahash_algorithm {
	int (*init)(ahash_request *req);
	int (*update)(ahash_request *req);
	int (*final)(ahash_request *req);
	int (*finup)(ahash_request *req);
	int (*digest)(ahash_request *req);
	int (*export_state)(ahash_request *req, void *out);
	int (*import_state)(ahash_request *req, const void *in);
	int (*export_core)(ahash_request *req, void *out);
	int (*import_core)(ahash_request *req, const void *in);
	int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned length);
	int (*init_tfm)(crypto_ahash *tfm);
	void (*exit_tfm)(crypto_ahash *tfm);
	hash_common co;
	crypto_algorithm base;
};

struct crypto_shash {
	crypto_transform base;
};

/* A computation: the transform, then the algorithm's context (32-byte aligned). */
struct shash_desc {
	crypto_shash *tfm;
};

struct crypto_ahash {
	/* True when the lookup found a shash that runs through the adapter. base.alg then lies inside
	   a shash_algorithm, so crypto_ahash_alg would compute a pointer to the wrong kind of record. */
	bool using_shash;
	u32 statesize;
	u32 reqsize;
	/* Must stay last, because the algorithm's context follows the crypto_transform. The bool
	   (padded to 4) and two 4-byte words put it at offset 12, so a crypto_transform pointer cannot
	   simply be cast; crypto_ahash_of does the subtraction. */
	crypto_transform base;
};

/* Request flag bits of ahash. */
#define AHASH_REQ_VIRT 0x1u

struct ahash_request {
	crypto_request_header base;
	u32 nbytes;
	/* AHASH_REQ_VIRT in base.flags tells which member is live, so pointer and flag must change
	   together. */
	union {
		scatterlist *src;
		const u8 *svirt;
	};
	u8 *result;
	scatterlist sg_head[2];
	/* Holds the caller's callback and argument while base.complete and base.data point at an
	   internal step. */
	crypto_completion_fn saved_complete;
	void *saved_data;
	/* What a block-only step changed, put back when it completes. */
	scatterlist *saved_src;
	u32 saved_nbytes;
	u32 saved_flags;
	/* The request context follows, 32-byte aligned (ahash_request_ctx). */
};

struct shash_instance {
	void (*free)(shash_instance *inst);
	union {
		struct {
			/* Covers exactly the bytes in front of base in shash_algorithm, so s.base.alg and
			   alg.base are the same crypto_algorithm: what is filled in through alg is what gets
			   registered through s.base. */
			u8 head[__builtin_offsetof(shash_algorithm, base)];
			crypto_tmpl_instance base;
		} s;
		shash_algorithm alg;
	};
};

struct ahash_instance {
	void (*free)(ahash_instance *inst);
	union {
		struct {
			u8 head[__builtin_offsetof(ahash_algorithm, base)];
			crypto_tmpl_instance base;
		} s;
		ahash_algorithm alg;
	};
};

/* A descriptor on the stack, large enough for any registered shash. */
#define SHASH_DESC_ON_STACK(name, transform)                                      \
	alignas(32) u8 name##_space[sizeof(shash_desc) + 31 + HASH_MAX_DESCSIZE]; \
	shash_desc *name = reinterpret_cast<shash_desc *>(name##_space);          \
	name->tfm = (transform)

extern "C" {
extern const crypto_frontend_type crypto_shash_frontend;
extern const crypto_frontend_type crypto_ahash_frontend;

/* shash. */
crypto_shash *crypto_alloc_shash(const char *name, u32 type, u32 mask);
void crypto_free_shash(crypto_shash *tfm);
[[nodiscard]] int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned length);
[[nodiscard]] int crypto_shash_init(shash_desc *desc);
/* crypto_shash_update and crypto_shash_final are both this call: a null out means that more data
   follows, and null data with length 0 means finish with what was already absorbed. */
[[nodiscard]] int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned length, u8 *out);
[[nodiscard]] int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned length, u8 *out);
/* No buffer length is passed, so out needs room for the full crypto_shash_statesize bytes. */
[[nodiscard]] int crypto_shash_export(shash_desc *desc, void *out);
[[nodiscard]] int crypto_shash_import(shash_desc *desc, const void *in);
[[nodiscard]] int crypto_shash_export_core(shash_desc *desc, void *out);
[[nodiscard]] int crypto_shash_import_core(shash_desc *desc, const void *in);
[[nodiscard]] int crypto_grab_shash(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				    const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_register_shash(shash_algorithm *alg);
[[nodiscard]] int crypto_register_shashes(shash_algorithm *algs, int count);
void crypto_unregister_shash(shash_algorithm *alg);
void crypto_unregister_shashes(shash_algorithm *algs, int count);
[[nodiscard]] int shash_register_instance(crypto_instance_template *tmpl, shash_instance *inst);
void shash_free_singlespawn_instance(shash_instance *inst);
/* Has the signature of shash_algorithm.setkey, so it can fill that slot. */
int shash_no_setkey(crypto_shash *tfm, const u8 *key, unsigned length);
/* State of one computation. crypto_shash_ctx instead gives the transform's context, which
   descriptors on the same transform share, so running state belongs here. */
void *shash_desc_ctx(shash_desc *desc);

/* ahash. */
crypto_ahash *crypto_alloc_ahash(const char *name, u32 type, u32 mask);
void crypto_free_ahash(crypto_ahash *tfm);
[[nodiscard]] int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned length);
[[nodiscard]] int crypto_ahash_init(ahash_request *req);
[[nodiscard]] int crypto_ahash_update(ahash_request *req);
[[nodiscard]] int crypto_ahash_finup(ahash_request *req);
[[nodiscard]] int crypto_ahash_final(ahash_request *req);
[[nodiscard]] int crypto_ahash_digest(ahash_request *req);
[[nodiscard]] int crypto_ahash_export(ahash_request *req, void *out);
[[nodiscard]] int crypto_ahash_import(ahash_request *req, const void *in);
[[nodiscard]] int crypto_ahash_export_core(ahash_request *req, void *out);
[[nodiscard]] int crypto_ahash_import_core(ahash_request *req, const void *in);
[[nodiscard]] int crypto_grab_ahash(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				    const char *name, u32 type, u32 mask);
[[nodiscard]] int crypto_register_ahash(ahash_algorithm *alg);
void crypto_ahash_unregister(ahash_algorithm *alg);
[[nodiscard]] int ahash_register_instance(crypto_instance_template *tmpl, ahash_instance *inst);
void ahash_free_singlespawn_instance(ahash_instance *inst);
bool crypto_hash_alg_has_setkey(crypto_algorithm *alg);
void *ahash_request_ctx(ahash_request *req);
ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_mask gfp);
void ahash_request_free(ahash_request *req);
}

static inline crypto_shash *crypto_shash_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_shash, base);
}
static inline shash_algorithm *crypto_shash_alg(crypto_shash *tfm)
{
	return record_of(tfm->base.alg, shash_algorithm, base);
}
static inline void *crypto_shash_ctx(crypto_shash *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline u32 crypto_shash_digestsize(crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->co.digestsize;
}
static inline u32 crypto_shash_statesize(crypto_shash *tfm)
{
	return crypto_shash_alg(tfm)->co.statesize;
}
static inline int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned length)
{
	return crypto_shash_finup(desc, data, length, nullptr);
}
static inline int crypto_shash_final(shash_desc *desc, u8 *out)
{
	return crypto_shash_finup(desc, nullptr, 0, out);
}
static inline crypto_ahash *crypto_ahash_of(crypto_transform *tfm)
{
	return record_of(tfm, crypto_ahash, base);
}
static inline ahash_algorithm *crypto_ahash_alg(crypto_ahash *tfm)
{
	return record_of(tfm->base.alg, ahash_algorithm, base);
}
static inline crypto_ahash *crypto_ahash_reqtfm(ahash_request *req)
{
	return crypto_ahash_of(req->base.tfm);
}
static inline void *crypto_ahash_ctx(crypto_ahash *tfm)
{
	return crypto_tfm_ctx(&tfm->base);
}
static inline void ahash_request_set_tfm(ahash_request *req, crypto_ahash *tfm)
{
	req->base.tfm = &tfm->base;
}
static inline void ahash_request_set_callback(ahash_request *req, u32 flags,
					      crypto_completion_fn complete, void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	/* Keeps the source-kind bit and replaces the others, so callback and buffers may be set in
	   either order. With 0x1 already set, passing REQ_F_MAY_SLEEP (0x200) gives 0x201. */
	req->base.flags = (req->base.flags & AHASH_REQ_VIRT) | flags;
}
static inline void ahash_request_set_crypt(ahash_request *req, scatterlist *src, u8 *result,
					   u32 nbytes)
{
	req->src = src;
	req->result = result;
	req->nbytes = nbytes;
	/* Needed when a request is reused after ahash_request_set_virt; with the bit left on, the
	   scatter list pointer would be taken for a data address. */
	req->base.flags &= ~AHASH_REQ_VIRT;
}
static inline void ahash_request_set_virt(ahash_request *req, const u8 *src, u8 *result, u32 nbytes)
{
	req->svirt = src;
	req->result = result;
	req->nbytes = nbytes;
	req->base.flags |= AHASH_REQ_VIRT;
}
static inline crypto_tmpl_instance *shash_crypto_instance(shash_instance *inst)
{
	return &inst->s.base;
}
static inline crypto_tmpl_instance *ahash_crypto_instance(ahash_instance *inst)
{
	return &inst->s.base;
}
