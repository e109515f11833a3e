/* Non-blocking consoles: the ownership rules, the flush plan, and the ways they print. */
#include "../../lib/test_errno.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <norva/console.h>
#include <norva/printk.h>

#include "printk_internal.h"

namespace
{

// Spells out the ownership word bit by bit instead of calling the code under test, so a shifted
// field shows up as a mismatch. The processor bits stay 0, the only owner that owner_matches
// accepts. word(1, 0, true, false) is 0x40000000 | 0x08000000 = 0x48000000.
constexpr u32 word(unsigned prio, unsigned req, bool unsafe, bool takeover)
{
	return (prio << 30) | (req << 28) | (unsafe ? 1u << 27 : 0) | (takeover ? 1u << 26 : 0);
}

// A refused attempt must leave the word as it was, so both the result and the word are checked.
// The priorities are 1 normal, 2 emergency, 3 panic. The first hostile takeover ends with the
// unsafe bit clear and a second one with it set, because nbcon_try_acquire copies the earlier
// takeover bit into the unsafe bit.
TEST(NbconOwnership, AcquireTable)
{
	struct {
		const char *what;
		u32 before;
		unsigned prio;
		bool allow_unsafe;
		int result;
		u32 after;
	} cases[] = {
	    {"free", word(0, 0, false, false), 1, false, 0, word(1, 0, false, false)},
	    {"same priority", word(1, 0, false, false), 1, false, -EPERM, word(1, 0, false, false)},
	    {"higher takes a safe owner", word(1, 0, false, false), 2, false, 0,
	     word(2, 0, false, false)},
	    {"lower never", word(2, 0, false, false), 1, true, -EPERM, word(2, 0, false, false)},
	    {"panic against panic", word(3, 0, false, false), 3, true, -EPERM,
	     word(3, 0, false, false)},
	    {"a waiter of that priority", word(0, 2, false, false), 2, false, -EPERM,
	     word(0, 2, false, false)},
	    {"unsafe owner, no takeover", word(1, 0, true, false), 2, false, -EBUSY,
	     word(1, 0, true, false)},
	    {"unsafe owner, panic without leave", word(2, 0, true, false), 3, false, -EBUSY,
	     word(2, 0, true, false)},
	    {"hostile takeover", word(1, 0, true, false), 3, true, 0, word(3, 0, false, true)},
	    {"second hostile takeover", word(2, 0, true, true), 3, true, 0, word(3, 0, true, true)},
	    {"after an unsafe takeover the console stays unsafe", word(0, 0, true, true), 1, false,
	     -EBUSY, word(0, 0, true, true)},
	    {"taken over, then released safe", word(0, 0, false, true), 1, false, 0,
	     word(1, 0, true, true)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		console con = {};
		atomic_set(&con.nbcon_state, int(c.before));
		nbcon_context ctxt = {
		    .con = &con, .prio = c.prio, .allow_unsafe_takeover = c.allow_unsafe};
		EXPECT_EQ(nbcon_try_acquire(&ctxt), c.result);
		EXPECT_EQ(u32(atomic_read(&con.nbcon_state)), c.after);
	}
}

TEST(NbconOwnership, ReleaseAndLostOwnership)
{
	console con = {};
	nbcon_write_context w = {};
	w.ctxt = {.con = &con, .prio = 1};
	ASSERT_EQ(nbcon_try_acquire(&w.ctxt), 0);
	ASSERT_TRUE(nbcon_enter_unsafe(&w));
	EXPECT_EQ(u32(atomic_read(&con.nbcon_state)), word(1, 0, true, false));
	ASSERT_TRUE(nbcon_exit_unsafe(&w));
	nbcon_release(&w.ctxt);
	EXPECT_EQ(u32(atomic_read(&con.nbcon_state)), 0u);

	/* A panic takes the console from an owner inside an unsafe section. */
	ASSERT_EQ(nbcon_try_acquire(&w.ctxt), 0);
	ASSERT_TRUE(nbcon_enter_unsafe(&w));
	nbcon_context panic = {.con = &con, .prio = 3, .allow_unsafe_takeover = true};
	ASSERT_EQ(nbcon_try_acquire(&panic), 0);
	// outbuf is made non-null first, so that the check below proves nbcon_exit_unsafe cleared it.
	// A null outbuf is what tells nbcon_emit_next_record to give up.
	char text[] = "x";
	w.outbuf = text;
	EXPECT_FALSE(nbcon_exit_unsafe(&w)) << "the old owner sees the loss";
	EXPECT_EQ(w.outbuf, nullptr);
	nbcon_release(&w.ctxt); /* no longer the owner: the word is untouched */
	EXPECT_EQ(u32(atomic_read(&con.nbcon_state)), word(3, 0, false, true));
	// Release after an unsafe takeover gives up the priority but sets the unsafe bit beside the
	// takeover bit, so a later normal attempt gets -EBUSY, as in the table above.
	nbcon_release(&panic);
	EXPECT_EQ(u32(atomic_read(&con.nbcon_state)), word(0, 0, true, true));
}

// Inputs and expected ways are bit sets, so a missing way and an extra one both fail. NB | BOOT
// gives only DIRECT, since a boot console keeps non-blocking ones out of the plan. At priority 3,
// NB | RUN | LEG gives ATOMIC alone: direct legacy output is dropped once atomic printing serves
// the panic, unless SYNC allows both.
TEST(NbconFlushPlan, Table)
{
	enum : unsigned { LEG = 1, BOOT = 2, NB = 4, RUN = 8, BLOCK = 16, DEFER = 32, SYNC = 64 };
	enum : unsigned { ATOMIC = 1, OFFLOAD = 2, DIRECT = 4, LEGACY_OFFLOAD = 8 };
	struct {
		unsigned prio, inputs, plan;
	} cases[] = {
	    {1, NB | RUN, OFFLOAD},
	    {1, NB, ATOMIC},
	    {1, NB | RUN | BLOCK, ATOMIC},
	    {1, NB | BOOT, DIRECT},
	    {1, NB | LEG | RUN, OFFLOAD | DIRECT},
	    {1, LEG, DIRECT},
	    {1, LEG | DEFER, LEGACY_OFFLOAD},
	    {1, LEG | DEFER | BLOCK, 0},
	    {1, 0, 0},
	    {2, NB | RUN, ATOMIC},
	    {2, NB | LEG, ATOMIC | DIRECT},
	    {2, BOOT | NB, DIRECT},
	    {3, NB | RUN | LEG, ATOMIC},
	    {3, NB | LEG | SYNC, ATOMIC | DIRECT},
	    {3, LEG, DIRECT},
	    {3, NB | BOOT, DIRECT},
	    {3, LEG | DEFER, LEGACY_OFFLOAD},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "prio " << c.prio << " inputs " << c.inputs);
		printk_flush_inputs in = {
		    .have_legacy = bool(c.inputs & LEG),
		    .have_boot = bool(c.inputs & BOOT),
		    .have_nbcon = bool(c.inputs & NB),
		    .kthreads_running = bool(c.inputs & RUN),
		    .output_blocked = bool(c.inputs & BLOCK),
		    .legacy_deferred = bool(c.inputs & DEFER),
		    .legacy_allow_panic_sync = bool(c.inputs & SYNC),
		};
		printk_flush_plan p = printk_flush_plan_compute(c.prio, &in);
		unsigned got = (p.nbcon_atomic ? ATOMIC : 0) | (p.nbcon_offload ? OFFLOAD : 0) |
			       (p.legacy_direct ? DIRECT : 0) |
			       (p.legacy_offload ? LEGACY_OFFLOAD : 0);
		EXPECT_EQ(got, c.plan);
	}
}

/* A non-blocking console that records how each text reached it. */
struct fake_nbcon {
	console con = {};
	std::string atomic_out, thread_out;
	int locks = 0, held = 0;
	bool lose_next = false; /* the next atomic write finds its ownership taken */

	explicit fake_nbcon(const char *name, bool with_atomic = true)
	{
		strcpy(con.name, name);
		con.flags = CON_NBCON | CON_ENABLED;
		con.index = 0;
		// The hooks get only the console and find their fake through this pointer, so the object
		// must stay at its address once built.
		con.data = this;
		if (with_atomic)
			con.write_atomic = write_atomic;
		con.write_thread = write_thread;
		con.device_lock = lock;
		con.device_unlock = unlock;
	}
	static fake_nbcon *of(console *c) { return static_cast<fake_nbcon *>(c->data); }
	static void write_atomic(console *c, nbcon_write_context *w)
	{
		fake_nbcon *f = of(c);
		if (f->lose_next) {
			f->lose_next = false;
			/* An emergency context takes the console while this one is in the driver.
			 */
			atomic_set(&c->nbcon_state, int(word(2, 0, false, false)));
			// The writer holds priority 1 and the word now says 2, so the call fails and nulls
			// outbuf. nbcon_emit_next_record then returns before advancing the console's position,
			// which keeps the record due.
			EXPECT_FALSE(nbcon_enter_unsafe(w));
			return;
		}
		f->atomic_out.append(w->outbuf, w->len);
	}
	static void write_thread(console *c, nbcon_write_context *w)
	{
		EXPECT_EQ(of(c)->held, 1) << "thread writes run under the device lock";
		of(c)->thread_out.append(w->outbuf, w->len);
	}
	static void lock(console *c, unsigned long *)
	{
		of(c)->locks++;
		of(c)->held++;
	}
	static void unlock(console *c, unsigned long) { of(c)->held--; }
};

// Tests compare exact counts, so a record printed twice fails just as a missing one does.
// Advancing by one character lets matches overlap: "aa" occurs twice in "aaa".
size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

// Registers one fake console around each test. The console list is global and links to f.con, so
// TearDown has to unregister it before f is destroyed.
class NbconConsole : public ::testing::Test
{
protected:
	void SetUp() override
	{
		memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
		console_preferred = -1;
		ASSERT_EQ(console_register(&f.con), 0);
		ASSERT_TRUE(have_nbcon_console);
	}
	void TearDown() override
	{
		// Tests set this flag by hand; left on, it would steer the next test's normal messages
		// away from the atomic write.
		printk_kthreads_running = false;
		(void)console_unregister(&f.con);
		EXPECT_FALSE(have_nbcon_console);
		EXPECT_EQ(f.con.pbufs, nullptr);
	}
	fake_nbcon f{"nbc"};
};

// With the thread flag off, the plan for normal messages is the atomic flush, so each text is in
// atomic_out by the time _printk returns. The "] " in the searches is the end of the time stamp.
TEST_F(NbconConsole, WithoutThreadsMessagesPrintAtomically)
{
	EXPECT_EQ(count(f.atomic_out, "printk: console [nbc0] enabled\n"), 1u);
	_printk(KERN_ERR "first\n");
	_printk(KERN_ERR "second\n");
	EXPECT_EQ(count(f.atomic_out, "] first\n"), 1u);
	EXPECT_EQ(count(f.atomic_out, "] second\n"), 1u);
	EXPECT_EQ(f.thread_out, "");
	EXPECT_EQ(u32(atomic_read(&f.con.nbcon_state)), 0u) << "released after each record";
}

TEST_F(NbconConsole, RunningThreadsTakeTheOutputExceptInEmergencies)
{
	// The flag alone moves the plan to offloading; the test then plays the thread's part by
	// calling nbcon_kthread_print_backlog itself.
	printk_kthreads_running = true;
	_printk(KERN_ERR "for the thread\n");
	EXPECT_EQ(count(f.atomic_out, "for the thread"), 0u);
	EXPECT_TRUE(nbcon_kthread_should_wakeup(&f.con));

	printk_emergency_enter();
	EXPECT_FALSE(nbcon_kthread_should_wakeup(&f.con)) << "threads sleep in emergencies";
	_printk(KERN_ERR "urgent\n");
	printk_emergency_exit();
	/* The emergency flushed everything up to its message, the earlier one included. */
	EXPECT_EQ(count(f.atomic_out, "] for the thread\n"), 1u);
	EXPECT_EQ(count(f.atomic_out, "] urgent\n"), 1u);

	_printk(KERN_ERR "later\n");
	// Only this record is left, as the emergency flush moved the console's position past the two
	// before it.
	EXPECT_EQ(nbcon_kthread_print_backlog(&f.con), 1u);
	EXPECT_EQ(count(f.thread_out, "] later\n"), 1u);
	EXPECT_EQ(f.held, 0);
	EXPECT_GE(f.locks, 1);
	EXPECT_FALSE(nbcon_kthread_should_wakeup(&f.con));
	EXPECT_EQ(count(f.atomic_out + f.thread_out, "] later\n"), 1u);
}

TEST_F(NbconConsole, AThreadFallenBehindTheRingStillWakes)
{
	printk_kthreads_running = true;
	// 200 messages of 900 characters make 180000 bytes of text, and the ASSERT below confirms that
	// this overran the ring. nbcon_seq_read takes the lag as a signed difference: position 10 with
	// oldest record 50 gives -40 and thus 10, not a huge number.
	const std::string filler(900, 'y');
	for (int i = 0; i < 200; i++)
		_printk(KERN_ERR "%s\n", filler.c_str());
	_printk(KERN_ERR "after the overrun\n");
	ASSERT_LT(nbcon_seq_read(&f.con), prb_first_readable_seq(prb)) << "its records were lost";
	EXPECT_TRUE(nbcon_kthread_should_wakeup(&f.con));
	EXPECT_GE(nbcon_kthread_print_backlog(&f.con), 1u);
	// The notice goes in front of the first record printed and the count is then reset, so it
	// appears once, at the very start.
	EXPECT_EQ(f.thread_out.find("** "), 0u) << f.thread_out.substr(0, 60);
	EXPECT_EQ(count(f.thread_out, " printk messages dropped **\n"), 1u);
	EXPECT_EQ(count(f.thread_out, "] after the overrun\n"), 1u);
}

TEST_F(NbconConsole, ShutdownStopsThreadsAndFlushesTheRest)
{
	printk_kthreads_running = true;
	_printk(KERN_ERR "left over\n");
	EXPECT_EQ(count(f.atomic_out, "left over"), 0u);
	// Shutdown clears the flag and then flushes atomically, which prints the record no thread got
	// to.
	printk_kthreads_shutdown();
	EXPECT_FALSE(printk_kthreads_running);
	EXPECT_EQ(count(f.atomic_out, "] left over\n"), 1u);
}

TEST_F(NbconConsole, AnInterruptedRecordIsReplayedWithANotice)
{
	f.lose_next = true;
	// The record's number goes into nbcon_prev_seq before the driver is called, so after the lost
	// write the next attempt finds the same number and puts the notice in front.
	_printk(KERN_ERR "interrupted\n");
	EXPECT_EQ(count(f.atomic_out, "interrupted"), 0u);
	/* The emergency context that took over is done with the console. */
	atomic_set(&f.con.nbcon_state, 0);
	_printk(KERN_ERR "next\n");
	EXPECT_EQ(count(f.atomic_out, "** replaying previous printk message **\n"), 1u);
	size_t replay = f.atomic_out.find("** replaying");
	/* The notice, then the record with its time stamp "[    0.000000". */
	EXPECT_EQ(f.atomic_out.find("] interrupted\n", replay), replay + 40 + 13);
	EXPECT_EQ(count(f.atomic_out, "] next\n"), 1u);
}

TEST_F(NbconConsole, ReplayPrintsTheLogAgain)
{
	_printk(KERN_ERR "shown twice\n");
	// The first copy came from _printk itself, so a count of 2 means the replay added exactly one.
	console_flush_all_replay();
	EXPECT_EQ(count(f.atomic_out, "] shown twice\n"), 2u);
}

TEST(NbconRegister, AnUnsafeAtomicWriteWaitsForThePanic)
{
	memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
	console_preferred = -1;
	fake_nbcon f("nbunsafe");
	f.con.flags |= CON_NBCON_ATOMIC_UNSAFE;
	ASSERT_EQ(console_register(&f.con), 0);
	_printk(KERN_ERR "not yet\n");
	// Although this call sets nbcon_allow_unsafe_takeover while it flushes, nothing may reach the
	// atomic write outside a panic.
	nbcon_atomic_flush_unsafe(); /* no panic runs here */
	EXPECT_EQ(f.atomic_out, "");
	/* Its thread write still serves. */
	EXPECT_GE(nbcon_kthread_print_backlog(&f.con), 1u);
	EXPECT_EQ(count(f.thread_out, "] not yet\n"), 1u);
	EXPECT_EQ(console_unregister(&f.con), 0);
}

TEST(NbconRegister, RefusedWithoutThreadHooks)
{
	fake_nbcon f("nohooks");
	// nbcon_alloc refuses a console that lacks this hook, and registration reports that as
	// -ENOMEM. Nothing was registered, so the test has nothing to unregister.
	f.con.device_lock = nullptr;
	EXPECT_EQ(console_register(&f.con), -ENOMEM);
	EXPECT_FALSE(have_nbcon_console);
}

TEST(NbconRegister, BehindABootConsoleTheLegacyLoopPrintsIt)
{
	memset(console_cmdline_table, 0, sizeof(console_cmdline_table));
	console_preferred = -1;
	// Keeps the boot console in place when the others register; while it exists, the plan leaves
	// non-blocking consoles to the legacy loop.
	console_keep_bootcon = true;
	std::string boot_out;
	console boot = {};
	strcpy(boot.name, "bootk");
	boot.flags = CON_BOOT | CON_ENABLED;
	boot.data = &boot_out;
	boot.write = [](console *c, const char *text, unsigned len) {
		static_cast<std::string *>(c->data)->append(text, len);
	};
	ASSERT_EQ(console_register(&boot), 0);
	fake_nbcon f("nbboot");
	ASSERT_EQ(console_register(&f.con), 0);
	_printk(KERN_ERR "behind boot\n");
	/* No atomic flush while a boot console exists: the legacy loop, holding the lock
	 * without leave to sleep, uses the atomic write. */
	EXPECT_EQ(count(f.atomic_out, "] behind boot\n"), 1u);
	EXPECT_EQ(count(boot_out, "] behind boot\n"), 1u);

	fake_nbcon g("nbslow", false);
	ASSERT_EQ(console_register(&g.con), 0);
	_printk(KERN_ERR "slow one\n");
	EXPECT_EQ(count(g.thread_out, "slow one"), 0u) << "no atomic write: it waits";
	console_lock_acquire(); /* a holder that may sleep prints it through the thread write */
	console_unlock_flush();
	EXPECT_EQ(count(g.thread_out, "] slow one\n"), 1u);

	(void)console_unregister(&g.con);
	(void)console_unregister(&f.con);
	(void)console_unregister(&boot);
	console_keep_bootcon = false;
}

} // namespace
