/*
 * Bio submission and request queues: the status codes, the queue objects
 * with their usage counter, entering a queue, the checks every bio passes
 * before it reaches its device, and the recursion guard that turns nested
 * submissions into one ordered loop.
 */
#include <asm/current.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/jiffies.h>
#include <norva/panic.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/ratelimit.h>
#include <norva/ioprio.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmstat.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

namespace
{

struct status_entry {
	const char *name;
	int err;
	const char *text;
};

constexpr status_entry status_table[BLK_STATUS_LAST + 1] = {
    {"OK", 0, ""},
    {"NOTSUPP", -EOPNOTSUPP, "operation not supported"},
    {"TIMEOUT", -ETIMEDOUT, "timeout"},
    {"NOSPC", -ENOSPC, "critical space allocation"},
    {"TRANSPORT", -ENOLINK, "recoverable transport"},
    {"TARGET", -EREMOTEIO, "critical target"},
    {"RESV_CONFLICT", -EBADE, "reservation conflict"},
    {"MEDIUM", -ENODATA, "critical medium"},
    {"PROTECTION", -EILSEQ, "protection"},
    {"RESOURCE", -ENOMEM, "kernel resource"},
    {"IOERR", -EIO, "I/O"},
    {"DM_REQUEUE", -EREMCHG, "dm internal retry"},
    {"AGAIN", -EAGAIN, "nonblocking retry"},
    {"DEV_RESOURCE", -EBUSY, "device resource"},
    {"ZONE_OPEN_RESOURCE", -ETOOMANYREFS, "open zones exceeded"},
    {"ZONE_ACTIVE_RESOURCE", -EOVERFLOW, "active zones exceeded"},
    {"OFFLINE", -ENODEV, "device offline"},
    {"DURATION_LIMIT", -ETIME, "duration limit exceeded"},
    {nullptr, 0, nullptr},
    {"INVAL", -EINVAL, "invalid"},
};

/* The printed names of the operations (codes without a name print "UNKNOWN"). */
struct op_name_table {
	const char *name[IO_OP_COUNT] = {};
	constexpr op_name_table()
	{
		name[IO_OP_READ] = "READ";
		name[IO_OP_WRITE] = "WRITE";
		name[IO_OP_FLUSH] = "FLUSH";
		name[IO_OP_DISCARD] = "DISCARD";
		name[IO_OP_SECURE_ERASE] = "SECURE_ERASE";
		name[IO_OP_ZONE_APPEND] = "ZONE_APPEND";
		name[IO_OP_WRITE_ZEROES] = "WRITE_ZEROES";
		name[IO_OP_ZONE_OPEN] = "ZONE_OPEN";
		name[IO_OP_ZONE_CLOSE] = "ZONE_CLOSE";
		name[IO_OP_ZONE_FINISH] = "ZONE_FINISH";
		name[IO_OP_ZONE_RESET] = "ZONE_RESET";
		name[IO_OP_ZONE_RESET_ALL] = "ZONE_RESET_ALL";
		name[IO_OP_DRV_IN] = "DRV_IN";
		name[IO_OP_DRV_OUT] = "DRV_OUT";
	}
};
constexpr op_name_table op_names;

constinit DEFINE_IDA(queue_ida);
kmem_cache *request_queue_cache;
workqueue *kblockd_wq;
constinit DEFINE_RATELIMIT_STATE(beyond_end_ratelimit, 5 * HZ, 10);

/* The last usage count of a killed counter is gone: freeze waiters look again. */
void usage_released(percpu_ref *ref)
{
	request_queue *q = record_of(ref, request_queue, usage);
	wake_up_all(&q->mq_freeze_wq);
}

void expiry_timer_fired(timer_list *t)
{
	request_queue *q = record_of(t, request_queue, expiry_timer);
	(void)kblockd_queue_work(&q->expiry_work);
}

/* A bio-based queue has no requests to time out; the multi-queue layer brings its own. */
void expiry_work_nothing(work_item *) {}

void queue_free_rcu(rcu_callback *head)
{
	request_queue *q = record_of(head, request_queue, rcu);
	percpu_ref_release_storage(&q->usage);
	kmem_cache_free(request_queue_cache, q);
}

/*
 * Power management admits a caller while the queue has no power-managed
 * device, no count asks for power-management requests only, or the caller
 * is one whose device is awake. Otherwise the device is asked to resume
 * (asynchronously), and the caller waits for the queue to open again.
 */
bool pm_admits(request_queue *q, bool pm)
{
	if (!q->pm_device || !atomic_read(&q->pm_only_count) ||
	    (pm && q->pm_status != QUEUE_PM_SUSPENDED))
		return true;
	(void)pm_runtime_resume_with_flags(q->pm_device, PM_RT_ASYNC);
	return false;
}

bool queue_try_enter(request_queue *q, bool pm)
{
	if (!percpu_ref_tryget_live(&q->usage))
		return false;
	if (atomic_read(&q->pm_only_count) && (!pm || q->pm_status == QUEUE_PM_SUSPENDED)) {
		percpu_ref_put(&q->usage);
		return false;
	}
	return true;
}

bool bio_disk_dead(const bio *b)
{
	return disk_state_test(b->device->disk, DISK_ST_DEAD);
}

bool beyond_end(bio *b, blk_device *bdev)
{
	u32 nr = bio_sectors(b);
	u64 size = bdev_nr_sectors(bdev);
	if (nr <= size && b->pos.sector <= size - nr)
		return false;
	if (size && __ratelimit(&beyond_end_ratelimit))
		_printk(KERN_INFO "%s: attempt to access beyond end of device\n"
				  "%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
			current->comm, bdev, int(b->op_flags), (unsigned long long)b->pos.sector,
			nr, (unsigned long long)size);
	return true;
}

bool atomic_write_fits(const bio *b, const queue_limits *lim)
{
	u32 size = b->pos.bytes_left;
	return size <= lim->atomic_write_unit_max && lim->atomic_write_unit_min &&
	       !(size % lim->atomic_write_unit_min);
}

/* The status a bio's operation ends with at once, or OK when it goes on. */
blk_status op_check(const bio *b, const queue_limits *lim)
{
	switch (bio_op(b)) {
	case IO_OP_READ:
		return BLK_STATUS_OK;
	case IO_OP_WRITE:
		if ((b->op_flags & IOF_ATOMIC) && !atomic_write_fits(b, lim))
			return BLK_STATUS_INVAL;
		return BLK_STATUS_OK;
	case IO_OP_DISCARD:
		return lim->max_discard_sectors ? BLK_STATUS_OK : BLK_STATUS_NOTSUPP;
	case IO_OP_SECURE_ERASE:
		return lim->max_secure_erase_sectors ? BLK_STATUS_OK : BLK_STATUS_NOTSUPP;
	case IO_OP_WRITE_ZEROES:
		return lim->max_write_zeroes_sectors ? BLK_STATUS_OK : BLK_STATUS_NOTSUPP;
	case IO_OP_ZONE_OPEN:
	case IO_OP_ZONE_CLOSE:
	case IO_OP_ZONE_FINISH:
	case IO_OP_ZONE_RESET:
		return BLK_STATUS_IOERR;
	default:
		return BLK_STATUS_NOTSUPP;
	}
}

/* One bio to its device: the multi-queue layer, or the disk's own submit operation. */
__always_inline void device_submit(bio *b)
{
	blk_device *bdev = b->device;
	if (!bdev_flag_test(bdev, BDEV_F_OWN_SUBMIT)) {
		blk_mq_bio_submit(b);
		return;
	}
	request_queue *q = bdev_get_queue(bdev);
	if (bio_enter_queue(b))
		return;
	if ((b->op_flags & IOF_POLLED) && !(q->limits.features & QFEAT_POLL))
		bio_end_with(b, BLK_STATUS_NOTSUPP);
	else
		bdev->disk->ops->submit_bio(b);
	blk_exit_queue(q);
}

/*
 * A bio-based device may submit bios to lower devices from its submit
 * operation: those run first, then further bios of the same queue, then
 * what was queued before, one level of stack whatever the depth.
 */
void submit_loop_bio_based(bio *b, bio_list lists[2])
{
	do {
		request_queue *q = bdev_get_queue(b->device);
		lists[1] = lists[0];
		bio_list_init(&lists[0]);
		device_submit(b);
		bio_list lower, same;
		bio_list_init(&lower);
		bio_list_init(&same);
		while (bio *x = bio_list_pop(&lists[0]))
			bio_list_add(bdev_get_queue(x->device) == q ? &same : &lower, x);
		lists[0] = lower;
		bio_list_merge(&lists[0], &same);
		bio_list_merge(&lists[0], &lists[1]);
		bio_list_init(&lists[1]);
	} while ((b = bio_list_pop(&lists[0])));
}

} // namespace

extern "C" {

blk_status errno_to_blk_status(int err)
{
	for (unsigned i = 0; i <= BLK_STATUS_LAST; i++)
		if (status_table[i].name && status_table[i].err == err)
			return blk_status(i);
	return BLK_STATUS_IOERR;
}

int blk_status_to_errno(blk_status status)
{
	if (WARN_ON_ONCE(status > BLK_STATUS_LAST))
		return -EIO;
	return status_table[status].err;
}

const char *blk_status_to_text(blk_status status)
{
	if (WARN_ON_ONCE(status > BLK_STATUS_LAST) || !status_table[status].text)
		return "<null>";
	return status_table[status].text;
}

const char *blk_op_name(u32 op)
{
	if (op >= IO_OP_COUNT || !op_names.name[op])
		return "UNKNOWN";
	return op_names.name[op];
}

request_queue *blk_queue_alloc(queue_limits *lim, int node)
{
	queue_limits none = {};
	if (!lim)
		lim = &none;
	auto *q = static_cast<request_queue *>(kmem_cache_zalloc(request_queue_cache, GFP_KERNEL));
	if (!q)
		return error_ptr<request_queue>(-ENOMEM);
	int err = ida_alloc(&queue_ida, GFP_KERNEL);
	if (err < 0)
		goto free_queue;
	q->id = u32(err);
	err = -ENOMEM;
	q->stat_callbacks =
	    static_cast<blk_queue_stats *>(kzalloc(sizeof(blk_queue_stats), GFP_KERNEL));
	if (!q->stat_callbacks)
		goto free_id;
	INIT_LIST_HEAD(&q->stat_callbacks->callbacks);
	spin_lock_init(&q->stat_callbacks->lock);
	err = queue_limits_set_defaults(lim);
	if (err)
		goto free_stats;
	q->limits = *lim;
	q->node = node;
	timer_setup(&q->expiry_timer, expiry_timer_fired, 0);
	work_init(&q->expiry_work, expiry_work_nothing);
	INIT_LIST_HEAD(&q->io_context_list);
	INIT_LIST_HEAD(&q->requeued_requests);
	INIT_LIST_HEAD(&q->flush_requeue_list);
	INIT_LIST_HEAD(&q->spare_hw_queues);
	INIT_LIST_HEAD(&q->tag_pool_link);
	spin_lock_init(&q->requeue_lock);
	refcount_set(&q->refcount, 1);
	mutex_init_generic(&q->limits_lock);
	mutex_init_generic(&q->freeze_mutex);
	mutex_init_generic(&q->elevator_lock);
	mutex_init_generic(&q->settings_mutex);
	mutex_init_generic(&q->qos_mutex);
	spin_lock_init(&q->queue_lock);
	__init_waitqueue_head(&q->mq_freeze_wq, "&q->mq_freeze_wq", nullptr);
	err = percpu_ref_setup(&q->usage, usage_released, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL);
	if (err)
		goto free_stats;
	q->nr_requests = q->async_depth = 128;
	return q;
free_stats:
	kfree(q->stat_callbacks);
free_id:
	ida_free(&queue_ida, q->id);
free_queue:
	kmem_cache_free(request_queue_cache, q);
	return error_ptr<request_queue>(err);
}

bool blk_get_queue(request_queue *q)
{
	if (blk_queue_dying(q))
		return false;
	refcount_inc(&q->refcount);
	return true;
}

void blk_put_queue(request_queue *q)
{
	if (!refcount_dec_and_test(&q->refcount))
		return;
	if (queue_is_mq(q))
		blk_mq_queue_release(q);
	kfree(q->stat_callbacks);
	q->stat_callbacks = nullptr;
	ida_free(&queue_ida, q->id);
	call_rcu(&q->rcu, queue_free_rcu);
}

void blk_queue_flag_set(unsigned bit, request_queue *q)
{
	set_bit(bit, &q->flags);
}

void blk_queue_flag_clear(unsigned bit, request_queue *q)
{
	clear_bit(bit, &q->flags);
}

int blk_enter_queue(request_queue *q, u32 flags)
{
	bool pm = flags & BLK_ENTER_PM;
	while (!queue_try_enter(q, pm)) {
		if (flags & BLK_ENTER_NOWAIT)
			return -EAGAIN;
		(void)pm_admits(q, pm);
		wait_event(q->mq_freeze_wq,
			   (!load_once(q->freeze_count) && pm_admits(q, pm)) || blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
	}
	return 0;
}

int bio_enter_queue(bio *b)
{
	request_queue *q = bdev_get_queue(b->device);
	while (!queue_try_enter(q, false)) {
		if (b->op_flags & IOF_NOWAIT) {
			if (bio_disk_dead(b)) {
				bio_end_with(b, BLK_STATUS_IOERR);
				return -ENODEV;
			}
			bio_end_with(b, BLK_STATUS_AGAIN);
			return -EAGAIN;
		}
		(void)pm_admits(q, false);
		wait_event(q->mq_freeze_wq, (!load_once(q->freeze_count) && pm_admits(q, false)) ||
						bio_disk_dead(b));
		if (bio_disk_dead(b)) {
			bio_end_with(b, BLK_STATUS_IOERR);
			return -ENODEV;
		}
	}
	return 0;
}

/* Draining also wakes the tasks waiting for a driver tag of a multi-queue queue. */
void blk_queue_drain_start(request_queue *q)
{
	blk_queue_freeze_start(q);
	if (queue_is_mq(q))
		blk_mq_wake_tag_waiters(q);
	wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_sync(request_queue *q)
{
	(void)timer_delete_sync(&q->expiry_timer);
	(void)cancel_work_sync(&q->expiry_work);
}

void rq_qos_exit(request_queue *q)
{
	mutex_lock(&q->qos_mutex);
	while (q->qos) {
		rq_qos *policy = q->qos;
		q->qos = policy->next;
		if (policy->ops->exit)
			policy->ops->exit(policy);
	}
	blk_queue_flag_clear(QF_IO_CONTROL, q);
	mutex_unlock(&q->qos_mutex);
}

void blk_pm_only_set(request_queue *q)
{
	atomic_inc(&q->pm_only_count);
}

void blk_pm_only_clear(request_queue *q)
{
	int left = atomic_dec_return(&q->pm_only_count);
	WARN_ON_ONCE(left < 0);
	if (!left)
		wake_up_all(&q->mq_freeze_wq);
}

bool kblockd_queue_work(work_item *work)
{
	return queue_work(kblockd_wq, work);
}

bool kblockd_queue_delayed(int cpu, delayed_work_item *dwork, unsigned long delay)
{
	/*
	 * An item that is not pending has no timer to cancel or move: it is
	 * queued directly, as the modification would queue it (and, like it,
	 * the answer is false). Interrupts are off between the test and the
	 * queueing.
	 */
	unsigned long flags = arch_local_irq_save();
	bool ret = false;
	if (load_once(dwork->work.data) & WORK_DATA_PENDING)
		ret = mod_delayed_work_on(cpu, kblockd_wq, dwork, delay);
	else
		(void)queue_delayed_work_on(cpu, kblockd_wq, dwork, delay);
	arch_local_irq_restore(flags);
	return ret;
}

void blk_queue_start_up(void)
{
	kblockd_wq =
	    alloc_workqueue_noprof("kblockd", WQ_MEM_RECLAIM | WQ_HIGH_PRIORITY | WQ_PERCPU, 0);
	if (!kblockd_wq)
		panic("Failed to create kblockd\n");
	cache_create_args args = {};
	request_queue_cache =
	    __kmem_cache_create_args("request_queue", sizeof(request_queue), &args, SLABF_PANIC);
}

} // extern "C"

namespace
{

/*
 * The bodies of the submission entries, inline in each: the compiler makes
 * no tail calls here, so each entry calling the next would pay a frame.
 */
__always_inline void submit_to_device(bio *b, bool at_head)
{
	task_struct *t = current;
	if (t->bio_lists) {
		if (at_head)
			bio_list_add_head(&t->bio_lists[0], b);
		else
			bio_list_add(&t->bio_lists[0], b);
		return;
	}
	bio_list lists[2];
	bio_list_init(&lists[0]);
	bio_list_init(&lists[1]);
	t->bio_lists = lists;
	if (bdev_flag_test(b->device, BDEV_F_OWN_SUBMIT)) {
		submit_loop_bio_based(b, lists);
	} else {
		do
			device_submit(b);
		while ((b = bio_list_pop(&lists[0])));
	}
	t->bio_lists = nullptr;
}

/* The checks every bio passes before its device; then on to it. */
__always_inline void submit_checked(bio *b)
{
	blk_device *bdev = b->device;
	const queue_limits *lim = &bdev_get_queue(bdev)->limits;
	if ((b->op_flags & IOF_NOWAIT) && !(lim->features & QFEAT_NOWAIT)) {
		bio_end_with(b, BLK_STATUS_NOTSUPP);
		return;
	}
	if (op_is_write(b->op_flags) && bdev_read_only(bdev) &&
	    !(op_is_flush_type(b->op_flags) && !bio_sectors(b)) &&
	    !(u32(atomic_fetch_or(int(BDEV_F_RO_WARNED), &bdev->flags)) & BDEV_F_RO_WARNED))
		_printk(KERN_WARNING "Trying to write to read-only block-device %pg\n", bdev);
	if (!(b->flags & BF_REMAPPED)) {
		if (bio_sectors(b) && beyond_end(b, bdev)) {
			bio_end_with(b, BLK_STATUS_IOERR);
			return;
		}
		if (bdev_is_partition(bdev)) {
			if (bio_sectors(b))
				b->pos.sector += bdev->start_sector;
			b->flags |= BF_REMAPPED;
		}
	}
	if (op_is_flush_type(b->op_flags)) {
		if (WARN_ON_ONCE(bio_op(b) != IO_OP_WRITE && bio_op(b) != IO_OP_ZONE_APPEND)) {
			bio_end_with(b, BLK_STATUS_IOERR);
			return;
		}
		if (!bdev_write_cache(bdev)) {
			b->op_flags &= ~IOF_FLUSH_TYPE;
			if (!bio_sectors(b)) {
				bio_end_with(b, BLK_STATUS_OK);
				return;
			}
		}
	}
	if (blk_status st = op_check(b, lim)) {
		bio_end_with(b, st);
		return;
	}
	submit_to_device(b, false);
}

} // namespace

extern "C" {

void submit_bio(bio *b)
{
	u32 op = bio_op(b);
	if (op == IO_OP_READ) {
		current->read_bytes += b->pos.bytes_left;
		vm_event_count(VE_PGPGIN, bio_sectors(b));
	} else if (op == IO_OP_WRITE) {
		vm_event_count(VE_PGPGOUT, bio_sectors(b));
	}
	if (!(b->priority >> 13))
		b->priority = task_io_priority(current);
	submit_checked(b);
}

void submit_bio_unaccounted(bio *b)
{
	submit_checked(b);
}

void submit_bio_unchecked(bio *b, bool at_head)
{
	submit_to_device(b, at_head);
}
}
