// Video interface timing registers.
#include "vi.h"

namespace sim
{

void VideoInterface::power_on_reset()
{
	regs_.fill(0);
	// An interlaced 525-line picture: 6 equalisation half-lines, 240
	// active lines per field, the display enabled.
	regs_[VTR / 2] = 240 << 4 | 6;
	regs_[DCR / 2] = 0x0001;
	regs_[VTO / 2] = 0x0003;
	regs_[VTO / 2 + 1] = 0x0018;
	regs_[VTE / 2] = 0x0002;
	regs_[VTE / 2 + 1] = 0x0019;
}

bool VideoInterface::read(uint32_t offset, unsigned size, uint32_t &value)
{
	if (size == 2 && !(offset & 1)) {
		value = regs_[offset / 2];
		return true;
	}
	if (size == 4 && !(offset & 3)) {
		value = uint32_t(regs_[offset / 2]) << 16 | regs_[offset / 2 + 1];
		return true;
	}
	return false;
}

bool VideoInterface::write(uint32_t offset, unsigned size, uint32_t value)
{
	if (size == 2 && !(offset & 1)) {
		regs_[offset / 2] = uint16_t(value);
		return true;
	}
	if (size == 4 && !(offset & 3)) {
		regs_[offset / 2] = uint16_t(value >> 16);
		regs_[offset / 2 + 1] = uint16_t(value);
		return true;
	}
	return false;
}

} // namespace sim
