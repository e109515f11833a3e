/*
 * System V message queues: creation through the common get, messages
 * built in one header allocation plus continuation segments, sending with
 * blocking while the queue is full, receiving by type with direct
 * hand-over to a waiting receiver, control in both user layouts, and the
 * namespace hooks.
 */
/* An object is looked up and locked in one function and unlocked in another (after the
 * kind's work on it): the analysis cannot follow those hand-offs. */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/pgtable.h>

namespace
{

constexpr int MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11, MSG_INFO = 12, MSG_STAT_ANY = 13;
// With the 24-byte header, a full first part makes an allocation of exactly 4096 bytes, and a full
// segment with its 4-byte link does the same. The static_assert on msg_msg below keeps the 24
// true, so a new header field must change both.
constexpr unsigned long FIRST_PART = 4096 - 24, SEG_PART = 4096 - 4;
constexpr int RULE_ANY = 1, RULE_EQUAL = 2, RULE_NOT_EQUAL = 3, RULE_LESS_EQUAL = 4;
constexpr int INT_MAX_VALUE = 0x7fffffff;

struct msg_segment {
	msg_segment *next;
	u8 text[];
};

// One allocation holds this header and the first text bytes; longer text continues in the chain at
// next, which ends in null. A message is on a queue's list or belongs to exactly one sender or
// receiver, and that task frees it with msg_free.
struct msg_msg {
	list_head link;
	long type;
	unsigned long size;
	msg_segment *next;
	void *security;
	u8 text[];
};
static_assert(sizeof(msg_msg) == 24);

// The lock in perm guards everything here. cbytes and qnum describe only what is on the messages
// list, so a message handed straight to a receiver is never counted.
struct sysv_msg_queue {
	sysv_ipc_perm perm;
	s64 stime, rtime, ctime;
	unsigned long cbytes, qnum, qbytes;
	pid *lspid, *lrpid;
	list_head messages, receivers, senders;
};

// Lives on the stack of the sleeping receiver. Once msg changes from -EAGAIN to something else,
// that task may return and the record is gone, so whoever stores the result must finish with the
// record first.
struct msg_receiver {
	list_head link;
	task_struct *task;
	long type;
	int rule;
	long max_size;
	msg_msg *volatile msg; /* or an error value; -EAGAIN while waiting */
};

// Also a stack record of a sleeping task. Waking a sender gives it no room in the queue: it tests
// fits again under the lock and may queue up once more.
struct msg_sender {
	list_head link;
	task_struct *task;
	unsigned long size;
};

bool user_ok(unsigned long addr, unsigned long n)
{
	// Subtracting instead of adding keeps addr + n from wrapping. An address at or above TASK_SIZE
	// fails even when n is 0.
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

msg_msg *slot_value(long err)
{
	return reinterpret_cast<msg_msg *>(err);
}

sysv_ipc_ids *msg_ids(ipc_namespace *ns)
{
	return &ns->ids[IPC_MSG_IDS];
}

sysv_msg_queue *queue_of(sysv_ipc_perm *p)
{
	return record_of(p, sysv_msg_queue, perm);
}

void msg_free(msg_msg *m)
{
	// The link is in the header, so it must be read before the header is freed, and likewise for
	// each segment. A partly built chain is fine as long as it ends in null.
	msg_segment *s = m->next;
	kfree(m);
	while (s) {
		msg_segment *n = s->next;
		kfree(s);
		s = n;
	}
}

/* A message of size bytes from user text: the message or an error pointer. */
msg_msg *msg_from_user(unsigned long text, unsigned long size)
{
	// The whole chain is allocated first and filled in a second walk that repeats the same split.
	// For size 10000 the first part takes 4072 bytes, leaving 5928, which become one segment of
	// 4092 and one of 1836.
	unsigned long part = size < FIRST_PART ? size : FIRST_PART;
	if (!user_ok(text, size))
		return error_ptr<msg_msg>(-EFAULT);
	auto *m = static_cast<msg_msg *>(kmalloc(sizeof(msg_msg) + part, GFP_KERNEL_ACCOUNT));
	if (!m)
		return error_ptr<msg_msg>(-ENOMEM);
	m->next = nullptr;
	m->security = nullptr;
	msg_segment **tail = &m->next;
	for (unsigned long left = size - part; left;) {
		unsigned long n = left < SEG_PART ? left : SEG_PART;
		auto *s = static_cast<msg_segment *>(
		    kmalloc(sizeof(msg_segment) + n, GFP_KERNEL_ACCOUNT));
		if (!s) {
			msg_free(m);
			return error_ptr<msg_msg>(-ENOMEM);
		}
		// Ended before it is linked in, so that msg_free can walk the chain if the next allocation
		// fails.
		s->next = nullptr;
		*tail = s;
		tail = &s->next;
		left -= n;
	}
	if (_copy_from_user(m->text, reinterpret_cast<const void *>(text), part)) {
		msg_free(m);
		return error_ptr<msg_msg>(-EFAULT);
	}
	unsigned long at = text + part, left = size - part;
	for (msg_segment *s = m->next; s; s = s->next) {
		unsigned long n = left < SEG_PART ? left : SEG_PART;
		if (_copy_from_user(s->text, reinterpret_cast<const void *>(at), n)) {
			msg_free(m);
			return error_ptr<msg_msg>(-EFAULT);
		}
		at += n;
		left -= n;
	}
	return m;
}

/* Copies n bytes of text out to user memory: 0 or -EFAULT. */
int msg_to_user(unsigned long to, const msg_msg *m, unsigned long n)
{
	if (!user_ok(to, n))
		return -EFAULT;
	unsigned long part = n < FIRST_PART ? n : FIRST_PART;
	if (_copy_to_user(reinterpret_cast<void *>(to), m->text, part))
		return -EFAULT;
	to += part;
	n -= part;
	// The loop counts down n and not the chain, since a receiver may want less than the whole
	// text. The caller must keep n at or below the message's size, or the walk runs past the last
	// segment.
	for (msg_segment *s = m->next; n; s = s->next) {
		unsigned long k = n < SEG_PART ? n : SEG_PART;
		if (_copy_to_user(reinterpret_cast<void *>(to), s->text, k))
			return -EFAULT;
		to += k;
		n -= k;
	}
	return 0;
}

bool rule_accepts(const msg_msg *m, long type, int rule)
{
	switch (rule) {
	case RULE_ANY:
		return true;
	case RULE_EQUAL:
		return m->type == type;
	case RULE_NOT_EQUAL:
		return m->type != type;
	case RULE_LESS_EQUAL:
		return m->type <= type;
	}
	return false;
}

bool fits(const sysv_msg_queue *q, unsigned long size)
{
	// The byte limit also caps the number of messages, because empty ones add nothing to cbytes
	// and could otherwise pile up without end. With qbytes 16384 and cbytes 16000, a message of
	// 384 bytes fits and one of 385 does not.
	return q->cbytes + size <= q->qbytes && q->qnum + 1 <= q->qbytes;
}

void queue_free(rcu_callback *rcu)
{
	sysv_ipc_perm *p = record_of(rcu, sysv_ipc_perm, rcu);
	kfree(queue_of(p));
}

/* Wakes the senders whose message now fits; the others go to the end. */
void wake_senders(sysv_msg_queue *q, wake_queue *wq, bool all)
{
	// stop remembers the first sender that was put back, and meeting it again ends the pass. With
	// A and C too big and B fitting, the list A B C becomes B C A, then C A, then A C, so those
	// left keep their order.
	msg_sender *stop = nullptr;
	while (!list_empty(&q->senders)) {
		auto *s = record_of(q->senders.next, msg_sender, link);
		if (s == stop)
			break;
		list_del_init(&s->link);
		if (all || fits(q, s->size)) {
			// After a full wake the null link tells the sender that it is on no list. After an
			// ordinary wake the entry points to itself, so the sender's own list_del does no harm.
			wake_queue_add(wq, s->task);
			if (all)
				s->link.next = nullptr;
		} else {
			if (!stop)
				stop = s;
			list_add_tail(&s->link, &q->senders);
		}
	}
}

void wake_receivers(sysv_msg_queue *q, wake_queue *wq, long err)
{
	while (!list_empty(&q->receivers)) {
		auto *r = record_of(q->receivers.next, msg_receiver, link);
		list_del_init(&r->link);
		// The task must be queued for waking before the result is stored: a receiver that is
		// already running may see the result, return and take the record off its stack.
		wake_queue_add(wq, r->task);
		store_once(r->msg, slot_value(err));
	}
}

int msg_create(ipc_namespace *ns, sysv_ipc_params *params)
{
	auto *q =
	    static_cast<sysv_msg_queue *>(kzalloc(sizeof(sysv_msg_queue), GFP_KERNEL_ACCOUNT));
	if (!q)
		return -ENOMEM;
	q->perm.ipc_key = params->key;
	q->perm.mode = u16(params->flags & IPC_MODE_BITS);
	q->ctime = ktime_get_real_seconds();
	q->qbytes = unsigned(ns->msgmnb);
	INIT_LIST_HEAD(&q->messages);
	INIT_LIST_HEAD(&q->receivers);
	INIT_LIST_HEAD(&q->senders);
	// On success the queue comes back locked and visible to others. On failure it was not entered,
	// so the single reference set below is dropped at once, which ends in queue_free.
	int idx = sysv_ipc_enter(msg_ids(ns), &q->perm, ns->msgmni);
	if (idx < 0) {
		refcount_set(&q->perm.refs, 1);
		sysv_ipc_ref_put(&q->perm, queue_free);
		return idx;
	}
	// Read before the unlock, since after it another task may remove the queue.
	int id = q->perm.ipc_id;
	spin_unlock(&q->perm.perm_lock);
	return id;
}

constexpr sysv_ipc_get_ops msg_get_ops = {msg_create, nullptr, nullptr};

/* Takes the queue out (registry write-locked, queue locked; unlocks it) and frees it. */
void queue_destroy(ipc_namespace *ns, sysv_ipc_perm *p)
{
	sysv_msg_queue *q = queue_of(p);
	DEFINE_WAKE_QUEUE(wq);
	// Waiters are marked while the lock is still held, but woken only after it is released, so
	// that they do not wake just to contend for it. Receivers learn of the removal from their
	// slot, senders from perm.removed.
	wake_receivers(q, &wq, -EIDRM);
	wake_senders(q, &wq, true);
	sysv_ipc_remove(msg_ids(ns), p);
	spin_unlock(&p->perm_lock);
	wake_queue_wake_all(&wq);
	while (!list_empty(&q->messages)) {
		auto *m = record_of(q->messages.next, msg_msg, link);
		list_del(&m->link);
		ns->msg_count_total--;
		msg_free(m);
	}
	// cbytes was left alone while the messages were freed, so the namespace total drops by the
	// whole sum here, while the message count dropped one at a time above.
	ns->msg_bytes_total -= s64(q->cbytes);
	put_pid(q->lspid);
	put_pid(q->lrpid);
	q->lspid = q->lrpid = nullptr;
	// A sender still asleep holds its own reference, so the memory lasts until the last such
	// sender has seen the removal.
	sysv_ipc_ref_put(p, queue_free);
}

/* Looks up and locks a queue: the queue or an error pointer. */
sysv_msg_queue *queue_lock(ipc_namespace *ns, int id)
{
	sysv_ipc_perm *p = sysv_ipc_lock(msg_ids(ns), id, false);
	return is_error_ptr(p) ? error_ptr<sysv_msg_queue>(int(ptr_error(p))) : queue_of(p);
}

pid *caller_tgid(void)
{
	return get_task_pid(get_current(), PIDTYPE_TGID);
}

void set_pid(pid **slot, pid *p)
{
	// Takes over the caller's reference to p and drops the one the slot held.
	pid *old = *slot;
	*slot = p;
	put_pid(old);
}

/* User layouts. */
struct msqid64_user {
	sysv_ipc64_perm_user perm;
	u32 stime_high, stime, rtime_high, rtime, ctime_high, ctime;
	u32 cbytes, qnum, qbytes, lspid, lrpid, unused[2];
};
static_assert(sizeof(msqid64_user) == 104);

// The 16-bit counts cannot hold large values, so lcbytes and lqbytes carry them in full: 70000
// bytes show as 65535 in cbytes and as 70000 in lcbytes.
struct msqid_old_user {
	sysv_ipc_old_perm_user perm;
	u32 first, last;
	u32 stime, rtime, ctime;
	u32 lcbytes, lqbytes;
	u16 cbytes, qnum, qbytes, lspid, lrpid;
	u16 pad;
};
static_assert(sizeof(msqid_old_user) == 68);

struct msginfo_user {
	int pool, map, max, mnb, mni, ssz, tql;
	u16 seg, pad;
};
static_assert(sizeof(msginfo_user) == 32);

u16 clamp16(unsigned long v)
{
	return v > 0xffff ? 0xffff : u16(v);
}

/* The status in the chosen layout, filled under the queue's lock. */
union msq_status {
	msqid64_user wide;
	msqid_old_user old;
};

unsigned stat_fill(sysv_msg_queue *q, msq_status *out, bool wide)
{
	// Clearing the structure first also zeroes the unused and padding fields, so no old stack
	// bytes reach the user. The return value is the number of bytes to copy out for the chosen
	// layout.
	if (wide) {
		msqid64_user &u = out->wide;
		u = {};
		sysv_ipc_perm_out(&q->perm, &u.perm);
		u.stime = u32(q->stime);
		u.stime_high = u32(u64(q->stime) >> 32);
		u.rtime = u32(q->rtime);
		u.rtime_high = u32(u64(q->rtime) >> 32);
		u.ctime = u32(q->ctime);
		u.ctime_high = u32(u64(q->ctime) >> 32);
		u.cbytes = u32(q->cbytes);
		u.qnum = u32(q->qnum);
		u.qbytes = u32(q->qbytes);
		u.lspid = u32(pid_vnr(q->lspid));
		u.lrpid = u32(pid_vnr(q->lrpid));
		return sizeof(u);
	}
	msqid_old_user &u = out->old;
	u = {};
	sysv_ipc_perm_out_old(&q->perm, &u.perm);
	u.stime = u32(q->stime);
	u.rtime = u32(q->rtime);
	u.ctime = u32(q->ctime);
	u.lcbytes = u32(q->cbytes);
	u.lqbytes = u32(q->qbytes);
	u.cbytes = clamp16(q->cbytes);
	u.qnum = clamp16(q->qnum);
	u.qbytes = clamp16(q->qbytes);
	u.lspid = u16(pid_vnr(q->lspid));
	u.lrpid = u16(pid_vnr(q->lrpid));
	return sizeof(u);
}

long msg_info(ipc_namespace *ns, int cmd, unsigned long buf)
{
	sysv_ipc_ids *ids = msg_ids(ns);
	msginfo_user u{};
	u.max = ns->msgmax;
	u.mnb = ns->msgmnb;
	u.mni = ns->msgmni;
	u.ssz = 16;
	u.seg = 0xffff;
	down_read(&ids->rwsem);
	// Both commands share one structure; MSG_INFO puts current usage in three fields where
	// IPC_INFO reports fixed numbers.
	if (cmd == MSG_INFO) {
		u.pool = ids->object_count;
		u.map = int(ns->msg_count_total);
		u.tql = int(ns->msg_bytes_total);
	} else {
		u.pool = 512000;
		u.map = 16384;
		u.tql = 16384;
	}
	// The result of the call is the highest index in use, which lets a caller step through the
	// indexes with MSG_STAT.
	int max = sysv_ipc_highest_index(ids);
	up_read(&ids->rwsem);
	if (!user_ok(buf, sizeof(u)) || _copy_to_user(reinterpret_cast<void *>(buf), &u, sizeof(u)))
		return -EFAULT;
	return max;
}

long msg_set(ipc_namespace *ns, int id, unsigned long buf, bool wide)
{
	sysv_ipc_set_request req;
	unsigned long qbytes;
	// The request is read before any lock is taken, because a copy from user memory may fault and
	// sleep.
	if (wide) {
		msqid64_user u;
		if (!user_ok(buf, sizeof(u)) ||
		    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
			return -EFAULT;
		req = {u.perm.uid, u.perm.gid, u.perm.mode};
		qbytes = u.qbytes;
	} else {
		msqid_old_user u;
		if (!user_ok(buf, sizeof(u)) ||
		    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
			return -EFAULT;
		req = {u.perm.uid, u.perm.gid, u.perm.mode};
		// In the old layout the 16-bit field wins unless it is 0; then the 32-bit one is used. A
		// limit of 100000 therefore has to come with qbytes 0 and lqbytes 100000.
		qbytes = u.qbytes ? u.qbytes : u.lqbytes;
	}
	sysv_ipc_ids *ids = msg_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	sysv_ipc_perm *p = sysv_ipc_lookup_for_control(ns, ids, id);
	long err = is_error_ptr(p) ? ptr_error(p) : 0;
	// Up to the namespace's msgmnb the limit may be set freely by whoever passed the lookup;
	// beyond it the caller needs CAP_SYS_RESOURCE in the namespace's user namespace.
	if (!err && qbytes > unsigned(ns->msgmnb) && !ns_capable(ns->user_ns, CAP_SYS_RESOURCE))
		err = -EPERM;
	if (!err) {
		// The lock is taken inside the read section, which keeps the record from being freed
		// between the lookup and the lock.
		spin_lock(&p->perm_lock);
		rcu_read_unlock();
		sysv_msg_queue *q = queue_of(p);
		err = p->removed ? -EIDRM : sysv_ipc_set_perm(&req, p);
		DEFINE_WAKE_QUEUE(wq);
		if (!err) {
			q->qbytes = qbytes;
			q->ctime = ktime_get_real_seconds();
			// Receivers get -EAGAIN, the value that means still waiting, so each goes round its
			// loop again and checks its permission against the new mode. Of the senders, only
			// those that fit under the new limit are woken.
			wake_receivers(q, &wq, -EAGAIN);
			wake_senders(q, &wq, false);
		}
		spin_unlock(&p->perm_lock);
		wake_queue_wake_all(&wq);
	} else {
		rcu_read_unlock();
	}
	up_write(&ids->rwsem);
	return err;
}

long msg_remove(ipc_namespace *ns, int id)
{
	sysv_ipc_ids *ids = msg_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	sysv_ipc_perm *p = sysv_ipc_lookup_for_control(ns, ids, id);
	long err = is_error_ptr(p) ? ptr_error(p) : 0;
	if (!err) {
		spin_lock(&p->perm_lock);
		rcu_read_unlock();
		// queue_destroy releases the queue's lock itself; the registry stays write-locked around
		// it, as it requires.
		queue_destroy(ns, p);
	} else {
		rcu_read_unlock();
	}
	up_write(&ids->rwsem);
	return err;
}

long msg_stat(ipc_namespace *ns, int id, int cmd, unsigned long buf, bool wide)
{
	sysv_ipc_perm *p =
	    sysv_ipc_lock_for_stat(ns, msg_ids(ns), id, cmd != IPC_STAT, cmd != MSG_STAT_ANY);
	if (is_error_ptr(p))
		return ptr_error(p);
	/* Filled under the lock, copied out after it. */
	msq_status st;
	unsigned n = stat_fill(queue_of(p), &st, wide);
	int ident = p->ipc_id;
	spin_unlock(&p->perm_lock);
	if (!user_ok(buf, n) || _copy_to_user(reinterpret_cast<void *>(buf), &st, n))
		return -EFAULT;
	// MSG_STAT and MSG_STAT_ANY are given an index, so they return the identifier the caller does
	// not have yet; IPC_STAT returns 0.
	return cmd == IPC_STAT ? 0 : ident;
}

} // namespace

extern "C" {

int msg_namespace_init(ipc_namespace *ns)
{
	return sysv_ipc_ids_init(msg_ids(ns));
}

void msg_namespace_exit(ipc_namespace *ns)
{
	sysv_ipc_destroy_all(ns, msg_ids(ns), queue_destroy);
	sysv_ipc_ids_destroy(msg_ids(ns));
}

void msg_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns)
{
	sysv_msg_queue *q = queue_of(perm);
	seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
		   int(perm->ipc_key), perm->ipc_id, unsigned(perm->mode), q->cbytes, q->qnum,
		   unsigned(pid_nr_ns(q->lspid, pid_ns)), unsigned(pid_nr_ns(q->lrpid, pid_ns)),
		   sysv_ipc_proc_uid(m, perm->uid), sysv_ipc_proc_gid(m, perm->gid),
		   sysv_ipc_proc_uid(m, perm->cuid), sysv_ipc_proc_gid(m, perm->cgid),
		   (unsigned long long)q->stime, (unsigned long long)q->rtime,
		   (unsigned long long)q->ctime);
}

long msgget_call(u32 key, int flags)
{
	ipc_namespace *ns = current_ipc_ns();
	sysv_ipc_params params = {key, flags, 0};
	return sysv_ipc_get(ns, msg_ids(ns), &msg_get_ops, &params);
}

long msgsnd_call(int id, unsigned long msgp, unsigned long size, int flags)
{
	ipc_namespace *ns = current_ipc_ns();
	s32 type;
	// The user's buffer is a 4-byte type followed directly by the text, which is why the text is
	// read from msgp + 4.
	if (msgp >= TASK_SIZE || TASK_SIZE - msgp < 4 ||
	    _copy_from_user(&type, reinterpret_cast<const void *>(msgp), 4))
		return -EFAULT;
	if (size > unsigned(ns->msgmax) || long(size) < 0 || id < 0)
		return -EINVAL;
	if (type < 1)
		return -EINVAL;
	// Built before the queue is locked, since allocating and copying may sleep and the queue's
	// lock is a spinlock. Each way out from here must free the message or pass it on.
	msg_msg *m = msg_from_user(msgp + 4, size);
	if (is_error_ptr(m))
		return ptr_error(m);
	m->type = type;
	m->size = size;

	sysv_msg_queue *q = queue_lock(ns, id);
	if (is_error_ptr(q)) {
		msg_free(m);
		return ptr_error(q);
	}
	task_struct *me = get_current();
	long err = 0;
	for (;;) {
		// Everything is checked again after each sleep: the lock was released, so the mode, the
		// limit and the queue's existence may have changed.
		if (sysv_ipc_permission(ns, &q->perm, 0222)) {
			err = -EACCES;
			break;
		}
		if (q->perm.removed) {
			err = -EIDRM;
			break;
		}
		if (fits(q, size))
			break;
		if (flags & IPC_NOWAIT) {
			err = -EAGAIN;
			break;
		}
		msg_sender s = {{}, me, size};
		list_add_tail(&s.link, &q->senders);
		// The state is set before the unlock. A wake that comes between the unlock and schedule
		// then makes the task runnable again, and is not lost.
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		// The reference keeps the queue's memory valid while the task sleeps without the lock,
		// even if the queue is removed meanwhile.
		if (!sysv_ipc_ref_get(&q->perm)) {
			list_del(&s.link);
			store_once(me->run_state, u32(TASK_RUNNING));
			err = -EIDRM;
			break;
		}
		spin_unlock(&q->perm.perm_lock);
		schedule();
		spin_lock(&q->perm.perm_lock);
		bool gone = q->perm.removed;
		if (!gone && s.link.next)
			list_del(&s.link);
		// The removal has already taken the entry off the list and may have been waiting for this
		// reference, so the lock is released before the reference is dropped.
		if (gone) {
			spin_unlock(&q->perm.perm_lock);
			sysv_ipc_ref_put(&q->perm, queue_free);
			msg_free(m);
			return -EIDRM;
		}
		sysv_ipc_ref_put(&q->perm, queue_free);
		if (signal_pending_check(me)) {
			err = -ERESTARTNOHAND;
			break;
		}
	}
	if (err) {
		spin_unlock(&q->perm.perm_lock);
		msg_free(m);
		return err;
	}
	set_pid(&q->lspid, caller_tgid());
	q->stime = ktime_get_real_seconds();
	DEFINE_WAKE_QUEUE(wq);
	bool handed = false;
	list_head *n, *next;
	// The first waiting receiver whose rule accepts the message gets it directly. A receiver with
	// too small a buffer is sent away with -E2BIG and the search goes on. next is saved because a
	// completed record may vanish.
	for (n = q->receivers.next; n != &q->receivers; n = next) {
		next = n->next;
		auto *r = record_of(n, msg_receiver, link);
		if (!rule_accepts(m, r->type, r->rule))
			continue;
		list_del_init(&r->link);
		if (long(m->size) > r->max_size) {
			wake_queue_add(&wq, r->task);
			store_once(r->msg, slot_value(-E2BIG));
			continue;
		}
		// All use of the receiver's record and task comes before the store to r->msg, after which
		// the receiver owns the message.
		set_pid(&q->lrpid, get_task_pid(r->task, PIDTYPE_TGID));
		q->rtime = ktime_get_real_seconds();
		wake_queue_add(&wq, r->task);
		store_once(r->msg, m);
		handed = true;
		break;
	}
	if (!handed) {
		list_add_tail(&m->link, &q->messages);
		q->cbytes += size;
		q->qnum++;
		ns->msg_bytes_total += s64(size);
		ns->msg_count_total++;
	}
	spin_unlock(&q->perm.perm_lock);
	wake_queue_wake_all(&wq);
	return 0;
}

long msgrcv_call(int id, unsigned long msgp, unsigned long size, long type, int flags)
{
	ipc_namespace *ns = current_ipc_ns();
	if (id < 0 || long(size) < 0)
		return -EINVAL;
	if (flags & MSG_COPY)
		return ((flags & IPC_NOWAIT) && !(flags & MSG_EXCEPT)) ? -ENOSYS : -EINVAL;
	int rule;
	if (type == 0) {
		rule = RULE_ANY;
	} else if (type < 0) {
		rule = RULE_LESS_EQUAL;
		// The most negative long has no positive counterpart, so it is replaced by the largest
		// int. A type of -5 becomes 5 with the less-or-equal rule.
		type = type == long(0x80000000ul) ? INT_MAX_VALUE : -type;
	} else {
		rule = (flags & MSG_EXCEPT) ? RULE_NOT_EQUAL : RULE_EQUAL;
	}
	sysv_msg_queue *q = queue_lock(ns, id);
	if (is_error_ptr(q))
		return ptr_error(q);
	task_struct *me = get_current();
	msg_msg *got = nullptr;
	long err = 0;
	for (;;) {
		if (sysv_ipc_permission(ns, &q->perm, 0444)) {
			err = -EACCES;
			break;
		}
		if (q->perm.removed) {
			err = -EIDRM;
			break;
		}
		msg_msg *found = nullptr;
		// For a negative type the lowest type wins, and the oldest message within it. With bound 5
		// and queued types 7, 4, 2, 3, the 4 lowers the bound to 3, the 2 lowers it to 1, the 3 is
		// passed over, and 2 is taken. Type 1 ends the search, as msgsnd_call refuses anything
		// lower.
		long bound = type;
		list_head *n;
		for (n = q->messages.next; n != &q->messages; n = n->next) {
			auto *m = record_of(n, msg_msg, link);
			if (!rule_accepts(m, bound, rule))
				continue;
			found = m;
			if (rule != RULE_LESS_EQUAL || m->type == 1)
				break;
			bound = m->type - 1;
		}
		if (found) {
			// The message stays on the queue here, so the caller can try again with a larger
			// buffer or with MSG_NOERROR.
			if (found->size > size && !(flags & MSG_NOERROR)) {
				err = -E2BIG;
				break;
			}
			list_del(&found->link);
			q->qnum--;
			q->rtime = ktime_get_real_seconds();
			set_pid(&q->lrpid, caller_tgid());
			q->cbytes -= found->size;
			ns->msg_bytes_total -= s64(found->size);
			ns->msg_count_total--;
			DEFINE_WAKE_QUEUE(wq);
			// The room just freed may suit several senders, so the whole list is tried.
			wake_senders(q, &wq, false);
			spin_unlock(&q->perm.perm_lock);
			wake_queue_wake_all(&wq);
			got = found;
			goto copy_out;
		}
		if (flags & IPC_NOWAIT) {
			err = -ENOMSG;
			break;
		}
		msg_receiver r{};
		r.task = me;
		r.type = type;
		r.rule = rule;
		// With MSG_NOERROR the text is cut to fit at copy_out, so a sender must not turn this
		// receiver away for its size.
		r.max_size = (flags & MSG_NOERROR) ? INT_MAX_VALUE : long(size);
		r.msg = slot_value(-EAGAIN);
		list_add_tail(&r.link, &q->receivers);
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		spin_unlock(&q->perm.perm_lock);
		schedule();
		// A result other than -EAGAIN is final and the record is already off the list. The queue
		// is not touched again on this path, as it may be gone.
		msg_msg *slot = load_once(r.msg);
		if (slot != slot_value(-EAGAIN)) {
			if (is_error_ptr(slot))
				return ptr_error(slot);
			got = slot;
			goto copy_out;
		}
		spin_lock(&q->perm.perm_lock);
		// A sender may have stored a result between the unlocked read and the lock.
		slot = load_once(r.msg);
		if (slot != slot_value(-EAGAIN)) {
			spin_unlock(&q->perm.perm_lock);
			if (is_error_ptr(slot))
				return ptr_error(slot);
			got = slot;
			goto copy_out;
		}
		list_del(&r.link);
		if (signal_pending_check(me)) {
			err = -ERESTARTNOHAND;
			break;
		}
	}
	spin_unlock(&q->perm.perm_lock);
	return err;

copy_out:
	// The message is already off the queue and belongs to this call alone. If the copy fails it is
	// freed all the same and not put back.
	unsigned long n = got->size < size ? got->size : size;
	s32 t = s32(got->type);
	long ret = long(n);
	if (!user_ok(msgp, 4) || _copy_to_user(reinterpret_cast<void *>(msgp), &t, 4) ||
	    msg_to_user(msgp + 4, got, n))
		ret = -EFAULT;
	msg_free(got);
	return ret;
}

long msgctl_layout(int id, int cmd, unsigned long buf, bool wide)
{
	ipc_namespace *ns = current_ipc_ns();
	if (id < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msg_info(ns, cmd, buf);
	case IPC_STAT:
	case MSG_STAT:
	case MSG_STAT_ANY:
		return msg_stat(ns, id, cmd, buf, wide);
	case IPC_SET:
		return msg_set(ns, id, buf, wide);
	case IPC_RMID:
		return msg_remove(ns, id);
	default:
		return -EINVAL;
	}
}

long msgctl_call(int id, int cmd, unsigned long buf)
{
	// This entry always uses the wide layout, so a command carrying the layout flag is refused,
	// not stripped of it.
	if (cmd & IPC_64)
		return -EINVAL;
	return msgctl_layout(id, cmd, buf, true);
}

} // extern "C"
