/*
 * The execution tests' program: it checks what the kernel handed it on
 * its initial stack (its arguments, its environment and the auxiliary
 * vector) and exits with 42 when every check holds, else with
 * the number of the first check that failed.
 */
#include <stdint.h>

extern "C" {
extern const unsigned char __ehdr_start[];
void _start(void);
int program_main(const uint32_t *sp, uint32_t start_tb);
}

namespace
{

bool same(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

uint32_t address_of(const void *p)
{
	return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

uint32_t time_base()
{
	uint32_t tb;
	asm volatile("mftb %0" : "=r"(tb));
	return tb;
}

long system_call(long nr, long a = 0, long b = 0, long c = 0)
{
	register long r0 asm("r0") = nr;
	register long r3 asm("r3") = a;
	register long r4 asm("r4") = b;
	register long r5 asm("r5") = c;
	asm volatile("sc"
		     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
		     :
		     : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
	return r3;
}

void hex(char *out, uint32_t v)
{
	for (int i = 7; i >= 0; i--, v >>= 4)
		out[i] = "0123456789abcdef"[v & 15];
	out[8] = 0;
}

uint32_t parse_hex(const char *s)
{
	uint32_t v = 0;
	for (; *s; s++)
		v = v * 16 + uint32_t(*s <= '9' ? *s - '0' : *s - 'a' + 10);
	return v;
}

uint32_t at_most_16_bits(uint32_t v)
{
	return v > 0xffff ? 0xffff : v;
}

/* The timing runs: they end the program themselves. */
int bench(const char *const *argv, const char *const *envp)
{
	constexpr long GETPID = 20, EXECVE = 11;
	uint32_t t0 = time_base();
	for (int i = 0; i < 100; i++)
		(void)system_call(GETPID);
	uint32_t getpid_ticks = time_base() - t0;
	static char getpid_text[9], start_text[9];
	hex(getpid_text, getpid_ticks);
	const char *next[] = {argv[0], "timed", getpid_text, start_text, nullptr};
	hex(start_text, time_base());
	return int(system_call(EXECVE, long(argv[0]), long(next), long(envp)));
}

} // namespace

int program_main(const uint32_t *sp, uint32_t start_tb)
{
	uint32_t argc = sp[0];
	const char *const *argv = reinterpret_cast<const char *const *>(sp + 1);
	if (argc == 2 && same(argv[1], "bench"))
		return bench(argv, argv + argc + 1);
	if (argc == 4 && same(argv[1], "timed")) {
		uint32_t exec_ticks = start_tb - parse_hex(argv[3]);
		return int(at_most_16_bits(parse_hex(argv[2])) << 16 | at_most_16_bits(exec_ticks));
	}
	/* The command line "panic=0 alpha beta=gamma" passes alpha and beta=gamma on. */
	if (argc != 2 || !same(argv[0], "/sbin/init") || !same(argv[1], "alpha"))
		return 1;
	if (argv[2])
		return 2;
	const char *const *envp = argv + argc + 1;
	const char *const want_env[] = {"HOME=/", "TERM=norva", "beta=gamma"};
	for (unsigned i = 0; i < 3; i++)
		if (!envp[i] || !same(envp[i], want_env[i]))
			return 3;
	if (envp[3])
		return 3;
	const uint32_t *aux = reinterpret_cast<const uint32_t *>(envp + 4);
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
	return 42;
}
