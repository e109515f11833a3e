/*
 * What the execution tests' user programs share: the raw system call
 * (errors come back negated, as the kernel flags them with CR0.SO), a
 * second thread, string comparison and the checks of the auxiliary vector
 * on the initial stack.
 */
#pragma once

#include <stdint.h>

extern "C" {
extern const unsigned char __ehdr_start[];
void _start(void);
int program_main(const uint32_t *sp, uint32_t start_tb);
}

namespace user
{

constexpr long EXIT = 1, READ = 3, WRITE = 4, OPEN = 5, CLOSE = 6, UNLINK = 10, EXECVE = 11,
	       LSEEK = 19, GETPID = 20, RENAME = 38, MKDIR = 39, RMDIR = 40, WAIT4 = 114,
	       CLONE = 120, GETTID = 207, TIMER_CREATE = 240, TIMER_GETOVERRUN = 243;

inline bool same(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

inline uint32_t address_of(const void *p)
{
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

inline long system_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0)
{
	register long r0 asm("r0") = nr;
	register long r3 asm("r3") = a;
	register long r4 asm("r4") = b;
	register long r5 asm("r5") = c;
	register long r6 asm("r6") = d;
	uint32_t cr;
	asm volatile("sc\n\tmfcr %5"
		     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "=r"(cr)
		     :
		     : "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
	/* CR0.SO: r3 holds an error number. */
	return cr & 0x10000000u ? -r3 : r3;
}

/*
 * Starts a second thread of this process (shared address space,
 * file-system context, files and handlers) on stack_top, whose second
 * word receives child: the thread calls it and never leaves the assembly,
 * so it touches no frame of its creator. The thread's ID, or a negative
 * error.
 */
inline long thread_start(uint32_t *stack_top, void (*child)(void))
{
	constexpr long THREAD_FLAGS = 0x10f00;
	stack_top[0] = 0;
	stack_top[1] = address_of(reinterpret_cast<const void *>(child));
	register long r0 asm("r0") = CLONE;
	register long r3 asm("r3") = THREAD_FLAGS;
	register long r4 asm("r4") = long(stack_top);
	register long r5 asm("r5") = 0;
	register long r6 asm("r6") = 0;
	register long r7 asm("r7") = 0;
	uint32_t cr;
	asm volatile("sc\n\t"
		     "mfcr %6\n\t"
		     "cmpwi 3, 0\n\t"
		     "bne 1f\n\t"
		     "lwz 12, 4(1)\n\t"
		     "mtctr 12\n\t"
		     "bctrl\n"
		     "2:\tb 2b\n"
		     "1:"
		     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "=r"(cr)
		     :
		     : "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "lr", "memory");
	return cr & 0x10000000u ? -r3 : r3;
}

/* The strings of a vector, in order and no more: each of want, then a null. */
inline bool strings_are(const char *const *got, const char *const *want, unsigned count)
{
	for (unsigned i = 0; i < count; i++)
		if (!got[i] || !same(got[i], want[i]))
			return false;
	return got[count] == nullptr;
}

/*
 * The auxiliary vector after the environment's null: page size 4096, this
 * program's entry and program headers, 16 random bytes and the vDSO's ELF
 * header. 0 when every entry holds, else the number of the first that
 * does not (4 to 9).
 */
inline int auxv_check(const char *const *envp)
{
	while (*envp)
		envp++;
	const uint32_t *aux = reinterpret_cast<const uint32_t *>(envp + 1);
	uint32_t page = 0, entry = 0, phdr = 0, random = 0, vdso = 0;
	bool vdso_entry = false;
	for (; aux[0]; aux += 2) {
		switch (aux[0]) {
		case 6:
			page = aux[1];
			break;
		case 9:
			entry = aux[1];
			break;
		case 3:
			phdr = aux[1];
			break;
		case 25:
			random = aux[1];
			break;
		case 33:
			vdso_entry = true;
			vdso = aux[1];
			break;
		}
	}
	if (page != 4096)
		return 4;
	if (entry != address_of(reinterpret_cast<const void *>(_start)))
		return 5;
	uint32_t phoff = *reinterpret_cast<const uint32_t *>(__ehdr_start + 28);
	if (phdr != address_of(__ehdr_start) + phoff)
		return 6;
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(uintptr_t(random));
	unsigned nonzero = 0;
	for (unsigned i = 0; random && i < 16; i++)
		nonzero += bytes[i] != 0;
	if (!nonzero)
		return 7;
	if (!vdso_entry)
		return 8;
	/* The vDSO entry points at the image's ELF header. */
	const unsigned char *v = reinterpret_cast<const unsigned char *>(uintptr_t(vdso));
	if (!vdso || v[0] != 0x7f || v[1] != 'E' || v[2] != 'L' || v[3] != 'F')
		return 9;
	return 0;
}

} // namespace user
