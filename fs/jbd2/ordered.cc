/*
 * Ordered data: the inodes whose file data a transaction must write (and
 * wait for) before its metadata commits, each with the dirty page range
 * the handles added, and the default callbacks that write and wait for
 * that range.
 */
#include "jbd2_internal.h"

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/fs.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/wait.h>

namespace
{

constexpr unsigned RANGE_PAGE_SHIFT = 12;

// Widens the inode's dirty page range and attaches the inode to the handle's transaction. An inode
// still owned by the committing transaction only gets next_owner set; an inode with no owner joins
// the transaction's list. list_lock covers the range, flags and owners together.
int add_range(jbd2_journal_handle *h, jbd2_inode *ji, u32 flags, s64 start, s64 length)
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	u32 first = u32(start >> RANGE_PAGE_SHIFT);
	// The end is exclusive: start 4096 and length 4097 touch bytes up to 8192, giving pages 1 and
	// 2 and an end of 3.
	u32 end = u32((start + length - 1) >> RANGE_PAGE_SHIFT) + 1;
	bool violation = false;
	spin_lock(&j->list_lock);
	ji->flags |= flags;
	// Equal bounds mean an empty range, which must be replaced; merging with its zeros would
	// stretch the new range back to page 0.
	if (ji->dirty_first == ji->dirty_end) {
		ji->dirty_first = first;
		ji->dirty_end = end;
	} else {
		ji->dirty_first = min(ji->dirty_first, first);
		ji->dirty_end = max(ji->dirty_end, end);
	}
	if (ji->owner != t && ji->next_owner != t) {
		t->need_data_flush = true;
		if (ji->owner) {
			if (ji->next_owner || ji->owner != j->committing) {
				WARN_ON(true);
				pr_err("JBD2: %s: assertion failure: i_next_transaction=%p "
				       "i_transaction=%p "
				       "j_committing_transaction=%p\n",
				       j->name, ji->next_owner, ji->owner, j->committing);
				violation = true;
			} else {
				ji->next_owner = t;
			}
		} else if (ji->next_owner) {
			WARN_ON(true);
			violation = true;
		} else {
			ji->owner = t;
			list_add(&ji->tx_link, &t->inode_list);
		}
	}
	spin_unlock(&j->list_lock);
	if (violation) {
		// The abort waits until list_lock has been dropped.
		jbd2_abort(j, -EINVAL);
		return -EINVAL;
	}
	return 0;
}

s64 range_start(const jbd2_inode *ji)
{
	return s64(ji->dirty_first) << RANGE_PAGE_SHIFT;
}
// Last byte of the range, inclusive: an end page of 3 gives 12287.
s64 range_last(const jbd2_inode *ji)
{
	return (s64(ji->dirty_end) << RANGE_PAGE_SHIFT) - 1;
}

} // namespace

extern "C" {

void jbd2_inode_init(jbd2_inode *ji, inode *i)
{
	ji->owner = nullptr;
	ji->next_owner = nullptr;
	INIT_LIST_HEAD(&ji->tx_link);
	ji->vfs_inode = i;
	ji->flags = 0;
	ji->dirty_first = 0;
	ji->dirty_end = 0;
}

int jbd2_inode_add_write_range(jbd2_journal_handle *h, jbd2_inode *ji, s64 start, s64 length)
{
	return add_range(h, ji, JBD2_INODE_WRITE_DATA | JBD2_INODE_WAIT_DATA, start, length);
}

int jbd2_inode_add_wait_range(jbd2_journal_handle *h, jbd2_inode *ji, s64 start, s64 length)
{
	return add_range(h, ji, JBD2_INODE_WAIT_DATA, start, length);
}

// Detaches the inode from its transaction before the inode goes away. While a commit is using it,
// the lock is dropped, the flag waited for and everything checked again; the loop ends with
// list_lock held. A null journal needs no work.
void jbd2_inode_release(jbd2_journal *j, jbd2_inode *ji)
{
	if (!j)
		return;
	for (;;) {
		spin_lock(&j->list_lock);
		if (!(load_once(ji->flags) & JBD2_INODE_COMMIT_RUNNING))
			break;
		spin_unlock(&j->list_lock);
		(void)out_of_line_wait_on_bit(&ji->flags, JBD2_INODE_COMMIT_RUNNING_BIT, bit_wait,
					      TASK_UNINTERRUPTIBLE);
	}
	if (ji->owner) {
		list_del_init(&ji->tx_link);
		ji->owner = nullptr;
	}
	spin_unlock(&j->list_lock);
}

// Before a truncate, writes the data from the new size onward if the inode belongs to the
// committing transaction, whose metadata may still refer to those blocks. A failed write aborts
// the journal.
int jbd2_ordered_truncate_begin(jbd2_journal *j, jbd2_inode *ji, s64 new_size)
{
	// A quick test without locks, so that inodes with no ordered data pay nothing.
	if (!load_once(ji->owner))
		return 0;
	spin_lock(&j->state_lock);
	jbd2_transaction_s *committing = j->committing;
	spin_unlock(&j->state_lock);
	spin_lock(&j->list_lock);
	jbd2_transaction_s *owner = ji->owner;
	spin_unlock(&j->list_lock);
	if (owner != committing)
		return 0;
	int err = filemap_fdatawrite_range(ji->vfs_inode->mapping, new_size, S64_MAX);
	if (err)
		jbd2_abort(j, err);
	return err;
}

int jbd2_inode_submit_data(jbd2_journal *j, jbd2_inode *ji)
{
	if (!ji || !(ji->flags & JBD2_INODE_WRITE_DATA))
		return 0;
	if (j->submit_inode_data)
		return j->submit_inode_data(ji);
	if (ji->dirty_first == ji->dirty_end)
		return 0;
	return filemap_fdatawrite_range(ji->vfs_inode->mapping, range_start(ji), range_last(ji));
}

int jbd2_inode_wait_data(jbd2_journal *, jbd2_inode *ji)
{
	if (!ji || !(ji->flags & JBD2_INODE_WAIT_DATA) || !ji->vfs_inode ||
	    ji->dirty_first == ji->dirty_end)
		return 0;
	// This wait leaves the mapping's error state in place, so a later fsync can still report the
	// failure.
	return filemap_wait_range_keep_errors(ji->vfs_inode->mapping, range_start(ji),
					      range_last(ji));
}
}
