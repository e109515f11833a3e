/*
 * Scatter lists and scatter tables: tables are built from chunks of at
 * most a given number of entries; every full chunk gives its last entry to
 * the chain, and the free walk relies on that to find each next chunk.
 */
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/*
 * The chunks of the plain tables. A full chunk is 4096 bytes; until the
 * page allocator is there, the general allocator hands out those too.
 */
scatterlist *sg_chunk_alloc(unsigned nents, gfp_mask gfp)
{
	// Keeps the multiplication from wrapping, which would yield a chunk smaller than asked for.
	if (nents > SIZE_MAX / sizeof(scatterlist))
		return nullptr;
	return static_cast<scatterlist *>(kmalloc(nents * sizeof(scatterlist), gfp));
}

void sg_chunk_free(scatterlist *sgl, unsigned nents)
{
	kfree(sgl);
}

} // namespace

extern "C" {

// nents must be at least 1, because the end mark goes on entry nents - 1. Zeroing also leaves each
// page pointer null, which the free walks use to tell unfilled entries.
void sg_init_table(scatterlist *sgl, unsigned nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buffer, u32 length)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buffer), length,
		    u32(reinterpret_cast<uintptr_t>(buffer) % PAGE_SIZE));
}

int sg_nents(scatterlist *sg)
{
	int n = 0;
	for (; sg; sg = sg_next_entry(sg))
		n++;
	return n;
}

// Counts the entries needed to cover len bytes: with two entries of 4096 bytes, 5000 needs both. A
// list shorter than len gives -EINVAL.
int sg_nents_for_len(scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	u64 total = 0;
	int n = 0;
	for (; sg; sg = sg_next_entry(sg)) {
		n++;
		total += sg->length;
		if (total >= len)
			return n;
	}
	return -EINVAL;
}

/* The entry nents - 1 steps on must be the list's last. */
scatterlist *sg_last(scatterlist *sgl, unsigned nents)
{
	scatterlist *ret = nullptr;
	for (unsigned k = 0; k < nents && sgl; k++, sgl = sg_next_entry(sgl))
		ret = sgl;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

// With max_ents 128, 300 entries become chunks of 128, 128 and 46: the first two carry 127 entries
// and a chain link each, and 127 + 127 + 46 = 300. max_ents must be at least 2 when chaining is
// needed, or a chunk would carry no entries. After -ENOMEM the table holds the chunks built so
// far, and the caller has to free them.
int sg_table_alloc_chunks(sg_table *table, unsigned nents, unsigned max_ents,
			  scatterlist *first_chunk, unsigned nents_first_chunk, gfp_mask gfp,
			  sg_chunk_alloc_fn alloc_fn)
{
	*table = sg_table{};
	if (!nents)
		return -EINVAL;
	unsigned curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned prv_max = 0;
	scatterlist *prv = nullptr;
	unsigned left = nents;
	while (left) {
		unsigned alloc_size = left, sg_size = left;
		if (alloc_size > curr_max) {
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		}
		scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp);
		}
		if (!sg) {
			/* Count the dangling chain entry, so that the free walk reaches it. */
			if (prv)
				table->nents = ++table->orig_nents;
			return -ENOMEM;
		}
		left -= sg_size;
		sg_init_table(sg, alloc_size);
		table->orig_nents += sg_size;
		table->nents = table->orig_nents;
		if (prv)
			sg_chain_to(prv, prv_max, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
		// The first chunk may have its own size, so the position of its chain slot is remembered
		// for the next round.
		prv_max = curr_max;
		curr_max = max_ents;
	}
	return 0;
}

// Repeats the size arithmetic of sg_table_alloc_chunks, so max_ents and nents_first_chunk must be
// the values used there. num_ents counts entries without chain links.
void sg_table_free_chunks(sg_table *table, unsigned max_ents, unsigned nents_first_chunk,
			  sg_chunk_free_fn free_fn, unsigned num_ents)
{
	scatterlist *sgl = table->sgl;
	if (!sgl)
		return;
	while (num_ents) {
		unsigned curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
		unsigned alloc_size = num_ents, sg_size = num_ents;
		scatterlist *next = nullptr;
		if (alloc_size > curr_max) {
			// The link sits in the chunk's last entry and has to be read before the chunk is
			// freed.
			next = sg_chain_ptr(&sgl[curr_max - 1]);
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		}
		num_ents -= sg_size;
		if (nents_first_chunk)
			nents_first_chunk = 0; /* the caller's own chunk */
		else
			free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

int sg_table_alloc(sg_table *table, unsigned nents, gfp_mask gfp)
{
	int err =
	    sg_table_alloc_chunks(table, nents, sg_chunk_entries, nullptr, 0, gfp, sg_chunk_alloc);
	// Frees a partly built table. If no chunk was allocated, sgl is null and the call does
	// nothing.
	if (err)
		sg_table_free(table);
	return err;
}

void sg_table_free(sg_table *table)
{
	sg_table_free_chunks(table, sg_chunk_entries, 0, sg_chunk_free, table->orig_nents);
}

void sg_append_table_free(sg_append_table *append)
{
	// Uses total_nents rather than orig_nents, because an append table can have allocated entries
	// that are not filled yet.
	sg_table_free_chunks(&append->sgt, sg_chunk_entries, 0, sg_chunk_free, append->total_nents);
	append->prv = nullptr;
	append->total_nents = 0;
}

// Adds pages to a table over several calls. left_pages says how many pages are still to come; 0
// ends the list. On -ENOMEM, arrays linked so far stay in the table and are counted in
// total_nents, so sg_append_table_free releases them.
int sg_append_pages(sg_append_table *append, page **pages, unsigned n_pages, unsigned offset,
		    unsigned long size, unsigned max_segment, unsigned left_pages, gfp_mask gfp)
{
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;
	// Rounded down so that a piece is cut only between pages: 10000 becomes 8192 with 4096-byte
	// pages.
	max_segment &= ~u32(PAGE_SIZE - 1);

	scatterlist *prv = append->prv;
	u32 prv_len = 0;
	if (prv) {
		if (WARN_ON(offset))
			return -EINVAL;
		/* Whole pages continue the last entry only when it ends on a page boundary. */
		prv_len = prv->length;
		u32 end = prv->offset + prv->length;
		page *next = sg_page(prv) + end / PAGE_SIZE;
		while (n_pages && end % PAGE_SIZE == 0 && pages[0] == next &&
		       prv->length + PAGE_SIZE <= max_segment) {
			u32 piece = u32(min<unsigned long>(size, PAGE_SIZE));
			prv->length += piece;
			end += piece;
			size -= piece;
			pages++;
			n_pages--;
			next++;
		}
		if (!n_pages)
			goto out;
	}

	{
		/* A page starts a new piece when it is not adjacent or the run reaches max_segment.
		 */
		auto piece_end = [&](unsigned first) {
			// run counts the bytes before page i. With max_segment at two pages it reaches the
			// limit at the third page, so each piece has two.
			unsigned long run = 0;
			unsigned i = first + 1;
			for (; i < n_pages; i++) {
				run += PAGE_SIZE;
				if (run >= max_segment || pages[i] != pages[i - 1] + 1)
					break;
			}
			return i;
		};
		unsigned pieces = 0;
		for (unsigned at = 0; at < n_pages; at = piece_end(at))
			pieces++;

		scatterlist *cur = prv;
		unsigned added = 0;
		for (unsigned at = 0; at < n_pages;) {
			unsigned end_page = piece_end(at);
			// Counts later pages as one entry each, the most they can need.
			unsigned long needed = pieces - added + left_pages;
			/* A list already ended (no pages were announced) takes no more. */
			if (WARN_ON(cur && sg_is_last(cur)))
				return -EINVAL;
			scatterlist *sg = cur ? cur + 1 : nullptr;
			// The last slot of an array may hold data only if a single entry is still needed;
			// otherwise it becomes the chain link.
			if (!sg || (sg_is_last(sg) && needed > 1)) {
				/* A fresh array: chained from the slot we stand on, or the table's
				 * first. */
				unsigned nents =
				    unsigned(min<unsigned long>(needed, sg_chunk_entries));
				scatterlist *chunk = sg_chunk_alloc(nents, gfp);
				if (!chunk) {
					if (prv)
						prv->length = prv_len;
					return -ENOMEM;
				}
				sg_init_table(chunk, nents);
				if (sg) {
					sg_chain_to(sg, 1, chunk);
					// The slot turned into a link was counted before, so it is taken off. For 300
					// pieces and arrays of 128, this gives 128 + 127 + 45 = 300.
					append->total_nents += nents - 1;
				} else {
					append->sgt.sgl = chunk;
					append->total_nents = nents;
				}
				sg = chunk;
			}
			u32 len =
			    u32(min<unsigned long>(size, (end_page - at) * PAGE_SIZE - offset));
			sg_set_page(sg, pages[at], len, offset);
			size -= len;
			// Only the very first piece starts inside a page.
			offset = 0;
			added++;
			cur = sg;
			at = end_page;
		}
		append->sgt.nents += added;
		append->sgt.orig_nents = append->sgt.nents;
		append->prv = cur;
	}
out:
	if (!left_pages)
		sg_mark_end(append->prv);
	return 0;
}

int sg_table_from_pages(sg_table *table, page **pages, unsigned n_pages, unsigned offset,
			unsigned long size, unsigned max_segment, gfp_mask gfp)
{
	sg_append_table append = {};
	int err = sg_append_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp);
	if (err) {
		sg_append_table_free(&append);
		return err;
	}
	table->sgl = append.sgt.sgl;
	table->nents = append.sgt.nents;
	table->orig_nents = append.sgt.orig_nents;
	// With no pages left to come the arrays are sized exactly, so the two counts agree.
	// sg_table_free relies on that, as it walks by orig_nents.
	WARN_ON(append.total_nents != append.sgt.orig_nents);
	return 0;
}
scatterlist *sgl_alloc_pages(u64 length, unsigned order, bool chainable, gfp_mask gfp,
			     unsigned *nent_p)
{
	u64 element = u64(PAGE_SIZE) << order;
	// Keeps each piece within the 32-bit entry length.
	if (length >= (1ull << 32))
		return nullptr;
	u64 nent = (length + element - 1) / element;
	// The spare entry gives the caller a slot to chain another list; it is not included in
	// *nent_p. With 4096-byte pages and order 0, 10000 bytes need 3 entries, or 4 when chainable.
	u64 nalloc = nent + (chainable ? 1 : 0);
	if (nalloc == 0 || nalloc > U32_MAX)
		return nullptr;

	auto *sgl = static_cast<scatterlist *>(
	    kmalloc(size_t(nalloc) * sizeof(scatterlist), gfp & ~__GFP_DMA));
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, unsigned(nalloc));
	for (scatterlist *sg = sgl; length; sg = sg_next_entry(sg)) {
		u32 piece = u32(min<u64>(length, element));
		page *pg = alloc_pages(gfp, order);
		if (!pg) {
			// Entries not reached yet have a null page and are skipped by the free walk.
			sgl_free_pages(sgl, order);
			return nullptr;
		}
		sg_set_page(sg, pg, piece, 0);
		length -= piece;
	}
	if (nent_p)
		*nent_p = unsigned(nent);
	return sgl;
}

scatterlist *sgl_alloc(u64 length, gfp_mask gfp, unsigned *nent_p)
{
	return sgl_alloc_pages(length, 0, false, gfp, nent_p);
}

// Frees the pages of the first n entries and then the array at sgl. The limit keeps the walk from
// going on into a list chained behind this one. order must match the allocation.
void sgl_free_pages_n(scatterlist *sgl, int n, unsigned order)
{
	int i = 0;
	for (scatterlist *sg = sgl; sg && i < n; sg = sg_next_entry(sg), i++)
		if (sg_page(sg))
			__free_pages(sg_page(sg), order);
	kfree(sgl);
}

void sgl_free_pages(scatterlist *sgl, unsigned order)
{
	sgl_free_pages_n(sgl, INT_MAX, order);
}

void sgl_free(scatterlist *sgl)
{
	sgl_free_pages(sgl, 0);
}
}
