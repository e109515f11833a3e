/*
 * The system-call convention as a caller sees it: the result in r3 with
 * CR0.SO for an error, r1, r2 and r13-r31 kept, and the registers the call
 * does not preserve (r0, r4-r12, CTR, XER) holding no kernel value after
 * it, on the common exit, on an error and after a signal handler ran on
 * the way out.
 */
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "check.h"

namespace
{

/* What the registers held right after one sc. */
struct after_call {
	uint32_t gpr[32];
	uint32_t ctr, xer, cr;
};

constexpr uint32_t PATTERN = 0x5a5a0000;
constexpr uint32_t USER_END = 0xafc00000;

/*
 * Makes call `nr` with r3 and r4 as given and r5-r12, CTR, XER and
 * r14-r29 set to patterns (CR cleared), then stores every register. r30
 * holds the record's address and r31 the stack pointer across the call;
 * the number and the arguments reach the call through the record.
 */
void call_and_look(uint32_t nr, uint32_t a1, uint32_t a2, after_call *out)
{
	out->gpr[0] = nr;
	out->gpr[3] = a1;
	out->gpr[4] = a2;
	register after_call *rec __asm__("r30") = out;
	__asm__ __volatile__(
	    "mr 31, 1\n"
	    "lis 0, 0x5a5a\n"
	    ".irp n, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, "
	    "26, "
	    "27, 28, 29\n"
	    "ori \\n, 0, \\n\n"
	    ".endr\n"
	    "mtctr 5\n"
	    "mtxer 6\n"
	    "li 0, 0\n"
	    "mtcr 0\n"
	    "lwz 0, 0(30)\n"
	    "lwz 3, 12(30)\n"
	    "lwz 4, 16(30)\n"
	    "sc\n"
	    ".irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, "
	    "22, 23, 24, 25, 26, 27, 28, 29\n"
	    "stw \\n, (\\n * 4)(30)\n"
	    ".endr\n"
	    "mfctr 0\n"
	    "stw 0, 128(30)\n"
	    "mfxer 0\n"
	    "stw 0, 132(30)\n"
	    "mfcr 0\n"
	    "stw 0, 136(30)\n"
	    "cmpw 1, 31\n"
	    "beq 1f\n"
	    "li 0, -1\n"
	    "stw 0, 4(30)\n" /* r1 changed: recorded as -1 */
	    "1:\n"
	    : "+r"(rec)
	    :
	    : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r14", "r15",
	      "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26", "r27",
	      "r28", "r29", "r31", "ctr", "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6",
	      "cr7", "memory");
}

/* r13-r29 as the call found them (r13 is never touched here), r1 back. */
bool kept_preserved(const after_call &a, uint32_t r13)
{
	bool ok = a.gpr[1] != ~0u && a.gpr[13] == r13;
	for (unsigned n = 14; n <= 29; n++)
		ok = ok && a.gpr[n] == (PATTERN | n);
	return ok;
}

/* The volatile registers other than r3: no kernel address, and nothing but zero in r0, r8-r12, CTR
 * and XER. */
bool volatile_clean(const after_call &a)
{
	bool ok = a.gpr[0] == 0 && a.ctr == 0 && a.xer == 0;
	for (unsigned n = 4; n <= 7; n++)
		ok = ok && a.gpr[n] < USER_END;
	for (unsigned n = 8; n <= 12; n++)
		ok = ok && a.gpr[n] == 0;
	return ok;
}

bool cr0_so(const after_call &a)
{
	return a.cr & 0x10000000;
}

volatile int handled;

void on_usr1(int)
{
	handled = handled + 1;
}

uint32_t r13_now()
{
	uint32_t v;
	__asm__("mr %0, 13" : "=r"(v));
	return v;
}

} // namespace

int main(int, char **, char **)
{
	uint32_t r13 = r13_now();
	uint32_t self = uint32_t(getpid());
	after_call a;

	/* The common exit. */
	call_and_look(CALL_GETPID, 0, 0, &a);
	CHECK(a.gpr[3] == self && !cr0_so(a));
	CHECK(kept_preserved(a, r13));
	CHECK(volatile_clean(a));

	/* Errors: a number past the table, and an error from a handler. */
	static const uint32_t past_the_table[] = {473, 0xffffffff};
	for (uint32_t nr : past_the_table) {
		call_and_look(nr, 0, 0, &a);
		CHECK(a.gpr[3] == 38 && cr0_so(a));
		CHECK(kept_preserved(a, r13));
		CHECK(volatile_clean(a));
	}
	call_and_look(CALL_KILL, 0x7fffffff, 0, &a);
	CHECK(a.gpr[3] == ESRCH && cr0_so(a));
	CHECK(volatile_clean(a));

	/*
	 * A signal delivered on the way out: after the handler and its return
	 * the call's frame comes back whole; r4-r8 are the caller's own (the
	 * frame's), r9-r12, CTR and XER were never saved and come back zero.
	 */
	struct sigaction act = {};
	act.handler = reinterpret_cast<unsigned long>(on_usr1);
	CHECK(sigaction(SIGUSR1, &act, nullptr) == 0);
	call_and_look(CALL_KILL, self, SIGUSR1, &a);
	CHECK(handled == 1);
	CHECK(a.gpr[3] == 0 && !cr0_so(a));
	CHECK(kept_preserved(a, r13));
	CHECK(a.gpr[4] == SIGUSR1);
	bool frame_words = a.ctr == 0 && a.xer == 0;
	for (unsigned n = 5; n <= 8; n++)
		frame_words = frame_words && a.gpr[n] == (PATTERN | n);
	for (unsigned n = 9; n <= 12; n++)
		frame_words = frame_words && a.gpr[n] == 0;
	CHECK(frame_words);
	return check::finish("syscalls");
}
