/*
 * The "proc" file-system type: its mount options (gid, hidepid, subset,
 * pidns), the per-mount information, the super block with its inode
 * record, and the inodes of tree entries. Every mount gets its own super
 * block; the entry tree is shared by all of them.
 */
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs_attr.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/kstrtox.h>
#include <norva/libfs.h>
#include <norva/namei.h>
#include <norva/page_cache.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>

#include "internal.h"
#include "proc_sysctl_internal.h"

namespace
{

// Turns mount options into a working proc super block and manages the inodes beneath it.
// proc_init_fs_context allocates an options record, proc_parse_option fills it, and
// proc_fill_super builds from it the proc_mount_info that the super block keeps. A remount goes
// through options_apply as well, this time on the existing proc_mount_info. The super block's
// fs_info can hold either record during setup, so proc_kill_sb decides by the magic number which
// one to release. proc_inode_cache_init must run before the first inode is allocated.
constinit kmem_cache *proc_inode_cache;

// These values are both the results of fs_parse and bit numbers in the options mask: OPT_SUBSET is
// 2, so its bit is 4.
enum { OPT_GID, OPT_HIDEPID, OPT_SUBSET, OPT_PIDNS };

const fs_param_entry proc_params[] = {
    {"gid", fs_param_is_u32, OPT_GID, 0, nullptr},
    {"hidepid", fs_param_accept_any, OPT_HIDEPID, 0, nullptr},
    {"subset", fs_param_is_string, OPT_SUBSET, 0, nullptr},
    {"pidns", fs_param_is_file_or_string, OPT_PIDNS, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

/* The mount context's private record. */
struct proc_mount_options {
	// A counted reference, dropped together with the record by proc_free_fc or proc_kill_sb.
	pid_namespace *pid_ns;
	// One bit per option given, which separates an explicit hidepid=0 from no hidepid at all.
	u32 mask;
	int hidepid;
	// The number as typed; options_apply maps it through a user namespace.
	u32 gid;
	bool pid_only;
};

proc_mount_options *options_of(fs_context *fc)
{
	return static_cast<proc_mount_options *>(fc->fs_private);
}

// Runs when the slab cache sets up an object, not at each allocation, so fields that vary per use
// are reset in proc_alloc_inode.
void inode_record_once(void *obj)
{
	auto *pi = static_cast<proc_inode *>(obj);
	inode_init_once(&pi->vfs_inode);
}

inode *proc_alloc_inode(super_block *)
{
	auto *pi = static_cast<proc_inode *>(kmem_cache_alloc_noprof(proc_inode_cache, GFP_KERNEL));
	if (!pi)
		return nullptr;
	// A recycled object still carries its last user's values. The null pid and entry also let
	// proc_free_inode run on an inode that was never filled in.
	pi->pid = nullptr;
	pi->fd = 0;
	pi->callback = nullptr;
	pi->entry = nullptr;
	pi->settings_header = nullptr;
	pi->settings_entry = nullptr;
	hash_list_node_init(&pi->sibling);
	pi->ns_ops = nullptr;
	return &pi->vfs_inode;
}

void proc_free_inode(inode *i)
{
	proc_inode *pi = proc_inode_of(i);
	if (pi->pid)
		put_pid(pi->pid);
	if (pi->entry)
		proc_entry_put(pi->entry);
	kmem_cache_free(proc_inode_cache, pi);
}

// A nonzero answer has an inode evicted when its last reference goes, instead of being kept
// cached.
int proc_drop_inode(inode *)
{
	return 1;
}

void proc_evict_inode(inode *i)
{
	// The page cache must be emptied before clear_inode, which expects an inode without pages.
	truncate_inode_pages_final(&i->data);
	clear_inode(i);
	/* A settings inode leaves its table's list, which would otherwise keep a freed inode. */
	proc_sys_evict_inode(i);
	proc_inode *pi = proc_inode_of(i);
	if (pi->pid) {
		// The pid's list of inodes is guarded by the pid's own lock. The pid cannot vanish here,
		// because its reference is dropped later, in proc_free_inode.
		spin_lock(&pi->pid->inodes_lock);
		hash_list_del_init(&pi->sibling);
		spin_unlock(&pi->pid->inodes_lock);
	}
}

// The reverse of the word table in proc_hidepid_parse. Mode 0 has no word here, so callers must
// test for it first, as proc_show_options does.
const char *hidepid_word(int mode)
{
	switch (mode) {
	case HIDEPID_NO_ACCESS:
		return "noaccess";
	case HIDEPID_INVISIBLE:
		return "invisible";
	case HIDEPID_NOT_PTRACE:
		return "ptraceable";
	default:
		WARN_ONCE(1, "bad hide_pid value: %d\n", mode);
		return "unknown";
	}
}

int proc_show_options(void *seq, dentry *root)
{
	auto *m = static_cast<seq_file *>(seq);
	proc_mount_info *info = proc_sb_info(root->sb);
	// Options at zero are left out. A mount with hide_pid 2 and pid_only set prints
	// ",hidepid=invisible,subset=pid".
	if (info->exempt_gid.val)
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, info->exempt_gid));
	if (info->hide_pid)
		seq_printf(m, ",hidepid=%s", hidepid_word(info->hide_pid));
	if (info->pid_only)
		seq_puts(m, ",subset=pid");
	return 0;
}

constexpr super_block_ops proc_super_ops = {
    .inode_alloc = proc_alloc_inode,
    .inode_free = proc_free_inode,
    .inode_drop_test = proc_drop_inode,
    .inode_evict = proc_evict_inode,
    .fs_statfs = simple_statfs,
    .show_opts = proc_show_options,
};

int parse_hidepid(fs_context *fc, fs_parameter *param, proc_mount_options *o)
{
	// The parameter table accepts any type for hidepid, so the string has to be checked for before
	// it is read.
	if (param->type != FS_VALUE_STRING) {
		fc_error(fc, "proc: unexpected type of hidepid value\n");
		return -EINVAL;
	}
	int mode = proc_hidepid_parse(param->string);
	if (mode < 0) {
		fc_error(fc, "proc: unknown value of hidepid - %s\n", param->string);
		return -EINVAL;
	}
	o->hidepid = mode;
	return 0;
}

int parse_subset(fs_context *fc, fs_parameter *param, proc_mount_options *o)
{
	const char *bad;
	unsigned bad_len;
	int r = proc_subset_parse(param->string, &bad, &bad_len);
	if (r < 0) {
		// The bad item points into the option text and may be followed by more items, hence the
		// explicit length.
		fc_error(fc, "proc: unsupported subset option - %.*s\n", int(bad_len), bad);
		return -EINVAL;
	}
	o->pid_only = r == 1;
	return 0;
}

/*
 * The pid namespace named by a namespace file. No namespace file system
 * exists yet, so no file can name one: every file is refused as not being
 * such a file.
 */
int parse_pidns(fs_context *fc, fs_parameter *param)
{
	if (fc->purpose == FS_CONTEXT_RECONFIGURE) {
		fc_error(fc, "cannot reconfigure pidns for existing procfs");
		return -EBUSY;
	}
	u32 magic = 0;
	if (param->type == FS_VALUE_FILE) {
		if (!param->file) {
			fc_error(fc, "could not get file from pidns argument");
			return -EBADF;
		}
		magic = param->file->f_inode->sb->magic;
	} else {
		path p;
		int err = kern_path(param->string, WALK_FOLLOW, &p);
		if (err) {
			fc_error(fc, "could not get file from pidns argument");
			return err;
		}
		// Read while the path is still held; after path_put the dentry may be gone.
		magic = p.dentry->sb->magic;
		path_put(&p);
	}
	(void)magic;
	fc_error(fc, "pidns argument is not an nsfs file");
	return -EINVAL;
}

int proc_parse_option(fs_context *fc, fs_parameter *param)
{
	fs_param_result result;
	int opt = fs_parse(fc, proc_params, param, &result);
	if (opt < 0)
		return opt;
	proc_mount_options *o = options_of(fc);
	switch (opt) {
	case OPT_GID:
		o->gid = result.uint_32;
		break;
	case OPT_HIDEPID:
		TRY(parse_hidepid(fc, param, o));
		break;
	case OPT_SUBSET:
		TRY(parse_subset(fc, param, o));
		break;
	case OPT_PIDNS:
		TRY(parse_pidns(fc, param));
		break;
	}
	o->mask |= 1u << opt;
	return 0;
}

int options_apply(proc_mount_info *info, fs_context *fc, user_namespace *ns)
{
	proc_mount_options *o = options_of(fc);
	// Tested before anything is written, so a refused remount changes none of the settings.
	// Repeating the current subset value is accepted.
	if (fc->purpose == FS_CONTEXT_RECONFIGURE && (o->mask & (1u << OPT_SUBSET)) &&
	    o->pid_only != info->pid_only) {
		fc_error(fc, "proc: subset=pid cannot be changed\n");
		return -EINVAL;
	}
	if (o->mask & (1u << OPT_GID))
		info->exempt_gid = make_kgid(ns, o->gid);
	if (o->mask & (1u << OPT_HIDEPID))
		info->hide_pid = o->hidepid;
	if (o->mask & (1u << OPT_SUBSET))
		info->pid_only = o->pid_only;
	return 0;
}

// Frees the memory alone; the namespace and credential references were already dropped in
// proc_kill_sb.
void info_free_rcu(rcu_callback *head)
{
	kfree(record_of(head, proc_mount_info, rcu));
}

int proc_fill_super(super_block *sb, fs_context *fc)
{
	auto *info = static_cast<proc_mount_info *>(kzalloc(sizeof(proc_mount_info), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	// On entry fs_info holds the options record. It goes back to the context below, and the new
	// record takes its own namespace reference so that the two can be freed independently.
	proc_mount_options *o = static_cast<proc_mount_options *>(sb->fs_info);
	info->pid_ns = pid_ns_get(o->pid_ns);
	info->mounter_cred = get_cred(fc->cred);
	fc->fs_private = o; /* freed with the context */
	sb->fs_info = info;
	// From here on proc_kill_sb treats fs_info as a proc_mount_info, so the record and its
	// references must be in place first.
	sb->magic = PROC_SUPER_MAGIC;
	TRY(options_apply(info, fc, current_cred()->user_ns));

	sb->iflags |= SB_IF_NOEXEC | SB_IF_NODEV;
	/* Listing a directory never changes its access time; nothing here runs as a program. */
	sb->flags |= SB_F_NODIRATIME | SB_F_NOSUID | SB_F_NOEXEC;
	/* Nothing may be stacked on top. */
	sb->stack_depth = FS_STACK_DEPTH_MAX;
	// Set only at mount time; it stays true to pid_only because options_apply refuses a later
	// change.
	if (info->pid_only)
		sb->iflags |= PROC_SB_IF_PID_ONLY;
	sb->blocksize_bits = 10;
	sb->ops = &proc_super_ops;
	sb->time_gran = 1;
	sb->maxbytes = SIMPLE_MAX_BYTES;

	// The extra entry reference passes to the inode, or is dropped by proc_entry_inode if that
	// fails.
	inode *root = proc_entry_inode(sb, proc_entry_get(&proc_root_entry));
	if (!root) {
		_printk(KERN_ERR "proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	// d_make_root consumes the inode even when it fails, so no release is needed below.
	sb->root = d_make_root(root);
	if (!sb->root) {
		_printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	return proc_self_links_make(sb);
}

int proc_get_tree(fs_context *fc)
{
	return get_tree_nodev(fc, proc_fill_super);
}

// Only options named in this remount have their mask bits set; the others keep their present
// values.
int proc_reconfigure(fs_context *fc)
{
	super_block *sb = fc->root->sb;
	return options_apply(proc_sb_info(sb), fc, current_cred()->user_ns);
}

void proc_free_fc(fs_context *fc)
{
	proc_mount_options *o = options_of(fc);
	// There is no record when a super block has taken it over.
	if (!o)
		return;
	if (o->pid_ns)
		put_pid_ns(o->pid_ns);
	kfree(o);
}

constexpr fs_context_callbacks proc_context_ops = {
    .free = proc_free_fc,
    .dup = nullptr,
    .parse_option = proc_parse_option,
    .parse_monolithic = nullptr,
    .get_tree = proc_get_tree,
    .reconfigure = proc_reconfigure,
};

int proc_init_fs_context(fs_context *fc)
{
	auto *o =
	    static_cast<proc_mount_options *>(kzalloc(sizeof(proc_mount_options), GFP_KERNEL));
	if (!o)
		return -ENOMEM;
	o->pid_ns = pid_ns_get(task_active_pid_ns(get_current()));
	// The context's user namespace is replaced by the one owning the pid namespace, so the old
	// reference is dropped first.
	if (fc->user_ns)
		user_ns_put(fc->user_ns);
	fc->user_ns = user_ns_get(o->pid_ns->user_ns);
	fc->fs_private = o;
	fc->ops = &proc_context_ops;
	return 0;
}

void proc_kill_sb(super_block *sb)
{
	// Both values are read before kill_anon_super, after which sb may no longer exist. The record
	// itself must outlive that call, since the teardown still works on the mount's inodes.
	void *fs_info = sb->fs_info;
	bool installed = sb->magic == PROC_SUPER_MAGIC;
	kill_anon_super(sb);
	if (!installed) {
		auto *o = static_cast<proc_mount_options *>(fs_info);
		if (o) {
			put_pid_ns(o->pid_ns);
			kfree(o);
		}
		return;
	}
	auto *info = static_cast<proc_mount_info *>(fs_info);
	put_pid_ns(info->pid_ns);
	cred_ref_drop(info->mounter_cred);
	// Readers under RCU may still hold the record, so its memory waits for a grace period.
	call_rcu(&info->rcu, info_free_rcu);
}

} // namespace

fs_type proc_fs_type = {
    .name = "proc",
    .flags = FS_TYPE_USERNS_MOUNT | FS_TYPE_PROC_MARK | FS_TYPE_USERNS_VISIBLE,
    .context_init = proc_init_fs_context,
    .parameters = proc_params,
    .super_kill = proc_kill_sb,
};
static_assert(FS_TYPE_USERNS_MOUNT + FS_TYPE_PROC_MARK + FS_TYPE_USERNS_VISIBLE == 0x218);

extern "C" {

void proc_inode_cache_init(void)
{
	cache_create_args args = {.ctor = inode_record_once};
	// With SLABF_PANIC a failure stops the boot, so the result needs no check.
	proc_inode_cache = __kmem_cache_create_args("proc_inode_cache", sizeof(proc_inode), &args,
						    SLABF_RECLAIMABLE | SLABF_PANIC);
}

int proc_hidepid_parse(const char *text)
{
	unsigned v;
	// Text that parses as a number never reaches the words: "3" is refused at once. Base 0 also
	// admits forms such as "0x2".
	if (!kstrtouint(text, 0, &v))
		return v == 0 || v == 1 || v == 2 || v == 4 ? int(v) : -EINVAL;
	static constexpr const char *words[] = {"off", "noaccess", "invisible", nullptr,
						"ptraceable"};
	// The index is the mode, so "ptraceable" gives 4; the null at 3 keeps the unused mode from
	// matching.
	for (int i = 0; i < 5; i++)
		if (words[i] && !KLIBC(strcmp)(text, words[i]))
			return i;
	return -EINVAL;
}

// Empty items are skipped: "" gives 0 and "pid,,pid" gives 1. For "pid,net" the result is -EINVAL,
// with *bad at "net" and *bad_len 3. Both outputs are untouched on success.
int proc_subset_parse(const char *text, const char **bad, unsigned *bad_len)
{
	int pid_only = 0;
	for (const char *p = text; *p;) {
		const char *end = KLIBC(strchrnul)(p, ',');
		unsigned len = unsigned(end - p);
		if (len == 3 && !KLIBC(memcmp)(p, "pid", 3)) {
			pid_only = 1;
		} else if (len) {
			*bad = p;
			*bad_len = len;
			return -EINVAL;
		}
		// Steps over a comma but stays on the terminating zero, which ends the loop.
		p = *end ? end + 1 : end;
	}
	return pid_only;
}

inode *proc_new_inode(super_block *sb)
{
	return new_inode(sb);
}

// Takes over the caller's reference on e: the inode keeps it until proc_free_inode, and a failed
// allocation drops it here.
inode *proc_entry_inode(super_block *sb, proc_dir_entry *e)
{
	inode *i = new_inode(sb);
	if (!i) {
		proc_entry_put(e);
		return nullptr;
	}
	proc_inode_of(i)->entry = e;
	i->private_data = e->data;
	i->ino = e->ino;
	(void)simple_inode_init_ts(i);
	// A directory entry without inode operations becomes a permanently empty directory, whose
	// operations come from the library helper.
	if (mode_is_dir(e->mode) && !e->iops) {
		i->mode = e->mode;
		simple_make_empty_dir_inode(i);
		return i;
	}
	if (e->mode) {
		i->mode = e->mode;
		i->uid = e->uid;
		i->gid = e->gid;
	}
	if (e->size)
		i->size = e->size;
	// A zero count leaves the link count that new_inode set.
	if (e->nlink)
		set_nlink(i, e->nlink);
	i->ops = e->iops;
	if (mode_is_reg(e->mode))
		i->fops = (e->flags & entry_has_read_iter) ? &proc_entry_iter_fops
							   : &proc_entry_read_fops;
	else if (mode_is_dir(e->mode))
		i->fops = e->dir_fops;
	return i;
}
}
