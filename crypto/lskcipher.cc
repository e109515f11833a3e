/*
 * The lskcipher front end: synchronous ciphers over linear buffers, with
 * their keys, the page-sized bounce for misaligned buffers, registration,
 * and simple instances that wrap one inner lskcipher (the "cbc" template's
 * form, which falls back to "ecb(X)" when X is a single-block cipher).
 */
#include <norva/bug.h>
#include <norva/crypto/skcipher.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "internal.h"

namespace
{

// Encrypts and decrypts linear buffers by handing them to the callbacks of the algorithm behind a
// transform. The public encrypt and decrypt calls meet in lskcipher_crypt, which chooses between a
// direct call and the bounce loop. Plain records and instances both pass lskcipher_prepare before
// they reach the registry. A simple instance stores a spawn behind its own record and one child
// pointer in each transform's context: simple_init fills that pointer, simple_setkey uses it and
// simple_exit frees it.
constexpr unsigned BOUNCE_SIZE = 4096;

typedef int (*lskcipher_op)(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *siv,
			    u32 flags);

void lskcipher_exit_tfm(crypto_transform *tfm)
{
	crypto_lskcipher *lk = crypto_lskcipher_of(tfm);
	crypto_lskcipher_alg(lk)->exit(lk);
}

// The exit hook is installed only when the algorithm has one, because lskcipher_exit_tfm calls it
// without a null test. A missing init counts as success.
int lskcipher_init_tfm(crypto_transform *tfm)
{
	crypto_lskcipher *lk = crypto_lskcipher_of(tfm);
	lskcipher_algorithm *alg = crypto_lskcipher_alg(lk);
	if (alg->exit)
		tfm->exit = lskcipher_exit_tfm;
	return alg->init ? alg->init(lk) : 0;
}

void lskcipher_show(seq_file *m, crypto_algorithm *alg)
{
	lskcipher_algorithm *a = record_of(alg, lskcipher_algorithm, base);
	seq_printf(m, "type         : lskcipher\n");
	seq_printf(m, "blocksize    : %u\n", alg->block_size);
	seq_printf(m, "min keysize  : %u\n", a->co.min_keysize);
	seq_printf(m, "max keysize  : %u\n", a->co.max_keysize);
	seq_printf(m, "ivsize       : %u\n", a->co.ivsize);
	seq_printf(m, "chunksize    : %u\n", a->co.chunksize);
	seq_printf(m, "statesize    : %u\n", a->co.statesize);
}

// Steps back from the embedded generic instance to the lskcipher_instance around it, so inst must
// be the s.base of such a record.
lskcipher_instance *lskcipher_instance_of(crypto_tmpl_instance *inst)
{
	return reinterpret_cast<lskcipher_instance *>(reinterpret_cast<u8 *>(inst) -
						      offsetof(lskcipher_instance, s.base));
}

void lskcipher_free_instance(crypto_tmpl_instance *inst)
{
	lskcipher_instance *li = lskcipher_instance_of(inst);
	li->free(li);
}

/* One operation: at once when everything is aligned, else through two bounce pages. */
int lskcipher_crypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *siv,
		    lskcipher_op op)
{
	lskcipher_algorithm *alg = crypto_lskcipher_alg(tfm);
	uintptr_t mask = tfm->base.alg->align_mask;
	// Joining the three addresses with OR tests them all at once: with a mask of 3, one address
	// ending in 2 is enough to force the bounce. A mask of 0 always takes the direct call.
	uintptr_t addresses = reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst) |
			      reinterpret_cast<uintptr_t>(siv);
	if (!(addresses & mask))
		return op(tfm, src, dst, length, siv, LSKCIPHER_F_FINAL);

	// One page carries the IV and state, the other the data. If only one allocation succeeds, the
	// exit path still wipes and frees that one.
	u8 *ivs = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_ATOMIC, 0));
	u8 *buf = reinterpret_cast<u8 *>(get_free_pages_noprof(GFP_ATOMIC, 0));
	int err = -ENOMEM;
	if (!ivs || !buf)
		goto out;
	{
		// The state lies directly behind the IV in siv, so both are copied in and out as one run
		// of bytes.
		unsigned ivstate = alg->co.ivsize + alg->co.statesize;
		unsigned bs = tfm->base.alg->block_size, cs = alg->co.chunksize;
		memcpy(ivs, siv, ivstate);
		u32 flags = 0;
		err = 0;
		// Ends when less than a block is left. A length of 0 never enters the loop and returns 0
		// without calling op.
		while (length >= bs) {
			// Pieces are at most one page and, above one chunk, whole chunks. With length 5000,
			// block size 1 and chunk size 64 they are 4096, then 896 (904 rounded down), then 8;
			// only the last equals the remaining length and gets the final flag.
			unsigned piece = length < BOUNCE_SIZE ? length : BOUNCE_SIZE;
			if (piece > cs)
				piece = piece / cs * cs;
			if (piece == length)
				flags |= LSKCIPHER_F_FINAL;
			memcpy(buf, src, piece);
			err = op(tfm, buf, buf, piece, ivs, flags);
			if (err)
				break;
			// Set after the first piece and kept, so later calls know that ivs continues an
			// earlier piece.
			flags |= LSKCIPHER_F_CONT;
			memcpy(dst, buf, piece);
			src += piece;
			dst += piece;
			length -= piece;
		}
		// A tail shorter than a block is an error, though the whole blocks before it are already
		// in dst. With 20 bytes and block and chunk sizes of 16, 16 are processed and the 4 left
		// give -EINVAL.
		if (!err && length)
			err = -EINVAL;
		// Copied back on failure too, so siv then holds whatever op left in the bounce copy.
		memcpy(siv, ivs, ivstate);
	}
out:
	if (ivs) {
		crypto_wipe(ivs, BOUNCE_SIZE);
		free_pages(reinterpret_cast<unsigned long>(ivs), 0);
	}
	if (buf) {
		// The page held plaintext or ciphertext, so it is cleared before it goes back to the
		// allocator.
		crypto_wipe(buf, BOUNCE_SIZE);
		free_pages(reinterpret_cast<unsigned long>(buf), 0);
	}
	return err;
}

/* Simple instances: the child lskcipher in the transform context. */
crypto_alg_spawn *simple_spawn(lskcipher_instance *inst)
{
	return static_cast<crypto_alg_spawn *>(
	    crypto_instance_ctx(lskcipher_crypto_instance(inst)));
}

crypto_lskcipher **simple_child(crypto_lskcipher *tfm)
{
	return static_cast<crypto_lskcipher **>(crypto_lskcipher_ctx(tfm));
}

lskcipher_instance *instance_of_tfm(crypto_lskcipher *tfm)
{
	return lskcipher_instance_of(crypto_alg_instance(tfm->base.alg));
}

// Replaces the child's request flags with those of the outer transform before keying it. The
// child's own setkey call then checks the length and alignment against the inner algorithm.
int simple_setkey(crypto_lskcipher *tfm, const u8 *key, unsigned length)
{
	crypto_lskcipher *child = *simple_child(tfm);
	child->base.flags =
	    (child->base.flags & ~TFM_F_REQ_MASK) | (tfm->base.flags & TFM_F_REQ_MASK);
	return crypto_lskcipher_setkey(child, key, length);
}

int simple_init(crypto_lskcipher *tfm)
{
	void *child = crypto_spawn_tfm2(simple_spawn(instance_of_tfm(tfm)));
	if (is_error_ptr(child))
		return int(ptr_error(child));
	*simple_child(tfm) = static_cast<crypto_lskcipher *>(child);
	return 0;
}

void simple_exit(crypto_lskcipher *tfm)
{
	crypto_free_lskcipher(*simple_child(tfm));
}

// Drops the spawn before freeing, since the spawn lives inside the same allocation.
void simple_free(lskcipher_instance *inst)
{
	crypto_drop_spawn(simple_spawn(inst));
	kfree(inst);
}

int lskcipher_prepare(lskcipher_algorithm *alg)
{
	if (int err = skcipher_prepare_common(&alg->co, &alg->base))
		return err;
	// A power of two has no bit in common with itself minus one: 64 & 63 is 0, while 48 & 47 is 32
	// and is refused. Zero would pass that test, so it is checked separately; lskcipher_crypt
	// divides by this value.
	if (alg->co.chunksize & (alg->co.chunksize - 1) || !alg->co.chunksize)
		return -EINVAL;
	alg->base.frontend = &crypto_lskcipher_frontend;
	alg->base.flags |= ALG_TYPE_LSKCIPHER;
	return 0;
}

} // namespace

extern "C" {

const crypto_frontend_type crypto_lskcipher_frontend = {
    .ctxsize = nullptr,
    .extsize = nullptr,
    .init_tfm = lskcipher_init_tfm,
    .show = lskcipher_show,
    .report = nullptr,
    .free = lskcipher_free_instance,
    .destroy = nullptr,
    .type = ALG_TYPE_LSKCIPHER,
    .maskclear = ~ALG_TYPE_MASK,
    .maskset = ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_lskcipher, base),
    .algsize = offsetof(lskcipher_algorithm, base),
};

crypto_lskcipher *crypto_alloc_lskcipher(const char *name, u32 type, u32 mask)
{
	return static_cast<crypto_lskcipher *>(
	    crypto_alloc_transform(name, &crypto_lskcipher_frontend, type, mask, -1));
}

// Error pointers and null are accepted, so the result of a failed allocation may be passed in.
void crypto_free_lskcipher(crypto_lskcipher *tfm)
{
	if (!is_error_or_null(tfm))
		crypto_destroy_tfm(tfm, &tfm->base);
}

int crypto_lskcipher_setkey(crypto_lskcipher *tfm, const u8 *key, unsigned length)
{
	lskcipher_algorithm *alg = crypto_lskcipher_alg(tfm);
	// Both bounds are inclusive, and the algorithm's setkey never sees a length outside them.
	if (length < alg->co.min_keysize || length > alg->co.max_keysize)
		return -EINVAL;
	return crypto_with_aligned_key(key, length, tfm->base.alg->align_mask,
				       [&](const u8 *k) { return alg->setkey(tfm, k, length); });
}

int crypto_lskcipher_encrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *iv)
{
	return lskcipher_crypt(tfm, src, dst, length, iv, crypto_lskcipher_alg(tfm)->encrypt);
}

int crypto_lskcipher_decrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *iv)
{
	return lskcipher_crypt(tfm, src, dst, length, iv, crypto_lskcipher_alg(tfm)->decrypt);
}

int crypto_lskcipher_register(lskcipher_algorithm *alg)
{
	if (int err = lskcipher_prepare(alg))
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_lskcipher_unregister(lskcipher_algorithm *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_lskcipher_grab(crypto_alg_spawn *spawn, crypto_tmpl_instance *inst, const char *name,
			  u32 type, u32 mask)
{
	// Stored first, because crypto_grab_spawn has no argument for the frontend.
	spawn->frontend = &crypto_lskcipher_frontend;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}

int lskcipher_instance_register(crypto_instance_template *tmpl, lskcipher_instance *inst)
{
	// lskcipher_free_instance calls this pointer without a test, so an instance lacking it is
	// refused here.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	if (int err = lskcipher_prepare(&inst->alg))
		return err;
	return crypto_instance_register(tmpl, lskcipher_crypto_instance(inst));
}

// Returns an unregistered instance that the caller owns, or an error pointer after releasing
// everything. The mode's encrypt and decrypt are not set here.
lskcipher_instance *lskcipher_simple_instance(crypto_instance_template *tmpl,
					      crypto_attr_header **table)
{
	u32 mask;
	if (int err = crypto_check_attr_type(table, ALG_TYPE_LSKCIPHER, &mask))
		return error_ptr<lskcipher_instance>(err);
	const char *name = crypto_attr_alg_name(table[1]);
	auto *inst = static_cast<lskcipher_instance *>(
	    kzalloc(sizeof(lskcipher_instance) + 31 + sizeof(crypto_alg_spawn), GFP_KERNEL));
	if (!inst)
		return error_ptr<lskcipher_instance>(-ENOMEM);
	crypto_tmpl_instance *ci = lskcipher_crypto_instance(inst);
	crypto_alg_spawn *spawn = simple_spawn(inst);
	bool wrapped = false;
	int err = crypto_lskcipher_grab(spawn, ci, name, 0, mask);
	// The "ecb" template is left out of the fallback, since it would otherwise ask for
	// "ecb(ecb(X))".
	if (err == -ENOENT && strcmp(tmpl->name, "ecb")) {
		/* A single-block cipher: built into "ecb(X)" first. */
		char ecb_name[CRYPTO_NAME_MAX];
		if (snprintf(ecb_name, sizeof(ecb_name), "ecb(%s)", name) >= CRYPTO_NAME_MAX) {
			err = -ENAMETOOLONG;
			goto fail;
		}
		err = crypto_lskcipher_grab(spawn, ci, ecb_name, 0, mask);
		wrapped = true;
	}
	if (err)
		goto fail;
	{
		crypto_algorithm *inner = spawn->alg;
		lskcipher_algorithm *la = record_of(inner, lskcipher_algorithm, base);
		err = __crypto_inst_setname(ci, tmpl->name, tmpl->name, inner);
		if (err)
			goto fail;
		if (wrapped) {
			size_t len = strlen(inner->name);
			/* The inner name is "ecb(X)": this instance is named after X. */
			if (len < 6 || strncmp(inner->name, "ecb(", 4) ||
			    inner->name[len - 1] != ')') {
				err = -EINVAL;
				goto fail;
			}
			char x[CRYPTO_NAME_MAX];
			// Takes the text between "ecb(" and ")": "ecb(aes)" has 8 characters, so 3 are copied
			// and x is "aes". The length check above leaves at least one.
			memcpy(x, inner->name + 4, len - 5);
			x[len - 5] = '\0';
			if (snprintf(ci->alg.name, CRYPTO_NAME_MAX, "%s(%s)", tmpl->name, x) >=
			    CRYPTO_NAME_MAX) {
				err = -ENAMETOOLONG;
				goto fail;
			}
			// When the caller asked by another name than the generic one, such as a driver name,
			// driver_name is rebuilt from that name; otherwise it stays as __crypto_inst_setname
			// left it.
			if (strcmp(x, name) &&
			    snprintf(ci->alg.driver_name, CRYPTO_NAME_MAX, "%s(%s)", tmpl->name,
				     name) >= CRYPTO_NAME_MAX) {
				err = -ENAMETOOLONG;
				goto fail;
			}
		} else if (inner->flags & ALG_F_INSTANCE) {
			err = -ELOOP;
			goto fail;
		}
		// The inner cipher must take no IV, because the instance's IV is one block of its own, set
		// below from block_size.
		if (la->co.ivsize) {
			err = -EINVAL;
			goto fail;
		}
		inst->free = simple_free;
		ci->alg.block_size = inner->block_size;
		ci->alg.align_mask = inner->align_mask;
		ci->alg.priority = inner->priority;
		inst->alg.co.min_keysize = la->co.min_keysize;
		inst->alg.co.max_keysize = la->co.max_keysize;
		inst->alg.co.statesize = la->co.statesize;
		inst->alg.co.ivsize = inner->block_size;
		ci->alg.context_size = sizeof(crypto_lskcipher *);
		inst->alg.setkey = simple_setkey;
		inst->alg.init = simple_init;
		inst->alg.exit = simple_exit;
	}
	return inst;
fail:
	// Calls simple_free directly, since inst->free may not be set yet.
	simple_free(inst);
	return error_ptr<lskcipher_instance>(err);
}
}
