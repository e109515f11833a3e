/*
 * The mouse device: the handler "mousedev" turns pointing devices into
 * PS/2 mouse byte streams, one node "mouse%d" per device, the node "mice"
 * mixing all of them and the miscellaneous device "psaux" giving the
 * mixed stream too. Touchpads move the pointer by the change of their
 * contact's position and click with short taps. Readers switch to the
 * wheel and five-button protocols with the sample-rate knock sequences,
 * and get replies to PS/2 commands.
 */
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/jiffies.h>
#include <norva/miscdevice.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/user_copy.h>
#include <asm/irqflags.h>

#include "input_internal.h"

/* The virtual screen of absolute pointers, and the longest tap (component parameters). */
constinit unsigned mousedev_xres = 1024, mousedev_yres = 768, mousedev_tap_time = 200;

namespace
{

// Minors 32 to 62 are for single devices and 63 is the mixer's. create() uses 63 as the limit
// below which a minor is turned into a number counted from 0.
constexpr int MOUSEDEV_MINOR_BASE = 32, MOUSEDEV_MINORS = 31, MOUSEDEV_MIX = 63;
constexpr int PSAUX_MINOR = 1, MISC_MAJOR_NUMBER = 10;

// Gathers what arrives between two SYN_REPORT events. The movements are sums, x and y count only
// while abs_event is set, and buttons is a state that outlives the report.
struct mousedev_packet {
	int dx, dy, dz, x, y;
	bool abs_event;
	unsigned long buttons;
};

// Used for each device and for the mixer. The mixer has no input device behind its handle, and in
// its packet only buttons ever changes.
struct mousedev {
	// Users of the device: its readers, plus one for the mixer while opened_by_mixdev is set. The
	// input device is opened on the step from 0 to 1.
	int open;
	input_handle handle;
	waitqueue_head wait;
	list_head readers;
	mutex lock;
	device dev;
	cdev chardev;
	// Cleared on disconnect, after which readers may still hold the node open.
	bool exist;
	list_head mixdev_node;
	bool opened_by_mixdev;
	mousedev_packet packet;
	unsigned pkt_count;
	// The last four touchpad positions, a ring indexed by pkt_count.
	int old_x[4], old_y[4];
	int frac_dx, frac_dy;
	// The jiffies value at which the contact began, or 0 without contact.
	unsigned long touch;
	int minor;
	bool is_mixdev;
};

struct motion_record {
	int dx, dy, dz;
	unsigned long buttons;
};

// Each reader has its own queue, protocol and pointer position, so readers of one node do not take
// events from each other.
struct mousedev_reader {
	fasync_entry *fasync;
	mousedev *owner;
	list_head node;
	motion_record ring[16];
	// Events are added at head and packets are taken from tail. When they are equal, one record is
	// both filled and read.
	unsigned head, tail;
	int pos_x, pos_y;
	u8 ps2[6];
	bool ready;
	// Bytes of ps2 not yet read, counted from its end; bufsiz is the length of the whole packet or
	// reply.
	unsigned buffer;
	unsigned bufsiz;
	unsigned imexseq, impsseq;
	unsigned mode;
	// The buttons as last delivered, against which a change without motion is noticed.
	unsigned long last_buttons;
};

constinit mousedev *mixdev;
constinit LIST_HEAD(mixdev_list);

extern const file_ops mousedev_fops;

int clamp(int v, int lo, int hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// Adds one packet to the queue of each reader of the node. Motion is summed into the head record,
// and a new record starts only when the buttons change, so that clicks keep their place between
// movements.
void notify_readers(mousedev *md, const mousedev_packet &p)
{
	bool woke = false;
	rcu_read_lock();
	mousedev_reader *r;
	list_for_each_entry(r, &md->readers, node)
	{
		motion_record *m = &r->ring[r->head];
		if (r->ready && m->buttons != p.buttons) {
			unsigned next = (r->head + 1) % 16;
			// With the ring full the head record is used further: motion is still summed, but the
			// earlier button state in it is overwritten.
			if (next != r->tail) {
				r->head = next;
				m = &r->ring[next];
				memset(m, 0, sizeof(*m));
			}
		}
		// Turns a position into a movement from where this reader's pointer was: from 512 to 600
		// gives dx 88. Each reader needs its own position because it may have joined at another
		// time.
		if (p.abs_event) {
			m->dx += p.x - r->pos_x;
			m->dy += p.y - r->pos_y;
			r->pos_x = p.x;
			r->pos_y = p.y;
		}
		r->pos_x = clamp(r->pos_x + p.dx, 0, int(mousedev_xres));
		r->pos_y = clamp(r->pos_y + p.dy, 0, int(mousedev_yres));
		m->dx += p.dx;
		m->dy += p.dy;
		m->dz += p.dz;
		m->buttons = p.buttons;
		// A report that changes nothing for this reader does not make it readable.
		if (m->dx || m->dy || m->dz || m->buttons != r->last_buttons) {
			r->ready = true;
			kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_IN);
		}
		woke |= r->ready;
	}
	rcu_read_unlock();
	if (woke)
		__wake_up(&md->wait, TASK_INTERRUPTIBLE, 0, nullptr);
}

unsigned long button_of(unsigned code)
{
	switch (code) {
	case BTN_TOUCH:
	case 0x100:
	case BTN_LEFT:
		return 0;
	case 0x14b:
	case 0x101:
	case 0x111:
		return 1;
	case 0x14c:
	case 0x102:
	case 0x112:
	case 0x115:
		return 2;
	case 0x103:
	case 0x113:
	case 0x116:
		return 3;
	case 0x104:
	case 0x114:
		return 4;
	default:
		return ~0ul;
	}
}

// Scales a position to the virtual screen. With a range of 0 to 4095 and a width of 1024, 2048
// becomes 512. Y is turned round because PS/2 counts upwards.
void abs_event(input_dev *dev, mousedev *md, unsigned code, int value)
{
	if (code > ABS_Y || !dev->absinfo)
		return;
	const input_abs_info &a = dev->absinfo[code];
	unsigned res = code == ABS_X ? mousedev_xres : mousedev_yres;
	int size = a.maximum - a.minimum;
	// An empty range would divide by zero, so the screen size stands in, or 1 if that is 0 too.
	if (!size)
		size = res ? int(res) : 1;
	int v = clamp(value, a.minimum, a.maximum);
	int scaled = int((s64(v) - a.minimum) * res / size);
	if (code == ABS_X)
		md->packet.x = scaled;
	else
		md->packet.y = int(res) - scaled;
	md->packet.abs_event = true;
}

/* A touchpad position n packets back (0: the current one). */
int &past_x(mousedev *md, unsigned n)
{
	// The mask keeps the index within four slots even when the subtraction wraps: count 0 and n 1
	// give slot 3.
	return md->old_x[(md->pkt_count - n) & 3];
}
int &past_y(mousedev *md, unsigned n)
{
	return md->old_y[(md->pkt_count - n) & 3];
}

/* Touchpad motion: the difference to two packets back, in 1/128 of a count. */
void touchpad_event(input_dev *dev, mousedev *md, unsigned code, int value)
{
	if (code != ABS_X && code != ABS_Y)
		return;
	// Stored before the checks, so that the history fills up during the first two packets, which
	// move nothing yet.
	int &slot = code == ABS_X ? past_x(md, 0) : past_y(md, 0);
	slot = value;
	if (!md->touch || md->pkt_count < 2)
		return;
	/* Both axes are scaled by the X range, so that motion keeps its shape. */
	int size = dev->absinfo ? dev->absinfo[ABS_X].maximum - dev->absinfo[ABS_X].minimum : 0;
	if (!size)
		size = 512;
	if (code == ABS_X) {
		// The remainder is carried so that slow motion is not lost. With a range of 1024 and a
		// difference of 10, t is 320, giving dx 2 and remainder 64; the same again gives 384, so
		// dx 3 and remainder 0.
		int t = int(s64(value - past_x(md, 2)) * 32768 / size) + md->frac_dx;
		md->packet.dx = t / 128;
		md->frac_dx = t - md->packet.dx * 128;
	} else {
		int t = -int(s64(value - past_y(md, 2)) * 32768 / size) + md->frac_dy;
		md->packet.dy = t / 128;
		md->frac_dy = t - md->packet.dy * 128;
	}
}

/* A contact released within the tap time is a click of the left button. */
void touchpad_touch(mousedev *md, int value)
{
	if (value) {
		if (!md->touch)
			md->touch = jiffies;
		return;
	}
	if (md->touch && time_before(jiffies, md->touch + __msecs_to_jiffies(mousedev_tap_time))) {
		md->packet.buttons |= 1;
		mixdev->packet.buttons |= 1;
		// The press is sent at once. The bit is then cleared without a notification, so readers
		// get the release with the next SYN_REPORT, as a separate record.
		notify_readers(md, mixdev->packet);
		notify_readers(mixdev, mixdev->packet);
		md->packet.buttons &= ~1ul;
		mixdev->packet.buttons &= ~1ul;
	}
	md->touch = 0;
	// The next contact starts with an empty history; otherwise the jump between two contacts would
	// count as motion.
	md->pkt_count = 0;
	md->frac_dx = md->frac_dy = 0;
}

// Only collects into the device's packet until SYN_REPORT, which hands it to the device's readers
// and to the mixer's.
void mousedev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	auto *md = static_cast<mousedev *>(handle->private_data);
	input_dev *dev = handle->dev;
	switch (type) {
	case EV_ABS:
		/* Joysticks send no absolute motion. */
		if (input_bit_test(dev->keybit, BTN_JOYSTICK))
			break;
		if (input_bit_test(dev->keybit, BTN_TOOL_FINGER))
			touchpad_event(dev, md, code, value);
		else
			abs_event(dev, md, code, value);
		break;
	case EV_REL:
		// Y and the wheel are subtracted because PS/2 counts them in the opposite direction.
		if (code == REL_X)
			md->packet.dx += value;
		else if (code == REL_Y)
			md->packet.dy -= value;
		else if (code == REL_WHEEL)
			md->packet.dz -= value;
		break;
	case EV_KEY: {
		// Autorepeat changes no button state.
		if (value == 2)
			break;
		if (code == BTN_TOUCH && input_bit_test(dev->keybit, BTN_TOOL_FINGER)) {
			touchpad_touch(md, value);
			break;
		}
		unsigned long b = button_of(code);
		if (b == ~0ul)
			break;
		if (value) {
			md->packet.buttons |= 1ul << b;
			mixdev->packet.buttons |= 1ul << b;
		} else {
			md->packet.buttons &= ~(1ul << b);
			mixdev->packet.buttons &= ~(1ul << b);
		}
		break;
	}
	case EV_SYN:
		if (code == SYN_REPORT) {
			if (md->touch) {
				/* Repeated positions are not reported: carry the last one forward.
				 */
				md->pkt_count++;
				past_x(md, 0) = past_x(md, 1);
				past_y(md, 0) = past_y(md, 1);
			}
			notify_readers(md, md->packet);
			// The mixer's readers get this device's motion with the button state gathered from all
			// devices.
			mousedev_packet mixed = md->packet;
			mixed.buttons = mixdev->packet.buttons;
			notify_readers(mixdev, mixed);
			// Movements are used up by the report; the buttons stay until their release arrives.
			md->packet.dx = md->packet.dy = md->packet.dz = 0;
			md->packet.abs_event = false;
		}
		break;
	default:
		break;
	}
}

/* The next PS/2 packet from the reader's tail record. */
void build_packet(mousedev_reader *r)
{
	motion_record *m = &r->ring[r->tail];
	// A byte holds only a limited step, and the rest stays in the record for further packets: a dx
	// of 300 is sent as 127, 127 and 46.
	int dx = clamp(m->dx, -127, 127), dy = clamp(m->dy, -127, 127);
	m->dx -= dx;
	m->dy -= dy;
	u8 *p = r->ps2;
	// Bit 3 is set in every packet, bits 4 and 5 are the signs of dx and dy, and the low three
	// bits are the first three buttons.
	p[0] = u8(0x08 | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0) | (m->buttons & 0x07));
	p[1] = u8(dx);
	p[2] = u8(dy);
	int dz;
	switch (r->mode) {
	case 2:
		dz = clamp(m->dz, -7, 7);
		m->dz -= dz;
		// The wheel has four bits here, and buttons 3 and 4 move up to bits 4 and 5.
		p[3] = u8((dz & 0x0f) | ((m->buttons & 0x18) << 1));
		r->bufsiz = 4;
		break;
	case 1:
		// This protocol has no bits for buttons 3 and 4, so they are folded into others: 4 appears
		// as button 1 and 3 as button 2.
		p[0] |= u8(((m->buttons & 0x10) >> 3) | ((m->buttons & 0x08) >> 1));
		dz = clamp(m->dz, -127, 127);
		m->dz -= dz;
		p[3] = u8(dz);
		r->bufsiz = 4;
		break;
	default:
		p[0] |= u8(((m->buttons & 0x10) >> 3) | ((m->buttons & 0x08) >> 1));
		// Without a wheel byte the motion is dropped, since a record with dz left would never
		// count as finished.
		m->dz = 0;
		r->bufsiz = 3;
		break;
	}
	// The record is done once all its motion is sent. At the head there is nothing more to read,
	// and the delivered buttons are remembered; otherwise the next record follows.
	if (!m->dx && !m->dy && !m->dz) {
		if (r->tail == r->head) {
			r->ready = false;
			r->last_buttons = m->buttons;
		} else {
			r->tail = (r->tail + 1) % 16;
		}
	}
}

// The first reader of the mixer opens every device on the list, and later ones only raise the
// count. Opening the mixer succeeds even if some devices fail.
int open_device(mousedev *md)
{
	if (md->is_mixdev) {
		if (!md->open++) {
			mousedev *each;
			list_for_each_entry(each, &mixdev_list, mixdev_node)
			{
				if (each->opened_by_mixdev)
					continue;
				// On failure the count is taken back and the device stays unmarked, so
				// close_device will not close what was never opened.
				if (!each->open++ && input_open_device(&each->handle)) {
					each->open--;
					continue;
				}
				each->opened_by_mixdev = true;
			}
		}
		return 0;
	}
	if (!md->exist)
		return -ENODEV;
	if (!md->open++) {
		int err = input_open_device(&md->handle);
		if (err) {
			md->open--;
			return err;
		}
	}
	return 0;
}

void close_one(mousedev *md)
{
	// After a disconnect only the count goes down, because mousedev_disconnect has already closed
	// the input device.
	if (!--md->open && md->exist)
		input_close_device(&md->handle);
}

void close_device(mousedev *md)
{
	if (md->is_mixdev) {
		if (!--md->open) {
			mousedev *each;
			list_for_each_entry(each, &mixdev_list, mixdev_node)
			{
				if (!each->opened_by_mixdev)
					continue;
				each->opened_by_mixdev = false;
				close_one(each);
			}
		}
		return;
	}
	close_one(md);
}

int mousedev_open(inode *in, file *f)
{
	mousedev *md = dev_major(in->rdev) == MISC_MAJOR_NUMBER
			   ? mixdev
			   : record_of(static_cast<cdev *>(in->cdev), mousedev, chardev);
	auto *r = static_cast<mousedev_reader *>(kzalloc(sizeof(mousedev_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->owner = md;
	// The pointer starts in the middle of the virtual screen, at 512 and 384 by default.
	r->pos_x = int(mousedev_xres / 2);
	r->pos_y = int(mousedev_yres / 2);
	{
		input_irq_guard g;
		// Joins the list before the device is opened, so events from the first moment on reach
		// this reader. A failed open has to take it off again.
		list_add_tail(&r->node, &md->readers);
	}
	int err;
	if (mutex_lock_interruptible(&md->lock)) {
		err = -EINTR;
	} else {
		err = open_device(md);
		mutex_unlock(&md->lock);
	}
	if (err) {
		input_node_unlink(&r->node);
		kfree(r);
		return err;
	}
	f->private_data = r;
	(void)nonseekable_open(in, f);
	return 0;
}

int mousedev_release(inode *, file *f)
{
	auto *r = static_cast<mousedev_reader *>(f->private_data);
	mousedev *md = r->owner;
	(void)fasync_helper(-1, f, 0, &r->fasync);
	// The reader must be off the list before it is freed, as notify_readers walks that list.
	input_node_unlink(&r->node);
	kfree(r);
	mutex_lock(&md->lock);
	close_device(md);
	mutex_unlock(&md->lock);
	return 0;
}

bool available(const mousedev_reader *r)
{
	return r->ready || r->buffer;
}

// Returns at most one packet or reply per call; a short read leaves the rest for the next one.
// Data already queued can still be read after a disconnect, and only then comes -ENODEV.
ssize_t mousedev_read(file *f, char *buf, size_t count, s64 *)
{
	auto *r = static_cast<mousedev_reader *>(f->private_data);
	mousedev *md = r->owner;
	if (!available(r)) {
		if (!md->exist)
			return -ENODEV;
		if (f->flags & FILE_O_NONBLOCK)
			return -EAGAIN;
		wait_entry w;
		init_wait_entry(&w, 0);
		long err = 0;
		for (;;) {
			// The task is queued before the conditions are tested, so a wake-up between the test
			// and schedule() is not lost.
			err = prepare_to_wait_event(&md->wait, &w, TASK_INTERRUPTIBLE);
			if (err || available(r) || !md->exist)
				break;
			schedule();
		}
		finish_wait(&md->wait, &w);
		if (err)
			return err;
		if (!md->exist)
			return -ENODEV;
	}
	u8 data[6];
	size_t n;
	{
		input_irq_guard g;
		if (!r->buffer && r->ready) {
			build_packet(r);
			r->buffer = r->bufsiz;
		}
		// The bytes go to a local buffer under the guard and to the user after it, since copying
		// to user memory may sleep. With 3 of 4 bytes unread, the copy starts at ps2 + 1.
		n = count < r->buffer ? count : r->buffer;
		memcpy(data, r->ps2 + r->bufsiz - r->buffer, n);
		r->buffer -= unsigned(n);
	}
	return _copy_to_user(buf, data, n) ? -EFAULT : ssize_t(n);
}

/* One PS/2 command byte: the knock sequences, then the reply. */
void command(mousedev_reader *r, u8 c)
{
	// Both sequences are followed at once and differ in the fourth byte: 200 keeps the first alive
	// and resets the second, 100 does the reverse. A byte that does not fit resets the progress
	// and is not tried again as a beginning.
	static constexpr u8 imex[] = {0xf3, 200, 0xf3, 200, 0xf3, 80};
	static constexpr u8 imps[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
	if (c == imex[r->imexseq]) {
		if (++r->imexseq == sizeof(imex)) {
			r->imexseq = 0;
			r->mode = 2;
		}
	} else {
		r->imexseq = 0;
	}
	if (c == imps[r->impsseq]) {
		if (++r->impsseq == sizeof(imps)) {
			r->impsseq = 0;
			r->mode = 1;
		}
	} else {
		r->impsseq = 0;
	}
	r->ps2[0] = 0xfa;
	switch (c) {
	case 0xeb:
		// A packet has at most 4 bytes, so with the acknowledge in front it fits the 6 bytes of
		// ps2.
		build_packet(r);
		/* The packet after the acknowledge. */
		memmove(r->ps2 + 1, r->ps2, r->bufsiz);
		r->ps2[0] = 0xfa;
		r->bufsiz++;
		break;
	case 0xf2:
		r->ps2[1] = u8(r->mode == 2 ? 4 : r->mode == 1 ? 3 : 0);
		r->bufsiz = 2;
		break;
	case 0xe9:
		r->ps2[1] = 0x60;
		r->ps2[2] = 0x03;
		r->ps2[3] = 200;
		r->bufsiz = 4;
		break;
	case 0xff:
		r->impsseq = r->imexseq = 0;
		r->mode = 0;
		r->ps2[1] = 0xaa;
		r->ps2[2] = 0x00;
		r->bufsiz = 3;
		break;
	default:
		r->bufsiz = 1;
		break;
	}
	// The reply replaces whatever was left unread, including the reply to an earlier command of
	// the same write.
	r->buffer = r->bufsiz;
}

ssize_t mousedev_write(file *f, const char *buf, size_t count, s64 *)
{
	auto *r = static_cast<mousedev_reader *>(f->private_data);
	for (size_t i = 0; i < count; i++) {
		u8 c;
		if (_copy_from_user(&c, buf + i, 1))
			return -EFAULT;
		// Taken for each byte, after the copy from user memory, because command() changes the mode
		// and the queue that notify_readers and reads use.
		input_irq_guard g;
		command(r, c);
	}
	kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_IN);
	__wake_up(&r->owner->wait, TASK_INTERRUPTIBLE, 0, nullptr);
	return ssize_t(count);
}

u32 mousedev_poll(file *f, poll_registration *reg)
{
	auto *r = static_cast<mousedev_reader *>(f->private_data);
	mousedev *md = r->owner;
	poll_wait(f, &md->wait, reg);
	u32 mask = md->exist ? POLL_EVENT_OUT | POLL_EVENT_WRNORM : POLL_EVENT_HUP | POLL_EVENT_ERR;
	if (available(r))
		mask |= POLL_EVENT_IN | POLL_EVENT_RDNORM;
	return mask;
}

int mousedev_fasync(int fd, file *f, int on)
{
	auto *r = static_cast<mousedev_reader *>(f->private_data);
	return fasync_helper(fd, f, on, &r->fasync);
}

s64 mousedev_seek(file *, s64, int)
{
	return 0;
}

// Runs when the last reference goes, and drops the reference to the input device that create()
// took; the mixer has none.
void mousedev_release_dev(device *d)
{
	mousedev *md = record_of(d, mousedev, dev);
	if (md->handle.dev)
		put_device(&md->handle.dev->dev);
	kfree(md);
}

/* A record with its node: "mice" for the mixer, "mouse%d" for a device. */
mousedev *create(input_dev *dev, input_handler *handler, int minor)
{
	auto *md = static_cast<mousedev *>(kzalloc(sizeof(mousedev), GFP_KERNEL));
	if (!md)
		return nullptr;
	INIT_LIST_HEAD(&md->readers);
	INIT_LIST_HEAD(&md->mixdev_node);
	mutex_init_generic(&md->lock);
	init_waitqueue_head(&md->wait);
	md->minor = minor;
	md->exist = true;
	// No input device means the mixer. For a device, minor 32 gives "mouse0", while a minor above
	// the range, such as 300, is used as it is and gives "mouse300".
	md->is_mixdev = !dev;
	if (md->is_mixdev)
		(void)dev_set_name(&md->dev, "mice");
	else
		(void)dev_set_name(&md->dev, "mouse%d",
				   minor < MOUSEDEV_MIX ? minor - MOUSEDEV_MINOR_BASE : minor);
	if (dev) {
		md->handle.dev = dev;
		(void)get_device(&dev->dev);
		md->handle.name = dev_name(&md->dev);
		md->handle.handler = handler;
		md->handle.private_data = md;
		md->dev.parent = &dev->dev;
	}
	md->dev.devt = dev_make(INPUT_MAJOR, unsigned(minor));
	md->dev.cls = &input_class;
	md->dev.release = mousedev_release_dev;
	device_initialize(&md->dev);
	// After device_initialize the record belongs to its reference count, so failures use
	// put_device, which also drops the input device's reference, and not kfree.
	if (dev && input_register_handle(&md->handle)) {
		put_device(&md->dev);
		return nullptr;
	}
	cdev_init(&md->chardev, &mousedev_fops);
	if (cdev_device_add(&md->chardev, &md->dev)) {
		if (dev)
			input_unregister_handle(&md->handle);
		put_device(&md->dev);
		return nullptr;
	}
	return md;
}

int mousedev_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	int minor = input_reserve_minor(MOUSEDEV_MINOR_BASE, MOUSEDEV_MINORS, true);
	if (minor < 0) {
		_printk(KERN_ERR "mousedev: failed to reserve new minor: %d\n", minor);
		return minor;
	}
	mousedev *md = create(dev, handler, minor);
	if (!md) {
		input_release_minor(unsigned(minor));
		return -ENOMEM;
	}
	mutex_lock(&mixdev->lock);
	// A device plugged in while the mixer is in use is opened for it right away. The node already
	// exists, so a reader may have come first, and then only the count is raised.
	if (mixdev->open) {
		if (!md->open++ && input_open_device(&md->handle))
			md->open--;
		else
			md->opened_by_mixdev = true;
	}
	list_add_tail(&md->mixdev_node, &mixdev_list);
	mutex_unlock(&mixdev->lock);
	return 0;
}

// The mixer lets go first, while exist is still set, so that close_one really closes the input
// device. Then the node is removed, exist is cleared and sleeping readers are woken to see it.
void mousedev_disconnect(input_handle *handle)
{
	auto *md = static_cast<mousedev *>(handle->private_data);
	mutex_lock(&mixdev->lock);
	if (md->opened_by_mixdev) {
		md->opened_by_mixdev = false;
		close_one(md);
	}
	list_del_init(&md->mixdev_node);
	mutex_unlock(&mixdev->lock);
	cdev_device_del(&md->chardev, &md->dev);
	mutex_lock(&md->lock);
	md->exist = false;
	mousedev_reader *r;
	list_for_each_entry(r, &md->readers, node)
	    kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_HUP);
	__wake_up(&md->wait, TASK_INTERRUPTIBLE, 0, nullptr);
	// The remaining opens are readers that have not closed yet. The input device is closed once
	// for all of them, and their own release later only lowers the count.
	if (md->open)
		input_close_device(handle);
	mutex_unlock(&md->lock);
	input_release_minor(unsigned(md->minor));
	input_unregister_handle(handle);
	put_device(&md->dev);
}

constexpr input_match_entry match(u32 flags, unsigned type2, unsigned key,
				  const unsigned (&axes)[4], unsigned count)
{
	input_match_entry e{};
	e.flags = flags;
	// Every entry asks for key events as well as its own type; a key of 0 names no particular
	// button.
	e.evbit[0] = (1u << EV_KEY) | (1u << type2);
	if (key)
		e.keybit[key / 32] |= 1u << (key % 32);
	for (unsigned i = 0; i < count; i++) {
		unsigned a = axes[i];
		if (type2 == EV_REL)
			e.relbit[0] |= 1u << a;
		else
			e.absbit[a / 32] |= 1u << (a % 32);
	}
	return e;
}

const input_match_entry mousedev_ids[] = {
    match(0x70, EV_REL, BTN_LEFT, {REL_X, REL_Y, 0, 0}, 2),
    match(0x50, EV_REL, 0, {REL_WHEEL, 0, 0, 0}, 1),
    match(0xb0, EV_ABS, BTN_TOUCH, {ABS_X, ABS_Y, 0, 0}, 2),
    match(0xb0, EV_ABS, BTN_TOOL_FINGER, {ABS_X, ABS_Y, ABS_PRESSURE, 28}, 4),
    match(0xb0, EV_ABS, BTN_LEFT, {ABS_X, ABS_Y, 0, 0}, 2),
    {},
};

constinit input_handler mousedev_handler = {
    .private_data = nullptr,
    .event = mousedev_event,
    .events = nullptr,
    .filter = nullptr,
    .match = nullptr,
    .connect = mousedev_connect,
    .disconnect = mousedev_disconnect,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = true,
    .minor = MOUSEDEV_MINOR_BASE,
    .name = "mousedev",
    .id_table = mousedev_ids,
    .handles = {},
    .node = {},
};

const file_ops mousedev_fops = {
    .seek = mousedev_seek,
    .read = mousedev_read,
    .write = mousedev_write,
    .poll = mousedev_poll,
    .open = mousedev_open,
    .release = mousedev_release,
    .async_notify = mousedev_fasync,
};

constinit miscdevice psaux_misc = {
    .minor = PSAUX_MINOR,
    .name = "psaux",
    .ops = &mousedev_fops,
    .list = {},
    .parent = nullptr,
    .created = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

} // namespace

// The mixer must exist before the handler is registered, since registering connects present
// devices at once and mousedev_connect takes the mixer's lock.
extern "C" int mousedev_init(void)
{
	int minor = input_reserve_minor(MOUSEDEV_MIX, 1, false);
	if (minor < 0) {
		_printk(KERN_ERR "mousedev: failed to reserve mixdev minor: %d\n", minor);
		return minor;
	}
	mixdev = create(nullptr, nullptr, minor);
	if (!mixdev) {
		input_release_minor(unsigned(minor));
		return -ENOMEM;
	}
	int err = input_register_handler(&mousedev_handler);
	if (err) {
		cdev_device_del(&mixdev->chardev, &mixdev->dev);
		put_device(&mixdev->dev);
		input_release_minor(unsigned(minor));
		return err;
	}
	// A failure here costs only the "psaux" node, so it is logged and the other nodes stay in
	// service.
	err = misc_register(&psaux_misc);
	if (err)
		_printk(KERN_WARNING "mousedev: could not register psaux device, error: %d\n", err);
	_printk(KERN_INFO "mousedev: PS/2 mouse device common for all mice\n");
	return 0;
}
device_initcall(mousedev_init);
