/*
 * The foreground console over time: blanking after an idle interval (with
 * a second power-saving stage), unblanking on activity, switching between
 * consoles (automatic, or negotiated with a controlling process), the
 * events user space waits for, scroll-back requests, and the console work
 * item through which interrupt-level code gets these done under the
 * console lock.
 */
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/list.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/spinlock.h>
#include <norva/timer.h>
#include <norva/wait.h>

#include "vt_internal.h"

namespace
{

enum : int { BLANK_OFF = 0, BLANK_WAIT_NORMAL = 1, BLANK_WAIT_VESA = 2 };

constinit unsigned long vesa_off_jiffies;
constinit int blank_state;
timer_list blank_timer;
constinit bool blank_timer_expired, ignore_poke;
constinit int scrollback_delta;
constinit int want_console = -1;
constinit int last_console;
work_item console_work;
constinit bool switch_started;

constinit DEFINE_SPINLOCK(vt_event_lock);
constinit LIST_HEAD(vt_event_waiters);
constinit DEFINE_WAITQUEUE_HEAD(vt_event_wq);

vt_console *fg_vc()
{
	return vt_console_exists(unsigned(vt_fg_console)) ? vt_consoles[vt_fg_console] : nullptr;
}

bool drv_blank(vt_console *vc, int level, bool mode_switch)
{
	return vc->sw->blank && vc->sw->blank(vc, level, mode_switch);
}

void blank_timer_restart(unsigned long delay)
{
	(void)mod_timer(&blank_timer, jiffies + delay);
}

void vt_blank_timer_fire(timer_list *)
{
	store_once(blank_timer_expired, true);
	vt_console_work_queue();
}

/* The mode change of a switch: text unblanks, graphics blanks. */
void switch_mode_blank(vt_console *vc)
{
	if (vc->display_mode)
		vt_blank(true);
	else
		vt_do_unblank(true);
}

} // namespace

extern "C" {

bool vt_poke_pending;
bool vt_switch_locked;
/* Set by suspend code that does its own console handling: no switch then. */
bool vt_pm_switch_disabled;
int vt_vesa_blank_mode;
int vt_kmsg_redirect;
int (*vt_blank_hook)(int blanking);

void vt_switch_start(void)
{
	if (switch_started)
		return;
	switch_started = true;
	timer_setup(&blank_timer, vt_blank_timer_fire, 0);
	work_init(&console_work, vt_console_work);
	if (vt_consoleblank) {
		blank_state = BLANK_WAIT_NORMAL;
		blank_timer_restart(static_cast<unsigned long>(vt_consoleblank) * HZ);
	}
}

void vt_console_work_queue(void)
{
	if (switch_started)
		(void)schedule_work(&console_work);
}

/*
 * A poke that finds the screen lit, no blank interval, no blank timer
 * pending and no expiry to undo changes nothing, so the console work is
 * not woken for it: a key press then costs no switch to the worker. The
 * flags are read with interrupts off; the work sets them under the
 * console lock, and a blank it starts meanwhile is an explicit one, which
 * ignores pokes anyway.
 */
void vt_poke_queue(void)
{
	if (!load_once(vt_console_blanked) && !load_once(vt_consoleblank) &&
	    !load_once(blank_timer_expired) && !timer_pending(&blank_timer))
		return;
	store_once(vt_poke_pending, true);
	vt_console_work_queue();
}

void vt_poke_blanked(void)
{
	VT_LOCK_CHECK();
	if (switch_started)
		(void)timer_delete(&blank_timer);
	blank_timer_expired = false;
	vt_console *vc = fg_vc();
	if (ignore_poke || !vc || vc->display_mode)
		return;
	if (vt_console_blanked) {
		unblank_screen();
	} else if (vt_consoleblank && switch_started) {
		blank_timer_restart(static_cast<unsigned long>(vt_consoleblank) * HZ);
		blank_state = BLANK_WAIT_NORMAL;
	}
}

void vt_blank(bool entering_graphics)
{
	VT_LOCK_CHECK();
	vt_console *vc = fg_vc();
	if (!vc)
		return;
	if (vt_console_blanked) {
		if (blank_state == BLANK_WAIT_VESA) {
			blank_state = BLANK_OFF;
			(void)drv_blank(vc, vt_vesa_blank_mode + 1, false);
		}
		return;
	}
	if (entering_graphics) {
		vt_hide_cursor(vc);
		if (vc->sw->save_screen)
			vc->sw->save_screen(vc);
		(void)drv_blank(vc, 1, true);
		vt_console_blanked = vt_fg_console + 1;
		blank_state = BLANK_OFF;
		vt_set_origin(vc);
		return;
	}
	blank_state = BLANK_OFF;
	if (vc->display_mode) {
		vt_console_blanked = vt_fg_console + 1;
		return;
	}
	vt_hide_cursor(vc);
	if (switch_started)
		(void)timer_delete_sync(&blank_timer);
	blank_timer_expired = false;
	if (vc->sw->save_screen)
		vc->sw->save_screen(vc);
	bool moved = drv_blank(vc, vesa_off_jiffies ? 1 : vt_vesa_blank_mode + 1, false);
	vt_console_blanked = vt_fg_console + 1;
	if (moved)
		vt_set_origin(vc);
	if (vt_blank_hook && vt_blank_hook(1))
		return;
	if (vesa_off_jiffies && vt_vesa_blank_mode && switch_started) {
		blank_state = BLANK_WAIT_VESA;
		blank_timer_restart(vesa_off_jiffies);
	}
	vt_event_signal(VT_EVENT_BLANK, vt_fg_console, vt_fg_console);
}

void vt_do_unblank(bool leaving_graphics)
{
	VT_LOCK_CHECK();
	ignore_poke = false;
	if (!vt_console_blanked)
		return;
	vt_console *vc = fg_vc();
	if (!vc) {
		pr_warn("unblank_screen: tty %d not allocated ??\n", vt_fg_console + 1);
		return;
	}
	if (vc->display_mode)
		return;
	if (vt_consoleblank && switch_started) {
		blank_timer_restart(static_cast<unsigned long>(vt_consoleblank) * HZ);
		blank_state = BLANK_WAIT_NORMAL;
	}
	vt_console_blanked = 0;
	if (drv_blank(vc, 0, leaving_graphics))
		vt_draw_region(vc, vc->origin, vc->screenbuf_size / 2);
	if (vt_blank_hook)
		(void)vt_blank_hook(0);
	vt_drv_set_palette(vc);
	vt_set_cursor(vc);
	vt_event_signal(VT_EVENT_UNBLANK, vt_fg_console, vt_fg_console);
	(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
}

void unblank_screen(void)
{
	vt_do_unblank(false);
}

void vt_blank_now(void)
{
	VT_LOCK_CHECK();
	vt_blank(false);
	ignore_poke = true;
}

int vt_blanked_console(void)
{
	return vt_console_blanked;
}

void vt_set_blank_minutes(unsigned minutes)
{
	vt_consoleblank = int(minutes * 60);
}

void vt_set_powerdown_minutes(unsigned minutes)
{
	vesa_off_jiffies = static_cast<unsigned long>(minutes) * 60 * HZ;
}

void vt_set_vesa_blank_mode(unsigned mode)
{
	vt_vesa_blank_mode = mode <= 3 ? int(mode) : 0;
}

void vt_console_work(work_item *)
{
	console_lock_acquire();
	int want = want_console;
	want_console = -1;
	if (want >= 0 && want != vt_fg_console && vt_console_exists(unsigned(want))) {
		if (vt_console *vc = fg_vc())
			vt_hide_cursor(vc);
		vt_change_console(vt_consoles[want]);
	}
	if (load_once(vt_poke_pending)) {
		store_once(vt_poke_pending, false);
		vt_poke_blanked();
	}
	if (int delta = load_once(scrollback_delta)) {
		store_once(scrollback_delta, 0);
		vt_selection_clear();
		vt_console *vc = fg_vc();
		if (vc && !vc->display_mode && vc->sw->scrolldelta)
			vc->sw->scrolldelta(vc, delta);
	}
	if (load_once(blank_timer_expired)) {
		vt_blank(false);
		store_once(blank_timer_expired, false);
	}
	if (vt_console *vc = fg_vc())
		(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
	console_unlock_flush();
}

int vt_set_foreground(unsigned n)
{
	vt_console *vc = fg_vc();
	if (!vt_console_exists(n) || vt_switch_locked ||
	    (vc && vc->display_mode && !vc->switch_mode.mode))
		return -EINVAL;
	store_once(want_console, int(n));
	vt_console_work_queue();
	return 0;
}

void vt_switch_last(void)
{
	(void)vt_set_foreground(unsigned(last_console));
}

int vt_wanted_console(void)
{
	return load_once(want_console);
}

void vt_change_console(vt_console *next)
{
	VT_LOCK_CHECK();
	if (!next || next->num == vt_fg_console || vt_switch_locked)
		return;
	vt_console *vc = fg_vc();
	if (vc && vc->switch_mode.mode) {
		vc->pending_switch = next->num;
		if (!signal_kill_pid(static_cast<pid *>(vc->switch_pid),
				     vc->switch_mode.release_signal, 1))
			return;
		/* The controlling process is gone: back to automatic control. */
		vt_reset_control(vc);
	}
	if (vc && vc->display_mode)
		return;
	vt_complete_switch(next);
}

void vt_complete_switch(vt_console *next)
{
	VT_LOCK_CHECK();
	int old = vt_fg_console;
	vt_console *prev = fg_vc();
	u8 old_mode = prev ? prev->display_mode : 0;
	last_console = old;
	vt_screen_redraw(next, true);
	if (old_mode != next->display_mode)
		switch_mode_blank(next);
	if (next->switch_mode.mode) {
		if (signal_kill_pid(static_cast<pid *>(next->switch_pid),
				    next->switch_mode.acquire_signal, 1)) {
			vt_reset_control(next);
			if (old_mode != next->display_mode)
				switch_mode_blank(next);
		}
	}
	vt_event_signal(VT_EVENT_SWITCH, old, next->num);
}

int vt_release_display(vt_console *vc, unsigned long arg)
{
	VT_LOCK_CHECK();
	if (!vc->switch_mode.mode)
		return -EINVAL;
	if (vc->pending_switch >= 0) {
		int target = vc->pending_switch;
		vc->pending_switch = -1;
		if (!arg)
			return 0;
		if (int err = vt_console_alloc(unsigned(target)))
			return err;
		vt_complete_switch(vt_consoles[target]);
		return 0;
	}
	return arg == 2 ? 0 : -EINVAL;
}

void vt_reset_control(vt_console *vc)
{
	vc->display_mode = 0;
	kbd_reset_unicode(vc->num);
	vc->switch_mode = {};
	put_pid(static_cast<pid *>(vc->switch_pid));
	vc->switch_pid = nullptr;
	vc->pending_switch = -1;
	for (unsigned i = 0; i < 16; i++) {
		vc->palette[i * 3] = vt_default_red[i];
		vc->palette[i * 3 + 1] = vt_default_grn[i];
		vc->palette[i * 3 + 2] = vt_default_blu[i];
	}
	if (vc->display_fg && *vc->display_fg == vc)
		vt_drv_set_palette(vc);
}

void vt_event_signal(unsigned event, int old, int next)
{
	bool woke = false;
	{
		spin_guard_irqsave g(&vt_event_lock);
		vt_event_waiter *w;
		list_for_each_entry(w, &vt_event_waiters, link)
		{
			if (!(w->event.event & event))
				continue;
			w->event.event = event;
			w->event.old = u32(old + 1);
			w->event.next = u32(next + 1);
			w->done = true;
			woke = true;
		}
	}
	if (woke)
		wake_up_all(&vt_event_wq);
}

void vt_event_queue(vt_event_waiter *w)
{
	w->done = false;
	spin_guard_irqsave g(&vt_event_lock);
	list_add_tail(&w->link, &vt_event_waiters);
}

void vt_event_dequeue(vt_event_waiter *w)
{
	spin_guard_irqsave g(&vt_event_lock);
	list_del(&w->link);
}

int vt_event_sleep(vt_event_waiter *w)
{
	wait_entry entry;
	init_wait_entry(&entry, 0);
	int ret = 0;
	for (;;) {
		prepare_to_wait(&vt_event_wq, &entry, TASK_INTERRUPTIBLE);
		if (load_once(w->done))
			break;
		if (signal_pending_check(get_current())) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(&vt_event_wq, &entry);
	return ret;
}

int vt_event_wait(vt_event_waiter *w)
{
	vt_event_queue(w);
	int ret = vt_event_sleep(w);
	vt_event_dequeue(w);
	return ret;
}

int vt_wait_active(unsigned n)
{
	for (;;) {
		vt_event_waiter w = {};
		w.event.event = VT_EVENT_SWITCH;
		vt_event_queue(&w);
		if (n == unsigned(load_once(vt_fg_console)) + 1) {
			vt_event_dequeue(&w);
			return 0;
		}
		int ret = vt_event_sleep(&w);
		vt_event_dequeue(&w);
		if (ret)
			return ret;
		if (w.event.next == n)
			return 0;
	}
}

void vt_scroll_back(vt_console *vc)
{
	vt_scroll_front(vc, -int(vc->rows / 2));
}

void vt_scroll_front(vt_console *vc, int lines)
{
	if (!lines)
		lines = int(vc->rows / 2);
	scrollback_delta += lines;
	vt_console_work_queue();
}

int vt_pm_switch_console(unsigned n, bool allocate)
{
	if (vt_pm_switch_disabled)
		return 0;
	int prev;
	console_lock_acquire();
	prev = vt_fg_console;
	if (allocate && vt_console_alloc(n)) {
		console_unlock_flush();
		return -ENOSPC;
	}
	if (vt_set_foreground(n)) {
		console_unlock_flush();
		return -EIO;
	}
	console_unlock_flush();
	if (vt_wait_active(n + 1))
		return -EINTR;
	return prev;
}

int vt_kmsg_console_swap(int n)
{
	if (n == -1)
		return vt_kmsg_redirect;
	int prev = vt_kmsg_redirect;
	vt_kmsg_redirect = n;
	return prev;
}

} // extern "C"
