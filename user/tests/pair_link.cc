/*
 * The faulty links of the test image's device pairs: numbered frames sent
 * from tpair2 by a packet socket and read on tpair3 show each fault as set
 * by count (every n-th frame, with a limit), by rate (the same seed gives
 * the same choices), the delay and the reordering; frames held when the
 * end goes down are dropped, frames past the held limit are counted, and
 * bad settings, a bad record and a device that is no pair are refused.
 * IPv6 is off on tpair2 so that only these frames are counted.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "packet_common.h"
#include "pair_common.h"

namespace
{

constexpr unsigned char TO[6] = {0x02, 0x70, 0x61, 0x69, 0x72, 0x03};
int send_fd = -1, recv_fd = -1, from_index;

void pause_ms(long ms)
{
	timespec t = {ms / 1000, (ms % 1000) * 1000000};
	(void)nanosleep(&t, nullptr);
}

/* Frames numbered first..first+count-1 out of tpair2. */
bool send_frames(unsigned first, unsigned count)
{
	packet_addr to = {};
	to.family = AF_LINK_PACKET;
	to.protocol = be16(TEST_ETHERTYPE);
	to.ifindex = from_index;
	to.halen = 6;
	memcpy(to.addr, TO, 6);
	bool ok = true;
	for (unsigned n = first; n < first + count; n++) {
		unsigned char f[60];
		make_frame(f, sizeof(f), TEST_ETHERTYPE, 0);
		memcpy(f, TO, 6);
		memcpy(f + 14, &n, 4);
		ok &= sendto(send_fd, f, sizeof(f), 0, &to, sizeof(to)) == long(sizeof(f));
	}
	return ok;
}

/* The numbers of the frames waiting on tpair3, in arrival order: how many. */
int arrived(unsigned *seen, int max)
{
	int k = 0;
	unsigned char f[128];
	while (k < max && recv(recv_fd, f, sizeof(f), MSG_DONTWAIT) == 60)
		memcpy(&seen[k++], f + 14, 4);
	return k;
}

bool set(const tpair_faults &f)
{
	return set_faults("tpair2", f) == 0;
}

/* Ten frames through the link as f sets it: the numbers read after a pause. */
int ten_through(const tpair_faults &f, unsigned *seen)
{
	if (!set(f) || !send_frames(1, 10))
		return -1;
	pause_ms(20);
	return arrived(seen, 24);
}

bool same(const unsigned *seen, int n, const unsigned *want, int m)
{
	return n == m && memcmp(seen, want, sizeof(unsigned) * unsigned(m)) == 0;
}

void by_count()
{
	unsigned seen[24];
	const unsigned all[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	CHECK(same(seen, ten_through({}, seen), all, 10));
	tpair_faults f = faults_of("tpair2");
	CHECK(f.sent == 10 && f.lost == 0 && f.duplicated == 0 && f.reordered == 0);

	struct {
		tpair_faults faults;
		unsigned want[12];
		int count;
	} cases[] = {
	    /* Every third frame lost. */
	    {{0, 0, 0, {0, 3, 0}, {}, {}, 0, 0, 0, 0, 0}, {1, 2, 4, 5, 7, 8, 10}, 7},
	    /* Every second, but only the first two of them. */
	    {{0, 0, 0, {0, 2, 2}, {}, {}, 0, 0, 0, 0, 0}, {1, 3, 5, 6, 7, 8, 9, 10}, 8},
	    /* Every fourth twice, each copy right after its frame. */
	    {{0, 0, 0, {}, {0, 4, 0}, {}, 0, 0, 0, 0, 0},
	     {1, 2, 3, 4, 4, 5, 6, 7, 8, 8, 9, 10},
	     12},
	    /* Every fifth 2 ms late: the others pass it. */
	    {{0, 0, 2000, {}, {}, {0, 5, 0}, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 6, 7, 8, 9, 5, 10}, 10},
	    /* All 5 ms late, in order. */
	    {{0, 5000, 0, {}, {}, {}, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10},
	};
	for (auto &c : cases) {
		int n = ten_through(c.faults, seen);
		if (!CHECK(same(seen, n, c.want, c.count)))
			printf("  case of %d frames: %d arrived\n", c.count, n);
	}
	f = faults_of("tpair2");
	CHECK(f.sent == 10 && f.delay_us == 5000 && f.lost == 0);
	/* The counts of the loss cases. */
	CHECK(set(cases[1].faults) && send_frames(1, 10) && faults_of("tpair2").lost == 2);
	pause_ms(5);
	(void)arrived(seen, 24);
	/* A delayed frame is not there at once. */
	CHECK(set(cases[4].faults) && send_frames(1, 1) && arrived(seen, 24) == 0);
	pause_ms(10);
	CHECK(arrived(seen, 24) == 1);
}

/* Forty frames at a 50 % loss from a seed: which arrived, one bit a frame. */
unsigned long long pattern(unsigned seed)
{
	tpair_faults f = {};
	f.seed = seed;
	f.loss.rate_ppm = 500000;
	unsigned seen[48];
	if (!set(f) || !send_frames(0, 40))
		return 0;
	pause_ms(5);
	int n = arrived(seen, 48);
	unsigned long long bits = 0;
	for (int i = 0; i < n; i++)
		bits |= 1ull << seen[i];
	return bits;
}

void by_rate()
{
	unsigned long long a = pattern(7), b = pattern(7), c = pattern(8);
	CHECK(a && a == b);
	CHECK(c && c != a);
	int kept = __builtin_popcountll(a);
	CHECK(kept >= 10 && kept <= 30);
	CHECK(faults_of("tpair2").lost == 40 - unsigned(__builtin_popcountll(c)));
}

void held_frames()
{
	/* Held frames do not outlive the end going down. */
	tpair_faults f = {};
	f.delay_us = 50000;
	unsigned seen[8];
	CHECK(set(f) && send_frames(1, 3));
	CHECK(device_up("tpair2", false) == 0 && device_up("tpair2") == 0);
	CHECK(device_running("tpair2"));
	pause_ms(100);
	CHECK(arrived(seen, 8) == 0);
	/* Past the held limit frames are dropped and counted. */
	f.delay_us = 20000;
	CHECK(set(f) && send_frames(1, TPAIR_HELD_MAX + 6));
	f = faults_of("tpair2");
	CHECK(f.overflowed == 6 && f.sent == TPAIR_HELD_MAX + 6);
	pause_ms(40);
	unsigned many[TPAIR_HELD_MAX];
	CHECK(arrived(many, int(TPAIR_HELD_MAX)) > 0);
}

void refusals()
{
	tpair_faults f = {};
	f.loss.rate_ppm = TPAIR_RATE_MAX + 1;
	CHECK(set_faults("tpair2", f) == -EINVAL);
	f = {};
	f.reorder.every = 3; /* reordering without its extra delay */
	CHECK(set_faults("tpair2", f) == -EINVAL);
	f = {};
	f.delay_us = TPAIR_DELAY_MAX_US + 1;
	CHECK(set_faults("tpair2", f) == -EINVAL);
	if_request r = {};
	r.data = reinterpret_cast<void *>(16);
	CHECK(device_ioctl("tpair2", TPAIR_SET_FAULTS, &r) == -EFAULT);
	CHECK(device_ioctl("tpair2", TPAIR_GET_FAULTS, &r) == -EFAULT);
	f = {};
	CHECK(set_faults("lo", f) == -EOPNOTSUPP);
	CHECK(set_faults("nosuch0", f) == -ENODEV);
	/* A refused setting leaves the last one. */
	f.seed = 99;
	f.delay_us = 1;
	CHECK(set(f));
	f.delay_us = TPAIR_DELAY_MAX_US + 1;
	CHECK(set_faults("tpair2", f) == -EINVAL);
	f = faults_of("tpair2");
	CHECK(f.seed == 99 && f.delay_us == 1);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(check::write_text("/proc/sys/net/ipv6/conf/tpair2/disable_ipv6", "1"));
	CHECK(device_up("tpair2") == 0 && device_up("tpair3") == 0);
	CHECK(device_running("tpair2") && device_running("tpair3"));
	from_index = device_index("tpair2");
	send_fd = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	recv_fd = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	CHECK(send_fd >= 0 && recv_fd >= 0 &&
	      bind_to(recv_fd, device_index("tpair3"), TEST_ETHERTYPE) == 0);
	by_count();
	by_rate();
	held_frames();
	refusals();
	CHECK(set_faults("tpair2", {}) == 0);
	close(send_fd);
	close(recv_fd);
	CHECK(device_up("tpair2", false) == 0 && device_up("tpair3", false) == 0);
	CHECK(check::write_text("/proc/sys/net/ipv6/conf/tpair2/disable_ipv6", "0"));
	return check::finish("pair_link");
}
