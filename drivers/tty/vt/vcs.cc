/*
 * The screen devices (major 7): a console's glyph bytes ("vcs"), its
 * cells behind a four-byte header of size and cursor ("vcsa"), or its
 * code points ("vcsu"). Data moves under the console lock in steps of at
 * most 256 bytes and is copied to and from user space with the lock
 * released, so the console is found again at every step.
 */
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/panic.h>
#include <norva/poll.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

#include "vt_internal.h"

namespace
{

constexpr unsigned VCS_MAJOR = 7;
// The low six bits of a minor choose the console and these two flags choose the view: minor 3 is
// the glyphs of table slot 2, 67 its code points, 131 its cells with header.
constexpr unsigned VCS_UNICODE = 64, VCS_ATTR = 128;
constexpr unsigned VCS_HEADER = 4, VCS_STEP = 256, VCS_BOUNCE = 4096;

// Poll and signal state of one open file, made on first need by poll_record() and freed at
// release. console keeps the minor's low six bits, so 0 still means the foreground console; event
// holds the last matching notification until a read clears it.
struct vcs_poll_record {
	notifier_entry nb;
	unsigned console;
	int event;
	waitqueue_head waitq;
	fasync_entry *fasync;
};

constinit bool vcs_class_ready;

char *vcs_devnode(const device *, u16 *)
{
	return nullptr;
}

constinit const device_class vc_class = {
    .name = "vc",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = vcs_devnode,
    .class_release = nullptr,
    .dev_release = nullptr,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
};

unsigned minor_of(file *f)
{
	return dev_minor(f->f_inode->rdev);
}

/* The console of the minor (under the console lock), or none. */
vt_console *vcs_console(unsigned minor, bool *viewed)
{
	// Value 0 follows the foreground console and is resolved afresh on each call; a higher n names
	// table slot n - 1. viewed makes the callers address cells from visible_origin instead of
	// origin.
	unsigned n = minor & 63;
	*viewed = n == 0;
	unsigned num = n ? n - 1 : unsigned(vt_fg_console);
	return vt_console_exists(num) ? vt_consoles[num] : nullptr;
}

/* The size of the device's content, or a negative error. */
int vcs_size(vt_console *vc, unsigned minor)
{
	// A console of 80 by 25 cells has 2000 bytes of glyphs, 4004 with header and attributes, or
	// 8000 of code points.
	unsigned cells = vc->rows * vc->cols;
	if (minor & VCS_UNICODE) {
		// This may allocate the unicode screen, so even asking for the size can fail: -EOPNOTSUPP
		// outside UTF-8 mode, -ENOMEM when memory runs out.
		int err = vt_unicode_screen_check(vc);
		if (err)
			return err;
		return int(cells * 4);
	}
	if (minor & VCS_ATTR)
		return int(cells * 2 + VCS_HEADER);
	return int(cells);
}

// Called for events of every console and filters by number; a record for 0 is compared with the
// console in the foreground at that moment. The event is stored before the wake-up, so a woken
// poller finds it. Writes through vcs_file_write() arrive here too.
int vcs_notify(notifier_entry *nb, unsigned long event, void *arg)
{
	auto *rec = record_of(nb, vcs_poll_record, nb);
	auto *p = static_cast<vt_notify_param *>(arg);
	if (event != VT_NOTIFY_DEALLOCATE && event != VT_NOTIFY_UPDATE)
		return NOTIFIER_DONE;
	unsigned num = rec->console ? rec->console - 1 : unsigned(vt_fg_console);
	if (p->vc->num != num)
		return NOTIFIER_DONE;
	rec->event = int(event);
	wake_up_all(&rec->waitq);
	kill_fasync(&rec->fasync, SIGIO_NUMBER,
		    event == VT_NOTIFY_DEALLOCATE ? POLL_REASON_HUP : POLL_REASON_PRI);
	return NOTIFIER_OK;
}

// Returns the file's record or creates it. It is zeroed, so no event is pending, and it reaches
// private_data only after the notifier is registered; on failure the file is unchanged and the
// caller gets null.
vcs_poll_record *poll_record(file *f)
{
	auto *rec = static_cast<vcs_poll_record *>(f->private_data);
	if (rec)
		return rec;
	rec = static_cast<vcs_poll_record *>(kzalloc(sizeof(*rec), GFP_KERNEL));
	if (!rec)
		return nullptr;
	rec->nb.callback = vcs_notify;
	rec->console = minor_of(f) & 63;
	init_waitqueue_head(&rec->waitq);
	if (vt_notifier_register(&rec->nb)) {
		kfree(rec);
		return nullptr;
	}
	f->private_data = rec;
	return rec;
}

int vcs_file_open(inode *i, file *f)
{
	unsigned minor = dev_minor(i->rdev);
	if ((minor & VCS_UNICODE) && (minor & VCS_ATTR))
		return -EOPNOTSUPP;
	unsigned n = minor & 63;
	console_lock_acquire();
	// This covers only the moment of opening. The console may go away later, which seek, read and
	// write find out for themselves.
	bool ok = n == 0 || vt_console_exists(n - 1);
	console_unlock_flush();
	f->private_data = nullptr;
	return ok ? 0 : -ENXIO;
}

int vcs_file_release(inode *, file *f)
{
	auto *rec = static_cast<vcs_poll_record *>(f->private_data);
	// A file that never polled or asked for signals has no record. The entry must leave the
	// notifier chain and the signal list before the free, or later events would reach freed
	// memory.
	if (rec) {
		(void)vt_notifier_unregister(&rec->nb);
		(void)fasync_helper(-1, f, 0, &rec->fasync);
		kfree(rec);
		f->private_data = nullptr;
	}
	return 0;
}

s64 vcs_file_seek(file *f, s64 offset, int whence)
{
	unsigned minor = minor_of(f);
	bool viewed;
	console_lock_acquire();
	vt_console *vc = vcs_console(minor, &viewed);
	int size = vc ? vcs_size(vc, minor) : -ENXIO;
	console_unlock_flush();
	if (size < 0)
		return size;
	return llseek_within_fixed_size(f, offset, whence, size);
}

/* Fills out with count bytes of the content from pos (console lock held). */
void vcs_fill(vt_console *vc, unsigned minor, bool viewed, unsigned pos, u8 *out, unsigned count)
{
	if (minor & VCS_UNICODE) {
		// pos and count are multiples of four here, as are the size and the step. At 80 columns,
		// pos 328 is cell 82, which is row 1, column 2.
		for (unsigned i = 0; i < count; i += 4) {
			u32 c =
			    vc->uni_lines
				? vc->uni_lines[(pos + i) / 4 / vc->cols][(pos + i) / 4 % vc->cols]
				: vt_screen_glyph_unicode(vc, (pos + i) / 4);
			KLIBC(memcpy)(out + i, &c, 4);
		}
		return;
	}
	if (!(minor & VCS_ATTR)) {
		for (unsigned i = 0; i < count; i++)
			out[i] = u8(vt_cell_read(vc, vt_screen_pos(vc, pos + i, viewed)) & 0xff);
		return;
	}
	u8 header[VCS_HEADER] = {u8(vc->rows > 255 ? 255 : vc->rows),
				 u8(vc->cols > 255 ? 255 : vc->cols)};
	vt_get_cursor_xy(vc, &header[2], &header[3]);
	for (unsigned i = 0; i < count; i++) {
		unsigned p = pos + i;
		if (p < VCS_HEADER) {
			out[i] = header[p];
			continue;
		}
		// Cell bytes go out in the machine's memory order, and a read may begin or end inside a
		// cell: p = 7 gives off = 3, the second byte of cell 1.
		unsigned off = p - VCS_HEADER;
		u16 cell = vt_cell_read(vc, vt_screen_pos(vc, off / 2, viewed));
		u8 bytes[2];
		KLIBC(memcpy)(bytes, &cell, 2);
		out[i] = bytes[off % 2];
	}
}

ssize_t vcs_file_read(file *f, char *buf, size_t count, s64 *ppos)
{
	unsigned minor = minor_of(f);
	s64 pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((minor & VCS_UNICODE) && ((pos & 3) || (count & 3)))
		return -EINVAL;
	auto *bounce = static_cast<u8 *>(kmalloc(VCS_BOUNCE, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	// Reading acknowledges the pending event. It is cleared before the content is taken, so an
	// update that comes during the read is still reported by the next poll.
	if (auto *rec = static_cast<vcs_poll_record *>(f->private_data))
		rec->event = 0;
	ssize_t done = 0;
	int err = 0;
	while (count) {
		bool viewed;
		console_lock_acquire();
		vt_console *vc = vcs_console(minor, &viewed);
		if (!vc) {
			console_unlock_flush();
			// Bytes already delivered win over an error: the caller gets the short count, and a
			// later call reports the error if it persists.
			err = done ? 0 : -ENXIO;
			break;
		}
		int size = vcs_size(vc, minor);
		if (size < 0) {
			console_unlock_flush();
			err = done ? 0 : size;
			break;
		}
		if (pos >= size) {
			console_unlock_flush();
			break;
		}
		unsigned n = count < VCS_STEP ? unsigned(count) : VCS_STEP;
		if (n > unsigned(size - pos))
			n = unsigned(size - pos);
		vcs_fill(vc, minor, viewed, unsigned(pos), bounce, n);
		console_unlock_flush();
		unsigned long left = _copy_to_user(buf + done, bounce, n);
		unsigned moved = n - unsigned(left);
		done += moved;
		pos += moved;
		count -= moved;
		if (left) {
			if (!done)
				err = -EFAULT;
			break;
		}
	}
	kfree(bounce);
	*ppos = pos;
	return err ? err : done;
}

/* Applies count bytes at pos (console lock held); returns the first changed cell range. */
void vcs_apply(vt_console *vc, unsigned minor, bool viewed, unsigned pos, const u8 *in,
	       unsigned count)
{
	// The range starts empty, so writing header bytes alone leaves first above last and nothing is
	// drawn.
	unsigned first = ~0u, last = 0;
	auto touch = [&](unsigned cell) {
		if (cell < first)
			first = cell;
		if (cell > last)
			last = cell;
	};
	if (!(minor & VCS_ATTR)) {
		for (unsigned i = 0; i < count; i++) {
			u16 *p = vt_screen_pos(vc, pos + i, viewed);
			vt_cell_write(vc, u16((vt_cell_read(vc, p) & 0xff00) | in[i]), p);
			touch(pos + i);
		}
	} else {
		u8 cx, cy;
		vt_get_cursor_xy(vc, &cx, &cy);
		bool moved = false;
		for (unsigned i = 0; i < count; i++) {
			unsigned p = pos + i;
			if (p < VCS_HEADER) {
				if (p == 2) {
					cx = in[i];
					moved = true;
				} else if (p == 3) {
					cy = in[i];
					moved = true;
				}
				continue;
			}
			unsigned off = p - VCS_HEADER;
			u16 *c = vt_screen_pos(vc, off / 2, viewed);
			u16 cell = vt_cell_read(vc, c);
			u8 bytes[2];
			// One byte is replaced and the other kept, so a write may cover half a cell. Three
			// bytes at pos 6 have offsets 2 to 4 and touch cells 1 and 2.
			KLIBC(memcpy)(bytes, &cell, 2);
			bytes[off % 2] = in[i];
			KLIBC(memcpy)(&cell, bytes, 2);
			vt_cell_write(vc, cell, c);
			touch(off / 2);
		}
		// The cursor moves once, after the loop, so x and y written together take effect together.
		// Through minor 128 the bytes are accepted but the cursor stays.
		if (moved && (minor & 63))
			vt_put_cursor_xy(vc, cx, cy);
	}
	if (first <= last && vt_should_update(vc))
		vt_draw_region(vc, vt_screen_pos(vc, first, viewed), last - first + 1);
}

ssize_t vcs_file_write(file *f, const char *buf, size_t count, s64 *ppos)
{
	unsigned minor = minor_of(f);
	if (minor & VCS_UNICODE)
		return -EOPNOTSUPP;
	s64 pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	auto *bounce = static_cast<u8 *>(kmalloc(VCS_BOUNCE, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	ssize_t done = 0;
	int err = 0;
	while (count) {
		unsigned n = count < VCS_STEP ? unsigned(count) : VCS_STEP;
		// User memory is read before the lock is taken, as the copy may fault and sleep. A partial
		// copy is still applied, and the loop then ends at the check of left.
		unsigned long left = _copy_from_user(bounce, buf + done, n);
		n -= unsigned(left);
		if (!n) {
			if (!done)
				err = -EFAULT;
			break;
		}
		bool viewed;
		console_lock_acquire();
		vt_console *vc = vcs_console(minor, &viewed);
		if (!vc) {
			console_unlock_flush();
			if (!done)
				err = -ENXIO;
			break;
		}
		int size = vcs_size(vc, minor);
		if (pos >= size) {
			console_unlock_flush();
			break;
		}
		if (n > unsigned(size - pos))
			n = unsigned(size - pos);
		vcs_apply(vc, minor, viewed, unsigned(pos), bounce, n);
		(void)vt_notify(vc, VT_NOTIFY_UPDATE, 0);
		console_unlock_flush();
		done += n;
		pos += n;
		count -= n;
		if (left)
			break;
	}
	kfree(bounce);
	*ppos = pos;
	return err ? err : done;
}

u32 vcs_file_poll(file *f, poll_registration *reg)
{
	vcs_poll_record *rec = poll_record(f);
	if (!rec)
		return POLL_READABLE | POLL_WRITABLE | POLL_EVENT_ERR;
	// The caller joins the wait queue before event is looked at, so a notification between the two
	// still wakes it.
	poll_wait(f, &rec->waitq, reg);
	u32 mask = POLL_READABLE | POLL_WRITABLE;
	if (rec->event == int(VT_NOTIFY_DEALLOCATE))
		mask |= POLL_EVENT_ERR | POLL_EVENT_HUP;
	else if (rec->event == int(VT_NOTIFY_UPDATE))
		mask |= POLL_EVENT_PRI;
	return mask;
}

int vcs_file_fasync(int fd, file *f, int on)
{
	vcs_poll_record *rec = static_cast<vcs_poll_record *>(f->private_data);
	if (!rec) {
		if (!on)
			return 0;
		rec = poll_record(f);
		if (!rec)
			return -ENOMEM;
	}
	return fasync_helper(fd, f, on, &rec->fasync);
}

const file_ops vcs_file_ops = {
    .owner = nullptr,
    .op_flags = 0,
    .seek = vcs_file_seek,
    .read = vcs_file_read,
    .write = vcs_file_write,
    .read_iterator = nullptr,
    .write_iterator = nullptr,
    .poll_completions = nullptr,
    .iterate_directory = nullptr,
    .poll = vcs_file_poll,
    .ioctl = nullptr,
    .ioctl_32bit = nullptr,
    .map = nullptr,
    .open = vcs_file_open,
    .flush = nullptr,
    .release = vcs_file_release,
    .sync = nullptr,
    .async_notify = vcs_file_fasync,
};

} // namespace

extern "C" {

// Slot n gets minors n + 1, n + 65 and n + 129, because 0 in the low six bits is the foreground
// console: slot 0 becomes vcs1, vcsu1 and vcsa1.
void vcs_make_devices(unsigned n)
{
	if (!vcs_class_ready)
		return;
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, n + 1), nullptr, "vcs%u",
			    n + 1);
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, n + 65), nullptr, "vcsu%u",
			    n + 1);
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, n + 129), nullptr, "vcsa%u",
			    n + 1);
}

void vcs_remove_devices(unsigned n)
{
	if (!vcs_class_ready)
		return;
	device_destroy(&vc_class, dev_make(VCS_MAJOR, n + 1));
	device_destroy(&vc_class, dev_make(VCS_MAJOR, n + 65));
	device_destroy(&vc_class, dev_make(VCS_MAJOR, n + 129));
}

void vcs_start(void)
{
	if (__register_chrdev(VCS_MAJOR, 0, 256, "vcs", &vcs_file_ops))
		panic("unable to get major %d for vcs device", VCS_MAJOR);
	if (class_register(&vc_class))
		panic("unable to create vc_class");
	vcs_class_ready = true;
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, 0), nullptr, "vcs");
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, 64), nullptr, "vcsu");
	(void)device_create(&vc_class, nullptr, dev_make(VCS_MAJOR, 128), nullptr, "vcsa");
	console_lock_acquire();
	// Console 0 may have been allocated before the class was ready, when vcs_make_devices()
	// returned without making its nodes.
	if (vt_console_exists(0))
		vcs_make_devices(0);
	console_unlock_flush();
}

} // extern "C"
