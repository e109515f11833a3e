/*
 * Advisory file locks. Held locks sit on their inode context's lists and
 * on one global list (for /proc/locks); a request that must wait is queued
 * behind the lock that blocks it and, for record locks, entered in a hash
 * by owner so that deadlocks can be found. Removing or shrinking a lock
 * wakes everything queued behind it; the woken requests start over.
 */
#include <asm/current.h>
#include <norva/dev_number.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "locks_internal.h"

namespace
{

// Turns fcntl and flock requests into file_lock records and applies them to an inode's lock lists.
// record_set and flock_call build a request and hand it to the file's own lock operation or to the
// engines here, record_lock_apply and whole_file_lock_apply. An engine grants, refuses or queues
// it; a queued one returns LOCK_DEFERRED, and the caller sleeps in wait_unblocked and then applies
// the same request again. The context's lock guards the three lists of one inode, and
// blocked_lock, taken inside it, guards waiters and the global list. Records taken off a list are
// collected and freed once the context lock is dropped.
constexpr u32 BLOCKED_HASH_BUCKETS = 128;
/* Owner comparisons a deadlock search makes before it gives up. */
constexpr int DEADLOCK_MAX_STEPS = 11;

constexpr u32 CMD_GETLK = 5, CMD_SETLK = 6, CMD_SETLKW = 7;
constexpr u32 CMD_SETLKW64 = 14;
constexpr u32 CMD_OFD_GETLK = 36, CMD_OFD_SETLK = 37, CMD_OFD_SETLKW = 38;

// Bits of the flock operation. flock_call takes FLOCK_NONBLOCK off first, and what is left must be
// exactly one of shared, exclusive or unlock.
constexpr u32 FLOCK_SHARED = 1, FLOCK_EXCLUSIVE = 2, FLOCK_NONBLOCK = 4, FLOCK_UNLOCK = 8,
	      FLOCK_MANDATORY = 0x20;

kmem_cache *lock_ctx_cache;
kmem_cache *lock_cache;

/* Held locks and leases, newest first; changed under blocked_lock. */
constinit hash_list_head held_locks = {nullptr};
/* Queued record-lock requests by owner, for the deadlock search. */
constinit hash_list_head blocked_hash[BLOCKED_HASH_BUCKETS] = {};
/* Guards every blocker relation, the blocked hash and the held list. */
DEFINE_SPINLOCK(blocked_lock);

// Set by the first FLOCK_MANDATORY call, so that later ones do not fill the log.
bool mandatory_notice_given;

hash_list_head *owner_bucket(const void *owner)
{
	// The product is cut to 32 bits and shifted right by 25, which leaves 7 bits, 0 to 127. The
	// shift must change together with BLOCKED_HASH_BUCKETS.
	return &blocked_hash[(u32(reinterpret_cast<uintptr_t>(owner)) * 0x61C88647u) >> 25];
}

file_lock *lock_of(file_lock_core *c)
{
	// Valid only for a core that sits in a file_lock; leases embed the same core in a file_lease.
	return record_of(c, file_lock, c);
}

} // namespace

file_lock_ctx *lock_ctx_of(inode *i)
{
	// The acquire load pairs with the exchange in lock_ctx_get: whoever sees the pointer also sees
	// its lists and lock initialised. Null means the inode never had a lock.
	return static_cast<file_lock_ctx *>(__atomic_load_n(&i->lock_context, __ATOMIC_ACQUIRE));
}

/* The inode's context, made and attached once on first use. */
file_lock_ctx *lock_ctx_get(inode *i, u8 type)
{
	file_lock_ctx *ctx = lock_ctx_of(i);
	// An unlock makes no context, since without one there is nothing to unlock. Callers must
	// therefore tell this null from a failed allocation by the request's type.
	if (ctx || type == LOCK_TYPE_UNLOCK)
		return ctx;
	auto *made = static_cast<file_lock_ctx *>(kmem_cache_alloc(lock_ctx_cache, GFP_KERNEL));
	if (!made)
		return nullptr;
	spin_lock_init(&made->lock);
	INIT_LIST_HEAD(&made->flc_flock);
	INIT_LIST_HEAD(&made->flc_posix);
	INIT_LIST_HEAD(&made->flc_lease);
	void *none = nullptr;
	// Two tasks can get here at once and only one pointer is installed. The loser frees its own
	// context and returns the winner's, which the failed exchange has stored in none.
	if (!__atomic_compare_exchange_n(&i->lock_context, &none, made, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kmem_cache_free(lock_ctx_cache, made);
		return static_cast<file_lock_ctx *>(none);
	}
	spin_lock(&i->lock);
	i->op_flags |= IOP_FILE_LOCKS;
	spin_unlock(&i->lock);
	return made;
}

namespace
{

file_lock *lock_alloc()
{
	auto *fl = static_cast<file_lock *>(kmem_cache_alloc(lock_cache, GFP_KERNEL));
	if (fl)
		locks_init_lock(fl);
	return fl;
}

void lock_free(file_lock *fl)
{
	if (!fl)
		return;
	// Stops the kernel if the record is still queued or has waiters, so both must be cleared
	// before a record is freed.
	locks_release_private(fl);
	kmem_cache_free(lock_cache, fl);
}

bool same_owner(const file_lock_core *a, const file_lock_core *b)
{
	return a->fl_owner == b->fl_owner;
}

bool ranges_overlap(const file_lock *a, const file_lock *b)
{
	// Both ends are inclusive: 0-9 and 10-19 do not overlap, as 10 <= 9 is false.
	return a->start <= b->end && b->start <= a->end;
}

bool posix_conflict(const file_lock *req, const file_lock *held)
{
	// An owner never conflicts with itself; its new request replaces or reshapes its older locks
	// instead.
	if (same_owner(&req->c, &held->c) || !ranges_overlap(req, held))
		return false;
	return req->c.fl_type == LOCK_TYPE_WRITE || held->c.fl_type == LOCK_TYPE_WRITE;
}

bool flock_conflict(const file_lock *req, const file_lock *held)
{
	// Whole-file locks belong to the open file, so descriptors that share one open file never
	// block each other.
	if (req->c.file == held->c.file)
		return false;
	return req->c.fl_type == LOCK_TYPE_WRITE || held->c.fl_type == LOCK_TYPE_WRITE;
}

bool conflict_of(const file_lock *req, const file_lock *held)
{
	return (req->c.fl_flags & FL_FLOCK) ? flock_conflict(req, held) : posix_conflict(req, held);
}

/* Under blocked_lock: withdraws a queued request from its blocker and the hash. */
void unlink_waiter(file_lock_core *w)
{
	// Requests of open-file-description and flock kind are never hashed, hence the test. The
	// blocker pointer is left for the caller to clear.
	if (!hash_list_unhashed(&w->global_link))
		hash_list_del_init(&w->global_link);
	list_del_init(&w->blocked_member);
}

/* Under blocked_lock: wakes everything queued behind a lock, which starts over. */
void wake_blocked_locked(file_lock_core *blocker)
{
	while (!list_empty(&blocker->blocked_requests)) {
		// Only direct waiters are woken. Requests queued behind a woken one stay with it, and move
		// along if it is granted.
		file_lock_core *w =
		    list_first_entry(&blocker->blocked_requests, file_lock_core, blocked_member);
		unlink_waiter(w);
		__atomic_store_n(&w->blocker, nullptr, __ATOMIC_RELEASE);
		wake_up(&w->flc_wait);
	}
}

void wake_blocked(file_lock_core *blocker)
{
	spin_lock(&blocked_lock);
	wake_blocked_locked(blocker);
	spin_unlock(&blocked_lock);
}

/* Under blocked_lock: moves the waiters of one record to another. */
void move_blocks(file_lock_core *to, file_lock_core *from)
{
	if (list_empty(&from->blocked_requests))
		return;
	// Takes blocked_lock itself, so the caller must not hold it. The moved requests keep sleeping,
	// since they are still blocked, now by the held record that replaces the request.
	spin_lock(&blocked_lock);
	while (!list_empty(&from->blocked_requests)) {
		file_lock_core *w =
		    list_first_entry(&from->blocked_requests, file_lock_core, blocked_member);
		list_move_tail(&w->blocked_member, &to->blocked_requests);
		w->blocker = to;
	}
	spin_unlock(&blocked_lock);
}

/* Under blocked_lock: queues waiter behind blocker, or behind a waiter of it that conflicts. */
void insert_block(file_lock *blocker, file_lock *waiter)
{
again:
	list_head *pos;
	// Going down to a conflicting waiter spares useless wakeups. If A holds a write lock and B and
	// C want the same range, C queues behind B, and the release by A wakes only B.
	list_for_each(pos, &blocker->c.blocked_requests)
	{
		file_lock *w = lock_of(record_of(pos, file_lock_core, blocked_member));
		if (conflict_of(waiter, w)) {
			blocker = w;
			goto again;
		}
	}
	waiter->c.blocker = &blocker->c;
	list_add_tail(&waiter->c.blocked_member, &blocker->c.blocked_requests);
	// Only plain record locks are entered, as the deadlock search goes by owner and leaves out
	// open-file-description locks.
	if ((waiter->c.fl_flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX)
		hash_list_add_head(&waiter->c.global_link, owner_bucket(waiter->c.fl_owner));
}

/* Under blocked_lock: the lock that a queued request of block's owner finally waits on. */
file_lock_core *owner_waits_for(const file_lock_core *block)
{
	for (hash_list_node *n = owner_bucket(block->fl_owner)->first; n; n = n->next) {
		file_lock_core *w = record_of(n, file_lock_core, global_link);
		if (same_owner(w, block)) {
			// A blocker may itself be a queued request, so the chain is followed up to a record
			// that waits on nothing.
			while (w->blocker)
				w = w->blocker;
			return w;
		}
	}
	return nullptr;
}

/* Under blocked_lock: whether queueing caller behind block closes a cycle of waits. */
bool posix_deadlock(const file_lock_core *caller, const file_lock_core *block)
{
	int steps = 0;
	// Each round moves from a lock to the one its owner is waiting for. If P1 holds X and waits
	// for Y while P2 holds Y and now asks for X, the search goes from X to Y, finds that P2 owns
	// it and reports a cycle.
	while ((block = owner_waits_for(block))) {
		// Giving up counts as no deadlock: the request is queued and can still be interrupted by a
		// signal.
		if (++steps > DEADLOCK_MAX_STEPS)
			return false;
		if (same_owner(caller, block))
			return true;
	}
	return false;
}

} // namespace

/* Under the context lock: a record becomes a held lock or lease before pos. */
void lock_insert_held(file_lock_core *c, list_head *pos)
{
	c->list_cpu = 0;
	list_add_tail(&c->list, pos);
	// blocked_lock nests inside the context lock here and in the other list changes; taking the
	// two in the opposite order could lock up.
	spin_lock(&blocked_lock);
	hash_list_add_head(&c->global_link, &held_locks);
	spin_unlock(&blocked_lock);
}

/* Under the context lock: takes a held record off its lists onto dispose and wakes its waiters. */
void lock_delete_held(file_lock_core *c, list_head *dispose)
{
	spin_lock(&blocked_lock);
	if (!hash_list_unhashed(&c->global_link))
		hash_list_del_init(&c->global_link);
	// The waiters must go before the record is disposed of, because freeing a record that still
	// has some is a bug check.
	wake_blocked_locked(c);
	spin_unlock(&blocked_lock);
	list_del(&c->list);
	list_add_tail(&c->list, dispose);
}

void lock_dispose_all(list_head *dispose)
{
	// The flags tell which structure the core is embedded in, and so which free function fits. The
	// engines call this after dropping the context lock.
	while (!list_empty(dispose)) {
		file_lock_core *c = list_first_entry(dispose, file_lock_core, list);
		list_del_init(&c->list);
		if (c->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
			lease_free(record_of(c, file_lease, c));
		else
			lock_free(lock_of(c));
	}
}

void lock_wake_blocked(file_lock_core *blocker)
{
	wake_blocked(blocker);
}

/* Under the caller's locks: queues waiter behind blocker (leases: no descent, no hash). */
void lock_queue_behind(file_lock_core *blocker, file_lock_core *waiter)
{
	spin_lock(&blocked_lock);
	waiter->blocker = blocker;
	list_add_tail(&waiter->blocked_member, &blocker->blocked_requests);
	spin_unlock(&blocked_lock);
}

void lock_withdraw(file_lock_core *waiter)
{
	spin_lock(&blocked_lock);
	// Requests queued behind the withdrawn one are woken too, since it will no longer stand
	// between them and the lock. A waiter that is not queued any more is left as it is.
	wake_blocked_locked(waiter);
	if (waiter->blocker) {
		unlink_waiter(waiter);
		waiter->blocker = nullptr;
	}
	spin_unlock(&blocked_lock);
}

namespace
{

void insert_held(file_lock *fl, list_head *pos)
{
	lock_insert_held(&fl->c, pos);
}

void delete_held(file_lock *fl, list_head *dispose)
{
	lock_delete_held(&fl->c, dispose);
}

void dispose_all(list_head *dispose)
{
	lock_dispose_all(dispose);
}

/* The generic record-lock engine: test, set, merge, split and unlock. */
int record_lock_apply(inode *i, file_lock *request, file_lock *conflock)
{
	// With no context an unlock has nothing to do and succeeds; for the other types null means out
	// of memory.
	file_lock_ctx *ctx = lock_ctx_get(i, request->c.fl_type);
	if (!ctx)
		return request->c.fl_type == LOCK_TYPE_UNLOCK ? 0 : -ENOMEM;
	file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	// Allocation may sleep, so it happens before the spinlock is taken. At most two records are
	// needed: one for the new range and one for a split. Unlocking the whole file needs neither,
	// so it cannot fail for lack of memory. A failed allocation is reported only if the record
	// turns out to be needed.
	if (!(request->c.fl_flags & FL_ACCESS) &&
	    (request->c.fl_type != LOCK_TYPE_UNLOCK || request->start != 0 ||
	     request->end != LOCK_OFFSET_MAX)) {
		new_fl = lock_alloc();
		new_fl2 = lock_alloc();
	}
	LIST_HEAD(dispose);
	int error = 0;
	spin_lock(&ctx->lock);
	// The first pass looks at other owners only. Nothing of the caller's is changed until the
	// request is known to be grantable.
	if (request->c.fl_type != LOCK_TYPE_UNLOCK) {
		list_head *pos;
		list_for_each(pos, &ctx->flc_posix)
		{
			file_lock *fl = lock_of(record_of(pos, file_lock_core, list));
			if (!posix_conflict(request, fl))
				continue;
			if (conflock)
				locks_copy_conflict(conflock, fl);
			error = -EAGAIN;
			if (!(request->c.fl_flags & FL_SLEEP))
				goto out;
			spin_lock(&blocked_lock);
			// A retried request may still have waiters from its last round. Left there, the search
			// could follow one of them to this very request, take its owner for the end of a cycle
			// and report a deadlock that does not exist.
			wake_blocked_locked(&request->c);
			if (!(request->c.fl_flags & FL_OFDLCK) &&
			    posix_deadlock(&request->c, &fl->c)) {
				error = -EDEADLK;
			} else {
				error = LOCK_DEFERRED;
				insert_block(fl, request);
			}
			spin_unlock(&blocked_lock);
			goto out;
		}
	}
	if (request->c.fl_flags & FL_ACCESS)
		goto out;
	{
		/* The owner's locks are kept together, in order of start. */
		list_head *pos = ctx->flc_posix.next;
		// Ends at the owner's first lock, or at the list head if it has none, in which case a new
		// record is appended.
		while (pos != &ctx->flc_posix &&
		       !same_owner(&lock_of(record_of(pos, file_lock_core, list))->c, &request->c))
			pos = pos->next;
		// req is the record that stands for the wanted range: the request at first, later the held
		// lock that absorbed or replaced it. left and right are held locks that stick out before
		// and after the range, and added says that no new record has to be inserted.
		file_lock *req = request;
		file_lock *left = nullptr, *right = nullptr;
		bool added = false;
		while (pos != &ctx->flc_posix) {
			file_lock *fl = lock_of(record_of(pos, file_lock_core, list));
			if (!same_owner(&fl->c, &request->c))
				break;
			list_head *next = pos->next;
			// Locks of one type are joined when they overlap or merely touch. With 0-9 and 20-29
			// held, a request for 10-19 first grows the lock at 0 to 0-19; the lock at 20 then
			// extends that to 0-29 and is deleted.
			if (req->c.fl_type == fl->c.fl_type) {
				/* start - 1 keeps the comparison clear of the maximum end. */
				if (fl->end < req->start - 1) {
					pos = next;
					continue;
				}
				if (fl->start - 1 > req->end)
					break;
				// Both records are set to the union. On the first join req is still the caller's
				// request, so its range can grow as well.
				if (fl->start > req->start)
					fl->start = req->start;
				else
					req->start = fl->start;
				if (fl->end < req->end)
					fl->end = req->end;
				else
					req->end = fl->end;
				if (added) {
					delete_held(fl, &dispose);
				} else {
					req = fl;
					added = true;
				}
			} else {
				// Locks of another type matter only if they really overlap; neighbours that touch
				// are left alone.
				if (fl->end < req->start) {
					pos = next;
					continue;
				}
				if (fl->start > req->end)
					break;
				// For an unlock this means that something was found: no record is to be inserted,
				// and FL_EXISTS has its answer.
				if (req->c.fl_type == LOCK_TYPE_UNLOCK)
					added = true;
				if (fl->start < req->start)
					left = fl;
				if (fl->end > req->end) {
					// The owner's locks are sorted and do not overlap, so nothing after this one
					// can reach into the range.
					right = fl;
					break;
				}
				if (fl->start >= req->start) {
					/* Entirely inside the request: replaced, or deleted. */
					if (added) {
						delete_held(fl, &dispose);
						pos = next;
						continue;
					}
					if (!new_fl) {
						error = -ENOLCK;
						goto out;
					}
					locks_copy_lock(new_fl, request);
					// The request itself never goes on the list and belongs to the caller, so its
					// waiters must hang on the held copy.
					move_blocks(&new_fl->c, &request->c);
					insert_held(new_fl, pos);
					delete_held(fl, &dispose);
					req = new_fl;
					new_fl = nullptr;
					added = true;
				}
			}
			pos = next;
		}
		error = -ENOLCK;
		// Unlocking or converting the middle of one lock needs a second record. Such a lock covers
		// the whole range, so nothing has been changed yet and the call can still fail cleanly.
		if (right && left == right && !new_fl2)
			goto out;
		error = 0;
		if (!added) {
			if (request->c.fl_type == LOCK_TYPE_UNLOCK) {
				if (request->c.fl_flags & FL_EXISTS)
					error = -ENOENT;
				goto out;
			}
			if (!new_fl) {
				error = -ENOLCK;
				goto out;
			}
			locks_copy_lock(new_fl, request);
			move_blocks(&new_fl->c, &request->c);
			// pos is where the scan stopped, the first of the owner's locks beyond the range or
			// the end of its group, so inserting before it keeps the order by start.
			insert_held(new_fl, pos);
			req = new_fl;
			new_fl = nullptr;
		}
		if (right) {
			if (left == right) {
				/* One lock split in two: the left piece is a new copy. */
				left = new_fl2;
				new_fl2 = nullptr;
				// Unlocking 40-59 of a lock on 0-99 copies it whole, then the two trims below
				// leave 0-39 in the copy and 60-99 in the original. The copy goes in front of the
				// new middle record if there is one.
				locks_copy_lock(left, right);
				insert_held(left, req == request ? &right->c.list : &req->c.list);
			}
			right->start = request->end + 1;
			// The lock now covers less, so its waiters may be free to go on; those that still
			// conflict queue again.
			wake_blocked(&right->c);
		}
		if (left) {
			left->end = request->start - 1;
			wake_blocked(&left->c);
		}
	}
out:
	spin_unlock(&ctx->lock);
	/* Requests queued behind one that is no longer queued start over. */
	if (error != LOCK_DEFERRED)
		wake_blocked(&request->c);
	// Whichever spare record was not used is still here; a used one was set to null.
	lock_free(new_fl);
	lock_free(new_fl2);
	dispose_all(&dispose);
	return error;
}

/* The generic whole-file lock engine. */
int whole_file_lock_apply(inode *i, file_lock *request)
{
	file_lock_ctx *ctx = lock_ctx_get(i, request->c.fl_type);
	if (!ctx) {
		if (request->c.fl_type != LOCK_TYPE_UNLOCK)
			return -ENOMEM;
		// No context means no lock was held, which is an error only for a caller that asked to be
		// told.
		return (request->c.fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	file_lock *new_fl = nullptr;
	if (!(request->c.fl_flags & FL_ACCESS) && request->c.fl_type != LOCK_TYPE_UNLOCK) {
		new_fl = lock_alloc();
		if (!new_fl)
			return -ENOMEM;
	}
	LIST_HEAD(dispose);
	int error = 0;
	bool found = false;
	spin_lock(&ctx->lock);
	list_head *pos;
	list_for_each(pos, &ctx->flc_flock)
	{
		file_lock *fl = lock_of(record_of(pos, file_lock_core, list));
		// An open file has at most one whole-file lock on the inode, so the search ends at its
		// first match.
		if (fl->c.file != request->c.file)
			continue;
		if (fl->c.fl_type == request->c.fl_type)
			goto out;
		/* A conversion drops the old lock first: it is not atomic. */
		found = true;
		// A shared holder that asks for an exclusive lock without sleeping, while another file
		// holds a shared one, gets -EAGAIN and has lost its own lock as well.
		delete_held(fl, &dispose);
		break;
	}
	if (request->c.fl_type == LOCK_TYPE_UNLOCK) {
		if (!found && (request->c.fl_flags & FL_EXISTS))
			error = -ENOENT;
		goto out;
	}
	list_for_each(pos, &ctx->flc_flock)
	{
		file_lock *fl = lock_of(record_of(pos, file_lock_core, list));
		if (!flock_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->c.fl_flags & FL_SLEEP))
			goto out;
		error = LOCK_DEFERRED;
		spin_lock(&blocked_lock);
		insert_block(fl, request);
		spin_unlock(&blocked_lock);
		goto out;
	}
	// A pure test ends here with 0; no record was allocated for it.
	if (request->c.fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	move_blocks(&new_fl->c, &request->c);
	insert_held(new_fl, ctx->flc_flock.next);
	new_fl = nullptr;
out:
	spin_unlock(&ctx->lock);
	if (error != LOCK_DEFERRED)
		wake_blocked(&request->c);
	lock_free(new_fl);
	dispose_all(&dispose);
	return error;
}

/* Sleeps until the request is no longer queued; 0 or the interruption error. */
int wait_unblocked(file_lock *fl)
{
	wait_entry w;
	init_wait_entry(&w, 0);
	int err = 0;
	for (;;) {
		// The task joins the wait queue before it looks at blocker, so a wakeup between the check
		// and schedule is not lost.
		long r = prepare_to_wait_event(&fl->c.flc_wait, &w, TASK_INTERRUPTIBLE);
		// Checked ahead of the signal: a request that has already been released goes on to retry
		// even if a signal is pending too.
		if (!__atomic_load_n(&fl->c.blocker, __ATOMIC_ACQUIRE))
			break;
		if (r) {
			err = int(r);
			break;
		}
		schedule();
	}
	finish_wait(&fl->c.flc_wait, &w);
	// The caller is about to free the request or return from the frame it lives in, so it must not
	// stay queued.
	if (err)
		(void)locks_delete_block(fl);
	return err;
}

/* Converts a user range (whence, start, length) into the request. */
int range_from_user(file *f, file_lock *fl, s16 whence, s64 start, s64 len)
{
	s64 base;
	switch (whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = f->pos;
		break;
	case 2:
		base = f->f_inode->size;
		break;
	default:
		return -EINVAL;
	}
	// start becomes an absolute offset here, and the checks below rely on that.
	if (__builtin_add_overflow(base, start, &start))
		return -EOVERFLOW;
	if (start < 0)
		return -EINVAL;
	// Ends are inclusive: start 100 with length 50 gives 100-149. A negative length covers the
	// bytes before start, so 100 with -10 gives 90-99. Length 0 reaches to the largest offset,
	// whatever size the file grows to.
	if (len > 0) {
		s64 end;
		if (__builtin_add_overflow(start, len - 1, &end))
			return -EOVERFLOW;
		fl->start = start;
		fl->end = end;
	} else if (len < 0) {
		if (start + len < 0)
			return -EINVAL;
		fl->start = start + len;
		fl->end = start - 1;
	} else {
		fl->start = start;
		fl->end = LOCK_OFFSET_MAX;
	}
	return 0;
}

int record_from_user(file *f, file_lock *fl, s16 type, s16 whence, s64 start, s64 len)
{
	TRY(range_from_user(f, fl, whence, start, len));
	// The owner is the descriptor table, so threads that share it share their record locks.
	// Callers that want an open-file-description lock replace the owner with the file afterwards.
	fl->c.fl_owner = current->files;
	fl->c.fl_pid = task_tgid_number(current);
	fl->c.file = f;
	fl->c.fl_flags = FL_POSIX;
	if (type != LOCK_TYPE_READ && type != LOCK_TYPE_WRITE && type != LOCK_TYPE_UNLOCK)
		return -EINVAL;
	fl->c.fl_type = u8(type);
	return 0;
}

// The answer in full width, which the two user record sizes are filled from. With type unlock,
// meaning no conflict, the other fields stay zero and are not copied out.
struct lock_answer {
	s16 type;
	s32 pid;
	s64 start, len;
};

/* The test common to both record sizes. */
int record_test(file *f, u32 cmd, s16 type, s16 whence, s64 start, s64 len, s32 pid,
		lock_answer *out)
{
	file_lock *fl = lock_alloc();
	if (!fl)
		return -ENOMEM;
	int err = -EINVAL;
	// Only the open-file-description test may pass the unlock type, which posix_test_lock takes as
	// a question about the owner's own locks.
	if (cmd != CMD_OFD_GETLK && type != LOCK_TYPE_READ && type != LOCK_TYPE_WRITE)
		goto done;
	err = record_from_user(f, fl, type, whence, start, len);
	if (err)
		goto done;
	if (cmd == CMD_OFD_GETLK) {
		err = -EINVAL;
		if (pid)
			goto done;
		fl->c.fl_owner = f;
		fl->c.fl_flags |= FL_OFDLCK;
	}
	// Overwrites fl with the conflicting lock, or sets its type to unlock if there is none.
	err = vfs_test_lock(f, fl);
	if (err)
		goto done;
	out->type = fl->c.fl_type;
	if (fl->c.fl_type != LOCK_TYPE_UNLOCK) {
		// An open-file-description lock belongs to no single process, so -1 is reported as its
		// pid.
		out->pid = (fl->c.fl_flags & FL_OFDLCK) ? -1 : fl->c.fl_pid;
		out->start = fl->start;
		// Turns the inclusive end back into a length: 100-149 gives 50, and a lock up to the
		// largest offset gives 0.
		out->len = fl->end == LOCK_OFFSET_MAX ? 0 : fl->end - fl->start + 1;
	}
done:
	lock_free(fl);
	return err;
}

/* Whether descriptor fd of the caller still refers to f. */
bool fd_still_refers(u32 fd, file *f)
{
	fd_table *t = current->files;
	spin_lock(&t->lock);
	fd_slot_table *s = t->slots;
	// The capacity is compared first, so a number beyond the table is never used as an index.
	bool same = fd < s->capacity && s->files[fd] == f;
	spin_unlock(&t->lock);
	return same;
}

int record_set(u32 fd, file *f, u32 cmd, s16 type, s16 whence, s64 start, s64 len, s32 pid)
{
	file_lock *fl = lock_alloc();
	if (!fl)
		return -ENOLCK;
	int err = record_from_user(f, fl, type, whence, start, len);
	if (err)
		goto done;
	err = -EBADF;
	// A read lock needs a file open for reading and a write lock one open for writing; unlocking
	// needs neither.
	if (fl->c.fl_type == LOCK_TYPE_READ && !(f->mode & FM_READ))
		goto done;
	if (fl->c.fl_type == LOCK_TYPE_WRITE && !(f->mode & FM_WRITE))
		goto done;
	if (cmd == CMD_OFD_SETLK || cmd == CMD_OFD_SETLKW) {
		err = -EINVAL;
		if (pid)
			goto done;
		fl->c.fl_owner = f;
		fl->c.fl_flags |= FL_OFDLCK;
	}
	if (cmd == CMD_SETLKW || cmd == CMD_SETLKW64 || cmd == CMD_OFD_SETLKW)
		fl->c.fl_flags |= FL_SLEEP;
	// Being woken grants nothing: the request is applied from the start and may be queued again
	// behind another lock.
	for (;;) {
		err = vfs_lock_file(f, cmd, fl, nullptr);
		if (err != LOCK_DEFERRED)
			break;
		err = wait_unblocked(fl);
		if (err)
			break;
	}
	/* A close that raced with the lock leaves no lock behind it. */
	if (!err && !(fl->c.fl_flags & FL_OFDLCK) && fl->c.fl_type != LOCK_TYPE_UNLOCK &&
	    !fd_still_refers(fd, f)) {
		// The close may have dropped the owner's locks just before this one was set. Dropping them
		// once more takes away all record locks that this table holds on the file, as a close
		// does.
		locks_drop_owner(f, current->files);
		err = -EBADF;
	}
done:
	lock_free(fl);
	return err;
}

/* The /proc/locks line of one lock (or a request queued at depth). */
void status_line(seq_file *m, const file_lock_core *c, long long number, int depth)
{
	seq_printf(m, "%lld: ", number);
	if (depth)
		seq_printf(m, "%*s", depth - 1 + 3, "-> ");
	// For a lease this pointer is not a real file_lock. It is only read through under FL_POSIX
	// below.
	const file_lock *fl = record_of(const_cast<file_lock_core *>(c), file_lock, c);
	u32 flags = c->fl_flags;
	if (flags & FL_POSIX) {
		seq_puts(m, (flags & FL_ACCESS)   ? "ACCESS"
			    : (flags & FL_OFDLCK) ? "OFDLCK"
						  : "POSIX ");
		seq_printf(m, " %s ", c->file ? "ADVISORY " : "*NOINODE*");
	} else if (flags & FL_FLOCK) {
		seq_puts(m, "FLOCK  ADVISORY  ");
	} else if (flags & (FL_LEASE | FL_DELEG | FL_LAYOUT)) {
		seq_puts(m, (flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		seq_puts(m, (flags & (FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING)) ? "BREAKING  "
			    : c->file                                            ? "ACTIVE    "
										 : "BREAKER   ");
	} else {
		seq_puts(m, "UNKNOWN UNKNOWN  ");
	}
	// While a lease is being broken, the type shown is the one it is going to have.
	u8 type = c->fl_type;
	if (flags & FL_UNLOCK_PENDING)
		type = LOCK_TYPE_UNLOCK;
	else if (flags & FL_DOWNGRADE_PENDING)
		type = LOCK_TYPE_READ;
	seq_printf(m, "%s ",
		   type == LOCK_TYPE_WRITE  ? "WRITE"
		   : type == LOCK_TYPE_READ ? "READ"
					    : "UNLCK");
	if (c->file && c->file->f_inode) {
		inode *i = c->file->f_inode;
		u32 dev = i->sb ? i->sb->dev : 0;
		seq_printf(m, "%d %02x:%02x:%llu ", c->fl_pid, dev_major(dev), dev_minor(dev),
			   (unsigned long long)i->ino);
	} else {
		seq_printf(m, "%d <none>:0 ", c->fl_pid);
	}
	if (flags & FL_POSIX) {
		if (fl->end == LOCK_OFFSET_MAX)
			seq_printf(m, "%lld EOF\n", (long long)fl->start);
		else
			seq_printf(m, "%lld %lld\n", (long long)fl->start, (long long)fl->end);
	} else {
		seq_puts(m, "0 EOF\n");
	}
}

/* The requests queued behind c, depth first. */
void status_waiters(seq_file *m, const file_lock_core *c, long long number, int depth)
{
	const list_head *pos;
	list_for_each(pos, &c->blocked_requests)
	{
		const file_lock_core *w =
		    record_of(const_cast<list_head *>(pos), file_lock_core, blocked_member);
		// A waiter repeats the number of the held lock at the top of its tree. The caller holds
		// blocked_lock, which keeps the tree still during the recursion.
		status_line(m, w, number, depth);
		status_waiters(m, w, number, depth + 1);
	}
}

void leak_lines(const char *name, list_head *head)
{
	list_head *pos;
	list_for_each(pos, head)
	{
		file_lock_core *c = record_of(pos, file_lock_core, list);
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, c->fl_owner,
			c->fl_flags, c->fl_type, u32(c->fl_pid));
	}
}

void leak_check_file(const char *name, list_head *head, file *f)
{
	list_head *pos;
	list_for_each(pos, head)
	{
		file_lock_core *c = record_of(pos, file_lock_core, list);
		// Other open files may rightly still hold locks on the inode, so only records of the
		// closing file are reported.
		if (c->file != f)
			continue;
		inode *i = f->f_inode;
		u32 dev = i->sb ? i->sb->dev : 0;
		pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%llx  fl_owner=%p fl_flags=0x%x "
			"fl_type=0x%x fl_pid=%u\n",
			name, dev_major(dev), dev_minor(dev), (unsigned long long)i->ino,
			c->fl_owner, c->fl_flags, c->fl_type, u32(c->fl_pid));
	}
}

int locks_proc_init(void)
{
	(void)proc_create_single_data("locks", 0444, nullptr, locks_show_all, nullptr);
	return 0;
}
// The proc entry reads only statically initialised data, so its order relative to file_locks_init
// does not matter.
fs_initcall(locks_proc_init);

} // namespace

extern "C" {

int file_locks_init(void)
{
	cache_create_args args = {};
	// A cache that cannot be made stops the boot, so the results are used without a check.
	lock_ctx_cache =
	    __kmem_cache_create_args("file_lock_ctx", sizeof(file_lock_ctx), &args, SLABF_PANIC);
	cache_create_args lock_args = {};
	lock_cache =
	    __kmem_cache_create_args("file_lock_cache", sizeof(file_lock), &lock_args, SLABF_PANIC);
	return lease_init();
}
fs_initcall(file_locks_init);

void locks_init_lock(file_lock *fl)
{
	*fl = file_lock{};
	// The links must point to themselves before any use, as the queue and release code tests them
	// for being empty. Never run this on a record that is queued or held.
	INIT_LIST_HEAD(&fl->c.list);
	hash_list_node_init(&fl->c.global_link);
	INIT_LIST_HEAD(&fl->c.blocked_requests);
	INIT_LIST_HEAD(&fl->c.blocked_member);
	init_waitqueue_head(&fl->c.flc_wait);
}

void locks_copy_conflict(file_lock *to, const file_lock *from)
{
	to->c.fl_owner = from->c.fl_owner;
	to->c.fl_pid = from->c.fl_pid;
	to->c.fl_flags = from->c.fl_flags;
	to->c.fl_type = from->c.fl_type;
	// The copy only describes the lock and does not refer to its open file. List links and waiters
	// of the target are left alone, so the target can be a request in use.
	to->c.file = nullptr;
	to->start = from->start;
	to->end = from->end;
	to->lm_ops = from->lm_ops;
}

void locks_copy_lock(file_lock *to, const file_lock *from)
{
	locks_copy_conflict(to, from);
	// Adds what a held record needs beyond the description. The caller still has to insert the
	// record and move the waiters.
	to->c.file = from->c.file;
	to->fs_ops = from->fs_ops;
	KLIBC(memcpy)(to->fs_private, from->fs_private, sizeof(to->fs_private));
}

void locks_release_private(file_lock *fl)
{
	// A record that is freed while linked would leave dangling pointers in the wait lists, hence
	// the hard stop.
	BUG_ON(!list_empty(&fl->c.blocked_requests));
	BUG_ON(!list_empty(&fl->c.blocked_member));
	fl->fs_ops = nullptr;
	fl->lm_ops = nullptr;
}

int locks_delete_block(file_lock *waiter)
{
	spin_lock(&blocked_lock);
	// 0 means that the request was still queued, -ENOENT that it had already been woken or was
	// never queued.
	int status = waiter->c.blocker ? 0 : -ENOENT;
	wake_blocked_locked(&waiter->c);
	if (waiter->c.blocker) {
		unlink_waiter(&waiter->c);
		waiter->c.blocker = nullptr;
	}
	spin_unlock(&blocked_lock);
	return status;
}

int posix_lock_file(file *f, file_lock *request, file_lock *conflock)
{
	return record_lock_apply(f->f_inode, request, conflock);
}

void posix_test_lock(file *f, file_lock *request)
{
	file_lock_ctx *ctx = lock_ctx_of(f->f_inode);
	// The answer is given in the request itself: type unlock says that nothing stands in the way.
	if (!ctx || list_empty(&ctx->flc_posix)) {
		request->c.fl_type = LOCK_TYPE_UNLOCK;
		return;
	}
	spin_lock(&ctx->lock);
	list_head *pos;
	const file_lock *found = nullptr;
	list_for_each(pos, &ctx->flc_posix)
	{
		file_lock *fl = lock_of(record_of(pos, file_lock_core, list));
		// An unlock request asks about the owner's own locks in the range, where any other type
		// looks for locks of others that conflict.
		if (request->c.fl_type == LOCK_TYPE_UNLOCK) {
			if (same_owner(&fl->c, &request->c) && ranges_overlap(fl, request)) {
				found = fl;
				break;
			}
		} else if (posix_conflict(request, fl)) {
			found = fl;
			break;
		}
	}
	if (found)
		locks_copy_conflict(request, found);
	else
		request->c.fl_type = LOCK_TYPE_UNLOCK;
	spin_unlock(&ctx->lock);
}

int locks_lock_inode_wait(inode *i, file_lock *request)
{
	for (;;) {
		int err;
		// The request must carry one of the two kinds; a lease or an unmarked record ends in BUG.
		if (request->c.fl_flags & FL_POSIX)
			err = record_lock_apply(i, request, nullptr);
		else if (request->c.fl_flags & FL_FLOCK)
			err = whole_file_lock_apply(i, request);
		else
			BUG();
		if (err != LOCK_DEFERRED)
			return err;
		TRY(wait_unblocked(request));
	}
}

int vfs_test_lock(file *f, file_lock *fl)
{
	// A file system with its own lock operation decides alone, and the local lists are not
	// consulted.
	if (f->ops && f->ops->lock) {
		int r = f->ops->lock(f, int(CMD_GETLK), fl);
		if (WARN_ON_ONCE(r == LOCK_DEFERRED))
			return -EIO;
		return r;
	}
	posix_test_lock(f, fl);
	return 0;
}

int vfs_lock_file(file *f, u32 cmd, file_lock *fl, file_lock *conflock)
{
	// The operation has no parameter for conflock, so that record is filled only on the local
	// path.
	if (f->ops && f->ops->lock)
		return f->ops->lock(f, int(cmd), fl);
	return posix_lock_file(f, fl, conflock);
}

int vfs_cancel_lock(file *f, file_lock *fl)
{
	if (f->ops && f->ops->lock)
		return f->ops->lock(f, 1029, fl);
	return 0;
}

int record_lock_test(file *f, u32 cmd, user_lock_record *r)
{
	lock_answer a = {};
	TRY(record_test(f, cmd, r->type, r->whence, r->start, r->len, r->pid, &a));
	r->type = a.type;
	if (a.type != LOCK_TYPE_UNLOCK) {
		// The narrow record holds 32-bit offsets. A lock that ends beyond them gives -EOVERFLOW,
		// but one that runs to the end of the file is reported as length 0 and fits.
		s64 end = a.len ? a.start + a.len - 1 : LOCK_OFFSET_MAX;
		if (a.start > 0x7fffffff || (end > 0x7fffffff && end != LOCK_OFFSET_MAX))
			return -EOVERFLOW;
		r->pid = a.pid;
		r->start = s32(a.start);
		r->len = s32(a.len);
		r->whence = 0;
	}
	return 0;
}

int record_lock_test64(file *f, u32 cmd, user_lock_record64 *r)
{
	lock_answer a = {};
	TRY(record_test(f, cmd, r->type, r->whence, r->start, r->len, r->pid, &a));
	r->type = a.type;
	if (a.type != LOCK_TYPE_UNLOCK) {
		r->pid = a.pid;
		r->start = a.start;
		r->len = a.len;
		r->whence = 0;
	}
	return 0;
}

int record_lock_set(u32 fd, file *f, u32 cmd, user_lock_record *r)
{
	return record_set(fd, f, cmd, r->type, r->whence, r->start, r->len, r->pid);
}

int record_lock_set64(u32 fd, file *f, u32 cmd, user_lock_record64 *r)
{
	return record_set(fd, f, cmd, r->type, r->whence, r->start, r->len, r->pid);
}

void locks_drop_owner(file *f, void *owner)
{
	inode *i = f->f_inode;
	if (!i)
		return;
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	file_lock fl;
	locks_init_lock(&fl);
	// An unlock of the whole range without FL_SLEEP: applied locally it neither waits nor
	// allocates, so a close is not held up. The request can therefore live on the stack.
	fl.c.fl_type = LOCK_TYPE_UNLOCK;
	fl.c.fl_flags = FL_POSIX | FL_CLOSE;
	fl.c.fl_owner = owner;
	fl.c.fl_pid = task_tgid_number(current);
	fl.c.file = f;
	fl.start = 0;
	fl.end = LOCK_OFFSET_MAX;
	(void)vfs_lock_file(f, CMD_SETLK, &fl, nullptr);
	locks_release_private(&fl);
}

void locks_release_file(file *f)
{
	inode *i = f->f_inode;
	if (!i)
		return;
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx)
		return;
	// Open-file-description locks have the file as owner. Those of a descriptor table are dropped
	// by separate calls with the table as owner.
	locks_drop_owner(f, f);
	if (!list_empty(&ctx->flc_flock)) {
		file_lock fl;
		locks_init_lock(&fl);
		fl.c.fl_type = LOCK_TYPE_UNLOCK;
		fl.c.fl_flags = FL_FLOCK | FL_CLOSE;
		fl.c.fl_owner = f;
		fl.c.fl_pid = task_tgid_number(current);
		fl.c.file = f;
		fl.start = 0;
		fl.end = LOCK_OFFSET_MAX;
		if (f->ops && f->ops->whole_file_lock)
			(void)f->ops->whole_file_lock(f, int(CMD_SETLKW), &fl);
		else
			(void)locks_lock_inode_wait(i, &fl);
		locks_release_private(&fl);
	}
	lease_release_file(f);
	// By now the record, whole-file and lease locks of this file should be gone; what is left is
	// only logged.
	spin_lock(&ctx->lock);
	leak_check_file("FLOCK", &ctx->flc_flock, f);
	leak_check_file("POSIX", &ctx->flc_posix, f);
	leak_check_file("LEASE", &ctx->flc_lease, f);
	spin_unlock(&ctx->lock);
}

void lock_ctx_free(inode *i)
{
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx)
		return;
	// The lists are read without the context lock, so nobody else may be using the inode's locks
	// by now.
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) ||
	    !list_empty(&ctx->flc_lease)) {
		u32 dev = i->sb ? i->sb->dev : 0;
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%llx:\n", dev_major(dev),
			dev_minor(dev), (unsigned long long)i->ino);
		leak_lines("FLOCK", &ctx->flc_flock);
		leak_lines("POSIX", &ctx->flc_posix);
		leak_lines("LEASE", &ctx->flc_lease);
	}
	i->lock_context = nullptr;
	kmem_cache_free(lock_ctx_cache, ctx);
}

long flock_call(u32 fd, u32 operation)
{
	if (operation & FLOCK_MANDATORY) {
		if (!mandatory_notice_given) {
			mandatory_notice_given = true;
			pr_notice(
			    "%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support "
			    "has been removed and the request ignored.\n",
			    current->comm, task_tgid_number(current));
		}
		// The call succeeds without looking at the descriptor, so even a bad one gives 0.
		return 0;
	}
	u8 type;
	switch (operation & ~FLOCK_NONBLOCK) {
	case FLOCK_SHARED:
		type = LOCK_TYPE_READ;
		break;
	case FLOCK_EXCLUSIVE:
		type = LOCK_TYPE_WRITE;
		break;
	case FLOCK_UNLOCK:
		type = LOCK_TYPE_UNLOCK;
		break;
	default:
		return -EINVAL;
	}
	file *f = fget(fd);
	if (!f)
		return -EBADF;
	long err = -EBADF;
	// Any access mode will do, and it need not match the lock: a file open only for reading can be
	// locked exclusively.
	if (type == LOCK_TYPE_UNLOCK || (f->mode & (FM_READ | FM_WRITE))) {
		file_lock fl;
		locks_init_lock(&fl);
		fl.c.fl_type = type;
		fl.c.fl_flags = FL_FLOCK | ((operation & FLOCK_NONBLOCK) ? 0 : FL_SLEEP);
		fl.c.fl_owner = f;
		fl.c.fl_pid = task_tgid_number(current);
		fl.c.file = f;
		fl.start = 0;
		fl.end = LOCK_OFFSET_MAX;
		if (f->ops && f->ops->whole_file_lock)
			err = f->ops->whole_file_lock(
			    f, int((operation & FLOCK_NONBLOCK) ? CMD_SETLK : CMD_SETLKW), &fl);
		else
			err = locks_lock_inode_wait(f->f_inode, &fl);
		locks_release_private(&fl);
	}
	fput(f);
	return err;
}

void locks_show_for_fd(seq_file *m, file *f, void *owner)
{
	file_lock_ctx *ctx = lock_ctx_of(f->f_inode);
	if (!ctx)
		return;
	long long number = 0;
	list_head *lists[] = {&ctx->flc_flock, &ctx->flc_posix, &ctx->flc_lease};
	spin_lock(&ctx->lock);
	for (list_head *head : lists) {
		list_head *pos;
		list_for_each(pos, head)
		{
			file_lock_core *c = record_of(pos, file_lock_core, list);
			// Matches record locks of the given owner as well as locks owned by the open file
			// itself. The number counts the matches across the three lists.
			if (c->fl_owner != owner && c->fl_owner != f)
				continue;
			seq_puts(m, "lock:\t");
			status_line(m, c, ++number, 0);
		}
	}
	spin_unlock(&ctx->lock);
}

int locks_show_all(seq_file *m, void *)
{
	long long number = 0;
	// This one lock covers the global list and the wait trees, so no inode's context lock is
	// needed.
	spin_lock(&blocked_lock);
	for (hash_list_node *n = held_locks.first; n; n = n->next) {
		file_lock_core *c = record_of(n, file_lock_core, global_link);
		number++;
		status_line(m, c, number, 0);
		status_waiters(m, c, number, 1);
	}
	spin_unlock(&blocked_lock);
	return 0;
}

} // extern "C"
