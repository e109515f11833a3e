/*
 * The execution tests' program: it checks what the kernel handed it on
 * its initial stack (its arguments, its environment and the auxiliary
 * vector) and exits with 42 when every check holds, else with
 * the number of the first check that failed.
 */
#include "user_calls.h"

using namespace user;

namespace
{

uint32_t time_base()
{
	uint32_t tb;
	asm volatile("mftb %0" : "=r"(tb));
	return tb;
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
	if (!strings_are(envp, want_env, 3))
		return 3;
	if (int failed = auxv_check(envp))
		return failed;
	return 42;
}
