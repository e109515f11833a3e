/*
 * Four files over kernel memory: kcore (kernel memory as an ELF core file,
 * with low memory as its one range), kmsg (a reader of the kernel log) and
 * kpagecount and kpageflags (one 64-bit value per page frame).
 */
#include <norva/capability.h>
#include <norva/elf.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/poll.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/seq_file.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/setup.h>

#include "../../kernel/printk/printk_internal.h"
#include "internal.h"

namespace
{

constexpr u32 KERNEL_BASE = 0xc0000000u;
constexpr u32 EHDR_SIZE = 52, PHDR_SIZE = 32;
/* One loadable range (low memory) and the note header. */
constexpr u32 PHDR_COUNT = 2;
constexpr u32 NOTES_SIZE = 2528;
constexpr u32 DATA_OFFSET = (EHDR_SIZE + PHDR_COUNT * PHDR_SIZE + NOTES_SIZE + 4095) & ~4095u;

constinit proc_dir_entry *kcore_entry;

u32 low_memory_size(void)
{
	return u32(reinterpret_cast<uintptr_t>(high_memory)) - KERNEL_BASE;
}

void put16(u8 *p, u32 v)
{
	p[0] = u8(v >> 8);
	p[1] = u8(v);
}

void put32(u8 *p, u32 v)
{
	p[0] = u8(v >> 24);
	p[1] = u8(v >> 16);
	p[2] = u8(v >> 8);
	p[3] = u8(v);
}

/* The header area: the ELF header, the program headers and the zero-filled notes. */
void header_build(u8 *h)
{
	__builtin_memset(h, 0, EHDR_SIZE + PHDR_COUNT * PHDR_SIZE);
	h[0] = 0x7f;
	h[1] = 'E';
	h[2] = 'L';
	h[3] = 'F';
	h[4] = 1;
	h[5] = 2;
	h[6] = 1;
	put16(h + 16, 4);  /* core */
	put16(h + 18, 20); /* PowerPC */
	put32(h + 20, 1);
	put32(h + 28, EHDR_SIZE);
	put16(h + 40, EHDR_SIZE);
	put16(h + 42, PHDR_SIZE);
	put16(h + 44, PHDR_COUNT);
	u8 *note = h + EHDR_SIZE;
	put32(note, 4);
	put32(note + 4, EHDR_SIZE + PHDR_COUNT * PHDR_SIZE);
	put32(note + 16, NOTES_SIZE);
	u8 *ram = note + PHDR_SIZE;
	put32(ram, 1);
	put32(ram + 4, DATA_OFFSET);
	put32(ram + 8, KERNEL_BASE);
	put32(ram + 12, 0);
	put32(ram + 16, low_memory_size());
	put32(ram + 20, low_memory_size());
	put32(ram + 24, 7);
	put32(ram + 28, 4096);
}

int kcore_open(inode *i, file *f)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	f->private_data = kmalloc(4096, GFP_KERNEL);
	if (!f->private_data)
		return -ENOMEM;
	i->size = s64(DATA_OFFSET) + low_memory_size();
	return 0;
}

int kcore_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

ssize_t kcore_read(file *f, char *buf, size_t count, s64 *pos)
{
	u8 *bounce = static_cast<u8 *>(f->private_data);
	size_t done = 0;
	u64 p = u64(*pos);
	while (done < count) {
		size_t chunk;
		if (p < DATA_OFFSET) {
			u8 header[EHDR_SIZE + PHDR_COUNT * PHDR_SIZE];
			header_build(header);
			__builtin_memset(bounce, 0, 4096);
			if (p < sizeof(header))
				__builtin_memcpy(bounce, header + p, sizeof(header) - p);
			chunk = size_t(DATA_OFFSET - p < 4096 ? DATA_OFFSET - p : 4096);
		} else {
			u64 off = p - DATA_OFFSET;
			if (off >= low_memory_size())
				break;
			chunk = 4096 - size_t(off & 4095);
			__builtin_memcpy(bounce,
					 reinterpret_cast<const u8 *>(uintptr_t(KERNEL_BASE + off)),
					 chunk);
		}
		if (chunk > count - done)
			chunk = count - done;
		if (_copy_to_user(buf + done, bounce, unsigned(chunk)))
			return done ? ssize_t(done) : -EFAULT;
		done += chunk;
		p += chunk;
	}
	*pos = s64(p);
	return ssize_t(done);
}

constexpr proc_entry_ops kcore_ops = {
    .flags = PROC_OPS_PERMANENT,
    .open = kcore_open,
    .read = kcore_read,
    .lseek = default_llseek,
    .release = kcore_release,
};

/* kmsg: the log's read operations with the /proc file as the source. */
int kmsg_open(inode *, file *)
{
	return printk_do_syslog(1, nullptr, 0, SYSLOG_FROM_PROC);
}

int kmsg_release(inode *, file *)
{
	(void)printk_do_syslog(0, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

ssize_t kmsg_read(file *f, char *buf, size_t count, s64 *)
{
	if ((f->flags & 0x800) && !printk_do_syslog(9, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return printk_do_syslog(2, buf, int(count), SYSLOG_FROM_PROC);
}

u32 kmsg_poll(file *f, poll_registration *reg)
{
	poll_wait(f, &printk_log_wait, reg);
	return printk_do_syslog(9, nullptr, 0, SYSLOG_FROM_PROC) ? POLL_READABLE : 0;
}

constexpr proc_entry_ops kmsg_ops = {
    .flags = PROC_OPS_PERMANENT,
    .open = kmsg_open,
    .read = kmsg_read,
    .lseek = generic_file_llseek,
    .release = kmsg_release,
    .poll = kmsg_poll,
};

unsigned long highest_frame(void)
{
	return __pa(high_memory) >> 12;
}

u64 frame_count(page *p)
{
	if (page_has_type(p))
		return 0;
	int n = __atomic_load_n(&p->_mapcount, __ATOMIC_RELAXED) + 1;
	return n > 0 ? u64(n) : 0;
}

u64 frame_flags(page *p)
{
	static constexpr struct {
		u8 from, to;
	} map[] = {{0, 0},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {8, 6},
		   {1, 8},   {16, 9},  {17, 14}, {18, 18}, {13, 32}, {20, 33},
		   {11, 34}, {14, 35}, {15, 36}, {10, 37}, {12, 38}};
	u64 v = 0;
	unsigned long flags = p->flags;
	for (const auto &m : map)
		if (flags & (1ul << m.from))
			v |= 1ull << m.to;
	if (__atomic_load_n(&p->_mapcount, __ATOMIC_RELAXED) >= 0)
		v |= 1ull << 11;
	if (reinterpret_cast<uintptr_t>(p->mapping) & FOLIO_MAPPING_ANON)
		v |= 1ull << 12;
	if (page_to_pfn(p) == zero_page_pfn)
		v |= 1ull << 24;
	return v;
}

ssize_t kpage_read(file *, char *buf, size_t count, s64 *pos, u64 (*value)(page *))
{
	if ((*pos & 7) || (count & 7))
		return -EINVAL;
	u64 limit = u64(highest_frame()) * 8;
	if (u64(*pos) >= limit)
		return 0;
	if (count > limit - u64(*pos))
		count = size_t(limit - u64(*pos));
	ssize_t done = 0;
	for (unsigned long pfn = (unsigned long)(*pos / 8); size_t(done) < count; pfn++) {
		u64 v = value(pfn_to_page(pfn));
		if (_copy_to_user(buf + done, &v, 8)) {
			*pos += done;
			return -EFAULT;
		}
		done += 8;
	}
	*pos += done;
	return done;
}

ssize_t kpagecount_read(file *f, char *buf, size_t count, s64 *pos)
{
	return kpage_read(f, buf, count, pos, frame_count);
}

ssize_t kpageflags_read(file *f, char *buf, size_t count, s64 *pos)
{
	return kpage_read(f, buf, count, pos, frame_flags);
}

constexpr proc_entry_ops kpagecount_ops = {
    .flags = PROC_OPS_PERMANENT, .read = kpagecount_read, .lseek = proc_position_lseek};
constexpr proc_entry_ops kpageflags_ops = {
    .flags = PROC_OPS_PERMANENT, .read = kpageflags_read, .lseek = proc_position_lseek};

} // namespace

extern "C" {

void proc_kernel_files_init(void)
{
	kcore_entry = proc_create("kcore", 0400, nullptr, &kcore_ops);
	if (!kcore_entry)
		_printk(KERN_ERR "couldn't create /proc/kcore\n");
	else
		proc_set_size(kcore_entry, s64(DATA_OFFSET) + low_memory_size());
	(void)proc_create("kmsg", 0400, nullptr, &kmsg_ops);
	(void)proc_create("kpagecount", 0400, nullptr, &kpagecount_ops);
	(void)proc_create("kpageflags", 0400, nullptr, &kpageflags_ops);
}
}
