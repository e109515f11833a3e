// The audio/video encoder, an I2C target at 0x70 on GPIO lines 14 (SCL)
// and 15 (SDA). It follows START, repeated START and STOP from the lines'
// levels, acknowledges its address and each written byte by pulling SDA
// low, and answers reads from 256 byte registers behind an index that the
// first written byte sets and every access advances. Other addresses get
// no acknowledge. With a trace sink, every address phase is reported
// ("i2c: 0x70 write acked", "i2c: 0x52 read not acked").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gpio.h"

namespace sim
{

class AvEncoder
{
public:
	static constexpr unsigned LINE_SCL = 14, LINE_SDA = 15;
	static constexpr uint8_t ADDRESS = 0x70;

	explicit AvEncoder(Gpio &gpio);
	void set_trace(std::function<void(const std::string &)> sink) { trace_ = std::move(sink); }

	// Follows the lines after the processor changed them.
	void lines_changed();
	uint8_t reg(unsigned i) const { return regs_[i & 0xff]; }
	void set_reg(unsigned i, uint8_t v) { regs_[i & 0xff] = v; }

private:
	enum class State { idle, address, address_ack, write, write_ack, read, read_ack, ignore };
	void pull_sda(bool low);
	void falling_edge();
	void rising_edge(bool sda);
	void load_read_byte();
	void trace_written();

	Gpio &gpio_;
	std::function<void(const std::string &)> trace_;
	uint8_t regs_[256] = {};
	uint8_t index_ = 0;
	bool index_set_ = false;
	uint8_t first_written_ = 0; // the registers this write has set, for the trace
	unsigned written_ = 0;
	bool scl_ = true, sda_ = true, pulling_ = false;
	State state_ = State::idle;
	unsigned bits_ = 0;
	uint8_t shift_ = 0;
	bool reading_ = false, master_acked_ = false;
};

} // namespace sim
