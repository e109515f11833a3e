/*
 * TCP over 127.0.0.1: connect, listen and accept with both ends' names,
 * refused connects (their reset's DF bit) and malformed ones, 1 MB each way at once compared byte
 * for byte, half-close, the reset of a close with unread data, TIME-WAIT
 * take-over of a bound port, TIME-WAIT records and their limit, the receive low-water mark,
 * peeking, poll's bits, the urgent byte and its mark, a listener's full accept queue and its
 * bound on requests ("tcp_max_syn_backlog"), a SYN's record-route option echoed into the
 * SYN-ACK and kept by the accepted connection, the
 * congestion control by socket option and by setting, deferred accept, and keepalive
 * probes the peer answers (each answer a segment received).
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "kernel_log.h"
#include "tcp_common.h"

namespace
{

constexpr int SIOCINQ_ = SIOCINQ;

unsigned char pattern(unsigned i, unsigned seed)
{
	return static_cast<unsigned char>((i * 7 + (i >> 9) + seed) & 0xff);
}

/* Connected pair through a listener: client c, accepted a; the listener stays open. */
bool pair(int l, int *c, int *a)
{
	*c = tcp_connect_to(port_of(l));
	*a = *c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	return *c >= 0 && *a >= 0;
}

unsigned netstat_value(const char *name)
{
	static char text[8192];
	if (read_text("/proc/net/netstat", text, sizeof(text)) <= 0)
		return ~0u;
	/* Two lines: the names, then the values in the same order. */
	char *values = strchr(text, '\n');
	if (!values)
		return ~0u;
	*values++ = 0;
	int index = -1, i = 0;
	for (char *p = text; (p = strchr(p, ' ')); i++) {
		p++;
		size_t n = strlen(name);
		if (strncmp(p, name, n) == 0 && (p[n] == ' ' || p[n] == 0)) {
			index = i;
			break;
		}
	}
	if (index < 0)
		return ~0u;
	char *p = values;
	for (i = 0; i <= index && p; i++)
		p = strchr(p + 1, ' ');
	return p ? unsigned(strtoul(p + 1, nullptr, 10)) : ~0u;
}

void names_and_errors()
{
	int l = tcp_listener();
	CHECK(l >= 0);
	unsigned short lp = port_of(l);
	CHECK(lp != 0);
	int c, a;
	CHECK(pair(l, &c, &a));
	sockaddr_in x = {}, y = {};
	int xl = sizeof(x), yl = sizeof(y);
	CHECK(getsockname(c, &x, &xl) == 0 && getpeername(a, &y, &yl) == 0);
	CHECK(x.addr == LOOPBACK && y.addr == LOOPBACK && x.port == y.port && x.port != 0);
	CHECK(port_of(c, true) == lp && port_of(a) == lp);
	/* connect() picks ports of the range's low bound's parity first (32768: even). */
	CHECK((port_of(c) & 1) == 0);
	sockaddr_in z = {};
	int zl = sizeof(z);
	CHECK(getpeername(l, &z, &zl) < 0 && errno == ENOTCONN);
	close(c);
	close(a);
	close(l);

	/* A closed port refuses, with a reset from TCP's control socket: DF always set. */
	int raw = socket(AF_INET, SOCK_RAW, 6);
	CHECK(raw >= 0);
	CHECK(tcp_connect_to(lp) < 0 && errno == ECONNREFUSED);
	bool reset_seen = false, reset_df = false;
	unsigned char frame[128];
	for (int tries = 0; raw >= 0 && tries < 64 && !reset_seen; tries++) {
		pollfd p = {raw, 1, 0};
		if (poll(&p, 1, 1000) <= 0)
			break;
		ssize_t n = recv(raw, frame, sizeof(frame), 0);
		if (n < 40)
			continue;
		unsigned ihl = (frame[0] & 0xfu) * 4u;
		const unsigned char *th = frame + ihl;
		if (ssize_t(ihl + 20) > n || (th[13] & 0x04) == 0 ||
		    unsigned(th[0] << 8 | th[1]) != lp)
			continue;
		reset_seen = true;
		reset_df = (frame[6] & 0x40) != 0;
	}
	CHECK(reset_seen);
	CHECK(reset_df);
	if (raw >= 0)
		close(raw);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, lp);
	CHECK(connect(s, &to, 15) < 0 && errno == EINVAL);
	to.family = 10;
	CHECK(connect(s, &to, sizeof(to)) < 0 && errno == EAFNOSUPPORT);
	to = inet_addr_of(ipv4(255, 255, 255, 255), lp);
	CHECK(connect(s, &to, sizeof(to)) < 0 && errno == ENETUNREACH);
	close(s);

	/* A socket that was connected does not listen, even after connect(AF_UNSPEC). The
	 * disconnect resets the peer and leaves ECONNRESET on the socket. */
	l = tcp_listener();
	CHECK(pair(l, &c, &a));
	sockaddr_in unspec = {};
	CHECK(connect(c, &unspec, sizeof(unspec)) == 0);
	int soerr = 0;
	unsigned soerr_len = sizeof(soerr);
	CHECK(getsockopt(c, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) == 0 && soerr == ECONNRESET);
	char b;
	CHECK(poll_one(a, POLLIN, 1000) && recv(a, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET);
	CHECK(listen(c, 1) < 0 && errno == EINVAL);
	close(c);
	close(a);
	close(l);
}

void bulk()
{
	constexpr unsigned SIZE = 1024 * 1024;
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	static unsigned char buf[70000];
	pid_t pid = fork();
	if (pid == 0) {
		/* The child writes from the client end and reads what the parent sends. */
		close(a);
		for (unsigned i = 0; i < sizeof(buf); i++)
			buf[i] = 0;
		unsigned sent = 0, got = 0;
		bool ok = true;
		while (sent < SIZE) {
			unsigned n = SIZE - sent < 65536 ? SIZE - sent : 65536;
			for (unsigned i = 0; i < n; i++)
				buf[i] = pattern(sent + i, 1);
			long w = send(c, buf, n, 0);
			if (w <= 0) {
				ok = false;
				break;
			}
			sent += unsigned(w);
			/* Read a little in between, so both directions move at once. */
			long r = recv(c, buf, 3001, MSG_DONTWAIT);
			for (long i = 0; i < r; i++)
				ok = ok && buf[i] == pattern(got + unsigned(i), 2);
			if (r > 0)
				got += unsigned(r);
		}
		while (ok && got < SIZE) {
			long r = recv(c, buf, 4999, 0);
			if (r <= 0)
				break;
			for (long i = 0; i < r; i++)
				ok = ok && buf[i] == pattern(got + unsigned(i), 2);
			got += unsigned(r);
		}
		_exit(ok && got == SIZE ? 0 : 1);
	}
	close(c);
	unsigned sent = 0, got = 0;
	bool ok = pid > 0;
	static unsigned char out[8192];
	while (ok && (sent < SIZE || got < SIZE)) {
		pollfd pf = {a, short(POLLIN | (sent < SIZE ? POLLOUT : 0)), 0};
		if (poll(&pf, 1, 10000) != 1) {
			ok = false;
			break;
		}
		if (sent < SIZE && (pf.revents & POLLOUT)) {
			unsigned n = SIZE - sent < sizeof(out) ? SIZE - sent : sizeof(out);
			for (unsigned i = 0; i < n; i++)
				out[i] = pattern(sent + i, 2);
			long w = send(a, out, n, MSG_DONTWAIT);
			if (w > 0)
				sent += unsigned(w);
		}
		if (!(pf.revents & POLLIN))
			continue;
		long r = recv(a, buf, got < SIZE / 2 ? 777 : 65000, MSG_DONTWAIT);
		if (r == 0)
			break;
		for (long i = 0; i < r; i++)
			ok = ok && buf[i] == pattern(got + unsigned(i), 1);
		if (r > 0)
			got += unsigned(r);
	}
	CHECK(ok && sent == SIZE && got == SIZE);
	int status = -1;
	CHECK(waitpid(pid, &status, 0) == pid && status == 0);
	close(a);
	close(l);
}

void half_close()
{
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	CHECK(send(c, "abc", 3, 0) == 3);
	CHECK(shutdown(c, SHUT_WR) == 0);
	char b[8];
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	int inq = -1;
	CHECK(ioctl(a, SIOCINQ_, &inq) == 0 && inq == 3);
	CHECK(recv(a, b, sizeof(b), 0) == 3 && memcmp(b, "abc", 3) == 0);
	CHECK(recv(a, b, sizeof(b), 0) == 0);
	CHECK(ioctl(a, SIOCINQ_, &inq) == 0 && inq == 0);
	/* The other direction still works. */
	CHECK(send(a, "xyz", 3, 0) == 3);
	CHECK(recv(c, b, sizeof(b), 0) == 3 && memcmp(b, "xyz", 3) == 0);
	CHECK(send(c, "no", 2, MSG_NOSIGNAL) < 0 && errno == EPIPE);
	close(a);
	CHECK(recv(c, b, sizeof(b), 0) == 0);
	close(c);
	close(l);
}

void reset_on_close()
{
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	unsigned before = netstat_value("TCPAbortOnClose");
	CHECK(before != ~0u);
	CHECK(send(c, "unread", 6, 0) == 6);
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	close(a); /* with six bytes unread */
	char b[8];
	CHECK(poll_one(c, POLLIN, 1000) & POLLIN);
	CHECK(recv(c, b, sizeof(b), 0) < 0 && errno == ECONNRESET);
	CHECK(netstat_value("TCPAbortOnClose") == before + 1);
	close(c);
	/* SO_LINGER {1, 0}: close resets at once. */
	CHECK(pair(l, &c, &a));
	before = netstat_value("TCPAbortOnData");
	struct {
		int onoff, seconds;
	} lg = {1, 0};
	CHECK(setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
	close(a);
	CHECK(poll_one(c, POLLIN, 1000) & POLLIN);
	CHECK(recv(c, b, sizeof(b), 0) < 0 && errno == ECONNRESET);
	CHECK(netstat_value("TCPAbortOnData") == before + 1);
	close(c);
	/* SO_LINGER {1, 1} with the peer's window shut: the FIN cannot go, so close waits the
	 * second out; the peer still gets every byte and the end of the stream once it reads. */
	CHECK(pair(l, &c, &a));
	lg = {1, 1};
	CHECK(setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
	static char chunk[4096];
	long queued = 0, w = 0;
	for (int i = 0; i < 1024 && (w = send(a, chunk, sizeof(chunk), MSG_DONTWAIT)) > 0; i++)
		queued += w;
	CHECK(queued > 0 && w < 0 && errno == EAGAIN);
	timespec t0 = {}, t1 = {};
	CHECK(clock_gettime(CLOCK_MONOTONIC, &t0) == 0);
	close(a);
	CHECK(clock_gettime(CLOCK_MONOTONIC, &t1) == 0);
	long waited = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	if (!CHECK(waited >= 900))
		printf("  a lingering close returned after %ld ms\n", waited);
	long got = 0, r = 0;
	while ((poll_one(c, POLLIN, 2000) & POLLIN) && (r = recv(c, chunk, sizeof(chunk), 0)) > 0)
		got += r;
	CHECK(r == 0 && got == queued);
	close(c);
	close(l);
}

/* A connection from 127.0.0.1:port, closed by the client first (which keeps TIME-WAIT). */
bool closed_from(int l, unsigned short port)
{
	int c = tcp_bound(port, true);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	if (c < 0 || connect(c, &to, sizeof(to)) != 0)
		return false;
	int a = accept4(l, nullptr, nullptr, 0);
	close(c);
	char b[4];
	bool eof = a >= 0 && recv(a, b, sizeof(b), 0) == 0;
	close(a);
	return eof;
}

/* Whether nothing holds 127.0.0.1:port, TIME-WAIT included: a plain bind to it succeeds. */
bool port_unused(unsigned short port)
{
	int fd = tcp_bound(port);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

/*
 * The first port from `from` up (in steps of 4) that, with the port two above
 * it, nothing holds: earlier programs may leave TIME-WAIT connections on any
 * port, and one sharing a four-tuple with a test's would change its outcome.
 */
unsigned short unused_port_pair(unsigned short from)
{
	unsigned short p = from;
	while (p < from + 400 && !(port_unused(p) && port_unused(p + 2)))
		p += 4;
	return p;
}

void time_wait_reuse()
{
	const char *TS = "/proc/sys/net/ipv4/tcp_timestamps";
	const unsigned short P = unused_port_pair(41000);
	int l = tcp_listener();
	CHECK(closed_from(l, P));
	/* The same four-tuple again at once: the TIME-WAIT connection is taken over. */
	unsigned recycled = netstat_value("TWRecycled");
	int c = tcp_bound(P, true);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	CHECK(c >= 0 && connect(c, &to, sizeof(to)) == 0);
	CHECK(netstat_value("TWRecycled") == recycled + 1);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0 && send(c, "ok", 2, 0) == 2);
	char b[4];
	CHECK(recv(a, b, sizeof(b), 0) == 2);
	close(a);
	close(c);
	/* Without timestamps nothing tells the old connection from the new: refused. */
	CHECK(write_text(TS, "0") == 0);
	CHECK(closed_from(l, P + 2));
	c = tcp_bound(P + 2, true);
	CHECK(c >= 0 && connect(c, &to, sizeof(to)) < 0 && errno == EADDRNOTAVAIL);
	close(c);
	CHECK(write_text(TS, "1") == 0);
	close(l);
}

/* The /proc/net/tcp state column of the connection from 127.0.0.1:port, or -1 without one. */
int proc_state_of(unsigned short port)
{
	static char text[16384];
	if (read_text("/proc/net/tcp", text, sizeof(text)) <= 0)
		return -1;
	char local[32];
	snprintf(local, sizeof(local), "7F000001:%04X 7F000001:", unsigned(port));
	const char *row = strstr(text, local);
	if (!row)
		return -1;
	return int(strtol(row + 28, nullptr, 16));
}

/*
 * The active closer's side lives on as a TIME-WAIT record: /proc/net/tcp
 * shows it in state 06, it still holds its port (a bind without
 * SO_REUSEADDR is refused), and "TW" counts it. With "tcp_max_tw_buckets"
 * 0 no record is made ("TCPTimeWaitOverflow") and the port is free at once.
 */
void time_wait_records()
{
	const char *MAX = "/proc/sys/net/ipv4/tcp_max_tw_buckets";
	const unsigned short P = unused_port_pair(41010);
	char max[32] = {};
	CHECK(read_text(MAX, max, sizeof(max)) > 0 && atoi(max) > 0);
	int l = tcp_listener();
	unsigned tw = netstat_value("TW");
	CHECK(closed_from(l, P));
	check::log_mark();
	CHECK(proc_state_of(P) == 6);
	/* Reading the table says nothing in the kernel log (the start-up line is logged once). */
	CHECK(!check::log_has("TCP: Hash tables configured"));
	CHECK(netstat_value("TW") == tw + 1);
	int b = tcp_bound(P);
	CHECK(b < 0 && errno == EADDRINUSE);
	if (b >= 0)
		close(b);
	unsigned overflow = netstat_value("TCPTimeWaitOverflow");
	CHECK(write_text(MAX, "0") == 0);
	CHECK(closed_from(l, P + 2));
	CHECK(netstat_value("TCPTimeWaitOverflow") == overflow + 1);
	CHECK(proc_state_of(P + 2) == -1);
	b = tcp_bound(P + 2);
	CHECK(b >= 0);
	close(b);
	CHECK(write_text(MAX, max) == 0);
	close(l);
}

void reads_and_poll()
{
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	CHECK((poll_one(c, POLLIN | POLLOUT, 0) & (POLLIN | POLLOUT | POLLHUP)) == POLLOUT);
	CHECK(set_int(a, SOL_SOCKET, SO_RCVLOWAT, 100) == 0);
	CHECK(send(c, "0123456789", 10, 0) == 10);
	/* Ten bytes below a mark of 100: no wake-up. */
	CHECK(!(poll_one(a, POLLIN, 100) & POLLIN));
	char b[16];
	CHECK(recv(a, b, sizeof(b), MSG_PEEK | MSG_DONTWAIT) == 10);
	CHECK(set_int(a, SOL_SOCKET, SO_RCVLOWAT, 1) == 0);
	CHECK(poll_one(a, POLLIN, 0) & POLLIN);
	/* A mark is at most half the largest receive buffer (which grows to take it), or half
	 * a buffer the user fixed (which stays). */
	char rmem[64] = {};
	CHECK(read_text("/proc/sys/net/ipv4/tcp_rmem", rmem, sizeof(rmem)) > 0);
	char *end = rmem;
	(void)strtol(end, &end, 10);
	(void)strtol(end, &end, 10);
	int rmax = int(strtol(end, &end, 10));
	auto get = [](int fd, int name) {
		int v = -1;
		unsigned n = sizeof(v);
		return getsockopt(fd, SOL_SOCKET, name, &v, &n) == 0 ? v : -1;
	};
	CHECK(rmax > 0 && set_int(a, SOL_SOCKET, SO_RCVLOWAT, 1 << 30) == 0);
	CHECK(get(a, SO_RCVLOWAT) == rmax / 2);
	CHECK(get(a, SO_RCVBUF) >= rmax / 2);
	CHECK(set_int(c, SOL_SOCKET, SO_RCVBUF, 8192) == 0);
	int fixed = get(c, SO_RCVBUF);
	CHECK(fixed > 0 && set_int(c, SOL_SOCKET, SO_RCVLOWAT, 1 << 30) == 0);
	CHECK(get(c, SO_RCVLOWAT) == fixed / 2 && get(c, SO_RCVBUF) == fixed);
	CHECK(set_int(a, SOL_SOCKET, SO_RCVLOWAT, 1) == 0);
	char p[16];
	CHECK(recv(a, p, 4, MSG_PEEK) == 4 && memcmp(p, "0123", 4) == 0);
	CHECK(recv(a, b, sizeof(b), 0) == 10 && memcmp(b, "0123456789", 10) == 0);
	CHECK(recv(a, b, sizeof(b), MSG_DONTWAIT) < 0 && errno == EAGAIN);
	close(c);
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	CHECK(recv(a, b, sizeof(b), 0) == 0);
	close(a);
	close(l);
}

void urgent_byte()
{
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	CHECK(send(c, "ab", 2, 0) == 2);
	CHECK(send(c, "X", 1, MSG_OOB) == 1);
	CHECK(send(c, "cd", 2, 0) == 2);
	CHECK(poll_one(a, POLLPRI, 1000) & POLLPRI);
	char b[8];
	int mark = -1;
	/* Reads stop at the mark; the urgent byte is read apart and once. */
	CHECK(ioctl(a, SIOCATMARK, &mark) == 0 && mark == 0);
	CHECK(recv(a, b, sizeof(b), 0) == 2 && memcmp(b, "ab", 2) == 0);
	CHECK(ioctl(a, SIOCATMARK, &mark) == 0 && mark == 1);
	CHECK(recv(a, b, 1, MSG_OOB | MSG_PEEK) == 1 && b[0] == 'X');
	CHECK(recv(a, b, 1, MSG_OOB) == 1 && b[0] == 'X');
	CHECK(recv(a, b, 1, MSG_OOB) < 0 && errno == EINVAL);
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	CHECK(recv(a, b, sizeof(b), 0) == 2 && memcmp(b, "cd", 2) == 0);
	CHECK(ioctl(a, SIOCATMARK, &mark) == 0 && mark == 0);
	/* With no urgent data at all. */
	CHECK(recv(c, b, 1, MSG_OOB | MSG_DONTWAIT) < 0 && errno == EINVAL);
	close(c);
	close(a);
	close(l);
}

/* With "tcp_stdurg" the urgent pointer names the urgent byte itself: the byte after the one
 * sent urgent, which may come in a later segment. */
void urgent_byte_stdurg()
{
	constexpr char STDURG[] = "/proc/sys/net/ipv4/tcp_stdurg";
	char was[8] = {};
	CHECK(read_text(STDURG, was, sizeof(was)) > 0 && strcmp(was, "0\n") == 0);
	CHECK(write_text(STDURG, "1") == 0);
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	CHECK(send(c, "ab", 2, 0) == 2);
	CHECK(send(c, "X", 1, MSG_OOB) == 1);
	CHECK(send(c, "cd", 2, 0) == 2);
	CHECK(poll_one(a, POLLPRI, 1000) & POLLPRI);
	/* Reads stop at the mark, which lies after the byte sent urgent. */
	char b[8];
	int got = 0;
	for (int round = 0; round < 100 && got < 3; round++) {
		int n = int(recv(a, b + got, sizeof(b) - size_t(got), MSG_DONTWAIT));
		if (n > 0)
			got += n;
		else
			(void)poll_one(a, POLLIN, 100);
	}
	CHECK(got == 3 && memcmp(b, "abX", 3) == 0);
	int mark = -1;
	CHECK(ioctl(a, SIOCATMARK, &mark) == 0 && mark == 1);
	CHECK(recv(a, b, 1, MSG_OOB) == 1 && b[0] == 'c');
	CHECK(poll_one(a, POLLIN, 1000) & POLLIN);
	CHECK(recv(a, b, sizeof(b), 0) == 1 && b[0] == 'd');
	CHECK(write_text(STDURG, "0") == 0);
	close(c);
	close(a);
	close(l);
}

void keepalive()
{
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	constexpr int SO_KEEPALIVE = 9, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5, TCP_KEEPCNT = 6;
	CHECK(set_int(c, SOL_TCP, TCP_KEEPIDLE, 1) == 0 &&
	      set_int(c, SOL_TCP, TCP_KEEPINTVL, 1) == 0 &&
	      set_int(c, SOL_TCP, TCP_KEEPCNT, 2) == 0);
	CHECK(set_int(c, SOL_TCP, TCP_KEEPCNT, 0) < 0 && errno == EINVAL);
	CHECK(set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1) == 0);
	int idle = 0;
	unsigned len = sizeof(idle);
	CHECK(getsockopt(c, SOL_TCP, TCP_KEEPIDLE, &idle, &len) == 0 && idle == 1);
	/* Idle for several probe rounds: the peer answers each, so the connection lives, and
	 * each answer (a bare ACK) counts as a segment received. */
	auto segs_in = [c] {
		unsigned char info[144] = {};
		unsigned n = 0, info_len = sizeof(info);
		if (getsockopt(c, SOL_TCP, 11 /* TCP_INFO */, info, &info_len) == 0)
			memcpy(&n, info + 140, 4);
		return n;
	};
	unsigned probes = netstat_value("TCPKeepAlive"), in = segs_in();
	timespec ts = {4, 0};
	CHECK(nanosleep(&ts, nullptr) == 0);
	probes = netstat_value("TCPKeepAlive") - probes;
	in = segs_in() - in;
	if (!CHECK(probes >= 2 && in >= probes))
		printf("  %u keepalive probes, %u segments in\n", probes, in);
	char b[4];
	CHECK(send(a, "up", 2, 0) == 2 && recv(c, b, sizeof(b), 0) == 2);
	int err = -1;
	len = sizeof(err);
	CHECK(getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
	close(c);
	close(a);
	close(l);
}

void full_backlog()
{
	int l = tcp_listener(1);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	int s[3];
	for (int &fd : s) {
		fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		CHECK(connect(fd, &to, sizeof(to)) < 0 && errno == EINPROGRESS);
	}
	CHECK(poll_one(s[0], POLLOUT, 500) & POLLOUT);
	CHECK(poll_one(s[1], POLLOUT, 500) & POLLOUT);
	/* The third SYN found the queue full and was dropped. */
	CHECK(!(poll_one(s[2], POLLOUT, 300) & POLLOUT));
	int a = accept4(l, nullptr, nullptr, 0);
	int b = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0 && b >= 0);
	/* The SYN sent again completes now that there is room. */
	CHECK(poll_one(s[2], POLLOUT, 5000) & POLLOUT);
	int d = accept4(l, nullptr, nullptr, 0);
	CHECK(d >= 0 && port_of(d, true) == port_of(s[2]));
	for (int fd : s)
		close(fd);
	close(a);
	close(b);
	close(d);
	close(l);
}

/* "tcp_max_syn_backlog": requests waiting for their final ACK (held here by TCP_DEFER_ACCEPT)
 * are bounded by it, below the listen backlog; a SYN past it is dropped and counted, and its
 * retransmission gets through once the bound is raised. */
void syn_backlog()
{
	const char *SETTING = "/proc/sys/net/ipv4/tcp_max_syn_backlog";
	constexpr int TCP_DEFER_ACCEPT = 9;
	char saved[16] = {};
	CHECK(read_text(SETTING, saved, sizeof(saved)) > 0 && atoi(saved) >= 128);
	CHECK(write_text(SETTING, "2") == 0);
	int l = tcp_listener(16);
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_DEFER_ACCEPT, 10) == 0);
	sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
	long full = snmp_counter("TcpExt", "TCPReqQFullDrop", "/proc/net/netstat");
	long drops = snmp_counter("TcpExt", "ListenDrops", "/proc/net/netstat");
	long syns = snmp_counter("TcpExt", "TCPSynRetrans", "/proc/net/netstat");
	int s[3];
	for (int &fd : s) {
		fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		CHECK(connect(fd, &to, sizeof(to)) < 0 && errno == EINPROGRESS);
	}
	CHECK(poll_one(s[0], POLLOUT, 500) & POLLOUT);
	CHECK(poll_one(s[1], POLLOUT, 500) & POLLOUT);
	CHECK(!(poll_one(s[2], POLLOUT, 300) & POLLOUT));
	CHECK(snmp_counter("TcpExt", "TCPReqQFullDrop", "/proc/net/netstat") == full + 1);
	CHECK(snmp_counter("TcpExt", "ListenDrops", "/proc/net/netstat") == drops + 1);
	/* Nothing was accepted: all are still requests. */
	CHECK(!(poll_one(l, POLLIN, 0) & POLLIN));
	CHECK(write_text(SETTING, saved) == 0);
	CHECK(poll_one(s[2], POLLOUT, 5000) & POLLOUT);
	/* The dropped SYN got through when it went again. */
	CHECK(snmp_counter("TcpExt", "TCPSynRetrans", "/proc/net/netstat") >= syns + 1);
	/* Data makes each request a child to accept. */
	for (int fd : s)
		CHECK(write(fd, "s", 1) == 1);
	for (int i = 0; i < 3; i++) {
		int a = (poll_one(l, POLLIN, 1000) & POLLIN) ? accept4(l, nullptr, nullptr, 0) : -1;
		char b = 0;
		CHECK(a >= 0 && read(a, &b, 1) == 1 && b == 's');
		if (a >= 0)
			close(a);
	}
	for (int fd : s)
		close(fd);
	close(l);
	char now[16] = {};
	CHECK(read_text(SETTING, now, sizeof(now)) > 0 && strcmp(now, saved) == 0);
}

/*
 * IP options on a connection: a client that set record route (IP_OPTIONS) sends its SYN with
 * it; the listener answers with the option turned round (its SYN-ACK carries the addresses so
 * far and its own), and the accepted socket keeps those options for its own segments.
 */
void ip_options_echo()
{
	constexpr int IP_OPTIONS = 4;
	int raw = socket(AF_INET, SOCK_RAW, 6);
	int l = tcp_listener();
	int c = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(raw >= 0 && l >= 0 && c >= 0);
	/* NOP, then record route with nine slots. */
	unsigned char rr[40] = {1, 7, 39, 4};
	CHECK(setsockopt(c, SOL_IP, IP_OPTIONS, rr, sizeof(rr)) == 0);
	unsigned short lp = port_of(l);
	sockaddr_in to = inet_addr_of(LOOPBACK, lp);
	CHECK(connect(c, &to, sizeof(to)) == 0);
	int a = accept4(l, nullptr, nullptr, 0);
	CHECK(a >= 0);
	unsigned char got[40] = {};
	unsigned n = sizeof(got);
	CHECK(a >= 0 && getsockopt(a, SOL_IP, IP_OPTIONS, got, &n) == 0 && n >= 4 && got[0] == 7);
	static char block[3000];
	memset(block, 'o', sizeof(block));
	CHECK(write(a, block, sizeof(block)) == ssize_t(sizeof(block)));
	size_t read_back = 0;
	while (read_back < sizeof(block)) {
		ssize_t r = read(c, block, sizeof(block));
		if (r <= 0)
			break;
		read_back += size_t(r);
	}
	CHECK(read_back == sizeof(block));
	/* What went by, as the receiving side saw it. */
	unsigned syn = 0, synack = 0, data = 0;
	bool syn_lo = false, synack_lo = false, data_lo = false;
	unsigned char frame[2048];
	unsigned short cp = port_of(c);
	for (int tries = 0; raw >= 0 && tries < 64 && !(syn && synack && data); tries++) {
		pollfd p = {raw, POLLIN, 0};
		if (poll(&p, 1, 1000) <= 0)
			break;
		ssize_t len = recv(raw, frame, sizeof(frame), 0);
		unsigned ihl = len >= 20 ? (frame[0] & 0xfu) * 4u : 0;
		if (len < ssize_t(ihl + 20) || ihl <= 20)
			continue;
		const unsigned char *th = frame + ihl;
		unsigned sport = unsigned(th[0] << 8 | th[1]), dport = unsigned(th[2] << 8 | th[3]);
		unsigned char flags = th[13];
		bool payload = unsigned(len) > ihl + ((th[12] >> 4) * 4u);
		if (sport == cp && dport == lp && flags == 0x02)
			syn = record_route_of(frame, ihl, &syn_lo);
		else if (sport == lp && dport == cp && (flags & 0x12) == 0x12)
			synack = record_route_of(frame, ihl, &synack_lo);
		else if (sport == lp && dport == cp && payload && !data)
			data = record_route_of(frame, ihl, &data_lo);
	}
	/* The SYN: the client's address, and the listener's as it arrived. */
	if (!CHECK(syn >= 12 && syn_lo && synack >= syn + 4 && synack_lo && data >= syn + 4 &&
		   data_lo))
		printf("  record route pointers: syn %u, syn-ack %u, data %u\n", syn, synack, data);
	if (raw >= 0)
		close(raw);
	if (a >= 0)
		close(a);
	close(c);
	close(l);
}

constexpr int TCP_CONGESTION = 13;

void congestion_control()
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	char name[16] = {};
	unsigned len = sizeof(name);
	CHECK(getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && len == 16 &&
	      strcmp(name, "cubic") == 0);
	/* A short buffer gets the start of the name. */
	char two[2] = {};
	len = sizeof(two);
	CHECK(getsockopt(s, SOL_TCP, TCP_CONGESTION, two, &len) == 0 && len == 2 && two[0] == 'c' &&
	      two[1] == 'u');
	CHECK(setsockopt(s, SOL_TCP, TCP_CONGESTION, "reno", 4) == 0);
	len = sizeof(name);
	CHECK(getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	/* An administrator's unknown name is asked of the module loader as "tcp_NAME" first. */
	const char *LOADER = "/proc/sys/kernel/modprobe", *SAID = "/tests/mod/probe.out";
	char text[128];
	CHECK(write_text(LOADER, "/tests/mod/probe.sh") == 0);
	(void)unlink(SAID);
	CHECK(setsockopt(s, SOL_TCP, TCP_CONGESTION, "nosuch", 6) < 0 && errno == ENOENT);
	CHECK(read_text(SAID, text, sizeof(text)) > 0 && strcmp(text, "-q -- tcp_nosuch\n") == 0);
	(void)unlink(SAID);
	CHECK(write_text("/proc/sys/net/ipv4/tcp_congestion_control", "nodefault") < 0);
	CHECK(read_text(SAID, text, sizeof(text)) > 0 &&
	      strcmp(text, "-q -- tcp_nodefault\n") == 0);
	CHECK(write_text(LOADER, "/sbin/modprobe") == 0);
	CHECK(setsockopt(s, SOL_TCP, TCP_CONGESTION, "", 0) < 0 && errno == EINVAL);
	close(s);
	CHECK(read_text("/proc/sys/net/ipv4/tcp_congestion_control", text, sizeof(text)) > 0 &&
	      strcmp(text, "cubic\n") == 0);
	CHECK(read_text("/proc/sys/net/ipv4/tcp_available_congestion_control", text, sizeof(text)) >
		  0 &&
	      strcmp(text, "reno cubic\n") == 0);
	CHECK(read_text("/proc/sys/net/ipv4/tcp_allowed_congestion_control", text, sizeof(text)) >
		  0 &&
	      strcmp(text, "reno cubic\n") == 0);
	CHECK(write_text("/proc/sys/net/ipv4/tcp_congestion_control", "nosuch") < 0);
	CHECK(write_text("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno nosuch") < 0);
	CHECK(write_text("/proc/sys/net/ipv4/tcp_congestion_control", "reno") == 0);
	s = socket(AF_INET, SOCK_STREAM, 0);
	len = sizeof(name);
	CHECK(getsockopt(s, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	close(s);
	CHECK(write_text("/proc/sys/net/ipv4/tcp_congestion_control", "cubic") == 0);
	/* An accepted child runs its listener's choice, not the default. */
	int l = tcp_listener();
	CHECK(setsockopt(l, SOL_TCP, TCP_CONGESTION, "reno", 4) == 0);
	int c, a;
	CHECK(pair(l, &c, &a));
	len = sizeof(name);
	CHECK(getsockopt(a, SOL_TCP, TCP_CONGESTION, name, &len) == 0 && strcmp(name, "reno") == 0);
	CHECK(write(c, "x", 1) == 1 && read(a, text, 1) == 1 && text[0] == 'x');
	close(c);
	close(a);
	close(l);
}

/* The Tcp block of /proc/net/snmp: its fixed head, the opens of each side and the live count. */
/*
 * Deferred accept: a final ACK without data is dropped and counted, the
 * connection is not offered to accept() until data arrives, and then it
 * is with the data.
 */
void deferred_accept()
{
	constexpr int TCP_DEFER_ACCEPT = 9;
	int l = tcp_listener();
	CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_DEFER_ACCEPT, 10) == 0);
	unsigned before = netstat_value("TCPDeferAcceptDrop");
	int c = tcp_connect_to(port_of(l));
	CHECK(c >= 0);
	CHECK((poll_one(l, POLLIN, 100) & POLLIN) == 0);
	CHECK(netstat_value("TCPDeferAcceptDrop") == before + 1);
	CHECK(write(c, "d", 1) == 1);
	CHECK((poll_one(l, POLLIN, 1000) & POLLIN) != 0);
	int a = accept4(l, nullptr, nullptr, 0);
	char b = 0;
	CHECK(a >= 0 && read(a, &b, 1) == 1 && b == 'd');
	/* Both ends work on: an answer goes back. */
	CHECK(a >= 0 && write(a, "e", 1) == 1 && read(c, &b, 1) == 1 && b == 'e');
	if (a >= 0)
		close(a);
	close(c);
	close(l);
}

/*
 * Receive-buffer auto-tuning: a reader that keeps up with a bulk sender
 * gets a larger receive buffer (without timestamps the receiver measures
 * its RTT by the window); with "tcp_moderate_rcvbuf" 0 the buffer stays.
 */
void rcvbuf_tuning()
{
	const char *TS = "/proc/sys/net/ipv4/tcp_timestamps",
		   *MOD = "/proc/sys/net/ipv4/tcp_moderate_rcvbuf";
	char text[16] = {};
	CHECK(read_text(MOD, text, sizeof(text)) > 0 && text[0] == '1');
	CHECK(write_text(TS, "0") == 0);
	for (int moderate = 1; moderate >= 0; moderate--) {
		CHECK(write_text(MOD, moderate ? "1" : "0") == 0);
		int l = tcp_listener(), c = -1, a = -1;
		CHECK(l >= 0 && pair(l, &c, &a));
		int before = 0, after = 0;
		unsigned len = sizeof(before);
		CHECK(getsockopt(a, SOL_SOCKET, SO_RCVBUF, &before, &len) == 0);
		static char buf[65536];
		memset(buf, 'r', sizeof(buf));
		bool ok = true;
		for (int i = 0; i < 48 && ok; i++) {
			ok = write(c, buf, sizeof(buf)) == ssize_t(sizeof(buf));
			size_t got = 0;
			while (ok && got < sizeof(buf)) {
				ssize_t r = read(a, buf, sizeof(buf) - got);
				ok = r > 0;
				got += ok ? size_t(r) : 0;
			}
		}
		len = sizeof(after);
		CHECK(ok && getsockopt(a, SOL_SOCKET, SO_RCVBUF, &after, &len) == 0);
		CHECK(moderate ? after > before : after == before);
		close(c);
		close(a);
		close(l);
	}
	CHECK(write_text(MOD, "1") == 0);
	CHECK(write_text(TS, "1") == 0);
}

/*
 * Splice from a connection into a pipe: the bytes arrive in the pipe in
 * order, at most the length asked, and only once; a position is refused;
 * an empty non-blocking splice gives -EAGAIN; after the peer's FIN, 0.
 */
void splice_to_pipe()
{
	constexpr long CALL_SPLICE = 283;
	constexpr unsigned NONBLOCK = 0x2;
	auto splice = [](int in, long long *off, int out, unsigned long len, unsigned flags) {
		return call_kernel(CALL_SPLICE, in, long(off), out, 0, long(len), long(flags));
	};
	int l = tcp_listener(), c = -1, a = -1, p[2] = {-1, -1};
	CHECK(l >= 0 && pair(l, &c, &a) && pipe(p) == 0);
	char text[6000];
	for (unsigned i = 0; i < sizeof(text); i++)
		text[i] = char(pattern(i, 3));
	CHECK(write(c, text, sizeof(text)) == ssize_t(sizeof(text)));
	long n = splice(a, nullptr, p[1], 100, 0);
	char got[6000] = {};
	CHECK(n == 100 && read(p[0], got, sizeof(got)) == 100 && memcmp(got, text, 100) == 0);
	/* The rest, in pages. */
	size_t have = 0;
	while (have < sizeof(text) - 100) {
		n = splice(a, nullptr, p[1], sizeof(text), NONBLOCK);
		if (n <= 0)
			break;
		ssize_t r = read(p[0], got + have, sizeof(got) - have);
		if (r <= 0)
			break;
		have += size_t(r);
	}
	CHECK(have == sizeof(text) - 100 && memcmp(got, text + 100, have) == 0);
	long long pos = 5;
	CHECK(splice(a, &pos, p[1], 10, 0) < 0);
	CHECK(splice(a, nullptr, p[1], 10, NONBLOCK) == -EAGAIN);
	/* A blocking splice waits for data; reading stops at the urgent byte, which recv()
	 * skips. */
	pid_t child = fork();
	if (child == 0) {
		timespec pause = {0, 50 * 1000 * 1000};
		(void)nanosleep(&pause, nullptr);
		_exit(send(c, "ab", 2, 0) == 2 && send(c, "X", 1, MSG_OOB) == 1 &&
			      send(c, "cd", 2, 0) == 2
			  ? 0
			  : 1);
	}
	CHECK(child > 0 && splice(a, nullptr, p[1], 100, 0) >= 1);
	int status = -1;
	CHECK(waitpid(child, &status, 0) == child && status == 0);
	n = splice(a, nullptr, p[1], 100, NONBLOCK);
	CHECK(read(p[0], got, sizeof(got)) == 2 && memcmp(got, "ab", 2) == 0);
	CHECK(recv(a, got, sizeof(got), 0) == 2 && memcmp(got, "cd", 2) == 0);
	CHECK(shutdown(c, SHUT_WR) == 0);
	CHECK(splice(a, nullptr, p[1], 10, 0) == 0);
	close(p[0]);
	close(p[1]);
	close(c);
	close(a);
	close(l);
}

/*
 * Migration within a port-sharing group: with "tcp_migrate_req" 1, a
 * connection waiting in a closing listener's queue moves to the other
 * listener and is accepted there, working; with 0 it is reset.
 */
/* Two listeners sharing 127.0.0.1:P with SO_REUSEPORT: connections from different source ports
 * spread over both (the member is chosen by the connection's hash). */
void reuseport_group()
{
	int l1 = socket(AF_INET, SOCK_STREAM, 0), l2 = socket(AF_INET, SOCK_STREAM, 0);
	CHECK(l1 >= 0 && l2 >= 0 && set_int(l1, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
	      set_int(l2, SOL_SOCKET, SO_REUSEPORT, 1) == 0);
	sockaddr_in at = inet_addr_of(LOOPBACK, 0);
	CHECK(bind(l1, &at, sizeof(at)) == 0 && listen(l1, 32) == 0);
	at = inet_addr_of(LOOPBACK, port_of(l1));
	CHECK(bind(l2, &at, sizeof(at)) == 0 && listen(l2, 32) == 0);
	constexpr int N = 16;
	int conns[N], got[2] = {};
	for (int &c : conns)
		c = tcp_connect_to(port_of(l1));
	for (int i = 0; i < 2; i++) {
		int l = i ? l2 : l1;
		for (int a; (poll_one(l, POLLIN, 0) & POLLIN) &&
			    (a = accept4(l, nullptr, nullptr, 0)) >= 0;) {
			got[i]++;
			close(a);
		}
	}
	CHECK(got[0] + got[1] == N && got[0] > 0 && got[1] > 0);
	if (got[0] == 0 || got[1] == 0)
		printf("reuseport_group: %d and %d connections\n", got[0], got[1]);
	for (int c : conns)
		close(c);
	close(l1);
	close(l2);
}

void reuseport_migration()
{
	const char *MIGRATE = "/proc/sys/net/ipv4/tcp_migrate_req";
	char text[8] = {};
	CHECK(read_text(MIGRATE, text, sizeof(text)) > 0 && text[0] == '0');
	for (int migrate = 1; migrate >= 0; migrate--) {
		CHECK(write_text(MIGRATE, migrate ? "1" : "0") == 0);
		int l1 = socket(AF_INET, SOCK_STREAM, 0), l2 = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(l1 >= 0 && l2 >= 0 && set_int(l1, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
		      set_int(l2, SOL_SOCKET, SO_REUSEPORT, 1) == 0);
		sockaddr_in at = inet_addr_of(LOOPBACK, 0);
		CHECK(bind(l1, &at, sizeof(at)) == 0 && listen(l1, 8) == 0);
		at = inet_addr_of(LOOPBACK, port_of(l1));
		CHECK(bind(l2, &at, sizeof(at)) == 0 && listen(l2, 8) == 0);
		int c = tcp_connect_to(port_of(l1));
		CHECK(c >= 0);
		/* One of the two holds it; close that one. */
		bool in1 = poll_one(l1, POLLIN, 500) & POLLIN;
		int holder = in1 ? l1 : l2, other = in1 ? l2 : l1;
		CHECK((poll_one(other, POLLIN, 0) & POLLIN) == 0);
		unsigned before = netstat_value("TCPMigrateReqSuccess");
		close(holder);
		char b = 0;
		if (migrate) {
			CHECK(netstat_value("TCPMigrateReqSuccess") == before + 1);
			int a = (poll_one(other, POLLIN, 500) & POLLIN)
				    ? accept4(other, nullptr, nullptr, 0)
				    : -1;
			CHECK(a >= 0 && write(c, "m", 1) == 1 && read(a, &b, 1) == 1 && b == 'm');
			if (a >= 0)
				close(a);
		} else {
			CHECK(netstat_value("TCPMigrateReqSuccess") == before);
			CHECK((poll_one(other, POLLIN, 100) & POLLIN) == 0);
			CHECK(read(c, &b, 1) < 0 && errno == ECONNRESET);
		}
		close(c);
		close(other);
	}
	/* A connection still in SYN-RECV (held by TCP_DEFER_ACCEPT) when its listener closes:
	 * its first data moves it to the other listener, or (without the setting) is reset. */
	constexpr int TCP_DEFER_ACCEPT_ = 9;
	for (int migrate = 1; migrate >= 0; migrate--) {
		CHECK(write_text(MIGRATE, migrate ? "1" : "0") == 0);
		int l1 = socket(AF_INET, SOCK_STREAM, 0), l2 = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(l1 >= 0 && l2 >= 0 && set_int(l1, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
		      set_int(l2, SOL_SOCKET, SO_REUSEPORT, 1) == 0 &&
		      set_int(l1, SOL_TCP, TCP_DEFER_ACCEPT_, 5) == 0);
		sockaddr_in at = inet_addr_of(LOOPBACK, 0);
		CHECK(bind(l1, &at, sizeof(at)) == 0 && listen(l1, 8) == 0);
		int c = tcp_connect_to(port_of(l1));
		CHECK(c >= 0 && (poll_one(l1, POLLIN, 100) & POLLIN) == 0);
		at = inet_addr_of(LOOPBACK, port_of(l1));
		CHECK(bind(l2, &at, sizeof(at)) == 0 && listen(l2, 8) == 0);
		unsigned before = netstat_value("TCPMigrateReqSuccess");
		close(l1);
		char b = 0;
		CHECK(write(c, "r", 1) == 1);
		if (migrate) {
			CHECK(netstat_value("TCPMigrateReqSuccess") == before + 1);
			int a = (poll_one(l2, POLLIN, 500) & POLLIN)
				    ? accept4(l2, nullptr, nullptr, 0)
				    : -1;
			CHECK(a >= 0 && read(a, &b, 1) == 1 && b == 'r');
			if (a >= 0)
				close(a);
		} else {
			CHECK(netstat_value("TCPMigrateReqSuccess") == before);
			CHECK(read(c, &b, 1) < 0 && errno == ECONNRESET);
			CHECK((poll_one(l2, POLLIN, 0) & POLLIN) == 0);
		}
		close(c);
		close(l2);
	}
	CHECK(write_text(MIGRATE, "0") == 0);
}

void snmp_counters()
{
	CHECK(snmp_counter("Tcp", "RtoAlgorithm") == 1 && snmp_counter("Tcp", "RtoMin") == 200 &&
	      snmp_counter("Tcp", "RtoMax") == 120000 && snmp_counter("Tcp", "MaxConn") == -1);
	long active = snmp_counter("Tcp", "ActiveOpens"),
	     passive = snmp_counter("Tcp", "PassiveOpens");
	long estab = snmp_counter("Tcp", "CurrEstab"), in = snmp_counter("Tcp", "InSegs");
	CHECK(active >= 0 && passive >= 0 && estab >= 0 && in >= 0);
	int l = tcp_listener();
	int c, a;
	CHECK(pair(l, &c, &a));
	CHECK(snmp_counter("Tcp", "ActiveOpens") == active + 1);
	CHECK(snmp_counter("Tcp", "PassiveOpens") == passive + 1);
	CHECK(snmp_counter("Tcp", "CurrEstab") == estab + 2);
	CHECK(snmp_counter("Tcp", "InSegs") >= in + 3); /* the handshake's SYN, SYN-ACK and ACK */
	close(a);
	close(c);
	close(l);
}

} // namespace

/* "tcp_reflect_tos": an accepted connection takes the DSCP of the client's SYN. */
void reflect_tos()
{
	constexpr int IP_TOS = 1;
	const char *SETTING = "/proc/sys/net/ipv4/tcp_reflect_tos";
	for (int reflect = 0; reflect <= 1; reflect++) {
		CHECK(write_text(SETTING, reflect ? "1" : "0") == 0);
		int l = tcp_listener();
		int c = socket(AF_INET, SOCK_STREAM, 0);
		CHECK(c >= 0 && set_int(c, SOL_IP, IP_TOS, 0xb8) == 0);
		sockaddr_in to = inet_addr_of(LOOPBACK, port_of(l));
		CHECK(connect(c, &to, sizeof(to)) == 0);
		int a = accept4(l, nullptr, nullptr, 0);
		int tos = -1;
		unsigned n = sizeof(tos);
		if (!CHECK(a >= 0 && getsockopt(a, SOL_IP, IP_TOS, &tos, &n) == 0 &&
			   tos == (reflect ? 0xb8 : 0)))
			printf("  reflect %d: the accepted socket's TOS %#x\n", reflect, tos);
		close(a);
		close(c);
		close(l);
	}
	CHECK(write_text(SETTING, "0") == 0);
}

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	names_and_errors();
	bulk();
	half_close();
	reset_on_close();
	time_wait_reuse();
	time_wait_records();
	reads_and_poll();
	urgent_byte();
	urgent_byte_stdurg();
	keepalive();
	full_backlog();
	syn_backlog();
	ip_options_echo();
	congestion_control();
	deferred_accept();
	rcvbuf_tuning();
	splice_to_pipe();
	reuseport_group();
	reuseport_migration();
	snmp_counters();
	reflect_tos();
	close(nl);
	return check::finish("tcp4");
}
