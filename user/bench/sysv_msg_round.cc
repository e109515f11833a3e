/*
 * /bench/sysv_msg_round: two processes pass a one-byte message back and
 * forth 1000 times over a System V message queue (type 1 one way, type 2
 * the other), then 1000 times over two pipes, in the same run, timed with
 * the time base and given in simulated instructions a round trip (one
 * tick every 12 instructions). Started as the first program it powers the
 * machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

namespace
{

constexpr unsigned long SIM_INSTRUCTIONS_PER_TICK = 12;
constexpr int ROUNDS = 1000;
constexpr long NR_MSGGET = 399, NR_MSGSND = 400, NR_MSGRCV = 401, NR_MSGCTL = 402;

struct one_byte {
	int32_t type;
	char c;
};

uint32_t time_base()
{
	uint32_t v;
	asm volatile("mftb %0" : "=r"(v));
	return v;
}

bool pass(long q, long type_out, long type_in)
{
	one_byte m = {int32_t(type_out), 'x'};
	return call_kernel(NR_MSGSND, q, long(&m), 1, 0, 0, 0) == 0 &&
	       call_kernel(NR_MSGRCV, q, long(&m), 1, type_in, 0, 0) == 1;
}

bool answer(long q)
{
	one_byte m;
	return call_kernel(NR_MSGRCV, q, long(&m), 1, 1, 0, 0) == 1 &&
	       (m.type = 2, call_kernel(NR_MSGSND, q, long(&m), 1, 0, 0, 0) == 0);
}

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int to_partner[2], from_partner[2];
	long q = call_kernel(NR_MSGGET, 0, 0600, 0, 0, 0, 0);
	if (q < 0 || pipe(to_partner) || pipe(from_partner)) {
		printf("sysv_msg_round: set-up failed\n");
		return 1;
	}
	pid_t partner = fork();
	if (!partner) {
		int bad = 0;
		for (int k = 0; k < ROUNDS; k++)
			bad += !answer(q);
		char c;
		for (int k = 0; k < ROUNDS; k++)
			bad +=
			    read(to_partner[0], &c, 1) != 1 || write(from_partner[1], &c, 1) != 1;
		_exit(bad ? 1 : 0);
	}
	int failures = 0;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += !pass(q, 1, 2);
	uint32_t msg_ticks = time_base() - start;
	char c = 'x';
	start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		failures += write(to_partner[1], &c, 1) != 1 || read(from_partner[0], &c, 1) != 1;
	uint32_t pipe_ticks = time_base() - start;
	int status = 0;
	if (waitpid(partner, &status, 0) != partner || status)
		failures++;
	(void)call_kernel(NR_MSGCTL, q, 0, 0, 0, 0, 0);
	unsigned long n = per_round(msg_ticks), p = per_round(pipe_ticks);
	printf("sysv msg round trip: %lu insns, pipe round trip %lu insns\n", n, p);
	printf("sysv msg: goal at most 1250000: %s\n", n <= 1250000 ? "met" : "NOT MET");
	if (failures)
		printf("sysv_msg_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
