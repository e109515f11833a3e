/*
 * Opening and closing files. The open calls convert their flags into an
 * intent; the name side walks the name, with create looking its last
 * component up under the directory's lock (creating it when asked, and
 * following a symbolic link found there to the name it holds), checks the
 * object and truncates it; the core open takes write access, installs the
 * inode's operations and calls their open. The rest of the attribute
 * calls (working and root directory, access, mode and owner) follow.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/filelock.h>
#include <norva/fs.h>
#include <norva/fsnotify.h>
#include <norva/fs_attr.h>
#include <norva/libfs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/namei.h>
#include <norva/namei_ops.h>
#include <norva/nullfs.h>
#include <norva/open.h>
#include <norva/readahead.h>
#include <norva/tty.h>
#include <norva/pathname.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/task_fs.h>
#include <norva/user_copy.h>

#include <asm/current.h>

#include "namei_internal.h"
#include "open_internal.h"

namespace
{

// Indexed by the low two bits of the open flags: 0 needs read, 1 needs write, and both 2 and 3
// need read and write.
constexpr u32 ACC_OF_MODE[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE,
				PERM_READ | PERM_WRITE};
// These bits matter only during the open. file_do_open clears them after the open callback has
// run, so callbacks still see them but the finished file does not carry them.
constexpr u32 OPEN_ONLY_FLAGS =
    OPEN_F_CREAT | OPEN_F_EXCL | OPEN_F_NOCTTY | OPEN_F_TRUNC | OPEN_F_REGULAR;
constexpr u32 AT_F_SYMLINK_NOFOLLOW = 0x100;
constexpr u32 AT_F_EACCESS = 0x200;
constexpr u32 ACCESS_MODE_BITS = 7;
// A user or group of all ones, -1 in user space, tells chown_path to leave that id alone.
constexpr u32 NO_ID = 0xffffffffu;

/* A reference word at or past the released values: a corrupted descriptor. */
bool file_ref_released(const file *f)
{
	return u32(load_once(f->refs)) >= u32(FILE_REF_RELEASED);
}

// Writing to one of these does not change the file system's own storage, so file_do_open takes no
// write access for them and faccessat2_call ignores a read-only mount.
bool is_special(unsigned mode)
{
	return mode_is_chr(mode) || mode_is_blk(mode) || mode_is_fifo(mode) || mode_is_sock(mode);
}

/* Undoes what a failed core open took. */
void open_abort(file *f, bool writer)
{
	// True only if both the inode's and the mount's write access were taken. They are given back
	// first, while the path reference still keeps inode and mount alive.
	if (writer) {
		atomic_dec(&f->f_inode->writers);
		mnt_put_write_access(f->f_path.mnt);
	}
	path_put(&f->f_path);
	// Cleared so that the caller's later fput finds no path or operations to release a second
	// time.
	f->f_path = {};
	f->f_inode = nullptr;
	f->ops = nullptr;
}

/* Whether the caller may create in the parent: 0 or the create error. */
int open_create_allowed(const path *parent)
{
	inode *dir = d_inode(parent->dentry);
	mnt_idmap *idmap = parent->mnt->idmap;
	if (__mnt_is_readonly(parent->mnt))
		return -EROFS;
	// The new inode would belong to the caller's ids, so ids that cannot be represented through
	// this mount are refused before anything is created.
	if (!creator_ids_mapped(dir->sb, idmap))
		return -EOVERFLOW;
	// Adding a name needs write permission on the directory, and reaching it needs search
	// permission.
	return inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
}

/* Creates the missing last component with the intent's mode: 0 or an error. */
int open_create(const path *parent, dentry *d, const open_intent *in)
{
	inode *dir = d_inode(parent->dentry);
	mnt_idmap *idmap = parent->mnt->idmap;
	if (int err = open_create_allowed(parent))
		return err;
	if (!dir->ops->create)
		return -EACCES;
	// The 0xfff mask lets through the nine permission bits plus set-user-id, set-group-id and
	// sticky; the type is fixed to a regular file.
	unsigned mode = new_inode_mode(dir, in->mode, 0xfff, MODE_REG);
	return dir->ops->create(idmap, dir, d, mode, in->open_flags & OPEN_F_EXCL);
}

/* The not-set marker of an atomic open's path: no dentry has this address. */
char atomic_open_unset_marker;
// Null cannot serve as the marker, because finish_no_open may store null to mean "use the given
// dentry".
dentry *const ATOMIC_OPEN_UNSET = reinterpret_cast<dentry *>(&atomic_open_unset_marker);

/*
 * The file system decides a create in one step: it opens the file itself
 * (finish_open) or names the dentry to open (finish_no_open: a referenced
 * one, or none for the given one). *d becomes the dentry to go on with,
 * referenced.
 */
int atomic_open_call(const path *parent, dentry **d, file *f, const open_intent *in, int create_err)
{
	inode *dir = d_inode(parent->dentry);
	u32 flags = in->open_flags;
	// A caller who may not create can still open a file that exists, so the file system is asked
	// without the create flag. If it then answers -ENOENT, the create error is reported: on a
	// read-only mount a missing name gives -EROFS.
	if (create_err)
		flags &= ~OPEN_F_CREAT;
	// Access value 3 is passed on as 2, read and write, matching the permissions ACC_OF_MODE
	// demands for it.
	if ((flags & 3) == 3)
		flags = (flags & ~3u) | 2;
	if (in->lookup_flags & WALK_DIRECTORY)
		flags |= OPEN_F_DIRECTORY;
	unsigned mode = new_inode_mode(dir, in->mode, 0xfff, MODE_REG);
	f->f_path = {parent->mnt, ATOMIC_OPEN_UNSET};
	int err = dir->ops->atomic_open(dir, *d, f, flags, mode);
	// Must be read before the path is cleared below. Unless the file was opened, the path is only
	// a message slot from finish_no_open and must not be released by fput.
	dentry *got = f->f_path.dentry;
	if (!(f->mode & FM_OPENED))
		f->f_path = {};
	if (err)
		return (err == -ENOENT && create_err) ? create_err : err;
	if (got == ATOMIC_OPEN_UNSET) {
		_printk(KERN_WARNING "%s: ->atomic_open() left file->f_path.dentry unset!\n",
			dir->sb->type->name);
		return -EIO;
	}
	if (f->mode & FM_OPENED) {
		// The opened file keeps its own reference to its dentry, so the caller needs an additional
		// one in place of the one it gave up.
		if (got != *d) {
			dput(*d);
			*d = dentry_get(got);
		}
	} else if (got) {
		/* finish_no_open handed over its dentry and that dentry's reference. */
		dput(*d);
		*d = got;
	}
	// The call can succeed and still leave the name without an inode; that counts as not found, or
	// as the create error if there was one.
	if (d_is_negative(*d))
		return create_err ? create_err : -ENOENT;
	return 0;
}

/* What the last component of a create needs and what it did. */
struct open_create_state {
	const open_intent *in;
	file *f;
	// Carried back to file_open_by_walk, where it makes open_final skip the permission mask and
	// the truncation.
	bool created;
};

/*
 * The last component of a create, under the directory's lock: the positive
 * dentry found, made or opened by the file system, referenced.
 */
dentry *open_lookup_or_create(void *ctx, const path *parent, const hashed_name *last, bool *done)
{
	auto *st = static_cast<open_create_state *>(ctx);
	const open_intent *in = st->in;
	file *f = st->f;
	// Reset on each call, so the result describes the component handled last.
	st->created = false;
	inode *dir = d_inode(parent->dentry);
	// A failure is kept, not returned: opening an existing file with the create flag must work on
	// a read-only mount, so the error counts only if the name is missing. Write access is taken
	// before the directory lock and dropped after it.
	int write_err = mnt_want_write(parent->mnt);
	down_write(&dir->i_rwsem);
	unsigned flags = WALK_CREATE | ((in->open_flags & OPEN_F_EXCL) ? WALK_EXCL : 0);
	dentry *d = lookup_one_exclusive(last, parent->dentry, flags);
	int err = 0;
	if (is_error_ptr(d)) {
		err = ptr_error(d);
	} else if (d_is_negative(d) && dir->ops->atomic_open) {
		err = atomic_open_call(parent, &d, f, in,
				       write_err ? write_err : open_create_allowed(parent));
		// Success alone is not enough here, since the file system may have opened a file that
		// already existed; FM_CREATED tells the two apart.
		st->created = !err && (f->mode & FM_CREATED);
	} else if (d_is_negative(d)) {
		err = write_err ? write_err : open_create(parent, d, in);
		st->created = !err;
	}
	// Reported while the directory is still locked, so no one can remove or rename the new name
	// before its creation is announced.
	if (st->created)
		fsnotify_create(dir, d);
	up_write(&dir->i_rwsem);
	if (!write_err)
		mnt_drop_write(parent->mnt);
	if (err) {
		// A failed lookup leaves an error pointer in d, which holds no reference to drop.
		if (!is_error_ptr(d))
			dput(d);
		return error_ptr<dentry>(err);
	}
	*done = st->created || (f->mode & FM_OPENED);
	return d;
}

/* O_NONBLOCK: a lease break does not wait. */
constexpr u32 OPEN_F_NONBLOCK = 0x800u;

/* dir_owner and dir_mode: of the directory that holds the name (used with create). */

int open_final(file *f, const path *p, const open_intent *in, bool created, vfsuid_t dir_owner,
	       u16 dir_mode)
{
	// The order matters: type checks, permission, lease break and open all come before the
	// truncation, so an open refused by any of them leaves the contents intact.
	inode *i = d_inode(p->dentry);
	u32 flags = in->open_flags;
	if (flags & OPEN_F_CREAT) {
		if (mode_is_dir(i->mode))
			return -EISDIR;
		if (int err = sticky_create_allowed(p->mnt->idmap, i, dir_owner, dir_mode))
			return err;
	}
	if ((flags & OPEN_F_REGULAR) && !mode_is_reg(i->mode))
		return -134;
	if ((in->lookup_flags & WALK_DIRECTORY) && !(i->op_flags & IOP_LOOKUP) &&
	    !(mode_is_dir(i->mode) && i->ops->lookup))
		return -ENOTDIR;
	u32 acc = in->acc_mode;
	bool truncate = (flags & OPEN_F_TRUNC) && mode_is_reg(i->mode);
	bool write_taken = false;
	// The creator gets the access it asked for whatever the new mode says: creating with mode 0444
	// and opening for writing succeeds. A new file is already empty, so truncation is skipped too.
	if (created) {
		truncate = false;
		acc = 0;
	} else if (truncate) {
		// Held across the whole open and dropped near the end, so the mount cannot turn read-only
		// between the checks and the truncation.
		if (int err = mnt_want_write(p->mnt))
			return err;
		write_taken = true;
	}
	int err = open_permission(p->mnt->idmap, p, int(acc), &flags);
	if (!err) {
		/* Leases held by others: told, then waited for (unless non-blocking). */
		u32 brk = LEASE_BREAK_LEASE;
		if ((flags & OPEN_ACCESS_MASK) == OPEN_RDONLY)
			brk |= LEASE_BREAK_READ;
		if (flags & OPEN_F_NONBLOCK)
			brk |= LEASE_BREAK_NONBLOCK;
		err = break_lease(i, brk);
	}
	if (!err) {
		// The flags went to open_permission by address, so the truncate bit is copied back as that
		// call left it. The open callback sees it before file_do_open clears it.
		f->flags = (f->flags & ~OPEN_F_TRUNC) | (flags & OPEN_F_TRUNC);
		/* An atomic open may have opened the file already. */
		if (!(f->mode & FM_OPENED))
			err = file_open_path(p, f);
	}
	if (!err && truncate) {
		// The truncation takes write access of its own, because a read-only open with the truncate
		// flag gets none from file_do_open.
		err = inode_get_write_access(i);
		if (!err) {
			err = truncate_dentry(p->mnt->idmap, p->dentry, 0,
					      ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, f);
			inode_put_write_access(i);
		}
	}
	// A positive value is no error code: the callers would wrap it into a pointer that does not
	// test as an error.
	if (err > 0) {
		WARN_ON_ONCE(1);
		err = -EINVAL;
	}
	if (write_taken)
		mnt_drop_write(p->mnt);
	return err;
}

// The descriptor is gone by the time flush reports, so close must not be restarted: the number may
// already belong to another file. Restart codes therefore become -EINTR.
long flush_result(int err)
{
	if (err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND ||
	    err == -ERESTART_RESTARTBLOCK)
		return -EINTR;
	return err;
}

int dir_change_allowed(const path *p)
{
	return inode_permission(p->mnt->idmap, d_inode(p->dentry), PERM_EXEC | PERM_CHDIR);
}

// chown_path leaves mount write access to its caller, unlike chmod_path, which takes it itself.
long chown_by_path(const path *p, u32 user, u32 group)
{
	int err = mnt_want_write(p->mnt);
	if (err)
		return err;
	err = chown_path(p, user, group);
	mnt_drop_write(p->mnt);
	return err;
}

} // namespace

extern "C" {

// Given to path-only files, so every handler lookup on them finds null.
const file_ops empty_file_ops = {};

// The older calls tolerate stray input: unknown flags are dropped, and the mode is ignored unless
// a file may be created. This keeps open_request_check, which rejects both, from failing them.
open_request open_request_from_flags(u32 flags, u32 mode)
{
	open_request r = {};
	r.flags = (flags & OPEN_F_PATH) ? (flags & OPEN_F_PATH_VALID) : (flags & OPEN_F_VALID);
	if (flags & (OPEN_F_CREAT | OPEN_F_TMPFILE))
		r.mode = mode & 0xfff;
	return r;
}

// Turns a request into the intent used by the walk and the final open. Contradictory requests are
// refused, and out is written only on success.
int open_request_check(const open_request *req, open_intent *out)
{
	u64 flags = req->flags;
	u32 low = u32(flags);
	// The upper half may carry bit 32 only; any higher bit is an error, as is any unknown low bit.
	if ((low & ~OPEN_F_VALID) || (flags >> 32 & ~1ull))
		return -EINVAL;
	if (req->resolve > 0x3f)
		return -EINVAL;
	u32 resolve = u32(req->resolve);
	if ((resolve & RESOLVE_BENEATH) && (resolve & RESOLVE_IN_ROOT))
		return -EINVAL;
	open_intent in = {};
	if (low & (OPEN_F_CREAT | OPEN_F_TMPFILE)) {
		if (req->mode > 0xfff)
			return -EINVAL;
		in.mode = u16(req->mode | MODE_REG);
		// Together with the next check this rules out combining create and tmpfile: tmpfile
		// requires the directory flag, and create forbids it.
		if ((low & OPEN_F_CREAT) && (low & OPEN_F_DIRECTORY))
			return -EINVAL;
		if ((low & OPEN_F_TMPFILE) &&
		    (!(low & OPEN_F_DIRECTORY) || !(ACC_OF_MODE[low & 3] & PERM_WRITE)))
			return -EINVAL;
	} else if (req->mode) {
		return -EINVAL;
	}
	if ((flags & OPEN_REQ_REGULAR) && (low & OPEN_F_DIRECTORY))
		return -EINVAL;
	bool path_only = low & OPEN_F_PATH;
	if (path_only) {
		if ((low & ~OPEN_F_PATH_VALID) || (flags & OPEN_REQ_REGULAR))
			return -EINVAL;
	} else if (low & OPEN_SYNC) {
		low |= OPEN_DSYNC;
	}
	if (flags & OPEN_REQ_REGULAR)
		low |= OPEN_F_REGULAR;
	// Close-on-exec belongs to the descriptor, not the file; open_by_request passes it on from the
	// original request flags.
	in.open_flags = low & ~OPEN_CLOEXEC;
	in.acc_mode = path_only ? 0 : ACC_OF_MODE[low & 3];
	// Truncating changes the file, so even a read-only open with this flag must pass the write
	// permission check.
	if (!path_only && (low & OPEN_F_TRUNC))
		in.acc_mode |= PERM_WRITE;
	if (!path_only && (low & OPEN_F_APPEND))
		in.acc_mode |= PERM_APPEND;
	if (!path_only)
		in.intent = WALK_OPEN;
	if (low & OPEN_F_CREAT) {
		in.intent |= WALK_CREATE;
		// With exclusive create a symbolic link at the name counts as existing, so it must not be
		// followed. The bit is also set in low because the WALK_FOLLOW test below reads it from
		// there.
		if (low & OPEN_F_EXCL) {
			in.intent |= WALK_EXCL;
			in.open_flags |= OPEN_F_NOFOLLOW;
			low |= OPEN_F_NOFOLLOW;
		}
	}
	if (low & OPEN_F_DIRECTORY)
		in.lookup_flags |= WALK_DIRECTORY;
	if (!(low & OPEN_F_NOFOLLOW))
		in.lookup_flags |= WALK_FOLLOW;
	if (low & OPEN_F_EMPTY_PATH)
		in.lookup_flags |= WALK_EMPTY;
	static constexpr u32 resolve_walk[5] = {WALK_NO_XDEV, WALK_NO_MAGICLINKS, WALK_NO_SYMLINKS,
						WALK_BENEATH, WALK_IN_ROOT};
	// Bit k selects entry k: a resolve value of 0x9 has bits 0 and 3 set and adds WALK_NO_XDEV and
	// WALK_BENEATH.
	for (int k = 0; k < 5; k++)
		if (resolve & (1u << k))
			in.lookup_flags |= resolve_walk[k];
	// Creating and truncating may have to block, which a cache-only walk cannot do. -EAGAIN tells
	// the caller to retry without the restriction.
	if (resolve & RESOLVE_CACHED) {
		if (low & (OPEN_F_TRUNC | OPEN_F_CREAT | OPEN_F_TMPFILE))
			return -EAGAIN;
		in.lookup_flags |= WALK_CACHED;
	}
	*out = in;
	return 0;
}

// Expects path and inode already set in f. A non-null open argument replaces the open callback of
// the inode's operations. Failures up to and including the callback are undone by open_abort.
int file_do_open(file *f, int (*open)(inode *, file *))
{
	inode *i = f->f_inode;
	// The path was copied in without a reference; from here on the file holds its own.
	path_get(&f->f_path);
	if (f->flags & OPEN_F_PATH) {
		f->mode = FM_PATH_ONLY | FM_OPENED | FM_NOTIFY_OFF;
		f->ops = &empty_file_ops;
		return 0;
	}
	bool writer = false;
	// Both accesses are taken or neither: if the mount refuses, the inode's is returned at once,
	// so open_abort is called with false.
	if ((f->mode & FM_WRITE) && !is_special(i->mode)) {
		int err = inode_get_write_access(i);
		if (!err) {
			err = mnt_get_write_access(f->f_path.mnt);
			if (err)
				inode_put_write_access(i);
		}
		if (err) {
			open_abort(f, false);
			return err;
		}
		writer = true;
		f->mode |= FM_WRITER;
	}
	// Regular files and directories have a shared position that concurrent calls must update in
	// turn.
	if (mode_is_reg(i->mode) || mode_is_dir(i->mode))
		f->mode |= FM_POS_LOCK;
	const file_ops *ops = i->fops;
	if (!ops) {
		WARN_ON_ONCE(1);
		open_abort(f, writer);
		return -ENODEV;
	}
	f->ops = ops;
	// Seeking and positioned I/O are granted before the callback runs, so that callbacks such as
	// nonseekable_open and stream_open can take them away.
	f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
	int (*cb)(inode *, file *) = open ? open : ops->open;
	if (cb) {
		int err = cb(i, f);
		if (err > 0) {
			WARN_ON_ONCE(1);
			err = -EINVAL;
		}
		if (err) {
			open_abort(f, writer);
			return err;
		}
	}
	f->mode |= FM_OPENED;
	/* Sequential reads grow a read-ahead window from the backing device's size. */
	if (f->mapping)
		file_ra_state_init(&f->ra, f->mapping);
	ops = f->ops; /* an open may replace them: a character device installs its driver's */
	if ((f->mode & FM_READ) && (ops->read || ops->read_iterator))
		f->mode |= FM_CAN_READ;
	if ((f->mode & FM_WRITE) && (ops->write || ops->write_iterator))
		f->mode |= FM_CAN_WRITE;
	if (!ops->seek)
		f->mode &= ~FM_SEEK;
	if (f->mapping && f->mapping->ops && f->mapping->ops->direct_IO)
		f->mode |= FM_DIRECT_OK;
	f->flags &= ~OPEN_ONLY_FLAGS;
	f->io_flags = 0;
	if (f->flags & OPEN_APPEND)
		f->io_flags |= IOCB_APPEND;
	if (f->flags & OPEN_DSYNC)
		f->io_flags |= IOCB_DSYNC;
	// Unlike the failures above, this comes after FM_OPENED is set, so nothing is undone here and
	// the caller's fput releases an opened file. The check has to wait until the callback and
	// mapping have settled FM_DIRECT_OK.
	if ((f->flags & OPEN_DIRECT) && !(f->mode & FM_DIRECT_OK))
		return -EINVAL;
	/* Requests of a file opened for direct I/O go to the device. */
	if (f->flags & OPEN_DIRECT)
		f->io_flags |= IOCB_DIRECT;
	return 0;
}

// Called by a file system's atomic_open to decline opening the file itself. The dentry's reference
// passes to atomic_open_call; null means the dentry it was given.
int finish_no_open(file *f, dentry *d)
{
	if (is_error_ptr(d))
		return int(ptr_error(d));
	f->f_path.dentry = d;
	return 0;
}

int file_open_path(const path *p, file *f)
{
	f->f_path = *p;
	f->f_inode = d_inode(p->dentry);
	f->mapping = f->f_inode->mapping;
	// Sampled before the open, so that write-back errors arising from now on can be told from
	// older ones.
	if (f->mapping)
		f->wb_err = errseq_sample(&f->mapping->wb_err);
	int err = file_do_open(f, nullptr);
	if (!err)
		fsnotify_open(f);
	return err;
}

// Opens an already resolved path with no permission check of its own. The caller keeps its
// reference to the path, since the file takes another.
file *dentry_open(const path *p, u32 flags, const cred *c)
{
	file *f = file_alloc_empty(flags, c);
	if (is_error_ptr(f))
		return f;
	int err = file_open_path(p, f);
	if (err) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

// Chooses between three routes: an unnamed temporary file, a path-only open, and a normal open,
// which looks the name up and then goes through open_final.
file *file_open_by_walk(int dirfd, pathname *name, const open_intent *in)
{
	file *f = file_alloc_empty(in->open_flags, current_cred());
	if (is_error_ptr(f))
		return f;
	path p;
	bool created = false;
	int err;
	if (in->open_flags & OPEN_F_TMPFILE) {
		err = open_tmpfile_by_walk(dirfd, name, in, f);
	} else if (in->open_flags & OPEN_F_PATH) {
		err = path_lookup_by_name(dirfd, name, in->lookup_flags, &p, nullptr);
		if (!err) {
			err = file_open_path(&p, f);
			path_put(&p);
		}
	} else {
		// Placeholders for opens without create; open_final reads the directory's owner and mode
		// only when the create flag is set.
		vfsuid_t dir_owner = {INVALID_ID};
		u16 dir_mode = 0;
		if (in->open_flags & OPEN_F_CREAT) {
			open_create_state st = {in, f, false};
			err =
			    path_open_lookup(dirfd, name, in->lookup_flags, in->intent,
					     open_lookup_or_create, &st, &p, &dir_owner, &dir_mode);
			created = st.created;
		} else {
			err = path_lookup_by_name(dirfd, name, in->lookup_flags, &p, nullptr);
		}
		if (!err) {
			/* A link not followed is not opened (path-only opens took the branch
			 * above). */
			if (d_is_symlink(p.dentry)) {
				err = -ELOOP;
			} else {
				if (created)
					f->mode |= FM_CREATED;
				err = open_final(f, &p, in, created, dir_owner, dir_mode);
			}
			path_put(&p);
		}
	}
	// Success must mean an opened file, so a route that reports 0 without opening one is turned
	// into an error.
	if (!err && !(f->mode & FM_OPENED)) {
		WARN_ON_ONCE(1);
		err = -EINVAL;
	}
	if (err) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

// The counterpart of file_open_by_walk for a path that is already resolved: nothing is looked up
// or created, and a symbolic link is accepted only for a path-only open.
file *file_open_at_path(const path *p, const open_intent *in)
{
	file *f = file_alloc_empty(in->open_flags, current_cred());
	if (is_error_ptr(f))
		return f;
	int err;
	if (in->open_flags & OPEN_F_PATH)
		err = file_open_path(p, f);
	else if (d_is_symlink(p->dentry))
		err = -ELOOP;
	else
		err = open_final(f, p, in, false, vfsuid_t{INVALID_ID}, 0);
	if (err) {
		fput(f);
		return error_ptr<file>(err);
	}
	return f;
}

file *file_open_pathname(pathname *name, u32 flags, u32 mode)
{
	open_request req = open_request_from_flags(flags, mode);
	open_intent in;
	if (int err = open_request_check(&req, &in))
		return error_ptr<file>(err);
	return file_open_by_walk(WALK_AT_CWD, name, &in);
}

// The copied name is needed only during the walk and is released whether or not the open
// succeeded.
file *file_open_kernel_path(const char *text, u32 flags, u32 mode)
{
	pathname *name = pathname_from_kernel(text);
	if (is_error_ptr(name))
		return error_ptr_cast<file>(name);
	file *f = file_open_pathname(name, flags, mode);
	pathname_put(name);
	return f;
}

int nonseekable_open(inode *, file *f)
{
	f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

// A stream has no position at all, so the position lock goes too; nonseekable_open keeps it.
int stream_open(inode *, file *f)
{
	f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_POS_LOCK);
	f->mode |= FM_STREAM;
	return 0;
}

int generic_file_open(inode *i, file *f)
{
	// Without the large-file flag, positions must fit in 31 bits: a size of 2147483647 passes,
	// 2147483648 is refused.
	if (!(f->flags & OPEN_LARGEFILE) && i->size >= 0x80000000ll)
		return -EOVERFLOW;
	return 0;
}

// Runs at each close of a descriptor, not only at the last. A flush error is returned, yet the
// notifications and locks of this owner are still removed.
int file_flush_on_close(file *f, void *owner)
{
	if (file_ref_released(f)) {
		_printk(KERN_WARNING "VFS: Close: file count is 0 (f_op=%ps)\n", f->ops);
		return 0;
	}
	int err = 0;
	if (f->ops && f->ops->flush)
		err = f->ops->flush(f, owner);
	dnotify_remove_for_file(f, owner);
	// Path-only files are skipped, as they cannot be used to take locks.
	if (!(f->mode & FM_PATH_ONLY))
		locks_drop_owner(f, owner);
	return err;
}

// Repeats the change until no delegation held by someone else stands in its way.
int attr_change_retrying_delegations(mnt_idmap *idmap, dentry *d, const inode_attr_change *ch)
{
	inode *i = d_inode(d);
	for (;;) {
		inode *delegated = nullptr;
		// A fresh copy for each round, because notify_change may modify the request it is given.
		inode_attr_change attempt = *ch;
		if (down_write_killable(&i->i_rwsem))
			return -EINTR;
		int err = notify_change(idmap, d, &attempt, &delegated);
		up_write(&i->i_rwsem);
		// No delegation to break means err is final, be it success or failure. Otherwise the inode
		// lock is already released, so the holder can finish its work during the wait.
		if (!delegated)
			return err;
		if ((err = delegation_break_wait(&delegated)))
			return err;
	}
}

int truncate_dentry(mnt_idmap *idmap, dentry *d, s64 length, u32 time_bits, file *f)
{
	if (length < 0)
		return -EINVAL;
	inode_attr_change ch = {};
	ch.size = length;
	ch.valid = ATTR_SIZE | time_bits | (f ? ATTR_FILE : 0);
	// Negative is an error, zero means nothing to strip, and any other value is a set of attribute
	// bits to remove with the size change.
	int kill = dentry_privs_to_remove(idmap, d);
	if (kill < 0)
		return kill;
	// Stripping privileges must work even for a writer who does not own the file, hence the forced
	// change.
	if (kill)
		ch.valid |= u32(kill) | ATTR_FORCE;
	return attr_change_retrying_delegations(idmap, d, &ch);
}

int chmod_path(const path *p, u32 mode)
{
	inode *i = d_inode(p->dentry);
	if (int err = mnt_want_write(p->mnt))
		return err;
	inode_attr_change ch = {};
	ch.valid = ATTR_MODE | ATTR_CTIME;
	// The file type comes from the inode: mode 0100755 given for a directory still changes only
	// the low twelve bits.
	ch.mode = u16((mode & 0xfff) | (i->mode & MODE_TYPE));
	int err = attr_change_retrying_delegations(p->mnt->idmap, p->dentry, &ch);
	mnt_drop_write(p->mnt);
	return err;
}

// The caller must hold write access to the mount. Ids are read in the caller's user namespace, and
// one without a mapping there gives -EINVAL.
int chown_path(const path *p, u32 user, u32 group)
{
	inode *i = d_inode(p->dentry);
	inode_attr_change ch = {};
	ch.valid = ATTR_CTIME;
	if (user != NO_ID) {
		kuid_t k = make_kuid(current_cred()->user_ns, user);
		if (!uid_valid(k))
			return -EINVAL;
		ch.valid |= ATTR_UID;
		ch.uid = vfsuid_t{k.val};
	}
	if (group != NO_ID) {
		kgid_t k = make_kgid(current_cred()->user_ns, group);
		if (!gid_valid(k))
			return -EINVAL;
		ch.valid |= ATTR_GID;
		ch.gid = vfsgid_t{k.val};
	}
	// Set for anything but a directory, even when both ids are left alone, so a program does not
	// keep set-id bits or file privileges across a change of owner.
	if (!mode_is_dir(i->mode))
		ch.valid |=
		    ATTR_KILL_SUID | ATTR_KILL_PRIV | setattr_should_drop_sgid(p->mnt->idmap, i);
	return attr_change_retrying_delegations(p->mnt->idmap, p->dentry, &ch);
}

/* The open calls' common path: convert, copy the name, reserve, open, install. */
long open_by_request(int dirfd, const char *user_name, const open_request *req)
{
	open_intent in;
	if (int err = open_request_check(req, &in))
		return err;
	pathname *name = pathname_from_user_flags(user_name, in.lookup_flags & WALK_EMPTY);
	// Reserved before the open, so that a full descriptor table fails the call before a file is
	// created or truncated.
	int fd = get_unused_fd_flags(u32(req->flags));
	if (fd < 0) {
		pathname_put(name);
		return fd;
	}
	file *f =
	    is_error_ptr(name) ? error_ptr_cast<file>(name) : file_open_by_walk(dirfd, name, &in);
	pathname_put(name);
	if (is_error_or_null(f)) {
		put_unused_fd(u32(fd));
		return f ? ptr_error(f) : -ENOMEM;
	}
	// The last step, because other threads can use or close the descriptor from here on; f must
	// not be touched afterwards.
	fd_install(u32(fd), f);
	return fd;
}

// Accepts a longer structure than this kernel knows as long as the extra bytes are zero: a set
// byte there asks for something unsupported and gives -E2BIG.
long openat2_call(int dirfd, const char *user_name, const open_request *user_req, size_t size)
{
	if (size < OPEN_REQUEST_SIZE_MIN)
		return -EINVAL;
	if (size > OPEN_REQUEST_SIZE_MAX)
		return -E2BIG;
	const u8 *tail = reinterpret_cast<const u8 *>(user_req) + OPEN_REQUEST_SIZE_MIN;
	for (size_t k = 0; k < size - OPEN_REQUEST_SIZE_MIN; k++) {
		u8 b;
		if (_copy_from_user(&b, tail + k, 1))
			return -EFAULT;
		if (b)
			return -E2BIG;
	}
	open_request req;
	if (_copy_from_user(&req, user_req, sizeof(req)))
		return -EFAULT;
	return open_by_request(dirfd, user_name, &req);
}

long openat_call(int dirfd, const char *name, u32 flags, u32 mode)
{
	/* The caller asks for large-file positions itself: the flag is not added here. */
	open_request req = open_request_from_flags(flags, mode);
	return open_by_request(dirfd, name, &req);
}

long open_call(const char *name, u32 flags, u32 mode)
{
	return openat_call(WALK_AT_CWD, name, flags, mode);
}

long creat_call(const char *name, u32 mode)
{
	// The 1 is the write-only access value, which ACC_OF_MODE maps to PERM_WRITE.
	return open_call(name, OPEN_F_CREAT | OPEN_F_TRUNC | 1, mode);
}

long close_call(u32 fd)
{
	// The descriptor is taken out of the table first, so it is free again even if the flush below
	// reports an error.
	file *f = fd_take_file(fd);
	if (!f)
		return -EBADF;
	bool released = file_ref_released(f);
	int err = file_flush_on_close(f, current->files);
	/* A released file was reported: putting it again would release it twice. */
	if (released)
		return 0;
	file_put_on_close_sync(f);
	return flush_result(err);
}

long chdir_call(const char *name)
{
	return with_user_path(WALK_AT_CWD, name, WALK_FOLLOW | WALK_DIRECTORY, [](path *p) {
		if (int err = dir_change_allowed(p))
			return err;
		// Reached only after the search check passed, so a refused change leaves the old directory
		// in place.
		task_fs_state_set_pwd(current->fs, p);
		return 0;
	});
}

long fchdir_call(int fd)
{
	// Handled before the descriptor lookup, because this value is a marker rather than an open
	// file, and failfs would fail the permission check used below.
	if (fd == FD_FAILFS_ROOT)
		return failfs_set_pwd();
	fd_ref r = fdget_raw(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = -ENOTDIR;
	if (mode_is_dir(f->f_inode->mode)) {
		err = dir_change_allowed(&f->f_path);
		if (!err)
			task_fs_state_set_pwd(current->fs, &f->f_path);
	}
	fd_ref_release(r);
	return err;
}

long vhangup_call(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_hangup_current();
	return 0;
}

long chroot_call(const char *name)
{
	return with_user_path(WALK_AT_CWD, name, WALK_FOLLOW | WALK_DIRECTORY, [](path *p) {
		if (int err = dir_change_allowed(p))
			return err;
		// Checked after the directory, so a caller lacking both search permission and the
		// capability sees the permission error first.
		if (!ns_capable(current_cred()->user_ns, CAP_SYS_CHROOT))
			return -EPERM;
		task_fs_state_set_root(current->fs, p);
		return 0;
	});
}

long chroot_fd_call(int fd, u32 flags)
{
	if (flags)
		return -EINVAL;
	// Looked up early but applied late: for a real descriptor, a bad number, a non-directory or a
	// failed search check is reported before the missing capability.
	bool may = ns_capable(current_cred()->user_ns, CAP_SYS_CHROOT);
	if (fd == FD_FAILFS_ROOT) {
		/* Tasks have no no-new-privileges flag yet: only the capability lets in. */
		if (!may)
			return -EPERM;
		path p;
		failfs_root_path_get(&p);
		task_fs_state_set_root(current->fs, &p);
		path_put(&p);
		return 0;
	}
	fd_ref r = fdget_raw(u32(fd));
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = -ENOTDIR;
	if (mode_is_dir(f->f_inode->mode)) {
		err = dir_change_allowed(&f->f_path);
		if (!err && !may)
			err = -EPERM;
		if (!err)
			task_fs_state_set_root(current->fs, &f->f_path);
	}
	fd_ref_release(r);
	return err;
}

long faccessat2_call(int dirfd, const char *name, u32 mode, u32 flags)
{
	if ((mode & ~ACCESS_MODE_BITS) ||
	    (flags & ~(AT_F_SYMLINK_NOFOLLOW | AT_F_EACCESS | AT_EMPTY_PATH)))
		return -EINVAL;
	/* Checked with the caller's real ids unless asked for the effective ones. */
	const cred *saved = nullptr;
	cred *tmp = nullptr;
	if (!(flags & AT_F_EACCESS)) {
		const cred *c = current_cred();
		// A set-user-id program with uid 1000 and fsuid 0 is checked as 1000. When the ids already
		// agree, no copy is made. The swap precedes the walk, so the directories on the way are
		// checked with the real ids too.
		if (!uid_eq(c->fsuid, c->uid) || !gid_eq(c->fsgid, c->gid)) {
			tmp = prepare_creds();
			if (!tmp)
				return -ENOMEM;
			tmp->fsuid = tmp->uid;
			tmp->fsgid = tmp->gid;
			saved = current->cred;
			current->cred = tmp;
		}
	}
	unsigned walk = (flags & AT_F_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		walk |= WALK_EMPTY;
	long ret = with_user_path(dirfd, name, walk, [=](path *p) {
		inode *i = d_inode(p->dentry);
		// A mount without execution overrides the mode bits, but only for regular files: on a
		// directory the same bit means search.
		if ((mode & PERM_EXEC) && mode_is_reg(i->mode) && path_is_noexec(p))
			return -EACCES;
		int err = inode_permission(p->mnt->idmap, i, int(mode | PERM_ACCESS));
		// Reported last, so a permission error takes precedence over a read-only mount.
		if (!err && (mode & PERM_WRITE) && !is_special(i->mode) &&
		    __mnt_is_readonly(p->mnt))
			err = -EROFS;
		return err;
	});
	if (tmp) {
		// The original credentials go back before the temporary copy is discarded, so the task
		// never points at freed ones.
		current->cred = saved;
		cred_abort(tmp);
	}
	return ret;
}

long faccessat_call(int dirfd, const char *name, u32 mode)
{
	return faccessat2_call(dirfd, name, mode, 0);
}

long access_call(const char *name, u32 mode)
{
	return faccessat2_call(WALK_AT_CWD, name, mode, 0);
}

long fchmodat2_call(int dirfd, const char *name, u32 mode, u32 flags)
{
	if (flags & ~(AT_F_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned walk = (flags & AT_F_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		walk |= WALK_EMPTY;
	return with_user_path(dirfd, name, walk, [=](path *p) { return chmod_path(p, mode); });
}

long fchmodat_call(int dirfd, const char *name, u32 mode)
{
	return fchmodat2_call(dirfd, name, mode, 0);
}

long chmod_call(const char *name, u32 mode)
{
	return fchmodat2_call(WALK_AT_CWD, name, mode, 0);
}

long fchmod_call(u32 fd, u32 mode)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	// The descriptor reference is held until the change is done, since the path belongs to the
	// file.
	long err = chmod_path(&f->f_path, mode);
	fd_ref_release(r);
	return err;
}

long fchownat_call(int dirfd, const char *name, u32 user, u32 group, u32 flags)
{
	if (flags & ~(AT_F_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned walk = (flags & AT_F_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		walk |= WALK_EMPTY;
	// Runs with the path resolved; chown_by_path then adds the mount write access that chown_path
	// relies on.
	return with_user_path(dirfd, name, walk,
			      [=](path *p) { return chown_by_path(p, user, group); });
}

long chown_call(const char *name, u32 user, u32 group)
{
	return fchownat_call(WALK_AT_CWD, name, user, group, 0);
}

long lchown_call(const char *name, u32 user, u32 group)
{
	// Not following the last link makes the link itself change owner, not its target.
	return fchownat_call(WALK_AT_CWD, name, user, group, AT_F_SYMLINK_NOFOLLOW);
}

long fchown_call(u32 fd, u32 user, u32 group)
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (!f)
		return -EBADF;
	long err = chown_by_path(&f->f_path, user, group);
	fd_ref_release(r);
	return err;
}
}
