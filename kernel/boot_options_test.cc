/* The option passes over whole command lines, and the component-parameter parser. */
#include "../lib/test_errno.h"

#include <cstring>
#include <gtest/gtest.h>

#include <norva/hrtimer.h>
#include <norva/irq.h>
#include <norva/tick.h>
#include <list>
#include <string>
#include <vector>

#include <asm/cputable.h>

#include "cgroup/cgroup_internal.h"
#include <asm/idle.h>
#include <asm/pgtable.h>
#include <asm/spr.h>
#include <norva/boot_options.h>
#include <norva/mm_area.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/workqueue.h>
#include <norva/console.h>
#include <norva/panic.h>
#include <norva/reboot.h>
#include <norva/memblock.h>
#include <norva/mm.h>
#include <norva/sched.h>
#include <norva/err.h>
#include <norva/moduleparam.h>
#include <norva/printk.h>

#include "../lib/printk_capture.h"
#include "boot_options_state.h"

namespace
{

/* The root mount flags as linked, before any test changes them. */
const unsigned linked_root_mountflags = root_mountflags;

// Runs whole command lines through the real passes and then reads the variables they set. SetUp
// resets only what boot_options_state_reset covers; a test that changes other settings puts them
// back itself, or later tests would start from them.
class BootOptions : public ::testing::Test
{
protected:
	void SetUp() override { boot_options_state_reset(); }
	void TearDown() override { console_levels[0] = CONSOLE_LOGLEVEL_DEFAULT; }

	/* Both passes over line, as start-up runs them. */
	std::string boot(const std::string &line)
	{
		printk_capture cap;
		lines.emplace_back(line);
		std::string &early = lines.back();
		early_options_parse_string(early.data());
		// The first pass has written into its copy, so the second one needs a fresh copy of the
		// line.
		lines.emplace_back(line);
		char *rest = params_parse_string(
		    "Booting kernel", lines.back().data(), kernel_params_builtin,
		    kernel_params_builtin_count, KERNEL_PARAM_LEVEL_COMPONENT,
		    KERNEL_PARAM_LEVEL_COMPONENT, nullptr, option_unknown_handle);
		// rest is the text after "--". It can also be null or an encoded error, and neither may be
		// parsed. With no parameter table, each remaining word goes to init_arg_add.
		if (rest && !is_error_ptr(rest))
			(void)params_parse_string("Setting init args", rest, nullptr, 0, -1, -1,
						  nullptr, init_arg_add);
		return cap.text();
	}

	// Reads slots up to the null that ends them; first skips the built-in entries, 1 for argv_init
	// and 2 for envp_init.
	static std::vector<std::string> strings(const char *const *slots, unsigned first)
	{
		std::vector<std::string> out;
		for (unsigned i = first; slots[i]; i++)
			out.emplace_back(slots[i]);
		return out;
	}
	static unsigned index_of(const char *option)
	{
		for (unsigned i = 0; i < setup_options_count; i++)
			if (!strcmp(setup_options[i].str, option))
				return i;
		// Not a valid index, so a name that is absent from the table must not be used to read an
		// array.
		return ~0u;
	}

	// A list never moves its elements, so those pointers survive when more lines are added; a
	// growing vector would move the strings.
	std::list<std::string> lines; /* the passes keep pointers into the line */
};

// Fixes the size of the table, the number of early rows, a handler for each row and unique names.
// Both counts have to follow any change to setup_options.
TEST_F(BootOptions, TableHoldsEveryOptionOnce)
{
	EXPECT_EQ(setup_options_count, 130u);
	unsigned early = 0;
	for (unsigned i = 0; i < setup_options_count; i++) {
		early += setup_options[i].early != 0;
		EXPECT_NE(setup_options[i].handler, nullptr) << setup_options[i].str;
		// Comparing each row with the ones before it covers every pair once.
		for (unsigned j = 0; j < i; j++)
			EXPECT_STRNE(setup_options[i].str, setup_options[j].str);
	}
	EXPECT_EQ(early, 42u);
	EXPECT_EQ(setup_options[index_of("initrd")].handler,
		  setup_options[index_of("initrdmem")].handler);
}

struct line_case {
	const char *line;
	std::vector<std::string> args; /* argv from slot 1 */
	std::vector<std::string> envs; /* envp from slot 2 */
	std::vector<std::string> printed;
	// The expected console level; 7 is the value that the reset restores, so it means the line
	// left the level alone.
	int loglevel;
};

// Each row is one boot: the line, the arguments and environment strings that reach the first
// program, pieces of the log, and the console level. The rows cover last-one-wins, dropped dotted
// names, case-sensitive names, replaced environment strings, quotes and the "--" separator.
TEST_F(BootOptions, LinesTable)
{
	const line_case cases[] = {
	    {"loglevel=8 quiet", {}, {}, {}, 4},
	    {"quiet loglevel=8", {}, {}, {}, 8},
	    {"debug", {}, {}, {}, 10},
	    {"ro=1", {}, {"ro=1"}, {}, 7},
	    {"foo.bar=1 foo-bar.baz", {}, {}, {}, 7},
	    {"Init=/x", {}, {"Init=/x"}, {}, 7},
	    {"FOO=bar FOO=baz", {}, {"FOO=baz"}, {}, 7},
	    {"single FOO=bar", {"single"}, {"FOO=bar"}, {}, 7},
	    {"BOOT_IMAGE=/k kexec_x quietx", {"quietx"}, {}, {}, 7},
	    {"loglevel=x", {}, {}, {"Malformed early option 'loglevel'\n"}, 7},
	    {"loglevel", {}, {}, {"Malformed early option 'loglevel'\n"}, 7},
	    {"a \"B=c d\" -- x y=z", {"a", "x", "y=z"}, {"B=c d"}, {}, 7},
	    /* A value of one quote at the end: the opening quote is the closing one too. */
	    {"quiet X=\"", {}, {"X="}, {}, 4},
	    {"X=\"\"", {}, {"X="}, {}, 7},
	    {"clocksource=tb nohz=off ignore_loglevel=1", {}, {}, {}, 7},
	    {"init=/bin/none a", {"a"}, {}, {}, 7},
	    {"a init=/bin/none", {}, {}, {}, 7},
	    {"panic=x", {}, {}, {"Booting kernel: `x' invalid for parameter `panic'\n"}, 7},
	    /* Handled options are consumed; proxy execution only warns and passes the word on. */
	    {"powersave=off threadirqs irqhandler.duration_warn_us=5", {}, {}, {}, 7},
	    {"sched_proxy_exec",
	     {"sched_proxy_exec"},
	     {},
	     {"CONFIG_SCHED_PROXY_EXEC=n, so it cannot be enabled or disabled at boot time\n"},
	     7},
	};
	for (const line_case &c : cases) {
		// Called by hand because the framework runs it once per test, not once per row.
		SetUp();
		std::string out = boot(c.line);
		SCOPED_TRACE(c.line);
		EXPECT_EQ(strings(argv_init, 1), c.args);
		EXPECT_EQ(strings(envp_init, 2), c.envs);
		// Looked up as fragments, since a line may print other text as well; rows without
		// fragments only check that nothing was called malformed.
		for (const std::string &p : c.printed)
			EXPECT_NE(out.find(p), std::string::npos) << out;
		if (c.printed.empty())
			EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
		EXPECT_EQ(console_levels[0], c.loglevel);
		EXPECT_EQ(boot_args_overflow_kind, nullptr);
	}
	// Left set by the "threadirqs" row, because the reset between rows does not cover the owners'
	// variables. That is also why they are put back below.
	EXPECT_TRUE(irq_forced_threading);
	EXPECT_EQ(irq_duration_warn_us, 5u);
	ppc_powersave_off = irq_forced_threading = false;
	irq_duration_warn_us = 0;
}

// One kept option from each pass: the normal row stores the text after the equals sign, and the
// early row given without a value stores "". An option that was not on the line stays null.
TEST_F(BootOptions, ValuesForLaterOwnersAreKept)
{
	boot("coredump_filter=0x33 mitigations");
	EXPECT_STREQ(setup_option_values[index_of("coredump_filter=")], "0x33");
	EXPECT_STREQ(setup_option_values[index_of("mitigations")], "");
	EXPECT_EQ(setup_option_values[index_of("hlt")], nullptr);
}

// The handler prints its advice and consumes the word. The null in setup_option_values shows that
// the row has a handler of its own and does not just keep the text.
TEST_F(BootOptions, ElevatorOptionOnlyWarns)
{
	printk_capture cap;
	boot("elevator=deadline");
	EXPECT_NE(cap.text().find("Kernel parameter elevator= does not have any effect anymore.\n"
				  "Please use sysfs to set IO scheduler for individual devices."),
		  std::string::npos)
	    << cap.text();
	EXPECT_EQ(setup_option_values[index_of("elevator=")], nullptr) << "consumed";
}

TEST_F(BootOptions, ControlGroupOptionsReachTheCore)
{
	boot("cgroup_no_v1=all,named cgroup_favordynmods=1 cgroup_disable=memory");
	EXPECT_TRUE(cgroup_no_v1_named);
	EXPECT_TRUE(cgroup_favordynmods_default);
	EXPECT_EQ(setup_option_values[index_of("cgroup_disable=")], nullptr) << "taken, not kept";
	cgroup_no_v1_named = cgroup_favordynmods_default = false;
}

// Checks that a handler in another component really ran, by reading the variable which that
// component owns.
TEST_F(BootOptions, OwnersHandlersRun)
{
	boot("nohlt");
	// "nohlt" raises the count and "hlt" lowers it again, so the pair also leaves the state as it
	// was.
	EXPECT_EQ(idle_force_poll_count, 1) << "the idle loop polls";
	boot("hlt");
	EXPECT_EQ(idle_force_poll_count, 0);

	boot("init_on_alloc=1 memblock=debug");
	EXPECT_TRUE(init_on_alloc) << "an early memory option";
	EXPECT_TRUE(memblock_debug);
	init_on_alloc = memblock_debug = false;

	boot("nohz=off highres=0");
	EXPECT_EQ(tick_tickless_enabled, 0) << "the tick never stops";
	EXPECT_FALSE(hrtimer_highres_enabled);
	boot("nohz=on highres=1");
	EXPECT_EQ(tick_tickless_enabled, 1);
	EXPECT_TRUE(hrtimer_highres_enabled);

	std::string out = boot("panic_on_taint=0x20 reboot=w no_console_suspend");
	EXPECT_EQ(panic_on_taint, 0x20ul) << "an early panic option";
	EXPECT_NE(out.find("panic_on_taint: bitmask=0x20 nousertaint_mode=disabled"),
		  std::string::npos);
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	EXPECT_FALSE(console_suspend_enabled);
	EXPECT_EQ(strings(argv_init, 1), std::vector<std::string>{});
	panic_on_taint = 0;
	reboot_mode = REBOOT_COLD;
	console_suspend_enabled = true;
	// Comparing the whole output shows that the option is reported once: the normal pass sees the
	// word again and drops it silently.
	EXPECT_EQ(boot("panic_on_taint"), "Malformed early option 'panic_on_taint'\n");

	/* The panic report's mask by names; skew_tick is taken and changes nothing. */
	EXPECT_EQ(boot("panic_sys_info=tasks,timers,bogus skew_tick=1"), "");
	// Two known names give two bits; "bogus" adds none and prints nothing.
	EXPECT_EQ(panic_print, 0x5ul);
	EXPECT_EQ(setup_option_values[index_of("panic_sys_info=")], nullptr);
	EXPECT_EQ(setup_option_values[index_of("skew_tick")], nullptr);
	EXPECT_EQ(strings(argv_init, 1), std::vector<std::string>{});
	panic_print = 0;
}

// First good values, then bad ones on top of them, so an unchanged variable proves that the bad
// value was rejected and not stored.
TEST_F(BootOptions, OptionsReachTheirOwners)
{
	std::string out =
	    boot("oops=panic print-fatal-signals=1 relax_domain_level=2 sched_verbose "
		 "stack_guard_gap=16 norandmaps nosmap");
	/* sched_verbose is an early option: success, not "Malformed". */
	EXPECT_EQ(out, "Disabling Kernel Userspace Access Protection\n");
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_EQ(print_fatal_signals, 1);
	EXPECT_EQ(relax_domain_level, 2);
	EXPECT_EQ(stack_guard_gap, 16ul << PAGE_SHIFT);
	EXPECT_EQ(randomize_va_space, 0);
	EXPECT_TRUE(ppc_user_access_protection_off);
	EXPECT_EQ(strings(argv_init, 1), std::vector<std::string>{});
	EXPECT_EQ(strings(envp_init, 2), std::vector<std::string>{});

	/* Bad values leave the owners' settings alone and still reach no program. */
	EXPECT_EQ(boot("oops relax_domain_level=x stack_guard_gap=8x oops=none"),
		  "Malformed early option 'oops'\nUnable to set relax_domain_level\n");
	// Still 1 from the first line: the bare "oops" is malformed, and "oops=none" passes without a
	// message and changes nothing.
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_EQ(relax_domain_level, 2);
	EXPECT_EQ(stack_guard_gap, 16ul << PAGE_SHIFT);
	EXPECT_EQ(strings(envp_init, 2), std::vector<std::string>{});

	/* CPU lists for unbound work: only CPU 0 exists. */
	EXPECT_EQ(boot("workqueue.unbound_cpus=0"), "");
	// Bit 0 stands for CPU 0. The range "0-1" below is refused as a whole, so the mask stays empty
	// instead of keeping the CPU that exists.
	EXPECT_EQ(wq_cmdline_cpumask, 1ul);
	wq_cmdline_cpumask = 0;
	EXPECT_EQ(boot("workqueue.unbound_cpus=0-1 workqueue.unbound_cpus=x"),
		  "workqueue.unbound_cpus: incorrect CPU range, using default\n"
		  "workqueue.unbound_cpus: incorrect CPU range, using default\n");
	EXPECT_EQ(wq_cmdline_cpumask, 0ul);
	EXPECT_EQ(strings(envp_init, 2), std::vector<std::string>{});

	// Puts the owners' settings back for the tests that follow.
	panic_on_oops = print_fatal_signals = 0;
	relax_domain_level = -1;
	ppc_user_access_protection_off = false;
	stack_guard_gap = 256ul << PAGE_SHIFT;
	randomize_va_space = 1;
}

// Gives the option a made-up processor description and reads the register log, so the order of the
// writes is checked as well as the final value.
TEST_F(BootOptions, L2ControlInvalidatesThenWrites)
{
	cpu_spec model = {};
	model.cpu_features = CPU_FTR_L2CR;
	cpu_spec *saved = cur_cpu_spec;
	cur_cpu_spec = &model;
	host_ppc_reset();
	EXPECT_EQ(boot("l2cr=0x80000000"), "l2cr set to 80000000\n");
	std::vector<u32> writes;
	for (size_t i = 0; i < host_ppc_log_count(); i++) {
		const host_ppc_event *e = host_ppc_log_entry(i);
		// The log holds other register accesses too, so only writes to this register are
		// collected.
		if (e->op == host_ppc_op::mtspr && e->reg == SPR_L2CR)
			writes.push_back(e->value);
	}
	EXPECT_EQ(writes, (std::vector<u32>{0, L2CR_L2I, 0x80000000}));

	model.cpu_features = 0; /* without L2 control the option is taken and ignored */
	host_ppc_reset();
	EXPECT_EQ(boot("l2cr=1"), "");
	// An empty log shows that the feature test comes before any register access.
	EXPECT_EQ(host_ppc_log_count(), 0u);
	EXPECT_EQ(strings(envp_init, 2), std::vector<std::string>{});
	// model lives on this function's stack, so the global pointer must not keep its address.
	cur_cpu_spec = saved;
}

TEST_F(BootOptions, FailingEarlyOptionReportedPerEntry)
{
	/* "initrd" and "initrdmem" never fail; "mem" without a value does, once. */
	std::string out = boot("mem");
	EXPECT_EQ(out, "Malformed early option 'mem'\n");
	EXPECT_EQ(strings(argv_init, 1), std::vector<std::string>{});
}

// A dash in a typed name matches an underscore in the table, so both spellings set the same
// variable.
TEST_F(BootOptions, DashAndUnderscoreFold)
{
	boot("reset-devices retain-initrd rootwait=5");
	EXPECT_TRUE(reset_devices);
	EXPECT_TRUE(retain_initrd);
	EXPECT_EQ(root_wait_ms, 5000u);
	reset_devices = retain_initrd = false;
}

// The bare word and "=seconds" are separate rows of the table, and both end in root_wait_ms. Each
// bad value prints its own warning and falls back to the unlimited wait.
TEST_F(BootOptions, RootwaitForms)
{
	struct {
		const char *line;
		u32 ms;
		const char *printed;
	} cases[] = {
	    {"rootwait", ROOT_WAIT_FOREVER, ""},
	    {"rootwait=5", 5000, ""},
	    {"rootwait=-1", ROOT_WAIT_FOREVER, "ignoring invalid rootwait value\n"},
	    {"rootwait=5000000", ROOT_WAIT_FOREVER, "ignoring excessive rootwait value\n"},
	    {"rootwait=4294967", 4294967000u, ""}, /* past a signed count, within 32 bits */
	};
	for (auto &c : cases) {
		SetUp();
		EXPECT_EQ(boot(c.line), c.printed) << c.line;
		EXPECT_EQ(root_wait_ms, c.ms) << c.line;
	}
	// Uses the value saved at program start, since SetUp has already written root_mountflags.
	EXPECT_EQ(linked_root_mountflags, 0x8001u) << "read-only and silent by default";
	boot("rw");
	EXPECT_EQ(root_mountflags, 0x8000u) << "only the read-only bit goes";
	boot("ro");
	EXPECT_EQ(root_mountflags, 0x8001u);
}

// 32 words just fill the slots after the program's name. The second line runs without a reset, so
// its first word finds no room.
TEST_F(BootOptions, ArgumentArrayOverflowsAtItsLastSlot)
{
	std::string line;
	for (int i = 1; i <= 32; i++)
		line += "w" + std::to_string(i) + " ";
	boot(line);
	EXPECT_EQ(strings(argv_init, 1).size(), 32u);
	EXPECT_EQ(boot_args_overflow_kind, nullptr);
	boot("w33 w34");
	EXPECT_STREQ(boot_args_overflow_kind, "init");
	// "w34" does not replace "w33": once an overflow is recorded, later words are skipped.
	EXPECT_STREQ(boot_args_overflow_word, "w33");
	// The extra last element must stay null, as readers such as strings() stop there.
	EXPECT_EQ(argv_init[MAX_INIT_ARGS], nullptr);
}

// Exists only for its symbol name and address; it is never run.
int blacklisted_call(void)
{
	return 0;
}

// Takes the name from the symbol table instead of spelling it out, so the option text has the same
// form as the name that the match produces.
TEST_F(BootOptions, BlacklistNamesCalls)
{
	char name[KSYM_SYMBOL_LEN];
	kallsyms_sprint_symbol_name(name, reinterpret_cast<unsigned long>(blacklisted_call));
	std::string out = boot(std::string("initcall_blacklist=a,") + name);
	EXPECT_EQ(out,
		  std::string("blacklisting initcall a\nblacklisting initcall ") + name + "\n");
	printk_capture cap;
	EXPECT_TRUE(initcall_blacklist_match(blacklisted_call));
	EXPECT_EQ(cap.text(), std::string("initcall ") + name + " blacklisted\n");
	// Another function's address, whose name is not on the list.
	EXPECT_FALSE(initcall_blacklist_match(reinterpret_cast<initcall_t>(&strings)));
}

// The literals imitate the parser's result, a null byte after the name. The value begins 1 byte
// past the end of the name in the plain case and 2 in the quoted one, where the text also has to
// move left.
TEST(EnvStringRepair, RestoresTheWordInPlace)
{
	char plain[] = "A\0b";
	env_string_repair(plain, plain + 2);
	EXPECT_STREQ(plain, "A=b");
	char quoted[] = "A\0\"b c";
	env_string_repair(quoted, quoted + 3);
	EXPECT_STREQ(quoted, "A=b c");
}

bool flag_param;
int int_param;
unsigned uint_param;
const char *charp_param;

// "t.uint" is at level 2 and the others at -1, so a parse limited to level -1 recognises it
// without storing it.
const kernel_param test_params[] = {
    {"t.flag", nullptr, &param_ops_bool, 0644, -1, 0, &flag_param},
    {"t.int_val", nullptr, &param_ops_int, 0644, -1, 0, &int_param},
    {"t.uint", nullptr, &param_ops_uint, 0644, 2, 0, &uint_param},
    {"t.text", nullptr, &param_ops_charp, 0644, -1, 0, &charp_param},
};

// Drives the parser with its own small table. No callback is given for unknown words, so a name
// outside the table ends the parse with -ENOENT.
TEST(ParamsParse, TypesLevelsAndMessages)
{
	struct {
		std::string line;
		long result; /* 0, an error, or 1 for a rest after "--" */
		const char *printed;
	} cases[] = {
	    {"t.flag t.int-val=-5 t.text=hi", 0, ""},
	    {"t.int_val", -EINVAL, "test: `' invalid for parameter `t.int_val'\n"},
	    {"t.uint=7", 0, ""}, /* level 2: accepted, not set */
	    {"nope=1", -ENOENT, "test: Unknown parameter `nope'\n"},
	    {"t.flag=x t.int_val=3", -EINVAL, "test: `x' invalid for parameter `t.flag'\n"},
	    {"t.text=" + std::string(1025, 'a'), -ENOSPC, nullptr},
	    {"t.int_val=1 -- t.int_val=2", 1, ""},
	};
	for (auto &c : cases) {
		flag_param = false;
		int_param = 0;
		uint_param = 0;
		printk_capture cap;
		// The parser writes into its input, so each case gets a buffer of its own.
		std::string buf = c.line;
		char *ret = params_parse_string("test", buf.data(), test_params, 4, -1, -1, nullptr,
						nullptr);
		SCOPED_TRACE(c.line);
		// For a line with "--" the result points at the text after it, which has not been parsed.
		if (c.result == 1)
			EXPECT_STREQ(ret, "t.int_val=2");
		else if (c.result)
			EXPECT_EQ(ptr_error(ret), c.result);
		else
			EXPECT_EQ(ret, nullptr);
		if (c.printed)
			EXPECT_EQ(cap.text(), c.printed);
		else
			EXPECT_NE(cap.text().find("string parameter too long"), std::string::npos);
	}
	std::string buf = "t.flag t.int_val=-5 t.text=hi t.uint=9";
	EXPECT_EQ(params_parse_string("test", buf.data(), test_params, 4, -1, -1, nullptr, nullptr),
		  nullptr);
	EXPECT_TRUE(flag_param);
	EXPECT_EQ(int_param, -5);
	EXPECT_STREQ(charp_param, "hi");
	// Level 2 lies outside the range -1 to -1, so the 9 was accepted but not stored; the same word
	// with the range 2 to 2 below does set it.
	EXPECT_EQ(uint_param, 0u);
	buf = "t.uint=9";
	EXPECT_EQ(params_parse_string("test", buf.data(), test_params, 4, 2, 2, nullptr, nullptr),
		  nullptr);
	EXPECT_EQ(uint_param, 9u);
}

} // namespace
