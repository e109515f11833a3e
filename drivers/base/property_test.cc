/*
 * The generic property interface over a table-driven kind of firmware node
 * of the test's own: integer arrays, string arrays, children and an
 * interrupt, with a second node of the same kind as the secondary.
 */
#include "../../lib/test_errno.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/err.h>
#include <norva/property.h>

namespace
{

struct test_node {
	fwnode fw;
	const char *name = "";
	test_node *parent = nullptr;
	std::vector<test_node *> children;
	std::map<std::string, std::vector<u32>> ints;
	std::map<std::string, std::vector<const char *>> strings;
	int irq = 0;
};

/* The handle is the record's first member. */
test_node *tn(const fwnode *fw)
{
	return reinterpret_cast<test_node *>(const_cast<fwnode *>(fw));
}

bool tn_present(const fwnode *fw, const char *name)
{
	return tn(fw)->ints.count(name) || tn(fw)->strings.count(name);
}

int tn_ints(const fwnode *fw, const char *name, unsigned elem_size, void *buf, size_t count)
{
	auto it = tn(fw)->ints.find(name);
	if (it == tn(fw)->ints.end())
		return -EINVAL;
	if (elem_size != 4)
		return -ENXIO;
	if (!buf)
		return int(it->second.size());
	if (it->second.size() < count)
		return -EOVERFLOW;
	memcpy(buf, it->second.data(), count * 4);
	return 0;
}

int tn_strings(const fwnode *fw, const char *name, const char **array, size_t count)
{
	auto it = tn(fw)->strings.find(name);
	if (it == tn(fw)->strings.end())
		return -EINVAL;
	if (!array)
		return int(it->second.size());
	size_t n = std::min(count, it->second.size());
	for (size_t i = 0; i < n; i++)
		array[i] = it->second[i];
	return int(n);
}

fwnode *tn_parent(const fwnode *fw)
{
	return tn(fw)->parent ? &tn(fw)->parent->fw : nullptr;
}

fwnode *tn_next_child(const fwnode *fw, fwnode *prev)
{
	const std::vector<test_node *> &c = tn(fw)->children;
	size_t i = 0;
	if (prev) {
		while (i < c.size() && &c[i]->fw != prev)
			i++;
		i++;
	}
	return i < c.size() ? &c[i]->fw : nullptr;
}

int tn_irq(const fwnode *fw, int)
{
	return tn(fw)->irq;
}

int gets;

fwnode *tn_get(fwnode *fw)
{
	gets++;
	return fw;
}

const fwnode_callbacks tn_ops = [] {
	fwnode_callbacks ops = {};
	ops.get = tn_get;
	ops.property_present = tn_present;
	ops.read_int_array = tn_ints;
	ops.read_string_array = tn_strings;
	ops.parent = tn_parent;
	ops.next_child = tn_next_child;
	ops.irq = tn_irq;
	return ops;
}();

struct Properties : ::testing::Test {
	test_node primary, secondary, pchild, schild;
	device dev = {};
	void SetUp() override
	{
		for (test_node *n : {&primary, &secondary, &pchild, &schild})
			fwnode_setup(&n->fw, &tn_ops);
		primary.fw.secondary = &secondary.fw;
		primary.ints["both"] = {1, 2};
		secondary.ints["both"] = {9};
		secondary.ints["only-secondary"] = {7, 8, 9};
		secondary.strings["names"] = {"a", "b"};
		primary.strings["empty"] = {};
		pchild.parent = &primary;
		primary.children = {&pchild};
		schild.parent = &secondary;
		secondary.children = {&schild};
		dev.fwnode = &primary.fw;
	}
};

TEST_F(Properties, TheSecondaryAnswersWhatThePrimaryLacks)
{
	EXPECT_TRUE(device_property_present(&dev, "only-secondary"));
	u32 v[3] = {};
	ASSERT_EQ(device_property_read_u32_array(&dev, "only-secondary", v, 3), 0);
	EXPECT_EQ(v[2], 9u);
	ASSERT_EQ(device_property_read_u32_array(&dev, "both", v, 2), 0);
	EXPECT_EQ(v[0], 1u) << "the primary's value is final";
	const char *s = nullptr;
	ASSERT_EQ(device_property_read_string(&dev, "names", &s), 0);
	EXPECT_STREQ(s, "a");
	EXPECT_EQ(fwnode_property_match_string(&primary.fw, "names", "b"), 1);
	EXPECT_EQ(fwnode_property_read_u32_array(&primary.fw, "only-secondary", nullptr, 0), 3)
	    << "a null buffer asks for the count";
	EXPECT_EQ(fwnode_property_read_u32_array(&primary.fw, "nowhere", v, 1), -EINVAL);
	EXPECT_EQ(fwnode_property_read_u64_array(&primary.fw, "both", nullptr, 0), -ENXIO)
	    << "the primary's answer other than absence is final";
	EXPECT_FALSE(device_property_present(&dev, "nowhere"));
}

TEST_F(Properties, EdgeAnswers)
{
	EXPECT_EQ(fwnode_property_match_string(&primary.fw, "empty", "a"), -ENODATA);
	EXPECT_EQ(fwnode_property_match_string(&primary.fw, "names", "z"), -ENODATA);
	EXPECT_EQ(fwnode_irq_get(&primary.fw, 0), -EINVAL) << "no interrupt described";
	primary.irq = 17;
	EXPECT_EQ(fwnode_irq_get(&primary.fw, 0), 17);
	EXPECT_EQ(fwnode_irq_get(nullptr, 0), -EINVAL);
	EXPECT_EQ(fwnode_handle_get(nullptr), nullptr);
	fwnode *err = static_cast<fwnode *>(error_ptr(-ENODEV));
	EXPECT_EQ(fwnode_handle_get(err), err);
	EXPECT_FALSE(fwnode_property_present(err, "both"));
	EXPECT_EQ(fwnode_property_reference_with_args(err, "x", nullptr, 0, 0, nullptr), -ENOENT);
	gets = 0;
	EXPECT_EQ(fwnode_parent_nth(&pchild.fw, 0), &pchild.fw);
	EXPECT_EQ(gets, 1) << "with a new reference";
	EXPECT_EQ(fwnode_parent_nth(&pchild.fw, 1), &primary.fw);
	EXPECT_EQ(fwnode_parent_nth(&pchild.fw, 2), nullptr);
	EXPECT_EQ(fwnode_parent_count(&pchild.fw), 1u);
}

TEST_F(Properties, TheChildWalkGoesOnIntoTheSecondary)
{
	fwnode *c = device_child_node_next(&dev, nullptr);
	EXPECT_EQ(c, &pchild.fw);
	c = device_child_node_next(&dev, c);
	EXPECT_EQ(c, &schild.fw);
	EXPECT_EQ(device_child_node_next(&dev, c), nullptr);
	EXPECT_EQ(fwnode_child_count(&primary.fw), 2u);
}

} // namespace
