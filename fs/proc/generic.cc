/*
 * The entry tree of /proc: entries ordered by name length then bytes,
 * their creation with every name check, inode numbers from one id
 * allocator, and removal that waits for running callbacks and closes the
 * files still open on the entry. Every file operation of an entry goes
 * through the in-use count, so a removed entry's table is never reached.
 */
#include <norva/completion.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/idr.h>
#include <norva/libfs.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/namei.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/readdir.h>
#include <norva/rwsem.h>
#include <norva/seq_file.h>
#include <norva/splice.h>
#include <norva/slab.h>
#include <norva/stat.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <norva/poll.h>
#include "internal.h"

// Keeps a tree of named entries and routes file operations on them to callbacks supplied by their
// creators. Creation resolves the parent, allocates and fills an entry, then links it under
// proc_tree_lock, from which moment lookups can find it. An operation on a non-permanent entry
// holds its in_use count during the callback. Removal reverses this: unlink under the lock, drain
// users and open files with the lock dropped, then drop the creation reference. The separate refs
// count governs just the memory, so a held entry may already be dead to callers.
constinit DEFINE_RWSEM(proc_tree_lock);

namespace
{

constinit DEFINE_IDA(proc_ino_ids);
constinit kmem_cache *proc_entry_cache;
constinit kmem_cache *pde_opener_cache;

// One open file on a removable entry whose ops have a release callback. It lets removal call
// release early and makes sure it runs once. The openers lock guards link, closing and done.
struct pde_opener {
	list_head link;
	file *f;
	u8 closing;
	completion *done;
};

proc_dir_entry *entry_of_node(rbtree_node *n)
{
	return n ? record_of(n, proc_dir_entry, sibling) : nullptr;
}

/* Shorter names first, then bytewise. */
int name_order(const char *a, unsigned alen, const proc_dir_entry *e)
{
	if (alen != e->namelen)
		return alen < e->namelen ? -1 : 1;
	return KLIBC(memcmp)(a, e->name, alen);
}

proc_dir_entry *child_find(proc_dir_entry *dir, const char *name, unsigned len)
{
	rbtree_node *n = dir->children.node;
	while (n) {
		proc_dir_entry *e = entry_of_node(n);
		int c = name_order(name, len, e);
		if (c < 0)
			n = n->left;
		else if (c > 0)
			n = n->right;
		else
			return e;
	}
	return nullptr;
}

// Walks down to the empty link where e belongs, and refuses a duplicate name without touching the
// tree. The caller holds the tree lock for writing.
bool child_insert(proc_dir_entry *dir, proc_dir_entry *e)
{
	rbtree_node **link = &dir->children.node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int c = name_order(e->name, e->namelen, entry_of_node(parent));
		if (c < 0)
			link = &parent->left;
		else if (c > 0)
			link = &parent->right;
		else
			return false;
	}
	rb_link_node(&e->sibling, parent, link);
	rb_insert_color(&e->sibling, &dir->children);
	return true;
}

void child_unlink(proc_dir_entry *dir, proc_dir_entry *e)
{
	rb_erase(&e->sibling, &dir->children);
	e->sibling = rbtree_node{};
}

proc_dir_entry *first_child(proc_dir_entry *dir)
{
	return entry_of_node(rb_first(&dir->children));
}

/*
 * Walks every component of name but the last, from parent or the root:
 * the directory, with the leaf's start and length; -ENOENT after a
 * warning. The caller holds the tree lock.
 */
int path_resolve(const char *name, proc_dir_entry **dir, const char **leaf, unsigned *len)
{
	// A null parent means the root. For "a/b" from there, the loop finds a, and the result is that
	// directory with leaf "b" and length 1. "a/" yields an empty leaf, which is left for the
	// caller to reject.
	proc_dir_entry *cur = *dir ? *dir : &proc_root_entry;
	const char *cp = name;
	for (const char *slash; (slash = KLIBC(strchr)(cp, '/')); cp = slash + 1) {
		cur = child_find(cur, cp, unsigned(slash - cp));
		if (!cur) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
	}
	*dir = cur;
	*leaf = cp;
	*len = unsigned(KLIBC(strlen)(cp));
	return 0;
}

void entry_free(proc_dir_entry *e)
{
	// An entry that never got as far as the tree has ino 0 and no number to give back.
	if (e->ino)
		ida_free(&proc_ino_ids, e->ino - PROC_DYNAMIC_FIRST);
	// A symlink owns its target string, copied in proc_symlink. For other types data belongs to
	// the creator and is left alone.
	if (mode_is_lnk(e->mode))
		kfree(e->data);
	if (e->name != e->inline_name)
		kfree(e->name);
	kmem_cache_free(proc_entry_cache, e);
}

// Checks the name and returns an entry that is filled in but not yet visible, holding one
// reference. On return *parent is the directory the leaf belongs in, which must be the one passed
// to entry_register.
proc_dir_entry *entry_alloc(proc_dir_entry **parent, const char *name, unsigned mode, u32 nlink)
{
	const char *leaf;
	unsigned len;
	down_read(&proc_tree_lock);
	int err = path_resolve(name, parent, &leaf, &len);
	up_read(&proc_tree_lock);
	if (err)
		return nullptr;
	proc_dir_entry *dir = *parent;
	if (!len) {
		WARN(1, "empty name\n");
		return nullptr;
	}
	// The length is stored in a u8, so 255 is the longest name that fits.
	if (len >= 256) {
		WARN(1, "name too long\n");
		return nullptr;
	}
	if (len == 1 && leaf[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (len == 2 && leaf[0] == '.' && leaf[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	// Plain numbers in the root are the names of process directories, so a static entry may not
	// take one.
	if (dir == &proc_root_entry && proc_name_to_number(leaf, len) != PROC_NOT_A_NUMBER) {
		WARN(1, "create '/proc/%s' by hand\n", leaf);
		return nullptr;
	}
	// Directories from proc_make_mount_point have no inode operations, and that absence is what
	// marks them as closed to children.
	if (mode_is_dir(dir->mode) && !dir->iops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}
	auto *e = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_entry_cache, GFP_KERNEL));
	if (!e)
		return nullptr;
	// A name is stored inline when it and its terminator fit in PROC_INLINE_NAME bytes; entry_free
	// tells the cases apart by comparing the pointer.
	if (len >= PROC_INLINE_NAME) {
		e->name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!e->name) {
			kmem_cache_free(proc_entry_cache, e);
			return nullptr;
		}
	} else {
		e->name = e->inline_name;
	}
	KLIBC(memcpy)(e->name, leaf, len);
	e->name[len] = 0;
	e->mode = u16(mode);
	e->nlink = nlink;
	e->namelen = u8(len);
	refcount_set(&e->refs, 1);
	INIT_LIST_HEAD(&e->openers);
	spin_lock_init(&e->openers_lock);
	e->uid = dir->uid;
	e->gid = dir->gid;
	// Forced lookup is inherited, so a whole subtree below such a directory behaves alike.
	if (dir->flags & entry_force_lookup)
		e->flags |= entry_force_lookup;
	return e;
}

// Makes a prepared entry visible. It consumes e: on failure the entry is freed and the caller gets
// null, so nothing may touch e afterwards. Every field must be set before the call.
proc_dir_entry *entry_register(proc_dir_entry *dir, proc_dir_entry *e)
{
	int id = ida_alloc_range(&proc_ino_ids, 0, PROC_DYNAMIC_IDS - 1, GFP_KERNEL);
	if (id < 0) {
		entry_free(e);
		return nullptr;
	}
	// The flags cache facts about the ops table. They are set before insertion because the entry
	// can be opened as soon as the lock is released.
	if (!mode_is_dir(e->mode) && !mode_is_lnk(e->mode) && e->ops) {
		if (e->ops->flags & PROC_OPS_PERMANENT)
			e->flags |= entry_permanent;
		if (e->ops->read_iter)
			e->flags |= entry_has_read_iter;
		if (e->ops->lseek)
			e->flags |= entry_has_lseek;
	}
	down_write(&proc_tree_lock);
	e->parent = dir;
	if (!child_insert(dir, e)) {
		up_write(&proc_tree_lock);
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, e->name);
		// The number is returned by hand here: e->ino is still 0, so entry_free will not return it
		// a second time.
		ida_free(&proc_ino_ids, unsigned(id));
		entry_free(e);
		return nullptr;
	}
	e->ino = PROC_DYNAMIC_FIRST + unsigned(id);
	// A subdirectory's dot-dot entry counts as a link to its parent. Both removal functions undo
	// this.
	if (mode_is_dir(e->mode))
		dir->nlink++;
	up_write(&proc_tree_lock);
	return e;
}

/* A regular file's mode: the type added, 0444 without permission bits; null for other types. */
bool file_mode_complete(unsigned *mode)
{
	if (!(*mode & MODE_TYPE))
		*mode |= MODE_REG;
	if (!(*mode & MODE_ALL_PERMS))
		*mode |= 0444;
	if (!mode_is_reg(*mode)) {
		WARN_ONCE(1, "proc: bad file type %o\n", *mode);
		return false;
	}
	return true;
}

proc_dir_entry *file_create(const char *name, unsigned mode, proc_dir_entry **parent)
{
	if (!file_mode_complete(&mode))
		return nullptr;
	return entry_alloc(parent, name, mode, 1);
}

/* The sequence and single-show wrappers. */
int seq_entry_open(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	if (e->state_size)
		return seq_open_with_private(f, e->seq_ops, e->state_size);
	int err = seq_open(f, e->seq_ops);
	if (!err)
		static_cast<seq_file *>(f->private_data)->private_data = e->data;
	return err;
}

int seq_entry_release(inode *i, file *f)
{
	if (proc_entry_of(i)->state_size)
		return seq_release_free_private(i, f);
	return seq_release(i, f);
}

constexpr proc_entry_ops seq_entry_ops = {
    .flags = 0,
    .open = seq_entry_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = seq_entry_release,
};

int single_entry_open(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	return single_open(f, e->show, e->data);
}

constexpr proc_entry_ops single_entry_ops = {
    .flags = 0,
    .open = single_entry_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = single_release,
};

/* Entry dentries: stale once their entry is being removed. */
int entry_revalidate(inode *, const hashed_name *, dentry *d, unsigned flags)
{
	if (flags & WALK_RCU)
		return -ECHILD;
	// entry_drain drives in_use negative, and it stays so from then on.
	return atomic_read(&proc_entry_of(d_inode(d))->in_use) < 0 ? 0 : 1;
}

int entry_delete(const dentry *d)
{
	return atomic_read(&proc_entry_of(d_inode(d))->in_use) < 0;
}

constexpr dentry_ops entry_dentry_ops = {.revalidate = entry_revalidate, .delete_ = entry_delete};

// Zero from revalidate rejects the cached dentry, so each walk asks the directory again.
int always_stale(inode *, const hashed_name *, dentry *, unsigned)
{
	return 0;
}

constexpr dentry_ops forced_dentry_ops = {.revalidate = always_stale,
					  .delete_ = dentry_delete_always};

/* Closes one opener; entered and left with the entry's openers lock held. */
void opener_close(proc_dir_entry *e, pde_opener *o) REQUIRES(e->openers_lock)
{
	// Another task is already running release for this opener. Leave a completion for it and wait;
	// the opener is freed by that task, so it must not be touched after waking. The list may have
	// changed too, hence callers restart or stop their walk.
	if (o->closing) {
		completion c;
		completion_init(&c);
		o->done = &c;
		spin_unlock(&e->openers_lock);
		wait_for_completion(&c);
		spin_lock(&e->openers_lock);
		return;
	}
	o->closing = 1;
	// The callback may sleep, so it runs without the spinlock. Setting closing first keeps any
	// other task from calling release again for the same file.
	spin_unlock(&e->openers_lock);
	e->ops->release(o->f->f_inode, o->f);
	spin_lock(&e->openers_lock);
	list_del(&o->link);
	// Read under the lock after unlinking, when no new waiter can find the opener. Freeing comes
	// after that, and the lock is taken back because the caller expects to hold it.
	completion *done = o->done;
	spin_unlock(&e->openers_lock);
	if (done)
		complete(done);
	kmem_cache_free(pde_opener_cache, o);
	spin_lock(&e->openers_lock);
}

// Shuts an unlinked entry down: no new callbacks start, running ones finish, and then the files
// still open are released. Must be called without the tree lock or openers lock, since it can
// sleep, and just once per entry.
void entry_drain(proc_dir_entry *e)
{
	completion c;
	completion_init(&c);
	// Published before the bias is added, because the last user may complete it immediately
	// afterwards. With two callbacks running the count becomes PROC_USE_BIAS + 2, and the second
	// proc_entry_unuse brings it to the bias and wakes this task.
	e->unload = &c;
	if (atomic_fetch_add(PROC_USE_BIAS, &e->in_use) != 0)
		wait_for_completion(&c);
	spin_lock(&e->openers_lock);
	// Takes the head afresh each round, as opener_close drops the lock and the entry it closed is
	// gone when it returns.
	while (!list_empty(&e->openers))
		opener_close(e, record_of(e->openers.next, pde_opener, link));
	spin_unlock(&e->openers_lock);
}

/* Whether e or anything below it is permanent (the tree lock held). */
proc_dir_entry *permanent_in_subtree(proc_dir_entry *e)
{
	if (e->flags & entry_permanent)
		return e;
	// Depth first, recursing one level per directory. The entry itself is returned, so the caller
	// can name it in its warning.
	for (rbtree_node *n = rb_first(&e->children); n; n = rb_next(n))
		if (proc_dir_entry *p = permanent_in_subtree(entry_of_node(n)))
			return p;
	return nullptr;
}

// Runs one callback with the entry held in use, or returns busy if removal has begun. Permanent
// entries skip the counting, because both removal functions refuse them and their ops table
// therefore stays in place.
template <typename R, typename F>
R entry_call(file *f, R busy, F &&call)
{
	proc_dir_entry *e = proc_entry_of(f->f_inode);
	if (e->flags & entry_permanent)
		return call(e->ops);
	if (!proc_entry_use(e))
		return busy;
	R r = call(e->ops);
	proc_entry_unuse(e);
	return r;
}

s64 entry_lseek(file *f, s64 offset, int whence)
{
	return entry_call<s64>(f, -EINVAL, [&](const proc_entry_ops *ops) -> s64 {
		return ops->lseek ? ops->lseek(f, offset, whence)
				  : default_llseek(f, offset, whence);
	});
}

ssize_t entry_read(file *f, char *buf, size_t count, s64 *pos)
{
	return entry_call<ssize_t>(f, -EIO, [&](const proc_entry_ops *ops) -> ssize_t {
		return ops->read ? ops->read(f, buf, count, pos) : -EIO;
	});
}

ssize_t entry_read_iter(kiocb *req, iov_iter *to)
{
	return entry_call<ssize_t>(req->f, -EIO, [&](const proc_entry_ops *ops) -> ssize_t {
		return ops->read_iter ? ops->read_iter(req, to) : -EIO;
	});
}

ssize_t entry_write(file *f, const char *buf, size_t count, s64 *pos)
{
	return entry_call<ssize_t>(f, -EIO, [&](const proc_entry_ops *ops) -> ssize_t {
		return ops->write ? ops->write(f, buf, count, pos) : -EIO;
	});
}

// Reported when an entry has no poll callback or is being removed: ready both ways, so a poller
// does not block on it.
constexpr u32 POLL_DEFAULT_MASK = POLL_READABLE | POLL_WRITABLE;
static_assert(POLL_DEFAULT_MASK == 0x145);

u32 entry_poll(file *f, poll_registration *reg)
{
	return entry_call<u32>(f, POLL_DEFAULT_MASK, [&](const proc_entry_ops *ops) -> u32 {
		return ops->poll ? ops->poll(f, reg) : POLL_DEFAULT_MASK;
	});
}

long entry_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	return entry_call<long>(f, -ENOTTY, [&](const proc_entry_ops *ops) -> long {
		return ops->ioctl ? ops->ioctl(f, cmd, arg) : -ENOTTY;
	});
}

int entry_mmap(file *f, vm_area_struct *area)
{
	return entry_call<int>(f, -EIO, [&](const proc_entry_ops *ops) -> int {
		return ops->mmap ? ops->mmap(f, area) : -EIO;
	});
}

unsigned long entry_find_unmapped_area(file *f, unsigned long addr, unsigned long len,
				       unsigned long pgoff, unsigned long flags)
{
	return entry_call<unsigned long>(f, -EIO, [&](const proc_entry_ops *ops) -> unsigned long {
		// Without a callback the address comes from the caller's own mm, as for an ordinary
		// mapping. Errors travel as negative values cast to unsigned long.
		return ops->find_unmapped_area
			   ? ops->find_unmapped_area(f, addr, len, pgoff, flags)
			   : mm_find_unmapped_area(get_current()->mm, addr, len, flags);
	});
}

int entry_open(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	// An entry without an lseek callback is opened as not seekable.
	if (!(e->flags & entry_has_lseek))
		f->mode &= ~FM_SEEK;
	if (e->flags & entry_permanent)
		return e->ops->open ? e->ops->open(i, f) : 0;
	if (!proc_entry_use(e))
		return -ENOENT;
	// The record is allocated before the open callback, so that nothing can fail once the callback
	// has succeeded. Without a release callback there is nothing to replay at removal and no
	// record is kept.
	pde_opener *o = nullptr;
	if (e->ops->release) {
		o = static_cast<pde_opener *>(
		    kmem_cache_alloc_noprof(pde_opener_cache, GFP_KERNEL));
		if (!o) {
			proc_entry_unuse(e);
			return -ENOMEM;
		}
	}
	int err = e->ops->open ? e->ops->open(i, f) : 0;
	if (o && !err) {
		o->f = f;
		o->closing = 0;
		o->done = nullptr;
		// The in-use count is still held here. entry_drain waits for it before walking the list,
		// so it cannot miss an opener that is just being added.
		spin_lock(&e->openers_lock);
		list_add(&o->link, &e->openers);
		spin_unlock(&e->openers_lock);
	} else if (o) {
		kmem_cache_free(pde_opener_cache, o);
	}
	// Dropped last, after the opener is on the list; the file may stay open long after this
	// without holding the entry in use.
	proc_entry_unuse(e);
	return err;
}

int entry_release(inode *i, file *f)
{
	proc_dir_entry *e = proc_entry_of(i);
	if (e->flags & entry_permanent) {
		if (e->ops->release)
			(void)e->ops->release(i, f);
		return 0;
	}
	// If removal has already closed this file, its record is gone, the search finds nothing and
	// release is not called twice. The walk must stop after opener_close, which frees the record
	// and drops the lock.
	spin_lock(&e->openers_lock);
	list_head *pos;
	list_for_each(pos, &e->openers)
	{
		pde_opener *o = record_of(pos, pde_opener, link);
		if (o->f == f) {
			opener_close(e, o);
			break;
		}
	}
	spin_unlock(&e->openers_lock);
	return 0;
}

int entry_getattr(mnt_idmap *idmap, const path *p, stat_result *stat, u32 mask, unsigned)
{
	inode *i = d_inode(p->dentry);
	proc_dir_entry *e = proc_entry_of(i);
	// The entry's link count changes as subdirectories come and go, so the inode is brought up to
	// date on each stat.
	if (e->nlink)
		set_nlink(i, e->nlink);
	generic_fillattr(idmap, mask, i, stat);
	return 0;
}

int entry_setattr(mnt_idmap *idmap, dentry *d, void *change)
{
	inode *i = d_inode(d);
	auto *c = static_cast<inode_attr_change *>(change);
	TRY(setattr_prepare(idmap, d, c));
	setattr_copy(idmap, i, c);
	// Written back to the entry so that the change is not confined to this inode; children created
	// later inherit the owner from here.
	proc_dir_entry *e = proc_entry_of(i);
	e->uid = i->uid;
	e->gid = i->gid;
	e->mode = i->mode;
	return 0;
}

const char *entry_get_link(dentry *, inode *i, link_release *)
{
	return static_cast<const char *>(proc_entry_of(i)->data);
}

} // namespace

const file_ops proc_entry_read_fops = {
    .seek = entry_lseek,
    .read = entry_read,
    .write = entry_write,
    .poll = entry_poll,
    .ioctl = reinterpret_cast<file_op_slot>(entry_ioctl),
    .map = entry_mmap,
    .open = entry_open,
    .release = entry_release,
    .find_unmapped_area = entry_find_unmapped_area,
};

// The counterpart of the table above for entries with a read_iter callback; it reads through the
// iterator and supports splice.
const file_ops proc_entry_iter_fops = {
    .seek = entry_lseek,
    .write = entry_write,
    .read_iterator = entry_read_iter,
    .poll = entry_poll,
    .ioctl = reinterpret_cast<file_op_slot>(entry_ioctl),
    .map = entry_mmap,
    .open = entry_open,
    .release = entry_release,
    .find_unmapped_area = entry_find_unmapped_area,
    .splice_read = SPLICE_READ_SLOT(copy_splice_read),
};

const inode_operations proc_dir_iops = {
    .lookup = proc_dir_lookup,
    .setattr = entry_setattr,
    .getattr = entry_getattr,
};

const file_ops proc_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_directory = proc_dir_readdir,
};

const inode_operations proc_file_iops = {.setattr = entry_setattr};
const inode_operations proc_link_iops = {.get_link = entry_get_link};

// The root is its own parent, so the parent pointer is valid on every linked entry and dot-dot has
// a number to report. It is built statically and is usable before the caches exist. Being
// permanent, it is never drained or freed.
proc_dir_entry proc_root_entry = {
    .in_use = ATOMIC_INIT(0),
    .refs = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root_entry.openers),
    .iops = &proc_root_iops,
    .dir_fops = &proc_root_fops,
    .ino = 1,
    .nlink = 2,
    .parent = &proc_root_entry,
    .name = proc_root_entry.inline_name,
    .mode = MODE_DIR | 0555,
    .flags = entry_permanent,
    .namelen = 5,
    .inline_name = "/proc",
};

extern "C" {

void proc_entry_caches_init(void)
{
	// The inline name is the one part of an entry that may be copied to user space directly, so
	// the cache whitelists just that range.
	cache_create_args args = {
	    .user_copy_start = u32(__builtin_offsetof(proc_dir_entry, inline_name)),
	    .user_copy_len = PROC_INLINE_NAME,
	};
	// Both caches panic on failure, so their users need no check that they exist. This must run
	// before the first entry is created.
	proc_entry_cache =
	    __kmem_cache_create_args("proc_dir_entry", sizeof(proc_dir_entry), &args, SLABF_PANIC);
	cache_create_args none = {};
	pde_opener_cache =
	    __kmem_cache_create_args("pde_opener", sizeof(pde_opener), &none, SLABF_PANIC);
}

// Hands out a number from the same range the entries use, so the two cannot collide. Id 0 becomes
// PROC_DYNAMIC_FIRST; a negative value is an error.
int proc_ino_alloc(void)
{
	int id = ida_alloc_range(&proc_ino_ids, 0, PROC_DYNAMIC_IDS - 1, GFP_KERNEL);
	return id < 0 ? id : int(PROC_DYNAMIC_FIRST + unsigned(id));
}

// The pattern of the creators: allocate, fill in every field, register last. file_create moves
// parent on to the directory named in the path, so entry_register gets the resolved one and not
// the caller's argument.
proc_dir_entry *proc_create_data(const char *name, unsigned mode, proc_dir_entry *parent,
				 const proc_entry_ops *ops, void *data)
{
	proc_dir_entry *e = file_create(name, mode, &parent);
	if (!e)
		return nullptr;
	e->iops = &proc_file_iops;
	e->ops = ops;
	e->data = data;
	return entry_register(parent, e);
}

proc_dir_entry *proc_create(const char *name, unsigned mode, proc_dir_entry *parent,
			    const proc_entry_ops *ops)
{
	return proc_create_data(name, mode, parent, ops, nullptr);
}

// The data pointer is given to the seq_file just when state_size is 0; otherwise its private field
// holds the per-open state.
proc_dir_entry *proc_create_seq_private(const char *name, unsigned mode, proc_dir_entry *parent,
					const seq_iterator_ops *ops, u32 state_size, void *data)
{
	proc_dir_entry *e = file_create(name, mode, &parent);
	if (!e)
		return nullptr;
	e->iops = &proc_file_iops;
	e->ops = &seq_entry_ops;
	e->seq_ops = ops;
	e->state_size = state_size;
	e->data = data;
	return entry_register(parent, e);
}

proc_dir_entry *proc_create_seq(const char *name, unsigned mode, proc_dir_entry *parent,
				const seq_iterator_ops *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}

proc_dir_entry *proc_create_single_data(const char *name, unsigned mode, proc_dir_entry *parent,
					proc_show_fn show, void *data)
{
	proc_dir_entry *e = file_create(name, mode, &parent);
	if (!e)
		return nullptr;
	e->iops = &proc_file_iops;
	e->ops = &single_entry_ops;
	e->show = show;
	e->data = data;
	return entry_register(parent, e);
}

proc_dir_entry *_proc_mkdir(const char *name, unsigned mode, proc_dir_entry *parent, void *data,
			    bool force_lookup)
{
	// Mode 0 stands for the default 0555. A given mode such as 0700 only has the directory type
	// added.
	mode = mode ? (mode | MODE_DIR) : (MODE_DIR | 0555);
	// A new directory starts with two links, its name in the parent and its own dot.
	proc_dir_entry *e = entry_alloc(&parent, name, mode, 2);
	if (!e)
		return nullptr;
	e->data = data;
	e->iops = &proc_dir_iops;
	e->dir_fops = &proc_dir_fops;
	if (force_lookup)
		e->flags |= entry_force_lookup;
	return entry_register(parent, e);
}

proc_dir_entry *proc_mkdir_with_data(const char *name, unsigned mode, proc_dir_entry *parent,
				     void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry *proc_mkdir_mode(const char *name, unsigned mode, proc_dir_entry *parent)
{
	return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
	return _proc_mkdir(name, 0, parent, nullptr, false);
}

// First half of a two-step creation, for callers that set further fields themselves before
// proc_entry_register. The updated *parent must be carried over to that call.
proc_dir_entry *proc_file_entry_prepare(const char *name, unsigned mode, proc_dir_entry **parent)
{
	proc_dir_entry *e = file_create(name, mode, parent);
	if (e)
		e->iops = &proc_file_iops;
	return e;
}

proc_dir_entry *proc_entry_register(proc_dir_entry *parent, proc_dir_entry *e)
{
	return entry_register(parent, e);
}

// Builds a directory that is not linked into its parent, so lookups and listings there do not find
// it. It has no inode number, and the parent's link count is unchanged.
proc_dir_entry *proc_dir_entry_detached(const char *name, proc_dir_entry *parent, void *data)
{
	proc_dir_entry *e = entry_alloc(&parent, name, MODE_DIR | 0555, 2);
	if (!e)
		return nullptr;
	// Set here because entry_register, which normally does it, is not run.
	e->parent = parent;
	e->data = data;
	e->iops = &proc_dir_iops;
	e->dir_fops = &proc_dir_fops;
	e->flags |= entry_force_lookup;
	return e;
}

proc_dir_entry *proc_make_mount_point(const char *name)
{
	proc_dir_entry *parent = nullptr;
	// The inode operations are left null on purpose: entry_alloc refuses to create anything below
	// such a directory.
	proc_dir_entry *e = entry_alloc(&parent, name, MODE_DIR | 0555, 2);
	if (!e)
		return nullptr;
	return entry_register(parent, e);
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target)
{
	proc_dir_entry *e = entry_alloc(&parent, name, MODE_LINK | 0777, 1);
	if (!e)
		return nullptr;
	size_t len = KLIBC(strlen)(target);
	// The target is copied with its terminator, so the caller's string need not outlive the call.
	// The size excludes the terminator, as a link's length should. If this allocation fails,
	// entry_free sees a null data pointer, which kfree accepts.
	e->data = kmalloc(len + 1, GFP_KERNEL);
	if (!e->data) {
		entry_free(e);
		return nullptr;
	}
	KLIBC(memcpy)(e->data, target, len + 1);
	e->size = s64(len);
	e->iops = &proc_link_iops;
	return entry_register(parent, e);
}

void proc_set_size(proc_dir_entry *e, s64 size)
{
	e->size = size;
}

void proc_set_owner(proc_dir_entry *e, kuid_t uid, kgid_t gid)
{
	e->uid = uid;
	e->gid = gid;
}

void proc_entry_make_permanent(proc_dir_entry *e)
{
	// Null is accepted, so the result of a create call can be passed straight in.
	if (e)
		e->flags |= entry_permanent;
}

proc_dir_entry *proc_entry_get(proc_dir_entry *e)
{
	refcount_inc(&e->refs);
	return e;
}

// The reference made at creation is dropped by removal, the others by whoever took them; the last
// one frees the entry.
void proc_entry_put(proc_dir_entry *e)
{
	if (refcount_dec_and_test(&e->refs))
		entry_free(e);
}

bool proc_entry_use(proc_dir_entry *e)
{
	// Checking and incrementing must be one atomic step, or a user could slip in after the bias
	// was added. A failed exchange reloads old, so the sign is tested again before each retry.
	int old = atomic_read(&e->in_use);
	do {
		if (old < 0)
			return false;
	} while (!atomic_try_cmpxchg(&e->in_use, &old, old + 1));
	return true;
}

void proc_entry_unuse(proc_dir_entry *e)
{
	// Equal to the bias just when removal has started and this was the last user. In normal use
	// the count falls to 0 or more and nobody is waiting.
	if (atomic_dec_return(&e->in_use) == PROC_USE_BIAS)
		complete(e->unload);
}

proc_dir_entry *proc_entry_find(proc_dir_entry *dir, const char *name, unsigned len)
{
	down_read(&proc_tree_lock);
	proc_dir_entry *e = child_find(dir ? dir : &proc_root_entry, name, len);
	// The reference is taken before the lock is released; otherwise a removal could free the entry
	// in between. The caller must put it.
	if (e)
		proc_entry_get(e);
	up_read(&proc_tree_lock);
	return e;
}

// Removes a single entry. A missing name and a permanent entry both warn and give -ENOENT.
int remove_proc_entry(const char *name, proc_dir_entry *parent)
{
	const char *leaf;
	unsigned len;
	proc_dir_entry *e = nullptr;
	down_write(&proc_tree_lock);
	if (path_resolve(name, &parent, &leaf, &len)) {
		up_write(&proc_tree_lock);
		return -ENOENT;
	}
	e = child_find(parent, leaf, len);
	if (e && (e->flags & entry_permanent)) {
		WARN(1, "removing permanent /proc entry '%s'", e->name);
		e = nullptr;
	} else if (e) {
		// From here on no lookup can find the entry, so the set of users can only shrink to those
		// already holding it.
		child_unlink(parent, e);
		if (mode_is_dir(e->mode))
			parent->nlink--;
	}
	up_write(&proc_tree_lock);
	if (!e) {
		WARN(1, "name '%s'\n", name);
		return -ENOENT;
	}
	// Drained without the tree lock: callbacks may sleep for long, and one that uses the tree
	// itself would otherwise deadlock with this wait.
	entry_drain(e);
	if (proc_dir_entry *child = first_child(e))
		WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
		     "remove_proc_entry", e->parent->name, e->name, child->name);
	proc_entry_put(e);
	return 0;
}

/*
 * The whole subtree is checked for permanent entries before anything is
 * unlinked: refusing half-way would leave unlinked entries undrained.
 */
int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
	const char *leaf;
	unsigned len;
	down_write(&proc_tree_lock);
	if (path_resolve(name, &parent, &leaf, &len)) {
		up_write(&proc_tree_lock);
		return -ENOENT;
	}
	proc_dir_entry *root = child_find(parent, leaf, len);
	if (!root) {
		up_write(&proc_tree_lock);
		return -ENOENT;
	}
	if (proc_dir_entry *p = permanent_in_subtree(root)) {
		up_write(&proc_tree_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", p->parent->name, p->name);
		return -EINVAL;
	}
	child_unlink(parent, root);
	proc_dir_entry *cur = root;
	// Goes down through first children, unlinking each, until an entry has none; that one is
	// drained and freed, and the walk continues from its parent. For a directory a holding b and
	// c, with d inside c, the order of draining is b, d, c, a. Children thus go before the
	// directory their parent pointer names.
	for (;;) {
		proc_dir_entry *next = first_child(cur);
		if (next) {
			child_unlink(cur, next);
			cur = next;
			continue;
		}
		// Fetched before the put, which may free cur. The parent itself is still alive, as its own
		// reference is dropped later.
		proc_dir_entry *up = cur->parent;
		if (mode_is_dir(cur->mode))
			up->nlink--;
		up_write(&proc_tree_lock);
		entry_drain(cur);
		// The root of the subtree leaves the loop with the lock already released; its reference is
		// dropped below.
		if (cur == root)
			break;
		proc_entry_put(cur);
		down_write(&proc_tree_lock);
		cur = up;
	}
	proc_entry_put(root);
	return 0;
}

void proc_remove(proc_dir_entry *e)
{
	// The entry is looked up again by name under its parent, so it must still be linked there.
	if (e)
		(void)remove_proc_subtree(e->name, e->parent);
}

// Gives the entry's write callback a terminated kernel copy of the text. The limit of 4095 bytes
// leaves room for the terminator in 4096. A callback result of 0 reports the whole count as
// written; any other value is returned as it is.
ssize_t proc_entry_simple_write(file *f, const char *buf, size_t count, s64 *)
{
	proc_dir_entry *e = proc_entry_of(f->f_inode);
	if (!e->write)
		return -EACCES;
	if (count == 0 || count > 4095)
		return -EINVAL;
	char *text = static_cast<char *>(memdup_user_nul(buf, count));
	if (is_error_ptr(text))
		return ptr_error(text);
	int ret = e->write(f, text, count);
	kfree(text);
	return ret == 0 ? ssize_t(count) : ret;
}

dentry *proc_dir_lookup(inode *dir, dentry *d, unsigned)
{
	// On a mount limited to processes, the static entries are hidden from lookup here and from
	// listing in proc_tree_list.
	proc_mount_info *info = proc_sb_info(dir->sb);
	if (info && info->pid_only)
		return error_ptr<dentry>(-ENOENT);
	return proc_entry_child_lookup(dir, proc_entry_of(dir), d);
}

dentry *proc_entry_child_lookup(inode *dir, proc_dir_entry *parent, dentry *d)
{
	proc_dir_entry *e =
	    proc_entry_find(parent, reinterpret_cast<const char *>(d->name.name), d->name.len);
	if (!e)
		return error_ptr<dentry>(-ENOENT);
	inode *i = proc_entry_inode(dir->sb, e);
	if (!i)
		return error_ptr<dentry>(-ENOMEM);
	// Entries with forced lookup get dentries that never stay valid, so nothing may be mounted on
	// them.
	if (e->flags & entry_force_lookup) {
		d->d_flags |= DF_CANNOT_MOUNT;
		return d_splice_alias_ops(i, d, &forced_dentry_ops);
	}
	return d_splice_alias_ops(i, d, &entry_dentry_ops);
}

int proc_tree_list(file *f, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	proc_mount_info *info = proc_sb_info(dir->sb);
	if (info && info->pid_only)
		return 1;
	return proc_entry_children_list(f, proc_entry_of(dir), ctx);
}

// Returns 1 when the end was reached and 0 when the reader's buffer is full, so a caller can tell
// whether to go on with further names.
int proc_entry_children_list(file *f, proc_dir_entry *de, readdir_context *ctx)
{
	inode *dir = f->f_inode;
	// Without a dentry to ask, the parent's number comes from the entry tree.
	u64 parent_ino = f->f_path.dentry ? d_parent_ino(f->f_path.dentry) : de->parent->ino;
	if (!dir_emit_dots(ctx, dir->ino, parent_ino))
		return 0;
	down_read(&proc_tree_lock);
	rbtree_node *n = rb_first(&de->children);
	// The position is a count, not a name: at position 5 the dots and three children have been
	// given out, so three are skipped.
	for (s64 skip = ctx->pos - 2; n && skip > 0; skip--)
		n = rb_next(n);
	while (n) {
		// Copying to the reader can fault and sleep, so the tree lock is dropped around it. The
		// reference keeps the entry's memory, and with it the name and the link to the next node,
		// valid until the lock is back.
		proc_dir_entry *e = proc_entry_get(entry_of_node(n));
		up_read(&proc_tree_lock);
		// The type bits shifted down by 12 are the directory entry type: a directory, 0040000,
		// gives 4.
		bool taken = dir_emit(ctx, e->name, e->namelen, e->ino, unsigned(e->mode) >> 12);
		// The position has not moved, so the next read offers this entry again.
		if (!taken) {
			proc_entry_put(e);
			return 0;
		}
		ctx->pos++;
		down_read(&proc_tree_lock);
		n = rb_next(&e->sibling);
		proc_entry_put(e);
	}
	up_read(&proc_tree_lock);
	return 1;
}

// Both outcomes of the listing, full buffer and end, count as success for the directory read.
int proc_dir_readdir(file *f, readdir_context *ctx)
{
	(void)proc_tree_list(f, ctx);
	return 0;
}
}
