/*
 * Host tests of the futex logic that the booted kernel reaches only
 * indirectly: key identity and the bucket hash, queue order, the
 * wake-operation decode, the requeue state machine, the marking of a dead
 * owner's words and the robust-list walk's limit.
 */
#include "../../mm/area_test_fixture.h"
#include "futex_internal.h"

#include <asm/host_user_memory.h>
#include <asm/user_limit.h>
#include <norva/byteorder.h>
#include <norva/fs.h>
#include <norva/page_cache.h>
#include <norva/pid.h>

#include <new>

namespace
{

constexpr int TID = 77;

/* The address-space fixture with the current task given that space and a thread ID. */
struct Futex : AddressSpace {
	task_struct *me = nullptr;
	mm_struct *saved_mm = nullptr;
	pid *saved_pid = nullptr;
	alignas(8) unsigned char pid_room[sizeof(pid) + sizeof(pid_number)] = {};

	void SetUp() override
	{
		AddressSpace::SetUp();
		write_unlock(); /* shared keys take the map lock themselves */
		me = get_current();
		saved_mm = me->mm;
		me->mm = &mm;
		auto *p = reinterpret_cast<pid *>(pid_room);
		p->level = 0;
		p->numbers[0] = {TID, &init_pid_ns};
		saved_pid = me->thread_pid;
		me->thread_pid = p;
		futex_task_init(me);
		if (!futex_tables[0])
			futex_hash_init();
	}

	void TearDown() override
	{
		me->mm = saved_mm;
		me->thread_pid = saved_pid;
		AddressSpace::TearDown();
	}
};

TEST_F(Futex, PrivateKeysNameTheSpaceAndIgnoreTheNode)
{
	EXPECT_EQ(futex_task_tid(me), u32(TID));
	alignas(8) static u32 words[4];
	futex_word_key a, b;
	ASSERT_EQ(futex_key_derive(&words[1], FUTEXF_SIZE_32, &a, 0), 0);
	EXPECT_EQ(a.word[3], (reinterpret_cast<uintptr_t>(&words[1]) & 4095u) | FUTEX_KEY_PRIVATE);
	EXPECT_EQ(a.word[4], u32(-1));
	/* The same address in another address space is another futex. */
	mm_struct other = {};
	me->mm = &other;
	ASSERT_EQ(futex_key_derive(&words[1], FUTEXF_SIZE_32, &b, 0), 0);
	me->mm = &mm;
	EXPECT_FALSE(futex_keys_equal(&a, &b));
	EXPECT_EQ(a.word[2], b.word[2]);

	/* The node word: -1 is written back as 0, 0 stays, 1 is refused; equality ignores it. */
	struct {
		u32 node_in;
		int expected;
		u32 node_out;
	} const rows[] = {{u32(-1), 0, 0}, {0, 0, 0}, {1, -EINVAL, 1}};
	for (const auto &row : rows) {
		words[0] = 5;
		words[1] = row.node_in;
		futex_word_key with_node;
		EXPECT_EQ(futex_key_derive(&words[0], FUTEXF_SIZE_32 | FUTEXF_NODE, &with_node, 0),
			  row.expected);
		EXPECT_EQ(words[1], row.node_out);
		if (row.expected)
			continue;
		futex_word_key plain;
		ASSERT_EQ(futex_key_derive(&words[0], FUTEXF_SIZE_32, &plain, 0), 0);
		EXPECT_EQ(with_node.word[4], 0u);
		EXPECT_TRUE(futex_keys_equal(&with_node, &plain));
	}

	/* Alignment to the size (twice it with a node word), then the user limit. */
	auto *bytes = reinterpret_cast<char *>(words);
	EXPECT_EQ(futex_key_derive(reinterpret_cast<u32 *>(bytes + 2), FUTEXF_SIZE_32, &a, 0),
		  -EINVAL);
	EXPECT_EQ(futex_key_derive(&words[1], FUTEXF_SIZE_32 | FUTEXF_NODE, &a, 0), -EINVAL);
	(void)host_user_space_enter();
	EXPECT_EQ(
	    futex_key_derive(reinterpret_cast<u32 *>(host_user_space_end), FUTEXF_SIZE_32, &a, 0),
	    -EFAULT);
	host_user_space_leave();
}

TEST_F(Futex, SharedKeysOfOneFilePageMatchAcrossMappings)
{
	static page pages[1];
	static inode file;
	static page_cache_mapping mapping;
	pages[0] = {};
	file = {};
	mapping = {};
	mapping.host = &file;
	pages[0].mapping = &mapping;
	pages[0].file_index = 5;
	auto *f = reinterpret_cast<folio *>(&pages[0]);
	mm_struct other = {};

	futex_word_key a = {}, b = {};
	a.word[3] = b.word[3] = 0x40;
	ASSERT_EQ(futex_key_from_folio(&a, f, &pages[0], &mm, 0x10000000, false), 0);
	ASSERT_EQ(futex_key_from_folio(&b, f, &pages[0], &other, 0x20000000, true), 0);
	EXPECT_TRUE(futex_keys_equal(&a, &b));
	EXPECT_EQ(a.word[3], 0x40u | FUTEX_KEY_FILE);
	EXPECT_EQ(a.word[2], 5u);
	EXPECT_NE(u64(a.word[0]) << 32 | a.word[1], 0u);

	/* Anonymous memory: named by the address space's number; read-only is refused. */
	pages[0].mapping = reinterpret_cast<void *>(0x1000 | FOLIO_MAPPING_ANON);
	futex_word_key c = {}, d = {};
	EXPECT_EQ(futex_key_from_folio(&c, f, &pages[0], &mm, 0x10000000, true), -EFAULT);
	ASSERT_EQ(futex_key_from_folio(&c, f, &pages[0], &mm, 0x10000000, false), 0);
	ASSERT_EQ(futex_key_from_folio(&d, f, &pages[0], &other, 0x10000000, false), 0);
	EXPECT_EQ(c.word[3] & 3u, FUTEX_KEY_ANON);
	EXPECT_FALSE(futex_keys_equal(&c, &d));

	/* A space set up again gets a number never handed out before. */
	u64 first = futex_sequence_of(&mm.futex_sequence);
	EXPECT_EQ(futex_sequence_of(&mm.futex_sequence), first);
	futex_mm_sequence_reset(&mm);
	EXPECT_GT(futex_sequence_of(&mm.futex_sequence), first);
}

/* Rows printed by lookup3_reference.py beside this file. */
TEST(FutexHash, MatchesTheReference)
{
	struct {
		u32 key[4];
		u32 hash;
		u32 bucket;
	} const rows[] = {
	    {{0x00000000, 0x00000000, 0x00000000, 0x00000000}, 0x1b68e557, 7},
	    {{0xc0123450, 0x00000000, 0x10000000, 0x00000040}, 0xf55a8d46, 6},
	    {{0x00000000, 0x00000001, 0x00000005, 0x00000041}, 0x278decd6, 6},
	    {{0xffffffff, 0xffffffff, 0xfffff000, 0x00000ffe}, 0x94a7dfcb, 11},
	    {{0x00000001, 0x00000002, 0x7ffff000, 0x00000002}, 0x79a8a2f3, 3},
	};
	for (const auto &row : rows) {
		futex_word_key k = {{row.key[0], row.key[1], row.key[2], row.key[3], 0x1234}};
		EXPECT_EQ(futex_key_hash(&k), row.hash);
		if (futex_tables[0])
			EXPECT_EQ(futex_bucket_of(&k) - futex_tables[0], long(row.bucket));
	}
}

TEST_F(Futex, QueueOrdersByPriorityCappedAt100)
{
	futex_bucket b = {};
	plist_head_init(&b.chain);
	static task_struct tasks[5];
	const int prios[5] = {120, 90, 100, 130, 50};
	futex_waiter w[5];
	for (int i = 0; i < 5; i++) {
		tasks[i].normal_priority = prios[i];
		futex_waiter_init(&w[i]);
		futex_bucket_lock_for(&w[i], &b);
		futex_waiter_enqueue(&w[i], &b, &tasks[i]);
		futex_bucket_unlock(&b);
	}
	/* Real-time priorities first; every other task at 100, in arrival order. */
	const int order[5] = {4, 1, 0, 2, 3};
	plist_item *pos = plist_first(&b.chain);
	for (int expected : order) {
		EXPECT_EQ(record_of(pos, futex_waiter, list)->task, &tasks[expected]);
		pos = plist_next(pos);
	}
	EXPECT_EQ(atomic_read(&b.waiters), 5);
	/* A waiter marked woken is gone for its own dequeue; a queued one is removed. */
	spin_lock(&b.lock);
	EXPECT_TRUE(futex_waiter_mark_woken(&w[1]));
	spin_unlock(&b.lock);
	EXPECT_EQ(w[1].lock_ptr, nullptr);
	EXPECT_EQ(futex_waiter_dequeue(&w[1]), 0);
	EXPECT_EQ(futex_waiter_dequeue(&w[4]), 1);
	EXPECT_EQ(record_of(plist_first(&b.chain), futex_waiter, list)->task, &tasks[0]);
	for (int i : {0, 2, 3})
		EXPECT_EQ(futex_waiter_dequeue(&w[i]), 1);
	EXPECT_TRUE(plist_head_empty(&b.chain));
}

TEST(FutexWakeOp, DecodeCheckApplyCompare)
{
	struct {
		u32 encoded;
		u32 op;
		bool shift;
		u32 cmp;
		s32 oparg, cmparg;
		int check;
	} const rows[] = {
	    {0x00000000, 0, false, 0, 0, 0, 0},       {0x1201f00f, 1, false, 2, 0x01f, 0x00f, 0},
	    {0x45fff800, 4, false, 5, -1, -2048, 0},  {0x84021001, 0, true, 4, 0x021, 1, 0},
	    {0x50000000, 5, false, 0, 0, 0, -ENOSYS}, {0x79000000, 7, false, 9, 0, 0, -ENOSYS},
	    {0x09000000, 0, false, 9, 0, 0, -ENOSYS},
	};
	for (const auto &row : rows) {
		futex_wake_op_code c = futex_wake_op_decode(row.encoded);
		EXPECT_EQ(c.op, row.op);
		EXPECT_EQ(c.shift, row.shift);
		EXPECT_EQ(c.cmp, row.cmp);
		EXPECT_EQ(c.oparg, row.oparg);
		EXPECT_EQ(c.cmparg, row.cmparg);
		EXPECT_EQ(futex_wake_op_check(&c), row.check);
	}
	/* set, add, or, and-not, exclusive or */
	const u32 applied[5] = {3, 17, 15, 12, 13};
	for (u32 op = 0; op < 5; op++)
		EXPECT_EQ(futex_wake_op_apply(op, 14, 3), applied[op]);
	/* ==, !=, <, <=, >, >= of old -1 against 0 (signed) */
	const bool compared[6] = {false, true, true, true, false, false};
	for (u32 cmp = 0; cmp < 6; cmp++) {
		futex_wake_op_code c = {
		    .op = 0, .shift = false, .cmp = cmp, .oparg = 0, .cmparg = 0};
		EXPECT_EQ(futex_wake_op_compare(&c, -1), compared[cmp]);
	}
	/* A shift out of range is taken modulo 32. */
	futex_wake_op_code shifted = futex_wake_op_decode(0x80021000);
	EXPECT_EQ(futex_wake_op_argument(&shifted), 2);
	shifted = futex_wake_op_decode(0x80005000);
	EXPECT_EQ(futex_wake_op_argument(&shifted), 32);
}

TEST(FutexRequeue, StateTransitions)
{
	enum {
		P = FUTEX_REQUEUE_ACTOR_PREPARE,
		C = FUTEX_REQUEUE_ACTOR_COMPLETE,
		W = FUTEX_REQUEUE_ACTOR_WAITER
	};
	struct {
		u32 state;
		int actor;
		int result;
		u32 next;
		bool ok;
	} const rows[] = {
	    {FUTEX_REQUEUE_NONE, P, 0, FUTEX_REQUEUE_IN_PROGRESS, true},
	    {FUTEX_REQUEUE_IGNORE, P, 0, FUTEX_REQUEUE_IGNORE, false},
	    {FUTEX_REQUEUE_IN_PROGRESS, P, 0, FUTEX_REQUEUE_IN_PROGRESS, true},
	    {FUTEX_REQUEUE_WAIT, P, 0, FUTEX_REQUEUE_WAIT, true},
	    {FUTEX_REQUEUE_IN_PROGRESS, C, 0, FUTEX_REQUEUE_DONE, true},
	    {FUTEX_REQUEUE_WAIT, C, 1, FUTEX_REQUEUE_LOCKED, true},
	    {FUTEX_REQUEUE_IN_PROGRESS, C, -EDEADLK, FUTEX_REQUEUE_NONE, true},
	    {FUTEX_REQUEUE_WAIT, C, -EDEADLK, FUTEX_REQUEUE_IGNORE, true},
	    {FUTEX_REQUEUE_IGNORE, C, -EDEADLK, FUTEX_REQUEUE_IGNORE, true},
	    {FUTEX_REQUEUE_NONE, W, 0, FUTEX_REQUEUE_IGNORE, true},
	    {FUTEX_REQUEUE_IN_PROGRESS, W, 0, FUTEX_REQUEUE_WAIT, true},
	    {FUTEX_REQUEUE_DONE, W, 0, FUTEX_REQUEUE_DONE, true},
	    {FUTEX_REQUEUE_LOCKED, W, 0, FUTEX_REQUEUE_LOCKED, true},
	};
	for (const auto &row : rows) {
		bool ok = !row.ok;
		EXPECT_EQ(futex_requeue_state_after(row.state, row.actor, row.result, &ok),
			  row.next)
		    << row.state << " " << row.actor;
		EXPECT_EQ(ok, row.ok);
	}
}

TEST_F(Futex, OwnerDeathMarksOnlyTheTasksWords)
{
	constexpr u32 D = FUTEX_OWNER_DIED, W = FUTEX_WAITERS_BIT;
	struct {
		u32 word;
		bool pi, pending;
		u32 after;
	} const rows[] = {
	    {TID, false, false, D},        {TID | W, false, false, W | D},
	    {TID | W, true, false, W | D}, {TID | D, false, false, D},
	    {55, false, false, 55},        {55 | W, false, true, 55 | W},
	    {0, false, true, 0},
	};
	alignas(4) static u32 word;
	for (const auto &row : rows) {
		word = row.word;
		EXPECT_EQ(futex_owner_death(&word, me, row.pi, row.pending), 0);
		EXPECT_EQ(word, row.after) << std::hex << row.word;
	}
	EXPECT_EQ(futex_owner_death(reinterpret_cast<u32 *>(reinterpret_cast<char *>(&word) + 1),
				    me, false, false),
		  -1);
	(void)host_user_space_enter();
	EXPECT_EQ(futex_owner_death(reinterpret_cast<u32 *>(host_user_space_end), me, false, false),
		  -1);
	host_user_space_leave();
}

/* A robust-list entry as user space lays it out: the next pointer, then the lock word. */
struct fake_entry {
	be32 next;
	u32 word;
};

TEST_F(Futex, RobustWalkEndsAtTheHeadOrAt2048Entries)
{
	static be32 head[3];
	static fake_entry entries[3];
	auto addr = [](const void *p) { return u32(reinterpret_cast<uintptr_t>(p)); };
	const u32 offset = 4;

	/* Two entries back to the head: both words released, the walk ends there. */
	head[0] = cpu_to_be32(addr(&entries[0]));
	head[1] = cpu_to_be32(offset);
	head[2] = cpu_to_be32(0);
	entries[0] = {cpu_to_be32(addr(&entries[1])), u32(TID)};
	entries[1] = {cpu_to_be32(addr(head)), u32(TID) | FUTEX_WAITERS_BIT};
	EXPECT_EQ(futex_robust_list_walk(me, reinterpret_cast<unsigned long>(head)), 2u);
	EXPECT_EQ(entries[0].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(entries[1].word, FUTEX_OWNER_DIED | FUTEX_WAITERS_BIT);

	/* A circle of three never reaches the head: cut at 2048, the pending entry still seen. */
	for (int i = 0; i < 3; i++)
		entries[i] = {cpu_to_be32(addr(&entries[(i + 1) % 3])), u32(TID)};
	static fake_entry pending;
	pending = {cpu_to_be32(0), u32(TID)};
	head[0] = cpu_to_be32(addr(&entries[0]));
	head[2] = cpu_to_be32(addr(&pending));
	EXPECT_EQ(futex_robust_list_walk(me, reinterpret_cast<unsigned long>(head)), 2048u);
	for (const auto &e : entries)
		EXPECT_EQ(e.word, FUTEX_OWNER_DIED);
	EXPECT_EQ(pending.word, FUTEX_OWNER_DIED);

	/* The teardown walks the registered head, forgets it and leaves the task dead. */
	entries[0] = {cpu_to_be32(addr(head)), u32(TID)};
	head[0] = cpu_to_be32(addr(&entries[0]));
	head[2] = cpu_to_be32(0);
	me->futex.robust_head = reinterpret_cast<unsigned long>(head);
	futex_thread_teardown(me);
	EXPECT_EQ(entries[0].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(me->futex.robust_head, 0u);
	EXPECT_EQ(me->futex.state, FUTEX_TASK_DEAD);
	futex_state_reset_after_exec(me);
	EXPECT_EQ(me->futex.state, FUTEX_TASK_RUNNING);
}

} // namespace
