/*
 * RSA and the PKCS#1 templates with a 2048-bit key from OpenSSL's
 * libcrypto: the key grammars and the length rule, the instances' names
 * and sizes, and the instances that cannot be built. The operations run
 * over scatter lists of kernel memory and are checked on the booted
 * kernel (tests/crypto).
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <norva/crypto/akcipher.h>
#include <norva/err.h>

#include "../test_fixture.h"
#include "rsa_internal.h"

namespace
{

using bytes = std::vector<u8>;

// Feeds the key setters a generated key and hand-built DER, and builds template instances by name
// through the allocation functions. One shared world registers the algorithms and keeps a single
// key as public DER, private DER and bare modulus. The sig helper sets up that world before it
// allocates, whereas the akcipher helper allocates first, so the world must already exist when
// that one is called.
struct rsa_world {
	EVP_PKEY *pkey = nullptr;
	bytes pub_der, priv_der, n;
};

rsa_world &world()
{
	// The static object and the pkey check make registration and the slow key generation happen
	// once per process; later calls return the same key.
	static rsa_world w;
	if (w.pkey)
		return w;
	crypto_test_world();
	EXPECT_EQ(crypto_rsa_register(), 0);
	w.pkey = EVP_RSA_gen(2048);
	// With a null pointer i2d_PublicKey allocates the output itself, and the caller frees it.
	unsigned char *p = nullptr;
	int len = i2d_PublicKey(w.pkey, &p);
	w.pub_der.assign(p, p + len);
	OPENSSL_free(p);
	// Must be null again, or i2d_PrivateKey would write into the buffer just freed.
	p = nullptr;
	len = i2d_PrivateKey(w.pkey, &p);
	w.priv_der.assign(p, p + len);
	OPENSSL_free(p);
	BIGNUM *n = nullptr;
	EVP_PKEY_get_bn_param(w.pkey, "n", &n);
	// BN_bn2bin writes big-endian bytes without a leading zero, so a 2048-bit modulus gives
	// exactly 256.
	w.n.resize(BN_num_bytes(n));
	BN_bn2bin(n, w.n.data());
	BN_free(n);
	return w;
}

/* DER length and INTEGER helpers for hand-made keys. */
bytes der_len(size_t n)
{
	// Short form below 128, then one or two length bytes: 65 becomes 41, 200 becomes 81 c8, and
	// 257 becomes 82 01 01. Bodies must stay below 65536 bytes.
	if (n < 0x80)
		return {u8(n)};
	if (n < 0x100)
		return {0x81, u8(n)};
	return {0x82, u8(n >> 8), u8(n)};
}

bytes der(u8 tag, const bytes &body)
{
	bytes out = {tag};
	bytes l = der_len(body.size());
	out.insert(out.end(), l.begin(), l.end());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

bytes public_key_der(const bytes &n, const bytes &e)
{
	bytes body = der(0x02, n);
	bytes eb = der(0x02, e);
	body.insert(body.end(), eb.begin(), eb.end());
	return der(0x30, body);
}

crypto_akcipher *akcipher(const char *name, bool priv)
{
	crypto_akcipher *tfm = crypto_akcipher_alloc(name, 0, 0);
	// An ASSERT macro needs a void function, so the helper records the failure with EXPECT and
	// returns null for the caller to assert on.
	EXPECT_FALSE(is_error_ptr(tfm)) << name;
	if (is_error_ptr(tfm))
		return nullptr;
	const bytes &key = priv ? world().priv_der : world().pub_der;
	int err = priv ? crypto_akcipher_set_private_key(tfm, key.data(), unsigned(key.size()))
		       : crypto_akcipher_set_public_key(tfm, key.data(), unsigned(key.size()));
	EXPECT_EQ(err, 0) << name;
	return tfm;
}

TEST(Rsa, KeyProgramsAsCompiled)
{
	/* The grammar compiler's output for the two key descriptions. */
	const bytes pub = {0x00, 0x30, 0x02, 0x02, 0x01, 0x02, 0x02, 0x00, 0x20, 0x1d};
	const bytes priv = {0x00, 0x30, 0x00, 0x02, 0x02, 0x02, 0x04, 0x02, 0x02, 0x03,
			    0x02, 0x02, 0x00, 0x02, 0x02, 0x05, 0x02, 0x02, 0x06, 0x02,
			    0x02, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x07, 0x20, 0x1d};
	// The program contains zero bytes, so its extent is taken from the length field.
	EXPECT_EQ(
	    bytes(rsapubkey_grammar.program, rsapubkey_grammar.program + rsapubkey_grammar.length),
	    pub);
	EXPECT_EQ(bytes(rsaprivkey_grammar.program,
			rsaprivkey_grammar.program + rsaprivkey_grammar.length),
		  priv);
	/* Actions in name order: e, n; d, dp, dq, e, n, p, q, qinv. */
	EXPECT_EQ(rsapubkey_grammar.actions[0], rsa_act_e);
	EXPECT_EQ(rsapubkey_grammar.actions[1], rsa_act_n);
	const asn1_action want[] = {rsa_act_d, rsa_act_dp, rsa_act_dq, rsa_act_e,
				    rsa_act_n, rsa_act_p,  rsa_act_q,  rsa_act_qinv};
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(rsaprivkey_grammar.actions[i], want[i]) << i;
}

TEST(Rsa, KeyGrammarsAndLengthRule)
{
	// Registers "rsa" before the allocation below looks it up.
	world();
	// The top byte fixes the bit length: 0xc0 has its highest bit set, so 64 bytes make 512 bits.
	// The last byte becomes odd, as in a real RSA modulus. No zero byte is put in front, so the
	// cases rely on the contents being read as unsigned.
	auto modulus = [](size_t len, unsigned top) {
		bytes n(len, 0x5a);
		n[0] = u8(top);
		n[len - 1] |= 1;
		return n;
	};
	const bytes e = {0x01, 0x00, 0x01};
	struct {
		const char *what;
		bytes key;
		int ret;
	} cases[] = {
	    {"2048-bit modulus with its sign byte", public_key_der(world().n, e), 0},
	    {"512-bit modulus", public_key_der(modulus(64, 0xc0), e), 0},
	    {"4096-bit modulus", public_key_der(modulus(512, 0xc0), e), 0},
	    {"2056 bits, 65 words", public_key_der(modulus(257, 0xc0), e), -EINVAL},
	    {"1960 bits in 245 bytes, 62 words", public_key_der(modulus(245, 0x80), e), -EINVAL},
	    {"exponent longer than the modulus", public_key_der(modulus(64, 0xc0), bytes(65, 1)),
	     -EINVAL},
	    {"empty modulus", public_key_der({}, e), -EINVAL},
	    {"not a SEQUENCE", der(0x31, {0x02, 0x01, 0x05, 0x02, 0x01, 0x03}), -EBADMSG},
	    {"trailing INTEGER", der(0x30, {0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01}),
	     -EBADMSG},
	};
	crypto_akcipher *tfm = crypto_akcipher_alloc("rsa", 0, 0);
	ASSERT_FALSE(is_error_ptr(tfm));
	EXPECT_STREQ(tfm->base.alg->driver_name, "rsa-generic");
	// One transform serves all cases, because each call drops the previous key before it parses
	// the new one. The -EINVAL results come from the actions or the length rule, the -EBADMSG ones
	// from the decoder.
	for (const auto &c : cases) {
		EXPECT_EQ(crypto_akcipher_set_public_key(tfm, c.key.data(), unsigned(c.key.size())),
			  c.ret)
		    << c.what;
	}
	/* A private key whose version is anything: only matched. */
	bytes priv = world().priv_der;
	EXPECT_EQ(crypto_akcipher_set_private_key(tfm, priv.data(), unsigned(priv.size())), 0);
	// The modulus in the DER has 257 bytes with its leading zero; the size counts only the 256
	// that carry bits.
	EXPECT_EQ(crypto_akcipher_maximum_size(tfm), 256u);
	// One byte short, the outer SEQUENCE claims more data than the buffer holds.
	priv.resize(priv.size() - 1);
	EXPECT_EQ(crypto_akcipher_set_private_key(tfm, priv.data(), unsigned(priv.size())),
		  -EBADMSG);
	crypto_akcipher_free(tfm);
}

crypto_sig *sig(const char *name, bool priv)
{
	world();
	crypto_sig *tfm = crypto_sig_alloc(name, 0, 0);
	EXPECT_FALSE(is_error_ptr(tfm)) << name;
	if (is_error_ptr(tfm))
		return nullptr;
	const bytes &key = priv ? world().priv_der : world().pub_der;
	int err = priv ? crypto_sig_set_private_key(tfm, key.data(), unsigned(key.size()))
		       : crypto_sig_set_public_key(tfm, key.data(), unsigned(key.size()));
	EXPECT_EQ(err, 0) << name;
	return tfm;
}

TEST(Rsa, InstanceNamesAndSizes)
{
	crypto_sig *verifier = sig("pkcs1(rsa,sha256)", false);
	ASSERT_TRUE(verifier);
	EXPECT_STREQ(verifier->base.alg->driver_name, "pkcs1(rsa-generic,sha256)");
	/* No digest or maximum size of its own: both default to the key
	 * size in bytes. */
	EXPECT_EQ(crypto_sig_key_size(verifier), 2048u);
	EXPECT_EQ(crypto_sig_digest_size(verifier), 256u);
	EXPECT_EQ(crypto_sig_maximum_size(verifier), 256u);
	crypto_sig_free(verifier);

	crypto_akcipher *pad = akcipher("pkcs1pad(rsa)", false);
	ASSERT_TRUE(pad);
	EXPECT_STREQ(pad->base.alg->driver_name, "pkcs1pad(rsa-generic)");
	// This equals sizeof(pad_request) alone, as the generic "rsa" child adds no request context of
	// its own.
	EXPECT_EQ(pad->reqsize, 160u);
	EXPECT_EQ(crypto_akcipher_maximum_size(pad), 256u);
	crypto_akcipher_free(pad);
}

TEST(Rsa, InstancesThatCannotBeBuilt)
{
	// Without the registered templates the lookups would fail for the wrong reason and the test
	// would still pass.
	world();
	const char *sigs[] = {"pkcs1(rsa,sha999)", "pkcs1(aes,sha256)"};
	for (const char *name : sigs) {
		crypto_sig *tfm = crypto_sig_alloc(name, 0, 0);
		EXPECT_TRUE(is_error_ptr(tfm)) << name;
	}
	// The template itself exists here; it is the inner algorithm that does not fit, since
	// pad_create takes only an akcipher named "rsa".
	crypto_akcipher *tfm = crypto_akcipher_alloc("pkcs1pad(aes)", 0, 0);
	EXPECT_TRUE(is_error_ptr(tfm));
}

} // namespace
