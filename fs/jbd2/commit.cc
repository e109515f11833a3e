/*
 * The commit: the running transaction is closed to new handles, its
 * ordered data written, its revoke records and metadata copies logged
 * behind descriptor blocks, and a commit block written after them (with a
 * cache flush before it and forced unit access when barriers are on); its
 * buffers then pass to checkpointing. Only the commit thread runs it, one
 * transaction at a time, while the next transaction takes handles. Also
 * the journal side of fast commits.
 */
#include "../buffer_internal.h"
#include "jbd2_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/crc32.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/jiffies.h>
#include <norva/mm.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>
#include <norva/writeback.h>

namespace
{

/* The run figures of one commit, added to the journal's totals at its end. */
struct commit_stats {
	unsigned long wait, request_delay, running, locked, flushing, logging;
	unsigned long handles, blocks, logged;
	bool requested;
};

bool begins_with_magic(const void *data)
{
	return get_unaligned_be32(data) == JBD2_DISK_MAGIC;
}

void escape_data(void *data)
{
	put_unaligned_be32(0, data);
}

/*
 * Submits the write array's n locked buffers (a descriptor first, when
 * there is one) in runs of consecutive log blocks.
 */
void log_array_submit(jbd2_journal *j, buffer_head **wbuf, u32 n, buffer_head *descriptor)
{
	for (u32 i = 0; i < n;) {
		u32 k = 1;
		while (i + k < n && k < BIO_MAX_SEGS &&
		       wbuf[i + k]->b_blocknr == wbuf[i]->b_blocknr + k)
			k++;
		/* Only a descriptor, first in the array, ends as a plain buffer write. */
		jbd2_write_run(j->dev, IO_OP_WRITE | JBD2_WRITE_HINTS | BUFFER_IOF_META, wbuf + i,
			       k, descriptor && wbuf[i] == descriptor ? 1 : 0);
		i += k;
	}
}

/*
 * The temporary buffer heads of log copies: those of the last commits are
 * kept (as many as one write array holds) and reused, only the commit
 * thread takes and returns them. A reused head keeps its old fields: the
 * log copy sets every one that a copy uses (the folio ring and the inode
 * list stay empty on copies).
 */
buffer_head *copy_head_get(jbd2_journal *j)
{
	if (list_empty(&j->spare_copies))
		return buffer_head_alloc(GFP_NOFS | __GFP_NOFAIL);
	buffer_head *bh = list_first_entry(&j->spare_copies, buffer_head, b_list_link);
	list_del_init(&bh->b_list_link);
	j->spare_count--;
	return bh;
}

void copy_head_put(jbd2_journal *j, buffer_head *bh)
{
	if (j->spare_count >= j->wbuf_size) {
		buffer_head_free(bh);
		return;
	}
	list_add(&bh->b_list_link, &j->spare_copies);
	j->spare_count++;
}

/* Points a temporary buffer at data (a page-cache or allocated block). */
void temp_buffer_attach(buffer_head *bh, char *data)
{
	folio *f = page_folio(virt_to_page(data));
	buffer_attach_folio_offset(bh, f,
				   size_t(data - static_cast<char *>(page_address(&f->head))));
}

/*
 * Makes the log copy of a metadata buffer (its frozen copy, or its live
 * data, escaped into a private copy when it begins with the magic) and
 * files the head on the shadow list: whether the copy was escaped.
 */
bool metadata_log_copy(jbd2_transaction_s *t, jbd2_journal_head *jh, buffer_head **out,
		       u64 log_block) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_journal *j = t->journal;
	buffer_head *bh_in = jh->bh;
	WARN_ON(!buffer_test(bh_in, BH_journal_dirty));
	buffer_head *copy = copy_head_get(j);
	atomic_set(&copy->b_refs, 1);
	bool escape;
	char *data;
	spin_lock(&jh->lock);
	if (jh->frozen_data) {
		data = jh->frozen_data;
		escape = begins_with_magic(data);
		if (escape)
			escape_data(data);
	} else {
		data = bh_in->b_addr;
		if (jh->triggers && jh->triggers->frozen)
			jh->triggers->frozen(jh->triggers, bh_in, data, bh_in->b_size);
		escape = begins_with_magic(data);
		if (escape) {
			spin_unlock(&jh->lock);
			char *tmp = jbd2_block_copy_alloc(bh_in->b_size, GFP_NOFS | __GFP_NOFAIL);
			spin_lock(&jh->lock);
			if (jh->frozen_data) {
				jbd2_block_copy_free(tmp, bh_in->b_size);
			} else {
				memcpy(tmp, bh_in->b_addr, bh_in->b_size);
				jh->frozen_data = tmp;
				jh->frozen_triggers = jh->triggers;
			}
			data = jh->frozen_data;
			escape_data(data);
		}
	}
	temp_buffer_attach(copy, data);
	copy->b_size = bh_in->b_size;
	copy->b_device = j->dev;
	copy->b_blocknr = log_block;
	copy->b_owner_data = bh_in;
	/* Still private to the commit: its state is set in one store. */
	copy->b_state = 1ul << BH_mapped | 1ul << BH_uptodate | 1ul << BH_meta;
	*out = copy;
	spin_lock(&j->list_lock);
	jbd2_file_buffer(jh, t, JH_LIST_SHADOW);
	spin_unlock(&j->list_lock);
	buffer_set(bh_in, BH_shadow);
	spin_unlock(&jh->lock);
	return escape;
}

void tag_fill(jbd2_journal *j, u8 *tag, u64 block, u32 flags, const buffer_head *copy, u32 tid)
{
	auto *t = reinterpret_cast<jbd2_disk_block_tag3 *>(tag);
	t->block_low = cpu_to_be32(u32(block));
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_64BIT))
		t->block_high = cpu_to_be32(u32(block >> 32));
	/* Both layouts keep the 16 flag bits at byte 6. */
	put_unaligned_be16(u16(flags), tag + 6);
	if (jbd2_has_csum_v2v3(j)) {
		u32 csum = jbd2_logged_block_csum(j, tid, copy->b_addr);
		if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V3))
			t->checksum = cpu_to_be32(csum);
		else
			put_unaligned_be16(u16(csum), tag + 4);
	}
}

/* Sets the tag's last-tag flag (the 16 flag bits at byte 6). */
void tag_mark_last(u8 *tag)
{
	put_unaligned_be16(u16(get_unaligned_be16(tag + 6) | JBD2_TAG_LAST), tag + 6);
}

/*
 * Fills the commit block in its log block (not yet written): 0, 1 when no
 * log block could be had. Nothing when the journal is aborted.
 */
int commit_block_fill(jbd2_journal *j, jbd2_transaction_s *t, buffer_head **out, u32 crc)
{
	*out = nullptr;
	if (jbd2_aborted(j))
		return 0;
	buffer_head *bh = jbd2_descriptor_buffer(t, JBD2_BLOCK_COMMIT);
	if (!bh)
		return 1;
	auto *c = reinterpret_cast<jbd2_disk_commit_header *>(bh->b_addr);
	timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	c->commit_sec = cpu_to_be64(u64(now.tv_sec));
	c->commit_nsec = cpu_to_be32(u32(now.tv_nsec));
	if (jbd2_has_compat(j, JBD2_COMPAT_CSUM_V1)) {
		c->checksum_type = JBD2_SUM_CRC32;
		c->checksum_size = 4;
		c->checksum[0] = cpu_to_be32(crc);
	}
	if (jbd2_has_csum_v2v3(j))
		c->checksum[0] = cpu_to_be32(jbd2_commit_csum(j, bh->b_addr));
	*out = bh;
	return 0;
}

/*
 * Writes a filled commit block; with barriers on and no asynchronous
 * commit, after a cache flush and with forced unit access. A journal
 * aborted since it was filled writes nothing: the block is dropped, and
 * its cached copy no longer stands for the log.
 */
void commit_block_submit(jbd2_journal *j, buffer_head **cbh)
{
	buffer_head *bh = *cbh;
	if (!bh)
		return;
	if (jbd2_aborted(j)) {
		buffer_clear(bh, BH_uptodate);
		__brelse(bh);
		*cbh = nullptr;
		return;
	}
	u32 op = IO_OP_WRITE | JBD2_WRITE_HINTS;
	if (jbd2_journal_flag(j, JBD2_JF_BARRIER) && !jbd2_has_incompat(j, JBD2_INCOMPAT_ASYNC))
		op |= IOF_FLUSH_BEFORE | IOF_FUA;
	buffer_lock(bh);
	buffer_clear(bh, BH_dirty);
	buffer_set(bh, BH_uptodate);
	buffer_submit_io(bh, op, buffer_end_write_sync);
}

int commit_block_wait(buffer_head *bh)
{
	buffer_clear(bh, BH_dirty);
	buffer_wait(bh);
	int err = buffer_uptodate(bh) ? 0 : -EIO;
	__brelse(bh);
	return err;
}

/* Calls fn on each inode of t whose flags hold flag, marked as running under the commit. */
int ordered_data_each(jbd2_journal *j, jbd2_transaction_s *t, u32 flag,
		      int (*fn)(jbd2_journal *j, jbd2_inode *ji)) NO_THREAD_SAFETY_ANALYSIS
{
	int ret = 0;
	jbd2_inode *ji;
	list_for_each_entry(ji, &t->inode_list, tx_link)
	{
		if (!(ji->flags & flag))
			continue;
		ji->flags |= JBD2_INODE_COMMIT_RUNNING;
		spin_unlock(&j->list_lock);
		int err = fn(j, ji);
		if (!ret)
			ret = err;
		spin_lock(&j->list_lock);
		ji->flags &= ~JBD2_INODE_COMMIT_RUNNING;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&ji->flags, JBD2_INODE_COMMIT_RUNNING_BIT);
	}
	return ret;
}

int ordered_data_wait_one(jbd2_journal *j, jbd2_inode *ji)
{
	return j->finish_inode_data ? j->finish_inode_data(ji) : jbd2_inode_wait_data(j, ji);
}

/* Step 10: starts the ordered data of the transaction's inodes. */
int ordered_data_submit(jbd2_journal *j, jbd2_transaction_s *t)
{
	spin_lock(&j->list_lock);
	int ret = ordered_data_each(j, t, JBD2_INODE_WRITE_DATA, jbd2_inode_submit_data);
	spin_unlock(&j->list_lock);
	return ret;
}

/* Step 14: waits for the ordered data, then moves each inode on. */
int ordered_data_finish(jbd2_journal *j, jbd2_transaction_s *t)
{
	spin_lock(&j->list_lock);
	int ret = ordered_data_each(j, t, JBD2_INODE_WAIT_DATA, ordered_data_wait_one);
	jbd2_inode *ji;
	jbd2_inode *next;
	list_for_each_entry_safe(ji, next, &t->inode_list, tx_link)
	{
		list_del_init(&ji->tx_link);
		if (ji->next_owner) {
			ji->owner = ji->next_owner;
			ji->next_owner = nullptr;
			list_add(&ji->tx_link, &ji->owner->inode_list);
		} else {
			ji->owner = nullptr;
			ji->dirty_first = 0;
			ji->dirty_end = 0;
		}
	}
	spin_unlock(&j->list_lock);
	return ret;
}

/* Drops the commit's reference of a clean, freed buffer, releasing a truncated folio's buffers. */
void release_freed_buffer(buffer_head *bh)
{
	folio *f = bh->b_cache_folio;
	if (buffer_dirty(bh) || atomic_read(&bh->b_refs) != 1 || f->head.mapping ||
	    !folio_trylock(f)) {
		__brelse(bh);
		return;
	}
	folio_get(f);
	__brelse(bh);
	(void)buffer_folio_try_free(f, 0);
	folio_unlock(f);
	folio_put(f);
}

/* Step 25: the forget list goes to checkpointing or away. */
void forget_list_process(jbd2_journal *j, jbd2_transaction_s *t) NO_THREAD_SAFETY_ANALYSIS
{
	list_head *forget = jbd2_tx_list(t, JH_LIST_FORGET);
	spin_lock(&j->list_lock);
	while (!list_empty(forget)) {
		jbd2_journal_head *jh = jh_of(forget->next);
		spin_unlock(&j->list_lock);
		buffer_head *bh = jh->bh;
		buffer_get(bh);
		spin_lock(&jh->lock);
		WARN_ON(jh->owner != t);
		if (jh->committed_data) {
			jbd2_block_copy_free(jh->committed_data, bh->b_size);
			jh->committed_data = jh->frozen_data;
			jh->frozen_data = nullptr;
			jh->frozen_triggers = nullptr;
		} else if (jh->frozen_data) {
			jbd2_block_copy_free(jh->frozen_data, bh->b_size);
			jh->frozen_data = nullptr;
			jh->frozen_triggers = nullptr;
		}
		spin_lock(&j->list_lock);
		if (jh->checkpoint_tx) {
			jh->checkpoint_tx->cp_dropped++;
			(void)jbd2_remove_checkpoint(jh);
		}
		bool try_free = false;
		if (buffer_test(bh, BH_journal_freed) && !jh->next_owner) {
			buffer_clear(bh, BH_journal_freed);
			buffer_clear(bh, BH_journal_dirty);
			/* A file's buffer (journalled data) is unmapped; the device's stay mapped.
			 */
			auto *m = static_cast<page_cache_mapping *>(
			    load_once(bh->b_cache_folio->head.mapping));
			if (m && bh->b_device && m != bh->b_device->bd_inode->mapping) {
				buffer_clear(bh, BH_mapped);
				buffer_clear(bh, BH_new);
				buffer_clear(bh, BH_submitted);
				bh->b_device = nullptr;
			}
		}
		if (buffer_test(bh, BH_journal_dirty)) {
			jbd2_insert_checkpoint(jh, t);
			if (jbd2_aborted(j))
				buffer_clear(bh, BH_journal_dirty);
		} else {
			WARN_ON(buffer_dirty(bh));
			try_free = !jh->next_owner;
		}
		bool drop = jbd2_refile_buffer(j, jh);
		spin_unlock(&jh->lock);
		spin_unlock(&j->list_lock);
		if (drop)
			jbd2_journal_head_put(jh);
		if (try_free)
			release_freed_buffer(bh);
		else
			__brelse(bh);
		spin_lock(&j->list_lock);
	}
	spin_unlock(&j->list_lock);
}

/* Sleeps on a queue while a journal flag is set (state lock held, dropped while asleep). */
void wait_flag_clear(jbd2_journal *j, u32 flag) NO_THREAD_SAFETY_ANALYSIS
{
	while (j->flags & flag) {
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&j->wait_fc, &w, TASK_UNINTERRUPTIBLE);
		spin_unlock(&j->state_lock);
		schedule();
		spin_lock(&j->state_lock);
		finish_wait(&j->wait_fc, &w);
	}
}

int fc_end(jbd2_journal *j, u32 tid, bool fallback)
{
	if (j->fc_cleanup)
		j->fc_cleanup(j, 0, tid);
	spin_lock(&j->state_lock);
	j->flags &= ~JBD2_JF_FC_BUSY;
	if (fallback)
		j->flags |= JBD2_JF_FULL_BUSY;
	spin_unlock(&j->state_lock);
	wake_up(&j->wait_fc);
	return fallback ? jbd2_commit_and_wait(j, tid) : 0;
}

} // namespace

extern "C" {

void jbd2_commit_transaction(jbd2_journal *j) NO_THREAD_SAFETY_ANALYSIS
{
	commit_stats st = {};
	if (jbd2_journal_flag(j, JBD2_JF_LOG_EMPTY)) {
		mutex_lock(&j->checkpoint_mutex);
		(void)jbd2_write_log_tail(j, j->tail_seq, j->tail, 0);
		mutex_unlock(&j->checkpoint_mutex);
	}
	WARN_ON(!j->running || j->committing);
	spin_lock(&j->state_lock);
	j->flags |= JBD2_JF_FULL_BUSY;
	wait_flag_clear(j, JBD2_JF_FC_BUSY);
	spin_unlock(&j->state_lock);

	jbd2_transaction_s *t = j->running;
	st.wait = t->max_wait;
	unsigned long locked_at = jiffies;
	if (t->request_ticks)
		st.request_delay = locked_at - t->request_ticks;
	st.running = locked_at - t->start_ticks;
	spin_lock(&j->state_lock);
	j->fc_offset = 0;
	WARN_ON(t->state != TX_RUNNING);
	t->state = TX_LOCKED;
	for (;;) {
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&j->wait_updates, &w, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&t->updates)) {
			finish_wait(&j->wait_updates, &w);
			break;
		}
		spin_unlock(&j->state_lock);
		schedule();
		finish_wait(&j->wait_updates, &w);
		spin_lock(&j->state_lock);
	}
	t->state = TX_SWITCHING;
	WARN_ON(atomic_read(&t->outstanding_credits) > j->max_tx_buffers);
	list_head *reserved = jbd2_tx_list(t, JH_LIST_RESERVED);
	while (!list_empty(reserved)) {
		jbd2_journal_head *jh = jh_of(reserved->next);
		spin_lock(&jh->lock);
		if (jh->committed_data) {
			jbd2_block_copy_free(jh->committed_data, jh->bh->b_size);
			jh->committed_data = nullptr;
		}
		spin_lock(&j->list_lock);
		bool drop = jbd2_refile_buffer(j, jh);
		spin_unlock(&j->list_lock);
		spin_unlock(&jh->lock);
		if (drop)
			jbd2_journal_head_put(jh);
	}
	spin_unlock(&j->state_lock);
	spin_lock(&j->list_lock);
	jbd2_clean_checkpoint_list(j, 1);
	spin_unlock(&j->list_lock);
	jbd2_revoked_flags_clear(j);
	jbd2_switch_revoke_table(j);

	spin_lock(&j->state_lock);
	atomic_sub(atomic_read(&j->reserved_credits), &t->outstanding_credits);
	unsigned long flushing_at = jiffies;
	st.locked = flushing_at - locked_at;
	t->state = TX_FLUSHING;
	j->committing = t;
	j->running = nullptr;
	ktime_t started = ktime_get();
	t->log_start = j->head;
	wake_up_all(&j->wait_locked);
	spin_unlock(&j->state_lock);

	int err = ordered_data_submit(j, t);
	if (err)
		jbd2_abort(j, err);

	blk_submit_plug plug;
	blk_start_plug(&plug);
	list_head log_bufs, io_bufs;
	INIT_LIST_HEAD(&log_bufs);
	INIT_LIST_HEAD(&io_bufs);
	jbd2_write_revoke_records(t, &log_bufs);

	spin_lock(&j->state_lock);
	t->state = TX_COMMITTING;
	spin_unlock(&j->state_lock);
	unsigned long logging_at = jiffies;
	st.flushing = logging_at - flushing_at;
	st.blocks = unsigned(t->metadata_count);
	WARN_ON(t->metadata_count > atomic_read(&t->outstanding_credits));

	u32 tag_bytes = jbd2_tag_size(j);
	u32 tail_bytes = jbd2_tail_size(j);
	bool csum_v1 = jbd2_has_compat(j, JBD2_COMPAT_CSUM_V1);
	u32 crc = 0xFFFFFFFFu;
	buffer_head *descriptor = nullptr;
	u8 *tagp = nullptr, *last_tag = nullptr;
	u32 space = 0;
	bool first_tag = true;
	u32 bufs = 0;
	buffer_head **wbuf = j->wbuf;
	list_head *metadata = jbd2_tx_list(t, JH_LIST_METADATA);
	err = 0;
	while (!list_empty(metadata)) {
		jbd2_journal_head *jh = jh_of(metadata->next);
		bool submit = false;
		if (jbd2_aborted(j)) {
			buffer_head *bh = jh->bh;
			buffer_clear(bh, BH_journal_dirty);
			jbd2_buffer_triggers *trig =
			    jh->frozen_data ? jh->frozen_triggers : jh->triggers;
			if (trig && trig->abort)
				trig->abort(trig, bh);
			spin_lock(&jh->lock);
			spin_lock(&j->list_lock);
			bool drop = jbd2_refile_buffer(j, jh);
			spin_unlock(&j->list_lock);
			spin_unlock(&jh->lock);
			if (drop)
				jbd2_journal_head_put(jh);
			if (!list_empty(metadata) || !descriptor)
				continue;
			submit = true;
		} else {
			if (!descriptor) {
				descriptor = jbd2_descriptor_buffer(t, JBD2_BLOCK_DESCRIPTOR);
				if (!descriptor) {
					jbd2_abort(j, -EIO);
					continue;
				}
				tagp = reinterpret_cast<u8 *>(descriptor->b_addr) +
				       sizeof(jbd2_disk_header);
				space = j->block_size - sizeof(jbd2_disk_header);
				first_tag = true;
				buffer_set(descriptor, BH_log_write);
				buffer_set(descriptor, BH_dirty);
				wbuf[bufs++] = descriptor;
				list_add_tail(&descriptor->b_list_link, &log_bufs);
			}
			u64 log_block;
			int e = jbd2_next_log_block(j, &log_block);
			if (e) {
				jbd2_abort(j, e);
				continue;
			}
			atomic_dec(&t->outstanding_credits);
			buffer_head *bh = jh->bh;
			buffer_get(bh);
			buffer_set(bh, BH_log_write);
			bool escaped = metadata_log_copy(t, jh, &wbuf[bufs], log_block);
			list_add_tail(&wbuf[bufs]->b_list_link, &io_bufs);
			u32 flags =
			    (escaped ? JBD2_TAG_ESCAPED : 0) | (first_tag ? 0 : JBD2_TAG_SAME_ID);
			tag_fill(j, tagp, bh->b_blocknr, flags, wbuf[bufs], t->id);
			last_tag = tagp;
			tagp += tag_bytes;
			space -= tag_bytes;
			bufs++;
			if (first_tag) {
				memcpy(tagp, j->id, JBD2_ID_BYTES);
				tagp += JBD2_ID_BYTES;
				space -= JBD2_ID_BYTES;
				first_tag = false;
			}
			submit = bufs == j->wbuf_size || list_empty(metadata) ||
				 space < tag_bytes + JBD2_ID_BYTES + tail_bytes;
			if (submit)
				tag_mark_last(last_tag);
		}
		if (!submit)
			continue;
		if (descriptor)
			jbd2_block_tail_set(j, descriptor->b_addr);
		for (u32 i = 0; i < bufs; i++) {
			buffer_head *bh = wbuf[i];
			if (csum_v1)
				crc = crc32_be(crc, bh->b_addr, bh->b_size);
			buffer_lock(bh);
			(void)jbd2_buffer_take_bit(bh, BH_dirty);
			jbd2_buffer_ensure_bit(bh, BH_uptodate);
		}
		log_array_submit(j, wbuf, bufs, descriptor);
		descriptor = nullptr;
		bufs = 0;
	}

	err = ordered_data_finish(j, t);
	if (err) {
		pr_warn("JBD2: Detected IO errors %d while flushing file data on %s\n", err,
			j->name);
		err = 0;
	}
	u32 first_tid, first_block;
	bool tail_moves = jbd2_log_tail_find(j, &first_tid, &first_block);
	spin_lock(&j->state_lock);
	if (tail_moves) {
		u32 freed = first_block - j->tail;
		if (first_block < j->tail)
			freed += j->last - j->first;
		if (freed < u32(j->max_tx_buffers))
			tail_moves = false;
	}
	WARN_ON(t->state != TX_COMMITTING);
	t->state = TX_DATA_FLUSH;
	spin_unlock(&j->state_lock);
	if ((t->need_data_flush || tail_moves) && j->fs_dev != j->dev &&
	    jbd2_journal_flag(j, JBD2_JF_BARRIER))
		(void)blkdev_issue_flush(j->fs_dev);
	bool async = jbd2_has_incompat(j, JBD2_INCOMPAT_ASYNC);
	buffer_head *cbh = nullptr;
	if (async) {
		if (commit_block_fill(j, t, &cbh, crc))
			jbd2_abort(j, -EIO);
		commit_block_submit(j, &cbh);
	}
	blk_finish_plug(&plug);
	/* Else the commit block is filled while the log writes run, and written after them. */
	if (!async && commit_block_fill(j, t, &cbh, crc))
		jbd2_abort(j, -EIO);

	list_head *shadow = jbd2_tx_list(t, JH_LIST_SHADOW);
	while (!list_empty(&io_bufs)) {
		buffer_head *bh = list_last_entry(&io_bufs, buffer_head, b_list_link);
		buffer_wait(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		list_del_init(&bh->b_list_link);
		st.logged++;
		atomic_dec(&bh->b_refs);
		WARN_ON(atomic_read(&bh->b_refs));
		copy_head_put(j, bh);
		jbd2_journal_head *jh = jh_of(shadow->prev);
		bh = jh->bh;
		buffer_clear(bh, BH_log_write);
		WARN_ON(!buffer_test(bh, BH_journal_dirty));
		WARN_ON(buffer_test(bh, BH_shadow));
		spin_lock(&jh->lock);
		spin_lock(&j->list_lock);
		jbd2_file_buffer(jh, t, JH_LIST_FORGET);
		spin_unlock(&j->list_lock);
		spin_unlock(&jh->lock);
		__brelse(bh);
	}
	WARN_ON(!list_empty(shadow));
	while (!list_empty(&log_bufs)) {
		buffer_head *bh = list_last_entry(&log_bufs, buffer_head, b_list_link);
		buffer_wait(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		buffer_clear(bh, BH_log_write);
		list_del_init(&bh->b_list_link);
		st.logged++;
		__brelse(bh);
	}
	if (err)
		jbd2_abort(j, err);

	spin_lock(&j->state_lock);
	WARN_ON(t->state != TX_DATA_FLUSH);
	t->state = TX_JOURNAL_FLUSH;
	spin_unlock(&j->state_lock);
	if (!async)
		commit_block_submit(j, &cbh);
	if (cbh)
		err = commit_block_wait(cbh);
	st.logged++;
	if (async && jbd2_journal_flag(j, JBD2_JF_BARRIER))
		(void)blkdev_issue_flush(j->dev);
	if (err)
		jbd2_abort(j, err);
	WARN_ON_ONCE(atomic_read(&t->outstanding_credits) < 0);
	if (tail_moves)
		(void)jbd2_log_tail_advance(j, first_tid, first_block);

	WARN_ON(!list_empty(&t->inode_list));
	WARN_ON(!list_empty(metadata));
	WARN_ON(!list_empty(&t->checkpoint_list));
	WARN_ON(!list_empty(shadow));
	for (;;) {
		forget_list_process(j, t);
		spin_lock(&j->state_lock);
		spin_lock(&j->list_lock);
		if (list_empty(jbd2_tx_list(t, JH_LIST_FORGET)))
			break;
		spin_unlock(&j->list_lock);
		spin_unlock(&j->state_lock);
	}
	list_add_tail(&t->ring_link, &j->checkpoint_ring);
	spin_unlock(&j->list_lock);

	WARN_ON(t->state != TX_JOURNAL_FLUSH);
	t->start_ticks = jiffies;
	st.logging = t->start_ticks - logging_at;
	st.handles = unsigned(atomic_read(&t->handle_count));
	st.requested = t->request_ticks != 0;
	t->state = TX_CALLBACKS;
	store_once(j->commit_seq, t->id);
	j->committing = nullptr;
	u64 commit_ns = u64(ktime_get() - started);
	j->avg_commit_ns = j->avg_commit_ns ? (commit_ns + j->avg_commit_ns * 3) / 4 : commit_ns;
	spin_unlock(&j->state_lock);

	u32 tid = t->id;
	if (j->commit_done)
		j->commit_done(j, t);
	if (j->fc_cleanup)
		j->fc_cleanup(j, 1, tid);
	spin_lock(&j->state_lock);
	j->flags &= ~(JBD2_JF_FULL_BUSY | JBD2_JF_FC_BUSY);
	spin_lock(&j->list_lock);
	t->state = TX_FINISHED;
	if (list_empty(&t->checkpoint_list))
		jbd2_drop_transaction(j, t);
	spin_unlock(&j->list_lock);
	j->tx_committed++;
	if (st.requested)
		j->tx_requested++;
	jbd2_run_totals &r = j->totals;
	r.wait += st.wait;
	r.request_delay += st.request_delay;
	r.running += st.running;
	r.locked += st.locked;
	r.flushing += st.flushing;
	r.logging += st.logging;
	r.handles += st.handles;
	r.blocks += st.blocks;
	r.logged_blocks += st.logged;
	spin_unlock(&j->state_lock);
	wake_up_all(&j->wait_done);
	wake_up(&j->wait_fc);
}

void jbd2_spare_copies_free(jbd2_journal *j)
{
	while (!list_empty(&j->spare_copies)) {
		buffer_head *bh = list_first_entry(&j->spare_copies, buffer_head, b_list_link);
		list_del_init(&bh->b_list_link);
		buffer_head_free(bh);
	}
	j->spare_count = 0;
}

bool jbd2_commit_will_flush(jbd2_journal *j, u32 tid)
{
	if (!jbd2_journal_flag(j, JBD2_JF_BARRIER))
		return false;
	spin_lock(&j->state_lock);
	bool ret = false;
	jbd2_transaction_s *c = j->committing;
	if (!jbd2_tid_after(tid, j->commit_seq)) {
		ret = false;
	} else if (c && c->id == tid) {
		if (j->fs_dev == j->dev)
			ret = c->state < TX_JOURNAL_FLUSH;
		else
			ret = c->need_data_flush && c->state < TX_DATA_FLUSH;
	} else {
		jbd2_transaction_s *r = j->running;
		WARN_ON(!r || r->id != tid);
		if (r && r->id == tid)
			r->need_data_flush = true;
		ret = true;
	}
	spin_unlock(&j->state_lock);
	return ret;
}

/*
 * Fast-commit records are stale once recovery has replayed them: the area's first block is
 * zeroed, so that no later reader of the log meets a head naming a replayed transaction.
 * After a full commit nothing is written: the next fast commits start again at the area's
 * first block, and a reader stops at a head or tail naming any transaction but the one
 * after the last full commit.
 */
void jbd2_fc_area_forget(jbd2_journal *j)
{
	u64 dev_block;
	if (jbd2_journal_bmap(j, j->fc_first, &dev_block))
		return;
	buffer_head *bh = bdev_getblk(j->dev, dev_block, j->block_size, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return;
	buffer_lock(bh);
	memset(bh->b_addr, 0, j->block_size);
	buffer_set(bh, BH_uptodate);
	unlock_buffer(bh);
	mark_buffer_dirty(bh);
	(void)__sync_dirty_buffer(bh, JBD2_WRITE_HINTS);
	__brelse(bh);
}

int jbd2_fc_commit_start(jbd2_journal *j, u32 tid) NO_THREAD_SAFETY_ANALYSIS
{
	if (jbd2_aborted(j))
		return -EIO;
	if (!j->fc_wbuf)
		return -EINVAL;
	spin_lock(&j->state_lock);
	if (!jbd2_tid_after(tid, j->commit_seq)) {
		spin_unlock(&j->state_lock);
		return -EALREADY;
	}
	if (j->flags & (JBD2_JF_FULL_BUSY | JBD2_JF_FC_BUSY)) {
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&j->wait_fc, &w, TASK_UNINTERRUPTIBLE);
		spin_unlock(&j->state_lock);
		schedule();
		finish_wait(&j->wait_fc, &w);
		return -EALREADY;
	}
	j->flags |= JBD2_JF_FC_BUSY;
	spin_unlock(&j->state_lock);
	/* An empty log is skipped by recovery, fast-commit area and all: point it at the
	 * tail first, as a full commit does. */
	if (jbd2_journal_flag(j, JBD2_JF_LOG_EMPTY)) {
		mutex_lock(&j->checkpoint_mutex);
		int err = jbd2_write_log_tail(j, j->tail_seq, j->tail, 0);
		mutex_unlock(&j->checkpoint_mutex);
		if (err) {
			spin_lock(&j->state_lock);
			j->flags &= ~JBD2_JF_FC_BUSY;
			spin_unlock(&j->state_lock);
			wake_up(&j->wait_fc);
			return err;
		}
	}
	return 0;
}

int jbd2_fc_commit_done(jbd2_journal *j)
{
	return fc_end(j, 0, false);
}

int jbd2_fc_commit_fall_back(jbd2_journal *j)
{
	spin_lock(&j->state_lock);
	u32 tid = j->running ? j->running->id : 0;
	spin_unlock(&j->state_lock);
	return fc_end(j, tid, true);
}

int jbd2_fc_next_buffer(jbd2_journal *j, buffer_head **out)
{
	*out = nullptr;
	u32 offset = j->fc_offset;
	u32 block = j->fc_first + offset;
	if (block >= j->fc_last)
		return -EINVAL;
	u64 dev_block;
	int err = jbd2_journal_bmap(j, block, &dev_block);
	if (err)
		return err;
	buffer_head *bh = bdev_getblk(j->dev, dev_block, j->block_size, GFP_NOFS | __GFP_NOFAIL);
	if (!bh)
		return -ENOMEM;
	j->fc_wbuf[offset] = bh;
	j->fc_offset = offset + 1;
	*out = bh;
	return 0;
}

int jbd2_fc_buffers_wait(jbd2_journal *j, int count)
{
	int offset = int(j->fc_offset);
	for (int i = offset - 1; i >= offset - count && i >= 0; i--) {
		buffer_head *bh = j->fc_wbuf[i];
		buffer_wait(bh);
		if (!buffer_uptodate(bh)) {
			j->fc_offset = u32(i + 1);
			return -EIO;
		}
		__brelse(bh);
		j->fc_wbuf[i] = nullptr;
	}
	return 0;
}

void jbd2_fc_buffers_release(jbd2_journal *j)
{
	for (int i = int(j->fc_offset) - 1; i >= 0; i--) {
		buffer_head *bh = j->fc_wbuf[i];
		if (!bh)
			break;
		__brelse(bh);
		j->fc_wbuf[i] = nullptr;
	}
}
}
