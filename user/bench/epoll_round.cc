/*
 * /bench/epoll_round: waits (call 238) that return the one ready event
 * counter among 1000 watched, beside the same among 10 watched, and polls
 * of the same 1000 descriptors, each timed over 1000 calls with the time
 * base and given in simulated instructions a call (one tick every 12
 * instructions). Started as the first program it powers the machine off
 * at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr int MANY = 1000, FEW = 10;
constexpr long NR_EVENTFD2 = 314, NR_EPOLL_CREATE1 = 315, NR_EPOLL_CTL = 237, NR_EPOLL_WAIT = 238;

struct event {
	uint32_t events, padding;
	unsigned long long data;
};

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0)
{
	return call_kernel(n, a, b, c, d, 0, 0);
}

unsigned long per_call(uint32_t ticks)
{
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

/* An instance watching count counters, the last of them ready; -1 on failure. */
int instance_of(int count, int *fds)
{
	int ep = int(sys(NR_EPOLL_CREATE1, 0));
	if (ep < 0)
		return -1;
	for (int k = 0; k < count; k++) {
		event e = {0x1, 0, (unsigned long long)k};
		if (sys(NR_EPOLL_CTL, ep, 1, fds[k], long(&e)))
			return -1;
	}
	return ep;
}

/* Waits on ep that each return the one ready counter: the ticks taken. */
uint32_t waits(int ep, int *failures)
{
	event got[4];
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (sys(NR_EPOLL_WAIT, ep, long(got), 4, 0) != 1)
			++*failures;
	return time_base() - start;
}

pollfd records[MANY];
int counters[MANY];

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	for (int k = 0; k < MANY; k++) {
		counters[k] = int(sys(NR_EVENTFD2, k == MANY - 1 ? 1 : 0, 0));
		if (counters[k] < 0) {
			printf("epoll_round: set-up failed at counter %d\n", k);
			return 1;
		}
		records[k] = {counters[k], POLLIN, 0};
	}
	/* The few: nine idle counters and the ready one. */
	int few[FEW];
	for (int k = 0; k < FEW; k++)
		few[k] = counters[MANY - FEW + k];
	int ep_many = instance_of(MANY, counters), ep_few = instance_of(FEW, few);
	if (ep_many < 0 || ep_few < 0) {
		printf("epoll_round: set-up failed\n");
		return 1;
	}
	/* Warm both paths once, then time them. */
	(void)waits(ep_many, &failures);
	(void)waits(ep_few, &failures);
	unsigned long w_many = per_call(waits(ep_many, &failures));
	unsigned long w_few = per_call(waits(ep_few, &failures));
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (poll(records, MANY, 0) != 1)
			failures++;
	unsigned long p_many = per_call(time_base() - start);
	printf("epoll wait, 1000 watched %9lu instructions\n", w_many);
	printf("epoll wait, 10 watched   %9lu instructions\n", w_few);
	printf("poll, 1000 descriptors   %9lu instructions\n", p_many);
	printf("epoll: goal a 1000-watch wait within 1.2 times the 10-watch wait: %s\n",
	       10 * w_many <= 12 * w_few ? "met" : "NOT MET");
	if (failures)
		printf("epoll_round: %d calls failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
