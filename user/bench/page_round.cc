/*
 * /bench/page_round: 1000 rounds of three pages written into an empty pipe
 * and read back. The pipe keeps two spare pages between calls, so that each
 * round's third page is allocated by the write and freed by the read: an order-0
 * allocate/free pair of the page allocator, in the state the default
 * image's boot left its free areas. The rounds are timed with the time
 * base and given in simulated instructions a round (one tick every 12
 * instructions); a profile of the rounds (bench/mm) gives the allocator's
 * share. Started as the first program it powers the machine off at the
 * end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr unsigned long PAGE = 4096, PAGES = 3;

char buffer[PAGES * PAGE];
int failures;

/* One round, out of line so that a profile can count the rounds by its address. */
[[gnu::noinline]] void one_round(const int *p)
{
	if (write(p[1], buffer, sizeof(buffer)) != long(sizeof(buffer)) ||
	    read(p[0], buffer, sizeof(buffer)) != long(sizeof(buffer)))
		failures++;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int p[2];
	if (pipe(p)) {
		printf("page_round: set-up failed\n");
		return 1;
	}
	/* The first round fills the pipe's spares. */
	one_round(p);
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		one_round(p);
	uint32_t ticks = time_base() - start;
	printf("page round %lu instructions\n",
	       (unsigned long)((unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK / ROUNDS));
	if (failures)
		printf("page_round: %d rounds failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
