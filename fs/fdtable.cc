/*
 * Descriptor tables: numbers to open files for a task. The first 32 slots
 * live in the table record itself; growth allocates a slot table (256 slots
 * first, then powers of two) and frees the old one after a grace period, so
 * that lock-free lookups never read freed memory. A full-word bitmap lets
 * the lowest-free search skip 32 taken numbers per bit. Writers hold the
 * table lock.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fdtable.h>
#include <norva/net.h>
#include <norva/fs.h>
#include <norva/kernel.h>
#include <norva/sched.h>
#include <norva/signal.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/user_copy.h>

#include <asm/current.h>

namespace
{

// Hands out a task's descriptor numbers, stores files at them, looks files up without the lock,
// and copies or closes whole tables. Allocation has two steps: fd_alloc_range sets the open bit
// while the slot stays null, and fd_install stores the file later, so an open bit over a null slot
// means a reserved number. fd_table_expand may drop the lock and replace the slot table, so
// callers read t->slots again after it. Closing one number detaches its file under the lock and
// calls filp_close after unlocking. Lookups take a reference first, then check that the slot and
// table they read are still current.
constexpr u32 BITS_PER_WORD = 32;
constexpr u32 FD_SLOTS_LIMIT = 0x1fffffff;
constexpr u32 CLOSE_RANGE_UNSHARE = 0x2;
constexpr u32 CLOSE_RANGE_CLOEXEC = 0x4;

constinit kmem_cache *files_cache;

// Rounds up: 33 bits need (33 + 31) / 32 = 2 words.
u32 words_of(u32 bits)
{
	return (bits + BITS_PER_WORD - 1) / BITS_PER_WORD;
}

u32 bit_of(u32 n)
{
	return 1u << (n % BITS_PER_WORD);
}

bool slot_is_open(const fd_slot_table *s, u32 fd)
{
	return s->open_bits[fd / BITS_PER_WORD] & bit_of(fd);
}

// A word that becomes all ones also sets its own bit in full_bits: once 32..63 are all open, bit 1
// of full_bits[0] is set. find_next_free needs that bit to be exact, because it counts trailing
// zeros in the inverse of a word not marked full, which is undefined for zero.
void slot_mark_open(fd_slot_table *s, u32 fd)
{
	u32 w = fd / BITS_PER_WORD;
	s->open_bits[w] |= bit_of(fd);
	if (s->open_bits[w] == ~0u)
		s->full_bits[w / BITS_PER_WORD] |= bit_of(w);
}

void slot_mark_free(fd_slot_table *s, u32 fd)
{
	u32 w = fd / BITS_PER_WORD;
	s->open_bits[w] &= ~bit_of(fd);
	// A word with a freed number has a hole whatever its other bits say, so its full bit goes
	// without a test.
	s->full_bits[w / BITS_PER_WORD] &= ~bit_of(w);
}

void slot_set_cloexec(fd_slot_table *s, u32 fd, bool on)
{
	u32 &w = s->close_on_exec[fd / BITS_PER_WORD];
	if (on)
		w |= bit_of(fd);
	else if (w & bit_of(fd))
		w &= ~bit_of(fd);
}

// These pointers lead into t itself, so the record must stay at its address while they are in use,
// and this slot table must not reach slot_table_free.
void first_slots_init(fd_table *t)
{
	fd_slot_table *s = &t->first_slots;
	s->capacity = FD_FIRST_SLOTS;
	s->files = t->first_files;
	s->close_on_exec = &t->first_close_on_exec;
	s->open_bits = &t->first_open;
	s->full_bits = &t->first_full;
	t->first_close_on_exec = t->first_open = t->first_full = 0;
	memset(t->first_files, 0, sizeof(t->first_files));
	t->slots = s;
}

// close_on_exec and full_bits have no kvfree of their own, as they point into the block that
// starts at open_bits.
void slot_table_free(fd_slot_table *s)
{
	kvfree(s->files);
	kvfree(s->open_bits);
	kfree(s);
}

void slot_table_free_rcu(rcu_callback *head)
{
	slot_table_free(record_of(head, fd_slot_table, rcu));
}

/* A slot table of at least `wanted` slots within the ceiling, or an error pointer. */
fd_slot_table *fd_slot_table_alloc(u32 wanted)
{
	u32 cap = FD_FIRST_GROWTH;
	if (wanted >= FD_FIRST_GROWTH) {
		cap = 1;
		// The second condition stops the shift before cap overflows to zero, which would loop
		// forever. A larger request leaves cap below wanted and fails next.
		while (cap < wanted && cap < 0x80000000u)
			cap <<= 1;
		if (cap < wanted)
			return error_ptr<fd_slot_table>(-EMFILE);
	}
	u32 ceiling = u32(load_once(sysctl_nr_open));
	if (cap > ceiling) {
		// Rounding down keeps the capacity a whole number of bitmap words. With a ceiling of 1000,
		// a request for 991 slots first gives 1024, cut here to 992, which is enough; a request
		// for 996 fails.
		cap = ceiling & ~(BITS_PER_WORD - 1);
		if (cap < wanted)
			return error_ptr<fd_slot_table>(-EMFILE);
	}
	if (cap > FD_SLOTS_LIMIT)
		return error_ptr<fd_slot_table>(-EMFILE);
	auto *s = static_cast<fd_slot_table *>(kzalloc(sizeof(fd_slot_table), GFP_KERNEL));
	if (!s)
		return error_ptr<fd_slot_table>(-ENOMEM);
	s->capacity = cap;
	// Neither this array nor the bitmaps are cleared here. slot_table_fill must write them before
	// the table is published.
	s->files = static_cast<file **>(kvmalloc(cap * sizeof(file *), GFP_KERNEL));
	// For 256 slots this gives 8 words and 1 full-bit word, so the block below holds 2 * 8 + 1 =
	// 17 words.
	u32 words = cap / BITS_PER_WORD;
	u32 full_words = words_of(words);
	/* One block: open bits, close-on-exec bits, full-word bits. */
	auto *bits =
	    static_cast<u32 *>(kvmalloc((2 * words + full_words) * sizeof(u32), GFP_KERNEL));
	if (!s->files || !bits) {
		kvfree(s->files);
		kvfree(bits);
		kfree(s);
		return error_ptr<fd_slot_table>(-ENOMEM);
	}
	s->open_bits = bits;
	s->close_on_exec = bits + words;
	s->full_bits = bits + 2 * words;
	return s;
}

/* Copies old's first `count` slots into s and zeroes the rest; the full-word bits follow. */
void slot_table_fill(fd_slot_table *s, const fd_slot_table *old, u32 count)
{
	// count must be a multiple of 32, since the bitmaps are copied by whole words, and may exceed
	// neither table's capacity.
	u32 words = s->capacity / BITS_PER_WORD;
	u32 copy_words = count / BITS_PER_WORD;
	memcpy(s->files, old->files, count * sizeof(file *));
	memset(s->files + count, 0, (s->capacity - count) * sizeof(file *));
	memcpy(s->open_bits, old->open_bits, copy_words * sizeof(u32));
	memset(s->open_bits + copy_words, 0, (words - copy_words) * sizeof(u32));
	memcpy(s->close_on_exec, old->close_on_exec, copy_words * sizeof(u32));
	memset(s->close_on_exec + copy_words, 0, (words - copy_words) * sizeof(u32));
	// The full bits are rebuilt from the copied words, not copied, because count may end in the
	// middle of one of old's full-bit words.
	memset(s->full_bits, 0, words_of(words) * sizeof(u32));
	for (u32 w = 0; w < copy_words; w++)
		if (s->open_bits[w] == ~0u)
			s->full_bits[w / BITS_PER_WORD] |= bit_of(w);
}

/*
 * Makes room for number nr: 0 when it fits (possibly after growth), or an
 * error. Drops and retakes the lock around the allocation.
 */
int fd_table_expand(fd_table *t, u32 nr) REQUIRES(t->lock)
{
	for (;;) {
		// Also the way out after a growth: the loop comes back here with the new table in place.
		if (nr < t->slots->capacity)
			return 0;
		if (nr >= u32(load_once(sysctl_nr_open)))
			return -EMFILE;
		// One task grows the table at a time. The others sleep without the lock and then start
		// over, as the finished growth may have failed or still be too small for their number.
		if (t->resizing) {
			spin_unlock(&t->lock);
			wait_event(t->resize_wait, !load_once(t->resizing));
			spin_lock(&t->lock);
			continue;
		}
		t->resizing = 1;
		spin_unlock(&t->lock);
		fd_slot_table *s = fd_slot_table_alloc(nr + 1);
		if (!is_error_ptr(s) && atomic_read(&t->users) > 1)
			synchronize_rcu();
		// The allocation may sleep, so it ran without the spinlock. The failure path must also
		// clear the flag and wake the waiters, or they would sleep on.
		spin_lock(&t->lock);
		if (is_error_ptr(s)) {
			t->resizing = 0;
			wake_up_all(&t->resize_wait);
			return int(ptr_error(s));
		}
		fd_slot_table *old = t->slots;
		// While resizing is set, other callers wait above instead of replacing t->slots, so the
		// capacity seen before unlocking still holds.
		BUG_ON(nr < old->capacity || s->capacity < old->capacity);
		slot_table_fill(s, old, old->capacity);
		// Published after the fill, so a lock-free reader that follows the new pointer finds the
		// copied slots.
		store_once(t->slots, s);
		// The first slot table is part of t and is not freed on its own; a grown one may still be
		// in use by lookups, hence the grace period.
		if (old != &t->first_slots)
			call_rcu(&old->rcu, slot_table_free_rcu);
		t->resizing = 0;
		wake_up_all(&t->resize_wait);
	}
}

/* The lowest free number at or above fd, or the capacity. */
u32 find_next_free(const fd_slot_table *s, u32 fd)
{
	u32 words = s->capacity / BITS_PER_WORD;
	u32 w = fd / BITS_PER_WORD;
	// Numbers below fd in its word are treated as taken. With 0..2 open and fd 1, the word is
	// 0b111, and the lowest zero gives 3. fd must be below the capacity, or this reads past the
	// bitmap.
	u32 bits = s->open_bits[w] | (bit_of(fd) - 1);
	if (bits != ~0u)
		return w * BITS_PER_WORD + u32(__builtin_ctz(~bits));
	for (u32 n = w + 1; n < words; n++) {
		if (s->full_bits[n / BITS_PER_WORD] & bit_of(n))
			continue;
		return n * BITS_PER_WORD + u32(__builtin_ctz(~s->open_bits[n]));
	}
	return s->capacity;
}

// Reserves the lowest free number in start..end-1 and returns it, or a negative error. The slot
// stays null until fd_install, or until put_unused_fd gives the number back.
int fd_alloc_range(fd_table *t, u32 start, u32 end, u32 flags)
{
	spin_lock(&t->lock);
	u32 fd;
	for (;;) {
		// No number below next_free is free, so the search can skip them.
		fd = start > t->next_free ? start : t->next_free;
		fd_slot_table *s = t->slots;
		if (fd < s->capacity)
			fd = find_next_free(s, fd);
		// Tested before any growth, so a number beyond the caller's limit does not enlarge the
		// table.
		if (fd >= end) {
			spin_unlock(&t->lock);
			return -EMFILE;
		}
		if (fd < s->capacity)
			break;
		// Success does not settle fd: the lock was dropped, and another task may have taken the
		// number, so the search runs again.
		int err = fd_table_expand(t, fd);
		if (err) {
			spin_unlock(&t->lock);
			return err;
		}
	}
	// The hint moves only if the search began at it. With next_free 4 and start 10, taking 10
	// leaves it at 4, because 4 is still free.
	if (start <= t->next_free)
		t->next_free = fd + 1;
	fd_slot_table *s = t->slots;
	slot_mark_open(s, fd);
	// Set in both directions, since closing a number leaves its old close-on-exec bit behind.
	slot_set_cloexec(s, fd, flags & OPEN_CLOEXEC);
	spin_unlock(&t->lock);
	return int(fd);
}

void fd_release_number(fd_table *t, u32 fd) REQUIRES(t->lock)
{
	slot_mark_free(t->slots, fd);
	// Lowering the hint keeps the rule that nothing below next_free is free; without it the freed
	// number would be passed over.
	if (fd < t->next_free)
		t->next_free = fd;
}

/* Detaches the file at fd: the slot cleared, the number released; null when none. */
file *fd_close_locked(fd_table *t, u32 fd) REQUIRES(t->lock)
{
	fd_slot_table *s = t->slots;
	if (fd >= s->capacity)
		return nullptr;
	file *f = s->files[fd];
	if (!f)
		return nullptr;
	// The table's reference is not dropped here but passes to the caller, who has to close or put
	// the file.
	store_once(s->files[fd], nullptr);
	fd_release_number(t, fd);
	return f;
}

fd_table *current_files()
{
	return get_current()->files;
}

u32 open_file_limit()
{
	unsigned long lim = rlimit_current(RLIMIT_NOFILE);
	// Clamped, because a plain cast of a larger limit would keep just the low 32 bits and could
	// turn it into a tiny one.
	return lim > 0xffffffffu ? 0xffffffffu : u32(lim);
}

/* The number of slots a copy needs: the highest open number (outside the hole) + 1, rounded. */
u32 dup_size_needed(const fd_slot_table *s, const u32 *hole)
{
	// Signed 64-bit, so that the downward loops can pass 0 and end at -1, which means that nothing
	// is open.
	s64 last = -1;
	for (s64 fd = s64(s->capacity) - 1; fd >= 0; fd--) {
		if (slot_is_open(s, u32(fd))) {
			last = fd;
			break;
		}
	}
	// The hole helps only when the highest open number lies in it. With 0..39 open and a hole of
	// 8..50, the search goes on below 8 and finds 7, so 32 slots do. An open number above the hole
	// keeps the hole's slots in the copy.
	if (last >= 0 && hole && u32(last) >= hole[0] && u32(last) <= hole[1]) {
		s64 below = -1;
		for (s64 fd = s64(hole[0]) - 1; fd >= 0; fd--) {
			if (slot_is_open(s, u32(fd))) {
				below = fd;
				break;
			}
		}
		last = below;
	}
	if (last < 0)
		return FD_FIRST_SLOTS;
	// 40 gives 72 & ~31 = 64, and 31 gives 63 & ~31 = 32.
	return (u32(last) + BITS_PER_WORD) & ~(BITS_PER_WORD - 1);
}

/* Stores f (a new reference) at fd, closing what fd held, with the lock dropped: dup3's step. */
int fd_install_replacing(fd_table *t, u32 fd, file *f, u32 flags) RELEASE(t->lock)
{
	fd_slot_table *s = t->slots;
	file *old = s->files[fd];
	// Another task has reserved this number and is about to install its file there; storing f now
	// would let that install overwrite it.
	if (!old && slot_is_open(s, fd)) {
		spin_unlock(&t->lock);
		return -EBUSY;
	}
	// The slot gets its own reference before f becomes visible there; the caller's reference, if
	// it has one, is untouched.
	get_file(f);
	store_once(s->files[fd], f);
	slot_mark_open(s, fd);
	slot_set_cloexec(s, fd, flags & OPEN_CLOEXEC);
	spin_unlock(&t->lock);
	// The slot's former reference is now held here alone, so it is closed after the lock is
	// dropped.
	if (old)
		(void)filp_close(old, t);
	return 0;
}

/* dup3 without its argument checks; the old file must be open. */
long dup_to(u32 oldfd, u32 newfd, u32 flags)
{
	if (newfd >= open_file_limit())
		return -EBADF;
	fd_table *t = current_files();
	if (!t)
		return -EBADF;
	spin_lock(&t->lock);
	int err = fd_table_expand(t, newfd);
	if (err) {
		spin_unlock(&t->lock);
		return err == -EMFILE ? -EBADF : err;
	}
	fd_slot_table *s = t->slots;
	// Read after the expansion, which may have dropped the lock: oldfd could have been closed or
	// the slots moved meanwhile.
	file *f = oldfd < s->capacity ? s->files[oldfd] : nullptr;
	if (!f) {
		spin_unlock(&t->lock);
		return -EBADF;
	}
	err = fd_install_replacing(t, newfd, f, flags);
	return err ? err : long(newfd);
}

/* Closes (or marks close-on-exec) the open numbers first..last of t. */
void close_range_in(fd_table *t, u32 first, u32 last, bool cloexec)
{
	spin_lock(&t->lock);
	if (cloexec) {
		fd_slot_table *s = t->slots;
		// last may be ~0u, so the end is cut to the last slot. Unused numbers get marked too,
		// which does no harm because allocation sets the bit afresh.
		u32 end = last < s->capacity - 1 ? last : s->capacity - 1;
		for (u32 fd = first; fd <= end && fd < s->capacity; fd++)
			slot_set_cloexec(s, fd, true);
		spin_unlock(&t->lock);
		return;
	}
	// The capacity is read again on each pass, because the lock is dropped around filp_close and
	// the table may grow meanwhile.
	for (u32 fd = first; fd < t->slots->capacity && fd <= last; fd++) {
		file *f = fd_close_locked(t, fd);
		if (!f)
			continue;
		spin_unlock(&t->lock);
		(void)filp_close(f, t);
		if (resched_pending())
			schedule();
		spin_lock(&t->lock);
	}
	spin_unlock(&t->lock);
}

void fd_table_swap(task_struct *task, fd_table *t)
{
	preempt_disable();
	fd_table *old = task->files;
	task->files = t;
	preempt_enable();
	// Put after the switch, so that the task no longer points to a table whose last use may end
	// here.
	if (old)
		fd_table_put(old);
}

} // namespace

extern "C" {

// Decides what a put that left the plain range means, and returns true for the one caller that
// must release the file. That caller turns NOREF into DEAD; if the count changed in between, the
// exchange fails and the file lives on.
bool file_ref_drop_last(s32 *refs, s32 result)
{
	if (result == FILE_REF_NOREF) {
		s32 expected = FILE_REF_NOREF;
		return __atomic_compare_exchange_n(refs, &expected, FILE_REF_DEAD, false,
						   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
	}
	// Read as unsigned, the released values are the largest, so a put on a file already gone ends
	// here and is pinned at DEAD. The other results are pinned at SATURATED, and the file is not
	// released.
	if (u32(result) >= u32(FILE_REF_RELEASED)) {
		WARN_ONCE(true, "imbalanced put on file reference count");
		store_once(*refs, FILE_REF_DEAD);
	} else {
		store_once(*refs, FILE_REF_SATURATED);
	}
	return false;
}

void file_ref_inc(file *f)
{
	s32 old = __atomic_fetch_add(&f->refs, 1, __ATOMIC_RELAXED);
	WARN_ONCE(old < 0, "file_ref_inc() on a released file reference");
}

void fd_table_cache_init(void)
{
	cache_create_args args = {};
	files_cache = __kmem_cache_create_args("files_cache", sizeof(fd_table), &args,
					       SLABF_HWALIGN | SLABF_PANIC);
}

/* The record is not shared yet: its fields are set without the lock. */
fd_table *fd_table_new(void) NO_THREAD_SAFETY_ANALYSIS
{
	auto *t = static_cast<fd_table *>(kmem_cache_alloc_noprof(files_cache, GFP_KERNEL));
	if (!t)
		return nullptr;
	atomic_set(&t->users, 1);
	t->resizing = 0;
	__init_waitqueue_head(&t->resize_wait, "&newf->resize_wait", nullptr);
	spin_lock_init(&t->lock);
	t->next_free = 0;
	first_slots_init(t);
	return t;
}

// Returns an independent table with one user and its own reference to each copied file, or an
// error pointer. hole, if given, is a first..last pair whose files the caller will close anyway.
fd_table *fd_table_dup(fd_table *old, const u32 *hole)
{
	fd_table *t = fd_table_new();
	if (!t)
		return error_ptr<fd_table>(-ENOMEM);
	fd_slot_table *s = &t->first_slots;
	spin_lock(&old->lock);
	u32 size = dup_size_needed(old->slots, hole);
	// The allocation runs without the lock, so old may have gained higher numbers by the time it
	// is retaken. The size is computed again, and a table that has become too small is dropped for
	// a larger one.
	while (size > s->capacity) {
		spin_unlock(&old->lock);
		if (s != &t->first_slots)
			slot_table_free(s);
		s = fd_slot_table_alloc(size);
		if (is_error_ptr(s)) {
			kmem_cache_free(files_cache, t);
			return error_ptr<fd_table>(ptr_error(s));
		}
		spin_lock(&old->lock);
		size = dup_size_needed(old->slots, hole);
	}
	fd_slot_table *from = old->slots;
	slot_table_fill(s, from, size);
	// Still under old's lock, so no file can be closed there before its reference is taken. A
	// reserved number has no file to copy, and its installer will fill old's slot, so the copy
	// frees it.
	for (u32 fd = 0; fd < size; fd++) {
		file *f = s->files[fd];
		if (f)
			get_file(f);
		else if (slot_is_open(s, fd))
			slot_mark_free(s, fd);
	}
	spin_unlock(&old->lock);
	t->slots = s;
	return t;
}

fd_table *fd_table_get(fd_table *t)
{
	atomic_inc(&t->users);
	return t;
}

void fd_table_put(fd_table *t)
{
	// The last user goes on without the lock, closing the files and then freeing the slots and the
	// record.
	if (!atomic_dec_and_test(&t->users))
		return;
	fd_slot_table *s = t->slots;
	for (u32 w = 0; w < s->capacity / BITS_PER_WORD; w++) {
		u32 bits = s->open_bits[w];
		while (bits) {
			u32 fd = w * BITS_PER_WORD + u32(__builtin_ctz(bits));
			// Clears the lowest set bit: 0b1100 becomes 0b1000, so each open number is visited
			// once.
			bits &= bits - 1;
			file *f = s->files[fd];
			if (f) {
				s->files[fd] = nullptr;
				(void)filp_close(f, t);
			}
		}
	}
	if (s != &t->first_slots)
		slot_table_free(s);
	kmem_cache_free(files_cache, t);
}

void task_files_exit(task_struct *task)
{
	fd_table_swap(task, nullptr);
}

void fd_table_close_on_exec(fd_table *t)
{
	spin_lock(&t->lock);
	for (u32 w = 0; w < t->slots->capacity / BITS_PER_WORD; w++) {
		// Read again for each word, since closing a file drops the lock and a growth may replace
		// the slot table.
		fd_slot_table *s = t->slots;
		u32 bits = s->close_on_exec[w];
		if (!bits)
			continue;
		// The word is cleared first and the loop works on its copy, so marks set while the lock is
		// dropped are kept.
		s->close_on_exec[w] = 0;
		while (bits) {
			u32 fd = w * BITS_PER_WORD + u32(__builtin_ctz(bits));
			bits &= bits - 1;
			file *f = fd_close_locked(t, fd);
			if (!f)
				continue;
			spin_unlock(&t->lock);
			(void)filp_close(f, t);
			spin_lock(&t->lock);
		}
	}
	spin_unlock(&t->lock);
}

int fd_table_copy_for_fork(task_struct *task, u64 clone_flags)
{
	fd_table *mine = get_current()->files;
	// Cleared first, so a failed copy leaves the task with no table instead of one it holds no
	// reference to.
	task->files = nullptr;
	if (!mine)
		return 0;
	if (clone_flags & 0x400) {
		task->files = fd_table_get(mine);
		return 0;
	}
	fd_table *copy = fd_table_dup(mine, nullptr);
	if (is_error_ptr(copy))
		return int(ptr_error(copy));
	task->files = copy;
	return 0;
}

// Calls back for each open file from start until a nonzero result, which is returned. The callback
// runs under the table's spinlock, so it must neither sleep nor call anything that takes this
// lock.
int fd_table_iterate(fd_table *t, u32 start, int (*callback)(const void *data, file *f, u32 fd),
		     const void *data)
{
	int res = 0;
	spin_lock(&t->lock);
	for (u32 fd = start; fd < t->slots->capacity && !res; fd++) {
		file *f = t->slots->files[fd];
		if (f)
			res = callback(data, f, fd);
	}
	spin_unlock(&t->lock);
	return res;
}

int get_unused_fd_flags(u32 flags)
{
	fd_table *t = current_files();
	if (!t)
		return -EMFILE;
	return fd_alloc_range(t, 0, open_file_limit(), flags);
}

// For a number reserved but never installed: the slot is not touched, so a file stored there would
// be left behind.
void put_unused_fd(u32 fd)
{
	fd_table *t = current_files();
	spin_lock(&t->lock);
	fd_release_number(t, fd);
	spin_unlock(&t->lock);
}

void fd_install(u32 fd, file *f)
{
	if (f->mode & FM_BACKING) {
		WARN_ON_ONCE(true);
		return;
	}
	fd_table *t = current_files();
	// A growth copies the slots under the lock. Storing under it puts the file either into the old
	// table before the copy or into the new one after it.
	if (load_once(t->resizing)) {
		spin_lock(&t->lock);
		store_once(t->slots->files[fd], f);
		spin_unlock(&t->lock);
		return;
	}
	store_once(load_once(t->slots)->files[fd], f);
}

int close_fd(u32 fd)
{
	fd_table *t = current_files();
	if (!t)
		return -EBADF;
	spin_lock(&t->lock);
	file *f = fd_close_locked(t, fd);
	spin_unlock(&t->lock);
	if (!f)
		return -EBADF;
	return filp_close(f, t);
}

// Unlike close_fd, this does not call filp_close: the caller receives the table's reference, or
// null when the number has no file.
file *fd_take_file(u32 fd)
{
	fd_table *t = current_files();
	spin_lock(&t->lock);
	file *f = fd_close_locked(t, fd);
	spin_unlock(&t->lock);
	return f;
}

void fd_set_cloexec(u32 fd, bool on)
{
	fd_table *t = current_files();
	spin_lock(&t->lock);
	if (fd < t->slots->capacity)
		slot_set_cloexec(t->slots, fd, on);
	spin_unlock(&t->lock);
}

bool fd_get_cloexec(u32 fd)
{
	fd_table *t = current_files();
	spin_lock(&t->lock);
	bool on =
	    fd < t->slots->capacity && (t->slots->close_on_exec[fd / BITS_PER_WORD] & bit_of(fd));
	spin_unlock(&t->lock);
	return on;
}

// The table takes its own reference to f and the caller keeps its own. A null f closes the number,
// and success is 0, not the number.
int fd_replace(u32 fd, file *f, u32 flags)
{
	if (!f)
		return close_fd(fd);
	if (fd >= open_file_limit())
		return -EBADF;
	fd_table *t = current_files();
	spin_lock(&t->lock);
	int err = fd_table_expand(t, fd);
	if (err) {
		spin_unlock(&t->lock);
		return err;
	}
	return fd_install_replacing(t, fd, f, flags);
}

int fd_receive(file *f, int *user_fd, u32 flags)
{
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	if (is_error_or_null(f)) {
		put_unused_fd(u32(fd));
		return f ? int(ptr_error(f)) : -ENOMEM;
	}
	// This reference is for the table; the caller still owns the one it came with.
	get_file(f);
	// The number is copied out before the install, because until then a failure can be undone
	// without other threads having seen the file.
	if (user_fd && _copy_to_user(user_fd, &fd, sizeof(fd))) {
		put_unused_fd(u32(fd));
		fput(f);
		return -EFAULT;
	}
	/* A socket passed on belongs to its receiver from now on. */
	sock_file_received(f);
	fd_install(u32(fd), f);
	return fd;
}

} // extern "C"

namespace
{

/* The lookup that raced a close or a table growth: tried again from the table. */
[[gnu::noinline]] file *fget_rcu_again(fd_table *t, u32 fd)
{
	for (;;) {
		fd_slot_table *s = load_once(t->slots);
		u32 cap = s->capacity;
		if (fd >= cap)
			return nullptr;
		/*
		 * Clamped so that a mispredicted bound check reads nothing beyond
		 * the array: the mask is all ones below the capacity, else zero
		 * (capacities under the ceiling need not be powers of two).
		 */
		u32 inside = -u32(fd < cap);
		file *f = file_get_rcu(&s->files[fd & inside]);
		// A slot of a replaced table may be out of date, so a file found there counts only if the
		// table is still current.
		if (!f || load_once(t->slots) == s)
			return f;
		fput(f);
	}
}

/*
 * What a race left of the first try: a reference taken is dropped again,
 * and a slot still naming a released file has no file.
 */
[[gnu::noinline]] file *fget_rcu_recover(fd_table *t, u32 fd, file *const *slot, file *f, bool got)
{
	if (got)
		fput(f);
	else if (load_once(*slot) == f)
		return nullptr;
	return fget_rcu_again(t, fd);
}

} // namespace

extern "C" {

/*
 * The first try inline and without calls, so that the common lookup keeps
 * its values in scratch registers; a race goes out of line.
 */
file *fd_table_fget_rcu(fd_table *t, u32 fd, u32 mask)
{
	rcu_read_lock();
	file *f = nullptr;
	fd_slot_table *s = load_once(t->slots);
	u32 cap = s->capacity;
	if (fd < cap) {
		u32 inside = -u32(fd < cap); /* as in fget_rcu_again */
		file *const *slot = &s->files[fd & inside];
		f = load_once(*slot);
		if (f) {
			// The file may be released, and its record reused, between the load and this get.
			// Reading slot and table again shows whether the reference belongs to the file fd
			// names now.
			bool got = file_ref_get(f);
			if (unlikely(!got || load_once(*slot) != f || load_once(t->slots) != s))
				f = fget_rcu_recover(t, fd, slot, f, got);
		}
	}
	rcu_read_unlock();
	// Runs after the read section, which is enough because the reference now keeps f alive.
	if (f && (f->mode & mask)) {
		fput(f);
		return nullptr;
	}
	return f;
}

file *file_get_rcu(file *const *slot)
{
	for (;;) {
		file *f = load_once(*slot);
		if (!f)
			return nullptr;
		if (!file_ref_get(f)) {
			/* Released meanwhile: the slot is cleared or reused; read it again. */
			if (load_once(*slot) == f)
				return nullptr;
			continue;
		}
		if (load_once(*slot) == f)
			return f;
		fput(f);
	}
}

file *fget(u32 fd)
{
	fd_table *t = current_files();
	return t ? fd_table_fget_rcu(t, fd, FM_PATH_ONLY) : nullptr;
}

file *fget_raw(u32 fd)
{
	fd_table *t = current_files();
	return t ? fd_table_fget_rcu(t, fd, 0) : nullptr;
}

file *task_file_get(task_struct *task, u32 fd)
{
	preempt_disable();
	fd_table *t = task->files;
	file *f = t ? fd_table_fget_rcu(t, fd, 0) : nullptr;
	preempt_enable();
	return f;
}

// Finds the first open file at or above *fd and stores its number there. The caller must add one
// before the next call, or it gets the same file again. When nothing is found, *fd is unchanged.
file *task_next_file(task_struct *task, u32 *fd)
{
	preempt_disable();
	fd_table *t = task->files;
	file *f = nullptr;
	if (t) {
		for (u32 n = *fd; n < load_once(t->slots)->capacity; n++) {
			f = fd_table_fget_rcu(t, n, 0);
			if (f) {
				*fd = n;
				break;
			}
		}
	}
	preempt_enable();
	return f;
}

fd_ref fd_get_shared(fd_table *t, u32 fd, u32 mask)
{
	file *f = fd_table_fget_rcu(t, fd, mask);
	// The flag shares the word with the pointer and tells the release to drop the reference taken
	// here; 0 means no file.
	return f ? reinterpret_cast<fd_ref>(f) | FD_REF_COUNTED : 0;
}

/* The lock taken here is released by fd_ref_release_pos as the word's bit says. */
fd_ref fdget_pos(u32 fd) NO_THREAD_SAFETY_ANALYSIS
{
	fd_ref r = fdget(fd);
	file *f = fd_ref_file(r);
	if (f && (f->mode & FM_POS_LOCK) &&
	    (file_ref_read(f) != 1 || (f->ops && f->ops->iterate_directory))) {
		mutex_lock(&f->position_lock);
		r |= FD_REF_POS_LOCKED;
	}
	return r;
}

bool file_seek_needs_lock(const file *f)
{
	return !(f->mode & FM_POS_LOCK) && !(f->ops && f->ops->iterate_directory);
}

long fd_dup_from(u32 fd, u32 start, u32 flags)
{
	u32 end = open_file_limit();
	if (start >= end)
		return -EINVAL;
	fd_table *t = current_files();
	if (!t)
		return -EMFILE;
	file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	// The file is held before a number is reserved, so a bad fd reserves nothing. On success the
	// lookup's reference passes to the table, so there is no fput.
	int n = fd_alloc_range(t, start, end, flags);
	if (n < 0) {
		fput(f);
		return n;
	}
	fd_install(u32(n), f);
	return n;
}

long dup_call(u32 fd)
{
	file *f = fget_raw(fd);
	if (!f)
		return -EBADF;
	int n = get_unused_fd_flags(0);
	if (n < 0) {
		fput(f);
		return n;
	}
	fd_install(u32(n), f);
	return n;
}

long dup2_call(u32 oldfd, u32 newfd)
{
	// Equal numbers change nothing, but the number must still be open; dup3_call refuses the same
	// case with -EINVAL.
	if (oldfd == newfd) {
		file *f = fget_raw(oldfd);
		if (!f)
			return -EBADF;
		fput(f);
		return long(oldfd);
	}
	return dup_to(oldfd, newfd, 0);
}

long dup3_call(u32 oldfd, u32 newfd, u32 flags)
{
	if (flags & ~OPEN_CLOEXEC)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	return dup_to(oldfd, newfd, flags);
}

long close_range_call(u32 first, u32 last, u32 flags)
{
	if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	task_struct *me = get_current();
	fd_table *t = me->files;
	if (!t)
		return 0;
	fd_table *copy = nullptr;
	// A table with a single user is already private and is changed in place.
	if ((flags & CLOSE_RANGE_UNSHARE) && atomic_read(&t->users) > 1) {
		u32 hole[2] = {first, last};
		// When marking, the files must stay open, so the whole table is copied. When closing, the
		// range can be left out of the size.
		copy = fd_table_dup(t, (flags & CLOSE_RANGE_CLOEXEC) ? nullptr : hole);
		if (is_error_ptr(copy))
			return ptr_error(copy);
		t = copy;
	}
	close_range_in(t, first, last, flags & CLOSE_RANGE_CLOEXEC);
	// The range is closed in the copy before the task switches to it, and the swap drops the
	// task's use of the shared table.
	if (copy)
		fd_table_swap(me, copy);
	return 0;
}

} // extern "C"
