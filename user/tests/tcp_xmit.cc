/*
 * What the IPv4 layer puts on a TCP connection's segments, seen over
 * 127.0.0.1: the socket's mark travels with every segment (so a listener
 * under "tcp_fwmark_accept" gives the accepted socket its SYN's mark), and
 * a capture on lo shows the header the IPv4 layer wrote for each segment:
 * the socket's IP options (record route with 127.0.0.1 recorded), its TOS,
 * DF, and an identification that counts up along the connection. A TCP
 * socket's error queue is read apart from its stream.
 */
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tcp_common.h"

namespace
{

constexpr int SO_MARK = 36, IP_TOS = 1;
/* A packet socket on lo for every protocol sees each frame as it leaves. */
constexpr int AF_LINK_PACKET = 17;
const unsigned short ETH_P_ALL_WIRE = swap16(0x0003);
constexpr unsigned char PKT_TYPE_OUTGOING = 4;

struct packet_addr {
	unsigned short family;
	unsigned short protocol;
	int ifindex;
	unsigned short hatype;
	unsigned char pkttype;
	unsigned char halen;
	unsigned char addr[8];
};
static_assert(sizeof(packet_addr) == 20);
const char *FWMARK = "/proc/sys/net/ipv4/tcp_fwmark_accept";

int mark_of(int fd)
{
	int v = -1;
	unsigned n = sizeof(v);
	return getsockopt(fd, SOL_SOCKET, SO_MARK, &v, &n) == 0 ? v : -1;
}

/* The accepted socket's mark for each setting, client mark and listener mark. */
void fwmark_accept()
{
	const struct {
		const char *setting;
		int client, listener, accepted;
	} cases[] = {
	    {"1", 0x2a, 0, 0x2a}, /* the SYN's mark */
	    {"1", 0, 0, 0},       /* a SYN without one */
	    {"0", 0x2a, 0, 0},    /* the setting off */
	    {"1", 0x2a, 5, 5},    /* the listener's own mark wins */
	    {"0", 0x2a, 5, 5},
	};
	for (const auto &k : cases) {
		CHECK(write_text(FWMARK, k.setting) == 0);
		int l = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in any = inet_addr_of(LOOPBACK, 0);
		CHECK(l >= 0 && set_int(l, SOL_SOCKET, SO_MARK, k.listener) == 0 &&
		      bind(l, &any, sizeof(any)) == 0 && listen(l, 4) == 0);
		int c = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
		CHECK(c >= 0 && set_int(c, SOL_SOCKET, SO_MARK, k.client) == 0 &&
		      connect(c, &to, sizeof(to)) == 0);
		int a = accept4(l, nullptr, nullptr, 0);
		int got = a >= 0 ? mark_of(a) : -2;
		if (!CHECK(got == k.accepted))
			printf("  setting %s, client %#x, listener %#x: accepted %#x\n", k.setting,
			       k.client, k.listener, got);
		/* Data still flows both ways whatever the marks. */
		char b = 0;
		CHECK(a >= 0 && write(c, "m", 1) == 1 && read(a, &b, 1) == 1 && b == 'm');
		CHECK(a >= 0 && write(a, "n", 1) == 1 && read(c, &b, 1) == 1 && b == 'n');
		close(a);
		close(c);
		close(l);
	}
	CHECK(write_text(FWMARK, "0") == 0);
}

struct captured {
	unsigned char ihl, tos, options[40];
	unsigned short frag, id;
	unsigned payload;
};

/* The next outgoing TCP segment from port sport seen by the capture, within about a second. */
bool next_segment(int cap, unsigned short sport, captured *out)
{
	unsigned char f[2048];
	for (int tries = 0; tries < 100;) {
		packet_addr from = {};
		int fl = sizeof(from);
		ssize_t n = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, &from, &fl);
		if (n < 0) {
			tries++;
			(void)poll_one(cap, POLLIN, 10);
			continue;
		}
		if (from.pkttype != PKT_TYPE_OUTGOING || n < 14 + 20 + 20 || f[12] != 0x08 ||
		    f[13] != 0x00)
			continue;
		const unsigned char *ip = f + 14;
		unsigned ihl = (ip[0] & 15) * 4u;
		if (ip[9] != IPPROTO_TCP || n < ssize_t(14 + ihl + 20))
			continue;
		const unsigned char *th = ip + ihl;
		if (((th[0] << 8) | th[1]) != sport)
			continue;
		out->ihl = static_cast<unsigned char>(ihl);
		out->tos = ip[1];
		out->frag = static_cast<unsigned short>((ip[6] << 8) | ip[7]);
		out->id = static_cast<unsigned short>((ip[4] << 8) | ip[5]);
		memcpy(out->options, ip + 20, ihl - 20);
		unsigned total = (ip[2] << 8) | ip[3];
		out->payload = total - ihl - (th[12] >> 4) * 4u;
		return true;
	}
	return false;
}

void segment_headers()
{
	int cap = socket(AF_LINK_PACKET, SOCK_RAW, ETH_P_ALL_WIRE);
	packet_addr lo = {};
	lo.family = AF_LINK_PACKET;
	lo.protocol = ETH_P_ALL_WIRE;
	lo.ifindex = 1;
	CHECK(cap >= 0 && bind(cap, &lo, sizeof(lo)) == 0);
	int l = tcp_listener();
	int c = socket(AF_INET, SOCK_STREAM, 0);
	/* Record route with room for two addresses. */
	const unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	CHECK(c >= 0 && setsockopt(c, SOL_IP, IP_OPTIONS, rr, sizeof(rr)) == 0 &&
	      set_int(c, SOL_IP, IP_TOS, 0x28) == 0 && set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(connect(c, &to, sizeof(to)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0);
	unsigned short sport = port_of(c);
	/* The SYN, then the handshake's last ACK. */
	captured syn = {}, ack = {};
	CHECK(next_segment(cap, sport, &syn) && next_segment(cap, sport, &ack));
	char data[100];
	memset(data, 'x', sizeof(data));
	captured first = {}, second = {};
	CHECK(write(c, data, sizeof(data)) == ssize_t(sizeof(data)));
	CHECK(next_segment(cap, sport, &first));
	char got[200];
	size_t n = 0;
	while (n < sizeof(data)) {
		ssize_t r = read(a, got + n, sizeof(got) - n);
		if (r <= 0)
			break;
		n += size_t(r);
	}
	CHECK(n == sizeof(data) && write(c, data, 50) == 50 && next_segment(cap, sport, &second));
	const captured *all[] = {&syn, &ack, &first, &second};
	for (const captured *s : all) {
		bool ok = s->ihl == 32 && s->options[0] == 7 && s->options[1] == 11 &&
			  s->tos == 0x28 && (s->frag & 0x4000);
		/* The first slot of the route holds 127.0.0.1, the pointer moved past it. */
		ok = ok && s->options[2] == 8 && s->options[3] == 127 && s->options[4] == 0 &&
		     s->options[5] == 0 && s->options[6] == 1;
		if (!CHECK(ok))
			printf("  segment of %u bytes: header %u, TOS %#x, frag %#x, options %u %u "
			       "%u %u\n",
			       s->payload, s->ihl, s->tos, s->frag, s->options[0], s->options[1],
			       s->options[2], s->options[3]);
	}
	CHECK(syn.payload == 0 && first.payload == 100 && second.payload == 50);
	/* One identification counter per connection, moving on with each segment. */
	unsigned short step = static_cast<unsigned short>(second.id - first.id);
	CHECK(step >= 1 && step < 8);
	close(a);
	close(c);
	close(l);
	close(cap);
}

/* MSG_ERRQUEUE on a TCP socket reads the error queue, never the stream: empty, EAGAIN with the
 * data left; a time-stamped send's record comes from it. */
void error_queue()
{
	constexpr int SO_TIMESTAMPING = 37;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_TSONLY = 0x800;
	int l = tcp_listener();
	int c = l >= 0 ? tcp_connect_to(port_of(l)) : -1;
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0 && write(c, "q", 1) == 1 && (poll_one(a, POLLIN, 2000) & POLLIN));
	char in[16] = {};
	error_queue_entry e = read_error_queue(a, in, sizeof(in));
	CHECK(e.n < 0 && errno == EAGAIN);
	CHECK(read(a, in, sizeof(in)) == 1 && in[0] == 'q');
	CHECK(set_int(c, SOL_SOCKET, SO_TIMESTAMPING, int(TX_SOFTWARE | SOFTWARE | OPT_TSONLY)) ==
	      0);
	CHECK(write(c, "r", 1) == 1 && error_pending(c));
	e = read_error_queue(c, in, sizeof(in));
	if (!CHECK(e.n >= 0 && e.level == SOL_IP && e.ee.origin == 4 /* time stamping */))
		printf("  error queue read %ld, level %d, origin %u\n", e.n, e.level,
		       unsigned(e.ee.origin));
	CHECK(read(a, in, sizeof(in)) == 1 && in[0] == 'r');
	close(a);
	close(c);
	close(l);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	fwmark_accept();
	segment_headers();
	error_queue();
	close(nl);
	return check::finish("tcp_xmit");
}
