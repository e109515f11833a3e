/*
 * The GPIO character device: one node per published chip ("gpiochipN"),
 * through which a program reads the chip's and lines' descriptions,
 * watches lines for request and configuration changes (records queued
 * through the device's ordered work queue, so they arrive in order), and
 * requests up to 64 lines at once. A request is a "gpio-line" file: its
 * values are read and set, its lines reconfigured, and edge events read
 * with timestamps and sequence numbers, from the line's interrupt or from
 * a software debouncer when the chip cannot debounce.
 *
 * Waits are done outside the device's SRCU section, so that a reader
 * blocked on an empty queue never holds up the chip's removal; removal
 * wakes it and it then answers -ENODEV.
 */
#include <norva/cdev.h>
#include <norva/err.h>
#include <norva/mm_helpers.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gpio_chardev.h>
#include <norva/interrupt.h>
#include <norva/ioctl.h>
#include <norva/kfifo.h>
#include <norva/open.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/anon_inodes.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/time64.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>
#include <norva/workqueue.h>

#include "internal.h"

namespace
{

constexpr unsigned LINEINFO_QUEUE_SIZE = 32;
constexpr u32 EVENT_QUEUE_MAX = 1024;
constexpr u64 VALID_LINE_FLAGS = 0x1ffe; /* bits 1-12 */
constexpr u64 EDGE_FLAGS = GPIO_LINE_FLAG_EDGE_RISING | GPIO_LINE_FLAG_EDGE_FALLING;
constexpr u64 BIAS_FLAGS =
    GPIO_LINE_FLAG_PULL_UP | GPIO_LINE_FLAG_PULL_DOWN | GPIO_LINE_FLAG_PULL_DISABLE;
constexpr u64 DRIVE_FLAGS = GPIO_LINE_FLAG_OPEN_DRAIN | GPIO_LINE_FLAG_OPEN_SOURCE;
/* What edge detection depends on: active low, both edges, the hardware clock. */
constexpr u64 EDGE_DETECTOR_FLAGS =
    GPIO_LINE_FLAG_ACTIVE_LOW | EDGE_FLAGS | GPIO_LINE_FLAG_CLOCK_HARDWARE;

/* One open of a device node. */
struct gpio_chardev_file {
	// A counted reference, taken in open and dropped in release, so the structure outlives the
	// removal of the chip itself.
	gpiochip_device *gdev;
	// One bit for each line of the chip. gpio_line_info_notify ignores changes of lines whose bit
	// is clear.
	unsigned long *watched_lines;
	waitqueue_head wait;
	kfifo changes; /* over queue, under the wait-queue lock */
	gpio_line_info_changed queue[LINEINFO_QUEUE_SIZE];
	notifier_entry lineinfo_changed_nb;
	notifier_entry device_unregistered_nb;
	// A plain pointer without a reference of its own. The notifier must take one through
	// file_ref_get before it hands this structure to the work queue.
	file *fp;
};

struct gpio_line_request_state;

// The state of one requested line, and the cookie handed to its interrupt handlers. The debounce
// work finds its way back here through the embedded work item.
struct gpio_line_state {
	gpio_line_handle *desc;
	gpio_line_request_state *req;
	// Zero means that no interrupt is held; gpio_line_edge_stop relies on this.
	unsigned irq;
	u64 edflags;
	// Written by the hard interrupt handler and cleared by the thread. Zero tells the thread that
	// no time was recorded.
	u64 timestamp_ns;
	// Position among the events of the whole request, whereas line_seqno counts this line's events
	// alone. Both are copied into the event.
	u32 req_seqno;
	u32 line_seqno;
	delayed_work_item work;
	bool sw_debounced;
	// The last debounced physical level, before active-low is applied. It is meaningful while
	// sw_debounced is set.
	bool level;
};

/* One request file. */
struct gpio_line_request_state {
	gpiochip_device *gdev;
	const char *label;
	u32 num_lines;
	// The number of events kept before the oldest is dropped. The ring behind the queue may have
	// more room than this.
	u32 event_buffer_size;
	waitqueue_head wait;
	kfifo events; /* under the wait-queue lock; no buffer before edges are wanted */
	// Held while values are set or lines reconfigured, so that a write does not meet a
	// half-changed configuration made by another thread.
	mutex config_mutex;
	notifier_entry device_unregistered_nb;
	// Tells line_request_free whether there is a notifier to unregister, as a request may be torn
	// down before that step is reached.
	bool nb_registered;
	atomic_t seqno;
	gpio_line_state lines[];
};

/* A line-change record on its way through the device's work queue. */
struct gpio_line_change {
	work_item work;
	gpio_chardev_file *cf;
	gpio_line_info_changed record;
};

void *user_ptr(unsigned long arg)
{
	return reinterpret_cast<void *>(arg);
}

// memchr_inv looks for the first byte that differs from zero, so finding none means that the whole
// range is zero.
bool all_zero(const void *p, size_t n)
{
	return !memchr_inv(p, 0, n);
}

u64 line_timestamp(const gpio_line_handle *h)
{
	if (gpio_line_test(h, GPIO_LINE_EVENT_CLOCK_REALTIME))
		return u64(ktime_get_real());
	return u64(ktime_get());
}

/* ---- line descriptions ---- */

int gpio_line_info_fill(gpio_line_handle *h, gpio_line_info *info)
{
	// The structure goes to user space, so names, padding and unused attributes must not carry old
	// stack contents.
	memset(info, 0, sizeof(*info));
	gpio_chip_guard g(h);
	if (!g.gc)
		return -ENODEV;
	unsigned offset = gpio_line_offset(h);
	info->offset = offset;
	if (h->name)
		(void)strscpy(info->name, h->name, sizeof(info->name));
	unsigned long f = load_once(h->flags);
	if (test_bit(GPIO_LINE_REQUESTED, &f)) {
		char label[GPIO_NAME_SIZE];
		if (gpiod_label_copy(h, label, sizeof(label)))
			(void)strscpy(info->consumer, label, sizeof(info->consumer));
	}
	u64 flags = 0;
	// A line counts as used when the kernel holds it in one of several ways, or when the chip does
	// not offer it as valid.
	if (test_bit(GPIO_LINE_REQUESTED, &f) || test_bit(GPIO_LINE_IS_HOGGED, &f) ||
	    test_bit(GPIO_LINE_EXPORTED, &f) || test_bit(GPIO_LINE_SYSFS, &f) ||
	    !gpiochip_line_valid(g.gc, offset))
		flags |= GPIO_LINE_FLAG_USED;
	flags |= test_bit(GPIO_LINE_IS_OUT, &f) ? GPIO_LINE_FLAG_OUTPUT : GPIO_LINE_FLAG_INPUT;
	struct {
		unsigned bit;
		u64 flag;
	} const copied[] = {
	    {GPIO_LINE_ACTIVE_LOW, GPIO_LINE_FLAG_ACTIVE_LOW},
	    {GPIO_LINE_OPEN_DRAIN, GPIO_LINE_FLAG_OPEN_DRAIN},
	    {GPIO_LINE_OPEN_SOURCE, GPIO_LINE_FLAG_OPEN_SOURCE},
	    {GPIO_LINE_BIAS_DISABLE, GPIO_LINE_FLAG_PULL_DISABLE},
	    {GPIO_LINE_PULL_DOWN, GPIO_LINE_FLAG_PULL_DOWN},
	    {GPIO_LINE_PULL_UP, GPIO_LINE_FLAG_PULL_UP},
	    {GPIO_LINE_EDGE_RISING, GPIO_LINE_FLAG_EDGE_RISING},
	    {GPIO_LINE_EDGE_FALLING, GPIO_LINE_FLAG_EDGE_FALLING},
	};
	for (const auto &c : copied)
		if (test_bit(c.bit, &f))
			flags |= c.flag;
	if (test_bit(GPIO_LINE_EVENT_CLOCK_REALTIME, &f))
		flags |= GPIO_LINE_FLAG_CLOCK_REALTIME;
	else if (test_bit(GPIO_LINE_EVENT_CLOCK_HW, &f))
		flags |= GPIO_LINE_FLAG_CLOCK_HARDWARE;
	info->flags = flags;
	u32 debounce = load_once(h->debounce_period_us);
	// The attribute appears only for a nonzero period; otherwise num_attrs stays 0 from the
	// memset.
	if (debounce) {
		info->attrs[0].id = GPIO_LINE_ATTR_DEBOUNCE;
		info->attrs[0].debounce_period_us = debounce;
		info->num_attrs = 1;
	}
	return 0;
}

/* ---- the device node ---- */

void line_change_deliver(work_item *w)
{
	auto *c = record_of(w, gpio_line_change, work);
	gpio_chardev_file *cf = c->cf;
	bool added = false;
	{
		spin_guard_irqsave g(&cf->wait.lock);
		added = __kfifo_in(&cf->changes, &c->record, 1) == 1;
		if (added)
			__wake_up_locked_key(&cf->wait, TASK_NORMAL, poll_key(POLL_READABLE));
	}
	// Read before fput, because giving up the last file reference leads to release, which frees
	// cf. The device reference held by this work keeps gdev valid until it is put.
	gpiochip_device *gdev = cf->gdev;
	fput(cf->fp);
	gpiochip_device_put(gdev);
	kfree(c);
}

// Runs at the moment of the change, takes a snapshot and leaves delivery to line_change_deliver.
// Each failing path gives back exactly what it has taken so far.
int gpio_line_info_notify(notifier_entry *nb, unsigned long action, void *data)
{
	auto *cf = record_of(nb, gpio_chardev_file, lineinfo_changed_nb);
	auto *h = static_cast<gpio_line_handle *>(data);
	if (!test_bit(gpio_line_offset(h), cf->watched_lines))
		return NOTIFIER_DONE;
	// Fails when the file's last reference has already gone and release is under way. On success
	// the reference keeps cf alive until the work has run.
	if (!file_ref_get(cf->fp))
		return NOTIFIER_DONE;
	workqueue *wq = cf->gdev->line_state_wq;
	// GFP_ATOMIC keeps the allocation from sleeping inside the notifier chain.
	auto *c = static_cast<gpio_line_change *>(kzalloc(sizeof(gpio_line_change), GFP_ATOMIC));
	if (!c) {
		pr_err("Failed to allocate memory for line info notification\n");
		fput(cf->fp);
		return NOTIFIER_DONE;
	}
	c->record.event_type = u32(action);
	c->record.timestamp_ns = u64(ktime_get());
	// The description is taken here and not in the work, so the record shows the line as it was at
	// this change even if others follow before delivery.
	if (gpio_line_info_fill(h, &c->record.info) || !wq) {
		kfree(c);
		fput(cf->fp);
		return NOTIFIER_DONE;
	}
	c->cf = cf;
	(void)gpiochip_device_get(cf->gdev);
	work_init(&c->work, line_change_deliver);
	queue_work(wq, &c->work);
	return NOTIFIER_OK;
}

int chardev_unregistered(notifier_entry *nb, unsigned long, void *)
{
	auto *cf = record_of(nb, gpio_chardev_file, device_unregistered_nb);
	__wake_up(&cf->wait, TASK_NORMAL, 0, poll_key(POLL_EVENT_IN | POLL_EVENT_ERR));
	return NOTIFIER_OK;
}

int gpio_chrdev_open(inode *in, file *f)
{
	auto *c = static_cast<cdev *>(in->cdev);
	gpiochip_device *gdev = record_of(c, gpiochip_device, chrdev);
	{
		// The guard only confirms that a chip is still present. It ends before the allocations,
		// and later calls check again.
		gpio_chip_guard g(gdev);
		if (!g.gc)
			return -ENODEV;
	}
	auto *cf = static_cast<gpio_chardev_file *>(kzalloc(sizeof(gpio_chardev_file), GFP_KERNEL));
	if (!cf)
		return -ENOMEM;
	cf->watched_lines = bitmap_zalloc(gdev->ngpio, GFP_KERNEL);
	if (!cf->watched_lines) {
		kfree(cf);
		return -ENOMEM;
	}
	__init_waitqueue_head(&cf->wait, "&cdev->wait", nullptr);
	(void)__kfifo_init(&cf->changes, cf->queue, sizeof(cf->queue), sizeof(cf->queue[0]));
	cf->gdev = gpiochip_device_get(gdev);
	cf->fp = f;
	cf->lineinfo_changed_nb.callback = gpio_line_info_notify;
	cf->device_unregistered_nb.callback = chardev_unregistered;
	{
		unsigned long flags = arch_local_irq_save();
		(void)raw_notifier_chain_add(&gdev->line_state_notifier, &cf->lineinfo_changed_nb);
		arch_local_irq_restore(flags);
	}
	(void)blocking_notifier_chain_register(&gdev->device_notifier, &cf->device_unregistered_nb);
	f->private_data = cf;
	(void)nonseekable_open(in, f);
	return 0;
}

int gpio_chrdev_release(inode *, file *f)
{
	auto *cf = static_cast<gpio_chardev_file *>(f->private_data);
	gpiochip_device *gdev = cf->gdev;
	(void)blocking_notifier_chain_unregister(&gdev->device_notifier,
						 &cf->device_unregistered_nb);
	{
		unsigned long flags = arch_local_irq_save();
		(void)raw_notifier_chain_remove(&gdev->line_state_notifier,
						&cf->lineinfo_changed_nb);
		arch_local_irq_restore(flags);
	}
	// Both chains must have let go of cf by now, since their callbacks reach it, and the bitmap
	// through it, by the entries embedded in it.
	bitmap_free(cf->watched_lines);
	gpiochip_device_put(gdev);
	kfree(cf);
	return 0;
}

/* One element out of a queue: 1, 0 when it is empty, -1 when a non-empty one gave none. */
int fifo_take(kfifo *q, void *out)
{
	// A request file has no buffer until some line wants edges, and reading it then counts as
	// finding it empty.
	if (!q->data || kfifo_is_empty(q))
		return 0;
	return __kfifo_out(q, out, 1) == 1 ? 1 : -1;
}

bool chip_gone(gpiochip_device *gdev)
{
	gpio_chip_guard g(gdev);
	return !g.gc;
}

/*
 * The reading loop of both kinds of file: whole records of `size` bytes
 * taken by take() (under the wait-queue lock) while they fit.
 */
template <typename Take>
ssize_t read_records(gpiochip_device *gdev, file *f, waitqueue_head *wq, char *buf, size_t count,
		     size_t size, Take take) NO_THREAD_SAFETY_ANALYSIS
{
	// The guard inside chip_gone is released again before any sleep below, so a waiting reader
	// does not hold up removal.
	if (chip_gone(gdev))
		return -ENODEV;
	// A buffer too small for one record is an error, not a read of zero bytes.
	if (count < size)
		return -EINVAL;
	size_t bytes = 0;
	// Shared by both kinds of file, so a new record type read through this loop must fit in it.
	u8 record[sizeof(gpio_line_info_changed)];
	// Partial records are not returned: a buffer with room for two and a half yields at most two.
	while (count - bytes >= size) {
		spin_lock_irq(&wq->lock);
		int got = take(record);
		if (!got) {
			// With something already copied, an empty queue ends the read. Sleeping happens only
			// before the first record.
			if (bytes) {
				spin_unlock_irq(&wq->lock);
				return ssize_t(bytes);
			}
			if (f->flags & FILE_O_NONBLOCK) {
				spin_unlock_irq(&wq->lock);
				return -EAGAIN;
			}
			wait_entry w;
			init_wait_entry(&w, 0);
			int err = 0;
			// The queue and the chip are checked with the wait-queue lock held, and producers add
			// records under that lock, so a record cannot slip in unnoticed between the check and
			// the sleep.
			while (!(got = take(record))) {
				if (chip_gone(gdev)) {
					err = -ENODEV;
					break;
				}
				if (wait_queue_locked_irq_sleep(wq, &w)) {
					err = -ERESTARTSYS;
					break;
				}
			}
			// The entry lives on this stack, so it must leave the wait queue before the block
			// ends, whichever way the loop was left.
			list_del_init(&w.link);
			store_once(get_current()->run_state, u32(TASK_RUNNING));
			if (err) {
				spin_unlock_irq(&wq->lock);
				return err;
			}
		}
		// The lock is dropped before the copy because _copy_to_user may fault and sleep.
		spin_unlock_irq(&wq->lock);
		if (got < 0) {
			WARN(true, "failed to read from non-empty kfifo\n");
			return -EIO;
		}
		if (_copy_to_user(buf + bytes, record, size))
			return -EFAULT;
		bytes += size;
	}
	return ssize_t(bytes);
}

ssize_t gpio_chrdev_read(file *f, char *buf, size_t count, s64 *)
{
	auto *cf = static_cast<gpio_chardev_file *>(f->private_data);
	return read_records(cf->gdev, f, &cf->wait, buf, count, sizeof(gpio_line_info_changed),
			    [cf](u8 *out) { return fifo_take(&cf->changes, out); });
}

u32 gpio_chrdev_poll(file *f, poll_registration *reg)
{
	auto *cf = static_cast<gpio_chardev_file *>(f->private_data);
	if (chip_gone(cf->gdev))
		return POLL_EVENT_HUP | POLL_EVENT_ERR;
	// Registered before the queue is tested, so that a record added in between still wakes the
	// poller.
	poll_wait(f, &cf->wait, reg);
	spin_guard_irqsave g(&cf->wait.lock);
	return kfifo_is_empty(&cf->changes) ? 0 : POLL_READABLE;
}

long chip_info_cmd(gpiochip_device *gdev, void *ip)
{
	gpio_chip_info ci;
	// Clears the bytes after the two names and any padding, as the whole structure is copied out.
	memset(&ci, 0, sizeof(ci));
	(void)strscpy(ci.name, dev_name(&gdev->dev), sizeof(ci.name));
	(void)strscpy(ci.label, gdev->label, sizeof(ci.label));
	ci.lines = gdev->ngpio;
	return _copy_to_user(ip, &ci, sizeof(ci)) ? -EFAULT : 0;
}

// Serves both the plain query and the watch, which differ only in the bit set in watched_lines.
// Watching a line twice through one open gives -EBUSY.
long line_info_cmd(gpio_chardev_file *cf, void *ip, bool watch)
{
	gpio_line_info info;
	if (_copy_from_user(&info, ip, sizeof(info)))
		return -EFAULT;
	if (!all_zero(info.padding, sizeof(info.padding)))
		return -EINVAL;
	// Also checks the offset from user space; the bitmap is touched only after this lookup has
	// succeeded.
	gpio_line_handle *h = gpio_device_line_handle(cf->gdev, info.offset);
	if (is_error_ptr(h))
		return ptr_error(h);
	// The watch starts before the description is read, so a change made in between shows up as a
	// record instead of being lost.
	if (watch && test_and_set_bit(info.offset, cf->watched_lines))
		return -EBUSY;
	int ret = gpio_line_info_fill(h, &info);
	if (ret)
		return ret;
	if (_copy_to_user(ip, &info, sizeof(info))) {
		// The caller got no answer, so the watch is withdrawn and a second attempt does not meet
		// -EBUSY.
		if (watch)
			clear_bit(info.offset, cf->watched_lines);
		return -EFAULT;
	}
	return 0;
}

long line_unwatch_cmd(gpio_chardev_file *cf, void *ip)
{
	u32 offset;
	if (_copy_from_user(&offset, ip, sizeof(offset)))
		return -EFAULT;
	if (offset >= cf->gdev->ngpio)
		return -EINVAL;
	// Clearing and testing in one step means that of two simultaneous calls for the same line just
	// one succeeds; the other gets -EBUSY.
	if (!test_and_clear_bit(offset, cf->watched_lines))
		return -EBUSY;
	return 0;
}

long line_request_create(gpiochip_device *gdev, void *ip);

long gpio_chrdev_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *cf = static_cast<gpio_chardev_file *>(f->private_data);
	gpiochip_device *gdev = cf->gdev;
	// Held until the command returns, so the commands below can rely on the chip staying for their
	// whole length.
	gpio_chip_guard g(gdev);
	if (!g.gc)
		return -ENODEV;
	void *ip = user_ptr(arg);
	switch (cmd) {
	case GPIO_CMD_CHIP_INFO:
		return chip_info_cmd(gdev, ip);
	case GPIO_CMD_LINE_INFO:
		return line_info_cmd(cf, ip, false);
	case GPIO_CMD_LINE_INFO_WATCH:
		return line_info_cmd(cf, ip, true);
	case GPIO_CMD_LINE_INFO_UNWATCH:
		return line_unwatch_cmd(cf, ip);
	case GPIO_CMD_LINE_REQUEST:
		return line_request_create(gdev, ip);
	default:
		return -EINVAL;
	}
}

const file_ops gpio_chardev_fops = {
    .seek = nullptr,
    .read = gpio_chrdev_read,
    .poll = gpio_chrdev_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(gpio_chrdev_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(gpio_chrdev_ioctl)),
    .open = gpio_chrdev_open,
    .release = gpio_chrdev_release,
};

/* ---- configuration of a request ---- */

u64 config_flags(const gpio_line_config *lc, unsigned line)
{
	for (u32 i = 0; i < lc->num_attrs; i++) {
		const gpio_line_config_attribute &a = lc->attrs[i];
		if (a.attr.id == GPIO_LINE_ATTR_FLAGS && (a.mask & (u64(1) << line)))
			return a.attr.flags;
	}
	return lc->flags;
}

// Mask and values are both indexed by the line's place in the request, not by its offset on the
// chip. A line that no attribute covers is driven to 0.
int config_output_value(const gpio_line_config *lc, unsigned line)
{
	for (u32 i = 0; i < lc->num_attrs; i++) {
		const gpio_line_config_attribute &a = lc->attrs[i];
		if (a.attr.id == GPIO_LINE_ATTR_OUTPUT_VALUES && (a.mask & (u64(1) << line)))
			return !!(a.attr.values & (u64(1) << line));
	}
	return 0;
}

/* The debounce period of a line: true when an attribute covers it. */
bool config_debounce(const gpio_line_config *lc, unsigned line, u32 *period)
{
	for (u32 i = 0; i < lc->num_attrs; i++) {
		const gpio_line_config_attribute &a = lc->attrs[i];
		if (a.attr.id == GPIO_LINE_ATTR_DEBOUNCE && (a.mask & (u64(1) << line))) {
			*period = a.attr.debounce_period_us;
			return true;
		}
	}
	*period = 0;
	return false;
}

// Checks one line's flags for unknown bits and combinations that contradict each other. Flags
// without a direction can pass, and the callers then leave the line's direction alone.
int line_flags_check(u64 flags)
{
	if (flags & ~VALID_LINE_FLAGS)
		return -EINVAL;
	if (flags & GPIO_LINE_FLAG_CLOCK_HARDWARE)
		return -EOPNOTSUPP;
	bool in = flags & GPIO_LINE_FLAG_INPUT, out = flags & GPIO_LINE_FLAG_OUTPUT;
	if (in && out)
		return -EINVAL;
	// Edges can be watched on an explicit input only; flags without a direction do not qualify.
	if ((flags & EDGE_FLAGS) && !in)
		return -EINVAL;
	// Open drain and open source exclude each other, and either one needs the line to be an
	// output.
	if ((flags & DRIVE_FLAGS) == DRIVE_FLAGS || ((flags & DRIVE_FLAGS) && !out))
		return -EINVAL;
	u64 bias = flags & BIAS_FLAGS;
	if (bias && !in && !out)
		return -EINVAL;
	// Subtracting one clears the lowest set bit and sets those below it, so the result is nonzero
	// when two or more bias flags are set: 0b110 & 0b101 = 0b100, but 0b100 & 0b011 = 0.
	if (bias & (bias - 1))
		return -EINVAL;
	return 0;
}

// Checks the whole configuration before a line is touched, so that set_config_cmd and
// line_request_create can use it without further tests.
int gpio_line_config_check(const gpio_line_config *lc, u32 num_lines)
{
	if (lc->num_attrs > GPIO_LINE_ATTRS_MAX || !all_zero(lc->padding, sizeof(lc->padding)))
		return -EINVAL;
	for (u32 i = 0; i < lc->num_attrs; i++)
		if (lc->attrs[i].attr.padding)
			return -EINVAL;
	// Unused attribute slots must be zero in full, so stray contents are refused instead of being
	// quietly ignored.
	for (u32 i = lc->num_attrs; i < GPIO_LINE_ATTRS_MAX; i++)
		if (!all_zero(&lc->attrs[i], sizeof(lc->attrs[i])))
			return -EINVAL;
	// Judges the flags that each line ends up with after the attributes are applied, not the raw
	// fields, as one attribute may make a line an output and another may ask to debounce it.
	for (u32 line = 0; line < num_lines; line++) {
		u64 flags = config_flags(lc, line);
		int ret = line_flags_check(flags);
		if (ret)
			return ret;
		u32 period;
		if (config_debounce(lc, line, &period) && !(flags & GPIO_LINE_FLAG_INPUT))
			return -EINVAL;
	}
	return 0;
}

/* Bits 6-8 and 13-19 of the handle follow the line flags; the others stay. */
void line_flags_to_handle(u64 flags, gpio_line_handle *h)
{
	u32 set = 0;
	struct {
		u64 flag;
		unsigned bit;
	} const map[] = {
	    {GPIO_LINE_FLAG_ACTIVE_LOW, GPIO_LINE_ACTIVE_LOW},
	    {GPIO_LINE_FLAG_OPEN_DRAIN, GPIO_LINE_OPEN_DRAIN},
	    {GPIO_LINE_FLAG_OPEN_SOURCE, GPIO_LINE_OPEN_SOURCE},
	    {GPIO_LINE_FLAG_PULL_UP, GPIO_LINE_PULL_UP},
	    {GPIO_LINE_FLAG_PULL_DOWN, GPIO_LINE_PULL_DOWN},
	    {GPIO_LINE_FLAG_PULL_DISABLE, GPIO_LINE_BIAS_DISABLE},
	    {GPIO_LINE_FLAG_EDGE_RISING, GPIO_LINE_EDGE_RISING},
	    {GPIO_LINE_FLAG_EDGE_FALLING, GPIO_LINE_EDGE_FALLING},
	    {GPIO_LINE_FLAG_CLOCK_REALTIME, GPIO_LINE_EVENT_CLOCK_REALTIME},
	    {GPIO_LINE_FLAG_CLOCK_HARDWARE, GPIO_LINE_EVENT_CLOCK_HW},
	};
	// The mask collects the mapped bits, whether wanted or not, so the update clears those left
	// over from an earlier configuration.
	u32 mask = 0;
	for (const auto &m : map) {
		mask |= 1u << m.bit;
		if (flags & m.flag)
			set |= 1u << m.bit;
	}
	bit_word_update(0, &h->flags, [mask, set](u32 w) { return (w & ~mask) | set; });
}

/* ---- edge events ---- */

void line_event_queue(gpio_line_request_state *req,
		      const gpio_line_event *le) NO_THREAD_SAFETY_ANALYSIS
{
	// The same lock guards the reader's check and the installing of the buffer by events_create.
	// An event that comes before there is a buffer is discarded.
	spin_guard_irqsave g(&req->wait.lock);
	// The push reports false when it had to drop the oldest event. The queue was full then, so
	// there was already something to read and no wake-up is sent.
	if (req->events.data && gpio_event_queue_push(&req->events, req->event_buffer_size, le))
		__wake_up_locked_key(&req->wait, TASK_NORMAL, poll_key(POLL_READABLE));
}

// The hard half of the edge interrupt. It records the time as close to the edge as possible, and
// for several lines the order among them, then leaves the slower work to edge_irq_thread.
irqreturn_t edge_irq_handler(int, void *cookie)
{
	auto *line = static_cast<gpio_line_state *>(cookie);
	gpio_line_request_state *req = line->req;
	line->timestamp_ns = line_timestamp(line->desc);
	if (req->num_lines != 1)
		line->req_seqno = u32(atomic_inc_return(&req->seqno));
	return IRQ_WAKE_THREAD;
}

// Turns the interrupt into an event. It may sleep, which reading the value of some chips' lines
// requires.
irqreturn_t edge_irq_thread(int, void *cookie)
{
	auto *line = static_cast<gpio_line_state *>(cookie);
	gpio_line_request_state *req = line->req;
	gpio_line_event le;
	// The event is copied to user space later, so its padding must not hold stack contents.
	memset(&le, 0, sizeof(le));
	if (line->timestamp_ns) {
		le.timestamp_ns = line->timestamp_ns;
	} else {
		// Without a recorded time the hard handler did not run for this event, so its two steps,
		// timestamp and request number, are made up for here.
		le.timestamp_ns = line_timestamp(line->desc);
		if (req->num_lines != 1)
			line->req_seqno = u32(atomic_inc_return(&req->seqno));
	}
	line->timestamp_ns = 0;
	u64 edflags = load_once(line->edflags);
	switch (edflags & EDGE_FLAGS) {
	case EDGE_FLAGS: {
		// When both edges are wanted the interrupt does not say which one came, so the level after
		// the edge decides: a logical 1 means rising. For a single edge the configuration already
		// gives the answer.
		int v = gpiod_get_value_cansleep(line->desc);
		le.id = v ? GPIO_EDGE_RISING : GPIO_EDGE_FALLING;
		break;
	}
	case GPIO_LINE_FLAG_EDGE_RISING:
		le.id = GPIO_EDGE_RISING;
		break;
	case GPIO_LINE_FLAG_EDGE_FALLING:
		le.id = GPIO_EDGE_FALLING;
		break;
	default:
		return IRQ_NONE;
	}
	line->line_seqno++;
	le.line_seqno = line->line_seqno;
	// With one line both counters would be the same, so the line's own number serves for both.
	le.seqno = req->num_lines == 1 ? le.line_seqno : line->req_seqno;
	le.offset = gpio_line_offset(line->desc);
	line_event_queue(req, &le);
	return IRQ_HANDLED;
}

// Each edge pushes the work back by the full period, so it runs only after the line has been quiet
// that long. With a period of 5000 us, edges at 0 and 3000 us lead to one run at about 8000 us.
irqreturn_t debounce_irq_handler(int, void *cookie)
{
	auto *line = static_cast<gpio_line_state *>(cookie);
	(void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_percpu_wq, &line->work,
				  __usecs_to_jiffies(load_once(line->desc->debounce_period_us)));
	return IRQ_HANDLED;
}

// Samples the line once it has settled, updates the debounced level and, when edge detection is
// on, queues the event itself. The interrupt of a debounced line does nothing but restart this
// work.
void debounce_work_func(work_item *w)
{
	auto *dw = record_of(w, delayed_work_item, work);
	auto *line = record_of(dw, gpio_line_state, work);
	gpio_line_request_state *req = line->req;
	int level = gpiod_get_raw_value_cansleep(line->desc);
	// A bounce that ended at the old level is no change, and a failed read leaves the known level
	// in place.
	if (level < 0 || bool(level) == line->level)
		return;
	line->level = level;
	u64 edflags = load_once(line->edflags);
	// The level was stored first because get_values_cmd uses it even when no edges are watched.
	if (!(edflags & EDGE_FLAGS))
		return;
	// From here on the level is logical. On an active-low line a physical change from 1 to 0
	// becomes level 1 and is reported as rising.
	if (edflags & GPIO_LINE_FLAG_ACTIVE_LOW)
		level = !level;
	u64 edges = edflags & EDGE_FLAGS;
	if ((edges == GPIO_LINE_FLAG_EDGE_RISING && !level) ||
	    (edges == GPIO_LINE_FLAG_EDGE_FALLING && level))
		return;
	gpio_line_event le;
	memset(&le, 0, sizeof(le));
	le.timestamp_ns = line_timestamp(line->desc);
	le.offset = gpio_line_offset(line->desc);
	line->line_seqno++;
	le.line_seqno = line->line_seqno;
	le.seqno = req->num_lines == 1 ? le.line_seqno : u32(atomic_inc_return(&req->seqno));
	le.id = level ? GPIO_EDGE_RISING : GPIO_EDGE_FALLING;
	line_event_queue(req, &le);
}

/* The interrupt's name: the consumer with "/" made ":"; none without one (or -ENOMEM). */
int irq_label(const gpio_line_request_state *req, char **out)
{
	*out = nullptr;
	if (!req->label)
		return 0;
	char *name = kstrdup(req->label, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	for (char *p = name; *p; p++)
		if (*p == '/')
			*p = ':';
	*out = name;
	return 0;
}

// Makes the event buffer when edges are first wanted, and leaves an existing one with its contents
// alone. Callers run either before the request file exists or under config_mutex, so two calls do
// not race.
int events_create(gpio_line_request_state *req) NO_THREAD_SAFETY_ANALYSIS
{
	if (req->events.data)
		return 0;
	kfifo q;
	int ret =
	    /* A ring of at least two, of which the queue uses its capacity. */
	    __kfifo_alloc_node(&q, req->event_buffer_size < 2 ? 2 : req->event_buffer_size,
			       sizeof(gpio_line_event), GFP_KERNEL, -1);
	if (ret)
		return ret;
	// The finished ring is put in place under the lock, so handlers and readers see either no
	// buffer or a complete one.
	spin_guard_irqsave g(&req->wait.lock);
	req->events = q;
	return 0;
}

void gpio_line_edge_stop(gpio_line_state *line)
{
	if (line->irq) {
		// free_irq hands back the name given at the request, which irq_label allocated and which
		// is owned by the interrupt until now. A null name is fine for kfree.
		const char *name = free_irq(line->irq, line);
		kfree(name);
		line->irq = 0;
	}
	(void)cancel_delayed_work_sync(&line->work);
	store_once(line->sw_debounced, false);
	store_once(line->edflags, u64(0));
	if (line->desc)
		store_once(line->desc->debounce_period_us, 0u);
}

// Sets up software debouncing for a line whose chip cannot do it. The starting level, the period
// and the flag are in place before the interrupt is requested, as its handler may run at once.
int debounce_setup(gpio_line_state *line, u32 period)
{
	int level = gpiod_get_raw_value_cansleep(line->desc);
	if (level < 0)
		return level;
	int irq = gpiod_to_irq(line->desc);
	if (irq < 0)
		return -ENXIO;
	char *name;
	int ret = irq_label(line->req, &name);
	if (ret)
		return ret;
	store_once(line->desc->debounce_period_us, period);
	line->level = level;
	store_once(line->sw_debounced, true);
	// Both edges are needed whatever the program asked for, because the work must follow each
	// change of level to keep line->level right.
	ret = request_irq(unsigned(irq), debounce_irq_handler,
			  IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING, name, line);
	if (ret) {
		store_once(line->sw_debounced, false);
		kfree(name);
		return ret;
	}
	line->irq = unsigned(irq);
	return 0;
}

// Starts detection for a line that has none running: first the buffer, then debouncing by the chip
// or else in software, and lastly the edge interrupt if the debouncer does not already hold one.
int gpio_line_edge_setup(gpio_line_state *line, const gpio_line_config *lc, unsigned i, u64 edflags)
{
	gpio_line_request_state *req = line->req;
	if (edflags & EDGE_FLAGS) {
		int ret = events_create(req);
		if (ret)
			return ret;
	}
	store_once(line->edflags, edflags);
	u32 period;
	if (config_debounce(lc, i, &period)) {
		int ret = gpiod_set_config_nonotify(
		    line->desc, gpio_pin_config_pack(GPIO_PIN_DEBOUNCE, period));
		// -ENOTSUPP means only that the chip cannot debounce, and it leads to the software way.
		// Other errors end the setup. A period of 0 on such a chip needs no debouncer and is no
		// error.
		if (ret != -ENOTSUPP) {
			if (ret)
				return ret;
		} else if (period) {
			ret = debounce_setup(line, period);
			if (ret)
				return ret;
		}
		store_once(line->desc->debounce_period_us, period);
	}
	// A software debouncer creates the edge events itself and holds the line's interrupt, so a
	// second request must not follow.
	if (!(edflags & EDGE_FLAGS) || line->sw_debounced)
		return 0;
	int irq = gpiod_to_irq(line->desc);
	if (irq < 0)
		return -ENXIO;
	bool active_low = edflags & GPIO_LINE_FLAG_ACTIVE_LOW;
	// IRQF_ONESHOT keeps the interrupt masked until the thread is done, so a new edge does not
	// overwrite the timestamp that the thread has yet to read.
	u32 irqflags = IRQF_ONESHOT;
	// The program names logical edges and the interrupt sees physical ones. For an active-low line
	// a request for rising edges therefore becomes IRQ_TYPE_EDGE_FALLING.
	if (edflags & GPIO_LINE_FLAG_EDGE_RISING)
		irqflags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
	if (edflags & GPIO_LINE_FLAG_EDGE_FALLING)
		irqflags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
	char *name;
	int ret = irq_label(req, &name);
	if (ret)
		return ret;
	ret = request_threaded_irq(unsigned(irq), edge_irq_handler, edge_irq_thread, irqflags, name,
				   line);
	if (ret) {
		// Since the request failed, the name still belongs to this function.
		kfree(name);
		return ret;
	}
	line->irq = unsigned(irq);
	return 0;
}

// Moves a running detector to new settings with as little disturbance as possible: nothing if they
// are equal, new numbers if the software debouncer stays, otherwise a stop where needed and a new
// setup.
int gpio_line_edge_update(gpio_line_state *line, const gpio_line_config *lc, unsigned i,
			  u64 edflags)
{
	u64 active = line->edflags;
	u32 period;
	bool has_period = config_debounce(lc, i, &period);
	// A line that no attribute covers has period 0 here, so dropping the debounce attribute counts
	// as a change.
	if (active == edflags && load_once(line->desc->debounce_period_us) == period)
		return 0;
	if (has_period && period && line->sw_debounced) {
		// The interrupt handler and the work read these two afresh on each run, so storing them is
		// enough and the interrupt need not be given up.
		store_once(line->desc->debounce_period_us, period);
		store_once(line->edflags, edflags);
		return (edflags & EDGE_FLAGS) ? events_create(line->req) : 0;
	}
	// Stops an edge interrupt whose trigger type may no longer fit, or a software debouncer that
	// is no longer wanted. Setup would otherwise request an interrupt while the old one was still
	// held.
	if ((line->irq && !line->sw_debounced) || (active & GPIO_LINE_FLAG_CLOCK_HARDWARE) ||
	    (!period && line->sw_debounced))
		gpio_line_edge_stop(line);
	return gpio_line_edge_setup(line, lc, i, edflags);
}

/* ---- the request file ---- */

bool request_chip_gone(gpio_line_request_state *req)
{
	return chip_gone(req->gdev);
}

int request_unregistered(notifier_entry *nb, unsigned long, void *)
{
	auto *req = record_of(nb, gpio_line_request_state, device_unregistered_nb);
	__wake_up(&req->wait, TASK_NORMAL, 0, poll_key(POLL_EVENT_IN | POLL_EVENT_ERR));
	return NOTIFIER_OK;
}

// Undoes a request in whatever state it has reached, which lets line_request_create use it for
// failures as well as release for an ordinary close.
void line_request_free(gpio_line_request_state *req) NO_THREAD_SAFETY_ANALYSIS
{
	if (req->nb_registered)
		(void)blocking_notifier_chain_unregister(&req->gdev->device_notifier,
							 &req->device_unregistered_nb);
	for (u32 i = 0; i < req->num_lines; i++) {
		gpio_line_state *line = &req->lines[i];
		if (!line->desc)
			continue;
		// Detection ends before the line is given back, and for the lines together before the
		// buffer is freed below, since the handlers use both.
		gpio_line_edge_stop(line);
		gpiod_free(line->desc);
	}
	if (req->events.data)
		__kfifo_free(&req->events);
	kfree(req->label);
	gpiochip_device_put(req->gdev);
	kfree(req);
}

int line_request_release(inode *, file *f)
{
	line_request_free(static_cast<gpio_line_request_state *>(f->private_data));
	return 0;
}

ssize_t line_request_read(file *f, char *buf, size_t count, s64 *)
{
	auto *req = static_cast<gpio_line_request_state *>(f->private_data);
	return read_records(req->gdev, f, &req->wait, buf, count, sizeof(gpio_line_event),
			    [req](u8 *out) { return fifo_take(&req->events, out); });
}

u32 line_request_poll(file *f, poll_registration *reg) NO_THREAD_SAFETY_ANALYSIS
{
	auto *req = static_cast<gpio_line_request_state *>(f->private_data);
	if (request_chip_gone(req))
		return POLL_EVENT_HUP | POLL_EVENT_ERR;
	poll_wait(f, &req->wait, reg);
	spin_guard_irqsave g(&req->wait.lock);
	return req->events.data && !kfifo_is_empty(&req->events) ? POLL_READABLE : 0;
}

/* The request's lines selected by a mask, as handles; for more than one line, allocated. */
struct selected_lines {
	gpio_line_handle *one;
	// Points at the member above for a single line, which spares the allocation, and at allocated
	// memory for more. Copying is forbidden because a copy would point into the original or free
	// its memory twice.
	gpio_line_handle **handles = &one;
	// The place of each selected line within the request, in rising order. The mask 0b1010 gives
	// index {1, 3} and count 2.
	unsigned index[GPIO_LINES_MAX];
	unsigned count = 0;

	selected_lines() = default;
	selected_lines(const selected_lines &) = delete;
	selected_lines &operator=(const selected_lines &) = delete;
	~selected_lines()
	{
		if (handles != &one)
			kfree(handles);
	}
	// Meant for one call on a new object, since count goes on from its present value. An empty
	// selection is -EINVAL.
	int select(gpio_line_request_state *req, u64 mask)
	{
		for (u32 i = 0; i < req->num_lines; i++)
			if (mask & (u64(1) << i))
				index[count++] = i;
		if (!count)
			return -EINVAL;
		if (count > 1) {
			handles = static_cast<gpio_line_handle **>(
			    kcalloc(count, sizeof(gpio_line_handle *), GFP_KERNEL));
			if (!handles) {
				// Restored so that the destructor sees nothing to free.
				handles = &one;
				return -ENOMEM;
			}
		}
		for (unsigned j = 0; j < count; j++)
			handles[j] = req->lines[index[j]].desc;
		return 0;
	}
};

u64 request_mask(const gpio_line_request_state *req, u64 mask)
{
	// Bits beyond the request's lines are dropped: three lines give the mask 0b111. Shifting a
	// 64-bit value by 64 is undefined, hence the separate case for a full request.
	return req->num_lines >= 64 ? mask : mask & ((u64(1) << req->num_lines) - 1);
}

// Reads the selected lines and puts the answers back at their places in the request. Positions in
// vals count selected lines only.
long get_values_cmd(gpio_line_request_state *req, void *ip)
{
	gpio_line_values lv;
	if (_copy_from_user(&lv, ip, sizeof(lv)))
		return -EFAULT;
	selected_lines sel;
	int ret = sel.select(req, request_mask(req, lv.mask));
	if (ret)
		return ret;
	DECLARE_BITMAP(vals, GPIO_LINES_MAX) = {};
	if (sel.count == 1) {
		/* One line: straight through its handle. */
		ret = gpiod_get_value_cansleep(sel.one);
		if (ret > 0)
			__set_bit(0, vals);
	} else {
		ret = gpiod_read_lines(false, true, sel.count, sel.handles, vals);
	}
	if (ret < 0)
		return ret;
	lv.bits = 0;
	for (unsigned j = 0; j < sel.count; j++) {
		gpio_line_state *line = &req->lines[sel.index[j]];
		bool v;
		// A line debounced in software reports its settled level, not the momentary one just read.
		// That level is physical, so active-low is applied here.
		if (load_once(line->sw_debounced))
			v = line->level ^ gpio_line_test(line->desc, GPIO_LINE_ACTIVE_LOW);
		else
			v = test_bit(j, vals);
		if (v)
			lv.bits |= u64(1) << sel.index[j];
	}
	return _copy_to_user(ip, &lv, sizeof(lv)) ? -EFAULT : 0;
}

long set_values_cmd(gpio_line_request_state *req, void *ip)
{
	mutex_lock(&req->config_mutex);
	gpio_line_values lv;
	long ret;
	if (_copy_from_user(&lv, ip, sizeof(lv))) {
		ret = -EFAULT;
	} else {
		// Scoped inside the branch, so its handle array is freed before the mutex is released.
		selected_lines sel;
		ret = sel.select(req, request_mask(req, lv.mask));
		if (!ret && sel.count == 1) {
			/* One line: straight through its handle. */
			ret = gpiod_set_value_cansleep(sel.one, int((lv.bits >> sel.index[0]) & 1));
		} else if (!ret) {
			DECLARE_BITMAP(vals, GPIO_LINES_MAX) = {};
			for (unsigned j = 0; j < sel.count; j++)
				if (lv.bits & (u64(1) << sel.index[j]))
					__set_bit(j, vals);
			ret = gpiod_write_lines(false, true, sel.count, sel.handles, vals);
		}
	}
	mutex_unlock(&req->config_mutex);
	return ret;
}

long set_config_cmd(gpio_line_request_state *req, void *ip)
{
	gpio_line_config lc;
	if (_copy_from_user(&lc, ip, sizeof(lc)))
		return -EFAULT;
	// Checked in full before the mutex is taken, so a faulty configuration changes no line.
	int ret = gpio_line_config_check(&lc, req->num_lines);
	if (ret)
		return ret;
	mutex_lock(&req->config_mutex);
	// Lines are handled one by one and the first failure ends the loop. Lines already done keep
	// their new settings.
	for (u32 i = 0; i < req->num_lines && !ret; i++) {
		gpio_line_state *line = &req->lines[i];
		gpio_line_handle *h = line->desc;
		u64 flags = config_flags(&lc, i);
		// Without a direction the line is left entirely as it is, flags and detection included.
		if (!(flags & (GPIO_LINE_FLAG_INPUT | GPIO_LINE_FLAG_OUTPUT)))
			continue;
		line_flags_to_handle(flags, h);
		u64 edflags = flags & EDGE_DETECTOR_FLAGS;
		if (flags & GPIO_LINE_FLAG_OUTPUT) {
			// An output has no edge detection, so an earlier detector must be gone before the
			// direction changes.
			gpio_line_edge_stop(line);
			ret = gpiod_direction_output_nonotify(h, config_output_value(&lc, i));
		} else {
			ret = gpiod_direction_input_nonotify(h);
			if (!ret)
				ret = gpio_line_edge_update(line, &lc, i, edflags);
		}
		if (ret)
			break;
		store_once(line->edflags, edflags);
		// Announced after the settings are in place, because watchers take their snapshot of the
		// line during this call.
		gpiod_notify_line_state(h, GPIO_LINE_STATE_CONFIG_CHANGED);
	}
	mutex_unlock(&req->config_mutex);
	return ret;
}

long line_request_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *req = static_cast<gpio_line_request_state *>(f->private_data);
	// Covers the whole command, so the chip stays while values are moved or lines reconfigured.
	// After its removal commands give -ENODEV.
	gpio_chip_guard g(req->gdev);
	if (!g.gc)
		return -ENODEV;
	switch (cmd) {
	case GPIO_CMD_GET_VALUES:
		return get_values_cmd(req, user_ptr(arg));
	case GPIO_CMD_SET_VALUES:
		return set_values_cmd(req, user_ptr(arg));
	case GPIO_CMD_SET_CONFIG:
		return set_config_cmd(req, user_ptr(arg));
	default:
		return -EINVAL;
	}
}

void line_request_show_fdinfo(seq_file *m, file *f)
{
	auto *req = static_cast<gpio_line_request_state *>(f->private_data);
	seq_printf(m, "gpio-chip:\t%s\n", dev_name(&req->gdev->dev));
	for (u32 i = 0; i < req->num_lines; i++)
		seq_printf(m, "gpio-line:\t%u\n", gpio_line_offset(req->lines[i].desc));
}

const file_ops line_request_fops = {
    .seek = noop_llseek,
    .read = line_request_read,
    .poll = line_request_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(line_request_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(line_request_ioctl)),
    .release = line_request_release,
    .show_descriptor_info = line_request_show_fdinfo,
};

// Builds a request step by step: check the input, allocate the state, claim and configure the
// lines, listen for removal, then make the file. Until the file exists a failure is undone by
// line_request_free, afterwards by dropping the file.
long line_request_create(gpiochip_device *gdev, void *ip) NO_THREAD_SAFETY_ANALYSIS
{
	gpio_line_request ulr;
	if (_copy_from_user(&ulr, ip, sizeof(ulr)))
		return -EFAULT;
	if (!ulr.num_lines || ulr.num_lines > GPIO_LINES_MAX)
		return -EINVAL;
	if (!all_zero(ulr.padding, sizeof(ulr.padding)))
		return -EINVAL;
	const gpio_line_config *lc = &ulr.config;
	int ret = gpio_line_config_check(lc, ulr.num_lines);
	if (ret)
		return ret;

	size_t size = sizeof(gpio_line_request_state) + ulr.num_lines * sizeof(gpio_line_state);
	auto *req = static_cast<gpio_line_request_state *>(kzalloc(size, GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	req->gdev = gpiochip_device_get(gdev);
	// Every work item is initialised before the first line is claimed, since teardown cancels the
	// work even of lines that did not use it.
	for (u32 i = 0; i < ulr.num_lines; i++) {
		req->lines[i].req = req;
		delayed_work_init(&req->lines[i].work, debounce_work_func);
	}
	if (ulr.consumer[0]) {
		// The bounded copy guarantees a terminator, which the name from user space may lack.
		char consumer[GPIO_NAME_SIZE];
		(void)strscpy(consumer, ulr.consumer, sizeof(consumer));
		req->label = kstrdup(consumer, GFP_KERNEL);
		if (!req->label) {
			line_request_free(req);
			return -ENOMEM;
		}
	}
	mutex_init_generic(&req->config_mutex);
	__init_waitqueue_head(&req->wait, "&lr->wait", nullptr);
	req->event_buffer_size = gpio_event_queue_capacity(ulr.event_buffer_size, ulr.num_lines);

	for (u32 i = 0; i < ulr.num_lines; i++) {
		gpio_line_handle *h = gpio_device_line_handle(gdev, ulr.offsets[i]);
		if (is_error_ptr(h)) {
			ret = int(ptr_error(h));
			break;
		}
		ret = gpiod_request(h, req->label ? req->label : "?");
		if (ret) {
			// -EPROBE_DEFER has a meaning only inside the kernel, so the program is told -ENODEV.
			if (ret == -EPROBE_DEFER)
				ret = -ENODEV;
			break;
		}
		gpio_line_state *line = &req->lines[i];
		req->num_lines = i + 1;
		line->desc = h;
		u64 flags = config_flags(lc, i);
		// The flags go to the handle before the direction is set, so that active-low, drive and
		// bias are known when the line is switched.
		line_flags_to_handle(flags, h);
		ret = gpiod_set_transitory(h, false);
		if (ret)
			break;
		if (flags & GPIO_LINE_FLAG_OUTPUT) {
			ret = gpiod_direction_output_nonotify(h, config_output_value(lc, i));
		} else if (flags & GPIO_LINE_FLAG_INPUT) {
			ret = gpiod_direction_input_nonotify(h);
			if (!ret)
				ret =
				    gpio_line_edge_setup(line, lc, i, flags & EDGE_DETECTOR_FLAGS);
		}
		if (ret)
			break;
		store_once(line->edflags, flags & EDGE_DETECTOR_FLAGS);
		gpiod_notify_line_state(h, GPIO_LINE_STATE_REQUESTED);
	}
	if (ret) {
		line_request_free(req);
		return ret;
	}
	req->num_lines = ulr.num_lines;
	req->device_unregistered_nb.callback = request_unregistered;
	(void)blocking_notifier_chain_register(&gdev->device_notifier,
					       &req->device_unregistered_nb);
	req->nb_registered = true;

	// The number is only reserved here. Nothing can reach the file through it until fd_install.
	int fd = get_unused_fd_flags(OPEN_CLOEXEC);
	if (fd < 0) {
		line_request_free(req);
		return fd;
	}
	file *f = anon_inode_file_create("gpio-line", &line_request_fops, req,
					 OPEN_RDONLY | OPEN_CLOEXEC);
	if (is_error_ptr(f)) {
		put_unused_fd(u32(fd));
		line_request_free(req);
		return ptr_error(f);
	}
	// The caller learns the descriptor from its own structure, which is copied back whole.
	ulr.fd = fd;
	if (_copy_to_user(ip, &ulr, sizeof(ulr))) {
		/* The release frees the request. */
		fput(f);
		put_unused_fd(u32(fd));
		return -EFAULT;
	}
	// Done last, because from this moment another thread may use or close the descriptor, and
	// closing it frees req.
	fd_install(u32(fd), f);
	return 0;
}

} // namespace

extern "C" {

const file_ops *const gpio_chardev_ops = &gpio_chardev_fops;

// Takes 16 events for each line when the program gives no size, and at most 1024. Three lines get
// 48 and 64 lines exactly 1024, while a request for 5000 is cut to 1024.
u32 gpio_event_queue_capacity(u32 requested, u32 num_lines)
{
	u32 cap = requested ? requested : 16 * num_lines;
	return cap > EVENT_QUEUE_MAX ? EVENT_QUEUE_MAX : cap;
}

// Keeps the newest events. With capacity 2 and events 1 and 2 queued, pushing 3 leaves 2 and 3 and
// returns false. The gap shows in the sequence numbers. The caller must hold the lock that guards
// the queue.
bool gpio_event_queue_push(kfifo *events, u32 capacity, const gpio_line_event *le)
{
	bool dropped = false;
	if (kfifo_len(events) >= capacity) {
		gpio_line_event oldest;
		(void)__kfifo_out(events, &oldest, 1);
		dropped = true;
	}
	(void)__kfifo_in(events, le, 1);
	return !dropped;
}

int gpiochip_chardev_publish(gpiochip_device *gdev)
{
	cdev_init(&gdev->chrdev, &gpio_chardev_fops);
	gdev->dev.devt = dev_make(dev_major(gpio_chrdev_base), unsigned(gdev->id));
	// Made before the node appears, since a program may open it and watch lines as soon as
	// cdev_device_add has run. One ordered queue for each device keeps its records in sequence.
	gdev->line_state_wq = alloc_workqueue_noprof(
	    "%s", WQ_UNBOUND | WQ_ORDERED_QUEUE | WQ_HIGH_PRIORITY, 1, dev_name(&gdev->dev));
	if (!gdev->line_state_wq)
		return -ENOMEM;
	int ret = cdev_device_add(&gdev->chrdev, &gdev->dev);
	if (ret) {
		destroy_workqueue(gdev->line_state_wq);
		// Cleared so that gpio_line_info_notify finds no queue and drops its record instead of
		// using a destroyed one.
		gdev->line_state_wq = nullptr;
	}
	return ret;
}

void gpiochip_chardev_unpublish(gpiochip_device *gdev)
{
	// The node goes first, which stops new opens through it. Files already open stay, and the
	// notifier call then wakes their sleepers so that they look at the chip again.
	cdev_device_del(&gdev->chrdev, &gdev->dev);
	(void)blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}

} // extern "C"
