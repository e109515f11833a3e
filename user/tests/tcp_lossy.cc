/*
 * TCP over a lossy link: 8 MB from a namespace holding tpair0 to one
 * holding tpair1, with both ends of the pair losing 2 % of their frames
 * and holding 1 % back so that later ones pass them. Every byte arrives,
 * in order; the sender's retransmission, SACK recovery and fast-retransmit
 * counters and the receiver's out-of-order queue count moved.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pair_network.h"
#include "tcp_common.h"

namespace
{

constexpr unsigned TOTAL = 8u << 20, CHUNK = 64u << 10;
constexpr unsigned short PORT = 5001;
constexpr unsigned NEAR = ipv4(10, 9, 0, 1), FAR = ipv4(10, 9, 0, 2);

/* The stream's byte at offset i: a gap, a repeat or a swap shows. */
unsigned char byte_at(unsigned i)
{
	return static_cast<unsigned char>(i ^ (i >> 9) ^ (i >> 17));
}

unsigned char buf[CHUNK];

/* 2 % lost and 1 % half a millisecond late, from the end's own seed. */
bool lossy(const char *dev, unsigned seed)
{
	tpair_faults f = {};
	f.seed = seed;
	f.loss.rate_ppm = 20000;
	f.reorder.rate_ppm = 10000;
	f.reorder_us = 100;
	return set_faults(dev, f) == 0;
}

/* An end's device up with its address and its faults set. */
bool end_ready(const char *dev, unsigned addr, unsigned seed)
{
	return device_up(dev) == 0 && add_address(dev, &addr, 4, 24) == 0 && lossy(dev, seed);
}

long netstat(const char *name)
{
	return snmp_counter("TcpExt", name, "/proc/net/netstat");
}

bool receive(ns_child &self)
{
	CHECK(end_ready("tpair1", FAR, 11));
	int l = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = inet_addr_of(FAR, PORT);
	CHECK(bind(l, &a, sizeof(a)) == 0 && listen(l, 1) == 0);
	self.signal();
	int fd = accept4(l, nullptr, nullptr, 0);
	CHECK(fd >= 0);
	unsigned got = 0, wrong = 0;
	for (long n; (n = read(fd, buf, sizeof(buf))) > 0;)
		for (long i = 0; i < n; i++, got++)
			wrong += buf[i] != byte_at(got);
	CHECK(got == TOTAL && wrong == 0);
	printf("tcp_lossy: received %u bytes, %u wrong; out of order queued %ld\n", got, wrong,
	       netstat("TCPOFOQueue"));
	CHECK(netstat("TCPOFOQueue") > 0);
	close(fd);
	close(l);
	return true;
}

bool send_all(ns_child &self)
{
	CHECK(end_ready("tpair0", NEAR, 10));
	CHECK(device_running("tpair0"));
	self.signal();
	if (!self.await())
		return false;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a = inet_addr_of(FAR, PORT);
	if (!CHECK(fd >= 0 && connect(fd, &a, sizeof(a)) == 0))
		return false;
	unsigned sent = 0;
	while (sent < TOTAL) {
		for (unsigned i = 0; i < CHUNK; i++)
			buf[i] = byte_at(sent + i);
		unsigned done = 0;
		for (long n; done < CHUNK; done += unsigned(n))
			if ((n = write(fd, buf + done, CHUNK - done)) <= 0)
				break;
		if (!CHECK(done == CHUNK))
			break;
		sent += CHUNK;
	}
	/* The receiver closes once it has everything. */
	CHECK(shutdown(fd, SHUT_WR) == 0 && read(fd, buf, 1) == 0);
	close(fd);
	tpair_faults f = faults_of("tpair0");
	long retrans = snmp_counter("Tcp", "RetransSegs");
	printf("tcp_lossy: %u frames sent, %u lost, %u reordered; %ld segments retransmitted\n",
	       f.sent, f.lost, f.reordered, retrans);
	printf("tcp_lossy: SACK recoveries %ld, fast retransmits %ld, reordering %ld+%ld, "
	       "D-SACKs %ld, undos %ld, loss probes %ld, time-outs %ld\n",
	       netstat("TCPSackRecovery"), netstat("TCPFastRetrans"), netstat("TCPSACKReorder"),
	       netstat("TCPTSReorder"), netstat("TCPDSACKRecv"),
	       netstat("TCPDSACKUndo") + netstat("TCPFullUndo"), netstat("TCPLossProbes"),
	       netstat("TCPTimeouts"));
	CHECK(f.lost > 0 && f.reordered > 0);
	CHECK(retrans > 0);
	CHECK(netstat("TCPSackRecovery") > 0 && netstat("TCPFastRetrans") > 0);
	/* Late originals that filled a hole below SACKed data showed the reordering. */
	CHECK(netstat("TCPSACKReorder") + netstat("TCPTSReorder") > 0);
	return true;
}

} // namespace

int main(int, char **, char **)
{
	ns_child receiver = ns_spawn(receive);
	ns_child sender = ns_spawn(send_all);
	CHECK(receiver.pid > 0 && sender.pid > 0);
	CHECK(move_device("tpair1", receiver.pid) == 0 && move_device("tpair0", sender.pid) == 0);
	/* The receiver listens, the sender's end comes up, then the stream. */
	CHECK(receiver.go() && receiver.ready());
	CHECK(sender.go() && sender.ready() && sender.go());
	CHECK(sender.finished());
	CHECK(receiver.finished());
	CHECK(device_returns("tpair0") && device_returns("tpair1"));
	CHECK(set_faults("tpair0", {}) == 0 && set_faults("tpair1", {}) == 0);
	return check::finish("tcp_lossy");
}
