/* Reboot: the call's checks before it acts, the mode, the option and the hook registry. */
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/reboot.h>
#include <norva/slab.h>
#include <norva/syscore.h>

#include <asm/host_capability.h>

#include <gtest/gtest.h>

#include "../lib/printk_capture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Checks the reboot call and its settings against global kernel state. SetUp grants all
// capabilities and resets the reboot mode and panic mode before each test, while the CAD setting,
// the hardware-protection action and the hook registry carry over unless a test puts them back.
// Most tests call a store, option or register function and read the result through the matching
// show function or variable. The two restart tests end the process, so they run as death tests and
// match what the child writes to stderr.
struct Reboot : ::testing::Test {
	void SetUp() override
	{
		kmem_cache_init();
		host_capabilities = ~0ull;
		reboot_mode = REBOOT_COLD;
		// A value that "panic_h" must replace, so OptionWords can tell that the panic mode was
		// really set.
		panic_reboot_mode = -1;
	}
	void TearDown() override { host_capabilities = ~0ull; }
};

TEST_F(Reboot, CapabilityThenGuardWordsThenCommand)
{
	host_capabilities = 0;
	// With the capability the same zero guard words give -EINVAL, as the first row below shows, so
	// -EPERM here proves the order of the checks.
	EXPECT_EQ(reboot_system_call(0, 0, REBOOT_CMD_HALT, nullptr), -EPERM)
	    << "refused before the guard words are looked at";
	host_capabilities = ~0ull;
	struct {
		u32 w1, w2, cmd;
		long ret;
	} cases[] = {
	    {0, 0, REBOOT_CMD_CAD_ON, -EINVAL},
	    {REBOOT_GUARD_WORD, 0x12345678, REBOOT_CMD_CAD_ON, -EINVAL},
	    {REBOOT_GUARD_RESTART, REBOOT_GUARD_WORD, REBOOT_CMD_CAD_ON, -EINVAL},
	    {REBOOT_GUARD_WORD, REBOOT_GUARD_HALT, 0x12345678, -EINVAL},
	    {REBOOT_GUARD_WORD, REBOOT_GUARD_ANY, REBOOT_CMD_CAD_OFF, 0},
	    {REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_CAD_ON, 0},
	};
	// The rows share state and run in order: the fifth turns the CAD setting off and the last
	// turns it on, which the check after the loop relies on.
	for (auto &c : cases)
		EXPECT_EQ(reboot_system_call(c.w1, c.w2, c.cmd, nullptr), c.ret)
		    << std::hex << c.w2;
	EXPECT_EQ(reboot_cad_setting, 1);
	EXPECT_EQ(
	    reboot_system_call(REBOOT_GUARD_WORD, REBOOT_GUARD_ANY, REBOOT_CMD_CAD_OFF, nullptr),
	    0);
	EXPECT_EQ(reboot_cad_setting, 0);
	// SetUp does not reset this setting, so the test restores it by hand.
	reboot_cad_setting = 1;
}

TEST_F(Reboot, ModeAttribute)
{
	char buf[16];
	// A successful store returns the whole count, newline included.
	EXPECT_EQ(reboot_mode_store("warm\n", 5), 5);
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	ASSERT_EQ(reboot_mode_show(buf), 5);
	EXPECT_STREQ(buf, "warm\n");
	EXPECT_EQ(reboot_mode_store("other", 5), -EINVAL);
	// A prefix of a valid word is refused as well.
	EXPECT_EQ(reboot_mode_store("war", 3), -EINVAL);
	host_capabilities = 0;
	EXPECT_EQ(reboot_mode_store("cold", 4), -EPERM);
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	// 9 stands for a mode without a name; SetUp puts a valid mode back for the next test.
	reboot_mode = 9;
	(void)reboot_mode_show(buf);
	EXPECT_STREQ(buf, "undefined\n");
}

TEST_F(Reboot, HardwareProtectionAction)
{
	char buf[16];
	// SetUp leaves this action alone, so the check needs it untouched by earlier tests.
	ASSERT_EQ(reboot_hw_protection_show(buf), 9);
	EXPECT_STREQ(buf, "shutdown\n");
	struct {
		const char *text;
		int ret;
		// A refused row shows what the row before it left. "reboot\n\n" follows "shutdown", so
		// accepting it by mistake would show up as "reboot".
		const char *shown;
	} cases[] = {
	    {"reboot\n", 7, "reboot\n"},           {"shutdown", 8, "shutdown\n"},
	    {"reboot\n\n", -EINVAL, "shutdown\n"}, {"shut", -EINVAL, "shutdown\n"},
	    {"", -EINVAL, "shutdown\n"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(reboot_hw_protection_store(c.text, strlen(c.text)), c.ret) << c.text;
		(void)reboot_hw_protection_show(buf);
		EXPECT_STREQ(buf, c.shown) << c.text;
	}
	host_capabilities = 0;
	EXPECT_EQ(reboot_hw_protection_store("reboot", 6), -EPERM) << "needs capability 21";
	char opt[] = "reboot";
	// Capabilities are still zero here, so the option path works without the check that stopped
	// the store.
	reboot_hw_protection_option(opt);
	(void)reboot_hw_protection_show(buf);
	EXPECT_STREQ(buf, "reboot\n");
	char bad[] = "melt";
	reboot_hw_protection_option(bad);
	(void)reboot_hw_protection_show(buf);
	EXPECT_STREQ(buf, "reboot\n") << "an unknown option word changes nothing";
}

TEST_F(Reboot, OptionWords)
{
	// The "panic_" prefix sends its letter to panic_reboot_mode, and the plain "w" sets
	// reboot_mode.
	char s1[] = "w,panic_h";
	reboot_option_parse(s1);
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	EXPECT_EQ(panic_reboot_mode, REBOOT_HARD);
	char s2[] = "s";
	reboot_option_parse(s2);
	EXPECT_EQ(reboot_mode, REBOOT_SOFT);
	// Words starting with "s" are ambiguous: a bare "s" selects soft mode, while "s" or "smp"
	// followed by digits names a CPU.
	char s3[] = "smp3,g";
	reboot_option_parse(s3);
	EXPECT_EQ(reboot_mode, REBOOT_GPIO) << "a CPU number selects no mode";
	/* CPU numbers: the one processor, one past it, and one past the int range. */
	const struct {
		const char *word;
		const char *message;
	} cpus[] = {
	    {"s0", ""},
	    {"smp1", "CPU 1 exceeds possible cpu number 1\n"},
	    {"s02222222222222222222", "CPU 2147483647 exceeds possible cpu number 1\n"},
	};
	for (const auto &c : cpus) {
		// A fresh capture for each word keeps an earlier message from satisfying a later check.
		printk_capture cap;
		std::string word = c.word;
		reboot_option_parse(word.data());
		if (*c.message)
			EXPECT_NE(cap.text().find(c.message), std::string::npos) << cap.text();
		else
			EXPECT_EQ(cap.text(), "") << c.word;
	}
}

int hook_cb(shutdown_data *)
{
	return 0;
}

TEST_F(Reboot, ShutdownHooks)
{
	EXPECT_FALSE(reboot_can_power_off());
	shutdown_hook *p =
	    shutdown_hook_register(SHUTDOWN_POWER_OFF, SHUTDOWN_PRIO_PLATFORM, hook_cb, nullptr);
	ASSERT_FALSE(is_error_ptr(p));
	EXPECT_TRUE(reboot_can_power_off());
	// The platform priority holds one hook at a time across all modes, so a restart hook is
	// refused while the power-off hook has it.
	EXPECT_EQ(ptr_error(shutdown_hook_register(SHUTDOWN_RESTART, SHUTDOWN_PRIO_PLATFORM,
						   hook_cb, nullptr)),
		  -EBUSY);
	EXPECT_EQ(ptr_error(shutdown_hook_register(4, 0, hook_cb, nullptr)), -EINVAL);
	shutdown_hook *a = shutdown_hook_register(SHUTDOWN_RESTART, 5, hook_cb, nullptr);
	ASSERT_FALSE(is_error_ptr(a));
	EXPECT_EQ(ptr_error(shutdown_hook_register(SHUTDOWN_RESTART, 5, hook_cb, nullptr)), -EBUSY)
	    << "a non-default priority is unique in its chain";
	shutdown_hook_unregister(a);
	shutdown_hook_unregister(p);
	// Only p was a power-off hook; a sat in the restart chain and never counted here.
	EXPECT_FALSE(reboot_can_power_off());
	p = shutdown_hook_register(SHUTDOWN_POWER_OFF, SHUTDOWN_PRIO_PLATFORM, hook_cb, nullptr);
	EXPECT_FALSE(is_error_ptr(p)) << "the platform hook is free again";
	shutdown_hook_unregister(p);
}

void note_core_shutdown(void *)
{
	// Goes to stderr because EXPECT_DEATH matches the child's stderr.
	fprintf(stderr, "system-core shutdown\n");
}

TEST_F(Reboot, RestartShutsTheSystemCoreDownFirst)
{
	static constexpr syscore_hook_ops ops = {nullptr, nullptr, note_core_shutdown};
	static syscore_hook hook = {{}, &ops, nullptr};
	// Registered in the parent so that the dying child has the hook too; the parent survives and
	// must unregister it afterwards.
	syscore_hook_register(&hook);
	EXPECT_DEATH((void)reboot_system_call(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART,
					      REBOOT_CMD_RESTART_TEXT, "now"),
		     "system-core shutdown\n(.|\n)*machine restart \\(now\\)");
	syscore_hook_unregister(&hook);
}

TEST_F(Reboot, RestartCommandIsCutTo255Bytes)
{
	// The pattern has the parentheses right against 255 letters, so a cut at 254 or 256 would not
	// match.
	std::string cmd(300, 'r');
	/* The hosted machine restart prints the command it gets, then the test process ends. */
	EXPECT_DEATH((void)reboot_system_call(REBOOT_GUARD_WORD, REBOOT_GUARD_RESTART,
					      REBOOT_CMD_RESTART_TEXT, cmd.c_str()),
		     "machine restart \\(" + std::string(255, 'r') + "\\)");
}

} // namespace
