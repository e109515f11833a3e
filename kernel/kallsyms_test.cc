/* The symbol table reader: positions, aliases, sizes, names and their text. */
#include <gtest/gtest.h>

#include <norva/kallsyms.h>
#include <string>
#include <vector>

namespace
{

/*
 * A table as the build lays it out, with one token per byte (token i is the
 * character i) so that entries can be written by hand.
 */
struct table_fixture {
	std::vector<u32> addresses;
	std::vector<u8> names;
	std::vector<u32> markers;
	std::vector<char> tokens;
	std::vector<u16> token_index;
	kallsyms_table t{};

	table_fixture(const std::vector<std::pair<u32, std::string>> &syms, u32 text_end,
		      u32 init_start = 0, u32 init_end = 0)
	{
		for (int c = 0; c < 256; c++) {
			token_index.push_back(u16(tokens.size()));
			tokens.push_back(char(c));
			tokens.push_back('\0');
		}
		for (size_t i = 0; i < syms.size(); i++) {
			if (i % 256 == 0)
				markers.push_back(u32(names.size()));
			addresses.push_back(syms[i].first);
			const std::string &e = syms[i].second;
			if (e.size() >= 0x80) {
				names.push_back(u8(0x80 | (e.size() & 0x7f)));
				names.push_back(u8(e.size() >> 7));
			} else {
				names.push_back(u8(e.size()));
			}
			names.insert(names.end(), e.begin(), e.end());
		}
		t = {.count = u32(syms.size()),
		     .addresses = addresses.data(),
		     .names = names.data(),
		     .markers = markers.data(),
		     .tokens = tokens.data(),
		     .token_index = token_index.data(),
		     .text_start = syms.empty() ? 0 : syms[0].first,
		     .text_end = text_end,
		     .init_start = init_start,
		     .init_end = init_end};
	}

	std::string sprint(unsigned long addr, bool offsets = true, int symbol_offset = 0)
	{
		char buf[KSYM_SYMBOL_LEN];
		int n = kallsyms_table_sprint(&t, buf, addr, offsets, symbol_offset);
		EXPECT_EQ(size_t(n), strlen(buf));
		return buf;
	}
};

table_fixture small()
{
	return table_fixture({{0x1000, "T_stext"},
			      {0x1000, "Thead_entry"},
			      {0x1040, "tlocal_helper"},
			      {0x1040, "Tlocal_alias"},
			      {0x1100, "Tlast_function"},
			      {0x1180, "T_etext"},
			      {0x8000, "Tinit_first"},
			      {0x8020, "tinit_last"}},
			     0x1180, 0x8000, 0x8100);
}

TEST(KallsymsTable, FormatsEachCase)
{
	table_fixture f = small();
	struct {
		unsigned long addr;
		bool offsets;
		int symbol_offset;
		const char *text;
	} cases[] = {
	    /* The first alias in table order names the address. */
	    {0x1000, true, 0, "_stext+0x0/0x40"},
	    {0x1044, true, 0, "local_helper+0x4/0xc0"},
	    {0x1044, false, 0, "local_helper"},
	    /* The last core function runs to the end of the text. */
	    {0x117c, true, 0, "last_function+0x7c/0x80"},
	    /* The last start-up function runs to the end of the start-up text. */
	    {0x80fc, true, 0, "init_last+0xdc/0xe0"},
	    /* A return address just past the function's last call. */
	    {0x1100, true, -1, "local_helper+0xc0/0xc0"},
	    {0x1044, true, -1, "local_helper+0x4/0xc0"},
	    /* Outside both texts: the address itself, unadjusted. */
	    {0x1180, true, 0, "0x1180"},
	    {0x0fff, true, 0, "0xfff"},
	    {0x1000, true, -1, "0x1000"},
	    {0x8100, false, 0, "0x8100"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(f.sprint(c.addr, c.offsets, c.symbol_offset), c.text)
		    << std::hex << c.addr;
}

TEST(KallsymsTable, TypeLetterAndTruncatedName)
{
	table_fixture f = small();
	u32 off = kallsyms_table_name_offset(&f.t, 2);
	EXPECT_EQ(kallsyms_table_type(&f.t, off), 't');
	char buf[6];
	u32 next = kallsyms_table_expand(&f.t, off, buf, sizeof(buf));
	EXPECT_STREQ(buf, "local");
	EXPECT_EQ(next, kallsyms_table_name_offset(&f.t, 3));
}

TEST(KallsymsTable, MarkersAndTwoByteLengths)
{
	/* 600 symbols, every seventh with a name longer than 127 characters. */
	std::vector<std::pair<u32, std::string>> syms;
	for (u32 i = 0; i < 600; i++) {
		std::string name = "Tf" + std::to_string(i);
		if (i % 7 == 0)
			name += std::string(200, 'x');
		syms.push_back({0x10000 + 0x10 * i, name});
	}
	table_fixture f(syms, 0x10000 + 0x10 * 600);
	for (u32 i : {0u, 1u, 255u, 256u, 511u, 512u, 599u}) {
		char name[KSYM_NAME_LEN];
		unsigned long size, offset;
		ASSERT_GT(kallsyms_table_lookup(&f.t, 0x10000 + 0x10 * i + 8, &size, &offset, name),
			  0);
		EXPECT_EQ(name, syms[i].second.substr(1)) << i;
		EXPECT_EQ(size, 0x10u);
		EXPECT_EQ(offset, 8u);
	}
}

/*
 * Tokens of several lengths (16 fills a slot, 17 does not fit one) expand
 * alike through slots and without them, into buffers of every size from
 * none to more than the name.
 */
TEST(KallsymsTable, SlotsExpandAsTheTokens)
{
	const std::vector<std::string> tokens = {
	    "Tab", "c", "defghijklmnopqrs", "tuvwxyz0123456789", "_", "x"};
	const std::vector<std::vector<u8>> entries = {
	    {0, 1, 2, 3, 4}, /* "ab" "c" ... "_" */
	    {3, 2, 1},       /* an unslotted first token */
	    {2, 5, 1},       /* a first token of a whole slot */
	    {5},             /* the type letter alone */
	};
	std::vector<char> table;
	std::vector<u16> index(256);
	for (size_t k = 0; k < 256; k++) {
		index[k] = u16(table.size());
		if (k < tokens.size())
			table.insert(table.end(), tokens[k].begin(), tokens[k].end());
		table.push_back('\0');
	}
	std::vector<u8> names;
	std::vector<u32> offsets;
	for (const auto &e : entries) {
		offsets.push_back(u32(names.size()));
		names.push_back(u8(e.size()));
		names.insert(names.end(), e.begin(), e.end());
	}
	u32 marker = 0;
	kallsyms_table plain = {.count = u32(entries.size()),
				.names = names.data(),
				.markers = &marker,
				.tokens = table.data(),
				.token_index = index.data()};
	kallsyms_token_slots slots;
	kallsyms_token_slots_fill(&slots, &plain);
	EXPECT_EQ(slots.length[2], 16);
	EXPECT_EQ(slots.length[3], KSYM_TOKEN_UNSLOTTED);
	kallsyms_table slotted = plain;
	slotted.slots = &slots;
	const char *full[] = {"abcdefghijklmnopqrstuvwxyz0123456789_",
			      "uvwxyz0123456789defghijklmnopqrsc", "efghijklmnopqrsxc", ""};
	for (size_t e = 0; e < entries.size(); e++) {
		for (size_t n = 0; n <= strlen(full[e]) + 2; n++) {
			char a[64], b[64];
			memset(a, 0x55, sizeof(a));
			memcpy(b, a, sizeof(b));
			u32 next_a = kallsyms_table_expand(&plain, offsets[e], a, n);
			u32 next_b = kallsyms_table_expand(&slotted, offsets[e], b, n);
			EXPECT_EQ(next_a, next_b);
			EXPECT_EQ(next_a, offsets[e] + 1 + entries[e].size());
			if (!n) {
				EXPECT_EQ(b[0], 0x55) << e;
				continue;
			}
			EXPECT_STREQ(a, b) << e << " " << n;
			EXPECT_EQ(std::string(b), std::string(full[e]).substr(0, n - 1))
			    << e << " " << n;
		}
	}
}

TEST(KallsymsTable, EmptyTableKnowsNothing)
{
	table_fixture f({}, 0);
	f.t.text_start = 0x1000;
	f.t.text_end = 0x2000;
	EXPECT_EQ(f.sprint(0x1800), "0x1800");
}

} // namespace
