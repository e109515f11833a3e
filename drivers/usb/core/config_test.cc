/*
 * Configuration descriptor parsing over a device table: the count limits,
 * short reads, the endpoint fix-ups (reserved address bits, bInterval by
 * speed and type, low-speed bulk, packet sizes), duplicates, SuperSpeed
 * companions, the BOS walk and the device file's read of a set stored in
 * part; then a corpus of truncated and garbled sets that must parse to
 * records within their limits (run under the sanitizers).
 */
#include "../../../lib/test_errno.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/file.h>
#include <norva/usb.h>
#include <norva/usb_hcd.h>

#include "../../../lib/printk_capture.h"
#include "devio_internal.h"
#include "usb_test_fake_hc.h"

namespace
{

using bytes = std::vector<u8>;

// Nine bytes in wire order. Class 0xff is vendor-specific unless a caller names another; the three
// trailing zeros are subclass, protocol and string index. The endpoint count is only a claim: the
// endpoint descriptors have to be added as separate parts.
bytes interface_desc(u8 number, u8 alt, u8 endpoints, u8 cls = 0xff)
{
	return {9, 4, number, alt, endpoints, cls, 0, 0, 0};
}

// The packet size is split low byte first, as on the wire: 1024 (0x0400) becomes 00 04.
bytes endpoint_desc(u8 address, u8 type, u16 maxp, u8 interval)
{
	return {7, 5, address, type, u8(maxp), u8(maxp >> 8), interval};
}

/* A configuration set: the header with its total length, then the parts. */
bytes config_set(u8 interfaces, std::vector<bytes> parts, u8 value = 1)
{
	// Bytes 2 and 3 hold the total length, which is known only once the parts are appended, so
	// they start at zero. One interface and one endpoint give 9 + 9 + 7 = 25.
	bytes set = {9, 2, 0, 0, interfaces, value, 0, 0x80, 50};
	for (auto &p : parts)
		set.insert(set.end(), p.begin(), p.end());
	set[2] = u8(set.size());
	set[3] = u8(set.size() >> 8);
	return set;
}

struct ConfigTest : fake_hc_test {
	/* A fresh device of that speed and configuration count; its configurations read. */
	int read(u32 speed, u8 configs, u32 quirks = 0, u16 bcd_usb = 0x0200)
	{
		// The previous device is dropped first, so nothing parsed by an earlier call can satisfy a
		// later check. References obtained from setting() or endpoint() belong to the old device
		// and must not be used after another read().
		usb_put_dev(udev);
		udev = fake_hc_device(hcd);
		udev->speed = speed;
		udev->quirks = quirks;
		udev->descriptor.bcdUSB = cpu_to_le16(bcd_usb);
		udev->descriptor.bNumConfigurations = configs;
		return usb_read_configurations(udev);
	}
	// The cache argument is a position in the array, not an interface number. Nothing is
	// range-checked here, so a test must assert that the read succeeded before it indexes.
	usb_interface_setting &setting(unsigned config, unsigned cache, unsigned alt = 0)
	{
		return udev->configs[config].caches[cache]->settings[alt];
	}
	usb_endpoint_desc &endpoint(unsigned n, unsigned cache = 0, unsigned alt = 0)
	{
		return setting(0, cache, alt).endpoints[n].desc;
	}
};

TEST_F(ConfigTest, ConfigurationCounts)
{
	printk_capture cap;
	// Table keys are the request's wValue: descriptor type 2 in the high byte, configuration index
	// in the low byte. Nine sets are served, 0x0200 to 0x0208, so that the limit of eight comes
	// from the parser and not from a missing answer.
	for (u8 i = 0; i < 9; i++)
		table.descriptors[u16(0x0200 | i)] =
		    config_set(1, {interface_desc(0, 0, 0)}, u8(i + 1));
	EXPECT_EQ(read(USB_FULL_SPEED, 9), 0);
	EXPECT_EQ(udev->descriptor.bNumConfigurations, 8);
	EXPECT_NE(cap.text().find("too many configurations: 9, using maximum allowed: 8"),
		  std::string::npos);
	// Setup bytes 80 06 with wValue 0x0208 would be the read of index 8, the ninth configuration.
	EXPECT_EQ(table.count("80 06 0208"), 0u) << "the ninth is never asked for";

	// A count of zero is an error by itself; with the quirk the same count is raised to one, and
	// the set still stored under 0x0200 is read.
	EXPECT_EQ(read(USB_FULL_SPEED, 0), -EINVAL);
	EXPECT_EQ(read(USB_FULL_SPEED, 0, USB_QK_FORCE_ONE_CONFIG), 0);
	EXPECT_EQ(udev->descriptor.bNumConfigurations, 1);
}

TEST_F(ConfigTest, ShortReads)
{
	// Three bytes do not even complete the nine-byte header that carries the total length, so
	// there is nothing to size a full read by.
	table.descriptors[0x0200] = {9, 2, 25};
	EXPECT_EQ(read(USB_FULL_SPEED, 1), -EINVAL) << "3 bytes of the first 9";

	/* The full read returns 18 of 25 bytes: parsed as far as it goes. */
	bytes set = config_set(1, {interface_desc(0, 0, 1), endpoint_desc(0x81, 2, 64, 0)});
	// 18 = 9 + 9 keeps the header and the interface and cuts off the whole endpoint, while both
	// still claim it.
	set.resize(18);
	table.descriptors[0x0200] = set;
	EXPECT_EQ(read(USB_FULL_SPEED, 1), 0);
	// The parsed header is lowered to what arrived, and the endpoint count to what was found: 0
	// instead of the claimed 1.
	EXPECT_EQ(le16_to_cpu(udev->configs[0].desc.wTotalLength), 18);
	EXPECT_EQ(setting(0, 0).desc.bNumEndpoints, 0);
}

/*
 * The device file's read of a set the device gave only in part (18 of the
 * 25 bytes it claims): the stored bytes, then zeros over the caller's old
 * bytes up to the claimed length, and the full count.
 */
TEST_F(ConfigTest, DeviceFileReadsZerosBeyondTheStoredSet)
{
	bytes set = config_set(1, {interface_desc(0, 0, 1), endpoint_desc(0x81, 2, 64, 0)});
	// The copied header still says 25, so claimed and stored lengths differ by the seven endpoint
	// bytes.
	bytes stored(set.begin(), set.begin() + 18);
	table.descriptors[0x0200] = stored;
	ASSERT_EQ(read(USB_FULL_SPEED, 1), 0);
	ASSERT_EQ(le16_to_cpu(udev->configs[0].desc.wTotalLength), 18);

	// The file state is built by hand instead of through open. It is linked on a list because an
	// unlinked entry is how usbfs_device_notify leaves a file whose device was removed.
	usbfs_file_state ps = {};
	list_head open_files;
	INIT_LIST_HEAD(&open_files);
	list_add(&ps.list, &open_files);
	ps.dev = udev;
	file f = {};
	f.private_data = &ps;
	// The file is 18 + 25 = 43 bytes long. The first read asks for more than that; the second
	// covers set bytes 10 to 21, eight stored and four zero; the third covers bytes 20 to 23,
	// which lie wholly beyond the stored 18.
	const struct {
		s64 pos;
		size_t count;
	} reads[] = {{0, 100}, {18 + 10, 12}, {18 + 20, 4}};
	for (const auto &r : reads) {
		SCOPED_TRACE(r.pos);
		static u8 buf[100];
		// A nonzero fill tells a byte that was written as zero from one that was left untouched.
		memset(buf, 0xaa, sizeof(buf));
		s64 pos = r.pos;
		// The count is cut at the end of the file: 100 bytes from position 0 become 43.
		size_t want = std::min<size_t>(r.count, size_t(18 + 25 - r.pos));
		ASSERT_EQ(usbfs_read(&f, reinterpret_cast<char *>(buf), r.count, &pos),
			  ssize_t(want));
		EXPECT_EQ(pos, r.pos + s64(want));
		for (size_t i = 0; i < want; i++) {
			s64 at = r.pos + s64(i) - 18; /* into the set; before it, the device's */
			if (at >= 0)
				EXPECT_EQ(buf[i], at < 18 ? stored[size_t(at)] : 0)
				    << "set byte " << at;
		}
		EXPECT_EQ(buf[want], 0xaa) << "nothing past the count";
	}
}

TEST_F(ConfigTest, InterfaceNumbersBeyondTheDeclaredCount)
{
	printk_capture cap;
	// The header declares two interfaces, so numbers 0 and 1 are expected. Number 5 is reported
	// yet kept, which makes three; the search for gaps then runs over 0 to 2 and misses 2.
	table.descriptors[0x0200] = config_set(
	    2, {interface_desc(0, 0, 0), interface_desc(1, 0, 0), interface_desc(5, 0, 0)});
	EXPECT_EQ(read(USB_FULL_SPEED, 1), 0);
	EXPECT_EQ(udev->configs[0].desc.bNumInterfaces, 3);
	std::string text = cap.text();
	EXPECT_NE(text.find("config 1 has an invalid interface number: 5 but max is 1"),
		  std::string::npos);
	EXPECT_NE(text.find("config 1 has 3 interfaces, different from the descriptor's value: 2"),
		  std::string::npos);
	EXPECT_NE(text.find("config 1 has no interface number 2"), std::string::npos);
}

TEST_F(ConfigTest, EndpointFixUps)
{
	// Intervals by example: at high speed n means 2^(n-1) microframes of 125 us, so 32, taken as
	// milliseconds, becomes 9 (256 microframes), and 0 becomes 7 (8 ms). Full-speed interrupt
	// counts frames, hence 10 for 10 ms; full-speed isochronous uses the exponent in frames, so 4
	// is 8 ms. Low-speed bulk turns into interrupt with 8-byte packets. 0x1400 is 1024 bytes plus
	// two extra transactions, which must survive the size check.
	struct {
		const char *what;
		u32 speed;
		bytes ep;
		u8 address, type;
		u16 maxp;
		u8 interval;
	} rows[] = {
	    {"reserved address bits", USB_FULL_SPEED, endpoint_desc(0x91, 2, 64, 0), 0x81, 2, 64,
	     0},
	    {"high-speed interrupt 32", USB_HIGH_SPEED, endpoint_desc(0x81, 3, 64, 32), 0x81, 3, 64,
	     9},
	    {"high-speed interrupt 0", USB_HIGH_SPEED, endpoint_desc(0x81, 3, 64, 0), 0x81, 3, 64,
	     7},
	    {"full-speed interrupt 0", USB_FULL_SPEED, endpoint_desc(0x81, 3, 64, 0), 0x81, 3, 64,
	     10},
	    {"full-speed isochronous 17", USB_FULL_SPEED, endpoint_desc(0x81, 1, 64, 17), 0x81, 1,
	     64, 4},
	    {"low-speed bulk", USB_LOW_SPEED, endpoint_desc(0x81, 2, 64, 0), 0x81, 3, 8, 1},
	    {"full-speed bulk 512", USB_FULL_SPEED, endpoint_desc(0x02, 2, 512, 0), 0x02, 2, 64, 0},
	    {"high-speed bulk 64 stays", USB_HIGH_SPEED, endpoint_desc(0x02, 2, 64, 0), 0x02, 2, 64,
	     0},
	    {"high-speed iso 0x1400 stays", USB_HIGH_SPEED, endpoint_desc(0x81, 1, 0x1400, 1), 0x81,
	     1, 0x1400, 1},
	};
	for (auto &r : rows) {
		table.descriptors[0x0200] = config_set(1, {interface_desc(0, 0, 1), r.ep});
		ASSERT_EQ(read(r.speed, 1), 0) << r.what;
		// Asserted before endpoint(0) is taken, which would otherwise index a record that was not
		// parsed.
		ASSERT_EQ(setting(0, 0).desc.bNumEndpoints, 1) << r.what;
		usb_endpoint_desc &d = endpoint(0);
		EXPECT_EQ(d.bEndpointAddress, r.address) << r.what;
		EXPECT_EQ(d.bmAttributes & 3, r.type) << r.what;
		EXPECT_EQ(le16_to_cpu(d.wMaxPacketSize), r.maxp) << r.what;
		EXPECT_EQ(d.bInterval, r.interval) << r.what;
	}
}

TEST_F(ConfigTest, Duplicates)
{
	printk_capture cap;
	// Three kinds of repetition in one set: an altsetting given twice, an address reused by
	// another altsetting of the same interface, and an address reused by a different interface.
	table.descriptors[0x0200] = config_set(
	    2, {interface_desc(0, 0, 1), endpoint_desc(0x81, 2, 64, 0),
		interface_desc(0, 0, 0), /* altsetting 0 again */
		interface_desc(0, 1, 1), endpoint_desc(0x81, 2, 64, 0), interface_desc(1, 0, 2),
		endpoint_desc(0x81, 2, 64, 0), endpoint_desc(0x82, 2, 64, 0)});
	ASSERT_EQ(read(USB_FULL_SPEED, 1), 0);
	EXPECT_NE(cap.text().find("Duplicate descriptor for config 1 interface 0 altsetting 0"),
		  std::string::npos);
	usb_interface_alt_cache *first = udev->configs[0].caches[0];
	// The repeated altsetting 0 is dropped, leaving altsettings 0 and 1.
	EXPECT_EQ(first->count, 2u);
	EXPECT_EQ(first->settings[1].desc.bNumEndpoints, 1) << "0x81 again in altsetting 1: fine";
	usb_interface_setting &other = setting(0, 1);
	EXPECT_EQ(other.desc.bNumEndpoints, 1) << "0x81 of interface 1 is a duplicate";
	// The dropped duplicate leaves no hole: 0x82 moves to index 0 and the count falls to 1.
	EXPECT_EQ(other.endpoints[0].desc.bEndpointAddress, 0x82);
	EXPECT_NE(cap.text().find("has a duplicate endpoint with address 0x81"), std::string::npos);
}

TEST_F(ConfigTest, SuperSpeedCompanions)
{
	// Limits of a bulk companion: bursts stop at 15 and the stream exponent at 16, so 20 becomes
	// 15 and 17 becomes 16. If the next descriptor is not type 48, a default companion of length 6
	// is filled in.
	struct {
		const char *what;
		bytes companion;
		u8 length, burst, attributes;
	} rows[] = {
	    {"none (a class descriptor follows)", {6, 0x25, 1, 0, 0, 0}, 6, 0, 0},
	    {"burst 20", {6, 48, 20, 0, 0, 0}, 6, 15, 0},
	    {"streams 17", {6, 48, 2, 17, 0, 0}, 6, 2, 16},
	};
	for (auto &r : rows) {
		table.descriptors[0x0200] = config_set(
		    1, {interface_desc(0, 0, 1), endpoint_desc(0x81, 2, 1024, 0), r.companion});
		ASSERT_EQ(read(USB_SUPER_SPEED, 1, 0, 0x0300), 0) << r.what;
		usb_ss_companion_desc &c = setting(0, 0).endpoints[0].ss_companion;
		EXPECT_EQ(c.bLength, r.length) << r.what;
		EXPECT_EQ(c.bDescriptorType, 48) << r.what;
		EXPECT_EQ(c.bMaxBurst, r.burst) << r.what;
		EXPECT_EQ(c.bmAttributes, r.attributes) << r.what;
	}
}

TEST_F(ConfigTest, BosSets)
{
	/* Two capabilities declared; the second claims 40 bytes where 20 remain. */
	bytes bos = {5, 15, 0, 0, 2, 7, 16, 2, 0x02, 0, 0, 0, 40, 16, 3};
	bos.resize(bos.size() + 17, 0);
	// The length fits in one byte: 5 for the header, 7 for the first capability and 20 for the
	// rest make 32.
	bos[2] = u8(bos.size());
	table.descriptors[0x0f00] = bos;
	table.descriptors[0x0200] = config_set(1, {interface_desc(0, 0, 0)});
	ASSERT_EQ(read(USB_HIGH_SPEED, 1, 0, 0x0210), 0);
	ASSERT_EQ(usb_read_bos(udev), 0);
	ASSERT_NE(udev->bos, nullptr);
	// The count is rewritten to the capabilities that fit, so the overlong SuperSpeed one leaves
	// its pointer null.
	EXPECT_EQ(udev->bos->set->bNumDeviceCaps, 1);
	EXPECT_NE(udev->bos->usb2_ext, nullptr);
	EXPECT_EQ(udev->bos->ss, nullptr);
	usb_free_bos(udev);

	// Cleared so that the empty list below proves the quirk is answered without asking the device.
	table.requests.clear();
	udev->quirks = USB_QK_NO_BOS;
	EXPECT_EQ(usb_read_bos(udev), -ENOMSG);
	EXPECT_TRUE(table.requests.empty());
	EXPECT_EQ(udev->bos, nullptr);
}

/* Records that parsing kept within its limits, whatever the device sent. */
void check_records(const usb_device *udev)
{
	// A failed ASSERT leaves only this function, not the calling test. The count checks are
	// ASSERTs because the loops after them index by those counts; the address checks can go on
	// after a failure.
	ASSERT_LE(udev->descriptor.bNumConfigurations, USB_MAX_CONFIGS);
	for (unsigned c = 0; c < udev->descriptor.bNumConfigurations; c++) {
		const usb_host_configuration &config = udev->configs[c];
		ASSERT_LE(config.desc.bNumInterfaces, USB_MAX_INTERFACES);
		for (unsigned i = 0; i < config.desc.bNumInterfaces; i++) {
			const usb_interface_alt_cache *cache = config.caches[i];
			// An interface may be counted without having a record, so a null slot is skipped.
			if (!cache)
				continue;
			ASSERT_LE(cache->count, USB_MAX_ALTSETTINGS);
			for (unsigned a = 0; a < cache->count; a++) {
				const usb_interface_setting &s = cache->settings[a];
				ASSERT_LE(s.desc.bNumEndpoints, USB_MAX_ENDPOINTS);
				for (unsigned e = 0; e < s.desc.bNumEndpoints; e++) {
					const usb_endpoint_desc &d = s.endpoints[e].desc;
					// Number 0 is the default control endpoint and cannot appear in an interface;
					// bits 4 to 6 are reserved and must have been cleared.
					EXPECT_NE(d.bEndpointAddress & 0x0f, 0);
					EXPECT_EQ(d.bEndpointAddress & 0x70, 0);
				}
			}
		}
	}
}

TEST_F(ConfigTest, TruncatedAndGarbledSets)
{
	printk_capture cap;
	// A well-formed set with an association, a class-specific descriptor and both kinds of
	// SuperSpeed companion, so that cuts and changed bytes reach those paths too.
	bytes good = config_set(2, {{8, 11, 0, 2, 0xff, 0, 0, 0},
				    interface_desc(0, 0, 2),
				    {5, 0x24, 0, 1, 2},
				    endpoint_desc(0x81, 3, 64, 1),
				    {6, 48, 0, 0, 64, 0},
				    endpoint_desc(0x02, 2, 1024, 0),
				    interface_desc(0, 1, 1),
				    endpoint_desc(0x83, 1, 1024, 1),
				    {8, 49, 0, 0, 0, 4, 0, 0},
				    interface_desc(1, 0, 1),
				    endpoint_desc(0x84, 2, 1024, 0)});
	bytes bos = {5,  15, 0, 0,    3, 7, 16, 2, 0x06, 0,  0,  0, 10,
		     16, 3,  0, 0x0e, 0, 1, 10, 0, 0,    20, 16, 4, 0};
	bos.resize(bos.size() + 16, 0xaa);
	bos[2] = u8(bos.size());
	// The fixed seed makes the sequence the same on each run, so a failing round can be
	// reproduced.
	u32 seed = 12345;
	auto next = [&seed] {
		seed = seed * 1103515245 + 12345;
		// The high half is used because the low bits of such a generator repeat after short
		// periods.
		return seed >> 16;
	};
	u32 speeds[] = {USB_LOW_SPEED, USB_FULL_SPEED, USB_HIGH_SPEED, USB_SUPER_SPEED,
			USB_SUPER_SPEED_PLUS};
	/* Every truncation, for every speed. */
	for (u32 speed : speeds)
		for (size_t len = 0; len <= good.size(); len++) {
			// Lengths run from an empty answer to the whole set; the header keeps claiming the
			// full length.
			table.descriptors[0x0200] = bytes(good.begin(), good.begin() + long(len));
			int err = read(speed, 1, 0, 0x0310);
			EXPECT_TRUE(err == 0 || err == -EINVAL || err == -EPIPE)
			    << len << " " << err;
			check_records(udev);
			// The modulo wraps once the set is longer than the BOS, so its prefixes also start
			// from empty; the full BOS is left to the garbled rounds.
			table.descriptors[0x0f00] =
			    bytes(bos.begin(), bos.begin() + long(len % bos.size()));
			if (!usb_read_bos(udev))
				usb_free_bos(udev);
		}
	/* Garbled bytes, lengths and types included. */
	for (int round = 0; round < 2000; round++) {
		bytes set = good;
		// One to six bytes are overwritten; the same position may be hit twice.
		for (int flips = 1 + int(next() % 6); flips > 0; flips--)
			set[next() % set.size()] = u8(next());
		table.descriptors[0x0200] = set;
		bytes b = bos;
		for (int flips = 1 + int(next() % 4); flips > 0; flips--)
			b[next() % b.size()] = u8(next());
		table.descriptors[0x0f00] = b;
		(void)read(speeds[next() % 5], 1, 0, 0x0310);
		check_records(udev);
		if (!usb_read_bos(udev)) {
			ASSERT_NE(udev->bos, nullptr);
			EXPECT_LE(le16_to_cpu(udev->bos->set->wTotalLength), b.size());
			usb_free_bos(udev);
		}
		// Failures inside check_records do not return from here, so the loop stops itself after
		// the first bad round.
		if (HasFailure())
			break;
	}
}

} // namespace
