// The clock's commands: the first word of a selection is the command (or
// the identification exchange), the second the value written or read.
#include "exi_clock.h"

#include <hw/exi_clock.h>
#include <hw/exi_usbgecko.h>

namespace sim
{

void ExiClock::select(bool selected)
{
	(void)selected;
	phase_ = 0;
}

uint32_t ExiClock::transfer(uint32_t out)
{
	if (phase_ == 0) {
		if (out == EXI_IDENTIFY_COMMAND)
			return EXI_CLOCK_ID;
		command_ = out;
		phase_ = 1;
		return 0;
	}
	phase_ = 0;
	uint32_t reg = command_ & EXI_CLOCK_REG_MASK;
	bool write = command_ & EXI_CLOCK_WRITE;
	switch (reg) {
	case EXI_CLOCK_COUNTER:
		return counter(); /* read-only */
	case EXI_CLOCK_BIAS:
		if (write)
			bias_ = out;
		return bias_;
	case EXI_CLOCK_CONTROL:
		if (write)
			control_ = out;
		return control_;
	default:
		return 0;
	}
}

} // namespace sim
