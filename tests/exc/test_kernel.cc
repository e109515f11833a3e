/*
 * The exception test kernel (kimage-exc): the real kernel whose
 * architecture set-up is followed by the case named by "exc-test=CASE" on
 * the command line. Each case prints "exc-test: CASE" first.
 *	oops		a kernel warning trap continues after the trap; then a
 *			kernel bug trap gives the crash report
 *	overflow	unbounded recursion, each level taking an exception,
 *			until the stack guard fires
 */
#include <norva/bug.h>
#include <norva/init.h>
#include <norva/printk.h>
#include <norva/string.h>

extern "C" void __real_arch_setup(char **command_line);
extern "C" void __wrap_arch_setup(char **command_line);

/* A trap instruction recorded as a check site with the given flags. */
#define TEST_TRAP_SITE(bugflags)                                                 \
	__asm__ __volatile__("1:\ttwi 31, 0, 0\n\t"                              \
			     ".pushsection __bug_table,\"aw\"\n\t"               \
			     ".balign 4\n"                                       \
			     "2:\t.long 1b - .\n\t"                              \
			     ".long 3f - .\n\t"                                  \
			     ".short %0\n\t"                                     \
			     ".short %1\n\t"                                     \
			     ".popsection\n\t"                                   \
			     ".pushsection .rodata.str1.1,\"aMS\",@progbits,1\n" \
			     "3:\t.asciz \"" __FILE__ "\"\n\t"                   \
			     ".popsection"                                       \
			     :                                                   \
			     : "i"(__LINE__), "i"(bugflags)                      \
			     : "memory")

namespace
{

unsigned passed, failed;

void check(const char *what, bool ok)
{
	_printk(KERN_INFO "exc-test: %s: %s\n", what, ok ? "ok" : "FAILED");
	ok ? passed++ : failed++;
}

void summary(void)
{
	_printk(KERN_INFO "%u passed, %u failed\n", passed, failed);
}

[[gnu::noinline]] int after_warning(volatile int *v)
{
	TEST_TRAP_SITE(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN));
	return *v + 1;
}

void case_oops(void)
{
	volatile int v = 41;
	check("a kernel warning continues after its trap", after_warning(&v) == 42);
	summary();
	TEST_TRAP_SITE(0);
	_printk(KERN_INFO "exc-test: the bug trap returned\n");
}

/* Deeper while the flag stays set: nothing clears it. */
volatile bool keep_going = true;

[[gnu::noinline]] int recurse(int depth)
{
	volatile char pad[16];
	pad[0] = char(depth);
	TEST_TRAP_SITE(BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN));
	return keep_going ? recurse(depth + 1) + pad[0] : depth;
}

void case_overflow(void)
{
	recurse(0);
	_printk(KERN_INFO "exc-test: the recursion returned\n");
}

struct test_case {
	const char *name;
	void (*run)(void);
};
constexpr test_case cases[] = {
    {"oops", case_oops},
    {"overflow", case_overflow},
};

} // namespace

void __wrap_arch_setup(char **command_line)
{
	__real_arch_setup(command_line);
	const char *p = strstr(boot_command_line, "exc-test=");
	if (!p)
		return;
	p += 9;
	for (const test_case &c : cases) {
		size_t n = strlen(c.name);
		if (!strncmp(p, c.name, n) && (p[n] == ' ' || p[n] == '\0')) {
			_printk(KERN_INFO "exc-test: %s\n", c.name);
			c.run();
			return;
		}
	}
	_printk(KERN_INFO "exc-test: unknown case\n");
}
