/*
 * The suspend sequence: sync, notify, freeze, walk the devices through
 * their sleep phases, hand the machine to the platform (or idle in
 * suspend-to-idle), and undo it all in reverse order. One transition
 * runs at a time; a wakeup event at any check point aborts with -EBUSY.
 */
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/console.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/freezer.h>
#include <norva/init.h>
#include <asm/irqflags.h>
#include <norva/jiffies.h>
#include <norva/mutex.h>
#include <norva/pm_sleep.h>
#include <norva/pm_wakeup.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/super_freeze.h>
#include <norva/suspend.h>
#include <norva/sync.h>
#include <norva/syscore.h>
#include <norva/sysrq.h>
#include <norva/timekeeping.h>
#include <norva/vt.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

#include "power.h"

extern "C" {

// Requests come in through pm_enter_sleep, which takes sleep_transition_lock without waiting and
// holds it through the sync, suspend_prepare and suspend_run_devices_and_platform, then undoes
// just what suspend_prepare reported as done. suspend_enter is the innermost step and can run
// several times for one request when the platform asks for it. A platform plugs in through
// suspend_register_platform under the same lock; without one, only suspend-to-idle is accepted.
// pm_sleep_start has to run before the first request, as it sets up the wait queues and the work
// queue of the sync.
constinit const char *sleep_state_names[SLEEP_STATE_MAX] = {};
// An entry stays null until it is filled: pm_sleep_start sets "s2idle", and
// suspend_register_platform adds "shallow" and "deep" once the platform's valid hook accepts them.
constinit const char *mem_sleep_names[SLEEP_STATE_MAX] = {};
constinit int mem_sleep_chosen = SLEEP_STATE_S2IDLE;
// SLEEP_STATE_MAX stands for no usable "mem_sleep_default=" option. It also passes the >=
// SLEEP_STATE_MEM test in suspend_register_platform, so deep becomes the choice on a platform that
// has it.
constinit int mem_sleep_boot_default = SLEEP_STATE_MAX;
constinit bool sync_on_suspend_switch = true;
constinit bool freeze_filesystems = false;
constinit int pm_sleep_target = SLEEP_STATE_ON;
constinit bool pm_sleep_events_check = false;
DEFINE_MUTEX(sleep_transition_lock);
constinit workqueue *pm_fs_sync_wq = nullptr;

} // extern "C"

namespace
{

const char *const sleep_labels[SLEEP_STATE_MAX] = {nullptr, "s2idle", "shallow", "deep"};

constinit const suspend_platform_ops *platform_ops = nullptr;

/* Suspend-to-idle: 0 none, 1 entered, 2 woken. */
enum : int { s2idle_none, s2idle_entered, s2idle_woken };
// Changed with interrupts off, so that a wakeup from an interrupt cannot fall between a test of
// the state and the store that follows.
constinit int s2idle_state = s2idle_none;
waitqueue_head s2idle_wait;

/* The file-system sync before suspend. */
constinit unsigned fs_syncs_outstanding = 0;
waitqueue_head fs_sync_wait;
void fs_sync_run(work_item *);
constinit work_item fs_sync_work = WORK_ITEM_INIT(fs_sync_work, fs_sync_run);

// Work function of the sync. The duration is printed as seconds and milliseconds: 1234567890 ns
// gives 1234 ms, shown as 1.234, and 5 ms is shown as 0.005.
void fs_sync_run(work_item *)
{
	ktime_t start = ktime_get();
	sync_all();
	u64 ms = u64(ktime_get() - start) / 1000000;
	pr_info("Filesystems sync: %ld.%03ld seconds\n", long(ms / 1000), long(ms % 1000));
	unsigned long flags = arch_local_irq_save();
	// An aborted suspend can leave its sync behind while a later one queues another, so the
	// waiters are woken only when the count reaches zero.
	bool last = !--fs_syncs_outstanding;
	arch_local_irq_restore(flags);
	if (last)
		wake_up_all(&fs_sync_wait);
}

// Runs the sync in a work item so that the caller can give up on a wakeup. On -EBUSY the sync is
// not cancelled; it finishes later and lowers the count itself.
int pm_fs_sync_wait(void)
{
	pm_wakeup_clear_irqs(0);
	unsigned long flags = arch_local_irq_save();
	// A sync still waiting to start serves this request too. One already running may have missed
	// newer data, so another is queued and the count goes from 1 to 2.
	bool queue = !(fs_sync_work.data & WORK_DATA_PENDING);
	if (queue)
		fs_syncs_outstanding++;
	arch_local_irq_restore(flags);
	if (queue)
		(void)queue_work(pm_fs_sync_wq, &fs_sync_work);
	while (load_once(fs_syncs_outstanding)) {
		if (pm_wakeup_check_pending())
			return -EBUSY;
		wait_entry w;
		init_wait_entry(&w, 0);
		prepare_to_wait(&fs_sync_wait, &w, TASK_UNINTERRUPTIBLE);
		// The count is read again after joining the wait queue, since the last sync may have ended
		// in between. The sleep is bounded to 5 ticks because a wakeup event does not wake this
		// queue and has to be polled for at the top of the loop.
		if (load_once(fs_syncs_outstanding))
			(void)schedule_timeout(5);
		finish_wait(&fs_sync_wait, &w);
	}
	return 0;
}

/*
 * The console switch around a suspend: drivers say whether suspending
 * their device needs the display moved off the user's console. With no
 * driver listed, with the consoles kept printing, or when one requires
 * it, the last virtual console takes the foreground and the kernel
 * messages for the time of the suspend.
 */
struct console_switch_entry {
	// One entry per device. The device pointer serves only as a key and is not dereferenced here;
	// the entry is allocated by pm_console_switch_required and freed by
	// pm_console_switch_unregister.
	list_head link;
	device *dev;
	bool required;
};

constexpr unsigned SUSPEND_CONSOLE = VT_CONSOLES - 1;

LIST_HEAD(console_switch_list);
DEFINE_MUTEX(console_switch_lock);
/* The foreground console and the message console before the switch; -1 without one. */
constinit int switched_from = -1;
constinit int kmsg_switched_from = 0;

// The caller holds console_switch_lock, and keeps it for as long as it uses the entry returned.
console_switch_entry *console_switch_find(device *dev)
{
	console_switch_entry *e;
	list_for_each_entry(e, &console_switch_list, link)
	{
		if (e->dev == dev)
			return e;
	}
	return nullptr;
}

void pm_console_prepare(void)
{
	if (!pm_console_switch_wanted())
		return;
	int prev = vt_pm_switch_console(SUSPEND_CONSOLE, true);
	// On failure switched_from stays -1, which turns the later pm_console_restore into a no-op.
	if (prev < 0)
		return;
	switched_from = prev;
	kmsg_switched_from = vt_kmsg_console_swap(int(SUSPEND_CONSOLE) + 1);
}

// Does nothing unless a switch took place, so pm_enter_sleep can call it however far
// suspend_prepare got.
void pm_console_restore(void)
{
	if (switched_from < 0)
		return;
	(void)vt_pm_switch_console(unsigned(switched_from), false);
	(void)vt_kmsg_console_swap(kmsg_switched_from);
	switched_from = -1;
}

/* The system-request key "o": the power-off runs from a work item, not the key's context. */
void sysrq_poweroff_run(work_item *)
{
	reboot_power_off();
}
constinit work_item sysrq_poweroff_work = WORK_ITEM_INIT(sysrq_poweroff_work, sysrq_poweroff_run);

void sysrq_poweroff(u8)
{
	(void)queue_work_on(0, system_percpu_wq, &sysrq_poweroff_work);
}

const sysrq_operation sysrq_poweroff_op = {sysrq_poweroff, "poweroff(o)", "Power Off",
					   SYSRQ_ENABLE_BOOT};

// A platform without a valid or an enter hook is treated as having no sleep states, so code past
// this check may call ops->enter without testing it.
bool platform_accepts(int state)
{
	const suspend_platform_ops *ops = platform_ops;
	return ops && ops->valid && ops->valid(state) && ops->enter;
}

bool state_valid(int state)
{
	return state == SLEEP_STATE_S2IDLE || platform_accepts(state);
}

/* The chain's result as an error: 0, or a negative error for a refusal. */
int pm_notify_robust(unsigned long up, unsigned long down)
{
	// With the stop flag removed, 0 and 1 mean success and larger values carry the error: 17
	// becomes 1 - 17 = -16, and 2 becomes -1.
	int ret = pm_notifier_call_chain_robust(up, down) & ~NOTIFIER_STOP_FLAG;
	return ret > 1 ? 1 - ret : 0;
}

/* One idle pass of suspend-to-idle: sleep until a wakeup marks the state woken. */
void s2idle_enter_once(void)
{
	arch_local_irq_disable();
	// Checked with interrupts off, before the state becomes entered: s2idle_wake_up ignores a
	// wakeup that comes earlier, so one already pending has to be caught here or the task would
	// sleep through it.
	if (pm_wakeup_check_pending()) {
		arch_local_irq_enable();
		return;
	}
	s2idle_state = s2idle_entered;
	arch_local_irq_enable();
	wait_event(s2idle_wait, load_once(s2idle_state) == s2idle_woken);
	unsigned long flags = arch_local_irq_save();
	s2idle_state = s2idle_none;
	arch_local_irq_restore(flags);
}

bool irqs_off(void)
{
	return arch_irqs_disabled_flags(arch_local_save_flags());
}

/* One entry into the sleep state and the way back to early resume: the first error. */
int suspend_enter(int state, bool *wakeup)
{
	const suspend_platform_ops *ops = platform_ops;
	bool idle = state == SLEEP_STATE_S2IDLE;
	int err = 0;
	// Each hook but enter is optional. When prepare fails, finish is still called, so a platform's
	// finish must cope with a prepare that did not complete.
	if (!idle && ops->prepare) {
		err = ops->prepare();
		if (err)
			goto platform_finish;
	}
	err = dpm_phase_suspend_late(PM_EVENT_SUSPEND);
	// A phase that fails is not followed by its own resume call here: a late failure skips
	// resume_early, and a noirq failure skips resume_noirq but still runs resume_early.
	if (err) {
		pr_err("PM: late suspend of devices failed\n");
		goto platform_finish;
	}
	err = dpm_phase_suspend_noirq(PM_EVENT_SUSPEND);
	if (err) {
		pr_err("PM: noirq suspend of devices failed\n");
		goto resume_early;
	}
	if (idle) {
		// A wake that leaves no wakeup event pending just starts another idle pass. A pending
		// event is the normal end here and leaves err at 0, unlike the -EBUSY of the platform
		// path.
		while (!pm_wakeup_check_pending())
			s2idle_enter_once();
	} else {
		if (ops->prepare_late)
			err = ops->prepare_late();
		if (!err) {
			arch_local_irq_disable();
			BUG_ON(!irqs_off());
			err = syscore_suspend_all();
			if (!err) {
				*wakeup = pm_wakeup_check_pending();
				if (*wakeup)
					err = -EBUSY;
				else
					err = ops->enter(state);
				syscore_resume_all();
			}
			arch_local_irq_enable();
			BUG_ON(irqs_off());
		}
		// Called even when prepare_late or the entry failed.
		if (ops->wake)
			ops->wake();
	}
	dpm_phase_resume_noirq(PM_EVENT_RESUME);
resume_early:
	dpm_phase_resume_early(PM_EVENT_RESUME);
platform_finish:
	if (!idle && ops->finish)
		ops->finish();
	return err;
}

int suspend_run_devices_and_platform(int state)
{
	const suspend_platform_ops *ops = platform_ops;
	bool idle = state == SLEEP_STATE_S2IDLE;
	int err = 0;
	if (!idle) {
		// Returns before pm_sleep_target is set or a hook has run, so there is nothing to undo.
		if (!platform_accepts(state))
			return -ENOSYS;
		store_once(pm_sleep_target, state);
		if (ops->begin) {
			err = ops->begin(state);
			// The consoles and devices have not been touched yet, so only the end hook and the
			// reset of pm_sleep_target follow.
			if (err)
				goto end;
		}
	} else {
		store_once(pm_sleep_target, SLEEP_STATE_S2IDLE);
	}
	// Stopped before the devices and resumed after dpm_sleep_end, so that no console writes
	// through a device that is asleep.
	console_suspend_all();
	err = dpm_sleep_start(PM_EVENT_SUSPEND);
	if (err) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		if (!idle && ops->recover)
			ops->recover();
	} else {
		bool wakeup = false;
		do {
			// Repeated without resuming the devices fully, while the entry succeeds and the
			// platform's suspend_again hook returns true. Any error, wakeups included, ends the
			// loop.
			err = suspend_enter(state, &wakeup);
		} while (!err && !wakeup && !idle && ops->suspend_again && ops->suspend_again());
	}
	// Also reached when dpm_sleep_start failed, to bring back the devices that had already been
	// suspended.
	dpm_sleep_end(PM_EVENT_RESUME);
	console_resume_all();
end:
	if (!idle && ops->end)
		ops->end();
	store_once(pm_sleep_target, SLEEP_STATE_ON);
	return err;
}

/*
 * Everything before the devices: the console switch, the notifier chain
 * (*notified once it went through), the file systems when that is set,
 * and the tasks.
 */
int suspend_prepare(int state, bool *notified, bool *fs_frozen)
{
	// Asked again under the lock: pm_enter_sleep checked before taking it, and
	// suspend_register_platform may have replaced the platform since.
	if (!state_valid(state))
		return -EPERM;
	pm_console_prepare();
	int err = pm_notify_robust(PM_NOTIFY_SUSPEND_PREPARE, PM_NOTIFY_POST_SUSPEND);
	if (err)
		return err;
	*notified = true;
	// The outcome is handed back in *fs_frozen, so the thaw follows what was done here even if the
	// setting changes during the sleep.
	if (load_once(freeze_filesystems)) {
		filesystems_freeze(true);
		*fs_frozen = true;
	}
	err = freezer_freeze_user();
	if (!err) {
		err = freezer_freeze_kthreads();
		// User tasks are already frozen at this point, and the caller thaws tasks only after a
		// successful prepare.
		if (err)
			freezer_thaw_all();
	}
	if (err)
		pm_suspend_stats_save_failed_step(SUSPEND_STEP_FREEZE);
	return err;
}

} // namespace

extern "C" {

int pm_notifier_call_chain_robust(unsigned long up, unsigned long down);

const char *sleep_state_label(int state)
{
	return state > 0 && state < SLEEP_STATE_MAX ? sleep_labels[state] : nullptr;
}

int pm_enter_sleep(int state)
{
	// Keeps the index into sleep_labels in range. Such a call returns without a log line and is
	// not counted in the statistics.
	if (state <= SLEEP_STATE_ON || state >= SLEEP_STATE_MAX)
		return -EINVAL;
	pr_info("PM: suspend entry (%s)\n", sleep_labels[state]);
	int err = 0;
	if (!state_valid(state)) {
		err = -EINVAL;
		goto out;
	}
	// Trying instead of waiting keeps a second request from suspending the machine again right
	// after the first one resumes.
	if (!mutex_trylock(&sleep_transition_lock)) {
		err = -EBUSY;
		goto out;
	}
	if (state == SLEEP_STATE_S2IDLE) {
		unsigned long flags = arch_local_irq_save();
		s2idle_state = s2idle_none;
		arch_local_irq_restore(flags);
	}
	if (load_once(sync_on_suspend_switch)) {
		err = pm_fs_sync_wait();
		if (err)
			goto unlock;
	}
	{
		bool notified = false, fs_frozen = false;
		err = suspend_prepare(state, &notified, &fs_frozen);
		if (!err) {
			err = suspend_run_devices_and_platform(state);
			pm_sleep_events_check = false;
			// Tasks first, then file systems, notifiers and console: the reverse of
			// suspend_prepare.
			freezer_thaw_all();
		}
		if (fs_frozen)
			filesystems_thaw();
		if (notified)
			(void)pm_notifier_call_chain(PM_NOTIFY_POST_SUSPEND);
		pm_console_restore();
	}
unlock:
	mutex_unlock(&sleep_transition_lock);
out:
	pm_suspend_stats_save_errno(err);
	pr_info("PM: suspend exit\n");
	return err;
}

void suspend_register_platform(const suspend_platform_ops *ops)
{
	mutex_lock(&sleep_transition_lock);
	platform_ops = ops;
	if (ops && ops->valid && ops->valid(SLEEP_STATE_STANDBY)) {
		sleep_state_names[SLEEP_STATE_STANDBY] = "standby";
		mem_sleep_names[SLEEP_STATE_STANDBY] = "shallow";
		if (mem_sleep_boot_default == SLEEP_STATE_STANDBY)
			mem_sleep_chosen = SLEEP_STATE_STANDBY;
	}
	if (ops && ops->valid && ops->valid(SLEEP_STATE_MEM)) {
		mem_sleep_names[SLEEP_STATE_MEM] = "deep";
		// True for "deep" and for no option at all; with "shallow" or "s2idle" the earlier choice
		// stands.
		if (mem_sleep_boot_default >= SLEEP_STATE_MEM)
			mem_sleep_chosen = SLEEP_STATE_MEM;
	}
	mutex_unlock(&sleep_transition_lock);
}

int pm_console_switch_required(device *dev, bool required)
{
	mutex_lock(&console_switch_lock);
	console_switch_entry *e = console_switch_find(dev);
	if (!e) {
		e = static_cast<console_switch_entry *>(kmalloc(sizeof(*e), GFP_KERNEL));
		if (e) {
			e->dev = dev;
			list_add(&e->link, &console_switch_list);
		}
	}
	// Sets the flag on a new entry and on an existing one alike, so a repeated call updates the
	// device's answer instead of adding a duplicate.
	if (e)
		e->required = required;
	mutex_unlock(&console_switch_lock);
	return e ? 0 : -ENOMEM;
}

void pm_console_switch_unregister(device *dev)
{
	mutex_lock(&console_switch_lock);
	console_switch_entry *e = console_switch_find(dev);
	if (e) {
		list_del(&e->link);
		kfree(e);
	}
	mutex_unlock(&console_switch_lock);
}

bool pm_console_switch_wanted(void)
{
	if (!console_suspend_enabled)
		return true;
	mutex_lock(&console_switch_lock);
	// An empty list counts as wanting the switch; otherwise a single entry that requires it is
	// enough.
	bool wanted = list_empty(&console_switch_list);
	console_switch_entry *e;
	list_for_each_entry(e, &console_switch_list, link)
	{
		wanted |= e->required;
	}
	mutex_unlock(&console_switch_lock);
	return wanted;
}

bool suspend_valid_mem_only(int state)
{
	return state == SLEEP_STATE_MEM;
}

// Keeps other code out of a transition. The no-freeze flag is set before blocking on the lock, as
// otherwise the freezer of a running suspend would have to wait for a task that is itself waiting
// for that suspend. Pass the result to sleep_transition_exit.
unsigned sleep_transition_enter(void) NO_THREAD_SAFETY_ANALYSIS
{
	task_struct *me = get_current();
	unsigned saved = me->flags & TASK_FLAG_NO_FREEZE;
	me->flags |= TASK_FLAG_NO_FREEZE;
	mutex_lock(&sleep_transition_lock);
	return saved;
}

void sleep_transition_exit(unsigned saved) NO_THREAD_SAFETY_ANALYSIS
{
	mutex_unlock(&sleep_transition_lock);
	// The flag is cleared only if this pair set it; a task that was already exempt from freezing
	// stays so.
	if (!saved)
		get_current()->flags &= ~TASK_FLAG_NO_FREEZE;
}

// True only while suspend_run_devices_and_platform is at work; during the sync, the notifiers and
// the freezing it is still false.
bool pm_sleep_in_progress(void)
{
	return load_once(pm_sleep_target) != SLEEP_STATE_ON;
}

// Acts only on an entered state, so calls at other times, or a second one before the sleeper has
// run, change nothing.
void s2idle_wake_up(void)
{
	unsigned long flags = arch_local_irq_save();
	if (s2idle_state == s2idle_entered) {
		s2idle_state = s2idle_woken;
		wake_up_all(&s2idle_wait);
	}
	arch_local_irq_restore(flags);
}

int pm_sleep_start(void)
{
	init_waitqueue_head(&s2idle_wait);
	init_waitqueue_head(&fs_sync_wait);
	pm_fs_sync_wq = alloc_workqueue_noprof("pm_fs_sync", WQ_FREEZE_ALLOWED, 1);
	if (!pm_fs_sync_wq)
		return -ENOMEM;
	sleep_state_names[SLEEP_STATE_MEM] = "mem";
	sleep_state_names[SLEEP_STATE_S2IDLE] = "freeze";
	mem_sleep_names[SLEEP_STATE_S2IDLE] = "s2idle";
	/* "mem_sleep_default=" and "pm_async=off" from the command line. */
	for (unsigned i = 0; i < setup_options_count; i++) {
		const char *v = setup_option_values[i];
		if (!v)
			continue;
		if (!strcmp(setup_options[i].str, "mem_sleep_default=")) {
			// Text that matches no label leaves both variables as they were.
			for (int s = SLEEP_STATE_S2IDLE; s < SLEEP_STATE_MAX; s++)
				if (!strcmp(v, sleep_labels[s])) {
					mem_sleep_boot_default = s;
					mem_sleep_chosen = s;
				}
		} else if (!strcmp(setup_options[i].str, "pm_async=") && !strcmp(v, "off")) {
			pm_async_switch = false;
		}
	}
	int err = power_files_start();
	if (err)
		return err;
	// A key already taken is only logged; suspend works without it.
	if (sysrq_register_op('o', &sysrq_poweroff_op))
		pr_err("PM: the power-off key is taken\n");
	return 0;
}

} // extern "C"
