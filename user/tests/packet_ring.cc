/*
 * Mapped rings and fanout of packet sockets over lo: a version-2 ring of
 * 8 frames fills through the mapping and drops the ninth frame, with the
 * losing mark on the next one; ring geometry and mapping sizes are
 * checked; a version-3 block is closed by the retire timer with 0x21,
 * and after an overflow with 0x25; ring-shaping options are refused
 * while a ring exists; a transmit ring sends the frames marked for it
 * (their bytes leave from the ring itself: a frame across a page
 * boundary arrives whole, and a frame is the program's again only once
 * the packet is gone), in version 3 too; a receive ring whose blocks are
 * larger than the page allocator's largest run still fills; with virtio
 * headers, a receive ring puts the header before the link header and a
 * transmit ring takes it from the frame's first bytes; rings too large
 * for a 32-bit mapping are refused and one too large for the machine
 * fails without the out-of-memory killer; fanout groups share frames and
 * refuse a member of another mode.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"
#include "packet_common.h"

namespace
{

constexpr unsigned RING_V2 = 1, RING_V3 = 2;

int ring_socket(unsigned version)
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	if (s < 0 || bind_to(s, 1, TEST_ETHERTYPE) ||
	    setsockopt(s, PKT_LEVEL, PKTOPT_VERSION, &version, sizeof(version)))
		return -1;
	return s;
}

int sender()
{
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	return tx >= 0 && bind_to(tx, 1, 0) == 0 ? tx : -1;
}

bool send_frames(int tx, int count, unsigned len)
{
	unsigned char f[256];
	bool ok = true;
	for (int i = 0; i < count; i++) {
		make_frame(f, len, TEST_ETHERTYPE, static_cast<unsigned char>(i));
		ok = ok && send(tx, f, len, 0) == int(len);
	}
	return ok;
}

void sleep_ms(long ms)
{
	timespec t = {0, ms * 1000000};
	(void)nanosleep(&t, nullptr);
}

unsigned load(const void *p)
{
	return __atomic_load_n(static_cast<const unsigned *>(p), __ATOMIC_ACQUIRE);
}

void geometry()
{
	int s = ring_socket(RING_V2);
	CHECK(s >= 0);
	struct {
		ring_request r;
		int err;
	} cases[] = {
	    {{4096, 4, 2048, 7, 0, 0, 0}, EINVAL}, /* frames must fill the blocks exactly */
	    {{4096, 4, 2048, 9, 0, 0, 0}, EINVAL},
	    {{4096, 4, 2040, 8, 0, 0, 0}, EINVAL}, /* not a multiple of 16 */
	    {{4000, 4, 2000, 8, 0, 0, 0}, EINVAL}, /* block not a multiple of a page */
	    {{4096, 4, 32, 512, 0, 0, 0}, EINVAL}, /* below the header length */
	    {{0, 0, 0, 8, 0, 0, 0}, EINVAL},       /* frames without blocks */
	};
	for (auto &c : cases)
		CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &c.r, 16) < 0 && errno == c.err);
	ring_request ok = {4096, 4, 2048, 8, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &ok, 8) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &ok, 16) == 0);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &ok, 16) < 0 && errno == EBUSY);
	/* Ring-shaping options are refused while a ring exists, option 19 too. */
	unsigned v = RING_V3, one = 1;
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_VERSION, &v, 4) < 0 && errno == EBUSY);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_HAS_OFFSET, &one, 4) < 0 && errno == EBUSY);
	/* The mapping must be exactly the ring's size. */
	CHECK(mmap(nullptr, 20480, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0) == MAP_FAILED &&
	      errno == EINVAL);
	CHECK(mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 4096) == MAP_FAILED &&
	      errno == EINVAL);
	/* With a transmit ring of the same size: both, receive pages first. */
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &ok, 16) == 0);
	CHECK(mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0) == MAP_FAILED);
	void *both = mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	CHECK(both != MAP_FAILED);
	/* Mapped: the ring cannot be replaced. */
	ring_request none = {};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &none, 16) < 0 && errno == EBUSY);
	if (both != MAP_FAILED)
		CHECK(munmap(both, 32768) == 0);
	close(s);

	/* Blocks of several pages map page by page, too. */
	s = ring_socket(RING_V2);
	ring_request big = {16384, 2, 2048, 16, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &big, 16) == 0);
	void *m = mmap(nullptr, 32768, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0);
	CHECK(m != MAP_FAILED);
	if (m != MAP_FAILED)
		CHECK(munmap(m, 32768) == 0);
	close(s);
}

void ring_v2()
{
	int s = ring_socket(RING_V2), tx = sender();
	CHECK(s >= 0 && tx >= 0);
	ring_request r = {4096, 4, 2048, 8, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &r, 16) == 0);
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring == MAP_FAILED)
		return;
	pollfd p = {s, POLLIN, 0};
	CHECK(poll(&p, 1, 0) == 0);
	CHECK(send_frames(tx, 9, 100));
	CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLIN));
	/* Eight frames filled, in order, each with its address after the header. */
	int good = 0;
	for (int i = 0; i < 8; i++) {
		unsigned char *f = ring + i * 2048;
		unsigned status = load(f);
		unsigned len = load(f + 4), snap = load(f + 8);
		unsigned short mac;
		memcpy(&mac, f + 12, sizeof(mac));
		auto *sa = reinterpret_cast<packet_addr *>(f + 32);
		good += (status & 1) && len == 100 && snap == 100 && f[mac + 20] == i &&
			sa->family == AF_LINK_PACKET && sa->ifindex == 1 &&
			sa->protocol == be16(TEST_ETHERTYPE);
	}
	CHECK(good == 8);
	/* The ninth was dropped: statistics count it; the next frame carries the losing mark. */
	__atomic_store_n(reinterpret_cast<unsigned *>(ring), 0u, __ATOMIC_RELEASE);
	CHECK(send_frames(tx, 1, 100));
	CHECK((load(ring) & 0x5) == 0x5);
	unsigned stats[2] = {};
	unsigned sl = sizeof(stats);
	CHECK(getsockopt(s, PKT_LEVEL, PKTOPT_STATISTICS, stats, &sl) == 0 && stats[0] == 10 &&
	      stats[1] == 1);
	CHECK(munmap(ring, 16384) == 0);
	close(s);
	close(tx);
}

void ring_v3()
{
	int s = ring_socket(RING_V3), tx = sender();
	CHECK(s >= 0 && tx >= 0);
	ring_request r = {4096, 2, 2048, 4, 10, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &r, 16) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &r, 28) == 0);
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring == MAP_FAILED)
		return;
	unsigned char *b0 = ring, *b1 = ring + 4096;
	/* One frame; the timer closes its block. */
	CHECK(send_frames(tx, 1, 100));
	CHECK(load(b0 + 8) == 0);
	sleep_ms(30);
	CHECK(load(b0 + 8) == 0x21 && load(b0 + 12) == 1);
	/* Fill the second block and overflow: the ring freezes, frames are lost. */
	CHECK(send_frames(tx, 30, 100));
	CHECK(load(b1 + 8) == 0x1 && load(b1 + 12) > 10);
	/* Release the first block: the next frame goes there, and its block closes with 0x25. */
	__atomic_store_n(reinterpret_cast<unsigned *>(b0 + 8), 0u, __ATOMIC_RELEASE);
	CHECK(send_frames(tx, 1, 100));
	sleep_ms(30);
	CHECK(load(b0 + 8) == 0x25 && load(b0 + 12) == 1);
	unsigned stats[3] = {};
	unsigned sl = sizeof(stats);
	CHECK(getsockopt(s, PKT_LEVEL, PKTOPT_STATISTICS, stats, &sl) == 0 && sl == 12 &&
	      stats[0] == 32 && stats[1] == 9 && stats[2] == 2);
	CHECK(munmap(ring, 8192) == 0);
	close(s);
	close(tx);
}

/* A transmit ring: frames marked for sending go out in order and return to the program. */
void tx_ring()
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, 0), rx = ring_socket(RING_V2);
	unsigned v = RING_V2;
	CHECK(s >= 0 && rx >= 0 && bind_to(s, 1, 0) == 0 &&
	      setsockopt(s, PKT_LEVEL, PKTOPT_VERSION, &v, 4) == 0);
	ring_request r = {4096, 4, 2048, 8, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &r, 16) == 0);
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring == MAP_FAILED)
		return;
	/* Nothing marked: nothing sent. */
	CHECK(send(s, nullptr, 0, 0) == 0);
	for (int i = 0; i < 2; i++) {
		unsigned char *f = ring + i * 2048;
		unsigned len = 60;
		make_frame(f + 32, len, TEST_ETHERTYPE, static_cast<unsigned char>(0x40 + i));
		memcpy(f + 4, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(f), 1u, __ATOMIC_RELEASE);
	}
	CHECK(send(s, nullptr, 0, 0) == 120);
	CHECK(load(ring) == 0 && load(ring + 2048) == 0);
	unsigned char got[128];
	CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) == 60 && got[20] == 0x40);
	CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) == 60 && got[20] == 0x41);
	/* A frame longer than a slot holds is marked wrong and the call fails. */
	unsigned char *f = ring + 2 * 2048;
	unsigned len = 3000;
	memcpy(f + 4, &len, 4);
	__atomic_store_n(reinterpret_cast<unsigned *>(f), 1u, __ATOMIC_RELEASE);
	CHECK(send(s, nullptr, 0, 0) < 0 && errno == EMSGSIZE);
	CHECK(load(f) == 4);
	CHECK(munmap(ring, 16384) == 0);
	close(s);
	close(rx);
}

/* Frames sent from the ring: across pages, in version 3, and a slot of variable size refused. */
void tx_ring_zero_copy()
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, 0), rx = ring_socket(RING_V2);
	unsigned v = RING_V2;
	CHECK(s >= 0 && rx >= 0 && bind_to(s, 1, 0) == 0 &&
	      setsockopt(s, PKT_LEVEL, PKTOPT_VERSION, &v, 4) == 0);
	/* One frame of two pages (a two-page block): its data crosses the page boundary. */
	ring_request r = {8192, 2, 8192, 2, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &r, 16) == 0);
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, 16384, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring != MAP_FAILED) {
		constexpr unsigned len = 6000;
		unsigned char *f = ring;
		make_frame(f + 32, 64, TEST_ETHERTYPE, 0x55);
		for (unsigned i = 64; i < len; i++)
			f[32 + i] = static_cast<unsigned char>(i * 7);
		memcpy(f + 4, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(f), 1u, __ATOMIC_RELEASE);
		CHECK(send(s, nullptr, 0, 0) == int(len));
		/* A blocking send returns once its frames are the program's again. */
		CHECK(load(f) == 0);
		static unsigned char got[8192];
		CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) == int(len));
		CHECK(memcmp(got, f + 32, len) == 0);
		CHECK(munmap(ring, 16384) == 0);
	}
	close(s);

	/* Version 3: the status is at 20, the data after the 48-byte header. */
	s = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	v = RING_V3;
	CHECK(s >= 0 && bind_to(s, 1, 0) == 0 &&
	      setsockopt(s, PKT_LEVEL, PKTOPT_VERSION, &v, 4) == 0);
	ring_request r3 = {4096, 1, 2048, 2, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &r3, 28) == 0);
	ring = static_cast<unsigned char *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring != MAP_FAILED) {
		unsigned len = 80;
		make_frame(ring + 48, len, TEST_ETHERTYPE, 0x66);
		memcpy(ring + 16, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(ring + 20), 1u, __ATOMIC_RELEASE);
		CHECK(send(s, nullptr, 0, 0) == int(len));
		CHECK(load(ring + 20) == 0);
		unsigned char got[128];
		CHECK(recv(rx, got, sizeof(got), MSG_DONTWAIT) == int(len) && got[20] == 0x66);
		/* A slot naming a next frame is not sent: wrong format, EINVAL. */
		unsigned char *f = ring + 2048;
		unsigned next = 64;
		memcpy(f, &next, 4);
		memcpy(f + 16, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(f + 20), 1u, __ATOMIC_RELEASE);
		CHECK(send(s, nullptr, 0, 0) < 0 && errno == EINVAL);
		CHECK(load(f + 20) == 4);
		CHECK(munmap(ring, 4096) == 0);
	}
	close(s);
	close(rx);
}

/* Virtio headers in rings: before a received frame's link header, first in a sent frame. */
void ring_virtio_headers()
{
	int on = 1;
	int rx = ring_socket(RING_V2), tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	unsigned v = RING_V2;
	CHECK(rx >= 0 && tx >= 0 && bind_to(tx, 1, 0) == 0 &&
	      setsockopt(tx, PKT_LEVEL, PKTOPT_VERSION, &v, 4) == 0);
	CHECK(setsockopt(rx, PKT_LEVEL, PKTOPT_VNET_HEADER, &on, 4) == 0);
	CHECK(setsockopt(tx, PKT_LEVEL, PKTOPT_VNET_HEADER, &on, 4) == 0);
	ring_request r = {4096, 1, 2048, 2, 0, 0, 0};
	CHECK(setsockopt(rx, PKT_LEVEL, PKTOPT_RX_RING, &r, 16) == 0);
	CHECK(setsockopt(tx, PKT_LEVEL, PKTOPT_TX_RING, &r, 16) == 0);
	auto *in = static_cast<unsigned char *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rx, 0));
	auto *out = static_cast<unsigned char *>(
	    mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, tx, 0));
	CHECK(in != MAP_FAILED && out != MAP_FAILED);
	if (in != MAP_FAILED && out != MAP_FAILED) {
		/* A checksum for the device to finish at bytes 30-31 of a 60-byte frame. */
		unsigned char *f = out;
		unsigned short csum_start = 20, csum_offset = 10;
		unsigned char header[10] = {1, 0};
		memcpy(header + 6, &csum_start, 2);
		memcpy(header + 8, &csum_offset, 2);
		memcpy(f + 32, header, 10);
		make_frame(f + 42, 60, TEST_ETHERTYPE, 0x77);
		unsigned len = 70;
		memcpy(f + 4, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(f), 1u, __ATOMIC_RELEASE);
		CHECK(send(tx, nullptr, 0, 0) == 70);
		/* Received: the 60-byte frame, the header of its checksum state before it. */
		unsigned short mac = 0;
		memcpy(&mac, in + 12, sizeof(mac));
		CHECK((load(in) & 1) && load(in + 4) == 60 && in[mac + 20] == 0x77);
		CHECK(mac >= 10 && in[mac - 10] == 1);
		/* A segmented frame without a checksum to finish: wrong format, EINVAL. */
		f = out + 2048;
		const unsigned char bad[10] = {0, 1, 0, 0, 0xe8, 0x03, 0, 0, 0, 0};
		memcpy(f + 32, bad, 10);
		make_frame(f + 42, 60, TEST_ETHERTYPE, 0x78);
		memcpy(f + 4, &len, 4);
		__atomic_store_n(reinterpret_cast<unsigned *>(f), 1u, __ATOMIC_RELEASE);
		CHECK(send(tx, nullptr, 0, 0) < 0 && errno == EINVAL);
		CHECK(load(f) == 4);
	}
	if (in != MAP_FAILED)
		CHECK(munmap(in, 4096) == 0);
	if (out != MAP_FAILED)
		CHECK(munmap(out, 4096) == 0);
	close(rx);
	close(tx);
}

/* Blocks of 8 MiB: more than the page allocator's largest run, so virtual memory. */
void ring_of_large_blocks()
{
	int s = ring_socket(RING_V2), tx = sender();
	CHECK(s >= 0 && tx >= 0);
	constexpr unsigned block = 8u << 20;
	ring_request r = {block, 1, 2048, block / 2048, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &r, 16) == 0);
	auto *ring = static_cast<unsigned char *>(
	    mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_SHARED, s, 0));
	CHECK(ring != MAP_FAILED);
	if (ring != MAP_FAILED) {
		CHECK(send_frames(tx, 3, 100));
		unsigned short mac = 0;
		unsigned char *f = ring + 2 * 2048;
		memcpy(&mac, f + 12, sizeof(mac));
		CHECK((load(ring) & 1) && (load(f) & 1) && load(f + 4) == 100 && f[mac + 20] == 2);
		CHECK(munmap(ring, block) == 0);
	}
	close(s);
	close(tx);
}

int fanout_member(unsigned word)
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	if (s < 0 || bind_to(s, 1, TEST_ETHERTYPE))
		return -1;
	return setsockopt(s, PKT_LEVEL, PKTOPT_FANOUT, &word, sizeof(word)) ? -errno : s;
}

int drain(int s)
{
	unsigned char buf[256];
	int n = 0;
	while (recv(s, buf, sizeof(buf), MSG_DONTWAIT) > 0)
		n++;
	return n;
}

void fanout()
{
	int tx = sender();
	/* Flow hash: one copy of each frame for the group. */
	int a = fanout_member(7), b = fanout_member(7);
	CHECK(a >= 0 && b >= 0);
	CHECK(fanout_member(7 | 1u << 16) == -EINVAL);
	CHECK(send_frames(tx, 6, 80));
	CHECK(drain(a) + drain(b) == 6);
	/* Rotation: frames alternate between the members. */
	int c = fanout_member(8 | 1u << 16), d = fanout_member(8 | 1u << 16);
	CHECK(c >= 0 && d >= 0);
	CHECK(send_frames(tx, 6, 80));
	CHECK(drain(c) == 3 && drain(d) == 3);
	/* The group's id, mode and flags read back; a second join is refused. */
	unsigned word = 0, wl = sizeof(word);
	CHECK(getsockopt(c, PKT_LEVEL, PKTOPT_FANOUT, &word, &wl) == 0 && word == (8 | 1u << 16));
	word = 8 | 1u << 16;
	CHECK(setsockopt(c, PKT_LEVEL, PKTOPT_FANOUT, &word, 4) < 0 && errno == EALREADY);
	/* A socket of protocol 0 cannot join; a full group refuses more. */
	int z = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	word = 9;
	CHECK(setsockopt(z, PKT_LEVEL, PKTOPT_FANOUT, &word, 4) < 0 && errno == EINVAL);
	unsigned limited[2] = {10, 1};
	int e = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	int f = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	CHECK(setsockopt(e, PKT_LEVEL, PKTOPT_FANOUT, limited, 8) == 0);
	CHECK(setsockopt(f, PKT_LEVEL, PKTOPT_FANOUT, limited, 8) < 0 && errno == ENOSPC);
	/* Unique ids: the flag with id 0 picks one. */
	unsigned unique = 0x2000u << 16;
	int g = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	CHECK(setsockopt(g, PKT_LEVEL, PKTOPT_FANOUT, &unique, 4) == 0);
	wl = sizeof(word);
	CHECK(getsockopt(g, PKT_LEVEL, PKTOPT_FANOUT, &word, &wl) == 0 && (word >> 16) == 0);
	/* A classic program picks the member; without one the first takes everything. */
	int p = fanout_member(11 | 6u << 16), q = fanout_member(11 | 6u << 16);
	CHECK(p >= 0 && q >= 0);
	CHECK(send_frames(tx, 4, 80));
	CHECK(drain(p) == 4 && drain(q) == 0);
	struct {
		unsigned short code;
		unsigned char jt, jf;
		unsigned k;
	} ret1 = {0x06, 0, 0, 1}, bad = {0xffff, 0, 0, 0};
	struct {
		unsigned short len, pad;
		void *insns;
	} prog = {1, 0, &ret1}, bad_prog = {1, 0, &bad};
	CHECK(setsockopt(p, PKT_LEVEL, PKTOPT_FANOUT_DATA, &prog, sizeof(prog)) == 0);
	CHECK(send_frames(tx, 4, 80));
	CHECK(drain(p) == 0 && drain(q) == 4);
	CHECK(setsockopt(q, PKT_LEVEL, PKTOPT_FANOUT_DATA, &bad_prog, sizeof(bad_prog)) < 0 &&
	      errno == EINVAL);
	CHECK(setsockopt(q, PKT_LEVEL, PKTOPT_FANOUT_DATA, &prog, 4) < 0 && errno == EINVAL);
	/* Programs only on program groups; extended programs are not offered. */
	CHECK(setsockopt(a, PKT_LEVEL, PKTOPT_FANOUT_DATA, &prog, sizeof(prog)) < 0 &&
	      errno == EINVAL);
	int x = fanout_member(12 | 7u << 16);
	unsigned prog_fd[2] = {3, 0};
	CHECK(x >= 0 && setsockopt(x, PKT_LEVEL, PKTOPT_FANOUT_DATA, prog_fd, 8) < 0 &&
	      errno == EINVAL);
	CHECK(setsockopt(x, PKT_LEVEL, PKTOPT_FANOUT_DATA, prog_fd, 4) < 0 && errno == EOPNOTSUPP);
	int fds[] = {a, b, c, d, e, f, g, z, p, q, x, tx};
	for (int fd : fds)
		close(fd);
}

} // namespace

/*
 * Rings beyond what a 32-bit mapping can hold are refused, alone or with the other ring; a
 * ring this machine cannot hold fails or succeeds, and neither wakes the out-of-memory killer.
 */
void oversized_rings()
{
	int s = ring_socket(RING_V2);
	CHECK(s >= 0);
	ring_request four_gib = {4096, 0x100000, 4096, 0x100000, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &four_gib, 16) < 0 && errno == EINVAL);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &four_gib, 16) < 0 && errno == EINVAL);
	/* A page of receive ring leaves room for one page less of transmit ring. */
	ring_request page = {4096, 1, 2048, 2, 0, 0, 0};
	ring_request rest = {4096, 0xfffff, 4096, 0xfffff, 0, 0, 0};
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &page, 16) == 0);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_TX_RING, &rest, 16) < 0 && errno == EINVAL);
	close(s);

	check::log_mark();
	s = ring_socket(RING_V2);
	constexpr unsigned block = 1u << 20;
	ring_request most = {block, 64, 2048, 64 * (block / 2048), 0, 0, 0};
	int r = setsockopt(s, PKT_LEVEL, PKTOPT_RX_RING, &most, 16);
	CHECK(r == 0 || errno == ENOMEM);
	close(s);
	CHECK(!check::log_has("invoked oom-killer"));
}

int main(int, char **, char **)
{
	CHECK(set_lo_up(true) == 0);
	geometry();
	ring_v2();
	ring_v3();
	tx_ring();
	tx_ring_zero_copy();
	ring_of_large_blocks();
	oversized_rings();
	ring_virtio_headers();
	fanout();
	return check::finish("packet_ring");
}
