/*
 * The system-request keys: a table of emergency operations by key
 * character, run from the keyboard (Alt+SysRq+key, through the "sysrq"
 * input filter, limited by the enable mask), from /proc/sysrq-trigger,
 * or by other callers; and the key-reset sequence, whose keys held
 * together request an orderly reboot.
 */
#include <norva/console.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/input.h>
#include <norva/mmzone.h>
#include <norva/moduleparam.h>
#include <norva/of.h>
#include <norva/oom.h>
#include <norva/panic.h>
#include <norva/pid.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/sched_classes.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/super_freeze.h>
#include <norva/sync.h>
#include <norva/sysctl.h>
#include <norva/sysrq.h>
#include <norva/task_create.h>
#include <norva/timer.h>
#include <norva/timer_list.h>
#include <norva/user_copy.h>
#include <norva/vmstat.h>
#include <norva/vt.h>
#include <norva/workqueue.h>

#include <asm/irqflags.h>
#ifndef NORVA_HOSTED_KERNEL
#include <asm/hw_irq.h>
#include <asm/stacktrace.h>
#endif

int sysrq_enable_mask = 1;
bool sysrq_always;
unsigned sysrq_downtime_ms;

namespace
{

constexpr unsigned SYSRQ_SLOTS = 62, RESET_SEQ_MAX = 20;

int sysrq_key_index(u8 key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key - 'a' + 10;
	if (key >= 'A' && key <= 'Z')
		return key - 'A' + 36;
	return -1;
}

void op_loglevel(u8 key)
{
	unsigned level = unsigned(key - '0');
	store_once(console_levels[0], 7);
	pr_info("sysrq: Loglevel set to %u\n", level);
	store_once(console_levels[0], int(level));
}

void op_reboot(u8)
{
	arch_local_irq_enable();
	reboot_emergency_restart();
}

void op_crash(u8)
{
	panic("sysrq triggered crash\n");
}

void signal_user_processes(int sig)
{
	rcu_read_lock();
	for (list_head *n = init_task.tasks.next; n != &init_task.tasks; n = n->next) {
		auto *p = static_cast<task_struct *>(record_of(n, task_head, tasks));
		/* Kernel threads and the first process are spared. */
		if (!p->mm || __task_pid_nr_ns(p, PIDTYPE_TGID, nullptr) <= 1)
			continue;
		(void)signal_group_send(sig, SEND_PRIVATE, p, SEND_ALL);
	}
	rcu_read_unlock();
}

void op_term(u8)
{
	signal_user_processes(SIGTERM);
	store_once(console_levels[0], 10);
}

void op_kill(u8)
{
	signal_user_processes(SIGKILL);
	store_once(console_levels[0], 10);
}

void oom_work_fn(work_item *)
{
	oom_request req = {};
	req.zonelist = &contig_page_data.node_zonelist;
	req.gfp_mask = GFP_KERNEL;
	req.order = -1;
	if (!oom_select_and_kill(&req))
		pr_info("sysrq: OOM request ignored. No task eligible\n");
}
work_item oom_work;
constinit bool oom_work_ready;

void op_oom(u8)
{
	if (!oom_work_ready) {
		work_init(&oom_work, oom_work_fn);
		oom_work_ready = true;
	}
	(void)schedule_work(&oom_work);
}

void op_thaw(u8)
{
	emergency_thaw_start();
}

void op_sak(u8)
{
	vt_sak_queue(unsigned(vt_fg_console));
}

void op_show_memory(u8)
{
	sysrq_show_memory();
}

void op_nice(u8)
{
	sched_normalize_rt_tasks();
}

void op_show_regs(u8)
{
	sysrq_show_registers();
}

void op_unraw(u8)
{
	kbd_reset_unicode(unsigned(vt_fg_console));
}

void op_sync(u8)
{
	sync_emergency_start();
}

void op_show_state(u8)
{
	sysrq_show_tasks();
}

void op_remount(u8)
{
	emergency_remount_start();
}

void op_show_blocked(u8)
{
	sched_show_tasks_in_state(TASK_UNINTERRUPTIBLE);
}

void op_replay(u8)
{
	console_flush_all_replay();
}

void op_timers(u8)
{
	timer_list_dump_all();
}

const sysrq_operation OP_LOGLEVEL = {op_loglevel, "loglevel(0-9)", "Changing Loglevel",
				     SYSRQ_ENABLE_LOG};
const sysrq_operation OP_REBOOT = {op_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};
const sysrq_operation OP_CRASH = {op_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};
const sysrq_operation OP_TERM = {op_term, "terminate-all-tasks(e)", "Terminate All Tasks",
				 SYSRQ_ENABLE_SIGNAL};
const sysrq_operation OP_OOM = {op_oom, "memory-full-oom-kill(f)", "Manual OOM execution",
				SYSRQ_ENABLE_SIGNAL};
const sysrq_operation OP_KILL = {op_kill, "kill-all-tasks(i)", "Kill All Tasks",
				 SYSRQ_ENABLE_SIGNAL};
const sysrq_operation OP_THAW = {op_thaw, "thaw-filesystems(j)",
				 "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};
const sysrq_operation OP_SAK = {op_sak, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD};
const sysrq_operation OP_MEMORY = {op_show_memory, "show-memory-usage(m)", "Show Memory",
				   SYSRQ_ENABLE_DUMP};
const sysrq_operation OP_NICE = {op_nice, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
				 SYSRQ_ENABLE_RTNICE};
const sysrq_operation OP_REGS = {op_show_regs, "show-registers(p)", "Show Regs", SYSRQ_ENABLE_DUMP};
const sysrq_operation OP_UNRAW = {op_unraw, "unraw(r)", "Keyboard mode set to system default",
				  SYSRQ_ENABLE_KEYBOARD};
const sysrq_operation OP_SYNC = {op_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};
const sysrq_operation OP_TIMERS = {op_timers, "show-all-timers(q)",
				   "Show clockevent devices & pending hrtimers (no others)", 0};
const sysrq_operation OP_STATE = {op_show_state, "show-task-states(t)", "Show State",
				  SYSRQ_ENABLE_DUMP};
const sysrq_operation OP_REMOUNT = {op_remount, "unmount(u)", "Emergency Remount R/O",
				    SYSRQ_ENABLE_REMOUNT};
const sysrq_operation OP_BLOCKED = {op_show_blocked, "show-blocked-tasks(w)", "Show Blocked State",
				    SYSRQ_ENABLE_DUMP};
const sysrq_operation OP_REPLAY = {op_replay, "replay-kernel-logs(R)",
				   "Replay kernel logs on consoles", SYSRQ_ENABLE_DUMP};

struct key_table {
	const sysrq_operation *slot[SYSRQ_SLOTS];
};
constexpr key_table make_key_table()
{
	key_table t{};
	for (unsigned i = 0; i < 10; i++)
		t.slot[i] = &OP_LOGLEVEL;
	auto at = [&](char c, const sysrq_operation *op) { t.slot[c - 'a' + 10] = op; };
	at('b', &OP_REBOOT);
	at('c', &OP_CRASH);
	at('e', &OP_TERM);
	at('f', &OP_OOM);
	at('i', &OP_KILL);
	at('j', &OP_THAW);
	at('k', &OP_SAK);
	at('m', &OP_MEMORY);
	at('n', &OP_NICE);
	at('p', &OP_REGS);
	at('q', &OP_TIMERS);
	at('r', &OP_UNRAW);
	at('s', &OP_SYNC);
	at('t', &OP_STATE);
	at('u', &OP_REMOUNT);
	at('w', &OP_BLOCKED);
	t.slot['R' - 'A' + 36] = &OP_REPLAY;
	return t;
}
key_table sysrq_keys = make_key_table();

bool mask_allows(u32 bit)
{
	if (sysrq_always || sysrq_enable_mask == 1)
		return true;
	return bit && (u32(sysrq_enable_mask) & bit);
}

const sysrq_operation *op_of(u8 key)
{
	int i = sysrq_key_index(key);
	return i < 0 ? nullptr : load_once(sysrq_keys.slot[i]);
}

/* ---- The keyboard filter ---- */

/* Key code → character for the key pressed with Alt+SysRq. */
struct xlate_table {
	u8 c[128];
};
constexpr xlate_table make_xlate()
{
	xlate_table t{};
	const char *r1 = "\0331234567890-=\177\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./";
	for (unsigned k = 1; k <= 53; k++)
		t.c[k] = u8(r1[k - 1]);
	t.c[55] = '*';
	t.c[57] = ' ';
	for (unsigned k = 59; k <= 68; k++)
		t.c[k] = u8(0x81 + (k - 59));
	const char *pad = "789-456+1230\177";
	for (unsigned k = 71; k <= 83; k++)
		t.c[k] = u8(pad[k - 71]);
	t.c[87] = 0x8b;
	t.c[88] = 0x8c;
	t.c[96] = '\r';
	t.c[98] = '/';
	return t;
}
constexpr xlate_table XLATE = make_xlate();

constinit u16 reset_seq[RESET_SEQ_MAX];
constinit unsigned reset_seq_len;
constinit unsigned reset_seq_version;

/* One entry of "sysrq.reset_seq": a key code below 768; every handle re-reads the sequence. */
int reset_seq_entry_set(const char *val, const kernel_param *kp)
{
	u16 key;
	kernel_param one = *kp;
	one.arg = &key;
	TRY(param_ops_ushort.set(val, &one));
	if (key > KEY_MAX)
		return -EINVAL;
	*static_cast<u16 *>(kp->arg) = key;
	store_once(reset_seq_version, reset_seq_version + 1);
	return 0;
}

int reset_seq_entry_get(char *buffer, const kernel_param *kp)
{
	return param_ops_ushort.get(buffer, kp);
}

const param_ops reset_seq_entry_ops = {0, reset_seq_entry_set, reset_seq_entry_get, nullptr};

struct sysrq_keyboard_state {
	input_handle handle;
	u32 key_down[input_words(KEY_CODES)];
	u32 reset_keybit[input_words(KEY_CODES)];
	unsigned reset_seq_len, reset_seq_cnt, reset_seq_version;
	bool reset_canceled;
	int alt, alt_use, shift, shift_use;
	bool active, need_reinject, reinjecting, reset_requested;
	work_item reinject_work;
	timer_list keyreset_timer;
};

void do_reset(timer_list *t)
{
	sysrq_keyboard_state *s = record_of(t, sysrq_keyboard_state, keyreset_timer);
	s->reset_requested = true;
	reboot_ctrl_alt_del();
}

void parse_reset_seq(sysrq_keyboard_state *s)
{
	s->reset_seq_len = 0;
	s->reset_seq_cnt = 0;
	s->reset_canceled = false;
	memset(s->reset_keybit, 0, sizeof(s->reset_keybit));
	for (unsigned i = 0; i < reset_seq_len; i++) {
		unsigned key = reset_seq[i];
		if (!key || key > KEY_MAX)
			break;
		input_bit_set(s->reset_keybit, key);
		s->reset_seq_len++;
		if (input_bit_test(s->key_down, key))
			s->reset_seq_cnt++;
	}
	/* Keys already held when the sequence is read do not start it. */
	if (s->reset_seq_cnt)
		s->reset_canceled = true;
	s->reset_seq_version = reset_seq_version;
}

void detect_reset_sequence(sysrq_keyboard_state *s, unsigned code, int value)
{
	if (!input_bit_test(s->reset_keybit, code)) {
		if (value && s->reset_seq_cnt) {
			s->reset_canceled = true;
			(void)timer_delete(&s->keyreset_timer);
		}
		return;
	}
	if (!value) {
		(void)timer_delete(&s->keyreset_timer);
		if (s->reset_seq_cnt && !--s->reset_seq_cnt)
			s->reset_canceled = false;
		return;
	}
	if (value == 2)
		return;
	if (++s->reset_seq_cnt != s->reset_seq_len || s->reset_canceled)
		return;
	if (s->reset_requested)
		sysrq_handle('b', false);
	if (sysrq_downtime_ms)
		(void)mod_timer(&s->keyreset_timer,
				jiffies + __msecs_to_jiffies(sysrq_downtime_ms));
	else
		do_reset(&s->keyreset_timer);
}

void sysrq_reinject(work_item *w)
{
	sysrq_keyboard_state *s = record_of(w, sysrq_keyboard_state, reinject_work);
	if (!s->need_reinject)
		return;
	int alt = s->alt_use;
	s->reinjecting = true;
	input_inject_event(&s->handle, EV_KEY, unsigned(alt), 1);
	input_inject_event(&s->handle, EV_KEY, KEY_SYSRQ, 1);
	input_inject_event(&s->handle, EV_SYN, 0, 0);
	input_inject_event(&s->handle, EV_KEY, KEY_SYSRQ, 0);
	input_inject_event(&s->handle, EV_KEY, unsigned(alt), 0);
	input_inject_event(&s->handle, EV_SYN, 0, 0);
	s->reinjecting = false;
}

bool handle_key(sysrq_keyboard_state *s, unsigned code, int value)
{
	bool was_active = s->active;
	bool down = value != 0;
	switch (code) {
	case KEY_LEFTALT:
	case KEY_RIGHTALT:
		if (!down) {
			if (s->active && code == unsigned(s->alt_use))
				s->active = false;
			s->alt = -1;
		} else if (value != 2) {
			s->alt = int(code);
			s->need_reinject = false;
		}
		break;
	case KEY_LEFTSHIFT:
	case KEY_RIGHTSHIFT:
		s->shift = down ? int(code) : -1;
		if (s->active)
			s->shift_use = s->shift;
		break;
	case KEY_SYSRQ:
		if (value == 1 && s->alt != -1) {
			s->active = true;
			s->alt_use = s->alt;
			s->shift_use = s->shift;
			s->need_reinject = true;
		}
		if (s->active)
			input_bit_clear(s->handle.dev->key, KEY_SYSRQ);
		break;
	default:
		if (s->active && value == 1) {
			s->need_reinject = false;
			u8 c = code < 128 ? XLATE.c[code] : 0;
			if (s->shift_use != -1 && c >= 'a' && c <= 'z')
				c = u8(c - 'a' + 'A');
			sysrq_handle(c, true);
		}
		break;
	}
	bool suppress = s->active;
	if (!s->active) {
		if (s->reset_seq_version != load_once(reset_seq_version))
			parse_reset_seq(s);
		if (down)
			input_bit_set(s->key_down, code);
		else
			input_bit_clear(s->key_down, code);
		if (was_active)
			(void)schedule_work(&s->reinject_work);
		detect_reset_sequence(s, code, value);
	} else if (!down && input_bit_test(s->key_down, code)) {
		/* A key held before SysRq became active still gets its release. */
		input_bit_clear(s->key_down, code);
		suppress = false;
	}
	return suppress;
}

bool sysrq_key_filter(input_handle *handle, unsigned type, unsigned code, int value)
{
	sysrq_keyboard_state *s = record_of(handle, sysrq_keyboard_state, handle);
	if (s->reinjecting || type == EV_SYN)
		return false;
	if (type == EV_KEY)
		return handle_key(s, code, value);
	return s->active;
}

int sysrq_device_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	auto *s =
	    static_cast<sysrq_keyboard_state *>(kzalloc(sizeof(sysrq_keyboard_state), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	work_init(&s->reinject_work, sysrq_reinject);
	timer_setup(&s->keyreset_timer, do_reset, 0);
	s->alt = s->alt_use = s->shift = s->shift_use = -1;
	s->handle.dev = dev;
	s->handle.handler = handler;
	s->handle.name = "sysrq";
	s->handle.private_data = s;
	s->reset_seq_version = ~0u;
	int err = input_register_handle(&s->handle);
	if (err) {
		pr_err("sysrq: Failed to register input sysrq handler, error %d\n", err);
		kfree(s);
		return err;
	}
	err = input_open_device(&s->handle);
	if (err) {
		pr_err("sysrq: Failed to open input device, error %d\n", err);
		input_unregister_handle(&s->handle);
		kfree(s);
		return err;
	}
	return 0;
}

void sysrq_device_disconnect(input_handle *handle)
{
	sysrq_keyboard_state *s = record_of(handle, sysrq_keyboard_state, handle);
	input_close_device(handle);
	(void)cancel_work_sync(&s->reinject_work);
	(void)timer_shutdown_sync(&s->keyreset_timer);
	input_unregister_handle(handle);
	kfree(s);
}

/* Keyboards with a left Alt key. */
constexpr input_match_entry make_sysrq_ids()
{
	input_match_entry e{};
	e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_KEYBIT;
	e.evbit[0] = 1u << EV_KEY;
	e.keybit[KEY_LEFTALT / 32] = 1u << (KEY_LEFTALT % 32);
	return e;
}
const input_match_entry sysrq_ids[] = {make_sysrq_ids(), {}};

constinit input_handler sysrq_handler = {
    .private_data = nullptr,
    .event = nullptr,
    .filter = sysrq_key_filter,
    .match = nullptr,
    .connect = sysrq_device_connect,
    .disconnect = sysrq_device_disconnect,
    .start = nullptr,
    .name = "sysrq",
    .id_table = sysrq_ids,
    .handles = {},
    .node = {},
};
constinit bool handler_registered;

void read_dt_reset_seq()
{
	of_node *n = of_find_node_by_path_or_alias("/chosen/norva,sysrq-reset-seq");
	if (!n)
		return;
	unsigned count = 0;
	u32 key;
	while (count < RESET_SEQ_MAX && !of_property_read_u32_at(n, "keyset", count, &key) && key &&
	       key <= KEY_MAX)
		reset_seq[count++] = u16(key);
	if (count)
		reset_seq_len = count;
	u32 ms;
	if (!of_property_read_u32_at(n, "timeout-ms", 0, &ms))
		sysrq_downtime_ms = ms;
	reset_seq_version++;
}

void handler_register()
{
	read_dt_reset_seq();
	int err = input_register_handler(&sysrq_handler);
	if (err)
		pr_err("sysrq: Failed to register input handler, error %d", err);
	else
		handler_registered = true;
}

void handler_unregister()
{
	if (handler_registered) {
		input_unregister_handler(&sysrq_handler);
		handler_registered = false;
	}
}

bool sysrq_on()
{
	return sysrq_always || sysrq_enable_mask;
}

/* ---- /proc/sysrq-trigger and the setting ---- */

ssize_t trigger_write(file *, const char *buf, size_t count, s64 *)
{
	bool bulk = false;
	for (size_t i = 0; i < count; i++) {
		char c;
		if (_copy_from_user(&c, buf + i, 1))
			return -EFAULT;
		if (c == '_') {
			bulk = true;
			continue;
		}
		sysrq_handle(u8(c), false);
		if (!bulk)
			break;
	}
	return ssize_t(count);
}

const proc_entry_ops trigger_ops = {
    .flags = 0,
    .open = nullptr,
    .read = nullptr,
    .read_iter = nullptr,
    .write = trigger_write,
    .lseek = nullptr,
    .release = nullptr,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .find_unmapped_area = nullptr,
};

int sysrq_setting_handler(const sysctl_table_entry *entry, int write, char *buffer, size_t *lenp,
			  s64 *ppos)
{
	int value = sysrq_always ? 1 : sysrq_enable_mask;
	sysctl_table_entry copy = *entry;
	copy.data = &value;
	int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	(void)sysrq_toggle(value);
	return 0;
}

const sysctl_table_entry sysrq_sysctl_table[] = {
    {"sysrq", nullptr, sizeof(int), 0644, sysrq_setting_handler, nullptr, nullptr, nullptr},
};

} // namespace

extern "C" {

void sysrq_show_registers(void)
{
#ifndef NORVA_HOSTED_KERNEL
	if ((u32(preempt_count()) & PCOUNT_HARDIRQ_MASK) && ppc_irq_regs)
		ppc_show_regs(ppc_irq_regs);
#endif
}

void sysrq_show_memory(void)
{
	mm_show_memory_state(0, nullptr, MAX_NR_ZONES - 1);
}

void sysrq_show_tasks(void)
{
	sched_show_tasks_in_state(0);
}

void sysrq_handle(u8 key, bool check_mask)
{
	rcu_read_lock();
	const sysrq_operation *op = op_of(key);
	if (op) {
		if (!check_mask || mask_allows(op->enable_mask)) {
			pr_info("sysrq: %s\n", op->action);
			op->handler(key);
		} else {
			pr_info("sysrq: This sysrq operation is disabled.\n");
		}
	} else {
		char line[512];
		size_t n = 0;
		n += size_t(KLIBC(snprintf)(line, sizeof(line), "sysrq: HELP : "));
		for (unsigned i = 0; i < SYSRQ_SLOTS; i++) {
			const sysrq_operation *o = sysrq_keys.slot[i];
			if (!o)
				continue;
			bool seen = false;
			for (unsigned j = 0; j < i && !seen; j++)
				seen = sysrq_keys.slot[j] == o;
			if (!seen && n < sizeof(line))
				n += size_t(
				    KLIBC(snprintf)(line + n, sizeof(line) - n, "%s ", o->help));
		}
		pr_info("%s\n", line);
	}
	rcu_read_unlock();
}

int sysrq_swap_op(u8 key, const sysrq_operation *op, const sysrq_operation *old)
{
	int i = sysrq_key_index(key);
	if (i < 0 || sysrq_keys.slot[i] != old)
		return -1;
	store_once(sysrq_keys.slot[i], op);
	synchronize_rcu();
	return 0;
}

int sysrq_register_op(u8 key, const sysrq_operation *op)
{
	return sysrq_swap_op(key, op, nullptr);
}

int sysrq_unregister_op(u8 key, const sysrq_operation *op)
{
	return sysrq_swap_op(key, nullptr, op);
}

int sysrq_toggle(int mask)
{
	bool was_on = sysrq_on();
	int old = sysrq_enable_mask;
	sysrq_enable_mask = mask;
	if (was_on != sysrq_on()) {
		if (sysrq_on())
			handler_register();
		else
			handler_unregister();
	}
	return old;
}

int sysrq_always_enabled_option(char *)
{
	sysrq_always = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}

param_array_desc sysrq_reset_seq_desc = {RESET_SEQ_MAX, sizeof(u16), &reset_seq_len,
					 &reset_seq_entry_ops, reset_seq};

int sysrq_reset_seq_set(const u16 *keys, unsigned count)
{
	if (count > RESET_SEQ_MAX)
		return -EINVAL;
	for (unsigned i = 0; i < count; i++)
		if (keys[i] > KEY_MAX)
			return -EINVAL;
	memcpy(reset_seq, keys, count * sizeof(u16));
	reset_seq_len = count;
	store_once(reset_seq_version, reset_seq_version + 1);
	return 0;
}

} // extern "C"

namespace
{
int sysrq_start(void)
{
	(void)register_sysctl_sz("kernel", sysrq_sysctl_table, 1);
	if (!proc_create("sysrq-trigger", 0200, nullptr, &trigger_ops))
		pr_err("sysrq: Failed to register proc interface\n");
	if (sysrq_on())
		handler_register();
	return 0;
}
} // namespace

device_initcall(sysrq_start);
