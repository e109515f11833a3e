/*
 * TCP segmentation offload on lo: a large TCP-over-IPv4 frame (3000 bytes
 * of payload, segment size 1000, ACK, PSH, FIN and CWR) written by a packet
 * socket with a virtio header, with lo's TCP segmentation turned off: the
 * system cuts it, and lo hands the stack three segments with consecutive
 * sequence numbers and IP identifications, FIN and PSH only on the last,
 * CWR only on the first; a raw IPv4 socket of protocol 6 sees them once lo
 * routes 127/8 input from its own addresses. With lo's segmentation on, lo takes
 * the frame whole.
 */
#include <errno.h>

#include <string.h>
#include <unistd.h>

#include "check.h"
#include "inet_common.h"

namespace
{

constexpr int AF_LINK_PACKET = 17, PKT_LEVEL = 263, PKTOPT_VNET_HEADER = 15;

struct link_addr {
	unsigned short family, protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype, halen, addr[8];
};

int bind_to(int fd, int ifindex, unsigned short protocol = 0)
{
	link_addr a = {};
	a.family = AF_LINK_PACKET;
	a.protocol = protocol;
	a.ifindex = ifindex;
	return bind(fd, &a, sizeof(a));
}

struct vnet_header {
	unsigned char flags, gso_type;
	unsigned short hdr_len, gso_size, csum_start, csum_offset;
};

constexpr unsigned PAYLOAD = 3000, MSS = 1000;
constexpr unsigned char ACK = 0x10, PSH = 0x08, FIN = 0x01, CWR = 0x80;

unsigned rd32(const unsigned char *p)
{
	return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
}

/* Sends the large frame: 0 or -errno. */
int send_large(int tx, unsigned char gso = 1)
{
	static unsigned char buf[10 + 14 + 40 + PAYLOAD];
	memset(buf, 0, sizeof(buf));
	vnet_header h = {1, gso, 14 + 40, (unsigned short)(gso ? MSS : 0), 14 + 20, 16};
	memcpy(buf, &h, 10);
	unsigned char *f = buf + 10;
	f[6] = 2;
	f[12] = 0x08, f[13] = 0x00;
	unsigned char *ip = f + 14;
	unsigned tot = 40 + PAYLOAD;
	ip[0] = 0x45, ip[2] = (unsigned char)(tot >> 8), ip[3] = (unsigned char)tot;
	ip[4] = 0, ip[5] = 100, ip[6] = 0x40, ip[8] = 64, ip[9] = 6;
	ip[12] = 127, ip[15] = 1, ip[16] = 127, ip[19] = 1;
	unsigned sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += unsigned(ip[i]) << 8 | ip[i + 1];
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	ip[10] = (unsigned char)(~sum >> 8), ip[11] = (unsigned char)~sum;
	unsigned char *th = ip + 20;
	th[0] = 0x30, th[1] = 0x39, th[2] = 0x00, th[3] = 0x09; /* 12345 to 9 */
	th[4] = 0, th[5] = 0, th[6] = 0x1b, th[7] = 0x58;       /* 7000 */
	th[11] = 1;
	th[12] = 5 << 4;
	th[13] = ACK | PSH | FIN | CWR;
	th[14] = 0xff, th[15] = 0xff;
	for (unsigned i = 0; i < PAYLOAD; i++)
		th[20 + i] = (unsigned char)(i * 7);
	/* The pseudo-header's sum, for the device to finish. */
	unsigned ps = 0x7f00 + 0x0001 + 0x7f00 + 0x0001 + 6 + (20 + PAYLOAD);
	ps = (ps & 0xffff) + (ps >> 16);
	th[16] = (unsigned char)(ps >> 8), th[17] = (unsigned char)ps;
	int n = int(send(tx, buf, sizeof(buf), 0));
	return n == int(sizeof(buf)) ? 0 : n < 0 ? -errno : -EIO;
}

struct segment {
	unsigned len, id, seq;
	unsigned char flags, first_byte;
};

/* The frames from port 12345 that lo delivered to the host, at most max. */
int collect(int rx, segment *out, int max)
{
	static unsigned char got[4096];
	int k = 0;
	for (;;) {
		link_addr from = {};
		int fl = sizeof(from);
		int n = int(recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, &from, &fl));
		if (n < 0)
			break;
		const unsigned char *ip = got + 14;
		const unsigned char *th = ip + (ip[0] & 0xf) * 4;
		if (from.pkttype != 0 || n < 54 || th[0] != 0x30 || th[1] != 0x39 || k >= max)
			continue;
		out[k++] = {unsigned(n) - 54, unsigned(ip[4]) << 8 | ip[5], rd32(th + 4), th[13],
			    th[20]};
	}
	return k;
}

constexpr const char *LOCALNET = "/proc/sys/net/ipv4/conf/lo/route_localnet",
		     *ACCEPT_LOCAL = "/proc/sys/net/ipv4/conf/lo/accept_local";

/* The segments from port 12345 a raw IPv4 socket of protocol 6 holds. */
int raw_segments(int ip)
{
	static unsigned char got[4096];
	int k = 0;
	for (;;) {
		int n = int(recv(ip, got, sizeof(got), MSG_DONTWAIT));
		if (n < 0)
			break;
		const unsigned char *th = got + (got[0] & 0xf) * 4;
		if (n >= 40 && th[0] == 0x30 && th[1] == 0x39)
			k++;
	}
	return k;
}

void offload()
{
	int tx = socket(AF_LINK_PACKET, SOCK_RAW, 0);
	int raw =
	    socket(AF_LINK_PACKET, SOCK_RAW, 0x0800); /* IPv4 (network order is native here) */
	int on = 1;
	CHECK(tx >= 0 && raw >= 0 && bind_to(tx, 1) == 0 && bind_to(raw, 1, 0x0800) == 0);
	CHECK(setsockopt(tx, PKT_LEVEL, PKTOPT_VNET_HEADER, &on, 4) == 0);
	segment s[8] = {};

	/* Turned off, the system cuts it. */
	CHECK(set_lo_feature(16, false) == 0);
	int sent = send_large(tx);
	pollfd p = {raw, 1, 0};
	(void)poll(&p, 1, 200);
	int k = collect(raw, s, 8);
	CHECK(sent == 0 && k == 3);
	for (int i = 0; i < k && i < 3; i++) {
		unsigned char want = ACK | (i == 0 ? CWR : 0) | (i == 2 ? PSH | FIN : 0);
		CHECK(s[i].len == MSS && s[i].seq == 7000 + MSS * unsigned(i) &&
		      s[i].id == 100u + unsigned(i) && s[i].flags == want &&
		      s[i].first_byte == (unsigned char)(MSS * unsigned(i) * 7));
	}
	/* Frames between 127/8 addresses that come in without a route are martian unless lo
	 * has "route_localnet" and accepts its own sources ("accept_local"); then a raw IPv4 socket
	 * of protocol 6 gets the three segments. */
	int ip = socket(AF_INET, SOCK_RAW, 6);
	CHECK(ip >= 0);
	sent = send_large(tx);
	(void)poll(&p, 1, 200);
	(void)collect(raw, s, 8);
	CHECK(sent == 0 && raw_segments(ip) == 0);
	CHECK(write_text(LOCALNET, "1") == 0 && write_text(ACCEPT_LOCAL, "1") == 0);
	sent = send_large(tx);
	(void)poll(&p, 1, 200);
	(void)collect(raw, s, 8);
	CHECK(sent == 0 && raw_segments(ip) == 3);
	/* lo as it was: with its own segmentation on, lo takes the untrusted frame whole. */
	CHECK(set_lo_feature(16, true) == 0);
	sent = send_large(tx);
	(void)poll(&p, 1, 200);
	k = collect(raw, s, 8);
	CHECK(sent == 0 && k == 1 && s[0].len == PAYLOAD && s[0].seq == 7000);
	CHECK(raw_segments(ip) == 1);
	CHECK(write_text(LOCALNET, "0") == 0 && write_text(ACCEPT_LOCAL, "0") == 0);
	close(ip);
	close(raw);
	close(tx);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	offload();
	close(nl);
	return check::finish("tcp_offload");
}
