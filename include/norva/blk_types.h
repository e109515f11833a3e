/*
 * The block I/O descriptor: a `bio` names a device, an operation with its
 * flag bits, a start sector and a list of memory segments, and the routine
 * to call when the I/O is done. Also the completion status every bio and
 * request ends with, and the singly linked bio lists that submission and
 * the bio sets keep.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/iov_iter.h>
#include <norva/math64.h>
#include <norva/types.h>

struct bio;
struct bioset;
struct blk_device;

/* A sector is 512 bytes throughout the block layer. */
#define BLK_SECTOR_SHIFT 9
#define BLK_SECTOR_BYTES 512u

/*
 * The completion status of bios and requests; each code has an error
 * number, a short name and the text of error messages (blk_core.cc).
 */
typedef u8 blk_status;
#define BLK_STATUS_OK                   blk_status(0)
#define BLK_STATUS_NOTSUPP              blk_status(1)
#define BLK_STATUS_TIMEOUT              blk_status(2)
#define BLK_STATUS_NOSPC                blk_status(3)
#define BLK_STATUS_TRANSPORT            blk_status(4)
#define BLK_STATUS_TARGET               blk_status(5)
#define BLK_STATUS_RESV_CONFLICT        blk_status(6)
#define BLK_STATUS_MEDIUM               blk_status(7)
#define BLK_STATUS_PROTECTION           blk_status(8)
#define BLK_STATUS_RESOURCE             blk_status(9)
#define BLK_STATUS_IOERR                blk_status(10)
#define BLK_STATUS_DM_REQUEUE           blk_status(11)
#define BLK_STATUS_AGAIN                blk_status(12)
#define BLK_STATUS_DEV_RESOURCE         blk_status(13)
#define BLK_STATUS_ZONE_OPEN_RESOURCE   blk_status(14)
#define BLK_STATUS_ZONE_ACTIVE_RESOURCE blk_status(15)
#define BLK_STATUS_OFFLINE              blk_status(16)
#define BLK_STATUS_DURATION_LIMIT       blk_status(17)
#define BLK_STATUS_INVAL                blk_status(19)
#define BLK_STATUS_LAST                 19

/*
 * The operation word shared by bios and requests: the operation in bits
 * 0-7 (odd codes write), its flags above.
 */
#define IO_OP_MASK           0xffu
#define IO_OP_READ           0u
#define IO_OP_WRITE          1u
#define IO_OP_FLUSH          2u
#define IO_OP_DISCARD        3u
#define IO_OP_SECURE_ERASE   5u
#define IO_OP_ZONE_APPEND    7u
#define IO_OP_WRITE_ZEROES   9u
#define IO_OP_ZONE_OPEN      11u
#define IO_OP_ZONE_CLOSE     13u
#define IO_OP_ZONE_FINISH    15u
#define IO_OP_ZONE_RESET     17u
#define IO_OP_ZONE_RESET_ALL 19u
#define IO_OP_DRV_IN         34u /* driver-private (passthrough) */
#define IO_OP_DRV_OUT        35u
#define IO_OP_COUNT          36u

#define IOF_FAILFAST_DEVICE    0x100u
#define IOF_FAILFAST_TRANSPORT 0x200u
#define IOF_FAILFAST_DRIVER    0x400u
#define IOF_SYNC               0x800u
#define IOF_NOMERGE            0x4000u
#define IOF_FUA                0x20000u
#define IOF_FLUSH_BEFORE       0x40000u
#define IOF_READAHEAD          0x80000u
#define IOF_NOWAIT             0x200000u
#define IOF_POLLED             0x400000u
#define IOF_CACHED             0x800000u
#define IOF_ATOMIC             0x8000000u
#define IOF_NOUNMAP            0x10000000u /* write zeroes: keep the blocks allocated */

#define IOF_FAILFAST_MASK (IOF_FAILFAST_DEVICE | IOF_FAILFAST_TRANSPORT | IOF_FAILFAST_DRIVER)
#define IOF_NOMERGE_FLAGS (IOF_NOMERGE | IOF_FUA | IOF_FLUSH_BEFORE)
#define IOF_FLUSH_TYPE    (IOF_FUA | IOF_FLUSH_BEFORE)
static_assert(IOF_NOMERGE_FLAGS == 0x64000u && IOF_FLUSH_TYPE == 0x60000u);

/* Bio flags. */
#define BF_PINNED        0x1u
#define BF_SHARED_SEGS   0x2u
#define BF_QUIET         0x4u
#define BF_CHAINED       0x8u
#define BF_REFCOUNTED    0x10u
#define BF_REMAPPED      0x400u
#define BF_TASK_COMPLETE 0x2000u

/* The inline segments a bio set with segments reserves behind each bio. */
#define BIO_INLINE_SEGS 4u
/* The most segments a bio can have. */
#define BIO_MAX_SEGS 256u

/* A 64-bit field at 4-byte alignment, so that the bio keeps its 72 bytes. */
typedef u64 u64_at4 __attribute__((aligned(4)));

/* The position of a bio: start sector, bytes still to transfer, segment cursor. */
struct bio_pos {
	u64_at4 sector;
	u32 bytes_left;
	u32 seg_index;
	u32 seg_done;
};
static_assert(sizeof(bio_pos) == 20);

typedef void (*bio_end_fn)(bio *b);

struct bio {
	bio *next;
	blk_device *device;
	u32 op_flags;
	u16 flags;
	u16 priority;
	u8 lifetime_hint;
	u8 stream_hint;
	blk_status status;
	u8 seg_gap_shift;
	atomic_t pending;
	bio_segment *segments;
	bio_pos pos;
	u32 poll_cookie;
	bio_end_fn on_complete;
	void *owner_data;
	u16 seg_count;
	u16 seg_capacity;
	atomic_t refcount;
	bioset *set;
};
static_assert(sizeof(bio) == 72);
static_assert(__builtin_offsetof(bio, pos) == 28);
static_assert(__builtin_offsetof(bio, set) == 68);

/* A bio list: singly linked through `next`, with head and tail. */
struct bio_list {
	bio *head;
	bio *tail;
};

static inline bool bio_list_empty(const bio_list *l)
{
	return !l->head;
}

static inline void bio_list_init(bio_list *l)
{
	l->head = l->tail = nullptr;
}

static inline void bio_list_add(bio_list *l, bio *b)
{
	b->next = nullptr;
	if (l->tail)
		l->tail->next = b;
	else
		l->head = b;
	l->tail = b;
}

static inline void bio_list_add_head(bio_list *l, bio *b)
{
	b->next = l->head;
	l->head = b;
	if (!l->tail)
		l->tail = b;
}

/* Appends every bio of `from` (which the caller then forgets) to `l`. */
static inline void bio_list_merge(bio_list *l, const bio_list *from)
{
	if (!from->head)
		return;
	if (l->tail)
		l->tail->next = from->head;
	else
		l->head = from->head;
	l->tail = from->tail;
}

static inline bio *bio_list_pop(bio_list *l)
{
	bio *b = l->head;
	if (b) {
		l->head = b->next;
		if (!l->head)
			l->tail = nullptr;
		b->next = nullptr;
	}
	return b;
}

/* Takes the whole list, leaving it empty. */
static inline bio *bio_list_take(bio_list *l)
{
	bio *b = l->head;
	l->head = l->tail = nullptr;
	return b;
}

static inline u32 bio_op(const bio *b)
{
	return b->op_flags & IO_OP_MASK;
}

static inline bool op_is_write(u32 opf)
{
	return opf & 1;
}

/* The operations that carry no data: they move only the sector and the size. */
static inline bool op_has_no_data(u32 op)
{
	return op == IO_OP_DISCARD || op == IO_OP_SECURE_ERASE || op == IO_OP_WRITE_ZEROES;
}

static inline bool op_is_flush_type(u32 opf)
{
	return opf & IOF_FLUSH_TYPE;
}

static inline u32 bio_sectors(const bio *b)
{
	return b->pos.bytes_left >> BLK_SECTOR_SHIFT;
}

static inline u64 bio_end_sector(const bio *b)
{
	return b->pos.sector + bio_sectors(b);
}

/* True when the bio moves data (not a discard, erase or zeroing, not empty). */
static inline bool bio_has_data(const bio *b)
{
	return b->pos.bytes_left && !op_has_no_data(bio_op(b));
}

/* The inline segments behind a bio of a set with segments (or of bio_kmalloc). */
static inline bio_segment *bio_inline_segments(bio *b)
{
	return reinterpret_cast<bio_segment *>(b + 1);
}

/* The remainder of a sector number by a 32-bit divisor. */
static inline u32 sector_rem(u64 sector, u32 divisor)
{
	u32 rem;
	(void)div_u64_rem(sector, divisor, &rem);
	return rem;
}
