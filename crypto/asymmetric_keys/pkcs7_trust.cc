/*
 * Whether a trusted keyring vouches for a verified signed message: some
 * signer's chain must reach a certificate that is in the keyring, or be
 * signed by a key there, or the signer's own signature must check out
 * with a key there.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>

#include "pkcs7_internal.h"

namespace
{

/* sig checked with the trusted key; -EKEYREJECTED on failure (-ENOMEM stays). */
int check_with(kernel_key *key, const key_signature *sig)
{
	int ret = asymmetric_verify_signature(key, sig);
	key_put(key);
	if (ret < 0 && ret != -ENOMEM)
		return -EKEYREJECTED;
	return ret;
}

void mark_verified(x509_cert *from, const x509_cert *to)
{
	for (x509_cert *x = from; x; x = x->signer == x ? nullptr : x->signer) {
		x->verified = true;
		if (x == to)
			break;
	}
}

int trust_one(pkcs7_signer *sinfo, kernel_key *keyring)
{
	if (sinfo->unsupported_crypto)
		return -ENOPKG;
	x509_cert *last = nullptr;
	const key_signature *below = sinfo->sig; /* what the current certificate vouches for */
	for (x509_cert *x = sinfo->signer; x; x = x->signer) {
		if (x->seen)
			return x->verified ? 0 : -ENOKEY;
		x->seen = true;
		kernel_key *key = asymmetric_key_find(keyring, x->id, x->skid, nullptr, false);
		if (!is_error_ptr(key)) {
			TRY(check_with(key, below));
			mark_verified(sinfo->signer, x);
			return 0;
		}
		if (ptr_error(key) == -ENOMEM)
			return -ENOMEM;
		if (x->signer == x)
			return -ENOKEY; /* self-signed and not trusted */
		last = x;
		below = x->sig;
	}
	/* The top of the chain: signed by a trusted key? */
	if (last && last->sig && (last->sig->auth_ids[0] || last->sig->auth_ids[1])) {
		kernel_key *key = asymmetric_key_find(keyring, last->sig->auth_ids[0],
						      last->sig->auth_ids[1], nullptr, false);
		if (!is_error_ptr(key)) {
			TRY(check_with(key, last->sig));
			mark_verified(sinfo->signer, last);
			return 0;
		}
		if (ptr_error(key) != -ENOKEY)
			return int(ptr_error(key));
	}
	/* Last resort: the signer's own signature with a trusted key. */
	kernel_key *key =
	    asymmetric_key_find(keyring, sinfo->sig->auth_ids[0], nullptr, nullptr, false);
	if (is_error_ptr(key))
		return int(ptr_error(key));
	return check_with(key, sinfo->sig);
}

} // namespace

extern "C" int pkcs7_trust_check(pkcs7_msg *msg, kernel_key *trust_keyring)
{
	for (x509_cert *x = msg->certs; x; x = x->next)
		x->seen = false;
	int result = -ENOKEY;
	for (pkcs7_signer *s = msg->signers; s; s = s->next) {
		int ret = trust_one(s, trust_keyring);
		if (ret == -ENOKEY)
			continue;
		if (ret == -ENOPKG) {
			if (result == -ENOKEY)
				result = -ENOPKG;
			continue;
		}
		if (ret < 0)
			return ret;
		result = 0;
	}
	return result;
}
