// The user-mode harness's own behaviour, run by harness_check.py under
// consolesim only: `harness MODE` with MODE exit7 (exit status passed
// through), brk (the break grows and is usable), syscall (an unsupported
// system call), fault (a load from an address with no memory), write (a
// write of several host-sized pieces), write_huge (a length of nearly 4 GB)
// and write_edge (a buffer running off the end of memory).
#include "lib.h"

namespace
{

long call(long nr, long a)
{
	register long r0 asm("r0") = nr;
	register long r3 asm("r3") = a;
	asm volatile("sc\n\tbns 1f\n\tneg 3,3\n1:"
		     : "+r"(r3), "+r"(r0)
		     :
		     : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr",
		       "memory");
	return r3;
}

bool is(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

char text[10000];

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 1;
	const char *m = argv[1];
	if (is(m, "exit7"))
		return 7;
	if (is(m, "brk")) {
		long cur = call(45, 0);
		long grown = call(45, cur + 8192);
		if (grown != cur + 8192)
			return 2;
		volatile u32 *p = reinterpret_cast<volatile u32 *>(cur + 4096);
		*p = 0x12345678;
		out_str(*p == 0x12345678 ? "brk ok\n" : "brk bad\n");
		out_flush();
		return 0;
	}
	if (is(m, "write")) {
		for (u32 k = 0; k < sizeof text; k++)
			text[k] = char('a' + k % 23);
		return sys_write(1, text, sizeof text) == long(sizeof text) ? 0 : 3;
	}
	if (is(m, "write_huge"))
		return sys_write(1, text, 0xfffffff0ul) == -14 ? 0 : 3;
	if (is(m, "write_edge")) {
		// The stack's bank is 8 MB below 0x7f800000 and nothing follows it.
		return sys_write(1, reinterpret_cast<const void *>(0x7f7ffffc), 8) == -14 ? 0 : 3;
	}
	if (is(m, "syscall"))
		call(20, 0);
	if (is(m, "fault"))
		return int(*reinterpret_cast<volatile u32 *>(0x100));
	return 1;
}
