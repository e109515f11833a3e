// An interrupt made pending by a store to the Flipper mask is taken right
// after that store: the instructions decoded with it in its 32-byte line do
// not run first. MINI's reply to a ping raises the pending cause (line 14,
// cascaded from Dodavaziv line 30) while the mask holds it back.
#include "board_lib.h"

using namespace board;

extern "C" char after_mask_store[];

namespace
{
mini_rings rings;
volatile uint32_t after_store, irqs, irq_srr0, after_store_at_irq;

uint32_t on_irq(uint32_t vector, uint32_t srr0, uint32_t)
{
	if (vector != 0x500)
		return srr0 + 4;
	irqs = irqs + 1;
	irq_srr0 = srr0;
	after_store_at_irq = after_store;
	wr32(PI_MASK, 0);
	return srr0;
}
} // namespace

void test_main()
{
	wr32(PI_MASK, 0);
	wr32(PI_CAUSE, 0xffffffff);
	wr32(HLWD_FLAG, 0xffffffff);
	wr32(HLWD_MASK, 1u << 30);
	check(mini_header(rings), "MINI header");
	mini_msg m = {0x01000000, 1, {}};
	check(mini_post(rings, m, true), "ping posted");
	check(mini_recv(rings, m) && m.tag == 1, "ping answered");
	check(rd32(PI_CAUSE) & 0x4000, "line 14 pending behind the mask");

	set_exception_handler(on_irq);
	mtmsr(mfmsr() | MSR_EE);
	check_eq(irqs, 0, "nothing delivered while masked");
	// The mask store opens a 32-byte line; the store after it marks memory.
	asm volatile(
	    "sync\n\t"
	    ".balign 32\n\t"
	    "stw %[line],0(%[mask])\n\t"
	    ".globl after_mask_store\n"
	    "after_mask_store:\n\t"
	    "stw %[one],0(%[mark])\n\t"
	    "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop"
	    :
	    : [line] "r"(0x4000), [mask] "b"(PI_MASK), [one] "r"(1), [mark] "b"(&after_store)
	    : "memory");
	mtmsr(mfmsr() & ~MSR_EE);
	set_exception_handler(nullptr);
	check_eq(irqs, 1, "one external interrupt");
	check_eq(irq_srr0, uint32_t(reinterpret_cast<uintptr_t>(after_mask_store)),
		 "taken at the instruction after the mask store");
	check_eq(after_store_at_irq, 0, "no instruction ran between the store and the interrupt");
	check_eq(after_store, 1, "the handler returned to the next instruction");
}
