/*
 * Memory utility helpers: copies of strings and blocks into new
 * allocations (from kernel or user memory), copies that must not fault,
 * the commit charge with its overcommit policy, locked-memory accounting,
 * the argument checks of the mapping entry points, randomised placement,
 * folio helpers, the page snapshot, and the report of what kind of memory
 * an address lies in.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/gup.h>
#include <norva/kernel.h>
#include <norva/mm.h>
#include <norva/mm_debug.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmzone.h>
#include <norva/printk.h>
#include <norva/random.h>
#include <norva/ratelimit.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>
#include <norva/user_string.h>
#include <norva/vmalloc.h>

#include <asm/current.h>
#include <asm/io_copy.h>
#include <asm/irqflags.h>
#include <asm/linear_map.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>

extern "C" {
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 131072;
unsigned long sysctl_admin_reserve_kbytes = 8192;
unsigned long mm_swap_pages;
}

namespace
{

s64 commit_charge;

void commit_add(long pages)
{
	unsigned long flags = arch_local_irq_save();
	commit_charge += pages;
	arch_local_irq_restore(flags);
}

/* Kernel addresses a fault-safe copy may read (the user range never). */
bool kernel_readable(const void *src)
{
	return ppc_kernel_read_allowed(reinterpret_cast<unsigned long>(src));
}

/* The RAM page total the overcommit rules measure against. */
unsigned long total_ram_pages(void)
{
	return nr_all_pages;
}

/* Runs a copy with faults not serviced: one on an access with a fix-up ends the copy there. */
template <typename Copy>
auto without_faults(Copy copy)
{
	task_struct *me = get_current();
	me->pagefault_disabled++;
	auto ret = copy();
	me->pagefault_disabled--;
	return ret;
}

/*
 * The copy of the fault-safe kernel routines: one on a kernel address that
 * maps nothing (a guard page, say) ends it with -EFAULT.
 */
int copy_kernel_words(void *dst, const void *src, size_t size)
{
	return without_faults([&] { return ppc_copy_kernel_words(dst, src, size); });
}

/* The user copier with faults not serviced: 0 or -EFAULT when any byte was left. */
int copy_user_without_faults(void *dst, const void *src, size_t size)
{
	return without_faults([&] { return ppc_copy_tofrom_user(dst, src, size); }) ? -EFAULT : 0;
}

} // namespace

/* The kernel image's read-only data: up to the start-up code. */
extern "C" bool in_kernel_rodata(const void *p)
{
	auto a = reinterpret_cast<uintptr_t>(p);
	return a >= reinterpret_cast<uintptr_t>(__start_rodata) &&
	       a < reinterpret_cast<uintptr_t>(__init_begin);
}

extern "C" {

/* ---- copies into new allocations ---- */

char *kstrndup(const char *s, size_t max, gfp_mask gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *p = static_cast<char *>(kmalloc(len + 1, gfp));
	if (p) {
		__builtin_memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

char *kstrdup(const char *s, gfp_mask gfp)
{
	return kstrndup(s, SIZE_MAX, gfp);
}

const char *kstrdup_const(const char *s, gfp_mask gfp)
{
	if (in_kernel_rodata(s))
		return s;
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	if (!in_kernel_rodata(p))
		kfree(p);
}

void *kmemdup_noprof(const void *src, size_t len, gfp_mask gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		__builtin_memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_mask gfp)
{
	if (!s)
		return nullptr;
	char *p = static_cast<char *>(kmalloc(len + 1, gfp));
	if (p) {
		__builtin_memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

void *kmemdup_array(const void *src, size_t count, size_t size, gfp_mask gfp)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, size, &bytes))
		bytes = SIZE_MAX; /* refused by the allocator */
	return kmemdup_noprof(src, bytes, gfp);
}

void *vmalloc_array_noprof(size_t count, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(count, size, &bytes))
		return nullptr;
	return vmalloc_on_node(bytes, 1, GFP_KERNEL, -1, __builtin_return_address(0));
}

/* ---- copies of user memory into new allocations ---- */

static void *memdup_user_sized(const void *src, size_t len, size_t alloc)
{
	void *p = kmalloc(alloc, GFP_USER | __GFP_NOWARN);
	if (!p)
		return error_ptr(-ENOMEM);
	if (!user_range_ok(src, len) || _copy_from_user(p, src, len)) {
		kfree(p);
		return error_ptr(-EFAULT);
	}
	return p;
}

void *memdup_user(const void *src, size_t len)
{
	return memdup_user_sized(src, len, len);
}

void *memdup_user_nul(const void *src, size_t len)
{
	auto *p = static_cast<char *>(memdup_user_sized(src, len, len + 1));
	if (!is_error_ptr(p))
		p[len] = '\0';
	return p;
}

void *vmemdup_user(const void *src, size_t len)
{
	void *p = __kvmalloc_node_noprof(len, 0, GFP_USER, -1);
	if (!p)
		return error_ptr(-ENOMEM);
	if (!user_range_ok(src, len) || _copy_from_user(p, src, len)) {
		kvfree(p);
		return error_ptr(-EFAULT);
	}
	return p;
}

char *strndup_user(const char *s, long n)
{
	long len = user_strnlen(s, n);
	if (!len)
		return static_cast<char *>(error_ptr(-EFAULT));
	if (len > n)
		return static_cast<char *>(error_ptr(-EINVAL));
	auto *p = static_cast<char *>(memdup_user(s, size_t(len)));
	if (!is_error_ptr(p))
		p[len - 1] = '\0';
	return p;
}

/* ---- copies that must not fault ---- */

int copy_from_kernel_faultsafe(void *dst, const void *src, size_t size)
{
	if (!kernel_readable(src))
		return -ERANGE;
	return copy_kernel_words(dst, src, size);
}

int copy_to_kernel_faultsafe(void *dst, const void *src, size_t size)
{
	return copy_kernel_words(dst, src, size);
}

long strncpy_from_kernel_faultsafe(char *dst, const void *src, long count)
{
	if (count <= 0)
		return 0;
	if (!kernel_readable(src))
		return -ERANGE;
	auto *s = static_cast<const char *>(src);
	long i = 0;
	do {
		if (copy_kernel_words(&dst[i], &s[i], 1)) {
			dst[i] = '\0';
			return -EFAULT;
		}
	} while (dst[i++] && i < count);
	dst[i - 1] = '\0';
	return i;
}

int copy_from_user_faultsafe(void *dst, const void *src, size_t size)
{
	if (!user_range_ok(src, size))
		return -EFAULT;
	return copy_user_without_faults(dst, src, size);
}

int copy_to_user_nofault(void *dst, const void *src, size_t size)
{
	if (!user_range_ok(dst, size))
		return -EFAULT;
	return copy_user_without_faults(dst, src, size);
}

void __copy_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

/* ---- the commit charge ---- */

unsigned long vm_commit_limit_pages(void)
{
	unsigned long ram;
	if (sysctl_overcommit_kbytes)
		ram = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		ram = u32(u64(total_ram_pages()) * unsigned(sysctl_overcommit_ratio) / 100);
	return ram + mm_swap_pages;
}

s64 vm_committed_pages(void)
{
	unsigned long flags = arch_local_irq_save();
	s64 v = commit_charge;
	arch_local_irq_restore(flags);
	return v;
}

void vm_uncharge_pages(long pages)
{
	commit_add(-pages);
}

void overcommit_reserves_init(unsigned long free_kb)
{
	/* A thirty-second of the free memory, at most 128 MB and 8 MB. */
	sysctl_user_reserve_kbytes = min(free_kb / 32, 131072ul);
	sysctl_admin_reserve_kbytes = min(free_kb / 32, 8192ul);
}

int __vm_enough_memory(unsigned long mapped_pages, bool has_mm, long pages, bool admin)
{
	commit_add(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		if (u64(pages) <= u64(total_ram_pages()) + mm_swap_pages)
			return 0;
	} else {
		s64 allowed = s64(vm_commit_limit_pages());
		if (!admin)
			allowed -= s64(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (has_mm)
			allowed -= s64(min(mapped_pages / 32,
					   sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10)));
		if (vm_committed_pages() < allowed)
			return 0;
	}
	static DEFINE_RATELIMIT_STATE(enough_limit, 5 * 1000, 10);
	task_struct *t = get_current();
	if (__ratelimit(&enough_limit))
		pr_warn("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
			"__vm_enough_memory", t ? t->pid : 0, t ? t->comm : "",
			(unsigned long)pages << PAGE_SHIFT);
	commit_add(-pages);
	return -ENOMEM;
}

/* ---- locked memory ---- */

int locked_vm_account(mm_struct *mm, unsigned long pages, bool increase, task_struct *task,
		      bool bypass_limit)
{
	WARN_ON_ONCE(!(load_once(mm->map_lock.count_word) & RWSEM_WRITER));
	if (!increase) {
		if (WARN_ON_ONCE(pages > mm->locked_pages))
			pages = mm->locked_pages;
		mm->locked_pages -= u32(pages);
		return 0;
	}
	unsigned long locked = mm->locked_pages + pages;
	unsigned long limit = task->signal->rlim[RLIMIT_MEMLOCK].cur >> PAGE_SHIFT;
	if (!bypass_limit && locked > limit)
		return -ENOMEM;
	mm->locked_pages = u32(locked);
	return 0;
}

/* ---- the mapping entry points ---- */

unsigned long vm_mmap_by_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
			       unsigned long flags, unsigned long pgoff) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = get_current()->mm;
	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	unsigned long populate;
	unsigned long got = mmap_create_mapping(mm, f, addr, len, prot, flags, 0, pgoff, &populate);
	up_write(&mm->map_lock);
	/* Populated or locked: faulted in now, errors left to later faults. */
	if (!is_error_value(got) && populate)
		(void)mm_populate_range(mm, got, populate, true);
	return got;
}

unsigned long vm_mmap_by_offset(file *f, unsigned long addr, unsigned long len, unsigned long prot,
				unsigned long flags, unsigned long offset)
{
	if (offset + ALIGN(len, PAGE_SIZE) < offset)
		return -EINVAL;
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return vm_mmap_by_pgoff(f, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

/* ---- randomised placement and the address-space layout ---- */

extern "C" {
int sysctl_legacy_va_layout;
int mmap_rnd_bits = MMAP_RND_BITS_MIN;
}

namespace
{

/* Where the bottom-up layout starts its mappings. */
constexpr unsigned long LEGACY_MAP_BASE = 0x41e80000;
/* The most the stack randomisation may take off the top. */
constexpr unsigned long STACK_RND_MASK = 0x7ff000;
/* The gap kept below the user top for the stack: 128 MB to five sixths of it. */
constexpr unsigned long MIN_MAP_GAP = 128ul << 20;
constexpr unsigned long MAX_MAP_GAP = TASK_SIZE / 6 * 5;

bool randomizing(void)
{
	return get_current()->flags & TASK_FLAG_RANDOMIZE;
}

} // namespace

unsigned long mmap_random_offset(void)
{
	return (get_random_u32() & ((1ul << mmap_rnd_bits) - 1)) << PAGE_SHIFT;
}

void mmap_layout_choose(mm_struct *mm, const resource_limit *stack)
{
	unsigned long rnd = randomizing() ? mmap_random_offset() : 0;
	if ((get_current()->personality & PERSONALITY_LEGACY_LAYOUT) ||
	    stack->cur == RLIM_INFINITY || sysctl_legacy_va_layout) {
		mm->map_base = u32(LEGACY_MAP_BASE + rnd);
		__atomic_fetch_and(&mm->flags, ~MM_FLAG_TOP_DOWN, __ATOMIC_RELAXED);
		return;
	}
	unsigned long gap = stack->cur;
	unsigned long pad = stack_guard_gap + (randomizing() ? STACK_RND_MASK : 0);
	if (gap + pad > gap)
		gap += pad;
	if (gap > MAX_MAP_GAP)
		gap = MAX_MAP_GAP;
	if (gap < MIN_MAP_GAP)
		gap = MIN_MAP_GAP;
	mm->map_base = u32(ALIGN(TASK_SIZE - rnd - gap, PAGE_SIZE));
	__atomic_fetch_or(&mm->flags, MM_FLAG_TOP_DOWN, __ATOMIC_RELAXED);
}

unsigned long page_randomize(unsigned long start, unsigned long range)
{
	if (start & ~PAGE_MASK) {
		unsigned long up = ALIGN(start, PAGE_SIZE);
		range = range > up - start ? range - (up - start) : 0;
		start = up;
	}
	if (start + range < start)
		range = ~0ul - start;
	unsigned long pages = range >> PAGE_SHIFT;
	if (!pages)
		return start;
	return start + (unsigned long)get_random_u32_below(u32(pages)) * PAGE_SIZE;
}

unsigned long stack_top_randomize(unsigned long top)
{
	top = ALIGN(top, PAGE_SIZE);
	if (randomizing())
		top -=
		    (static_cast<unsigned long>(get_random_u32()) << PAGE_SHIFT) & STACK_RND_MASK;
	return top;
}

unsigned long brk_randomize(mm_struct *mm)
{
	return page_randomize(mm->brk, BRK_RANDOM_RANGE);
}

/* ---- folio and page helpers ---- */

void folio_copy_contents(folio *dst, folio *src)
{
	unsigned long to = page_to_pfn(&dst->head), from = page_to_pfn(&src->head);
	for (unsigned i = 0; i < folio_nr_pages(src); i++)
		copy_page(page_address(pfn_to_page(to + i)), page_address(pfn_to_page(from + i)));
}

int folio_copy_checked(folio *dst, folio *src)
{
	folio_copy_contents(dst, src);
	return 0;
}

unsigned folio_count_pte_batch(folio *f, const ppc_pte *entries, ppc_pte first, unsigned max)
{
	/* Within a run the dirty, accessed, writable and read-only bits may differ. */
	constexpr ppc_pte MAY_DIFFER = 0x580, MAY_DIFFER_TOO = 0x2;
	unsigned long pfn = first >> PAGE_SHIFT;
	unsigned long left = page_to_pfn(&f->head) + folio_nr_pages(f) - pfn;
	unsigned limit = left < max ? unsigned(left) : max;
	if (!limit)
		limit = 1;
	ppc_pte expected = (first + PAGE_SIZE) & ~MAY_DIFFER;
	unsigned i = 1;
	for (; i < limit; i++, expected += PAGE_SIZE)
		if (((entries[i] & ~MAY_DIFFER) ^ expected) & ~MAY_DIFFER_TOO)
			break;
	return i < limit ? i : limit;
}

/* Held for reading while pages are read that must not go offline meanwhile. */
static DEFINE_RWSEM(page_offline_rwsem);

void page_offline_hold(void) NO_THREAD_SAFETY_ANALYSIS
{
	down_read(&page_offline_rwsem);
}

void page_offline_release(void) NO_THREAD_SAFETY_ANALYSIS
{
	up_read(&page_offline_rwsem);
}

void *folio_anon_mapping(const folio *f)
{
	auto word = reinterpret_cast<uintptr_t>(f->head.mapping);
	return (word & 3) == 1 ? reinterpret_cast<void *>(word - 1) : nullptr;
}

int page_contents_compare(const page *a, const page *b)
{
	return memcmp(page_address(a), page_address(b), PAGE_SIZE);
}

/* ---- the page snapshot ---- */

/* Whether the page lies inside a free block of the page allocator. */
static bool page_in_free_block(unsigned long pfn)
{
	const pglist_data *n = &contig_page_data;
	for (unsigned order = 0; order <= MAX_PAGE_ORDER; order++) {
		unsigned long head = pfn & ~((1ul << order) - 1);
		if (head < n->node_start_pfn)
			break;
		const page *p = pfn_to_page(head);
		if (page_is_buddy(p) && p->private_word >= order)
			return true;
	}
	return false;
}

static void snapshot_buddy_check(page_snapshot_record *r)
{
	if (page_is_buddy(&r->page_copy) ||
	    (!r->folio_image[0]._refcount && page_in_free_block(r->pfn)))
		r->flags |= PAGE_SNAPSHOT_IN_FREE_BLOCK;
}

/*
 * A consistent copy of a page record and of its folio's first records,
 * taken without locks: the page may change while it is copied, so the
 * copy is retried while the page's place in its folio does not fit.
 */
void page_snapshot_take(page_snapshot_record *r, const page *p)
{
	r->pfn = page_to_pfn(p);
	r->flags = PAGE_SNAPSHOT_FAITHFUL;
	for (unsigned attempt = 0; attempt < PAGE_SNAPSHOT_ATTEMPTS; attempt++) {
		memset(r->folio_image, 0, sizeof(r->folio_image));
		memcpy(&r->page_copy, p, sizeof(page));
		const page *head = p;
		r->index = 0;
		if (r->page_copy.compound_info & 1) {
			head = reinterpret_cast<const page *>(r->page_copy.compound_info - 1);
			r->index = unsigned(p - head);
		} else if (!(r->page_copy.flags & PG_head_mask)) {
			r->folio_image[0] = r->page_copy;
			snapshot_buddy_check(r);
			return;
		}
		if (r->index < 1u << MAX_PAGE_ORDER) {
			memcpy(r->folio_image, head, 2 * sizeof(page));
			const folio *f = reinterpret_cast<const folio *>(r->folio_image);
			if ((1u << folio_order(f)) > 2)
				r->folio_image[2] = head[2];
			snapshot_buddy_check(r);
		}
		const folio *f = reinterpret_cast<const folio *>(r->folio_image);
		/* a page past its folio's end: the folio changed meanwhile */
		if (r->index < 1u << folio_order(f))
			return;
	}
	r->page_copy.compound_info = 0;
	memset(r->folio_image, 0, sizeof(r->folio_image));
	r->folio_image[0] = r->page_copy;
	r->flags = 0;
	r->index = 0;
}

} // extern "C"
