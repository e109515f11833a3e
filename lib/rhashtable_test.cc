/*
 * The resizable hash table on the host: sizing, growth through the deferred
 * worker (run by hand), nested tables, the list variant, walkers across a
 * rehash, shrinking, and a randomised comparison with std::unordered_multimap
 * that also looks objects up at every publication.
 */
#include <norva/errno.h>
#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/rhashtable.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_rcu.h>
#include <asm/host_slab.h>
#include <asm/irqflags.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace
{

// Runs the table on the host with the deferred work in the test's hands: operations only queue it,
// and run_deferred then plays the interrupt, the worker and the grace period, so a test can look
// at the state on either side of a resize. Fixed cases check sizes at the thresholds, the nested
// fallback, the order of duplicates and interrupted walks. The last test compares random inserts
// and removals with a standard multimap. The table stores addresses inside the items, so these
// must stay in place while linked.
struct item {
	u32 key;
	rhash_head node;
};

struct litem {
	u32 key;
	rhlist_head node;
};

// With no hashfn given, the four-byte key selects the default word hash and the inlined one-word
// lookup.
rhashtable_params item_params(u16 hint = 0)
{
	rhashtable_params p{};
	p.nelem_hint = hint;
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(item, key);
	p.head_offset = offsetof(item, node);
	return p;
}

rhashtable_params litem_params()
{
	rhashtable_params p{};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(litem, key);
	p.head_offset = offsetof(litem, node);
	return p;
}

/* Inserts items[from, to) with their index as key. */
void insert_range(rhashtable *ht, std::vector<item> &items, u32 from, u32 to)
{
	for (u32 i = from; i < to; i++) {
		items[i].key = i;
		ASSERT_EQ(rhashtable_insert_fast(ht, &items[i].node), 0) << i;
	}
}

struct Rhashtable : ::testing::Test {
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}
	/* The interrupt work, then the worker while it is queued, then a grace period. */
	static void run_deferred(rhashtable *ht)
	{
		// The interrupt work runs with interrupts off, as it would in a real interrupt.
		unsigned long flags = arch_local_irq_save();
		irq_work_run_all();
		arch_local_irq_restore(flags);
		// cancel_work tells whether the work was pending, so the loop goes on for as long as the
		// worker reschedules itself.
		while (cancel_work(&ht->run_work))
			rht_deferred_worker(&ht->run_work);
		host_rcu_quiescent();
	}
	static void destroy(rhashtable *ht)
	{
		run_deferred(ht);
		rhashtable_destroy(ht);
		host_rcu_quiescent();
	}
};

TEST_F(Rhashtable, InitSizes)
{
	// The hint of 100 gives 133 and rounds to 256; a minimum of 100 rounds up to 128; a maximum of
	// 1000 rounds down to 512 and allows 1024 entries. 0x40000000 is not below half the cap, so
	// the cap stays.
	struct {
		u16 hint, min_size;
		u32 max_size;
		u32 size, max_elems;
	} cases[] = {
	    {100, 0, 0, 256, 0x80000000u},
	    {0, 0, 0, 64, 0x80000000u},
	    {0, 0, 1000, 64, 1024},
	    {0, 100, 0, 128, 0x80000000u},
	    {0, 0, 0x40000000u, 64, 0x80000000u},
	};
	for (auto &c : cases) {
		rhashtable ht;
		auto p = item_params(c.hint);
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.tbl->size, c.size) << c.hint << " " << c.min_size;
		EXPECT_EQ(ht.max_elems, c.max_elems);
		if (c.max_size == 1000)
			EXPECT_EQ(ht.p.max_size, 512u);
		EXPECT_EQ(ht.key_len, 1u); /* the word hash, in words */
		destroy(&ht);
	}
	rhashtable ht;
	rhashtable_params bad{};
	// Neither a key length nor an object hash, so there is nothing to hash by.
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL);
	bad.obj_hashfn = [](const void *, u32, u32) { return 0u; };
	EXPECT_EQ(rhashtable_init(&ht, &bad), -EINVAL); /* no compare function */
}

TEST_F(Rhashtable, GrowsAtTheFortyNinthObject)
{
	rhashtable ht;
	auto p = item_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<item> items(49);
	// 48 is exactly 75% of 64 and not above it, so the worker has nothing to do yet.
	ASSERT_NO_FATAL_FAILURE(insert_range(&ht, items, 0, 48));
	run_deferred(&ht);
	EXPECT_EQ(ht.tbl->size, 64u);
	items[48].key = 48;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &items[48].node), 0);
	EXPECT_TRUE(ht.run_irq_work.flags & IRQ_WORK_PENDING);
	run_deferred(&ht);
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(host_rcu_pending(), 0u);
	for (u32 i = 0; i < 49; i++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &i), &items[i]);
	u32 missing = 1000;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &missing), nullptr);

	item dup{3, {}};
	// The same key in another object: the insert goes by key and refuses it, while the removal
	// goes by address and does not find it.
	EXPECT_EQ(rhashtable_insert_fast(&ht, &dup.node), -EEXIST);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &dup.node), -ENOENT);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &items[3].node), 0);
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &dup.key), nullptr);
	EXPECT_EQ(atomic_read(&ht.nelems), 48);
	destroy(&ht);
}

TEST_F(Rhashtable, NestedWhenTheFlatTableCannotBeHad)
{
	rhashtable ht;
	auto p = item_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	/* 1535 objects grown to 1024 buckets, one worker step at a time. */
	std::vector<item> items(1536);
	// Lets the chains and the load go past their limits, so the inserts do not attach tables
	// themselves.
	ht.p.unbounded_chains = 1;
	ASSERT_NO_FATAL_FAILURE(insert_range(&ht, items, 0, 1535));
	ht.p.unbounded_chains = 0;
	/* One step of the worker each time, as repeated inserts would ask. */
	while (ht.tbl->size < 1024) {
		// Each call doubles the table, so four take it from 64 to 1024 buckets.
		rht_deferred_worker(&ht.run_work);
		host_rcu_quiescent();
	}
	ASSERT_EQ(ht.tbl->size, 1024u);
	ASSERT_EQ(ht.tbl->future_tbl, nullptr);
	// Makes the flat allocation of the next insert fail. With 1535 entries in 1024 buckets that
	// insert must attach 2048 buckets itself, the smallest size that may be nested.
	host_slab_fail_after(0, 1);
	items[1535].key = 1535;
	ASSERT_EQ(rhashtable_insert_fast(&ht, &items[1535].node), 0);
	bucket_table *future = ht.tbl->future_tbl;
	ASSERT_NE(future, nullptr);
	EXPECT_EQ(future->size, 2048u);
	EXPECT_EQ(future->nest, 1u);
	for (u32 i = 0; i <= 1535; i++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &items[i]) << i;
	/* The worker moves into it, then flattens it. */
	run_deferred(&ht);
	// 1536 entries are exactly 75% of 2048, so the worker does not double the table but attaches a
	// flat one of equal size behind the nested one.
	EXPECT_EQ(ht.tbl->nest, 0u);
	EXPECT_EQ(ht.tbl->size, 2048u);
	for (u32 i = 0; i <= 1535; i++)
		ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &items[i]) << i;
	destroy(&ht);
}

TEST_F(Rhashtable, ListVariantNewHeadAndRemoval)
{
	rhltable hlt;
	auto p = litem_params();
	ASSERT_EQ(rhltable_init(&hlt, &p), 0);
	litem a{7, {}}, b{7, {}}, c{7, {}}, other{8, {}};
	ASSERT_EQ(rhltable_insert(&hlt, &a.node), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &other.node), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &b.node), 0);
	ASSERT_EQ(rhltable_insert(&hlt, &c.node), 0);
	u32 key = 7;
	rhlist_head *head = rhltable_lookup(&hlt, &key);
	// A new duplicate becomes the head, so the list runs from newest to oldest.
	ASSERT_EQ(head, &c.node);
	ASSERT_EQ(head->next, &b.node);
	ASSERT_EQ(head->next->next, &a.node);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2); /* keys, not objects */
	// The three removals take a middle duplicate, then the head with a successor, then the key's
	// last object, each a different path in remove_from.
	EXPECT_EQ(rhltable_remove(&hlt, &b.node), 0);
	EXPECT_EQ(rhltable_lookup(&hlt, &key)->next, &a.node);
	EXPECT_EQ(rhltable_remove(&hlt, &c.node), 0);
	EXPECT_EQ(rhltable_lookup(&hlt, &key), &a.node);
	EXPECT_EQ(rhltable_remove(&hlt, &a.node), 0);
	EXPECT_EQ(rhltable_lookup(&hlt, &key), nullptr);
	EXPECT_EQ(rhltable_remove(&hlt, &a.node), -ENOENT);
	EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
	key = 8;
	EXPECT_EQ(rhltable_lookup(&hlt, &key), &other.node);
	destroy(&hlt.ht);
}

TEST_F(Rhashtable, WalkerRestartsAcrossARehash)
{
	rhashtable ht;
	auto p = item_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<item> items(60);
	ASSERT_NO_FATAL_FAILURE(insert_range(&ht, items, 0, 40));
	rhashtable_iter iter;
	rhashtable_iter_enter(&ht, &iter);
	ASSERT_EQ(rhashtable_iter_start(&iter), 0);
	std::set<void *> seen;
	for (int n = 0; n < 10; n++) {
		void *obj = rhashtable_iter_next(&iter);
		ASSERT_FALSE(is_error_ptr(obj));
		ASSERT_NE(obj, nullptr);
		seen.insert(obj);
	}
	rhashtable_iter_stop(&iter);
	ASSERT_NO_FATAL_FAILURE(insert_range(&ht, items, 40, 60));
	run_deferred(&ht);
	ASSERT_EQ(ht.tbl->size, 128u);
	// The finished rehash cleared the walker's table, so the walk starts over in the new one, and
	// what was seen before no longer counts.
	EXPECT_EQ(rhashtable_iter_start(&iter), -EAGAIN);
	seen.clear();
	for (;;) {
		void *obj = rhashtable_iter_next(&iter);
		ASSERT_FALSE(is_error_ptr(obj));
		if (!obj)
			break;
		// No resize happens during this second walk, so each object must come up once.
		EXPECT_TRUE(seen.insert(obj).second);
	}
	rhashtable_iter_stop(&iter);
	rhashtable_iter_exit(&iter);
	EXPECT_EQ(seen.size(), 60u);
	destroy(&ht);
}

TEST_F(Rhashtable, ShrinksToSixteen)
{
	rhashtable ht;
	auto p = item_params();
	p.automatic_shrinking = 1;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::vector<item> items(90);
	ASSERT_NO_FATAL_FAILURE(insert_range(&ht, items, 0, 90));
	run_deferred(&ht);
	ASSERT_EQ(ht.tbl->size, 128u);
	// The removals pass the 30% mark of 38 on the way down, but without the worker the size has to
	// stay at 128.
	for (u32 i = 10; i < 90; i++) {
		ASSERT_EQ(rhashtable_remove_fast(&ht, &items[i].node), 0);
		if (i == 88)
			ASSERT_EQ(ht.tbl->size, 128u);
	}
	run_deferred(&ht);
	// 10 entries give 10 * 3 / 2 = 15, rounded up to 16.
	EXPECT_EQ(ht.tbl->size, 16u);
	for (u32 i = 0; i < 10; i++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &i), &items[i]);
	destroy(&ht);
}

/* A validator and a random comparison; lookups run at every publication. */
struct Differential {
	rhashtable ht;
	std::unordered_multimap<u32, litem *> model;
	// Owns each object until the end of the test, so removed ones remain valid memory.
	std::vector<std::unique_ptr<litem>> pool;
	size_t hook_runs = 0;
	/*
	 * A reader that meets an entry in transit between two chains restarts
	 * until the mover unlinks it, which a hook inside the move never sees.
	 */
	bool moving = false;

	void check_all()
	{
		std::map<u32, size_t> counts;
		for (auto &[k, v] : model)
			counts[k]++;
		for (auto &[k, n] : counts) {
			rhltable *hlt = reinterpret_cast<rhltable *>(&ht);
			size_t found = 0;
			for (rhlist_head *l = rhltable_lookup(hlt, &k); l; l = l->next)
				found++;
			ASSERT_EQ(found, n) << k;
		}
		// nelems counts distinct keys, so it is compared with the map's size and not the
		// multimap's.
		ASSERT_EQ(size_t(atomic_read(&ht.nelems)), counts.size());
	}
};

void lookup_hook(void *arg)
{
	auto *d = static_cast<Differential *>(arg);
	if (d->moving)
		return;
	d->hook_runs++;
	/* Every key of the model outside the current operation stays findable. */
	for (auto &[k, v] : d->model) {
		rhltable *hlt = reinterpret_cast<rhltable *>(&d->ht);
		if (!rhltable_lookup(hlt, &k))
			ADD_FAILURE() << "key " << k << " lost during a publication";
	}
}

TEST_F(Rhashtable, DifferentialAgainstUnorderedMultimap)
{
	Differential d;
	auto p = litem_params();
	p.automatic_shrinking = 1;
	ASSERT_EQ(__rhltable_init_noprof(reinterpret_cast<rhltable *>(&d.ht), &p), 0);
	auto *hlt = reinterpret_cast<rhltable *>(&d.ht);
	std::mt19937 rng(24);
	host_rcu_set_publish_hook(lookup_hook, &d);
	for (int step = 0; step < 3000; step++) {
		unsigned op = rng() % 10;
		if (op < 6 || d.model.empty()) {
			auto obj = std::make_unique<litem>();
			// 400 possible keys over 3000 steps make duplicates common.
			obj->key = rng() % 400;
			ASSERT_EQ(rhltable_insert(hlt, &obj->node), 0);
			// Added only after the insert, so the hook does not look for a key that is not
			// published yet.
			d.model.emplace(obj->key, obj.get());
			d.pool.push_back(std::move(obj));
		} else {
			auto it = d.model.begin();
			std::advance(it, rng() % d.model.size());
			litem *victim = it->second;
			// Taken out of the model first, so the hook does not expect a key whose last object is
			// being unlinked.
			d.model.erase(it);
			ASSERT_EQ(rhltable_remove(hlt, &victim->node), 0);
		}
		if (step % 97 == 0) {
			d.moving = true;
			run_deferred(&d.ht);
			d.moving = false;
			d.check_all();
		}
	}
	d.moving = true;
	run_deferred(&d.ht);
	d.check_all();
	host_rcu_set_publish_hook(nullptr, nullptr);
	// Each insert and each removal publishes at least one pointer, which gives at least one hook
	// run a step.
	EXPECT_GE(d.hook_runs, 3000u);
	destroy(&d.ht);
}

} // namespace
