/*
 * Netlink attributes: a table of streams validated against small
 * policies (flags, leftover bytes in both modes, nesting at the depth
 * limit, the NUL-string window, bitfield32 masks, exact lengths), and the
 * builders' exact tailroom.
 */
#include <norva/errno.h>
#include <norva/netlink.h>
#include <norva/skbuff.h>
#include <norva/slab.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

/* Builds attribute streams in host memory. */
struct Stream {
	std::vector<u8> bytes;
	Stream &attr(u16 type, const void *data, size_t n)
	{
		netlink_attr h = {u16(NLA_HDRLEN + n), type};
		size_t at = bytes.size();
		bytes.resize(at + netlink_align(u32(NLA_HDRLEN + n)));
		memcpy(&bytes[at], &h, sizeof(h));
		if (n)
			memcpy(&bytes[at + NLA_HDRLEN], data, n);
		return *this;
	}
	Stream &attr(u16 type, const Stream &inner)
	{
		return attr(type, inner.bytes.data(), inner.bytes.size());
	}
	Stream &raw(size_t n)
	{
		bytes.resize(bytes.size() + n, 0xee);
		return *this;
	}
	const netlink_attr *head() const
	{
		return reinterpret_cast<const netlink_attr *>(bytes.data());
	}
	int len() const { return int(bytes.size()); }
};

constexpr int T_FLAG = 1, T_STR = 2, T_NULSTR = 3, T_BF = 4, T_U32 = 5, T_NEST = 6, T_RANGE = 7,
	      T_MASK = 8, T_MAX = 8;

netlink_attr_policy nest_policy[2];

const netlink_attr_policy *policy()
{
	static netlink_attr_policy p[T_MAX + 1];
	p[T_FLAG].kind = NLA_FLAG;
	p[T_STR] = {NLA_STRING, 0, 15, {}};
	p[T_NULSTR] = {NLA_NUL_STRING, 0, 15, {}};
	p[T_BF].kind = NLA_BITFIELD32;
	p[T_BF].mask = 0x3;
	p[T_U32].kind = NLA_U32;
	p[T_NEST].kind = NLA_NESTED;
	p[T_NEST].len = 1;
	p[T_NEST].nested_policy = nest_policy;
	p[T_RANGE] = {NLA_U8, NLA_VALIDATE_RANGE, 0, {}};
	p[T_RANGE].bounds = {2, 9};
	p[T_MASK] = {NLA_UINT, NLA_VALIDATE_MASK, 0, {}};
	p[T_MASK].mask = 0xff;
	/* The nest's single type is itself a nest: any depth can be built. */
	nest_policy[1].kind = NLA_NESTED;
	nest_policy[1].len = 1;
	nest_policy[1].nested_policy = nest_policy;
	return p;
}

/* A stream of levels nested attributes of type 1, below one T_NEST. */
Stream nested(int levels)
{
	Stream s;
	for (int i = 1; i < levels; i++) {
		Stream outer;
		outer.attr(1, s);
		s = outer;
	}
	Stream top;
	top.attr(T_NEST, s);
	return top;
}

struct Case {
	const char *name;
	Stream stream;
	unsigned validate;
	int err;
	const char *msg; /* the record's text, or none */
};

std::vector<Case> cases()
{
	u32 v32 = 7;
	u8 v8;
	u64 v64;
	netlink_bitfield32 bf;
	std::vector<Case> c;
	c.push_back({"flag of length 4", Stream().attr(T_FLAG, nullptr, 0), NL_VALIDATE_STRICT, 0,
		     nullptr});
	c.push_back({"flag of length 5", Stream().attr(T_FLAG, "x", 1), NL_VALIDATE_LIBERAL,
		     -ERANGE, "Attribute failed policy validation"});
	c.push_back({"empty string", Stream().attr(T_STR, nullptr, 0), 0, -ERANGE,
		     "Attribute failed policy validation"});
	c.push_back({"3 leftover bytes, liberal", Stream().attr(T_U32, &v32, 4).raw(3),
		     NL_VALIDATE_LIBERAL, 0, "bytes leftover after parsing attributes"});
	c.push_back({"3 leftover bytes, strict", Stream().attr(T_U32, &v32, 4).raw(3),
		     NL_VALIDATE_STRICT, -EINVAL, "bytes leftover after parsing attributes"});
	c.push_back(
	    {"nesting 9 levels below the top", nested(10), NL_VALIDATE_LIBERAL, 0, nullptr});
	c.push_back({"nesting 10 levels below the top", nested(11), NL_VALIDATE_LIBERAL, -EINVAL,
		     "allowed policy recursion depth exceeded"});
	c.push_back(
	    {"string of 15 and NUL", Stream().attr(T_STR, "abcdefghijklmno", 16), 0, 0, nullptr});
	c.push_back({"string of 16 without NUL", Stream().attr(T_STR, "abcdefghijklmnop", 16), 0,
		     -ERANGE, "Attribute failed policy validation"});
	char window[20];
	memset(window, 'a', sizeof(window));
	window[18] = 0;
	c.push_back({"NUL string, NUL beyond the window", Stream().attr(T_NULSTR, window, 20), 0,
		     -EINVAL, "Attribute failed policy validation"});
	window[15] = 0;
	c.push_back({"NUL string, NUL inside the window", Stream().attr(T_NULSTR, window, 16), 0, 0,
		     nullptr});
	bf = {0x2, 0x3};
	c.push_back({"bitfield32 within its mask", Stream().attr(T_BF, &bf, 8), 0, 0, nullptr});
	bf = {0x2, 0x1};
	c.push_back({"bitfield32 value outside the selector", Stream().attr(T_BF, &bf, 8), 0,
		     -EINVAL, "Attribute failed policy validation"});
	bf = {0x0, 0x4};
	c.push_back({"bitfield32 undefined selector bit", Stream().attr(T_BF, &bf, 8), 0, -EINVAL,
		     "Attribute failed policy validation"});
	u8 six[6] = {0, 0, 0, 7, 0, 0};
	c.push_back({"u32 of 6 bytes, liberal", Stream().attr(T_U32, six, 6), NL_VALIDATE_LIBERAL,
		     0, nullptr});
	c.push_back({"u32 of 6 bytes, strict", Stream().attr(T_U32, six, 6), NL_VALIDATE_STRICT,
		     -EINVAL, "invalid attribute length"});
	c.push_back({"nest of 2 bytes", Stream().attr(T_NEST, "ab", 2), 0, -ERANGE,
		     "Attribute failed policy validation"});
	c.push_back({"unknown type, strict", Stream().attr(T_MAX + 1, &v32, 4), NL_VALIDATE_STRICT,
		     -EINVAL, "Unknown attribute type"});
	c.push_back({"unknown type, liberal", Stream().attr(T_MAX + 1, &v32, 4),
		     NL_VALIDATE_LIBERAL, 0, nullptr});
	v8 = 10;
	c.push_back({"u8 above its range", Stream().attr(T_RANGE, &v8, 1), 0, -ERANGE,
		     "integer out of range"});
	v8 = 9;
	c.push_back({"u8 at its maximum", Stream().attr(T_RANGE, &v8, 1), 0, 0, nullptr});
	v64 = 1ull << 40;
	c.push_back({"uint with a bit above 31", Stream().attr(T_MASK, &v64, 8), 0, -EINVAL,
		     "reserved bit set"});
	c.push_back({"nest without its flag, strict", nested(1), NL_VALIDATE_STRICT, -EINVAL,
		     "NLA_F_NESTED is missing"});
	return c;
}

TEST(NetlinkAttributes, PolicyTable)
{
	const netlink_attr_policy *p = policy();
	for (const Case &c : cases()) {
		netlink_extack_record ack = {};
		const netlink_attr *table[T_MAX + 1];
		int err =
		    __nla_parse(table, T_MAX, c.stream.head(), c.stream.len(), p, c.validate, &ack);
		EXPECT_EQ(err, c.err) << c.name;
		if (c.msg)
			EXPECT_STREQ(ack.msg ? ack.msg : "(none)", c.msg) << c.name;
		else
			EXPECT_EQ(ack.msg, nullptr) << c.name << ": " << ack.msg;
		if (err && c.msg &&
		    std::string(c.msg) != "bytes leftover after parsing attributes" &&
		    std::string(c.msg) != "allowed policy recursion depth exceeded") {
			const u8 *at = reinterpret_cast<const u8 *>(ack.bad_attr);
			EXPECT_TRUE(at >= c.stream.bytes.data() &&
				    at < c.stream.bytes.data() + c.stream.bytes.size())
			    << c.name << ": the offending attribute lies in the stream";
		}
	}
}

TEST(NetlinkAttributes, TableKeepsTheLastOfATypeAndSkipsUnknown)
{
	u32 a = 1, b = 2;
	Stream s;
	s.attr(T_U32, &a, 4).attr(T_MAX + 3, &a, 4).attr(T_U32, &b, 4);
	const netlink_attr *table[T_MAX + 1];
	ASSERT_EQ(__nla_parse(table, T_MAX, s.head(), s.len(), policy(), 0, nullptr), 0);
	ASSERT_NE(table[T_U32], nullptr);
	EXPECT_EQ(*static_cast<u32 *>(nla_data(table[T_U32])), 2u);
	EXPECT_EQ(nla_find(s.head(), s.len(), T_U32), s.head());
	EXPECT_EQ(nla_find(s.head(), s.len(), T_STR), nullptr);
}

TEST(NetlinkAttributes, StringCopies)
{
	Stream s;
	s.attr(T_STR, "abc", 4);
	char buf[4];
	EXPECT_EQ(nla_strscpy(buf, s.head(), 4), 3);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(nla_strscpy(buf, s.head(), 3), -E2BIG);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(nla_strcmp(s.head(), "abc"), 0);
	EXPECT_GT(nla_strcmp(s.head(), "ab"), 0);
	/* A duplicate ends in one NUL, whether the payload had one or not. */
	Stream bare;
	bare.attr(T_STR, "xyz", 3);
	for (const Stream *each : {&s, &bare}) {
		char *dup = nla_strdup(each->head(), GFP_KERNEL);
		ASSERT_NE(dup, nullptr);
		EXPECT_STREQ(dup, each == &s ? "abc" : "xyz");
		kfree(dup);
	}
}

TEST(NetlinkAttributes, PutsNeedTheExactTailroom)
{
	for (u32 room : {12u, 11u}) {
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		/* Leave exactly room bytes of tailroom. */
		(void)skb_put(skb, skb_tailroom(skb) - room);
		u32 before = skb->len;
		int err = nla_put(skb, 1, 5, "hello");
		if (room == 12) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(skb->len, before + 12);
		} else {
			EXPECT_EQ(err, -EMSGSIZE);
			EXPECT_EQ(skb->len, before) << "a failed put leaves the message unchanged";
			EXPECT_EQ(nla_reserve(skb, 1, 5), nullptr);
			EXPECT_EQ(netlink_msg_header_put(skb, 0, 0, 16, 0, 0), nullptr);
		}
		skb_free_now(skb);
	}
}

TEST(NetlinkAttributes, NestAndMessageLengths)
{
	skbuff *skb = __alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	netlink_msg_header *h = netlink_msg_header_put(skb, 7, 9, 16, 0, NLM_F_MULTI);
	ASSERT_NE(h, nullptr);
	netlink_attr *nest = nla_nest_start(skb, 3);
	ASSERT_NE(nest, nullptr);
	ASSERT_EQ(nla_put_string(skb, 1, "lo"), 0);
	ASSERT_EQ(nla_put_u32(skb, 2, 65536), 0);
	nla_nest_end(skb, nest);
	netlink_msg_end(skb, h);
	EXPECT_EQ(nest->type, 3 | NLA_F_NESTED);
	EXPECT_EQ(nest->len, 4u + 8 + 8);
	EXPECT_EQ(h->len, skb->len);
	EXPECT_EQ(h->len, 16u + 20);
	netlink_msg_cancel(skb, h);
	EXPECT_EQ(skb->len, 0u);
	skb_free_now(skb);
}

/* Every put zeroes its padding, whatever the buffer held, and keeps its payload. */
TEST(NetlinkAttributes, PaddingIsZeroedAndPayloadKept)
{
	for (int len = 0; len <= 8; len++) {
		skbuff *skb = __alloc_skb(64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		memset(skb->data, 0xee, skb_tailroom(skb));
		const char payload[] = "abcdefgh";
		ASSERT_EQ(nla_put(skb, 1, len, payload), 0);
		ASSERT_NE(netlink_msg_header_put(skb, 1, 2, 16, u32(len), 0), nullptr);
		u32 size = netlink_align(u32(NLA_HDRLEN + len));
		ASSERT_EQ(skb->len, size + netlink_align(u32(NLMSG_HDRLEN + len)));
		const u8 *a = skb->data;
		EXPECT_EQ(reinterpret_cast<const netlink_attr *>(a)->len, NLA_HDRLEN + len);
		EXPECT_EQ(memcmp(a + NLA_HDRLEN, payload, size_t(len)), 0) << "len " << len;
		for (u32 k = NLA_HDRLEN + u32(len); k < size; k++)
			EXPECT_EQ(a[k], 0) << "attribute of " << len << " byte " << k;
		const u8 *h = a + size;
		EXPECT_EQ(reinterpret_cast<const netlink_msg_header *>(h)->len, NLMSG_HDRLEN + len);
		for (u32 k = NLMSG_HDRLEN + u32(len); k < netlink_align(NLMSG_HDRLEN + u32(len));
		     k++)
			EXPECT_EQ(h[k], 0) << "message of " << len << " byte " << k;
		skb_free_now(skb);
	}
}

} // namespace
