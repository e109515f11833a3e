/*
 * /bench/key_search: 1000 searches (key control, command 10) for one
 * "user" key in a keyring of 100, 1000 for one three keyrings below the
 * starting keyring, and 1000 calls of getpid, in the same run, timed with
 * the time base and given in simulated instructions a call. Started as the
 * first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr long NR_ADD_KEY = 269, NR_KEYCTL = 271, NR_GETPID = 20;
constexpr long THREAD_KEYRING = -1, SEARCH = 10;

long add(const char *type, const char *desc, const void *data, long n, long ring)
{
	return call_kernel(NR_ADD_KEY, long(type), long(desc), long(data), n, ring, 0);
}

unsigned long per_call(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

/* Searches of ring for desc: the ticks taken, and misses counted. */
uint32_t searches(long ring, const char *desc, long want, int *failures)
{
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (call_kernel(NR_KEYCTL, SEARCH, ring, long("user"), long(desc), 0, 0) != want)
			++*failures;
	return time_base() - start;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	long flat = add("keyring", "flat", nullptr, 0, THREAD_KEYRING);
	long top = add("keyring", "top", nullptr, 0, THREAD_KEYRING);
	long mid = add("keyring", "mid", nullptr, 0, top);
	long low = add("keyring", "low", nullptr, 0, mid);
	long bottom = add("keyring", "bottom", nullptr, 0, low);
	long wanted = -1;
	char desc[16];
	for (int i = 0; i < 100 && flat > 0; i++) {
		snprintf(desc, sizeof(desc), "key%d", i);
		long k = add("user", desc, "x", 1, flat);
		if (i == 57)
			wanted = k;
	}
	long deep = add("user", "deep", "x", 1, bottom);
	if (wanted < 0 || deep < 0) {
		printf("key_search: set-up failed\n");
		return 1;
	}
	int failures = 0;
	unsigned long direct = per_call(searches(flat, "key57", wanted, &failures));
	unsigned long nested = per_call(searches(top, "deep", deep, &failures));
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		(void)call_kernel(NR_GETPID, 0, 0, 0, 0, 0, 0);
	unsigned long getpid_cost = per_call(time_base() - start);
	printf("key search direct %9lu instructions\n", direct);
	printf("key search nested %9lu instructions\n", nested);
	printf("getpid            %9lu instructions\n", getpid_cost);
	printf("key search: goal direct at most 12 times getpid: %s\n",
	       direct <= 12 * getpid_cost ? "met" : "NOT MET");
	if (failures)
		printf("key_search: %d searches failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
