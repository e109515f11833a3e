/*
 * The decoder over a compiled certificate grammar (certificate_test.asn1)
 * and a certificate made by the openssl tool (C = GB, O = Norva Test,
 * CN = grammar check, serial 0x1234, a 1024-bit RSA key, three
 * extensions): the actions see the right elements in order, and every
 * truncation of the certificate is refused.
 */
#include "../test_errno.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/asn1_decoder.h>

extern const asn1_grammar asn1_certificate_test_grammar;

namespace
{

const unsigned char certificate[] = {
#include "certificate_test.inc"
};

struct seen {
	std::vector<std::string> names;
	std::vector<std::string> segments;
	std::vector<size_t> lengths;
	std::vector<unsigned char> tags;
};

int note(const char *what, void *context, unsigned char tag, const void *value, size_t vlen)
{
	seen *s = static_cast<seen *>(context);
	s->names.push_back(what);
	s->lengths.push_back(vlen);
	s->tags.push_back(tag);
	if (std::string(what) == "segment")
		s->segments.emplace_back(static_cast<const char *>(value), vlen);
	return 0;
}

} // namespace

#define CERT_ACTION(fn, what)                                                            \
	int fn(void *context, size_t, unsigned char tag, const void *value, size_t vlen) \
	{                                                                                \
		return note(what, context, tag, value, vlen);                            \
	}
CERT_ACTION(cert_t_extract_key, "key")
CERT_ACTION(cert_t_extract_name_segment, "segment")
CERT_ACTION(cert_t_note_issuer, "issuer")
CERT_ACTION(cert_t_note_not_after, "not-after")
CERT_ACTION(cert_t_note_not_before, "not-before")
CERT_ACTION(cert_t_note_oid, "oid")
CERT_ACTION(cert_t_note_parameters, "parameters")
CERT_ACTION(cert_t_note_serial, "serial")
CERT_ACTION(cert_t_note_signature, "signature")
CERT_ACTION(cert_t_note_signature_algorithm, "signature-algorithm")
CERT_ACTION(cert_t_note_signed_part, "signed-part")
CERT_ACTION(cert_t_note_subject, "subject")
CERT_ACTION(cert_t_process_extension, "extension")

namespace
{

size_t index_of(const seen &s, const char *what)
{
	for (size_t i = 0; i < s.names.size(); i++) {
		if (s.names[i] == what)
			return i;
	}
	return s.names.size();
}

TEST(Asn1Certificate, ActionsInOrder)
{
	std::vector<unsigned char> data(certificate, certificate + sizeof(certificate));
	seen s;
	ASSERT_EQ(asn1_ber_decoder(&asn1_certificate_test_grammar, &s, data.data(), data.size()),
		  0);

	const std::vector<std::string> names = {"GB", "Norva Test", "grammar check"};
	std::vector<std::string> both = names;
	both.insert(both.end(), names.begin(), names.end());
	EXPECT_EQ(s.segments, both);

	const std::vector<std::string> order = {"serial",     "signature-algorithm", "issuer",
						"not-before", "not-after",           "subject",
						"key",        "signed-part",         "signature"};
	size_t last = 0;
	for (const std::string &o : order) {
		size_t at = index_of(s, o.c_str());
		ASSERT_LT(at, s.names.size()) << o;
		EXPECT_GE(at, last) << o;
		last = at;
	}
	EXPECT_EQ(s.lengths[index_of(s, "serial")], 2u);
	EXPECT_EQ(s.tags[index_of(s, "not-before")], 0x17); /* UTCTime */
	EXPECT_EQ(s.lengths[index_of(s, "key")], 141u);     /* 00, then the 140-byte RSA key */
	EXPECT_EQ(s.lengths[index_of(s, "signature")], 129u);
	/* The end of the signed part carries tag 0 and its contents. */
	EXPECT_EQ(s.tags[index_of(s, "signed-part")], 0);
	EXPECT_EQ(std::count(s.names.begin(), s.names.end(), "extension"), 3);
	/* 6 attribute types, 2 algorithm OIDs, 3 extension OIDs, and the key's. */
	EXPECT_EQ(std::count(s.names.begin(), s.names.end(), "oid"), 12);
}

TEST(Asn1Certificate, EveryTruncationIsRefused)
{
	for (size_t len = 0; len < sizeof(certificate); len++) {
		std::vector<unsigned char> data(certificate, certificate + len);
		seen s;
		EXPECT_EQ(asn1_ber_decoder(&asn1_certificate_test_grammar, &s, data.data(), len),
			  -EBADMSG)
		    << len;
	}
}

} // namespace
