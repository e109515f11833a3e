/*
 * Metadata buffers: the journal head attached to a journalled buffer, the
 * five lists of a transaction and the moves between them, write access
 * (with a frozen copy when the committing transaction still has to log the
 * buffer), create access, marking a buffer dirty for the journal,
 * forgetting a freed buffer, triggers, and releasing or invalidating the
 * folios of journalled buffers.
 *
 * Lock order: the buffer lock, a head's lock, the journal-state lock, the
 * list lock. On this one-processor system the spin locks only keep the
 * holder from being preempted.
 */
#include "jbd2_internal.h"

#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/mm.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/wait.h>
#include <norva/writeback.h>

namespace
{

/* Serialises attaching and detaching heads (the buffer's head lock). */
constinit DEFINE_SPINLOCK(head_attach_lock);

// Caps the notice in journal_alloc_journal_head at ten messages in five seconds; the allocation
// itself is retried however often it fails.
ratelimit_state nomem_limit = RATELIMIT_STATE_INIT(nomem_limit, 5 * HZ, 10);

void warn_dirty_buffer(buffer_head *bh)
{
	pr_warn("JBD2: Spotted dirty metadata buffer (dev = %pg, blocknr = %llu). There's a risk "
		"of filesystem corruption in case of system crash.\n",
		bh->b_device, (unsigned long long)bh->b_blocknr);
}

/* Inconsistent ownership: warns, aborts the journal with -EINVAL. */
int ownership_violation(jbd2_journal *j)
{
	WARN_ON(true);
	jbd2_abort(j, -EINVAL);
	return -EINVAL;
}

// Lets the triggers' frozen hook work on the bytes that go to the log. A head without triggers, or
// triggers without that hook, leaves the data as it is.
void frozen_trigger(jbd2_journal_head *jh, void *data, jbd2_buffer_triggers *t)
{
	if (t && t->frozen)
		t->frozen(t, jh->bh, data, jh->bh->b_size);
}

// Fills jh->frozen_data, which the caller has already allocated with b_size bytes; do_write_access
// calls it with the head's lock held. A buffer that isn't up to date is only reported: the copy is
// still made.
void freeze_data(jbd2_journal_head *jh)
{
	buffer_head *bh = jh->bh;
	if (!buffer_uptodate(bh)) {
		pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_freeze_jh_data",
		       "buffer_uptodate(bh)");
		pr_err("Possible IO failure.\n");
	}
	// The hook runs on the live data before the copy, so whatever it changes there is in the
	// frozen bytes too.
	frozen_trigger(jh, bh->b_addr, jh->triggers);
	memcpy(jh->frozen_data, bh->b_addr, bh->b_size);
	// The copy keeps the triggers it was made with, as jbd2_buffer_set_triggers may give the head
	// others later.
	jh->frozen_triggers = jh->triggers;
}

// Quick test without locks or a reference; false only sends the caller through do_write_access, so
// a stale answer in that direction costs time and nothing else. A dirty buffer must take the slow
// path, where its dirty bit is turned into the journal's own.
bool write_access_granted(jbd2_journal_handle *h, buffer_head *bh)
{
	if (buffer_dirty(bh))
		return false;
	jbd2_journal_head *jh = bh_journal_head(bh);
	if (!jh)
		return false;
	jbd2_transaction_s *t = h->transaction;
	if (load_once(jh->owner) != t && load_once(jh->next_owner) != t)
		return false;
	// Rejects a head that was detached meanwhile: jbd2_journal_head_put clears its buffer pointer.
	return load_once(jh->bh) == bh;
}

// Credits left for metadata once the blocks for requested revokes are set aside, rounded up to
// whole blocks. With 100 revokes per block, 10 credits and 101 requested revokes, (101 + 99) / 100
// = 2 blocks are kept back and 8 remain.
int buffer_credits(const jbd2_journal_handle *h)
{
	int r = h->transaction->journal->revoke_per_block;
	return h->total_credits - (h->revoke_requested + r - 1) / r;
}

// Loops until the handle's transaction is the head's owner or next owner. A pass that has to sleep
// drops the head's lock first and then starts over, because owner, next owner and list may all
// have changed. The caller holds a reference on the head throughout.
int do_write_access(jbd2_journal_handle *h, jbd2_journal_head *jh) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	buffer_head *bh = jh->bh;
	char *frozen = nullptr;
	int err = 0;
	if (jbd2_handle_aborted(h))
		return -EROFS;
	for (;;) {
		buffer_lock(bh);
		spin_lock(&jh->lock);
		// An owned buffer should carry only the journal's dirty bit. An ordinary one would let
		// writeback put uncommitted data in the home block, so it is converted.
		if (buffer_dirty(bh) && jh->owner) {
			warn_dirty_buffer(bh);
			buffer_clear(bh, BH_dirty);
			buffer_set(bh, BH_journal_dirty);
		}
		if (jbd2_handle_aborted(h)) {
			spin_unlock(&jh->lock);
			unlock_buffer(bh);
			err = -EROFS;
			goto out;
		}
		// The transaction already has the buffer, perhaps since the unlocked test; a second
		// request changes nothing.
		if (jh->owner == t || jh->next_owner == t) {
			unlock_buffer(bh);
			break;
		}
		// First use by this transaction: clearing the mark makes jbd2_journal_dirty_metadata
		// charge a credit for it.
		jh->modified = 0;
		if (!jh->owner) {
			if (jh->next_owner) {
				spin_unlock(&jh->lock);
				unlock_buffer(bh);
				err = ownership_violation(j);
				goto out;
			}
			spin_lock(&j->list_lock);
			// Without an owner an ordinary dirty bit is normal, for instance on a buffer waiting
			// for its checkpoint. It is converted before filing, since jbd2_file_buffer would warn
			// about it.
			if (buffer_test_clear(bh, BH_dirty))
				buffer_set(bh, BH_journal_dirty);
			jbd2_file_buffer(jh, t, JH_LIST_RESERVED);
			spin_unlock(&j->list_lock);
			unlock_buffer(bh);
			break;
		}
		// What follows depends on the head alone, so its lock is enough and the buffer lock
		// needn't be held across the waits below.
		unlock_buffer(bh);
		// The committing transaction already has its own copy, so the live data may change at once
		// and only the next owner has to be recorded.
		if (jh->frozen_data) {
			if (jh->next_owner) {
				spin_unlock(&jh->lock);
				err = ownership_violation(j);
				goto out;
			}
			jh->next_owner = t;
			break;
		}
		// Any owner left at this point must be the committing transaction, with nobody queued
		// behind it; anything else aborts the journal.
		if (jh->owner != j->committing || jh->next_owner) {
			pr_err(
			    "JBD2: %s: assertion failure: b_next_transaction=%p b_transaction=%p "
			    "j_committing_transaction=%p\n",
			    j->name, jh->next_owner, jh->owner, j->committing);
			spin_unlock(&jh->lock);
			err = ownership_violation(j);
			goto out;
		}
		if (buffer_test(bh, BH_shadow)) {
			/* The commit is writing the live data to the log. */
			spin_unlock(&jh->lock);
			(void)out_of_line_wait_on_bit(&bh->b_state, BH_shadow, bit_wait_io,
						      TASK_UNINTERRUPTIBLE);
			// The wait ran without the head's lock, so every test is made again.
			continue;
		}
		// The commit has yet to log this buffer, so its present contents must be kept before the
		// handle changes them. Buffers on other lists are queued without a copy.
		if (jh->list_kind == JH_LIST_METADATA) {
			if (!frozen) {
				spin_unlock(&jh->lock);
				// The allocation may sleep and can't be made under the spin lock. The next pass
				// uses the block if the buffer still needs it; otherwise it is freed at the end.
				frozen = jbd2_block_copy_alloc(bh->b_size, GFP_NOFS | __GFP_NOFAIL);
				continue;
			}
			jh->frozen_data = frozen;
			frozen = nullptr;
			freeze_data(jh);
		}
		jh->next_owner = t;
		break;
	}
	spin_unlock(&jh->lock);
	// The block is being journalled again, so an earlier revoke of it must not make recovery skip
	// the new contents. It is called with no spin lock held.
	jbd2_cancel_revoke(h, jh);
out:
	jbd2_block_copy_free(frozen, bh->b_size);
	return err;
}

// Frees a head that jbd2_journal_head_put has detached, and any copies still on it, with a
// warning. The buffer reference taken when the head was attached goes last, because the block size
// is read from the buffer until then.
void head_release(jbd2_journal_head *jh, buffer_head *bh)
{
	if (jh->frozen_data) {
		pr_warn("%s: freeing b_frozen_data\n", "journal_release_journal_head");
		jbd2_block_copy_free(jh->frozen_data, bh->b_size);
	}
	if (jh->committed_data) {
		pr_warn("%s: freeing b_committed_data\n", "journal_release_journal_head");
		jbd2_block_copy_free(jh->committed_data, bh->b_size);
	}
	kmem_cache_free(jbd2_head_cache, jh);
	__brelse(bh);
}

/* Hands a dirty checkpointed buffer to a transaction: may the folio free it? */
bool dispose_buffer(jbd2_journal *j, jbd2_journal_head *jh, jbd2_transaction_s *t)
{
	// The log copy still stands in for the home block, so the head stays until t has committed and
	// goes on its forget list. The folio must keep the buffer.
	if (jh->checkpoint_tx) {
		jbd2_unlink_buffer(jh);
		// This has to follow the unlink, which may turn the journal's dirty bit into an ordinary
		// one, and precede the filing, which would take the bit as a sign that the buffer is still
		// dirty.
		buffer_clear(jh->bh, BH_dirty);
		jbd2_file_buffer(jh, t, JH_LIST_FORGET);
		return false;
	}
	jbd2_unfile_buffer(j, jh);
	// Drops the reference that belonged to the owner; jbd2_unfile_buffer leaves that to its
	// caller. unmap_buffer still holds its own.
	jbd2_journal_head_put(jh);
	return true;
}

// Cuts the buffer off from its disk block and clears the pending states, so that nothing is
// written for it later. The journal's dirty bit must already be gone.
void buffer_zap(buffer_head *bh)
{
	buffer_clear(bh, BH_dirty);
	WARN_ON(buffer_test(bh, BH_journal_dirty));
	buffer_clear(bh, BH_mapped);
	buffer_clear(bh, BH_submitted);
	buffer_clear(bh, BH_new);
	buffer_clear(bh, BH_delayed);
	buffer_clear(bh, BH_unwritten);
	bh->b_device = nullptr;
}

/* Drops a buffer's journal state as its folio is truncated: 1 may free, 0 not, or -EBUSY. */
int unmap_buffer(jbd2_journal *j, buffer_head *bh, bool partial) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_journal_head *jh = jbd2_journal_head_grab(bh);
	// Without a head the journal has no interest in the buffer, and the folio may free it.
	if (!jh) {
		buffer_zap(bh);
		return 1;
	}
	bool may_free = true;
	spin_lock(&j->state_lock);
	spin_lock(&jh->lock);
	spin_lock(&j->list_lock);
	jbd2_transaction_s *t = jh->owner;
	if (!t) {
		if (!jh->checkpoint_tx) {
			/* Not journalled any more: nothing to keep. */
		} else if (!buffer_dirty(bh)) {
			(void)jbd2_remove_checkpoint(jh);
		} else if (j->running) {
			// The running transaction is preferred: the buffer then stays on the checkpoint list
			// until that one commits. The committing one is used only when none is running.
			may_free = dispose_buffer(j, jh, j->running);
		} else if (j->committing) {
			may_free = dispose_buffer(j, jh, j->committing);
		} else {
			// There is no transaction left to hand the buffer to, so it simply leaves its
			// checkpoint list.
			buffer_clear(bh, BH_journal_dirty);
			(void)jbd2_remove_checkpoint(jh);
		}
	} else if (t == j->committing) {
		// With only part of the folio going, a buffer of the committing transaction can't be given
		// up yet. -EBUSY reports one that is still mapped; one without a device needs nothing
		// more.
		if (partial) {
			spin_unlock(&j->list_lock);
			spin_unlock(&jh->lock);
			spin_unlock(&j->state_lock);
			jbd2_journal_head_put(jh);
			return bh->b_device ? -EBUSY : 0;
		}
		// The commit keeps the buffer for now. The mark makes jbd2_refile_buffer choose the forget
		// list, and a next owner, set if the buffer is dirty for the journal, takes it over from
		// there.
		buffer_set(bh, BH_journal_freed);
		if (j->running && buffer_test(bh, BH_journal_dirty))
			jh->next_owner = j->running;
		jh->modified = 0;
		spin_unlock(&j->list_lock);
		spin_unlock(&jh->lock);
		spin_unlock(&j->state_lock);
		jbd2_journal_head_put(jh);
		return 0;
	} else {
		WARN_ON(t != j->running);
		may_free = dispose_buffer(j, jh, t);
	}
	jh->modified = 0;
	spin_unlock(&j->list_lock);
	spin_unlock(&jh->lock);
	spin_unlock(&j->state_lock);
	// The reference from the grab goes last: the calls above may have dropped those of the owner
	// and the checkpoint list, and the head's lock lies inside the head.
	jbd2_journal_head_put(jh);
	buffer_zap(bh);
	return may_free ? 1 : 0;
}

} // namespace

extern "C" {

// Returns the buffer's head, attaching a new one if there is none, with one reference that the
// caller must drop. It never returns null: a failed first allocation is repeated with a flag that
// doesn't allow failure. Allocation happens outside the spin lock, so the head bit is tested again
// under it.
jbd2_journal_head *journal_alloc_journal_head(buffer_head *bh)
{
	jbd2_journal_head *fresh = nullptr;
	for (;;) {
		if (!buffer_test(bh, BH_journal_head) && !fresh) {
			fresh = static_cast<jbd2_journal_head *>(
			    kmem_cache_zalloc(jbd2_head_cache, GFP_NOFS));
			if (!fresh) {
				if (__ratelimit(&nomem_limit))
					pr_notice("ENOMEM in %s, retrying.\n",
						  "journal_alloc_journal_head");
				fresh = static_cast<jbd2_journal_head *>(
				    kmem_cache_zalloc(jbd2_head_cache, GFP_NOFS | __GFP_NOFAIL));
			}
		}
		spin_lock(&head_attach_lock);
		jbd2_journal_head *jh;
		if (buffer_test(bh, BH_journal_head)) {
			jh = static_cast<jbd2_journal_head *>(bh->b_owner_data);
		} else if (fresh) {
			jh = fresh;
			fresh = nullptr;
			jh->bh = bh;
			INIT_LIST_HEAD(&jh->tx_link);
			INIT_LIST_HEAD(&jh->checkpoint_link);
			spin_lock_init(&jh->lock);
			bh->b_owner_data = jh;
			buffer_set(bh, BH_journal_head);
			// The attached head holds a reference on its buffer, so the buffer outlives it;
			// head_release gives it back.
			buffer_get(bh);
		} else {
			// A head was there at the first test but was detached before the lock was taken. The
			// next pass allocates one.
			spin_unlock(&head_attach_lock);
			continue;
		}
		jh->refs++;
		spin_unlock(&head_attach_lock);
		// Another task attached its head while this one was allocating, so the spare is returned.
		if (fresh)
			kmem_cache_free(jbd2_head_cache, fresh);
		return jh;
	}
}

// Takes a reference on an existing head, or returns null if the buffer has none. Bit, pointer and
// count are handled under one lock, so a head whose last reference is going can't be picked up.
jbd2_journal_head *jbd2_journal_head_grab(buffer_head *bh)
{
	jbd2_journal_head *jh = nullptr;
	spin_lock(&head_attach_lock);
	if (buffer_test(bh, BH_journal_head)) {
		jh = static_cast<jbd2_journal_head *>(bh->b_owner_data);
		jh->refs++;
	}
	spin_unlock(&head_attach_lock);
	return jh;
}

// Drops one reference; the last one detaches the head and frees it, after which jh must not be
// used. An owner and a checkpoint list hold one reference each, so at zero neither may be set.
void jbd2_journal_head_put(jbd2_journal_head *jh)
{
	buffer_head *bh = jh->bh;
	spin_lock(&head_attach_lock);
	WARN_ON(jh->refs <= 0);
	if (--jh->refs) {
		spin_unlock(&head_attach_lock);
		return;
	}
	WARN_ON(jh->owner || jh->next_owner || jh->checkpoint_tx || jh->list_kind);
	buffer_clear(bh, BH_journal_head);
	bh->b_owner_data = nullptr;
	jh->bh = nullptr;
	spin_unlock(&head_attach_lock);
	// The head can no longer be found through the buffer, so freeing it needs no lock.
	head_release(jh, bh);
}

// Puts the head on one of t's lists, taking it off its present one. A head without an owner gains
// a reference that belongs to the owner; a move within t keeps the old one. The callers hold the
// list lock, and a head owned by another transaction must be given up first.
void jbd2_file_buffer(jbd2_journal_head *jh, jbd2_transaction_s *t, int kind)
{
	buffer_head *bh = jh->bh;
	WARN_ON(kind >= JH_LIST_KINDS || (jh->owner && jh->owner != t));
	if (jh->owner == t && jh->list_kind == kind)
		return;
	bool was_dirty = false;
	if (kind != JH_LIST_NONE) {
		if (buffer_dirty(bh))
			warn_dirty_buffer(bh);
		// The journal's dirty bit is lifted before the unlink, which would otherwise hand the
		// buffer to ordinary writeback, and is set again once the head is on its new list.
		if (jbd2_buffer_take_bit(bh, BH_dirty) ||
		    jbd2_buffer_take_bit(bh, BH_journal_dirty))
			was_dirty = true;
	}
	if (jh->owner)
		jbd2_unlink_buffer(jh);
	else
		(void)jbd2_journal_head_grab(bh);
	jh->owner = t;
	// Here the head only gets its owner and is on no list, so no copy of its data may be attached.
	if (kind == JH_LIST_NONE) {
		WARN_ON(jh->frozen_data || jh->committed_data);
		return;
	}
	list_add_tail(&jh->tx_link, jbd2_tx_list(t, kind));
	if (kind == JH_LIST_METADATA)
		t->metadata_count++;
	jh->list_kind = kind;
	if (was_dirty)
		buffer_set(bh, BH_journal_dirty);
}

// Takes the head off its list but leaves the owner and the owner's reference alone. A buffer dirty
// for the journal becomes ordinarily dirty, so writeback may now write it home; after an abort the
// bit is dropped instead, which keeps changes that never committed off the home block.
void jbd2_unlink_buffer(jbd2_journal_head *jh)
{
	jbd2_transaction_s *t = jh->owner;
	buffer_head *bh = jh->bh;
	if (jh->list_kind == JH_LIST_NONE)
		return;
	if (jh->list_kind == JH_LIST_METADATA) {
		t->metadata_count--;
		WARN_ON(t->metadata_count < 0);
	}
	list_del_init(&jh->tx_link);
	jh->list_kind = JH_LIST_NONE;
	if (jbd2_aborted(t->journal))
		buffer_clear(bh, BH_journal_dirty);
	else if (jbd2_buffer_take_bit(bh, BH_journal_dirty))
		mark_buffer_dirty(bh);
}

// Ends the ownership without dropping the owner's reference; the caller must do that. A head with
// a next owner goes through jbd2_refile_buffer instead.
void jbd2_unfile_buffer(jbd2_journal *, jbd2_journal_head *jh)
{
	WARN_ON(!jh->owner || jh->next_owner);
	jbd2_unlink_buffer(jh);
	jh->owner = nullptr;
}

// Passes the head from its owner to the next one. True means there was none: the head is unowned
// and the former owner's reference is left to the caller. False means the new owner has taken that
// reference over.
bool jbd2_refile_buffer(jbd2_journal *j, jbd2_journal_head *jh)
{
	if (!jh->next_owner) {
		jbd2_unfile_buffer(j, jh);
		return true;
	}
	buffer_head *bh = jh->bh;
	// Lifted so that the unlink doesn't release the buffer to writeback while the next transaction
	// still has to commit it.
	bool was_dirty = jbd2_buffer_take_bit(bh, BH_journal_dirty);
	jbd2_unlink_buffer(jh);
	// write_access_granted reads both fields without a lock. Setting the owner before clearing the
	// next owner keeps the new transaction named in at least one of them.
	store_once(jh->owner, jh->next_owner);
	store_once(jh->next_owner, static_cast<jbd2_transaction_s *>(nullptr));
	// A freed buffer goes on the forget list even if it was modified. Otherwise a modified one is
	// logged as metadata, and one that only got write access is reserved.
	int kind = buffer_test(bh, BH_journal_freed) ? JH_LIST_FORGET
		   : jh->modified                    ? JH_LIST_METADATA
						     : JH_LIST_RESERVED;
	jbd2_file_buffer(jh, jh->owner, kind);
	WARN_ON(jh->owner->state != TX_RUNNING);
	if (was_dirty)
		buffer_set(bh, BH_journal_dirty);
	return false;
}

int jbd2_buffer_get_write_access(jbd2_journal_handle *h, buffer_head *bh)
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	jbd2_journal *j = h->transaction->journal;
	int err = jbd2_fs_dev_error(j);
	if (err) {
		jbd2_abort(j, err);
		return -EIO;
	}
	if (write_access_granted(h, bh))
		return 0;
	// This reference only covers the call; once access is granted, the one held for the owner
	// keeps the head attached.
	jbd2_journal_head *jh = journal_alloc_journal_head(bh);
	err = do_write_access(h, jh);
	jbd2_journal_head_put(jh);
	return err;
}

// Access to a newly allocated block, whose old contents don't matter: nothing is frozen and no
// commit is waited for. The caller must hold the buffer lock.
int jbd2_buffer_get_create_access(jbd2_journal_handle *h, buffer_head *bh) NO_THREAD_SAFETY_ANALYSIS
{
	jbd2_journal_head *jh = journal_alloc_journal_head(bh);
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	int err = 0;
	if (jbd2_handle_aborted(h)) {
		err = -EROFS;
		goto out;
	}
	spin_lock(&jh->lock);
	// The block may be unowned, already in this transaction, or freed in the committing one and so
	// on its forget list. No transaction may be queued for it.
	if (!(jh->owner == t || !jh->owner ||
	      (jh->owner == j->committing && jh->list_kind == JH_LIST_FORGET)) ||
	    jh->next_owner) {
		spin_unlock(&jh->lock);
		WARN_ON(true);
		jbd2_abort(j, -EROFS);
		err = -EROFS;
		goto out;
	}
	if (!buffer_locked(bh)) {
		spin_unlock(&jh->lock);
		err = ownership_violation(j);
		goto out;
	}
	if (!jh->owner) {
		/* A freed buffer's last commit has ended: its old dirty state is stale. */
		buffer_clear(bh, BH_dirty);
		jh->modified = 0;
		spin_lock(&j->list_lock);
		jbd2_file_buffer(jh, t, JH_LIST_RESERVED);
		spin_unlock(&j->list_lock);
	} else if (jh->owner == j->committing) {
		// The commit still owns the head; jbd2_refile_buffer will pass it to t afterwards.
		jh->modified = 0;
		spin_lock(&j->list_lock);
		jh->next_owner = t;
		spin_unlock(&j->list_lock);
	}
	spin_unlock(&jh->lock);
	jbd2_cancel_revoke(h, jh);
out:
	jbd2_journal_head_put(jh);
	return err;
}

// Needs write or create access first, which made t the owner or next owner. The head is read
// without taking a reference, relying on the one held for its owner.
int jbd2_journal_dirty_metadata(jbd2_journal_handle *h, buffer_head *bh) NO_THREAD_SAFETY_ANALYSIS
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	jbd2_journal_head *jh = bh_journal_head(bh);
	if (!jh)
		return -EUCLEAN;
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	if (jh->owner != t && jh->next_owner != t) {
		WARN_ON(true);
		pr_err("JBD2: %s: assertion failure: b_transaction=%p transaction=%p "
		       "b_next_transaction=%p\n",
		       j->name, jh->owner, t, jh->next_owner);
		return -EINVAL;
	}
	// Already counted in this transaction, so the usual repeated call ends here without a lock. If
	// t is the owner the head must also be on the metadata list; if t is only next,
	// jbd2_refile_buffer will put it there.
	if (jh->modified == 1) {
		if (jh->owner == t && jh->list_kind != JH_LIST_METADATA) {
			WARN_ON(true);
			pr_err("JBD2: assertion failure: h_type=%u h_line_no=%u block_no=%llu "
			       "jlist=%u\n",
			       h->type, h->line, (unsigned long long)bh->b_blocknr, jh->list_kind);
			return -EINVAL;
		}
		return 0;
	}
	int err = 0;
	spin_lock(&jh->lock);
	if (jbd2_handle_aborted(h)) {
		err = -EROFS;
		goto out;
	}
	// A buffer costs one credit per transaction: dirtied three times, it is charged the first time
	// only. With no credit left the call fails before anything is marked.
	if (!jh->modified) {
		if (buffer_credits(h) <= 0) {
			WARN_ON_ONCE(true);
			err = -ENOSPC;
			goto out;
		}
		jh->modified = 1;
		h->total_credits--;
	}
	if (jh->owner == t && jh->list_kind == JH_LIST_METADATA) {
		if (t != j->running) {
			pr_err("JBD2: %s: jh->b_transaction (%llu, %p, %u) != "
			       "journal->j_running_transaction "
			       "(%p, %u)\n",
			       j->name, (unsigned long long)bh->b_blocknr, jh->owner, jh->owner->id,
			       j->running, j->running ? j->running->id : 0);
			err = -EINVAL;
		}
		goto out;
	}
	buffer_set(bh, BH_journal_dirty);
	// The committing transaction still has the head. The modified mark set above makes
	// jbd2_refile_buffer file it as metadata of t later, so there is no list to change now.
	if (jh->owner != t) {
		if (jh->owner != j->committing || jh->next_owner != t) {
			pr_err("jbd2_journal_dirty_metadata: %s: bad jh for block %llu: "
			       "transaction (%p, "
			       "%u), jh->b_transaction (%p, %u), jh->b_next_transaction (%p, %u), "
			       "jlist "
			       "%u\n",
			       j->name, (unsigned long long)bh->b_blocknr, t, t->id, jh->owner,
			       jh->owner ? jh->owner->id : 0, jh->next_owner,
			       jh->next_owner ? jh->next_owner->id : 0, jh->list_kind);
			WARN_ON(true);
			err = -EINVAL;
		}
		goto out;
	}
	// A frozen copy serves a committing owner, so one on a head that t owns means the states have
	// been mixed up.
	if (jh->frozen_data) {
		WARN_ON(true);
		err = -EINVAL;
		goto out;
	}
	spin_lock(&j->list_lock);
	jbd2_file_buffer(jh, t, JH_LIST_METADATA);
	spin_unlock(&j->list_lock);
out:
	spin_unlock(&jh->lock);
	return err;
}

// Takes over the caller's buffer reference on each path past the abort test. What happens to the
// head depends on who owns it: this transaction, the committing one or nobody.
int jbd2_journal_forget(jbd2_journal_handle *h, buffer_head *bh) NO_THREAD_SAFETY_ANALYSIS
{
	if (jbd2_handle_aborted(h))
		return -EROFS;
	jbd2_transaction_s *t = h->transaction;
	jbd2_journal *j = t->journal;
	jbd2_journal_head *jh = jbd2_journal_head_grab(bh);
	if (!jh) {
		__bforget(bh);
		return 0;
	}
	bool give_credit = false, wait = false;
	int err = 0;
	spin_lock(&jh->lock);
	if (jh->committed_data) {
		pr_err("JBD2 unexpected failure: %s: %s;\n", "jbd2_journal_forget",
		       "!jh->b_committed_data");
		pr_err("inconsistent data on disk\n");
		err = -EIO;
		goto drop;
	}
	{
		bool was_modified = jh->modified;
		jh->modified = 0;
		if (jh->owner == t) {
			if (jh->frozen_data) {
				err = ownership_violation(j);
				goto drop;
			}
			// Both bits go before the head leaves its list, or the unlink would mark the freed
			// block dirty for writeback.
			buffer_clear(bh, BH_dirty);
			buffer_clear(bh, BH_journal_dirty);
			give_credit = was_modified;
			/* A checkpointed copy may only go once the deletion is in the log. */
			spin_lock(&j->list_lock);
			if (jh->checkpoint_tx) {
				jbd2_unlink_buffer(jh);
				jbd2_file_buffer(jh, t, JH_LIST_FORGET);
			} else {
				jbd2_unfile_buffer(j, jh);
				// The owner's reference; the one from the grab is dropped at the end.
				jbd2_journal_head_put(jh);
			}
			spin_unlock(&j->list_lock);
		} else if (jh->owner) {
			if (jh->owner != j->committing) {
				err = ownership_violation(j);
				goto drop;
			}
			// The commit goes on with its version of the block. The mark and the next owner bring
			// the head to t's forget list once that commit refiles it.
			buffer_set(bh, BH_journal_freed);
			if (!jh->next_owner) {
				spin_lock(&j->list_lock);
				jh->next_owner = t;
				spin_unlock(&j->list_lock);
			} else if (jh->next_owner != t) {
				err = ownership_violation(j);
				goto drop;
			} else {
				// t had already queued for the buffer, so the modified mark was its own and the
				// credit can be returned.
				give_credit = was_modified;
			}
		} else {
			spin_lock(&j->list_lock);
			if (jh->checkpoint_tx && jbd2_try_remove_checkpoint(jh) < 0) {
				/* Not on disk yet: checkpointed only after this transaction
				 * commits. */
				buffer_clear(bh, BH_dirty);
				// A home write of the old contents may still be running under the buffer lock. It
				// should end before the block is given up, but the wait must come after the spin
				// locks are dropped.
				wait = true;
				jbd2_file_buffer(jh, t, JH_LIST_FORGET);
			}
			spin_unlock(&j->list_lock);
		}
	}
drop:
	__brelse(bh);
	spin_unlock(&jh->lock);
	if (wait)
		buffer_wait(bh);
	jbd2_journal_head_put(jh);
	if (give_credit)
		h->total_credits++;
	return err;
}

// Needs an attached head, so the caller gets journal access first; without one it warns and does
// nothing.
void jbd2_buffer_set_triggers(buffer_head *bh, jbd2_buffer_triggers *triggers)
{
	jbd2_journal_head *jh = jbd2_journal_head_grab(bh);
	if (WARN_ON_ONCE(!jh))
		return;
	jh->triggers = triggers;
	jbd2_journal_head_put(jh);
}

// Frees the folio's buffers only if no head is left on any of them. The folio must be locked.
bool jbd2_buffer_try_free(jbd2_journal *j, folio *f) NO_THREAD_SAFETY_ANALYSIS
{
	if (WARN_ON(!folio_test_flag(f, PG_locked)))
		return false;
	buffer_head *head = folio_buffers(f);
	if (!head)
		return false;
	buffer_head *bh = head;
	do {
		jbd2_journal_head *jh = jbd2_journal_head_grab(bh);
		if (jh) {
			spin_lock(&jh->lock);
			// Only heads that no transaction holds are considered. A clean buffer leaves its
			// checkpoint list, and the put below then detaches the head if nobody else has a
			// reference.
			if (!jh->owner && !jh->next_owner) {
				spin_lock(&j->list_lock);
				if (jh->checkpoint_tx)
					(void)jbd2_try_remove_checkpoint(jh);
				spin_unlock(&j->list_lock);
			}
			spin_unlock(&jh->lock);
			jbd2_journal_head_put(jh);
			// The head survived the put, so something still needs the buffer and the whole folio
			// stays.
			if (buffer_test(bh, BH_journal_head))
				return false;
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	return buffer_folio_try_free(f, 0);
}

// Drops the buffers that lie wholly inside the range. In a 4096-byte folio with 1024-byte blocks,
// offset 1500 and length 2596 leave the buffers at 0 and 1024 alone and drop those at 2048 and
// 3072.
int jbd2_folio_invalidate(jbd2_journal *j, folio *f, size_t offset, size_t length)
{
	BUG_ON(!folio_test_flag(f, PG_locked));
	size_t size = PAGE_SIZE << folio_order(f);
	size_t stop = offset + length;
	// The second test catches a sum of offset and length that wrapped round.
	BUG_ON(stop > size || stop < length);
	bool partial = offset || length < size;
	buffer_head *head = folio_buffers(f);
	if (!head)
		return 0;
	bool may_free = true;
	size_t curr = 0;
	buffer_head *bh = head;
	do {
		size_t next_off = curr + bh->b_size;
		buffer_head *next = bh->b_ring_next;
		if (next_off > stop)
			return 0;
		if (offset <= curr) {
			buffer_lock(bh);
			int ret = unmap_buffer(j, bh, partial);
			unlock_buffer(bh);
			// Buffers handled before a busy one stay dropped; the caller gets the error.
			if (ret < 0)
				return ret;
			// One buffer that the journal still needs keeps the whole folio's buffers.
			may_free &= ret > 0;
		}
		curr = next_off;
		bh = next;
	} while (bh != head);
	if (!partial && may_free && buffer_folio_try_free(f, 0))
		WARN_ON(folio_buffers(f));
	return 0;
}
}
