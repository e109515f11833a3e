/* Stack traces: the capture step, a task's capture with its stack pinned, and formatting. */
#include "task_test_fixture.h"

#include <norva/stacktrace.h>

#include <asm/host_sched.h>

#include <string>
#include <vector>

namespace
{

// Checks the capture step on hand-fed addresses, then a task's capture through the stack's
// reference count, then the text formatting. The capture step's return value tells the walk
// whether to go on, so the cases check it along with what was stored. The sched-text range set for
// the filtered variant is global and is cleared again at the end.
TEST(StackTraceTake, SkipsThenStoresWhileThereIsRoom)
{
	unsigned long entries[3] = {};
	stack_trace_capture c = {entries, 3, 2, 0};
	std::vector<bool> more;
	for (unsigned long addr = 100; addr < 106; addr++) {
		more.push_back(stack_trace_take(&c, addr));
		if (!more.back())
			break;
	}
	EXPECT_EQ(more, (std::vector<bool>{true, true, true, true, false}));
	EXPECT_EQ(c.len, 3u);
	EXPECT_EQ(std::vector<unsigned long>(entries, entries + 3),
		  (std::vector<unsigned long>{102, 103, 104}));
	EXPECT_FALSE(stack_trace_take(&c, 200)) << "full";

	unsigned long none[1] = {7};
	stack_trace_capture empty = {none, 0, 0, 0};
	EXPECT_FALSE(stack_trace_take(&empty, 300));
	EXPECT_EQ(empty.len, 0u);
	EXPECT_EQ(none[0], 7u) << "a capacity of 0 stores nothing";

	host_sched_set_text(0x1000, 0x2000);
	unsigned long rest[4] = {};
	stack_trace_capture other = {rest, 4, 0, 0};
	for (unsigned long addr : {0x0fff0ul, 0x1000ul, 0x1ffful, 0x2000ul})
		EXPECT_TRUE(stack_trace_take_nosched(&other, addr));
	EXPECT_EQ(other.len, 2u);
	EXPECT_EQ(rest[0], 0x0fff0u);
	EXPECT_EQ(rest[1], 0x2000u);
	host_sched_set_text(0, 0);
}

struct StackTraceTask : TaskWorld {
};

TEST_F(StackTraceTask, PinsTheStackAndReleasesIt)
{
	task_struct *t = make_child(0);
	ASSERT_NE(t, nullptr);
	int refs = refcount_read(&t->stack_refs);
	unsigned long entries[4];
	// Even with no room to store, the stack is pinned for the walk, so the count must come back to
	// its old value.
	EXPECT_EQ(stack_trace_capture_task(t, entries, 0, 0), 0u);
	EXPECT_EQ(refcount_read(&t->stack_refs), refs) << "pinned and released again";
	EXPECT_LE(stack_trace_capture_task(t, entries, 4, 0), 4u);
	EXPECT_EQ(refcount_read(&t->stack_refs), refs);

	/* A task whose stack is already gone: nothing, and no reference revived. */
	refcount_t saved = t->stack_refs;
	// At zero the increment is refused, so the capture returns before walking and must not drop a
	// reference it never got.
	refcount_set(&t->stack_refs, 0);
	EXPECT_FALSE(task_stack_get(t));
	EXPECT_EQ(stack_trace_capture_task(t, entries, 4, 0), 0u);
	EXPECT_EQ(refcount_read(&t->stack_refs), 0u);
	t->stack_refs = saved;
}

TEST(StackTraceFormat, CutOutputReportsTheFullLength)
{
	const unsigned long entries[] = {0xc0001234, 0xc0005678};
	char buf[64];
	int full = stack_trace_format(buf, sizeof(buf), entries, 2, 2);
	// Two spaces plus the one padded character give three columns; each line is 3 + 10 + 1 = 14
	// characters, 28 in all.
	EXPECT_EQ(std::string(buf), "   0xc0001234\n   0xc0005678\n");
	EXPECT_EQ(full, 28);

	char small[10];
	memset(small, '#', sizeof(small));
	// Nine characters and the terminator fill the buffer. The remaining size then becomes 0, so
	// the second line writes nothing but still adds its 14 to the total.
	int n = stack_trace_format(small, sizeof(small), entries, 2, 2);
	EXPECT_EQ(n, 28) << "above the buffer's size: the output was cut";
	EXPECT_EQ(std::string(small), "   0xc000") << "a terminated prefix";
	EXPECT_EQ(stack_trace_format(buf, sizeof(buf), entries, 0, 0), 0);
}

} // namespace
