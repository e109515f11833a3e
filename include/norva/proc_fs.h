/*
 * The process file system: the tree of registered entries (files served by
 * an operations table, a sequence iterator or one show function,
 * directories, links and empty mount points), the inode record every /proc
 * inode lives in, and the calls other components use to add their files.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/kernel.h>
#include <norva/rcupdate.h>
#include <norva/list.h>
#include <norva/rbtree.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/uidgid.h>

#include <norva/fs.h>

struct completion;
struct cred;
struct dentry;
struct file;
struct iov_iter;
struct kiocb;
struct mm_struct;
struct namespace_operations;
struct path;
struct pid;
struct pid_namespace;
struct poll_registration;
struct proc_dir_entry;
struct readdir_context;
struct seq_file;
struct seq_iterator_ops;
struct super_block;
struct task_struct;
struct vm_area_struct;

/* The magic number of a proc super block. */
#define PROC_SUPER_MAGIC 0x9fa0u
/* Entry inode numbers: 0xF0000000 + an id of 0..0x0FFFFFFF. */
#define PROC_DYNAMIC_FIRST 0xF0000000u
#define PROC_DYNAMIC_IDS   0x10000000u
/* The bias added to an entry's in-use count at removal. */
#define PROC_USE_BIAS ((int)0x80000000u)
/* Names up to 23 bytes live in the entry itself. */
#define PROC_INLINE_NAME 24

/* Entry flags. */
constexpr u8 entry_permanent = 0x01;
constexpr u8 entry_has_read_iter = 0x02;
constexpr u8 entry_has_lseek = 0x08;
constexpr u8 entry_force_lookup = 0x80;

/* Bit 0 of an operations table's flags word: the entry is permanent. */
constexpr u32 PROC_OPS_PERMANENT = 0x1;

/* The eleven slots of a file entry's operations. */
struct proc_entry_ops {
	u32 flags;
	int (*open)(inode *i, file *f);
	ssize_t (*read)(file *f, char *buf, size_t count, s64 *pos);
	ssize_t (*read_iter)(kiocb *req, iov_iter *to);
	ssize_t (*write)(file *f, const char *buf, size_t count, s64 *pos);
	s64 (*lseek)(file *f, s64 offset, int whence);
	int (*release)(inode *i, file *f);
	u32 (*poll)(file *f, poll_registration *reg);
	long (*ioctl)(file *f, unsigned cmd, unsigned long arg);
	int (*mmap)(file *f, vm_area_struct *area);
	unsigned long (*find_unmapped_area)(file *f, unsigned long addr, unsigned long len,
					    unsigned long pgoff, unsigned long flags);
};
static_assert(sizeof(proc_entry_ops) == 11 * sizeof(void *));

typedef int (*proc_show_fn)(seq_file *m, void *v);
typedef int (*proc_write_fn)(file *f, char *buf, size_t count);

struct proc_dir_entry {
	atomic_t in_use;
	refcount_t refs;
	list_head openers;
	[[no_unique_address]] spinlock openers_lock;
	completion *unload;
	const inode_operations *iops;
	union {
		const proc_entry_ops *ops;
		const file_ops *dir_fops;
	};
	union {
		const seq_iterator_ops *seq_ops;
		proc_show_fn show;
	};
	proc_write_fn write;
	void *data;
	u32 state_size;
	u32 ino;
	u32 nlink;
	kuid_t uid;
	kgid_t gid;
	s64 size;
	proc_dir_entry *parent;
	rbtree_root children;
	rbtree_node sibling;
	char *name;
	u16 mode;
	u8 flags;
	u8 namelen;
	char inline_name[PROC_INLINE_NAME];
};

/* A per-process link's resolution: the path it names (referenced). */
typedef int (*proc_link_fn)(dentry *d, path *out);
/* A per-process show: (sequence file, the mount's pid namespace, the pid, the task). */
typedef int (*proc_pid_show_fn)(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);

/* The inode of every /proc file. */
struct proc_inode {
	pid *pid;
	unsigned fd;
	union {
		proc_link_fn link;
		proc_pid_show_fn show;
		const void *callback;
	};
	proc_dir_entry *entry;
	void *settings_header;
	void *settings_entry;
	hash_list_node sibling;
	const namespace_operations *ns_ops;
	inode vfs_inode;
};

static inline proc_inode *proc_inode_of(const inode *i)
{
	return record_of(const_cast<inode *>(i), proc_inode, vfs_inode);
}
static inline proc_dir_entry *proc_entry_of(const inode *i)
{
	return proc_inode_of(i)->entry;
}
/* The entry data of an entry inode (its private field). */
static inline void *proc_entry_data(const inode *i)
{
	return i->private_data;
}

/* hidepid modes. */
#define HIDEPID_OFF        0
#define HIDEPID_NO_ACCESS  1
#define HIDEPID_INVISIBLE  2
#define HIDEPID_NOT_PTRACE 4

/* Per mount. */
struct proc_mount_info {
	pid_namespace *pid_ns;
	kgid_t exempt_gid;
	const cred *mounter_cred;
	int hide_pid;
	bool pid_only;
	rcu_callback rcu;
};

static inline proc_mount_info *proc_sb_info(const super_block *sb)
{
	return static_cast<proc_mount_info *>(sb->fs_info);
}

extern "C" {
extern proc_dir_entry proc_root_entry;
extern fs_type proc_fs_type;

/* Creation: the new entry, or null after a warning. */
proc_dir_entry *proc_create_data(const char *name, unsigned mode, proc_dir_entry *parent,
				 const proc_entry_ops *ops, void *data);
proc_dir_entry *proc_create(const char *name, unsigned mode, proc_dir_entry *parent,
			    const proc_entry_ops *ops);
proc_dir_entry *proc_create_seq_private(const char *name, unsigned mode, proc_dir_entry *parent,
					const seq_iterator_ops *ops, u32 state_size, void *data);
proc_dir_entry *proc_create_seq(const char *name, unsigned mode, proc_dir_entry *parent,
				const seq_iterator_ops *ops);
proc_dir_entry *proc_create_single_data(const char *name, unsigned mode, proc_dir_entry *parent,
					proc_show_fn show, void *data);
/*
 * Files of a network namespace's tree (parent is the namespace's root or a
 * directory below it): every open takes a reference on the namespace, and
 * a sequence file's private area of state_size bytes (at least a pointer)
 * starts with the namespace. The new entry, or null.
 */
proc_dir_entry *proc_create_net_data(const char *name, unsigned mode, proc_dir_entry *parent,
				     const seq_iterator_ops *ops, u32 state_size, void *data);
/* The same printed by one show call, whose private value is the namespace. */
proc_dir_entry *proc_net_create_single_show(const char *name, unsigned mode, proc_dir_entry *parent,
					    proc_show_fn show, void *data);
proc_dir_entry *_proc_mkdir(const char *name, unsigned mode, proc_dir_entry *parent, void *data,
			    bool force_lookup);
proc_dir_entry *proc_mkdir_with_data(const char *name, unsigned mode, proc_dir_entry *parent,
				     void *data);
proc_dir_entry *proc_mkdir_mode(const char *name, unsigned mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_make_mount_point(const char *name);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);

void proc_set_size(proc_dir_entry *e, s64 size);
void proc_set_owner(proc_dir_entry *e, kuid_t uid, kgid_t gid);
void proc_entry_make_permanent(proc_dir_entry *e);
int remove_proc_entry(const char *name, proc_dir_entry *parent);
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *e);
proc_dir_entry *proc_entry_get(proc_dir_entry *e);
void proc_entry_put(proc_dir_entry *e);
[[nodiscard]] bool proc_entry_use(proc_dir_entry *e);
void proc_entry_unuse(proc_dir_entry *e);
/* The child named name of dir (a reference), or null. */
proc_dir_entry *proc_entry_find(proc_dir_entry *dir, const char *name, unsigned len);

/* The write operation of entries with a text-write callback. */
[[nodiscard]] ssize_t proc_entry_simple_write(file *f, const char *buf, size_t count, s64 *pos);

/* Tree directories: shared by every entry directory and the root. */
dentry *proc_dir_lookup(inode *dir, dentry *d, unsigned flags);
[[nodiscard]] int proc_dir_readdir(file *f, readdir_context *ctx);

/* The file operations of entry files, chosen by entry_has_read_iter. */
extern const file_ops proc_entry_read_fops;
extern const file_ops proc_entry_iter_fops;
extern const inode_operations proc_dir_iops;
extern const file_ops proc_dir_fops;
extern const inode_operations proc_file_iops;
extern const inode_operations proc_link_iops;

/* Start-up: the caches, the root's fixed entries and the type. */
void proc_root_init(void);
/* The inode of a tree entry; takes over one entry reference (dropped on failure). */
inode *proc_entry_inode(super_block *sb, proc_dir_entry *e);
/* The "proc" mount options applied to a mount's info (fill_super and reconfigure). */

/* Per-process directories. */
#define PROC_NOT_A_NUMBER (~0u)
unsigned proc_name_to_number(const char *name, unsigned len);
dentry *proc_process_lookup(inode *dir, dentry *d, unsigned flags);
[[nodiscard]] int proc_process_list(file *f, readdir_context *ctx);
void proc_process_flush(pid *p);
void proc_pid_owner(task_struct *t, unsigned mode, kuid_t *uid, kgid_t *gid);
bool proc_pid_may_see(const proc_mount_info *info, task_struct *t, int minimum);
/* The address space of the inode's task with a structural reference, null, or an error. */
mm_struct *proc_mem_open(inode *i, unsigned ptrace_mode);
pid *proc_dir_to_pid(file *f);
/* The task of a per-process inode, referenced, or null once it has gone. */
task_struct *proc_inode_task(const inode *i);

/* "proc_mem.force_override=": always, ptrace (the default) or never. */
int proc_mem_force_override_option(char *value);

/* The per-driver files of the terminal layer. */
struct tty_driver;
void proc_tty_driver_add(tty_driver *driver);
void proc_tty_driver_remove(tty_driver *driver);

/* The parents other components register under. */
extern proc_dir_entry *proc_tty_driver_dir;
extern proc_dir_entry *proc_irq_dir;
}
