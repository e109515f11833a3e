/*
 * Kexec images: the load call, the entry list with its page bookkeeping,
 * the load limits and switches, /sys/kernel/kexec and the reboot into an
 * installed image.
 *
 * A source page is always either its own destination or nobody's, so the
 * relocation stub can copy the pages in list order without overwriting a
 * page it has not copied yet.
 */
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/kernel.h>
#include <norva/kexec.h>
#include <norva/kmsg_dump.h>
#include <norva/kobject.h>
#include <norva/mm.h>
#include <norva/mm_types.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/syscore.h>
#include <norva/sysctl.h>
#include <norva/sysfs.h>
#include <norva/user_copy.h>
#include <norva/vmalloc.h>
#include <norva/vmstat.h>

#include <asm/current.h>
#include <asm/linear_map.h>
#include <asm/machdep.h>
#include <asm/pgtable.h>

namespace
{

constexpr unsigned long NO_DESTINATION = ~0ul;

page *block_alloc_default(unsigned gfp, unsigned order)
{
	return alloc_pages(gfp, order);
}

void block_free_default(page *p, unsigned order)
{
	__free_pages(p, order);
}

constexpr kimage_page_allocator default_pages = {block_alloc_default, block_free_default};

unsigned long page_phys(const page *p)
{
	return page_to_pfn(p) << PAGE_SHIFT;
}

/* A block of 2^order pages, each marked reserved; it remembers its order. */
page *kimage_block_alloc(unsigned gfp, unsigned order)
{
	if (signal_fatal_pending(get_current()))
		return nullptr;
	page *p = kimage_pages->alloc(gfp, order);
	if (!p)
		return nullptr;
	p->private_word = order;
	for (unsigned long i = 0; i < (1ul << order); i++)
		p[i].flags |= 1ul << PG_reserved;
	return p;
}

void kimage_block_free(page *p)
{
	unsigned order = unsigned(p->private_word);
	for (unsigned long i = 0; i < (1ul << order); i++)
		p[i].flags &= ~(1ul << PG_reserved);
	kimage_pages->free(p, order);
}

void page_list_free(list_head *list)
{
	list_head *pos, *next;
	list_for_each_safe(pos, next, list)
	{
		page *p = list_entry(pos, page, lru);
		list_del(&p->lru);
		kimage_block_free(p);
	}
}

bool destination_range(const kexec_image *image, unsigned long start, unsigned long end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		unsigned long mstart = image->segment[i].mem;
		unsigned long mend = mstart + image->segment[i].memsz;
		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

unsigned long *entry_next(unsigned long *ptr)
{
	unsigned long e = *ptr;
	if (e & KEXEC_ENTRY_INDIRECTION)
		return static_cast<unsigned long *>(__va(phys_addr_t(e & PAGE_MASK)));
	return ptr + 1;
}

/* The source entry that copies to this physical page, or null. */
unsigned long *source_copying_to(kexec_image *image, unsigned long addr)
{
	unsigned long destination = 0;
	for (unsigned long *ptr = &image->head; *ptr && !(*ptr & KEXEC_ENTRY_DONE);
	     ptr = entry_next(ptr)) {
		unsigned long e = *ptr;
		if (e & KEXEC_ENTRY_DESTINATION) {
			destination = e & PAGE_MASK;
		} else if (e & KEXEC_ENTRY_SOURCE) {
			if (destination == addr)
				return ptr;
			destination += PAGE_SIZE;
		}
	}
	return nullptr;
}

/* The image slot, the crash slot (never filled here) and the lock word. */
kexec_image *installed_image;
kexec_image *crash_image;
int kexec_lock_word;

bool kexec_trylock(void)
{
	int free_word = 0;
	return __atomic_compare_exchange_n(&kexec_lock_word, &free_word, 1, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

void kexec_unlock(void)
{
	__atomic_store_n(&kexec_lock_word, 0, __ATOMIC_RELEASE);
}

/* A load limit: -1 unlimited, else the loads still allowed. */
struct load_limit {
	mutex lock;
	int remaining;
};
load_limit limit_reboot = {MUTEX_INIT(limit_reboot.lock), -1};
load_limit limit_panic = {MUTEX_INIT(limit_panic.lock), -1};

bool load_permitted(bool crash)
{
	if (!capable(CAP_SYS_BOOT) || kexec_load_disabled)
		return false;
	load_limit *l = crash ? &limit_panic : &limit_reboot;
	mutex_lock(&l->lock);
	bool ok = l->remaining != 0;
	if (l->remaining > 0)
		l->remaining--;
	mutex_unlock(&l->lock);
	return ok;
}

int image_build(kexec_image **out, unsigned long entry, unsigned long nr,
		const kexec_segment *segments, unsigned long flags)
{
	kexec_image *image = kimage_alloc();
	if (!image)
		return -ENOMEM;
	image->start = entry;
	image->nr_segments = nr;
	KLIBC(memcpy)(image->segment, segments, nr * sizeof(kexec_segment));
	sysinfo_memory info{};
	mm_fill_sysinfo(&info);
	int err = kexec_segments_check(image->segment, nr, info.totalram);
	if (err) {
		kfree(image);
		return err;
	}
	image->control_code_page = kimage_control_pages_alloc(image, 0);
	if (!image->control_code_page) {
		pr_err("kexec: Could not allocate control_code_buffer\n");
		kfree(image);
		return -ENOMEM;
	}
	if (!(flags & KEXEC_LOAD_ON_CRASH)) {
		image->swap_page = kimage_control_pages_alloc(image, 0);
		if (!image->swap_page) {
			pr_err("kexec: Could not allocate swap buffer\n");
			page_list_free(&image->control_pages);
			kfree(image);
			return -ENOMEM;
		}
	}
	*out = image;
	return 0;
}

} // namespace

extern "C" {

const kimage_page_allocator *kimage_pages = &default_pages;
int kexec_load_disabled;
bool kexec_in_progress;

bool kexec_image_loaded(void)
{
	return __atomic_load_n(&installed_image, __ATOMIC_ACQUIRE) != nullptr;
}

int kexec_segments_check(const kexec_segment *segments, unsigned long count,
			 unsigned long ram_pages)
{
	for (unsigned long i = 0; i < count; i++) {
		unsigned long mstart = segments[i].mem, mend = mstart + segments[i].memsz;
		if (mend < mstart || (mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK))
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < count; i++) {
		unsigned long mstart = segments[i].mem, mend = mstart + segments[i].memsz;
		for (unsigned long j = 0; j < i; j++) {
			unsigned long pstart = segments[j].mem, pend = pstart + segments[j].memsz;
			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < count; i++)
		if (segments[i].bufsz > segments[i].memsz)
			return -EINVAL;
	unsigned long total = 0;
	for (unsigned long i = 0; i < count; i++) {
		unsigned long pages = (segments[i].memsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
		if (pages > ram_pages / 2)
			return -EINVAL;
		total += pages;
		if (total > ram_pages / 2)
			return -EINVAL;
	}
	return 0;
}

kexec_image *kimage_alloc(void)
{
	auto *image = static_cast<kexec_image *>(kzalloc(sizeof(kexec_image), GFP_KERNEL));
	if (!image)
		return nullptr;
	image->entry = &image->head;
	image->last_entry = &image->head;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unusable_pages);
	image->control_page = ~0ul;
	return image;
}

page *kimage_control_pages_alloc(kexec_image *image, unsigned order)
{
	list_head set_aside;
	INIT_LIST_HEAD(&set_aside);
	page *found = nullptr;
	for (;;) {
		page *p = kimage_block_alloc(GFP_KERNEL | __GFP_NORETRY, order);
		if (!p)
			break;
		unsigned long pfn = page_to_pfn(p), epfn = pfn + (1ul << order);
		unsigned long addr = pfn << PAGE_SHIFT, eaddr = epfn << PAGE_SHIFT;
		if (epfn >= KEXEC_CONTROL_PFN_LIMIT || destination_range(image, addr, eaddr)) {
			list_add(&p->lru, &set_aside);
			continue;
		}
		found = p;
		break;
	}
	if (found)
		list_add(&found->lru, &image->control_pages);
	page_list_free(&set_aside);
	return found;
}

int kimage_add_entry(kexec_image *image, unsigned long entry)
{
	if (*image->entry != 0)
		image->entry++;
	if (image->entry == image->last_entry) {
		page *p = kimage_page_for(image, GFP_KERNEL, NO_DESTINATION);
		if (!p)
			return -ENOMEM;
		auto *list = static_cast<unsigned long *>(page_address(p));
		*image->entry = page_phys(p) | KEXEC_ENTRY_INDIRECTION;
		image->entry = list;
		image->last_entry = list + KEXEC_ENTRIES_PER_PAGE;
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

int kimage_set_destination(kexec_image *image, unsigned long destination)
{
	return kimage_add_entry(image, (destination & PAGE_MASK) | KEXEC_ENTRY_DESTINATION);
}

void kimage_terminate(kexec_image *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = KEXEC_ENTRY_DONE;
}

page *kimage_page_for(kexec_image *image, unsigned gfp, unsigned long destination)
{
	list_head *pos;
	list_for_each(pos, &image->dest_pages)
	{
		page *p = list_entry(pos, page, lru);
		if (page_phys(p) == destination) {
			list_del(&p->lru);
			return p;
		}
	}
	for (;;) {
		page *p = kimage_block_alloc(gfp, 0);
		if (!p)
			return nullptr;
		if (page_to_pfn(p) > KEXEC_SOURCE_PFN_LIMIT) {
			list_add(&p->lru, &image->unusable_pages);
			continue;
		}
		unsigned long addr = page_phys(p);
		if (addr == destination || !destination_range(image, addr, addr + PAGE_SIZE))
			return p;
		/* Somebody's destination: take over the contents of the source bound there. */
		unsigned long *old = source_copying_to(image, addr);
		if (old) {
			unsigned long old_addr = *old & PAGE_MASK;
			page *old_page = pfn_to_page(old_addr >> PAGE_SHIFT);
			KLIBC(memcpy)(page_address(p), page_address(old_page), PAGE_SIZE);
			*old = addr | (*old & ~PAGE_MASK);
			return old_page; /* a source page, never a destination itself */
		}
		list_add(&p->lru, &image->dest_pages);
	}
}

int kimage_load_segment(kexec_image *image, unsigned long index)
{
	const kexec_segment *seg = &image->segment[index];
	unsigned long maddr = seg->mem;
	size_t ubytes = seg->bufsz, mbytes = seg->memsz;
	const char *buf = static_cast<const char *>(seg->buf);
	int err = kimage_set_destination(image, maddr);
	if (err)
		return err;
	while (mbytes) {
		page *p = kimage_page_for(image, GFP_HIGHUSER, maddr);
		if (!p)
			return -ENOMEM;
		err = kimage_add_entry(image, page_phys(p) | KEXEC_ENTRY_SOURCE);
		if (err)
			return err;
		auto *ptr = static_cast<char *>(page_address(p));
		for (unsigned line = 0; line < PAGE_SIZE / 32; line++)
			KLIBC(memset)(ptr + line * 32, 0, 32);
		size_t mchunk = mbytes < PAGE_SIZE ? mbytes : PAGE_SIZE;
		size_t uchunk = ubytes < mchunk ? ubytes : mchunk;
		if (uchunk && _copy_from_user(ptr, buf, uchunk))
			return -EFAULT;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

void kimage_free(kexec_image *image)
{
	if (!image)
		return;
	page_list_free(&image->dest_pages);
	page_list_free(&image->unusable_pages);
	/* Every source page, and each list page once the walk has left it. */
	unsigned long list_page = 0;
	for (unsigned long *ptr = &image->head; *ptr && !(*ptr & KEXEC_ENTRY_DONE);) {
		unsigned long e = *ptr;
		if (e & KEXEC_ENTRY_INDIRECTION) {
			if (list_page)
				kimage_block_free(pfn_to_page(list_page >> PAGE_SHIFT));
			list_page = e & PAGE_MASK;
		} else if (e & KEXEC_ENTRY_SOURCE) {
			kimage_block_free(pfn_to_page((e & PAGE_MASK) >> PAGE_SHIFT));
		}
		ptr = entry_next(ptr);
	}
	if (list_page)
		kimage_block_free(pfn_to_page(list_page >> PAGE_SHIFT));
	kexec_machine_cleanup(image);
	page_list_free(&image->control_pages);
	kfree(image);
}

void *kimage_segment_map(kexec_image *image, unsigned long index)
{
	const kexec_segment *seg = &image->segment[index];
	unsigned long want = (seg->memsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
	auto **pages = static_cast<page **>(kzalloc(want * sizeof(page *), GFP_KERNEL));
	if (!pages) {
		pr_err("kexec_core: Could not allocate ima pages array.\n");
		return nullptr;
	}
	unsigned long found = 0, destination = 0;
	for (unsigned long *ptr = &image->head; *ptr && !(*ptr & KEXEC_ENTRY_DONE);
	     ptr = entry_next(ptr)) {
		unsigned long e = *ptr;
		if (e & KEXEC_ENTRY_DESTINATION) {
			destination = e & PAGE_MASK;
		} else if (e & KEXEC_ENTRY_SOURCE) {
			if (destination >= seg->mem && destination < seg->mem + seg->memsz &&
			    found < want)
				pages[found++] = pfn_to_page((e & PAGE_MASK) >> PAGE_SHIFT);
			destination += PAGE_SIZE;
		}
	}
	WARN_ON(found < want);
	void *map = vmap(pages, unsigned(found), 0, PAGE_KERNEL);
	kfree(pages);
	if (!map)
		pr_err("kexec_core: Could not map ima buffer.\n");
	return map;
}

long kexec_segments_load(unsigned long entry, unsigned long nr_segments,
			 const kexec_segment *segments, unsigned long flags)
{
	if (!load_permitted(flags & KEXEC_LOAD_ON_CRASH))
		return -EPERM;
	if ((flags & KEXEC_LOAD_REFUSED_FLAGS) || nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	unsigned long arch = flags & KEXEC_ARCH_FIELD;
	if (arch != KEXEC_ARCH_DEFAULT && arch != KEXEC_ARCH_POWERPC)
		return -EINVAL;
	kexec_segment copied[KEXEC_SEGMENT_MAX];
	if (nr_segments && _copy_from_user(copied, segments, nr_segments * sizeof(kexec_segment)))
		return -EFAULT;
	if (!kexec_trylock())
		return -EBUSY;
	int err = 0;
	if (nr_segments == 0) {
		kexec_image *old = __atomic_exchange_n(&installed_image, nullptr, __ATOMIC_ACQ_REL);
		kimage_free(old);
		kexec_unlock();
		return 0;
	}
	if (flags & KEXEC_LOAD_ON_CRASH) {
		kimage_free(crash_image);
		crash_image = nullptr;
	}
	kexec_image *image = nullptr;
	err = image_build(&image, entry, nr_segments, copied, flags);
	if (!err)
		err = kexec_machine_prepare(image);
	for (unsigned long i = 0; !err && i < nr_segments; i++)
		err = kimage_load_segment(image, i);
	if (!err) {
		kimage_terminate(image);
		kexec_image *old = __atomic_exchange_n(&installed_image, image, __ATOMIC_ACQ_REL);
		image = old;
	}
	kimage_free(image);
	kexec_unlock();
	return err;
}

int kexec_reboot_now(void)
{
	if (!kexec_trylock())
		return -EBUSY;
	kexec_image *image = __atomic_load_n(&installed_image, __ATOMIC_ACQUIRE);
	if (!image) {
		kexec_unlock();
		return -EINVAL;
	}
	kexec_in_progress = true;
	reboot_restart_prepare("kexec reboot");
	/* This kernel runs on its one processor: it is the reboot processor already. */
	syscore_shutdown_all();
	pr_notice("kexec_core: Starting new kernel\n");
	ppc_machine_shutdown();
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN, nullptr);
	kexec_machine_boot(image);
}

} // extern "C"

/* /proc/sys/kernel: the one-way switch and the two limits that only go down. */
namespace
{

int only_one = 1;

int limit_handler(const sysctl_table_entry *e, int write, char *buffer, size_t *lenp, s64 *ppos)
{
	auto *l = static_cast<load_limit *>(e->data);
	mutex_lock(&l->lock);
	int value = l->remaining;
	mutex_unlock(&l->lock);
	sysctl_table_entry local = *e;
	local.data = &value;
	local.maxlen = sizeof(int);
	int err = proc_dointvec(&local, write, buffer, lenp, ppos);
	if (err || !write)
		return err;
	if (value < 0)
		return -EINVAL;
	mutex_lock(&l->lock);
	if (l->remaining != -1 && value >= l->remaining)
		err = -EINVAL;
	else
		l->remaining = value;
	mutex_unlock(&l->lock);
	return err;
}

const sysctl_table_entry kexec_sysctl_table[3] = {
    {"kexec_load_disabled", &kexec_load_disabled, sizeof(int), 0644, proc_dointvec_minmax, nullptr,
     &only_one, &only_one},
    {"kexec_load_limit_panic", &limit_panic, sizeof(int), 0644, limit_handler, nullptr, nullptr,
     nullptr},
    {"kexec_load_limit_reboot", &limit_reboot, sizeof(int), 0644, limit_handler, nullptr, nullptr,
     nullptr},
};

ssize_t loaded_show(kobject *, kobject_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", kexec_image_loaded() ? 1 : 0);
}

kobject_attribute loaded_attr = {{"loaded", 0444}, loaded_show, nullptr};
sysfs_attribute *kexec_attrs[2] = {&loaded_attr.attr, nullptr};
const sysfs_attribute_group kexec_attr_group = {.name = nullptr, .attrs = kexec_attrs};

int kexec_settings_init(void)
{
	(void)sysctl_register_init_table("kernel", kexec_sysctl_table, "kexec_sysctl_table", 3);
	return 0;
}

int kexec_sysfs_init(void)
{
	kobject *dir = kobject_create_and_add("kexec", kernel_kobj);
	if (!dir) {
		pr_err("kexec_core: failed to create kexec kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(dir, &kexec_attr_group);
	if (err) {
		pr_err("kexec_core: failed to create kexec kobject\n");
		kobject_put(dir);
		return err;
	}
	err = sysfs_link_to_entry(kernel_kobj, dir, "loaded", "kexec_loaded");
	if (err)
		pr_err("kexec_core: Unable to create %s symlink (%d)\n", "kexec_loaded", err);
	return 0;
}

} // namespace

late_initcall(kexec_settings_init);
subsys_initcall(kexec_sysfs_init);
