/*
 * The "pkcs1" template: PKCS#1 v1.5 signatures (type 1 padding and the
 * DigestInfo prefix of a named hash) over an "rsa" akcipher, as a sig
 * algorithm. Signing runs the private-key operation, verifying the public
 * one; the prefix is compared in constant time.
 */
#include <norva/crypto/akcipher.h>
#include <norva/crypto/utils.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "../builtin.h"
#include "rsa_internal.h"

namespace
{

// Builds and checks padded signature blocks around the raw operations of a child akcipher.
// sig_create parses the inner algorithm and the hash name, and stores the matching prefix in the
// instance, where all its transforms share it. Each transform holds its own child and the key size
// in bytes; sig_init fills in the child and set_key the size. A key must be set before signing or
// verifying, as a size of zero is refused by both.
struct digest_prefix {
	const char *hash;
	u8 length;
	u8 bytes[19];
};

/* DigestInfo prefixes; the last byte of each is the digest length. */
constexpr digest_prefix prefixes[] = {
    {"none", 0, {}},
    {"md5",
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {"sha1",
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {"rmd160",
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14}},
    {"sha256",
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {"sha384",
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {"sha512",
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {"sha224",
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1c}},
    {"sha3-256",
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08,
      0x05, 0x00, 0x04, 0x20}},
    {"sha3-384",
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09,
      0x05, 0x00, 0x04, 0x30}},
    {"sha3-512",
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a,
      0x05, 0x00, 0x04, 0x40}},
    {nullptr, 0, {}},
};

// key_size is in bytes and is 0 while no usable key is set.
struct sig_context {
	crypto_akcipher *child;
	u32 key_size;
};
// Holds where pointers take 4 bytes: 4 for child and 4 for key_size.
static_assert(sizeof(sig_context) == 8);

// Lives behind the instance record. The spawn pins the inner algorithm, and prefix points into the
// static table, so it needs no freeing.
struct sig_instance_context {
	crypto_alg_spawn spawn;
	const digest_prefix *prefix;
};

sig_context *context_of(crypto_sig *tfm)
{
	return static_cast<sig_context *>(crypto_sig_ctx(tfm));
}

sig_instance_context *instance_context_of(crypto_sig *tfm)
{
	return static_cast<sig_instance_context *>(
	    crypto_instance_ctx(crypto_alg_instance(tfm->base.alg)));
}

const digest_prefix *find_prefix(const char *hash)
{
	// The entry with a null hash ends the walk. The match is exact, and an unknown name gives
	// null.
	for (const digest_prefix *p = prefixes; p->hash; p++) {
		if (strcmp(p->hash, hash) == 0)
			return p;
	}
	return nullptr;
}

/* The digest length a named hash requires; -1 for "none". */
int digest_length(const digest_prefix *p)
{
	// For "sha256" the last of 19 bytes is 0x20, so 32 is returned. "none" has no last byte to
	// read, and callers test for a negative value before they compare lengths.
	return p->length ? p->bytes[p->length - 1] : -1;
}

int set_key(crypto_sig *tfm, const void *key, unsigned length, bool priv)
{
	sig_context *ctx = context_of(tfm);
	// Cleared first, so a key that fails to load or is too large leaves the transform refusing to
	// work instead of using the previous size.
	ctx->key_size = 0;
	int err = priv ? crypto_akcipher_set_private_key(ctx->child, key, length)
		       : crypto_akcipher_set_public_key(ctx->child, key, length);
	if (err)
		return err;
	unsigned size = crypto_akcipher_maximum_size(ctx->child);
	// The limit is in bytes, so 4096 stands for a 32768-bit modulus.
	if (size > 4096)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int set_public_key(crypto_sig *tfm, const void *key, unsigned length)
{
	return set_key(tfm, key, length, false);
}

int set_private_key(crypto_sig *tfm, const void *key, unsigned length)
{
	return set_key(tfm, key, length, true);
}

unsigned key_size(crypto_sig *tfm)
{
	// Converts bytes to bits: 256 becomes 2048.
	return context_of(tfm)->key_size * 8;
}

// Builds the padded block in dst itself and runs the private-key operation in place, so dst must
// hold a full key size even though the block is one byte shorter. Returns the key size or a
// negative error.
int sig_sign(crypto_sig *tfm, const void *src, unsigned slen, void *dst, unsigned dlen)
{
	sig_context *ctx = context_of(tfm);
	const digest_prefix *prefix = instance_context_of(tfm)->prefix;
	const u32 ks = ctx->key_size;
	u8 *out = static_cast<u8 *>(dst);

	// Also catches a transform without a key, and keeps ks - 11 below from wrapping around.
	if (ks <= 10)
		return -EINVAL;
	if (dlen < ks)
		return -EOVERFLOW;
	if (digest_length(prefix) >= 0 && slen != static_cast<unsigned>(digest_length(prefix)))
		return -EINVAL;
	// Of the 11 bytes kept back, 3 are the omitted leading zero, the type byte and the separator;
	// the other 8 are the least padding allowed.
	if (slen + prefix->length > ks - 11)
		return -EOVERFLOW;

	/* 01 ff..ff 00 prefix digest, in key size - 1 bytes; the digest is
	 * moved into place first, since src and dst may overlap. */
	const u32 ps = ks - slen - prefix->length - 3;
	// The digest ends at byte ks - 2. With a 256-byte key and a 32-byte digest under a 19-byte
	// prefix, ps is 202, the prefix starts at 204 and the digest at 223.
	memmove(out + ks - 1 - slen, src, slen);
	memcpy(out + 2 + ps, prefix->bytes, prefix->length);
	out[0] = 0x01;
	memset(out + 1, 0xff, ps);
	out[1 + ps] = 0x00;

	int produced = akcipher_sync_decrypt(ctx->child, out, ks - 1, out, ks);
	if (produced < 0)
		return produced;
	// The result is a number and may come back without its leading zero bytes. It is moved to the
	// right and zero-filled, so a signature always has the full key size.
	if (static_cast<u32>(produced) < ks) {
		const u32 shift = ks - static_cast<u32>(produced);
		memmove(out + shift, out, static_cast<u32>(produced));
		memset(out, 0, shift);
	}
	return static_cast<int>(ks);
}

// Recovers the padded block with the public-key operation and checks it from left to right.
// Malformed padding or a wrong prefix gives -EBADMSG, and a well-formed block with another digest
// gives -EKEYREJECTED.
int sig_verify(crypto_sig *tfm, const void *sig, unsigned slen, const void *digest, unsigned dlen)
{
	sig_context *ctx = context_of(tfm);
	const digest_prefix *prefix = instance_context_of(tfm)->prefix;
	const u32 ks = ctx->key_size;

	if (ks <= 10 || slen != ks)
		return -EINVAL;
	if (digest_length(prefix) >= 0 && dlen != static_cast<unsigned>(digest_length(prefix)))
		return -EINVAL;

	/* One block: the child request, its context, then the buffer. */
	const size_t head = sizeof(akcipher_request) + ctx->child->reqsize;
	// The signature is copied because the operation overwrites its buffer with the result, and sig
	// is const.
	u8 *mem = static_cast<u8 *>(kzalloc(head + ks, GFP_KERNEL));
	if (!mem)
		return -ENOMEM;
	auto *req = reinterpret_cast<akcipher_request *>(mem);
	u8 *buf = mem + head;
	memcpy(buf, sig, ks);
	scatterlist sg;
	sg_init_one(&sg, buf, ks);
	crypto_sync_wait wait;
	crypto_init_wait(&wait);
	akcipher_request_set_tfm(req, ctx->child);
	akcipher_request_set_callback(req, REQ_F_MAY_SLEEP, crypto_req_done, &wait);
	akcipher_request_set_crypt(req, &sg, &sg, ks, ks);
	// Waits for an asynchronous child, so the request and the stack objects it points to stay
	// valid until it has finished.
	int err = crypto_wait_req(crypto_akcipher_encrypt(req), &wait);

	const u8 *out = buf;
	u32 len = req->dst_len;
	if (err)
		goto done;
	err = -EINVAL;
	// The block is ks - 1 bytes long. A child may return it that way or with the leading zero
	// kept, which is skipped below; anything shorter cannot be valid.
	if (len < ks - 1)
		goto done;
	if (len == ks) {
		if (out[0] != 0x00)
			goto done;
		out++;
		len--;
	}
	err = -EBADMSG;
	if (out[0] != 0x01)
		goto done;
	{
		u32 i = 1;
		while (i < len && out[i] == 0xff)
			i++;
		// i starts behind the type byte, so 8 padding bytes leave it at 9, the smallest value
		// accepted. The separator must then follow inside the block.
		if (i == len || i < 9 || out[i] != 0x00)
			goto done;
		i++;
		if (len - i < prefix->length ||
		    crypto_memneq(out + i, prefix->bytes, prefix->length))
			goto done;
		i += prefix->length;
		err = -EKEYREJECTED;
		// The digest has to fill the rest exactly, so extra bytes behind it are rejected as well.
		if (len - i != dlen || memcmp(out + i, digest, dlen) != 0)
			goto done;
		err = 0;
	}
done:
	// Reached with the request complete, and frees request, child context and buffer together
	// after clearing them.
	kfree_sensitive(mem);
	return err;
}

int sig_init(crypto_sig *tfm)
{
	void *child = crypto_spawn_tfm2(&instance_context_of(tfm)->spawn);
	if (is_error_ptr(child))
		return int(ptr_error(child));
	context_of(tfm)->child = static_cast<crypto_akcipher *>(child);
	return 0;
}

void sig_exit(crypto_sig *tfm)
{
	crypto_akcipher_free(context_of(tfm)->child);
}

// Drops the spawn before the memory that contains it. It serves both a registered instance and a
// sig_create that fails after the grab.
void sig_free(sig_instance *inst)
{
	auto *ictx = static_cast<sig_instance_context *>(crypto_instance_ctx(&inst->s.base));
	crypto_drop_spawn(&ictx->spawn);
	kfree(inst);
}

// Builds one instance from "pkcs1(akcipher,hash)". Until the spawn is grabbed, an error frees only
// the memory; from then on errors collect in err and end in sig_free.
int sig_create(crypto_instance_template *tmpl, crypto_attr_header **table)
{
	u32 mask;
	int err = crypto_check_attr_type(table, ALG_TYPE_SIG, &mask);
	if (err)
		return err;
	auto *inst = static_cast<sig_instance *>(
	    kzalloc(sizeof(sig_instance) + 31 + sizeof(sig_instance_context), GFP_KERNEL));
	if (!inst)
		return -ENOMEM;
	crypto_tmpl_instance *ci = &inst->s.base;
	auto *ictx = static_cast<sig_instance_context *>(crypto_instance_ctx(ci));
	inst->free = sig_free;

	const char *name = crypto_attr_alg_name(table[1]);
	if (is_error_ptr(name)) {
		kfree(inst);
		return int(ptr_error(name));
	}
	err = crypto_akcipher_grab(&ictx->spawn, ci, name, 0, mask);
	if (err) {
		kfree(inst);
		return err;
	}
	crypto_algorithm *inner = ictx->spawn.alg;
	const char *hash = nullptr;
	// Compares the generic name, so any driver that implements "rsa" is accepted and other
	// akciphers are not.
	if (strcmp(inner->name, "rsa") != 0) {
		err = -EINVAL;
	} else {
		hash = crypto_attr_alg_name(table[2]);
		if (is_error_ptr(hash))
			err = int(ptr_error(hash));
		else if (!(ictx->prefix = find_prefix(hash)))
			err = -EINVAL;
	}
	// Both names carry the hash, so instances for different hashes over one akcipher stay
	// distinct. A name that would be cut off is an error.
	if (err == 0 && (snprintf(ci->alg.name, CRYPTO_NAME_MAX, "pkcs1(%s,%s)", inner->name,
				  hash) >= CRYPTO_NAME_MAX ||
			 snprintf(ci->alg.driver_name, CRYPTO_NAME_MAX, "pkcs1(%s,%s)",
				  inner->driver_name, hash) >= CRYPTO_NAME_MAX))
		err = -ENAMETOOLONG;
	if (err == 0) {
		sig_algorithm *a = &inst->alg;
		a->base.priority = inner->priority;
		a->base.context_size = sizeof(sig_context);
		a->sign = sig_sign;
		a->verify = sig_verify;
		a->set_public_key = set_public_key;
		a->set_private_key = set_private_key;
		a->key_size = key_size;
		a->init = sig_init;
		a->exit = sig_exit;
		// On success the registry holds the instance, so it is freed below only when this fails.
		err = sig_instance_register(tmpl, inst);
	}
	if (err)
		sig_free(inst);
	return err;
}

constexpr crypto_instance_template template_record()
{
	crypto_instance_template t{};
	t.create = sig_create;
	crypto_name_set(t.name, "pkcs1");
	return t;
}

// Built at compile time but kept writable, since it is passed to registration as a non-const
// record.
constinit crypto_instance_template sig_template = template_record();

} // namespace

extern "C" {
int crypto_pkcs1_template_register(void)
{
	return crypto_register_template(&sig_template);
}

void crypto_pkcs1_template_unregister(void)
{
	crypto_unregister_template(&sig_template);
}
}
