/* Reference-counted lists: removal under an iterator, waiting removal, double kills. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/kernel.h>
#include <norva/klist.h>

#include "printk_capture.h"

namespace
{

struct entry {
	klist_member node;
	int id;
};

// The ids seen by the two callbacks, in call order. The callbacks receive nothing but the member,
// so the record is global and SetUp clears it.
std::vector<int> got, put;

void on_get(klist_member *n)
{
	got.push_back(record_of(n, entry, node)->id);
}

void on_put(klist_member *n)
{
	put.push_back(record_of(n, entry, node)->id);
}

struct KlistTest : ::testing::Test {
	void SetUp() override
	{
		got.clear();
		put.clear();
		klist_setup(&list, on_get, on_put);
		for (int i = 0; i < 4; i++) {
			e[i].id = i;
			klist_append(&e[i].node, &list);
		}
	}
	// Collects the ids until a step returns null. By then the last step has dropped its reference,
	// so ending the iterator changes nothing.
	std::vector<int> walk(bool forward = true)
	{
		std::vector<int> ids;
		klist_iterator it;
		klist_iter_begin(&list, &it);
		while (klist_member *n = forward ? klist_iter_next(&it) : klist_iter_prev(&it))
			ids.push_back(record_of(n, entry, node)->id);
		klist_iter_end(&it);
		return ids;
	}
	klist list;
	entry e[4];
};

TEST_F(KlistTest, AppendsAndWalksBothWays)
{
	EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(walk(false), (std::vector<int>{3, 2, 1, 0}));
	EXPECT_TRUE(put.empty()) << "iteration gives back what it took";
	klist empty;
	klist_setup(&empty, nullptr, nullptr);
	klist_iterator it;
	klist_iter_begin(&empty, &it);
	EXPECT_EQ(klist_iter_next(&it), nullptr);
}

TEST_F(KlistTest, RemovingTheIteratorsNodeDefersTheUnlink)
{
	// The iterator's reference on member 1 brings its count to 2, so the removal leaves 1 and the
	// member stays linked but dead.
	klist_iterator it;
	klist_iter_begin(&list, &it);
	ASSERT_EQ(klist_iter_next(&it), &e[0].node);
	ASSERT_EQ(klist_iter_next(&it), &e[1].node);

	klist_remove_node(&e[1].node);
	EXPECT_TRUE(put.empty()) << "the iterator still holds it";
	EXPECT_TRUE(klist_node_present(&e[1].node));
	EXPECT_EQ(e[0].node.link.next, &e[1].node.link) << "still linked";
	EXPECT_EQ(walk(), (std::vector<int>{0, 2, 3})) << "dead members are skipped";

	// The step reads the link to member 2 before dropping the last reference on member 1, then
	// runs the put callback.
	EXPECT_EQ(klist_iter_next(&it), &e[2].node);
	EXPECT_EQ(put, std::vector<int>{1}) << "released on the step off it";
	EXPECT_FALSE(klist_node_present(&e[1].node));
	EXPECT_EQ(e[0].node.link.next, &e[2].node.link);
	// Member 2 still has the list's reference, so giving up the iterator's causes no release.
	klist_iter_end(&it);
	EXPECT_EQ(put, std::vector<int>{1});
}

TEST_F(KlistTest, BeginAtAndWaitingRemoval)
{
	klist_iterator it;
	klist_iter_begin_at(&list, &it, &e[2].node);
	// The start member itself is not returned: beginning at 2 gives 3 first.
	EXPECT_EQ(klist_iter_next(&it), &e[3].node);
	klist_iter_end(&it);

	/* No iterator holds it: the wait ends at once. */
	klist_remove_and_wait(&e[3].node);
	EXPECT_EQ(put, std::vector<int>{3});
	EXPECT_FALSE(klist_node_present(&e[3].node));
	EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2}));
}

TEST_F(KlistTest, KillingTwiceWarns)
{
	// The extra reference keeps the member in place after the first kill. The second kill warns
	// and uses up that reference, which is why the iterator is not ended here.
	klist_iterator it;
	klist_iter_begin_at(&list, &it, &e[0].node);
	klist_remove_node(&e[0].node);
	printk_capture cap;
	klist_remove_node(&e[0].node);
	EXPECT_TRUE(cap.contains("WARNING")) << cap.text();
}

} // namespace
