/*
 * TCP's congestion-control registry: algorithms are records of operations
 * registered by name (and a 32-bit key hashed from it); each namespace has
 * a default, unprivileged users may pick only the non-restricted ones, and
 * a socket may choose another by name. Also here the generic helpers (slow
 * start, additive increase) and the built-in "reno", the fallback.
 */
#include <norva/capability.h>
#include <norva/dst.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/panic.h>
#include <norva/list.h>
#include <norva/module.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/tcp_cong.h>

#include "tcp_internal.h"

namespace
{

// Keeps a list of congestion algorithms and ties one to each socket. Records enter through
// ca_register under the lock and are found by name or by hashed key. A new child connection takes
// the algorithm its route names, else the one set explicitly on the listener, else the namespace
// default or reno. Assigning only sets the operations; ca_start later runs init, and ca_stop must
// run before a started algorithm is replaced. The growth helpers at the end work on the window
// fields of tcp_sock.
constinit spinlock ca_registry_lock;
constinit list_head ca_registry = LIST_HEAD_INIT(ca_registry);

// s must be 1 to 31: with 0 the right shift would be by the full 32 bits, which is undefined.
u32 rol32(u32 w, unsigned s)
{
	return (w << s) | (w >> (32 - s));
}

/* The Jenkins hash of the name's 16 bytes, seeded with the name's length. */
u32 name_key(const char name[TCP_CA_NAME_MAX])
{
	const u8 *k = reinterpret_cast<const u8 *>(name);
	u32 length = TCP_CA_NAME_MAX;
	u32 a, b, c;
	// For "reno" all three words start at 0xdeadbeef + 16 + 4 = 0xdeadbf03. The loop then runs
	// once, as 16 is above 12 and the remaining 4 is not.
	a = b = c = 0xdeadbeef + length + u32(strnlen(name, TCP_CA_NAME_MAX));
	while (length > 12) {
		u32 w[3];
		memcpy(w, k, sizeof(w));
		a += w[0];
		b += w[1];
		c += w[2];
		a -= c, a ^= rol32(c, 4), c += b;
		b -= a, b ^= rol32(a, 6), a += c;
		c -= b, c ^= rol32(b, 8), b += a;
		a -= c, a ^= rol32(c, 16), c += b;
		b -= a, b ^= rol32(a, 19), a += c;
		c -= b, c ^= rol32(b, 4), b += a;
		length -= 12;
		k += 12;
	}
	/* The last 4 bytes (16 = 12 + 4). */
	a += u32(k[3]) << 24 | u32(k[2]) << 16 | u32(k[1]) << 8 | k[0];
	c ^= b, c -= rol32(b, 14);
	a ^= c, a -= rol32(c, 11);
	b ^= a, b -= rol32(a, 25);
	c ^= b, c -= rol32(b, 16);
	a ^= c, a -= rol32(c, 4);
	b ^= a, b -= rol32(a, 14);
	c ^= b, c -= rol32(b, 24);
	return c;
}

// Takes no lock itself, because ca_register and ca_allowed_set call it with ca_registry_lock
// already held.
tcp_congestion_algorithm *find(const char *name)
{
	tcp_congestion_algorithm *ca;
	list_for_each_entry(ca, &ca_registry, link)
	{
		if (strncmp(ca->name, name, TCP_CA_NAME_MAX) == 0)
			return ca;
	}
	return nullptr;
}

void reno_cwnd_grow_op(sock *sk, u32 ack, u32 acked)
{
	reno_cwnd_grow(sk, ack, acked);
}
u32 reno_loss_threshold_op(sock *sk)
{
	return reno_loss_threshold(sk);
}
u32 reno_undo_window_op(sock *sk)
{
	return reno_undo_window(sk);
}

// Not const: registration fills in the key and the link, and the flags can change later.
constinit tcp_congestion_algorithm reno = {
    .cwnd_grow = reno_cwnd_grow_op,
    .full_control = nullptr,
    .loss_threshold = reno_loss_threshold_op,
    .state_change = nullptr,
    .event = nullptr,
    .tx_start_event = nullptr,
    .ack_event = nullptr,
    .acked_sample = nullptr,
    .min_burst_segs = nullptr,
    .undo_window = reno_undo_window_op,
    .sndbuf_factor = nullptr,
    .diag_info = nullptr,
    .name = "reno",
    .owner = nullptr,
    .link = {},
    .key = 0,
    .flags = TCP_CA_NON_RESTRICTED,
    .init = nullptr,
    .release = nullptr,
};

/* A socket takes algorithm ca: the old one cleaned up, the private state cleared. */
void reassign(sock *sk, const tcp_congestion_algorithm *ca)
{
	tcp_sock *tp = tcp_sk(sk);
	// Must come before the switch, since release belongs to the old operations and may still need
	// the old private state.
	ca_stop(sk);
	tp->ca_ops = ca;
	memset(tp->ca_private, 0, sizeof(tp->ca_private));
	// A closed or listening socket gets the operations only; ca_start is left for later.
	if (!((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN)))
		ca_start(sk);
}

} // namespace

extern "C" {

int ca_register(tcp_congestion_algorithm *ca)
{
	if (!ca->loss_threshold || !ca->undo_window || !(ca->cwnd_grow || ca->full_control)) {
		printk(KERN_ERR "TCP: %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	ca->key = name_key(ca->name);
	spin_lock(&ca_registry_lock);
	// Key 0 means "no algorithm" in the key look-ups, so a name hashing to 0 is refused. Checking
	// and adding under one hold of the lock keeps two registrations of the same name from both
	// passing.
	bool taken = !ca->key || ca_lookup_key(ca->key) || find(ca->name);
	if (!taken)
		list_add_tail(&ca->link, &ca_registry);
	spin_unlock(&ca_registry_lock);
	if (taken) {
		printk(KERN_NOTICE "TCP: %s already registered or non-unique key\n", ca->name);
		return -EEXIST;
	}
	return 0;
}

const tcp_congestion_algorithm *ca_lookup(const char *name)
{
	return find(name);
}

/* The look-up that may load the algorithm: an administrator's miss asks the module loader. */
const tcp_congestion_algorithm *ca_lookup_load(const char *name)
{
	const tcp_congestion_algorithm *ca = find(name);
	if (!ca && capable(CAP_NET_ADMIN)) {
		(void)__request_module(true, "tcp_%s", name);
		// A loaded module may have registered the name, so the list is searched again; a failed
		// load simply misses once more.
		ca = find(name);
	}
	return ca;
}

const tcp_congestion_algorithm *ca_lookup_key(u32 key)
{
	tcp_congestion_algorithm *ca;
	list_for_each_entry(ca, &ca_registry, link)
	{
		if (ca->key == key)
			return ca;
	}
	return nullptr;
}

// On a miss the key is 0 and needs_ecn is still written, as false.
u32 ca_key_of_name(const char *name, bool *needs_ecn)
{
	const tcp_congestion_algorithm *ca = find(name);
	*needs_ecn = ca && (ca->flags & TCP_CA_NEEDS_ECN);
	return ca ? ca->key : 0;
}

// buf must hold TCP_CA_NAME_MAX bytes; it is left untouched when null is returned.
char *ca_name_of_key(u32 key, char *buf)
{
	const tcp_congestion_algorithm *ca = key ? ca_lookup_key(key) : nullptr;
	if (!ca)
		return nullptr;
	(void)strscpy(buf, ca->name, TCP_CA_NAME_MAX);
	return buf;
}

// Returns false, changing nothing, when there is no route, no key or no algorithm registered under
// that key. On true the algorithm is set but not started.
bool ca_route_init(sock *sk, const dst *d)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 key = d ? dst_metric_raw(d, RTAX_CC_ALGO) : 0;
	const tcp_congestion_algorithm *ca = key ? ca_lookup_key(key) : nullptr;
	if (!ca)
		return false;
	if (ca != tp->ca_ops) {
		ca_stop(sk);
		tp->ca_ops = ca;
		memset(tp->ca_private, 0, sizeof(tp->ca_private));
	}
	// d cannot be null here, since a null route gives key 0 and has already returned. A locked
	// metric makes ca_select refuse later changes.
	tp->ca_route_fixed = dst_metric_locked(d, RTAX_CC_ALGO);
	return true;
}

void tcp_child_choose_congestion(sock *child, const sock *listener, const dst *d)
{
	tcp_sock *tp = tcp_sk(child);
	// Cleared before ca_route_init, whose ca_stop would otherwise run release for an algorithm
	// never started on this child.
	tp->ca_initialized = false;
	tp->ca_route_fixed = false;
	if (!ca_route_init(child, d)) {
		const tcp_sock *lp = tcp_sk(listener);
		// Only an explicit choice is inherited; otherwise the child takes the namespace default as
		// it is now.
		if (lp->ca_chosen && lp->ca_ops) {
			tp->ca_ops = lp->ca_ops;
			memset(tp->ca_private, 0, sizeof(tp->ca_private));
		} else {
			ca_assign(child);
		}
	}
	tp->ca_state = TCP_CA_OPEN;
}

// Does not call release, so the socket must not have a started algorithm.
void ca_assign(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_congestion_algorithm *ca = tcp_net(sock_net(sk))->ca_default;
	tp->ca_ops = ca ? ca : &reno;
	tp->ca_initialized = false;
	memset(tp->ca_private, 0, sizeof(tp->ca_private));
}

void ca_start(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_ops->init)
		tp->ca_ops->init(sk);
	tp->ca_initialized = true;
}

// Clearing the flag makes a second call harmless: release runs at most once per ca_start.
void ca_stop(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->ca_initialized && tp->ca_ops->release)
		tp->ca_ops->release(sk);
	tp->ca_initialized = false;
}

int ca_select(sock *sk, const char *name, bool load, bool admin)
{
	tcp_sock *tp = tcp_sk(sk);
	/* The route's locked algorithm stays. */
	if (tp->ca_route_fixed)
		return -EPERM;
	const tcp_congestion_algorithm *ca = load ? ca_lookup_load(name) : ca_lookup(name);
	// Tested before the permission check, so naming the algorithm already in use succeeds even if
	// it is restricted.
	if (ca == tp->ca_ops) {
		tp->ca_chosen = true;
		return 0;
	}
	if (!ca)
		return -ENOENT;
	if (!(ca->flags & TCP_CA_NON_RESTRICTED) && !admin)
		return -EPERM;
	reassign(sk, ca);
	tp->ca_chosen = true;
	return 0;
}

int ca_default_set(net_namespace *net, const char *name)
{
	auto *ca = const_cast<tcp_congestion_algorithm *>(ca_lookup_load(name));
	if (!ca)
		return -ENOENT;
	// The flag set below is on the record all namespaces share, so only the initial namespace may
	// open a restricted algorithm by making it the default.
	if (net != &init_net && !(ca->flags & TCP_CA_NON_RESTRICTED))
		return -EPERM;
	__atomic_store_n(&tcp_net(net)->ca_default, ca, __ATOMIC_RELEASE);
	ca->flags |= TCP_CA_NON_RESTRICTED;
	return 0;
}

/* The namespace's default algorithm's name, into buf (TCP_CA_NAME_MAX bytes). */
void ca_default_get(net_namespace *net, char *buf)
{
	const tcp_congestion_algorithm *ca =
	    __atomic_load_n(&tcp_net(net)->ca_default, __ATOMIC_ACQUIRE);
	(void)strscpy(buf, ca->name, TCP_CA_NAME_MAX);
}

/* An event for the socket's algorithm, when it takes events. */
void ca_signal(sock *sk, int event)
{
	const tcp_congestion_algorithm *ca = tcp_sk(sk)->ca_ops;
	if (ca && ca->event)
		ca->event(sk, event);
}

// Writes the names separated by spaces and returns the length without the terminator. size must be
// at least 1, as an empty result still stores the terminator.
static int ca_list(char *buf, size_t size, bool allowed_only)
{
	size_t n = 0;
	buf[0] = 0;
	tcp_congestion_algorithm *ca;
	list_for_each_entry(ca, &ca_registry, link)
	{
		if (allowed_only && !(ca->flags & TCP_CA_NON_RESTRICTED))
			continue;
		int w = snprintf(buf + n, size - n, "%s%s", n ? " " : "", ca->name);
		// snprintf returns the length it wanted, so equality already means truncation. "reno
		// cubic" needs 11 bytes: with size 10, " cubic" wants 6 characters where 6 bytes remain,
		// and fails.
		if (w < 0 || size_t(w) >= size - n) {
			WARN_ON_ONCE(true);
			return -ENOSPC;
		}
		n += size_t(w);
	}
	return int(n);
}

int ca_list_available(char *buf, size_t size)
{
	return ca_list(buf, size, false);
}

int ca_list_allowed(char *buf, size_t size)
{
	return ca_list(buf, size, true);
}

int ca_allowed_set(const char *list)
{
	size_t len = strlen(list);
	// Allocated before the spinlock is taken, because a GFP_KERNEL allocation may sleep.
	char *copy = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	memcpy(copy, list, len + 1);
	int err = 0;
	spin_lock(&ca_registry_lock);
	/* Every name must exist before anything changes. */
	for (int pass = 0; pass < 2 && !err; pass++) {
		// Reached only when the first pass found every name. An empty list therefore clears the
		// flag everywhere and leaves no algorithm allowed.
		if (pass) {
			tcp_congestion_algorithm *ca;
			list_for_each_entry(ca, &ca_registry, link)
			{
				ca->flags &= ~TCP_CA_NON_RESTRICTED;
			}
		}
		char *p = copy;
		while (*p) {
			while (*p == ' ')
				p++;
			char *e = p;
			while (*e && *e != ' ')
				e++;
			// Only trailing spaces were left.
			if (e == p)
				break;
			char name[TCP_CA_NAME_MAX] = {};
			size_t n = size_t(e - p) < TCP_CA_NAME_MAX - 1 ? size_t(e - p)
								       : TCP_CA_NAME_MAX - 1;
			memcpy(name, p, n);
			tcp_congestion_algorithm *ca = find(name);
			if (!ca) {
				err = -ENOENT;
				break;
			}
			if (pass)
				ca->flags |= TCP_CA_NON_RESTRICTED;
			p = e;
		}
	}
	spin_unlock(&ca_registry_lock);
	kfree(copy);
	return err;
}

// Grows cwnd by one per acknowledged segment up to ssthresh and returns the unused
// acknowledgements. With cwnd 8, ssthresh 10 and acked 5, cwnd becomes 10 and 3 are returned. cwnd
// must not be above ssthresh on entry.
u32 ca_slow_start(tcp_sock *tp, u32 acked)
{
	u32 c = tp->cwnd + acked < tp->ssthresh ? tp->cwnd + acked : tp->ssthresh;
	acked -= c - tp->cwnd;
	tp->cwnd = c < tp->cwnd_clamp ? c : tp->cwnd_clamp;
	return acked;
}

// Adds one segment per w acknowledged; w must not be 0. With w 10, counter 7 and acked 25, the sum
// 32 adds 3 and leaves 2.
void ca_additive_increase(tcp_sock *tp, u32 w, u32 acked)
{
	// The counter can start at or above w when w has shrunk since the last call. That credit is
	// worth one segment only: a counter of 50 with w now 10 adds 1, not 5.
	if (tp->cwnd_counter >= w) {
		tp->cwnd_counter = 0;
		tp->cwnd++;
	}
	tp->cwnd_counter += acked;
	if (tp->cwnd_counter >= w) {
		tp->cwnd += tp->cwnd_counter / w;
		tp->cwnd_counter %= w;
	}
	if (tp->cwnd > tp->cwnd_clamp)
		tp->cwnd = tp->cwnd_clamp;
}

void reno_cwnd_grow(sock *sk, u32, u32 acked)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tp->cwnd < tp->ssthresh) {
		acked = ca_slow_start(tp, acked);
		if (!acked)
			return;
	}
	// Acknowledgements left over from slow start count here against the window it has just grown.
	ca_additive_increase(tp, tp->cwnd, acked);
}

u32 reno_loss_threshold(sock *sk)
{
	u32 half = tcp_sk(sk)->cwnd >> 1;
	// A window of 10 gives 5; a window of 3 halves to 1 and is raised to 2.
	return half > 2 ? half : 2;
}

u32 reno_undo_window(sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	// Taking the larger value means an undo cannot shrink the window.
	return tp->cwnd > tp->cwnd_before_recovery ? tp->cwnd : tp->cwnd_before_recovery;
}

void ca_setup(void)
{
	// Reno goes first and must succeed, since ca_assign and ca_initial_default fall back on it.
	if (ca_register(&reno))
		panic("TCP: the built-in congestion control could not be registered\n");
	/* A refused "cubic" (bad parameters) leaves "reno" the default. */
	(void)tcp_cubic_register();
}

const tcp_congestion_algorithm *ca_initial_default(void)
{
	tcp_congestion_algorithm *ca = find("cubic");
	if (!ca)
		return &reno;
	/* A default is open to everyone. */
	ca->flags |= TCP_CA_NON_RESTRICTED;
	return ca;
}

} // extern "C"
