/* Panic, taint and warnings: texts, the limits that turn warnings and taints into panics. */
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/sysctl.h>

#include <asm/host_capability.h>

#include "../lib/printk_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Drives the panic code through its public functions and, for settings, by calling the handlers in
// kern_panic_table directly. The settings and the taint word are globals shared by the tests in
// one process, so tests put back what they change, except for the taint, which stays set. Panics
// are run inside EXPECT_DEATH, whose statement executes in a child process, so the notifier,
// timeout and limit set there do not reach the parent.
int write_tainted(const char *text)
{
	std::string b = text;
	size_t len = b.size();
	s64 pos = 0;
	return kern_panic_table[0].proc_handler(&kern_panic_table[0], 1, b.data(), &len, &pos);
}

// With a text it writes the setting and returns an empty string; without one it reads and returns
// the value. The text must fit the 64-byte buffer with its terminator.
std::string settle(const sysctl_table_entry &e, const char *text = nullptr)
{
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	s64 pos = 0;
	if (text) {
		strcpy(buf, text);
		len = strlen(text);
		EXPECT_EQ(e.proc_handler(&e, 1, buf, &len, &pos), 0) << e.procname;
		return "";
	}
	EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, &pos), 0) << e.procname;
	return std::string(buf, len);
}

TEST(Panic, DefaultsAndTheSettingsTable)
{
	EXPECT_EQ(panic_timeout, 10) << "restart 10 s after a panic";
	EXPECT_EQ(panic_on_oops, 1);
	const char *names[] = {"tainted",       "panic",      "panic_on_oops", "panic_print",
			       "panic_on_warn", "warn_limit", "panic_sys_info"};
	ASSERT_EQ(ARRAY_SIZE(kern_panic_table), ARRAY_SIZE(names));
	for (unsigned i = 0; i < ARRAY_SIZE(names); i++) {
		EXPECT_STREQ(kern_panic_table[i].procname, names[i]);
		EXPECT_EQ(kern_panic_table[i].mode, 0644) << names[i];
	}
	// Picked by position, which the name loop above has just confirmed.
	const sysctl_table_entry &oops = kern_panic_table[2], &sys_info = kern_panic_table[6];
	EXPECT_EQ(settle(oops), "1\n");
	settle(oops, "0");
	EXPECT_EQ(panic_on_oops, 0);
	panic_on_oops = 1;
	settle(sys_info, "mem,tasks");
	EXPECT_EQ(panic_print, 0x3ul) << "the mask the panic report uses";
	// Names come back in the handler's order, not in the order written.
	EXPECT_EQ(settle(sys_info), "tasks,mem\n");
	panic_print = 0;
}

// Needs a process with no taint yet, since the first check expects "Not tainted" and no call can
// clear a bit.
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
	// 512 is 0x200, the masked bit, so the write is refused before tainting.
	EXPECT_EQ(write_tainted("512"), -EINVAL) << "a user may not set a panicking taint";
	// The direct call bypasses the user check. It panics even if bit 9 is already set, because the
	// flag is tested, not the change.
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

// The pattern needs the closing bracket right after "boom", so it fails if the newline reaches the
// notifier. A timeout of 0 avoids the countdown and the restart.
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

// Counts 1 and 2 are below 3 and return; count 3 reaches the limit. The line printed between them
// proves that the panic did not come early.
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
