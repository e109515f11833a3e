/*
 * Public-key keys from user space: "asymmetric" keys added from X.509
 * certificates and PKCS#8 blobs (and blobs no parser takes), then the
 * public-key key-control commands against openssl's signature and
 * ciphertext over the same key (fixtures made at build time by
 * tools/pkey_fixtures.py): query, sign byte for byte, verify with good,
 * wrong and forged inputs, decrypt and encrypt with their limits, and bad
 * info texts; a CA whose self-signature fails; searches by identifier
 * ("id:", "ex:", "dn:"); keyrings restricted to keys signed by a given key
 * or keyring, or by a built-in trusted key.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "pkey_fixtures.h"

namespace
{

constexpr long NR_ADD_KEY = 269, NR_REQUEST_KEY = 270, NR_KEYCTL = 271;
constexpr int THREAD_KEYRING = -1;
constexpr int DESCRIBE = 6, LINK = 8, SEARCH = 10, PKEY_QUERY = 24, PKEY_ENCRYPT = 25,
	      PKEY_DECRYPT = 26, PKEY_SIGN = 27, PKEY_VERIFY = 28, RESTRICT = 29;

long add(const char *type, const char *desc, const void *data, size_t n)
{
	return call_kernel(NR_ADD_KEY, long(type), long(desc), long(data), long(n), THREAD_KEYRING,
			   0);
}

long ctl(int cmd, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(NR_KEYCTL, cmd, a, b, c, d, 0);
}

struct pkey_params {
	int key_id;
	unsigned in_len;
	unsigned out_len;
	unsigned reserved[7];
};
static_assert(sizeof(pkey_params) == 40);

struct pkey_query {
	unsigned supported_ops;
	unsigned key_size;
	unsigned short max_data_size, max_sig_size, max_enc_size, max_dec_size;
	unsigned reserved[10];
};
static_assert(sizeof(pkey_query) == 56);

long op(int cmd, long key, const char *info, const void *in, unsigned in_len, const void *out,
	unsigned out_len)
{
	pkey_params p = {int(key), in_len, out_len, {}};
	return ctl(cmd, long(&p), long(info), long(in), long(out));
}

void blobs()
{
	CHECK(add("asymmetric", "empty", fx_rsa_pkcs8, 0) == -EINVAL);
	CHECK(add("asymmetric", "text", "no parser reads this", 20) == -EBADMSG);
	CHECK(add("asymmetric", nullptr, fx_rsa_pkcs8, sizeof(fx_rsa_pkcs8)) == -EINVAL);
	CHECK(add("asymmetric", "ec", fx_ec_pkcs8, sizeof(fx_ec_pkcs8)) == -ENOPKG);
	/* PrivateKeyInfo version 1: 30 82 LL LL 02 01 01. */
	static unsigned char v1[sizeof(fx_rsa_pkcs8)];
	memcpy(v1, fx_rsa_pkcs8, sizeof(v1));
	CHECK(v1[4] == 0x02 && v1[5] == 0x01 && v1[6] == 0x00);
	v1[6] = 0x01;
	CHECK(add("asymmetric", "v1", v1, sizeof(v1)) == -EBADMSG);
}

void operations(long k)
{
	pkey_query q;
	memset(&q, 0xee, sizeof(q));
	CHECK(ctl(PKEY_QUERY, k, 0, long("enc=pkcs1 hash=sha256"), long(&q)) == 0);
	CHECK(q.supported_ops == 0xf); /* encrypt, decrypt, sign, verify */
	CHECK(q.key_size == 2048);
	CHECK(q.max_sig_size == 256 && q.max_data_size == 256);
	CHECK(q.max_enc_size == 256 && q.max_dec_size == 256);
	bool cleared = true;
	for (unsigned r : q.reserved)
		cleared = cleared && r == 0;
	CHECK(cleared);
	CHECK(ctl(PKEY_QUERY, k, 0, long("enc=pkcs1 enc=raw"), long(&q)) == -EINVAL);
	CHECK(ctl(PKEY_QUERY, k, 0, long("enc= hash=sha256"), long(&q)) == -EINVAL);
	CHECK(ctl(PKEY_QUERY, k, 0, long("colour=blue"), long(&q)) == -EINVAL);
	CHECK(ctl(PKEY_QUERY, k, 0, long("enc=oaep"), long(&q)) == -EINVAL);
	/* The raw encoding: the bare RSA operation of the key's size. */
	CHECK(ctl(PKEY_QUERY, k, 0, long("  "), long(&q)) == 0);
	CHECK(q.supported_ops == 0x3 && q.key_size == 2048 && q.max_enc_size == 256);

	const char *sha = "enc=pkcs1 hash=sha256";
	static unsigned char sig[256], buf[256], back[256];
	CHECK(op(PKEY_SIGN, k, sha, fx_digest, 32, sig, 256) == 256);
	CHECK(memcmp(sig, fx_signature, 256) == 0);
	CHECK(op(PKEY_VERIFY, k, sha, fx_digest, 32, fx_signature, 256) == 0);
	unsigned char other[32];
	memcpy(other, fx_digest, 32);
	other[31] ^= 0x80;
	CHECK(op(PKEY_VERIFY, k, sha, other, 32, fx_signature, 256) == -EKEYREJECTED);
	CHECK(op(PKEY_VERIFY, k, sha, fx_digest, 32, fx_signature, 255) == -EINVAL);
	CHECK(op(PKEY_SIGN, k, sha, fx_digest, 32, sig, 255) == -EOVERFLOW);

	/* A signature over a DigestInfo with a changed byte, made with the
	 * raw private operation: 00 01 ff.. 00, prefix, digest. */
	static const unsigned char prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
						 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
						 0x01, 0x05, 0x00, 0x04, 0x20};
	buf[0] = 0x00;
	buf[1] = 0x01;
	memset(buf + 2, 0xff, 202);
	buf[204] = 0x00;
	memcpy(buf + 205, prefix, 19);
	memcpy(buf + 224, fx_digest, 32);
	CHECK(op(PKEY_DECRYPT, k, "enc=raw", buf, 256, back, 256) == 256);
	CHECK(memcmp(back, fx_signature, 256) == 0); /* the encoding as openssl made it */
	buf[214] ^= 0x01;
	CHECK(op(PKEY_DECRYPT, k, "enc=raw", buf, 256, sig, 256) == 256);
	CHECK(op(PKEY_VERIFY, k, sha, fx_digest, 32, sig, 256) == -EBADMSG);

	/* Encryption padding. */
	const char *pad = "enc=pkcs1";
	long n = op(PKEY_DECRYPT, k, pad, fx_ciphertext, 256, buf, 256);
	CHECK(n == long(sizeof(fx_message)));
	CHECK(n > 0 && memcmp(buf, fx_message, sizeof(fx_message)) == 0);
	static unsigned char msg[246], ct[256];
	for (unsigned i = 0; i < sizeof(msg); i++)
		msg[i] = (unsigned char)(i * 3 + 1);
	CHECK(op(PKEY_ENCRYPT, k, pad, msg, 246, ct, 256) == -EOVERFLOW);
	CHECK(op(PKEY_ENCRYPT, k, pad, msg, 245, ct, 256) == 256);
	memset(buf, 0, sizeof(buf));
	CHECK(op(PKEY_DECRYPT, k, pad, ct, 256, buf, 256) == 245);
	CHECK(memcmp(buf, msg, 245) == 0);
	/* A result longer than the output buffer. */
	CHECK(op(PKEY_DECRYPT, k, pad, ct, 256, buf, 100) == -EOVERFLOW);
}

long search(const char *type, const char *desc)
{
	return ctl(SEARCH, THREAD_KEYRING, long(type), long(desc), 0);
}

void hex_of(char *out, const unsigned char *p, unsigned n)
{
	static const char digits[] = "0123456789abcdef";
	for (unsigned i = 0; i < n; i++) {
		out[2 * i] = digits[p[i] >> 4];
		out[2 * i + 1] = digits[p[i] & 15];
	}
	out[2 * n] = '\0';
}

/*
 * Keys found by identifier: "id:" a tail of the subject key identifier or
 * of the issuer-and-serial identifier, "ex:" all of one, "dn:" the
 * subject name; malformed hexadecimal is refused.
 */
void identifier_search(long end)
{
	const char *skid = strrchr(fx_end_description, ' ') + 1; /* 40 hex digits */
	char text[160];
	strcpy(text, "id:");
	strcat(text, skid + strlen(skid) - 8);
	CHECK(search("asymmetric", text) == end);
	strcpy(text, "ex:");
	strcat(text, skid);
	CHECK(search("asymmetric", text) == end);
	strcpy(text, "ex:");
	strcat(text, skid + 2); /* not the whole identifier */
	CHECK(search("asymmetric", text) == -ENOKEY);
	strcpy(text, "dn:");
	hex_of(text + 3, fx_end_subject, sizeof(fx_end_subject));
	CHECK(search("asymmetric", text) == end);
	const struct {
		const char *desc;
		long ret;
	} bad[] = {
	    {"id:abc", -EINVAL},          {"id:", -EINVAL}, {"ex:0g", -EINVAL}, {"dn:1", -EINVAL},
	    {"id:00ff00ff00ff", -ENOKEY},
	};
	for (const auto &b : bad)
		CHECK(search("asymmetric", b.desc) == b.ret);
	/* A key request matches the same way through the process keyrings. */
	strcpy(text, "id:");
	strcat(text, skid + strlen(skid) - 8);
	CHECK(call_kernel(NR_REQUEST_KEY, long("asymmetric"), long(text), 0, 0, 0, 0) == end);
	CHECK(call_kernel(NR_REQUEST_KEY, long("asymmetric"), long("id:abc"), 0, 0, 0, 0) ==
	      -EINVAL);
	/* Without a prefix the description is compared as it stands. */
	char whole[128];
	strcpy(whole, fx_end_description);
	CHECK(search("asymmetric", whole) == end);
}

long new_keyring(const char *name)
{
	return call_kernel(NR_ADD_KEY, long("keyring"), long(name), 0, 0, THREAD_KEYRING, 0);
}

long add_to(long ring, const void *data, size_t n)
{
	return call_kernel(NR_ADD_KEY, long("asymmetric"), 0, long(data), long(n), ring, 0);
}

/* Keyrings that take only keys signed by a given key, or by a built-in trusted key. */
void restrictions(long ca)
{
	char text[64];
	long ring = new_keyring("signed-by-ca");
	CHECK(ring > 0);
	snprintf(text, sizeof(text), "key_or_keyring:%ld", ca);
	CHECK(ctl(RESTRICT, ring, long("asymmetric"), long(text)) == 0);
	CHECK(add_to(ring, fx_end_cert, sizeof(fx_end_cert)) > 0);
	CHECK(add_to(ring, fx_ca2_cert, sizeof(fx_ca2_cert)) == -ENOKEY);
	CHECK(add_to(ring, fx_end2_cert, sizeof(fx_end2_cert)) == -ENOKEY);
	/* A private key carries no signature. */
	CHECK(call_kernel(NR_ADD_KEY, long("asymmetric"), long("priv"), long(fx_rsa_pkcs8),
			  sizeof(fx_rsa_pkcs8), ring, 0) == -ENOPKG);

	/* The CA given as a keyring holding it, in hexadecimal; and the chain form. */
	long holder = new_keyring("holds-ca");
	CHECK(holder > 0 && ctl(LINK, ca, holder) == 0);
	long by_ring = new_keyring("signed-by-ring");
	snprintf(text, sizeof(text), "key_or_keyring:0x%lx:chain", holder);
	CHECK(ctl(RESTRICT, by_ring, long("asymmetric"), long(text)) == 0);
	CHECK(add_to(by_ring, fx_end_cert, sizeof(fx_end_cert)) > 0);
	CHECK(add_to(by_ring, fx_end2_cert, sizeof(fx_end2_cert)) == -ENOKEY);
	/* The chain form without a key: signers must be in the keyring itself. */
	long self = new_keyring("self-chained");
	CHECK(ctl(RESTRICT, self, long("asymmetric"), long("key_or_keyring:0:chain")) == 0);
	CHECK(add_to(self, fx_end2_cert, sizeof(fx_end2_cert)) == -ENOKEY);

	long builtin = new_keyring("builtin-only");
	CHECK(ctl(RESTRICT, builtin, long("asymmetric"), long("builtin_trusted")) == 0);
	CHECK(add_to(builtin, fx_end_cert, sizeof(fx_end_cert)) == -ENOKEY);
	CHECK(add_to(builtin, fx_ca_cert, sizeof(fx_ca_cert)) == -ENOKEY);

	const char *bad[] = {"key_or_keyring:", "key_or_keyring:12x", "key_or_keyring:5:loop",
			     "trusted", ""};
	long other = new_keyring("bad-restrictions");
	for (const char *b : bad)
		CHECK(ctl(RESTRICT, other, long("asymmetric"), long(b)) == -EINVAL);
}

/* The end certificate: its description, its public operations; its key and the CA's. */
void certificates(long *end_key, long *ca_key)
{
	long ca = add("asymmetric", nullptr, fx_ca_cert, sizeof(fx_ca_cert));
	CHECK(ca > 0);
	char desc[256];
	long n = ctl(DESCRIBE, ca, long(desc), sizeof(desc));
	CHECK(n > 0 && strstr(desc, ";Beta: Key: ") != nullptr);

	long end = add("asymmetric", nullptr, fx_end_cert, sizeof(fx_end_cert));
	CHECK(end > 0);
	n = ctl(DESCRIBE, end, long(desc), sizeof(desc));
	const char *semi = n > 0 ? strrchr(desc, ';') : nullptr;
	CHECK(semi && strcmp(semi + 1, fx_end_description) == 0);
	CHECK(strncmp(desc, "asymmetric;", 11) == 0);

	pkey_query q;
	CHECK(ctl(PKEY_QUERY, end, 0, long("enc=pkcs1 hash=sha256"), long(&q)) == 0);
	CHECK(q.key_size == 2048 && q.max_sig_size == 256);
	CHECK(q.supported_ops == 0x9); /* verify and encrypt */
	const char *sha = "enc=pkcs1 hash=sha256";
	CHECK(op(PKEY_VERIFY, end, sha, fx_digest, 32, fx_signature, 256) == 0);
	unsigned char other[32];
	memcpy(other, fx_digest, 32);
	other[0] ^= 1;
	CHECK(op(PKEY_VERIFY, end, sha, other, 32, fx_signature, 256) == -EKEYREJECTED);
	static unsigned char sig[256];
	CHECK(op(PKEY_SIGN, end, sha, fx_digest, 32, sig, 256) == -EINVAL);
	/* Truncated or altered certificates are refused; a self-signed one
	 * whose signed part changed fails its self-signature check. */
	CHECK(add("asymmetric", "cut", fx_end_cert, sizeof(fx_end_cert) - 1) == -EBADMSG);
	CHECK(add("asymmetric", nullptr, fx_ca_cert_bad_sig, sizeof(fx_ca_cert_bad_sig)) ==
	      -EKEYREJECTED);
	*end_key = end;
	*ca_key = ca;
}

} // namespace

int main(int, char **, char **)
{
	blobs();
	long end = 0, ca = 0;
	certificates(&end, &ca);
	if (end > 0)
		identifier_search(end);
	if (ca > 0)
		restrictions(ca);
	long k = add("asymmetric", "test-priv", fx_rsa_pkcs8, sizeof(fx_rsa_pkcs8));
	CHECK(k > 0);
	if (k > 0)
		operations(k);
	/* A key of another type has no public-key operations. */
	long u = add("user", "plain", "x", 1);
	CHECK(u > 0 && ctl(PKEY_QUERY, u, 0, long("enc=pkcs1"), 0) == -EOPNOTSUPP);
	return check::finish("pkey");
}
