/* Panic, taint and warnings: texts, the limits that turn warnings and taints into panics. */
#include <norva/errno.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/sysctl.h>

#include <asm/host_capability.h>

#include "../lib/printk_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

int write_tainted(const char *text)
{
	std::string b = text;
	size_t len = b.size();
	s64 pos = 0;
	return kern_panic_table[0].proc_handler(&kern_panic_table[0], 1, b.data(), &len, &pos);
}

TEST(Panic, TaintTextForWarn)
{
	EXPECT_STREQ(taint_describe(), "Not tainted");
	host_capabilities = 0;
	EXPECT_EQ(write_tainted("512"), -EPERM);
	host_capabilities = ~0ull;
	EXPECT_EQ(write_tainted("512"), 0);
	EXPECT_TRUE(taint_test(9));
	EXPECT_EQ(std::string(taint_describe()), "Tainted: G        W          ");
	EXPECT_STREQ(taint_describe_long(), "[W]=WARN");
	EXPECT_EQ(taint_mask_read(), 512ul);
}

TEST(Panic, PanicOnTaintWithNoUserTaint)
{
	char opt[] = "0x200,nousertaint";
	ASSERT_EQ(panic_on_taint_option(opt), 0);
	EXPECT_EQ(panic_on_taint, 0x200ul);
	EXPECT_EQ(write_tainted("512"), -EINVAL) << "a user may not set a panicking taint";
	EXPECT_DEATH(taint_add(9, 0), "");
	char zero[] = "0";
	EXPECT_EQ(panic_on_taint_option(zero), -EINVAL);
	char bad[] = "zz";
	EXPECT_EQ(panic_on_taint_option(bad), -EINVAL);
	panic_on_taint = 0;
}

int show_message(notifier_entry *, unsigned long, void *msg)
{
	fprintf(stderr, "[%s]\n", static_cast<const char *>(msg));
	return 0;
}

TEST(Panic, MessageLosesItsTrailingNewline)
{
	static notifier_entry n = {show_message, nullptr, 0};
	EXPECT_DEATH(
	    {
		    (void)atomic_notifier_chain_add(&panic_notifiers, &n);
		    panic_timeout = 0;
		    panic("boom\n");
	    },
	    "\\[boom\\]");
}

TEST(Panic, WarnLimitPanicsAtTheThirdWarning)
{
	static notifier_entry n = {show_message, nullptr, 0};
	EXPECT_DEATH(
	    {
		    (void)atomic_notifier_chain_add(&panic_notifiers, &n);
		    panic_timeout = 0;
		    warn_limit = 3;
		    warning_limit_check("kernel");
		    warning_limit_check("kernel");
		    fprintf(stderr, "two warnings passed\n");
		    warning_limit_check("kernel");
	    },
	    "two warnings passed\n\\[kernel: system warned too often \\(kernel.warn_limit is "
	    "3\\)\\]");
}

} // namespace
