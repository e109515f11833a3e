/*
 * ext4 fast commits: the changes that handles make to inodes, block ranges
 * and names are tracked per volume; an fsync then logs them as compact
 * records in the journal's fast-commit area instead of committing the whole
 * transaction, and falls back to a full commit when something changed that
 * the records cannot express. The records are replayed at mount
 * (fast_commit_replay.cc).
 */
#include "ext4.h"
#include "ext4_inline.h"

#include <norva/blkdev.h>
#include <norva/crc32c.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/ioprio.h>
#include <norva/jbd2.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/writeback.h>

namespace
{

// Handles report changes through the ext4_fc_note_* calls, which widen a block range in the inode,
// queue the inode, or queue a name update. ext4_fc_run_commit then writes the queued inodes' data,
// copies each inode and its ranges into a snapshot while handles are held off, and turns snapshots
// and names into records closed by a checksummed tail. If a step fails, it falls back to a full
// commit. fc_lock guards the main and staging queues; entries first queued during a commit go to
// staging, and ext4_fc_after_commit empties the main queues and moves staging up.
constexpr u32 FC_MAX_INODES = 1024;
// The limit covers one whole commit, not one inode: fc_snapshot_inodes passes the same counter to
// each inode, so the 2048th range gives -E2BIG and a full commit.
constexpr u32 FC_MAX_RANGES = 2047;

// Indexed by the reason code in ext4_fc_info_show, so the order here must follow the
// EXT4_FC_REASON_ values.
constexpr const char *reason_names[EXT4_FC_REASON_MAX] = {
    "Extended attributes changed",
    "Cross rename",
    "Journal flag changed",
    "Insufficient memory",
    "Swap boot",
    "Resize",
    "Dir renamed",
    "Falloc range op",
    "Data journalling",
    "Encrypted filename",
    "Inode format migration",
    "fs-verity enable",
    "Move extents",
};

ext4_fs_info *fc_sb_info(jbd2_journal *j)
{
	return EXT4_SB(static_cast<super_block *>(j->fs_private));
}

// Besides a missing option or journal, a replay in progress also switches tracking off, so changes
// made by the replay itself are not queued for logging.
bool fc_is_disabled(const ext4_fs_info *s)
{
	return !(s->mount_opt2 & EXT4_OPT2_JOURNAL_FAST_COMMIT) || !s->journal ||
	       (s->mount_state & EXT4_STATE_FC_REPLAY);
}

bool fc_is_ineligible(const ext4_fs_info *s)
{
	return s->fc_ineligible;
}

/* A commit (full or fast) is running: new entries go to the staging queues. */
bool fc_commit_running(jbd2_journal *j)
{
	return j->flags & (JBD2_JF_FC_BUSY | JBD2_JF_FULL_BUSY);
}

kmem_cache *fc_name_cachep, *fc_range_cachep;

// Accepts null, so callers can drop a snapshot that was never taken. The range records come from
// their own cache and have to go before the block that holds the list head.
void snapshot_free(ext4_fc_snapshot *snap)
{
	if (!snap)
		return;
	while (!list_empty(&snap->ranges)) {
		auto *r = list_first_entry(&snap->ranges, ext4_fc_range, link);
		list_del(&r->link);
		kmem_cache_free(fc_range_cachep, r);
	}
	kfree(snap);
}

// A short name lies inside the record itself, where n->name points to short_name; only a longer
// one has its own allocation to free.
void name_update_free(ext4_fc_name_update *n)
{
	if (n->name != n->short_name)
		kfree(n->name);
	kmem_cache_free(fc_name_cachep, n);
}

// The pointer is cleared because fc_write_inode and fc_write_ranges take null to mean that the
// inode has no snapshot for this commit.
void inode_snapshot_drop(ext4_incore_inode *ei)
{
	snapshot_free(ei->i_fc_snap);
	ei->i_fc_snap = nullptr;
}

/* ---- Tracking ---- */

enum class fc_update { inode, range, name };

// Both ends are inclusive: first 5 and last 5 describe one block.
struct fc_range_args {
	u32 first, last;
};

/* The tracking template: records the transaction, calls the update, queues the inode. */
int fc_track(jbd2_journal_handle *h, inode *i, fc_update kind, const fc_range_args *range,
	     bool enqueue)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	ext4_incore_inode *ei = EXT4_I(i);
	u32 tid = h->transaction->id;
	int ret = 0;
	spin_lock(&ei->i_fc_lock);
	// The snapshot of this inode may already be taken, so the change would be missed by the
	// running commit. The mark makes ext4_fc_after_commit queue the inode again after a fast
	// commit.
	if (ei->i_fc_state & EXT4_FC_STATE_COMMITTING)
		ei->i_fc_state |= EXT4_FC_STATE_REQUEUE;
	bool update = ei->i_fc_tid == tid;
	// A range left from an earlier transaction is forgotten at the first change in a new one,
	// whatever the kind of change.
	if (!update) {
		ei->i_fc_lblk_len = 0;
		ei->i_fc_tid = tid;
	}
	switch (kind) {
	case fc_update::inode:
		if (update)
			ret = -EEXIST;
		else
			ei->i_fc_lblk_len = 0;
		break;
	case fc_update::range:
		// Ranges of reserved inodes are not tracked, and -ECANCELED also keeps the inode off the
		// queue below.
		if (i->ino < s->first_ino) {
			ret = -ECANCELED;
		} else if (update && ei->i_fc_lblk_len) {
			// One range is kept per inode, so two separate ones are joined with the gap between
			// them. With 10..14 tracked and 20..21 added, first is 10 and the length is 21 - 10 +
			// 1 = 12, which also covers 15..19; the snapshot later looks up what each block in it
			// really is.
			u32 old_first = ei->i_fc_lblk_start;
			u32 old_last = old_first + ei->i_fc_lblk_len - 1;
			u32 first = min(range->first, old_first);
			ei->i_fc_lblk_start = first;
			ei->i_fc_lblk_len = max(old_last, range->last) - first + 1;
		} else {
			ei->i_fc_lblk_start = range->first;
			ei->i_fc_lblk_len = range->last - range->first + 1;
		}
		break;
	case fc_update::name:
		break;
	}
	spin_unlock(&ei->i_fc_lock);
	// -EEXIST only says the inode was already noted in this transaction, and it is still queued if
	// it is on no list. An inode already on a list stays where it is, so it is never linked twice.
	if (enqueue && ret != -ECANCELED) {
		mutex_lock(&s->fc_lock);
		if (list_empty(&ei->i_fc_list))
			list_add_tail(&ei->i_fc_list,
				      &s->fc_q[fc_commit_running(s->journal) ? EXT4_FC_Q_STAGING
									     : EXT4_FC_Q_MAIN]);
		mutex_unlock(&s->fc_lock);
	}
	return ret;
}

bool fc_tracking(jbd2_journal_handle *h, const ext4_fs_info *s)
{
	return ext4_handle_valid(h) && !fc_is_disabled(s) && !fc_is_ineligible(s);
}

// Logs a name change as a separate record holding copies of the name and both inode numbers, so
// later stages need neither the directory nor the caller's string. If the record can't be made,
// the volume is marked ineligible, because a fast commit without it would lose the change.
void fc_note_name(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i, u32 op)
{
	ext4_fs_info *s = EXT4_SB(dir->sb);
	if (!fc_tracking(h, s))
		return;
	// Names in encrypted directories are not logged, so the transaction has to go through a full
	// commit.
	if (EXT4_I(dir)->i_flags & EXT4_ENCRYPT_FL) {
		ext4_fc_set_ineligible(dir->sb, EXT4_FC_REASON_ENCRYPTED_FILENAME, h);
		return;
	}
	(void)fc_track(h, i, fc_update::name, nullptr, false);
	auto *n = static_cast<ext4_fc_name_update *>(kmem_cache_alloc(fc_name_cachep, GFP_NOFS));
	if (n) {
		n->name = n->short_name;
		// A name of exactly sizeof(short_name) bytes still fits inline, as the length is stored
		// separately and no terminator is written.
		if (name->len > sizeof(n->short_name)) {
			n->name = static_cast<char *>(kmalloc(name->len, GFP_NOFS));
			if (!n->name) {
				kmem_cache_free(fc_name_cachep, n);
				n = nullptr;
			}
		}
	}
	if (!n) {
		ext4_fc_set_ineligible(dir->sb, EXT4_FC_REASON_NOMEM, h);
		return;
	}
	n->op = op;
	n->parent_ino = u32(dir->ino);
	n->ino = u32(i->ino);
	n->name_len = name->len;
	memcpy(n->name, name->name, name->len);
	// An empty in_list means that no inode is attached. The commit and cleanup code test for this,
	// so it must be set up for link and unlink records too.
	INIT_LIST_HEAD(&n->in_list);
	mutex_lock(&s->fc_lock);
	list_add_tail(
	    &n->link,
	    &s->fc_dentry_q[fc_commit_running(s->journal) ? EXT4_FC_Q_STAGING : EXT4_FC_Q_MAIN]);
	// A create record is tied to its inode so that the commit can log the inode before the name.
	// With a single entry on i_fc_dilist, n->in_list.next is the list head inside the inode, and
	// that is how the commit gets from the record to its owner.
	if (op == EXT4_FC_TAG_CREAT) {
		ext4_incore_inode *ei = EXT4_I(i);
		WARN_ON(!list_empty(&ei->i_fc_dilist));
		list_add_tail(&n->in_list, &ei->i_fc_dilist);
	}
	mutex_unlock(&s->fc_lock);
}

/* ---- The commit ---- */

/* Writing state of one fast commit. */
struct fc_writer {
	// State of the volume that outlives one commit, such as fc_bytes and fc_bh, stays in s; the
	// checksum and transaction number here belong to a single fast commit.
	ext4_fs_info *s;
	jbd2_journal *j;
	u32 crc;
	u32 tid;
};

void fc_submit_bh(fc_writer *w, bool is_tail)
{
	buffer_head *bh = w->s->fc_bh;
	u32 op = IO_OP_WRITE | IOF_SYNC;
	// With barriers on, the tail goes out with a flush before it and is itself forced to stable
	// media. The records ahead of it are therefore durable before the tail that vouches for them.
	if (is_tail && (w->s->mount_opt & EXT4_OPT_BARRIER))
		op |= IOF_FLUSH_BEFORE | IOF_FUA;
	buffer_lock(bh);
	buffer_set(bh, BH_uptodate);
	buffer_clear(bh, BH_dirty);
	buffer_submit_io(bh, op, buffer_end_write_sync);
	// The block now belongs to the I/O, and fc_reserve must take a new buffer for the next record.
	w->s->fc_bh = nullptr;
}

/* Room for len bytes in the fast-commit area; a block without room ends with a pad. */
u8 *fc_reserve(fc_writer *w, u32 len)
{
	ext4_fs_info *s = w->s;
	u32 bsize = ext4_block_size(s->sb);
	// A record is never split over two blocks, so one that can't fit in an empty block beside a
	// pad header is refused.
	if (len > bsize - sizeof(ext4_fc_tl))
		return nullptr;
	if (!s->fc_bh) {
		if (jbd2_fc_next_buffer(w->j, &s->fc_bh))
			return nullptr;
	}
	u8 *base = reinterpret_cast<u8 *>(s->fc_bh->b_addr);
	// fc_bytes counts all bytes used in the area since the last full commit; its remainder is the
	// write position inside fc_bh.
	u32 off = s->fc_bytes % bsize;
	u32 remaining = bsize - off;
	// Room for one more header is always kept back, so that a pad can still be written. With
	// 4096-byte blocks, a 4-byte header and off 4000, 96 bytes remain: a 92-byte record fits, and
	// a 93-byte one causes a pad whose length field is 92.
	if (len + sizeof(ext4_fc_tl) <= remaining) {
		s->fc_bytes += len;
		return base + off;
	}
	/* A pad to the end of the block, which is then written. */
	ext4_fc_tl tl = {cpu_to_le16(u16(EXT4_FC_TAG_PAD)),
			 cpu_to_le16(u16(remaining - sizeof(ext4_fc_tl)))};
	memcpy(base + off, &tl, sizeof(tl));
	memset(base + off + sizeof(tl), 0, remaining - sizeof(tl));
	// The padding counts towards the checksum like any record, and must be added before the block
	// is handed to the I/O.
	w->crc = crc32c(w->crc, base + off, remaining);
	fc_submit_bh(w, false);
	if (jbd2_fc_next_buffer(w->j, &s->fc_bh))
		return nullptr;
	// Skips the padded rest and takes the new record at the start of the next block. In the
	// example above, fc_bytes grows by 96 + 93, which leaves the position at 93.
	s->fc_bytes += remaining + len;
	return reinterpret_cast<u8 *>(s->fc_bh->b_addr);
}

/* One record: tag, length and value, counted into the running checksum. */
int fc_add_tlv(fc_writer *w, u32 tag, const void *value, u32 len, const void *more = nullptr,
	       u32 more_len = 0)
{
	// The value may come in two pieces, such as a fixed header and a name or a raw inode; the
	// stored length is their sum without the tag header.
	u32 total = sizeof(ext4_fc_tl) + len + more_len;
	u8 *dst = fc_reserve(w, total);
	if (!dst)
		return -ENOSPC;
	ext4_fc_tl tl = {cpu_to_le16(u16(tag)), cpu_to_le16(u16(len + more_len))};
	memcpy(dst, &tl, sizeof(tl));
	memcpy(dst + sizeof(tl), value, len);
	if (more_len)
		memcpy(dst + sizeof(tl) + len, more, more_len);
	// Records are summed in the order they are written, so nothing in dst may change after this
	// point.
	w->crc = crc32c(w->crc, dst, total);
	return 0;
}

int fc_write_head(fc_writer *w)
{
	ext4_fc_head head = {cpu_to_le32(0), cpu_to_le32(w->tid)};
	return fc_add_tlv(w, EXT4_FC_TAG_HEAD, &head, sizeof(head));
}

/* The tail fills the block: its value is the transaction and the checksum of all before. */
int fc_write_tail(fc_writer *w)
{
	ext4_fs_info *s = w->s;
	u32 bsize = ext4_block_size(s->sb);
	u8 *dst = fc_reserve(w, sizeof(ext4_fc_tl) + sizeof(ext4_fc_tail));
	if (!dst)
		return -ENOSPC;
	// The position just after the reserved tail. fc_reserve leaves room behind each record, so the
	// length has to be stretched to reach the end of the block. For a tail placed at 100 in a
	// 4096-byte block, off is 112 and len is 4096 - 112 + 8 = 3992; 100 + 4 + 3992 gives 4096.
	u32 off = s->fc_bytes % bsize;
	/* The rest of the block belongs to the tail. */
	u32 len = off ? bsize - off + sizeof(ext4_fc_tail) : sizeof(ext4_fc_tail);
	// Rounding up makes the next fast commit begin on a block of its own, since this one is
	// submitted below.
	s->fc_bytes = (s->fc_bytes + bsize - 1) / bsize * bsize;
	ext4_fc_tl tl = {cpu_to_le16(u16(EXT4_FC_TAG_TAIL)), cpu_to_le16(u16(len))};
	memcpy(dst, &tl, sizeof(tl));
	le32 tid = cpu_to_le32(w->tid);
	memcpy(dst + sizeof(tl), &tid, sizeof(tid));
	// The sum takes in the tail's header and transaction number but not the checksum field, which
	// is filled from the result.
	w->crc = crc32c(w->crc, dst, sizeof(tl) + sizeof(tid));
	le32 crc = cpu_to_le32(w->crc);
	memcpy(dst + sizeof(tl) + sizeof(tid), &crc, sizeof(crc));
	u8 *end = reinterpret_cast<u8 *>(s->fc_bh->b_addr) + bsize;
	u8 *rest = dst + sizeof(tl) + sizeof(ext4_fc_tail);
	if (rest < end)
		memset(rest, 0, size_t(end - rest));
	fc_submit_bh(w, true);
	return 0;
}

int fc_write_inode(fc_writer *w, inode *i)
{
	ext4_fc_snapshot *snap = EXT4_I(i)->i_fc_snap;
	// Without a snapshot there is no stable copy to log, and reading the live inode here could mix
	// in later changes. -ECANCELED sends the caller to a full commit.
	if (!snap) {
		w->s->fc_stats.fail_no_snap++;
		return -ECANCELED;
	}
	le32 ino = cpu_to_le32(u32(i->ino));
	return fc_add_tlv(w, EXT4_FC_TAG_INODE, &ino, sizeof(ino), snap->raw, snap->inode_len);
}

int fc_write_ranges(fc_writer *w, inode *i)
{
	ext4_fc_snapshot *snap = EXT4_I(i)->i_fc_snap;
	if (!snap) {
		w->s->fc_stats.fail_no_snap++;
		return -ECANCELED;
	}
	ext4_fc_range *r;
	list_for_each_entry(r, &snap->ranges, link)
	{
		int err;
		if (r->tag == EXT4_FC_TAG_ADD_RANGE) {
			ext4_fc_add_range a = {};
			a.fc_ino = cpu_to_le32(u32(i->ino));
			a.fc_ex.ee_block = cpu_to_le32(r->lblk);
			// The length field also carries the state: an unwritten run of 10 blocks is stored as
			// 32768 + 10 = 32778. fc_snapshot_ranges caps unwritten runs one block lower, so the
			// sum stays within 16 bits.
			a.fc_ex.ee_len =
			    cpu_to_le16(u16(r->len + (r->unwritten ? EXT4_EXT_INIT_MAX_LEN : 0)));
			a.fc_ex.ee_start_hi = cpu_to_le16(u16(r->pblk >> 32));
			a.fc_ex.ee_start_lo = cpu_to_le32(u32(r->pblk));
			err = fc_add_tlv(w, EXT4_FC_TAG_ADD_RANGE, &a, sizeof(a));
		} else {
			ext4_fc_del_range d = {cpu_to_le32(u32(i->ino)), cpu_to_le32(r->lblk),
					       cpu_to_le32(r->len)};
			err = fc_add_tlv(w, EXT4_FC_TAG_DEL_RANGE, &d, sizeof(d));
		}
		if (err)
			return err;
	}
	return 0;
}

int fc_write_name(fc_writer *w, const ext4_fc_name_update *n)
{
	ext4_fc_dentry_info d = {cpu_to_le32(n->parent_ino), cpu_to_le32(n->ino)};
	return fc_add_tlv(w, n->op, &d, sizeof(d), n->name, n->name_len);
}

/* The data of every queued inode reaches the disk before the records that point to it. */
int fc_flush_data(ext4_fs_info *s) NO_THREAD_SAFETY_ANALYSIS
{
	// The queue is walked twice, first to start all writes and then to wait for them, so that the
	// inodes' data is written in parallel. FLUSHING makes ext4_fc_untrack_inode wait before it
	// unlinks an inode from the queue being walked.
	jbd2_journal *j = s->journal;
	ext4_incore_inode *ei;
	mutex_lock(&s->fc_lock);
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list) ei->i_fc_state |=
	    EXT4_FC_STATE_FLUSHING;
	mutex_unlock(&s->fc_lock);
	int ret = 0;
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list)
	{
		// After an error no more writes are started, but the second walk still waits for all
		// inodes and clears their marks, or ext4_fc_untrack_inode would wait on them forever.
		if (ei->i_jinode_live && !ret)
			ret = jbd2_inode_submit_data(j, &ei->i_jinode);
	}
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list)
	{
		if (ei->i_jinode_live) {
			int err = jbd2_inode_wait_data(j, &ei->i_jinode);
			if (!ret)
				ret = err;
		}
		mutex_lock(&s->fc_lock);
		ei->i_fc_state &= ~EXT4_FC_STATE_FLUSHING;
		mutex_unlock(&s->fc_lock);
	}
	wake_up_all(&s->fc_wait);
	return ret;
}

/* The logged ranges of an inode's tracked blocks, from the extent-status cache. */
int fc_snapshot_ranges(ext4_fs_info *s, inode *i, ext4_fc_snapshot *snap, u32 *nr_ranges)
{
	ext4_incore_inode *ei = EXT4_I(i);
	spin_lock(&ei->i_fc_lock);
	u32 start = ei->i_fc_lblk_start, len = ei->i_fc_lblk_len;
	// Taking the range also empties it, so that changes noted from now on form a new range for the
	// next commit. If a later step fails, the full commit covers what was taken.
	ei->i_fc_lblk_len = 0;
	spin_unlock(&ei->i_fc_lock);
	if (!len)
		return 0;
	// The arithmetic is 64-bit because a range may end at the last 32-bit block number, where cur
	// must be able to pass end for the loop to stop.
	u64 end = u64(start) + len - 1;
	for (u64 cur = start; cur <= end;) {
		extent_status es;
		// Only the cache is consulted here. A block it doesn't know can't be described in a
		// record, so the commit falls back.
		if (!ext4_es_find_mapping(i, u32(cur), nullptr, &es, nullptr)) {
			s->fc_stats.fail_es_miss++;
			return -EAGAIN;
		}
		u32 kind = ext4_es_kind(&es);
		// Delayed blocks have no place on the disk yet, so no record could name one.
		if (kind & ES_DELAYED) {
			s->fc_stats.fail_es_delayed++;
			return -EAGAIN;
		}
		// The cached extent is cut to the tracked range. With an extent of 50 blocks at 100, cur
		// 110 and end 120, run_end is min(149, 120) and the run is 11 blocks.
		u64 run_end = min<u64>(u64(es.es_lblk) + es.es_len - 1, end);
		u32 run = u32(run_end - cur + 1);
		ext4_fc_range r = {};
		r.lblk = u32(cur);
		if (kind & ES_HOLE) {
			r.tag = EXT4_FC_TAG_DEL_RANGE;
		} else if (kind & (ES_WRITTEN | ES_UNWRITTEN)) {
			/* An unwritten run keeps its state: its conversion is tracked like any
			 * other change of the range. */
			r.tag = EXT4_FC_TAG_ADD_RANGE;
			// Moves the physical start by as much as cur lies inside the extent: an extent at 100
			// mapped to 5000 gives 5010 for block 110.
			r.pblk = ext4_es_pblk(&es) + (cur - es.es_lblk);
			r.unwritten = kind & ES_UNWRITTEN;
			// The cap follows the on-disk length field; the rest of a longer run is picked up by
			// the next pass, since cur advances only by run.
			run = min(run,
				  r.unwritten ? EXT4_EXT_INIT_MAX_LEN - 1 : EXT4_EXT_INIT_MAX_LEN);
		} else {
			s->fc_stats.fail_es_other++;
			return -EAGAIN;
		}
		r.len = run;
		if (++*nr_ranges > FC_MAX_RANGES) {
			s->fc_stats.fail_ranges_cap++;
			return -E2BIG;
		}
		auto *rec =
		    static_cast<ext4_fc_range *>(kmem_cache_alloc(fc_range_cachep, GFP_NOFS));
		if (!rec) {
			s->fc_stats.fail_nomem++;
			return -ENOMEM;
		}
		*rec = r;
		list_add_tail(&rec->link, &snap->ranges);
		cur += run;
	}
	return 0;
}

int fc_snapshot_inode(ext4_fs_info *s, inode *i, u32 *nr_ranges) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_iloc iloc = {};
	if (ext4_get_inode_loc_noio(i, &iloc)) {
		s->fc_stats.fail_inode_loc++;
		return -EAGAIN;
	}
	ext4_incore_inode *ei = EXT4_I(i);
	// With inline data the whole on-disk inode is copied, as the data can extend past the fixed
	// fields. Otherwise the base part and the extra fields are enough: 128 + 32 = 160 bytes for an
	// extra size of 32.
	u32 len = ext4_has_inline_data(i) ? s->inode_size : EXT4_GOOD_OLD_INODE_SIZE;
	if (!ext4_has_inline_data(i) && s->inode_size > EXT4_GOOD_OLD_INODE_SIZE)
		len += ei->i_extra_isize;
	auto *snap =
	    static_cast<ext4_fc_snapshot *>(kmalloc(sizeof(ext4_fc_snapshot) + len, GFP_NOFS));
	if (!snap) {
		brelse(iloc.bh);
		s->fc_stats.fail_nomem++;
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&snap->ranges);
	snap->inode_len = len;
	memcpy(snap->raw, iloc.bh->b_addr + iloc.offset, len);
	brelse(iloc.bh);
	u32 before = *nr_ranges;
	// The range list is built on the new snapshot before it is attached, so a failure frees it
	// here and leaves the inode's previous one untouched.
	int err = fc_snapshot_ranges(s, i, snap, nr_ranges);
	if (err) {
		snapshot_free(snap);
		return err;
	}
	mutex_lock(&s->fc_lock);
	snapshot_free(ei->i_fc_snap);
	ei->i_fc_snap = snap;
	mutex_unlock(&s->fc_lock);
	s->fc_stats.snap_inodes++;
	s->fc_stats.snap_ranges += *nr_ranges - before;
	return 0;
}

/* Every inode to be logged gets its snapshot, with all handles held off. */
int fc_snapshot_inodes(ext4_fs_info *s) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_journal *j = s->journal;
	u32 count = 0;
	ext4_incore_inode *ei;
	ext4_fc_name_update *n;
	mutex_lock(&s->fc_lock);
	// This first count only sizes the array, so that the allocation happens before handles are
	// held off. Created inodes are reached through their name records, and one that is also on an
	// inode list is not counted a second time.
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list) count++;
	list_for_each_entry(n, &s->fc_dentry_q[EXT4_FC_Q_MAIN], link)
	{
		if (list_empty(&n->in_list))
			continue;
		auto *owner = list_entry(n->in_list.next, ext4_incore_inode, i_fc_dilist);
		if (list_empty(&owner->i_fc_list))
			count++;
	}
	mutex_unlock(&s->fc_lock);
	if (count > FC_MAX_INODES) {
		s->fc_stats.fail_inodes_cap++;
		return -E2BIG;
	}
	if (!count)
		return 0;
	auto **inodes = static_cast<inode **>(kmalloc(sizeof(inode *) * count, GFP_NOFS));
	if (!inodes) {
		s->fc_stats.fail_nomem++;
		return -ENOMEM;
	}
	// Taken before the handles are stopped, so the lock statistics include the wait for running
	// handles to finish.
	u64 start = ktime_get_mono_fast_ns();
	jbd2_block_updates(j);
	u32 nr = 0;
	int err = 0;
	mutex_lock(&s->fc_lock);
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list)
	{
		// From here a change to the inode sets REQUEUE, and ext4_fc_untrack_inode waits.
		// ext4_fc_after_commit clears the mark.
		ei->i_fc_state |= EXT4_FC_STATE_COMMITTING;
		// More inodes may have been queued since the first count. They are counted but not stored,
		// and nr > count then turns into an error, which also stops the loop below from reading
		// past the array.
		if (nr < count)
			inodes[nr] = &ei->vfs_inode;
		nr++;
	}
	list_for_each_entry(n, &s->fc_dentry_q[EXT4_FC_Q_MAIN], link)
	{
		if (list_empty(&n->in_list))
			continue;
		auto *owner = list_entry(n->in_list.next, ext4_incore_inode, i_fc_dilist);
		if (!list_empty(&owner->i_fc_list))
			continue;
		owner->i_fc_state |= EXT4_FC_STATE_COMMITTING;
		if (nr < count)
			inodes[nr] = &owner->vfs_inode;
		nr++;
	}
	mutex_unlock(&s->fc_lock);
	if (nr > count) {
		s->fc_stats.fail_inodes_cap++;
		err = -E2BIG;
	}
	u32 nr_ranges = 0;
	for (u32 k = 0; k < nr && !err; k++)
		err = fc_snapshot_inode(s, inodes[k], &nr_ranges);
	jbd2_unblock_updates(j);
	u64 blocked = ktime_get_mono_fast_ns() - start;
	s->fc_stats.lock_total_ns += blocked;
	s->fc_stats.lock_periods++;
	if (blocked > s->fc_stats.lock_max_ns)
		s->fc_stats.lock_max_ns = blocked;
	kfree(inodes);
	return err;
}

int fc_perform_commit(ext4_fs_info *s) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_journal *j = s->journal;
	fc_writer w = {s, j, 0, 0};
	spin_lock(&j->state_lock);
	// With no running transaction, the records carry the number that the next one would get.
	w.tid = j->running ? j->running->id : j->commit_seq + 1;
	spin_unlock(&j->state_lock);
	/* The data must be on the disk before records naming its blocks. */
	if (j->fs_dev != j->dev) {
		// When the journal is on another device, the flush sent with the tail doesn't reach the
		// file system's device, so that one is flushed here. A device without flush support is not
		// an error.
		int err = blkdev_issue_flush(j->fs_dev);
		if (err && err != -EOPNOTSUPP)
			return err;
	}
	/* Under a plug the record blocks are sent from this task when it ends, rather than
	 * handed to the queue's worker one by one. */
	blk_submit_plug plug;
	blk_start_plug(&plug);
	mutex_lock(&s->fc_lock);
	int err = 0;
	// A head is needed only at the start of the area; later fast commits append behind the tail of
	// the previous one.
	if (s->fc_bytes == 0)
		err = fc_write_head(&w);
	ext4_fc_name_update *n;
	list_for_each_entry(n, &s->fc_dentry_q[EXT4_FC_Q_MAIN], link)
	{
		if (err)
			break;
		// For a create, the inode and its ranges go ahead of the name, so that the record naming
		// an inode follows the one describing it.
		if (n->op == EXT4_FC_TAG_CREAT) {
			/* A created inode already gone needs no name. */
			if (list_empty(&n->in_list))
				continue;
			auto *owner = list_entry(n->in_list.next, ext4_incore_inode, i_fc_dilist);
			err = fc_write_inode(&w, &owner->vfs_inode);
			if (!err)
				err = fc_write_ranges(&w, &owner->vfs_inode);
		}
		if (!err)
			err = fc_write_name(&w, n);
	}
	ext4_incore_inode *ei;
	list_for_each_entry(ei, &s->fc_q[EXT4_FC_Q_MAIN], i_fc_list)
	{
		if (err)
			break;
		// Inodes without the mark were not picked up by fc_snapshot_inodes for this commit.
		if (!(ei->i_fc_state & EXT4_FC_STATE_COMMITTING))
			continue;
		err = fc_write_ranges(&w, &ei->vfs_inode);
		if (!err)
			err = fc_write_inode(&w, &ei->vfs_inode);
	}
	// Without a tail the records written so far are not complete, so none is written after an
	// error.
	if (!err)
		err = fc_write_tail(&w);
	mutex_unlock(&s->fc_lock);
	blk_finish_plug(&plug);
	return err;
}

/* The priority the task's I/O had before a fast commit raised it (class none: derived). */
u16 fc_current_ioprio()
{
	blkdev_ioc *ioc = load_once(current->io_context);
	return ioc ? ioc->ioprio : 0;
}

/* The fast commit's blocks go out at the journal thread's priority (best effort, level 3,
 * when that thread has no context of its own). */
u16 fc_raise_ioprio(jbd2_journal *j)
{
	u16 old = fc_current_ioprio();
	blkdev_ioc *jioc = j->task ? load_once(j->task->io_context) : nullptr;
	u16 want = jioc ? jioc->ioprio : ioprio_value(IOPRIO_CLASS_BE, 3);
	if (want != old)
		(void)ioprio_set_for_task(current, want);
	return old;
}

void fc_restore_ioprio(u16 old)
{
	if (fc_current_ioprio() != old)
		(void)ioprio_set_for_task(current, old);
}

} // namespace

extern "C" {

// May be called again: an existing cache is kept. If either can't be created, both are given up,
// so callers see both or neither.
int ext4_fc_caches_init(void)
{
	if (!fc_name_cachep)
		fc_name_cachep =
		    __kmem_cache_create_args("ext4_fc_dentry_update", sizeof(ext4_fc_name_update),
					     nullptr, SLABF_RECLAIMABLE);
	if (!fc_range_cachep)
		fc_range_cachep = __kmem_cache_create_args("ext4_fc_range", sizeof(ext4_fc_range),
							   nullptr, SLABF_RECLAIMABLE);
	if (fc_name_cachep && fc_range_cachep)
		return 0;
	ext4_fc_caches_exit();
	return -ENOMEM;
}

void ext4_fc_caches_exit(void)
{
	kmem_cache_destroy(fc_name_cachep);
	fc_name_cachep = nullptr;
	kmem_cache_destroy(fc_range_cachep);
	fc_range_cachep = nullptr;
}

// Must run before anything is tracked on the volume. ext4_fc_untrack_inode takes a null
// fc_q[0].next to mean that the queues were not set up.
void ext4_fc_init(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	for (int k = 0; k < 2; k++) {
		INIT_LIST_HEAD(&s->fc_q[k]);
		INIT_LIST_HEAD(&s->fc_dentry_q[k]);
	}
	s->fc_bytes = 0;
	s->fc_bh = nullptr;
	mutex_init_generic(&s->fc_lock);
	atomic_set(&s->fc_subtid, 0);
	s->fc_ineligible = false;
	s->fc_ineligible_tid = 0;
	init_waitqueue_head(&s->fc_wait);
	memset(&s->fc_stats, 0, sizeof(s->fc_stats));
	memset(&s->fc_replay, 0, sizeof(s->fc_replay));
}

void ext4_fc_setup(super_block *sb, jbd2_journal *j)
{
	// The replay hook is set regardless of the option, whereas the cleanup hook is needed only
	// when changes are being tracked.
	j->fc_replay = ext4_fc_replay_block;
	if (EXT4_SB(sb)->mount_opt2 & EXT4_OPT2_JOURNAL_FAST_COMMIT)
		j->fc_cleanup = ext4_fc_after_commit;
}

void ext4_fc_inode_setup(inode *i)
{
	ext4_incore_inode *ei = EXT4_I(i);
	ei->i_fc_lblk_start = 0;
	ei->i_fc_lblk_len = 0;
	ei->i_fc_state = 0;
	ei->i_fc_tid = 0;
	ei->i_fc_snap = nullptr;
	ei->i_sync_tid = 0;
	ei->i_datasync_tid = 0;
	INIT_LIST_HEAD(&ei->i_fc_list);
	INIT_LIST_HEAD(&ei->i_fc_dilist);
}

void ext4_fc_set_ineligible(super_block *sb, int reason, jbd2_journal_handle *h)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (fc_is_disabled(s))
		return;
	jbd2_journal *j = s->journal;
	bool have_tid = false;
	u32 tid = 0;
	// Ineligibility is tied to a transaction so that it can end once that one is committed.
	// Without a valid handle the running transaction is used, and if there is none, the recorded
	// number stays as it was.
	if (ext4_handle_valid(h)) {
		tid = h->transaction->id;
		have_tid = true;
	} else {
		spin_lock(&j->state_lock);
		if (j->running) {
			tid = j->running->id;
			have_tid = true;
		}
		spin_unlock(&j->state_lock);
	}
	mutex_lock(&s->fc_lock);
	// Only a later transaction replaces the recorded one. If 7 and then 8 are reported, 8 is kept,
	// and a commit of 7 doesn't lift the mark.
	if (have_tid && (!s->fc_ineligible || jbd2_tid_after(tid, s->fc_ineligible_tid)))
		s->fc_ineligible_tid = tid;
	s->fc_ineligible = true;
	mutex_unlock(&s->fc_lock);
	// A bad reason only skips the counter, whose array it would overrun; the volume has already
	// been marked.
	if (WARN_ON_ONCE(reason < 0 || reason >= EXT4_FC_REASON_MAX))
		return;
	s->fc_stats.fc_ineligible_reason_count[reason]++;
}

void ext4_fc_note_inode(jbd2_journal_handle *h, inode *i)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	// Directories are not logged as inodes; changes in them are recorded as name updates.
	if (mode_is_dir(i->mode) || !ext4_handle_valid(h) || fc_is_disabled(s))
		return;
	// Tested before the ineligible check, so that journalled data in a later transaction still
	// moves fc_ineligible_tid forward.
	if (ext4_data_mode_of(i) == EXT4_DATA_JOURNAL) {
		ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_INODE_JOURNAL_DATA, h);
		return;
	}
	if (fc_is_ineligible(s))
		return;
	(void)fc_track(h, i, fc_update::inode, nullptr, true);
}

void ext4_fc_note_range(jbd2_journal_handle *h, inode *i, u32 first, u32 last)
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	if (mode_is_dir(i->mode) || !fc_tracking(h, s) || last < first)
		return;
	// Inline data has no block mapping that a range record could describe.
	if (ext4_has_inline_data(i)) {
		ext4_fc_set_ineligible(i->sb, EXT4_FC_REASON_XATTR, h);
		return;
	}
	fc_range_args r = {first, last};
	(void)fc_track(h, i, fc_update::range, &r, true);
}

void ext4_fc_note_create(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	fc_note_name(h, dir, name, i, EXT4_FC_TAG_CREAT);
}

void ext4_fc_note_link(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	fc_note_name(h, dir, name, i, EXT4_FC_TAG_LINK);
}

void ext4_fc_note_unlink(jbd2_journal_handle *h, inode *dir, const hashed_name *name, inode *i)
{
	fc_note_name(h, dir, name, i, EXT4_FC_TAG_UNLINK);
}

// Takes an inode out of all fast-commit tracking, waiting for a commit that is using it. It can
// sleep, and fc_lock must not be held by the caller.
void ext4_fc_untrack_inode(inode *i) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = EXT4_SB(i->sb);
	ext4_incore_inode *ei = EXT4_I(i);
	if (!s->journal || !(s->mount_opt2 & EXT4_OPT2_JOURNAL_FAST_COMMIT) || !s->fc_q[0].next) {
		inode_snapshot_drop(ei);
		return;
	}
	mutex_lock(&s->fc_lock);
	if (list_empty(&ei->i_fc_list) && list_empty(&ei->i_fc_dilist)) {
		inode_snapshot_drop(ei);
		mutex_unlock(&s->fc_lock);
		return;
	}
	// The lock is dropped for the wait because the commit needs it to clear these marks. They are
	// tested again under the lock, as another commit may have set them in between.
	while (ei->i_fc_state & (EXT4_FC_STATE_COMMITTING | EXT4_FC_STATE_FLUSHING)) {
		mutex_unlock(&s->fc_lock);
		wait_event(s->fc_wait, !(load_once(ei->i_fc_state) &
					 (EXT4_FC_STATE_COMMITTING | EXT4_FC_STATE_FLUSHING)));
		mutex_lock(&s->fc_lock);
	}
	inode_snapshot_drop(ei);
	list_del_init(&ei->i_fc_list);
	// The create record points back into this inode, so it is removed too, and the name is then no
	// longer logged.
	if (!list_empty(&ei->i_fc_dilist)) {
		auto *n = list_first_entry(&ei->i_fc_dilist, ext4_fc_name_update, in_list);
		WARN_ON(n->op != EXT4_FC_TAG_CREAT || !list_is_singular(&ei->i_fc_dilist));
		list_del_init(&n->in_list);
		list_del(&n->link);
		name_update_free(n);
	}
	mutex_unlock(&s->fc_lock);
}

/* Cleanup after every commit: entries logged leave the queues, staging ones move up. */
void ext4_fc_after_commit(jbd2_journal *j, int full, u32 tid) NO_THREAD_SAFETY_ANALYSIS
{
	ext4_fs_info *s = fc_sb_info(j);
	// A full commit makes the records obsolete, so a block left partly filled by a failed fast
	// commit is forgotten and not continued.
	if (full && s->fc_bh)
		s->fc_bh = nullptr;
	jbd2_fc_buffers_release(j);
	mutex_lock(&s->fc_lock);
	while (!list_empty(&s->fc_q[EXT4_FC_Q_MAIN])) {
		auto *ei = list_first_entry(&s->fc_q[EXT4_FC_Q_MAIN], ext4_incore_inode, i_fc_list);
		list_del_init(&ei->i_fc_list);
		inode_snapshot_drop(ei);
		// After a full commit only changes of a later transaction remain to be logged: with tid 7
		// committed, an inode last noted in 8 stays queued. After a fast commit, the inodes
		// changed while it ran stay.
		bool requeue = full ? jbd2_tid_after(ei->i_fc_tid, tid)
				    : (ei->i_fc_state & EXT4_FC_STATE_REQUEUE);
		// Everything tracked is now on the disk. A requeued inode keeps its range, which may hold
		// blocks noted since the snapshot.
		if (!requeue) {
			spin_lock(&ei->i_fc_lock);
			ei->i_fc_lblk_len = 0;
			spin_unlock(&ei->i_fc_lock);
		}
		ei->i_fc_state &= ~(EXT4_FC_STATE_REQUEUE | EXT4_FC_STATE_COMMITTING);
		// Goes through staging because this loop runs until the main queue is empty; putting it
		// straight back would never end.
		if (requeue)
			list_add_tail(&ei->i_fc_list, &s->fc_q[EXT4_FC_Q_STAGING]);
	}
	while (!list_empty(&s->fc_dentry_q[EXT4_FC_Q_MAIN])) {
		auto *n =
		    list_first_entry(&s->fc_dentry_q[EXT4_FC_Q_MAIN], ext4_fc_name_update, link);
		list_del_init(&n->link);
		if (n->op == EXT4_FC_TAG_CREAT && !list_empty(&n->in_list)) {
			auto *owner = list_entry(n->in_list.next, ext4_incore_inode, i_fc_dilist);
			inode_snapshot_drop(owner);
			owner->i_fc_state &= ~(EXT4_FC_STATE_REQUEUE | EXT4_FC_STATE_COMMITTING);
		}
		list_del_init(&n->in_list);
		name_update_free(n);
	}
	list_splice_tail_init(&s->fc_q[EXT4_FC_Q_STAGING], &s->fc_q[EXT4_FC_Q_MAIN]);
	list_splice_tail_init(&s->fc_dentry_q[EXT4_FC_Q_STAGING], &s->fc_dentry_q[EXT4_FC_Q_MAIN]);
	// Lifted only when the committed transaction has reached the one that caused it: a mark for 8
	// survives a commit of 7 and ends with 8.
	if (s->fc_ineligible && !jbd2_tid_after(s->fc_ineligible_tid, tid)) {
		s->fc_ineligible = false;
		s->fc_ineligible_tid = 0;
	}
	// After a full commit the area is used from its start again, and the next fast commit writes a
	// new head.
	if (full)
		s->fc_bytes = 0;
	mutex_unlock(&s->fc_lock);
	wake_up_all(&s->fc_wait);
}

int ext4_fc_run_commit(jbd2_journal *j, u32 tid)
{
	ext4_fs_info *s = fc_sb_info(j);
	if (fc_is_disabled(s))
		return jbd2_commit_and_wait(j, tid);
	u64 start = ktime_get_mono_fast_ns();
	// Read before trying to start, so that a change seen later proves that another task's fast
	// commit finished after this call began.
	int subtid = atomic_read(&s->fc_subtid);
	int ret;
	for (;;) {
		ret = jbd2_fc_commit_start(j, tid);
		if (ret != -EALREADY)
			break;
		spin_lock(&j->state_lock);
		bool done = !jbd2_tid_after(tid, j->commit_seq);
		spin_unlock(&j->state_lock);
		// Either another fast commit completed meanwhile or the wanted transaction is already
		// committed, so there is nothing left to write.
		if (atomic_read(&s->fc_subtid) != subtid || done) {
			s->fc_stats.fc_skipped_commits++;
			return 0;
		}
	}
	if (ret) {
		s->fc_stats.fc_failed_commits++;
		s->fc_stats.fc_ineligible_commits++;
		return jbd2_commit_and_wait(j, tid);
	}
	bool failed = false;
	u32 blocks_before = s->fc_bytes;
	u16 old_ioprio = 0;
	bool raised = false;
	if (fc_is_ineligible(s))
		goto fall_back;
	old_ioprio = fc_raise_ioprio(j);
	raised = true;
	ret = fc_flush_data(s);
	if (!ret)
		ret = fc_snapshot_inodes(s);
	if (!ret)
		ret = fc_perform_commit(s);
	if (ret) {
		// These three codes mean that the changes couldn't be expressed or exceeded a limit, so
		// they count as ineligible only. Others, such as -ENOMEM or -ENOSPC, also count as
		// failures.
		failed = ret != -EAGAIN && ret != -E2BIG && ret != -ECANCELED;
		goto fall_back;
	}
	{
		u32 bsize = ext4_block_size(s->sb);
		// The tail rounds fc_bytes up to a whole block, so the difference is the number of blocks
		// written: from 4096 to 12288 with 4096-byte blocks gives 2.
		int blocks = int(s->fc_bytes / bsize - blocks_before / bsize);
		ret = jbd2_fc_buffers_wait(j, blocks);
		if (ret) {
			failed = true;
			goto fall_back;
		}
		// Raised only after the blocks were waited for, because tasks in the start loop above
		// return success when they see it change.
		atomic_inc(&s->fc_subtid);
		ret = jbd2_fc_commit_done(j);
		fc_restore_ioprio(old_ioprio);
		s->fc_stats.fc_num_commits++;
		s->fc_stats.fc_numblks += unsigned(blocks);
		u64 elapsed = ktime_get_mono_fast_ns() - start;
		u64 avg = s->fc_stats.s_fc_avg_commit_time;
		// A running average in which the newest commit weighs a quarter: 100 after an average of
		// 200 gives (100 + 600) / 4 = 175. Zero means there is no sample yet.
		s->fc_stats.s_fc_avg_commit_time = avg ? (elapsed + 3 * avg) / 4 : elapsed;
		return ret;
	}
fall_back:
	if (raised)
		fc_restore_ioprio(old_ioprio);
	// Ends the fast-commit attempt through a full commit, whose result is what the caller gets;
	// the earlier error is only counted.
	ret = jbd2_fc_commit_fall_back(j);
	s->fc_stats.fc_ineligible_commits++;
	if (failed)
		s->fc_stats.fc_failed_commits++;
	return ret;
}

void ext4_fc_info_show(seq_file *m, super_block *sb)
{
	const ext4_fc_stats *st = &EXT4_SB(sb)->fc_stats;
	seq_printf(m,
		   "fc stats:\n%ld commits\n%ld ineligible\n%ld numblks\n%lluus avg_commit_time\n",
		   long(st->fc_num_commits), long(st->fc_ineligible_commits), long(st->fc_numblks),
		   (unsigned long long)(st->s_fc_avg_commit_time / 1000));
	seq_puts(m, "Ineligible reasons:\n");
	for (int k = 0; k < EXT4_FC_REASON_MAX; k++)
		seq_printf(m, "\"%s\":\t%d\n", reason_names[k], st->fc_ineligible_reason_count[k]);
	// Times are kept in nanoseconds and printed in microseconds; with no snapshot taken yet the
	// average is shown as 0 instead of dividing by zero.
	u64 avg = st->lock_periods ? st->lock_total_ns / st->lock_periods : 0;
	seq_printf(m,
		   "Snapshot stats:\n%llu inodes\n%llu ranges\n%lluus lock_updates_avg\n"
		   "%lluus lock_updates_max\n",
		   (unsigned long long)st->snap_inodes, (unsigned long long)st->snap_ranges,
		   (unsigned long long)(avg / 1000), (unsigned long long)(st->lock_max_ns / 1000));
	seq_printf(m,
		   "Snapshot failures:\n%llu es_miss\n%llu es_delayed\n%llu es_other\n"
		   "%llu inodes_cap\n%llu ranges_cap\n%llu nomem\n%llu inode_loc\n%llu no_snap\n",
		   (unsigned long long)st->fail_es_miss, (unsigned long long)st->fail_es_delayed,
		   (unsigned long long)st->fail_es_other, (unsigned long long)st->fail_inodes_cap,
		   (unsigned long long)st->fail_ranges_cap, (unsigned long long)st->fail_nomem,
		   (unsigned long long)st->fail_inode_loc, (unsigned long long)st->fail_no_snap);
}

} // extern "C"
