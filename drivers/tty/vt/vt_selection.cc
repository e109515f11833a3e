/*
 * Selection and paste: one selection in the system, on the foreground
 * console, by characters, words or lines, highlighted incrementally and
 * kept in a buffer (UTF-8 for consoles in Unicode mode) that can be
 * pasted into any console as input, optionally as a bracketed paste.
 * Under mouse reporting a request becomes a mouse report instead.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include "vt_internal.h"

namespace
{

constexpr unsigned SEL_CHARS = 0, SEL_WORDS = 1, SEL_LINES = 2, SEL_POINTER = 3, SEL_CLEAR = 4,
		   SEL_MOUSE_REPORT = 16;

constinit vt_console *sel_cons;
/* Cell offsets from the screen origin; start -1 means no selection. */
constinit int sel_start = -1, sel_end;
constinit bool sel_unicode;
constinit u8 *sel_buf;
constinit size_t sel_len;
constinit u32 sel_words[4] = {0x00000000, 0x03FFE000, 0x87FFFFFE, 0x07FFFFFE};
constinit DEFINE_MUTEX(sel_mutex);

void highlight(int from, int to)
{
	vt_invert_region(sel_cons, from, unsigned(to - from + 1), true);
}

bool is_word_char(u32 c)
{
	if (c > 0x7f)
		return true;
	return (sel_words[c >> 5] >> (c & 31)) & 1;
}

u32 sel_char(vt_console *vc, int offset)
{
	if (sel_unicode)
		return vt_screen_glyph_unicode(vc, unsigned(offset));
	return vt_unimap_inverse(vc, vt_screen_glyph(vc, unsigned(offset)), false);
}

bool blank_at(vt_console *vc, int offset)
{
	return sel_char(vc, offset) == ' ';
}

bool at_line_start(vt_console *vc, int offset)
{
	return offset % int(vc->cols) == 0;
}

bool at_line_end(vt_console *vc, int offset)
{
	return (offset + 1) % int(vc->cols) == 0;
}

/* Stores c into p, as UTF-8 when the buffer is in Unicode form; the bytes written. */
unsigned store_char(u8 *p, u32 c)
{
	if (!sel_unicode) {
		*p = u8(c);
		return 1;
	}
	if (c > 0x10ffff)
		c = 0xfffd;
	if (c < 0x80) {
		p[0] = u8(c);
		return 1;
	}
	if (c < 0x800) {
		p[0] = u8(0xc0 | (c >> 6));
		p[1] = u8(0x80 | (c & 0x3f));
		return 2;
	}
	if (c < 0x10000) {
		p[0] = u8(0xe0 | (c >> 12));
		p[1] = u8(0x80 | ((c >> 6) & 0x3f));
		p[2] = u8(0x80 | (c & 0x3f));
		return 3;
	}
	p[0] = u8(0xf0 | (c >> 18));
	p[1] = u8(0x80 | ((c >> 12) & 0x3f));
	p[2] = u8(0x80 | ((c >> 6) & 0x3f));
	p[3] = u8(0x80 | (c & 0x3f));
	return 4;
}

int fill_buffer(vt_console *vc, int start, int end)
{
	size_t per = sel_unicode ? 4 : 1;
	u8 *buf = static_cast<u8 *>(kmalloc(size_t(end - start + 1) * per, GFP_KERNEL));
	if (!buf) {
		pr_warn("selection: kmalloc() failed\n");
		vt_selection_clear();
		return -ENOMEM;
	}
	kfree(sel_buf);
	sel_buf = buf;
	u8 *bp = buf, *obp = buf;
	for (int i = start; i <= end; i++) {
		u32 c = sel_char(vc, i);
		bp += store_char(bp, c);
		if (c != ' ')
			obp = bp;
		if (at_line_end(vc, i)) {
			/* Trailing blanks of a row give way to a carriage return. */
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	sel_len = size_t(bp - buf);
	return 0;
}

bool tty_throttled(const tty *t)
{
	return (load_once(t->flags) >> TTY_THROTTLED) & 1;
}

} // namespace

extern "C" {

bool vt_selection_owner(const vt_console *vc)
{
	return sel_cons == vc && sel_start != -1;
}

void vt_selection_clear(void)
{
	if (!sel_cons)
		return;
	vt_complement_pointer(sel_cons, -1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

void vt_selection_console_gone(const vt_console *vc)
{
	if (sel_cons == vc) {
		sel_cons = nullptr;
		sel_start = -1;
	}
}

void vt_mouse_report(tty *t, unsigned button, unsigned col, unsigned row)
{
	u8 buf[6] = {'\033', '[', 'M', u8(32 + button), u8(33 + col), u8(33 + row)};
	if (t && t->port)
		(void)tty_flip_insert_push(t->port, buf, sizeof(buf));
}

int vt_selection_word_set(const void *from)
{
	u32 words[4];
	if (_copy_from_user(words, from, sizeof(words)))
		return -EFAULT;
	console_lock_acquire();
	memcpy(sel_words, words, sizeof(words));
	console_unlock_flush();
	return 0;
}

int vt_selection_set(const vt_selection_request *req, tty *t)
{
	mutex_lock(&sel_mutex);
	console_lock_acquire();
	vt_poke_blanked();
	int ret = 0;
	vt_console *vc = vt_consoles[vt_fg_console];
	unsigned mode = req->mode;
	if (mode == SEL_CLEAR) {
		vt_selection_clear();
		goto out;
	}
	{
		auto limit = [](u16 v, u32 max) {
			return u32(u16(v - 1)) > max - 1 ? max - 1 : u32(u16(v - 1));
		};
		u32 xs = limit(req->xs, vc->cols), ys = limit(req->ys, vc->rows);
		u32 xe = limit(req->xe, vc->cols), ye = limit(req->ye, vc->rows);
		if (vc->mouse_report && (mode & SEL_MOUSE_REPORT)) {
			vt_mouse_report(t, mode & 15, xs, ys);
			goto out;
		}
		int ps = int(ys * vc->cols + xs), pe = int(ye * vc->cols + xe);
		if (ps > pe) {
			int tmp = ps;
			ps = pe;
			pe = tmp;
		}
		if (sel_cons != vc) {
			vt_selection_clear();
			sel_cons = vc;
		}
		sel_unicode = kbd_mode_get(vc->num) == KBD_MODE_UNICODE;
		int new_start, new_end;
		switch (mode) {
		case SEL_CHARS:
			new_start = ps;
			new_end = pe;
			break;
		case SEL_WORDS: {
			bool spc = blank_at(vc, ps);
			for (new_start = ps;; ps--) {
				if ((spc && !blank_at(vc, ps)) ||
				    (!spc && !is_word_char(sel_char(vc, ps))))
					break;
				new_start = ps;
				if (at_line_start(vc, ps))
					break;
			}
			spc = blank_at(vc, pe);
			for (new_end = pe;; pe++) {
				if ((spc && !blank_at(vc, pe)) ||
				    (!spc && !is_word_char(sel_char(vc, pe))))
					break;
				new_end = pe;
				if (at_line_end(vc, pe))
					break;
			}
			break;
		}
		case SEL_LINES:
			new_start = ps - ps % int(vc->cols);
			new_end = pe + int(vc->cols) - pe % int(vc->cols) - 1;
			break;
		case SEL_POINTER:
			vt_complement_pointer(vc, pe);
			goto out;
		default:
			ret = -EINVAL;
			goto out;
		}
		vt_complement_pointer(vc, -1);
		/* A blank end past which only blanks follow extends to the row's end. */
		if (new_start < new_end && blank_at(vc, new_end) && !at_line_start(vc, new_end) &&
		    !at_line_end(vc, new_end)) {
			int pe2 = new_end + 1;
			for (;; pe2++) {
				if (!blank_at(vc, pe2) || at_line_end(vc, pe2))
					break;
			}
			if (blank_at(vc, pe2))
				new_end = pe2;
		}
		if (sel_start == -1) {
			highlight(new_start, new_end);
		} else if (new_start == sel_start) {
			if (new_end == sel_end)
				goto out;
			if (new_end > sel_end)
				highlight(sel_end + 1, new_end);
			else
				highlight(new_end + 1, sel_end);
		} else if (new_end == sel_end) {
			if (new_start < sel_start)
				highlight(new_start, sel_start - 1);
			else
				highlight(sel_start, new_start - 1);
		} else {
			vt_selection_clear();
			highlight(new_start, new_end);
		}
		sel_start = new_start;
		sel_end = new_end;
		ret = fill_buffer(vc, new_start, new_end);
	}
out:
	console_unlock_flush();
	mutex_unlock(&sel_mutex);
	return ret;
}

int vt_selection_set_user(const void *arg, tty *t)
{
	vt_selection_request req;
	if (_copy_from_user(&req, arg, sizeof(req)))
		return -EFAULT;
	unsigned mode = req.mode & 15;
	if (mode != SEL_POINTER && mode != SEL_CLEAR && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return vt_selection_set(&req, t);
}

int vt_selection_paste(tty *t)
{
	vt_console *vc = static_cast<vt_console *>(t->driver_data);
	console_lock_acquire();
	vt_poke_blanked();
	console_unlock_flush();
	tty_ldisc *ld = tty_ldisc_ref_blocking(t);
	if (!ld)
		return -EIO;
	tty_flip_lock_exclusive(t->port);
	wait_entry entry;
	init_wait_entry(&entry, 0);
	mutex_lock(&sel_mutex);
	static const u8 prefix[] = "\033[200~", suffix[] = "\033[201~";
	const u8 *buf = sel_buf;
	bool framed = vc->bracketed_paste && buf;
	const u8 *parts[3] = {prefix, buf, suffix};
	size_t lens[3] = {framed ? sizeof(prefix) - 1 : 0, buf ? sel_len : 0,
			  framed ? sizeof(suffix) - 1 : 0};
	int ret = 0;
	for (unsigned part = 0; part < 3 && !ret; part++) {
		size_t done = 0;
		while (done < lens[part]) {
			if (signal_pending_check(get_current())) {
				ret = -EINTR;
				break;
			}
			/* A new selection while we slept replaced the buffer: stop there. */
			if (part == 1 && sel_buf != buf)
				break;
			size_t n = tty_throttled(t) ? 0
						    : tty_ldisc_deliver(ld, parts[part] + done,
									nullptr, lens[part] - done);
			done += n;
			if (n)
				continue;
			/* Throttled, or the discipline took nothing: sleep until the unthrottle. */
			mutex_unlock(&sel_mutex);
			prepare_to_wait(&vc->paste_wait, &entry, TASK_INTERRUPTIBLE);
			if (tty_throttled(t))
				schedule();
			else
				(void)schedule_timeout(1);
			finish_wait(&vc->paste_wait, &entry);
			mutex_lock(&sel_mutex);
		}
	}
	mutex_unlock(&sel_mutex);
	tty_flip_unlock_exclusive(t->port);
	tty_ldisc_deref(ld);
	return ret;
}

} // extern "C"
