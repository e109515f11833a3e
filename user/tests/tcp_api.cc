/*
 * TCP's socket options over 127.0.0.1: a table of range checks and read
 * backs (repair, Fast Open, timer and the other level-6 options), repair
 * mode for root (the timestamp clock, the options and window records) and
 * not for the unprivileged, writes to the queue repair mode selects, the
 * saved SYN of a listener's child, the options a listener's children take
 * from it, the connection record TCP_INFO and its prefix, the congestion
 * control by
 * name, the upper-layer protocol option, /proc/net/tcp with its listener,
 * its row width and the congestion-control setting; the metrics cache
 * through the generic netlink family "tcp_metrics": a closed connection's
 * peer is listed and found, deleted, and unknown ones are not found; the
 * zero-copy receive record: its checks, the copy buffer, the skip hint;
 * SO_MAX_PACING_RATE read back and a sender it paces; corked data that
 * leaves by the probe time; TCP_USER_TIMEOUT ending a closed-window stall;
 * path-MTU probing raising the MSS over loopback.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"
#include "tcp_common.h"

namespace
{

constexpr int TCP_MAXSEG = 2, TCP_LINGER2 = 8, TCP_DEFER_ACCEPT = 9, TCP_WINDOW_CLAMP = 10,
	      TCP_INFO = 11, TCP_CONGESTION = 13, TCP_REPAIR = 19, TCP_REPAIR_QUEUE = 20,
	      TCP_QUEUE_SEQ = 21, TCP_ULP = 31, TCP_TX_DELAY = 37, TCP_SYNCNT = 7,
	      TCP_THIN_LINEAR_TIMEOUTS = 16, TCP_THIN_DUPACK = 17, TCP_REPAIR_OPTIONS = 22,
	      TCP_FASTOPEN = 23, TCP_TIMESTAMP = 24, TCP_NOTSENT_LOWAT = 25, TCP_CC_INFO = 26,
	      TCP_SAVE_SYN = 27, TCP_SAVED_SYN = 28, TCP_REPAIR_WINDOW = 29,
	      TCP_FASTOPEN_CONNECT = 30, TCP_FASTOPEN_NO_COOKIE = 34, TCP_ZEROCOPY_RECEIVE = 35,
	      TCP_INQ = 36, TCP_AO_REPAIR = 42, TCP_RTO_MAX_MS = 44, TCP_RTO_MIN_US = 45,
	      TCP_DELACK_MAX_US = 46;
constexpr int TCP_ESTABLISHED = 1;

int get_int(int fd, int name, int *value)
{
	unsigned len = sizeof(*value);
	return getsockopt(fd, SOL_TCP, name, value, &len);
}

/* Options set and read back: the error of a bad value, the value a good one reads as. */
void option_table()
{
	struct {
		const char *what;
		int name, value, err, reads;
	} cases[] = {
	    {"TCP_MAXSEG below 88", TCP_MAXSEG, 87, EINVAL, 0},
	    {"TCP_MAXSEG 88", TCP_MAXSEG, 88, 0, 88},
	    {"TCP_MAXSEG 0 (no limit)", TCP_MAXSEG, 0, 0, 536},
	    {"TCP_MAXSEG above 32767", TCP_MAXSEG, 32768, EINVAL, 0},
	    {"TCP_LINGER2 500 is capped", TCP_LINGER2, 500, 0, 120},
	    {"TCP_LINGER2 0 reads the setting", TCP_LINGER2, 0, 0, 60},
	    {"TCP_LINGER2 negative", TCP_LINGER2, -5, 0, -1},
	    {"TCP_DEFER_ACCEPT 10 as retransmissions", TCP_DEFER_ACCEPT, 10, 0, 15},
	    {"TCP_DEFER_ACCEPT 1", TCP_DEFER_ACCEPT, 1, 0, 1},
	    {"TCP_WINDOW_CLAMP 100 is raised", TCP_WINDOW_CLAMP, 100, 0, 1120},
	    {"TCP_WINDOW_CLAMP 0 when closed", TCP_WINDOW_CLAMP, 0, 0, 0},
	    {"TCP_SYNCNT 0", TCP_SYNCNT, 0, EINVAL, 0},
	    {"TCP_SYNCNT 3", TCP_SYNCNT, 3, 0, 3},
	    {"TCP_REPAIR_QUEUE outside repair", TCP_REPAIR_QUEUE, 1, EPERM, 0},
	    {"TCP_QUEUE_SEQ outside repair", TCP_QUEUE_SEQ, 1000, EPERM, 0},
	    {"TCP_THIN_LINEAR_TIMEOUTS 1", TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1},
	    {"TCP_THIN_LINEAR_TIMEOUTS 2", TCP_THIN_LINEAR_TIMEOUTS, 2, EINVAL, 0},
	    {"TCP_THIN_DUPACK is taken and reads 0", TCP_THIN_DUPACK, 1, 0, 0},
	    {"TCP_REPAIR_OPTIONS outside repair", TCP_REPAIR_OPTIONS, 0, EINVAL, 0},
	    {"TCP_REPAIR_WINDOW outside repair", TCP_REPAIR_WINDOW, 0, EPERM, 0},
	    {"TCP_TIMESTAMP outside repair", TCP_TIMESTAMP, 1000, EPERM, 0},
	    {"TCP_FASTOPEN 5", TCP_FASTOPEN, 5, 0, 5},
	    {"TCP_FASTOPEN negative", TCP_FASTOPEN, -1, EINVAL, 0},
	    {"TCP_FASTOPEN_CONNECT 1", TCP_FASTOPEN_CONNECT, 1, 0, 1},
	    {"TCP_FASTOPEN_CONNECT 2", TCP_FASTOPEN_CONNECT, 2, EINVAL, 0},
	    {"TCP_FASTOPEN_NO_COOKIE 1", TCP_FASTOPEN_NO_COOKIE, 1, 0, 1},
	    {"TCP_NOTSENT_LOWAT 16384", TCP_NOTSENT_LOWAT, 16384, 0, 16384},
	    {"TCP_SAVE_SYN 1", TCP_SAVE_SYN, 1, 0, 1},
	    {"TCP_TX_DELAY 10000", TCP_TX_DELAY, 10000, 0, 10000},
	    {"TCP_TX_DELAY 2^28", TCP_TX_DELAY, 1 << 28, EINVAL, 0},
	    {"TCP_TX_DELAY negative", TCP_TX_DELAY, -1, EINVAL, 0},
	    {"TCP_SAVE_SYN 3", TCP_SAVE_SYN, 3, EINVAL, 0},
	    {"TCP_INQ 1", TCP_INQ, 1, 0, 1},
	    {"TCP_INQ 2", TCP_INQ, 2, EINVAL, 0},
	    {"TCP_AO_REPAIR", TCP_AO_REPAIR, 0, ENOPROTOOPT, 0},
	    {"TCP_RTO_MAX_MS 5000", TCP_RTO_MAX_MS, 5000, 0, 5000},
	    {"TCP_RTO_MAX_MS below 1 s", TCP_RTO_MAX_MS, 999, EINVAL, 0},
	    {"TCP_RTO_MIN_US 50 ms", TCP_RTO_MIN_US, 50000, 0, 50000},
	    {"TCP_RTO_MIN_US below 2 ticks", TCP_RTO_MIN_US, 1000, EINVAL, 0},
	    {"TCP_DELACK_MAX_US 10 ms", TCP_DELACK_MAX_US, 10000, 0, 10000},
	    {"TCP_DELACK_MAX_US above 200 ticks", TCP_DELACK_MAX_US, 300000, EINVAL, 0},
	    {"an unknown option", 47, 1, ENOPROTOOPT, 0},
	};
	for (auto &c : cases) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		int r = set_int(s, SOL_TCP, c.name, c.value);
		int got = -12345;
		bool ok = c.err ? r < 0 && errno == c.err
				: r == 0 && get_int(s, c.name, &got) == 0 && got == c.reads;
		if (!CHECK(ok))
			printf("  %s: set %d, errno %d, read %d\n", c.what, r, r ? errno : 0, got);
		close(s);
	}
	/* Nothing is queued for repair: reading the selection outside repair mode is refused. */
	int s = socket(AF_INET, SOCK_STREAM, 0);
	int v;
	CHECK(get_int(s, TCP_REPAIR_QUEUE, &v) < 0 && errno == EINVAL);
	CHECK(get_int(s, TCP_REPAIR, &v) == 0 && v == 0);
	/* No congestion algorithm here keeps an information record. */
	char info[64];
	unsigned len = sizeof(info);
	CHECK(getsockopt(s, SOL_TCP, TCP_CC_INFO, info, &len) == 0 && len == 0);
	/* A clamp of 0 is only for a closed socket. */
	int l = tcp_listener();
	CHECK(set_int(l, SOL_TCP, TCP_WINDOW_CLAMP, 0) < 0 && errno == EINVAL);
	close(l);
	close(s);
	/* SO_RCVBUF clamps the window to what the buffer holds: 8192 bytes are doubled, and half
	 * of the buffer is window. */
	int b = socket(AF_INET, SOCK_STREAM, 0);
	int clamp = -1;
	CHECK(b >= 0 && set_int(b, SOL_SOCKET, SO_RCVBUF, 8192) == 0 &&
	      get_int(b, TCP_WINDOW_CLAMP, &clamp) == 0 && clamp == 8192);
	close(b);
}

/* The accepted end's window clamp (TCP_WINDOW_CLAMP) and the receive threshold TCP_INFO shows,
 * for a listener whose segments are at most mss bytes. */
bool accepted_clamp(int mss, int *clamp, unsigned *threshold)
{
	int l = tcp_listener();
	if (l < 0 || set_int(l, SOL_TCP, TCP_MAXSEG, mss) != 0)
		return false;
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	unsigned char info[280] = {};
	unsigned len = sizeof(info);
	bool ok = a >= 0 && get_int(a, TCP_WINDOW_CLAMP, clamp) == 0 &&
		  getsockopt(a, SOL_TCP, TCP_INFO, info, &len) == 0;
	memcpy(threshold, info + 64, 4);
	close(a);
	close(c);
	close(l);
	return ok;
}

/* "tcp_app_win": 31 keeps one segment of the window back from the clamp at transfer start, 0
 * keeps nothing back. */
void application_window()
{
	const char *APP_WIN = "/proc/sys/net/ipv4/tcp_app_win";
	char old[16] = {};
	CHECK(read_text(APP_WIN, old, sizeof(old)) > 0 && atoi(old) == 31);
	int kept = 0, whole = 0;
	unsigned kept_threshold = 0, whole_threshold = 0;
	CHECK(accepted_clamp(1000, &kept, &kept_threshold));
	CHECK(write_text(APP_WIN, "0") == 0);
	CHECK(accepted_clamp(1000, &whole, &whole_threshold));
	CHECK(write_text(APP_WIN, "31") == 0);
	CHECK(kept > 0 && kept + 1000 == whole);
	/* The threshold starts at the window the SYN-ACK offered, within each clamp. */
	if (!CHECK(kept_threshold > 0 && kept_threshold <= unsigned(kept) &&
		   whole_threshold >= kept_threshold && whole_threshold <= unsigned(whole)))
		printf("  thresholds %u and %u, clamps %d and %d\n", kept_threshold,
		       whole_threshold, kept, whole);
}

/* A listener with TCP_SAVE_SYN 1: its child hands out the SYN's IPv4 and TCP headers once. */
void saved_syn()
{
	int l = tcp_listener();
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_SAVE_SYN, 1) == 0);
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	unsigned char syn[128] = {};
	unsigned len = 8;
	CHECK(a >= 0 && getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len) < 0 && errno == EINVAL &&
	      len >= 40);
	unsigned want = len;
	len = sizeof(syn);
	bool ok = getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len) == 0 && len == want;
	/* IPv4 of 20 bytes, protocol 6, then a TCP header with SYN alone and its options. */
	CHECK(ok && syn[0] == 0x45 && syn[9] == 6 && (syn[20 + 13] & 0x12) == 0x02 &&
	      20u + (syn[20 + 12] >> 4) * 4u == want);
	len = sizeof(syn);
	CHECK(getsockopt(a, SOL_TCP, TCP_SAVED_SYN, syn, &len) == 0 && len == 0);
	/* The connecting side saved nothing. */
	len = sizeof(syn);
	CHECK(getsockopt(c, SOL_TCP, TCP_SAVED_SYN, syn, &len) == 0 && len == 0);
	close(a);
	close(c);
	close(l);
}

/* What a listener's user set is its accepted connections' too: socket- and TCP-level options
 * read back on the accepted socket. */
void listener_options_inherited()
{
	constexpr int SO_KEEPALIVE = 9, TCP_CORK = 3, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5,
		      TCP_KEEPCNT = 6, TCP_USER_TIMEOUT = 18;
	struct {
		const char *what;
		int level, name, value;
	} options[] = {
	    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
	    {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE, 1},
	    {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, 9},
	    {"TCP_NODELAY", SOL_TCP, TCP_NODELAY, 1},
	    {"TCP_CORK", SOL_TCP, TCP_CORK, 1},
	    {"TCP_KEEPIDLE", SOL_TCP, TCP_KEEPIDLE, 77},
	    {"TCP_KEEPINTVL", SOL_TCP, TCP_KEEPINTVL, 11},
	    {"TCP_KEEPCNT", SOL_TCP, TCP_KEEPCNT, 4},
	    {"TCP_USER_TIMEOUT", SOL_TCP, TCP_USER_TIMEOUT, 5000},
	    {"TCP_NOTSENT_LOWAT", SOL_TCP, TCP_NOTSENT_LOWAT, 1234},
	    {"TCP_THIN_LINEAR_TIMEOUTS", SOL_TCP, TCP_THIN_LINEAR_TIMEOUTS, 1},
	    {"TCP_INQ", SOL_TCP, TCP_INQ, 1},
	    {"TCP_RTO_MAX_MS", SOL_TCP, TCP_RTO_MAX_MS, 5000},
	    {"TCP_RTO_MIN_US", SOL_TCP, TCP_RTO_MIN_US, 50000},
	    {"TCP_DELACK_MAX_US", SOL_TCP, TCP_DELACK_MAX_US, 10000},
	    {"TCP_WINDOW_CLAMP", SOL_TCP, TCP_WINDOW_CLAMP, 20000},
	};
	int l = tcp_listener();
	CHECK(l >= 0);
	for (auto &o : options)
		if (!CHECK(set_int(l, o.level, o.name, o.value) == 0))
			printf("  %s on the listener: errno %d\n", o.what, errno);
	struct {
		int onoff, seconds;
	} lg = {1, 3}, got = {};
	CHECK(setsockopt(l, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
	/* The client's TTL of 33 becomes the accepted socket's multicast TTL. */
	constexpr int IP_MULTICAST_TTL = 33;
	int c = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(c >= 0 && set_int(c, SOL_IP, IP_TTL, 33) == 0 && connect(c, &at, sizeof(at)) == 0);
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	if (!CHECK(a >= 0))
		printf("  connect %d, then errno %d\n", c, errno);
	for (auto &o : options) {
		int v = -1;
		unsigned len = sizeof(v);
		if (!CHECK(getsockopt(a, o.level, o.name, &v, &len) == 0 && v == o.value))
			printf("  %s of the accepted socket: %d, the listener's %d\n", o.what, v,
			       o.value);
	}
	unsigned len = sizeof(got);
	CHECK(getsockopt(a, SOL_SOCKET, SO_LINGER, &got, &len) == 0 && got.onoff == 1 &&
	      got.seconds == 3);
	int ttl = -1;
	len = sizeof(ttl);
	CHECK(getsockopt(a, SOL_IP, IP_MULTICAST_TTL, &ttl, &len) == 0 && ttl == 33);
	close(a);
	close(c);
	close(l);
}

/* TCP_INQ: each read carries what is left to read; TCP_NOTSENT_LOWAT: unsent (corked) bytes at
 * the mark make the socket unwritable. */
void inq_and_unsent_mark()
{
	constexpr int TCP_CORK = 3;
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0 && set_int(a, SOL_TCP, TCP_INQ, 1) == 0);
	CHECK(write(c, "0123456789", 10) == 10 && poll_one(a, POLLIN, 1000));
	struct {
		unsigned want, left;
	} reads[] = {{4, 6}, {6, 0}};
	for (auto &r : reads) {
		char data[16], control[64];
		iovec v = {data, r.want};
		msghdr m = {};
		m.msg_iov = &v;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof(control);
		int inq = -1;
		bool ok = recvmsg(a, &m, 0) == ssize_t(r.want) && m.msg_controllen >= CMSG_SPACE(4);
		cmsghdr *h = reinterpret_cast<cmsghdr *>(control);
		if (ok && h->cmsg_level == SOL_TCP && h->cmsg_type == TCP_INQ)
			memcpy(&inq, CMSG_DATA(h), 4);
		if (!CHECK(ok && inq == int(r.left)))
			printf("  TCP_INQ after %u bytes: %d\n", r.want, inq);
	}
	CHECK(set_int(c, SOL_TCP, TCP_CORK, 1) == 0 && write(c, "x", 1) == 1);
	CHECK(poll_one(c, POLLOUT, 0) & POLLOUT);
	CHECK(set_int(c, SOL_TCP, TCP_NOTSENT_LOWAT, 1) == 0 &&
	      !(poll_one(c, POLLOUT, 0) & POLLOUT));
	/* poll counts unsent bytes twice against the mark: one byte needs a mark above 2. */
	CHECK(set_int(c, SOL_TCP, TCP_NOTSENT_LOWAT, 2) == 0 &&
	      !(poll_one(c, POLLOUT, 0) & POLLOUT));
	CHECK(set_int(c, SOL_TCP, TCP_NOTSENT_LOWAT, 3) == 0 &&
	      (poll_one(c, POLLOUT, 0) & POLLOUT));
	close(a);
	close(c);
	close(l);
}

/* SO_TIMESTAMPNS: a read carries the receive time of the last buffer it took, in real time;
 * without the option no stamp comes. */
void receive_stamps()
{
	constexpr int SO_TIMESTAMPNS_OLD = 35;
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0);
	for (int stamped = 0; stamped < 2; stamped++) {
		CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPNS_OLD, stamped) == 0);
		timespec before = {}, after = {};
		CHECK(clock_gettime(CLOCK_REALTIME, &before) == 0);
		CHECK(write(c, "stamp", 5) == 5 && poll_one(a, POLLIN, 1000));
		char data[8], control[64] = {};
		iovec v = {data, sizeof(data)};
		msghdr m = {};
		m.msg_iov = &v;
		m.msg_iovlen = 1;
		m.msg_control = control;
		m.msg_controllen = sizeof(control);
		bool ok = recvmsg(a, &m, MSG_DONTWAIT) == 5;
		CHECK(clock_gettime(CLOCK_REALTIME, &after) == 0);
		cmsghdr *h = reinterpret_cast<cmsghdr *>(control);
		if (!stamped) {
			CHECK(ok && m.msg_controllen == 0);
			continue;
		}
		int ts[2] = {};
		if (ok && m.msg_controllen >= CMSG_SPACE(8) && h->cmsg_level == SOL_SOCKET &&
		    h->cmsg_type == SO_TIMESTAMPNS_OLD && h->cmsg_len == CMSG_LEN(8))
			memcpy(ts, CMSG_DATA(h), 8);
		long long at = ts[0] * 1000000000ll + ts[1];
		if (!CHECK(at >= before.tv_sec * 1000000000ll + before.tv_nsec &&
			   at <= after.tv_sec * 1000000000ll + after.tv_nsec))
			printf("  stamp %d.%09d outside %ld.%09ld..%ld.%09ld\n", ts[0], ts[1],
			       before.tv_sec, before.tv_nsec, after.tv_sec, after.tv_nsec);
	}
	close(a);
	close(c);
	close(l);
}

/* Root in repair mode may pick a queue; an unprivileged user may not enter it. */
void repair_mode()
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	int v = -1;
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR, 1) == 0 && get_int(s, TCP_REPAIR, &v) == 0 && v == 1);
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR_QUEUE, 3) < 0 && errno == EINVAL);
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR_QUEUE, 2) == 0);
	CHECK(set_int(s, SOL_TCP, TCP_QUEUE_SEQ, 1000) == 0 && get_int(s, TCP_QUEUE_SEQ, &v) == 0 &&
	      v == 1000);
	/* Leaving repair mode leaves no queue selected: the sequence cannot be set. */
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR, -1) == 0);
	CHECK(set_int(s, SOL_TCP, TCP_QUEUE_SEQ, 2000) < 0 && errno == EPERM);
	CHECK(get_int(s, TCP_QUEUE_SEQ, &v) < 0 && errno == EINVAL);
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR, 2) < 0 && errno == EINVAL);
	/* In repair mode the timestamp clock is set; options need an established connection. */
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR, 1) == 0);
	CHECK(set_int(s, SOL_TCP, TCP_TIMESTAMP, 1000000) == 0 &&
	      get_int(s, TCP_TIMESTAMP, &v) == 0 && v >= 1000000 && v < 1001000);
	unsigned pairs[2] = {2, 1400};
	CHECK(setsockopt(s, SOL_TCP, TCP_REPAIR_OPTIONS, pairs, sizeof(pairs)) < 0 &&
	      errno == EPERM);
	unsigned window[5] = {};
	unsigned wlen = 16;
	CHECK(getsockopt(s, SOL_TCP, TCP_REPAIR_WINDOW, window, &wlen) < 0 && errno == EINVAL);
	wlen = sizeof(window);
	CHECK(getsockopt(s, SOL_TCP, TCP_REPAIR_WINDOW, window, &wlen) == 0);
	CHECK(setsockopt(s, SOL_TCP, TCP_REPAIR_WINDOW, window, 16) < 0 && errno == EINVAL);
	CHECK(set_int(s, SOL_TCP, TCP_REPAIR, 0) == 0);
	int l = tcp_listener();
	CHECK(set_int(l, SOL_TCP, TCP_REPAIR, 1) < 0 && errno == EPERM);
	close(l);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		int t = socket(AF_INET, SOCK_STREAM, 0);
		if (!(set_int(t, SOL_TCP, TCP_REPAIR, 1) < 0 && errno == EPERM))
			_exit(3);
		/* An unprivileged caller finds no upper-layer protocol either. */
		_exit(setsockopt(t, SOL_TCP, TCP_ULP, "any", 3) < 0 && errno == ENOENT ? 0 : 4);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	      WEXITSTATUS(status) == 0);
	close(s);
}

/*
 * Repair mode on live connections: a write with no queue selected is
 * refused; with the receive queue it becomes data the socket itself reads;
 * with the send queue it is taken as already sent, so nothing reaches the
 * peer until repair ends and the retransmission timer sends it. Reading in
 * repair mode only peeks: the send queue gives what is still to be
 * delivered, in order and within the buffer; no queue selected is refused.
 */
void repair_queues()
{
	constexpr int TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0 && set_int(c, SOL_TCP, TCP_REPAIR, 1) == 0);
	CHECK(write(c, "x", 1) < 0 && errno == EINVAL);
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0);
	CHECK(write(c, "restored", 8) == 8);
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, -1) == 0);
	char got[16] = {};
	CHECK(poll_one(c, POLLIN, 0) & POLLIN);
	CHECK(read(c, got, sizeof(got)) == 8 && memcmp(got, "restored", 8) == 0);
	close(a);
	close(c);
	c = tcp_connect_to(port_of(l));
	a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0 && set_int(c, SOL_TCP, TCP_REPAIR, 1) == 0 &&
	      set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0);
	CHECK(write(c, "hello", 5) == 5 && write(c, "world", 5) == 5);
	CHECK(poll_one(a, POLLIN, 50) == 0);
	struct {
		const char *what;
		int queue, flags;
		unsigned len;
		int result; /* bytes, or -errno */
		const char *bytes;
	} reads[] = {
	    {"send queue", TCP_SEND_QUEUE, MSG_PEEK | MSG_DONTWAIT, 16, 10, "helloworld"},
	    {"send queue, short buffer", TCP_SEND_QUEUE, MSG_PEEK, 7, 7, "hellowo"},
	    {"send queue, empty buffer", TCP_SEND_QUEUE, MSG_PEEK, 0, 0, ""},
	    {"without MSG_PEEK", TCP_SEND_QUEUE, MSG_DONTWAIT, 16, -EPERM, nullptr},
	    {"receive queue, nothing received", TCP_RECV_QUEUE, MSG_PEEK | MSG_DONTWAIT, 16,
	     -EAGAIN, nullptr},
	    {"no queue selected", 0, MSG_PEEK | MSG_DONTWAIT, 16, -EINVAL, nullptr},
	    {"again, unchanged", TCP_SEND_QUEUE, MSG_PEEK | MSG_DONTWAIT, 16, 10, "helloworld"},
	};
	for (auto &r : reads) {
		memset(got, 0, sizeof(got));
		errno = 0;
		int n = set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, r.queue) == 0
			    ? int(recv(c, got, r.len, r.flags))
			    : -1000;
		int result = n < 0 && n != -1000 ? -errno : n;
		if (!CHECK(result == r.result &&
			   (!r.bytes || memcmp(got, r.bytes, strlen(r.bytes)) == 0)))
			printf("  %s: %d (%.16s)\n", r.what, result, got);
	}
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, 0) == 0);
	memset(got, 0, sizeof(got));
	unsigned have = 0;
	while (have < 10 && (poll_one(a, POLLIN, 5000) & POLLIN)) {
		int n = int(read(a, got + have, sizeof(got) - have));
		if (n <= 0)
			break;
		have += unsigned(n);
	}
	CHECK(have == 10 && memcmp(got, "helloworld", 10) == 0);
	close(a);
	close(c);
	close(l);
}

/*
 * A connection moved to a new socket: closing the old one in repair mode
 * sends nothing to the peer; the new socket, bound to the same address and
 * given the sequences, options and windows, connects at once without a SYN
 * and carries data both ways once repair ends. A disconnect in repair mode
 * leaves ECONNABORTED and again tells the peer nothing.
 */
void repair_restore()
{
	constexpr int TCP_RECV_QUEUE = 1, TCP_SEND_QUEUE = 2;
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	int snd_seq = 0, rcv_seq = 0, ts = 0;
	unsigned char info[280] = {};
	unsigned window[5] = {}, len = sizeof(info), wlen = sizeof(window);
	sockaddr_in self = {}, peer = {};
	int alen = sizeof(self);
	CHECK(a >= 0 && getsockname(c, &self, &alen) == 0);
	alen = sizeof(peer);
	CHECK(getpeername(c, &peer, &alen) == 0);
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, info, &len) == 0 && (info[5] & 0x04));
	CHECK(set_int(c, SOL_TCP, TCP_REPAIR, 1) == 0 &&
	      set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0 &&
	      get_int(c, TCP_QUEUE_SEQ, &snd_seq) == 0 &&
	      set_int(c, SOL_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0 &&
	      get_int(c, TCP_QUEUE_SEQ, &rcv_seq) == 0 && get_int(c, TCP_TIMESTAMP, &ts) == 0);
	/* The largest window the peer offered includes the SYN-ACK's. */
	CHECK(getsockopt(c, SOL_TCP, TCP_REPAIR_WINDOW, window, &wlen) == 0 && window[1] > 0 &&
	      window[2] >= window[1]);
	close(c);
	CHECK(poll_one(a, POLLIN, 50) == 0); /* no FIN, no reset */

	int n = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR, 1) == 0 && bind(n, &self, sizeof(self)) == 0);
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE) == 0 &&
	      set_int(n, SOL_TCP, TCP_QUEUE_SEQ, snd_seq) == 0 &&
	      set_int(n, SOL_TCP, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE) == 0 &&
	      set_int(n, SOL_TCP, TCP_QUEUE_SEQ, rcv_seq) == 0 &&
	      set_int(n, SOL_TCP, TCP_TIMESTAMP, ts) == 0);
	CHECK(connect(n, &peer, sizeof(peer)) == 0);
	len = sizeof(info);
	unsigned char now[280] = {};
	CHECK(getsockopt(n, SOL_TCP, TCP_INFO, now, &len) == 0 && now[0] == TCP_ESTABLISHED);
	unsigned opts[8] = {2, 0, 3, 0, 4, 0, 8, 0};
	memcpy(&opts[1], info + 16, 4);                    /* MSS */
	opts[3] = (info[6] >> 4) | (info[6] & 0x0f) << 16; /* send | receive scale << 16 */
	CHECK(setsockopt(n, SOL_TCP, TCP_REPAIR_OPTIONS, opts, sizeof(opts)) == 0);
	CHECK(setsockopt(n, SOL_TCP, TCP_REPAIR_WINDOW, window, sizeof(window)) == 0);
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR, 0) == 0);
	char got[16] = {};
	CHECK(write(n, "moved", 5) == 5 && poll_one(a, POLLIN, 5000) & POLLIN);
	CHECK(recv(a, got, sizeof(got), MSG_DONTWAIT) == 5 && memcmp(got, "moved", 5) == 0);
	memset(got, 0, sizeof(got));
	CHECK(write(a, "back", 4) == 4 && poll_one(n, POLLIN, 5000) & POLLIN);
	CHECK(recv(n, got, sizeof(got), MSG_DONTWAIT) == 4 && memcmp(got, "back", 4) == 0);

	int err = 0;
	unsigned elen = sizeof(err);
	sockaddr_in none = {};
	none.family = AF_UNSPEC;
	CHECK(set_int(n, SOL_TCP, TCP_REPAIR, 1) == 0 && connect(n, &none, sizeof(none)) == 0);
	CHECK(getsockopt(n, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == ECONNABORTED);
	CHECK(poll_one(a, POLLIN, 50) == 0);
	close(n);
	close(a);
	close(l);
}

/* TCP_INFO of a connection: the whole record, and a prefix for a short buffer. */
void connection_record()
{
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(c >= 0 && a >= 0);
	unsigned char full[300] = {}, part[100] = {};
	unsigned len = sizeof(full);
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, full, &len) == 0 && len == 280);
	CHECK(full[0] == TCP_ESTABLISHED && full[1] == 0);
	unsigned mss, cwnd;
	memcpy(&mss, full + 16, 4);
	memcpy(&cwnd, full + 80, 4);
	CHECK(mss > 0 && cwnd == 10);
	len = sizeof(part);
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, part, &len) == 0 && len == 100);
	CHECK(part[0] == TCP_ESTABLISHED && memcmp(part + 16, full + 16, 4) == 0 &&
	      memcmp(part + 80, full + 80, 4) == 0);
	/* After an exchange: the minimum RTT (a tick at least, on this clock) and the delivered
	 * segments. */
	char echo[8];
	CHECK(write(c, "ping", 4) == 4 && read(a, echo, sizeof(echo)) == 4 &&
	      write(a, "pong", 4) == 4 && read(c, echo, sizeof(echo)) == 4);
	len = sizeof(full);
	unsigned min_rtt = 0, delivered = 0;
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, full, &len) == 0);
	memcpy(&min_rtt, full + 148, 4);
	memcpy(&delivered, full + 192, 4);
	CHECK(min_rtt >= 1000 && min_rtt < 1000000 && delivered >= 1);
	/* The pacing rate after an ACK: MSS x cwnd per smoothed RTT at twice the rate in slow
	 * start (within the RTT's rounding), its ceiling unlimited. */
	unsigned long long pacing = 0, max_pacing = 0;
	unsigned rtt = 0;
	memcpy(&pacing, full + 104, 8);
	memcpy(&max_pacing, full + 112, 8);
	memcpy(&mss, full + 16, 4);
	memcpy(&rtt, full + 68, 4);
	memcpy(&cwnd, full + 80, 4);
	unsigned long long expect = 2000000ull * mss * cwnd;
	CHECK(pacing != 0 && pacing != ~0ull && max_pacing == ~0ull && rtt > 0);
	CHECK(pacing * rtt <= expect && pacing * (rtt + 1) * 10 >= expect * 9);
	/* The congestion control: "cubic" by default, "reno" when chosen, unknown names refused. */
	char name[16] = {};
	len = sizeof(name);
	CHECK(getsockopt(c, SOL_TCP, TCP_CONGESTION, name, &len) == 0 &&
	      strcmp(name, "cubic") == 0);
	CHECK(setsockopt(c, SOL_TCP, TCP_CONGESTION, "reno", 4) == 0);
	len = sizeof(name);
	CHECK(getsockopt(c, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(setsockopt(c, SOL_TCP, TCP_CONGESTION, "vegas", 5) < 0 && errno == ENOENT);
	/* No upper-layer protocol exists. */
	CHECK(setsockopt(c, SOL_TCP, TCP_ULP, "x", 1) < 0 && errno == ENOENT);
	CHECK(setsockopt(c, SOL_TCP, TCP_ULP, "", 0) < 0 && errno == EINVAL);
	len = sizeof(name);
	CHECK(getsockopt(c, SOL_TCP, TCP_ULP, name, &len) == 0 && len == 0);
	char list[32] = {};
	/* No names: the setting reads empty (a lone newline at most). */
	CHECK(read_text("/proc/sys/net/ipv4/tcp_available_ulp", list, sizeof(list)) >= 0 &&
	      (list[0] == 0 || strcmp(list, "\n") == 0));
	/* Still a working connection. */
	char b = 0;
	CHECK(write(c, "k", 1) == 1 && read(a, &b, 1) == 1 && b == 'k');
	close(a);
	close(c);
	close(l);
}

/* 1 MB from c to a in 64 KB writes (pause_ms between them) to a reader in a child process,
 * until the peer acknowledged it all: info then holds c's TCP_INFO. The listener l and c are
 * closed in the child. */
struct megabyte_run {
	pid_t reader;
	bool sent, acked;
};
megabyte_run send_megabyte(int l, int c, int a, int pause_ms, unsigned char *info)
{
	megabyte_run r = {fork(), true, false};
	if (r.reader == 0) {
		/* Only the reading end here, so the sender's close ends the stream. */
		close(c);
		close(l);
		static char sink[65536];
		long total = 0;
		for (ssize_t n; (n = read(a, sink, sizeof(sink))) > 0;)
			total += n;
		_exit(total == 16 * 65536 ? 0 : 1);
	}
	static char chunk[65536];
	memset(chunk, 'd', sizeof(chunk));
	for (int i = 0; i < 16; i++) {
		r.sent = r.sent && write(c, chunk, sizeof(chunk)) == ssize_t(sizeof(chunk));
		if (pause_ms)
			(void)poll_one(c, 0, pause_ms);
	}
	/* Wait (bounded) until the peer acknowledged everything. */
	unsigned unacked = 1;
	for (int tries = 0; tries < 200 && unacked; tries++) {
		unsigned len = 280;
		if (getsockopt(c, SOL_TCP, TCP_INFO, info, &len) != 0)
			break;
		memcpy(&unacked, info + 24, 4);
		if (unacked)
			(void)poll_one(c, 0, 10);
	}
	r.acked = unacked == 0;
	return r;
}

/* The end of a send_megabyte: c closed, the reader's verdict. */
bool reader_got_megabyte(int c, const megabyte_run &r)
{
	close(c);
	int status = -1;
	return r.reader > 0 && waitpid(r.reader, &status, 0) == r.reader && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

/* The delivery rate TCP_INFO shows: none before any data, then, after 1 MB went over the
 * connection in 64 KB writes, a rate of the segments delivered per sampled interval. */
void delivery_rate()
{
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(c >= 0 && a >= 0);
	unsigned char info[280] = {};
	unsigned len = sizeof(info);
	unsigned long long rate = 1;
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, info, &len) == 0);
	memcpy(&rate, info + 160, 8);
	CHECK(rate == 0);
	megabyte_run run = send_megabyte(l, c, a, 0, info);
	CHECK(run.sent && run.acked);
	unsigned mss = 0, delivered = 0, rehashes = 1;
	memcpy(&rate, info + 160, 8);
	memcpy(&mss, info + 16, 4);
	memcpy(&delivered, info + 192, 4);
	memcpy(&rehashes, info + 236, 4);
	/* At least one segment a second, and no more than a whole transfer in a microsecond. */
	CHECK(rate >= mss && rate <= 1000000ull * 16 * 65536);
	CHECK(delivered >= 16 && rehashes == 0);
	CHECK(reader_got_megabyte(c, run));
	close(a);
	close(l);
}

/* The receiver's side of TCP_INFO after 1 MB: its RTT estimate, taken from the timestamps
 * the sender echoes (the writes a few milliseconds apart, so that the millisecond clock
 * sees the time between an ACK and the data after it), and the space its reader took. */
void receiver_record()
{
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(c >= 0 && a >= 0);
	unsigned char info[280] = {};
	megabyte_run run = send_megabyte(l, c, a, 3, info);
	CHECK(run.sent && run.acked);
	unsigned len = sizeof(info), rcv_rtt = 0, rcv_space = 0;
	CHECK(getsockopt(a, SOL_TCP, TCP_INFO, info, &len) == 0);
	memcpy(&rcv_rtt, info + 92, 4);
	memcpy(&rcv_space, info + 96, 4);
	if (!CHECK(rcv_rtt > 0 && rcv_rtt < 1000000 && rcv_space > 0))
		printf("  receiver RTT %u us, receive space %u\n", rcv_rtt, rcv_space);
	CHECK(reader_got_megabyte(c, run));
	close(a);
	close(l);
}

long long now_ns()
{
	timespec t = {};
	return clock_gettime(CLOCK_MONOTONIC, &t) == 0 ? t.tv_sec * 1000000000ll + t.tv_nsec : -1;
}

/*
 * SO_MAX_PACING_RATE: unlimited at first, read back in 32 and 64 bits (a
 * 64-bit ceiling reads as all ones in 32), too short a value refused; a
 * ceiling caps TCP_INFO's pacing rate and spaces the sender: 40 segments
 * of 1000 bytes at 50000 bytes a second take at least 300 ms after the
 * first ten (half of each 20 ms gap at least).
 */
void paced_sends()
{
	constexpr int SO_MAX_PACING_RATE = 47;
	int l = tcp_listener();
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l >= 0 && c >= 0 && set_int(c, SOL_TCP, TCP_MAXSEG, 1000) == 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(connect(c, &to, sizeof(to)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0);
	unsigned r32 = 0;
	unsigned long long r64 = 0;
	unsigned len = sizeof(r32);
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r32, &len) == 0 && len == 4 &&
	      r32 == ~0u);
	len = sizeof(r64);
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r64, &len) == 0 && len == 8 &&
	      r64 == ~0ull);
	short tiny = 1;
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &tiny, sizeof(tiny)) < 0 &&
	      errno == EINVAL);
	r64 = 5000000000ull;
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r64, sizeof(r64)) == 0);
	len = sizeof(r32);
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r32, &len) == 0 && r32 == ~0u);
	r64 = 0;
	len = sizeof(r64);
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r64, &len) == 0 &&
	      r64 == 5000000000ull);
	r32 = 50000;
	CHECK(setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r32, sizeof(r32)) == 0);
	len = sizeof(r64);
	CHECK(getsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &r64, &len) == 0 && r64 == 50000);
	static char out[40000], in[40000];
	memset(out, 'p', sizeof(out));
	long long t0 = now_ns();
	CHECK(write(c, out, sizeof(out)) == int(sizeof(out)));
	unsigned got = 0;
	while (got < sizeof(in)) {
		int n = int(read(a, in + got, sizeof(in) - got));
		if (n <= 0)
			break;
		got += unsigned(n);
	}
	long long took = now_ns() - t0;
	CHECK(got == sizeof(in) && in[0] == 'p' && in[sizeof(in) - 1] == 'p');
	CHECK(took >= 300000000ll);
	if (took < 300000000ll)
		printf("paced_sends: 40000 bytes at 50000 bytes a second took %lld ns\n", took);
	unsigned char info[280] = {};
	len = sizeof(info);
	unsigned long long pacing = 0, max_pacing = 0;
	CHECK(getsockopt(c, SOL_TCP, TCP_INFO, info, &len) == 0);
	memcpy(&pacing, info + 104, 8);
	memcpy(&max_pacing, info + 112, 8);
	CHECK(max_pacing == 50000 && pacing <= 50000);
	close(a);
	close(c);
	close(l);
}

/* Milliseconds until fd is readable (at most limit), from t0 (now_ns's clock); -1 when not. */
long long ms_until_readable(int fd, long long t0, int limit)
{
	if (!(poll_one(fd, POLLIN, limit) & POLLIN))
		return -1;
	return (now_ns() - t0) / 1000000;
}

/*
 * Data that cannot leave on an idle connection: held by TCP_CORK or by
 * one send with MSG_MORE, it waits no longer than the probe time
 * (max(RTO, 200 ms)) although nothing more comes; taking the cork off
 * sends at once.
 */
void corked_data_leaves()
{
	constexpr int TCP_CORK = 3, MSG_MORE = 0x8000;
	struct {
		const char *what;
		bool cork;
		int flags;
	} cases[] = {{"TCP_CORK", true, 0}, {"one send with MSG_MORE", false, MSG_MORE}};
	char b[8];
	for (auto &k : cases) {
		int l = tcp_listener();
		int c = tcp_connect_to(port_of(l));
		int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
		CHECK(c >= 0 && a >= 0 && set_int(c, SOL_TCP, TCP_CORK, k.cork) == 0);
		long long t0 = now_ns();
		CHECK(send(c, "held", 4, k.flags) == 4);
		bool early = poll_one(a, POLLIN, 50) & POLLIN;
		long long ms = ms_until_readable(a, t0, 1000);
		if (!CHECK(!early && ms >= 150 && ms <= 400))
			printf("  %s: the bytes arrived after %lld ms%s\n", k.what, ms,
			       early ? " (within 50 ms)" : "");
		CHECK(recv(a, b, sizeof(b), MSG_DONTWAIT) == 4 && memcmp(b, "held", 4) == 0);
		close(a);
		close(c);
		close(l);
	}
	/* Uncorking sends what waits at once. */
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(c >= 0 && a >= 0 && set_int(c, SOL_TCP, TCP_CORK, 1) == 0);
	CHECK(write(c, "cork", 4) == 4 && !(poll_one(a, POLLIN, 20) & POLLIN));
	CHECK(set_int(c, SOL_TCP, TCP_CORK, 0) == 0);
	CHECK((poll_one(a, POLLIN, 20) & POLLIN) && recv(a, b, sizeof(b), MSG_DONTWAIT) == 4 &&
	      memcmp(b, "cork", 4) == 0);
	close(a);
	close(c);
	close(l);
}

/*
 * TCP_USER_TIMEOUT bounds a stall on a closed window: the receiver (a
 * 2048-byte buffer) never reads, the peer answers every window probe, yet
 * 1500 ms after the first unanswered probe the sender gives up with
 * ETIMEDOUT, between 1.5 and 3 s after it filled the window. Without the
 * option the connection lives on (5 s here).
 */
void user_timeout_ends_stall()
{
	constexpr int TCP_USER_TIMEOUT = 18, TCP_CLOSE = 7;
	static char fill[65536];
	memset(fill, 'z', sizeof(fill));
	const int timeouts[] = {1500, 0};
	for (int timeout : timeouts) {
		int l = tcp_bound(0);
		CHECK(l >= 0 && set_int(l, SOL_SOCKET, SO_RCVBUF, 2048) == 0 && listen(l, 1) == 0);
		int c = tcp_connect_to(port_of(l));
		int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
		CHECK(c >= 0 && a >= 0);
		CHECK(set_int(c, SOL_TCP, TCP_USER_TIMEOUT, timeout) == 0);
		CHECK(send(c, fill, sizeof(fill), MSG_DONTWAIT) > 0);
		long long t0 = now_ns();
		/* Waits for an error or hang-up only. */
		short ev = poll_one(c, 0, timeout ? 4000 : 5000);
		long long ms = (now_ns() - t0) / 1000000;
		int err = -1;
		unsigned len = sizeof(err);
		CHECK(getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0);
		unsigned char info[8] = {};
		len = sizeof(info);
		CHECK(getsockopt(c, SOL_TCP, TCP_INFO, info, &len) == 0);
		if (timeout) {
			if (!CHECK((ev & POLLERR) && err == ETIMEDOUT && info[0] == TCP_CLOSE &&
				   ms >= 1500 && ms <= 3000))
				printf("  user timeout: events %#x, error %d, state %u after %lld "
				       "ms\n",
				       ev, err, info[0], ms);
		} else {
			CHECK(!(ev & (POLLERR | POLLHUP)) && err == 0 &&
			      info[0] == TCP_ESTABLISHED);
		}
		close(a);
		close(c);
		close(l);
	}
}

/*
 * Path-MTU probing over 127.0.0.1 with "tcp_mtu_probing" 2: a connection
 * starts at the base MSS (1024 with timestamps); sending while the reader
 * lags lets probes go, and each one acknowledged raises the MSS
 * ("TCPMTUPSuccess"). With the setting 0 the MSS is the path's at once,
 * bounded by half the largest window the peer offered (the SYN-ACK's
 * unscaled 65535).
 */
void mtu_probing()
{
	constexpr char SETTING[] = "/proc/sys/net/ipv4/tcp_mtu_probing";
	long wins = snmp_counter("TcpExt", "TCPMTUPSuccess", "/proc/net/netstat");
	CHECK(wins >= 0 && write_text(SETTING, "2\n") == 0);
	int l = tcp_listener();
	/* Room for a probe's worth of unsent data behind a full window. */
	int c = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(c >= 0 && set_int(c, SOL_SOCKET, SO_SNDBUF, 1 << 20) == 0 &&
	      connect(c, &to, sizeof(to)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(write_text(SETTING, "0\n") == 0);
	CHECK(c >= 0 && a >= 0);
	auto mss_of = [](int fd) {
		unsigned char info[280] = {};
		unsigned len = sizeof(info), mss = 0;
		if (getsockopt(fd, SOL_TCP, TCP_INFO, info, &len) == 0)
			memcpy(&mss, info + 16, 4);
		return mss;
	};
	CHECK(mss_of(c) == 1024);
	static char chunk[65536], sink[65536];
	memset(chunk, 'm', sizeof(chunk));
	unsigned sent = 0, got = 0;
	constexpr unsigned TOTAL = 1u << 20;
	for (int round = 0; round < 10000 && got < TOTAL; round++) {
		if (sent < TOTAL) {
			unsigned want = TOTAL - sent < sizeof(chunk) ? TOTAL - sent : sizeof(chunk);
			int n = int(send(c, chunk, want, MSG_DONTWAIT));
			if (n > 0)
				sent += unsigned(n);
		}
		int n = int(recv(a, sink, sizeof(sink), MSG_DONTWAIT));
		if (n > 0)
			got += unsigned(n);
	}
	CHECK(got == TOTAL && sink[0] == 'm');
	unsigned grown = mss_of(c);
	long now = snmp_counter("TcpExt", "TCPMTUPSuccess", "/proc/net/netstat");
	CHECK(grown > 1024 && now > wins);
	if (grown <= 1024 || now <= wins)
		printf("mtu_probing: MSS %u, %ld probes proven\n", grown, now - wins);
	close(a);
	close(c);
	int plain = tcp_connect_to(port_of(l));
	unsigned plain_mss = plain >= 0 ? mss_of(plain) : 0;
	CHECK(plain_mss > 32000 && plain_mss <= 65535 / 2);
	if (plain_mss <= 32000 || plain_mss > 65535 / 2)
		printf("mtu_probing: plain MSS %u\n", plain_mss);
	close(plain);
	close(l);
}

/* /proc/net/tcp: the header and rows of 149 columns, the listener at 7F000001 and its port. */
void proc_file()
{
	int l = tcp_listener();
	unsigned short port = port_of(l);
	static char text[65536];
	int n = read_text("/proc/net/tcp", text, sizeof(text));
	CHECK(n > 0);
	char want[32];
	snprintf(want, sizeof(want), "7F000001:%04X 00000000:0000 0A", port);
	bool found = false, widths = n > 0;
	for (char *line = text; n > 0 && *line;) {
		char *end = strchr(line, '\n');
		if (!end)
			break;
		widths = widths && end - line == 149;
		*end = 0;
		found = found || strstr(line, want) != nullptr;
		line = end + 1;
	}
	CHECK(found);
	CHECK(widths);
	CHECK(strncmp(text, "  sl  local_address rem_address   st", 36) == 0);
	char setting[64];
	CHECK(read_text("/proc/sys/net/ipv4/tcp_congestion_control", setting, sizeof(setting)) >
		  0 &&
	      strcmp(setting, "cubic\n") == 0);
	/* A sample of the namespace's settings and their defaults. */
	struct {
		const char *name, *value;
	} defaults[] = {
	    {"tcp_notsent_lowat", "4294967295\n"},   {"tcp_syn_linear_timeouts", "4\n"},
	    {"tcp_rto_min_us", "200000\n"},          {"tcp_rto_max_ms", "120000\n"},
	    {"tcp_keepalive_time", "7200\n"},        {"tcp_early_retrans", "3\n"},
	    {"tcp_min_rtt_wlen", "300\n"},           {"tcp_fastopen", "1\n"},
	    {"tcp_no_ssthresh_metrics_save", "1\n"}, {"tcp_limit_output_bytes", "4194304\n"},
	    {"tcp_max_syn_backlog", "128\n"},
	};
	for (auto &d : defaults) {
		char path[96];
		snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", d.name);
		setting[0] = 0;
		if (!CHECK(read_text(path, setting, sizeof(setting)) > 0 &&
			   strcmp(setting, d.value) == 0))
			printf("  %s reads %s", d.name, setting);
	}
	close(l);
}

constexpr long NR_SOCKET = 326, NR_SENDTO = 335, NR_RECVFROM = 337;
constexpr int NETLINK = 16, RAW = 3, GENERIC = 16;
constexpr unsigned short NL_REQUEST = 0x1, NL_ACK = 0x4, NL_DUMP = 0x300;
constexpr unsigned char MET_C_GET = 1, MET_C_DEL = 2;
constexpr unsigned short MET_A_REMOTE_V4 = 1, MET_A_AGE = 3, MET_A_VALUES = 6, MET_A_LOCAL_V4 = 11,
			 MET_V_RTT_RAW = 6;

unsigned char nlbuf[8192];

long nl_send(long fd, const void *msg, unsigned len)
{
	nl_address k = {NETLINK, 0, 0, 0};
	return call_kernel(NR_SENDTO, fd, long(msg), len, 0, long(&k), sizeof(k));
}

long nl_receive(long fd)
{
	return call_kernel(NR_RECVFROM, fd, long(nlbuf), sizeof(nlbuf), 0, 0, 0);
}

/* A metrics request: command, flags, and the remote address attribute unless 0. */
struct metrics_request {
	nl_header h;
	genl_header g;
	nl_attr a;
	unsigned addr;
};

long metrics_ask(long fd, unsigned short family, unsigned char cmd, unsigned short flags,
		 unsigned remote)
{
	metrics_request r = {};
	r.h = {remote ? unsigned(sizeof(r)) : 20u, family, flags, 7, 0};
	r.g = {cmd, 1, 0};
	r.a = {8, MET_A_REMOTE_V4};
	r.addr = remote; /* network order already */
	return nl_send(fd, &r, r.h.len);
}

/* Whether the message at h describes the peer 127.0.0.1 from 127.0.0.1 with a stored RTT. */
bool loopback_entry(const nl_header *h)
{
	const unsigned char *at = reinterpret_cast<const unsigned char *>(h) + 20;
	const unsigned char *end = reinterpret_cast<const unsigned char *>(h) + h->len;
	const nl_attr *remote = nl_find_attr(at, end, MET_A_REMOTE_V4);
	const nl_attr *local = nl_find_attr(at, end, MET_A_LOCAL_V4);
	const nl_attr *age = nl_find_attr(at, end, MET_A_AGE);
	const nl_attr *values = nl_find_attr(at, end, MET_A_VALUES);
	unsigned r = 0, l = 0;
	if (!remote || !local || !age || !values)
		return false;
	memcpy(&r, remote + 1, 4);
	memcpy(&l, local + 1, 4);
	const unsigned char *v = reinterpret_cast<const unsigned char *>(values + 1);
	return r == LOOPBACK && l == LOOPBACK && age->len == 12 &&
	       nl_find_attr(v, v + values->len - 4, MET_V_RTT_RAW) != nullptr;
}

/* A connection over 127.0.0.1 closed by its client leaves the peer in the metrics cache. */
void metrics_family()
{
	long fd = call_kernel(NR_SOCKET, NETLINK, RAW, GENERIC, 0, 0, 0);
	if (!CHECK(fd >= 0))
		return;
	nlctrl_request q = nlctrl_make(NLCTRL_GETFAMILY, "tcp_metrics", NL_REQUEST, 3);
	CHECK(nl_send(fd, &q, q.h.len) == long(q.h.len));
	long n = nl_receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(nlbuf);
	const nl_attr *id =
	    n > 20 ? nl_find_attr(nlbuf + 20, nlbuf + n, NLCTRL_FAMILY_ID) : nullptr;
	if (!CHECK(id != nullptr)) {
		close(int(fd));
		return;
	}
	unsigned short family = 0;
	memcpy(&family, id + 1, 2);

	/* A connection with data both ways, closed by the client first (TIME-WAIT saves). */
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	char b[64] = {};
	CHECK(c >= 0 && a >= 0 && write(c, "ping", 4) == 4 && read(a, b, sizeof(b)) == 4 &&
	      write(a, "pong", 4) == 4 && read(c, b, sizeof(b)) == 4);
	close(c);
	CHECK(read(a, b, sizeof(b)) == 0);
	close(a);
	close(l);

	/* The dump lists it; a query finds it. */
	CHECK(metrics_ask(fd, family, MET_C_GET, NL_REQUEST | NL_DUMP, 0) == 20);
	bool listed = false;
	int status = 1;
	nl_header done = {};
	nl_read_dump(
	    nlbuf, [&] { return nl_receive(fd); },
	    [&](const nl_header *m) {
		    if (m->type == family && loopback_entry(m))
			    listed = true;
	    },
	    &status, &done);
	CHECK(listed && status == 0);
	CHECK(metrics_ask(fd, family, MET_C_GET, NL_REQUEST, LOOPBACK) > 0);
	n = nl_receive(fd);
	CHECK(n > 20 && h->type == family && loopback_entry(h));

	/* Unknown peers are not found; a deleted one is gone; deleting everything succeeds. */
	struct {
		const char *what;
		unsigned char cmd;
		unsigned remote;
		int err;
	} cases[] = {
	    {"GET of an unknown peer", MET_C_GET, ipv4(10, 9, 9, 9), -ESRCH},
	    {"DEL of an unknown peer", MET_C_DEL, ipv4(10, 9, 9, 9), -ESRCH},
	    {"DEL of 127.0.0.1", MET_C_DEL, LOOPBACK, 0},
	    {"GET after the DEL", MET_C_GET, LOOPBACK, -ESRCH},
	    {"DEL of everything", MET_C_DEL, 0, 0},
	    {"GET without a peer", MET_C_GET, 0, -EAFNOSUPPORT},
	};
	for (auto &t : cases) {
		CHECK(metrics_ask(fd, family, t.cmd, NL_REQUEST | NL_ACK, t.remote) > 0);
		n = nl_receive(fd);
		if (!CHECK(nl_ack_error(nlbuf, n) == t.err))
			printf("tcp_api: %s: %d\n", t.what, nl_ack_error(nlbuf, n));
	}
	close(int(fd));
}

/* The zero-copy receive record, as the kernel reads and writes it. */
struct zerocopy_record {
	unsigned long long address;
	unsigned length, skip_hint, inq;
	int err;
	unsigned long long copybuf;
	int copybuf_len;
	unsigned flags;
	unsigned long long control, control_len;
	unsigned msg_flags, reserved;
};
static_assert(sizeof(zerocopy_record) == 64);

int zerocopy(int fd, zerocopy_record *zc, unsigned len = sizeof(zerocopy_record))
{
	return getsockopt(fd, SOL_TCP, TCP_ZEROCOPY_RECEIVE, zc, &len);
}

/* Waits until fd holds n unread bytes. */
bool wait_unread(int fd, int n)
{
	for (int i = 0; i < 200; i++) {
		int inq = -1;
		if (ioctl(fd, SIOCINQ, &inq) == 0 && inq == n)
			return true;
		poll_one(fd, POLLIN, 10);
	}
	return false;
}

/*
 * TCP_ZEROCOPY_RECEIVE: a queue the copy buffer can hold is read into it,
 * less than a page gives the skip hint, more needs the socket's receive
 * mapping (its protections, another mapping refused, stragglers copied); bad
 * records, a listener and the end of the stream.
 */
void zerocopy_receive()
{
	int l = tcp_listener();
	int c = tcp_connect_to(port_of(l));
	int a = c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	CHECK(a >= 0);
	zerocopy_record zc = {};
	CHECK(zerocopy(l, &zc) < 0 && errno == ENOTCONN);

	static char data[6000], buf[6000];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = char('a' + i % 23);
	CHECK(write(c, data, 100) == 100 && wait_unread(a, 100));
	zc = {};
	zc.copybuf = reinterpret_cast<unsigned long>(buf);
	zc.copybuf_len = 4096;
	zc.inq = 77;
	bool ok = zerocopy(a, &zc) == 0;
	if (!CHECK(ok && zc.copybuf_len == 100 && zc.length == 0 && zc.skip_hint == 0 &&
		   zc.inq == 0 && zc.err == 0 && !memcmp(buf, data, 100)))
		printf("  copy buffer: %d copied %d, hint %u, inq %u\n", ok, zc.copybuf_len,
		       zc.skip_hint, zc.inq);

	/* 3000 unread, no copy buffer: nothing mapped, a skip hint of 3000. */
	CHECK(write(c, data, 3000) == 3000 && wait_unread(a, 3000));
	zc = {};
	ok = zerocopy(a, &zc) == 0;
	if (!CHECK(ok && zc.length == 0 && zc.skip_hint == 3000 && zc.inq == 3000))
		printf("  3000 unread: %d hint %u inq %u\n", ok, zc.skip_hint, zc.inq);
	/* A copy buffer smaller than the queue takes nothing. */
	zc = {};
	zc.copybuf = reinterpret_cast<unsigned long>(buf);
	zc.copybuf_len = 2999;
	CHECK(zerocopy(a, &zc) == 0 && zc.copybuf_len == 0 && zc.skip_hint == 3000);
	/* A copy buffer in kernel memory. */
	zc = {};
	zc.copybuf = 0xc0001000u;
	zc.copybuf_len = 4096;
	CHECK(zerocopy(a, &zc) < 0 && errno == EFAULT);

	/* Bad records (a good one succeeds while 3000 bytes wait). */
	struct {
		const char *what;
		unsigned long long address;
		unsigned msg_flags, reserved, len;
	} bad[] = {
	    {"address not page aligned", 4097, 0, 0, 64},
	    {"message flags other than timestamps", 0, 1, 0, 64},
	    {"reserved set", 0, 0, 1, 64},
	    {"shorter than 12 bytes", 0, 0, 0, 8},
	};
	for (auto &t : bad) {
		zc = {};
		zc.address = t.address;
		zc.msg_flags = t.msg_flags;
		zc.reserved = t.reserved;
		if (!CHECK(zerocopy(a, &zc, t.len) < 0 && errno == EINVAL))
			printf("  %s accepted\n", t.what);
	}
	/* Timestamps may be asked for; none come without a mapping. */
	zc = {};
	zc.msg_flags = 2;
	CHECK(zerocopy(a, &zc) == 0 && zc.msg_flags == 0 && zc.skip_hint == 3000);
	/* A longer record: its tail must be zero, and the length comes back as 64. */
	static unsigned char longer[72];
	memset(longer, 0, sizeof(longer));
	unsigned len = sizeof(longer);
	CHECK(getsockopt(a, SOL_TCP, TCP_ZEROCOPY_RECEIVE, longer, &len) == 0 && len == 64);
	longer[70] = 1;
	len = sizeof(longer);
	CHECK(getsockopt(a, SOL_TCP, TCP_ZEROCOPY_RECEIVE, longer, &len) < 0 && errno == EINVAL);
	/* A 20-byte record gets the queue length, not the error field. */
	zc = {};
	zc.err = 55;
	CHECK(zerocopy(a, &zc, 20) == 0 && zc.inq == 3000 && zc.err == 55);
	CHECK(read(a, buf, sizeof(buf)) == 3000 && !memcmp(buf, data, 3000));

	/* A page and more needs the socket's receive mapping: read-only, never executable. */
	constexpr int SO_TIMESTAMPNS_OLD = 35;
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPNS_OLD, 1) == 0);
	CHECK(write(c, data, 5000) == 5000 && wait_unread(a, 5000));
	zc = {};
	zc.length = 8192;
	CHECK(zerocopy(a, &zc) < 0 && errno == EINVAL);
	CHECK(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, a, 0) == MAP_FAILED &&
	      errno == EPERM);
	CHECK(mmap(nullptr, 8192, PROT_READ | PROT_EXEC, MAP_SHARED, a, 0) == MAP_FAILED &&
	      errno == EPERM);
	void *other = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *area = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, a, 0);
	CHECK(area != MAP_FAILED && other != MAP_FAILED);
	CHECK(mprotect(area, 8192, PROT_READ | PROT_WRITE) < 0);
	zc = {};
	zc.address = reinterpret_cast<unsigned long>(other);
	zc.length = 8192;
	CHECK(zerocopy(a, &zc) < 0 && errno == EINVAL); /* not a receive mapping */
	/*
	 * Loopback data lies in the sender's page fragments: whether one of them
	 * fills a whole page depends on where the sender's fragment stood. Whole
	 * pages at the head of the queue are mapped; the bytes before the next
	 * page are copied into the copy buffer (1000 at a time), or left to a
	 * read when less than a page and more than the copy buffer. Repeated, the
	 * calls hand over all 5000 bytes in order, at most one page of them
	 * mapped. The first call's receive time stamp goes to the control buffer.
	 */
	static unsigned char control[64];
	static unsigned char whole[5000];
	unsigned have = 0, mapped = 0;
	bool in_order = true;
	for (int i = 0; i < 12 && have < 5000 && in_order; i++) {
		zc = {};
		zc.address = reinterpret_cast<unsigned long>(area);
		zc.length = 8192;
		zc.copybuf = reinterpret_cast<unsigned long>(buf);
		zc.copybuf_len = 1000;
		if (!i) {
			zc.control = reinterpret_cast<unsigned long>(control);
			zc.control_len = sizeof(control);
			zc.msg_flags = 2;
		}
		ok = zerocopy(a, &zc) == 0;
		unsigned copied = zc.copybuf_len > 0 ? unsigned(zc.copybuf_len) : 0;
		if (ok && !zc.length && !copied && zc.skip_hint) {
			/* Less than a page, more than the copy buffer: left to a read. */
			long r = read(a, buf, zc.skip_hint < 1000 ? zc.skip_hint : 1000);
			copied = r > 0 ? unsigned(r) : 0;
		}
		in_order = ok && zc.length % 4096 == 0 && have + zc.length + copied <= 5000 &&
			   zc.length + copied > 0;
		if (!in_order) {
			printf("  call %d: %d mapped %u copied %d hint %u inq %u\n", i, ok,
			       zc.length, zc.copybuf_len, zc.skip_hint, zc.inq);
			break;
		}
		memcpy(whole + have, area, zc.length);
		memcpy(whole + have + zc.length, buf, copied);
		have += zc.length + copied;
		mapped += zc.length;
		if (!i) {
			cmsghdr *stamp = reinterpret_cast<cmsghdr *>(control);
			if (!CHECK(zc.control_len == sizeof(control) - CMSG_SPACE(8) &&
				   zc.control ==
				       reinterpret_cast<unsigned long>(control) + CMSG_SPACE(8) &&
				   zc.msg_flags == 0 && stamp->cmsg_level == SOL_SOCKET &&
				   stamp->cmsg_type == SO_TIMESTAMPNS_OLD &&
				   stamp->cmsg_len == CMSG_LEN(8)))
				printf("  stamp: control %llu left, flags %u, type %d\n",
				       zc.control_len, zc.msg_flags, stamp->cmsg_type);
		}
	}
	if (!CHECK(in_order && have == 5000 && mapped <= 4096 && !memcmp(whole, data, 5000)))
		printf("  %u bytes handed over, %u of them mapped\n", have, mapped);
	int left = -1;
	CHECK(ioctl(a, SIOCINQ, &left) == 0 && left == 0);
	CHECK(set_int(a, SOL_SOCKET, SO_TIMESTAMPNS_OLD, 0) == 0);
	CHECK(munmap(area, 8192) == 0 && munmap(other, 8192) == 0);

	/* Nothing unread at the end of the stream. */
	close(c);
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	zc = {};
	CHECK(zerocopy(a, &zc) < 0 && errno == EIO);
	close(a);
	close(l);
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	option_table();
	repair_mode();
	repair_queues();
	repair_restore();
	saved_syn();
	listener_options_inherited();
	application_window();
	inq_and_unsent_mark();
	receive_stamps();
	connection_record();
	delivery_rate();
	receiver_record();
	paced_sends();
	corked_data_leaves();
	user_timeout_ends_stall();
	mtu_probing();
	proc_file();
	metrics_family();
	zerocopy_receive();
	close(nl);
	return check::finish("tcp_api");
}
