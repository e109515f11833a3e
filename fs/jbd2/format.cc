/*
 * The journal area's format helpers: tag sizes and fields, the limits a
 * super block implies, and the checksums (CRC-32C from the journal's seed
 * for tails, commit blocks and logged copies; the super block's own from
 * 0xFFFFFFFF).
 */
#include "jbd2_internal.h"

#include <norva/crc32c.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/string.h>

namespace
{

// Picks the smallest order that fits: with 4096-byte pages, 1024 bytes give 0 and 16384 give 2.
unsigned copy_order(u32 size)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

} // namespace

extern "C" {

// Outside checksum v3 the size starts from the 12-byte tag, gains 2 bytes for v2 and loses the
// 4-byte high word without 64-bit block numbers: v2 alone gives 12 + 2 - 4 = 10.
u32 jbd2_tag_size(const jbd2_journal *j)
{
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V3))
		return sizeof(jbd2_disk_block_tag3);
	u32 size = sizeof(jbd2_disk_block_tag);
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V2))
		size += 2;
	if (!jbd2_has_incompat(j, JBD2_INCOMPAT_64BIT))
		size -= 4;
	return size;
}

u64 jbd2_tag_block(const jbd2_journal *j, const void *tag)
{
	/* Both tag layouts keep the low word at 0 and the high word at 8. */
	const auto *t = static_cast<const jbd2_disk_block_tag3 *>(tag);
	u64 block = be32_to_cpu(t->block_low);
	// Without this feature a tag can end at byte 8, so the bytes at offset 8 may belong to
	// whatever follows it.
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_64BIT))
		block |= u64(be32_to_cpu(t->block_high)) << 32;
	return block;
}

u32 jbd2_tag_flags(const jbd2_journal *j, const void *tag)
{
	if (jbd2_has_incompat(j, JBD2_INCOMPAT_CSUM_V3))
		return be32_to_cpu(static_cast<const jbd2_disk_block_tag3 *>(tag)->flags) & 0xffff;
	return be16_to_cpu(static_cast<const jbd2_disk_block_tag *>(tag)->flags);
}

// The results depend on the features, the block size and the fast-commit buffers, so they go stale
// when one of these changes. For 1024 blocks of 1024 bytes without features: (1024 - 16) / 4 = 252
// revokes, 1024 / 3 = 341 buffers, (1024 - 44) / 8 = 122 tags, and 341 / 122 rounded up, plus 1,
// is 4 blocks of overhead.
void jbd2_limits_compute(jbd2_journal *j)
{
	bool csum = jbd2_has_csum_v2v3(j);
	j->revoke_per_block = int((j->block_size - (csum ? 20 : 16)) / jbd2_record_size(j));
	u32 fc = j->fc_wbuf ? j->fc_wbuf_size : 0;
	j->max_tx_buffers = int((j->total_len - fc) / 3);
	u32 tags = (j->block_size - (csum ? 48 : 44)) / jbd2_tag_size(j);
	j->tx_overhead = int((u32(j->max_tx_buffers) + tags - 1) / tags) + 1;
}

u32 jbd2_seed_compute(const jbd2_disk_super *sb)
{
	return crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
}

u32 jbd2_sb_csum(const jbd2_disk_super *sb)
{
	// The checksum counts its own field as zero; clearing it in a copy leaves the caller's super
	// block unchanged.
	jbd2_disk_super copy;
	memcpy(&copy, sb, sizeof(copy));
	copy.checksum = cpu_to_be32(0);
	return crc32c(0xFFFFFFFFu, &copy, sizeof(copy));
}

void jbd2_block_tail_set(const jbd2_journal *j, void *block)
{
	if (!jbd2_has_csum_v2v3(j))
		return;
	auto *tail = reinterpret_cast<jbd2_disk_block_tail *>(
	    static_cast<u8 *>(block) + j->block_size - sizeof(jbd2_disk_block_tail));
	// The sum covers the whole block with this field as zero, so the rest of the block must be
	// final by now.
	tail->checksum = cpu_to_be32(0);
	tail->checksum = cpu_to_be32(crc32c(j->csum_seed, block, j->block_size));
}

bool jbd2_block_tail_verify(const jbd2_journal *j, const void *block)
{
	if (!jbd2_has_csum_v2v3(j))
		return true;
	const u8 *b = static_cast<const u8 *>(block);
	u32 tail_at = j->block_size - sizeof(jbd2_disk_block_tail);
	u32 stored = get_unaligned_be32(b + tail_at);
	static constexpr u8 zero[4] = {};
	// Repeats the sum of jbd2_block_tail_set without writing to the block, by feeding four zero
	// bytes in place of the stored field.
	u32 crc = crc32c(j->csum_seed, b, tail_at);
	crc = crc32c(crc, zero, sizeof(zero));
	return crc == stored;
}

u32 jbd2_commit_csum(const jbd2_journal *j, const void *block)
{
	const u8 *b = static_cast<const u8 *>(block);
	constexpr u32 at = __builtin_offsetof(jbd2_disk_commit_header, checksum);
	static constexpr u8 zero[4] = {};
	u32 crc = crc32c(j->csum_seed, b, at);
	crc = crc32c(crc, zero, sizeof(zero));
	return crc32c(crc, b + at + 4, j->block_size - at - 4);
}

// The sequence number is summed first, so the same data logged under another ID gets a different
// checksum.
u32 jbd2_logged_block_csum(const jbd2_journal *j, u32 tid, const void *data)
{
	be32 seq = cpu_to_be32(tid);
	u32 crc = crc32c(j->csum_seed, &seq, sizeof(seq));
	return crc32c(crc, data, j->block_size);
}

char *jbd2_block_copy_alloc(u32 size, gfp_mask gfp)
{
	page *p = alloc_pages(gfp, copy_order(size));
	return p ? static_cast<char *>(page_address(p)) : nullptr;
}

// The size must be the one given to jbd2_block_copy_alloc, because the order is worked out from it
// again. A null pointer is ignored.
void jbd2_block_copy_free(char *data, u32 size)
{
	if (data)
		__free_pages(virt_to_page(data), copy_order(size));
}
}
