/*
 * Leases and delegations: the holder of an open file is told by a signal
 * when another opener (or a truncation, a change) conflicts, and is given
 * "lease-break-time" seconds to give the lease up or downgrade it. Leases
 * sit on the inode context's lease list; a breaker waits queued behind the
 * lease it breaks.
 */
#include <asm/current.h>
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/sysctl.h>
#include <norva/user_copy.h>

#include "locks_internal.h"

namespace
{

constexpr u32 CMD_SETLEASE = 1024, CMD_GETLEASE = 1025, CMD_GET_DELEGATION = 1039,
	      CMD_SET_DELEGATION = 1040;
constexpr int CAP_LEASE_NUMBER = 28;

kmem_cache *lease_cache;
int leases_enable = 1;
int lease_break_time = 45;

const sysctl_table_entry lease_sysctls[2] = {
    {"leases-enable", &leases_enable, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"lease-break-time", &lease_break_time, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
};

bool lease_is_write(const file_lease *l)
{
	return l->c.fl_type == LOCK_TYPE_WRITE;
}

/* Whether a breaker and a lease conflict. */
bool lease_breaker_conflict(file_lease *breaker, file_lease *l)
{
	if (l->lm_ops && l->lm_ops->lm_breaker_owns_lease && l->lm_ops->lm_breaker_owns_lease(l))
		return false;
	if ((breaker->c.fl_flags & FL_LAYOUT) != (l->c.fl_flags & FL_LAYOUT))
		return false;
	if ((breaker->c.fl_flags & FL_DELEG) && (l->c.fl_flags & FL_LEASE))
		return false;
	return lease_is_write(breaker) || lease_is_write(l);
}

file_lease *lease_of(list_head *pos)
{
	return record_of(record_of(pos, file_lock_core, list), file_lease, c);
}

bool any_conflict(file_lock_ctx *ctx, file_lease *breaker)
{
	list_head *pos;
	list_for_each(pos, &ctx->flc_lease)
	{
		if (lease_breaker_conflict(breaker, lease_of(pos)))
			return true;
	}
	return false;
}

file_lease *lease_alloc()
{
	auto *l = static_cast<file_lease *>(kmem_cache_zalloc(lease_cache, GFP_KERNEL));
	if (!l)
		return nullptr;
	INIT_LIST_HEAD(&l->c.list);
	hash_list_node_init(&l->c.global_link);
	INIT_LIST_HEAD(&l->c.blocked_requests);
	INIT_LIST_HEAD(&l->c.blocked_member);
	init_waitqueue_head(&l->c.flc_wait);
	return l;
}

/* The break deadline from now, or 0 when the setting gives none. */
u32 break_deadline()
{
	int secs = load_once(lease_break_time);
	if (secs <= 0)
		return 0;
	u32 t = u32(jiffies) + u32(secs) * HZ;
	return t ? t : 1;
}

bool passed(u32 t)
{
	return t && s32(u32(jiffies) - t) >= 0;
}

int lease_remove(file *f, void *owner)
{
	file_lock_ctx *ctx = lock_ctx_of(f->f_inode);
	if (!ctx)
		return -EAGAIN;
	LIST_HEAD(dispose);
	int err = -EAGAIN;
	spin_lock(&ctx->lock);
	list_head *pos;
	list_for_each(pos, &ctx->flc_lease)
	{
		file_lease *l = lease_of(pos);
		if (l->c.file == f && l->c.fl_owner == owner) {
			err = l->lm_ops->lm_change(l, LOCK_TYPE_UNLOCK, &dispose);
			break;
		}
	}
	spin_unlock(&ctx->lock);
	lock_dispose_all(&dispose);
	return err;
}

constexpr lease_manager_ops fcntl_lease_manager_ops = {
    .lm_break = lease_notify_holder,
    .lm_change = lease_change_type,
    .lm_setup = lease_install_notify,
    .lm_breaker_owns_lease = nullptr,
    .lm_open_conflict = lease_open_conflict,
    .lm_breaker_timedout = nullptr,
};

struct delegation_record {
	u32 flags;
	u16 type;
	u16 pad;
};
static_assert(sizeof(delegation_record) == 8);

} // namespace

void lease_free(file_lease *l)
{
	BUG_ON(!list_empty(&l->c.blocked_requests));
	kmem_cache_free(lease_cache, l);
}

void lease_release_file(file *f)
{
	file_lock_ctx *ctx = lock_ctx_of(f->f_inode);
	if (!ctx || list_empty(&ctx->flc_lease))
		return;
	LIST_HEAD(dispose);
	spin_lock(&ctx->lock);
	list_head *pos, *next;
	list_for_each_safe(pos, next, &ctx->flc_lease)
	{
		file_lease *l = lease_of(pos);
		if (l->c.file == f)
			(void)l->lm_ops->lm_change(l, LOCK_TYPE_UNLOCK, &dispose);
	}
	spin_unlock(&ctx->lock);
	lock_dispose_all(&dispose);
}

int lease_init(void)
{
	cache_create_args args = {};
	lease_cache =
	    __kmem_cache_create_args("file_lease_cache", sizeof(file_lease), &args, SLABF_PANIC);
	(void)sysctl_register_init_table("fs", lease_sysctls, "lease_sysctls", 2);
	return 0;
}

extern "C" {

int lease_open_conflict(file *f, int type)
{
	inode *i = f->f_inode;
	int writers = atomic_read(&i->writers);
	if (type == LOCK_TYPE_READ)
		return writers > 0 ? -EAGAIN : 0;
	if (type == LOCK_TYPE_WRITE) {
		int own = (f->mode & FM_WRITE) && (f->mode & FM_WRITER) ? 1 : 0;
		return writers != own ? -EAGAIN : 0;
	}
	return 0;
}

int lease_change_type(file_lease *l, int type, list_head *dispose)
{
	if (type > LOCK_TYPE_UNLOCK || type < 0)
		return -EINVAL;
	l->c.fl_type = u8(type);
	if (type == LOCK_TYPE_READ)
		l->c.fl_flags &= ~FL_DOWNGRADE_PENDING;
	if (type == LOCK_TYPE_UNLOCK)
		l->c.fl_flags &= ~(FL_DOWNGRADE_PENDING | FL_UNLOCK_PENDING);
	lock_wake_blocked(&l->c);
	if (type == LOCK_TYPE_UNLOCK) {
		file *f = l->c.file;
		if (f->owner) {
			__f_setown(f, nullptr, PIDTYPE_TGID, true);
			f->owner->signum = 0;
		}
		(void)fasync_helper(-1, f, 0, &l->fl_fasync);
		if (l->fl_fasync) {
			pr_err("locks_delete_lock: fasync == %p\n", l->fl_fasync);
			l->fl_fasync = nullptr;
		}
		lock_delete_held(&l->c, dispose);
	}
	return 0;
}

void lease_time_out(inode *i, list_head *dispose)
{
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx)
		return;
	list_head *pos, *next;
	list_for_each_safe(pos, next, &ctx->flc_lease)
	{
		file_lease *l = lease_of(pos);
		if (passed(l->downgrade_time)) {
			l->downgrade_time = 0;
			(void)lease_change_type(l, LOCK_TYPE_READ, dispose);
		}
		if (passed(l->break_time)) {
			if (l->lm_ops->lm_breaker_timedout && !l->lm_ops->lm_breaker_timedout(l))
				continue;
			(void)lease_change_type(l, LOCK_TYPE_UNLOCK, dispose);
		}
	}
}

bool lease_notify_holder(file_lease *l)
{
	kill_fasync(&l->fl_fasync, SIGIO_NUMBER, POLL_REASON_MSG);
	return false;
}

void lease_install_notify(file_lease *, void **)
{
	/* The notification entry was added to the record before it was offered. */
}

int generic_setlease(file *f, int type, file_lease **lease, void **priv)
{
	inode *i = f->f_inode;
	bool reg = mode_is_reg(i->mode), dir = mode_is_dir(i->mode);
	if (!(reg && type >= 0 && type <= 2) &&
	    !(dir && (type == LOCK_TYPE_READ || type == LOCK_TYPE_UNLOCK)))
		return -EINVAL;
	if (type == LOCK_TYPE_UNLOCK)
		return lease_remove(f, priv ? *priv : f);
	file_lease *l = *lease;
	if (!l->lm_ops || !l->lm_ops->lm_break) {
		WARN_ON_ONCE(1);
		return -ENOLCK;
	}
	TRY(file_f_owner_allocate(f));
	file_lock_ctx *ctx = lock_ctx_get(i, u8(type));
	if (!ctx)
		return -ENOMEM;
	LIST_HEAD(dispose);
	file_lease *in_force = nullptr, *mine = nullptr;
	spin_lock(&ctx->lock);
	lease_time_out(i, &dispose);
	int err = l->lm_ops->lm_open_conflict(f, type);
	if (err)
		goto out;
	{
		list_head *pos;
		list_for_each(pos, &ctx->flc_lease)
		{
			file_lease *o = lease_of(pos);
			if (o->c.file == f && o->c.fl_owner == l->c.fl_owner) {
				mine = o;
				continue;
			}
			if (type == LOCK_TYPE_WRITE || (o->c.fl_flags & FL_UNLOCK_PENDING)) {
				err = -EAGAIN;
				goto out;
			}
		}
	}
	if (mine) {
		err = mine->lm_ops->lm_change(mine, type, &dispose);
		if (err)
			goto out;
		in_force = mine;
	} else {
		err = -EINVAL;
		if (!load_once(leases_enable))
			goto out;
		lock_insert_held(&l->c, &ctx->flc_lease);
		err = l->lm_ops->lm_open_conflict(f, type);
		if (err) {
			LIST_HEAD(undo);
			lock_delete_held(&l->c, &undo);
			list_del_init(&l->c.list);
			goto out;
		}
		in_force = l;
		*lease = nullptr;
	}
	if (in_force->lm_ops->lm_setup)
		in_force->lm_ops->lm_setup(in_force, priv);
out:
	spin_unlock(&ctx->lock);
	lock_dispose_all(&dispose);
	return err;
}

int lease_set_via_file(file *f, int type, file_lease **lease, void **priv)
{
	if (f->ops && f->ops->set_lease)
		return f->ops->set_lease(f, type, lease, priv);
	return -EINVAL;
}

int lease_set_checked(file *f, int type, file_lease **lease, void **priv)
{
	inode *i = f->f_inode;
	mnt_idmap *idmap = f->f_path.mnt ? f->f_path.mnt->idmap : &nop_mnt_idmap;
	if (!vfsuid_eq_kuid(make_vfsuid(idmap, i->sb->user_ns, i->uid), current_cred()->fsuid) &&
	    !capable(CAP_LEASE_NUMBER))
		return -EACCES;
	return lease_set_via_file(f, type, lease, priv);
}

int lease_add_for_fd(u32 fd, file *f, u32 flavour, int type)
{
	if (type > LOCK_TYPE_UNLOCK || type < 0)
		return -EINVAL;
	file_lease *l = lease_alloc();
	if (!l)
		return -ENOMEM;
	l->c.fl_owner = f;
	l->c.fl_pid = task_tgid_number(current);
	l->c.file = f;
	l->c.fl_flags = flavour;
	l->c.fl_type = u8(type);
	l->lm_ops = &fcntl_lease_manager_ops;
	int err = fasync_helper(int(fd), f, 1, &l->fl_fasync);
	if (err < 0) {
		lease_free(l);
		return err;
	}
	void *owner = f;
	err = lease_set_checked(f, type, &l, &owner);
	if (l) {
		/* Not taken: its notification entry goes with it (the lease in force keeps its
		 * own). */
		(void)fasync_helper(-1, f, 0, &l->fl_fasync);
		lease_free(l);
	}
	if (!err)
		TRY(owner_set_from_pid_number(f, task_tgid_number(current), true));
	return err;
}

int lease_get_type(file *f, u32 flavour)
{
	file_lock_ctx *ctx = lock_ctx_of(f->f_inode);
	int type = LOCK_TYPE_UNLOCK;
	if (!ctx)
		return type;
	LIST_HEAD(dispose);
	spin_lock(&ctx->lock);
	lease_time_out(f->f_inode, &dispose);
	list_head *pos;
	list_for_each(pos, &ctx->flc_lease)
	{
		file_lease *l = lease_of(pos);
		if (l->c.file != f || !(l->c.fl_flags & flavour))
			continue;
		if (l->c.fl_flags & FL_UNLOCK_PENDING)
			type = LOCK_TYPE_UNLOCK;
		else if (l->c.fl_flags & FL_DOWNGRADE_PENDING)
			type = LOCK_TYPE_READ;
		else
			type = l->c.fl_type;
		break;
	}
	spin_unlock(&ctx->lock);
	lock_dispose_all(&dispose);
	return type;
}

int __break_lease(inode *i, u32 flags)
{
	u32 flavour;
	if (flags & LEASE_BREAK_LEASE)
		flavour = FL_LEASE;
	else if (flags & LEASE_BREAK_DELEG)
		flavour = FL_DELEG;
	else if (flags & LEASE_BREAK_LAYOUT)
		flavour = FL_LAYOUT;
	else
		return -EINVAL;
	file_lease *breaker = lease_alloc();
	if (!breaker)
		return -ENOMEM;
	breaker->c.fl_flags = flavour;
	breaker->c.fl_type = (flags & LEASE_BREAK_READ) ? LOCK_TYPE_READ : LOCK_TYPE_WRITE;
	breaker->c.fl_pid = task_tgid_number(current);
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx) {
		WARN_ON_ONCE(1);
		lease_free(breaker);
		return 0;
	}
	LIST_HEAD(dispose);
	int err = 0;
	spin_lock(&ctx->lock);
	lease_time_out(i, &dispose);
	if (!any_conflict(ctx, breaker))
		goto out;
	{
		u32 deadline = break_deadline();
		list_head *pos, *next;
		list_for_each_safe(pos, next, &ctx->flc_lease)
		{
			file_lease *l = lease_of(pos);
			if (!lease_breaker_conflict(breaker, l))
				continue;
			bool changed = false;
			if (lease_is_write(breaker) && !(l->c.fl_flags & FL_UNLOCK_PENDING)) {
				l->break_time = deadline;
				l->c.fl_flags |= FL_UNLOCK_PENDING;
				changed = true;
			} else if (!lease_is_write(breaker) &&
				   !(l->c.fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))) {
				l->downgrade_time = deadline;
				l->c.fl_flags |= FL_DOWNGRADE_PENDING;
				changed = true;
			}
			if (changed && l->lm_ops->lm_break(l))
				(void)lease_change_type(l, LOCK_TYPE_UNLOCK, &dispose);
		}
	}
	for (;;) {
		file_lease *first = nullptr;
		list_head *pos;
		list_for_each(pos, &ctx->flc_lease)
		{
			if (lease_breaker_conflict(breaker, lease_of(pos))) {
				first = lease_of(pos);
				break;
			}
		}
		if (!first)
			break;
		if (flags & LEASE_BREAK_NONBLOCK) {
			err = -EWOULDBLOCK;
			break;
		}
		long wait = 1;
		if (first->break_time) {
			if (passed(first->break_time)) {
				first->break_time = break_deadline();
				wait =
				    first->break_time ? long(load_once(lease_break_time)) * HZ : 1;
			} else {
				wait = long(s32(first->break_time - u32(jiffies)));
				if (wait < 1)
					wait = 1;
			}
		}
		lock_queue_behind(&first->c, &breaker->c);
		spin_unlock(&ctx->lock);
		lock_dispose_all(&dispose);
		wait_entry w;
		init_wait_entry(&w, 0);
		long r = 0;
		for (;;) {
			r = prepare_to_wait_event(&breaker->c.flc_wait, &w, TASK_INTERRUPTIBLE);
			if (!__atomic_load_n(&breaker->c.blocker, __ATOMIC_ACQUIRE) || r ||
			    wait <= 0)
				break;
			wait = schedule_timeout(wait);
		}
		finish_wait(&breaker->c.flc_wait, &w);
		spin_lock(&ctx->lock);
		lock_withdraw(&breaker->c);
		if (r) {
			err = int(r);
			break;
		}
		lease_time_out(i, &dispose);
	}
out:
	spin_unlock(&ctx->lock);
	lock_dispose_all(&dispose);
	lease_free(breaker);
	return err;
}

int break_lease(inode *i, u32 flags)
{
	file_lock_ctx *ctx = lock_ctx_of(i);
	if (!ctx || list_empty(&ctx->flc_lease))
		return 0;
	return __break_lease(i, flags);
}

long lease_fcntl(u32 fd, file *f, u32 cmd, unsigned long arg)
{
	switch (cmd) {
	case CMD_SETLEASE:
		if (mode_is_dir(f->f_inode->mode))
			return -EINVAL;
		if (long(arg) == LOCK_TYPE_UNLOCK) {
			void *owner = f;
			return lease_set_checked(f, LOCK_TYPE_UNLOCK, nullptr, &owner);
		}
		return lease_add_for_fd(fd, f, FL_LEASE, int(arg));
	case CMD_GETLEASE:
		return lease_get_type(f, FL_LEASE);
	case CMD_GET_DELEGATION:
	case CMD_SET_DELEGATION: {
		delegation_record r;
		if (_copy_from_user(&r, reinterpret_cast<const void *>(arg), sizeof(r)))
			return -EFAULT;
		if (r.flags || r.pad)
			return -EINVAL;
		if (cmd == CMD_GET_DELEGATION) {
			r.type = u16(lease_get_type(f, FL_DELEG));
			return _copy_to_user(reinterpret_cast<void *>(arg), &r, sizeof(r)) ? -EFAULT
											   : 0;
		}
		if (r.type == LOCK_TYPE_UNLOCK) {
			void *owner = f;
			return lease_set_checked(f, LOCK_TYPE_UNLOCK, nullptr, &owner);
		}
		return lease_add_for_fd(fd, f, FL_DELEG, r.type);
	}
	default:
		return -EINVAL;
	}
}

} // extern "C"
