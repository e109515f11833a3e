/*
 * What IPv6 publishes of its state in /proc/net and under net/ipv6: the
 * namespace settings table, the global listener-discovery settings,
 * if_inet6 (every address of the namespace), snmp6 and sockstat6 (the
 * namespace's counters) and one counter file per device in dev_snmp6.
 */
#include <norva/addrconf.h>
#include <norva/errno.h>
#include <norva/inet_frag.h>
#include <norva/ip6_fib.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netevent.h>
#include <norva/netdevice.h>
#include <norva/clocksource.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>

#include "addrconf_internal.h"
#include "ipv6_internal.h"

namespace
{

// Pairs a printed name with its slot; the same slot serves the namespace's mib and a device's
// stats, so one table feeds both files.
struct counter_name {
	const char *name;
	unsigned index;
};

/* The IPv6 counters in the order shown. */
constexpr counter_name ip6_names[] = {
    {"Ip6InReceives", IP6STAT_INRECEIVES},
    {"Ip6InHdrErrors", IP6STAT_INHDRERRORS},
    {"Ip6InTooBigErrors", 13},
    {"Ip6InNoRoutes", IP6STAT_INNOROUTES},
    {"Ip6InAddrErrors", IP6STAT_INADDRERRORS},
    {"Ip6InUnknownProtos", IP6STAT_INUNKNOWNPROTOS},
    {"Ip6InTruncatedPkts", IP6STAT_INTRUNCATEDPKTS},
    {"Ip6InDiscards", IP6STAT_INDISCARDS},
    {"Ip6InDelivers", IP6STAT_INDELIVERS},
    {"Ip6OutForwDatagrams", IP6STAT_OUTFORWDATAGRAMS},
    {"Ip6OutRequests", IP6STAT_OUTREQUESTS},
    {"Ip6OutDiscards", IP6STAT_OUTDISCARDS},
    {"Ip6OutNoRoutes", IP6STAT_OUTNOROUTES},
    {"Ip6ReasmTimeout", IP6STAT_REASMTIMEOUT},
    {"Ip6ReasmReqds", IP6STAT_REASMREQDS},
    {"Ip6ReasmOKs", IP6STAT_REASMOKS},
    {"Ip6ReasmFails", IP6STAT_REASMFAILS},
    {"Ip6FragOKs", IP6STAT_FRAGOKS},
    {"Ip6FragFails", IP6STAT_FRAGFAILS},
    {"Ip6FragCreates", IP6STAT_FRAGCREATES},
    {"Ip6InMcastPkts", IP6STAT_INMCASTPKTS},
    {"Ip6OutMcastPkts", IP6STAT_OUTMCASTPKTS},
    {"Ip6InOctets", IP6STAT_INOCTETS},
    {"Ip6OutOctets", IP6STAT_OUTOCTETS},
    {"Ip6InMcastOctets", IP6STAT_INMCASTOCTETS},
    {"Ip6OutMcastOctets", IP6STAT_OUTMCASTOCTETS},
    {"Ip6InBcastOctets", 34},
    {"Ip6OutBcastOctets", 35},
    {"Ip6InNoECTPkts", IP6STAT_INNOECTPKTS},
    {"Ip6InECT1Pkts", IP6STAT_INECT1PKTS},
    {"Ip6InECT0Pkts", IP6STAT_INECT0PKTS},
    {"Ip6InCEPkts", IP6STAT_INCEPKTS},
    {"Ip6OutTransmits", IP6STAT_OUTTRANSMITS},
};
// Makes adding or dropping a line a deliberate act, since snmp6 and the device files print the
// whole table.
static_assert(ARRAY_SIZE(ip6_names) == 33);

/* The ICMPv6 message counters (1-based as the device counters are). */
constexpr const char *icmp6_names[] = {"Icmp6InMsgs",       "Icmp6InErrors",
				       "Icmp6OutMsgs",      "Icmp6OutErrors",
				       "Icmp6InCsumErrors", "Icmp6OutRateLimitHost"};

// An ICMPv6 type number and the name its counter line carries after "Icmp6In" or "Icmp6Out".
struct type_name {
	u8 type;
	const char *name;
};
constexpr type_name icmp6_type_names[] = {
    {1, "DestUnreachs"},
    {2, "PktTooBigs"},
    {3, "TimeExcds"},
    {4, "ParmProblems"},
    {128, "Echos"},
    {129, "EchoReplies"},
    {130, "GroupMembQueries"},
    {131, "GroupMembResponses"},
    {132, "GroupMembReductions"},
    {133, "RouterSolicits"},
    {134, "RouterAdvertisements"},
    {135, "NeighborSolicits"},
    {136, "NeighborAdvertisements"},
    {137, "Redirects"},
    {143, "MLDv2Reports"},
};

// The order must follow the namespace's udp6_mib from slot 1 on: name i is printed with slot i +
// 1.
constexpr const char *udp6_names[] = {
    "Udp6InDatagrams",  "Udp6NoPorts",      "Udp6InErrors",
    "Udp6OutDatagrams", "Udp6RcvbufErrors", "Udp6SndbufErrors",
    "Udp6InCsumErrors", "Udp6IgnoredMulti", "Udp6MemErrors",
};

/* Per-type lines: the named types always, then every non-zero type by number. counter(i):
 * 0..255 received types, 256..511 sent ones. */
template <typename Counter>
void type_lines(seq_file *m, Counter counter)
{
	// The longest name, "Icmp6OutNeighborAdvertisements", takes 30 characters and the terminator.
	char name[40];
	for (int out = 0; out < 2; out++)
		for (const type_name &t : icmp6_type_names) {
			// All received types are listed before the sent ones, and zeros are printed, so these
			// lines are the same in number on every read.
			snprintf(name, sizeof(name), "Icmp6%s%s", out ? "Out" : "In", t.name);
			seq_printf(m, "%-32s\t%lu\n", name, counter(out * 256 + t.type));
		}
	for (unsigned i = 0; i < 512; i++) {
		unsigned long v = counter(i);
		if (!v)
			continue;
		// Index 391 is a sent type, 391 - 256 = 135, and prints as Icmp6OutType135. A named type
		// with a non-zero count therefore appears a second time here.
		snprintf(name, sizeof(name), "Icmp6%sType%u", i < 256 ? "In" : "Out", i % 256);
		seq_printf(m, "%-32s\t%lu\n", name, v);
	}
}

// Prints the namespace's counters in a fixed order: IPv6, ICMPv6 messages, ICMPv6 types, then UDP.
// The namespace comes from the file's private data, set in proc_net_init.
int snmp6_show(seq_file *m, void *)
{
	auto *net = static_cast<net_namespace *>(m->private_data);
	ipv6_net_state *s = ipv6_net(net);
	for (const counter_name &c : ip6_names)
		seq_printf(m, "%-32s\t%llu\n", c.name, (unsigned long long)s->mib[c.index]);
	for (unsigned i = 0; i < ARRAY_SIZE(icmp6_names); i++)
		seq_printf(m, "%-32s\t%lu\n", icmp6_names[i], (unsigned long)s->icmp_mib[i]);
	// Joins the two separate arrays into the single 0..511 index type_lines expects.
	type_lines(m, [s](unsigned i) {
		return (unsigned long)(i < 256 ? s->icmp_in_type[i] : s->icmp_out_type[i - 256]);
	});
	for (unsigned i = 0; i < ARRAY_SIZE(udp6_names); i++)
		seq_printf(m, "%-32s\t%lu\n", udp6_names[i], (unsigned long)s->udp6_mib[i + 1]);
	return 0;
}

int sockstat6_show(seq_file *m, void *)
{
	auto *net = static_cast<net_namespace *>(m->private_data);
	seq_printf(m, "TCP6: inuse %d\n", sock_protocol_inuse_by_name(net, "TCPv6"));
	seq_printf(m, "UDP6: inuse %d\n", sock_protocol_inuse_by_name(net, "UDPv6"));
	seq_printf(m, "RAW6: inuse %d\n", sock_protocol_inuse_by_name(net, "RAWv6"));
	// The reassembly directory may be absent; the line is then still printed, with zeros.
	frag_namespace_dir *dir = ipv6_net(net)->fqdir;
	seq_printf(m, "FRAG6: inuse %u memory %lu\n", dir ? frag_dir_queue_count(dir) : 0u,
		   dir ? (unsigned long)atomic_read(&dir->mem) : 0ul);
	return 0;
}

// Reads the device state through the raw pointer given to ipv6_proc_device_register, so the file
// must be removed before that state is freed.
int dev_snmp6_show(seq_file *m, void *)
{
	auto *idev = static_cast<ipv6_dev_state *>(m->private_data);
	seq_printf(m, "%-32s\t%u\n", "ifIndex", unsigned(idev->dev->ifindex));
	for (const counter_name &c : ip6_names)
		seq_printf(m, "%-32s\t%llu\n", c.name, (unsigned long long)idev->stats[c.index]);
	// Devices show only the first five names, without Icmp6OutRateLimitHost, and their counters
	// begin at slot 1.
	for (unsigned i = 0; i < 5; i++)
		seq_printf(m, "%-32s\t%lu\n", icmp6_names[i], idev->icmp6_stats[i + 1]);
	// The device keeps received and sent types in one array already laid out as type_lines
	// expects.
	type_lines(m, [idev](unsigned i) { return idev->icmp6_type_stats[i]; });
	return 0;
}

/* One line per address, bucket by bucket. */
int if_inet6_show(seq_file *m, void *)
{
	auto *net = static_cast<net_namespace *>(m->private_data);
	addrconf_net_state *ns = addrconf_net(net);
	// Keeps the addresses and the device states they point to from being freed during the walk.
	rcu_read_lock();
	for (list_head &b : ns->buckets)
		for (list_head *p = b.next; p != &b; p = p->next) {
			ipv6_ifaddr *ifa = list_entry(p, ipv6_ifaddr, hash_link);
			// The numbers are hexadecimal: interface 2 with a /64 prefix prints as "02 40". Flags
			// are cut to their low eight bits to keep two digits, so higher flags do not show.
			seq_printf(m, "%pi6 %02x %02x %02x %02x %8s\n", &ifa->addr,
				   unsigned(ifa->devstate->dev->ifindex),
				   unsigned(ifa->prefix_length), unsigned(ifa->scope),
				   unsigned(ifa->flags & 0xff), ifa->devstate->dev->name);
		}
	rcu_read_unlock();
	return 0;
}

/* The namespace table "net/ipv6". */
int zero = 0, byte_max = 255, three = 3, seven = 7, one = 1, hash_fields_max = 4095, two = 2;
// The largest 24-bit number.
unsigned ioam_id_max = 16777215;
unsigned long ioam_wide_max = 0x00ffffffUL;

// Converts between the jiffies kept in the variable and the seconds seen by users, in the
// direction given by write. A value that cannot be converted makes the write fail with the
// helper's error.
int seconds_conv(bool *negp, unsigned long *lvalp, int *valp, int write, const sysctl_table_entry *)
{
	if (write)
		return jiffies_from_seconds(*negp, *lvalp, valp);
	jiffies_to_seconds(*valp, negp, lvalp);
	return 0;
}

// Lets the generic integer handler do the parsing and printing, with seconds_conv applied to each
// value.
int seconds_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp, s64 *ppos)
{
	return proc_dointvec_with_conv(e, write, buf, lenp, ppos, seconds_conv);
}

/* The multipath hash settings: each accepted write is announced on the network-event chain. */
int multipath_hash_handler(const sysctl_table_entry *e, int write, char *buf, size_t *lenp,
			   s64 *ppos)
{
	int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
	// Reads and refused writes stay silent. An accepted write is announced even if it stores the
	// value already there.
	if (write && !ret) {
		auto *base = static_cast<char *>(e->data);
		// e->data points at one of two members of rt6_net_state, and the entry's name tells which,
		// so that its offset can be subtracted to reach the structure. Renaming the policy entry
		// in the table without this string would give a wrong address.
		bool policy = !strcmp(e->procname, "fib_multipath_hash_policy");
		auto *rs = reinterpret_cast<rt6_net_state *>(
		    base -
		    (policy ? __builtin_offsetof(rt6_net_state, settings.multipath_hash_policy)
			    : __builtin_offsetof(rt6_net_state, settings.multipath_hash_fields)));
		(void)netevent_notify(NETEVENT_IPV6_MULTIPATH_HASH_UPDATE, rs->net);
	}
	return ret;
}

// Must equal the number of add calls in settings_net_init: more would write past the table, fewer
// would register blank entries.
constexpr unsigned NET_SETTINGS = 20;

// Sets defaults and publishes the namespace's own settings table. Each namespace needs its own
// because the entries point straight at its variables.
int settings_net_init(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	addrconf_net_state *ns = addrconf_net(net);
	rt6_settings &rs = rt6_net(net)->settings;
	// Defaults come before the check below, so they hold even in a namespace that publishes no
	// settings.
	s->flowlabel_consistency = 1;
	s->ioam6_id = 16777215;
	s->ioam6_id_wide = 0x00ffffffffffffffULL;
	if (!net->sysctls_ready)
		return 0;
	auto *t = static_cast<sysctl_table_entry *>(
	    kzalloc(sizeof(sysctl_table_entry) * NET_SETTINGS, GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	int n = 0;
	// Fills the next entry; lo and hi are the bounds for the handlers that check them, null for no
	// bound.
	auto add = [&](const char *name, void *data, int len, sysctl_handler h, void *lo,
		       void *hi) { t[n++] = {name, data, len, 0644, h, nullptr, lo, hi}; };
	add("bindv6only", &s->bindv6only, 4, proc_dointvec_minmax, &zero, &byte_max);
	add("anycast_src_echo_reply", &s->anycast_src_echo_reply, 4, proc_dointvec_minmax, &zero,
	    &byte_max);
	add("flowlabel_consistency", &s->flowlabel_consistency, 4, proc_dointvec_minmax, &zero,
	    &byte_max);
	// The bounds admit the modes 0 to 3 that ipv6_flowlabel_auto and ipv6_flowlabel_make tell
	// apart.
	add("auto_flowlabels", &s->auto_flowlabels, 4, proc_dointvec_minmax, &zero, &three);
	add("fwmark_reflect", &s->fwmark_reflect, 4, proc_dointvec_minmax, &zero, &byte_max);
	add("idgen_retries", &ns->idgen_retries, 4, proc_dointvec, nullptr, nullptr);
	// Kept in jiffies but read and written in seconds.
	add("idgen_delay", &ns->idgen_delay, 4, seconds_handler, nullptr, nullptr);
	add("flowlabel_state_ranges", &s->flowlabel_state_ranges, 4, proc_dointvec_minmax, &zero,
	    &byte_max);
	add("ip_nonlocal_bind", &s->ip_nonlocal_bind, 4, proc_dointvec_minmax, &zero, &byte_max);
	add("flowlabel_reflect", &s->flowlabel_reflect, 4, proc_dointvec_minmax, &zero, &seven);
	// No lower bound, because negative counts have a meaning: -8 allows eight options and no
	// unrecognised one.
	add("max_dst_opts_number", &s->max_dst_opts_number, 4, proc_dointvec, nullptr, nullptr);
	add("max_hbh_opts_number", &s->max_hbh_opts_number, 4, proc_dointvec, nullptr, nullptr);
	add("max_dst_opts_length", &s->max_dst_opts_length, 4, proc_dointvec, nullptr, nullptr);
	add("max_hbh_length", &s->max_hbh_length, 4, proc_dointvec, nullptr, nullptr);
	add("fib_multipath_hash_policy", &rs.multipath_hash_policy, 4, multipath_hash_handler,
	    &zero, &three);
	// Starts at 1, so an empty set of hash fields is refused; 4095 allows any combination of
	// twelve bits.
	add("fib_multipath_hash_fields", &rs.multipath_hash_fields, 4, multipath_hash_handler, &one,
	    &hash_fields_max);
	add("seg6_flowlabel", &s->seg6_flowlabel, 4, proc_dointvec, nullptr, nullptr);
	add("fib_notify_on_flag_change", &s->fib_notify_on_flag_change, 4, proc_dointvec_minmax,
	    &zero, &two);
	add("ioam6_id", &s->ioam6_id, 4, proc_douintvec_minmax, nullptr, &ioam_id_max);
	add("ioam6_id_wide", &s->ioam6_id_wide, 8, proc_doulongvec_minmax, nullptr, &ioam_wide_max);
	// The table stays in use as long as it is registered, so its pointer is kept for
	// settings_net_exit to free.
	s->settings_table = t;
	s->settings = net_sysctl_register(net, "net/ipv6", t, NET_SETTINGS);
	// Nothing refers to the table after a failed registration, so it is freed here and the pointer
	// cleared.
	if (!s->settings) {
		kfree(t);
		s->settings_table = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Unregisters before freeing, since the registration still uses the table. Both pointers are null
// if the namespace never published settings, and freeing null does nothing.
void settings_net_exit(net_namespace *net)
{
	ipv6_net_state *s = ipv6_net(net);
	if (s->settings)
		net_sysctl_unregister(s->settings);
	kfree(s->settings_table);
	s->settings = nullptr;
	s->settings_table = nullptr;
}

// Runs the pair for each namespace, those existing at registration and those made later. It asks
// for no memory of its own, as the state comes from ipv6_net.
constinit pernet_ops settings_net_ops = {
    .list = {},
    .init = settings_net_init,
    .pre_exit = nullptr,
    .exit = settings_net_exit,
    .id = nullptr,
    .size = 0,
};

// Creates the counter files and the directory for the per-device ones. A namespace without
// /proc/net succeeds with nothing made; any other failure removes what was made before it.
int proc_net_init(net_namespace *net)
{
	if (!net->proc_net)
		return 0;
	ipv6_net_state *s = ipv6_net(net);
	if (!proc_net_create_single_show("sockstat6", 0444, net->proc_net, sockstat6_show, net))
		return -ENOMEM;
	if (!proc_net_create_single_show("snmp6", 0444, net->proc_net, snmp6_show, net))
		goto out_sockstat;
	// Kept in the namespace's state because ipv6_proc_device_register looks there for the
	// directory.
	s->dev_snmp6 = proc_mkdir("dev_snmp6", net->proc_net);
	if (!s->dev_snmp6)
		goto out_snmp6;
	return 0;
// The labels undo in reverse order and fall through: a failed directory removes snmp6 and then
// sockstat6, a failed snmp6 only sockstat6.
out_snmp6:
	(void)remove_proc_entry("snmp6", net->proc_net);
out_sockstat:
	(void)remove_proc_entry("sockstat6", net->proc_net);
	return -ENOMEM;
}

void proc_net_exit(net_namespace *net)
{
	if (!net->proc_net)
		return;
	ipv6_net_state *s = ipv6_net(net);
	(void)remove_proc_subtree("dev_snmp6", net->proc_net);
	// The subtree removal also took any device files still there. With the pointer cleared, later
	// calls to register or unregister a device file stop at -ENOENT.
	s->dev_snmp6 = nullptr;
	(void)remove_proc_entry("snmp6", net->proc_net);
	(void)remove_proc_entry("sockstat6", net->proc_net);
}

// Ties the counter files to each namespace's lifetime; ipv6_proc_start and ipv6_proc_stop switch
// it.
constinit pernet_ops proc_net_ops = {
    .list = {},
    .init = proc_net_init,
    .pre_exit = nullptr,
    .exit = proc_net_exit,
    .id = nullptr,
    .size = 0,
};

// Creates if_inet6, apart from the counter files so that the address list can be started and
// stopped on its own.
int addr_proc_net_init(net_namespace *net)
{
	if (net->proc_net &&
	    !proc_net_create_single_show("if_inet6", 0444, net->proc_net, if_inet6_show, net))
		return -ENOMEM;
	return 0;
}

// Mirrors the init step: where there was no /proc/net, nothing was created and nothing is removed.
void addr_proc_net_exit(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("if_inet6", net->proc_net);
}

// Registered through ipv6_addr_proc_start, independently of proc_net_ops.
constinit pernet_ops addr_proc_net_ops = {
    .list = {},
    .init = addr_proc_net_init,
    .pre_exit = nullptr,
    .exit = addr_proc_net_exit,
    .id = nullptr,
    .size = 0,
};

/* The listener-discovery settings shared by every namespace (owned by mcast.cc). */
sysctl_table_entry global_table[] = {
    {"mld_max_msf", &mld_max_msf_value, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"mld_qrv", &mld_qrv_value, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &one, nullptr},
};

// True only while both the global table and the per-namespace settings are registered; it makes
// repeated register or unregister calls harmless no-ops.
bool started;
// The handle of the table shared by all namespaces, needed to unregister it; null while not
// registered.
net_sysctl_registration *global_settings;

} // namespace

extern "C" {

// Registers the global table once, in the initial namespace, and then the settings of each
// namespace. Returns 0 at once if already done.
int ipv6_settings_register(void)
{
	if (started)
		return 0;
	global_settings =
	    net_sysctl_register(&init_net, "net/ipv6", global_table, ARRAY_SIZE(global_table));
	if (!global_settings)
		return -ENOMEM;
	int err = register_pernet_subsys(&settings_net_ops);
	// Takes the global table back, so a failed start leaves nothing registered and may be tried
	// again.
	if (err) {
		net_sysctl_unregister(global_settings);
		global_settings = nullptr;
		return err;
	}
	started = true;
	return 0;
}

// Undoes the registration in reverse order: the namespaces' tables first, then the global one.
void ipv6_settings_unregister(void)
{
	if (!started)
		return;
	unregister_pernet_subsys(&settings_net_ops);
	net_sysctl_unregister(global_settings);
	global_settings = nullptr;
	started = false;
}

// Creates the files in the namespaces that already exist as well, and returns the error if one of
// them fails.
int ipv6_proc_start(void)
{
	return register_pernet_subsys(&proc_net_ops);
}

void ipv6_proc_stop(void)
{
	unregister_pernet_subsys(&proc_net_ops);
}

// Starts if_inet6 alone; the counter files have their own start and stop.
int ipv6_addr_proc_start(void)
{
	return register_pernet_subsys(&addr_proc_net_ops);
}

void ipv6_addr_proc_stop(void)
{
	unregister_pernet_subsys(&addr_proc_net_ops);
}

// Adds the device's file to dev_snmp6 under the name the device has now. Needs proc_net_init to
// have run for the namespace, else -ENOENT.
int ipv6_proc_device_register(ipv6_dev_state *idev)
{
	if (!idev || !idev->dev)
		return -EINVAL;
	proc_dir_entry *dir = ipv6_net(dev_net(idev->dev))->dev_snmp6;
	if (!dir)
		return -ENOENT;
	proc_dir_entry *e =
	    proc_create_single_data(idev->dev->name, 0444, dir, dev_snmp6_show, idev);
	if (!e)
		return -ENOMEM;
	// Remembered so that the unregister call removes this very entry without looking it up by
	// name.
	idev->counters_file = e;
	return 0;
}

int ipv6_proc_device_unregister(ipv6_dev_state *idev)
{
	// The directory is checked before the saved entry: once proc_net_exit has removed the whole
	// subtree, counters_file no longer names a live entry and must not be removed again.
	proc_dir_entry *dir = ipv6_net(dev_net(idev->dev))->dev_snmp6;
	if (!dir)
		return -ENOENT;
	// No file was registered, or it was already removed.
	if (!idev->counters_file)
		return -EINVAL;
	proc_remove(static_cast<proc_dir_entry *>(idev->counters_file));
	// Cleared so that a second call returns -EINVAL instead of removing the entry twice.
	idev->counters_file = nullptr;
	return 0;
}

} // extern "C"
