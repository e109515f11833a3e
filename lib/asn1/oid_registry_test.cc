/*
 * The identifier registry: every identifier is found under its number
 * (encoded here independently from its dotted form, which sprint_oid must
 * print back, so a fault in the encoding or the search order shows), unknown and malformed ones are
 * not, and the TLV and printing edges.
 */
#include "../test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/oid_registry.h>

namespace
{

// Checks the registry against a second encoder and a second, numbered list of the identifiers.
// This helper splits the dotted form into arcs and collects the 7-bit groups lowest first, then
// reverses them, where the registry shifts them out highest first, so the two are unlikely to
// share a mistake. The tests feed its output to look_up_OID and sprint_oid, and use handwritten
// bytes for framing, truncation and buffer limits.
std::vector<unsigned char> encode(const std::string &dotted)
{
	std::vector<unsigned long> arcs;
	size_t pos = 0;
	while (pos < dotted.size()) {
		size_t dot = dotted.find('.', pos);
		if (dot == std::string::npos)
			dot = dotted.size();
		arcs.push_back(std::stoul(dotted.substr(pos, dot - pos)));
		// After the last arc dot is the string's size, so pos passes the end and the loop stops.
		pos = dot + 1;
	}
	// Reads arcs[0] and arcs[1] unchecked, so callers must pass at least two arcs.
	std::vector<unsigned char> out = {static_cast<unsigned char>(arcs[0] * 40 + arcs[1])};
	for (size_t i = 2; i < arcs.size(); i++) {
		std::vector<unsigned char> rev;
		unsigned long v = arcs[i];
		// The test stands at the end so that a zero arc, as in 1.3.132.0.34, still yields one
		// byte.
		do {
			rev.push_back(static_cast<unsigned char>(v & 0x7f));
			v >>= 7;
		} while (v);
		// For 840, rev holds 0x48 then 0x06; read backwards with the top bit on all but rev[0], it
		// gives 86 48.
		for (size_t j = rev.size(); j-- > 0;)
			out.push_back(static_cast<unsigned char>(rev[j] | (j ? 0x80 : 0)));
	}
	return out;
}

/* Every identifier by number. */
const struct {
	// Written out and not taken from the enumerators, so a row that moves in the registry fails
	// the lookup test.
	unsigned number;
	const char *dotted;
} known[] = {
    {0, "1.2.840.10030.4.3"},
    {1, "1.2.840.10040.4.1"},
    {2, "1.2.840.10045.2.1"},
    {3, "1.2.840.10045.3.1.1"},
    {4, "1.2.840.10045.3.1.7"},
    {5, "1.2.840.10045.4.1"},
    {6, "1.2.840.10045.4.3.1"},
    {7, "1.2.840.10045.4.3.2"},
    {8, "1.2.840.10045.4.3.3"},
    {9, "1.2.840.10045.4.3.4"},
    {10, "1.2.840.113549.1.1.1"},
    {11, "1.2.840.113549.1.1.5"},
    {12, "1.2.840.113549.1.1.11"},
    {13, "1.2.840.113549.1.1.12"},
    {14, "1.2.840.113549.1.1.13"},
    {15, "1.2.840.113549.1.1.14"},
    {16, "1.2.840.113549.1.7.1"},
    {17, "1.2.840.113549.1.7.2"},
    {18, "1.2.840.113549.1.9.1"},
    {19, "1.2.840.113549.1.9.3"},
    {20, "1.2.840.113549.1.9.4"},
    {21, "1.2.840.113549.1.9.5"},
    {22, "1.2.840.113549.1.9.15"},
    {23, "1.2.840.113549.1.9.16.2.11"},
    {24, "1.2.840.48018.1.2.2"},
    {25, "1.2.840.113554.1.2.2"},
    {26, "1.2.840.113554.1.2.2.3"},
    {27, "1.3.6.1.4.1.311.2.1.4"},
    {28, "1.3.6.1.4.1.311.2.1.11"},
    {29, "1.3.6.1.4.1.311.2.1.12"},
    {30, "1.3.6.1.4.1.311.2.1.15"},
    {31, "1.3.6.1.4.1.311.2.1.21"},
    {32, "1.3.6.1.4.1.311.16.4"},
    {33, "1.3.6.1.4.1.311.2.2.10"},
    {34, "1.3.6.1.4.1.311.2.2.30"},
    {35, "1.3.6.1.5.5.2"},
    {36, "1.3.6.1.5.2.5"},
    {37, "1.3.5.1.5.2.7"},
    {38, "1.3.6.1.5.5.14"},
    {39, "1.3.6.1.5.5.7.1.1"},
    {40, "1.3.14.3.2.26"},
    {41, "1.3.132.0.34"},
    {42, "1.3.132.0.35"},
    {43, "2.16.840.1.101.3.4.2.1"},
    {44, "2.16.840.1.101.3.4.2.2"},
    {45, "2.16.840.1.101.3.4.2.3"},
    {46, "2.16.840.1.101.3.4.2.4"},
    {47, "2.5.4.3"},
    {48, "2.5.4.4"},
    {49, "2.5.4.6"},
    {50, "2.5.4.7"},
    {51, "2.5.4.8"},
    {52, "2.5.4.10"},
    {53, "2.5.4.11"},
    {54, "2.5.4.12"},
    {55, "2.5.4.13"},
    {56, "2.5.4.41"},
    {57, "2.5.4.42"},
    {58, "2.5.4.43"},
    {59, "2.5.4.44"},
    {60, "2.5.29.14"},
    {61, "2.5.29.15"},
    {62, "2.5.29.17"},
    {63, "2.5.29.18"},
    {64, "2.5.29.19"},
    {65, "2.5.29.31"},
    {66, "2.5.29.32"},
    {67, "2.5.29.35"},
    {68, "2.5.29.37"},
    {69, "1.2.752.43.14.2"},
    {70, "1.2.752.43.14.3"},
    {71, "1.2.643.2.2.35.1"},
    {72, "1.2.643.2.2.35.2"},
    {73, "1.2.643.2.2.35.3"},
    {74, "1.2.643.7.1.1.1.1"},
    {75, "1.2.643.7.1.1.1.2"},
    {76, "1.2.643.7.1.1.2.2"},
    {77, "1.2.643.7.1.1.2.3"},
    {78, "1.2.643.7.1.1.3.2"},
    {79, "1.2.643.7.1.1.3.3"},
    {80, "1.2.643.7.1.2.1.1.1"},
    {81, "1.2.643.7.1.2.1.1.2"},
    {82, "1.2.643.7.1.2.1.1.3"},
    {83, "1.2.643.7.1.2.1.1.4"},
    {84, "1.2.643.7.1.2.1.2.1"},
    {85, "1.2.643.7.1.2.1.2.2"},
    {86, "1.2.643.7.1.2.1.2.3"},
    {87, "1.2.156.10197.1.301"},
    {88, "1.2.156.10197.1.401"},
    {89, "1.2.156.10197.1.501"},
    {90, "1.2.156.10197.1.504"},
    {91, "2.23.133.10.1.3"},
    {92, "2.23.133.10.1.4"},
    {93, "2.23.133.10.1.5"},
    {94, "2.16.840.1.101.3.4.2.8"},
    {95, "2.16.840.1.101.3.4.2.9"},
    {96, "2.16.840.1.101.3.4.2.10"},
    {97, "2.16.840.1.101.3.4.3.10"},
    {98, "2.16.840.1.101.3.4.3.11"},
    {99, "2.16.840.1.101.3.4.3.12"},
    {100, "2.16.840.1.101.3.4.3.14"},
    {101, "2.16.840.1.101.3.4.3.15"},
    {102, "2.16.840.1.101.3.4.3.16"},
    {103, "2.16.840.1.101.3.4.3.17"},
    {104, "2.16.840.1.101.3.4.3.18"},
    {105, "2.16.840.1.101.3.4.3.19"},
};

TEST(OidRegistry, KnownIdentifiersFoundAndPrinted)
{
	for (const auto &k : known) {
		std::vector<unsigned char> enc = encode(k.dotted);
		EXPECT_EQ(look_up_OID(enc.data(), enc.size()), k.number) << k.dotted;
		// The longest identifier listed has 26 characters, so size plays no part in this test.
		char buf[64];
		EXPECT_EQ(sprint_oid(enc.data(), enc.size(), buf, sizeof(buf)),
			  static_cast<int>(strlen(k.dotted)));
		EXPECT_STREQ(buf, k.dotted);
	}
}

TEST(OidRegistry, UnknownAndNearMisses)
{
	const char *unknown[] = {"2.5.4.5", "1.2.840.113549.1.1.2", "2.5.29",
				 "1.2.840.113549.1.7.2.0", "2.16.840.1.101.3.4.3.13"};
	for (const char *d : unknown) {
		std::vector<unsigned char> enc = encode(d);
		EXPECT_EQ(look_up_OID(enc.data(), enc.size()), oid_unknown) << d;
	}
	EXPECT_EQ(look_up_OID("", 0), oid_unknown);
	// The known table runs from 0 to 105. A new identifier needs a new row there and a new count
	// here.
	EXPECT_EQ(oid_unknown, 106);
}

TEST(OidRegistry, ParseTlv)
{
	const unsigned char cn[] = {0x06, 0x03, 0x55, 0x04, 0x03};
	// Starts as oid_unknown so that the check below proves the call stored a result.
	oid_number n = oid_unknown;
	EXPECT_EQ(oid_parse_tlv(cn, sizeof(cn), &n), 0);
	EXPECT_EQ(n, oid_common_name);
	// A lone 0x2a is 1.2: correct framing, but not in the table, so the call succeeds with
	// oid_unknown.
	const unsigned char odd[] = {0x06, 0x01, 0x2a};
	EXPECT_EQ(oid_parse_tlv(odd, sizeof(odd), &n), 0);
	EXPECT_EQ(n, oid_unknown);
	// In turn: no contents, a wrong tag, a length of 4 with 3 bytes present, and a length of 2
	// with 3 bytes present.
	struct {
		std::vector<unsigned char> b;
	} bad[] = {{{0x06, 0x00}},
		   {{0x04, 0x03, 0x55, 0x04, 0x03}},
		   {{0x06, 0x04, 0x55, 0x04, 0x03}},
		   {{0x06, 0x02, 0x55, 0x04, 0x03}}};
	for (const auto &c : bad)
		EXPECT_EQ(oid_parse_tlv(c.b.data(), c.b.size(), &n), -EBADMSG);
}

TEST(OidRegistry, SprintEdges)
{
	const unsigned char sd[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
	char buf[32];
	EXPECT_EQ(sprint_oid(sd, sizeof(sd), buf, sizeof(buf)), 20);
	EXPECT_STREQ(buf, "1.2.840.113549.1.7.2");
	/* Exactly fitting (20 characters and the NUL), then one short. */
	EXPECT_EQ(sprint_oid(sd, sizeof(sd), buf, 21), 20);
	// The text before the last arc takes 18 characters, leaving 2; ".2" needs 2 and a NUL, so the
	// final snprintf is the one that fails.
	EXPECT_EQ(sprint_oid(sd, sizeof(sd), buf, 20), -ENOBUFS);
	// One byte prints as "1.2", which needs 4 with its NUL, so this fails at the first snprintf.
	EXPECT_EQ(sprint_oid(sd, 1, buf, 3), -ENOBUFS);
	EXPECT_EQ(sprint_oid(sd, 0, buf, sizeof(buf)), -EBADMSG);
	EXPECT_STREQ(buf, "(bad)");
	/* A sub-identifier cut off by the end of the input (86 without its
	 * last byte), then one that ends where the input does. */
	EXPECT_EQ(sprint_oid(sd, 2, buf, sizeof(buf)), -EBADMSG);
	EXPECT_STREQ(buf, "(bad)");
	EXPECT_EQ(sprint_oid(sd, 3, buf, sizeof(buf)), 7);
	EXPECT_STREQ(buf, "1.2.840");
	// Five groups carry 4 + 28 one bits, the largest 32-bit value, which must print unsigned and
	// whole.
	const unsigned char big_arc[] = {0x2a, 0x8f, 0xff, 0xff, 0xff, 0x7f};
	EXPECT_EQ(sprint_oid(big_arc, sizeof(big_arc), buf, sizeof(buf)), 14);
	EXPECT_STREQ(buf, "1.2.4294967295");
}

} // namespace
