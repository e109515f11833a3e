/*
 * The memory character devices of major 1: one table by minor gives each
 * device its name, operations and modes, and one open routine for the
 * whole major switches the opened file to its row's operations. The start-
 * up call ends by starting the terminal layer.
 */
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <norva/capability.h>
#include <norva/cdev.h>
#include <norva/device.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioport.h>
#include <norva/ioctl.h>
#include <norva/mem_devices.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/pfn_frames.h>
#include <norva/preempt.h>
#include <norva/shmem_fs.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/tty.h>
#include <norva/user_copy.h>

#include "../../kernel/printk/printk_internal.h"

namespace
{

constexpr size_t ZERO_CHUNK = 4096;

ssize_t kmsg_read(file *f, char *buf, size_t count, s64 *)
{
	return devkmsg_read(static_cast<devkmsg_user *>(f->private_data), buf, count,
			    f->flags & FILE_O_NONBLOCK);
}

ssize_t kmsg_write(file *f, const char *buf, size_t count, s64 *)
{
	return devkmsg_write(static_cast<devkmsg_user *>(f->private_data), buf, count);
}

s64 kmsg_seek(file *f, s64 offset, int whence)
{
	return devkmsg_llseek(static_cast<devkmsg_user *>(f->private_data), offset, whence);
}

u32 kmsg_poll(file *f, poll_registration *reg)
{
	return devkmsg_poll(static_cast<devkmsg_user *>(f->private_data), f, reg);
}

int kmsg_open(inode *, file *f)
{
	devkmsg_user *u = devkmsg_open(!(f->mode & FM_READ));
	if (is_error_ptr(u))
		return int(ptr_error(u));
	f->private_data = u;
	return 0;
}

int kmsg_release(inode *, file *f)
{
	if (f->private_data)
		devkmsg_release(static_cast<devkmsg_user *>(f->private_data));
	return 0;
}

const file_ops null_ops = {
    .seek = null_dev_seek,
    .read = null_dev_read,
    .write = null_dev_write,
};

/*
 * A shared mapping of /dev/zero is an unlinked tmpfs file of its length; a
 * private one is plain anonymous memory.
 */
int zero_dev_map(vm_area_descriptor *desc)
{
	if (desc->flags & VM_SHARED)
		return tmpfs_zero_setup_desc(desc);
	desc->ops = nullptr;
	return 0;
}

const file_ops zero_ops = {
    .seek = null_dev_seek,
    .read = zero_dev_read,
    .write = null_dev_write,
    .prepare_map = zero_dev_map,
};

const file_ops full_ops = {
    .seek = null_dev_seek,
    .read = zero_dev_read,
    .write = full_dev_write,
};

const file_ops kmsg_ops = {
    .seek = kmsg_seek,
    .read = kmsg_read,
    .write = kmsg_write,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

/* The kernel maps physical memory linearly from this address. */
constexpr unsigned long LINEAR_BASE = 0xc0000000ul;

/* [p, p + count) lies in directly mapped memory. */
bool phys_range_ok(u64 p, size_t count)
{
	u64 end = u64(reinterpret_cast<unsigned long>(high_memory) - LINEAR_BASE);
	return p + count <= end;
}

int phys_mem_open(inode *i, file *f)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	/* Every opener of /dev/mem shares the one mapping of the I/O memory tree. */
	if ((i->rdev & 0xfffff) == 1) {
		page_cache_mapping *m = iomem_file_mapping();
		if (m)
			f->mapping = m;
	}
	return 0;
}

s64 phys_mem_seek(file *f, s64 offset, int whence) NO_THREAD_SAFETY_ANALYSIS
{
	inode *i = f->f_inode;
	down_write(&i->i_rwsem);
	s64 result;
	if (whence == 1)
		offset = s64(u64(offset) + u64(f->pos));
	if (whence != 0 && whence != 1)
		result = -EINVAL;
	else if (u64(offset) >= ~u64(0) - 4094)
		result = -EOVERFLOW;
	else {
		result = f->pos = offset;
		/* A position that looks like an error number is still a position. */
		(void)thread_flags_set(running_thread_info(), THREAD_NO_ERROR);
	}
	up_write(&i->i_rwsem);
	return result;
}

ssize_t phys_mem_read(file *, char *buf, size_t count, s64 *pos)
{
	u64 p = u64(*pos);
	if (p > 0xffffffffull)
		return 0;
	if (!phys_range_ok(p, count))
		return -EFAULT;
	char *bounce = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!bounce)
		return -ENOMEM;
	size_t done = 0;
	while (done < count) {
		size_t n = min<size_t>(count - done, PAGE_SIZE - ((p + done) & (PAGE_SIZE - 1)));
		const void *src = reinterpret_cast<const void *>(
		    static_cast<unsigned long>(p + done) + LINEAR_BASE);
		if (copy_from_kernel_faultsafe(bounce, src, n) ||
		    _copy_to_user(buf + done, bounce, n)) {
			kfree(bounce);
			return -EFAULT;
		}
		done += n;
		if (signal_pending_check(get_current()))
			break;
	}
	kfree(bounce);
	*pos += s64(done);
	return ssize_t(done);
}

ssize_t phys_mem_write(file *, const char *buf, size_t count, s64 *pos)
{
	u64 p = u64(*pos);
	if (p > 0xffffffffull)
		return -EFBIG;
	if (!phys_range_ok(p, count))
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		size_t n = min<size_t>(count - done, PAGE_SIZE - ((p + done) & (PAGE_SIZE - 1)));
		void *dst =
		    reinterpret_cast<void *>(static_cast<unsigned long>(p + done) + LINEAR_BASE);
		size_t left = _copy_from_user(dst, buf + done, n);
		done += n - left;
		if (left) {
			if (!done)
				return -EFAULT;
			break;
		}
		if (signal_pending_check(get_current()))
			break;
	}
	*pos += s64(done);
	return ssize_t(done);
}

/* Debuggers and /proc reach the mapped frames through the access operation. */
const vm_area_operations phys_mem_area_ops = {.access = frame_area_access};

int phys_mem_map(vm_area_descriptor *desc)
{
	unsigned long len = desc->end - desc->start;
	if (desc->pgoff >= (1ul << 20))
		return -EINVAL;
	u64 first = u64(desc->pgoff) << PAGE_SHIFT;
	if (first + len - 1 > 0xffffffffull || first + len - 1 < first)
		return -EINVAL;
	desc->page_prot = ppc_phys_mem_access_prot(desc->pgoff, len, desc->page_prot);
	desc->ops = &phys_mem_area_ops;
	desc->action.type = MMAP_ACTION_REMAP_PFN;
	desc->action.remap.start = desc->start;
	desc->action.remap.first_pfn = desc->pgoff;
	desc->action.remap.size = len;
	desc->action.remap.prot = desc->page_prot;
	desc->action.error_code = -EAGAIN;
	return 0;
}

const file_ops phys_mem_ops = {
    .op_flags = FOP_UNSIGNED_OFFSET,
    .seek = phys_mem_seek,
    .read = phys_mem_read,
    .write = phys_mem_write,
    .open = phys_mem_open,
    .prepare_map = phys_mem_map,
};

s64 mem_major_seek(file *f, s64, int)
{
	(void)f;
	return 0;
}

} // namespace

extern "C" {

const mem_device_entry mem_device_table[MEM_DEVICE_MINORS] = {
    {},
    {"mem", &phys_mem_ops, 0, 0},
    {},
    {"null", &null_ops, FM_NOWAIT, 0666},
    {},
    {"zero", &zero_ops, FM_NOWAIT, 0666},
    {},
    {"full", &full_ops, 0, 0666},
    {"random", &random_dev_ops, FM_NOWAIT, 0666},
    {"urandom", &urandom_dev_ops, FM_NOWAIT, 0666},
    {},
    {"kmsg", &kmsg_ops, 0, 0644},
};

const file_ops mem_major_ops = {
    .seek = mem_major_seek,
    .open = mem_major_open,
};

int mem_major_open(inode *i, file *f)
{
	u32 minor = i->rdev & 0xfffff;
	if (minor >= MEM_DEVICE_MINORS || !mem_device_table[minor].ops)
		return -ENXIO;
	const mem_device_entry &row = mem_device_table[minor];
	f->ops = row.ops;
	f->mode |= row.file_mode;
	if (row.ops->open)
		return row.ops->open(i, f);
	return 0;
}

char *mem_node_mode(const device *dev, u16 *mode)
{
	u32 minor = dev_minor(dev->devt);
	if (mode && minor < MEM_DEVICE_MINORS && mem_device_table[minor].node_mode)
		*mode = mem_device_table[minor].node_mode;
	return nullptr;
}

constinit const device_class mem_device_class = {
    .name = "mem",
    .devnode = mem_node_mode,
};

s64 null_dev_seek(file *f, s64, int)
{
	(void)f;
	return 0;
}

ssize_t null_dev_read(file *, char *, size_t, s64 *)
{
	return 0;
}

ssize_t null_dev_write(file *, const char *, size_t count, s64 *)
{
	return ssize_t(count);
}

ssize_t full_dev_write(file *, const char *, size_t, s64 *)
{
	return -ENOSPC;
}

ssize_t zero_dev_read(file *, char *buf, size_t count, s64 *)
{
	size_t done = 0;
	while (done < count) {
		size_t chunk = min(count - done, ZERO_CHUNK);
		size_t left = __arch_clear_user(buf + done, chunk);
		done += chunk - left;
		if (left)
			break;
		if (signal_pending_check(get_current()))
			break;
	}
	return done ? ssize_t(done) : (count ? -EFAULT : 0);
}

int mem_devices_init(void)
{
	if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &mem_major_ops) < 0)
		_printk(KERN_ERR "unable to get major %d for memory devs\n", MEM_MAJOR);
	int err = class_register(&mem_device_class);
	if (err)
		return err;
	for (u32 minor = 1; minor < MEM_DEVICE_MINORS; minor++)
		if (mem_device_table[minor].name)
			(void)device_create(&mem_device_class, nullptr, dev_make(MEM_MAJOR, minor),
					    nullptr, "%s", mem_device_table[minor].name);
	return tty_init();
}

} // extern "C"

fs_initcall(mem_devices_init);
