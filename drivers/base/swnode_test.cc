/*
 * Software nodes: registration and naming, property copies and their
 * reads through the generic interface, reference resolution, the graph
 * walk, dependency records, and the devices that carry nodes (attached,
 * managed, made by the platform bus) with their cross links.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/err.h>
#include <norva/kernfs.h>
#include <norva/kobject.h>
#include <norva/platform_device.h>
#include <norva/property.h>
#include <norva/slab.h>
#include <norva/swnode.h>
#include <norva/workqueue.h>

#include "../../lib/sysfs_ready.h"
#include "base.h"

namespace
{

// Runs before each test through the fixture but does the start-up once per process: the static
// flag turns later calls into little more than sysfs_ready(). It returns void because the fatal
// ASSERT macros need that, and since the flag is set last, a failed step leaves it false.
void software_nodes_ready()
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
	// An existing kernel object is reused; one is made only when the pointer is still null,
	// because the set below hangs under it.
	if (!kernel_kobj)
		kernel_kobj = kobject_create_and_add("kernel", nullptr);
	software_nodes_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	ASSERT_NE(software_nodes_kset, nullptr);
	done = true;
}

/* Whether a path exists below dir ("a/b/c"). */
bool has(kernfs_node *dir, const std::string &path)
{
	kernfs_node *kn = dir;
	size_t at = 0;
	// Takes one path component per turn. For "a/b" the first turn looks up "a" with at = 0, the
	// second "b" with at = 2, and the missing slash then ends the loop. A failed lookup makes kn
	// null, which stops the walk and gives false.
	while (kn && at <= path.size()) {
		size_t end = path.find('/', at);
		std::string comp = path.substr(at, end == std::string::npos ? end : end - at);
		kernfs_node *next = kernfs_lookup_child_ns(kn, comp.c_str(), nullptr);
		// The reference from the lookup is given back at once, so the helper leaves no counts
		// behind that would disturb the tests of freeing. From here kn is only borrowed and relies
		// on the tree keeping the entry.
		kernfs_put(next);
		kn = next;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return kn != nullptr;
}

// Paths are relative to the directory of the software_nodes set, so "box/node0" means the child
// node0 of the top-level node box.
bool nodes_have(const std::string &path)
{
	return has(software_nodes_kset->kobj.dir, path);
}

// Release callback for devices from new_device(): it runs when the last reference goes and frees
// the whole allocation.
void free_device(device *dev)
{
	kfree(dev);
}

// Returns an initialized, named device that is not yet added. The caller owns the first reference
// and must end with device_unregister(), or with device_del() and then put_device().
device *new_device(const char *name)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->release = free_device;
	// The name goes through "%s" so that a percent sign in it is not read as a format. EXPECT is
	// used because a fatal ASSERT cannot appear in a function that returns a value.
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	return dev;
}

// Nodes registered by a test are not unregistered at its end, so top-level names must differ
// between all tests sharing this fixture.
struct SoftwareNodes : ::testing::Test {
	void SetUp() override { software_nodes_ready(); }
};

TEST_F(SoftwareNodes, NamesCountedPerParentAndRegistrationRefusals)
{
	// Descriptions are static because registration keeps referring to them: swnode_of_fwnode()
	// below hands back this very address.
	static const software_node box = {"box", nullptr, nullptr};
	static const software_node crate = {"crate", nullptr, nullptr};
	// A null name asks for a generated one, "node" plus a number. The first unnamed child of box
	// becomes node0 and the second node1, while crate starts again at 0.
	static const software_node b0 = {nullptr, &box, nullptr};
	static const software_node b1 = {nullptr, &box, nullptr};
	static const software_node c0 = {nullptr, &crate, nullptr};
	static const software_node orphan_parent = {"unregistered", nullptr, nullptr};
	static const software_node orphan = {"orphan", &orphan_parent, nullptr};

	EXPECT_EQ(swnode_fwnode_of(&box), nullptr);
	// Parents come before their children in this list, since a node whose parent is not registered
	// is refused, as the orphan shows further down.
	for (const software_node *d : {&box, &crate, &b0, &b1, &c0})
		ASSERT_EQ(swnode_register(d), 0);
	EXPECT_TRUE(nodes_have("box/node0"));
	EXPECT_TRUE(nodes_have("box/node1"));
	EXPECT_TRUE(nodes_have("crate/node0")) << "identifiers are counted under each parent";
	EXPECT_FALSE(nodes_have("crate/node1"));
	EXPECT_STREQ(fwnode_node_name(swnode_fwnode_of(&b1)), "node1");

	EXPECT_EQ(swnode_register(&box), -EEXIST);
	EXPECT_EQ(swnode_register(&orphan), -EINVAL) << "its parent is not registered";

	fwnode *fb = swnode_fwnode_of(&box);
	EXPECT_TRUE(fwnode_is_software_node(fb));
	EXPECT_EQ(swnode_of_fwnode(fb), &box);
	EXPECT_FALSE(fwnode_is_software_node(nullptr));
	EXPECT_EQ(swnode_of_fwnode(static_cast<fwnode *>(error_ptr(-EINVAL))), nullptr);

	/* The tree through the generic calls. */
	EXPECT_STREQ(fwnode_name_prefix(fb), "");
	EXPECT_STREQ(fwnode_name_prefix(swnode_fwnode_of(&b0)), "/");
	EXPECT_EQ(fwnode_child_count(fb), 2u);
	// The walk passes the previous child back in, starts from null and ends with null. No put is
	// made along the way, unlike the named-child and parent lookups below, whose results are
	// released.
	fwnode *c = fwnode_child_next(fb, nullptr);
	EXPECT_EQ(c, swnode_fwnode_of(&b0));
	c = fwnode_child_next(fb, c);
	EXPECT_EQ(c, swnode_fwnode_of(&b1));
	EXPECT_EQ(fwnode_child_next(fb, c), nullptr);
	fwnode *named = fwnode_get_named_child_node(fb, "node1");
	EXPECT_EQ(named, swnode_fwnode_of(&b1));
	fwnode_handle_put(named);
	fwnode *up = fwnode_parent_get(swnode_fwnode_of(&c0));
	EXPECT_EQ(up, swnode_fwnode_of(&crate));
	fwnode_handle_put(up);
}

TEST_F(SoftwareNodes, CopiesKeepSmallValuesInlineAndReadBack)
{
	// The arrays straddle the inline limit. With 8-byte pointers, two strings take 16 bytes and
	// stay inline while three take 24 and do not; likewise 8 bytes for the u32 pair against 24 for
	// the u64 triple.
	static const char *const two[] = {"ab", "cd"};
	static const char *const three[] = {"x", "y", "z"};
	static const u32 pair[] = {0x11223344, 0x55667788};
	static const u64 triple[] = {1, 2, 3};
	char mutable_name[] = "mutable";
	const swnode_property props[] = {
	    swnode_prop_array("two", SWNODE_KIND_STRING, two, 2),
	    swnode_prop_array("three", SWNODE_KIND_STRING, three, 3),
	    swnode_prop_array("pair", SWNODE_KIND_U32, pair, 2),
	    swnode_prop_array("triple", SWNODE_KIND_U64, triple, 3),
	    swnode_prop_u32("one", 42),
	    swnode_prop_bool("flag"),
	    swnode_prop_string("label", mutable_name),
	    {},
	};
	fwnode *fw = swnode_create(props, nullptr);
	ASSERT_FALSE(is_error_or_null(fw));
	const swnode_property *copy = swnode_of_fwnode(fw)->properties;
	ASSERT_NE(copy, props);
	// Rows follow the order of props, so index i names the same property in the source, the copy
	// and this table.
	struct {
		const char *name;
		u8 is_inline;
	} layout[] = {{"two", 1}, {"three", 0}, {"pair", 1}, {"triple", 0},
		      {"one", 1}, {"flag", 1},  {"label", 1}};
	for (size_t i = 0; i < std::size(layout); i++) {
		EXPECT_STREQ(copy[i].name, layout[i].name);
		EXPECT_NE(copy[i].name, props[i].name) << "the name is duplicated";
		EXPECT_EQ(copy[i].is_inline, layout[i].is_inline) << layout[i].name;
	}
	EXPECT_EQ(copy[7].name, nullptr) << "the terminator";

	/* Strings are duplicated: the caller's text may change afterwards. */
	mutable_name[0] = 'M';
	const char *s = nullptr;
	ASSERT_EQ(fwnode_property_read_string(fw, "label", &s), 0);
	EXPECT_STREQ(s, "mutable");
	const char *names[3] = {};
	// Room for three is offered but the result is 2, the number of strings stored. A null buffer
	// asks for the count alone, and a buffer too small for "three" is filled and reports 2, with
	// no error.
	EXPECT_EQ(fwnode_property_read_strings(fw, "two", names, 3), 2);
	EXPECT_STREQ(names[1], "cd");
	EXPECT_NE(names[0], two[0]);
	EXPECT_EQ(fwnode_property_read_strings(fw, "three", nullptr, 0), 3);
	EXPECT_EQ(fwnode_property_read_strings(fw, "three", names, 2), 2);
	EXPECT_STREQ(names[1], "y");
	EXPECT_EQ(fwnode_property_match_string(fw, "three", "z"), 2);

	u32 v[3] = {};
	// Integer reads are stricter than string reads: asking for three values from a property
	// holding two fails instead of returning fewer.
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "pair", v, 3), -EOVERFLOW);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "pair", nullptr, 0), 2);
	ASSERT_EQ(fwnode_property_read_u32_array(fw, "pair", v, 2), 0);
	EXPECT_EQ(v[1], 0x55667788u);
	ASSERT_EQ(fwnode_property_read_u32_array(fw, "one", v, 1), 0);
	EXPECT_EQ(v[0], 42u);
	u64 w[3] = {};
	ASSERT_EQ(fwnode_property_read_u64_array(fw, "triple", w, 3), 0);
	EXPECT_EQ(w[2], 3u);
	u8 b[8] = {};
	// Eight u8 elements cover the same 8 bytes as the two u32 values, and comparing with the
	// source array holds for either byte order.
	ASSERT_EQ(fwnode_property_read_u8_array(fw, "pair", b, 8), 0) << "raw bytes, no kind check";
	EXPECT_EQ(memcmp(b, pair, 8), 0);
	// The two errors tell the cases apart: -ENODATA for a property that exists without a value,
	// -EINVAL for one that does not exist.
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "flag", v, 1), -ENODATA);
	EXPECT_EQ(fwnode_property_read_u32_array(fw, "absent", v, 1), -EINVAL);
	// The third argument is the element size in bytes. Neither 3 nor 16 is a supported integer
	// width, so both are refused although the property exists.
	EXPECT_EQ(fwnode_read_int_array(fw, "pair", 3, v, 1), -ENXIO);
	EXPECT_EQ(fwnode_read_int_array(fw, "pair", 16, v, 1), -ENXIO);
	EXPECT_TRUE(fwnode_property_read_bool(fw, "flag"));
	EXPECT_FALSE(fwnode_property_present(fw, "absent"));

	/* The last reference frees the record, its directory and the copy. */
	std::string name = fwnode_node_name(fw);
	EXPECT_TRUE(nodes_have(name));
	fwnode_handle_put(fw);
	EXPECT_FALSE(nodes_have(name));
}

TEST_F(SoftwareNodes, CopyRefusals)
{
	// Built as an inline u32 and then relabelled, which gives a reference still marked inline, a
	// mix the copy must refuse.
	swnode_property inline_ref = swnode_prop_u32("r", 0);
	inline_ref.kind = SWNODE_KIND_REFERENCE;
	static const u32 none[1] = {};
	struct {
		const char *what;
		swnode_property bad;
		int err;
	} rows[] = {
	    {"out of line, empty", swnode_prop_array("e", SWNODE_KIND_U32, none, 0), -ENODATA},
	    {"out of line, no value", swnode_prop_array("n", SWNODE_KIND_U32, nullptr, 1),
	     -ENODATA},
	    {"inline reference", inline_ref, -EINVAL},
	};
	for (auto &row : rows) {
		// The bad entry stands second, so the refusal comes when a good property precedes it in
		// the list.
		const swnode_property props[] = {swnode_prop_u32("fine", 1), row.bad, {}};
		EXPECT_EQ(swnode_create(props, nullptr), error_ptr<fwnode>(row.err)) << row.what;
	}
	fwnode *err = static_cast<fwnode *>(error_ptr(-EIO));
	EXPECT_EQ(swnode_create(nullptr, err), err) << "an error-pointer parent comes back";
	// A firmware node set up without callbacks is not a software node and therefore cannot be the
	// parent of one.
	fwnode other = {};
	fwnode_setup(&other, nullptr);
	EXPECT_EQ(swnode_create(nullptr, &other), error_ptr<fwnode>(-EINVAL));
}

TEST_F(SoftwareNodes, References)
{
	// The target itself states how many arguments a reference to it carries; a lookup that names
	// "#cells" reads the 2 from here.
	static const swnode_property cells[] = {swnode_prop_u32("#cells", 2), {}};
	static const software_node target = {"ref-target", nullptr, cells};
	static const software_node absent = {"ref-absent", nullptr, nullptr};
	static fwnode plain;
	fwnode_setup(&plain, nullptr);
	// One entry per outcome, by index: 0 a registered description, 1 an unregistered one, 2 a
	// plain firmware node, 3 empty.
	static const swnode_reference refs[] = {
	    {&target, nullptr, {7, 8, 9}},
	    {&absent, nullptr, {}},
	    {nullptr, &plain, {}},
	    {nullptr, nullptr, {}},
	};
	static const swnode_reference to_absent[] = {{&absent, nullptr, {}}};
	static const swnode_reference to_target[] = {{&target, nullptr, {}}};
	static const swnode_property props[] = {
	    swnode_prop_array("links", SWNODE_KIND_REFERENCE, refs, 4),
	    swnode_prop_u32("not-a-ref", 1),
	    swnode_prop_array("remote-endpoint", SWNODE_KIND_REFERENCE, to_absent, 1),
	    {},
	};
	static const software_node user = {"ref-user", nullptr, props};
	static const swnode_property props2[] = {
	    swnode_prop_array("remote-endpoint", SWNODE_KIND_REFERENCE, to_target, 1), {}};
	static const software_node user2 = {"ref-user2", nullptr, props2};
	ASSERT_EQ(swnode_register(&target), 0);
	ASSERT_EQ(swnode_register(&user), 0);
	ASSERT_EQ(swnode_register(&user2), 0);
	fwnode *fu = swnode_fwnode_of(&user);
	fwnode *ft = swnode_fwnode_of(&target);

	fwnode_reference_result r = {};
	// The reference stores 7, 8 and 9, but "#cells" is 2, so only 7 and 8 are reported and args[1]
	// is 8.
	ASSERT_EQ(fwnode_property_reference_with_args(fu, "links", "#cells", 0, 0, &r), 0);
	EXPECT_EQ(r.node, ft);
	EXPECT_EQ(r.nargs, 2u);
	EXPECT_EQ(r.args[1], 8u);
	fwnode_handle_put(r.node);
	// With no cells name the caller gives the argument count, of which 16 is the most accepted.
	// Index 3 is an empty entry and gives -EINVAL, while index 4 lies past the end and gives
	// -ENOENT. The null result pointer makes these calls pure checks.
	struct {
		const char *prop;
		unsigned nargs;
		int index;
		int err;
	} rows[] = {
	    {"links", 16, 0, 0},          {"links", 17, 0, -EINVAL},  {"links", 0, 1, -ENOTCONN},
	    {"links", 0, 2, 0},           {"links", 0, 3, -EINVAL},   {"links", 0, 4, -ENOENT},
	    {"not-a-ref", 0, 0, -EINVAL}, {"nothing", 0, 0, -ENOENT},
	};
	for (auto &row : rows)
		EXPECT_EQ(fwnode_property_reference_with_args(fu, row.prop, nullptr, row.nargs,
							      row.index, nullptr),
			  row.err)
		    << row.prop << " " << row.nargs << " " << row.index;
	fwnode *found = fwnode_find_reference(fu, "links", 2);
	EXPECT_EQ(found, &plain);

	/* The remote end of an unregistered node is null; of a registered one, that node. */
	EXPECT_EQ(fu->ops->remote_endpoint(fu), nullptr);
	fwnode *far = swnode_fwnode_of(&user2)->ops->remote_endpoint(swnode_fwnode_of(&user2));
	EXPECT_EQ(far, ft);
	fwnode_handle_put(far);

	/* Dependencies: every reference but the remote end and missing targets. */
	ASSERT_EQ(fu->ops->add_links(fu), 0);
	// Of the four "links" entries, the target and the plain node each give a record; the
	// unregistered and empty ones give none, and "remote-endpoint" is left out, hence 2.
	unsigned n = 0;
	bool target_seen = false, plain_seen = false;
	fwnode_dependency *dep;
	list_for_each_entry(dep, &fu->suppliers, consumer_link)
	{
		n++;
		target_seen |= dep->supplier == ft;
		plain_seen |= dep->supplier == &plain;
	}
	EXPECT_EQ(n, 2u);
	EXPECT_TRUE(target_seen && plain_seen);
	// Takes the records off again, since these nodes stay around after the test.
	fwnode_dependencies_drop(fu);
}

TEST_F(SoftwareNodes, GraphWalk)
{
	static const software_node dev = {"graph-dev", nullptr, nullptr};
	static const software_node ports = {"ports", &dev, nullptr};
	static const software_node p0 = {"port@0", &ports, nullptr};
	static const software_node other = {"other", &ports, nullptr};
	static const software_node p1 = {"port@1", &ports, nullptr};
	static const software_node e0 = {"endpoint@0", &p0, nullptr};
	static const software_node e1 = {"endpoint@0", &p1, nullptr};
	static const software_node e2 = {"endpoint@1", &p1, nullptr};
	static const software_node stray = {"stray", &other, nullptr};
	// Each description follows its parent here. Registration order is also the order the walk
	// reports, and "other" is placed between the two ports so that skipping it is tested in
	// mid-walk.
	for (const software_node *d : {&dev, &ports, &p0, &other, &p1, &e0, &e1, &e2, &stray})
		ASSERT_EQ(swnode_register(d), 0) << d->name;
	fwnode *fd = swnode_fwnode_of(&dev);
	const fwnode_callbacks *ops = fd->ops;
	fwnode *ep = nullptr;
	const software_node *seen[4] = {};
	// Three endpoints exist, so the fourth turn must get null. It is stored before the break, and
	// slots not reached stay null from the initializer.
	for (int i = 0; i < 4; i++) {
		ep = ops->next_endpoint(fd, ep);
		seen[i] = swnode_of_fwnode(ep);
		if (!ep)
			break;
	}
	EXPECT_EQ(seen[0], &e0);
	EXPECT_EQ(seen[1], &e1);
	EXPECT_EQ(seen[2], &e2);
	EXPECT_EQ(seen[3], nullptr) << "ports that are not port@ are skipped";

	fwnode_endpoint_info info = {};
	// The numbers come from the names: endpoint@1 below port@1 gives id 1 and port 1. The stray
	// node and its parent match neither pattern and are refused.
	ASSERT_EQ(ops->parse_endpoint(swnode_fwnode_of(&e2), &info), 0);
	EXPECT_EQ(info.port, 1u);
	EXPECT_EQ(info.id, 1u);
	EXPECT_EQ(ops->parse_endpoint(swnode_fwnode_of(&stray), &info), -EINVAL);
	fwnode *owner = ops->port_owner(swnode_fwnode_of(&p0));
	EXPECT_EQ(owner, fd) << "the ports container is stepped over";
	fwnode_handle_put(owner);
}

/* A primary kind with no properties of its own. */
int no_int_array(const fwnode *, const char *, unsigned, void *, size_t)
{
	// The same error as for an absent property, which lets a device read go on to the secondary
	// node.
	return -EINVAL;
}

const fwnode_callbacks empty_ops = [] {
	fwnode_callbacks ops = {};
	ops.read_int_array = no_int_array;
	return ops;
}();

TEST_F(SoftwareNodes, AttachedAsSecondaryWithCrossLinks)
{
	static const swnode_property props[] = {swnode_prop_u32("speed", 9600), {}};
	static const software_node desc = {"uart-extra", nullptr, props};
	// The primary lives on the stack, so the device pointing at it has to be unregistered before
	// the test returns.
	fwnode primary;
	fwnode_setup(&primary, &empty_ops);
	device &dev = *new_device("swnode-uart");
	dev.fwnode = &primary;
	ASSERT_EQ(device_add(&dev), 0);

	ASSERT_EQ(device_swnode_attach(&dev, &desc), 0) << "registered on the way";
	// Can be fetched only now, because the attach above is what registered the description.
	fwnode *fs = swnode_fwnode_of(&desc);
	EXPECT_EQ(primary.secondary, fs);
	EXPECT_EQ(fs->dev, &dev);
	EXPECT_TRUE(has(dev.object.dir, "software_node")) << "linked at once";
	EXPECT_TRUE(nodes_have("uart-extra/swnode-uart"));
	u32 speed = 0;
	// The primary's callback refuses first and the value then comes from the attached node, so one
	// read crosses both.
	ASSERT_EQ(device_property_read_u32_array(&dev, "speed", &speed, 1), 0);
	EXPECT_EQ(speed, 9600u);
	EXPECT_EQ(device_swnode_attach(&dev, &desc), -EBUSY);

	software_node_detach_from_device(&dev);
	EXPECT_EQ(primary.secondary, nullptr);
	EXPECT_EQ(fs->dev, nullptr);
	EXPECT_FALSE(has(dev.object.dir, "software_node"));
	EXPECT_FALSE(nodes_have("uart-extra/swnode-uart"));
	EXPECT_EQ(swnode_fwnode_of(&desc), fs) << "the description stays registered";
	// Drops the reference from new_device(), so free_device() runs and dev must not be touched
	// afterwards.
	device_unregister(&dev);
}

TEST_F(SoftwareNodes, ManagedNodeGoesWithItsDevice)
{
	static const swnode_property props[] = {swnode_prop_string("role", "host"), {}};
	static const software_node parent = {"managed-parent", nullptr, nullptr};
	static const software_node unregistered = {"managed-nowhere", nullptr, nullptr};
	ASSERT_EQ(swnode_register(&parent), 0);
	device &dev = *new_device("swnode-managed");
	// The refused call leaves the device without a node, so the next call can still succeed on the
	// same device.
	EXPECT_EQ(device_swnode_create_managed(&dev, props, &unregistered), -EINVAL);
	ASSERT_EQ(device_swnode_create_managed(&dev, props, &parent), 0);
	ASSERT_TRUE(fwnode_is_software_node(dev.fwnode)) << "no primary: the node takes its place";
	// The node was created before the device had a directory, so the cross links checked below
	// appear when the device is added.
	ASSERT_EQ(device_add(&dev), 0);
	EXPECT_TRUE(nodes_have("managed-parent/node0/swnode-managed"));
	EXPECT_TRUE(has(dev.object.dir, "software_node"));
	const char *role = nullptr;
	ASSERT_EQ(device_property_read_string(&dev, "role", &role), 0);
	EXPECT_STREQ(role, "host");
	// Deleting and releasing are split so that dev can still be read: the managed node goes at
	// device_del(), while the memory lasts until put_device().
	device_del(&dev);
	EXPECT_EQ(dev.fwnode, nullptr);
	EXPECT_FALSE(nodes_have("managed-parent/node0")) << "freed with its device";
	put_device(&dev);
}

TEST_F(SoftwareNodes, PlatformDevicesFromTemplates)
{
	static const u32 clocks[] = {27000000, 54000000};
	static const swnode_property props[] = {
	    swnode_prop_array("clock-frequency", SWNODE_KIND_U32, clocks, 2), {}};
	static const software_node desc = {"pdev-desc", nullptr, props};

	platform_device_template tpl = {};
	tpl.name = "swnode-pdev";
	// The id is appended to the name after a dot, giving "swnode-pdev.3" in the paths below.
	tpl.id = 3;
	tpl.properties = props;
	platform_device *p = platform_device_register_full(&tpl);
	ASSERT_FALSE(is_error_ptr(p));
	// Kept as a copy because the node made from the template's properties disappears with the
	// device, and the name is needed for the check after that.
	std::string node = fwnode_node_name(p->dev.fwnode);
	EXPECT_TRUE(nodes_have(node + "/swnode-pdev.3"));
	EXPECT_TRUE(has(p->dev.object.dir, "software_node"));
	u32 v[2] = {};
	ASSERT_EQ(device_property_read_u32_array(&p->dev, "clock-frequency", v, 2), 0);
	EXPECT_EQ(v[1], 54000000u);
	platform_device_unregister(p);
	EXPECT_FALSE(nodes_have(node));

	tpl.properties = nullptr;
	// The description was not registered before; registering the device does it, and unregistering
	// removes the link but not the node.
	tpl.swnode = &desc;
	p = platform_device_register_full(&tpl);
	ASSERT_FALSE(is_error_ptr(p));
	EXPECT_TRUE(nodes_have("pdev-desc/swnode-pdev.3"));
	platform_device_unregister(p);
	EXPECT_FALSE(nodes_have("pdev-desc/swnode-pdev.3"));
	EXPECT_TRUE(nodes_have("pdev-desc")) << "the creator's description outlives the device";

	// Properties and a ready-made software node exclude each other, whether the node is given as a
	// description or, as in the second call, through its firmware node.
	tpl.properties = props;
	EXPECT_EQ(platform_device_register_full(&tpl), error_ptr<platform_device>(-EINVAL));
	tpl.swnode = nullptr;
	tpl.node = swnode_fwnode_of(&desc);
	EXPECT_EQ(platform_device_register_full(&tpl), error_ptr<platform_device>(-EINVAL))
	    << "properties beside a software node given as the firmware node";
}

} // namespace
