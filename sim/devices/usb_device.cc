// Endpoint 0 of a simulated USB device: the three stages of a control
// transfer and the standard requests; the model supplies the rest.
#include "usb_device.h"

#include <algorithm>

namespace sim
{

namespace
{
// Runs control transfers on endpoint 0 as a state machine held in stage_. setup() decodes the
// packet and runs the request at once, or waits in data_out when OUT data is announced.
// run_request() leaves a reply in data_ or selects the status stage, and in() and out() then carry
// the transfer to idle. A SETUP has to come first, since endpoint 0 stalls IN and OUT while idle.
// Other endpoints bypass the stages: halted_ is checked, then the model answers.
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_FEATURE = 3, SET_ADDRESS = 5,
		  GET_DESCRIPTOR = 6, GET_CONFIGURATION = 8, SET_CONFIGURATION = 9,
		  GET_INTERFACE = 10, SET_INTERFACE = 11;
constexpr uint8_t DESC_DEVICE = 1, DESC_CONFIG = 2, DESC_STRING = 3;

std::vector<uint8_t> utf16_string(const std::string &s)
{
	std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), DESC_STRING};
	for (char c : s) {
		d.push_back(uint8_t(c));
		d.push_back(0);
	}
	return d;
}
} // namespace

void UsbDevice::bus_reset()
{
	address_ = pending_address_ = config_ = 0;
	address_pending_ = false;
	stage_ = Stage::idle;
	halted_.clear();
}

UsbDevice::Handshake UsbDevice::setup(const uint8_t p[8])
{
	// The 16-bit fields arrive low byte first: p[2] = 0 and p[3] = 1 give value 0x0100, descriptor
	// kind 1, index 0.
	setup_ = {p[0], p[1], uint16_t(p[2] | p[3] << 8), uint16_t(p[4] | p[5] << 8),
		  uint16_t(p[6] | p[7] << 8)};
	data_.clear();
	pos_ = 0;
	// A new SETUP abandons the previous transfer, so an address whose status stage never came must
	// not take effect later.
	address_pending_ = false;
	if (setup_.type & 0x80) {
		run_request();
	} else if (setup_.length) {
		// The request has to wait for its data; in() runs it when the host asks for status.
		stage_ = Stage::data_out;
	} else {
		run_request();
	}
	return Handshake::ack;
}

// Runs the request once its OUT data (if any) is in; sets the next stage.
void UsbDevice::run_request()
{
	const Setup &s = setup_;
	std::vector<uint8_t> reply;
	bool ok = true;
	if ((s.type & 0x60) != 0) {
		std::vector<uint8_t> in = data_;
		ok = other_request(s, in, reply);
	} else {
		switch (s.request) {
		case GET_DESCRIPTOR: {
			uint8_t kind = uint8_t(s.value >> 8), index = uint8_t(s.value);
			if (kind == DESC_DEVICE)
				reply = device_descriptor();
			else if (kind == DESC_CONFIG && index == 0)
				reply = config_descriptor();
			else if (kind == DESC_STRING && index == 0)
				reply = {4, DESC_STRING, 0x09, 0x04};
			else if (kind == DESC_STRING) {
				// An empty text means the model has no such string, and the request stalls.
				std::string t = string_descriptor(index);
				if (t.empty())
					ok = false;
				else
					reply = utf16_string(t);
			} else
				ok = other_request(s, data_, reply); // class descriptors
			break;
		}
		case SET_ADDRESS:
			ok = s.value < 128 && config_ == 0;
			// Only noted here: the status stage still uses the old address, so in() makes the
			// switch afterwards.
			pending_address_ = uint8_t(s.value);
			address_pending_ = ok;
			break;
		case GET_CONFIGURATION:
			reply = {config_};
			break;
		case SET_CONFIGURATION:
			ok = s.value <= 1 && address_ != 0;
			if (ok) {
				// Set before configured() is called, so the model's hook already sees the new
				// configuration; 0 unconfigures the device.
				config_ = uint8_t(s.value);
				halted_.clear();
				configured(config_);
			}
			break;
		case GET_INTERFACE:
			reply = {0};
			break;
		case SET_INTERFACE:
			ok = s.value == 0;
			break;
		case GET_STATUS:
			// Recipient 2 is an endpoint, and the low byte of index names it with its direction
			// bit, the same key halt() uses.
			if ((s.type & 0x1f) == 2)
				reply = {uint8_t(halted_[uint8_t(s.index)] ? 1 : 0), 0};
			else
				reply = {0, 0};
			break;
		case CLEAR_FEATURE:
		case SET_FEATURE:
			if ((s.type & 0x1f) == 2 && s.value == 0)
				halted_[uint8_t(s.index)] = s.request == SET_FEATURE;
			else
				ok = (s.type & 0x1f) == 0 && s.value == 1;
			break;
		default:
			ok = false;
		}
	}
	if (!ok) {
		stage_ = Stage::stalled;
		return;
	}
	if (s.type & 0x80) {
		data_ = reply;
		// Cuts the reply to what the host asked for but never pads it: 18 bytes with length 8
		// become 8, with length 255 stay 18.
		data_.resize(std::min<size_t>(data_.size(), s.length));
		pos_ = 0;
		stage_ = Stage::data_in;
	} else {
		stage_ = Stage::status_in;
	}
}

UsbDevice::Handshake UsbDevice::in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len)
{
	len = 0;
	if (ep != 0) {
		// IN endpoints are keyed with 0x80, so 0x81 and 0x01 halt independently.
		if (halted_[uint8_t(ep | 0x80)])
			return Handshake::stall;
		return ep_in(uint8_t(ep | 0x80), buf, max, len);
	}
	switch (stage_) {
	case Stage::data_in:
		// An 18-byte reply with 8-byte packets goes out as 8, 8 and 2; a further IN gets an empty
		// packet.
		len = uint32_t(
		    std::min<size_t>(std::min(max, ep0_max_packet()), data_.size() - pos_));
		std::copy_n(data_.begin() + long(pos_), len, buf);
		pos_ += len;
		return Handshake::ack;
	case Stage::data_out:
		// An IN during data_out is the host moving to the status stage, so the data is complete;
		// success falls through to finish the transfer in this same transaction.
		run_request();
		if (stage_ == Stage::stalled)
			return Handshake::stall;
		[[fallthrough]];
	case Stage::status_in:
		stage_ = Stage::idle;
		if (address_pending_) {
			address_ = pending_address_;
			address_pending_ = false;
		}
		return Handshake::ack;
	default:
		return Handshake::stall;
	}
}

UsbDevice::Handshake UsbDevice::out(uint8_t ep, const uint8_t *buf, uint32_t len)
{
	if (ep != 0) {
		if (halted_[ep])
			return Handshake::stall;
		return ep_out(ep, buf, len);
	}
	switch (stage_) {
	case Stage::data_out:
		data_.insert(data_.end(), buf, buf + len);
		if (data_.size() > setup_.length)
			return Handshake::stall;
		return Handshake::ack;
	case Stage::data_in: // the status stage of an IN request
		// Accepted even with reply bytes left, so the host may stop reading early.
		stage_ = Stage::idle;
		return Handshake::ack;
	default:
		return Handshake::stall;
	}
}

std::vector<uint8_t> UsbDevice::simple_device_descriptor(uint16_t bcd_usb, uint16_t vendor,
							 uint16_t product) const
{
	// Words are stored low byte first; the 1, 2, 3 near the end are the string indices
	// one_of_strings() answers.
	return {18,
		1,
		uint8_t(bcd_usb),
		uint8_t(bcd_usb >> 8),
		0,
		0,
		0,
		uint8_t(ep0_max_packet()),
		uint8_t(vendor),
		uint8_t(vendor >> 8),
		uint8_t(product),
		uint8_t(product >> 8),
		0x00,
		0x01,
		1,
		2,
		3,
		1};
}

std::string UsbDevice::one_of_strings(uint8_t index, const char *manufacturer, const char *product,
				      const char *serial)
{
	switch (index) {
	case 1:
		return manufacturer;
	case 2:
		return product;
	case 3:
		return serial;
	default:
		return "";
	}
}

} // namespace sim
