// The loop device's descriptors, requests and endpoints.
#include "usb_loop.h"

#include <algorithm>
#include <cstdlib>

namespace sim
{

namespace
{
// Parses the loop device's options and serves its requests and endpoints. parse_usb_option_items()
// splits an option string and offers each item to parse_usb_attach() first, then to the device's
// own callback. Once the host has set a configuration, bytes taken by ep_out() wait in fifo_ until
// ep_in() returns them in order. Both call stall_once() before moving data, so a requested halt is
// spent on the endpoint's first transaction.
bool parse_number(const std::string &s, uint64_t &v)
{
	if (s.empty())
		return false;
	char *end = nullptr;
	v = strtoull(s.c_str(), &end, 0);
	return *end == '\0';
}
} // namespace

bool parse_usb_attach(const std::string &key, const std::string &value, UsbAttachOptions &o,
		      std::string &err)
{
	uint64_t v = 0;
	if (key == "port") {
		if (!parse_number(value, v) || v < 1 || v > 4)
			err = "port: expected 1 to 4, got " + value;
		else
			o.port = unsigned(v);
		// True even for a bad value: the key was recognised, and err carries the complaint.
		return true;
	}
	if (key == "plug" || key == "unplug") {
		if (!parse_number(value, v))
			err = key + ": expected an instruction count, got " + value;
		else
			o.events.push_back({key == "plug", v});
		return true;
	}
	return false;
}

std::string parse_usb_option_items(const std::string &option, const std::string &items,
				   UsbAttachOptions &attach, const UsbOptionItem &item)
{
	size_t pos = 0;
	// An empty string has no items and succeeds; a trailing comma adds none, since pos is then
	// already at the end.
	while (pos < items.size()) {
		size_t comma = items.find(',', pos);
		std::string text =
		    items.substr(pos, comma == std::string::npos ? comma : comma - pos);
		pos = comma == std::string::npos ? items.size() : comma + 1;
		size_t eq = text.find('=');
		// Without '=' eq is npos, so the whole item becomes the key and the value stays empty.
		std::string key = text.substr(0, eq);
		std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
		std::string err;
		if (!parse_usb_attach(key, value, attach, err)) {
			std::optional<std::string> r = item(key, value, eq != std::string::npos);
			if (!r)
				return option + ": unknown option " + text;
			err = *r;
		}
		if (!err.empty())
			return option + ": " + err;
	}
	return "";
}

std::string parse_usb_loop(const std::string &arg, UsbLoopOptions &o)
{
	return parse_usb_option_items(
	    "--usb-loop", arg, o.attach,
	    [&o](const std::string &key, const std::string &value,
		 bool) -> std::optional<std::string> {
		    if (key == "speed") {
			    if (value == "high")
				    o.speed = UsbDevice::Speed::high;
			    else if (value == "full")
				    o.speed = UsbDevice::Speed::full;
			    else if (value == "low")
				    o.speed = UsbDevice::Speed::low;
			    else
				    return "speed: expected high, full or low, got " + value;
			    return "";
		    }
		    if (key == "stall") {
			    uint64_t ep = 0;
			    // These are the endpoints in config_descriptor(), the only ones ep_in() and
			    // ep_out() serve.
			    if (!parse_number(value, ep) ||
				(ep != 0x01 && ep != 0x81 && ep != 0x83))
				    return "stall: expected 0x01, 0x81 or 0x83, got " + value;
			    o.stall_ep = int(ep);
			    return "";
		    }
		    return std::nullopt;
	    });
}

std::vector<uint8_t> UsbLoop::device_descriptor() const
{
	return simple_device_descriptor(0x0200, VENDOR, PRODUCT);
}

std::vector<uint8_t> UsbLoop::config_descriptor() const
{
	// Packet sizes go low byte first: 512 is 0x00, 0x02 and 64 is 0x40, 0x00.
	uint8_t lo = uint8_t(bulk_max()), hi = uint8_t(bulk_max() >> 8);
	uint8_t interval = opts_.speed == Speed::high ? 1 : 10;
	std::vector<uint8_t> d = {
	    9, 2, 0,    0, 1,  1,    0,        0x80, 50, // configuration
	    9, 4, 0,    0, 3,  0xff, 0,        0,    0,  // interface 0, vendor class
	    7, 5, 0x01, 2, lo, hi,   0,                  // bulk OUT
	    7, 5, 0x81, 2, lo, hi,   0,                  // bulk IN
	    7, 5, 0x83, 3, 8,  0,    interval,           // interrupt IN
	};
	// 9 + 9 + 3 * 7 = 39 bytes, so the high byte in d[3] stays 0.
	d[2] = uint8_t(d.size());
	return d;
}

std::string UsbLoop::string_descriptor(uint8_t index) const
{
	return one_of_strings(index, "Norva", "USB loop device", "NV0001");
}

bool UsbLoop::other_request(const Setup &s, const std::vector<uint8_t> &,
			    std::vector<uint8_t> &reply)
{
	if ((s.type & 0x7f) != 0x40)
		return false;
	if (s.request == 0x01 && (s.type & 0x80)) {
		const char text[] = "loopback";
		// Stops at 8 to leave out the terminating null.
		reply.assign(text, text + 8);
		return true;
	}
	return false;
}

bool UsbLoop::stall_once(uint8_t ep)
{
	if (!stall_pending_ || opts_.stall_ep != ep)
		return false;
	// Cleared for good, so the endpoint works once the host lifts the halt. Until then the base
	// class stalls it from halted_ without calling the model.
	stall_pending_ = false;
	halt(ep);
	return true;
}

UsbDevice::Handshake UsbLoop::ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len)
{
	len = 0;
	if (configuration() == 0)
		return Handshake::stall;
	// Checked before the FIFO or counter is touched, so the stalled transaction loses no data.
	if (stall_once(ep))
		return Handshake::stall;
	if (ep == 0x81) {
		if (fifo_.empty())
			return Handshake::nak;
		// With 100 bytes waiting and a limit of 64, one read gets 64 and the next 36.
		len = uint32_t(std::min<size_t>(std::min(max, bulk_max()), fifo_.size()));
		std::copy_n(fifo_.begin(), len, buf);
		fifo_.erase(fifo_.begin(), fifo_.begin() + len);
		return Handshake::ack;
	}
	if (ep == 0x83) {
		// Raised before it is sent, so the first read returns 1; the upper four bytes of the
		// packet stay zero.
		counter_++;
		uint8_t c[8] = {uint8_t(counter_), uint8_t(counter_ >> 8), uint8_t(counter_ >> 16),
				uint8_t(counter_ >> 24)};
		len = std::min(max, 8u);
		std::copy_n(c, len, buf);
		return Handshake::ack;
	}
	return Handshake::stall;
}

UsbDevice::Handshake UsbLoop::ep_out(uint8_t ep, const uint8_t *buf, uint32_t len)
{
	if (configuration() == 0 || ep != 0x01)
		return Handshake::stall;
	if (stall_once(ep))
		return Handshake::stall;
	// A packet is taken whole or not at all: with 65500 bytes stored, 36 more fit, while 64 get a
	// NAK and the host can send them again.
	if (fifo_.size() + len > FIFO_BYTES)
		return Handshake::nak;
	fifo_.insert(fifo_.end(), buf, buf + len);
	return Handshake::ack;
}

} // namespace sim
