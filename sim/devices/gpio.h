// The Dodavaziv GPIO block at 0x0D8000C0 (and its mirror at 0x0D0000C0):
// the processor's set of registers at +0x00..+0x1C (output, direction, input,
// interrupt level, flag, mask, straps, enable) and the shared set at
// +0x20..+0x3C (the same, with the owner register at +0x3C). A line whose
// owner bit is set is driven by the processor's registers, otherwise by the
// shared ones; an output drives the line when its direction bit is set.
//
// The input register reads a driven line as its latch; an undriven line
// reads what a device drives on it, else 1 on lines 14 and 15 (their
// pull-ups) and 0 elsewhere; a device may also pull a line low, which wins
// over everything (wired-AND). The processor's flag register holds a bit
// for every line whose input equals its bit in the level register: writing
// 1 clears it, and it is set again at once while the input still matches.
// The block's Dodavaziv line is raised while flag & mask is not 0.
//
// Outputs with behaviour: line 1 SHUTDOWN (high powers the console off),
// line 5 SLOT_LED (shown on stderr), line 8 SENSOR_BAR (shown on stderr).
// Inputs: the power button (line 0) and the eject button (line 6) read 1
// while pressed.
#pragma once

#include <functional>

#include "irq.h"
#include "regblock.h"
#include "report.h"

namespace sim
{

class Gpio final : public RegBlock32
{
public:
	static constexpr uint32_t OFFSET = 0xc0; // in the chipset block
	static constexpr uint32_t SIZE = 0x40;
	static constexpr uint32_t OUT = 0x00, DIR = 0x04, IN = 0x08, INTLVL = 0x0c, INTFLAG = 0x10,
				  INTMASK = 0x14, STRAPS = 0x18, ENABLE = 0x1c;
	static constexpr uint32_t SHARED = 0x20, OWNER = 0x3c;
	static constexpr uint32_t SHUTDOWN = 0x2, SLOT_LED = 0x20, SENSOR_BAR = 0x100;
	static constexpr unsigned LINE_POWER = 0, LINE_EJECT = 6;
	// Lines that read 1 while nothing drives or pulls them.
	static constexpr uint32_t PULL_UPS = (1u << 14) | (1u << 15);

	// `irq` is the Dodavaziv input the block drives.
	explicit Gpio(Reporter &rep, IrqLine irq = {}) : rep_(rep), irq_(irq) { power_on_reset(); }
	const char *name() const override { return "gpio"; }

	void on_shutdown(std::function<void()> cb) { shutdown_ = std::move(cb); }
	// Called after every processor write that may change a line.
	void on_lines_changed(std::function<void()> cb) { lines_changed_ = std::move(cb); }
	void power_on_reset();

	// Levels of the 32 lines as the processor drives them now (undriven read 0).
	uint32_t lines() const;
	// What the input register reads now.
	uint32_t inputs() const;
	// The same, but with no device pulling a line low.
	uint32_t inputs_unpulled() const;
	bool slot_led() const { return lines() & SLOT_LED; }
	uint32_t flags() const { return flags_.bits(); }

	// A device drives `line` to `level`, or stops driving it.
	void drive(unsigned line, bool level);
	void undrive(unsigned line);
	// A device pulls `line` low (wired-AND), or lets it go.
	void pull_low(unsigned line, bool on);

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void changed(uint32_t before);
	// Recomputes the flag sources and the interrupt line.
	void update_flags();

	Reporter &rep_;
	IrqLine irq_;
	uint32_t reg_[16] = {};
	uint32_t ext_mask_ = 0, ext_level_ = 0, pulled_low_ = 0;
	PendingBits flags_{LineMode::sticky};
	std::function<void()> shutdown_, lines_changed_;
};

} // namespace sim
