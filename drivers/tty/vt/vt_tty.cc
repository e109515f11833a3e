/*
 * The console tty driver "tty" (tty1 to tty63 over the virtual consoles,
 * tty0 for the foreground one) and the two start-up steps: the early
 * console start from the main start routine, which brings up console 0
 * on the default console driver, and the tty start, which adds tty0, the
 * screen devices and the driver.
 */
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/panic.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/refcount.h>
#include <norva/sprintf.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/wait.h>

#include <asm/thread_info.h>

#include "vt_keyboard.h"

namespace
{

constexpr unsigned VT_WRITE_ROOM = 32768;
constexpr int VT_INSTALL_BUSY = -512;

vt_console *vc_of(tty *t)
{
	return static_cast<vt_console *>(t->driver_data);
}

int vt_tty_install(tty_driver *d, tty *t)
{
	unsigned n = unsigned(t->index);
	console_lock_acquire();
	int err = vt_console_alloc(n);
	if (err) {
		console_unlock_flush();
		return err;
	}
	vt_console *vc = vt_consoles[n];
	if (vc->port.itty) {
		console_unlock_flush();
		return VT_INSTALL_BUSY;
	}
	err = tty_standard_install(d, t);
	if (err) {
		console_unlock_flush();
		return err;
	}
	t->port = &vc->port;
	t->driver_data = vc;
	refcount_inc(&vc->port.ref);
	if (!t->winsize.ws_row && !t->winsize.ws_col) {
		t->winsize.ws_row = u16(vc->rows);
		t->winsize.ws_col = u16(vc->cols);
	}
	if (vc->utf8)
		t->termios.c_iflag |= IUTF8;
	else
		t->termios.c_iflag &= ~IUTF8;
	console_unlock_flush();
	return 0;
}

int vt_tty_open(tty *, file *)
{
	return 0;
}

void vt_tty_close(tty *, file *) {}

void vt_tty_shutdown(tty *t)
{
	console_lock_acquire();
	t->driver_data = nullptr;
	console_unlock_flush();
}

void vt_tty_cleanup(tty *t)
{
	tty_port_put(t->port);
}

void set_cursor_locked(tty *t)
{
	console_lock_acquire();
	vt_console *vc = vc_of(t);
	if (vc && vt_console_exists(vc->num) && vt_consoles[vc->num] == vc)
		vt_set_cursor(vc);
	console_unlock_flush();
}

ssize_t vt_tty_write(tty *t, const u8 *buf, size_t count)
{
	return vt_write_cursor(t, buf, int(count), true);
}

int vt_tty_put_char(tty *t, u8 ch)
{
	return con_write(t, &ch, 1);
}

void vt_tty_flush_chars(tty *t)
{
	if (u32(preempt_count()) & (PCOUNT_HARDIRQ_MASK | PCOUNT_SOFTIRQ | PCOUNT_NMI))
		return;
	set_cursor_locked(t);
}

unsigned vt_tty_write_room(tty *t)
{
	return t->stopped ? 0 : VT_WRITE_ROOM;
}

void vt_tty_throttle(tty *) {}

void vt_tty_unthrottle(tty *t)
{
	if (vt_console *vc = vc_of(t))
		wake_up_all(&vc->paste_wait);
}

void vt_tty_stop(tty *t)
{
	kbd_scroll_lock_set(unsigned(t->index));
}

void vt_tty_start(tty *t)
{
	kbd_scroll_lock_clear(unsigned(t->index));
}

int vt_tty_ldisc_ok(tty *, int ldisc)
{
	return ldisc == N_TTY ? 0 : -EINVAL;
}

int vt_tty_resize(tty *t, const tty_winsize *ws)
{
	console_lock_acquire();
	vt_console *vc = vc_of(t);
	int err = vc ? vt_console_do_resize(t, vc, ws->ws_col, ws->ws_row, true) : -ENXIO;
	console_unlock_flush();
	return err;
}

const tty_driver_ops vt_tty_ops = {
    .lookup = nullptr,
    .install = vt_tty_install,
    .remove = nullptr,
    .open = vt_tty_open,
    .close = vt_tty_close,
    .shutdown = vt_tty_shutdown,
    .cleanup = vt_tty_cleanup,
    .write = vt_tty_write,
    .put_char = vt_tty_put_char,
    .flush_chars = vt_tty_flush_chars,
    .write_room = vt_tty_write_room,
    .chars_in_buffer = nullptr,
    .ioctl = vt_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = nullptr,
    .throttle = vt_tty_throttle,
    .unthrottle = vt_tty_unthrottle,
    .stop = vt_tty_stop,
    .start = vt_tty_start,
    .hangup = nullptr,
    .break_ctl = nullptr,
    .flush_buffer = nullptr,
    .ldisc_ok = vt_tty_ldisc_ok,
    .set_ldisc = nullptr,
    .wait_until_sent = nullptr,
    .send_xchar = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .resize = vt_tty_resize,
    .get_icount = nullptr,
    .get_serial = nullptr,
    .set_serial = nullptr,
    .show_fdinfo = nullptr,
    .proc_show = nullptr,
};

ssize_t tty0_active_show(device *, device_attr_file *, char *buf)
{
	return KLIBC(snprintf)(buf, 4096, "tty%d\n", vt_fg_console + 1);
}

const device_attr_file tty0_active_attr = {{"active", 0444}, tty0_active_show, nullptr};
sysfs_attribute *tty0_attrs[] = {const_cast<sysfs_attribute *>(&tty0_active_attr.attr), nullptr};
const sysfs_attribute_group tty0_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .bin_size_of = nullptr,
    .attrs = tty0_attrs,
    .bin_attrs = nullptr,
};
const sysfs_attribute_group *const tty0_groups[] = {&tty0_group, nullptr};

/* The target of kernel messages: the chosen console when one is set, else the foreground. */
vt_console *kmsg_target()
{
	int n = vt_kmsg_redirect - 1;
	if (n >= 0 && vt_console_exists(unsigned(n)))
		return vt_consoles[n];
	return vt_console_exists(unsigned(vt_fg_console)) ? vt_consoles[vt_fg_console] : nullptr;
}

constinit DEFINE_SPINLOCK(kmsg_lock);

bool kmsg_control(u8 c)
{
	return c == '\b' || c == '\n' || c == '\r';
}

void kmsg_flush_run(vt_console *vc, const u16 *start, unsigned count, unsigned x)
{
	if (count && vt_should_update(vc))
		vt_drv_putcs(vc, start, count, vc->state.y, x);
}

/*
 * The rows that writing text from the cursor scrolls the region up by: its
 * line feeds (new lines, and pending wraps before a stored byte) beyond
 * those that only move the cursor down to the region's last row, at most
 * the rows between the region's top and the cursor. Scrolling them in one
 * move before the text is drawn leaves the screen as line-by-line
 * scrolling would: the text lands on the rows the cursor then reaches
 * without scrolling. A cursor outside the region scrolls nothing here.
 */
unsigned kmsg_scroll_rows(const vt_console *vc, const u8 *text, unsigned len)
{
	unsigned y = vc->state.y;
	if (y < vc->top || y >= vc->bottom)
		return 0;
	unsigned cols = vc->cols, x = vc->state.x, feeds = 0;
	bool wrap = vc->need_wrap;
	unsigned i = 0;
	while (i < len) {
		/* A run of bytes stored as glyphs: one row per cols cells. */
		unsigned start = i;
		while (i < len && text[i] > '\r')
			i++;
		unsigned n = i - start;
		if (i < len && !kmsg_control(text[i])) {
			n++;
			i++;
		}
		if (n) {
			if (wrap) {
				feeds++;
				x = 0;
			}
			unsigned last = x + n - 1;
			feeds += last / cols;
			x = last % cols;
			wrap = x == cols - 1;
			if (!wrap)
				x++;
			continue;
		}
		u8 c = text[i++];
		if (c == '\b') {
			if (x) {
				x--;
				wrap = false;
			}
			continue;
		}
		feeds += c == '\n';
		x = 0;
		wrap = false;
	}
	unsigned down = vc->bottom - 1 - y;
	if (feeds <= down)
		return 0;
	unsigned rows = feeds - down;
	return rows < y - vc->top ? rows : y - vc->top;
}

} // namespace

extern "C" {

tty_driver *vt_tty_driver;

void vt_kmsg_write(console *, const char *text, unsigned len)
{
	spin_guard_irqsave g(&kmsg_lock);
	vt_console *vc = kmsg_target();
	if (!vt_console_exists(unsigned(vt_fg_console)) || !vc || vc->display_mode)
		return;
	if (vc->num == vt_fg_console)
		vt_hide_cursor(vc);
	/* The rows this text scrolls by move at once, not one line feed at a time. */
	if (unsigned rows = kmsg_scroll_rows(vc, reinterpret_cast<const u8 *>(text), len)) {
		vt_scroll(vc, vc->top, vc->bottom, VT_SCROLL_UP, rows);
		vc->state.y -= rows;
		vc->pos -= rows * vc->cols;
	}
	const u16 *start = vc->pos;
	unsigned start_x = vc->state.x, count = 0;
	bool listening = vt_notify_listening();
	for (unsigned i = 0; i < len; i++) {
		u8 c = u8(text[i]);
		if (kmsg_control(c) || vc->need_wrap) {
			kmsg_flush_run(vc, start, count, start_x);
			count = 0;
			if (c == '\b') {
				vt_backspace(vc);
			} else {
				if (c != '\r')
					vt_line_feed(vc);
				vt_carriage_return(vc);
			}
			start = vc->pos;
			start_x = vc->state.x;
			if (c == '\b' || c == '\n' || c == '\r')
				continue;
		}
		/*
		 * A run of ordinary bytes up to the row's end, stored in one pass. The
		 * cursor was hidden above, so no cell of the run holds a software cursor.
		 */
		unsigned room = vc->cols - vc->state.x;
		const u8 *bytes = reinterpret_cast<const u8 *>(text + i);
		unsigned n = 1;
		while (n < room && i + n < len && !kmsg_control(bytes[n]))
			n++;
		u16 attr = u16(vc->attr << 8);
		u16 *p = vc->pos;
		for (unsigned k = 0; k < n; k++)
			p[k] = u16(attr | bytes[k]);
		if (u32 *uni = vc->uni_lines ? vc->uni_lines[vc->state.y] + vc->state.x : nullptr)
			for (unsigned k = 0; k < n; k++)
				uni[k] = bytes[k];
		if (listening)
			for (unsigned k = 0; k < n; k++)
				(void)vt_notify(vc, VT_NOTIFY_WRITE, bytes[k]);
		count += n;
		i += n - 1;
		if (n == room) {
			vc->pos += n - 1;
			vc->state.x += n - 1;
			vc->need_wrap = true;
		} else {
			vc->pos += n;
			vc->state.x += n;
		}
	}
	kmsg_flush_run(vc, start, count, start_x);
	vt_set_cursor(vc);
	(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
}

void *vt_kmsg_device(console *, int *index)
{
	*index = *index ? *index - 1 : vt_fg_console;
	return vt_tty_driver;
}

int vt_kmsg_setup(console *con, char *)
{
	return con->index < int(VT_CONSOLES) ? 0 : -EINVAL;
}

void vt_kmsg_unblank(console *)
{
	unblank_screen();
}

console vt_kmsg_console = {
    .name = "tty",
    .write = vt_kmsg_write,
    .setup = vt_kmsg_setup,
    .device = vt_kmsg_device,
    .unblank = vt_kmsg_unblank,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

int vt_start_console(void)
{
	kbd_tables_init();
	console_lock_acquire();
	vt_switch_start();
	if (!vt_default_driver)
		vt_default_driver = &dummy_con;
	const char *desc = vt_default_driver->startup();
	if (!desc) {
		vt_fg_console = 0;
		console_unlock_flush();
		return 0;
	}
	(void)vt_driver_register_startup(vt_default_driver, desc);
	for (const console_switch_ops *&m : vt_driver_map)
		m = vt_default_driver;
	int err = vt_console_alloc(0);
	if (err) {
		console_unlock_flush();
		return err;
	}
	vt_console *vc = vt_consoles[0];
	vt_fg_console = 0;
	vt_display_fg = vc;
	vt_set_origin(vc);
	if (vc->sw->save_screen)
		vc->sw->save_screen(vc);
	vt_goto_xy(vc, int(vc->state.x), int(vc->state.y));
	vt_erase_display(vc, 0);
	vt_screen_redraw(vc, false);
	printk(KERN_INFO "Console: %s %s %ux%u\n", vc->can_do_color ? "colour" : "mono", desc,
	       vc->cols, vc->rows);
	console_unlock_flush();
	(void)console_register(&vt_kmsg_console);
	return 0;
}

void vt_start_tty(const file_ops *tty0_ops)
{
	static cdev tty0_cdev;
	cdev_init(&tty0_cdev, tty0_ops);
	if (cdev_add(&tty0_cdev, dev_make(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(dev_make(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	(void)device_create_with_groups(&tty_device_class, nullptr, dev_make(TTY_MAJOR, 0), nullptr,
					tty0_groups, "tty0");
	vcs_start();
	(void)vt_console_class_start();
	tty_driver *d = __tty_alloc_driver(VT_CONSOLES, nullptr,
					   TTY_DRIVER_CLEAN_INPUT | TTY_DRIVER_FRESH_SETTINGS);
	if (is_error_ptr(d))
		panic("Couldn't allocate console driver\n");
	d->driver_name = "vtty";
	d->name = "tty";
	d->name_base = 1;
	d->major = TTY_MAJOR;
	d->minor_start = 1;
	d->type = TTY_DRIVER_TYPE_CONSOLE;
	d->init_termios = tty_std_termios;
	if (vt_default_utf8)
		d->init_termios.c_iflag |= IUTF8;
	d->ops = &vt_tty_ops;
	if (tty_register_driver(d))
		panic("Couldn't register console driver\n");
	vt_tty_driver = d;
	kbd_start_up();
	console_lock_acquire();
	vt_unimap_put_all_default();
	console_unlock_flush();
}

} // extern "C"

console_initcall(vt_start_console);
