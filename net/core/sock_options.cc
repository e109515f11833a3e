/*
 * Socket-level options (level 1) for every family, and the network
 * core's settings under /proc/sys/net/core: buffer sizes (a set value is
 * doubled for the bookkeeping overhead, with a floor of one minimal
 * packet), time-outs, credentials and pid descriptors of the peer, the
 * peek offset, time stamps, device binding, marks, priorities, lingering
 * and classic filters.
 */
#include <norva/bpf.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/filter.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/netdevice.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sysctl.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include "sock_internal.h"

// Setting and reading run through two entry points that accept only level SOL_SOCKET and then
// switch on the option number. Setting first handles the options with structures or variable
// sizes, then copies in one int for the others; reading gathers plain values in one int and sends
// the larger results out from their own cases. The values live in the sock itself, while
// rx_timestamp_switch is shared and counts the sockets that want receive time stamps. Separately,
// net_core_sysctls_init registers the global settings once and a per-namespace table through the
// pernet hooks.
extern "C" atomic_t rx_timestamp_switch;

// Copies size bytes of an option value into a fresh kernel buffer. Failure comes back as an error
// pointer, -ENOMEM or -EFAULT and not null, so the caller must test for that; on success it owns
// the buffer and must kfree it. No limit is put on size here.
void *sockptr_dup(sockopt_pointer src, size_t size)
{
	// __GFP_NOWARN keeps a failed allocation of an oversized request out of the log; the caller
	// still learns of it through -ENOMEM.
	void *p = kmalloc(size, GFP_USER | __GFP_NOWARN);
	if (!p)
		return error_ptr<void>(-ENOMEM);
	if (sockptr_copy_in(p, src, size)) {
		kfree(p);
		return error_ptr<void>(-EFAULT);
	}
	return p;
}

namespace
{

constexpr int INT_LIMIT = 0x7fffffff;
// The last cookie handed out, shared by all namespaces. It is incremented before use, so the first
// cookie is 1 and 0 stays free to mean that a socket has none yet.
constinit u64 sock_cookie_source = 0;

int copy_from_option(void *dst, sockopt_pointer src, size_t size)
{
	return sockptr_copy_in(dst, src, size);
}

// The capability is measured against the user namespace that owns the socket's network namespace,
// so what counts is where the socket lives and not where the caller runs.
bool net_admin(const sock *sk)
{
	return sock_ns_capable(sk, sk->net->user_ns, CAP_NET_ADMIN);
}

bool net_raw_or_admin(const sock *sk)
{
	return sock_ns_capable(sk, sk->net->user_ns, CAP_NET_RAW) || net_admin(sk);
}

// Moves the socket in or out of the shared count. SOCK_FLAG_TIMESTAMP remembers whether this
// socket is already counted, so repeated calls with the same value change nothing and a socket
// adds at most one. Two options feed it, so a caller switching one off must pass whether the other
// still needs stamps.
void timestamp_switch(sock *sk, bool on)
{
	bool was = sock_flag(sk, SOCK_FLAG_TIMESTAMP);
	if (on && !was) {
		sock_set_flag(sk, SOCK_FLAG_TIMESTAMP);
		atomic_inc(&rx_timestamp_switch);
	} else if (!on && was) {
		sock_reset_flag(sk, SOCK_FLAG_TIMESTAMP);
		atomic_dec(&rx_timestamp_switch);
	}
}

/* A receive or send time-out from a 32-bit or 64-bit time value. */
int set_timeout(long *timeo, sockopt_pointer optval, unsigned optlen, bool old)
{
	s64 sec, usec;
	if (old) {
		sock_timeval32 tv;
		if (optlen < sizeof(tv))
			return -EINVAL;
		TRY(copy_from_option(&tv, optval, sizeof(tv)));
		sec = tv.sec;
		usec = tv.usec;
	} else {
		sock_timeval64 tv;
		if (optlen < sizeof(tv))
			return -EINVAL;
		TRY(copy_from_option(&tv, optval, sizeof(tv)));
		sec = tv.sec;
		usec = tv.usec;
	}
	// The microseconds are checked before the sign of the seconds, so a negative time with an
	// out-of-range fraction gives -EDOM and leaves the old time-out in place.
	if (usec < 0 || usec >= 1000000)
		return -EDOM;
	// A negative time becomes a time-out of zero ticks, which differs from an all-zero value: that
	// one means waiting without limit.
	if (sec < 0) {
		*timeo = 0;
		return 0;
	}
	*timeo = SLEEP_FOREVER;
	if (sec == 0 && usec == 0)
		return 0;
	// The fraction is rounded up to whole ticks, so a short wait never becomes zero, which would
	// mean no wait. With HZ at 100, 2 s and 15000 us give 200 + (15000 + 9999) / 10000 = 202
	// ticks. Seconds too large to multiply by HZ without overflow skip this and keep
	// SLEEP_FOREVER.
	if (sec < (SLEEP_FOREVER / HZ - 1))
		*timeo = long(sec * HZ + (usec + (1000000 / HZ - 1)) / (1000000 / HZ));
	return 0;
}

// The FORCE forms need the network-admin capability and in return skip the sysctl ceiling.
// Negative sizes count as 0 and so end at the minimum. The lock bit in userlocks records that the
// size was chosen by the user.
int set_buffer(sock *sk, int optname, int val)
{
	bool force = optname == SO_SNDBUFFORCE || optname == SO_RCVBUFFORCE;
	if (force && !net_admin(sk))
		return -EPERM;
	if (optname == SO_SNDBUF || optname == SO_SNDBUFFORCE) {
		if (!force && val > sysctl_wmem_max)
			val = sysctl_wmem_max;
		if (val < 0)
			val = 0;
		sk->userlocks |= SOCK_SNDBUF_LOCK;
		/* Doubled: the bookkeeping of each packet counts against the buffer too. */
		long doubled = long(val) * 2;
		// The doubling is done in long and then capped, as it could overflow an int: 100000 is
		// stored as 200000, while 0x60000000 doubles to 0xc0000000 and is stored as 0x7fffffff.
		// Reading the option gives this stored value, not the one passed in.
		sk->sndbuf = int(
		    max(doubled > INT_LIMIT ? long(INT_LIMIT) : doubled, long(SOCK_MIN_SNDBUF)));
		// A larger buffer may have made room, so writers waiting for space are told now and need
		// not wait for a packet to be freed.
		sk->write_space(sk);
		return 0;
	}
	if (!force && val > sysctl_rmem_max)
		val = sysctl_rmem_max;
	if (val < 0)
		val = 0;
	sk->userlocks |= SOCK_RCVBUF_LOCK;
	long doubled = long(val) * 2;
	sk->rcvbuf =
	    int(max(doubled > INT_LIMIT ? long(INT_LIMIT) : doubled, long(SOCK_MIN_RCVBUF)));
	// The family hook gets the final size, after doubling and clamping. The sock may have no
	// socket attached, hence the test before its operations are used.
	socket *s = sk->sk_socket;
	if (s && s->ops->set_rcvbuf)
		(void)s->ops->set_rcvbuf(sk, sk->rcvbuf);
	return 0;
}

// Every check comes before the first change, so a refused call leaves the flags as they were. The
// argument fresh tells the NEW form of the option from the OLD one and is kept in
// SOCK_FLAG_TSTAMP_NEW.
int set_timestamping(sock *sk, sockopt_pointer optval, unsigned optlen, bool fresh)
{
	u32 val;
	if (optlen < sizeof(u32))
		return -EINVAL;
	TRY(copy_from_option(&val, optval, sizeof(val)));
	if (val & ~SOF_TIMESTAMPING_MASK)
		return -EINVAL;
	if (val & SOF_TIMESTAMPING_BIND_PHC)
		return -EINVAL; /* no hardware clocks here */
	// The key counter restarts only when OPT_ID goes from off to on; setting the same flags again
	// must not reset it, or keys already given out would repeat.
	if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->tsflags & SOF_TIMESTAMPING_OPT_ID))
		atomic_set(&sk->tskey_counter, 0);
	sk->tsflags = u16(val);
	sock_valbool_flag(sk, SOCK_FLAG_TSTAMP_NEW, fresh);
	bool rx = val & SOF_TIMESTAMPING_RX_SOFTWARE;
	sock_valbool_flag(sk, SOCK_FLAG_TSTAMP_RX_SOFTWARE, rx);
	// SO_TIMESTAMP and its relatives may still want stamps when this option gives them up, so
	// their flag is joined in before the shared count is touched.
	timestamp_switch(sk, rx || sock_flag(sk, SOCK_FLAG_RCVTSTAMP));
	return 0;
}

// Turns a device name into an index and binds to that. The name need not be terminated: the buffer
// starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so a longer name is cut. An empty name
// leaves the index at 0, which removes the binding.
int bind_to_device_name(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	char name[IFNAMSIZ] = {};
	size_t len = min(size_t(optlen), size_t(IFNAMSIZ - 1));
	if (len)
		TRY(copy_from_option(name, optval, len));
	int index = 0;
	if (name[0]) {
		// The device is only looked at inside the RCU section and just its index is carried out,
		// so no reference is needed. An index still 0 afterwards means that no such device was
		// found.
		rcu_read_lock();
		net_device *dev = netdev_lookup_name_rcu(sk->net, name);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!index)
			return -ENODEV;
	}
	return sock_bindtoindex(sk, index, true);
}

/* A value of at most len bytes to the user, its size into *optlen. */
int put_option(char *optval, int *optlen, int len, const void *v, int size)
{
	// The user's length is cut to the value's size, and a shorter length cuts the value instead: a
	// 4-byte value with room for 16 reports 4, and with room for 2 sends 2 bytes and reports 2.
	// Callers that must not truncate check len beforehand.
	if (len > size)
		len = size;
	if (len < 0)
		return -EINVAL;
	if (_copy_to_user(optval, v, size_t(len)) || _copy_to_user(optlen, &len, sizeof(len)))
		return -EFAULT;
	return 0;
}

// The reverse of set_timeout, with SLEEP_FOREVER shown as 0 s and 0 us. Rounding done when setting
// remains visible: with HZ at 100, 202 ticks read back as 2 s and 20000 us, even if 15000 us was
// asked for.
int get_timeout(long timeo, char *optval, int *optlen, int len, bool old)
{
	s64 sec = 0, usec = 0;
	if (timeo != SLEEP_FOREVER) {
		sec = timeo / HZ;
		usec = (timeo % HZ) * (1000000 / HZ);
	}
	if (old) {
		sock_timeval32 tv = {s32(sec), s32(usec)};
		return put_option(optval, optlen, len, &tv, sizeof(tv));
	}
	sock_timeval64 tv = {sec, usec};
	return put_option(optval, optlen, len, &tv, sizeof(tv));
}

// The cookie is made on first request and then stays with the socket, so later reads return the
// same number.
u64 sock_cookie_of(sock *sk)
{
	/* One processor: with preemption off nobody else takes a cookie meanwhile. */
	preempt_disable();
	if (!sk->cookie)
		sk->cookie = ++sock_cookie_source;
	preempt_enable();
	return sk->cookie;
}

/* The peer's credentials as the caller's namespaces see them. */
sock_ucred peer_credentials(sock *sk)
{
	// These defaults stand when no peer is recorded: pid 0 and the overflow ids.
	sock_ucred u = {0, overflowuid, overflowgid};
	// The lock is held over both reads so that the pid and the credentials belong to the same peer
	// and cannot be replaced while they are translated.
	spin_lock(&sk->peer_lock);
	if (sk->peer_pid)
		u.pid = pid_vnr(sk->peer_pid);
	if (sk->peer_cred) {
		user_namespace *ns = current_cred()->user_ns;
		u.uid = from_kuid_munged(ns, sk->peer_cred->euid);
		u.gid = from_kgid_munged(ns, sk->peer_cred->egid);
	}
	spin_unlock(&sk->peer_lock);
	return u;
}

// Makes a descriptor for the peer's process. The length is checked first, since a truncated
// descriptor number would leave the caller with an open file it could not name.
int peer_pidfd(sock *sk, char *optval, int *optlen, int len)
{
	if (len < int(sizeof(int)))
		return -EINVAL;
	// A reference is taken under the lock, because the descriptor is prepared after the lock is
	// dropped and the socket's own pid could be replaced by then. It is given back as soon as the
	// preparation is done.
	spin_lock(&sk->peer_lock);
	pid *p = sk->peer_pid ? get_pid(sk->peer_pid) : nullptr;
	spin_unlock(&sk->peer_lock);
	if (!p)
		return -ENODATA;
	file *f;
	int fd = pidfd_file_prepare(p, 0, &f);
	put_pid(p);
	if (fd < 0)
		return fd;
	int err = put_option(optval, optlen, len, &fd, sizeof(fd));
	// The number goes to the user before the file is installed. Until fd_install nobody can reach
	// the file through the descriptor, so a failed copy can still be undone by releasing the
	// number and the file; after it, another thread might already use it.
	if (err) {
		put_unused_fd(u32(fd));
		fput(f);
		return err;
	}
	fd_install(u32(fd), f);
	return 0;
}

// Here lengths count instructions, not bytes. A caller may pass 0 to learn the count, then call
// again with room for that many; too small a count gives -EINVAL and not a partial program.
// Without a filter, or without its original classic form, the reported length is 0.
int get_filter(sock *sk, char *optval, int *optlen, int len)
{
	sk_filter *fp = sk->filter;
	if (!fp || !fp->prog->orig)
		return put_option(optval, optlen, len, &len, 0) ? -EFAULT : 0;
	int count = int(fp->prog->orig->len);
	if (len == 0)
		return _copy_to_user(optlen, &count, sizeof(count)) ? -EFAULT : 0;
	if (len < count)
		return -EINVAL;
	if (_copy_to_user(optval, fp->prog->orig->insns, count * sizeof(bpf_classic_insn)))
		return -EFAULT;
	return _copy_to_user(optlen, &count, sizeof(count)) ? -EFAULT : 0;
}

/* net.core: the global limits in the initial namespace, the option memory in each. */
constinit int sysctl_somaxconn_max = 65535;
constinit int sysctl_zero = 0;
constinit int sysctl_min_sndbuf = SOCK_MIN_SNDBUF;
constinit int sysctl_min_rcvbuf = SOCK_MIN_RCVBUF;
constinit int sysctl_devconf_inherit_max = 3;
// Registered for the initial namespace only, as these variables are global. The lower bounds keep
// the buffer limits and defaults from going below the minimum packet sizes that set_buffer
// enforces too.
const sysctl_table_entry net_core_global_table[] = {
    {"devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, sizeof(int), 0644,
     proc_dointvec_minmax, nullptr, &sysctl_zero, &sysctl_devconf_inherit_max},
    {"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &sysctl_min_sndbuf, nullptr},
    {"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &sysctl_min_rcvbuf, nullptr},
    {"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &sysctl_min_sndbuf, nullptr},
    {"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &sysctl_min_rcvbuf, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"dev_weight", &dev_tx_weight, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &sysctl_zero,
     nullptr},
    {"netdev_budget", &netdev_budget, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

// Builds the table on the stack because its entries point at fields of this particular namespace,
// then registers a heap copy. The copy has to outlive this function, since the header keeps
// pointing at it until net_core_net_exit frees it.
int net_core_net_init(net_namespace *net)
{
	sysctl_table_entry table[] = {
	    {"optmem_max", &net->core.optmem_max, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	     &sysctl_zero, nullptr},
	    {"somaxconn", &net->core.somaxconn, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	     &sysctl_zero, &sysctl_somaxconn_max},
	    {"txrehash", &net->core.txrehash, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
	     &sysctl_zero, nullptr},
	};
	auto *copy = static_cast<sysctl_table_entry *>(kmalloc(sizeof(table), GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	memcpy(copy, table, sizeof(table));
	net->core.header = net_sysctl_register(net, "net/core", copy, ARRAY_SIZE(table));
	// A failed registration leaves the copy with this function, so it is freed here. The header
	// stays null, which net_core_net_exit takes as nothing to undo.
	if (!net->core.header) {
		kfree(copy);
		return -ENOMEM;
	}
	return 0;
}

void net_core_net_exit(net_namespace *net)
{
	if (!net->core.header)
		return;
	// The table pointer is fetched before unregistering, as the header must not be read
	// afterwards, and the table is freed only once the settings that use it are gone.
	const sysctl_table_entry *table = net->core.header->table_arg;
	net_sysctl_unregister(net->core.header);
	kfree(table);
	net->core.header = nullptr;
}

// No id and no generic storage are asked for: the per-namespace state sits directly in net->core.
pernet_ops net_core_pernet_ops = {
    .list = LIST_HEAD_INIT(net_core_pernet_ops.list),
    .init = net_core_net_init,
    .pre_exit = nullptr,
    .exit = net_core_net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

constinit int sysctl_devconf_inherit_init_net = 0;

int sock_set_peek_offset(sock *sk, int val)
{
	if (val < 0)
		return -EINVAL;
	// An atomic store lets a reader without the socket lock see a whole value; relaxed order is
	// enough as no other data is published with it.
	__atomic_store_n(&sk->peek_off, val, __ATOMIC_RELAXED);
	return 0;
}

// Binds to an interface index, with 0 removing the binding. A socket not yet bound may be bound by
// anyone, but changing or removing a binding needs CAP_NET_RAW. Pass lock as false only when the
// socket lock is already held, as taking it again here would deadlock.
int sock_bindtoindex(sock *sk, int ifindex, bool lock)
{
	if (sk->bound_dev_if && !sock_ns_capable(sk, sk->net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (ifindex < 0)
		return -EINVAL;
	if (lock)
		lock_sock_nested(sk, 0);
	// The new index must be in place before the protocol rehashes, since the hook works from the
	// sock. The cached route is then dropped because it may lead out through another device.
	sk->bound_dev_if = ifindex;
	if (sk->prot->rehash)
		sk->prot->rehash(sk);
	sock_dst_reset(sk);
	if (lock)
		release_sock(sk);
	return 0;
}

// Options handled by the first switch return from it, so only the others reach the shared int copy
// below. Each case does its own permission checks and locking; the socket lock is not held on
// entry.
int sock_generic_setsockopt(socket *s, int level, int optname, sockopt_pointer optval,
			    unsigned optlen)
{
	sock *sk = s->sk;
	if (level != SOL_SOCKET)
		return -ENOPROTOOPT;
	/* Options that take something other than one integer. */
	switch (optname) {
	case SO_BINDTODEVICE:
		return bind_to_device_name(sk, optval, optlen);
	case SO_ATTACH_FILTER: {
		if (optlen != sizeof(bpf_classic_descriptor))
			return -EINVAL;
		bpf_classic_descriptor desc;
		TRY(copy_from_option(&desc, optval, sizeof(desc)));
		// The filter is exchanged under the socket lock, and the descriptor is copied in
		// beforehand so that a fault on user memory is not taken while holding it.
		lock_sock_nested(sk, 0);
		int err = sk_attach_filter(&desc, sk);
		release_sock(sk);
		return err;
	}
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		return set_timeout(&sk->rcvtimeo, optval, optlen, optname == SO_RCVTIMEO_OLD);
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		return set_timeout(&sk->sndtimeo, optval, optlen, optname == SO_SNDTIMEO_OLD);
	case SO_LINGER: {
		sock_linger l;
		if (optlen < sizeof(l))
			return -EINVAL;
		TRY(copy_from_option(&l, optval, sizeof(l)));
		// Switching lingering off clears only the flag; the stored time stays and is still
		// reported on reading.
		if (!l.onoff) {
			sock_reset_flag(sk, SOCK_FLAG_LINGER);
			return 0;
		}
		// The unsigned comparison also catches negative seconds, which become very large and so
		// mean lingering without limit. The same sentinel is recognised again when the option is
		// read.
		if (unsigned(l.seconds) >= unsigned(SLEEP_FOREVER / HZ))
			sk->lingertime = int(SLEEP_FOREVER);
		else
			sk->lingertime = l.seconds * HZ;
		sock_set_flag(sk, SOCK_FLAG_LINGER);
		return 0;
	}
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		return set_timestamping(sk, optval, optlen, optname == SO_TIMESTAMPING_NEW);
	case SO_MAX_PACING_RATE: {
		/* A 32-bit ceiling (all ones: unlimited) or a 64-bit one. Any ceiling makes the
		 * protocol space its departures, as no queue below does. */
		u64 rate;
		if (optlen >= sizeof(u64)) {
			TRY(copy_from_option(&rate, optval, sizeof(rate)));
		} else if (optlen >= sizeof(u32)) {
			u32 r32;
			TRY(copy_from_option(&r32, optval, sizeof(r32)));
			// All ones in the short form is widened to all ones in 64 bits, so unlimited stays
			// unlimited and does not become a ceiling of 4294967295.
			rate = r32 == ~0u ? ~0ull : r32;
		} else {
			return -EINVAL;
		}
		lock_sock_nested(sk, 0);
		// Only SOCK_PACING_NONE is replaced, so a pacing method already chosen is kept. The
		// current rate is also pulled down to the new ceiling: 5000000 under a ceiling of 1000000
		// becomes 1000000. Lifting the ceiling does not raise it again.
		if (rate != ~0ull && sk->pacing_status == SOCK_PACING_NONE)
			sk->pacing_status = SOCK_PACING_NEEDED;
		sk->max_pacing_rate = rate;
		if (sk->pacing_rate > rate)
			sk->pacing_rate = rate;
		release_sock(sk);
		return 0;
	}
	case SO_TXTIME: {
		if (optlen != sizeof(sock_txtime))
			return -EINVAL;
		sock_txtime t;
		TRY(copy_from_option(&t, optval, sizeof(t)));
		// Clock id 1 is open to everyone; the others need the network-admin capability. Only the
		// two lowest flag bits are accepted.
		if (t.clockid != 1 && !net_admin(sk))
			return -EPERM;
		if (t.flags & ~3u)
			return -EINVAL;
		sk->txtime = t;
		sock_set_flag(sk, SOCK_FLAG_TXTIME);
		return 0;
	}
	default:
		break;
	}
	int val;
	if (optlen < sizeof(int))
		return -EINVAL;
	// A longer option is accepted, but only its first int is read.
	TRY(copy_from_option(&val, optval, sizeof(val)));
	bool valbool = val != 0;
	switch (optname) {
	case SO_DEBUG:
		if (val && !net_admin(sk))
			return -EACCES;
		sock_valbool_flag(sk, SOCK_FLAG_DEBUG, valbool);
		return 0;
	case SO_REUSEADDR:
		// One byte holds both reuse settings: the high half for SO_REUSEADDR, the low half for
		// SO_REUSEPORT. Each case rewrites only its half, so setting the address flag on 0x01
		// gives 0x11, and both then read back as 1.
		sk->reuse = u8((sk->reuse & 0x0f) | (valbool ? 0x10 : 0));
		return 0;
	case SO_REUSEPORT:
		sk->reuse = u8((sk->reuse & 0xf0) | (valbool ? 1 : 0));
		return 0;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_FLAG_LOCALROUTE, valbool);
		// A route picked under the old rule may still be cached, so it is dropped and looked up
		// anew.
		sock_dst_reset(sk);
		return 0;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_FLAG_BROADCAST, valbool);
		return 0;
	case SO_SNDBUF:
	case SO_SNDBUFFORCE:
	case SO_RCVBUF:
	case SO_RCVBUFFORCE:
		return set_buffer(sk, optname, val);
	case SO_KEEPALIVE:
		// The protocol hook runs before the flag changes, so it can still see from
		// SOCK_FLAG_KEEPOPEN whether keepalive was on.
		if (sk->prot->keepalive)
			sk->prot->keepalive(sk, valbool);
		sock_valbool_flag(sk, SOCK_FLAG_KEEPOPEN, valbool);
		return 0;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_FLAG_URGINLINE, valbool);
		return 0;
	case SO_NO_CHECK:
		sk->no_check_tx = valbool;
		return 0;
	case SO_PRIORITY:
		// The unsigned comparison sends negative priorities to the capability check as well: -1
		// becomes 4294967295, well above 6.
		if (u32(val) > 6 && !net_raw_or_admin(sk))
			return -EPERM;
		sk->priority = u32(val);
		return 0;
	case SO_BSDCOMPAT:
		return 0;
	case SO_PASSCRED:
		sk->passcred = valbool;
		return 0;
	case SO_PASSPIDFD:
		sk->passpidfd = valbool;
		return 0;
	case SO_PASSRIGHTS:
		sk->passrights = valbool;
		return 0;
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMPNS_NEW:
		if (valbool) {
			sock_valbool_flag(sk, SOCK_FLAG_TSTAMP_NEW,
					  optname == SO_TIMESTAMP_NEW ||
					      optname == SO_TIMESTAMPNS_NEW);
			sock_valbool_flag(sk, SOCK_FLAG_RCVTSTAMPNS,
					  optname == SO_TIMESTAMPNS_OLD ||
					      optname == SO_TIMESTAMPNS_NEW);
			sock_set_flag(sk, SOCK_FLAG_RCVTSTAMP);
			timestamp_switch(sk, true);
		} else {
			sock_reset_flag(sk, SOCK_FLAG_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_FLAG_RCVTSTAMPNS);
			// SO_TIMESTAMPING may still want receive stamps, so the socket leaves the shared count
			// only if that option does not need them.
			timestamp_switch(sk, sock_flag(sk, SOCK_FLAG_TSTAMP_RX_SOFTWARE));
		}
		return 0;
	case SO_RCVLOWAT: {
		// A negative mark means as much as possible and becomes the largest int. Without a family
		// hook, 0 is stored as 1, so that a reader always waits for at least one byte.
		if (val < 0)
			val = INT_LIMIT;
		if (s->ops->set_rcvlowat)
			return s->ops->set_rcvlowat(sk, val);
		sk->rcvlowat = val ? val : 1;
		return 0;
	}
	case SO_DETACH_FILTER: {
		lock_sock_nested(sk, 0);
		int err = sk_detach_filter(sk);
		release_sock(sk);
		return err;
	}
	case SO_LOCK_FILTER:
		// The lock works one way: once set, clearing it gives -EPERM, while setting it again is
		// harmless.
		if (sock_flag(sk, SOCK_FLAG_FILTER_LOCKED) && !valbool)
			return -EPERM;
		sock_valbool_flag(sk, SOCK_FLAG_FILTER_LOCKED, valbool);
		return 0;
	case SO_MARK:
		if (!net_raw_or_admin(sk))
			return -EPERM;
		// The mark can influence routing, so a change drops the cached route; setting the same
		// mark keeps it.
		if (sk->mark != u32(val)) {
			sk->mark = u32(val);
			sock_dst_reset(sk);
		}
		return 0;
	case SO_RCVMARK:
		sock_valbool_flag(sk, SOCK_FLAG_RCVMARK, valbool);
		return 0;
	case SO_RCVPRIORITY:
		sock_valbool_flag(sk, SOCK_FLAG_RCVPRIORITY, valbool);
		return 0;
	case SO_RXQ_OVFL:
		sock_valbool_flag(sk, SOCK_FLAG_RXQ_OVFL, valbool);
		return 0;
	case SO_WIFI_STATUS:
		sock_valbool_flag(sk, SOCK_FLAG_WIFI_STATUS, valbool);
		return 0;
	case SO_PEEK_OFF:
		if (!s->ops->set_peek_off)
			return -EOPNOTSUPP;
		return s->ops->set_peek_off(sk, val);
	case SO_NOFCS:
		sock_valbool_flag(sk, SOCK_FLAG_NOFCS, valbool);
		return 0;
	case SO_SELECT_ERR_QUEUE:
		sock_valbool_flag(sk, SOCK_FLAG_SELECT_ERR_QUEUE, valbool);
		return 0;
	case SO_BUSY_POLL:
	case SO_INCOMING_CPU:
		if (val < 0)
			return -EINVAL;
		return 0;
	case SO_ZEROCOPY:
		if (!(s->flags & (1ul << SOCKET_SUPPORT_ZC)))
			return -EOPNOTSUPP;
		if (val < 0 || val > 1)
			return -EINVAL;
		sock_valbool_flag(sk, SOCK_FLAG_ZEROCOPY, valbool);
		return 0;
	case SO_BINDTOIFINDEX:
		if (val) {
			rcu_read_lock();
			bool found = netdev_lookup_index_rcu(sk->net, val) != nullptr;
			rcu_read_unlock();
			if (!found)
				return -ENODEV;
		}
		return sock_bindtoindex(sk, val, true);
	case SO_BUF_LOCK:
		if (val & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK))
			return -EINVAL;
		// Only the two buffer lock bits are replaced; other bits in userlocks survive.
		sk->userlocks = u8((sk->userlocks & ~(SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)) | val);
		return 0;
	case SO_RESERVE_MEM:
		if (val < 0)
			return -EINVAL;
		return sk->prot->memory.allocated ? 0 : -EOPNOTSUPP;
	case SO_TXREHASH:
		if (val < -1 || val > 1)
			return -EINVAL;
		// The field is an unsigned byte, so -1 is kept as 0xff and turned back into -1 on reading.
		sk->txrehash = u8(val < 0 ? 0xff : val);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

// Here optlen is both input and output: it brings the room in the user's buffer and takes back the
// size written. Cases that break out of the switch leave an int in v for the shared ending, and
// the others return their own result.
int sock_generic_getsockopt(socket *s, int level, int optname, char *optval, int *optlen)
{
	sock *sk = s->sk;
	if (level != SOL_SOCKET)
		return -ENOPROTOOPT;
	int len;
	if (_copy_from_user(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	int v = 0;
	switch (optname) {
	case SO_DEBUG:
		v = sock_flag(sk, SOCK_FLAG_DEBUG);
		break;
	case SO_DONTROUTE:
		v = sock_flag(sk, SOCK_FLAG_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v = sock_flag(sk, SOCK_FLAG_BROADCAST);
		break;
	case SO_SNDBUF:
		v = sk->sndbuf;
		break;
	case SO_RCVBUF:
		v = sk->rcvbuf;
		break;
	case SO_REUSEADDR:
		v = sk->reuse >> 4;
		break;
	case SO_REUSEPORT:
		v = sk->reuse & 1;
		break;
	case SO_KEEPALIVE:
		v = sock_flag(sk, SOCK_FLAG_KEEPOPEN);
		break;
	case SO_TYPE:
		v = sk->type;
		break;
	case SO_PROTOCOL:
		v = sk->protocol;
		break;
	case SO_DOMAIN:
		v = sk->family;
		break;
	case SO_ERROR:
		// The pending error is negated to give the user a positive number. Only if there is none
		// is the soft error taken, and the exchange with 0 makes sure that each soft error is
		// reported once.
		v = -sock_error(sk);
		if (!v)
			v = __atomic_exchange_n(&sk->err_soft, 0, __ATOMIC_ACQ_REL);
		break;
	case SO_OOBINLINE:
		v = sock_flag(sk, SOCK_FLAG_URGINLINE);
		break;
	case SO_NO_CHECK:
		v = sk->no_check_tx;
		break;
	case SO_PRIORITY:
		v = int(sk->priority);
		break;
	case SO_LINGER: {
		sock_linger l = {sock_flag(sk, SOCK_FLAG_LINGER),
				 sk->lingertime == int(SLEEP_FOREVER) ? int(SLEEP_FOREVER / HZ)
								      : sk->lingertime / HZ};
		return put_option(optval, optlen, len, &l, sizeof(l));
	}
	case SO_BSDCOMPAT:
		v = 0;
		break;
	case SO_TIMESTAMP_OLD:
		v = sock_flag(sk, SOCK_FLAG_RCVTSTAMP) && !sock_flag(sk, SOCK_FLAG_TSTAMP_NEW) &&
		    !sock_flag(sk, SOCK_FLAG_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS_OLD:
		v = sock_flag(sk, SOCK_FLAG_RCVTSTAMPNS) && !sock_flag(sk, SOCK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMP_NEW:
		v = sock_flag(sk, SOCK_FLAG_RCVTSTAMP) && sock_flag(sk, SOCK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPNS_NEW:
		v = sock_flag(sk, SOCK_FLAG_RCVTSTAMPNS) && sock_flag(sk, SOCK_FLAG_TSTAMP_NEW);
		break;
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW: {
		// A caller with room for a single int gets just the flags, as put_option cuts the pair;
		// the second word is fixed at -1.
		int rec[2] = {sk->tsflags, -1};
		return put_option(optval, optlen, len, rec, sizeof(rec));
	}
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
		return get_timeout(sk->rcvtimeo, optval, optlen, len, optname == SO_RCVTIMEO_OLD);
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
		return get_timeout(sk->sndtimeo, optval, optlen, len, optname == SO_SNDTIMEO_OLD);
	case SO_RCVLOWAT:
		v = sk->rcvlowat;
		break;
	case SO_SNDLOWAT:
		v = 1;
		break;
	case SO_PASSCRED:
		v = sk->passcred;
		break;
	case SO_PASSPIDFD:
		v = sk->passpidfd;
		break;
	case SO_PASSRIGHTS:
		v = sk->passrights;
		break;
	case SO_PEERCRED: {
		sock_ucred u = peer_credentials(sk);
		return put_option(optval, optlen, len, &u, sizeof(u));
	}
	case SO_PEERPIDFD:
		return peer_pidfd(sk, optval, optlen, len);
	case SO_PEERNAME: {
		if (!s->ops->getname)
			return -ENOTCONN;
		sock_address addr;
		int alen = s->ops->getname(s, &addr, 2);
		if (alen < 0)
			return -ENOTCONN;
		// An address that does not fit is refused, not truncated.
		if (len < alen)
			return -EINVAL;
		return put_option(optval, optlen, len, &addr, alen);
	}
	case SO_ACCEPTCONN:
		v = sk->state == 10; /* listening */
		break;
	case SO_MARK:
		v = int(sk->mark);
		break;
	case SO_RCVMARK:
		v = sock_flag(sk, SOCK_FLAG_RCVMARK);
		break;
	case SO_RCVPRIORITY:
		v = sock_flag(sk, SOCK_FLAG_RCVPRIORITY);
		break;
	case SO_RXQ_OVFL:
		v = sock_flag(sk, SOCK_FLAG_RXQ_OVFL);
		break;
	case SO_WIFI_STATUS:
		v = sock_flag(sk, SOCK_FLAG_WIFI_STATUS);
		break;
	case SO_PEEK_OFF:
		if (!s->ops->set_peek_off)
			return -EOPNOTSUPP;
		v = sk->peek_off;
		break;
	case SO_NOFCS:
		v = sock_flag(sk, SOCK_FLAG_NOFCS);
		break;
	case SO_BINDTODEVICE: {
		char name[IFNAMSIZ] = {};
		int n = 0;
		if (sk->bound_dev_if) {
			rcu_read_lock();
			net_device *dev = netdev_lookup_index_rcu(sk->net, sk->bound_dev_if);
			if (dev) {
				netdev_copy_name_stable(name, dev);
				// The size includes the terminator, so a device named eth0 needs 5 bytes. An
				// unbound socket leaves it at 0 and reports an empty value, while a bound device
				// that has since gone gives -ENODEV.
				n = int(strlen(name)) + 1;
			}
			rcu_read_unlock();
			if (!dev)
				return -ENODEV;
		}
		if (n && len < n)
			return -EINVAL;
		return put_option(optval, optlen, len, name, n);
	}
	case SO_BINDTOIFINDEX:
		v = sk->bound_dev_if;
		break;
	case SO_ATTACH_FILTER:
		return get_filter(sk, optval, optlen, len);
	case SO_LOCK_FILTER:
		v = sock_flag(sk, SOCK_FLAG_FILTER_LOCKED);
		break;
	case SO_BPF_EXTENSIONS:
		v = 0;
		break;
	case SO_SELECT_ERR_QUEUE:
		v = sock_flag(sk, SOCK_FLAG_SELECT_ERR_QUEUE);
		break;
	case SO_BUSY_POLL:
	case SO_INCOMING_CPU:
		v = 0;
		break;
	case SO_MAX_PACING_RATE: {
		/* The 64-bit form when there is room for it, else capped at 32 bits. */
		u64 rate = sk->max_pacing_rate;
		if (len >= int(sizeof(u64)))
			return put_option(optval, optlen, len, &rate, sizeof(rate));
		// With 4 bytes of room, a rate of 5000000000 reads as 4294967295. That equals the short
		// form of unlimited, so writing it back would lift the ceiling.
		u32 r32 = rate > ~0u ? ~0u : u32(rate);
		return put_option(optval, optlen, len, &r32, sizeof(r32));
	}
	case SO_COOKIE: {
		u64 c = sock_cookie_of(sk);
		return put_option(optval, optlen, len, &c, sizeof(c));
	}
	case SO_NETNS_COOKIE: {
		u64 c = net_namespace_cookie(sk->net);
		return put_option(optval, optlen, len, &c, sizeof(c));
	}
	case SO_ZEROCOPY:
		v = sock_flag(sk, SOCK_FLAG_ZEROCOPY);
		break;
	case SO_TXTIME:
		return put_option(optval, optlen, len, &sk->txtime, sizeof(sk->txtime));
	case SO_BUF_LOCK:
		v = sk->userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
		break;
	case SO_RESERVE_MEM:
		v = int(sk->reserved_mem);
		break;
	case SO_TXREHASH:
		v = sk->txrehash == 0xff ? -1 : sk->txrehash;
		break;
	default:
		return -ENOPROTOOPT;
	}
	// This applies to lengths of 1 to 3 with a value that fits a byte: 1 read into 2 bytes sends
	// one byte and reports length 1. A length of 0 skips this and ends with nothing copied but a
	// reported length of 0.
	if (len < int(sizeof(int)) && len > 0 && v >= 0 && v <= 255) {
		/* A short buffer takes a byte of a small value. */
		u8 b = u8(v);
		return put_option(optval, optlen, len, &b, 1);
	}
	return put_option(optval, optlen, len, &v, sizeof(v));
}

// Each registration stands alone: a failure is logged and the next one is still tried, so
// networking comes up even if some settings are absent.
void net_core_sysctls_init(void)
{
	if (!net_sysctl_register(&init_net, "net/core", net_core_global_table,
				 ARRAY_SIZE(net_core_global_table)))
		_printk(KERN_ERR "net: the net/core settings could not be made\n");
	if (!net_sysctl_register(&init_net, "net/core", net_ratelimit_table, 2))
		_printk(KERN_ERR "net: the net/core message settings could not be made\n");
	if (register_pernet_subsys(&net_core_pernet_ops))
		_printk(KERN_ERR "net: the per-namespace net/core settings could not be made\n");
}

} // extern "C"
