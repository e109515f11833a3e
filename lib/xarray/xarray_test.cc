/*
 * The xarray: the node format's edge cases, randomised differential tests
 * against a model of the index space (with the structural validator after
 * every operation), ID allocation against a set, out-of-memory paths,
 * splitting, and RCU readers interleaved with the writer.
 */
#include "../test_errno.h"

#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "../rcu_test_support.h"
#include "xarray_check.h"

namespace
{

using u64 = unsigned long long;

class XArray : public xa_test_fixture
{
};

// The ASSERT leaves this helper but not the test that called it; the failure is recorded and the
// test goes on.
void check_ok(const xarray *xa)
{
	std::string err = xa_check(xa);
	ASSERT_EQ(err, "");
}

TEST_F(XArray, HeadHoldsIndexZeroAndOneNodeServesSixteen)
{
	DEFINE_XARRAY(xa);
	EXPECT_EQ(xa_store(&xa, 0, ptr(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_head_locked(&xa), ptr(1)) << "index 0 of an empty array lives in the head";
	EXPECT_EQ(xa_nodes_in_use(), baseline_);

	// The head can serve index 0 alone, so a second index forces a node, and the entry from the
	// head has to turn up in its slot 0.
	EXPECT_EQ(xa_store(&xa, 1, ptr(2), GFP_KERNEL), nullptr);
	ASSERT_TRUE(xa_is_node(xa_head_locked(&xa)));
	xarray_node *top = xa_to_node(xa_head_locked(&xa));
	EXPECT_EQ(top->shift, 0);
	EXPECT_EQ(top->count, 2);
	EXPECT_EQ(top->slots[0], ptr(1));
	EXPECT_EQ(top->slots[1], ptr(2));
	EXPECT_EQ(xa_nodes_in_use(), baseline_ + 1);
	check_ok(&xa);

	/* Erasing index 1 leaves slot 0 alone: the entry moves back up into the head. */
	EXPECT_EQ(xa_erase(&xa, 1), ptr(2));
	EXPECT_EQ(xa_head_locked(&xa), ptr(1));
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(XArray, ErasingTheLastEntryOfADeepTreeFreesEveryNode)
{
	DEFINE_XARRAY(xa);
	// The index has eight hex digits and a node resolves four bits, so the path needs eight nodes,
	// with shifts 28 down to 0.
	ASSERT_EQ(xa_store(&xa, 0xfedcba98, ptr(3), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_to_node(xa_head_locked(&xa))->shift, 28);
	EXPECT_EQ(xa_nodes_in_use(), baseline_ + 8);
	check_ok(&xa);
	EXPECT_EQ(xa_load(&xa, 0xfedcba98), ptr(3));
	// This neighbour shares the leaf (slot 9 beside slot 8), so the load goes down the full path
	// and must find an empty slot there.
	EXPECT_EQ(xa_load(&xa, 0xfedcba99), nullptr);
	EXPECT_EQ(xa_erase(&xa, 0xfedcba98), ptr(3));
	EXPECT_EQ(xa_head_locked(&xa), nullptr);
	EXPECT_EQ(xa_nodes_in_use(), baseline_);
}

TEST_F(XArray, ValueEntriesAreCountedAndRoundTrip)
{
	DEFINE_XARRAY(xa);
	ASSERT_EQ(xa_store(&xa, 5, xa_mk_value(0x7fffffff), GFP_KERNEL), nullptr);
	// The value 0 must stay distinct from an empty slot: it is counted in both count and
	// nr_values, and loads as a non-null entry.
	ASSERT_EQ(xa_store(&xa, 6, xa_mk_value(0), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 7, ptr(4), GFP_KERNEL), nullptr);
	xarray_node *top = xa_to_node(xa_head_locked(&xa));
	EXPECT_EQ(top->count, 3);
	EXPECT_EQ(top->nr_values, 2);
	EXPECT_EQ(xa_to_value(xa_load(&xa, 5)), 0x7fffffffu);
	EXPECT_EQ(xa_to_value(xa_load(&xa, 6)), 0u);
	/* Encodings the page cache relies on. */
	EXPECT_EQ(reinterpret_cast<uintptr_t>(XA_RETRY_ENTRY), 1026u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(XA_ZERO_ENTRY), 1030u);
	// All three constants have the form 4n + 2: n is 256 for retry, 257 for zero, and the slot
	// number for a sibling, so slot 14 gives 58.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(xa_mk_sibling(14)), 58u);
	EXPECT_EQ(xa_err(xa_mk_internal(-ENOMEM)), -ENOMEM);
	// A retry entry is internal too, but it must not be taken for an errno.
	EXPECT_EQ(xa_err(XA_RETRY_ENTRY), 0);
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(XArray, StoreRangeChunks)
{
	struct cs {
		unsigned long first, last;
		std::vector<std::pair<unsigned, unsigned>> levels; /* (shift, slots) per piece */
	};
	// A range is cut where alignment or a node's end demands it. For 5..300 that gives 5..15 as 11
	// single slots, 16..255 as 15 slots of 16, 256..287 as 2 more slots of 16 in the next node,
	// and 288..300 as 13 single slots.
	const cs cases[] = {
	    {0, 255, {{8, 1}}},
	    {0, 254, {{4, 15}, {0, 15}}},
	    {5, 300, {{0, 11}, {4, 15}, {4, 2}, {0, 13}}},
	    {0, 15, {{4, 1}}},
	    {0, ~0UL, {{28, 16}}},
	};
	for (const cs &c : cases) {
		DEFINE_XARRAY(xa);
		ASSERT_EQ(xa_store_range(&xa, c.first, c.last, ptr(9), GFP_KERNEL), nullptr);
		std::vector<xa_piece> pieces;
		ASSERT_EQ(xa_check(&xa, &pieces), "");
		ASSERT_EQ(pieces.size(), c.levels.size()) << c.first << ".." << c.last;
		u64 next = c.first;
		for (size_t i = 0; i < pieces.size(); i++) {
			// Computed in 64 bits because the last case has 16 slots of 2^28 indices, a length of
			// 2^32 that a 32-bit type would turn into 0.
			u64 len = u64(c.levels[i].second) << c.levels[i].first;
			EXPECT_EQ(pieces[i].start, next);
			EXPECT_EQ(pieces[i].end - pieces[i].start + 1, len) << "piece " << i;
			next += len;
		}
		EXPECT_EQ(next, u64(c.last) + 1);
		EXPECT_EQ(xa_load(&xa, c.first), ptr(9));
		EXPECT_EQ(xa_load(&xa, c.last), ptr(9));
		// Index 0 has no predecessor; without the test, first - 1 would wrap to the highest index.
		if (c.first)
			EXPECT_EQ(xa_load(&xa, c.first - 1), nullptr);
		xa_destroy(&xa);
	}
	DEFINE_XARRAY(xa);
	ASSERT_EQ(xa_store_range(&xa, 0, 255, ptr(9), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_entry_order_at(&xa, 77), 8u);
	EXPECT_EQ(xa_err(xa_store_range(&xa, 9, 8, ptr(1), GFP_KERNEL)), -EINVAL);
	xa_destroy(&xa);
}

TEST_F(XArray, FindAfterSkipsTheMultiIndexEntryCoveringTheIndex)
{
	DEFINE_XARRAY(xa);
	// One slot at shift 4, covering 64..79. The lookups below use 70 and 79 to land inside the
	// entry and 80 to land just past it.
	XA_CURSOR_ORDER(xas, &xa, 64, 4);
	xa_lock(&xa);
	(void)xas_store_entry(&xas, ptr(1));
	xa_unlock(&xa);
	ASSERT_EQ(xas_error(&xas), 0);
	ASSERT_EQ(xa_store(&xa, 100, ptr(2), GFP_KERNEL), nullptr);
	unsigned long index = 70;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_PRESENT), ptr(1));
	EXPECT_EQ(index, 70u) << "a covering entry is found at the index asked for";
	// Searching from 71 would return the same entry again, so find_after has to resume at 80, the
	// first index the entry does not cover.
	EXPECT_EQ(xa_find_after(&xa, &index, ~0UL, XA_PRESENT), ptr(2));
	EXPECT_EQ(index, 100u);
	// Nothing can follow the highest index; a search that simply added one would wrap to 0 and
	// find the entry at 64.
	index = ~0UL;
	EXPECT_EQ(xa_find_after(&xa, &index, ~0UL, XA_PRESENT), nullptr);
	EXPECT_EQ(xa_entry_order_at(&xa, 79), 4u);
	EXPECT_EQ(xa_entry_order_at(&xa, 80), 0u);
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(XArray, MarksAggregateAndSearchSkipsUnmarkedSubtrees)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i : {3ul, 4000ul, 70000ul, 0x10000000ul})
		ASSERT_EQ(xa_store(&xa, i, ptr(unsigned(i)), GFP_KERNEL), nullptr);
	// Setting a mark also sets it in the slots above, up to the array itself, which is what lets
	// the search below go from 0 to 70000 without visiting the unmarked entries at 3 and 4000.
	xa_set_mark(&xa, 70000, XA_MARK_1);
	xa_set_mark(&xa, 99, XA_MARK_1); /* nothing there: no mark */
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2));
	EXPECT_TRUE(xa_get_mark(&xa, 70000, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 99, XA_MARK_1));
	unsigned long index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_MARK_1), ptr(70000));
	EXPECT_EQ(index, 70000u);
	check_ok(&xa);
	// This was the sole marked entry, so the clear must climb through each level until the array's
	// own mark is gone too.
	xa_clear_mark(&xa, 70000, XA_MARK_1);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	index = 0;
	EXPECT_EQ(xa_find(&xa, &index, ~0UL, XA_MARK_1), nullptr);
	check_ok(&xa);
	xa_destroy(&xa);
}

/* ---- The randomised differential test of plain arrays. ---- */

/* The index space as pieces of equal entries and marks. */
class model
{
public:
	// Cuts the piece that covers x so that a piece starts at x: 10..20 split at 15 becomes 10..14
	// and 15..20 with the same entry and marks. If x lies in a gap or already starts a piece,
	// nothing changes.
	void split(u64 x)
	{
		auto it = m_.upper_bound(x);
		if (it == m_.begin())
			return;
		--it;
		if (it->second.start < x && it->second.end >= x) {
			xa_piece right = it->second;
			// The right half is a copy taken before the left half is shortened, so it still has
			// the old end.
			right.start = x;
			it->second.end = x - 1;
			m_[x] = right;
		}
	}
	// After the two splits no piece straddles a or b, so whole map nodes can be dropped. Keys are
	// 64-bit, so b + 1 is still valid when b is 0xffffffff.
	void erase(u64 a, u64 b)
	{
		split(a);
		split(b + 1);
		m_.erase(m_.lower_bound(a), m_.upper_bound(b));
	}
	void assign(u64 a, u64 b, void *entry, unsigned marks)
	{
		erase(a, b);
		m_[a] = {a, b, entry, marks};
	}
	// Applies to the parts of pieces inside a..b and leaves gaps alone. Clearing comes last, so a
	// bit given in both set and clear ends up clear.
	void change_marks(u64 a, u64 b, unsigned set, unsigned clear)
	{
		split(a);
		split(b + 1);
		for (auto it = m_.lower_bound(a); it != m_.end() && it->first <= b; ++it)
			it->second.marks = (it->second.marks | set) & ~clear;
	}
	// Returns null for a gap, while a zero entry comes back as a real piece. The pointer leads
	// into the map, so it must not be used after an erase or assign over that piece.
	const xa_piece *at(u64 i) const
	{
		auto it = m_.upper_bound(i);
		if (it == m_.begin())
			return nullptr;
		--it;
		return it->second.end >= i ? &it->second : nullptr;
	}
	/* First index >= i (and <= max) holding a non-zero entry (with the mark), and it. */
	bool first_from(u64 i, u64 max, unsigned filter, u64 *index, void **entry) const
	{
		// The piece that starts at or before i counts as well if it reaches i; otherwise the scan
		// starts with the next piece.
		auto it = m_.upper_bound(i);
		if (it != m_.begin() && std::prev(it)->second.end >= i)
			--it;
		for (; it != m_.end(); ++it) {
			const xa_piece &p = it->second;
			// A piece that covers i is reported at i and not at its own start, the same rule the
			// array's search follows.
			u64 start = std::max(p.start, i);
			if (start > max)
				return false;
			if (xa_is_zero(p.entry))
				continue;
			if (filter <= XA_MARK_MAX && !(p.marks & (1u << filter)))
				continue;
			*index = start;
			*entry = p.entry;
			return true;
		}
		return false;
	}
	std::vector<xa_piece> pieces() const
	{
		std::vector<xa_piece> v;
		for (auto &kv : m_)
			v.push_back(kv.second);
		return v;
	}

private:
	std::map<u64, xa_piece> m_;
};

// Joins neighbours that hold the same entry and marks. The array stores one range as several
// pieces (5..300 takes four) while the model keeps it whole, so the two can be compared only after
// both have been joined.
std::vector<xa_piece> coalesce(const std::vector<xa_piece> &in)
{
	std::vector<xa_piece> out;
	for (const xa_piece &p : in) {
		if (!out.empty() && out.back().end + 1 == p.start && out.back().entry == p.entry &&
		    out.back().marks == p.marks)
			out.back().end = p.end;
		else
			out.push_back(p);
	}
	return out;
}

std::string describe(const std::vector<xa_piece> &v)
{
	std::string s;
	for (size_t i = 0; i < v.size() && i < 12; i++) {
		char buf[96];
		snprintf(buf, sizeof(buf), "[%llx-%llx %p m%u] ", v[i].start, v[i].end, v[i].entry,
			 v[i].marks);
		s += buf;
	}
	return s;
}

// Mostly small indices, so that operations hit each other's entries: 55% lie below 300 and 25%
// below 70000. The rest reach deeper trees, and 4% fall in the last 300 indices, where arithmetic
// on the index could wrap.
u64 pick_index(std::mt19937 &rng)
{
	unsigned r = rng() % 100;
	if (r < 55)
		return rng() % 300;
	if (r < 80)
		return rng() % 70000;
	if (r < 92)
		return rng() % (1u << 24);
	if (r < 96)
		return 0xffffffffull - rng() % 300;
	return rng();
}

class Differential : public XArray
{
protected:
	// About 40% value entries, 10% zero entries and 50% pointers. The zero entries matter because
	// they occupy an index yet load as null.
	void *new_entry()
	{
		unsigned r = rng() % 10;
		if (r < 4)
			return xa_mk_value(rng() & 0x7fffffff);
		if (r == 4)
			return XA_ZERO_ENTRY;
		return ptr(rng());
	}

	// Validates the tree's structure first and then compares its full contents with the model, so
	// damage done by an operation shows up right after it and not at some later load.
	void verify(const char *op)
	{
		std::vector<xa_piece> pieces;
		std::string err = xa_check(&xa, &pieces);
		ASSERT_EQ(err, "") << "after " << op;
		auto got = coalesce(pieces), want = coalesce(mdl.pieces());
		ASSERT_EQ(got.size(), want.size()) << "after " << op << "\n got  " << describe(got)
						   << "\n want " << describe(want);
		for (size_t i = 0; i < got.size(); i++) {
			ASSERT_TRUE(got[i].start == want[i].start && got[i].end == want[i].end &&
				    got[i].entry == want[i].entry && got[i].marks == want[i].marks)
			    << "after " << op << ", piece " << i << "\n got  " << describe(got)
			    << "\n want " << describe(want);
		}
	}

	// What xa_load should return: a zero entry occupies its index but reads as null. Operations
	// that return the raw entry compare with the model's piece instead.
	void *expect_load(u64 i)
	{
		const xa_piece *p = mdl.at(i);
		return p && !xa_is_zero(p->entry) ? p->entry : nullptr;
	}

	/* Clears every mark of the stored entries that overlap [a, b] (in both). */
	void clear_marks_over(u64 a, u64 b)
	{
		std::vector<xa_piece> pieces;
		ASSERT_EQ(xa_check(&xa, &pieces), "");
		// A range store can carry marks of the entries it replaces over to the new one, whereas
		// the model assigns 0. Clearing them beforehand keeps the two equal. A mark belongs to a
		// whole stored piece, so the model is changed over all of p, including what lies outside
		// a..b.
		for (const xa_piece &p : pieces) {
			if (p.end < a || p.start > b || !p.marks)
				continue;
			for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++)
				xa_clear_mark(&xa, static_cast<unsigned long>(p.start), m);
			mdl.change_marks(p.start, p.end, 0, 7);
		}
	}

	/* A reader run at every publication: each sampled index reads its old or new entry. */
	void watch_range(u64 a, u64 b, void *entry, rcu_reader_hook **hook)
	{
		// Must run before the model is changed, because the old values are read from it. The
		// samples are six random indices in the range plus both edges and their outer neighbours.
		samples.clear();
		for (int k = 0; k < 6; k++) {
			u64 i = a + (b - a ? rng() % (b - a + 1) : 0);
			samples.push_back(i);
		}
		// For a = 0 the value a - 1 wraps to the largest 64-bit number, and the limit test drops
		// it along with b + 1 past the last index.
		for (u64 i : {a - 1, a, b, b + 1})
			if (i <= 0xffffffffull)
				samples.push_back(i);
		allowed.clear();
		// Inside the range a reader may see the old or the new entry; outside it both permitted
		// values are the old one, so a change there counts as torn.
		for (u64 i : samples) {
			bool inside = i >= a && i <= b;
			allowed.push_back(
			    {expect_load(i),
			     inside ? (xa_is_zero(entry) ? nullptr : entry) : expect_load(i)});
		}
		*hook = new rcu_reader_hook([this] {
			for (size_t k = 0; k < samples.size(); k++) {
				void *e = xa_load(&xa, static_cast<unsigned long>(samples[k]));
				if (e != allowed[k].first && e != allowed[k].second)
					torn++;
			}
		});
	}

	void op_store_single()
	{
		u64 i = pick_index(rng);
		void *e = new_entry();
		xa_piece p;
		void *old = expect_load(i);
		// A single-index store replaces the whole entry covering i and keeps its marks, so the
		// bounds are taken from the array before the store. With 64..79 stored as one entry, a
		// store at 70 changes all sixteen indices.
		if (xa_piece_at(&xa, static_cast<unsigned long>(i), &p))
			mdl.assign(p.start, p.end, e, mdl.at(i)->marks);
		else
			mdl.assign(i, i, e, 0);
		ASSERT_EQ(xa_store(&xa, static_cast<unsigned long>(i), e, GFP_KERNEL), old);
	}

	void op_erase()
	{
		u64 i = pick_index(rng);
		xa_piece p;
		void *old = expect_load(i);
		// Erasing one index removes the whole entry that covers it, so the model drops the same
		// piece.
		if (xa_piece_at(&xa, static_cast<unsigned long>(i), &p))
			mdl.erase(p.start, p.end);
		ASSERT_EQ(xa_erase(&xa, static_cast<unsigned long>(i)), old);
	}

	void op_store_range()
	{
		u64 a = pick_index(rng);
		unsigned r = rng() % 10;
		// Half of the ranges have at most 40 indices, most others at most 5000, and one in ten may
		// be of any length. The sum is done in 64 bits so that the next line can cut it at the
		// last index.
		u64 len = r < 5 ? 1 + rng() % 40 : r < 9 ? 1 + rng() % 5000 : 1 + rng();
		u64 b = std::min(a + len - 1, 0xffffffffull);
		// One store in three passes null, which erases exactly a..b, so entries that run over the
		// edges must keep their outer parts.
		void *e = rng() % 3 ? new_entry() : nullptr;
		if (xa_is_zero(e))
			e = ptr(rng());
		if (e)
			clear_marks_over(a, b);
		rcu_reader_hook *hook = nullptr;
		// The hook is installed before the model changes and deleted right after the store, so it
		// sees just this operation's publications.
		if (rng() % 4 == 0)
			watch_range(a, b, e, &hook);
		if (e)
			mdl.assign(a, b, e, 0);
		else
			mdl.erase(a, b);
		void *ret = xa_store_range(&xa, static_cast<unsigned long>(a),
					   static_cast<unsigned long>(b), e, GFP_KERNEL);
		delete hook;
		ASSERT_EQ(ret, nullptr);
		ASSERT_EQ(torn, 0u) << "a reader saw neither the old nor the new entry";
	}

	void op_store_order()
	{
		unsigned order = 1 + rng() % 12;
		// Rounding down to the order's alignment also keeps b within 0xffffffff, since 2^32 is a
		// multiple of each size used here.
		u64 i = pick_index(rng) & ~((1ull << order) - 1);
		u64 b = i + (1ull << order) - 1;
		void *e = rng() % 3 ? new_entry() : nullptr;
		void *old;
		{
			const xa_piece *p = mdl.at(i);
			// The cursor store returns the raw entry, so a zero entry is expected as itself and
			// not as null, as it would be from xa_store.
			old = p ? p->entry : nullptr;
		}
		if (e)
			clear_marks_over(i, b);
		rcu_reader_hook *hook = nullptr;
		if (rng() % 4 == 0)
			watch_range(i, b, e, &hook);
		if (e)
			mdl.assign(i, b, e, 0);
		else
			mdl.erase(i, b);
		XA_CURSOR_ORDER(xas, &xa, static_cast<unsigned long>(i), order);
		void *got;
		xa_lock(&xa);
		// The store is repeated for as long as xas_retry_alloc_unlocked asks for it. got comes
		// from the last pass, so a failed attempt must leave the old contents readable.
		do {
			got = xas_store_entry(&xas, e);
		} while (xas_retry_alloc_unlocked(&xas, GFP_KERNEL));
		xa_unlock(&xa);
		delete hook;
		ASSERT_EQ(xas_error(&xas), 0);
		ASSERT_EQ(got, old);
		ASSERT_EQ(torn, 0u) << "a reader saw neither the old nor the new entry";
	}

	void op_mark()
	{
		u64 i = pick_index(rng);
		xa_mark_t m = rng() % XA_MAX_MARKS;
		bool set = rng() % 3;
		xa_piece p;
		// Setting or clearing a mark affects the whole stored piece around i and has no effect on
		// an empty index, so the model changes only when a piece is present.
		bool present = xa_piece_at(&xa, static_cast<unsigned long>(i), &p);
		if (set)
			xa_set_mark(&xa, static_cast<unsigned long>(i), m);
		else
			xa_clear_mark(&xa, static_cast<unsigned long>(i), m);
		if (present)
			mdl.change_marks(p.start, p.end, set ? 1u << m : 0, set ? 0 : 1u << m);
		// Looked up after change_marks, which may have split the model's piece.
		const xa_piece *mp = mdl.at(i);
		ASSERT_EQ(xa_get_mark(&xa, static_cast<unsigned long>(i), m),
			  mp && (mp->marks & (1u << m)));
	}

	void op_find()
	{
		u64 i = pick_index(rng);
		u64 max = rng() % 4 ? std::min(i + rng() % 100000, 0xffffffffull) : 0xffffffffull;
		xa_mark_t filter = rng() % 2 ? XA_PRESENT : rng() % XA_MAX_MARKS;
		bool after = rng() % 2;
		u64 want_index;
		void *want = nullptr;
		// from is the first index that may be reported: i itself for find, and for find_after the
		// index behind the stored piece covering i. It is 64-bit, so from i = 0xffffffff it
		// becomes 2^32 and the check below expects no result.
		u64 from = i;
		if (after) {
			xa_piece p;
			if (xa_piece_at(&xa, static_cast<unsigned long>(i), &p))
				from = p.end + 1;
			else
				from = i + 1;
		}
		// want_index is set only when first_from succeeds, so it may be read only if found is
		// true.
		bool found = from <= 0xffffffffull && from <= max &&
			     mdl.first_from(from, max, filter, &want_index, &want);
		unsigned long index = static_cast<unsigned long>(i);
		void *got =
		    after ? xa_find_after(&xa, &index, static_cast<unsigned long>(max), filter)
			  : xa_find(&xa, &index, static_cast<unsigned long>(max), filter);
		ASSERT_EQ(got, found ? want : nullptr) << (after ? "find_after " : "find ") << i;
		if (found)
			ASSERT_EQ(index, want_index);
		else
			ASSERT_EQ(index, i) << "the index moves only when an entry is found";
	}

	void op_walk()
	{
		u64 start = pick_index(rng);
		u64 max = std::min(start + rng() % 200000, 0xffffffffull);
		std::vector<xa_piece> pieces;
		// The expected list comes from the stored pieces, not the model, because the walk returns
		// one result per piece: a range stored as four pieces is four results with the same entry.
		// The verify after the previous operation has matched the contents to the model.
		ASSERT_EQ(xa_check(&xa, &pieces), "");
		std::vector<std::pair<u64, void *>> want, got;
		for (const xa_piece &p : pieces)
			if (p.end >= start && p.start <= max && !xa_is_zero(p.entry))
				want.push_back({std::max(p.start, start), p.entry});
		XA_CURSOR(xas, &xa, static_cast<unsigned long>(start));
		void *entry;
		// Pausing after each 1 to 4 entries makes the walk start afresh from the index xas_pause
		// left. A wrong index would show as a repeated or missing entry.
		unsigned every = 1 + rng() % 4, n = 0;
		rcu_read_lock();
		xas_for_each(&xas, entry, static_cast<unsigned long>(max))
		{
			// The search also returns zero entries. They are left out of want, so xas_retry has to
			// filter them here.
			if (xas_retry(&xas, entry))
				continue;
			got.push_back({xas.index, entry});
			if (++n % every == 0)
				xas_pause(&xas);
		}
		rcu_read_unlock();
		ASSERT_EQ(got, want) << "walk from " << start << " to " << max;
	}

	void op_step()
	{
		u64 i = pick_index(rng);
		bool back = rng() % 2;
		XA_CURSOR(xas, &xa, static_cast<unsigned long>(i));
		rcu_read_lock();
		void *e = xas_load(&xas);
		// Forty steps cross at least two leaf boundaries, so both the move within a node and the
		// new walk from the head are used.
		for (int k = 0; k < 40; k++) {
			const xa_piece *p = mdl.at(xas.index);
			EXPECT_EQ(e, p ? p->entry : nullptr) << "step at " << xas.index;
			// Stops at the end of the index space: a further step forward would wrap the index to
			// 0, and one back from 0 would return null without moving.
			if (back ? xas.index == 0 : xas.index == ~0UL)
				break;
			e = back ? xas_step_back(&xas) : xas_step_forward(&xas);
		}
		rcu_read_unlock();
	}

	void op_insert()
	{
		u64 i = pick_index(rng);
		void *e = ptr(rng());
		const xa_piece *p = mdl.at(i);
		// Insert refuses an index that is covered by an entry, including a zero entry that loads
		// as null, and must then change nothing.
		int err = xa_insert(&xa, static_cast<unsigned long>(i), e, GFP_KERNEL);
		if (p) {
			ASSERT_EQ(err, -EBUSY);
		} else {
			ASSERT_EQ(err, 0);
			mdl.assign(i, i, e, 0);
		}
	}

	void run(unsigned seed, int ops)
	{
		rng.seed(seed);
		for (int n = 0; n < ops; n++) {
			unsigned r = rng() % 100;
			const char *what;
			if (r < 25) {
				what = "store";
				op_store_single();
			} else if (r < 40) {
				what = "erase";
				op_erase();
			} else if (r < 50) {
				what = "store_range";
				op_store_range();
			} else if (r < 56) {
				what = "order store";
				op_store_order();
			} else if (r < 70) {
				what = "mark";
				op_mark();
			} else if (r < 82) {
				what = "find";
				op_find();
			} else if (r < 87) {
				what = "walk";
				op_walk();
			} else if (r < 94) {
				what = "step";
				op_step();
			} else {
				what = "insert";
				op_insert();
			}
			// A failed ASSERT returns only from the op_ method, so the loop has to ask for it;
			// going on would compare an array and a model that are already out of step.
			if (HasFatalFailure())
				return;
			verify(what);
			if (HasFatalFailure()) {
				// The generator is seeded per run, so the seed and operation number are enough to
				// repeat a failure.
				ADD_FAILURE() << "seed " << seed << " op " << n;
				return;
			}
		}
		xa_destroy(&xa);
		std::vector<xa_piece> none;
		ASSERT_EQ(xa_check(&xa, &none), "");
		ASSERT_TRUE(none.empty());
	}

	DEFINE_XARRAY(xa);
	model mdl;
	std::mt19937 rng;
	std::vector<u64> samples;
	std::vector<std::pair<void *, void *>> allowed;
	unsigned torn = 0;
};

TEST_F(Differential, PlainArray)
{
	for (unsigned seed = 1; seed <= 4 * stress_scale(); seed++) {
		// Each seed starts with an empty array and model; anything left from the seed before would
		// show up as a difference.
		xa_init(&xa);
		mdl = model();
		run(seed, 1500);
		if (HasFatalFailure())
			return;
	}
}

/* ---- ID allocation against a set. ---- */

class Allocation : public XArray
{
protected:
	/* The lowest free id in [lo, hi] (index 0 busy for ALLOC1), or -1. */
	long long lowest_free(u64 lo, u64 hi, bool zero_busy)
	{
		// A linear search that serves as the reference. If lo is above hi the loop does not run
		// and the result is -1, which the cyclic case relies on when next has passed the limit.
		for (u64 id = lo; id <= hi; id++) {
			if (zero_busy && id == 0)
				continue;
			if (!used.count(u32(id)))
				return (long long)id;
			if (id == 0xffffffffull)
				break;
		}
		return -1;
	}

	void run(u32 flags, unsigned seed)
	{
		DEFINE_XARRAY_FLAGS(xa, flags);
		bool zero_busy = flags & XA_FLAGS_ZERO_BUSY;
		std::mt19937 rng(seed);
		used.clear();
		u32 next = 0;
		bool wrapped = false;
		// The narrow limits fill up quickly (50..60 has eleven ids), so the -EBUSY and wrap-around
		// paths are reached often.
		const xa_limit limits[] = {XA_LIMIT(0, 300), XA_LIMIT(50, 60), XA_LIMIT(0, 4000),
					   XA_LIMIT(1000, 1100), XA_LIMIT(0, 20)};
		for (int n = 0; n < 3000 * int(stress_scale()); n++) {
			unsigned r = rng() % 10;
			xa_limit lim = limits[rng() % 5];
			if (r < 5) {
				u32 id = 0xdead;
				// One allocation in four passes null, which reserves the id: the array holds a
				// zero entry, a load gives null, and used still has the id as a key.
				void *e = rng() % 4 ? ptr(rng()) : nullptr;
				long long want = lowest_free(lim.min, lim.max, zero_busy);
				int err = xa_alloc(&xa, &id, e, lim, GFP_KERNEL);
				if (want < 0) {
					ASSERT_EQ(err, -EBUSY);
				} else {
					ASSERT_EQ(err, 0);
					ASSERT_EQ(id, u32(want));
					used[id] = e;
				}
			} else if (r < 7) {
				u32 id = 0;
				void *e = ptr(rng());
				u32 lo = max(lim.min, next);
				long long want = lowest_free(lo, lim.max, zero_busy);
				int expect_ret = 0;
				if (want >= 0 && wrapped)
					expect_ret = 1;
				// Nothing is free from next upward, so the search starts over at the limit's
				// minimum and success is reported as 1. With next = 61 and limit 50..60 the first
				// search is empty and the second begins at 50.
				if (want < 0 && lo > lim.min) {
					want = lowest_free(lim.min, lim.max, zero_busy);
					expect_ret = 1;
				}
				int err = xa_alloc_cyclic(&xa, &id, e, lim, &next, GFP_KERNEL);
				if (want < 0) {
					ASSERT_EQ(err, -EBUSY);
				} else {
					ASSERT_EQ(err, expect_ret);
					ASSERT_EQ(id, u32(want));
					used[id] = e;
					wrapped = false;
					ASSERT_EQ(next, id + 1);
				}
			} else if (!used.empty()) {
				auto it = used.begin();
				std::advance(it, rng() % used.size());
				// Erasing a reserved id returns null, the value recorded for it in used.
				ASSERT_EQ(xa_erase(&xa, it->first), it->second);
				used.erase(it);
			}
			std::vector<xa_piece> pieces;
			ASSERT_EQ(xa_check(&xa, &pieces), "") << "op " << n;
			/* Index 0 of an array that starts at 1 is held by a zero entry. */
			if (zero_busy && !pieces.empty() && pieces[0].start == 0 &&
			    pieces[0].entry == XA_ZERO_ENTRY)
				pieces.erase(pieces.begin());
			ASSERT_EQ(pieces.size(), used.size());
			for (const xa_piece &p : pieces) {
				ASSERT_TRUE(used.count(u32(p.start)));
				// The raw piece of a reserved id is the zero entry, while the load below must give
				// the recorded null.
				ASSERT_EQ(p.entry,
					  used[u32(p.start)] ? used[u32(p.start)] : XA_ZERO_ENTRY);
				ASSERT_EQ(p.marks & 1, 0u) << "allocated id still marked free";
				ASSERT_EQ(xa_load(&xa, unsigned(p.start)), used[u32(p.start)]);
			}
		}
		xa_destroy(&xa);
		// An emptied array must have its free mark reset to the starting state: set if index 0 can
		// be handed out, clear if index 0 counts as busy.
		EXPECT_EQ(xa_marked(&xa, XA_FREE_MARK), !zero_busy);
	}

	std::map<u32, void *> used;
};

TEST_F(Allocation, FromZero)
{
	run(XA_FLAGS_ALLOC, 11);
}

TEST_F(Allocation, FromOneNeverHandsOutZero)
{
	run(XA_FLAGS_ALLOC1, 12);
	DEFINE_XARRAY_ALLOC1(xa);
	u32 id = 77;
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(xa_load(&xa, 0), nullptr) << "the busy index 0 reads as empty";
	// The limit 0..0 leaves index 0 as the sole candidate, and that index is busy.
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(2), XA_LIMIT(0, 0), GFP_KERNEL), -EBUSY);
	xa_erase(&xa, 1);
	// The zero entry that kept index 0 busy must not hold a node on its own, so the tree becomes
	// empty; the next allocation still starts at 1.
	EXPECT_EQ(xa_head_locked(&xa), nullptr);
	ASSERT_EQ(xa_alloc(&xa, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&xa);
}

TEST_F(Allocation, CyclicWrapSetsTheFlagThenReturnsOne)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 next = 0xfffffffe, id = 0;
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffffeu);
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(2), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	// next is 32 bits wide, so 0xffffffff + 1 gives 0. The wrap is kept in a flag, since this call
	// still returned 0 and the next one has to report it.
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	// The search from 0 succeeds at once, so the 1 comes from the flag alone; reporting it clears
	// the flag, and the call after this returns 0 again.
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(3), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(4), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	/* A full range from next wraps to min; a full range altogether is -EBUSY. */
	next = 5;
	// next = 5 is above the limit, so the search goes back to 0. Ids 0 and 1 are taken, which
	// leaves 2 and fills the range for the following call.
	ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(5), XA_LIMIT(0, 2), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 2u);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(6), XA_LIMIT(0, 2), &next, GFP_KERNEL), -EBUSY);
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(Allocation, MisuseIsRefused)
{
	DEFINE_XARRAY(plain);
	u32 id;
	// A plain array does not track free indices, so it cannot allocate ids.
	EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	DEFINE_XARRAY_ALLOC(xa);
	// Sibling and retry entries have a meaning inside the tree; stored by a caller they would be
	// taken for structure.
	EXPECT_EQ(xa_alloc(&xa, &id, xa_mk_sibling(3), xa_limit_32b, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(xa_err(xa_store(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL)), -EINVAL);
	EXPECT_EQ(xa_err(xa_store_range(&xa, 3, 4, xa_mk_sibling(1), GFP_KERNEL)), -EINVAL);
	EXPECT_TRUE(xa_empty(&xa));
}

/* ---- Out of memory. ---- */

TEST_F(XArray, FailedAllocationLeavesTheTreeAsItWas)
{
	DEFINE_XARRAY(xa);
	ASSERT_EQ(xa_store(&xa, 5, ptr(1), GFP_KERNEL), nullptr);
	size_t nodes = xa_nodes_in_use();
	/* Every allocation fails: the store reports -ENOMEM and nothing is left behind. */
	host_slab_fail_after(0, 1000);
	EXPECT_EQ(xa_err(xa_store(&xa, 0x12345678, ptr(2), GFP_KERNEL)), -ENOMEM);
	// A failed range store must also give back what it built before the failure; the node count
	// below would show a leak.
	EXPECT_EQ(xa_err(xa_store_range(&xa, 100, 5000, ptr(3), GFP_KERNEL)), -ENOMEM);
	u32 id;
	DEFINE_XARRAY_ALLOC(ids);
	// The first id is 0 and goes into the head, which needs no node, so it succeeds even while
	// allocations fail. The second id needs a node.
	ASSERT_EQ(xa_alloc(&ids, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0); /* the head */
	EXPECT_EQ(xa_alloc(&ids, &id, ptr(2), xa_limit_32b, GFP_KERNEL), -ENOMEM);
	host_slab_fail_after(0, 0);
	check_ok(&xa);
	check_ok(&ids);
	EXPECT_EQ(xa_nodes_in_use(), nodes);
	EXPECT_EQ(xa_load(&xa, 5), ptr(1));
	EXPECT_EQ(xa_load(&xa, 0x12345678), nullptr);

	/* The non-sleeping attempt fails once; the retry with the caller's flags succeeds. */
	host_slab_fail_after(0, 1);
	EXPECT_EQ(xa_store(&xa, 0x12345678, ptr(2), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_load(&xa, 0x12345678), ptr(2));
	check_ok(&xa);
	xa_destroy(&xa);
	xa_destroy(&ids);
}

/* ---- Splitting, node deletion and the update callback. ---- */

TEST_F(XArray, SplitStepsDownOneOrderAtATime)
{
	// An order is either one slot of a level or half a node of the level below: 8 is one slot at
	// shift 8, 7 is eight slots at shift 4, 4 is one slot at shift 4, 3 is eight slots at shift 0.
	// Each step ends at the next such form.
	EXPECT_EQ(xas_split_step_order(8), 7u);
	EXPECT_EQ(xas_split_step_order(7), 4u);
	EXPECT_EQ(xas_split_step_order(4), 3u);
	EXPECT_EQ(xas_split_step_order(3), 0u);
	EXPECT_EQ(xas_split_step_order(0), 0u);

	DEFINE_XARRAY(xa);
	void *shadow = xa_mk_value(42);
	{
		XA_CURSOR_ORDER(xas, &xa, 256, 8);
		xa_lock(&xa);
		(void)xas_store_entry(&xas, shadow);
		xas_set_mark(&xas, XA_MARK_2);
		xa_unlock(&xa);
	}
	unsigned order = 8;
	while (order) {
		unsigned next = xas_split_step_order(order);
		// Splits each piece of the current order in turn. Over the four rounds the 256 indices
		// become 2, 16, 32 and finally 256 pieces.
		for (unsigned long idx = 256; idx < 512; idx += 1ul << order) {
			XA_CURSOR_ORDER(xas, &xa, idx, next);
			// Nodes are prepared before the lock is taken, because GFP_KERNEL may sleep. What the
			// split did not use is released by xas_free_spare.
			xas_split_prepare(&xas, shadow, order, GFP_KERNEL);
			ASSERT_EQ(xas_error(&xas), 0);
			xa_lock(&xa);
			xas_split_once(&xas, shadow, order);
			xa_unlock(&xa);
			ASSERT_EQ(xas_error(&xas), 0) << "split " << order << " to " << next;
			xas_free_spare(&xas);
		}
		std::vector<xa_piece> pieces;
		ASSERT_EQ(xa_check(&xa, &pieces), "");
		ASSERT_EQ(pieces.size(), 256u >> next);
		for (const xa_piece &p : pieces) {
			EXPECT_EQ(p.entry, shadow);
			EXPECT_EQ(p.end - p.start + 1, 1ull << next);
			EXPECT_EQ(p.marks, 1u << XA_MARK_2) << "marks follow every piece";
		}
		EXPECT_EQ(xa_entry_order_at(&xa, 300), next);
		order = next;
	}
	/* A split that is not exactly one step is refused. */
	{
		ASSERT_EQ(xa_store_range(&xa, 4096, 4096 + 255, shadow, GFP_KERNEL), nullptr);
		// Going from order 8 straight to 4 skips order 7, so the split must fail with -EINVAL and
		// leave the entry whole.
		XA_CURSOR_ORDER(bad, &xa, 4096, 4);
		xa_lock(&xa);
		xas_split_once(&bad, shadow, 8);
		xa_unlock(&xa);
		EXPECT_EQ(xas_error(&bad), -EINVAL);
	}
	check_ok(&xa);
	xa_destroy(&xa);
}

// The callback receives nothing but the node, so it records its calls in a global, which the test
// empties just before the deletion.
std::set<xarray_node *> updated;
void note_update(xarray_node *node)
{
	updated.insert(node);
}

TEST_F(XArray, NodeDeleteDropsAWholeNodeAndTellsTheCallback)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 16; i < 32; i++)
		ASSERT_EQ(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL), nullptr);
	// Index 200 lies in slot 12 of the top node and keeps the tree alive after the node for 16..31
	// in slot 1 is gone.
	ASSERT_EQ(xa_store(&xa, 200, ptr(1), GFP_KERNEL), nullptr);
	xarray_node *top = xa_to_node(xa_head_locked(&xa));
	ASSERT_TRUE(xa_is_node(top->slots[1]));
	xarray_node *shadow_node = xa_to_node(top->slots[1]);
	EXPECT_EQ(shadow_node->count, shadow_node->nr_values) << "a node of shadows only";
	updated.clear();
	xa_lock(&xa);
	xa_node_delete(shadow_node, note_update);
	xa_unlock(&xa);
	EXPECT_TRUE(updated.count(shadow_node));
	// The deleted node may still be read here because its memory is not released at once; the
	// array field shows that it has left the tree.
	EXPECT_EQ(shadow_node->array, XA_RCU_FREE);
	EXPECT_EQ(xa_load(&xa, 20), nullptr);
	EXPECT_EQ(xa_load(&xa, 200), ptr(1));
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(XArray, FindOccupiedReportsEveryOverlappingEntry)
{
	DEFINE_XARRAY(xa);
	// The cursor covers 256..511. Indices 1 and 512 lie outside it, with 511 and 512 testing the
	// upper edge, so three entries should be reported.
	for (unsigned long i : {1ul, 300ul, 400ul, 511ul, 512ul})
		ASSERT_EQ(xa_store(&xa, i, ptr(unsigned(i)), GFP_KERNEL), nullptr);
	XA_CURSOR_ORDER(xas, &xa, 256, 8);
	std::vector<void *> seen;
	void *entry;
	xa_lock(&xa);
	xas_for_each_occupied(&xas, entry)
	{
		seen.push_back(entry);
	}
	(void)xas_store_entry(&xas, xa_mk_value(7));
	// The loop ended with the cursor back at 256, so the store above replaced the whole range, 300
	// included, and left 512 alone.
	xa_unlock(&xa);
	EXPECT_EQ(seen, (std::vector<void *>{ptr(300), ptr(400), ptr(511)}));
	EXPECT_EQ(xa_load(&xa, 300), xa_mk_value(7));
	EXPECT_EQ(xa_load(&xa, 512), ptr(512));
	check_ok(&xa);
	xa_destroy(&xa);
}

/* ---- RCU readers. ---- */

TEST_F(XArray, ReaderInsideADyingNodeMeetsRetryAndSeesTheNewTree)
{
	DEFINE_XARRAY(xa);
	// These eight entries share one leaf. The entry at 0x5000 lies outside the range erased below,
	// so the tree itself survives.
	for (unsigned long i = 32; i < 40; i++)
		ASSERT_EQ(xa_store(&xa, i, ptr(unsigned(i)), GFP_KERNEL), nullptr);
	ASSERT_EQ(xa_store(&xa, 0x5000, ptr(5), GFP_KERNEL), nullptr);

	XA_CURSOR(xas, &xa, 33);
	rcu_read_lock();
	ASSERT_EQ(xas_load(&xas), ptr(33));
	// The reader keeps this leaf in its cursor while the writer removes it; the read lock keeps
	// the memory valid until rcu_read_unlock.
	xarray_node *leaf = xas.node;
	/* A writer (an interrupt, on this one processor) drops the subtree and stores anew. */
	ASSERT_EQ(xa_store_range(&xa, 0, 0xfff, nullptr, GFP_ATOMIC), nullptr);
	ASSERT_EQ(xa_store(&xa, 36, ptr(99), GFP_ATOMIC), nullptr);
	EXPECT_EQ(leaf->array, XA_RCU_FREE) << "the node waits for the grace period";
	// The cursor steps within the leaf it remembers, so it meets the retry entry there and not the
	// new tree's contents.
	void *entry = xas_step_forward(&xas);
	EXPECT_TRUE(xa_is_retry(entry)) << "the dying node reads retry";
	std::vector<std::pair<unsigned long, void *>> walked;
	// The cursor is set back to an index, which drops the stale node, and the walk from the head
	// must find the new entry at 36 and nothing of the old leaf.
	xas_set(&xas, 0);
	xas_for_each(&xas, entry, ~0UL)
	{
		if (xas_retry(&xas, entry))
			continue;
		walked.push_back({xas.index, entry});
	}
	rcu_read_unlock();
	EXPECT_EQ(walked,
		  (std::vector<std::pair<unsigned long, void *>>{{36, ptr(99)}, {0x5000, ptr(5)}}));
	check_ok(&xa);
	xa_destroy(&xa);
}

TEST_F(XArray, ReadersAtEveryPublicationSeeOldOrNewEntries)
{
	DEFINE_XARRAY(xa);
	std::map<unsigned long, void *> before, after;
	std::mt19937 rng(5);
	for (int k = 0; k < 200; k++) {
		unsigned long i = rng() % 5000;
		ASSERT_EQ(xa_err(xa_store(&xa, i, ptr(k), GFP_KERNEL)), 0);
		before[i] = ptr(k);
	}
	for (int round = 0; round < 200; round++) {
		// Every third round picks from the full 32-bit range, which makes the tree grow, and every
		// fourth round erases, so readers also run while nodes are added and removed.
		unsigned long i = round % 3 ? rng() % 5000 : rng();
		void *e = round % 4 ? ptr(round + 1000) : nullptr;
		void *old = before.count(i) ? before[i] : nullptr;
		unsigned bad = 0;
		{
			// The hook reads before while the store is running, so the map may be updated only
			// after the block has ended and the hook is gone.
			rcu_reader_hook hook([&] {
				void *got = xa_load(&xa, i);
				if (got != old && got != e)
					bad++;
				/* Every other stored index is unaffected. */
				for (auto &kv : before)
					if (kv.first != i && xa_load(&xa, kv.first) != kv.second)
						bad++;
			});
			if (e)
				(void)xa_store(&xa, i, e, GFP_KERNEL);
			else
				xa_erase(&xa, i);
		}
		ASSERT_EQ(bad, 0u) << "round " << round;
		if (e)
			before[i] = e;
		else
			before.erase(i);
		// With no reader active, nodes dropped in this round can be released before the next one
		// starts.
		host_rcu_quiescent();
	}
	check_ok(&xa);
	xa_destroy(&xa);
}

} // namespace
