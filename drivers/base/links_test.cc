/*
 * Device links and firmware-node dependency links over the real device
 * core: a fake bus whose drivers bind devices by name prefix and record
 * probes, removals and sync_state calls, and a fake kind of firmware node
 * whose dependencies a test lists.
 */
#include "../../lib/test_errno.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/fwnode.h>
#include <norva/kernfs.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"
#include "base.h"
#include "links_internal.h"

namespace
{

std::vector<std::string> journal;

int lbus_match(device *dev, const driver *drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

const bus_type lbus = {.name = "lbus", .match = lbus_match};

int probe_result;

int rec_probe(device *dev)
{
	journal.push_back(std::string("probe ") + dev_name(dev));
	return probe_result;
}

void rec_remove(device *dev)
{
	journal.push_back(std::string("remove ") + dev_name(dev));
}

void rec_sync_state(device *dev)
{
	journal.push_back(std::string("sync_state ") + dev_name(dev));
}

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

void free_device(device *dev)
{
	kfree(dev);
}

device *new_device(const char *name, fwnode *node = nullptr)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->bus = &lbus;
	dev->release = free_device;
	dev->fwnode = node;
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	return dev;
}

device *add_device(const char *name, fwnode *node = nullptr, device *parent = nullptr)
{
	device *dev = new_device(name, node);
	dev->parent = parent;
	EXPECT_EQ(device_add(dev), 0);
	return dev;
}

struct test_driver {
	driver drv = {};
	explicit test_driver(const char *name, bool with_sync_state = false)
	{
		drv.name = name;
		drv.bus = &lbus;
		drv.probe = rec_probe;
		drv.remove = rec_remove;
		if (with_sync_state)
			drv.sync_state = rec_sync_state;
		EXPECT_EQ(driver_register(&drv), 0);
	}
	~test_driver() { driver_unregister(&drv); }
};

std::string reason_of(device *dev)
{
	return dev->core && dev->core->deferral_reason ? dev->core->deferral_reason : "";
}

/* A firmware node of the test's own kind. */
struct test_node {
	fwnode fw;
	const char *name;
	test_node *parent = nullptr;
	std::vector<test_node *> children;
	std::vector<test_node *> suppliers;
};

test_node *node_of(const fwnode *fw)
{
	return record_of(const_cast<fwnode *>(fw), test_node, fw);
}

const char *tn_name(const fwnode *fw)
{
	return node_of(fw)->name;
}

const char *tn_prefix(const fwnode *fw)
{
	return node_of(fw)->parent ? "/" : "";
}

fwnode *tn_parent(const fwnode *fw)
{
	test_node *p = node_of(fw)->parent;
	return p ? &p->fw : nullptr;
}

fwnode *tn_next_child(const fwnode *fw, fwnode *prev)
{
	const std::vector<test_node *> &c = node_of(fw)->children;
	size_t i = 0;
	if (prev)
		while (i < c.size() && &c[i]->fw != prev)
			i++, (void)0;
	if (prev)
		i++;
	return i < c.size() ? &c[i]->fw : nullptr;
}

bool tn_available(const fwnode *)
{
	return true;
}

int tn_add_links(fwnode *fw)
{
	for (test_node *s : node_of(fw)->suppliers)
		EXPECT_EQ(fwnode_dependency_add(fw, &s->fw, 0), 0);
	return 0;
}

fwnode_callbacks test_node_ops = [] {
	fwnode_callbacks ops = {};
	ops.available = tn_available;
	ops.name = tn_name;
	ops.name_prefix = tn_prefix;
	ops.parent = tn_parent;
	ops.next_child = tn_next_child;
	ops.add_links = tn_add_links;
	return ops;
}();

struct node_set {
	std::vector<test_node *> nodes;
	test_node *make(const char *name, test_node *parent = nullptr)
	{
		auto *n = new test_node;
		fwnode_setup(&n->fw, &test_node_ops);
		n->name = name;
		n->parent = parent;
		if (parent)
			parent->children.push_back(n);
		nodes.push_back(n);
		return n;
	}
	~node_set()
	{
		for (test_node *n : nodes) {
			fwnode_dependencies_drop(&n->fw);
			delete n;
		}
	}
};

device_link *link_between(device *supplier, device *consumer)
{
	device_link *link;
	links_each(link, &supplier->consumer_links, device_link, supplier_node)
	{
		if (link->consumer == consumer)
			return link;
	}
	return nullptr;
}

class Links : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(devlink_class_start(), 0);
		workqueue_start_early();
		ASSERT_EQ(devlink_queue_start(), 0);
		sync_state_resume(); /* the start-up pause ends as the late call would */
		deferred_probe_enable();
	}
	void SetUp() override
	{
		journal.clear();
		probe_result = 0;
		ASSERT_EQ(bus_register(&lbus), 0);
	}
	void TearDown() override
	{
		bus_unregister(&lbus);
		devlink_flush_frees();
		char rpm[] = "rpm";
		EXPECT_EQ(fw_devlink_option(rpm), 0);
		fw_devlink_registration_over = false;
	}
	static void retry_deferred()
	{
		deferred_probe_trigger();
		deferred_probe_retry_pass();
	}
};

TEST_F(Links, RefusedRequests)
{
	device *a = add_device("a"), *b = add_device("b");
	struct row {
		const char *why;
		u32 flags;
	} rows[] = {
	    {"an unknown flag", 0x400},
	    {"the core's own managed flag", link_managed},
	    {"stateless with autoremove", link_stateless | link_autoremove_consumer},
	    {"stateless with autoprobe", link_stateless | link_autoprobe_consumer},
	    {"stateless with sync-state-only", link_stateless | link_sync_state_only},
	    {"stateless with inferred", link_stateless | link_inferred},
	    {"autoprobe with consumer autoremove",
	     link_autoprobe_consumer | link_autoremove_consumer},
	    {"autoprobe with supplier autoremove",
	     link_autoprobe_consumer | link_autoremove_supplier},
	    {"sync-state-only with runtime pm", link_sync_state_only | link_pm_runtime},
	};
	for (const row &r : rows)
		EXPECT_EQ(device_link_add(b, a, r.flags), nullptr) << r.why;
	EXPECT_EQ(device_link_add(a, a, 0), nullptr) << "a device on itself";
	EXPECT_EQ(device_link_add(nullptr, a, 0), nullptr);
	device *unadded = new_device("c");
	EXPECT_EQ(device_link_add(b, unadded, 0), nullptr) << "a supplier not yet added";
	put_device(unadded);
	EXPECT_TRUE(list_empty(&a->consumer_links));
	device_unregister(b);
	device_unregister(a);
}

TEST_F(Links, DescendantSupplierOnlyForSyncState)
{
	device *parent = add_device("p");
	device *child = add_device("q", nullptr, parent);
	EXPECT_EQ(device_link_add(parent, child, 0), nullptr) << "the link would close a cycle";
	device_link *link = device_link_add(parent, child, link_sync_state_only);
	ASSERT_NE(link, nullptr);
	EXPECT_EQ(link->flags, link_sync_state_only | link_managed);
	device_unregister(child);
	device_unregister(parent);
}

TEST_F(Links, NamesFilesAndCrossLinks)
{
	device *a = add_device("a"), *b = add_device("b");
	device_link *link = device_link_add(b, a, link_autoremove_supplier | link_pm_runtime);
	ASSERT_NE(link, nullptr);
	EXPECT_STREQ(dev_name(&link->link_dev), "lbus:a--lbus:b");
	EXPECT_TRUE(sys_has("class/devlink/lbus:a--lbus:b"));
	const std::string dir = "devices/virtual/devlink/lbus:a--lbus:b";
	for (const char *f :
	     {"status", "auto_remove_on", "runtime_pm", "sync_state_only", "supplier", "consumer"})
		EXPECT_TRUE(sys_has(dir + "/" + f)) << f;
	EXPECT_TRUE(sys_has("devices/a/consumer:lbus:b"));
	EXPECT_TRUE(sys_has("devices/b/supplier:lbus:a"));
	EXPECT_STREQ(devlink_status_text(link->status), "dormant");
	EXPECT_EQ(b->power.supplier_links, 1u) << "counted for the consumer's runtime pm";
	device_unregister(b);
	EXPECT_FALSE(sys_has(dir)) << "deleted with its consumer";
	EXPECT_FALSE(sys_has("devices/a/consumer:lbus:b"));
	device_unregister(a);
}

TEST_F(Links, RepeatedRequestsAndReferences)
{
	device *a = add_device("a"), *b = add_device("b");
	device_link *managed = device_link_add(b, a, 0);
	ASSERT_NE(managed, nullptr);
	EXPECT_EQ(device_link_add(b, a, link_autoremove_consumer), managed) << "one managed link";
	{
		printk_capture cap;
		device_link_del(managed);
		EXPECT_NE(cap.text().find("Unable to drop a managed device link reference"),
			  std::string::npos);
	}
	EXPECT_EQ(link_between(a, b), managed) << "a managed link stays while its consumer lives";
	device_unregister(b);
	EXPECT_TRUE(list_empty(&a->consumer_links)) << "deleted with its consumer";

	device *c = add_device("c");
	device_link *stateless = device_link_add(c, a, link_stateless);
	ASSERT_NE(stateless, nullptr);
	EXPECT_EQ(stateless->status, devlink_none);
	EXPECT_EQ(device_link_add(c, a, link_stateless), stateless);
	device_link_del(stateless);
	EXPECT_TRUE(sys_has("class/devlink/lbus:a--lbus:c")) << "one reference left";
	device_link_remove_pair(c, a);
	EXPECT_FALSE(sys_has("class/devlink/lbus:a--lbus:c"));
	device_unregister(c);
	device_unregister(a);
}

TEST_F(Links, ConsumerWaitsAndSupplierUnbindsLast)
{
	test_driver cons("b");
	device *a = add_device("a"), *b = new_device("b");
	ASSERT_NE(device_link_add(b, a, link_autoprobe_consumer), nullptr);
	ASSERT_EQ(device_add(b), 0);
	EXPECT_EQ(b->driver, nullptr);
	EXPECT_NE(reason_of(b).find("supplier a not ready"), std::string::npos) << reason_of(b);

	test_driver sup("a");
	retry_deferred();
	ASSERT_NE(b->driver, nullptr) << "the autoprobe link retried the consumer";
	device_link *link = link_between(a, b);
	EXPECT_EQ(link->status, devlink_active);
	EXPECT_EQ(a->links_status, DL_DEV_DRIVER_BOUND);

	journal.clear();
	device_release_driver(a);
	EXPECT_EQ(journal, (std::vector<std::string>{"remove b", "remove a"}));
	EXPECT_EQ(link->status, devlink_dormant);
	EXPECT_EQ(b->links_status, DL_DEV_NO_DRIVER);
	device_unregister(b);
	device_unregister(a);
}

TEST_F(Links, FailedProbeGivesTheSupplierBack)
{
	test_driver sup("a"), cons("b");
	device *a = add_device("a");
	probe_result = -EIO;
	device *b = new_device("b");
	ASSERT_NE(device_link_add(b, a, 0), nullptr);
	{
		printk_capture cap;
		ASSERT_EQ(device_add(b), 0);
	}
	device_link *link = link_between(a, b);
	EXPECT_EQ(b->driver, nullptr);
	EXPECT_EQ(link->status, devlink_available) << "back from consumer probing";
	probe_result = 0;
	ASSERT_EQ(device_attach(b), 1);
	EXPECT_EQ(link->status, devlink_active);
	device_unregister(b);
	device_unregister(a);
}

TEST_F(Links, SyncStateOnceAfterThePause)
{
	test_driver sup("a", true), cons("b");
	sync_state_pause();
	device *a = add_device("a"), *b = new_device("b");
	ASSERT_NE(device_link_add(b, a, 0), nullptr);
	ASSERT_EQ(device_add(b), 0);
	ASSERT_NE(b->driver, nullptr);
	EXPECT_EQ(journal, (std::vector<std::string>{"probe a", "probe b"})) << "paused";
	sync_state_resume();
	EXPECT_EQ(journal.back(), "sync_state a");
	sync_state_pause();
	sync_state_resume();
	device *c = new_device("b2");
	ASSERT_NE(device_link_add(c, a, 0), nullptr);
	ASSERT_EQ(device_add(c), 0);
	EXPECT_EQ(std::count(journal.begin(), journal.end(), "sync_state a"), 1) << "only once";
	{
		printk_capture cap;
		sync_state_resume();
		EXPECT_NE(cap.text().find("Unmatched sync_state pause/resume!"), std::string::npos);
	}
	device_unregister(c);
	device_unregister(b);
	device_unregister(a);
}

TEST_F(Links, SyncStateWaitsForEveryConsumer)
{
	device *a = add_device("a"), *b1 = new_device("b1"), *x2 = new_device("x2");
	ASSERT_NE(device_link_add(b1, a, 0), nullptr);
	ASSERT_NE(device_link_add(x2, a, 0), nullptr);
	ASSERT_EQ(device_add(b1), 0);
	ASSERT_EQ(device_add(x2), 0);
	auto synced = [] { return std::count(journal.begin(), journal.end(), "sync_state a"); };
	{
		test_driver sup("a", true);
		EXPECT_EQ(synced(), 0) << "no consumer bound yet";
		test_driver cons("b");
		EXPECT_EQ(synced(), 0) << "x2 has no driver";
		test_driver late("x");
		EXPECT_EQ(synced(), 1);
	}
	device_unregister(x2);
	device_unregister(b1);
	device_unregister(a);
}

TEST_F(Links, FirmwareLinksOffMakeNothing)
{
	char off[] = "off";
	ASSERT_EQ(fw_devlink_option(off), 0);
	node_set ns;
	test_node *sn = ns.make("s"), *cn = ns.make("c");
	cn->suppliers = {sn};
	device *s = add_device("s", &sn->fw), *c = add_device("c", &cn->fw);
	EXPECT_FALSE(sys_has("devices/c/waiting_for_supplier"));
	EXPECT_TRUE(list_empty(&c->supplier_links));
	EXPECT_TRUE(list_empty(&cn->fw.suppliers)) << "nothing parsed";
	device_unregister(c);
	device_unregister(s);
}

TEST_F(Links, ConsumerWaitsForTheSupplierDevice)
{
	node_set ns;
	test_node *sn = ns.make("s"), *cn = ns.make("c");
	cn->suppliers = {sn};
	test_driver cons("c");
	device *c = add_device("c", &cn->fw);
	EXPECT_EQ(c->driver, nullptr);
	EXPECT_NE(reason_of(c).find("wait for supplier s"), std::string::npos) << reason_of(c);
	EXPECT_TRUE(sys_has("devices/c/waiting_for_supplier"));
	EXPECT_EQ(fwnode_first_blocking_supplier(&cn->fw), &sn->fw);

	device *s = add_device("s", &sn->fw);
	device_link *link = link_between(s, c);
	ASSERT_NE(link, nullptr) << "made when the supplier device appeared";
	EXPECT_EQ(link->flags, fw_devlink_rpm | link_managed);
	EXPECT_EQ(fwnode_first_blocking_supplier(&cn->fw), nullptr);
	EXPECT_EQ(c->driver, nullptr) << "the supplier has no driver yet";

	test_driver sup("s");
	retry_deferred();
	EXPECT_NE(c->driver, nullptr);
	EXPECT_EQ(link->status, devlink_active);
	EXPECT_FALSE(sys_has("devices/c/waiting_for_supplier")) << "gone when bound";
	device_unregister(c);
	device_unregister(s);
}

TEST_F(Links, TwoNodeCycleIsReportedOnceAndRelaxed)
{
	node_set ns;
	test_node *an = ns.make("a"), *bn = ns.make("b");
	an->suppliers = {bn};
	bn->suppliers = {an};
	printk_capture cap;
	device *a = add_device("a", &an->fw);
	device *b = add_device("b", &bn->fw);
	std::string text = cap.text();
	size_t at = text.find("Fixed dependency cycle(s) with");
	ASSERT_NE(at, std::string::npos) << text;
	EXPECT_EQ(text.find("Fixed dependency cycle(s) with", at + 1), std::string::npos) << text;
	for (device_link *link : {link_between(b, a), link_between(a, b)}) {
		ASSERT_NE(link, nullptr);
		EXPECT_EQ(link->flags,
			  link_managed | link_sync_state_only | link_inferred | link_cycle);
	}
	test_driver da("a"), db("b");
	retry_deferred();
	EXPECT_NE(a->driver, nullptr);
	EXPECT_NE(b->driver, nullptr);
	device_unregister(b);
	device_unregister(a);
}

TEST_F(Links, RelaxedWhenRegistrationEnds)
{
	node_set ns;
	test_node *sn = ns.make("s"), *cn = ns.make("c");
	cn->suppliers = {sn};
	test_driver cons("c");
	device *s = add_device("s", &sn->fw), *c = add_device("c", &cn->fw);
	EXPECT_EQ(c->driver, nullptr);
	device_link *link = link_between(s, c);
	ASSERT_NE(link, nullptr);
	fw_devlink_drivers_registered();
	EXPECT_EQ(link->flags, link_managed | link_sync_state_only | link_inferred);
	retry_deferred();
	EXPECT_NE(c->driver, nullptr) << "no driver ever matched the supplier";
	device_unregister(c);
	device_unregister(s);
}

TEST_F(Links, ChildNodeConsumersMoveToTheParentDevice)
{
	node_set ns;
	test_node *pn = ns.make("p"), *kn = ns.make("k", pn), *cn = ns.make("c");
	cn->suppliers = {kn};
	test_driver cons("c"), par("p");
	device *c = add_device("c", &cn->fw);
	EXPECT_EQ(c->driver, nullptr);
	device *p = add_device("p", &pn->fw);
	ASSERT_NE(p->driver, nullptr);
	device_link *link = link_between(p, c);
	ASSERT_NE(link, nullptr) << "the child's consumer is linked to the parent's device";
	EXPECT_TRUE(kn->fw.flags & FWNODE_NO_DEVICE);
	retry_deferred();
	EXPECT_NE(c->driver, nullptr);
	device_unregister(c);
	device_unregister(p);
}

} // namespace

namespace
{

TEST_F(Links, WaitForInitDevicesOnlyInBlockingModes)
{
	/* Without retries (host tests have no workers) the wait has nothing to run. */
	deferred_probe_reset();
	{
		printk_capture cap;
		fw_devlink_wait_for_init_devices();
		EXPECT_NE(cap.text().find("Trying to probe devices needed for running init ..."),
			  std::string::npos);
	}
	char permissive[] = "permissive";
	ASSERT_EQ(fw_devlink_option(permissive), 0);
	{
		printk_capture cap;
		fw_devlink_wait_for_init_devices();
		EXPECT_EQ(cap.text().find("Trying to probe"), std::string::npos);
	}
	deferred_probe_enable();
}

} // namespace
