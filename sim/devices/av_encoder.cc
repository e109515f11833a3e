// The encoder's I2C target: a state machine stepped on the edges of SCL,
// with START and STOP seen as SDA edges while SCL is high.
#include "av_encoder.h"

#include <cstdio>

namespace sim
{

// Turns edges on the two GPIO lines into register accesses. Each change is compared with the
// levels kept from the one before: rising SCL edges sample SDA or count bits, falling edges
// advance state_ and change what the target drives, and an SDA move under high SCL starts or ends
// a transaction. Writes and reads share index_, so a write can choose where a later read begins.
AvEncoder::AvEncoder(Gpio &gpio) : gpio_(gpio)
{
	gpio_.on_lines_changed([this] { lines_changed(); });
}

void AvEncoder::pull_sda(bool low)
{
	if (pulling_ == low)
		return;
	pulling_ = low;
	gpio_.pull_low(LINE_SDA, low);
}

void AvEncoder::load_read_byte()
{
	shift_ = regs_[index_++];
	bits_ = 0;
	// The top bit must be on SDA before SCL rises; a 0 bit is a pull, a 1 bit a release.
	pull_sda(!(shift_ & 0x80));
}

// At the end of a write that set registers: "i2c: 0x70 set 0x01: 00 01".
void AvEncoder::trace_written()
{
	if (written_ && trace_) {
		std::string line;
		char part[32];
		snprintf(part, sizeof(part), "i2c: 0x%02x set 0x%02x:", ADDRESS, first_written_);
		line = part;
		for (unsigned i = 0; i < written_; i++) {
			snprintf(part, sizeof(part), " %02x", regs_[uint8_t(first_written_ + i)]);
			line += part;
		}
		trace_(line);
	}
	written_ = 0;
}

void AvEncoder::lines_changed()
{
	uint32_t in = gpio_.inputs_unpulled();
	bool scl = (in >> LINE_SCL) & 1, sda = (in >> LINE_SDA) & 1;
	if (scl && scl_ && sda != sda_) {
		// SDA moved while SCL is high: a START (falling) or a STOP (rising).
		pull_sda(false);
		if (!sda) {
			trace_written();
			state_ = State::address;
			bits_ = 0;
			shift_ = 0;
		} else {
			trace_written();
			state_ = State::idle;
			index_set_ = false;
		}
	} else if (scl && !scl_)
		rising_edge(sda);
	else if (!scl && scl_)
		falling_edge();
	scl_ = scl;
	sda_ = sda;
}

void AvEncoder::rising_edge(bool sda)
{
	switch (state_) {
	case State::address:
	case State::write:
		shift_ = uint8_t(shift_ << 1 | (sda ? 1 : 0));
		bits_++;
		break;
	case State::read:
		bits_++;
		break;
	case State::read_ack:
		master_acked_ = !sda;
		break;
	default:
		break;
	}
}

void AvEncoder::falling_edge()
{
	switch (state_) {
	case State::address:
		// The falling edge that follows START arrives with bits_ at 0 and ends here.
		if (bits_ < 8)
			return;
		// The address sits above the direction bit: 0xe1 is address 0x70 with a read.
		reading_ = shift_ & 1;
		if (trace_) {
			char line[48];
			snprintf(line, sizeof(line), "i2c: 0x%02x %s %s", shift_ >> 1,
				 reading_ ? "read" : "write",
				 (shift_ >> 1) == ADDRESS ? "acked" : "not acked");
			trace_(line);
		}
		if ((shift_ >> 1) != ADDRESS) {
			state_ = State::ignore;
			return;
		}
		pull_sda(true);
		state_ = State::address_ack;
		return;
	case State::address_ack:
		pull_sda(false);
		if (reading_) {
			state_ = State::read;
			load_read_byte();
		} else {
			state_ = State::write;
			bits_ = 0;
			shift_ = 0;
		}
		return;
	case State::write:
		if (bits_ < 8)
			return;
		if (!index_set_) {
			index_ = shift_;
			index_set_ = true;
			first_written_ = shift_;
			written_ = 0;
		} else {
			// index_ is eight bits wide, so register 0xff is followed by register 0.
			regs_[index_++] = shift_;
			written_++;
		}
		pull_sda(true);
		state_ = State::write_ack;
		return;
	case State::write_ack:
		pull_sda(false);
		state_ = State::write;
		bits_ = 0;
		shift_ = 0;
		return;
	case State::read:
		if (bits_ < 8) {
			// bits_ counts the bits already clocked out: after three, the shift brings bit 4 to
			// the top.
			pull_sda(!((shift_ << bits_) & 0x80));
			return;
		}
		pull_sda(false);
		state_ = State::read_ack;
		return;
	case State::read_ack:
		if (master_acked_) {
			state_ = State::read;
			load_read_byte();
		} else
			state_ = State::ignore;
		return;
	default:
		return;
	}
}

} // namespace sim
