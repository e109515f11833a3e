/*
 * What the hub driver, enumeration and the port devices share: the bound
 * hub, its ports, the hub class requests and the timings of enumeration.
 */
#pragma once

#include <norva/device.h>
#include <norva/mutex.h>
#include <norva/of.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/usb.h>
#include <norva/usb_hub.h>
#include <norva/workqueue.h>

/* Port features and status bits of the hub class. */
constexpr u16 USB_PORT_FEAT_CONNECTION = 0, USB_PORT_FEAT_ENABLE = 1, USB_PORT_FEAT_SUSPEND = 2,
	      USB_PORT_FEAT_OVER_CURRENT = 3, USB_PORT_FEAT_RESET = 4, USB_PORT_FEAT_LINK_STATE = 5,
	      USB_PORT_FEAT_POWER = 8, USB_PORT_FEAT_C_CONNECTION = 16, USB_PORT_FEAT_C_ENABLE = 17,
	      USB_PORT_FEAT_C_SUSPEND = 18, USB_PORT_FEAT_C_OVER_CURRENT = 19,
	      USB_PORT_FEAT_C_RESET = 20, USB_PORT_FEAT_INDICATOR = 22,
	      USB_PORT_FEAT_C_LINK_STATE = 25, USB_PORT_FEAT_C_CONFIG_ERROR = 26;
constexpr u16 USB_HUB_FEAT_C_LOCAL_POWER = 0, USB_HUB_FEAT_C_OVER_CURRENT = 1;
constexpr u16 USB_PORT_STAT_CONNECTION = 0x0001, USB_PORT_STAT_ENABLE = 0x0002,
	      USB_PORT_STAT_SUSPEND = 0x0004, USB_PORT_STAT_OVER_CURRENT = 0x0008,
	      USB_PORT_STAT_RESET = 0x0010, USB_PORT_STAT_POWER = 0x0100,
	      USB_PORT_STAT_LOW_SPEED = 0x0200, USB_PORT_STAT_HIGH_SPEED = 0x0400;
constexpr u16 USB_PORT_STAT_C_CONNECTION = 0x01, USB_PORT_STAT_C_ENABLE = 0x02,
	      USB_PORT_STAT_C_SUSPEND = 0x04, USB_PORT_STAT_C_OVER_CURRENT = 0x08,
	      USB_PORT_STAT_C_RESET = 0x10, USB_PORT_STAT_C_LINK_STATE = 0x40,
	      USB_PORT_STAT_C_CONFIG_ERROR = 0x80;
constexpr u16 HUB_STAT_LOCAL_POWER = 0x1, HUB_STAT_OVER_CURRENT = 0x2;
/* wHubCharacteristics */
constexpr u16 HUB_CHAR_LPSM = 0x0003, HUB_CHAR_COMPOUND = 0x0004, HUB_CHAR_TTTT = 0x0060,
	      HUB_CHAR_PORTIND = 0x0080;

/* The hub class descriptor as read (up to 15 bytes). */
struct __packed usb_hub_class_desc {
	u8 bDescLength;
	u8 bDescriptorType;
	u8 bNbrPorts;
	le16 wHubCharacteristics;
	u8 bPwrOn2PwrGood;
	u8 bHubContrCurrent;
	u8 DeviceRemovable[4];
	u8 PortPwrCtrlMask[4];
};
static_assert(sizeof(usb_hub_class_desc) == 15);

/* Port connect types. */
constexpr u32 USB_PORT_CONNECT_UNKNOWN = 0, USB_PORT_CONNECT_HOTPLUG = 1,
	      USB_PORT_CONNECT_HARDWIRED = 2, USB_PORT_NOT_USED = 3;
/* Port quirks. */
constexpr u32 USB_PORT_QUIRK_OLD_SCHEME = 0x1, USB_PORT_QUIRK_FAST_ENUM = 0x2;

struct usb_hub;

/* One downstream port of a hub, a device of its own. */
struct usb_port {
	usb_device *child;
	usb_port *peer;
	void *connector;
	void *port_owner;
	u32 connect_type;
	u32 state;
	struct kernfs_node *state_node;
	/* The kernel's no-power-off request, held while the kernel owns the policy. */
	struct device_qos_request *req;
	u32 location;
	u32 over_current_count;
	u32 portnum;
	u32 quirks;
	bool early_stop;
	bool ignore_event;
	mutex status_lock;
	usb_hub *hub;
	device dev;
};

constexpr u32 HUB_LIMITED_POWER = 0x01, HUB_QUIESCING = 0x02, HUB_DISCONNECTED = 0x04,
	      HUB_IN_RESET = 0x08, HUB_QUIRK_NO_AUTOSUSPEND = 0x10, HUB_QUIRK_CHECK_PORTS = 0x20,
	      HUB_HAS_INDICATORS = 0x40;

enum hub_activation_kind {
	HUB_INIT,
	HUB_INIT2,
	HUB_INIT3,
	HUB_POST_RESET,
	HUB_RESUME,
	HUB_RESET_RESUME
};
enum hub_quiesce_kind { HUB_DISCONNECT, HUB_PRE_RESET, HUB_SUSPEND };

/* A bound hub interface. */
/* What a port's indicator shows, stepped by the LED work. */
enum hub_indicator_mode : u8 {
	HUB_LED_AUTO = 0,
	HUB_LED_CYCLE = 1,
	HUB_LED_GREEN_BLINK = 2,
	HUB_LED_GREEN_BLINK_OFF = 3,
	HUB_LED_AMBER_BLINK = 4,
	HUB_LED_AMBER_BLINK_OFF = 5,
	HUB_LED_ALT_BLINK = 6,
	HUB_LED_ALT_BLINK_OFF = 7,
};

struct usb_hub {
	device *intfdev;
	usb_device *hdev;
	refcount_t refs;
	urb *status_urb;
	u8 *status_buf;
	u8 *status_record;
	mutex status_mutex;
	int error;
	int error_count;
	u32 event_bits;
	u32 change_bits;
	u32 removed_bits;
	u32 wakeup_bits;
	u32 power_bits;
	u32 child_usage_bits;
	u32 warm_reset_bits;
	usb_hub_class_desc *descriptor;
	usb_transaction_translator tt;
	unsigned mA_per_port;
	unsigned wakeup_enabled_descendants;
	u32 flags;
	hub_indicator_mode indicator[31];
	delayed_work_item led_work;
	delayed_work_item init_work;
	delayed_work_item post_resume_work;
	work_item events;
	timer_list irq_urb_retry;
	spinlock irq_urb_lock;
	usb_port **ports;
};

static inline usb_port *to_usb_port(device *dev)
{
	return record_of(dev, usb_port, dev);
}

extern "C" {
extern workqueue *usb_hub_wq;
extern unsigned hub_highspeed_count;

usb_hub *usb_hub_of_device(usb_device *hdev);
void hub_ref_get(usb_hub *hub);
void hub_ref_put(usb_hub *hub);
void hub_kick_events(usb_hub *hub);
/* Port GET_STATUS forms: wValue 0 (status and change) or 2 (with the extended word). */
enum : u16 { HUB_PORT_STATUS_STANDARD = 0, HUB_PORT_STATUS_EXTENDED = 2 };
[[nodiscard]] int hub_port_read_status(usb_hub *hub, unsigned port, u16 type, u16 *status,
				       u16 *change, u32 *ext_status);
[[nodiscard]] int hub_get_port_status(usb_hub *hub, unsigned port, u16 *status, u16 *change);
/* The port's status word: suspended, and powered (no SuperSpeed hubs here). */
static inline bool hub_port_is_suspended(u16 status)
{
	return status & USB_PORT_STAT_SUSPEND;
}
static inline bool hub_port_power_is_on(u16 status)
{
	return status & USB_PORT_STAT_POWER;
}
[[nodiscard]] int hub_set_port_feature(usb_device *hdev, unsigned port, u16 feature);
[[nodiscard]] int hub_clear_port_feature(usb_device *hdev, unsigned port, u16 feature);
[[nodiscard]] int usb_hub_port_power_switch(usb_device *hdev, usb_hub *hub, unsigned port, bool on);
[[nodiscard]] int hub_port_wait_stable(usb_hub *hub, unsigned port, bool must_be_connected);
unsigned hub_power_good_delay(const usb_hub *hub);
void hub_port_turn_off(usb_hub *hub, unsigned port, bool mark);
void hub_port_drop_logically(usb_hub *hub, unsigned port);
bool hub_port_enum_abandoned(usb_port *port, int attempt);
void hub_free_device_hc_state(usb_device *udev);
/* The controller's device_reset hook for the device and everything below it, children first. */
void hub_release_hc_resources(usb_device *udev);
/* Waits for the pending runtime operations of every port device. */
void hub_port_pm_barrier(usb_hub *hub);
/* Enumeration (hub_enum.cc). */
/* Whether an attempt reads the descriptor before the address (the new scheme). */
bool hub_new_scheme(u32 speed, int attempt, u32 port_quirks);
/* Endpoint 0's size from bMaxPacketSize0: 0 unchanged, the new size, or -EMSGSIZE. */
int hub_ep0_size(u32 speed, int value, unsigned current_size);
void hub_port_connect(usb_hub *hub, unsigned port, u16 status, u16 change);
[[nodiscard]] int hub_port_reset(usb_hub *hub, unsigned port, usb_device *udev, unsigned delay,
				 bool warm);
/* Resets a device on its port and checks it is the same one, configuration restored. */
[[nodiscard]] int usb_reset_and_verify(usb_device *udev);
[[nodiscard]] int usb_choose_device_number(usb_device *udev);
void usb_release_device_number(usb_device *udev);
void usb_ep0_restart(usb_device *udev);
[[nodiscard]] bool usb_descriptors_changed(usb_device *udev, const usb_device_desc *desc,
					   usb_bos_record *old_bos);
/* Device-tree nodes (of.cc). */
of_node *usb_of_port_node(usb_device *hdev, unsigned port);
/* A device whose single interface shares its node. */
bool usb_of_combined_node(usb_device *udev);
of_node *usb_of_interface_node(usb_device *udev, u8 config, u8 ifnum);
u32 usb_of_port_connect_type(usb_device *hdev, unsigned port);
/* Port devices (port.cc). */
/* Runtime-resumes the port device with a usage reference (kept on failure too). */
int usb_port_get_sync(device *port_dev);
[[nodiscard]] int usb_port_create(usb_hub *hub, unsigned port);
void usb_port_remove(usb_hub *hub, unsigned port);
void usb_port_state_update(usb_port *port, u32 state);
}
