/*
 * The flow-label manager: leases of IPv6 flow labels taken by sockets
 * through option 32 of level 41 (a given label or a free one, exclusive
 * or shared with the same process, the same user or anyone), kept in one
 * global hash of 256 buckets, surviving their last socket for a linger
 * time, collected by a timer, and listed in /proc/net/ip6_flowlabel.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/ipv6.h>
#include <norva/jiffies.h>
#include <norva/kernel.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/timer.h>
#include <norva/user_copy.h>

#include "ipv6_internal.h"
#include "ipv6_sock.h"

namespace
{

// Hands out and ages leases of 20-bit flow labels. A lease is a link in the socket's own list that
// holds one use of an entry in the global table. A get request builds a candidate entry first,
// then joins an entry with the same label and namespace or interns the candidate. Giving a lease
// back drops its use; at zero users the entry stays until its expiry, when the timer collects it.
// Table changes go under table_lock while lookups walk under RCU, so published entries and links
// are freed after a grace period. flowlabel_start sets up the timer and has to run before the
// first lease.
constexpr u8 IPV6_FL_A_GET = 0, IPV6_FL_A_PUT = 1, IPV6_FL_A_RENEW = 2;
constexpr u8 IPV6_FL_S_NONE = 0, IPV6_FL_S_EXCL = 1, IPV6_FL_S_PROCESS = 2, IPV6_FL_S_USER = 3,
	     IPV6_FL_S_ANY = 255;
constexpr u16 IPV6_FL_F_CREATE = 1, IPV6_FL_F_EXCL = 2, IPV6_FL_F_REFLECT = 4, IPV6_FL_F_REMOTE = 8;
constexpr u32 LABEL_MASK = 0xfffff;
constexpr int FL_MIN_LINGER = 6, FL_MAX_LINGER = 150;
constexpr int FL_MAX_SIZE = 8192, FL_MAX_PER_SOCK = 32, FL_MAX_PER_NET = 3072;
constexpr u32 FL_HASH_SIZE = 256;
constexpr u8 PROTO_TCP = 6;

// The layout shared with the caller of the socket option: 16 + 4 + 1 + 1 + 2 + 2 + 2 + 4 = 32
// bytes. The asserts below pin it, because a drawn label is written back at the offset of label
// alone. Control messages with extension headers may follow the 32 bytes.
struct flowlabel_request {
	in6_addr dst;
	be32 label;
	u8 action;
	u8 share;
	u16 flags;
	// Both times are in seconds here; the entry keeps ticks.
	u16 expires;
	u16 linger;
	u32 pad;
};
static_assert(sizeof(flowlabel_request) == 32);
static_assert(__builtin_offsetof(flowlabel_request, action) == 20);

} // namespace

struct flowlabel_entry {
	flowlabel_entry *bucket_next;
	be32 label;
	// One use for each link and for each lookup in progress. Zero does not free the entry; it
	// starts the linger time.
	atomic_t users;
	in6_addr dst;
	// Set before the entry enters the table and unchanged after that. Null when the lease carries
	// no headers.
	ipv6_tx_options *opt;
	// A length in ticks, whereas last_used and expires are points in jiffies.
	unsigned long linger;
	rcu_callback rcu;
	u8 share;
	u32 owner; /* the process id (PROCESS) or effective user id (USER) */
	unsigned long last_used;
	unsigned long expires;
	net_namespace *net;
};

/* One lease of a socket; holds one use of its entry. */
struct flowlabel_link {
	flowlabel_link *next;
	flowlabel_entry *fl;
	// Readers walk a socket's list under RCU, so an unlinked lease waits for a grace period before
	// its memory goes.
	rcu_callback rcu;
};

namespace
{

// Chains are changed under table_lock; lookup_get and proc_show walk them with just the RCU read
// lock.
constinit flowlabel_entry *table[FL_HASH_SIZE];
constinit DEFINE_SPINLOCK(table_lock);
constinit int total_entries;
timer_list gc_timer; /* set up by the start-up */
constinit bool gc_ready;

/* Entries that are not shared with anyone or carry options: while there are any, the send
 * paths accept a label only from a socket that holds it. */
constinit atomic_t owned_entries = ATOMIC_INIT(0);

// Share and options are fixed before intern, so the answer is the same when intern counts the
// entry and when collect takes it off owned_entries again.
bool entry_is_owned(const flowlabel_entry *fl)
{
	return fl->share == IPV6_FL_S_EXCL || fl->share == IPV6_FL_S_PROCESS ||
	       fl->share == IPV6_FL_S_USER || fl->opt;
}

// The low 8 bits of the label in host order: label 0x12345 goes to bucket 0x45. The namespace
// plays no part, so walkers have to compare it as well.
u32 bucket_of(be32 label)
{
	return be32_to_cpu(label) & (FL_HASH_SIZE - 1);
}

void entry_free_rcu(rcu_callback *head)
{
	flowlabel_entry *fl = record_of(head, flowlabel_entry, rcu);
	// The headers lie in the same block as their record, so one kfree releases both.
	kfree(fl->opt);
	kfree(fl);
}

/* An entry that never went into the table. */
void entry_discard(flowlabel_entry *fl)
{
	if (fl)
		kfree(fl->opt);
	kfree(fl);
}

void link_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, flowlabel_link, rcu));
}

/* Linger and expiry in ticks: 0 refuses (above 150 s without privilege). */
unsigned long flowlabel_linger_ticks(net_namespace *net, unsigned seconds)
{
	// Short times are raised, not refused: 0 or 3 seconds become 6. That leaves 0 free to mean a
	// refusal.
	if (seconds < unsigned(FL_MIN_LINGER))
		return FL_MIN_LINGER * HZ;
	if (seconds > unsigned(FL_MAX_LINGER) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return 0;
	return seconds * HZ;
}

// Extends an entry and never shortens it. With a stored linger of 60 s, a request for linger 20
// and expiry 10 keeps the 60, raises the expiry to 60 and sets expires to now + 60 s, unless it
// already lies later. Both times are checked before the lock, so a refusal changes nothing.
int flowlabel_renew(flowlabel_entry *fl, unsigned linger, unsigned expires)
{
	unsigned long l = flowlabel_linger_ticks(fl->net, linger),
		      e = flowlabel_linger_ticks(fl->net, expires);
	if (!l || !e)
		return -EPERM;
	spin_lock_bh(&table_lock);
	fl->last_used = jiffies;
	if (l > fl->linger)
		fl->linger = l;
	if (e < fl->linger)
		e = fl->linger;
	if (time_before(fl->expires, fl->last_used + e))
		fl->expires = fl->last_used + e;
	spin_unlock_bh(&table_lock);
	return 0;
}

// Moves the timer to an earlier time or starts it, but does not push it back: a timer due in 10 s
// stays when an entry expires in 60. The run at 10 s then sets the next time itself.
void gc_arm(unsigned long when)
{
	if (!timer_pending(&gc_timer) || time_before(when, gc_timer.expires))
		(void)mod_timer(&gc_timer, when);
}

void release(flowlabel_entry *fl)
{
	spin_lock_bh(&table_lock);
	fl->last_used = jiffies;
	if (atomic_dec_and_test(&fl->users)) {
		// The linger counts from this last use. An entry with linger 6 s whose expires is 2 s away
		// lives 6 s more; one with 20 s left keeps its 20.
		unsigned long ttd = fl->last_used + fl->linger;
		if (time_after(ttd, fl->expires))
			fl->expires = ttd;
		gc_arm(fl->expires);
	}
	spin_unlock_bh(&table_lock);
}

/* Frees every entry of net without users when purge is set, else the expired ones. */
void collect(net_namespace *purge_net)
{
	unsigned long now = jiffies, sched = 0;
	bool pending = false;
	spin_lock_bh(&table_lock);
	for (u32 b = 0; b < FL_HASH_SIZE; b++) {
		flowlabel_entry **pp = &table[b];
		while (flowlabel_entry *fl = *pp) {
			// Entries in use are passed over whatever their expiry; release arms the timer when
			// their last use goes.
			if (atomic_read(&fl->users) == 0 && (!purge_net || fl->net == purge_net)) {
				unsigned long ttd = fl->last_used + fl->linger;
				if (time_after(ttd, fl->expires))
					fl->expires = ttd;
				if (purge_net || !time_before(now, fl->expires)) {
					*pp = fl->bucket_next;
					total_entries--;
					ipv6_net(fl->net)->flowlabel_entries--;
					if (entry_is_owned(fl))
						atomic_dec(&owned_entries);
					call_rcu(&fl->rcu, entry_free_rcu);
					// pp already points at the successor after the unlink, so stepping on would
					// skip an entry.
					continue;
				}
				// The earliest expiry among the idle entries that stay becomes the next run.
				if (!pending || time_before(fl->expires, sched))
					sched = fl->expires;
				pending = true;
			}
			pp = &fl->bucket_next;
		}
	}
	if (!pending && total_entries)
		sched = now + FL_MAX_LINGER;
	if (pending || total_entries)
		(void)mod_timer(&gc_timer, sched);
	spin_unlock_bh(&table_lock);
}

void gc_expired(timer_list *)
{
	collect(nullptr);
}

/* The entry of label in net with a use taken, or none. */
flowlabel_entry *lookup_get(net_namespace *net, be32 label)
{
	rcu_read_lock();
	for (flowlabel_entry *fl = load_once(table[bucket_of(label)]); fl;
	     fl = load_once(fl->bucket_next))
		if (fl->label == label && fl->net == net) {
			// A count of zero means the entry is lingering and may be collected at any moment, so
			// it is not revived here. intern can do that, since it holds table_lock as collect
			// does.
			if (atomic_inc_not_zero(&fl->users)) {
				rcu_read_unlock();
				return fl;
			}
			break;
		}
	rcu_read_unlock();
	return nullptr;
}

// Takes no use: the entry is held by the link found, and so just as long as that lease stays on
// the socket.
flowlabel_link *socket_link(ipv6_sock_info *np, be32 label)
{
	for (flowlabel_link *l = load_once(np->flowlabel_list); l; l = load_once(l->next))
		if (l->fl->label == label)
			return l;
	return nullptr;
}

int socket_leases(ipv6_sock_info *np)
{
	int n = 0;
	for (flowlabel_link *l = np->flowlabel_list; l; l = l->next)
		n++;
	return n;
}

// Fewer than 32 entries in all let anyone in. Beyond that, an unprivileged socket needs more free
// room once it holds a lease: with 4200 entries room is 3992, enough for a first lease (2048) but
// not for a second (4096). Privilege lifts these limits, but not the total of 8192.
bool memory_check(net_namespace *net, ipv6_sock_info *np)
{
	int room = FL_MAX_SIZE - total_entries;
	if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
		return true;
	int count = socket_leases(np);
	int in_net = ipv6_net(net)->flowlabel_entries;
	return room > 0 && (ns_capable(net->user_ns, CAP_NET_ADMIN) ||
			    (count < FL_MAX_PER_SOCK && room >= (count ? 4096 : 2048) &&
			     in_net < FL_MAX_PER_NET));
}

/* The extension headers a lease carries: olen bytes of control messages after the request,
 * parsed as a send's are. Only headers that precede a routing header are allowed; none of
 * them gives no options. */
int lease_options(sock *sk, flowlabel_entry *fl, sockopt_pointer optval, int olen)
{
	// The control messages are copied right behind the record in one block, so the parser reads
	// kernel memory and a single kfree frees it all.
	auto *opt = static_cast<ipv6_tx_options *>(
	    kzalloc(sizeof(ipv6_tx_options) + u32(olen), GFP_KERNEL));
	if (!opt)
		return -ENOMEM;
	u8 *data = reinterpret_cast<u8 *>(opt + 1);
	sockopt_pointer after = {static_cast<u8 *>(optval.p) + sizeof(flowlabel_request),
				 optval.is_kernel};
	if (sockptr_copy_in(data, after, u32(olen))) {
		kfree(opt);
		return -EFAULT;
	}
	refcount_set(&opt->refcnt, 1);
	opt->tot_len = sizeof(*opt) + u32(olen);
	sock_message m = {};
	m.control = data;
	m.control_len = u32(olen);
	ipv6_flow_key flow = {};
	ipv6_send_params ipc;
	ipv6_send_params_init(&ipc, sk);
	int err = ipv6_dgram_send_cmsgs(sock_net(sk), sk, &m, &flow, opt, &ipc);
	// opt_flen counts the destination options that go after a routing header; those belong to a
	// single send, not to a lease.
	if (!err && opt->opt_flen)
		err = -EINVAL;
	// Messages that yield no headers are no error: err is 0 and fl->opt stays null, so the entry
	// does not count as owned on their account.
	if (err || !opt->opt_nflen) {
		kfree(opt);
		return err;
	}
	fl->opt = opt;
	return 0;
}

// Builds an entry outside the table with one use, which passes to the new link if the entry is
// interned. On failure it returns null with *err set and everything freed.
flowlabel_entry *flowlabel_create(sock *sk, const flowlabel_request *req, sockopt_pointer optval,
				  int olen, int *err)
{
	net_namespace *net = sock_net(sk);
	if (olen > 65536) {
		*err = -EINVAL;
		return nullptr;
	}
	auto *fl = static_cast<flowlabel_entry *>(kzalloc(sizeof(flowlabel_entry), GFP_KERNEL));
	if (!fl) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (olen > 0) {
		*err = lease_options(sk, fl, optval, olen);
		if (*err)
			goto fail;
	}
	// flowlabel_renew checks privilege through fl->net and compares against expires, so both are
	// set before the call.
	fl->net = net;
	fl->expires = jiffies;
	*err = flowlabel_renew(fl, req->linger, req->expires);
	if (*err)
		goto fail;
	fl->share = req->share;
	if (ipv6_addr_any(&req->dst) || ipv6_addr_v4mapped(&req->dst)) {
		*err = -EINVAL;
		goto fail;
	}
	fl->dst = req->dst;
	atomic_set(&fl->users, 1);
	switch (fl->share) {
	case IPV6_FL_S_EXCL:
	case IPV6_FL_S_ANY:
		break;
	case IPV6_FL_S_PROCESS:
		fl->owner = u32(get_current()->tgid);
		break;
	case IPV6_FL_S_USER:
		fl->owner = current_cred()->euid.val;
		break;
	// A share of IPV6_FL_S_NONE ends here too, so no entry in the table has it.
	default:
		*err = -EINVAL;
		goto fail;
	}
	fl->label = req->label & cpu_to_be32(LABEL_MASK);
	return fl;
fail:
	entry_discard(fl);
	return nullptr;
}

/* Puts fl into the table (a label of 0 is drawn), or returns the entry that has its label. */
flowlabel_entry *intern(net_namespace *net, flowlabel_entry *fl, be32 label)
{
	spin_lock_bh(&table_lock);
	if (!be32_to_cpu(label)) {
		for (;;) {
			// Draws until the label is nonzero and unused in this namespace. The lock is held from
			// the check to the insertion, so no one else can take the label in between.
			fl->label = cpu_to_be32(get_random_u32()) & cpu_to_be32(LABEL_MASK);
			if (!be32_to_cpu(fl->label))
				continue;
			bool taken = false;
			for (flowlabel_entry *e = table[bucket_of(fl->label)]; e;
			     e = e->bucket_next)
				taken = taken || (e->label == fl->label && e->net == net);
			if (!taken)
				break;
		}
	} else {
		for (flowlabel_entry *e = table[bucket_of(label)]; e; e = e->bucket_next)
			if (e->label == label && e->net == net) {
				// Another caller may have added the label since lookup_get, or the entry may be
				// lingering with no users. A plain increment is enough, as collect cannot run
				// under this lock.
				atomic_inc(&e->users);
				spin_unlock_bh(&table_lock);
				return e;
			}
	}
	fl->last_used = jiffies;
	u32 b = bucket_of(fl->label);
	fl->bucket_next = table[b];
	// Published last: a reader without the lock must find bucket_next and the other fields already
	// filled in.
	store_once(table[b], fl);
	total_entries++;
	ipv6_net_state *ns = ipv6_net(net);
	ns->flowlabel_entries++;
	if (entry_is_owned(fl))
		ns->flowlabel_exclusive = true;
	if (entry_is_owned(fl))
		atomic_inc(&owned_entries);
	spin_unlock_bh(&table_lock);
	return nullptr;
}

void link_to_socket(ipv6_sock_info *np, flowlabel_link *l, flowlabel_entry *fl)
{
	l->fl = fl;
	l->next = np->flowlabel_list;
	// The link is complete before it becomes visible to RCU readers. No lock is taken here, so the
	// caller must keep other changes to this socket's list away.
	store_once(np->flowlabel_list, l);
}

/* The share of an existing entry admits this caller. */
bool share_admits(const flowlabel_entry *fl, u8 share)
{
	// An exclusive entry admits no one, not even its holder, and the share asked for must equal
	// the entry's. A USER entry of uid 1000 refuses both a request for ANY and a USER request from
	// uid 1001.
	if (fl->share == IPV6_FL_S_EXCL || fl->share != share)
		return false;
	if (fl->share == IPV6_FL_S_PROCESS && fl->owner != u32(get_current()->tgid))
		return false;
	if (fl->share == IPV6_FL_S_USER && fl->owner != current_cred()->euid.val)
		return false;
	return true;
}

// Ends in one of three ways: the candidate is interned and linked, an existing entry is linked and
// the candidate discarded, or all is undone and an error returned. The use taken on an existing
// entry passes to the new link or goes back through release.
int get_lease(sock *sk, flowlabel_request *req, sockopt_pointer optval, int olen)
{
	void *user_req = optval.is_kernel ? nullptr : optval.p;
	net_namespace *net = sock_net(sk);
	ipv6_net_state *s = ipv6_net(net);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (req->flags & IPV6_FL_F_REFLECT) {
		if (s->flowlabel_consistency) {
			pr_info_ratelimited(
			    "Can not set IPV6_FL_F_REFLECT if flowlabel_consistency "
			    "sysctl is enable\n");
			return -EPERM;
		}
		if (sk->protocol != PROTO_TCP)
			return -ENOPROTOOPT;
		ipv6_set_flag(sk, IPV6_FLAG_REFLECT, true);
		return 0;
	}
	u32 label = be32_to_cpu(req->label);
	if (label & ~LABEL_MASK)
		return -EINVAL;
	// With state ranges on, the upper half of the label space cannot be requested: 0x7ffff passes,
	// 0x80000 does not.
	if (s->flowlabel_state_ranges && (label & 0x80000))
		return -ERANGE;
	int err;
	// Built even when the label may exist already, because its share, linger and expiry are the
	// terms compared and merged below. It also allocates with GFP_KERNEL, which must not happen
	// under the spinlock.
	flowlabel_entry *fl = flowlabel_create(sk, req, optval, olen, &err);
	if (!fl)
		return err;
	// A failed allocation is reported where the link is needed, so -ENOENT, -EEXIST and -EPERM
	// come before -ENOMEM.
	auto *l = static_cast<flowlabel_link *>(kzalloc(sizeof(flowlabel_link), GFP_KERNEL));
	flowlabel_entry *existing = nullptr;
	if (label) {
		if (flowlabel_link *have = socket_link(np, req->label)) {
			if (req->flags & IPV6_FL_F_EXCL) {
				err = -EEXIST;
				goto done;
			}
			existing = have->fl;
			// The socket's own lease keeps the count above zero, so a plain increment will do. The
			// socket then gets a second link to the same entry, and each put takes one away.
			atomic_inc(&existing->users);
		} else {
			existing = lookup_get(net, req->label);
		}
	}
	if (!existing) {
		err = -ENOENT;
		if (!(req->flags & IPV6_FL_F_CREATE))
			goto done;
		err = -ENOMEM;
		if (!l)
			goto done;
		err = -ENOBUFS;
		if (!memory_check(net, np))
			goto done;
		existing = intern(net, fl, req->label);
		if (!existing) {
			// The caller has to learn a drawn label; one it named itself it knows already.
			if (!label && user_req) {
				be32 chosen = fl->label;
				(void)_copy_to_user(
				    static_cast<u8 *>(user_req) +
					__builtin_offsetof(flowlabel_request, label),
				    &chosen, 4);
			}
			link_to_socket(np, l, fl);
			return 0;
		}
	}
	/* An existing entry: shared when its terms admit the caller. */
	err = -EEXIST;
	if (req->flags & IPV6_FL_F_EXCL)
		goto release_existing;
	err = -EPERM;
	if (!share_admits(existing, fl->share))
		goto release_existing;
	err = -ENOMEM;
	if (!l)
		goto release_existing;
	err = -ENOBUFS;
	if (socket_leases(np) >= FL_MAX_PER_SOCK && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		goto release_existing;
	spin_lock_bh(&table_lock);
	// The shared entry keeps the longer of both terms, so a newcomer cannot cut short what earlier
	// holders were granted.
	if (fl->linger > existing->linger)
		existing->linger = fl->linger;
	if (time_after(fl->expires, existing->expires))
		existing->expires = fl->expires;
	spin_unlock_bh(&table_lock);
	link_to_socket(np, l, existing);
	entry_discard(fl);
	return 0;
release_existing:
	release(existing);
done:
	entry_discard(fl);
	kfree(l);
	return err;
}

/* /proc/net/ip6_flowlabel. */
int proc_show(seq_file *m, void *)
{
	auto *net = static_cast<net_namespace *>(m->private_data);
	seq_puts(m, "Label S Owner  Users  Linger Expires  Dst                              Opt\n");
	unsigned long now = jiffies;
	rcu_read_lock();
	for (u32 b = 0; b < FL_HASH_SIZE; b++)
		for (flowlabel_entry *fl = load_once(table[b]); fl;
		     fl = load_once(fl->bucket_next)) {
			if (fl->net != net)
				continue;
			// The signed difference handles jiffies wrapping. Entries past their expiry but not
			// yet collected show 0.
			long until = long(fl->expires - now);
			int owner = fl->share == IPV6_FL_S_PROCESS || fl->share == IPV6_FL_S_USER
					? int(fl->owner)
					: 0;
			seq_printf(m, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n",
				   be32_to_cpu(fl->label), int(fl->share), owner,
				   atomic_read(&fl->users), long(fl->linger / HZ),
				   until > 0 ? until / long(HZ) : 0L, &fl->dst,
				   fl->opt ? int(fl->opt->opt_nflen) : 0);
		}
	rcu_read_unlock();
	return 0;
}

int net_init(net_namespace *net)
{
	if (net->proc_net &&
	    !proc_net_create_single_show("ip6_flowlabel", 0444, net->proc_net, proc_show, net))
		return -ENOMEM;
	return 0;
}

void net_exit(net_namespace *net)
{
	collect(net);
	if (net->proc_net)
		(void)remove_proc_entry("ip6_flowlabel", net->proc_net);
}

constinit pernet_ops flowlabel_net_ops = {
    .list = {},
    .init = net_init,
    .pre_exit = nullptr,
    .exit = net_exit,
    .id = nullptr,
    .size = 0,
};

} // namespace

extern "C" {

int flowlabel_mgr_set(sock *sk, sockopt_pointer optval, unsigned optlen)
{
	flowlabel_request req;
	if (optlen < sizeof(req))
		return -EINVAL;
	if (sockptr_copy_in(&req, optval, sizeof(req)))
		return -EFAULT;
	ipv6_sock_info *np = ipv6_sk(sk);
	net_namespace *net = sock_net(sk);
	switch (req.action) {
	case IPV6_FL_A_PUT: {
		if (req.flags & IPV6_FL_F_REFLECT) {
			if (sk->protocol != PROTO_TCP)
				return -ENOPROTOOPT;
			if (!ipv6_flag(sk, IPV6_FLAG_REFLECT))
				return -ESRCH;
			np->flow_label = be32{};
			ipv6_set_flag(sk, IPV6_FLAG_REFLECT, false);
			return 0;
		}
		// The link is found through the pointer that leads to it, so the first and later ones are
		// unlinked the same way.
		flowlabel_link **pp = &np->flowlabel_list;
		while (*pp && (*pp)->fl->label != req.label)
			pp = &(*pp)->next;
		flowlabel_link *l = *pp;
		if (!l)
			return -ESRCH;
		// The socket stops sending with a label it gave up; the traffic class bits above the label
		// stay.
		if ((np->flow_label & cpu_to_be32(LABEL_MASK)) == req.label)
			np->flow_label = cpu_to_be32(be32_to_cpu(np->flow_label) & ~LABEL_MASK);
		store_once(*pp, l->next);
		release(l->fl);
		call_rcu(&l->rcu, link_free_rcu);
		return 0;
	}
	case IPV6_FL_A_RENEW: {
		if (flowlabel_link *l = socket_link(np, req.label))
			return flowlabel_renew(l->fl, req.linger, req.expires);
		// A privileged caller may renew a lease it does not hold. lookup_get passes over entries
		// without users, so a lingering one gives -ESRCH.
		if (req.share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
			flowlabel_entry *fl = lookup_get(net, req.label);
			if (fl) {
				int err = flowlabel_renew(fl, req.linger, req.expires);
				release(fl);
				return err;
			}
		}
		return -ESRCH;
	}
	case IPV6_FL_A_GET:
		return get_lease(sk, &req, optval, int(optlen) - int(sizeof(req)));
	default:
		return -EINVAL;
	}
}

// Fills the request from one of three sources: the last received label, the reflected label, or
// the socket's lease for its current sending label. The first two set just the label field.
int flowlabel_mgr_get(sock *sk, void *request, int flags)
{
	auto *req = static_cast<flowlabel_request *>(request);
	ipv6_sock_info *np = ipv6_sk(sk);
	if (flags & IPV6_FL_F_REMOTE) {
		req->label = np->rcv_flowinfo & cpu_to_be32(LABEL_MASK);
		return 0;
	}
	if (ipv6_flag(sk, IPV6_FLAG_REFLECT)) {
		req->label = np->flow_label;
		return 0;
	}
	rcu_read_lock();
	for (flowlabel_link *l = load_once(np->flowlabel_list); l; l = load_once(l->next)) {
		flowlabel_entry *fl = l->fl;
		if (fl->label != (np->flow_label & cpu_to_be32(LABEL_MASK)))
			continue;
		// Renewals and releases change linger and expires together, so the lock gives a matching
		// pair.
		spin_lock_bh(&table_lock);
		req->label = fl->label;
		req->share = fl->share;
		long until = long(fl->expires - jiffies);
		req->expires = u16(until > 0 ? until / long(HZ) : 0);
		req->linger = u16(fl->linger / HZ);
		req->dst = fl->dst;
		spin_unlock_bh(&table_lock);
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return -ENOENT;
}

flowlabel_entry *flowlabel_socket_find(sock *sk, be32 label)
{
	// The traffic class may come along in the same word and must not spoil the comparison.
	label &= cpu_to_be32(LABEL_MASK);
	rcu_read_lock();
	for (flowlabel_link *l = load_once(ipv6_sk(sk)->flowlabel_list); l; l = load_once(l->next))
		if (l->fl->label == label && atomic_inc_not_zero(&l->fl->users)) {
			l->fl->last_used = jiffies;
			rcu_read_unlock();
			return l->fl;
		}
	rcu_read_unlock();
	return nullptr;
}

void flowlabel_release(flowlabel_entry *fl)
{
	release(fl);
}

// An entry in *out carries a use that the caller gives back with flowlabel_release. A result of 0
// with *out null means no label, or one the socket does not hold but may send: no owned entry
// exists anywhere, or this namespace has not had one.
int flowlabel_send_check(sock *sk, be32 flowinfo, flowlabel_entry **out)
{
	*out = nullptr;
	if ((flowinfo & cpu_to_be32(LABEL_MASK)) == be32{})
		return 0;
	*out = flowlabel_socket_find(sk, flowinfo);
	if (*out || !atomic_read(&owned_entries))
		return 0;
	return load_once(ipv6_net(sock_net(sk))->flowlabel_exclusive) ? -EINVAL : 0;
}

const in6_addr *flowlabel_destination(const flowlabel_entry *fl)
{
	return &fl->dst;
}

// Lease headers win in front of the routing header, the send's own count after it. A lease with 8
// bytes of hop-by-hop options and a send with 16 bytes of dst1opt give opt_nflen 8 and opt_flen
// 16. The result may be fl's record, send or space; space borrows the header pointers, so both
// sources must outlive it.
ipv6_tx_options *flowlabel_options_merge(ipv6_tx_options *space, flowlabel_entry *fl,
					 ipv6_tx_options *send)
{
	ipv6_tx_options *own = fl ? fl->opt : nullptr;
	if (!send || !send->opt_flen)
		return own ? own : send;
	if (own) {
		*space = {};
		space->tot_len = own->tot_len;
		space->hopopt = own->hopopt;
		space->dst0opt = own->dst0opt;
		space->srcrt = own->srcrt;
		space->opt_nflen = own->opt_nflen;
		space->dst1opt = send->dst1opt;
		space->opt_flen = send->opt_flen;
		return space;
	}
	if (!send->opt_nflen)
		return send;
	*space = {};
	space->tot_len = send->tot_len;
	space->dst1opt = send->dst1opt;
	space->opt_flen = send->opt_flen;
	return space;
}

void flowlabel_socket_release_all(sock *sk)
{
	ipv6_sock_info *np = ipv6_sk(sk);
	if (!np)
		return;
	flowlabel_link *l = np->flowlabel_list;
	// The list is emptied first, so new readers find no lease while the old links are being
	// released.
	store_once(np->flowlabel_list, nullptr);
	while (l) {
		flowlabel_link *next = l->next;
		release(l->fl);
		call_rcu(&l->rcu, link_free_rcu);
		l = next;
	}
}

int flowlabel_start(void)
{
	if (gc_ready)
		return 0;
	timer_setup(&gc_timer, gc_expired, 0);
	TRY(register_pernet_subsys(&flowlabel_net_ops));
	// Set after registration, so flowlabel_stop does nothing unless the start went through.
	gc_ready = true;
	return 0;
}

void flowlabel_stop(void)
{
	if (!gc_ready)
		return;
	// The namespace exit runs collect, which may set the timer again, so the timer is deleted
	// after it.
	unregister_pernet_subsys(&flowlabel_net_ops);
	(void)timer_delete_sync(&gc_timer);
	gc_ready = false;
}

} // extern "C"
