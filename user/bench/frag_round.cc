/*
 * /bench/frag_round: echo round trips to 127.0.0.1 through an echo socket
 * with lo's MTU at 1500: 4000-byte requests (each way three fragments,
 * joined again before delivery) beside 1400-byte ones that fit one
 * packet, in the same run; each timed with the time base and given in
 * simulated instructions a round trip. Started as the first program it
 * brings lo up, sets its MTU, opens echo sockets to every group, and
 * powers the machine off at the end.
 */
#include <sockets.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../tests/inet_common.h"
#include "time_base.h"

namespace
{

constexpr int ROUNDS = 300;
constexpr unsigned SIOCSIFMTU = 0x8922;

unsigned char req[4000];
unsigned char rep[4096];

unsigned long per_round(uint32_t ticks)
{
	return ticks / unsigned(ROUNDS) * SIM_INSTRUCTIONS_PER_TICK;
}

uint32_t echo_rounds(size_t size, int *failures)
{
	int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	if (s < 0) {
		++*failures;
		return 0;
	}
	memset(req, 0x5a, size);
	req[0] = 8;
	req[1] = 0;
	sockaddr_in to = inet_addr_of(LOOPBACK);
	uint32_t start = 0;
	for (int k = 0; k < ROUNDS; k++) {
		if (k == 1)
			start = time_base();
		req[7] = static_cast<unsigned char>(k);
		if (sendto(s, req, size, 0, &to, sizeof(to)) != ssize_t(size) ||
		    recv(s, rep, sizeof(rep), 0) != ssize_t(size) || rep[0] != 0)
			++*failures;
	}
	uint32_t ticks = time_base() - start;
	close(s);
	return ticks / (ROUNDS - 1) * ROUNDS;
}

struct ifreq_mtu {
	char name[16];
	int mtu;
	char pad[12];
};

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	int failures = 0;
	int nl = route_socket();
	ifreq_mtu r = {};
	strcpy(r.name, "lo");
	r.mtu = 1500;
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (nl < 0 || lo_up(nl) != 0 || raw < 0 || ioctl(raw, SIOCSIFMTU, &r) != 0 ||
	    mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
	    write_text("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") != 0) {
		printf("frag_round: set-up failed\n");
		failures++;
	}
	unsigned long whole = per_round(echo_rounds(1400, &failures));
	unsigned long frag = per_round(echo_rounds(4000, &failures));
	printf("fragmented echo round trip   %9lu instructions\n", frag);
	printf("unfragmented echo round trip %9lu instructions\n", whole);
	printf("fragmented echo: goal at most 4 times the unfragmented: %s\n",
	       frag <= 4 * whole ? "met" : "NOT MET");
	if (failures)
		printf("frag_round: %d transfers failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
