/*
 * Device power management over the real device core: callback lookup
 * over fake domain, type, class, bus and driver tables; runtime power
 * management of fake devices with parents and suppliers whose callbacks
 * count their calls and answer what a test sets; device constraints;
 * wakeup sources, the wakeup-count protocol and the wakeup interrupt
 * slots; wake interrupt attachment.
 */
#include "../../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/device_link.h>
#include <norva/kernfs.h>
#include <norva/pm_qos.h>
#include <norva/pm_runtime.h>
#include <norva/pm_wakeirq.h>
#include <norva/pm_wakeup.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/workqueue.h>

#include <asm/host_sched.h>

#include "../../../kernel/time/fake_clocks.h"
#include "../../../lib/printk_capture.h"
#include "../../../lib/pm_ready.h"
#include "power_internal.h"

namespace
{

// Callbacks append here in call order, and tests compare the whole vector, so an extra, missing or
// reordered call fails the comparison. SetUp empties it; a test that only wants to see later calls
// clears it again midway.
std::vector<std::string> journal;
// What rec_suspend and rec_resume return, for every device that uses runtime_ops. SetUp puts both
// back to 0, so an error code set by one test doesn't reach the next test's body.
int suspend_result, resume_result;
// Optional hook that rec_suspend runs in the middle of a suspend; null means none. It lets a test
// act, or look at state, while the device is between active and suspended.
void (*during_suspend)(device *dev);

// The journal entry is written before the hook runs, so whatever the hook causes is listed after
// this suspend. The result is read last, which means a hook could still change it.
int rec_suspend(device *dev)
{
	journal.push_back(std::string("suspend ") + dev_name(dev));
	if (during_suspend)
		during_suspend(dev);
	return suspend_result;
}

int rec_resume(device *dev)
{
	journal.push_back(std::string("resume ") + dev_name(dev));
	return resume_result;
}

// This and the four functions after it each log the level whose table holds them, so calling the
// callback that a lookup returned reveals which table it came from.
int tag_domain(device *)
{
	journal.push_back("domain");
	return 0;
}
int tag_type(device *)
{
	journal.push_back("type");
	return 0;
}
int tag_class(device *)
{
	journal.push_back("class");
	return 0;
}
int tag_bus(device *)
{
	journal.push_back("bus");
	return 0;
}
int tag_driver(device *)
{
	journal.push_back("driver");
	return 0;
}

// Fills the system sleep slot and the runtime slot with the same function, so one table serves
// both lookups in LookupOrder. The other slots stay null.
dev_pm_operations with_suspend(int (*fn)(device *))
{
	dev_pm_operations ops = {};
	ops.suspend = fn;
	ops.runtime_suspend = fn;
	return ops;
}

// Only the two runtime slots are set. RuntimeOnlyTablesLeaveNoSleepCallbacks depends on that: a
// system sleep callback added here would change the flag it expects.
const dev_pm_operations runtime_ops = [] {
	dev_pm_operations ops = {};
	ops.runtime_suspend = rec_suspend;
	ops.runtime_resume = rec_resume;
	return ops;
}();

// The default type of the tests' devices. Since a type comes before class, bus and driver in the
// lookup, these devices reach rec_suspend and rec_resume without having a driver.
const device_type rpm_type = {.name = "rpm", .pm = &runtime_ops};

// Carries no callback table, so it never supplies a callback itself. The fixture registers it
// before each test and unregisters it once the test's devices are gone.
const bus_type pbus = {.name = "pbus"};

// Matches the kzalloc in new_device and in the tests that build a device by hand. It is the
// release hook, so the memory goes when the last reference does, not at unregistration itself.
void free_device(device *dev)
{
	kfree(dev);
}

// Type, parent and release hook are filled in before device_add, which already looks at the
// callbacks: the no-sleep-callbacks flag is expected right after it. The checks are EXPECT because
// ASSERT can't be used in a function that returns a value. The caller must unregister the device;
// Power::add arranges that.
device *new_device(const char *name, device *parent = nullptr, const device_type *type = &rpm_type)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->bus = &pbus;
	dev->type = type;
	dev->parent = parent;
	dev->release = free_device;
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	EXPECT_EQ(device_add(dev), 0);
	return dev;
}

/* Runtime power management enabled with the device active. */
void make_active(device *dev)
{
	// The status is set while runtime power management is still disabled, so enabling starts from
	// active; a fresh device counts as suspended. A failing ASSERT leaves only this helper, not
	// the test that called it.
	ASSERT_EQ(pm_runtime_set_status_checked(dev, RPM_ACTIVE), 0);
	pm_runtime_enable(dev);
}

// The search restarts one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// Gives each test an empty journal, succeeding callbacks and a registered bus, and unregisters the
// devices in made afterwards. A device built without add() must be put into made by the test
// itself.
class Power : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
	}
	void SetUp() override
	{
		journal.clear();
		suspend_result = resume_result = 0;
		during_suspend = nullptr;
		ASSERT_EQ(bus_register(&pbus), 0);
	}
	void TearDown() override
	{
		// made is ordered newest first, so a child is unregistered before the parent that was
		// created ahead of it. The bus goes last because the devices refer to it.
		for (device *dev : made)
			device_unregister(dev);
		made.clear();
		bus_unregister(&pbus);
	}
	device *add(const char *name, device *parent = nullptr, const device_type *type = &rpm_type)
	{
		device *dev = new_device(name, parent, type);
		// Inserting at the front is what gives TearDown its children-first order.
		made.insert(made.begin(), dev);
		return dev;
	}
	std::vector<device *> made;
};

/* The phase lookup: the first holder present wins, an empty slot falls to the driver. */
TEST_F(Power, LookupOrder)
{
	// Five tables that differ only in the tag they log, plus one with every slot null. Each row
	// below picks which of them the device sees, and the journal then names the winner.
	const dev_pm_operations domain_ops = with_suspend(tag_domain);
	const dev_pm_operations type_ops = with_suspend(tag_type);
	const dev_pm_operations class_ops = with_suspend(tag_class);
	const dev_pm_operations bus_ops = with_suspend(tag_bus);
	const dev_pm_operations driver_ops = with_suspend(tag_driver);
	const dev_pm_operations empty_ops = {};
	pm_domain_record domain = {};
	domain.ops = domain_ops;
	// The last row is the subtle one: the type has a table, but an empty one. The lookup doesn't
	// go on to class or bus, although both have a suspend callback; it goes straight to the
	// driver.
	struct row {
		const char *want;
		bool with_domain;
		const dev_pm_operations *type, *cls, *bus;
	} rows[] = {
	    {"domain", true, &type_ops, &class_ops, &bus_ops},
	    {"type", false, &type_ops, &class_ops, &bus_ops},
	    {"class", false, nullptr, &class_ops, &bus_ops},
	    {"bus", false, nullptr, nullptr, &bus_ops},
	    {"driver", false, nullptr, nullptr, nullptr},
	    {"driver", false, &empty_ops, &class_ops, &bus_ops},
	};
	for (const row &r : rows) {
		// These devices live on the stack and are never initialized or added. The lookups are
		// called directly and get just the pointers set here, so no registration or cleanup is
		// needed.
		device dev = {};
		device_type type = {};
		type.pm = r.type;
		device_class cls = {};
		cls.pm = r.cls;
		bus_type bus = {};
		bus.pm = r.bus;
		driver drv = {};
		drv.pm = &driver_ops;
		dev.type = &type;
		dev.cls = &cls;
		dev.bus = &bus;
		dev.driver = &drv;
		dev.pm_domain = r.with_domain ? &domain : nullptr;
		for (unsigned slot : {20u}) {
			journal.clear();
			pm_callback cb = pm_rt_lookup_callback(&dev, slot);
			ASSERT_NE(cb, nullptr) << r.want;
			(void)cb(&dev);
			EXPECT_EQ(journal, std::vector<std::string>{r.want}) << "runtime";
		}
		journal.clear();
		// The same row is tried again through the system sleep lookup, which must pick the same
		// level as the runtime one.
		pm_callback cb = pm_sleep_lookup_callback(&dev, PM_PHASE_MAIN, PM_EVENT_SUSPEND);
		ASSERT_NE(cb, nullptr) << r.want;
		(void)cb(&dev);
		EXPECT_EQ(journal, std::vector<std::string>{r.want}) << "sleep";
		EXPECT_EQ(pm_sleep_lookup_callback(&dev, PM_PHASE_MAIN, PM_EVENT_FREEZE), nullptr)
		    << "only suspend and resume reach the phases";
	}
}

TEST_F(Power, RuntimeOnlyTablesLeaveNoSleepCallbacks)
{
	device *dev = add("rt-only");
	// rpm_type offers runtime callbacks only, and that is enough for the flag to be set when the
	// device is added.
	EXPECT_TRUE(dev->power.sleep_flags & DEV_PM_NO_SLEEP_CALLBACKS);
	// Table and type are static because the device keeps pointing at them until TearDown, after
	// this function's locals have gone.
	static const dev_pm_operations sleepy = with_suspend(tag_type);
	static const device_type sleepy_type = {.name = "sleepy", .pm = &sleepy};
	device *dev2 = add("sleepy", nullptr, &sleepy_type);
	EXPECT_FALSE(dev2->power.sleep_flags & DEV_PM_NO_SLEEP_CALLBACKS);
}

TEST_F(Power, SameDomainTwiceWarnsNothing)
{
	device *dev = add("dom");
	pm_domain_record domain = {};
	driver drv = {};
	printk_capture cap;
	pm_domain_set_for_device(dev, &domain);
	// The driver appears between the two calls, so the second one sets the domain on a device that
	// now has a driver. As the domain is the one already set, that must pass without a warning.
	dev->driver = &drv;
	pm_domain_set_for_device(dev, &domain);
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos);
	// domain and drv are locals, while dev lives on until TearDown, so both pointers are cleared
	// before the test returns.
	pm_domain_set_for_device(dev, nullptr);
	dev->driver = nullptr;
}

TEST_F(Power, ResumeOfActiveDeviceAndUnderflow)
{
	device *dev = add("act");
	make_active(dev);
	// The result 1 means the device was already active, as opposed to 0 for a resume that did
	// work; no callback runs.
	EXPECT_EQ(pm_runtime_resume_with_flags(dev, 0), 1);
	EXPECT_TRUE(journal.empty());
	printk_capture cap;
	// Nobody holds a usage reference, so there is none to give back: the call fails and the count
	// stays at 0 instead of wrapping.
	EXPECT_EQ(pm_rt_usage_drop(dev), -EINVAL);
	// For idle and suspend PM_RT_TAKE_USAGE gives a reference back, while for resume it takes one.
	// Here it meets the same empty count, which makes the second of the two warnings.
	EXPECT_EQ(__pm_runtime_idle(dev, PM_RT_TAKE_USAGE), -EINVAL);
	EXPECT_EQ(dev->power.usage_refs, 0u);
	EXPECT_EQ(count_of(cap.text(), "Runtime PM usage count underflow!"), 2u);
}

TEST_F(Power, SuspendFailures)
{
	device *dev = add("fail");
	make_active(dev);
	// -EBUSY is a passing refusal: the device returns to active and nothing is recorded, so the
	// next suspend reaches the callback again.
	suspend_result = -EBUSY;
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EBUSY);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(dev->power.runtime_failure, 0);
	// Another error such as -EIO is recorded in runtime_failure. From then on suspend, idle and
	// even resume are refused with -EINVAL before any callback runs.
	suspend_result = -EIO;
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EIO);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(dev->power.runtime_failure, -EIO);
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EINVAL);
	EXPECT_EQ(__pm_runtime_idle(dev, 0), -EINVAL);
	EXPECT_EQ(pm_runtime_resume_with_flags(dev, 0), -EINVAL);
	/* Setting the status clears the recorded failure. */
	EXPECT_EQ(pm_runtime_set_status_checked(dev, RPM_SUSPENDED), 0);
	EXPECT_EQ(dev->power.runtime_failure, 0);
	suspend_result = 0;
	// The status was just set to suspended, so this is a real resume that calls rec_resume and
	// returns 0, not the 1 of an already active device.
	EXPECT_EQ(pm_runtime_resume_with_flags(dev, 0), 0);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), 0);
	EXPECT_EQ(dev->power.runtime_status, RPM_SUSPENDED);
}

TEST_F(Power, AsyncResumeDuringSuspend)
{
	device *dev = add("race");
	make_active(dev);
	// Static so that the lambda can store into it without a capture; a capturing lambda wouldn't
	// convert to the plain function pointer during_suspend.
	static int async_result;
	during_suspend = [](device *d) {
		async_result = pm_runtime_resume_with_flags(d, PM_RT_ASYNC);
	};
	// The suspend callback itself succeeds, yet the caller gets -EAGAIN, because the resume
	// requested meanwhile wins. That resume has already run when the call returns, so the journal
	// can be checked without flushing any work.
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EAGAIN);
	EXPECT_EQ(async_result, 0);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(journal, (std::vector<std::string>{"suspend race", "resume race"}));
}

TEST_F(Power, ControlAndAutosuspendReferences)
{
	device *dev = add("refs");
	make_active(dev);
	pm_runtime_forbid(dev);
	pm_runtime_forbid(dev);
	EXPECT_EQ(dev->power.usage_refs, 1u) << "\"on\" twice takes one reference";
	pm_runtime_allow(dev);
	EXPECT_EQ(dev->power.usage_refs, 0u);

	pm_runtime_set_use_autosuspend(dev, true);
	pm_runtime_set_autosuspend_delay(dev, -1);
	// A negative delay blocks suspend by holding one usage reference for as long as autosuspend is
	// in use and the delay stays negative.
	EXPECT_EQ(dev->power.usage_refs, 1u);
	pm_runtime_set_autosuspend_delay(dev, -1);
	EXPECT_EQ(dev->power.usage_refs, 1u) << "the same setting changes no count";
	// Refused because of the reference the negative delay holds; the test itself has taken none.
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EAGAIN);
	// Going from -1 to 0 drops that reference and also attempts the suspend, so no separate
	// suspend call is needed here.
	pm_runtime_set_autosuspend_delay(dev, 0);
	EXPECT_EQ(dev->power.usage_refs, 0u);
	EXPECT_EQ(dev->power.runtime_status, RPM_SUSPENDED) << "a 0 ms delay suspends at once";
}

TEST_F(Power, ResumeLatencyZeroForbidsSuspend)
{
	device *dev = add("lat");
	make_active(dev);
	device_qos_request req = {};
	// A request of 0 allows no resume delay at all, which no suspended device can meet. The result
	// 1 says that the effective limit changed.
	EXPECT_EQ(device_qos_add_request(dev, &req, DEV_QOS_RESUME_LATENCY, 0), 1);
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EPERM);
	EXPECT_EQ(device_qos_remove_request(&req), 1);
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), 0);
}

TEST_F(Power, ParentsActiveChildren)
{
	device *parent = add("parent");
	device *child = add("child", parent);
	make_active(parent);
	// The parent is put to sleep first, so that the child's resume has to wake it; the journal
	// then shows the parent resuming ahead of the child.
	ASSERT_EQ(__pm_runtime_suspend(parent, 0), 0);
	pm_runtime_enable(child); /* suspended, enabled */
	EXPECT_EQ(pm_runtime_resume_with_flags(child, 0), 0);
	EXPECT_EQ(journal,
		  (std::vector<std::string>{"suspend parent", "resume parent", "resume child"}));
	// An active child is counted in active_children and not as a usage reference. That count alone
	// makes the parent's suspend fail with -EBUSY.
	EXPECT_EQ(parent->power.active_children, 1u);
	EXPECT_EQ(parent->power.usage_refs, 0u);
	EXPECT_EQ(__pm_runtime_suspend(parent, 0), -EBUSY);
	EXPECT_EQ(__pm_runtime_suspend(child, 0), 0);
	EXPECT_EQ(parent->power.active_children, 0u);
	/* The child's suspend sends the parent an asynchronous idle request. */
	EXPECT_TRUE(rpm_flag(parent, RPM_REQUEST_QUEUED) ||
		    parent->power.runtime_status == RPM_SUSPENDED);
	// Lets the queued idle request finish before runtime power management is turned off for child
	// and parent.
	pm_runtime_flush_pending(parent);
	pm_runtime_disable_with_check(child, false);
	pm_runtime_disable_with_check(parent, false);
}

TEST_F(Power, FailingSupplierStopsConsumerResume)
{
	device *sup = add("sup");
	device *con = add("con");
	// link_pm_runtime ties the two together: resuming con first resumes sup and holds a usage
	// reference on it until con suspends.
	device_link *link = device_link_add(con, sup, link_stateless | link_pm_runtime);
	ASSERT_NE(link, nullptr);
	make_active(sup);
	ASSERT_EQ(__pm_runtime_suspend(sup, 0), 0);
	pm_runtime_enable(con);
	// Drops the "suspend sup" entry, so that the comparisons below see resumes only.
	journal.clear();
	// Both devices share this result, so the error code alone can't tell which of them failed. The
	// journal does: it stops at "resume sup".
	resume_result = -EIO;
	EXPECT_EQ(pm_runtime_resume_with_flags(con, 0), -EIO);
	EXPECT_EQ(journal, std::vector<std::string>{"resume sup"}) << "no consumer callback";
	EXPECT_EQ(con->power.runtime_status, RPM_SUSPENDED);
	// The reference taken for the failed attempt must be given back, or the supplier could never
	// suspend again.
	EXPECT_EQ(sup->power.usage_refs, 0u);
	resume_result = 0;
	journal.clear();
	// The retry works without setting any status first: unlike the -EIO from a suspend in
	// SuspendFailures, a failed resume doesn't block later requests.
	EXPECT_EQ(pm_runtime_resume_with_flags(con, 0), 0);
	EXPECT_EQ(journal, (std::vector<std::string>{"resume sup", "resume con"}));
	EXPECT_EQ(sup->power.usage_refs, 1u) << "the consumer holds its supplier";
	EXPECT_EQ(__pm_runtime_suspend(con, 0), 0);
	EXPECT_EQ(sup->power.usage_refs, 0u);
	pm_runtime_flush_pending(sup);
	device_link_del(link);
	devlink_flush_frees();
}

TEST_F(Power, UnbalancedEnable)
{
	device *dev = add("unbal");
	pm_runtime_enable(dev);
	printk_capture cap;
	pm_runtime_enable(dev);
	EXPECT_NE(cap.text().find("Unbalanced pm_runtime_enable!"), std::string::npos);
	// The first enable already brought the count to 0. One step further would not go negative: the
	// field has three bits, so rpm_set_disable_count would store 7 and the device would look
	// disabled seven times over.
	EXPECT_EQ(rpm_disable_count(dev), 0u);
}

// Moves the fake clock and does nothing else: a timer that becomes due doesn't fire by itself,
// which is why the timer test calls expire(). The cast widens ms before the multiplication.
void advance_ms(unsigned ms)
{
	fake_cycles += u64(ms) * TB_PER_MS;
}

/* The autosuspend timer's expiry as the timer core would run it. */
void expire(device *dev)
{
	(void)hrtimer_cancel(&dev->power.autosuspend_timer);
	(void)dev->power.autosuspend_timer.function(&dev->power.autosuspend_timer);
}

TEST_F(Power, AutosuspendTimer)
{
	device *dev = add("auto");
	make_active(dev);
	// Takes a usage reference, so the device is in use while autosuspend is being set up. The call
	// that starts the delay gives it back.
	ASSERT_EQ(pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE), 1);
	pm_runtime_set_autosuspend_delay(dev, 100);
	pm_runtime_set_use_autosuspend(dev, true);
	pm_runtime_mark_busy(dev);
	u64 busy = dev->power.last_busy_ns;
	// With the busy mark at 0 ms and a delay of 100 ms, the device may suspend at 100 ms; it is
	// now 95 ms.
	advance_ms(95);
	/* 5 ms early: the timer is armed for the end of the delay, nothing suspends. */
	EXPECT_EQ(__pm_runtime_suspend(dev, PM_RT_TAKE_USAGE | PM_RT_AUTO), 0);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(dev->power.autosuspend_timer_expiry, busy + 100000000ull);
	EXPECT_TRUE(hrtimer_is_queued(&dev->power.autosuspend_timer));
	EXPECT_TRUE(journal.empty());

	/* A busy mark before the expiry: the timer's attempt arms it again. */
	pm_runtime_mark_busy(dev);
	u64 busy2 = dev->power.last_busy_ns;
	// The second busy mark was at 95 ms, which moves the end of the delay to 195 ms. At 105 ms the
	// first expiry has passed but the new one hasn't, so the timer's attempt must arm it again for
	// 195 ms.
	advance_ms(10);
	expire(dev);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE);
	EXPECT_EQ(dev->power.autosuspend_timer_expiry, busy2 + 100000000ull);
	EXPECT_FALSE(rpm_flag(dev, RPM_REQUEST_QUEUED));

	/* An early expiry does nothing. */
	expire(dev);
	EXPECT_EQ(dev->power.autosuspend_timer_expiry, busy2 + 100000000ull);

	// Now at 205 ms, past the 195 ms expiry. The timer function clears the expiry and only queues
	// an autosuspend request; it doesn't call the suspend callback itself.
	advance_ms(100);
	expire(dev);
	EXPECT_EQ(dev->power.autosuspend_timer_expiry, 0u);
	EXPECT_TRUE(rpm_flag(dev, RPM_REQUEST_QUEUED));
	EXPECT_EQ(dev->power.pending_request, RPM_REQ_AUTOSUSPEND);
	EXPECT_EQ(dev->power.runtime_status, RPM_ACTIVE) << "the suspend is the work item's";
	(void)cancel_work_sync(&dev->power.request_work);
	// The item has just been taken off its queue, so calling its function here runs the request in
	// the test's own thread, at a known moment.
	dev->power.request_work.func(&dev->power.request_work);
	EXPECT_EQ(dev->power.runtime_status, RPM_SUSPENDED);
	EXPECT_EQ(journal, std::vector<std::string>{"suspend auto"});

	/* A resume leaves a running autosuspend timer alone and refreshes the busy mark. */
	ASSERT_EQ(pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE), 0);
	// Exact equality works because the fake clock stands still between the resume and this read.
	EXPECT_EQ(dev->power.last_busy_ns, ktime_get_mono_fast_ns());
	// The resume has just renewed the busy mark, so the delay is not over and this call arms the
	// timer instead of suspending.
	EXPECT_EQ(__pm_runtime_suspend(dev, PM_RT_TAKE_USAGE | PM_RT_AUTO), 0);
	u64 armed = dev->power.autosuspend_timer_expiry;
	EXPECT_NE(armed, 0u);
	EXPECT_EQ(pm_runtime_resume_with_flags(dev, 0), 1);
	EXPECT_EQ(dev->power.autosuspend_timer_expiry, armed);
	(void)hrtimer_cancel(&dev->power.autosuspend_timer);
	(void)cancel_work_sync(&dev->power.request_work);
}

TEST_F(Power, AccountedTimes)
{
	device *dev = add("acct");
	make_active(dev);
	u64 a0 = pm_rt_active_ns(dev);
	advance_ms(30);
	// 30 ms is 30000000 ns. The running period is included in the answer, since no status change
	// has happened yet to close it.
	EXPECT_EQ(pm_rt_active_ns(dev), a0 + 30000000ull);
	ASSERT_EQ(__pm_runtime_suspend(dev, 0), 0);
	u64 s0 = pm_rt_suspended_ns(dev);
	advance_ms(20);
	// Only the total of the current state grows: 20 ms more suspended, while the active total
	// stays where the suspend left it.
	EXPECT_EQ(pm_rt_suspended_ns(dev), s0 + 20000000ull);
	EXPECT_EQ(pm_rt_active_ns(dev), a0 + 30000000ull);
	pm_runtime_disable_with_check(dev, false);
	advance_ms(20);
	// The second 20 ms fall into the disabled time, so the total remains at 20 ms over s0 and not
	// 40 ms.
	EXPECT_EQ(pm_rt_suspended_ns(dev), s0 + 20000000ull) << "no accounting while disabled";
}

/* Resume-latency requests, their notifiers and the teardown marker. */
int notified;
// Counts calls and ignores the value. Returning 0 lets the notifier chain carry on.
int count_notify(notifier_entry *, unsigned long, void *)
{
	notified++;
	return 0;
}

TEST_F(Power, DeviceConstraints)
{
	device *dev = add("qos");
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_RESUME_LATENCY),
		  DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT);
	// The entry is on the stack and gets linked into the device's notifier list, so it has to be
	// removed before this test returns.
	notifier_entry nb = {.callback = count_notify, .next = nullptr, .priority = 0};
	ASSERT_EQ(device_qos_add_notifier(dev, &nb, DEV_QOS_RESUME_LATENCY), 0);
	notified = 0;
	device_qos_request a = {}, b = {};
	EXPECT_EQ(device_qos_add_request(dev, &a, DEV_QOS_RESUME_LATENCY, 100), 1);
	// The smallest request decides: 50 beats 100, so the effective limit changes again and the
	// notifier hears a second call.
	EXPECT_EQ(device_qos_add_request(dev, &b, DEV_QOS_RESUME_LATENCY, 50), 1);
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_RESUME_LATENCY), 50);
	EXPECT_EQ(notified, 2);
	EXPECT_EQ(device_qos_update_request(&b, 50), 0);
	EXPECT_EQ(notified, 2) << "an unchanged value notifies nobody";
	{
		printk_capture cap;
		// b is still queued with 50. Adding it again is refused and must leave its value alone.
		EXPECT_EQ(device_qos_add_request(dev, &b, DEV_QOS_RESUME_LATENCY, 10), -EINVAL);
		EXPECT_NE(cap.text().find("called for already added request"), std::string::npos);
	}
	// Removing the tighter request returns 1 because the limit rises from 50 back to the 100 that
	// a still asks for.
	EXPECT_EQ(device_qos_remove_request(&b), 1);
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_RESUME_LATENCY), 100);
	device_qos_request tol = {};
	// Refused because this device has no latency_tolerance_hook. ConstraintFileParsing sets one
	// and can use this constraint.
	EXPECT_EQ(device_qos_add_request(dev, &tol, DEV_QOS_LATENCY_TOLERANCE, 5), -EINVAL);
	device_qos_request fmin = {};
	EXPECT_EQ(device_qos_add_request(dev, &fmin, DEV_QOS_MIN_FREQUENCY, 300), 1);
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_MIN_FREQUENCY), 300);
	EXPECT_EQ(device_qos_remove_notifier(dev, &nb, DEV_QOS_RESUME_LATENCY), 0);

	// a and fmin are still queued at this point, so the teardown has to detach requests that their
	// holders never removed.
	device_qos_destroy(dev);
	EXPECT_FALSE(device_qos_request_active(&a)) << "teardown clears held requests";
	EXPECT_FALSE(device_qos_request_active(&fmin));
	// b was removed earlier and is free to be added, so -ENODEV comes from the torn-down device
	// and not from the state of the request.
	EXPECT_EQ(device_qos_add_request(dev, &b, DEV_QOS_RESUME_LATENCY, 10), -ENODEV);
	{
		printk_capture cap;
		EXPECT_EQ(device_qos_update_request(&a, 10), -EINVAL);
	}
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_RESUME_LATENCY),
		  DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT);
}

TEST_F(Power, FlagsTest)
{
	device *dev = add("flags");
	// The four answers are -1 when there are no flag requests at all, 0 when none of the asked
	// bits is set, 1 when some are and 2 when all are.
	EXPECT_EQ(device_qos_flags_test(dev, DEV_QOS_FLAG_NO_POWER_OFF), -1);
	device_qos_request f = {};
	// Returns 0 although the request was added: a first request with no bits leaves the effective
	// flags unchanged.
	EXPECT_EQ(device_qos_add_request(dev, &f, DEV_QOS_FLAGS, 0), 0);
	EXPECT_EQ(device_qos_flags_test(dev, DEV_QOS_FLAG_NO_POWER_OFF), 0);
	EXPECT_EQ(device_qos_update_request(&f, DEV_QOS_FLAG_NO_POWER_OFF), 1);
	EXPECT_EQ(device_qos_flags_test(dev, DEV_QOS_FLAG_NO_POWER_OFF), 2);
	// Asks for two bits of which only DEV_QOS_FLAG_NO_POWER_OFF is set, hence the answer 1 for a
	// partial match.
	EXPECT_EQ(device_qos_flags_test(dev, DEV_QOS_FLAG_NO_POWER_OFF | 2), 1);
	EXPECT_EQ(device_qos_remove_request(&f), 1);
}

/* Wakeup sources. */
TEST_F(Power, EventsKeepTheLaterExpiry)
{
	wakeup_tracker *ws = wakeup_source_create_and_add(nullptr, "t");
	ASSERT_NE(ws, nullptr);
	wakeup_tracker_event(ws, 100, false);
	unsigned long first = ws->timer_expires;
	EXPECT_TRUE(ws->active);
	wakeup_tracker_event(ws, 50, false);
	EXPECT_EQ(ws->timer_expires, first) << "an earlier expiry never shortens it";
	// The second event came while the source was active, so it counts as an event but starts no
	// new active period: two events, one activation.
	EXPECT_EQ(ws->event_count, 2u);
	EXPECT_EQ(ws->active_count, 1u);
	// A timeout of 0 ends the active period at once instead of arming a timer, and this also
	// cancels the longer expiry still outstanding.
	wakeup_tracker_event(ws, 0, false);
	EXPECT_FALSE(ws->active);
	EXPECT_EQ(ws->relax_count, 1u);
	EXPECT_EQ(ws->timer_expires, 0u);
	wakeup_source_remove_and_destroy(ws);
}

TEST_F(Power, WakeupCountProtocol)
{
	wakeup_tracker *ws = wakeup_source_create_and_add(nullptr, "count");
	ASSERT_NE(ws, nullptr);
	unsigned count;
	// Returns true when no event is in progress. The count is kept to be offered again after an
	// event has passed, when it must be rejected.
	EXPECT_TRUE(pm_wakeup_read_count(&count, false));
	wakeup_source_stay_awake(ws);
	unsigned busy;
	EXPECT_FALSE(pm_wakeup_read_count(&busy, false)) << "an event is in progress";
	EXPECT_FALSE(pm_wakeup_save_count(busy));
	/* A blocking read gives up on a pending signal. */
	task_struct *me = get_current();
	// Without a pending signal the blocking read below would wait for the event, and nothing in
	// this test would relax it meanwhile.
	thread_flags_set(&me->thread_info, THREAD_SIGNAL_PENDING);
	EXPECT_FALSE(pm_wakeup_read_count(&busy, true));
	thread_flags_clear(&me->thread_info, THREAD_SIGNAL_PENDING);
	// The wait changes the task's state, so it must be back to running even when the read gives
	// up.
	EXPECT_EQ(me->run_state, u32(TASK_RUNNING));
	wakeup_source_relax(ws);
	// One event has come and gone since count was read, so saving it fails and the caller has to
	// read again.
	EXPECT_FALSE(pm_wakeup_save_count(count)) << "a stale count leaves checking off";
	EXPECT_FALSE(pm_wakeup_check_pending());
	ASSERT_TRUE(pm_wakeup_read_count(&count, true));
	// Saving a current count turns checking on. From here on an event makes
	// pm_wakeup_check_pending report true.
	EXPECT_TRUE(pm_wakeup_save_count(count));
	EXPECT_FALSE(pm_wakeup_check_pending());
	wakeup_source_stay_awake(ws);
	// Only an event that arrives while checking is on raises wakeup_count. The earlier one came
	// before that, so the value is 1 and not 2.
	EXPECT_EQ(ws->wakeup_count, 1u);
	wakeup_source_relax(ws);
	// Reporting the pending event also turns checking off, which is why the same question is
	// answered with false right after.
	EXPECT_TRUE(pm_wakeup_check_pending()) << "one event is pending once";
	EXPECT_FALSE(pm_wakeup_check_pending());
	wakeup_source_remove_and_destroy(ws);
}

// Global because the grace-period callback receives nothing but its rcu_callback and couldn't find
// the source otherwise.
wakeup_tracker *relax_later;
void relax_from_callback(rcu_callback *)
{
	wakeup_source_relax(relax_later);
}

/* A blocking read waits while an event is in progress and ends when it is relaxed. */
TEST_F(Power, BlockingCountReadEndsWhenTheEventRelaxes)
{
	relax_later = wakeup_source_create_and_add(nullptr, "relax");
	ASSERT_NE(relax_later, nullptr);
	wakeup_source_stay_awake(relax_later);
	unsigned count;
	ASSERT_FALSE(pm_wakeup_read_count(&count, false)) << "an event is in progress";
	/* The host's sleep runs pending grace-period callbacks: this one relaxes the event. */
	static rcu_callback cb;
	// Must be queued before the blocking read: the sleep inside that read is what runs the
	// callback, and without it the event would stay active and the read would not end.
	call_rcu(&cb, relax_from_callback);
	// Sampled just before the read, so a higher number afterwards proves that the read slept and
	// didn't return straight away.
	unsigned long sleeps = host_schedule_calls();
	EXPECT_TRUE(pm_wakeup_read_count(&count, true));
	EXPECT_GT(host_schedule_calls(), sleeps) << "the read slept until the relax";
	EXPECT_EQ(get_current()->run_state, u32(TASK_RUNNING));
	// The read returned after the relax, so its count already includes that event and is accepted
	// as current.
	EXPECT_TRUE(pm_wakeup_save_count(count));
	wakeup_source_remove_and_destroy(relax_later);
}

TEST_F(Power, WakeupInterruptSlots)
{
	// Passing 0 clears both slots, removing whatever an earlier test may have recorded. A slot
	// that reads 0 is empty.
	pm_wakeup_clear_irqs(0);
	EXPECT_EQ(pm_wakeup_abort_count(), 0u);
	pm_wakeup_record_irq(5);
	pm_wakeup_record_irq(7);
	pm_wakeup_record_irq(9);
	EXPECT_EQ(pm_wakeup_irq_slot(0), 5u);
	EXPECT_EQ(pm_wakeup_irq_slot(1), 7u);
	// There are two slots, so 5 and 7 fill them and each adds an abort. 9 finds no room and is
	// dropped.
	EXPECT_EQ(pm_wakeup_abort_count(), 2u) << "the third records nothing and aborts nothing";
	EXPECT_TRUE(pm_wakeup_check_pending());
	// Clearing the first interrupt moves the second one up: the slots go from 5, 7 to 7, 0.
	pm_wakeup_clear_irqs(5);
	EXPECT_EQ(pm_wakeup_irq_slot(0), 7u);
	EXPECT_EQ(pm_wakeup_irq_slot(1), 0u);
	pm_wakeup_clear_irqs(0);
	EXPECT_EQ(pm_wakeup_irq_slot(0), 0u);
	EXPECT_FALSE(pm_wakeup_check_pending());
}

TEST_F(Power, DeviceWakeupEnable)
{
	device *dev = add("waker");
	EXPECT_EQ(device_wakeup_enable(dev), -EINVAL) << "not wake-capable";
	device_set_wakeup_capable(dev, true);
	ASSERT_EQ(device_wakeup_enable(dev), 0);
	wakeup_tracker *first = dev->power.wakeup;
	ASSERT_NE(first, nullptr);
	EXPECT_STREQ(first->name, "waker");
	ASSERT_NE(first->dev, nullptr);
	// rfind with start position 0 can only match at the beginning, so this tests for the prefix
	// and leaves the rest of the name open.
	EXPECT_EQ(std::string(dev_name(first->dev)).rfind("wakeup", 0), 0u);
	// Enabling twice is an error, and the source made by the first call must stay in place; the
	// pointer comparison checks that.
	EXPECT_EQ(device_wakeup_enable(dev), -EEXIST);
	EXPECT_EQ(dev->power.wakeup, first);
	EXPECT_TRUE(device_may_wakeup(dev));
	// The event is reported against the device and has to arrive at the wakeup source attached to
	// it.
	pm_wakeup_dev_event(dev, 0, false);
	EXPECT_EQ(first->event_count, 1u);
	device_wakeup_disable(dev);
	EXPECT_FALSE(device_may_wakeup(dev));
}

TEST_F(Power, WakeIrqSetTwice)
{
	device *dev = add("wirq");
	ASSERT_EQ(dev_wake_irq_set(dev, 3), 0);
	printk_capture cap;
	// Interrupt 3 is already attached, so 4 is refused both times, but only the first refusal
	// prints the warning.
	EXPECT_EQ(dev_wake_irq_set(dev, 4), -EEXIST);
	EXPECT_EQ(dev_wake_irq_set(dev, 4), -EEXIST);
	EXPECT_EQ(count_of(cap.text(), "wake irq already initialized"), 1u) << "warned once";
	EXPECT_EQ(dev_wake_irq_set(dev, -1), -EINVAL);
	/* Without wakeup permission the line is not armed: nothing to undo. */
	dev_wake_irq_arm(dev->power.wake_irq);
	dev_wake_irq_clear(dev);
	EXPECT_EQ(dev->power.wake_irq, nullptr);
}

/* A wake line in normal and reverse mode around runtime suspend and resume. */
bool line_on_in_callback;
wake_irq_record *probed_wirq;
// Runs as the during_suspend hook and samples whether the wake line is already on when the suspend
// callback is reached. probed_wirq has to be set before the suspend starts.
void note_line(device *)
{
	line_on_in_callback = probed_wirq->status & WAKE_IRQ_DEDICATED_ENABLED;
}

TEST_F(Power, DedicatedWakeLineAroundRuntimeSuspend)
{
	// The modes differ in when the line is turned on: normal does it before the suspend callback,
	// reverse after it. Once the suspend is complete it is on in both.
	struct row {
		const char *mode;
		u32 extra;
		bool on_in_callback;
	} rows[] = {{"normal", 0, true}, {"reverse", WAKE_IRQ_DEDICATED_REVERSE, false}};
	for (const row &r : rows) {
		device *dev = add(r.mode);
		make_active(dev);
		/* A line number with no descriptor: the enable and disable calls find nothing. */
		auto *wirq =
		    static_cast<wake_irq_record *>(kzalloc(sizeof(wake_irq_record), GFP_KERNEL));
		wirq->dev = dev;
		wirq->irq = 4000;
		wirq->status = WAKE_IRQ_DEDICATED_ALLOCATED | r.extra;
		ASSERT_EQ(dev_wake_irq_attach(dev, wirq), 0);
		probed_wirq = wirq;
		during_suspend = note_line;
		ASSERT_EQ(__pm_runtime_suspend(dev, 0), 0);
		EXPECT_EQ(line_on_in_callback, r.on_in_callback) << r.mode;
		EXPECT_TRUE(wirq->status & WAKE_IRQ_DEDICATED_ENABLED) << r.mode;
		EXPECT_TRUE(wirq->status & WAKE_IRQ_DEDICATED_MANAGED) << r.mode;
		// The resume turns the line off again. It also takes a usage reference, which the failing
		// suspend below gives back.
		ASSERT_EQ(pm_runtime_resume_with_flags(dev, PM_RT_TAKE_USAGE), 0);
		EXPECT_FALSE(wirq->status & WAKE_IRQ_DEDICATED_ENABLED) << r.mode;
		/* A failed suspend leaves the line off in normal mode. */
		suspend_result = -EBUSY;
		// -EBUSY is not recorded as a failure, so the device simply stays active. In reverse mode
		// the line must be off here as well.
		EXPECT_EQ(__pm_runtime_suspend(dev, PM_RT_TAKE_USAGE), -EBUSY);
		EXPECT_FALSE(wirq->status & WAKE_IRQ_DEDICATED_ENABLED) << r.mode;
		suspend_result = 0;
		// The hook reads probed_wirq, so it is removed before that record is detached; the next
		// row installs it again for its own record.
		during_suspend = nullptr;
		wirq->status &= ~WAKE_IRQ_DEDICATED_ALLOCATED; /* nothing was requested */
		dev_wake_irq_clear(dev);
	}
}

/* The power directory's files through the device's file operations. */
struct power_files {
	device *dev;
	// Returns the attribute behind a file in the device's power directory, or null if directory or
	// file is missing. The node references are given back at once, so the result may be used only
	// while the device keeps the file.
	sysfs_attribute *find(const char *name) const
	{
		kernfs_node *power = kernfs_lookup_child_ns(dev->object.dir, "power", nullptr);
		kernfs_put(power);
		if (!power)
			return nullptr;
		kernfs_node *f = kernfs_lookup_child_ns(power, name, nullptr);
		kernfs_put(f);
		return f ? static_cast<sysfs_attribute *>(f->owner_data) : nullptr;
	}
	// Folds three outcomes into one string: "absent" without a file, "error" and the code if show
	// fails, otherwise the text. The buffer is reused, but each result is a copy, so two reads can
	// be compared in one expression.
	std::string read(const char *name) const
	{
		sysfs_attribute *a = find(name);
		if (!a)
			return "absent";
		alignas(4096) static char buf[4096]; /* a page, as the file system hands out */
		ssize_t n = dev->object.type->sysfs_ops->show(&dev->object, a, buf);
		return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
	}
	// Returns what the store operation returned: the number of bytes taken, or a negative error. A
	// missing file gives -ENOENT. The length leaves out a terminator, so "enabled" gives 7.
	ssize_t write(const char *name, const std::string &text) const
	{
		sysfs_attribute *a = find(name);
		if (!a)
			return -ENOENT;
		return dev->object.type->sysfs_ops->store(&dev->object, a, text.data(),
							  text.size());
	}
};

s32 tolerance_seen;
void tolerance_hook(device *, s32 value)
{
	tolerance_seen = value;
}

TEST_F(Power, ConstraintFileParsing)
{
	// Built by hand because add() would register the device before the tolerance hook could be
	// set.
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->bus = &pbus;
	dev->type = &rpm_type;
	dev->release = free_device;
	dev->power.latency_tolerance_hook = tolerance_hook;
	ASSERT_EQ(dev_set_name(dev, "files"), 0);
	ASSERT_EQ(device_add(dev), 0);
	made.insert(made.begin(), dev);
	power_files f{dev};
	EXPECT_EQ(f.read("pm_qos_resume_latency_us"), "absent");
	EXPECT_EQ(f.read("pm_qos_no_power_off"), "absent");
	ASSERT_EQ(device_qos_expose_latency_limit(dev, DEV_QOS_RESUME_LATENCY_NO_CONSTRAINT), 0);
	EXPECT_EQ(device_qos_expose_latency_limit(dev, 5), -EEXIST);
	ASSERT_EQ(device_qos_expose_flags(dev, 0), 0);
	// The text is the reverse of what one might expect: "0" stands for no constraint, while "n/a"
	// stands for a limit of 0, which rules out any delay.
	EXPECT_EQ(f.read("pm_qos_resume_latency_us"), "0\n");
	EXPECT_EQ(f.read("pm_qos_latency_tolerance_us"), "auto\n");
	// Rows run in order on one device, so a refused write must read back the value of the last
	// accepted row: after "0x20" is taken as 32, "-1" fails and the file still shows 32.
	// 2147483647 is refused, one less is accepted.
	struct row {
		const char *file, *text;
		ssize_t result;
		const char *reads;
	} rows[] = {
	    {"pm_qos_resume_latency_us", "n/a", 3, "n/a\n"},
	    {"pm_qos_resume_latency_us", "0\n", 2, "0\n"},
	    {"pm_qos_resume_latency_us", "0x20", 4, "32\n"},
	    {"pm_qos_resume_latency_us", "-1", -EINVAL, "32\n"},
	    {"pm_qos_resume_latency_us", "2147483647", -EINVAL, "32\n"},
	    {"pm_qos_resume_latency_us", "2147483646", 10, "2147483646\n"},
	    {"pm_qos_resume_latency_us", "n/ab", -EINVAL, "2147483646\n"},
	    {"pm_qos_latency_tolerance_us", "auto", 4, "auto\n"},
	    {"pm_qos_latency_tolerance_us", "any", 3, "any\n"},
	    {"pm_qos_latency_tolerance_us", "40", 2, "40\n"},
	    {"pm_qos_latency_tolerance_us", "-5", -EINVAL, "40\n"},
	    {"pm_qos_latency_tolerance_us", "lots", -EINVAL, "40\n"},
	    {"pm_qos_latency_tolerance_us", "auto\n", 5, "auto\n"},
	    {"pm_qos_no_power_off", "1", 1, "1\n"},
	    {"pm_qos_no_power_off", "2", -EINVAL, "1\n"},
	    {"pm_qos_no_power_off", "0", 1, "0\n"},
	};
	for (const row &r : rows) {
		// An accepted write returns the whole length including a newline, so "0\n" gives 2.
		EXPECT_EQ(f.write(r.file, r.text), r.result) << r.file << " \"" << r.text << "\"";
		EXPECT_EQ(f.read(r.file), r.reads) << r.file << " after \"" << r.text << "\"";
	}
	/* The limit "n/a" forbids runtime suspend. */
	ASSERT_EQ(f.write("pm_qos_resume_latency_us", "n/a"), 3);
	EXPECT_EQ(device_qos_read_value(dev, DEV_QOS_RESUME_LATENCY), 0);
	ASSERT_EQ(f.write("pm_qos_latency_tolerance_us", "25"), 2);
	EXPECT_EQ(tolerance_seen, 25) << "the driver's hook hears the aggregate";
}

TEST_F(Power, PowerDirectoryGroups)
{
	device *dev = add("groups");
	power_files f{dev};
	EXPECT_EQ(f.read("runtime_status"), "unsupported\n");
	EXPECT_EQ(f.read("wakeup"), "absent");
	// Autosuspend is not in use on this device, so both reading and writing the delay fail with
	// -EIO, which is the 5 shown here.
	EXPECT_EQ(f.read("autosuspend_delay_ms"), "error -5");
	EXPECT_EQ(f.write("autosuspend_delay_ms", "10"), -EIO);
	device_set_wakeup_capable(dev, true);
	// Being capable makes the files appear but doesn't enable wakeup.
	EXPECT_EQ(f.read("wakeup"), "disabled\n");
	// Without an enabled wakeup source there is no counter to show, so the file gives an empty
	// line instead of a zero.
	EXPECT_EQ(f.read("wakeup_count"), "\n");
	EXPECT_EQ(f.write("wakeup", "enabled"), 7);
	EXPECT_EQ(f.read("wakeup"), "enabled\n");
	EXPECT_EQ(f.read("wakeup_abort_count"), f.read("wakeup_count"));
	EXPECT_EQ(f.write("wakeup", "on"), -EINVAL);
	device_set_wakeup_capable(dev, false);
	EXPECT_EQ(f.read("wakeup"), "absent");
	make_active(dev);
	EXPECT_EQ(f.read("runtime_status"), "active\n");
	suspend_result = -EIO;
	EXPECT_EQ(__pm_runtime_suspend(dev, 0), -EIO);
	// The recorded failure takes precedence in the file: the status itself went back to active
	// after the failed suspend.
	EXPECT_EQ(f.read("runtime_status"), "error\n");
	pm_runtime_set_no_callbacks(dev);
	EXPECT_EQ(f.read("runtime_status"), "absent");
	// Clears the recorded -EIO, as in SuspendFailures, before the device is torn down.
	EXPECT_EQ(pm_runtime_set_status_checked(dev, RPM_SUSPENDED), 0);

	auto *excluded = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(excluded);
	excluded->release = free_device;
	// Has to be set before device_add, which is the step that would create the power directory;
	// hence this device is also built by hand.
	excluded->power.flags |= DEV_PM_EXCLUDED;
	ASSERT_EQ(dev_set_name(excluded, "excluded"), 0);
	ASSERT_EQ(device_add(excluded), 0);
	made.insert(made.begin(), excluded);
	EXPECT_EQ(kernfs_lookup_child_ns(excluded->object.dir, "power", nullptr), nullptr);
}

TEST_F(Power, ClassFilesShowTheRunningPeriod)
{
	device *dev = add("period");
	device_set_wakeup_capable(dev, true);
	ASSERT_EQ(device_wakeup_enable(dev), 0);
	wakeup_tracker *ws = dev->power.wakeup;
	ASSERT_NE(ws->dev, nullptr);
	// Works like power_files::read, but on the wakeup source's own device, whose files lie
	// directly in its directory and not under "power". A missing file and a failing one both give
	// "error".
	auto read = [&](const char *name) {
		sysfs_attribute *a = nullptr;
		kernfs_node *f = kernfs_lookup_child_ns(ws->dev->object.dir, name, nullptr);
		kernfs_put(f);
		if (f)
			a = static_cast<sysfs_attribute *>(f->owner_data);
		alignas(4096) static char buf[4096];
		ssize_t n =
		    a ? ws->dev->object.type->sysfs_ops->show(&ws->dev->object, a, buf) : -1;
		return n < 0 ? std::string("error") : std::string(buf, size_t(n));
	};
	EXPECT_EQ(read("name"), "period\n");
	wakeup_source_stay_awake(ws);
	advance_ms(30);
	wakeup_source_relax(ws);
	EXPECT_EQ(read("max_time_ms"), "30\n");
	// The first period lasted 30 ms and is finished; this second one is still running when the
	// files are read at 45 ms.
	wakeup_source_stay_awake(ws);
	advance_ms(45);
	EXPECT_EQ(read("active_time_ms"), "45\n");
	EXPECT_EQ(read("max_time_ms"), "45\n") << "the running period is longer";
	// Finished plus running time: 30 + 45 = 75.
	EXPECT_EQ(read("total_time_ms"), "75\n");
	EXPECT_EQ(read("prevent_suspend_time_ms"), "0\n");
	power_files f{dev};
	EXPECT_EQ(f.read("wakeup_max_time_ms"), "30\n")
	    << "the device's file adds no running period";
	wakeup_source_relax(ws);
	EXPECT_EQ(read("active_count"), "2\n");
	EXPECT_EQ(read("relax_count"), "2\n");
	device_wakeup_disable(dev);
}

TEST_F(Power, NoIoMarkingWalksUp)
{
	device *top = add("top");
	device *mid = add("mid", top);
	device *a = add("a", mid);
	device *b = add("b", mid);
	auto noio = [](device *d) { return rpm_flag(d, RPM_NOIO_ALLOCATIONS); };
	// Marking one device also marks every ancestor, here mid and top.
	pm_runtime_mark_memalloc_noio(a, true);
	EXPECT_TRUE(noio(a) && noio(mid) && noio(top));
	pm_runtime_mark_memalloc_noio(b, true);
	// Clearing walks upwards too, but has to stop at mid, because its other child b is still
	// marked.
	pm_runtime_mark_memalloc_noio(a, false);
	EXPECT_FALSE(noio(a));
	EXPECT_TRUE(noio(mid) && noio(top)) << "b still needs its parents";
	// With b cleared no marked child is left below mid, so the clearing now goes all the way to
	// top.
	pm_runtime_mark_memalloc_noio(b, false);
	EXPECT_FALSE(noio(b) || noio(mid) || noio(top));
}

} // namespace
