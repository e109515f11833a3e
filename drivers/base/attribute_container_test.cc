/*
 * Attribute containers and transport classes over the real device core:
 * containers that match by a flag in the test, class devices seen in the
 * settings file system, and transport hooks that record their calls.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/attribute_container.h>
#include <norva/device.h>
#include <norva/kernfs.h>
#include <norva/slab.h>

#include "../../lib/printk_capture.h"
#include "../../lib/sysfs_ready.h"

namespace
{

// Drives containers and transport classes through attach, the transport steps and detach, and
// checks two traces: which paths exist in the settings file system, and which hooks ran in what
// order. The recording hooks append to this journal, which is emptied before each test and, inside
// some tests, between steps. Each test makes its containers before attaching its device, and
// detaches the device before the containers go.
std::vector<std::string> journal;

// Looks up one path component at a time: "devices/h1" gives "devices", then "h1", and a missing
// component ends the walk with null. The lookup's reference is dropped at once, so the result is
// borrowed from the tree.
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

// The caller owns the reference from device_initialize. device_unregister drops it, and
// free_device then frees the memory once no class device holds the parent any more.
device *add_device(const char *name)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->release = free_device;
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	EXPECT_EQ(device_add(dev), 0);
	return dev;
}

int match_all(attribute_container *, device *)
{
	return 1;
}

int match_none(attribute_container *, device *)
{
	return 0;
}

// The null case comes first because attribute_container_of computes the record's address from the
// class device and reads it.
std::string class_name(device *classdev)
{
	return classdev ? attribute_container_of(classdev)->cls->name : "null";
}

int rec_setup(transport_attr_container *, device *, device *classdev)
{
	journal.push_back("setup " + class_name(classdev));
	return 0;
}

int rec_configure(transport_attr_container *tc, device *, device *classdev)
{
	journal.push_back(std::string("configure ") + (classdev ? tc->ac.cls->name : "null"));
	return 0;
}

int rec_remove(transport_attr_container *, device *, device *classdev)
{
	journal.push_back("remove " + class_name(classdev));
	return 0;
}

ssize_t show_nothing(device *, device_attr_file *, char *)
{
	return 0;
}

device_attr_file x_attr = {{"x", 0444}, show_nothing, nullptr};
sysfs_attribute *x_attrs[] = {&x_attr.attr, nullptr};
// Used both as a container's own group and as a statistics group. Both place the file x in the
// class device's directory, so using it twice on one class device clashes.
const sysfs_attribute_group x_group = {nullptr, nullptr, nullptr, nullptr, x_attrs, nullptr};

/* A transport class with its container, registered and unregistered with the test. */
struct transport {
	transport_class tclass = {};
	transport_attr_container tcont = {};
	transport(const char *name, unsigned long flags = 0)
	{
		tclass.cls.name = name;
		tclass.setup = rec_setup;
		tclass.configure = rec_configure;
		tclass.remove = rec_remove;
		tcont.ac.cls = &tclass.cls;
		tcont.ac.match = match_all;
		tcont.ac.flags = flags;
		EXPECT_EQ(transport_class_register(&tclass), 0);
		// Comes last because the container can be matched from here on. The global list links to
		// this object in place, so it must not be copied or moved.
		attribute_container_add(&tcont.ac);
	}
	~transport()
	{
		// Expects an empty record list, so a test has to run the destroy step for its device
		// before the transport goes out of scope.
		EXPECT_EQ(attribute_container_drop(&tcont.ac), 0);
		transport_class_unregister(&tclass);
	}
};

struct Containers : ::testing::Test {
	static void SetUpTestSuite()
	{
		sysfs_ready();
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
	}
	void SetUp() override { journal.clear(); }
};

TEST_F(Containers, MatchingNothingMakesNothing)
{
	device_class cls = {};
	cls.name = "quiet";
	ASSERT_EQ(class_register(&cls), 0);
	attribute_container cont = {};
	cont.cls = &cls;
	cont.match = match_none;
	attribute_container_add(&cont);
	device *dev = add_device("h0");
	attribute_container_attach_device(dev, nullptr);
	EXPECT_FALSE(sys_has("devices/h0/quiet"));
	// Succeeds without a detach, since a container that did not match has no record to keep it.
	EXPECT_EQ(attribute_container_drop(&cont), 0);
	class_unregister(&cls);
	device_unregister(dev);
}

TEST_F(Containers, LiveClassDevicesKeepTheContainer)
{
	device_class cls = {};
	cls.name = "host";
	ASSERT_EQ(class_register(&cls), 0);
	attribute_container cont = {};
	cont.cls = &cls;
	cont.grp = &x_group;
	cont.match = match_all;
	attribute_container_add(&cont);
	device *dev = add_device("h1");
	attribute_container_attach_device(dev, nullptr);
	// The path runs device, class, class device, file; the class device takes the name of its
	// parent, hence h1 twice.
	EXPECT_TRUE(sys_has("devices/h1/host/h1/x"));
	EXPECT_EQ(attribute_container_drop(&cont), -EBUSY);
	attribute_container_detach_device(dev, nullptr);
	EXPECT_FALSE(sys_has("devices/h1/host/h1"));
	EXPECT_EQ(attribute_container_drop(&cont), 0);
	class_unregister(&cls);
	device_unregister(dev);
}

TEST_F(Containers, AFailedAddUndoesTheEarlierContainers)
{
	transport t0("t0"), t1("t1"), t2("t2");
	/* The second's statistics group clashes with its own attribute group. */
	t1.tcont.ac.grp = &x_group;
	// Showing t1's class device creates x through grp, so the statistics group then fails on the
	// same name. t1 hides its class device and runs its own remove hook, the walk undoes t0, and
	// t2 is not reached, so no "remove t2" appears.
	t1.tcont.statistics = &x_group;
	device *dev = add_device("h2");
	transport_setup_device_classes(dev);
	EXPECT_EQ(journal, (std::vector<std::string>{"setup t0", "setup t1", "setup t2"}));
	EXPECT_FALSE(sys_has("devices/h2/t0/h2")) << "set up, not yet visible";
	journal.clear();
	{
		printk_capture cap;
		EXPECT_LT(transport_add_device_classes(dev), 0);
	}
	EXPECT_EQ(journal, (std::vector<std::string>{"remove t1", "remove t0"}))
	    << "the failing add cleans up after itself, then the first is undone";
	for (const char *c : {"t0", "t1", "t2"})
		EXPECT_FALSE(sys_has(std::string("devices/h2/") + c + "/h2")) << c;
	journal.clear();
	transport_destroy_device_classes(dev);
	// The destroy step drops references and calls no hook of the class.
	EXPECT_TRUE(journal.empty());
	device_unregister(dev);
}

TEST_F(Containers, TheFiveSteps)
{
	transport t0("t0");
	device *dev = add_device("h3");
	transport_setup_device_classes(dev);
	EXPECT_EQ(journal, (std::vector<std::string>{"setup t0"}));
	ASSERT_EQ(transport_add_device_classes(dev), 0);
	EXPECT_TRUE(sys_has("devices/h3/t0/h3"));
	// The add step has no hook to record, so clearing here just discards the set-up entry.
	journal.clear();
	transport_configure_device_classes(dev);
	transport_remove_device_classes(dev);
	EXPECT_EQ(journal, (std::vector<std::string>{"configure t0", "remove t0"}));
	EXPECT_FALSE(sys_has("devices/h3/t0/h3"));
	transport_destroy_device_classes(dev);
	device_unregister(dev);
}

TEST_F(Containers, AContainerWithoutClassDevicesGetsANullOne)
{
	transport flat("flat", ATTRIBUTE_CONTAINER_NO_CLASSDEVS);
	device *dev = add_device("h5");
	transport_setup_device_classes(dev);
	EXPECT_TRUE(journal.empty()) << "set-up skips it";
	transport_configure_device_classes(dev);
	transport_remove_device_classes(dev);
	// Configure and remove use the walk that passes a null class device, while set-up and destroy
	// skip such containers.
	EXPECT_EQ(journal, (std::vector<std::string>{"configure null", "remove null"}));
	transport_destroy_device_classes(dev);
	EXPECT_FALSE(sys_has("devices/h5/flat"));
	device_unregister(dev);
}

TEST_F(Containers, AnonymousClassDevicesOutliveRemoveAndDestroy)
{
	anon_transport_class atc = {};
	atc.tclass.cls.name = "anon";
	atc.container.ac.match = match_all;
	ASSERT_EQ(transport_class_register(&atc.tclass), 0);
	ASSERT_EQ(anon_transport_class_register(&atc), 0);
	device *dev = add_device("h4");
	transport_setup_device_classes(dev);
	ASSERT_EQ(transport_add_device_classes(dev), 0);
	EXPECT_TRUE(sys_has("devices/h4/anon/h4"));
	// Static, so that the lambda can write to it without a capture and still convert to a plain
	// function pointer.
	static device *captured;
	captured = nullptr;
	attribute_container_for_each(dev, [](attribute_container *, device *, device *cd) {
		captured = cd;
		return 0;
	});
	ASSERT_NE(captured, nullptr);
	transport_remove_device_classes(dev);
	// Takes the record off the list but keeps its first reference, so captured stays valid and the
	// container can be dropped below.
	transport_destroy_device_classes(dev);
	EXPECT_TRUE(sys_has("devices/h4/anon/h4")) << "left in place";
	/* Their owner takes them down itself. */
	attribute_container_hide_class_device(captured);
	// Drops that last reference; record_release then frees the record and lets go of dev.
	put_device(captured);
	anon_transport_class_unregister(&atc);
	device_unregister(dev);
	transport_class_unregister(&atc.tclass);
}

} // namespace
