/*
 * ext4 orphans, the classic chain: an inode whose last name went while it
 * is still open joins a chain that starts at the super block's last-orphan
 * field and goes on through each inode's deletion-time field, so that the
 * next mount frees it if the eviction never came. The chain is kept in
 * memory too (newest first, as on disk), so removal finds the inode before
 * the one removed. At mount the chain is walked and each inode deleted (no
 * names) or truncated to its size. The orphan file is not written yet.
 */
#include "ext4.h"

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/page_cache.h>
#include <norva/printk.h>

namespace
{

int dirty_super(jbd2_journal_handle *h, super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (ext4_has_metadata_csum(s))
		s->es->checksum = cpu_to_le32(ext4_superblock_csum(s->es));
	return ext4_handle_dirty_metadata(h, nullptr, s->sbh);
}

} // namespace

extern "C" {

void ext4_orphan_setup(ext4_fs_info *s)
{
	INIT_LIST_HEAD(&s->orphans);
	mutex_init_generic(&s->orphan_lock);
}

int ext4_orphan_add(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!s->journal)
		return 0;
	mutex_lock(&s->orphan_lock);
	int err = 0;
	if (ei->i_state_flags & EXT4_STATE_ORPHAN) {
		mutex_unlock(&s->orphan_lock);
		return 0;
	}
	err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
	ext4_iloc iloc = {};
	if (!err)
		err = ext4_reserve_inode_write(h, i, &iloc);
	if (!err) {
		ei->i_dtime = le32_to_cpu(s->es->last_orphan);
		s->es->last_orphan = cpu_to_le32(u32(i->ino));
		err = dirty_super(h, sb);
		int err2 = ext4_mark_iloc_dirty(h, i, &iloc);
		if (!err)
			err = err2;
		list_add(&ei->i_orphan, &s->orphans);
		ei->i_state_flags |= EXT4_STATE_ORPHAN;
	}
	mutex_unlock(&s->orphan_lock);
	if (err)
		ext4_std_error(sb, err);
	return err;
}

int ext4_orphan_del(jbd2_journal_handle *h, inode *i)
{
	super_block *sb = i->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_incore_inode *ei = EXT4_I(i);
	mutex_lock(&s->orphan_lock);
	if (!(ei->i_state_flags & EXT4_STATE_ORPHAN)) {
		mutex_unlock(&s->orphan_lock);
		return 0;
	}
	u32 next = ei->i_dtime;
	list_head *prev_link = ei->i_orphan.prev;
	list_del_init(&ei->i_orphan);
	ei->i_state_flags &= ~EXT4_STATE_ORPHAN;
	ei->i_dtime = 0;
	int err = 0;
	if (ext4_handle_valid(h)) {
		if (prev_link == &s->orphans) {
			/* The head of the chain: the super block points past it. */
			err = ext4_journal_get_write_access(h, sb, s->sbh, EXT4_TRIGGER_NONE);
			if (!err) {
				s->es->last_orphan = cpu_to_le32(next);
				err = dirty_super(h, sb);
			}
		} else {
			ext4_incore_inode *prev = record_of(prev_link, ext4_incore_inode, i_orphan);
			prev->i_dtime = next;
			err = ext4_mark_inode_dirty(h, &prev->vfs_inode);
		}
		int err2 = ext4_mark_inode_dirty(h, i);
		if (!err)
			err = err2;
	}
	mutex_unlock(&s->orphan_lock);
	if (err)
		ext4_std_error(sb, err);
	return err;
}

/*
 * The mount's walk of the chain a crash left: each inode is read, put on the
 * in-memory chain as it stands on disk, and deleted (no names) or truncated
 * to its size. An inode whose processing leaves the super block's
 * last-orphan field where it was would be read again for ever: the walk
 * stops there with a volume error and the rest of the chain stays on disk.
 */
void ext4_orphan_cleanup(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	ext4_disk_super *es = s->es;
	if (!es->last_orphan.raw)
		return;
	if (s->mount_state & EXT4_STATE_ERROR) {
		ext4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
		es->last_orphan = {};
		return;
	}
	u32 deleted = 0, truncated = 0;
	while (u32 ino = le32_to_cpu(es->last_orphan)) {
		if (ino < s->first_ino || ino > le32_to_cpu(es->inodes_count)) {
			ext4_error(sb, "bad orphan inode %u", ino);
			break;
		}
		inode *i = __ext4_iget(sb, ino, EXT4_IGET_ORPHAN, __func__, __LINE__);
		if (is_error_ptr(i)) {
			ext4_error(sb, "bad orphan inode %u", ino);
			es->last_orphan = {};
			break;
		}
		ext4_incore_inode *ei = EXT4_I(i);
		mutex_lock(&s->orphan_lock);
		if (!(ei->i_state_flags & EXT4_STATE_ORPHAN)) {
			list_add(&ei->i_orphan, &s->orphans);
			ei->i_state_flags |= EXT4_STATE_ORPHAN;
		}
		mutex_unlock(&s->orphan_lock);
		if (i->nlink) {
			ext4_msg(sb, KERN_DEBUG, "truncating inode %lu to %lld bytes",
				 (unsigned long)ino, (long long)i->size);
			truncate_inode_pages(i->mapping, i->size);
			int err = ext4_truncate(i);
			jbd2_journal_handle *h = ext4_journal_start(i, EXT4_HT_TRUNCATE, 4);
			if (!is_error_ptr(h)) {
				if (!err)
					(void)ext4_orphan_del(h, i);
				(void)ext4_journal_stop(h);
			}
		}
		bool named = i->nlink;
		/* An unnamed inode is deleted by its eviction, which leaves the chain. */
		iput(i);
		if (le32_to_cpu(es->last_orphan) == ino) {
			ext4_error(sb,
				   "orphan inode %u still first on the orphan list after "
				   "processing",
				   ino);
			break;
		}
		if (named)
			truncated++;
		else
			deleted++;
	}
	if (deleted)
		ext4_msg(sb, KERN_INFO, "%u orphan inode%s deleted", deleted,
			 deleted == 1 ? "" : "s");
	if (truncated)
		ext4_msg(sb, KERN_INFO, "%u truncate%s cleaned up", truncated,
			 truncated == 1 ? "" : "s");
}

} // extern "C"
