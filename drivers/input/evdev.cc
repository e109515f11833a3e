/*
 * The event device: the handler "evdev" gives every input device a node
 * "event%d" through which programs read its events as event records,
 * write events back, query identity, capabilities and state, change the
 * keymap and axis parameters, grab the device, mask event codes and pick
 * the clock of the timestamps. Each open file is a reader with its own
 * ring; delivery runs with interrupts off and never allocates.
 */
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/fasync.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rcupdate.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>
#include <asm/irqflags.h>

#include "input_internal.h"

namespace
{

// Moves input events from devices to open files and answers requests about a device. A packet
// enters through evdev_events, which picks the grabbing reader or walks the list of readers;
// deliver_to filters and stamps the values and queue_record puts them in the reader's ring. Read
// takes out records of completed packets, sleeping on the reader's wait queue when there are none.
// Write and ioctl run under the node's lock and first check that the device exists and the reader
// is not revoked. Ring and mask changes on the reading side take interrupts off, since delivery
// touches the same fields.
constexpr int EVDEV_MINOR_BASE = 64, EVDEV_MINORS = 32;
constexpr u32 EVDEV_VERSION = 0x10001;
constexpr unsigned CLOCK_ID_REAL = 0, CLOCK_ID_MONO = 1, CLOCK_ID_BOOT = 7;

struct evdev_reader;
extern const file_ops evdev_fops;

struct evdev {
	input_node node;
	evdev_reader *grab;
};

// One open file's state, allocated together with its ring, so a single kfree releases both. The
// masks are separate allocations and have to be freed first.
struct evdev_reader {
	// Ring indexes: head is the next slot to fill, tail the next to read, and packet_head lies
	// just past the last completed packet. Records between packet_head and head belong to an
	// unfinished packet and stay hidden from read and poll.
	unsigned head, tail, packet_head;
	waitqueue_head wait;
	fasync_entry *fasync;
	evdev *owner;
	list_head node;
	unsigned clock;
	bool revoked;
	// Slot 0 masks whole event types; slot t masks the codes of type t. A set bit lets events
	// through, and a null pointer lets everything through.
	u32 *masks[EV_CNT];
	// A power of two, because indexes wrap by masking with bufsize - 1.
	unsigned bufsize;
	input_event_record buffer[];
};

// Number of codes a mask for the type covers. EV_SYN stands for the mask over event types, hence
// 32 bits; a result of 0 means that the type has no code mask.
constexpr unsigned mask_codes(unsigned type)
{
	switch (type) {
	case EV_SYN:
		return 32;
	case EV_KEY:
		return KEY_CODES;
	case EV_REL:
		return REL_MAX + 1;
	case EV_ABS:
		return ABS_CNT;
	case EV_MSC:
		return MSC_MAX + 1;
	case EV_SW:
		return SW_MAX + 1;
	case EV_LED:
		return LED_MAX + 1;
	case EV_SND:
		return SND_MAX + 1;
	case EV_FF:
		return FF_MAX + 1;
	default:
		return 0;
	}
}

/* Request numbers: direction in bits 29-31, size in 16-28, 'E' and a number. */
constexpr u32 req(u32 dir, u32 size, u32 nr)
{
	// For example req(DIR_READ, 8, 2) is 0x40000000 | 0x80000 | 0x4500 | 2, or 0x40084502.
	return (dir << 29) | (size << 16) | ('E' << 8) | nr;
}
constexpr u32 DIR_READ = 2, DIR_WRITE = 4;

unsigned clock_index(unsigned clock)
{
	return clock == CLOCK_ID_MONO   ? INPUT_CLOCK_MONO
	       : clock == CLOCK_ID_BOOT ? INPUT_CLOCK_BOOT
					: INPUT_CLOCK_REAL;
}

bool packet_ready(const evdev_reader *r)
{
	// Compares with packet_head rather than head, so a half-delivered packet does not count as
	// readable.
	return r->packet_head != r->tail;
}

bool gone(const evdev_reader *r)
{
	return !r->owner->node.exist || r->revoked;
}

void queue_record(evdev_reader *r, const input_event_record &rec)
{
	r->buffer[r->head++] = rec;
	// Wraps the index: with 64 slots, 64 & 63 brings head back to 0.
	r->head &= r->bufsize - 1;
	// Head meeting tail after an insert means the ring is full, since equal indexes otherwise mean
	// empty. With 64 slots and both at 0, tail becomes 62: slot 62 turns into the notice and slot
	// 63 holds the newest record. Setting packet_head to tail hides both until the next report
	// completes the packet.
	if (r->head == r->tail) {
		/* Overflow: keep a drop notice and the newest record. */
		r->tail = (r->head - 2) & (r->bufsize - 1);
		input_event_record &n = r->buffer[r->tail];
		n.type = EV_SYN;
		n.code = SYN_DROPPED;
		n.value = 0;
		r->packet_head = r->tail;
	}
}

bool filtered(const evdev_reader *r, unsigned type, unsigned code)
{
	// Synchronization events pass whatever the masks say, otherwise a reader could lose the packet
	// boundaries that packet_head depends on.
	if (type == EV_SYN || type >= EV_CNT)
		return false;
	// The type mask is checked first, so a blocked type is dropped even if its own code mask would
	// allow the code.
	if (r->masks[0] && !input_bit_test(r->masks[0], type))
		return true;
	if (code >= mask_codes(type))
		return false;
	return r->masks[type] && !input_bit_test(r->masks[type], code);
}

void deliver_to(evdev_reader *r, const input_packet_value *vals, unsigned count, const s64 *ts)
{
	input_event_record rec;
	bool reported = false, stamped = false;
	for (unsigned i = 0; i < count; i++) {
		if (filtered(r, vals[i].type, vals[i].code))
			continue;
		bool report = vals[i].type == EV_SYN && vals[i].code == SYN_REPORT;
		// Nothing has been queued since the last report, so the masks removed the whole packet.
		// Skipping the report spares the reader an empty packet and a wakeup.
		if (report && r->packet_head == r->head)
			continue;
		/* The time stamp's division only once a record is queued: a reader whose
		 * mask takes nothing pays none. */
		if (!stamped) {
			// The stamp is in nanoseconds on the reader's chosen clock: 1500000000 becomes 1
			// second and 500000 microseconds. One stamp serves all records of this call.
			s64 t = ts[clock_index(r->clock)];
			rec.sec = u32(t / 1000000000);
			rec.usec = u32((t % 1000000000) / 1000);
			stamped = true;
		}
		rec.type = vals[i].type;
		rec.code = vals[i].code;
		rec.value = vals[i].value;
		queue_record(r, rec);
		if (report) {
			// Publishes the packet: everything up to and including the report becomes readable at
			// once.
			r->packet_head = r->head;
			reported = true;
			kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_IN);
		}
	}
	// Sleepers are woken once per call, after the loop, however many packets were completed.
	// Without a report nothing new is readable, so nobody is woken.
	if (reported)
		__wake_up(&r->wait, TASK_INTERRUPTIBLE, 0,
			  poll_key(POLL_EVENT_IN | POLL_EVENT_OUT | POLL_EVENT_RDNORM |
				   POLL_EVENT_WRNORM));
}

unsigned evdev_events(input_handle *handle, input_packet_value *vals, unsigned count)
{
	auto *ed = static_cast<evdev *>(handle->private_data);
	const s64 *ts = input_packet_timestamp(handle->dev);
	// The read section covers the use of both the grabbing reader and the list. drop_reader_grab
	// waits for such sections to end before a former grabber may be freed.
	rcu_read_lock();
	evdev_reader *grab = ed->grab;
	if (grab) {
		deliver_to(grab, vals, count, ts);
	} else {
		evdev_reader *r;
		// Revoked readers stay on the list until their file is released, so they have to be
		// skipped here. The grab path needs no such test, because revoking also drops the grab.
		list_for_each_entry(r, &ed->node.readers, node) if (!r->revoked)
		    deliver_to(r, vals, count, ts);
	}
	rcu_read_unlock();
	return count;
}

void hangup(input_node *n)
{
	evdev_reader *r;
	list_for_each_entry(r, &n->readers, node)
	{
		// Both kinds of waiter are told: signal subscribers through fasync, sleepers and pollers
		// through the wait queue. A woken read finds the device gone and returns -ENODEV.
		kill_fasync(&r->fasync, SIGIO_NUMBER, POLL_REASON_HUP);
		__wake_up(&r->wait, TASK_INTERRUPTIBLE, 0,
			  poll_key(POLL_EVENT_HUP | POLL_EVENT_ERR));
	}
	/* Effects of readers still holding the node go with it. */
	if (n->open)
		(void)input_flush_handle(&n->handle, nullptr);
}

void evdev_release_dev(device *d)
{
	evdev *ed = record_of(d, evdev, node.dev);
	// The input device is reached through the handle inside ed, so its reference has to be dropped
	// before ed is freed.
	put_device(&ed->node.handle.dev->dev);
	kfree(ed);
}

int evdev_connect(input_handler *handler, input_dev *dev, const input_match_entry *)
{
	int minor = input_reserve_minor(EVDEV_MINOR_BASE, EVDEV_MINORS, true);
	if (minor < 0) {
		_printk(KERN_ERR "evdev: failed to reserve new minor: %d\n", minor);
		return minor;
	}
	auto *ed = static_cast<evdev *>(kzalloc(sizeof(evdev), GFP_KERNEL));
	if (!ed) {
		// The minor was reserved before the allocation and must be given back when that fails, or
		// the number would stay taken.
		input_release_minor(unsigned(minor));
		return -ENOMEM;
	}
	ed->node.minor = minor;
	// Minors inside the window of 64 to 95 are numbered from zero, so minor 66 becomes event2. A
	// minor beyond the window keeps its own number, so minor 300 becomes event300.
	int num = minor < EVDEV_MINOR_BASE + EVDEV_MINORS ? minor - EVDEV_MINOR_BASE : minor;
	(void)dev_set_name(&ed->node.dev, "event%d", num);
	return input_node_connect(&ed->node, handler, dev, ed, &evdev_fops, evdev_release_dev);
}

void evdev_disconnect(input_handle *handle)
{
	input_node_disconnect(&static_cast<evdev *>(handle->private_data)->node, hangup);
}

evdev *of_inode(inode *in)
{
	// The character device is embedded in the evdev's node, so the inode's pointer leads back to
	// the enclosing object without a lookup table.
	return record_of(static_cast<cdev *>(in->cdev), evdev, node.chardev);
}

// Room for eight packets of the hinted size, at least 64 records, rounded up to the power of two
// that index masking needs. A hint of 60 gives 480 and then 512; a hint of 5 gives 40 and ends at
// 64.
unsigned ring_size(const input_dev *dev)
{
	unsigned n = dev->hint_events_per_packet * 8;
	if (n < 64)
		n = 64;
	unsigned p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

int evdev_open(inode *in, file *f)
{
	evdev *ed = of_inode(in);
	unsigned size = ring_size(ed->node.handle.dev);
	// Zeroed memory supplies the starting state: an empty ring, no masks, not revoked, and clock
	// 0, which is CLOCK_ID_REAL.
	auto *r = static_cast<evdev_reader *>(
	    kzalloc(sizeof(evdev_reader) + size * sizeof(input_event_record), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	r->bufsize = size;
	r->owner = ed;
	init_waitqueue_head(&r->wait);
	// The reader must be complete before its list entry is handed over, because delivery may then
	// find it and use its size, owner and wait queue.
	int err = input_node_open(&ed->node, &r->node, nullptr);
	if (err) {
		kfree(r);
		return err;
	}
	f->private_data = r;
	(void)stream_open(in, f);
	return 0;
}

// Does nothing if r does not hold the grab, so release and revoke can call it unconditionally.
// Callers hold the node's lock, which keeps ed->grab from changing between the test and the store.
void drop_reader_grab(evdev *ed, evdev_reader *r)
{
	if (ed->grab != r)
		return;
	// The pointer is cleared first, then the wait lets any delivery that already loaded it finish.
	// Only then is the handle's grab given up, and the caller may free the reader.
	__atomic_store_n(&ed->grab, nullptr, __ATOMIC_RELEASE);
	synchronize_rcu();
	input_drop_grab(&ed->node.handle);
}

int evdev_release(inode *, file *f)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	// Kept in a local because the node is still needed for input_node_close after r has been
	// freed.
	evdev *ed = r->owner;
	mutex_lock(&ed->node.lock);
	// A revoked reader had its effects flushed when it was revoked, and a vanished device has
	// nothing left to flush.
	if (ed->node.exist && !r->revoked)
		(void)input_flush_handle(&ed->node.handle, f);
	drop_reader_grab(ed, r);
	mutex_unlock(&ed->node.lock);
	(void)fasync_helper(-1, f, 0, &r->fasync);
	// Takes the reader off the list that delivery walks; this has to come before its masks and
	// ring are freed.
	input_node_unlink(&r->node);
	for (u32 *m : r->masks)
		kfree(m);
	kfree(r);
	input_node_close(&ed->node);
	return 0;
}

ssize_t evdev_read(file *f, char *buf, size_t count, s64 *)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	// A zero count is let through as a probe: it returns -ENODEV for a dead reader, -EAGAIN for an
	// empty nonblocking one and 0 otherwise.
	if (count && count < sizeof(input_event_record))
		return -EINVAL;
	for (;;) {
		if (gone(r))
			return -ENODEV;
		if (!packet_ready(r) && (f->flags & FILE_O_NONBLOCK))
			return -EAGAIN;
		if (!count)
			return 0;
		size_t read = 0;
		while (read + sizeof(input_event_record) <= count) {
			input_event_record rec;
			{
				// Interrupts are off only while one record is taken from the ring. The copy to
				// user memory comes after the guard ends, because it may fault and sleep.
				input_irq_guard g;
				// Tested again for each record, since another thread reading the same file or an
				// overflow can move the indexes between rounds.
				if (!packet_ready(r))
					break;
				rec = r->buffer[r->tail++];
				r->tail &= r->bufsize - 1;
			}
			if (input_event_to_user(buf + read, &rec))
				return -EFAULT;
			read += sizeof(rec);
		}
		if (read)
			return ssize_t(read);
		// Reached when packets seen at the top were gone by the time the loop looked, for instance
		// taken by another thread.
		if (f->flags & FILE_O_NONBLOCK)
			return -EAGAIN;
		wait_entry w;
		init_wait_entry(&w, 0);
		long err = 0;
		for (;;) {
			// The task is put on the queue before the conditions are tested, so a wakeup arriving
			// between the test and schedule() is not lost. A nonzero result means the wait was
			// interrupted and is returned to the caller.
			err = prepare_to_wait_event(&r->wait, &w, TASK_INTERRUPTIBLE);
			if (err || packet_ready(r) || gone(r))
				break;
			schedule();
		}
		finish_wait(&r->wait, &w);
		if (err)
			return err;
	}
}

ssize_t evdev_write(file *f, const char *buf, size_t count, s64 *)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	evdev *ed = r->owner;
	if (count && count < sizeof(input_event_record))
		return -EINVAL;
	// Held over the whole loop. Revoking takes the same lock, so a reader that passes the check
	// below cannot be revoked halfway through the write.
	if (mutex_lock_interruptible(&ed->node.lock))
		return -EINTR;
	ssize_t done = 0;
	if (gone(r)) {
		done = -ENODEV;
	} else {
		// Limits how long one call holds the lock. A larger write is accepted in part, and the
		// returned byte count tells the program where to continue.
		if (count > 4096)
			count = 4096;
		while (size_t(done) + sizeof(input_event_record) <= count) {
			input_event_record rec;
			if (input_event_from_user(buf + done, &rec)) {
				done = -EFAULT;
				break;
			}
			input_inject_event(&ed->node.handle, rec.type, rec.code, rec.value);
			done += sizeof(rec);
		}
	}
	mutex_unlock(&ed->node.lock);
	return done;
}

u32 evdev_poll(file *f, poll_registration *reg)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	// Registers on the wait queue before looking at the state, so a packet that completes in
	// between still wakes the poller.
	poll_wait(f, &r->wait, reg);
	u32 mask = gone(r) ? POLL_EVENT_HUP | POLL_EVENT_ERR : POLL_EVENT_OUT | POLL_EVENT_WRNORM;
	if (packet_ready(r))
		mask |= POLL_EVENT_IN | POLL_EVENT_RDNORM;
	return mask;
}

int evdev_fasync(int fd, file *f, int on)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	return fasync_helper(fd, f, on, &r->fasync);
}

/* A bitmap of highest code max copied out as whole words, cut to size. */
long bits_to_user(const u32 *bits, unsigned max, unsigned size, void *user)
{
	unsigned len = input_words(max < 32 ? 32 : max) * 4;
	if (len > size)
		len = size;
	// Success returns the number of bytes copied, not 0, so a program learns how much of its
	// buffer is filled. A short buffer gets the front of the bitmap without an error.
	return _copy_to_user(user, bits, len) ? -EFAULT : long(len);
}

long str_to_user(const char *s, unsigned size, void *user)
{
	if (!s)
		return -ENOENT;
	// Counts the terminating zero. If size is smaller, the copy is cut without one: "abc" with
	// size 3 yields just the three letters.
	unsigned len = unsigned(strlen(s)) + 1;
	if (len > size)
		len = size;
	return _copy_to_user(user, s, len) ? -EFAULT : long(len);
}

/* Removes queued records of one type after a state snapshot. */
void drop_queued_type(evdev_reader *r, unsigned type)
{
	unsigned mask = r->bufsize - 1;
	unsigned head = r->tail, i = r->tail;
	bool empty_packet = true;
	while (i != r->head) {
		input_event_record rec = r->buffer[i];
		i = (i + 1) & mask;
		if (rec.type == type)
			continue;
		bool report = rec.type == EV_SYN && rec.code == SYN_REPORT;
		// Drops a report whose packet has lost all its records: motion, report, key, report
		// without keys becomes motion, report. A report at the very front is kept, as it may close
		// a packet whose first records have already been read.
		if (report && empty_packet && head != r->tail)
			continue;
		r->buffer[head] = rec;
		head = (head + 1) & mask;
		if (report) {
			r->packet_head = head;
			empty_packet = true;
		} else {
			empty_packet = false;
		}
	}
	r->head = head;
	/* A packet head past the compacted queue falls back to the last kept report. */
	unsigned ph = r->tail, j = r->tail;
	while (j != r->head) {
		const input_event_record &rec = r->buffer[j];
		j = (j + 1) & mask;
		if (rec.type == EV_SYN && rec.code == SYN_REPORT)
			ph = j;
	}
	r->packet_head = ph;
}

void queue_drop_notice(evdev_reader *r)
{
	input_dev *dev = r->owner->node.handle.dev;
	s64 t =
	    dev->timestamp[INPUT_CLOCK_MONO] ? dev->timestamp[clock_index(r->clock)] : ktime_get();
	input_event_record rec = {u32(t / 1000000000), u32((t % 1000000000) / 1000), EV_SYN,
				  SYN_DROPPED, 0};
	queue_record(r, rec);
	// Makes the notice readable at once, without waiting for a report.
	r->packet_head = r->head;
}

long state_to_user(evdev_reader *r, unsigned type, const u32 *state, unsigned max, unsigned size,
		   void *user)
{
	// Sized for the key bitmap, the largest state that is passed in.
	u32 snap[input_words(KEY_CODES)];
	unsigned words = input_words(max < 32 ? 32 : max);
	{
		// Snapshot and purge share one section with interrupts off. Otherwise an event could fall
		// between them, and the reader would see a change twice or miss it; queued records of this
		// type are older than the snapshot and would undo it.
		input_irq_guard g;
		memcpy(snap, state, words * 4);
		drop_queued_type(r, type);
	}
	long ret = bits_to_user(snap, max, size, user);
	// The queued records are already gone but the program did not get the state replacing them, so
	// a drop notice tells it to query again.
	if (ret < 0) {
		input_irq_guard g;
		queue_drop_notice(r);
	}
	return ret;
}

long set_clock(evdev_reader *r, unsigned clock)
{
	if (clock != CLOCK_ID_REAL && clock != CLOCK_ID_MONO && clock != CLOCK_ID_BOOT)
		return -EINVAL;
	if (clock == r->clock)
		return 0;
	input_irq_guard g;
	r->clock = clock;
	// Queued records carry times of the old clock and cannot be mixed with new ones. They are
	// discarded and a drop notice takes their place; an empty ring needs none.
	if (r->head != r->tail) {
		r->head = r->packet_head = r->tail;
		queue_drop_notice(r);
	}
	return 0;
}

long grab_reader(evdev *ed, evdev_reader *r, bool grab)
{
	if (grab) {
		if (ed->grab)
			return -EBUSY;
		// The handle's grab is taken first because it can fail; the reader is published only after
		// it succeeds.
		int err = input_take_grab(&ed->node.handle);
		if (err)
			return err;
		__atomic_store_n(&ed->grab, r, __ATOMIC_RELEASE);
		// When this returns, no delivery that began before the store is still handing events to
		// the other readers.
		synchronize_rcu();
		return 0;
	}
	if (ed->grab != r)
		return -EINVAL;
	drop_reader_grab(ed, r);
	return 0;
}

long mask_get(evdev_reader *r, const evdev_mask_request &m)
{
	void *codes = reinterpret_cast<void *>(uintptr_t(u32(m.codes_ptr)));
	unsigned c = mask_codes(m.type < EV_CNT ? m.type : 0);
	if (m.type >= EV_CNT)
		c = 0;
	unsigned len = input_words(c) * 4;
	if (len > m.codes_size)
		len = m.codes_size;
	if (len) {
		u32 copy[input_words(KEY_CODES)];
		{
			input_irq_guard g;
			// No mask set means everything passes, so the program is shown all ones.
			if (r->masks[m.type])
				memcpy(copy, r->masks[m.type], len);
			else
				memset(copy, 0xff, len);
		}
		if (_copy_to_user(codes, copy, len))
			return -EFAULT;
	}
	// Whatever the mask does not cover is zeroed. For a type without a mask len is 0, so the whole
	// buffer is cleared.
	char *rest = static_cast<char *>(codes) + len;
	if (m.codes_size > len && (!user_range_ok(rest, m.codes_size - len) ||
				   __arch_clear_user(rest, m.codes_size - len)))
		return -EFAULT;
	return 0;
}

long mask_set(evdev_reader *r, const evdev_mask_request &m)
{
	unsigned c = m.type < EV_CNT ? mask_codes(m.type) : 0;
	// Types without a mask are accepted and ignored, so setting one reports success.
	if (!c)
		return 0;
	unsigned words = input_words(c);
	// Zeroed, so codes beyond the bytes the program supplies end up blocked.
	auto *mask = static_cast<u32 *>(kcalloc(words, 4, GFP_KERNEL));
	if (!mask)
		return -ENOMEM;
	if (m.codes_size % 4) {
		kfree(mask);
		return -EINVAL;
	}
	unsigned len = words * 4 < m.codes_size ? words * 4 : m.codes_size;
	if (_copy_from_user(mask, reinterpret_cast<void *>(uintptr_t(u32(m.codes_ptr))), len)) {
		kfree(mask);
		return -EFAULT;
	}
	u32 *old;
	{
		// The finished mask is swapped in with interrupts off, because delivery reads the pointer.
		// The old one is freed only after the reader no longer refers to it.
		input_irq_guard g;
		old = r->masks[m.type];
		r->masks[m.type] = mask;
	}
	kfree(old);
	return 0;
}

long capability_bits(input_dev *dev, unsigned t, unsigned size, void *user)
{
	switch (t) {
	// Type 0 asks for the set of supported event types, not for synchronization codes.
	case 0:
		return bits_to_user(dev->evbit, EV_MAX, size, user);
	case EV_KEY:
		return bits_to_user(dev->keybit, KEY_MAX, size, user);
	case EV_REL:
		return bits_to_user(dev->relbit, REL_MAX, size, user);
	case EV_ABS:
		return bits_to_user(dev->absbit, ABS_MAX, size, user);
	case EV_MSC:
		return bits_to_user(dev->mscbit, MSC_MAX, size, user);
	case EV_SW:
		return bits_to_user(dev->swbit, SW_MAX, size, user);
	case EV_LED:
		return bits_to_user(dev->ledbit, LED_MAX, size, user);
	case EV_SND:
		return bits_to_user(dev->sndbit, SND_MAX, size, user);
	case EV_FF:
		return bits_to_user(dev->ffbit, FF_MAX, size, user);
	default:
		return -EINVAL;
	}
}

long keymap_request(input_dev *dev, unsigned cmd, void *user)
{
	input_keymap_item item = {};
	// The short form is a pair of words, scancode and keycode. It is turned into an item with a
	// 4-byte scancode so that both forms share the same lookups.
	if (cmd == req(DIR_READ, 8, 4) || cmd == req(DIR_WRITE, 8, 4)) {
		u32 pair[2];
		if (_copy_from_user(pair, user, sizeof(pair)))
			return -EFAULT;
		item.len = 4;
		memcpy(item.scancode, &pair[0], 4);
		item.keycode = pair[1];
		if (cmd == req(DIR_WRITE, 8, 4))
			return input_set_keycode(dev, &item);
		int err = input_get_keymap_entry(dev, &item);
		if (err)
			return err;
		return _copy_to_user(static_cast<char *>(user) + 4, &item.keycode, 4) ? -EFAULT : 0;
	}
	if (_copy_from_user(&item, user, sizeof(item)))
		return -EFAULT;
	// The length comes from the program and must fit the scancode array before the keymap
	// functions rely on it.
	if (item.len > sizeof(item.scancode))
		return -EINVAL;
	if (cmd == req(DIR_WRITE, sizeof(item), 4))
		return input_set_keycode(dev, &item);
	int err = input_get_keymap_entry(dev, &item);
	if (err)
		return err;
	return _copy_to_user(user, &item, sizeof(item)) ? -EFAULT : 0;
}

long upload_effect(file *f, input_dev *dev, unsigned size, void *user)
{
	input_ff_effect effect;
	if (input_ff_effect_from_user(user, size, &effect))
		return -EFAULT;
	int err = input_ff_store_effect(dev, &effect, f);
	if (err)
		return err;
	// Only the id goes back to the program, which needs it to play or remove the effect later.
	auto *id = static_cast<char *>(user) + __builtin_offsetof(input_ff_effect, id);
	return _copy_to_user(id, &effect.id, sizeof(effect.id)) ? -EFAULT : 0;
}

// Runs with the node's lock held and the reader known to be alive. Requests of fixed size are
// matched as whole words first; those whose size or number varies are taken apart afterwards.
long do_ioctl(file *f, evdev *ed, evdev_reader *r, unsigned cmd, unsigned long arg)
{
	input_dev *dev = ed->node.handle.dev;
	void *user = reinterpret_cast<void *>(arg);
	switch (cmd) {
	case req(DIR_READ, 4, 1):
		return _copy_to_user(user, &EVDEV_VERSION, 4) ? -EFAULT : 0;
	case req(DIR_READ, 8, 2):
		return _copy_to_user(user, &dev->id, sizeof(dev->id)) ? -EFAULT : 0;
	case req(DIR_READ, 8, 3): {
		if (!input_bit_test(dev->evbit, EV_REP))
			return -ENOSYS;
		u32 rep[2] = {u32(dev->rep[REP_DELAY]), u32(dev->rep[REP_PERIOD])};
		return _copy_to_user(user, rep, sizeof(rep)) ? -EFAULT : 0;
	}
	case req(DIR_WRITE, 8, 3): {
		if (!input_bit_test(dev->evbit, EV_REP))
			return -ENOSYS;
		u32 rep[2];
		if (_copy_from_user(rep, user, sizeof(rep)))
			return -EFAULT;
		input_inject_event(&ed->node.handle, EV_REP, REP_DELAY, int(rep[0]));
		input_inject_event(&ed->node.handle, EV_REP, REP_PERIOD, int(rep[1]));
		return 0;
	}
	case req(DIR_READ, 8, 4):
	case req(DIR_WRITE, 8, 4):
	case req(DIR_READ, 40, 4):
	case req(DIR_WRITE, 40, 4):
		return keymap_request(dev, cmd, user);
	case req(DIR_WRITE, 4, 0x81):
		return input_ff_remove_effect(dev, int(arg), f);
	case req(DIR_READ, 4, 0x84): {
		u32 n =
		    input_bit_test(dev->evbit, EV_FF) && dev->ff ? u32(dev->ff->max_effects) : 0;
		return _copy_to_user(user, &n, 4) ? -EFAULT : 0;
	}
	case req(DIR_WRITE, 4, 0x90):
		return grab_reader(ed, r, arg != 0);
	case req(DIR_WRITE, 4, 0x91):
		if (arg)
			return -EINVAL;
		// Set first, so delivery skips the reader and later calls fail. Then the grab and the
		// reader's effects are given up, and the final wakeup makes a sleeping read notice and
		// return -ENODEV.
		r->revoked = true;
		drop_reader_grab(ed, r);
		(void)input_flush_handle(&ed->node.handle, f);
		__wake_up(&r->wait, TASK_INTERRUPTIBLE, 0,
			  poll_key(POLL_EVENT_HUP | POLL_EVENT_ERR));
		return 0;
	case req(DIR_READ, 16, 0x92):
	case req(DIR_WRITE, 16, 0x93): {
		evdev_mask_request m;
		if (_copy_from_user(&m, user, sizeof(m)))
			return -EFAULT;
		return cmd == req(DIR_WRITE, 16, 0x93) ? mask_set(r, m) : mask_get(r, m);
	}
	case req(DIR_WRITE, 4, 0xa0): {
		u32 clock;
		if (_copy_from_user(&clock, user, 4))
			return -EFAULT;
		return set_clock(r, clock);
	}
	default:
		break;
	}
	if (((cmd >> 8) & 0xff) != 'E')
		return -EINVAL;
	// Undoes req(): 0x41004506 splits into direction 2, size 256 and number 6, a request for the
	// name.
	unsigned size = (cmd >> 16) & 0x1fff, nr = cmd & 0xff, dir = cmd >> 29;
	if (dir == DIR_READ) {
		switch (nr) {
		case 6:
			return str_to_user(dev->name, size, user);
		case 7:
			return str_to_user(dev->phys, size, user);
		case 8:
			return str_to_user(dev->uniq, size, user);
		case 9:
			return bits_to_user(dev->propbit, PROP_MAX, size, user);
		case 0x18:
			return state_to_user(r, EV_KEY, dev->key, KEY_MAX, size, user);
		case 0x19:
			return state_to_user(r, EV_LED, dev->led, LED_MAX, size, user);
		case 0x1a:
			return state_to_user(r, EV_SND, dev->snd, SND_MAX, size, user);
		case 0x1b:
			return state_to_user(r, EV_SW, dev->sw, SW_MAX, size, user);
		default:
			break;
		}
		if (nr == 0x0a) {
			u32 code;
			if (_copy_from_user(&code, user, 4))
				return -EFAULT;
			input_mt_state *mt = dev->mt;
			if (!mt || code < ABS_MT_FIRST || code > ABS_MT_LAST)
				return -EINVAL;
			// The first word of the buffer is the axis code just read; the values follow it, one
			// per slot.
			auto *out = static_cast<s32 *>(user) + 1;
			for (int i = 0; i < mt->num_slots && unsigned(i) < (size - 4) / 4; i++)
				if (_copy_to_user(out + i, &mt->slots[i].abs[code - ABS_MT_FIRST],
						  4))
					return -EFAULT;
			return 0;
		}
		// The event type is added to the number, so 0x21 asks for type 1, the keys.
		if (nr >= 0x20 && nr < 0x40)
			return capability_bits(dev, nr - 0x20, size, user);
		if (nr >= 0x40 && nr < 0x80) {
			if (!dev->absinfo)
				return -EINVAL;
			input_abs_info a;
			{
				// Copied with interrupts off so that an event cannot change the record halfway
				// through.
				input_irq_guard g;
				a = dev->absinfo[nr - 0x40];
			}
			unsigned len = size < sizeof(a) ? size : sizeof(a);
			return _copy_to_user(user, &a, len) ? -EFAULT : 0;
		}
	}
	if (dir == DIR_WRITE && nr >= 0xc0) {
		unsigned axis = nr - 0xc0;
		if (!dev->absinfo || axis == ABS_MT_SLOT)
			return -EINVAL;
		// Starts zeroed, so a program passing a shorter record leaves the remaining fields at 0.
		input_abs_info a = {};
		/* At most the record's 24 bytes, whatever size the request word says. */
		unsigned len = size < sizeof(a) ? size : sizeof(a);
		if (_copy_from_user(&a, user, len))
			return -EFAULT;
		input_irq_guard g;
		dev->absinfo[axis] = a;
		return 0;
	}
	if (dir == DIR_WRITE && nr == 0x80)
		return upload_effect(f, dev, size, user);
	return -EINVAL;
}

long evdev_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *r = static_cast<evdev_reader *>(f->private_data);
	evdev *ed = r->owner;
	if (mutex_lock_interruptible(&ed->node.lock))
		return -EINTR;
	long ret = gone(r) ? -ENODEV : do_ioctl(f, ed, r, cmd, arg);
	mutex_unlock(&ed->node.lock);
	return ret;
}

// Bit 0 of evbit is EV_SYN, so devices with synchronization events match. The empty entry ends the
// table.
constinit input_match_entry evdev_ids[] = {{.flags = INPUT_MATCH_EVBIT, .evbit = {1}}, {}};

constinit input_handler evdev_handler = {
    .private_data = nullptr,
    .event = nullptr,
    .events = evdev_events,
    .filter = nullptr,
    .match = nullptr,
    .connect = evdev_connect,
    .disconnect = evdev_disconnect,
    .start = nullptr,
    .passive_observer = false,
    .legacy_minors = true,
    .minor = EVDEV_MINOR_BASE,
    .name = "evdev",
    .id_table = evdev_ids,
    .handles = {},
    .node = {},
};

// Native and 32-bit callers share one ioctl function, so the structures passed through it must
// have the same layout for both.
const file_ops evdev_fops = {
    .read = evdev_read,
    .write = evdev_write,
    .poll = evdev_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(evdev_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(evdev_ioctl)),
    .open = evdev_open,
    .release = evdev_release,
    .async_notify = evdev_fasync,
};

} // namespace

extern "C" int evdev_init(void)
{
	return input_register_handler(&evdev_handler);
}
device_initcall(evdev_init);
