/*
 * Revoke tables: the blocks a transaction freed, whose older logged copies
 * recovery must not replay. Two hash tables alternate: one collects the
 * running transaction's revokes while the commit writes the other's into
 * revoke blocks. Recovery uses the current table (or a larger one made for
 * the replay) to record the revokes it finds in the log.
 */
#include "jbd2_internal.h"

#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/fs.h>
#include <norva/mm.h>
#include <norva/errno.h>
#include <norva/printk.h>
#include <norva/string.h>
#include <norva/vmalloc.h>

namespace
{

// The multiplier is odd, so multiplying modulo 2^32 maps distinct values to distinct values and no
// input is lost before the shift in revoke_hash().
constexpr u32 HASH_MULTIPLIER = 0x61C88647u;

u32 revoke_hash(const jbd2_revoke_table *t, u64 block)
{
	// Mixes the high half in, so that blocks which differ only above bit 31 can still land in
	// different buckets. Below 2^32 that term is zero and h is just the block number.
	u32 h = u32(block) ^ (u32(block >> 32) * HASH_MULTIPLIER);
	return (h * HASH_MULTIPLIER) >> (32 - t->bits);
}

// Returns the first match in the bucket. Since revoke_insert() adds at the head without looking
// for duplicates, that is the newest record of the block.
jbd2_revoke_record *revoke_find(jbd2_revoke_table *t, u64 block)
{
	list_head *bucket = &t->buckets[revoke_hash(t, block)];
	jbd2_revoke_record *r;
	list_for_each_entry(r, bucket, link)
	{
		if (r->block == block)
			return r;
	}
	return nullptr;
}

/* Inserts at the head of the block's bucket; may fail only when allowed to. */
int revoke_insert(jbd2_journal *j, u64 block, u32 tid, gfp_mask gfp)
{
	// The allocation comes before the spinlock because it may sleep.
	auto *r =
	    static_cast<jbd2_revoke_record *>(kmem_cache_alloc(jbd2_revoke_record_cache, gfp));
	if (!r)
		return -ENOMEM;
	r->tid = tid;
	r->block = block;
	jbd2_revoke_table *t = j->revoke_current;
	spin_lock(&j->revoke_lock);
	list_add(&r->link, &t->buckets[revoke_hash(t, block)]);
	t->records++;
	spin_unlock(&j->revoke_lock);
	return 0;
}

// Unlinks and uncounts together, so t->records matches the lists. The caller holds revoke_lock
// wherever others may reach the table.
void revoke_record_free(jbd2_revoke_table *t, jbd2_revoke_record *r)
{
	list_del(&r->link);
	t->records--;
	kmem_cache_free(jbd2_revoke_record_cache, r);
}

// Checks the buckets as well as the counter, so a mismatch between the two also counts as not
// empty.
bool table_empty(const jbd2_revoke_table *t)
{
	for (u32 i = 0; i < t->size; i++)
		if (!list_empty(&t->buckets[i]))
			return false;
	return !t->records;
}

/* Closes an open revoke block: count, tail, and its write. */
void revoke_block_close(jbd2_journal *j, buffer_head *bh, u32 offset)
{
	auto *hdr = reinterpret_cast<jbd2_disk_revoke_header *>(bh->b_addr);
	// The count is in bytes and includes the header: three 4-byte records behind the 16-byte
	// header give 28. It has to be stored before the tail is set, as the tail covers the block's
	// contents.
	hdr->count = cpu_to_be32(offset);
	jbd2_block_tail_set(j, bh->b_addr);
	buffer_set(bh, BH_log_write);
	mark_buffer_dirty(bh);
	write_dirty_buffer(bh, JBD2_WRITE_HINTS);
}

} // namespace

extern "C" {

jbd2_revoke_table *jbd2_revoke_table_create(u32 buckets)
{
	BUG_ON(!buckets || (buckets & (buckets - 1)));
	auto *t =
	    static_cast<jbd2_revoke_table *>(kmem_cache_alloc(jbd2_revoke_table_cache, GFP_KERNEL));
	if (!t)
		return nullptr;
	t->size = buckets;
	// 256 buckets give 8 bits, and revoke_hash() then keeps the top 8 bits of its product: an
	// index from 0 to 255. This is why the size must be a power of two.
	t->bits = u32(__builtin_ctz(buckets));
	t->records = 0;
	t->buckets = static_cast<list_head *>(kvmalloc(sizeof(list_head) * buckets, GFP_KERNEL));
	if (!t->buckets) {
		kmem_cache_free(jbd2_revoke_table_cache, t);
		return nullptr;
	}
	for (u32 i = 0; i < buckets; i++)
		INIT_LIST_HEAD(&t->buckets[i]);
	return t;
}

// Accepts null, so jbd2_revoke_destroy() works on a journal whose tables were not made. Records
// still in the table are not freed here, hence the warning.
void jbd2_revoke_table_free(jbd2_revoke_table *t)
{
	if (!t)
		return;
	WARN_ON(!table_empty(t));
	kvfree(t->buckets);
	kmem_cache_free(jbd2_revoke_table_cache, t);
}

int jbd2_revoke_init(jbd2_journal *j, u32 buckets)
{
	BUG_ON(j->revoke_tables[0] || j->revoke_tables[1]);
	j->revoke_tables[0] = jbd2_revoke_table_create(buckets);
	if (!j->revoke_tables[0])
		return -ENOMEM;
	j->revoke_tables[1] = jbd2_revoke_table_create(buckets);
	if (!j->revoke_tables[1]) {
		// Leaves both pointers null again, as the BUG_ON above demands of a later call.
		jbd2_revoke_table_free(j->revoke_tables[0]);
		j->revoke_tables[0] = nullptr;
		return -ENOMEM;
	}
	j->revoke_current = j->revoke_tables[1];
	spin_lock_init(&j->revoke_lock);
	return 0;
}

void jbd2_revoke_destroy(jbd2_journal *j)
{
	// Iterates by reference, so the journal's own pointers are cleared and not a copy.
	for (jbd2_revoke_table *&t : j->revoke_tables) {
		jbd2_revoke_table_free(t);
		t = nullptr;
	}
	j->revoke_current = nullptr;
}

// Records that older logged copies of the block must not be replayed. A buffer looked up here is
// released here on every path; a caller's buffer is handed to jbd2_journal_forget() on success and
// left alone on failure.
int jbd2_journal_revoke(jbd2_journal_handle *h, u64 block, buffer_head *bh_in)
{
	jbd2_journal *j = h->transaction->journal;
	// Switches the feature on at the first revoke if the journal lacks it; the call fails only if
	// it cannot be enabled.
	if (!jbd2_features_set(j, 0, 0, JBD2_INCOMPAT_REVOKE)) {
		WARN_ON(true);
		return -EINVAL;
	}
	buffer_head *bh = bh_in;
	if (!bh)
		bh = __find_get_block_nonatomic(j->fs_dev, block, j->block_size);
	if (h->revoke_credits <= 0) {
		WARN_ONCE(true, "JBD2: handle out of revoke credits\n");
		if (!bh_in)
			brelse(bh);
		return -EIO;
	}
	if (bh) {
		// The flag is still set when no write access came between two revokes of the block. The
		// second one fails before a record is added or a credit spent.
		if (buffer_test(bh, BH_revoked)) {
			pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_revoke",
			       "!buffer_revoked(bh)");
			pr_err("inconsistent data on disk\n");
			if (!bh_in)
				brelse(bh);
			return -EIO;
		}
		buffer_set(bh, BH_revoked);
		// Marks BH_revoked as meaningful, so jbd2_cancel_revoke() can trust it without searching
		// the table.
		buffer_set(bh, BH_revoke_valid);
		if (bh_in)
			(void)jbd2_journal_forget(h, bh_in);
		else
			__brelse(bh);
	}
	// One credit pays for one record. The insert below uses __GFP_NOFAIL, so its result is not
	// checked.
	h->revoke_credits--;
	(void)revoke_insert(j, block, h->transaction->id, GFP_NOFS | __GFP_NOFAIL);
	return 0;
}

// Withdraws a revoke when the block is about to be logged again; otherwise recovery would skip the
// new copy too. Only the current table is searched, so a revoke already handed to the commit
// stays.
void jbd2_cancel_revoke(jbd2_journal_handle *h, jbd2_journal_head *jh)
{
	jbd2_journal *j = h->transaction->journal;
	buffer_head *bh = jh->bh;
	bool cancel;
	// If the valid bit was not yet set, BH_revoked says nothing and the table must be searched. If
	// it was set, a clear BH_revoked saves the search.
	if (!buffer_test_set(bh, BH_revoke_valid)) {
		buffer_clear(bh, BH_revoked);
		cancel = true;
	} else {
		cancel = jbd2_buffer_take_bit(bh, BH_revoked);
	}
	if (!cancel)
		return;
	spin_lock(&j->revoke_lock);
	jbd2_revoke_record *r = revoke_find(j->revoke_current, bh->b_blocknr);
	if (r)
		revoke_record_free(j->revoke_current, r);
	spin_unlock(&j->revoke_lock);
	/* A buffer of a file's page cache may have an alias in the device's cache. */
	page_cache_mapping *m = static_cast<page_cache_mapping *>(bh->b_cache_folio->head.mapping);
	// The alias must lose its flag too, or a later jbd2_journal_revoke() that looks the block up
	// in the device's cache would fail with -EIO.
	if (bh->b_device && m != bh->b_device->bd_inode->mapping) {
		buffer_head *alias =
		    __find_get_block_nonatomic(bh->b_device, bh->b_blocknr, bh->b_size);
		if (alias) {
			WARN_ON(alias == bh);
			buffer_clear(alias, BH_revoked);
			__brelse(alias);
		}
	}
}

// Clears the flags of the current table's blocks, so the next transaction may revoke them again
// without -EIO. It reads revoke_current and so has to run before jbd2_switch_revoke_table().
void jbd2_revoked_flags_clear(jbd2_journal *j)
{
	jbd2_revoke_table *t = j->revoke_current;
	for (u32 i = 0; t->records && i < t->size; i++) {
		jbd2_revoke_record *r;
		list_for_each_entry(r, &t->buckets[i], link)
		{
			buffer_head *bh = buffer_find_get_block(j->fs_dev, r->block, j->block_size);
			if (bh) {
				buffer_clear(bh, BH_revoked);
				__brelse(bh);
			}
		}
	}
}

void jbd2_switch_revoke_table(jbd2_journal *j)
{
	j->revoke_current =
	    j->revoke_current == j->revoke_tables[0] ? j->revoke_tables[1] : j->revoke_tables[0];
	/* The previous commit wrote every record of the new current table out. */
	if (WARN_ON(j->revoke_current->records))
		jbd2_clear_revoke(j);
}

void jbd2_write_revoke_records(jbd2_transaction_s *tx, list_head *log_buffers)
{
	jbd2_journal *j = tx->journal;
	// Takes the table that is not current, so new revokes cannot enter it while it is drained, and
	// no lock is needed.
	jbd2_revoke_table *t =
	    j->revoke_current == j->revoke_tables[0] ? j->revoke_tables[1] : j->revoke_tables[0];
	u32 record = jbd2_record_size(j);
	u32 limit = j->block_size - jbd2_tail_size(j);
	buffer_head *open = nullptr;
	u32 offset = 0;
	for (u32 i = 0; t->records && i < t->size; i++) {
		list_head *bucket = &t->buckets[i];
		while (!list_empty(bucket)) {
			jbd2_revoke_record *r = list_first_entry(bucket, jbd2_revoke_record, link);
			// After an abort nothing more is written, but the loop still frees the records, so the
			// table is empty when it becomes current again.
			if (!jbd2_aborted(j)) {
				// With 1024-byte blocks, 4-byte records and no tail, 252 records fill the block:
				// 16 + 252 * 4 = 1024. The 253rd would end at 1028, so it opens another block.
				if (open && offset + record > limit) {
					revoke_block_close(j, open, offset);
					open = nullptr;
				}
				if (!open) {
					open = jbd2_descriptor_buffer(tx, JBD2_BLOCK_REVOKE);
					if (open) {
						list_add_tail(&open->b_list_link, log_buffers);
						offset = sizeof(jbd2_disk_revoke_header);
					}
				}
				if (open) {
					u8 *at = reinterpret_cast<u8 *>(open->b_addr) + offset;
					if (record == 8)
						put_unaligned_be64(r->block, at);
					else
						put_unaligned_be32(u32(r->block), at);
					offset += record;
				}
			}
			revoke_record_free(t, r);
		}
	}
	if (open)
		revoke_block_close(j, open, offset);
}

// Keeps one record per block with the latest ID: after 7, an ID of 3 changes nothing and 9
// replaces it. Without __GFP_NOFAIL a new record may fail with -ENOMEM.
int jbd2_set_revoke(jbd2_journal *j, u64 block, u32 tid)
{
	jbd2_revoke_record *r = revoke_find(j->revoke_current, block);
	if (r) {
		if (jbd2_tid_after(tid, r->tid))
			r->tid = tid;
		return 0;
	}
	return revoke_insert(j, block, tid, GFP_NOFS);
}

bool jbd2_test_revoke(jbd2_journal *j, u64 block, u32 tid)
{
	jbd2_revoke_record *r = revoke_find(j->revoke_current, block);
	// True up to and including the recorded ID. With 7 recorded, copies from 6 and 7 are skipped,
	// while one from 8 was logged after the revoke and is replayed.
	return r && !jbd2_tid_after(tid, r->tid);
}

void jbd2_clear_revoke(jbd2_journal *j)
{
	jbd2_revoke_table *t = j->revoke_current;
	// The record count ends the scan as soon as the last record is freed, without visiting the
	// remaining buckets.
	for (u32 i = 0; t->records && i < t->size; i++)
		while (!list_empty(&t->buckets[i]))
			revoke_record_free(
			    t, list_first_entry(&t->buckets[i], jbd2_revoke_record, link));
}
}
