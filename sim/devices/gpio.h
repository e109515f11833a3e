// The Dodavaziv GPIO block at 0x0D8000C0 (and its mirror at 0x0D0000C0):
// the processor's set of registers at +0x00..+0x1C (output, direction, input,
// interrupt level, flag, mask, straps, enable) and the shared set at
// +0x20..+0x3C (the same, with the owner register at +0x3C). A line whose
// owner bit is set is driven by the processor's registers, otherwise by the
// shared ones; an output drives the line when its direction bit is set.
// Outputs with behaviour: line 1 SHUTDOWN (high powers the console off),
// line 5 SLOT_LED (shown on stderr), line 8 SENSOR_BAR (shown on stderr).
#pragma once

#include <functional>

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

	explicit Gpio(Reporter &rep) : rep_(rep) { power_on_reset(); }
	const char *name() const override { return "gpio"; }

	void on_shutdown(std::function<void()> cb) { shutdown_ = std::move(cb); }
	void power_on_reset();

	// Levels of the 32 lines as driven now (inputs read 0).
	uint32_t lines() const;
	bool slot_led() const { return lines() & SLOT_LED; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void changed(uint32_t before);

	Reporter &rep_;
	uint32_t reg_[16] = {};
	std::function<void()> shutdown_;
};

} // namespace sim
