/*
 * Address spaces: the memory-area record with its flag bits and operation
 * table, the address-space fields the memory code keeps, the area tree's
 * iterator and the primitives every mapping change is built from
 * (allocation, walking, linking, splitting, shrinking).
 */
#pragma once

#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <norva/list.h>
#include <norva/maple_tree.h>
#include <norva/rbtree.h>
#include <norva/rwsem.h>
#include <norva/spinlock.h>
#include <norva/types.h>

struct file;
struct page_cache_mapping;
struct anon_vma;
struct page_fault_request;
struct vm_area_struct;
struct mm_struct;
struct task_struct;

/* Area flag bits. */
/* Bits 0-3 (read, write, exec, shared) come with the protection table. */
#define VM_NONE         0x00000000u
#define VM_MAYREAD      0x00000010u
#define VM_MAYWRITE     0x00000020u
#define VM_MAYEXEC      0x00000040u
#define VM_MAYSHARE     0x00000080u
#define VM_GROWSDOWN    0x00000100u
#define VM_UFFD_MISSING 0x00000200u
#define VM_PFNMAP       0x00000400u
#define VM_GUARD_MARKER 0x00000800u
#define VM_UFFD_WP      0x00001000u
#define VM_LOCKED       0x00002000u
#define VM_IO           0x00004000u
#define VM_SEQ_READ     0x00008000u
#define VM_RAND_READ    0x00010000u
#define VM_DONTCOPY     0x00020000u
#define VM_DONTEXPAND   0x00040000u
#define VM_LOCKONFAULT  0x00080000u
#define VM_ACCOUNT      0x00100000u
#define VM_NORESERVE    0x00200000u
#define VM_HUGETLB      0x00400000u
#define VM_SYNC         0x00800000u
#define VM_DROPPABLE    0x01000000u
#define VM_WIPEONFORK   0x02000000u
#define VM_DONTDUMP     0x04000000u
#define VM_ARCH_1       0x08000000u
#define VM_MIXEDMAP     0x10000000u
#define VM_HUGEPAGE     0x20000000u
#define VM_NOHUGEPAGE   0x40000000u
#define VM_MERGEABLE    0x80000000u

#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_SPECIAL      (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_STICKY       VM_GUARD_MARKER

/* The default of the vm setting "max_map_count". */
#define DEFAULT_MAX_MAP_COUNT 65530

/* The area's callbacks: fourteen slots in this order; an empty slot is "not supported". */
struct vm_area_operations {
	void (*open)(vm_area_struct *area);
	void (*close)(vm_area_struct *area);
	int (*mapped)(unsigned long start, unsigned long end, unsigned long pgoff, file *f,
		      void **private_data);
	int (*split_check)(vm_area_struct *area, unsigned long address);
	int (*mremap)(vm_area_struct *area);
	int (*mprotect)(vm_area_struct *area, unsigned long start, unsigned long end,
			unsigned long new_flags);
	u32 (*fault)(page_fault_request *req);
	void *unused_7;
	u32 (*map_pages)(page_fault_request *req, u32 first_index, u32 last_index);
	unsigned long (*page_size)(vm_area_struct *area);
	u32 (*page_mkwrite)(page_fault_request *req);
	u32 (*frame_mkwrite)(page_fault_request *req);
	int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(vm_area_struct *area);
};
static_assert(sizeof(vm_area_operations) == 14 * sizeof(void *));

/* The node by which an area hangs in its file's interval tree. */
struct area_itree_node {
	rbtree_node rb;
	u32 max_last;
};

/* One memory area: a page-aligned half-open range of user addresses. */
struct vm_area_struct {
	u32 start;
	u32 end;
	mm_struct *mm;
	u32 page_prot;
	u32 flags;
	u32 anon_index;
	list_head anon_chain;
	anon_vma *anon_root;
	const vm_area_operations *ops;
	u32 pgoff;
	file *file;
	void *private_data;
	unsigned long swap_readahead;
	area_itree_node file_node;
};
static_assert(__builtin_offsetof(vm_area_struct, file_node) == 14 * sizeof(long));

/* Resident-set counter kinds. */
enum mm_rss_kind { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };

/* The mapping calls' protection and flag bits. */
inline constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4;
inline constexpr unsigned long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_DROPPABLE = 0x08,
			       MAP_TYPE = 0x0f;
inline constexpr unsigned long MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20, MAP_NORESERVE = 0x40;
inline constexpr unsigned long MAP_LOCKED = 0x80, MAP_GROWSDOWN = 0x100, MAP_POPULATE = 0x8000;
inline constexpr unsigned long MAP_NONBLOCK = 0x10000, MAP_HUGETLB = 0x40000, MAP_SYNC = 0x80000,
			       MAP_FIXED_NOREPLACE = 0x100000;
inline constexpr unsigned long MREMAP_MAYMOVE = 0x1, MREMAP_FIXED = 0x2, MREMAP_DONTUNMAP = 0x4;

/* Address-space flag word. */
#define MM_FLAG_OOM_SKIP           (1u << 21) /* passed over by the out-of-memory killer */
#define MM_FLAG_UNSTABLE           (1u << 22) /* marked by the out-of-memory reaper */
#define MM_FLAG_HAS_PINNED         (1u << 27) /* pages of it were ever pinned */
#define MM_FLAG_DENY_WX            (1u << 28)
#define MM_FLAG_TOP_DOWN           (1u << 31)
#define MM_FLAG_DENY_WX_NO_INHERIT (1u << 29) /* a new address space drops the denial */
/* The flags a new address space inherits from its creator's. */
#define MM_FLAG_FORK_MASK 0xd18007fcu
/* The core-dump filter of an address space whose creator has none. */
#define MM_FLAG_DUMP_FILTER_DEFAULT 0xccu

/*
 * An address space. The tree, the area fields and the counts are guarded
 * by map_lock; the page tables by page_table_lock.
 */
/* Words kept of the auxiliary vector (pairs, with the closing one). */
#define MM_SAVED_AUXV_WORDS 80

struct mm_struct {
	maple_tree area_tree; /* keyed by [start, end - 1]; its lock is map_lock */
	u32 map_base;
	s32 area_count;
	rwsem map_lock;
	u32 rss_high_water, vm_high_water;
	u32 total_vm, locked_pages, pinned_pages, data_pages, exec_pages, stack_pages;
	u32 default_flags;
	u32 data_start, data_end, heap_start, brk;
	/* The program's other boundaries and the auxiliary vector it started with. */
	u32 code_start, code_end, stack_start, arg_start, arg_end, env_start, env_end;
	u32 saved_auxv[MM_SAVED_AUXV_WORDS]; /* word pairs ending with a type-0 pair */
	s64 rss[NR_MM_COUNTERS];
	u32 flags;
	/* The page directory and the MMU context. */
	ppc_mm_arch arch;
	spinlock page_table_lock;
	s32 page_table_bytes;
	s32 pending_flushes; /* TLB gathers open on this address space */
	s32 users;           /* tasks using the address space */
	s32 refs;            /* references to the record */
	u32 membarrier_state;
	u32 write_protect_seq;   /* odd while fork write-protects private pages */
	unsigned long vdso_base; /* the vDSO image's user address; 0: none */
	/* The program file, writers denied while it is linked here (program execution). */
	file *exe_file;
	/* The executable format that loaded the program (its core writer dumps it). */
	struct binfmt_handler *core_format;
	/* The identity of shared anonymous futex keys; 0 until first needed. */
	u64 futex_sequence;
	/* The asynchronous-I/O contexts, read under RCU and changed under the lock. */
	struct kioctx_table *ioctx_table;
	[[no_unique_address]] spinlock ioctx_lock;
	/* On the list of address spaces that hold swap entries (swapoff walks it). */
	list_head swap_link;
};

extern "C" {
/* Called after every change of a resident-set counter; it does nothing. */
void mm_rss_stat_trace_hook(mm_struct *mm, int kind);
}

/* Counter changes happen under the page-table lock, which keeps the 64-bit update whole. */
static inline void mm_rss_add(mm_struct *mm, mm_rss_kind kind, long n)
{
	mm->rss[kind] += n;
	mm_rss_stat_trace_hook(mm, kind);
}

/* Called before pages leave the resident set: its size so far becomes the peak when above it. */
static inline void mm_note_rss_peak(mm_struct *mm)
{
	s64 rss = mm->rss[MM_FILEPAGES] + mm->rss[MM_ANONPAGES] + mm->rss[MM_SHMEMPAGES];
	if (rss > s64(mm->rss_high_water))
		mm->rss_high_water = u32(rss);
}

/* The area tree's iterator. */
struct area_iterator {
	maple_state mas;
};

/* A fresh walk state of a tree at index. */
static inline maple_state maple_state_at(maple_tree *tree, unsigned long index)
{
	return maple_state{.tree = tree,
			   .index = index,
			   .last = index,
			   .node = nullptr,
			   .min = 0,
			   .max = ULONG_MAX,
			   .sheaf = nullptr,
			   .alloc = nullptr,
			   .node_request = 0,
			   .status = maple_walk_status::start,
			   .depth = 0,
			   .offset = 0,
			   .flags = 0,
			   .end = 0,
			   .store_type = maple_store_type::invalid};
}

static inline void area_iter_init(area_iterator *it, mm_struct *mm, unsigned long addr)
{
	it->mas = maple_state_at(&mm->area_tree, addr);
}

/* What one tree change touches and must lock. */
struct area_lock_plan {
	vm_area_struct *area;
	vm_area_struct *adjacent;
	file *file;
	page_cache_mapping *mapping;
	anon_vma *anon_root;
	vm_area_struct *insert;
	vm_area_struct *remove;
	vm_area_struct *remove2;
};

/* Areas of one file waiting to leave its interval tree under one taking of its lock. */
#define AREA_UNLINK_BATCH 8
struct area_unlink_batch {
	u32 count;
	vm_area_struct *areas[AREA_UNLINK_BATCH];
};

extern "C" {
/* The empty operation table of a fresh area. */
extern const vm_area_operations area_empty_ops;
/* The vm setting "max_map_count". */
extern int max_map_count;

/* Creates the area cache (start-up). */
void area_cache_init(void);

/*
 * Sets up a zeroed address space for owner: counts, tree and lock, the flags
 * inherited from owner's own space (or the dump default), a page directory
 * and an MMU context. Returns mm, or NULL when the directory or the context
 * could not be had.
 */
[[nodiscard]] mm_struct *mm_fields_init(mm_struct *mm, task_struct *owner);

vm_area_struct *area_alloc(mm_struct *mm);
vm_area_struct *area_clone(vm_area_struct *area);
void area_free(vm_area_struct *area);
void area_close(vm_area_struct *area);
void area_remove(vm_area_struct *area);

vm_area_struct *mm_find_vma_at_or_after(mm_struct *mm, unsigned long addr);
vm_area_struct *mm_find_vma_intersecting(mm_struct *mm, unsigned long start, unsigned long end);
vm_area_struct *area_iter_next(area_iterator *it);
vm_area_struct *area_iter_prev(area_iterator *it);
vm_area_struct *area_iter_next_with_prev(area_iterator *it, vm_area_struct **prev);
void area_iter_reset(area_iterator *it, unsigned long addr);
void area_iter_store(area_iterator *it, vm_area_struct *area);

[[nodiscard]] int area_link_into_tree(mm_struct *mm, vm_area_struct *area);
[[nodiscard]] int area_install(mm_struct *mm, vm_area_struct *area);
/* The last area that starts below addr (NULL at 0). */
vm_area_struct *area_before(mm_struct *mm, unsigned long addr);
/* The same for an area whose overcommit charge the caller has taken already. */
[[nodiscard]] int area_install_charged(mm_struct *mm, vm_area_struct *area);
void area_link_file(vm_area_struct *area, bool hold_lock);
void area_unlink_file(vm_area_struct *area, page_cache_mapping *mapping);
/* Batched unlinking: flushed when the file changes, when full, and at the end. */
void area_unlink_batch_add(area_unlink_batch *batch, vm_area_struct *area);
void area_unlink_batch_flush(area_unlink_batch *batch);

[[nodiscard]] int area_split(area_iterator *it, vm_area_struct *area, unsigned long addr,
			     bool new_part_below);
[[nodiscard]] int area_split_limited(area_iterator *it, vm_area_struct *area, unsigned long addr,
				     bool new_part_below);
[[nodiscard]] int area_shrink_end(area_iterator *it, vm_area_struct *area, unsigned long new_end);

void area_lock_plan_begin(area_lock_plan *plan);
void area_lock_plan_finish(area_iterator *it, area_lock_plan *plan);

/* Whether writes to a shared area must fault first: its operations or backing track them. */
bool area_wants_write_notify(vm_area_struct *area);
/* The same for an area about to use page_prot (a changed caching tracks its own writes). */
bool area_wants_write_notify_prot(vm_area_struct *area, u32 page_prot);
/* Recomputes page_prot from the flags, keeping an uncached marking; write-protected if notified. */
void area_set_page_prot(vm_area_struct *area);
unsigned long area_page_size(vm_area_struct *area);

/*
 * The area containing addr with the map lock held for reading, or NULL with
 * it released. regs: the fault's frame, or NULL.
 */
struct saved_regs;
vm_area_struct *fault_area_lookup_locked(mm_struct *mm, unsigned long addr, saved_regs *regs);
}

/* Merge request option and result bits. */
#define MERGE_JUST_EXPAND   0x80u /* only the previous area may grow */
#define MERGE_GIVE_UP_NOMEM 0x40u /* a failed allocation means no merge, not -ENOMEM */
#define MERGE_MIDDLE_UP     0x10u /* the middle's start moves up */
#define MERGE_NEXT_DOWN     0x08u /* the next area's start moves down */
#define MERGE_DROP_MIDDLE   0x04u /* the middle is removed */
#define MERGE_DROP_NEXT     0x02u /* the next area is removed */

/* The outcome of a merge attempt. */
enum area_merge_state : u32 { MERGE_UNTRIED, MERGE_NOMEM, MERGE_NONE, MERGE_DONE };

/* One merge: the neighbourhood of a range and the properties it will have. */
struct area_merge_request {
	mm_struct *mm;
	area_iterator *iterator;
	vm_area_struct *prev;
	vm_area_struct *middle; /* the existing area changed; NULL for a new range */
	vm_area_struct *next;
	vm_area_struct *target; /* the area that survives */
	unsigned long start;
	unsigned long end;
	u32 pgoff;
	u32 anon_index;
	u32 flags;
	file *file;
	anon_vma *anon_vma;
	u32 state;
	vm_area_struct *copy_source; /* where a moved range's contents come from */
	u8 options;
};

extern "C" {
[[nodiscard]] int area_expand_target(area_merge_request *req);
vm_area_struct *area_merge_new(area_merge_request *req);
/* The area that now covers [start, end), or an error pointer. */
vm_area_struct *area_merge_existing(area_merge_request *req);
vm_area_struct *area_modify_flags(area_iterator *it, vm_area_struct *prev, vm_area_struct *area,
				  unsigned long start, unsigned long end, u32 *flags);
anon_vma *area_find_reusable_anon_root(vm_area_struct *area);
bool area_anon_shared_with_parents(vm_area_struct *area);
}

/* A reference count this high or more on a small folio may be a pin for DMA. */
#define FOLIO_PIN_BIAS 1024u

/* What a zap clears; no request clears everything. */
#define ZAP_OPT_CLEAR_MARKERS 0x1u
#define ZAP_OPT_AREA_LIST     0x2u
struct folio;
struct zap_request {
	folio *only_folio;
	u8 keep_private; /* leave anonymous pages and swap entries */
	u8 reaping;
	u32 zap_opts;
};

struct tlb_gather;
extern "C" {
[[nodiscard]] int copy_area_page_tables(vm_area_struct *child, vm_area_struct *parent);
void zap_area_entries(tlb_gather *g, vm_area_struct *area, unsigned long start, unsigned long end,
		      const zap_request *req);
void zap_area_range_batched(tlb_gather *g, vm_area_struct *area, unsigned long start,
			    unsigned long size, const zap_request *req);
void vma_zap_range(vm_area_struct *area, unsigned long start, unsigned long size);
/* Empties a whole area for the out-of-memory reaper; the area stays in the tree. */
void zap_area_for_reaper(vm_area_struct *area);
/* Unmaps a file's pages [first, last] from every area of the mapping's tree. */
void unmap_mapping_tree_range(page_cache_mapping *m, u32 first, u32 last, const zap_request *req);
/* Private copies of the pages stay unless include_private is set. */
void unmap_mapping_pages(page_cache_mapping *m, u32 start, u32 count, bool include_private);
/* A byte range; a length of 0 runs to the end of the file. */
void unmap_mapping_range(page_cache_mapping *m, s64 hole_start, s64 hole_len, bool include_private);
/* Every user mapping of one locked page-cache folio. */
void unmap_mapping_one_folio(folio *f);
/* The areas of a walk (up to walk_limit): their part of [start, end) is zapped. */
void zap_areas_in_range(tlb_gather *g, maple_state *walk, unsigned long walk_limit,
			unsigned long start, unsigned long end);
/* Frees the PTE pages of [start, end) that lie wholly within [floor, ceiling); 0: no ceiling. */
void free_page_table_range(tlb_gather *g, unsigned long start, unsigned long end,
			   unsigned long floor, unsigned long ceiling);
/* Unlinks the walk's areas and frees their PTE pages within [floor, ceiling). */
void free_area_page_tables(tlb_gather *g, maple_state *walk, unsigned long walk_limit,
			   unsigned long floor, unsigned long ceiling);
}

/* The areas one removal gathers, and what they count. */
struct unmap_plan {
	area_iterator *it;
	vm_area_struct *first;
	vm_area_struct *prev;
	vm_area_struct *next;
	list_head uf; /* user-fault notifications: always empty */
	unsigned long start;
	unsigned long end;
	unsigned long floor;   /* page tables below stay */
	unsigned long ceiling; /* nor from here up; 0: no ceiling */
	u32 area_count;
	u8 unlock;
	u8 tables_pending;
	u32 nr_pages, locked_pages, accounted_pages, exec_pages, stack_pages, data_pages;
};

extern "C" {
void mm_stat_account(mm_struct *mm, u32 flags, long pages);
[[nodiscard]] int unmap_plan_gather(unmap_plan *plan, maple_state *side);
void unmap_plan_clear_page_tables(unmap_plan *plan, maple_state *side, bool write_locked);
void unmap_plan_complete(unmap_plan *plan, maple_state *side);
void unmap_plan_abort(maple_state *side);
[[nodiscard]] int munmap_aligned(area_iterator *it, vm_area_struct *first, mm_struct *mm,
				 unsigned long start, unsigned long end, list_head *uf,
				 bool unlock);
[[nodiscard]] int munmap_checked(area_iterator *it, mm_struct *mm, unsigned long start,
				 unsigned long len, list_head *uf, bool unlock);
[[nodiscard]] int mm_unmap_range(mm_struct *mm, unsigned long start, unsigned long len,
				 list_head *uf);
[[nodiscard]] int vm_unmap_user_range(unsigned long start, unsigned long len);
[[nodiscard]] long sys_munmap(unsigned long start, unsigned long len);
/* Fork: the child's copy of the parent's areas; the parent's map lock, held for writing, is
 * released. */
[[nodiscard]] int mm_dup_areas(mm_struct *child, mm_struct *parent);
/* Exit: every area and page table of an address space no task uses any more. */
void mm_teardown_areas(mm_struct *mm);
/* Fork: a new address space holding a copy of the parent's, or an error pointer. */
mm_struct *mm_fork_copy(mm_struct *parent);
/* A new address space with its page directory and MMU context, or NULL. */
mm_struct *mm_alloc_new(void);
/* Drops a task's use of an address space; the last user tears its mappings down. */
void mm_users_put(mm_struct *mm);
/* Tears the mappings down and drops the users' reference on the record. */
void mm_teardown(mm_struct *mm);
/* References on the record; the last drop frees the directory, the context, the record. */
void mm_ref_get(mm_struct *mm);
void mm_ref_drop(mm_struct *mm);
void mm_struct_free(mm_struct *mm);
/*
 * A task leaves mm at exit or exec: the clear-child-tid word is zeroed
 * when other users of mm may wait on it (and forgotten), and the vfork
 * waiter is released.
 */
void mm_release_on_exit(task_struct *t, mm_struct *mm);
/* A task gives up its own address space at exit, borrowing it until its next switch. */
void mm_release_own(task_struct *t);
/*
 * The scheduler's address-space step of a switch from prev to next: next
 * borrows prev's active space when it has none of its own, else its own is
 * loaded. Returns the space whose borrowed reference prev gave up, which
 * the caller drops once the switch is over, or NULL.
 */
mm_struct *mm_switch_for_task(task_struct *prev, task_struct *next);
}

extern "C" {
/* The vm settings "mmap_min_addr" and the stack guard gap in bytes. */
extern unsigned long mmap_min_addr;
extern unsigned long stack_guard_gap;
/* The area's start, lowered by the guard gap for a stack. */
unsigned long area_start_gap(const vm_area_struct *area);
/* The module setting: the data limit only warns. */
extern bool ignore_rlimit_data;
/* The caller's current resource limit; infinite for a task without a limit table. */
unsigned long mm_task_limit(int resource);
/* The address-space and data limits allow pages more of an area with these flags. */
bool mm_may_expand(mm_struct *mm, u32 flags, unsigned long pages);
/*
 * Charges pages of mm to the overcommit account, the administrator's
 * reserve open to a caller with the capability: 0 or -ENOMEM.
 */
[[nodiscard]] int mm_charge_pages(mm_struct *mm, long pages);
/* The locked-memory limit allows bytes more when locked. */
bool mm_mlock_limit_ok(mm_struct *mm, bool locked, unsigned long bytes);
/* Grows a stack area down to the page of address (map lock held for writing). */
[[nodiscard]] int area_grow_down(vm_area_struct *area, unsigned long address);
vm_area_struct *mm_find_or_grow_stack(mm_struct *mm, unsigned long address);
/*
 * The same for a caller holding the map lock for reading, which is retaken
 * for writing around the growth: the area with the lock held for reading
 * again, or NULL with the lock released.
 */
vm_area_struct *mm_grow_stack_relocking(mm_struct *mm, unsigned long address);
/*
 * Takes the map lock for reading, first growing the stack area down to
 * address when a write targets it: false (lock not held) when it cannot grow.
 */
bool mm_read_lock_growing_stack(mm_struct *mm, vm_area_struct *area, unsigned long address,
				bool write);
/* The first stack area of a fresh address space and the top of its stack. */
[[nodiscard]] int exec_stack_area_create(mm_struct *mm, vm_area_struct **out, unsigned long *top);
/* Slides the stack area and its entries down by shift bytes (map lock held for writing). */
[[nodiscard]] int exec_stack_area_shift(vm_area_struct *area, unsigned long shift);
}

extern "C" {
bool pte_may_upgrade_write(vm_area_struct *area, unsigned long addr, ppc_pte e);
/* Rewrites the entries of [start, end) with the area's protection: the entries changed. */
unsigned long rewrite_range_protection(tlb_gather *g, vm_area_struct *area, unsigned long start,
				       unsigned long end, u32 change_flags);
[[nodiscard]] int area_change_flags(area_iterator *it, tlb_gather *g, vm_area_struct *area,
				    vm_area_struct **pprev, unsigned long start, unsigned long end,
				    u32 flags);
[[nodiscard]] int mm_protect_range(mm_struct *mm, unsigned long start, unsigned long len,
				   unsigned long prot);
[[nodiscard]] int mprotect_range(unsigned long start, unsigned long len, unsigned long prot);
[[nodiscard]] long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot);
}

extern "C" {
/* The first area ending above addr, and in *prev the area before it (NULL when none). */
vm_area_struct *mm_find_vma_with_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev);
/*
 * The mapping calls return an address or an error number in the top 4095
 * values (is_error_value): user addresses reach past 0x80000000.
 */
/* An address for a new mapping of len bytes near the hint: the address or an error. */
unsigned long mm_find_unmapped_area(mm_struct *mm, unsigned long addr, unsigned long len,
				    unsigned long flags);
/* The map lock held for writing; *populate: the bytes the caller should fault in. */
unsigned long mmap_create_mapping(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
				  unsigned long prot, unsigned long flags, u32 extra,
				  unsigned long pgoff, unsigned long *populate);
/* The mapping calls' body: the map lock taken here; the descriptor's file unless anonymous. */
unsigned long mmap_by_descriptor(mm_struct *mm, unsigned long addr, unsigned long len,
				 unsigned long prot, unsigned long flags, unsigned long fd,
				 unsigned long pgoff);
}

extern "C" {
/*
 * What the owner of a special mapping fills in: the area's name, its pages
 * (NULL-terminated; a fault past the end is a bus error) and the callbacks
 * that replace the page lookup and follow moves and closes (each may be
 * NULL).
 */
struct special_mapping {
	const char *name;
	page **pages;
	u32 (*fault)(const special_mapping *sm, page_fault_request *req);
	int (*mremap)(const special_mapping *sm, vm_area_struct *new_area);
	void (*close)(const special_mapping *sm, vm_area_struct *area);
};
/*
 * A kernel-served area of [addr, addr + len) with the given flags (never
 * expanded, never locked) described by sm (map lock held for writing): the
 * area or an error pointer.
 */
vm_area_struct *vma_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
					    u32 flags, const special_mapping *sm);
/* The area is a special mapping described by sm. */
bool area_is_special_mapping(const vm_area_struct *area, const special_mapping *sm);
/* Inserts one kernel page into a user area: 0, -ENOMEM, or -EBUSY when a page is there. */
[[nodiscard]] int vma_insert_kernel_page(vm_area_struct *area, unsigned long addr, page *p);
}

extern "C" {
/* The heap may take [addr, addr + len): 0 or the address chooser's error. */
[[nodiscard]] int brk_limits_ok(mm_struct *mm, unsigned long addr, unsigned long len);
/*
 * Maps fresh heap-like memory over [addr, addr + len) of the current
 * address space, replacing what is there (program loading): 0 or an error.
 */
[[nodiscard]] int brk_map_range(unsigned long addr, unsigned long len, bool exec);
/* Grows the heap area before addr over [addr, addr + len), or creates one. */
[[nodiscard]] int brk_area_extend(mm_struct *mm, area_iterator *it, vm_area_struct *before,
				  unsigned long addr, unsigned long len, u32 extra);
/* Remaps a range of a shared file mapping at a new page offset: 0 or an error. */
long remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
		      unsigned long pgoff, unsigned long flags);
/* Moves the break: the new break, or the old one when the move is refused. */
unsigned long mm_brk(mm_struct *mm, unsigned long brk);
long sys_brk(unsigned long brk);
}

extern "C" {
/* What the page-table mover is given. */
struct page_table_move {
	vm_area_struct *old_area, *new_area;
	unsigned long old_addr, old_end, new_addr, len;
	bool for_stack;
	/* A reverse-map walk could reach the new area before the old one. */
	bool needs_rmap_locks;
};
/* Moves the entries of the range to the new address: the bytes whose entries moved. */
unsigned long area_move_entries(const page_table_move *move);
/* The mremap body: the resulting address or an error. */
unsigned long mremap_range(mm_struct *mm, unsigned long addr, unsigned long old_len,
			   unsigned long new_len, unsigned long flags, unsigned long new_addr);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr);
}

static inline bool area_is_anonymous(const vm_area_struct *area)
{
	return area->ops == nullptr;
}

static inline bool area_is_cow(u32 flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

static inline u32 area_pages(const vm_area_struct *area)
{
	return (area->end - area->start) >> 12;
}
