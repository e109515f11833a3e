/*
 * The platform bus over small trees and fake drivers: population from the
 * device tree (skipped nodes, names, modalias), automatic ids, the match
 * order, probe deferral refused, interrupt lookups, resource claims and
 * driver arrays; deferred probing (the re-trigger rule, the timeout's
 * report, its options); the bus and driver files; the faux bus and the
 * simple power-managed bus.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/err.h>
#include <norva/jiffies.h>
#include <norva/faux.h>
#include <norva/kernfs.h>
#include <norva/of_fdt.h>
#include <norva/platform_device.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"
#include "base.h"

extern "C" {
// Declared by hand because the last test runs this init function itself, then compares a device's
// bound driver with this object.
extern platform_driver simple_pm_bus_driver;
int simple_pm_bus_driver_init(void);
}

namespace
{

// Brings the driver core up once for the whole test program. ASSERT leaves only this function, and
// the flag is set last, so after a failed step the next test starts again from the first one.
void driver_model_ready()
{
	sysfs_ready();
	static bool done;
	if (done)
		return;
	workqueue_start_early();
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(classes_init(), 0);
	ASSERT_EQ(platform_bus_start(), 0);
	ASSERT_EQ(faux_bus_start(), 0);
	done = true;
}

// Walks a sysfs path one component at a time and gives null at the first one missing. For
// "devices/faux/fine" the slashes are at 7 and 12, so the lookups are "devices", "faux" and
// "fine", and the position then jumps to 17, the length, which ends the loop. An empty path gives
// the root.
kernfs_node *sys_node(const std::string &path)
{
	kernfs_node *kn = sysfs_root_node();
	size_t at = 0;
	while (kn && at < path.size()) {
		size_t end = path.find('/', at);
		std::string comp =
		    path.substr(at, end == std::string::npos ? std::string::npos : end - at);
		kernfs_node *next = kernfs_lookup_child_ns(kn, comp.c_str(), nullptr);
		// The lookup's reference is given up at once, so callers get a borrowed node: it may be
		// used only while the file stays in the tree.
		kernfs_put(next);
		kn = next;
		at = end == std::string::npos ? path.size() : end + 1;
	}
	return kn;
}

bool sys_has(const std::string &path)
{
	return sys_node(path) != nullptr;
}

// Iteration callback: data is the vector to fill. Returning 0 keeps the walk going to the next
// device.
int collect(device *dev, void *data)
{
	static_cast<std::vector<device *> *>(data)->push_back(dev);
	return 0;
}

/* The names of the platform devices, in registration order. */
std::vector<std::string> platform_names()
{
	std::vector<device *> devs;
	(void)bus_iterate_devices(&platform_bus_type, nullptr, &devs, collect);
	std::vector<std::string> names;
	for (device *d : devs)
		names.push_back(dev_name(d));
	return names;
}

/* Every platform device goes, newest first (children before their parents). */
void drop_platform_devices()
{
	// The devices are gathered first and unregistered afterwards, so that the bus list is not
	// changed while it is being walked.
	std::vector<device *> devs;
	(void)bus_iterate_devices(&platform_bus_type, nullptr, &devs, collect);
	for (auto it = devs.rbegin(); it != devs.rend(); ++it)
		platform_device_unregister(to_platform_device(*it));
}

// What the fake drivers did, in order. SetUp empties it, so a test sees its own entries alone.
std::vector<std::string> journal;

int probe_ok(platform_device *pdev)
{
	journal.push_back("probe " + std::string(dev_name(&pdev->dev)));
	return 0;
}

void remove_note(platform_device *pdev)
{
	journal.push_back("remove " + std::string(dev_name(&pdev->dev)));
}

// Builds a driver from zeroed memory, so the tests set just the extra fields they need, such as
// sync_state or prevent_deferred_probe. It is returned by value: the caller's object is what gets
// registered, and it must outlive the registration.
platform_driver make_driver(const char *name, int (*probe)(platform_device *),
			    const of_match_entry *ids = nullptr,
			    const platform_device_id *id_table = nullptr)
{
	platform_driver d = {};
	d.probe = probe;
	d.remove = remove_note;
	d.drv.name = name;
	d.drv.of_match_table = ids;
	d.id_table = id_table;
	return d;
}

// Each test starts with an empty journal and fresh deferred-probe state. TearDown removes the
// devices a test left behind, even after a failed ASSERT, but no drivers: a test that registers
// one must unregister it before its local object goes away.
struct Platform : ::testing::Test {
	void SetUp() override
	{
		driver_model_ready();
		journal.clear();
		deferred_probe_reset();
	}
	void TearDown() override
	{
		drop_platform_devices();
		deferred_probe_reset();
	}
};

/* A tree with a bus, a disabled subtree, a non-bus node with a child, masks and a closed bus. */
void *population_blob(blob &b)
{
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	// An empty "ranges" maps child addresses one to one, so the addresses below soc are usable as
	// they stand.
	b.begin("soc").str("compatible", "test,bus").cells("#address-cells", {1});
	b.cells("#size-cells", {1}).raw("ranges", nullptr, 0);
	b.begin("usb@d040000").str("compatible", "nintendo,hollywood-usb-ehci");
	b.cells("reg", {0x0d040000, 0x100}).end();
	// Disabled, so neither this node nor the enabled-looking child inside it may become a device.
	b.begin("off@d050000").str("compatible", "test,off").str("status", "disabled");
	b.cells("reg", {0x0d050000, 0x10}).cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("inner@d050004").str("compatible", "test,inner").cells("reg", {0x0d050004, 4});
	b.end().end();
	// Gets a device, but its compatible string is not in the bus table, so the walk does not
	// descend to its child.
	b.begin("leaf@d060000").str("compatible", "test,leaf").cells("reg", {0x0d060000, 0x10});
	b.cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("child@d060004").str("compatible", "test,child").cells("reg", {0x0d060004, 4});
	b.end().end();
	b.begin("gpio@d8000c0").str("compatible", "test,gpio").cells("reg", {0x0d8000c0, 0x40});
	// The mask ends up in the device name as its lowest set bit: 0x30 is binary 110000, so bit 4,
	// giving "d8000c0.4.gpio".
	b.cells("mask", {0x30}).end();
	b.end();
	/* A bus without "ranges": its child's address does not translate. */
	b.begin("closed").str("compatible", "test,bus").cells("#address-cells", {1});
	b.cells("#size-cells", {1});
	b.begin("dev@10").str("compatible", "test,closed-dev").cells("reg", {0x10, 4}).end();
	b.end();
	// Has no compatible string, and so gets no device.
	b.begin("memory@0").str("device_type", "memory").cells("reg", {0, 0x1000}).end();
	b.end();
	return b.finish();
}

// The nodes whose children are populated too. The empty entry ends the table.
constexpr of_match_entry test_bus_ids[] = {{"", "", "test,bus", nullptr}, {}};

TEST_F(Platform, PopulationSkipsNamesAndModalias)
{
	blob b;
	test_tree t(population_blob(b));
	ASSERT_EQ(of_populate_platform_devices(nullptr, test_bus_ids, nullptr, nullptr), 0);
	// Depth first, parents before children. A translated address leads the name ("d040000.usb");
	// soc and closed have no address and keep their node name; the untranslatable dev@10 is named
	// after its parent and itself.
	std::vector<std::string> want = {"soc",    "d040000.usb",  "d060000.leaf", "d8000c0.4.gpio",
					 "closed", "closed:dev@10"};
	EXPECT_EQ(platform_names(), want);
	/* A second population makes nothing more. */
	ASSERT_EQ(of_populate_platform_devices(nullptr, test_bus_ids, nullptr, nullptr), 0);
	EXPECT_EQ(platform_names(), want);
	// The populated flags are what lets the second call pass over nodes already done; the disabled
	// node never got one.
	EXPECT_TRUE(of_node_flag_test(t.path("/soc"), OF_NODE_POPULATED_BUS));
	EXPECT_FALSE(of_node_flag_test(t.path("/soc/off@d050000"), OF_NODE_POPULATED));

	platform_device *usb = of_platform_device_for_node(t.path("/soc/usb@d040000"));
	ASSERT_NE(usb, nullptr);
	EXPECT_EQ(usb->dev.parent, &of_platform_device_for_node(t.path("/soc"))->dev);
	ASSERT_EQ(usb->num_resources, 1u);
	EXPECT_EQ(usb->resources[0].start, 0x0d040000u);
	char buf[128];
	// The text has 42 characters and the newline makes 43. The node has no device_type, hence
	// "T(null)".
	EXPECT_EQ(of_device_modalias_line(&usb->dev, buf, sizeof(buf)), 43);
	EXPECT_STREQ(buf, "of:NusbT(null)Cnintendo,hollywood-usb-ehci\n");
	/* Too small: the text is counted in full, the line refused. */
	EXPECT_EQ(of_modalias_format(usb->dev.of_node, buf, 10), 42);
	// The 42 characters and the newline do not fit in 20 bytes, and this function reports an error
	// where the formatter above returns the needed length.
	EXPECT_EQ(of_device_modalias_line(&usb->dev, buf, 20), -ENOMEM);
	EXPECT_EQ(of_modalias_format(usb->dev.of_node, nullptr, 5), -EINVAL);
	// Gives back the reference taken by the lookup. The pointer stays good below because the
	// device is still registered.
	put_device(&usb->dev);

	uevent_environment env = {};
	ASSERT_EQ(platform_bus_uevent(&usb->dev, &env), 0);
	(void)of_device_uevent_vars(&usb->dev, &env);
	// envp_idx is the number of strings written so far, so this copies exactly the filled part, in
	// the order the two calls added it.
	std::vector<std::string> vars(env.envp, env.envp + env.envp_idx);
	EXPECT_EQ(vars, (std::vector<std::string>{
			    "MODALIAS=of:NusbT(null)Cnintendo,hollywood-usb-ehci", "OF_NAME=usb",
			    "OF_FULLNAME=/soc/usb@d040000",
			    "OF_COMPATIBLE_0=nintendo,hollywood-usb-ehci", "OF_COMPATIBLE_N=1"}));
	// The tree is a local of this test and is gone before TearDown runs, while the devices point
	// at its nodes, so they must be dropped here.
	drop_platform_devices();
}

TEST_F(Platform, BootDisplays)
{
	// Four display nodes, all but fb@2 marked as opened. With boot set, fb@3 is marked as the boot
	// display as well.
	auto tree = [](blob &b, bool boot) {
		b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
		for (const char *name : {"fb@1", "fb@2", "fb@3", "fb@4"}) {
			b.begin(name).str("device_type", "display");
			if (strcmp(name, "fb@2"))
				b.raw("norva,opened", nullptr, 0);
			if (boot && !strcmp(name, "fb@3"))
				b.raw("norva,boot-display", nullptr, 0);
			b.end();
		}
		b.end();
		return b.finish();
	};
	{
		// The inner scope ends the first tree before the second is built.
		blob b;
		test_tree t(tree(b, false));
		ASSERT_EQ(of_platform_displays_init(), 0);
		/* fb@2 is not opened; the third opened one gets the number 2. */
		EXPECT_EQ(platform_names(), (std::vector<std::string>{
						"of-display.0", "of-display.1", "of-display.2"}));
		EXPECT_EQ(of_platform_device_for_node(t.path("/fb@4"))->dev.of_node,
			  t.path("/fb@4"));
		put_device(&of_platform_device_for_node(t.path("/fb@4"))->dev);
		drop_platform_devices();
	}
	blob b;
	test_tree t(tree(b, true));
	ASSERT_EQ(of_platform_displays_init(), 0);
	// The boot display, fb@3, is made first and takes the bare name; the other opened ones, fb@1
	// and fb@4, are then numbered from 1.
	EXPECT_EQ(platform_names(),
		  (std::vector<std::string>{"of-display", "of-display.1", "of-display.2"}));
	drop_platform_devices();
}

TEST_F(Platform, AutomaticIdsAreReused)
{
	auto make = [](int id) {
		platform_device *p = platform_device_new("gpio-leds", id);
		EXPECT_EQ(platform_device_insert(p), 0);
		return p;
	};
	// Declarators are initialised left to right, so a takes id 0 and b id 1.
	platform_device *a = make(PLATFORM_DEVID_AUTO), *b = make(PLATFORM_DEVID_AUTO);
	EXPECT_STREQ(dev_name(&a->dev), "gpio-leds.0.auto");
	EXPECT_STREQ(dev_name(&b->dev), "gpio-leds.1.auto");
	platform_device *bare = make(PLATFORM_DEVID_NONE);
	EXPECT_STREQ(dev_name(&bare->dev), "gpio-leds");
	/* A second bare one collides on the name. */
	platform_device *clash = platform_device_new("gpio-leds", PLATFORM_DEVID_NONE);
	EXPECT_EQ(platform_device_insert(clash), -EEXIST);
	// A failed insertion leaves the device with its caller. It was never registered, so it is
	// dropped and not unregistered.
	platform_device_drop(clash);
	platform_device_unregister(a);
	// Unregistering a gave back id 0 while b still holds 1, so the new device gets 0 and not 2.
	platform_device *c = make(PLATFORM_DEVID_AUTO);
	EXPECT_STREQ(dev_name(&c->dev), "gpio-leds.0.auto");
	// An id chosen by the caller has no ".auto" suffix, so it cannot clash with an automatic name
	// of the same number.
	platform_device *n = make(3);
	EXPECT_STREQ(dev_name(&n->dev), "gpio-leds.3");
}

// Registers a device from a filled-in template in one call, then makes a second call fail half way
// to see that it cleans up.
TEST_F(Platform, RegisterFromTemplate)
{
	resource res = {.start = 0x0d300000,
			.end = 0x0d3000ff,
			.name = "regs",
			.flags = IORESOURCE_MEM,
			.desc = 0,
			.parent = nullptr,
			.sibling = nullptr,
			.child = nullptr};
	const u32 data = 0x1234;
	platform_device_template tpl = {};
	tpl.name = "alarm";
	tpl.id = PLATFORM_DEVID_AUTO;
	tpl.res = &res;
	tpl.num_res = 1;
	tpl.data = &data;
	tpl.size_data = sizeof(data);
	tpl.dma_mask = 0xffffff;
	platform_device *p = platform_device_register_full(&tpl);
	ASSERT_FALSE(is_error_ptr(p));
	EXPECT_STREQ(dev_name(&p->dev), "alarm.0.auto");
	/* Copies, claimed in the memory tree under the given name. */
	EXPECT_NE(p->resources, &res);
	// A parent in the resource tree means that the range has been claimed.
	EXPECT_EQ(p->resources[0].parent, &iomem_resource);
	EXPECT_NE(p->dev.platform_data, &data);
	EXPECT_EQ(*static_cast<u32 *>(p->dev.platform_data), data);
	EXPECT_EQ(*p->dev.dma_mask, 0xffffffull);
	EXPECT_EQ(p->dev.coherent_dma_mask, 0xffffffull);
	/* The same range again: the claim fails and nothing is left registered. */
	tpl.name = "again";
	platform_device *q = platform_device_register_full(&tpl);
	EXPECT_EQ(q, error_ptr<platform_device>(-EBUSY));
	// Alarm holds automatic id 0, so with ids shared between names this device would have been
	// number 1.
	EXPECT_FALSE(sys_has("devices/platform/again.1.auto"));
	platform_device_unregister(p);
	// Only the device's copy was linked into the resource tree; the template's own entry was left
	// alone.
	EXPECT_EQ(res.parent, nullptr);
}

// Calls the bus match directly on a device that is never inserted, so no driver is registered and
// no probe runs. The order seen is override, device tree, id table, then plain name.
TEST_F(Platform, MatchOrder)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("node").str("compatible", "test,thing").end().end();
	test_tree t(b.finish());
	static constexpr of_match_entry thing_ids[] = {{"", "", "test,thing", nullptr}, {}};
	// The entry with the empty name ends the table.
	static constexpr platform_device_id ids[] = {{"other", 0}, {"widget", 7}, {"", 0}};
	platform_device *p = platform_device_new("widget", PLATFORM_DEVID_NONE);
	platform_device_set_of_node(p, t.path("/node"));
	platform_driver by_tree = make_driver("by-tree", probe_ok, thing_ids);
	platform_driver by_table = make_driver("by-table", probe_ok, nullptr, ids);
	platform_driver by_name = make_driver("widget", probe_ok);
	platform_driver unrelated = make_driver("unrelated", probe_ok);
	// Without an override each way of matching works by itself. With one, just the driver it names
	// matches: by_tree is refused although its compatible string fits, and unrelated is accepted
	// although nothing else about it does.
	struct {
		const char *override_text;
		platform_driver *drv;
		int want;
	} cases[] = {
	    {nullptr, &by_tree, 1},   {nullptr, &by_table, 1},    {nullptr, &by_name, 1},
	    {nullptr, &unrelated, 0}, {"unrelated", &by_tree, 0}, {"unrelated", &unrelated, 1},
	};
	for (auto &c : cases) {
		if (c.override_text)
			ASSERT_EQ(device_driver_override_set(&p->dev, c.override_text, 20), 0);
		EXPECT_EQ(platform_bus_match(&p->dev, &c.drv->drv), c.want) << c.drv->drv.name;
		// A lone newline clears the override, so the next case starts without one.
		ASSERT_EQ(device_driver_override_set(&p->dev, "\n", 1), 0);
	}
	EXPECT_EQ(p->dev.driver_override, nullptr);
	/* The id table matched and recorded its entry; a table without the name refuses. */
	EXPECT_EQ(p->id_entry, &ids[1]);
	static constexpr platform_device_id none[] = {{"other", 0}, {"", 0}};
	// This driver bears the device's own name, yet it does not match: once a driver has an id
	// table, the name is not tried as a fallback.
	platform_driver table_only = make_driver("widget", probe_ok, nullptr, none);
	EXPECT_EQ(platform_bus_match(&p->dev, &table_only.drv), 0);
	// Both a missing text and a length of 4095 are refused, and the override is left unset.
	EXPECT_EQ(device_driver_override_set(&p->dev, nullptr, 0), -EINVAL);
	EXPECT_EQ(device_driver_override_set(&p->dev, "x", 4095), -EINVAL);
	platform_device_drop(p);
}

int probe_defers(platform_device *)
{
	return -EPROBE_DEFER;
}

// A driver may forbid deferral; its probe's -EPROBE_DEFER is then a final failure. The same device
// then serves for the interrupt lookups.
TEST_F(Platform, ForbiddenDeferralAndInterrupts)
{
	printk_capture cap;
	platform_driver strict = make_driver("strict", probe_defers);
	strict.prevent_deferred_probe = 1;
	// The driver is registered before the device, so the probe runs inside the insertion below.
	// That insertion still succeeds; the device is merely left unbound.
	ASSERT_EQ(__platform_driver_register(&strict, nullptr, nullptr), 0);
	platform_device *p = platform_device_new("strict", PLATFORM_DEVID_NONE);
	// An interrupt resource holding number 0, which the lookup must reject as invalid.
	resource res[] = {{.start = 0,
			   .end = 0,
			   .name = nullptr,
			   .flags = IORESOURCE_IRQ,
			   .desc = 0,
			   .parent = nullptr,
			   .sibling = nullptr,
			   .child = nullptr}};
	ASSERT_EQ(platform_device_copy_resources(p, res, 1), 0);
	ASSERT_EQ(platform_device_insert(p), 0);
	EXPECT_EQ(p->dev.driver, nullptr);
	EXPECT_NE(cap.text().find("strict strict: probe deferral not supported"),
		  std::string::npos);
	// The refusal is logged once: the general probe failure message must not follow it.
	EXPECT_EQ(cap.text().find("probe with driver"), std::string::npos);
	EXPECT_TRUE(list_empty(&p->dev.core->deferred_probe));

	// Index 0 exists but holds the invalid number 0, so -EINVAL; index 1 has no resource, so
	// -ENXIO.
	EXPECT_EQ(platform_irq_lookup_optional(p, 0), -EINVAL);
	EXPECT_NE(cap.text().find("0 is an invalid IRQ number"), std::string::npos);
	EXPECT_EQ(platform_irq_lookup_optional(p, 1), -ENXIO);
	// The captured text only grows, so this check for silence must come before the reporting
	// variant logs the very same message.
	EXPECT_EQ(cap.text().find("IRQ index 1 not found"), std::string::npos);
	EXPECT_EQ(platform_get_irq_reported(p, 1), -ENXIO);
	EXPECT_NE(cap.text().find("IRQ index 1 not found"), std::string::npos);
	platform_driver_unregister(&strict);
}

TEST_F(Platform, ClaimConflictUndoesEverything)
{
	printk_capture cap;
	// The end is inclusive: start 0x0d100000 with size 0x100 ends at 0x0d1000ff.
	auto mem = [](u32 start, u32 size) {
		return resource{.start = start,
				.end = start + size - 1,
				.name = nullptr,
				.flags = IORESOURCE_MEM,
				.desc = 0,
				.parent = nullptr,
				.sibling = nullptr,
				.child = nullptr};
	};
	platform_device *first = platform_device_new("first", PLATFORM_DEVID_AUTO);
	resource one[] = {mem(0x0d100000, 0x100)};
	ASSERT_EQ(platform_device_copy_resources(first, one, 1), 0);
	ASSERT_EQ(platform_device_insert(first), 0);
	// A resource without a name takes that of its device.
	EXPECT_STREQ(first->resources[0].name, "first.0.auto");

	platform_device *second = platform_device_new("second", PLATFORM_DEVID_AUTO);
	// The first range is free. The second, 0x0d100080 to 0x0d10008f, lies inside the one claimed
	// above, so the insertion fails after one claim has succeeded.
	resource two[] = {mem(0x0d200000, 0x100), mem(0x0d100080, 0x10)};
	ASSERT_EQ(platform_device_copy_resources(second, two, 2), 0);
	EXPECT_EQ(platform_device_insert(second), -EBUSY);
	EXPECT_NE(cap.text().find("failed to claim resource 1"), std::string::npos);
	// The claim that had succeeded is released, and the automatic id is given back, leaving the
	// device as it was before the call.
	EXPECT_EQ(second->resources[0].parent, nullptr);
	EXPECT_EQ(second->id, PLATFORM_DEVID_AUTO);
	EXPECT_FALSE(second->id_auto);
	/* The range the failed insertion had claimed is free again. */
	platform_device *third = platform_device_new("third", PLATFORM_DEVID_NONE);
	resource three[] = {mem(0x0d200000, 0x100)};
	ASSERT_EQ(platform_device_copy_resources(third, three, 1), 0);
	EXPECT_EQ(platform_device_insert(third), 0);
	// It never got onto the bus, so TearDown would not find it.
	platform_device_drop(second);
}

TEST_F(Platform, DriverArrayIsAllOrNothing)
{
	printk_capture cap;
	platform_driver a = make_driver("array-a", probe_ok), b = make_driver("array-b", probe_ok);
	platform_driver dup = make_driver("array-a", probe_ok);
	// The third driver has the name of the first, so it is refused when the other two are already
	// registered, and those must be taken back.
	platform_driver *const drivers[] = {&a, &b, &dup};
	EXPECT_EQ(platform_register_driver_array(drivers, 3, nullptr, nullptr), -EBUSY);
	EXPECT_NE(cap.text().find("failed to register platform driver"), std::string::npos);
	EXPECT_EQ(bus_driver_lookup("array-a", &platform_bus_type), nullptr);
	EXPECT_EQ(bus_driver_lookup("array-b", &platform_bus_type), nullptr);
	platform_driver *const good[] = {&a, &b};
	// The same objects can be registered again, which shows that the undo left nothing behind in
	// them.
	EXPECT_EQ(platform_register_driver_array(good, 2, nullptr, nullptr), 0);
	EXPECT_NE(bus_driver_lookup("array-b", &platform_bus_type), nullptr);
	platform_driver_unregister(&b);
	platform_driver_unregister(&a);
}

/* A driver whose probe, the first time, binds another device and then defers. */
platform_device *late_device;
// The driver to register from inside waits_probe. It is cleared on first use, which is what makes
// the second probe succeed.
platform_driver *late_driver;
int waits_probe(platform_device *)
{
	journal.push_back("waits");
	if (late_device && late_driver) {
		platform_driver *d = late_driver;
		late_driver = nullptr;
		EXPECT_EQ(__platform_driver_register(d, nullptr, nullptr), 0);
		// Records the text as the reason for the deferral and returns the error it was given.
		return dev_err_probe(&late_device->dev, -EPROBE_DEFER, "supplier %s missing\n",
				     "clk");
	}
	return 0;
}

// Covers the gap in which a supplier binds while its consumer is still probing. The consumer is
// not yet on the pending list at that moment, so the bind alone would not wake it and it could
// wait for ever.
TEST_F(Platform, DeferredDeviceRetriedAfterABindDuringItsProbe)
{
	printk_capture cap;
	// Retries have to be on before the first bind, since the test depends on a bind triggering
	// one.
	deferred_probe_enable();
	platform_device *other = platform_device_new("other", PLATFORM_DEVID_NONE);
	// Neither device has a driver yet, so nothing is probed until the waiter's driver is
	// registered.
	ASSERT_EQ(platform_device_insert(other), 0);
	platform_device *waiter = platform_device_new("waiter", PLATFORM_DEVID_NONE);
	ASSERT_EQ(platform_device_insert(waiter), 0);
	platform_driver other_drv = make_driver("other", probe_ok);
	platform_driver waiter_drv = make_driver("waiter", waits_probe);
	late_device = waiter;
	late_driver = &other_drv;
	/* The other driver binds inside the waiter's probe, before the waiter defers. */
	ASSERT_EQ(__platform_driver_register(&waiter_drv, nullptr, nullptr), 0);
	EXPECT_EQ(waiter->dev.driver, nullptr);
	EXPECT_EQ(other->dev.driver, &other_drv.drv);
	EXPECT_STREQ(waiter->dev.core->deferral_reason, "waiter: supplier clk missing\n");
	/* The re-trigger moved it to the active list: one retry pass binds it. */
	deferred_probe_retry_pass();
	EXPECT_EQ(waiter->dev.driver, &waiter_drv.drv);
	// First probe of the waiter, the bind nested in it, then the retry.
	EXPECT_EQ(journal, (std::vector<std::string>{"waits", "probe other", "waits"}));
	// A successful bind clears the stored reason.
	EXPECT_EQ(waiter->dev.core->deferral_reason, nullptr);
	late_device = nullptr;
	platform_driver_unregister(&waiter_drv);
	platform_driver_unregister(&other_drv);
}

int defers_quietly(platform_device *)
{
	return -EPROBE_DEFER;
}

int defers_with_reason(platform_device *pdev)
{
	return dev_err_probe(&pdev->dev, -EPROBE_DEFER, "no regulator\n");
}

// A device that deferred without giving a reason is reported as unknown, one that used
// dev_err_probe with its text. The second half checks how the timeout option is read and how the
// timer moves.
TEST_F(Platform, TimeoutReportAndOptions)
{
	printk_capture cap;
	platform_device *quiet = platform_device_new("quiet", PLATFORM_DEVID_NONE);
	platform_device *loud = platform_device_new("loud", PLATFORM_DEVID_NONE);
	ASSERT_EQ(platform_device_insert(quiet), 0);
	ASSERT_EQ(platform_device_insert(loud), 0);
	platform_driver q = make_driver("quiet", defers_quietly);
	platform_driver l = make_driver("loud", defers_with_reason);
	ASSERT_EQ(__platform_driver_register(&q, nullptr, nullptr), 0);
	ASSERT_EQ(__platform_driver_register(&l, nullptr, nullptr), 0);
	deferred_probe_pending_report();
	EXPECT_NE(cap.text().find("platform quiet: deferred probe pending: (reason unknown)"),
		  std::string::npos);
	EXPECT_NE(cap.text().find("platform loud: deferred probe pending: loud: no regulator"),
		  std::string::npos);

	char zero[] = "0";
	// The return value 1 says that the option was handled, not that its value was good: the
	// unreadable one below gives 1 too.
	EXPECT_EQ(deferred_probe_timeout_option(zero), 1);
	deferred_probe_timeout_arm();
	// A timeout of 0 means that arming starts no timer.
	EXPECT_FALSE(deferred_probe_timeout_pending());
	// Puts the default timeout back, so that the bad option below is tried against it and not
	// against 0.
	deferred_probe_reset();
	char bad[] = "soon";
	EXPECT_EQ(deferred_probe_timeout_option(bad), 1); /* the default stays */
	deferred_probe_timeout_arm();
	EXPECT_TRUE(deferred_probe_timeout_pending());
	unsigned long first = deferred_probe_timeout_expiry();
	jiffies = jiffies + 500;
	/* A driver registered meanwhile pushes the timeout a full period out. */
	platform_driver late = make_driver("late", probe_ok);
	ASSERT_EQ(__platform_driver_register(&late, nullptr, nullptr), 0);
	// The expiry is the current time plus the full period. Time moved on by 500 before the
	// registration, so the new expiry lies exactly 500 later.
	EXPECT_EQ(deferred_probe_timeout_expiry(), first + 500);
	platform_driver_unregister(&late);
	platform_driver_unregister(&l);
	platform_driver_unregister(&q);
}

TEST_F(Platform, AsynchronousProbeNames)
{
	driver d = {};
	d.name = "gcn-rsw";
	driver other = {};
	other.name = "hlwd-ipc";
	char star[] = "*,gcn-rsw";
	(void)driver_async_probe_option(star);
	// With a star in the list every driver probes asynchronously except those named.
	EXPECT_FALSE(driver_wants_async_probe(&d));
	EXPECT_TRUE(driver_wants_async_probe(&other));
	char only[] = "gcn-rsw";
	(void)driver_async_probe_option(only);
	// Without the star the meaning turns round: only the named drivers are asynchronous. The new
	// list replaces the old one.
	EXPECT_TRUE(driver_wants_async_probe(&d));
	EXPECT_FALSE(driver_wants_async_probe(&other));
	other.probe_type = 1;
	d.probe_type = 2;
	// A driver's own probe_type beats the list: 1 asks for asynchronous probing though the name is
	// absent, 2 refuses it though the name is listed.
	EXPECT_TRUE(driver_wants_async_probe(&other));
	EXPECT_FALSE(driver_wants_async_probe(&d));
	printk_capture cap;
	std::string longer(300, 'a');
	(void)driver_async_probe_option(longer.data());
	EXPECT_NE(cap.text().find("Too long list of driver names"), std::string::npos);
}

int syncs;
void count_sync(device *)
{
	syncs++;
}

TEST_F(Platform, StateSyncedAndIterators)
{
	platform_driver drv = make_driver("synced", probe_ok);
	drv.drv.sync_state = count_sync;
	ASSERT_EQ(__platform_driver_register(&drv, nullptr, nullptr), 0);
	platform_device *p = platform_device_new("synced", PLATFORM_DEVID_NONE);
	ASSERT_EQ(platform_device_insert(p), 0);
	// The file exists because the bound driver has a sync_state callback.
	ASSERT_TRUE(sys_has("devices/platform/synced/state_synced"));
	syncs = 0;
	/* A write to the file, through the device's attribute operations. */
	kernfs_node *kn = sys_node("devices/platform/synced/state_synced");
	// The node's owner data is the attribute itself, which the store operation needs to find its
	// handler.
	auto *attr = static_cast<sysfs_attribute *>(kn->owner_data);
	auto store = [&](const char *text) {
		return dev_sysfs_ops.store(&p->dev.object, attr, text, strlen(text));
	};
	// The text must be exactly "1"; even a trailing newline is refused. Success returns the number
	// of bytes taken, here 1.
	EXPECT_EQ(store("1\n"), -EINVAL);
	EXPECT_EQ(store("1"), 1);
	EXPECT_EQ(syncs, 1);
	// The state can be synced once per bind: the second write fails and the callback is not run
	// again.
	EXPECT_EQ(store("1"), -EINVAL);
	EXPECT_EQ(syncs, 1);
	platform_driver_unregister(&drv);
	// The file goes with the driver, while the device itself is still registered.
	EXPECT_FALSE(sys_has("devices/platform/synced/state_synced"));

	// For a bus that was never registered the iterators give -EINVAL without calling back, so
	// calls stays 0, and the search finds nothing.
	static const bus_type never = {.name = "never-registered"};
	int calls = 0;
	EXPECT_EQ(bus_iterate_devices(&never, nullptr, &calls,
				      [](device *, void *c) { return ++*static_cast<int *>(c); }),
		  -EINVAL);
	EXPECT_EQ(bus_iterate_drivers(&never, nullptr, &calls,
				      [](driver *, void *c) { return ++*static_cast<int *>(c); }),
		  -EINVAL);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(bus_find_device(&never, nullptr, nullptr, device_match_every), nullptr);
	EXPECT_FALSE(bus_registered(&never));
}

int faux_fails(faux_device *)
{
	return -EIO;
}

TEST_F(Platform, FauxAndSimpleBus)
{
	static const faux_device_callbacks failing = {faux_fails, nullptr};
	// A faux device whose probe fails is of no use to its creator, so creation returns null and
	// takes the device away again.
	EXPECT_EQ(faux_device_create("faulty", nullptr, &failing), nullptr);
	EXPECT_FALSE(sys_has("devices/faux/faulty"));
	faux_device *ok = faux_device_create("fine", nullptr, nullptr);
	ASSERT_NE(ok, nullptr);
	EXPECT_TRUE(sys_has("devices/faux/fine"));
	{
		printk_capture cap;
		EXPECT_EQ(faux_device_create("fine", nullptr, nullptr), nullptr);
		EXPECT_NE(cap.text().find("device_add for faux device 'fine' failed"),
			  std::string::npos);
	}
	faux_device_destroy(ok);
	EXPECT_FALSE(sys_has("devices/faux/fine"));

	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("plain").str("compatible", "simple-bus").cells("#address-cells", {1});
	b.cells("#size-cells", {1}).raw("ranges", nullptr, 0);
	b.begin("kid@d000000").str("compatible", "test,kid").cells("reg", {0x0d000000, 4}).end();
	b.end();
	// Two strings in one property, so it is written raw: 10 characters and a null, twice, make 22
	// bytes.
	b.begin("specific").raw("compatible", "vendor,bus\0simple-bus", 22).end();
	b.end();
	test_tree t(b.finish());
	ASSERT_EQ(simple_pm_bus_driver_init(), 0);
	// Without a match table only the root's children get devices and none is treated as a bus to
	// descend into, so a device for kid could come from the driver alone.
	ASSERT_EQ(of_populate_platform_devices(nullptr, nullptr, nullptr, nullptr), 0);
	platform_device *plain = of_platform_device_for_node(t.path("/plain"));
	platform_device *specific = of_platform_device_for_node(t.path("/specific"));
	ASSERT_NE(plain, nullptr);
	ASSERT_NE(specific, nullptr);
	/* "simple-bus" first binds, bus only: its child is not populated by the driver. */
	EXPECT_EQ(plain->dev.driver, &simple_pm_bus_driver.drv);
	EXPECT_EQ(of_platform_device_for_node(t.path("/plain/kid@d000000")), nullptr);
	/* A vendor string first: refused with -ENODEV, left unbound and silent. */
	EXPECT_EQ(specific->dev.driver, nullptr);
	// Binding by hand brings out the probe's error, which the ordinary path does not hand to
	// anyone.
	EXPECT_EQ(device_bind_to_driver(&simple_pm_bus_driver.drv, &specific->dev), -ENODEV);
	put_device(&plain->dev);
	put_device(&specific->dev);
	// The devices go while the tree their nodes belong to still exists.
	drop_platform_devices();
	platform_driver_unregister(&simple_pm_bus_driver);
}

} // namespace
