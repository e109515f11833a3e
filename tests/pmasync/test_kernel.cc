/*
 * The asynchronous sleep-order test kernel (kimage-pmasync): the default
 * kernel plus a small tree of test devices that allow asynchronous sleep
 * steps,
 *
 *     pmasync-top
 *     |-- pmasync-left
 *     |   `-- pmasync-leaf
 *     `-- pmasync-right
 *     pmasync-user (a consumer of pmasync-left through a stateless link)
 *
 * whose callbacks of the six suspend and resume phases record when they
 * start and end and whether they run as asynchronous calls. The callbacks
 * that the order rules must hold back sleep for a while (the leaves and
 * the consumer on the suspend side, the upper devices on the resume side),
 * so that a device started too early would overtake them. After each
 * system suspend the notifier checks the record: on every suspend phase a
 * device starts only after all its children and consumers ended, on every
 * resume phase only after its parent and suppliers ended, and with
 * pm_async on every step ran on the asynchronous pool (with it off, on the
 * suspending task). It prints "pm-async-test: N passed, N failed".
 */
#include <norva/async.h>
#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/notifier.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/suspend.h>
#include <norva/timer.h>

#include "../harness/test_checks.h"

namespace
{

enum test_phase : unsigned {
	PHASE_SUSPEND,
	PHASE_SUSPEND_LATE,
	PHASE_SUSPEND_NOIRQ,
	PHASE_RESUME_NOIRQ,
	PHASE_RESUME_EARLY,
	PHASE_RESUME,
	PHASE_COUNT
};

constexpr const char *phase_names[PHASE_COUNT] = {"suspend",      "suspend_late", "suspend_noirq",
						  "resume_noirq", "resume_early", "resume"};

constexpr bool suspend_side(unsigned phase)
{
	return phase <= PHASE_SUSPEND_NOIRQ;
}

enum test_device : unsigned { DEV_TOP, DEV_LEFT, DEV_LEAF, DEV_RIGHT, DEV_USER, DEV_COUNT };

constexpr const char *device_names[DEV_COUNT] = {"pmasync-top", "pmasync-left", "pmasync-leaf",
						 "pmasync-right", "pmasync-user"};
/* Each device's parent in the tree, DEV_COUNT for a root. */
constexpr unsigned parent_of[DEV_COUNT] = {DEV_COUNT, DEV_TOP, DEV_LEFT, DEV_TOP, DEV_COUNT};
/* The order rules: each subordinate with the device above it. */
struct order_pair {
	unsigned below, above;
	const char *how;
};
constexpr order_pair order_pairs[] = {{DEV_LEFT, DEV_TOP, "child"},
				      {DEV_LEAF, DEV_LEFT, "child"},
				      {DEV_RIGHT, DEV_TOP, "child"},
				      {DEV_USER, DEV_LEFT, "consumer"}};
/*
 * How long each step sleeps (ms): the leaves hold the suspend side back,
 * the upper devices the resume side. The consumer outlasts the leaf below
 * its supplier, so only the link can keep the supplier waiting.
 */
constexpr unsigned suspend_hold_ms[DEV_COUNT] = {0, 0, 20, 20, 40};
constexpr unsigned resume_hold_ms[DEV_COUNT] = {20, 20, 0, 0, 0};

struct step_record {
	unsigned calls;
	unsigned begin, end; /* positions in the cycle's event sequence */
	bool async_call;
};

device devices[DEV_COUNT];
step_record record[PHASE_COUNT][DEV_COUNT];
constinit unsigned sequence = 0;
constinit unsigned cycle = 0;

unsigned next_position()
{
	return __atomic_add_fetch(&sequence, 1, __ATOMIC_SEQ_CST);
}

unsigned index_of(device *dev)
{
	for (unsigned i = 0; i < DEV_COUNT; i++)
		if (dev == &devices[i])
			return i;
	return DEV_COUNT;
}

int step(device *dev, unsigned phase)
{
	unsigned i = index_of(dev);
	if (i == DEV_COUNT)
		return 0;
	step_record &r = record[phase][i];
	r.calls++;
	r.async_call = async_current_is_call();
	r.begin = next_position();
	if (unsigned ms = suspend_side(phase) ? suspend_hold_ms[i] : resume_hold_ms[i])
		msleep(ms);
	r.end = next_position();
	return 0;
}

template <unsigned Phase>
int phase_step(device *dev)
{
	return step(dev, Phase);
}

constinit const dev_pm_operations pmasync_pm = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = phase_step<PHASE_SUSPEND>,
    .resume = phase_step<PHASE_RESUME>,
    .freeze = nullptr,
    .thaw = nullptr,
    .poweroff = nullptr,
    .restore = nullptr,
    .suspend_late = phase_step<PHASE_SUSPEND_LATE>,
    .resume_early = phase_step<PHASE_RESUME_EARLY>,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = phase_step<PHASE_SUSPEND_NOIRQ>,
    .resume_noirq = phase_step<PHASE_RESUME_NOIRQ>,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
    .runtime_idle = nullptr,
};

constinit const device_type pmasync_type = {
    .name = "pmasync",
    .groups = nullptr,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = nullptr,
    .pm = &pmasync_pm,
    .lock_parent = 0,
};

void pmasync_release(device *) {}

void check_cycle()
{
	test_checks checks = {"pm-async-test", true, 0, 0};
	char what[96];
	bool async = load_once(pm_async_switch);
	for (unsigned p = 0; p < PHASE_COUNT; p++) {
		for (unsigned i = 0; i < DEV_COUNT; i++) {
			const step_record &r = record[p][i];
			(void)snprintf(what, sizeof(what), "%s of %s ran once", phase_names[p],
				       device_names[i]);
			test_check(checks, what, r.calls == 1);
			(void)snprintf(
			    what, sizeof(what), "%s of %s ran %s", phase_names[p], device_names[i],
			    async ? "as an asynchronous call" : "on the suspending task");
			test_check(checks, what, r.async_call == async);
		}
		for (const order_pair &o : order_pairs) {
			const step_record &below = record[p][o.below], &above = record[p][o.above];
			const char *lower = device_names[o.below], *upper = device_names[o.above];
			if (suspend_side(p))
				(void)snprintf(what, sizeof(what),
					       "%s: %s (%s) ended before %s began", phase_names[p],
					       lower, o.how, upper);
			else
				(void)snprintf(what, sizeof(what),
					       "%s: %s ended before %s (%s) began", phase_names[p],
					       upper, lower, o.how);
			test_check(checks, what,
				   suspend_side(p) ? below.end < above.begin
						   : above.end < below.begin);
		}
	}
	/*
	 * The order above must come from waiting, not from one worker taking
	 * the steps in turn: with pm_async on, the two leaves' held suspend
	 * steps overlap.
	 */
	if (async) {
		const step_record &leaf = record[PHASE_SUSPEND][DEV_LEAF];
		const step_record &right = record[PHASE_SUSPEND][DEV_RIGHT];
		test_check(checks, "the leaves' suspend steps ran side by side",
			   leaf.begin < right.end && right.begin < leaf.end);
	}
	_printk(KERN_INFO "pm-async-test: cycle %u\n", ++cycle);
	test_checks_report(checks);
}

int pmasync_notify(notifier_entry *, unsigned long event, void *)
{
	if (event == PM_NOTIFY_SUSPEND_PREPARE) {
		memset(record, 0, sizeof(record));
		store_once(sequence, 0u);
	} else if (event == PM_NOTIFY_POST_SUSPEND) {
		check_cycle();
	}
	return NOTIFIER_DONE;
}

constinit notifier_entry pmasync_notifier = {pmasync_notify, nullptr, 0};

int pmasync_start(void)
{
	for (unsigned i = 0; i < DEV_COUNT; i++) {
		device *dev = &devices[i];
		device_initialize(dev);
		dev->type = &pmasync_type;
		dev->release = pmasync_release;
		dev->parent = parent_of[i] == DEV_COUNT ? nullptr : &devices[parent_of[i]];
		dev->power.flags |= DEV_PM_ASYNC_ALLOWED;
		int err = dev_set_name(dev, "%s", device_names[i]);
		if (!err)
			err = device_add(dev);
		if (err) {
			pr_err("pm-async-test: %s: %d\n", device_names[i], err);
			return err;
		}
	}
	if (!device_link_add(&devices[DEV_USER], &devices[DEV_LEFT], link_stateless)) {
		pr_err("pm-async-test: no link\n");
		return -ENOMEM;
	}
	int err = register_pm_notifier(&pmasync_notifier);
	if (err)
		return err;
	pr_info("pm-async-test: ready\n");
	return 0;
}
late_initcall(pmasync_start);

} // namespace
