/*
 * The "pkcs1pad" template: PKCS#1 v1.5 encryption padding (type 2, random
 * non-zero bytes) around an "rsa" akcipher. The child works on key size - 1
 * bytes; the leading zero byte of the encoding is implied.
 */
#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/random.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "../builtin.h"
#include "rsa_internal.h"

namespace
{

// Wraps a raw RSA transform so that callers pass short messages and get key-sized ciphertexts, and
// the reverse. The template builds an instance holding a spawn for the inner algorithm; a
// transform creates its own child from that spawn and caches the key size once a key is accepted.
// A request keeps its padding buffer, scatter lists and the child's request in its own context.
// The matching finish step runs either directly or from the child's completion callback. Both
// operations refuse to run while the cached key size is 0.
constexpr unsigned max_key_size = 4096;

struct pad_context {
	crypto_akcipher *child;
	u32 key_size; /* bytes; 0 until a key is set */
};
static_assert(sizeof(pad_context) == 8);

struct pad_request {
	u8 *in_buf;
	u8 *out_buf;
	scatterlist in_sg[2];
	scatterlist out_sg[1];
	alignas(32) akcipher_request child_req; /* the child's context follows */
};
// 160 is a multiple of the 32-byte alignment, so no tail padding follows child_req and the child's
// context starts exactly at the end of the structure. pad_init relies on this when it adds the
// child's reqsize.
static_assert(offsetof(pad_request, child_req) + sizeof(akcipher_request) == 160);

pad_context *context_of(crypto_akcipher *tfm)
{
	return static_cast<pad_context *>(akcipher_tfm_ctx(tfm));
}

pad_request *request_of(akcipher_request *req)
{
	return static_cast<pad_request *>(akcipher_request_ctx(req));
}

crypto_alg_spawn *spawn_of(crypto_akcipher *tfm)
{
	auto *inst = crypto_alg_instance(tfm->base.alg);
	return static_cast<crypto_alg_spawn *>(crypto_instance_ctx(inst));
}

// The size is cleared first and stored last, so a rejected key leaves key_size at 0 even if the
// child has already taken the key.
int set_key(crypto_akcipher *tfm, const void *key, unsigned length, bool priv)
{
	pad_context *ctx = context_of(tfm);
	ctx->key_size = 0;
	int err = priv ? crypto_akcipher_set_private_key(ctx->child, key, length)
		       : crypto_akcipher_set_public_key(ctx->child, key, length);
	if (err)
		return err;
	unsigned size = crypto_akcipher_maximum_size(ctx->child);
	// Both sides are in bytes: a 4096-bit modulus gives 512.
	if (size > max_key_size)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int set_public_key(crypto_akcipher *tfm, const void *key, unsigned length)
{
	return set_key(tfm, key, length, false);
}

int set_private_key(crypto_akcipher *tfm, const void *key, unsigned length)
{
	return set_key(tfm, key, length, true);
}

unsigned maximum_size(crypto_akcipher *tfm)
{
	return context_of(tfm)->key_size;
}

// Shared end of the direct and the callback path. The output length is set to the key size on
// failure as well.
int encrypt_finish(akcipher_request *req, int err)
{
	pad_request *r = request_of(req);
	const u32 key_size = context_of(crypto_akcipher_reqtfm(req))->key_size;
	kfree_sensitive(r->in_buf);
	r->in_buf = nullptr;
	req->dst_len = key_size;
	return err;
}

void encrypt_done(void *data, int err)
{
	auto *req = static_cast<akcipher_request *>(data);
	// A queued request reports -EINPROGRESS when work on it starts, and the result follows in a
	// second call. The buffers are still in use, so only the notice is passed on.
	if (err == -EINPROGRESS) {
		req->base.complete(req->base.data, err);
		return;
	}
	err = encrypt_finish(req, err);
	req->base.complete(req->base.data, err);
}

int pad_encrypt(akcipher_request *req)
{
	crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	pad_context *ctx = context_of(tfm);
	pad_request *r = request_of(req);
	const u32 ks = ctx->key_size;

	if (ks == 0)
		return -EINVAL;
	// The encoding costs 11 bytes: the implied zero, 02, at least eight random bytes and the 00
	// separator. A 256-byte key therefore takes at most 245 message bytes.
	if (req->src_len > ks - 11)
		return -EOVERFLOW;
	if (req->dst_len < ks) {
		req->dst_len = ks;
		return -EOVERFLOW;
	}

	// The buffer holds just the bytes ahead of the message. With ks = 256 and a 100-byte message,
	// pad_len is 155: 02, 153 random bytes and 00.
	const u32 pad_len = ks - 1 - req->src_len;
	r->in_buf = static_cast<u8 *>(kmalloc(pad_len, GFP_KERNEL));
	if (!r->in_buf)
		return -ENOMEM;
	/* 02, non-zero random bytes, 00. */
	r->in_buf[0] = 0x02;
	for (u32 i = 1; i < pad_len - 1; i++) {
		u8 b;
		// A zero inside the padding would be taken for the separator on decryption.
		do
			b = get_random_u8();
		while (b == 0);
		r->in_buf[i] = b;
	}
	r->in_buf[pad_len - 1] = 0x00;

	sg_init_table(r->in_sg, 2);
	sg_init_one(&r->in_sg[0], r->in_buf, pad_len);
	// sg_init_one marks the entry as the end of its list; with the mark left on, a walk would stop
	// after the padding and never reach the message.
	sg_unmark_end(&r->in_sg[0]);
	sg_chain_to(r->in_sg, 2, req->src);
	/* sg_chain_to turned the second entry into a link to the source. */

	akcipher_request_set_tfm(&r->child_req, ctx->child);
	akcipher_request_set_callback(&r->child_req, req->base.flags, encrypt_done, req);
	/* The child writes exactly the key size at the start of the
	 * destination, whatever its capacity. */
	akcipher_request_set_crypt(&r->child_req, r->in_sg, req->dst, ks - 1, ks);
	int err = crypto_akcipher_encrypt(&r->child_req);
	// The child still uses in_buf, so it stays allocated until encrypt_done gets the result.
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return encrypt_finish(req, err);
}

int decrypt_finish(akcipher_request *req, int err)
{
	pad_request *r = request_of(req);
	const u32 ks = context_of(crypto_akcipher_reqtfm(req))->key_size;
	u8 *out = r->out_buf;
	u32 len = r->child_req.dst_len;

	if (err)
		goto done;
	err = -EINVAL;
	if (len < ks - 1)
		goto done;
	// A full-length block must start with the zero byte, which is dropped here. After this, out[0]
	// should be 02 whether or not the child returned that zero.
	if (len == ks) {
		if (out[0] != 0x00)
			goto done;
		out++;
		len--;
	}
	if (out[0] != 0x02)
		goto done;
	{
		// For ks = 256 and a 245-byte message, len is 255 and the separator is found at i = 9,
		// after eight padding bytes; the message starts at 10 and 255 - 10 = 245. The block keeps
		// its variables out of scope at the label, since a goto may not jump past their
		// initialization.
		u32 i = 1;
		while (i < len && out[i] != 0x00)
			i++;
		/* At least 8 padding bytes. */
		if (i == len || i < 9)
			goto done;
		i++;
		// dst_len is input and output: the capacity must be read before the message length
		// replaces it. That length is reported even when it does not fit.
		const u32 capacity = req->dst_len;
		req->dst_len = len - i;
		err = -EOVERFLOW;
		if (capacity >= len - i &&
		    sg_copy_from_buffer(req->dst, sg_nents(req->dst), out + i, len - i) == len - i)
			err = 0;
	}
done:
	// The buffer holds the decrypted block, so it is wiped on failure too.
	kfree_sensitive(r->out_buf);
	r->out_buf = nullptr;
	return err;
}

void decrypt_done(void *data, int err)
{
	auto *req = static_cast<akcipher_request *>(data);
	if (err == -EINPROGRESS) {
		req->base.complete(req->base.data, err);
		return;
	}
	err = decrypt_finish(req, err);
	req->base.complete(req->base.data, err);
}

int pad_decrypt(akcipher_request *req)
{
	crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	pad_context *ctx = context_of(tfm);
	pad_request *r = request_of(req);
	const u32 ks = ctx->key_size;

	if (ks == 0 || req->src_len != ks)
		return -EINVAL;
	r->out_buf = static_cast<u8 *>(kmalloc(ks, GFP_KERNEL));
	if (!r->out_buf)
		return -ENOMEM;
	sg_init_one(r->out_sg, r->out_buf, ks);
	akcipher_request_set_tfm(&r->child_req, ctx->child);
	akcipher_request_set_callback(&r->child_req, req->base.flags, decrypt_done, req);
	akcipher_request_set_crypt(&r->child_req, req->src, r->out_sg, req->src_len, ks);
	int err = crypto_akcipher_decrypt(&r->child_req);
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return decrypt_finish(req, err);
}

int pad_init(crypto_akcipher *tfm)
{
	// Each transform owns its child; pad_exit frees it.
	void *child = crypto_spawn_tfm2(spawn_of(tfm));
	if (is_error_ptr(child))
		return int(ptr_error(child));
	context_of(tfm)->child = static_cast<crypto_akcipher *>(child);
	tfm->reqsize = sizeof(pad_request) + context_of(tfm)->child->reqsize;
	return 0;
}

void pad_exit(crypto_akcipher *tfm)
{
	crypto_akcipher_free(context_of(tfm)->child);
}

void pad_free(akcipher_instance *inst)
{
	// The spawn lives inside the instance's allocation and has to be dropped before that is freed.
	crypto_drop_spawn(static_cast<crypto_alg_spawn *>(crypto_instance_ctx(&inst->s.base)));
	kfree(inst);
}

int pad_create(crypto_instance_template *tmpl, crypto_attr_header **table)
{
	u32 mask;
	int err = crypto_check_attr_type(table, ALG_TYPE_AKCIPHER, &mask);
	if (err)
		return err;
	auto *inst = static_cast<akcipher_instance *>(
	    kzalloc(sizeof(akcipher_instance) + 31 + sizeof(crypto_alg_spawn), GFP_KERNEL));
	if (!inst)
		return -ENOMEM;
	crypto_tmpl_instance *ci = &inst->s.base;
	auto *spawn = static_cast<crypto_alg_spawn *>(crypto_instance_ctx(ci));
	inst->free = pad_free;

	const char *name = crypto_attr_alg_name(table[1]);
	if (is_error_ptr(name)) {
		kfree(inst);
		return int(ptr_error(name));
	}
	// Once this succeeds the spawn must be dropped again, so later failures go through pad_free,
	// while those up to here need only kfree.
	err = crypto_akcipher_grab(spawn, ci, name, 0, mask);
	if (err) {
		kfree(inst);
		return err;
	}
	crypto_algorithm *inner = spawn->alg;
	err = -EINVAL;
	// Compares the algorithm name, not the driver name, so the check does not depend on which
	// implementation of "rsa" was found.
	if (strcmp(inner->name, "rsa") == 0)
		err = __crypto_inst_setname(ci, "pkcs1pad", "pkcs1pad", inner);
	if (err == 0) {
		akcipher_algorithm *a = &inst->alg;
		a->base.priority = inner->priority;
		a->base.context_size = sizeof(pad_context);
		a->encrypt = pad_encrypt;
		a->decrypt = pad_decrypt;
		a->set_public_key = set_public_key;
		a->set_private_key = set_private_key;
		a->maximum_size = maximum_size;
		a->init = pad_init;
		a->exit = pad_exit;
		err = akcipher_instance_register(tmpl, inst);
	}
	if (err)
		pad_free(inst);
	return err;
}

constexpr crypto_instance_template template_record()
{
	crypto_instance_template t{};
	t.create = pad_create;
	crypto_name_set(t.name, "pkcs1pad");
	return t;
}

constinit crypto_instance_template pad_template = template_record();

} // namespace

extern "C" {
int crypto_pkcs1pad_template_register(void)
{
	return crypto_register_template(&pad_template);
}

void crypto_pkcs1pad_template_unregister(void)
{
	crypto_unregister_template(&pad_template);
}
}
