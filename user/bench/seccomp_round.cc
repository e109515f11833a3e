/*
 * /bench/seccomp_round: getpid in simulated instructions (12 a time-base
 * tick), in one run, with no filter, with a filter that the allow cache
 * covers (it never runs for getpid), and with a 20-instruction filter that
 * looks at getpid's first argument (so it runs on every call). Each figure
 * is the fastest of several windows less the fastest window of the empty
 * loop. Each figure comes from a child of its own (a filter stays with its
 * thread) through a pipe. Started as the first program it powers the
 * machine off.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int CALLS = 2000, WINDOWS = 7;
constexpr uint32_t ALLOW = 0x7fff0000, ERRNO = 0x00050001;

struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
struct program {
	uint16_t len, pad;
	const insn *insns;
};

template <typename Body>
uint32_t fastest(Body body, int &failed)
{
	uint32_t best = UINT32_MAX;
	for (int w = 0; w < WINDOWS; w++) {
		uint32_t start = time_base();
		for (int k = 0; k < CALLS; k++)
			failed += body();
		uint32_t ticks = time_base() - start;
		best = ticks < best ? ticks : best;
	}
	return best;
}

unsigned long per_call(uint32_t ticks, uint32_t empty)
{
	return (ticks - empty) * SIM_INSTRUCTIONS_PER_TICK * 100 / CALLS;
}

uint32_t empty_loop(int &failed)
{
	return fastest(
	    [] {
		    asm volatile("" ::: "memory");
		    return 0;
	    },
	    failed);
}

uint32_t getpid_loop(int &failed)
{
	return fastest([] { return int(call_kernel(20, 0, 0, 0, 0, 0, 0) <= 0); }, failed);
}

/* Refuses call 999 only: every call below 473 stays in the allow cache. */
const insn cached[] = {
    {0x20, 0, 0, 0}, {0x15, 0, 1, 999}, {0x06, 0, 0, ERRNO}, {0x06, 0, 0, ALLOW}};

/* 20 instructions that test the number, the architecture and getpid's first argument. */
const insn inspecting[] = {
    {0x20, 0, 0, 4},    {0x15, 1, 0, 20},     {0x06, 0, 0, 0},     {0x20, 0, 0, 0},
    {0x15, 0, 13, 20},  {0x20, 0, 0, 16},     {0x15, 0, 11, 0},    {0x20, 0, 0, 20},
    {0x54, 0, 0, 0xff}, {0x15, 0, 8, 0},      {0x20, 0, 0, 24},    {0x15, 0, 6, 0},
    {0x20, 0, 0, 28},   {0x35, 4, 0, 0x1000}, {0x00, 0, 0, 1},     {0x04, 0, 0, 1},
    {0x15, 1, 0, 2},    {0x06, 0, 0, ERRNO},  {0x06, 0, 0, ALLOW}, {0x06, 0, 0, ERRNO}};
static_assert(sizeof(inspecting) / sizeof(inspecting[0]) == 20);

/* In a child: the filter attached (none when n is 0), getpid timed; its ticks (0: failed). */
uint32_t filtered(const insn *p, unsigned n)
{
	int fds[2];
	if (pipe(fds))
		return 0;
	pid_t pid = fork();
	if (!pid) {
		program prog = {uint16_t(n), 0, p};
		uint32_t ticks = 0;
		int failed = 0;
		if (call_kernel(171, 38, 1, 0, 0, 0, 0) == 0 &&
		    (!n || call_kernel(358, 1, 0, long(&prog), 0, 0, 0) == 0)) {
			ticks = getpid_loop(failed);
			if (failed)
				ticks = 0;
		}
		(void)write(fds[1], &ticks, sizeof(ticks));
		_exit(0);
	}
	uint32_t ticks = 0;
	if (read(fds[0], &ticks, sizeof(ticks)) != sizeof(ticks))
		ticks = 0;
	int st;
	(void)waitpid(pid, &st, 0);
	close(fds[0]);
	close(fds[1]);
	return ticks;
}

void print_figure(const char *what, unsigned long hundredths)
{
	printf(" %s %lu.%02lu", what, hundredths / 100, hundredths % 100);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failed = 0;
	uint32_t empty = empty_loop(failed);
	uint32_t plain = filtered(nullptr, 0);
	uint32_t with_cache = filtered(cached, sizeof(cached) / sizeof(cached[0]));
	uint32_t run_each = filtered(inspecting, sizeof(inspecting) / sizeof(inspecting[0]));
	failed += !plain || !with_cache || !run_each;
	printf("seccomp_round: getpid instructions a call beyond the empty loop:");
	print_figure("unfiltered", per_call(plain, empty));
	print_figure("cached", with_cache ? per_call(with_cache, empty) : 0);
	print_figure("interpreted", run_each ? per_call(run_each, empty) : 0);
	printf(" (fastest of %d windows of %d calls)\n", WINDOWS, CALLS);
	if (failed)
		printf("seccomp_round: %d calls failed\n", failed);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failed ? 1 : 0;
}
