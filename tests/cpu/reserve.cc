// Reference program: lwarx/stwcx. pairs that succeed, stwcx. without a
// reservation and to another line, and the SO copy into CR0.
#include "lib.h"

namespace
{

alignas(64) u32 mem[32];

// Runs lwarx at `la`, then stwcx. of `v` at `sa`; returns CR and the word
// loaded.
void pair(u32 *la, u32 *sa, u32 v, u32 xer, u32 *o)
{
	u32 d, cr;
	asm volatile("mtxer %[x]\n\tlwarx %[d],0,%[la]\n\tstwcx. %[v],0,%[sa]\n\tmfcr %[cr]"
		     : [d] "=&r"(d), [cr] "=&r"(cr)
		     : [la] "r"(la), [sa] "r"(sa), [v] "r"(v), [x] "r"(xer)
		     : "memory", CLOBBERS);
	o[0] = d;
	o[1] = cr >> 28;
}

u32 lone_stwcx(u32 *sa, u32 v)
{
	u32 cr;
	asm volatile("stwcx. %[v],0,%[sa]\n\tmfcr %[cr]"
		     : [cr] "=&r"(cr)
		     : [sa] "r"(sa), [v] "r"(v)
		     : "memory", CLOBBERS);
	return cr >> 28;
}

void dump(const char *name, const u32 *o, unsigned n)
{
	u32 w[8 + 4];
	for (unsigned i = 0; i < n; i++)
		w[i] = o[i];
	for (unsigned i = 0; i < 8; i++)
		w[n + i] = mem[i * 4];
	out_line(name, w, n + 8);
}

} // namespace

int main(int, char **)
{
	for (u32 i = 0; i < 32; i++)
		mem[i] = 0x1000 + i;
	u32 o[2];
	pair(&mem[0], &mem[0], 0xaaaa0000, 0, o);
	dump("same word", o, 2);
	pair(&mem[4], &mem[4], 0xbbbb0000, 0x80000000, o);
	dump("same word, SO", o, 2);
	u32 r = lone_stwcx(&mem[8], 0xcccc0000);
	dump("no reservation", &r, 1);
	pair(&mem[0], &mem[16], 0xdddd0000, 0, o);
	dump("other line", o, 2);
	r = lone_stwcx(&mem[0], 0xeeee0000);
	dump("after a failed stwcx.", &r, 1);
	for (u32 k = 0; k < 4; k++) {
		pair(&mem[8 * k], &mem[8 * k], 0x12340000 + k, 0, o);
		dump("loop", o, 2);
	}
	out_flush();
	return 0;
}
