/*
 * X.509 decoding over certificates built with OpenSSL's libcrypto (and
 * patched DER): display names, the time rules, the signature-algorithm
 * check and its warning, extensions (two subject key identifiers, the
 * certificate-authority flag) and the "x509" parser's description; the
 * "ca_keys=" option; the "pkcs8" parser's version and algorithm rules.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <norva/err.h>
#include <norva/slab.h>

#include "../../lib/printk_capture.h"
#include "../test_fixture.h"
#include "asymmetric_internal.h"

namespace
{

using bytes = std::vector<unsigned char>;

// Made at the first call and kept for the rest of the program, so each certificate here carries
// and is signed by the same key, and no caller may free it. The X509 tests have no fixture: it is
// through this call, made by build(), that they run crypto_test_world().
EVP_PKEY *test_key()
{
	static EVP_PKEY *key;
	if (!key) {
		crypto_test_world();
		key = EVP_RSA_gen(1024);
	}
	return key;
}

struct cert_fields {
	std::vector<std::pair<const char *, const char *>> subject = {{"CN", "Key"}, {"O", "Beta"}};
	std::vector<std::pair<int, const char *>> extensions;
	// The text must suit the flag below: two year digits for a UTCTime, four when generalized is
	// set.
	const char *not_before = "250101000000Z";
	bool generalized = false;
};

// The result is self-issued and self-signed: one name serves as subject and issuer, and test_key()
// is both the subject's key and the signer.
bytes build(const cert_fields &fields)
{
	X509 *x = X509_new();
	// The encoded version counts from zero, so 2 means v3, the version that may carry extensions.
	X509_set_version(x, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(x), 0x4242);
	X509_NAME *name = X509_NAME_new();
	for (const auto &[field, value] : fields.subject)
		X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
					   reinterpret_cast<const unsigned char *>(value), -1, -1,
					   0);
	X509_set_subject_name(x, name);
	X509_set_issuer_name(x, name);
	X509_NAME_free(name);
	ASN1_TIME *t = ASN1_TIME_new();
	if (fields.generalized)
		ASN1_GENERALIZEDTIME_set_string(t, fields.not_before);
	else
		ASN1_UTCTIME_set_string(t, fields.not_before);
	// The set1 call copies the time, so t can be filled again for notAfter.
	X509_set1_notBefore(x, t);
	ASN1_UTCTIME_set_string(t, "491231235959Z");
	X509_set1_notAfter(x, t);
	ASN1_TIME_free(t);
	// Must come before the extensions: a "hash" subject key identifier digests the public key it
	// finds in x.
	X509_set_pubkey(x, test_key());
	X509V3_CTX ctx;
	X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
	// The order of the list counts. x is its own issuer here, so an authority key identifier takes
	// its key id from the subject key identifier already added to x.
	for (const auto &[nid, value] : fields.extensions) {
		X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
		X509_add_ext(x, ext, -1);
		X509_EXTENSION_free(ext);
	}
	// Signing comes last because the signature covers everything set above.
	X509_sign(x, test_key(), EVP_sha256());
	unsigned char *der = nullptr;
	// With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
	int len = i2d_X509(x, &der);
	bytes out(der, der + len);
	OPENSSL_free(der);
	X509_free(x);
	return out;
}

struct decoded {
	x509_cert *cert;
	int err;
	explicit decoded(const bytes &der)
	{
		cert = x509_cert_decode(der.data(), der.size());
		err = is_error_ptr(cert) ? int(ptr_error(cert)) : 0;
		// An error pointer must not reach x509_cert_free() in the destructor, so a failed decode
		// leaves null and only err tells why.
		if (err)
			cert = nullptr;
	}
	~decoded() { x509_cert_free(cert); }
};

TEST(X509, DisplayNames)
{
	// The common name stands alone when it begins with the organization ("Acme Ltd") or shares its
	// first seven bytes ("Norva S"); otherwise the two are joined as "Beta: Key". With neither an
	// organization, a common name nor an e-mail address the name is an empty string, not null.
	struct {
		std::vector<std::pair<const char *, const char *>> subject;
		const char *name;
	} cases[] = {
	    {{{"O", "Acme Ltd"}, {"CN", "Acme Ltd signing key"}}, "Acme Ltd signing key"},
	    {{{"O", "Beta"}, {"CN", "Key"}}, "Beta: Key"},
	    {{{"O", "Norva Systems"}, {"CN", "Norva Sy key"}}, "Norva Sy key"}, /* 7 bytes agree */
	    {{{"O", "Orgonly"}}, "Orgonly"},
	    {{{"emailAddress", "who@example.org"}}, "who@example.org"},
	    {{{"C", "GB"}}, ""},
	};
	for (const auto &c : cases) {
		cert_fields fields;
		fields.subject = c.subject;
		decoded d(build(fields));
		ASSERT_EQ(d.err, 0) << c.name;
		EXPECT_STREQ(d.cert->subject, c.name);
		EXPECT_STREQ(d.cert->issuer, c.name);
	}
}

TEST(X509, TimeRules)
{
	// Tag 23 is UTCTime and 24 GeneralizedTime; the first must serve through 2049, the second from
	// 2050. Leap years follow the full Gregorian rule: 29 February fails in 2100 but passes in
	// 2400. A second of 60 is accepted and counts on into the next minute: 1735689600 + 60 =
	// 1735689660.
	struct {
		unsigned char tag;
		const char *text;
		int ret;
		s64 when;
	} cases[] = {
	    {23, "300101000000Z", 0, 1893456000},
	    {24, "20300101000000Z", -EBADMSG, 0},
	    {24, "20500101000000Z", 0, 2524608000},
	    {23, "491231235959Z", 0, 2524607999},
	    {23, "500101000000Z", -EBADMSG, 0}, /* 1950 */
	    {23, "700101000000Z", 0, 0},
	    {23, "240229120000Z", 0, 1709208000},
	    {23, "230229120000Z", -EBADMSG, 0},
	    {24, "21000229000000Z", -EBADMSG, 0},
	    {24, "24000229000000Z", 0, 13574563200},
	    {23, "251301000000Z", -EBADMSG, 0},
	    {23, "250101250000Z", -EBADMSG, 0},
	    {23, "250101006000Z", -EBADMSG, 0},
	    {23, "250101000060Z", 0, 1735689660},
	    {23, "25010100000Z", -EBADMSG, 0},
	    {23, "2501010000001", -EBADMSG, 0},
	    {23, "25010100000aZ", -EBADMSG, 0},
	    {4, "250101000000Z", -EBADMSG, 0},
	};
	for (const auto &c : cases) {
		// The 1970 case decodes to 0, so starting from -1 shows that the call really stored a
		// value.
		s64 t = -1;
		EXPECT_EQ(x509_time_decode(&t, 2, c.tag,
					   reinterpret_cast<const unsigned char *>(c.text),
					   strlen(c.text)),
			  c.ret)
		    << c.text;
		if (c.ret == 0)
			EXPECT_EQ(t, c.when) << c.text;
	}
	/* Inside a certificate: a GeneralizedTime of 2030 is refused. */
	cert_fields fields;
	fields.not_before = "20300101000000Z";
	fields.generalized = true;
	EXPECT_EQ(decoded(build(fields)).err, -EBADMSG);
	fields.not_before = "300101000000Z";
	fields.generalized = false;
	decoded ok(build(fields));
	ASSERT_EQ(ok.err, 0);
	EXPECT_EQ(ok.cert->valid_from, 1893456000);
}

TEST(X509, SignatureAlgorithmsMustAgree)
{
	bytes der = build(cert_fields{});
	/* The last sha256WithRSAEncryption OID is the outer one: make it
	 * sha384WithRSAEncryption. */
	const unsigned char oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
	size_t at = 0;
	// Each match overwrites the last, so the loop ends with the final occurrence. The key's own
	// rsaEncryption OID differs in its last byte and does not match.
	for (size_t i = 0; i + sizeof(oid) <= der.size(); i++)
		if (!memcmp(&der[i], oid, sizeof(oid)))
			at = i;
	ASSERT_NE(at, 0u);
	// Only the last OID byte changes, so all DER lengths stay right and the decoder gets as far as
	// comparing the two algorithms.
	der[at + sizeof(oid) - 1] = 0x0c;
	printk_capture cap;
	EXPECT_EQ(decoded(der).err, -EINVAL);
	EXPECT_NE(cap.text().find("X.509: signatureAlgorithm (13) differs from "
				  "tbsCertificate.signature (12)\n"),
		  std::string::npos);
}

TEST(X509, Extensions)
{
	cert_fields ca;
	ca.extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
			 {NID_subject_key_identifier, "hash"},
			 {NID_key_usage, "digitalSignature,keyCertSign"}};
	decoded d(build(ca));
	ASSERT_EQ(d.err, 0);
	// An exact comparison: the CA bit comes from the basic constraints, the other two from the key
	// usage, and no further bit may be set.
	EXPECT_EQ(d.cert->pub->key_usage, u32(public_key_ca | public_key_digital_signature |
					      public_key_may_sign_certificates));
	ASSERT_NE(d.cert->skid, nullptr);
	// "hash" is a SHA-1 digest of the public key, 20 bytes.
	EXPECT_EQ(d.cert->skid->len, 20);
	EXPECT_STREQ(d.cert->pub->pkey_algo, "rsa");

	cert_fields two;
	two.extensions = {{NID_subject_key_identifier, "hash"},
			  {NID_subject_key_identifier, "0102030405"}};
	EXPECT_EQ(decoded(build(two)).err, -EBADMSG);

	/* The authority's name and serial (self-issued here): identifier 0
	 * is the serial followed by the issuer, the certificate's own. */
	cert_fields named;
	// The subject key identifier has to be listed first, because "keyid:always" copies it.
	named.extensions = {{NID_subject_key_identifier, "hash"},
			    {NID_authority_key_identifier, "keyid:always,issuer:always"}};
	decoded n(build(named));
	ASSERT_EQ(n.err, 0);
	ASSERT_NE(n.cert->sig->auth_ids[0], nullptr);
	EXPECT_TRUE(asym_key_id_equal(n.cert->sig->auth_ids[0], n.cert->id));
	EXPECT_TRUE(asym_key_id_equal(n.cert->sig->auth_ids[1], n.cert->skid));

	cert_fields end;
	end.extensions = {{NID_basic_constraints, "CA:FALSE"}};
	decoded e(build(end));
	ASSERT_EQ(e.err, 0);
	EXPECT_EQ(e.cert->pub->key_usage & public_key_ca, 0u);
}

TEST(X509, ParserDescriptionAndIdentifiers)
{
	cert_fields fields;
	// A fixed identifier keeps the description predictable; "hash" would change with the key
	// generated in each run.
	fields.extensions = {{NID_subject_key_identifier, "0a0b0c0d0e"}};
	bytes der = build(fields);
	key_prep_payload prep{};
	// prep only points into der, so der may be rebuilt below only once this payload is finished
	// with.
	prep.data = der.data();
	prep.datalen = der.size();
	ASSERT_EQ(x509_parser.parse(&prep), 0);
	EXPECT_STREQ(prep.description, "Beta: Key: 0a0b0c0d0e");
	auto *ids = static_cast<asym_key_id_set *>(prep.payload[asym_key_ids]);
	ASSERT_NE(ids, nullptr);
	ASSERT_NE(ids->id[1], nullptr);
	EXPECT_EQ(ids->id[1]->len, 5);
	/* Identifier 0: the serial (42 42) followed by the issuer. */
	ASSERT_NE(ids->id[0], nullptr);
	EXPECT_EQ(ids->id[0]->data[0], 0x42);
	EXPECT_EQ(ids->id[0]->data[1], 0x42);
	EXPECT_STREQ(static_cast<public_key *>(prep.payload[asym_crypto])->id_type, "X509");
	key_type_asymmetric.free_parse(&prep);

	/* Without a subject key identifier the serial stands in. */
	der = build(cert_fields{});
	key_prep_payload plain{};
	plain.data = der.data();
	plain.datalen = der.size();
	ASSERT_EQ(x509_parser.parse(&plain), 0);
	EXPECT_STREQ(plain.description, "Beta: Key: 4242");
	key_type_asymmetric.free_parse(&plain);
}

} // namespace

namespace
{

TEST(CaKeys, Option)
{
	struct {
		const char *value;
		const char *message;
		u16 len;
		unsigned char first;
		bool builtin;
	} cases[] = {
	    {"id:0a0b0c", nullptr, 3, 0x0a, false},
	    {"id:abc", nullptr, 1, 0xab, false}, /* the odd last digit is ignored */
	    {"id:00112233445566778899aa", "ASYM: Missing or invalid ca_keys id\n", 0, 0, false},
	    {"id:", "ASYM: Missing or invalid ca_keys id\n", 0, 0, false},
	    {"id:0g", "ASYM: Unparsable ca_keys id hex string\n", 0, 0, false},
	    {"builtin", nullptr, 0, 0, true},
	    {"something", nullptr, 0, 0, false},
	};
	for (const auto &c : cases) {
		// The option is parsed into this global, so each case starts from an empty one.
		ca_keys = {};
		printk_capture cap;
		// The setup function takes a writable string, so the literal is copied first.
		std::string v = c.value;
		// The result is 1 even for malformed or unknown values; only the message and ca_keys tell
		// them apart.
		EXPECT_EQ(ca_keys_setup(v.data()), 1) << c.value;
		EXPECT_EQ(cap.text(), c.message ? c.message : "") << c.value;
		EXPECT_EQ(ca_keys.id_len, c.len) << c.value;
		if (c.len)
			EXPECT_EQ(ca_keys.id[0], c.first) << c.value;
		EXPECT_EQ(ca_keys.builtin_only, c.builtin) << c.value;
	}
	// Leaves no key restriction behind for tests that run later in the same process.
	ca_keys = {};
}

} // namespace

namespace
{

TEST(Pkcs8, VersionAndAlgorithm)
{
	crypto_test_world();
	/* SEQUENCE { INTEGER v, SEQUENCE { OID 1.2.3.4 }, OCTET STRING 00 } */
	unsigned char der[] = {0x30, 0x0d, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
			       0x03, 0x2a, 0x03, 0x04, 0x04, 0x01, 0x00};
	key_prep_payload prep{};
	prep.data = der;
	prep.datalen = sizeof(der);
	{
		printk_capture cap;
		// The [9] in the message matches the index of the first OID content byte, der[9] = 0x2a,
		// which encodes 1.2 as 40 * 1 + 2.
		EXPECT_EQ(pkcs8_parser.parse(&prep), -ENOPKG);
		EXPECT_EQ(cap.text(), "PKCS8: Unknown OID: [9] 1.2.3.4\n");
	}
	// der[4] is the version's only content byte. The OID is still unknown, yet only the version is
	// reported, so the version is checked first.
	der[4] = 0x01;
	{
		printk_capture cap;
		EXPECT_EQ(pkcs8_parser.parse(&prep), -EBADMSG);
		EXPECT_EQ(cap.text(), "PKCS8: Unsupported PKCS#8 version\n");
	}
	/* rsaEncryption with a key that is only bytes: parsed, marked private. */
	const unsigned char rsa[] = {0x30, 0x15, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06,
				     0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01,
				     0x01, 0x01, 0x05, 0x00, 0x04, 0x01, 0x5a};
	key_prep_payload ok{};
	ok.data = rsa;
	ok.datalen = sizeof(rsa);
	ASSERT_EQ(pkcs8_parser.parse(&ok), 0);
	auto *pub = static_cast<public_key *>(ok.payload[asym_crypto]);
	EXPECT_TRUE(pub->key_is_private);
	EXPECT_STREQ(pub->pkey_algo, "rsa");
	EXPECT_STREQ(pub->id_type, "PKCS8");
	// The length of the OCTET STRING's content, the single byte 0x5a; parsing does not look inside
	// the key.
	EXPECT_EQ(pub->keylen, 1u);
	EXPECT_EQ(ok.description, nullptr);
	EXPECT_EQ(ok.quotalen, 100u);
	key_type_asymmetric.free_parse(&ok);
}

} // namespace
