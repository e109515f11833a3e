/*
 * Mapping preparation: a file's preparation operation describes the area
 * it wants (offset, file, flags, protection, operations, private data) and
 * may record one deferred action: a frame remap, an I/O remap of frames or
 * of a physical range, or an insertion of kernel pages. The action is
 * checked and converted before the area exists and carried out once it is
 * installed. The mapping creation runs the same two steps around its own
 * area; an existing area goes through mmap_prepare_apply_to_vma.
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/page_cache.h>
#include <norva/rwsem.h>
#include <norva/string.h>

namespace
{

constexpr int MAX_ERROR_CODE = 4095;

bool map_write_locked(mm_struct *mm)
{
	return load_once(mm->map_lock.count_word) & RWSEM_WRITER;
}

/* A physical I/O range rewritten as a frame remap of the whole area; 0 or -EINVAL. */
int ioremap_phys_convert(vm_area_descriptor *desc)
{
	mmap_action *a = &desc->action;
	u64 start = a->phys.start;
	u64 length = a->phys.length;
	if (start + length > u64(~phys_addr_t(0)) + 1)
		return -EINVAL;
	u64 pages = ((start & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) >> PAGE_SHIFT;
	u64 area_pages = (desc->end - desc->start) >> PAGE_SHIFT;
	if (pages < desc->pgoff || pages - desc->pgoff < area_pages)
		return -EINVAL;
	unsigned long first_pfn = desc->pgoff + (a->phys.start >> PAGE_SHIFT);
	a->remap.start = desc->start;
	a->remap.first_pfn = first_pfn;
	a->remap.size = desc->end - desc->start;
	a->remap.prot = desc->page_prot;
	a->type = MMAP_ACTION_IOREMAP_PFN;
	return 0;
}

/* The area's mapped hook, which may replace the private data; 0 or its error. */
int call_mapped_hook(vm_area_struct *area)
{
	if (!area->ops || !area->ops->mapped)
		return 0;
	void *data = area->private_data;
	int err = area->ops->mapped(area->start, area->end, area->pgoff, area->file, &data);
	if (data != area->private_data)
		area->private_data = data;
	return err;
}

} // namespace

extern "C" {

void vm_area_descriptor_fill(vm_area_descriptor *desc, file *f, vm_area_struct *area)
{
	memset(desc, 0, sizeof(*desc));
	desc->mm = area->mm;
	desc->mapped_file = f;
	desc->start = area->start;
	desc->end = area->end;
	desc->pgoff = area->pgoff;
	desc->file = area->file;
	desc->flags = area->flags;
	desc->page_prot = area->page_prot;
	desc->ops = area->ops;
	desc->action.type = MMAP_ACTION_NOTHING;
}

int mmap_action_prepare_step(vm_area_descriptor *desc)
{
	mmap_action *a = &desc->action;
	if (WARN_ON_ONCE(a->error_code && (a->error_code < -MAX_ERROR_CODE || a->error_code > 0)))
		return -EINVAL;
	switch (a->type) {
	case MMAP_ACTION_NOTHING:
		return 0;
	case MMAP_ACTION_IOREMAP_PHYS: {
		int err = ioremap_phys_convert(desc);
		if (err)
			return err;
	}
		[[fallthrough]];
	case MMAP_ACTION_REMAP_PFN:
	case MMAP_ACTION_IOREMAP_PFN: {
		int err = vma_desc_prepare_pfn_remap(desc, a->remap.start, a->remap.first_pfn,
						     a->remap.size);
		if (!err)
			a->type = MMAP_ACTION_REMAP_PFN;
		return err;
	}
	case MMAP_ACTION_INSERT_KERNEL_PAGES:
		return kernel_pages_prepare(desc);
	default:
		WARN_ON_ONCE(true);
		return -EINVAL;
	}
}

int mmap_action_complete_step(vm_area_struct *area, mmap_action *action,
			      int keep) NO_THREAD_SAFETY_ANALYSIS
{
	int err = 0;
	switch (action->type) {
	case MMAP_ACTION_REMAP_PFN:
		err = pfn_remap_complete(area, action);
		break;
	case MMAP_ACTION_INSERT_KERNEL_PAGES:
		err = kernel_pages_insert(area, action);
		break;
	case MMAP_ACTION_IOREMAP_PFN:
	case MMAP_ACTION_IOREMAP_PHYS:
		/* The prepare step turns these into frame remaps: here they are unprepared. */
		WARN_ON_ONCE(true);
		err = -EINVAL;
		break;
	default:
		break;
	}
	if (!err)
		err = call_mapped_hook(area);
	/* Reverse mapping may see the area now, also before a failed one is unmapped. */
	if (action->flags & MMAP_ACTION_HIDE_FROM_RMAP) {
		page_cache_mapping *m = area->file ? area->file->mapping : nullptr;
		if (m)
			up_write(&m->area_tree_lock);
		action->flags &= u8(~MMAP_ACTION_HIDE_FROM_RMAP);
	}
	if (err && !keep) {
		(void)mm_unmap_range(area->mm, area->start, area->end - area->start, nullptr);
		if (action->error_code)
			err = action->error_code;
	}
	return err;
}

int mmap_prepare_new_area(vm_area_descriptor *desc, mm_struct *mm, file *f, unsigned long start,
			  unsigned long end, unsigned long pgoff, u32 flags)
{
	memset(desc, 0, sizeof(*desc));
	desc->mm = mm;
	desc->mapped_file = f;
	desc->start = start;
	desc->end = end;
	desc->pgoff = pgoff;
	desc->file = f;
	desc->flags = flags;
	desc->page_prot = vm_get_page_prot(flags);
	desc->ops = &area_empty_ops;
	int err = f->ops->prepare_map(desc);
	if (err)
		return err;
	err = mmap_action_prepare_step(desc);
	/* A replacement file came with its own reference, which the area would have taken. */
	if (err && desc->file != f && desc->file)
		fput(desc->file);
	return err;
}

int mmap_prepare_apply_to_vma(file *f, vm_area_struct *area)
{
	vm_area_descriptor desc;
	vm_area_descriptor_fill(&desc, f, area);
	int err = f->ops->prepare_map(&desc);
	if (err)
		return err;
	/* The area is linked already: nothing to hide it from. */
	desc.action.flags &= u8(~MMAP_ACTION_HIDE_FROM_RMAP);
	err = mmap_action_prepare_step(&desc);
	if (err)
		return err;
	WARN_ON(!map_write_locked(area->mm));
	area->pgoff = u32(desc.pgoff);
	if (desc.file != area->file) {
		file *old = area->file;
		area->file = desc.file ? get_file(desc.file) : nullptr;
		if (old)
			fput(old);
	}
	area->flags = desc.flags;
	area->page_prot = desc.page_prot;
	area->ops = desc.ops;
	area->private_data = desc.private_data;
	return mmap_action_complete_step(area, &desc.action, 1);
}
}
