/*
 * The device tree as firmware nodes: the supplier rules, seen through the
 * recorder of dependencies, and the operations table slot
 * by slot, the graph walks included.
 */
#include <asm/host_fwnode.h>
#include <norva/of_graph.h>

#include "../../lib/test_errno.h"
#include "of_test_tree.h"

namespace
{

// Runs the supplier rules and the operations table over fixture trees and compares what comes out
// with nodes found by path. Tests of the rules link a node's suppliers, then read back
// host_fwnode_links, a global record that of() filters by consumer. That record and the strict
// setting outlive a test, so SetUp resets both and TearDown restores the setting. The slot test
// needs neither and calls the table through a node's own ops pointer.
struct Suppliers : ::testing::Test {
	void SetUp() override
	{
		host_fwnode_links.clear();
		set_strict("0");
	}
	void TearDown() override { set_strict("0"); }
	static void set_strict(const char *value)
	{
		// The option parser gets a writable copy, not the literal. The buffer has room for three
		// characters and the terminator.
		char text[4];
		strcpy(text, value);
		ASSERT_EQ(fw_devlink_strict_option(text), 0);
	}
	/* The suppliers recorded for one consumer, by path. */
	std::vector<std::pair<of_node *, u8>> of(of_node *consumer)
	{
		std::vector<std::pair<of_node *, u8>> found;
		// Keeps the recorded order and duplicates, so the comparisons below check the order and
		// the number of links too.
		for (const host_fwnode_link &l : host_fwnode_links)
			if (l.consumer == &consumer->fwnode)
				found.push_back({to_of_node(l.supplier), l.flags});
		return found;
	}
	using links = std::vector<std::pair<of_node *, u8>>;
};

TEST_F(Suppliers, ConsoleGpioConsumers)
{
	test_tree t("console");
	of_node *gpio = t.path("/dodavaziv/gpio@d8000c0");
	// These nodes cover suffixed GPIO names, a plain list, a child node and a device without
	// suppliers.
	for (const char *path : {"/dodavaziv/disk@d806000", "/i2c-gpio", "/gpio-leds/slot-led",
				 "/dodavaziv/usb@d040000"}) {
		of_node *np = t.path(path);
		ASSERT_EQ(np->fwnode.ops->add_links(&np->fwnode), 0) << path;
	}
	// Two properties that name the same controller give two records; nothing merges them on the
	// way to the recorder.
	EXPECT_EQ(of(t.path("/dodavaziv/disk@d806000")), (links{{gpio, 0}, {gpio, 0}}))
	    << "di-spin-gpios and eject-gpios";
	EXPECT_EQ(of(t.path("/i2c-gpio")), (links{{gpio, 0}, {gpio, 0}}));
	EXPECT_EQ(of(t.path("/gpio-leds/slot-led")), (links{{gpio, 0}}));
	EXPECT_EQ(of(t.path("/dodavaziv/usb@d040000")), links{})
	    << "neither memory-region nor interrupts names a supplier";
	// A zeroed handle has no device tree operations, so it must be refused and not read as a node.
	fwnode plain = {};
	EXPECT_EQ(of_fwnode_link_suppliers(&plain), -EINVAL);
}

TEST_F(Suppliers, RulesAndTheirExceptions)
{
	test_tree t("suppliers");
	of_node *consumer = t.path("/consumer"), *regulator = t.path("/regulator");
	ASSERT_EQ(of_fwnode_link_suppliers(&consumer->fwnode), 0);
	// The regulator appears twice, once as an ordinary supplier and once through
	// "post-init-providers", whose row adds the flag.
	EXPECT_EQ(of(consumer), (links{{regulator, 0}, {regulator, u8(FWNODE_DEPENDENCY_IGNORE)}}))
	    << "no disabled clock, no ,nr-gpios, no optional iommus";

	// Without this the links of the first pass would stay in front of those of the second.
	host_fwnode_links.clear();
	set_strict("1");
	ASSERT_EQ(of_fwnode_link_suppliers(&consumer->fwnode), 0);
	// The IOMMU link falls between the other two because links follow the order of the properties
	// in the node, not that of the rule table.
	EXPECT_EQ(of(consumer), (links{{regulator, 0},
				       {t.path("/iommu"), 0},
				       {regulator, u8(FWNODE_DEPENDENCY_IGNORE)}}))
	    << "a strict policy parses the optional iommus too";

	of_node *hog = t.path("/hog");
	ASSERT_EQ(of_fwnode_link_suppliers(&hog->fwnode), 0);
	EXPECT_EQ(of(hog), links{}) << "a hog's lines come from its parent";
}

TEST_F(Suppliers, GraphLinksThePortOwners)
{
	test_tree t("suppliers");
	of_node *source = t.path("/source"), *sink = t.path("/sink");
	of_node *source_ep = t.path("/source/ports/port@1/endpoint@2");
	// The endpoint holds the property, but the device owning its port has to wait: the link is
	// found under source and none under source_ep.
	ASSERT_EQ(of_fwnode_link_suppliers(&source_ep->fwnode), 0);
	EXPECT_EQ(of(source), (links{{sink, 0}}));
	EXPECT_EQ(of(source_ep), links{});

	EXPECT_TRUE(of_graph_has_ports(source));
	EXPECT_TRUE(of_graph_has_ports(sink));
	EXPECT_EQ(of_graph_get_next_endpoint(source, nullptr), source_ep);
	// Passing the last endpoint as prev ends the walk with null.
	EXPECT_EQ(of_graph_get_next_endpoint(source, source_ep), nullptr);
	EXPECT_EQ(of_graph_endpoint_by_regs(source, 1, 2), source_ep);
	EXPECT_EQ(of_graph_endpoint_by_regs(source, 1, 3), nullptr);
	EXPECT_EQ(of_graph_endpoint_by_regs(source, -1, -1), source_ep);
	EXPECT_EQ(of_graph_remote_port_parent(source_ep), sink);
	EXPECT_EQ(of_graph_port_parent(source_ep), source);

	fwnode_endpoint_info info;
	ASSERT_EQ(source_ep->fwnode.ops->parse_endpoint(&source_ep->fwnode, &info), 0);
	EXPECT_EQ(info.port, 1u);
	EXPECT_EQ(info.id, 2u);
	EXPECT_EQ(info.local, &source_ep->fwnode);
	const fwnode_callbacks *ops = source_ep->fwnode.ops;
	EXPECT_EQ(ops->remote_endpoint(&source_ep->fwnode), &t.path("/sink/port/endpoint")->fwnode);
	// The slot starts from the port, one level above where of_graph_port_parent starts.
	EXPECT_EQ(ops->port_owner(&t.path("/source/ports/port@1")->fwnode), &source->fwnode)
	    << "past \"ports\"";
	EXPECT_EQ(ops->next_endpoint(&source->fwnode, nullptr), &source_ep->fwnode);
}

TEST(FirmwareNode, OperationSlots)
{
	test_tree t("console");
	of_node *usb = t.path("/dodavaziv/usb@d040000");
	fwnode *fw = &usb->fwnode;
	const fwnode_callbacks *ops = fw->ops;
	ASSERT_EQ(ops, &of_fwnode_ops);
	EXPECT_EQ(ops->get(fw), fw);
	// get doubles as a type check, so a foreign handle gives null.
	fwnode plain = {};
	EXPECT_EQ(ops->get(&plain), nullptr);
	EXPECT_TRUE(ops->available(fw));
	EXPECT_TRUE(ops->dma_supported(fw));
	EXPECT_EQ(ops->dma_kind(fw), fwnode_dma_kind::non_coherent);
	EXPECT_TRUE(ops->property_present(fw, "memory-region"));
	EXPECT_FALSE(ops->property_present(fw, "absent"));
	EXPECT_STREQ(ops->name(fw), "usb@d040000");
	EXPECT_STREQ(ops->name_prefix(fw), "/");
	EXPECT_STREQ(ops->name_prefix(&of_tree_root->fwnode), "");
	EXPECT_EQ(ops->parent(fw), &t.path("/dodavaziv")->fwnode);
	// The name is given without a unit address and still finds "cpu@0".
	EXPECT_EQ(ops->child_by_name(&t.path("/cpus")->fwnode, "cpu"),
		  &t.path("/cpus/cpu@0")->fwnode);
	EXPECT_EQ(ops->next_child(&t.path("/cpus")->fwnode, nullptr),
		  &t.path("/cpus/cpu@0")->fwnode);

	u32 reg[2] = {};
	// "reg" has two cells: a null buffer counts them, reading two succeeds, asking for a third
	// overflows, and a width of 3 bytes is not supported.
	EXPECT_EQ(ops->read_int_array(fw, "reg", 4, nullptr, 0), 2);
	EXPECT_EQ(ops->read_int_array(fw, "reg", 4, reg, 2), 0);
	EXPECT_EQ(reg[1], 0x100u);
	EXPECT_EQ(ops->read_int_array(fw, "reg", 4, reg, 3), -EOVERFLOW);
	EXPECT_EQ(ops->read_int_array(fw, "reg", 3, reg, 1), -ENXIO);
	u64 wide;
	// The same two cells read as one 64-bit value, the first cell in the upper half.
	EXPECT_EQ(ops->read_int_array(fw, "reg", 8, &wide, 1), 0);
	EXPECT_EQ(wide, 0x0d04000000000100ull);
	const char *strings[2];
	EXPECT_EQ(ops->read_string_array(fw, "compatible", nullptr, 0), 1);
	// There is room for two strings but the property has one; the call returns the number found,
	// not an error.
	EXPECT_EQ(ops->read_string_array(fw, "compatible", strings, 2), 1);

	fwnode_reference_result ref;
	// Index 1 picks the second phandle. With no cell-count property and 0 arguments, the list is
	// plain phandles.
	ASSERT_EQ(ops->reference_args(fw, "memory-region", nullptr, 0, 1, &ref), 0);
	EXPECT_EQ(ref.node, &t.path("/reserved-memory/usb-bounce@13c00000")->fwnode);
	EXPECT_EQ(ref.nargs, 0u);
	EXPECT_EQ(ops->reference_args(fw, "memory-region", nullptr, 0, -1, &ref), -ENOENT);
	// A null result just checks that the entry resolves.
	EXPECT_EQ(ops->reference_args(fw, "memory-region", nullptr, 0, 1, nullptr), 0);
	// The interrupt itself parses; the resolve stops because this test registers no domain.
	EXPECT_EQ(ops->irq(fw, 0), -EPROBE_DEFER) << "no domain for its controller";
}

} // namespace
