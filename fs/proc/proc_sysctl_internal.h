/*
 * What the settings tree shares with its /proc/sys files and the
 * command-line settings: the lock, header use counts, lookups and the
 * permission rule of an entry.
 */
#pragma once

#include <norva/fs.h>
#include <norva/spinlock.h>
#include <norva/sysctl.h>

extern "C" {
extern spinlock sysctl_lock;

/* Prints the path of dir, each ancestor's name with "/" behind, from the top (a continuation). */
void sysctl_print_dir(sysctl_directory *dir);
/* Drops a registration reference (the lock held); the last one removes and waits. */
void sysctl_drop_registration(sysctl_table_header *header);
/* Drops a memory reference (an evicted inode's); the last frees the header. */
void sysctl_head_mem_put(sysctl_table_header *head);
/* One running access: false when the header is going away. */
[[nodiscard]] bool sysctl_head_use(sysctl_table_header *head);
void sysctl_head_unuse(sysctl_table_header *head);
bool sysctl_head_removing(const sysctl_table_header *head);
sysctl_set *sysctl_set_for_caller(sysctl_root *root);
sysctl_directory *sysctl_shared_top(void);
/* The entry name in dir, links followed into the caller's set, its header in use; or null. */
const sysctl_table_entry *sysctl_lookup_in(sysctl_directory *dir, const char *name, size_t len,
					   sysctl_table_header **phead);
/* The entry at a slash-separated path of the shared set, its header in use; or null. */
const sysctl_table_entry *sysctl_walk(const char *path, sysctl_table_header **phead);
/* The mode to check: the root's callback or the entry's own. */
int sysctl_entry_mode(sysctl_table_header *head, const sysctl_table_entry *e);
/* 0, or -EACCES when the caller's class lacks a requested read, write or execute bit. */
int sysctl_permission_check(sysctl_table_header *head, const sysctl_table_entry *e, int mask);
/* Where the bytes of one read or write come from and go to: false on a short copy. */
struct sysctl_transfer {
	bool (*copy_in)(void *arg, char *to, size_t count);
	bool (*copy_out)(void *arg, const char *from, size_t count);
	void *arg;
};
/* The read or write of an entry (sysctl_entry_rw's rules) through io. */
[[nodiscard]] ssize_t sysctl_entry_transfer(sysctl_table_header *head,
					    const sysctl_table_entry *entry, size_t count, s64 *pos,
					    bool write, const sysctl_transfer *io);
/* Drops the cached dentries of the header's /proc inodes. */
void sysctl_inodes_invalidate(sysctl_table_header *head);
/* The directory whose own header head is. */
sysctl_directory *sysctl_dir_of(sysctl_table_header *head);
/*
 * The entries of dir in tree order, those of headers going away skipped:
 * each returned with its header in use (*phead); the next call releases it.
 */
const sysctl_table_entry *sysctl_first_entry(sysctl_directory *dir, sysctl_table_header **phead);
const sysctl_table_entry *sysctl_next_entry(const sysctl_table_entry *e,
					    sysctl_table_header **phead);

/*
 * The /proc/sys operations: the process file system gives its "sys"
 * directory the directory pair (with null private data) and passes every
 * inode it evicts to proc_sys_evict_inode, which lets go of the tree's own.
 */
extern const inode_operations proc_sys_dir_iops, proc_sys_file_iops;
extern const file_ops proc_sys_dir_fops, proc_sys_file_fops;
void proc_sys_evict_inode(inode *i);
}
