/*
 * TCP's send memory over 127.0.0.1: small writes gather in the tail
 * buffer's page fragments, so a send buffer holds about its size in data
 * (SIOCOUTQ) before the writer must wait, and poll reports it writable
 * again once the reader drains it; the bytes arrive intact across page
 * ends, from copies and from a file's pages (sendfile); one long blocking
 * write waits for room while a reader drains it; a send's own time-stamp
 * request stamps that send; and lowering "tcp_mem"
 * puts TCP under memory pressure ("TCPMemoryPressures"), which the next
 * charge under the limits ends.
 */
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tcp_common.h"

namespace
{

constexpr int SO_SNDBUF_OPT = 7, SO_RCVBUF_OPT = 8;
const char *TCP_MEM = "/proc/sys/net/ipv4/tcp_mem";

unsigned char pattern_at(unsigned long i)
{
	return static_cast<unsigned char>(i * 7 + i / 251);
}

/* A connected pair on 127.0.0.1: *c the sender, *a the accepted reader (with a receive buffer of
 * rcvbuf bytes when given). */
bool pair_up(int *l, int *c, int *a, int rcvbuf = 0)
{
	*l = tcp_listener();
	if (*l >= 0 && rcvbuf && set_int(*l, SOL_SOCKET, SO_RCVBUF_OPT, rcvbuf) != 0)
		return false;
	*c = *l >= 0 ? tcp_connect_to(port_of(*l)) : -1;
	*a = *c >= 0 ? accept4(*l, nullptr, nullptr, 0) : -1;
	return *a >= 0;
}

int outq(int fd)
{
	int v = -1;
	return ioctl(fd, SIOCOUTQ, &v) == 0 ? v : -1;
}

/* Reads what is there without waiting, checking it against the pattern from *at: false on a
 * wrong byte. */
bool drain_checked(int fd, unsigned long *at)
{
	static unsigned char in[8192];
	for (;;) {
		long n = recv(fd, in, sizeof(in), MSG_DONTWAIT);
		if (n <= 0)
			return true;
		for (long i = 0; i < n; i++)
			if (in[i] != pattern_at(*at + i)) {
				printf("  byte %lu is %u, not %u\n", *at + i, in[i],
				       pattern_at(*at + i));
				return false;
			}
		*at += n;
	}
}

/* Polls fd's SIOCOUTQ until it reads 0 (the peer acknowledged everything), at most 2 s. */
bool outq_drains(int fd)
{
	for (int i = 0; i < 200; i++) {
		if (outq(fd) == 0)
			return true;
		poll_one(fd, 0, 10);
	}
	return false;
}

/*
 * 100-byte writes until the send buffer is full: the sender holds most of
 * its buffer in data (a buffer per write would fill it after a few), poll
 * says it is not writable, and it is again once the reader takes the data.
 */
void small_writes_fill_the_buffer()
{
	int l, c, a;
	/* A small reader: its window closes early, so what waits at the sender stays there. */
	CHECK(pair_up(&l, &c, &a, 4096));
	CHECK(set_int(c, SOL_SOCKET, SO_SNDBUF_OPT, 16384) == 0);
	int sndbuf = 0;
	unsigned n = sizeof(sndbuf);
	CHECK(getsockopt(c, SOL_SOCKET, SO_SNDBUF_OPT, &sndbuf, &n) == 0 && sndbuf >= 16384);
	unsigned char out[100];
	unsigned long sent = 0, got = 0;
	int writes = 0;
	for (;;) {
		for (unsigned i = 0; i < sizeof(out); i++)
			out[i] = pattern_at(sent + i);
		long r = send(c, out, sizeof(out), MSG_DONTWAIT);
		if (r < 0)
			break;
		sent += unsigned(r);
		writes++;
		if (writes > 100000)
			break;
	}
	CHECK(errno == EAGAIN && writes < 100000);
	int q = outq(c);
	/* The reader's window took its share; what waits at the sender fills its buffer (the tail
	 * buffer may grow to one large send past it). */
	if (!CHECK(q >= sndbuf / 2 && q <= sndbuf + 65536 && (unsigned long)q <= sent))
		printf("  %d writes, %lu bytes, SIOCOUTQ %d, send buffer %d\n", writes, sent, q,
		       sndbuf);
	CHECK(!(poll_one(c, POLLOUT, 0) & POLLOUT));
	/* The reader drains: the sender is writable again and everything arrives in order. */
	bool ok = true;
	for (int i = 0; i < 400 && got < sent && ok; i++) {
		ok = drain_checked(a, &got);
		if (got < sent)
			poll_one(a, POLLIN, 10);
	}
	CHECK(ok && got == sent);
	CHECK(poll_one(c, POLLOUT, 2000) & POLLOUT);
	CHECK(outq_drains(c));
	close(a);
	close(c);
	close(l);
}

/* Writes of odd sizes, from 1 byte to 3 pages, interleaved with reads: every byte in order. */
void odd_writes_arrive_intact()
{
	int l, c, a;
	CHECK(pair_up(&l, &c, &a));
	static unsigned char out[12289];
	const unsigned sizes[] = {1, 31, 4095, 4096, 4097, 7777, 12289, 2, 600};
	unsigned long sent = 0, got = 0;
	bool ok = true;
	for (int round = 0; round < 40 && ok; round++) {
		unsigned size = sizes[round % (sizeof(sizes) / sizeof(sizes[0]))];
		for (unsigned i = 0; i < size; i++)
			out[i] = pattern_at(sent + i);
		unsigned done = 0;
		for (int tries = 0; done < size && tries < 1000 && ok; tries++) {
			long r = send(c, out + done, size - done, MSG_DONTWAIT);
			if (r > 0) {
				/* A partial send resumes with the next bytes of the pattern. */
				done += unsigned(r);
				sent += unsigned(r);
				continue;
			}
			ok = errno == EAGAIN && drain_checked(a, &got);
			poll_one(a, POLLIN, 10);
		}
		ok = ok && done == size;
	}
	for (int i = 0; i < 400 && got < sent && ok; i++) {
		ok = drain_checked(a, &got);
		if (got < sent)
			poll_one(a, POLLIN, 10);
	}
	if (!CHECK(ok && got == sent && sent > 100000))
		printf("  sent %lu, read %lu\n", sent, got);
	close(a);
	close(c);
	close(l);
}

/* sendfile of a 100 KB file into the socket: the file's pages travel, the reader gets the file. */
void sendfile_into_socket()
{
	constexpr unsigned SIZE = 100000;
	static unsigned char buf[SIZE];
	for (unsigned i = 0; i < SIZE; i++)
		buf[i] = pattern_at(i);
	int f = open("/tcp_sndmem-file", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(f >= 0 && write(f, buf, SIZE) == long(SIZE));
	int l, c, a;
	CHECK(pair_up(&l, &c, &a));
	/* A non-blocking socket: sendfile takes what fits and says EAGAIN when nothing does. */
	CHECK(fcntl(c, F_SETFL, O_NONBLOCK) == 0);
	long long off = 0;
	unsigned long got = 0;
	bool ok = true;
	for (int i = 0; i < 2000 && (off < SIZE || got < SIZE) && ok; i++) {
		if (off < SIZE) {
			long r = call_kernel(226 /* sendfile64 */, c, f, long(&off),
					     long(SIZE - off), 0, 0);
			ok = r > 0 || r == -EAGAIN;
			if (!ok)
				printf("  sendfile gave %ld at %lld\n", r, off);
		}
		ok = ok && drain_checked(a, &got);
		if (got < SIZE)
			poll_one(a, POLLIN, 10);
	}
	if (!CHECK(ok && off == SIZE && got == SIZE))
		printf("  file offset %lld, read %lu\n", off, got);
	/* A send of 0 bytes from the file's end: nothing, no error. */
	CHECK(call_kernel(226, c, f, long(&off), 100, 0, 0) == 0);
	close(a);
	close(c);
	close(l);
	close(f);
	CHECK(unlink("/tcp_sndmem-file") == 0);
}

/*
 * One blocking write of 2 MB through the default send buffer while a child
 * reads: the writer waits for room again and again (the lock given up
 * while it sleeps, the ACKs let in as its buffers pile up), and the child
 * gets every byte in order.
 */
void long_blocking_write()
{
	constexpr unsigned long SIZE = 2ul << 20;
	int l, c, a;
	CHECK(pair_up(&l, &c, &a));
	pid_t pid = fork();
	if (!pid) {
		close(c);
		unsigned long got = 0;
		bool ok = true;
		while (got < SIZE && ok) {
			if (!(poll_one(a, POLLIN, 5000) & POLLIN))
				break;
			ok = drain_checked(a, &got);
		}
		_exit(ok && got == SIZE ? 0 : 1);
	}
	close(a);
	static unsigned char out[SIZE];
	for (unsigned long i = 0; i < SIZE; i++)
		out[i] = pattern_at(i);
	CHECK(pid > 0 && write(c, out, SIZE) == long(SIZE));
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && status == 0);
	close(c);
	close(l);
}

/* A send of len bytes with one control message of level SOL_SOCKET. */
long send_with_control(int fd, const void *buf, unsigned len, int type, unsigned value)
{
	alignas(8) unsigned char control[CMSG_SPACE(4)] = {};
	iovec iov = {const_cast<void *>(buf), len};
	msghdr m = {};
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = sizeof(control);
	cmsghdr *c = CMSG_FIRSTHDR(&m);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = type;
	c->cmsg_len = CMSG_LEN(4);
	memcpy(CMSG_DATA(c), &value, 4);
	return sendmsg(fd, &m, 0);
}

/*
 * A send's own control messages: a time-stamp request given with one send
 * (the socket only asks for the report) stamps that send alone; a message
 * the socket may not use fails its send with nothing queued.
 */
void control_messages()
{
	constexpr int SO_TIMESTAMPING = 37, SCM_TXTIME = 61;
	constexpr unsigned TX_SOFTWARE = 0x2, SOFTWARE = 0x10, OPT_TSONLY = 0x800;
	int l, c, a;
	CHECK(pair_up(&l, &c, &a));
	CHECK(set_int(c, SOL_SOCKET, SO_TIMESTAMPING, int(SOFTWARE | OPT_TSONLY)) == 0);
	char in[16] = {};
	CHECK(write(c, "a", 1) == 1 && (poll_one(a, POLLIN, 2000) & POLLIN));
	CHECK(read(a, in, sizeof(in)) == 1 && in[0] == 'a');
	error_queue_entry e = read_error_queue(c, in, sizeof(in));
	CHECK(e.n < 0 && errno == EAGAIN);
	CHECK(send_with_control(c, "s", 1, SO_TIMESTAMPING, TX_SOFTWARE) == 1 && error_pending(c));
	e = read_error_queue(c, in, sizeof(in));
	if (!CHECK(e.n >= 0 && e.level == SOL_IP && e.ee.origin == 4 /* time stamping */))
		printf("  error queue read %ld, level %d, origin %u\n", e.n, e.level,
		       unsigned(e.ee.origin));
	CHECK(send_with_control(c, "t", 1, SCM_TXTIME, 0) < 0 && errno == EINVAL);
	CHECK(outq(c) == 0 || outq_drains(c));
	CHECK(poll_one(a, POLLIN, 2000) & POLLIN);
	CHECK(recv(a, in, sizeof(in), MSG_DONTWAIT) == 1 && in[0] == 's');
	close(a);
	close(c);
	close(l);
}

long pressures()
{
	return snmp_counter("TcpExt", "TCPMemoryPressures", "/proc/net/netstat");
}

/* Sends up to 64 KB without waiting on a fresh pair; the bytes accepted. */
long burst()
{
	int l, c, a;
	if (!pair_up(&l, &c, &a))
		return -1;
	static unsigned char out[65536];
	long total = 0;
	for (int i = 0; i < 16; i++) {
		long r = send(c, out, 4096, MSG_DONTWAIT);
		if (r <= 0)
			break;
		total += r;
	}
	/* The reader goes first (its unread data resets the connection): no orphan is left
	 * holding send memory. */
	close(a);
	close(c);
	close(l);
	return total;
}

/*
 * "tcp_mem" at one page: a send's charge passes the limits and TCP enters
 * pressure once (counted); the sender still gets its minimum. With the
 * limits back, the next charge ends the episode, so lowering them again
 * counts a second one.
 */
void memory_pressure()
{
	char saved[64] = {};
	CHECK(read_text(TCP_MEM, saved, sizeof(saved)) > 0);
	/* A charge under the limits first: whatever episode an earlier program left ends. */
	CHECK(burst() > 0);
	long before = pressures();
	CHECK(before >= 0);
	CHECK(write_text(TCP_MEM, "1 1 1") == 0);
	CHECK(burst() >= 4096);
	long first = pressures();
	CHECK(write_text(TCP_MEM, saved) == 0);
	CHECK(burst() > 0);
	CHECK(pressures() == first);
	CHECK(write_text(TCP_MEM, "1 1 1") == 0);
	CHECK(burst() >= 4096);
	long second = pressures();
	CHECK(write_text(TCP_MEM, saved) == 0);
	CHECK(burst() > 0);
	if (!CHECK(first == before + 1 && second == first + 1))
		printf("  pressures %ld, %ld, %ld\n", before, first, second);
	/* A limit triple needs three numbers. */
	CHECK(read_text(TCP_MEM, saved, sizeof(saved)) > 0 && saved[0] >= '1');
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	small_writes_fill_the_buffer();
	odd_writes_arrive_intact();
	sendfile_into_socket();
	long_blocking_write();
	control_messages();
	memory_pressure();
	close(nl);
	return check::finish("tcp_sndmem");
}
