// A suspend-resume round trip: the request is queued quietly, the doorbell
// rung, and the processor must stop right there: not one instruction after
// the doorbell store runs. After the host's wake event MINI restarts it at
// resume_entry in real mode with MSR = 0, with the answer already in the
// out-ring and the EXI bus taken back.
#include "board_lib.h"

using namespace board;

extern "C" char resume_entry[];

namespace
{
mini_rings r;
volatile uint32_t spins;
volatile uint32_t suspended;
volatile uint32_t after_doorbell;
} // namespace

void test_main()
{
	check(mini_header(r), "MINI header");
	uint32_t resume = uint32_t(reinterpret_cast<uintptr_t>(resume_entry));
	mini_msg req = {0x00800001, 7, {0x1, 3, 0x20 << 16, resume}};
	check(mini_post(r, req, false), "suspend queued");
	mini_msg m;
	check(!mini_recv(r, m), "nothing happens before the doorbell");
	printf("suspending, resume at 0x%08x\n", resume);
	suspended = 1;
	uint32_t n;
	// The doorbell store opens a 32-byte line, so that the instructions
	// after it are decoded with it: the first marks memory, the loop counts.
	asm volatile("sync\n\t"
		     ".balign 32\n\t"
		     "stw %[one],0(%[bell])\n\t"
		     "stw %[one],0(%[mark])\n"
		     "1:\tlwz %[n],0(%[spin])\n\t"
		     "addi %[n],%[n],1\n\t"
		     "stw %[n],0(%[spin])\n\t"
		     "b 1b"
		     : [n] "=&b"(n)
		     : [one] "r"(1), [bell] "b"(IPC_DOORBELL), [mark] "b"(&after_doorbell),
		       [spin] "b"(&spins)
		     : "memory");
	__builtin_unreachable();
}

void test_resume()
{
	uint32_t msr = mfmsr();
	// The firmware took the EXI bus back: nothing answers until it is
	// given to the processor again.
	int before = gecko_find();
	wr32(EXI_CTRL, rd32(EXI_CTRL) | 1);
	gecko_use(gecko_find());
	printf("resumed\n");
	check_eq(suspended, 1, "resumed from the suspend, memory kept");
	check_eq(msr, 0, "MSR = 0 at the resume address");
	// The doorbell store powers the processor down before the next
	// instruction.
	check_eq(after_doorbell, 0, "no instruction ran after the doorbell store");
	check_eq(spins, 0, "the processor stopped at the doorbell");
	check(before < 0, "no EXI access before the control bit is set again");
	mini_msg m;
	check(mini_recv(r, m), "the answer is in the ring at resume");
	check_eq(m.code, 0x00800001, "answer code");
	check_eq(m.tag, 7, "answer tag");
	check_eq(m.arg[0], 1, "woken by the power button");
}
