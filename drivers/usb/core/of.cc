/*
 * Device-tree nodes of USB devices: a hub's child node for a port (one
 * "reg" cell, the port number), an interface's node below its device (two
 * cells: interface number, configuration value), and the connect type of a
 * port that the tree describes.
 */
#include <norva/of.h>
#include <norva/of_graph.h>
#include <norva/usb.h>

#include "hub_internal.h"

namespace
{

/* The child of `n` whose "reg" holds exactly the given cells. */
of_node *child_with_reg(const of_node *n, const u32 *cells, int count)
{
	if (!n)
		return nullptr;
	for (of_node *c = of_get_next_child(n, nullptr); c; c = of_get_next_child(n, c)) {
		int len = 0;
		auto *reg = static_cast<const be32 *>(of_get_property(c, "reg", &len));
		if (!reg || len != count * 4)
			continue;
		bool same = true;
		for (int i = 0; i < count; i++)
			same = same && be32_to_cpu(reg[i]) == cells[i];
		if (same)
			return c;
	}
	return nullptr;
}

bool any_child_has_reg(const of_node *n)
{
	for (of_node *c = of_get_next_child(n, nullptr); c; c = of_get_next_child(n, c))
		if (of_find_property(c, "reg", nullptr))
			return true;
	return false;
}

} // namespace

extern "C" {

of_node *usb_of_port_node(usb_device *hdev, unsigned port)
{
	const u32 cell = port;
	return child_with_reg(hdev->dev.of_node, &cell, 1);
}

bool usb_of_combined_node(usb_device *udev)
{
	if (!udev->dev.of_node)
		return false;
	u8 cls = udev->descriptor.bDeviceClass;
	if (cls != 0 && cls != 9)
		return false;
	return udev->descriptor.bNumConfigurations == 1 && udev->configs &&
	       udev->configs[0].desc.bNumInterfaces == 1;
}

of_node *usb_of_interface_node(usb_device *udev, u8 config, u8 ifnum)
{
	const u32 cells[2] = {ifnum, config};
	return child_with_reg(udev->dev.of_node, cells, 2);
}

u32 usb_of_port_connect_type(usb_device *hdev, unsigned port)
{
	const of_node *n = hdev->dev.of_node;
	if (!n || (!of_graph_has_ports(n) && !any_child_has_reg(n)))
		return USB_PORT_CONNECT_UNKNOWN;
	u32 type = USB_PORT_NOT_USED;
	if (of_node *ep = of_graph_endpoint_by_regs(n, int(port), -1)) {
		of_node *remote = of_graph_remote_port_parent(ep);
		if (remote && of_device_is_available(remote))
			type = USB_PORT_CONNECT_HOTPLUG;
	}
	of_node *own = usb_of_port_node(hdev, port);
	if (own && of_device_is_available(own))
		type = USB_PORT_CONNECT_HARDWIRED;
	return type;
}

} // extern "C"
