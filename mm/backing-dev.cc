/*
 * Backing devices: field defaults, the no-op device, registration (ids,
 * the global list and a device of class "bdi" with a file per tunable),
 * lookup from an inode and release. A device still registered when its
 * last reference goes is unregistered first; one still attached to a
 * class device is leaked with a warning rather than freed under its users.
 */
#include <asm/page.h>
#include <norva/backing-dev.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/init.h>
#include <norva/kstrtox.h>
#include <norva/sysfs.h>
#include <norva/workqueue.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/page_cache.h>
#include <norva/rcupdate.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/writeback.h>

#include "page-writeback_internal.h"

namespace
{

/* The global device lock: the list, the id cursor, the ratios and capabilities. */
constinit spinlock bdi_lock;
// Devices are appended in the order they register. A device outside the list has a list_link
// pointing at itself, which is how bdi_unregister_device tells whether it was listed.
list_head bdi_list GUARDED_BY(bdi_lock) = LIST_HEAD_INIT(bdi_list);
// Raised before use, so the first device gets id 1.
u64 bdi_id_cursor GUARDED_BY(bdi_lock);
/* The minimum shares of all devices together, below 100 %. */
u32 bdi_min_ratio_sum GUARDED_BY(bdi_lock);

/* Ratios in 1/10000 percent; wide so that a percentage times the scale cannot wrap. */
int min_ratio_set(backing_dev_info *bdi, u64 ratio)
{
	// Checked on the wide value, before the casts to u32 below could cut it down to something that
	// looks valid.
	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	// The sum and the device's own ratios are compared and changed under one lock, so that
	// min_ratio stays at or below max_ratio and bdi_min_ratio_sum stays equal to the total of the
	// minimum shares.
	spin_guard guard(&bdi_lock);
	if (ratio > bdi->max_ratio)
		return -EINVAL;
	if (ratio < bdi->min_ratio) {
		bdi_min_ratio_sum -= bdi->min_ratio - u32(ratio);
	} else {
		u32 raise = u32(ratio) - bdi->min_ratio;
		// Reaching 100 % is refused as well: with 70 % held in total, a raise by 30 % fails and
		// one by 29 % passes.
		if (bdi_min_ratio_sum + raise >= BDI_RATIO_MAX)
			return -EINVAL;
		bdi_min_ratio_sum += raise;
	}
	bdi->min_ratio = u32(ratio);
	return 0;
}

// The maximum cannot go below the device's minimum; to lower both, the minimum has to be lowered
// first.
int max_ratio_set(backing_dev_info *bdi, u64 ratio)
{
	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	spin_guard guard(&bdi_lock);
	if (bdi->min_ratio > ratio)
		return -EINVAL;
	bdi->max_ratio = u32(ratio);
	// The same limit as a fraction of BDI_MAX_PROP_FRAC, kept in step with max_ratio: half of
	// BDI_RATIO_MAX gives half of that constant. The product is formed in 64 bits.
	bdi->max_prop_frac = u32(ratio * BDI_MAX_PROP_FRAC / BDI_RATIO_MAX);
	return 0;
}

void wb_init(bdi_writeback_context *wb, backing_dev_info *bdi)
{
	*wb = bdi_writeback_context{};
	// Set after the assignment above, which has cleared the whole context, this pointer included.
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	spin_lock_init(&wb->list_lock);
	INIT_LIST_HEAD(&wb->dirty_inodes);
	INIT_LIST_HEAD(&wb->io_inodes);
	INIT_LIST_HEAD(&wb->more_io_inodes);
	INIT_LIST_HEAD(&wb->dirty_time_inodes);
	atomic_set(&wb->writeback_inodes, 0);
	wb->bw_time_stamp = jiffies;
	// The estimates start from a nominal bandwidth instead of zero, until there are measurements
	// to replace it.
	wb->write_bandwidth = wb->avg_write_bandwidth = BDI_INIT_BANDWIDTH;
	wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = BDI_INIT_BANDWIDTH;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	delayed_work_init(&wb->flusher, flusher_workfn);
	INIT_LIST_HEAD(&wb->bdi_link);
}

// The pointer is the driver data that bdi_register_name_va hands to device_create.
backing_dev_info *dev_bdi(device *dev)
{
	return static_cast<backing_dev_info *>(dev_get_drvdata(dev));
}

/* Store results: the byte count, or the parser's or setter's error. */
ssize_t store_result(int err, size_t count)
{
	return err ? err : ssize_t(count);
}

ssize_t read_ahead_kb_show(device *dev, device_attr_file *, char *buf)
{
	// The unit is KiB and a page counts as 4 of them: 32 pages read as 128.
	return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->readahead_pages * 4);
}

ssize_t read_ahead_kb_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned long kb;
	// A value that is no multiple of 4 is rounded down to whole pages: 130 is stored as 32 pages
	// and reads back as 128. On a parse error the old setting stays.
	int err = _kstrtoul(buf, 10, &kb);
	if (!err)
		dev_bdi(dev)->readahead_pages = u32(kb / 4);
	return store_result(err, count);
}

ssize_t min_ratio_show(device *dev, device_attr_file *, char *buf)
{
	// Fractions of a percent are cut off: a minimum of 15000 fine units reads as 1 here, and in
	// full through min_ratio_fine.
	return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->min_ratio / BDI_RATIO_SCALE));
}

ssize_t min_ratio_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	int err = kstrtouint(buf, 10, &v);
	// The setter runs only after a successful parse, so a malformed write leaves the ratio alone
	// and returns the parser's error.
	return store_result(err ? err : bdi_min_ratio_set(dev_bdi(dev), v), count);
}

ssize_t min_ratio_fine_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}

ssize_t min_ratio_fine_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	int err = kstrtouint(buf, 10, &v);
	return store_result(err ? err : bdi_min_ratio_set_fine(dev_bdi(dev), v), count);
}

ssize_t max_ratio_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)(dev_bdi(dev)->max_ratio / BDI_RATIO_SCALE));
}

ssize_t max_ratio_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	int err = kstrtouint(buf, 10, &v);
	return store_result(err ? err : bdi_set_max_ratio(dev_bdi(dev), v), count);
}

ssize_t max_ratio_fine_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}

ssize_t max_ratio_fine_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	int err = kstrtouint(buf, 10, &v);
	return store_result(err ? err : bdi_max_ratio_set_fine(dev_bdi(dev), v), count);
}

ssize_t min_bytes_show(device *dev, device_attr_file *, char *buf)
{
	// What is stored is a ratio, so the number shown follows the dirty threshold and can change
	// without a write to the file.
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_min_share_bytes(dev_bdi(dev)));
}

ssize_t min_bytes_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	u64 v;
	int err = kstrtoull(buf, 10, &v);
	return store_result(err ? err : bdi_min_share_set_bytes(dev_bdi(dev), v), count);
}

ssize_t max_bytes_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdi_max_share_bytes(dev_bdi(dev)));
}

ssize_t max_bytes_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	u64 v;
	int err = kstrtoull(buf, 10, &v);
	return store_result(err ? err : bdi_max_share_set_bytes(dev_bdi(dev), v), count);
}

/* A ratio as bytes of the current dirty threshold. */
u64 ratio_bytes(u32 ratio)
{
	unsigned long bg, dirty;
	dirty_global_limits(&bg, &dirty);
	// Multiplied before dividing, in 64 bits, to keep precision: with a threshold of 1000 pages of
	// 4096 bytes, a ratio of 50 % gives 2048000 bytes.
	return u64(dirty) * PAGE_SIZE * ratio / BDI_RATIO_MAX;
}

ssize_t stable_pages_required_show(device *dev, device_attr_file *, char *buf)
{
	// One flag for all devices: the warning appears at the first read of the attribute on
	// whichever device, and not again.
	static bool warned;
	if (!warned) {
		warned = true;
		dev_warn(dev, "the stable_pages_required attribute has been removed. Use the "
			      "stable_writes queue attribute instead.\n");
	}
	return sysfs_emit(buf, "%d\n", 0);
}

ssize_t strict_limit_show(device *dev, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STRICTLIMIT) ? 1 : 0);
}

ssize_t strict_limit_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned v;
	int err = kstrtouint(buf, 10, &v);
	// Numbers other than 0 and 1 parse correctly but are refused by bdi_strict_limit_set.
	return store_result(err ? err : bdi_strict_limit_set(dev_bdi(dev), v), count);
}

const device_attr_file read_ahead_kb_attr = {
    {"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
const device_attr_file min_ratio_attr = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
const device_attr_file min_ratio_fine_attr = {
    {"min_ratio_fine", 0644}, min_ratio_fine_show, min_ratio_fine_store};
const device_attr_file max_ratio_attr = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
const device_attr_file max_ratio_fine_attr = {
    {"max_ratio_fine", 0644}, max_ratio_fine_show, max_ratio_fine_store};
const device_attr_file min_bytes_attr = {{"min_bytes", 0644}, min_bytes_show, min_bytes_store};
const device_attr_file max_bytes_attr = {{"max_bytes", 0644}, max_bytes_show, max_bytes_store};
// Read-only, so there is no store function.
const device_attr_file stable_pages_required_attr = {
    {"stable_pages_required", 0444}, stable_pages_required_show, nullptr};
const device_attr_file strict_limit_attr = {
    {"strict_limit", 0644}, strict_limit_show, strict_limit_store};

// The list ends with a null pointer. The casts are needed because it holds non-const pointers
// while the attributes are constant.
sysfs_attribute *bdi_attrs[] = {const_cast<sysfs_attribute *>(&read_ahead_kb_attr.attr),
				const_cast<sysfs_attribute *>(&min_ratio_attr.attr),
				const_cast<sysfs_attribute *>(&min_ratio_fine_attr.attr),
				const_cast<sysfs_attribute *>(&max_ratio_attr.attr),
				const_cast<sysfs_attribute *>(&max_ratio_fine_attr.attr),
				const_cast<sysfs_attribute *>(&min_bytes_attr.attr),
				const_cast<sysfs_attribute *>(&max_bytes_attr.attr),
				const_cast<sysfs_attribute *>(&stable_pages_required_attr.attr),
				const_cast<sysfs_attribute *>(&strict_limit_attr.attr),
				nullptr};
// Without a group name the files appear directly in the device's directory, not in a subdirectory.
const sysfs_attribute_group bdi_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = bdi_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const bdi_groups[] = {&bdi_group, nullptr};

// The groups belong to the class, so its devices get the tunables when they are created and
// bdi_register_name_va adds no files itself.
const device_class bdi_class = {.name = "bdi", .dev_groups = bdi_groups};

} // namespace

extern "C" {

/*
 * Its inode lists and estimates hold before start-up sets the rest, so that
 * inodes dirtied early (and on hosted builds) queue on it.
 */
#define NOOP_LIST(field) LIST_HEAD_INIT(noop_backing_dev_info.wb.field)
// The list heads point at themselves inside this same object, which lets the compiler build it as
// constant data with no start-up code. Its capabilities are left at zero, unlike those of a device
// from bdi_allocate.
constinit backing_dev_info noop_backing_dev_info = {
    .wb = {.bdi = &noop_backing_dev_info,
	   .dirty_inodes = NOOP_LIST(dirty_inodes),
	   .io_inodes = NOOP_LIST(io_inodes),
	   .more_io_inodes = NOOP_LIST(more_io_inodes),
	   .dirty_time_inodes = NOOP_LIST(dirty_time_inodes),
	   .write_bandwidth = BDI_INIT_BANDWIDTH,
	   .avg_write_bandwidth = BDI_INIT_BANDWIDTH,
	   .dirty_ratelimit = BDI_INIT_BANDWIDTH,
	   .balanced_dirty_ratelimit = BDI_INIT_BANDWIDTH,
	   .work_list = NOOP_LIST(work_list),
	   .bdi_link = NOOP_LIST(bdi_link)},
};
#undef NOOP_LIST
// Null until bdi_writeback_queue_start has run.
workqueue *bdi_wq;

// Gives the caller the first reference, no guaranteed minimum and a maximum of 100 %. The result
// is that of the completion counters' set-up, the one step here that reports failure.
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
		// Freed directly and not through bdi_put, which would destroy completion counters that
		// were not set up.
		kfree(bdi);
		return nullptr;
	}
	bdi->capabilities = BDI_CAP_WRITEBACK;
	bdi->readahead_pages = bdi->io_max_pages = BDI_DEFAULT_RA_PAGES;
	return bdi;
}

// Registering a second time succeeds without effect: the first name and id stay. If the device
// cannot be created, the error is returned before the lists or the state have changed.
int bdi_register_name_va(backing_dev_info *bdi, const char *fmt, va_list args)
{
	if (bdi->wb.state & WB_STATE_REGISTERED)
		return 0;
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	// The finished name is passed through "%s", so a percent sign in it is not taken for a format
	// again.
	device *dev = device_create(&bdi_class, nullptr, dev_number(0), bdi, "%s", bdi->dev_name);
	if (is_error_ptr(dev))
		return int(ptr_error(dev));
	bdi->dev = dev;
	list_add_tail(&bdi->wb.bdi_link, &bdi->wb_list);
	// Set before the device enters the global list, because bdi_for_each_registered skips entries
	// without this bit.
	__atomic_fetch_or(&bdi->wb.state, WB_STATE_REGISTERED, __ATOMIC_RELAXED);
	spin_guard guard(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	list_add_tail(&bdi->list_link, &bdi_list);
	return 0;
}

int bdi_register_name(backing_dev_info *bdi, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_name_va(bdi, fmt, args);
	va_end(args);
	return ret;
}

// Undoes registration from the outside in: off the global list, then no more work, then the ratio,
// and last the class device and the owner. Each step checks its own condition, so a device that
// was not or only partly registered can pass through.
void bdi_unregister_device(backing_dev_info *bdi)
{
	bool listed;
	{
		// The guard ends with this block, since synchronize_rcu may sleep and must not be called
		// under a spinlock.
		spin_guard guard(&bdi_lock);
		listed = !list_empty(&bdi->list_link);
		if (listed)
			list_del_init(&bdi->list_link);
	}
	/* Readers of the list are gone after a grace period. */
	if (listed)
		synchronize_rcu();
	unsigned long irq = spin_lock_irqsave_flags(&bdi->wb.work_lock);
	// The previous value decides whether there is a flusher to stop. Clearing the bit and reading
	// it are one atomic step, so just one of two callers would find it set.
	bool was_registered =
	    __atomic_fetch_and(&bdi->wb.state, ~WB_STATE_REGISTERED, __ATOMIC_RELAXED) &
	    WB_STATE_REGISTERED;
	spin_unlock_irqrestore(&bdi->wb.work_lock, irq);
	if (was_registered) {
		/* No new work is accepted; what was queued is run to its end here. */
		(void)cancel_delayed_work_sync(&bdi->wb.flusher);
		// The cancelled flusher may have left queued items behind, so its function is called
		// directly to work them off before the context leaves the device's list.
		if (!list_empty(&bdi->wb.work_list))
			flusher_workfn(&bdi->wb.flusher.work);
		list_del_init(&bdi->wb.bdi_link);
		WARN_ON(!list_empty(&bdi->wb.work_list));
	}
	/* Its minimum share goes back to the others; lowering never fails. */
	if (bdi->min_ratio)
		WARN_ON(min_ratio_set(bdi, 0));
	// The pointer is cleared as well: bdi_put takes a remaining one as a sign that the device is
	// still in use, and bdi_dev_name stops giving out the name.
	if (bdi->dev) {
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
	if (bdi->owner) {
		put_device(bdi->owner);
		bdi->owner = nullptr;
	}
}

// Drops one reference and frees the device with the last. If unregistering is still due it happens
// here, which also clears bdi->dev, so the check after it lets the memory go.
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

// The result is not null: without an inode, a superblock or a device on the superblock, the no-op
// device stands in. The disk of a block device inode takes precedence over the superblock's
// device.
backing_dev_info *inode_to_bdi(inode *i)
{
	if (!i || !i->sb)
		return &noop_backing_dev_info;
	/* A block device's own page cache is written back through its disk. */
	if (backing_dev_info *disk_bdi = bdev_inode_to_bdi(i))
		return disk_bdi;
	if (!i->sb->bdi)
		return &noop_backing_dev_info;
	return i->sb->bdi;
}

int bdi_min_ratio_set(backing_dev_info *bdi, unsigned percent)
{
	// Widened before scaling. In 32 bits 429497 percent times 10000 would wrap to 2704 and pass as
	// a small ratio; in 64 bits it stays large and is refused.
	return min_ratio_set(bdi, u64(percent) * BDI_RATIO_SCALE);
}

int bdi_set_max_ratio(backing_dev_info *bdi, unsigned percent)
{
	return max_ratio_set(bdi, u64(percent) * BDI_RATIO_SCALE);
}

// Takes the ratio in the internal unit of 1/10000 percent, so 15000 means 1.5 %.
int bdi_min_ratio_set_fine(backing_dev_info *bdi, unsigned ratio)
{
	return min_ratio_set(bdi, ratio);
}

int bdi_max_ratio_set_fine(backing_dev_info *bdi, unsigned ratio)
{
	return max_ratio_set(bdi, ratio);
}

// Expresses a page count as a share of the dirty threshold: 250 pages of a threshold of 1000 give
// 250000, or 25 %. A count between the threshold and the dirtyable pages yields more than
// BDI_RATIO_MAX, which the setters then refuse.
long bdi_ratio_of_pages(unsigned long pages)
{
	if (pages > dirtyable_pages())
		return -EINVAL;
	unsigned long bg, dirty;
	dirty_global_limits(&bg, &dirty);
	// A zero threshold would be the divisor below.
	if (!dirty)
		return -EINVAL;
	return long(u64(pages) * BDI_RATIO_MAX / dirty);
}

int bdi_min_share_set_bytes(backing_dev_info *bdi, u64 bytes)
{
	// Rounded down to whole pages, so less than one page counts as zero. The conversion happens
	// once, with the threshold of this moment; later changes of the threshold do not adjust the
	// stored ratio.
	long ratio = bdi_ratio_of_pages(static_cast<unsigned long>(bytes >> PAGE_SHIFT));
	return ratio < 0 ? int(ratio) : min_ratio_set(bdi, u64(ratio));
}

int bdi_max_share_set_bytes(backing_dev_info *bdi, u64 bytes)
{
	long ratio = bdi_ratio_of_pages(static_cast<unsigned long>(bytes >> PAGE_SHIFT));
	return ratio < 0 ? int(ratio) : max_ratio_set(bdi, u64(ratio));
}

u64 bdi_min_share_bytes(backing_dev_info *bdi)
{
	// Read without bdi_lock; the single load gives one consistent value even while a setter runs.
	return ratio_bytes(load_once(bdi->min_ratio));
}

u64 bdi_max_share_bytes(backing_dev_info *bdi)
{
	return ratio_bytes(load_once(bdi->max_ratio));
}

int bdi_strict_limit_set(backing_dev_info *bdi, unsigned strict)
{
	if (strict > 1)
		return -EINVAL;
	// Setting or clearing the bit rewrites the whole capabilities word, so two changes at once
	// could lose one without the lock.
	spin_guard guard(&bdi_lock);
	if (strict)
		bdi->capabilities |= BDI_CAP_STRICTLIMIT;
	else
		bdi->capabilities &= ~BDI_CAP_STRICTLIMIT;
	return 0;
}

// fn runs with bdi_lock held: it must not sleep, nor call the ratio setters, bdi_strict_limit_set
// or bdi_min_ratio_total, which take the same lock.
void bdi_for_each_registered(void (*fn)(backing_dev_info *bdi, void *arg), void *arg)
{
	spin_guard guard(&bdi_lock);
	backing_dev_info *bdi;
	list_for_each_entry(bdi, &bdi_list, list_link)
	{
		if (load_once(bdi->wb.state) & WB_STATE_REGISTERED)
			fn(bdi, arg);
	}
}

u32 bdi_min_ratio_total(void)
{
	// The sum is below BDI_RATIO_MAX, as min_ratio_set refuses a raise that would reach it.
	spin_guard guard(&bdi_lock);
	return bdi_min_ratio_sum;
}

const char *bdi_dev_name(backing_dev_info *bdi)
{
	// The name is given out only while a class device exists, although dev_name keeps its text
	// after unregistering.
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
	// Supplies what the static initializer leaves out, such as the first reference, the flusher
	// work and the completion counters.
	WARN_ON(bdi_init_fields(&noop_backing_dev_info));
}

int bdi_class_start(void)
{
	return class_register(&bdi_class);
}

int bdi_writeback_queue_start(void)
{
	bdi_wq =
	    alloc_workqueue_noprof("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS_VISIBLE, 0);
	return bdi_wq ? 0 : -ENOMEM;
}
}

// Runs at an earlier level than the subsystem calls, so the class is there before devices are
// registered from that level on.
postcore_initcall(bdi_class_start);
subsys_initcall(bdi_writeback_queue_start);
