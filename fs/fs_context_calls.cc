/*
 * The file-system configuration calls: a mount context held through an
 * "[fscontext]" descriptor, opened for a new mount of a type (430) or for
 * reconfiguring a mounted tree (433), fed parameters and told to create
 * or reconfigure (431); reading the descriptor returns its messages one
 * at a time.
 */
#include <norva/anon_inodes.h>
#include <norva/capability.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/fs_context.h>
#include <norva/mm_helpers.h>
#include <norva/mnt_namespace.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/namei.h>
#include <norva/nsproxy.h>
#include <norva/pathname.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

// Drives a mount context through its phases by way of a descriptor. The open and pick calls create
// a context in a parameter phase and pass it to fscontext_install, after which the file owns it
// and its release puts it. The configure call copies its arguments from user memory first, then
// takes config_lock and, under it, checks the phase and parses a parameter or runs a command.
// Reads take the same lock to remove a message from the ring. A create or reconfigure that fails
// once under way leaves FS_CONTEXT_FAILED, which the commands here refuse.
constexpr u32 FSOPEN_CLOEXEC = 0x1;
constexpr u32 FSPICK_CLOEXEC = 0x1, FSPICK_NOFOLLOW = 0x2, FSPICK_NO_AUTOMOUNT = 0x4,
	      FSPICK_EMPTY_PATH = 0x8;
constexpr u32 O_CLOEXEC_FLAG = 0x80000, O_RDWR_FLAG = 0x2;
constexpr unsigned CMD_FLAG = 0, CMD_STRING = 1, CMD_BINARY = 2, CMD_PATH = 3, CMD_PATH_EMPTY = 4,
		   CMD_FD = 5, CMD_CREATE = 6, CMD_RECONFIGURE = 7, CMD_CREATE_EXCL = 8;
constexpr long KEY_MAX = 256, BLOB_MAX = 1048576;

// The capability is checked in the user namespace that owns the caller's mount namespace. A task
// without an nsproxy is judged against the initial one.
bool mount_allowed(void)
{
	const nsproxy *own = current->nsproxy;
	mnt_namespace *ns = own ? own->mnt_ns : &init_mnt_ns;
	return ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

// Returns one whole message per read and ignores the file offset. An empty or absent ring gives
// -ENODATA.
ssize_t fscontext_read(file *f, char *buf, size_t len, s64 *)
{
	auto *fc = static_cast<fs_context *>(f->private_data);
	if (mutex_lock_interruptible(&fc->config_lock))
		return -EINTR;
	fs_context_log *log = fc->log.log;
	if (!log || log->head == log->tail) {
		mutex_unlock(&fc->config_lock);
		return -ENODATA;
	}
	// Looks before taking, so a buffer that is too small gets -EMSGSIZE and the message stays for
	// a retry. The length leaves out the terminator.
	const char *oldest = log->buffer[log->tail % FS_CONTEXT_LOG_SLOTS];
	size_t n = strlen(oldest);
	if (n > len) {
		mutex_unlock(&fc->config_lock);
		return -EMSGSIZE;
	}
	bool allocated;
	char *text = fs_context_log_take(log, &allocated);
	// The text has left the ring and belongs to this call, so the copy to user memory can run
	// without the lock.
	mutex_unlock(&fc->config_lock);
	ssize_t ret = _copy_to_user(buf, text, n) ? -EFAULT : ssize_t(n);
	if (allocated)
		kfree(text);
	return ret;
}

int fscontext_release(inode *, file *f)
{
	if (auto *fc = static_cast<fs_context *>(f->private_data))
		put_fs_context(fc);
	return 0;
}

/* A descriptor for a context with a fresh log; the context is put on any failure. */
long fscontext_install(fs_context *fc, bool cloexec)
{
	int err = fs_context_log_create(fc);
	if (!err) {
		int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc,
					  O_RDWR_FLAG | (cloexec ? O_CLOEXEC_FLAG : 0));
		// The descriptor owns the context from here on, and fscontext_release will put it.
		if (fd >= 0)
			return fd;
		err = fd;
	}
	put_fs_context(fc);
	return err;
}

/* After a reconfigure: the type's set-up runs again before the next command. */
int fs_context_reinit_after_clean(fs_context *fc)
{
	// fs_context_clean dropped the type's private state, so it must be built again before
	// parameters can be parsed.
	int err = fc->type->context_init(fc);
	if (err) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

// Runs under config_lock. A refusal for lack of capability comes before the phase changes, so the
// context still accepts parameters and another attempt.
int fs_context_cmd_create(fs_context *fc, bool exclusive) NO_THREAD_SAFETY_ANALYSIS
{
	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!super_mount_capable(fc))
		return -EPERM;
	fc->phase = FS_CONTEXT_CREATING;
	fc->exclusive = exclusive;
	int err = vfs_get_tree(fc);
	if (err) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	// vfs_get_tree returns with the umount lock held for writing. The context's own root reference
	// is enough to keep the tree until it is mounted.
	up_write(&fc->root->sb->umount);
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

// Unlike create, a refused capability check comes after the phase has moved, so it ends in
// FS_CONTEXT_FAILED.
int fs_context_cmd_reconfigure(fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;
	super_block *sb = fc->root->sb;
	if (!ns_capable(sb->user_ns, CAP_SYS_ADMIN)) {
		fc->phase = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	down_write(&sb->umount);
	int err = super_reconfigure(fc);
	up_write(&sb->umount);
	if (err) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	// Leaves the phase at FS_CONTEXT_AWAITING_RECONF; the type's set-up is put off until the next
	// configure call.
	fs_context_clean(fc);
	return 0;
}

} // namespace

extern "C" {

const file_ops fscontext_fops = {
    .read = fscontext_read,
    .release = fscontext_release,
};

long fs_context_open_call(const char *type_name, unsigned flags)
{
	if (!mount_allowed())
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	char *name = strndup_user(type_name, 4096);
	if (is_error_ptr(name))
		return ptr_error(name);
	fs_type *type = fs_type_find(name);
	kfree(name);
	if (!type)
		return -ENODEV;
	fs_context *fc = fs_context_new_for_mount(type, 0);
	// The context took its own reference on the type, so the one from the lookup is dropped
	// whether or not creation worked.
	fs_type_put(type);
	if (is_error_ptr(fc))
		return ptr_error(fc);
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	return fscontext_install(fc, flags & FSOPEN_CLOEXEC);
}

long fs_context_pick_call(int dirfd, const char *user_path, unsigned flags)
{
	if (!mount_allowed())
		return -EPERM;
	// 0xf is the four FSPICK bits together: 1 + 2 + 4 + 8.
	if (flags & ~0xfu)
		return -EINVAL;
	unsigned walk = 0;
	// The first two flags switch a default off, so their walk bits are set when the flag is
	// absent; FSPICK_EMPTY_PATH adds its bit directly.
	if (!(flags & FSPICK_NOFOLLOW))
		walk |= WALK_FOLLOW;
	if (!(flags & FSPICK_NO_AUTOMOUNT))
		walk |= WALK_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		walk |= WALK_EMPTY;
	path p;
	TRY(user_path_at(dirfd, user_path, walk, &p));
	long ret;
	// The path must name the root of a mount; a directory further inside it is refused.
	if (p.dentry != p.mnt->root) {
		ret = -EINVAL;
	} else {
		fs_context *fc = fs_context_new_for_reconfigure(p.dentry, 0, 0);
		if (is_error_ptr(fc)) {
			ret = ptr_error(fc);
		} else {
			fc->phase = FS_CONTEXT_RECONF_PARAMS;
			ret = fscontext_install(fc, flags & FSPICK_CLOEXEC);
		}
	}
	// Needed on both branches: a context that was created holds its own reference on the root
	// dentry.
	path_put(&p);
	return ret;
}

long fs_context_configure_call(int fd, unsigned cmd, const char *user_key, const void *value,
			       int aux)
{
	if (fd < 0)
		return -EINVAL;
	if (cmd > CMD_CREATE_EXCL)
		return -EOPNOTSUPP;
	// Argument shapes are checked before the descriptor is looked up, so a malformed call gets
	// -EINVAL even when fd is not open. The default branch is for create and reconfigure, which
	// take no arguments.
	switch (cmd) {
	case CMD_FLAG:
		if (!user_key || value || aux)
			return -EINVAL;
		break;
	case CMD_STRING:
		if (!user_key || !value || aux)
			return -EINVAL;
		break;
	case CMD_BINARY:
		if (!user_key || !value || aux <= 0 || aux > BLOB_MAX)
			return -EINVAL;
		break;
	case CMD_PATH:
	case CMD_PATH_EMPTY:
		if (!user_key || !value || (aux != WALK_AT_CWD && aux < 0))
			return -EINVAL;
		break;
	case CMD_FD:
		if (!user_key || value || aux < 0)
			return -EINVAL;
		break;
	default:
		if (user_key || value || aux)
			return -EINVAL;
		break;
	}
	fd_ref ref = fdget(u32(fd));
	file *f = fd_ref_file(ref);
	if (!f)
		return -EBADF;
	long ret = 0;
	fs_parameter param = {};
	param.dirfd = aux;
	char *key = nullptr;
	// The operations table identifies the file; private_data may be read as a context after this
	// test and not before.
	if (f->ops != &fscontext_fops) {
		ret = -EINVAL;
		goto out;
	}
	if (user_key) {
		key = strndup_user(user_key, KEY_MAX);
		if (is_error_ptr(key)) {
			ret = ptr_error(key);
			// An error pointer must not reach the kfree at the end. The values below are nulled
			// for the same reason.
			key = nullptr;
			goto out;
		}
		param.key = key;
	}
	switch (cmd) {
	case CMD_FLAG:
		param.type = FS_VALUE_FLAG;
		break;
	case CMD_STRING:
		param.type = FS_VALUE_STRING;
		param.string = strndup_user(static_cast<const char *>(value), KEY_MAX);
		if (is_error_ptr(param.string)) {
			ret = ptr_error(param.string);
			param.string = nullptr;
			goto out;
		}
		param.size = u32(strlen(param.string));
		break;
	case CMD_BINARY:
		param.type = FS_VALUE_BLOB;
		param.blob = memdup_user_nul(value, size_t(aux));
		if (is_error_ptr(param.blob)) {
			ret = ptr_error(param.blob);
			param.blob = nullptr;
			goto out;
		}
		param.size = u32(aux);
		break;
	case CMD_PATH:
	case CMD_PATH_EMPTY:
		param.type = FS_VALUE_PATH;
		param.name = pathname_from_user_flags(static_cast<const char *>(value),
						      cmd == CMD_PATH_EMPTY ? WALK_EMPTY : 0);
		if (is_error_ptr(param.name)) {
			ret = ptr_error(param.name);
			param.name = nullptr;
			goto out;
		}
		param.size = u32(strlen(param.name->chars));
		break;
	case CMD_FD:
		param.type = FS_VALUE_FILE;
		param.file = fget_raw(u32(aux));
		if (!param.file) {
			ret = -EBADF;
			goto out;
		}
		break;
	default:
		break;
	}
	{
		auto *fc = static_cast<fs_context *>(f->private_data);
		// Taken after the copies from user memory, so a slow page fault there does not hold up
		// other users of the context.
		if (mutex_lock_interruptible(&fc->config_lock)) {
			ret = -EINTR;
			goto out;
		}
		// This happens for any command. A create then finds FS_CONTEXT_RECONF_PARAMS and gets
		// -EBUSY.
		if (fc->phase == FS_CONTEXT_AWAITING_RECONF)
			ret = fs_context_reinit_after_clean(fc);
		if (!ret) {
			switch (cmd) {
			case CMD_CREATE:
			case CMD_CREATE_EXCL:
				ret = fs_context_cmd_create(fc, cmd == CMD_CREATE_EXCL);
				break;
			case CMD_RECONFIGURE:
				ret = fs_context_cmd_reconfigure(fc);
				break;
			default:
				if (fc->phase != FS_CONTEXT_CREATE_PARAMS &&
				    fc->phase != FS_CONTEXT_RECONF_PARAMS)
					ret = -EBUSY;
				else
					ret = fs_context_parse_param(fc, &param);
				break;
			}
		}
		mutex_unlock(&fc->config_lock);
	}
out:
	// Frees what the record still holds. A handler that keeps a value must null it, as
	// fs_context_parse_source does with the string.
	switch (param.type) {
	case FS_VALUE_STRING:
		kfree(param.string);
		break;
	case FS_VALUE_BLOB:
		kfree(param.blob);
		break;
	case FS_VALUE_PATH:
		pathname_put(param.name);
		break;
	case FS_VALUE_FILE:
		if (param.file)
			fput(param.file);
		break;
	default:
		break;
	}
	kfree(key);
	fd_ref_release(ref);
	return ret;
}
}
