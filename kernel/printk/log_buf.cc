/*
 * The log's size at start-up: "log_buf_len" asks for a larger ring, and the
 * main start routine replaces the built-in ring by one from the early
 * allocator, copying the records stored so far (numbered anew from 0).
 */
#define pr_fmt(fmt) "printk: " fmt

#include "printk_internal.h"

#include <norva/cmdline.h>
#include <norva/errno.h>
#include <norva/memblock.h>
#include <norva/printk.h>
#include <norva/string.h>

#include <asm/irqflags.h>
#include <asm/linear_map.h>

namespace
{

// Being itself a power of two, the cap survives the rounding in printk_log_buf_len_option, and the
// result, 2147483648, still fits the u32 in new_log_buf_len.
constexpr u64 LOG_BUF_LEN_MAX = u64(1) << 31;
/* The descriptors a ring gets: one per this many text bytes. */
constexpr u32 LOG_BYTES_PER_RECORD = 32;
constexpr u32 META_BYTES_PER_RECORD = sizeof(prb_desc) + sizeof(printk_info);

constinit u32 new_log_buf_len;
constinit bool log_buf_replaced;
constinit bool printk_percpu_ready;
constinit printk_ringbuffer printk_rb_dynamic = {};
constinit char copy_text[PRB_RECORD_MAX];
constinit printk_info copy_info = {};

// Rounds down, and gives 0 for 0. For powers of two it is exact: 32768 gives 15.
u32 log2_of(u32 v)
{
	u32 n = 0;
	while (v >>= 1)
		n++;
	return n;
}

/* Copies one record into the new ring; the text space it takes there (0 when it could not). */
u32 copy_record(printk_ringbuffer *to, const prb_record *from)
{
	prb_writer_entry e;
	prb_record r = {
	    .info = nullptr, .text_buf = nullptr, .text_buf_size = from->info->text_len};
	if (!prb_reserve_record(&e, to, &r))
		return 0;
	if (r.text_buf_size)
		memcpy(r.text_buf, from->text_buf, r.text_buf_size);
	// The reservation has given the record its number in the new ring. Copying the whole info
	// would overwrite it with the old ring's number, so it is saved and put back.
	u64 seq = r.info->seq;
	*r.info = *from->info;
	r.info->seq = seq;
	u32 space = prb_entry_text_space(&e);
	prb_finalize_record(&e);
	return space;
}

void print_usage(void)
{
	u32 len = printk_log_buf_len();
	u32 meta = (len / LOG_BYTES_PER_RECORD) * META_BYTES_PER_RECORD;
	pr_info("log buffer data + meta data: %u + %zu = %zu bytes\n", len, size_t(meta),
		size_t(len) + meta);
}

void *early_alloc(size_t size)
{
	return memblock_alloc_try_nid(size, 4, 0, ALLOC_LIMIT_ACCESSIBLE, NUMA_NO_NODE);
}

void early_free(void *p, size_t size)
{
	if (p)
		(void)memblock_phys_free(__pa(p), size);
}

} // namespace

extern "C" {

int printk_log_buf_len_option(const char *value)
{
	if (!value)
		return -EINVAL;
	u64 size = memparse(value, nullptr);
	if (size > LOG_BUF_LEN_MAX) {
		pr_err("log_buf over 2G is not supported.\n");
		size = LOG_BUF_LEN_MAX;
	}
	if (!size)
		return 0;
	// Rounds up to a power of two, since prb_setup takes sizes as bit counts: 100000 becomes
	// 131072. A result no larger than the present ring is ignored, leaving an earlier request in
	// place.
	u64 pow = 1;
	while (pow < size)
		pow <<= 1;
	if (pow > printk_log_buf_len())
		new_log_buf_len = u32(pow);
	return 0;
}

bool printk_percpu_data_ready(void)
{
	return load_once(printk_percpu_ready);
}

void printk_setup_log_buf(void)
{
	store_once(printk_percpu_ready, true);
	if (log_buf_replaced || !new_log_buf_len) {
		print_usage();
		return;
	}
	u32 len = new_log_buf_len;
	// len is a power of two, so from 32 bytes up count is one too: 1048576 gives 32768
	// descriptors.
	u32 count = len / LOG_BYTES_PER_RECORD;
	if (!count) {
		pr_err("new_log_buf_len: %lu too small\n", (unsigned long)len);
		print_usage();
		return;
	}
	size_t desc_bytes = size_t(count) * sizeof(prb_desc);
	size_t info_bytes = size_t(count) * sizeof(printk_info);
	char *text = static_cast<char *>(early_alloc(len));
	if (!text) {
		pr_err("log_buf_len: %lu text bytes not available\n", (unsigned long)len);
		print_usage();
		return;
	}
	// If this or the next allocation fails, the earlier blocks are given back and prb is still
	// untouched, so logging goes on in the old ring.
	auto *descs = static_cast<prb_desc *>(early_alloc(desc_bytes));
	if (!descs) {
		pr_err("log_buf_len: %zu desc bytes not available\n", desc_bytes);
		early_free(text, len);
		print_usage();
		return;
	}
	auto *infos = static_cast<printk_info *>(early_alloc(info_bytes));
	if (!infos) {
		pr_err("log_buf_len: %zu info bytes not available\n", info_bytes);
		early_free(descs, desc_bytes);
		early_free(text, len);
		print_usage();
		return;
	}
	prb_setup(&printk_rb_dynamic, text, log2_of(len), descs, log2_of(count), infos);

	printk_ringbuffer *old = prb;
	u32 old_size = u32(1) << old->text_data_ring.size_bits;
	u32 free = old_size;
	prb_record r = {
	    .info = &copy_info, .text_buf = copy_text, .text_buf_size = sizeof(copy_text)};

	// With interrupts off, no ordinary interrupt handler on this processor can store a record
	// between the copy and the switch of prb. seq outlives the loop, so the second pass resumes
	// where this one stopped.
	unsigned long irq = arch_local_irq_save();
	u64 first = prb_first_readable_seq(old);
	u64 seq = first;
	while (prb_read_record(old, seq, &r)) {
		seq = copy_info.seq + 1;
		u32 used = copy_record(&printk_rb_dynamic, &r);
		free = used > free ? 0 : free - used;
	}
	prb = &printk_rb_dynamic;
	printk_console_rebase(first);
	log_buf_replaced = true;
	arch_local_irq_restore(irq);

	/* What arrived while the copy ran. */
	while (prb_read_record(old, seq, &r)) {
		seq = copy_info.seq + 1;
		(void)copy_record(&printk_rb_dynamic, &r);
	}
	// If the second pass stopped short, the gap is reported: seq 12 with end 15 means 3 messages.
	u64 end = prb_next_unread_seq(old);
	if (seq != end)
		pr_err("dropped %llu messages\n", (unsigned long long)(end - seq));
	print_usage();
	// The product is widened because free * 100 exceeds a u32 once free passes 42949672 bytes.
	// 98304 free of 131072 prints 75%.
	pr_info("early log buf free: %u(%u%%)\n", free, u32(u64(free) * 100 / old_size));
}
}
