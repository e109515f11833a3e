/*
 * The crypto framework's registry: the algorithm record every kind of
 * algorithm embeds, the per-kind front-end record, the per-user transform,
 * the asynchronous request header, templates, instances and spawns, and
 * the registration, lookup and transform calls.
 */
#pragma once

#include <norva/completion.h>
#include <norva/list.h>
#include <norva/notifier.h>
#include <norva/refcount.h>
#include <norva/types.h>
#include <norva/workqueue.h>

struct module;
struct seq_file;
struct crypto_transform;
struct crypto_tmpl_instance;

#define CRYPTO_NAME_MAX 128

/* Type numbers: the low four bits of the flags. */
#define ALG_TYPE_MASK       0xfu
#define ALG_TYPE_CIPHER     0x1u
#define ALG_TYPE_AEAD       0x3u
#define ALG_TYPE_LSKCIPHER  0x4u
#define ALG_TYPE_SKCIPHER   0x5u
#define ALG_TYPE_AKCIPHER   0x6u
#define ALG_TYPE_SIG        0x7u
#define ALG_TYPE_KPP        0x8u
#define ALG_TYPE_ACOMP      0xau
#define ALG_TYPE_SCOMP      0xbu
#define ALG_TYPE_SHASH      0xeu
#define ALG_TYPE_AHASH      0xfu
#define ALG_TYPE_HASH_MASK  0xeu
#define ALG_TYPE_ACOMP_MASK 0xeu

/* Flag bits above the type. */
#define ALG_F_LARVAL           0x10u
#define ALG_F_DEAD             0x20u
#define ALG_F_DYING            0x40u
#define ALG_F_ASYNC            0x80u
#define ALG_F_NEED_FALLBACK    0x100u
#define ALG_F_DUP_FIRST        0x200u
#define ALG_F_TESTED           0x400u
#define ALG_F_INSTANCE         0x800u
#define ALG_F_INTERNAL         0x2000u
#define ALG_F_OPTIONAL_KEY     0x4000u
#define ALG_F_NOLOAD           0x8000u
#define ALG_F_ALLOCATES_MEMORY 0x10000u
#define ALG_F_FIPS_INTERNAL    0x20000u
#define ALG_F_REQ_VIRT         0x40000u
#define ALG_F_NO_FALLBACK      0x80000u
/* What an instance takes from every algorithm it is built on. */
#define ALG_F_INHERITED (ALG_F_ASYNC | ALG_F_NEED_FALLBACK | ALG_F_ALLOCATES_MEMORY)
static_assert(ALG_F_INHERITED == 0x10180);
#define ALG_F_MORIBUND (ALG_F_DEAD | ALG_F_DYING)

/* Transform flags: the key is missing; the request-flag byte range. */
#define TFM_F_NEED_KEY    0x1u
#define TFM_F_REQ_MASK    0xfff00u
#define REQ_F_MAY_SLEEP   0x200u
#define REQ_F_MAY_BACKLOG 0x400u
#define REQ_F_ON_STACK    0x800u

/* Notification messages and the larval's wait. */
#define CRYPTO_MSG_REQUEST  0
#define CRYPTO_MSG_REGISTER 1
#define CRYPTO_MSG_LOADED   2
#define CRYPTO_LARVAL_WAIT  (60 * 1000) /* jiffies */

struct crypto_algorithm;

/* The operations of a single-block cipher (type 1 without front end). */
struct crypto_cipher_ops {
	u32 min_keysize;
	u32 max_keysize;
	int (*setkey)(crypto_transform *tfm, const u8 *key, unsigned length);
	void (*encrypt)(crypto_transform *tfm, u8 *dst, const u8 *src);
	void (*decrypt)(crypto_transform *tfm, u8 *dst, const u8 *src);
};

/* One kind of algorithm: how its transforms are laid out and set up. */
struct crypto_frontend_type {
	unsigned (*ctxsize)(crypto_algorithm *alg, u32 type, u32 mask);
	unsigned (*extsize)(crypto_algorithm *alg);
	int (*init_tfm)(crypto_transform *tfm);
	void (*show)(seq_file *m, crypto_algorithm *alg);
	int (*report)(void *skb, crypto_algorithm *alg);
	void (*free)(crypto_tmpl_instance *inst);
	void (*destroy)(crypto_algorithm *alg);
	u32 type;
	u32 maskclear;
	u32 maskset;
	u32 tfmsize; /* the kind's transform fields in front of the crypto_transform */
	u32 algsize; /* the kind's algorithm fields in front of the crypto_algorithm */
};

struct crypto_algorithm {
	list_head list;
	list_head users;
	u32 flags;
	u32 block_size;
	u32 context_size;
	u32 align_mask;
	u32 request_size;
	s32 priority;
	refcount_t refcnt;
	char name[CRYPTO_NAME_MAX];
	char driver_name[CRYPTO_NAME_MAX];
	const crypto_frontend_type *frontend;
	crypto_cipher_ops cipher;
	int (*init)(crypto_transform *tfm);
	void (*exit)(crypto_transform *tfm);
	void (*destroy)(crypto_algorithm *alg);
	module *owner;
};

/* The per-user object: flags, the algorithm, then its context (32-byte aligned). */
struct crypto_transform {
	u32 flags;
	s32 node;
	crypto_transform *fallback;
	void (*exit)(crypto_transform *tfm);
	crypto_algorithm *alg;
};

/* The header that begins every asynchronous request. */
typedef void (*crypto_completion_fn)(void *data, int err);
struct crypto_request_header {
	list_head list;
	crypto_completion_fn complete;
	void *data;
	crypto_transform *tfm;
	u32 flags;
};

/* A waiter on an asynchronous request, completed by crypto_req_done. */
struct crypto_sync_wait {
	completion done;
	int err;
};

/* A placeholder for an algorithm being built or loaded. */
struct crypto_larval_entry {
	crypto_algorithm alg;
	crypto_algorithm *adult; /* the result, an error pointer, or none */
	completion done;
	u32 mask;
	bool test_started;
};

/* A template: builds instances from algorithm names. */
struct crypto_attr_header;
struct crypto_instance_template {
	list_head list;
	hash_list_head instances;
	hash_list_head dead;
	module *owner;
	work_item free_work;
	int (*create)(crypto_instance_template *tmpl, crypto_attr_header **table);
	char name[CRYPTO_NAME_MAX];
};

/* A counted link from an instance to an algorithm it is built on. */
struct crypto_alg_spawn {
	list_head list;
	crypto_algorithm *alg;
	union {
		crypto_alg_spawn *next;     /* before registration */
		crypto_tmpl_instance *inst; /* after */
	};
	const crypto_frontend_type *frontend;
	u32 mask;
	bool dead;
	bool registered;
};

struct crypto_tmpl_instance {
	crypto_algorithm alg;
	crypto_instance_template *tmpl;
	union {
		crypto_alg_spawn *spawns; /* before registration */
		hash_list_node list;      /* after: the template's instance or dead list */
	};
	/* The instance's own context follows, 32-byte aligned. */
};

/* Attribute records handed to a template's create operation. */
#define CRYPTO_ATTR_ALG  1
#define CRYPTO_ATTR_TYPE 2
struct crypto_attr_header {
	u16 length;
	u16 type;
};
struct crypto_attr_type {
	crypto_attr_header h;
	u32 type;
	u32 mask;
};
static_assert(sizeof(crypto_attr_type) == 12);
struct crypto_attr_alg {
	crypto_attr_header h;
	char name[CRYPTO_NAME_MAX];
};
static_assert(sizeof(crypto_attr_alg) == 132);
#define CRYPTO_MAX_ATTRS 32

extern "C" {
extern list_head crypto_algorithm_list;
extern notifier_chain_blocking crypto_notify_chain;

/* Registration. */
[[nodiscard]] int crypto_register_alg(crypto_algorithm *alg);
[[nodiscard]] int crypto_register_algs(crypto_algorithm *algs, int count);
void crypto_unregister_alg(crypto_algorithm *alg);
void crypto_unregister_algs(crypto_algorithm *algs, int count);
[[nodiscard]] int crypto_notifier_register(notifier_entry *entry);
[[nodiscard]] int crypto_notifier_unregister(notifier_entry *entry);

/* Lookup and references. */
crypto_algorithm *crypto_lookup_algorithm(const char *name, u32 type, u32 mask);
crypto_algorithm *crypto_find_algorithm(const char *name, const crypto_frontend_type *frontend,
					u32 type, u32 mask);
int crypto_alg_available(const char *name, u32 type, u32 mask);
bool crypto_algorithm_grab(crypto_algorithm *alg);
void crypto_algorithm_release(crypto_algorithm *alg);
void crypto_algorithm_unref(crypto_algorithm *alg);

/* Transforms. */
void *crypto_create_transform(crypto_algorithm *alg, const crypto_frontend_type *frontend,
			      int node);
void *crypto_alloc_transform(const char *name, const crypto_frontend_type *frontend, u32 type,
			     u32 mask, int node);
crypto_transform *crypto_alloc_plain_transform(crypto_algorithm *alg, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, crypto_transform *tfm);
/* The algorithm's context of a transform. */
void *crypto_tfm_ctx(crypto_transform *tfm);

/* The single-block cipher. */
[[nodiscard]] int crypto_cipher_setkey(crypto_transform *tfm, const u8 *key, unsigned length);
void crypto_cipher_encrypt_one(crypto_transform *tfm, u8 *dst, const u8 *src);
crypto_transform *crypto_alloc_cipher(const char *name, u32 type, u32 mask);

/* Utilities. */
void crypto_req_done(void *data, int err);
void crypto_inc(u8 *buf, unsigned length);
/* The result of an operation started with crypto_req_done as its callback. */
int crypto_wait_req(int err, crypto_sync_wait *wait);

/* Templates and instances. */
[[nodiscard]] int crypto_register_template(crypto_instance_template *tmpl);
[[nodiscard]] int crypto_register_templates(crypto_instance_template *tmpls, int count);
void crypto_unregister_template(crypto_instance_template *tmpl);
void crypto_unregister_templates(crypto_instance_template *tmpls, int count);
crypto_instance_template *crypto_template_lookup(const char *name);
const crypto_attr_type *crypto_get_attr_type(crypto_attr_header **table);
[[nodiscard]] int crypto_check_attr_type(crypto_attr_header **table, u32 type, u32 *mask_out);
const char *crypto_attr_alg_name(crypto_attr_header *record);
[[nodiscard]] int crypto_grab_spawn(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst,
				    const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_alg_spawn *spawn);
crypto_transform *crypto_spawn_tfm(crypto_alg_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_alg_spawn *spawn);
[[nodiscard]] int __crypto_inst_setname(crypto_tmpl_instance *inst, const char *tmpl_name,
					const char *driver_prefix, crypto_algorithm *alg);
[[nodiscard]] int crypto_instance_register(crypto_instance_template *tmpl,
					   crypto_tmpl_instance *inst);
/* The instance's own context. */
void *crypto_instance_ctx(crypto_tmpl_instance *inst);

/* /proc/crypto: the text of one record, and the file's iteration. */
void crypto_proc_show_alg(seq_file *m, crypto_algorithm *alg);
extern const struct seq_iterator_ops crypto_seq_ops;

/* The crypto manager's parameter "cryptomgr.notests". */
extern bool cryptomgr_notests;
}

static inline u32 crypto_tfm_alg_type(const crypto_transform *tfm)
{
	return tfm->alg->flags & ALG_TYPE_MASK;
}

static inline void crypto_init_wait(crypto_sync_wait *wait)
{
	completion_init(&wait->done);
	wait->err = 0;
}

static inline crypto_algorithm *crypto_instance_alg(crypto_tmpl_instance *inst)
{
	return &inst->alg;
}

/* The instance an algorithm belongs to (for ALG_F_INSTANCE records). */
static inline crypto_tmpl_instance *crypto_alg_instance(crypto_algorithm *alg)
{
	return reinterpret_cast<crypto_tmpl_instance *>(alg);
}

static inline bool crypto_is_moribund(const crypto_algorithm *alg)
{
	return alg->flags & ALG_F_MORIBUND;
}
