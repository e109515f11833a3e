/*
 * /bench/packet_capture: the capturing program's cost per frame on lo,
 * through a version-3 mapped ring beside recvfrom() on a plain packet
 * socket, in the same run. Each window sends a batch of frames first
 * (untimed; the kernel fills the ring or queues the frames then, and
 * the ring's retire timer closes its block), then times taking them:
 * recvfrom() per frame, or a walk of the ring's closed blocks with
 * their release. Figures are simulated instructions a frame
 * (one tick every 12 instructions), the fastest of several windows.
 * Started as the first program it powers the machine off at the end.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../tests/packet_common.h"
#include "time_base.h"

namespace
{

constexpr int FRAMES = 64, WINDOWS = 8;
constexpr unsigned FRAME_LEN = 128, BLOCK = 16384, BLOCKS = 4;

int failures = 0;

bool send_batch(int tx)
{
	unsigned char f[FRAME_LEN];
	make_frame(f, FRAME_LEN, TEST_ETHERTYPE, 7);
	for (int i = 0; i < FRAMES; i++)
		if (send(tx, f, FRAME_LEN, 0) != int(FRAME_LEN))
			return false;
	return true;
}

uint32_t plain_window(int s, int tx)
{
	if (!send_batch(tx))
		failures++;
	unsigned char buf[256];
	packet_addr from;
	uint32_t start = time_base();
	for (int i = 0; i < FRAMES; i++) {
		int fl = sizeof(from);
		if (recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, &from, &fl) != int(FRAME_LEN))
			failures++;
	}
	return time_base() - start;
}

unsigned load(const unsigned char *p)
{
	return __atomic_load_n(reinterpret_cast<const unsigned *>(p), __ATOMIC_ACQUIRE);
}

/* Takes every frame of the closed blocks from *block on; the frames taken. */
int walk(unsigned char *ring, unsigned *block, unsigned *sum)
{
	int got = 0;
	for (;;) {
		unsigned char *b = ring + *block * BLOCK;
		if (!(load(b + 8) & 1))
			return got;
		unsigned n = load(b + 12), off = load(b + 16);
		for (unsigned i = 0; i < n; i++) {
			unsigned char *f = b + off;
			unsigned snap = load(f + 12);
			unsigned short mac;
			memcpy(&mac, f + 24, sizeof(mac));
			*sum += snap + f[mac + 20];
			off += load(f);
			got++;
		}
		__atomic_store_n(reinterpret_cast<unsigned *>(b + 8), 0u, __ATOMIC_RELEASE);
		*block = (*block + 1) % BLOCKS;
	}
}

uint32_t ring_window(int s, int tx, unsigned char *ring, unsigned *block)
{
	if (!send_batch(tx))
		failures++;
	/* Untimed: the retire timer closes the partly filled block. */
	timespec t = {0, 3000000};
	(void)nanosleep(&t, nullptr);
	pollfd p = {s, POLLIN, 0};
	if (poll(&p, 1, 0) != 1)
		failures++;
	unsigned sum = 0;
	uint32_t start = time_base();
	int got = walk(ring, block, &sum);
	uint32_t ticks = time_base() - start;
	if (got != FRAMES || sum != unsigned(FRAMES) * (FRAME_LEN + 7))
		failures++;
	return ticks;
}

unsigned long per_frame(uint32_t ticks)
{
	return ticks * SIM_INSTRUCTIONS_PER_TICK / unsigned(FRAMES);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	mount_standard_filesystems();
	if (set_lo_up(true))
		failures++;
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	int plain = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	int rs = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	unsigned version = 2;
	ring_request req = {BLOCK, BLOCKS, 2048, BLOCKS * BLOCK / 2048, 1, 0, 0};
	if (tx < 0 || plain < 0 || rs < 0 || bind_to(tx, 1, 0) ||
	    bind_to(plain, 1, TEST_ETHERTYPE) ||
	    setsockopt(rs, PKT_LEVEL, PKTOPT_VERSION, &version, 4) ||
	    setsockopt(rs, PKT_LEVEL, PKTOPT_RX_RING, &req, 28))
		failures++;
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, BLOCK * BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, rs, 0));
	if (ring == MAP_FAILED) {
		printf("packet_capture: no ring (errno %d, %d steps failed)\n", errno, failures);
		return 1;
	}
	/* Each kind captures only while it is measured: the ring socket binds afterwards. */
	uint32_t best_plain = ~0u, best_ring = ~0u;
	unsigned block = 0;
	for (int w = 0; w < WINDOWS; w++) {
		uint32_t t = plain_window(plain, tx);
		if (t < best_plain)
			best_plain = t;
	}
	close(plain);
	if (bind_to(rs, 1, TEST_ETHERTYPE))
		failures++;
	for (int w = 0; w < WINDOWS; w++) {
		uint32_t t = ring_window(rs, tx, ring, &block);
		if (t < best_ring)
			best_ring = t;
	}
	unsigned long r = per_frame(best_ring), p = per_frame(best_plain);
	printf("ring capture %9lu instructions a frame\n", r);
	printf("recvfrom capture %9lu instructions a frame\n", p);
	printf("packet_capture: goal ring at most 0.5 times recvfrom: %s\n",
	       2 * r <= p ? "met" : "NOT MET");
	if (failures)
		printf("packet_capture: %d steps failed\n", failures);
	if (getpid() == 1)
		reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return failures ? 1 : 0;
}
