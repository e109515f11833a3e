/*
 * /proc/scsi: the directory, the device listing "scsi" with its
 * add-single-device and remove-single-device commands, and the
 * device-info list "device_info" with its writes, and the host drivers'
 * own directories ("/proc/scsi/<proc name>/<host number>") for templates
 * with a show hook.
 */
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/scanf.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include "scsi_internal.h"

namespace
{

// Serves the /proc/scsi tree through single-record seq files: a read walks the SCSI bus, prints
// the device-info list or calls a host template's hook, and a write is first copied into a
// terminated kernel buffer. scsi_proc_setup has to run first, because the other entries hang below
// proc_scsi. Template directories are shared and counted under template_dirs_mutex. So
// scsi_proc_hostdir_add comes before scsi_proc_host_add, and scsi_proc_host_remove before
// scsi_proc_hostdir_remove, since a host's numbered entry is reached through its template's
// record.
proc_dir_entry *proc_scsi;
proc_dir_entry *proc_scsi_scsi;
proc_dir_entry *proc_devinfo;

/* One /proc/scsi/scsi record per bus object, "Attached devices:" first. */
struct scsi_seq_walk {
	unsigned count;
};

int show_one(device *dev, void *data)
{
	auto *m = static_cast<seq_file *>(data);
	auto *walk = static_cast<scsi_seq_walk *>(m->private_data);
	// The heading goes out with the first bus object of whatever kind, even one that is no SCSI
	// device; a bus without objects prints nothing.
	if (!walk->count++)
		seq_puts(m, "Attached devices:\n");
	if (scsi_is_sdev_device(dev))
		scsi_proc_show_device(m, scsi_device_of(dev));
	return 0;
}

int scsi_show(seq_file *m, void *)
{
	scsi_seq_walk walk = {0};
	// The iterator hands show_one a single pointer, the seq_file, so the walk state travels in
	// private_data. It lives on this stack frame, hence the old pointer is put back before
	// returning.
	void *saved = m->private_data;
	m->private_data = &walk;
	(void)bus_iterate_devices(&scsi_bus_type, nullptr, m, show_one);
	m->private_data = saved;
	return 0;
}

int scsi_open(inode *, file *f)
{
	return single_open(f, scsi_show, nullptr);
}

ssize_t scsi_write(file *, const char *buf, size_t count, s64 *)
{
	int err = 0;
	char *text = scsi_proc_copy_text(buf, count, &err);
	if (!text)
		return err;
	err = scsi_proc_command(text, strlen(text));
	kfree(text);
	// Success reports the full count, so the writer does not send a remainder as a second command.
	return err ? err : ssize_t(count);
}

constexpr proc_entry_ops scsi_ops = {
    .open = scsi_open,
    .read = seq_read,
    .write = scsi_write,
    .lseek = seq_lseek,
    .release = single_release,
};

int devinfo_open(inode *, file *f)
{
	return single_open(f, scsi_devinfo_show, nullptr);
}

ssize_t devinfo_write(file *, const char *buf, size_t count, s64 *)
{
	int err = 0;
	char *text = scsi_proc_copy_text(buf, count, &err);
	if (!text)
		return err;
	scsi_devinfo_write_text(text);
	kfree(text);
	return ssize_t(count);
}

constexpr proc_entry_ops devinfo_ops = {
    .open = devinfo_open,
    .read = seq_read,
    .write = devinfo_write,
    .lseek = seq_lseek,
    .release = single_release,
};

/* Reads the four numbers of a command: each after one separator. */
void command_numbers(const char *text, size_t length, size_t first, unsigned long long v[4])
{
	const char *end = text + length;
	const char *p = text + first;
	for (int i = 0; i < 4; i++) {
		v[i] = 0;
		// The test is >= because after + 1 steps beyond the terminator once a number runs to the
		// end. "scsi add-single-device 0 1" has length 26: the 1 at offset 25 leaves p at 27, so
		// the last two numbers become 0.
		if (p >= end)
			continue;
		char *after = nullptr;
		v[i] = simple_strtoull(p, &after, 0);
		p = after + 1;
	}
}

} // namespace

// Returns a buffer the caller must kfree, or null with *err set; *err is left alone on success.
char *scsi_proc_copy_text(const char *ubuf, size_t count, int *err)
{
	if (!ubuf || count > 4096) {
		*err = -EINVAL;
		return nullptr;
	}
	// The extra byte holds the terminator when count is exactly 4096.
	char *page = static_cast<char *>(kmalloc(4096 + 1, GFP_KERNEL));
	if (!page) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (_copy_from_user(page, ubuf, count)) {
		kfree(page);
		*err = -EFAULT;
		return nullptr;
	}
	// A full 4096-byte write is accepted only if its last byte is already zero.
	if (count == 4096 && page[4095]) {
		kfree(page);
		*err = -EINVAL;
		return nullptr;
	}
	page[count] = 0;
	return page;
}

int scsi_proc_command(char *text, size_t length)
{
	unsigned long long v[4];
	static const char add[] = "scsi add-single-device";
	static const char remove[] = "scsi remove-single-device";
	bool adding = !strncmp(text, add, sizeof(add) - 1);
	if (!adding && strncmp(text, remove, sizeof(remove) - 1))
		return -EINVAL;
	// sizeof counts the terminating zero, so the offset also skips the one separator after the
	// command word: 22 characters, numbers from offset 23. They are host, channel, id and LUN, in
	// that order.
	command_numbers(text, length, adding ? sizeof(add) : sizeof(remove), v);
	scsi_host *host = scsi_host_find(unsigned(v[0]));
	if (!host)
		return -ENXIO;
	int err;
	if (adding) {
		err = scsi_scan_host_range(host, unsigned(v[1]), unsigned(v[2]), v[3], scan_manual);
	} else {
		scsi_device *dev = scsi_device_find(host, unsigned(v[1]), unsigned(v[2]), v[3]);
		err = dev ? 0 : -ENXIO;
		if (dev) {
			scsi_device_remove(dev);
			scsi_device_put(dev);
		}
	}
	// Both branches end here, so the reference from scsi_host_find is dropped whether or not the
	// scan or removal worked.
	scsi_host_unref(host);
	return err;
}

void scsi_proc_show_device(seq_file *m, const scsi_device *dev)
{
	seq_printf(m, "Host: scsi%d Channel: %02d Id: %02d Lun: %02llu\n  Vendor: ",
		   dev->host->host_no, dev->channel, dev->id, dev->lun);
	// The fields have fixed widths and need no terminator. Control bytes become blanks to keep the
	// line whole; the u8 cast keeps bytes from 0x80 up from comparing as negative.
	auto bytes = [m](const char *s, int n) {
		for (int i = 0; i < n; i++)
			seq_putc(m, u8(s[i]) >= 0x20 ? s[i] : ' ');
	};
	bytes(dev->vendor, 8);
	seq_puts(m, " Model: ");
	bytes(dev->model, 16);
	seq_puts(m, " Rev: ");
	bytes(dev->rev, 4);
	seq_putc(m, '\n');
	seq_printf(m, "  Type:   %s ", scsi_device_type_name(dev->type));
	// Levels above 1 are shown less one: 6 prints 05, and 2 prints 01 followed by CCS; 0 and 1
	// print as they are.
	seq_printf(m, "               ANSI  SCSI revision: %02x",
		   dev->scsi_level - (dev->scsi_level > 1));
	seq_puts(m, dev->scsi_level == 2 ? " CCS\n" : "\n");
}

namespace
{

/* The directory of a host template, shared by its hosts; on template_dirs. */
struct scsi_proc_template_dir {
	list_head entry;
	const scsi_host_type *hostt;
	proc_dir_entry *dir;
	// Successful scsi_proc_hostdir_add calls not yet undone; the record and its directory go when
	// this reaches zero.
	int hosts;
};
LIST_HEAD(template_dirs);
DEFINE_MUTEX(template_dirs_mutex);

int host_info_show(seq_file *m, void *)
{
	auto *host = static_cast<scsi_host *>(m->private_data);
	return host->hostt->show_info(m, host);
}

int host_info_open(inode *i, file *f)
{
	return single_open(f, host_info_show, proc_entry_data(i));
}

ssize_t host_info_write(file *f, const char *buf, size_t count, s64 *)
{
	// single_open left the seq_file in the file's private_data, and host_info_open put the host in
	// the seq_file's.
	auto *host =
	    static_cast<scsi_host *>(static_cast<seq_file *>(f->private_data)->private_data);
	if (!host->hostt->write_info)
		return -EINVAL;
	int err = 0;
	char *text = scsi_proc_copy_text(buf, count, &err);
	if (!text)
		return err;
	// The hook's result becomes the result of the write. The text is freed right after, so the
	// hook must not keep the pointer.
	int r = host->hostt->write_info(host, text, int(count));
	kfree(text);
	return r;
}

constexpr proc_entry_ops host_info_ops = {
    .open = host_info_open,
    .read = seq_read,
    .write = host_info_write,
    .lseek = seq_lseek,
    .release = single_release,
};

} // namespace

namespace
{
/* The template's record, or null (template_dirs_mutex held). */
scsi_proc_template_dir *template_record(const scsi_host_type *t)
{
	scsi_proc_template_dir *d;
	list_for_each_entry(d, &template_dirs, entry)
	{
		if (d->hostt == t)
			return d;
	}
	return nullptr;
}
} // namespace

int scsi_proc_hostdir_add(const scsi_host_type *t)
{
	// Having no hook or no /proc/scsi is not an error: the host simply gets no directory.
	if (!t->show_info || !proc_scsi)
		return 0;
	int ret = 0;
	mutex_lock(&template_dirs_mutex);
	scsi_proc_template_dir *d = template_record(t);
	if (!d) {
		d = static_cast<scsi_proc_template_dir *>(
		    kzalloc(sizeof(scsi_proc_template_dir), GFP_KERNEL));
		if (!d) {
			ret = -ENOMEM;
			goto out;
		}
		d->dir = proc_mkdir(t->proc_name, proc_scsi);
		if (!d->dir) {
			pr_err("%s: proc_mkdir failed for %s\n", "scsi_proc_hostdir_add",
			       t->proc_name);
			kfree(d);
			ret = -ENOMEM;
			goto out;
		}
		d->hostt = t;
		// The record is linked only once its directory exists, so the failure paths above need no
		// unlinking.
		list_add_tail(&d->entry, &template_dirs);
	}
	d->hosts++;
out:
	mutex_unlock(&template_dirs_mutex);
	return ret;
}

void scsi_proc_hostdir_remove(const scsi_host_type *t)
{
	if (!t->show_info)
		return;
	mutex_lock(&template_dirs_mutex);
	scsi_proc_template_dir *d = template_record(t);
	// The record may be missing, as scsi_proc_hostdir_add returns 0 without making one when
	// proc_scsi is null.
	if (d && !--d->hosts) {
		proc_remove(d->dir);
		list_del(&d->entry);
		kfree(d);
	}
	mutex_unlock(&template_dirs_mutex);
}

void scsi_proc_host_add(scsi_host *host)
{
	const scsi_host_type *t = host->hostt;
	if (!t->show_info)
		return;
	mutex_lock(&template_dirs_mutex);
	scsi_proc_template_dir *d = template_record(t);
	const char *failed = nullptr;
	if (!d) {
		failed = "scsi_proc_hostdir_add()";
	} else {
		// Twelve bytes fit the longest int, "-2147483648", with its terminator.
		char name[12];
		(void)snprintf(name, sizeof(name), "%d", host->host_no);
		if (!proc_create_data(name, 0644, d->dir, &host_info_ops, host))
			failed = "proc_create_data()";
	}
	mutex_unlock(&template_dirs_mutex);
	if (failed)
		dev_err(&host->shost_gendev, "%s: Failed to register host (%s failed)\n",
			"scsi_proc_host_add", failed);
}

void scsi_proc_host_remove(scsi_host *host)
{
	if (!host->hostt->show_info)
		return;
	mutex_lock(&template_dirs_mutex);
	scsi_proc_template_dir *d = template_record(host->hostt);
	if (d) {
		char name[12];
		(void)snprintf(name, sizeof(name), "%d", host->host_no);
		(void)remove_proc_entry(name, d->dir);
	}
	mutex_unlock(&template_dirs_mutex);
}

int scsi_proc_setup(void)
{
	proc_scsi = proc_mkdir("scsi", nullptr);
	if (!proc_scsi)
		return -ENOMEM;
	proc_scsi_scsi = proc_create("scsi", 0, proc_scsi, &scsi_ops);
	if (!proc_scsi_scsi) {
		proc_remove(proc_scsi);
		// A null proc_scsi is what makes scsi_proc_hostdir_add skip its work later.
		proc_scsi = nullptr;
		return -ENOMEM;
	}
	return 0;
}

int scsi_proc_devinfo_add(void)
{
	proc_devinfo = proc_create("device_info", 0, proc_scsi, &devinfo_ops);
	return proc_devinfo ? 0 : -ENOMEM;
}

void scsi_proc_devinfo_remove(void)
{
	if (proc_devinfo)
		proc_remove(proc_devinfo);
	proc_devinfo = nullptr;
}

void scsi_proc_teardown(void)
{
	// The entry goes before the directory that holds it.
	if (proc_scsi_scsi)
		proc_remove(proc_scsi_scsi);
	if (proc_scsi)
		proc_remove(proc_scsi);
	proc_scsi_scsi = proc_scsi = nullptr;
}
