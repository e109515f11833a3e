/*
 * The joystick device: the handler "joydev" gives joysticks and game pads
 * a node "js%d" speaking the classic joystick interface: 8-byte records
 * numbered by compact axis and button indices, a burst of initial-state
 * records after open, per-axis broken-line corrections, remappable axis
 * and button lists, and the 12-byte legacy read.
 */
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/jiffies.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "input_internal.h"

namespace
{

// Turns input core events into joystick records and hands them to each open file of a node.
// joydev_connect builds one joydev per device, with its number maps and default corrections, and
// joydev_open hangs a joydev_reader with its own ring off it. Events enter through joydev_event,
// which corrects axis values, stores them in the shared abs array, appends a record to each
// reader's ring and wakes sleepers. joydev_read drains first the initial-state burst, counted by
// the reader's startup, and then the ring, taking input_irq_guard around each step. Ioctls rewrite
// the maps and corrections under node.lock, and work only while node.exist holds.
constexpr int JOYDEV_MINOR_BASE = 0, JOYDEV_MINORS = 16, JOYDEV_RING = 64;
constexpr unsigned JOYDEV_MAX_AXES = ABS_CNT, JOYDEV_MAX_BUTTONS = KEY_MAX - BTN_MISC + 1;
constexpr u32 JOYDEV_VERSION = 0x00020100;
constexpr u16 BUS_SENSOR_HUB = 0x16;
constexpr unsigned BTN_PEN = 0x140, BTN_TRIGGER_HAPPY = 0x2c0, BTN_GAMEPAD = 0x130, ABS_Z = 2,
		   ABS_THROTTLE = 6, ABS_WHEEL = 8, PROP_ACCELEROMETER = 6;

struct joydev_reader;
extern const file_ops joydev_fops;

// State shared by all readers of one device. Its memory belongs to the embedded node.dev and is
// freed by joydev_release_dev, not by disconnect.
struct joydev {
	input_node node;
	waitqueue_head wait;
	// Indexed by axis number, not by ABS code, as is abs below.
	joydev_correction corr[JOYDEV_MAX_AXES];
	joydev_legacy_state glue;
	unsigned nabs;
	unsigned nkey;
	// keymap goes from key code minus BTN_MISC to button number, and keypam from button number
	// back to key code; absmap and abspam do the same for axes. The event path uses the first of
	// each pair and the state readers the second, so both must change together.
	u16 keymap[JOYDEV_MAX_BUTTONS];
	u16 keypam[JOYDEV_MAX_BUTTONS];
	u8 absmap[JOYDEV_MAX_AXES];
	u8 abspam[JOYDEV_MAX_AXES];
	// Corrected values as last reported. joydev_event compares against them to drop events that
	// change nothing, and the burst and the legacy read take their axis values from here.
	s16 abs[JOYDEV_MAX_AXES];
};

// One per open file. joydev_event advances head and the reading side advances tail; equal indices
// mean an empty ring, so at most 63 of the 64 slots hold unread records.
struct joydev_reader {
	joydev_event_record buffer[JOYDEV_RING];
	unsigned head, tail;
	// Number of burst records already delivered. Setting it to 0 makes the reader receive the
	// whole state again.
	unsigned startup;
	fasync_entry *fasync;
	joydev *owner;
	list_head node;
};

// The range is symmetric, so -32768 is never produced and the result fits the s16 fields it is
// stored in.
int clamp_axis(s64 v)
{
	return v < -32767 ? -32767 : v > 32767 ? 32767 : int(v);
}

/* The products are taken in 64 bits: the coefficients are the user's to set. */
int correct(int value, const joydev_correction &c)
{
	s64 v = value;
	switch (c.type) {
	case JOYDEV_CORR_NONE:
		break;
	// coef[0] and coef[1] bound the dead zone, which yields 0; coef[2] and coef[3] are the slopes
	// below and above it, in units of 1/16384. With bounds of 128 and slopes of 4194304, a raw 192
	// gives 4194304 * 64 >> 14 = 16384.
	case JOYDEV_CORR_BROKEN:
		if (v <= c.coef[0])
			v = (s64(c.coef[2]) * (v - c.coef[0])) >> 14;
		else if (v < c.coef[1])
			v = 0;
		else
			v = (s64(c.coef[3]) * (v - c.coef[1])) >> 14;
		break;
	// The type can come from user space through JOYDEV_SET_CORR, so an unknown one reads as a
	// centred axis.
	default:
		return 0;
	}
	return clamp_axis(v);
}

int device_abs_value(const input_dev *dev, unsigned code)
{
	return dev->absinfo ? dev->absinfo[code].value : 0;
}

// Recomputes every abs entry from the device's current raw values, without queueing records for
// the readers.
void refresh_state(joydev *jd)
{
	input_dev *dev = jd->node.handle.dev;
	for (unsigned i = 0; i < jd->nabs; i++)
		jd->abs[i] = s16(correct(device_abs_value(dev, jd->abspam[i]), jd->corr[i]));
}

bool startup_done(const joydev_reader *r)
{
	return r->startup >= r->owner->nabs + r->owner->nkey;
}

// Called without the event lock by read and poll, so it is only a hint; joydev_read decides again
// under the lock when it takes each record.
bool pending(const joydev_reader *r)
{
	return !startup_done(r) || r->head != r->tail;
}

void joydev_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	auto *jd = static_cast<joydev *>(handle->private_data);
	joydev_event_record rec;
	switch (type) {
	case EV_KEY:
		// Codes below BTN_MISC have no slot in keymap and would index before its start. Value 2 is
		// autorepeat, which is no change of state.
		if (code < BTN_MISC || value == 2)
			return;
		rec.type = JOYDEV_BUTTON;
		rec.number = u8(jd->keymap[code - BTN_MISC]);
		rec.value = s16(value);
		break;
	case EV_ABS: {
		rec.type = JOYDEV_AXIS;
		rec.number = jd->absmap[code];
		int v = correct(value, jd->corr[rec.number]);
		// Compared after correction, so movement inside the dead zone or beyond the clamped ends
		// produces no record.
		if (v == jd->abs[rec.number])
			return;
		jd->abs[rec.number] = s16(v);
		rec.value = s16(v);
		break;
	}
	default:
		return;
	}
	rec.time = u32(jiffies);
	rcu_read_lock();
	joydev_reader *r;
	list_for_each_entry(r, &jd->node.readers, node)
	{
		// While the burst is still running, head stays put and this slot is simply overwritten by
		// the next event. With tail at 0, the 64th unread record brings head from 63 back to 0,
		// which drops the backlog and restarts the burst.
		r->buffer[r->head] = rec;
		if (startup_done(r)) {
			r->head = (r->head + 1) % JOYDEV_RING;
			/* A full ring reads as empty: the reader is given the whole state again. */
			if (r->head == r->tail)
				r->startup = 0;
		}
		kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_IN);
	}
	rcu_read_unlock();
	__wake_up(&jd->wait, TASK_INTERRUPTIBLE, 0, nullptr);
}

/* A device that reports only X, Y and three mouse buttons is an absolute mouse. */
bool absolute_mouse(const input_dev *dev)
{
	u32 ev = dev->evbit[0];
	// Bits 0, 1 and 3 are the sync, key and absolute types; the other two masks add bit 4, or bits
	// 4 and 2. Any other set of event types means the device is not taken for a mouse.
	if (ev != 0x0b && ev != 0x1b && ev != 0x1f)
		return false;
	if (dev->absbit[0] != 0x3 || dev->absbit[1])
		return false;
	for (unsigned w = 0; w < input_words(KEY_CODES); w++) {
		// The whole key bitmap must match: three adjacent bits from BTN_LEFT in its word and zero
		// in all other words, so a single extra button keeps the device a joystick.
		u32 want = w == BTN_LEFT / 32 ? 0x7u << (BTN_LEFT % 32) : 0;
		if (dev->keybit[w] != want)
			return false;
	}
	return dev->id.bustype != BUS_SENSOR_HUB;
}

constexpr input_match_entry key_entry(unsigned code)
{
	input_match_entry e{};
	e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_KEYBIT;
	e.evbit[0] = 1u << EV_KEY;
	e.keybit[code / 32] = 1u << (code % 32);
	return e;
}

constexpr input_match_entry abs_entry(unsigned code)
{
	input_match_entry e{};
	e.flags = INPUT_MATCH_EVBIT | INPUT_MATCH_ABSBIT;
	e.evbit[0] = 1u << EV_ABS;
	e.absbit[code / 32] = 1u << (code % 32);
	return e;
}

/* Accelerometers of game pads that report motion as a separate device. */
constexpr input_match_entry motion_entry(u16 vendor, u16 product)
{
	input_match_entry e{};
	e.flags = INPUT_MATCH_VENDOR | INPUT_MATCH_PRODUCT | INPUT_MATCH_PROPBIT;
	e.vendor = vendor;
	e.product = product;
	e.propbit[0] = 1u << PROP_ACCELEROMETER;
	return e;
}

// Walked by a range-based for, so it needs no empty terminator, unlike joydev_ids.
const input_match_entry joydev_exclusions[] = {
    key_entry(BTN_TOUCH),         key_entry(BTN_PEN),           motion_entry(0x054c, 0x0268),
    motion_entry(0x054c, 0x05c4), motion_entry(0x054c, 0x09cc), motion_entry(0x054c, 0x0ba0),
    motion_entry(0x20d6, 0xcb17), motion_entry(0x057e, 0x2009), motion_entry(0x057e, 0x200e),
    motion_entry(0x057e, 0x2006), motion_entry(0x057e, 0x2007),
};

bool joydev_match(input_handler *, input_dev *dev)
{
	for (const input_match_entry &e : joydev_exclusions)
		if (input_entry_matches(dev, &e))
			return false;
	return !absolute_mouse(dev);
}

// Release callback of node.dev, run when its last reference goes. The input device's reference is
// dropped first because the pointer to it lives in the memory being freed.
void joydev_release_dev(device *d)
{
	joydev *jd = record_of(d, joydev, node.dev);
	put_device(&jd->node.handle.dev->dev);
	kfree(jd);
}

// Gives the present axes and buttons consecutive numbers. A device with axis codes 0 and 2 gets
// abspam = {0, 2} and absmap[2] = 1. The counters start at zero because the joydev was
// zero-allocated.
void number_inputs(joydev *jd, const input_dev *dev)
{
	for (unsigned code = 0; code < ABS_CNT; code++) {
		if (!input_bit_test(dev->absbit, code))
			continue;
		jd->absmap[code] = u8(jd->nabs);
		jd->abspam[jd->nabs++] = u8(code);
	}
	auto add_key = [&](unsigned code) {
		if (!input_bit_test(dev->keybit, code))
			return;
		jd->keymap[code - BTN_MISC] = u16(jd->nkey);
		jd->keypam[jd->nkey++] = u16(code);
	};
	// Joystick codes and those above are numbered first, so button 0 is a joystick button where
	// there is one; the codes from BTN_MISC up to BTN_JOYSTICK follow.
	for (unsigned code = BTN_JOYSTICK; code <= KEY_MAX; code++)
		add_key(code);
	for (unsigned code = BTN_MISC; code < BTN_JOYSTICK; code++)
		add_key(code);
}

// Needs nabs and abspam, so it runs after number_inputs. Axes without range information keep their
// zeroed correction.
void default_corrections(joydev *jd, const input_dev *dev)
{
	for (unsigned i = 0; i < jd->nabs; i++) {
		joydev_correction &c = jd->corr[i];
		if (!dev->absinfo)
			continue;
		const input_abs_info &a = dev->absinfo[jd->abspam[i]];
		if (a.maximum == a.minimum)
			continue;
		c.type = JOYDEV_CORR_BROKEN;
		// Kept for user space to read back; correct() does not use it.
		c.prec = s16(a.fuzz);
		s64 t = (s64(a.maximum) + a.minimum) / 2;
		c.coef[0] = s32(t - a.flat);
		c.coef[1] = s32(t + a.flat);
		// The slope maps s raw units to 2^29 / s >> 14, about 32768 / s each. For a range of 0 to
		// 255 with flat 15, the centre is 127, the dead zone 112 to 142, and s = 127 - 30 = 97.
		// Taking off flat twice makes full scale arrive about flat units before the physical end.
		s64 s = (s64(a.maximum) - a.minimum) / 2 - 2 * s64(a.flat);
		// A flat of a quarter of the range makes s zero; the slopes then stay 0 and the axis
		// always reads 0.
		if (s) {
			c.coef[2] = s32((s64(1) << 29) / s);
			c.coef[3] = c.coef[2];
		}
	}
}

int joydev_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	int minor = input_reserve_minor(JOYDEV_MINOR_BASE, JOYDEV_MINORS, true);
	if (minor < 0) {
		_printk(KERN_ERR "joydev: failed to reserve new minor: %d\n", minor);
		return minor;
	}
	auto *jd = static_cast<joydev *>(kzalloc(sizeof(joydev), GFP_KERNEL));
	if (!jd) {
		input_release_minor(unsigned(minor));
		return -ENOMEM;
	}
	init_waitqueue_head(&jd->wait);
	jd->node.minor = minor;
	(void)dev_set_name(&jd->node.dev, "js%d", minor);
	number_inputs(jd, dev);
	default_corrections(jd, dev);
	return input_node_connect(&jd->node, handler, dev, jd, &joydev_fops, joydev_release_dev);
}

// Sends readers SIGIO with a hangup reason and wakes the sleepers, which find node.exist cleared
// and return -ENODEV.
void hangup(input_node *n)
{
	joydev *jd = record_of(n, joydev, node);
	joydev_reader *r;
	list_for_each_entry(r, &n->readers, node)
	    kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_HUP);
	__wake_up(&jd->wait, TASK_INTERRUPTIBLE, 0, nullptr);
}

void joydev_disconnect(input_handle *handle)
{
	input_node_disconnect(&static_cast<joydev *>(handle->private_data)->node, hangup);
}

void first_open(input_node *n)
{
	refresh_state(record_of(n, joydev, node));
}

int joydev_open(inode *in, file *f)
{
	joydev *jd = record_of(static_cast<cdev *>(in->cdev), joydev, node.chardev);
	auto *r = static_cast<joydev_reader *>(kzalloc(sizeof(joydev_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	// Must be set before input_node_open puts the reader on the list, since joydev_event follows
	// owner through startup_done.
	r->owner = jd;
	int err = input_node_open(&jd->node, &r->node, first_open);
	if (err) {
		kfree(r);
		return err;
	}
	f->private_data = r;
	return 0;
}

int joydev_release(inode *, file *f)
{
	auto *r = static_cast<joydev_reader *>(f->private_data);
	joydev *jd = r->owner;
	(void)fasync_helper(-1, f, 0, &r->fasync);
	// Unlinked before it is freed, because joydev_event walks this list. jd was fetched earlier,
	// as the reader is gone by the time the node is closed.
	input_node_unlink(&r->node);
	kfree(r);
	input_node_close(&jd->node);
	return 0;
}

/* The next initial-state record, under the event lock; false once the burst is over. */
bool startup_record(joydev_reader *r, joydev_event_record *rec)
{
	joydev *jd = r->owner;
	if (startup_done(r))
		return false;
	rec->time = u32(jiffies);
	// Buttons come first, then axes. With 10 buttons and 2 axes, startup 0 to 9 are buttons and 10
	// and 11 are axes 0 and 1. Values are those at the time of the read, so changes during the
	// burst show up in records not yet delivered.
	if (r->startup < jd->nkey) {
		rec->type = JOYDEV_BUTTON | JOYDEV_INIT;
		rec->number = u8(r->startup);
		rec->value = s16(input_bit_test(jd->node.handle.dev->key, jd->keypam[r->startup]));
	} else {
		rec->type = JOYDEV_AXIS | JOYDEV_INIT;
		rec->number = u8(r->startup - jd->nkey);
		rec->value = jd->abs[rec->number];
	}
	r->startup++;
	return true;
}

bool queued_record(joydev_reader *r, joydev_event_record *rec)
{
	if (r->head == r->tail)
		return false;
	*rec = r->buffer[r->tail];
	r->tail = (r->tail + 1) % JOYDEV_RING;
	return true;
}

int shift_of(int32_t word)
{
	return word < 0 ? 0 : word > 31 ? 31 : word;
}

// Returns a snapshot of the first 32 buttons and of axes 0 and 1, scaled from -32767..32767 to
// 1..255 with 128 as centre before the shift. It never blocks.
ssize_t legacy_read(joydev_reader *r, char *buf)
{
	joydev *jd = r->owner;
	input_dev *dev = jd->node.handle.dev;
	joydev_legacy_read out = {};
	{
		input_irq_guard g;
		for (unsigned i = 0; i < jd->nkey && i < 32; i++)
			if (input_bit_test(dev->key, jd->keypam[i]))
				out.buttons |= 1u << i;
		/* The shift is the user's word: kept within the word's width. */
		out.x = (jd->abs[0] / 256 + 128) >> shift_of(jd->glue.cal_x);
		out.y = (jd->abs[1] / 256 + 128) >> shift_of(jd->glue.cal_y);
		// Queued records are dropped and the burst restarts, so a later record read begins again
		// from the full state.
		r->startup = 0;
		r->tail = r->head;
	}
	return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : ssize_t(sizeof(out));
}

ssize_t joydev_read(file *f, char *buf, size_t count, s64 *)
{
	auto *r = static_cast<joydev_reader *>(f->private_data);
	joydev *jd = r->owner;
	if (!jd->node.exist)
		return -ENODEV;
	if (count < sizeof(joydev_event_record))
		return -EINVAL;
	// A count of exactly 12 selects the legacy format, even though one 8-byte record would fit.
	if (count == sizeof(joydev_legacy_read))
		return legacy_read(r, buf);
	if (!pending(r) && (f->flags & FILE_O_NONBLOCK))
		return -EAGAIN;
	wait_entry w;
	init_wait_entry(&w, 0);
	long err = 0;
	for (;;) {
		// The waiter is queued before the condition is tested, so a wake-up arriving between the
		// test and schedule() is not lost.
		err = prepare_to_wait_event(&jd->wait, &w, TASK_INTERRUPTIBLE);
		if (err || pending(r) || !jd->node.exist)
			break;
		schedule();
	}
	finish_wait(&jd->wait, &w);
	if (err)
		return err;
	if (!jd->node.exist)
		return -ENODEV;
	size_t done = 0;
	while (done + sizeof(joydev_event_record) <= count) {
		joydev_event_record rec;
		bool got;
		{
			// The lock covers taking one record and is released before the copy to user space,
			// which may fault and sleep.
			input_irq_guard g;
			got = startup_record(r, &rec) || queued_record(r, &rec);
		}
		if (!got)
			break;
		if (_copy_to_user(buf + done, &rec, sizeof(rec)))
			return -EFAULT;
		done += sizeof(rec);
	}
	return ssize_t(done);
}

u32 joydev_poll(file *f, poll_registration *reg)
{
	auto *r = static_cast<joydev_reader *>(f->private_data);
	joydev *jd = r->owner;
	poll_wait(f, &jd->wait, reg);
	u32 mask = pending(r) ? POLL_EVENT_IN | POLL_EVENT_RDNORM : 0;
	if (!jd->node.exist)
		mask |= POLL_EVENT_HUP | POLL_EVENT_ERR;
	return mask;
}

int joydev_fasync(int fd, file *f, int on)
{
	auto *r = static_cast<joydev_reader *>(f->private_data);
	return fasync_helper(fd, f, on, &r->fasync);
}

long set_axis_list(joydev *jd, const void *user, unsigned size)
{
	u8 list[JOYDEV_MAX_AXES];
	unsigned len = size < sizeof(list) ? size : unsigned(sizeof(list));
	if (_copy_from_user(list, user, len))
		return -EFAULT;
	// Only entries that will index absmap are checked. A list shorter than nabs leaves the
	// remaining old entries in force, and those were valid already.
	for (unsigned i = 0; i < len && i < jd->nabs; i++)
		if (list[i] > ABS_MAX)
			return -EINVAL;
	memcpy(jd->abspam, list, len);
	// The list {1, 0} on two axes makes code 1 axis 0 and code 0 axis 1. If a code appears twice,
	// the higher number wins.
	for (unsigned i = 0; i < jd->nabs; i++)
		jd->absmap[jd->abspam[i]] = u8(i);
	return 0;
}

long set_button_list(joydev *jd, const void *user, unsigned size)
{
	u16 list[JOYDEV_MAX_BUTTONS];
	// Entries are two bytes each, so an odd size would end in half an entry.
	if (size % 2)
		return -EINVAL;
	unsigned len = size < sizeof(list) ? size : unsigned(sizeof(list));
	if (_copy_from_user(list, user, len))
		return -EFAULT;
	for (unsigned i = 0; i < len / 2 && i < jd->nkey; i++)
		if (list[i] < BTN_MISC || list[i] > KEY_MAX)
			return -EINVAL;
	memcpy(jd->keypam, list, len);
	/* Only the checked entries, one per button, index the map. */
	for (unsigned i = 0; i < jd->nkey; i++)
		jd->keymap[jd->keypam[i] - BTN_MISC] = u16(i);
	return 0;
}

long copy_out(void *user, const void *from, unsigned len)
{
	return _copy_to_user(user, from, len) ? -EFAULT : 0;
}

// On failure the stored word becomes 0 instead of keeping its earlier value.
long get_word(int32_t *word, const void *user)
{
	if (_copy_from_user(word, user, 4)) {
		*word = 0;
		return -EFAULT;
	}
	return 0;
}

long do_ioctl(joydev *jd, unsigned cmd, void *user)
{
	input_dev *dev = jd->node.handle.dev;
	joydev_legacy_state &g = jd->glue;
	switch (cmd) {
	case JOYDEV_LEGACY_SET_CAL:
		// Twelve bytes are copied starting at cal_buttons, so the member order of
		// joydev_legacy_state is part of the interface.
		return _copy_from_user(&g.cal_buttons, user, 12) ? -EFAULT : 0;
	case JOYDEV_LEGACY_GET_CAL:
		return copy_out(user, &g.cal_buttons, 12);
	case JOYDEV_LEGACY_SET_TIMEOUT:
		return get_word(&g.timeout, user);
	case JOYDEV_LEGACY_GET_TIMEOUT:
		return copy_out(user, &g.timeout, 4);
	case JOYDEV_LEGACY_SET_TIMELIMIT:
		return get_word(&g.time_limit, user);
	case JOYDEV_LEGACY_GET_TIMELIMIT:
		return copy_out(user, &g.time_limit, 4);
	case JOYDEV_LEGACY_GET_ALL:
		return copy_out(user, &g, sizeof(g));
	case JOYDEV_LEGACY_SET_ALL:
		return _copy_from_user(&g, user, sizeof(g)) ? -EFAULT : 0;
	case JOYDEV_GET_VERSION:
		return copy_out(user, &JOYDEV_VERSION, 4);
	case JOYDEV_GET_AXES: {
		u8 n = u8(jd->nabs);
		return copy_out(user, &n, 1);
	}
	case JOYDEV_GET_BUTTONS: {
		u8 n = u8(jd->nkey);
		return copy_out(user, &n, 1);
	}
	case JOYDEV_SET_CORR:
		if (_copy_from_user(jd->corr, user, jd->nabs * sizeof(joydev_correction)))
			return -EFAULT;
		// The stored values were made with the old corrections; left alone, they would make
		// joydev_event compare new results with outdated ones.
		for (unsigned i = 0; i < jd->nabs; i++) {
			input_irq_guard guard;
			jd->abs[i] =
			    s16(correct(device_abs_value(dev, jd->abspam[i]), jd->corr[i]));
		}
		return 0;
	case JOYDEV_GET_CORR:
		return copy_out(user, jd->corr, jd->nabs * sizeof(joydev_correction));
	default:
		break;
	}
	if (((cmd >> 8) & 0xff) != 'j')
		return -EINVAL;
	// These commands carry a caller-chosen size, so they are decoded by field: number in bits 0-7,
	// 'j' in 8-15, size in 16-28 and direction above. Low bits of 0x00406a32 mean number 0x32 with
	// a 64-byte buffer.
	unsigned size = (cmd >> 16) & 0x1fff, nr = cmd & 0xff, dir = cmd >> 29;
	if (dir == EVDEV_DIR_WRITE && nr == 0x31)
		return set_axis_list(jd, user, size);
	if (dir == EVDEV_DIR_WRITE && nr == 0x33)
		return set_button_list(jd, user, size);
	if (dir != EVDEV_DIR_READ)
		return -EINVAL;
	switch (nr) {
	case 0x13: {
		if (!dev->name)
			return 0;
		unsigned len = unsigned(strlen(dev->name)) + 1;
		// A buffer shorter than the name receives a cut string without a terminating zero. The
		// return value is the number of bytes copied, as for the two map reads below.
		if (len > size)
			len = size;
		return _copy_to_user(user, dev->name, len) ? -EFAULT : long(len);
	}
	case 0x32: {
		unsigned len = size < JOYDEV_MAX_AXES ? size : JOYDEV_MAX_AXES;
		return _copy_to_user(user, jd->abspam, len) ? -EFAULT : long(len);
	}
	case 0x34: {
		unsigned len = size < sizeof(jd->keypam) ? size : unsigned(sizeof(jd->keypam));
		return _copy_to_user(user, jd->keypam, len) ? -EFAULT : long(len);
	}
	default:
		return -EINVAL;
	}
}

long joydev_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *r = static_cast<joydev_reader *>(f->private_data);
	joydev *jd = r->owner;
	if (mutex_lock_interruptible(&jd->node.lock))
		return -EINTR;
	// node.exist is tested with the lock held, and the same lock keeps two ioctls from changing
	// the maps or corrections at once.
	long ret = jd->node.exist ? do_ioctl(jd, cmd, reinterpret_cast<void *>(arg)) : -ENODEV;
	mutex_unlock(&jd->node.lock);
	return ret;
}

// One matching entry is enough; the empty entry ends the table.
const input_match_entry joydev_ids[] = {
    abs_entry(ABS_X),
    abs_entry(ABS_Z),
    abs_entry(ABS_WHEEL),
    abs_entry(ABS_THROTTLE),
    key_entry(BTN_JOYSTICK),
    key_entry(BTN_GAMEPAD),
    key_entry(BTN_TRIGGER_HAPPY),
    {},
};

constinit input_handler joydev_handler = {
    .private_data = nullptr,
    .event = joydev_event,
    .events = nullptr,
    .filter = nullptr,
    .match = joydev_match,
    .connect = joydev_connect,
    .disconnect = joydev_disconnect,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = true,
    .minor = JOYDEV_MINOR_BASE,
    .name = "joydev",
    .id_table = joydev_ids,
    .handles = {},
    .node = {},
};

// One handler serves native and 32-bit callers, so the structures do_ioctl copies must have the
// same layout for both.
const file_ops joydev_fops = {
    .read = joydev_read,
    .poll = joydev_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(joydev_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(joydev_ioctl)),
    .open = joydev_open,
    .release = joydev_release,
    .async_notify = joydev_fasync,
};

} // namespace

extern "C" int joydev_init(void)
{
	return input_register_handler(&joydev_handler);
}
device_initcall(joydev_init);
