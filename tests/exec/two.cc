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
int program_main(const uint32_t *sp);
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

} // namespace

int program_main(const uint32_t *sp)
{
	uint32_t argc = sp[0];
	const char *const *argv = reinterpret_cast<const char *const *>(sp + 1);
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
	/* Until the vDSO is mapped its entry reads 0; once it is, an ELF header. */
	const unsigned char *v = reinterpret_cast<const unsigned char *>(uintptr_t(vdso));
	if (vdso && (v[0] != 0x7f || v[1] != 'E' || v[2] != 'L' || v[3] != 'F'))
		return 9;
	return 42;
}
