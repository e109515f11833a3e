/*
 * X.509 certificates: the actions of the certificate grammar (x509.asn1)
 * and of the authority key identifier's (x509_akid.asn1), display names,
 * time decoding, the signature's digest and the self-signature check; the
 * "x509" asymmetric key parser and the loading of a certificate list.
 */
#define pr_fmt(fmt) "X.509: " fmt

#include <norva/asn1_decoder.h>
#include <norva/crypto/hash.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mm_helpers.h>
#include <norva/oid_registry.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/time64.h>

#include "asymmetric_internal.h"

// Decodes a DER certificate into an x509_cert and turns that into the payload of an asymmetric
// key. The decoder runs two grammars over the input, whose actions share one parse_context: an
// action notes an object identifier, and later ones read it to learn what their value means. The
// second grammar runs after the first, on the authority key identifier set aside by it. Only then
// are the key and signature copied, the signed part digested and a self-signature checked, since
// these need the fields collected before. The list loader at the end feeds compiled-in
// certificates through the key service one by one.
extern const asn1_grammar x509_grammar;
extern const asn1_grammar x509_akid_grammar;

namespace
{

// Scratch state for one x509_cert_decode call. It starts zeroed, so a null pointer or zero size
// means the item has not been seen, and its pointers refer to the input buffer without owning it.
struct parse_context {
	x509_cert *cert;
	const u8 *data;
	// The most recently decoded object identifier. Names, algorithms and extensions share it, so
	// an action must read it before the next identifier replaces it.
	oid_number last_oid;
	oid_number key_algo;
	oid_number sig_oid;
	// Where the latest common name, organisation and email segments lie, as offsets from data.
	// build_name consumes them and clears the sizes.
	size_t cn_size, cn_offset;
	size_t o_size, o_offset;
	size_t email_size, email_offset;
	// Together these bound the stretch between the subject and the key, the one place where
	// algorithm parameters belong to the public key.
	bool subject_seen, key_seen;
	const void *params;
	size_t params_size;
	const void *key;
	size_t key_size;
	const void *akid;
	size_t akid_size;
	const void *akid_raw_issuer; /* the directory name of the authority's issuer */
	size_t akid_raw_issuer_size;
};

parse_context *ctx_of(void *context)
{
	return static_cast<parse_context *>(context);
}

/* The display name of the recorded segments. */
int build_name(parse_context *ctx, char **out)
{
	// A name already built is refused, which also keeps the earlier string from being leaked.
	if (*out)
		return -EINVAL;
	const char *base = reinterpret_cast<const char *>(ctx->data);
	const char *cn = base + ctx->cn_offset, *o = base + ctx->o_offset;
	size_t cn_size = ctx->cn_size, o_size = ctx->o_size;
	char *name;
	// A certificate without usable segments still gets an allocated empty string, so that null can
	// go on meaning that no name was built.
	if (!cn_size && !o_size && !ctx->email_size) {
		name = static_cast<char *>(kzalloc(1, GFP_KERNEL));
	} else if (cn_size && o_size) {
		// The organisation is left out when the common name already starts with it, or when both
		// share their first 7 bytes. "Example" with "Example Root" gives "Example Root", while
		// "Example" with "Root" gives "Example: Root".
		bool cn_alone = (cn_size >= o_size && !memcmp(cn, o, o_size)) ||
				(cn_size >= 7 && o_size >= 7 && !memcmp(cn, o, 7));
		if (cn_alone)
			name = kasprintf(GFP_KERNEL, "%.*s", int(cn_size), cn);
		else
			name =
			    kasprintf(GFP_KERNEL, "%.*s: %.*s", int(o_size), o, int(cn_size), cn);
	} else if (cn_size) {
		name = kasprintf(GFP_KERNEL, "%.*s", int(cn_size), cn);
	} else if (o_size) {
		name = kasprintf(GFP_KERNEL, "%.*s", int(o_size), o);
	} else {
		name =
		    kasprintf(GFP_KERNEL, "%.*s", int(ctx->email_size), base + ctx->email_offset);
	}
	if (!name)
		return -ENOMEM;
	*out = name;
	// Issuer and subject use the same fields. Without this reset, a subject lacking an
	// organisation would show the issuer's.
	ctx->cn_size = ctx->o_size = ctx->email_size = 0;
	return 0;
}

// Maps a signature identifier to the names under which the hash, the key algorithm and the
// signature encoding are looked up.
struct signature_algorithm {
	oid_number oid;
	const char *hash;
	const char *pkey_algo;
	const char *encoding;
};

// The ML-DSA rows have no separate hash: their signed part is handed over whole, so "none" is not
// looked up by digest_signed_part.
constexpr signature_algorithm signature_algorithms[] = {
    {oid_ecdsa_sha1, "sha1", "ecdsa", "x962"},
    {oid_ecdsa_sha224, "sha224", "ecdsa", "x962"},
    {oid_ecdsa_sha256, "sha256", "ecdsa", "x962"},
    {oid_ecdsa_sha384, "sha384", "ecdsa", "x962"},
    {oid_ecdsa_sha512, "sha512", "ecdsa", "x962"},
    {oid_ecdsa_sha3_256, "sha3-256", "ecdsa", "x962"},
    {oid_ecdsa_sha3_384, "sha3-384", "ecdsa", "x962"},
    {oid_ecdsa_sha3_512, "sha3-512", "ecdsa", "x962"},
    {oid_rsa_sha1, "sha1", "rsa", "pkcs1"},
    {oid_rsa_sha256, "sha256", "rsa", "pkcs1"},
    {oid_rsa_sha384, "sha384", "rsa", "pkcs1"},
    {oid_rsa_sha512, "sha512", "rsa", "pkcs1"},
    {oid_rsa_sha224, "sha224", "rsa", "pkcs1"},
    {oid_rsa_sha3_256, "sha3-256", "rsa", "pkcs1"},
    {oid_rsa_sha3_384, "sha3-384", "rsa", "pkcs1"},
    {oid_rsa_sha3_512, "sha3-512", "rsa", "pkcs1"},
    {oid_gost2012_streebog_256, "streebog256", "ecrdsa", "raw"},
    {oid_gost2012_streebog_512, "streebog512", "ecrdsa", "raw"},
    {oid_ml_dsa_44, "none", "mldsa44", "raw"},
    {oid_ml_dsa_65, "none", "mldsa65", "raw"},
    {oid_ml_dsa_87, "none", "mldsa87", "raw"},
};

// Reads two ASCII digits, "07" giving 7. On a non-digit it returns false and leaves *v unset, so
// callers must test the result first.
bool two_digits(const unsigned char *p, unsigned *v)
{
	if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
		return false;
	*v = unsigned(p[0] - '0') * 10 + unsigned(p[1] - '0');
	return true;
}

// Fills sig->digest with what the signature covers: a copy of the signed part itself for ML-DSA,
// its hash for the other algorithms. The signature algorithm and the tbs range must have been
// recorded by then.
int digest_signed_part(x509_cert *cert)
{
	key_signature *sig = cert->sig;
	if (sig->data_instead_of_digest) {
		sig->digest =
		    static_cast<u8 *>(kmemdup_noprof(cert->tbs, cert->tbs_size, GFP_KERNEL));
		if (!sig->digest)
			return -ENOMEM;
		sig->digest_size = u32(cert->tbs_size);
		sig->digest_owned = true;
		return 0;
	}
	crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	if (is_error_ptr(tfm)) {
		// A missing hash is not fatal. The certificate still decodes, with no digest, and
		// unsupported_sig keeps check_self_signed from verifying against it.
		if (ptr_error(tfm) == -ENOENT) {
			cert->unsupported_sig = true;
			return 0;
		}
		return int(ptr_error(tfm));
	}
	const u32 size = crypto_shash_digestsize(tfm);
	int err = -ENOMEM;
	sig->digest = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	if (sig->digest) {
		sig->digest_owned = true;
		sig->digest_size = size;
		SHASH_DESC_ON_STACK(desc, tfm);
		err = crypto_shash_digest(desc, static_cast<const u8 *>(cert->tbs),
					  unsigned(cert->tbs_size), sig->digest);
	}
	crypto_free_shash(tfm);
	return err;
}

// Sets self_signed when the certificate verifies with its own key. Returning 0 means merely that
// nothing contradicts it: a certificate issued by another authority also gives 0, with the flag
// left clear.
int check_self_signed(x509_cert *cert)
{
	if (cert->raw_subject_size != cert->raw_issuer_size ||
	    memcmp(cert->raw_subject, cert->raw_issuer, cert->raw_issuer_size))
		return 0;
	asym_key_id *a0 = cert->sig->auth_ids[0], *a1 = cert->sig->auth_ids[1];
	// Equal names do not prove self-signing, because another key may carry the same name. When the
	// authority identifiers are present, at least one must point back at this certificate.
	if (a0 || a1) {
		bool m0 = asym_key_id_equal(a0, cert->id), m1 = asym_key_id_equal(a1, cert->skid);
		if (!m0 && !m1)
			return 0;
		// With both identifiers present, one matching and the other not is a contradiction, so the
		// certificate is rejected rather than treated as signed by someone else.
		if (a0 && a1 && !(m0 && m1))
			return -EKEYREJECTED;
	}
	if (cert->unsupported_sig)
		return 0;
	int err = public_key_verify(cert->pub, cert->sig);
	if (err == 0) {
		cert->self_signed = true;
		return 0;
	}
	/* No algorithm for the signature (none registered by that name): the
	 * key still parses, its signature is not checked. */
	if (err == -ENOPKG || err == -ENOENT) {
		cert->unsupported_sig = true;
		return 0;
	}
	return err;
}

/* Lower-case hexadecimal of n bytes. */
char *hex_of(const void *p, size_t n, const char *prefix)
{
	size_t plen = strlen(prefix);
	// Two characters for a byte plus the terminator: bytes 0x0a 0xff with an empty prefix take 5
	// bytes and give "0aff".
	char *s = static_cast<char *>(kmalloc(plen + 2 * n + 1, GFP_KERNEL));
	if (!s)
		return nullptr;
	memcpy(s, prefix, plen);
	static const char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < n; i++) {
		u8 b = static_cast<const u8 *>(p)[i];
		s[plen + 2 * i] = digits[b >> 4];
		s[plen + 2 * i + 1] = digits[b & 15];
	}
	s[plen + 2 * n] = '\0';
	return s;
}

// Decodes the blob and moves its key, identifiers and signature into prep. Until the hand-over
// near the end, cert owns the parts taken from it, so a failure leaves prep's payload untouched
// and frees them through cert.
int x509_key_parse(key_prep_payload *prep)
{
	x509_cert *cert = x509_cert_decode(prep->data, prep->datalen);
	if (is_error_ptr(cert))
		return int(ptr_error(cert));
	int err = -ENOMEM;
	asym_key_id_set *ids = nullptr;
	char *desc = nullptr;
	cert->pub->id_type = "X509";
	// Dropping the signature leaves the asym_auth slot null. The key remains usable, but link
	// restrictions answer -ENOPKG for it.
	if (cert->unsupported_sig) {
		key_signature_free(cert->sig);
		cert->sig = nullptr;
	}
	{
		// The description is the subject, a colon and the subject key identifier in hex, or the
		// serial number when the certificate has no such identifier.
		const char *subject = cert->subject ? cert->subject : "";
		char *hex = cert->raw_skid ? hex_of(cert->raw_skid, cert->raw_skid_size, "")
					   : hex_of(cert->raw_serial, cert->raw_serial_size, "");
		if (hex)
			desc = kasprintf(GFP_KERNEL, "%s: %s", subject, hex);
		kfree(hex);
	}
	if (!desc)
		goto fail;
	ids = static_cast<asym_key_id_set *>(kzalloc(sizeof(*ids), GFP_KERNEL));
	if (!ids)
		goto fail;
	// The order of the slots matters: 0 is serial plus issuer, 1 the subject key identifier and 2
	// the raw subject. They are compared with auth_ids built in the same order.
	ids->id[0] = cert->id;
	ids->id[1] = cert->skid;
	ids->id[2] = asym_key_id_make(cert->raw_subject, cert->raw_subject_size, "", 0);
	// cert still owns the first two identifiers here, so they are taken out of the set before it
	// goes and x509_cert_free releases them once.
	if (is_error_ptr(ids->id[2])) {
		ids->id[2] = nullptr;
		ids->id[0] = ids->id[1] = nullptr;
		kfree(ids);
		ids = nullptr;
		goto fail;
	}
	// From here on nothing can fail. Clearing the pointers in cert as they move to prep keeps the
	// x509_cert_free below from releasing what the key now holds.
	cert->id = cert->skid = nullptr;
	prep->payload[asym_crypto] = cert->pub;
	prep->payload[asym_subtype] = const_cast<asymmetric_subtype *>(&public_key_operations);
	prep->payload[asym_key_ids] = ids;
	prep->payload[asym_auth] = cert->sig;
	prep->description = desc;
	prep->quotalen = 100;
	cert->pub = nullptr;
	cert->sig = nullptr;
	x509_cert_free(cert);
	return 0;
fail:
	kfree(desc);
	x509_cert_free(cert);
	return err;
}

} // namespace

asymmetric_parser x509_parser = {
    .link = {},
    .owner = nullptr,
    .name = "x509",
    .parse = x509_key_parse,
};

// Joins two byte strings into one identifier without a separator. Its length field is 16 bits
// wide, so a sum above 65535 gives -EOVERFLOW. Callers with one part pass "" and 0 for the other.
asym_key_id *asym_key_id_make(const void *a, size_t alen, const void *b, size_t blen)
{
	if (alen + blen > 0xffff)
		return error_ptr<asym_key_id>(-EOVERFLOW);
	auto *id =
	    static_cast<asym_key_id *>(kmalloc(sizeof(asym_key_id) + alen + blen, GFP_KERNEL));
	if (!id)
		return error_ptr<asym_key_id>(-ENOMEM);
	id->len = u16(alen + blen);
	memcpy(id->data, a, alen);
	memcpy(id->data + alen, b, blen);
	return id;
}

// A null on either side compares unequal, even null with null, so an absent identifier cannot
// count as a match.
bool asym_key_id_equal(const asym_key_id *a, const asym_key_id *b)
{
	return a && b && a->len == b->len && !memcmp(a->data, b->data, a->len);
}

int cert_act_note_oid(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	ctx_of(context)->last_oid = look_up_OID(value, vlen);
	return 0;
}

// Records where a segment lies, using the attribute type noted just before it. If a type is
// repeated the last one wins, and unlisted types are ignored.
int cert_act_extract_name_segment(void *context, size_t, unsigned char, const void *value,
				  size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	size_t offset = size_t(static_cast<const u8 *>(value) - ctx->data);
	switch (ctx->last_oid) {
	case oid_common_name:
		ctx->cn_size = vlen;
		ctx->cn_offset = offset;
		break;
	case oid_organisation:
		ctx->o_size = vlen;
		ctx->o_offset = offset;
		break;
	case oid_email_address:
		ctx->email_size = vlen;
		ctx->email_offset = offset;
		break;
	default:
		break;
	}
	return 0;
}

int cert_act_note_issuer(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	x509_cert *cert = ctx->cert;
	// The raw fields point into the caller's input, so they are valid no longer than that buffer.
	// The identifiers made from them are copies.
	cert->raw_issuer = value;
	cert->raw_issuer_size = vlen;
	// The whole issuer name becomes the fallback identifier, which a signer matches with its raw
	// subject when the certificate gives no authority key identifier.
	if (!cert->sig->auth_ids[2]) {
		asym_key_id *id = asym_key_id_make(value, vlen, "", 0);
		if (is_error_ptr(id))
			return int(ptr_error(id));
		cert->sig->auth_ids[2] = id;
	}
	return build_name(ctx, &cert->issuer);
}

int cert_act_note_subject(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	ctx->cert->raw_subject = value;
	ctx->cert->raw_subject_size = vlen;
	ctx->subject_seen = true;
	return build_name(ctx, &ctx->cert->subject);
}

// Translates the identifier noted just before. One outside the table stops the decoding with
// -ENOPKG, unlike a listed algorithm whose hash is missing, which merely marks the signature
// unsupported.
int cert_act_note_signature_algorithm(void *context, size_t, unsigned char, const void *, size_t)
{
	parse_context *ctx = ctx_of(context);
	key_signature *sig = ctx->cert->sig;
	for (const signature_algorithm &a : signature_algorithms) {
		if (a.oid == ctx->last_oid) {
			sig->hash_algo = a.hash;
			sig->pkey_algo = a.pkey_algo;
			sig->encoding = a.encoding;
			sig->data_instead_of_digest = !strncmp(a.pkey_algo, "mldsa", 5);
			// Kept apart from last_oid, which moves on, so that cert_act_note_signature can
			// compare the outer algorithm with this one.
			ctx->sig_oid = ctx->last_oid;
			return 0;
		}
	}
	return -ENOPKG;
}

int cert_act_note_signature(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	const char *algo = ctx->cert->sig->pkey_algo;
	// The algorithm is named inside the signed part and again beside the signature. The outer one
	// is not covered by the signature, so the two must agree.
	if (ctx->last_oid != ctx->sig_oid) {
		pr_warn("signatureAlgorithm (%u) differs from tbsCertificate.signature (%u)\n",
			unsigned(ctx->last_oid), unsigned(ctx->sig_oid));
		return -EINVAL;
	}
	const u8 *p = static_cast<const u8 *>(value);
	if (algo && (!strcmp(algo, "rsa") || !strcmp(algo, "ecrdsa") || !strcmp(algo, "ecdsa") ||
		     !strncmp(algo, "mldsa", 5))) {
		// A BIT STRING begins with a count of unused bits. A signature is whole bytes, so the
		// count must be 0 and is stepped over.
		if (vlen < 1 || p[0] != 0)
			return -EBADMSG;
		p++;
		vlen--;
	}
	ctx->cert->raw_sig = p;
	ctx->cert->raw_sig_size = vlen;
	return 0;
}

int cert_act_note_serial(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	ctx_of(context)->cert->raw_serial = value;
	ctx_of(context)->cert->raw_serial_size = vlen;
	return 0;
}

int cert_act_note_parameters(void *context, size_t hdrlen, unsigned char, const void *value,
			     size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	// Algorithm parameters also occur with the signature algorithms, before the subject and after
	// the key. Those are skipped so they cannot be taken for the key's own.
	if (!ctx->subject_seen || ctx->key_seen)
		return 0;
	// Steps back over the header to keep the complete element, because oid_parse_tlv needs the tag
	// and length to read a curve identifier.
	ctx->params = static_cast<const u8 *>(value) - hdrlen;
	ctx->params_size = vlen + hdrlen;
	return 0;
}

// Picks the key algorithm from the last identifier and notes where the key bits lie;
// x509_cert_decode copies them later. An elliptic curve key also needs its parameters, already
// recorded, as they name the curve.
int cert_act_extract_key(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	public_key *pub = ctx->cert->pub;
	ctx->key_algo = ctx->last_oid;
	ctx->key_seen = true;
	switch (ctx->last_oid) {
	case oid_rsa_encryption:
		pub->pkey_algo = "rsa";
		break;
	case oid_gost2012_key_256:
	case oid_gost2012_key_512:
		pub->pkey_algo = "ecrdsa";
		break;
	case oid_ml_dsa_44:
		pub->pkey_algo = "mldsa44";
		break;
	case oid_ml_dsa_65:
		pub->pkey_algo = "mldsa65";
		break;
	case oid_ml_dsa_87:
		pub->pkey_algo = "mldsa87";
		break;
	case oid_ec_public_key: {
		oid_number curve;
		if (!ctx->params || oid_parse_tlv(ctx->params, ctx->params_size, &curve))
			return -EBADMSG;
		switch (curve) {
		case oid_curve_p192:
			pub->pkey_algo = "ecdsa-nist-p192";
			break;
		case oid_curve_p256:
			pub->pkey_algo = "ecdsa-nist-p256";
			break;
		case oid_curve_p384:
			pub->pkey_algo = "ecdsa-nist-p384";
			break;
		case oid_curve_p521:
			pub->pkey_algo = "ecdsa-nist-p521";
			break;
		default:
			return -ENOPKG;
		}
		break;
	}
	default:
		return -ENOPKG;
	}
	const u8 *p = static_cast<const u8 *>(value);
	if (vlen < 1 || p[0] != 0)
		return -EBADMSG;
	ctx->key = p + 1;
	ctx->key_size = vlen - 1;
	return 0;
}

// Handles the four extensions used here, and lets unknown ones pass without an error, critical or
// not.
int cert_act_process_extension(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	x509_cert *cert = ctx->cert;
	const u8 *v = static_cast<const u8 *>(value);
	switch (ctx->last_oid) {
	case oid_subject_key_id: {
		if (cert->skid || vlen < 3)
			return -EBADMSG;
		// The value must be one OCTET STRING filling the extension exactly: a 20-byte identifier
		// has vlen 22 and starts with 0x04 0x14.
		if (v[0] != 0x04 || v[1] != vlen - 2)
			return -EBADMSG;
		cert->raw_skid = v + 2;
		cert->raw_skid_size = vlen - 2;
		asym_key_id *id = asym_key_id_make(v + 2, vlen - 2, "", 0);
		if (is_error_ptr(id))
			return int(ptr_error(id));
		cert->skid = id;
		return 0;
	}
	case oid_key_usage:
		// v holds the BIT STRING tag, its length, the count of unused bits and then the first flag
		// byte, where 0x80 is digital signature and 0x04 certificate signing.
		if (vlen < 4 || v[0] != 0x03 || v[2] > 7)
			return -EBADMSG;
		if (v[3] & 0x80)
			cert->pub->key_usage |= public_key_digital_signature;
		if (v[3] & 0x04) {
			// In a single flag byte, bit 0x04 is real only if at most 2 low bits are unused; with
			// 3 or more it would be padding.
			if ((v[1] == 2 && v[2] <= 2) || vlen > 4)
				cert->pub->key_usage |= public_key_may_sign_certificates;
		}
		return 0;
	case oid_authority_key_id:
		// Decoded after the main grammar has finished, with a grammar of its own.
		ctx->akid = value;
		ctx->akid_size = vlen;
		return 0;
	case oid_basic_constraints:
		if (vlen < 2 || v[0] != 0x30 || v[1] != vlen - 2)
			return -EBADMSG;
		// An empty SEQUENCE means not an authority, as false is the default. Otherwise the first
		// element must be BOOLEAN true, encoded 0x01 0x01 0xff.
		if (vlen > 2) {
			if (vlen < 5 || v[2] != 0x01 || v[3] != 0x01 || v[4] != 0xff)
				return -EBADMSG;
			cert->pub->key_usage |= public_key_ca;
		}
		return 0;
	default:
		return 0;
	}
}

int cert_act_note_not_before(void *context, size_t hdrlen, unsigned char tag, const void *value,
			     size_t vlen)
{
	return x509_time_decode(&ctx_of(context)->cert->valid_from, hdrlen, tag,
				static_cast<const unsigned char *>(value), vlen);
}

int cert_act_note_not_after(void *context, size_t hdrlen, unsigned char tag, const void *value,
			    size_t vlen)
{
	return x509_time_decode(&ctx_of(context)->cert->valid_to, hdrlen, tag,
				static_cast<const unsigned char *>(value), vlen);
}

int cert_act_note_signed_part(void *context, size_t hdrlen, unsigned char, const void *value,
			      size_t vlen)
{
	// The signature covers the element's header too, so the range starts hdrlen bytes before the
	// value.
	ctx_of(context)->cert->tbs = static_cast<const u8 *>(value) - hdrlen;
	ctx_of(context)->cert->tbs_size = vlen + hdrlen;
	return 0;
}

int akid_act_kid(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	key_signature *sig = ctx_of(context)->cert->sig;
	// The first key identifier is kept; replacing it would leak the earlier one.
	if (sig->auth_ids[1])
		return 0;
	asym_key_id *id = asym_key_id_make(value, vlen, "", 0);
	if (is_error_ptr(id))
		return int(ptr_error(id));
	sig->auth_ids[1] = id;
	return 0;
}

int akid_act_note_name(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	ctx_of(context)->akid_raw_issuer = value;
	ctx_of(context)->akid_raw_issuer_size = vlen;
	return 0;
}

/* With the issuer's name, the serial names the authority's certificate. */
int akid_act_serial(void *context, size_t, unsigned char, const void *value, size_t vlen)
{
	parse_context *ctx = ctx_of(context);
	key_signature *sig = ctx->cert->sig;
	// The serial is useless without the issuer's name, so akid_act_note_name has to run first;
	// otherwise auth_ids[0] stays null.
	if (!ctx->akid_raw_issuer || sig->auth_ids[0])
		return 0;
	// Serial first, then issuer, in the same order as cert->id, or the byte comparison would fail.
	asym_key_id *id =
	    asym_key_id_make(value, vlen, ctx->akid_raw_issuer, ctx->akid_raw_issuer_size);
	if (is_error_ptr(id))
		return int(ptr_error(id));
	sig->auth_ids[0] = id;
	return 0;
}

// Converts UTCTime (tag 23, YYMMDDHHMMSSZ) or GeneralizedTime (tag 24, YYYYMMDDHHMMSSZ) to seconds
// since 1970. The length is checked first, so the fixed offsets below stay inside the value.
int x509_time_decode(s64 *t, size_t, unsigned char tag, const unsigned char *value, size_t vlen)
{
	static const unsigned char month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	unsigned year, mon, day, hour, min, sec, hi;
	const unsigned char *p = value;
	if (tag == 23) {
		if (vlen != 13 || !two_digits(p, &year))
			return -EBADMSG;
		// Two-digit years pivot at 50: 49 becomes 2049 and 50 becomes 1950, which the 1970 limit
		// below then refuses.
		year += year < 50 ? 2000 : 1900;
		p += 2;
	} else if (tag == 24) {
		if (vlen != 15 || !two_digits(p, &hi) || !two_digits(p + 2, &year))
			return -EBADMSG;
		year += hi * 100;
		// X.509 requires UTCTime for dates through 2049, so the long form is refused for years the
		// short form covers.
		if (year >= 1950 && year <= 2049)
			return -EBADMSG;
		p += 4;
	} else {
		return -EBADMSG;
	}
	if (!two_digits(p, &mon) || !two_digits(p + 2, &day) || !two_digits(p + 4, &hour) ||
	    !two_digits(p + 6, &min) || !two_digits(p + 8, &sec) || p[10] != 'Z')
		return -EBADMSG;
	if (year < 1970 || mon < 1 || mon > 12)
		return -EBADMSG;
	unsigned mdays = month_days[mon - 1];
	// Gregorian leap years: 2000 has a 29 February, 2100 has not.
	if (mon == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))
		mdays = 29;
	// Hour 24 and second 60 are let through, for midnight at the end of a day and for a leap
	// second.
	if (day < 1 || day > mdays || hour > 24 || min > 59 || sec > 60)
		return -EBADMSG;
	*t = mktime64(year, mon, day, hour, min, sec);
	return 0;
}

// Returns a certificate the caller releases with x509_cert_free, or an error pointer. Its raw
// fields still refer to data, which must outlive their use.
x509_cert *x509_cert_decode(const void *data, size_t datalen)
{
	auto *cert = static_cast<x509_cert *>(kzalloc(sizeof(x509_cert), GFP_KERNEL));
	if (!cert)
		return error_ptr<x509_cert>(-ENOMEM);
	cert->pub = static_cast<public_key *>(kzalloc(sizeof(public_key), GFP_KERNEL));
	cert->sig = static_cast<key_signature *>(kzalloc(sizeof(key_signature), GFP_KERNEL));
	parse_context *ctx =
	    static_cast<parse_context *>(kzalloc(sizeof(parse_context), GFP_KERNEL));
	int err = -ENOMEM;
	if (!cert->pub || !cert->sig || !ctx)
		goto fail;
	ctx->cert = cert;
	ctx->data = static_cast<const u8 *>(data);
	err = asn1_ber_decoder(&x509_grammar, ctx, ctx->data, datalen);
	if (err < 0)
		goto fail;
	if (ctx->akid) {
		err = asn1_ber_decoder(&x509_akid_grammar, ctx, static_cast<const u8 *>(ctx->akid),
				       ctx->akid_size);
		if (err < 0) {
			pr_warn("Couldn't decode AuthKeyIdentifier\n");
			goto fail;
		}
	}
	err = -ENOMEM;
	cert->pub->key = kmemdup_noprof(ctx->key, ctx->key_size, GFP_KERNEL);
	if (!cert->pub->key)
		goto fail;
	cert->pub->keylen = u32(ctx->key_size);
	cert->pub->algo = ctx->key_algo;
	if (ctx->params_size) {
		cert->pub->params = kmemdup_noprof(ctx->params, ctx->params_size, GFP_KERNEL);
		if (!cert->pub->params)
			goto fail;
		cert->pub->paramlen = u32(ctx->params_size);
	}
	cert->sig->s =
	    static_cast<u8 *>(kmemdup_noprof(cert->raw_sig, cert->raw_sig_size, GFP_KERNEL));
	if (!cert->sig->s)
		goto fail;
	cert->sig->s_size = u32(cert->raw_sig_size);
	err = digest_signed_part(cert);
	if (err)
		goto fail;
	// Serial plus issuer identifies this certificate. It must exist before check_self_signed,
	// which compares it with auth_ids[0].
	cert->id = asym_key_id_make(cert->raw_serial, cert->raw_serial_size, cert->raw_issuer,
				    cert->raw_issuer_size);
	if (is_error_ptr(cert->id)) {
		err = int(ptr_error(cert->id));
		// The error pointer is cleared so that x509_cert_free does not try to free it.
		cert->id = nullptr;
		goto fail;
	}
	err = check_self_signed(cert);
	if (err)
		goto fail;
	kfree(ctx);
	return cert;
fail:
	kfree(ctx);
	x509_cert_free(cert);
	return error_ptr<x509_cert>(err);
}

// Frees what the certificate owns. The raw fields and tbs belong to the input buffer and are left
// alone.
void x509_cert_free(x509_cert *cert)
{
	if (!cert)
		return;
	public_key_release(cert->pub);
	key_signature_free(cert->sig);
	kfree(cert->issuer);
	kfree(cert->subject);
	kfree(cert->id);
	kfree(cert->skid);
	kfree(cert);
}

// Loads DER certificates laid end to end. One that the key service refuses is logged and skipped;
// a broken length stops the walk, since the next start is then unknown. Both cases still return 0,
// and keys loaded before stay.
int x509_load_certificate_list(const u8 *data, size_t len, kernel_key *keyring)
{
	const u8 *p = data, *end = data + len;
	while (p < end) {
		if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82)
			goto bad;
		{
			// 0x30 0x82 announces a SEQUENCE with a two-byte big-endian length, to which the 4
			// header bytes are added: 0x03 0x10 gives 784 + 4 = 788.
			const size_t plen = ((size_t(p[2]) << 8) | p[3]) + 4;
			if (plen > size_t(end - p))
				goto bad;
			// The null description leaves the naming to the parser, which supplies one from the
			// subject. The bypass flag lets these first keys in without a signer already in the
			// keyring.
			key_ref_t r = key_add_or_update(
			    make_key_ref(keyring, true), "asymmetric", nullptr, p, plen, 0x1f030000,
			    KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN |
				KEY_ALLOC_BYPASS_RESTRICTION);
			if (key_ref_is_error(r)) {
				printk(KERN_ERR
				       "Problem loading in-kernel X.509 certificate (%ld)\n",
				       long(key_ref_error(r)));
			} else {
				kernel_key *k = key_ref_to_ptr(r);
				printk(KERN_NOTICE "Loaded X.509 cert '%s'\n",
				       k->index_key.description);
				key_put(k);
			}
			p += plen;
		}
	}
	return 0;
bad:
	printk(KERN_ERR "Problem parsing in-kernel X.509 certificate list\n");
	return 0;
}
