/*
 * The input core towards user space beside the handlers' nodes: the
 * class "input" and the attribute files of input devices, their uevent
 * variables and module alias, the files /proc/bus/input/devices and
 * handlers, the power hooks of the device type, and the core's start-up.
 */
#include <norva/cdev.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/init.h>
#include <norva/kstrtox.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/sysfs.h>

#include "input_internal.h"

namespace
{

// Renders the state of input devices as text for sysfs, uevents and /proc/bus/input, and registers
// the class, the proc files and the character device region at start-up. The capability files, the
// devices listing and the uevent variables all draw on bitmap_kinds and on input_bitmap_text, so
// they agree on format. Both text builders can return a length beyond the buffer, and their
// callers use that to clip or to fail. The proc listings walk the global lists under input_mutex,
// and a poll on the devices file compares the reader's last seen count with input_changes.
char *input_devnode(const device *dev, u16 *)
{
	return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

// Describes one capability bitmap of input_dev: its names, the event type that must be set in
// evbit for it to be listed, its highest code, and its byte offset in the device. An upper name
// may have at most six characters, since input_dev_uevent adds "=" and the terminator in eight
// bytes.
struct bitmap_kind {
	const char *upper, *lower;
	unsigned type, max;
	size_t offset;
};

// The order matters: cap_files picks entries by index through cap_show, so a row inserted in the
// middle would put other bits behind the existing file names.
const bitmap_kind bitmap_kinds[] = {
    {"KEY", "key", EV_KEY, KEY_MAX, __builtin_offsetof(input_dev, keybit)},
    {"REL", "rel", EV_REL, REL_MAX, __builtin_offsetof(input_dev, relbit)},
    {"ABS", "abs", EV_ABS, ABS_MAX, __builtin_offsetof(input_dev, absbit)},
    {"MSC", "msc", EV_MSC, MSC_MAX, __builtin_offsetof(input_dev, mscbit)},
    {"LED", "led", EV_LED, LED_MAX, __builtin_offsetof(input_dev, ledbit)},
    {"SND", "snd", EV_SND, SND_MAX, __builtin_offsetof(input_dev, sndbit)},
    {"FF", "ff", EV_FF, FF_MAX, __builtin_offsetof(input_dev, ffbit)},
    {"SW", "sw", EV_SW, SW_MAX, __builtin_offsetof(input_dev, swbit)},
};

// The offset is in bytes, hence the detour through const char *; the field it leads to must be an
// array of u32.
const u32 *kind_bits(const input_dev *dev, const bitmap_kind &k)
{
	return reinterpret_cast<const u32 *>(reinterpret_cast<const char *>(dev) + k.offset);
}

// Lets unset strings print as an empty line. The uevent differs here and leaves out the variable
// altogether.
const char *or_empty(const char *s)
{
	return s ? s : "";
}

ssize_t name_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", or_empty(to_input_dev(d)->name));
}
ssize_t phys_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", or_empty(to_input_dev(d)->phys));
}
ssize_t uniq_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%s\n", or_empty(to_input_dev(d)->uniq));
}
ssize_t modalias_show(device *d, device_attr_file *, char *buf)
{
	// The text builder may return more than it stored. Clipping to 4094 puts the newline at index
	// 4094 and the terminator at 4095, the last byte of a 4096-byte buffer.
	int n = input_modalias_text(buf, 4095, to_input_dev(d));
	if (n > 4094)
		n = 4094;
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
ssize_t bitmap_file(char *buf, const u32 *bits, unsigned max)
{
	// The same clipping as in modalias_show: 4094 characters, a newline and the terminator.
	int n = input_bitmap_text(buf, 4095, bits, max);
	if (n > 4094)
		n = 4094;
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}
ssize_t properties_show(device *d, device_attr_file *, char *buf)
{
	return bitmap_file(buf, to_input_dev(d)->propbit, PROP_MAX);
}
ssize_t inhibited_show(device *d, device_attr_file *, char *buf)
{
	return sysfs_emit(buf, "%d\n", to_input_dev(d)->inhibited);
}
ssize_t inhibited_store(device *d, device_attr_file *, const char *buf, size_t count)
{
	bool v;
	if (kstrtobool(buf, &v))
		return -EINVAL;
	// A successful write has to return the whole count, or the writer would take it as partial and
	// send the rest again.
	int err = input_inhibit_set(to_input_dev(d), v);
	return err ? err : ssize_t(count);
}

device_attr_file name_file = {{"name", 0444}, name_show, nullptr};
device_attr_file phys_file = {{"phys", 0444}, phys_show, nullptr};
device_attr_file uniq_file = {{"uniq", 0444}, uniq_show, nullptr};
device_attr_file modalias_file = {{"modalias", 0444}, modalias_show, nullptr};
device_attr_file properties_file = {{"properties", 0444}, properties_show, nullptr};
device_attr_file inhibited_file = {{"inhibited", 0644}, inhibited_show, inhibited_store};
sysfs_attribute *dev_attrs[] = {
    &name_file.attr,       &phys_file.attr,      &uniq_file.attr, &modalias_file.attr,
    &properties_file.attr, &inhibited_file.attr, nullptr};
const sysfs_attribute_group dev_group = {nullptr, nullptr, nullptr, nullptr, dev_attrs, nullptr};

// Reads one 16-bit field of the device's id by byte offset. The instances 0, 2, 4 and 6 rely on
// bustype, vendor, product and version lying in that order without gaps.
template <size_t Offset>
ssize_t id_show(device *d, device_attr_file *, char *buf)
{
	u16 v;
	memcpy(&v, reinterpret_cast<const char *>(&to_input_dev(d)->id) + Offset, 2);
	return sysfs_emit(buf, "%04x\n", v);
}
device_attr_file bustype_file = {{"bustype", 0444}, id_show<0>, nullptr};
device_attr_file vendor_file = {{"vendor", 0444}, id_show<2>, nullptr};
device_attr_file product_file = {{"product", 0444}, id_show<4>, nullptr};
device_attr_file version_file = {{"version", 0444}, id_show<6>, nullptr};
sysfs_attribute *id_attrs[] = {&bustype_file.attr, &vendor_file.attr, &product_file.attr,
			       &version_file.attr, nullptr};
const sysfs_attribute_group id_group = {"id", nullptr, nullptr, nullptr, id_attrs, nullptr};

ssize_t ev_show(device *d, device_attr_file *, char *buf)
{
	return bitmap_file(buf, to_input_dev(d)->evbit, EV_MAX);
}
template <unsigned Kind>
ssize_t cap_show(device *d, device_attr_file *, char *buf)
{
	const bitmap_kind &k = bitmap_kinds[Kind];
	return bitmap_file(buf, kind_bits(to_input_dev(d), k), k.max);
}
device_attr_file cap_files[] = {
    {{"ev", 0444}, ev_show, nullptr},      {{"key", 0444}, cap_show<0>, nullptr},
    {{"rel", 0444}, cap_show<1>, nullptr}, {{"abs", 0444}, cap_show<2>, nullptr},
    {{"msc", 0444}, cap_show<3>, nullptr}, {{"led", 0444}, cap_show<4>, nullptr},
    {{"snd", 0444}, cap_show<5>, nullptr}, {{"ff", 0444}, cap_show<6>, nullptr},
    {{"sw", 0444}, cap_show<7>, nullptr},
};
sysfs_attribute *cap_attrs[] = {&cap_files[0].attr, &cap_files[1].attr,
				&cap_files[2].attr, &cap_files[3].attr,
				&cap_files[4].attr, &cap_files[5].attr,
				&cap_files[6].attr, &cap_files[7].attr,
				&cap_files[8].attr, nullptr};
const sysfs_attribute_group cap_group = {"capabilities", nullptr,   nullptr,
					 nullptr,        cap_attrs, nullptr};

// The four power callbacks only pass on which step is taken. They return 0 in every case, so an
// input device does not hold up a transition.
int pm_suspend(device *d)
{
	input_power_hook(to_input_dev(d), INPUT_PM_SUSPEND);
	return 0;
}
int pm_resume(device *d)
{
	input_power_hook(to_input_dev(d), INPUT_PM_RESUME);
	return 0;
}
int pm_freeze(device *d)
{
	input_power_hook(to_input_dev(d), INPUT_PM_FREEZE);
	return 0;
}
int pm_poweroff(device *d)
{
	input_power_hook(to_input_dev(d), INPUT_PM_POWEROFF);
	return 0;
}

/* Appends one bitmap variable in place; -ENOMEM when it does not fit. */
int add_bitmap_var(uevent_environment *env, const char *name, const u32 *bits, unsigned max)
{
	int room = UEVENT_BUFFER_SIZE - env->buflen;
	char text[1024];
	int n = input_bitmap_text(text, sizeof(text), bits, max);
	// n is the length the full text needs, even if it was cut. Name, text and terminator must fit:
	// with 10 bytes of room, name and text together may take 9.
	if (int(strlen(name)) + n >= room)
		return -ENOMEM;
	return add_uevent_var(env, "%s%s", name, text);
}

/* The devices and handlers files. */
int devices_show(seq_file *m, void *)
{
	// Holding the mutex for the whole walk keeps devices and their handles on the lists; a signal
	// during the wait ends the read with -EINTR.
	if (mutex_lock_interruptible(&input_mutex))
		return -EINTR;
	input_dev *dev;
	char text[256];
	list_for_each_entry(dev, input_device_list(), node)
	{
		seq_printf(m, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n",
			   dev->id.bustype, dev->id.vendor, dev->id.product, dev->id.version);
		seq_printf(m, "N: Name=\"%s\"\n", or_empty(dev->name));
		seq_printf(m, "P: Phys=%s\n", or_empty(dev->phys));
		// The path is allocated for each device and may be null when memory is short; the line is
		// then printed empty, and kfree accepts the null.
		char *path = kobject_build_path(&dev->dev.object, GFP_KERNEL);
		seq_printf(m, "S: Sysfs=%s\n", path ? path : "");
		kfree(path);
		seq_printf(m, "U: Uniq=%s\n", or_empty(dev->uniq));
		seq_printf(m, "H: Handlers=");
		input_handle *h;
		list_for_each_entry(h, &dev->handles, d_node) seq_printf(m, "%s ", h->name);
		seq_printf(m, "\n");
		(void)input_bitmap_text(text, sizeof(text), dev->propbit, PROP_MAX);
		seq_printf(m, "B: PROP=%s\n", text);
		(void)input_bitmap_text(text, sizeof(text), dev->evbit, EV_MAX);
		seq_printf(m, "B: EV=%s\n", text);
		for (const auto &k : bitmap_kinds) {
			if (!input_bit_test(dev->evbit, k.type))
				continue;
			(void)input_bitmap_text(text, sizeof(text), kind_bits(dev, k), k.max);
			seq_printf(m, "B: %s=%s\n", k.upper, text);
		}
		seq_printf(m, "\n");
	}
	mutex_unlock(&input_mutex);
	return 0;
}

int handlers_show(seq_file *m, void *)
{
	if (mutex_lock_interruptible(&input_mutex))
		return -EINTR;
	input_handler *handler;
	unsigned i = 0;
	list_for_each_entry(handler, input_handler_list(), node)
	{
		// The number is merely the position in the list, so it can change for a handler when
		// another one goes away.
		seq_printf(m, "N: Number=%u Name=%s", i++, handler->name);
		if (handler->filter)
			seq_printf(m, " (filter)");
		if (handler->legacy_minors)
			seq_printf(m, " Minor=%d", handler->minor);
		seq_printf(m, "\n");
	}
	mutex_unlock(&input_mutex);
	return 0;
}

// What an open devices file remembers between polls: the value of input_changes it last reported.
// It starts at 0, so the first poll reports data if any change was counted before.
struct proc_reader_state {
	unsigned seen;
};

int devices_open(inode *, file *f)
{
	auto *st = static_cast<proc_reader_state *>(kzalloc(sizeof(proc_reader_state), GFP_KERNEL));
	if (!st)
		return -ENOMEM;
	// On success the seq_file carries st until devices_release; on failure no release follows, so
	// it is freed here.
	int err = single_open(f, devices_show, st);
	if (err)
		kfree(st);
	return err;
}

int devices_release(inode *i, file *f)
{
	// The state must go first, because single_release frees the seq_file that points to it.
	kfree(static_cast<seq_file *>(f->private_data)->private_data);
	return single_release(i, f);
}

u32 devices_poll(file *f, poll_registration *reg)
{
	auto *st = static_cast<proc_reader_state *>(
	    static_cast<seq_file *>(f->private_data)->private_data);
	// Registering before the comparison closes a gap: a change that comes between the two steps
	// still wakes the poller.
	poll_wait(f, &input_changes_wait, reg);
	// Recording the count reports each change once per open file; the next poll waits until
	// input_changes moves again.
	if (st->seen != input_changes) {
		st->seen = input_changes;
		return POLL_EVENT_IN | POLL_EVENT_RDNORM;
	}
	return 0;
}

int handlers_open(inode *, file *f)
{
	return single_open(f, handlers_show, nullptr);
}

const proc_entry_ops devices_ops = {
    .open = devices_open,
    .read = seq_read,
    .read_iter = nullptr,
    .write = nullptr,
    .lseek = nullptr,
    .release = devices_release,
    .poll = devices_poll,
    .ioctl = nullptr,
    .mmap = nullptr,
    .find_unmapped_area = nullptr,
};

const proc_entry_ops handlers_ops = {
    .open = handlers_open,
    .read = seq_read,
    .read_iter = nullptr,
    .write = nullptr,
    .lseek = nullptr,
    .release = single_release,
    .poll = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .find_unmapped_area = nullptr,
};

} // namespace

// The groups whose files each input device gets. input_poller_group is listed for all of them and
// hides itself where there is no poller.
const sysfs_attribute_group *const input_dev_attr_groups[] = {&dev_group, &id_group, &cap_group,
							      &input_poller_group, nullptr};

// Resume also serves restore after hibernation. Thaw has no callback, so nothing is done here when
// a frozen system carries on after its image was made.
const dev_pm_operations input_dev_pm_ops = {
    .prepare = nullptr,
    .complete = nullptr,
    .suspend = pm_suspend,
    .resume = pm_resume,
    .freeze = pm_freeze,
    .thaw = nullptr,
    .poweroff = pm_poweroff,
    .restore = pm_resume,
    .suspend_late = nullptr,
    .resume_early = nullptr,
    .freeze_late = nullptr,
    .thaw_early = nullptr,
    .poweroff_late = nullptr,
    .restore_early = nullptr,
    .suspend_noirq = nullptr,
    .resume_noirq = nullptr,
    .freeze_noirq = nullptr,
    .thaw_noirq = nullptr,
    .poweroff_noirq = nullptr,
    .restore_noirq = nullptr,
    .runtime_suspend = nullptr,
    .runtime_resume = nullptr,
    .runtime_idle = nullptr,
};

// Builds the variables that user space matches devices by. Any variable that does not fit fails
// the whole event with -ENOMEM instead of sending a partial description.
int input_dev_uevent(const device *d, uevent_environment *env)
{
	const input_dev *dev = record_of(d, input_dev, dev);
	if (add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor,
			   dev->id.product, dev->id.version))
		return -ENOMEM;
	if (dev->name && add_uevent_var(env, "NAME=\"%s\"", dev->name))
		return -ENOMEM;
	if (dev->phys && add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
		return -ENOMEM;
	if (dev->uniq && add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
		return -ENOMEM;
	if (add_bitmap_var(env, "PROP=", dev->propbit, PROP_MAX) ||
	    add_bitmap_var(env, "EV=", dev->evbit, EV_MAX))
		return -ENOMEM;
	for (const auto &k : bitmap_kinds) {
		if (!input_bit_test(dev->evbit, k.type))
			continue;
		char name[8];
		snprintf(name, sizeof(name), "%s=", k.upper);
		if (add_bitmap_var(env, name, kind_bits(dev, k), k.max))
			return -ENOMEM;
	}
	int room = 1952 - env->buflen;
	if (room <= 0)
		return -ENOMEM;
	auto *alias = static_cast<char *>(kmalloc(size_t(room), GFP_KERNEL));
	if (!alias)
		return -ENOMEM;
	// The builder shortens the key list to fit the room. A result of room or more means that the
	// alias was still too long, and a truncated one must not be sent.
	int n = input_modalias_text(alias, size_t(room), dev);
	int err = n >= room ? -ENOMEM : add_uevent_var(env, "MODALIAS=%s", alias);
	kfree(alias);
	return err ? -ENOMEM : 0;
}

extern "C" {

const device_class input_class = {
    .name = "input",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = input_devnode,
    .class_release = nullptr,
    .dev_release = nullptr,
    .shutdown_pre = nullptr,
    .ns_type = nullptr,
    .namespace_of = nullptr,
    .get_ownership = nullptr,
    .pm = nullptr,
};

// Writes the words in hex from the highest down, without leading zero words: the words 3, 0, 0x10,
// lowest first, give "10 0 3". Zero words below the first non-zero one are kept, as a reader finds
// a word's position by counting from the right. An empty bitmap gives "0". The return value is the
// full length needed, even beyond size.
int input_bitmap_text(char *buf, size_t size, const u32 *bits, unsigned max)
{
	unsigned words = input_words(max == 31 ? 32 : max);
	int len = 0;
	bool skip = true;
	for (unsigned i = words; i-- > 0;) {
		if (skip && !bits[i])
			continue;
		skip = false;
		// Once the buffer is full the size passed is 0, so nothing more is stored while the length
		// keeps growing.
		len += snprintf(buf + len, size > size_t(len) ? size - size_t(len) : 0, "%x%s",
				bits[i], i ? " " : "");
	}
	if (skip)
		len = snprintf(buf, size, "0");
	return len;
}

// Builds the string that module aliases are matched against: the ids, then per section a letter
// and the set codes in hex, so that event types 0 and 1 give "e0,1,". Key codes below 0x71 are
// left out. A section without codes still has its letter. If the text is too long, only the key
// list is shortened; when that cannot help, the text is cut at the end and the full length
// returned.
int input_modalias_text(char *buf, size_t size, const input_dev *dev)
{
	struct section {
		char letter;
		const u32 *bits;
		unsigned first, max;
	} const sections[] = {
	    {'e', dev->evbit, 0, EV_MAX},   {'k', dev->keybit, 0x71, KEY_MAX},
	    {'r', dev->relbit, 0, REL_MAX}, {'a', dev->absbit, 0, ABS_MAX},
	    {'m', dev->mscbit, 0, MSC_MAX}, {'l', dev->ledbit, 0, LED_MAX},
	    {'s', dev->sndbit, 0, SND_MAX}, {'f', dev->ffbit, 0, FF_MAX},
	    {'w', dev->swbit, 0, SW_MAX},
	};
	/* The whole alias, measured into a scratch text first. */
	char *full = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	// Without scratch memory the result is the bare prefix, returned as an ordinary length and not
	// as an error.
	if (!full)
		return snprintf(buf, size, "input:");
	int len = snprintf(full, 8192, "input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype,
			   dev->id.vendor, dev->id.product, dev->id.version);
	int key_start = 0, key_end = 0;
	for (const auto &s : sections) {
		if (s.letter == 'k')
			key_start = len;
		full[len++] = s.letter;
		for (unsigned c = s.first; c < s.max; c++)
			if (input_bit_test(s.bits, c))
				len += snprintf(full + len, size_t(8192 - len), "%X,", c);
		if (s.letter == 'k')
			key_end = len;
	}
	full[len] = 0;
	int out = len;
	if (size_t(len) >= size) {
		/* Cut the key list so that the other sections still fit. */
		int rest = len - key_end;
		int key_len = key_end - key_start;
		// The characters available from the "k" on, with one byte set aside for the terminator.
		int room = int(size) - 1 - key_start;
		// The shortest cut list is "k+,", three characters, so the cut needs that much room
		// besides the other sections and a list longer than that.
		if (key_len > 3 && rest + 3 <= room) {
			// Two characters are reserved for "+,", which marks the cut. With size 50, key_start
			// 32 and rest 7, room is 17 and cut starts at 40.
			int cut = key_start + room - rest - 2;
			// Steps back to the end of a whole code. In "k71,72,73,74," starting at 32, a cut at
			// 40 falls inside "73" and moves to 39, leaving "k71,72,+,"; the result is 39 + 2 + 7
			// = 48 characters long.
			while (cut > key_start && full[cut - 1] != 'k' && full[cut - 1] != ',')
				cut--;
			char *p = buf;
			memcpy(p, full, size_t(cut));
			memcpy(p + cut, "+,", 2);
			memcpy(p + cut + 2, full + key_end, size_t(rest));
			out = cut + 2 + rest;
			p[out] = 0;
			kfree(full);
			return out;
		}
	}
	if (size) {
		// Reached with a text that fits or one that could not be shortened; out still holds the
		// full length, so callers can tell the two apart.
		size_t n = size_t(len) < size ? size_t(len) : size - 1;
		memcpy(buf, full, n);
		buf[n] = 0;
	}
	kfree(full);
	return out;
}

// Sets up the class, the proc files and the device numbers in turn; a failure undoes the earlier
// steps, so the core is either complete or absent.
int input_init(void)
{
	int err = class_register(&input_class);
	if (err) {
		_printk(KERN_ERR "input: unable to register input_dev class\n");
		return err;
	}
	proc_dir_entry *dir = proc_mkdir("bus/input", nullptr);
	// Each step depends on the one before, so a null handlers entry stands for a failure of any of
	// the three. Removing dir takes the files below it along.
	proc_dir_entry *devices = dir ? proc_create("devices", 0, dir, &devices_ops) : nullptr;
	proc_dir_entry *handlers =
	    devices ? proc_create("handlers", 0, dir, &handlers_ops) : nullptr;
	if (!handlers) {
		if (dir)
			proc_remove(dir);
		class_unregister(&input_class);
		return -ENOMEM;
	}
	err = register_chrdev_region(dev_make(INPUT_MAJOR, 0), INPUT_MINORS, "input");
	if (err) {
		_printk(KERN_ERR "input: unable to register char major %d", INPUT_MAJOR);
		proc_remove(dir);
		class_unregister(&input_class);
		return err;
	}
	return 0;
}
// Subsystem calls run before ordinary device initcalls, so the class exists by the time built-in
// drivers at that level register their input devices.
subsys_initcall(input_init);

} // extern "C"
