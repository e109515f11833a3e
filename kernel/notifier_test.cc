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

#include <norva/init.h>

namespace
{

struct srcu_probe {
	notifier_entry entry;
	char name;
	notifier_chain_srcu *chain;
	std::string *log;
};

int probe_in_read_section(notifier_entry *e, unsigned long event, void *)
{
	auto *p = reinterpret_cast<srcu_probe *>(e);
	*p->log += p->name;
	*p->log += char('0' + event);
	const srcu_struct &ss = p->chain->srcu;
	*p->log += ss.srcu_lock_nesting[0] + ss.srcu_lock_nesting[1] == 1 ? "r" : "-";
	return NOTIFIER_OK;
}

TEST(SrcuNotifierChain, WalksInPriorityOrderInsideAReadSection)
{
	static notifier_chain_srcu chain;
	srcu_notifier_chain_init(&chain);
	EXPECT_EQ(srcu_notifier_chain_invoke(&chain, 1, nullptr), NOTIFIER_DONE) << "empty";
	std::string log;
	srcu_probe a = {{probe_in_read_section, nullptr, 0}, 'a', &chain, &log};
	srcu_probe b = {{probe_in_read_section, nullptr, 10}, 'b', &chain, &log};
	srcu_probe c = {{probe_in_read_section, nullptr, 0}, 'c', &chain, &log};
	EXPECT_EQ(srcu_notifier_chain_add(&chain, &a.entry), 0) << "while booting: no lock";
	kernel_phase = KERNEL_PHASE_RUNNING;
	EXPECT_EQ(srcu_notifier_chain_add(&chain, &b.entry), 0);
	EXPECT_EQ(srcu_notifier_chain_add(&chain, &c.entry), 0);
	EXPECT_EQ(srcu_notifier_chain_add(&chain, &c.entry), -EEXIST);
	EXPECT_EQ(srcu_notifier_chain_invoke(&chain, 1, nullptr), NOTIFIER_OK);
	EXPECT_EQ(log, "b1ra1rc1r") << "10 first, each call inside one read section";

	EXPECT_EQ(srcu_notifier_chain_remove(&chain, &a.entry), 0);
	EXPECT_EQ(srcu_notifier_chain_remove(&chain, &a.entry), -ENOENT);
	EXPECT_FALSE(mutex_is_locked(&chain.lock));
	EXPECT_EQ(chain.srcu.srcu_lock_nesting[0] + chain.srcu.srcu_lock_nesting[1], 0)
	    << "no reader left behind";
	log.clear();
	EXPECT_EQ(srcu_notifier_chain_invoke(&chain, 2, nullptr), NOTIFIER_OK);
	EXPECT_EQ(log, "b2rc2r");
	kernel_phase = KERNEL_PHASE_BOOTING;
	cleanup_srcu_struct(&chain.srcu);
}

} // namespace
