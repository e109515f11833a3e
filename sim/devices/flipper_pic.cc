// Processor interface: Flipper interrupt controller and reset switch.
#include "flipper_pic.h"

namespace sim
{

FlipperPic::FlipperPic()
{
	// As a level, this bit ignores cause writes and falls only when the source drops the line.
	pending_.set_mode(LINE_HLWD, LineMode::level);
}

void FlipperPic::update()
{
	bool level = output();
	if (level == out_level_)
		return;
	// Stored before the callback, so a nested update() compares against the new level.
	out_level_ = level;
	if (out_)
		out_(level);
}

void FlipperPic::power_on_reset()
{
	pending_.reset();
	mask_ = 0;
	update();
}

void FlipperPic::set_line(unsigned line, bool level)
{
	if (line >= 32)
		return;
	if (pending_.set_source(line, level))
		update();
}

void FlipperPic::press_reset()
{
	if (reset_pressed_)
		return;
	// Changed before the line is pulsed, so a callback reading cause() sees the switch's new
	// state.
	reset_pressed_ = true;
	set_line(LINE_RESET_SWITCH, true);
	// Dropping the line keeps the latched event and lets the next press or release make a new
	// edge.
	set_line(LINE_RESET_SWITCH, false);
}

void FlipperPic::release_reset()
{
	if (!reset_pressed_)
		return;
	reset_pressed_ = false;
	set_line(LINE_RESET_SWITCH, true);
	set_line(LINE_RESET_SWITCH, false);
}

bool FlipperPic::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case CAUSE:
		value = cause();
		return true;
	case MASK:
		value = mask_;
		return true;
	}
	return false;
}

bool FlipperPic::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case CAUSE:
		pending_.clear(value & ~RESET_RELEASED);
		update();
		return true;
	case MASK:
		mask_ = value;
		update();
		return true;
	}
	return false;
}

} // namespace sim
