/*
 * The ID-to-pointer allocator: ranges, bases, cyclic allocation and its
 * wrap, allocated identifiers without a pointer, and a randomised run
 * against a map with the tree validated after every operation.
 */
#include "../test_errno.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <norva/err.h>
#include <norva/idr.h>

#include "../printk_capture.h"
#include "../rcu_test_support.h"
#include "../xarray/xarray_check.h"

namespace
{

class Idr : public xa_test_fixture
{
protected:
	static void *item(unsigned n) { return ptr(n); }
	// Validates the tree under the ID-tree rules; an empty string means no fault was found, and
	// pieces, when given, receives the stored entries.
	static std::string check(const idr *idr, std::vector<xa_piece> *pieces = nullptr)
	{
		xa_check_options opt;
		opt.id_tree = true;
		opt.keep_leaf_top = true;
		return xa_check(&idr->idr_rt, pieces, opt);
	}
};

TEST_F(Idr, RangesAndTheirErrors)
{
	printk_capture cap;
	DEFINE_IDR(ids);
	EXPECT_EQ(idr_alloc(&ids, item(1), -1, 10, GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(cap.contains("WARNING: "));
	EXPECT_EQ(idr_alloc(&ids, item(1), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&ids, item(2), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&ids, item(3), 5, 8, GFP_KERNEL), 5);
	// The end is exclusive, so 5 to 6 offers only identifier 5, which the line before took.
	EXPECT_EQ(idr_alloc(&ids, item(4), 5, 6, GFP_KERNEL), -ENOSPC)
	    << "max below the first free";
	/* End 0 means "no upper bound": up to INT_MAX. */
	EXPECT_EQ(idr_alloc(&ids, item(5), INT_MAX, 0, GFP_KERNEL), INT_MAX);
	EXPECT_EQ(idr_alloc(&ids, item(6), INT_MAX, 0, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_find(&ids, INT_MAX), item(5));
	EXPECT_EQ(idr_find(&ids, 5), item(3));
	EXPECT_EQ(idr_find(&ids, 6), nullptr);
	EXPECT_EQ(check(&ids), "");
	idr_destroy(&ids);
	EXPECT_TRUE(idr_is_empty(&ids));
}

TEST_F(Idr, BaseOneStoresIdentifierOneInSlotZero)
{
	idr ids;
	idr_init_base(&ids, 1);
	EXPECT_EQ(idr_alloc(&ids, item(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(xa_head_locked(&ids.idr_rt), item(1)) << "slot 0 of the tree is the head";
	EXPECT_EQ(idr_find(&ids, 1), item(1));
	// 0 - 1 wraps to the highest index, so an identifier below the base misses instead of reaching
	// slot 0.
	EXPECT_EQ(idr_find(&ids, 0), nullptr) << "slot 0xffffffff holds nothing";
	EXPECT_EQ(idr_alloc(&ids, item(2), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_remove(&ids, 1), item(1));
	// Plain allocation takes the lowest free identifier, so the one just removed comes back before
	// 3.
	EXPECT_EQ(idr_alloc(&ids, item(3), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(check(&ids), "");
	idr_destroy(&ids);
}

TEST_F(Idr, CyclicWrapsToStartOnce)
{
	DEFINE_IDR(ids);
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(1), 10, 13, GFP_KERNEL), 10);
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(2), 10, 13, GFP_KERNEL), 11);
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(3), 10, 13, GFP_KERNEL), 12);
	EXPECT_EQ(idr_remove(&ids, 10), item(1));
	EXPECT_EQ(ids.idr_next, 13u);
	// idr_next is 13 but the last allowed identifier is 12: the first attempt fails and the
	// second, from 10, finds the slot freed above.
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(4), 10, 13, GFP_KERNEL), 10) << "wrapped to start";
	// The search now begins at 11; 11 and 12 are taken, and the second attempt from 10 finds
	// nothing either.
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(5), 10, 13, GFP_KERNEL), -ENOSPC);
	/* When the start is where the search began, there is nothing to wrap to. */
	ids.idr_next = 0;
	EXPECT_EQ(idr_alloc_cyclic(&ids, item(5), 10, 13, GFP_KERNEL), -ENOSPC);
	idr_destroy(&ids);
}

TEST_F(Idr, AllocatedWithoutPointerThenReplaced)
{
	DEFINE_IDR(ids);
	ASSERT_EQ(idr_alloc(&ids, nullptr, 0, 0, GFP_KERNEL), 0);
	ASSERT_EQ(idr_alloc(&ids, nullptr, 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&ids, 1), nullptr);
	EXPECT_EQ(check(&ids), "");
	// The null returned here is the old pointer, not a failure; errors come back as encoded
	// pointers, as the -ENOENT cases below show.
	EXPECT_EQ(idr_replace(&ids, item(7), 1), nullptr);
	EXPECT_EQ(idr_find(&ids, 1), item(7));
	EXPECT_EQ(ptr_error(idr_replace(&ids, item(8), 2)), -ENOENT) << "never allocated";
	EXPECT_EQ(ptr_error(idr_replace(&ids, item(8), 1000)), -ENOENT) << "beyond the tree";
	EXPECT_EQ(idr_remove(&ids, 0), nullptr) << "an allocated id without a pointer is freed";
	EXPECT_EQ(idr_alloc(&ids, item(1), 0, 0, GFP_KERNEL), 0) << "...and can be reused";
	EXPECT_EQ(check(&ids), "");
	idr_destroy(&ids);
}

// Callback for idr_for_each that records each pair it is given. The nonzero value at identifier
// 1000 lets a test see both that the walk stops there and that the value is passed through.
int collect(int id, void *p, void *data)
{
	auto *v = static_cast<std::vector<std::pair<int, void *>> *>(data);
	v->push_back({id, p});
	return id == 1000 ? 42 : 0;
}

TEST_F(Idr, WalksInIdentifierOrder)
{
	DEFINE_IDR(ids);
	for (int id : {7, 1000, 3, 70000})
		ASSERT_EQ(idr_alloc(&ids, item(unsigned(id)), id, id + 1, GFP_KERNEL), id);
	ASSERT_EQ(idr_alloc(&ids, nullptr, 5, 6, GFP_KERNEL), 5) << "allocated, no pointer";
	std::vector<std::pair<int, void *>> seen;
	EXPECT_EQ(idr_for_each(&ids, collect, &seen), 42) << "the callback's value stops the walk";
	// Identifier 5 is absent because it has no pointer, and 70000 because the walk ended at 1000,
	// which is itself recorded before the stop.
	EXPECT_EQ(seen, (std::vector<std::pair<int, void *>>{
			    {3, item(3)}, {7, item(7)}, {1000, item(1000)}}));
	// The start need not be allocated: from 8 the next identifier with a pointer is 1000, and id
	// is moved to it. Passing id + 1 continues the walk.
	int id = 8;
	EXPECT_EQ(idr_get_next(&ids, &id), item(1000));
	EXPECT_EQ(id, 1000);
	id = 1001;
	EXPECT_EQ(idr_get_next(&ids, &id), item(70000));
	EXPECT_EQ(id, 70000);
	id = 70001;
	EXPECT_EQ(idr_get_next(&ids, &id), nullptr);
	idr_destroy(&ids);
}

// Runs random operations on an idr with base 3 and on a map from identifier to pointer, which must
// agree on every result and, after each step, on the whole content of the tree. A null in the map
// stands for an identifier allocated without a pointer.
TEST_F(Idr, DifferentialAgainstAMap)
{
	std::mt19937 rng(21);
	std::map<u32, void *> model;
	idr ids;
	idr_init_base(&ids, 3);
	// Mirrors idr_next: only a successful cyclic allocation changes it, not a plain one.
	u32 next = 0;
	for (int n = 0; n < 2500 * int(stress_scale()); n++) {
		unsigned r = rng() % 10;
		int start = int(rng() % 3000);
		// About one range in five is unbounded; the others hold 1 to 2000 identifiers.
		int end = rng() % 5 ? start + 1 + int(rng() % 2000) : 0;
		void *p = rng() % 6 ? item(rng()) : nullptr;
		// The expected answer by brute force: the first identifier missing from the model, at or
		// above both from and the base, or -1 when there is none. With start 0 and end 2 the top
		// is 1, below the base, so the loop never runs and -ENOSPC is expected.
		auto lowest = [&](u64 from) -> long long {
			u64 top = end > 0 ? u64(end - 1) : u64(INT_MAX);
			for (u64 id = std::max<u64>(from, 3); id <= top; id++)
				if (!model.count(u32(id)))
					return (long long)id;
			return -1;
		};
		if (r < 4) {
			long long want = lowest(u64(start));
			int got = idr_alloc(&ids, p, start, end, GFP_KERNEL);
			ASSERT_EQ(got, want < 0 ? -ENOSPC : int(want));
			if (want >= 0)
				model[u32(want)] = p;
		} else if (r < 6) {
			u64 from = std::max<u64>(next, u64(start));
			long long want = lowest(from);
			// The same single wrap as in idr_alloc_cyclic, made only if the first search began
			// above start.
			if (want < 0 && from > u64(start))
				want = lowest(u64(start));
			int got = idr_alloc_cyclic(&ids, p, start, end, GFP_KERNEL);
			ASSERT_EQ(got, want < 0 ? -ENOSPC : int(want));
			if (want >= 0) {
				model[u32(want)] = p;
				next = u32(want) + 1;
			}
		} else if (r < 8 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			ASSERT_EQ(idr_remove(&ids, it->first), it->second);
			model.erase(it);
		} else if (r < 9 && !model.empty()) {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			ASSERT_EQ(idr_replace(&ids, p, it->first), it->second);
			it->second = p;
		} else {
			unsigned long id = rng() % 5000;
			auto it = model.lower_bound(u32(id));
			// idr_get_next_from passes over identifiers without a pointer, so the model has to
			// skip them too.
			while (it != model.end() && !it->second)
				++it;
			void *got = idr_get_next_from(&ids, &id);
			if (it == model.end()) {
				ASSERT_EQ(got, nullptr);
			} else {
				ASSERT_EQ(got, it->second);
				ASSERT_EQ(id, it->first);
			}
		}
		std::vector<xa_piece> pieces;
		ASSERT_EQ(check(&ids, &pieces), "") << "op " << n;
		std::vector<std::pair<u64, void *>> want, have;
		// The tree is indexed by identifier minus base, hence the 3. Entries without a pointer are
		// left out because they do not appear among the pieces.
		for (auto &kv : model)
			if (kv.second)
				want.push_back({kv.first - 3u, kv.second});
		for (const xa_piece &pc : pieces) {
			have.push_back({pc.start, pc.entry});
			ASSERT_EQ(pc.marks & 1, 0u) << "allocated id marked free";
		}
		ASSERT_EQ(have, want) << "op " << n;
		// The pieces cannot show identifiers allocated without a pointer, so the free tag is
		// tested for every identifier in the model.
		for (auto &kv : model)
			ASSERT_EQ(radix_tree_tag_test(&ids.idr_rt, kv.first - 3u, IDR_FREE), 0);
	}
	std::vector<std::pair<int, void *>> seen;
	// The walk returns 42 only if 1000 is allocated and has a pointer. Testing count first keeps
	// model[1000] from inserting an entry.
	ASSERT_EQ(idr_for_each(&ids, collect, &seen), model.count(1000) && model[1000] ? 42 : 0);
	idr_destroy(&ids);
	EXPECT_TRUE(idr_is_empty(&ids));
}

// Looks up every identifier of the model from a reader hook while the idr is being changed.
// Identifiers not being changed must keep their pointer; the one being removed may give its old
// pointer or null.
TEST_F(Idr, LookupsUnderReadersSeeOldOrNew)
{
	DEFINE_IDR(ids);
	std::map<int, void *> model;
	std::mt19937 rng(4);
	for (int n = 0; n < 300; n++) {
		bool add = model.empty() || rng() % 3;
		int id = -1;
		void *old = nullptr, *now = nullptr;
		if (!add) {
			auto it = model.begin();
			std::advance(it, rng() % model.size());
			id = it->first;
			old = it->second;
		}
		// Mismatches are counted in the hook and asserted once the operation is over.
		unsigned bad = 0;
		{
			// The hook captures by reference, so it sees id, old and now as they stand at that
			// moment. During an allocation id is still -1, which matches no key, so every existing
			// identifier must be unaffected. The enclosing block ends the hook's life before the
			// model is updated.
			rcu_reader_hook hook([&] {
				for (auto &kv : model) {
					void *got = idr_find(&ids, unsigned(kv.first));
					if (kv.first == id ? (got != old && got != now)
							   : got != kv.second)
						bad++;
				}
			});
			if (add) {
				id = idr_alloc(&ids, item(n), int(rng() % 100000), 0, GFP_KERNEL);
				ASSERT_GE(id, 0);
				now = item(n);
			} else {
				ASSERT_EQ(idr_remove(&ids, unsigned(id)), old);
			}
		}
		ASSERT_EQ(bad, 0u);
		if (add)
			model[id] = now;
		else
			model.erase(id);
		host_rcu_quiescent();
	}
	idr_destroy(&ids);
}

TEST_F(Idr, PreloadedAllocationUnderALockNeedsNoSleeping)
{
	DEFINE_IDR(ids);
	idr_preload(GFP_KERNEL);
	// Set only after the preload, which needs working allocations itself; from here on idr_alloc
	// has to manage with what was preloaded.
	host_slab_fail_after(0, 1000);
	/* Seven levels of new nodes come from the pool. */
	EXPECT_EQ(idr_alloc(&ids, item(1), 0x7000000, 0, GFP_NOWAIT), 0x7000000);
	host_slab_fail_after(0, 0);
	idr_preload_end();
	EXPECT_EQ(idr_find(&ids, 0x7000000), item(1));
	EXPECT_EQ(check(&ids), "");
	host_slab_fail_after(0, 1000);
	// Without a preload the same shortage is reported as -ENOMEM, and the check below requires
	// that the failed attempt left a valid tree.
	EXPECT_EQ(idr_alloc(&ids, item(2), 0x10000000, 0, GFP_KERNEL), -ENOMEM);
	host_slab_fail_after(0, 0);
	EXPECT_EQ(check(&ids), "");
	idr_destroy(&ids);
}

} // namespace
