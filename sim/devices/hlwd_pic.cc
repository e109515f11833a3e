// Dodavaziv interrupt controller.
#include "hlwd_pic.h"

namespace sim
{

void HlwdPic::set_line(unsigned line, bool level)
{
	if (line >= 32)
		return;
	// Each side latches the event separately, so one processor acknowledging it leaves the other's
	// flag pending.
	ppc_.set_source(line, level);
	arm_.set_source(line, level);
	update();
}

bool HlwdPic::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case PPC_FLAG:
		value = ppc_.bits();
		return true;
	case PPC_MASK:
		value = ppc_mask_;
		return true;
	case ARM_FLAG:
		value = arm_.bits();
		return true;
	case ARM_MASK:
		value = arm_mask_;
		return true;
	}
	return false;
}

bool HlwdPic::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case PPC_FLAG:
		ppc_.clear(value);
		break;
	case PPC_MASK:
		ppc_mask_ = value;
		break;
	case ARM_FLAG:
		arm_.clear(value);
		break;
	case ARM_MASK:
		arm_mask_ = value;
		break;
	default:
		return false;
	}
	// A flag cleared while its source is asserted is already set again here, so the summary stays
	// high. Co-processor writes leave it unchanged.
	update();
	return true;
}

} // namespace sim
