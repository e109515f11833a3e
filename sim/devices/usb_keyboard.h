// The keyboard: a boot-protocol USB keyboard (interface 3/1/1) of the
// simulator's own. Vendor 0x4e56, product 0x4b42, release 1.00; strings
// "Norva", "USB keyboard" and "NV0002". One configuration: interrupt IN
// 0x81 (8 bytes, bInterval 10) sends the 8-byte boot report (modifiers,
// reserved, six key usages) and NAKs while nothing changed; the report
// descriptor also declares the 1-byte LED output report. Class requests:
// GET_REPORT, SET_REPORT (the LED byte; stderr "usb keyboard: leds 0xNN"
// on each change), SET_IDLE, GET_IDLE, SET_PROTOCOL, GET_PROTOCOL.
//
// With `out` the interface also has interrupt OUT 0x02 (8 bytes, bInterval
// 10), which takes the LED byte as an output report (stderr "usb keyboard:
// output report 0xNN" for each one, then the LED line when they changed).
//
// `--usb-keyboard[=speed=low|full,port=N,out]` attaches one; `--keys WHEN:TEXT`
// (repeatable) types TEXT at instruction count WHEN, or once the host
// lights Scroll Lock when WHEN is "scroll". TEXT takes \n, \t, \\ and
// <name> for other keys (<caps>, <esc>, <bs>, <enter>, <tab>, <scroll>,
// <num>, <up>, <down>, <left>, <right>, <f1>..<f12>, <lt>).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "usb_device.h"
#include "usb_loop.h"

namespace sim
{

struct UsbKeyboardOptions {
	UsbDevice::Speed speed = UsbDevice::Speed::low;
	bool out_endpoint = false;
	UsbAttachOptions attach;
	struct Keys {
		bool on_scroll = false;
		uint64_t at = 0;
		std::string text;
	};
	std::vector<Keys> keys;
};

// Parses what follows "--usb-keyboard="; returns an empty string or the error.
std::string parse_usb_keyboard(const std::string &arg, UsbKeyboardOptions &o);
// Parses the value of one "--keys WHEN:TEXT".
std::string parse_usb_keys(const std::string &arg, UsbKeyboardOptions &o);

class UsbKeyboard final : public UsbDevice
{
public:
	static constexpr uint16_t VENDOR = 0x4e56, PRODUCT = 0x4b42;

	explicit UsbKeyboard(const UsbKeyboardOptions &o) : opts_(o) {}
	Speed speed() const override { return opts_.speed; }
	// Queues the reports that type TEXT (false: a bad <name>).
	bool type(const std::string &text);
	uint8_t leds() const { return leds_; }
	static const std::vector<uint8_t> &report_descriptor();

protected:
	std::vector<uint8_t> device_descriptor() const override;
	std::vector<uint8_t> config_descriptor() const override;
	std::string string_descriptor(uint8_t index) const override;
	bool other_request(const Setup &s, const std::vector<uint8_t> &data,
			   std::vector<uint8_t> &reply) override;
	Handshake ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len) override;
	Handshake ep_out(uint8_t ep, const uint8_t *buf, uint32_t len) override;

private:
	void set_leds(uint8_t v);
	void press(uint8_t modifiers, uint8_t usage);

	UsbKeyboardOptions opts_;
	std::deque<std::vector<uint8_t>> reports_;
	std::vector<uint8_t> last_ = std::vector<uint8_t>(8, 0);
	uint8_t leds_ = 0, idle_ = 0, protocol_ = 1;
	bool scroll_typed_ = false;
};

} // namespace sim
