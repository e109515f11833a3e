/*
 * /bench/futex_round: two threads pass a token back and forth 1000 times
 * over two futex words, then 1000 times over two pipes, in the same run,
 * timed with the time base and given in simulated instructions a round
 * trip (one tick every 12 instructions); and beside them the same four futex
 * calls a round trip makes, made by one thread so that none sleeps or wakes
 * anyone (each wait finds the word changed, each wake finds no waiter):
 * what sleeping and waking add to a round trip is the difference. Started
 * as the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

constexpr unsigned long SIM_INSTRUCTIONS_PER_TICK = 12;
constexpr int ROUNDS = 1000;

alignas(16) char partner_stack[16384];
volatile int partner_tid;
volatile uint32_t ping, pong;
int to_partner[2], from_partner[2];
volatile int failures;

uint32_t time_base()
{
	uint32_t v;
	asm volatile("mftb %0" : "=r"(v));
	return v;
}

/* Waits until the word holds 1, then takes it back to 0. */
void take(volatile uint32_t *w)
{
	while (__atomic_load_n(w, __ATOMIC_ACQUIRE) != 1)
		(void)futex(w, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 0, 0, nullptr, 0);
	__atomic_store_n(w, 0u, __ATOMIC_RELAXED);
}

void give(volatile uint32_t *w)
{
	__atomic_store_n(w, 1u, __ATOMIC_RELEASE);
	(void)futex(w, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0);
}

int partner(void *)
{
	for (int k = 0; k < ROUNDS; k++) {
		take(&ping);
		give(&pong);
	}
	char c;
	for (int k = 0; k < ROUNDS; k++) {
		if (read(to_partner[0], &c, 1) != 1 || write(from_partner[1], &c, 1) != 1)
			failures = failures + 1;
	}
	return 0;
}

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	if (pipe(to_partner) || pipe(from_partner) ||
	    thread_spawn(partner, nullptr, partner_stack + sizeof(partner_stack), &partner_tid) <=
		0) {
		printf("futex_round: set-up failed\n");
		return 1;
	}
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		give(&ping);
		take(&pong);
	}
	uint32_t futex_ticks = time_base() - start;
	char c = 'x';
	start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		if (write(to_partner[1], &c, 1) != 1 || read(from_partner[0], &c, 1) != 1)
			failures = failures + 1;
	}
	uint32_t pipe_ticks = time_base() - start;
	while (int t = partner_tid)
		(void)futex(reinterpret_cast<volatile uint32_t *>(&partner_tid), FUTEX_CMD_WAIT,
			    uint32_t(t), 0, nullptr, 0);
	/* A round trip's two waits and two wakes, alone: the words hold 0, the waits expect 1. */
	volatile uint32_t *words[] = {&ping, &pong};
	start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		for (volatile uint32_t *w : words) {
			(void)futex(w, FUTEX_CMD_WAIT | FUTEX_PRIVATE, 1, 0, nullptr, 0);
			(void)futex(w, FUTEX_CMD_WAKE | FUTEX_PRIVATE, 1, 0, nullptr, 0);
		}
	}
	uint32_t calls_ticks = time_base() - start;
	unsigned long f = per_round(futex_ticks), p = per_round(pipe_ticks);
	printf("futex round trip %9lu instructions\n", f);
	printf("pipe round trip  %9lu instructions\n", p);
	printf("futex calls without a sleep %lu instructions a round trip's four\n",
	       per_round(calls_ticks));
	printf("futex: goal at most half the pipe's: %s\n", 2 * f <= p ? "met" : "NOT MET");
	if (failures)
		printf("futex_round: %d transfers failed\n", int(failures));
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
