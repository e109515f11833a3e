/*
 * What IPv6 datagram sockets share beyond sending: the options of level
 * 41 (hop limits, interfaces, receive flags, sticky headers, path-MTU
 * modes), connect with its cached route, the send control messages, the
 * receive control messages, the error queue with local and ICMPv6
 * errors and the path-MTU notice, and the /proc row of these sockets.
 * Multicast and anycast membership options go to the membership code
 * under the route-netlink lock, flow-label leases (option 32) to the
 * flow-label manager. Setting the older control-message form of sticky
 * options (option 6) is refused as unknown; TCP reads it on its own.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/ipv6_mcast.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/random.h>
#include <norva/rtnetlink.h>
#include <norva/scm.h>
#include <norva/seg6.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv6_sock.h"

namespace
{

/* The router-alert chain: raw sockets of protocol 255 and the value each wants. */
struct ra_entry {
	ra_entry *next;
	// Counted: ra_control takes a reference when it links the entry and drops it after unlinking,
	// so the pointer stays valid while the entry is in the chain.
	sock *sk;
	// Matched as an int against the packet's 16-bit value, so an entry above 65535 matches no
	// packet. ra_control stores no negative value, because a negative one asks for removal.
	int sel;
};
// One chain serves all network namespaces, and ra_control keeps at most one entry per socket in
// it.
constinit ra_entry *ra_chain;
// Guards the chain and its entries. It is taken with bottom halves off so that a delivery in
// softirq context cannot interrupt a holder on the same CPU and spin forever.
constinit spinlock ra_lock;

// A null pointer or a value shorter than an int is no error here: *val becomes 0 and the result is
// 0. Callers that need a whole int must check optlen themselves, as set_option_core does with
// needs4; only a failed copy gives -EFAULT.
int get_int(sockopt_pointer optval, unsigned optlen, int *val)
{
	*val = 0;
	if (optval.p && optlen >= sizeof(int))
		return sockptr_copy_in(val, optval, sizeof(int)) ? -EFAULT : 0;
	return 0;
}

/* The receive-option bit of an option number, or 0. */
u16 rxopt_bit(int optname)
{
	// The current and the older form of an option have separate bits, so a socket may have both on
	// and ipv6_recv_cmsgs then writes both messages. The result 0 tells callers to look in their
	// other tables.
	switch (optname) {
	case IPV6_RECVRTHDR:
		return RXOPT_SRCRT;
	case IPV6_2292RTHDR:
		return RXOPT_OSRCRT;
	case IPV6_RECVPKTINFO:
		return RXOPT_RXINFO;
	case IPV6_2292PKTINFO:
		return RXOPT_RXOINFO;
	case IPV6_RECVHOPLIMIT:
		return RXOPT_RXHLIM;
	case IPV6_2292HOPLIMIT:
		return RXOPT_RXOHLIM;
	case IPV6_RECVHOPOPTS:
		return RXOPT_HOPOPTS;
	case IPV6_2292HOPOPTS:
		return RXOPT_OHOPOPTS;
	case IPV6_RECVDSTOPTS:
		return RXOPT_DSTOPTS;
	case IPV6_2292DSTOPTS:
		return RXOPT_ODSTOPTS;
	case IPV6_FLOWINFO:
		return RXOPT_RXFLOW;
	case IPV6_RECVTCLASS:
		return RXOPT_RXTCLASS;
	case IPV6_RECVPATHMTU:
		return RXOPT_RXPMTU;
	case IPV6_ORIGDSTADDR:
		return RXOPT_RXORIGDST;
	case IPV6_RECVFRAGSIZE:
		return RXOPT_RXFRAGSIZE;
	default:
		return 0;
	}
}

/* The flag bit of a boolean option, and whether it is one. */
bool flag_of(int optname, ipv6_flag_bit *bit)
{
	// The getter relies on this table for all of these options. The setter meets only some of them
	// here, since IPV6_MULTICAST_LOOP, IPV6_RECVERR and IPV6_RECVERR_RFC4884 have stricter cases
	// of their own in set_option_core.
	switch (optname) {
	case IPV6_MULTICAST_LOOP:
		*bit = IPV6_FLAG_MC_LOOP;
		return true;
	case IPV6_MULTICAST_ALL:
		*bit = IPV6_FLAG_MC_ALL;
		return true;
	case IPV6_RECVERR:
		*bit = IPV6_FLAG_RECVERR;
		return true;
	case IPV6_RECVERR_RFC4884:
		*bit = IPV6_FLAG_RECVERR_RFC4884;
		return true;
	case IPV6_ROUTER_ALERT_ISOLATE:
		*bit = IPV6_FLAG_RTALERT_ISOLATE;
		return true;
	case IPV6_FLOWINFO_SEND:
		*bit = IPV6_FLAG_SNDFLOW;
		return true;
	case IPV6_DONTFRAG:
		*bit = IPV6_FLAG_DONTFRAG;
		return true;
	default:
		return false;
	}
}

// Swaps in the new sticky record, which may be null, and returns the old one, whose reference then
// belongs to the caller. The exchange is atomic because ipv6_send_options_pick loads the pointer
// without the socket lock.
ipv6_tx_options *options_update(sock *sk, ipv6_tx_options *opt)
{
	ipv6_tx_options *old = __atomic_exchange_n(&ipv6_sk(sk)->opt, opt, __ATOMIC_ACQ_REL);
	// The cached route was chosen under the old options, and a routing header can change the first
	// hop, so the next send has to look the route up again.
	sock_dst_reset(sk);
	sk->dst_pending_confirm = 0;
	return old;
}

// A value of 0 or more registers the socket, a negative one removes it. Registering twice gives
// -EADDRINUSE and removing an absent entry gives -ENOBUFS, so changing the value takes a removal
// first.
int ra_control(sock *sk, int sel)
{
	if (sk->type != SOCK_TYPE_RAW || sk->num != IPPROTO_RAW)
		return -ENOPROTOOPT;
	ra_entry *fresh = nullptr;
	if (sel >= 0) {
		// Allocated before the lock is taken, since GFP_KERNEL may sleep and a spinlock holder
		// must not. The price is that the duplicate case below has to free it again.
		fresh = static_cast<ra_entry *>(kmalloc(sizeof(ra_entry), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
	}
	spin_lock_bh(&ra_lock);
	for (ra_entry **p = &ra_chain; *p; p = &(*p)->next) {
		if ((*p)->sk != sk)
			continue;
		if (sel >= 0) {
			spin_unlock_bh(&ra_lock);
			kfree(fresh);
			return -EADDRINUSE;
		}
		ra_entry *e = *p;
		*p = e->next;
		spin_unlock_bh(&ra_lock);
		sock_put(sk);
		kfree(e);
		return 0;
	}
	// No entry matched and nothing was allocated, so this was a removal for a socket that is not
	// in the chain.
	if (!fresh) {
		spin_unlock_bh(&ra_lock);
		return -ENOBUFS;
	}
	fresh->sk = sk;
	fresh->sel = sel;
	fresh->next = nullptr;
	// Appending at the tail keeps the order of registration, which is the order in which
	// ipv6_router_alert_deliver hands out its copies.
	ra_entry **tail = &ra_chain;
	while (*tail)
		tail = &(*tail)->next;
	*tail = fresh;
	sock_hold(sk);
	spin_unlock_bh(&ra_lock);
	return 0;
}

// Checks one extension header from the user, builds a new option record from it and the current
// one, and swaps the record in. An empty value passes a null header on to ipv6_options_renew.
// Headers other than the routing header need CAP_NET_RAW.
int set_sticky_header(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	net_namespace *net = sock_net(sk);
	if (optname != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	ipv6_opt_header *hdr = nullptr;
	u8 buf[2048];
	if (optlen > 0) {
		// Extension headers come in units of 8 bytes. The cap of 2040 is 255 units, so a length
		// byte of 254 is the largest that passes: (254 + 1) * 8 = 2040.
		if ((optlen & 7) || optlen > 2040 || !optval.p)
			return -EINVAL;
		if (sockptr_copy_in(buf, optval, optlen))
			return -EFAULT;
		hdr = reinterpret_cast<ipv6_opt_header *>(buf);
		// The length the header claims for itself must lie inside what was copied, or later
		// readers would run past the user's data into the rest of buf.
		if (ipv6_opt_len(hdr) > optlen)
			return -EINVAL;
		if (optname == IPV6_RTHDR) {
			/* Only segment routing headers, checked whole. */
			auto *srh = reinterpret_cast<ipv6_sr_header *>(buf);
			if (srh->type != 4 || !seg6_srh_validate(srh, int(optlen), false))
				return -EINVAL;
		}
	}
	ipv6_tx_options *old = ipv6_sk(sk)->opt;
	ipv6_tx_options *opt = ipv6_options_renew(sk, old, optname, hdr);
	if (is_error_ptr(opt))
		return int(ptr_error(opt));
	// The new record is published before the old one's reference is dropped, so np->opt does not
	// point at a record the socket has already given up.
	old = options_update(sk, opt);
	if (old)
		ipv6_options_release(sk, old);
	return 0;
}

// Accepts at most one of 0x1, 0x2 and 0x100, and not both halves of the pairs 0x4/0x400 and
// 0x8/0x800. The result replaces srcprefs whole: 0x2 | 0x4 is stored as 2 | 4 = 6, which
// get_option_core turns back into 0x6.
int addr_prefs_set(ipv6_sock_info *np, int val)
{
	u32 v = u32(val);
	u32 tp = v & (0x1 | 0x2 | 0x100);
	if (tp && tp != 0x1 && tp != 0x2 && tp != 0x100)
		return -EINVAL;
	if ((v & 0x4) && (v & 0x400))
		return -EINVAL;
	if ((v & 0x8) && (v & 0x800))
		return -EINVAL;
	if (v & ~u32(0x1 | 0x2 | 0x100 | 0x4 | 0x400 | 0x8 | 0x800))
		return -EINVAL;
	u8 p = tp == 0x1 ? 1 : tp == 0x2 ? 2 : 0;
	if (v & 0x4)
		p |= 4;
	np->srcprefs = p;
	return 0;
}

// Runs under the socket lock taken by ipv6_set_option. The value is read as an int up front for
// every option, so options with a larger layout copy optval again themselves, and short values
// show up through needs4.
int set_option_core(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	net_namespace *net = sock_net(sk);
	int val;
	TRY(get_int(optval, optlen, &val));
	bool needs4 = optlen < sizeof(int);
	// Receive options come first and share one path: any nonzero value sets the bit in rxopt and
	// zero clears it. IPV6_RECVFRAGSIZE alone tolerates a short value, which then reads as 0 and
	// clears the bit.
	if (u16 bit = rxopt_bit(optname)) {
		if (optname != IPV6_RECVFRAGSIZE && needs4)
			return -EINVAL;
		if (val)
			np->rxopt |= bit;
		else
			np->rxopt &= u16(~bit);
		return 0;
	}
	ipv6_flag_bit fb;
	switch (optname) {
	case IPV6_UNICAST_HOPS:
		if (needs4 || val < -1 || val > 255)
			return -EINVAL;
		// The value -1 is kept as it is and means no limit was chosen; get_option_core then
		// reports the route's limit or the namespace default.
		np->hop_limit = s16(val);
		return 0;
	case IPV6_MULTICAST_IF:
		if (sk->type == SOCK_TYPE_STREAM)
			return -ENOPROTOOPT;
		if (needs4)
			return -EINVAL;
		if (val) {
			if (!__dev_get_by_index(net, val))
				return -ENODEV;
			// A socket bound to a device cannot send its multicast through another one. Zero skips
			// both checks and clears the choice.
			if (sk->bound_dev_if && sk->bound_dev_if != val)
				return -EINVAL;
		}
		np->mcast_oif = val;
		return 0;
	case IPV6_MULTICAST_HOPS:
		if (sk->type == SOCK_TYPE_STREAM)
			return -ENOPROTOOPT;
		if (needs4 || val < -1 || val > 255)
			return -EINVAL;
		// Unlike the unicast limit, -1 is not stored: it turns into 1, the usual multicast
		// default, so a later read returns 1.
		np->mcast_hops = u8(val == -1 ? 1 : val);
		return 0;
	case IPV6_MULTICAST_LOOP:
		if (needs4 || (val != 0 && val != 1))
			return -EINVAL;
		ipv6_set_flag(sk, IPV6_FLAG_MC_LOOP, val);
		return 0;
	case IPV6_ROUTER_ALERT: {
		if (needs4)
			return -EINVAL;
		int err = ra_control(sk, val);
		// The flag follows the chain: it changes only when ra_control succeeded, so the value read
		// back agrees with whether an entry exists.
		if (!err)
			ipv6_set_flag(sk, IPV6_FLAG_RTALERT, val >= 0);
		return err;
	}
	case IPV6_MTU_DISCOVER:
		if (needs4 || val < 0 || val > 5)
			return -EINVAL;
		np->pmtudisc = u8(val);
		return 0;
	case IPV6_MTU:
		// Zero is allowed; any other value must reach the minimum MTU that every IPv6 link has to
		// carry.
		if (needs4 || (val && val < int(IPV6_MIN_MTU)))
			return -EINVAL;
		np->frag_size = u32(val);
		return 0;
	case IPV6_RECVERR:
		if (needs4)
			return -EINVAL;
		ipv6_set_flag(sk, IPV6_FLAG_RECVERR, val);
		/* Only the ICMP errors go: time stamps and zero-copy notices stay queued. */
		if (!val)
			skb_error_queue_purge_icmp(&sk->error_queue);
		return 0;
	case IPV6_V6ONLY:
		// Refused once the socket has a local number, because this flag decides which IPv4 binds
		// conflict with it, and that was settled when the number was taken.
		if (needs4 || sk->num)
			return -EINVAL;
		sk->ipv6only = val != 0;
		return 0;
	case IPV6_RECVERR_RFC4884:
		if (needs4 || (val != 0 && val != 1))
			return -EINVAL;
		ipv6_set_flag(sk, IPV6_FLAG_RECVERR_RFC4884, val);
		return 0;
	case IPV6_IPSEC_POLICY:
	case IPV6_XFRM_POLICY:
		// Neither policy option is supported, so the call fails either way; the capability only
		// decides which error is seen.
		return ns_capable(net->user_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
	case IPV6_FLOWLABEL_MGR:
		return flowlabel_mgr_set(sk, optval, optlen);
	case IPV6_PKTINFO: {
		in6_pktinfo pi;
		if (optlen < sizeof(pi) || !optval.p)
			return -EINVAL;
		if (sockptr_copy_in(&pi, optval, sizeof(pi)))
			return -EFAULT;
		// The sticky interface may repeat the bound device but not contradict it. The address is
		// stored as given, without a check that it belongs to this host.
		if (pi.ifindex && sk->bound_dev_if && pi.ifindex != sk->bound_dev_if)
			return -EINVAL;
		np->sticky_addr = pi.addr;
		np->sticky_ifindex = pi.ifindex;
		return 0;
	}
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		return set_sticky_header(sk, optname, optval, optlen);
	case IPV6_TCLASS:
		if (needs4 || val < -1 || val > 255)
			return -EINVAL;
		if (val == -1)
			val = 0;
		// On a stream socket the two low bits, the ECN field, are kept from the current class.
		// With tclass 0x02, a request for 0xb8 stores (0xb8 & ~3) | 2 = 0xba.
		if (sk->type == SOCK_TYPE_STREAM)
			val = (val & ~3) | (np->tclass & 3);
		if (np->tclass != u8(val)) {
			np->tclass = u8(val);
			// The traffic class is part of the route key built in ipv6_dgram_route_update, so a
			// change makes the cached route stale. An equal value leaves the route alone.
			sock_dst_reset(sk);
		}
		return 0;
	case IPV6_AUTOFLOWLABEL:
		ipv6_set_flag(sk, IPV6_FLAG_AUTOFLOWLABEL, val);
		// Records that the socket made a choice at all, so that an explicit 0 can be told apart
		// from never having set the option.
		ipv6_set_flag(sk, IPV6_FLAG_AUTOFLOWLABEL_SET, true);
		return 0;
	case IPV6_ADDR_PREFERENCES:
		if (needs4)
			return -EINVAL;
		return addr_prefs_set(np, val);
	case IPV6_MINHOPCOUNT:
		if (needs4 || val < 0 || val > 255)
			return -EINVAL;
		np->min_hopcount = u8(val);
		return 0;
	case IPV6_TRANSPARENT:
		if (val && !ns_capable(net->user_ns, CAP_NET_RAW) &&
		    !ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (needs4)
			return -EINVAL;
		inet_set_flag(sk, INET_FLAG_TRANSPARENT, val);
		return 0;
	case IPV6_UNICAST_IF:
		if (optlen != sizeof(int))
			return -EINVAL;
		if (val && !__dev_get_by_index(net, val))
			return -EADDRNOTAVAIL;
		// A bound device already fixes the outgoing interface, so even clearing this option with 0
		// is refused on a bound socket.
		if (sk->bound_dev_if)
			return -EINVAL;
		np->ucast_oif = val;
		return 0;
	case IPV6_FREEBIND:
		if (needs4)
			return -EINVAL;
		inet_set_flag(sk, INET_FLAG_FREEBIND, val);
		return 0;
	default:
		break;
	}
	if (flag_of(optname, &fb)) {
		// IPV6_DONTFRAG may come with a short value; get_int has then left 0 in val, so the flag
		// is cleared.
		if (optname != IPV6_DONTFRAG && needs4)
			return -EINVAL;
		ipv6_set_flag(sk, fb, val);
		return 0;
	}
	return -ENOPROTOOPT;
}

/* The user layouts of the membership options (128-byte address stores, family first). */
constexpr unsigned MC_REQ_LEN = 20, GROUP_REQ_LEN = 132, GROUP_SOURCE_REQ_LEN = 260,
		   GROUP_FILTER_HEAD = 140, ADDR_STORE = 128;

// Decides whether ipv6_set_option takes the route-netlink lock and calls set_membership. The two
// lists must agree: set_membership treats whatever it does not name as a source filter.
bool is_membership_option(int optname)
{
	switch (optname) {
	case IPV6_JOIN_GROUP:
	case IPV6_LEAVE_GROUP:
	case IPV6_JOIN_ANYCAST:
	case IPV6_LEAVE_ANYCAST:
	case MCAST_JOIN_GROUP:
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_LEAVE_GROUP:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
	case MCAST_MSFILTER:
		return true;
	default:
		return false;
	}
}

/* The IPv6 address of a 128-byte store: false unless its family is IPv6. */
bool store_addr(const u8 *store, in6_addr *out)
{
	// Copied out instead of read in place, since the stores sit at offsets such as 4 in a byte
	// buffer and need not be aligned for the structure.
	sockaddr_inet6 sin;
	memcpy(&sin, store, sizeof(sin));
	if (sin.family != SOCK_FAMILY_INET6)
		return false;
	*out = sin.addr;
	return true;
}

// Replaces a group's whole source filter. The buffer holds the interface at 0, the group store at
// 4, the mode at 132, the count at 136 and the source stores from 140 on. The length is bounded by
// optmem_max before anything is allocated.
int msfilter_set(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	if (optlen < GROUP_FILTER_HEAD)
		return -EINVAL;
	if (optlen > unsigned(sock_net(sk)->core.optmem_max))
		return -ENOBUFS;
	auto *buf = static_cast<u8 *>(kmalloc(optlen, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int err = sockptr_copy_in(buf, optval, optlen) ? -EFAULT : 0;
	ipv6_group_filter gf = {};
	in6_addr *sources = nullptr;
	if (!err) {
		memcpy(&gf.ifindex, buf, 4);
		memcpy(&gf.mode, buf + 132, 4);
		memcpy(&gf.count, buf + 136, 4);
		// The count limit must be tested before the size is computed in 32 bits. A count of
		// 0x1fffffe needs 140 + 128 * 0x1fffffe = 0xffffff8c bytes, which still fits; one more
		// would wrap to 12 and pass the length test.
		if (gf.count >= 0x1ffffff || s64(gf.count) > s64(mld_max_msf_value))
			err = -ENOBUFS;
		else if (optlen < GROUP_FILTER_HEAD + ADDR_STORE * gf.count)
			err = -EINVAL;
		else if (!store_addr(buf + 4, &gf.group))
			err = -EADDRNOTAVAIL;
	}
	if (!err && gf.count) {
		sources = static_cast<in6_addr *>(kmalloc(gf.count * sizeof(in6_addr), GFP_KERNEL));
		if (!sources)
			err = -ENOMEM;
		// A source of another family stops the loop with -EINVAL, before the socket's filter has
		// been touched.
		for (u32 i = 0; !err && i < gf.count; i++)
			if (!store_addr(buf + GROUP_FILTER_HEAD + i * ADDR_STORE, &sources[i]))
				err = -EINVAL;
	}
	if (!err)
		err = ipv6_mc_filter_set(sk, &gf, sources);
	kfree(sources);
	kfree(buf);
	return err;
}

/* Joins, leaves, sources and filters; the caller holds the route-netlink and socket locks. */
int set_membership(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	switch (optname) {
	case IPV6_JOIN_GROUP:
	case IPV6_LEAVE_GROUP:
	case IPV6_JOIN_ANYCAST:
	case IPV6_LEAVE_ANYCAST: {
		if (optlen < MC_REQ_LEN)
			return -EINVAL;
		bool group = optname == IPV6_JOIN_GROUP || optname == IPV6_LEAVE_GROUP;
		// Connection-oriented sockets may not join or leave multicast groups this way; the anycast
		// options are not held back here.
		if (group && inet_flag(sk, INET_FLAG_IS_ICSK))
			return -EPROTO;
		u8 req[MC_REQ_LEN];
		if (sockptr_copy_in(req, optval, sizeof(req)))
			return -EFAULT;
		in6_addr addr;
		int ifindex;
		// The 20 bytes are a 16-byte address followed by the interface index.
		memcpy(&addr, req, 16);
		memcpy(&ifindex, req + 16, 4);
		switch (optname) {
		case IPV6_JOIN_GROUP:
			return ipv6_mc_sock_join(sk, ifindex, &addr);
		case IPV6_LEAVE_GROUP:
			return ipv6_mc_sock_leave(sk, ifindex, &addr);
		case IPV6_JOIN_ANYCAST:
			return ipv6_ac_sock_join(sk, ifindex, &addr);
		default:
			return ipv6_ac_sock_drop(sk, ifindex, &addr);
		}
	}
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP: {
		if (optlen < GROUP_REQ_LEN)
			return -EINVAL;
		u8 req[GROUP_REQ_LEN];
		if (sockptr_copy_in(req, optval, sizeof(req)))
			return -EFAULT;
		u32 ifindex;
		in6_addr group;
		memcpy(&ifindex, req, 4);
		if (!store_addr(req + 4, &group))
			return -EADDRNOTAVAIL;
		if (optname == MCAST_JOIN_GROUP)
			return ipv6_mc_sock_join(sk, int(ifindex), &group);
		return ipv6_mc_sock_leave(sk, int(ifindex), &group);
	}
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP: {
		if (optlen < GROUP_SOURCE_REQ_LEN)
			return -EINVAL;
		auto *req = static_cast<u8 *>(kmalloc(GROUP_SOURCE_REQ_LEN, GFP_KERNEL));
		if (!req)
			return -ENOMEM;
		// Here the interface is at offset 0, the group store at 4 and the source store at 4 + 128
		// = 132, which makes 260 bytes in all.
		ipv6_group_source_request gsr = {};
		int err = sockptr_copy_in(req, optval, GROUP_SOURCE_REQ_LEN) ? -EFAULT : 0;
		if (!err) {
			memcpy(&gsr.ifindex, req, 4);
			if (!store_addr(req + 4, &gsr.group) ||
			    !store_addr(req + 4 + ADDR_STORE, &gsr.source))
				err = -EADDRNOTAVAIL;
		}
		kfree(req);
		if (err)
			return err;
		// The four options become a filter mode and a direction. Blocking adds a source in exclude
		// mode and unblocking removes it; joining a source adds it in include mode and leaving
		// removes it.
		unsigned mode = MCAST_EXCLUDE;
		if (optname == MCAST_JOIN_SOURCE_GROUP || optname == MCAST_LEAVE_SOURCE_GROUP)
			mode = MCAST_INCLUDE;
		// A source can only be added to a group the socket is in, so the group is joined first, in
		// include mode. -EADDRINUSE means it is already a member, which is the normal case for the
		// second and later sources.
		if (optname == MCAST_JOIN_SOURCE_GROUP) {
			err =
			    ipv6_mc_sock_join_mode(sk, int(gsr.ifindex), &gsr.group, MCAST_INCLUDE);
			if (err && err != -EADDRINUSE)
				return err;
		}
		bool add = optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP;
		return ipv6_mc_source_change(add, mode, sk, &gsr);
	}
	default:
		return msfilter_set(sk, optval, optlen);
	}
}

// The user's buffer is both input and output: its head names the interface, the group and the room
// wanted, then receives the mode and the count. The sources are written behind the head by
// ipv6_mc_filter_get.
int get_msfilter(sock *sk, char *optval, int *optlen, int len)
{
	if (len < int(GROUP_FILTER_HEAD))
		return -EINVAL;
	u8 head[GROUP_FILTER_HEAD];
	if (_copy_from_user(head, optval, sizeof(head)))
		return -EFAULT;
	ipv6_group_filter gf = {};
	memcpy(&gf.ifindex, head, 4);
	memcpy(&gf.count, head + 136, 4);
	if (!store_addr(head + 4, &gf.group))
		return -EINVAL;
	// The count is cut to the stores that fit in the user's buffer, so an overstated count cannot
	// cause writes beyond len. For len 396 the room is (396 - 140) / 128 = 2 sources.
	u32 room = (u32(len) - GROUP_FILTER_HEAD) / ADDR_STORE;
	if (gf.count > room)
		gf.count = room;
	lock_sock_nested(sk, 0);
	int copied = ipv6_mc_filter_get(sk, &gf, optval, GROUP_FILTER_HEAD);
	release_sock(sk);
	if (copied < 0)
		return copied;
	memcpy(head + 132, &gf.mode, 4);
	memcpy(head + 136, &gf.count, 4);
	// The reported length covers the sources really copied, not the buffer offered: two of them
	// give 140 + 256 = 396.
	int n = int(GROUP_FILTER_HEAD + ADDR_STORE * u32(copied));
	if (_copy_to_user(optval, head, sizeof(head)) || _copy_to_user(optlen, &n, sizeof(n)))
		return -EFAULT;
	return 0;
}

// Writes at most four bytes and reports how many. A shorter len gets only the first len bytes of
// the int, and 0 gets none, without an error.
int put_int(char *optval, int *optlen, int len, int val)
{
	if (len > int(sizeof(int)))
		len = sizeof(int);
	if (len < 0)
		return -EINVAL;
	if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, u32(len)))
		return -EFAULT;
	return 0;
}

// The socket lock is held across the copy to the user because a concurrent set_sticky_header could
// otherwise swap the record out and release it while h still points into it. A header that is not
// set yields length 0.
int get_sticky_header(sock *sk, int optname, char *optval, int *optlen, int len)
{
	lock_sock_nested(sk, 0);
	ipv6_tx_options *opt = ipv6_sk(sk)->opt;
	const ipv6_opt_header *h = nullptr;
	if (opt) {
		switch (optname) {
		case IPV6_HOPOPTS:
			h = opt->hopopt;
			break;
		case IPV6_RTHDRDSTOPTS:
			h = opt->dst0opt;
			break;
		case IPV6_RTHDR:
			h = reinterpret_cast<const ipv6_opt_header *>(opt->srcrt);
			break;
		default:
			h = opt->dst1opt;
			break;
		}
	}
	int n = h ? int(ipv6_opt_len(h)) : 0;
	// A buffer that is too small gets a cut header and the cut length, not an error.
	if (n > len)
		n = len;
	int err = 0;
	if (n > 0 && _copy_to_user(optval, h, u32(n)))
		err = -EFAULT;
	release_sock(sk);
	if (!err && _copy_to_user(optlen, &n, sizeof(n)))
		err = -EFAULT;
	return err;
}

int get_option_core(sock *sk, int optname, char *optval, int *optlen)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// Tested before the switch, as in the setter. The masked bit is turned into 0 or 1, so the
	// user does not see its position in rxopt.
	if (u16 bit = rxopt_bit(optname))
		return put_int(optval, optlen, len, (np->rxopt & bit) != 0);
	if (optname == IPV6_FLOWLABEL_MGR) {
		// The request is 32 bytes, read and written back in place, with its 16-bit flags at offset
		// 22. A longer buffer is accepted, but the length returned is 32.
		u8 req[32];
		if (len < int(sizeof(req)))
			return -EINVAL;
		if (_copy_from_user(req, optval, sizeof(req)))
			return -EFAULT;
		u16 flags;
		memcpy(&flags, req + 22, 2);
		TRY(flowlabel_mgr_get(sk, req, flags));
		len = sizeof(req);
		if (_copy_to_user(optval, req, sizeof(req)) ||
		    _copy_to_user(optlen, &len, sizeof(len)))
			return -EFAULT;
		return 0;
	}
	ipv6_flag_bit fb;
	int val;
	switch (optname) {
	case IPV6_UNICAST_HOPS: {
		val = np->hop_limit;
		// A negative limit means the socket set none, so the value comes from the cached route if
		// it is still valid, else from the namespace default.
		if (val < 0) {
			/* The cached route is borrowed: the socket keeps its reference. */
			dst *d = sock_dst_check_cached(sk, np->dst_cookie);
			val = d ? ipv6_route_hop_limit(d) : ipv6_net(sock_net(sk))->hop_limit_all;
		}
		break;
	}
	case IPV6_MULTICAST_IF:
		val = np->mcast_oif;
		break;
	case IPV6_MULTICAST_HOPS:
		val = np->mcast_hops;
		break;
	case IPV6_MTU_DISCOVER:
		val = np->pmtudisc;
		break;
	case IPV6_UNICAST_IF:
		val = np->ucast_oif;
		break;
	case IPV6_MINHOPCOUNT:
		val = np->min_hopcount;
		break;
	case IPV6_TCLASS:
		val = np->tclass;
		break;
	case IPV6_ROUTER_ALERT:
		val = ipv6_flag(sk, IPV6_FLAG_RTALERT);
		break;
	case IPV6_TRANSPARENT:
		val = inet_flag(sk, INET_FLAG_TRANSPARENT);
		break;
	case IPV6_FREEBIND:
		val = inet_flag(sk, INET_FLAG_FREEBIND);
		break;
	case IPV6_V6ONLY:
		val = sk->ipv6only;
		break;
	case IPV6_MTU: {
		/* Borrowed, like the hop limit's: the socket keeps its reference. */
		dst *d = sock_dst_check_cached(sk, np->dst_cookie);
		val = d ? int(dst_mtu(d)) : 0;
		// The MTU is known only through a cached route, so a socket without a valid one gets
		// -ENOTCONN instead of 0.
		if (!val)
			return -ENOTCONN;
		break;
	}
	case IPV6_PATHMTU: {
		if (len < 32)
			return -EINVAL;
		dst *d = sock_dst_check_cached(sk, np->dst_cookie);
		u32 mtu = d ? dst_mtu(d) : 0;
		if (!mtu)
			return -ENOTCONN;
		// The 32 bytes have the layout of the path-MTU notice: a 28-byte address, left zero here,
		// and the MTU at offset 28.
		u8 rec[32] = {};
		memcpy(rec + 28, &mtu, 4);
		len = 32;
		if (_copy_to_user(optval, rec, 32) || _copy_to_user(optlen, &len, sizeof(len)))
			return -EFAULT;
		return 0;
	}
	case IPV6_AUTOFLOWLABEL:
		val = ipv6_flowlabel_auto(sock_net(sk), sk);
		break;
	case IPV6_ADDR_PREFERENCES:
		// Undoes addr_prefs_set. Each group reports one of its values even when nothing was set,
		// so a srcprefs of 0 reads back as 0x100 | 0x400 = 0x500.
		val = (np->srcprefs & 3) == 1 ? 0x1 : (np->srcprefs & 3) == 2 ? 0x2 : 0x100;
		val |= (np->srcprefs & 4) ? 0x4 : 0x400;
		break;
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_RTHDR:
	case IPV6_DSTOPTS:
		return get_sticky_header(sk, optname, optval, optlen, len);
	default:
		if (flag_of(optname, &fb)) {
			val = ipv6_flag(sk, fb);
			break;
		}
		return -ENOPROTOOPT;
	}
	return put_int(optval, optlen, len, val);
}

/* The offender name of an error record: the address at its offset in the quoted packet. */
void fill_error_name(sock *sk, skbuff *skb, const sock_exterr_skb *serr, sockaddr_inet6 *sin)
{
	*sin = {};
	sin->family = SOCK_FAMILY_INET6;
	sin->port = serr->port;
	// Works for local and ICMPv6 records alike, because both error functions leave the network
	// header on an IPv6 header and set addr_offset to its destination field.
	memcpy(&sin->addr, skb_network_header(skb) + serr->addr_offset, 16);
	sin->scope_id = ipv6_scope_id_for(&sin->addr, ipv6_cb(skb)->iif);
	(void)sk;
}

} // namespace

extern "C" {

// Gives a clone to every registered socket that wants this value. If at least one got it, the
// original is consumed and true is returned; otherwise the caller still owns the packet and goes
// on with it.
bool ipv6_router_alert_deliver(skbuff *skb, u16 sel)
{
	bool taken = false;
	net_device *dev = skb->dev;
	spin_lock_bh(&ra_lock);
	for (ra_entry *e = ra_chain; e; e = e->next) {
		sock *sk = e->sk;
		// A socket bound to a device sees only packets that arrived on it; an unbound one sees
		// those of every device.
		if (e->sel != int(sel) || (sk->bound_dev_if && sk->bound_dev_if != dev->ifindex))
			continue;
		// The chain spans namespaces, so only a socket with the isolate flag is limited to packets
		// of its own one.
		if (ipv6_flag(sk, IPV6_FLAG_RTALERT_ISOLATE) && sock_net(sk) != dev_net(dev))
			continue;
		// Atomic, since the chain lock is held. A failed clone skips this socket only, and the
		// walk goes on to the others.
		skbuff *c = skb_clone(skb, GFP_ATOMIC);
		if (!c)
			continue;
		raw6_router_alert_receive(sk, c);
		taken = true;
	}
	spin_unlock_bh(&ra_lock);
	if (taken)
		sk_skb_reason_drop(nullptr, skb, DROP_CONSUMED);
	return taken;
}

// Level 0 on a socket that is not raw belongs to IPv4 and is passed on before any lock is taken
// here. What remains is split between set_membership and set_option_core.
int ipv6_set_option(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level == 0 && sk->type != SOCK_TYPE_RAW)
		return ip_sock_setsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	bool membership = is_membership_option(optname);
	// The route-netlink lock is taken before the socket lock and released after it. Both paths
	// must keep this order, since taking the two the other way round elsewhere could deadlock.
	if (membership)
		rtnl_lock();
	lock_sock_nested(sk, 0);
	int err = membership ? set_membership(sk, optname, optval, optlen)
			     : set_option_core(sk, optname, optval, optlen);
	release_sock(sk);
	if (membership)
		rtnl_unlock();
	return err;
}

int ipv6_get_option(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == 0 && sk->type != SOCK_TYPE_RAW)
		return ip_sock_getsockopt(sk, level, optname, optval, optlen);
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	// Handled apart because its length and head have a layout of their own; get_msfilter takes the
	// socket lock itself, so it must be called without it.
	if (optname == MCAST_MSFILTER) {
		int len;
		if (_copy_from_user(&len, optlen, sizeof(len)))
			return -EFAULT;
		return get_msfilter(sk, optval, optlen, len);
	}
	return get_option_core(sk, optname, optval, optlen);
}

// Only addresses that are ambiguous without an interface get a scope: link-local ones and
// multicast of scope 2 or less. So ff02::1 returns ifindex, while ff05::1 or a global address
// returns 0.
u32 ipv6_scope_id_for(const in6_addr *addr, int ifindex)
{
	u32 t = __ipv6_addr_type(addr);
	if ((t & IPV6_ADDR_LINKLOCAL) ||
	    ((t & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(addr) <= 2))
		return u32(ifindex);
	return 0;
}

// Walks the control messages and applies each to the flow key, the options or the send parameters.
// Header pointers stored in opt point into the control buffer, so that buffer must outlive the
// send. On an error the earlier messages have already been applied, so the caller must discard all
// three.
int ipv6_dgram_send_cmsgs(net_namespace *net, sock *sk, sock_message *m, ipv6_flow_key *fl,
			  ipv6_tx_options *opt, ipv6_send_params *ipc)
{
	const u8 *p = static_cast<const u8 *>(m->control);
	u32 left = m->control_len;
	bool have_hbh = false;
	while (left >= sizeof(cmsg_header)) {
		const auto *c = reinterpret_cast<const cmsg_header *>(p);
		// The length must cover its own header and stay within what is left. Without the lower
		// bound the subtraction for dlen would wrap to a huge value.
		if (c->len < sizeof(cmsg_header) || c->len > left)
			return -EINVAL;
		const u8 *data = p + sizeof(cmsg_header);
		u32 dlen = c->len - sizeof(cmsg_header);
		if (c->level == SOL_SOCKET) {
			// The cookie starts from the parameters gathered so far and is copied back only after
			// the message parsed, so several socket-level messages add up instead of resetting
			// each other.
			sock_send_cookie cookie;
			sock_send_cookie_init(sk, &cookie);
			cookie.mark = ipc->mark;
			cookie.priority = ipc->priority;
			cookie.tsflags = ipc->tsflags;
			cookie.ts_opt_id = ipc->ts_key;
			TRY(sock_cmsg_parse_one(sk, c, &cookie));
			ipc->mark = cookie.mark;
			ipc->priority = cookie.priority;
			ipc->tsflags = cookie.tsflags;
			ipc->ts_key = cookie.ts_opt_id;
		} else if (c->level == SOL_IPV6) {
			switch (c->type) {
			case IPV6_PKTINFO:
			case IPV6_2292PKTINFO: {
				if (c->len < sizeof(cmsg_header) + sizeof(in6_pktinfo))
					return -EINVAL;
				in6_pktinfo pi;
				memcpy(&pi, data, sizeof(pi));
				net_device *dev = nullptr;
				if (pi.ifindex) {
					// An interface that differs from one already chosen is refused. If fl->oif is
					// not the bound device the first test decides; if it is, the index differs
					// from the bound device too.
					if (fl->oif && pi.ifindex != fl->oif &&
					    (fl->oif != sk->bound_dev_if ||
					     (sk->bound_dev_if && pi.ifindex != sk->bound_dev_if)))
						return -EINVAL;
					fl->oif = pi.ifindex;
				}
				// The device must exist once an interface is known. Without one, a link-local
				// source is refused, because it does not say which link is meant.
				if (fl->oif) {
					dev = __dev_get_by_index(net, fl->oif);
					if (!dev)
						return -ENODEV;
				} else if (__ipv6_addr_type(&pi.addr) & IPV6_ADDR_LINKLOCAL) {
					return -EINVAL;
				}
				if (!ipv6_addr_any(&pi.addr)) {
					/* A source this host does not own needs the administrator's
					 * non-local setting or the (privileged) transparent flag;
					 * free bind relaxes bind() alone. */
					bool nonlocal = ipv6_net(net)->ip_nonlocal_bind ||
							inet_flag(sk, INET_FLAG_TRANSPARENT);
					u32 t = __ipv6_addr_type(&pi.addr);
					// Link-local and loopback sources are looked up on the chosen device only,
					// while any other address may belong to any interface of the host.
					bool scoped =
					    (t & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK));
					if (!nonlocal && !ipv6_address_is_local(
							     net, &pi.addr, scoped ? dev : nullptr))
						return -EINVAL;
					fl->saddr = pi.addr;
				}
				break;
			}
			case IPV6_FLOWINFO: {
				if (dlen < 4)
					return -EINVAL;
				be32 v;
				memcpy(&v, data, 4);
				u32 had = be32_to_cpu(fl->flowlabel), now = be32_to_cpu(v);
				if ((had & 0x0fffffffu) && ((had ^ now) & 0xf0000000u))
					return -EINVAL;
				// The top four bits are the IP version's place in the header word, so only the
				// traffic class and the flow label are kept.
				fl->flowlabel = v & cpu_to_be32(0x0fffffffu);
				break;
			}
			case IPV6_HOPOPTS:
			case IPV6_2292HOPOPTS:
			case IPV6_2292DSTOPTS:
			case IPV6_DSTOPTS:
			case IPV6_RTHDRDSTOPTS: {
				// The second byte counts 8-byte units beyond the first, so a value of 2 needs (2 +
				// 1) * 8 = 24 bytes of data. The first test makes sure that byte can be read.
				if (dlen < 2 || dlen < (u32(data[1]) + 1) * 8)
					return -EINVAL;
				if ((c->type == IPV6_HOPOPTS || c->type == IPV6_2292HOPOPTS) &&
				    have_hbh)
					return -EINVAL;
				if (!ns_capable(net->user_ns, CAP_NET_RAW))
					return -EPERM;
				auto *h =
				    reinterpret_cast<ipv6_opt_header *>(const_cast<u8 *>(data));
				u16 l = u16(ipv6_opt_len(h));
				// opt_nflen sums the headers before the fragment header and opt_flen those after
				// it. Hop-by-hop and the destination options ahead of a routing header go to the
				// first sum, the final destination options to the second.
				if (c->type == IPV6_HOPOPTS || c->type == IPV6_2292HOPOPTS) {
					have_hbh = true;
					opt->opt_nflen = u16(opt->opt_nflen + l);
					opt->hopopt = h;
				} else if (c->type == IPV6_2292DSTOPTS) {
					// The older form refuses a second final destination header, whereas
					// IPV6_DSTOPTS below replaces the earlier one.
					if (opt->dst1opt)
						return -EINVAL;
					opt->opt_flen = u16(opt->opt_flen + l);
					opt->dst1opt = h;
				} else if (c->type == IPV6_DSTOPTS) {
					// The replaced header's length is taken out before the new one is added. With
					// 8 bytes counted and a 24-byte replacement, opt_flen goes 8, 0, 24; otherwise
					// the sum would describe a header that is not sent.
					if (opt->dst1opt)
						opt->opt_flen =
						    u16(opt->opt_flen - ipv6_opt_len(opt->dst1opt));
					opt->opt_flen = u16(opt->opt_flen + l);
					opt->dst1opt = h;
				} else {
					if (opt->dst0opt)
						opt->opt_nflen = u16(opt->opt_nflen -
								     ipv6_opt_len(opt->dst0opt));
					opt->opt_nflen = u16(opt->opt_nflen + l);
					opt->dst0opt = h;
				}
				break;
			}
			case IPV6_2292RTHDR:
			case IPV6_RTHDR:
				return -EINVAL; /* no routing header is sent from a message */
			case IPV6_HOPLIMIT:
			case IPV6_2292HOPLIMIT: {
				if (dlen != sizeof(int))
					return -EINVAL;
				int v;
				memcpy(&v, data, 4);
				s16 h = s16(v & 0xffff);
				if (h < -1 || h > 255)
					return -EINVAL;
				ipc->hlimit = h;
				break;
			}
			case IPV6_TCLASS: {
				if (dlen != sizeof(int))
					return -EINVAL;
				int v;
				memcpy(&v, data, 4);
				if (v < -1 || v > 255)
					return -EINVAL;
				ipc->tclass = v;
				break;
			}
			case IPV6_DONTFRAG: {
				if (dlen != sizeof(int))
					return -EINVAL;
				int v;
				memcpy(&v, data, 4);
				if (v != 0 && v != 1)
					return -EINVAL;
				ipc->dontfrag = v;
				break;
			}
			default:
				return -EINVAL;
			}
		}
		// Messages are spaced by their aligned length, but the last one may lack its padding. With
		// 8-byte alignment a final length of 20 steps 24, which exceeds the 20 left, so the loop
		// ends before left could wrap.
		u32 step = CMSG_ALIGN(c->len);
		if (step >= left)
			break;
		p += step;
		left -= step;
	}
	return 0;
}

// Must run before the other two option functions: ipv6_send_options_pick reads the lengths in own,
// and ipv6_send_options_release reads the sticky pointer.
void ipv6_send_options_init(ipv6_send_options *o)
{
	*o = {};
	o->own.tot_len = sizeof(o->own);
}

// Picks the options of one send: those from control messages if there are any, else the socket's
// sticky record, then merged with a flow-label lease. The result may point into o or at the held
// sticky record, so o must stay in place until ipv6_send_options_release.
ipv6_tx_options *ipv6_send_options_pick(sock *sk, ipv6_send_options *o, flowlabel_entry *lease)
{
	ipv6_tx_options *opt = nullptr;
	// Message options replace the sticky ones as a whole; the two sets are not combined. A nonzero
	// length is the sign that a message supplied a header.
	if (o->own.opt_flen || o->own.opt_nflen) {
		opt = &o->own;
	} else {
		/* The sticky record may be replaced meanwhile: hold the one read. */
		rcu_read_lock();
		ipv6_tx_options *sticky = __atomic_load_n(&ipv6_sk(sk)->opt, __ATOMIC_ACQUIRE);
		// A count that has already reached zero belongs to a record on its way out, so it is not
		// revived and the send goes on without sticky options.
		if (sticky && refcount_inc_not_zero(&sticky->refcnt))
			o->sticky = opt = sticky;
		rcu_read_unlock();
	}
	if (lease)
		opt = flowlabel_options_merge(&o->merged, lease, opt);
	return ipv6_options_fixup(&o->scratch, opt);
}

// Drops the reference taken by ipv6_send_options_pick. It must come after the last use of the
// picked options, which may point into that record.
void ipv6_send_options_release(sock *sk, ipv6_send_options *o)
{
	ipv6_options_release(sk, o->sticky);
	o->sticky = nullptr;
}

// Looks up the route to the connected peer and caches it on the socket. Connect passes fix_source
// to adopt the source address the lookup chose; ipv6_dgram_release_cb passes false, so a refresh
// leaves the socket's addresses alone.
int ipv6_dgram_route_update(sock *sk, bool fix_source)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (ipv6_flag(sk, IPV6_FLAG_SNDFLOW)) {
		flowlabel_entry *lease;
		// Only confirms that the socket may still use its label. The lease is given back at once,
		// since nothing below needs it.
		TRY(flowlabel_send_check(sk, np->flow_label, &lease));
		if (lease)
			flowlabel_release(lease);
	}
	ipv6_flow_key fl = {};
	fl.proto = u8(sk->protocol);
	fl.daddr = *sk_v6_daddr(sk);
	fl.saddr = np->saddr;
	fl.oif = sk->bound_dev_if;
	// The interface is the first one set of the bound device, the sticky packet-info interface,
	// and the multicast or unicast default, depending on the destination.
	if (!fl.oif)
		fl.oif = np->sticky_ifindex;
	if (!fl.oif)
		fl.oif = ipv6_addr_is_multicast(&fl.daddr) ? np->mcast_oif : np->ucast_oif;
	fl.mark = sk->mark;
	fl.dport = sk->dport;
	fl.sport = inet_sk(sk)->sport;
	// The class sits above the 20-bit label: 0xb8 becomes 0x0b800000 in the word.
	fl.flowlabel = np->flow_label | cpu_to_be32(u32(np->tclass) << 20);
	fl.uid = sk->uid.val;
	in6_addr orig;
	// With a routing header the lookup goes to the first hop, and final keeps the real destination
	// in orig for ipv6_route_flow.
	in6_addr *final = ipv6_flow_first_hop(&fl, np->opt, &orig);
	dst *d = ipv6_route_flow(sock_net(sk), sk, &fl, final);
	if (is_error_ptr(d))
		return int(ptr_error(d));
	if (fix_source) {
		// Only addresses still unset are filled in, so an explicit bind survives. The address for
		// sending and the one for receiving are checked separately, as one may be set without the
		// other.
		if (ipv6_addr_any(&np->saddr))
			np->saddr = fl.saddr;
		if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
			*sk_v6_rcv_saddr(sk) = fl.saddr;
			inet_sk(sk)->saddr = sk->rcv_saddr = cpu_to_be32(LOOPBACK4_IPV6);
			// The receive address is part of what the protocol hashes a socket by, so it must be
			// moved to its new place or incoming packets would miss it.
			if (sk->prot->rehash)
				sk->prot->rehash(sk);
		}
	}
	ipv6_sock_store_route(sk, d, &fl);
	return 0;
}

namespace
{

/* A dual-stack socket connecting to an IPv4 peer: IPv4's connect, then the IPv4-mapped names
 * of both ends. mapped: the destination, or none when the name is an IPv4 one. */
int connect_over_ipv4(sock *sk, const sockaddr_inet6 *a, int len, const in6_addr *mapped)
{
	sockaddr_inet sin = {};
	// A mapped destination keeps its IPv4 address in the last of four words, and the port comes
	// from the IPv6 name. Otherwise the name already is an IPv4 one, and only its length is left
	// to check.
	if (mapped) {
		sin.family = SOCK_FAMILY_INET;
		sin.port = a->port;
		sin.addr = mapped->words[3];
	} else {
		if (len < int(sizeof(sockaddr_inet)))
			return -EINVAL;
		memcpy(&sin, a, sizeof(sin));
	}
	TRY(ip4_datagram_connect_locked(sk, &sin, sizeof(sin)));
	in6_addr *d = sk_v6_daddr(sk);
	*d = {};
	// Mapped names have the form ::ffff:a.b.c.d: two zero words, 0xffff, then the IPv4 address.
	// ipv6_dgram_release_cb later recognises such a peer by this form.
	d->words[2] = cpu_to_be32(0xffff);
	d->words[3] = sk->daddr;
	ipv6_sock_info *np = ipv6_sk(sk);
	if (ipv6_addr_any(&np->saddr)) {
		np->saddr = {};
		np->saddr.words[2] = cpu_to_be32(0xffff);
		np->saddr.words[3] = inet_sk(sk)->saddr;
	}
	if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
		// The address was just found to be all zero, so setting the last two words is enough to
		// form the mapped name.
		in6_addr *l = sk_v6_rcv_saddr(sk);
		l->words[2] = cpu_to_be32(0xffff);
		l->words[3] = sk->rcv_saddr;
		if (sk->prot->rehash)
			sk->prot->rehash(sk);
	}
	return 0;
}

} // namespace

// The caller holds the socket lock. IPv4 names and IPv4-mapped destinations go to
// connect_over_ipv4; a native one is stored on the socket first, then routed, and put back if that
// fails.
int ipv6_dgram_connect_locked(sock *sk, const void *uaddr, int len)
{
	const auto *a = static_cast<const sockaddr_inet6 *>(uaddr);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (len >= 2 && a->family == SOCK_FAMILY_INET) {
		if (sk->ipv6only)
			return -EAFNOSUPPORT;
		return connect_over_ipv4(sk, a, len, nullptr);
	}
	if (len < SOCKADDR_INET6_OLD_LEN)
		return -EINVAL;
	if (a->family != SOCK_FAMILY_INET6)
		return -EAFNOSUPPORT;
	in6_addr daddr = a->addr;
	if (ipv6_addr_any(&daddr)) {
		daddr = {};
		if (ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk))) {
			daddr.words[2] = cpu_to_be32(0xffff);
			daddr.words[3] = cpu_to_be32(0x7f000001);
		} else {
			daddr.s6_addr[15] = 1;
		}
	}
	// Tested after the substitution above, so that the mapped loopback takes the IPv4 path too.
	if (ipv6_addr_v4mapped(&daddr)) {
		if (sk->ipv6only)
			return -ENETUNREACH;
		return connect_over_ipv4(sk, a, len, &daddr);
	}
	int saved_dev = sk->bound_dev_if;
	u32 t = __ipv6_addr_type(&daddr);
	if ((t & IPV6_ADDR_LINKLOCAL) ||
	    ((t & IPV6_ADDR_MULTICAST) && ipv6_addr_mc_scope(&daddr) <= 2)) {
		// scope_id may be read only if the name is long enough, since the older, shorter form ends
		// before it. A nonzero scope must agree with a bound device, or else becomes the bound
		// device.
		if (len >= int(sizeof(sockaddr_inet6)) && a->scope_id) {
			if (sk->bound_dev_if && sk->bound_dev_if != int(a->scope_id))
				return -EINVAL;
			sk->bound_dev_if = int(a->scope_id);
		}
		if (!sk->bound_dev_if && (t & IPV6_ADDR_MULTICAST))
			sk->bound_dev_if = np->mcast_oif;
		// No interface is known for an address that needs one. The device is still 0 here, as it
		// was at entry, so there is nothing to restore.
		if (!sk->bound_dev_if)
			return -EINVAL;
	}
	// The route lookup reads peer, label and port from the socket, so they are changed before it
	// and saved here. A failed connect thus leaves an earlier connection as it was.
	in6_addr old_daddr = *sk_v6_daddr(sk);
	be32 old_flow = np->flow_label;
	be16 old_dport = sk->dport;
	*sk_v6_daddr(sk) = daddr;
	np->flow_label =
	    ipv6_flag(sk, IPV6_FLAG_SNDFLOW) ? (a->flowinfo & cpu_to_be32(0x0fffffffu)) : be32{};
	sk->dport = a->port;
	int err = ipv6_dgram_route_update(sk, true);
	if (err) {
		*sk_v6_daddr(sk) = old_daddr;
		np->flow_label = old_flow;
		sk->dport = old_dport;
		sk->bound_dev_if = saved_dev;
		return err;
	}
	sk->daddr = cpu_to_be32(LOOPBACK4_IPV6);
	// State 1 marks the socket as connected; ipv6_dgram_release_cb renews routes only in this
	// state.
	sk->state = 1;
	u32 h;
	do
		h = get_random_u32();
	while (!h);
	sk->txhash = h;
	return 0;
}

// The family is checked first, so an IPv4 name is refused here, although ipv6_dgram_connect_locked
// would accept it on a dual-stack socket. An IPv4-mapped IPv6 address still passes this test.
int ipv6_dgram_connect_v6only(sock *sk, const void *addr, int len)
{
	if (len < 2 || static_cast<const sockaddr_inet6 *>(addr)->family != SOCK_FAMILY_INET6)
		return -EAFNOSUPPORT;
	lock_sock_nested(sk, 0);
	int err = ipv6_dgram_connect_locked(sk, addr, len);
	release_sock(sk);
	return err;
}

// Renews a cached route that has gone stale. Peers with IPv4-mapped names are skipped because
// their route is an IPv4 one, and a socket without a cached route has nothing to renew.
void ipv6_dgram_release_cb(sock *sk)
{
	if (ipv6_addr_v4mapped(sk_v6_daddr(sk)) || !sk->dst_cache)
		return;
	/* A route still valid stays (borrowed: the socket keeps its own reference). */
	if (sock_dst_check_cached(sk, ipv6_sk(sk)->dst_cookie))
		return;
	if (sk->state == 1)
		(void)ipv6_dgram_route_update(sk, false);
}

// Takes one datagram and copies its data, the sender's address and the control messages. A short
// buffer sets SOCK_MSG_TRUNC and gets the beginning; the result is then the copied length, or the
// datagram's real one if full_length is set.
int ipv6_datagram_receive(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len,
			  bool full_length)
{
	int err = 0;
	skbuff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;
	u32 copied = skb->len;
	if (len < copied) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = u32(len);
	}
	err = skb_copy_datagram_iter(skb, 0, &m->iter, int(copied));
	if (!err) {
		__sock_recv_cmsgs(m, sk, skb);
		if (m->name) {
			auto *sin = static_cast<sockaddr_inet6 *>(m->name);
			*sin = {};
			sin->family = SOCK_FAMILY_INET6;
			sin->addr = ipv6_hdr(skb)->saddr;
			sin->scope_id = ipv6_scope_id_for(&sin->addr, ipv6_cb(skb)->iif);
			*addr_len = int(sizeof(*sin));
		}
		ipv6_recv_cmsgs(sk, m, skb);
		err = full_length ? int(skb->len) : int(copied);
	}
	// Reached whether or not the copy worked, so the reference from skb_recv_datagram is given
	// back on both paths.
	skb_free_datagram(sk, skb);
	return err;
}

// Returns the header's full length if it ends at or before end, else 0. The two fixed bytes are
// tested first, because the length is computed from the second of them.
u32 ipv6_option_length_within(const u8 *end, const ipv6_opt_header *h)
{
	const u8 *p = reinterpret_cast<const u8 *>(h);
	if (p + 2 > end || p + ipv6_opt_len(h) > end)
		return 0;
	return ipv6_opt_len(h);
}

// Writes one control message for each enabled receive option the packet can answer, current forms
// before most of the older ones. Results of put_cmsg are ignored, so a full control buffer does
// not fail the receive.
void ipv6_recv_cmsgs(sock *sk, sock_message *m, skbuff *skb)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	u16 rx = np->rxopt;
	if (!rx)
		return;
	ipv6_header *h = ipv6_hdr(skb);
	ipv6_skb_cb *cb = ipv6_cb(skb);
	in6_pktinfo pi = {h->daddr, cb->iif};
	if ((rx & RXOPT_RXINFO) && cb->iif >= 0)
		(void)put_cmsg(m, SOL_IPV6, IPV6_PKTINFO, sizeof(pi), &pi);
	if (rx & RXOPT_RXHLIM) {
		int v = h->hop_limit;
		(void)put_cmsg(m, SOL_IPV6, IPV6_HOPLIMIT, sizeof(v), &v);
	}
	if (rx & RXOPT_RXTCLASS) {
		int v = ipv6_traffic_class(h);
		(void)put_cmsg(m, SOL_IPV6, IPV6_TCLASS, sizeof(v), &v);
	}
	if (rx & RXOPT_RXFLOW) {
		be32 v = h->vtc_flow & cpu_to_be32(0x0fffffffu);
		// A word with neither class nor label gives no message, so its absence means zero.
		if (v != be32{})
			(void)put_cmsg(m, SOL_IPV6, IPV6_FLOWINFO, sizeof(v), &v);
	}
	u8 *nh = skb_network_header(skb);
	u8 *end = skb_tail_pointer(skb);
	if ((rx & RXOPT_HOPOPTS) && h->nexthdr == NEXTHDR_HOP) {
		auto *oh = reinterpret_cast<ipv6_opt_header *>(nh + sizeof(ipv6_header));
		if (u32 n = ipv6_option_length_within(end, oh))
			(void)put_cmsg(m, SOL_IPV6, IPV6_HOPOPTS, n, oh);
	}
	if ((rx & (RXOPT_DSTOPTS | RXOPT_SRCRT)) && cb->lastopt) {
		/* The headers up to the last option header seen on the way in, in packet order. */
		u8 *p = nh + sizeof(ipv6_header);
		u8 next = h->nexthdr;
		// lastopt is the offset of the last option header, which is itself still visited. With 8
		// bytes of hop-by-hop at 40, a 24-byte routing header at 48 and lastopt 48, the loop sees
		// 40 and 48 and stops at 72.
		while (p < nh + cb->lastopt + 1) {
			if (p + 2 > end)
				return; /* a header outside the packet ends every later message too
					 */
			u32 len = next == NEXTHDR_AUTH ? (u32(p[1]) + 2) * 4 : (u32(p[1]) + 1) * 8;
			if (p + len > end)
				return;
			if (next == NEXTHDR_DEST && (rx & RXOPT_DSTOPTS))
				(void)put_cmsg(m, SOL_IPV6, IPV6_DSTOPTS, len, p);
			else if (next == NEXTHDR_ROUTING && (rx & RXOPT_SRCRT))
				(void)put_cmsg(m, SOL_IPV6, IPV6_RTHDR, len, p);
			// The first byte names the type of the following header, so it is read before p moves
			// on.
			next = p[0];
			p += len;
		}
	}
	if (rx & RXOPT_RXOINFO)
		(void)put_cmsg(m, SOL_IPV6, IPV6_2292PKTINFO, sizeof(pi), &pi);
	if (rx & RXOPT_RXOHLIM) {
		int v = h->hop_limit;
		(void)put_cmsg(m, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(v), &v);
	}
	if ((rx & RXOPT_OHOPOPTS) && h->nexthdr == NEXTHDR_HOP) {
		auto *oh = reinterpret_cast<ipv6_opt_header *>(nh + sizeof(ipv6_header));
		if (u32 n = ipv6_option_length_within(end, oh))
			(void)put_cmsg(m, SOL_IPV6, IPV6_2292HOPOPTS, n, oh);
	}
	/* The old interface's headers at the offsets noted on the way in. */
	struct {
		u16 off;
		u16 bit;
		int type;
	} const recorded[] = {{cb->dst0, RXOPT_ODSTOPTS, IPV6_2292DSTOPTS},
			      {cb->srcrt, RXOPT_OSRCRT, IPV6_2292RTHDR},
			      {cb->dst1, RXOPT_ODSTOPTS, IPV6_2292DSTOPTS}};
	for (const auto &r : recorded) {
		// An offset of 0 means no such header was noted, since offset 0 is the IPv6 header itself.
		if (!(rx & r.bit) || !r.off)
			continue;
		auto *oh = reinterpret_cast<ipv6_opt_header *>(nh + r.off);
		if (u32 n = ipv6_option_length_within(end, oh))
			(void)put_cmsg(m, SOL_IPV6, r.type, n, oh);
	}
	if (rx & RXOPT_RXORIGDST) {
		sockaddr_inet6 sin = {};
		sin.family = SOCK_FAMILY_INET6;
		sin.addr = h->daddr;
		// The source and destination ports lead the transport header, so the second one is the
		// original destination port. If they cannot be copied, the port stays 0 and the message is
		// still sent.
		be16 ports[2];
		if (!skb_copy_bits(skb, u32(skb_transport_header(skb) - skb->data), ports, 4))
			sin.port = ports[1];
		sin.scope_id = ipv6_scope_id_for(&h->daddr, cb->iif);
		(void)put_cmsg(m, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin), &sin);
	}
	if ((rx & RXOPT_RXFRAGSIZE) && cb->frag_max_size) {
		int v = cb->frag_max_size;
		(void)put_cmsg(m, SOL_IPV6, IPV6_RECVFRAGSIZE, sizeof(v), &v);
	}
}

// Queues a copy of an ICMPv6 error for sockets that asked for it. payload points into skb at the
// part of the quoted packet the reader is to get. If memory runs out or the queue refuses, the
// error is silently dropped.
void ipv6_errqueue_icmp(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload)
{
	if (!ipv6_flag(sk, IPV6_FLAG_RECVERR))
		return;
	// The clone shares the data but has its own control block and header offsets, so the record
	// written below and the pull do not disturb the caller's packet.
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	/* skb->data is the ICMPv6 header, the quoted IPv6 header after it. */
	auto *icmp = reinterpret_cast<const icmp6_header *>(skb->data);
	u8 *quoted = skb->data + sizeof(icmp6_header);
	sock_exterr_skb *serr = sock_exterr_of(clone);
	memset(serr->header, 0, sizeof(serr->header));
	serr->ee = {};
	serr->ee.ee_errno = u32(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
	serr->ee.ee_type = icmp->type;
	serr->ee.ee_code = icmp->code;
	serr->ee.ee_info = info;
	/* The quoted header becomes the clone's network header: its destination is named. */
	clone->network_header = u16(quoted - clone->head);
	serr->addr_offset = u16(__builtin_offsetof(ipv6_header, daddr));
	serr->port = port;
	// Everything before the payload is pulled off, so the reader gets the quoted data alone. An
	// offset beyond the packet skips the queueing and frees the clone.
	u32 off = u32(payload - skb->data);
	skb_reset_transport_header(clone);
	if (off <= clone->len && skb_pull(clone, off)) {
		/* The quote's length in 64-bit words is the data word's first byte. */
		if (ipv6_flag(sk, IPV6_FLAG_RECVERR_RFC4884) &&
		    (icmp->type == ICMPV6_DEST_UNREACH || icmp->type == ICMPV6_TIME_EXCEED))
			icmp_parse_extension_offset(clone, &serr->ee, sizeof(icmp6_header),
						    8 * u32(reinterpret_cast<const u8 *>(icmp)[4]));
		// A result of 0 means the error queue now owns the clone; otherwise it falls through to be
		// freed.
		if (!sock_enqueue_error_skb(sk, clone))
			return;
	}
	skb_free_now(clone);
}

// Queues an error raised on this host, for which no packet came in. An empty IPv6 header holding
// just the destination is made up, so that fill_error_name can read it like a quoted one.
void ipv6_errqueue_local(sock *sk, int err, const ipv6_flow_key *fl, u32 info)
{
	// A socket without IPv6 state has no flags to test, so that check has to come first.
	if (!inet_sk(sk)->pinet6 || !ipv6_flag(sk, IPV6_FLAG_RECVERR))
		return;
	skbuff *skb = __alloc_skb(sizeof(ipv6_header), GFP_ATOMIC);
	if (!skb)
		return;
	(void)skb_put(skb, sizeof(ipv6_header));
	skb_reset_network_header(skb);
	ipv6_header *h = ipv6_hdr(skb);
	*h = {};
	h->vtc_flow = cpu_to_be32(0x60000000u);
	h->daddr = fl->daddr;
	sock_exterr_skb *serr = sock_exterr_of(skb);
	memset(serr->header, 0, sizeof(serr->header));
	serr->ee = {};
	serr->ee.ee_errno = u32(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = u16(__builtin_offsetof(ipv6_header, daddr));
	serr->port = fl->dport;
	(void)skb_pull(skb, sizeof(ipv6_header));
	// The header has been pulled, so the reader gets zero data bytes, yet the network header
	// offset still points at it and keeps the destination readable.
	skb_reset_transport_header(skb);
	if (sock_enqueue_error_skb(sk, skb))
		skb_free_now(skb);
}

// Leaves a path-MTU notice for a socket that enabled IPV6_RECVPATHMTU. There is a single slot, not
// a queue: a newer notice replaces an unread one.
void ipv6_pathmtu_note(sock *sk, const ipv6_flow_key *fl, u32 mtu)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!(np->rxopt & RXOPT_RXPMTU))
		return;
	skbuff *skb = __alloc_skb(sizeof(ipv6_header), GFP_ATOMIC);
	if (!skb)
		return;
	(void)skb_put(skb, sizeof(ipv6_header));
	skb_reset_network_header(skb);
	ipv6_header *h = ipv6_hdr(skb);
	*h = {};
	h->daddr = fl->daddr;
	/* The notice's record lives in the control block: address, interface and MTU. */
	struct pmtu_record {
		sockaddr_inet6 addr;
		u32 mtu;
	};
	// The record is a 28-byte address and a 4-byte MTU; ipv6_pathmtu_read depends on these 32
	// bytes starting the control block.
	static_assert(sizeof(pmtu_record) <= SKB_CB_SIZE);
	auto *r = reinterpret_cast<pmtu_record *>(skb->cb);
	*r = {};
	r->addr.family = SOCK_FAMILY_INET6;
	r->addr.addr = fl->daddr;
	r->addr.scope_id = u32(fl->oif);
	r->mtu = mtu;
	// The exchange hands over ownership in one step. Whichever side gets a packet out of the slot
	// frees it, so a reader and a newer notice cannot both free the same one.
	skbuff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
	if (old)
		skb_free_now(old);
}

// Takes the waiting notice out of the slot, so it is reported once and is gone even if the copy
// fails. An empty slot gives -EAGAIN.
int ipv6_pathmtu_read(sock *sk, sock_message *m, int len, int *addr_len)
{
	skbuff *skb = __atomic_exchange_n(&ipv6_sk(sk)->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
	if (!skb)
		return -EAGAIN;
	int copied = int(skb->len);
	if (copied > len) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &m->iter, copied);
	if (!err) {
		const u8 *rec = skb->cb;
		if (m->name) {
			// The record begins with the address, so its first part serves as the name and the
			// whole of it as the control message.
			memcpy(m->name, rec, sizeof(sockaddr_inet6));
			*addr_len = int(sizeof(sockaddr_inet6));
		}
		(void)put_cmsg(m, SOL_IPV6, IPV6_PATHMTU, 32, rec);
		err = copied;
	}
	skb_free_now(skb);
	return err;
}

// Removes the oldest queued error and returns its data, the destination the failed packet was sent
// to as the name, and an IPV6_RECVERR message. The entry is freed even if the copy fails, and an
// empty queue gives -EAGAIN.
int ipv6_errqueue_read(sock *sk, sock_message *m, int len, int *addr_len)
{
	skbuff *skb = sock_dequeue_error_skb(sk);
	if (!skb)
		return -EAGAIN;
	int copied = int(skb->len);
	if (copied > len) {
		m->flags |= SOCK_MSG_TRUNC;
		copied = len;
	}
	int err = skb_copy_datagram_iter(skb, 0, &m->iter, copied);
	if (!err) {
		sock_exterr_skb *serr = sock_exterr_of(skb);
		if (m->name) {
			fill_error_name(sk, skb, serr, static_cast<sockaddr_inet6 *>(m->name));
			*addr_len = int(sizeof(sockaddr_inet6));
		}
		struct {
			sock_extended_error ee;
			sockaddr_inet6 offender;
		} rec = {};
		// 16 bytes of error and 28 of address without padding between them; programs read this
		// layout, so it must not change. For a local error the address part stays zero.
		static_assert(sizeof(rec) == 44);
		rec.ee = serr->ee;
		if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
			rec.offender.family = SOCK_FAMILY_INET6;
			rec.offender.addr = ipv6_hdr(skb)->saddr;
			if (ipv6_sk(sk)->rxopt)
				ipv6_recv_cmsgs(sk, m, skb);
		}
		(void)put_cmsg(m, SOL_IPV6, IPV6_RECVERR, sizeof(rec), &rec);
		sock_recv_tx_stats(m, skb);
		m->flags |= SOCK_MSG_ERRQUEUE;
		err = copied;
	}
	skb_free_now(skb);
	return err;
}

// Prints one socket in the column layout that tools parse, so widths and order must stay. Ports
// come in as host-order numbers, and the constant zeros fill the timer, retransmit and timeout
// columns.
void ipv6_dgram_seq_row(seq_file *seq, sock *sk, u16 lport, u16 rport, int rqueue, int slot)
{
	const in6_addr *src = sk_v6_rcv_saddr(sk), *dst = sk_v6_daddr(sk);
	socket *so = sk->sk_socket;
	inode *ino = so ? sock_inode_of(so) : nullptr;
	// The socket's kernel address is shown only to readers with CAP_NET_ADMIN in the socket's
	// namespace; others see a null pointer.
	bool show = ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
	// Reads an address word as it lies in memory, without a byte swap, so the printed digits
	// depend on the machine's byte order.
	auto w = [](const in6_addr *a, unsigned i) {
		u32 v;
		memcpy(&v, &a->words[i], 4);
		return v;
	};
	seq_printf(seq,
		   "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX "
		   "%08X %5u %8d %llu %d %pK %u\n",
		   slot, w(src, 0), w(src, 1), w(src, 2), w(src, 3), unsigned(lport), w(dst, 0),
		   w(dst, 1), w(dst, 2), w(dst, 3), unsigned(rport), unsigned(sk->state),
		   unsigned(sk_wmem_alloc_get(sk)), unsigned(rqueue), 0u, 0ul, 0u,
		   from_kuid_munged(current_cred()->user_ns, sk->uid), 0,
		   (unsigned long long)(ino ? ino->ino : 0), int(refcount_read(&sk->refcnt)),
		   show ? static_cast<void *>(sk) : nullptr, sock_drops_read(sk));
}

} // extern "C"
