/*
 * Reboot, halt and power-off: the reboot system call behind its guard
 * words, the orderly paths (notifiers, helpers disabled, handler chains,
 * the machine's hook), the emergency restart of panic, the shutdown-hook
 * registry, the reboot mode with its "mode" attribute and "reboot=".
 */
#include <norva/capability.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kmsg_dump.h>
#include <norva/kobject.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/kexec.h>
#include <norva/reboot.h>
#include <norva/device.h>
#include <norva/syscore.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/sync.h>
#include <norva/sysctl.h>
#include <norva/sysfs.h>
#include <norva/umh.h>
#include <norva/workqueue.h>
#include <norva/user_string.h>

#include <asm/machdep.h>
#include <asm/ptrace.h>

// Takes the machine down and keeps the settings that say how. The restart, halt and power-off
// paths share reboot_prepare, then stop the core system, dump the log and end in the machine's
// hook; the system call picks a path under a mutex. Drivers join through shutdown_hook_register,
// which places a hook on one of four chains: the prepare chains are blocking, the final ones
// atomic. The reboot mode can be set from the boot option or sysfs and reaches the restart
// handlers as their event value.
notifier_chain_blocking reboot_notifiers = NOTIFIER_CHAIN_BLOCKING_INIT(reboot_notifiers);
notifier_chain_blocking restart_prepare_handlers =
    NOTIFIER_CHAIN_BLOCKING_INIT(restart_prepare_handlers);
notifier_chain_atomic restart_handlers = NOTIFIER_CHAIN_ATOMIC_INIT(restart_handlers);
notifier_chain_blocking power_off_prepare_handlers =
    NOTIFIER_CHAIN_BLOCKING_INIT(power_off_prepare_handlers);
notifier_chain_atomic power_off_handlers = NOTIFIER_CHAIN_ATOMIC_INIT(power_off_handlers);

namespace
{

constexpr size_t RESTART_TEXT_MAX = 256; /* 255 bytes and the terminator */

constinit mutex system_transition_mutex = MUTEX_INIT(system_transition_mutex);
// Set when a power-off request is turned into a halt; it only changes the message reboot_halt
// prints.
constinit bool poweroff_fallback_to_halt;
/* Stored, read by nothing in this system. */
constinit char reboot_type = 'a';
constinit bool reboot_force;
// True until a mode is stored through sysfs or an option item is parsed.
constinit bool reboot_default = true;
constinit int reboot_cpu;

// Indexed by reboot_mode, so the order must match the REBOOT_ values, with REBOOT_GPIO last.
const char *const mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

/* The action of hardware protection events (stored and shown only). */
enum : int { HW_PROTECTION_SHUTDOWN = 1, HW_PROTECTION_REBOOT = 2 };
constinit int hw_protection_action = HW_PROTECTION_SHUTDOWN;

/* "shutdown" or "reboot", a trailing newline allowed: the action, else 0. */
int hw_protection_parse(const char *buf, size_t len)
{
	// Only one newline is dropped: "reboot\n" has length 7 and is compared as 6 bytes.
	if (len && buf[len - 1] == '\n')
		len--;
	// The length must match exactly, so "rebooted", also 8 bytes, gives 0 rather than the reboot
	// action.
	if (len == 8 && !strncmp(buf, "shutdown", 8))
		return HW_PROTECTION_SHUTDOWN;
	if (len == 6 && !strncmp(buf, "reboot", 6))
		return HW_PROTECTION_REBOOT;
	return 0;
}

/* The deferred reboot: runs "/sbin/reboot", forcing a restart when it cannot start. */
void orderly_reboot_run(work_item *)
{
	// Local arrays rather than literals, because argv and envp hold pointers to non-const char.
	char path[] = "/sbin/reboot";
	char *argv[] = {path, nullptr};
	char home[] = "HOME=/";
	char env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
	char *envp[] = {home, env_path, nullptr};
	if (usermodehelper_run(path, argv, envp, UMH_WAIT_EXEC) == 0)
		return;
	_printk(KERN_WARNING "reboot: Failed to start orderly reboot: forcing the issue\n");
	// The helper did not start, so nothing in user space will write the file systems back; this
	// asks for it before the restart.
	sync_emergency_start();
	reboot_restart(nullptr);
}

constinit work_item orderly_reboot_work = WORK_ITEM_INIT(orderly_reboot_work, orderly_reboot_run);

// Static storage for the one hook at platform priority, which can therefore register without the
// allocator. platform_hook_taken marks it as in use.
shutdown_hook platform_hook;
bool platform_hook_taken;

// The order matters: notifiers run while the old phase still holds and helpers can still be
// started, then the phase changes, and helpers are disabled before the devices go away. The event
// is 1 for restart, 2 for halt and 3 for power-off.
void reboot_prepare(unsigned long event, const char *cmd, kernel_phase_t phase)
{
	(void)blocking_notifier_call_chain(&reboot_notifiers, event, const_cast<char *>(cmd));
	kernel_phase = phase;
	(void)usermodehelper_disable(UMH_DISABLED);
	devices_shutdown_all();
}

// Adapts a chain call to the hook's own signature. The cast needs entry to be the first member of
// shutdown_hook. The callback gets the mode the hook was registered with, not the chain's event
// value.
int hook_call(notifier_entry *entry, unsigned long, void *arg)
{
	auto *hook = reinterpret_cast<shutdown_hook *>(entry);
	shutdown_data data = {hook->mode, hook->cb_data, static_cast<const char *>(arg), hook->dev};
	return hook->callback(&data);
}

// The first word has one accepted value, the second any of four.
bool guard_ok(u32 word1, u32 word2)
{
	return word1 == REBOOT_GUARD_WORD &&
	       (word2 == REBOOT_GUARD_RESTART || word2 == REBOOT_GUARD_HALT ||
		word2 == REBOOT_GUARD_POWER_OFF || word2 == REBOOT_GUARD_ANY);
}

} // namespace

// Hooks on this chain receive cmd through hook_call; it may be null.
void reboot_run_restart_handlers(const char *cmd)
{
	(void)atomic_notifier_chain_invoke(&restart_handlers, unsigned(reboot_mode),
					   const_cast<char *>(cmd));
}

void reboot_run_power_off_handlers(void)
{
	// The single function pointer goes first; the chain is reached only if it is unset or returns.
	if (pm_power_off)
		pm_power_off();
	(void)atomic_notifier_chain_invoke(&power_off_handlers, 0, nullptr);
}

extern "C" {

int reboot_mode = REBOOT_COLD;
int panic_reboot_mode = -1;

// True if either means that reboot_run_power_off_handlers tries is present. The system call uses
// this to decide between power-off and halt.
bool reboot_can_power_off(void)
{
	return !atomic_notifier_chain_is_empty(&power_off_handlers) || pm_power_off;
}

// Does only the first step of reboot_restart: the prepare chain, the core shutdown and the
// machine's hook are not run.
void reboot_restart_prepare(const char *cmd)
{
	reboot_prepare(1, cmd, KERNEL_PHASE_RESTART);
}

void reboot_restart(const char *cmd)
{
	reboot_prepare(1, cmd, KERNEL_PHASE_RESTART);
	(void)blocking_notifier_call_chain(&restart_prepare_handlers, 0, nullptr);
	syscore_shutdown_all();
	if (!cmd)
		_printk(KERN_EMERG "reboot: Restarting system\n");
	else
		_printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", cmd);
	// The dump comes after the message, so the message can be part of it, and before the hook that
	// ends the system.
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN, nullptr);
	ppc_machine_restart(const_cast<char *>(cmd));
}

void reboot_halt(void)
{
	reboot_prepare(2, nullptr, KERNEL_PHASE_HALT);
	syscore_shutdown_all();
	if (poweroff_fallback_to_halt)
		_printk(KERN_EMERG "reboot: Power off not available: System halted instead\n");
	else
		_printk(KERN_EMERG "reboot: System halted\n");
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN, nullptr);
	ppc_machine_halt();
}

void reboot_power_off(void)
{
	reboot_prepare(3, nullptr, KERNEL_PHASE_POWER_OFF);
	(void)blocking_notifier_call_chain(&power_off_prepare_handlers, 0, nullptr);
	syscore_shutdown_all();
	_printk(KERN_EMERG "reboot: Power down\n");
	/* The consoles print synchronously here: nothing is left to wait for. */
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN, nullptr);
	ppc_machine_power_off();
}

// Skips notifiers, device shutdown and core shutdown, none of which can be relied on after a
// panic. Only the log dump comes before the machine's hook.
void reboot_emergency_restart(void)
{
	kmsg_dump_run(KMSG_DUMP_EMERG, nullptr);
	kernel_phase = KERNEL_PHASE_RESTART;
	ppc_machine_restart(nullptr);
}

long reboot_system_call(u32 word1, u32 word2, u32 cmd, const char *arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (!guard_ok(word1, word2))
		return -EINVAL;
	/* The process-ID namespace acts first once namespaces can end their init. */
	if (cmd == REBOOT_CMD_POWER_OFF && !reboot_can_power_off()) {
		// Without a way to power off, the request goes on as a halt, and the flag lets reboot_halt
		// say so.
		poweroff_fallback_to_halt = true;
		cmd = REBOOT_CMD_HALT;
	}
	long ret = 0;
	// One transition at a time; the switch leaves with break so that the unlock below is reached.
	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		reboot_restart(nullptr);
	case REBOOT_CMD_RESTART_TEXT: {
		char text[RESTART_TEXT_MAX];
		// The limit is 255, one less than the array, so the terminator written at text[n] fits
		// even when n is 255.
		long n = user_strncpy(text, arg, RESTART_TEXT_MAX - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		text[n] = 0;
		reboot_restart(text);
	}
	case REBOOT_CMD_HALT:
		reboot_halt();
	case REBOOT_CMD_POWER_OFF:
		reboot_power_off();
	case REBOOT_CMD_CAD_ON:
		// The same variable as the "ctrl-alt-del" setting: 1 makes the key combination restart the
		// machine, 0 makes it signal the "cad_pid" process.
		reboot_cad_setting = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		reboot_cad_setting = 0;
		break;
	case REBOOT_CMD_KEXEC:
		ret = kexec_reboot_now(); /* returns only when nothing can be booted */
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}

// System call arguments arrive in registers 3 to 6; the first three are cut to 32 bits, the last
// is a user pointer.
long sys_reboot(saved_regs *regs)
{
	return reboot_system_call(u32(regs->gpr[3]), u32(regs->gpr[4]), u32(regs->gpr[5]),
				  reinterpret_cast<const char *>(regs->gpr[6]));
}

// Returns the hook, or an error pointer and never null, so callers must test with is_error_ptr.
// The caller hands the result to shutdown_hook_unregister to give it back.
shutdown_hook *shutdown_hook_register(int mode, int priority, int (*callback)(shutdown_data *),
				      void *cb_data)
{
	shutdown_hook *hook;
	if (priority == SHUTDOWN_PRIO_PLATFORM) {
		if (platform_hook_taken)
			return error_ptr<shutdown_hook>(-EBUSY);
		platform_hook_taken = true;
		hook = &platform_hook;
		*hook = {};
	} else {
		// Sleeping in the allocator is allowed only up to the running phase; once a shutdown has
		// begun the request must be atomic.
		gfp_mask gfp = kernel_phase <= KERNEL_PHASE_RUNNING ? GFP_KERNEL : GFP_ATOMIC;
		hook = static_cast<shutdown_hook *>(kzalloc(sizeof(shutdown_hook), gfp));
		if (!hook)
			return error_ptr<shutdown_hook>(-ENOMEM);
	}
	// Undoes the acquisition above: the static hook is marked free again, an allocated one is
	// freed.
	auto release = [&](int err) {
		if (hook == &platform_hook)
			platform_hook_taken = false;
		else
			kfree(hook);
		return error_ptr<shutdown_hook>(err);
	};
	if (mode < 0 || mode > SHUTDOWN_RESTART)
		return release(-EINVAL);
	hook->mode = mode;
	hook->callback = callback;
	hook->cb_data = cb_data;
	hook->entry.callback = hook_call;
	hook->entry.priority = priority;
	int err;
	switch (mode) {
	case SHUTDOWN_POWER_OFF_PREPARE:
	case SHUTDOWN_RESTART_PREPARE: {
		auto *chain = mode == SHUTDOWN_POWER_OFF_PREPARE ? &power_off_prepare_handlers
								 : &restart_prepare_handlers;
		// Chain and blocking flag are kept so that unregistering can cast the pointer back to the
		// right chain type. For the atomic chains the flag stays false from the zeroed hook.
		hook->chain = chain;
		hook->blocking = true;
		// Hooks may share the default priority; any other priority goes through the unique
		// variant, whose error is passed back through release.
		err = priority == SHUTDOWN_PRIO_DEFAULT
			  ? blocking_notifier_chain_register(chain, &hook->entry)
			  : blocking_notifier_chain_register_unique(chain, &hook->entry);
		break;
	}
	default: {
		auto *chain = mode == SHUTDOWN_POWER_OFF ? &power_off_handlers : &restart_handlers;
		hook->chain = chain;
		err = priority == SHUTDOWN_PRIO_DEFAULT
			  ? atomic_notifier_chain_add(chain, &hook->entry)
			  : atomic_notifier_chain_add_unique(chain, &hook->entry);
		break;
	}
	}
	if (err)
		return release(err);
	return hook;
}

void shutdown_hook_unregister(shutdown_hook *hook)
{
	// Accepts null and error pointers, so a caller can pass on the result of a failed
	// registration.
	if (!hook || is_error_ptr(hook))
		return;
	int err = hook->blocking
		      ? blocking_notifier_chain_unregister(
			    static_cast<notifier_chain_blocking *>(hook->chain), &hook->entry)
		      : atomic_notifier_chain_remove(
			    static_cast<notifier_chain_atomic *>(hook->chain), &hook->entry);
	if (err)
		_printk(KERN_WARNING "reboot: shutdown hook unregistration failed: %d\n", err);
	if (hook == &platform_hook) {
		// The static hook is cleared, not freed, and can be registered again afterwards.
		platform_hook = {};
		platform_hook_taken = false;
	} else {
		kfree(hook);
	}
}

int reboot_mode_show(char *buf)
{
	// The mode is a plain int, so it is checked before it indexes the names; -1, for example,
	// shows as "undefined".
	const char *name =
	    reboot_mode >= 0 && reboot_mode <= REBOOT_GPIO ? mode_names[reboot_mode] : "undefined";
	size_t len = strlen(name);
	memcpy(buf, name, len);
	buf[len] = '\n';
	buf[len + 1] = 0;
	// The terminator is written but not counted: "cold" gives 5 for four letters and the newline.
	return int(len + 1);
}

int reboot_mode_store(const char *buf, size_t len)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	// Only the first four bytes count, so "warm", "warm\n" and "warmer" all select index 1.
	// Shorter input matches nothing and gives -EINVAL.
	for (int m = 0; m <= REBOOT_GPIO; m++)
		if (len >= 4 && !strncmp(buf, mode_names[m], 4)) {
			reboot_mode = m;
			reboot_default = false;
			return int(len);
		}
	return -EINVAL;
}

// Reads a comma-separated list, each item known by its first letter. For "panic_w,s0" the first
// item sets panic_reboot_mode to warm and the second sets reboot_cpu to 0. Unknown letters are
// passed over, and the result is 1 in every case.
int reboot_option_parse(char *str)
{
	while (str && *str) {
		reboot_default = false;
		// Chosen anew for each item, so a "panic_" prefix affects only the item it stands on.
		int *mode = &reboot_mode;
		if (!strncmp(str, "panic_", 6)) {
			mode = &panic_reboot_mode;
			str += 6;
		}
		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;
		case 'c':
			*mode = REBOOT_COLD;
			break;
		case 'h':
			*mode = REBOOT_HARD;
			break;
		case 'g':
			*mode = REBOOT_GPIO;
			break;
		case 's': {
			const char *p = str + 1;
			// "s0" and "smp0" both name a processor; without a digit, as in "soft" or "smp", the
			// item selects the soft mode.
			if (!strncmp(p, "mp", 2))
				p += 2;
			if (*p >= '0' && *p <= '9') {
				/* Any number of digits: a number past the int range stays at its
				 * top. */
				int cpu = 0;
				// Stops before the multiplication can overflow: 214748363 times 10 plus 9 still
				// fits, and anything larger is pinned to the maximum, where it stays.
				for (; *p >= '0' && *p <= '9'; p++)
					cpu = cpu > (__INT_MAX__ - 9) / 10 ? __INT_MAX__
									   : cpu * 10 + (*p - '0');
				if (cpu >= 1)
					_printk(KERN_ERR
						"reboot: Ignoring the CPU number in reboot= "
						"option. CPU %d exceeds possible cpu number %d\n",
						cpu, 1);
				else
					reboot_cpu = cpu;
			} else {
				*mode = REBOOT_SOFT;
			}
			break;
		}
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = *str;
			break;
		case 'f':
			reboot_force = true;
			break;
		}
		// Without another comma str becomes null and the loop ends; a trailing comma leaves an
		// empty string, which ends it too.
		str = strchr(str, ',');
		if (str)
			str++;
	}
	return 1;
}

int reboot_hw_protection_show(char *buf)
{
	const char *name = hw_protection_action == HW_PROTECTION_SHUTDOWN ? "shutdown"
			   : hw_protection_action == HW_PROTECTION_REBOOT ? "reboot"
									  : "undefined";
	size_t len = strlen(name);
	memcpy(buf, name, len);
	buf[len] = '\n';
	buf[len + 1] = 0;
	return int(len + 1);
}

int reboot_hw_protection_store(const char *buf, size_t len)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int action = hw_protection_parse(buf, len);
	if (!action)
		return -EINVAL;
	hw_protection_action = action;
	return int(len);
}

int reboot_hw_protection_option(char *str)
{
	// An unknown word leaves the action as it was, and the option still counts as handled.
	int action = hw_protection_parse(str, strlen(str));
	if (action)
		hw_protection_action = action;
	return 1;
}

void reboot_orderly(void)
{
	(void)schedule_work(&orderly_reboot_work);
}

char reboot_poweroff_cmd[256] = "/sbin/poweroff";

// "cad_pid" has no data pointer because its handler puts a local int in a copy of the entry. The
// size 3 is repeated in the registration call and must change with the table.
const sysctl_table_entry kern_reboot_table[3] = {
    {"ctrl-alt-del", &reboot_cad_setting, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"cad_pid", nullptr, sizeof(int), 0600, reboot_cad_pid_handler, nullptr, nullptr, nullptr},
    {"poweroff_cmd", reboot_poweroff_cmd, sizeof(reboot_poweroff_cmd), 0644, proc_dostring, nullptr,
     nullptr, nullptr},
};

namespace
{

// Declared ahead because the attributes below name these functions, while the functions compare
// against the attributes' addresses.
ssize_t reboot_attr_show(kobject *, kobject_attribute *ka, char *buf);
ssize_t reboot_attr_store(kobject *, kobject_attribute *ka, const char *buf, size_t count);

kobject_attribute reboot_mode_attr = {{"mode", 0644}, reboot_attr_show, reboot_attr_store};
kobject_attribute reboot_hw_protection_attr = {
    {"hw_protection", 0644}, reboot_attr_show, reboot_attr_store};
sysfs_attribute *reboot_attrs[] = {&reboot_hw_protection_attr.attr, &reboot_mode_attr.attr,
				   nullptr};
const sysfs_attribute_group reboot_attr_group = {.name = nullptr, .attrs = reboot_attrs};

ssize_t reboot_attr_show(kobject *, kobject_attribute *ka, char *buf)
{
	return ka == &reboot_mode_attr ? reboot_mode_show(buf) : reboot_hw_protection_show(buf);
}

ssize_t reboot_attr_store(kobject *, kobject_attribute *ka, const char *buf, size_t count)
{
	int err = ka == &reboot_mode_attr ? reboot_mode_store(buf, count)
					  : reboot_hw_protection_store(buf, count);
	// A successful write reports the full count, so the writer does not send the rest again.
	return err < 0 ? err : ssize_t(count);
}

/* /sys/kernel/reboot with "hw_protection" and "mode". */
int reboot_kobject_init(void)
{
	kobject *kobj = kobject_create_and_add("reboot", kernel_kobj);
	if (!kobj)
		return -ENOMEM;
	int err = sysfs_create_group(kobj, &reboot_attr_group);
	// Dropping the reference gives up the new directory object when its files cannot be created.
	if (err)
		kobject_put(kobj);
	return err;
}

} // namespace

int reboot_late_init(void)
{
	// A failure here also leaves the sysctl table unregistered.
	if (int err = reboot_kobject_init())
		return err;
	(void)sysctl_register_init_table("kernel", kern_reboot_table, "kern_reboot_table", 3);
	return 0;
}
}

late_initcall(reboot_late_init);
