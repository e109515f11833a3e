/*
 * Backing devices: field defaults, the no-op device, least registration
 * (ids and the global list; the class device waits for the driver model),
 * lookup from an inode and release. A device still registered when its
 * last reference goes is unregistered first; one still attached to a
 * class device is leaked with a warning rather than freed under its users.
 */
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/page_cache.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* The global device lock: the list, the id cursor. */
constinit spinlock bdi_lock;
list_head bdi_list GUARDED_BY(bdi_lock) = LIST_HEAD_INIT(bdi_list);
u64 bdi_id_cursor GUARDED_BY(bdi_lock);

void wb_init(bdi_writeback_context *wb, backing_dev_info *bdi)
{
	*wb = bdi_writeback_context{};
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	spin_lock_init(&wb->list_lock);
	INIT_LIST_HEAD(&wb->dirty_inodes);
	INIT_LIST_HEAD(&wb->io_inodes);
	INIT_LIST_HEAD(&wb->more_io_inodes);
	INIT_LIST_HEAD(&wb->dirty_time_inodes);
	atomic_set(&wb->writeback_inodes, 0);
	wb->bw_time_stamp = jiffies;
	wb->write_bandwidth = wb->avg_write_bandwidth = BDI_INIT_BANDWIDTH;
	wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = BDI_INIT_BANDWIDTH;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_LIST_HEAD(&wb->bdi_link);
}

} // namespace

extern "C" {

backing_dev_info noop_backing_dev_info;

int bdi_init_fields(backing_dev_info *bdi)
{
	bdi->dev = nullptr;
	atomic_set(&bdi->refs, 1);
	bdi->min_ratio = 0;
	bdi->max_ratio = BDI_RATIO_MAX;
	bdi->max_prop_frac = BDI_MAX_PROP_FRAC;
	INIT_LIST_HEAD(&bdi->list_link);
	INIT_LIST_HEAD(&bdi->wb_list);
	init_waitqueue_head(&bdi->wb_waitq);
	bdi->last_throttle_sleep = jiffies;
	wb_init(&bdi->wb, bdi);
	return prop_share_local_init(&bdi->wb.completions, GFP_KERNEL);
}

backing_dev_info *bdi_allocate(int)
{
	auto *bdi = static_cast<backing_dev_info *>(kzalloc(sizeof(backing_dev_info), GFP_KERNEL));
	if (!bdi)
		return nullptr;
	if (bdi_init_fields(bdi)) {
		kfree(bdi);
		return nullptr;
	}
	bdi->capabilities = BDI_CAP_WRITEBACK;
	bdi->readahead_pages = bdi->io_max_pages = BDI_DEFAULT_RA_PAGES;
	return bdi;
}

int bdi_register_name(backing_dev_info *bdi, const char *name)
{
	if (bdi->wb.state & WB_STATE_REGISTERED)
		return 0;
	if (strscpy(bdi->dev_name, name) < 0)
		return -EINVAL;
	list_add_tail(&bdi->wb.bdi_link, &bdi->wb_list);
	__atomic_fetch_or(&bdi->wb.state, WB_STATE_REGISTERED, __ATOMIC_RELAXED);
	spin_guard guard(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	list_add_tail(&bdi->list_link, &bdi_list);
	return 0;
}

void bdi_unregister_device(backing_dev_info *bdi)
{
	bool listed;
	{
		spin_guard guard(&bdi_lock);
		listed = !list_empty(&bdi->list_link);
		if (listed)
			list_del_init(&bdi->list_link);
	}
	/* Readers of the list are gone after a grace period. */
	if (listed)
		synchronize_rcu();
	if (__atomic_fetch_and(&bdi->wb.state, ~WB_STATE_REGISTERED, __ATOMIC_RELAXED) &
	    WB_STATE_REGISTERED) {
		list_del_init(&bdi->wb.bdi_link);
		WARN_ON(!list_empty(&bdi->wb.work_list));
	}
	bdi->min_ratio = 0;
}

void bdi_put(backing_dev_info *bdi)
{
	if (!atomic_dec_and_test(&bdi->refs))
		return;
	if (WARN_ON_ONCE(bdi->wb.state & WB_STATE_REGISTERED))
		bdi_unregister_device(bdi);
	/* Still attached to a class device: its users may reach it, so keep it. */
	if (WARN_ON_ONCE(bdi->dev))
		return;
	prop_share_local_destroy(&bdi->wb.completions);
	kfree(bdi);
}

backing_dev_info *inode_to_bdi(inode *i)
{
	if (!i || !i->sb || !i->sb->bdi)
		return &noop_backing_dev_info;
	return i->sb->bdi;
}

const char *bdi_dev_name(backing_dev_info *bdi)
{
	if (!bdi || !bdi->dev)
		return "(unknown)";
	return bdi->dev_name;
}

bool mapping_can_writeback(page_cache_mapping *m)
{
	return bdi_can_writeback(inode_to_bdi(m->host));
}

void backing_dev_boot_init(void)
{
	WARN_ON(bdi_init_fields(&noop_backing_dev_info));
}
}
