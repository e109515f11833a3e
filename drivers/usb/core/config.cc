/*
 * Configuration descriptor parsing: a device's configuration descriptor
 * sets are read and turned into configuration records with their
 * interface caches, settings and endpoints. Devices send whatever they
 * like, so every length and count is tested before it is trusted,
 * descriptors that do not fit are skipped with a notice, impossible
 * endpoint values are rewritten to legal ones, and the raw bytes stay
 * with the device. The BOS set of a device is read here too.
 */
#include <norva/bits.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/usb.h>

#include "usb_internal.h"

namespace
{

/* The largest wMaxPacketSize by speed, for control, isochronous, bulk, interrupt. */
constexpr u16 low_speed_maxp[4] = {8, 0, 0, 8};
constexpr u16 full_speed_maxp[4] = {64, 1023, 64, 64};
constexpr u16 high_speed_maxp[4] = {64, 1024, 1024, 1024};
constexpr u16 super_speed_maxp[4] = {512, 1024, 1024, 1024};

/* The shortest capability of each BOS type (0: no minimum). */
constexpr u8 bos_min_length(u8 type)
{
	switch (type) {
	case USB_BOS_CAP_WIRELESS:
		return 11;
	case USB_BOS_CAP_USB2_EXT:
		return 7;
	case USB_BOS_CAP_SUPERSPEED:
		return 10;
	case USB_BOS_CAP_CONTAINER_ID:
		return 20;
	case USB_BOS_CAP_SUPERSPEED_PLUS:
		return 20;
	case USB_BOS_CAP_PTM:
		return 3;
	// An unknown type has no minimum of its own, but usb_read_bos still demands the three header
	// bytes.
	default:
		return 0;
	}
}

const char *plural(int n)
{
	return n == 1 ? "" : "s";
}

/* The number of bits needed to write v (0 for 0). */
int bit_length(unsigned v)
{
	// The builtin is undefined for 0, hence the separate case. 80 needs 7 bits, since 64 <= 80 <
	// 128.
	return v ? 32 - __builtin_clz(v) : 0;
}

const usb_descriptor_header *header_at(const u8 *p)
{
	return reinterpret_cast<const usb_descriptor_header *>(p);
}

/* Where one configuration's parse is: for the messages and the counts. */
struct config_walk {
	// The arrays share one index, the order in which interface numbers first appear, which is also
	// the index into config->caches. Numbers 0 and 5 get indexes 0 and 1, so an interface number
	// must be looked up in inums before it is used.
	usb_device *udev;
	device *ddev;
	int cfgno;
	usb_host_configuration *config;
	u8 inums[USB_MAX_INTERFACES];
	unsigned room[USB_MAX_INTERFACES]; /* settings each cache has room for */
};

bool endpoints_clash(const usb_endpoint_desc *a, const usb_endpoint_desc *b)
{
	if (a->bEndpointAddress == b->bEndpointAddress)
		return true;
	// A control endpoint uses both directions of its number. Bulk endpoints 0x01 and 0x81 can
	// coexist, but if either were a control endpoint they would clash.
	if (usb_ep_is_control(a) || usb_ep_is_control(b))
		return usb_ep_num(a) == usb_ep_num(b);
	return false;
}

/*
 * Whether another endpoint of the configuration has the address: every
 * setting of the other interfaces, and this same setting of this one.
 */
bool endpoint_is_duplicate(const usb_host_configuration *config, unsigned inum, unsigned asnum,
			   const usb_endpoint_desc *d)
{
	for (unsigned i = 0; i < config->desc.bNumInterfaces; i++) {
		const usb_interface_alt_cache *cache = config->caches[i];
		if (!cache)
			continue;
		for (unsigned j = 0; j < cache->count; j++) {
			const usb_interface_setting *alt = &cache->settings[j];
			// Only one setting of an interface is active at a time, so its other settings may
			// reuse the address.
			if (alt->desc.bInterfaceNumber == inum &&
			    alt->desc.bAlternateSetting != asnum)
				continue;
			// Only accepted endpoints are counted, and parse_endpoint raises the count after this
			// check, so the new endpoint is not compared with itself.
			for (unsigned k = 0; k < alt->desc.bNumEndpoints; k++)
				if (endpoints_clash(d, &alt->endpoints[k].desc))
					return true;
		}
	}
	return false;
}

// Fills the companion of an endpoint from the bytes right behind its descriptor. Tests read the
// raw descriptor while corrections go into the copy in ep, so the bytes kept with the device stay
// as they were sent.
void parse_ss_companion(config_walk &w, unsigned inum, unsigned asnum, usb_endpoint_state *ep,
			const u8 *buffer, int size)
{
	const usb_endpoint_desc &d = ep->desc;
	unsigned type = usb_ep_type(&d);
	// The companion stays all zero here, because parse_endpoint cleared the slot.
	if (size < int(sizeof(usb_ss_companion_desc))) {
		dev_notice(
		    w.ddev,
		    "invalid SuperSpeed endpoint companion descriptor of length %d, skipping\n",
		    size);
		return;
	}
	auto *desc = reinterpret_cast<const usb_ss_companion_desc *>(buffer);
	if (desc->bDescriptorType != USB_DESC_SS_COMPANION) {
		dev_notice(w.ddev,
			   "No SuperSpeed endpoint companion for config %d interface %d altsetting "
			   "%d ep 0x%X: using minimum values\n",
			   w.cfgno, inum, asnum, d.bEndpointAddress);
		ep->ss_companion.bLength = sizeof(usb_ss_companion_desc);
		ep->ss_companion.bDescriptorType = USB_DESC_SS_COMPANION;
		// A periodic endpoint needs a byte count per interval, and one packet is the least that
		// works. Both fields are little-endian, so the value is copied without conversion.
		if (type == USB_EP_ISOC || type == USB_EP_INTERRUPT)
			ep->ss_companion.wBytesPerInterval = d.wMaxPacketSize;
		return;
	}
	memcpy(&ep->ss_companion, desc, sizeof(usb_ss_companion_desc));
	// From here on buffer points behind the companion, where the SuperSpeedPlus one is expected;
	// the last check of the method relies on this.
	buffer += desc->bLength;
	size -= desc->bLength;

	if (type == USB_EP_CONTROL && desc->bMaxBurst) {
		dev_notice(w.ddev,
			   "Control endpoint with bMaxBurst = %d in config %d interface %d "
			   "altsetting %d ep 0x%X: setting to zero\n",
			   desc->bMaxBurst, w.cfgno, inum, asnum, d.bEndpointAddress);
		ep->ss_companion.bMaxBurst = 0;
	} else if (desc->bMaxBurst > 15) {
		dev_notice(w.ddev,
			   "Endpoint with bMaxBurst = %d in config %d interface %d altsetting %d "
			   "ep 0x%X: setting to 15\n",
			   desc->bMaxBurst, w.cfgno, inum, asnum, d.bEndpointAddress);
		ep->ss_companion.bMaxBurst = 15;
	}

	if ((type == USB_EP_CONTROL || type == USB_EP_INTERRUPT) && desc->bmAttributes) {
		dev_notice(w.ddev,
			   "%s endpoint with bmAttributes = %d in config %d interface %d "
			   "altsetting %d ep 0x%X: setting to zero\n",
			   type == USB_EP_CONTROL ? "Control" : "Interrupt", desc->bmAttributes,
			   w.cfgno, inum, asnum, d.bEndpointAddress);
		ep->ss_companion.bmAttributes = 0;
	} else if (type == USB_EP_BULK && desc->bmAttributes > 16) {
		// The field is an exponent: 16 stands for 2^16 = 65536 streams, the largest legal number.
		dev_notice(w.ddev,
			   "Bulk endpoint with more than 65536 streams in config %d interface %d "
			   "altsetting %d ep 0x%X: setting to max\n",
			   w.cfgno, inum, asnum, d.bEndpointAddress);
		ep->ss_companion.bmAttributes = 16;
	} else if (type == USB_EP_ISOC && !(desc->bmAttributes & 0x80) &&
		   (desc->bmAttributes & 3) == 3) {
		dev_notice(w.ddev,
			   "Isoc endpoint has Mult of %d in config %d interface %d altsetting %d "
			   "ep 0x%X: setting to 3\n",
			   4, w.cfgno, inum, asnum, d.bEndpointAddress);
		// The low two bits hold Mult minus one, so 3 would mean four bursts and 2 stores the
		// allowed three. With bit 7 set, the SuperSpeedPlus companion carries the figure instead,
		// and the test is skipped.
		ep->ss_companion.bmAttributes = 2;
	}

	// The most an endpoint can move in one interval. An isochronous one with bMaxBurst 3, Mult
	// bits 1 and 1024-byte packets reaches 4 * 2 * 1024 = 8192. For control and bulk the limit
	// lies above any 16-bit value, so their field is left alone.
	unsigned maxp = usb_ep_maxp(&d);
	unsigned max_tx;
	if (type == USB_EP_ISOC)
		max_tx = (desc->bMaxBurst + 1u) * ((desc->bmAttributes & 3u) + 1u) * maxp;
	else if (type == USB_EP_INTERRUPT)
		max_tx = (desc->bMaxBurst + 1u) * maxp;
	else
		max_tx = 999999;
	unsigned per_interval = le16_to_cpu(desc->wBytesPerInterval);
	// An interrupt IN endpoint that announces less than one full packet is raised as well: 8 bytes
	// with 64-byte packets and no burst become 64.
	bool int_in_short = type == USB_EP_INTERRUPT && usb_ep_is_in(&d) && per_interval < maxp;
	if (per_interval > max_tx || int_in_short) {
		dev_notice(w.ddev,
			   "%s endpoint with wBytesPerInterval of %d in config %d interface %d "
			   "altsetting %d ep 0x%X: setting to %d\n",
			   type == USB_EP_ISOC ? "Isoc" : "Int", per_interval, w.cfgno, inum, asnum,
			   d.bEndpointAddress, max_tx);
		ep->ss_companion.wBytesPerInterval = cpu_to_le16(u16(max_tx));
	}

	if (type == USB_EP_ISOC && (desc->bmAttributes & 0x80)) {
		if (size >= int(sizeof(usb_ssp_isoc_companion_desc)) &&
		    header_at(buffer)->bDescriptorType == USB_DESC_SSP_ISOC_COMPANION)
			memcpy(&ep->ssp_isoc_companion, buffer,
			       sizeof(usb_ssp_isoc_companion_desc));
		else
			dev_notice(w.ddev,
				   "Invalid SuperSpeedPlus isoc endpoint companion for config %d "
				   "interface %d altsetting %d ep 0x%X.\n",
				   w.cfgno, inum, asnum, d.bEndpointAddress);
	}
}

/* The eUSB2 isochronous companion among the descriptors that follow an endpoint. */
bool find_eusb2_companion(usb_endpoint_state *ep, const u8 *buffer, int size)
{
	// Stops at the next endpoint or interface, whose companions are not this one's. The steps make
	// progress because parse_config let through only descriptors of at least two bytes.
	while (size >= int(sizeof(usb_eusb2_isoc_companion_desc))) {
		const usb_descriptor_header *h = header_at(buffer);
		if (h->bDescriptorType == USB_DESC_INTERFACE ||
		    h->bDescriptorType == USB_DESC_ENDPOINT)
			return false;
		if (h->bDescriptorType == USB_DESC_EUSB2_ISOC_COMPANION) {
			memcpy(&ep->eusb2_isoc_companion, buffer,
			       sizeof(usb_eusb2_isoc_companion_desc));
			return true;
		}
		buffer += h->bLength;
		size -= h->bLength;
	}
	return false;
}

// Brings bInterval into the range legal for type and speed. A value inside lo to hi is kept;
// setting lo and hi to the replacement forces a rewrite even of a legal value. Control and bulk
// keep the full range of a byte and are not changed.
void fix_interval(config_walk &w, unsigned inum, unsigned asnum, usb_endpoint_desc *d)
{
	u32 speed = w.udev->speed;
	u32 quirks = w.udev->quirks;
	int lo = 0, hi = 255, replacement = 0;
	switch (usb_ep_type(d)) {
	case USB_EP_INTERRUPT:
		lo = 1;
		if (speed == USB_HIGH_SPEED || speed >= USB_SUPER_SPEED) {
			// At these speeds the field is an exponent, with a period of 2^(n-1) microframes. An
			// illegal value is taken as milliseconds instead: 32 gives 256 microframes, bit length
			// 9, and 2^8 is 256 again. 0 falls back to 7, which is 8 ms.
			replacement = bit_length(d->bInterval * 8u);
			if (!replacement)
				replacement = 7;
			hi = 16;
			if (quirks & USB_QK_LINEAR_FRAME_INTERVALS) {
				// Such a device counts in frames although the field should be an exponent. 10
				// frames give bit length 4, plus 3 for eight microframes per frame: 7, or 64
				// microframes, the nearest power of two below 80.
				replacement = clamp(bit_length(d->bInterval) + 3, lo, hi);
				lo = hi = replacement;
			}
			if (quirks & USB_QK_LINEAR_UFRAME_INTERVALS) {
				// Here the device counts in microframes, so no factor is added: 10 becomes 4,
				// which is 8 microframes.
				replacement = clamp(bit_length(d->bInterval), lo, hi);
				lo = hi = replacement;
			}
		} else {
			// At low and full speed the field counts frames and 1 to 255 are all legal, so only 0
			// is replaced, by 10 ms.
			replacement = 10;
		}
		break;
	case USB_EP_ISOC:
		lo = 1;
		hi = 16;
		// 7 at high speed is 2^6 = 64 microframes and 4 at full speed is 2^3 = 8 frames, both 8
		// ms.
		replacement = speed == USB_HIGH_SPEED ? 7 : 4;
		break;
	default:
		break;
	}
	if (d->bInterval < lo || d->bInterval > hi) {
		dev_notice(w.ddev,
			   "config %d interface %d altsetting %d endpoint 0x%X has an invalid "
			   "bInterval %d, changing to %d\n",
			   w.cfgno, inum, asnum, d->bEndpointAddress, d->bInterval, replacement);
		d->bInterval = u8(replacement);
	}
}

void fix_max_packet(config_walk &w, unsigned inum, unsigned asnum, usb_endpoint_desc *d)
{
	usb_device *udev = w.udev;
	unsigned type = usb_ep_type(d);
	unsigned maxp = le16_to_cpu(d->wMaxPacketSize);
	// Zero is only reported, not replaced. It is normal for isochronous endpoints in setting 0,
	// which reserve no bandwidth, and devices of version 2.20 may carry the size in a separate
	// companion.
	if (!usb_ep_maxp(d) && le16_to_cpu(udev->descriptor.bcdUSB) != 0x0220 &&
	    !(type == USB_EP_ISOC && asnum == 0))
		dev_notice(w.ddev,
			   "config %d interface %d altsetting %d endpoint 0x%X has invalid "
			   "wMaxPacketSize 0\n",
			   w.cfgno, inum, asnum, d->bEndpointAddress);

	const u16 *limits;
	unsigned kept = 0;
	switch (udev->speed) {
	case USB_LOW_SPEED:
		limits = low_speed_maxp;
		break;
	case USB_FULL_SPEED:
		limits = full_speed_maxp;
		break;
	case USB_SUPER_SPEED:
	case USB_SUPER_SPEED_PLUS:
		limits = super_speed_maxp;
		break;
	case USB_HIGH_SPEED:
		if (type == USB_EP_INTERRUPT || type == USB_EP_ISOC) {
			// At high speed, two bits above the size give extra transactions per microframe. They
			// are set aside so that only the size is compared, and put back on correction: 0x0E00
			// splits into 0x0800 and 1536, and becomes 0x0C00.
			kept = maxp & USB_EP_MAXP_MULT;
			maxp &= ~kept;
		}
		limits = high_speed_maxp;
		break;
	default:
		limits = high_speed_maxp;
		break;
	}
	// The transfer type is the index. The low-speed table has 0 for bulk, but parse_endpoint has
	// already turned such an endpoint into an interrupt one, whose limit is 8.
	unsigned limit = limits[type];
	if (maxp > limit) {
		dev_notice(w.ddev,
			   "config %d interface %d altsetting %d endpoint 0x%X has invalid "
			   "maxpacket %d, setting to %d\n",
			   w.cfgno, inum, asnum, d->bEndpointAddress, maxp, limit);
		d->wMaxPacketSize = cpu_to_le16(u16(kept | limit));
	}
}

/* One endpoint and what follows up to the next endpoint or interface: the bytes consumed. */
int parse_endpoint(config_walk &w, unsigned inum, unsigned asnum, usb_interface_setting *alt,
		   unsigned room, const u8 *buffer, int size)
{
	const u8 *start = buffer;
	auto *src = reinterpret_cast<const usb_endpoint_desc *>(buffer);
	int len = src->bLength;
	buffer += len;
	size -= len;

	size_t copy;
	// Audio endpoints have a longer descriptor. At most that much is copied, so a descriptor with
	// still more bytes cannot overrun ep->desc.
	if (len >= USB_EP_DESC_AUDIO_SIZE) {
		copy = USB_EP_DESC_AUDIO_SIZE;
	} else if (len >= USB_EP_DESC_SIZE) {
		copy = USB_EP_DESC_SIZE;
	} else {
		dev_notice(w.ddev,
			   "config %d interface %d altsetting %d has an invalid endpoint "
			   "descriptor of length %d, skipping\n",
			   w.cfgno, inum, asnum, len);
		goto skip;
	}
	// Endpoint zero belongs to the device itself and must not appear in an interface.
	if (!(src->bEndpointAddress & USB_EP_NUMBER_MASK)) {
		dev_notice(w.ddev,
			   "config %d interface %d altsetting %d has an invalid descriptor for "
			   "endpoint zero, skipping\n",
			   w.cfgno, inum, asnum);
		goto skip;
	}
	// The array was allocated for the declared number, so surplus endpoints are passed over. With
	// none declared there is no array, and the first one already stops here.
	if (alt->desc.bNumEndpoints >= room)
		goto skip;
	{
		usb_endpoint_state *ep = &alt->endpoints[alt->desc.bNumEndpoints];
		// The slot is taken only when bNumEndpoints rises further down. An endpoint skipped before
		// that leaves its data here, which the next candidate must not inherit.
		memset(ep, 0, sizeof(*ep));
		memcpy(&ep->desc, src, copy);
		usb_endpoint_desc *d = &ep->desc;
		if (d->bEndpointAddress & ~(USB_EP_IN | USB_EP_NUMBER_MASK)) {
			// Reserved address bits are dropped before the duplicate check, so 0x91 is compared as
			// 0x81.
			u8 fixed = d->bEndpointAddress & (USB_EP_IN | USB_EP_NUMBER_MASK);
			dev_notice(w.ddev,
				   "config %d interface %d altsetting %d has an endpoint "
				   "descriptor with address 0x%X, changing to 0x%X\n",
				   w.cfgno, inum, asnum, d->bEndpointAddress, fixed);
			d->bEndpointAddress = fixed;
		}
		if (endpoint_is_duplicate(w.config, inum, asnum, d)) {
			dev_notice(w.ddev,
				   "config %d interface %d altsetting %d has a duplicate endpoint "
				   "with address 0x%X, skipping\n",
				   w.cfgno, inum, asnum, d->bEndpointAddress);
			goto skip;
		}
		if ((w.udev->quirks & USB_QK_ENDPOINT_IGNORE) &&
		    usb_endpoint_on_ignore_list(w.udev, alt, d)) {
			dev_notice(w.ddev,
				   "config %d interface %d altsetting %d has an ignored endpoint "
				   "with address 0x%X, skipping\n",
				   w.cfgno, inum, asnum, d->bEndpointAddress);
			goto skip;
		}
		alt->desc.bNumEndpoints++;
		INIT_LIST_HEAD(&ep->urbs);

		fix_interval(w, inum, asnum, d);
		// Low speed has no bulk transfers. This must come before fix_max_packet, which looks up
		// its limit by the type.
		if (w.udev->speed == USB_LOW_SPEED && usb_ep_type(d) == USB_EP_BULK) {
			dev_notice(w.ddev,
				   "config %d interface %d altsetting %d endpoint 0x%X is Bulk; "
				   "changing to Interrupt\n",
				   w.cfgno, inum, asnum, d->bEndpointAddress);
			d->bmAttributes = USB_EP_INTERRUPT;
			d->bInterval = 1;
			if (usb_ep_maxp(d) > 8)
				d->wMaxPacketSize = cpu_to_le16(8);
		}
		fix_max_packet(w, inum, asnum, d);

		if (w.udev->speed == USB_HIGH_SPEED) {
			// Only reported: the size stays as it is, even though high-speed bulk requires 512.
			if (usb_ep_type(d) == USB_EP_BULK && usb_ep_maxp(d) != 512)
				dev_notice(w.ddev,
					   "config %d interface %d altsetting %d bulk endpoint "
					   "0x%X has invalid maxpacket %d\n",
					   w.cfgno, inum, asnum, d->bEndpointAddress,
					   usb_ep_maxp(d));
			if (le16_to_cpu(w.udev->descriptor.bcdUSB) == 0x0220 &&
			    usb_ep_type(d) == USB_EP_ISOC && usb_ep_is_in(d) &&
			    !le16_to_cpu(d->wMaxPacketSize) &&
			    !find_eusb2_companion(ep, buffer, size))
				dev_notice(w.ddev,
					   "No eUSB2 isoc ep 0x%X companion for config %d "
					   "interface %d altsetting %d\n",
					   d->bEndpointAddress, w.cfgno, inum, asnum);
		}
		if (w.udev->speed >= USB_SUPER_SPEED)
			parse_ss_companion(w, inum, asnum, ep, buffer, size);

		// Points into the raw configuration instead of a copy, so the extra bytes are valid only
		// while raw_configs holds that buffer.
		ep->extra = const_cast<u8 *>(buffer);
		// The search also stops at an interface descriptor, so the extra bytes end at the next
		// endpoint, the next interface or the end of the data.
		int skipped = usb_find_next_descriptor(buffer, size, USB_DESC_ENDPOINT, nullptr);
		ep->extra_len = skipped;
		return int(buffer - start) + skipped;
	}
skip:
	// buffer is already past the rejected descriptor, so the caller moves on by at least its
	// length and cannot loop on it.
	return int(buffer - start) +
	       usb_find_next_descriptor(buffer, size, USB_DESC_ENDPOINT, nullptr);
}

/* One interface descriptor and what follows up to the next one: the bytes consumed. */
int parse_altsetting(config_walk &w, const u8 *buffer, int size)
{
	const u8 *start = buffer;
	auto *d = reinterpret_cast<const usb_interface_desc *>(buffer);
	buffer += d->bLength;
	size -= d->bLength;

	usb_interface_alt_cache *cache = nullptr;
	unsigned room = 0;
	unsigned inum = 0, asnum = 0;
	if (d->bLength < sizeof(usb_interface_desc))
		goto skip;
	inum = d->bInterfaceNumber;
	asnum = d->bAlternateSetting;
	// Interface numbers need not be consecutive or start at 0, so the cache is found by search.
	for (unsigned i = 0; i < w.config->desc.bNumInterfaces; i++) {
		if (w.inums[i] == inum) {
			cache = w.config->caches[i];
			room = w.room[i];
			break;
		}
	}
	// No cache exists for an interface that the first pass refused, and one clipped to the maximum
	// number of settings can fill up. Both cases skip to the next interface descriptor.
	if (!cache || cache->count >= room)
		goto skip;
	for (unsigned i = 0; i < cache->count; i++) {
		if (cache->settings[i].desc.bAlternateSetting == asnum) {
			dev_notice(w.ddev,
				   "Duplicate descriptor for config %d interface %d altsetting %d, "
				   "skipping\n",
				   w.cfgno, inum, asnum);
			goto skip;
		}
	}
	{
		// The slot counts at once, so if an allocation fails later, usb_interface_cache_release
		// still finds this setting and frees its endpoints.
		usb_interface_setting *alt = &cache->settings[cache->count++];
		memcpy(&alt->desc, d, sizeof(usb_interface_desc));
		alt->extra = const_cast<u8 *>(buffer);
		int skipped = usb_find_next_descriptor(buffer, size, USB_DESC_ENDPOINT, nullptr);
		alt->extra_len = skipped;
		buffer += skipped;
		size -= skipped;

		unsigned declared = alt->desc.bNumEndpoints, room_eps = declared;
		// From here on the field counts the endpoints accepted so far; the declared number lives
		// on only as the room and for the final comparison.
		alt->desc.bNumEndpoints = 0;
		if (room_eps > USB_MAX_ENDPOINTS) {
			dev_notice(w.ddev,
				   "too many endpoints for config %d interface %d altsetting %d: "
				   "%d, using maximum allowed: %d\n",
				   w.cfgno, inum, asnum, declared, USB_MAX_ENDPOINTS);
			room_eps = USB_MAX_ENDPOINTS;
		}
		if (room_eps) {
			// Allocated once at full size and not grown, so pointers to earlier endpoints stay
			// valid while later ones are added.
			alt->endpoints = static_cast<usb_endpoint_state *>(
			    kcalloc(room_eps, sizeof(usb_endpoint_state), GFP_KERNEL));
			if (!alt->endpoints)
				return -ENOMEM;
		}
		int found = 0;
		while (size > 0 && header_at(buffer)->bDescriptorType != USB_DESC_INTERFACE) {
			int used = parse_endpoint(w, inum, asnum, alt, room_eps, buffer, size);
			if (used < 0)
				return used;
			// Skipped descriptors count too, since the number is compared with what the device
			// declared, not with what was kept.
			found++;
			buffer += used;
			size -= used;
		}
		if (unsigned(found) != declared)
			dev_notice(
			    w.ddev,
			    "config %d interface %d altsetting %d has %d endpoint descriptor%s, "
			    "different from the interface descriptor's value: %d\n",
			    w.cfgno, inum, asnum, found, plural(found), declared);
		return int(buffer - start);
	}
skip:
	return int(buffer - start) +
	       usb_find_next_descriptor(buffer, size, USB_DESC_INTERFACE, nullptr);
}

// Works in two passes over the raw bytes. The first checks lengths and counts settings per
// interface, so that the caches can be allocated at their final size; the second fills them. An
// error leaves partial results in config, which usb_free_configurations can release.
int parse_config(usb_device *udev, int cfgidx, usb_host_configuration *config, u8 *buffer, int size)
{
	config_walk w = {};
	w.udev = udev;
	w.ddev = &udev->dev;
	w.config = config;
	u8 *const start = buffer;

	memcpy(&config->desc, buffer, min(size_t(size), sizeof(usb_config_desc)));
	unsigned declared = config->desc.bNumInterfaces, nintf = declared;
	// Zero until the real number is known, so freeing after an early error does not look at any
	// cache.
	config->desc.bNumInterfaces = 0;
	if (config->desc.bDescriptorType != USB_DESC_CONFIG ||
	    config->desc.bLength < sizeof(usb_config_desc) || config->desc.bLength > size) {
		dev_notice(w.ddev,
			   "invalid descriptor for config index %d: type = 0x%X, length = %d\n",
			   cfgidx, config->desc.bDescriptorType, config->desc.bLength);
		return -EINVAL;
	}
	w.cfgno = config->desc.bConfigurationValue;
	buffer += config->desc.bLength;
	size -= config->desc.bLength;
	if (nintf > USB_MAX_INTERFACES) {
		dev_notice(w.ddev,
			   "config %d has too many interfaces: %d, using maximum allowed: %d\n",
			   w.cfgno, nintf, USB_MAX_INTERFACES);
		nintf = USB_MAX_INTERFACES;
	}

	/* First pass: count interfaces and settings, note the association descriptors. */
	unsigned counts[USB_MAX_INTERFACES] = {};
	unsigned n = 0, iads = 0;
	u8 *walk = buffer;
	for (int left = size; left > 0;) {
		if (left < int(sizeof(usb_descriptor_header))) {
			dev_notice(w.ddev, "config %d descriptor has %d excess byte%s, ignoring\n",
				   w.cfgno, left, plural(left));
			break;
		}
		const usb_descriptor_header *h = header_at(walk);
		// A length below 2 could stall the walk and one above left would run past the buffer.
		// Where the next descriptor begins is unknown then, so the walk ends.
		if (h->bLength > left || h->bLength < 2) {
			dev_notice(w.ddev,
				   "config %d has an invalid descriptor of length %d, skipping "
				   "remainder of the config\n",
				   w.cfgno, h->bLength);
			break;
		}
		if (h->bDescriptorType == USB_DESC_INTERFACE) {
			auto *d = reinterpret_cast<const usb_interface_desc *>(walk);
			if (d->bLength < sizeof(usb_interface_desc)) {
				dev_notice(w.ddev,
					   "config %d has an invalid interface descriptor of "
					   "length %d, skipping\n",
					   w.cfgno, d->bLength);
			} else if ((udev->quirks & USB_QK_HONOUR_NUM_INTERFACES) && n >= declared) {
				dev_notice(
				    w.ddev,
				    "config %d has more interface descriptors, than it declares in "
				    "bNumInterfaces, ignoring interface number: %d\n",
				    w.cfgno, d->bInterfaceNumber);
			} else {
				unsigned inum = d->bInterfaceNumber;
				// Only a notice: the interface is still accepted under its number, because inums
				// translates any number to an index.
				if (inum >= declared)
					dev_notice(w.ddev,
						   "config %d has an invalid interface number: %d "
						   "but max is %d\n",
						   w.cfgno, inum, int(declared) - 1);
				unsigned i = 0;
				while (i < n && w.inums[i] != inum)
					i++;
				if (i < n) {
					// Duplicate settings are counted as well, so this is an upper bound for what
					// the second pass stores.
					if (counts[i] < 255)
						counts[i]++;
				} else if (n < USB_MAX_INTERFACES) {
					w.inums[n] = u8(inum);
					counts[n] = 1;
					n++;
				}
			}
		} else if (h->bDescriptorType == USB_DESC_INTERFACE_ASSOC) {
			if (h->bLength < sizeof(usb_interface_assoc_desc)) {
				dev_notice(w.ddev,
					   "config %d has an invalid interface association "
					   "descriptor of length %d, skipping\n",
					   w.cfgno, h->bLength);
			} else if (iads == USB_MAX_IADS) {
				dev_notice(w.ddev,
					   "found more Interface Association Descriptors than "
					   "allocated for in configuration %d\n",
					   w.cfgno);
			} else {
				// Points into the raw buffer, like the extra bytes, and shares its lifetime.
				config->assoc[iads++] =
				    reinterpret_cast<usb_interface_assoc_desc *>(walk);
			}
		} else if (h->bDescriptorType == USB_DESC_DEVICE ||
			   h->bDescriptorType == USB_DESC_CONFIG) {
			dev_notice(
			    w.ddev,
			    "config %d contains an unexpected descriptor of type 0x%X, skipping\n",
			    w.cfgno, h->bDescriptorType);
		}
		left -= h->bLength;
		walk += h->bLength;
	}
	// Cuts the data to the part the first pass has checked. The second pass and its helpers rely
	// on this: every descriptor they meet is at least two bytes long and ends inside size.
	size = int(walk - buffer);
	config->desc.wTotalLength = cpu_to_le16(u16(walk - start));

	if (n != nintf)
		dev_notice(
		    w.ddev,
		    "config %d has %d interface%s, different from the descriptor's value: %d\n",
		    w.cfgno, n, plural(int(n)), declared);
	else if (!n)
		dev_notice(w.ddev, "config %d has no interfaces?\n", w.cfgno);
	// Set before the caches are allocated. If one allocation fails, usb_free_configurations goes
	// through all n slots and passes over those still null.
	config->desc.bNumInterfaces = u8(n);

	for (unsigned num = 0; num < n; num++) {
		unsigned i = 0;
		while (i < n && w.inums[i] != num)
			i++;
		if (i == n)
			dev_notice(w.ddev, "config %d has no interface number %d\n", w.cfgno, num);
	}

	for (unsigned i = 0; i < n; i++) {
		unsigned room = counts[i];
		if (room > USB_MAX_ALTSETTINGS) {
			dev_notice(w.ddev,
				   "too many alternate settings for config %d interface %d: %d, "
				   "using maximum allowed: %d\n",
				   w.cfgno, w.inums[i], room, USB_MAX_ALTSETTINGS);
			room = USB_MAX_ALTSETTINGS;
		}
		w.room[i] = room;
		// One zeroed block holds the cache and its settings behind it, so a single kfree releases
		// both.
		auto *cache = static_cast<usb_interface_alt_cache *>(
		    kzalloc(sizeof(usb_interface_alt_cache) + room * sizeof(usb_interface_setting),
			    GFP_KERNEL));
		if (!cache)
			return -ENOMEM;
		// This reference belongs to the configuration and is dropped by usb_free_configurations;
		// any other holder needs its own.
		refcount_set(&cache->refs, 1);
		config->caches[i] = cache;
	}

	config->extra = buffer;
	int skipped = usb_find_next_descriptor(buffer, size, USB_DESC_INTERFACE, nullptr);
	config->extra_len = skipped;
	buffer += skipped;
	size -= skipped;
	while (size > 0) {
		int used = parse_altsetting(w, buffer, size);
		if (used < 0)
			return used;
		buffer += used;
		size -= used;
	}

	for (unsigned i = 0; i < n; i++) {
		usb_interface_alt_cache *cache = config->caches[i];
		for (unsigned j = 0; j < w.room[i]; j++) {
			unsigned k = 0;
			// Settings should be numbered from 0 without gaps. A gap is only reported, so a
			// setting's index in the cache need not equal its number.
			while (k < cache->count && cache->settings[k].desc.bAlternateSetting != j)
				k++;
			if (k == cache->count)
				dev_notice(w.ddev, "config %d interface %d has no altsetting %d\n",
					   w.cfgno, w.inums[i], j);
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Returns how many bytes precede the next descriptor of the type, or the whole size if there is
// none. It stops at any interface descriptor too, so a search for endpoints stays within its
// setting. Descriptors of 9 and 5 bytes before the match give 14, with 2 in num_skipped.
int usb_find_next_descriptor(const u8 *buffer, int size, u8 type, int *num_skipped)
{
	const u8 *start = buffer;
	int n = 0;
	while (size > 0) {
		const usb_descriptor_header *h = header_at(buffer);
		if (size < 2 || h->bLength < 2 || h->bLength > size) {
			/* Nothing past a broken descriptor can be trusted: skip it all. */
			buffer += size;
			break;
		}
		if (h->bDescriptorType == type || h->bDescriptorType == USB_DESC_INTERFACE)
			break;
		buffer += h->bLength;
		size -= h->bLength;
		n++;
	}
	if (num_skipped)
		*num_skipped = n;
	return int(buffer - start);
}

void usb_interface_cache_release(usb_interface_alt_cache *cache)
{
	// Others may still hold the cache after its configuration is gone; only the last one to let go
	// frees it.
	if (!refcount_dec_and_test(&cache->refs))
		return;
	for (unsigned j = 0; j < cache->count; j++) {
		kfree(cache->settings[j].endpoints);
		kfree(cache->settings[j].string);
	}
	kfree(cache);
}

void usb_free_configurations(usb_device *udev)
{
	// Both arrays are walked up to this count, so it must not exceed their length.
	// usb_read_configurations therefore only lowers it once they are allocated.
	unsigned count = udev->descriptor.bNumConfigurations;
	if (udev->raw_configs) {
		for (unsigned i = 0; i < count; i++)
			kfree(udev->raw_configs[i]);
		kfree(udev->raw_configs);
		udev->raw_configs = nullptr;
	}
	if (!udev->configs)
		return;
	for (unsigned c = 0; c < count; c++) {
		usb_host_configuration *config = &udev->configs[c];
		kfree(config->string);
		for (unsigned i = 0; i < config->desc.bNumInterfaces; i++)
			if (config->caches[i])
				usb_interface_cache_release(config->caches[i]);
	}
	kfree(udev->configs);
	udev->configs = nullptr;
}

// Reads each configuration in two steps, first the start for its total length and then the whole
// set. On an error, what was read stays with the device, and usb_free_configurations releases it.
int usb_read_configurations(usb_device *udev)
{
	device *ddev = &udev->dev;
	int ncfg = udev->descriptor.bNumConfigurations;
	if (ncfg > int(USB_MAX_CONFIGS)) {
		dev_notice(ddev, "too many configurations: %d, using maximum allowed: %d\n", ncfg,
			   USB_MAX_CONFIGS);
		udev->descriptor.bNumConfigurations = ncfg = USB_MAX_CONFIGS;
	}
	if (ncfg < 1) {
		if (!(udev->quirks & USB_QK_FORCE_ONE_CONFIG)) {
			dev_err(ddev, "no configurations\n");
			return -EINVAL;
		}
		dev_info(ddev, "Device claims zero configurations, forcing to 1\n");
		udev->descriptor.bNumConfigurations = ncfg = 1;
	}

	udev->configs = static_cast<usb_host_configuration *>(
	    kcalloc(size_t(ncfg), sizeof(usb_host_configuration), GFP_KERNEL));
	if (!udev->configs)
		return -ENOMEM;
	udev->raw_configs = static_cast<u8 **>(kcalloc(size_t(ncfg), sizeof(u8 *), GFP_KERNEL));
	if (!udev->raw_configs)
		return -ENOMEM;
	// Normally the bare descriptor is enough to learn the total length; devices with this quirk
	// are asked for 255 bytes at once.
	size_t first_len = (udev->quirks & USB_QK_CONFIG_READ_255) ? 255 : sizeof(usb_config_desc);
	auto *first = static_cast<u8 *>(kmalloc(first_len, GFP_KERNEL));
	if (!first)
		return -ENOMEM;

	int result = 0;
	int cfgno = 0;
	for (; cfgno < ncfg; cfgno++) {
		result =
		    usb_get_descriptor(udev, USB_DESC_CONFIG, u8(cfgno), first, int(first_len));
		if (result < 0) {
			dev_err(ddev, "unable to read config index %d descriptor/%s: %d\n", cfgno,
				"start", result);
			if (result == -EPIPE)
				dev_notice(ddev, "chopping to %d config(s)\n", cfgno);
			break;
		}
		// wTotalLength occupies bytes 2 and 3, so fewer than four bytes do not contain it.
		if (result < 4) {
			dev_err(ddev,
				"config index %d descriptor too short (asked for %zu, got %i)\n",
				cfgno, first_len, result);
			result = -EINVAL;
			break;
		}
		// A total below the descriptor's own size is raised to it, so the buffer can hold at least
		// one whole descriptor.
		int length = max(int(get_unaligned_le16(first + 2)), int(sizeof(usb_config_desc)));
		auto *raw = static_cast<u8 *>(kmalloc(size_t(length), GFP_KERNEL));
		if (!raw) {
			result = -ENOMEM;
			break;
		}
		if (udev->quirks & USB_QK_DELAY_INIT)
			msleep(200);
		// If the first read already brought everything, such as a 60-byte set in a 255-byte read,
		// it is copied and the device is not asked again.
		if (result < length) {
			result = usb_get_descriptor(udev, USB_DESC_CONFIG, u8(cfgno), raw, length);
			if (result < 0) {
				dev_err(ddev, "unable to read config index %d descriptor/%s\n",
					cfgno, "all");
				kfree(raw);
				break;
			}
			if (result < length) {
				dev_notice(
				    ddev,
				    "config index %d descriptor too short (expected %i, got %i)\n",
				    cfgno, length, result);
				// Only the bytes received are parsed; the rest of the kmalloc buffer is
				// uninitialised.
				length = result;
			}
		} else {
			memcpy(raw, first, size_t(length));
		}
		// The device owns the buffer before parsing starts, because the parsed records point into
		// it even if parsing fails halfway.
		udev->raw_configs[cfgno] = raw;
		result = parse_config(udev, cfgno, &udev->configs[cfgno], raw, length);
		if (result < 0) {
			// A configuration that failed in parsing is included in the count, so that its raw
			// bytes and caches are freed later.
			cfgno++;
			break;
		}
	}
	kfree(first);
	udev->descriptor.bNumConfigurations = u8(cfgno);
	return result < 0 ? result : 0;
}

// Reads the five-byte head for the total length, then the whole set, and notes where each known
// capability lies. The record's pointers lead into the set, so both live and die together. If a
// type appears twice, the later one wins.
int usb_read_bos(usb_device *udev)
{
	device *ddev = &udev->dev;
	if (udev->quirks & USB_QK_NO_BOS)
		return -ENOMSG;
	auto *head = static_cast<usb_bos_desc *>(kzalloc(sizeof(usb_bos_desc), GFP_KERNEL));
	if (!head)
		return -ENOMEM;
	int ret = usb_get_descriptor(udev, USB_DESC_BOS, 0, head, sizeof(*head));
	if (ret < int(sizeof(*head)) || head->bLength < sizeof(*head)) {
		dev_notice(ddev, "unable to get BOS descriptor or descriptor too short\n");
		kfree(head);
		// A short answer without an error code becomes -ENOMSG, so a positive byte count is not
		// mistaken for success.
		return ret < 0 ? ret : -ENOMSG;
	}
	int length = head->bLength;
	int total = le16_to_cpu(head->wTotalLength);
	unsigned num = head->bNumDeviceCaps;
	kfree(head);
	// A total smaller than the head would make the remaining length negative.
	if (total < length)
		return -EINVAL;

	auto *record = static_cast<usb_bos_record *>(kzalloc(sizeof(usb_bos_record), GFP_KERNEL));
	if (!record)
		return -ENOMEM;
	auto *set = static_cast<u8 *>(kzalloc(size_t(total), GFP_KERNEL));
	if (!set) {
		kfree(record);
		return -ENOMEM;
	}
	ret = usb_get_descriptor(udev, USB_DESC_BOS, 0, set, total);
	if (ret < total) {
		dev_notice(ddev, "unable to get BOS descriptor set\n");
		kfree(set);
		kfree(record);
		return ret < 0 ? ret : -ENOMSG;
	}
	record->set = reinterpret_cast<usb_bos_desc *>(set);
	udev->bos = record;

	u8 *p = set + length;
	int left = total - length;
	for (unsigned i = 0; i < num; i++) {
		auto *cap = reinterpret_cast<usb_capability_header *>(p);
		// The size test must come first, because the others read the capability's header. A broken
		// capability ends the walk, and the count is cut to those before it: a container ID of 10
		// bytes instead of 20 at index 2 leaves a count of 2.
		if (left < int(sizeof(*cap)) || left < cap->bLength ||
		    cap->bLength < bos_min_length(cap->bDevCapabilityType) || cap->bLength < 3) {
			record->set->bNumDeviceCaps = u8(i);
			break;
		}
		int cap_len = cap->bLength;
		if (cap->bDescriptorType != USB_DESC_CAPABILITY) {
			dev_notice(ddev, "descriptor type invalid, skip\n");
		} else {
			switch (cap->bDevCapabilityType) {
			case USB_BOS_CAP_USB2_EXT:
				record->usb2_ext = reinterpret_cast<usb_ext_capability *>(p);
				break;
			case USB_BOS_CAP_SUPERSPEED:
				record->ss = reinterpret_cast<usb_ss_capability *>(p);
				break;
			case USB_BOS_CAP_CONTAINER_ID:
				record->container_id =
				    reinterpret_cast<usb_container_id_capability *>(p);
				break;
			case USB_BOS_CAP_SUPERSPEED_PLUS: {
				auto *ssp = reinterpret_cast<usb_ssp_capability *>(p);
				// The field holds the number of sublink attributes minus one. A value of 3 means
				// four attributes of 4 bytes behind 12 fixed bytes, so 28 bytes are needed; a
				// shorter capability is not recorded.
				unsigned sublinks =
				    le32_to_cpu(ssp->bmAttributes) & USB_SSP_SUBLINK_COUNT_MASK;
				if (cap_len >= int(16 + 4 * sublinks))
					record->ssp = ssp;
				break;
			}
			case USB_BOS_CAP_PTM:
				record->ptm = reinterpret_cast<usb_ptm_capability *>(p);
				break;
			default:
				break;
			}
		}
		p += cap_len;
		left -= cap_len;
	}
	// The stored total now covers just the walked capabilities, so later readers of the set do not
	// run into the rejected rest.
	record->set->wTotalLength = cpu_to_le16(u16(p - set));
	return 0;
}

void usb_free_bos(usb_device *udev)
{
	if (!udev->bos)
		return;
	// The capability pointers all lead into this one block, so none of them is freed separately.
	kfree(udev->bos->set);
	kfree(udev->bos);
	udev->bos = nullptr;
}

} // extern "C"
