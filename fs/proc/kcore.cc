/*
 * Four files over kernel memory: kcore (kernel memory as an ELF core file
 * over the mapped-area range, the module area and low memory), kmsg (a reader of the kernel log)
 * and kpagecount and kpageflags (one 64-bit value per page frame).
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
#include <norva/vmalloc.h>
#include <norva/vmcore_info.h>
#include <norva/init.h>
#include <norva/iov_iter.h>
#include <norva/sched.h>

#include <asm/setup.h>

#include "../../kernel/printk/printk_internal.h"
#include "internal.h"

namespace
{

constexpr u32 KERNEL_BASE = 0xc0000000u;
constexpr u32 EHDR_SIZE = 52, PHDR_SIZE = 32;
/* The notes' fixed part: four headers, the names and the three fixed descriptors. */
constexpr u32 NOTE_HEADER = 12, PRSTATUS_SIZE = 268, PRPSINFO_SIZE = 128, TASK_NOTE_SIZE = 2048;
constexpr u32 NOTES_FIXED =
    4 * NOTE_HEADER + 3 * 8 + 12 + PRSTATUS_SIZE + PRPSINFO_SIZE + TASK_NOTE_SIZE;
static_assert(NOTES_FIXED == 2528);
constexpr u32 MODULES_BASE = 0xbc000000u, MODULES_SIZE = 64u << 20;

enum kcore_kind : u32 { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_MEMMAP, KCORE_USER };

/*
 * The ranges the image covers, in order: the mapped-area range, the module
 * area when it stands apart, and low memory (all the RAM here, fixed from
 * start-up on: memory is never added or taken away).
 */
struct kcore_range {
	u32 start = 0, size = 0;
	kcore_kind kind = KCORE_TEXT;
};
constexpr unsigned RANGES_MAX = 3;
constinit kcore_range ranges[RANGES_MAX];
constinit unsigned range_count;

constinit proc_dir_entry *kcore_entry;

struct kcore_layout {
	u32 headers;     /* program headers: the ranges and the notes */
	u32 notes_start; /* after the program headers */
	u32 notes_size;
	u32 data_offset; /* the first byte that shows memory */
	s64 file_size;
};

kcore_layout layout_now(void)
{
	kcore_layout l;
	l.headers = range_count + 1;
	l.notes_start = EHDR_SIZE + l.headers * PHDR_SIZE;
	l.notes_size = ((u32(vmcoreinfo_length()) + 3) & ~3u) + NOTES_FIXED;
	l.data_offset = (l.notes_start + l.notes_size + 4095) & ~4095u;
	u32 highest = 0;
	for (unsigned k = 0; k < range_count; k++) {
		u32 end = ranges[k].start + ranges[k].size - KERNEL_BASE;
		if (end > highest)
			highest = end;
	}
	l.file_size = s64(l.data_offset) + highest;
	return l;
}

void ranges_init(void)
{
	u32 low = u32(reinterpret_cast<uintptr_t>(high_memory)) - KERNEL_BASE;
	u32 mapped = u32(vmalloc_range_start()), mapped_end = u32(vmalloc_range_end());
	ranges[range_count++] = {mapped, mapped_end - mapped, KCORE_VMALLOC};
	if (mapped != MODULES_BASE && mapped_end != KERNEL_BASE)
		ranges[range_count++] = {MODULES_BASE, MODULES_SIZE, KCORE_VMALLOC};
	/* The run stops short of the mapped-area range. */
	u32 size = KERNEL_BASE + low > mapped ? mapped - KERNEL_BASE : low;
	ranges[range_count++] = {KERNEL_BASE, size, KCORE_RAM};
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

/* The ELF header and the program headers into h (zeroed, l.notes_start bytes). */
void headers_build(u8 *h, const kcore_layout &l)
{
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
	put16(h + 44, l.headers);
	u8 *ph = h + EHDR_SIZE;
	put32(ph, 4);
	put32(ph + 4, l.notes_start);
	put32(ph + 16, l.notes_size);
	for (unsigned k = 0; k < range_count; k++) {
		const kcore_range &r = ranges[k];
		ph += PHDR_SIZE;
		bool direct = r.kind == KCORE_TEXT || r.kind == KCORE_RAM;
		put32(ph, 1);
		put32(ph + 4, r.start - KERNEL_BASE + l.data_offset);
		put32(ph + 8, r.start);
		put32(ph + 12, direct ? r.start - KERNEL_BASE : 0xffffffffu);
		put32(ph + 16, r.size);
		put32(ph + 20, r.size);
		put32(ph + 24, 7);
		put32(ph + 28, 4096);
	}
}

/* One note at p: its header, its name and its descriptor (both padded); past its end. */
u8 *note_put(u8 *p, const char *name, u32 type, const void *desc, u32 desc_size)
{
	u32 name_size = u32(KLIBC(strlen)(name)) + 1;
	put32(p, name_size);
	put32(p + 4, desc_size);
	put32(p + 8, type);
	p += NOTE_HEADER;
	__builtin_memcpy(p, name, name_size);
	p += (name_size + 3) & ~3u;
	if (desc)
		__builtin_memcpy(p, desc, desc_size);
	return p + ((desc_size + 3) & ~3u);
}

/* The notes into n (zeroed, l.notes_size bytes). */
void notes_build(u8 *n)
{
	u8 *p = note_put(n, "CORE", 1, nullptr, PRSTATUS_SIZE);
	/* Process information: state 0, letter 'R', the image's name, the command line. */
	u8 info[PRPSINFO_SIZE] = {};
	info[1] = 'R';
	__builtin_memcpy(info + 32, "kimage", 6);
	size_t args = KLIBC(strlen)(saved_command_line);
	__builtin_memcpy(info + 48, saved_command_line, args < 79 ? args : 79);
	p = note_put(p, "CORE", 3, info, sizeof(info));
	constexpr u32 task_bytes =
	    sizeof(task_struct) < TASK_NOTE_SIZE ? u32(sizeof(task_struct)) : TASK_NOTE_SIZE;
	p = note_put(p, "CORE", 4, nullptr, TASK_NOTE_SIZE);
	__builtin_memcpy(p - TASK_NOTE_SIZE, get_current(), task_bytes);
	(void)note_put(p, "VMCOREINFO", 0, vmcoreinfo_text(), u32(vmcoreinfo_length()));
}

int kcore_open(inode *i, file *f)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	f->private_data = kmalloc(4096, GFP_KERNEL);
	if (!f->private_data)
		return -ENOMEM;
	s64 size = layout_now().file_size;
	if (i->size != size) {
		down_write(&i->i_rwsem);
		i->size = size;
		up_write(&i->i_rwsem);
	}
	return 0;
}

int kcore_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

const kcore_range *range_of(u32 addr)
{
	for (unsigned k = range_count; k-- > 0;)
		if (addr - ranges[k].start < ranges[k].size)
			return &ranges[k];
	return nullptr;
}

ssize_t kcore_read(file *f, char *buf, size_t count, s64 *pos)
{
	u8 *bounce = static_cast<u8 *>(f->private_data);
	kcore_layout l = layout_now();
	size_t done = 0;
	u64 p = u64(*pos);
	/* The headers and the notes, built whole and copied from where the read starts. */
	if (p < l.notes_start + l.notes_size && done < count) {
		u32 area = l.notes_start + l.notes_size;
		u8 *h = static_cast<u8 *>(kzalloc(area, GFP_KERNEL));
		if (!h)
			return -ENOMEM;
		headers_build(h, l);
		notes_build(h + l.notes_start);
		size_t chunk = size_t(area - p) < count ? size_t(area - p) : count;
		bool fault = _copy_to_user(buf, h + p, unsigned(chunk)) != 0;
		kfree(h);
		if (fault)
			return -EFAULT;
		done += chunk;
		p += chunk;
	}
	while (done < count && s64(p) < l.file_size) {
		size_t chunk;
		if (p < l.data_offset) {
			/* The padding between the notes and the memory. */
			__builtin_memset(bounce, 0, 4096);
			chunk = size_t(l.data_offset - p);
		} else {
			u32 addr = u32(p - l.data_offset) + KERNEL_BASE;
			chunk = 4096 - size_t(addr & 4095);
			if (chunk > count - done)
				chunk = count - done;
			const kcore_range *r = range_of(addr);
			if (r && r->kind == KCORE_VMALLOC) {
				iov_iter to;
				iov_iter_ubuf(&to, iter_dest, buf + done, chunk);
				if (vmalloc_read_into(
					&to, reinterpret_cast<const void *>(uintptr_t(addr)),
					chunk) != chunk)
					return done ? ssize_t(done) : -EFAULT;
				done += chunk;
				p += chunk;
				continue;
			}
			/* Low memory is mapped whole: its frames are all below the highest. */
			if (r && r->kind == KCORE_RAM)
				__builtin_memcpy(
				    bounce, reinterpret_cast<const u8 *>(uintptr_t(addr)), chunk);
			else
				__builtin_memset(bounce, 0, chunk);
		}
		if (chunk > count - done)
			chunk = count - done;
		if (_copy_to_user(buf + done, bounce, unsigned(chunk)))
			return -EFAULT;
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

/* absent: the value of a frame without a page record (between the banks). */
ssize_t kpage_read(file *, char *buf, size_t count, s64 *pos, u64 (*value)(page *), u64 absent)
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
		u64 v = pfn_has_record(pfn) ? value(pfn_to_page(pfn)) : absent;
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
	return kpage_read(f, buf, count, pos, frame_count, 0);
}

ssize_t kpageflags_read(file *f, char *buf, size_t count, s64 *pos)
{
	return kpage_read(f, buf, count, pos, frame_flags, 1ull << 20);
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
	if (!kcore_entry) {
		_printk(KERN_ERR "couldn't create /proc/kcore\n");
	} else {
		ranges_init();
		proc_set_size(kcore_entry, layout_now().file_size);
	}
	(void)proc_create("kmsg", 0400, nullptr, &kmsg_ops);
	(void)proc_create("kpagecount", 0400, nullptr, &kpagecount_ops);
	(void)proc_create("kpageflags", 0400, nullptr, &kpageflags_ops);
}
}
