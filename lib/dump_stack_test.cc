/* The stack dump's header lines. */
#include <norva/dump_stack.h>
#include <norva/sched.h>
#include <norva/panic.h>

#include "printk_capture.h"

#include <asm/current.h>

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Runs the dump on the live current task under a borrowed name and pid, then checks the captured
// lines: header first, call trace title last. A second dump, after a taint and a hardware
// description are set, must show both.
TEST(DumpStack, HeaderAndTrace)
{
	/* The header names the running task. */
	task_struct *t = get_current();
	char saved[sizeof(t->comm)];
	memcpy(saved, t->comm, sizeof(saved));
	int saved_pid = t->pid;
	strcpy(t->comm, "dumper");
	t->pid = 42;
	printk_capture cap;
	dump_stack_level(KERN_ERR);
	// Put back before the first ASSERT, since a failed ASSERT leaves the test at once and the task
	// would stay renamed.
	memcpy(t->comm, saved, sizeof(saved));
	t->pid = saved_pid;
	ASSERT_GE(cap.all().size(), 2u);
	EXPECT_EQ(cap.all()[0].level, 3);
	const std::string &head = cap.all()[0].text;
	EXPECT_EQ(head.rfind("CPU: 0 UID: 0 PID: 42 Comm: dumper ", 0), 0u) << head;
	EXPECT_NE(head.find(taint_describe()), std::string::npos) << head;
	EXPECT_FALSE(cap.contains("Hardware name")) << "not before the architecture set-up";
	EXPECT_EQ(cap.all().back().text, "Call Trace:\n");

	/* A taint adds the long description; a description adds its line. */
	taint_add(TAINT_WARN, LOCK_DEBUG_STILL_OK);
	dump_stack_set_arch_desc("console %s", "rev 2");
	// Drops the first dump's lines, so that all()[0] below is the second header.
	cap.clear();
	dump_stack();
	EXPECT_TRUE(cap.contains("[W]=WARN\n")) << cap.text();
	EXPECT_TRUE(cap.contains("Hardware name: console rev 2\n")) << cap.text();
	EXPECT_EQ(cap.all()[0].level, 4) << "the default level";
}

} // namespace
