/*
 * Scalable bitmaps and bitmap queues. Bits are set and cleared with atomic
 * word operations; folding a word's deferred-cleared bits back runs with
 * interrupts off; the wake-up count advances by compare-and-exchange so
 * that exactly one releaser wakes each batch.
 */
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <norva/bitmap.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/percpu.h>
#include <norva/random.h>
#include <norva/sbitmap.h>
#include <norva/slab.h>

namespace
{

// Hands out small integers from an array of 32-bit words and lets tasks sleep until some are
// released. A bit is in use when it is set in a word's `word` mask and not in its `cleared` mask.
// A single get starts at the per-CPU hint, walks the words and folds `cleared` back once a word
// has nothing left. A release sets the bit in `cleared` and then counts towards a wake batch, but
// only while ws_active shows a waiter. Waiters therefore have to register with the queue before
// they sleep, and deregister afterwards.
inline volatile u32 *word_ptr(unsigned long *w)
{
	return reinterpret_cast<volatile u32 *>(w);
}

/* Atomically ORs mask into the word; returns the value before. */
inline unsigned long word_or(unsigned long *w, unsigned long mask)
{
	unsigned long old = load_once(*w);
	for (;;) {
		unsigned long seen = arch_cmpxchg32(word_ptr(w), u32(old), u32(old | mask));
		if (seen == old)
			return old;
		// The failed exchange returned the current value, which becomes the next expected one, so
		// bits changed by others in between are kept.
		old = seen;
	}
}

inline unsigned long word_andnot(unsigned long *w, unsigned long mask)
{
	unsigned long old = load_once(*w);
	for (;;) {
		unsigned long seen = arch_cmpxchg32(word_ptr(w), u32(old), u32(old & ~mask));
		if (seen == old)
			return old;
		old = seen;
	}
}

inline unsigned bit_index(const sbitmap *sb, unsigned nr)
{
	return nr >> sb->shift;
}

// With shift 4, number 37 is bit 5 of word 2.
inline unsigned bit_in_word(const sbitmap *sb, unsigned nr)
{
	return nr & ((1u << sb->shift) - 1);
}

/* Bits of a word: every word is full size but the last. */
inline unsigned word_depth(const sbitmap *sb, unsigned index)
{
	// For depth 100 and shift 4 there are 7 words: index 6 holds 100 - 96 = 4 bits, the others 16.
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1u << sb->shift;
}

/* The part of a word a shallow caller may use. */
unsigned word_depth_shallow(const sbitmap *sb, unsigned index, unsigned shallow)
{
	unsigned depth = word_depth(sb, index);
	if (shallow >= sb->depth)
		return depth;
	// Each word gets its proportional part of the limit, and the remainder goes to the lower
	// words. Depth 100 in words of 16 with shallow 30: 480 / 100 gives 4, rest 80, so words 0 to 4
	// get 5 bits and word 5 gets 4; the last word, with 4 bits, gets 1. Together that is 30.
	u64 scaled = u64(depth) * shallow;
	unsigned share = unsigned(scaled / sb->depth);
	unsigned rest = unsigned(scaled % sb->depth);
	if (rest >= (index + 1) * depth)
		share++;
	return share;
}

unsigned calculate_shift(unsigned depth)
{
	// Starts at full 32-bit words and halves them until at least four words fit: for depth 100, 4
	// * 32 is too many and 4 * 16 fits, so the shift is 4. Depths below 4 skip the loop, which
	// would otherwise take the shift below zero.
	unsigned shift = 5;
	if (depth >= 4)
		while ((4u << shift) > depth)
			shift--;
	return shift;
}

/* Folds the deferred-cleared bits back; otherwise whether the word has a usable free bit. */
bool word_reclaim_cleared(sbitmap_word *map, unsigned depth, unsigned hint, bool wrap)
{
	// An interrupt on this CPU must not run between emptying `cleared` and updating `word`, when
	// released bits would look taken.
	unsigned long flags = arch_local_irq_save();
	bool ret;
	if (!load_once(map->cleared)) {
		// Depth 0 asks for the fold alone, and must not reach the shift below, which would be by
		// the full word width.
		if (!depth) {
			ret = false;
		} else {
			unsigned long mask = ~0UL >> (BITS_PER_LONG - depth);
			// Without wrap the caller does not look below the hint. Counting a free bit there
			// would make find_bit_in_word retry without end.
			if (!wrap && hint)
				mask &= ~((1UL << hint) - 1);
			ret = (load_once(map->word) & mask) != mask;
		}
	} else {
		// The mask is read and emptied in one step, so a bit released meanwhile goes into this
		// fold or stays for the next.
		unsigned long cleared = arch_xchg32(word_ptr(&map->cleared), 0);
		word_andnot(&map->word, cleared);
		ret = true;
	}
	arch_local_irq_restore(flags);
	return ret;
}

/* The clear bits of a word from bit `from` up to `depth`, as a mask. */
unsigned long clear_bits_from(unsigned long w, unsigned depth, unsigned from)
{
	if (from >= depth)
		return 0;
	unsigned long within = depth >= BITS_PER_LONG ? ~0UL : (1UL << depth) - 1;
	return ~w & within & (~0UL << from);
}

int get_in_word(unsigned long *word, unsigned depth, unsigned hint, bool wrap)
{
	// A search from bit 0 already covers the whole word, so only a nonzero hint earns a second
	// pass.
	wrap = wrap && hint;
	for (;;) {
		/* One word: its clear bits are found directly, without the bit-array search. */
		unsigned long clear = clear_bits_from(load_once(*word), depth, hint);
		unsigned nr = clear ? unsigned(__builtin_ctzl(clear)) : depth;
		if (nr >= depth) {
			if (hint && wrap) {
				hint = 0;
				wrap = false;
				continue;
			}
			return -1;
		}
		// Several takers may choose the same bit; it belongs to the one whose OR found it clear.
		// The others go on behind it.
		if (!(word_or(word, 1UL << nr) & (1UL << nr)))
			return int(nr);
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

int find_bit_in_word(sbitmap_word *map, unsigned depth, unsigned hint, bool wrap)
{
	for (;;) {
		int nr = get_in_word(&map->word, depth, hint, wrap);
		if (nr != -1)
			return nr;
		// True only means that room was seen or made. Another taker may get there first, so the
		// search runs again.
		if (!word_reclaim_cleared(map, depth, hint, wrap))
			return -1;
	}
}

unsigned hint_before_get(sbitmap *sb, unsigned depth)
{
	unsigned *hintp = this_cpu_ptr(sb->alloc_hint);
	unsigned hint = load_once(*hintp);
	// The hint can lie past the end after sbitmap_set_depth has shrunk the bitmap. Depth 0 has no
	// valid position and uses 0.
	if (unlikely(hint >= depth)) {
		hint = depth ? get_random_u32_below(depth) : 0;
		store_once(*hintp, hint);
	}
	return hint;
}

void hint_after_get(sbitmap *sb, unsigned depth, unsigned hint, int nr)
{
	unsigned *hintp = this_cpu_ptr(sb->alloc_hint);
	if (nr == -1) {
		store_once(*hintp, 0u);
	} else if (unsigned(nr) == hint || unlikely(sb->round_robin)) {
		// The hint moves on only when the hinted bit itself was taken, or in round-robin mode.
		// With depth 100 and hint 32, getting bit 32 stores 33, while getting bit 35 leaves 32.
		hint = unsigned(nr) + 1;
		if (hint >= depth - 1)
			hint = 0;
		store_once(*hintp, hint);
	}
}

/*
 * The common case of get_bit, without its loop: a whole-depth caller of a
 * bitmap without round-robin whose hint's word has a clear bit takes the
 * lowest one, as the loop's first step would. -1 sends the caller to the loop.
 */
inline int get_bit_in_hint_word(sbitmap *sb)
{
	if (sb->round_robin || !sb->alloc_hint)
		return -1;
	unsigned depth = load_once(sb->depth);
	unsigned hint = load_once(*this_cpu_ptr(sb->alloc_hint));
	if (hint >= depth)
		return -1;
	unsigned index = bit_index(sb, hint);
	sbitmap_word *map = &sb->map[index];
	unsigned long clear = clear_bits_from(load_once(map->word), word_depth(sb, index), 0);
	if (!clear)
		return -1;
	unsigned long bit = 1UL << __builtin_ctzl(clear);
	// Losing the bit to another taker is no failure yet, because get_bit still runs the full loop.
	if (word_or(&map->word, bit) & bit)
		return -1;
	int nr = int(unsigned(__builtin_ctzl(clear)) + (index << sb->shift));
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

/* The search over every word, from the hint's. */
__attribute__((noinline)) int get_bit_loop(sbitmap *sb, unsigned shallow)
{
	if (WARN_ON_ONCE(!sb->alloc_hint))
		return -1;
	unsigned depth = load_once(sb->depth);
	unsigned hint = hint_before_get(sb, depth);
	unsigned index = bit_index(sb, hint);
	// Round-robin continues right at the hinted bit; other bitmaps take the lowest clear bit of
	// the hint's word.
	unsigned start = sb->round_robin ? bit_in_word(sb, hint) : 0;
	int nr = -1;

	for (unsigned i = 0; i < sb->map_nr; i++) {
		nr = find_bit_in_word(&sb->map[index], word_depth_shallow(sb, index, shallow),
				      start, !sb->round_robin);
		if (nr != -1) {
			nr += int(index << sb->shift);
			break;
		}
		start = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	hint_after_get(sb, depth, hint, nr);
	return nr;
}

int get_bit(sbitmap *sb, unsigned shallow)
{
	if (shallow >= load_once(sb->depth)) {
		int nr = get_bit_in_hint_word(sb);
		if (nr >= 0)
			return nr;
	}
	return get_bit_loop(sb, shallow);
}

// The lower bound of 1 matters: with a batch of 0 the loop in wake_waiters_slow would never end.
unsigned calc_wake_batch(const sbitmap_queue *sbq, unsigned depth)
{
	depth = min(depth, sbq->min_shallow_depth);
	return clamp_t(unsigned, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

void update_wake_batch(sbitmap_queue *sbq, unsigned depth)
{
	unsigned batch = calc_wake_batch(sbq, depth);
	if (sbq->wake_batch != batch)
		store_once(sbq->wake_batch, batch);
}

inline int next_queue(int index)
{
	return (index + 1) % SBQ_WAIT_QUEUES;
}

/* Wakes up to nr exclusive waiters, walking the queues from the wake index. */
void wake_batch_of(sbitmap_queue *sbq, int nr)
{
	if (!atomic_read(&sbq->ws_active))
		return;
	int index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		waitqueue_head *ws = &sbq->ws[index];
		// The index advances before the queue is checked, so the next batch starts at a later
		// queue and one busy queue cannot take all wake-ups.
		index = next_queue(index);
		if (waitqueue_active(ws)) {
			int woken = wake_up_nr(ws, nr);
			if (woken >= nr)
				break;
			nr -= woken;
		}
	}
	if (index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, index);
}

} // namespace

extern "C" {

// A negative shift lets calculate_shift choose the word size; a given one may be at most 5, since
// the atomic operations work on 32 bits. A failed call leaves nothing allocated. After success
// sbitmap_free is needed even for depth 0, because the hints may exist.
int sbitmap_init_node(sbitmap *sb, unsigned depth, int shift, gfp_mask flags, int node,
		      bool round_robin, bool alloc_hint)
{
	(void)node;
	unsigned use = shift < 0 ? calculate_shift(depth) : unsigned(shift);
	if (use > 5)
		return -EINVAL;
	sb->shift = use;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, 1u << use);
	sb->round_robin = round_robin;
	sb->map = nullptr;
	sb->alloc_hint = nullptr;
	if (alloc_hint) {
		sb->alloc_hint = alloc_percpu_gfp(unsigned, flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		unsigned cpu;
		// Random starting points spread the CPUs over the words. Round-robin is left out, as it
		// hands numbers out in order.
		if (depth && !round_robin)
			for_each_possible_cpu(cpu) * per_cpu_ptr(sb->alloc_hint, cpu) =
			    get_random_u32_below(depth);
	}
	if (!depth)
		return 0;
	sb->map = static_cast<sbitmap_word *>(kcalloc(sb->map_nr, sizeof(*sb->map), flags));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void sbitmap_free(sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	sb->alloc_hint = nullptr;
	kfree(sb->map);
	sb->map = nullptr;
}

bool sbitmap_any_bit_set(const sbitmap *sb)
{
	for (unsigned i = 0; i < sb->map_nr; i++)
		if (sb->map[i].word & ~sb->map[i].cleared)
			return true;
	return false;
}

unsigned sbitmap_weight(const sbitmap *sb)
{
	unsigned weight = 0;
	for (unsigned i = 0; i < sb->map_nr; i++) {
		unsigned depth = word_depth(sb, i);
		weight += bitmap_weight(&sb->map[i].word, depth);
		// Released bits stay set in `word` until the fold, so they are subtracted: 0xffff with
		// 0x0100 cleared counts 16 - 1 = 15.
		weight -= bitmap_weight(&sb->map[i].cleared, depth);
	}
	return weight;
}

// The word array is not reallocated, so depth must fit in the words set up by sbitmap_init_node.
// Folding comes first, while map_nr still covers the words that a smaller depth drops.
void sbitmap_set_depth(sbitmap *sb, unsigned depth)
{
	for (unsigned i = 0; i < sb->map_nr; i++)
		word_reclaim_cleared(&sb->map[i], 0, 0, false);
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, 1u << sb->shift);
}

int sbitmap_get_bit(sbitmap *sb)
{
	return get_bit(sb, ~0u);
}

int sbitmap_get_bit_shallow(sbitmap *sb, unsigned shallow_depth)
{
	return get_bit(sb, shallow_depth);
}

// The bit cannot be handed out again until a fold removes it from `word`. The caller must hold the
// bit.
void sbitmap_clear_bit_deferred(sbitmap *sb, unsigned bitnr)
{
	word_or(&sb->map[bit_index(sb, bitnr)].cleared, 1UL << bit_in_word(sb, bitnr));
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned depth, int shift, bool round_robin,
			    gfp_mask flags, int node)
{
	TRY(sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true));
	// Has to be set before calc_wake_batch reads it; ~0u means no shallow limit.
	sbq->min_shallow_depth = ~0u;
	sbq->wake_batch = calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);
	sbq->ws =
	    static_cast<waitqueue_head *>(kcalloc(SBQ_WAIT_QUEUES, sizeof(waitqueue_head), flags));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		__init_waitqueue_head(&sbq->ws[i], "&sbq->ws[i].wait", nullptr);
	return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

int __sbitmap_queue_get(sbitmap_queue *sbq)
{
	return sbitmap_get_bit(&sbq->sb);
}

// Claims up to count bits in one word and returns those it got as a mask relative to *offset. The
// mask can have holes where bits after the first clear one were taken. On 0, *offset is not
// written; free bits may still exist, since the range has to fit in one word.
unsigned long sbitmap_queue_get_batch(sbitmap_queue *sbq, unsigned count, unsigned *offset)
{
	sbitmap *sb = &sbq->sb;

	if (unlikely(sb->round_robin) || !sb->map_nr || !count)
		return 0;
	unsigned depth = load_once(sb->depth);
	unsigned hint = hint_before_get(sb, depth);
	unsigned index = bit_index(sb, hint);
	for (unsigned i = 0; i < sb->map_nr; i++) {
		sbitmap_word *map = &sb->map[index];
		unsigned depth_here = word_depth(sb, index);
		word_reclaim_cleared(map, 0, 0, false);
		unsigned long val = load_once(map->word);
		if (val != (1UL << (depth_here - 1)) - 1) {
			unsigned nr = unsigned(find_first_zero_bit(&val, depth_here));
			if (nr + count <= depth_here) {
				unsigned long want =
				    (count >= BITS_PER_LONG ? ~0UL : (1UL << count) - 1) << nr;
				unsigned long before = word_or(&map->word, want);
				unsigned long got = (want & ~before) >> nr;
				if (got) {
					*offset = nr + (index << sb->shift);
					// The last bit of the range is passed, so the hint moves only if it equals
					// that bit: offset 34 with count 4 passes 37, and a hint of 32 stays.
					hint_after_get(sb, depth, hint, int(*offset + count - 1));
					return got;
				}
			}
		}
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned depth)
{
	update_wake_batch(sbq, depth);
	sbitmap_set_depth(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned min_shallow_depth)
{
	// Callers held to a few bits could all be asleep before a larger batch fills, so the batch
	// shrinks with the limit.
	sbq->min_shallow_depth = min_shallow_depth;
	update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_recalc_wake_batch(sbitmap_queue *sbq, unsigned users)
{
	unsigned share = users ? DIV_ROUND_UP(sbq->sb.depth, users) : sbq->sb.depth;
	store_once(sbq->wake_batch, clamp_t(unsigned, share / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH));
}

namespace
{
__noinline void wake_waiters_slow(sbitmap_queue *sbq, int released)
{
	unsigned batch = load_once(sbq->wake_batch);
	atomic_add(released, &sbq->completion_cnt);
	int wakeups = atomic_read(&sbq->wakeup_cnt);
	// The unsigned difference stays right when the counters overflow. With batch 4, 12 completions
	// and 4 wake-ups counted, two rounds follow.
	while (unsigned(atomic_read(&sbq->completion_cnt) - wakeups) >= batch) {
		// A failed exchange reloads wakeups, and the loop condition is then checked again with the
		// new value.
		if (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, int(unsigned(wakeups) + batch)))
			continue;
		wakeups = int(unsigned(wakeups) + batch);
		wake_batch_of(sbq, int(batch));
	}
}
} // namespace

void sbitmap_queue_wake_waiters(sbitmap_queue *sbq, int released)
{
	if (atomic_read(&sbq->ws_active))
		wake_waiters_slow(sbq, released);
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned bitnr, unsigned cpu)
{
	sbitmap_clear_bit_deferred(&sbq->sb, bitnr);
	// The release must be visible before ws_active is read. Otherwise a waiter that registers,
	// finds no bit and sleeps could be missed.
	smp_mb();
	sbitmap_queue_wake_waiters(sbq, 1);
	// Points the given CPU at the bit just freed, so that its next get starts in that word.
	if (likely(!sbq->sb.round_robin && bitnr < sbq->sb.depth))
		store_once(*per_cpu_ptr(sbq->sb.alloc_hint, cpu), bitnr);
}

void sbitmap_queue_wake_all_queues(sbitmap_queue *sbq)
{
	int index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		waitqueue_head *ws = &sbq->ws[index];
		if (waitqueue_active(ws))
			wake_up(ws);
		index = next_queue(index);
	}
}

waitqueue_head *sbq_wait_ptr(sbitmap_queue *sbq, atomic_t *wait_index)
{
	int index = atomic_read(wait_index);
	waitqueue_head *ws = &sbq->ws[index];
	// If the exchange fails, another caller has already moved the index on, so nothing is retried;
	// both may then share a queue.
	atomic_cmpxchg(wait_index, index, next_queue(index));
	return ws;
}

void sbitmap_wait_prepare(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait, int state)
{
	if (!wait->sbq) {
		// Counted before the waiter is queued, so that releases are not skipped while it sleeps.
		// wait->sbq marks it as counted, so preparing again in a loop adds nothing.
		atomic_inc(&sbq->ws_active);
		wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(ws, &wait->wait, state);
}

void sbitmap_wait_finish(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait)
{
	finish_wait(ws, &wait->wait);
	if (wait->sbq) {
		atomic_dec(&sbq->ws_active);
		wait->sbq = nullptr;
	}
}

void sbitmap_add_wait_queue(sbitmap_queue *sbq, waitqueue_head *ws, sbq_wait *wait)
{
	if (!wait->sbq) {
		wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(ws, &wait->wait);
	}
}

void sbitmap_del_wait_queue(sbq_wait *wait)
{
	list_del_init(&wait->wait.link);
	// The entry may already have left its queue through a wake-up; the count is still dropped
	// here, once.
	if (wait->sbq) {
		atomic_dec(&wait->sbq->ws_active);
		wait->sbq = nullptr;
	}
}

} /* extern "C" */
