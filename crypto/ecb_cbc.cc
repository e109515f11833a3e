/*
 * The "ecb" and "cbc" templates. Their instances are lskciphers: "ecb"
 * over an lskcipher passes it through, or applies a single-block cipher
 * to each block; "cbc" chains the blocks of an inner lskcipher (for a
 * single-block cipher X that inner one is "ecb(X)").
 */
#include <norva/crypto/skcipher.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "builtin.h"
#include "internal.h"

namespace
{

/* The bytes an operation leaves: none, or fewer than a block (an error when final). */
int leftover(unsigned length, unsigned bs, u32 flags)
{
	// With 16-byte blocks a length of 40 gives 8, or -EINVAL if the final flag is set.
	unsigned left = length % bs;
	if (left && (flags & LSKCIPHER_F_FINAL))
		return -EINVAL;
	return int(left);
}

/* "ecb" over a single-block cipher: the child cipher in the transform context. */
crypto_alg_spawn *cipher_spawn(lskcipher_instance *inst)
{
	return static_cast<crypto_alg_spawn *>(
	    crypto_instance_ctx(lskcipher_crypto_instance(inst)));
}

// crypto_alg_instance yields the embedded s.base, so its offset is subtracted to reach the
// lskcipher_instance around it. This works just for transforms whose algorithm is part of such an
// instance.
lskcipher_instance *instance_of(crypto_lskcipher *tfm)
{
	return reinterpret_cast<lskcipher_instance *>(
	    reinterpret_cast<u8 *>(crypto_alg_instance(tfm->base.alg)) -
	    offsetof(lskcipher_instance, s.base));
}

crypto_transform **cipher_child(crypto_lskcipher *tfm)
{
	return static_cast<crypto_transform **>(crypto_lskcipher_ctx(tfm));
}

// The child takes over the parent's request flags before its key is set, and its other flags stay
// as they were.
int ecb_cipher_setkey(crypto_lskcipher *tfm, const u8 *key, unsigned length)
{
	crypto_transform *child = *cipher_child(tfm);
	child->flags = (child->flags & ~TFM_F_REQ_MASK) | (tfm->base.flags & TFM_F_REQ_MASK);
	return crypto_cipher_setkey(child, key, length);
}

// Opens the cipher grabbed by ecb_create_over_cipher and stores the pointer in the context, where
// setkey, crypt and exit find it. On failure the context is not written.
int ecb_cipher_init(crypto_lskcipher *tfm)
{
	crypto_transform *child =
	    crypto_spawn_tfm(cipher_spawn(instance_of(tfm)), ALG_TYPE_CIPHER, ALG_TYPE_MASK);
	if (is_error_ptr(child))
		return int(ptr_error(child));
	*cipher_child(tfm) = child;
	return 0;
}

void ecb_cipher_exit(crypto_lskcipher *tfm)
{
	crypto_transform *child = *cipher_child(tfm);
	crypto_destroy_tfm(child, child);
}

// Each block goes through the child's single-block function by itself, so the unnamed IV argument
// plays no part. For 40 bytes in 16-byte blocks, at takes the values 0 and 16, and the last 8
// bytes are not processed but reported by leftover.
template <bool Encrypt>
int ecb_cipher_crypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *,
		     u32 flags)
{
	crypto_transform *child = *cipher_child(tfm);
	unsigned bs = child->alg->block_size;
	auto op = Encrypt ? child->alg->cipher.encrypt : child->alg->cipher.decrypt;
	for (unsigned at = 0; at + bs <= length; at += bs)
		op(child, dst + at, src + at);
	return leftover(length, bs, flags);
}

// The spawn lies inside inst's own allocation, so it has to be dropped before the memory is freed.
void ecb_cipher_free(lskcipher_instance *inst)
{
	crypto_drop_spawn(cipher_spawn(inst));
	kfree(inst);
}

// One allocation carries the instance and its spawn. After it, each step runs only while err is 0,
// and any failure ends in the single clean-up at the bottom, so a new step should keep to that
// pattern.
int ecb_create_over_cipher(crypto_instance_template *tmpl, crypto_attr_header **table)
{
	u32 mask;
	if (int err = crypto_check_attr_type(table, ALG_TYPE_LSKCIPHER, &mask))
		return err;
	auto *inst = static_cast<lskcipher_instance *>(
	    kzalloc(sizeof(lskcipher_instance) + 31 + sizeof(crypto_alg_spawn), GFP_KERNEL));
	if (!inst)
		return -ENOMEM;
	crypto_tmpl_instance *ci = lskcipher_crypto_instance(inst);
	crypto_alg_spawn *spawn = cipher_spawn(inst);
	int err = crypto_grab_spawn(spawn, ci, crypto_attr_alg_name(table[1]), ALG_TYPE_CIPHER,
				    mask | ALG_TYPE_MASK);
	if (!err)
		err = __crypto_inst_setname(ci, "ecb", "ecb", spawn->alg);
	if (!err) {
		crypto_algorithm *cipher = spawn->alg;
		inst->free = ecb_cipher_free;
		ci->alg.block_size = cipher->block_size;
		ci->alg.align_mask = cipher->align_mask;
		ci->alg.priority = cipher->priority;
		inst->alg.co.min_keysize = cipher->cipher.min_keysize;
		inst->alg.co.max_keysize = cipher->cipher.max_keysize;
		inst->alg.co.ivsize = 0;
		ci->alg.context_size = sizeof(crypto_transform *);
		inst->alg.setkey = ecb_cipher_setkey;
		inst->alg.init = ecb_cipher_init;
		inst->alg.exit = ecb_cipher_exit;
		inst->alg.encrypt = ecb_cipher_crypt<true>;
		inst->alg.decrypt = ecb_cipher_crypt<false>;
		err = lskcipher_instance_register(tmpl, inst);
	}
	if (err)
		ecb_cipher_free(inst);
	return err;
}

// Tries the parameter as an lskcipher first. Any error there leads to the single-block route, and
// the caller then sees that route's result.
int ecb_create(crypto_instance_template *tmpl, crypto_attr_header **table)
{
	lskcipher_instance *inst = lskcipher_simple_instance(tmpl, table);
	if (is_error_ptr(inst))
		return ecb_create_over_cipher(tmpl, table);
	/* Over an lskcipher: everything is the inner algorithm's. */
	crypto_alg_spawn *spawn =
	    static_cast<crypto_alg_spawn *>(crypto_instance_ctx(lskcipher_crypto_instance(inst)));
	lskcipher_algorithm *inner = record_of(spawn->alg, lskcipher_algorithm, base);
	inst->alg.co.ivsize = 0;
	// The inner functions run on this instance's transform and use its context as their own, so it
	// must have the size they expect.
	inst->s.base.alg.context_size = spawn->alg->context_size;
	inst->alg.setkey = inner->setkey;
	inst->alg.encrypt = inner->encrypt;
	inst->alg.decrypt = inner->decrypt;
	inst->alg.init = inner->init;
	inst->alg.exit = inner->exit;
	int err = lskcipher_instance_register(tmpl, inst);
	if (err)
		inst->free(inst);
	return err;
}

/* "cbc": one block at a time through the inner lskcipher (the transform's child). */
crypto_lskcipher *cbc_child(crypto_lskcipher *tfm)
{
	return *static_cast<crypto_lskcipher **>(crypto_lskcipher_ctx(tfm));
}

int block_op(crypto_lskcipher *child, const u8 *src, u8 *dst, unsigned bs, bool encrypt)
{
	return encrypt ? crypto_lskcipher_encrypt(child, src, dst, bs, nullptr)
		       : crypto_lskcipher_decrypt(child, src, dst, bs, nullptr);
}

// iv carries the chain: on return it holds the last ciphertext block, so a further call can
// continue the message. With separate buffers iv is also the work area, which leaves src
// unchanged. In place, prev points at the ciphertext just written, and iv is updated once at the
// end. The buffers must be either the same or fully apart.
int cbc_encrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *iv, u32 flags)
{
	crypto_lskcipher *child = cbc_child(tfm);
	unsigned bs = tfm->base.alg->block_size;
	unsigned whole = length / bs * bs;
	if (src != dst) {
		for (unsigned at = 0; at < whole; at += bs) {
			crypto_xor_inplace(iv, src + at, bs);
			(void)block_op(child, iv, dst + at, bs, true);
			memcpy(iv, dst + at, bs);
		}
	} else if (whole) {
		const u8 *prev = iv;
		for (unsigned at = 0; at < whole; at += bs) {
			crypto_xor_inplace(dst + at, prev, bs);
			(void)block_op(child, dst + at, dst + at, bs, true);
			prev = dst + at;
		}
		memcpy(iv, prev, bs);
	}
	return leftover(length, bs, flags);
}

int cbc_decrypt(crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned length, u8 *iv, u32 flags)
{
	crypto_lskcipher *child = cbc_child(tfm);
	unsigned bs = tfm->base.alg->block_size;
	unsigned whole = length / bs * bs;
	if (src != dst) {
		// Each block is XORed with the ciphertext before it, which separate buffers leave intact
		// in src.
		const u8 *prev = iv;
		for (unsigned at = 0; at < whole; at += bs) {
			(void)block_op(child, src + at, dst + at, bs, false);
			crypto_xor_inplace(dst + at, prev, bs);
			prev = src + at;
		}
		// With no whole block prev is still iv, and memcpy must not be given overlapping areas.
		if (whole)
			memcpy(iv, prev, bs);
	} else if (whole) {
		u8 last[SKCIPHER_MAX_IV];
		// The last ciphertext block becomes the next iv, but the loop overwrites it first, so it
		// is saved here.
		memcpy(last, dst + whole - bs, bs);
		// Going backwards keeps the preceding ciphertext until it has been used. For 48 bytes in
		// 16-byte blocks, the block at 32 is XORed with the one at 16, that one with the block at
		// 0, and the first with iv.
		for (unsigned at = whole; at > 0; at -= bs) {
			u8 *block = dst + at - bs;
			(void)block_op(child, block, block, bs, false);
			crypto_xor_inplace(block, at > bs ? block - bs : iv, bs);
		}
		memcpy(iv, last, bs);
	}
	return leftover(length, bs, flags);
}

int cbc_create(crypto_instance_template *tmpl, crypto_attr_header **table)
{
	lskcipher_instance *inst = lskcipher_simple_instance(tmpl, table);
	if (is_error_ptr(inst))
		return int(ptr_error(inst));
	u32 bs = inst->s.base.alg.block_size;
	int err = -EINVAL;
	// The block size must be a power of two: 16 & 15 is 0, while 24 & 23 is 16 and gives -EINVAL.
	// A nonzero statesize is refused as well.
	if (bs && !(bs & (bs - 1)) && !inst->alg.co.statesize) {
		inst->alg.encrypt = cbc_encrypt;
		inst->alg.decrypt = cbc_decrypt;
		err = lskcipher_instance_register(tmpl, inst);
	}
	if (err)
		inst->free(inst);
	return err;
}

// Being constexpr, it lets the constinit templates below be filled without code running at
// start-up. cryptomgr_build finds a template by this name and calls its create.
constexpr crypto_instance_template
template_def(const char *name, int (*create)(crypto_instance_template *, crypto_attr_header **))
{
	crypto_instance_template t{};
	t.create = create;
	crypto_name_set(t.name, name);
	return t;
}

constinit crypto_instance_template ecb_template = template_def("ecb", ecb_create);
constinit crypto_instance_template cbc_template = template_def("cbc", cbc_create);

} // namespace

extern "C" {

int crypto_ecb_template_register(void)
{
	return crypto_register_template(&ecb_template);
}

int crypto_cbc_template_register(void)
{
	return crypto_register_template(&cbc_template);
}
}
