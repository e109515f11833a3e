// Pending-bit bookkeeping shared by both interrupt controllers.
#include "irq.h"

namespace sim
{

void PendingBits::set_mode(unsigned line, LineMode mode)
{
	uint32_t bit = 1u << (line & 31);
	level_lines_ &= ~bit;
	sticky_lines_ &= ~bit;
	if (mode == LineMode::level) {
		level_lines_ |= bit;
		// An event latched earlier would otherwise hold the bit at 1 whatever the source does.
		latched_ &= ~bit;
	} else if (mode == LineMode::sticky) {
		sticky_lines_ |= bit;
	}
}

bool PendingBits::set_source(unsigned line, bool level)
{
	uint32_t bit = 1u << (line & 31);
	uint32_t before = bits();
	bool was = levels_ & bit;
	if (level)
		levels_ |= bit;
	else
		levels_ &= ~bit;
	// Repeating a high level latches nothing; the source must fall first.
	if (level && !was && !(level_lines_ & bit))
		latched_ |= bit;
	return bits() != before;
}

bool PendingBits::clear(uint32_t mask)
{
	uint32_t before = bits();
	latched_ &= ~(mask & ~level_lines_);
	latched_ |= levels_ & sticky_lines_ & mask;
	return bits() != before;
}

void PendingBits::reset()
{
	latched_ = levels_ & sticky_lines_;
}

} // namespace sim
