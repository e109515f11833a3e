/*
 * The settings-tree files of USB devices, interfaces and endpoints. The
 * groups are empty and the endpoint devices absent until the attribute
 * files are built; the calls keep their places in device creation and
 * removal so that the files slot in without touching the callers.
 */
#include <norva/device.h>
#include <norva/usb.h>

#include "usb_internal.h"

extern "C" {

const sysfs_attribute_group *const usb_device_groups[] = {nullptr};
const sysfs_attribute_group *const usb_interface_groups[] = {nullptr};

int usb_add_device_attribute_files(usb_device *)
{
	return 0;
}

void usb_remove_device_attribute_files(usb_device *) {}

int usb_create_interface_string_file(usb_interface *)
{
	return 0;
}

void usb_remove_interface_string_file(usb_interface *) {}

int usb_create_ep_device(device *, usb_endpoint_state *, usb_device *)
{
	return 0;
}

void usb_remove_ep_device(usb_endpoint_state *) {}

void usb_interface_wireless_status_refresh(usb_interface *) {}

} // extern "C"
