/*
 * /bench/cgroup_round: moves of one sleeping process between two cgroups
 * (1000 writes of its id to the cgroup.procs files of x and y in turn),
 * beside 1000 writes of the same bytes to a pipe, each in simulated
 * instructions a write (one tick every 12 instructions). Started as the
 * first program it mounts what it needs and powers the machine off at the
 * end.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000; /* a multiple of 8 */

unsigned long per_write(uint32_t ticks)
{
	return (unsigned long long)ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(ROUNDS);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/cgroup", 0755);
	if (mount("none", "/cgroup", "cgroup2", 0, nullptr) ||
	    (mkdir("/cgroup/x", 0755) && errno != EEXIST) ||
	    (mkdir("/cgroup/y", 0755) && errno != EEXIST)) {
		printf("cgroup_round: set-up failed (%d)\n", errno);
		return 1;
	}
	int gate[2], pipe_fds[2];
	if (pipe(gate) || pipe(pipe_fds))
		return 1;
	int child = fork();
	if (child == 0) {
		close(gate[1]);
		char c;
		(void)read(gate[0], &c, 1);
		_exit(0);
	}
	close(gate[0]);
	char text[16];
	int len = snprintf(text, sizeof(text), "%d", child);
	int procs[2] = {open("/cgroup/x/cgroup.procs", O_WRONLY),
			open("/cgroup/y/cgroup.procs", O_WRONLY)};
	if (procs[0] < 0 || procs[1] < 0)
		return 1;
	int failures = 0;
	/* Warm both paths, then time them. */
	for (int k = 0; k < 10; k++) {
		if (write(procs[k & 1], text, size_t(len)) != len)
			failures++;
		if (write(pipe_fds[1], text, size_t(len)) != len)
			failures++;
	}
	char sink[4096];
	(void)read(pipe_fds[0], sink, sizeof(sink));
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++)
		if (write(procs[k & 1], text, size_t(len)) != len)
			failures++;
	unsigned long moves = per_write(time_base() - start);
	/* The pipe is emptied every 8 writes, outside the timed stretches. */
	uint32_t pipe_ticks = 0;
	for (int k = 0; k < ROUNDS; k += 8) {
		start = time_base();
		for (int j = 0; j < 8; j++)
			if (write(pipe_fds[1], text, size_t(len)) != len)
				failures++;
		pipe_ticks += time_base() - start;
		(void)read(pipe_fds[0], sink, sizeof(sink));
	}
	unsigned long pipes = per_write(pipe_ticks);
	close(gate[1]);
	(void)waitpid(child, nullptr, 0);
	printf("cgroup move by cgroup.procs %9lu instructions\n", moves);
	printf("pipe write, same bytes      %9lu instructions\n", pipes);
	printf("cgroup: goal a move within 10 times the pipe write: %s\n",
	       moves <= 10 * pipes ? "met" : "NOT MET");
	if (failures)
		printf("cgroup_round: %d writes failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
