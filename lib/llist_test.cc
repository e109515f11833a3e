/* Lock-less lists, the light-weight queue and the generic radix array. */
#include "test_errno.h"

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_slab.h>
#include <norva/generic_radix.h>
#include <norva/llist.h>
#include <norva/slab.h>

namespace
{

struct item {
	int value;
	llist_node node;
};

int value_of(llist_node *n)
{
	// Steps back from the embedded node to the item around it, so n must be non-null and point
	// into an item.
	return reinterpret_cast<item *>(reinterpret_cast<char *>(n) - offsetof(item, node))->value;
}

std::vector<int> values(llist_node *n)
{
	// Follows next only and leaves the chain intact; a null n, as from an empty list, gives an
	// empty vector.
	std::vector<int> v;
	for (; n; n = n->next)
		v.push_back(value_of(n));
	return v;
}

TEST(Llist, PushPopReverse)
{
	item it[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
	llist_head head;
	init_llist_head(&head);
	// llist_add reports whether the list was empty before, so of these three calls only the first
	// returns true.
	EXPECT_TRUE(llist_add(&it[0].node, &head));
	EXPECT_FALSE(llist_add(&it[1].node, &head));
	EXPECT_FALSE(llist_add(&it[2].node, &head));
	EXPECT_FALSE(llist_del_first_this(&head, &it[1].node)) << "not the first";
	EXPECT_TRUE(llist_del_first_this(&head, &it[2].node));
	EXPECT_EQ(llist_pop_first(&head), &it[1].node);
	llist_add(&it[3].node, &head);
	// The list now holds 3 then 0, newest first; reversing restores the order of arrival.
	EXPECT_EQ(values(llist_reverse_order(llist_del_all(&head))), (std::vector<int>{0, 3}));
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_pop_first(&head), nullptr);
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Lwq, ArrivalOrder)
{
	item it[6];
	for (int k = 0; k < 6; k++)
		it[k].value = k;
	lwq q;
	lwq_init(&q);
	EXPECT_EQ(__lwq_dequeue(&q), nullptr);
	EXPECT_TRUE(lwq_enqueue(&it[0].node, &q));
	EXPECT_FALSE(lwq_enqueue(&it[1].node, &q));
	lwq_enqueue(&it[2].node, &q);
	EXPECT_EQ(value_of(__lwq_dequeue(&q)), 0);
	lwq_enqueue(&it[3].node, &q); /* behind the ready 1 and 2 */
	EXPECT_EQ(value_of(__lwq_dequeue(&q)), 1);
	EXPECT_EQ(value_of(__lwq_dequeue(&q)), 2);
	lwq_enqueue(&it[4].node, &q);
	// The ready chain is used up here, so this call refills it: the new nodes 4, 3 are reversed to
	// 3, 4, then 3 is returned and 4 stays ready. The lwq_dequeue_all below joins ready 4 with new
	// 5.
	EXPECT_EQ(value_of(__lwq_dequeue(&q)), 3);
	lwq_enqueue(&it[5].node, &q);
	EXPECT_EQ(values(lwq_dequeue_all(&q)), (std::vector<int>{4, 5}));
	EXPECT_TRUE(lwq_empty(&q));

	// All nodes have left the queue by now, so they can be linked in again.
	for (int k = 0; k < 4; k++)
		lwq_enqueue(&it[k].node, &q);
	EXPECT_EQ(value_of(__lwq_dequeue(&q)), 0);
	lwq_enqueue(&it[4].node, &q);
	EXPECT_EQ(values(lwq_dequeue_all(&q)), (std::vector<int>{1, 2, 3, 4}))
	    << "ready nodes, then the new ones in arrival order";
	EXPECT_EQ(lwq_dequeue_all(&q), nullptr);
}

TEST(Genradix, GrowKeepsBytes)
{
	size_t start = host_kmalloc_in_use();
	genradix r = {};
	EXPECT_EQ(genradix_ptr(&r, 0), nullptr);
	u8 *b0 = static_cast<u8 *>(genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL));
	ASSERT_NE(b0, nullptr);
	*b0 = 0x5a;
	EXPECT_EQ(r.root & 7, 0u);
	EXPECT_EQ(genradix_ptr(&r, 511), b0 + 511);
	EXPECT_EQ(genradix_ptr(&r, 512), nullptr) << "beyond a depth-0 tree";

	u8 *b512 = static_cast<u8 *>(genradix_ptr_alloc(&r, 512, nullptr, GFP_KERNEL));
	ASSERT_NE(b512, nullptr);
	EXPECT_EQ(r.root & 7, 1u);
	EXPECT_EQ(genradix_ptr(&r, 0), b0) << "the old leaf is child 0";
	EXPECT_EQ(*b0, 0x5a);
	EXPECT_EQ(*b512, 0);
	EXPECT_EQ(genradix_ptr(&r, 1024), nullptr) << "a missing child";

	/* Out of memory mid-way leaves the tree as it was, and the spare goes first. */
	size_t before = host_kmalloc_in_use();
	host_slab_fail_after(0, 1);
	EXPECT_EQ(genradix_ptr_alloc(&r, 1 << 20, nullptr, GFP_KERNEL), nullptr);
	// A node allocated before the failure and then left behind would raise this count.
	EXPECT_EQ(host_kmalloc_in_use(), before);
	EXPECT_EQ(genradix_ptr(&r, 512), b512);
	// Offset 3 * 512 falls in a leaf not yet present, so a node is needed and the spare is used
	// up. Its pointer turning null shows that the tree now owns it, and genradix_free below
	// releases it.
	auto *spare = static_cast<genradix_node *>(kmalloc(sizeof(genradix_node), GFP_KERNEL));
	u8 *far = static_cast<u8 *>(genradix_ptr_alloc(&r, 3 * 512, &spare, GFP_KERNEL));
	EXPECT_EQ(spare, nullptr);
	EXPECT_EQ(genradix_ptr(&r, 3 * 512), far);
	genradix_free(&r);
	EXPECT_EQ(r.root, 0u);
	EXPECT_EQ(host_kmalloc_in_use(), start) << "every node freed";
}

TEST(Genradix, RandomAgainstMap)
{
	std::mt19937 rng(3);
	genradix r = {};
	std::map<size_t, u8> model;
	size_t before = host_kmalloc_in_use();
	for (int op = 0; op < 3000; op++) {
		// A shift of 0 to 31 spreads the offsets over all magnitudes: a shift of 31 leaves 0 or 1,
		// so small offsets recur while large ones make the tree grow.
		size_t off = rng() >> (rng() % 32);
		if (rng() % 2) {
			u8 *p = static_cast<u8 *>(genradix_ptr_alloc(&r, off, nullptr, GFP_KERNEL));
			ASSERT_NE(p, nullptr);
			*p = u8(rng());
			model[off] = *p;
		} else {
			u8 *p = static_cast<u8 *>(genradix_ptr(&r, off));
			auto m = model.find(off);
			if (m != model.end()) {
				ASSERT_NE(p, nullptr);
				ASSERT_EQ(*p, m->second);
			} else if (p) {
				ASSERT_EQ(*p, 0) << "a node holds zeroes where nothing was stored";
			}
		}
	}
	// Rereads each stored offset at the end, since later growth could have disturbed bytes that no
	// random read visited.
	for (auto &[off, v] : model)
		ASSERT_EQ(*static_cast<u8 *>(genradix_ptr(&r, off)), v);
	genradix_free(&r);
	EXPECT_EQ(host_kmalloc_in_use(), before);
}

} // namespace
