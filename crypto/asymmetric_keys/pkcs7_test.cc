/*
 * Signed messages: the openssl tool's detached messages over the test
 * blob (pkey_fixtures.h) and messages built here with OpenSSL's libcrypto:
 * parsing and its refusals (a version mismatch, signers with and without
 * authenticated attributes, two message digests, S/MIME capabilities),
 * the usage rules, the message digest attribute, the validity window and
 * a signer whose certificate is not carried, and the chain through a
 * certificate that is no certificate authority. The RSA primitive under
 * the signature template is the host's here (see host_rsa); the kernel's
 * own, and the trust check, are checked in the booted self-test
 * (tests/pkcs7), where scatter lists have page memory to walk.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <norva/crypto/akcipher.h>
#include <norva/err.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>

#include "../../lib/printk_capture.h"
#include "../rsa/rsa_internal.h"
#include "../test_fixture.h"
#include "pkcs7_internal.h"
#include "pkey_fixtures.h"

namespace
{

using bytes = std::vector<unsigned char>;

/*
 * The RSA primitive in "rsa"'s place, above it: the host's (OpenSSL's raw
 * public operation) over the bytes of the request's one-piece lists, as
 * the kernel's own primitive walks its lists page by page and the
 * signature templates' buffers on the host are no page memory.
 */
EVP_PKEY *&host_rsa_key(crypto_akcipher *tfm)
{
	return *static_cast<EVP_PKEY **>(akcipher_tfm_ctx(tfm));
}

u8 *one_piece(scatterlist *sg)
{
	return static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
}

int host_rsa_set_public_key(crypto_akcipher *tfm, const void *key, unsigned length)
{
	EVP_PKEY_free(host_rsa_key(tfm));
	const unsigned char *p = static_cast<const unsigned char *>(key);
	host_rsa_key(tfm) = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(length));
	return host_rsa_key(tfm) ? 0 : -EINVAL;
}

unsigned host_rsa_size(crypto_akcipher *tfm)
{
	return host_rsa_key(tfm) ? unsigned(EVP_PKEY_get_size(host_rsa_key(tfm))) : 0;
}

int host_rsa_encrypt(akcipher_request *req)
{
	EVP_PKEY *key = host_rsa_key(crypto_akcipher_reqtfm(req));
	if (!key)
		return -EINVAL;
	std::vector<unsigned char> in(one_piece(req->src), one_piece(req->src) + req->src_len);
	std::vector<unsigned char> out(size_t(EVP_PKEY_get_size(key)));
	size_t len = out.size();
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
	bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
		  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
		  EVP_PKEY_verify_recover(ctx, out.data(), &len, in.data(), in.size()) == 1 &&
		  len <= req->dst_len;
	EVP_PKEY_CTX_free(ctx);
	if (!ok)
		return -EBADMSG;
	memcpy(one_piece(req->dst), out.data(), len);
	req->dst_len = u32(len);
	return 0;
}

void host_rsa_exit(crypto_akcipher *tfm)
{
	EVP_PKEY_free(host_rsa_key(tfm));
	host_rsa_key(tfm) = nullptr;
}

akcipher_algorithm host_rsa()
{
	akcipher_algorithm a{};
	a.encrypt = host_rsa_encrypt;
	a.set_public_key = host_rsa_set_public_key;
	a.maximum_size = host_rsa_size;
	a.exit = host_rsa_exit;
	crypto_name_set(a.base.name, "rsa");
	crypto_name_set(a.base.driver_name, "rsa-host");
	a.base.priority = 200;
	a.base.context_size = sizeof(EVP_PKEY *);
	return a;
}

void world()
{
	static bool ready;
	crypto_test_world();
	if (ready)
		return;
	ready = true;
	ASSERT_EQ(crypto_rsa_register(), 0);
	static akcipher_algorithm host = host_rsa();
	ASSERT_EQ(crypto_akcipher_register(&host), 0);
	ASSERT_EQ(crypto_sha256_register(), 0);
}

/* A parsed message, freed at the end of the scope. */
struct parsed {
	pkcs7_msg *msg = nullptr;
	int err = 0;
	parsed(const void *data, size_t len)
	{
		world();
		msg = pkcs7_parse(data, len);
		if (is_error_ptr(msg)) {
			err = int(ptr_error(msg));
			msg = nullptr;
		}
	}
	explicit parsed(const bytes &b) : parsed(b.data(), b.size()) {}
	~parsed() { pkcs7_free(msg); }
	/* The blob attached, then the signers checked for the use. */
	int verify(unsigned usage, const void *data = fx_blob, size_t len = sizeof(fx_blob))
	{
		if (pkcs7_supply_data(msg, data, len))
			return -EINVAL;
		return pkcs7_signers_verify(msg, usage);
	}
};

/* The end key and certificate of the fixtures, and the CA's certificate. */
struct signer_material {
	EVP_PKEY *key;
	X509 *cert;
	X509 *ca;
	signer_material()
	{
		const unsigned char *p = fx_rsa_pkcs8;
		key = d2i_AutoPrivateKey(nullptr, &p, sizeof(fx_rsa_pkcs8));
		p = fx_end_cert;
		cert = d2i_X509(nullptr, &p, sizeof(fx_end_cert));
		p = fx_ca_cert;
		ca = d2i_X509(nullptr, &p, sizeof(fx_ca_cert));
	}
	~signer_material()
	{
		EVP_PKEY_free(key);
		X509_free(cert);
		X509_free(ca);
	}
};

/* A detached message over the blob, its signers added by add (partial signing). */
template <typename Add>
bytes cms_build(unsigned flags, Add add)
{
	BIO *in = BIO_new_mem_buf(fx_blob, sizeof(fx_blob));
	CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, nullptr,
					CMS_PARTIAL | CMS_BINARY | CMS_DETACHED | flags);
	add(cms);
	EXPECT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY | CMS_DETACHED), 1);
	unsigned char *der = nullptr;
	int len = i2d_CMS_ContentInfo(cms, &der);
	bytes out(der, der + (len > 0 ? len : 0));
	OPENSSL_free(der);
	CMS_ContentInfo_free(cms);
	BIO_free(in);
	return out;
}

bool logged(const printk_capture &cap, const char *text)
{
	return cap.text().find(text) != std::string::npos;
}

TEST(Pkcs7, OpensslMessages)
{
	parsed plain(fx_p7_plain, sizeof(fx_p7_plain));
	ASSERT_EQ(plain.err, 0);
	EXPECT_EQ(plain.msg->version, 1);
	EXPECT_FALSE(plain.msg->have_authattrs);
	EXPECT_EQ(plain.msg->data_type, oid_pkcs7_data);
	ASSERT_NE(plain.msg->certs, nullptr);
	EXPECT_EQ(plain.msg->certs->next, nullptr);
	EXPECT_EQ(plain.msg->certs->index, 1u);
	EXPECT_STREQ(plain.msg->certs->subject, "Norva Test end key");
	ASSERT_NE(plain.msg->signers, nullptr);
	EXPECT_EQ(plain.msg->signers->next, nullptr);
	EXPECT_EQ(plain.msg->signers->index, 1u);
	const key_signature *sig = plain.msg->signers->sig;
	EXPECT_STREQ(sig->hash_algo, "sha256");
	EXPECT_STREQ(sig->pkey_algo, "rsa");
	EXPECT_STREQ(sig->encoding, "pkcs1");
	EXPECT_EQ(sig->s_size, 256u);
	/* The signer is named by the serial and issuer of its certificate. */
	EXPECT_TRUE(asym_key_id_equal(sig->auth_ids[0], plain.msg->certs->id));
	const void *content;
	size_t len;
	EXPECT_EQ(pkcs7_get_content(plain.msg, &content, &len, nullptr), -ENODATA);
	ASSERT_EQ(pkcs7_supply_data(plain.msg, fx_blob, sizeof(fx_blob)), 0);
	EXPECT_EQ(pkcs7_get_content(plain.msg, &content, &len, nullptr), 0);
	EXPECT_EQ(content, fx_blob);
	EXPECT_EQ(len, sizeof(fx_blob));
	{
		printk_capture cap;
		EXPECT_EQ(pkcs7_supply_data(plain.msg, fx_blob, sizeof(fx_blob)), -EINVAL);
		EXPECT_EQ(cap.text(), "PKCS7: Data already supplied\n");
	}
	/* Without attributes the digest is the blob's. */
	pkcs7_signer *s = plain.msg->signers;
	ASSERT_EQ(pkcs7_signer_digest(plain.msg, s), 0);
	unsigned char want[32];
	ASSERT_EQ(EVP_Digest(fx_blob, sizeof(fx_blob), want, nullptr, EVP_sha256(), nullptr), 1);
	ASSERT_EQ(s->sig->digest_size, 32u);
	EXPECT_EQ(memcmp(s->sig->digest, want, 32), 0);

	/* With them it is the digest of the attributes, their [0] made a SET OF. */
	parsed attrs(fx_p7_attrs, sizeof(fx_p7_attrs));
	ASSERT_EQ(attrs.err, 0);
	EXPECT_TRUE(attrs.msg->have_authattrs);
	s = attrs.msg->signers;
	EXPECT_EQ(s->attrs_seen, u32(pkcs7_attr_content_type | pkcs7_attr_signing_time |
				     pkcs7_attr_message_digest));
	ASSERT_EQ(pkcs7_supply_data(attrs.msg, fx_blob, sizeof(fx_blob)), 0);
	ASSERT_EQ(pkcs7_signer_digest(attrs.msg, s), 0);
	bytes set(static_cast<const unsigned char *>(s->authattrs),
		  static_cast<const unsigned char *>(s->authattrs) + s->authattrs_len);
	EXPECT_EQ(set[0], 0xa0);
	set[0] = 0x31;
	ASSERT_EQ(EVP_Digest(set.data(), set.size(), want, nullptr, EVP_sha256(), nullptr), 1);
	EXPECT_EQ(memcmp(s->sig->digest, want, 32), 0);

	/* A changed blob no longer has the digest the attributes carry. */
	bytes changed(fx_blob, fx_blob + sizeof(fx_blob));
	changed[10] ^= 1;
	parsed a2(fx_p7_attrs, sizeof(fx_p7_attrs));
	printk_capture cap;
	EXPECT_EQ(a2.verify(pkcs7_usage_firmware, changed.data(), changed.size()), -EKEYREJECTED);
	EXPECT_EQ(cap.text(), "PKCS7: Sig 1: Message digest doesn't match\n");
	/* A second check of the same message does not reuse the refused digest. */
	EXPECT_EQ(pkcs7_signers_verify(a2.msg, pkcs7_usage_firmware), -EKEYREJECTED);
	EXPECT_EQ(a2.msg->signers->sig->digest, nullptr);
}

TEST(Pkcs7, UsageRules)
{
	struct {
		const unsigned char *p7;
		size_t len;
		unsigned usage;
		int ret;
		const char *message;
	} cases[] = {
	    {fx_p7_plain, sizeof(fx_p7_plain), pkcs7_usage_firmware, -EKEYREJECTED,
	     "PKCS7: Invalid firmware sig (missing authattrs)\n"},
	    {fx_p7_attrs, sizeof(fx_p7_attrs), pkcs7_usage_module, -EKEYREJECTED,
	     "PKCS7: Invalid module sig (has authattrs)\n"},
	    {fx_p7_plain, sizeof(fx_p7_plain), pkcs7_usage_kexec_image, -EKEYREJECTED,
	     "PKCS7: Invalid kexec sig (not Authenticode)\n"},
	    {fx_p7_plain, sizeof(fx_p7_plain), pkcs7_usage_key, -EINVAL, nullptr},
	    {fx_p7_plain, sizeof(fx_p7_plain), pkcs7_usage_key_chain, -EINVAL, nullptr},
	    {fx_p7_plain, sizeof(fx_p7_plain), 7, -EINVAL, nullptr},
	};
	for (const auto &c : cases) {
		parsed p(c.p7, c.len);
		ASSERT_EQ(p.err, 0);
		printk_capture cap;
		EXPECT_EQ(p.verify(c.usage), c.ret) << c.usage;
		if (c.message)
			EXPECT_TRUE(logged(cap, c.message)) << cap.text();
	}
}

/*
 * A certificate for key, valid 2025-01-01 to 2030-01-01, named as issued by
 * another (so that decoding checks no self-signature).
 */
X509 *dated_cert(EVP_PKEY *key)
{
	X509 *x = X509_new();
	X509_set_version(x, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(x), 0x5151);
	X509_NAME *name = X509_NAME_new();
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
				   reinterpret_cast<const unsigned char *>("Dated"), -1, -1, 0);
	X509_set_subject_name(x, name);
	X509_NAME_free(name);
	name = X509_NAME_new();
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
				   reinterpret_cast<const unsigned char *>("Dating office"), -1, -1,
				   0);
	X509_set_issuer_name(x, name);
	X509_NAME_free(name);
	ASN1_TIME *t = ASN1_TIME_new();
	ASN1_UTCTIME_set_string(t, "250101000000Z");
	X509_set1_notBefore(x, t);
	ASN1_UTCTIME_set_string(t, "300101000000Z");
	X509_set1_notAfter(x, t);
	ASN1_TIME_free(t);
	X509_set_pubkey(x, key);
	X509_sign(x, key, EVP_sha256());
	return x;
}

TEST(Pkcs7, ParseRefusals)
{
	/* SignedData version 3 with a SignerInfo of version 1. */
	bytes v3(fx_p7_plain, fx_p7_plain + sizeof(fx_p7_plain));
	const unsigned char version1[] = {0x02, 0x01, 0x01};
	auto at = std::search(v3.begin(), v3.end(), version1, version1 + 3);
	ASSERT_NE(at, v3.end());
	at[2] = 0x03;
	{
		printk_capture cap;
		EXPECT_EQ(parsed(v3).err, -EBADMSG);
		EXPECT_TRUE(logged(cap, "PKCS7: SignedData-SignerInfo version mismatch\n"));
	}
	at[2] = 0x02;
	{
		printk_capture cap;
		EXPECT_EQ(parsed(v3).err, -EINVAL);
		EXPECT_TRUE(logged(cap, "PKCS7: Unsupported SignedData version\n"));
	}
	/* Cut short, and too long for the decoder. */
	EXPECT_EQ(parsed(fx_p7_plain, sizeof(fx_p7_plain) - 1).err, -EBADMSG);
	bytes huge(65536, 0);
	huge[0] = 0x30;
	huge[1] = 0x83;
	EXPECT_EQ(parsed(huge).err, -EMSGSIZE);

	signer_material m;
	/* One signer with authenticated attributes, one without. */
	X509 *other = dated_cert(m.key);
	bytes mixed = cms_build(0, [&](CMS_ContentInfo *cms) {
		EXPECT_NE(CMS_add1_signer(cms, m.cert, m.key, EVP_sha256(),
					  CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY),
			  nullptr);
		EXPECT_NE(CMS_add1_signer(cms, other, m.key, EVP_sha256(),
					  CMS_PARTIAL | CMS_NOATTR | CMS_BINARY),
			  nullptr);
	});
	X509_free(other);
	{
		printk_capture cap;
		EXPECT_EQ(parsed(mixed).err, -EINVAL);
		EXPECT_TRUE(logged(cap, "PKCS7: Inconsistently supplied authAttrs\n"));
	}
	/* A second message digest attribute, added to a signed message. */
	bytes two = cms_build(0, [&](CMS_ContentInfo *cms) {
		EXPECT_NE(CMS_add1_signer(cms, m.cert, m.key, EVP_sha256(),
					  CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY),
			  nullptr);
	});
	{
		const unsigned char *p = two.data();
		CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(two.size()));
		ASSERT_NE(cms, nullptr);
		CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
		unsigned char digest[32] = {};
		EXPECT_EQ(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest,
						      V_ASN1_OCTET_STRING, digest, 32),
			  1);
		unsigned char *der = nullptr;
		int len = i2d_CMS_ContentInfo(cms, &der);
		two.assign(der, der + (len > 0 ? len : 0));
		OPENSSL_free(der);
		CMS_ContentInfo_free(cms);
	}
	{
		printk_capture cap;
		EXPECT_EQ(parsed(two).err, -EKEYREJECTED);
		EXPECT_TRUE(logged(cap, "PKCS7: Repeated/multivalue AuthAttrs not permitted\n"));
	}
	/* S/MIME capabilities belong to indirect content only. */
	bytes caps = cms_build(0, [&](CMS_ContentInfo *cms) {
		EXPECT_NE(
		    CMS_add1_signer(cms, m.cert, m.key, EVP_sha256(), CMS_PARTIAL | CMS_BINARY),
		    nullptr);
	});
	{
		printk_capture cap;
		EXPECT_EQ(parsed(caps).err, -EKEYREJECTED);
		EXPECT_TRUE(logged(cap, "PKCS7: S/MIME Caps only allowed with Authenticode\n"));
	}
}

TEST(Pkcs7, ValidityWindow)
{
	signer_material m;
	X509 *cert = dated_cert(m.key);
	struct {
		const char *when;
		int ret;
	} cases[] = {
	    {"300101000001Z", -EKEYREJECTED},
	    {"241231235959Z", -EKEYREJECTED},
	};
	for (const auto &c : cases) {
		bytes der = cms_build(0, [&](CMS_ContentInfo *cms) {
			CMS_SignerInfo *si =
			    CMS_add1_signer(cms, cert, m.key, EVP_sha256(),
					    CMS_PARTIAL | CMS_NOSMIMECAP | CMS_BINARY);
			ASSERT_NE(si, nullptr);
			ASN1_UTCTIME *t = ASN1_UTCTIME_new();
			ASN1_UTCTIME_set_string(t, c.when);
			EXPECT_EQ(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime,
							      V_ASN1_UTCTIME, t, -1),
				  1);
			ASN1_UTCTIME_free(t);
		});
		parsed p(der);
		ASSERT_EQ(p.err, 0) << c.when;
		printk_capture cap;
		EXPECT_EQ(p.verify(pkcs7_usage_firmware), c.ret) << c.when;
		if (c.ret)
			EXPECT_TRUE(logged(
			    cap, "PKCS7: Message signed outside of X.509 validity window\n"));
	}
	X509_free(cert);
}

TEST(Pkcs7, OnlyACertificateAuthorityVouches)
{
	/* The end certificate signs with its issuer not carried: the chain
	 * leaves the message there, for the trust check. */
	parsed plain(fx_p7_plain, sizeof(fx_p7_plain));
	ASSERT_EQ(plain.err, 0);
	EXPECT_EQ(plain.verify(pkcs7_usage_module), 0);
	/* The signer's certificate was issued by that end certificate, which
	 * lacks the certificate-authority flag: the chain is refused there. */
	parsed rogue(fx_p7_rogue, sizeof(fx_p7_rogue));
	ASSERT_EQ(rogue.err, 0);
	printk_capture cap;
	EXPECT_EQ(rogue.verify(pkcs7_usage_module), -EKEYREJECTED);
	EXPECT_TRUE(logged(cap, "is not a CA")) << cap.text();
}

TEST(Pkcs7, SignerNotCarried)
{
	/* The signer's certificate is not carried: its signature is left to
	 * the trust check, which looks for the signer among trusted keys. */
	signer_material m;
	bytes bare = cms_build(CMS_NOCERTS, [&](CMS_ContentInfo *cms) {
		EXPECT_NE(CMS_add1_signer(cms, m.cert, m.key, EVP_sha256(),
					  CMS_PARTIAL | CMS_NOATTR | CMS_BINARY | CMS_NOCERTS),
			  nullptr);
	});
	parsed p(bare);
	ASSERT_EQ(p.err, 0);
	EXPECT_EQ(p.msg->certs, nullptr);
	EXPECT_EQ(p.verify(pkcs7_usage_module), 0);
	EXPECT_EQ(p.msg->signers->signer, nullptr);
}

} // namespace
