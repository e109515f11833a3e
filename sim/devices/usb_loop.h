// The loop device: a USB device of the simulator's own for testing host
// controllers and the USB stack. Vendor 0x4e56 ("NV"), product 0x4c50,
// release 1.00; strings "Norva", "USB loop device" and "NV0001". One
// configuration with one vendor-class interface (255/0/0):
//   bulk OUT 0x01 and bulk IN 0x81 (512 bytes at high speed, 64 below): IN
//     returns what OUT took, through a 64 KiB FIFO; OUT NAKs while the FIFO
//     is full, IN while it is empty;
//   interrupt IN 0x83 (8 bytes, bInterval 1 at high speed, 10 below): a
//     32-bit little-endian counter that grows by one on every read.
// Vendor requests to the device: 0x01 (IN) returns the 8 bytes
// "loopback", 0x02 stalls. `stall=EP` halts that endpoint once, at its
// first transaction, until the host clears the halt.
//
// `--usb-loop[=speed=high|full|low,port=N,plug=INSN,unplug=INSN,stall=EP]`
// attaches one at root port N (default: the lowest free), at power-on
// unless the first of the plug and unplug events is a plug.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "usb_device.h"

namespace sim
{

// Where and when a simulated USB device is attached; shared by every
// device model's option.
struct UsbAttachOptions {
	unsigned port = 0; // 0: the lowest free
	// Plug (true) and unplug events, by instruction count, in order given.
	std::vector<std::pair<bool, uint64_t>> events;
	// Attached at power-on unless the first event is a plug.
	bool attached_at_power_on() const { return events.empty() || !events.front().first; }
};

struct UsbLoopOptions {
	UsbDevice::Speed speed = UsbDevice::Speed::high;
	UsbAttachOptions attach;
	int stall_ep = -1; // with its direction bit
};

// Parses what follows "--usb-loop="; returns an empty string or the error.
std::string parse_usb_loop(const std::string &arg, UsbLoopOptions &o);
// Parses one "port=N", "plug=INSN" or "unplug=INSN"; false when `key` is
// none of those, an error text in `err` when its value is bad.
bool parse_usb_attach(const std::string &key, const std::string &value, UsbAttachOptions &o,
		      std::string &err);
// The comma-separated KEY[=VALUE] items of a USB device's option: the attach
// keys here, the others by `item`, which returns nothing for a key it does not
// know, else an error text ("" when the value is good). The first error with
// the option's name in front, or an empty string.
using UsbOptionItem = std::function<std::optional<std::string>(
    const std::string &key, const std::string &value, bool has_value)>;
std::string parse_usb_option_items(const std::string &option, const std::string &items,
				   UsbAttachOptions &attach, const UsbOptionItem &item);

class UsbLoop final : public UsbDevice
{
public:
	static constexpr uint16_t VENDOR = 0x4e56, PRODUCT = 0x4c50;
	static constexpr size_t FIFO_BYTES = 65536;

	explicit UsbLoop(const UsbLoopOptions &o) : opts_(o) { stall_pending_ = o.stall_ep >= 0; }
	Speed speed() const override { return opts_.speed; }
	size_t fifo_bytes() const { return fifo_.size(); }

protected:
	std::vector<uint8_t> device_descriptor() const override;
	std::vector<uint8_t> config_descriptor() const override;
	std::string string_descriptor(uint8_t index) const override;
	bool other_request(const Setup &s, const std::vector<uint8_t> &data,
			   std::vector<uint8_t> &reply) override;
	Handshake ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len) override;
	Handshake ep_out(uint8_t ep, const uint8_t *buf, uint32_t len) override;

private:
	uint32_t bulk_max() const { return opts_.speed == Speed::high ? 512 : 64; }
	bool stall_once(uint8_t ep);

	UsbLoopOptions opts_;
	std::deque<uint8_t> fifo_;
	uint32_t counter_ = 0;
	bool stall_pending_ = false;
};

} // namespace sim
