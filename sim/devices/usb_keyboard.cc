// The keyboard's descriptors, class requests, typing and its report endpoint.
#include "usb_keyboard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim
{

namespace
{

// The boot keyboard's report descriptor: modifiers, a reserved byte, five
// LEDs with three bits of padding, and six key usages of 0-101.
const std::vector<uint8_t> descriptor = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

// A name type() accepts between < and >, sent without modifiers. "lt" is handled apart because it
// needs SHIFT.
struct named_key {
	const char *name;
	uint8_t usage;
};
const named_key named_keys[] = {
    {"caps", 0x39},   {"esc", 0x29}, {"bs", 0x2a},  {"enter", 0x28}, {"tab", 0x2b},
    {"scroll", 0x47}, {"num", 0x53}, {"up", 0x52},  {"down", 0x51},  {"left", 0x50},
    {"right", 0x4f},  {"f1", 0x3a},  {"f2", 0x3b},  {"f3", 0x3c},    {"f4", 0x3d},
    {"f5", 0x3e},     {"f6", 0x3f},  {"f7", 0x40},  {"f8", 0x41},    {"f9", 0x42},
    {"f10", 0x43},    {"f11", 0x44}, {"f12", 0x45}, {"space", 0x2c},
};

constexpr uint8_t SHIFT = 0x02;

// The usage and modifiers of a printable character; false when it has none.
bool char_usage(char c, uint8_t &mods, uint8_t &usage)
{
	// Index i describes one key across the three arrays: ';' and ':' both sit at 6 and give 0x33,
	// the second with SHIFT.
	static const char plain[] = "-=[]\\#;'`,./";
	static const char shifted[] = "_+{}|~:\"~<>?";
	static const uint8_t usages[] = {0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32,
					 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
	static const char digits_shifted[] = ")!@#$%^&*(";
	mods = 0;
	if (c >= 'a' && c <= 'z') {
		usage = uint8_t(0x04 + (c - 'a'));
		return true;
	}
	if (c >= 'A' && c <= 'Z') {
		mods = SHIFT;
		usage = uint8_t(0x04 + (c - 'A'));
		return true;
	}
	// 1 to 9 run from 0x1e to 0x26 and 0 comes after them at 0x27, so it needs its own case.
	if (c >= '1' && c <= '9') {
		usage = uint8_t(0x1e + (c - '1'));
		return true;
	}
	if (c == '0') {
		usage = 0x27;
		return true;
	}
	// strchr also matches the terminating null, so a zero character has to be excluded by the test
	// on c.
	if (const char *p = strchr(digits_shifted, c); p && c) {
		mods = SHIFT;
		// The position is the digit on the same key: '@' is at 2 and gives 0x1e + 2 - 1 = 0x1f,
		// the usage of '2'.
		usage = p == digits_shifted ? 0x27 : uint8_t(0x1e + (p - digits_shifted) - 1);
		return true;
	}
	switch (c) {
	case ' ':
		usage = 0x2c;
		return true;
	case '\n':
		usage = 0x28;
		return true;
	case '\t':
		usage = 0x2b;
		return true;
	}
	for (size_t i = 0; i < sizeof(usages); i++) {
		if (c == plain[i]) {
			usage = usages[i];
			return true;
		}
		if (c == shifted[i]) {
			mods = SHIFT;
			usage = usages[i];
			return true;
		}
	}
	return false;
}

} // namespace

std::string parse_usb_keyboard(const std::string &arg, UsbKeyboardOptions &o)
{
	return parse_usb_option_items("--usb-keyboard", arg, o.attach,
				      [&o](const std::string &key, const std::string &value,
					   bool) -> std::optional<std::string> {
					      // Only a bare "out" or "out=" matches; "out=1" drops to the next test
					      // and is reported as an unknown option.
					      if (key == "out" && value.empty()) {
						      o.out_endpoint = true;
						      return "";
					      }
					      if (key != "speed")
						      return std::nullopt;
					      if (value == "full")
						      o.speed = UsbDevice::Speed::full;
					      else if (value == "low")
						      o.speed = UsbDevice::Speed::low;
					      else
						      return "speed: expected low or full, got " +
							     value;
					      return "";
				      });
}

std::string parse_usb_keys(const std::string &arg, UsbKeyboardOptions &o)
{
	// Splits at the first colon, so TEXT may hold more of them.
	size_t colon = arg.find(':');
	if (colon == std::string::npos)
		return "--keys: expected WHEN:TEXT, got " + arg;
	UsbKeyboardOptions::Keys k;
	std::string when = arg.substr(0, colon);
	k.text = arg.substr(colon + 1);
	if (when == "scroll") {
		k.on_scroll = true;
	} else {
		char *end = nullptr;
		// Base 0 also takes hexadecimal with 0x and octal with a leading 0; anything left after
		// the number is refused below.
		k.at = strtoull(when.c_str(), &end, 0);
		if (when.empty() || *end)
			return "--keys: expected an instruction count or scroll, got " + when;
	}
	// Types the text on a throwaway keyboard, so a bad name is reported while options are parsed;
	// the reports queued there vanish with it.
	UsbKeyboard probe(o);
	if (!probe.type(k.text))
		return "--keys: unknown key name in " + k.text;
	o.keys.push_back(k);
	return "";
}

const std::vector<uint8_t> &UsbKeyboard::report_descriptor()
{
	return descriptor;
}

void UsbKeyboard::press(uint8_t modifiers, uint8_t usage)
{
	reports_.push_back({modifiers, 0, usage, 0, 0, 0, 0, 0});
	// The all-zero report releases the key. Without it "aa" would be two equal reports, which read
	// as one key held down.
	reports_.push_back(std::vector<uint8_t>(8, 0));
}

// Turns each escape, <name> or plain character into one press(), from left to right. Reports
// queued before an unknown one stay queued when this returns false.
bool UsbKeyboard::type(const std::string &text)
{
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		uint8_t mods = 0, usage = 0;
		// Characters other than n and t stand for themselves after a backslash, so \< types '<'
		// instead of opening a name. A backslash that ends the text is typed as it is.
		if (c == '\\' && i + 1 < text.size()) {
			char e = text[++i];
			c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
		} else if (c == '<') {
			size_t end = text.find('>', i);
			if (end == std::string::npos)
				return false;
			std::string name = text.substr(i + 1, end - i - 1);
			// Leaves i on the '>' so that the loop's increment steps past it: in "<up>a" i goes
			// from 0 to 3, and 'a' is next.
			i = end;
			if (name == "lt") {
				press(SHIFT, 0x36);
				continue;
			}
			bool found = false;
			for (const auto &k : named_keys)
				if (name == k.name) {
					press(0, k.usage);
					found = true;
				}
			if (!found)
				return false;
			continue;
		}
		if (!char_usage(c, mods, usage))
			return false;
		press(mods, usage);
	}
	return true;
}

std::vector<uint8_t> UsbKeyboard::device_descriptor() const
{
	return simple_device_descriptor(0x0110, VENDOR, PRODUCT);
}

std::vector<uint8_t> UsbKeyboard::config_descriptor() const
{
	// Taken from the table itself, so the length announced in the HID descriptor matches what
	// GET_DESCRIPTOR returns.
	uint8_t len = uint8_t(descriptor.size());
	std::vector<uint8_t> d = {
	    9, 2,    0,    0,    1, 1, 0,    0xa0, 50, // configuration, remote wake-up
	    9, 4,    0,    0,    1, 3, 1,    1,    0,  // interface 0: HID, boot, keyboard
	    9, 0x21, 0x11, 0x01, 0, 1, 0x22, len,  0,  // HID 1.11, one report descriptor
	    7, 5,    0x81, 3,    8, 0, 10,             // interrupt IN
	};
	if (opts_.out_endpoint) {
		// Offset 13 is byte 4 of the interface descriptor, after the 9-byte configuration header.
		// The new endpoint goes at the end because other_request() relies on the HID descriptor's
		// offset.
		d[13] = 2;                                    // two endpoints
		d.insert(d.end(), {7, 5, 0x02, 3, 8, 0, 10}); // interrupt OUT
	}
	// Filled in last to cover the optional endpoint: 9 + 9 + 9 + 7 = 34 bytes, or 41 with it.
	d[2] = uint8_t(d.size());
	return d;
}

std::string UsbKeyboard::string_descriptor(uint8_t index) const
{
	return one_of_strings(index, "Norva", "USB keyboard", "NV0002");
}

void UsbKeyboard::set_leds(uint8_t v)
{
	// Hosts may repeat the same byte; only a change is printed or can trigger typing.
	if (v == leds_)
		return;
	leds_ = v;
	fprintf(stderr, "usb keyboard: leds 0x%02x\n", v);
	if ((v & 0x04) && !scroll_typed_) {
		// Nothing resets this flag, not even a bus reset, so the scroll texts are typed once in
		// the keyboard's life however often the light goes on.
		scroll_typed_ = true;
		for (const auto &k : opts_.keys)
			if (k.on_scroll)
				(void)type(k.text);
	}
}

bool UsbKeyboard::other_request(const Setup &s, const std::vector<uint8_t> &data,
				std::vector<uint8_t> &reply)
{
	// Standard GET_DESCRIPTOR: the HID and report descriptors.
	if ((s.type & 0x60) == 0 && s.request == 0x06) {
		if ((s.value >> 8) == 0x22) {
			reply = descriptor;
			return true;
		}
		if ((s.value >> 8) == 0x21) {
			std::vector<uint8_t> c = config_descriptor();
			// Two 9-byte descriptors come first, so the HID descriptor is bytes 18 to 26 of the
			// configuration.
			reply.assign(c.begin() + 18, c.begin() + 27);
			return true;
		}
		return false;
	}
	// With the direction bit masked off, 0x21 is a class request to an interface; all else stalls.
	if ((s.type & 0x7f) != 0x21)
		return false;
	switch (s.request) {
	case 0x01: // GET_REPORT
		if ((s.value >> 8) == 2) {
			reply = {leds_};
			return true;
		}
		// Repeats the report last sent on the interrupt endpoint and takes nothing from the queue;
		// before the first one it is eight zeros.
		reply = last_;
		return true;
	case 0x02: // GET_IDLE
		reply = {idle_};
		return true;
	case 0x03: // GET_PROTOCOL
		reply = {protocol_};
		return true;
	case 0x09: // SET_REPORT: the LED byte
		// The high byte of value is the report type, 2 for output. The empty check protects
		// data[0], as a host may send no data.
		if ((s.value >> 8) != 2 || data.empty())
			return false;
		set_leds(data[0]);
		return true;
	case 0x0a: // SET_IDLE
		idle_ = uint8_t(s.value >> 8);
		return true;
	case 0x0b: // SET_PROTOCOL
		protocol_ = uint8_t(s.value);
		return true;
	}
	return false;
}

UsbDevice::Handshake UsbKeyboard::ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len)
{
	len = 0;
	// Text typed before the host configures the device is not lost; it waits in reports_.
	if (configuration() == 0 || ep != 0x81)
		return Handshake::stall;
	if (reports_.empty())
		return Handshake::nak;
	last_ = reports_.front();
	reports_.pop_front();
	// Every queued report is 8 bytes, since press() is the only source, so the copy cannot run
	// past last_.
	len = std::min<uint32_t>(max, 8);
	memcpy(buf, last_.data(), len);
	return Handshake::ack;
}

UsbDevice::Handshake UsbKeyboard::ep_out(uint8_t ep, const uint8_t *buf, uint32_t len)
{
	// The length test guards buf[0] below; the endpoint exists only when the option put it in the
	// descriptor.
	if (configuration() == 0 || ep != 0x02 || !opts_.out_endpoint || len < 1)
		return Handshake::stall;
	fprintf(stderr, "usb keyboard: output report 0x%02x\n", buf[0]);
	set_leds(buf[0]);
	return Handshake::ack;
}

} // namespace sim
