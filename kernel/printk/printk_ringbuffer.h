/*
 * The kernel log's message ring: a descriptor ring (one descriptor and one
 * metadata record per message) beside a text ring of variable-sized blocks.
 * Writers reserve, fill and commit records without locks; readers read by
 * 64-bit sequence number and learn which records were overwritten. The
 * record layouts are read by crash-dump tools from memory images, so they
 * are a published format and pinned below.
 */
#pragma once

#include <norva/atomic.h>
#include <norva/compiler.h>
#include <stddef.h>
#include <norva/types.h>

/* Per-message device identity, NUL-padded; zero when not from a device. */
constexpr size_t PRINTK_INFO_SUBSYSTEM_LEN = 16;
constexpr size_t PRINTK_INFO_DEVICE_LEN = 48;

struct dev_printk_info {
	char subsystem[PRINTK_INFO_SUBSYSTEM_LEN];
	char device[PRINTK_INFO_DEVICE_LEN];
};

/* Record flags, kept above the level in printk_info's flags byte. */
constexpr u8 LOG_FORCE_CON = 1; /* printed on the consoles whatever the level */
constexpr u8 LOG_NEWLINE = 2;   /* the line ended with a newline */
constexpr u8 LOG_CONT = 8;      /* a continuation of the previous line */

struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags_level; /* level in bits 0-2, record flags in bits 3-7 */
	u32 caller_id;
	dev_printk_info dev_info;
};

static inline unsigned printk_info_level(const printk_info *info)
{
	return info->flags_level & 7u;
}
static inline unsigned printk_info_flags(const printk_info *info)
{
	return info->flags_level >> 3;
}
static inline void printk_info_set(printk_info *info, unsigned level, unsigned flags)
{
	info->flags_level = u8((level & 7u) | (flags << 3));
}

struct prb_data_blk_lpos {
	u32 begin;
	u32 next;
};

struct prb_desc {
	atomic_t state_var; /* descriptor ID in bits 0-29, state in bits 30-31 */
	prb_data_blk_lpos text_blk_lpos;
};

struct prb_desc_ring {
	u32 count_bits;
	prb_desc *descs;
	printk_info *infos;
	atomic_t head_id;
	atomic_t tail_id;
	atomic_t last_finalized_seq; /* low 32 bits only */
};

struct prb_data_ring {
	u32 size_bits;
	char *data;
	atomic_t head_lpos;
	atomic_t tail_lpos;
};

struct printk_ringbuffer {
	prb_desc_ring desc_ring;
	prb_data_ring text_data_ring;
	atomic_t fail;
};

/* A sequence number readable without a lock: two copies behind a latch count. */
struct latched_seq {
	u32 latch;
	u32 pad;
	u64 val[2];
};

static_assert(sizeof(printk_ringbuffer) == 44);
static_assert(offsetof(printk_ringbuffer, desc_ring) == 0);
static_assert(offsetof(printk_ringbuffer, text_data_ring) == 24);
static_assert(offsetof(printk_ringbuffer, fail) == 40);
static_assert(sizeof(prb_desc_ring) == 24);
static_assert(offsetof(prb_desc_ring, count_bits) == 0);
static_assert(offsetof(prb_desc_ring, descs) == 4);
static_assert(offsetof(prb_desc_ring, infos) == 8);
static_assert(offsetof(prb_desc_ring, head_id) == 12);
static_assert(offsetof(prb_desc_ring, tail_id) == 16);
static_assert(offsetof(prb_desc_ring, last_finalized_seq) == 20);
static_assert(sizeof(prb_desc) == 12);
static_assert(offsetof(prb_desc, state_var) == 0);
static_assert(offsetof(prb_desc, text_blk_lpos) == 4);
static_assert(sizeof(prb_data_blk_lpos) == 8);
static_assert(offsetof(prb_data_blk_lpos, begin) == 0);
static_assert(offsetof(prb_data_blk_lpos, next) == 4);
static_assert(sizeof(printk_info) == 88);
static_assert(offsetof(printk_info, seq) == 0);
static_assert(offsetof(printk_info, ts_nsec) == 8);
static_assert(offsetof(printk_info, text_len) == 16);
static_assert(offsetof(printk_info, facility) == 18);
static_assert(offsetof(printk_info, flags_level) == 19);
static_assert(offsetof(printk_info, caller_id) == 20);
static_assert(offsetof(printk_info, dev_info) == 24);
static_assert(sizeof(dev_printk_info) == 64);
static_assert(offsetof(dev_printk_info, subsystem) == 0);
static_assert(offsetof(dev_printk_info, device) == 16);
static_assert(sizeof(prb_data_ring) == 16);
static_assert(offsetof(prb_data_ring, size_bits) == 0);
static_assert(offsetof(prb_data_ring, data) == 4);
static_assert(offsetof(prb_data_ring, head_lpos) == 8);
static_assert(offsetof(prb_data_ring, tail_lpos) == 12);
static_assert(sizeof(latched_seq) == 24);
static_assert(offsetof(latched_seq, val) == 8);

/* A writer's hold on a reserved record, from reservation to commit. */
struct prb_writer_entry {
	printk_ringbuffer *rb;
	unsigned long irqflags;
	u32 id;
	u32 text_space;
};

/* The writer sets text_buf_size to the room it wants; a reader to the room it has. */
struct prb_record {
	printk_info *info;
	char *text_buf;
	u32 text_buf_size;
};

/* Descriptor states, bits 30-31 of state_var. */
enum class desc_state : u32 { reserved = 0, committed = 1, finalized = 2, reusable = 3 };

constexpr u32 DESC_ID_MASK = 0x3fffffff;
constexpr u32 DESC_STATE_SHIFT = 30;

/* The first descriptor ID of a ring of 2^count_bits descriptors. */
constexpr u32 prb_desc0_id(u32 count_bits)
{
	return ~(u32(1) << count_bits) & DESC_ID_MASK;
}
constexpr u32 prb_desc_sv(u32 id, desc_state state)
{
	return (u32(state) << DESC_STATE_SHIFT) | (id & DESC_ID_MASK);
}

/* Block positions of records without text: the text failed, or the line is empty. */
constexpr u32 PRB_FAILED_LPOS = 1;
constexpr u32 PRB_EMPTY_LINE_LPOS = 3;

/* The longest message text, and the most a record grows to by extension. */
constexpr u32 PRB_RECORD_MAX = 1024;

/* Selects the all-zero constructor of prb_storage. */
struct prb_zeroed_t {
};
inline constexpr prb_zeroed_t prb_zeroed{};

/*
 * Storage of a ring of 2^CB descriptors and 2^SB text bytes, in its initial
 * state at compile time, or all zero (so that it lands in zero-filled data
 * and costs the image nothing) until set_initial_state runs.
 */
template <u32 CB, u32 SB>
struct prb_storage {
	static constexpr u32 count = u32(1) << CB;
	prb_desc descs[count];
	printk_info infos[count];
	alignas(4) char text[u32(1) << SB];

	constexpr prb_storage() : descs{}, infos{}, text{} { set_initial_state(); }
	constexpr explicit prb_storage(prb_zeroed_t) : descs{}, infos{}, text{} {}

	/* The few non-zero words of an empty ring. */
	constexpr void set_initial_state()
	{
		descs[count - 1].state_var.counter =
		    int(prb_desc_sv(prb_desc0_id(CB), desc_state::reusable));
		descs[count - 1].text_blk_lpos = {PRB_FAILED_LPOS, PRB_FAILED_LPOS};
		infos[0].seq = u64(0) - count;
		infos[count - 1].seq = 0;
	}

	constexpr printk_ringbuffer ring()
	{
		u32 size = u32(1) << SB;
		return {
		    .desc_ring = {.count_bits = CB,
				  .descs = descs,
				  .infos = infos,
				  .head_id = ATOMIC_INIT(int(prb_desc0_id(CB))),
				  .tail_id = ATOMIC_INIT(int(prb_desc0_id(CB))),
				  .last_finalized_seq = ATOMIC_INIT(0)},
		    .text_data_ring = {.size_bits = SB,
				       .data = text,
				       .head_lpos = ATOMIC_INIT(int(0u - size)),
				       .tail_lpos = ATOMIC_INIT(int(0u - size))},
		    .fail = ATOMIC_INIT(0),
		};
	}
};

extern "C" {
/* The ring in use: the built-in one until start-up installs a larger one. */
extern printk_ringbuffer *prb;
extern printk_ringbuffer printk_rb_static;

void prb_setup(printk_ringbuffer *rb, char *text_buf, u32 size_bits, prb_desc *descs,
	       u32 count_bits, printk_info *infos);

[[nodiscard]] bool prb_reserve_record(prb_writer_entry *e, printk_ringbuffer *rb, prb_record *r);
[[nodiscard]] bool prb_extend_last_record(prb_writer_entry *e, printk_ringbuffer *rb, prb_record *r,
					  u32 caller_id, u32 max_size);
void prb_commit_record(prb_writer_entry *e);
void prb_finalize_record(prb_writer_entry *e);

[[nodiscard]] bool prb_read_record(printk_ringbuffer *rb, u64 seq, prb_record *r);
[[nodiscard]] bool prb_read_record_info(printk_ringbuffer *rb, u64 seq, printk_info *info,
					unsigned *line_count);
u64 prb_first_readable_seq(printk_ringbuffer *rb);
u64 prb_next_unread_seq(printk_ringbuffer *rb);
u64 prb_seq_after_head(printk_ringbuffer *rb);
u32 prb_entry_text_space(const prb_writer_entry *e);

/*
 * The reading loop behind every reader: steps over overwritten and lost
 * records; a panic reader also steps over records that were left reserved.
 */
[[nodiscard]] bool prb_read_skipping(printk_ringbuffer *rb, u64 *seq, prb_record *r,
				     unsigned *line_count, bool panic_reader);

/* Appends the ring's published layout to the crash-dump note; clear_seq is the syslog clear
 * position. */
void prb_vmcoreinfo_append(const void *clear_seq);
}
