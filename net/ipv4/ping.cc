/*
 * Echo ("ping") sockets: datagram sockets of protocol ICMP that send echo
 * requests and receive the matching replies without raw rights. The echo
 * identifier is the socket's port: a table of 64 lists per identifier and
 * namespace, a rover that picks free identifiers, the group range that
 * says who may open one, delivery of replies and of errors quoting a
 * request, and /proc/net/icmp.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/checksum.h>

#include "ipv4_internal.h"

namespace
{

// Binding or auto-assigning an identifier files a socket in ping_table, and sending stamps that
// identifier into the outgoing header, so the answer's identifier leads back to the same bucket.
// Incoming replies are queued on the first matching socket, while incoming errors are matched
// through the request they quote and end up in the socket's error state or error queue. Claims,
// releases and the full listings hold the table lock; packet delivery walks the lists under the
// RCU read lock instead. ping_table_setup has to run before the first claim or lookup, because an
// empty bucket is a list head pointing at itself, not a zeroed one.
struct ping_socket_table {
	// Besides the lists, it covers the fields that must agree with them: hashed, num and sport of
	// a socket, and the namespace's rover and in-use count.
	spinlock lock;
	list_head buckets[64];
};
ping_socket_table ping_table;

list_head *ping_bucket(const net_namespace *net, u16 id)
{
	// Identifiers and namespaces share buckets, so a walker must still compare both. With a mix of
	// 10, identifier 1000 lands in bucket 1010 % 64 = 50, together with identifier 1064.
	return &ping_table.buckets[(u32(id) + net_hash_mix(net)) % 64];
}

// Used for what a socket may send and again for what an error quotes, so an error that quotes
// anything else never reaches a ping socket. A non-zero code is refused for both families.
bool ping_request_allowed(int family, u8 type, u8 code)
{
	if (family == SOCK_FAMILY_INET)
		return (type == ICMP_ECHO || type == ICMP_EXT_ECHO) && code == 0;
	if (family == SOCK_FAMILY_INET6)
		return (type == 128 || type == 160) && code == 0;
	return false;
}

// Tells whether another socket of the namespace has the identifier; conflict says whether that
// rules out sharing it. The automatic search skips identifiers in use at all, while an explicit
// request fails only on a conflict. The caller holds the table lock.
bool id_in_use(const net_namespace *net, u16 id, const sock *self, bool *conflict)
{
	list_head *head = ping_bucket(net, id);
	*conflict = false;
	for (list_head *p = head->next; p != head; p = p->next) {
		inet_socket_record *o = list_entry(p, inet_socket_record, table_node);
		// Skipping the socket itself lets it claim again the identifier it already has.
		if (&o->sk == self || sock_net(&o->sk) != net || o->sk.num != id)
			continue;
		/* Shared only when both asked for address reuse (SO_REUSEADDR, the high bits). */
		if (!((self->reuse >> 4) && (o->sk.reuse >> 4)))
			*conflict = true;
		return true;
	}
	return false;
}

} // namespace

extern "C" {

// Gives the socket the identifier asked for, or a free one when ident is 0, and files it in the
// matching bucket. Returns 0 or -EADDRINUSE; on failure the socket is left as it was.
int ping_claim_identifier(sock *sk, u16 ident)
{
	net_namespace *net = sock_net(sk);
	ipv4_net_state *ns = ipv4_net(net);
	inet_socket_record *inet = inet_sk(sk);
	spin_lock(&ping_table.lock);
	bool conflict;
	if (!ident) {
		u16 candidate = ns->ping_rover;
		bool found = false;
		// The u16 counter wraps, so 65536 steps try each value once, ending with the rover itself.
		// From a rover of 65534 the order is 65535, 0 (skipped, as 0 means no identifier), 1, 2
		// and so on.
		for (u32 i = 0; i < 65536; i++) {
			candidate++;
			if (!candidate)
				continue;
			if (!id_in_use(net, candidate, sk, &conflict)) {
				found = true;
				break;
			}
		}
		if (!found) {
			spin_unlock(&ping_table.lock);
			return -EADDRINUSE;
		}
		// Storing the choice makes the next search start after it, so a released identifier is not
		// handed out again at once.
		ns->ping_rover = candidate;
		ident = candidate;
	} else if (id_in_use(net, ident, sk, &conflict) && conflict) {
		spin_unlock(&ping_table.lock);
		return -EADDRINUSE;
	}
	sk->num = ident;
	inet->sport = cpu_to_be16(ident);
	if (!inet->hashed) {
		// The table owns this reference; ping_release_identifier drops it. It is taken on the
		// first claim only, as are the in-use counts, so a later change of identifier must not
		// repeat this branch.
		sock_hold(sk);
		list_add(&inet->table_node, ping_bucket(net, ident));
		inet->hashed = true;
		// Delivery may still be looking at the socket after it leaves the list, so its memory has
		// to outlast the RCU readers.
		sock_set_flag(sk, SOCK_FLAG_RCU_FREE);
		ns->ping_inuse++;
		sock_prot_inuse_add(net, sk->prot, 1);
	} else {
		/* The list follows the identifier. */
		__list_del_entry(&inet->table_node);
		list_add(&inet->table_node, ping_bucket(net, ident));
	}
	spin_unlock(&ping_table.lock);
	return 0;
}

// Undoes a claim. It serves as both unhash and put_port, so it may run twice for one socket: the
// hashed flag turns the second call into a no-op and keeps the counts and the reference balanced.
void ping_release_identifier(sock *sk)
{
	inet_socket_record *inet = inet_sk(sk);
	spin_lock(&ping_table.lock);
	bool was = inet->hashed;
	if (was) {
		__list_del_entry(&inet->table_node);
		inet->hashed = false;
		sk->num = 0;
		inet->sport = be16{};
		ipv4_net(sock_net(sk))->ping_inuse--;
		sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
	}
	spin_unlock(&ping_table.lock);
	// The reference is dropped after unlocking, since it may be the last one and free the socket.
	if (was)
		sock_put(sk);
}

// Admits a caller whose effective group or one of whose supplementary groups lies in the
// namespace's range, both ends included; others get -EACCES. A range of 1 to 0 admits nobody, as
// no number is both at least 1 and at most 0.
int ping_sock_create_check(sock *sk)
{
	ipv4_net_state *ns = ipv4_net(sock_net(sk));
	int low, high;
	u32 seq;
	// The retry loop makes both ends come from the same update; a mix of old and new ends could
	// admit groups that neither range allows.
	do {
		seq = seqcount_read_begin(&ns->ping_group_seq);
		low = ns->ping_group_range[0];
		high = ns->ping_group_range[1];
	} while (seqcount_read_retry(&ns->ping_group_seq, seq));
	const cred *c = current_cred();
	auto inside = [low, high](u32 gid) { return int(gid) >= low && int(gid) <= high; };
	if (inside(c->egid.val))
		return 0;
	if (c->group_info)
		for (u32 i = 0; i < c->group_info->ngroups; i++)
			if (inside(c->group_info->gid[i].val))
				return 0;
	return -EACCES;
}

int ping_get_port(sock *sk, u16 port)
{
	return ping_claim_identifier(sk, port);
}

} // extern "C"

namespace
{

int ping_connect_precheck(sock *, const void *, int len)
{
	return len < int(sizeof(sockaddr_inet)) ? -EINVAL : 0;
}

int ping_sock_bind(sock *sk, const void *addr, int len)
{
	TRY(inet_bind_address_check(sk, addr, len));
	const auto *sin = static_cast<const sockaddr_inet *>(addr);
	lock_sock_nested(sk, 0);
	int err = -EINVAL;
	// A socket that already has an identifier, bound or automatic, cannot be bound again and gets
	// -EINVAL.
	if (!sk->num) {
		u16 ident = be16_to_cpu(sin->port);
		err = ping_claim_identifier(sk, ident);
		if (!err) {
			sk->rcv_saddr = inet_sk(sk)->saddr = sin->addr;
			if (sin->addr != be32{})
				sk->userlocks |= SOCK_BINDADDR_LOCK;
			// This tests the port the caller gave, not the one claimed: binding to port 0 yields
			// an identifier but does not mark it as the user's choice.
			if (ident)
				sk->userlocks |= SOCK_BINDPORT_LOCK;
			// The peer and the cached route belong to the state before the bind, so both are
			// cleared.
			sk->daddr = be32{};
			sk->dport = be16{};
			sock_dst_reset(sk);
		} else {
			err = -EADDRINUSE;
		}
	}
	release_sock(sk);
	return err;
}

/* One send: the ICMP header to write, the message, and the running sum of the payload. */
struct ping_fake_header {
	icmp_header icmph;
	sock_message *msg;
	u32 wcheck;
};

/* getfrag of an echo: the payload after the header (the header goes in once built). */
int ping_fragment_copy(void *from, u8 *to, u32, u32 len, u32 odd, skbuff *skb)
{
	auto *pfh = static_cast<ping_fake_header *>(from);
	if (_copy_from_iter(to, len, &pfh->msg->iter) != len)
		return -EFAULT;
	// The Internet checksum adds 16-bit words, so a piece that starts at an odd position
	// contributes with its bytes swapped; that is why the position is passed along with the sum.
	skb->csum = ip_sum_add_at(skb->csum, __csum_partial(to, int(len), 0), odd);
	return 0;
}

/* The header with its checksum over header and every buffer's payload. */
void ping_write_header(skbuff *skb, ping_fake_header *pfh)
{
	// The checksum field counts as zero while summing. For type 8, code 0, identifier 1, sequence
	// 1 and no payload, the words add up to 0x0800 + 1 + 1 = 0x0802, whose complement 0xf7fd is
	// stored.
	pfh->icmph.checksum = be16{};
	u32 sum = ip_datagram_data_sum(skb, __csum_partial(&pfh->icmph, sizeof(icmp_header), 0));
	pfh->icmph.checksum = cpu_to_be16(u16(~csum_fold_partial(sum)));
	memcpy(skb_transport_header(skb), &pfh->icmph, sizeof(icmp_header));
	skb->ip_summed = SKB_CSUM_NONE;
}

// Checks a send and copies the user's ICMP header into header. len counts that header too, and
// hlen must be at least 2, as the type and code are read from it. On success the iterator stands
// at the payload, which is where ping_fragment_copy goes on reading.
int ping_common_send_check(int family, sock_message *m, size_t len, void *header, u32 hlen)
{
	if (len > 0xffff)
		return -EMSGSIZE;
	if (len < hlen)
		return -EINVAL;
	if (m->flags & SOCK_MSG_OOB)
		return -EOPNOTSUPP;
	iov_iter_state state;
	iov_iter_save_state(&m->iter, &state);
	if (_copy_from_iter(header, hlen, &m->iter) != hlen) {
		// A partial copy has already advanced the iterator, so it is put back before failing.
		iov_iter_restore_state(&m->iter, &state);
		return -EFAULT;
	}
	/* The type and code bytes lead every ICMP header. */
	const u8 *h = static_cast<const u8 *>(header);
	if (!ping_request_allowed(family, h[0], h[1]))
		return -EINVAL;
	return 0;
}

// Builds and sends one echo request; returns len, header included, or a negative error. Once
// ip_send_params_init has run, each way out goes through ip_send_params_release.
int ping_v4_send(sock *sk, sock_message *m, size_t len)
{
	inet_socket_record *inet = inet_sk(sk);
	icmp_header user;
	TRY(ping_common_send_check(SOCK_FAMILY_INET, m, len, &user, sizeof(user)));
	be32 daddr;
	if (m->name) {
		auto *sin = static_cast<const sockaddr_inet *>(m->name);
		if (m->name_len < int(sizeof(*sin)))
			return -EINVAL;
		if (sin->family != SOCK_FAMILY_INET)
			return -EAFNOSUPPORT;
		daddr = sin->addr;
	} else {
		// With no address in the message, the socket's stored peer is the target, which requires
		// state 1.
		if (sk->state != 1)
			return -EDESTADDRREQ;
		daddr = sk->daddr;
	}
	ipv4_send_params ipc;
	ip_send_params_init(&ipc, sk);
	if (m->control_len) {
		int err = ip_parse_send_control_messages(sk, m, &ipc);
		if (err) {
			ip_send_params_release(&ipc);
			return err;
		}
	}
	// ipc.addr comes in as the source to use and is then reused for the destination, so the source
	// has to be saved first.
	be32 saddr = ipc.addr;
	ipc.addr = daddr;
	ipv4_options_block opt_copy;
	ip_send_params_socket_options(sk, &ipc, &opt_copy);
	int err = 0;
	if (ipc.opt && ipc.opt->opt.optlen && ipc.opt->opt.srr) {
		if (daddr == be32{}) {
			ip_send_params_release(&ipc);
			return -EINVAL;
		}
		// With a source route the packet is routed to the first hop, while ipc.addr keeps the
		// final destination.
		daddr = ipc.opt->opt.faddr;
	}
	ipv4_flow_key fl = {};
	bool mc = (be32_to_cpu(daddr) >> 28) == 0xe;
	fl.oif = ipc.oif ? ipc.oif : (mc ? inet->mc_index : inet->uc_index);
	if (mc && saddr == be32{})
		saddr = inet->mc_addr;
	fl.iif = 1;
	fl.mark = ipc.mark;
	// A negative ipc.tos means the message set none. The mask clears the two ECN bits, so 0x13
	// becomes 0x10.
	fl.tos = u8((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0xfc);
	// Link scope limits the route to directly attached destinations, as asked for by the socket,
	// the message or a strict source route.
	fl.scope = (sock_flag(sk, SOCK_FLAG_LOCALROUTE) || (m->flags & SOCK_MSG_DONTROUTE) ||
		    (ipc.opt && (ipc.opt->opt.flags & IPOPT_F_STRICT)))
		       ? RT_SCOPE_LINK
		       : RT_SCOPE_UNIVERSE;
	fl.proto = IPPROTO_ICMP;
	fl.flags = inet_flag(sk, INET_FLAG_TRANSPARENT) ? 1 : 0;
	fl.daddr = daddr;
	fl.saddr = saddr;
	fl.uid = sk->uid.val;
	rtable *rt = ip_send_route(sk, &fl, m->flags);
	if (is_error_ptr(rt)) {
		ip_send_params_release(&ipc);
		return int(ptr_error(rt));
	}
	// For an all-zero destination, the address found in the flow key after the route lookup is
	// used.
	if (ipc.addr == be32{})
		ipc.addr = fl.daddr;
	ping_fake_header pfh = {};
	pfh.icmph.type = user.type;
	pfh.icmph.code = user.code;
	// The identifier in the user's header is ignored and the socket's own is sent; otherwise the
	// reply would look up another socket. Only type, code and sequence come from the user.
	pfh.icmph.un.echo.id = inet->sport;
	pfh.icmph.un.echo.sequence = user.un.echo.sequence;
	pfh.msg = m;
	lock_sock_nested(sk, 0);
	skbuff *skb = ip_datagram_make(sk, &fl, ping_fragment_copy, &pfh, u32(len),
				       sizeof(icmp_header), &ipc, rt, m->flags);
	// There are three outcomes: an error pointer, no buffer, which leaves err at 0 and counts as
	// success, or a buffer that still needs its ICMP header.
	if (is_error_ptr(skb)) {
		err = int(ptr_error(skb));
	} else if (skb) {
		ping_write_header(skb, &pfh);
		icmp_count_output(sock_net(sk), pfh.icmph.type);
		err = ip_datagram_send(sock_net(sk), skb);
	}
	release_sock(sk);
	ip_send_params_release(&ipc);
	return err < 0 ? err : int(len);
}

int ping_sock_recvmsg(sock *sk, sock_message *m, size_t len, unsigned flags, int *addr_len)
{
	return ip_datagram_recvmsg(sk, m, len, flags, addr_len, false);
}

} // namespace

extern "C" {

// Takes over skb either way: it is queued on the socket or dropped with the reason the queue gave.
// Callers must not touch it afterwards.
int ping_queue_packet(sock *sk, skbuff *skb)
{
	u32 reason = 0;
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		sk_skb_reason_drop(sk, skb, reason);
		return -1;
	}
	return 0;
}

} // extern "C"

namespace
{

// The caller holds the RCU read lock and may use the result only until it lets go, as no reference
// is taken. Where sockets share an identifier, the first match in the list gets the packet.
sock *ping_find_sock(net_namespace *net, skbuff *skb, u16 ident)
{
	int dif = ipv4_cb(skb)->iif;
	be32 daddr = ip_hdr(skb)->daddr;
	list_head *head = ping_bucket(net, ident);
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		if (sock_net(sk) != net || sk->num != ident || sk->family != SOCK_FAMILY_INET)
			continue;
		// A zero local address accepts any destination, and likewise a zero bound_dev_if below
		// accepts any interface.
		if (sk->rcv_saddr != be32{} && sk->rcv_saddr != daddr)
			continue;
		if (sk->bound_dev_if && sk->bound_dev_if != dif)
			continue;
		return sk;
	}
	return nullptr;
}

} // namespace

extern "C" void ping_sock_close(sock *sk, long timeout)
{
	sock_common_close_release(sk, timeout);
}

namespace
{

int ping_proc_show(seq_file *seq, void *)
{
	auto *net = static_cast<net_namespace *>(seq->private_data);
	// Without CAP_NET_ADMIN in the namespace's owning user namespace, the pointer column is
	// printed from a null pointer.
	bool show_address = ns_capable(net->user_ns, CAP_NET_ADMIN);
	seq_printf(seq, "%-127s\n",
		   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
		   "uid  timeout inode ref pointer drops");
	spin_lock_bh(&ping_table.lock);
	for (unsigned b = 0; b < 64; b++) {
		list_head *head = &ping_table.buckets[b];
		for (list_head *p = head->next; p != head; p = p->next) {
			inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
			sock *sk = &inet->sk;
			// The table also holds sockets of other namespaces and families; this listing is for
			// IPv4 only.
			if (sock_net(sk) != net || sk->family != SOCK_FAMILY_INET)
				continue;
			socket *so = sk->sk_socket;
			// A sock with no socket attached is listed with inode 0.
			inode *ino = so ? sock_inode_of(so) : nullptr;
			char line[160];
			// The first column is the bucket index, not a running number, so sockets in one bucket
			// show the same value.
			snprintf(
			    line, sizeof(line),
			    "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu "
			    "%d %pK %u",
			    int(b), be32_to_cpu(sk->rcv_saddr), unsigned(be16_to_cpu(inet->sport)),
			    be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)),
			    unsigned(sk->state), unsigned(sk_wmem_alloc_get(sk)),
			    unsigned(sk_rmem_alloc_get(sk)), 0u, 0ul, 0u,
			    from_kuid_munged(current_cred()->user_ns, sk->uid), 0,
			    (unsigned long long)(ino ? ino->ino : 0),
			    int(refcount_read(&sk->refcnt)),
			    show_address ? static_cast<void *>(sk) : nullptr, sock_drops_read(sk));
			seq_printf(seq, "%-127s\n", line);
		}
	}
	spin_unlock_bh(&ping_table.lock);
	return 0;
}

} // namespace

extern "C" {

// obj_size makes each socket a whole inet_socket_record, which the inet_sk and list_entry
// conversions here depend on. The group range check sits in init.
constinit proto ping_proto = {
    .close = ping_sock_close,
    .pre_connect = ping_connect_precheck,
    .connect = ip4_dgram_connect,
    .disconnect = ip4_dgram_disconnect,
    .accept = nullptr,
    .ioctl = nullptr,
    .init = ping_sock_create_check,
    .destroy = nullptr,
    .shutdown = nullptr,
    .setsockopt = ip_sock_setsockopt,
    .getsockopt = ip_sock_getsockopt,
    .keepalive = nullptr,
    .sendmsg = ping_v4_send,
    .recvmsg = ping_sock_recvmsg,
    .splice_eof = nullptr,
    .bind = ping_sock_bind,
    .backlog_rcv = ping_queue_packet,
    .getsockopt_skips_hooks = nullptr,
    .release_cb = ip4_dgram_route_refresh,
    .hash = nullptr,
    .unhash = ping_release_identifier,
    .rehash = nullptr,
    .get_port = ping_get_port,
    .put_port = ping_release_identifier,
    .memory = {},
    .obj_size = sizeof(inet_socket_record),
    .useroffset = 0,
    .usersize = 0,
    .no_autobind = 0,
    .slab = nullptr,
    .owner = nullptr,
    .name = "PING",
    .node = {},
    .inuse_idx = 0,
};

// Expects skb->data at the ICMP header and consumes skb in every case. Returns 0 once queued,
// otherwise a drop reason.
int ping_deliver_reply(skbuff *skb)
{
	net_namespace *net = dev_net(skb->dev);
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	u16 ident = be16_to_cpu(icmp->un.echo.id);
	rcu_read_lock();
	sock *sk = ping_find_sock(net, skb, ident);
	if (!sk) {
		rcu_read_unlock();
		sk_skb_reason_drop(nullptr, skb, DROP_NO_SOCKET);
		return DROP_NO_SOCKET;
	}
	// Queueing stays inside the RCU section, since nothing else keeps the socket alive here.
	int r = ping_queue_packet(sk, skb);
	rcu_read_unlock();
	return r ? DROP_SOCKET_RCVBUFF : 0;
}

// Expects skb->data at the outer ICMP header, with offset leading from there to the quoted one.
// Unlike ping_deliver_reply it leaves skb to the caller.
void ping_deliver_error(skbuff *skb, u32 offset, u32 info)
{
	net_namespace *net = dev_net(skb->dev);
	auto *icmp = reinterpret_cast<const icmp_header *>(skb->data);
	icmp_header quoted;
	// Errors may quote only part of the original packet; without a full ICMP header there is no
	// identifier to match, so the error is ignored.
	if (skb_copy_bits(skb, offset, &quoted, sizeof(quoted)))
		return;
	if (!ping_request_allowed(SOCK_FAMILY_INET, quoted.type, quoted.code))
		return;
	auto *q = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(icmp_header));
	rcu_read_lock();
	/* The quoted request came from this host: match on its source. */
	int dif = ipv4_cb(skb)->iif;
	u16 ident = be16_to_cpu(quoted.un.echo.id);
	sock *sk = nullptr;
	list_head *head = ping_bucket(net, ident);
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *s = &inet->sk;
		if (sock_net(s) != net || s->num != ident || s->family != SOCK_FAMILY_INET)
			continue;
		if (s->rcv_saddr != be32{} && s->rcv_saddr != q->saddr)
			continue;
		if (s->bound_dev_if && s->bound_dev_if != dif)
			continue;
		sk = s;
		break;
	}
	if (!sk) {
		rcu_read_unlock();
		return;
	}
	inet_socket_record *inet = inet_sk(sk);
	int err = 0;
	bool harderr = false;
	// A socket that turned path MTU discovery off has no use for a "fragmentation needed" error,
	// so nothing is reported.
	if (icmp->type == ICMP_DEST_UNREACH && icmp->code == ICMP_FRAG_NEEDED &&
	    inet->pmtudisc == IP_PMTUDISC_DONT)
		goto out;
	// harderr stays false for these two, so only sockets with RECVERR set get to see them.
	if (icmp->type == ICMP_SOURCE_QUENCH || icmp->type == ICMP_REDIRECT)
		err = EREMOTEIO;
	else
		err = icmp_error_errno(icmp->type, icmp->code, &harderr);
	// With RECVERR, soft and hard errors alike are queued with the quoted packet and reported in
	// any state. Without it, only a hard error on a socket in state 1 is reported.
	if (inet_flag(sk, INET_FLAG_RECVERR)) {
		ip_queue_icmp_error(sk, skb, err, be16{}, info,
				    const_cast<u8 *>(skb->data) + offset);
		sk->err = err;
		sk->error_report(sk);
	} else if (harderr && sk->state == 1) {
		sk->err = err;
		sk->error_report(sk);
	}
out:
	rcu_read_unlock();
}

// A lookup for either family: addresses are not compared here but left to match, and a null match
// accepts the first socket that fits. The caller needs the RCU read lock for the call and for as
// long as it uses the result.
sock *ping_lookup(net_namespace *net, u16 family, u16 ident, int dif,
		  bool (*match)(const sock *sk, const void *arg), const void *arg)
{
	list_head *head = ping_bucket(net, ident);
	for (list_head *p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
		inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
		sock *sk = &inet->sk;
		if (sock_net(sk) != net || sk->num != ident || sk->family != family)
			continue;
		if (sk->bound_dev_if && sk->bound_dev_if != dif)
			continue;
		if (match && !match(sk, arg))
			continue;
		return sk;
	}
	return nullptr;
}

// fn runs with the table lock held and bottom halves off, so it must not sleep, nor claim or
// release an identifier, which would take the same lock again.
void ping_for_each(net_namespace *net, u16 family, void (*fn)(sock *sk, int slot, void *arg),
		   void *arg)
{
	spin_lock_bh(&ping_table.lock);
	for (unsigned b = 0; b < 64; b++) {
		list_head *head = &ping_table.buckets[b];
		for (list_head *p = head->next; p != head; p = p->next) {
			inet_socket_record *inet = list_entry(p, inet_socket_record, table_node);
			if (sock_net(&inet->sk) == net && inet->sk.family == family)
				fn(&inet->sk, int(b), arg);
		}
	}
	spin_unlock_bh(&ping_table.lock);
}

void ping_table_setup(void)
{
	spin_lock_init(&ping_table.lock);
	for (list_head &h : ping_table.buckets)
		INIT_LIST_HEAD(&h);
}

void ping_setup(net_namespace *net)
{
	// The result is ignored on purpose of operation: ping sockets work without the listing. The
	// namespace is handed over as the private data that ping_proc_show reads.
	if (net->proc_net)
		(void)proc_net_create_single_show("icmp", 0444, net->proc_net, ping_proc_show, net);
}

void ping_teardown(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("icmp", net->proc_net);
}

} // extern "C"
