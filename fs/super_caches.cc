/*
 * The caches of a super block: its dentry and inode LRU lists and the
 * shrinker that splits each scan between them (and the file system's own
 * objects) in proportion to what each holds. Super blocks are made by hand
 * until the mount code allocates them.
 */
#include <norva/backing-dev.h>
#include <norva/errno.h>
#include <norva/fserror.h>
#include <norva/shrinker.h>
#include <norva/string.h>

#include "internal.h"

extern "C" {

// Lets memory reclaim trim a super block through a shrinker whose private_data points back at it.
// The count callback reports how much could go on one node, and the scan callback divides the
// requested work and prunes under a shared umount lock. super_caches_init builds the lists, locks
// and defaults before it registers the shrinker, and super_caches_destroy takes the shrinker away
// before the lists.
long super_shrink_count(shrinker *s, shrink_request *req)
{
	auto *sb = static_cast<super_block *>(s->private_data);
	if (!(load_once(sb->flags) & SB_F_BORN))
		return 0;
	long total = 0;
	if (sb->ops && sb->ops->cached_object_count)
		total += sb->ops->cached_object_count(sb, req);
	total += long(list_lru_count_node(&sb->dentry_lru, req->nid));
	total += long(list_lru_count_node(&sb->inode_lru, req->nid));
	if (!total)
		return SHRINK_RESULT_EMPTY;
	return long(vfs_pressure_ratio((unsigned long)total));
}

long super_shrink_scan(shrinker *s, shrink_request *req)
{
	auto *sb = static_cast<super_block *>(s->private_data);
	// Pruning can call into the file system, so an allocation that forbids this must not get
	// further; its caller may hold file-system locks.
	if (!(req->gfp & __GFP_FS))
		return SHRINK_RESULT_STOP;
	// A try, not a wait: reclaim may be running under a task that already holds umount.
	if (!super_trylock_shared_live(sb))
		return SHRINK_RESULT_STOP;
	long fs_objects = 0;
	if (sb->ops && sb->ops->cached_object_count)
		fs_objects = sb->ops->cached_object_count(sb, req);
	long dentries = long(list_lru_count_node(&sb->dentry_lru, req->nid));
	long inodes = long(list_lru_count_node(&sb->inode_lru, req->nid));
	long total = dentries + inodes + fs_objects;
	// Avoids a division by zero below; each share then comes to 1.
	if (!total)
		total = 1;
	unsigned long scan = req->nr_to_scan;
	// Dividing first keeps scan * count from overflowing, and the final 1 gives small lists a
	// turn. With scan 128 and counts 30, 60 and 10 the shares are 30+8+1=39, 60+16+1=77 and
	// 10+2+1=13, together 129.
	auto share = [&](long count) {
		return (unsigned long)(u64(scan / u64(total)) * u64(count) +
				       u64(scan % u64(total)) * u64(count) / u64(total) + 1);
	};
	unsigned long dentry_share = share(dentries), inode_share = share(inodes);
	unsigned long fs_share = share(fs_objects);

	long freed = 0;
	req->nr_to_scan = dentry_share;
	freed += dentry_prune_sb(sb, req);
	req->nr_to_scan = inode_share;
	freed += inode_cache_prune(sb, req);
	if (fs_objects && sb->ops->cached_object_free) {
		req->nr_to_scan = fs_share;
		freed += sb->ops->cached_object_free(sb, req);
	}
	up_read(&sb->umount);
	return freed;
}

int super_caches_init(super_block *sb, const char *type_name)
{
	shrinker *s = shrinker_alloc(SHRINKER_FLAG_NODE_AWARE | SHRINKER_FLAG_GROUP_AWARE, "sb-%s",
				     type_name);
	if (!s)
		return -ENOMEM;
	s->count = super_shrink_count;
	s->scan = super_shrink_scan;
	s->batch = 1024;
	s->private_data = sb;
	if (list_lru_init(&sb->dentry_lru)) {
		shrinker_free(s);
		return -ENOMEM;
	}
	if (list_lru_init(&sb->inode_lru)) {
		list_lru_destroy(&sb->dentry_lru);
		shrinker_free(s);
		return -ENOMEM;
	}
	sb->cache_shrinker = s;
	// Fields the caller has already filled in are kept; the defaults go into empty ones.
	if (!sb->ops)
		sb->ops = &empty_super_ops;
	if (!sb->bdi)
		sb->bdi = &noop_backing_dev_info;
	if (!sb->user_ns)
		sb->user_ns = &init_user_ns;
	rwsem_init(&sb->umount);
	mutex_init_generic(&sb->rename_mutex);
	spin_lock_init(&sb->inode_list_lock);
	INIT_LIST_HEAD(&sb->inodes);
	spin_lock_init(&sb->writeback_busy_lock);
	INIT_LIST_HEAD(&sb->writeback_busy);
	mutex_init_generic(&sb->sync_mutex);
	sb->writeback_chunk_pages = 1024;
	fserror_sb_init(sb);
	sb->disconnected_roots.first = nullptr;
	if (!sb->id[0])
		(void)sized_strscpy(sb->id, type_name, sizeof(sb->id));
	// Last, because from here on the callbacks can run against sb.
	shrinker_register(s);
	return 0;
}

void super_caches_destroy(super_block *sb)
{
	// Goes first so that no scan walks a list being destroyed.
	shrinker_free(sb->cache_shrinker);
	sb->cache_shrinker = nullptr;
	list_lru_destroy(&sb->dentry_lru);
	list_lru_destroy(&sb->inode_lru);
}
}
