/* The stack dump's header lines. */
#include <gtest/gtest.h>

#include <norva/dump_stack.h>
#include <norva/panic.h>

#include "printk_capture.h"

namespace
{

TEST(DumpStack, HeaderAndTrace)
{
	printk_capture cap;
	dump_stack_level(KERN_ERR);
	ASSERT_GE(cap.all().size(), 2u);
	EXPECT_EQ(cap.all()[0].level, 3);
	const std::string &head = cap.all()[0].text;
	EXPECT_EQ(head.rfind("CPU: 0 UID: 0 PID: 0 Comm: idle ", 0), 0u) << head;
	EXPECT_NE(head.find(taint_describe()), std::string::npos) << head;
	EXPECT_FALSE(cap.contains("Hardware name")) << "not before the architecture set-up";
	EXPECT_EQ(cap.all().back().text, "Call Trace:\n");

	/* A taint adds the long description; a description adds its line. */
	taint_add(TAINT_WARN, LOCK_DEBUG_STILL_OK);
	dump_stack_set_arch_desc("console %s", "rev 2");
	cap.clear();
	dump_stack();
	EXPECT_TRUE(cap.contains("[W]=WARN\n")) << cap.text();
	EXPECT_TRUE(cap.contains("Hardware name: console rev 2\n")) << cap.text();
	EXPECT_EQ(cap.all()[0].level, 4) << "the default level";
}

} // namespace
