/*
 * Parsing signed messages: the actions of the compiled grammar
 * (pkcs7.asn1), which collect the carried certificates, each signer's
 * identifier, algorithms, authenticated attributes and signature, and the
 * content; then the consistency rule for authenticated attributes.
 */
#define pr_fmt(fmt) "PKCS7: " fmt

#include <norva/asn1_decoder.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "pkcs7_internal.h"

// Runs the BER decoder over a message, with the grammar's actions gathering their findings in a
// parse_context that lives for one pkcs7_parse call. The order of actions matters: an OID action
// leaves last_oid for the content, algorithm or attribute action that follows, and the raw
// identifier parts wait in the context until their signer info ends. Finished certificates and
// signers move to the message, and what remains in the context is freed on the way out. Content,
// digests and attributes stay pointers into the caller's buffer, which must therefore outlive the
// message.
extern const asn1_grammar pkcs7_grammar;

namespace
{

struct parse_context {
	pkcs7_msg *msg;
	pkcs7_signer *sinfo; /* being filled */
	// Address of the pointer that the next signer goes into, which keeps the list in message order
	// without walking it.
	pkcs7_signer **signers_tail;
	x509_cert *certs; /* collected, not yet the message's */
	x509_cert **certs_tail;
	const u8 *data;
	// Set by pkcs7_act_note_oid and overwritten by each later OID, so an action must use it before
	// the next one is decoded.
	oid_number last_oid;
	unsigned cert_count; /* signer infos are numbered by the one before */
	// These parts point into the input and are overwritten for each signer;
	// pkcs7_act_note_signer_info joins them into an owned identifier.
	const void *raw_serial;
	size_t raw_serial_size;
	size_t raw_issuer_size;
	const void *raw_issuer;
	const void *raw_skid;
	size_t raw_skid_size;
	bool expect_skid;
};

parse_context *ctx_of(void *context)
{
	return static_cast<parse_context *>(context);
}

void signer_free(pkcs7_signer *sinfo)
{
	if (!sinfo)
		return;
	key_signature_free(sinfo->sig);
	kfree(sinfo);
}

// A signer never exists without its signature record, so the actions use sinfo->sig without
// checking it.
pkcs7_signer *signer_alloc(unsigned index)
{
	auto *sinfo = static_cast<pkcs7_signer *>(kzalloc(sizeof(pkcs7_signer), GFP_KERNEL));
	if (!sinfo)
		return nullptr;
	sinfo->sig = static_cast<key_signature *>(kzalloc(sizeof(key_signature), GFP_KERNEL));
	if (!sinfo->sig) {
		kfree(sinfo);
		return nullptr;
	}
	sinfo->index = index;
	return sinfo;
}

void cert_list_free(x509_cert *cert)
{
	while (cert) {
		x509_cert *next = cert->next;
		x509_cert_free(cert);
		cert = next;
	}
}

/* Every signer has authenticated attributes, or none has. */
int check_authattrs(pkcs7_msg *msg)
{
	pkcs7_signer *first = msg->signers;
	// A message with no signers at all is refused here too, with the same warning.
	if (!first)
		goto inconsistent;
	// The double negation compares only presence, not the attribute contents.
	for (pkcs7_signer *s = first->next; s; s = s->next)
		if (!s->authattrs != !first->authattrs)
			goto inconsistent;
	msg->have_authattrs = first->authattrs != nullptr;
	// Without attributes, an algorithm that signs the data itself has no digest step, so the
	// digest name noted earlier is replaced. With attributes the noted name stays.
	for (pkcs7_signer *s = first; s; s = s->next)
		if (!s->authattrs && s->sig->data_instead_of_digest)
			s->sig->hash_algo = "none";
	return 0;
inconsistent:
	pr_warn("Inconsistently supplied authAttrs\n");
	return -EINVAL;
}

struct digest_algorithm {
	oid_number oid;
	const char *name;
};

// The names are string literals, so signature records can point at them without copying.
constexpr digest_algorithm digest_algorithms[] = {
    {oid_sha1, "sha1"},
    {oid_sha256, "sha256"},
    {oid_sha384, "sha384"},
    {oid_sha512, "sha512"},
    {oid_sha224, "sha224"},
    {oid_streebog_256, "streebog256"},
    {oid_streebog_512, "streebog512"},
    {oid_sm3, "sm3"},
    {oid_sha3_256, "sha3-256"},
    {oid_sha3_384, "sha3-384"},
    {oid_sha3_512, "sha3-512"},
};

struct public_key_algorithm {
	oid_number oid;
	const char *name;
	const char *encoding;
};

// Many OIDs share one entry name because only the key algorithm and encoding are taken from here;
// the hash comes from the signer's separate digest algorithm.
constexpr public_key_algorithm public_key_algorithms[] = {
    {oid_ecdsa_sha1, "ecdsa", "x962"},       {oid_ecdsa_sha224, "ecdsa", "x962"},
    {oid_ecdsa_sha256, "ecdsa", "x962"},     {oid_ecdsa_sha384, "ecdsa", "x962"},
    {oid_ecdsa_sha512, "ecdsa", "x962"},     {oid_ecdsa_sha3_256, "ecdsa", "x962"},
    {oid_ecdsa_sha3_384, "ecdsa", "x962"},   {oid_ecdsa_sha3_512, "ecdsa", "x962"},
    {oid_rsa_encryption, "rsa", "pkcs1"},    {oid_gost2012_key_256, "ecrdsa", "raw"},
    {oid_gost2012_key_512, "ecrdsa", "raw"}, {oid_ml_dsa_44, "mldsa44", "raw"},
    {oid_ml_dsa_65, "mldsa65", "raw"},       {oid_ml_dsa_87, "mldsa87", "raw"},
};

/* Marks an authenticated attribute seen; a second one is refused. */
int attribute_once(pkcs7_signer *sinfo, u32 bit)
{
	// Content type (0x01) followed by message digest (0x04) leaves attrs_seen at 0x05; another
	// content type then finds its bit set.
	if (sinfo->attrs_seen & bit) {
		pr_warn("Repeated/multivalue AuthAttrs not permitted\n");
		return -EKEYREJECTED;
	}
	sinfo->attrs_seen |= bit;
	return 0;
}

} // namespace

int pkcs7_act_note_oid(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	ctx->last_oid = look_up_OID(value, vlen);
	// An unknown OID is only reported, with its offset in the message, and parsing goes on. An
	// action that needs a known value refuses it later.
	if (ctx->last_oid == oid_unknown) {
		char buffer[50];
		if (sprint_oid(value, vlen, buffer, sizeof(buffer)) < 0)
			buffer[0] = '\0';
		printk(pr_fmt("Unknown OID: [%lu] %s\n"),
		       static_cast<unsigned long>(static_cast<const u8 *>(value) - ctx->data),
		       buffer);
	}
	return 0;
}

int pkcs7_act_check_content_type(void *context, size_t hdrlen, unsigned char tag, const void *value,
				 size_t vlen)
{
	(void)pkcs7_act_note_oid(context, hdrlen, tag, value, vlen);
	// Noting the OID cannot fail, so its result is dropped and the recorded value is judged
	// instead.
	if (ctx_of(context)->last_oid != oid_pkcs7_signed_data) {
		pr_warn("Only support pkcs7_signedData type\n");
		return -EINVAL;
	}
	return 0;
}

int pkcs7_act_note_signed_data_version(void *context, size_t, unsigned char, const void *value,
				       size_t vlen)
{
	const u8 *v = static_cast<const u8 *>(value);
	if (vlen != 1 || (v[0] != 1 && v[0] != 3)) {
		pr_warn("Unsupported SignedData version\n");
		return -EINVAL;
	}
	ctx_of(context)->msg->version = v[0];
	return 0;
}

int pkcs7_act_note_signer_info_version(void *context, size_t, unsigned char, const void *value,
				       size_t vlen)
{
	// The SignedData version must be noted before this runs. As that version is only ever 1 or 3,
	// the two tests amount to requiring equal versions: a signer of version 1 in a message of
	// version 3 gives -EBADMSG.
	parse_context *ctx = ctx_of(context);
	const u8 *v = static_cast<const u8 *>(value);
	if (vlen == 1 && v[0] == 1) {
		/* Identified by issuer and serial. */
		if (ctx->msg->version != 1)
			goto mismatch;
		ctx->expect_skid = false;
		return 0;
	}
	if (vlen == 1 && v[0] == 3) {
		/* Identified by subject key identifier. */
		if (ctx->msg->version == 1)
			goto mismatch;
		ctx->expect_skid = true;
		return 0;
	}
	pr_warn("Unsupported SignerInfo version\n");
	return -EINVAL;
mismatch:
	pr_warn("SignedData-SignerInfo version mismatch\n");
	return -EBADMSG;
}

int pkcs7_act_note_content(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	if (ctx->last_oid != oid_pkcs7_data && ctx->last_oid != oid_authenticode_indirect_data) {
		pr_warn("Unsupported data type %d\n", int(ctx->last_oid));
		return -EINVAL;
	}
	// Kept because last_oid will change, while the attribute checks of each signer still need the
	// content's type.
	ctx->msg->data_type = ctx->last_oid;
	return 0;
}

int pkcs7_act_note_data(void *context, size_t hdrlen, unsigned char, const void *value, size_t vlen)
{
	pkcs7_msg *msg = ctx_of(context)->msg;
	// The content is not copied. The header length is kept so that a user can step back from the
	// content to the start of its element.
	msg->data = value;
	msg->data_len = vlen;
	msg->data_hdrlen = hdrlen;
	return 0;
}

int pkcs7_act_extract_certificate(void *context, size_t hdrlen, unsigned char tag,
				  const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	if (tag != 0x30)
		return -EBADMSG;
	// The decoder passes only the contents, but the certificate parser needs the whole element, so
	// the start moves back over the header. With a 4-byte header and 800 bytes of contents it gets
	// 804 bytes; with an indefinite length, a 2-byte header and the 2-byte end marker give 804 as
	// well.
	const u8 *start = static_cast<const u8 *>(value) - hdrlen;
	/* An indefinite length: the end-of-contents marker belongs to it. */
	if (start[1] == 0x80)
		vlen += 2;
	x509_cert *cert = x509_cert_decode(start, vlen + hdrlen);
	if (is_error_ptr(cert))
		return int(ptr_error(cert));
	// Only certificates that decoded are numbered, from 1. On a failure the ones collected so far
	// are still in the context, and pkcs7_parse frees them.
	cert->index = ++ctx->cert_count;
	*ctx->certs_tail = cert;
	ctx->certs_tail = &cert->next;
	return 0;
}

// Puts the collected certificates in front of those the message already has: a first list 1, 2 and
// then a second list 3 give 3, 1, 2. The old head must be stored at the tail before msg->certs is
// overwritten, or the old list would be lost. When nothing was collected, the tail is ctx->certs
// itself, so the message's list passes through unchanged.
int pkcs7_act_note_certificate_list(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	*ctx->certs_tail = ctx->msg->certs;
	ctx->msg->certs = ctx->certs;
	ctx->certs = nullptr;
	ctx->certs_tail = &ctx->certs;
	return 0;
}

int pkcs7_act_note_issuer(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	ctx_of(context)->raw_issuer = value;
	ctx_of(context)->raw_issuer_size = vlen;
	return 0;
}

int pkcs7_act_note_serial(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	ctx_of(context)->raw_serial = value;
	ctx_of(context)->raw_serial_size = vlen;
	return 0;
}

int pkcs7_act_note_key_identifier(void *context, size_t, unsigned char, const void *value,
				  size_t vlen)
{
	ctx_of(context)->raw_skid = value;
	ctx_of(context)->raw_skid_size = vlen;
	return 0;
}

int pkcs7_act_note_digest_algorithm(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	for (const digest_algorithm &a : digest_algorithms) {
		if (a.oid == ctx->last_oid) {
			ctx->sinfo->sig->hash_algo = a.name;
			return 0;
		}
	}
	printk("Unsupported digest algo: %u\n", unsigned(ctx->last_oid));
	// One signer with an algorithm outside the table makes the whole parse fail, since the decoder
	// stops at an action's error.
	return -ENOPKG;
}

int pkcs7_act_note_public_key_algorithm(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	key_signature *sig = ctx->sinfo->sig;
	for (const public_key_algorithm &a : public_key_algorithms) {
		if (a.oid == ctx->last_oid) {
			sig->pkey_algo = a.name;
			sig->encoding = a.encoding;
			// True for the three ML-DSA names; check_authattrs reads it once all signers are
			// known.
			sig->data_instead_of_digest = !strncmp(a.name, "mldsa", 5);
			return 0;
		}
	}
	printk("Unsupported pkey algo: %u\n", unsigned(ctx->last_oid));
	return -ENOPKG;
}

int pkcs7_act_note_authenticated_attribute(void *context, size_t hdrlen, unsigned char tag,
					   const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	pkcs7_signer *sinfo = ctx->sinfo;
	const bool authenticode = ctx->msg->data_type == oid_authenticode_indirect_data;
	// Runs once per attribute value, with last_oid still naming the attribute. An attribute with
	// two values therefore trips attribute_once just like a repeated attribute. Attributes not
	// listed here are ignored, repeated or not.
	switch (ctx->last_oid) {
	case oid_content_type: {
		TRY(attribute_once(sinfo, pkcs7_attr_content_type));
		// The value is itself an OID and is looked up directly, so last_oid keeps naming the
		// attribute.
		const oid_number type = look_up_OID(value, vlen);
		if (type != ctx->msg->data_type) {
			pr_warn("Mismatch between global data type (%d) and sinfo %u (%d)\n",
				int(ctx->msg->data_type), sinfo->index, int(type));
			return -EBADMSG;
		}
		return 0;
	}
	case oid_signing_time:
		TRY(attribute_once(sinfo, pkcs7_attr_signing_time));
		return x509_time_decode(&sinfo->signing_time, hdrlen, tag,
					static_cast<const unsigned char *>(value), vlen);
	case oid_message_digest:
		TRY(attribute_once(sinfo, pkcs7_attr_message_digest));
		if (tag != 0x04)
			return -EBADMSG;
		sinfo->msgdigest = value;
		sinfo->msgdigest_len = unsigned(vlen);
		return 0;
	case oid_smime_capabilities:
		TRY(attribute_once(sinfo, pkcs7_attr_smime_caps));
		// The attribute's bit is already set at this point, but the error ends the parse, so the
		// mark has no further effect.
		if (!authenticode) {
			pr_warn("S/MIME Caps only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	case oid_authenticode_sp_opus_info:
	case oid_authenticode_statement_type:
		TRY(attribute_once(sinfo, ctx->last_oid == oid_authenticode_sp_opus_info
					      ? pkcs7_attr_sp_opus_info
					      : pkcs7_attr_statement_type));
		if (!authenticode) {
			pr_warn("Authenticode AuthAttrs only allowed with Authenticode\n");
			return -EKEYREJECTED;
		}
		return 0;
	default:
		return 0;
	}
}

int pkcs7_act_note_attribute_set(void *context, size_t hdrlen, unsigned char, const void *value,
				 size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	pkcs7_signer *sinfo = ctx->sinfo;
	constexpr u32 required = pkcs7_attr_content_type | pkcs7_attr_message_digest;
	// The required mask is 0x01 | 0x04 = 0x05. Content type and signing time alone give 0x03,
	// which lacks 0x04 and is refused; 0x07 passes.
	if ((sinfo->attrs_seen & required) != required) {
		pr_warn("Missing required AuthAttr\n");
		return -EBADMSG;
	}
	if (ctx->msg->data_type != oid_authenticode_indirect_data &&
	    (sinfo->attrs_seen & pkcs7_attr_sp_opus_info)) {
		pr_warn("Unexpected Authenticode AuthAttr\n");
		return -EBADMSG;
	}
	// Set only after the checks, because a non-null authattrs is what later code takes to mean
	// that the signer has attributes. The contents alone would not do, so the header is included
	// in both pointer and length.
	sinfo->authattrs = static_cast<const u8 *>(value) - hdrlen;
	sinfo->authattrs_len = unsigned(vlen + hdrlen);
	return 0;
}

int pkcs7_act_note_signature(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	key_signature *sig = ctx_of(context)->sinfo->sig;
	// This value is copied, whereas the digest and attributes stay pointers into the input.
	sig->s = static_cast<u8 *>(kmemdup_noprof(value, vlen, GFP_KERNEL));
	if (!sig->s)
		return -ENOMEM;
	sig->s_size = u32(vlen);
	return 0;
}

// Closes one signer: builds its identifier, links it into the message and prepares an empty record
// for the next. A record is prepared after the last signer as well, and pkcs7_parse frees that
// spare one. If the identifier cannot be made, the signer is still the context's and is freed
// there.
int pkcs7_act_note_signer_info(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	pkcs7_signer *sinfo = ctx->sinfo;
	if (ctx->msg->data_type == oid_authenticode_indirect_data && !sinfo->authattrs) {
		pr_warn("Authenticode requires AuthAttrs\n");
		return -EBADMSG;
	}
	// Serial comes before issuer, the order in which a certificate's own id is described, so that
	// the two can be compared byte for byte.
	asym_key_id *kid = ctx->expect_skid
			       ? asym_key_id_make(ctx->raw_skid, ctx->raw_skid_size, "", 0)
			       : asym_key_id_make(ctx->raw_serial, ctx->raw_serial_size,
						  ctx->raw_issuer, ctx->raw_issuer_size);
	if (is_error_ptr(kid))
		return int(ptr_error(kid));
	sinfo->sig->auth_ids[0] = kid;
	*ctx->signers_tail = sinfo;
	ctx->signers_tail = &sinfo->next;
	// The old record already belongs to the message's list. Should this allocation fail, the
	// context holds null, which signer_free accepts, so nothing is freed twice.
	ctx->sinfo = signer_alloc(sinfo->index + 1);
	return ctx->sinfo ? 0 : -ENOMEM;
}

extern "C" {

// Returns a message to be released with pkcs7_free, or an error pointer, never null.
pkcs7_msg *pkcs7_parse(const void *data, size_t datalen)
{
	auto *ctx = static_cast<parse_context *>(kzalloc(sizeof(parse_context), GFP_KERNEL));
	if (!ctx)
		return error_ptr<pkcs7_msg>(-ENOMEM);
	int ret = -ENOMEM;
	ctx->msg = static_cast<pkcs7_msg *>(kzalloc(sizeof(pkcs7_msg), GFP_KERNEL));
	ctx->sinfo = signer_alloc(1);
	ctx->signers_tail = ctx->msg ? &ctx->msg->signers : nullptr;
	ctx->certs_tail = &ctx->certs;
	ctx->data = static_cast<const u8 *>(data);
	// Both allocations are checked together here; if either failed, decoding is skipped and the
	// shared exit below releases the other.
	if (ctx->msg && ctx->sinfo) {
		ret = asn1_ber_decoder(&pkcs7_grammar, ctx, ctx->data, datalen);
		if (ret >= 0)
			ret = check_authattrs(ctx->msg);
	}
	pkcs7_msg *msg = ctx->msg;
	// After a failure these are the certificates not yet handed over and the half-filled signer;
	// after success, the spare signer.
	cert_list_free(ctx->certs);
	signer_free(ctx->sinfo);
	kfree(ctx);
	if (ret < 0) {
		pkcs7_free(msg);
		return error_ptr<pkcs7_msg>(ret);
	}
	return msg;
}

// Releases certificates and signers but not the content, which the message only points to. Null is
// accepted.
void pkcs7_free(pkcs7_msg *msg)
{
	if (!msg)
		return;
	cert_list_free(msg->certs);
	while (pkcs7_signer *s = msg->signers) {
		msg->signers = s->next;
		signer_free(s);
	}
	kfree(msg);
}

// Gives a message that came without content the data its signatures cover. It works once, and not
// at all when the message carried its own content. The data is borrowed, so the caller must keep
// it until the message is no longer used.
int pkcs7_supply_data(pkcs7_msg *msg, const void *data, size_t datalen)
{
	if (msg->data) {
		pr_warn("Data already supplied\n");
		return -EINVAL;
	}
	msg->data = data;
	msg->data_len = datalen;
	msg->data_hdrlen = 0;
	return 0;
}

int pkcs7_get_content(const pkcs7_msg *msg, const void **data, size_t *len, size_t *hdrlen)
{
	// Without content, carried or supplied, the outputs are left untouched. The header length is
	// optional and is 0 for supplied data.
	if (!msg->data)
		return -ENODATA;
	*data = msg->data;
	*len = msg->data_len;
	if (hdrlen)
		*hdrlen = msg->data_hdrlen;
	return 0;
}
}
