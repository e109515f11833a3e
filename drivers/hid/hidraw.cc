/*
 * Raw HID nodes ("hidraw%d", 64 minors): every report a device sends is
 * queued for each open file in a ring of 64 entries (63 reports), one
 * report per read; writes send output reports; ioctls give the report
 * descriptor, the identity and the texts, exchange feature, input and
 * output reports, and revoke an open file.
 */
#include <norva/cdev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hid.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/wait.h>

// Gives each HID device a node that files can open to read its reports, send reports to it and
// query it. Attach puts a node in the minor table and open links a per-file reader to it. Delivery
// copies each report into the readers' rings and wakes them, and read takes the copies out. The
// table lock covers open, release, attach, detach, writes and ioctls, while the node's spinlock
// covers the reader list and ring updates. A node can outlive its device: detach only marks it
// gone while files are open, and the last release frees it.
struct hidraw_node {
	unsigned minor;
	// Cleared by detach; from then on the hid pointer must not be used, though the node itself
	// stays until its last file closes.
	bool exist;
	waitqueue_head wait;
	hid_bus_device *hid;
	device *dev;
	// Open files, counted under the table lock. The step from 0 to 1 opens the hardware and the
	// step back to 0 closes it.
	int open;
	list_head list;
	spinlock list_lock;
};

namespace
{

constexpr unsigned minors = 64;
constexpr unsigned ring_entries = 64;
constexpr u32 ioctl_type = 'H';

// State of one open file. Equal head and tail mean an empty ring, so one slot stays unused: with
// tail 0 and head 63, (63 + 1) % 64 is 0 and the ring counts as full with 63 reports.
struct hidraw_reader {
	struct {
		u8 *value;
		unsigned len;
	} buffer[ring_entries];
	// Delivery advances head, read advances tail.
	unsigned head, tail;
	hidraw_node *node;
	list_head node_link;
	mutex read_mutex;
	// Set by ioctl and not cleared again; the file stays linked to the node until release.
	bool revoked;
};

hidraw_node *table[minors];
constinit mutex table_lock = MUTEX_INIT(table_lock);
dev_number hidraw_base;
cdev hidraw_cdev;
bool hidraw_ready;

const device_class hidraw_class = {.name = "hidraw"};

hidraw_reader *reader_of(file *f)
{
	return static_cast<hidraw_reader *>(f->private_data);
}

// Needs the table lock and no open files. Clearing the slot makes the minor available to the next
// attach.
void drop_node(hidraw_node *node)
{
	table[node->minor] = nullptr;
	kfree(node);
}

int hidraw_open(inode *in, file *f)
{
	unsigned minor = dev_minor(in->rdev) & (minors - 1);
	auto *r = static_cast<hidraw_reader *>(kzalloc(sizeof(hidraw_reader), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	mutex_init_generic(&r->read_mutex);
	mutex_lock(&table_lock);
	hidraw_node *node = table[minor];
	if (!node || !node->exist) {
		mutex_unlock(&table_lock);
		kfree(r);
		return -ENODEV;
	}
	// Only the first open powers up and opens the hardware; if either step fails, the power hint
	// and the count are put back.
	if (!node->open++) {
		/* The first reader holds the device fully on while it has it open. */
		int err = hid_hw_power_hint(node->hid, HID_POWER_FULL_ON);
		if (!err) {
			err = hid_hw_open(node->hid);
			if (err)
				(void)hid_hw_power_hint(node->hid, HID_POWER_NORMAL);
		}
		if (err) {
			node->open--;
			mutex_unlock(&table_lock);
			kfree(r);
			return err;
		}
	}
	r->node = node;
	unsigned long flags;
	spin_lock_irqsave(&node->list_lock, flags);
	list_add_tail(&r->node_link, &node->list);
	spin_unlock_irqrestore(&node->list_lock, flags);
	mutex_unlock(&table_lock);
	f->private_data = r;
	return 0;
}

// The reader leaves the list before its buffers are freed, since delivery walks that list and
// would otherwise write into freed memory. Slots already read hold null, which kfree ignores.
int hidraw_release(inode *, file *f)
{
	hidraw_reader *r = reader_of(f);
	hidraw_node *node = r->node;
	mutex_lock(&table_lock);
	unsigned long flags;
	spin_lock_irqsave(&node->list_lock, flags);
	list_del(&r->node_link);
	spin_unlock_irqrestore(&node->list_lock, flags);
	for (auto &e : r->buffer)
		kfree(e.value);
	kfree(r);
	if (!--node->open) {
		if (node->exist) {
			hid_hw_close(node->hid);
			(void)hid_hw_power_hint(node->hid, HID_POWER_NORMAL);
		} else {
			// The device went away while files were open, so detach closed the hardware and left
			// the node for this last release to free.
			drop_node(node);
		}
	}
	mutex_unlock(&table_lock);
	return 0;
}

ssize_t hidraw_read(file *f, char *buf, size_t count, s64 *)
{
	hidraw_reader *r = reader_of(f);
	if (r->revoked)
		return -ENODEV;
	mutex_lock(&r->read_mutex);
	ssize_t ret = 0;
	// A report of length zero leaves ret at 0, so the loop waits for the next one instead of
	// returning what looks like end of file.
	while (!ret) {
		if (r->head == r->tail) {
			wait_entry w;
			init_wait_entry(&w, 0);
			long err = 0;
			// Dropped before sleeping so that a waiting read does not hold the mutex. The ring is
			// tested again after relocking because another read of the same file may have emptied
			// it.
			mutex_unlock(&r->read_mutex);
			for (;;) {
				err = prepare_to_wait_event(&r->node->wait, &w, TASK_INTERRUPTIBLE);
				if (err || r->head != r->tail || !r->node->exist ||
				    (f->flags & FILE_O_NONBLOCK))
					break;
				schedule();
			}
			finish_wait(&r->node->wait, &w);
			mutex_lock(&r->read_mutex);
			if (r->head == r->tail) {
				// Reached only with an empty ring, so reports queued before an unplug can still be
				// read before -EIO appears.
				ret = err ? -ERESTARTSYS : !r->node->exist ? -EIO : -EAGAIN;
				break;
			}
		}
		unsigned long flags;
		spin_lock_irqsave(&r->node->list_lock, flags);
		// The buffer changes owner under the spinlock, and the slot is nulled so release cannot
		// free it twice. The copy to user memory comes after unlocking because it may fault and
		// sleep.
		u8 *value = r->buffer[r->tail].value;
		unsigned len = r->buffer[r->tail].len;
		r->buffer[r->tail].value = nullptr;
		r->tail = (r->tail + 1) % ring_entries;
		spin_unlock_irqrestore(&r->node->list_lock, flags);
		// A short read loses the rest: with an 8-byte report and count 4, four bytes are returned
		// and the whole report is freed.
		size_t n = count < len ? count : len;
		ret = _copy_to_user(buf, value, n) ? -EFAULT : ssize_t(n);
		kfree(value);
	}
	mutex_unlock(&r->read_mutex);
	return ret;
}

/* Sends count bytes of user memory as a report of that type. */
ssize_t send_report(hidraw_node *node, const char *buf, size_t count, unsigned type)
{
	// Callers hold the table lock, which keeps detach from removing the device during the
	// transfer.
	if (!node->exist)
		return -ENODEV;
	if (count > HID_MAX_BUFFER_SIZE) {
		pr_warn("hidraw: pid %d passed too large report\n", current->pid);
		return -EINVAL;
	}
	if (count < 2) {
		pr_warn("hidraw: pid %d passed too short report\n", current->pid);
		return -EINVAL;
	}
	u8 *data = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ssize_t ret;
	if (_copy_from_user(data, buf, count)) {
		ret = -EFAULT;
	} else {
		hid_bus_device *hid = node->hid;
		// Starting from -ENOSYS sends feature and input reports, and output reports with the quirk
		// set, straight to the raw request. An output report whose transport answers -ENOSYS takes
		// the same fallback, with its first byte as the report number.
		ret = -ENOSYS;
		if (type == HID_OUTPUT_REPORT && !(hid->quirks & HIDQ_RAW_OUTPUT_CONTROL))
			ret = hid_hw_output_report(hid, data, count);
		if (ret == -ENOSYS)
			ret = hid_hw_raw_request(hid, data[0], data, count, u8(type),
						 HID_REQ_SET_REPORT);
	}
	kfree(data);
	return ret;
}

// The first byte of the user's buffer selects the report number, and the answer then overwrites
// that buffer from its start. Called with the table lock held, like the sending side.
ssize_t get_report(hidraw_node *node, char *buf, size_t count, unsigned type)
{
	if (!node->exist || !node->hid->ll_driver->raw_request)
		return -ENODEV;
	if (count < 2) {
		pr_warn("hidraw: pid %d passed too short report\n", current->pid);
		return -EINVAL;
	}
	u8 *data = static_cast<u8 *>(kmalloc(count, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ssize_t ret;
	u8 number;
	if (_copy_from_user(&number, buf, 1)) {
		ret = -EFAULT;
	} else {
		ret = hid_hw_raw_request(node->hid, number, data, count, u8(type),
					 HID_REQ_GET_REPORT);
		if (ret >= 0) {
			size_t n = size_t(ret) < count ? size_t(ret) : count;
			ret = _copy_to_user(buf, data, n) ? -EFAULT : ssize_t(n);
		}
	}
	kfree(data);
	return ret;
}

ssize_t hidraw_write(file *f, const char *buf, size_t count, s64 *)
{
	hidraw_reader *r = reader_of(f);
	if (r->revoked)
		return -ENODEV;
	mutex_lock(&table_lock);
	ssize_t ret = send_report(r->node, buf, count, HID_OUTPUT_REPORT);
	mutex_unlock(&table_lock);
	return ret;
}

// Writing is always announced as possible; queued input stays announced after the device is gone,
// alongside the hang-up bits.
u32 hidraw_poll(file *f, poll_registration *reg)
{
	hidraw_reader *r = reader_of(f);
	poll_wait(f, &r->node->wait, reg);
	u32 mask = POLL_EVENT_OUT | POLL_EVENT_WRNORM;
	if (r->head != r->tail)
		mask |= POLL_EVENT_IN | POLL_EVENT_RDNORM;
	if (!r->node->exist || r->revoked)
		mask |= POLL_EVENT_HUP | POLL_EVENT_ERR;
	return mask;
}

// Returns the bytes copied, terminator included if it fits: "abc" gives 4 with a large buffer, but
// 3 and no terminator when len is 3.
long copy_text(const char *text, unsigned long arg, size_t len)
{
	size_t n = strlen(text) + 1;
	n = n < len ? n : len;
	return _copy_to_user(reinterpret_cast<void *>(arg), text, n) ? -EFAULT : long(n);
}

long hidraw_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	hidraw_reader *r = reader_of(f);
	mutex_lock(&table_lock);
	// Stays the answer for a number from 1 to 13 whose direction or size matches no branch below.
	long ret = -EINVAL;
	hidraw_node *node = r->node;
	// Splits the command into number, type, 13-bit size and 3-bit direction. For example
	// 0x40044801 gives number 1, type 0x48 ('H'), size 4 and direction 2.
	unsigned nr = cmd & 0xff, type = (cmd >> 8) & 0xff, size = (cmd >> 16) & 0x1fff,
		 dir = cmd >> 29;
	void *user = reinterpret_cast<void *>(arg);
	if (!node || !node->exist || r->revoked) {
		ret = -ENODEV;
	} else if (type != ioctl_type) {
		ret = -EINVAL;
	} else if (nr == 0 || nr > 13) {
		ret = -ENOTTY;
	} else if (cmd == 0x40044801) {
		u32 n = node->hid->rsize;
		ret = _copy_to_user(user, &n, sizeof(n)) ? -EFAULT : 0;
	} else if (cmd == 0x50044802) {
		u32 n;
		if (_copy_from_user(&n, user, sizeof(n))) {
			ret = -EFAULT;
		} else if (n > HID_MAX_BUFFER_SIZE / 4 - 1) {
			ret = -EINVAL;
		} else {
			// The caller's leading length word limits the copy, and the descriptor bytes go right
			// after it, hence the offset of 4.
			u32 len = n < node->hid->rsize ? n : node->hid->rsize;
			ret = _copy_to_user(static_cast<u8 *>(user) + 4, node->hid->rdesc, len)
				  ? -EFAULT
				  : 0;
		}
	} else if (cmd == 0x40084803) {
		struct {
			u32 bustype;
			s16 vendor, product;
		} info = {node->hid->bus, s16(node->hid->vendor), s16(node->hid->product)};
		ret = _copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
	} else if (cmd == 0x8004480D) {
		ret = arg ? -EINVAL : 0;
		if (!arg)
			r->revoked = true;
	} else if (dir == 2 && nr == 4) {
		ret = copy_text(node->hid->name, arg, size);
	} else if (dir == 2 && nr == 5) {
		ret = copy_text(node->hid->phys, arg, size);
	} else if (dir == 2 && nr == 8) {
		ret = copy_text(node->hid->uniq, arg, size);
	} else if (dir == 6) {
		char *ubuf = static_cast<char *>(user);
		switch (nr) {
		case 6:
			ret = send_report(node, ubuf, size, HID_FEATURE_REPORT);
			break;
		case 7:
			ret = get_report(node, ubuf, size, HID_FEATURE_REPORT);
			break;
		case 9:
			ret = send_report(node, ubuf, size, HID_INPUT_REPORT);
			break;
		case 10:
			ret = get_report(node, ubuf, size, HID_INPUT_REPORT);
			break;
		case 11:
			ret = send_report(node, ubuf, size, HID_OUTPUT_REPORT);
			break;
		case 12:
			ret = get_report(node, ubuf, size, HID_OUTPUT_REPORT);
			break;
		}
	}
	mutex_unlock(&table_lock);
	return ret;
}

const file_ops hidraw_fops = {
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(hidraw_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(hidraw_ioctl)),
    .open = hidraw_open,
    .release = hidraw_release,
};

} // namespace

extern "C" {

// Takes the lowest free minor and returns -EINVAL when all 64 are taken; a node kept by open files
// after an unplug still occupies its minor.
int hidraw_attach(hid_bus_device *hid)
{
	auto *node = static_cast<hidraw_node *>(kzalloc(sizeof(hidraw_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	mutex_lock(&table_lock);
	/* The minors and the class are set up with the first node: a console
	 * without a HID device reserves no major and spends nothing at start-up. */
	if (!hidraw_ready) {
		// Runs under the table lock, so two attaches cannot both set up. A failure leaves the
		// ready flag false and the next attach tries again.
		int err = hidraw_init();
		if (err) {
			mutex_unlock(&table_lock);
			kfree(node);
			return err;
		}
	}
	unsigned minor = 0;
	while (minor < minors && table[minor])
		minor++;
	if (minor == minors) {
		mutex_unlock(&table_lock);
		kfree(node);
		return -EINVAL;
	}
	device *dev =
	    device_create(&hidraw_class, &hid->dev, dev_make(dev_major(hidraw_base), minor),
			  nullptr, "hidraw%u", minor);
	if (is_error_ptr(dev)) {
		mutex_unlock(&table_lock);
		kfree(node);
		return int(ptr_error(dev));
	}
	init_waitqueue_head(&node->wait);
	spin_lock_init(&node->list_lock);
	INIT_LIST_HEAD(&node->list);
	node->hid = hid;
	node->minor = minor;
	node->dev = dev;
	node->exist = true;
	// The node enters the table only once complete. An open that arrives after the device was
	// created waits on the table lock until then.
	table[minor] = node;
	hid->hidraw = node;
	mutex_unlock(&table_lock);
	return 0;
}

// Marks the node gone before waking sleepers, so that they see the change and stop waiting.
// Closing the hardware here replaces the close that release skips for a vanished device.
void hidraw_detach(hid_bus_device *hid)
{
	hidraw_node *node = hid->hidraw;
	if (!node)
		return;
	mutex_lock(&table_lock);
	node->exist = false;
	if (node->open) {
		hid_hw_close(hid);
		wake_up(&node->wait);
	}
	device_destroy(&hidraw_class, dev_make(dev_major(hidraw_base), node->minor));
	hid->hidraw = nullptr;
	if (!node->open)
		drop_node(node);
	mutex_unlock(&table_lock);
}

// Yields 0 without a node, which is also the first valid minor.
unsigned hidraw_minor(const hid_bus_device *hid)
{
	return hid->hidraw ? hid->hidraw->minor : 0;
}

dev_number hidraw_dev_number(const hid_bus_device *hid)
{
	return hid->hidraw ? dev_make(dev_major(hidraw_base), hid->hidraw->minor) : 0;
}

// Gives each reader its own copy, allocated atomically because the spinlock is held. A full ring
// drops the new report for that reader alone; a failed allocation ends the walk, while readers
// served earlier keep their copies.
int hidraw_deliver_report(hid_bus_device *hid, const u8 *data, unsigned len)
{
	hidraw_node *node = hid->hidraw;
	if (!node)
		return 0;
	int ret = 0;
	unsigned long flags;
	spin_lock_irqsave(&node->list_lock, flags);
	hidraw_reader *r;
	list_for_each_entry(r, &node->list, node_link)
	{
		if (r->revoked || (r->head + 1) % ring_entries == r->tail)
			continue;
		// Asks for at least one byte, so an empty report still gets a real buffer.
		u8 *copy = static_cast<u8 *>(kmalloc(len ? len : 1, GFP_ATOMIC));
		if (!copy) {
			ret = -ENOMEM;
			break;
		}
		memcpy(copy, data, len);
		r->buffer[r->head].value = copy;
		r->buffer[r->head].len = len;
		r->head = (r->head + 1) % ring_entries;
	}
	spin_unlock_irqrestore(&node->list_lock, flags);
	wake_up(&node->wait);
	return ret;
}

// Called by attach with the table lock held. The character device is added last, when numbers and
// class exist, and each failure undoes the earlier steps in reverse.
int hidraw_init(void)
{
	int err = alloc_chrdev_region(&hidraw_base, 0, minors, "hidraw");
	if (err) {
		pr_err("hid: can't get major number\n");
		return err;
	}
	err = class_register(&hidraw_class);
	if (err) {
		unregister_chrdev_region(hidraw_base, minors);
		return err;
	}
	cdev_init(&hidraw_cdev, &hidraw_fops);
	err = cdev_add(&hidraw_cdev, hidraw_base, minors);
	if (err) {
		class_unregister(&hidraw_class);
		unregister_chrdev_region(hidraw_base, minors);
		return err;
	}
	hidraw_ready = true;
	pr_info("hidraw: raw HID events driver\n");
	return 0;
}

} // extern "C"
