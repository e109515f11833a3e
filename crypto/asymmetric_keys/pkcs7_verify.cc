/*
 * Checking a signed message's signers: each signer's digest (over the
 * content, and over the authenticated attributes when there are any), the
 * rules of the caller's usage, the signer's certificate in the message and
 * its validity window, and the chain of certificates above it, each
 * checked with the key of the one above.
 */
#define pr_fmt(fmt) "PKCS7: " fmt

#include <norva/crypto/hash.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "pkcs7_internal.h"

namespace
{

/* The message's first certificate whose identifier (id or skid) is want, or none. */
x509_cert *cert_by(pkcs7_msg *msg, asym_key_id *x509_cert::*field, const asym_key_id *want)
{
	for (x509_cert *c = msg->certs; c; c = c->next)
		if (asym_key_id_equal(c->*field, want))
			return c;
	return nullptr;
}

/*
 * Follows the chain above the signer's certificate through the message's
 * certificates, checking each certificate's signature with its issuer's
 * key. Where the chain leaves the message (no issuer found, a self-signed
 * or unsupported certificate, a loop) the walk ends and the trust check
 * takes over.
 */
int verify_chain(pkcs7_msg *msg, pkcs7_signer *sinfo)
{
	for (x509_cert *c = msg->certs; c; c = c->next)
		c->seen = false;
	x509_cert *x = sinfo->signer;
	for (;;) {
		x->seen = true;
		if (x->self_signed) {
			x->signer = x;
			return 0;
		}
		if (x->unsupported_sig)
			return 0;
		const asym_key_id *auth0 = x->sig ? x->sig->auth_ids[0] : nullptr;
		const asym_key_id *auth1 = x->sig ? x->sig->auth_ids[1] : nullptr;
		x509_cert *issuer = nullptr;
		if (auth0) {
			issuer = cert_by(msg, &x509_cert::id, auth0);
			if (issuer && auth1 && !asym_key_id_equal(issuer->skid, auth1)) {
				pr_warn(
				    "Sig %u: X.509 chain contains auth-skid nonmatch (%u->%u)\n",
				    sinfo->index, x->index, issuer->index);
				return -EKEYREJECTED;
			}
		} else if (auth1) {
			issuer = cert_by(msg, &x509_cert::skid, auth1);
		}
		if (!issuer)
			return 0;
		if (issuer->seen) {
			pr_warn("Sig %u: X.509 chain contains loop\n", sinfo->index);
			return 0;
		}
		/*
		 * Only a certificate authority may vouch for another
		 * certificate: an end certificate's key would otherwise let
		 * its holder issue certificates that the trust check takes.
		 */
		if (!(issuer->pub->key_usage & public_key_ca)) {
			pr_warn("Sig %u: X.509 chain issuer %u is not a CA\n", sinfo->index,
				issuer->index);
			return -EKEYREJECTED;
		}
		TRY(public_key_verify(issuer->pub, x->sig));
		x->signer = issuer;
		x = issuer;
	}
}

/* The digest, the signer's certificate, its validity window, the signature and the chain. */
int verify_one(pkcs7_msg *msg, pkcs7_signer *sinfo)
{
	TRY(pkcs7_signer_digest(msg, sinfo));
	x509_cert *x = cert_by(msg, &x509_cert::id, sinfo->sig->auth_ids[0]);
	if (!x)
		return 0; /* left to the trust check */
	sinfo->signer = x;
	if ((sinfo->attrs_seen & pkcs7_attr_signing_time) &&
	    (sinfo->signing_time < x->valid_from || sinfo->signing_time > x->valid_to)) {
		pr_warn("Message signed outside of X.509 validity window\n");
		return -EKEYREJECTED;
	}
	TRY(public_key_verify(x->pub, sinfo->sig));
	return verify_chain(msg, sinfo);
}

int check_usage(const pkcs7_msg *msg, unsigned usage)
{
	const bool data = msg->data_type == oid_pkcs7_data;
	switch (usage) {
	case pkcs7_usage_module:
		if (!data) {
			pr_warn("Invalid module sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		if (msg->have_authattrs) {
			pr_warn("Invalid module sig (has authattrs)\n");
			return -EKEYREJECTED;
		}
		return 0;
	case pkcs7_usage_firmware:
		if (!data) {
			pr_warn("Invalid firmware sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		if (!msg->have_authattrs) {
			pr_warn("Invalid firmware sig (missing authattrs)\n");
			return -EKEYREJECTED;
		}
		return 0;
	case pkcs7_usage_kexec_image:
		if (msg->data_type != oid_authenticode_indirect_data) {
			pr_warn("Invalid kexec sig (not Authenticode)\n");
			return -EKEYREJECTED;
		}
		return 0;
	case pkcs7_usage_unspecified:
	case pkcs7_usage_general:
		if (!data) {
			pr_warn("Invalid unspecified sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

int pkcs7_signer_digest(pkcs7_msg *msg, pkcs7_signer *sinfo)
{
	key_signature *sig = sinfo->sig;
	if (!sinfo->authattrs && sig->data_instead_of_digest) {
		/* The signature covers the content itself. */
		sig->digest = static_cast<u8 *>(const_cast<void *>(msg->data));
		sig->digest_size = u32(msg->data_len);
		sig->digest_owned = false;
		return 0;
	}
	if (sig->digest)
		return 0;
	if (!sig->hash_algo)
		return -ENOPKG;
	crypto_shash *tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	if (is_error_ptr(tfm))
		return ptr_error(tfm) == -ENOENT ? -ENOPKG : int(ptr_error(tfm));
	const u32 size = crypto_shash_digestsize(tfm);
	const size_t room = size > sinfo->authattrs_len ? size : sinfo->authattrs_len;
	int ret = -ENOMEM;
	u8 *digest = static_cast<u8 *>(kzalloc(room, GFP_KERNEL));
	if (!digest)
		goto out;
	sig->digest = digest;
	sig->digest_size = size;
	sig->digest_owned = true;
	{
		SHASH_DESC_ON_STACK(desc, tfm);
		ret = crypto_shash_digest(desc, static_cast<const u8 *>(msg->data),
					  unsigned(msg->data_len), digest);
		if (ret < 0 || !sinfo->authattrs)
			goto out;
		/* The content's digest must be the one the attributes carry;
		 * then the signature covers the attributes. */
		if (!sinfo->msgdigest) {
			pr_warn("Sig %u: No messageDigest\n", sinfo->index);
			ret = -EKEYREJECTED;
			goto out;
		}
		if (sinfo->msgdigest_len != size) {
			pr_warn("Sig %u: Invalid digest size (%u)\n", sinfo->index,
				sinfo->msgdigest_len);
			ret = -EBADMSG;
			goto out;
		}
		if (memcmp(digest, sinfo->msgdigest, size) != 0) {
			pr_warn("Sig %u: Message digest doesn't match\n", sinfo->index);
			ret = -EKEYREJECTED;
			goto out;
		}
		/* Signed as a SET OF, not as the implicit [0] it is sent as. */
		memcpy(digest, sinfo->authattrs, sinfo->authattrs_len);
		digest[0] = 0x31;
		if (sig->data_instead_of_digest) {
			sig->digest_size = sinfo->authattrs_len;
			goto out;
		}
		ret = crypto_shash_digest(desc, digest, sinfo->authattrs_len, digest);
	}
out:
	/* A digest that failed its checks is not kept for a later verification. */
	if (ret < 0 && sig->digest == digest) {
		kfree(digest);
		sig->digest = nullptr;
		sig->digest_size = 0;
		sig->digest_owned = false;
	}
	crypto_free_shash(tfm);
	return ret;
}

extern "C" int pkcs7_signers_verify(pkcs7_msg *msg, unsigned usage)
{
	TRY(check_usage(msg, usage));
	int result = -ENOPKG;
	for (pkcs7_signer *s = msg->signers; s; s = s->next) {
		int ret = verify_one(msg, s);
		if (ret == -ENOPKG) {
			s->unsupported_crypto = true;
			continue;
		}
		if (ret < 0)
			return ret;
		result = 0;
	}
	return result;
}
