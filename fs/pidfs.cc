/*
 * Process-handle files. Every pid record is numbered from 1 as it is made;
 * a handle is an open file of the pid's own inode, made through the pid's
 * stash slot and holding one pid reference until it is evicted. Handles
 * poll for the exit, open the process's namespaces and copy out its ids,
 * and after the exit its status, kept in the pid's attribute block.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/dentry.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/exportfs.h>
#include <norva/exec_state.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/libfs.h>
#include <norva/libfs_offsets.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/nsfs.h>
#include <norva/nsproxy.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/pidfs.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/task_create.h>
#include <norva/uidgid.h>
#include <norva/user_copy.h>

namespace
{

vfsmount *pidfs_mount;
DEFINE_SPINLOCK(pidfs_number_lock);
u64 pidfs_next_number GUARDED_BY(pidfs_number_lock) = 1;
/* The numbered pids, by number, under the number lock; nothing is allocated for them. */
constexpr unsigned PIDFS_NUMBER_BUCKETS = 256;
hash_list_head pidfs_numbers[PIDFS_NUMBER_BUCKETS] GUARDED_BY(pidfs_number_lock) = {};

hash_list_head *number_bucket(u64 number) REQUIRES(pidfs_number_lock)
{
	// Both halves of the number are folded together before the remainder is taken. For 0x100000005
	// that is 5 ^ 1 = 4, so bucket 4.
	return &pidfs_numbers[(u32(number) ^ u32(number >> 32)) % PIDFS_NUMBER_BUCKETS];
}

/* The pid of a number, referenced, or none. */
pid *pid_of_number(u64 number)
{
	pid *found = nullptr;
	spin_lock(&pidfs_number_lock);
	for (hash_list_node *n = number_bucket(number)->first; n; n = n->next) {
		pid *p = hash_list_entry(n, pid, pid_number_link);
		if (p->pid_inode_number == number) {
			// A pid whose count has fallen to zero can still be listed until pidfs_unindex_pid
			// runs; it must not be revived, so the search then gives none. Numbers are unique, so
			// it stops here either way.
			if (refcount_inc_not_zero(&p->count))
				found = p;
			break;
		}
	}
	spin_unlock(&pidfs_number_lock);
	return found;
}
/* Guards the attribute slots of every pid. */
DEFINE_SPINLOCK(pidfs_attr_lock);

/* The mark of a pid whose process exited without a block: none may be attached later. */
pidfs_attr *dead_mark()
{
	return error_ptr<pidfs_attr>(-ESRCH);
}

/* The handle's own flags kept on its file: the thread handle and kill on release. */
constexpr u32 PIDFS_FILE_THREAD = 0x80u, PIDFS_FILE_KILL = 0x200u;

/* The dump-flag entries of dump modes 0, 1 and 2. */
constexpr u32 dump_mode_flags[] = {0x02, 0x04, 0x08};

u32 dump_flags_of(task_struct *t)
{
	u32 mode = exec_state_get_dumpable(t);
	if (mode > 2) {
		WARN_ON_ONCE(true);
		return 0;
	}
	return dump_mode_flags[mode];
}

// Readers see an empty slot and the dead mark alike as null; code that must tell them apart, such
// as pidfs_attach_attr, reads the slot itself.
pidfs_attr *attr_of(pid *p)
{
	pidfs_attr *a = load_once(p->attr_block);
	return a == dead_mark() ? nullptr : a;
}

/* Whether p is visible in the caller's active pid namespace. */
bool visible_here(pid *p)
{
	return pid_nr_ns(p, task_active_pid_ns(get_current())) != 0;
}

u32 pidfs_poll(file *f, poll_registration *reg)
{
	pid *p = static_cast<pid *>(f->f_inode->private_data);
	// The waiter is registered before the state is read, so an exit between the two still wakes
	// it.
	poll_wait(f, &p->wait_pidfd, reg);
	u32 ready = 0;
	unsigned long irq = arch_local_irq_save();
	// No reference is taken on this task, so it is used only while interrupts are off. A leader
	// that has exited while other threads run is not reported yet, since the process is not over;
	// with no task left the hang-up event is added.
	task_struct *t = pid_first_task(p, PIDTYPE_PID);
	if (!t)
		ready = POLL_READABLE | POLL_EVENT_HUP;
	else if (t->exit_state && !(t == t->group_leader && t->signal->nr_threads > 1))
		ready = POLL_READABLE;
	arch_local_irq_restore(irq);
	return ready;
}

int pidfs_release(inode *i, file *f)
{
	// Only a handle that carries the kill flag ends its process when released; pidfs_open_file
	// puts the flag on the file.
	if (!(f->flags & PIDFS_FILE_KILL))
		return 0;
	pid *p = static_cast<pid *>(i->private_data);
	task_struct *t = pid_get_task_ref(p, PIDTYPE_TGID);
	if (!t)
		return 0;
	if (t->flags & (TASK_FLAG_KERNEL_THREAD | TASK_FLAG_WORKER))
		WARN_ON_ONCE(true);
	else
		(void)signal_group_send(SIGKILL, SEND_PRIVATE, t, SEND_PROCESS);
	task_put(t);
	return 0;
}

void pidfs_show_info(seq_file *m, file *f)
{
	pid *p = static_cast<pid *>(f->f_inode->private_data);
	pid_namespace *ns = task_active_pid_ns(get_current());
	// -1 stands for a process that is gone, 0 for one the caller's namespace cannot see. Only a
	// positive number is followed by those of the deeper namespaces.
	int nr = pid_first_task(p, PIDTYPE_PID) ? pid_nr_ns(p, ns) : -1;
	seq_printf(m, "Pid:\t%d\nNSpid:\t%d", nr, nr);
	if (nr > 0)
		for (unsigned l = ns->level + 1; l <= p->level; l++)
			seq_printf(m, "\t%d", p->numbers[l].nr);
	seq_puts(m, "\n");
}

/* The "ns" directory's kind of each namespace-opening command, 0xff01 on. */
constexpr unsigned open_ns_kinds[] = {7, 2, 6, 0, 3, 4, 8, 9, 5, 1};
static_assert(sizeof(open_ns_kinds) / sizeof(open_ns_kinds[0]) == NS_DIR_KINDS);

long open_namespace(pid *p, unsigned cmd, unsigned long arg)
{
	task_struct *t = pid_get_task_ref(p, PIDTYPE_PID);
	if (!t)
		return -ESRCH;
	long ret;
	if (arg)
		ret = -EINVAL;
	else if (!visible_here(p))
		ret = -EREMOTE;
	else if (!ptrace_access_allowed(t, ACCESS_READ | ACCESS_FS_IDS))
		ret = -EACCES;
	else if (!t->nsproxy && t != &init_task)
		ret = -ESRCH;
	else {
		// Command 0xff01 has the low byte 1 and picks entry 0, kind 7. The range test in
		// pidfs_ioctl must keep this index inside the table.
		namespace_common *ns =
		    ns_dir_kind_ops[open_ns_kinds[(cmd & 0xff) - 1]]->get_of_task(t);
		ret = ns ? nsfs_open_namespace_fd(ns) : -EOPNOTSUPP;
	}
	task_put(t);
	return ret;
}

/* The record's credential and number fields from a live task; false when it is gone. */
bool fill_from_task(pidfs_info *r, pid *p, task_struct *t, u64 want)
{
	// One referenced credential supplies all the ids, so they belong together even if the task
	// changes its credentials meanwhile.
	const cred *c = get_task_cred(t);
	if (!c)
		return false;
	// Flags recorded at a dump win over the live setting; copy_info fills them in before it calls
	// here.
	if ((want & 0x10) && !r->dump_flags) {
		r->dump_flags = dump_flags_of(t);
		r->info_mask |= 0x10;
	}
	// Ids are translated for the caller's user namespace, and one without a mapping there comes
	// out as the overflow id, not as an error.
	user_namespace *un = current_cred()->user_ns;
	r->real_uid = from_kuid_munged(un, c->uid);
	r->real_gid = from_kgid_munged(un, c->gid);
	r->effective_uid = from_kuid_munged(un, c->euid);
	r->effective_gid = from_kgid_munged(un, c->egid);
	r->saved_uid = from_kuid_munged(un, c->suid);
	r->saved_gid = from_kgid_munged(un, c->sgid);
	r->fs_uid = from_kuid_munged(un, c->fsuid);
	r->fs_gid = from_kgid_munged(un, c->fsgid);
	cred_ref_drop(c);
	r->info_mask |= 0x2;
	/* Control groups keep no ids here yet: 0 is the default hierarchy's root. */
	r->info_mask |= 0x4;
	pid_namespace *ns = task_active_pid_ns(get_current());
	unsigned long irq = arch_local_irq_save();
	// The parent is read only if t is still the pid's task, and with interrupts off; otherwise its
	// number is given as 0.
	r->ppid_number = pid_first_task(p, PIDTYPE_PID) == t && t->real_parent
			     ? u32(__task_pid_nr_ns(t->real_parent, PIDTYPE_TGID, ns))
			     : 0;
	arch_local_irq_restore(irq);
	r->tgid_number = u32(__task_pid_nr_ns(t, PIDTYPE_TGID, ns));
	r->pid_number = u32(pid_vnr(p));
	r->info_mask |= 0x1;
	return true;
}

long copy_info(pid *p, unsigned cmd, unsigned long arg)
{
	// The command itself carries the size of the caller's record, in the 13 bits from bit 16 up.
	unsigned size = (cmd >> 16) & 0x1fff;
	pidfs_info r{};
	if (!arg)
		return -EINVAL;
	u64 want;
	if (_copy_from_user(&want, reinterpret_cast<void *>(arg), sizeof(want)))
		return -EFAULT;
	if (!visible_here(p))
		return -EREMOTE;
	// A pass counts only if the same task still stands for the pid at its end. If it was replaced
	// or removed meanwhile, the record is emptied and read again.
	for (;;) {
		task_struct *t = pid_get_task_ref(p, PIDTYPE_PID);
		pidfs_attr *a = attr_of(p);
		// This load pairs with the release in pidfs_note_exit and pidfs_record_coredump: once a
		// state bit is seen, the fields stored before it can be read.
		u32 state = a ? __atomic_load_n(&a->attr_state, __ATOMIC_ACQUIRE) : 0;
		if ((want & 0x8) && (state & PIDFS_ATTR_EXITED)) {
			r.cgroup_id = a->exit_cgroup_id;
			r.exit_status = s32(a->exit_status);
			r.info_mask |= 0x4 | 0x8;
		}
		if ((want & 0x10) && (state & PIDFS_ATTR_DUMPED)) {
			r.dump_flags = a->dump_flags;
			r.dump_signal = a->dump_signal;
			r.dump_code = a->dump_code;
			r.info_mask |= 0x10 | 0x40 | 0x80;
		}
		if (!t) {
			// With the task gone, the call succeeds only for a caller that asked for the exit
			// status (0x8); the record then holds just what the attribute block kept.
			if (want & 0x8)
				break;
			return -ESRCH;
		}
		bool alive = fill_from_task(&r, p, t, want);
		bool same = pid_first_task(p, PIDTYPE_PID) == t && r.tgid_number;
		task_put(t);
		if (!alive)
			return -ESRCH;
		if (same)
			break;
		r = pidfs_info{};
	}
	if (want & 0x20) {
		r.supported_bits = 0xff;
		r.info_mask |= 0x20;
	}
	// A caller with a shorter record must not be told of values its copy leaves out. At size 72
	// the bits 0x10 and 0x40 stay, while 0x80 and 0x20 are cleared.
	if (size < 72)
		r.info_mask &= ~u64(0x10 | 0x40 | 0x80 | 0x20);
	else if (size < 80)
		r.info_mask &= ~u64(0x80 | 0x20);
	else if (size < 88)
		r.info_mask &= ~u64(0x20);
	char *to = reinterpret_cast<char *>(arg);
	// A caller may know a longer record than this one. Its extra tail is zeroed, so fields unknown
	// here read as 0.
	if (size > sizeof(r)) {
		if (!user_range_ok(to + sizeof(r), size - sizeof(r)) ||
		    __arch_clear_user(to + sizeof(r), size - sizeof(r)))
			return -EFAULT;
		size = sizeof(r);
	}
	return _copy_to_user(to, &r, size) ? -EFAULT : 0;
}

long pidfs_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	pid *p = static_cast<pid *>(f->f_inode->private_data);
	if (cmd == PIDFS_QUERY_GENERATION) {
		if (!arg)
			return -EINVAL;
		/* The whole word must lie below the user limit, not its first byte alone. */
		u32 gen = f->f_inode->generation;
		return _copy_to_user(reinterpret_cast<void *>(arg), &gen, sizeof(gen)) ? -EFAULT
										       : 0;
	}
	if (cmd >= PIDFS_OPEN_CGROUP_NS && cmd <= PIDFS_OPEN_UTS_NS)
		return open_namespace(p, cmd, arg);
	unsigned size = (cmd >> 16) & 0x1fff;
	// The size bits are left out of the comparison, so records of different lengths share one
	// command; fewer than 64 bytes are refused.
	if ((cmd & ~(0x1fffu << 16)) == (PIDFS_COPY_INFO & ~(0x1fffu << 16)) && size >= 64)
		return copy_info(p, cmd, arg);
	return -ENOIOCTLCMD;
}

const file_ops pidfs_file_ops = {
    .poll = pidfs_poll,
    .ioctl = reinterpret_cast<file_op_slot>(pidfs_ioctl),
    .release = pidfs_release,
    .show_descriptor_info = pidfs_show_info,
};

int pidfs_anon_setattr(mnt_idmap *, dentry *, void *)
{
	return -EOPNOTSUPP;
}

int pidfs_anon_getattr(mnt_idmap *, const path *pp, stat_result *stat, u32 mask, unsigned)
{
	generic_fillattr(&nop_mnt_idmap, mask, d_inode(pp->dentry), stat);
	// A handle is shown without a file type, so the mode keeps its permission bits alone.
	stat->mode &= ~MODE_TYPE;
	return 0;
}

constexpr inode_operations pidfs_inode_ops = {
    .setattr = pidfs_anon_setattr,
    .getattr = pidfs_anon_getattr,
};

dentry *pidfs_stash(dentry **slot, dentry *d)
{
	pid *p = static_cast<pid *>(d_inode(d)->private_data);
	// The block must be in place before the dentry can be found, since pidfs_note_exit stores the
	// status only in an existing block. For a process that left without one, no handle is made.
	int err = pidfs_attach_attr(p);
	if (err)
		return error_ptr<dentry>(err);
	return stashed_dentry_install(slot, d);
}

void pidfs_put_data(void *data)
{
	put_pid(static_cast<pid *>(data));
}

int pidfs_init_inode(inode *i, void *data)
{
	auto *p = static_cast<pid *>(data);
	i->private_data = p;
	i->flags |= INODE_F_PRIVATE | INODE_F_ANON;
	i->flags &= ~INODE_F_IMMUTABLE;
	i->mode |= 0700;
	// The low word becomes the inode number and the high word the generation, so the two together
	// give back the whole pid number.
	i->ino = u32(p->pid_inode_number);
	i->generation = u32(p->pid_inode_number >> 32);
	i->ops = &pidfs_inode_ops;
	i->fops = &pidfs_file_ops;
	return 0;
}

constexpr stashed_dentry_ops pidfs_stash_ops = {pidfs_stash, pidfs_put_data, pidfs_init_inode};

void pidfs_evict(inode *i)
{
	// The inode held one pid reference through private_data, taken for it when the handle was
	// made; this gives it back.
	clear_inode(i);
	put_pid(static_cast<pid *>(i->private_data));
}

char *pidfs_dname(dentry *, char *buf, int len)
{
	return dentry_name_printf(buf, len, "anon_inode:[pidfd]");
}

constexpr dentry_ops pidfs_dentry_ops = {.prune = stashed_dentry_prune_slot, .dname = pidfs_dname};

constexpr super_block_ops pidfs_super_ops = {
    .inode_drop_test = inode_just_drop,
    .inode_evict = pidfs_evict,
    .fs_statfs = simple_statfs,
};

vfsmount *pidfs_ready();

/* Handles: the pid's 64-bit number, high word first. */
constexpr int PIDFS_HANDLE_TYPE = 0xfe;
/* Open flags a handle may be opened with: write, read-write, thread, non-blocking,
 * large file, close-on-exec. */
constexpr u32 PIDFS_HANDLE_OPEN_FLAGS = 0x1 | 0x2 | 0x80 | 0x800 | 0x10000 | 0x80000;

int pidfs_encode_fh(inode *i, u32 *words, int *len, inode *)
{
	if (*len < 2) {
		*len = 2;
		return FILEID_INVALID;
	}
	u64 number = static_cast<pid *>(i->private_data)->pid_inode_number;
	words[0] = u32(number >> 32);
	words[1] = u32(number);
	*len = 2;
	return PIDFS_HANDLE_TYPE;
}

dentry *pidfs_fh_to_dentry(super_block *, const u32 *words, int len, int type)
{
	if (len < 2 || type != PIDFS_HANDLE_TYPE)
		return nullptr;
	u64 number = (u64(words[0]) << 32) | words[1];
	pid *p = number ? pid_of_number(number) : nullptr;
	if (!p)
		return nullptr;
	/* Only a live process that had a handle, visible from here. */
	pidfs_attr *a = attr_of(p);
	if (!a || (load_once(a->attr_state) & PIDFS_ATTR_EXITED) || !pid_vnr(p)) {
		put_pid(p);
		return nullptr;
	}
	vfsmount *m = pidfs_ready();
	if (is_error_ptr(m)) {
		put_pid(p);
		return error_ptr<dentry>(int(ptr_error(m)));
	}
	path pp;
	// The call takes over the reference on p, on failure too, so put_pid must not follow here.
	int err = stashed_dentry_path_get(&p->pid_cached_dentry, m, p, &pp);
	if (err)
		return error_ptr<dentry>(err);
	mntput(pp.mnt);
	return pp.dentry;
}

int pidfs_handle_permission(handle_decode_ctx *, unsigned open_flags)
{
	return open_flags & ~PIDFS_HANDLE_OPEN_FLAGS ? -EINVAL : 0;
}

file *pidfs_handle_open(const path *pp, unsigned open_flags)
{
	WARN_ON_ONCE(open_flags & PIDFS_FILE_KILL);
	file *f = dentry_open(pp, (open_flags & ~(0x10000u | OPEN_ACCESS_MASK)) | OPEN_RDWR,
			      current_cred());
	if (!is_error_ptr(f))
		f->flags |= open_flags & (PIDFS_FILE_THREAD | PIDFS_FILE_KILL);
	return f;
}

constexpr exportfs_ops pidfs_export_ops = {
    .encode_fh = pidfs_encode_fh,
    .fh_to_dentry = pidfs_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = nullptr,
    .permission = pidfs_handle_permission,
    .open = pidfs_handle_open,
};

int pidfs_context_init(fs_context *fc)
{
	pseudo_fs_context *ctx = pseudo_fs_context_init(fc, PIDFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &pidfs_super_ops;
	ctx->export_ops = &pidfs_export_ops;
	ctx->dentry_ops = &pidfs_dentry_ops;
	ctx->dentry_flags = DF_DONT_CACHE;
	return 0;
}

fs_type pidfs_fs_type = {.name = "pidfs",
			 .flags = FS_TYPE_NO_NOTIFY,
			 .context_init = pidfs_context_init,
			 .parameters = nullptr,
			 .super_kill = kill_anon_super};

/* The internal mount, made at start-up (or first use, for the host tests). */
vfsmount *pidfs_ready()
{
	vfsmount *m = load_once(pidfs_mount);
	if (m)
		return m;
	m = kern_mount_type(&pidfs_fs_type);
	if (is_error_ptr(m))
		return m;
	// The stash operations must be set before the mount pointer is published, as another caller
	// may use it at once.
	m->sb->fs_info = const_cast<stashed_dentry_ops *>(&pidfs_stash_ops);
	vfsmount *seen = nullptr;
	// Two first callers may both have made a mount. The one that loses the exchange unmounts its
	// own and returns the winner's.
	if (!__atomic_compare_exchange_n(&pidfs_mount, &seen, m, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		kern_unmount(m);
		return seen;
	}
	return m;
}

int pidfs_initcall(void)
{
	if (is_error_ptr(pidfs_ready()))
		panic("Failed to mount pidfs pseudo filesystem");
	return 0;
}

} // namespace

fs_initcall(pidfs_initcall);

extern "C" {

void pidfs_clear_pid_fields(pid *p)
{
	// A zero number marks a pid that was never indexed; pidfs_unindex_pid then leaves the lists
	// alone.
	p->pid_inode_number = 0;
	p->pid_number_link = {};
	p->pid_cached_dentry = nullptr;
	p->attr_block = nullptr;
}

int pidfs_index_pid(pid *p)
{
	spin_lock(&pidfs_number_lock);
	// A number with a low word of 0 is skipped, as that word becomes the inode number: after
	// 0xffffffff comes 0x100000001.
	if (!u32(pidfs_next_number))
		pidfs_next_number++;
	p->pid_inode_number = pidfs_next_number++;
	hash_list_add_head(&p->pid_number_link, number_bucket(p->pid_inode_number));
	spin_unlock(&pidfs_number_lock);
	return 0;
}

void pidfs_unindex_pid(pid *p)
{
	if (!p->pid_inode_number)
		return;
	spin_lock(&pidfs_number_lock);
	if (p->pid_number_link.pprev)
		hash_list_del_init(&p->pid_number_link);
	spin_unlock(&pidfs_number_lock);
}

void pidfs_drop_attr(pid *p)
{
	pidfs_attr *a = p->attr_block;
	p->attr_block = nullptr;
	if (a && a != dead_mark())
		kfree(a);
}

int pidfs_attach_attr(pid *p)
{
	if (!p)
		return 0;
	// This look without the lock settles the common cases. The block is allocated before the lock
	// is taken, because a GFP_KERNEL allocation may sleep and a spinlock holder must not.
	pidfs_attr *cur = load_once(p->attr_block);
	if (cur == dead_mark())
		return -ESRCH;
	if (cur)
		return 0;
	auto *a = static_cast<pidfs_attr *>(kzalloc(sizeof(pidfs_attr), GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	INIT_LIST_HEAD(&a->xattr_owner);
	int err = 0;
	unsigned long irq = spin_lock_irqsave_flags(&pidfs_attr_lock);
	// The slot may have been filled, or the process may have exited, during the allocation, so
	// both tests are repeated. Once published, a is set to null, and the kfree below frees just an
	// unused block.
	cur = p->attr_block;
	if (cur == dead_mark())
		err = -ESRCH;
	else if (!cur) {
		store_once(p->attr_block, a);
		a = nullptr;
	}
	spin_unlock_irqrestore(&pidfs_attr_lock, irq);
	kfree(a);
	return err;
}

void pidfs_record_coredump(pid *p, int dump_mode, int signo, int code)
{
	pidfs_attr *a = load_once(p->attr_block);
	if (!a || a == dead_mark() || dump_mode < 0 || dump_mode > 2)
		return;
	a->dump_flags = dump_mode_flags[dump_mode] | 0x1;
	a->dump_signal = u32(signo);
	a->dump_code = u32(code);
	// The bit is set last, so a reader that sees it also sees the three fields above.
	__atomic_fetch_or(&a->attr_state, PIDFS_ATTR_DUMPED, __ATOMIC_RELEASE);
}

void pidfs_note_exit(task_struct *t)
{
	pid *p = t->thread_pid;
	if (!p)
		return;
	unsigned long irq = spin_lock_irqsave_flags(&pidfs_attr_lock);
	pidfs_attr *a = p->attr_block;
	// An existing block keeps the status for later queries. An empty slot gets the dead mark, so
	// that pidfs_attach_attr cannot add a block that would never receive a status.
	if (a && a != dead_mark()) {
		a->exit_cgroup_id = 0;
		a->exit_status = u32(t->exit_code);
		__atomic_fetch_or(&a->attr_state, PIDFS_ATTR_EXITED, __ATOMIC_RELEASE);
	} else if (!a) {
		store_once(p->attr_block, dead_mark());
	}
	spin_unlock_irqrestore(&pidfs_attr_lock, irq);
	// Pollers are woken after the status is stored, so whoever wakes can already read it.
	wake_up_all(&p->wait_pidfd);
}

file *pidfs_open_file(pid *p, u32 flags)
{
	vfsmount *m = pidfs_ready();
	if (is_error_ptr(m))
		return error_ptr<file>(int(ptr_error(m)));
	path pp;
	// The extra reference goes to the stash code and ends up with the inode; the caller keeps its
	// own.
	int err = stashed_dentry_path_get(&p->pid_cached_dentry, m, get_pid(p), &pp);
	if (err)
		return error_ptr<file>(err);
	file *f =
	    dentry_open(&pp, (flags & ~(0x1000u | OPEN_ACCESS_MASK)) | OPEN_RDWR, current_cred());
	path_put(&pp);
	if (!is_error_ptr(f))
		f->flags |= flags & (PIDFS_FILE_THREAD | PIDFS_FILE_KILL);
	return f;
}

void pidfs_root_path_get(path *out)
{
	vfsmount *m = pidfs_ready();
	/* The mount is made at start-up; a failure there stopped the system. */
	out->mnt = mntget(m);
	out->dentry = dentry_get(m->sb->root);
}

pid *pidfs_file_to_pid(const file *f)
{
	// The operations table tells a handle from other files. The pid is returned without a new
	// reference, so the caller must hold the file while using it.
	if (f->ops != &pidfs_file_ops)
		return error_ptr<pid>(-EBADF);
	return static_cast<pid *>(f->f_inode->private_data);
}

} // extern "C"
