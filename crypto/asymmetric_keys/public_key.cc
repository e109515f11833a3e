/*
 * The "public_key" subtype of asymmetric keys: it chooses the algorithm
 * for a key, an encoding and a hash, hands the key to a signature or
 * public-key cipher transform, and answers queries, transforms (encrypt,
 * decrypt, sign) and signature checks through it.
 */
#include <norva/asymmetric.h>
#include <norva/bug.h>
#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

// Turns a key plus an encoding, hash and operation into an algorithm name, then opens a
// short-lived transform of that name for each request. choose_algorithm also decides between a
// signature and a cipher transform, and keyed_transform holds whichever was opened and frees it on
// scope exit. Queries, transforms and signature checks all take this path. Keys reach it through
// the subtype's operation table or, for a bare public_key, through public_key_verify.
bool starts_with(const char *s, const char *prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A null a matches nothing, so an absent encoding or hash can be tested directly; b must not be
// null.
bool is(const char *a, const char *b)
{
	return a && strcmp(a, b) == 0;
}

/*
 * The algorithm name for a key, an encoding, a hash and an operation, and
 * whether it is a signature (rather than a public-key cipher) transform.
 */
int choose_algorithm(const public_key *pkey, const char *encoding, const char *hash, pkey_op op,
		     char (&name)[CRYPTO_NAME_MAX], bool *sig)
{
	int n;
	const char *algo = pkey->pkey_algo;
	if (!algo)
		return -ENOPKG;
	if (is(algo, "rsa")) {
		if (is(encoding, "pkcs1")) {
			// For RSA with pkcs1 the operation picks the transform: encrypt gives "pkcs1pad(rsa)",
			// a cipher, while sign or verify with sha256 gives "pkcs1(rsa,sha256)", a signature.
			if (op == pkey_encrypt || op == pkey_decrypt) {
				n = snprintf(name, sizeof(name), "pkcs1pad(%s)", algo);
				*sig = false;
			} else {
				n = snprintf(name, sizeof(name), "pkcs1(%s,%s)", algo,
					     hash ? hash : "none");
				*sig = true;
			}
		} else if (is(encoding, "raw") && !hash) {
			n = snprintf(name, sizeof(name), "%s", algo);
			*sig = false;
		} else {
			return -EINVAL;
		}
	} else if (starts_with(algo, "ecdsa")) {
		static const char *const hashes[] = {"sha1",   "sha224",   "sha256",   "sha384",
						     "sha512", "sha3-256", "sha3-384", "sha3-512"};
		if (!(is(encoding, "x962") || is(encoding, "p1363")) || !hash)
			return -EINVAL;
		bool known = false;
		for (const char *h : hashes)
			known = known || is(hash, h);
		if (!known)
			return -EINVAL;
		// The hash is checked against the list but does not enter the name: x962 with
		// "ecdsa-nist-p256" gives "x962(ecdsa-nist-p256)".
		n = snprintf(name, sizeof(name), "%s(%s)", encoding, algo);
		*sig = true;
	} else if (is(algo, "ecrdsa")) {
		if (!is(encoding, "raw") || !(is(hash, "streebog256") || is(hash, "streebog512")))
			return -EINVAL;
		n = snprintf(name, sizeof(name), "%s", algo);
		*sig = true;
	} else if (is(algo, "mldsa44") || is(algo, "mldsa65") || is(algo, "mldsa87")) {
		if (!is(encoding, "raw") || !(!hash || is(hash, "none") || is(hash, "sha512")))
			return -EINVAL;
		n = snprintf(name, sizeof(name), "%s", algo);
		*sig = true;
	} else {
		return -ENOPKG;
	}
	// snprintf returns the length it wanted to write, so a value of CRYPTO_NAME_MAX or more means
	// the name was cut short and must not be looked up.
	return n < 0 || n >= CRYPTO_NAME_MAX ? -EINVAL : 0;
}

/* The key, its algorithm number, the parameter length and the parameters. */
u8 *key_blob(const public_key *pkey, size_t *size)
{
	*size = pkey->keylen + 8 + pkey->paramlen;
	// The 8 bytes are the two u32 words: a 270-byte key without parameters takes 278 bytes. The
	// caller frees the blob.
	u8 *blob = static_cast<u8 *>(kmalloc(*size, GFP_KERNEL));
	if (!blob)
		return nullptr;
	memcpy(blob, pkey->key, pkey->keylen);
	u32 words[2] = {pkey->algo, pkey->paramlen};
	memcpy(blob + pkey->keylen, words, sizeof(words));
	if (pkey->paramlen)
		memcpy(blob + pkey->keylen + 8, pkey->params, pkey->paramlen);
	return blob;
}

/* A transform of the chosen kind with the key set. */
struct keyed_transform {
	crypto_sig *sig = nullptr;
	crypto_akcipher *cipher = nullptr;

	int open(const public_key *pkey, const char *name, bool want_sig)
	{
		size_t size;
		u8 *blob = key_blob(pkey, &size);
		if (!blob)
			return -ENOMEM;
		int err;
		if (want_sig) {
			sig = crypto_sig_alloc(name, 0, 0);
			if (is_error_ptr(sig)) {
				err = int(ptr_error(sig));
				// The error pointer is cleared so that the destructor does not try to free it.
				sig = nullptr;
			} else {
				// The length passed is that of the key alone; the algorithm number and parameters
				// lie beyond it in the blob.
				err = pkey->key_is_private
					  ? crypto_sig_set_private_key(sig, blob, pkey->keylen)
					  : crypto_sig_set_public_key(sig, blob, pkey->keylen);
			}
		} else {
			cipher = crypto_akcipher_alloc(name, 0, 0);
			if (is_error_ptr(cipher)) {
				err = int(ptr_error(cipher));
				cipher = nullptr;
			} else {
				err = pkey->key_is_private
					  ? crypto_akcipher_set_private_key(cipher, blob,
									    pkey->keylen)
					  : crypto_akcipher_set_public_key(cipher, blob,
									   pkey->keylen);
			}
		}
		// The blob may hold a private key, so it is wiped as it is freed, whether or not the key
		// was accepted.
		kfree_sensitive(blob);
		return err;
	}
	~keyed_transform()
	{
		// At most one of the two is set, so both free functions are also called with null.
		crypto_sig_free(sig);
		crypto_akcipher_free(cipher);
	}
};

const public_key *crypto_of(const kernel_key *key)
{
	return static_cast<const public_key *>(key->payload[asym_crypto]);
}

void describe(const kernel_key *key, seq_file *m)
{
	const public_key *pkey = crypto_of(key);
	if (pkey)
		seq_printf(m, "%s.%s", pkey->id_type, pkey->pkey_algo);
}

void destroy(void *crypto, void *auth)
{
	public_key_release(static_cast<public_key *>(crypto));
	key_signature_free(static_cast<key_signature *>(auth));
}

int query(const pkey_operation *params, pkey_query_result *info)
{
	const public_key *pkey = crypto_of(params->key);
	char name[CRYPTO_NAME_MAX];
	bool want_sig;
	// Asking as for signing makes pkcs1 report on the signature transform; raw RSA still yields
	// the cipher.
	int err =
	    choose_algorithm(pkey, params->encoding, params->hash_algo, pkey_sign, name, &want_sig);
	if (err)
		return err;
	memset(info, 0, sizeof(*info));
	keyed_transform t;
	err = t.open(pkey, name, want_sig);
	if (err)
		return err;
	if (want_sig) {
		info->key_size = crypto_sig_key_size(t.sig);
		info->max_sig_size = u16(crypto_sig_maximum_size(t.sig));
		info->max_data_size = u16(crypto_sig_digest_size(t.sig));
		info->supported_ops = pkey_supports_verify;
		if (pkey->key_is_private)
			info->supported_ops |= pkey_supports_sign;
		// transform can also encrypt with a pkcs1 key, through pkcs1pad, so those operations are
		// added here. key_size is in bits: 2048 gives 256 bytes.
		if (is(params->encoding, "pkcs1")) {
			info->max_enc_size = u16(info->key_size / 8);
			info->max_dec_size = u16(info->key_size / 8);
			info->supported_ops |= pkey_supports_encrypt;
			if (pkey->key_is_private)
				info->supported_ops |= pkey_supports_decrypt;
		}
	} else {
		unsigned m = crypto_akcipher_maximum_size(t.cipher);
		// The cipher reports its size in bytes, while key_size is in bits.
		info->key_size = m * 8;
		info->max_data_size = info->max_sig_size = u16(m);
		info->max_enc_size = info->max_dec_size = u16(m);
		info->supported_ops = pkey_supports_encrypt;
		if (pkey->key_is_private)
			info->supported_ops |= pkey_supports_decrypt;
	}
	return 0;
}

int transform(pkey_operation *params, const void *in, void *out)
{
	const public_key *pkey = crypto_of(params->key);
	char name[CRYPTO_NAME_MAX];
	bool want_sig;
	int err = choose_algorithm(pkey, params->encoding, params->hash_algo, params->op, name,
				   &want_sig);
	if (err)
		return err;
	// Signing needs a signature transform, and the other operations a cipher. This refuses signing
	// with raw RSA or encrypting with an ECDSA key, and ensures that the member of t used below is
	// the one that was opened.
	if ((params->op == pkey_sign) != want_sig)
		return -EINVAL;
	keyed_transform t;
	err = t.open(pkey, name, want_sig);
	if (err)
		return err;
	switch (params->op) {
	case pkey_encrypt:
		err = akcipher_sync_encrypt(t.cipher, in, params->in_len, out, params->out_len);
		// The encrypt call gives zero on success, so the output length is reported as the
		// transform's maximum size.
		return err ? err : int(crypto_akcipher_maximum_size(t.cipher));
	case pkey_decrypt:
		return akcipher_sync_decrypt(t.cipher, in, params->in_len, out, params->out_len);
	case pkey_sign:
		return crypto_sig_sign(t.sig, in, params->in_len, out, params->out_len);
	default:
		return -EINVAL;
	}
}

int verify_signature(const kernel_key *key, const key_signature *sig)
{
	return public_key_verify(crypto_of(key), sig);
}

} // namespace

extern "C" {

const asymmetric_subtype public_key_operations = {
    .owner = nullptr,
    .name = "public_key",
    .name_len = 10,
    .describe = describe,
    .destroy = destroy,
    .query = query,
    .transform = transform,
    .verify_signature = verify_signature,
};

void public_key_release(public_key *pkey)
{
	if (!pkey)
		return;
	// The key may be private, so it is wiped before its memory is returned. The id_type and
	// pkey_algo strings are left alone.
	kfree_sensitive(pkey->key);
	kfree(pkey->params);
	kfree(pkey);
}

void key_signature_free(key_signature *sig)
{
	if (!sig)
		return;
	for (asym_key_id *id : sig->auth_ids)
		kfree(id);
	kfree(sig->s);
	// The digest can be borrowed: pkcs7_signer_digest points it at the message content when the
	// signature covers the data itself, and freeing it here would free the message's buffer.
	if (sig->digest_owned)
		kfree(sig->digest);
	kfree(sig);
}

int public_key_verify(const public_key *pkey, const key_signature *sig)
{
	if (WARN_ON(!pkey || !sig || !sig->s))
		return -EINVAL;
	// A signature that names no algorithm skips this test. One that says just "ecdsa" fits a key
	// on a specific curve, such as "ecdsa-nist-p256"; otherwise the names must be equal.
	if (sig->pkey_algo && strcmp(pkey->pkey_algo, sig->pkey_algo) != 0 &&
	    !(starts_with(pkey->pkey_algo, "ecdsa-") && strcmp(sig->pkey_algo, "ecdsa") == 0))
		return -EKEYREJECTED;
	char name[CRYPTO_NAME_MAX];
	bool want_sig;
	int err =
	    choose_algorithm(pkey, sig->encoding, sig->hash_algo, pkey_verify, name, &want_sig);
	if (err)
		return err;
	// Raw RSA selects a cipher, which cannot check a signature.
	if (!want_sig)
		return -EINVAL;
	keyed_transform t;
	err = t.open(pkey, name, true);
	if (err)
		return err;
	err = crypto_sig_verify(t.sig, sig->s, sig->s_size, sig->digest, sig->digest_size);
	// Callers such as check_with treat only negative values as failure, so a positive result is
	// turned into an error rather than passed on.
	if (WARN_ON(err > 0))
		err = -EINVAL;
	return err;
}
}
