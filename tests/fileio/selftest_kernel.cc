/*
 * The file I/O test kernel (kimage-fileio-test): the real kernel whose
 * late scheduler set-up is followed by a kernel thread with a descriptor
 * table and an address space of its own. It works a test-only file whose
 * mapping reads zero-filled folios and writes through plain write_begin
 * and write_end: 1 MB written and read back with the kernel calls, the
 * read, write, lseek, readv and pread64 bodies through a descriptor into
 * user buffers, a write from a buffer whose third page is unmapped, copies
 * and a write that stop 10 bytes into a cache line, and a
 * mapping of the file's last page faulted in through filemap_fault, with
 * the page after the end refusing the copy and the mapped page refusing it
 * too once a truncation cut it off the file. It times 64 KB cached reads
 * beside memcpy of 64 KB, over the rounds nothing interrupted, for make
 * bench and prints "file io selftest: N passed, M failed", then stops.
 */
#include <asm/current.h>
#include <asm/mmu.h>
#include <asm/traps.h>
#include <norva/libfs.h>
#include <norva/backing-dev.h>
#include <norva/bug.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fd_ops.h>
#include <norva/fdtable.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/kthread.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/dcache.h>
#include <norva/fs_attr.h>
#include <norva/jiffies.h>
#include <norva/page_cache.h>
#include <norva/pagemap.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/rwsem.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/writeback.h>
#include "../harness/test_checks.h"

extern "C" void __real_sched_late_init(void);
extern "C" void __wrap_sched_late_init(void);

namespace
{

constexpr size_t CHUNK = 64 * 1024;
constexpr size_t FILE_BYTES = 1024 * 1024;
constexpr unsigned BENCH_ROUNDS = 64;
constexpr unsigned long USER_BASE = 0x10000000;
constexpr unsigned USER_PAGES = 16;
/* Two mapped pages with nothing after them. */
constexpr unsigned long SHORT_BASE = 0x10800000;
constexpr unsigned long MAP_BASE = 0x11000000;

test_checks checks = {"file io selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

constexpr file_ops test_file_ops = {.seek = generic_file_llseek,
				    .read_iterator = generic_file_read_iter,
				    .write_iterator = page_cache_file_write_iter,
				    .map = generic_file_mmap};

super_block sb;
inode host;
mm_struct *space;

u8 pattern_byte(size_t at)
{
	return u8((at * 7 + (at >> 12)) & 0xff);
}

void fill(u8 *buf, size_t from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = pattern_byte(from + i);
}

bool holds(const u8 *buf, size_t from, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (buf[i] != pattern_byte(from + i))
			return false;
	return true;
}

file *test_file(void)
{
	sb.bdi = &noop_backing_dev_info;
	sb.maxbytes = 0x7fffffffffffffffll;
	host.sb = &sb;
	host.mode = MODE_REG | 0644;
	host.blkbits = 12;
	rwsem_init(&host.i_rwsem);
	page_cache_mapping *m = &host.data;
	mapping_init_index(m);
	m->host = &host;
	m->gfp = GFP_HIGHUSER_MOVABLE;
	m->ops = &ram_mapping_ops;
	host.mapping = m;
	file *f = file_alloc_empty(2, current_cred());
	BUG_ON(is_error_ptr(f));
	f->ops = &test_file_ops;
	f->mapping = m;
	f->f_inode = &host;
	/*
	 * A dentry for the write path's set-ID check (no set-ID bits, no times
	 * to keep) and the change-notification test of its super block.
	 */
	auto *d = static_cast<dentry *>(kzalloc(sizeof(dentry), GFP_KERNEL));
	BUG_ON(!d);
	d->d_inode = &host;
	d->sb = &sb;
	f->f_path.dentry = d;
	host.flags |= INODE_F_NOSEC | INODE_F_NOCMTIME | INODE_F_NOATIME;
	f->mode |=
	    FM_OPENED | FM_SEEK | FM_PREAD | FM_PWRITE | FM_CAN_READ | FM_CAN_WRITE | FM_POS_LOCK;
	file_ra_state_init(&f->ra, m);
	return f;
}

void add_area(unsigned long start, unsigned pages) NO_THREAD_SAFETY_ANALYSIS
{
	down_write(&space->map_lock);
	vm_area_struct *a = area_alloc(space);
	BUG_ON(!a);
	a->start = u32(start);
	a->end = u32(start + pages * PAGE_SIZE);
	a->flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
	a->page_prot = vm_get_page_prot(a->flags);
	a->ops = nullptr;
	BUG_ON(area_install(space, a) < 0);
	up_write(&space->map_lock);
}

void enter_address_space(void)
{
	space = static_cast<mm_struct *>(kzalloc(sizeof(mm_struct), GFP_KERNEL));
	BUG_ON(!space || !mm_fields_init(space, get_current()));
	current->mm = current->active_mm = space;
	ppc_switch_mm(nullptr, &space->arch, current);
}

void kernel_calls(file *f, u8 *a, u8 *b)
{
	s64 pos = 0;
	bool wrote = true;
	for (size_t at = 0; at < FILE_BYTES; at += CHUNK) {
		fill(a, at, CHUNK);
		wrote &= kernel_write(f, a, CHUNK, &pos) == ssize_t(CHUNK);
	}
	check("kernel_write wrote 1 MB",
	      wrote && pos == s64(FILE_BYTES) && host.size == s64(FILE_BYTES));
	pos = 0;
	bool read = true;
	for (size_t at = 0; at < FILE_BYTES; at += CHUNK) {
		memset(b, 0, CHUNK);
		read &=
		    kernel_read_checked(f, b, CHUNK, &pos) == ssize_t(CHUNK) && holds(b, at, CHUNK);
	}
	check("kernel_read_checked read it back", read);
	check("a read at the end gives 0", kernel_read_checked(f, b, CHUNK, &pos) == 0);
}

/* The time-base ticks of the rounds that ran undisturbed, and their count. */
struct undisturbed {
	u64 ticks;
	unsigned rounds;
};

/*
 * Each round timed alone, counted only when no tick came into it and this
 * thread kept the processor: the start-up thread still runs beside this
 * one, and its work would otherwise land in whichever window it preempts.
 */
template <typename Round>
undisturbed time_undisturbed(Round one)
{
	undisturbed r{0, 0};
	for (unsigned n = 0; n < BENCH_ROUNDS; n++) {
		task_struct *self = current;
		unsigned long tick = jiffies, switches = self->nvcsw + self->nivcsw;
		u64 t0 = ppc_read_time_base();
		one(n);
		u64 t = ppc_read_time_base() - t0;
		if (jiffies == tick && self->nvcsw + self->nivcsw == switches) {
			r.ticks += t;
			r.rounds++;
		}
	}
	return r;
}

void bench(file *f, u8 *a, u8 *b)
{
	undisturbed reads = time_undisturbed([f, b](unsigned n) {
		s64 pos = s64(n % (FILE_BYTES / CHUNK)) * s64(CHUNK);
		(void)kernel_read_checked(f, b, CHUNK, &pos);
	});
	undisturbed copies = time_undisturbed([a, b](unsigned) { memcpy(b, a, CHUNK); });
	_printk(KERN_INFO "fileio-bench: %u reads of 64 KB in %llu time-base ticks, "
			  "%u memcpy in %llu\n",
		reads.rounds, (unsigned long long)reads.ticks, copies.rounds,
		(unsigned long long)copies.ticks);
}

void call_bodies(u32 fd, u8 *a, u8 *b)
{
	auto *user = reinterpret_cast<char *>(USER_BASE);
	fill(a, 5000, 3000);
	bool put = _copy_to_user(user, a, 3000) == 0;
	check("write through the descriptor",
	      put && lseek_call(fd, 5000, SEEK_SET) == 5000 && write_call(fd, user, 3000) == 3000);
	memset(b, 0, 3000);
	check("lseek and read back into a user buffer",
	      lseek_call(fd, -3000, SEEK_CUR) == 5000 && read_call(fd, user + 8192, 3000) == 3000 &&
		  _copy_from_user(b, user + 8192, 3000) == 0 && holds(b, 5000, 3000));
	iovec vec[2] = {{user + 16384, 100}, {user + 20480, 200}};
	bool vec_put = _copy_to_user(user + 12288, vec, sizeof(vec)) == 0;
	memset(b, 0, 300);
	check("readv gathers into two user buffers",
	      vec_put && lseek_call(fd, 700, SEEK_SET) == 700 &&
		  readv_call(fd, reinterpret_cast<const iovec *>(user + 12288), 2) == 300 &&
		  _copy_from_user(b, user + 16384, 100) == 0 &&
		  _copy_from_user(b + 100, user + 20480, 200) == 0 && holds(b, 700, 300));
	memset(b, 0, 100);
	check("pread64 leaves the position", fd_pread(fd, user + 24576, 100, 40000) == 100 &&
						 _copy_from_user(b, user + 24576, 100) == 0 &&
						 holds(b, 40000, 100) &&
						 lseek_call(fd, 0, SEEK_CUR) == 1000);

	/* Two mapped pages, the third unmapped: two pages go in. */
	fill(a, 0, 2 * PAGE_SIZE);
	bool staged = _copy_to_user(reinterpret_cast<void *>(SHORT_BASE), a, 2 * PAGE_SIZE) == 0;
	check("a write from a buffer short of its third page writes two pages",
	      staged && fd_pwrite(fd, reinterpret_cast<const void *>(SHORT_BASE), 3 * PAGE_SIZE,
				  0) == long(2 * PAGE_SIZE));
}

/*
 * Copies that stop at the unmapped page into a line-aligned destination:
 * inside the first line, inside a later line, at the first word of a later
 * line, inside the last words after the lines, at the second of them. Nothing past the count copied
 * may change, in a kernel buffer or in the file.
 */
void short_copies(u32 fd, file *f, u8 *a, u8 *b)
{
	static const struct {
		const char *what;
		size_t readable, asked;
	} cases[] = {
	    {"a short user copy changes no byte past the count it reports", 10, 100},
	    {"a user copy that stops in its second line reports the bytes left", 42, 100},
	    {"a user copy that stops at the start of its second line reports the bytes left", 32,
	     100},
	    {"a user copy that stops in its last word reports the bytes left", 98, 100},
	    {"a user copy that stops at its second last word reports the bytes left", 100, 104},
	};
	const auto *page_end = reinterpret_cast<const u8 *>(SHORT_BASE + 2 * PAGE_SIZE);
	u8 fresh[100];
	for (size_t i = 0; i < sizeof(fresh); i++)
		fresh[i] = u8(0xe0 + i);
	u8 *dst = b + 64; /* line aligned: kmalloc blocks of this size are */
	for (const auto &c : cases) {
		const u8 *edge = page_end - c.readable;
		bool staged = _copy_to_user(const_cast<u8 *>(edge), fresh, c.readable) == 0;
		memset(dst, 0x5a, 128);
		unsigned long left = ppc_copy_tofrom_user(dst, edge, c.asked);
		bool kept = true;
		for (size_t i = c.readable; i < 128; i++)
			kept &= dst[i] == 0x5a;
		check(c.what, staged && left == c.asked - c.readable &&
				  !memcmp(dst, fresh, c.readable) && kept);
	}
	const u8 *edge = page_end - 10;
	bool staged = _copy_to_user(const_cast<u8 *>(edge), fresh, 10) == 0;

	long wrote = staged ? fd_pwrite(fd, edge, 100, PAGE_SIZE) : -1;
	s64 pos = PAGE_SIZE;
	memset(a, 0, 100);
	bool read = kernel_read_checked(f, a, 100, &pos) == 100;
	check("a short write changes only the bytes it reports",
	      wrote == 10 && read && !memcmp(a, fresh, 10) && holds(a + 10, PAGE_SIZE + 10, 90));
}

void mapping(u32 fd, u8 *b)
{
	/* The file's last page and the one after its end. */
	long at = vm_mmap_by_pgoff(MAP_BASE, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
				   FILE_BYTES / PAGE_SIZE - 1);
	check("the file is mapped", at == long(MAP_BASE));
	u32 faults = host.data.nrpages;
	memset(b, 0, PAGE_SIZE);
	bool copied = _copy_from_user(b, reinterpret_cast<const void *>(MAP_BASE), PAGE_SIZE) == 0;
	check("the mapped page holds the file's last page",
	      copied && holds(b, FILE_BYTES - PAGE_SIZE, PAGE_SIZE) && faults == host.data.nrpages);
	check("a copy from the page after the end fails",
	      _copy_from_user(b, reinterpret_cast<const void *>(MAP_BASE + PAGE_SIZE), 16) == 16);
	/* Cutting the mapped page off the file takes it out of the mapping. */
	down_write(&host.data.invalidate_lock);
	truncate_setsize(&host, FILE_BYTES - PAGE_SIZE);
	up_write(&host.data.invalidate_lock);
	check("a mapped page cut off by truncation faults",
	      _copy_from_user(b, reinterpret_cast<const void *>(MAP_BASE), 16) == 16);
}

void run()
{
	/* The thread's copy of the initial task's empty table. */
	BUG_ON(!current->files);
	enter_address_space();
	add_area(USER_BASE, USER_PAGES);
	add_area(SHORT_BASE, 2);
	auto *a = static_cast<u8 *>(kmalloc(CHUNK, GFP_KERNEL));
	auto *b = static_cast<u8 *>(kmalloc(CHUNK, GFP_KERNEL));
	BUG_ON(!a || !b);
	file *f = test_file();
	kernel_calls(f, a, b);
	bench(f, a, b);
	int fd = get_unused_fd_flags(0);
	check("a descriptor for the file", fd == 0);
	fd_install(u32(fd), f);
	call_bodies(u32(fd), a, b);
	short_copies(u32(fd), f, a, b);
	mapping(u32(fd), b);
}

int selftest_thread(void *)
{
	run();
	test_checks_report(checks);
	panic("file io selftest: finished");
}

} // namespace

extern "C" {

void __wrap_sched_late_init(void)
{
	__real_sched_late_init();
	int pid = kernel_thread_create(selftest_thread, nullptr, "fileio-test", 0);
	BUG_ON(pid < 0);
	idle_task_enter_loop(0);
}
}
