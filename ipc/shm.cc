/*
 * System V shared memory: a segment is an unlinked memory file named after
 * its key; attaching maps a clone of that file whose mapping operations
 * count the attachments, and a segment marked for removal (or orphaned
 * while forced removal is on) goes with its last attachment. Control in
 * both user layouts, memory locking, the creator's exit and the namespace
 * hooks.
 */
/* A segment is looked up and locked in one function and unlocked in another (after the
 * kind's work on it): the analysis cannot follow those hand-offs. */
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#include <norva/bug.h>
#include <norva/capability.h>
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/gup.h>
#include <norva/ipc.h>
#include <norva/kernel.h>
#include <norva/mm_area.h>
#include <norva/mm_fault.h>
#include <norva/mm_helpers.h>
#include <norva/mmap_prepare.h>
#include <norva/page_cache.h>
#include <norva/pid.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/seq_file.h>
#include <norva/shmem_fs.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/timekeeping.h>
#include <norva/user_copy.h>

#include <asm/current.h>
#include <asm/pgtable.h>

namespace
{

// Creation enters a segment in the namespace's table of ids, and every later call finds it again
// by id. Attaching wraps the segment's memory file in a clone whose area operations forward to the
// backing file's own and add the counting. The segment lives until its attach count is zero and it
// is marked or forced removal is on; destruction happens with the registry's rwsem held for
// writing. Locks nest in the order map_lock, rwsem, perm_lock, creator_lock, and a path that needs
// an outer lock must first drop the inner ones.
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_EXEC = 0x8000;
// Creation flags. SHM_NORESERVE has the same value as SHM_RDONLY without a clash: the first is
// tested only in shm_create, the second only in shm_attach_segment.
constexpr int SHM_HUGETLB = 0x800, SHM_NORESERVE = 0x1000;
// State bits kept in perm.mode, above the nine permission bits (0777).
constexpr u16 SHM_DEST = 0x200, SHM_LOCKED = 0x400;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14, SHM_STAT_ANY = 15;
constexpr unsigned long GRANULE = 4096;
constexpr u32 OPEN_READ_ONLY = 0, OPEN_READ_WRITE = 2;
constexpr int INT_MAX_VALUE = 0x7fffffff;

// The fields that change after creation are guarded by perm.perm_lock, except creator_link, which
// has its own lock. The structure is reference counted through perm, so its memory can outlast its
// removal from the registry.
struct sysv_shm_segment {
	sysv_ipc_perm perm;
	file *backing;
	// Counts mapped areas, plus one for each shm_attach_segment call still in progress.
	unsigned long attach_count;
	unsigned long size;
	s64 atime, dtime, ctime;
	pid *cpid, *lpid;
	// The account charged by SHM_LOCK, needed again to undo the charge; set only while SHM_LOCKED
	// is in the mode.
	ucounts *lock_charge;
	task_struct *creator;
	// Linked into the creator's sysvshm_created list; an empty link marks an orphan.
	list_head creator_link;
	ipc_namespace *ns;
};

/* The private data of each attach file. */
struct shm_attach {
	// The segment is looked up by id for each count rather than held by pointer, so count_attach
	// must check that the id still names the same segment.
	int id;
	ipc_namespace *ns;
	// Holds a reference of its own, dropped in shm_file_release.
	file *backing;
	// Filled in by shm_file_map, before shm_area_ops is installed and can use it.
	const vm_area_operations *backing_ops;
};

/* Guards every task's created-segments list (one processor: the lock holds off preemption). */
DEFINE_SPINLOCK(creator_lock);

// Subtracts instead of adding, since addr + n could wrap. With addr 4 bytes below TASK_SIZE and n
// = 8, 8 <= 4 fails and the range is refused.
bool user_ok(unsigned long addr, unsigned long n)
{
	return addr < TASK_SIZE && n <= TASK_SIZE - addr;
}

sysv_ipc_ids *shm_ids(ipc_namespace *ns)
{
	return &ns->ids[IPC_SHM_IDS];
}

sysv_shm_segment *segment_of(sysv_ipc_perm *p)
{
	return record_of(p, sysv_shm_segment, perm);
}

// Rounds up: 5000 bytes give (5000 + 4095) / 4096 = 2 pages. The sum must not wrap, which
// shm_create ensures before a size is stored.
unsigned long pages_of(unsigned long size)
{
	return (size + GRANULE - 1) / GRANULE;
}

s64 file_size(file *f)
{
	return load_once(f->f_inode->size);
}

// The release function given to sysv_ipc_ref_put. The callback sits inside perm and perm inside
// the segment, hence the two steps back to the start of the allocation.
void segment_free(rcu_callback *rcu)
{
	kfree(segment_of(record_of(rcu, sysv_ipc_perm, rcu)));
}

pid *caller_tgid(void)
{
	return get_task_pid(get_current(), PIDTYPE_TGID);
}

// Takes over the caller's reference to p and drops the one the slot held.
void set_pid(pid **slot, pid *p)
{
	pid *old = *slot;
	*slot = p;
	put_pid(old);
}

// Harmless to repeat: list_del_init leaves the link empty, so a segment already unlinked by
// shm_task_exit is skipped here.
void creator_unlink(sysv_shm_segment *s)
{
	spin_lock(&creator_lock);
	if (!list_empty(&s->creator_link))
		list_del_init(&s->creator_link);
	spin_unlock(&creator_lock);
}

// The caller holds perm_lock, or the count could change between this answer and the destruction.
bool may_destroy(ipc_namespace *ns, const sysv_shm_segment *s)
{
	return s->attach_count == 0 && (ns->shm_rmid_forced || (s->perm.mode & SHM_DEST));
}

/* Takes the segment out (registry write-locked, segment locked; unlocks it) and frees it. */
void segment_destroy(ipc_namespace *ns, sysv_ipc_perm *p)
{
	sysv_shm_segment *s = segment_of(p);
	file *f = s->backing;
	// Cleared while perm_lock is held: an attach that gets the lock later sees no backing and
	// fails with -EIDRM.
	s->backing = nullptr;
	ns->shm_pages_in_use -= pages_of(s->size);
	creator_unlink(s);
	sysv_ipc_remove(shm_ids(ns), p);
	spin_unlock(&p->perm_lock);
	if (f) {
		if (s->perm.mode & SHM_LOCKED) {
			(void)shmem_set_locked(f, 0, s->lock_charge);
			s->lock_charge = nullptr;
		}
		// The segment's own reference to the file. Areas and attach files hold others, so the
		// pages may outlive this call.
		fput(f);
	}
	put_pid(s->cpid);
	put_pid(s->lpid);
	s->cpid = s->lpid = nullptr;
	// Must come last, as it may free s; shm_task_exit can still hold a reference of its own.
	sysv_ipc_ref_put(p, segment_free);
}

/* Destroys the locked segment if it may go, else unlocks it (registry write-locked). */
void destroy_or_unlock(ipc_namespace *ns, sysv_shm_segment *s)
{
	if (may_destroy(ns, s))
		segment_destroy(ns, &s->perm);
	else
		spin_unlock(&s->perm.perm_lock);
}

/* Looks up and locks a segment: the segment or an error pointer. */
sysv_shm_segment *segment_lock(ipc_namespace *ns, int id)
{
	sysv_ipc_perm *p = sysv_ipc_lock(shm_ids(ns), id, false);
	return is_error_ptr(p) ? error_ptr<sysv_shm_segment>(int(ptr_error(p))) : segment_of(p);
}

// Builds the segment completely before sysv_ipc_enter makes it visible. On success sysv_ipc_enter
// leaves perm_lock held, so nobody can use the segment until the accounting below is done.
int shm_create(ipc_namespace *ns, sysv_ipc_params *params)
{
	unsigned long size = params->extra;
	if (size == 0 || size > ns->shmmax)
		return -EINVAL;
	// Keeps the rounding in pages_of from wrapping: with 32-bit longs the largest size let through
	// is 0xfffff000, and adding 4095 gives exactly 0xffffffff.
	if (size > ~0ul - (GRANULE - 1))
		return -ENOSPC;
	unsigned long pages = pages_of(size);
	// The first test catches a sum that wraps, which would otherwise slip under shmall.
	if (ns->shm_pages_in_use + pages < ns->shm_pages_in_use ||
	    ns->shm_pages_in_use + pages > ns->shmall)
		return -ENOSPC;
	auto *s =
	    static_cast<sysv_shm_segment *>(kzalloc(sizeof(sysv_shm_segment), GFP_KERNEL_ACCOUNT));
	if (!s)
		return -ENOMEM;
	s->perm.ipc_key = params->key;
	s->perm.mode = u16(params->flags & IPC_MODE_BITS);
	INIT_LIST_HEAD(&s->creator_link);
	if (params->flags & SHM_HUGETLB) {
		kfree(s);
		return -EINVAL;
	}
	char name[16];
	snprintf(name, sizeof(name), "SYSV%08x", params->key);
	u32 file_flags = 0;
	// Under strict overcommit the request to skip accounting is ignored, and the memory is
	// accounted all the same.
	if ((params->flags & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		file_flags |= SHMEM_FLAG_NO_ACCOUNT;
	file *f = shmem_kernel_file_setup(name, s64(size), file_flags);
	if (is_error_ptr(f)) {
		kfree(s);
		return int(ptr_error(f));
	}
	s->backing = f;
	s->cpid = caller_tgid();
	s->ctime = ktime_get_real_seconds();
	s->size = size;
	s->creator = get_current();
	int idx = sysv_ipc_enter(shm_ids(ns), &s->perm, ns->shmmni);
	if (idx < 0) {
		put_pid(s->cpid);
		fput(f);
		// Sets a single reference so that the put below is the last one and frees the segment
		// through segment_free.
		refcount_set(&s->perm.refs, 1);
		sysv_ipc_ref_put(&s->perm, segment_free);
		return idx;
	}
	s->ns = ns;
	spin_lock(&creator_lock);
	list_add(&s->creator_link, &get_current()->sysvshm_created);
	spin_unlock(&creator_lock);
	// Possible only now, since the id is assigned by sysv_ipc_enter.
	f->f_inode->ino = unsigned(s->perm.ipc_id);
	ns->shm_pages_in_use += pages;
	int id = s->perm.ipc_id;
	spin_unlock(&s->perm.perm_lock);
	return id;
}

// For a key that already exists: the segment must be at least as large as asked. With 8192 bytes
// present, asking for 4096 succeeds and 12288 gives -EINVAL; a size of 0 always passes.
int shm_extra_checks(sysv_ipc_perm *p, sysv_ipc_params *params)
{
	return segment_of(p)->size < params->extra ? -EINVAL : 0;
}

constexpr sysv_ipc_get_ops shm_get_ops = {shm_create, nullptr, shm_extra_checks};

/* Attachment counting by the mapping operations. */
int count_attach(shm_attach *a)
{
	sysv_shm_segment *s = segment_lock(a->ns, a->id);
	if (is_error_ptr(s))
		return int(ptr_error(s));
	// The id may by now name another segment; counting there would keep the wrong one alive.
	if (s->backing != a->backing) {
		spin_unlock(&s->perm.perm_lock);
		return -EINVAL;
	}
	s->atime = ktime_get_real_seconds();
	set_pid(&s->lpid, caller_tgid());
	s->attach_count++;
	spin_unlock(&s->perm.perm_lock);
	return 0;
}

// Takes the rwsem for writing before the segment lock, because this may be the last detach and
// destroy_or_unlock may then remove the segment from the registry.
void count_detach(shm_attach *a)
{
	sysv_ipc_ids *ids = shm_ids(a->ns);
	down_write(&ids->rwsem);
	sysv_shm_segment *s = segment_lock(a->ns, a->id);
	if (WARN_ON_ONCE(is_error_ptr(s))) {
		up_write(&ids->rwsem);
		return;
	}
	set_pid(&s->lpid, caller_tgid());
	s->dtime = ktime_get_real_seconds();
	s->attach_count--;
	destroy_or_unlock(a->ns, s);
	up_write(&ids->rwsem);
}

shm_attach *attach_of_area(vm_area_struct *area)
{
	return static_cast<shm_attach *>(area->file->private_data);
}

// Runs when an area is duplicated, as by fork or a split; the first mapping is counted in
// shm_file_map instead.
void shm_area_open(vm_area_struct *area)
{
	shm_attach *a = attach_of_area(area);
	if (a->backing_ops->open)
		a->backing_ops->open(area);
	WARN_ON_ONCE(count_attach(a));
}

// The backing file's close comes first, since count_detach may destroy the segment.
void shm_area_close(vm_area_struct *area)
{
	shm_attach *a = attach_of_area(area);
	if (a->backing_ops->close)
		a->backing_ops->close(area);
	count_detach(a);
}

int shm_area_split_check(vm_area_struct *area, unsigned long address)
{
	shm_attach *a = attach_of_area(area);
	return a->backing_ops->split_check ? a->backing_ops->split_check(area, address) : 0;
}

u32 shm_area_fault(page_fault_request *req);

unsigned long shm_area_page_size(vm_area_struct *area)
{
	shm_attach *a = attach_of_area(area);
	return a->backing_ops->page_size ? a->backing_ops->page_size(area) : GRANULE;
}

constexpr vm_area_operations shm_area_ops = {
    .open = shm_area_open,
    .close = shm_area_close,
    .split_check = shm_area_split_check,
    .fault = shm_area_fault,
    .page_size = shm_area_page_size,
};

u32 shm_area_fault(page_fault_request *req)
{
	return attach_of_area(req->area)->backing_ops->fault(req);
}

/* The attach file's operations. */
int shm_file_map(file *f, vm_area_struct *area)
{
	auto *a = static_cast<shm_attach *>(f->private_data);
	// Counted before the backing file is mapped, so the segment cannot go in between; a failed
	// mapping takes the count back.
	int err = count_attach(a);
	if (err)
		return err;
	file *b = a->backing;
	err = b->ops->map ? b->ops->map(b, area) : mmap_prepare_apply_to_vma(b, area);
	if (err) {
		count_detach(a);
		return err;
	}
	// The backing file's map step has just set area->ops. They are saved here and then replaced,
	// so that the shm_area functions can count and still forward to them.
	a->backing_ops = area->ops ? area->ops : &area_empty_ops;
	WARN_ON_ONCE(!a->backing_ops->fault);
	area->ops = &shm_area_ops;
	return 0;
}

// Gives back what shm_attach_segment stored in the record: the namespace reference, the backing
// file reference and the record itself.
int shm_file_release(inode *, file *f)
{
	auto *a = static_cast<shm_attach *>(f->private_data);
	ipc_namespace_put(a->ns);
	fput(a->backing);
	kfree(a);
	return 0;
}

int shm_file_sync(file *f, s64 start, s64 end, int datasync)
{
	file *b = static_cast<shm_attach *>(f->private_data)->backing;
	return b->ops->sync ? b->ops->sync(b, start, end, datasync) : -EINVAL;
}

long shm_file_allocate(file *f, int mode, s64 offset, s64 len)
{
	file *b = static_cast<shm_attach *>(f->private_data)->backing;
	return b->ops->allocate_space ? b->ops->allocate_space(b, mode, offset, len) : -EOPNOTSUPP;
}

constexpr file_ops shm_file_ops = {
    .seek = noop_llseek,
    .map = shm_file_map,
    .release = shm_file_release,
    .sync = shm_file_sync,
    .allocate_space = shm_file_allocate,
};

/* The attach address, or an error number in the top values. */
unsigned long shm_attach_segment(int id, unsigned long addr, int flags)
{
	if (id < 0)
		return -EINVAL;
	unsigned long map_flags = MAP_SHARED;
	if (addr) {
		if (addr & (GRANULE - 1)) {
			// With SHM_RND, 0x10001234 becomes 0x10001000; without it a misaligned address is
			// refused. An address that rounds down to 0 is refused under SHM_REMAP, as an address
			// of 0 is from the start.
			if (!(flags & SHM_RND))
				return -EINVAL;
			addr &= ~(GRANULE - 1);
			if (!addr && (flags & SHM_REMAP))
				return -EINVAL;
		}
		map_flags |= MAP_FIXED;
	} else if (flags & SHM_REMAP) {
		return -EINVAL;
	}
	unsigned long prot = PROT_READ;
	u32 open_flags = OPEN_READ_ONLY;
	// The same request is repeated for owner, group and others, in the layout of the mode bits.
	int access = 0444;
	if (!(flags & SHM_RDONLY)) {
		prot |= PROT_WRITE;
		open_flags = OPEN_READ_WRITE;
		access = 0666;
	}
	if (flags & SHM_EXEC) {
		prot |= PROT_EXEC;
		access |= 0111;
	}

	ipc_namespace *ns = current_ipc_ns();
	sysv_shm_segment *s = segment_lock(ns, id);
	if (is_error_ptr(s))
		return ptr_error(s);
	unsigned long err = 0;
	if (sysv_ipc_permission(ns, &s->perm, access))
		err = -EACCES;
	else if (s->perm.removed || !s->backing)
		err = -EIDRM;
	if (err) {
		spin_unlock(&s->perm.perm_lock);
		return err;
	}
	// The file reference and the temporary count are both taken under the lock. Once it is
	// dropped, an IPC_RMID can only mark the segment, not destroy it.
	file *backing = get_file(s->backing);
	s->attach_count++;
	unsigned long size = static_cast<unsigned long>(file_size(backing));
	spin_unlock(&s->perm.perm_lock);

	unsigned long got;
	auto *a = static_cast<shm_attach *>(kzalloc(sizeof(shm_attach), GFP_KERNEL));
	file *f =
	    a ? file_alloc_clone(backing, open_flags, &shm_file_ops) : error_ptr<file>(-ENOMEM);
	if (is_error_ptr(f)) {
		kfree(a);
		fput(backing);
		got = ptr_error(f);
	} else {
		a->id = id;
		a->ns = ipc_namespace_get(ns);
		a->backing = backing;
		f->private_data = a;
		mm_struct *mm = get_current()->mm;
		// The result if the wait for map_lock is cut short by a fatal signal.
		got = -EINTR;
		if (!down_write_killable(&mm->map_lock)) {
			got = 0;
			// MAP_FIXED would replace existing mappings, which only SHM_REMAP allows. For addr
			// 0x40000000 and size 0x3000, an area starting at 0x40002000 is an overlap and gives
			// -EINVAL, one at 0x40003000 is not. The first comparison catches a range that wraps.
			if (addr && !(flags & SHM_REMAP)) {
				vm_area_struct *v = mm_find_vma_at_or_after(mm, addr);
				if (addr + size < addr || (v && v->start < addr + size))
					got = -EINVAL;
			}
			unsigned long populate = 0;
			if (!got)
				got = mmap_create_mapping(mm, f, addr, size, prot, map_flags, 0, 0,
							  &populate);
			// Populating waits until the lock is dropped, and its result is ignored: the attach
			// stands even if the pages could not be brought in early.
			up_write(&mm->map_lock);
			if (!is_error_value(got) && populate)
				(void)mm_populate_range(mm, got, populate, true);
		}
		// A successful mapping holds its own reference to f. After a failure this is the last one,
		// and shm_file_release cleans up.
		fput(f);
	}

	sysv_ipc_ids *ids = shm_ids(ns);
	// Taken only after map_lock is released, because unmapping takes them in the order map_lock,
	// then rwsem.
	down_write(&ids->rwsem);
	/* Still there: the attachment counted above holds off its destruction. */
	spin_lock(&s->perm.perm_lock);
	// Drops the temporary count. A successful attach went from 0 to 1 above, to 2 in shm_file_map,
	// and is back at 1 here. After a failure, a segment marked meanwhile may be destroyed now.
	s->attach_count--;
	destroy_or_unlock(ns, s);
	up_write(&ids->rwsem);
	return got;
}

// One attach may have been split into several areas or had parts unmapped, so this finds the first
// remaining piece and then walks the rest of the segment's range.
long shm_detach(unsigned long addr)
{
	if (addr & (GRANULE - 1))
		return -EINVAL;
	mm_struct *mm = get_current()->mm;
	if (down_write_killable(&mm->map_lock))
		return -EINTR;
	// An area belongs to the attach at addr if its distance from addr equals its file offset. For
	// addr 0x40000000, a piece at 0x40002000 with pgoff 2 matches; a separate attach there with
	// pgoff 0 does not.
	auto matches = [addr](vm_area_struct *v) {
		return v->ops == &shm_area_ops && v->start >= addr &&
		       v->start - addr == static_cast<unsigned long>(v->pgoff) * GRANULE;
	};
	vm_area_struct *v = mm_find_vma_at_or_after(mm, addr);
	while (v && !matches(v))
		v = mm_find_vma_at_or_after(mm, v->end);
	if (!v) {
		up_write(&mm->map_lock);
		return -EINVAL;
	}
	// Backing, size and next are read before the unmap, which can free the area. Afterwards
	// backing serves only for comparison.
	file *backing = attach_of_area(v)->backing;
	unsigned long size = pages_of(static_cast<unsigned long>(file_size(backing))) * GRANULE;
	unsigned long next = v->end;
	(void)mm_unmap_range(mm, v->start, v->end - v->start, nullptr);
	for (v = mm_find_vma_at_or_after(mm, next); v && v->end - addr <= size;
	     v = mm_find_vma_at_or_after(mm, next)) {
		next = v->end;
		// The offset test alone could match a piece of a different segment, hence the comparison
		// of backing files.
		if (matches(v) && attach_of_area(v)->backing == backing)
			(void)mm_unmap_range(mm, v->start, v->end - v->start, nullptr);
	}
	up_write(&mm->map_lock);
	return 0;
}

/* User layouts. */
struct shmid64_user {
	sysv_ipc64_perm_user perm;
	u32 atime_high, atime, dtime_high, dtime, ctime_high, ctime;
	u32 unused1;
	u32 size, cpid, lpid, nattch;
	u32 unused[2];
};
// User programs rely on this layout, so a change in size must stop the build.
static_assert(sizeof(shmid64_user) == 104);

struct shmid_old_user {
	sysv_ipc_old_perm_user perm;
	s32 size;
	u32 atime, dtime, ctime;
	// The ids and the attach count are cut to 16 bits in this layout: 65537 attachments read as 1.
	u16 cpid, lpid, nattch, unused;
	u32 unused2[2];
};
static_assert(sizeof(shmid_old_user) == 60);

struct shminfo64_user {
	u32 shmmax, shmmin, shmmni, shmseg, shmall, unused[4];
};
static_assert(sizeof(shminfo64_user) == 36);

struct shminfo_old_user {
	s32 shmmax;
	u32 shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old_user) == 20);

struct shm_usage_user {
	s32 used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage_user) == 24);

// Can fault and sleep, so callers release their locks first.
long copy_out(unsigned long buf, const void *from, unsigned long n)
{
	if (!user_ok(buf, n) || _copy_to_user(reinterpret_cast<void *>(buf), from, n))
		return -EFAULT;
	return 0;
}

union shm_status {
	shmid64_user wide;
	shmid_old_user old;
};

// Fills one member of the union and returns its size, so that shm_stat copies out just that many
// bytes. The structure is cleared first, which sends the unused fields out as zero.
unsigned stat_fill(sysv_shm_segment *s, shm_status *out, bool wide)
{
	if (wide) {
		shmid64_user &u = out->wide;
		u = {};
		sysv_ipc_perm_out(&s->perm, &u.perm);
		// Times are split into halves: 0x100000005 gives a low word of 5 and a high word of 1.
		u.atime = u32(s->atime);
		u.atime_high = u32(u64(s->atime) >> 32);
		u.dtime = u32(s->dtime);
		u.dtime_high = u32(u64(s->dtime) >> 32);
		u.ctime = u32(s->ctime);
		u.ctime_high = u32(u64(s->ctime) >> 32);
		u.size = u32(s->size);
		u.cpid = u32(pid_vnr(s->cpid));
		u.lpid = u32(pid_vnr(s->lpid));
		u.nattch = u32(s->attach_count);
		return sizeof(u);
	}
	shmid_old_user &u = out->old;
	u = {};
	sysv_ipc_perm_out_old(&s->perm, &u.perm);
	u.size = s32(s->size);
	u.atime = u32(s->atime);
	u.dtime = u32(s->dtime);
	u.ctime = u32(s->ctime);
	u.cpid = u16(pid_vnr(s->cpid));
	u.lpid = u16(pid_vnr(s->lpid));
	u.nattch = u16(s->attach_count);
	return sizeof(u);
}

// IPC_STAT takes an id and returns 0. SHM_STAT and SHM_STAT_ANY take a table index and return the
// id found there; SHM_STAT_ANY also skips the read permission check.
long shm_stat(ipc_namespace *ns, int id, int cmd, unsigned long buf, bool wide)
{
	sysv_ipc_perm *p =
	    sysv_ipc_lock_for_stat(ns, shm_ids(ns), id, cmd != IPC_STAT, cmd != SHM_STAT_ANY);
	if (is_error_ptr(p))
		return ptr_error(p);
	shm_status st;
	unsigned n = stat_fill(segment_of(p), &st, wide);
	int ident = p->ipc_id;
	spin_unlock(&p->perm_lock);
	if (long err = copy_out(buf, &st, n))
		return err;
	return cmd == IPC_STAT ? 0 : ident;
}

// Returns the highest index in use, which tells a caller how far to step with SHM_STAT.
long shm_limits(ipc_namespace *ns, unsigned long buf, bool wide)
{
	sysv_ipc_ids *ids = shm_ids(ns);
	down_read(&ids->rwsem);
	shminfo64_user u = {};
	u.shmmax = u32(ns->shmmax);
	u.shmmin = 1;
	u.shmmni = u.shmseg = u32(ns->shmmni);
	u.shmall = u32(ns->shmall);
	int max = sysv_ipc_highest_index(ids);
	up_read(&ids->rwsem);
	long err;
	if (wide) {
		err = copy_out(buf, &u, sizeof(u));
	} else {
		// The old field is signed, so a larger limit is capped: 0xffffffff is reported as
		// 0x7fffffff.
		shminfo_old_user o = {ns->shmmax > unsigned(INT_MAX_VALUE) ? INT_MAX_VALUE
									   : s32(ns->shmmax),
				      u.shmmin, u.shmmni, u.shmseg, u.shmall};
		err = copy_out(buf, &o, sizeof(o));
	}
	return err ? err : max;
}

long shm_usage(ipc_namespace *ns, unsigned long buf)
{
	sysv_ipc_ids *ids = shm_ids(ns);
	shm_usage_user u = {};
	// Destruction needs the rwsem for writing, so no backing file can disappear during the visit.
	down_read(&ids->rwsem);
	u.used_ids = ids->object_count;
	u.shm_tot = u32(ns->shm_pages_in_use);
	sysv_ipc_visit(
	    ids,
	    [](sysv_ipc_perm *p, void *ctx) {
		    file *f = segment_of(p)->backing;
		    if (f && f->mapping) {
			    auto *sum = static_cast<shm_usage_user *>(ctx);
			    sum->shm_rss += load_once(f->mapping->nrpages);
			    sum->shm_swp += tmpfs_swapped_pages(f->mapping->host);
		    }
	    },
	    &u);
	int max = sysv_ipc_highest_index(ids);
	up_read(&ids->rwsem);
	long err = copy_out(buf, &u, sizeof(u));
	return err ? err : max;
}

/* IPC_SET and IPC_RMID: the owner's, the creator's or the administrator's. */
long shm_control(ipc_namespace *ns, int id, int cmd, unsigned long buf, bool wide)
{
	// The user's structure is read before any lock is taken, since the copy may sleep. For
	// IPC_RMID the request stays unused.
	sysv_ipc_set_request req{};
	if (cmd == IPC_SET) {
		if (wide) {
			shmid64_user u;
			if (!user_ok(buf, sizeof(u)) ||
			    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
				return -EFAULT;
			req = {u.perm.uid, u.perm.gid, u.perm.mode};
		} else {
			shmid_old_user u;
			if (!user_ok(buf, sizeof(u)) ||
			    _copy_from_user(&u, reinterpret_cast<const void *>(buf), sizeof(u)))
				return -EFAULT;
			req = {u.perm.uid, u.perm.gid, u.perm.mode};
		}
	}
	sysv_ipc_ids *ids = shm_ids(ns);
	down_write(&ids->rwsem);
	rcu_read_lock();
	sysv_ipc_perm *p = sysv_ipc_lookup_for_control(ns, ids, id);
	if (is_error_ptr(p)) {
		rcu_read_unlock();
		up_write(&ids->rwsem);
		return ptr_error(p);
	}
	// Locked before the RCU section ends, so the record found by the lookup cannot be freed in
	// between.
	spin_lock(&p->perm_lock);
	rcu_read_unlock();
	long err = 0;
	if (cmd == IPC_SET) {
		err = p->removed ? -EIDRM : sysv_ipc_set_perm(&req, p);
		if (!err)
			segment_of(p)->ctime = ktime_get_real_seconds();
		spin_unlock(&p->perm_lock);
	} else if (segment_of(p)->attach_count) {
		/* Marked: the key is free at once, the segment goes with its last detach. */
		p->mode |= SHM_DEST;
		sysv_ipc_forget_key(ids, p);
		spin_unlock(&p->perm_lock);
	} else {
		// Unlocks the segment itself, unlike the two branches above.
		segment_destroy(ns, p);
	}
	up_write(&ids->rwsem);
	return err;
}

long shm_lock_control(ipc_namespace *ns, int id, int cmd)
{
	sysv_shm_segment *s = segment_lock(ns, id);
	if (is_error_ptr(s))
		return ptr_error(s);
	long err = 0;
	const cred *c = current_cred();
	if (s->perm.removed)
		err = -EIDRM;
	else if (!ns_capable(ns->user_ns, CAP_IPC_LOCK) &&
		 ((!uid_eq(c->euid, s->perm.uid) && !uid_eq(c->euid, s->perm.cuid)) ||
		  (cmd == SHM_LOCK && !get_current()->signal->rlim[RLIMIT_MEMLOCK].cur)))
		err = -EPERM;
	if (err) {
		spin_unlock(&s->perm.perm_lock);
		return err;
	}
	file *f = s->backing;
	if (cmd == SHM_LOCK) {
		err = shmem_set_locked(f, 1, c->ucounts_ref);
		// Only the first lock records the account; locking again leaves the recorded one in place.
		if (!err && !(s->perm.mode & SHM_LOCKED)) {
			s->perm.mode |= SHM_LOCKED;
			s->lock_charge = c->ucounts_ref;
		}
		spin_unlock(&s->perm.perm_lock);
		return err;
	}
	if (!(s->perm.mode & SHM_LOCKED)) {
		spin_unlock(&s->perm.perm_lock);
		return 0;
	}
	(void)shmem_set_locked(f, 0, s->lock_charge);
	s->perm.mode &= u16(~SHM_LOCKED);
	s->lock_charge = nullptr;
	// Keeps the file alive for shmem_unlock_mapping, which runs without perm_lock, when the
	// segment may already be destroyed.
	get_file(f);
	spin_unlock(&s->perm.perm_lock);
	shmem_unlock_mapping(f);
	fput(f);
	return 0;
}

} // namespace

extern "C" {

int shm_namespace_init(ipc_namespace *ns)
{
	return sysv_ipc_ids_init(shm_ids(ns));
}

// The segments go first, because segment_destroy still needs the id table to remove each one.
void shm_namespace_exit(ipc_namespace *ns)
{
	sysv_ipc_destroy_all(ns, shm_ids(ns), segment_destroy);
	sysv_ipc_ids_destroy(shm_ids(ns));
}

// Destroys the unattached segments whose creator is gone, for when forced removal is in effect.
void shm_orphans_destroy(ipc_namespace *ns)
{
	sysv_ipc_ids *ids = shm_ids(ns);
	down_write(&ids->rwsem);
	sysv_ipc_visit(
	    ids,
	    [](sysv_ipc_perm *p, void *ctx) {
		    auto *owner = static_cast<ipc_namespace *>(ctx);
		    sysv_shm_segment *s = segment_of(p);
		    spin_lock(&p->perm_lock);
		    spin_lock(&creator_lock);
		    bool orphan = list_empty(&s->creator_link);
		    // Must be released before segment_destroy, whose creator_unlink takes the same lock.
		    spin_unlock(&creator_lock);
		    if (orphan && may_destroy(owner, s))
			    segment_destroy(owner, p);
		    else
			    spin_unlock(&p->perm_lock);
	    },
	    ns);
	up_write(&ids->rwsem);
}

// Takes one segment off the exiting task's list per round, because creator_lock has to be dropped
// before the rwsem can be waited for. Without forced removal the segments merely become orphans.
void shm_task_exit(task_struct *t)
{
	for (;;) {
		spin_lock(&creator_lock);
		if (list_empty(&t->sysvshm_created)) {
			spin_unlock(&creator_lock);
			return;
		}
		auto *s = record_of(t->sysvshm_created.next, sysv_shm_segment, creator_link);
		ipc_namespace *ns = s->ns;
		// A namespace whose count has reached zero is not revived; its segments are left to
		// shm_namespace_exit.
		bool forced = load_once(ns->shm_rmid_forced) &&
			      (ns == &init_ipc_ns || refcount_inc_not_zero(&ns->ns.ref_count));
		// Taken while creator_lock is held: a segment still on the list has not got past
		// creator_unlink in segment_destroy, so its memory is valid here.
		bool held = forced && sysv_ipc_ref_get(&s->perm);
		list_del_init(&s->creator_link);
		spin_unlock(&creator_lock);
		if (!forced)
			continue;
		if (held) {
			sysv_ipc_ids *ids = shm_ids(ns);
			down_write(&ids->rwsem);
			spin_lock(&s->perm.perm_lock);
			// Checked again under the lock, since another task may have removed or attached the
			// segment after creator_lock was dropped.
			if (!s->perm.removed && may_destroy(ns, s))
				segment_destroy(ns, &s->perm);
			else
				spin_unlock(&s->perm.perm_lock);
			up_write(&ids->rwsem);
			sysv_ipc_ref_put(&s->perm, segment_free);
		}
		ipc_namespace_put(ns);
	}
}

// Prints one segment as a line, with process ids as seen from pid_ns. Resident and swapped memory
// are in bytes, so 3 cached pages show as 12288; both are 0 without a backing file.
void shm_proc_show(seq_file *m, sysv_ipc_perm *perm, pid_namespace *pid_ns)
{
	sysv_shm_segment *s = segment_of(perm);
	page_cache_mapping *pages = s->backing ? s->backing->mapping : nullptr;
	unsigned long rss = pages ? load_once(pages->nrpages) * GRANULE : 0;
	unsigned long swap = pages ? tmpfs_swapped_pages(pages->host) * GRANULE : 0;
	seq_printf(m,
		   "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu "
		   "%10lu\n",
		   int(perm->ipc_key), perm->ipc_id, unsigned(perm->mode), s->size,
		   unsigned(pid_nr_ns(s->cpid, pid_ns)), unsigned(pid_nr_ns(s->lpid, pid_ns)),
		   s->attach_count, sysv_ipc_proc_uid(m, perm->uid),
		   sysv_ipc_proc_gid(m, perm->gid), sysv_ipc_proc_uid(m, perm->cuid),
		   sysv_ipc_proc_gid(m, perm->cgid), (unsigned long long)s->atime,
		   (unsigned long long)s->dtime, (unsigned long long)s->ctime, rss, swap);
}

long shmget_call(u32 key, unsigned long size, int flags)
{
	ipc_namespace *ns = current_ipc_ns();
	// The size travels in the extra field, where shm_create and shm_extra_checks read it.
	sysv_ipc_params params = {key, flags, size};
	return sysv_ipc_get(ns, shm_ids(ns), &shm_get_ops, &params);
}

long shmat_call(int id, unsigned long addr, int flags)
{
	return long(shm_attach_segment(id, addr, flags));
}

// Returns the address unsigned; as the long of shmat_call, one in the upper half of the address
// space would look negative.
unsigned long shm_attach_address(int id, unsigned long addr, int flags)
{
	return shm_attach_segment(id, addr, flags);
}

long shmdt_call(unsigned long addr)
{
	return shm_detach(addr);
}

// A negative id is refused for every command, even IPC_INFO and SHM_INFO, which do not use it.
// SHM_INFO has one layout, so it ignores wide.
long shmctl_layout(int id, int cmd, unsigned long buf, bool wide)
{
	ipc_namespace *ns = current_ipc_ns();
	if (id < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
		return shm_limits(ns, buf, wide);
	case SHM_INFO:
		return shm_usage(ns, buf);
	case IPC_STAT:
	case SHM_STAT:
	case SHM_STAT_ANY:
		return shm_stat(ns, id, cmd, buf, wide);
	case IPC_SET:
	case IPC_RMID:
		return shm_control(ns, id, cmd, buf, wide);
	case SHM_LOCK:
	case SHM_UNLOCK:
		return shm_lock_control(ns, id, cmd);
	default:
		return -EINVAL;
	}
}

long shmctl_call(int id, int cmd, unsigned long buf)
{
	// This entry always uses the wide layout, so a command that carries the IPC_64 flag is refused
	// instead of having it stripped.
	if (cmd & IPC_64)
		return -EINVAL;
	return shmctl_layout(id, cmd, buf, true);
}

} // extern "C"
