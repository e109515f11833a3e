/*
 * Timer queues: earliest first and next in expiry order, equal expiries in
 * insertion order, removal (the only node, the earliest, a middle one),
 * the once-warnings for queueing twice and removing an unqueued node, and
 * the linked form's chain kept in order both ways under random use.
 */
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <norva/timerqueue.h>

#include "printk_capture.h"

namespace
{

std::vector<timerqueue_node *> in_order(timerqueue_head *head)
{
	std::vector<timerqueue_node *> out;
	for (timerqueue_node *n = timerqueue_getnext(head); n; n = timerqueue_next(n))
		out.push_back(n);
	return out;
}

TEST(Timerqueue, OrderAndEqualExpiriesFirstInFirstOut)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node n[6];
	s64 expiry[6] = {50, -20, 50, 10, 50, -20};
	bool earliest[6] = {true, true, false, false, false, false};
	for (int i = 0; i < 6; i++) {
		timerqueue_init(&n[i]);
		n[i].expires = expiry[i];
		EXPECT_EQ(timerqueue_insert(&head, &n[i]), earliest[i]) << i;
	}
	std::vector<timerqueue_node *> want = {&n[1], &n[5], &n[3], &n[0], &n[2], &n[4]};
	EXPECT_EQ(in_order(&head), want);
	EXPECT_EQ(timerqueue_next(nullptr), nullptr);

	/* Removing the earliest makes the next one the earliest. */
	EXPECT_TRUE(timerqueue_remove(&head, &n[1]));
	EXPECT_FALSE(timerqueue_node_queued(&n[1]));
	EXPECT_EQ(timerqueue_getnext(&head), &n[5]);
	EXPECT_TRUE(timerqueue_remove(&head, &n[2]));
	want = {&n[5], &n[3], &n[0], &n[4]};
	EXPECT_EQ(in_order(&head), want);
	for (timerqueue_node *x : want)
		timerqueue_remove(&head, x);
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}

TEST(Timerqueue, OnlyNodeAndMisuse)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a;
	timerqueue_init(&a);
	a.expires = 7;
	EXPECT_TRUE(timerqueue_insert(&head, &a));
	printk_capture cap;
	/* Queueing a queued node warns once and leaves the queue as it was. */
	EXPECT_FALSE(timerqueue_insert(&head, &a));
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	size_t once = cap.text().size();
	EXPECT_FALSE(timerqueue_insert(&head, &a));
	EXPECT_EQ(cap.text().size(), once);
	EXPECT_EQ(in_order(&head), std::vector<timerqueue_node *>{&a});

	EXPECT_FALSE(timerqueue_remove(&head, &a));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_EQ(head.rb_root.leftmost, nullptr);
	/* Removing a node that is not queued warns (once) too. */
	EXPECT_FALSE(timerqueue_remove(&head, &a));
	EXPECT_GT(cap.text().size(), once);
}

struct linked_queue {
	timerqueue_linked_head head;
	linked_queue() { timerqueue_linked_init_head(&head); }

	/* The chain from the first node, checked against its previous links. */
	std::vector<timerqueue_linked_node *> chain()
	{
		std::vector<timerqueue_linked_node *> out;
		timerqueue_linked_node *prev = nullptr;
		for (timerqueue_linked_node *n = timerqueue_linked_first(&head); n;
		     n = timerqueue_linked_next(n)) {
			EXPECT_EQ(timerqueue_linked_prev(n), prev);
			out.push_back(n);
			prev = n;
		}
		return out;
	}
};

TEST(Timerqueue, LinkedRemoval)
{
	linked_queue q;
	timerqueue_linked_node n[3];
	for (int i = 0; i < 3; i++) {
		timerqueue_linked_init(&n[i]);
		n[i].expires = 10 * (i + 1);
		EXPECT_EQ(timerqueue_insert_linked(&q.head, &n[i]), i == 0);
	}
	/* A middle node: its neighbours are linked to each other. */
	EXPECT_TRUE(timerqueue_remove_linked(&q.head, &n[1]));
	EXPECT_EQ(n[0].node.next, &n[2].node);
	EXPECT_EQ(n[2].node.prev, &n[0].node);
	EXPECT_FALSE(timerqueue_linked_node_queued(&n[1]));
	EXPECT_EQ(n[1].node.prev, nullptr);
	EXPECT_EQ(n[1].node.next, nullptr);
	/* The earliest: its successor becomes the first. */
	EXPECT_TRUE(timerqueue_remove_linked(&q.head, &n[0]));
	EXPECT_EQ(timerqueue_linked_first(&q.head), &n[2]);
	EXPECT_EQ(n[2].node.prev, nullptr);
	/* The only node: the queue is empty. */
	EXPECT_FALSE(timerqueue_remove_linked(&q.head, &n[2]));
	EXPECT_EQ(timerqueue_linked_first(&q.head), nullptr);
	EXPECT_TRUE(RB_EMPTY_ROOT(&q.head.rb_root.root));
}

TEST(Timerqueue, LinkedChainStaysInOrder)
{
	std::mt19937 rng(17);
	linked_queue q;
	std::vector<timerqueue_linked_node> nodes(500);
	std::vector<timerqueue_linked_node *> want; /* expiry order, insertion order for ties */
	for (auto &n : nodes)
		timerqueue_linked_init(&n);
	for (unsigned op = 0; op < 5000; op++) {
		timerqueue_linked_node *n = &nodes[rng() % nodes.size()];
		if (!timerqueue_linked_node_queued(n)) {
			n->expires = (s64)(rng() % 200) - 100;
			auto pos =
			    std::upper_bound(want.begin(), want.end(), n, [](auto *a, auto *b) {
				    return a->expires < b->expires;
			    });
			bool first = pos == want.begin();
			want.insert(pos, n);
			ASSERT_EQ(timerqueue_insert_linked(&q.head, n), first);
		} else {
			want.erase(std::find(want.begin(), want.end(), n));
			ASSERT_EQ(timerqueue_remove_linked(&q.head, n), !want.empty());
		}
		ASSERT_EQ(q.chain(), want) << "op " << op;
	}
	/* Following previous links from the last node gives the reverse. */
	std::vector<timerqueue_linked_node *> back;
	for (timerqueue_linked_node *n = want.empty() ? nullptr : want.back(); n;
	     n = timerqueue_linked_prev(n))
		back.push_back(n);
	EXPECT_TRUE(std::equal(back.begin(), back.end(), want.rbegin(), want.rend()));
}

} // namespace
