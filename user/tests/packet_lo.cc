/*
 * Packet sockets over lo: a socket of every protocol sees a frame it did
 * not send twice (leaving, then arriving), a socket of protocol 0 sees
 * nothing, short frames are refused, reading reports the address,
 * truncation and auxiliary data, statistics clear when read, a
 * membership is counted and released with its socket, a down device stops a
 * bound socket with ENETDOWN, /proc/net/packet lists sockets without
 * their addresses for unprivileged readers, creating one needs the
 * raw-access right, virtio headers carry the checksum and segmentation
 * requests (bad ones refused), and frames can bypass the queueing
 * discipline.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "packet_common.h"

namespace
{

void unprivileged()
{
	/* A socket for the listing to show. */
	int s = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	CHECK(s >= 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		if (socket(AF_LINK_PACKET, SOCK_RAW, be16(ETH_P_ALL)) >= 0 || errno != EPERM)
			_exit(3);
		/* The listing still reads, with socket addresses hidden. */
		char buf[1024];
		int n = read_file("/proc/net/packet", buf, sizeof(buf));
		_exit(n > 0 && strstr(buf, "\n00000000 ") != nullptr ? 0 : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(s);
}

void capture_twice()
{
	int all = socket(AF_LINK_PACKET, SOCK_RAW, be16(ETH_P_ALL));
	int zero = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	CHECK(all >= 0 && zero >= 0);
	CHECK(bind_to(all, 1, ETH_P_ALL) == 0);
	CHECK(bind_to(zero, 1, 0) == 0);

	/* The bound name: lo's index, type and address length. */
	packet_addr name = {};
	int nl = sizeof(name);
	CHECK(getsockname(all, &name, &nl) == 0 && nl == 18 && name.family == AF_LINK_PACKET &&
	      name.ifindex == 1 && name.hatype == 772 && name.halen == 6);

	unsigned char frame[60];
	make_frame(frame, sizeof(frame), TEST_ETHERTYPE, 0x11);
	CHECK(send(zero, frame, sizeof(frame), 0) == int(sizeof(frame)));

	/* Leaving, then arriving: the same bytes both times. */
	unsigned char got[128];
	packet_addr from = {};
	int fl = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), MSG_DONTWAIT, &from, &fl) == 60 &&
	      from.pkttype == PKT_TYPE_OUTGOING && from.protocol == be16(TEST_ETHERTYPE) &&
	      memcmp(got, frame, 60) == 0);
	fl = sizeof(from);
	CHECK(recvfrom(all, got, sizeof(got), MSG_DONTWAIT, &from, &fl) == 60 &&
	      from.pkttype == PKT_TYPE_HOST && from.ifindex == 1 && memcmp(got, frame, 60) == 0);
	CHECK(recv(all, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* Protocol 0 receives nothing. */
	CHECK(recv(zero, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);

	/* A frame shorter than a link header is refused and never seen. */
	CHECK(send(zero, frame, 10, 0) < 0 && errno == EINVAL);
	CHECK(recv(all, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);

	/* Truncation, the bytes-readable ioctl and the truncate flag. */
	CHECK(send(zero, frame, sizeof(frame), 0) == 60);
	int avail = -1;
	CHECK(ioctl(all, SIOCINQ, &avail) == 0 && avail == 60);
	struct iovec iov = {got, 20};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	CHECK(recvmsg(all, &m, MSG_DONTWAIT) == 20 && (m.msg_flags & MSG_TRUNC));
	CHECK(recv(all, got, 20, MSG_DONTWAIT | MSG_TRUNC) == 60);

	/* Statistics: four frames taken, no drops; cleared by the read. */
	unsigned stats[2] = {9, 9};
	unsigned sl = sizeof(stats);
	CHECK(getsockopt(all, PKT_LEVEL, PKTOPT_STATISTICS, stats, &sl) == 0 && sl == 8 &&
	      stats[0] == 4 && stats[1] == 0);
	sl = sizeof(stats);
	CHECK(getsockopt(all, PKT_LEVEL, PKTOPT_STATISTICS, stats, &sl) == 0 && stats[0] == 0 &&
	      stats[1] == 0);

	/* Auxiliary data: the lengths of the frame. */
	int on = 1;
	CHECK(setsockopt(all, PKT_LEVEL, PKTOPT_AUXDATA, &on, sizeof(on)) == 0);
	int ignore = 1;
	CHECK(setsockopt(all, PKT_LEVEL, PKTOPT_IGNORE_OUTGOING, &ignore, sizeof(ignore)) == 0);
	ignore = 2;
	CHECK(setsockopt(all, PKT_LEVEL, PKTOPT_IGNORE_OUTGOING, &ignore, sizeof(ignore)) < 0 &&
	      errno == EINVAL);
	CHECK(send(zero, frame, sizeof(frame), 0) == 60);
	alignas(8) unsigned char control[64];
	iov = {got, 30};
	m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	CHECK(recvmsg(all, &m, MSG_DONTWAIT) == 30);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	CHECK(c && c->cmsg_level == PKT_LEVEL && c->cmsg_type == PKTOPT_AUXDATA);
	if (c) {
		auto *aux = reinterpret_cast<packet_aux *>(CMSG_DATA(c));
		CHECK((aux->status & 1) && aux->len == 60 && aux->snaplen == 60 && aux->net == 14);
	}
	/* Outgoing copies are ignored now: nothing more queued. */
	CHECK(recv(all, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);

	/* Option errors. */
	CHECK(setsockopt(all, PKT_LEVEL, 3, &on, sizeof(on)) < 0 && errno == ENOPROTOOPT);
	CHECK(setsockopt(all, PKT_LEVEL, PKTOPT_VERSION, &on, 2) < 0 && errno == EINVAL);
	int version = 3;
	CHECK(setsockopt(all, PKT_LEVEL, PKTOPT_VERSION, &version, 4) < 0 && errno == EINVAL);
	int hl = 1;
	unsigned hs = sizeof(hl);
	CHECK(getsockopt(all, PKT_LEVEL, PKTOPT_HEADER_LENGTH, &hl, &hs) == 0 && hl == 32);

	/* The listing shows the socket of every protocol as 0003 on lo, running. */
	char buf[2048];
	CHECK(read_file("/proc/net/packet", buf, sizeof(buf)) > 0 &&
	      strstr(buf, "RefCnt Type Proto  Iface R Rmem   User   Inode") &&
	      strstr(buf, " 3    0003   1     1 "));
	close(all);
	close(zero);
}

/* A datagram socket sees frames without their link header and sends with an address. */
void datagram()
{
	int d = socket(AF_LINK_PACKET, SOCK_DGRAM, be16(TEST_ETHERTYPE));
	CHECK(d >= 0);
	CHECK(bind_to(d, 1, TEST_ETHERTYPE) == 0);
	packet_addr to = {};
	to.family = AF_LINK_PACKET;
	to.protocol = be16(TEST_ETHERTYPE);
	to.ifindex = 1;
	to.halen = 6;
	unsigned char payload[40];
	memset(payload, 0x5a, sizeof(payload));
	CHECK(sendto(d, payload, sizeof(payload), 0, &to, sizeof(to)) == 40);
	unsigned char got[128];
	packet_addr from = {};
	int fl = sizeof(from);
	/* The specific protocol sees only the arrival. */
	CHECK(recvfrom(d, got, sizeof(got), MSG_DONTWAIT, &from, &fl) == 40 &&
	      from.pkttype == PKT_TYPE_HOST && got[0] == 0x5a);
	CHECK(recv(d, got, sizeof(got), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	/* Too short an address, and no device. */
	CHECK(sendto(d, payload, sizeof(payload), 0, &to, 10) < 0 && errno == EINVAL);
	to.ifindex = 99;
	CHECK(sendto(d, payload, sizeof(payload), 0, &to, sizeof(to)) < 0 && errno == ENXIO);
	close(d);
}

/* Memberships: counted per socket, refused for unknown devices and short requests. */
void membership()
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	CHECK(s >= 0);
	packet_membership_request r = {};
	r.ifindex = 1;
	r.type = PKT_MEMBER_PROMISC;
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_ADD, &r, sizeof(r)) == 0);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_ADD, &r, sizeof(r)) == 0);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_DROP, &r, sizeof(r)) == 0);
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_ADD, &r, 8) < 0 && errno == EINVAL);
	r.ifindex = 77;
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_ADD, &r, sizeof(r)) < 0 &&
	      errno == ENODEV);
	/* Dropping one never added is fine. */
	r.type = PKT_MEMBER_ALLMULTI;
	CHECK(setsockopt(s, PKT_LEVEL, PKTOPT_MEMBERSHIP_DROP, &r, sizeof(r)) == 0);
	/* The close releases the remaining count (the user-visible flags show only the
	 * administrator's own promiscuous setting). */
	close(s);
	CHECK((lo_flags() & IFF_PROMISC) == 0);
}

/* lo down: a bound socket gets ENETDOWN; up again, it receives again. */
void device_events()
{
	int s = socket(AF_LINK_PACKET, SOCK_RAW, be16(ETH_P_ALL));
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	CHECK(s >= 0 && tx >= 0 && bind_to(s, 1, ETH_P_ALL) == 0 && bind_to(tx, 1, 0) == 0);
	CHECK(set_lo_up(false) == 0);
	int err = 0;
	unsigned el = sizeof(err);
	CHECK(getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == ENETDOWN);
	unsigned char frame[60];
	make_frame(frame, sizeof(frame), TEST_ETHERTYPE, 1);
	CHECK(send(tx, frame, sizeof(frame), 0) < 0 && errno == ENETDOWN);
	CHECK(set_lo_up(true) == 0);
	CHECK(send(tx, frame, sizeof(frame), 0) == 60);
	unsigned char got[128];
	CHECK(recv(s, got, sizeof(got), MSG_DONTWAIT) == 60);
	close(s);
	close(tx);
}

} // namespace

/* The virtio header before a frame: 10 bytes, native order. */
struct vnet_header {
	unsigned char flags, gso_type;
	unsigned short hdr_len, gso_size, csum_start, csum_offset;
};

int send_with_header(int s, const vnet_header &h, const unsigned char *frame, unsigned len)
{
	unsigned char buf[160];
	memcpy(buf, &h, 10);
	memcpy(buf + 10, frame, len);
	int n = int(send(s, buf, 10 + len, 0));
	return n < 0 ? -errno : n;
}

void virtio_headers()
{
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	int rx = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	int on = 1;
	CHECK(tx >= 0 && rx >= 0 && bind_to(tx, 1, 0) == 0 && bind_to(rx, 1, TEST_ETHERTYPE) == 0);
	CHECK(setsockopt(tx, PKT_LEVEL, PKTOPT_VNET_HEADER, &on, 4) == 0);
	CHECK(setsockopt(rx, PKT_LEVEL, PKTOPT_VNET_HEADER, &on, 4) == 0);
	unsigned char frame[60];
	make_frame(frame, sizeof(frame), TEST_ETHERTYPE, 0x22);
	/* A checksum for the device to finish at bytes 30-31 of the frame: sent as is. */
	vnet_header partial = {1, 0, 0, 0, 20, 10};
	CHECK(send_with_header(tx, partial, frame, 60) == 70);
	unsigned char got[128];
	int n = int(recv(rx, got, sizeof(got), MSG_DONTWAIT));
	CHECK(n == 70 && memcmp(got + 10, frame, 60) == 0);
	vnet_header seen;
	memcpy(&seen, got, 10);
	CHECK(seen.gso_type == 0 && seen.gso_size == 0);
	while (recv(rx, got, sizeof(got), MSG_DONTWAIT) > 0) {
	}
	/* Refused headers: an old UDP segmentation, segmentation without a checksum to finish,
	 * a checksum outside the frame, a header longer than the frame. */
	vnet_header bad[] = {{1, 3, 0, 1000, 20, 10},
			     {0, 1, 0, 1000, 0, 0},
			     {1, 0, 0, 0, 58, 10},
			     {0, 0, 100, 0, 0, 0}};
	for (const vnet_header &b : bad)
		CHECK(send_with_header(tx, b, frame, 60) == -EINVAL);
	/* Shorter than the header itself. */
	CHECK(send(tx, frame, 8, 0) < 0 && errno == EINVAL);
	vnet_header plain = {};
	CHECK(send_with_header(tx, plain, frame, 60) == 70);
	close(tx);
	close(rx);
}

/* Past the queueing discipline: the core's queue choice on lo, the frame still delivered. */
void bypass()
{
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	int rx = socket(AF_LINK_PACKET, SOCK_RAW, be16(TEST_ETHERTYPE));
	int on = 1;
	CHECK(tx >= 0 && rx >= 0 && bind_to(tx, 1, 0) == 0 && bind_to(rx, 1, TEST_ETHERTYPE) == 0);
	CHECK(setsockopt(tx, PKT_LEVEL, PKTOPT_QDISC_BYPASS, &on, 4) == 0);
	unsigned char frame[60], got[128];
	make_frame(frame, sizeof(frame), TEST_ETHERTYPE, 0x44);
	CHECK(send(tx, frame, sizeof(frame), 0) == 60);
	int seen = 0;
	while (recv(rx, got, sizeof(got), MSG_DONTWAIT) == 60)
		seen += memcmp(got, frame, 60) == 0;
	CHECK(seen >= 1);
	close(tx);
	close(rx);
}

int main(int, char **, char **)
{
	CHECK(set_lo_up(true) == 0);
	unprivileged();
	capture_twice();
	datagram();
	membership();
	virtio_headers();
	bypass();
	device_events();
	return check::finish("packet_lo");
}
