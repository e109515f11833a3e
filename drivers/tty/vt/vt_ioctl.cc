/*
 * The requests of a console tty: keyboard, display mode, fonts, maps and
 * colours, console switching and resizing, and the multiplexed request
 * with its sub-codes (selection, paste, blanking, kernel-message console).
 * Unknown requests go back to the tty layer.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/jiffies.h>
#include <norva/pid.h>
#include <norva/refcount.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "vt_internal.h"

namespace
{

// Decodes the requests made on a console tty and passes the work to the keyboard, font, map,
// selection and switching code. vt_tty_ioctl finds the console, works out the caller's permission
// once and handles display, font, map and colour requests; what it does not know goes to
// keyboard_request and, if that answers NOT_MINE, to switching_request, whose NOT_MINE goes back
// to the caller. The handlers here copy user records into local variables, check them, and hold
// the console lock only around console state, with their user copies outside it. Console numbers
// in switching requests count from one, while the code's own count from zero.
constexpr int NOT_MINE = -515;
// Tones are requested as a divider of this clock rate: 1193 gives 1193182 / 1193 = 1000 Hz.
constexpr unsigned PIT_HZ = 1193182;
constexpr unsigned FONT_MAX_GLYPHS = 512, FONT_MAX_WIDTH = 64, FONT_MAX_PITCH = 128,
		   FONT_STD_PITCH = 32;

// The field order and size are shared with user programs, so the assertion below guards the
// layout.
struct vt_mode_record {
	u8 mode, waitv;
	s16 relsig, acqsig, frsig;
};
static_assert(sizeof(vt_mode_record) == 8);

// active counts from one. In state, bit n + 1 stands for console n.
struct vt_state_record {
	u16 active, signal, state;
};

struct vt_sizes_record {
	u16 rows, cols, scroll;
};

// A zero means the value was not given; resize_extended fills it in from the others or leaves it
// alone.
struct vt_consize_record {
	u16 rows, cols, vlin, clin, vcol, ccol;
};

struct vt_setactivate_record {
	u32 console;
	vt_mode_record mode;
};
static_assert(sizeof(vt_setactivate_record) == 12);

struct kbentry_record {
	u8 table, index;
	u16 value;
};

// Works in both directions: the sizes are the caller's limits on input and the font's real values
// on output. data is a user address held in 32 bits.
struct font_op_record {
	u32 op, flags, width, height, charcount;
	u32 data;
};
static_assert(sizeof(font_op_record) == 24);

struct unimapdesc_record {
	u16 count, unused;
	u32 entries;
};

struct size_cursor_record {
	u16 rows, cols, cursor_row, cursor_col;
};

/* Whether t is the caller's controlling terminal. */
bool controls(const tty *t)
{
	const signal_state *sig = get_current()->signal;
	return sig && sig->ctty == t;
}

void *uptr(unsigned long arg)
{
	return reinterpret_cast<void *>(arg);
}

// _copy_to_user returns the number of bytes it could not copy, so any remainder becomes -EFAULT.
int copy_out(unsigned long arg, const void *from, size_t n)
{
	return _copy_to_user(uptr(arg), from, n) ? -EFAULT : 0;
}

int copy_in(void *to, unsigned long arg, size_t n)
{
	return _copy_from_user(to, uptr(arg), n) ? -EFAULT : 0;
}

int put_u8(unsigned long arg, u8 v)
{
	return copy_out(arg, &v, 1);
}

int put_u32(unsigned long arg, u32 v)
{
	return copy_out(arg, &v, 4);
}

/* Copies a NUL-terminated string of at most size bytes (the NUL included). */
int copy_string_in(char *to, unsigned long arg, size_t size)
{
	// Reads byte by byte so that nothing after the NUL is touched; the string may end just before
	// unmapped memory.
	for (size_t i = 0; i < size; i++) {
		if (copy_in(&to[i], arg + i, 1))
			return -EFAULT;
		if (!to[i])
			return 0;
	}
	// A string that is too long is cut, not refused: with a size of 32, 31 characters remain.
	to[size - 1] = '\0';
	return 0;
}

// An existing console holds one reference to itself, so a count above one means somebody else is
// using it.
bool console_in_use(unsigned n)
{
	return vt_console_exists(n) && refcount_read(&vt_consoles[n]->port.ref) > 1;
}

// Beyond being open, a console must be kept while it is on screen or holds the selection.
bool console_busy(unsigned n)
{
	return console_in_use(n) || int(n) == vt_fg_console ||
	       (vt_console_exists(n) && vt_selection_owner(vt_consoles[n]));
}

/* Frees console n when it is not busy (console lock held); its record goes with the lock out. */
vt_console *console_release(unsigned n)
{
	// Console 0 is never freed. Null tells the caller there is nothing to put.
	if (!n || console_busy(n))
		return nullptr;
	return vt_console_free(n);
}

// Accepts null, so the result of console_release can be passed on unchecked. Call it after the
// console lock is released.
void console_put(vt_console *vc)
{
	if (vc)
		tty_port_put(&vc->port);
}

/* The request's keyboard mode codes and the keyboard's own. */
constexpr u8 MODE_TO_USER[5] = {1, 2, 0, 3, 4};
// The two tables must stay inverses of each other. This one is indexed by the request's code, so
// its callers must first refuse anything above 4.
constexpr u8 MODE_FROM_USER[5] = {KBD_MODE_RAW, KBD_MODE_XLATE, KBD_MODE_MEDIUMRAW,
				  KBD_MODE_UNICODE, KBD_MODE_OFF};

// Call with the console lock held. The calling process becomes the one that handles switches, with
// its pid reference replacing the previous one, and any switch still pending is dropped. The
// forced signal is stored as zero whatever the request says.
void switch_mode_set(vt_console *vc, const vt_mode_record &m)
{
	vc->switch_mode.mode = m.mode;
	vc->switch_mode.waiting = m.waitv;
	vc->switch_mode.release_signal = m.relsig;
	vc->switch_mode.acquire_signal = m.acqsig;
	vc->switch_mode.forced_signal = 0;
	put_pid(static_cast<pid *>(vc->switch_pid));
	vc->switch_pid = get_task_pid(get_current(), PIDTYPE_PID);
	vc->pending_switch = -1;
}

int set_display_mode(vt_console *vc, unsigned long arg)
{
	// Codes 2 and 3 are accepted as other ways of asking for mode 0.
	if (arg == 2 || arg == 3)
		arg = 0;
	else if (arg > 1)
		return -EINVAL;
	console_lock_acquire();
	if (vc->display_mode != arg) {
		vc->display_mode = u8(arg);
		// Only the foreground console is on screen; for the others the mode is just recorded.
		if (vc->num == vt_fg_console) {
			if (arg)
				vt_blank(true);
			else
				vt_do_unblank(true);
		}
	}
	console_unlock_flush();
	return 0;
}

int font_set(vt_console *vc, font_op_record &op)
{
	// Operation 4 packs glyphs at their own height, while operation 0 uses 32 rows for each. For
	// 256 glyphs of 8x16 that is 4096 bytes against 8192.
	unsigned vpitch = op.op == 4 ? op.height : FONT_STD_PITCH;
	if (!op.data || op.charcount > FONT_MAX_GLYPHS || !op.width || op.width > FONT_MAX_WIDTH ||
	    !op.height || op.height > vpitch || vpitch > FONT_MAX_PITCH)
		return -EINVAL;
	vt_font font = {op.width, op.height, op.charcount, nullptr};
	/* The data is sized at the pitch the driver will read it with. */
	size_t size = vt_font_data_size(&font, vpitch);
	if (size > VT_MAX_SCREEN_BYTES)
		return -ENOSPC;
	// A font with no glyphs has size zero; asking for one byte still gives a real pointer.
	font.data = static_cast<u8 *>(kvmalloc(size ? size : 1, GFP_KERNEL));
	if (!font.data)
		return -ENOMEM;
	int err = copy_in(font.data, op.data, size);
	if (!err) {
		console_lock_acquire();
		// font_op tested this without the lock, and the mode may have changed while the data was
		// being copied.
		if (vc->display_mode)
			err = -EINVAL;
		else if (!vc->sw->font_set)
			err = -ENOSYS;
		else {
			// The cursor is taken off the screen while glyphs are replaced and put back even when
			// the driver fails.
			vt_hide_cursor(vc);
			err = vc->sw->font_set(vc, &font, vpitch, op.flags);
			vt_set_cursor(vc);
		}
		console_unlock_flush();
	}
	kvfree(font.data);
	return err;
}

int font_get(vt_console *vc, font_op_record &op)
{
	unsigned vpitch = FONT_STD_PITCH;
	if (op.op == 5) {
		if (op.height > FONT_MAX_PITCH)
			return -EINVAL;
		vpitch = op.height;
	}
	vt_font font = {};
	size_t max = 0;
	if (op.data) {
		// The font's size is unknown until the driver answers, so the buffer fits the largest one
		// allowed: 512 glyphs of 8 bytes by 32 rows is 131072 bytes.
		vt_font biggest = {FONT_MAX_WIDTH, 0, FONT_MAX_GLYPHS, nullptr};
		max = vt_font_data_size(&biggest, vpitch ? vpitch : 1);
		font.data = static_cast<u8 *>(kvmalloc(max, GFP_KERNEL));
		if (!font.data)
			return -ENOMEM;
	}
	console_lock_acquire();
	int err;
	if (vc->display_mode)
		err = -EINVAL;
	else if (!vc->sw->font_get)
		err = -ENOSYS;
	else
		err = vc->sw->font_get(vc, &font, vpitch);
	console_unlock_flush();
	if (!err) {
		// The caller's sizes are its limits. Without a data pointer only the measurements are
		// wanted, so the glyph count is not checked.
		if (op.data && font.glyphs > op.charcount)
			err = -ENOSPC;
		else if (font.width > op.width || font.height > op.height)
			err = -ENOSPC;
	}
	if (!err) {
		op.width = font.width;
		op.height = font.height;
		op.charcount = font.glyphs;
		if (op.data) {
			size_t n = vt_font_data_size(&font, vpitch);
			// The copy is bounded by the allocation, whatever sizes the driver reported.
			err = copy_out(op.data, font.data, n < max ? n : max);
		}
	}
	kvfree(font.data);
	return err;
}

// data is an optional font name here, not glyphs; without it the driver receives a null name. Only
// width and height are reported back.
int font_default(vt_console *vc, font_op_record &op)
{
	char name[32];
	const char *use = nullptr;
	if (op.data) {
		if (copy_string_in(name, op.data, sizeof(name)))
			return -EFAULT;
		use = name;
	}
	vt_font font = {};
	console_lock_acquire();
	int err;
	if (vc->display_mode)
		err = -EINVAL;
	else if (!vc->sw->font_default)
		err = -ENOSYS;
	else
		err = vc->sw->font_default(vc, &font, use);
	console_unlock_flush();
	if (!err) {
		op.width = font.width;
		op.height = font.height;
	}
	return err;
}

int font_op(vt_console *vc, unsigned long arg, bool perm)
{
	font_op_record op;
	if (copy_in(&op, arg, sizeof(op)))
		return -EFAULT;
	// An early refusal before any allocation; the handlers repeat the test under the lock.
	if (vc->display_mode)
		return -EINVAL;
	// Operation 1 is the only one open to callers without permission.
	if (op.op != 1 && !perm)
		return -EPERM;
	int err;
	switch (op.op) {
	case 0:
	case 4:
		err = font_set(vc, op);
		break;
	case 1:
	case 5:
		err = font_get(vc, op);
		break;
	case 2:
		err = font_default(vc, op);
		break;
	case 3:
		err = -EINVAL;
		break;
	default:
		err = -ENOSYS;
		break;
	}
	// Returns the record so that the caller sees the sizes the handler filled in.
	if (!err && copy_out(arg, &op, sizeof(op)))
		err = -EFAULT;
	return err;
}

int unimap_get(vt_console *vc, unsigned long arg)
{
	unimapdesc_record d;
	if (copy_in(&d, arg, sizeof(d)))
		return -EFAULT;
	vt_unipair *list = nullptr;
	// A count of zero is a valid way to ask only how many entries there are.
	if (d.count) {
		list =
		    static_cast<vt_unipair *>(kvmalloc(d.count * sizeof(vt_unipair), GFP_KERNEL));
		if (!list)
			return -ENOMEM;
	}
	unsigned total = 0;
	console_lock_acquire();
	int err = vt_unimap_get(vc, d.count, &total, list);
	console_unlock_flush();
	// The total can exceed the caller's room: with 300 entries and room for 256, 256 are copied
	// and 300 is reported.
	unsigned n = total < d.count ? total : d.count;
	if (n && copy_out(d.entries, list, n * sizeof(vt_unipair)))
		err = -EFAULT;
	// count is the first field of the record, so writing two bytes at arg updates just that. It is
	// written even after an error, which lets the caller retry with enough room.
	u16 t16 = u16(total);
	if (copy_out(arg, &t16, sizeof(t16)))
		err = -EFAULT;
	kvfree(list);
	return err;
}

int unimap_set(vt_console *vc, unsigned long arg)
{
	unimapdesc_record d;
	if (copy_in(&d, arg, sizeof(d)))
		return -EFAULT;
	// An empty list leaves the present map as it is.
	if (!d.count)
		return 0;
	auto *list = static_cast<vt_unipair *>(kvmalloc(d.count * sizeof(vt_unipair), GFP_KERNEL));
	if (!list)
		return -ENOMEM;
	int err = copy_in(list, d.entries, d.count * sizeof(vt_unipair));
	if (!err) {
		console_lock_acquire();
		err = vt_unimap_set(vc, d.count, list);
		console_unlock_flush();
	}
	kvfree(list);
	return err;
}

int colour_map_set(unsigned long arg)
{
	u8 map[48];
	if (copy_in(map, arg, sizeof(map)))
		return -EFAULT;
	console_lock_acquire();
	// The map is 16 triples of red, green and blue, so colour 3 sits at bytes 9, 10 and 11.
	for (unsigned i = 0; i < 16; i++) {
		vt_default_red[i] = map[i * 3];
		vt_default_grn[i] = map[i * 3 + 1];
		vt_default_blu[i] = map[i * 3 + 2];
	}
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		vt_console *vc = vt_consoles[n];
		if (!vc)
			continue;
		// Existing consoles lose any palette of their own. Only visible ones need the driver now.
		memcpy(vc->palette, map, sizeof(map));
		if (vt_console_is_visible(vc))
			vt_drv_set_palette(vc);
	}
	console_unlock_flush();
	return 0;
}

// The lock is released between consoles, and the first failure stops the loop, leaving earlier
// consoles at the new size.
int resize_all(unsigned cols, unsigned rows)
{
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		console_lock_acquire();
		int err = vt_console_exists(n) ? vt_console_resize(vt_consoles[n], cols, rows) : 0;
		console_unlock_flush();
		if (err)
			return err;
	}
	return 0;
}

int resize_extended(vt_console *vc, unsigned long arg)
{
	vt_consize_record r;
	if (copy_in(&r, arg, sizeof(r)))
		return -EFAULT;
	// With no screen height given, this console's present one is used.
	if (!r.vlin)
		r.vlin = u16(vc->scan_lines);
	// Rows follow from the screen height and cell height: 400 / 16 = 25. If the caller also gave
	// rows, they must agree; any remainder is dropped.
	if (r.clin) {
		if (r.rows) {
			if (r.rows != r.vlin / r.clin)
				return -EINVAL;
		} else {
			r.rows = u16(r.vlin / r.clin);
		}
	}
	// Columns are worked out the same way, 640 / 8 = 80, but only when both widths are given.
	if (r.vcol && r.ccol) {
		if (r.cols) {
			if (r.cols != r.vcol / r.ccol)
				return -EINVAL;
		} else {
			r.cols = u16(r.vcol / r.ccol);
		}
	}
	if (r.clin > 32)
		return -EINVAL;
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		console_lock_acquire();
		if (!vt_console_exists(n)) {
			console_unlock_flush();
			continue;
		}
		vt_console *c = vt_consoles[n];
		// Kept so that a failed resize does not leave the console with measurements it never took
		// on.
		u32 save_lines = c->scan_lines, save_height = c->cell_height;
		if (r.vlin)
			c->scan_lines = r.vlin;
		if (r.clin)
			c->cell_height = r.clin;
		int err = vt_console_resize(c, r.cols, r.rows);
		if (err) {
			c->scan_lines = save_lines;
			c->cell_height = save_height;
		}
		console_unlock_flush();
		if (err)
			return err;
	}
	return 0;
}

// Zero frees every idle console, and any other value names one, counting from one. A busy console
// is skipped in the first case and gives -EBUSY in the second.
int free_consoles(unsigned long arg)
{
	if (arg > VT_CONSOLES)
		return -ENXIO;
	if (!arg) {
		/* Every console but the first that is not busy. */
		for (unsigned n = 1; n < VT_CONSOLES; n++) {
			console_lock_acquire();
			vt_console *vc = console_release(n);
			console_unlock_flush();
			console_put(vc);
		}
		return 0;
	}
	unsigned n = unsigned(arg - 1);
	console_lock_acquire();
	if (console_busy(n)) {
		console_unlock_flush();
		return -EBUSY;
	}
	vt_console *vc = console_release(n);
	console_unlock_flush();
	// The reference is dropped only after the lock is released, as in the loop above.
	console_put(vc);
	return 0;
}

int activate(unsigned long arg)
{
	if (!arg || arg > VT_CONSOLES)
		return -ENXIO;
	console_lock_acquire();
	// The console must exist before it can be brought to the front, so it is allocated first. The
	// lock is released before the switch is requested.
	int err = vt_console_alloc(unsigned(arg - 1));
	console_unlock_flush();
	if (err)
		return err;
	(void)vt_set_foreground(unsigned(arg - 1));
	return 0;
}

int set_activate(unsigned long arg)
{
	vt_setactivate_record r;
	if (copy_in(&r, arg, sizeof(r)))
		return -EFAULT;
	if (!r.console || r.console > VT_CONSOLES)
		return -ENXIO;
	if (r.mode.mode > 1)
		return -EINVAL;
	unsigned n = r.console - 1;
	console_lock_acquire();
	// Allocating and setting the switch mode under one lock means the mode is in place before the
	// switch is requested.
	int err = vt_console_alloc(n);
	if (!err)
		switch_mode_set(vt_consoles[n], r.mode);
	console_unlock_flush();
	if (err)
		return err;
	(void)vt_set_foreground(n);
	return 0;
}

int wait_vt_event(unsigned long arg)
{
	vt_event_record r;
	if (copy_in(&r, arg, sizeof(r)))
		return -EFAULT;
	// Only the low four event bits are accepted.
	if (r.event > 15)
		return -EINVAL;
	// Only the event mask is taken from the caller; the rest starts at zero, and the caller's
	// record is overwritten once the wait succeeds.
	vt_event_waiter w = {};
	w.event.event = r.event;
	int err = vt_event_wait(&w);
	if (err)
		return err;
	return copy_out(arg, &w.event, sizeof(w.event));
}

/* The multiplexed request: its first byte chooses the operation. */
int multiplexed(tty *t, vt_console *vc, unsigned long arg)
{
	u8 code;
	if (copy_in(&code, arg, 1))
		return -EFAULT;
	// Needs the controlling terminal or CAP_SYS_ADMIN, which differs from the permission used for
	// the other requests. Some operations below require the capability in either case.
	if (!controls(t) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (code) {
	case 2:
		// The selection record follows the code byte directly, without padding, unlike operations
		// 5 and 13, whose data starts at offset 4.
		return vt_selection_set_user(uptr(arg + 1), t);
	case 3:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return vt_selection_paste(t);
	case 4:
		console_lock_acquire();
		unblank_screen();
		console_unlock_flush();
		return 0;
	case 5:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return vt_selection_word_set(uptr(arg + 4));
	case 6:
		// The answer overwrites the byte that carried the operation code.
		return put_u8(arg, u8(kbd_shift_state()));
	case 7: {
		console_lock_acquire();
		// Reports on the console in front, which need not be the one this tty belongs to.
		u8 m = vt_console_exists(unsigned(vt_fg_console))
			   ? vt_consoles[vt_fg_console]->mouse_report
			   : 0;
		console_unlock_flush();
		return put_u8(arg, m);
	}
	case 10: {
		u8 mode;
		if (copy_in(&mode, arg + 1, 1))
			return -EFAULT;
		vt_set_vesa_blank_mode(mode);
		return 0;
	}
	case 11: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		u8 target;
		if (copy_in(&target, arg + 1, 1))
			return -EFAULT;
		(void)vt_kmsg_console_swap(target);
		return 0;
	}
	case 12:
		// The number is the request's return value and counts from zero.
		return vt_fg_console;
	case 13: {
		// Signed, so that one request can scroll either way.
		s32 lines;
		if (copy_in(&lines, arg + 4, 4))
			return -EFAULT;
		console_lock_acquire();
		if (vt_console_exists(unsigned(vt_fg_console)))
			vt_scroll_front(vt_consoles[vt_fg_console], lines);
		console_unlock_flush();
		return 0;
	}
	case 14:
		console_lock_acquire();
		vt_blank_now();
		console_unlock_flush();
		return 0;
	case 15:
		return vt_console_blanked;
	case 17:
		return put_u8(arg, u8(vt_kmsg_console_swap(-1)));
	case 18:
		return vc->bracketed_paste ? 1 : 0;
	default:
		return -EINVAL;
	}
}

int keyboard_request(tty *t, vt_console *vc, unsigned cmd, unsigned long arg, bool perm)
{
	unsigned console = vc->num;
	switch (cmd) {
	case 0x4B44:
		return put_u32(arg, MODE_TO_USER[kbd_mode_get(console)]);
	case 0x4B45: {
		if (!perm)
			return -EPERM;
		// This bound also protects the table lookup that follows.
		if (arg > 4)
			return -EINVAL;
		int err = kbd_mode_set(console, MODE_FROM_USER[arg]);
		// Input queued under the old mode would be misread under the new one, so it is discarded
		// once the change succeeds.
		if (!err)
			tty_ldisc_flush_input(t);
		return err;
	}
	case 0x4B46: {
		kbentry_record e;
		if (copy_in(&e, arg, sizeof(e)))
			return -EFAULT;
		// The caller supplies table and index; the record goes back with only the value changed.
		e.value = kbd_entry_get(e.table, e.index, console);
		return copy_out(arg, &e, sizeof(e));
	}
	case 0x4B47: {
		// Controlling the terminal is not enough to change the key map; the capability is required
		// too.
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbentry_record e;
		if (copy_in(&e, arg, sizeof(e)))
			return -EFAULT;
		return kbd_entry_set(e.table, e.index, e.value, console);
	}
	case 0x4B48: {
		u8 n;
		if (copy_in(&n, arg, 1))
			return -EFAULT;
		char buf[512];
		kbd_string_get(n, buf, sizeof(buf));
		// The string goes right after the index byte, and the added one includes its NUL.
		return copy_out(arg + 1, buf, strlen(buf) + 1);
	}
	case 0x4B49: {
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		u8 n;
		if (copy_in(&n, arg, 1))
			return -EFAULT;
		char *buf = static_cast<char *>(kmalloc(512, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		int err = copy_string_in(buf, arg + 1, 512);
		if (!err)
			err = kbd_string_set(n, buf);
		kfree(buf);
		return err;
	}
	case 0x4B4A:
	case 0x4B4B:
	case 0x4BFA:
	case 0x4BFB:
		return kbd_diacr_ioctl(cmd, arg, perm);
	case 0x4B4C:
	case 0x4B4D:
		return kbd_keycode_ioctl(cmd, arg, perm);
	case 0x4B4E:
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		// Accepts signals 1 to 64 except SIGKILL.
		if (!arg || arg > 64 || arg == SIGKILL)
			return -EINVAL;
		return kbd_spawn_register(int(arg));
	case 0x4B52:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		return kbd_repeat_rate_set(arg);
	case 0x4B62:
		return put_u32(arg, kbd_meta_get(console));
	case 0x4B63:
		if (!perm)
			return -EPERM;
		return kbd_meta_set(console, unsigned(arg));
	case 0x4B64:
		return put_u8(arg, u8(kbd_led_flags_get(console)));
	case 0x4B65:
		if (!perm)
			return -EPERM;
		return kbd_led_flags_set(console, unsigned(arg));
	default:
		return NOT_MINE;
	}
}

int switching_request(tty *t, vt_console *vc, unsigned cmd, unsigned long arg, bool perm)
{
	(void)t;
	switch (cmd) {
	case 0x5600: {
		console_lock_acquire();
		int first = -1;
		// Finds the lowest console nobody has open and reports it counting from one: with 0 and 1
		// in use the answer is 3. If all are in use, -1 is stored.
		for (unsigned n = 0; n < VT_CONSOLES && first < 0; n++)
			if (!console_in_use(n))
				first = int(n) + 1;
		console_unlock_flush();
		return put_u32(arg, u32(first));
	}
	case 0x5601: {
		console_lock_acquire();
		vt_mode_record m = {vc->switch_mode.mode, vc->switch_mode.waiting,
				    vc->switch_mode.release_signal, vc->switch_mode.acquire_signal,
				    vc->switch_mode.forced_signal};
		console_unlock_flush();
		return copy_out(arg, &m, sizeof(m));
	}
	case 0x5602: {
		if (!perm)
			return -EPERM;
		vt_mode_record m;
		if (copy_in(&m, arg, sizeof(m)))
			return -EFAULT;
		if (m.mode > 1)
			return -EINVAL;
		console_lock_acquire();
		switch_mode_set(vc, m);
		console_unlock_flush();
		return 0;
	}
	case 0x5603: {
		console_lock_acquire();
		// Bit 0 starts out set and console n takes bit n + 1, so 15 consoles fill the 16 bits.
		// With console 0 in front and 0 and 2 in use, active is 1 and state is 1 + 2 + 8 = 11.
		vt_state_record s = {u16(vt_fg_console + 1), 0, 1};
		for (unsigned n = 0; n < 15; n++)
			if (console_in_use(n))
				s.state = u16(s.state | (1u << (n + 1)));
		console_unlock_flush();
		return copy_out(arg, &s, sizeof(s));
	}
	case 0x5605: {
		if (!perm)
			return -EPERM;
		console_lock_acquire();
		int err = vt_release_display(vc, arg);
		console_unlock_flush();
		return err;
	}
	case 0x5606:
		return perm ? activate(arg) : -EPERM;
	case 0x5607:
		if (!perm)
			return -EPERM;
		if (!arg || arg > VT_CONSOLES)
			return -ENXIO;
		// 0x5606 does not wait for the switch to finish; this request is how a caller waits for
		// it.
		return vt_wait_active(unsigned(arg));
	case 0x5608:
		return free_consoles(arg);
	case 0x5609: {
		if (!perm)
			return -EPERM;
		vt_sizes_record s;
		if (copy_in(&s, arg, sizeof(s)))
			return -EFAULT;
		return resize_all(s.cols, s.rows);
	}
	case 0x560A:
		return perm ? resize_extended(vc, arg) : -EPERM;
	case 0x560B:
	case 0x560C:
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		// One request of the pair locks switching and the other unlocks it.
		store_once(vt_switch_locked, cmd == 0x560B);
		return 0;
	case 0x560D: {
		u16 mask = vc->hi_font_mask;
		return copy_out(arg, &mask, sizeof(mask));
	}
	case 0x560E:
		return wait_vt_event(arg);
	case 0x560F:
		return perm ? set_activate(arg) : -EPERM;
	case 0x40085610: {
		console_lock_acquire();
		size_cursor_record r = {u16(vc->rows), u16(vc->cols), u16(vc->state.y),
					u16(vc->state.x)};
		console_unlock_flush();
		return copy_out(arg, &r, sizeof(r));
	}
	default:
		return NOT_MINE;
	}
}

} // namespace

extern "C" {

size_t vt_font_data_size(const vt_font *font, unsigned vpitch)
{
	// Each glyph row is rounded up to whole bytes, so width 9 takes 2 bytes and 256 such glyphs at
	// pitch 32 need 16384. vpitch is the number of rows stored per glyph, which can exceed the
	// font's height.
	return size_t(font->glyphs) * ((font->width + 7) / 8) * vpitch;
}

int vt_tty_ioctl(tty *t, unsigned cmd, unsigned long arg)
{
	vt_console *vc = static_cast<vt_console *>(t->driver_data);
	// A tty with no console attached cannot serve any request.
	if (!vc)
		return -EIO;
	// Worked out once for all handlers: the caller controls this terminal or may configure ttys.
	bool perm = controls(t) || capable(CAP_SYS_TTY_CONFIG);
	switch (cmd) {
	case 0x4B2F:
		if (!perm)
			return -EPERM;
		kbd_sound(arg ? PIT_HZ / unsigned(arg) : 0, 0);
		return 0;
	case 0x4B30: {
		if (!perm)
			return -EPERM;
		// The argument packs milliseconds in the high half and the clock divider in the low half:
		// 0x00C804A9 is 200 ms at divider 1193, or 1000 Hz. If either part comes out as zero, the
		// frequency passed is 0, which also avoids dividing by zero.
		unsigned ticks = unsigned(__msecs_to_jiffies(unsigned(arg >> 16)));
		unsigned count = unsigned(arg & 0xffff);
		kbd_sound(count && ticks ? PIT_HZ / count : 0, ticks);
		return 0;
	}
	case 0x4B31:
		return put_u8(arg, u8(kbd_leds_get()));
	case 0x4B32:
		if (!perm)
			return -EPERM;
		kbd_set_led_override(vc->num, unsigned(arg));
		return 0;
	case 0x4B33:
		return put_u8(arg, 2);
	case 0x4B3A:
		return perm ? set_display_mode(vc, arg) : -EPERM;
	case 0x4B3B:
		return put_u32(arg, vc->display_mode);
	case 0x4B3C:
	case 0x4B3D:
		return -EINVAL;
	case 0x4B40: {
		u8 table[256];
		console_lock_acquire();
		vt_user_table_get(nullptr, table);
		console_unlock_flush();
		return copy_out(arg, table, sizeof(table));
	}
	case 0x4B41:
	case 0x4B6A: {
		if (!perm)
			return -EPERM;
		u16 table[256];
		// Both forms have 256 entries, of one byte or two, and share a buffer sized for the
		// larger.
		size_t n = cmd == 0x4B41 ? 256 : 512;
		if (copy_in(table, arg, n))
			return -EFAULT;
		console_lock_acquire();
		if (cmd == 0x4B41)
			vt_user_table_set(nullptr, reinterpret_cast<u8 *>(table));
		else
			vt_user_table_set(table, nullptr);
		console_unlock_flush();
		return 0;
	}
	case 0x4B69: {
		u16 table[256];
		console_lock_acquire();
		vt_user_table_get(table, nullptr);
		console_unlock_flush();
		return copy_out(arg, table, sizeof(table));
	}
	case 0x4B66:
		// Without permission the map can still be read, but only for the console in front.
		if (!perm && vc->num != vt_fg_console)
			return -EPERM;
		return unimap_get(vc, arg);
	case 0x4B67:
		return perm ? unimap_set(vc, arg) : -EPERM;
	case 0x4B68: {
		if (!perm)
			return -EPERM;
		console_lock_acquire();
		int err = vt_unimap_clear(vc);
		console_unlock_flush();
		return err;
	}
	case 0x4B70: {
		u8 map[48];
		for (unsigned i = 0; i < 16; i++) {
			map[i * 3] = vt_default_red[i];
			map[i * 3 + 1] = vt_default_grn[i];
			map[i * 3 + 2] = vt_default_blu[i];
		}
		return copy_out(arg, map, sizeof(map));
	}
	case 0x4B71:
		return perm ? colour_map_set(arg) : -EPERM;
	case 0x4B72:
		return font_op(vc, arg, perm);
	case 0x541C:
		return multiplexed(t, vc, arg);
	default:
		break;
	}
	int ret = keyboard_request(t, vc, cmd, arg, perm);
	// Any other result, errors included, is final; only NOT_MINE lets the next group try.
	if (ret != NOT_MINE)
		return ret;
	return switching_request(t, vc, cmd, arg, perm);
}

} // extern "C"
