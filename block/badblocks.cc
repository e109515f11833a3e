/*
 * Bad-block lists: set, clear, check and show over a sorted table of
 * non-overlapping entries of at most 512 sectors. Writers change the table
 * inside the list's sequence count with interrupts off; readers retry
 * their pass when a writer came between.
 */
#include <norva/badblocks.h>
#include <norva/errno.h>
#include <asm/irqflags.h>
#include <norva/kernel.h>
#include <norva/preempt.h>
#include <norva/scanf.h>
#include <norva/sprintf.h>
#include <norva/string.h>

namespace
{

// The end is exclusive: start 8 and length 4 give 12, which is also where a touching neighbour
// starts.
u64 entry_end(u64 e)
{
	return BADBLOCK_START(e) + BADBLOCK_LEN(e);
}

/* The last entry whose start is not above sector, or -1. */
int entry_before(const badblock_list *bb, u64 sector)
{
	// Binary search that remembers the last match. With starts 10, 20, 30 and sector 25 it returns
	// index 1. That entry may end before the sector, so callers must still check its end.
	int lo = 0, hi = bb->count - 1, found = -1;
	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		if (BADBLOCK_START(bb->entries[mid]) <= sector) {
			found = mid;
			lo = mid + 1;
		} else {
			hi = mid - 1;
		}
	}
	return found;
}

// Callers pick the index that keeps the table sorted; at may equal count, which appends. A full
// table is left unchanged.
bool insert_at(badblock_list *bb, int at, u64 entry)
{
	if (bb->count >= BADBLOCK_MAX_ENTRIES)
		return false;
	memmove(&bb->entries[at + 1], &bb->entries[at], size_t(bb->count - at) * sizeof(u64));
	bb->entries[at] = entry;
	bb->count++;
	return true;
}

void remove_at(badblock_list *bb, int at)
{
	memmove(&bb->entries[at], &bb->entries[at + 1], size_t(bb->count - at - 1) * sizeof(u64));
	bb->count--;
}

/* Neighbours that touch, agree on the acknowledgement and fit in one entry become one. */
void merge_neighbours(badblock_list *bb)
{
	// After a merge i stays, so the grown entry is tried against its new neighbour: touching
	// entries of 100, 100 and 100 sectors with equal acknowledgement become one of 300 in a single
	// pass.
	for (int i = 0; i + 1 < bb->count;) {
		u64 a = bb->entries[i], b = bb->entries[i + 1];
		if (entry_end(a) == BADBLOCK_START(b) && BADBLOCK_ACKED(a) == BADBLOCK_ACKED(b) &&
		    BADBLOCK_LEN(a) + BADBLOCK_LEN(b) <= BADBLOCK_MAX_LEN) {
			bb->entries[i] =
			    BADBLOCK_MAKE(BADBLOCK_START(a), BADBLOCK_LEN(a) + BADBLOCK_LEN(b),
					  BADBLOCK_ACKED(a));
			remove_at(bb, i + 1);
		} else {
			i++;
		}
	}
}

void recompute_unacked(badblock_list *bb)
{
	bb->has_unacked = 0;
	for (int i = 0; i < bb->count; i++) {
		if (!BADBLOCK_ACKED(bb->entries[i]))
			bb->has_unacked = 1;
	}
}

/* One writer pass: interrupts off, the sequence count odd. */
struct write_section {
	badblock_list *bb;
	unsigned long flags;
	explicit write_section(badblock_list *list) : bb(list)
	{
		flags = arch_local_irq_save();
		seqcount_write_begin(&bb->seq);
	}
	~write_section()
	{
		// The count is made even before interrupts come back. The other way round, a reader in an
		// interrupt on this CPU could wait on an odd count that nobody can finish.
		seqcount_write_end(&bb->seq);
		arch_local_irq_restore(flags);
	}
};

/* Records [cur, end) in blocks: whether all of it is recorded. */
bool set_blocks(badblock_list *bb, u64 cur, u64 end, bool ack, bool *changed)
{
	// Each pass deals with one stretch starting at cur, either inside an entry or in a gap, and
	// moves cur past it. When the table is full it returns false, and what earlier passes recorded
	// stays.
	while (cur < end) {
		int i = entry_before(bb, cur);
		u64 next_start = i + 1 < bb->count ? BADBLOCK_START(bb->entries[i + 1]) : ~0ull;
		if (i >= 0 && cur < entry_end(bb->entries[i])) {
			u64 e = bb->entries[i];
			u64 upto = min(end, entry_end(e));
			if (BADBLOCK_ACKED(e) || !ack) {
				/* Already recorded, or an acknowledged entry a new unacknowledged
				 * one leaves as it is. */
				cur = upto;
				continue;
			}
			/* An unacknowledged entry: its overlapped part becomes acknowledged. */
			u64 head = cur - BADBLOCK_START(e), tail = entry_end(e) - upto;
			// Acknowledging [120, 150) inside [100, 200) gives head 20, tail 50 and three pieces,
			// so two more entries. Room for all of them is checked before the first change, which
			// is why the results of insert_at can be ignored.
			int pieces = 1 + (head ? 1 : 0) + (tail ? 1 : 0);
			if (bb->count + pieces - 1 > BADBLOCK_MAX_ENTRIES)
				return false;
			int at = i;
			if (head) {
				// at moves past the head, so the acknowledged piece lands behind it and the tail
				// behind that.
				bb->entries[at++] = BADBLOCK_MAKE(BADBLOCK_START(e), head, false);
				(void)insert_at(bb, at, BADBLOCK_MAKE(cur, upto - cur, true));
			} else {
				bb->entries[at] = BADBLOCK_MAKE(cur, upto - cur, true);
			}
			if (tail)
				(void)insert_at(bb, at + 1, BADBLOCK_MAKE(upto, tail, false));
			*changed = true;
			cur = upto;
			continue;
		}
		// The gap ends where the next entry starts; the sectors from there on are left to the next
		// pass.
		u64 limit = min(end, next_start);
		if (i >= 0) {
			u64 e = bb->entries[i];
			if (entry_end(e) == cur && BADBLOCK_ACKED(e) == ack &&
			    BADBLOCK_LEN(e) < BADBLOCK_MAX_LEN) {
				// An entry of 500 sectors that should take 40 more grows by 12 to the limit of
				// 512, and the next pass puts the other 28 in a new entry.
				u64 grow =
				    min(limit - cur, u64(BADBLOCK_MAX_LEN - BADBLOCK_LEN(e)));
				bb->entries[i] =
				    BADBLOCK_MAKE(BADBLOCK_START(e), BADBLOCK_LEN(e) + grow, ack);
				*changed = true;
				cur += grow;
				continue;
			}
		}
		// A long range is split: 1200 sectors in an empty table become entries of 512, 512 and
		// 176.
		u64 len = min(limit - cur, u64(BADBLOCK_MAX_LEN));
		if (!insert_at(bb, i + 1, BADBLOCK_MAKE(cur, len, ack)))
			return false;
		*changed = true;
		cur += len;
	}
	return true;
}

} // namespace

extern "C" {

int badblock_check(badblock_list *bb, u64 first, u64 sectors, u64 *bad_first, u64 *bad_len)
{
	// A negative shift turns the list off, so nothing is reported as bad.
	if (bb->shift < 0 || !sectors)
		return 0;
	u64 start = first >> bb->shift;
	// The range is widened to whole blocks. With shift 3, sectors 5 to 10 give start 0 and end 18
	// >> 3 = 2, so blocks 0 and 1 are checked.
	u64 end = (first + sectors + (1ull << bb->shift) - 1) >> bb->shift;
	int rv;
	u32 seq;
	do {
		seq = seqcount_read_begin(&bb->seq);
		// Reset on each try, since a pass that a writer disturbed counts for nothing. Such a pass
		// may have written *bad_first and *bad_len, so they mean something only when the result is
		// not 0.
		rv = 0;
		int i = entry_before(bb, start);
		// Begins with the entry before start because that one may reach into the range.
		for (i = i < 0 ? 0 : i; i < bb->count; i++) {
			u64 e = bb->entries[i];
			if (BADBLOCK_START(e) >= end)
				break;
			if (entry_end(e) <= start)
				continue;
			// rv is still 0 only at the first overlap, so the reported range is that of the lowest
			// entry.
			if (rv == 0) {
				*bad_first = BADBLOCK_START(e) << bb->shift;
				*bad_len = u64(BADBLOCK_LEN(e)) << bb->shift;
			}
			// One unacknowledged entry makes the result -1, and later acknowledged ones do not
			// change it back.
			if (!BADBLOCK_ACKED(e))
				rv = -1;
			else if (rv == 0)
				rv = 1;
		}
	} while (seqcount_read_retry(&bb->seq, seq));
	return rv;
}

bool badblock_set(badblock_list *bb, u64 first, u64 sectors, bool acknowledged)
{
	if (bb->shift < 0 || !sectors)
		return false;
	u64 start = first >> bb->shift;
	u64 end = (first + sectors + (1ull << bb->shift) - 1) >> bb->shift;
	bool changed = false, whole;
	{
		write_section ws(bb);
		whole = set_blocks(bb, start, end, acknowledged, &changed);
		// Acknowledging a range piece by piece leaves touching entries, which are joined here to
		// free table space.
		merge_neighbours(bb);
		if (changed) {
			bb->changed = 1;
			// An acknowledgement may have removed the last unacknowledged entry, so the table is
			// scanned again; a new unacknowledged entry settles the flag without a scan.
			if (acknowledged)
				recompute_unacked(bb);
			else
				bb->has_unacked = 1;
		}
	}
	return whole;
}

bool badblock_clear(badblock_list *bb, u64 first, u64 sectors)
{
	if (bb->shift < 0 || !sectors)
		return false;
	/* Only whole blocks inside the range are cleared. */
	u64 start = (first + (1ull << bb->shift) - 1) >> bb->shift;
	// Rounding goes inwards here, the opposite of setting. With shift 3, sectors 5 to 24 give
	// start 1 and end 3, so only blocks 1 and 2 are cleared.
	u64 end = (first + sectors) >> bb->shift;
	if (start >= end)
		return false;
	bool removed = false;
	write_section ws(bb);
	for (int i = 0; i < bb->count;) {
		u64 e = bb->entries[i], es = BADBLOCK_START(e), ee = entry_end(e);
		bool ack = BADBLOCK_ACKED(e);
		if (ee <= start || es >= end) {
			i++;
			continue;
		}
		// i does not move, because the following entry has slid into this place.
		if (es >= start && ee <= end) {
			remove_at(bb, i);
			removed = true;
			continue;
		}
		// Clearing [40, 60) out of [0, 100) leaves [0, 40) and [60, 100), which takes one more
		// entry. In a full table the entry stays whole.
		if (es < start && ee > end) {
			if (bb->count >= BADBLOCK_MAX_ENTRIES) {
				i++;
				continue;
			}
			bb->entries[i] = BADBLOCK_MAKE(es, start - es, ack);
			(void)insert_at(bb, i + 1, BADBLOCK_MAKE(end, ee - end, ack));
			removed = true;
			i += 2;
			continue;
		}
		// One side is left: clearing [40, 60) cuts [0, 50) to [0, 40) and [50, 100) to [60, 100).
		if (es < start)
			bb->entries[i] = BADBLOCK_MAKE(es, start - es, ack);
		else
			bb->entries[i] = BADBLOCK_MAKE(end, ee - end, ack);
		removed = true;
		i++;
	}
	if (removed) {
		recompute_unacked(bb);
		bb->changed = 1;
	}
	return removed;
}

size_t badblock_show(badblock_list *bb, char *page, bool unacked_only)
{
	if (bb->shift < 0)
		return 0;
	size_t len;
	u32 seq;
	do {
		// A retry starts again at the top of page and overwrites the lines of the abandoned pass.
		seq = seqcount_read_begin(&bb->seq);
		len = 0;
		bool printed = false;
		for (int i = 0; i < bb->count; i++) {
			u64 e = bb->entries[i];
			if (unacked_only && BADBLOCK_ACKED(e))
				continue;
			char line[48];
			int n = snprintf(line, sizeof(line), "%llu %u\n",
					 (unsigned long long)(BADBLOCK_START(e) << bb->shift),
					 BADBLOCK_LEN(e) << bb->shift);
			// Only whole lines are written, up to 4096 bytes, which page must have room for. No
			// terminating zero is added.
			if (len + size_t(n) > 4096)
				break;
			memcpy(page + len, line, size_t(n));
			len += size_t(n);
			printed = true;
		}
		if (unacked_only && !printed)
			bb->has_unacked = 0;
	} while (seqcount_read_retry(&bb->seq, seq));
	return len;
}

long badblock_store(badblock_list *bb, const char *text, size_t len)
{
	if (!bb)
		return -ENXIO;
	unsigned long long first;
	int length;
	char extra;
	// The third field catches what follows the length: "128 8" and "128 8\n" are accepted, "128
	// 8x" is not.
	int fields = sscanf(text, "%llu %d%c", &first, &length, &extra);
	if (fields == 3 && extra != '\n')
		return -EINVAL;
	if ((fields != 2 && fields != 3) || length < 1)
		return -EINVAL;
	// badblock_set is also false for a list that is turned off, so that case returns -ENOSPC just
	// as a full table does.
	if (!badblock_set(bb, first, u64(length), true))
		return -ENOSPC;
	return long(len);
}
}
