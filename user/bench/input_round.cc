/*
 * /bench/input_round: 1000 rounds of a press-or-release packet (a key
 * record and a report, 32 bytes) written to /dev/input/event0 and read
 * back by a second reader, then 1000 rounds of a 32-byte write and read
 * on a pipe, in the same run, timed with the time base and given in
 * simulated instructions a round (one tick every 12 instructions). The
 * writer masks every event type away so that only the reader queues.
 * The packets are timed twice: with the reader holding a grab, so that
 * they reach the event node alone (the judged figure), and without it,
 * where the console keyboard also takes every event and queues its LED
 * tasklet and console work each time (shown beside it).
 * Started as the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <norva/input_records.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr uint16_t EV_KEY = 1, EJECT = 161;

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

/* Rounds of a packet written through w and read through r: the ticks taken. */
uint32_t packet_rounds(int w, int r, int *failures)
{
	input_event_record packet[2], got[2];
	memset(packet, 0, sizeof(packet));
	packet[0].type = EV_KEY;
	packet[0].code = EJECT;
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		packet[0].value = !(k & 1);
		if (write(w, packet, sizeof(packet)) != ssize_t(sizeof(packet)) ||
		    read(r, got, sizeof(got)) != ssize_t(sizeof(got)) || got[0].code != EJECT)
			++*failures;
	}
	return time_base() - start;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	int w = open("/dev/input/event0", O_RDWR | O_NONBLOCK);
	int r = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
	int fds[2];
	uint32_t no_types = 0;
	evdev_mask_request m = {0, sizeof(no_types), uint64_t(uintptr_t(&no_types))};
	if (w < 0 || r < 0 || pipe(fds) || ioctl(w, EVDEV_SET_MASK, &m) < 0) {
		printf("input_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	unsigned long shared = per_round(packet_rounds(w, r, &failures));
	if (ioctl(r, EVDEV_GRAB, reinterpret_cast<void *>(1)) < 0)
		failures++;
	unsigned long in = per_round(packet_rounds(w, r, &failures));
	char bytes[32] = {};
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		if (write(fds[1], bytes, sizeof(bytes)) != ssize_t(sizeof(bytes)) ||
		    read(fds[0], bytes, sizeof(bytes)) != ssize_t(sizeof(bytes)))
			failures++;
	}
	unsigned long p = per_round(time_base() - start);
	printf("input packet round %9lu instructions\n", in);
	printf("  with the console keyboard %9lu instructions\n", shared);
	printf("pipe round trip    %9lu instructions\n", p);
	printf("input: goal within 2 times the pipe's: %s\n", in <= 2 * p ? "met" : "NOT MET");
	if (failures)
		printf("input_round: %d rounds failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
