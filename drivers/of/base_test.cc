/*
 * Lookups over fixture trees: compatible scores and match tables, status
 * words, paths and aliases (numbered, with options, in a ring), phandles
 * (a shared one, 0), CPU nodes, devices matched through their nodes (not
 * through one they reuse) and a CPU's node through its device, and run-time
 * properties.
 */
#include <norva/cpu.h>
#include <norva/device.h>
#include <norva/of.h>

#include "../../lib/sysfs_ready.h"
#include "../../lib/test_errno.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

namespace
{

of_match_entry entry(const char *type, const char *compatible)
{
	of_match_entry e = {};
	strcpy(e.type, type);
	strcpy(e.compatible, compatible);
	return e;
}

TEST(Lookups, FirstCompatibleStringWinsWhateverTheTableOrder)
{
	test_tree t("console");
	of_node *vi = t.path("/dodavaziv/video@c002000");
	EXPECT_EQ(of_compatible_score(vi, "NINTENDO,Hollywood-VI", nullptr, nullptr), 0x3fffffffu);
	EXPECT_EQ(of_compatible_score(vi, "nintendo,flipper-vi", nullptr, nullptr),
		  0x3fffffffu - 4);
	EXPECT_EQ(of_compatible_score(vi, "nintendo,gamecube-vi", nullptr, nullptr), 0u);

	const of_match_entry table[] = {
	    entry("", "nintendo,flipper-vi"), entry("", "nintendo,hollywood-vi"), {}};
	EXPECT_EQ(of_match_node(table, vi), &table[1]);
	const of_match_entry *found = nullptr;
	EXPECT_EQ(of_find_matching_node_and_match(nullptr, table, &found), vi);
	EXPECT_EQ(found, &table[1]);
	EXPECT_EQ(of_find_node_by_compatible(vi, nullptr, "nintendo,flipper-vi"), nullptr);
}

TEST(Lookups, DeviceReusingAnothersNodeIsNotMatched)
{
	test_tree t("console");
	const of_match_entry table[] = {entry("", "nintendo,hollywood-vi"), {}};
	device owner = {}, reuser = {};
	owner.of_node = t.path("/dodavaziv/video@c002000");
	device_reuse_of_node(&reuser, &owner);
	ASSERT_EQ(reuser.of_node, owner.of_node);
	EXPECT_EQ(of_match_device(table, &owner), &table[0]);
	EXPECT_EQ(of_match_device(table, &reuser), nullptr);
}

/* Processor 0's node: the tree's until it has a device, then its device's. */
TEST(Lookups, CpuNodeThroughItsDevice)
{
	sysfs_ready();
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	cpu_bus_start();
	test_tree t("console");
	of_node *cpu0 = t.path("/cpus/cpu@0");
	ASSERT_NE(cpu0, nullptr);
	ASSERT_EQ(cpu_device_lookup(0), nullptr);
	EXPECT_EQ(of_cpu_node_for_device(0), cpu0);

	static cpu processor;
	ASSERT_EQ(cpu_register_device(&processor, 0), 0);
	ASSERT_EQ(cpu_device_lookup(0), &processor.dev);
	EXPECT_EQ(processor.dev.of_node, cpu0);
	of_node *l2 = t.path("/cpus/cpu@0/l2-cache");
	processor.dev.of_node = l2;
	EXPECT_EQ(of_cpu_node_for_device(0), l2) << "the device's node, not a tree walk";
	EXPECT_EQ(of_cpu_node_for_device(1), nullptr);
}

TEST(Lookups, TypeAloneScoresTwo)
{
	test_tree t("console");
	of_node *memory = t.path("/memory@0");
	const of_match_entry table[] = {entry("memory", ""), {}};
	EXPECT_EQ(of_compatible_score(memory, nullptr, "memory", nullptr), 2u);
	EXPECT_EQ(of_compatible_score(memory, nullptr, "memory", "memory"), 3u);
	EXPECT_EQ(of_match_node(table, memory), &table[0]);
	EXPECT_EQ(of_find_node_by_device_type(nullptr, "memory"), memory);
	EXPECT_EQ(of_find_node_by_compatible(nullptr, "memory", nullptr), memory);
	const char *const wii[] = {"nintendo,wii", nullptr}, *const cube[] = {"nintendo,cube",
									      nullptr};
	EXPECT_TRUE(of_machine_matches_any(wii));
	EXPECT_FALSE(of_machine_matches_any(cube));
}

TEST(Lookups, StatusWords)
{
	test_tree t("lookups");
	const struct {
		const char *path;
		bool available;
	} cases[] = {
	    {"/bus/uart@100", true},  /* "okay" */
	    {"/bus/uart@200", true},  /* "ok" */
	    {"/bus/uart@300", true},  /* no status */
	    {"/bus/uart@400", false}, /* "disabled" */
	    {"/bus/uart@500", false}, /* "fail" */
	    {"/bus/uart@600", false}, /* "fail-sss" */
	    {"/bus/uart@700", false}, /* empty */
	};
	for (const auto &c : cases)
		EXPECT_EQ(of_device_is_available(t.path(c.path)), c.available) << c.path;
	/* Only "fail" and "fail-..." are failed CPUs: "failed" is not. */
	EXPECT_EQ(of_next_cpu_node(nullptr), t.path("/cpus/cpu@0"));
	EXPECT_EQ(of_next_cpu_node(t.path("/cpus/cpu@0")), nullptr);
	unsigned thread = 7;
	EXPECT_EQ(of_find_cpu_node(0, &thread), t.path("/cpus/cpu@0"));
	EXPECT_EQ(thread, 0u);
	EXPECT_EQ(of_cpu_node_hwid(t.path("/cpus/cpu@0"), 0), 0u);
	EXPECT_EQ(of_cpu_node_hwid(t.path("/cpus/cpu@0"), 1), ~0ull);
}

TEST(Lookups, AliasesAndTheirNumbers)
{
	test_tree t("lookups");
	of_node *u100 = t.path("/bus/uart@100"), *u200 = t.path("/bus/uart@200");
	EXPECT_EQ(of_alias_highest_id("serial"), 10);
	EXPECT_EQ(of_alias_find_id(u100, "serial"), 0);
	EXPECT_EQ(of_alias_find_id(u200, "serial"), 10);
	EXPECT_EQ(of_alias_highest_id("console"), -ENODEV) << "no trailing digits";
	EXPECT_EQ(of_alias_highest_id("missing"), -ENODEV) << "an unresolved value";
	EXPECT_EQ(of_alias_find_id(u200, "console"), -ENODEV);
}

TEST(Lookups, PathsWithOptions)
{
	test_tree t("lookups");
	const char *options = "stale";
	EXPECT_EQ(of_find_node_opts_by_path("serial0:115200", &options), t.path("/bus/uart@100"));
	EXPECT_STREQ(options, "115200");
	EXPECT_EQ(of_find_node_opts_by_path("/bus/uart@200:x/y", &options),
		  t.path("/bus/uart@200"));
	EXPECT_STREQ(options, "x/y");
	EXPECT_EQ(of_find_node_opts_by_path("/nowhere:opt", &options), nullptr);
	EXPECT_STREQ(options, "opt");
	EXPECT_EQ(of_find_node_opts_by_path("/bus", &options), t.path("/bus"));
	EXPECT_EQ(options, nullptr);

	EXPECT_EQ(of_stdout_node, t.path("/bus/uart@200"));
	EXPECT_STREQ(of_stdout_options, "115200n8");
	EXPECT_TRUE(of_stdout_node->fwnode.flags & FWNODE_BEST_EFFORT_PROBE);
	EXPECT_EQ(of_chosen_node, t.path("/chosen"));
	EXPECT_EQ(of_aliases_node, t.path("/aliases"));
}

TEST(Lookups, PathComponentsMatchExactly)
{
	test_tree t("lookups");
	EXPECT_EQ(of_find_node_by_path_or_alias("/"), of_tree_root);
	EXPECT_EQ(of_find_node_by_path_or_alias("/bus/uart"), nullptr);
	EXPECT_EQ(of_find_node_by_path_or_alias("/bus//uart@100"), nullptr);
	EXPECT_EQ(of_find_node_by_path_or_alias("/bus/uart@1000"), nullptr);
	EXPECT_EQ(of_find_node_by_path_or_alias("serial10/"), nullptr);
	EXPECT_TRUE(of_node_name_eq(t.path("/bus/uart@100"), "uart"));
	EXPECT_FALSE(of_node_name_eq(t.path("/bus/uart@100"), "uar"));
	EXPECT_TRUE(of_node_name_has_prefix(t.path("/bus/uart@100"), "uart@1"));
}

/* An alias naming itself or a ring of aliases ends in null, not in a deep recursion. */
TEST(Lookups, AliasRingIsBounded)
{
	test_tree t("lookups");
	EXPECT_EQ(of_find_node_by_path_or_alias("ring-a"), nullptr);
	EXPECT_EQ(of_find_node_by_path_or_alias("ring-b/uart@100"), nullptr);
	EXPECT_EQ(of_find_node_by_path_or_alias("self"), nullptr);
	EXPECT_EQ(of_alias_highest_id("ring-"), -ENODEV);
}

TEST(Lookups, SharedPhandleGivesTheFirstNodeInTreeOrder)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("one").begin("inner").cells("phandle", {3}).end().end();
	b.begin("two").cells("phandle", {3}).end();
	b.begin("slotmate").cells("phandle", {3 + 128}).end();
	b.end();
	test_tree t(b.finish());
	of_node *inner = t.path("/one/inner");
	EXPECT_EQ(of_find_node_by_phandle(3), inner);
	EXPECT_EQ(of_find_node_by_phandle(3), inner) << "cache hit";
	of_phandle_cache_fill();
	EXPECT_EQ(of_find_node_by_phandle(3), inner) << "after the pre-fill";
	EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
	EXPECT_EQ(of_find_node_by_phandle(99), nullptr);
}

TEST(Lookups, PhandleSlotsCollide)
{
	blob b;
	b.begin("");
	u32 a = 1, c = 0;
	for (u32 p = 2; p < 100000 && !c; p++)
		if (of_phandle_slot(p) == of_phandle_slot(a))
			c = p;
	ASSERT_NE(c, 0u);
	b.begin("a").cells("phandle", {a}).end();
	b.begin("c").cells("phandle", {c}).end();
	b.end();
	test_tree t(b.finish());
	EXPECT_EQ(of_find_node_by_phandle(a), t.path("/a"));
	EXPECT_EQ(of_find_node_by_phandle(c), t.path("/c")) << "a miss refills the slot";
	EXPECT_EQ(of_find_node_by_phandle(a), t.path("/a"));
}

TEST(Lookups, RunTimeProperties)
{
	test_tree t("console");
	of_node *chosen = t.path("/chosen");
	static char value[] = "v";
	of_property added = {"norva,test", 2, value, nullptr, 0, {}};
	of_property again = {"norva,test", 2, value, nullptr, 0, {}};
	EXPECT_EQ(of_add_node_property(chosen, &added), 0);
	EXPECT_EQ(of_find_property(chosen, "norva,test", nullptr), &added);
	EXPECT_EQ(of_add_node_property(chosen, &again), -EEXIST);
	EXPECT_EQ(of_remove_node_property(chosen, &again), -ENODEV);
	EXPECT_EQ(of_remove_node_property(chosen, nullptr), -ENODEV);
	EXPECT_EQ(of_remove_node_property(chosen, &added), 0);
	EXPECT_EQ(of_find_property(chosen, "norva,test", nullptr), nullptr);
	EXPECT_EQ(chosen->deadprops, &added);
	EXPECT_EQ(of_add_node_property(chosen, &added), 0) << "back from the dead list";
	EXPECT_EQ(chosen->deadprops, nullptr);
}

TEST(Lookups, CellCounts)
{
	test_tree t("console");
	EXPECT_EQ(of_node_addr_cells(t.path("/cpus/cpu@0")), 1);
	EXPECT_EQ(of_node_size_cells(t.path("/cpus/cpu@0")), 0);
	EXPECT_EQ(of_node_addr_cells(of_tree_root), 1);
	EXPECT_EQ(of_next_level_cache_node(t.path("/cpus/cpu@0")), t.path("/cpus/cpu@0/l2-cache"));
	EXPECT_EQ(of_get_compatible_child_node(t.path("/pi@c003000"), "nintendo,flipper-pic"),
		  t.path("/pi@c003000/interrupt-controller@c003000"));
	EXPECT_EQ(of_get_child_by_name(of_tree_root, "dodavaziv"), t.path("/dodavaziv"));
}

} // namespace
