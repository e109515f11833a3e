/* Notifier chains: order by priority, duplicates, the stop flag and rollback. */
#include <norva/errno.h>
#include <norva/notifier.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

struct recorder {
	notifier_entry entry;
	char name;
	int result;
	std::string *log;
	bool remove_self;
	notifier_chain_raw *chain;
};

int record(notifier_entry *e, unsigned long event, void *)
{
	auto *r = reinterpret_cast<recorder *>(e);
	*r->log += r->name;
	*r->log += char('0' + event);
	if (r->remove_self)
		EXPECT_EQ(raw_notifier_chain_remove(r->chain, e), 0);
	return r->result;
}

struct NotifierChain : ::testing::Test {
	notifier_chain_raw chain = NOTIFIER_CHAIN_RAW_INIT(chain);
	std::string log;
	recorder make(char name, int priority, int result = NOTIFIER_OK)
	{
		return {{record, nullptr, priority}, name, result, &log, false, &chain};
	}
};

TEST_F(NotifierChain, PriorityOrderDuplicatesAndUnique)
{
	recorder a = make('a', 0), b = make('b', 10), c = make('c', 0);
	for (recorder *r : {&a, &b, &c})
		EXPECT_EQ(raw_notifier_chain_add(&chain, &r->entry), 0);
	EXPECT_EQ(raw_notifier_chain_invoke(&chain, 1, nullptr), NOTIFIER_OK);
	EXPECT_EQ(log, "b1a1c1") << "10 first, then the two 0s in registration order";

	EXPECT_EQ(notifier_entry_insert(&chain.head, &a.entry, false), -EEXIST);
	recorder d = make('d', 10);
	EXPECT_EQ(notifier_entry_insert(&chain.head, &d.entry, true), -EBUSY);
	log.clear();
	EXPECT_EQ(raw_notifier_chain_invoke(&chain, 2, nullptr), NOTIFIER_OK);
	EXPECT_EQ(log, "b2a2c2") << "unchanged";
	EXPECT_EQ(raw_notifier_chain_remove(&chain, &d.entry), -ENOENT);
}

TEST_F(NotifierChain, StopAndRollbackSkipTheStopper)
{
	recorder a = make('a', 30), b = make('b', 20), s = make('s', 10, NOTIFIER_BAD),
		 z = make('z', 0);
	for (recorder *r : {&a, &b, &s, &z})
		EXPECT_EQ(raw_notifier_chain_add(&chain, &r->entry), 0);
	EXPECT_EQ(raw_notifier_call_with_rollback(&chain, 1, 9, nullptr), NOTIFIER_BAD);
	EXPECT_EQ(log, "a1b1s1a9b9") << "the stopper and those after it see no down event";
}

TEST_F(NotifierChain, CallbackRemovesItselfAndEmptyChains)
{
	EXPECT_EQ(raw_notifier_chain_invoke(&chain, 1, nullptr), NOTIFIER_DONE);
	recorder a = make('a', 2), b = make('b', 1);
	a.remove_self = true;
	EXPECT_EQ(raw_notifier_chain_add(&chain, &a.entry), 0);
	EXPECT_EQ(raw_notifier_chain_add(&chain, &b.entry), 0);
	(void)raw_notifier_chain_invoke(&chain, 1, nullptr);
	EXPECT_EQ(log, "a1b1");
	EXPECT_EQ(chain.head, &b.entry);

	notifier_chain_blocking blocking = NOTIFIER_CHAIN_BLOCKING_INIT(blocking);
	EXPECT_EQ(blocking_notifier_call_chain(&blocking, 1, nullptr), NOTIFIER_DONE);
	EXPECT_EQ(blocking.rwsem.count_word, 0u);
	notifier_chain_atomic atomic_chain = NOTIFIER_CHAIN_ATOMIC_INIT(atomic_chain);
	EXPECT_TRUE(atomic_notifier_chain_is_empty(&atomic_chain));
	recorder c = make('c', 0);
	EXPECT_EQ(atomic_notifier_chain_add(&atomic_chain, &c.entry), 0);
	EXPECT_EQ(atomic_notifier_chain_invoke(&atomic_chain, 3, nullptr), NOTIFIER_OK);
	EXPECT_EQ(atomic_notifier_chain_remove(&atomic_chain, &c.entry), 0);
	EXPECT_TRUE(atomic_notifier_chain_is_empty(&atomic_chain));
	EXPECT_EQ(log, "a1b1c3");
}

} // namespace
