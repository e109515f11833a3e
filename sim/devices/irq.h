// Interrupt lines between the console's devices and its two interrupt
// controllers. A device holds an IrqLine and drives it; the controller
// decides what the level means for its pending bit (a latched edge, a live
// level, or a latch that re-arms while the source stays asserted).
#pragma once

#include <cstdint>
#include <functional>

namespace sim
{

class IrqController
{
public:
	virtual ~IrqController() = default;
	virtual void set_line(unsigned line, bool level) = 0;
};

// One input of a controller, as a device sees it.
struct IrqLine {
	IrqController *ctl = nullptr;
	unsigned line = 0;

	void set(bool level) const
	{
		if (ctl)
			ctl->set_line(line, level);
	}
	// An event source: one rising edge, then idle again.
	void pulse() const
	{
		set(true);
		set(false);
	}
};

// How a line's pending bit follows its source.
enum class LineMode {
	edge,   // a rising edge sets the bit; writing 1 clears it
	level,  // the bit is the source's level; writing 1 has no effect
	sticky, // like edge, but the bit sets again at once when cleared while
		// the source is still asserted
};

// The 32 pending bits of a controller and the source levels behind them.
class PendingBits
{
public:
	explicit PendingBits(LineMode all = LineMode::edge)
	{
		for (unsigned i = 0; i < 32; i++)
			set_mode(i, all);
	}
	void set_mode(unsigned line, LineMode mode);
	// Returns true when the pending bits changed.
	bool set_source(unsigned line, bool level);
	// Write-1-to-clear; returns true when the pending bits changed.
	bool clear(uint32_t bits);
	// Drops latched events (a system reset); asserted sticky sources stay.
	void reset();

	uint32_t bits() const { return latched_ | (levels_ & level_lines_); }
	uint32_t levels() const { return levels_; }

private:
	uint32_t latched_ = 0;
	uint32_t levels_ = 0;
	uint32_t level_lines_ = 0;
	uint32_t sticky_lines_ = 0;
};

} // namespace sim
