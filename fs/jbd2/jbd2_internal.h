/*
 * What the journal's files share: the object caches, the revoke records,
 * the on-disk format helpers (feature tests, tag sizes, checksums), log
 * block allocation, super-block writes, list moves of journal heads and the
 * steps of load that run before the commit thread starts.
 */
#pragma once

#include <norva/bio.h>
#include <norva/blk_types.h>
#include <norva/jbd2.h>
#include <norva/list.h>
#include <norva/slab.h>

struct kmem_cache;

extern "C" {
extern kmem_cache *jbd2_head_cache;
extern kmem_cache *jbd2_handle_cache;
extern kmem_cache *jbd2_inode_cache;
extern kmem_cache *jbd2_tx_cache;
extern kmem_cache *jbd2_revoke_record_cache;
extern kmem_cache *jbd2_revoke_table_cache;
extern proc_dir_entry *jbd2_proc_root;
}

/* One revoked block of a table bucket. */
struct jbd2_revoke_record {
	list_head link;
	u32 tid;
	u64 block;
};

struct jbd2_revoke_table {
	u32 size;
	u32 bits;
	u32 records; /* so that the commit's walks skip an empty table */
	list_head *buckets;
};

/* Every journal write: synchronous, marked as metadata by BH_meta on the buffer. */
#define JBD2_WRITE_HINTS IOF_SYNC
/* The most buckets of a replay revoke table, and the record count that asks for one. */
#define JBD2_REPLAY_REVOKE_MAX_BUCKETS (1u << 20)
#define JBD2_REPLAY_REVOKE_THRESHOLD   4096u
/* Log blocks kept free beyond a transaction's credits. */
#define JBD2_LOG_SLACK 32

/* ---- Format ---- */

/* A version 1 super block has no feature words. */
static inline bool jbd2_sb_v2(const jbd2_journal *j)
{
	return be32_to_cpu(j->sb->header.block_type) >= JBD2_BLOCK_SUPER_V2;
}
static inline bool jbd2_has_compat(const jbd2_journal *j, u32 bit)
{
	return jbd2_sb_v2(j) && (be32_to_cpu(j->sb->compat) & bit);
}
static inline bool jbd2_has_incompat(const jbd2_journal *j, u32 bit)
{
	return jbd2_sb_v2(j) && (be32_to_cpu(j->sb->incompat) & bit);
}
/* Checksum version 2 or 3: block tails, tag checksums, CRC-32C. */
static inline bool jbd2_has_csum_v2v3(const jbd2_journal *j)
{
	return jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3);
}
static inline u32 jbd2_tail_size(const jbd2_journal *j)
{
	return jbd2_has_csum_v2v3(j) ? sizeof(jbd2_disk_block_tail) : 0;
}
static inline u32 jbd2_record_size(const jbd2_journal *j)
{
	return jbd2_has_incompat(j, JBD2_INCOMPAT_64BIT) ? 8 : 4;
}
static inline u32 jbd2_fc_block_count(const jbd2_journal *j)
{
	u32 n = be32_to_cpu(j->sb->fc_blocks);
	return n ? n : JBD2_FC_BLOCKS_DEFAULT;
}

extern "C" {

/* The size of one block tag for the features in use. */
u32 jbd2_tag_size(const jbd2_journal *j);
/* The tag's block number (the high word only with the 64-bit feature) and flags. */
u64 jbd2_tag_block(const jbd2_journal *j, const void *tag);
u32 jbd2_tag_flags(const jbd2_journal *j, const void *tag);
/* Recomputes the limits derived from the super block. */
void jbd2_limits_compute(jbd2_journal *j);
/* Checksums. */
u32 jbd2_seed_compute(const jbd2_disk_super *sb);
u32 jbd2_sb_csum(const jbd2_disk_super *sb);
void jbd2_block_tail_set(const jbd2_journal *j, void *block);
bool jbd2_block_tail_verify(const jbd2_journal *j, const void *block);
u32 jbd2_commit_csum(const jbd2_journal *j, const void *block);
u32 jbd2_logged_block_csum(const jbd2_journal *j, u32 tid, const void *data);

/* ---- Life cycle and super block ---- */

/* Load before the commit thread: recovery, the failed-commit check, the reset. */
[[nodiscard]] int jbd2_load_log(jbd2_journal *j);
/* Writes the log tail into the super block; the checkpoint mutex is held. */
[[nodiscard]] int jbd2_write_log_tail(jbd2_journal *j, u32 tail_tid, u32 tail_block, u32 op_flags);
/* Zeroes the first block of the fast-commit area (its records are stale). */
void jbd2_fc_area_forget(jbd2_journal *j);
/* Marks the log empty on disk; the checkpoint mutex is held. */
void jbd2_mark_log_empty(jbd2_journal *j, u32 op_flags);
/* The file-system device's write-back error since creation, or 0. */
int jbd2_fs_dev_error(jbd2_journal *j);
/* Starts the commit of tid with the state lock held: whether it was started. */
bool jbd2_commit_request_locked(jbd2_journal *j, u32 tid);
/* Registers and removes /proc/fs/jbd2/<name>/info. */
void jbd2_proc_register(jbd2_journal *j);
void jbd2_proc_unregister(jbd2_journal *j);

/* ---- Log blocks ---- */

/* Takes the next log block at the head: 0 and its device block, or an error. */
[[nodiscard]] int jbd2_next_log_block(jbd2_journal *j, u64 *device_block);
/* A zeroed log block with the header of type: uses one outstanding credit of t. */
buffer_head *jbd2_descriptor_buffer(jbd2_transaction_s *t, u32 type);
/* Blocks free for a new transaction: free - slack - the committing transaction's credits. */
int jbd2_log_space_left(jbd2_journal *j);

/* ---- Journal heads and lists (list lock held) ---- */

void jbd2_file_buffer(jbd2_journal_head *jh, jbd2_transaction_s *t, int kind);
void jbd2_unlink_buffer(jbd2_journal_head *jh);
void jbd2_unfile_buffer(jbd2_journal *j, jbd2_journal_head *jh);
/* After commit: the head goes to its next transaction, or off every list (true: drop it). */
bool jbd2_refile_buffer(jbd2_journal *j, jbd2_journal_head *jh);
/* Frees a transaction record whose lists are all empty. */
void jbd2_transaction_free(jbd2_transaction_s *t);
/* Unlinks a finished transaction from the checkpoint ring and frees it. */
void jbd2_drop_transaction(jbd2_journal *j, jbd2_transaction_s *t);
/*
 * Writes n locked buffers of dev whose blocks follow each other as one bio
 * of op. The first `plain` of them end as synchronous buffer writes; the
 * others are log copies, whose end also clears their metadata buffer's
 * shadow bit and wakes its waiters.
 */
void jbd2_write_run(blk_device *dev, u32 op, buffer_head **bhs, u32 n, u32 plain);
/* Frees the log-copy buffer heads the commits kept. */
void jbd2_spare_copies_free(jbd2_journal *j);
}

/* Clears a state bit that is mostly clear: a plain read first spares the atomic update. */
static inline bool jbd2_buffer_take_bit(buffer_head *bh, unsigned bit)
{
	return buffer_test(bh, bit) && buffer_test_clear(bh, bit);
}
/* Sets a state bit that is mostly set already, likewise. */
static inline void jbd2_buffer_ensure_bit(buffer_head *bh, unsigned bit)
{
	if (!buffer_test(bh, bit))
		buffer_set(bh, bit);
}

static inline jbd2_journal_head *jh_of(list_head *link)
{
	return list_entry(link, jbd2_journal_head, tx_link);
}
static inline jbd2_journal_head *jh_of_checkpoint(list_head *link)
{
	return list_entry(link, jbd2_journal_head, checkpoint_link);
}

extern "C" {
/*
 * A block-sized private copy (frozen or committed data): whole pages, so
 * that a temporary buffer can point into them for its write.
 */
char *jbd2_block_copy_alloc(u32 size, gfp_mask gfp);
void jbd2_block_copy_free(char *data, u32 size);

/* The task's allocation scope without file-system recursion: the flag bit it set, or 0. */
u32 jbd2_nofs_enter(void);
void jbd2_nofs_leave(u32 saved);
}
