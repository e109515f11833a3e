/*
 * The IPv4 socket options (level 0) of raw and echo sockets, the control
 * messages a receive adds, and the error queue: ICMP errors and local
 * errors queued with their extended error record, read back with the
 * offender's address. Multicast options keep their records; memberships
 * and source filters (the IPv4 forms and the family-independent ones)
 * are handed to the multicast group code. The router-alert option
 * is kept as a flag: no packet is delivered through it yet.
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/scm.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "ipv4_internal.h"

namespace
{

// Option numbers steer both the set and the get path: values with their own layout (options,
// memberships, filters) are taken first, then flag_for maps on/off options to a flag bit, and the
// rest go through a switch over fields of the socket's inet record. The receive path tests those
// same flags to choose which control messages to add. Errors are queued with the offset of an
// address inside the packet, and ip_recv_error_queue later uses that offset to fill in the name.
// Several numbers double as the type of a control message.
enum : int {
	IP_TOS = 1,
	IP_TTL = 2,
	IP_HDRINCL = 3,
	IP_OPTIONS = 4,
	IP_ROUTER_ALERT = 5,
	IP_RECVOPTS = 6,
	IP_RETOPTS = 7,
	IP_PKTINFO = 8,
	IP_MTU_DISCOVER = 10,
	IP_RECVERR = 11,
	IP_RECVTTL = 12,
	IP_RECVTOS = 13,
	IP_MTU = 14,
	IP_FREEBIND = 15,
	IP_TRANSPARENT = 19,
	IP_MINTTL = 21,
	IP_BIND_ADDRESS_NO_PORT = 24,
	IP_RECVERR_RFC4884 = 26,
	IP_MULTICAST_IF = 32,
	IP_MULTICAST_TTL = 33,
	IP_MULTICAST_LOOP = 34,
	IP_ADD_MEMBERSHIP = 35,
	IP_DROP_MEMBERSHIP = 36,
	IP_UNBLOCK_SOURCE = 37,
	IP_BLOCK_SOURCE = 38,
	IP_ADD_SOURCE_MEMBERSHIP = 39,
	IP_DROP_SOURCE_MEMBERSHIP = 40,
	IP_MSFILTER = 41,
	MCAST_JOIN_GROUP = 42,
	MCAST_BLOCK_SOURCE = 43,
	MCAST_UNBLOCK_SOURCE = 44,
	MCAST_LEAVE_GROUP = 45,
	MCAST_JOIN_SOURCE_GROUP = 46,
	MCAST_LEAVE_SOURCE_GROUP = 47,
	MCAST_MSFILTER = 48,
	IP_MULTICAST_ALL = 49,
	IP_UNICAST_IF = 50,
};

// Layout handed to user space as the body of an IP_PKTINFO control message, so field order and
// sizes are fixed.
struct ip_pktinfo {
	int ifindex;
	be32 spec_dst;
	be32 addr;
};

/* An integer option value: 4 bytes, or 1 byte where the option allows it. */
int get_int(sockopt_pointer optval, unsigned optlen, int *val)
{
	if (optlen >= sizeof(int)) {
		if (optval.is_kernel)
			memcpy(val, optval.p, sizeof(int));
		else if (_copy_from_user(val, optval.p, sizeof(int)))
			return -EFAULT;
		return 0;
	}
	// Lengths 1 to 3 read a single unsigned byte, so the result is 0 to 255: a one-byte 0xff
	// arrives as 255, not -1. An empty value falls through to -EINVAL.
	if (optlen >= 1) {
		u8 b;
		if (optval.is_kernel)
			b = *static_cast<u8 *>(optval.p);
		else if (_copy_from_user(&b, optval.p, 1))
			return -EFAULT;
		*val = b;
		return 0;
	}
	return -EINVAL;
}

// Returns 0 when the option is a plain flag and -1 when it is not, in which case *bit is left
// unset. Set and get share this table, so a flag added here becomes both writable and readable.
int flag_for(int optname, inet_flag_bit *bit)
{
	switch (optname) {
	case IP_PKTINFO:
		*bit = INET_FLAG_PKTINFO;
		return 0;
	case IP_RECVTTL:
		*bit = INET_FLAG_TTL;
		return 0;
	case IP_RECVTOS:
		*bit = INET_FLAG_TOS;
		return 0;
	case IP_RECVOPTS:
		*bit = INET_FLAG_RECVOPTS;
		return 0;
	case IP_RETOPTS:
		*bit = INET_FLAG_RETOPTS;
		return 0;
	case IP_RECVERR:
		*bit = INET_FLAG_RECVERR;
		return 0;
	case IP_RECVERR_RFC4884:
		*bit = INET_FLAG_RECVERR_RFC4884;
		return 0;
	case IP_FREEBIND:
		*bit = INET_FLAG_FREEBIND;
		return 0;
	case IP_HDRINCL:
		*bit = INET_FLAG_HDRINCL;
		return 0;
	case IP_MULTICAST_LOOP:
		*bit = INET_FLAG_MC_LOOP;
		return 0;
	case IP_MULTICAST_ALL:
		*bit = INET_FLAG_MC_ALL;
		return 0;
	case IP_TRANSPARENT:
		*bit = INET_FLAG_TRANSPARENT;
		return 0;
	case IP_BIND_ADDRESS_NO_PORT:
		*bit = INET_FLAG_BIND_ADDRESS_NO_PORT;
		return 0;
	case IP_ROUTER_ALERT:
		*bit = INET_FLAG_RTALERT_MEMBER;
		return 0;
	default:
		return -1;
	}
}

// Copies exactly n bytes from a kernel or user pointer; the caller must have checked the option
// length against n first.
int copy_in(sockopt_pointer optval, void *dst, u32 n)
{
	if (optval.is_kernel)
		memcpy(dst, optval.p, n);
	else if (_copy_from_user(dst, optval.p, n))
		return -EFAULT;
	return 0;
}

/* The family-independent requests: an interface index, then 128-byte socket addresses. */
constexpr u32 SS_SIZE = 128, GROUP_REQ_SIZE = 4 + SS_SIZE, GROUP_SOURCE_REQ_SIZE = 4 + 2 * SS_SIZE,
	      GROUP_FILTER_HEAD = 4 + SS_SIZE + 8;

/* The IPv4 address of a 128-byte socket address, or false when it is of another family. */
bool ss_inet(const u8 *ss, be32 *addr)
{
	u16 family;
	// The family is in the first two bytes and the IPv4 address at offset 4, after the port. The
	// address is written even when the family does not match, so callers must test the result
	// before using it.
	memcpy(&family, ss, 2);
	memcpy(addr, ss + 4, 4);
	return family == SOCK_FAMILY_INET;
}

/* Source changes: a source-specific join first for the adding forms. */
int source_change(sock *sk, int optname, const ipv4_mreq_source &mreqs, int ifindex)
{
	// The two booleans cover four operations: block is add/exclude, unblock is remove/exclude, a
	// source join is add/include and a source leave is remove/include.
	bool add = optname == IP_BLOCK_SOURCE || optname == IP_ADD_SOURCE_MEMBERSHIP ||
		   optname == MCAST_BLOCK_SOURCE || optname == MCAST_JOIN_SOURCE_GROUP;
	bool include = optname == IP_ADD_SOURCE_MEMBERSHIP ||
		       optname == IP_DROP_SOURCE_MEMBERSHIP || optname == MCAST_JOIN_SOURCE_GROUP ||
		       optname == MCAST_LEAVE_SOURCE_GROUP;
	if (optname == IP_ADD_SOURCE_MEMBERSHIP || optname == MCAST_JOIN_SOURCE_GROUP) {
		ipv4_mreqn req = {mreqs.multiaddr, mreqs.interface, ifindex};
		int err = igmp_socket_join_mode(sk, &req, MCAST_INCLUDE);
		// -EADDRINUSE means the group is already joined, which is normal when a second source is
		// added to it, so the source is still added below.
		if (err && err != -EADDRINUSE)
			return err;
	}
	return igmp_socket_source(add, include ? MCAST_INCLUDE : MCAST_EXCLUDE, sk, &mreqs,
				  ifindex);
}

/* The filter options: their value copied whole, within the option memory limit. */
int filter_copy(sock *sk, sockopt_pointer optval, unsigned optlen, u8 **out)
{
	// The length is checked before the copy is allocated, so a caller cannot make the kernel
	// allocate more than optmem_max. On success the caller owns *out and must kfree it.
	if (optlen > unsigned(sock_net(sk)->core.optmem_max))
		return -ENOBUFS;
	void *buf = sockptr_dup(optval, optlen);
	if (is_error_ptr(buf))
		return int(ptr_error(buf));
	*out = static_cast<u8 *>(buf);
	return 0;
}

int set_ipv4_filter(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	if (optlen < sizeof(ipv4_msfilter))
		return -EINVAL;
	u8 *buf;
	TRY(filter_copy(sk, optval, optlen, &buf));
	auto *msf = reinterpret_cast<ipv4_msfilter *>(buf);
	int err;
	// The first bound keeps 4 * numsrc from wrapping in 32 bits: 0x40000000 sources would give 0
	// and pass the length check below. The per-namespace limit is tested along with it.
	if (msf->numsrc >= 0x3ffffffcu || msf->numsrc > u32(ipv4_net(sock_net(sk))->igmp_max_msf))
		err = -ENOBUFS;
	else if (optlen < sizeof(ipv4_msfilter) + 4 * msf->numsrc)
		err = -EINVAL;
	else
		err = igmp_socket_set_filter(sk, msf, 0);
	kfree(buf);
	return err;
}

// Converts the family-independent filter into an ipv4_msfilter, so both forms end in
// igmp_socket_set_filter. Here the interface is chosen by index, and the interface address is left
// zero.
int set_group_filter(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	if (optlen < GROUP_FILTER_HEAD)
		return -EINVAL;
	u8 *buf;
	TRY(filter_copy(sk, optval, optlen, &buf));
	int ifindex;
	u32 fmode, numsrc;
	// Offsets in the buffer: index at 0, group at 4, mode at 132, source count at 136, first
	// source at 140. The fields are read with memcpy, so the buffer needs no particular alignment.
	memcpy(&ifindex, buf, 4);
	memcpy(&fmode, buf + 4 + SS_SIZE, 4);
	memcpy(&numsrc, buf + 8 + SS_SIZE, 4);
	int err = 0;
	ipv4_msfilter *msf = nullptr;
	// With the largest count accepted, 0x1fffffe, the sum below is 0xffffff00 + 140 = 0xffffff8c,
	// which still fits in 32 bits. One more source would wrap it to 12 and defeat the length
	// check.
	if (numsrc >= 0x1ffffffu || numsrc > u32(ipv4_net(sock_net(sk))->igmp_max_msf))
		err = -ENOBUFS;
	else if (optlen < GROUP_FILTER_HEAD + SS_SIZE * numsrc)
		err = -EINVAL;
	else if (!(msf = static_cast<ipv4_msfilter *>(
		       kmalloc(sizeof(ipv4_msfilter) + 4 * numsrc, GFP_KERNEL))))
		err = -ENOBUFS;
	if (!err) {
		msf->interface = be32{};
		msf->fmode = fmode;
		msf->numsrc = numsrc;
		if (!ss_inet(buf + 4, &msf->multiaddr))
			err = -EADDRNOTAVAIL;
		// One source of another family fails the whole request before the multicast code is
		// called, so no partial filter is set.
		for (u32 i = 0; i < numsrc && !err; i++)
			if (!ss_inet(buf + GROUP_FILTER_HEAD + SS_SIZE * i, &msf->slist[i]))
				err = -EADDRNOTAVAIL;
		if (!err)
			err = igmp_socket_set_filter(sk, msf, ifindex);
	}
	// msf is still null when a check above failed; kfree accepts null, so all paths share this
	// exit.
	kfree(msf);
	kfree(buf);
	return err;
}

/* The protocol-independent join and leave: an interface index, then the group's address. */
int ip_mcast_group_option(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (optlen < GROUP_REQ_SIZE)
		return -EINVAL;
	u8 gr[GROUP_REQ_SIZE];
	TRY(copy_in(optval, gr, sizeof(gr)));
	// The interface address stays zero, so the interface is given by index alone.
	ipv4_mreqn req = {};
	memcpy(&req.ifindex, gr, 4);
	if (!ss_inet(gr + 4, &req.multiaddr))
		return -EINVAL;
	return optname == MCAST_JOIN_GROUP ? igmp_socket_join(sk, &req)
					   : igmp_socket_leave(sk, &req);
}

/* The protocol-independent source operations: an interface index, the group, the source. */
int ip_mcast_source_option(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	// The length must match exactly, unlike the group join, which accepts a longer value.
	if (optlen != GROUP_SOURCE_REQ_SIZE)
		return -EINVAL;
	u8 gsr[GROUP_SOURCE_REQ_SIZE];
	TRY(copy_in(optval, gsr, sizeof(gsr)));
	int ifindex;
	memcpy(&ifindex, gsr, 4);
	ipv4_mreq_source mreqs = {};
	if (!ss_inet(gsr + 4, &mreqs.multiaddr) || !ss_inet(gsr + 4 + SS_SIZE, &mreqs.sourceaddr))
		return -EADDRNOTAVAIL;
	return source_change(sk, optname, mreqs, ifindex);
}

int multicast_option(sock *sk, int optname, sockopt_pointer optval, unsigned optlen)
{
	switch (optname) {
	case IP_UNBLOCK_SOURCE:
	case IP_BLOCK_SOURCE:
	case IP_ADD_SOURCE_MEMBERSHIP:
	case IP_DROP_SOURCE_MEMBERSHIP: {
		ipv4_mreq_source mreqs;
		if (optlen != sizeof(mreqs))
			return -EINVAL;
		TRY(copy_in(optval, &mreqs, sizeof(mreqs)));
		// These IPv4 forms name the interface by address, inside mreqs, so the index passed is 0.
		return source_change(sk, optname, mreqs, 0);
	}
	case IP_MSFILTER:
		return set_ipv4_filter(sk, optval, optlen);
	case MCAST_JOIN_GROUP:
	case MCAST_LEAVE_GROUP:
		return ip_mcast_group_option(sk, optname, optval, optlen);
	case MCAST_BLOCK_SOURCE:
	case MCAST_UNBLOCK_SOURCE:
	case MCAST_JOIN_SOURCE_GROUP:
	case MCAST_LEAVE_SOURCE_GROUP:
		return ip_mcast_source_option(sk, optname, optval, optlen);
	case MCAST_MSFILTER:
		return set_group_filter(sk, optval, optlen);
	default:
		return -ENOPROTOOPT;
	}
}

// optval is both input and output: the caller's header names the group and the room for sources,
// and the result goes back over it.
int get_ipv4_filter(sock *sk, char *optval, int *optlen, int len)
{
	if (len < int(sizeof(ipv4_msfilter)))
		return -EINVAL;
	ipv4_msfilter msf;
	if (_copy_from_user(&msf, optval, sizeof(msf)))
		return -EFAULT;
	// Room is the smaller of what the buffer holds and what the caller asked for. With 40 bytes
	// after the header and numsrc 3, it is min(10, 3) = 3.
	u32 room = u32(len - int(sizeof(msf))) / 4;
	if (msf.numsrc < room)
		room = msf.numsrc;
	TRY(igmp_socket_get_filter(sk, &msf, optval, room));
	// The count is clipped again because the call may have changed msf.numsrc. With 7 sources in
	// the filter and room for 3, the reported length is the header plus 12 bytes.
	u32 copied = msf.numsrc < room ? msf.numsrc : room;
	len = int(sizeof(msf) + 4 * copied);
	if (_copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}

int ip_mcast_filter_get(sock *sk, char *optval, int *optlen, int len)
{
	if (len < int(GROUP_FILTER_HEAD))
		return -EINVAL;
	u8 head[GROUP_FILTER_HEAD];
	if (_copy_from_user(head, optval, sizeof(head)))
		return -EFAULT;
	int ifindex;
	u32 want, fmode, count;
	be32 group;
	memcpy(&ifindex, head, 4);
	memcpy(&want, head + 8 + SS_SIZE, 4);
	if (!ss_inet(head + 4, &group))
		return -EINVAL;
	TRY(igmp_socket_get_group_filter(sk, group, ifindex, &fmode, &count,
					 optval + GROUP_FILTER_HEAD, want));
	// The count and length reported cover the entries asked for: want 2 with 5 sources set gives
	// count 2 and length 140 + 256 = 396.
	if (count > want)
		count = want;
	len = int(GROUP_FILTER_HEAD + SS_SIZE * count);
	memcpy(head + 4 + SS_SIZE, &fmode, 4);
	memcpy(head + 8 + SS_SIZE, &count, 4);
	if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, head, sizeof(head)))
		return -EFAULT;
	return 0;
}

/* The record of IP_RECVERR messages: the error, then the offender's address. */
struct ip_error_message {
	sock_extended_error ee;
	sockaddr_inet offender;
};
static_assert(sizeof(ip_error_message) == 32);

} // namespace

extern "C" {

// Changes the TOS without taking the socket lock; ip_sock_change_tos is the locking form, so a
// caller that already holds the lock uses this one.
void __ip_sock_change_tos(sock *sk, u8 tos)
{
	/* The priority each TOS class (bits 1 to 4) maps to. */
	static constexpr u8 tos_priority[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
	inet_socket_record *inet = inet_sk(sk);
	// An unchanged value returns early, which keeps the cached route.
	if (tos == inet->tos)
		return;
	inet->tos = tos;
	// For example TOS 0x10 gives index 8 and priority 6, and 0x08 gives index 4 and priority 2.
	// Bit 0 and the top three bits do not affect the priority.
	sk->priority = tos_priority[(tos >> 1) & 15];
	/* Routes depend on the TOS: the next send routes again. */
	sk->tx_queue_mapping = 0xffff;
	sk->dst_pending_confirm = 0;
	sock_dst_reset(sk);
}

void ip_sock_change_tos(sock *sk, u8 tos)
{
	lock_sock_nested(sk, 0);
	__ip_sock_change_tos(sk, tos);
	release_sock(sk);
}

// The level is tested here because __ip_sock_setsockopt ignores its level argument.
int ip_sock_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level != 0)
		return -ENOPROTOOPT;
	return __ip_sock_setsockopt(sk, level, optname, optval, optlen);
}

int __ip_sock_setsockopt(sock *sk, int, int optname, sockopt_pointer optval, unsigned optlen)
{
	inet_socket_record *inet = inet_sk(sk);
	net_namespace *net = sock_net(sk);
	// Options whose value is not an integer must be handled before get_int, which would read their
	// first bytes as a number.
	if (optname == IP_OPTIONS) {
		if (optlen > IPV4_OPTIONS_MAX)
			return -EINVAL;
		// The options pointer is replaced under the socket lock, since the getter copies through
		// inet->opt under the same lock.
		lock_sock_nested(sk, 0);
		int err = ip_options_from_user(net, &inet->opt, optval, optlen);
		release_sock(sk);
		return err;
	}
	if (optname == IP_ADD_MEMBERSHIP || optname == IP_DROP_MEMBERSHIP) {
		/* The request: group and interface address, and (12 bytes) an interface index. */
		if (optlen < 8)
			return -EINVAL;
		// Zeroed first so that the 8-byte form leaves the interface index 0. Lengths between the
		// two forms, such as 10, are treated as the 8-byte form.
		ipv4_mreqn req = {};
		u32 n = optlen >= sizeof(req) ? sizeof(req) : 8;
		if (optval.is_kernel)
			memcpy(&req, optval.p, n);
		else if (_copy_from_user(&req, optval.p, n))
			return -EFAULT;
		return optname == IP_ADD_MEMBERSHIP ? igmp_socket_join(sk, &req)
						    : igmp_socket_leave(sk, &req);
	}
	// The range covers 37 to 48. IP_MULTICAST_ALL (49) and IP_UNICAST_IF (50) lie past it and are
	// handled as integers below.
	if (optname >= IP_UNBLOCK_SOURCE && optname <= MCAST_MSFILTER)
		return multicast_option(sk, optname, optval, optlen);
	int val = 0;
	// Runs before the option number is looked up, so an empty value gives -EINVAL even for an
	// unknown option.
	TRY(get_int(optval, optlen, &val));
	inet_flag_bit bit;
	if (!flag_for(optname, &bit)) {
		if (optname == IP_HDRINCL && sk->type != SOCK_TYPE_RAW)
			return -ENOPROTOOPT;
		// The capability is required for turning the option on; turning it off is open to any
		// caller.
		if (optname == IP_TRANSPARENT && val && !ns_capable(net->user_ns, CAP_NET_RAW) &&
		    !ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		// Returns without reaching inet_set_flag below: ip_router_alert_control changes the flag
		// itself, together with the chain.
		if (optname == IP_ROUTER_ALERT)
			return ip_router_alert_control(sk, val != 0, nullptr);
		if (optname == IP_RECVERR_RFC4884 && val != 0 && val != 1)
			return -EINVAL;
		inet_set_flag(sk, bit, val != 0);
		// Turning error reporting off also drops the ICMP errors already queued, so they are not
		// read later.
		if (optname == IP_RECVERR && !val)
			skb_error_queue_purge_icmp(&sk->error_queue);
		return 0;
	}
	switch (optname) {
	case IP_TOS:
		ip_sock_change_tos(sk, u8(val));
		return 0;
	case IP_TTL:
		if (optlen < 1)
			return -EINVAL;
		// -1 is stored as it is and means the namespace default, which the getter resolves on each
		// read. This is why uc_ttl is signed and wider than a byte.
		if (val != -1 && (val < 1 || val > 255))
			return -EINVAL;
		inet->uc_ttl = s16(val);
		return 0;
	case IP_MTU_DISCOVER:
		if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
			return -EINVAL;
		inet->pmtudisc = u8(val);
		return 0;
	case IP_MINTTL:
		if (val < 0 || val > 255)
			return -EINVAL;
		inet->min_ttl = u8(val);
		return 0;
	case IP_MULTICAST_TTL:
		if (sk->type == SOCK_TYPE_STREAM)
			return -EINVAL;
		// -1 restores the multicast default of 1, so the field never holds a negative value.
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		inet->mc_ttl = u8(val);
		return 0;
	case IP_MULTICAST_IF:
		// This form takes the index as given and ignores val, which holds the first four bytes of
		// the request.
		if (optlen >= 12) {
			/* The request form: group, address, interface. */
			u8 req[12];
			if (optval.is_kernel)
				memcpy(req, optval.p, 12);
			else if (_copy_from_user(req, optval.p, 12))
				return -EFAULT;
			int ifindex;
			memcpy(&ifindex, req + 8, 4);
			inet->mc_index = ifindex;
			memcpy(&inet->mc_addr, req + 4, 4);
			return 0;
		}
		if (optlen < 4)
			return -EINVAL;
		// val holds the raw bytes of an address in network order, so it is copied without a byte
		// swap.
		memcpy(&inet->mc_addr, &val, 4);
		// The zero address clears the choice of interface; any other must belong to a local
		// interface, whose index is then recorded.
		if (inet->mc_addr == be32{}) {
			inet->mc_index = 0;
			return 0;
		}
		{
			ipv4_ifaddr *ifa = devinet_lookup_local(net, inet->mc_addr);
			if (!ifa)
				return -EADDRNOTAVAIL;
			inet->mc_index = ifa->state->dev->ifindex;
		}
		return 0;
	case IP_UNICAST_IF: {
		if (optlen < 4)
			return -EINVAL;
		/* The index travels in network order. */
		be32 raw;
		memcpy(&raw, &val, 4);
		// Index 3 is sent as the bytes 0, 0, 0, 3 and becomes 3 here. Index 0 removes the setting
		// and skips the device lookup.
		int ifindex = int(be32_to_cpu(raw));
		if (ifindex && !__dev_get_by_index(net, ifindex))
			return -EADDRNOTAVAIL;
		inet->uc_index = ifindex;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

int ip_sock_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != 0)
		return -ENOPROTOOPT;
	return __ip_sock_getsockopt(sk, level, optname, optval, optlen);
}

int __ip_sock_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != 0)
		return -EOPNOTSUPP;
	inet_socket_record *inet = inet_sk(sk);
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	// A negative length must be refused here, because later code converts len to unsigned for the
	// copies.
	if (len < 0)
		return -EINVAL;
	if (optname == IP_MSFILTER)
		return get_ipv4_filter(sk, optval, optlen, len);
	if (optname == MCAST_MSFILTER)
		return ip_mcast_filter_get(sk, optval, optlen, len);
	if (optname == IP_OPTIONS) {
		/* The options as the user set them. */
		ipv4_options_block copy;
		u32 n = 0;
		// The options are copied under the lock, so a concurrent setsockopt cannot replace them
		// midway. The copy to user space, which may sleep on a fault, happens after release.
		lock_sock_nested(sk, 0);
		if (inet->opt) {
			n = inet->opt->opt.optlen;
			memcpy(&copy, inet->opt, sizeof(copy.opt) + n);
		}
		release_sock(sk);
		// Restoring the user's form rewrites the local copy; the socket's own options stay ready
		// for sending.
		if (n)
			ip_options_restore(&copy);
		const u8 *buf = copy.data;
		// A 40-byte buffer with 12 bytes of options set reports 12, and with no options the length
		// is 0.
		if (u32(len) > n)
			len = int(n);
		if (_copy_to_user(optlen, &len, sizeof(len)) ||
		    _copy_to_user(optval, buf, u32(len)))
			return -EFAULT;
		return 0;
	}
	int val;
	inet_flag_bit bit;
	if (!flag_for(optname, &bit)) {
		val = inet_flag(sk, bit);
	} else {
		switch (optname) {
		case IP_TOS:
			val = inet->tos;
			break;
		case IP_TTL:
			// A negative uc_ttl means no value was set, so the caller sees the default that
			// applies now instead of -1.
			val = inet->uc_ttl >= 0 ? inet->uc_ttl : ip_rt_ttl_default(sock_net(sk));
			break;
		case IP_MTU_DISCOVER:
			val = inet->pmtudisc;
			break;
		case IP_MTU: {
			// The MTU is that of the cached route, so a socket without one reports -ENOTCONN.
			dst *d = sk->dst_cache;
			if (!d)
				return -ENOTCONN;
			val = int(dst_mtu(d));
			break;
		}
		case IP_MINTTL:
			val = inet->min_ttl;
			break;
		case IP_MULTICAST_TTL:
			val = inet->mc_ttl;
			break;
		// An address, not an integer: it returns directly so that the one-byte shortcut below
		// cannot shorten it.
		case IP_MULTICAST_IF: {
			if (len > int(sizeof(be32)))
				len = sizeof(be32);
			if (_copy_to_user(optlen, &len, sizeof(len)) ||
			    _copy_to_user(optval, &inet->mc_addr, u32(len)))
				return -EFAULT;
			return 0;
		}
		case IP_UNICAST_IF:
			val = inet->uc_index;
			break;
		default:
			return -ENOPROTOOPT;
		}
	}
	// A buffer of 1 to 3 bytes gets a single byte when the value fits: length 2 with value 64
	// returns 1 byte. With value 300 the same buffer gets the first two bytes of the int.
	if (len < int(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
		u8 b = u8(val);
		len = 1;
		if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &b, 1))
			return -EFAULT;
		return 0;
	}
	if (len > int(sizeof(int)))
		len = sizeof(int);
	if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, u32(len)))
		return -EFAULT;
	return 0;
}

namespace
{

// Runs after the grace period, when no reader can still hold the link, and drops the socket
// reference taken when the link was added.
void ip_router_alert_free_rcu(rcu_callback *head)
{
	auto *ra = record_of(head, ip_router_alert_link, rcu);
	sock_put(ra->saved);
	kfree(ra);
}

} // namespace

// Adds or removes the socket's link in the per-namespace chain. Writers are serialised by ra_mutex
// while readers may walk the chain under RCU, and a socket has at most one link.
int ip_router_alert_control(sock *sk, bool on, void (*destructor)(sock *sk))
{
	if (sk->type != SOCK_TYPE_RAW || sk->num == IPPROTO_RAW)
		return -EINVAL;
	ip_router_alert_link *fresh = nullptr;
	// Allocated before the mutex is taken, so running out of memory leaves the chain untouched.
	if (on) {
		fresh = static_cast<ip_router_alert_link *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
	}
	ipv4_net_state *st = ipv4_net(sock_net(sk));
	mutex_lock(&st->ra_mutex);
	for (ip_router_alert_link **rp = &st->ra_chain; *rp; rp = &(*rp)->next) {
		ip_router_alert_link *ra = *rp;
		if (ra->sk != sk)
			continue;
		// The socket is already in the chain: the unused allocation is released and the existing
		// link and its destructor stay as they were.
		if (on) {
			mutex_unlock(&st->ra_mutex);
			kfree(fresh);
			return -EADDRINUSE;
		}
		// Unlinks by pointing the predecessor past this link. ra->next is left intact, so a reader
		// standing on the link can still continue.
		__atomic_store_n(rp, ra->next, __ATOMIC_RELEASE);
		mutex_unlock(&st->ra_mutex);
		inet_set_flag(sk, INET_FLAG_RTALERT_MEMBER, false);
		if (ra->destructor)
			ra->destructor(sk);
		/* Readers may still see the link: the socket goes with it after a grace period. */
		ra->saved = sk;
		// The pointer was moved to saved first, because the RCU callback needs it to drop the
		// reference.
		ra->sk = nullptr;
		call_rcu(&ra->rcu, ip_router_alert_free_rcu);
		return 0;
	}
	if (!on) {
		mutex_unlock(&st->ra_mutex);
		return -ENOBUFS;
	}
	fresh->sk = sk;
	fresh->destructor = destructor;
	// The link owns this reference, which must be taken before the link is published so that the
	// socket outlives any reader that finds it.
	sock_hold(sk);
	inet_set_flag(sk, INET_FLAG_RTALERT_MEMBER, true);
	ip_router_alert_link **tail = &st->ra_chain;
	while (*tail)
		tail = &(*tail)->next;
	// The release store publishes the link after its fields are filled, so a reader that sees the
	// pointer also sees sk and destructor. Appending at the tail keeps the order of registration.
	__atomic_store_n(tail, fresh, __ATOMIC_RELEASE);
	mutex_unlock(&st->ra_mutex);
	return 0;
}

// Adds one control message per enabled flag. The TTL and TOS messages carry types IP_TTL and
// IP_TOS, not the IP_RECV numbers that enabled them, and TTL is sent as an int while TOS is one
// byte.
void ip_recv_control_messages(sock_message *m, sock *sk, skbuff *skb)
{
	ipv4_header *h = ip_hdr(skb);
	if (inet_flag(sk, INET_FLAG_PKTINFO)) {
		ip_pktinfo info = {ipv4_cb(skb)->iif, h->daddr, h->daddr};
		(void)put_cmsg(m, 0, IP_PKTINFO, sizeof(info), &info);
	}
	if (inet_flag(sk, INET_FLAG_TTL)) {
		int ttl = h->ttl;
		(void)put_cmsg(m, 0, IP_TTL, sizeof(ttl), &ttl);
	}
	if (inet_flag(sk, INET_FLAG_TOS))
		(void)put_cmsg(m, 0, IP_TOS, 1, &h->tos);
	// Options are what the header holds beyond its fixed 20 bytes: a 24-byte header has 4 bytes of
	// options, and a plain one gives 0 and adds no option messages.
	u32 optlen = ipv4_header_len(h) - sizeof(ipv4_header);
	if (inet_flag(sk, INET_FLAG_RECVOPTS) && optlen)
		(void)put_cmsg(m, 0, IP_RECVOPTS, optlen, h + 1);
	if (inet_flag(sk, INET_FLAG_RETOPTS) && optlen) {
		ipv4_options_block reply;
		// The reply form is built in a separate block, and the message is left out when building
		// fails or yields nothing.
		if (!ip_options_reply(sock_net(sk), &reply, skb, &ipv4_cb(skb)->opt) &&
		    reply.opt.optlen)
			(void)put_cmsg(m, 0, IP_RETOPTS, reply.opt.optlen, reply.data);
	}
}

// Expects skb->data at the ICMP header and payload pointing into the same buffer. The work is done
// on a clone, so the caller keeps its own skb.
void ip_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload)
{
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	if (!clone)
		return;
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	sock_exterr_skb *serr = sock_exterr_of(clone);
	serr->ee = {};
	serr->ee.ee_errno = u32(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
	serr->ee.ee_type = icmp->type;
	serr->ee.ee_code = icmp->code;
	serr->ee.ee_info = info;
	// The address the failed packet was sent to, as an offset from the outer IP header. Without
	// outer options that is 20 + 8 + 16 = 44. Counting from the network header keeps it valid
	// after the pull below moves data.
	serr->addr_offset = u16(reinterpret_cast<const u8 *>(&q->daddr) - skb_network_header(skb));
	serr->port = port;
	u32 off = u32(payload - skb->data);
	skb_reset_transport_header(clone); /* the ICMP header, in front of the data once pulled */
	// Pulls everything before the payload, so the reader receives just the quoted data. If the
	// payload starts beyond the data, the clone is freed instead.
	if (off <= clone->len && skb_pull(clone, off)) {
		// Byte 5 of the ICMP header gives the length of the quoted datagram in 32-bit words, so 32
		// stands for 128 bytes.
		if (inet_flag(sk, INET_FLAG_RECVERR_RFC4884) &&
		    (icmp->type == ICMP_DEST_UNREACH || icmp->type == ICMP_TIME_EXCEEDED ||
		     icmp->type == ICMP_PARAMETERPROB))
			icmp_parse_extension_offset(clone, &serr->ee, sizeof(icmp_header),
						    4 * reinterpret_cast<const u8 *>(icmp)[5]);
		skb_reset_transport_header(clone);
		// Zero means the error queue now owns the clone; on failure it is freed below.
		if (!sock_enqueue_error_skb(sk, clone))
			return;
	}
	skb_free_now(clone);
}

void ip_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info)
{
	if (!inet_flag(sk, INET_FLAG_RECVERR))
		return;
	// The buffer holds just an IP header, built to carry the destination address in the same place
	// the reader looks for ICMP errors.
	skbuff *skb = __alloc_skb(sizeof(ipv4_header), GFP_ATOMIC);
	if (!skb)
		return;
	skb_put(skb, sizeof(ipv4_header));
	skb_reset_network_header(skb);
	auto *h = ip_hdr(skb);
	*h = {};
	h->daddr = daddr;
	sock_exterr_skb *serr = sock_exterr_of(skb);
	serr->ee = {};
	serr->ee.ee_errno = u32(err);
	serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	serr->ee.ee_info = info;
	serr->addr_offset = u16(__builtin_offsetof(ipv4_header, daddr));
	serr->port = port;
	(void)skb_pull(skb, sizeof(ipv4_header));
	skb_reset_transport_header(skb);
	if (sock_enqueue_error_skb(sk, skb))
		skb_free_now(skb);
}

// Takes one error off the queue and returns the number of payload bytes copied, or -EAGAIN when
// the queue is empty. A result of 0 is normal for a local error.
int ip_recv_error_queue(sock *sk, sock_message *m, int len, int *addr_len)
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
		/* A zero-copy notice carries no packet and so no address. */
		if (m->name && serr->ee.ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
			auto *sin = static_cast<sockaddr_inet *>(m->name);
			*sin = {};
			sin->family = SOCK_FAMILY_INET;
			// The same read serves both kinds of error: the offset is 16 for a local one and
			// points into the quoted header for an ICMP one. The name is thus the original
			// destination, not the sender of the error.
			memcpy(&sin->addr, skb_network_header(skb) + serr->addr_offset, 4);
			sin->port = serr->port;
			*addr_len = int(sizeof(*sin));
		}
		ip_error_message em = {};
		em.ee = serr->ee;
		// For ICMP errors the offender is the source of the outer header, the host that reported
		// the problem. For other origins the address stays zero.
		if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
			em.offender.family = SOCK_FAMILY_INET;
			em.offender.addr = ip_hdr(skb)->saddr;
		}
		(void)put_cmsg(m, 0, IP_RECVERR, sizeof(em), &em);
		sock_recv_tx_stats(m, skb);
		m->flags |= SOCK_MSG_ERRQUEUE;
		err = copied;
	}
	// The error has already left the queue, so it is freed even when the copy failed and cannot be
	// read again.
	skb_free_now(skb);
	return err;
}

} // extern "C"

extern "C" {

int ip_datagram_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len,
			bool full_length)
{
	if (flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	// Error reads return here and do not touch the receive queue.
	if (flags & SOCK_MSG_ERRQUEUE)
		return ip_recv_error_queue(sk, m, int(len), addr_len);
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
			auto *sin = static_cast<sockaddr_inet *>(m->name);
			*sin = {};
			sin->family = SOCK_FAMILY_INET;
			sin->addr = ip_hdr(skb)->saddr;
			*addr_len = int(sizeof(*sin));
		}
		if (inet_sk(sk)->flags & INET_CMSG_MASK)
			ip_recv_control_messages(m, sk, skb);
		// With the caller's truncation flag and full_length set, a 1500-byte datagram read into
		// 100 bytes returns 1500; otherwise it returns 100. The test uses the flags passed in, not
		// the SOCK_MSG_TRUNC set on the message above.
		err = full_length && (flags & SOCK_MSG_TRUNC) ? int(skb->len) : int(copied);
	}
	skb_free_datagram(sk, skb);
	return err;
}

} // extern "C"
