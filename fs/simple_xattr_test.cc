/*
 * The in-memory attribute store on the host: the per-owner limits (a
 * replacement at the limits still fits), creation order across a
 * replacement, the create and replace flags, and owners kept apart.
 */
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/interrupt.h>
#include <norva/radix-tree.h>
#include <norva/simple_xattr.h>
#include <norva/slab.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include <asm/host_rcu.h>
#include <asm/irqflags.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct SimpleXattr : ::testing::Test {
	static void SetUpTestSuite()
	{
		kmem_cache_init();
		radix_tree_boot_init();
		bit_waitqueues_init();
		softirq_start_early();
		workqueue_start_early();
	}
	// Holds no hash table until the first store of a value creates one.
	simple_xattr_table table = {};
	// The address of the list head is the owner part of the key, and the list itself keeps the
	// creation order.
	list_head owner;
	list_head other;
	simple_xattr_limits limits;
	void SetUp() override
	{
		INIT_LIST_HEAD(&owner);
		INIT_LIST_HEAD(&other);
		simple_xattr_limits_init(&limits);
	}
	void TearDown() override
	{
		size_t freed = 0;
		simple_xattrs_remove_all(&table, &owner, &freed);
		simple_xattrs_remove_all(&table, &other, nullptr);
		unsigned long flags = arch_local_irq_save();
		irq_work_run_all();
		arch_local_irq_restore(flags);
		// The table resizes itself from a work item, which is run by hand here. The loop goes on
		// while the worker queues itself again, so none is left pending when the table is freed.
		if (table.ht)
			while (cancel_work(&table.ht->run_work))
				rht_deferred_worker(&table.ht->run_work);
		// Both owners must be emptied first, as destroying a table that still has elements warns.
		simple_xattrs_table_destroy(&table);
		// Runs the callbacks that free the removed entries after their grace period.
		host_rcu_quiescent();
		EXPECT_EQ(table.ht, nullptr);
	}
	// Values must have at least one byte: data() of an empty vector may be null, and a null value
	// means removal.
	int put(const std::string &name, const std::vector<char> &value, int flags = 0)
	{
		return simple_xattr_store_limited(&table, &owner, &limits, name.c_str(),
						  value.data(), value.size(), flags);
	}
	std::vector<std::string> names()
	{
		char buf[8192];
		ssize_t n = simple_xattr_list_names(nullptr, &owner, buf, sizeof(buf));
		EXPECT_GE(n, 0);
		std::vector<std::string> out;
		// Names lie back to back, each with its NUL, so a step is the length plus one.
		for (ssize_t i = 0; i < n; i += ssize_t(strlen(buf + i)) + 1)
			out.emplace_back(buf + i);
		return out;
	}
};

TEST_F(SimpleXattr, CountLimitAndReplacementAtTheLimit)
{
	std::vector<char> v(4, 'x');
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(put("user.a" + std::to_string(i), v), 0) << i;
	// The count would become 129; the charge is taken back, so the count stays at 128.
	EXPECT_EQ(put("user.one-more", v), -ENOSPC);
	/* A rewrite adds no attribute: it still fits, growing or not. */
	EXPECT_EQ(put("user.a7", std::vector<char>(9, 'y')), 0);
	EXPECT_EQ(put("user.a7", std::vector<char>(1, 'z')), 0);
	EXPECT_EQ(atomic_read(&limits.count), 128);
	// Starts at 128 * 4 = 512. The rewrite from 4 to 9 bytes adds 5, and the one from 9 to 1 gives
	// back 8, which leaves 509.
	EXPECT_EQ(atomic_read(&limits.bytes), 127 * 4 + 1);
	/* A removal makes room again. */
	EXPECT_EQ(simple_xattr_store_limited(&table, &owner, &limits, "user.a0", nullptr, 0, 0), 0);
	EXPECT_EQ(put("user.one-more", v), 0);
}

TEST_F(SimpleXattr, ByteLimitCountsValuesOnly)
{
	// Two such values make 131072 bytes, exactly the byte limit.
	std::vector<char> big(65536, 'b');
	EXPECT_EQ(put("user.first", big), 0);
	EXPECT_EQ(put("user.second", big), 0);
	EXPECT_EQ(put("user.third", std::vector<char>(1, 'c')), -ENOSPC);
	// The refused store had charged the count before it failed on the bytes, and both charges were
	// returned.
	EXPECT_EQ(atomic_read(&limits.count), 2);
	/* At the byte limit a same-size rewrite fits; one byte more does not. */
	EXPECT_EQ(put("user.first", std::vector<char>(65536, 'd')), 0);
	// Only the growth is charged: 65537 - 65536 = 1 byte, which is one too many.
	EXPECT_EQ(put("user.first", std::vector<char>(65537, 'd')), -ENOSPC);
	char buf[4];
	EXPECT_EQ(simple_xattr_fetch(&table, &owner, "user.first", buf, sizeof(buf)), -ERANGE);
	std::vector<char> back(65536);
	ASSERT_EQ(simple_xattr_fetch(&table, &owner, "user.first", back.data(), back.size()),
		  65536);
	// The last byte comes from the rewrite that fitted, so the refused one left the value alone.
	EXPECT_EQ(back[65535], 'd');
	EXPECT_EQ(atomic_read(&limits.bytes), 131072);
}

TEST_F(SimpleXattr, OrderKeptAcrossReplacementAndRemoval)
{
	for (const char *n : {"user.c", "user.a", "user.b"})
		ASSERT_EQ(put(n, {'1'}), 0);
	ASSERT_EQ(put("user.a", {'2', '2'}, XATTR_REPLACE), 0);
	EXPECT_EQ(names(), (std::vector<std::string>{"user.c", "user.a", "user.b"}));
	char buf[8];
	EXPECT_EQ(simple_xattr_fetch(&table, &owner, "user.a", buf, sizeof(buf)), 2);
	EXPECT_EQ(buf[0], '2');
	// A null value removes the attribute. Storing the name again makes a new entry at the end,
	// unlike a replacement, which takes over the old place.
	ASSERT_EQ(simple_xattr_store_limited(&table, &owner, &limits, "user.c", nullptr, 0, 0), 0);
	ASSERT_EQ(put("user.c", {'3'}), 0);
	EXPECT_EQ(names(), (std::vector<std::string>{"user.a", "user.b", "user.c"}));
	/* Too small a list buffer; no buffer gives the size. */
	EXPECT_EQ(simple_xattr_list_names(nullptr, &owner, buf, 7), -ERANGE);
	// Three names of 6 characters plus a NUL are 21 bytes. The 7-byte buffer above holds the first
	// name and fails on the second.
	EXPECT_EQ(simple_xattr_list_names(nullptr, &owner, nullptr, 0), 21);
	host_rcu_quiescent();
}

TEST_F(SimpleXattr, FlagsAndOwners)
{
	// The rows run in order on one table, and each expects the state left by those before it.
	struct {
		const char *name;
		bool value;
		int flags;
		int expect;
	} cases[] = {
	    {"user.k", false, XATTR_REPLACE, -ENODATA}, /* no table yet */
	    {"user.k", false, 0, 0},                    /* no-op removal */
	    {"user.k", true, XATTR_REPLACE, -ENODATA},
	    {"user.k", true, XATTR_CREATE, 0},
	    {"user.k", true, XATTR_CREATE, -EEXIST},
	    {"user.absent", false, XATTR_REPLACE, -ENODATA},
	    {"user.absent", false, 0, 0},
	    {"user.empty", true, 0, 0},
	};
	int round = 0;
	for (const auto &c : cases) {
		const char v[] = "new";
		// "user.empty" passes a non-null pointer with size 0, which stores an empty value instead
		// of removing one.
		int size = (c.value && strcmp(c.name, "user.empty")) ? 3 : 0;
		EXPECT_EQ(simple_xattr_store_limited(&table, &owner, &limits, c.name,
						     c.value ? v : nullptr, size, c.flags),
			  c.expect)
		    << round++;
	}
	// 0 is the size of a value that exists; a missing attribute would give -ENODATA.
	EXPECT_EQ(simple_xattr_fetch(&table, &owner, "user.empty", nullptr, 0), 0);
	/* The create that failed left the first value. */
	EXPECT_EQ(simple_xattr_fetch(&table, &owner, "user.k", nullptr, 0), 3);
	/* The same name under another owner is another attribute. */
	EXPECT_EQ(simple_xattr_fetch(&table, &other, "user.k", nullptr, 0), -ENODATA);
	// This call bypasses the limits and hands a replaced entry back to its caller; null means
	// there was none.
	simple_xattr_entry *old = simple_xattr_store(&table, &other, "user.k", "zz", 2, 0);
	EXPECT_EQ(old, nullptr);
	EXPECT_EQ(simple_xattr_fetch(&table, &other, "user.k", nullptr, 0), 2);
	EXPECT_EQ(simple_xattr_fetch(&table, &owner, "user.k", nullptr, 0), 3);
	size_t freed = 0;
	simple_xattrs_remove_all(&table, &other, &freed);
	// The name counts 6 bytes without its NUL, and the value "zz" counts 2.
	EXPECT_EQ(freed, simple_xattr_entry_overhead + 6 + 2);
	EXPECT_EQ(simple_xattr_fetch(&table, &other, "user.k", nullptr, 0), -ENODATA);
}

} // namespace
