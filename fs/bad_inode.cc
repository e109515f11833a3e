/*
 * Bad inodes: an inode a file system could not read becomes a regular file
 * with no permissions whose every operation fails with -EIO. It stays a
 * valid object (references, dentries) that can do nothing.
 */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/timekeeping.h>

#include "internal.h"

namespace
{

// One template supplies the failing bodies, and two constant tables hold its instances.
// make_bad_inode and inode_retire_busy both point an inode at those tables, and is_bad_inode
// recognises either kind by the address of the inode table. iget_failed is the path for a new
// inode that could not be filled: it turns bad, is unlocked and loses its reference.
template <typename T>
struct pointee;
template <typename T>
struct pointee<T *> {
	using type = T;
};

/* One failing body per signature shape; an object result carries -EIO in its place. */
template <typename R, typename... A>
R fail_io(A...)
{
	// Chosen while compiling: lookup, which returns a dentry pointer, gets -EIO as an error
	// pointer, while int and ssize_t results get the plain number.
	if constexpr (__is_pointer(R))
		return error_ptr<typename pointee<R>::type>(-EIO);
	else
		return R(-EIO);
}

const inode_operations bad_inode_ops = {
    .lookup = fail_io<dentry *, inode *, dentry *, unsigned>,
    .get_link = fail_io<const char *, dentry *, inode *, link_release *>,
    .permission = fail_io<int, mnt_idmap *, inode *, int>,
    .get_inode_acl = fail_io<posix_acl *, inode *, int, bool>,
    .readlink = fail_io<int, dentry *, char *, int>,
    .create = fail_io<int, mnt_idmap *, inode *, dentry *, unsigned, bool>,
    .link = fail_io<int, dentry *, inode *, dentry *>,
    .unlink = fail_io<int, inode *, dentry *>,
    .symlink = fail_io<int, mnt_idmap *, inode *, dentry *, const char *>,
    .mkdir = fail_io<dentry *, mnt_idmap *, inode *, dentry *, unsigned>,
    .rmdir = fail_io<int, inode *, dentry *>,
    .mknod = fail_io<int, mnt_idmap *, inode *, dentry *, unsigned, u32>,
    .rename = fail_io<int, mnt_idmap *, inode *, dentry *, inode *, dentry *, unsigned>,
    .setattr = fail_io<int, mnt_idmap *, dentry *, void *>,
    .getattr = fail_io<int, mnt_idmap *, const path *, stat_result *, u32, unsigned>,
    .listxattr = fail_io<ssize_t, dentry *, char *, size_t>,
    .fiemap = fail_io<int, inode *, fiemap_request *, u64, u64>,
    .update_time = fail_io<int, inode *, int>,
    .flush_lazy_times = nullptr,
    .atomic_open = fail_io<int, inode *, dentry *, file *, unsigned, unsigned>,
    .tmpfile = fail_io<int, mnt_idmap *, inode *, file *, unsigned>,
    .get_acl = nullptr,
    .set_acl = fail_io<int, mnt_idmap *, dentry *, posix_acl *, int>,
    .fileattr_set = nullptr,
    .fileattr_get = nullptr,
    .get_offset_ctx = nullptr,
};

const file_ops bad_file_ops = {
    .open = fail_io<int, inode *, file *>,
};

} // namespace

extern "C" {

void make_bad_inode(inode *i)
{
	if (inode_is_hashed(i))
		__remove_inode_hash(i);
	// Assigned whole, so the old type, permission and set-id bits all go.
	i->mode = MODE_REG;
	timespec64 now;
	ktime_get_real_ts64(&now);
	i->atime_sec = i->mtime_sec = i->ctime_sec = now.tv_sec;
	i->atime_nsec = i->mtime_nsec = i->ctime_nsec = u32(now.tv_nsec);
	i->ops = &bad_inode_ops;
	i->op_flags &= ~IOP_XATTR;
	i->fops = &bad_file_ops;
}

void inode_retire_busy(inode *i, super_block *retired)
{
	// Read before i->sb changes below, because the lock and the list belong to the old super
	// block. Mode, times and hash state stay as they are.
	super_block *sb = i->sb;
	spin_lock(&sb->inode_list_lock);
	list_del_init(&i->sb_link);
	spin_unlock(&sb->inode_list_lock);
	i->ops = &bad_inode_ops;
	i->fops = &bad_file_ops;
	i->sb = retired;
	i->mapping = &i->data;
}

bool is_bad_inode(const inode *i)
{
	return i->ops == &bad_inode_ops;
}

void iget_failed(inode *i)
{
	// Bad before unlocked: a waiter woken by the unlock must already find the failing operations.
	// The reference goes last, since iput may free the inode.
	make_bad_inode(i);
	unlock_new_inode(i);
	iput(i);
}
}
