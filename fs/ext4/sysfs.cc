/*
 * The settings files of ext4 volumes: /sys/fs/ext4/<device>/ (a "/" in the
 * device's name shows as "!") with one file per setting or counter, and
 * /sys/fs/ext4/features/ listing what this kernel supports. Each file is a
 * row of one table: its mode, its kind (which says how it reads and what a
 * write must satisfy) and where its value lives (the volume's record, the
 * super block, or nowhere: computed).
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/kobject.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/percpu.h>
#include <norva/pid.h>
#include <norva/slab.h>
#include <norva/sched.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>

namespace
{

// The kind picks the case in volume_show and volume_store. A new kind needs a case in the first,
// and also in the second if its file is writable, because the default there stores nothing and
// returns 0.
enum class kind : u8 {
	delalloc_blocks,
	session_kbytes,
	lifetime_kbytes,
	reserved_clusters,
	sra_exceeded,
	readahead,
	unsigned_int,
	clusters_in_group,
	order,
	non_negative,
	unsigned_long,
	report_period,
	fixed_128,
	trigger,
	journal_task,
	atomic_count,
	/* Super-block fields. */
	sb_u32,
	sb_u64,
	sb_u8,
	sb_string,
	sb_time,
};

// Sysfs hands the callbacks just the embedded attr, and record_of steps back from it to the row.
// An attribute served by volume_ops must therefore sit inside an ext4_attr.
struct ext4_attr {
	sysfs_attribute attr;
	// Also decides the type that field's pointer is cast to: int for non_negative, unsigned long
	// for unsigned_long, u32 for the other kinds that use it. The void pointer hides a mismatch
	// from the compiler, so kind and member must be matched by hand.
	kind k;
	/* The value in the volume's record (null for super-block and computed rows). */
	void *(*field)(ext4_fs_info *s);
	/* Super-block rows: the field's offset, and for times the high byte's. */
	u16 sb_offset;
	u16 sb_offset_hi;
};

// A lambda without captures converts to a plain function pointer, so the table can be built at
// compile time and serve any number of volumes.
#define INFO(member) [](ext4_fs_info *s) -> void * { return &s->member; }
#define SB(member)   u16(__builtin_offsetof(ext4_disk_super, member))

// With a null field the handlers get a null value pointer, so a kind used here must compute its
// output without it.
#define COMPUTED(name, mode, k)                       \
	{                                             \
		{#name, mode}, kind::k, nullptr, 0, 0 \
	}
#define FIELD(name, mode, k, member)                       \
	{                                                  \
		{#name, mode}, kind::k, INFO(member), 0, 0 \
	}
// The mode is fixed at 0444: super-block values are shown here but not changed.
#define SB_FIELD(name, k, member)                              \
	{                                                      \
		{#name, 0444}, kind::k, nullptr, SB(member), 0 \
	}

constinit ext4_attr volume_attrs[] = {
    COMPUTED(delayed_allocation_blocks, 0444, delalloc_blocks),
    COMPUTED(session_write_kbytes, 0444, session_kbytes),
    COMPUTED(lifetime_write_kbytes, 0444, lifetime_kbytes),
    FIELD(reserved_clusters, 0644, reserved_clusters, reserved_clusters),
    COMPUTED(sra_exceeded_retry_limit, 0444, sra_exceeded),
    FIELD(inode_readahead_blks, 0644, readahead, inode_readahead_blks),
    FIELD(inode_goal, 0644, unsigned_int, inode_goal),
    FIELD(mb_stats, 0644, unsigned_int, mb_stats),
    FIELD(mb_max_to_scan, 0644, unsigned_int, mb_max_to_scan),
    FIELD(mb_min_to_scan, 0644, unsigned_int, mb_min_to_scan),
    FIELD(mb_order2_req, 0644, unsigned_int, mb_order2_reqs),
    FIELD(mb_stream_req, 0644, unsigned_int, mb_stream_request),
    FIELD(mb_group_prealloc, 0644, clusters_in_group, mb_group_prealloc),
    FIELD(mb_max_linear_groups, 0644, unsigned_int, mb_max_linear_groups),
    COMPUTED(max_writeback_mb_bump, 0444, fixed_128),
    FIELD(extent_max_zeroout_kb, 0644, unsigned_int, extent_max_zeroout_kb),
    COMPUTED(trigger_fs_error, 0200, trigger),
    FIELD(err_ratelimit_interval_ms, 0644, non_negative, err_ratelimit.interval),
    FIELD(err_ratelimit_burst, 0644, non_negative, err_ratelimit.burst),
    FIELD(warning_ratelimit_interval_ms, 0644, non_negative, warning_ratelimit.interval),
    FIELD(warning_ratelimit_burst, 0644, non_negative, warning_ratelimit.burst),
    FIELD(msg_ratelimit_interval_ms, 0644, non_negative, msg_ratelimit.interval),
    FIELD(msg_ratelimit_burst, 0644, non_negative, msg_ratelimit.burst),
    FIELD(mb_best_avail_max_trim_order, 0644, order, mb_best_avail_max_trim_order),
    SB_FIELD(errors_count, sb_u32, errors_count),
    FIELD(warning_count, 0444, atomic_count, warning_count),
    FIELD(msg_count, 0444, atomic_count, msg_count),
    SB_FIELD(first_error_ino, sb_u32, first_error_ino),
    SB_FIELD(last_error_ino, sb_u32, last_error_ino),
    SB_FIELD(first_error_block, sb_u64, first_error_block),
    SB_FIELD(last_error_block, sb_u64, last_error_block),
    SB_FIELD(first_error_line, sb_u32, first_error_line),
    SB_FIELD(last_error_line, sb_u32, last_error_line),
    SB_FIELD(first_error_func, sb_string, first_error_func),
    SB_FIELD(last_error_func, sb_string, last_error_func),
    SB_FIELD(first_error_errcode, sb_u8, first_error_errcode),
    SB_FIELD(last_error_errcode, sb_u8, last_error_errcode),
    {{"first_error_time", 0444},
     kind::sb_time,
     nullptr,
     SB(first_error_time),
     SB(first_error_time_hi)},
    {{"last_error_time", 0444},
     kind::sb_time,
     nullptr,
     SB(last_error_time),
     SB(last_error_time_hi)},
    COMPUTED(journal_task, 0444, journal_task),
    FIELD(mb_prefetch, 0644, unsigned_int, mb_prefetch),
    FIELD(mb_prefetch_limit, 0644, unsigned_int, mb_prefetch_limit),
    FIELD(last_trim_minblks, 0644, unsigned_long, last_trim_minblks),
    FIELD(sb_update_sec, 0644, unsigned_int, sb_update_sec),
    FIELD(sb_update_kb, 0644, unsigned_int, sb_update_kb),
    FIELD(err_report_sec, 0644, report_period, err_report_sec),
};
constexpr size_t VOLUME_ATTRS = sizeof(volume_attrs) / sizeof(volume_attrs[0]);
// Stops the build when a row is added or removed without this count being changed too.
static_assert(VOLUME_ATTRS == 46);

/* The feature files all read "supported". */
constinit sysfs_attribute feature_attrs[] = {
    {"lazy_itable_init", 0444},   {"batched_discard", 0444}, {"meta_bg_resize", 0444},
    {"metadata_csum_seed", 0444}, {"fast_commit", 0444},
};

/* The null-terminated lists the groups point at, filled once at start-up. */
constinit sysfs_attribute *volume_list[VOLUME_ATTRS + 1] = {};
// Five features and the closing null. This size, feature_attrs and the loop bound in
// ext4_sysfs_init have to change together.
constinit sysfs_attribute *feature_list[6] = {};
constinit sysfs_attribute_group volume_group = {.attrs = volume_list};
constinit sysfs_attribute_group feature_group = {.attrs = feature_list};
constinit const sysfs_attribute_group *volume_groups[] = {&volume_group, nullptr};
constinit const sysfs_attribute_group *feature_groups[] = {&feature_group, nullptr};

// Null until ext4_sysfs_init succeeds, and again after it fails; ext4_sysfs_register then does
// nothing and reports success.
constinit kobject *ext4_root = nullptr;
constinit kobject *ext4_features = nullptr;

// Each CPU counts its own writes. Summing over the possible CPUs, not just those online, keeps the
// writes of a CPU that has since gone offline. Writers are not stopped, so the result is a
// snapshot.
u64 written_sectors(blk_device *bdev)
{
	u64 sum = 0;
	unsigned cpu;
	for_each_possible_cpu(cpu) sum +=
	    per_cpu_ptr(bdev->stats, cpu)->group[STAT_GROUP_WRITE].sectors;
	return sum;
}

u64 session_kbytes(ext4_fs_info *s)
{
	blk_device *bdev = s->sb->bdev;
	if (!bdev || !bdev->stats)
		return 0;
	// Sectors are 512 bytes, two to a kilobyte: 1000 at mount and 5000 now gives 2000.
	return (written_sectors(bdev) - s->sectors_written_at_mount) / 2;
}

// Steps back from the embedded kobject to the volume and from the attribute to its table row, then
// prints one value by kind. p is null for computed and super-block rows, whose cases do not touch
// it.
ssize_t volume_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
	ext4_fs_info *s = record_of(kobj, ext4_fs_info, s_kobj);
	const ext4_attr *a = record_of(attr, ext4_attr, attr);
	const u8 *es = reinterpret_cast<const u8 *>(s->es);
	void *p = a->field ? a->field(s) : nullptr;
	switch (a->k) {
	case kind::delalloc_blocks:
		// The counter is kept in clusters but shown in blocks: 10 dirty clusters of 16 blocks read
		// as 160.
		return sysfs_emit(buf, "%llu\n",
				  (unsigned long long)(s->dirty_clusters * s->cluster_ratio));
	case kind::session_kbytes:
		return sysfs_emit(buf, "%lu\n", (unsigned long)session_kbytes(s));
	case kind::lifetime_kbytes:
		// Adds the session to the total saved at mount, not to the super block's present field, so
		// that an update of that field during the session cannot count the same writes twice.
		return sysfs_emit(
		    buf, "%llu\n",
		    (unsigned long long)(s->kbytes_written_at_mount + session_kbytes(s)));
	case kind::reserved_clusters:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)s->reserved_clusters);
	case kind::sra_exceeded:
		return sysfs_emit(buf, "%llu\n", (unsigned long long)s->enospc_retry_exceeded);
	case kind::readahead:
	case kind::unsigned_int:
	case kind::clusters_in_group:
	case kind::order:
		return sysfs_emit(buf, "%u\n", *static_cast<u32 *>(p));
	case kind::non_negative:
		return sysfs_emit(buf, "%u\n", u32(*static_cast<int *>(p)));
	case kind::unsigned_long:
		return sysfs_emit(buf, "%lu\n", *static_cast<unsigned long *>(p));
	case kind::report_period:
		return sysfs_emit(buf, "%lu\n", (unsigned long)*static_cast<u32 *>(p));
	case kind::fixed_128:
		return sysfs_emit(buf, "%u\n", 128u);
	case kind::trigger:
		return 0;
	case kind::journal_task:
		if (!s->journal || !s->journal->task)
			return sysfs_emit(buf, "<none>\n");
		// The number is the one the reader's own pid namespace gives the task, or 0 if the task is
		// not visible there.
		return sysfs_emit(
		    buf, "%d\n",
		    __task_pid_nr_ns(s->journal->task, PIDTYPE_PID, task_active_pid_ns(current)));
	case kind::atomic_count:
		// The counter may change while it is read, so it is loaded exactly once.
		return sysfs_emit(buf, "%d\n", int(load_once(*static_cast<u32 *>(p))));
	case kind::sb_u32:
		// Super-block fields are little-endian and found by raw byte offset, hence the unaligned
		// helpers here and in the cases below.
		return sysfs_emit(buf, "%u\n", get_unaligned_le32(es + a->sb_offset));
	case kind::sb_u64:
		return sysfs_emit(buf, "%llu\n",
				  (unsigned long long)get_unaligned_le64(es + a->sb_offset));
	case kind::sb_u8:
		return sysfs_emit(buf, "%u\n", u32(es[a->sb_offset]));
	case kind::sb_string:
		// The precision stops the print at 32 bytes even if the stored name has no terminator.
		return sysfs_emit(buf, "%.*s\n", 32,
				  reinterpret_cast<const char *>(es + a->sb_offset));
	case kind::sb_time:
		// The high byte supplies bits 32 and up: a high byte of 1 with a low word of 5 gives
		// 4294967301.
		return sysfs_emit(buf, "%lld\n",
				  (long long)((s64(es[a->sb_offset_hi]) << 32) +
					      get_unaligned_le32(es + a->sb_offset)));
	}
	return 0;
}

// Raises a file system error with the written text as its message. The capability is checked as
// well because the file's mode alone would let any process running as its owner write. An empty
// write or a lone newline is accepted and raises nothing.
ssize_t trigger_store(ext4_fs_info *s, const char *buf, size_t len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	size_t n = len;
	if (n && buf[n - 1] == '\n')
		n--;
	// The text is passed with an explicit length, since dropping the newline only shortens n and
	// leaves the buffer as it was.
	if (n)
		__ext4_error(s->sb, "trigger_test_error", __LINE__, false, -EUCLEAN, 0, "%.*s",
			     int(n), buf);
	return ssize_t(len);
}

// Parses one number, checks it against the rule of the row's kind and stores it; a rejected value
// leaves the old one in place. Returning len tells the writer that everything was consumed. The
// trigger goes first because its text is free-form and must not be parsed. Base 0 lets numbers be
// decimal, 0x hexadecimal or 0-prefixed octal.
ssize_t volume_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t len)
{
	ext4_fs_info *s = record_of(kobj, ext4_fs_info, s_kobj);
	const ext4_attr *a = record_of(attr, ext4_attr, attr);
	void *p = a->field ? a->field(s) : nullptr;
	if (a->k == kind::trigger)
		return trigger_store(s, buf, len);
	const char *text = skip_spaces(buf);
	int err;
	switch (a->k) {
	case kind::reserved_clusters: {
		u64 v;
		// The limit is the volume's size in clusters, itself excluded: 1000000 blocks with
		// cluster_bits 4 make 62500 clusters, so 62499 is the largest value taken. Any parse error
		// becomes -EINVAL.
		if (kstrtoull(text, 0, &v) || v >= (s->blocks_count >> s->cluster_bits))
			return -EINVAL;
		s->reserved_clusters = v;
		return ssize_t(len);
	}
	case kind::readahead: {
		u32 v;
		err = kstrtouint(text, 0, &v);
		if (err)
			return err;
		// Zero or a power of two up to 2^30 passes. For 32, 32 & 31 is 0 and it is stored; for 48,
		// 48 & 47 is 32 and it is refused.
		if (v && ((v & (v - 1)) || v > (1u << 30)))
			return -EINVAL;
		*static_cast<u32 *>(p) = v;
		return ssize_t(len);
	}
	case kind::report_period: {
		unsigned long v;
		err = kstrtoul(text, 0, &v);
		if (err)
			return err;
		// The bound also keeps the value within u32, so the cast below loses nothing.
		if (v > 31536000)
			return -EINVAL;
		// Writing the present value again leaves a pending timer alone instead of pushing its
		// expiry back.
		if (v == s->err_report_sec)
			return ssize_t(len);
		s->err_report_sec = u32(v);
		// A new period counts from now: 10 makes the timer due 10 * HZ ticks from this write. Zero
		// turns the report off, and the delete waits for a handler that is already running.
		if (v)
			mod_timer(&s->err_report, jiffies + v * HZ);
		else
			timer_delete_sync(&s->err_report);
		return ssize_t(len);
	}
	case kind::clusters_in_group:
	case kind::order:
	case kind::unsigned_int: {
		u32 v;
		err = kstrtouint(text, 0, &v);
		if (err)
			return err;
		// Both limits are inclusive. A plain unsigned_int row has no bound beyond what fits in a
		// u32.
		if (a->k == kind::clusters_in_group && v > s->clusters_per_group)
			return -EINVAL;
		if (a->k == kind::order && v > 64)
			return -EINVAL;
		*static_cast<u32 *>(p) = v;
		return ssize_t(len);
	}
	case kind::non_negative: {
		int v;
		err = kstrtoint(text, 0, &v);
		// Parse errors and negative numbers both give -EINVAL, while most other kinds pass on the
		// parser's own code, such as -ERANGE.
		if (err || v < 0)
			return -EINVAL;
		*static_cast<int *>(p) = v;
		return ssize_t(len);
	}
	case kind::unsigned_long: {
		unsigned long v;
		err = kstrtoul(text, 0, &v);
		if (err)
			return err;
		*static_cast<unsigned long *>(p) = v;
		return ssize_t(len);
	}
	// Left for the kinds whose rows are all read-only.
	default:
		return 0;
	}
}

ssize_t feature_show(kobject *, sysfs_attribute *, char *buf)
{
	return sysfs_emit(buf, "supported\n");
}

// Runs when the last reference to the kobject goes. The kobject is part of ext4_fs_info, so
// nothing is freed here; instead the waiter in ext4_sysfs_register or ext4_sysfs_unregister is
// told that the record is no longer in use by sysfs.
void volume_release(kobject *kobj)
{
	ext4_fs_info *s = record_of(kobj, ext4_fs_info, s_kobj);
	complete(&s->s_kobj_unregister);
}

// Unlike a volume's kobject, this one is an allocation of its own and is freed with its last
// reference, including the one dropped when ext4_sysfs_init fails.
void feature_release(kobject *kobj)
{
	kfree(kobj);
}

constexpr sysfs_show_store_ops volume_ops = {.show = volume_show, .store = volume_store};
constexpr sysfs_show_store_ops feature_ops = {.show = feature_show, .store = nullptr};
constinit ktype volume_type = {
    .release = volume_release, .sysfs_ops = &volume_ops, .default_groups = volume_groups};
constinit ktype feature_type = {
    .release = feature_release, .sysfs_ops = &feature_ops, .default_groups = feature_groups};

} // namespace

extern "C" {

// The lists are filled before any kobject is added, because adding one creates the files of its
// type's default groups from them.
int ext4_sysfs_init(void)
{
	for (size_t k = 0; k < VOLUME_ATTRS; k++)
		volume_list[k] = &volume_attrs[k].attr;
	for (size_t k = 0; k < 5; k++)
		feature_list[k] = &feature_attrs[k];
	/* Without the settings file system (hosted tests) there are no settings files. */
	if (!fs_kobj)
		return 0;
	ext4_root = kobject_create_and_add("ext4", fs_kobj);
	if (!ext4_root)
		return -ENOMEM;
	ext4_features = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
	int err = ext4_features
		      ? kobject_init_and_add(ext4_features, &feature_type, ext4_root, "features")
		      : -ENOMEM;
	// A kobject that failed to be added still holds its first reference, so it is given up with
	// kobject_put, which frees it through feature_release, and not with kfree.
	if (err) {
		if (ext4_features)
			kobject_put(ext4_features);
		ext4_features = nullptr;
		kobject_put(ext4_root);
		ext4_root = nullptr;
	}
	return err;
}

// Must run before the other per-volume functions here: it initialises the mutex they take and
// records the write counters that the session and lifetime files are measured from. It needs s->sb
// and s->es to be set.
void ext4_sysfs_defaults(ext4_fs_info *s)
{
	s->mb_max_to_scan = 200;
	s->mb_min_to_scan = 10;
	s->mb_order2_reqs = 2;
	s->mb_stream_request = 16;
	/* Scanning groups in order first pays only where seeks cost. */
	blk_device *bdev = s->sb->bdev;
	request_queue *q = bdev ? bdev_get_queue(bdev) : nullptr;
	s->mb_max_linear_groups = q && (q->limits.features & QFEAT_ROTATIONAL) ? 4 : 0;
	s->mb_best_avail_max_trim_order = 3;
	s->extent_max_zeroout_kb = 32;
	s->sb_update_sec = 3600;
	s->sb_update_kb = 16384;
	mutex_init_generic(&s->s_kobj_lock);
	s->kbytes_written_at_mount = le64_to_cpu(s->es->kbytes_written);
	s->sectors_written_at_mount = bdev && bdev->stats ? written_sectors(bdev) : 0;
}

int ext4_sysfs_register(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!ext4_root)
		return 0;
	// Has to come before the kobject is added, as the failure path below already waits on it.
	completion_init(&s->s_kobj_unregister);
	char name[sizeof(sb->id)];
	(void)strscpy(name, sb->id, sizeof(name));
	for (char *c = name; *c; c++)
		if (*c == '/')
			*c = '!';
	// The directory and s_kobj_added change under one lock, so ext4_sysfs_notify_errors cannot
	// find the flag set without a directory behind it.
	mutex_lock(&s->s_kobj_lock);
	int err = kobject_init_and_add(&s->s_kobj, &volume_type, ext4_root, "%s", name);
	if (err) {
		mutex_unlock(&s->s_kobj_lock);
		// Even after a failure the release callback must have run before the caller may free the
		// record holding the kobject.
		kobject_put(&s->s_kobj);
		wait_for_completion(&s->s_kobj_unregister);
		return err;
	}
	s->s_kobj_added = true;
	mutex_unlock(&s->s_kobj_lock);
	return 0;
}

// Does nothing if the directory was not added, so it may follow a skipped or failed registration
// or be called twice. The files go under the lock; the last reference is dropped and waited for
// outside it. Once this returns, sysfs no longer uses the record.
void ext4_sysfs_unregister(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	mutex_lock(&s->s_kobj_lock);
	if (!s->s_kobj_added) {
		mutex_unlock(&s->s_kobj_lock);
		return;
	}
	s->s_kobj_added = false;
	kobject_del(&s->s_kobj);
	mutex_unlock(&s->s_kobj_lock);
	kobject_put(&s->s_kobj);
	wait_for_completion(&s->s_kobj_unregister);
}

// Wakes those polling errors_count. It takes a mutex and so may sleep: it must not be called from
// atomic context.
void ext4_sysfs_notify_errors(ext4_fs_info *s)
{
	/* Only while the directory exists: not before registration nor after removal. */
	mutex_lock(&s->s_kobj_lock);
	if (s->s_kobj_added)
		sysfs_notify(&s->s_kobj, nullptr, "errors_count");
	mutex_unlock(&s->s_kobj_lock);
}
}
