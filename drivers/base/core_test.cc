/*
 * The device core over the real settings file system: a fake bus with
 * drivers that answer as told, a fake class, the event recorder and the
 * bus notifier, failures injected at each step of adding a device, then
 * binding, messages and their tags, classes, shutdown, moves and renames,
 * and the system-core hooks.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/uevent_hooks.h>
#include <norva/blkdev.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/fwnode.h>
#include <norva/kernfs.h>
#include <norva/netdevice.h>
#include <norva/slab.h>
#include <norva/syscore.h>

#include "../../kernel/printk/printk_ringbuffer.h"
#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"

namespace
{

std::vector<std::string> journal;

void record_event(const char *msg, size_t)
{
	journal.push_back(std::string("event ") + msg);
}

void driver_model_ready()
{
	sysfs_ready();
	static bool done;
	if (done)
		return;
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(classes_init(), 0);
	done = true;
}

/* The node at a path under /sys ("devices/virtual/x"), or null. */
kernfs_node *sys_node(const std::string &path)
{
	kernfs_node *kn = sysfs_root_node();
	size_t at = 0;
	while (kn && at < path.size()) {
		size_t end = path.find('/', at);
		std::string comp =
		    path.substr(at, end == std::string::npos ? std::string::npos : end - at);
		kernfs_node *next = kernfs_lookup_child_ns(kn, comp.c_str(), nullptr);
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

/* The fake bus: a driver matches a device whose name starts with the driver's name. */
int fake_match(device *dev, const driver *drv)
{
	const char *want = static_cast<const char *>(drv->mod_name);
	if (want && !strcmp(want, "defer"))
		return -EPROBE_DEFER;
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

std::vector<std::string> shutdowns;

void bus_shutdown_hook(device *dev)
{
	shutdowns.push_back(std::string("bus ") + dev_name(dev));
}

const bus_type fake_bus = {.name = "fake", .match = fake_match};
const bus_type shut_bus = {.name = "shut", .shutdown = bus_shutdown_hook};

int probe_result;

int fake_probe(device *dev)
{
	journal.push_back(std::string("probe ") + dev->driver->name + " " + dev_name(dev));
	return probe_result;
}

void fake_remove(device *dev)
{
	journal.push_back(std::string("remove ") + dev_name(dev));
}

void driver_shutdown_hook(device *dev)
{
	shutdowns.push_back(std::string("driver ") + dev_name(dev));
}

int notify(notifier_entry *, unsigned long event, void *data)
{
	auto *dev = static_cast<device *>(data);
	static const char *names[] = {"",
				      "add_device",
				      "del_device",
				      "removed_device",
				      "bind_driver",
				      "bound_driver",
				      "unbind_driver",
				      "unbound_driver",
				      "driver_not_bound"};
	std::string line = std::string("notify ") + names[event];
	if (event == BUS_EVENT_ADD_DEVICE)
		line += dev->object.dir && kernfs_lookup_child_ns(dev->object.dir, "power", nullptr)
			    ? " (power)"
			    : " (no power)";
	journal.push_back(line);
	return 0;
}

void free_device(device *dev)
{
	kfree(dev);
}

device *new_device(const char *name, const bus_type *bus = &fake_bus)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->bus = bus;
	dev->release = free_device;
	if (name)
		EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	return dev;
}

class Devices : public ::testing::Test
{
protected:
	void SetUp() override
	{
		driver_model_ready();
		journal.clear();
		probe_result = 0;
		ASSERT_EQ(bus_register(&fake_bus), 0);
	}
	void TearDown() override
	{
		host_uevent_recorder_set(nullptr);
		bus_unregister(&fake_bus);
		EXPECT_FALSE(sys_has("bus/fake"));
	}
};

TEST_F(Devices, AddOrderSeenByNotifierAndRecorder)
{
	notifier_entry nb = {notify, nullptr, 0};
	ASSERT_EQ(bus_register_notifier(&fake_bus, &nb), 0);
	driver drv = {};
	drv.name = "dev";
	drv.bus = &fake_bus;
	drv.probe = fake_probe;
	drv.remove = fake_remove;
	ASSERT_EQ(driver_register(&drv), 0);
	host_uevent_recorder_set(record_event);
	journal.clear();
	device *dev = new_device("dev0");
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(journal, (std::vector<std::string>{
			       "notify add_device (power)",
			       "event add@/devices/dev0",
			       "notify bind_driver",
			       "probe dev dev0",
			       "notify bound_driver",
			       "event bind@/devices/dev0",
			   }));
	EXPECT_TRUE(sys_has("devices/dev0/driver"));
	EXPECT_TRUE(sys_has("bus/fake/devices/dev0"));
	EXPECT_TRUE(sys_has("bus/fake/drivers/dev/dev0"));
	journal.clear();
	device_unregister(dev);
	EXPECT_EQ(journal, (std::vector<std::string>{
			       "notify del_device",
			       "notify unbind_driver",
			       "remove dev0",
			       "notify unbound_driver",
			       "event unbind@/devices/dev0",
			       "notify removed_device",
			       "event remove@/devices/dev0",
			   }));
	driver_unregister(&drv);
	bus_unregister_notifier(&fake_bus, &nb);
	EXPECT_FALSE(sys_has("devices/dev0"));
}

/* A group that makes a file the core makes itself: the later one fails. */
device_attr_file clash_attr = {
    {"uevent", 0444}, [](device *, device_attr_file *, char *) -> ssize_t { return 0; }, nullptr};
sysfs_attribute *clash_attrs[] = {&clash_attr.attr, nullptr};
const sysfs_attribute_group clash_group = {nullptr, nullptr,     nullptr,
					   nullptr, clash_attrs, nullptr};
const sysfs_attribute_group *const clash_groups[] = {&clash_group, nullptr};
device_attr_file power_attr = {
    {"x", 0444}, [](device *, device_attr_file *, char *) -> ssize_t { return 0; }, nullptr};
sysfs_attribute *power_attrs[] = {&power_attr.attr, nullptr};
const sysfs_attribute_group power_clash = {"power", nullptr,     nullptr,
					   nullptr, power_attrs, nullptr};
const sysfs_attribute_group *const power_groups[] = {&power_clash, nullptr};
device_attr_file dev_clash_attr = {
    {"dev", 0444}, [](device *, device_attr_file *, char *) -> ssize_t { return 0; }, nullptr};
sysfs_attribute *dev_clash_attrs[] = {&dev_clash_attr.attr, nullptr};
const sysfs_attribute_group dev_clash = {nullptr, nullptr,         nullptr,
					 nullptr, dev_clash_attrs, nullptr};
const sysfs_attribute_group *const dev_groups[] = {&dev_clash, nullptr};

const device_class unregistered_class = {.name = "nowhere"};
const bus_type unregistered_bus = {.name = "nobus"};

TEST_F(Devices, AFailedStepLeavesNoDirectoryAndNoReference)
{
	struct row {
		const char *step;
		const device_class *cls;
		const bus_type *bus;
		const sysfs_attribute_group *const *groups;
		dev_number devt;
	} rows[] = {
	    {"9: class links", &unregistered_class, nullptr, nullptr, 0},
	    {"10: attribute groups", nullptr, nullptr, clash_groups, 0},
	    {"11: the bus", nullptr, &unregistered_bus, nullptr, 0},
	    {"12: the power group", nullptr, nullptr, power_groups, 0},
	    {"14: the dev file", nullptr, nullptr, dev_groups, dev_make(240, 1)},
	};
	device *parent = new_device("parent", nullptr);
	ASSERT_EQ(device_add(parent), 0);
	unsigned parent_refs = refcount_read(&parent->object.count);
	for (const row &r : rows) {
		printk_capture cap;
		device *dev = new_device("child", r.bus);
		dev->parent = parent;
		dev->cls = r.cls;
		dev->groups = r.groups;
		dev->devt = r.devt;
		EXPECT_LT(device_add(dev), 0) << r.step;
		EXPECT_FALSE(sys_has("devices/parent/child")) << r.step;
		EXPECT_FALSE(sys_has("dev/char/240:1")) << r.step;
		EXPECT_EQ(refcount_read(&dev->object.count), 1u) << r.step;
		EXPECT_EQ(refcount_read(&parent->object.count), parent_refs) << r.step;
		EXPECT_EQ(dev->core, nullptr) << r.step;
		put_device(dev);
	}
	device_unregister(parent);
}

TEST_F(Devices, Naming)
{
	device *nameless = new_device(nullptr, nullptr);
	EXPECT_EQ(device_add(nameless), -EINVAL);
	EXPECT_EQ(nameless->core, nullptr);
	put_device(nameless);

	const bus_type named_bus = {.name = "named", .dev_name = "unit"};
	ASSERT_EQ(bus_register(&named_bus), 0);
	device *numbered = new_device(nullptr, &named_bus);
	numbered->id = 4;
	ASSERT_EQ(device_add(numbered), 0);
	EXPECT_STREQ(dev_name(numbered), "unit4");
	device_unregister(numbered);
	bus_unregister(&named_bus);

	device *both = new_device("early", nullptr);
	both->init_name = "initial";
	ASSERT_EQ(device_add(both), 0);
	EXPECT_STREQ(dev_name(both), "initial");
	EXPECT_EQ(both->init_name, nullptr);
	EXPECT_TRUE(sys_has("devices/initial"));
	device_unregister(both);

	device *slash = new_device("a/b", nullptr);
	EXPECT_STREQ(dev_name(slash), "a!b");
	u16 mode = 0;
	u32 uid = 0, gid = 0;
	char *tmp;
	EXPECT_STREQ(device_devnode_name(slash, &mode, &uid, &gid, &tmp), "a/b");
	kfree(tmp);
	put_device(slash);
}

TEST_F(Devices, NoReleaseHookWarnsAndFreesNothing)
{
	static device dev;
	device_initialize(&dev);
	EXPECT_EQ(dev_set_name(&dev, "static"), 0);
	printk_capture cap;
	put_device(&dev);
	EXPECT_TRUE(cap.contains("Device 'static' does not have a release() function"))
	    << cap.text();
	get_device(nullptr);
	put_device(nullptr);
}

const device_class fake_class = {.name = "fakecls"};

TEST(FirmwareNodes, SecondaryAndPrimaryChains)
{
	fwnode a = {}, b = {}, c = {};
	device dev = {};
	device_set_secondary_fwnode(&dev, &a);
	EXPECT_EQ(dev.fwnode, &a) << "no primary: the node becomes the device's";
	EXPECT_TRUE(is_error_ptr(a.secondary));
	device_set_primary_fwnode(&dev, &b);
	EXPECT_EQ(dev.fwnode, &b);
	EXPECT_EQ(b.secondary, &a);
	device_set_secondary_fwnode(&dev, &c);
	EXPECT_EQ(b.secondary, &c) << "behind the primary";
	device_set_primary_fwnode(&dev, nullptr);
	EXPECT_EQ(dev.fwnode, &c);
	EXPECT_EQ(b.secondary, nullptr);
	device_set_primary_fwnode(&dev, nullptr);
	EXPECT_EQ(dev.fwnode, nullptr) << "a lone secondary is simply cleared";
}

TEST_F(Devices, GlueDirectoryAndNumberLinks)
{
	ASSERT_EQ(class_register(&fake_class), 0);
	device *parent = new_device("host", nullptr);
	ASSERT_EQ(device_add(parent), 0);
	device *a = device_create(&fake_class, parent, dev_make(240, 7), nullptr, "a");
	device *b = device_create(&fake_class, parent, 0, nullptr, "b");
	ASSERT_FALSE(is_error_ptr(a));
	ASSERT_FALSE(is_error_ptr(b));
	EXPECT_TRUE(sys_has("devices/host/fakecls/a/dev"));
	EXPECT_TRUE(sys_has("devices/host/fakecls/b"));
	EXPECT_FALSE(sys_has("devices/host/fakecls/b/dev"));
	EXPECT_TRUE(sys_has("dev/char/240:7"));
	EXPECT_TRUE(sys_has("class/fakecls/a"));
	EXPECT_TRUE(sys_has("devices/host/fakecls/a/subsystem"));
	EXPECT_TRUE(sys_has("devices/host/fakecls/a/device"));
	device_destroy(&fake_class, dev_make(240, 7));
	EXPECT_FALSE(sys_has("dev/char/240:7"));
	EXPECT_TRUE(sys_has("devices/host/fakecls")) << "b still uses the glue directory";
	device_unregister(b);
	EXPECT_FALSE(sys_has("devices/host/fakecls"));

	ASSERT_EQ(class_register(&disk_class), 0);
	device *disk = device_create(&disk_class, nullptr, dev_make(8, 16), nullptr, "sdb");
	ASSERT_FALSE(is_error_ptr(disk));
	EXPECT_TRUE(sys_has("dev/block/8:16"));
	EXPECT_FALSE(sys_has("dev/char/8:16"));
	EXPECT_TRUE(sys_has("devices/virtual/block/sdb"));
	device_unregister(disk);
	class_unregister(&disk_class);
	device_unregister(parent);
	class_unregister(&fake_class);
	EXPECT_FALSE(sys_has("class/fakecls"));
}

struct fake_driver {
	driver drv;
	explicit fake_driver(const char *name, const char *mode = nullptr)
	{
		drv = {};
		drv.name = name;
		drv.bus = &fake_bus;
		drv.mod_name = mode;
		drv.probe = fake_probe;
		drv.remove = fake_remove;
	}
};

int probe_enodev(device *dev)
{
	journal.push_back(std::string("enodev ") + dev_name(dev));
	return -ENODEV;
}

int probe_eio(device *dev)
{
	journal.push_back(std::string("eio ") + dev_name(dev));
	return -EIO;
}

TEST_F(Devices, ProbeResults)
{
	fake_driver silent("x"), loud("x"), taker("x");
	silent.drv.name = "x-silent";
	loud.drv.name = "x-loud";
	taker.drv.name = "x";
	silent.drv.probe = probe_enodev;
	loud.drv.probe = probe_eio;
	/* Each driver matches the devices whose names begin with its own. */
	ASSERT_EQ(driver_register(&silent.drv), 0);
	ASSERT_EQ(driver_register(&loud.drv), 0);
	ASSERT_EQ(driver_register(&taker.drv), 0);
	printk_capture cap;
	device *dev = new_device("x-silent-loud");
	ASSERT_EQ(device_add(dev), 0);
	/* "x-silent" and "x" match it; "x-loud" does not. */
	EXPECT_EQ(journal,
		  (std::vector<std::string>{"enodev x-silent-loud", "probe x x-silent-loud"}));
	EXPECT_FALSE(cap.contains("failed with error"));
	device_unregister(dev);

	journal.clear();
	device *dev2 = new_device("x-loud0");
	ASSERT_EQ(device_add(dev2), 0);
	EXPECT_EQ(journal, (std::vector<std::string>{"eio x-loud0", "probe x x-loud0"}));
	EXPECT_TRUE(cap.contains("probe with driver x-loud failed with error -5")) << cap.text();
	EXPECT_EQ(dev2->driver, &taker.drv);
	device_unregister(dev2);

	driver_unregister(&taker.drv);
	driver_unregister(&loud.drv);
	driver_unregister(&silent.drv);
}

TEST_F(Devices, ADeferringMatchStopsTheWalk)
{
	fake_driver first("d", "defer"), second("d");
	ASSERT_EQ(driver_register(&first.drv), 0);
	second.drv.name = "d2";
	ASSERT_EQ(driver_register(&second.drv), 0);
	device *dev = new_device("d2-unit");
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_TRUE(journal.empty()) << "the second driver is not tried";
	EXPECT_EQ(dev->driver, nullptr);
	EXPECT_TRUE(dev_flag_test(dev, DEV_FLAG_CAN_MATCH));
	EXPECT_FALSE(list_empty(&dev->core->deferred_probe));
	device_unregister(dev);
	driver_unregister(&second.drv);
	driver_unregister(&first.drv);
}

void leftover(void *)
{
	journal.push_back("leftover released");
}

TEST_F(Devices, LeftoverResourcesRefuseEveryDriver)
{
	fake_driver drv("r");
	ASSERT_EQ(driver_register(&drv.drv), 0);
	device *dev = new_device("r0");
	bus_set_autoprobe(&fake_bus, false);
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(dev->driver, nullptr) << "autoprobe off: nothing bound";
	ASSERT_EQ(__devm_add_action(dev, leftover, nullptr, "leftover"), 0);
	printk_capture cap;
	EXPECT_EQ(device_bind_to_driver(&drv.drv, dev), -EBUSY);
	EXPECT_TRUE(cap.contains("Resources present before probing")) << cap.text();
	(void)devres_drain(dev);
	bus_set_autoprobe(&fake_bus, true);
	EXPECT_EQ(device_attach(dev), 1);
	EXPECT_EQ(dev->driver, &drv.drv);
	device_unregister(dev);
	driver_unregister(&drv.drv);
}

device *early_target;
driver *early_driver;
int early_result;

int probe_on_add(notifier_entry *, unsigned long event, void *data)
{
	if (event == BUS_EVENT_ADD_DEVICE && data == early_target)
		early_result = device_bind_to_driver(early_driver, early_target);
	return 0;
}

TEST_F(Devices, AProbeBeforeTheAddEndsIsDeferred)
{
	fake_driver drv("n");
	bus_set_autoprobe(&fake_bus, false);
	ASSERT_EQ(driver_register(&drv.drv), 0);
	notifier_entry nb = {probe_on_add, nullptr, 0};
	ASSERT_EQ(bus_register_notifier(&fake_bus, &nb), 0);
	device *dev = new_device("n0");
	early_target = dev;
	early_driver = &drv.drv;
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_EQ(early_result, -EAGAIN);
	ASSERT_NE(dev->core->deferral_reason, nullptr);
	EXPECT_STREQ(dev->core->deferral_reason, "fake: Device not ready to probe\n");
	bus_unregister_notifier(&fake_bus, &nb);
	bus_set_autoprobe(&fake_bus, true);
	device_unregister(dev);
	driver_unregister(&drv.drv);
}

TEST_F(Devices, DetachNewestFirstAndRegistrationErrors)
{
	fake_driver drv("k");
	ASSERT_EQ(driver_register(&drv.drv), 0);
	device *devs[3];
	for (int i = 0; i < 3; i++) {
		devs[i] = new_device(("k" + std::to_string(i)).c_str());
		ASSERT_EQ(device_add(devs[i]), 0);
	}
	const driver_attr_file version = {{"version", 0444}, nullptr, nullptr};
	ASSERT_EQ(driver_create_file(&drv.drv, &version), 0);
	EXPECT_TRUE(sys_has("bus/fake/drivers/k/version"));
	EXPECT_TRUE(sys_has("bus/fake/drivers/k/uevent"));
	driver_remove_file(&drv.drv, &version);
	EXPECT_FALSE(sys_has("bus/fake/drivers/k/version"));
	EXPECT_EQ(driver_create_file(nullptr, &version), -EINVAL);
	fake_driver twin("k");
	printk_capture cap;
	EXPECT_EQ(driver_register(&twin.drv), -EBUSY);
	EXPECT_TRUE(cap.contains("Error: Driver 'k' is already registered, aborting..."))
	    << cap.text();
	journal.clear();
	driver_unregister(&drv.drv);
	EXPECT_EQ(journal, (std::vector<std::string>{"remove k2", "remove k1", "remove k0"}));
	for (device *d : devs)
		device_unregister(d);

	driver orphan = {};
	orphan.name = "orphan";
	orphan.bus = &unregistered_bus;
	EXPECT_EQ(driver_register(&orphan), -EINVAL);
	EXPECT_TRUE(cap.contains("Driver 'orphan' was unable to register with bus_type 'nobus'"));
	cap.clear();
	driver_unregister(&orphan);
	EXPECT_TRUE(cap.contains("Unexpected driver unregister!"));
}

/* The tags of the newest log record. */
dev_printk_info last_tags(int *level = nullptr)
{
	printk_info info = {};
	u64 seq = prb_next_unread_seq(prb) - 1;
	EXPECT_TRUE(prb_read_record_info(prb, seq, &info, nullptr));
	if (level)
		*level = int(printk_info_level(&info));
	return info.dev_info;
}

TEST_F(Devices, MessagesAndTags)
{
	const bus_type platform = {.name = "platform"};
	ASSERT_EQ(bus_register(&platform), 0);
	driver bar = {};
	bar.name = "bar";
	bar.bus = &platform;
	ASSERT_EQ(driver_register(&bar), 0);
	device *foo = new_device("foo", &platform);
	ASSERT_EQ(device_add(foo), 0);
	ASSERT_EQ(foo->driver, &bar);
	printk_capture cap;
	dev_err(foo, "lost %d\n", 3);
	int level = 0;
	dev_printk_info tags = last_tags(&level);
	EXPECT_EQ(cap.text(), "bar foo: lost 3\n");
	EXPECT_EQ(level, 3);
	EXPECT_STREQ(tags.subsystem, "platform");
	EXPECT_STREQ(tags.device, "+platform:foo");
	device_unregister(foo);
	driver_unregister(&bar);
	bus_unregister(&platform);

	cap.clear();
	_dev_info(nullptr, "hello\n");
	EXPECT_EQ(cap.text(), "(NULL device *): hello\n");

	struct {
		const char *cls;
		dev_number devt;
		const char *tag;
	} rows[] = {{"misc", dev_make(10, 200), "c10:200"}, {"block", dev_make(8, 0), "b8:0"}};
	for (auto &r : rows) {
		device_class cls = {};
		cls.name = r.cls;
		device dev = {};
		dev.cls = &cls;
		dev.devt = r.devt;
		dev_log_tags t;
		dev_log_tags_fill(&dev, &t);
		EXPECT_STREQ(t.subsystem, r.cls);
		EXPECT_STREQ(t.device, r.tag);
	}
	device_class net = {};
	net.name = "net";
	net_device nd = {};
	nd.dev.cls = &net;
	nd.ifindex = 7;
	dev_log_tags t;
	dev_log_tags_fill(&nd.dev, &t);
	EXPECT_STREQ(t.device, "n7");

	device plain = {};
	plain.object.name = "plain";
	cap.clear();
	EXPECT_EQ(dev_err_probe(&plain, -EPROBE_DEFER, "later\n"), -EPROBE_DEFER);
	EXPECT_EQ(dev_err_probe(&plain, -ENOMEM, "no memory\n"), -ENOMEM);
	EXPECT_EQ(cap.text(), "");
	EXPECT_EQ(dev_err_probe(&plain, -EIO, "broken\n"), -EIO);
	EXPECT_EQ(cap.text(), " plain: error -EIO: broken\n");
}

const kobject_namespace_type_ops fake_ns = {KOBJ_NS_TYPE_NET, nullptr, nullptr,
					    nullptr,          nullptr, nullptr};
const device_type special_type = {.name = "special"};
std::vector<std::string> hooks;

int intf_add(device *dev)
{
	hooks.push_back(std::string("add ") + dev_name(dev));
	return 0;
}

void intf_remove(device *dev)
{
	hooks.push_back(std::string("remove ") + dev_name(dev));
}

int collect(device *dev, void *data)
{
	static_cast<std::vector<std::string> *>(data)->push_back(dev_name(dev));
	return 0;
}

TEST_F(Devices, Classes)
{
	device_class bad = {};
	bad.name = "badns";
	bad.ns_type = &fake_ns;
	printk_capture cap;
	EXPECT_EQ(class_register(&bad), -EINVAL);
	EXPECT_TRUE(cap.contains("class_register: class 'badns' does not have namespace"));
	EXPECT_FALSE(sys_has("class/badns"));
	EXPECT_EQ(device_create(nullptr, nullptr, 0, nullptr, "x"), error_ptr(-ENODEV));

	ASSERT_EQ(class_register(&fake_class), 0);
	device *a = device_create(&fake_class, nullptr, 0, nullptr, "a");
	device *b = device_create(&fake_class, nullptr, 0, nullptr, "b");
	device *c = device_create(&fake_class, nullptr, 0, nullptr, "c");
	ASSERT_FALSE(is_error_ptr(a) || is_error_ptr(b) || is_error_ptr(c));
	EXPECT_TRUE(sys_has("devices/virtual/fakecls/a"));
	b->type = &special_type;
	std::vector<std::string> seen;
	EXPECT_EQ(class_for_each_device(&fake_class, a, &seen, collect), 0);
	EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
	class_dev_iter iter;
	class_dev_iter_init(&iter, &fake_class, nullptr, &special_type);
	seen.clear();
	while (device *d = class_dev_iter_next_device(&iter))
		seen.push_back(dev_name(d));
	class_dev_iter_finish(&iter);
	EXPECT_EQ(seen, (std::vector<std::string>{"b"}));
	b->type = nullptr;

	hooks.clear();
	class_interface intf = {{}, &fake_class, intf_add, intf_remove};
	ASSERT_EQ(class_interface_register(&intf), 0);
	EXPECT_EQ(hooks, (std::vector<std::string>{"add a", "add b", "add c"}));
	class_interface none = {{}, nullptr, nullptr, nullptr};
	EXPECT_EQ(class_interface_register(&none), -ENODEV);

	cap.clear();
	EXPECT_TRUE(is_error_ptr(device_create(&fake_class, nullptr, 0, nullptr, "a")))
	    << "a second a in the same directory";
	EXPECT_EQ(device_rename(c, "b"), -EEXIST);
	EXPECT_STREQ(dev_name(c), "c");
	EXPECT_TRUE(sys_has("class/fakecls/c"));
	EXPECT_EQ(device_rename(c, "d"), 0);
	EXPECT_TRUE(sys_has("class/fakecls/d"));
	EXPECT_TRUE(sys_has("devices/virtual/fakecls/d"));

	hooks.clear();
	device_destroy(&fake_class, 0);
	EXPECT_EQ(hooks, (std::vector<std::string>{"remove a"})) << "only the first with number 0";
	EXPECT_FALSE(sys_has("class/fakecls/a"));
	device_destroy(&fake_class, dev_make(200, 1));
	hooks.clear();
	class_interface_unregister(&intf);
	EXPECT_EQ(hooks, (std::vector<std::string>{"remove b", "remove d"}));

	device *host = new_device("mover", nullptr);
	ASSERT_EQ(device_add(host), 0);
	ASSERT_EQ(device_move(b, host, 0), 0);
	EXPECT_TRUE(sys_has("devices/mover/fakecls/b"));
	EXPECT_TRUE(sys_has("devices/mover/fakecls/b/device"));
	ASSERT_EQ(device_move(b, nullptr, 0), 0);
	EXPECT_TRUE(sys_has("devices/virtual/fakecls/b"));
	EXPECT_FALSE(sys_has("devices/mover/fakecls"));
	EXPECT_FALSE(sys_has("devices/virtual/fakecls/b/device"));
	device_unregister(host);
	device_unregister(b);
	device_unregister(c);
	class_unregister(&fake_class);
}

std::vector<std::string> core_calls;
int h2_fails;

int hook_suspend(void *data)
{
	core_calls.push_back(std::string(static_cast<const char *>(data)) + " suspend");
	return strcmp(static_cast<const char *>(data), "H2") ? 0 : h2_fails;
}

void hook_resume(void *data)
{
	core_calls.push_back(std::string(static_cast<const char *>(data)) + " resume");
}

TEST(SystemCore, AFailedSuspendResumesOnlyThoseSuspended)
{
	static const syscore_hook_ops ops = {hook_suspend, hook_resume, nullptr};
	char n1[] = "H1", n2[] = "H2", n3[] = "H3";
	syscore_hook h1 = {{}, &ops, n1}, h2 = {{}, &ops, n2}, h3 = {{}, &ops, n3};
	syscore_hook_register(&h1);
	syscore_hook_register(&h2);
	syscore_hook_register(&h3);
	unsigned long irq = arch_local_irq_save();
	h2_fails = -EIO;
	EXPECT_EQ(syscore_suspend_all(), -EIO);
	EXPECT_EQ(core_calls, (std::vector<std::string>{"H3 suspend", "H2 suspend", "H3 resume"}));
	core_calls.clear();
	h2_fails = 0;
	EXPECT_EQ(syscore_suspend_all(), 0);
	syscore_resume_all();
	EXPECT_EQ(core_calls, (std::vector<std::string>{"H3 suspend", "H2 suspend", "H1 suspend",
							"H1 resume", "H2 resume", "H3 resume"}));
	arch_local_irq_restore(irq);
	syscore_hook_unregister(&h3);
	syscore_hook_unregister(&h2);
	syscore_hook_unregister(&h1);
}

int offline_calls;

int bus_online(device *)
{
	return 0;
}

int bus_offline(device *)
{
	offline_calls++;
	return 0;
}

TEST_F(Devices, OnlineAndOffline)
{
	const bus_type hotplug = {.name = "hotplug", .online = bus_online, .offline = bus_offline};
	ASSERT_EQ(bus_register(&hotplug), 0);
	device *dev = new_device("cpu0", &hotplug);
	dev->removable = DEVICE_FIXED;
	host_uevent_recorder_set(record_event);
	ASSERT_EQ(device_add(dev), 0);
	EXPECT_TRUE(sys_has("devices/cpu0/online"));
	EXPECT_TRUE(sys_has("devices/cpu0/removable"));
	EXPECT_TRUE(sys_has("devices/cpu0/power"));
	EXPECT_FALSE(sys_has("devices/cpu0/dev")) << "major 0: no dev file";
	journal.clear();
	EXPECT_EQ(device_set_offline(dev), 0);
	EXPECT_EQ(device_set_offline(dev), 1) << "already offline";
	EXPECT_EQ(offline_calls, 1);
	EXPECT_EQ(journal, std::vector<std::string>{"event offline@/devices/cpu0"});
	EXPECT_EQ(device_set_online(dev), 0);
	EXPECT_EQ(device_set_online(dev), 1);
	dev_flag_set(dev, DEV_FLAG_OFFLINE_DISABLED);
	EXPECT_EQ(device_set_offline(dev), -EPERM);
	device_unregister(dev);
	bus_unregister(&hotplug);
}

/* Last: shutting down blocks probing for good. */
TEST_F(Devices, ShutdownNewestFirstBusHookOverDriverHook)
{
	ASSERT_EQ(bus_register(&shut_bus), 0);
	driver on_fake = {};
	on_fake.name = "s";
	on_fake.bus = &fake_bus;
	on_fake.shutdown = driver_shutdown_hook;
	driver on_shut = {};
	on_shut.name = "shut-drv";
	on_shut.bus = &shut_bus;
	on_shut.shutdown = driver_shutdown_hook;
	ASSERT_EQ(driver_register(&on_fake), 0);
	ASSERT_EQ(driver_register(&on_shut), 0);
	device *p = new_device("sp", &shut_bus);
	ASSERT_EQ(device_add(p), 0);
	device *c = new_device("sc");
	c->parent = p;
	ASSERT_EQ(device_add(c), 0);
	device *d = new_device("sd", &shut_bus);
	ASSERT_EQ(device_add(d), 0);
	ASSERT_EQ(d->driver, &on_shut);
	shutdowns.clear();
	devices_shutdown_all();
	EXPECT_EQ(shutdowns, (std::vector<std::string>{"bus sd", "driver sc", "bus sp"}));
	device_unregister(d);
	device_unregister(c);
	device_unregister(p);
	driver_unregister(&on_shut);
	driver_unregister(&on_fake);
	bus_unregister(&shut_bus);
}

} // namespace
