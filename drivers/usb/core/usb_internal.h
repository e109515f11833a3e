/* What the files of the USB core share and nobody else calls. */
#pragma once

#include <norva/spinlock.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>

extern "C" {
/* The root-hub lock: guards status URBs, every endpoint's URB list, the registered bit. */
extern spinlock hcd_root_hub_lock;

/* Attribute groups and files of devices, interfaces and endpoints. */
extern const sysfs_attribute_group *const usb_device_groups[];
extern const sysfs_attribute_group *const usb_interface_groups[];
[[nodiscard]] int usb_add_device_attribute_files(usb_device *udev);
void usb_remove_device_attribute_files(usb_device *udev);
[[nodiscard]] int usb_create_interface_string_file(usb_interface *intf);
void usb_remove_interface_string_file(usb_interface *intf);
[[nodiscard]] int usb_create_ep_device(device *parent, usb_endpoint_state *ep, usb_device *udev);
void usb_remove_ep_device(usb_endpoint_state *ep);

/* Root-hub emulation: submission and cancellation of the root hub's URBs. */
[[nodiscard]] int root_hub_urb_enqueue(usb_hcd *hcd, urb *u, gfp_mask gfp);
[[nodiscard]] int root_hub_urb_dequeue(usb_hcd *hcd, urb *u, int status);
[[nodiscard]] int hcd_register_root_hub(usb_hcd *hcd);
void hcd_halt(usb_hcd *hcd);
void root_hub_timer(timer_list *t);

/* Driver-core hooks of USB drivers. */
int usb_device_probe(device *dev);
void usb_device_unbind(device *dev);
int usb_probe_interface(device *dev);
void usb_interface_unbind(device *dev);

/* The generic device driver's hooks. */
bool usb_generic_match(usb_device *udev);
int usb_generic_probe(usb_device *udev);
void usb_generic_disconnect(usb_device *udev);
int usb_generic_suspend(usb_device *udev, u32 message);
int usb_generic_resume(usb_device *udev, u32 message);
/* The device files waiting for a resume of the device go on. */
void usbfs_wake_resumed(usb_device *udev);

/* The current a configuration draws, in mA. */
unsigned usb_config_power_ma(const usb_device *udev, const usb_host_configuration *config);
/* Refreshes the wireless-status file of an interface. */
void usb_interface_wireless_status_refresh(usb_interface *intf);
/* A high-speed eUSB2 isochronous IN endpoint of double bandwidth. */
bool usb_endpoint_is_hs_double_bw(const usb_device *udev, const usb_endpoint_state *ep);
/* The reference of an interface to the cache its settings live in. */
usb_interface_alt_cache *usb_alt_cache_of(usb_interface_setting *settings);
/* The hub driver's start-up step and its undoing. */
[[nodiscard]] int usb_hub_driver_start(void);
void usb_hub_driver_stop(void);
}

/*
 * The warnings the core gives once per boot, one flag a site (the host
 * tests clear them to see each again).
 */
struct usb_once_flags {
	bool resubmitted;
	bool control_direction;
	bool pipe_type;
	bool setup_on_stack;
	bool buffer_on_stack;
	bool isoc_sg;
	bool vmalloc_map;
	bool premapped_zero;
	bool premapped_misaligned;
	bool local_mem_missing;
};
extern "C" usb_once_flags usb_warned;

#define USB_WARN_ONCE(flag, ...)                 \
	do {                                     \
		if (!usb_warned.flag) {          \
			usb_warned.flag = true;  \
			WARN(true, __VA_ARGS__); \
		}                                \
	} while (0)

/* The device files (devio.cc): the "usbfs" claim driver and major 189. */
extern "C" {
[[nodiscard]] int usbfs_driver_start(void);
void usbfs_driver_stop(void);
[[nodiscard]] int usb_devio_start(void);
void usb_devio_stop(void);
}
