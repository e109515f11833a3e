/*
 * The start-up of the VFS object layer: the dentry and inode hash tables,
 * sized by "dhash_entries=" and "ihash_entries=" and made from boot
 * memory, the "names_cache", "dentry" and "inode_cache" caches, and the
 * character devices' number map. Kept
 * apart from the caches' code so that start-up pulls in only this.
 */
#include <norva/blkdev.h>
#include <norva/buffer_head.h>
#include <norva/bug.h>
#include <norva/do_mounts.h>
#include <norva/fdtable.h>
#include <norva/cdev.h>
#include <norva/kstrtox.h>
#include <norva/mm.h>
#include <norva/mount.h>
#include <norva/mount_calls.h>
#include <norva/pathname.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/task_fs.h>

#include "dcache_internal.h"

namespace
{

constinit unsigned long dhash_entries;
constinit unsigned long ihash_entries;
/* The table of the host tests, which skip the early step. */
constexpr unsigned EARLY_DHASH_ORDER = 10;
hash_list_head early_buckets[1u << EARLY_DHASH_ORDER];

void inode_once(void *obj)
{
	inode_init_once(static_cast<inode *>(obj));
}

} // namespace

/* The constructor of "inode_cache": lists and links empty, never hashed. */
void inode_init_once(inode *i)
{
	*i = inode{};
	INIT_LIST_HEAD(&i->writeback_link);
	INIT_LIST_HEAD(&i->lru_link);
	INIT_LIST_HEAD(&i->sb_link);
	INIT_LIST_HEAD(&i->writeback_wait_link);
	hash_list_node_init(&i->hash_link);
	i->dentry_aliases.first = nullptr;
}

int hash_entries_option(const char *value, unsigned long *entries)
{
	unsigned long n;
	if (!value || kstrtoul(value, 0, &n))
		return 0;
	*entries = n;
	return 1;
}

constinit hash_list_head *dentry_hashtable = early_buckets;
constinit unsigned d_hash_shift = 32 - EARLY_DHASH_ORDER;
hash_list_head in_lookup_hashtable[IN_LOOKUP_BUCKETS];
constinit hash_list_head *inode_hashtable;
constinit unsigned i_hash_shift;
constinit unsigned i_hash_mask;
constinit kmem_cache *inode_cachep;
constinit kmem_cache *dentry_cachep;
constinit kmem_cache *names_cachep;

extern "C" {

int dentry_hash_entries_option(const char *value)
{
	return hash_entries_option(value, &dhash_entries);
}

int inode_hash_entries_option(const char *value)
{
	return hash_entries_option(value, &ihash_entries);
}

void dentry_cache_early_init(void)
{
	unsigned order;
	for (auto &b : in_lookup_hashtable)
		b.first = nullptr;
	dentry_hashtable = static_cast<hash_list_head *>(
	    large_hash_table_alloc("Dentry cache", sizeof(hash_list_head), dhash_entries, 13,
				   HASH_EARLY | HASH_ZERO, &order, nullptr, 0, 0));
	d_hash_shift = 32 - order;
}

void inode_cache_early_init(void)
{
	inode_hashtable = static_cast<hash_list_head *>(
	    large_hash_table_alloc("Inode-cache", sizeof(hash_list_head), ihash_entries, 14,
				   HASH_EARLY | HASH_ZERO, &i_hash_shift, &i_hash_mask, 0, 0));
}

void vfs_caches_early_init(void)
{
	dentry_cache_early_init();
	inode_cache_early_init();
}

void dentry_cache_init(void)
{
	cache_create_args args = {
	    .align = 8,
	    .user_copy_start = u32(__builtin_offsetof(dentry, inline_name)),
	    .user_copy_len = DNAME_INLINE_LEN,
	};
	dentry_cachep = __kmem_cache_create_args("dentry", sizeof(dentry), &args,
						 SLABF_RECLAIMABLE | SLABF_PANIC);
}

void inode_cache_init(void)
{
	cache_create_args args = {.ctor = inode_once};
	inode_cachep = __kmem_cache_create_args("inode_cache", sizeof(inode), &args,
						SLABF_RECLAIMABLE | SLABF_PANIC);
}

void pathname_cache_init(void)
{
	cache_create_args args = {
	    .user_copy_start = u32(__builtin_offsetof(pathname, inline_chars)),
	    .user_copy_len = PATHNAME_INLINE,
	};
	names_cachep = __kmem_cache_create_args("names_cache", sizeof(pathname), &args,
						SLABF_HWALIGN | SLABF_PANIC);
}

void vfs_caches_init(void)
{
	pathname_cache_init();
	dentry_cache_init();
	inode_cache_init();
	mount_caches_init(); /* the first step of the mount start-up */
	file_caches_init();
	file_max_init();
	fd_table_cache_init();
	seq_file_cache_init();
	buffer_cache_startup();
	chrdev_boot_init();
	/* The initial task's empty table, shared or copied by every task made from it. */
	init_task.files = fd_table_new();
	BUG_ON(!init_task.files);
}

void vfs_caches_boot_init(void)
{
	rootfs_kind_choose();
	vfs_caches_init();
	task_fs_cache_init();
	mount_init();
	bdev_cache_init(); /* the internal "bdev" mount: needs the mount start-up */
}

unsigned dentry_hash_buckets(void)
{
	return 1u << (32 - d_hash_shift);
}
}
