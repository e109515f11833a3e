/* The log's run-time settings, the shared rate limit and the syslog system call. */
#include "printk_internal.h"

#include <norva/sprintf.h>

#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/printk.h>
#include <norva/sysctl.h>

#include <asm/host_capability.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>

#include "../../lib/printk_capture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// An unknown name records a failure but still returns the first entry, so callers hold a valid
// reference and go on with the "printk" levels instead.
const sysctl_table_entry &setting(const char *name)
{
	for (const sysctl_table_entry &e : printk_sysctls)
		if (!strcmp(e.procname, name))
			return e;
	ADD_FAILURE() << "no setting " << name;
	return printk_sysctls[0];
}

// Calls the entry's handler directly, so only the handler's own checks apply and the entry's mode
// bits play no part. The length counts exactly the bytes of text, without a NUL, which lets cases
// differ by a single newline.
int write_to(const char *name, const std::string &text)
{
	const sysctl_table_entry &e = setting(name);
	std::string b = text;
	size_t len = b.size();
	s64 pos = 0;
	return e.proc_handler(&e, 1, b.data(), &len, &pos);
}

std::string read_from(const char *name)
{
	const sysctl_table_entry &e = setting(name);
	char buf[64] = {};
	// Goes in as the room in buf and comes back as the number of bytes produced, which sets the
	// length of the string returned.
	size_t len = sizeof(buf);
	s64 pos = 0;
	EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

TEST(PrintkSettings, TheSevenEntriesInOrder)
{
	const char *names[] = {"printk",       "printk_ratelimit", "printk_ratelimit_burst",
			       "printk_delay", "printk_devkmsg",   "dmesg_restrict",
			       "kptr_restrict"};
	for (unsigned i = 0; i < PRINTK_SYSCTL_COUNT; i++) {
		EXPECT_STREQ(printk_sysctls[i].procname, names[i]);
		EXPECT_EQ(printk_sysctls[i].mode, 0644);
	}
	EXPECT_EQ(read_from("printk"), "7\t4\t1\t7\n");
	// Stored in jiffies but shown in seconds. These reads expect the defaults, so a test that
	// changes a setting has to put it back.
	EXPECT_EQ(read_from("printk_ratelimit"), "5\n");
	EXPECT_EQ(read_from("printk_ratelimit_burst"), "10\n");
}

TEST(PrintkSettings, BoundsAndTheAdministratorsRestrictions)
{
	// Rows run in order and share the variables, so a refused write must leave the value from
	// before it: 10001 for printk_delay keeps the 10000 of the row above.
	struct {
		const char *name;
		const char *text;
		bool admin;
		int ret;
		int *var;
		int expect;
	} cases[] = {
	    {"printk_delay", "10000", false, 0, &printk_delay_msec, 10000},
	    {"printk_delay", "10001", false, -EINVAL, &printk_delay_msec, 10000},
	    {"printk_delay", "-1", false, -EINVAL, &printk_delay_msec, 10000},
	    {"dmesg_restrict", "1", false, -EPERM, &dmesg_restrict, 0},
	    {"dmesg_restrict", "1", true, 0, &dmesg_restrict, 1},
	    {"dmesg_restrict", "2", true, -EINVAL, &dmesg_restrict, 1},
	    {"kptr_restrict", "2", false, -EPERM, &kptr_restrict, 0},
	    {"kptr_restrict", "2", true, 0, &kptr_restrict, 2},
	    {"kptr_restrict", "3", true, -EINVAL, &kptr_restrict, 2},
	    {"printk_ratelimit", "7", false, 0, &printk_ratelimit_state.interval, 7 * HZ},
	    {"printk_ratelimit_burst", "3", false, 0, &printk_ratelimit_state.burst, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.name << " = " << c.text);
		// Only CAP_SYS_ADMIN is taken away, which ties an -EPERM to that one capability.
		host_capabilities = c.admin ? ~0ull : ~(1ull << CAP_SYS_ADMIN);
		EXPECT_EQ(write_to(c.name, c.text), c.ret);
		EXPECT_EQ(*c.var, c.expect);
	}
	host_capabilities = ~0ull;
	printk_delay_msec = 0;
	dmesg_restrict = 0;
	kptr_restrict = 0;
	printk_ratelimit_state.interval = DEFAULT_RATELIMIT_INTERVAL;
	printk_ratelimit_state.burst = DEFAULT_RATELIMIT_BURST;
}

/* Runs before the command line locks the mode in the next test. */
TEST(PrintkSettings, DevkmsgWordsThenTheLock)
{
	EXPECT_EQ(read_from("printk_devkmsg"), "ratelimit\n");
	EXPECT_EQ(write_to("printk_devkmsg", "on\n"), 0);
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_ON);
	EXPECT_EQ(read_from("printk_devkmsg"), "on\n");
	/* Not one of the words, or the word without its one extra character. */
	for (const char *bad : {"sometimes\n", "on", "off\n\n", "of\n"}) {
		// The handler wants the word's length plus one: "on" parses, but is 2 bytes long where 3
		// are needed, so the mode stays as it was.
		SCOPED_TRACE(bad);
		EXPECT_EQ(write_to("printk_devkmsg", bad), -EINVAL);
		EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_ON);
		EXPECT_EQ(read_from("printk_devkmsg"), "on\n");
	}
	EXPECT_EQ(write_to("printk_devkmsg", "off\n"), 0);
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_OFF);

	// Sets the mode and locks it as well. From here on the handler refuses even a correct word,
	// and nothing in this test lifts the lock.
	EXPECT_EQ(printk_devkmsg_option("ratelimit"), 0);
	EXPECT_EQ(write_to("printk_devkmsg", "on\n"), -EINVAL);
	EXPECT_EQ(printk_devkmsg_mode(), DEVKMSG_MODE_RATELIMIT);
}

TEST(PrintkRatelimit, SharedBurstThenTheSuppressedReport)
{
	printk_capture cap;
	// A fixed time keeps all 12 calls in one interval: 10 pass, and the other 2 are only counted
	// until a call in a later interval reports them.
	jiffies = 1000;
	int allowed = 0;
	for (int i = 0; i < 12; i++)
		allowed += __printk_ratelimit("noisy");
	EXPECT_EQ(allowed, DEFAULT_RATELIMIT_BURST);
	EXPECT_TRUE(cap.text().empty());
	jiffies = jiffies + DEFAULT_RATELIMIT_INTERVAL + 1;
	/* The report names the caller that starts the new interval. */
	EXPECT_EQ(printk_ratelimit(), 1);
	EXPECT_EQ(cap.text(), std::string(__func__) + ": 2 callbacks suppressed\n");
}

TEST(PrintkSyslogCall, Row103ReadsItsArguments)
{
	EXPECT_EQ(ppc_syscall_table[103], sys_syslog);
	// The call takes its arguments from gpr 3, 4 and 5. The buffer in gpr 4 stays null, as none of
	// the actions used here needs one.
	saved_regs regs = {};
	regs.gpr[3] = SYSLOG_ACTION_SIZE_BUFFER;
	EXPECT_EQ(sys_syslog(&regs), long(printk_log_buf_len()));
	regs.gpr[3] = SYSLOG_ACTION_CONSOLE_LEVEL;
	regs.gpr[5] = 9;
	EXPECT_EQ(sys_syslog(&regs), -EINVAL);
	/* A reader without the capability reaches the permission test. */
	host_capabilities = ~(1ull << CAP_SYSLOG);
	regs.gpr[3] = SYSLOG_ACTION_CLEAR;
	EXPECT_EQ(sys_syslog(&regs), -EPERM);
	host_capabilities = ~0ull;
}

} // namespace
