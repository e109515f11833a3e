/*
 * The IPv4 statistics files of each namespace: /proc/net/snmp (the Ip,
 * Icmp, IcmpMsg, Tcp and Udp blocks, each a line of names and a line of
 * values) and the reassembly line of /proc/net/sockstat.
 */
#include <norva/inet_frag.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/proc_fs.h>
#include <norva/panic.h>
#include <norva/seq_file.h>
#include <norva/string.h>

#include "ipv4_internal.h"
#include "tcp_internal.h"
#include "udp_internal.h"

namespace
{

// Turns the counters held in a namespace's IPv4, TCP and UDP state into text that readers match up
// by position. Tables pair a printed name with a counter index, and the names line and the values
// line of a block walk the same table, so the columns agree as long as both keep that order. The
// pernet init hands the namespace to the proc file as private data; the show routine reads it back
// and runs the block printers in sequence. The extension counters are printed through an exported
// function whose caller supplies the TCP names and values, and the reassembly line goes through a
// registered callback. Counters are read one by one without a common lock here, so the columns are
// not a single snapshot.
struct snmp_name {
	const char *name;
	unsigned index;
};

/* The names of a block's counters after its head, on the names line. */
template <size_t N>
void snmp_names_show(seq_file *seq, const char *head, const snmp_name (&names)[N])
{
	// The head is printed without a trailing space or newline: each name brings its own leading
	// space, and the caller ends the line. That lets a head carry a leading newline or extra
	// column names of its own.
	seq_puts(seq, head);
	for (const snmp_name &n : names)
		seq_printf(seq, " %s", n.name);
}

/* Their values on the values line, value(index) giving each. */
template <size_t N, typename Value>
void snmp_values_show(seq_file *seq, const snmp_name (&names)[N], Value value)
{
	// The cast to unsigned long long lets one format serve both the 64-bit IP sums and the
	// unsigned long values of the TCP and UDP blocks.
	for (const snmp_name &n : names)
		seq_printf(seq, " %llu", (unsigned long long)value(n.index));
}

// Forwarding and DefaultTTL are not in this table because they are settings rather than counters;
// snmp_ip_show prints them ahead of these rows on both lines.
constexpr snmp_name ip_snmp_names[] = {
    {"InReceives", IPSTAT_INRECEIVES},
    {"InHdrErrors", IPSTAT_INHDRERRORS},
    {"InAddrErrors", IPSTAT_INADDRERRORS},
    {"ForwDatagrams", IPSTAT_FORWDATAGRAMS},
    {"InUnknownProtos", IPSTAT_INUNKNOWNPROTOS},
    {"InDiscards", IPSTAT_INDISCARDS},
    {"InDelivers", IPSTAT_INDELIVERS},
    {"OutRequests", IPSTAT_OUTREQUESTS},
    {"OutDiscards", IPSTAT_OUTDISCARDS},
    {"OutNoRoutes", IPSTAT_OUTNOROUTES},
    {"ReasmTimeout", IPSTAT_REASMTIMEOUT},
    {"ReasmReqds", IPSTAT_REASMREQDS},
    {"ReasmOKs", IPSTAT_REASMOKS},
    {"ReasmFails", IPSTAT_REASMFAILS},
    {"FragOKs", IPSTAT_FRAGOKS},
    {"FragFails", IPSTAT_FRAGFAILS},
    {"FragCreates", IPSTAT_FRAGCREATES},
    {"OutTransmits", IPSTAT_OUTTRANSMITS},
};

// The index here is the ICMP type number, not a position in a counter enum. The same row serves
// both directions: Echos, type 8, reads slot 8 for received messages and slot 256 + 8 = 264 for
// sent ones.
constexpr snmp_name icmp_type_names[] = {
    {"DestUnreachs", 3},   {"TimeExcds", 11}, {"ParmProbs", 12},    {"SrcQuenchs", 4},
    {"Redirects", 5},      {"Echos", 8},      {"EchoReps", 0},      {"Timestamps", 13},
    {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

/* The extension counters of /proc/net/netstat, in the file's order. Those this system keeps
 * come from TCP's counters (by name) or the IPv4 state; the others read 0. */
constexpr const char *netstat_tcp_names[] = {
    "SyncookiesSent",
    "SyncookiesRecv",
    "SyncookiesFailed",
    "EmbryonicRsts",
    "PruneCalled",
    "RcvPruned",
    "OfoPruned",
    "OutOfWindowIcmps",
    "LockDroppedIcmps",
    "ArpFilter",
    "TW",
    "TWRecycled",
    "TWKilled",
    "PAWSActive",
    "PAWSEstab",
    "BeyondWindow",
    "TSEcrRejected",
    "PAWSOldAck",
    "PAWSTimewait",
    "DelayedACKs",
    "DelayedACKLocked",
    "DelayedACKLost",
    "ListenOverflows",
    "ListenDrops",
    "TCPHPHits",
    "TCPPureAcks",
    "TCPHPAcks",
    "TCPRenoRecovery",
    "TCPSackRecovery",
    "TCPSACKReneging",
    "TCPSACKReorder",
    "TCPRenoReorder",
    "TCPTSReorder",
    "TCPFullUndo",
    "TCPPartialUndo",
    "TCPDSACKUndo",
    "TCPLossUndo",
    "TCPLostRetransmit",
    "TCPRenoFailures",
    "TCPSackFailures",
    "TCPLossFailures",
    "TCPFastRetrans",
    "TCPSlowStartRetrans",
    "TCPTimeouts",
    "TCPLossProbes",
    "TCPLossProbeRecovery",
    "TCPRenoRecoveryFail",
    "TCPSackRecoveryFail",
    "TCPRcvCollapsed",
    "TCPBacklogCoalesce",
    "TCPDSACKOldSent",
    "TCPDSACKOfoSent",
    "TCPDSACKRecv",
    "TCPDSACKOfoRecv",
    "TCPAbortOnData",
    "TCPAbortOnClose",
    "TCPAbortOnMemory",
    "TCPAbortOnTimeout",
    "TCPAbortOnLinger",
    "TCPAbortFailed",
    "TCPMemoryPressures",
    "TCPMemoryPressuresChrono",
    "TCPSACKDiscard",
    "TCPDSACKIgnoredOld",
    "TCPDSACKIgnoredNoUndo",
    "TCPSpuriousRTOs",
    "TCPMD5NotFound",
    "TCPMD5Unexpected",
    "TCPMD5Failure",
    "TCPSackShifted",
    "TCPSackMerged",
    "TCPSackShiftFallback",
    "TCPBacklogDrop",
    "PFMemallocDrop",
    "TCPMinTTLDrop",
    "TCPDeferAcceptDrop",
    "IPReversePathFilter",
    "TCPTimeWaitOverflow",
    "TCPReqQFullDoCookies",
    "TCPReqQFullDrop",
    "TCPRetransFail",
    "TCPRcvCoalesce",
    "TCPOFOQueue",
    "TCPOFODrop",
    "TCPOFOMerge",
    "TCPChallengeACK",
    "TCPSYNChallenge",
    "TCPFastOpenActive",
    "TCPFastOpenActiveFail",
    "TCPFastOpenPassive",
    "TCPFastOpenPassiveFail",
    "TCPFastOpenListenOverflow",
    "TCPFastOpenCookieReqd",
    "TCPFastOpenBlackhole",
    "TCPSpuriousRtxHostQueues",
    "BusyPollRxPackets",
    "TCPAutoCorking",
    "TCPFromZeroWindowAdv",
    "TCPToZeroWindowAdv",
    "TCPWantZeroWindowAdv",
    "TCPSynRetrans",
    "TCPOrigDataSent",
    "TCPHystartTrainDetect",
    "TCPHystartTrainCwnd",
    "TCPHystartDelayDetect",
    "TCPHystartDelayCwnd",
    "TCPACKSkippedSynRecv",
    "TCPACKSkippedPAWS",
    "TCPACKSkippedSeq",
    "TCPACKSkippedFinWait2",
    "TCPACKSkippedTimeWait",
    "TCPACKSkippedChallenge",
    "TCPWinProbe",
    "TCPKeepAlive",
    "TCPMTUPFail",
    "TCPMTUPSuccess",
    "TCPDelivered",
    "TCPDeliveredCE",
    "TCPAckCompressed",
    "TCPZeroWindowDrop",
    "TCPRcvQDrop",
    "TCPWqueueTooBig",
    "TCPFastOpenPassiveAltKey",
    "TcpTimeoutRehash",
    "TcpDuplicateDataRehash",
    "TCPDSACKRecvSegs",
    "TCPDSACKIgnoredDubious",
    "TCPMigrateReqSuccess",
    "TCPMigrateReqFailure",
    "TCPPLBRehash",
    "TCPAORequired",
    "TCPAOBad",
    "TCPAOKeyNotFound",
    "TCPAOGood",
    "TCPAODroppedIcmps",
};
// Catches a name dropped or added by accident, which would shift the columns after it. It checks
// the number of names but not their spelling or order, and a deliberate addition has to change the
// number too.
static_assert(sizeof(netstat_tcp_names) / sizeof(netstat_tcp_names[0]) == 135);

// The four ECN rows are reached by offset from IPSTAT_INNOECTPKTS, so those slots must stay
// adjacent and in the order of the two-bit ECN field: 0 not-ECT, 1 ECT(1), 2 ECT(0), 3 CE.
constexpr snmp_name netstat_ip_names[] = {
    {"InNoRoutes", IPSTAT_INNOROUTES},       {"InTruncatedPkts", IPSTAT_INTRUNCATEDPKTS},
    {"InMcastPkts", IPSTAT_INMCASTPKTS},     {"OutMcastPkts", IPSTAT_OUTMCASTPKTS},
    {"InBcastPkts", IPSTAT_INBCASTPKTS},     {"OutBcastPkts", IPSTAT_OUTBCASTPKTS},
    {"InOctets", IPSTAT_INOCTETS},           {"OutOctets", IPSTAT_OUTOCTETS},
    {"InMcastOctets", IPSTAT_INMCASTOCTETS}, {"OutMcastOctets", IPSTAT_OUTMCASTOCTETS},
    {"InBcastOctets", IPSTAT_INBCASTOCTETS}, {"OutBcastOctets", IPSTAT_OUTBCASTOCTETS},
    {"InCsumErrors", IPSTAT_INCSUMERRORS},   {"InNoECTPkts", IPSTAT_INNOECTPKTS},
    {"InECT1Pkts", IPSTAT_INNOECTPKTS + 1},  {"InECT0Pkts", IPSTAT_INNOECTPKTS + 2},
    {"InCEPkts", IPSTAT_INNOECTPKTS + 3},    {"ReasmOverlaps", IPSTAT_REASMOVERLAPS},
};

} // namespace

// tcp_names and tcp_values are parallel arrays of tcp_count entries, matched to the printed names
// by text, so their order is free. A supplied name that is missing from netstat_tcp_names is not
// printed, and with a count of zero the TCP columns still appear.
extern "C" void ipv4_netstat_show(seq_file *seq, net_namespace *net, const char *const *tcp_names,
				  const u32 *tcp_values, unsigned tcp_count)
{
	ipv4_net_state *s = ipv4_net(net);
	seq_printf(seq, "TcpExt:");
	for (const char *n : netstat_tcp_names)
		seq_printf(seq, " %s", n);
	seq_printf(seq, "\nTcpExt:");
	for (const char *n : netstat_tcp_names) {
		// Starting from 0 keeps a column for a name that nothing below fills in; skipping it would
		// move the later values under the wrong names.
		unsigned long v = 0;
		if (!strcmp(n, "ArpFilter"))
			v = unsigned(atomic_read(&s->arp_filter_drops));
		else if (!strcmp(n, "IPReversePathFilter"))
			v = unsigned(atomic_read(&s->rp_filter_drops));
		// The scan runs to the end without stopping at a match, so the last of several equal names
		// wins, and a supplied counter replaces a value taken from the IPv4 state just above.
		for (unsigned i = 0; i < tcp_count; i++)
			if (!strcmp(tcp_names[i], n))
				v = tcp_values[i];
		seq_printf(seq, " %lu", v);
	}
	// The newline in the head ends the TcpExt values line, which the loop leaves open.
	snmp_names_show(seq, "\nIpExt:", netstat_ip_names);
	seq_puts(seq, "\nIpExt:");
	snmp_values_show(seq, netstat_ip_names,
			 [&](unsigned i) { return snmp_counter64_sum(s->ip_mib, i, &s->ip_seq); });
	seq_puts(seq, "\n");
}

namespace
{

void snmp_ip_show(seq_file *seq, net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	// This block comes first in the file, so its head has no leading newline, unlike those of the
	// blocks that follow.
	snmp_names_show(seq, "Ip: Forwarding DefaultTTL", ip_snmp_names);
	ipv4_conf_block *all = devinet_conf_all(net);
	// The file uses the SNMP convention of 1 for forwarding and 2 for not forwarding, rather than
	// 1 and 0. Configuration ids count from 1 while the data array counts from 0, hence the - 1. A
	// namespace without the block reports 2.
	int forwarding = all && all->data[IPV4_CONF_FORWARDING - 1] ? 1 : 2;
	// These two values must come before the table's, matching the two extra names in the head.
	seq_printf(seq, "\nIp: %d %d", forwarding, s->default_ttl);
	snmp_values_show(seq, ip_snmp_names,
			 [&](unsigned i) { return snmp_counter64_sum(s->ip_mib, i, &s->ip_seq); });
}

void snmp_icmp_show(seq_file *seq, net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	auto count = [&](unsigned i) { return snmp_counter_read(s->icmp_mib, i); };
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " In%s", n.name);
	seq_puts(seq, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " Out%s", n.name);
	// The values follow the names line exactly: three totals, the received types, four output
	// totals, then the sent types. A column added to one line needs its partner at the same place
	// in the other.
	seq_printf(seq, "\nIcmp: %lu %lu %lu", (unsigned long)count(ICMPSTAT_INMSGS),
		   (unsigned long)count(ICMPSTAT_INERRORS),
		   (unsigned long)count(ICMPSTAT_INCSUMERRORS));
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " %lu", (unsigned long)atomic_read(&s->icmpmsg_mib[n.index]));
	seq_printf(seq, " %lu %lu %lu %lu", (unsigned long)count(ICMPSTAT_OUTMSGS),
		   (unsigned long)count(ICMPSTAT_OUTERRORS),
		   (unsigned long)count(ICMPSTAT_RATELIMITGLOBAL),
		   (unsigned long)count(ICMPSTAT_RATELIMITHOST));
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " %lu", (unsigned long)atomic_read(&s->icmpmsg_mib[256 + n.index]));
}

/* The non-zero per-type counters, sixteen to a pair of lines. */
void snmp_icmpmsg_show(seq_file *seq, net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	unsigned idx[16];
	unsigned long val[16];
	unsigned n = 0;
	// Prints the gathered entries as one names line and one values line, then resets n, captured
	// by reference, so that the next batch starts at slot 0. Bit 0x100 of the index tells the
	// direction and the low byte the type: 3 gives InType3, 264 gives OutType8.
	auto flush = [&]() {
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < n; j++)
			seq_printf(seq, " %sType%u", idx[j] & 0x100 ? "Out" : "In", idx[j] & 0xff);
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < n; j++)
			seq_printf(seq, " %lu", val[j]);
		n = 0;
	};
	// Slots 0 to 255 are received types and 256 to 511 sent ones, so the received entries come out
	// first.
	for (unsigned i = 0; i < 512; i++) {
		// The counter is read once and kept, so the value tested for zero is the one printed even
		// if it moves meanwhile.
		int v = atomic_read(&s->icmpmsg_mib[i]);
		if (!v)
			continue;
		idx[n] = i;
		val[n] = unsigned(v);
		// Flushing as soon as sixteen are held keeps n within the arrays for the next store. With
		// 18 non-zero counters this prints a pair of lines with 16 entries, and the check after
		// the loop prints the other 2.
		if (++n == 16)
			flush();
	}
	// Without this check, a total of zero or an exact multiple of sixteen would end in a pair of
	// lines with no entries.
	if (n)
		flush();
}

// CurrEstab carries TCPSTAT_COUNT as a marker that snmp_tcp_show intercepts; it must not reach the
// read of the mib array.
constexpr snmp_name tcp_snmp_names[] = {
    {"ActiveOpens", TCPSTAT_ACTIVE_OPENS},
    {"PassiveOpens", TCPSTAT_PASSIVE_OPENS},
    {"AttemptFails", TCPSTAT_ATTEMPT_FAILS},
    {"EstabResets", TCPSTAT_ESTAB_RESETS},
    {"CurrEstab", TCPSTAT_COUNT},
    {"InSegs", TCPSTAT_IN_SEGS},
    {"OutSegs", TCPSTAT_OUT_SEGS},
    {"RetransSegs", TCPSTAT_RETRANS_SEGS},
    {"InErrs", TCPSTAT_IN_ERRS},
    {"OutRsts", TCPSTAT_OUT_RSTS},
    {"InCsumErrors", TCPSTAT_IN_CSUM_ERRORS},
};

/* The fixed head of the block (the retransmission algorithm and bounds, no connection limit),
 * then the counters; CurrEstab is the established connections now. */
void snmp_tcp_show(seq_file *seq, net_namespace *net)
{
	const tcp_net_state *t = tcp_net(net);
	snmp_names_show(seq, "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn", tcp_snmp_names);
	// MaxConn is the one signed column, so it needs %ld for -1 to print as such.
	seq_printf(seq, "\nTcp: %lu %lu %lu %ld", 1ul, 200ul, 120000ul, -1l);
	snmp_values_show(seq, tcp_snmp_names, [&](unsigned i) -> unsigned long {
		// A negative reading is shown as 0; cast directly to unsigned, -1 would print as
		// 4294967295. Without TCP state the test fails and the line below gives 0, so the block
		// keeps its full set of columns.
		if (t && i == TCPSTAT_COUNT)
			return unsigned(
			    max(__atomic_load_n(&t->current_estab, __ATOMIC_RELAXED), 0));
		return t ? snmp_counter_read(t->mib, i) : 0;
	});
}

constexpr snmp_name udp_snmp_names[] = {
    {"InDatagrams", UDPSTAT_INDATAGRAMS},   {"NoPorts", UDPSTAT_NOPORTS},
    {"InErrors", UDPSTAT_INERRORS},         {"OutDatagrams", UDPSTAT_OUTDATAGRAMS},
    {"RcvbufErrors", UDPSTAT_RCVBUFERRORS}, {"SndbufErrors", UDPSTAT_SNDBUFERRORS},
    {"InCsumErrors", UDPSTAT_INCSUMERRORS}, {"IgnoredMulti", UDPSTAT_IGNOREDMULTI},
    {"MemErrors", UDPSTAT_MEMERRORS},
};

void snmp_udp_show(seq_file *seq, net_namespace *net)
{
	const udp_net_state *u = udp_net(net);
	snmp_names_show(seq, "\nUdp:", udp_snmp_names);
	seq_puts(seq, "\nUdp:");
	snmp_values_show(seq, udp_snmp_names, [&](unsigned i) -> unsigned long {
		// A namespace without UDP state still gets the whole block, filled with zeros.
		return u ? snmp_counter_read(u->mib, i) : 0;
	});
}

int snmp_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	// The order matters for the layout: the IP block opens the file, each later block begins with
	// the newline that ends the line before it, and the final newline closes the last values line.
	snmp_ip_show(seq, net);
	snmp_icmp_show(seq, net);
	snmp_icmpmsg_show(seq, net);
	snmp_tcp_show(seq, net);
	snmp_udp_show(seq, net);
	seq_puts(seq, "\n");
	return 0;
}

void frag_sockstat_show(seq_file *seq, net_namespace *net)
{
	frag_namespace_dir *dir = ipv4_net(net)->fqdir;
	// Without a reassembly directory the FRAG line is left out altogether rather than printed with
	// zeros.
	if (!dir)
		return;
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", frag_dir_queue_count(dir),
		   (unsigned long)atomic_read(&dir->mem));
}
constinit sockstat_lines frag_sockstat = {LIST_HEAD_INIT(frag_sockstat.list), frag_sockstat_show};

int snmp_net_init(net_namespace *net)
{
	// A namespace without a /proc/net directory counts as success and goes without the file; a
	// failed creation is reported as -ENOMEM. The namespace passed last is what snmp_proc_show
	// finds in private_data.
	if (net->proc_net &&
	    !proc_net_create_single_show("snmp", 0444, net->proc_net, snmp_proc_show, net))
		return -ENOMEM;
	return 0;
}

void snmp_net_exit(net_namespace *net)
{
	// Mirrors the condition in snmp_net_init, as no file was created where there is no directory.
	if (net->proc_net)
		(void)remove_proc_entry("snmp", net->proc_net);
}

constinit pernet_ops snmp_net_ops = {
    .list = {},
    .init = snmp_net_init,
    .pre_exit = nullptr,
    .exit = snmp_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" int ipv4_snmp_proc_init(void)
{
	// The list node lives in a static object, so it stays valid for as long as it is registered.
	// The result returned is that of the pernet registration.
	sockstat_lines_register(&frag_sockstat);
	return register_pernet_subsys(&snmp_net_ops);
}
