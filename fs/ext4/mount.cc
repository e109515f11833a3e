/*
 * Mounting an ext4, ext3 or ext2 volume: the mount context and its few
 * options, the fill routine (super block, feature and geometry checks,
 * group descriptors, the journal with its recovery, the root inode, the
 * counters), the super-block operations (statfs, put_super) and the
 * registration of the three types at start-up. Writable mounts wait for
 * the write path and are refused with -EROFS.
 */
#include "ext4.h"

#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/dcache.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs_context.h>
#include <norva/fs_parser.h>
#include <norva/hexdump.h>
#include <norva/mbcache.h>
#include <norva/init.h>
#include <norva/ioprio.h>
#include <norva/jbd2.h>
#include <norva/kernel.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/seq_file.h>
#include <norva/errseq.h>
#include <norva/slab.h>
#include <norva/statfs.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/super_bdev.h>

namespace
{

kmem_cache *ext4_inode_cachep;

/* The mount and unmount notices of all volumes: 64 in 30 seconds. */
DEFINE_RATELIMIT_STATE(ext4_mount_msg_ratelimit, 30 * HZ, 64);

/*
 * A mount's context: the options parsed (in sb_info) and, for a new mount,
 * the volume record that the new super block takes over (in fs_private).
 */
ext4_mount_context *context_of(fs_context *fc)
{
	return static_cast<ext4_mount_context *>(fc->sb_info);
}

int ext4_parse_param(fs_context *fc, fs_parameter *param)
{
	return ext4_parse_one(fc, context_of(fc), param);
}

/* ---- Super-block operations ---- */

inode *ext4_alloc_inode(super_block *)
{
	auto *ei = static_cast<ext4_incore_inode *>(kmem_cache_alloc(ext4_inode_cachep, GFP_NOFS));
	if (!ei)
		return nullptr;
	ei->i_flags = 0;
	ei->i_state_flags = 0;
	ei->i_disksize = 0;
	ei->i_extra_isize = 0;
	ei->i_dir_start_lookup = 0;
	ei->i_last_alloc_group = ~0u;
	ei->i_inline_off = 0;
	ei->i_inline_size = 0;
	ei->i_meta_list = nullptr;
	ei->i_jinode_live = false;
	ei->i_logging_write = false;
	ei->i_reserved_clusters = 0;
	ei->i_delalloc_mapping = false;
	INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
	work_init(&ei->i_rsv_conversion_work, ext4_rsv_conversion_work);
	ei->i_prealloc_root = RB_ROOT;
	ei->i_prealloc_active = 0;
	INIT_LIST_HEAD(&ei->i_orphan);
	ext4_es_tree_reset(&ei->vfs_inode);
	ext4_pending_tree_reset(&ei->vfs_inode);
	ext4_fc_inode_setup(&ei->vfs_inode);
	return &ei->vfs_inode;
}

/*
 * The end of an inode's life: it must no longer be listed as an orphan, and (unless the volume
 * already records errors) it must hold no delayed-allocation reservation.
 */
void ext4_destroy_inode(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	/* A conversion run may still be leaving the work item after the last record. */
	(void)flush_work(&ei->i_rsv_conversion_work);
	if (!list_empty(&ei->i_orphan) || (ei->i_state_flags & EXT4_STATE_ORPHAN_FILE)) {
		ext4_msg(i->sb, KERN_ERR, "Inode %llu (%p): inode tracked as orphan!",
			 (unsigned long long)i->ino, ei);
		print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), true);
		dump_stack();
	}
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (s && !le32_to_cpu(s->es->errors_count) && ei->i_reserved_clusters) {
		WARN_ON(1);
		ext4_msg(i->sb, KERN_ERR,
			 "Inode %llu (%p): i_reserved_data_blocks (%u) not cleared!",
			 (unsigned long long)i->ino, ei, ei->i_reserved_clusters);
	}
}

void ext4_free_in_core_inode(inode *i)
{
	if (!list_empty(&EXT4_I(i)->i_fc_list))
		pr_warn("%s: inode %llu still in fc list\n", "ext4_free_in_core_inode",
			(unsigned long long)i->ino);
	kmem_cache_free(ext4_inode_cachep, EXT4_I(i));
}

void ext4_inode_once(void *obj)
{
	auto *ei = static_cast<ext4_incore_inode *>(obj);
	rwsem_init(&ei->i_data_sem);
	rwsem_init(&ei->xattr_sem);
	spin_lock_init(&ei->i_es_lock);
	spin_lock_init(&ei->i_reservation_lock);
	spin_lock_init(&ei->i_fc_lock);
	spin_lock_init(&ei->i_prealloc_lock);
	spin_lock_init(&ei->i_completed_io_lock);
	inode_init_once(&ei->vfs_inode);
}

int ext4_drop_inode(inode *i)
{
	return !i->nlink || !inode_is_hashed(i);
}

void ext4_evict_inode(inode *i)
{
	ext4_incore_inode *e = EXT4_I(i);
	if (e->i_jinode_live) {
		jbd2_inode_release(EXT4_SB(i->sb)->journal, &e->i_jinode);
		e->i_jinode_live = false;
	}
	/* A named inode should leave with its data written back. */
	if (i->nlink && !ext4_emergency_check(i->sb) && xa_marked(&i->data.index, PC_TAG_DIRTY))
		ext4_warning_inode(i, "data will be lost");
	truncate_inode_pages_final(&i->data);
	ext4_discard_preallocations(i);
	if (!i->nlink)
		ext4_evict_delete(i);
	ext4_fc_untrack_inode(i);
	/* Freeing the inode's number cleared it already. */
	if (!(i->state & I_STATE_CLEARED))
		ext4_clear_evicted_inode(i);
}

void release_descriptors(ext4_fs_info *s, u32 count)
{
	if (!s->group_desc)
		return;
	for (u32 k = 0; k < count; k++)
		brelse(s->group_desc[k]);
	kfree(s->group_desc);
	s->group_desc = nullptr;
}

/* Inodes still on the in-memory orphan chain at unmount: a bug somewhere, shown in full. */
void report_orphans_left(super_block *sb, ext4_fs_info *s)
{
	ext4_msg(sb, KERN_ERR, "sb orphan head is %d", int(le32_to_cpu(s->es->last_orphan)));
	printk(KERN_ERR "sb_info orphan list:\n");
	ext4_incore_inode *ei;
	list_for_each_entry(ei, &s->orphans, i_orphan)
	{
		inode *i = &ei->vfs_inode;
		printk(KERN_ERR "  inode %s:%llu at %p: mode %o, nlink %d, next %d\n", sb->id,
		       (unsigned long long)i->ino, i, unsigned(i->mode), int(i->nlink),
		       int(ei->i_dtime));
	}
	printk(KERN_ERR "Assertion failure in %s() at %s:%d: '%s'\n", "ext4_put_super", __FILE__,
	       __LINE__, "list_empty(&sbi->s_orphan)");
}

void ext4_release_journal_dev(super_block *sb, ext4_fs_info *s);

void ext4_put_super(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (__ratelimit(&ext4_mount_msg_ratelimit))
		ext4_msg(sb, KERN_INFO, "unmounting filesystem %pU.", sb->uuid);
	bool aborted = false;
	ext4_xattr_flush_releases(sb);
	ext4_status_unregister(sb);
	ext4_sysfs_unregister(sb);
	ext4_remove_li_request(sb);
	if (s->rsv_conversion_wq) {
		destroy_workqueue(s->rsv_conversion_wq);
		s->rsv_conversion_wq = nullptr;
	}
	if (s->journal) {
		aborted = jbd2_aborted(s->journal);
		flush_work(&s->sb_update_work);
		int err = jbd2_destroy(s->journal);
		s->journal = nullptr;
		ext4_release_journal_dev(sb, s);
		if (err < 0 && !aborted)
			ext4_abort(sb, -EIO, "Couldn't clean up the journal");
	}
	ext4_es_shrinker_teardown(s);
	ext4_errors_stop(s);
	ext4_system_zone_release(sb);
	if (!ext4_emergency_check(sb) && !(sb->flags & SB_F_RDONLY)) {
		if (!aborted) {
			ext4_disk_super *es = s->es;
			es->feature_incompat =
			    cpu_to_le32(le32_to_cpu(es->feature_incompat) & ~EXT4_INCOMPAT_RECOVER);
			if (ext4_orphan_file_is_empty(s))
				es->feature_ro_compat =
				    cpu_to_le32(le32_to_cpu(es->feature_ro_compat) &
						~EXT4_RO_COMPAT_ORPHAN_PRESENT);
			es->state = cpu_to_le16(s->mount_state);
		}
		(void)ext4_commit_super(sb);
	}
	ext4_orphan_info_release(s);
	ext4_mb_teardown(sb);
	ext4_stop_mmpd(s);
	release_descriptors(s, s->gdb_count);
	ext4_free_flex_groups(s);
	ext4_mb_free_group_table(s);
	/* What should be gone by now: delayed-allocation reservations and listed orphans. */
	if (!le32_to_cpu(s->es->errors_count))
		WARN_ON(s->dirty_clusters != 0);
	if (!list_empty(&s->orphans))
		report_orphans_left(sb, s);
	ext4_xattr_teardown(sb);
	brelse(s->sbh);
	s->sbh = nullptr;
	bdev_invalidate_cache(sb->bdev);
	sb->fs_info = nullptr;
	kfree(s);
}

int ext4_statfs(dentry *d, void *out)
{
	super_block *sb = d->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	auto *buf = static_cast<statfs_result *>(out);
	buf->type = EXT4_SUPER_MAGIC;
	buf->block_size = ext4_block_size(sb);
	buf->fragment_size = ext4_block_size(sb);
	u64 overhead = (s->mount_opt & EXT4_OPT_MINIX_DF) ? 0 : s->overhead << s->cluster_bits;
	buf->blocks = s->blocks_count - overhead;
	u64 dirty = s->dirty_clusters;
	u64 free = (s->free_clusters > dirty ? s->free_clusters - dirty : 0) << s->cluster_bits;
	buf->free_blocks = free;
	u64 reserved = ext4_r_blocks_count(s->es) + (s->reserved_clusters << s->cluster_bits);
	buf->available_blocks = free > reserved ? free - reserved : 0;
	buf->files = le32_to_cpu(s->es->inodes_count);
	buf->free_files = s->free_inodes;
	buf->name_max = 255;
	const u8 *u = s->es->uuid;
	buf->fs_id[0] = get_unaligned_le32(u) ^ get_unaligned_le32(u + 8);
	buf->fs_id[1] = get_unaligned_le32(u + 4) ^ get_unaligned_le32(u + 12);
	return 0;
}

int ext4_show_options(void *seq, dentry *root)
{
	auto *m = static_cast<seq_file *>(seq);
	ext4_show_mount_options(m, root->sb, false);
	return 0;
}

int ext4_sync_fs(super_block *sb, int wait)
{
	int err = ext4_emergency_check(sb);
	if (err)
		return err;
	ext4_fs_info *s = EXT4_SB(sb);
	bool flush = false;
	int ret = 0;
	if (s->journal) {
		jbd2_journal *j = s->journal;
		/* The newest transaction: running, else committing, else the last done. */
		spin_lock(&j->state_lock);
		u32 target = j->running      ? j->running->id
			     : j->committing ? j->committing->id
					     : j->commit_seq;
		spin_unlock(&j->state_lock);
		if (wait && jbd2_journal_flag(j, JBD2_JF_BARRIER) &&
		    !jbd2_commit_will_flush(j, target))
			flush = true;
		/* A commit someone else asked for already is waited for all the same. */
		(void)jbd2_commit_request(j, target);
		if (wait)
			ret = jbd2_commit_wait(j, target);
	} else if (wait && (s->mount_opt & EXT4_OPT_BARRIER)) {
		flush = true;
	}
	if (flush) {
		err = blkdev_issue_flush(sb->bdev);
		if (!ret)
			ret = err;
	}
	return ret;
}

int ext4_freeze(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	jbd2_journal *j = s->journal;
	if (j) {
		jbd2_block_updates(j);
		int err = jbd2_journal_flush_all(j, 0);
		if (err < 0) {
			jbd2_unblock_updates(j);
			return err;
		}
		ext4_disk_super *es = s->es;
		es->feature_incompat =
		    cpu_to_le32(le32_to_cpu(es->feature_incompat) & ~EXT4_INCOMPAT_RECOVER);
		if (ext4_orphan_file_is_empty(s))
			es->feature_ro_compat = cpu_to_le32(le32_to_cpu(es->feature_ro_compat) &
							    ~EXT4_RO_COMPAT_ORPHAN_PRESENT);
	}
	int err = ext4_commit_super(sb);
	if (j)
		jbd2_unblock_updates(j);
	return err;
}

int ext4_unfreeze(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_emergency_check(sb))
		return 0;
	/* A read-only volume was never marked as needing recovery. */
	if (s->journal && !(sb->flags & SB_F_RDONLY)) {
		ext4_disk_super *es = s->es;
		es->feature_incompat =
		    cpu_to_le32(le32_to_cpu(es->feature_incompat) | EXT4_INCOMPAT_RECOVER);
		if (s->orphan_blocks)
			es->feature_ro_compat = cpu_to_le32(le32_to_cpu(es->feature_ro_compat) |
							    EXT4_RO_COMPAT_ORPHAN_PRESENT);
	}
	(void)ext4_commit_super(sb);
	return 0;
}

void ext4_shutdown(super_block *sb)
{
	(void)ext4_force_shutdown(sb, 2);
}

constexpr super_block_ops ext4_sops = {
    .inode_alloc = ext4_alloc_inode,
    .inode_destroy = ext4_destroy_inode,
    .inode_free = ext4_free_in_core_inode,
    .inode_dirtied = ext4_dirty_inode,
    .inode_write = ext4_write_inode_request,
    .inode_sync_metadata = ext4_sync_inode_metadata,
    .inode_drop_test = ext4_drop_inode,
    .inode_evict = ext4_evict_inode,
    .super_release = ext4_put_super,
    .fs_sync = ext4_sync_fs,
    .fs_freeze = ext4_freeze,
    .fs_unfreeze = ext4_unfreeze,
    .fs_statfs = ext4_statfs,
    .show_opts = ext4_show_options,
    .fs_shutdown = ext4_shutdown,
};

} // namespace

void ext4_update_dynamic_rev(super_block *sb)
{
	ext4_disk_super *es = EXT4_SB(sb)->es;
	if (le32_to_cpu(es->rev_level) > 0)
		return;
	ext4_warning(sb,
		     "updating to rev %d because of new feature flag, running e2fsck is "
		     "recommended",
		     int(EXT4_DYNAMIC_REV));
	es->first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
	es->inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
	es->rev_level = cpu_to_le32(EXT4_DYNAMIC_REV);
}

namespace
{

/*
 * An error the journal recorded (an earlier mount's abort) moves into the super block: the
 * volume is marked as having errors, and the journal forgets it.
 */
void clear_journal_error(super_block *sb, ext4_fs_info *s)
{
	if (!ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL)) {
		ext4_error(sb, "Journal got removed while the fs was mounted!");
		return;
	}
	int jerr = jbd2_errno_get(s->journal);
	if (!jerr)
		return;
	char buf[16];
	ext4_warning(sb, "Filesystem error recorded from previous mount: %s",
		     ext4_decode_error(nullptr, jerr, buf));
	s->mount_state |= EXT4_STATE_ERROR;
	s->es->state = cpu_to_le16(le16_to_cpu(s->es->state) | EXT4_STATE_ERROR);
	(void)ext4_commit_super(sb);
	ext4_warning(sb, "Marked fs in need of filesystem check.");
	(void)jbd2_errno_clear(s->journal);
}

/*
 * What a remount to writable needs beyond the feature checks: every group descriptor sound, and
 * no orphans left from the read-only time (their processing needs a fresh mount).
 */
int writable_checks(super_block *sb, ext4_fs_info *s)
{
	if (ext4_group_desc_csum_enabled(s)) {
		for (u32 g = 0; g < s->groups_count; g++) {
			ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
			if (!d)
				return -EIO;
			u16 want = ext4_group_desc_checksum(s, g, d);
			if (le16_to_cpu(d->checksum) != want) {
				ext4_msg(sb, KERN_ERR,
					 "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
					 unsigned(le16_to_cpu(d->checksum)), unsigned(want));
				return -EBADMSG;
			}
		}
	}
	if (s->es->last_orphan.raw || !ext4_orphan_file_is_empty(s)) {
		ext4_msg(sb, KERN_WARNING,
			 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please "
			 "umount/remount instead");
		return -EINVAL;
	}
	return 0;
}

/*
 * The super block set up for writing (a mount, or a remount to writable): a revision this
 * code does not know keeps the volume read-only; otherwise one warning when a check is due,
 * the volume counted as mounted and, with a journal, marked as needing recovery.
 */
int setup_writable(super_block *sb, ext4_fs_info *s)
{
	ext4_disk_super *es = s->es;
	if (le32_to_cpu(es->rev_level) > EXT4_DYNAMIC_REV) {
		ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
		return -EROFS;
	}
	if (sb->flags & SB_F_RDONLY)
		return 0;
	s64 now = ktime_get_real_seconds();
	s16 max_count = s16(le16_to_cpu(es->max_mnt_count));
	u32 interval = le32_to_cpu(es->checkinterval);
	const char *warning = nullptr;
	if (!(s->mount_state & EXT4_STATE_VALID))
		warning = "warning: mounting unchecked fs, running e2fsck is recommended";
	else if (s->mount_state & EXT4_STATE_ERROR)
		warning = "warning: mounting fs with errors, running e2fsck is recommended";
	else if (max_count > 0 && le16_to_cpu(es->mnt_count) >= u16(max_count))
		warning = "warning: maximal mount count reached, running e2fsck is recommended";
	else if (interval &&
		 ext4_sb_time_get(es->lastcheck, es->lastcheck_hi) + s64(interval) <= now)
		warning = "warning: checktime reached, running e2fsck is recommended";
	if (warning)
		ext4_msg(sb, KERN_WARNING, "%s", warning);
	/* With a journal the valid bit stays: the recovery flag says the volume is in use. */
	if (!s->journal)
		es->state = cpu_to_le16(u16(le16_to_cpu(es->state) & ~EXT4_STATE_VALID));
	if (!max_count)
		es->max_mnt_count = cpu_to_le16(EXT4_DFL_MAX_MNT_COUNT);
	es->mnt_count = cpu_to_le16(u16(le16_to_cpu(es->mnt_count) + 1));
	ext4_sb_time_set(&es->mtime, &es->mtime_hi, now);
	if (s->journal) {
		ext4_update_dynamic_rev(sb);
		es->feature_incompat =
		    cpu_to_le32(le32_to_cpu(es->feature_incompat) | EXT4_INCOMPAT_RECOVER);
		/* Orphans may be in the orphan file while the volume is mounted. */
		if (s->orphan_blocks)
			es->feature_ro_compat = cpu_to_le32(le32_to_cpu(es->feature_ro_compat) |
							    EXT4_RO_COMPAT_ORPHAN_PRESENT);
	}
	return ext4_commit_super(sb);
}

/* ---- Fill ---- */

/* The journal thread's I/O priority: best effort level 3 when it has no context of its own. */
u32 journal_thread_ioprio(jbd2_journal *j)
{
	task_struct *t = load_once(j->task);
	blkdev_ioc *ioc = t ? load_once(t->io_context) : nullptr;
	return ioc ? ioc->ioprio : ioprio_value(IOPRIO_CLASS_BE, 3);
}

/* The journal thread's requests, and the fast commits that borrow its priority, run at the
 * "journal_ioprio" priority. */
void set_journal_ioprio(ext4_fs_info *s)
{
	task_struct *t = s->journal ? load_once(s->journal->task) : nullptr;
	if (t)
		(void)ioprio_set_for_task(t, int(s->journal_ioprio));
}

/* The journal's parameters from the options: commit interval, batch times, barriers. */
void set_journal_parameters(ext4_fs_info *s, jbd2_journal *j)
{
	j->commit_interval = s->commit_interval;
	j->min_batch_us = s->min_batch_time;
	j->max_batch_us = s->max_batch_time;
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_CYCLE_RECORD;
	if (s->mount_opt & EXT4_OPT_BARRIER)
		j->flags |= JBD2_JF_BARRIER;
	else
		j->flags &= ~JBD2_JF_BARRIER;
	spin_unlock(&j->state_lock);
}

/*
 * The journal's features follow the volume and the options: 64-bit block numbers on a 64-bit
 * volume; transaction checksums (version 3 with metadata checksums, else the commit-block sum)
 * when journal_checksum or journal_async_commit is on, the asynchronous commit only with the
 * latter. A read-only mount leaves the journal as it found it.
 */
int set_journal_features(super_block *sb, ext4_fs_info *s)
{
	jbd2_journal *j = s->journal;
	if (sb->flags & SB_F_RDONLY)
		return 0;
	if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT) &&
	    !jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_64BIT)) {
		ext4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
		return -EINVAL;
	}
	u32 compat = 0, incompat = 0;
	if (s->mount_opt & EXT4_OPT_JOURNAL_CHECKSUM) {
		if (ext4_has_metadata_csum(s))
			incompat = JBD2_INCOMPAT_CSUM_V3;
		else
			compat = JBD2_COMPAT_CSUM_V1;
	}
	jbd2_features_clear(j, JBD2_COMPAT_CSUM_V1, 0,
			    JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3);
	bool ok;
	if (s->mount_opt & EXT4_OPT_JOURNAL_ASYNC) {
		ok = jbd2_features_set(j, compat, 0, incompat | JBD2_INCOMPAT_ASYNC);
	} else {
		ok = jbd2_features_set(j, compat, 0, incompat);
		jbd2_features_clear(j, 0, 0, JBD2_INCOMPAT_ASYNC);
	}
	if (!ok) {
		ext4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
		return -EINVAL;
	}
	return 0;
}

/*
 * The data mode: ordered when none was given and the journal can record revocations, else
 * journalled data; ordered and write-back need revocations.
 */
int set_data_mode(super_block *sb, ext4_fs_info *s)
{
	u32 mode = s->mount_opt & EXT4_OPT_DATA_MASK;
	bool revoke = jbd2_features_available(s->journal, 0, 0, JBD2_INCOMPAT_REVOKE);
	if (!mode) {
		mode = revoke ? EXT4_OPT_ORDERED_DATA : EXT4_OPT_JOURNAL_DATA;
		s->mount_opt |= mode;
		s->def_mount_opt |= mode;
	} else if ((mode == EXT4_OPT_ORDERED_DATA || mode == EXT4_OPT_WRITEBACK_DATA) && !revoke) {
		ext4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
		return -EINVAL;
	}
	if (mode == EXT4_OPT_ORDERED_DATA && (s->mount_opt & EXT4_OPT_JOURNAL_ASYNC)) {
		ext4_msg(sb, KERN_ERR,
			 "can't mount with journal_async_commit in data=ordered mode");
		return -EINVAL;
	}
	return 0;
}

/* A volume mounted without its journal refuses the options only a journal can serve. */
int check_journal_less(super_block *sb, ext4_fs_info *s, const ext4_mount_context *ctx)
{
	if (!(sb->flags & SB_F_RDONLY) && ext4_has_incompat(s, EXT4_INCOMPAT_RECOVER)) {
		ext4_msg(sb, KERN_ERR,
			 "required journal recovery suppressed and not mounted read-only");
		return -EINVAL;
	}
	const char *refused = nullptr;
	if (s->mount_opt & EXT4_OPT_JOURNAL_ASYNC)
		refused = "journal_async_commit";
	else if (s->mount_opt2 & EXT4_OPT2_EXPLICIT_JOURNAL_CSUM)
		refused = "journal_checksum";
	else if (s->commit_interval != 5000)
		refused = "commit=";
	else if (ctx->given & EXT4_GIVEN_DATA)
		refused = "data=";
	else if (s->mount_opt & EXT4_OPT_DATA_ERR_ABORT)
		refused = "data_err=abort";
	if (refused) {
		ext4_msg(sb, KERN_ERR, "can't mount with %s, fs mounted w/o journal", refused);
		return -EINVAL;
	}
	/* Switched off in the defaults too, so that the listings do not show them as chosen. */
	s->mount_opt &= ~(EXT4_OPT_JOURNAL_CHECKSUM | EXT4_OPT_DATA_MASK);
	s->mount_opt2 &= ~EXT4_OPT2_JOURNAL_FAST_COMMIT;
	s->def_mount_opt &= ~(EXT4_OPT_JOURNAL_CHECKSUM | EXT4_OPT_DATA_MASK);
	s->def_mount_opt2 &= ~EXT4_OPT2_JOURNAL_FAST_COMMIT;
	return 0;
}

/* A journal block through the journal inode's own mapping; a hole or an error aborts it. */
int journal_bmap(jbd2_journal *j, u32 block, u64 *device_block)
{
	ext4_map_request map = {};
	map.m_lblk = block;
	map.m_len = 1;
	int ret = ext4_map_blocks(nullptr, j->journal_inode, &map, 0);
	if (ret <= 0) {
		ext4_msg(static_cast<super_block *>(j->fs_private), KERN_CRIT,
			 "journal bmap failed: block %llu ret %d\n", (unsigned long long)block,
			 ret);
		jbd2_abort(j, ret ? ret : -EUCLEAN);
		return ret ? ret : -EUCLEAN;
	}
	*device_block = map.m_pblk;
	return 0;
}

/* The journal kept in the volume's journal inode. */
jbd2_journal *ext4_open_inode_journal(super_block *sb, u32 journal_ino)
{
	inode *ji = __ext4_iget(sb, journal_ino, EXT4_IGET_SPECIAL, __func__, __LINE__);
	if (is_error_ptr(ji)) {
		ext4_msg(sb, KERN_ERR, "no journal found");
		return error_ptr<jbd2_journal>(-EUCLEAN);
	}
	if (!ji->nlink) {
		iput(ji);
		ext4_msg(sb, KERN_ERR, "journal inode is deleted");
		return error_ptr<jbd2_journal>(-EUCLEAN);
	}
	if (!mode_is_reg(ji->mode) || (EXT4_I(ji)->i_flags & EXT4_ENCRYPT_FL)) {
		iput(ji);
		ext4_msg(sb, KERN_ERR, "invalid journal inode");
		return error_ptr<jbd2_journal>(-EUCLEAN);
	}
	jbd2_journal *j = jbd2_journal_init_inode(ji);
	if (is_error_ptr(j)) {
		iput(ji);
		ext4_msg(sb, KERN_ERR, "Could not load journal inode");
		return error_ptr<jbd2_journal>(-EINVAL);
	}
	return j;
}

/* The external journal device, once the journal on it is gone. */
void ext4_release_journal_dev(super_block *sb, ext4_fs_info *s)
{
	if (!s->journal_bdev_file)
		return;
	fs_bdev_file_release(s->journal_bdev_file, sb);
	s->journal_bdev_file = nullptr;
}

/*
 * The journal on a device of its own (devnum, 32-bit encoding): opened exclusively for this
 * volume, its ext4-format super block checked (a journal device, this volume's journal UUID),
 * the journal from the next block over the device's block count, with one user.
 */
jbd2_journal *ext4_open_dev_journal(super_block *sb, ext4_fs_info *s, u32 devnum)
{
	dev_number dev = dev_decode32(devnum);
	file *f = fs_bdev_file_open_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_EXCL, sb,
					   &fs_device_holder_ops);
	if (is_error_ptr(f)) {
		ext4_msg(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %pe",
			 dev_major(dev), dev_minor(dev), f);
		return error_ptr<jbd2_journal>(int(ptr_error(f)));
	}
	blk_device *bdev = file_bdev(f);
	u32 bsize = ext4_block_size(sb);
	int err = 0;
	jbd2_journal *j = nullptr;
	buffer_head *bh = nullptr;
	if (queue_logical_block_size(bdev_get_queue(bdev)) > bsize) {
		ext4_msg(sb, KERN_ERR, "blocksize too small for journal device");
		err = -EINVAL;
	} else {
		err = set_blocksize(f, bsize);
	}
	u64 sb_block = 1024 / bsize;
	u32 offset = 1024 % bsize;
	if (!err) {
		bh = __bread(bdev, sb_block, bsize);
		if (!bh) {
			ext4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
			err = -EINVAL;
		}
	}
	if (!err) {
		auto *jes = reinterpret_cast<const ext4_disk_super *>(bh->b_addr + offset);
		if (le16_to_cpu(jes->magic) != EXT4_SUPER_MAGIC ||
		    !(le32_to_cpu(jes->feature_incompat) & EXT4_INCOMPAT_JOURNAL_DEV)) {
			ext4_msg(sb, KERN_ERR, "external journal has bad superblock");
			err = -EUCLEAN;
		} else if ((le32_to_cpu(jes->feature_ro_compat) & EXT4_RO_COMPAT_METADATA_CSUM) &&
			   !ext4_superblock_csum_verify(jes)) {
			ext4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
			err = -EUCLEAN;
		} else if (memcmp(s->es->journal_uuid, jes->uuid, 16)) {
			ext4_msg(sb, KERN_ERR, "journal UUID does not match");
			err = -EUCLEAN;
		}
		u64 len = ext4_blocks_count(jes);
		if (!err) {
			j = jbd2_create_on_device(bdev, sb->bdev, sb_block + 1,
						  u32(min<u64>(len, U32_MAX)), bsize);
			if (is_error_ptr(j)) {
				ext4_msg(sb, KERN_ERR, "failed to create device journal");
				err = int(ptr_error(j));
				j = nullptr;
			}
		}
		brelse(bh);
	}
	if (!err && be32_to_cpu(j->sb->users) != 1) {
		ext4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
			 int(be32_to_cpu(j->sb->users)));
		(void)jbd2_destroy(j);
		j = nullptr;
		err = -EINVAL;
	}
	if (err) {
		fs_bdev_file_release(f, sb);
		return error_ptr<jbd2_journal>(err);
	}
	s->journal_bdev_file = f;
	return j;
}

int load_journal(super_block *sb, ext4_fs_info *s, bool needs_recovery)
{
	ext4_disk_super *es = s->es;
	u32 journal_ino = le32_to_cpu(es->journal_inum);
	if (journal_ino && le32_to_cpu(es->journal_dev)) {
		ext4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
		return -EINVAL;
	}
	/* The device of an external journal: the option's, else the super block's. */
	u32 journal_devnum = le32_to_cpu(es->journal_dev);
	if (s->journal_dev) {
		if (journal_devnum && journal_devnum != s->journal_dev)
			ext4_msg(sb, KERN_INFO,
				 "external journal device major/minor numbers have changed");
		journal_devnum = s->journal_dev;
	}
	jbd2_journal *j;
	if (journal_ino) {
		j = ext4_open_inode_journal(sb, journal_ino);
		if (is_error_ptr(j))
			return int(ptr_error(j));
		j->block_map = journal_bmap;
	} else {
		j = ext4_open_dev_journal(sb, s, journal_devnum);
		if (is_error_ptr(j))
			return int(ptr_error(j));
	}
	j->fs_private = sb;
	j->commit_done = ext4_mb_commit_done;
	j->submit_inode_data = ext4_submit_ordered_data;
	set_journal_parameters(s, j);
	ext4_fc_setup(sb, j);
	bool ro_dev = bdev_read_only(sb->bdev) ||
		      (s->journal_bdev_file && bdev_read_only(file_bdev(s->journal_bdev_file)));
	if (ro_dev && !(sb->flags & SB_F_RDONLY)) {
		ext4_msg(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
		(void)jbd2_destroy(j);
		ext4_release_journal_dev(sb, s);
		return -EROFS;
	}
	if (needs_recovery && (sb->flags & SB_F_RDONLY)) {
		ext4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
		if (ro_dev) {
			ext4_msg(
			    sb, KERN_ERR,
			    "write access unavailable, cannot proceed (try mounting with noload)");
			(void)jbd2_destroy(j);
			ext4_release_journal_dev(sb, s);
			return -EROFS;
		}
		ext4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
	}
	if (!(j->flags & JBD2_JF_BARRIER))
		ext4_msg(sb, KERN_INFO, "barriers disabled");
	if (!needs_recovery) {
		int err = jbd2_wipe(j, !ro_dev);
		/* What the wipe's scan of the fast-commit area noted is not replayed. */
		ext4_fc_replay_finish(sb);
		if (err) {
			ext4_msg(sb, KERN_ERR, "error loading journal");
			(void)jbd2_destroy(j);
			ext4_release_journal_dev(sb, s);
			return err;
		}
	}
	/* The error record survives a replay that would bring back an older one. */
	u8 saved[0x200 - 0x194];
	memcpy(saved, &es->errors_count, sizeof(saved));
	/* A read-only mount writes while it replays (fast commits go through the volume). */
	bool was_rdonly = sb->flags & SB_F_RDONLY;
	sb->flags &= ~SB_F_RDONLY;
	int err = jbd2_load(j);
	if (was_rdonly)
		sb->flags |= SB_F_RDONLY;
	ext4_fc_replay_finish(sb);
	if (err) {
		ext4_msg(sb, KERN_ERR, "error loading journal");
		(void)jbd2_destroy(j);
		ext4_release_journal_dev(sb, s);
		return err;
	}
	bool write_super = false;
	if (memcmp(saved, &es->errors_count, sizeof(saved))) {
		memcpy(&es->errors_count, saved, sizeof(saved));
		write_super = true;
	}
	if ((s->mount_state & EXT4_STATE_ERROR) && !(le16_to_cpu(es->state) & EXT4_STATE_ERROR)) {
		es->state = cpu_to_le16(le16_to_cpu(es->state) | EXT4_STATE_ERROR);
		write_super = true;
	}
	s->journal = j;
	/* A journal device found under a new number: the volume records it. */
	if (!journal_ino && journal_devnum != le32_to_cpu(es->journal_dev) && !ro_dev) {
		es->journal_dev = cpu_to_le32(journal_devnum);
		write_super = true;
	}
	if (write_super && !ro_dev)
		(void)ext4_commit_super(sb);
	err = set_journal_features(sb, s);
	if (err) {
		s->journal = nullptr;
		(void)jbd2_destroy(j);
		ext4_release_journal_dev(sb, s);
		return err;
	}
	if ((s->mount_opt2 & EXT4_OPT2_JOURNAL_FAST_COMMIT) &&
	    !jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_FAST_COMMIT)) {
		ext4_msg(sb, KERN_ERR, "Failed to set fast commit journal feature");
		s->journal = nullptr;
		(void)jbd2_destroy(j);
		ext4_release_journal_dev(sb, s);
		return -EINVAL;
	}
	clear_journal_error(sb, s);
	set_journal_ioprio(s);
	return 0;
}

/* After replay on a read-only mount: the journal is empty, and the volume says so. */
void mark_recovery_complete(super_block *sb, ext4_fs_info *s)
{
	ext4_disk_super *es = s->es;
	jbd2_journal *j = s->journal;
	if (!ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL)) {
		ext4_error(sb, "Journal got removed while the fs was mounted!");
		return;
	}
	jbd2_block_updates(j);
	if (jbd2_journal_flush_all(j, 0) < 0)
		goto out;
	if (sb->flags & SB_F_RDONLY) {
		u32 incompat = le32_to_cpu(es->feature_incompat);
		u32 ro = le32_to_cpu(es->feature_ro_compat);
		if ((incompat & EXT4_INCOMPAT_RECOVER) || (ro & EXT4_RO_COMPAT_ORPHAN_PRESENT)) {
			/* Orphans still listed need a writable mount to be released. */
			if (!ext4_orphan_file_is_empty(s)) {
				ext4_error(sb, "Orphan file not empty on read-only fs.");
				goto out;
			}
			es->feature_incompat = cpu_to_le32(incompat & ~EXT4_INCOMPAT_RECOVER);
			es->feature_ro_compat = cpu_to_le32(ro & ~EXT4_RO_COMPAT_ORPHAN_PRESENT);
			(void)ext4_commit_super(sb);
		}
	}
out:
	jbd2_unblock_updates(j);
}

/* Feature checks by type and for the whole set. */
int check_features(super_block *sb, ext4_fs_info *s, bool silent)
{
	ext4_disk_super *es = s->es;
	u32 incompat = le32_to_cpu(es->feature_incompat);
	u32 ro = le32_to_cpu(es->feature_ro_compat);
	bool readonly = sb->flags & SB_F_RDONLY;
	/* The full check, reported or not. */
	auto full_check = [&](bool report) -> int {
		if (incompat & ~EXT4_INCOMPAT_SUPPORTED) {
			if (report)
				ext4_msg(
				    sb, KERN_ERR,
				    "Couldn't mount because of unsupported optional features (%x)",
				    incompat & ~EXT4_INCOMPAT_SUPPORTED);
			return -EINVAL;
		}
		if (incompat & EXT4_INCOMPAT_CASEFOLD) {
			if (report)
				ext4_msg(sb, KERN_ERR,
					 "Filesystem with casefold feature cannot be "
					 "mounted: names are not case-folded here");
			return -EINVAL;
		}
		if (readonly)
			return 0;
		if (ro & EXT4_RO_COMPAT_READONLY) {
			if (report) {
				ext4_msg(sb, KERN_INFO, "filesystem is read-only");
				sb->flags |= SB_F_RDONLY;
			}
			return 0;
		}
		if (ro & ~EXT4_RO_COMPAT_SUPPORTED) {
			if (report)
				ext4_msg(sb, KERN_ERR,
					 "couldn't mount RDWR because of unsupported optional "
					 "features (%x)",
					 ro & ~EXT4_RO_COMPAT_SUPPORTED);
			return -EINVAL;
		}
		if ((ro & EXT4_RO_COMPAT_BIGALLOC) && !(incompat & EXT4_INCOMPAT_EXTENTS)) {
			if (report)
				ext4_msg(
				    sb, KERN_ERR,
				    "Can't support bigalloc feature without extents feature\n");
			return -EINVAL;
		}
		/* Cluster arithmetic counts clusters from block 0. */
		if ((ro & EXT4_RO_COMPAT_BIGALLOC) && le32_to_cpu(es->first_data_block)) {
			if (report)
				ext4_msg(sb, KERN_WARNING,
					 "bad geometry: bigalloc file system with non-zero "
					 "first_data_block\n");
			return -EINVAL;
		}
		if (ro & (EXT4_RO_COMPAT_QUOTA | EXT4_RO_COMPAT_PROJECT)) {
			if (report)
				ext4_msg(sb, KERN_ERR,
					 "Filesystem with quotas cannot be mounted read-write: "
					 "quotas are not supported");
			return -EINVAL;
		}
		return 0;
	};
	const char *type = sb->type->name;
	bool ext2 = !strcmp(type, "ext2"), ext3 = !strcmp(type, "ext3");
	if (ext2 || ext3) {
		u32 accepted = ext2 ? EXT2_INCOMPAT_ACCEPTED : EXT3_INCOMPAT_ACCEPTED;
		bool fits = !(incompat & ~accepted) &&
			    (readonly || !(ro & ~EXT23_RO_COMPAT_ACCEPTED)) &&
			    (ext2 || ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL));
		if (!fits) {
			if (!(silent && full_check(false) == 0))
				ext4_msg(sb, KERN_ERR,
					 "couldn't mount as %s due to feature "
					 "incompatibilities",
					 type);
			return -EINVAL;
		}
		ext4_msg(sb, KERN_INFO, "mounting %s file system using the ext4 subsystem", type);
	}
	return full_check(true);
}

int read_descriptors(super_block *sb, ext4_fs_info *s)
{
	ext4_disk_super *es = s->es;
	if (ext4_has_incompat(s, EXT4_INCOMPAT_META_BG) &&
	    le32_to_cpu(es->first_meta_bg) > s->gdb_count) {
		ext4_msg(sb, KERN_WARNING,
			 "first meta block group too large: %u (group descriptor block count %u)",
			 le32_to_cpu(es->first_meta_bg), s->gdb_count);
		return -EINVAL;
	}
	s->group_desc =
	    static_cast<buffer_head **>(kcalloc(s->gdb_count, sizeof(buffer_head *), GFP_KERNEL));
	if (!s->group_desc) {
		ext4_msg(sb, KERN_ERR, "not enough memory");
		return -ENOMEM;
	}
	for (u32 k = 0; k < s->gdb_count; k++)
		ext4_sb_breadahead_unmovable(sb, ext4_descriptor_block(s, s->sb_dev_block, k));
	for (u32 k = 0; k < s->gdb_count; k++) {
		buffer_head *bh =
		    ext4_sb_bread_unmovable(sb, ext4_descriptor_block(s, s->sb_dev_block, k));
		if (is_error_ptr(bh)) {
			ext4_msg(sb, KERN_ERR, "can't read group descriptor %d", int(k));
			release_descriptors(s, k);
			return int(ptr_error(bh));
		}
		s->group_desc[k] = bh;
	}
	int err = ext4_check_descriptors(sb, s->sb_dev_block, !(sb->flags & SB_F_RDONLY));
	if (err) {
		ext4_msg(sb, KERN_ERR, "group descriptors corrupted!");
		release_descriptors(s, s->gdb_count);
		return -EUCLEAN;
	}
	return 0;
}

/*
 * The per-group state was read from the descriptors before the journal was
 * replayed, which may have rewritten them: a group whose buddy is not built
 * yet takes its free count again from what the descriptor says now (else the
 * buddy's build would find the replayed bitmap "inconsistent").
 */
void refresh_group_states(super_block *sb, ext4_fs_info *s)
{
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!grp || !d || !test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state))
			continue;
		if (ext4_group_desc_csum_enabled(s) &&
		    (le16_to_cpu(d->flags) & EXT4_BG_BLOCK_UNINIT))
			grp->bb_free = s32(ext4_group_free_clusters_initial(s, g, d));
		else
			grp->bb_free = s32(ext4_free_group_clusters(s, d));
	}
}

void count_free(ext4_fs_info *s)
{
	s->free_clusters = ext4_sum_group_free_clusters(s->sb);
	s->free_inodes = ext4_sum_free_inodes(s->sb);
	s->dirs = ext4_sum_used_dirs(s->sb);
}

/* Reads the super block at the volume's "sb=" position for the device's current block size. */
int read_super(super_block *sb, ext4_fs_info *s)
{
	u32 bs = ext4_block_size(sb);
	u32 offset;
	ext4_sb_location(s->sb_block, bs, &s->sb_dev_block, &offset);
	buffer_head *bh = ext4_sb_bread_unmovable(sb, s->sb_dev_block);
	if (is_error_ptr(bh))
		return int(ptr_error(bh));
	brelse(s->sbh);
	s->sbh = bh;
	s->es = reinterpret_cast<ext4_disk_super *>(bh->b_addr + offset);
	return 0;
}

int ext4_fill_super(super_block *sb, fs_context *fc)
{
	/* No silent probing reaches file systems here: every refusal is logged. */
	bool silent = false;
	ext4_mount_context *ctx = context_of(fc);
	ext4_fs_info *s = EXT4_SB(sb);
	const char *type = sb->type->name;
	s->sb = sb;
	s->sb_block = ctx->sb_block;
	s->inode_readahead_blks = 32;
	s->journal_ioprio =
	    (ctx->given & EXT4_GIVEN_JOURNAL_IOPRIO) ? ctx->journal_ioprio : (2u << 13) | 3;
	ext4_errors_init(s);
	/* Device write-back errors from before the mount are not this volume's to report. */
	spin_lock_init(&s->bdev_wb_err_lock);
	rwsem_init(&s->writepages_lock);
	if (sb->bdev && sb->bdev->bd_inode)
		s->bdev_wb_err = errseq_sample(&sb->bdev->bd_inode->mapping->wb_err);
	int err = -EINVAL;
	/* The super block at the device's block size, then at the volume's. */
	if (!sb_min_blocksize(sb, 1024)) {
		ext4_msg(sb, KERN_ERR, "unable to set blocksize");
		goto failed;
	}
	if (read_super(sb, s)) {
		ext4_msg(sb, KERN_ERR, "unable to read superblock");
		goto failed;
	}
	if (le16_to_cpu(s->es->magic) != EXT4_SUPER_MAGIC) {
		if (!silent)
			ext4_msg(sb, KERN_ERR, "VFS: Can't find ext4 filesystem");
		goto failed;
	}
	{
		ext4_disk_super *es = s->es;
		u32 log_block = le32_to_cpu(es->log_block_size);
		if (log_block > 6) {
			ext4_msg(sb, KERN_ERR, "Invalid log block size: %u", log_block);
			goto failed;
		}
		if (le32_to_cpu(es->log_cluster_size) > 18) {
			ext4_msg(sb, KERN_ERR, "Invalid log cluster size: %u",
				 le32_to_cpu(es->log_cluster_size));
			goto failed;
		}
		u32 block_size = 1024u << log_block;
		if (block_size != ext4_block_size(sb)) {
			/*
			 * A buffer held across the size change would keep its folio, and
			 * its ring of the old size, in the device's cache: lookups at the
			 * new size would then find the wrong buffer or never succeed.
			 */
			brelse(s->sbh);
			s->sbh = nullptr;
			s->es = nullptr;
			if (!sb_set_blocksize(sb, block_size)) {
				ext4_msg(sb, KERN_ERR, "bad block size %d", int(block_size));
				goto failed;
			}
			if (read_super(sb, s)) {
				ext4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
				goto failed;
			}
			if (le16_to_cpu(s->es->magic) != EXT4_SUPER_MAGIC) {
				ext4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
				goto failed;
			}
		}
	}
	{
		ext4_disk_super *es = s->es;
		u32 block_size = ext4_block_size(sb);
		/* The checksum and the seed. */
		if (ext4_has_metadata_csum(s)) {
			if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_GDT_CSUM))
				ext4_msg(sb, KERN_WARNING,
					 "metadata_csum and uninit_bg are redundant "
					 "flags; please run fsck.");
			if (es->checksum_type != 1) {
				ext4_msg(sb, KERN_ERR,
					 "VFS: Found ext4 filesystem with unknown "
					 "checksum algorithm.");
				goto failed;
			}
			if (!ext4_superblock_csum_verify(es)) {
				ext4_msg(sb, KERN_ERR,
					 "VFS: Found ext4 filesystem with invalid "
					 "superblock checksum.  Run e2fsck?");
				err = -EBADMSG;
				goto failed;
			}
		}
		if (ext4_has_incompat(s, EXT4_INCOMPAT_CSUM_SEED))
			s->csum_seed = le32_to_cpu(es->checksum_seed);
		else if (ext4_has_metadata_csum(s) || ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE))
			s->csum_seed = crc32c(~0u, es->uuid, sizeof(es->uuid));
		/* The defaults from the super block, the journal's defaults. */
		ext4_set_default_options(s, type);
		s->resuid =
		    le16_to_cpu(es->def_resuid) | (u32(le16_to_cpu(es->def_resuid_hi)) << 16);
		s->resgid =
		    le16_to_cpu(es->def_resgid) | (u32(le16_to_cpu(es->def_resgid_hi)) << 16);
		s->commit_interval = 5000;
		s->min_batch_time = 0;
		s->max_batch_time = 15000;
		s->li_wait_mult = 10;
		ext4_sysfs_defaults(s);
		/* Inode geometry. */
		if (le32_to_cpu(es->rev_level) == 0) {
			s->inode_size = EXT4_GOOD_OLD_INODE_SIZE;
			s->first_ino = EXT4_GOOD_OLD_FIRST_INO;
		} else {
			s->inode_size = le16_to_cpu(es->inode_size);
			s->first_ino = le32_to_cpu(es->first_ino);
			if (s->first_ino < EXT4_GOOD_OLD_FIRST_INO) {
				ext4_msg(sb, KERN_ERR, "invalid first ino: %u", s->first_ino);
				goto failed;
			}
			if (s->inode_size < EXT4_GOOD_OLD_INODE_SIZE ||
			    s->inode_size > block_size || (s->inode_size & (s->inode_size - 1))) {
				ext4_msg(sb, KERN_ERR, "unsupported inode size: %d",
					 int(s->inode_size));
				ext4_msg(sb, KERN_ERR, "blocksize: %lu", (unsigned long)block_size);
				goto failed;
			}
		}
		if (s->inode_size < 144) {
			sb->time_min = -(s64(1) << 31);
			sb->time_max = (s64(1) << 31) - 1;
			sb->time_gran = 1000000000;
		} else {
			sb->time_min = -(s64(1) << 31);
			sb->time_max = (s64(1) << 34) + (s64(1) << 31) - 1;
			sb->time_gran = 1;
		}
		/* The extra inode sizes. */
		if (s->inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
			u32 room = s->inode_size - EXT4_GOOD_OLD_INODE_SIZE;
			s->want_extra_isize = 32;
			if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_EXTRA_ISIZE)) {
				u32 want = le16_to_cpu(es->s_want_extra_isize);
				u32 min_size = le16_to_cpu(es->s_min_extra_isize);
				if (want > room) {
					ext4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d",
						 int(want));
					goto failed;
				}
				if (min_size > room) {
					ext4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d",
						 int(min_size));
					goto failed;
				}
				s->want_extra_isize = max<u32>(max<u32>(want, 32), min_size);
				s->min_extra_isize = min_size;
			}
		}
		/* The stored option string, then the caller's options. */
		err = ext4_apply_sb_options(fc, ctx, s, type);
		if (err)
			goto failed;
		s->def_mount_opt = s->mount_opt;
		s->def_mount_opt2 = s->mount_opt2;
		err = ext4_check_options(ctx, nullptr, type, s->inode_size);
		if (err)
			goto failed;
		ext4_apply_options(ctx, s);
		err = -EINVAL;
		/* Journalled data: deprecated, and without what it cannot serve. */
		if ((s->mount_opt & EXT4_OPT_DATA_MASK) == EXT4_OPT_JOURNAL_DATA) {
			printk(KERN_WARNING "EXT4-fs: The data=journal mount option is deprecated "
					    "and support will be removed in January 2028\n");
			printk_once(
			    KERN_WARNING
			    "EXT4-fs: Warning: mounting with data=journal disables delayed "
			    "allocation, dioread_nolock, O_DIRECT and fast_commit support!\n");
			s->mount_opt &= ~EXT4_OPT_DIOREAD_NOLOCK;
			s->mount_opt2 &= ~EXT4_OPT2_JOURNAL_FAST_COMMIT;
			if (s->mount_opt2 & EXT4_OPT2_EXPLICIT_DELALLOC) {
				ext4_msg(sb, KERN_ERR,
					 "can't mount with both data=journal and delalloc");
				goto failed;
			}
			s->mount_opt &= ~EXT4_OPT_DELALLOC;
		}
		if (s->mount_opt & EXT4_OPT_POSIX_ACL)
			sb->flags |= SB_F_POSIXACL;
		else
			sb->flags &= ~SB_F_POSIXACL;
		/* A volume made by the Hurd. */
		if (le32_to_cpu(es->creator_os) == 1) {
			s->mount_opt2 |= EXT4_OPT2_HURD_COMPAT;
			if (ext4_has_incompat(s, EXT4_INCOMPAT_64BIT)) {
				ext4_msg(sb, KERN_ERR,
					 "The Hurd can't support 64-bit file systems");
				goto failed;
			}
			if (ext4_has_incompat(s, EXT4_INCOMPAT_EA_INODE)) {
				ext4_msg(sb, KERN_ERR,
					 "ea_inode feature is not supported for Hurd");
				goto failed;
			}
		}
		if (le32_to_cpu(es->rev_level) == 0 &&
		    (es->feature_compat.raw || es->feature_incompat.raw ||
		     es->feature_ro_compat.raw))
			ext4_msg(sb, KERN_WARNING,
				 "feature flags set on rev 0 fs, running e2fsck is recommended");
		/* Features by type, then the whole set. */
		err = check_features(sb, s, silent);
		if (err)
			goto failed;
		err = -EINVAL;
		if (ext4_has_incompat(s, EXT4_INCOMPAT_ENCRYPT) && es->encryption_level) {
			ext4_msg(sb, KERN_ERR, "Unsupported encryption level %d",
				 int(es->encryption_level));
			goto failed;
		}
		/* Largest files. */
		bool huge = ext4_has_ro_compat(s, EXT4_RO_COMPAT_HUGE_FILE);
		u32 bits = sb->blocksize_bits;
		u64 upper = huge ? 0xFFFFFFFF000ull : (0xFFFFFFFFull >> (bits - 9)) << bits;
		sb->maxbytes = s64(min<u64>(u64(0xFFFFFFFFull) << bits, upper));
		s->bitmap_maxbytes = ext4_max_bitmap_size(bits, huge);
		/* Geometry. */
		err = ext4_sb_geometry(sb, s, es, block_size,
				       bdev_nr_sectors(sb->bdev) >> (bits - 9));
		if (err)
			goto failed;
		err = -EINVAL;
		s->mount_state = le16_to_cpu(es->state) & ~EXT4_STATE_FC_REPLAY;
		if (es->def_hash_version > 6) {
			ext4_msg(sb, KERN_ERR, "Invalid default hash set in the superblock");
			goto failed;
		}
		if (es->def_hash_version == 6) {
			ext4_msg(sb, KERN_ERR, "SIPHASH is not a valid default hash value");
			goto failed;
		}
		s->def_hash_version = es->def_hash_version;
		for (int k = 0; k < 4; k++)
			s->hash_seed[k] = le32_to_cpu(es->hash_seed[k]);
		/* Names hash as the volume's flags say; characters are unsigned here. */
		if (ext4_has_compat(s, EXT4_COMPAT_DIR_INDEX)) {
			u32 flags = le32_to_cpu(es->flags);
			if (flags & EXT4_FLAGS_UNSIGNED_HASH)
				s->hash_unsigned = 3;
			else if (flags & EXT4_FLAGS_SIGNED_HASH)
				s->hash_unsigned = 0;
			else
				s->hash_unsigned = 3;
		}
		/* Descriptors, and the per-group state. */
		err = read_descriptors(sb, s);
		if (err)
			goto failed;
		err = ext4_mb_grow_group_table(sb, s->groups_count);
		if (err)
			goto failed_descriptors;
		err = ext4_es_shrinker_setup(s);
		if (err)
			goto failed_descriptors;
		sb->ops = &ext4_sops;
		ext4_orphan_setup(s);
		err = ext4_mb_setup(sb);
		if (err) {
			ext4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
			goto failed_descriptors;
		}
		sb->magic = EXT4_SUPER_MAGIC;
		sb->xattr_handlers = ext4_xattr_handlers;
		sb->export_ops = &ext4_export_ops;
		err = ext4_xattr_setup(sb);
		if (err)
			goto failed_descriptors;
		super_set_uuid(sb, es->uuid, sizeof(es->uuid));
		/* The fast-commit state; recovery is needed when the journal or
		 * orphans say so. */
		ext4_fc_init(sb);
		/* Multiple-mount protection of writable mounts. */
		if (ext4_has_incompat(s, EXT4_INCOMPAT_MMP) && !(sb->flags & SB_F_RDONLY)) {
			err = ext4_multi_mount_protect(sb, le64_to_cpu(es->mmp_block));
			if (err)
				goto failed_descriptors;
		}
		bool needs_recovery = le32_to_cpu(es->last_orphan) ||
				      ext4_has_ro_compat(s, EXT4_RO_COMPAT_ORPHAN_PRESENT) ||
				      ext4_has_incompat(s, EXT4_INCOMPAT_RECOVER);
		/* The journal. */
		if (ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL) &&
		    !(s->mount_opt & EXT4_OPT_NORECOVERY)) {
			err = load_journal(sb, s, ext4_has_incompat(s, EXT4_INCOMPAT_RECOVER));
			if (err)
				goto failed_descriptors;
			refresh_group_states(sb, s);
			err = set_data_mode(sb, s);
			if (err)
				goto failed_journal;
		} else {
			err = check_journal_less(sb, s, ctx);
			if (err)
				goto failed_descriptors;
			needs_recovery = false;
		}
		/* Overhead, root, reserved and free counts. */
		s->overhead = le32_to_cpu(es->overhead_clusters);
		if (s->overhead > s->blocks_count)
			s->overhead = 0;
		if (!ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC) || !s->overhead)
			s->overhead = ext4_compute_overhead(s);
		/* Unwritten extents become written here once their data is on disk. */
		s->rsv_conversion_wq =
		    alloc_workqueue_noprof("ext4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
		if (!s->rsv_conversion_wq) {
			printk(KERN_ERR "EXT4-fs: failed to create workqueue\n");
			err = -ENOMEM;
			goto failed_journal;
		}
		inode *root = __ext4_iget(sb, EXT4_ROOT_INO, EXT4_IGET_SPECIAL, __func__, __LINE__);
		if (is_error_ptr(root)) {
			ext4_msg(sb, KERN_ERR, "get root inode failed");
			err = int(ptr_error(root));
			goto failed_journal;
		}
		if (!mode_is_dir(root->mode) || !root->blocks || !root->size) {
			iput(root);
			ext4_msg(sb, KERN_ERR, "corrupt root inode, run e2fsck");
			err = -EUCLEAN;
			goto failed_journal;
		}
		sb->root = d_make_root(root);
		if (!sb->root) {
			ext4_msg(sb, KERN_ERR, "get root dentry failed");
			err = -ENOMEM;
			goto failed_journal;
		}
		/* A revision too new for this code mounts read-only. */
		if (le32_to_cpu(es->rev_level) > EXT4_DYNAMIC_REV) {
			ext4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
			sb->flags |= SB_F_RDONLY;
		}
		if (ext4_has_incompat(s, EXT4_INCOMPAT_EXTENTS)) {
			u64 clusters = s->blocks_count >> s->cluster_bits;
			s->reserved_clusters = min<u64>(clusters / 50, 4096);
		}
		count_free(s);
		/* The system zone, group scanning. */
		if (s->mount_opt & EXT4_OPT_BLOCK_VALIDITY) {
			err = ext4_system_zone_build(sb);
			if (err) {
				ext4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)",
					 err);
				goto failed_root;
			}
		}
		if (!(ctx->given & EXT4_GIVEN_MB_OPTIMIZE_SCAN)) {
			if (s->groups_count >= 16)
				s->mount_opt2 |= EXT4_OPT2_MB_OPTIMIZE_SCAN;
			else
				s->mount_opt2 &= ~EXT4_OPT2_MB_OPTIMIZE_SCAN;
		}
		/* The flexible groups' counts, from the descriptors. */
		if (ext4_fill_flex_info(sb)) {
			ext4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
			err = -ENOMEM;
			goto failed_root;
		}
		if (s->mount_state & EXT4_STATE_ERROR)
			mod_timer(&s->err_report, jiffies + 300 * HZ);
		/* Discard needs the device's support. */
		if ((s->mount_opt & EXT4_OPT_DISCARD) && !bdev_max_discard_sectors(sb->bdev)) {
			ext4_msg(
			    sb, KERN_WARNING,
			    "mounting with \"discard\" option, but the device does not support "
			    "discard");
			s->mount_opt &= ~EXT4_OPT_DISCARD;
		}
		/* The lazy-initialisation request. */
		err = ext4_register_li_request(sb, ext4_first_not_zeroed(sb));
		if (err)
			goto failed_root;
		/*
		 * The orphan file is read on every mount: a read-only one must know whether it
		 * is empty (recovery and a later remount to writable depend on it). A bad orphan
		 * file leaves the chain to serve alone.
		 */
		if (int oerr = ext4_init_orphan_info(sb))
			ext4_msg(sb, KERN_ERR, "orphan file not used (error %d)", oerr);
		if (!(sb->flags & SB_F_RDONLY))
			(void)setup_writable(sb, s);
		/* What a crash left on the orphan chain and in the orphan file. */
		ext4_orphan_list_cleanup(sb, es);
		if (needs_recovery && s->journal) {
			ext4_msg(sb, KERN_INFO, "recovery complete");
			mark_recovery_complete(sb, s);
		}
		if (s->mount_opt & EXT4_OPT_DEBUG)
			printk(KERN_INFO "[EXT4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, "
					 "mo2=%04x]\n",
			       (unsigned long)ext4_block_size(sb), s->groups_count,
			       (unsigned long)s->blocks_per_group,
			       (unsigned long)s->inodes_per_group, s->mount_opt, s->mount_opt2);
		/* The settings and status files. */
		err = ext4_sysfs_register(sb);
		if (err)
			goto failed_li;
		ext4_status_register(sb);
		const char *journalling = "out journal";
		if (s->journal) {
			u32 mode = s->mount_opt & EXT4_OPT_DATA_MASK;
			journalling = mode == EXT4_OPT_JOURNAL_DATA   ? " journalled data mode"
				      : mode == EXT4_OPT_ORDERED_DATA ? " ordered data mode"
								      : " writeback data mode";
		}
		if (__ratelimit(&ext4_mount_msg_ratelimit))
			ext4_msg(sb, KERN_INFO, "mounted filesystem %pU %s with%s. Quota mode: %s.",
				 sb->uuid, (sb->flags & SB_F_RDONLY) ? "ro" : "r/w", journalling,
				 "disabled");
		/* A writable mount keeps the stored overhead in step with the computed one. */
		if (int oerr = ext4_store_overhead(sb, false))
			ext4_msg(sb, KERN_WARNING, "storing the overhead failed (error %d)", oerr);
		return 0;
	}
failed_li:
	ext4_orphan_info_release(s);
	ext4_remove_li_request(sb);
failed_root:
	ext4_system_zone_release(sb);
	dput(sb->root);
	sb->root = nullptr;
failed_journal:
	if (s->rsv_conversion_wq) {
		destroy_workqueue(s->rsv_conversion_wq);
		s->rsv_conversion_wq = nullptr;
	}
	if (s->journal) {
		(void)jbd2_destroy(s->journal);
		s->journal = nullptr;
		ext4_release_journal_dev(sb, s);
	}
failed_descriptors:
	ext4_xattr_teardown(sb);
	ext4_mb_teardown(sb);
	ext4_es_shrinker_teardown(s);
	ext4_stop_mmpd(s);
	release_descriptors(s, s->gdb_count);
	ext4_free_flex_groups(s);
	ext4_mb_free_group_table(s);
failed:
	ext4_errors_stop(s);
	brelse(s->sbh);
	sb->fs_info = nullptr;
	sb->ops = nullptr;
	kfree(s);
	if (sb->bdev)
		bdev_invalidate_cache(sb->bdev);
	return err;
}

/* Reconfigure: the options, the journal's parameters, the system zone; read-only stays. */
int ext4_reconfigure(fs_context *fc)
{
	super_block *sb = fc->root->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_mount_context *ctx = context_of(fc);
	int err = ext4_check_options(ctx, sb, sb->type->name, s->inode_size);
	if (err)
		return err;
	u32 old_flags = sb->flags, old_opt = s->mount_opt, old_opt2 = s->mount_opt2;
	u32 old_resuid = s->resuid, old_resgid = s->resgid, old_commit = s->commit_interval;
	u32 old_min = s->min_batch_time, old_max = s->max_batch_time;
	u32 old_ioprio = s->journal_ioprio;
	/* Without the option the journal thread keeps the priority it has. */
	if (s->journal)
		s->journal_ioprio = (ctx->given & EXT4_GIVEN_JOURNAL_IOPRIO)
					? ctx->journal_ioprio
					: journal_thread_ioprio(s->journal);
	bool was_rdonly = sb->flags & SB_F_RDONLY;
	bool want_rdonly =
	    (fc->sb_flags_mask & SB_F_RDONLY) ? (fc->sb_flags & SB_F_RDONLY) : was_rdonly;
	if ((ctx->given & EXT4_GIVEN_STRIPE) && s->cluster_ratio > 1 &&
	    ctx->stripe % s->cluster_ratio) {
		ext4_msg(sb, KERN_WARNING,
			 "stripe (%lu) is not aligned with cluster size (%u), stripe is disabled",
			 (unsigned long)ctx->stripe, s->cluster_ratio);
		ctx->stripe = 0;
	}
	ext4_apply_options(ctx, s);
	if ((old_opt ^ s->mount_opt) & EXT4_OPT_JOURNAL_CHECKSUM) {
		ext4_msg(sb, KERN_ERR,
			 "changing journal_checksum during remount not supported; ignoring");
		s->mount_opt ^= EXT4_OPT_JOURNAL_CHECKSUM;
	}
	u32 mode = s->mount_opt & EXT4_OPT_DATA_MASK;
	err = -EINVAL;
	if (mode == EXT4_OPT_JOURNAL_DATA && (s->mount_opt2 & EXT4_OPT2_EXPLICIT_DELALLOC)) {
		ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
		goto restore;
	}
	if (mode == EXT4_OPT_JOURNAL_DATA && (s->mount_opt & EXT4_OPT_DIOREAD_NOLOCK)) {
		ext4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
		goto restore;
	}
	if (mode == EXT4_OPT_ORDERED_DATA && (s->mount_opt & EXT4_OPT_JOURNAL_ASYNC)) {
		ext4_msg(sb, KERN_ERR,
			 "can't mount with journal_async_commit in data=ordered mode");
		goto restore;
	}
	if ((old_opt ^ s->mount_opt) & EXT4_OPT_NO_MBCACHE) {
		ext4_msg(sb, KERN_ERR, "can't enable nombcache during remount");
		goto restore;
	}
	if (s->mount_opt & EXT4_OPT_POSIX_ACL)
		sb->flags |= SB_F_POSIXACL;
	else
		sb->flags &= ~SB_F_POSIXACL;
	if (s->journal) {
		set_journal_parameters(s, s->journal);
		set_journal_ioprio(s);
	}
	flush_work(&s->sb_update_work);
	if (want_rdonly != was_rdonly) {
		if (ext4_emergency_check(sb)) {
			err = -EROFS;
			goto restore;
		}
		if (want_rdonly) {
			/* To read-only: everything logged reaches its place, the volume is clean.
			 */
			if (s->journal) {
				err = jbd2_journal_flush_all(s->journal, 0);
				if (err < 0)
					goto restore;
			}
			sb->flags |= SB_F_RDONLY;
			ext4_disk_super *es = s->es;
			es->feature_incompat =
			    cpu_to_le32(le32_to_cpu(es->feature_incompat) & ~EXT4_INCOMPAT_RECOVER);
			/* A volume clean at mount is clean again (its errors kept). */
			if ((s->mount_state & EXT4_STATE_VALID) &&
			    !(le16_to_cpu(es->state) & EXT4_STATE_VALID))
				es->state = cpu_to_le16(s->mount_state);
			(void)ext4_commit_super(sb);
		} else {
			err = writable_checks(sb, s);
			if (err)
				goto restore;
			if (s->journal)
				clear_journal_error(sb, s);
			s->mount_state = u16(le16_to_cpu(s->es->state) & ~EXT4_STATE_FC_REPLAY);
			sb->flags &= ~SB_F_RDONLY;
			err = setup_writable(sb, s);
			if (err)
				goto restore;
			if (s->journal) {
				err = set_journal_features(sb, s);
				if (err)
					goto restore;
			}
			if (ext4_has_incompat(s, EXT4_INCOMPAT_MMP)) {
				err = ext4_multi_mount_protect(sb, le64_to_cpu(s->es->mmp_block));
				if (err)
					goto restore;
			}
		}
	}
	if (!(sb->flags & SB_F_RDONLY) && (s->mount_opt & EXT4_OPT_INIT_ITABLE)) {
		err = ext4_register_li_request(sb, ext4_first_not_zeroed(sb));
		if (err)
			goto restore;
	} else {
		ext4_remove_li_request(sb);
	}
	if ((sb->flags & SB_F_RDONLY) || !ext4_has_incompat(s, EXT4_INCOMPAT_MMP))
		ext4_stop_mmpd(s);
	if ((s->mount_opt & EXT4_OPT_BLOCK_VALIDITY) && !s->system_blks) {
		err = ext4_system_zone_build(sb);
		if (err)
			goto restore;
	}
	if (!(s->mount_opt & EXT4_OPT_BLOCK_VALIDITY) && s->system_blks)
		ext4_system_zone_release(sb);
	if (s->mount_opt2 & EXT4_OPT2_ABORT) {
		s->mount_opt2 &= ~EXT4_OPT2_ABORT;
		ext4_abort(sb, -ESHUTDOWN, "Abort forced by user");
	}
	ext4_msg(sb, KERN_INFO, "re-mounted %pU%s.", sb->uuid,
		 want_rdonly == was_rdonly ? "" : (want_rdonly ? " ro" : " r/w"));
	return 0;
restore:
	sb->flags = old_flags;
	s->mount_opt = old_opt;
	s->mount_opt2 = old_opt2;
	s->resuid = old_resuid;
	s->resgid = old_resgid;
	s->commit_interval = old_commit;
	s->min_batch_time = old_min;
	s->max_batch_time = old_max;
	s->journal_ioprio = old_ioprio;
	if (s->journal) {
		set_journal_parameters(s, s->journal);
		set_journal_ioprio(s);
	}
	if (!(s->mount_opt & EXT4_OPT_BLOCK_VALIDITY) && s->system_blks)
		ext4_system_zone_release(sb);
	if ((sb->flags & SB_F_RDONLY) || !ext4_has_incompat(s, EXT4_INCOMPAT_MMP))
		ext4_stop_mmpd(s);
	return err;
}

int ext4_get_tree(fs_context *fc)
{
	return get_tree_bdev(fc, ext4_fill_super);
}

void ext4_fc_free(fs_context *fc)
{
	kfree(fc->fs_private);
	kfree(fc->sb_info);
}

constexpr fs_context_callbacks ext4_context_ops = {
    .free = ext4_fc_free,
    .dup = nullptr,
    .parse_option = ext4_parse_param,
    .parse_monolithic = nullptr,
    .get_tree = ext4_get_tree,
    .reconfigure = ext4_reconfigure,
};

int ext4_init_fs_context(fs_context *fc)
{
	auto *ctx =
	    static_cast<ext4_mount_context *>(kzalloc(sizeof(ext4_mount_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->sb_block = 1;
	ctx->reconfigure = fc->purpose == FS_CONTEXT_RECONFIGURE;
	if (!ctx->reconfigure) {
		fc->fs_private = kzalloc(sizeof(ext4_fs_info), GFP_KERNEL);
		if (!fc->fs_private) {
			kfree(ctx);
			return -ENOMEM;
		}
	}
	fc->sb_info = ctx;
	fc->ops = &ext4_context_ops;
	return 0;
}

void ext4_kill_sb(super_block *sb)
{
	if (sb->fs_info)
		ext4_xattr_flush_releases(sb);
	kill_block_super(sb);
}

fs_type ext4_fs_type = {.name = "ext4",
			.flags = FS_TYPE_NEEDS_DEVICE | FS_TYPE_IDMAP_ALLOWED | FS_TYPE_MGTIME |
				 FS_TYPE_LARGE_BLOCKS,
			.context_init = ext4_init_fs_context,
			.parameters = ext4_param_specs,
			.super_kill = ext4_kill_sb};
fs_type ext3_fs_type = {.name = "ext3",
			.flags = FS_TYPE_NEEDS_DEVICE,
			.context_init = ext4_init_fs_context,
			.parameters = ext4_param_specs,
			.super_kill = ext4_kill_sb};
fs_type ext2_fs_type = {.name = "ext2",
			.flags = FS_TYPE_NEEDS_DEVICE,
			.context_init = ext4_init_fs_context,
			.parameters = ext4_param_specs,
			.super_kill = ext4_kill_sb};

} // namespace

/* Start-up: the inode and system-zone caches, then the types "ext3", "ext2" and last "ext4". */
namespace
{

/* Marks the clusters of [start, start + count) that lie in the group starting at first. */
void mark_group_clusters(const ext4_fs_info *s, u8 *map, u64 first, u64 start, u64 count)
{
	u64 end = first + s->blocks_per_group;
	for (u64 b = max(start, first); b < start + count && b < end; b++) {
		u64 c = (b - first) >> s->cluster_bits;
		map[c >> 3] |= u8(1u << (c & 7));
	}
}

/*
 * A bigalloc group's metadata in clusters: every cluster of the group that holds any group's
 * bitmaps or inode table, or its own super-block copy and descriptors, counted once.
 */
u64 group_overhead_clusters(ext4_fs_info *s, u32 group, u8 *map)
{
	super_block *sb = s->sb;
	memset(map, 0, ext4_block_size(sb));
	u64 first = ext4_group_first_block(s, group);
	for (u32 h = 0; h < s->groups_count; h++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, h, nullptr);
		if (!d)
			continue;
		mark_group_clusters(s, map, first, ext4_block_bitmap(s, d), 1);
		mark_group_clusters(s, map, first, ext4_inode_bitmap(s, d), 1);
		mark_group_clusters(s, map, first, ext4_inode_table(s, d), s->itb_per_group);
	}
	u32 base = ext4_group_base_meta_blocks(s, group);
	if (base > s->blocks_per_group) {
		__ext4_error(sb, "count_overhead", __LINE__, false, -EUCLEAN, 0,
			     "Invalid number of block group descriptor blocks: %d", int(base));
		base = s->blocks_per_group;
	}
	/* With 1 KiB blocks counted from block 0, group 0's super block is block 1. */
	u64 start = first + (group == 0 && !s->first_data_block && ext4_block_size(sb) == 1024);
	mark_group_clusters(s, map, first, start, base);
	u64 n = 0;
	for (u32 k = 0; k < (s->clusters_per_group + 7) / 8; k++)
		n += u32(__builtin_popcount(map[k]));
	return n;
}

} // namespace

extern "C" void ext4_clear_evicted_inode(inode *i)
{
	ext4_incore_inode *e = EXT4_I(i);
	if (e->i_flags & EXT4_EA_INODE_FL)
		ext4_xattr_inode_forget(i);
	/* Its dirty metadata stays dirty in the device's cache; only the list goes. */
	if (e->i_meta_list) {
		mmb_invalidate(e->i_meta_list);
		kfree(e->i_meta_list);
		e->i_meta_list = nullptr;
	}
	clear_inode(i);
	ext4_discard_preallocations(i);
	ext4_es_drop_range(i, 0, 0xFFFFFFFFu);
	if (e->i_jinode_live) {
		jbd2_inode_release(EXT4_SB(i->sb)->journal, &e->i_jinode);
		e->i_jinode_live = false;
	}
}

extern "C" u64 ext4_compute_overhead(ext4_fs_info *s)
{
	u32 ratio_bits = s->cluster_bits;
	auto clusters = [&](u64 blocks) {
		return (blocks + (1ull << ratio_bits) - 1) >> ratio_bits;
	};
	u64 total = clusters(s->first_data_block);
	if (ext4_has_ro_compat(s, EXT4_RO_COMPAT_BIGALLOC)) {
		u8 *map = static_cast<u8 *>(kmalloc(ext4_block_size(s->sb), GFP_NOFS));
		if (!map)
			return 0;
		for (u32 g = 0; g < s->groups_count; g++)
			total += group_overhead_clusters(s, g, map);
		kfree(map);
	} else {
		for (u32 g = 0; g < s->groups_count; g++)
			total += ext4_group_base_meta_blocks(s, g) + 2 + s->itb_per_group;
	}
	u32 journal = le32_to_cpu(s->es->journal_inum);
	if (s->journal && s->journal->journal_inode) {
		total += clusters(u64(s->journal->journal_inode->size) >> s->sb->blocksize_bits);
	} else if (journal && ext4_has_compat(s, EXT4_COMPAT_HAS_JOURNAL)) {
		inode *ji = __ext4_iget(s->sb, journal, EXT4_IGET_SPECIAL, __func__, __LINE__);
		if (is_error_ptr(ji)) {
			ext4_msg(s->sb, KERN_ERR, "can't get journal size");
		} else {
			total += clusters(u64(ji->size) >> s->sb->blocksize_bits);
			iput(ji);
		}
	}
	return total;
}

extern "C" int ext4_init_fs(void)
{
	cache_create_args args = {.ctor = ext4_inode_once};
	ext4_inode_cachep = __kmem_cache_create_args("ext4_inode_cache", sizeof(ext4_incore_inode),
						     &args, SLABF_RECLAIMABLE);
	if (!ext4_inode_cachep)
		return -ENOMEM;
	if (ext4_system_zone_init_cache()) {
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return -ENOMEM;
	}
	if (ext4_page_io_caches_init()) {
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return -ENOMEM;
	}
	if (ext4_es_caches_create()) {
		ext4_page_io_caches_exit();
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return -ENOMEM;
	}
	if (ext4_fc_caches_init()) {
		ext4_es_caches_destroy();
		ext4_page_io_caches_exit();
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return -ENOMEM;
	}
	/* The allocator's preallocation, allocation-context and freed-data caches. */
	if (ext4_mb_caches_create()) {
		ext4_fc_caches_exit();
		ext4_es_caches_destroy();
		ext4_page_io_caches_exit();
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return -ENOMEM;
	}
	/* /sys/fs/ext4 with its features, /proc/fs/ext4. */
	int err = ext4_sysfs_init();
	if (err) {
		ext4_mb_exit_caches();
		ext4_fc_caches_exit();
		ext4_es_caches_destroy();
		ext4_page_io_caches_exit();
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
		return err;
	}
	ext4_status_init();
	err = register_filesystem(&ext3_fs_type);
	if (err)
		pr_warn("EXT4-fs: Unable to register as ext3 (%d)\n", err);
	err = register_filesystem(&ext2_fs_type);
	if (err)
		pr_warn("EXT4-fs: Unable to register as ext2 (%d)\n", err);
	err = register_filesystem(&ext4_fs_type);
	if (err) {
		(void)unregister_filesystem(&ext2_fs_type);
		(void)unregister_filesystem(&ext3_fs_type);
		ext4_mb_exit_caches();
		ext4_fc_caches_exit();
		ext4_es_caches_destroy();
		ext4_page_io_caches_exit();
		ext4_system_zone_cache_destroy();
		kmem_cache_destroy(ext4_inode_cachep);
		ext4_inode_cachep = nullptr;
	}
	return err;
}

fs_initcall(ext4_init_fs);
