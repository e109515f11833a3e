/*
 * What the IPv6 files share: the per-namespace state of the packet paths
 * (counters, the extension-header limits, the reassembly directory), the
 * counting helpers, and the entry points the receive path, the
 * extension-header handlers, reassembly and routing call in one another.
 *
 * Routing provides ip6_route_input: it gives a received packet its route
 * (skb_dst_set or skb_dst_set_noref) whose input function is
 * ipv6_local_input for this host, ipv6_multicast_input for multicast
 * destinations, or a discarding or forwarding one. The receive path
 * carries a weak least form of it that knows only the loopback address.
 */
#pragma once

#include <norva/ipv6.h>
#include <norva/net_sysctl.h>
#include <norva/seqcount.h>
#include <norva/types.h>

struct frag_namespace_dir;
struct net_namespace;
struct packet_type_handler;
struct skbuff_queue;

/* The per-namespace state of the packet paths. */
struct ipv6_net_state {
	seqcount seq;
	u64 mib[IP6STAT_MAX];
	/* Extension-header limits: a negative option count N allows |N| options and no
	 * unrecognised one. */
	int max_dst_opts_number;
	int max_hbh_opts_number;
	int max_dst_opts_length;
	int max_hbh_length;
	/* The "all" device settings the per-device ones are combined with. */
	int seg6_enabled_all;
	int rpl_seg_enabled_all;
	frag_namespace_dir *fqdir; /* reassembly */
	/* The socket and ICMPv6 settings of the namespace. */
	int bindv6only;
	int flowlabel_reflect;
	int auto_flowlabels;
	int flowlabel_state_ranges;
	int ip_nonlocal_bind;
	int fwmark_reflect;
	int anycast_src_echo_reply;
	int hop_limit_all;  /* the "all" devices' hop limit */
	int icmp_ratelimit; /* jiffies */
	unsigned long icmp_ratemask[256 / (8 * sizeof(unsigned long))];
	unsigned long *icmp_ratemask_ptr; /* for the bitmap handler */
	u8 icmp_echo_ignore_all;
	u8 icmp_echo_ignore_multicast;
	u8 icmp_echo_ignore_anycast;
	u8 icmp_error_anycast_as_unicast;
	u8 icmp_errors_extension_mask;
	net_sysctl_registration *icmp_settings;
	sysctl_table_entry *icmp_table;
	/* ICMPv6 counters: the message counters, then 256 in and 256 out by type. */
	u64 icmp_mib[8];
	u64 icmp_in_type[256];
	u64 icmp_out_type[256];
	net_sysctl_registration *frag_settings;
	sysctl_table_entry *frag_table;
	/* The rest of the "net/ipv6" settings, their table, and the counter files. */
	int flowlabel_consistency;
	int seg6_flowlabel;
	int fib_notify_on_flag_change;
	u32 ioam6_id;
	u64 ioam6_id_wide; /* shown as two words, upper first */
	net_sysctl_registration *settings;
	sysctl_table_entry *settings_table;
	struct proc_dir_entry *dev_snmp6;
	/* UDP over IPv6 counters, 1-based as the Udp6 lines name them. */
	u64 udp6_mib[10];
	/* Flow-label leases of the namespace, and whether an exclusive one was ever made
	 * (under the flow-label table's lock). */
	int flowlabel_entries;
	bool flowlabel_exclusive;
};

extern "C" {
ipv6_net_state *ipv6_net(const net_namespace *net);

/* Routing: gives a received packet its route (see the file's comment); without memory the
 * packet is left without one. */
void ip6_route_input(skbuff *skb);

/* The receive path. */
int ipv6_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig);
void ipv6_receive_list(skbuff_queue *list, packet_type_handler *pt, net_device *orig);
int ipv6_local_input(skbuff *skb);
int ipv6_multicast_input(skbuff *skb);
/* Forwarding: the input of routes toward other hosts, and the MTU it holds packets to. */
int ipv6_forward(skbuff *skb);
/* Offers a forwarded packet with router-alert value sel to the sockets that asked for it:
 * whether one took it (the packet is then consumed). */
bool ipv6_router_alert_deliver(skbuff *skb, u16 sel);
u32 ipv6_route_forward_mtu(const struct ipv6_route *rt);

/* Extension headers. */
[[nodiscard]] int ipv6_hbh_receive(skbuff *skb);
bool ipv6_tlv_parse(bool hopbyhop, skbuff *skb, int max_count);
[[nodiscard]] int ipv6_exthdrs_setup(void);
void ipv6_exthdrs_stop(void);

/* Reassembly. */
int ipv6_frag_receive(skbuff *skb);
[[nodiscard]] int ipv6_frag_start(void);
void ipv6_frag_stop(void);

/* The upper protocols by next-header number (read under RCU). */
extern const inet6_upper_protocol *ipv6_upper_protocols[256];

/* The output function of IPv6 routes. */
int ipv6_route_transmit(net_namespace *net, sock *sk, skbuff *skb);

/* The namespace a received packet is counted in: its route's device's, else its device's. */
net_namespace *ipv6_skb_net(const skbuff *skb);
}

/* Counts in the device's IPv6 state (when it has one) and in the namespace. */
static inline void ipv6_count(net_namespace *net, ipv6_dev_state *idev, ipv6_counter c, u64 n = 1)
{
	ipv6_net_state *s = ipv6_net(net);
	seqcount_write_begin(&s->seq);
	if (idev)
		idev->stats[c] += n;
	s->mib[c] += n;
	seqcount_write_end(&s->seq);
}

/* The device's IPv6 state when it has one. */
static inline ipv6_dev_state *ipv6_skb_idev(const skbuff *skb)
{
	return skb->dev ? ipv6_dev_state_of(skb->dev) : nullptr;
}

extern "C" {
/* Keeps a complete received checksum right when the len bytes at p leave the sum. */
void ipv6_rcsum_pull(skbuff *skb, const void *p, u32 len);
/* Trims the packet to len bytes, keeping a complete checksum right: 0 or -ENOMEM. */
[[nodiscard]] int ipv6_trim_rcsum(skbuff *skb, u32 len);
/* One's-complement sums: csum less sum; the sum of len bytes at p, distance bytes from where
 * the packet's sum starts. */
u32 ipv6_csum_sub(u32 csum, u32 sum);
u32 ipv6_block_sum(const void *p, u32 len, u32 distance);
}
