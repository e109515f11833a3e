/*
 * nullfs and failfs: never registered by name, never mounted from user
 * space. A nullfs instance is the immutable empty root of the initial
 * namespace, and a private one provides the empty directory and the null
 * file that stand in for objects the mount layer must not show. The
 * failfs root is a directory no path can be resolved against.
 */
#include <norva/bug.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/iov_iter.h>
#include <norva/fs_context.h>
#include <norva/libfs.h>
#include <norva/nullfs.h>
#include <norva/panic.h>
#include <norva/string.h>
#include <norva/task_fs.h>

#include <asm/current.h>
#include <norva/sched.h>

namespace
{

// Applied by context_init_common, so nullfs and failfs alike are kernel mounts on which nothing
// can be executed and no device node works.
constexpr u32 CONTEXT_SB_FLAGS = SB_F_KERNEL_MOUNT;
constexpr u32 CONTEXT_SB_IFLAGS = SB_IF_NOEXEC | SB_IF_NODEV;
constexpr char FAILFS_NAME[] = "failfs:/";

// Filled once by failfs_boot_init and only copied afterwards. Its mnt stays null until then, which
// failfs_is_root checks for.
path failfs_root;

void settings_common(super_block *sb, u32 magic)
{
	sb->blocksize_bits = SIMPLE_BLOCKSIZE_BITS;
	sb->maxbytes = SIMPLE_MAX_BYTES;
	sb->magic = magic;
	sb->time_gran = 1;
}

// The inode comes back without mode or operations; each fill function adds its own. Null means out
// of memory and is left for set_root to report.
inode *root_inode(super_block *sb)
{
	inode *i = new_inode(sb);
	if (!i)
		return nullptr;
	i->ino = 1;
	(void)simple_inode_init_ts(i);
	return i;
}

// Accepts a null inode so that the fill functions need a single exit: they skip their inode setup
// and still end with -ENOMEM here.
int set_root(super_block *sb, inode *i)
{
	if (!i)
		return -ENOMEM;
	sb->root = d_make_root(i);
	return sb->root ? 0 : -ENOMEM;
}

int nullfs_fill(super_block *sb, fs_context *)
{
	settings_common(sb, NULLFS_MAGIC);
	sb->ops = &simple_super_ops;
	inode *i = root_inode(sb);
	if (i) {
		simple_make_empty_dir_inode(i);
		i->flags |= INODE_F_IMMUTABLE | INODE_F_NOATIME;
	}
	return set_root(sb, i);
}

int nullfs_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, nullfs_fill);
}

constexpr fs_context_callbacks nullfs_context_ops = {.get_tree = nullfs_get_tree};

int context_init_common(fs_context *fc, const fs_context_callbacks *ops)
{
	fc->ops = ops;
	fc->sb_flags |= CONTEXT_SB_FLAGS;
	// The mask records which flag bits this context sets explicitly, so value and mask have to
	// change together.
	fc->sb_flags_mask |= CONTEXT_SB_FLAGS;
	fc->sb_iflags |= CONTEXT_SB_IFLAGS;
	return 0;
}

int nullfs_context_init(fs_context *fc)
{
	return context_init_common(fc, &nullfs_context_ops);
}

/* The null file: setattr refuses mode and owner changes, accepts the rest unchanged. */
int null_file_setattr(mnt_idmap *, dentry *, void *arg)
{
	// Only the mask is read. A truncating open arrives with ATTR_SIZE and time bits and gets 0,
	// while chmod_path sends ATTR_MODE | ATTR_CTIME and gets -EPERM.
	u32 valid = static_cast<const inode_attr_change *>(arg)->valid;
	return (valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) ? -EPERM : 0;
}

/* The null file reads as empty and swallows every write whole. */
ssize_t null_file_read(kiocb *, iov_iter *)
{
	return 0;
}

ssize_t null_file_write(kiocb *, iov_iter *from)
{
	size_t n = iov_iter_count(from);
	// The iterator must end up drained to match the returned count: after a 4096-byte write it
	// holds 0 bytes and the caller sees 4096, not a short write.
	iov_iter_advance(from, n);
	return ssize_t(n);
}

/* Nothing in nullfs can be locked. */
int nullfs_no_lock(file *, int, void *)
{
	return -ENOLCK;
}

constexpr file_ops null_file_fops = {.seek = generic_file_llseek,
				     .read_iterator = null_file_read,
				     .write_iterator = null_file_write,
				     .lock = nullfs_no_lock,
				     .whole_file_lock = nullfs_no_lock};

constexpr inode_operations null_file_inode_ops = {.setattr = null_file_setattr};

/* failfs: every question fails. */
dentry *failfs_lookup(inode *, dentry *, unsigned)
{
	return error_ptr<dentry>(-EOPNOTSUPP);
}

int failfs_permission(mnt_idmap *, inode *, int)
{
	return -EOPNOTSUPP;
}

int failfs_getattr(mnt_idmap *, const path *, stat_result *, u32, unsigned)
{
	return -EOPNOTSUPP;
}

int failfs_statfs(dentry *, void *)
{
	return -EOPNOTSUPP;
}

int failfs_weak_revalidate(dentry *, unsigned)
{
	return -EOPNOTSUPP;
}

// Names are built at the end of the buffer. The size counts the closing null, so n is 9: with len
// 16 the text starts at buf + 7 and fills the buffer to its last byte, while len 8 is refused.
char *failfs_dname(dentry *, char *buf, int len)
{
	int n = int(sizeof(FAILFS_NAME));
	if (len < n)
		return error_ptr<char>(-ENAMETOOLONG);
	char *p = buf + len - n;
	memcpy(p, FAILFS_NAME, size_t(n));
	return p;
}

constexpr inode_operations failfs_root_ops = {
    .lookup = failfs_lookup, .permission = failfs_permission, .getattr = failfs_getattr};
constexpr super_block_ops failfs_super_ops = {.fs_statfs = failfs_statfs};
constexpr dentry_ops failfs_dentry_ops = {.weak_revalidate = failfs_weak_revalidate,
					  .dname = failfs_dname};
// Empty, but still a table: file_do_open rejects an inode whose fops pointer is null.
constexpr file_ops failfs_root_fops = {};

int failfs_fill(super_block *sb, fs_context *)
{
	settings_common(sb, FAILFS_MAGIC);
	sb->ops = &failfs_super_ops;
	// Has to come before set_root, because the root dentry takes its operations from this default
	// when it is made.
	set_default_d_op(sb, &failfs_dentry_ops);
	inode *i = root_inode(sb);
	if (i) {
		i->mode = MODE_DIR;
		set_nlink(i, 2);
		i->ops = &failfs_root_ops;
		i->fops = &failfs_root_fops;
		i->flags |= INODE_F_IMMUTABLE;
	}
	return set_root(sb, i);
}

int failfs_get_tree(fs_context *fc)
{
	// One superblock serves every failfs mount, which is what lets failfs_is_root compare
	// superblocks.
	return get_tree_single(fc, failfs_fill);
}

constexpr fs_context_callbacks failfs_context_ops = {.get_tree = failfs_get_tree};

int failfs_context_init(fs_context *fc)
{
	fc->global = true;
	return context_init_common(fc, &failfs_context_ops);
}

} // namespace

fs_type nullfs_fs_type = {.name = "nullfs",
			  .flags = FS_TYPE_NO_NOTIFY,
			  .context_init = nullfs_context_init,
			  .parameters = nullptr,
			  .super_kill = kill_anon_super};
fs_type failfs_fs_type = {.name = "failfs",
			  .flags = 0,
			  .context_init = failfs_context_init,
			  .parameters = nullptr,
			  .super_kill = kill_anon_super};

constinit vfsmount *nullfs_private_mount;
constinit vfsmount *nullfs_file_substitute;

extern "C" {

// Returns an unnamed dentry whose reference belongs to the caller, or an error pointer, never
// null. Inode number 2 keeps the file distinct from the root, which has 1.
dentry *nullfs_make_null_file(super_block *sb)
{
	inode *i = new_inode(sb);
	if (!i)
		return error_ptr<dentry>(-ENOMEM);
	i->ino = 2;
	i->mode = MODE_REG | 0666;
	i->flags |= INODE_F_NOATIME;
	i->ops = &null_file_inode_ops;
	i->fops = &null_file_fops;
	(void)simple_inode_init_ts(i);
	dentry *d = dentry_alloc_anon(sb);
	if (!d) {
		// Until d_instantiate hands the inode to the dentry, this function owns it and must drop
		// it itself.
		iput(i);
		return error_ptr<dentry>(-ENOMEM);
	}
	d_instantiate(d, i);
	return d;
}

void failfs_boot_init(void)
{
	vfsmount *m = kern_mount_type(&failfs_fs_type);
	if (is_error_ptr(m))
		panic("VFS: Failed to create failfs");
	// The saved path holds its own reference on the root dentry, so later users can copy it at any
	// time.
	failfs_root = {m, dentry_get(m->root)};
}

// The caller receives a counted copy and must release it with path_put.
void failfs_root_path_get(path *out)
{
	*out = failfs_root;
	path_get(out);
}

// Compares superblocks rather than mount pointers, so another mount of the same instance also
// matches. A null mount, or a call before failfs_boot_init, gives false.
bool failfs_is_root(const vfsmount *m)
{
	return failfs_root.mnt && m && m->sb == failfs_root.mnt->sb;
}

// Makes no permission check, since failfs_permission would refuse every caller. The reference
// taken here only covers the call and is dropped afterwards.
int failfs_set_pwd(void)
{
	path p;
	failfs_root_path_get(&p);
	task_fs_state_set_pwd(current->fs, &p);
	path_put(&p);
	return 0;
}
}
