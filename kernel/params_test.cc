/*
 * Component parameters: the typed operations and their limits, strings and
 * arrays, the bounded unsigned helper, the unsafe mark, and the /sys/module
 * objects with their show and store.
 */
#include <norva/errno.h>
#include <norva/kernfs.h>
#include <norva/param_sysfs.h>
#include <norva/panic.h>

#include <asm/host_slab.h>

#include "../lib/printk_capture.h"
#include "../lib/sysfs_ready.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Calls the getter as the array operations expect it, with the parameter lock held; a null module
// is fine for that. The text is built from the returned length, so a wrong length shows up as a
// mismatch, and an error becomes text such as "error -22".
std::string shown(const kernel_param &kp)
{
	char buf[KERNEL_PARAM_GET_SIZE];
	kernel_param_lock(nullptr);
	int n = kp.ops->get(buf, &kp);
	kernel_param_unlock(nullptr);
	return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Goes straight to the setter, past the level, missing-value and taint steps. That is how a null
// value can reach setters that parse_one would have shielded from it.
int set(const kernel_param &kp, const char *val)
{
	kernel_param_lock(nullptr);
	int err = kp.ops->set(val, &kp);
	kernel_param_unlock(nullptr);
	return err;
}

kernel_param param(const char *name, const param_ops &ops, void *arg, u16 perm = 0644)
{
	return {name, nullptr, &ops, perm, KERNEL_PARAM_LEVEL_COMPONENT, 0, arg};
}

// The rows run in order and share their variables, so a refused value is checked against what the
// row before it stored: after "255", the row with "256" still has to show 255. Moving rows changes
// the expected text.
TEST(Params, TypedValuesAndTheirRanges)
{
	u8 b = 0;
	s16 s = 0;
	u16 us = 0;
	int i = 0, bi = 0;
	unsigned u = 0;
	unsigned long ul = 0;
	u64 ull = 0;
	bool flag = false;
	struct {
		const param_ops &ops;
		void *arg;
		const char *val;
		int ret;
		const char *text; /* what get shows afterwards */
	} cases[] = {
	    {param_ops_byte, &b, "255", 0, "255\n"},
	    {param_ops_byte, &b, "256", -ERANGE, "255\n"},
	    {param_ops_short, &s, "-32768", 0, "-32768\n"},
	    {param_ops_short, &s, "32768", -ERANGE, "-32768\n"},
	    {param_ops_ushort, &us, "65535", 0, "65535\n"},
	    {param_ops_ushort, &us, "65536", -ERANGE, "65535\n"},
	    {param_ops_int, &i, "0x10", 0, "16\n"},
	    {param_ops_int, &i, "12a", -EINVAL, "16\n"},
	    {param_ops_uint, &u, "4294967295", 0, "4294967295\n"},
	    {param_ops_ulong, &ul, "4294967295", 0, "4294967295\n"},
	    {param_ops_ulong, &ul, "4294967296", -ERANGE, "4294967295\n"},
	    {param_ops_ullong, &ull, "18446744073709551615", 0, "18446744073709551615\n"},
	    {param_ops_bool, &flag, nullptr, 0, "Y\n"},
	    {param_ops_bool, &flag, "off", 0, "N\n"},
	    {param_ops_bool, &flag, "x", -EINVAL, "N\n"},
	    {param_ops_bool_int, &bi, nullptr, 0, "1\n"},
	    {param_ops_bool_int, &bi, "n", 0, "0\n"},
	};
	for (auto &c : cases) {
		kernel_param kp = param("t.v", c.ops, c.arg);
		SCOPED_TRACE(c.val ? c.val : "(no value)");
		EXPECT_EQ(set(kp, c.val), c.ret);
		EXPECT_EQ(shown(kp), c.text);
	}
	EXPECT_EQ(param_ops_bool.flags & KERNEL_PARAM_OPS_FL_NOARG, 1u);
	EXPECT_EQ(param_ops_bool_int.flags & KERNEL_PARAM_OPS_FL_NOARG, 1u);
	EXPECT_EQ(param_ops_int.flags & KERNEL_PARAM_OPS_FL_NOARG, 0u);
}

TEST(Params, BoundedUnsigned)
{
	unsigned v = 4;
	kernel_param kp = param("t.bounded", param_ops_uint, &v);
	struct {
		const char *val;
		int ret;
		// The value after the call, whether it succeeded or not. The first two rows fail and must
		// keep the initial 4; "11" and "0" lie just outside 1 to 10 and must keep the 10 stored
		// before them.
		unsigned after;
	} cases[] = {{nullptr, -EINVAL, 4}, {"x", -EINVAL, 4},  {"10", 0, 10},
		     {"11", -EINVAL, 10},   {"0", -EINVAL, 10}, {"1", 0, 1}};
	for (auto &c : cases) {
		EXPECT_EQ(param_set_uint_minmax(c.val, &kp, 1, 10), c.ret) << c.val;
		EXPECT_EQ(v, c.after) << c.val;
	}
}

TEST(Params, FixedBufferString)
{
	// Eight bytes hold seven characters and the NUL, so the two strings below lie on either side
	// of the limit.
	char text[8] = "abc";
	param_string_desc desc = {sizeof(text), text};
	kernel_param kp = param("t.name", param_ops_string, &desc);
	printk_capture cap;
	EXPECT_EQ(set(kp, "defghij"), 0);
	EXPECT_EQ(shown(kp), "defghij\n");
	EXPECT_EQ(set(kp, "defghijk"), -ENOSPC);
	EXPECT_EQ(cap.text(), "t.name: string doesn't fit in 7 chars.\n");
	EXPECT_STREQ(text, "defghij") << "unchanged";
}

/* Before the slab allocator the value is the command line's text; after, a copy freed when
 * replaced. */
TEST(Params, StringPointerCopiesOnceTheSlabRuns)
{
	const char *value = nullptr;
	kernel_param kp = param("t.text", param_ops_charp, &value);
	// Makes the setter take its path without an allocator. It has to be reset before the next set,
	// which expects a copy.
	host_slab_not_ready = true;
	char early[] = "early";
	EXPECT_EQ(set(kp, early), 0);
	EXPECT_EQ(value, early) << "points into the caller's text";
	host_slab_not_ready = false;
	char later[] = "later";
	// The value being replaced is the local array early, which is not in the list of copies, so
	// the setter must not try to free it.
	EXPECT_EQ(set(kp, later), 0);
	EXPECT_NE(value, later);
	EXPECT_STREQ(value, "later");
	// Changing the source after the set tells a real copy from a pointer that merely compares
	// equal in content.
	later[0] = 'X';
	EXPECT_EQ(shown(kp), "later\n") << "a copy of its own";
	EXPECT_EQ(set(kp, "again"), 0) << "the previous copy is freed (ASan checks the rest)";
	// The length is refused before the old value is released, so "again" must still be readable
	// afterwards.
	EXPECT_EQ(set(kp, std::string(1025, 'a').c_str()), -ENOSPC);
	EXPECT_STREQ(value, "again");
	params_free_all(&kp, 1);
	EXPECT_EQ(value, nullptr);
}

TEST(Params, ArraysTakeUpToTheirMaximum)
{
	int elems[3] = {};
	unsigned count = 0;
	param_array_desc desc = {3, sizeof(int), &count, &param_ops_int, elems};
	kernel_param kp = param("t.list", param_array_ops, &desc);
	printk_capture cap;
	// An array, not a literal, because the setter writes NULs over the commas. The strings below
	// are arrays for the same reason.
	char four[] = "1,2,3,4";
	EXPECT_EQ(set(kp, four), -EINVAL);
	EXPECT_EQ(cap.text(), "t.list: can only take 3 arguments\n");
	// 1 + 2 + 3 = 6: elements set before the limit was reached stay set although the call failed.
	EXPECT_EQ(elems[0] + elems[1] + elems[2], 6) << "the first three were stored";
	char two[] = "5,0x6";
	EXPECT_EQ(set(kp, two), 0);
	EXPECT_EQ(count, 2u);
	EXPECT_EQ(shown(kp), "5,6\n");
	char bad[] = "7,x";
	EXPECT_EQ(set(kp, bad), -EINVAL) << "an element's error as it is";

	/* Without a count every element shows; string elements are freed one by one. */
	const char *names[2] = {};
	param_array_desc sdesc = {2, sizeof(const char *), nullptr, &param_ops_charp, names};
	kernel_param skp = param("t.names", param_array_ops, &sdesc);
	char pair[] = "ab,cd";
	EXPECT_EQ(set(skp, pair), 0);
	EXPECT_EQ(shown(skp), "ab,cd\n");
	params_free_all(&skp, 1);
	EXPECT_EQ(names[0], nullptr);
	EXPECT_EQ(names[1], nullptr);
}

bool risky_value;
int level_value = 3;
const char *mode_value = "fast";
unsigned hidden_value;
int plain_value;
// Covers the cases that the group building has to tell apart: two visible files in one component,
// one with permission 0, a name without a dot, and one marked unsafe. The pointers lead to the
// variables above, so writes in the tests change them for good.
const kernel_param sysfs_params[] = {
    {"alpha.level", nullptr, &param_ops_int, 0644, -1, 0, &level_value},
    {"alpha.mode", nullptr, &param_ops_charp, 0444, -1, 0, &mode_value},
    {"alpha.hidden", nullptr, &param_ops_uint, 0, -1, 0, &hidden_value},
    {"plain", nullptr, &param_ops_int, 0644, -1, 0, &plain_value},
    {"beta.risky", nullptr, &param_ops_bool, 0600, -1, KERNEL_PARAM_FL_UNSAFE, &risky_value},
};

// The set and its components outlive a single test, so the tests use different component names to
// stay independent of each other.
struct ModuleObjects : ::testing::Test {
	static void SetUpTestSuite()
	{
		sysfs_ready();
		// The set may exist already when another suite in the same program has run first, and it
		// must not be made twice.
		if (!module_kset)
			ASSERT_EQ(param_sysfs_init(), 0);
	}

	static module_kobject *component(const char *name)
	{
		kobject *k = kset_lookup_name(module_kset, name);
		if (!k)
			return nullptr;
		// The lookup returned a reference of its own. After this the pointer is borrowed, valid as
		// long as the set holds the object, so callers don't put it.
		kobject_put(k); /* the set keeps it */
		return record_of(k, module_kobject, kobj);
	}

	// Returns null both for a component without a parameter group and for a name not in it. The
	// walk depends on the null that ends the attribute list.
	static sysfs_attribute *file(module_kobject *mk, const char *name)
	{
		if (!mk->mp)
			return nullptr;
		for (sysfs_attribute **a = mk->mp->grp.attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return *a;
		return nullptr;
	}

	static std::string read(module_kobject *mk, sysfs_attribute *attr)
	{
		char buf[4096];
		ssize_t n = mk->kobj.type->sysfs_ops->show(&mk->kobj, attr, buf);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
	}

	// Text is taken by value, which gives the store a writable, terminated buffer of its own. The
	// result is the length consumed, or a negative error.
	static ssize_t write(module_kobject *mk, sysfs_attribute *attr, std::string text)
	{
		return mk->kobj.type->sysfs_ops->store(&mk->kobj, attr, text.data(), text.size());
	}
};

TEST_F(ModuleObjects, BuiltinParametersInTheirComponentsGroups)
{
	param_sysfs_builtin_add(sysfs_params, ARRAY_SIZE(sysfs_params));
	module_kobject *alpha = component("alpha"), *kern = component("kernel"),
		       *beta = component("beta");
	ASSERT_NE(alpha, nullptr);
	ASSERT_NE(kern, nullptr) << "a name without a dot belongs to \"kernel\"";
	ASSERT_NE(beta, nullptr);
	EXPECT_STREQ(alpha->mp->grp.name, "parameters");
	// Of the three alpha entries, level and mode are counted and hidden is not.
	EXPECT_EQ(alpha->mp->num, 2u) << "perm 0 is not shown";
	EXPECT_EQ(alpha->mp->grp.attrs[2], nullptr) << "kept terminated";
	EXPECT_EQ(file(alpha, "hidden"), nullptr);
	EXPECT_TRUE(alpha->kobj.state & KOBJ_ADD_SENT);
	kernfs_node *params = kernfs_lookup_child_ns(alpha->kobj.dir, "parameters", nullptr);
	ASSERT_NE(params, nullptr);
	EXPECT_TRUE(sysfs_has_child(params, "level")) << "the group was made again with both";
	EXPECT_TRUE(sysfs_has_child(params, "mode"));
	kernfs_put(params);

	sysfs_attribute *level = file(alpha, "level"), *mode = file(alpha, "mode");
	ASSERT_NE(level, nullptr);
	ASSERT_NE(mode, nullptr);
	EXPECT_EQ(level->mode, 0644);
	EXPECT_EQ(read(alpha, level), "3\n");
	EXPECT_EQ(write(alpha, level, "9"), 1) << "the full length written";
	EXPECT_EQ(level_value, 9);
	EXPECT_EQ(write(alpha, level, "x"), -EINVAL);
	EXPECT_EQ(read(alpha, mode), "fast\n");
	EXPECT_EQ(write(alpha, mode, "slow"), -EIO) << "mode 0444: no store";
	// The component is "kernel", but the file keeps the whole name, as there is no dot to split
	// at.
	EXPECT_EQ(read(kern, file(kern, "plain")), "0\n");

	// Started just before the write so that the captured text is the notice of this one set.
	printk_capture cap;
	EXPECT_EQ(write(beta, file(beta, "risky"), "1"), 1);
	EXPECT_TRUE(risky_value);
	EXPECT_TRUE(taint_test(6));
	EXPECT_EQ(cap.text(), "Setting dangerous option beta.risky - tainting kernel\n");

	// The lookup takes a reference, which the put after it gives back; the earlier pointer from
	// component() held none.
	EXPECT_EQ(module_kobject_lookup("alpha"), alpha) << "found, not made again";
	kobject_put(&alpha->kobj);
}

TEST_F(ModuleObjects, ModuleHooksAddAndRemoveTheGroup)
{
	module_kobject *mk = module_kobject_lookup("gamma");
	ASSERT_NE(mk, nullptr);
	static int a, b;
	static const kernel_param params[] = {
	    {"a", nullptr, &param_ops_int, 0644, -1, 0, &a},
	    {"b", nullptr, &param_ops_int, 0, -1, 0, &b},
	};
	// Of the two parameters, b has permission 0, so the group must count one.
	ASSERT_EQ(param_sysfs_add_module(mk, params, 2), 0);
	ASSERT_NE(mk->mp, nullptr);
	EXPECT_EQ(mk->mp->num, 1u);
	EXPECT_TRUE(sysfs_has_child(mk->kobj.dir, "parameters", nullptr));
	param_sysfs_remove_module(mk);
	EXPECT_EQ(mk->mp, nullptr);
	EXPECT_FALSE(sysfs_has_child(mk->kobj.dir, "parameters", nullptr));
	kobject_put(&mk->kobj);
}

/* Only component objects send the set's events. */
TEST_F(ModuleObjects, TheSetsFilterPassesOnlyComponents)
{
	// Made below the set's own object but not as a component, so its place in the tree alone must
	// not let it through the filter.
	kobject *other = kobject_create_and_add("other", &module_kset->kobj);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(module_kset->uevent_ops->filter(other), 0);
	module_kobject *mk = module_kobject_lookup("delta");
	ASSERT_NE(mk, nullptr);
	EXPECT_EQ(module_kset->uevent_ops->filter(&mk->kobj), 1);
	kobject_put(&mk->kobj);
	// Takes the object out of the tree first; the put then drops the reference from its creation.
	kobject_del(other);
	kobject_put(other);
}

} // namespace
