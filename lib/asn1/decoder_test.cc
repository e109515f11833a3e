/*
 * The BER decoder over a compiled test grammar (decoder_test.asn1) and over
 * hand-made programs: the actions it calls and their values, definite and
 * indefinite lengths, the limits (input size, length bytes, stack depths)
 * and the two messages. Inputs live in exact-size heap buffers, so reading
 * past their end is caught by the address sanitizer.
 */
#include "../test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/asn1_decoder.h>

#include "../printk_capture.h"

// Each test hands a grammar and a byte buffer to decode(), which calls asn1_ber_decoder with a
// trace as its context. The decoder passes that trace on to the actions, and these go through
// record() to append one line of text per call. A test then compares the return code and, where it
// matters, the lines or their number. GrammarPaths and the two tests after it use the compiled
// grammar; the later ones build small programs byte by byte to reach the stack limits and the
// faults in a program.
extern const asn1_grammar asn1_decoder_test_grammar;

namespace
{

// Passed to the decoder as the opaque context, so it must outlive the decode call. Entries are
// only appended, so their order is the order of the actions.
struct trace {
	std::vector<std::string> calls;
	int fail_at = -1; /* return -EPERM from that call */
};

// Two lowercase digits per byte with no separators. Zero bytes give an empty string, which is why
// an expected call such as "t_any 2 05 " ends in a space.
std::string hex(const void *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = static_cast<const unsigned char *>(p)[i];
		s += digits[c >> 4];
		s += digits[c & 15];
	}
	return s;
}

// One entry reads name, header length, tag in hex, contents in hex: the element 06 01 2a seen by
// t_item becomes "t_item 2 06 2a". The contents are appended as a string, so the size of head does
// not limit them.
int record(const char *name, void *context, size_t hdrlen, unsigned char tag, const void *value,
	   size_t vlen)
{
	trace *t = static_cast<trace *>(context);
	char head[64];
	snprintf(head, sizeof(head), "%s %zu %02x ", name, hdrlen, tag);
	t->calls.push_back(head + hex(value, vlen));
	// The call is already stored here, so the failing one is counted too: fail_at 1 matches when
	// calls holds 2 entries. The sign test comes first because -1 means no failure and must not
	// reach the cast.
	if (t->fail_at >= 0 && static_cast<size_t>(t->fail_at) + 1 == t->calls.size())
		return -EPERM;
	return 0;
}

int decode(const asn1_grammar *g, const std::vector<unsigned char> &bytes, trace *t)
{
	/* A heap copy of exactly the input's size. */
	std::vector<unsigned char> data(bytes);
	return asn1_ber_decoder(g, t, data.empty() ? nullptr : data.data(), data.size());
}

} // namespace

// Stringizing the function name ties the recorded text to the function the grammar really called.
// The expansions stand outside the unnamed namespaces to get external linkage, so that a grammar's
// action table in another translation unit can refer to them.
#define TEST_ACTION(name)                                                                         \
	int name(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen) \
	{                                                                                         \
		return record(#name, context, hdrlen, tag, value, vlen);                          \
	}
TEST_ACTION(t_any)
TEST_ACTION(t_item)
TEST_ACTION(t_items)
TEST_ACTION(t_num)
TEST_ACTION(t_str)
TEST_ACTION(t_tail)
TEST_ACTION(t_version)
TEST_ACTION(t_wrapped)

namespace
{

const asn1_grammar *g = &asn1_decoder_test_grammar;

// Two conventions show in the expected values. An end action reports tag 00, and its contents
// leave out an end-of-contents marker, as in 06012a06012b for t_items. An ANY measured by scanning
// counts its marker: t_any gets 0401aa31000000, seven bytes, where 31 00 is an empty nested
// element and the last 00 00 closes the outer one.
TEST(Asn1Decoder, GrammarPaths)
{
	struct {
		const char *what;
		std::vector<unsigned char> data;
		int ret;
		// Actions run while the data is being walked, so a refused input can still have calls
		// listed: those made before the fault was reached.
		std::vector<std::string> calls;
	} cases[] = {
	    {"no version, one item, integer, no tail",
	     {0x30, 0x08, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05},
	     0,
	     {"t_item 2 06 2a", "t_items 2 00 06012a", "t_num 2 02 05"}},
	    {"version, two items, octet string, tail",
	     {0x30, 0x13, 0xa0, 0x03, 0x02, 0x01, 0x01, 0x30, 0x06, 0x06, 0x01,
	      0x2a, 0x06, 0x01, 0x2b, 0x04, 0x01, 0xaa, 0x04, 0x01, 0xbb},
	     0,
	     {"t_version 2 02 01", "t_item 2 06 2a", "t_item 2 06 2b", "t_items 2 00 06012a06012b",
	      "t_str 2 04 aa", "t_tail 2 04 bb"}},
	    {"the constructed alternative",
	     {0x30, 0x09, 0x30, 0x03, 0x06, 0x01, 0x2a, 0xa1, 0x02, 0x05, 0x00},
	     0,
	     {"t_item 2 06 2a", "t_items 2 00 06012a", "t_any 2 05 ", "t_wrapped 2 00 0500"}},
	    {"an indefinite SEQUENCE OF loops to its end-of-contents marker",
	     {0x30, 0x0d, 0x30, 0x80, 0x06, 0x01, 0x2a, 0x06, 0x01, 0x2b, 0x00, 0x00, 0x02, 0x01,
	      0x07},
	     0,
	     {"t_item 2 06 2a", "t_item 2 06 2b", "t_items 2 00 06012a06012b", "t_num 2 02 07"}},
	    {"ANY over an indefinite constructed element is measured by scanning",
	     {0x30, 0x10, 0x30, 0x03, 0x06, 0x01, 0x2a, 0xa1, 0x09, 0x30, 0x80, 0x04, 0x01, 0xaa,
	      0x31, 0x00, 0x00, 0x00},
	     0,
	     {"t_item 2 06 2a", "t_items 2 00 06012a", "t_any 2 30 0401aa31000000",
	      "t_wrapped 2 00 30800401aa31000000"}},
	    {"two length bytes",
	     {0x30, 0x82, 0x00, 0x08, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05},
	     0,
	     {"t_item 2 06 2a", "t_items 2 00 06012a", "t_num 2 02 05"}},
	    {"three length bytes are refused",
	     {0x30, 0x83, 0x00, 0x00, 0x08, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05},
	     -EBADMSG,
	     {}},
	    {"a length beyond the data",
	     {0x30, 0x09, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05},
	     -EBADMSG,
	     {}},
	    {"an element running past its parent",
	     {0x30, 0x08, 0x30, 0x03, 0x06, 0x02, 0x2a, 0x02, 0x01, 0x05},
	     -EBADMSG,
	     {}},
	    {"no alternative matches",
	     {0x30, 0x08, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x01, 0x01, 0x05},
	     -EBADMSG,
	     {"t_item 2 06 2a", "t_items 2 00 06012a"}},
	    {"trailing bytes inside the outer sequence",
	     {0x30, 0x0d, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05, 0x04, 0x01, 0xbb, 0x05,
	      0x00},
	     -EBADMSG,
	     {"t_item 2 06 2a", "t_items 2 00 06012a", "t_num 2 02 05", "t_tail 2 04 bb"}},
	    {"a multi-byte tag", {0x30, 0x04, 0x1f, 0x81, 0x01, 0x00}, -EBADMSG, {}},
	    {"indefinite length on a primitive element",
	     {0x30, 0x0a, 0x30, 0x03, 0x06, 0x01, 0x2a, 0x02, 0x80, 0x05, 0x00, 0x00},
	     -EBADMSG,
	     {"t_item 2 06 2a", "t_items 2 00 06012a"}},
	    {"an indefinite SEQUENCE OF without its marker",
	     {0x30, 0x08, 0x30, 0x80, 0x06, 0x01, 0x2a, 0x02, 0x01, 0x05},
	     -EBADMSG,
	     {"t_item 2 06 2a"}},
	    {"empty input", {}, -EBADMSG, {}},
	};
	for (const auto &c : cases) {
		trace t;
		EXPECT_EQ(decode(g, c.data, &t), c.ret) << c.what;
		EXPECT_EQ(t.calls, c.calls) << c.what;
	}
}

TEST(Asn1Decoder, ActionErrorEndsDecoding)
{
	trace t;
	t.fail_at = 1; /* the second call, t_items */
	std::vector<unsigned char> data = {0x30, 0x08, 0x30, 0x03, 0x06,
					   0x01, 0x2a, 0x02, 0x01, 0x05};
	EXPECT_EQ(decode(g, data, &t), -EPERM);
	// This input would go on to t_num as a third call; a count of 2 shows that nothing ran after
	// the error.
	EXPECT_EQ(t.calls.size(), 2u);
}

TEST(Asn1Decoder, InputOver65535BytesIsRefusedUnread)
{
	trace t;
	std::vector<unsigned char> big(65536, 0xff);
	// The size is checked before the program starts. Had the bytes been looked at, the result
	// would be -EBADMSG as below, since 0xff has all tag number bits set and is refused as a
	// multi-byte tag.
	EXPECT_EQ(decode(g, big, &t), -EMSGSIZE);
	/* 65535 bytes are decoded (and this one is malformed). */
	big.resize(65535);
	EXPECT_EQ(decode(g, big, &t), -EBADMSG);
	// Both decodes share the trace, so this covers the two of them.
	EXPECT_TRUE(t.calls.empty());
}

/* A program of n nested SEQUENCEs and the matching data. */
void nested(unsigned n, std::vector<unsigned char> *program, std::vector<unsigned char> *data)
{
	program->clear();
	data->clear();
	for (unsigned i = 0; i < n; i++) {
		program->push_back(static_cast<unsigned char>(asn1_op::tag));
		program->push_back(0x30);
	}
	// The end operations close the innermost element first, and each one restores the data end of
	// its parent.
	for (unsigned i = 0; i < n; i++)
		program->push_back(static_cast<unsigned char>(asn1_op::end_seq));
	program->push_back(static_cast<unsigned char>(asn1_op::done));
	for (unsigned i = 0; i < n; i++) {
		data->push_back(0x30);
		// Each level holds the two-byte headers of the levels inside it: n = 3 gives 30 04 30 02
		// 30 00. The length must stay below 0x80 to be a short form, so n may be at most 64.
		data->push_back(static_cast<unsigned char>(2 * (n - 1 - i)));
	}
}

TEST(Asn1Decoder, ConstructedStackHoldsTen)
{
	for (unsigned n : {10u, 11u}) {
		std::vector<unsigned char> program, data;
		nested(n, &program, &data);
		// The action table can be null because the program has no operation that calls an action.
		// The grammar only points into program, which has to stay alive and unchanged during the
		// decode.
		asn1_grammar hand = {program.data(), program.size(), nullptr};
		trace t;
		EXPECT_EQ(decode(&hand, data, &t), n == 10 ? 0 : -EBADMSG) << n;
	}
}

// All these faults return -EBADMSG, so the printed text is what tells some of them apart. In the
// first case the element is opened and not closed, which leaves the jump stack at 0 and the
// element stack at 1, hence "(0, 1)".
TEST(Asn1Decoder, ProgramFaultsAndTheirMessages)
{
	using op = asn1_op;
	auto b = [](op o) { return static_cast<unsigned char>(o); };
	struct {
		const char *what;
		std::vector<unsigned char> program;
		std::vector<unsigned char> data;
		// Null means that the fault must be refused without printing anything.
		const char *message;
	} cases[] = {
	    {"stacks not empty",
	     {b(op::tag), 0x30, b(op::done)},
	     {0x30, 0x00},
	     "ASN.1 decoder error: Stacks not empty at completion (0, 1)\n"},
	    {"reserved opcode",
	     {0x06},
	     {0x30, 0x00},
	     "ASN.1 decoder error: Found reserved opcode (6) pc=0\n"},
	    {"opcode above the table", {0x29}, {0x30, 0x00}, nullptr},
	    {"operation cut short", {b(op::tag_act)}, {0x30, 0x00}, nullptr},
	    {"running off the program", {b(op::tag), 0x30, b(op::end_seq)}, {0x30, 0x00}, nullptr},
	    {"ret with an empty jump stack", {b(op::ret)}, {}, nullptr},
	    {"end with an empty element stack", {b(op::end_seq), b(op::done)}, {}, nullptr},
	};
	for (const auto &c : cases) {
		printk_capture cap;
		// No action is reached in these programs: the lone tag_act is refused for its missing
		// arguments before an action index is read.
		asn1_grammar hand = {c.program.data(), c.program.size(), nullptr};
		trace t;
		EXPECT_EQ(decode(&hand, c.data, &t), -EBADMSG) << c.what;
		if (c.message)
			EXPECT_NE(cap.text().find(c.message), std::string::npos)
			    << c.what << cap.text();
		else
			EXPECT_EQ(cap.text(), "") << c.what;
	}
}

TEST(Asn1Decoder, JumpStackHoldsTen)
{
	/* Level i matches a NULL and calls level i + 1; the last one returns
	 * at once, and the returns unwind to the done of level 0. */
	for (unsigned n : {10u, 11u}) {
		std::vector<unsigned char> program, data;
		for (unsigned i = 0; i < n; i++) {
			// Each level takes four bytes, so level i starts at 4 * i, calls 4 * i + 4 and resumes
			// at its fourth byte, 4 * i + 3. With n = 10 the last call goes to 40, and the returns
			// pass through 39, 35 and so on down to 3, the done. Targets are single bytes, so n
			// cannot exceed 63.
			program.insert(
			    program.end(),
			    {static_cast<unsigned char>(asn1_op::tag_call), 0x05,
			     static_cast<unsigned char>(4 * i + 4),
			     static_cast<unsigned char>(i == 0 ? asn1_op::done : asn1_op::ret)});
			// A NULL is primitive, so it opens no constructed element and only the jump stack
			// fills up.
			data.insert(data.end(), {0x05, 0x00});
		}
		// The target of the last call, at 4 * n. With n = 11 it is not reached, because the
		// eleventh call finds the jump stack full.
		program.push_back(static_cast<unsigned char>(asn1_op::ret));
		asn1_grammar hand = {program.data(), program.size(), nullptr};
		trace t;
		EXPECT_EQ(decode(&hand, data, &t), n == 10 ? 0 : -EBADMSG) << n;
	}
}

} // namespace
