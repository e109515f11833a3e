/*
 * What the parts of the process file system share and nobody else sees:
 * the tree lock, the root's tables, the per-process rows and the helpers
 * of the per-process files.
 */
#pragma once

#include <norva/fs.h>
#include <norva/proc_fs.h>
#include <norva/rwsem.h>
#include <norva/types.h>

struct dentry_ops;
struct fs_context;
struct mm_struct;
struct readdir_context;
struct seq_file;
struct task_struct;

/* The internal super-block flag of a pid-only mount. */
#define PROC_SB_IF_PID_ONLY 0x10u

extern "C" {
extern rwsem proc_tree_lock;
extern const inode_operations proc_root_iops;
extern const file_ops proc_root_fops;

void proc_entry_caches_init(void);
/* Lists a tree directory: 1 at the end, 0 when the reader took no more. */
int proc_tree_list(file *f, readdir_context *ctx);
/* Lookup and listing of an entry's children, whatever directory inode shows them. */
dentry *proc_entry_child_lookup(inode *dir, proc_dir_entry *parent, dentry *d);
int proc_entry_children_list(file *f, proc_dir_entry *de, readdir_context *ctx);
/*
 * A regular file entry in two steps, for creators with operations of their
 * own: the entry checked and allocated (*parent resolved), then filled by
 * the caller and registered (null on failure, the entry then freed).
 */
proc_dir_entry *proc_file_entry_prepare(const char *name, unsigned mode, proc_dir_entry **parent);
proc_dir_entry *proc_entry_register(proc_dir_entry *parent, proc_dir_entry *e);
/*
 * A directory entry with the forced-lookup flag that is linked nowhere
 * (no inode number; parent only names where it hangs); freed with
 * proc_entry_put. Null on failure.
 */
proc_dir_entry *proc_dir_entry_detached(const char *name, proc_dir_entry *parent, void *data);

/* The per-namespace network trees: /proc/<pid>/net and the start-up. */
extern const inode_operations proc_net_dir_iops;
extern const file_ops proc_net_dir_fops;
void proc_net_init(void);
/* The network namespace a process directory shows on this mount (a live reference), or null. */
struct net_namespace *proc_net_of_task(const proc_mount_info *info, task_struct *t);

/* An inode number from the entry allocator (the two root links take theirs at start-up). */
int proc_ino_alloc(void);

/* The inode record's cache and the mount start-up. */
void proc_inode_cache_init(void);
/* A bare inode of the super block (a proc_inode, zeroed). */
inode *proc_new_inode(super_block *sb);

/* The hidepid value of an option text: the mode, or -EINVAL. */
int proc_hidepid_parse(const char *text);
/* The subset list: 1 pid only, 0 none; -EINVAL naming the bad item in *bad. */
int proc_subset_parse(const char *text, const char **bad, unsigned *bad_len);

/* Per-process start-up: the link counts of the two directory kinds. */
void proc_pid_tables_init(void);
extern u32 proc_pid_dir_nlink, proc_tid_dir_nlink;
/* Inode numbers of the two root links. */
extern u32 proc_self_ino, proc_thread_self_ino;
int proc_self_links_make(super_block *sb);

/* The cache-filling emit of the process directories. */
typedef dentry *(*proc_instantiate_fn)(dentry *d, task_struct *t, const void *ptr);
bool proc_emit_cached(file *f, readdir_context *ctx, const char *name, unsigned len,
		      proc_instantiate_fn instantiate, task_struct *t, const void *ptr);
/* A per-process inode of the given mode, owned by the ownership rule; null on failure. */
inode *proc_process_inode(super_block *sb, task_struct *t, unsigned mode);
extern const dentry_ops proc_pid_dentry_ops;
int proc_pid_setattr(mnt_idmap *idmap, dentry *d, void *change);
/* Refreshes an inode's owner from its task. */
void proc_pid_refresh_owner(inode *i, task_struct *t);
/*
 * Holds t's exec-update lock for reading (a fatal signal ends the wait) once
 * the caller has ptrace access in mode with its file-system ids, so that an
 * exec cannot change what the check approved: 0, the wait's error, or denied
 * with the lock released. proc_exec_unlock releases it.
 */
int proc_exec_lock_checked(task_struct *t, unsigned mode, int denied);
void proc_exec_unlock(task_struct *t);
/* The link operations of the per-process links (cwd, root, exe, fd). */
extern const inode_operations proc_pid_link_iops;

/* Descriptor directories. */
extern const inode_operations proc_fd_iops;
extern const file_ops proc_fd_fops;
extern const inode_operations proc_fdinfo_iops;
extern const file_ops proc_fdinfo_fops;
int proc_fd_permission(mnt_idmap *idmap, inode *i, int mask);

/* The per-process files' tables (their rows name them). */
extern const file_ops proc_maps_fops, proc_smaps_fops, proc_smaps_rollup_fops, proc_clear_refs_fops,
    proc_pagemap_fops, proc_environ_fops, proc_auxv_fops, proc_cmdline_fops, proc_mem_fops,
    proc_comm_fops, proc_sched_fops, proc_timens_offsets_fops, proc_timerslack_fops,
    proc_oom_adj_fops, proc_oom_score_adj_fops, proc_coredump_filter_fops, proc_uid_map_fops,
    proc_gid_map_fops, proc_projid_map_fops, proc_setgroups_fops, proc_map_files_fops,
    proc_ns_dir_fops, proc_absent_fops;
extern const inode_operations proc_map_files_iops, proc_ns_dir_iops, proc_comm_iops;
extern const file_ops proc_pid_show_fops;

int proc_status_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_stat_show_process(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_stat_show_thread(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_statm_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_limits_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_personality_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_syscall_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_wchan_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_stack_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_cgroup_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_oom_score_show(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_io_show_process(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);
int proc_io_show_thread(seq_file *m, pid_namespace *ns, pid *p, task_struct *t);

/* The task name as status (escaped) or stat and comm show it. */
void proc_name_text(seq_file *m, task_struct *t, bool escape);

/* The system-wide files and the tables of /proc/irq. */
void proc_system_files_init(void);
void proc_tty_lists_init(void);
void proc_kernel_files_init(void);

/* A user reference on an address space that is still alive. */
bool proc_mm_get_user(mm_struct *mm);
/* The query record of size bytes into record (104 bytes, zero-extended): 0, -E2BIG, -EINVAL. */
int proc_query_record_copy(void *record, const char *user, u64 size);

/* The page-map file's scan command: its argument, its regions and their bookkeeping. */
struct pagemap_scan_args {
	u64 size, flags, start, end, walk_end, vec, vec_len, max_pages, category_inverted,
	    category_mask, category_anyof_mask, return_mask;
};
static_assert(sizeof(pagemap_scan_args) == 96);
static_assert(__builtin_offsetof(pagemap_scan_args, walk_end) == 32);
struct scan_region {
	u64 start, end, categories;
};
static_assert(sizeof(scan_region) == 24);
constexpr unsigned PAGEMAP_SCAN = 0xc0606610u;
constexpr u64 PAGEMAP_SCAN_WP_MATCHING = 0x1, PAGEMAP_SCAN_WP_ASYNC_ONLY = 0x2;
constexpr u64 PAGE_IS_WPALLOWED = 0x1, PAGE_IS_WRITTEN = 0x2, PAGE_IS_FILE = 0x4,
	      PAGE_IS_PRESENT = 0x8, PAGE_IS_SWAPPED = 0x10, PAGE_IS_PFNZERO = 0x20,
	      PAGE_IS_GUARD = 0x100;
/* A walk step's answer when the regions or the page limit are used up. */
constexpr int SCAN_FULL = 1;
struct pagemap_scan_state {
	pagemap_scan_args args;
	scan_region *regions; /* the internal buffer; the current region is regions[index] */
	unsigned capacity, index;
	u64 vec_left, found, max_pages, interest, walk_end, written;
};
/* The argument's checks in order: 0, -EINVAL or -EFAULT. */
int pagemap_scan_check(const pagemap_scan_args *a);
void pagemap_scan_state_init(pagemap_scan_state *s, const pagemap_scan_args *a, scan_region *buffer,
			     unsigned capacity);
/* Whether pages of these categories are of interest. */
bool pagemap_scan_wanted(const pagemap_scan_state *s, u64 categories);
/* An area by its flags: 0 walk it, 1 skip it, -EPERM. */
int pagemap_scan_area_test(const pagemap_scan_state *s, unsigned long area_flags);
/* Records [addr, *end): 0, or SCAN_FULL with *end cut back to what was recorded. */
int pagemap_scan_record(pagemap_scan_state *s, u64 categories, unsigned long addr,
			unsigned long *end);
/* Regions filled in the buffer, and the start afresh after flushed of them were copied out. */
unsigned pagemap_scan_filled(const pagemap_scan_state *s);
void pagemap_scan_buffer_reset(pagemap_scan_state *s, unsigned flushed);
/* The whole command on an address space (a structural reference): regions written or an error. */
long pagemap_scan_run(mm_struct *mm, unsigned long arg);
/* Seeks from the start or the current position only; any position is accepted. */
s64 proc_position_lseek(file *f, s64 offset, int whence);

/* Pure helpers with their own tests. */
/* One load average in "%lu.%02lu" form into buf (at least 16 bytes). */
void proc_loadavg_text(char *buf, unsigned long value);
/* A strict "%lx-%lx" name: 0 and the two numbers, or -ENOENT. */
int proc_map_files_name_parse(const char *name, unsigned len, unsigned long *start,
			      unsigned long *end);
}
