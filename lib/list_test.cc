/*
 * The links a removal leaves behind: both list kinds poison a removed node
 * with the documented values (0x100 next, 0x122 previous), so that a stale
 * use faults at an address that names its cause; the re-initialising forms
 * leave a node that reads as unlinked instead.
 */
#include <gtest/gtest.h>

#include <norva/list.h>

namespace
{

TEST(ListPoison, RemovedNodesCarryTheDocumentedValues)
{
	LIST_HEAD(head);
	list_head a, b;
	list_add_tail(&a, &head);
	list_add_tail(&b, &head);
	list_del(&a);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a.next), 0x100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(a.prev), 0x122u);
	EXPECT_EQ(head.next, &b) << "the neighbours are joined";
	EXPECT_EQ(b.prev, &head);

	hash_list_head hh = HASH_LIST_HEAD_INIT;
	hash_list_node n;
	hash_list_add_head(&n, &hh);
	hash_list_del(&n);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(n.next), 0x100u);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(n.pprev), 0x122u);
	EXPECT_TRUE(hash_list_empty(&hh));

	list_add(&a, &head);
	list_del_init(&a);
	EXPECT_TRUE(list_empty(&a));
}

} // namespace
