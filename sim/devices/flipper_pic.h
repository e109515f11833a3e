// The processor interface block at 0x0C003000 with the Flipper interrupt
// controller: the processor's external-interrupt input is (cause & mask) != 0.
// Cause bits are write-1-to-clear; bit 16 is the live state of the reset
// switch (1 = released) and ignores writes. Line 1 is the reset switch (an
// event on each press and release); line 14 is the Dodavaziv controller's
// summary, a level.
#pragma once

#include <functional>

#include "irq.h"
#include "regblock.h"

namespace sim
{

class FlipperPic final : public RegBlock32, public IrqController
{
public:
	static constexpr uint32_t BASE = 0x0C003000;
	static constexpr uint32_t SIZE = 0x100;
	static constexpr uint32_t CAUSE = 0x00, MASK = 0x04;
	static constexpr uint32_t RESET_RELEASED = 0x00010000;
	static constexpr unsigned LINE_RESET_SWITCH = 1;
	static constexpr unsigned LINE_HLWD = 14;

	FlipperPic();
	const char *name() const override { return "flipper-pic"; }

	void set_line(unsigned line, bool level) override;
	void set_line_mode(unsigned line, LineMode mode) { pending_.set_mode(line, mode); }
	// Called whenever the processor's interrupt input changes.
	void on_output(std::function<void(bool)> cb) { out_ = std::move(cb); }
	bool output() const { return (cause() & mask_) != 0; }
	// System reset: nothing pending or enabled; the switch keeps its state.
	void power_on_reset();

	// The reset switch, driven by the host.
	void press_reset();
	void release_reset();
	bool reset_pressed() const { return reset_pressed_; }

	uint32_t cause() const { return pending_.bits() | (reset_pressed_ ? 0 : RESET_RELEASED); }
	uint32_t mask() const { return mask_; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	void update();

	PendingBits pending_;
	uint32_t mask_ = 0;
	bool reset_pressed_ = false;
	bool out_level_ = false;
	std::function<void(bool)> out_;
};

} // namespace sim
