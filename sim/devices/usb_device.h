// A USB device as a host controller model sees it: bus reset, an address,
// and transactions on its endpoints answered with ACK, NAK or STALL. The
// base class answers the standard requests of endpoint 0 (descriptors,
// address, configuration, status, endpoint halt) from the descriptors a
// model gives it, and hands class and vendor requests and the other
// endpoints to the model. Shared by every host controller model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim
{

class UsbDevice
{
public:
	enum class Speed { low, full, high };
	enum class Handshake { ack, nak, stall };

	virtual ~UsbDevice() = default;
	virtual Speed speed() const = 0;

	// A bus reset: address 0, not configured, no halted endpoints.
	void bus_reset();
	uint8_t address() const { return address_; }
	uint8_t configuration() const { return config_; }

	// A SETUP packet to endpoint 0; the device takes every SETUP.
	Handshake setup(const uint8_t packet[8]);
	// An IN transaction on `ep` (without the direction bit): up to `max`
	// bytes into `buf`, their count in `len`.
	Handshake in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len);
	// An OUT transaction of `len` bytes on `ep`.
	Handshake out(uint8_t ep, const uint8_t *buf, uint32_t len);
	// Maximum packet size of endpoint 0.
	virtual uint32_t ep0_max_packet() const { return speed() == Speed::high ? 64 : 8; }

protected:
	struct Setup {
		uint8_t type, request;
		uint16_t value, index, length;
	};
	// The device descriptor, the whole first configuration, string n (n > 0, UTF-8 text).
	virtual std::vector<uint8_t> device_descriptor() const = 0;
	virtual std::vector<uint8_t> config_descriptor() const = 0;
	virtual std::string string_descriptor(uint8_t index) const = 0;
	// A class or vendor request; IN data goes to `reply`, OUT data arrives
	// in `data`. False stalls it.
	virtual bool other_request(const Setup &s, const std::vector<uint8_t> &data,
				   std::vector<uint8_t> &reply)
	{
		(void)s;
		(void)data;
		(void)reply;
		return false;
	}
	// Transactions of endpoints other than 0 (`ep` carries 0x80 for IN).
	virtual Handshake ep_in(uint8_t ep, uint8_t *buf, uint32_t max, uint32_t &len)
	{
		(void)ep;
		(void)buf;
		(void)max;
		len = 0;
		return Handshake::stall;
	}
	virtual Handshake ep_out(uint8_t ep, const uint8_t *buf, uint32_t len)
	{
		(void)ep;
		(void)buf;
		(void)len;
		return Handshake::stall;
	}
	virtual void configured(uint8_t config) { (void)config; }
	// The simulator's devices: a device descriptor of one configuration,
	// release 1.00, strings 1-3 for manufacturer, product and serial.
	std::vector<uint8_t> simple_device_descriptor(uint16_t bcd_usb, uint16_t vendor,
						      uint16_t product) const;
	// String 1, 2 or 3 of those texts; none for the other indices.
	static std::string one_of_strings(uint8_t index, const char *manufacturer,
					  const char *product, const char *serial);
	// Halts an endpoint (with its direction bit) until ClearFeature.
	void halt(uint8_t ep) { halted_[ep] = true; }

private:
	enum class Stage { idle, data_in, data_out, status_in, status_out, stalled };
	void run_request();

	uint8_t address_ = 0, pending_address_ = 0, config_ = 0;
	bool address_pending_ = false;
	Setup setup_{};
	Stage stage_ = Stage::idle;
	std::vector<uint8_t> data_;
	size_t pos_ = 0;
	std::map<uint8_t, bool> halted_;
};

} // namespace sim
