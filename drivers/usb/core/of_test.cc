// Device-tree lookups of the USB core over a built tree: a hub's port
// nodes and the connect types they give, interface nodes by interface
// number and configuration, and when a device's single interface shares
// the device's node.
#include <gtest/gtest.h>

#include <norva/of.h>
#include <norva/usb.h>

#include "../../of/fdt_blob_test.h"
#include "../../of/of_test_tree.h"
#include "hub_internal.h"

namespace
{

/* The hub: ports 1 and 2 with nodes of their own (2 disabled), a graph with
 * ports 3 and 4 whose remote connectors are on and off. */
void *build(blob &b)
{
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("hub").cells("#address-cells", {1}).cells("#size-cells", {0});
	b.begin("device@1").cells("reg", {1}).end();
	b.begin("device@2").cells("reg", {2}).str("status", "disabled").end();
	b.begin("ports").cells("#address-cells", {1}).cells("#size-cells", {0});
	b.begin("port@3").cells("reg", {3});
	b.begin("endpoint").cells("phandle", {3}).cells("remote-endpoint", {13}).end();
	b.end();
	b.begin("port@4").cells("reg", {4});
	b.begin("endpoint").cells("phandle", {4}).cells("remote-endpoint", {14}).end();
	b.end();
	b.end(); /* ports */
	b.end(); /* hub */
	b.begin("connector-on").begin("port");
	b.begin("endpoint").cells("phandle", {13}).cells("remote-endpoint", {3}).end();
	b.end().end();
	b.begin("connector-off").str("status", "disabled").begin("port");
	b.begin("endpoint").cells("phandle", {14}).cells("remote-endpoint", {4}).end();
	b.end().end();
	b.begin("plain").end();
	b.begin("wired").cells("#address-cells", {1}).cells("#size-cells", {0});
	b.begin("device@2").cells("reg", {2}).end();
	b.end();
	b.begin("gadget").cells("#address-cells", {2}).cells("#size-cells", {0});
	b.begin("interface@0,1").cells("reg", {0, 1}).end();
	b.begin("interface@1,1").cells("reg", {1, 1}).end();
	b.end();
	b.end();
	return b.finish();
}

TEST(UsbTreeNodes, PortNodesAndConnectTypes)
{
	blob b;
	test_tree t(build(b));
	usb_device hub = {};
	hub.dev.of_node = t.path("/hub");
	ASSERT_NE(hub.dev.of_node, nullptr);
	EXPECT_EQ(usb_of_port_node(&hub, 1), t.path("/hub/device@1"));
	EXPECT_EQ(usb_of_port_node(&hub, 2), t.path("/hub/device@2"));
	EXPECT_EQ(usb_of_port_node(&hub, 3), nullptr) << "graph ports are not port nodes";
	const struct {
		unsigned port;
		u32 type;
	} rows[] = {
	    {1, USB_PORT_CONNECT_HARDWIRED}, {2, USB_PORT_NOT_USED}, /* its node is disabled */
	    {3, USB_PORT_CONNECT_HOTPLUG},   {4, USB_PORT_NOT_USED}, /* the connector is off */
	    {5, USB_PORT_NOT_USED},
	};
	for (const auto &r : rows)
		EXPECT_EQ(usb_of_port_connect_type(&hub, r.port), r.type) << r.port;

	usb_device plain = {}, wired = {}, none = {};
	plain.dev.of_node = t.path("/plain");
	wired.dev.of_node = t.path("/wired");
	EXPECT_EQ(usb_of_port_connect_type(&plain, 1), USB_PORT_CONNECT_UNKNOWN);
	EXPECT_EQ(usb_of_port_connect_type(&none, 1), USB_PORT_CONNECT_UNKNOWN);
	EXPECT_EQ(usb_of_port_node(&none, 1), nullptr);
	/* Children with "reg" but no graph: the listed port is wired, the rest unused. */
	EXPECT_EQ(usb_of_port_connect_type(&wired, 2), USB_PORT_CONNECT_HARDWIRED);
	EXPECT_EQ(usb_of_port_connect_type(&wired, 1), USB_PORT_NOT_USED);
}

TEST(UsbTreeNodes, InterfaceNodesAndTheCombinedNode)
{
	blob b;
	test_tree t(build(b));
	usb_device dev = {};
	dev.dev.of_node = t.path("/gadget");
	EXPECT_EQ(usb_of_interface_node(&dev, 1, 0), t.path("/gadget/interface@0,1"));
	EXPECT_EQ(usb_of_interface_node(&dev, 1, 1), t.path("/gadget/interface@1,1"));
	EXPECT_EQ(usb_of_interface_node(&dev, 2, 0), nullptr);
	EXPECT_EQ(usb_of_interface_node(&dev, 0, 1), nullptr) << "(interface, configuration) order";

	usb_host_configuration config = {};
	config.desc.bNumInterfaces = 1;
	dev.configs = &config;
	dev.descriptor.bNumConfigurations = 1;
	const struct {
		u8 device_class, configs, interfaces;
		bool node, combined;
	} rows[] = {
	    {0, 1, 1, true, true},  {9, 1, 1, true, true},  {0xff, 1, 1, true, false},
	    {0, 2, 1, true, false}, {0, 1, 2, true, false}, {0, 1, 1, false, false},
	};
	for (const auto &r : rows) {
		dev.descriptor.bDeviceClass = r.device_class;
		dev.descriptor.bNumConfigurations = r.configs;
		config.desc.bNumInterfaces = r.interfaces;
		dev.dev.of_node = r.node ? t.path("/gadget") : nullptr;
		EXPECT_EQ(usb_of_combined_node(&dev), r.combined)
		    << int(r.device_class) << " " << int(r.configs) << " " << int(r.interfaces);
	}
}

} // namespace
