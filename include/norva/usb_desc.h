/*
 * What travels on a USB bus: the standard descriptors a device sends (in
 * their little-endian wire layout), the 8-byte setup packet of a control
 * transfer, and the request, type, class and feature numbers the core
 * uses. Every multi-byte field keeps the bus's byte order in memory.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/types.h>

/* Descriptor types (bDescriptorType). */
constexpr u8 USB_DESC_DEVICE = 1;
constexpr u8 USB_DESC_CONFIG = 2;
constexpr u8 USB_DESC_STRING = 3;
constexpr u8 USB_DESC_INTERFACE = 4;
constexpr u8 USB_DESC_ENDPOINT = 5;
constexpr u8 USB_DESC_INTERFACE_ASSOC = 11;
constexpr u8 USB_DESC_BOS = 15;
constexpr u8 USB_DESC_CAPABILITY = 16;
constexpr u8 USB_DESC_EUSB2_ISOC_COMPANION = 18;
constexpr u8 USB_DESC_SS_COMPANION = 48;
constexpr u8 USB_DESC_SSP_ISOC_COMPANION = 49;
/* Class-specific interface descriptors (communications class). */
constexpr u8 USB_DESC_CLASS_INTERFACE = 0x24;

/* Standard requests (bRequest). */
constexpr u8 USB_REQUEST_GET_STATUS = 0;
constexpr u8 USB_REQUEST_CLEAR_FEATURE = 1;
constexpr u8 USB_REQUEST_SET_FEATURE = 3;
constexpr u8 USB_REQUEST_SET_ADDRESS = 5;
constexpr u8 USB_REQUEST_GET_DESCRIPTOR = 6;
constexpr u8 USB_REQUEST_GET_CONFIGURATION = 8;
constexpr u8 USB_REQUEST_SET_CONFIGURATION = 9;
constexpr u8 USB_REQUEST_GET_INTERFACE = 10;
constexpr u8 USB_REQUEST_SET_INTERFACE = 11;
constexpr u8 USB_REQUEST_SET_ISOCH_DELAY = 0x31;

/* bRequestType: the data stage's direction, the request's kind and its recipient. */
constexpr u8 USB_REQTYPE_OUT = 0x00;
constexpr u8 USB_REQTYPE_IN = 0x80;
constexpr u8 USB_REQTYPE_STANDARD = 0x00;
constexpr u8 USB_REQTYPE_CLASS = 0x20;
constexpr u8 USB_REQTYPE_VENDOR = 0x40;
constexpr u8 USB_REQTYPE_TO_DEVICE = 0x00;
constexpr u8 USB_REQTYPE_TO_INTERFACE = 0x01;
constexpr u8 USB_REQTYPE_TO_ENDPOINT = 0x02;
constexpr u8 USB_REQTYPE_TO_OTHER = 0x03;

/* Feature selectors. */
constexpr u16 USB_FEATURE_ENDPOINT_HALT = 0;
constexpr u16 USB_FEATURE_REMOTE_WAKEUP = 1;
constexpr u16 USB_FEATURE_FUNCTION_SUSPEND = 0; /* interface recipient */
constexpr u16 USB_FEATURE_LTM_ENABLE = 50;

/* Kinds of GET_STATUS answer. */
constexpr int USB_STATUS_KIND_STANDARD = 0;
constexpr int USB_STATUS_KIND_PTM = 1;

/* Device and interface class codes the core looks at. */
constexpr u8 USB_CLASSCODE_PER_INTERFACE = 0x00;
constexpr u8 USB_CLASSCODE_AUDIO = 0x01;
constexpr u8 USB_CLASSCODE_COMM = 0x02;
constexpr u8 USB_CLASSCODE_MASS_STORAGE = 0x08;
constexpr u8 USB_CLASSCODE_HUB = 0x09;
constexpr u8 USB_CLASSCODE_MISC = 0xef;
constexpr u8 USB_CLASSCODE_VENDOR = 0xff;

/* bEndpointAddress and bmAttributes of an endpoint. */
constexpr u8 USB_EP_NUMBER_MASK = 0x0f;
constexpr u8 USB_EP_IN = 0x80;
constexpr u8 USB_EP_TYPE_MASK = 0x03;
constexpr u8 USB_EP_CONTROL = 0;
constexpr u8 USB_EP_ISOC = 1;
constexpr u8 USB_EP_BULK = 2;
constexpr u8 USB_EP_INTERRUPT = 3;
/* wMaxPacketSize: the size, and the additional transactions per microframe. */
constexpr u16 USB_EP_MAXP_SIZE = 0x07ff;
constexpr u16 USB_EP_MAXP_MULT = 0x1800;

/* bmAttributes of a configuration. */
constexpr u8 USB_CONFIG_SELF_POWERED = 0x40;
constexpr u8 USB_CONFIG_REMOTE_WAKEUP = 0x20;

/* Capability types of a BOS set. */
constexpr u8 USB_BOS_CAP_WIRELESS = 1;
constexpr u8 USB_BOS_CAP_USB2_EXT = 2;
constexpr u8 USB_BOS_CAP_SUPERSPEED = 3;
constexpr u8 USB_BOS_CAP_CONTAINER_ID = 4;
constexpr u8 USB_BOS_CAP_SUPERSPEED_PLUS = 10;
constexpr u8 USB_BOS_CAP_PTM = 11;

/* The common head of every descriptor. */
struct __packed usb_descriptor_header {
	u8 bLength;
	u8 bDescriptorType;
};

/* The setup packet of a control transfer. */
struct __packed usb_setup_packet {
	u8 bRequestType;
	u8 bRequest;
	le16 wValue;
	le16 wIndex;
	le16 wLength;
};
static_assert(sizeof(usb_setup_packet) == 8);

struct __packed usb_device_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 bcdUSB;
	u8 bDeviceClass;
	u8 bDeviceSubClass;
	u8 bDeviceProtocol;
	u8 bMaxPacketSize0;
	le16 idVendor;
	le16 idProduct;
	le16 bcdDevice;
	u8 iManufacturer;
	u8 iProduct;
	u8 iSerialNumber;
	u8 bNumConfigurations;
};
static_assert(sizeof(usb_device_desc) == 18);
static_assert(__builtin_offsetof(usb_device_desc, idVendor) == 8);
static_assert(__builtin_offsetof(usb_device_desc, bNumConfigurations) == 17);

struct __packed usb_config_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 wTotalLength;
	u8 bNumInterfaces;
	u8 bConfigurationValue;
	u8 iConfiguration;
	u8 bmAttributes;
	u8 bMaxPower;
};
static_assert(sizeof(usb_config_desc) == 9);

struct __packed usb_interface_desc {
	u8 bLength;
	u8 bDescriptorType;
	u8 bInterfaceNumber;
	u8 bAlternateSetting;
	u8 bNumEndpoints;
	u8 bInterfaceClass;
	u8 bInterfaceSubClass;
	u8 bInterfaceProtocol;
	u8 iInterface;
};
static_assert(sizeof(usb_interface_desc) == 9);

/* 7 bytes as a rule; 9 in the audio form (bRefresh, bSynchAddress). */
struct __packed usb_endpoint_desc {
	u8 bLength;
	u8 bDescriptorType;
	u8 bEndpointAddress;
	u8 bmAttributes;
	le16 wMaxPacketSize;
	u8 bInterval;
	u8 bRefresh;
	u8 bSynchAddress;
};
static_assert(sizeof(usb_endpoint_desc) == 9);
constexpr u8 USB_EP_DESC_SIZE = 7;
constexpr u8 USB_EP_DESC_AUDIO_SIZE = 9;

struct __packed usb_ss_companion_desc {
	u8 bLength;
	u8 bDescriptorType;
	u8 bMaxBurst;
	u8 bmAttributes;
	le16 wBytesPerInterval;
};
static_assert(sizeof(usb_ss_companion_desc) == 6);

struct __packed usb_ssp_isoc_companion_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 wReserved;
	le32 dwBytesPerInterval;
};
static_assert(sizeof(usb_ssp_isoc_companion_desc) == 8);

struct __packed usb_eusb2_isoc_companion_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 wMaxPacketSize;
	le32 dwBytesPerInterval;
};
static_assert(sizeof(usb_eusb2_isoc_companion_desc) == 8);

struct __packed usb_interface_assoc_desc {
	u8 bLength;
	u8 bDescriptorType;
	u8 bFirstInterface;
	u8 bInterfaceCount;
	u8 bFunctionClass;
	u8 bFunctionSubClass;
	u8 bFunctionProtocol;
	u8 iFunction;
};
static_assert(sizeof(usb_interface_assoc_desc) == 8);

struct __packed usb_bos_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 wTotalLength;
	u8 bNumDeviceCaps;
};
static_assert(sizeof(usb_bos_desc) == 5);

struct __packed usb_capability_header {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
};

struct __packed usb_ext_capability {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
	le32 bmAttributes;
};
static_assert(sizeof(usb_ext_capability) == 7);
/* bmAttributes of the USB 2.0 extension: link power management. */
constexpr u32 USB_EXT_LPM_SUPPORT = 0x2;

struct __packed usb_ss_capability {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
	u8 bmAttributes;
	le16 wSpeedSupported;
	u8 bFunctionalitySupport;
	u8 bU1devExitLat;
	le16 bU2DevExitLat;
};
static_assert(sizeof(usb_ss_capability) == 10);

struct __packed usb_container_id_capability {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
	u8 bReserved;
	u8 ContainerID[16];
};
static_assert(sizeof(usb_container_id_capability) == 20);

/* Followed by the sublink speed attributes (4 bytes each). */
struct __packed usb_ssp_capability {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
	u8 bReserved;
	le32 bmAttributes;
	le16 wFunctionalitySupport;
	le16 wReserved;
};
static_assert(sizeof(usb_ssp_capability) == 12);
constexpr u32 USB_SSP_SUBLINK_COUNT_MASK = 0x1f;

struct __packed usb_ptm_capability {
	u8 bLength;
	u8 bDescriptorType;
	u8 bDevCapabilityType;
};
static_assert(sizeof(usb_ptm_capability) == 3);

/* The head of a string descriptor; UTF-16LE code units follow. */
struct __packed usb_string_desc {
	u8 bLength;
	u8 bDescriptorType;
	le16 wData[1];
};
