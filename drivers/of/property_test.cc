/*
 * Property readers and references over a fixture: array bounds, sizes
 * that are no multiple, booleans with values, string lists, phandle lists
 * with an empty entry and a provider without its cell count, and the
 * translation through a "%s-map" with pass-through bits.
 */
#include "../../lib/printk_capture.h"
#include "../../lib/test_errno.h"
#include "of_test_tree.h"

namespace
{

// Each test gets a newly built tree. t is declared before values because members are initialised
// in that order and the lookup needs the tree.
struct Readers : ::testing::Test {
	test_tree t{"readers"};
	of_node *values = t.path("/values");
};

// "twelve" is 12 bytes, or three cells. With a maximum of 0 only the minimum is read, so {1, 0}
// gives one element and {1, 4} all three, while a minimum of 4 or a maximum of 2 does not fit the
// size.
TEST_F(Readers, VariableArrayBounds)
{
	const struct {
		size_t min, max;
		int result;
	} cases[] = {
	    {1, 0, 1}, {1, 4, 3}, {3, 3, 3}, {4, 0, -EOVERFLOW}, {1, 2, -EOVERFLOW},
	};
	for (const auto &c : cases) {
		u32 out[4] = {};
		EXPECT_EQ(of_property_read_variable_u32_array(values, "twelve", out, c.min, c.max),
			  c.result)
		    << c.min << ".." << c.max;
		// The cell at position n holds n at the places checked, so the last element read equals
		// the count.
		if (c.result > 0)
			EXPECT_EQ(out[c.result - 1], u32(c.result));
	}
	u16 halves[6];
	EXPECT_EQ(of_property_read_variable_u16_array(values, "twelve", halves, 6, 0), 6);
	// The third cell, 3, is split into the big-endian halves 0 and 3.
	EXPECT_EQ(halves[5], 3u);
	u32 one;
	EXPECT_EQ(of_read_u32(values, "absent", &one), -EINVAL);
	EXPECT_EQ(of_read_u32(values, "twelve", &one), 0);
	EXPECT_EQ(one, 1u);
	EXPECT_EQ(of_property_read_u32_at(values, "twelve", 2, &one), 0);
	EXPECT_EQ(one, 3u);
	EXPECT_EQ(of_property_read_u32_at(values, "twelve", 3, &one), -EOVERFLOW);
	u64 wide;
	EXPECT_EQ(of_property_read_u64_at(values, "wide", 1, &wide), 0);
	EXPECT_EQ(wide, 0x1122334455667788ull);
}

TEST_F(Readers, SizeThatIsNoMultiple)
{
	printk_capture cap;
	// The property has 10 bytes: not divisible by 4, but five elements of 2.
	EXPECT_EQ(of_property_count_elems_of_size(values, "interrupts", 4), -EINVAL);
	EXPECT_TRUE(
	    cap.contains("OF: size of interrupts in node /values is not a multiple of 4\n"));
	EXPECT_EQ(of_property_count_elems_of_size(values, "interrupts", 2), 5);
	EXPECT_EQ(of_property_count_elems_of_size(values, "absent", 4), -EINVAL);
}

TEST_F(Readers, BooleanWithAValueWarns)
{
	printk_capture cap;
	EXPECT_TRUE(of_property_read_bool(values, "dma-noncoherent"));
	// Checked before the second read, as a property without a value must not log anything.
	EXPECT_EQ(cap.text(), "");
	EXPECT_TRUE(of_property_read_bool(values, "reg"));
	EXPECT_TRUE(cap.contains("OF: /values: Read of boolean property 'reg' with a value.\n"));
	EXPECT_FALSE(of_property_read_bool(values, "absent"));
}

TEST_F(Readers, StringLists)
{
	const char *s = nullptr;
	EXPECT_EQ(of_property_read_string_helper(values, "pair", &s, 1, 1), 1);
	EXPECT_STREQ(s, "second");
	// A null out only counts the strings; skipping both of them leaves nothing, hence -ENODATA.
	EXPECT_EQ(of_property_read_string_helper(values, "pair", nullptr, 0, 0), 2);
	EXPECT_EQ(of_property_read_string_helper(values, "pair", nullptr, 0, 2), -ENODATA);
	EXPECT_EQ(of_property_read_string_helper(values, "unterminated", nullptr, 0, 0), -EILSEQ);
	EXPECT_EQ(of_property_read_string(values, "unterminated", &s), 0) << "its first is whole";
	EXPECT_EQ(of_property_match_string_index(values, "pair", "second"), 1);
	EXPECT_EQ(of_property_match_string_index(values, "pair", "third"), -ENODATA);
	// The walk fails at the unterminated string before comparing it, so even its own text is not
	// found.
	EXPECT_EQ(of_property_match_string_index(values, "unterminated", "cd"), -EILSEQ);
	EXPECT_EQ(of_property_read_string(values, "dma-noncoherent", &s), -ENODATA);

	const of_property *pair = of_find_property(values, "pair", nullptr);
	const char *first = of_prop_next_string(pair, nullptr);
	EXPECT_STREQ(first, "first");
	EXPECT_STREQ(of_prop_next_string(pair, first), "second");
	// Null after the last string, the same answer as for the cut string below.
	EXPECT_EQ(of_prop_next_string(pair, of_prop_next_string(pair, first)), nullptr);
	const of_property *cut = of_find_property(values, "unterminated", nullptr);
	EXPECT_EQ(of_prop_next_string(cut, of_prop_next_string(cut, nullptr)), nullptr)
	    << "a last string without its terminator";
	u32 v;
	const of_property *twelve = of_find_property(values, "twelve", nullptr);
	const be32 *c = of_prop_next_u32(twelve, nullptr, &v);
	// The inner call steps to the second cell and the outer one to the third, which leaves c
	// there, so the next step finds the end.
	c = of_prop_next_u32(twelve, of_prop_next_u32(twelve, c, &v), &v);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(of_prop_next_u32(twelve, c, &v), nullptr);
}

TEST_F(Readers, ReferencesWithAnEmptyEntry)
{
	of_node *clk = t.path("/clock");
	// Five cells make three entries: a phandle with argument 1, a lone zero, and a phandle with
	// argument 2. Without a cells name every cell is counted.
	EXPECT_EQ(of_count_references(values, "clocks", "#clock-cells"), 3);
	EXPECT_EQ(of_count_references(values, "clocks", nullptr), 5);
	of_reference_args args;
	ASSERT_EQ(__of_parse_phandle_with_args(values, "clocks", "#clock-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.node, clk);
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 1u);
	// The empty entry keeps its index but gives -ENOENT, just as index 3 past the end does.
	EXPECT_EQ(__of_parse_phandle_with_args(values, "clocks", "#clock-cells", 0, 1, &args),
		  -ENOENT);
	ASSERT_EQ(__of_parse_phandle_with_args(values, "clocks", "#clock-cells", 0, 2, &args), 0);
	EXPECT_EQ(args.args[0], 2u);
	EXPECT_EQ(__of_parse_phandle_with_args(values, "clocks", "#clock-cells", 0, 3, &args),
		  -ENOENT);
	EXPECT_EQ(__of_parse_phandle_with_args(values, "clocks", "#clock-cells", 0, -1, &args),
		  -EINVAL);
	EXPECT_EQ(__of_parse_phandle_with_args(values, "absent", "#clock-cells", 0, 0, &args),
		  -ENOENT);
}

TEST_F(Readers, ProviderWithoutItsCellCount)
{
	printk_capture cap;
	of_reference_args args;
	// With -1 there is no fallback and the missing property is an error. With 0 the same entry
	// resolves to a node without arguments.
	EXPECT_EQ(__of_parse_phandle_with_args(values, "no-cells", "#clock-cells", -1, 0, &args),
		  -EINVAL);
	EXPECT_TRUE(cap.contains("OF: /values: could not get #clock-cells for /plain\n"));
	ASSERT_EQ(__of_parse_phandle_with_args(values, "no-cells", "#clock-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.node, t.path("/plain"));
	EXPECT_EQ(args.args_count, 0);
	of_reference_iterator it;
	// Neither a cells name nor a usable count is refused before the list is read.
	EXPECT_EQ(of_reference_iterator_init(&it, values, "no-cells", nullptr, -1), -EINVAL);
}

TEST_F(Readers, MapKeepsPassThroughBits)
{
	of_reference_args args;
	// The table's parent cell supplies the high byte and the pass-through bits keep the child's
	// low byte. Entry 1 resolves to -ENOENT, and a negative index is refused up front.
	ASSERT_EQ(of_parse_reference_with_map(values, "masks", "widget", 0, &args), 0);
	EXPECT_EQ(args.node, t.path("/controller"));
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 0xab34u) << "the parent's 0xab00 with the child's low byte";
	EXPECT_EQ(of_parse_reference_with_map(values, "masks", "widget", 1, &args), -ENOENT);
	EXPECT_EQ(of_parse_reference_with_map(values, "masks", "widget", -1, &args), -EINVAL);
}

TEST(ConsoleReaders, ModaliasDropsTheVendor)
{
	test_tree t("console");
	// Eight bytes hold seven characters and the terminator, and the call still returns 0 for the
	// shortened name.
	char buf[8];
	EXPECT_EQ(of_modalias_from_compatible(t.path("/dodavaziv/video@c002000"), buf, sizeof(buf)),
		  0);
	EXPECT_STREQ(buf, "hollywo") << "cut to the buffer";
	// Without a compatible string there is nothing to copy, which is reported as -ENODEV.
	EXPECT_EQ(of_modalias_from_compatible(t.path("/memory@0"), buf, sizeof(buf)), -ENODEV);
}

} // namespace
