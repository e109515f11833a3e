/*
 * The interrupt core over a recording fake controller: descriptor ranges,
 * requests and their sharing rules, the level flow with lazy disable and
 * oneshot threads, domains, unhandled-event accounting, the /proc row and
 * deferred interrupt work.
 */
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/host_irq.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/interrupt.h>
#include <norva/irq.h>
#include <norva/irq_work.h>
#include <norva/irqdomain.h>
#include <norva/jiffies.h>
#include <norva/timer.h>
#include <norva/maple_tree.h>
#include <norva/of.h>

#include "../../lib/printk_capture.h"
#include "internals.h"
#include "proc.h"

namespace
{
// Log of the fake controller's callbacks in call order, written as "operation:value". SetUp
// empties it, and a test empties it again just before the step whose calls it compares, so that
// set-up calls don't count.
std::vector<std::string> calls;

/* A misrouting case: the quiet line's action flags, and whether other lines are tried. */
struct irq_action_flags_probe {
	// Combined with IRQF_SHARED and written straight into the quiet line's installed action.
	u32 flags;
	bool tries_others;
};

// Logs the controller's own input number rather than the interrupt number, so expected strings
// such as "mask:8" hold whatever number the mapping was given.
void rec(const char *op, irq_data *d)
{
	calls.push_back(std::string(op) + ":" + std::to_string(d->hwirq));
}
void fake_mask(irq_data *d)
{
	rec("mask", d);
}
void fake_unmask(irq_data *d)
{
	rec("unmask", d);
}
void fake_ack(irq_data *d)
{
	rec("ack", d);
}

// Logs the type and stores nothing itself; the type that DomainMappings later finds in
// common_state was recorded by the core.
int fake_set_type(irq_data *d, u32 type)
{
	calls.push_back("type:" + std::to_string(type));
	return IRQ_SET_MASK_OK;
}

int fake_set_wake(irq_data *d, u32 on)
{
	calls.push_back("wake:" + std::to_string(on));
	return 0;
}

// There is no disable callback here, only mask and unmask, and LazyDisableMasksAtNextEvent relies
// on that: disable_irq then makes no controller call at all.
const irq_chip fake_chip = {
    .name = "fake-pic",
    .irq_ack = fake_ack,
    .irq_mask = fake_mask,
    .irq_unmask = fake_unmask,
    .irq_set_type = fake_set_type,
    .irq_set_wake = fake_set_wake,
};

// Runs when a mapping is made. The second argument of irq_modify_status clears bits and the third
// sets them, so this marks the line as level-triggered; the level flow then masks and acks at the
// start of an event.
int fake_map(irq_domain *, unsigned irq, unsigned long)
{
	irq_modify_status(irq, 0, IRQ_LEVEL);
	irq_set_chip_and_handler_name(irq, &fake_chip, handle_level_flow, nullptr);
	return 0;
}
const irq_domain_operations fake_ops = {.map = fake_map};

// Counts runs of count_handler and wake_handler together; SetUp sets it back to 0.
int handled_runs;
irqreturn_t count_handler(int, void *)
{
	handled_runs++;
	return IRQ_HANDLED;
}
irqreturn_t none_handler(int, void *)
{
	return IRQ_NONE;
}
int thread_runs;
irqreturn_t thread_fn(int, void *)
{
	thread_runs++;
	return IRQ_HANDLED;
}

/* Start-up once per test program: the maple-node cache and the first numbers. */
void boot()
{
	// Tests with and without the fixture call this, so that any one of them can run first or
	// alone. The flag is set before the checks, so a failed start-up is not tried a second time.
	static bool done;
	if (done)
		return;
	done = true;
	maple_tree_boot_init();
	printk_capture cap;
	ASSERT_EQ(early_irq_init(), 0);
	EXPECT_TRUE(cap.contains("NR_IRQS: 512, nr_irqs: 512, preallocated irqs: 16"));
}

/* The controller's device-tree node "/fake-pic", under a root of its own. */
struct fake_pic_node {
	// pic.parent points into this same object, so a copy would still refer to the source's root.
	of_node root = {}, pic = {};
	fake_pic_node()
	{
		root.full_name = "";
		pic.full_name = "fake-pic";
		pic.parent = &root;
		fwnode_setup(&root.fwnode, &of_fwnode_ops);
		fwnode_setup(&pic.fwnode, &of_fwnode_ops);
	}
};

// Gives each test a fresh domain of 32 inputs on the fake controller. Requests are the test's own
// to free before it ends, as TearDown just disposes of mappings and removes the domain.
struct IrqCore : ::testing::Test {
	// Collects the log for the whole test; cap.clear() before a step ties a later check to that
	// step's messages.
	printk_capture cap;
	fake_pic_node tree;
	// Refers into tree, which therefore has to be declared, and so constructed, before it.
	fwnode &node = tree.pic.fwnode;
	irq_domain *dom = nullptr;

	void SetUp() override
	{
		boot();
		calls.clear();
		handled_runs = thread_runs = 0;
		dom = irq_domain_create_simple(&node, 32, 0, &fake_ops, nullptr);
		ASSERT_NE(dom, nullptr);
	}
	void TearDown() override
	{
		// Mappings go before their domain, since finding them needs the domain. A result of 0
		// means the input was never mapped or is already disposed of.
		for (unsigned hw = 0; hw < 32; hw++)
			if (unsigned irq = irq_find_mapping(dom, hw))
				irq_dispose_mapping(irq);
		irq_domain_remove(dom);
	}
	// Plays one interrupt on the line by running its flow directly, and returns the descriptor so
	// that the test can look at the state left behind.
	irq_desc *event(unsigned irq)
	{
		irq_desc *desc = irq_desc_lookup(irq);
		EXPECT_EQ(irq_desc_run_flow(desc), 0);
		return desc;
	}
};

TEST(IrqDesc, RangeAllocation)
{
	boot();
	struct {
		// -1 asks for any free number at or above from; another value asks for exactly that
		// number.
		int irq;
		unsigned from, count;
		int result;
	} cases[] = {
	    {-1, 600, 0, -EINVAL},  /* count 0 */
	    {599, 600, 1, -EINVAL}, /* a number below from */
	};
	for (auto &c : cases)
		EXPECT_EQ(irq_alloc_desc_range(c.irq, c.from, c.count, -1, nullptr, nullptr),
			  c.result);

	// Takes 700 and 701, beyond the 512 numbers known at start-up, so nr_irqs has to grow.
	ASSERT_EQ(irq_alloc_desc_range(700, 700, 2, -1, nullptr, nullptr), 700);
	// 701 is taken by the range above, and a request for an exact number is not moved to another
	// one.
	EXPECT_EQ(irq_alloc_desc_range(701, 0, 1, -1, nullptr, nullptr), -EEXIST);
	// 700 and 701 are in use, so the first free number from 700 is 702.
	EXPECT_EQ(irq_alloc_desc_range(-1, 700, 1, -1, nullptr, nullptr), 702);
	// At least, not exactly, 703: the core's state lasts for the whole program, so another test
	// may have raised it further.
	EXPECT_GE(irq_get_nr_descriptors(), 703u); /* raised past 512 */
	irq_desc *d = irq_desc_lookup(700);
	ASSERT_NE(d, nullptr);
	// A new descriptor starts disabled once (depth 1), masked, closed to requests and on the
	// placeholder controller, until a mapping sets it up.
	EXPECT_EQ(d->depth, 1u);
	EXPECT_EQ(d->status, IRQ_NOREQUEST);
	EXPECT_EQ(d->common_state, IRQD_DISABLED | IRQD_MASKED);
	EXPECT_EQ(d->data.chip, &no_irq_chip);
	/* A range ending past nr_irqs is not freed at all. */
	irq_free_desc_range(702, irq_get_nr_descriptors());
	// 702 plus nr_irqs ends past nr_irqs whatever its value is, so even the valid number at the
	// start of the range must survive.
	EXPECT_NE(irq_desc_lookup(702), nullptr);
	// Covers two allocations, 700 to 701 and 702: a freed range need not match the one that was
	// allocated.
	irq_free_desc_range(700, 3);
	EXPECT_EQ(irq_desc_lookup(700), nullptr);
	/* Dispatch of a missing number runs nothing. */
	EXPECT_EQ(irq_desc_run_flow(irq_desc_lookup(700)), -EINVAL);
	EXPECT_EQ(generic_handle_irq_safe(700), -EINVAL);
}

/* The walk visits exactly the numbers that have a descriptor, in order. */
std::vector<unsigned> walked(void)
{
	std::vector<unsigned> seen;
	unsigned irq = 0;
	// irq_desc_next moves irq on to the number of the descriptor it returns, so the step past it
	// is needed or the same descriptor would come back forever.
	for (irq_desc *desc; (desc = irq_desc_next(&irq)); irq++) {
		EXPECT_EQ(desc, irq_desc_lookup(irq)) << irq;
		seen.push_back(irq);
	}
	return seen;
}

// Finds the same set by trying every number, as an independent answer to hold walked() against.
std::vector<unsigned> looked_up(void)
{
	std::vector<unsigned> found;
	for (unsigned irq = 0; irq < irq_get_nr_descriptors(); irq++)
		if (irq_desc_lookup(irq))
			found.push_back(irq);
	return found;
}

/* Numbers on both sides of the low table's end: set, found, walked and cleared alike. */
TEST(IrqDesc, LowTableAndWalkAgreeWithTheStore)
{
	boot();
	// 63 and 64 lie on either side of the boundary, so one allocation goes through both ways of
	// storing a descriptor.
	ASSERT_EQ(irq_alloc_desc_range(63, 63, 2, -1, nullptr, nullptr), 63);
	irq_desc *low = irq_desc_lookup(63), *high = irq_desc_lookup(64);
	ASSERT_NE(low, nullptr);
	ASSERT_NE(high, nullptr);
	EXPECT_NE(low, high);
	std::vector<unsigned> seen = walked();
	// Whole lists are compared because the preallocated numbers, and those of other tests, are
	// present too.
	EXPECT_EQ(seen, looked_up());
	EXPECT_NE(std::find(seen.begin(), seen.end(), 63u), seen.end());
	EXPECT_NE(std::find(seen.begin(), seen.end(), 64u), seen.end());
	irq_free_desc_range(63, 2);
	EXPECT_EQ(irq_desc_lookup(63), nullptr);
	EXPECT_EQ(irq_desc_lookup(64), nullptr);
	seen = walked();
	EXPECT_EQ(seen, looked_up());
	EXPECT_EQ(std::find(seen.begin(), seen.end(), 63u), seen.end());
}

TEST_F(IrqCore, DomainMappings)
{
	unsigned irq = irq_create_mapping(dom, 5);
	ASSERT_NE(irq, 0u);
	// Mapping an input twice gives the number it already has, not a second one.
	EXPECT_EQ(irq_create_mapping(dom, 5), irq);
	EXPECT_EQ(irq_find_mapping(dom, 5), irq);
	EXPECT_STREQ(dom->name, ":fake-pic");
	irq_desc *desc = irq_desc_lookup(irq);
	EXPECT_EQ(desc->data.chip, &fake_chip);
	EXPECT_FALSE(desc->status & IRQ_NOREQUEST);
	EXPECT_TRUE(desc->common_state & IRQD_LEVEL);

	// Inputs run from 0 to 31, so 32 (0x20 in the message) is the first one refused. 0 stands for
	// failure and is never a mapped number.
	EXPECT_EQ(irq_create_mapping(dom, 32), 0u);
	EXPECT_TRUE(cap.contains("error: hwirq 0x20 is too large for :fake-pic"));

	/* A specifier: the type is recorded on a fresh mapping, a differing one refused. */
	irq_domain_set_default(dom);
	// Two cells: input 7 and its trigger type, which is the order irq_domain_xlate_twocell reads
	// them in.
	irq_spec specifier = {&node, 2, {7, IRQ_TYPE_LEVEL_HIGH}};
	// A local copy gets the translate callback, as fake_ops is const and shared by the other
	// tests.
	irq_domain_operations ops2 = fake_ops;
	ops2.xlate = irq_domain_xlate_twocell;
	dom->ops = &ops2;
	unsigned irq7 = irq_map_spec(&specifier);
	ASSERT_NE(irq7, 0u);
	EXPECT_EQ(irq_desc_lookup(irq7)->common_state & IRQ_TYPE_SENSE_MASK, IRQ_TYPE_LEVEL_HIGH);
	specifier.param[1] = IRQ_TYPE_EDGE_RISING;
	// Input 7 is already mapped as level-high. Asking for a rising edge fails instead of changing
	// the type under an existing user.
	EXPECT_EQ(irq_map_spec(&specifier), 0u);
	EXPECT_TRUE(cap.contains("type mismatch"));
	// ops2 ends with this test while TearDown still uses the domain, so the pointer must go back
	// to the static table.
	dom->ops = &fake_ops;
	/* Removing the default domain clears it (TearDown removes it). */
}

TEST_F(IrqCore, RequestRules)
{
	unsigned irq = irq_create_mapping(dom, 3);
	ASSERT_NE(irq, 0u);
	// Just the addresses matter: they are the cookies that tell the actions on a shared line
	// apart.
	int a, b;
	EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, count_handler, 0, "x", &a), -ENOTCONN);
	// A shared line needs a cookie, because free_irq could not otherwise tell which action to
	// remove.
	EXPECT_EQ(request_irq(irq, count_handler, IRQF_SHARED, "x", nullptr), -EINVAL);
	// Neither a handler nor a thread function leaves nothing to run.
	EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, 0, "x", &a), -EINVAL);
	/* Thread-only without oneshot on an ordinary controller. */
	EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_fn, 0, "thr", &a), -EINVAL);
	EXPECT_TRUE(cap.contains("Threaded irq requested with handler=NULL and !ONESHOT"));

	ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "one", &a), 0);
	cap.clear();
	// Both sides allow sharing, but one line cannot be level-high and rising-edge at once.
	EXPECT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQ_TYPE_EDGE_RISING, "two", &b),
		  -EBUSY);
	EXPECT_TRUE(cap.contains("genirq: Flags mismatch irq"));
	cap.clear();
	// IRQF_PROBE_SHARED silences the mismatch message; the request is refused all the same.
	EXPECT_EQ(request_irq(irq, count_handler,
			      IRQF_SHARED | IRQF_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, "two", &b),
		  -EBUSY);
	EXPECT_FALSE(cap.contains("Flags mismatch"));
	ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQ_TYPE_LEVEL_HIGH, "two", &b), 0);
	event(irq);
	// One event runs both actions on the line, hence 2.
	EXPECT_EQ(handled_runs, 2);
	EXPECT_STREQ(free_irq(irq, &b), "two");
	// The cookie is no longer on the line, so the second free removes nothing, warns and returns
	// null.
	EXPECT_EQ(free_irq(irq, &b), nullptr);
	EXPECT_TRUE(cap.contains("Trying to free already-free IRQ"));
	EXPECT_STREQ(free_irq(irq, &a), "one");
	// Freeing the last action shuts the line down, though its mapping stays.
	EXPECT_FALSE(irq_desc_lookup(irq)->common_state & IRQD_STARTED);
}

TEST_F(IrqCore, OneshotLimit)
{
	unsigned irq = irq_create_mapping(dom, 4);
	// One cookie more than a line can take: entries 0 to 31 are accepted, and entry 32 makes the
	// 33rd oneshot action, which gets -EBUSY.
	static int cookies[33];
	for (int i = 0; i < 32; i++)
		ASSERT_EQ(request_threaded_irq(irq, nullptr, thread_fn, IRQF_SHARED | IRQF_ONESHOT,
					       "os", &cookies[i]),
			  0)
		    << i;
	EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_fn, IRQF_SHARED | IRQF_ONESHOT, "os",
				       &cookies[32]),
		  -EBUSY);
	for (int i = 0; i < 32; i++)
		EXPECT_NE(free_irq(irq, &cookies[i]), nullptr);
}

TEST_F(IrqCore, UnmaskOfUnmaskedCallsNothing)
{
	unsigned irq = irq_create_mapping(dom, 6);
	int a;
	ASSERT_EQ(request_irq(irq, count_handler, 0, "u", &a), 0);
	irq_desc *desc = irq_desc_lookup(irq);
	ASSERT_FALSE(desc->common_state & IRQD_MASKED);
	calls.clear();
	// IRQD_MASKED is already clear, so the core skips the controller callback.
	irq_line_unmask(desc);
	EXPECT_TRUE(calls.empty());
	(void)free_irq(irq, &a);
}

TEST_F(IrqCore, LazyDisableMasksAtNextEvent)
{
	unsigned irq = irq_create_mapping(dom, 8);
	int a;
	ASSERT_EQ(request_irq(irq, count_handler, 0, "lazy", &a), 0);
	calls.clear();
	disable_irq(irq);
	EXPECT_TRUE(calls.empty()); /* lazy: the line stays unmasked */
	// The line is disabled but not masked, so the event still arrives. The flow masks it now,
	// marks it pending and leaves the handler alone.
	irq_desc *desc = event(irq);
	EXPECT_EQ(handled_runs, 0);
	EXPECT_TRUE(desc->istate & IRQS_PENDING);
	EXPECT_TRUE(desc->common_state & IRQD_MASKED);
	EXPECT_EQ(calls, (std::vector<std::string>{"mask:8", "ack:8"}));

	/* Disable nests; the second enable restarts the line, a third warns. */
	disable_irq(irq);
	// The second disable raised depth from 1 to 2; this enable lowers it to 1 and the next to 0,
	// and the line is unmasked only at 0.
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 1u);
	enable_irq(irq);
	EXPECT_EQ(desc->depth, 0u);
	EXPECT_FALSE(desc->common_state & IRQD_MASKED);
	cap.clear();
	enable_irq(irq);
	EXPECT_TRUE(cap.contains("Unbalanced enable for IRQ"));
	(void)free_irq(irq, &a);
}

TEST_F(IrqCore, OneshotThreadKeepsLineMasked)
{
	unsigned irq = irq_create_mapping(dom, 9);
	int a;
	// With a null handler the event has nothing to run but the wake-up of the thread; IRQF_ONESHOT
	// keeps the line masked until that thread is done.
	ASSERT_EQ(request_threaded_irq(irq, nullptr, thread_fn, IRQF_ONESHOT, "os", &a), 0);
	irq_desc *desc = irq_desc_lookup(irq);
	calls.clear();
	event(irq);
	EXPECT_TRUE(desc->common_state & IRQD_MASKED);
	EXPECT_EQ(calls, (std::vector<std::string>{"mask:9", "ack:9"}));
	EXPECT_EQ(atomic_read(&desc->threads_active), 1);
	calls.clear();
	// The test plays the handler thread itself. The result tells whether a run was due, so the
	// second call below returns false.
	EXPECT_TRUE(irq_thread_run_once(desc, desc->action));
	EXPECT_EQ(thread_runs, 1);
	EXPECT_FALSE(desc->common_state & IRQD_MASKED);
	EXPECT_EQ(calls, (std::vector<std::string>{"unmask:9"}));
	EXPECT_FALSE(irq_thread_run_once(desc, desc->action));

	/* Disabled while the thread runs: it stays masked. */
	event(irq);
	// The nosync form does not wait for the thread that is due, which runs only when the test
	// calls it below.
	ASSERT_EQ(disable_irq_nosync(irq), 0);
	calls.clear();
	EXPECT_TRUE(irq_thread_run_once(desc, desc->action));
	// The thread function ran, but a disabled line must not be unmasked by its end; that is left
	// to enable_irq.
	EXPECT_TRUE(calls.empty());
	enable_irq(irq);
	(void)free_irq(irq, &a);
}

// Counts in handled_runs like count_handler, but asks for the thread as well.
irqreturn_t wake_handler(int, void *)
{
	handled_runs++;
	return IRQ_WAKE_THREAD;
}

TEST_F(IrqCore, ForcedThreadingMovesHandlersIntoThreads)
{
	// A global switch, read when an interrupt is requested, so it has to be on before the requests
	// below.
	irq_forced_threading = true;
	unsigned irq = irq_create_mapping(dom, 10);
	irq_desc *desc = irq_desc_lookup(irq);
	int a, b, c;
	/* A hard handler becomes the thread function of a oneshot action. */
	ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED, "plain", &a), 0);
	irq_action *plain = desc->action;
	EXPECT_EQ(plain->thread_fn, count_handler);
	EXPECT_TRUE(plain->flags & IRQF_ONESHOT);
	EXPECT_TRUE(test_bit(IRQTF_FORCED_THREAD, &plain->thread_flags));
	EXPECT_EQ(plain->secondary, nullptr);
	/* With a thread function as well, that moves to the secondary action. */
	ASSERT_EQ(request_threaded_irq(irq, wake_handler, thread_fn, IRQF_SHARED, "both", &b), 0);
	// Actions are chained in the order they were requested, so the second one follows plain.
	irq_action *both = plain->next;
	ASSERT_NE(both->secondary, nullptr);
	EXPECT_EQ(both->thread_fn, wake_handler);
	EXPECT_EQ(both->secondary->thread_fn, thread_fn);
	EXPECT_EQ(both->secondary->dev_id, &b);
	/* One that may not be threaded cannot share the now oneshot line. */
	EXPECT_EQ(request_irq(irq, count_handler, IRQF_SHARED | IRQF_NO_THREAD, "hard", &c),
		  -EBUSY);
	// Cleared before the event: the actions already made stay threaded, and later tests get
	// ordinary handlers again.
	irq_forced_threading = false;

	calls.clear();
	event(irq);
	EXPECT_EQ(handled_runs, 0) << "nothing runs in hard-interrupt context";
	EXPECT_TRUE(desc->common_state & IRQD_MASKED);
	// The event woke one thread for each of the two actions; the secondary is not due yet.
	EXPECT_EQ(atomic_read(&desc->threads_active), 2);
	EXPECT_TRUE(irq_thread_run_once(desc, plain));
	EXPECT_EQ(handled_runs, 1);
	EXPECT_TRUE(desc->common_state & IRQD_MASKED) << "the other oneshot thread is still due";
	// Runs wake_handler, which makes handled_runs 2. That ends the last oneshot thread, so the
	// line is unmasked before the secondary has run.
	EXPECT_TRUE(irq_thread_run_once(desc, both));
	EXPECT_EQ(handled_runs, 2);
	EXPECT_FALSE(desc->common_state & IRQD_MASKED);
	/* Its result asked for the secondary thread, which runs the thread function. */
	EXPECT_EQ(atomic_read(&desc->threads_active), 1);
	EXPECT_TRUE(irq_thread_run_once(desc, both->secondary));
	EXPECT_EQ(thread_runs, 1);
	EXPECT_EQ(atomic_read(&desc->threads_active), 0);
	EXPECT_STREQ(free_irq(irq, &b), "both");
	EXPECT_STREQ(free_irq(irq, &a), "plain");
}

// What the fake set-up callback returns, so that one test can see both a failure and a success.
int nmi_setup_result;
int fake_nmi_setup(irq_data *d)
{
	rec("nmi-setup", d);
	return nmi_setup_result;
}
void fake_nmi_teardown(irq_data *d)
{
	rec("nmi-teardown", d);
}
// NMI support is shown by the set-up and teardown callbacks, which fake_chip does not have.
const irq_chip nmi_chip = {
    .name = "nmi-pic",
    .irq_mask = fake_mask,
    .irq_unmask = fake_unmask,
    .irq_nmi_setup = fake_nmi_setup,
    .irq_nmi_teardown = fake_nmi_teardown,
};

TEST_F(IrqCore, NmiRequestsFollowTheirRules)
{
	unsigned irq = irq_create_mapping(dom, 11);
	irq_desc *desc = irq_desc_lookup(irq);
	int a, b;
	// The line must carry IRQ_NOAUTOEN before it can be requested as an NMI, which the next step
	// sets.
	EXPECT_EQ(request_nmi(irq, count_handler, IRQF_PERCPU, "nmi", &a), -EINVAL)
	    << "a line enabled by its request";
	irq_modify_status(irq, 0, IRQ_NOAUTOEN);
	EXPECT_EQ(request_nmi(irq, count_handler, IRQF_PERCPU, "nmi", &a), -EINVAL)
	    << "a controller without NMIs";
	// Swaps the controller on the live descriptor; the end of the test puts fake_chip back before
	// TearDown disposes of the mapping.
	desc->data.chip = &nmi_chip;
	// An NMI must be per-CPU, and may be neither shared nor polled; each entry breaks one of these
	// rules.
	const struct {
		u32 flags;
	} refused[] = {{0}, {IRQF_PERCPU | IRQF_SHARED}, {IRQF_PERCPU | IRQF_IRQPOLL}};
	for (const auto &r : refused)
		EXPECT_EQ(request_nmi(irq, count_handler, r.flags, "nmi", &a), -EINVAL) << r.flags;

	nmi_setup_result = -EIO;
	// The callback's own -EIO is not passed on: the caller sees -EINVAL.
	EXPECT_EQ(request_nmi(irq, count_handler, IRQF_PERCPU, "nmi", &a), -EINVAL);
	EXPECT_EQ(desc->action, nullptr) << "a failed set-up undoes the request";
	nmi_setup_result = 0;
	calls.clear();
	ASSERT_EQ(request_nmi(irq, count_handler, IRQF_PERCPU, "nmi", &a), 0);
	EXPECT_TRUE(desc->istate & IRQS_NMI);
	// Set-up is the one call made: with IRQ_NOAUTOEN the request does not unmask the line.
	EXPECT_EQ(calls, (std::vector<std::string>{"nmi-setup:11"}));
	EXPECT_TRUE(desc->action->flags & IRQF_NO_THREAD);
	cap.clear();
	EXPECT_EQ(request_irq(irq, count_handler, IRQF_PERCPU, "other", &b), -EINVAL);
	EXPECT_TRUE(cap.contains("genirq: Invalid attempt to share NMI for other"));
	// Wake-up and controller state are refused as well while the line is an NMI.
	EXPECT_EQ(irq_set_irq_wake(irq, 1), -EINVAL);
	EXPECT_EQ(irq_set_irqchip_state(irq, 0, true), -EINVAL);
	calls.clear();
	EXPECT_STREQ(free_nmi(irq, &a), "nmi");
	EXPECT_FALSE(desc->istate & IRQS_NMI);
	EXPECT_EQ(calls.front(), "nmi-teardown:11");
	desc->data.chip = &fake_chip;
	irq_modify_status(irq, IRQ_NOAUTOEN, 0);
}

TEST_F(IrqCore, PerCpuRequestsNeedAPerCpuLine)
{
	unsigned irq = irq_create_mapping(dom, 12);
	int cookie;
	// The same request succeeds below once the line is marked IRQ_PER_CPU_DEVID.
	EXPECT_EQ(request_percpu_irq(irq, count_handler, "pc", &cookie), -EINVAL);
	irq_modify_status(irq, 0, IRQ_PER_CPU_DEVID);
	ASSERT_EQ(request_percpu_irq(irq, count_handler, "pc", &cookie), 0);
	EXPECT_EQ(free_irq(irq, &cookie), nullptr) << "free_irq refuses a per-CPU line";
	calls.clear();
	enable_percpu_irq(irq, IRQ_TYPE_NONE);
	disable_percpu_irq(irq);
	// IRQ_TYPE_NONE asks for no trigger change, so no "type:" entry appears between the two.
	EXPECT_EQ(calls, (std::vector<std::string>{"unmask:12", "mask:12"}));
	EXPECT_STREQ(free_percpu_irq(irq, &cookie), "pc");
	// Makes the line an ordinary one again before TearDown.
	irq_modify_status(irq, IRQ_PER_CPU_DEVID, 0);
}

TEST_F(IrqCore, UnhandledLinesAreDisabled)
{
	struct {
		u32 unhandled;
		bool disabled;
	} cases[] = {{99901, true}, {99900, false}};
	for (auto &c : cases) {
		unsigned irq = irq_create_mapping(dom, 10);
		int a, b;
		/* Shared: the poller only runs shared lines. */
		ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED, "ok", &a), 0);
		irq_desc *desc = irq_desc_lookup(irq);
		irq_action *ok = desc->action;
		/* The unhandled events come first, within 100 ms of each other. */
		jiffies = 1000;
		ok->handler = none_handler;
		cap.clear();
		// Results go straight to the accounting, without the flow. With 99901, events 0 to 99900
		// return IRQ_NONE and the last 99 are handled. The handler ends as count_handler, so a
		// later poll shows in handled_runs.
		for (u32 i = 0; i < 100000; i++) {
			if (i == c.unhandled)
				ok->handler = count_handler;
			irq_account_event(desc, ok->handler(int(irq), &b));
		}
		EXPECT_EQ(cap.contains("Disabling IRQ #"), c.disabled) << c.unhandled;
		EXPECT_EQ(bool(desc->istate & IRQS_SPURIOUS_OFF), c.disabled);
		/* The poll timer runs a line disabled as spurious every 100 ms. */
		int before = handled_runs;
		// Time stood still during the events, so the timer set then is due 100 ticks on; 99 must
		// not be enough.
		for (int ms = 0; ms < 99; ms++) {
			jiffies = jiffies + 1;
			timer_softirq_action();
		}
		EXPECT_EQ(handled_runs, before) << "not before 100 ms";
		// Up to ten more ticks, so the check does not depend on the exact tick at which the timer
		// fires.
		for (int ms = 0; ms < 10 && handled_runs == before; ms++) {
			jiffies = jiffies + 1;
			timer_softirq_action();
		}
		EXPECT_EQ(handled_runs > before, c.disabled) << c.unhandled;
		(void)free_irq(irq, &a);
		// Drops the descriptor, so the second case does not start with the counts of the first.
		irq_dispose_mapping(irq);
	}
}

TEST_F(IrqCore, MisroutedEventsAreFoundOnOtherSharedLines)
{
	unsigned quiet = irq_create_mapping(dom, 11), busy = irq_create_mapping(dom, 12);
	int a, b;
	ASSERT_EQ(request_irq(quiet, none_handler, IRQF_SHARED, "quiet", &a), 0);
	ASSERT_EQ(request_irq(busy, count_handler, IRQF_SHARED, "busy", &b), 0);
	irq_desc *desc = irq_desc_lookup(quiet);
	struct {
		const char *what;
		// The handler of a boot option; it returns 1 when it has taken the option, and it changes
		// a mode that is global.
		int (*option)(char *);
		irq_action_flags_probe probe;
	} cases[] = {
	    {"irqfixup", irq_option_irqfixup, {0, true}},
	    {"irqpoll, a line that asks", irq_option_irqpoll, {IRQF_IRQPOLL, true}},
	    {"irqpoll, a line that does not ask", irq_option_irqpoll, {0, false}},
	};
	for (auto &c : cases) {
		cap.clear();
		ASSERT_EQ(c.option(nullptr), 1);
		EXPECT_TRUE(cap.contains("Misrouted IRQ fixup")) << c.what;
		// Changing the installed action avoids a free and a new request for each case.
		desc->action->flags = IRQF_SHARED | c.probe.flags;
		desc->irqs_unhandled = 0;
		int before = handled_runs;
		(void)event(quiet);
		// The quiet line's handler counts nothing, so a rise can only come from count_handler on
		// the busy line.
		EXPECT_EQ(handled_runs > before, c.probe.tries_others) << c.what;
		/* Handled elsewhere: not counted against the quiet line. */
		EXPECT_EQ(desc->irqs_unhandled, c.probe.tries_others ? 0u : 1u) << c.what;
	}
	// The mode outlives the test, so it is switched off for those that follow.
	irq_misroute_set(MISROUTE_OFF);
	(void)free_irq(quiet, &a);
	(void)free_irq(busy, &b);
}

TEST_F(IrqCore, UnhandledEventsFarApartDoNotAccumulate)
{
	unsigned irq = irq_create_mapping(dom, 15);
	irq_desc *desc = irq_desc_lookup(irq);
	for (int i = 0; i < 5; i++) {
		// Events come at 5000, 5101, 5202, 5303 and 5404. Each gap is 101 ms, just over the 100 ms
		// limit, so the count starts again at 1 every time.
		jiffies = 5000 + unsigned(i) * 101;
		irq_account_event(desc, IRQ_NONE);
		EXPECT_EQ(desc->irqs_unhandled, 1u);
	}
	char buf[128];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(irq_proc_show_spurious(&s, irq), 0);
	// The total still counts all five events; the last time is 5000 + 4 * 101 = 5404.
	EXPECT_STREQ(seq_buf_str(&s), "count 5\nunhandled 1\nlast_unhandled 5404 ms\n");
}

TEST_F(IrqCore, ProcRowAndChainedLines)
{
	unsigned irq = irq_create_mapping(dom, 30);
	int a;
	ASSERT_EQ(request_irq(irq, count_handler, 0, "ipc", &a), 0);
	for (int i = 0; i < 3; i++)
		event(irq);
	char buf[256];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(irq_proc_show_line(&s, irq), 0);
	std::string row = seq_buf_str(&s);
	// Three events give a count of 3, followed directly by the controller's name.
	EXPECT_NE(row.find(":          3  fake-pic"), std::string::npos) << row;
	EXPECT_NE(row.find("Level"), std::string::npos) << row;
	EXPECT_NE(row.find("  ipc\n"), std::string::npos) << row;

	/* A chained line is not requestable and has no row. */
	unsigned parent = irq_create_mapping(dom, 14);
	// Installing a chained handler starts the line at once, with no request, and closes it to
	// requests.
	irq_set_chained_handler_with_data(parent, handle_simple_irq, dom);
	EXPECT_TRUE(irq_desc_lookup(parent)->status & IRQ_NOREQUEST);
	EXPECT_TRUE(irq_desc_lookup(parent)->common_state & IRQD_STARTED);
	seq_buf_init(&s, buf, sizeof(buf));
	ASSERT_EQ(irq_proc_show_line(&s, parent), 0);
	// Hiding a row is not an error: the call returns 0 and writes nothing.
	EXPECT_EQ(seq_buf_used(&s), 0u);
	EXPECT_EQ(request_irq(parent, count_handler, 0, "x", &a), -EINVAL);
	// A null flow takes the chained handler off before TearDown disposes of the mapping.
	irq_install_flow(parent, nullptr, true, nullptr);
	(void)free_irq(irq, &a);
}

TEST_F(IrqCore, SuspendKeepsWakeSources)
{
	unsigned plain = irq_create_mapping(dom, 11), wake = irq_create_mapping(dom, 12);
	int a, b;
	ASSERT_EQ(request_irq(plain, count_handler, 0, "plain", &a), 0);
	ASSERT_EQ(request_irq(wake, count_handler, 0, "wake", &b), 0);
	// Must come before the suspend, which decides by it whether a line is disabled or kept armed.
	ASSERT_EQ(irq_set_irq_wake(wake, 1), 0);
	irq_desc *pd = irq_desc_lookup(plain), *wd = irq_desc_lookup(wake);

	irq_suspend_lines();
	EXPECT_TRUE(pd->istate & IRQS_SUSPENDED);
	// Suspend disables the ordinary line once, while the wake source stays enabled so that its
	// event can get through.
	EXPECT_EQ(pd->depth, 1u);
	EXPECT_TRUE(wd->common_state & IRQD_WAKEUP_ARMED);
	EXPECT_EQ(wd->depth, 0u);

	/* The wake source's event wakes the system; no handler runs. */
	event(wake);
	event(plain);
	EXPECT_EQ(handled_runs, 0);
	EXPECT_EQ(irq_pm_wakeup_irq(), wake);
	// The ordinary line's event is not lost: it is kept as pending.
	EXPECT_TRUE(pd->istate & IRQS_PENDING);

	irq_resume_lines(false);
	EXPECT_EQ(pd->depth, 0u);
	EXPECT_EQ(wd->depth, 0u);
	EXPECT_FALSE(wd->common_state & (IRQD_WAKEUP_ARMED | IRQD_DISABLED));
	event(wake);
	// Exactly 1: the handler runs again for a new event, and the resume itself ran none.
	EXPECT_EQ(handled_runs, 1);
	ASSERT_EQ(irq_set_irq_wake(wake, 0), 0);
	cap.clear();
	// Wake requests are counted. The call above balanced the first one, so this one has nothing to
	// undo: it warns, yet returns 0.
	EXPECT_EQ(irq_set_irq_wake(wake, 0), 0);
	EXPECT_TRUE(cap.contains("Unbalanced IRQ"));
	(void)free_irq(plain, &a);
	(void)free_irq(wake, &b);
}

TEST_F(IrqCore, SysfsAttributes)
{
	unsigned irq = irq_create_mapping(dom, 13);
	int a, b;
	ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED, "first", &a), 0);
	ASSERT_EQ(request_irq(irq, count_handler, IRQF_SHARED, "second", &b), 0);
	event(irq);
	// One event counts once although two handlers ran. The name is blank because fake_map gives no
	// handler name, and the actions are listed in request order.
	struct {
		const char *attr, *text;
	} cases[] = {
	    {"per_cpu_count", "1\n"},      {"chip_name", "fake-pic\n"}, {"hwirq", "13\n"},
	    {"type", "level\n"},           {"wakeup", "disabled\n"},    {"name", "\n"},
	    {"actions", "first,second\n"},
	};
	for (auto &c : cases) {
		char buf[64];
		seq_buf s;
		seq_buf_init(&s, buf, sizeof(buf));
		ASSERT_EQ(irq_sysfs_show(&s, irq, c.attr), 0) << c.attr;
		EXPECT_STREQ(seq_buf_str(&s), c.text) << c.attr;
	}
	char buf[8];
	seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	EXPECT_EQ(irq_sysfs_show(&s, irq, "bogus"), -ENOENT);
	(void)free_irq(irq, &a);
	(void)free_irq(irq, &b);
}

TEST_F(IrqCore, RemovingTheDefaultDomainClearsIt)
{
	// No node is given, so the domain gets a made-up name instead of one taken from a device-tree
	// path.
	irq_domain *other = irq_domain_create_simple(nullptr, 4, 0, &fake_ops, nullptr);
	ASSERT_NE(other, nullptr);
	EXPECT_STREQ(other->name, "unknown-1");
	irq_domain_set_default(other);
	irq_domain_remove(other);
	// Removal leaves no default at all; an earlier one does not come back.
	EXPECT_EQ(irq_domain_get_default(), nullptr);
}

int work_runs;
void work_fn(irq_work *)
{
	work_runs++;
}

TEST(IrqWork, QueueOnceAndLazyRaise)
{
	work_runs = 0;
	host_irq_work_raised = 0;
	irq_work w = IRQ_WORK_INIT(work_fn);
	// The raised list was empty, so this push raises the interrupt. The second call finds the
	// pending bit set, and neither queues nor raises again.
	EXPECT_TRUE(irq_work_queue(&w));
	EXPECT_FALSE(irq_work_queue(&w));
	EXPECT_EQ(host_irq_work_raised, 1u);
	// run_list warns unless interrupts are off, so each run here is wrapped this way.
	unsigned long flags = arch_local_irq_save();
	irq_work_run_all();
	arch_local_irq_restore(flags);
	EXPECT_EQ(work_runs, 1);
	// Pending is cleared before the function runs and busy after it, so both are gone once the
	// item is finished.
	EXPECT_EQ(w.flags & (IRQ_WORK_PENDING | IRQ_WORK_BUSY), 0u);

	irq_work lazy = IRQ_WORK_INIT_LAZY(work_fn);
	// With the tick running, a lazy item waits for it and raises nothing.
	host_tick_stopped = false;
	EXPECT_TRUE(irq_work_queue(&lazy));
	EXPECT_EQ(host_irq_work_raised, 1u); /* the tick runs it */
	EXPECT_TRUE(irq_work_needs_tick());
	flags = arch_local_irq_save();
	irq_work_run_lazy();
	arch_local_irq_restore(flags);
	EXPECT_FALSE(irq_work_needs_tick());
	// Without a tick nobody would come for the lazy list, so pushing onto it while empty raises
	// the interrupt: the count goes from 1 to 2.
	host_tick_stopped = true;
	EXPECT_TRUE(irq_work_queue(&lazy));
	EXPECT_EQ(host_irq_work_raised, 2u);
	flags = arch_local_irq_save();
	irq_work_run_lazy();
	arch_local_irq_restore(flags);
	host_tick_stopped = false;
	// One run of the first item and two of the lazy one.
	EXPECT_EQ(work_runs, 3);
}
} // namespace

namespace
{

TEST_F(IrqCore, ManagedRequestIsFreedWithItsDeviceOrOnRelease)
{
	unsigned irq = irq_create_mapping(dom, 3);
	ASSERT_NE(irq, 0u);
	// A zeroed device with a name and an empty devres list is enough here: the request needs the
	// name for its label and messages, and the list for its action.
	device dev = {};
	dev.object.name = "fake-dev";
	INIT_LIST_HEAD(&dev.devres_head);
	int cookie;

	ASSERT_EQ(devm_request_threaded_irq(&dev, irq, count_handler, nullptr, 0, nullptr, &cookie),
		  0);
	irq_desc *desc = irq_desc_lookup(irq);
	ASSERT_NE(desc->action, nullptr);
	EXPECT_STREQ(desc->action->name, "fake-dev") << "no name: the device's";
	// Plays the unbind; the result is the number of actions that ran.
	EXPECT_EQ(devres_drain(&dev), 1);
	EXPECT_EQ(desc->action, nullptr) << "the unbind freed the interrupt";

	ASSERT_EQ(devm_request_threaded_irq(&dev, irq, count_handler, nullptr, 0, "named", &cookie),
		  0);
	devm_release_irq(&dev, irq, &cookie);
	EXPECT_EQ(desc->action, nullptr);
	// Releasing early also took the action off the device; otherwise the unbind would free the
	// interrupt and its record a second time.
	EXPECT_EQ(devres_drain(&dev), 0) << "nothing left to release";

	printk_capture warned;
	// The record went with the first release, so no entry matches and the call just warns.
	devm_release_irq(&dev, irq, &cookie);
	EXPECT_TRUE(warned.contains("fake-dev: no managed interrupt")) << warned.text();
}

TEST_F(IrqCore, ManagedRequestFailureIsReportedAndLeavesNothing)
{
	device dev = {};
	dev.object.name = "fake-dev";
	INIT_LIST_HEAD(&dev.devres_head);
	int cookie;
	printk_capture reported;
	// No descriptor exists for 700, so the request itself fails with -EINVAL, the -22 in the
	// message, before any action is added; the drain below therefore finds nothing.
	EXPECT_EQ(devm_request_threaded_irq(&dev, 700, count_handler, nullptr, 0, "x", &cookie),
		  -EINVAL);
	EXPECT_TRUE(reported.contains("fake-dev: error -22: request_irq(700)")) << reported.text();
	EXPECT_EQ(devres_drain(&dev), 0);
}

} // namespace
