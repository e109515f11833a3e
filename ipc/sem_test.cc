/*
 * The operation array of a semaphore call: a count whose byte size does
 * not fit the address space is refused before anything is allocated,
 * even where the per-call limit lets it through.
 */
#include <norva/errno.h>
#include <norva/ipc.h>

#include <asm/host_slab.h>

#include <gtest/gtest.h>

namespace
{

/* User memory lies below the end of user space in the 32-bit host: static storage. */
sem_op_record user_ops[4] = {{0, 1, 0}, {1, -1, 0x800}, {2, 0, 0}, {3, 2, 0x1000}};

unsigned long at(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

TEST(SemOperations, AnArrayTooLargeToAddressIsRefused)
{
	sem_op_record stack_ops[64];
	sem_op_record *out = nullptr;
	/* 0x2aaaaaab records of 6 bytes need 0x100000002 bytes: 2 once cut to 32 bits. */
	for (unsigned long count : {0x2aaaaaabul, 0x2aaaaaacul, 0xfffffffful})
		EXPECT_EQ(sem_ops_fetch(count, at(user_ops), stack_ops, &out), -ENOMEM) << count;
	EXPECT_EQ(out, nullptr);

	ASSERT_EQ(sem_ops_fetch(4, at(user_ops), stack_ops, &out), 0);
	EXPECT_EQ(out, stack_ops) << "small arrays stay on the stack";
	EXPECT_EQ(out[3].sem_op, 2);
	EXPECT_EQ(sem_ops_fetch(2, 0xfffffff0ul, stack_ops, &out), -EFAULT);
}

TEST(SemOperations, TheCallRefusesThemWithALimitRaisedByTheNamespace)
{
	/* An unprivileged user may raise the limit inside its own namespaces: no bound. */
	int saved = init_ipc_ns.sem_ops_per_call;
	init_ipc_ns.sem_ops_per_call = 0x7fffffff;
	EXPECT_EQ(sem_timed_operation(0, at(user_ops), 0x2aaaaaab, nullptr), -ENOMEM);
	init_ipc_ns.sem_ops_per_call = 500;
	EXPECT_EQ(sem_timed_operation(0, at(user_ops), 501, nullptr), -E2BIG);
	EXPECT_EQ(sem_timed_operation(0, at(user_ops), 0, nullptr), -EINVAL);
	init_ipc_ns.sem_ops_per_call = saved;
}

} // namespace
