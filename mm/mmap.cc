/*
 * Memory areas and the area tree: the area record's life, walks of the
 * tree, linking an area into the tree and its file's interval tree, and
 * the shape changes (split, shrink) under a lock plan that keeps reverse-
 * map walkers from seeing a half-changed range.
 */
#include <asm/pgtable.h>
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/gfp.h>
#include <norva/mm.h>
#include <norva/mm_area.h>
#include <norva/mm_helpers.h>
#include <norva/page_cache.h>
#include <norva/printk.h>
#include <norva/rmap.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

// Builds, links, reshapes and frees area records, keeping up to three structures in step: the
// maple tree of the mm, the interval tree of the file's mapping and the interval trees of the
// anonymous roots. Split and shrink do what can fail first, such as allocating, then take the
// reverse-map locks through a plan, edit the ranges and let the plan put the areas back. The map
// lock must be held for writing across these changes. Callers that create areas charge their
// pages, then link them through the install functions.
kmem_cache *area_cache;

bool map_locked_for_write(mm_struct *mm)
{
	// The writer bit shows that some task holds the lock for writing, not that the caller does.
	return load_once(mm->map_lock.count_word) & RWSEM_WRITER;
}

/* Every change to the tree or an area's fields needs the map lock for writing. */
bool map_lock_missing(mm_struct *mm)
{
	return WARN_ON_ONCE(!map_locked_for_write(mm));
}

void assert_map_write_locked(mm_struct *mm)
{
	(void)map_lock_missing(mm);
}

/* A cut at addr must leave both parts non-empty and page aligned. */
bool cut_outside(vm_area_struct *area, unsigned long addr, bool end_allowed)
{
	// With end_allowed, addr may equal the end. For an area [0x1000, 0x3000), a cut at 0x3000
	// passes in a shrink, which then does nothing, but is refused in a split, whose upper part
	// would be empty.
	unsigned long top = end_allowed ? area->end + 1ul : area->end;
	return WARN_ON_ONCE(addr <= area->start || addr >= top || (addr & ~PAGE_MASK));
}

page_cache_mapping *area_mapping(vm_area_struct *area)
{
	return area->file ? area->file->mapping : nullptr;
}

bool shared_may_write(const vm_area_struct *area)
{
	// Both bits are needed. The flags must not change while the area is in the file's tree, or the
	// increment in file_tree_add and the decrement in area_unlink_file would no longer match.
	return (area->flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

void file_tree_add(vm_area_struct *area, page_cache_mapping *mapping)
{
	if (shared_may_write(area))
		mapping->writable_areas++;
	vma_itree_insert(area, &mapping->area_tree);
}

void anon_trees_remove(vm_area_struct *area)
{
	anon_vma_chain *link;
	list_for_each_entry(link, &area->anon_chain, area_link)
	{
		avc_itree_remove(link, &link->link_root->link_tree);
	}
}

void anon_trees_add(vm_area_struct *area)
{
	anon_vma_chain *link;
	list_for_each_entry(link, &area->anon_chain, area_link)
	{
		avc_itree_insert(link, &link->link_root->link_tree);
	}
}

/* The plan of a change to one area: its file's mapping and its anonymous root. */
area_lock_plan plan_for(vm_area_struct *area)
{
	area_lock_plan plan = {};
	plan.area = area;
	plan.mapping = area_mapping(area);
	// The file is set only along with a mapping, so begin and finish can test plan->file and then
	// use plan->mapping.
	plan.file = plan.mapping ? area->file : nullptr;
	plan.anon_root = area->anon_root;
	return plan;
}

/* Drops what a clone made for a failed split took. */
void area_discard_clone(vm_area_struct *area)
{
	// No fput here: the clone shares the file pointer, and area_split takes its own reference only
	// after the last step that can fail.
	anon_root_unlink_area(area);
	area_free(area);
}

} // namespace

extern "C" {

const vm_area_operations area_empty_ops = {};
int max_map_count = DEFAULT_MAX_MAP_COUNT;

void area_cache_init(void)
{
	cache_create_args args{};
	args.align = 8;
	// SLABF_PANIC stops the system if the cache can't be made, so the result needs no check.
	area_cache =
	    __kmem_cache_create_args("vm_area_struct", sizeof(vm_area_struct), &args, SLABF_PANIC);
}

vm_area_struct *area_alloc(mm_struct *mm)
{
	auto *area = static_cast<vm_area_struct *>(kmem_cache_zalloc(area_cache, GFP_KERNEL));
	if (!area)
		return nullptr;
	area->mm = mm;
	area->ops = &area_empty_ops;
	INIT_LIST_HEAD(&area->anon_chain);
	return area;
}

vm_area_struct *area_clone(vm_area_struct *area)
{
	auto *copy = static_cast<vm_area_struct *>(kmem_cache_alloc(area_cache, GFP_KERNEL));
	if (!copy)
		return nullptr;
	memcpy(copy, area, sizeof(*copy));
	// The copied list head still points into the original's chain, so it must start out empty. The
	// interval tree node is cleared likewise, since the copy is in no tree yet.
	INIT_LIST_HEAD(&copy->anon_chain);
	copy->file_node = {};
	return copy;
}

void area_free(vm_area_struct *area)
{
	kmem_cache_free(area_cache, area);
}

void area_close(vm_area_struct *area)
{
	if (area->ops && area->ops->close)
		area->ops->close(area);
	// With the empty table in place, a second close does not run the hook again.
	if (area->ops)
		area->ops = &area_empty_ops;
}

void area_remove(vm_area_struct *area)
{
	// The close hook runs while the file reference is still held. Nothing here unlinks the area,
	// so it must already be out of the trees.
	area_close(area);
	if (area->file)
		fput(area->file);
	area_free(area);
}

void area_iter_store(area_iterator *it, vm_area_struct *area)
{
	// An active walk sits in one node. If the new start lies outside that node's range, the walk
	// must begin again or the store would go to the wrong place.
	if (it->mas.status == maple_walk_status::active &&
	    (area->start < it->mas.min || area->start > it->mas.max))
		maple_pause(&it->mas);
	// Tree ranges include their last address, while area->end is exclusive: [0x1000, 0x3000) is
	// stored as 0x1000 to 0x2fff.
	maple_set_range(&it->mas, area->start, area->end - 1);
	maple_store_preallocated(&it->mas, area);
}

void area_link_file(vm_area_struct *area, bool hold_lock) NO_THREAD_SAFETY_ANALYSIS
{
	// With hold_lock the tree lock stays held for the caller to release, but an area without a
	// mapping returns with no lock taken.
	page_cache_mapping *mapping = area_mapping(area);
	if (!mapping)
		return;
	down_write(&mapping->area_tree_lock);
	file_tree_add(area, mapping);
	if (!hold_lock)
		up_write(&mapping->area_tree_lock);
}

void area_unlink_file(vm_area_struct *area, page_cache_mapping *mapping)
{
	if (shared_may_write(area))
		mapping->writable_areas--;
	vma_itree_remove(area, &mapping->area_tree);
}

void area_unlink_batch_flush(area_unlink_batch *batch)
{
	if (!batch->count)
		return;
	// The first area's mapping stands for the whole batch, because area_unlink_batch_add flushes
	// before it accepts an area of another file.
	page_cache_mapping *mapping = area_mapping(batch->areas[0]);
	down_write(&mapping->area_tree_lock);
	for (u32 i = 0; i < batch->count; i++)
		area_unlink_file(batch->areas[i], mapping);
	up_write(&mapping->area_tree_lock);
	batch->count = 0;
}

void area_unlink_batch_add(area_unlink_batch *batch, vm_area_struct *area)
{
	if (!area_mapping(area))
		return;
	if (batch->count && batch->areas[0]->file != area->file)
		area_unlink_batch_flush(batch);
	// A full batch is flushed at once, so the index stays inside the array. A partly filled batch
	// stays pending until the caller flushes it, and its areas must live until then.
	batch->areas[batch->count++] = area;
	if (batch->count == AREA_UNLINK_BATCH)
		area_unlink_batch_flush(batch);
}

int area_link_into_tree(mm_struct *mm, vm_area_struct *area)
{
	assert_map_write_locked(mm);
	area_iterator it;
	area_iter_init(&it, mm, area->start);
	maple_set_range(&it.mas, area->start, area->end - 1);
	// Nodes are reserved before anything is linked, so a failure leaves the mm and the file's tree
	// unchanged.
	if (maple_preallocate(&it.mas, area, GFP_KERNEL) < 0)
		return -ENOMEM;
	area_iter_store(&it, area);
	area_link_file(area, false);
	mm->area_count++;
	return 0;
}

int area_install(mm_struct *mm, vm_area_struct *area)
{
	// Checked before charging, so that an overlap needs no uncharge.
	if (mm_find_vma_intersecting(mm, area->start, area->end))
		return -ENOMEM;
	long pages = (area->flags & VM_ACCOUNT) ? long(area_pages(area)) : 0;
	if (pages && mm_charge_pages(mm, pages))
		return -ENOMEM;
	int err = area_install_charged(mm, area);
	if (err)
		vm_uncharge_pages(pages);
	return err;
}

int area_install_charged(mm_struct *mm, vm_area_struct *area)
{
	if (mm_find_vma_intersecting(mm, area->start, area->end))
		return -ENOMEM;
	// Anonymous offsets follow the address: with 4 KiB pages, a start of 0x40000000 gives 0x40000.
	// mmap_region_core writes its own pgoff back afterwards when it was given no file.
	if (area_is_anonymous(area))
		area->pgoff = area->start >> PAGE_SHIFT;
	area->anon_index = area->start >> PAGE_SHIFT;
	return area_link_into_tree(mm, area);
}

void area_lock_plan_begin(area_lock_plan *plan) NO_THREAD_SAFETY_ANALYSIS
{
	if (plan->file) {
		// The file's tree lock is taken before the anonymous root's, and finish releases them in
		// reverse. Other paths that take both must keep this order to avoid deadlock.
		down_write(&plan->mapping->area_tree_lock);
		if (plan->insert && plan->insert->file)
			file_tree_add(plan->insert, plan->mapping);
	}
	if (plan->anon_root) {
		down_write(&plan->anon_root->top->hierarchy_sem);
		// Areas leave the interval trees before their range changes, since the trees are ordered
		// by values derived from it. Editing an area in place would break later lookups and
		// removals.
		anon_trees_remove(plan->area);
		if (plan->adjacent)
			anon_trees_remove(plan->adjacent);
	}
	if (plan->file) {
		// Removes the tree node alone and leaves writable_areas as it is, because finish inserts
		// the same area again.
		vma_itree_remove(plan->area, &plan->mapping->area_tree);
		if (plan->adjacent)
			vma_itree_remove(plan->adjacent, &plan->mapping->area_tree);
	}
}

void area_lock_plan_finish(area_iterator *it, area_lock_plan *plan) NO_THREAD_SAFETY_ANALYSIS
{
	mm_struct *mm = plan->area->mm;
	if (plan->file) {
		vma_itree_insert(plan->area, &plan->mapping->area_tree);
		if (plan->adjacent)
			vma_itree_insert(plan->adjacent, &plan->mapping->area_tree);
	}
	// The new area is stored while the reverse-map locks are still held. With both a file and an
	// area to remove, this branch is skipped and the removed areas leave the file's tree instead.
	if (!plan->remove || !plan->file) {
		if (plan->insert) {
			area_iter_store(it, plan->insert);
			mm->area_count++;
		}
	} else {
		area_unlink_file(plan->remove, plan->mapping);
		if (plan->remove2)
			area_unlink_file(plan->remove2, plan->mapping);
	}
	if (plan->anon_root) {
		anon_trees_add(plan->area);
		if (plan->adjacent)
			anon_trees_add(plan->adjacent);
		up_write(&plan->anon_root->top->hierarchy_sem);
	}
	if (plan->file)
		up_write(&plan->mapping->area_tree_lock);
	vm_area_struct *removed[2] = {plan->remove, plan->remove2};
	for (vm_area_struct *gone : removed) {
		if (!gone)
			continue;
		// References are dropped and records freed only after both locks are released.
		if (gone->file)
			fput(gone->file);
		anon_root_unlink_area(gone);
		mm->area_count--;
		area_free(gone);
	}
}

int area_split(area_iterator *it, vm_area_struct *area, unsigned long addr, bool new_part_below)
{
	mm_struct *mm = area->mm;
	/* A split outside the area or without the lock would build an empty or inverted area. */
	if (map_lock_missing(mm) || cut_outside(area, addr, false))
		return -EINVAL;
	if (area->ops && area->ops->split_check) {
		int err = area->ops->split_check(area, addr);
		if (err)
			return err;
	}
	// The clone becomes the new part and the original keeps the rest. Splitting [0x10000, 0x14000)
	// at 0x12000 with the new part above gives the clone 0x12000 to 0x14000 and offsets raised by
	// 2 pages.
	vm_area_struct *added = area_clone(area);
	if (!added)
		return -ENOMEM;
	if (new_part_below) {
		added->end = u32(addr);
	} else {
		u32 shift = u32(addr - area->start) >> PAGE_SHIFT;
		added->start = u32(addr);
		added->pgoff += shift;
		added->anon_index += shift;
	}
	// Only the new part is stored. Its range overwrites that half of the original's entry, which
	// leaves the other half pointing to the original.
	area_iterator fresh;
	area_iter_init(&fresh, mm, added->start);
	maple_set_range(&fresh.mas, added->start, added->end - 1);
	if (maple_preallocate(&fresh.mas, added, GFP_KERNEL) < 0) {
		area_free(added);
		return -ENOMEM;
	}
	if (anon_root_link_all(added, area) < 0) {
		// Reserved tree nodes belong to the iterator and must be given back when the store won't
		// happen.
		maple_release_unused(&fresh.mas);
		area_discard_clone(added);
		return -ENOMEM;
	}
	/* From here on nothing can fail. */
	if (added->file)
		get_file(added->file);
	if (added->ops && added->ops->open)
		added->ops->open(added);

	area_lock_plan plan = plan_for(area);
	plan.insert = added;
	area_lock_plan_begin(&plan);
	if (new_part_below) {
		// The clone still has the old start, so the distance is taken from it. The original now
		// begins at addr, and its offsets must move up equally to keep naming the same pages.
		u32 shift = u32(addr - added->start) >> PAGE_SHIFT;
		area->start = u32(addr);
		area->pgoff += shift;
		area->anon_index += shift;
	} else {
		area->end = u32(addr);
	}
	area_lock_plan_finish(&fresh, &plan);

	/* The caller's iterator stays on the area that was split. */
	area_iter_reset(it, area->start);
	return 0;
}

int area_split_limited(area_iterator *it, vm_area_struct *area, unsigned long addr,
		       bool new_part_below)
{
	// The limit is checked here alone; area_split itself can go past it.
	if (area->mm->area_count >= max_map_count)
		return -ENOMEM;
	return area_split(it, area, addr, new_part_below);
}

int area_shrink_end(area_iterator *it, vm_area_struct *area, unsigned long new_end)
{
	if (map_lock_missing(area->mm) || cut_outside(area, new_end, true))
		return -EINVAL;
	if (new_end == area->end)
		return 0;
	area_iter_reset(it, new_end);
	maple_set_range(&it->mas, new_end, area->end - 1);
	// Reserving nodes is the last step that can fail, so it comes before the locks and any edit.
	if (maple_preallocate(&it->mas, nullptr, GFP_KERNEL) < 0)
		return -ENOMEM;
	area_lock_plan plan = plan_for(area);
	area_lock_plan_begin(&plan);
	// Storing null clears [new_end, old end) while the area is out of the interval trees. The plan
	// has no insert, so finish puts the area back and stores nothing more.
	maple_store_preallocated(&it->mas, nullptr);
	area->end = u32(new_end);
	area_lock_plan_finish(it, &plan);
	area_iter_reset(it, area->start);
	return 0;
}

bool area_wants_write_notify_prot(vm_area_struct *area, u32 page_prot)
{
	// Private or read-only areas need no notice of a first write.
	if ((area->flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	// Either hook has to hear of the first write to a page, so the page must not start out
	// writable.
	if (area->ops && (area->ops->page_mkwrite || area->ops->frame_mkwrite))
		return true;
	/* A driver that changed the caching tracks its own writes. */
	if ((page_prot ^ vm_get_page_prot(area->flags)) & _PAGE_WIMG)
		return false;
	/* Backing devices with writeback come with the page cache. */
	return false;
}

bool area_wants_write_notify(vm_area_struct *area)
{
	return area_wants_write_notify_prot(area, vm_get_page_prot(area->flags));
}

void area_set_page_prot(vm_area_struct *area)
{
	/* An uncached (or uncached and guarded) marking survives the recomputation. */
	u32 cache = area->page_prot & _PAGE_WIMG;
	// Just these two cache markings are carried over; other caching bits are recomputed from the
	// flags. prot_of applies this in both calls, so dropping VM_SHARED does not lose the marking.
	bool keep = cache == (_PAGE_NO_CACHE | _PAGE_GUARDED) || cache == _PAGE_NO_CACHE;
	auto prot_of = [&](u32 flags) {
		u32 prot = vm_get_page_prot(flags);
		return keep ? (prot & ~u32(_PAGE_WIMG)) | cache : prot;
	};
	u32 prot = prot_of(area->flags);
	/* Shared pages mapped read-only, so that the first write to each faults. */
	if (area_wants_write_notify_prot(area, prot))
		prot = prot_of(area->flags & ~VM_SHARED);
	// The value is worked out in full and stored once, so a reader without the lock doesn't see a
	// halfway protection.
	store_once(area->page_prot, prot);
}

unsigned long area_page_size(vm_area_struct *area)
{
	return area->ops && area->ops->page_size ? area->ops->page_size(area) : PAGE_SIZE;
}
}
