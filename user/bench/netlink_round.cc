/*
 * /bench/netlink_round: 1000 routing-netlink requests for link 1 with
 * their replies, then 1000 round trips of an 8-byte write and read on a
 * pipe, in the same run, timed with the time base and given in simulated
 * instructions a round trip (one tick every 12 instructions). Started as
 * the first program it powers the machine off at the end.
 */
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "time_base.h"

namespace
{

constexpr int ROUNDS = 1000;
constexpr long NR_SOCKET = 326, NR_BIND = 327, NR_SENDTO = 335, NR_RECVFROM = 337;
constexpr int NETLINK = 16, RAW = 3, ROUTE = 0;
constexpr unsigned short GETLINK = 18, NEWLINK = 16, REQUEST = 0x1;

struct address {
	unsigned short family, pad;
	unsigned portid, groups;
};
struct link_request {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, portid;
	unsigned char family, pad;
	unsigned short dev_type;
	int index;
	unsigned dev_flags, change;
};

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

/* Rounds of a request for link 1 and its reply: the ticks taken, and failures counted. */
uint32_t netlink_rounds(long fd, int *failures)
{
	address kernel = {NETLINK, 0, 0, 0};
	link_request r = {sizeof(r), GETLINK, REQUEST, 0, 0, 0, 0, 0, 1, 0, 0};
	static unsigned char reply[2048];
	uint32_t start = time_base();
	for (int k = 0; k < ROUNDS; k++) {
		r.seq = unsigned(k);
		if (call_kernel(NR_SENDTO, fd, long(&r), sizeof(r), 0, long(&kernel),
				sizeof(kernel)) != long(sizeof(r)))
			++*failures;
		long n = call_kernel(NR_RECVFROM, fd, long(reply), sizeof(reply), 0, 0, 0);
		if (n < 16 || reinterpret_cast<link_request *>(reply)->type != NEWLINK)
			++*failures;
	}
	return time_base() - start;
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int fds[2];
	long fd = call_kernel(NR_SOCKET, NETLINK, RAW, ROUTE, 0, 0, 0);
	address me = {NETLINK, 0, 0, 0};
	if (fd < 0 || call_kernel(NR_BIND, fd, long(&me), sizeof(me), 0, 0, 0) || pipe(fds)) {
		printf("netlink_round: set-up failed\n");
		return 1;
	}
	int failures = 0;
	unsigned long n = per_round(netlink_rounds(fd, &failures));
	unsigned long p = per_round(write_read_rounds(fds[1], fds[0], ROUNDS, &failures));
	printf("netlink round trip %9lu instructions\n", n);
	printf("pipe round trip    %9lu instructions\n", p);
	printf("netlink: goal at most 3 times the pipe's: %s\n", n <= 3 * p ? "met" : "NOT MET");
	if (failures)
		printf("netlink_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
