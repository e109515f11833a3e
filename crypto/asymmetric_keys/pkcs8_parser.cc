/*
 * The "pkcs8" asymmetric key parser: an unencrypted PKCS#8 PrivateKeyInfo
 * holding an RSA private key becomes a private "public_key". The key
 * addition must give the description.
 */
#define pr_fmt(fmt) "PKCS8: " fmt

#include <norva/asn1_decoder.h>
#include <norva/asymmetric.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/oid_registry.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "asymmetric_internal.h"

// Runs the ASN.1 decoder over the payload with a context on the stack, which the action functions
// fill in as elements are met. The OID action leaves its result for the algorithm action, so it
// has to run first. parse then copies the key bytes and hands the finished public_key over to the
// payload.
extern const asn1_grammar pkcs8_grammar;

namespace
{

struct pkcs8_context {
	public_key *pub;
	const u8 *data;
	oid_number last_oid;
	const void *key;
	size_t key_size;
};

pkcs8_context *ctx_of(void *context)
{
	return static_cast<pkcs8_context *>(context);
}

int parse(key_prep_payload *prep)
{
	pkcs8_context ctx{};
	ctx.pub = static_cast<public_key *>(kzalloc(sizeof(public_key), GFP_KERNEL));
	if (!ctx.pub)
		return -ENOMEM;
	ctx.data = static_cast<const u8 *>(prep->data);
	int ret = asn1_ber_decoder(&pkcs8_grammar, &ctx, ctx.data, prep->datalen);
	if (ret < 0)
		goto fail;
	ret = -ENOMEM;
	// The decoder left ctx.key pointing into prep->data, so the key needs its own copy to outlive
	// that buffer.
	ctx.pub->key = kmemdup_noprof(ctx.key, ctx.key_size, GFP_KERNEL);
	if (!ctx.pub->key)
		goto fail;
	ctx.pub->keylen = u32(ctx.key_size);
	ctx.pub->key_is_private = true;
	ctx.pub->id_type = "PKCS8";
	prep->payload[asym_crypto] = ctx.pub;
	prep->payload[asym_subtype] = const_cast<asymmetric_subtype *>(&public_key_operations);
	prep->payload[asym_key_ids] = nullptr;
	prep->payload[asym_auth] = nullptr;
	prep->quotalen = 100;
	return 0;
fail:
	// Nothing reaches the payload before the last failure point, so ctx.pub is still owned here;
	// its key is null or not yet set.
	public_key_release(ctx.pub);
	return ret;
}

} // namespace

int pkcs8_act_version(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	if (vlen != 1 || static_cast<const u8 *>(value)[0] != 0) {
		pr_warn("Unsupported PKCS#8 version\n");
		return -EBADMSG;
	}
	return 0;
}

int pkcs8_act_oid(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	pkcs8_context *ctx = ctx_of(context);
	ctx->last_oid = look_up_OID(value, vlen);
	// An unknown OID is only logged, with its byte offset in the input; the refusal comes from
	// pkcs8_act_algorithm, which accepts rsaEncryption alone.
	if (ctx->last_oid == oid_unknown) {
		char buffer[50];
		if (sprint_oid(value, vlen, buffer, sizeof(buffer)) < 0)
			buffer[0] = '\0';
		pr_info("Unknown OID: [%lu] %s\n",
			static_cast<unsigned long>(static_cast<const u8 *>(value) - ctx->data),
			buffer);
	}
	return 0;
}

int pkcs8_act_algorithm(void *context, size_t, unsigned char, const void *, size_t)
{
	pkcs8_context *ctx = ctx_of(context);
	if (ctx->last_oid != oid_rsa_encryption)
		return -ENOPKG;
	// A string literal, which public_key_release does not free.
	ctx->pub->pkey_algo = "rsa";
	return 0;
}

int pkcs8_act_key(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	pkcs8_context *ctx = ctx_of(context);
	ctx->key = value;
	ctx->key_size = vlen;
	return 0;
}

constinit asymmetric_parser pkcs8_parser = {
    .link = {},
    .owner = nullptr,
    .name = "pkcs8",
    .parse = parse,
};
