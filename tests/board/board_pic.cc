// Both interrupt controllers: write-1-to-clear causes, the reset-switch
// status bit, the Dodavaziv flags, line 14 as a level that follows them,
// the kernel's unmask sequence, and delivery of an external interrupt.
// MINI's reply to a ping pulses the IPC line (Dodavaziv 30), the one
// source these tests can raise.
#include "board_lib.h"

using namespace board;

namespace
{
mini_rings rings;
volatile unsigned irqs, last_line, last_hlwd_line;

void ping(uint32_t tag)
{
	mini_msg m = {0x01000000, tag, {}};
	check(mini_post(rings, m, true), "ping posted");
	mini_msg r;
	check(mini_recv(rings, r) && r.tag == tag, "ping answered");
}

uint32_t lowest(uint32_t v)
{
	return uint32_t(__builtin_ctz(v));
}

uint32_t on_irq(uint32_t vector, uint32_t srr0, uint32_t)
{
	if (vector != 0x500)
		return srr0 + 4;
	// The kernel's dispatch: lowest pending Flipper line, then for line 14
	// the lowest pending Dodavaziv line, acknowledged at its controller.
	uint32_t pending = rd32(PI_CAUSE) & rd32(PI_MASK);
	irqs = irqs + 1;
	if (!pending) {
		wr32(PI_MASK, 0);
		return srr0;
	}
	last_line = lowest(pending);
	if (last_line == 14) {
		uint32_t h = rd32(HLWD_FLAG) & rd32(HLWD_MASK);
		last_hlwd_line = h ? lowest(h) : 32;
		wr32(HLWD_FLAG, h);
	}
	wr32(PI_CAUSE, 1u << last_line);
	return srr0;
}
} // namespace

void test_main()
{
	check((rd16(VI_VTR) >> 4 & 0x3ff) != 0, "the video interface shows an active picture");
	// The wrapper lights the LED through the mirror; the kernel's window
	// sees the same register.
	wr32(HW_MIRROR + 0xc0, rd32(HW_MIRROR + 0xc0) | 0x20);
	check(rd32(GPIO_OUT) & 0x20, "the slot LED through both windows");

	// The kernel's quiesce of both controllers.
	wr32(PI_MASK, 0);
	wr32(PI_CAUSE, 0xffffffff);
	check_eq(rd32(PI_CAUSE), 0x10000, "flipper cause after quiesce: reset switch released");
	wr32(PI_CAUSE, 0x10000);
	check_eq(rd32(PI_CAUSE), 0x10000, "the reset-switch status ignores writes");
	wr32(HLWD_MASK, 0);
	wr32(HLWD_FLAG, 0xffffffff);
	check_eq(rd32(HLWD_FLAG), 0, "dodavaziv flag after quiesce");

	check(mini_header(rings), "MINI header");
	ping(1);
	check_eq(rd32(HLWD_FLAG), 1u << 30, "the IPC event latched in the dodavaziv flag");
	check_eq(rd32(PI_CAUSE) & 0x4000, 0, "line 14 low while the dodavaziv line is masked");
	wr32(HLWD_MASK, 1u << 30);
	check_eq(rd32(PI_CAUSE) & 0x4000, 0x4000, "line 14 follows the dodavaziv summary");
	wr32(PI_CAUSE, 0x4000);
	check_eq(rd32(PI_CAUSE) & 0x4000, 0x4000,
		 "line 14 stays asserted while a dodavaziv line is pending");
	wr32(HLWD_FLAG, 1u << 30);
	check_eq(rd32(HLWD_FLAG), 0, "dodavaziv flag is write-1-to-clear");
	check_eq(rd32(PI_CAUSE) & 0x4000, 0, "line 14 drops with the summary");

	// Unmask as the kernel does: flag, processor mask, co-processor mask.
	wr32(HLWD_ARM_MASK, 0xffffffff);
	wr32(HLWD_FLAG, 1u << 30);
	wr32(HLWD_MASK, rd32(HLWD_MASK) | 1u << 30);
	wr32(HLWD_ARM_MASK, rd32(HLWD_ARM_MASK) & ~(1u << 30));
	check_eq(rd32(HLWD_ARM_MASK), ~(1u << 30), "unmask takes the line from the co-processor");

	// Cause and mask disjoint: nothing is delivered.
	set_exception_handler(on_irq);
	wr32(PI_MASK, 1u << 2);
	mtmsr(mfmsr() | MSR_EE);
	ping(2);
	mtmsr(mfmsr() & ~MSR_EE);
	check_eq(irqs, 0, "no interrupt while cause and mask are disjoint");
	check_eq(rd32(PI_CAUSE) & 0x4000, 0x4000, "line 14 pending but not enabled");
	wr32(HLWD_FLAG, 1u << 30);

	// Enabled: one interrupt, dispatched to Dodavaziv line 30.
	wr32(PI_MASK, 1u << 14);
	mtmsr(mfmsr() | MSR_EE);
	ping(3);
	for (int i = 0; i < 100; i++)
		asm volatile("nop");
	mtmsr(mfmsr() & ~MSR_EE);
	check_eq(irqs, 1, "one external interrupt for one IPC event");
	check_eq(last_line, 14, "dispatched on flipper line 14");
	check_eq(last_hlwd_line, 30, "cascaded to dodavaziv line 30");
	check_eq(rd32(PI_CAUSE) & 0x4000, 0, "handled: line 14 low again");
	set_exception_handler(nullptr);
}
