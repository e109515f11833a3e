/*
 * UDP over IPv4: the protocol record "UDP" the family attaches to datagram
 * sockets of protocol 17, its life cycle (init, connect, disconnect,
 * destroy), the UDP-level options, the encapsulation switch, the
 * per-namespace counters and settings, /proc/net/udp, and `udp_start`,
 * which the family's start-up runs.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/inetdevice.h>
#include <norva/jump_label.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/net_namespace.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/user_copy.h>

#include "udp_internal.h"

// Ties the UDP protocol record to the socket layer and looks after what its sockets and namespaces
// share. Calls on a socket arrive through udp_proto, and the option calls then go by level to the
// UDP, generic socket or IP code. A count behind a static key records how many sockets use
// encapsulation: udp_encap_sock_on raises it once per socket and udp_sock_destroy lowers it again.
// Each namespace holds its settings and its hash table pointer in the state found through
// udp_net(), which the /proc walk also reads. udp_start must run before sockets or /proc rows use
// that state.
constinit unsigned udp_net_id;

namespace
{

// Off until the first socket turns encapsulation on, so that the test in udp_encap_switch_is_on
// costs next to nothing on systems without tunnels. It counts holders and goes off again when the
// last one lets go.
DEFINE_STATIC_KEY_FALSE(udp_encap_needed);

// Checks the length alone, so that an address too short for a sockaddr_inet is refused before
// anything reads its fields.
int udp_pre_connect_check(sock *, const void *, int len)
{
	return len < int(sizeof(sockaddr_inet)) ? -EINVAL : 0;
}

int udp4_connect(sock *sk, const void *addr, int len)
{
	int err = ip4_dgram_connect(sk, addr, len);
	if (!err) {
		udp_hash_table *t = udp_net(sock_net(sk))->table;
		// The slot is worked out only after the connect has succeeded, from the port hash the
		// socket has by then. Adding the namespace's mix before masking sends equal ports of
		// different namespaces to different slots as a rule.
		udp_hash_slot *slot =
		    &t->primary[(u32(udp_sk(sk)->port_hash) + net_hash_mix(sock_net(sk))) &
				t->mask];
		spin_lock_bh(&slot->lock);
		// The mark is made under the lock of the socket's primary slot, so that it cannot change
		// under code that walks the slot with that lock held.
		reuseport_mark_connected(sk);
		spin_unlock_bh(&slot->lock);
	}
	return err;
}

void udp_close(sock *sk, long timeout)
{
	sock_common_close_release(sk, timeout);
}

} // namespace

extern "C" {

// Shared by the address families: push is the caller's own way to send corked data,
// udp4_push_pending for IPv4. Options at the UDP level take an int, so a shorter buffer gives
// -EINVAL and bytes past the first four are ignored.
int udp_setsockopt_common(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen,
			  int (*push)(sock *))
{
	if (level == SOL_SOCKET) {
		/* The socket handles its generic options itself: the reader side's release
		 * step follows a new receive buffer. */
		int err = sock_generic_setsockopt(sk->sk_socket, level, optname, optval, optlen);
		if (optname == SO_RCVBUF || optname == SO_RCVBUFFORCE) {
			lock_sock_nested(sk, 0);
			// A quarter of the buffer size now in force, the same rule as in udp_sock_init. It is
			// read back from the socket, not taken from the option's value: with rcvbuf at 212992
			// the threshold becomes 53248. After a failed call this just works out the old value
			// again.
			udp_sk(sk)->release_threshold = u32(sk->rcvbuf) / 4;
			release_sock(sk);
		}
		return err;
	}
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	if (sockptr_copy_in(&val, optval, sizeof(val)))
		return -EFAULT;
	udp_sock *up = udp_sk(sk);
	switch (optname) {
	case UDP_OPT_CORK:
		if (val) {
			udp_set_flag(sk, udp_flag_bit::cork_on, true);
		} else {
			// Uncorking clears the flag first, then sends what was held back under the socket
			// lock. The result of the push is dropped, so the option reports success even when
			// that send fails.
			udp_set_flag(sk, udp_flag_bit::cork_on, false);
			lock_sock_nested(sk, 0);
			(void)push(sk);
			release_sock(sk);
		}
		return 0;
	case UDP_OPT_ENCAP:
		if (val != 0 && val != UDP_ENCAP_L2_TUNNEL)
			return -ENOPROTOOPT;
		lock_sock_nested(sk, 0);
		up->encap_kind = u8(val);
		udp_encap_sock_on(sk);
		release_sock(sk);
		return 0;
	case UDP_OPT_TX_NO_CHECK6:
		udp_set_flag(sk, udp_flag_bit::tx_no_check6, val);
		return 0;
	case UDP_OPT_RX_NO_CHECK6:
		udp_set_flag(sk, udp_flag_bit::rx_no_check6, val);
		return 0;
	case UDP_OPT_SEGMENT_SIZE:
		// The cast catches negative values with the same test: -1 becomes 4294967295 and is
		// refused. Zero up to 65535 fits the u16 field.
		if (u32(val) > 65535)
			return -EINVAL;
		up->seg_size = u16(val);
		return 0;
	case UDP_OPT_COALESCE:
		lock_sock_nested(sk, 0);
		// Only turning the option on takes a hold on the encapsulation switch. Turning it off
		// clears the two flags below but leaves the hold, which lasts until udp_sock_destroy.
		if (val)
			udp_encap_sock_on(sk);
		udp_set_flag(sk, udp_flag_bit::gro_on, val);
		udp_set_flag(sk, udp_flag_bit::accept_l4, val);
		release_sock(sk);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int udp_getsockopt_common(sock *sk, int optname, char *optval, int *optlen)
{
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// A larger buffer is cut down to the size of an int and a smaller one gets a partial value.
	// The length written back tells the caller how many bytes were stored: asking with 16 returns
	// 4, asking with 2 returns 2.
	if (len > int(sizeof(int)))
		len = sizeof(int);
	udp_sock *up = udp_sk(sk);
	int val;
	switch (optname) {
	case UDP_OPT_CORK:
		val = udp_flag(sk, udp_flag_bit::cork_on);
		break;
	case UDP_OPT_ENCAP:
		val = up->encap_kind;
		break;
	case UDP_OPT_TX_NO_CHECK6:
		val = udp_flag(sk, udp_flag_bit::tx_no_check6);
		break;
	case UDP_OPT_RX_NO_CHECK6:
		val = udp_flag(sk, udp_flag_bit::rx_no_check6);
		break;
	case UDP_OPT_SEGMENT_SIZE:
		val = up->seg_size;
		break;
	case UDP_OPT_COALESCE:
		val = udp_flag(sk, udp_flag_bit::gro_on);
		break;
	default:
		return -ENOPROTOOPT;
	}
	/* The first len bytes of the value as it lies in memory. */
	if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, u32(len)))
		return -EFAULT;
	return 0;
}

} // extern "C"

namespace
{

// Socket-level options take the UDP path too, because a new receive buffer size must also move the
// UDP release threshold.
int udp4_setsockopt(sock *sk, int level, int optname, sockopt_pointer optval, unsigned optlen)
{
	if (level == IPPROTO_UDP || level == SOL_SOCKET)
		return udp_setsockopt_common(sk, level, optname, optval, optlen, udp4_push_pending);
	return ip_sock_setsockopt(sk, level, optname, optval, optlen);
}

// Reading has no such side effect, so socket-level options go straight to the generic code here.
int udp4_getsockopt(sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level == IPPROTO_UDP)
		return udp_getsockopt_common(sk, optname, optval, optlen);
	if (level == SOL_SOCKET)
		return sock_generic_getsockopt(sk->sk_socket, level, optname, optval, optlen);
	return ip_sock_getsockopt(sk, level, optname, optval, optlen);
}

/* /proc/net/udp: the sockets of the namespace, slot by slot, each slot walked under its lock
 * (held from one socket to the next of the same slot, dropped at the stop). */
struct udp_proc_state {
	net_namespace *net; /* first, as the namespace's files want */
	// The slot whose lock the walk holds. It is set when udp_proc_first returns a socket, and it
	// tells udp_proc_after and udp_proc_stop which lock to drop.
	u32 slot;
};

namespace
{

// Finds the first IPv4 socket of the namespace in slot from or later. On success it returns with
// that slot's lock held, and on null no lock is held. The caller must not hold a slot lock when it
// calls.
sock *udp_proc_first(seq_file *seq, u32 from) NO_THREAD_SAFETY_ANALYSIS
{
	auto *st = static_cast<udp_proc_state *>(seq->private_data);
	udp_hash_table *t = udp_net(st->net)->table;
	for (u32 b = from; b <= t->mask; b++) {
		udp_hash_slot *slot = &t->primary[b];
		// A peek without the lock, which spares taking the lock of each empty slot. A socket added
		// just after the peek is missed by this pass.
		if (!slot->head.first)
			continue;
		spin_lock_bh(&slot->lock);
		for (hash_list_node *n = slot->head.first; n; n = n->next) {
			sock *sk = hash_list_entry(n, sock, node);
			if (sock_net(sk) == st->net && sk->family == SOCK_FAMILY_INET) {
				st->slot = b;
				return sk;
			}
		}
		spin_unlock_bh(&slot->lock);
	}
	return nullptr;
}

// Needs the lock of st->slot held, since it follows sk's own link. When the slot has no more
// matches it drops that lock before it looks further, so at most one slot lock is held at a time.
sock *udp_proc_after(seq_file *seq, sock *sk) NO_THREAD_SAFETY_ANALYSIS
{
	auto *st = static_cast<udp_proc_state *>(seq->private_data);
	for (hash_list_node *n = sk->node.next; n; n = n->next) {
		sock *o = hash_list_entry(n, sock, node);
		if (sock_net(o) == st->net && o->family == SOCK_FAMILY_INET)
			return o;
	}
	spin_unlock_bh(&udp_net(st->net)->table->primary[st->slot].lock);
	return udp_proc_first(seq, st->slot + 1);
}

} // namespace

void *udp_proc_start(seq_file *seq, s64 *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	sock *sk = udp_proc_first(seq, 0);
	// Position 0 is the heading, so socket rows count from 1. For position 3 the first socket is
	// found, left starts at 2, and two steps lead to the third socket. Each read starts again from
	// slot 0, so sockets that come or go between reads can shift the rows.
	for (s64 left = *pos - 1; sk && left; left--)
		sk = udp_proc_after(seq, sk);
	return sk;
}

void *udp_proc_next(seq_file *seq, void *v, s64 *pos)
{
	++*pos;
	return v == SEQ_START_TOKEN ? udp_proc_first(seq, 0)
				    : udp_proc_after(seq, static_cast<sock *>(v));
}

void udp_proc_stop(seq_file *seq, void *v) NO_THREAD_SAFETY_ANALYSIS
{
	auto *st = static_cast<udp_proc_state *>(seq->private_data);
	// A null v means the walk ran off the end and has already dropped its lock, and the heading
	// never took one. Only a real socket leaves a lock to release.
	if (v && v != SEQ_START_TOKEN)
		spin_unlock_bh(&udp_net(st->net)->table->primary[st->slot].lock);
}

void udp4_proc_row(seq_file *seq, sock *sk, u32 slot)
{
	auto *st = static_cast<udp_proc_state *>(seq->private_data);
	socket *so = sk->sk_socket;
	// A socket without a struct socket attached has no inode, and its row shows 0.
	inode *ino = so ? sock_inode_of(so) : nullptr;
	// The kernel address is printed only for a reader with CAP_NET_ADMIN in the user namespace
	// that owns this network namespace; others get a null pointer.
	bool show_address = ns_capable(st->net->user_ns, CAP_NET_ADMIN);
	char line[160];
	snprintf(line, sizeof(line),
		 "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d "
		 "%llu %d %pK %u",
		 int(slot), be32_to_cpu(sk->rcv_saddr), unsigned(be16_to_cpu(inet_sk(sk)->sport)),
		 be32_to_cpu(sk->daddr), unsigned(be16_to_cpu(sk->dport)), unsigned(sk->state),
		 unsigned(sk_wmem_alloc_get(sk)),
		 unsigned(sk_rmem_alloc_get(sk) - int(udp_sk(sk)->release_deficit)), 0u, 0ul, 0u,
		 from_kuid_munged(current_cred()->user_ns, sk->uid), 0,
		 (unsigned long long)(ino ? ino->ino : 0), int(refcount_read(&sk->refcnt)),
		 show_address ? static_cast<void *>(sk) : nullptr, sock_drops_read(sk));
	// Padding to 127 characters plus the newline makes rows of 128 bytes, as long as the text
	// itself is no longer than that.
	seq_printf(seq, "%-127s\n", line);
}

int udp4_proc_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
			   "retrnsmt   uid  timeout inode ref pointer drops");
		return 0;
	}
	udp4_proc_row(seq, static_cast<sock *>(v),
		      static_cast<udp_proc_state *>(seq->private_data)->slot);
	return 0;
}

constexpr seq_iterator_ops udp4_proc_ops = {
    .start = udp_proc_start,
    .stop = udp_proc_stop,
    .next = udp_proc_next,
    .show = udp4_proc_show,
};

// Room for the four settings of each namespace plus udp_mem, which only the initial namespace
// adds. A new entry below needs this raised, or the array overruns.
constexpr int UDP_SYSCTLS = 5;

int udp_net_init(net_namespace *net)
{
	udp_net_state *s = udp_net(net);
	s->rmem_min = 4096;
	s->wmem_min = 4096;
	s->early_demux = 1;
	TRY(udp_table_namespace_init(net));
	if (net->sysctls_ready) {
		auto *t = static_cast<sysctl_table_entry *>(
		    kzalloc(sizeof(sysctl_table_entry) * UDP_SYSCTLS, GFP_KERNEL));
		if (!t)
			return -ENOMEM;
		int n = 0;
		t[n++] = {"udp_rmem_min",       &s->rmem_min, sizeof(int), 0644,
			  proc_dointvec_minmax, nullptr,      nullptr,     nullptr};
		t[n++] = {"udp_wmem_min",       &s->wmem_min, sizeof(int), 0644,
			  proc_dointvec_minmax, nullptr,      nullptr,     nullptr};
		t[n++] = {"udp_early_demux", &s->early_demux, sizeof(int), 0644,
			  proc_dointvec,     nullptr,         nullptr,     nullptr};
		t[n++] = {"udp_child_hash_entries",
			  &s->child_hash_entries,
			  sizeof(int),
			  0644,
			  proc_dointvec_minmax,
			  nullptr,
			  nullptr,
			  nullptr};
		// udp_mem is one array for the whole system, not part of the namespace state, so only the
		// initial namespace offers it.
		if (net == &init_net)
			t[n++] = {"udp_mem",
				  udp_mem,
				  int(sizeof(udp_mem)),
				  0644,
				  proc_doulongvec_minmax,
				  nullptr,
				  nullptr,
				  nullptr};
		s->sysctl = net_sysctl_register(net, "net/ipv4", t, u32(n));
		if (!s->sysctl) {
			kfree(t);
			udp_table_namespace_exit(net);
			return -ENOMEM;
		}
		// Kept because the registered sysctls go on using the array; udp_net_exit frees it.
		s->sysctl_table = t;
	}
	return 0;
}

void udp_net_exit(net_namespace *net)
{
	udp_net_state *s = udp_net(net);
	if (s->sysctl)
		net_sysctl_unregister(s->sysctl);
	// Freed only after the unregistering above, since the sysctl files refer to the table until
	// then. Without sysctls the pointer is null, which kfree accepts.
	kfree(s->sysctl_table);
	udp_table_namespace_exit(net);
}

constinit pernet_ops udp_net_ops = {
    .list = {},
    .init = udp_net_init,
    .pre_exit = nullptr,
    .exit = udp_net_exit,
    .id = &udp_net_id,
    .size = sizeof(udp_net_state),
};

void udp_sockstat_show(seq_file *seq, net_namespace *net)
{
	seq_printf(seq, "UDP: inuse %d mem %d\n", sock_protocol_inuse_value(net, &udp_proto),
		   atomic_read(&udp_memory_allocated));
}
constinit sockstat_lines udp_sockstat = {LIST_HEAD_INIT(udp_sockstat.list), udp_sockstat_show};

} // namespace

extern "C" {

constinit long udp_mem[3] = {};
constinit atomic_t udp_memory_allocated = {};

void udp_encap_switch_on(void)
{
	(void)static_key_slow_inc(&udp_encap_needed.key);
}

void udp_encap_switch_off(void)
{
	static_key_slow_dec(&udp_encap_needed.key);
}

void udp_encap_sock_on(sock *sk)
{
	/* Once per socket; IPv4 and IPv6 sockets share the one switch. */
	unsigned long bit = 1ul << unsigned(udp_flag_bit::encap_on);
	// The atomic OR returns the old flags, so of several callers only the one that first sets the
	// bit raises the count. That keeps it in balance with the single decrement in
	// udp_sock_destroy.
	if (!(__atomic_fetch_or(&udp_sk(sk)->opt_flags, bit, __ATOMIC_RELAXED) & bit))
		udp_encap_switch_on();
}

bool udp_encap_switch_is_on(void)
{
	return static_branch_unlikely(&udp_encap_needed);
}

int udp_sock_init(sock *sk)
{
	udp_sock *up = udp_sk(sk);
	sk->drop_counter = &up->drop_counter;
	skb_queue_init(&up->reader_queue);
	INIT_LIST_HEAD(&up->tunnel_link);
	up->release_threshold = u32(sk->rcvbuf) / 4;
	sk->destruct = udp_sock_destruct;
	/* Level-1 options reach udp4_setsockopt; zero-copy sends are possible (SO_ZEROCOPY
	 * turns them on). */
	if (sk->sk_socket)
		sk->sk_socket->flags |= (1ul << SOCKET_CUSTOM_SOCKOPT) | (1ul << SOCKET_SUPPORT_ZC);
	up->producer_queue =
	    static_cast<udp_producer_queue *>(kzalloc(sizeof(udp_producer_queue), GFP_KERNEL));
	return up->producer_queue ? 0 : -ENOMEM;
}

/* Called by the common close with the socket lock held. */
void udp_sock_destroy(sock *sk)
{
	// Set first, under the socket lock, so that udp_sock_abort, which tests the flag under the
	// same lock, leaves a closed socket alone.
	sock_set_flag(sk, SOCK_FLAG_DEAD);
	udp_flush_pending(sk);
	udp_sock *up = udp_sk(sk);
	// The exchange takes the cached route out in one step, so its reference is dropped once even
	// if other code swaps the pointer at the same time.
	if (dst *d = __atomic_exchange_n(&up->rx_dst, nullptr, __ATOMIC_ACQ_REL))
		dst_release(d);
	if (udp_encap_switch_is_on()) {
		if (up->encap_kind && up->encap_destroy)
			up->encap_destroy(sk);
		// Gives back the hold this socket took in udp_encap_sock_on. Sockets that never set the
		// flag must not lower the count, or the switch could go off while others still need it.
		if (udp_flag(sk, udp_flag_bit::encap_on))
			udp_encap_switch_off();
	}
}

// Wakes the owner with err and then cuts the socket loose from its peer, all under the socket
// lock. It returns 0 for a socket already dead as well.
int udp_sock_abort(sock *sk, int err)
{
	lock_sock_nested(sk, 0);
	if (!sock_flag(sk, SOCK_FLAG_DEAD)) {
		sk->err = err;
		sk->error_report(sk);
		(void)sk->prot->disconnect(sk, 0);
	}
	release_sock(sk);
	return 0;
}

int udp_sock_disconnect(sock *sk, int)
{
	inet_socket_record *inet = inet_sk(sk);
	sk->state = UDP_STATE_CLOSE;
	sk->daddr = be32{};
	sk->dport = be16{};
	sk->bound_dev_if = 0;
	// An address the user did not bind is forgotten. If the user did bind the port, the socket
	// stays in the tables and must be rehashed, because its local address has just changed to the
	// wildcard.
	if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
		sk->rcv_saddr = be32{};
		inet->saddr = be32{};
		if (sk->userlocks & SOCK_BINDPORT_LOCK)
			udp4_rehash_sock(sk);
	}
	// A port the user did not choose is given up: the socket leaves the tables first and its
	// source port is cleared after. A later send or connect then needs a new port.
	if (!(sk->userlocks & SOCK_BINDPORT_LOCK)) {
		udp_unhash_sock(sk);
		inet->sport = be16{};
	}
	sock_dst_reset(sk);
	return 0;
}

// unhash and put_port are the same function, because a UDP socket holds its port by being in the
// hash tables. obj_size covers the whole udp_sock, so the UDP fields lie in the same allocation as
// the generic socket.
constinit proto udp_proto = {
    .close = udp_close,
    .pre_connect = udp_pre_connect_check,
    .connect = udp4_connect,
    .disconnect = udp_sock_disconnect,
    .accept = nullptr,
    .ioctl = udp_sock_ioctl,
    .init = udp_sock_init,
    .destroy = udp_sock_destroy,
    .shutdown = nullptr,
    .setsockopt = udp4_setsockopt,
    .getsockopt = udp4_getsockopt,
    .keepalive = nullptr,
    .sendmsg = udp4_sendmsg,
    .recvmsg = udp4_recvmsg,
    .splice_eof = udp_splice_end,
    .bind = nullptr,
    .backlog_rcv = udp_queue_rcv,
    .getsockopt_skips_hooks = nullptr,
    .release_cb = ip4_dgram_route_refresh,
    .hash = udp_hash_trap,
    .unhash = udp_unhash_sock,
    .rehash = udp4_rehash_sock,
    .get_port = udp4_bind_port,
    .put_port = udp_unhash_sock,
    .memory = {},
    .obj_size = sizeof(udp_sock),
    .useroffset = 0,
    .usersize = 0,
    .no_autobind = 0,
    .slab = nullptr,
    .owner = nullptr,
    .name = "UDP",
    .node = {},
    .inuse_idx = 0,
    .ipv6_offset = 0,
    .forced_destroy = udp_sock_abort,
};

int udp4_proc_net_create(net_namespace *net)
{
	// A namespace without a /proc/net directory counts as success and simply gets no file. The
	// size passed here makes each open file carry its own udp_proc_state.
	if (net->proc_net && !proc_create_net_data("udp", 0444, net->proc_net, &udp4_proc_ops,
						   sizeof(udp_proc_state), nullptr))
		return -ENOMEM;
	return 0;
}

void udp4_proc_net_remove(net_namespace *net)
{
	if (net->proc_net)
		(void)remove_proc_entry("udp", net->proc_net);
}

/* /proc/net/udp of every namespace, registered after UDP's own namespace state. */
constinit pernet_ops udp4_proc_net_ops = {
    .list = {},
    .init = udp4_proc_net_create,
    .pre_exit = nullptr,
    .exit = udp4_proc_net_remove,
    .id = nullptr,
    .size = 0,
};

int udp_ipv4_proc_start(void)
{
	return register_pernet_subsys(&udp4_proc_net_ops);
}

void udp4_proc_unregister(void)
{
	unregister_pernet_subsys(&udp4_proc_net_ops);
}

const inet_upper_protocol udp_protocol = {
    .handler = udp4_rcv,
    .err_handler = udp4_err,
    .flags = INET_PROTO_NO_POLICY,
    .reserved = 0,
};

void udp_start(void)
{
	// The table comes first, because registering udp_net_ops runs udp_net_init for the namespaces
	// that already exist, and that sets up their view of the table.
	udp_hash_table_setup("UDP");
	// The limits are in pages: an eighth of the free buffer pages, but at least 128. With 1000000
	// free pages the limit is 125000 and udp_mem becomes 93750, 125000 and 187500; at the floor it
	// is 96, 128 and 192.
	long limit = long(nr_free_buffer_pages() / 8);
	if (limit < 128)
		limit = 128;
	udp_mem[0] = limit / 4 * 3;
	udp_mem[1] = limit;
	udp_mem[2] = udp_mem[0] * 2;
	if (register_pernet_subsys(&udp_net_ops))
		panic("UDP: failed to init sysctl parameters.\n");
	sockstat_lines_register(&udp_sockstat);
}

} // extern "C"
