/* The "console=" values and the command-line console table they fill. */
#include "../../lib/test_errno.h"

#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <vector>

#include <norva/console.h>
#include <norva/cpuhotplug.h>
#include <norva/init.h>
#include <norva/irq_work.h>
#include <norva/printk.h>
#include <norva/wait.h>

#include "printk_internal.h"

namespace
{

// The table, the preferred index and the flag are globals that outlive a test, so SetUp puts them
// back to their empty state. The console tests below build on this fixture for the same reason.
class ConsoleCmdline : public ::testing::Test
{
protected:
	void SetUp() override
	{
		memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
		console_preferred = -1;
		console_set_on_cmdline = false;
	}
	/* console_option keeps pointers into its value. */
	void option(const char *value)
	{
		// The table entry points at its options inside this string, so the copy has to live as
		// long as the fixture. A plain array keeps the strings in place; a growing vector could
		// move them and leave the entry dangling.
		values[used] = value;
		EXPECT_EQ(console_option(values[used].data()), 1);
		used++;
	}
	std::string values[16];
	unsigned used = 0;
};

TEST_F(ConsoleCmdline, ValuesTable)
{
	struct {
		const char *value;
		const char *name;
		int index;
		const char *devname;
		const char *options; /* null: none */
	} cases[] = {
	    {"ttyS1,115200", "ttyS", 1, "", "115200"},
	    {"0", "ttyS", 0, "", nullptr},
	    {"usbgeckocon1", "usbgeckocon", 1, "", nullptr},
	    {"tty", "tty", 0, "", nullptr},
	    {"", "ttynull", 0, "", nullptr},
	    {"null", "ttynull", 0, "", nullptr},
	    {"uart8250:io,0x3f8,9600", "", -1, "uart8250:io", "0x3f8,9600"},
	};
	for (auto &c : cases) {
		// A fresh table for each row puts its entry at index 0, where the checks look. `used` is
		// not reset, so the seven rows take seven of the sixteen string slots.
		SetUp();
		SCOPED_TRACE(c.value);
		option(c.value);
		const console_cmdline &e = console_cmdline_table[0];
		EXPECT_STREQ(e.name, c.name);
		EXPECT_EQ(e.index, c.index);
		EXPECT_STREQ(e.devname, c.devname);
		if (c.options)
			EXPECT_STREQ(e.options, c.options);
		else
			EXPECT_EQ(e.options, nullptr);
		EXPECT_TRUE(e.user_specified);
		EXPECT_EQ(console_preferred, 0);
		EXPECT_TRUE(console_set_on_cmdline);
	}
}

TEST_F(ConsoleCmdline, RepeatedEntryBecomesPreferredAgain)
{
	option("ttyS0");
	option("tty1");
	EXPECT_EQ(console_preferred, 1);
	// The options play no part in the match: "ttyS0,9600" is still name "ttyS", index 0, and so
	// finds the first entry.
	option("ttyS0,9600");
	EXPECT_EQ(console_preferred, 0);
	// An empty third entry shows that the repeat reused entry 0 instead of being added.
	EXPECT_EQ(console_cmdline_table[2].name[0], '\0');
}

TEST_F(ConsoleCmdline, NinthEntryIsRefused)
{
	for (int i = 0; i < CONSOLE_CMDLINE_MAX; i++)
		ASSERT_EQ(console_add_preferred("ttyS", i, nullptr, nullptr, true), 0);
	// The loop filled the table with indexes from 0 up, so index 8 matches none of the eight
	// entries and finds no free one. The refusal leaves the preferred console as it was.
	EXPECT_EQ(console_add_preferred("ttyS", 8, nullptr, nullptr, true), -E2BIG);
	EXPECT_EQ(console_preferred, CONSOLE_CMDLINE_MAX - 1);
	// `option` still expects 1 here: console_option drops the table's error and reports the value
	// as handled.
	option("ttyS9"); /* ignored */
	EXPECT_EQ(console_preferred, CONSOLE_CMDLINE_MAX - 1);
	// The arguments are checked before the table is searched, so these give -EINVAL and not -E2BIG
	// although the table is full.
	EXPECT_EQ(console_add_preferred("ttyS", -1, nullptr, nullptr, false), -EINVAL);
	EXPECT_EQ(console_add_preferred(nullptr, 0, nullptr, nullptr, false), -EINVAL);
}

} // namespace

namespace
{

/* A console that keeps what it is given. */
struct test_console {
	console con = {};
	std::string out;
	int setup_result = 0;

	// `data` points back to this object so that the static hooks can find it. The object must
	// therefore stay at one address while it is in use. Index -1 leaves the number open:
	// registration fills it in, 0 for "dup" and 1 for "chosen" in the tests below.
	test_console(const char *name, u16 flags, bool with_device = false)
	{
		strcpy(con.name, name);
		con.flags = flags;
		con.index = -1;
		con.write = write;
		con.setup = setup;
		con.data = this;
		if (with_device)
			con.device = device;
	}
	static void write(console *c, const char *text, unsigned len)
	{
		static_cast<test_console *>(c->data)->out.append(text, len);
	}
	// A non-zero `setup_result` makes the registration fail with that value, which is how a test
	// plays a broken device.
	static int setup(console *c, char *)
	{
		return static_cast<test_console *>(c->data)->setup_result;
	}
	static void *device(console *c, int *index)
	{
		*index = c->index;
		return c;
	}
};

class ConsoleRegister : public ConsoleCmdline
{
protected:
	// The consoles die with the fixture, so they must leave the global console list first. The
	// result is ignored because a test may have unregistered a console itself, or its registration
	// may have been refused.
	void TearDown() override
	{
		for (test_console *t : made)
			(void)console_unregister(&t->con);
		console_keep_bootcon = false;
	}
	test_console *make(const char *name, u16 flags, bool with_device = false)
	{
		consoles.emplace_back(name, flags, with_device);
		made.push_back(&consoles.back());
		return &consoles.back();
	}
	// The search resumes one character after each hit, so overlapping matches count too: "aa"
	// occurs twice in "aaa".
	static size_t count(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	// A list keeps its elements in place as it grows. `made`, `con.data` and the registered `con`
	// hold addresses into it.
	std::list<test_console> consoles;
	std::vector<test_console *> made;
};

TEST_F(ConsoleRegister, DuplicateIsRefusedWithAWarning)
{
	test_console *a = make("dup", 0);
	ASSERT_EQ(console_register(&a->con), 0);
	EXPECT_EQ(console_register(&a->con), -EEXIST);
	// The warning is itself a log record, so it shows up in the output of the console that is
	// already registered.
	EXPECT_EQ(count(a->out, "console 'dup0' already registered"), 1u);
	EXPECT_EQ(console_unregister(&a->con), 0);
	EXPECT_EQ(console_unregister(&a->con), -ENODEV);
}

TEST_F(ConsoleRegister, FlushWaitPrintsWhatIsOwed)
{
	test_console *a = make("wait", 0);
	ASSERT_EQ(console_register(&a->con), 0);
	_printk(KERN_ERR "first\n");
	// After "first" has been printed, `seq` is the number of the next record, the one "owed" will
	// get. Setting it back later makes the console owe that record again.
	u64 before = a->con.seq;
	_printk(KERN_ERR "owed\n");
	/* still booting: no wait */
	EXPECT_FALSE(printk_flush_wait(nullptr, 5, true));
	// The phase is a global, so it is put back at the end. The checks in between are EXPECTs,
	// because a failing ASSERT would return early and leave the running phase to later tests.
	kernel_phase = KERNEL_PHASE_RUNNING;
	EXPECT_TRUE(printk_flush_wait(&a->con, 5, false));
	/* a record owed is printed by the wait */
	a->con.seq = before;
	a->out.clear();
	EXPECT_TRUE(printk_flush_wait(nullptr, 5, true));
	EXPECT_EQ(count(a->out, "] owed\n"), 1u);
	kernel_phase = KERNEL_PHASE_BOOTING;
}

TEST_F(ConsoleRegister, BootConsoleAfterARealOneIsTooLate)
{
	test_console *real = make("real", 0, true);
	ASSERT_EQ(console_register(&real->con), 0);
	test_console *boot = make("early", CON_BOOT | CON_ENABLED);
	EXPECT_EQ(console_register(&boot->con), -EPERM);
	// The refused console never got a number, so its name is printed with the initial index:
	// "early" and -1 give "early-1".
	EXPECT_NE(real->out.find("printk: Too late to register bootconsole early-1"),
		  std::string::npos);
	EXPECT_EQ(boot->out, "");
}

TEST_F(ConsoleRegister, CommandLineChoosesConsoles)
{
	option("chosen1");
	test_console *failing = make("chosen", 0);
	// The name and index match the entry "chosen", 1, so the registration gets as far as the setup
	// hook and returns its error.
	failing->con.index = 1;
	failing->setup_result = -EIO;
	EXPECT_EQ(console_register(&failing->con), -EIO);

	test_console *chosen = make("chosen", 0, true);
	ASSERT_EQ(console_register(&chosen->con), 0);
	// This console came with index -1 and took the 1 from the command line entry. Being the
	// preferred one, it also gets CON_CONSDEV.
	EXPECT_EQ(chosen->con.index, 1);
	EXPECT_TRUE(chosen->con.flags & CON_CONSDEV);

	// No command line entry names "self"; it is accepted because it arrives with CON_ENABLED, but
	// it does not become the preferred console. "other" has neither an entry nor the flag and gets
	// -ENODEV.
	test_console *self = make("self", CON_ENABLED);
	EXPECT_EQ(console_register(&self->con), 0);
	EXPECT_FALSE(self->con.flags & CON_CONSDEV);
	test_console *other = make("other", 0);
	EXPECT_EQ(console_register(&other->con), -ENODEV);

	/* Only records after the registration reach a console without the replay flag. */
	_printk(KERN_ERR "after\n");
	EXPECT_EQ(count(self->out, "] after\n"), 1u);
	EXPECT_EQ(count(self->out, "\n"), 2u); /* its own "enabled" line, then the message */
	EXPECT_EQ(chosen->out.find("Too late"), std::string::npos);
	EXPECT_EQ(count(chosen->out, "] after\n"), 1u);
}

TEST_F(ConsoleRegister, HandOverFromBootConsoleLosesAndRepeatsNothing)
{
	// Both rounds run in one test on the same log, the first handing over to the real console and
	// the second keeping the boot console beside it.
	for (bool keep : {false, true}) {
		SCOPED_TRACE(keep ? "keep_bootcon" : "hand-over");
		console_keep_bootcon = keep;
		/* The boot console replays the log: names and texts differ between the rounds. */
		test_console *boot =
		    make(keep ? "keepc" : "bootc", CON_BOOT | CON_ENABLED | CON_ANYTIME);
		ASSERT_EQ(console_register(&boot->con), 0);
		const std::string tag = keep ? "kept " : "handed ";
		for (int i = 0; i < 5; i++)
			_printk(KERN_ERR "%smessage %d\n", tag.c_str(), i);
		test_console *real = make("realc", 0, true);
		ASSERT_EQ(console_register(&real->con), 0);
		for (int i = 5; i < 10; i++)
			_printk(KERN_ERR "%smessage %d\n", tag.c_str(), i);

		std::string both = boot->out + real->out;
		// Messages 0 to 4 come before the real console and are printed once in both rounds. From 5
		// on, a kept boot console prints them as well: i = 4 expects 1 and i = 5 expects 2, while
		// the hand-over expects 1 throughout.
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(count(both, tag + "message " + std::to_string(i) + "\n"),
				  keep ? 1u + (i >= 5) : 1u)
			    << i;
		EXPECT_EQ(count(real->out, tag + "message 4\n"), 0u);
		EXPECT_EQ(count(real->out, tag + "message 5\n"), 1u);
		// The notice must reach the boot console itself, so it has to be printed before that
		// console is cut off.
		EXPECT_EQ(count(boot->out, "printk: legacy bootconsole [" +
					       std::string(boot->con.name) + "0] disabled"),
			  keep ? 0u : 1u);
		EXPECT_EQ((boot->con.flags & CON_ENABLED) != 0, keep);
		// The round cleans up after itself, so the next one starts without registered consoles.
		// Emptying `made` keeps later clean-ups from going over these consoles again; the objects
		// stay in the list.
		TearDown();
		made.clear();
	}
}

} // namespace

namespace
{

TEST_F(ConsoleRegister, OpenLineWaitsForItsEnd)
{
	test_console *c = make("cont", 0);
	ASSERT_EQ(console_register(&c->con), 0);
	// Without a newline the record stays open for a continuation. The single match, with one
	// prefix before the joined text, shows that the console did not print the first half by
	// itself.
	_printk(KERN_ERR "open line");
	_printk(KERN_CONT " ends\n");
	EXPECT_EQ(count(c->out, "] open line ends\n"), 1u);
}

} // namespace

namespace
{

TEST_F(ConsoleRegister, LostRecordsAreAnnouncedOnce)
{
	test_console *c = make("late", 0);
	ASSERT_EQ(console_register(&c->con), 0);
	c->con.flags |= CON_SUSPENDED; /* falls behind while the ring wraps */
	// 200 records of 900 characters make 180,000 bytes of text, meant to overwrite the records the
	// suspended console has yet to print.
	const std::string filler(900, 'x');
	for (int i = 0; i < 200; i++)
		_printk(KERN_ERR "%s\n", filler.c_str());
	c->out.clear();
	// `~` promotes the flag to int, so the cast brings the mask back to the width of the flags.
	c->con.flags &= u16(~CON_SUSPENDED);
	_printk(KERN_ERR "caught up\n");
	// The notice about the loss has to be the very first output, ahead of the records that
	// survived.
	EXPECT_EQ(c->out.find("** "), 0u) << c->out.substr(0, 80);
	EXPECT_EQ(count(c->out, " printk messages dropped **\n"), 1u);
	EXPECT_EQ(count(c->out, "] caught up\n"), 1u);
}

} // namespace

namespace
{

/* The wake-up work: deferred output and sleeping readers wait for interrupt work. */
class ConsoleWakeWork : public ConsoleRegister
{
protected:
	// Work left pending by an earlier test or by the setup is run here, so that a later
	// irq_work_needs_tick() answers for the test's own messages.
	void SetUp() override
	{
		ConsoleRegister::SetUp();
		printk_setup_log_buf(); /* from here on interrupt work is used */
		irq_work_run_all();
	}
	// Stands in the wait entry as its wake function, so a wake-up is counted and no sleeping task
	// is needed. The counter is static because the hook is a plain function, so a test has to
	// reset it.
	static int count_wake(wait_entry *entry, unsigned, int, void *)
	{
		wakes++;
		return 1;
	}
	static inline int wakes = 0;
};

TEST_F(ConsoleWakeWork, DeferredMessagesPrintFromTheWork)
{
	test_console *c = make("defer", 0);
	ASSERT_EQ(console_register(&c->con), 0);
	c->out.clear();
	(void)printk_deferred_emit(KERN_ERR "from under a lock\n");
	// The deferred call stores the record and leaves the printing to interrupt work; the output
	// appears once that work is run. A plain _printk afterwards prints at once again.
	EXPECT_EQ(count(c->out, "from under a lock"), 0u);
	EXPECT_TRUE(irq_work_needs_tick());
	irq_work_run_all();
	EXPECT_EQ(count(c->out, "] from under a lock\n"), 1u);
	_printk(KERN_ERR "direct\n");
	EXPECT_EQ(count(c->out, "] direct\n"), 1u);
}

TEST_F(ConsoleWakeWork, ReadersAreWokenOnlyWhenOneWaits)
{
	wakes = 0;
	_printk(KERN_ERR "nobody waits\n");
	EXPECT_FALSE(irq_work_needs_tick());

	wait_entry w;
	init_wait_entry(&w, 0);
	w.wake_fn = count_wake;
	// The entry lives on this test's stack, so it must be taken off the global queue before the
	// test returns.
	add_wait_queue(&printk_log_wait, &w);
	_printk(KERN_ERR "one waits\n");
	_printk(KERN_ERR "and another record\n");
	EXPECT_EQ(wakes, 0); /* never from the storing context */
	irq_work_run_all();
	// Two records were stored before the work ran, yet the reader is woken once: the second found
	// the wake-up already pending.
	EXPECT_EQ(wakes, 1);
	remove_wait_queue(&printk_log_wait, &w);
}

TEST_F(ConsoleWakeWork, SuspendHoldsOutputAndResumePrintsTheBacklog)
{
	test_console *c = make("sleepy", 0);
	ASSERT_EQ(console_register(&c->con), 0);
	_printk(KERN_ERR "before\n");
	console_suspend_all();
	EXPECT_EQ(
	    count(c->out, "printk: Suspending console(s) (use no_console_suspend to debug)\n"), 1u);
	// Dropping what was printed so far lets the check after the resume prove that "before" is not
	// printed a second time.
	c->out.clear();
	_printk(KERN_ERR "while asleep\n");
	(void)printk_deferred_emit(KERN_ERR "deferred while asleep\n");
	EXPECT_EQ(c->out, "");
	EXPECT_FALSE(irq_work_needs_tick()); /* refused, with a warning */
	console_resume_all();
	// The records were stored while the console was held, and the resume prints them, along with
	// the one warning raised by the refused deferral.
	EXPECT_EQ(count(c->out, "] while asleep\n"), 1u);
	EXPECT_EQ(count(c->out, "] deferred while asleep\n"), 1u);
	EXPECT_EQ(count(c->out, "WARNING: "), 1u);
	EXPECT_EQ(count(c->out, "before"), 0u);

	/* "no_console_suspend": the consoles go on printing. */
	EXPECT_EQ(option_no_console_suspend(nullptr), 1);
	console_suspend_all();
	c->out.clear();
	_printk(KERN_ERR "still awake\n");
	EXPECT_EQ(count(c->out, "] still awake\n"), 1u);
	console_resume_all();
	// The option cleared this global; later tests rely on suspend holding the output.
	console_suspend_enabled = true;
}

TEST_F(ConsoleWakeWork, HotPlugStepsPrintWhatIsPending)
{
	test_console *c = make("hotplug", 0);
	ASSERT_EQ(console_register(&c->con), 0);
	printk_cpuhp_register();
	EXPECT_STREQ(cpuhp_step_name(CPUHP_PRINTK_DEAD), "printk:dead");
	int online = CPUHP_ONLINE_DYN;
	// The online step gets its number from a dynamic range, so it is looked up by name. Unused
	// numbers have a null name, which must be tested before strcmp.
	while (online <= CPUHP_ONLINE_DYN_END &&
	       (!cpuhp_step_name(online) || strcmp(cpuhp_step_name(online), "printk:online")))
		online++;
	ASSERT_LE(online, CPUHP_ONLINE_DYN_END);
	c->out.clear();

	(void)printk_deferred_emit(KERN_ERR "pending one\n");
	// The step is called directly, as if a CPU had gone down, and prints the pending record
	// without the interrupt work having run.
	EXPECT_EQ(cpuhp_invoke_step(0, CPUHP_PRINTK_DEAD, false, nullptr), 0);
	EXPECT_EQ(count(c->out, "] pending one\n"), 1u);
	(void)printk_deferred_emit(KERN_ERR "pending two\n");
	EXPECT_EQ(cpuhp_invoke_step(0, online, true, nullptr), 0);
	EXPECT_EQ(count(c->out, "] pending two\n"), 1u);

	/* Inside a printk-safe section the output stays with the interrupt work. */
	printk_deferred_section_enter();
	(void)printk_deferred_emit(KERN_ERR "pending three\n");
	// The flush reports success but prints nothing here, and the record still comes out later
	// through the work.
	EXPECT_EQ(printk_cpuhp_flush(0), 0);
	printk_deferred_section_exit();
	EXPECT_EQ(count(c->out, "pending three"), 0u);
	irq_work_run_all();
	EXPECT_EQ(count(c->out, "] pending three\n"), 1u);
	EXPECT_EQ(count(c->out, "pending one"), 1u);

	// The steps are global, so they are removed for the tests that follow.
	__cpuhp_remove_state(CPUHP_PRINTK_DEAD, false);
	__cpuhp_remove_state(online, false);
}

TEST_F(ConsoleRegister, BootConsolesInTheInitAreaAreDropped)
{
	test_console *inside = make("early", CON_BOOT | CON_ENABLED);
	test_console *outside = make("keep", CON_BOOT | CON_ENABLED);
	ASSERT_EQ(console_register(&inside->con), 0);
	ASSERT_EQ(console_register(&outside->con), 0);
	/* The first console's record lies in the area. */
	uintptr_t begin = reinterpret_cast<uintptr_t>(&inside->con);
	// The range covers exactly the record of `inside`. `outside` is a separate list element, so it
	// stays registered and receives the notice.
	console_drop_boot_in(begin, begin + sizeof(console));
	EXPECT_EQ(count(outside->out, "printk: bootconsole [early"), 1u);
	EXPECT_EQ(count(outside->out, "] uses init memory and must be disabled even before the "
				      "real one is ready\n"),
		  1u);
	// -ENODEV shows that the drop has already unregistered this console.
	EXPECT_EQ(console_unregister(&inside->con), -ENODEV);
	_printk(KERN_ERR "later\n");
	EXPECT_EQ(count(outside->out, "] later\n"), 1u);
	EXPECT_EQ(count(inside->out, "] later\n"), 0u);
	/* Nothing of either lies in an empty area. */
	console_drop_boot_in(begin, begin);
	// A successful unregister shows that the empty range left this console registered.
	EXPECT_EQ(console_unregister(&outside->con), 0);
}

} // namespace
