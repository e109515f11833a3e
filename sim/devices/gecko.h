// The USB Gecko adapter: an EXI device (chip select 0 of slot A or B) that
// bridges to a host serial endpoint (the simulator's stdin/stdout or a pty).
// Commands, one 32-bit word each:
//   0x90000000 identify          -> 0x04700000
//   0xC0000000 transmit status   -> bit 0x04000000 when a byte can be sent
//   0xB0000000 | c << 20 send c
//   0xD0000000 receive status    -> bit 0x04000000 when a byte is waiting
//   0xA0000000 receive           -> 0x08000000 | c << 16, or 0 when none
// With a busy count N the adapter answers "not ready" to the first N
// transmit-status polls after each byte it takes, to exercise the drivers'
// give-up paths.
#pragma once

#include <cstdint>
#include <functional>

#include "exi.h"
#include "report.h"

namespace sim
{

// The host side of the adapter. Never blocks.
class SerialPort
{
public:
	virtual ~SerialPort() = default;
	virtual bool can_write() = 0;
	virtual void write(uint8_t c) = 0;
	virtual bool readable() = 0;
	// The next byte, or -1 when none is waiting.
	virtual int read() = 0;
};

class UsbGecko final : public ExiDevice
{
public:
	static constexpr uint32_t ID = 0x04700000;
	static constexpr uint32_t READY = 0x04000000;
	static constexpr uint32_t VALID = 0x08000000;

	UsbGecko(Reporter &rep, SerialPort &port) : rep_(rep), port_(port) {}
	const char *exi_name() const override { return "usbgecko"; }
	uint32_t transfer(uint32_t out) override;

	void set_busy_polls(unsigned n) { busy_polls_ = busy_left_ = n; }
	// Sees every byte the adapter passes to the host.
	void on_output(std::function<void(uint8_t)> cb) { output_ = std::move(cb); }
	uint64_t bytes_sent() const { return sent_; }
	uint64_t bytes_dropped() const { return dropped_; }

private:
	Reporter &rep_;
	SerialPort &port_;
	unsigned busy_polls_ = 0, busy_left_ = 0;
	uint64_t sent_ = 0, dropped_ = 0;
	std::function<void(uint8_t)> output_;
};

} // namespace sim
