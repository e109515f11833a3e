/*
 * The block journal: a circular log of whole metadata blocks that makes a
 * file system's metadata changes atomic. This header holds the records the
 * journal writes into its area (big-endian, whatever the file system's
 * order), the in-memory journal, its transactions and handles, the
 * bookkeeping attached to journalled buffers, the ordered-data inode
 * records, and the operations a file system calls.
 *
 * Transaction identifiers are 32-bit and wrap: a is after b when a - b,
 * taken as signed, is positive (jbd2_tid_after).
 */
#pragma once

#include <norva/atomic.h>
#include <norva/atomic64.h>
#include <norva/buffer_head.h>
#include <norva/byteorder.h>
#include <norva/gfp.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/types.h>
#include <norva/wait_head.h>

struct blk_device;
struct folio;
struct inode;
struct proc_dir_entry;
struct shrinker;
struct task_struct;
struct jbd2_journal;
struct jbd2_transaction_s;

/* ---- The journal area on disk ---- */

#define JBD2_DISK_MAGIC 0xC03B3998u

/* Block types of the common header. */
#define JBD2_BLOCK_DESCRIPTOR 1u
#define JBD2_BLOCK_COMMIT     2u
#define JBD2_BLOCK_SUPER_V1   3u
#define JBD2_BLOCK_SUPER_V2   4u
#define JBD2_BLOCK_REVOKE     5u

/* Begins every descriptor, commit and revoke block and the super block. */
struct jbd2_disk_header {
	be32 magic;
	be32 block_type;
	be32 sequence;
};
static_assert(sizeof(jbd2_disk_header) == 12);

/* The first 1024 bytes of journal block 0. Uninterpreted bytes are written back as read. */
struct jbd2_disk_super {
	jbd2_disk_header header;
	be32 block_size;
	be32 maxlen; /* blocks of the journal area, fast-commit area included */
	be32 first;  /* first block of the log */
	be32 sequence;
	be32 start; /* where the log begins; 0: nothing to recover */
	be32 error;
	be32 compat; /* the feature words exist in version 2 only */
	be32 incompat;
	be32 ro_compat;
	u8 uuid[16];
	be32 users;
	u8 unused_68[12];
	u8 checksum_type;
	u8 unused_81[3];
	be32 fc_blocks; /* 0: 256 */
	be32 head;      /* where the log resumed when last emptied (cycle-record mode) */
	u8 unused_92[160];
	be32 checksum;
	u8 unused_256[768];
};
static_assert(sizeof(jbd2_disk_super) == 1024);
static_assert(__builtin_offsetof(jbd2_disk_super, block_size) == 12);
static_assert(__builtin_offsetof(jbd2_disk_super, sequence) == 24);
static_assert(__builtin_offsetof(jbd2_disk_super, error) == 32);
static_assert(__builtin_offsetof(jbd2_disk_super, compat) == 36);
static_assert(__builtin_offsetof(jbd2_disk_super, ro_compat) == 44);
static_assert(__builtin_offsetof(jbd2_disk_super, uuid) == 48);
static_assert(__builtin_offsetof(jbd2_disk_super, users) == 64);
static_assert(__builtin_offsetof(jbd2_disk_super, checksum_type) == 80);
static_assert(__builtin_offsetof(jbd2_disk_super, fc_blocks) == 84);
static_assert(__builtin_offsetof(jbd2_disk_super, head) == 88);
static_assert(__builtin_offsetof(jbd2_disk_super, checksum) == 252);

/* Feature bits. */
#define JBD2_COMPAT_CSUM_V1       0x1u  /* CRC-32 of the transaction in the commit block */
#define JBD2_INCOMPAT_REVOKE      0x1u  /* the log may hold revoke blocks */
#define JBD2_INCOMPAT_64BIT       0x2u  /* 64-bit block numbers in tags and revoke records */
#define JBD2_INCOMPAT_ASYNC       0x4u  /* the commit block may precede its blocks to disk */
#define JBD2_INCOMPAT_CSUM_V2     0x8u  /* 16-bit tag checksums, block tails, CRC-32C */
#define JBD2_INCOMPAT_CSUM_V3     0x10u /* 32-bit tag checksums, block tails, CRC-32C */
#define JBD2_INCOMPAT_FAST_COMMIT 0x20u
#define JBD2_INCOMPAT_KNOWN       0x3Fu
#define JBD2_COMPAT_KNOWN         0x1u

/* Checksum types of the super block and the commit block. */
#define JBD2_SUM_CRC32  1u
#define JBD2_SUM_CRC32C 4u

/* Block tag without checksum version 3: 8, 10, 12 or 14 bytes are used of it. */
struct jbd2_disk_block_tag {
	be32 block_low;
	be16 checksum; /* version 2: the low 16 bits */
	be16 flags;
	be32 block_high; /* with the 64-bit feature */
};
static_assert(sizeof(jbd2_disk_block_tag) == 12);

/* Block tag with checksum version 3. */
struct jbd2_disk_block_tag3 {
	be32 block_low;
	be32 flags; /* low 16 bits used */
	be32 block_high;
	be32 checksum;
};
static_assert(sizeof(jbd2_disk_block_tag3) == 16);

/* Tag flags. */
#define JBD2_TAG_ESCAPED 0x1u /* the copy began with the magic, logged as zeros */
#define JBD2_TAG_SAME_ID 0x2u /* no 16-byte identifier follows */
#define JBD2_TAG_LAST    0x8u /* last tag of its descriptor block */

/* The 16 identifier bytes after a descriptor's first tag. */
#define JBD2_ID_BYTES 16u

struct jbd2_disk_commit_header {
	jbd2_disk_header header;
	u8 checksum_type;
	u8 checksum_size;
	u8 pad[2];
	be32 checksum[8]; /* only the first word is used */
	be64 commit_sec;
	be32 commit_nsec;
};
static_assert(__builtin_offsetof(jbd2_disk_commit_header, checksum) == 16);
static_assert(__builtin_offsetof(jbd2_disk_commit_header, commit_sec) == 48);
static_assert(__builtin_offsetof(jbd2_disk_commit_header, commit_nsec) == 56);

struct jbd2_disk_revoke_header {
	jbd2_disk_header header;
	be32 count; /* bytes in use, header included */
};
static_assert(sizeof(jbd2_disk_revoke_header) == 16);

/* The last 4 bytes of descriptor and revoke blocks with checksum version 2 or 3. */
struct jbd2_disk_block_tail {
	be32 checksum;
};
static_assert(sizeof(jbd2_disk_block_tail) == 4);

/* Fast-commit blocks when the super block gives 0. */
#define JBD2_FC_BLOCKS_DEFAULT 256u
/* A log shorter than this cannot hold the journal. */
#define JBD2_MIN_LOG_BLOCKS 1024u

/* ---- Journalled buffers ---- */

/* The journal's bits of the buffer state word. */
enum jbd2_buffer_bit : unsigned {
	BH_journal_head = 17,  /* a journal head is attached */
	BH_log_write = 18,     /* being written to the log */
	BH_journal_freed = 19, /* released while an older transaction still journals it */
	BH_revoked = 20,       /* a revoke is pending in the current transaction */
	BH_revoke_valid = 21,  /* BH_revoked can be trusted */
	BH_journal_dirty = 22, /* dirty for the journal: the ordinary dirty bit stays clear */
	BH_shadow = 24,        /* its log copy is being written from the live data */
};

/* Which list of its transaction a journal head is on. */
enum jbd2_list_kind : int {
	JH_LIST_NONE = 0,
	JH_LIST_METADATA = 1, /* dirtied in this transaction; logged by the commit */
	JH_LIST_FORGET = 2,   /* released when the transaction commits */
	JH_LIST_SHADOW = 3,   /* being written to the log */
	JH_LIST_RESERVED = 4, /* write access taken, not dirtied yet */
	JH_LIST_KINDS = 5,
};

/* A file system's callbacks for one kind of metadata. */
struct jbd2_buffer_triggers {
	/* Called on the data about to be logged (or frozen): stores the metadata checksum. */
	void (*frozen)(jbd2_buffer_triggers *t, buffer_head *bh, void *data, size_t size);
	/* Called when an aborted commit drops the buffer. */
	void (*abort)(jbd2_buffer_triggers *t, buffer_head *bh);
};

/* The journal's record attached to a buffer (its b_owner_data while BH_journal_head). */
struct jbd2_journal_head {
	buffer_head *bh;
	int refs;
	int list_kind;
	int modified; /* a handle of the owner dirtied it: its credit is charged */
	char *frozen_data;
	char *committed_data;
	jbd2_transaction_s *owner;
	jbd2_transaction_s *next_owner;
	list_head tx_link;
	jbd2_transaction_s *checkpoint_tx;
	list_head checkpoint_link;
	jbd2_buffer_triggers *triggers;
	jbd2_buffer_triggers *frozen_triggers;
	spinlock lock;
};

/* Flags of a jbd2_inode (bit numbers: bit 0 is waited on). */
#define JBD2_INODE_COMMIT_RUNNING_BIT 0
#define JBD2_INODE_COMMIT_RUNNING     0x1u
#define JBD2_INODE_WRITE_DATA         0x2u
#define JBD2_INODE_WAIT_DATA          0x4u

/* An inode with ordered data in a transaction; embedded in the file system's inode. */
struct jbd2_inode {
	jbd2_transaction_s *owner;
	jbd2_transaction_s *next_owner;
	list_head tx_link;
	inode *vfs_inode;
	unsigned long flags;
	u32 dirty_first; /* page indexes; end exclusive; equal: empty */
	u32 dirty_end;
};

/* ---- Transactions and handles ---- */

enum jbd2_tx_state : int {
	TX_RUNNING = 0,
	TX_LOCKED = 1,
	TX_SWITCHING = 2,
	TX_FLUSHING = 3,
	TX_COMMITTING = 4,
	TX_DATA_FLUSH = 5,
	TX_JOURNAL_FLUSH = 6,
	TX_CALLBACKS = 7,
	TX_FINISHED = 8,
};

struct jbd2_transaction_s {
	jbd2_journal *journal;
	u32 id;
	int state;
	u32 log_start;
	int metadata_count;
	list_head buffer_lists[JH_LIST_KINDS - 1]; /* by list kind, from metadata on */
	list_head checkpoint_list;
	list_head inode_list;
	unsigned long max_wait;
	unsigned long start_ticks;
	unsigned long request_ticks;
	unsigned long checkpoint_ticks;
	int cp_forced, cp_written, cp_dropped;
	atomic_t updates;
	atomic_t outstanding_credits;
	atomic_t outstanding_revokes;
	atomic_t handle_count;
	list_head ring_link;
	unsigned long expires;
	u64 start_ns;
	bool sync_commit;
	bool need_data_flush;
};

static inline list_head *jbd2_tx_list(jbd2_transaction_s *t, int kind)
{
	return &t->buffer_lists[kind - 1];
}

/* Handle flags. */
#define JBD2_HANDLE_SYNC     0x1u
#define JBD2_HANDLE_RESERVED 0x2u
#define JBD2_HANDLE_ABORTED  0x4u

struct jbd2_journal_handle {
	union {
		jbd2_transaction_s *transaction;
		jbd2_journal *journal; /* a reserved handle not yet started */
	};
	jbd2_journal_handle *reserved;
	int total_credits;
	int revoke_credits;
	int revoke_requested;
	int refs;
	int error;
	u32 flags;
	u8 type;
	u16 line;
	unsigned long start_ticks;
	int requested_credits;
	u32 saved_nofs; /* whether this start entered the no-file-system-recursion scope */
};

static inline bool jbd2_handle_aborted(const jbd2_journal_handle *h)
{
	return h->flags & JBD2_HANDLE_ABORTED;
}

/* ---- The journal ---- */

/* Journal flags. */
#define JBD2_JF_UNMOUNTING   0x1u
#define JBD2_JF_ABORTED      0x2u
#define JBD2_JF_ERROR_ACKED  0x4u
#define JBD2_JF_LOG_EMPTY    0x8u /* the on-disk log is empty */
#define JBD2_JF_LOADED       0x10u
#define JBD2_JF_BARRIER      0x20u /* cache flushes and forced-unit-access writes */
#define JBD2_JF_CYCLE_RECORD 0x80u
#define JBD2_JF_FC_BUSY      0x100u
#define JBD2_JF_FULL_BUSY    0x200u

/* Checkpoint writes gathered before they are submitted. */
#define JBD2_CHECKPOINT_BATCH 64

/* Flags of jbd2_journal_flush_all. */
#define JBD2_FLUSH_DISCARD 0x1u
#define JBD2_FLUSH_ZEROOUT 0x2u

/* The run totals of committed transactions. */
struct jbd2_run_totals {
	unsigned long wait;
	unsigned long request_delay;
	unsigned long running;
	unsigned long locked;
	unsigned long flushing;
	unsigned long logging;
	unsigned long handles;
	unsigned long blocks;
	unsigned long logged_blocks;
};

struct jbd2_revoke_table;

struct jbd2_journal {
	u32 flags;
	int error;
	mutex abort_mutex;
	buffer_head *sb_buffer;
	jbd2_disk_super *sb;
	int barrier_count;
	mutex barrier_mutex;
	jbd2_transaction_s *running;
	jbd2_transaction_s *committing;
	list_head checkpoint_ring; /* oldest first */
	waitqueue_head wait_locked;
	waitqueue_head wait_done;
	waitqueue_head wait_commit;
	waitqueue_head wait_updates;
	waitqueue_head wait_reserved;
	waitqueue_head wait_fc;
	mutex checkpoint_mutex;
	buffer_head *checkpoint_batch[JBD2_CHECKPOINT_BATCH];
	shrinker *checkpoint_shrinker;
	atomic64 checkpoint_heads;
	jbd2_transaction_s *shrink_resume;
	/* Log geometry, in journal blocks. */
	u32 head;
	u32 tail;
	u32 free;
	u32 first;
	u32 last;
	u32 fc_first;
	u32 fc_offset;
	u32 fc_last;
	blk_device *dev;
	u32 block_size;
	u64 start_block;
	char name[56];
	blk_device *fs_dev;
	u32 fs_wb_err; /* the file-system device's write-back error cursor at creation */
	u32 total_len;
	atomic_t reserved_credits;
	inode *journal_inode;
	u32 tail_seq;
	u32 next_seq;
	u32 commit_seq;
	u32 commit_request;
	u8 id[JBD2_ID_BYTES];
	task_struct *task;
	int max_tx_buffers;
	int revoke_per_block;
	int tx_overhead;
	unsigned long commit_interval;
	timer_list commit_timer;
	jbd2_revoke_table *revoke_current;
	jbd2_revoke_table *revoke_tables[2];
	buffer_head **wbuf;
	u32 wbuf_size;
	list_head spare_copies; /* log-copy buffer heads kept for the next commit */
	u32 spare_count;
	buffer_head **fc_wbuf;
	u32 fc_wbuf_size;
	int last_sync_writer;
	u64 avg_commit_ns;
	u32 min_batch_us;
	u32 max_batch_us;
	/* Callbacks of the file system (any may be absent). */
	void (*commit_done)(jbd2_journal *j, jbd2_transaction_s *t);
	int (*submit_inode_data)(jbd2_inode *ji);
	int (*finish_inode_data)(jbd2_inode *ji);
	void (*fc_cleanup)(jbd2_journal *j, int full, u32 tid);
	int (*fc_replay)(jbd2_journal *j, buffer_head *bh, int pass, int index, u32 expected_tid);
	int (*block_map)(jbd2_journal *j, u32 block, u64 *device_block);
	proc_dir_entry *proc_dir;
	unsigned long tx_committed;
	unsigned long tx_requested;
	jbd2_run_totals totals;
	u32 failed_commit;
	void *fs_private;
	u32 csum_seed;
	/* The journal-state lock, the buffer-list lock and the revoke lock. */
	spinlock state_lock;
	spinlock list_lock;
	spinlock revoke_lock;
};

/* a is after b. */
static inline bool jbd2_tid_after(u32 a, u32 b)
{
	return s32(a - b) > 0;
}
static inline bool jbd2_tid_geq(u32 a, u32 b)
{
	return s32(a - b) >= 0;
}

static inline bool jbd2_journal_flag(const jbd2_journal *j, u32 flag)
{
	return load_once(j->flags) & flag;
}
static inline bool jbd2_aborted(const jbd2_journal *j)
{
	return jbd2_journal_flag(j, JBD2_JF_ABORTED);
}

/* The journal of a handle (started or reserved). */
static inline jbd2_journal *jbd2_handle_journal(const jbd2_journal_handle *h)
{
	return (h->flags & JBD2_HANDLE_RESERVED) ? h->journal : h->transaction->journal;
}

/* The journal head of a buffer (BH_journal_head set), or null. */
static inline jbd2_journal_head *bh_journal_head(const buffer_head *bh)
{
	return buffer_test(bh, BH_journal_head) ? static_cast<jbd2_journal_head *>(bh->b_owner_data)
						: nullptr;
}

extern "C" {

/* Creation, load and destruction (the journal or an error pointer). */
jbd2_journal *jbd2_journal_init_inode(inode *journal_inode);
jbd2_journal *jbd2_create_on_device(blk_device *dev, blk_device *fs_dev, u64 start, u32 len,
				    u32 block_size);
[[nodiscard]] int jbd2_load(jbd2_journal *j);
int jbd2_destroy(jbd2_journal *j);
[[nodiscard]] int jbd2_journal_bmap(jbd2_journal *j, u32 block, u64 *device_block);

/* Features. */
bool jbd2_features_in_use(jbd2_journal *j, u32 compat, u32 ro, u32 incompat);
bool jbd2_features_available(jbd2_journal *j, u32 compat, u32 ro, u32 incompat);
bool jbd2_features_set(jbd2_journal *j, u32 compat, u32 ro, u32 incompat);
void jbd2_features_clear(jbd2_journal *j, u32 compat, u32 ro, u32 incompat);

/* Errors. */
void jbd2_abort(jbd2_journal *j, int error);
int jbd2_errno_get(jbd2_journal *j);
int jbd2_errno_clear(jbd2_journal *j);
void jbd2_update_sb_errno(jbd2_journal *j);

/* Commits. */
bool jbd2_commit_request(jbd2_journal *j, u32 tid);
bool jbd2_start_commit(jbd2_journal *j, u32 *tid);
int jbd2_commit_wait(jbd2_journal *j, u32 tid);
int jbd2_force_commit(jbd2_journal *j);
bool jbd2_force_commit_nested(jbd2_journal *j);
int jbd2_commit_and_wait(jbd2_journal *j, u32 tid);
[[nodiscard]] int jbd2_journal_flush_all(jbd2_journal *j, unsigned flags);
int jbd2_wipe(jbd2_journal *j, bool write);

/* Handles. */
jbd2_journal_handle *jbd2_handle_start(jbd2_journal *j, int blocks, int reserve, int revokes,
				       gfp_mask gfp, unsigned type, unsigned line);
jbd2_journal_handle *jbd2_handle_start_simple(jbd2_journal *j, int blocks);
[[nodiscard]] int jbd2_handle_start_reserved(jbd2_journal_handle *h, unsigned type, unsigned line);
void jbd2_reserved_handle_free(jbd2_journal_handle *h);
[[nodiscard]] int jbd2_handle_extend(jbd2_journal_handle *h, int blocks, int revokes);
[[nodiscard]] int jbd2_handle_restart(jbd2_journal_handle *h, int blocks, int revokes,
				      gfp_mask gfp);
int jbd2_handle_stop(jbd2_journal_handle *h);
void jbd2_block_updates(jbd2_journal *j);
void jbd2_unblock_updates(jbd2_journal *j);
bool jbd2_tid_committed(jbd2_journal *j, u32 tid);
/* A handle record from the handle cache, zero-filled (the file system's own handles too). */
jbd2_journal_handle *jbd2_handle_record_alloc(gfp_mask gfp);
void jbd2_handle_record_free(jbd2_journal_handle *h);

/* Metadata buffers. */
jbd2_journal_head *journal_alloc_journal_head(buffer_head *bh);
jbd2_journal_head *jbd2_journal_head_grab(buffer_head *bh);
void jbd2_journal_head_put(jbd2_journal_head *jh);
[[nodiscard]] int jbd2_buffer_get_write_access(jbd2_journal_handle *h, buffer_head *bh);
[[nodiscard]] int jbd2_buffer_get_create_access(jbd2_journal_handle *h, buffer_head *bh);
[[nodiscard]] int jbd2_journal_dirty_metadata(jbd2_journal_handle *h, buffer_head *bh);
int jbd2_journal_forget(jbd2_journal_handle *h, buffer_head *bh);
void jbd2_buffer_set_triggers(buffer_head *bh, jbd2_buffer_triggers *triggers);
bool jbd2_buffer_try_free(jbd2_journal *j, folio *f);
[[nodiscard]] int jbd2_folio_invalidate(jbd2_journal *j, folio *f, size_t offset, size_t length);

/* Ordered data. */
void jbd2_inode_init(jbd2_inode *ji, inode *i);
[[nodiscard]] int jbd2_inode_add_write_range(jbd2_journal_handle *h, jbd2_inode *ji, s64 start,
					     s64 length);
[[nodiscard]] int jbd2_inode_add_wait_range(jbd2_journal_handle *h, jbd2_inode *ji, s64 start,
					    s64 length);
void jbd2_inode_release(jbd2_journal *j, jbd2_inode *ji);
[[nodiscard]] int jbd2_ordered_truncate_begin(jbd2_journal *j, jbd2_inode *ji, s64 new_size);
int jbd2_inode_submit_data(jbd2_journal *j, jbd2_inode *ji);
int jbd2_inode_wait_data(jbd2_journal *j, jbd2_inode *ji);

/* Commit and fast commits. */
void jbd2_commit_transaction(jbd2_journal *j);
bool jbd2_commit_will_flush(jbd2_journal *j, u32 tid);
int jbd2_fc_commit_start(jbd2_journal *j, u32 tid);
int jbd2_fc_commit_done(jbd2_journal *j);
int jbd2_fc_commit_fall_back(jbd2_journal *j);
[[nodiscard]] int jbd2_fc_next_buffer(jbd2_journal *j, buffer_head **out);
[[nodiscard]] int jbd2_fc_buffers_wait(jbd2_journal *j, int count);
void jbd2_fc_buffers_release(jbd2_journal *j);

/* Checkpoint. */
[[nodiscard]] int jbd2_checkpoint_run(jbd2_journal *j);
void __jbd2_log_wait_for_space(jbd2_journal *j);
int jbd2_tail_cleanup(jbd2_journal *j);
bool jbd2_log_tail_find(jbd2_journal *j, u32 *tid, u32 *block);
int jbd2_log_tail_advance(jbd2_journal *j, u32 tid, u32 block);
void jbd2_insert_checkpoint(jbd2_journal_head *jh, jbd2_transaction_s *t);
int jbd2_remove_checkpoint(jbd2_journal_head *jh);
int jbd2_try_remove_checkpoint(jbd2_journal_head *jh);
void jbd2_clean_checkpoint_list(jbd2_journal *j, int mode);
void jbd2_destroy_checkpoint(jbd2_journal *j);
unsigned long jbd2_shrink_checkpoint_list(jbd2_journal *j, unsigned long *to_scan);

/* Revoke tables. */
[[nodiscard]] int jbd2_revoke_init(jbd2_journal *j, u32 buckets);
void jbd2_revoke_destroy(jbd2_journal *j);
jbd2_revoke_table *jbd2_revoke_table_create(u32 buckets);
void jbd2_revoke_table_free(jbd2_revoke_table *t);
[[nodiscard]] int jbd2_journal_revoke(jbd2_journal_handle *h, u64 block, buffer_head *bh);
void jbd2_cancel_revoke(jbd2_journal_handle *h, jbd2_journal_head *jh);
void jbd2_revoked_flags_clear(jbd2_journal *j);
void jbd2_switch_revoke_table(jbd2_journal *j);
void jbd2_write_revoke_records(jbd2_transaction_s *t, list_head *log_buffers);
[[nodiscard]] int jbd2_set_revoke(jbd2_journal *j, u64 block, u32 tid);
bool jbd2_test_revoke(jbd2_journal *j, u64 block, u32 tid);
void jbd2_clear_revoke(jbd2_journal *j);

/* Recovery. */
[[nodiscard]] int jbd2_recover(jbd2_journal *j);
int jbd2_recovery_skip(jbd2_journal *j);

/* Start-up of the component: the object caches and /proc/fs/jbd2. */
int jbd2_component_init(void);
}
