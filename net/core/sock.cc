/*
 * The protocol-side socket (norva/net.h): protocol records with their
 * caches and per-namespace in-use counts, allocation and release of
 * `sock`, the generic defaults and callbacks, the socket lock with its
 * backlog, send and receive buffers charged to the socket, option
 * memory, receive queueing through the socket filter, the error queue,
 * and the wake-ups and signals of sockets.
 */
#include <norva/bpf.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dst.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/filter.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mutex.h>
#include <norva/net.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/pid.h>
#include <norva/poll.h>
#include <norva/random.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sock_reuseport.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include "sock_internal.h"

extern "C" {
/* Buffer limits and defaults: room for 256 packets of 256 bytes with their overhead. */
constinit int sysctl_wmem_max = int(256 * skb_truesize_of(256));
constinit int sysctl_rmem_max = int(256 * skb_truesize_of(256));
constinit int sysctl_wmem_default = int(256 * skb_truesize_of(256));
constinit int sysctl_rmem_default = int(256 * skb_truesize_of(256));
constinit int sysctl_optmem_max_default = SOCK_OPTMEM_DEFAULT;
}

namespace
{

// Ties the per-namespace counter array to the slot range handed out by proto_register, so that
// each slot number is a valid index into inuse.
static_assert(sizeof(net_sock_stats::inuse) / sizeof(int) == PROTO_INUSE_NR);

// Guards both proto_list and proto_inuse_slots. The counters themselves are changed atomically
// without it.
constinit DEFINE_MUTEX(proto_list_mutex);
constinit list_head proto_list = LIST_HEAD_INIT(proto_list);
// Bit i is set while slot i belongs to a registered protocol. A u64 holds the map, so
// PROTO_INUSE_NR must not exceed 64.
constinit u64 proto_inuse_slots = 0;

void sock_def_wakeup(sock *sk)
{
	// sk->wq points into the socket, and sock_orphan can clear it at any moment. The pointer is
	// therefore read once under RCU, and null means that nobody is left to wake.
	rcu_read_lock();
	socket_wait *wq = rcu_dereference(sk->wq);
	if (wq && waitqueue_active(&wq->wait))
		wake_up_all(&wq->wait);
	rcu_read_unlock();
}

void sock_def_error_report(sock *sk)
{
	rcu_read_lock();
	socket_wait *wq = rcu_dereference(sk->wq);
	if (wq && waitqueue_active(&wq->wait))
		__wake_up(&wq->wait, TASK_INTERRUPTIBLE, 0, poll_key(POLL_EVENT_ERR));
	// Asynchronous listeners get their signal whether or not a task sleeps on the queue, so this
	// stands outside the waitqueue_active test.
	if (wq)
		sock_wake_async(wq, SOCK_WAKE_IO, POLL_REASON_ERR);
	rcu_read_unlock();
}

void sock_def_destruct(sock *) {}

void sk_free_rcu(rcu_callback *head)
{
	// Runs after a grace period, so RCU readers that found the socket earlier are done with it.
	// The choice between cache and kfree mirrors the one in sk_alloc and depends on prot->slab
	// still having the value it had then.
	sock *sk = record_of(head, sock, rcu);
	proto *prot = sk->prot;
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
}

/* The last of the socket's memory references went: destroy and free it. */
void __sk_free(sock *sk)
{
	// The protocol's destructor runs first, while the filter, the cached route and the peer
	// identity are still in place.
	if (sk->destruct)
		sk->destruct(sk);
	reuseport_leave(sk);
	sk_filter *filter = rcu_dereference_protected(sk->filter, true);
	if (filter) {
		sk->filter = nullptr;
		// The filter was charged to option memory when it was attached. The charge must go before
		// the leak check below, or each filtered socket would be reported.
		atomic_sub(int(sizeof(sk_filter)), &sk->omem_alloc);
		sk_filter_release(filter);
	}
	if (sk->dst_cache) {
		dst_release(sk->dst_cache);
		sk->dst_cache = nullptr;
	}
	if (sk->frag.pg) {
		folio_put(page_folio(sk->frag.pg));
		sk->frag.pg = nullptr;
	}
	if (atomic_read(&sk->omem_alloc))
		_printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected\n", __func__,
			atomic_read(&sk->omem_alloc));
	put_pid(sk->peer_pid);
	if (sk->peer_cred)
		cred_ref_drop(sk->peer_cred);
	// Only sockets that are not kernel sockets took a namespace reference in sk_alloc, so only
	// they give one back.
	if (!sk->kern_sock)
		net_namespace_put_deferred(sk->net);
	call_rcu(&sk->rcu, sk_free_rcu);
}

/* Waits for the socket lock; called and returning with the spin lock held. */
void wait_for_owner(sock *sk) NO_THREAD_SAFETY_ANALYSIS
{
	wait_entry wait;
	// The wait is exclusive, so that a release hands the lock to one waiter instead of waking them
	// all to compete for it.
	init_wait_entry(&wait, WAIT_EXCLUSIVE);
	for (;;) {
		(void)prepare_to_wait_exclusive(&sk->lock.wq, &wait, TASK_UNINTERRUPTIBLE);
		// The spin lock must be dropped to sleep, and the owner needs it to let go. Being queued
		// before it is dropped means that a release from here on finds this waiter.
		spin_unlock_bh(&sk->lock.slock);
		schedule();
		spin_lock_bh(&sk->lock.slock);
		// A wake-up is no promise of ownership: another task may have taken the socket before this
		// one got the spin lock back. Only a check under the spin lock ends the wait.
		if (!sock_owned_by_user(sk))
			break;
	}
	finish_wait(&sk->lock.wq, &wait);
}

/* Runs the backlog; the spin lock is held on entry and exit, dropped around each packet. */
void release_backlog(sock *sk) NO_THREAD_SAFETY_ANALYSIS
{
	while (skbuff *skb = sk->backlog.head) {
		// The whole chain is detached under the spin lock. Packets that arrive while it is
		// processed start a new chain, which the outer loop picks up, so arrival order is kept.
		sk->backlog.head = sk->backlog.tail = nullptr;
		spin_unlock_bh(&sk->lock.slock);
		do {
			skbuff *next = skb->next;
			// The packet is unlinked before it is handed over, because backlog_rcv may queue or
			// free it. That is also why next was read first.
			skb->next = nullptr;
			(void)sk->backlog_rcv(sk, skb);
			skb = next;
		} while (skb);
		spin_lock_bh(&sk->lock.slock);
	}
	// The length is cleared only once the backlog is empty, not per packet. Packets already
	// processed in this run go on counting against the limit in sock_add_backlog, so a fast sender
	// cannot keep the lock's owner in this loop for ever.
	sk->backlog.len = 0;
}

long sock_wait_for_wmem(sock *sk, long timeo)
{
	// Returns what is left of timeo, which is 0 once the time is up. It does not say why it
	// stopped: alloc_send_waiting tests errors, shutdown, room and signals again after each
	// return.
	wait_entry wait;
	init_wait_entry(&wait, 0);
	socket_wait *wq = sk->wq;
	if (!wq)
		return timeo;
	__atomic_fetch_and(&sk->sk_socket->flags, ~(1ul << SOCKWAIT_ASYNC_NOSPACE),
			   __ATOMIC_RELAXED);
	for (;;) {
		if (!timeo || signal_pending_check(get_current()))
			break;
		__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_NOSPACE, __ATOMIC_RELAXED);
		(void)prepare_to_wait_event(&wq->wait, &wait, TASK_INTERRUPTIBLE);
		// Room, shutdown and errors are tested after joining the wait queue. A wake-up that comes
		// between the test and schedule_timeout then makes the task runnable again and is not
		// lost.
		if (sk_wmem_alloc_get(sk) < sk->sndbuf)
			break;
		if ((sk->shutdown & SOCK_SEND_SHUTDOWN) || sk->err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(&wq->wait, &wait);
	return timeo;
}

/* Page fragments for the paged part of a send buffer. */
bool add_send_pages(skbuff *skb, u32 data_len, int max_page_order, gfp_mask gfp)
{
	// Fills fragments until data_len bytes are covered, but changes only nr_frags and truesize,
	// not the buffer's len or data_len. On failure the pages already attached stay in the
	// fragments, and the caller frees them with the buffer.
	u32 chunk_max = PAGE_SIZE << (max_page_order > 0 ? max_page_order : 0);
	skbuff_shared_info *sh = skb_shinfo(skb);
	while (data_len) {
		if (sh->nr_frags >= MAX_SKB_FRAGS)
			return false;
		unsigned order = 0;
		// Picks the smallest order that covers the rest, up to the maximum. With 4096-byte pages,
		// 10000 bytes and a maximum of 2, the order goes 0, 1, 2 and one piece of 16384 bytes
		// takes everything. With a maximum of 0 the pieces hold 4096, 4096 and 1808 bytes.
		while (order < unsigned(max_page_order) && (PAGE_SIZE << order) < data_len)
			order++;
		page *pg = alloc_pages(gfp, order);
		// A large block may be unavailable when memory is fragmented, so a single page is tried
		// before giving up. The loop then simply needs more fragments.
		if (!pg && order) {
			order = 0;
			pg = alloc_pages(gfp, 0);
		}
		if (!pg)
			return false;
		u32 size = PAGE_SIZE << order;
		u32 n = min(min(data_len, size), chunk_max);
		sh->frags[sh->nr_frags++] = {pg, 0, n};
		// The true size grows by the whole allocation and not by the bytes used, since that is the
		// memory the socket holds.
		skb->truesize += size;
		data_len -= n;
	}
	return true;
}

} // namespace

extern "C" {

/* Protocol records. */

int proto_register(proto *prot, bool alloc_slab)
{
	if (alloc_slab) {
		cache_create_args args{};
		args.align = 8;
		args.user_copy_start = prot->useroffset;
		args.user_copy_len = prot->usersize;
		prot->slab = __kmem_cache_create_args(prot->name, prot->obj_size, &args, 0);
		if (!prot->slab) {
			_printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
			return -ENOBUFS;
		}
	} else if (!prot->slab) {
		_printk(KERN_WARNING "%s: protocol registered without an object cache\n",
			prot->name);
	}
	mutex_lock(&proto_list_mutex);
	// Takes the lowest free slot: with slots 0, 1 and 3 in use, bit 2 is the first one clear and
	// the protocol gets index 2.
	int slot = -1;
	for (int i = 0; i < PROTO_INUSE_NR; i++) {
		if (!(proto_inuse_slots & (u64(1) << i))) {
			slot = i;
			break;
		}
	}
	if (slot < 0) {
		mutex_unlock(&proto_list_mutex);
		_printk(KERN_ERR "PROTO_INUSE_NR exhausted\n");
		// Only a cache created by this call is destroyed. One that the protocol brought along
		// stays its own.
		if (alloc_slab) {
			kmem_cache_destroy(prot->slab);
			prot->slab = nullptr;
		}
		return -ENOSPC;
	}
	proto_inuse_slots |= u64(1) << slot;
	prot->inuse_idx = slot;
	list_add(&prot->node, &proto_list);
	mutex_unlock(&proto_list_mutex);
	return 0;
}

void proto_unregister(proto *prot)
{
	// Sockets of this protocol must be gone before this call, including those still waiting in
	// sk_free_rcu, which reads prot->slab to free them. The slot becomes available to the next
	// protocol registered.
	mutex_lock(&proto_list_mutex);
	proto_inuse_slots &= ~(u64(1) << prot->inuse_idx);
	list_del(&prot->node);
	mutex_unlock(&proto_list_mutex);
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
}

int sock_protocol_inuse_value(net_namespace *net, const proto *prot)
{
	// A counter that reads below zero is reported as 0.
	int v = net->sock_stats.inuse[prot->inuse_idx];
	return v >= 0 ? v : 0;
}

int sock_protocol_inuse_by_name(net_namespace *net, const char *name)
{
	int v = 0;
	// The mutex keeps the record from being unregistered between finding it and reading its
	// counter. A name that is not registered gives 0, the same as a protocol without sockets.
	mutex_lock(&proto_list_mutex);
	for (list_head *p = proto_list.next; p != &proto_list; p = p->next) {
		proto *prot = list_entry(p, proto, node);
		if (!strcmp(prot->name, name)) {
			v = sock_protocol_inuse_value(net, prot);
			break;
		}
	}
	mutex_unlock(&proto_list_mutex);
	return v;
}

void sock_prot_inuse_add(net_namespace *net, const proto *prot, int val)
{
	__atomic_fetch_add(&net->sock_stats.inuse[prot->inuse_idx], val, __ATOMIC_RELAXED);
}

void sock_count_show(seq_file *seq, net_namespace *)
{
	seq_printf(seq, "sockets: used %d\n", sock_inuse_count());
}

/* The sock record. */

sock *sk_alloc(net_namespace *net, int family, gfp_mask gfp, proto *prot, bool kern)
{
	void *mem = prot->slab ? kmem_cache_alloc(prot->slab, gfp) : kmalloc(prot->obj_size, gfp);
	if (!mem)
		return nullptr;
	// Everything not set below, such as the filter, the cached route, the peer identity and the
	// memory counters, relies on starting as zero.
	memset(mem, 0, prot->obj_size);
	auto *sk = static_cast<sock *>(mem);
	sk->family = u16(family);
	sk->prot = prot;
	sk->allocation = gfp;
	sk->kern_sock = kern;
	// A kernel socket does not pin its namespace. __sk_free reads kern_sock to decide whether
	// there is a reference to drop, so the flag must not change in between.
	sk->net = kern ? net : net_namespace_get(net);
	// Two counts keep the record alive. refcnt counts its users, and wmem_alloc holds one unit for
	// all of them plus the true size of the send buffers in flight. When refcnt reaches zero
	// sock_put drops that unit, and the memory goes only when the last send buffer has also been
	// released.
	refcount_set(&sk->wmem_alloc, 1);
	refcount_set(&sk->refcnt, 1);
	sk->cgroup_owner = sock_owner_of_current();
	spin_lock_init(&sk->lock.slock);
	init_waitqueue_head(&sk->lock.wq);
	spin_lock_init(&sk->peer_lock);
	return sk;
}

void sock_init_data(socket *s, sock *sk)
{
	skb_queue_init(&sk->receive_queue);
	skb_queue_init(&sk->error_queue);
	skb_queue_init(&sk->write_queue);
	// Replaces the mask that sk_alloc was given, which applied to creating the record. Later
	// allocations for the socket may sleep unless the protocol sets something else.
	sk->allocation = GFP_KERNEL;
	sk->use_task_frag = 1;
	sk->rcvbuf = sysctl_rmem_default;
	sk->sndbuf = sysctl_wmem_default;
	sk->state = 7; /* closed */
	sk->sk_socket = s;
	if (s) {
		sk->type = s->type;
		sk->wq = &s->wq;
		s->sk = sk;
		sk->uid = current_cred()->fsuid;
	} else {
		// Without a socket there is no wait queue, so the wake-up callbacks find null and do
		// nothing until sock_graft attaches one. The owner is root of the namespace's user
		// namespace until a caller sets another.
		sk->wq = nullptr;
		sk->uid = make_kuid(sk->net->user_ns, 0);
	}
	sk->state_change = sock_def_wakeup;
	sk->data_ready = sock_def_readable;
	sk->write_space = sock_def_write_space;
	sk->error_report = sock_def_error_report;
	sk->destruct = sock_def_destruct;
	sk->rcvlowat = 1;
	sk->rcvtimeo = SLEEP_FOREVER;
	sk->sndtimeo = SLEEP_FOREVER;
	sk->peek_off = -1;
	sk->tx_queue_mapping = 0xffff;
	sk->gso_max_segs = 1;
	sk->pacing_rate = ~0ull;
	sk->max_pacing_rate = ~0ull;
	sk->pacing_shift = 10;
	sk->txrehash = 0xff; /* the namespace's default */
	sk->backlog.limit = u32(sk->rcvbuf);
	refcount_set(&sk->refcnt, 1);
	atomic_set(&sk->drops, 0);
}

sock *sock_clone_locked(const sock *sk, gfp_mask gfp) NO_THREAD_SAFETY_ANALYSIS
{
	// The clone starts from fresh defaults and takes over selected settings only. Queues, memory
	// charges, the filter and the cached route are not copied.
	sock *n = sk_alloc(sock_net(sk), sk->family, gfp, sk->prot, false);
	if (!n)
		return nullptr;
	sock_init_data(nullptr, n);
	n->type = sk->type;
	n->protocol = sk->protocol;
	n->backlog_rcv = sk->backlog_rcv;
	n->ipv6only = sk->ipv6only;
	n->reuse = sk->reuse;
	n->bound_dev_if = sk->bound_dev_if;
	n->uid = sk->uid;
	n->priority = sk->priority;
	n->userlocks = sk->userlocks & (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
	n->max_pacing_rate = sk->max_pacing_rate;
	n->pacing_status = sk->pacing_status;
	// Only these option flags pass to the clone. State flags such as SOCK_FLAG_DEAD are left out,
	// since they describe the original socket alone.
	constexpr unsigned long inherited =
	    1ul << SOCK_FLAG_URGINLINE | 1ul << SOCK_FLAG_KEEPOPEN | 1ul << SOCK_FLAG_LINGER |
	    1ul << SOCK_FLAG_BROADCAST | 1ul << SOCK_FLAG_DEBUG | 1ul << SOCK_FLAG_LOCALROUTE |
	    1ul << SOCK_FLAG_RXQ_OVFL | 1ul << SOCK_FLAG_ZEROCOPY | 1ul << SOCK_FLAG_WIFI_STATUS |
	    1ul << SOCK_FLAG_NOFCS | 1ul << SOCK_FLAG_SELECT_ERR_QUEUE | 1ul << SOCK_FLAG_RCVMARK |
	    1ul << SOCK_FLAG_RCVPRIORITY;
	n->flags |= sk->flags & inherited;
	n->lingertime = sk->lingertime;
	n->rcvlowat = sk->rcvlowat;
	n->rcvtimeo = sk->rcvtimeo;
	n->sndtimeo = sk->sndtimeo;
	/* One reference for the caller, one for whoever it hands the socket to. */
	refcount_set(&n->refcnt, 2);
	// The clone is returned with its spin lock held, so nobody who finds it can use it before the
	// caller has finished setting it up. The caller must unlock it. Bottom halves are not disabled
	// here.
	spin_lock(&n->lock.slock);
	return n;
}

void sk_free(sock *sk)
{
	// Drops the one unit set in sk_alloc. If send buffers are still in flight the count stays
	// above zero, and the last sock_return_send_memory calls __sk_free instead.
	if (refcount_dec_and_test(&sk->wmem_alloc))
		__sk_free(sk);
}

void sock_put(sock *sk)
{
	if (refcount_dec_and_test(&sk->refcnt))
		sk_free(sk);
}

void sock_orphan(sock *sk)
{
	spin_lock_bh(&sk->lock.slock);
	// The flag stops the receive and error queues from calling data_ready and error_report, and
	// the cleared pointers detach the socket that is going away. All of it changes under the spin
	// lock, so that other holders of the lock see either the attached or the detached state.
	sock_set_flag(sk, SOCK_FLAG_DEAD);
	sk->sk_socket = nullptr;
	rcu_assign_pointer(sk->wq, nullptr);
	spin_unlock_bh(&sk->lock.slock);
}

void sock_graft(sock *sk, socket *parent)
{
	spin_lock_bh(&sk->lock.slock);
	rcu_assign_pointer(sk->wq, &parent->wq);
	parent->sk = sk;
	sk->sk_socket = parent;
	sk->uid = current_cred()->fsuid;
	spin_unlock_bh(&sk->lock.slock);
}

void sock_common_close_release(sock *sk, long)
{
	// The unnamed argument is ignored: this close does not linger.
	lock_sock_nested(sk, 0);
	if (sk->prot->destroy)
		sk->prot->destroy(sk);
	if (sk->prot->unhash)
		sk->prot->unhash(sk);
	// Orphaning comes before release_sock, so packets still in the backlog are processed with the
	// socket already marked dead. The reference is dropped last because release_sock still uses
	// the record.
	sock_orphan(sk);
	release_sock(sk);
	sock_put(sk);
}

void sock_set_peer_from_current(sock *sk)
{
	// peer_lock keeps a reader from seeing a pid and credentials of different peers, or taking a
	// reference on one being dropped. The old references go before the new ones are stored.
	spin_lock(&sk->peer_lock);
	put_pid(sk->peer_pid);
	if (sk->peer_cred)
		cred_ref_drop(sk->peer_cred);
	sk->peer_pid = get_pid(task_pid_of_kind(get_current(), PIDTYPE_TGID));
	sk->peer_cred = get_cred(current_cred());
	spin_unlock(&sk->peer_lock);
}

void sock_copy_peer(sock *to, const sock *from)
{
	spin_lock(&to->peer_lock);
	put_pid(to->peer_pid);
	if (to->peer_cred)
		cred_ref_drop(to->peer_cred);
	to->peer_pid = from->peer_pid ? get_pid(from->peer_pid) : nullptr;
	to->peer_cred = from->peer_cred ? get_cred(from->peer_cred) : nullptr;
	spin_unlock(&to->peer_lock);
}

/* The socket lock. */

void lock_sock_nested(sock *sk, int)
{
	// The lock has two levels. The spin lock is held only briefly, while the owned mark stays
	// until release_sock and lets the owner sleep. Packets that arrive while the mark is set go to
	// the backlog.
	spin_lock_bh(&sk->lock.slock);
	if (sock_owned_by_user(sk))
		wait_for_owner(sk);
	sk->lock.owned = 1;
	spin_unlock_bh(&sk->lock.slock);
}

void release_sock(sock *sk)
{
	spin_lock_bh(&sk->lock.slock);
	if (sk->backlog.tail)
		release_backlog(sk);
	// The protocol's deferred work runs while the socket is still marked as owned, after the
	// backlog and before anyone else can take the lock.
	if (sk->prot->release_cb)
		sk->prot->release_cb(sk);
	sk->lock.owned = 0;
	if (waitqueue_active(&sk->lock.wq))
		wake_up(&sk->lock.wq);
	spin_unlock_bh(&sk->lock.slock);
}

bool sock_lock_fast(sock *sk) NO_THREAD_SAFETY_ANALYSIS
{
	spin_lock_bh(&sk->lock.slock);
	// Returns false with the spin lock still held and bottom halves off, so the caller must not
	// sleep. Returns true when it had to wait and holds the socket as owner instead. The result
	// must be passed to sock_unlock_fast, which undoes the matching form.
	if (!sock_owned_by_user(sk))
		return false;
	wait_for_owner(sk);
	sk->lock.owned = 1;
	spin_unlock_bh(&sk->lock.slock);
	return true;
}

void sock_unlock_fast(sock *sk, bool slow) NO_THREAD_SAFETY_ANALYSIS
{
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->lock.slock);
}

int sock_add_backlog(sock *sk, skbuff *skb, u32 limit)
{
	// Called with the spin lock held, which protects the chain. The new packet's own size is not
	// counted, so the limit can be passed by one packet: with a limit of 1000, a total of exactly
	// 1000 still admits one more.
	u32 queued = sk->backlog.len + u32(atomic_read(&sk->rmem_alloc));
	if (queued > limit)
		return -ENOBUFS;
	// The packet outlives the context it arrived in, so its route needs a real reference. The
	// caller keeps the packet on both failures.
	if (!skb_dst_force(skb))
		return -ENOBUFS;
	skb->next = nullptr;
	if (sk->backlog.tail)
		sk->backlog.tail->next = skb;
	else
		sk->backlog.head = skb;
	sk->backlog.tail = skb;
	sk->backlog.len += skb->truesize;
	return 0;
}

void sock_drain_backlog(sock *sk)
{
	// Processes the backlog as release_sock does but leaves the owned mark alone, so an owner can
	// catch up during long work without letting others in.
	spin_lock_bh(&sk->lock.slock);
	if (sk->backlog.tail)
		release_backlog(sk);
	if (sk->prot->release_cb)
		sk->prot->release_cb(sk);
	spin_unlock_bh(&sk->lock.slock);
}

bool sock_ns_capable(const sock *sk, user_namespace *ns, int cap)
{
	return sk->sk_socket && sk->sk_socket->f ? file_cred_ns_capable(sk->sk_socket->f, ns, cap)
						 : ns_capable(ns, cap);
}

/* Buffers and memory. */

void sock_rfree(skbuff *skb)
{
	sock *sk = skb->sk;
	atomic_sub(int(skb->truesize), &sk->rmem_alloc);
	/* Gives back what skb_set_owner_r took from the forward allocation. */
	if (sock_accounts_memory(sk))
		sk->forward_alloc += int(skb->truesize);
}

/* An error-queue buffer was never charged to the forward allocation. */
static void sock_error_buffer_free(skbuff *skb)
{
	atomic_sub(int(skb->truesize), &skb->sk->rmem_alloc);
}

void sock_return_send_memory(skbuff *skb)
{
	sock *sk = skb->sk;
	u32 len = skb->truesize;
	/*
	 * Keeps one reference across the write-space call, so the socket stays;
	 * a socket whose last reference went (its buffers outlive it in a local
	 * peer's queue) has nobody to tell.
	 */
	if (!sock_flag(sk, SOCK_FLAG_USE_WRITE_QUEUE) && refcount_read(&sk->wmem_alloc) > len) {
		// With one buffer of 768 bytes in flight the count is 769. Taking 767 leaves 2, so
		// write_space sees the memory returned while the socket cannot vanish, and the last unit
		// goes below, leaving 1. If sk_free has already run the count is 768, which is not above
		// len: the whole amount goes at once and the socket is destroyed.
		atomic_sub(int(len - 1), &sk->wmem_alloc.refs);
		sk->write_space(sk);
		len = 1;
	}
	if (atomic_sub_return(int(len), &sk->wmem_alloc.refs) == 0)
		__sk_free(sk);
}

skbuff *sock_wmalloc(sock *sk, u32 size, bool force, gfp_mask gfp)
{
	// Room is tested before the new buffer is counted, so a socket just under its limit may go
	// over it by one buffer. With force the limit is not looked at.
	if (!force && sk_wmem_alloc_get(sk) >= sk->sndbuf)
		return nullptr;
	skbuff *skb = __alloc_skb(size, gfp);
	if (skb)
		skb_set_owner_w(skb, sk);
	return skb;
}

namespace
{

/* The send buffer's wait and the paged form. */
[[gnu::noinline]] skbuff *alloc_send_waiting(sock *sk, u32 header_len, u32 data_len, bool noblock,
					     int *errcode, int max_page_order)
{
	long timeo = sock_sndtimeo(sk, noblock);
	int err;
	for (;;) {
		// Each round tests in a fixed order: pending error, shutdown, room, then whether waiting
		// is allowed. An error or shutdown is therefore reported even when there is room, and a
		// non-blocking caller, whose timeout is 0, gets -EAGAIN only when the buffer is full.
		err = sock_error(sk);
		if (err)
			goto failure;
		err = -EPIPE;
		if (sk->shutdown & SOCK_SEND_SHUTDOWN)
			goto failure;
		if (sk_wmem_alloc_get(sk) < sk->sndbuf)
			break;
		if (sk->sk_socket) {
			__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_ASYNC_NOSPACE,
					  __ATOMIC_RELAXED);
			__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_NOSPACE,
					  __ATOMIC_RELAXED);
		}
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending_check(get_current())) {
			// A wait without a limit can be restarted after the signal. One with a timeout cannot,
			// since the restarted call would begin the full timeout again.
			err = timeo == SLEEP_FOREVER ? -ERESTARTSYS : -EINTR;
			goto failure;
		}
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	{
		skbuff *skb = __alloc_skb(header_len, sk->allocation);
		if (!skb) {
			err = -ENOBUFS;
			goto failure;
		}
		if (data_len && !add_send_pages(skb, data_len, max_page_order, sk->allocation)) {
			skb_free_now(skb);
			err = -ENOBUFS;
			goto failure;
		}
		// The buffer is charged only after its pages are attached, so that the socket is charged
		// for the final true size. For the same reason the failure path above has no charge to
		// undo.
		skb_set_owner_w(skb, sk);
		return skb;
	}
failure:
	*errcode = err;
	return nullptr;
}

} // namespace

skbuff *sock_alloc_send_pskb(sock *sk, u32 header_len, u32 data_len, bool noblock, int *errcode,
			     int max_page_order)
{
	/* The usual send: no error pending, room in the send buffer, no pages. A failed
	 * allocation is tried again, with the errors and the wait, by the general form. */
	if (!data_len && !__atomic_load_n(&sk->err, __ATOMIC_RELAXED) &&
	    !(sk->shutdown & SOCK_SEND_SHUTDOWN) && sk_wmem_alloc_get(sk) < sk->sndbuf) {
		if (skbuff *skb = __alloc_skb(header_len, sk->allocation)) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return alloc_send_waiting(sk, header_len, data_len, noblock, errcode, max_page_order);
}

void *sock_kmalloc(sock *sk, size_t size, gfp_mask gfp)
{
	int limit = sk->net->core.optmem_max;
	// Reaching the limit already counts as too much: with a limit of 1000 and 600 bytes in use, a
	// request for 400 is refused and one for 399 passes.
	if (size > size_t(limit) || atomic_read(&sk->omem_alloc) + int(size) >= limit)
		return nullptr;
	// The charge comes before the allocation, which may sleep, so that other requests meanwhile
	// see the memory as taken. It is undone if the allocation fails.
	atomic_add(int(size), &sk->omem_alloc);
	void *mem = kmalloc(size, gfp);
	if (!mem)
		atomic_sub(int(size), &sk->omem_alloc);
	return mem;
}

void sock_kfree_s(sock *sk, void *mem, size_t size)
{
	if (!mem)
		return;
	// The size must be the one given to sock_kmalloc, as nothing else records it. A difference
	// would show up as leaked option memory in __sk_free.
	kfree(mem);
	atomic_sub(int(size), &sk->omem_alloc);
}

void *sock_kmemdup(sock *sk, const void *src, size_t size, gfp_mask gfp)
{
	void *mem = sock_kmalloc(sk, size, gfp);
	if (mem)
		memcpy(mem, src, size);
	return mem;
}

/* Receive. */

int __sock_queue_rcv_skb(sock *sk, skbuff *skb)
{
	// Only what is already queued counts. With rcvbuf at 1000 and 999 in use, a packet of 768 is
	// still accepted and brings the total to 1767, and the next is dropped. On failure the packet
	// still belongs to the caller.
	if (atomic_read(&sk->rmem_alloc) >= sk->rcvbuf) {
		sock_drops_inc(sk);
		return -ENOMEM;
	}
	// The packet may wait in the queue longer than the device exists, and nothing here holds a
	// reference to it.
	skb->dev = nullptr;
	// The charge precedes queueing, since a reader may take and free the packet as soon as the
	// queue lock is released.
	skb_set_owner_r(skb, sk);
	skb_dst_drop(skb);
	sock_skb_cb(skb)->dropcount = sock_flag(sk, SOCK_FLAG_RXQ_OVFL) ? sock_drops_read(sk) : 0;
	unsigned long flags = spin_lock_irqsave_flags(&sk->receive_queue.lock);
	__skb_queue_tail(&sk->receive_queue, skb);
	spin_unlock_irqrestore(&sk->receive_queue.lock, flags);
	if (!sock_flag(sk, SOCK_FLAG_DEAD))
		sk->data_ready(sk);
	return 0;
}

int sock_queue_rcv_skb_reason(sock *sk, skbuff *skb, u32 *reason)
{
	// The cap of 1 is the least a filter can trim the packet to. The two error paths give
	// different drop reasons, so that a filtered packet can be told from one refused for lack of
	// room.
	int err = sk_filter_trim_cap(sk, skb, 1);
	if (err) {
		*reason = DROP_SOCKET_FILTER;
		return err;
	}
	err = __sock_queue_rcv_skb(sk, skb);
	if (err)
		*reason = DROP_SOCKET_RCVBUFF;
	return err;
}

int sk_filter_run_trim_cap(sock *sk, skbuff *skb, u32 cap)
{
	rcu_read_lock();
	sk_filter *filter = rcu_dereference(sk->filter);
	int err = 0;
	if (filter) {
		// The program returns how many bytes to keep, and 0 means drop. A smaller answer is raised
		// to cap: with a cap of 20 and an answer of 4, 20 bytes stay, so a protocol can protect
		// its header.
		u32 pkt_len = bpf_prog_run(filter->prog, skb);
		if (!pkt_len)
			err = -EPERM;
		else
			err = pskb_trim(skb, max(cap, pkt_len));
	}
	rcu_read_unlock();
	return err;
}

void sk_filter_release(sk_filter *fp)
{
	if (!refcount_dec_and_test(&fp->refs))
		return;
	// Packets being filtered on other processors may still run the program under RCU, so it is
	// destroyed only after a grace period.
	call_rcu(&fp->rcu, [](rcu_callback *head) {
		sk_filter *f = record_of(head, sk_filter, rcu);
		bpf_prog_destroy(f->prog);
		kfree(f);
	});
}

int sk_attach_filter(const void *user_prog, sock *sk)
{
	if (sock_flag(sk, SOCK_FLAG_FILTER_LOCKED))
		return -EPERM;
	bpf_classic_descriptor desc;
	memcpy(&desc, user_prog, sizeof(desc));
	bpf_prog *prog;
	TRY(bpf_classic_prog_from_user(&prog, &desc, nullptr, true));
	// The new filter is charged while the old one still is, so replacing a filter needs option
	// memory for both for a moment. On any failure up to here the old filter stays in force.
	auto *fp = static_cast<sk_filter *>(sock_kmalloc(sk, sizeof(sk_filter), GFP_KERNEL));
	if (!fp) {
		bpf_prog_destroy(prog);
		return -ENOMEM;
	}
	refcount_set(&fp->refs, 1);
	fp->prog = prog;
	sk_filter *old = sk->filter;
	// The new filter is complete before it is published, and the old one is released only after it
	// can no longer be found.
	rcu_assign_pointer(sk->filter, fp);
	if (old) {
		atomic_sub(int(sizeof(sk_filter)), &sk->omem_alloc);
		sk_filter_release(old);
	}
	return 0;
}

int sk_detach_filter(sock *sk)
{
	if (sock_flag(sk, SOCK_FLAG_FILTER_LOCKED))
		return -EPERM;
	sk_filter *old = sk->filter;
	if (!old)
		return -ENOENT;
	rcu_assign_pointer(sk->filter, nullptr);
	atomic_sub(int(sizeof(sk_filter)), &sk->omem_alloc);
	sk_filter_release(old);
	return 0;
}

sock_page_fragment *sock_page_frag(sock *sk)
{
	// The task's own fragment is used only where allocation may sleep, which implies process
	// context. Elsewhere current may be an unrelated task that was interrupted, possibly in the
	// middle of using its fragment.
	if (!sk->use_task_frag || !gfpflags_allow_blocking(sk->allocation))
		return &sk->frag;
	task_struct *t = current;
	if (!t->task_frag)
		t->task_frag = static_cast<sock_page_fragment *>(
		    kzalloc(sizeof(sock_page_fragment), sk->allocation));
	/* Without memory for the record the socket's own serves. */
	return t->task_frag ? t->task_frag : &sk->frag;
}

void task_page_frag_exit(task_struct *t)
{
	sock_page_fragment *pf = t->task_frag;
	if (!pf)
		return;
	t->task_frag = nullptr;
	if (pf->pg)
		folio_put(page_folio(pf->pg));
	kfree(pf);
}

bool sock_page_frag_reserve(sock *sk, sock_page_fragment *pf)
{
	if (skb_page_frag_refill(32, pf, sk->allocation))
		return true;
	sock_enter_memory_pressure(sk);
	return false;
}

int stream_wait_for_memory(sock *sk, long *timeo)
{
	/* Room already there means memory itself was short: a short random pause first. */
	long pause = 0;
	// The pause is 2 to 201 milliseconds converted to ticks, plus one tick: 3 to 202 ticks at HZ
	// 1000. The randomness keeps senders that failed together from retrying together.
	if (sk->wmem_queued < sk->sndbuf)
		pause = long((2 + get_random_u32_below(200)) * HZ / 1000) + 1;
	wait_entry w;
	init_wait_entry(&w, 0);
	socket_wait *wq = sk->wq;
	int err = 0;
	for (;;) {
		// Queues itself again before the tests in each round, so a wake-up that arrives after a
		// test is not missed. The caller holds the socket lock, and sk->wq must be set.
		prepare_to_wait(&wq->wait, &w, TASK_INTERRUPTIBLE);
		if (sk->err || (sk->shutdown & SOCK_SEND_SHUTDOWN)) {
			err = -EPIPE;
			break;
		}
		if (!*timeo) {
			err = -EAGAIN;
			break;
		}
		if (signal_pending_check(get_current())) {
			err = *timeo == SLEEP_FOREVER ? -ERESTARTSYS : -EINTR;
			break;
		}
		if (sk->sk_socket)
			__atomic_fetch_and(&sk->sk_socket->flags, ~(1ul << SOCKWAIT_ASYNC_NOSPACE),
					   __ATOMIC_RELAXED);
		// While a pause is pending, room in the buffer does not end the wait, since it was there
		// from the start. After one sleep the pause is 0 and room is enough.
		if (!pause && sk->wmem_queued < sk->sndbuf)
			break;
		if (sk->sk_socket)
			__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_NOSPACE,
					  __ATOMIC_RELAXED);
		sk->write_pending++;
		// The lock is released while sleeping so that the backlog can run and free send memory.
		// Socket state may have changed by the time it is taken again, hence the tests at the top
		// of the loop.
		release_sock(sk);
		// Sleeps for the shorter of pause and timeout. With 1000 ticks of timeout and a pause of
		// 150 slept through, 850 remain. If it wakes with 30 ticks left, only 120 are deducted. An
		// unlimited timeout is left untouched.
		long nap = pause && (*timeo == SLEEP_FOREVER || pause < *timeo) ? pause : *timeo;
		long left = schedule_timeout(nap);
		lock_sock_nested(sk, 0);
		sk->write_pending--;
		if (*timeo != SLEEP_FOREVER)
			*timeo -= nap - left;
		/* The pause is over once slept through (or woken early). */
		pause = 0;
	}
	finish_wait(&wq->wait, &w);
	if (err == -EAGAIN && sk->sk_socket)
		__atomic_fetch_or(&sk->sk_socket->flags, 1ul << SOCKWAIT_ASYNC_NOSPACE,
				  __ATOMIC_RELAXED);
	return err;
}

void sock_enter_memory_pressure(sock *sk)
{
	if (sk->prot && sk->prot->memory.enter_pressure)
		sk->prot->memory.enter_pressure(sk);
}

/* The bytes of the user's reservation (SO_RESERVE_MEM) that no buffer uses. */
static int sock_unused_reserved(const sock *sk)
{
	int used = sk->wmem_queued + atomic_read(&sk->rmem_alloc);
	return int(sk->reserved_mem) > used ? int(sk->reserved_mem) - used : 0;
}

void sock_moderate_send_buffer(sock *sk)
{
	if (sk->userlocks & SOCK_SNDBUF_LOCK)
		return;
	// With 80000 as the limit and 60000 queued, the send buffer shrinks to 30000, unless the floor
	// is higher. The floor is the larger of the stream minimum and the unused reservation. A size
	// fixed by the user is not touched.
	int half = sk->wmem_queued / 2;
	int floor = sock_unused_reserved(sk);
	if (floor < SOCK_MIN_STREAM_SNDBUF)
		floor = SOCK_MIN_STREAM_SNDBUF;
	int b = sk->sndbuf < half ? sk->sndbuf : half;
	sk->sndbuf = b > floor ? b : floor;
}

int sock_mem_schedule_pages(sock *sk, int size, int kind)
{
	const proto_memory *m = &sk->prot->memory;
	// A protocol without a shared counter has no limits: the request is granted and forward_alloc
	// is left alone.
	if (!m->allocated)
		return 1;
	// Rounds up to whole units of 4096: a request for 5000 bytes takes 2 and adds 8192 to
	// forward_alloc. The charge is made first and judged afterwards, so concurrent requests see
	// each other. A return of 1 keeps it, and the refusal at the end takes it back.
	int pages = (size + 4095) / 4096;
	sk->forward_alloc += pages * 4096;
	long a = atomic_add_return(pages, m->allocated);
	if (a < 0)
		a = 0;
	// Pressure ends only at or below the first limit and begins above the second. Between the two
	// it stays as it was, so it does not flip with each request.
	if (a <= m->limits[0]) {
		if (m->leave_pressure && m->pressure && load_once(*m->pressure))
			m->leave_pressure(sk);
		return 1;
	}
	if (a > m->limits[1] && m->enter_pressure)
		m->enter_pressure(sk);
	if (a <= m->limits[2]) {
		/* A socket below its minimum always gets it, and so does anyone while there is no
		 * pressure or the limit still covers every socket holding as much as this one. */
		if (kind == SOCK_MEM_RECEIVE ? atomic_read(&sk->rmem_alloc) < m->rmem[0]
					     : sk->wmem_queued < m->wmem[0])
			return 1;
		if (!m->pressure || !load_once(*m->pressure))
			return 1;
		long held =
		    (sk->wmem_queued + atomic_read(&sk->rmem_alloc) + sk->forward_alloc) / 4096;
		long count = sock_protocol_inuse_value(sock_net(sk), sk->prot);
		// With a hard limit of 1000 units, 10 sockets and 50 held by this one, 10 * 50 = 500 is
		// below the limit and the request passes. At 100 held the product is 1000 and this test no
		// longer grants it.
		if (m->limits[2] > count * held)
			return 1;
	}
	if (kind == SOCK_MEM_SEND && sk->type == SOCK_TYPE_STREAM) {
		/* Over the limits a sender keeps less queued; it still gets what it needs to
		 * reach its (smaller) send buffer. */
		sock_moderate_send_buffer(sk);
		if (sk->wmem_queued + size >= sk->sndbuf)
			return 1;
	}
	// Refused: both charges made at the top are undone by the same number of units.
	sk->forward_alloc -= pages * 4096;
	atomic_sub(pages, m->allocated);
	return 0;
}

void sock_mem_uncharge_pages(sock *sk, int pages)
{
	if (sk->prot->memory.allocated)
		atomic_sub(pages, sk->prot->memory.allocated);
	sk->forward_alloc -= pages * 4096;
}

void sock_mem_reclaim_pages(sock *sk)
{
	// Only whole units go back to the shared counter: of 10000 bytes, 2 units are returned and
	// 1808 bytes stay with the socket.
	if (sk->forward_alloc >= 4096)
		sock_mem_uncharge_pages(sk, sk->forward_alloc / 4096);
}

void sock_stream_purge_queues(sock *sk)
{
	// The purge comes before the reclaim, because freeing received buffers puts their size back
	// into forward_alloc through sock_rfree, and that is what the reclaim then returns.
	skb_queue_purge_reason(&sk->receive_queue, DROP_SOCKET_CLOSE);
	skb_queue_purge_reason(&sk->error_queue, DROP_QUEUE_PURGE);
	sock_mem_reclaim_pages(sk);
	/* The protocol purged its send queue first: send memory still charged was counted
	 * wrongly. (Receive memory may still be held by a buffer the family keeps, such as an
	 * IPv6 socket's latched packet, until the socket is freed.) */
	WARN_ON_ONCE(!skb_queue_empty(&sk->write_queue));
	WARN_ON_ONCE(sk->wmem_queued);
}

/* The error queue. */

int sock_enqueue_error_skb(sock *sk, skbuff *skb)
{
	// Unlike the receive queue, this check includes the new buffer's own size, so the error queue
	// cannot take the total past rcvbuf.
	if (atomic_read(&sk->rmem_alloc) + int(skb->truesize) >= sk->rcvbuf)
		return -ENOMEM;
	// The previous owner's destructor must run before sk and destructor are overwritten, or its
	// charge would never be returned.
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_error_buffer_free;
	atomic_add(int(skb->truesize), &sk->rmem_alloc);
	skb_dst_force(skb);
	skb_queue_tail(&sk->error_queue, skb);
	if (!sock_flag(sk, SOCK_FLAG_DEAD))
		sk->error_report(sk);
	return 0;
}

skbuff *sock_dequeue_error_skb(sock *sk)
{
	skbuff_queue *q = &sk->error_queue;
	unsigned long flags = spin_lock_irqsave_flags(&q->lock);
	skbuff *skb = __skb_dequeue(q);
	int err = 0;
	if (skb) {
		// The next entry is examined under the queue lock, since another reader could otherwise
		// take and free it. If it came from ICMP, its error becomes the socket's pending one and
		// is reported after the lock is released.
		skbuff *next = skb_peek(q);
		if (next && sock_exterr_of(next)->ee.ee_origin == SO_EE_ORIGIN_ICMP)
			err = int(sock_exterr_of(next)->ee.ee_errno);
	}
	spin_unlock_irqrestore(&q->lock, flags);
	sk->err = err;
	if (err)
		sk->error_report(sk);
	return skb;
}

/* Wake-ups and signals. */

void sock_def_readable(sock *sk)
{
	rcu_read_lock();
	socket_wait *wq = rcu_dereference(sk->wq);
	if (wq && waitqueue_active(&wq->wait))
		__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE,
				   poll_key(POLL_READABLE | POLL_EVENT_PRI | POLL_EVENT_RDBAND));
	if (wq)
		sock_wake_async(wq, SOCK_WAKE_WAITD, POLL_REASON_IN);
	rcu_read_unlock();
}

void sock_def_write_space(sock *sk)
{
	rcu_read_lock();
	/* Only when at least half the send buffer is free again. */
	if (sk_wmem_alloc_get(sk) * 2 <= sk->sndbuf) {
		socket_wait *wq = rcu_dereference(sk->wq);
		if (wq && waitqueue_active(&wq->wait))
			__wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE,
					   poll_key(POLL_WRITABLE | POLL_EVENT_WRBAND));
		if (wq && sock_writeable(sk))
			sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_REASON_OUT);
	}
	rcu_read_unlock();
}

void sock_wake_async(socket_wait *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return;
	switch (how) {
	case SOCK_WAKE_WAITD:
		// The flag tells that a reader is already waiting for the data, so no signal is needed as
		// well.
		if (wq->flags & (1ul << SOCKWAIT_ASYNC_WAITDATA))
			return;
		break;
	case SOCK_WAKE_SPACE:
		// The bit is tested and cleared in one step, so each time it is set at most one signal
		// follows, even with several callers at once.
		if (!(__atomic_fetch_and(&wq->flags, ~(1ul << SOCKWAIT_ASYNC_NOSPACE),
					 __ATOMIC_ACQ_REL) &
		      (1ul << SOCKWAIT_ASYNC_NOSPACE)))
			return;
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG_NUMBER, band);
		return;
	default:
		break;
	}
	kill_fasync(&wq->fasync_list, SIGIO_NUMBER, band);
}

void sock_raise_error_report(sock *sk)
{
	sk->error_report(sk);
}

void sock_signal_urgent(sock *sk)
{
	socket *s = sk->sk_socket;
	if (!s || !s->f)
		return;
	if (s->f->owner && owner_signal_urgent(s->f->owner))
		sock_wake_async(sk->wq, SOCK_WAKE_URG, POLL_REASON_PRI);
}

int sock_pipe_error(unsigned flags, int err)
{
	// The caller gets -EPIPE in either case, and the flag only suppresses the signal.
	if (err == -EPIPE && !(flags & SOCK_MSG_NOSIGNAL))
		(void)send_sig(SIGPIPE, get_current(), 0);
	return err;
}

/* Generic answers. */

int sock_accept_unsupported(socket *, socket *, sock_accept_args *)
{
	// This and the functions below are fixed answers for operations that a socket family does not
	// offer. They look at none of their arguments.
	return -EOPNOTSUPP;
}

int sock_listen_unsupported(socket *, int)
{
	return -EOPNOTSUPP;
}

int sock_mmap_unsupported(file *, socket *, vm_area_struct *)
{
	return -ENODEV;
}

int sock_bind_unsupported(socket *, sock_address *, int)
{
	return -EOPNOTSUPP;
}

int sock_connect_unsupported(socket *, const void *, int, unsigned)
{
	return -EOPNOTSUPP;
}

int sock_socketpair_unsupported(socket *, socket *)
{
	return -EOPNOTSUPP;
}

int sock_getname_unsupported(socket *, sock_address *, int)
{
	return -EOPNOTSUPP;
}

int sock_shutdown_unsupported(socket *, int)
{
	return -EOPNOTSUPP;
}

int sock_protocol_ioctl(sock *sk, unsigned cmd, unsigned long arg)
{
	if (!sk->prot->ioctl)
		return -ENOIOCTLCMD;
	int karg;
	// Passes exactly one int in each direction, so it suits only commands whose argument is an
	// int. Any result other than 0 is returned without writing to user memory.
	if (_copy_from_user(&karg, reinterpret_cast<const void *>(arg), sizeof(karg)))
		return -EFAULT;
	int err = sk->prot->ioctl(sk, int(cmd), &karg);
	if (err)
		return err;
	return _copy_to_user(reinterpret_cast<void *>(arg), &karg, sizeof(karg)) ? -EFAULT : 0;
}

/* The cached route. */

dst *sock_dst_check_cached(sock *sk, u32 cookie)
{
	dst *d = sk->dst_cache;
	// A route not marked obsolete is used without asking. An obsolete one is checked with the
	// cookie, and if it no longer holds it is dropped and null tells the caller to look up a new
	// route. The route returned carries no extra reference.
	if (d && d->obsolete && !dst_check(d, cookie)) {
		rcu_assign_pointer(sk->dst_cache, nullptr);
		dst_release(d);
		return nullptr;
	}
	return d;
}

void sock_dst_set(sock *sk, dst *d)
{
	// The socket takes over the caller's reference to d. The exchange makes sure that of two
	// concurrent setters each releases a different old route, and none is released twice.
	dst *old = __atomic_exchange_n(&sk->dst_cache, d, __ATOMIC_ACQ_REL);
	dst_release(old);
}

void sock_dst_reset(sock *sk)
{
	sock_dst_set(sk, nullptr);
}

void sock_apply_route_caps(sock *sk, dst *d)
{
	net_device *dev = d->dev;
	// Without a device the socket gets no offload features and one segment per packet, the same
	// gso_max_segs that sock_init_data sets.
	sk->route_caps = dev ? dev->features : 0;
	sk->gso_max_size = dev ? dev->gso_max_size : 0;
	sk->gso_max_segs = dev ? dev->gso_max_segs : 1;
}

} // extern "C"
