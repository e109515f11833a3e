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

#include "ipv4_internal.h"
#include "tcp_internal.h"
#include "udp_internal.h"

namespace
{

struct snmp_name {
	const char *name;
	unsigned index;
};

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

constexpr snmp_name icmp_type_names[] = {
    {"DestUnreachs", 3},   {"TimeExcds", 11}, {"ParmProbs", 12},    {"SrcQuenchs", 4},
    {"Redirects", 5},      {"Echos", 8},      {"EchoReps", 0},      {"Timestamps", 13},
    {"TimestampReps", 14}, {"AddrMasks", 17}, {"AddrMaskReps", 18},
};

void snmp_ip_show(seq_file *seq, net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	u64 v[IPSTAT_MAX];
	u32 seq_no;
	do {
		seq_no = seqcount_read_begin(&s->ip_seq);
		for (unsigned i = 0; i < IPSTAT_MAX; i++)
			v[i] = s->ip_mib[i];
	} while (seqcount_read_retry(&s->ip_seq, seq_no));
	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (const snmp_name &n : ip_snmp_names)
		seq_printf(seq, " %s", n.name);
	ipv4_conf_block *all = devinet_conf_all(net);
	int forwarding = all && all->data[IPV4_CONF_FORWARDING - 1] ? 1 : 2;
	seq_printf(seq, "\nIp: %d %d", forwarding, s->default_ttl);
	for (const snmp_name &n : ip_snmp_names)
		seq_printf(seq, " %llu", (unsigned long long)v[n.index]);
}

void snmp_icmp_show(seq_file *seq, net_namespace *net)
{
	ipv4_net_state *s = ipv4_net(net);
	auto count = [&](unsigned i) { return __atomic_load_n(&s->icmp_mib[i], __ATOMIC_RELAXED); };
	seq_puts(seq, "\nIcmp: InMsgs InErrors InCsumErrors");
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " In%s", n.name);
	seq_puts(seq, " OutMsgs OutErrors OutRateLimitGlobal OutRateLimitHost");
	for (const snmp_name &n : icmp_type_names)
		seq_printf(seq, " Out%s", n.name);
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
	auto flush = [&]() {
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < n; j++)
			seq_printf(seq, " %sType%u", idx[j] & 0x100 ? "Out" : "In", idx[j] & 0xff);
		seq_puts(seq, "\nIcmpMsg:");
		for (unsigned j = 0; j < n; j++)
			seq_printf(seq, " %lu", val[j]);
		n = 0;
	};
	for (unsigned i = 0; i < 512; i++) {
		int v = atomic_read(&s->icmpmsg_mib[i]);
		if (!v)
			continue;
		idx[n] = i;
		val[n] = unsigned(v);
		if (++n == 16)
			flush();
	}
	if (n)
		flush();
}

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
	seq_puts(seq, "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn");
	for (const auto &n : tcp_snmp_names)
		seq_printf(seq, " %s", n.name);
	seq_printf(seq, "\nTcp: %lu %lu %lu %ld", 1ul, 200ul, 120000ul, -1l);
	for (const auto &n : tcp_snmp_names) {
		unsigned long v = 0;
		if (t && n.index == TCPSTAT_COUNT)
			v = unsigned(max(__atomic_load_n(&t->current_estab, __ATOMIC_RELAXED), 0));
		else if (t)
			v = __atomic_load_n(&t->mib[n.index], __ATOMIC_RELAXED);
		seq_printf(seq, " %lu", v);
	}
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
	seq_puts(seq, "\nUdp:");
	for (const auto &n : udp_snmp_names)
		seq_printf(seq, " %s", n.name);
	seq_puts(seq, "\nUdp:");
	for (const auto &n : udp_snmp_names)
		seq_printf(seq, " %lu",
			   u ? (unsigned long)__atomic_load_n(&u->mib[n.index], __ATOMIC_RELAXED)
			     : 0ul);
}

int snmp_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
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
	if (!dir)
		return;
	seq_printf(seq, "FRAG: inuse %u memory %lu\n", frag_dir_queue_count(dir),
		   (unsigned long)atomic_read(&dir->mem));
}
constinit sockstat_lines frag_sockstat = {LIST_HEAD_INIT(frag_sockstat.list), frag_sockstat_show};

int snmp_net_init(net_namespace *net)
{
	if (net->proc_net &&
	    !proc_net_create_single_show("snmp", 0444, net->proc_net, snmp_proc_show, net))
		return -ENOMEM;
	return 0;
}

void snmp_net_exit(net_namespace *net)
{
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

extern "C" void ipv4_snmp_proc_init(void)
{
	if (register_pernet_subsys(&snmp_net_ops))
		panic("IPv4: the statistics files could not be set up\n");
	sockstat_lines_register(&frag_sockstat);
}
