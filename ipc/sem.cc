/*
 * System V semaphore sets: creation through the common get, atomic
 * multi-operation calls with an optional timeout, the retry of blocked
 * operations after every change, per-process undo records applied at
 * exit, value and status control, and the namespace hooks. One processor:
 * the set's lock guards the whole set, and blocked operations wait on the
 * set's two lists (altering, and waiting for zero) in arrival order.
 */
/* An object is looked up and locked in one function and unlocked in another (after the
 * kind's work on it): the analysis cannot follow those hand-offs. */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/time_calls.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/pgtable.h>

/* A process's undo records, shared by the tasks created with the share-undo flag. */
struct sysv_sem_undo_list {
	refcount_t refcnt;
	spinlock lock;
	list_head list_proc; /* most recently used first */
};

namespace
{

constexpr int SEM_UNDO = 0x1000;
constexpr int SEM_VALUE_MAX = 32767;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16,
	      SETALL = 17, SEM_STAT = 18, SEM_INFO = 19, SEM_STAT_ANY = 20;
// Calls with up to this many operations or values work in stack arrays; larger ones allocate. Code
// that frees such an array compares its pointer with the stack array first.
constexpr unsigned STACK_OPS = 64, STACK_VALUES = 256;

// lpid holds a reference to the last process that changed the value. The operation time is kept
// per semaphore, and latest_otime finds the one for the set.
struct sem_one {
	int value;
	pid *lpid;
	s64 otime;
};

struct sysv_sem_set {
	sysv_ipc_perm perm;
	s64 ctime;
	list_head pending_alter, pending_const;
	list_head undo_list;
	int nsems;
	int complex_count;
	sem_one sems[];
};

// Each record is on two lists: list_proc, guarded by the undo list's lock, and list_id, guarded by
// the set's lock. semadj has one entry per semaphore, also under the set's lock. A semid of -1
// means the record no longer belongs to a set.
struct sem_undo {
	list_head list_proc;
	rcu_callback rcu;
	sysv_sem_undo_list *ulp;
	list_head list_id;
	int semid;
	s16 semadj[];
};

// Lives on the stack of the calling task. While it waits, status is -EINTR; any other value is the
// final result, and after that is stored the record may disappear. blocking points at the
// operation that stopped the last try.
struct sem_queue {
	list_head link;
	task_struct *task;
	sem_undo *undo;
	pid *caller;
	volatile int status;
	sem_op_record *sops;
	int nsops;
	sem_op_record *blocking;
	bool alter;
	bool dupsop;
};

sysv_ipc_ids *sem_ids(ipc_namespace *ns)
{
	return &ns->ids[IPC_SEM_IDS];
}

sysv_sem_set *set_of(sysv_ipc_perm *p)
{
	return record_of(p, sysv_sem_set, perm);
}

bool user_ok(unsigned long addr, unsigned long n)
{
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

void set_free(rcu_callback *rcu)
{
	// Sets come from kvmalloc, so they need kvfree, unlike the undo records.
	kvfree(set_of(record_of(rcu, sysv_ipc_perm, rcu)));
}

void set_pid(pid **slot, pid *p)
{
	pid *old = *slot;
	*slot = p;
	put_pid(old);
}

/*
 * All or nothing: 0 applied, 1 would block (q->blocking set), or an error.
 * With duplicates the operations apply one by one and roll back.
 */
int try_operations(sysv_sem_set *s, sem_queue *q)
{
	sem_op_record *sops = q->sops;
	int n = q->nsops;
	sem_undo *un = q->undo;
	// Without duplicates no operation can affect the test of another, so the first loop checks
	// them all and the second applies them, with nothing to roll back.
	if (!q->dupsop) {
		for (int i = 0; i < n; i++) {
			sem_one *c = &s->sems[sops[i].sem_num];
			int v = c->value, op = sops[i].sem_op;
			// An operation of 0 waits for the value to become 0; a negative one waits until the
			// value is large enough. With value 1, an operation of -2 gives -1 and blocks.
			if ((op == 0 && v != 0) || v + op < 0) {
				q->blocking = &sops[i];
				return (sops[i].sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			}
			if (v + op > SEM_VALUE_MAX)
				return -ERANGE;
			if (sops[i].sem_flg & SEM_UNDO) {
				// The adjustment runs opposite to the operation: taking 1 with SEM_UNDO moves it
				// from 0 to +1, which gives the unit back at exit. It must fit the 16-bit entry.
				int adj = un->semadj[sops[i].sem_num] - op;
				if (adj < -32768 || adj > 32767)
					return -ERANGE;
			}
		}
		for (int i = 0; i < n; i++) {
			sem_one *c = &s->sems[sops[i].sem_num];
			if (sops[i].sem_flg & SEM_UNDO)
				un->semadj[sops[i].sem_num] =
				    s16(un->semadj[sops[i].sem_num] - sops[i].sem_op);
			c->value += sops[i].sem_op;
			set_pid(&c->lpid, get_pid(q->caller));
		}
		return 0;
	}
	int i, result = 0;
	// Here each operation sees the result of the ones before it. On value 1, +1 followed by -2
	// passes through 2 to 0 and succeeds, while testing -2 against the starting value would block.
	for (i = 0; i < n; i++) {
		sem_one *c = &s->sems[sops[i].sem_num];
		int v = c->value, op = sops[i].sem_op;
		if ((op == 0 && v != 0) || v + op < 0) {
			q->blocking = &sops[i];
			result = (sops[i].sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
			break;
		}
		if (v + op > SEM_VALUE_MAX) {
			result = -ERANGE;
			break;
		}
		if (sops[i].sem_flg & SEM_UNDO) {
			int adj = un->semadj[sops[i].sem_num] - op;
			if (adj < -32768 || adj > 32767) {
				result = -ERANGE;
				break;
			}
			un->semadj[sops[i].sem_num] = s16(adj);
		}
		c->value = v + op;
	}
	if (result) {
		// i stands at the operation that failed, which changed nothing, so the rollback starts one
		// before it. On value 1 with -1 and -1, the second fails at i = 1 and the first is
		// reversed, from 0 back to 1.
		while (--i >= 0) {
			s->sems[sops[i].sem_num].value -= sops[i].sem_op;
			if (sops[i].sem_flg & SEM_UNDO)
				un->semadj[sops[i].sem_num] =
				    s16(un->semadj[sops[i].sem_num] + sops[i].sem_op);
		}
		return result;
	}
	// Last-process ids are set only once the whole call has succeeded, so a rollback need not
	// restore them. Each slot takes its own reference.
	for (i = n - 1; i >= 0; i--)
		set_pid(&s->sems[sops[i].sem_num].lpid, get_pid(q->caller));
	return 0;
}

void complete(sem_queue *q, int status, wake_queue *wq)
{
	list_del_init(&q->link);
	// The order matters: once status is stored, a task that is already awake may return, and both
	// q and q->task are then out of reach.
	wake_queue_add(wq, q->task);
	store_once(q->status, status);
}

/* Tries a waiting entry: its result (above 0 while it must wait on), completing it otherwise. */
int try_complete(sysv_sem_set *s, sem_queue *q, wake_queue *wq)
{
	int r = try_operations(s, q);
	if (r > 0)
		return r;
	if (q->nsops > 1)
		s->complex_count--;
	complete(q, r, wq);
	return r;
}

/* Wait-for-zero pass over the set's list: finished entries are woken with their result. */
bool zero_pass(sysv_sem_set *s, wake_queue *wq)
{
	bool any = false;
	list_head *n, *next;
	// One pass is enough, since calls on this list change no values and one finishing cannot
	// unblock another. next is saved because a finished entry leaves the list.
	for (n = s->pending_const.next; n != &s->pending_const; n = next) {
		next = n->next;
		if (try_complete(s, record_of(n, sem_queue, link), wq) <= 0)
			any = true;
	}
	return any;
}

/* Altering pass: tries every entry, starting again after a success that changed values. */
bool alter_pass(sysv_sem_set *s, wake_queue *wq)
{
	bool any = false;
again:
	list_head *n, *next;
	for (n = s->pending_alter.next; n != &s->pending_alter; n = next) {
		next = n->next;
		// A success may unblock an entry already passed. If A waits to take from semaphore 0, and
		// B behind it takes from 1 and adds to 0, then B's success lets A run, so the walk
		// restarts. An entry that ends with an error changed nothing, so the walk just goes on.
		// Each restart has removed an entry, so this ends.
		if (try_complete(s, record_of(n, sem_queue, link), wq) == 0) {
			any = true;
			(void)zero_pass(s, wq);
			goto again;
		}
	}
	return any;
}

/* After a change: zero waiters, then the altering waiters; the operation time on success. */
void smart_update(sysv_sem_set *s, const sem_op_record *sops, int nsops, bool changed,
		  wake_queue *wq)
{
	// sops only says which semaphore gets the time; without operations it is the first one.
	// changed is false for SETVAL and SETALL, so these set the time only if a waiter finished.
	bool any = zero_pass(s, wq);
	any |= alter_pass(s, wq);
	if (any || changed)
		s->sems[nsops ? sops[0].sem_num : 0].otime = ktime_get_real_seconds();
}

void wake_all_removed(sysv_sem_set *s, wake_queue *wq)
{
	list_head *lists[] = {&s->pending_alter, &s->pending_const};
	for (list_head *l : lists)
		while (!list_empty(l))
			complete(record_of(l->next, sem_queue, link), -EIDRM, wq);
}

int sem_create(ipc_namespace *ns, sysv_ipc_params *params)
{
	int nsems = int(params->extra);
	// semget_call lets 0 through, since it is valid for opening an existing set; only creation
	// refuses it.
	if (!nsems)
		return -EINVAL;
	if (ns->sem_in_use + nsems > ns->sem_total)
		return -ENOSPC;
	size_t bytes;
	if (__builtin_mul_overflow(size_t(nsems), sizeof(sem_one), &bytes) ||
	    __builtin_add_overflow(bytes, sizeof(sysv_sem_set), &bytes))
		return -ENOMEM;
	// The zeroed memory gives each semaphore value 0, no last process and no operation time.
	auto *s = static_cast<sysv_sem_set *>(kvmalloc(bytes, GFP_KERNEL_ACCOUNT | __GFP_ZERO));
	if (!s)
		return -ENOMEM;
	s->perm.ipc_key = params->key;
	s->perm.mode = u16(params->flags & IPC_MODE_BITS);
	INIT_LIST_HEAD(&s->pending_alter);
	INIT_LIST_HEAD(&s->pending_const);
	INIT_LIST_HEAD(&s->undo_list);
	s->nsems = nsems;
	s->ctime = ktime_get_real_seconds();
	int idx = sysv_ipc_enter(sem_ids(ns), &s->perm, ns->sem_sets);
	if (idx < 0) {
		// The set was not entered, so nobody else can see it and it is freed directly.
		kvfree(s);
		return idx;
	}
	ns->sem_in_use += nsems;
	// Taken while the set is still locked; after the unlock it may be removed by another task.
	int id = s->perm.ipc_id;
	spin_unlock(&s->perm.perm_lock);
	return id;
}

int sem_more_checks(sysv_ipc_perm *p, sysv_ipc_params *params)
{
	// An existing set may be larger than asked for but not smaller. Opening a set of 3 works with
	// 0 to 3 and fails with 4.
	return set_of(p)->nsems < int(params->extra) ? -EINVAL : 0;
}

constexpr sysv_ipc_get_ops sem_get_ops = {sem_create, nullptr, sem_more_checks};

void undo_free(rcu_callback *rcu)
{
	kfree(record_of(rcu, sem_undo, rcu));
}

/* Removes the set (registry write-locked, set locked; unlocks it). */
void set_destroy(ipc_namespace *ns, sysv_ipc_perm *p)
{
	sysv_sem_set *s = set_of(p);
	while (!list_empty(&s->undo_list)) {
		auto *un = record_of(s->undo_list.next, sem_undo, list_id);
		list_del_init(&un->list_id);
		// The lock order is the set's lock first, then the undo list's, here as in undo_find and
		// sem_undo_exit. Reversing it in one place could deadlock.
		spin_lock(&un->ulp->lock);
		un->semid = -1;
		list_del(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		// Freed only after a grace period, because sem_undo_exit may have picked this record up in
		// a read section and still look at its semid.
		call_rcu(&un->rcu, undo_free);
	}
	DEFINE_WAKE_QUEUE(wq);
	wake_all_removed(s, &wq);
	for (int i = 0; i < s->nsems; i++)
		set_pid(&s->sems[i].lpid, nullptr);
	sysv_ipc_remove(sem_ids(ns), p);
	ns->sem_in_use -= s->nsems;
	// The sleepers already have their -EIDRM, so they are woken after the unlock and the set's own
	// reference is dropped last.
	spin_unlock(&p->perm_lock);
	wake_queue_wake_all(&wq);
	sysv_ipc_ref_put(p, set_free);
}

sysv_sem_set *set_lock(ipc_namespace *ns, int id)
{
	sysv_ipc_perm *p = sysv_ipc_lock(sem_ids(ns), id, false);
	return is_error_ptr(p) ? error_ptr<sysv_sem_set>(int(ptr_error(p))) : set_of(p);
}

/* The caller's undo list, made on first use: the list or null (-ENOMEM). */
sysv_sem_undo_list *undo_list_of(task_struct *me)
{
	// No lock is needed for the pointer itself, as a task sets up a list only for itself; the lock
	// inside it is for the tasks that share it later.
	if (me->sysvsem_undo)
		return me->sysvsem_undo;
	auto *ulp = static_cast<sysv_sem_undo_list *>(
	    kzalloc(sizeof(sysv_sem_undo_list), GFP_KERNEL_ACCOUNT));
	if (!ulp)
		return nullptr;
	refcount_set(&ulp->refcnt, 1);
	spin_lock_init(&ulp->lock);
	INIT_LIST_HEAD(&ulp->list_proc);
	me->sysvsem_undo = ulp;
	return ulp;
}

sem_undo *undo_lookup(sysv_sem_undo_list *ulp, int semid)
{
	list_head *n;
	for (n = ulp->list_proc.next; n != &ulp->list_proc; n = n->next) {
		auto *un = record_of(n, sem_undo, list_proc);
		if (un->semid == semid) {
			// A hit moves to the front, so sets in frequent use are found early. The caller must
			// hold the list's lock. Records of removed sets have semid -1 and cannot match a valid
			// identifier.
			list_del(&un->list_proc);
			list_add(&un->list_proc, &ulp->list_proc);
			return un;
		}
	}
	return nullptr;
}

/* The caller's undo record for the set: a record or an error pointer. */
sem_undo *undo_find(ipc_namespace *ns, int semid)
{
	task_struct *me = get_current();
	sysv_sem_undo_list *ulp = undo_list_of(me);
	if (!ulp)
		return error_ptr<sem_undo>(-ENOMEM);
	spin_lock(&ulp->lock);
	sem_undo *un = undo_lookup(ulp, semid);
	spin_unlock(&ulp->lock);
	if (un)
		return un;
	sysv_sem_set *s = set_lock(ns, semid);
	if (is_error_ptr(s))
		return error_ptr<sem_undo>(int(ptr_error(s)));
	// The allocation below may sleep, so the set's lock has to be released for it; the reference
	// keeps the set's memory in place meanwhile. nsems does not change after creation, so the copy
	// stays right.
	if (!sysv_ipc_ref_get(&s->perm)) {
		spin_unlock(&s->perm.perm_lock);
		return error_ptr<sem_undo>(-EIDRM);
	}
	int nsems = s->nsems;
	spin_unlock(&s->perm.perm_lock);
	auto *fresh = static_cast<sem_undo *>(
	    kzalloc(sizeof(sem_undo) + sizeof(s16) * unsigned(nsems), GFP_KERNEL_ACCOUNT));
	if (!fresh) {
		sysv_ipc_ref_put(&s->perm, set_free);
		return error_ptr<sem_undo>(-ENOMEM);
	}
	spin_lock(&s->perm.perm_lock);
	if (s->perm.removed) {
		spin_unlock(&s->perm.perm_lock);
		sysv_ipc_ref_put(&s->perm, set_free);
		kfree(fresh);
		return error_ptr<sem_undo>(-EIDRM);
	}
	spin_lock(&ulp->lock);
	// A task sharing this list may have added a record for the same set during the allocation.
	// Looking again keeps it to one record per set and list, and the spare one is freed.
	un = undo_lookup(ulp, semid);
	if (un) {
		kfree(fresh);
	} else {
		un = fresh;
		un->ulp = ulp;
		un->semid = semid;
		// Joining both lists under both locks means that a removal of the set finds the record
		// complete or not at all.
		list_add(&un->list_proc, &ulp->list_proc);
		list_add(&un->list_id, &s->undo_list);
	}
	spin_unlock(&ulp->lock);
	spin_unlock(&s->perm.perm_lock);
	sysv_ipc_ref_put(&s->perm, set_free);
	return un;
}

struct semid64_user {
	sysv_ipc64_perm_user perm;
	u32 otime_high, otime, ctime_high, ctime;
	u32 nsems, unused[2];
};
static_assert(sizeof(semid64_user) == 80);

struct semid_old_user {
	sysv_ipc_old_perm_user perm;
	u32 otime, ctime;
	u32 pointers[4];
	u16 nsems, pad;
};
static_assert(sizeof(semid_old_user) == 56);

union sem_status {
	semid64_user wide;
	semid_old_user old;
};

s64 latest_otime(const sysv_sem_set *s)
{
	// Gives 0 for a set on which no operation has completed yet.
	s64 t = 0;
	for (int i = 0; i < s->nsems; i++)
		if (s->sems[i].otime > t)
			t = s->sems[i].otime;
	return t;
}

unsigned stat_fill(const sysv_sem_set *s, sem_status *st, bool wide)
{
	s64 ot = latest_otime(s);
	if (wide) {
		semid64_user &u = st->wide;
		// Clearing it first keeps stack contents in the unused fields, and in the old layout's
		// pointer fields, from reaching the user.
		u = {};
		sysv_ipc_perm_out(&s->perm, &u.perm);
		u.otime = u32(ot);
		u.otime_high = u32(u64(ot) >> 32);
		u.ctime = u32(s->ctime);
		u.ctime_high = u32(u64(s->ctime) >> 32);
		u.nsems = u32(s->nsems);
		return sizeof(u);
	}
	semid_old_user &u = st->old;
	u = {};
	sysv_ipc_perm_out_old(&s->perm, &u.perm);
	u.otime = u32(ot);
	u.ctime = u32(s->ctime);
	u.nsems = u16(s->nsems);
	return sizeof(u);
}

long sem_info(ipc_namespace *ns, int cmd, unsigned long buf)
{
	sysv_ipc_ids *ids = sem_ids(ns);
	int info[10] = {1024000000,
			ns->sem_sets,
			ns->sem_total,
			1024000000,
			ns->sem_per_set,
			ns->sem_ops_per_call,
			500,
			0,
			SEM_VALUE_MAX,
			0};
	down_read(&ids->rwsem);
	// Slots 7 and 9 depend on the command: SEM_INFO reports the sets and semaphores now in use,
	// IPC_INFO fixed numbers. They are filled under the registry lock so that both fit the same
	// moment.
	info[7] = cmd == SEM_INFO ? ids->object_count : 20;
	info[9] = cmd == SEM_INFO ? ns->sem_in_use : SEM_VALUE_MAX;
	int max = sysv_ipc_highest_index(ids);
	up_read(&ids->rwsem);
	if (!user_ok(buf, sizeof(info)) ||
	    _copy_to_user(reinterpret_cast<void *>(buf), info, sizeof(info)))
		return -EFAULT;
	return max;
}

/* Counts of waiters, as GETNCNT (zero false) and GETZCNT (zero true) report them. */
int waiters_on(sysv_sem_set *s, int num, bool zero)
{
	static bool told = false;
	int n = 0;
	// Both lists are searched because a call that alters one semaphore may be held up waiting for
	// another to become zero.
	list_head *lists[] = {&s->pending_alter, &s->pending_const};
	for (list_head *l : lists) {
		list_head *e;
		for (e = l->next; e != l; e = e->next) {
			auto *q = record_of(e, sem_queue, link);
			// A call counts only for the operation that stopped its last try. One that needs both
			// semaphores 0 and 1 and is stuck on 0 is not counted for 1.
			const sem_op_record *b = q->blocking;
			if (!b || b->sem_num != num)
				continue;
			if (zero ? b->sem_op == 0 : b->sem_op < 0) {
				n++;
				if (q->nsops > 1 && !told) {
					told = true;
					pr_info(
					    "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix "
					    "Specification compliant.\nThe task %s (%d) triggered "
					    "the difference, watch for misbehavior.\n",
					    get_current()->comm, get_current()->pid);
				}
			}
		}
	}
	return n;
}

void clear_adjustments(sysv_sem_set *s, int num)
{
	list_head *n;
	for (n = s->undo_list.next; n != &s->undo_list; n = n->next) {
		auto *un = record_of(n, sem_undo, list_id);
		// A negative num clears whole records. The set's lock must be held, as it guards both the
		// list and the adjustments. Without this, a later exit would apply old adjustments to a
		// value that has since been set outright.
		if (num < 0)
			memset(un->semadj, 0, sizeof(s16) * unsigned(s->nsems));
		else
			un->semadj[num] = 0;
	}
}

long set_all(ipc_namespace *ns, sysv_sem_set *s, unsigned long arg)
{
	int nsems = s->nsems;
	// Entered with the set locked, but copying from the user may sleep, so the lock gives way to a
	// reference and is taken again for the change.
	if (!sysv_ipc_ref_get(&s->perm)) {
		spin_unlock(&s->perm.perm_lock);
		return -EIDRM;
	}
	spin_unlock(&s->perm.perm_lock);
	u16 stack_values[STACK_VALUES];
	u16 *values = stack_values;
	long err = 0;
	if (nsems > int(STACK_VALUES)) {
		values = static_cast<u16 *>(kvmalloc(sizeof(u16) * unsigned(nsems), GFP_KERNEL));
		if (!values)
			err = -ENOMEM;
	}
	if (!err && (!user_ok(arg, sizeof(u16) * unsigned(nsems)) ||
		     _copy_from_user(values, reinterpret_cast<const void *>(arg),
				     sizeof(u16) * unsigned(nsems))))
		err = -EFAULT;
	// All values are checked before the first is stored, so one bad entry, such as 40000, leaves
	// the whole set as it was.
	for (int i = 0; !err && i < nsems; i++)
		if (values[i] > SEM_VALUE_MAX)
			err = -ERANGE;
	DEFINE_WAKE_QUEUE(wq);
	if (!err) {
		spin_lock(&s->perm.perm_lock);
		// The set may have been removed while it was unlocked; the reference kept only its memory.
		if (s->perm.removed) {
			err = -EIDRM;
		} else {
			pid *me = get_task_pid(get_current(), PIDTYPE_TGID);
			for (int i = 0; i < nsems; i++) {
				s->sems[i].value = values[i];
				// Each semaphore gets its own reference to the process id, and the one from the
				// lookup is dropped after the loop.
				set_pid(&s->sems[i].lpid, get_pid(me));
			}
			put_pid(me);
			clear_adjustments(s, -1);
			s->ctime = ktime_get_real_seconds();
			smart_update(s, nullptr, 0, false, &wq);
		}
		spin_unlock(&s->perm.perm_lock);
		wake_queue_wake_all(&wq);
	}
	if (values != stack_values)
		kvfree(values);
	sysv_ipc_ref_put(&s->perm, set_free);
	(void)ns;
	return err;
}

long get_all(sysv_sem_set *s, unsigned long arg)
{
	int nsems = s->nsems;
	u16 stack_values[STACK_VALUES];
	u16 *values = stack_values;
	// Up to 256 values fit on the stack, and the lock is then held from the caller's checks
	// through to the copy. A larger set needs an allocation, which may sleep, so the lock is
	// dropped and the removal check repeated.
	if (nsems > int(STACK_VALUES)) {
		if (!sysv_ipc_ref_get(&s->perm)) {
			spin_unlock(&s->perm.perm_lock);
			return -EIDRM;
		}
		spin_unlock(&s->perm.perm_lock);
		values = static_cast<u16 *>(kvmalloc(sizeof(u16) * unsigned(nsems), GFP_KERNEL));
		spin_lock(&s->perm.perm_lock);
		long err = !values ? -ENOMEM : s->perm.removed ? -EIDRM : 0;
		if (err) {
			spin_unlock(&s->perm.perm_lock);
			sysv_ipc_ref_put(&s->perm, set_free);
			kvfree(values);
			return err;
		}
		sysv_ipc_ref_put(&s->perm, set_free);
	}
	// The values are copied in one go under the lock, so the user sees a single consistent state;
	// the copy to user memory waits until the lock is released.
	for (int i = 0; i < nsems; i++)
		values[i] = u16(s->sems[i].value);
	spin_unlock(&s->perm.perm_lock);
	long err = 0;
	if (!user_ok(arg, sizeof(u16) * unsigned(nsems)) ||
	    _copy_to_user(reinterpret_cast<void *>(arg), values, sizeof(u16) * unsigned(nsems)))
		err = -EFAULT;
	if (values != stack_values)
		kvfree(values);
	return err;
}

long set_value(sysv_sem_set *s, int num, unsigned long arg)
{
	int v = int(arg);
	DEFINE_WAKE_QUEUE(wq);
	// The caller has checked both the range of the value and num, and passes the set locked; this
	// function unlocks it.
	clear_adjustments(s, num);
	s->sems[num].value = v;
	set_pid(&s->sems[num].lpid, get_task_pid(get_current(), PIDTYPE_TGID));
	s->ctime = ktime_get_real_seconds();
	// The new value may satisfy waiters of either kind: 0 releases those waiting for zero, a
	// higher one those waiting to take.
	smart_update(s, nullptr, 0, false, &wq);
	spin_unlock(&s->perm.perm_lock);
	wake_queue_wake_all(&wq);
	return 0;
}

/* The commands on one set that read or change values. */
long sem_values(ipc_namespace *ns, int id, int num, int cmd, unsigned long arg)
{
	if (cmd == SETVAL && (int(arg) > SEM_VALUE_MAX || int(arg) < 0))
		return -ERANGE;
	sysv_sem_set *s = set_lock(ns, id);
	if (is_error_ptr(s))
		return ptr_error(s);
	bool writes = cmd == SETVAL || cmd == SETALL;
	long ret;
	if (sysv_ipc_permission(ns, &s->perm, writes ? 0222 : 0444)) {
		ret = -EACCES;
	} else if (s->perm.removed) {
		ret = -EIDRM;
	} else if (cmd == GETALL) {
		// get_all, set_all and set_value release the set's lock themselves, so these branches
		// return directly; the others fall through to the unlock below. The first two come before
		// the check of num because they ignore it.
		return get_all(s, arg);
	} else if (cmd == SETALL) {
		return set_all(ns, s, arg);
	} else if (num < 0 || num >= s->nsems) {
		ret = -EINVAL;
	} else if (cmd == SETVAL) {
		return set_value(s, num, arg);
	} else if (cmd == GETVAL) {
		ret = s->sems[num].value;
	} else if (cmd == GETPID) {
		ret = pid_vnr(s->sems[num].lpid);
	} else {
		ret = waiters_on(s, num, cmd == GETZCNT);
	}
	spin_unlock(&s->perm.perm_lock);
	return ret;
}

long sem_stat(ipc_namespace *ns, int id, int cmd, unsigned long buf, bool wide)
{
	sysv_ipc_perm *p =
	    sysv_ipc_lock_for_stat(ns, sem_ids(ns), id, cmd != IPC_STAT, cmd != SEM_STAT_ANY);
	if (is_error_ptr(p))
		return ptr_error(p);
	sysv_sem_set *s = set_of(p);
	sem_status st;
	unsigned n = stat_fill(s, &st, wide);
	int ident = s->perm.ipc_id;
	spin_unlock(&s->perm.perm_lock);
	if (!user_ok(buf, n) || _copy_to_user(reinterpret_cast<void *>(buf), &st, n))
		return -EFAULT;
	return cmd == IPC_STAT ? 0 : ident;
}

long sem_control(ipc_namespace *ns, int id, int cmd, unsigned long buf, bool wide)
{
	// For IPC_RMID the request stays empty and buf is not read. For IPC_SET the copy is done here,
	// before any lock, because it may sleep.
	sysv_ipc_set_request req{};
	if (cmd == IPC_SET) {
		if (wide) {
			semid64_user u;
			if (!user_ok(buf, sizeof(u)) ||
			    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
				return -EFAULT;
			req = {u.perm.uid, u.perm.gid, u.perm.mode};
		} else {
			semid_old_user u;
			if (!user_ok(buf, sizeof(u)) ||
			    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
				return -EFAULT;
			req = {u.perm.uid, u.perm.gid, u.perm.mode};
		}
	}
	sysv_ipc_ids *ids = sem_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	sysv_ipc_perm *p = sysv_ipc_lookup_for_control(ns, ids, id);
	long err = is_error_ptr(p) ? ptr_error(p) : 0;
	if (err) {
		rcu_read_unlock();
		up_write(&ids->rwsem);
		return err;
	}
	spin_lock(&p->perm_lock);
	rcu_read_unlock();
	if (cmd == IPC_RMID) {
		// Returns with the set's lock released, so only the other branch unlocks.
		set_destroy(ns, p);
	} else {
		err = p->removed ? -EIDRM : sysv_ipc_set_perm(&req, p);
		if (!err)
			set_of(p)->ctime = ktime_get_real_seconds();
		spin_unlock(&p->perm_lock);
	}
	up_write(&ids->rwsem);
	return err;
}

/* The sleep of a blocked operation: until woken, or until the deadline (monotonic ns). */
void sleep_until(const s64 *deadline)
{
	// A null deadline means no limit. The deadline is an absolute time, so sleeping again after an
	// early wake does not lengthen the wait.
	if (!deadline) {
		schedule();
		return;
	}
	ktime_t at = *deadline;
	(void)schedule_hrtimeout_range_mono(&at, get_current()->timer_slack_ns, HRTIMER_MODE_ABS);
}

} // namespace

extern "C" {

int sem_ops_fetch(unsigned long nsops, unsigned long user, sem_op_record *stack_ops,
		  sem_op_record **out)
{
	// The caller supplies room for STACK_OPS entries, and *out is either that array or an
	// allocation the caller must free with kvfree. On an error nothing is left to free and *out is
	// not set.
	size_t bytes;
	if (__builtin_mul_overflow(nsops, sizeof(sem_op_record), &bytes))
		return -ENOMEM;
	sem_op_record *ops = stack_ops;
	if (nsops > STACK_OPS) {
		ops = static_cast<sem_op_record *>(kvmalloc(bytes, GFP_KERNEL));
		if (!ops)
			return -ENOMEM;
	}
	if (!user_ok(user, bytes) ||
	    _copy_from_user(ops, reinterpret_cast<const void *>(user), bytes)) {
		if (ops != stack_ops)
			kvfree(ops);
		return -EFAULT;
	}
	*out = ops;
	return 0;
}

int sem_namespace_init(ipc_namespace *ns)
{
	return sysv_ipc_ids_init(sem_ids(ns));
}

void sem_namespace_exit(ipc_namespace *ns)
{
	// Each set is destroyed, with its sleepers woken, before the registry that holds them is taken
	// down.
	sysv_ipc_destroy_all(ns, sem_ids(ns), set_destroy);
	sysv_ipc_ids_destroy(sem_ids(ns));
}

void sem_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *)
{
	sysv_sem_set *s = set_of(perm);
	seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", int(perm->ipc_key),
		   perm->ipc_id, unsigned(perm->mode), unsigned(s->nsems),
		   sysv_ipc_proc_uid(m, perm->uid), sysv_ipc_proc_gid(m, perm->gid),
		   sysv_ipc_proc_uid(m, perm->cuid), sysv_ipc_proc_gid(m, perm->cgid),
		   (unsigned long long)latest_otime(s), (unsigned long long)s->ctime);
}

long semget_call(u32 key, int nsems, int flags)
{
	ipc_namespace *ns = current_ipc_ns();
	if (nsems < 0 || nsems > ns->sem_per_set)
		return -EINVAL;
	sysv_ipc_params params = {key, flags, unsigned(nsems)};
	return sysv_ipc_get(ns, sem_ids(ns), &sem_get_ops, &params);
}

long sem_timed_operation(int id, unsigned long sops_addr, unsigned long nsops,
			 const s64 *timeout_ns)
{
	ipc_namespace *ns = current_ipc_ns();
	if (nsops > unsigned(ns->sem_ops_per_call))
		return -E2BIG;
	if (nsops < 1)
		return -EINVAL;
	sem_op_record stack_ops[STACK_OPS];
	sem_op_record *sops;
	int err = sem_ops_fetch(nsops, sops_addr, stack_ops, &sops);
	if (err)
		return err;
	long ret = 0;
	s64 deadline_store, *deadline = nullptr;
	if (id < 0) {
		ret = -EINVAL;
	} else if (timeout_ns) {
		if (*timeout_ns < 0) {
			ret = -EINVAL;
		} else {
			s64 now = ktime_get();
			// A sum that would overflow is held at the largest time instead of wrapping into the
			// past, which would end the wait at once.
			deadline_store = now > 0x7fffffffffffffffll - *timeout_ns
					     ? 0x7fffffffffffffffll
					     : now + *timeout_ns;
			deadline = &deadline_store;
		}
	}
	int max = 0;
	bool undos = false, alter = false, dup = false;
	u32 seen = 0;
	for (unsigned long i = 0; !ret && i < nsops; i++) {
		if (sops[i].sem_num > max)
			max = sops[i].sem_num;
		if (sops[i].sem_flg & SEM_UNDO)
			undos = true;
		// The bitmap has 32 bits, so semaphores 1 and 33 look like duplicates. That only sends the
		// call through the slower path, with the same result.
		u32 bit = 1u << (sops[i].sem_num % 32);
		if (seen & bit)
			dup = true;
		// Only altering operations set their bit. Waiting for zero and then adding 1 on the same
		// semaphore is therefore no duplicate: the first changes nothing, so both can be tested
		// against the starting value. In the opposite order it is one.
		if (sops[i].sem_op) {
			alter = true;
			seen |= bit;
		}
	}
	sem_undo *un = nullptr;
	if (!ret && undos) {
		// Done before the set is locked, because it may allocate and takes the set's lock itself.
		un = undo_find(ns, id);
		if (is_error_ptr(un)) {
			ret = ptr_error(un);
			un = nullptr;
		}
	}
	sysv_sem_set *s = nullptr;
	if (!ret) {
		s = set_lock(ns, id);
		if (is_error_ptr(s)) {
			ret = ptr_error(s);
			s = nullptr;
		}
	}
	if (s) {
		// Semaphore numbers can be checked only now, with the set's size known; try_operations
		// uses them as indexes without a check.
		if (max >= s->nsems)
			ret = -EFBIG;
		else if (sysv_ipc_permission(ns, &s->perm, alter ? 0222 : 0444))
			ret = -EACCES;
		else if (s->perm.removed || (un && un->semid == -1))
			ret = -EIDRM;
		if (ret) {
			spin_unlock(&s->perm.perm_lock);
			s = nullptr;
		}
	}
	if (!s) {
		if (sops != stack_ops)
			kvfree(sops);
		return ret;
	}
	task_struct *me = get_current();
	sem_queue q{};
	q.task = me;
	q.undo = un;
	q.caller = get_task_pid(me, PIDTYPE_TGID);
	q.sops = sops;
	q.nsops = int(nsops);
	q.alter = alter;
	q.dupsop = dup;
	DEFINE_WAKE_QUEUE(wq);
	int r = try_operations(s, &q);
	// The call is over without sleeping, with success or an error. Only a success that altered
	// something can release others; a pure wait for zero just records its time.
	if (r <= 0) {
		if (r == 0) {
			if (alter)
				smart_update(s, sops, int(nsops), true, &wq);
			else
				s->sems[sops[0].sem_num].otime = ktime_get_real_seconds();
		}
		spin_unlock(&s->perm.perm_lock);
		wake_queue_wake_all(&wq);
		ret = r;
		goto out;
	}
	list_add_tail(&q.link, alter ? &s->pending_alter : &s->pending_const);
	if (nsops > 1)
		s->complex_count++;
	for (;;) {
		// The status is reset and the task marked as sleeping while the lock is held. A completion
		// after the unlock therefore finds both in place, and schedule returns instead of missing
		// the wake.
		store_once(q.status, -EINTR);
		store_once(me->run_state, u32(TASK_INTERRUPTIBLE));
		spin_unlock(&s->perm.perm_lock);
		sleep_until(deadline);
		int status = load_once(q.status);
		// The completer has already taken the entry off its list. The set may be gone by now, so
		// it is not touched on this path.
		if (status != -EINTR) {
			ret = status;
			goto out;
		}
		spin_lock(&s->perm.perm_lock);
		status = load_once(q.status);
		if (s->perm.removed || status != -EINTR) {
			spin_unlock(&s->perm.perm_lock);
			ret = s->perm.removed && status == -EINTR ? -EIDRM : status;
			goto out;
		}
		bool expired = deadline && ktime_get() >= *deadline;
		// Woken for no reason that concerns this call: it is still in its place in the list and
		// goes back to sleep.
		if (!expired && !signal_pending_check(me))
			continue;
		// Nobody completed the entry, so it must leave the list here, before the stack record
		// disappears.
		list_del(&q.link);
		if (nsops > 1)
			s->complex_count--;
		spin_unlock(&s->perm.perm_lock);
		// If the time has run out and a signal is pending too, the timeout is reported.
		ret = expired ? -EAGAIN : -EINTR;
		goto out;
	}
out:
	put_pid(q.caller);
	if (sops != stack_ops)
		kvfree(sops);
	return ret;
}

long semtimedop_call(int id, unsigned long sops, unsigned long nsops, unsigned long timeout)
{
	if (!timeout)
		return sem_timed_operation(id, sops, nsops, nullptr);
	/* Only the low word of the nanoseconds counts (padding from a 32-bit caller). */
	timespec64 ts;
	if (!user_ok(timeout, 16) ||
	    timespec64_get_user(&ts, reinterpret_cast<const void *>(timeout)))
		return -EFAULT;
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999999999)
		return -EINVAL;
	// 9223372035 is the last whole second for which any nanosecond part still fits in 64 signed
	// bits; one more second with 999999999 ns would overflow. Longer times become the largest
	// value.
	s64 ns =
	    ts.tv_sec > 9223372035ll ? 0x7fffffffffffffffll : ts.tv_sec * 1000000000 + ts.tv_nsec;
	return sem_timed_operation(id, sops, nsops, &ns);
}

long semctl_layout(int id, int num, int cmd, unsigned long arg, bool wide)
{
	ipc_namespace *ns = current_ipc_ns();
	if (id < 0 || cmd < 0 || cmd > SEM_STAT_ANY)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return sem_info(ns, cmd, arg);
	case IPC_STAT:
	case SEM_STAT:
	case SEM_STAT_ANY:
		return sem_stat(ns, id, cmd, arg, wide);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETVAL:
	case SETALL:
		return sem_values(ns, id, num, cmd, arg);
	case IPC_RMID:
	case IPC_SET:
		return sem_control(ns, id, cmd, arg, wide);
	default:
		return -EINVAL;
	}
}

long semctl_call(int id, int num, int cmd, unsigned long arg)
{
	// The wide layout is fixed for this entry, so a command with the layout flag is an error.
	if (cmd & IPC_64)
		return -EINVAL;
	return semctl_layout(id, num, cmd, arg, true);
}

int sem_undo_fork(u64 flags, task_struct *child)
{
	if (!(flags & 0x40000)) {
		child->sysvsem_undo = nullptr;
		return 0;
	}
	// The parent's list is created now if it has none yet; otherwise parent and child would each
	// make their own on first use and share nothing.
	sysv_sem_undo_list *ulp = undo_list_of(get_current());
	if (!ulp)
		return -ENOMEM;
	refcount_inc(&ulp->refcnt);
	child->sysvsem_undo = ulp;
	return 0;
}

void sem_undo_exit(task_struct *t)
{
	sysv_sem_undo_list *ulp = t->sysvsem_undo;
	if (!ulp)
		return;
	t->sysvsem_undo = nullptr;
	// Tasks that share the list leave it to the last one, so adjustments are applied when the
	// whole group is gone and not at the first exit.
	if (!refcount_dec_and_test(&ulp->refcnt))
		return;
	ipc_namespace *ns = current_ipc_ns();
	// The unlock stands in the loop's step so that each continue closes the read section; only the
	// break closes it by hand.
	for (;; rcu_read_unlock()) {
		/* A removal frees records after a grace period: the read section keeps un. */
		rcu_read_lock();
		spin_lock(&ulp->lock);
		if (list_empty(&ulp->list_proc)) {
			spin_unlock(&ulp->lock);
			rcu_read_unlock();
			break;
		}
		auto *un = record_of(ulp->list_proc.next, sem_undo, list_proc);
		int semid = un->semid;
		if (semid == -1)
			list_del_init(&un->list_proc);
		spin_unlock(&ulp->lock);
		if (semid == -1)
			continue;
		// The set's lock comes before the list's in the lock order, so the list had to be unlocked
		// first. The set can be removed in that gap, which is why semid is compared again below.
		sysv_sem_set *s = set_lock(ns, semid);
		if (is_error_ptr(s) || s->perm.removed) {
			if (!is_error_ptr(s))
				spin_unlock(&s->perm.perm_lock);
			spin_lock(&ulp->lock);
			// The removal may have unlinked the record already, so it is taken off only if it
			// still heads the list.
			if (!list_empty(&ulp->list_proc) &&
			    record_of(ulp->list_proc.next, sem_undo, list_proc) == un) {
				list_del_init(&un->list_proc);
				un->semid = -1;
			}
			spin_unlock(&ulp->lock);
			continue;
		}
		spin_lock(&ulp->lock);
		bool still = un->semid == semid;
		if (still)
			list_del(&un->list_proc);
		spin_unlock(&ulp->lock);
		if (!still) {
			spin_unlock(&s->perm.perm_lock);
			continue;
		}
		list_del(&un->list_id);
		pid *me = get_task_pid(t, PIDTYPE_TGID);
		for (int i = 0; i < s->nsems; i++) {
			if (!un->semadj[i])
				continue;
			int v = s->sems[i].value + un->semadj[i];
			// The result is held within the valid range and the exit never waits: value 1 with
			// adjustment -3 gives 0, and 32766 with +5 gives 32767.
			s->sems[i].value = v < 0 ? 0 : v > SEM_VALUE_MAX ? SEM_VALUE_MAX : v;
			set_pid(&s->sems[i].lpid, get_pid(me));
		}
		put_pid(me);
		DEFINE_WAKE_QUEUE(wq);
		// The returned units may let blocked calls proceed, just as after an ordinary operation.
		smart_update(s, nullptr, 0, true, &wq);
		spin_unlock(&s->perm.perm_lock);
		wake_queue_wake_all(&wq);
		call_rcu(&un->rcu, undo_free);
	}
	// The list is empty and no other task refers to it, so it can be freed without a grace period.
	kfree(ulp);
}

} // extern "C"
