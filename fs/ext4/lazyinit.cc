/*
 * Lazy initialisation: one "ext4lazyinit" thread for all volumes first
 * prefetches each volume's block bitmaps into the buddy cache, then zeroes
 * the inode tables not yet marked zeroed, pausing after each table for the
 * wait multiplier times what the first took. Each volume has at most one
 * request; the thread exists only while requests remain.
 */
#include "ext4.h"

#include <norva/err.h>
#include <norva/freezer.h>
#include <norva/kthread.h>
#include <norva/random.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/super_freeze.h>
#include <norva/timekeeping.h>
#include <norva/timer.h>

// One volume's place in the work. In both modes next_group is the next group to look at. A timeout
// of 0 means no pause has been measured yet. The request is linked on li_info->requests and
// pointed to by the volume's li_request, and free_request undoes both.
struct ext4_li_request {
	super_block *sb;
	u32 mode;
	u32 first_not_zeroed;
	u32 next_group;
	list_head list;
	unsigned long next_sched;
	unsigned long timeout;
};

namespace
{

constexpr unsigned long LI_QUIT = 0x1, LI_RUNNING = 0x2;
/* Random start delays lie in [0, this) jiffies. */
constexpr u32 LI_START_DELAY = 5000;

// Exists from the first registration until the thread finds no request left. list_mtx guards the
// list; li_mtx guards the pointer to this structure and is taken first where both are needed.
struct li_state {
	unsigned long state;
	list_head requests;
	mutex list_mtx;
};

constinit DEFINE_MUTEX(li_mtx);
constinit li_state *li_info = nullptr;
constinit task_struct *li_task = nullptr;

// The signed difference keeps the test right when jiffies wraps: with at two below the wrap and
// now at 3, now - at is 5, so the time has come.
bool jiffies_due(unsigned long at, unsigned long now)
{
	return long(now - at) >= 0;
}

/* The request's mode-0 batch: buddies of the next mb_prefetch groups; whether it moved. */
bool prefetch_batch(super_block *sb, ext4_li_request *r)
{
	ext4_fs_info *s = EXT4_SB(sb);
	// A batch of at least one group guarantees progress. With 40 groups and a batch of 32, the
	// first call moves to 32, the second to 40, and the third returns false.
	u32 start = r->next_group, batch = s->mb_prefetch ? s->mb_prefetch : 1;
	u32 g = start;
	for (; g < s->groups_count && g - start < batch; g++) {
		ext4_group_state *grp = ext4_group_state_lookup(sb, g);
		// A failed buddy load is ignored and the cursor still moves on, so one bad group cannot
		// hold up the rest.
		if (grp && test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state))
			(void)ext4_mb_init_group_buddy(sb, g, GFP_NOFS);
	}
	r->next_group = g;
	return g > start;
}

/* Runs one step of a request: whether it has finished. */
bool run_li_request(ext4_li_request *r)
{
	super_block *sb = r->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	if (r->mode == EXT4_LI_MODE_PREFETCH) {
		// next_sched is left as it was, so the request stays due and the thread takes the next
		// batch on its next pass without sleeping.
		if (prefetch_batch(sb, r))
			return false;
		if (r->first_not_zeroed < s->groups_count && !ext4_emergency_check(sb) &&
		    !(sb->flags & SB_F_RDONLY) && (s->mount_opt & EXT4_OPT_INIT_ITABLE)) {
			r->mode = EXT4_LI_MODE_ITABLE;
			r->next_group = r->first_not_zeroed;
			return false;
		}
		return true;
	}
	u32 g = r->next_group;
	for (; g < s->groups_count; g++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (!d)
			return true;
		if (!(le16_to_cpu(d->flags) & EXT4_BG_INODE_ZEROED))
			break;
	}
	if (g >= s->groups_count)
		return true;
	u64 start = u64(ktime_get());
	// The third argument is true until a pause has been measured.
	int err = ext4_init_inode_table(sb, g, r->timeout == 0);
	if (err)
		return true;
	// Measured on the first table and then kept. Registering the volume again sets timeout to 0,
	// which makes the next table the new measure; a result of 0 is also measured again.
	if (!r->timeout)
		r->timeout = ext4_li_pause(u64(ktime_get()) - start, s->li_wait_mult);
	r->next_sched = jiffies + r->timeout;
	r->next_group = g + 1;
	return false;
}

// The caller holds list_mtx. r->sb is read before r is freed, and clearing li_request lets the
// volume register again.
void free_request(ext4_li_request *r)
{
	EXT4_SB(r->sb)->li_request = nullptr;
	list_del(&r->list);
	kfree(r);
}

void drop_all_requests()
{
	while (!list_empty(&li_info->requests))
		free_request(list_first_entry(&li_info->requests, ext4_li_request, list));
}

int lazyinit_thread(void *)
{
	(void)set_freezable();
	for (;;) {
		mutex_lock(&li_info->list_mtx);
		if (list_empty(&li_info->requests)) {
			mutex_unlock(&li_info->list_mtx);
		} else {
			unsigned long earliest = jiffies + SLEEP_FOREVER / 2;
			list_head *pos = li_info->requests.next;
			while (pos != &li_info->requests) {
				ext4_li_request *r = list_entry(pos, ext4_li_request, list);
				// The successor is read first because r may be freed at the end of this turn.
				pos = pos->next;
				bool done = false;
				if (jiffies_due(r->next_sched, jiffies)) {
					super_block *sb = r->sb;
					// Both locks are only tried, since list_mtx is held here. A volume that is
					// busy or frozen is put off by a random delay instead of stalling the others.
					if (super_trylock_shared_live(sb)) {
						if (sb_start_write_trylock(sb)) {
							// The step does disk I/O, so the list is unlocked meanwhile and other
							// volumes can register.
							mutex_unlock(&li_info->list_mtx);
							done = run_li_request(r);
							sb_end_write(sb);
							mutex_lock(&li_info->list_mtx);
							// The list may have changed during the step, so the successor saved
							// earlier is stale.
							pos = r->list.next;
						} else {
							r->next_sched =
							    jiffies +
							    get_random_u32_below(LI_START_DELAY);
						}
						up_read(&sb->umount);
					} else {
						r->next_sched =
						    jiffies + get_random_u32_below(LI_START_DELAY);
					}
				}
				if (done) {
					free_request(r);
					continue;
				}
				if (long(r->next_sched - earliest) < 0)
					earliest = r->next_sched;
			}
			mutex_unlock(&li_info->list_mtx);
			// This unlocked look is just a hint; check_exit tests the list again under both
			// mutexes.
			if (list_empty(&li_info->requests))
				goto check_exit;
			if (!jiffies_due(earliest, jiffies))
				(void)schedule_timeout_interruptible(long(earliest - jiffies));
			if (kthread_should_stop()) {
				mutex_lock(&li_info->list_mtx);
				drop_all_requests();
				mutex_unlock(&li_info->list_mtx);
				goto check_exit;
			}
			continue;
		}
	check_exit:
		// Holding li_mtx shuts out registration. A request added before this point keeps the
		// thread alive; one added after it finds li_info null and starts a new thread.
		mutex_lock(&li_mtx);
		mutex_lock(&li_info->list_mtx);
		if (!list_empty(&li_info->requests)) {
			mutex_unlock(&li_info->list_mtx);
			mutex_unlock(&li_mtx);
			continue;
		}
		mutex_unlock(&li_info->list_mtx);
		kfree(li_info);
		li_info = nullptr;
		li_task = nullptr;
		mutex_unlock(&li_mtx);
		return 0;
	}
}

} // namespace

extern "C" {

// A first table of 3 ms with a multiplier of 10 gives a pause of 30 ms, converted to jiffies.
unsigned long ext4_li_pause(u64 first_table_ns, u32 wait_mult)
{
	return nsecs_to_jiffies(first_table_ns * wait_mult);
}

// The group count stands for "nothing to zero": it is returned when descriptor checksums are off
// or when no readable descriptor lacks the zeroed flag.
u32 ext4_first_not_zeroed(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	if (!ext4_group_desc_csum_enabled(s))
		return s->groups_count;
	for (u32 g = 0; g < s->groups_count; g++) {
		ext4_disk_group_desc *d = ext4_get_group_desc(sb, g, nullptr);
		if (d && !(le16_to_cpu(d->flags) & EXT4_BG_INODE_ZEROED))
			return g;
	}
	return s->groups_count;
}

int ext4_register_li_request(super_block *sb, u32 first_not_zeroed)
{
	ext4_fs_info *s = EXT4_SB(sb);
	int err = 0;
	mutex_lock(&li_mtx);
	if (s->li_request) {
		s->li_request->timeout = 0;
		goto out;
	}
	if (ext4_emergency_check(sb) || (sb->flags & SB_F_RDONLY))
		goto out;
	// Without prefetch, a request is worth making only if zeroing is enabled and some table still
	// needs it.
	if ((s->mount_opt & EXT4_OPT_NO_PREFETCH_BMAP) &&
	    (!(s->mount_opt & EXT4_OPT_INIT_ITABLE) || first_not_zeroed >= s->groups_count))
		goto out;
	{
		auto *r =
		    static_cast<ext4_li_request *>(kzalloc(sizeof(ext4_li_request), GFP_KERNEL));
		if (!r) {
			err = -ENOMEM;
			goto out;
		}
		r->sb = sb;
		r->first_not_zeroed = first_not_zeroed;
		if (s->mount_opt & EXT4_OPT_NO_PREFETCH_BMAP) {
			r->mode = EXT4_LI_MODE_ITABLE;
			r->next_group = first_not_zeroed;
		} else {
			r->mode = EXT4_LI_MODE_PREFETCH;
			r->next_group = 0;
		}
		r->next_sched = jiffies + get_random_u32_below(LI_START_DELAY);
		if (!li_info) {
			li_info = static_cast<li_state *>(kzalloc(sizeof(li_state), GFP_KERNEL));
			if (!li_info) {
				kfree(r);
				err = -ENOMEM;
				goto out;
			}
			li_info->state = LI_QUIT;
			INIT_LIST_HEAD(&li_info->requests);
			mutex_init_generic(&li_info->list_mtx);
		}
		mutex_lock(&li_info->list_mtx);
		list_add(&r->list, &li_info->requests);
		s->li_request = r;
		mutex_unlock(&li_info->list_mtx);
		// A running thread is not woken; it meets the new request on its next pass over the list.
		if (!(li_info->state & LI_RUNNING)) {
			task_struct *t =
			    kthread_create_on_node(lazyinit_thread, nullptr, -1, "ext4lazyinit");
			if (is_error_ptr(t)) {
				err = int(ptr_error(t));
				// With no thread to serve it, the request is dropped, which also clears
				// li_request, and li_info returns to null so that a later mount can try again.
				mutex_lock(&li_info->list_mtx);
				drop_all_requests();
				mutex_unlock(&li_info->list_mtx);
				kfree(li_info);
				li_info = nullptr;
				printk(KERN_CRIT "EXT4-fs: error %d creating inode table "
						 "initialization thread\n",
				       err);
				goto out;
			}
			li_task = t;
			li_info->state |= LI_RUNNING;
			// li_mtx is still held, so the new thread cannot pass its exit check and clear li_task
			// before this function is done.
			wake_up_process(t);
			task_put(t);
		}
	}
out:
	mutex_unlock(&li_mtx);
	return err;
}

// Does nothing for a volume without a request. If this empties the list, the thread notices on its
// next pass and ends itself.
void ext4_remove_li_request(super_block *sb)
{
	ext4_fs_info *s = EXT4_SB(sb);
	mutex_lock(&li_mtx);
	/* A request is always on the list of the existing state. */
	if (s->li_request) {
		mutex_lock(&li_info->list_mtx);
		free_request(s->li_request);
		mutex_unlock(&li_info->list_mtx);
	}
	mutex_unlock(&li_mtx);
}
}
