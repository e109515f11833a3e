/*
 * The path walk: a path name to a path, one component at a time, through
 * the dentry cache, the file system, mounts, "..", and symbolic links.
 * Every walk is first tried lock-free under RCU, taking no reference and
 * validating each step by the dentries' rename sequence counts. A step
 * that needs a reference, a lock or the file system hands the walk over
 * to reference mode where it stands (every sample checked as references
 * are taken); only when that check fails does the walk answer -ECHILD
 * and start again with references.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_attr.h>
#include <norva/lockref.h>
#include <norva/mount.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/rcupdate.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/seqcount.h>
#include <norva/slab.h>
#include <norva/task_fs.h>

#include <asm/current.h>

#include "mount_internal.h"
#include "namei_internal.h"

namespace
{

/* Walk states. */
constexpr u32 WS_ROOT_PRESET = 0x1;
constexpr u32 WS_ROOT_GRABBED = 0x2;
constexpr u32 WS_JUMPED = 0x4;

/* Step flags. */
constexpr unsigned STEP_TRAILING = 0x1;
constexpr unsigned STEP_MORE = 0x2;
constexpr unsigned STEP_NOFOLLOW = 0x4;

constexpr unsigned WALK_SCOPED = WALK_BENEATH | WALK_IN_ROOT;
constexpr int INLINE_FRAMES = 2;
/* Attempts of a whole-path lookup: lock-free, with references, revalidating. */
constexpr int WALK_ATTEMPTS = 3;

/* One symbolic link being walked. */
struct walk_link_frame {
	path link;
	link_release release;
	const char *rest;
	u32 seq;
};

/*
 * A link frame off the stack whose body still holds the current component:
 * the body and the link are let go once the component is resolved (the
 * resolve may push a new frame in its place). A hand-over to references
 * takes the link too, which keeps an inode's own text.
 */
struct popped_link {
	link_release release;
	path link;
	u32 seq;
	bool held;
};

} // namespace

struct path_walk_state {
	path pos;
	hashed_name component;
	path root;
	inode *ino;
	unsigned flags;
	u32 state;
	u32 seq, next_sample;
	u32 mount_sample, rename_sample;
	int component_kind;
	int depth;
	int total_links;
	walk_link_frame *link_stack;
	walk_link_frame link_stack_inline[INLINE_FRAMES];
	const char *text;
	u32 root_sample;
	int start_fd;
	vfsuid_t last_dir_owner; /* as the mount shows it */
	u16 last_dir_mode;
	path_walk_state *enclosing;
	popped_link *popped; /* the link whose body holds the component, if any */
};

namespace
{

bool lockless(const path_walk_state *s)
{
	return s->flags & WALK_RCU;
}

u32 sample_stable(const seqcount *c)
{
	return seqcount_read_begin(c);
}

bool changed(const seqcount *c, u32 sample)
{
	return seqcount_read_retry(c, sample);
}

/* The task's root and directory record's count, once no update is under way. */
u32 fs_sample(const task_fs_state *fs)
{
	u32 v;
	while ((v = load_once(fs->seq)) & 1)
		barrier();
	smp_rmb();
	return v;
}

/* Whether p lies at or below root, through the mounts between them. */
bool path_is_under(const path *p, const path *root)
{
	mount *m = real_mount(p->mnt);
	dentry *d = p->dentry;
	down_read(&mount_tree_sem);
	while (&m->mnt != root->mnt) {
		if (m->parent == m) {
			up_read(&mount_tree_sem);
			return false;
		}
		d = m->mountpoint;
		m = m->parent;
	}
	bool under = is_subdir(d, root->dentry);
	up_read(&mount_tree_sem);
	return under;
}

void walk_begin(path_walk_state *s, int dirfd, pathname *name, const path *root)
{
	*s = {};
	s->link_stack = s->link_stack_inline;
	s->enclosing = current->walk;
	s->total_links = s->enclosing ? s->enclosing->total_links : 0;
	current->walk = s;
	s->start_fd = dirfd;
	s->text = name ? name->chars : "";
	if (root) {
		s->root = *root;
		s->state = WS_ROOT_PRESET;
	}
}

/* Ends a walk; the links it followed count against the enclosing walk when handed back. */
void walk_end(path_walk_state *s, bool hand_back)
{
	current->walk = s->enclosing;
	if (s->enclosing && hand_back)
		s->enclosing->total_links = s->total_links;
	if (s->link_stack != s->link_stack_inline)
		kfree(s->link_stack);
}

/* Puts what a walk attempt holds: link bodies, frames, position and a grabbed root. */
void walk_terminate(path_walk_state *s)
{
	for (int k = s->depth - 1; k >= 0; k--) {
		walk_link_frame *f = &s->link_stack[k];
		link_release_run(&f->release);
		if (!lockless(s))
			path_put(&f->link);
	}
	s->depth = 0;
	if (lockless(s)) {
		s->flags &= ~WALK_RCU;
		rcu_read_unlock();
	} else {
		if (s->pos.dentry)
			path_put(&s->pos);
		if (s->state & WS_ROOT_GRABBED) {
			path_put(&s->root);
			s->state &= ~WS_ROOT_GRABBED;
		}
	}
	s->pos = {};
	if (!(s->state & WS_ROOT_PRESET))
		s->root = {};
}

void walk_set_root(path_walk_state *s)
{
	task_fs_state *fs = current->fs_lookup;
	if (lockless(s)) {
		u32 seq;
		do {
			seq = fs_sample(fs);
			s->root = fs->root;
			s->root_sample = sample_stable(&s->root.dentry->rename_seq);
		} while (load_once(fs->seq) != seq);
	} else {
		task_fs_get_root(fs, &s->root);
		s->state |= WS_ROOT_GRABBED;
	}
}

/* Moves the position to p, referencing it in reference mode. */
void walk_move_to(path_walk_state *s, const path *p, u32 seq)
{
	if (!lockless(s)) {
		path_get(p);
		if (s->pos.dentry)
			path_put(&s->pos);
	}
	s->pos = *p;
	s->ino = p->dentry->d_inode;
	s->seq = seq;
}

[[nodiscard]] int walk_jump_root(path_walk_state *s)
{
	if (s->flags & WALK_BENEATH)
		return -EXDEV;
	if (!s->root.mnt)
		walk_set_root(s);
	if ((s->flags & WALK_NO_XDEV) && s->pos.mnt && s->root.mnt != s->pos.mnt)
		return -EXDEV;
	if (lockless(s) && changed(&s->root.dentry->rename_seq, s->root_sample))
		return -ECHILD;
	walk_move_to(s, &s->root, s->root_sample);
	s->state |= WS_JUMPED;
	return 0;
}

bool can_lookup(const dentry *d)
{
	return dentry_type_of(d) == DF_TYPE_DIR;
}

/*
 * A walk from a directory descriptor: its path is the start. Lock-free
 * walks keep no reference (the read side keeps the path's objects), the
 * others take one before the descriptor's reference goes.
 */
[[nodiscard]] static int walk_start_at_fd(path_walk_state *s, bool has_text)
{
	fd_ref r = fdget_raw(u32(s->start_fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	int err = 0;
	const cred *opener = f->f_cred;
	if ((s->flags & WALK_LINKAT_EMPTY) && opener != current_cred() &&
	    !ns_capable(opener->user_ns, CAP_DAC_READ_SEARCH))
		err = -ENOENT;
	else if (has_text && !can_lookup(f->f_path.dentry))
		err = -ENOTDIR;
	if (!err) {
		s->pos = f->f_path;
		s->ino = s->pos.dentry->d_inode;
		if (lockless(s))
			s->seq = sample_stable(&s->pos.dentry->rename_seq);
		else
			path_get(&s->pos);
	}
	fd_ref_release(r);
	return err;
}

const char *walk_start(path_walk_state *s, unsigned flags)
{
	const char *text = s->text;
	if ((flags & WALK_CACHED) && !(flags & WALK_RCU))
		return error_ptr<const char>(-EAGAIN);
	if (!*text)
		flags &= ~WALK_RCU;
	s->flags = flags;
	s->seq = s->next_sample = 0;
	if (flags & WALK_RCU)
		rcu_read_lock();
	s->state |= WS_JUMPED;
	s->mount_sample = sample_stable(&mount_hash_seq);
	s->rename_sample = sample_stable(&rename_lock.seq);

	if (s->state & WS_ROOT_PRESET) {
		if (*text && !can_lookup(s->root.dentry))
			return error_ptr<const char>(-ENOTDIR);
		s->root_sample = sample_stable(&s->root.dentry->rename_seq);
		walk_move_to(s, &s->root, s->root_sample);
		return text;
	}
	if (*text == '/' && !(flags & WALK_IN_ROOT)) {
		int err = walk_jump_root(s);
		return err ? error_ptr<const char>(err) : text;
	}
	if (s->start_fd != WALK_AT_CWD) {
		if (int err = walk_start_at_fd(s, *text != 0))
			return error_ptr<const char>(err);
	} else {
		task_fs_state *fs = current->fs_lookup;
		if (lockless(s)) {
			u32 seq;
			do {
				seq = fs_sample(fs);
				s->pos = fs->pwd;
				s->ino = s->pos.dentry->d_inode;
				s->seq = sample_stable(&s->pos.dentry->rename_seq);
			} while (load_once(fs->seq) != seq);
		} else {
			task_fs_get_pwd(fs, &s->pos);
			s->ino = s->pos.dentry->d_inode;
		}
	}
	if (flags & WALK_SCOPED) {
		s->root = s->pos;
		s->root_sample = s->seq;
		if (!lockless(s)) {
			path_get(&s->root);
			s->state |= WS_ROOT_GRABBED;
		}
	}
	return text;
}

/* A dentry the walk steps to: referenced in reference mode, with the mount it lies on. */
struct step_target {
	path p;
	bool own_mount; /* p.mnt is referenced on its own (reference mode) */
};

/* The reference-mode put of a step target. */
void step_target_put_refs(step_target *t)
{
	dput(t->p.dentry);
	if (t->own_mount)
		mntput(t->p.mnt);
}

void step_target_put(path_walk_state *s, step_target *t)
{
	if (!lockless(s))
		step_target_put_refs(t);
}

/*
 * Leaves lock-free mode where the walk stands: references on every link
 * frame, on a popped link whose body is still read, the position, the
 * root when the walk needs its own, and t (the dentry being stepped into,
 * or none), each checked against the sample the lock-free walk took. The
 * read side is left either way; -ECHILD when a check failed, and then only
 * what was taken is held (the walk fails).
 */
[[nodiscard]] int walk_leave_lockless_at(path_walk_state *s, step_target *t)
{
	constexpr u32 going = MNT_F_DOOMED | MNT_F_SYNC_UMOUNT;
	bool want_root = s->root.mnt && !(s->state & WS_ROOT_PRESET);
	dentry *failed = nullptr; /* referenced, then found changed */
	auto take = [&](const path *p, u32 seq) {
		if ((p->mnt->flags & going) || lockref_get_not_dead(&p->dentry->refs) <= 0)
			return false;
		if (changed(&p->dentry->rename_seq, seq)) {
			failed = p->dentry;
			return false;
		}
		return true;
	};
	/* An unchanged mount table keeps every mount the walk saw alive. */
	bool ok = !(s->flags & WALK_CACHED) && !changed(&mount_hash_seq, s->mount_sample);
	int frames = 0;
	while (ok && frames < s->depth &&
	       take(&s->link_stack[frames].link, s->link_stack[frames].seq))
		frames++;
	ok = ok && frames == s->depth;
	popped_link *popped = s->popped && !s->popped->held ? s->popped : nullptr;
	bool popped_held = ok && popped && take(&popped->link, popped->seq);
	ok = ok && (popped_held || !popped);
	bool pos_held = ok && take(&s->pos, s->seq);
	bool root_held = pos_held && want_root && take(&s->root, s->root_sample);
	ok = pos_held && (root_held || !want_root);
	bool t_held = ok && t && take(&t->p, s->next_sample);
	ok = ok && (t_held || !t);

	for (int k = 0; k < frames; k++)
		mntget(s->link_stack[k].link.mnt);
	for (int k = s->depth - 1; k >= frames; k--)
		link_release_run(&s->link_stack[k].release);
	s->depth = frames;
	if (popped_held) {
		mntget(popped->link.mnt);
		popped->held = true;
	}
	if (pos_held)
		mntget(s->pos.mnt);
	else
		s->pos = {};
	if (root_held) {
		mntget(s->root.mnt);
		s->state |= WS_ROOT_GRABBED;
	} else if (want_root) {
		s->root = {};
	}
	if (t_held) {
		t->own_mount = t->p.mnt != s->pos.mnt;
		if (t->own_mount)
			mntget(t->p.mnt);
	}
	s->flags &= ~WALK_RCU;
	rcu_read_unlock();
	if (failed)
		dput(failed);
	return ok ? 0 : -ECHILD;
}

[[nodiscard]] int walk_leave_lockless(path_walk_state *s)
{
	return walk_leave_lockless_at(s, nullptr);
}

/* Search permission on the current directory, from the mode bits alone where they decide. */
[[nodiscard]] int may_lookup(path_walk_state *s)
{
	inode *i = s->ino;
	if ((i->op_flags & (IOP_FAST_PERM | 0x80u)) && (i->mode & 0111) == 0111 && !i->acl)
		return 0;
	int mask = PERM_EXEC | (lockless(s) ? PERM_NOT_BLOCK : 0);
	int err = inode_permission(s->pos.mnt->idmap, i, mask);
	if (!err || !lockless(s))
		return err;
	/* An answer that needed to block, or a denial: confirmed with references. */
	if (walk_leave_lockless(s))
		return -ECHILD;
	return err == -ECHILD ? inode_permission(s->pos.mnt->idmap, i, PERM_EXEC) : err;
}

/* Reference-mode crossing of whatever is mounted or managed at t. */
/* budget: the walk's link count, which automounts count against too (null: none). */
[[nodiscard]] int cross_mounts_refs(unsigned flags, step_target *t, bool *jumped, int *budget)
{
	for (;;) {
		u32 f = load_once(t->p.dentry->d_flags);
		if (f & DF_MANAGE_TRANSIT) {
			if (flags & WALK_NO_XDEV)
				return -EXDEV;
			int err = t->p.dentry->ops->manage(&t->p, false);
			if (err == -EISDIR)
				break;
			if (err < 0)
				return err;
		}
		if (f & DF_MOUNTED) {
			vfsmount *m = lookup_mnt(&t->p);
			if (m) {
				step_target_put_refs(t);
				t->p = {m, dentry_get(m->root)};
				t->own_mount = true;
				*jumped = true;
				if (flags & WALK_NO_XDEV)
					return -EXDEV;
				continue;
			}
		}
		if (f & DF_NEED_AUTOMOUNT) {
			constexpr unsigned wants =
			    WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT;
			if (!(flags & wants) && d_is_positive(t->p.dentry))
				break;
			if (flags & WALK_NO_XDEV)
				return -EXDEV;
			if (budget && (*budget)++ >= WALK_MAX_LINKS)
				return -ELOOP;
			int err = mount_finish_automount(t->p.dentry->ops->automount(&t->p), &t->p);
			if (err < 0)
				return err;
			continue;
		}
		break;
	}
	return d_is_negative(t->p.dentry) ? -ENOENT : 0;
}

/* Lock-free crossing of mounts: -ECHILD whenever references are needed. */
[[nodiscard]] int walk_cross_lockless(path_walk_state *s, step_target *t)
{
	for (;;) {
		u32 f = load_once(t->p.dentry->d_flags);
		if (!(f & (DF_MOUNTED | DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT)))
			return 0;
		if ((s->flags & WALK_NO_XDEV) || (f & (DF_MANAGE_TRANSIT | DF_NEED_AUTOMOUNT)))
			return -ECHILD;
		mount *m = mount_lookup_child(t->p.mnt, t->p.dentry);
		if (changed(&mount_hash_seq, s->mount_sample))
			return -ECHILD;
		if (!m)
			return 0;
		if (m->mnt.flags & (MNT_F_DOOMED | MNT_F_SYNC_UMOUNT))
			return -ECHILD;
		t->p = {&m->mnt, m->mnt.root};
		s->next_sample = sample_stable(&t->p.dentry->rename_seq);
		s->state |= WS_JUMPED;
	}
}

const char *walk_follow_link(path_walk_state *s, step_target *t, unsigned step);

/* Steps into t (taken over): null when moved, a link body to walk, or an error. */
const char *walk_step(path_walk_state *s, unsigned step, step_target *t)
{
	int err = 0;
	if (lockless(s)) {
		err = walk_cross_lockless(s, t);
		/* Crossing needs references: the walk goes on with them from here. */
		if (err == -ECHILD) {
			if (walk_leave_lockless_at(s, t))
				return error_ptr<const char>(-ECHILD);
			err = 0;
		}
	}
	if (!err && !lockless(s)) {
		bool jumped = false;
		err = cross_mounts_refs(s->flags, t, &jumped, &s->total_links);
		if (jumped)
			s->state |= WS_JUMPED;
	}
	if (err) {
		step_target_put(s, t);
		return error_ptr<const char>(err);
	}
	if (d_is_symlink(t->p.dentry) && !(step & STEP_NOFOLLOW) &&
	    (!(step & STEP_TRAILING) || (s->flags & WALK_FOLLOW)))
		return walk_follow_link(s, t, step);
	if (lockless(s)) {
		if (changed(&t->p.dentry->rename_seq, s->next_sample))
			return error_ptr<const char>(-ECHILD);
		if (d_is_negative(t->p.dentry))
			return error_ptr<const char>(-ENOENT);
		s->pos = t->p;
	} else {
		path old = s->pos;
		if (!t->own_mount)
			mntget(t->p.mnt);
		s->pos = t->p;
		path_put(&old);
	}
	s->ino = s->pos.dentry->d_inode;
	s->seq = s->next_sample;
	return nullptr;
}

[[nodiscard]] int grow_link_stack(path_walk_state *s)
{
	auto *frames = static_cast<walk_link_frame *>(kmalloc(
	    WALK_MAX_LINKS * sizeof(walk_link_frame), lockless(s) ? GFP_ATOMIC : GFP_KERNEL));
	if (!frames)
		return lockless(s) ? -ECHILD : -ENOMEM;
	__builtin_memcpy(frames, s->link_stack_inline, sizeof(s->link_stack_inline));
	s->link_stack = frames;
	return 0;
}

void pop_link(path_walk_state *s)
{
	walk_link_frame *f = &s->link_stack[--s->depth];
	link_release_run(&f->release);
	if (!lockless(s))
		path_put(&f->link);
}

void pop_link_keeping_body(path_walk_state *s, popped_link *p)
{
	walk_link_frame *f = &s->link_stack[--s->depth];
	*p = {f->release, f->link, f->seq, !lockless(s)};
	f->release = {};
	s->popped = p;
}

void popped_link_release(path_walk_state *s, popped_link *p)
{
	if (s->popped == p)
		s->popped = nullptr;
	link_release_run(&p->release);
	if (p->held)
		path_put(&p->link);
}

const char *walk_follow_link(path_walk_state *s, step_target *t, unsigned step)
{
	int err = 0;
	if (lockless(s) && changed(&t->p.dentry->rename_seq, s->next_sample))
		err = -ECHILD;
	else if (s->total_links++ >= WALK_MAX_LINKS)
		err = -ELOOP;
	else if (s->depth == INLINE_FRAMES && s->link_stack == s->link_stack_inline) {
		err = grow_link_stack(s);
		/* No atomic memory: allocate with references held, the link kept. */
		if (err == -ECHILD) {
			if (walk_leave_lockless_at(s, t))
				return error_ptr<const char>(-ECHILD);
			err = grow_link_stack(s);
		}
	}
	if (err) {
		step_target_put(s, t);
		return error_ptr<const char>(err);
	}
	walk_link_frame *f = &s->link_stack[s->depth++];
	if (!lockless(s) && !t->own_mount)
		mntget(t->p.mnt);
	*f = {.link = t->p, .release = {}, .rest = nullptr, .seq = s->next_sample};
	inode *i = t->p.dentry->d_inode;
	if (step & STEP_TRAILING) {
		err = link_follow_allowed(s->pos.mnt->idmap, i, s->last_dir_owner, s->last_dir_mode,
					  lockless(s));
		/* A refusal is given with references. */
		if (err == -ECHILD) {
			if (walk_leave_lockless(s))
				return error_ptr<const char>(-ECHILD);
			err = link_follow_allowed(s->pos.mnt->idmap, i, s->last_dir_owner,
						  s->last_dir_mode, false);
		}
		if (err)
			return error_ptr<const char>(err);
	}
	if ((s->flags & WALK_NO_SYMLINKS) || (t->p.mnt->flags & MNT_F_NOSYMFOLLOW))
		return error_ptr<const char>(-ELOOP);
	/* Updating a link's access time needs references: lock-free walks hand over. */
	if (atime_update_due(&t->p, i)) {
		if (lockless(s) && walk_leave_lockless(s))
			return error_ptr<const char>(-ECHILD);
		touch_atime(&f->link);
	}
	const char *body = i->cached_link;
	if (!body) {
		if (!i->ops->get_link)
			return error_ptr<const char>(-EINVAL);
		body = i->ops->get_link(lockless(s) ? nullptr : f->link.dentry, i, &f->release);
		/* A body the file system can only give with references is asked for again. */
		if (body == error_ptr<const char>(-ECHILD) && lockless(s)) {
			if (walk_leave_lockless(s))
				return error_ptr<const char>(-ECHILD);
			body = i->ops->get_link(f->link.dentry, i, &f->release);
		}
		if (is_error_ptr(body))
			return body;
		if (!body) {
			pop_link(s);
			return nullptr;
		}
	}
	if (*body == '/') {
		err = walk_jump_root(s);
		if (err)
			return error_ptr<const char>(err);
		while (*body == '/')
			body++;
	}
	if (!*body) {
		pop_link(s);
		return nullptr;
	}
	return body;
}

/* The cached dentry of the component, null on a miss, or an error. */
dentry *walk_lookup_cached(path_walk_state *s)
{
	dentry *parent = s->pos.dentry;
	if (!lockless(s))
		return lookup_in_dcache(&s->component, parent, s->flags);
	dentry *d = dentry_lookup_lockless(parent, &s->component, &s->next_sample);
	if (changed(&parent->rename_seq, s->seq))
		return error_ptr<dentry>(-ECHILD);
	/* A miss: the file system is asked with references. */
	if (!d)
		return walk_leave_lockless(s) ? error_ptr<dentry>(-ECHILD) : nullptr;
	if (!(d->d_flags & DF_OP_REVALIDATE))
		return d;
	int valid = d->ops->revalidate(s->ino, &s->component, d, s->flags | WALK_RCU);
	if (valid > 0)
		return d;
	/* Not valid lock-free: the answer is taken, or asked for again, with references. */
	step_target t = {.p = {s->pos.mnt, d}, .own_mount = false};
	if (walk_leave_lockless_at(s, &t))
		return error_ptr<dentry>(-ECHILD);
	if (valid == -ECHILD)
		valid = d->ops->revalidate(s->ino, &s->component, d, s->flags);
	return dentry_revalidated(d, valid);
}

dentry *walk_lookup_slow(path_walk_state *s)
{
	if (s->flags & WALK_CACHED)
		return error_ptr<dentry>(-EAGAIN);
	inode *dir = s->ino;
	down_read(&dir->i_rwsem);
	dentry *d = lookup_slow_locked(&s->component, s->pos.dentry, s->flags);
	up_read(&dir->i_rwsem);
	return d;
}

/* "..": up to the parent, through mount roots, never above the walk's root. */
const char *walk_dotdot(path_walk_state *s)
{
	if (!s->root.mnt)
		walk_set_root(s);
	path at = s->pos;
	for (;;) {
		if (path_equal(&at, &s->root)) {
			if (s->flags & WALK_BENEATH)
				return error_ptr<const char>(lockless(s) ? -ECHILD : -EXDEV);
			if (lockless(s) && changed(&mount_hash_seq, s->mount_sample))
				return error_ptr<const char>(-ECHILD);
			break;
		}
		if (at.dentry != at.mnt->root)
			break;
		mount *m = real_mount(at.mnt);
		if (m->parent == m) /* the top of its tree */
			break;
		if (s->flags & WALK_NO_XDEV)
			return error_ptr<const char>(lockless(s) ? -ECHILD : -EXDEV);
		at = {&m->parent->mnt, m->mountpoint};
		if (lockless(s) && changed(&mount_hash_seq, s->mount_sample))
			return error_ptr<const char>(-ECHILD);
	}
	if (!path_equal(&at, &s->pos)) {
		s->state |= WS_JUMPED;
		u32 seq = lockless(s) ? sample_stable(&at.dentry->rename_seq) : 0;
		walk_move_to(s, &at, seq);
	}
	if (path_equal(&at, &s->root) || d_is_root(at.dentry) || at.dentry == at.mnt->root)
		return nullptr;

	step_target t = {.p = {s->pos.mnt, nullptr}, .own_mount = false};
	dentry *cur = s->pos.dentry;
	if (lockless(s)) {
		t.p.dentry = load_once(cur->parent);
		s->next_sample = sample_stable(&t.p.dentry->rename_seq);
		if (changed(&cur->rename_seq, s->seq))
			return error_ptr<const char>(-ECHILD);
	} else {
		t.p.dentry = dget_parent(cur);
	}
	/* A bind mount's walk never climbs above the mount's root. */
	if (s->pos.mnt->root != s->pos.mnt->sb->root && !is_subdir(t.p.dentry, s->pos.mnt->root)) {
		step_target_put(s, &t);
		return error_ptr<const char>(lockless(s) ? -ECHILD : -ENOENT);
	}
	const char *res = walk_step(s, STEP_NOFOLLOW, &t);
	if (!is_error_ptr(res) && (s->flags & WALK_SCOPED) &&
	    (changed(&mount_hash_seq, s->mount_sample) ||
	     changed(&rename_lock.seq, s->rename_sample)))
		return error_ptr<const char>(-EAGAIN);
	return res;
}

/* Resolves the current component; step says whether it is the walk's last. */
const char *walk_resolve(path_walk_state *s, unsigned step)
{
	if (s->component_kind == COMP_DOT)
		return nullptr;
	if (s->component_kind == COMP_DOTDOT)
		return walk_dotdot(s);
	dentry *d = walk_lookup_cached(s);
	if (!d && !lockless(s))
		d = walk_lookup_slow(s);
	if (is_error_ptr(d))
		return error_ptr<const char>(ptr_error(d));
	step_target t = {.p = {s->pos.mnt, d}, .own_mount = false};
	return walk_step(s, step, &t);
}

/* Scans one component from text, hashing it salted with the current dentry. */
[[nodiscard]] int walk_scan_component(path_walk_state *s, const char *text)
{
	dentry *parent = s->pos.dentry;
	u32 len = 0;
	while (text[len] && text[len] != '/')
		len++;
	s->component = hashed_name_of(text, len, full_name_hash(parent, text, len));
	if (text[0] == '.' && len == 1) {
		s->component_kind = COMP_DOT;
	} else if (text[0] == '.' && len == 2 && text[1] == '.') {
		s->component_kind = COMP_DOTDOT;
		s->state |= WS_JUMPED;
	} else {
		s->component_kind = COMP_NORMAL;
		s->state &= ~WS_JUMPED;
		if (parent->d_flags & DF_OP_HASH) {
			int err = parent->ops->hash(parent, &s->component);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

const char *skip_slashes(const char *text)
{
	while (*text == '/')
		text++;
	return text;
}

/* Walks every component but the last; a pending link body is entered in place. */
[[nodiscard]] int walk_components(path_walk_state *s, const char *text)
{
	s->component_kind = COMP_ROOT;
	s->flags |= WALK_PARENT;
	text = skip_slashes(text);
	if (!*text) {
		s->last_dir_mode = 0;
		return 0;
	}
	for (;;) {
		int err = may_lookup(s);
		if (!err)
			err = walk_scan_component(s, text);
		if (err)
			return err;
		text = skip_slashes(text + s->component.len);
		const char *link;
		if (*text) {
			link = walk_resolve(s, STEP_MORE);
		} else {
			if (!s->depth || !*s->link_stack[s->depth - 1].rest) {
				s->last_dir_owner = make_vfsuid(s->pos.mnt->idmap,
								s->ino->sb->user_ns, s->ino->uid);
				s->last_dir_mode = s->ino->mode;
				s->flags &= ~WALK_PARENT;
				return 0;
			}
			/* A link body ends here: its last component now, then the text after the
			 * link. */
			text = s->link_stack[s->depth - 1].rest;
			popped_link done;
			pop_link_keeping_body(s, &done);
			link = walk_resolve(s, 0);
			popped_link_release(s, &done);
		}
		if (is_error_ptr(link))
			return ptr_error(link);
		if (link) {
			s->link_stack[s->depth - 1].rest = text;
			text = link;
			continue;
		}
		if (!can_lookup(s->pos.dentry)) {
			if (lockless(s) && walk_leave_lockless(s))
				return -ECHILD;
			return -ENOTDIR;
		}
	}
}

[[nodiscard]] int walk_finish(path_walk_state *s)
{
	if (lockless(s)) {
		if (!(s->state & WS_ROOT_PRESET) && !(s->flags & WALK_SCOPED))
			s->root = {};
		s->flags &= ~WALK_CACHED;
		int err = walk_leave_lockless(s);
		if (err)
			return err;
	}
	if ((s->flags & WALK_SCOPED) && !path_is_under(&s->pos, &s->root))
		return -EXDEV;
	dentry *d = s->pos.dentry;
	if ((s->state & WS_JUMPED) && (d->d_flags & DF_OP_WEAK_REVALIDATE)) {
		int valid = d->ops->weak_revalidate(d, s->flags);
		if (valid <= 0)
			return valid ? valid : -ESTALE;
	}
	return 0;
}

/* Crosses whatever is mounted on the current position, following no link. */
[[nodiscard]] int walk_cross_here(path_walk_state *s)
{
	step_target t = {.p = s->pos, .own_mount = false};
	if (!lockless(s))
		dentry_get(t.p.dentry);
	s->next_sample = s->seq;
	const char *res = walk_step(s, STEP_NOFOLLOW, &t);
	return is_error_ptr(res) ? ptr_error(res) : 0;
}

/*
 * What the step into the last component answered: 0 when the walk is
 * there, an error, or 1 with *text the link body to walk next (the body's
 * own last component is then the walk's last).
 */
[[nodiscard]] int walk_trailing_next(path_walk_state *s, const char *link, const char **text)
{
	if (is_error_ptr(link))
		return ptr_error(link);
	if (!link)
		return 0;
	s->link_stack[s->depth - 1].rest = "";
	*text = link;
	return 1;
}

/*
 * The end of a walk that went well so far (err 0): its last checks (the
 * result a directory when must_be_dir), the position handed to the caller
 * with its references, then what the walk still holds is released.
 */
[[nodiscard]] int walk_conclude(path_walk_state *s, int err, path *out, bool must_be_dir)
{
	if (!err)
		err = walk_finish(s);
	if (!err && must_be_dir && !can_lookup(s->pos.dentry))
		err = -ENOTDIR;
	if (!err) {
		*out = s->pos;
		s->pos = {};
	}
	walk_terminate(s);
	return err;
}

[[nodiscard]] int walk_path(path_walk_state *s, unsigned flags, path *out)
{
	const char *text = walk_start(s, flags);
	int err = is_error_ptr(text) ? ptr_error(text) : 0;
	if (!err && (flags & WALK_DOWN)) {
		err = walk_cross_here(s);
	}
	while (!err) {
		err = walk_components(s, text);
		if (err || s->component_kind == COMP_ROOT)
			break;
		if (s->component_kind == COMP_NORMAL && s->component.name[s->component.len])
			s->flags |= WALK_FOLLOW | WALK_DIRECTORY;
		popped_link done = {};
		if (s->depth)
			pop_link_keeping_body(s, &done);
		const char *link = walk_resolve(s, STEP_TRAILING);
		popped_link_release(s, &done);
		int next = walk_trailing_next(s, link, &text);
		if (next <= 0) {
			err = next;
			break;
		}
	}
	if (!err && (flags & WALK_MOUNTPOINT)) {
		err = walk_cross_here(s);
		s->state &= ~WS_JUMPED;
	}
	return walk_conclude(s, err, out, s->flags & WALK_DIRECTORY);
}

[[nodiscard]] int walk_parent_path(path_walk_state *s, unsigned flags, path *out)
{
	const char *text = walk_start(s, flags);
	int err = is_error_ptr(text) ? ptr_error(text) : walk_components(s, text);
	return walk_conclude(s, err, out, false);
}

/*
 * An open's walk with create: every component but the last, then the last
 * through step (looked up or made under the directory's lock) with the
 * intent added to the walk flags. An existing symbolic link there is
 * followed when the walk follows links, and the last component of its
 * body goes to step again, in the directory that holds it.
 */
[[nodiscard]] int walk_open_path(path_walk_state *s, unsigned flags, unsigned intent,
				 open_last_step step, void *ctx, path *out)
{
	const char *text = walk_start(s, flags);
	int err = is_error_ptr(text) ? ptr_error(text) : 0;
	while (!err) {
		err = walk_components(s, text);
		if (err)
			break;
		/* "/", ".", ".." or a name followed by slashes: nothing to create. */
		if (s->component_kind != COMP_NORMAL || s->component.name[s->component.len]) {
			err = -EISDIR;
			break;
		}
		popped_link body = {};
		if (s->depth)
			pop_link_keeping_body(s, &body);
		s->flags |= intent;
		bool done = false;
		dentry *d = lockless(s) && walk_leave_lockless(s)
				? error_ptr<dentry>(-ECHILD)
				: step(ctx, &s->pos, &s->component, &done);
		popped_link_release(s, &body);
		if (is_error_ptr(d)) {
			err = ptr_error(d);
			break;
		}
		/* What the step made or opened is the result; an existing name is stepped into. */
		step_target t = {.p = {s->pos.mnt, d}, .own_mount = false};
		int next = walk_trailing_next(
		    s, walk_step(s, STEP_TRAILING | (done ? STEP_NOFOLLOW : 0), &t), &text);
		if (next <= 0) {
			err = next;
			break;
		}
		s->flags &= ~intent;
	}
	return walk_conclude(s, err, out, false);
}

template <typename Walk>
int walk_attempts(int dirfd, pathname *name, unsigned flags, const path *root, Walk walk)
{
	static constexpr unsigned extra[WALK_ATTEMPTS] = {WALK_RCU, 0, WALK_REVAL};
	path_walk_state s;
	int err = 0;
	for (int k = 0; k < WALK_ATTEMPTS; k++) {
		walk_begin(&s, dirfd, name, root);
		err = walk(&s, flags | extra[k]);
		/* -ECHILD: again with references; -ESTALE: again revalidating. */
		bool again =
		    k + 1 < WALK_ATTEMPTS && (err == -ESTALE || (k == 0 && err == -ECHILD));
		walk_end(&s, !again);
		if (!again)
			break;
		if (err == -ESTALE)
			k = WALK_ATTEMPTS - 2;
	}
	return err;
}

} // namespace

int path_lookup_by_name(int dirfd, pathname *name, unsigned flags, path *out, const path *root)
{
	return walk_attempts(dirfd, name, flags, root, [out](path_walk_state *s, unsigned f) {
		return walk_path(s, f, out);
	});
}

int path_parent_lookup_by_name(int dirfd, pathname *name, unsigned flags, path *out,
			       hashed_name *last, int *kind)
{
	return walk_attempts(dirfd, name, flags, nullptr, [=](path_walk_state *s, unsigned f) {
		int err = walk_parent_path(s, f, out);
		if (!err) {
			*last = s->component;
			*kind = s->component_kind;
		}
		return err;
	});
}

int path_open_lookup(int dirfd, pathname *name, unsigned flags, unsigned intent,
		     open_last_step step, void *ctx, path *out, vfsuid_t *dir_owner, u16 *dir_mode)
{
	return walk_attempts(dirfd, name, flags, nullptr, [=](path_walk_state *s, unsigned f) {
		int err = walk_open_path(s, f, intent, step, ctx, out);
		if (!err) {
			*dir_owner = s->last_dir_owner;
			*dir_mode = s->last_dir_mode;
		}
		return err;
	});
}

int path_walk_once(int dirfd, pathname *name, unsigned flags, path *out, const path *root)
{
	path_walk_state s;
	walk_begin(&s, dirfd, name, root);
	int err = walk_path(&s, flags, out);
	walk_end(&s, true);
	return err;
}

int kern_path(const char *text, unsigned flags, path *out)
{
	pathname *name = pathname_from_kernel(text);
	if (is_error_ptr(name))
		return ptr_error(name);
	int err = path_lookup_by_name(WALK_AT_CWD, name, flags, out, nullptr);
	pathname_put(name);
	return err;
}

int vfs_path_lookup(dentry *d, vfsmount *m, const char *text, unsigned flags, path *out)
{
	pathname *name = pathname_from_kernel(text);
	if (is_error_ptr(name))
		return ptr_error(name);
	path root = {m, d};
	int err = path_lookup_by_name(WALK_AT_CWD, name, flags, out, &root);
	pathname_put(name);
	return err;
}

int follow_up(path *p)
{
	mount *m = real_mount(p->mnt);
	down_read(&mount_tree_sem);
	mount *parent = m->parent;
	if (parent == m) {
		up_read(&mount_tree_sem);
		return 0;
	}
	mntget(&parent->mnt);
	dentry *mp = dentry_get(m->mountpoint);
	up_read(&mount_tree_sem);
	path_put(p);
	*p = {&parent->mnt, mp};
	return 1;
}

int follow_down_one(path *p)
{
	vfsmount *m = lookup_mnt(p);
	if (!m)
		return 0;
	path_put(p);
	*p = {m, dentry_get(m->root)};
	return 1;
}

int user_path_at(int dirfd, const char *user_name, unsigned flags, path *out)
{
	pathname *name = pathname_from_user_flags(user_name, flags & WALK_EMPTY);
	if (is_error_ptr(name))
		return ptr_error(name);
	int err = path_lookup_by_name(dirfd, name, flags, out, nullptr);
	pathname_put(name);
	return err;
}

int path_cross_mounts(path *p, unsigned flags)
{
	step_target t = {.p = *p, .own_mount = true};
	bool jumped = false;
	int err = cross_mounts_refs(flags, &t, &jumped, nullptr);
	*p = t.p;
	return err;
}

int path_to_pts(path *p)
{
	if (p->dentry == p->mnt->root)
		return -ENOENT;
	dentry *parent = dget_parent(p->dentry);
	dput(p->dentry);
	p->dentry = parent;
	hashed_name name = hashed_name_of("pts", 3, full_name_hash(parent, "pts", 3));
	dentry *child = dentry_hash_lookup(parent, &name);
	if (is_error_ptr(child) || !child)
		return -ENOENT;
	p->dentry = child;
	dput(parent);
	int err = path_cross_mounts(p, 0);
	return err == -ENOENT ? -ENOENT : 0;
}

int lookup_jump_to_path(const path *p)
{
	path_walk_state *s = current->walk;
	if (WARN_ON_ONCE(!s)) /* only a walk's get_link may jump */
		return -EINVAL;
	if (s->flags & WALK_NO_MAGICLINKS)
		return -ELOOP;
	if (s->flags & WALK_SCOPED)
		return -EXDEV;
	if ((s->flags & WALK_NO_XDEV) && s->pos.mnt != p->mnt)
		return -EXDEV;
	/* The jump needs references: a lock-free walk is redone with them. */
	if (lockless(s))
		return -ECHILD;
	walk_move_to(s, p, 0);
	s->state |= WS_JUMPED;
	return 0;
}
