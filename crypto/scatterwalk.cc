/*
 * Scatter-list walks and copies. A piece never crosses an entry and is
 * capped at 4096 bytes (cipher walks do a step's work with preemption
 * off); the list-to-list copy has no cap. Written destination pages lose
 * their data-cache-clean mark, so that instruction-cache coherence is
 * redone before such a page is executed.
 */
#include <norva/crypto/scatterwalk.h>
#include <norva/mm.h>
#include <norva/string.h>

namespace
{

// The offset counts from the start of the entry's page, not from the start of its data, so callers
// pass values that already include sg->offset.
u8 *entry_address(const scatterlist *sg, u32 offset)
{
	return static_cast<u8 *>(page_address(sg_page(sg))) + offset;
}

} // namespace

extern "C" {

// Clears the mark page by page, from the page holding the first byte to the one holding the last.
// With 4096-byte pages, 16 bytes written at page offset 4090 end at 4105, so two pages are marked.
void crypto_pages_written(const void *addr, size_t n)
{
	// With n at zero, last would be the byte before addr, and a page that received no data could
	// still be marked.
	if (!n)
		return;
	uintptr_t first = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t(PAGE_SIZE - 1);
	uintptr_t last = reinterpret_cast<uintptr_t>(addr) + n - 1;
	for (uintptr_t a = first; a <= last; a += PAGE_SIZE)
		folio_clear_flag(page_folio(virt_to_page(reinterpret_cast<void *>(a))), PG_arch_1);
}

void scatterwalk_start(scatter_walk_state *walk, scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
	walk->addr = nullptr;
}

void scatterwalk_start_at_pos(scatter_walk_state *walk, scatterlist *sg, u32 pos)
{
	// A pos equal to the entry's length stops at the end of this entry; scatterwalk_clamp moves on
	// once bytes are wanted. A start at the very end of the list thus does not step past its last
	// entry.
	while (pos > sg->length) {
		pos -= sg->length;
		sg = sg_next_entry(sg);
	}
	walk->sg = sg;
	walk->offset = sg->offset + pos;
	walk->addr = nullptr;
}

// Call this before scatterwalk_map, since this is where a walk leaves a finished entry. With 5000
// bytes wanted and 6000 left in the entry it grants 4096; with 100 left it grants 100.
u32 scatterwalk_clamp(scatter_walk_state *walk, u32 wanted)
{
	if (walk->offset >= walk->sg->offset + walk->sg->length) {
		walk->sg = sg_next_entry(walk->sg);
		walk->offset = walk->sg->offset;
	}
	u32 left = walk->sg->offset + walk->sg->length - walk->offset;
	u32 n = wanted < SCATTERWALK_PIECE_MAX ? wanted : SCATTERWALK_PIECE_MAX;
	return n < left ? n : left;
}

void *scatterwalk_map(scatter_walk_state *walk)
{
	walk->addr = entry_address(walk->sg, walk->offset);
	return walk->addr;
}

void scatterwalk_advance(scatter_walk_state *walk, u32 n)
{
	walk->offset += n;
}

void scatterwalk_done_dst(scatter_walk_state *walk, u32 n)
{
	// The mark is cleared before the advance because the address is computed from the walk's
	// offset, which must still point at the first byte written.
	crypto_pages_written(entry_address(walk->sg, walk->offset), n);
	scatterwalk_advance(walk, n);
}

void scatterwalk_copy_from(scatter_walk_state *walk, void *buf, size_t n)
{
	u8 *p = static_cast<u8 *>(buf);
	while (n) {
		// Cutting to the largest u32 first matters for huge counts: 0x100000000 cast directly
		// would become 0 and the loop would make no progress.
		u32 piece = scatterwalk_clamp(walk, n > 0xffffffffu ? 0xffffffffu : u32(n));
		memcpy(p, scatterwalk_map(walk), piece);
		scatterwalk_advance(walk, piece);
		p += piece;
		n -= piece;
	}
}

void scatterwalk_copy_to(scatter_walk_state *walk, const void *buf, size_t n)
{
	const u8 *p = static_cast<const u8 *>(buf);
	while (n) {
		u32 piece = scatterwalk_clamp(walk, n > 0xffffffffu ? 0xffffffffu : u32(n));
		memcpy(scatterwalk_map(walk), p, piece);
		scatterwalk_done_dst(walk, piece);
		p += piece;
		n -= piece;
	}
}

void memcpy_from_sglist(void *buf, scatterlist *sg, size_t start, size_t n)
{
	if (!n)
		return;
	scatter_walk_state walk;
	scatterwalk_start_at_pos(&walk, sg, u32(start));
	scatterwalk_copy_from(&walk, buf, n);
}

void memcpy_to_sglist(scatterlist *sg, size_t start, const void *buf, size_t n)
{
	if (!n)
		return;
	scatter_walk_state walk;
	scatterwalk_start_at_pos(&walk, sg, u32(start));
	scatterwalk_copy_to(&walk, buf, n);
}

void memcpy_sglist(scatterlist *dst, scatterlist *src, size_t n)
{
	if (!n)
		return;
	u32 soff = src->offset, doff = dst->offset;
	for (;;) {
		size_t len = src->offset + src->length - soff;
		size_t dleft = dst->offset + dst->length - doff;
		if (dleft < len)
			len = dleft;
		if (n < len)
			len = n;
		u8 *s = entry_address(src, soff), *d = entry_address(dst, doff);
		/* The same bytes: an in-place user, nothing to copy. */
		if (s != d) {
			memcpy(d, s, len);
			crypto_pages_written(d, len);
		}
		n -= len;
		// Leaving before the cursors move means that a list ending exactly at n is not asked for a
		// further entry.
		if (!n)
			return;
		soff += u32(len);
		doff += u32(len);
		if (soff >= src->offset + src->length) {
			src = sg_next_entry(src);
			soff = src->offset;
		}
		if (doff >= dst->offset + dst->length) {
			dst = sg_next_entry(dst);
			doff = dst->offset;
		}
	}
}

// Gives a list that begins len bytes into sg, without copying data. If len falls on an entry
// boundary, that entry itself is returned and dst stays unused. Otherwise, with entries of 100 and
// 50 bytes and len 30, dst[0] covers the last 70 bytes of the first and dst[1] chains to the
// second. The caller must keep dst alive as long as the result is in use.
scatterlist *scatterwalk_ffwd(scatterlist dst[2], scatterlist *sg, size_t len)
{
	for (;;) {
		if (!len)
			return sg;
		if (sg->length > len)
			break;
		len -= sg->length;
		sg = sg_next_entry(sg);
	}
	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(sg), u32(sg->length - len), u32(sg->offset + len));
	scatterlist *rest = sg_next_entry(sg);
	if (rest)
		sg_chain_to(dst, 2, rest);
	else
		sg_mark_end(dst);
	return dst;
}
}
