/*
 * The NVRAM device. Reads and writes go through the machine's whole-buffer
 * hooks when it has them, else byte by byte (bytes without a read hook
 * read as 0xff), at most 4096 bytes a call. One exclusive open, or any
 * number of shared ones.
 */
#include <asm/machdep.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/kernel.h>
#include <norva/miscdevice.h>
#include <norva/nvram.h>
#include <norva/printk.h>
#include <norva/slab.h>
#include <norva/spinlock.h>
#include <norva/user_copy.h>

namespace
{

DEFINE_SPINLOCK(nvram_open_lock);
int nvram_open_count GUARDED_BY(nvram_open_lock);
unsigned nvram_open_mode GUARDED_BY(nvram_open_lock);

constexpr unsigned NVRAM_WRITER = 1, NVRAM_EXCLUSIVE = 2;
constexpr u32 OPEN_EXCLUSIVE_FLAG = 0x80;
constexpr size_t NVRAM_CHUNK = 4096;
constexpr s64 NVRAM_MAX_OFFSET = (s64(1) << 44) - 4096;

int nvram_dev_open(inode *, file *f)
{
	spin_lock(&nvram_open_lock);
	bool excl = f->flags & OPEN_EXCLUSIVE_FLAG;
	if ((excl && nvram_open_count) || (nvram_open_mode & NVRAM_EXCLUSIVE)) {
		spin_unlock(&nvram_open_lock);
		return -EBUSY;
	}
	if (excl)
		nvram_open_mode |= NVRAM_EXCLUSIVE;
	if (f->mode & FM_WRITE)
		nvram_open_mode |= NVRAM_WRITER;
	nvram_open_count++;
	spin_unlock(&nvram_open_lock);
	return 0;
}

int nvram_dev_release(inode *, file *f)
{
	spin_lock(&nvram_open_lock);
	nvram_open_count--;
	nvram_open_mode &= ~NVRAM_EXCLUSIVE;
	if (f->mode & FM_WRITE)
		nvram_open_mode &= ~NVRAM_WRITER;
	spin_unlock(&nvram_open_lock);
	return 0;
}

s64 nvram_dev_seek(file *f, s64 offset, int whence)
{
	return generic_file_llseek_size(f, offset, whence, NVRAM_MAX_OFFSET, nvram_bytes);
}

size_t clamp_count(size_t count, s64 pos)
{
	return min(min(count, NVRAM_CHUNK), size_t(nvram_bytes - pos));
}

ssize_t nvram_dev_read(file *, char *ubuf, size_t count, s64 *pos)
{
	if (*pos >= nvram_bytes)
		return 0;
	count = clamp_count(count, *pos);
	char *buf = static_cast<char *>(kmalloc(count ? count : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t ret;
	if (ppc_md.nvram_read) {
		ret = ppc_md.nvram_read(buf, count, pos);
	} else {
		s64 size = nvram_size_query();
		if (size < 0) {
			kfree(buf);
			return ssize_t(size);
		}
		s64 i = *pos;
		size_t n = 0;
		for (; n < count && i < size; n++, i++)
			buf[n] = char(ppc_md.nvram_read_val ? ppc_md.nvram_read_val(int(i)) : 0xff);
		*pos = i;
		ret = ssize_t(n);
	}
	if (ret > 0 && _copy_to_user(ubuf, buf, size_t(ret))) {
		*pos -= ret;
		ret = -EFAULT;
	}
	kfree(buf);
	return ret;
}

ssize_t nvram_dev_write(file *, const char *ubuf, size_t count, s64 *pos)
{
	if (*pos >= nvram_bytes)
		return 0;
	count = clamp_count(count, *pos);
	char *buf = static_cast<char *>(kmalloc(count ? count : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (_copy_from_user(buf, ubuf, count)) {
		kfree(buf);
		return -EFAULT;
	}
	ssize_t ret;
	if (ppc_md.nvram_write) {
		ret = ppc_md.nvram_write(buf, count, pos);
	} else {
		s64 size = nvram_size_query();
		if (size < 0) {
			kfree(buf);
			return ssize_t(size);
		}
		s64 i = *pos;
		size_t n = 0;
		for (; n < count && i < size; n++, i++)
			if (ppc_md.nvram_write_val)
				ppc_md.nvram_write_val(int(i), u8(buf[n]));
		*pos = i;
		ret = ssize_t(n);
	}
	kfree(buf);
	return ret;
}

long nvram_dev_ioctl(file *, unsigned cmd, unsigned long)
{
	switch (cmd) {
	case 0xc0047040u:
		_printk(KERN_WARNING "nvram: Using obsolete PMAC_NVRAM_GET_OFFSET ioctl\n");
		return -EINVAL;
	case 0xc0047042u:
		return -EINVAL;
	case 0x20007043u:
		if (ppc_md.nvram_sync)
			ppc_md.nvram_sync();
		return 0;
	}
	return -ENOTTY;
}

miscdevice nvram_misc = {.minor = NVRAM_MINOR, .name = "nvram", .ops = &nvram_dev_ops};

int nvram_initcall(void)
{
	return nvram_dev_init();
}

} // namespace

device_initcall(nvram_initcall);

extern "C" {

int nvram_bytes;

const file_ops nvram_dev_ops = {
    .seek = nvram_dev_seek,
    .read = nvram_dev_read,
    .write = nvram_dev_write,
    .ioctl = reinterpret_cast<file_op_slot>(nvram_dev_ioctl),
    .open = nvram_dev_open,
    .release = nvram_dev_release,
};

s64 nvram_size_query(void)
{
	return ppc_md.nvram_size ? ppc_md.nvram_size() : -ENODEV;
}

int nvram_dev_init(void)
{
	s64 size = nvram_size_query();
	nvram_bytes = int(size);
	if (size < 0)
		return int(size);
	int err = misc_register(&nvram_misc);
	if (err) {
		_printk(KERN_ERR "nvram: can't misc_register on minor=%d\n", NVRAM_MINOR);
		return err;
	}
	_printk(KERN_INFO "Non-volatile memory driver v1.3\n");
	return 0;
}

} // extern "C"
