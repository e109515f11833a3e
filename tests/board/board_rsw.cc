// The reset switch, pressed by the host (--press reset@INSN) and held for a
// while: line 1 is raised on the press and on the release, the status bit
// 0x10000 reads 0 while the switch is down, and the release is delivered
// as an external interrupt.
#include "board_lib.h"

using namespace board;

namespace
{
volatile unsigned irqs;
volatile uint32_t cause_in_irq;

uint32_t on_irq(uint32_t vector, uint32_t srr0, uint32_t)
{
	if (vector != 0x500)
		return srr0 + 4;
	irqs = irqs + 1;
	cause_in_irq = rd32(PI_CAUSE);
	wr32(PI_CAUSE, 0x2);
	return srr0;
}

// Waits up to `ticks` time-base ticks for `cond`.
template <typename F>
bool wait_for(F cond, uint32_t ticks)
{
	uint32_t t0 = mftbl();
	while (!cond()) {
		if (mftbl() - t0 > ticks)
			return false;
	}
	return true;
}
} // namespace

void test_main()
{
	wr32(PI_MASK, 0);
	wr32(PI_CAUSE, 0xffffffff);
	check_eq(rd32(PI_CAUSE), 0x10000, "released at first, nothing pending");
	check(wait_for([] { return (rd32(PI_CAUSE) & 0x2) != 0; }, 4000000),
	      "the press raises line 1");
	check_eq(rd32(PI_CAUSE) & 0x10000, 0, "the status bit reads 0 while pressed");
	wr32(PI_CAUSE, 0x2);
	check_eq(rd32(PI_CAUSE) & 0x2, 0, "line 1 is write-1-to-clear");
	check_eq(rd32(PI_CAUSE) & 0x10000, 0, "still pressed after the write");

	set_exception_handler(on_irq);
	wr32(PI_MASK, 0x2);
	mtmsr(mfmsr() | MSR_EE);
	check(wait_for([] { return irqs != 0; }, 4000000), "the release interrupts the processor");
	mtmsr(mfmsr() & ~MSR_EE);
	check_eq(irqs, 1, "one interrupt for the release");
	check_eq(cause_in_irq & 0x10002, 0x10002, "released: status 1 and line 1 pending");
	set_exception_handler(nullptr);
}
