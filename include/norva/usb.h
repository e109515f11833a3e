/*
 * The USB device model and what USB drivers call: the records of a device,
 * its configurations, interfaces, settings and endpoints; request blocks
 * (URBs) and anchors; synchronous messages and configuration changes;
 * descriptor parsing; interface and whole-device drivers with their id
 * tables; notifications and quirks. The host-controller side is in
 * usb_hcd.h, the hub and enumeration side in usb_hub.h.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/completion.h>
#include <norva/device.h>
#include <norva/list.h>
#include <norva/moduleparam.h>
#include <norva/mutex.h>
#include <norva/notifier.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/usb_desc.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct module;
struct scatterlist;
struct sg_table;
struct usb_bus_part;
struct usb_device;
struct usb_endpoint_device;
struct usb_interface;
struct usb_transaction_translator;
struct urb;

/* Device states (the state word of usb_device). */
enum usb_device_state : u32 {
	USB_DEV_STATE_NOT_ATTACHED = 0,
	USB_DEV_STATE_ATTACHED = 1,
	USB_DEV_STATE_POWERED = 2,
	USB_DEV_STATE_RECONNECTING = 3,
	USB_DEV_STATE_UNAUTHENTICATED = 4,
	USB_DEV_STATE_DEFAULT = 5,
	USB_DEV_STATE_ADDRESS = 6,
	USB_DEV_STATE_CONFIGURED = 7,
	USB_DEV_STATE_SUSPENDED = 8,
};

/* Bus speeds of a device. */
enum usb_device_speed : u32 {
	USB_UNKNOWN_SPEED = 0,
	USB_LOW_SPEED = 1,
	USB_FULL_SPEED = 2,
	USB_HIGH_SPEED = 3,
	USB_WIRELESS_SPEED = 4,
	USB_SUPER_SPEED = 5,
	USB_SUPER_SPEED_PLUS = 6,
};

/* Signalling rates of a SuperSpeed Plus link. */
enum usb_ssp_rate : u32 {
	USB_SSP_RATE_NONE = 0,
	USB_SSP_RATE_GEN2x1 = 1,
	USB_SSP_RATE_GEN1x2 = 2,
	USB_SSP_RATE_GEN2x2 = 3,
};

/* Quirk bits of a device (the letter "usbcore.quirks" takes in brackets). */
constexpr u32 USB_QK_STRINGS_TWO_STEP = 0x1;              /* a */
constexpr u32 USB_QK_RESET_RESUME = 0x2;                  /* b */
constexpr u32 USB_QK_NO_SET_INTERFACE = 0x4;              /* c */
constexpr u32 USB_QK_NO_CONFIG_STRINGS = 0x8;             /* d */
constexpr u32 USB_QK_NO_RESET = 0x10;                     /* e */
constexpr u32 USB_QK_HONOUR_NUM_INTERFACES = 0x20;        /* f */
constexpr u32 USB_QK_DELAY_INIT = 0x40;                   /* g */
constexpr u32 USB_QK_LINEAR_UFRAME_INTERVALS = 0x80;      /* h */
constexpr u32 USB_QK_NO_QUALIFIER = 0x100;                /* i */
constexpr u32 USB_QK_IGNORE_REMOTE_WAKEUP = 0x200;        /* j */
constexpr u32 USB_QK_NO_LPM = 0x400;                      /* k */
constexpr u32 USB_QK_LINEAR_FRAME_INTERVALS = 0x800;      /* l */
constexpr u32 USB_QK_DISCONNECT_SUSPEND = 0x1000;         /* m */
constexpr u32 USB_QK_DELAY_CTRL_MSG = 0x2000;             /* n */
constexpr u32 USB_QK_HUB_SLOW_RESET = 0x4000;             /* o */
constexpr u32 USB_QK_ENDPOINT_IGNORE = 0x8000;            /* none */
constexpr u32 USB_QK_SHORT_SET_ADDRESS_TIMEOUT = 0x10000; /* p */
constexpr u32 USB_QK_NO_BOS = 0x20000;                    /* none */
constexpr u32 USB_QK_FORCE_ONE_CONFIG = 0x40000;          /* q */
constexpr u32 USB_QK_CONFIG_READ_255 = 0x80000;           /* r */

/* Limits of the parsed descriptor records. */
constexpr unsigned USB_MAX_CONFIGS = 8;
constexpr unsigned USB_MAX_INTERFACES = 32;
constexpr unsigned USB_MAX_ALTSETTINGS = 128;
constexpr unsigned USB_MAX_ENDPOINTS = 30;
constexpr unsigned USB_MAX_IADS = 16;

/* The control timeout of the core's own requests, in ms. */
constexpr int USB_CTRL_TIMEOUT_MS = 5000;

/*
 * Pipes: transfer type in bits 30-31, endpoint number in bits 15-18, device
 * address in bits 8-14, bit 7 for IN.
 */
constexpr u32 USB_PIPE_ISOC = 0;
constexpr u32 USB_PIPE_INTERRUPT = 1;
constexpr u32 USB_PIPE_CONTROL = 2;
constexpr u32 USB_PIPE_BULK = 3;
constexpr u32 USB_PIPE_IN = 0x80;

static inline constexpr u32 usb_pipe_make(u32 type, unsigned devnum, unsigned ep, bool in)
{
	return type << 30 | (ep & 0xf) << 15 | (devnum & 0x7f) << 8 | (in ? USB_PIPE_IN : 0);
}
static inline constexpr u32 usb_pipe_type(u32 pipe)
{
	return pipe >> 30;
}
static inline constexpr unsigned usb_pipe_endpoint(u32 pipe)
{
	return (pipe >> 15) & 0xf;
}
static inline constexpr unsigned usb_pipe_devnum(u32 pipe)
{
	return (pipe >> 8) & 0x7f;
}
static inline constexpr bool usb_pipe_is_in(u32 pipe)
{
	return pipe & USB_PIPE_IN;
}
/* The pipe type of an endpoint type (control, isochronous, bulk, interrupt). */
static inline constexpr u32 usb_pipe_type_of_ep(unsigned ep_type)
{
	constexpr u32 table[4] = {USB_PIPE_CONTROL, USB_PIPE_ISOC, USB_PIPE_BULK,
				  USB_PIPE_INTERRUPT};
	return table[ep_type & 3];
}

/* One endpoint of a setting (or endpoint 0 of a device). */
struct usb_endpoint_state {
	usb_endpoint_desc desc;
	usb_ss_companion_desc ss_companion;
	usb_ssp_isoc_companion_desc ssp_isoc_companion;
	usb_eusb2_isoc_companion_desc eusb2_isoc_companion;
	list_head urbs;
	void *hc_private;
	usb_endpoint_device *ep_dev;
	u8 *extra;
	int extra_len;
	int enabled;
	int streams;
};

/* One alternate setting of an interface. */
struct usb_interface_setting {
	usb_interface_desc desc;
	u8 *extra;
	int extra_len;
	usb_endpoint_state *endpoints;
	char *string;
};

/* The parsed settings of one interface of a configuration, shared by its interfaces. */
struct usb_interface_alt_cache {
	refcount_t refs;
	unsigned count;
	usb_interface_setting settings[];
};

/* One configuration of a device. */
struct usb_host_configuration {
	usb_config_desc desc;
	char *string;
	usb_interface_assoc_desc *assoc[USB_MAX_IADS];
	usb_interface *interfaces[USB_MAX_INTERFACES];
	usb_interface_alt_cache *caches[USB_MAX_INTERFACES];
	u8 *extra;
	int extra_len;
};

/* The BOS set of a device and its capabilities (pointers into it). */
struct usb_bos_record {
	usb_bos_desc *set;
	usb_ext_capability *usb2_ext;
	usb_ss_capability *ss;
	usb_container_id_capability *container_id;
	usb_ssp_capability *ssp;
	usb_ptm_capability *ptm;
};

/* Flag bits of a usb_device. */
constexpr u32 USB_DEV_CAN_SUBMIT = 1u << 0;
constexpr u32 USB_DEV_LANG_KNOWN = 1u << 1;
constexpr u32 USB_DEV_AUTHORIZED = 1u << 2;
constexpr u32 USB_DEV_LPM_CAPABLE = 1u << 3;
constexpr u32 USB_DEV_USB2_HW_LPM_ENABLED = 1u << 4;
constexpr u32 USB_DEV_USE_GENERIC_DRIVER = 1u << 5;
constexpr u32 USB_DEV_PERSIST_ENABLED = 1u << 6;
constexpr u32 USB_DEV_RESET_RESUME = 1u << 7;
constexpr u32 USB_DEV_RESET_RUNNING = 1u << 8;
constexpr u32 USB_DEV_DO_REMOTE_WAKEUP = 1u << 9;
constexpr u32 USB_DEV_USB2_HW_LPM_CAPABLE = 1u << 10;
constexpr u32 USB_DEV_USB2_HW_LPM_ALLOWED = 1u << 11;
/* Power flag bits. */
constexpr u32 USB_DEV_WAKEUP_ARMED = 1u << 0;
constexpr u32 USB_DEV_PORT_SUSPENDED = 1u << 1;

/* One attached device, root hubs included. */
struct usb_device {
	s32 number; /* address on the bus (root hub 1) */
	char path[16];
	u32 route;
	u32 state;
	u32 speed;
	u32 rx_lanes, tx_lanes, ssp_rate;
	usb_transaction_translator *tt;
	u32 tt_port;
	u32 toggle[2]; /* IN, OUT: bit per endpoint number */
	usb_device *parent;
	usb_bus_part *bus;
	usb_endpoint_state ep0;
	device dev;
	usb_device_desc descriptor;
	usb_bos_record *bos;
	usb_host_configuration *configs;
	usb_host_configuration *active_config;
	usb_endpoint_state *ep_in[16];
	usb_endpoint_state *ep_out[16];
	u8 **raw_configs;
	u16 bus_current_ma;
	u8 port;
	u8 level;
	u32 flags;
	s32 lang_id; /* negative after a failed read of string 0 */
	char *product;
	char *manufacturer;
	char *serial;
	list_head open_files;
	s32 port_count;
	u32 quirks;
	atomic_t urb_count;
	u32 active_duration;
	u32 connect_time;
	u32 pm_flags;
	s32 lpm_disable_count;
	u16 hub_delay_ns;
};

/* Binding conditions of an interface. */
enum usb_interface_binding_state : u32 {
	USB_INTF_UNBOUND = 0,
	USB_INTF_BINDING = 1,
	USB_INTF_BOUND = 2,
	USB_INTF_UNBINDING = 3,
};

/* Flag bits of a usb_interface. */
constexpr u32 USB_INTF_AUTHORIZED = 0x01;
constexpr u32 USB_INTF_RESETTING = 0x02;
constexpr u32 USB_INTF_NEEDS_ALTSETTING0 = 0x04;
constexpr u32 USB_INTF_NEEDS_BINDING = 0x08;
constexpr u32 USB_INTF_NEEDS_REMOTE_WAKEUP = 0x10;
constexpr u32 USB_INTF_UNREGISTERING = 0x20;
constexpr u32 USB_INTF_EP_DEVS_CREATED = 0x40;
constexpr u32 USB_INTF_FILES_CREATED = 0x80;

/* One interface of the active configuration. */
struct usb_interface {
	usb_interface_setting *settings;
	usb_interface_setting *cur_setting;
	unsigned num_settings;
	usb_interface_assoc_desc *assoc;
	s32 minor;         /* of major 180, -1 when none */
	device *class_dev; /* its "usbmisc" class device, when it has a minor */
	u32 binding;
	u32 flags;
	work_item wireless_status_work;
	device dev;
	work_item reset_work;
};

/* A request block's isochronous packet. */
struct usb_iso_packet {
	u32 offset;
	u32 length;
	u32 actual_length;
	s32 status;
};

/* Transfer flags set by submitters. */
constexpr u32 xf_short_is_error = 0x0001;
constexpr u32 xf_iso_any_frame = 0x0002;
constexpr u32 xf_premapped = 0x0004;
constexpr u32 xf_send_zlp = 0x0040;
constexpr u32 xf_quiet = 0x0080;
constexpr u32 xf_owns_buffer = 0x0100;
/* Set by the core: the data stage is IN, and the mapping state. */
constexpr u32 xf_in = 0x0200;
constexpr u32 xf_map_single = 0x10000;
constexpr u32 xf_map_page = 0x20000;
constexpr u32 xf_map_sg = 0x40000;
constexpr u32 xf_map_local = 0x80000;
constexpr u32 xf_setup_map_single = 0x100000;
constexpr u32 xf_setup_map_local = 0x200000;
constexpr u32 xf_map_sg_shrunk = 0x400000;
/* Everything a submission clears first. */
constexpr u32 xf_core_mapping_bits = 0x7f0000;

struct usb_anchor;
typedef void (*usb_complete_fn)(urb *u);

/* A USB request block. */
struct urb {
	refcount_t refs;
	s32 unlink_status; /* 0 while running; the cancellation status once accepted */
	void *hc_private;  /* set while queued */
	atomic_t use_count;
	atomic_t reject_count;
	list_head link; /* owned by whoever holds the URB */
	list_head anchor_link;
	usb_anchor *anchor;
	usb_device *dev;
	usb_endpoint_state *ep;
	u32 pipe;
	u32 stream_id;
	s32 status;
	u32 flags;
	void *buffer;
	dma_addr_t buffer_dma;
	scatterlist *sg;
	sg_table *nc_table; /* the table of a non-coherent buffer */
	s32 mapped_sgs;
	s32 num_sgs;
	u32 length;
	u32 actual_length;
	u8 *setup;
	dma_addr_t setup_dma;
	s32 start_frame;
	s32 packet_count;
	s32 interval;
	s32 error_count;
	void *context;
	usb_complete_fn complete;
	usb_iso_packet packets[];
};

/* A group of in-flight request blocks. */
struct usb_anchor {
	list_head urbs;
	waitqueue_head wait;
	atomic_t suspend_wakeups;
	u8 poisoned;
};

/* The search entry of id tables (tables end with an all-zero entry). */
struct usb_id_match_entry {
	u16 match_flags;
	u16 idVendor;
	u16 idProduct;
	u16 bcdDevice_low;
	u16 bcdDevice_high;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	u8 bInterfaceNumber;
	u32 driver_info;
};
static_assert(sizeof(usb_id_match_entry) == 24);
static_assert(__builtin_offsetof(usb_id_match_entry, bDeviceClass) == 10);
static_assert(__builtin_offsetof(usb_id_match_entry, driver_info) == 20);

/* Match flag bits, in the order they are tested. */
constexpr u16 USB_MATCH_VENDOR = 0x0001;
constexpr u16 USB_MATCH_PRODUCT = 0x0002;
constexpr u16 USB_MATCH_DEV_LO = 0x0004;
constexpr u16 USB_MATCH_DEV_HI = 0x0008;
constexpr u16 USB_MATCH_DEV_CLASS = 0x0010;
constexpr u16 USB_MATCH_DEV_SUBCLASS = 0x0020;
constexpr u16 USB_MATCH_DEV_PROTOCOL = 0x0040;
constexpr u16 USB_MATCH_INT_CLASS = 0x0080;
constexpr u16 USB_MATCH_INT_SUBCLASS = 0x0100;
constexpr u16 USB_MATCH_INT_PROTOCOL = 0x0200;
constexpr u16 USB_MATCH_INT_NUMBER = 0x0400;
constexpr u16 USB_MATCH_DEVICE_LEVEL = 0x007f;
constexpr u16 USB_MATCH_INT_INFO = 0x0380;

/* A dynamic id of an interface driver, added through "new_id". */
struct usb_dynamic_id {
	list_head node;
	usb_id_match_entry id;
};

/* An interface driver. */
struct usb_driver {
	const char *name;
	int (*probe)(usb_interface *intf, const usb_id_match_entry *id);
	void (*disconnect)(usb_interface *intf);
	int (*ioctl)(usb_interface *intf, unsigned code, void *buf);
	int (*suspend)(usb_interface *intf, u32 message);
	int (*resume)(usb_interface *intf);
	int (*reset_resume)(usb_interface *intf);
	int (*pre_reset)(usb_interface *intf);
	int (*post_reset)(usb_interface *intf);
	void (*shutdown)(usb_interface *intf);
	const usb_id_match_entry *id_table;
	const sysfs_attribute_group *const *dev_groups;
	list_head dynids;
	driver drv;
	u8 no_dynamic_id;
	u8 supports_autosuspend;
	u8 disable_hub_initiated_lpm;
	u8 soft_unbind;
};

/* A whole-device driver. */
struct usb_whole_device_driver {
	const char *name;
	bool (*match)(usb_device *udev);
	int (*probe)(usb_device *udev);
	void (*disconnect)(usb_device *udev);
	int (*suspend)(usb_device *udev, u32 message);
	int (*resume)(usb_device *udev, u32 message);
	int (*choose_configuration)(usb_device *udev);
	const sysfs_attribute_group *const *dev_groups;
	driver drv;
	const usb_id_match_entry *id_table;
	u8 supports_autosuspend;
	u8 generic_subclass;
};

/* A queued configuration change (usb_driver_set_configuration). */
struct usb_set_config_request {
	usb_device *udev;
	int config;
	list_head node;
	work_item work;
};

/* The scatter-gather request of the storage driver. */
struct usb_sg_job {
	int status;
	size_t bytes;
	usb_device *dev;
	u32 pipe;
	int entries;
	urb **urbs;
	int count;
	completion complete;
};

/* The functional descriptors of a communications-class interface (pointers into the buffer). */
struct cdc_parsed_header {
	const u8 *union_desc;
	const u8 *header;
	const u8 *call_management;
	const u8 *abstract_control;
	const u8 *country_selection;
	const u8 *network_terminal;
	const u8 *ethernet;
	const u8 *device_management;
	const u8 *mdlm;
	const u8 *mdlm_detail;
	const u8 *obex;
	const u8 *ncm;
	const u8 *mbim;
	const u8 *mbim_extended;
	u8 phonet_magic_present;
};

/* Events of the USB notifier chain. */
constexpr unsigned long USB_EVENT_DEVICE_ADD = 1;
constexpr unsigned long USB_EVENT_DEVICE_REMOVE = 2;
constexpr unsigned long USB_EVENT_BUS_ADD = 3;
constexpr unsigned long USB_EVENT_BUS_REMOVE = 4;

/* Power messages of the automatic (runtime) transitions. */
constexpr u32 USB_PM_EVENT_AUTO = 0x400;
constexpr u32 USB_PM_AUTO_SUSPEND = 0x402;
constexpr u32 USB_PM_AUTO_RESUME = 0x410;

static inline usb_device *to_usb_device(device *d)
{
	return record_of(d, usb_device, dev);
}
static inline const usb_device *to_usb_device(const device *d)
{
	return record_of(d, usb_device, dev);
}
static inline usb_interface *to_usb_interface(device *d)
{
	return record_of(d, usb_interface, dev);
}
static inline const usb_interface *to_usb_interface(const device *d)
{
	return record_of(d, usb_interface, dev);
}
/* The device an interface belongs to. */
static inline usb_device *usb_interface_device_of(usb_interface *intf)
{
	return to_usb_device(intf->dev.parent);
}
static inline usb_driver *to_usb_driver(const driver *d)
{
	return record_of(const_cast<driver *>(d), usb_driver, drv);
}
static inline usb_whole_device_driver *to_usb_whole_device_driver(const driver *d)
{
	return record_of(const_cast<driver *>(d), usb_whole_device_driver, drv);
}
static inline void *usb_get_intfdata(usb_interface *intf)
{
	return dev_get_drvdata(&intf->dev);
}
static inline void usb_set_intfdata(usb_interface *intf, void *data)
{
	dev_set_drvdata(&intf->dev, data);
}

/* Endpoint descriptor fields. */
static inline unsigned usb_ep_num(const usb_endpoint_desc *d)
{
	return d->bEndpointAddress & USB_EP_NUMBER_MASK;
}
static inline unsigned usb_ep_type(const usb_endpoint_desc *d)
{
	return d->bmAttributes & USB_EP_TYPE_MASK;
}
static inline bool usb_ep_is_in(const usb_endpoint_desc *d)
{
	return d->bEndpointAddress & USB_EP_IN;
}
static inline unsigned usb_ep_maxp(const usb_endpoint_desc *d)
{
	return le16_to_cpu(d->wMaxPacketSize) & USB_EP_MAXP_SIZE;
}
static inline unsigned usb_ep_maxp_mult(const usb_endpoint_desc *d)
{
	return 1 + ((le16_to_cpu(d->wMaxPacketSize) & USB_EP_MAXP_MULT) >> 11);
}
static inline bool usb_ep_is_control(const usb_endpoint_desc *d)
{
	return usb_ep_type(d) == USB_EP_CONTROL;
}

/* Software data toggles of a device (bit per endpoint number). */
static inline bool usb_toggle_get(const usb_device *udev, unsigned ep, bool out)
{
	return (udev->toggle[out] >> ep) & 1;
}
static inline void usb_toggle_set(usb_device *udev, unsigned ep, bool out, bool bit)
{
	udev->toggle[out] = (udev->toggle[out] & ~(1u << ep)) | (u32(bit) << ep);
}

static inline bool usb_device_flag(const usb_device *udev, u32 bit)
{
	return __atomic_load_n(&udev->flags, __ATOMIC_RELAXED) & bit;
}
static inline void usb_device_flag_set(usb_device *udev, u32 bit, bool on)
{
	if (on)
		__atomic_fetch_or(&udev->flags, bit, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&udev->flags, ~bit, __ATOMIC_RELAXED);
}
static inline bool usb_interface_flag(const usb_interface *intf, u32 bit)
{
	return __atomic_load_n(&intf->flags, __ATOMIC_RELAXED) & bit;
}
static inline void usb_interface_flag_set(usb_interface *intf, u32 bit, bool on)
{
	if (on)
		__atomic_fetch_or(&intf->flags, bit, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&intf->flags, ~bit, __ATOMIC_RELAXED);
}

/* Fills an interrupt URB; at high speed and faster the interval is an exponent (1-16). */
static inline void usb_fill_interrupt_urb(urb *u, usb_device *udev, u32 pipe, void *buffer,
					  u32 length, usb_complete_fn complete, void *context,
					  int interval)
{
	u->dev = udev;
	u->pipe = pipe;
	u->buffer = buffer;
	u->length = length;
	u->complete = complete;
	u->context = context;
	if (udev->speed == USB_HIGH_SPEED || udev->speed >= USB_SUPER_SPEED) {
		int e = interval < 1 ? 1 : interval > 16 ? 16 : interval;
		u->interval = 1 << (e - 1);
	} else {
		u->interval = interval;
	}
	u->start_frame = -1;
}

static inline void usb_fill_control_urb(urb *u, usb_device *udev, u32 pipe, u8 *setup, void *buffer,
					u32 length, usb_complete_fn complete, void *context)
{
	u->dev = udev;
	u->pipe = pipe;
	u->setup = setup;
	u->buffer = buffer;
	u->length = length;
	u->complete = complete;
	u->context = context;
}

extern "C" {
/* The bus "usb" and the locks and lists shared across the core. */
extern const bus_type usbcore_bus_type;
extern const device_type usb_device_type;
extern const device_type usb_interface_type;
extern mutex usb_dynids_lock;
extern mutex usb_bus_idr_lock;
extern waitqueue_head usb_kill_wait;
extern list_head usb_set_config_list;
extern usb_whole_device_driver usb_generic_device_driver;
extern notifier_chain_blocking usb_notifier_chain;
extern mutex usb_quirk_lock;

/* Parameters. */
extern bool usbcore_nousb;
extern int usbcore_autosuspend;
extern int usbcore_authorized_default;
/* Enumeration's descriptor schemes and first timeout, the hubs' indicators. */
extern bool usbcore_old_scheme_first, usbcore_use_both_schemes, usbcore_blinkenlights;
extern int usbcore_initial_descriptor_timeout;
/* The high-speed controller driver's: over-current ignored, park count, interrupt threshold. */
extern bool ehci_ignore_oc;
extern unsigned ehci_park;
extern int ehci_log2_irq_thresh;
/* The full-speed controller driver's: no ownership handover, hub power always on. */
extern bool ohci_no_handshake;
extern bool ohci_distrust_firmware;
/* "usbcore.usbfs_memory_mb", "usbcore.usbfs_snoop", "usbcore.usbfs_snoop_max". */
extern unsigned usbfs_memory_mb;
extern bool usbfs_snoop;
extern unsigned usbfs_snoop_max;
extern const param_ops usbcore_quirks_param_ops;
extern struct param_string_desc usbcore_quirks_desc;

/* Start-up of the USB core (two subsystem-level calls). */
int usb_common_start(void);
int usb_core_start(void);

/* Device records and common helpers. */
bool usb_disabled(void);
const char *usb_speed_string(u32 speed);
const char *usb_state_name(u32 state);
usb_device *usb_device_create(usb_device *parent, usb_bus_part *bus, unsigned port);
usb_device *usb_get_dev(usb_device *udev);
void usb_put_dev(usb_device *udev);
usb_interface *usb_get_intf(usb_interface *intf);
void usb_put_intf(usb_interface *intf);
usb_interface *usb_ifnum_to_if(const usb_device *udev, unsigned ifnum);
usb_interface_setting *usb_altnum_to_altsetting(const usb_interface *intf, unsigned altnum);
usb_interface_setting *usb_find_setting_in_config(usb_host_configuration *config, unsigned ifnum,
						  unsigned altnum);
int usb_find_extra_descriptor(u8 *buffer, unsigned size, u8 type, void **out, u8 min_len);
[[nodiscard]] int usb_find_common_endpoints(usb_interface_setting *alt, usb_endpoint_desc **bulk_in,
					    usb_endpoint_desc **bulk_out,
					    usb_endpoint_desc **int_in,
					    usb_endpoint_desc **int_out);
[[nodiscard]] int usb_find_common_endpoints_reverse(usb_interface_setting *alt,
						    usb_endpoint_desc **bulk_in,
						    usb_endpoint_desc **bulk_out,
						    usb_endpoint_desc **int_in,
						    usb_endpoint_desc **int_out);
bool usb_check_bulk_endpoints(const usb_interface *intf, const u8 *addresses);
bool usb_check_int_endpoints(const usb_interface *intf, const u8 *addresses);
u32 usb_endpoint_max_periodic_payload(const usb_device *udev, const usb_endpoint_state *ep);
unsigned usb_endpoint_interval_us(const usb_endpoint_desc *desc, u32 speed);
int usb_walk_devices(void *data, int (*fn)(usb_device *udev, void *data));
[[nodiscard]] int usb_lock_device_for_reset(usb_device *udev, const usb_interface *intf);
[[nodiscard]] int usb_get_current_frame_number(usb_device *udev);
void usb_interface_shutdown(device *dev);
[[nodiscard]] int usb_usb2_lpm_set(usb_device *udev, bool enable);

/* Request blocks. */
void usb_init_urb(urb *u);
urb *usb_alloc_urb(int packets, gfp_mask gfp);
urb *usb_get_urb(urb *u);
void usb_free_urb(urb *u);
[[nodiscard]] int usb_submit_urb(urb *u, gfp_mask gfp);
int usb_unlink_urb(urb *u);
void usb_kill_urb(urb *u);
void usb_poison_urb(urb *u);
void usb_unpoison_urb(urb *u);
void urb_block(urb *u);
void usb_init_anchor(usb_anchor *anchor);
void usb_anchor_urb(urb *u, usb_anchor *anchor);
void usb_unanchor_urb(urb *u);
void usb_kill_anchored_urbs(usb_anchor *anchor);
void usb_poison_anchored_urbs(usb_anchor *anchor);
void usb_unpoison_anchored_urbs(usb_anchor *anchor);
void usb_scuttle_anchored_urbs(usb_anchor *anchor);
urb *usb_get_from_anchor(usb_anchor *anchor);
bool usb_anchor_idle(usb_anchor *anchor);
unsigned long usb_wait_anchor_empty_timeout(usb_anchor *anchor, unsigned timeout_ms);
void anchor_hold_wakeups(usb_anchor *anchor);
void anchor_release_wakeups(usb_anchor *anchor);
[[nodiscard]] int usb_pipe_type_check(usb_device *udev, u32 pipe);
[[nodiscard]] int usb_urb_ep_type_check(const urb *u);
usb_endpoint_state *usb_pipe_endpoint_of(usb_device *udev, u32 pipe);

/* Buffers for DMA (the controller's pools, or mapped allocations). */
void *usb_alloc_coherent(usb_device *udev, size_t size, gfp_mask gfp, dma_addr_t *dma);
void usb_free_coherent(usb_device *udev, size_t size, void *buf, dma_addr_t dma);

/* Synchronous messages and configuration changes. */
[[nodiscard]] int usb_control_msg(usb_device *udev, u32 pipe, u8 request, u8 request_type,
				  u16 value, u16 index, void *data, u16 size, int timeout);
[[nodiscard]] int usb_control_msg_send(usb_device *udev, u8 endpoint, u8 request, u8 request_type,
				       u16 value, u16 index, const void *data, u16 size,
				       int timeout, gfp_mask gfp);
[[nodiscard]] int usb_control_msg_recv(usb_device *udev, u8 endpoint, u8 request, u8 request_type,
				       u16 value, u16 index, void *data, u16 size, int timeout,
				       gfp_mask gfp);
[[nodiscard]] int usb_bulk_msg(usb_device *udev, u32 pipe, void *data, int len, int *actual_length,
			       int timeout);
[[nodiscard]] int usb_interrupt_msg(usb_device *udev, u32 pipe, void *data, int len,
				    int *actual_length, int timeout);
[[nodiscard]] int usb_get_descriptor(usb_device *udev, u8 type, u8 index, void *buf, int size);
[[nodiscard]] int usb_string(usb_device *udev, int index, char *buf, size_t size);
char *usb_string_dup(usb_device *udev, int index);
[[nodiscard]] int usb_read_string_descriptor(usb_device *udev, unsigned langid, unsigned index,
					     void *buf, int size);
usb_device_desc *usb_read_device_descriptor(usb_device *udev);
[[nodiscard]] int usb_read_status(usb_device *udev, u8 recipient, int kind, u16 target,
				  void *value);
[[nodiscard]] int usb_clear_halt(usb_device *udev, u32 pipe);
void usb_endpoint_reset_toggle(usb_device *udev, unsigned epaddr);
[[nodiscard]] int usb_send_isoch_delay(usb_device *udev);
[[nodiscard]] int usb_set_interface(usb_device *udev, unsigned ifnum, unsigned alternate);
[[nodiscard]] int usb_reset_configuration(usb_device *udev);
[[nodiscard]] int usb_set_configuration(usb_device *udev, int configuration);
[[nodiscard]] int usb_driver_set_configuration(usb_device *udev, int config);
void usb_set_config_work(work_item *work);
[[nodiscard]] int usb_sg_prepare(usb_sg_job *io, usb_device *udev, u32 pipe, unsigned period,
				 scatterlist *sg, int nents, size_t length, gfp_mask gfp);
void usb_sg_execute(usb_sg_job *io);
void usb_sg_cancel(usb_sg_job *io);
void usb_enable_ep(usb_device *udev, usb_endpoint_state *ep, bool reset_ep);
void usb_enable_interface_eps(usb_device *udev, usb_interface *intf, bool reset_eps);
void usb_disable_ep(usb_device *udev, unsigned epaddr, bool reset_hardware);
void usb_disable_interface_eps(usb_device *udev, usb_interface *intf, bool reset_hardware);
void usb_disable_all_endpoints(usb_device *udev, bool skip_ep0);
void usb_unconfigure_device(usb_device *udev, bool skip_ep0);
void usb_interface_create_ep_devices(usb_interface *intf);
void usb_interface_remove_ep_devices(usb_interface *intf);
void usb_interface_authorize(usb_interface *intf);
void usb_interface_deauthorize(usb_interface *intf);
[[nodiscard]] int cdc_parse_cdc_header(cdc_parsed_header *hdr, usb_interface *intf, u8 *buffer,
				       int buflen);

/* Configuration descriptors and the BOS set. */
[[nodiscard]] int usb_read_configurations(usb_device *udev);
void usb_free_configurations(usb_device *udev);
void usb_interface_cache_release(usb_interface_alt_cache *cache);
[[nodiscard]] int usb_read_bos(usb_device *udev);
void usb_free_bos(usb_device *udev);
int usb_find_next_descriptor(const u8 *buffer, int size, u8 type, int *num_skipped);

/* Drivers, matching and binding. */
[[nodiscard]] int usb_register_driver(usb_driver *drv, module *owner, const char *mod_name);
void usb_deregister(usb_driver *drv);
/* A class driver's request for a minor of major 180 (usb_register_dev). */
struct file_ops;
struct inode;
struct file;
struct usb_class_minor_request {
	const char *name; /* a pattern with one integer conversion; a "/" is allowed */
	char *(*devnode)(const device *dev, u16 *mode);
	const file_ops *fops;
	int minor_base;
};
[[nodiscard]] int usb_register_dev(usb_interface *intf, const usb_class_minor_request *drv);
void usb_deregister_dev(usb_interface *intf, const usb_class_minor_request *drv);
[[nodiscard]] int usb_class_major_register(void);
void usb_class_major_unregister(void);
int usb_class_open(inode *i, file *f);
extern const device_class usb_misc_class;
[[nodiscard]] int usb_register_device_driver(usb_whole_device_driver *drv, module *owner);
void usb_deregister_device_driver(usb_whole_device_driver *drv);
const usb_id_match_entry *usb_match_id(usb_interface *intf, const usb_id_match_entry *table);
int usb_match_one_id(usb_interface *intf, const usb_id_match_entry *id);
bool usb_match_device_level(const usb_device *udev, const usb_id_match_entry *id);
bool usb_match_interface_level(const usb_device *udev, const usb_interface_setting *alt,
			       const usb_id_match_entry *id);
bool usb_device_driver_wants(usb_device *udev, const usb_whole_device_driver *drv);
[[nodiscard]] int usb_driver_claim_interface(usb_driver *drv, usb_interface *intf, void *data);
void usb_driver_release_interface(usb_driver *drv, usb_interface *intf);
ssize_t usb_store_new_id(list_head *dynids, const usb_id_match_entry *table, driver *drv,
			 const char *buf, size_t count);
ssize_t usb_show_dynids(list_head *dynids, char *buf);
ssize_t usb_store_remove_id(list_head *dynids, const char *buf, size_t count);
void usb_force_unbind_interface(usb_interface *intf);
void usb_unbind_marked(usb_host_configuration *config);
void usb_rebind_marked(usb_host_configuration *config);
void usb_unbind_and_rebind_marked(usb_device *udev);
bool usb_is_device_driver(const driver *drv);

/* Notifications, the generic device driver and quirks. */
[[nodiscard]] int usb_register_notify(notifier_entry *nb);
void usb_unregister_notify(notifier_entry *nb);
void usb_notify_device_added(usb_device *udev);
void usb_notify_device_removed(usb_device *udev);
void usb_notify_bus_added(usb_bus_part *bus);
void usb_notify_bus_removed(usb_bus_part *bus);
int usb_select_configuration(usb_device *udev);
void usb_detect_device_quirks(usb_device *udev);
void usb_add_interface_class_quirks(usb_device *udev);
bool usb_endpoint_on_ignore_list(usb_device *udev, const usb_interface_setting *alt,
				 const usb_endpoint_desc *epd);
[[nodiscard]] int usb_parse_quirks_setting(const char *val, const kernel_param *kp);
u32 usb_dynamic_quirks_of(u16 vendor, u16 product);
unsigned usb_dynamic_quirk_count(void);
extern const usb_id_match_entry usb_device_quirk_table[];
extern const usb_id_match_entry usb_interface_quirk_table[];
extern const usb_id_match_entry usb_endpoint_ignore_table[];
}
