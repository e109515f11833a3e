/*
 * Priority-sorted lists: node order and representatives for the cases the
 * rules name, moving a node behind its equals, the warnings for inserting
 * a linked node, and random use against a stable sort with the invariants
 * checked after every step.
 */
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <norva/plist.h>

#include "printk_capture.h"

namespace
{

std::vector<plist_item *> nodes_of(plist_root *head)
{
	std::vector<plist_item *> out;
	plist_item *pos;
	plist_for_each(pos, head) out.push_back(pos);
	return out;
}

/* The representatives, from the first node along the priority list. */
std::vector<plist_item *> representatives(plist_root *head)
{
	std::vector<plist_item *> out;
	if (plist_head_empty(head))
		return out;
	plist_item *first = plist_first(head);
	plist_item *r = first;
	do {
		out.push_back(r);
		r = record_of(r->prio_list.next, plist_item, prio_list);
	} while (r != first);
	return out;
}

/* Empty unless: ascending order, one representative per priority (its first node). */
std::string check(plist_root *head)
{
	auto nodes = nodes_of(head);
	std::vector<plist_item *> want;
	for (size_t i = 0; i < nodes.size(); i++) {
		if (i && nodes[i]->prio < nodes[i - 1]->prio)
			return "not ascending";
		if (!i || nodes[i]->prio != nodes[i - 1]->prio)
			want.push_back(nodes[i]);
		else if (!list_empty(&nodes[i]->prio_list))
			return "a second representative";
	}
	if (representatives(head) != want)
		return "representatives wrong";
	return "";
}

TEST(Plist, OrderAndRepresentatives)
{
	plist_root head;
	plist_head_init(&head);
	plist_item n[4];
	int prio[] = {5, 3, 5, 1};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prio[i]);
		plist_insert(&n[i], &head);
		ASSERT_EQ(check(&head), "");
	}
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_item *>{&n[3], &n[1], &n[0], &n[2]}));
	EXPECT_EQ(representatives(&head), (std::vector<plist_item *>{&n[3], &n[1], &n[0]}));
	EXPECT_EQ(plist_first(&head), &n[3]);
	EXPECT_EQ(plist_last(&head), &n[2]);

	/* Removing the first node of priority 5 makes the second one the representative. */
	plist_remove(&n[0], &head);
	EXPECT_TRUE(plist_node_empty(&n[0]));
	EXPECT_TRUE(list_empty(&n[0].prio_list));
	EXPECT_EQ(representatives(&head), (std::vector<plist_item *>{&n[3], &n[1], &n[2]}));
	ASSERT_EQ(check(&head), "");
}

TEST(Plist, MoveToGroupEnd)
{
	plist_root head;
	plist_head_init(&head);
	plist_item n[5];
	int prio[] = {2, 2, 2, 7, 1};
	for (int i = 0; i < 5; i++) {
		plist_node_init(&n[i], prio[i]);
		plist_insert(&n[i], &head);
	}
	/* The only node of its priority stays where it is, and so does the last node. */
	plist_move_to_group_end(&n[3], &head);
	plist_move_to_group_end(&n[4], &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_item *>{&n[4], &n[0], &n[1], &n[2], &n[3]}));
	/* The first of three equals goes behind the others, before the higher priority. */
	plist_move_to_group_end(&n[0], &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_item *>{&n[4], &n[1], &n[2], &n[0], &n[3]}));
	ASSERT_EQ(check(&head), "");
	plist_remove(&n[3], &head);
	plist_move_to_group_end(&n[1], &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_item *>{&n[4], &n[2], &n[0], &n[1]}));
	ASSERT_EQ(check(&head), "");
}

TEST(Plist, InsertingALinkedNodeWarns)
{
	plist_root head;
	plist_head_init(&head);
	plist_item a, b;
	plist_node_init(&a, 1);
	plist_node_init(&b, 2);
	plist_insert(&a, &head);
	plist_insert(&b, &head);
	printk_capture cap;
	/* a is linked on both lists: two warnings, one for each link. */
	plist_item copy = a;
	plist_insert(&copy, &head);
	size_t warnings = 0;
	for (size_t at = 0; (at = cap.text().find("WARNING", at)) != std::string::npos; at++)
		warnings++;
	EXPECT_EQ(warnings, 2u);
}

TEST(Plist, RandomAgainstStableSort)
{
	std::mt19937 rng(23);
	plist_root head;
	plist_head_init(&head);
	std::vector<plist_item> items(300);
	std::vector<plist_item *> want;
	for (auto &it : items)
		plist_node_init(&it, 0);
	for (unsigned op = 0; op < 6000; op++) {
		plist_item *it = &items[rng() % items.size()];
		unsigned kind = rng() % 4;
		if (plist_node_empty(it)) {
			it->prio = (int)(rng() % 12) - 6;
			plist_insert(it, &head);
			auto pos =
			    std::upper_bound(want.begin(), want.end(), it,
					     [](auto *a, auto *b) { return a->prio < b->prio; });
			want.insert(pos, it);
		} else if (kind == 0) {
			plist_move_to_group_end(it, &head);
			want.erase(std::find(want.begin(), want.end(), it));
			auto pos =
			    std::upper_bound(want.begin(), want.end(), it,
					     [](auto *a, auto *b) { return a->prio < b->prio; });
			want.insert(pos, it);
		} else {
			plist_remove(it, &head);
			want.erase(std::find(want.begin(), want.end(), it));
		}
		ASSERT_EQ(check(&head), "") << "op " << op;
		ASSERT_EQ(nodes_of(&head), want) << "op " << op;
	}
}

} // namespace
