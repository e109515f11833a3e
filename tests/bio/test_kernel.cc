/*
 * The bio test kernel (kimage-bio): after the start-up calls (the bio sets
 * with "bio_complete", "kblockd" and the queue slab are made by then),
 * thread 1 drives a bio-based test queue over RAM on hand-made device
 * records: a disk of 4096 sectors and a partition of it starting at 2048.
 * The queue's submit operation cuts each bio to the queue's limits and
 * leaves it to a high-resolution timer, which moves the data and ends the
 * bio in interrupt context. It prints "bio selftest: N passed, M failed"
 * and powers off. With "bio-test=bench" it times bio allocation from
 * fs_bio_set with a warm per-CPU cache beside kmalloc of the same size.
 */
#include <asm/current.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <norva/bio.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/boot_options.h>
#include <norva/bug.h>
#include <norva/completion.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/hrtimer.h>
#include <norva/mm.h>
#include <norva/percpu.h>
#include <norva/preempt.h>
#include <norva/printk.h>
#include <norva/reboot.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>
#include <norva/vmalloc.h>
#include <norva/workqueue.h>

#include "../../kernel/workqueue_internal.h"
#include "../harness/test_checks.h"

extern "C" {
// The names follow the linker's --wrap convention: calls to wait_for_initramfs arrive at the
// __wrap_ function, and the __real_ name reaches the kernel's own.
void __real_wait_for_initramfs(void);
void __wrap_wait_for_initramfs(void);
}

namespace
{

test_checks checks = {"bio selftest", true, 0, 0};

void check(const char *what, bool ok)
{
	test_check(checks, what, ok);
}

constexpr u64 DISK_SECTORS = 4096;
constexpr u64 FAILING_SECTOR = 1000; /* the medium fails reads and writes here */
constexpr u64 NESTING_SECTOR = 3000; /* a bio here makes the driver submit another */
// 120 bytes, the size bench() passes to kmalloc.
constexpr u32 BIO_OBJECT_BYTES = 72 + 48;

/* The test queue's disk: RAM behind it, bios waiting for the timer, what it saw. */
struct ram_disk {
	gendisk disk;
	blk_device whole, part;
	request_queue *q;
	u8 *ram;
	// Makes serve() fail writes. It is separate from BDEV_F_READ_ONLY, which marks a device
	// record; case_read_only sets both.
	bool medium_read_only;
	// Filled by ram_submit in task context and emptied by timer_fired in interrupt context, so it
	// is added to with interrupts off.
	bio_list waiting;
	hrtimer timer;
	/* What the driver saw and did. */
	unsigned submits, served, served_in_irq;
	// Taken after the bio was cut and remapped, so for a partition it is the sector on the whole
	// disk.
	u64 last_sector;
	u16 last_flags;
	bool in_submit, nested_sent, nested_after_return;
} rd;

/* Moves a bio's data between RAM and its segments. */
void move_data(bio *b)
{
	u8 *at = rd.ram + b->pos.sector * BLK_SECTOR_BYTES;
	// Works on copies of the position, leaving the bio's own as it was. A bio without data has
	// left == 0 and moves nothing.
	u32 idx = b->pos.seg_index, done = b->pos.seg_done, left = b->pos.bytes_left;
	while (left) {
		const bio_segment &s = b->segments[idx++];
		// Bounded by the segment and by the bio, as a cut bio may start or stop inside a segment.
		// With 32768 bytes left, starting 32768 into a 65536-byte segment, this is min(65536 -
		// 32768, 32768) = 32768.
		u32 len = min(s.len - done, left);
		u8 *mem = static_cast<u8 *>(page_address(s.page)) + s.offset + done;
		if (op_is_write(b->op_flags))
			memcpy(at, mem, len);
		else
			memcpy(mem, at, len);
		at += len;
		left -= len;
		// Only the first segment can start partway; the following ones are used from their
		// beginning.
		done = 0;
	}
}

// Picks the bio's status, moves the data only if nothing fails, and ends the bio. The bio may be
// freed by its completion routine, so the caller must not touch it afterwards.
void serve(bio *b)
{
	rd.served++;
	if (preempt_count() & PCOUNT_HARDIRQ_MASK)
		rd.served_in_irq++;
	// The end is exclusive. Of case_chain's one-sector reads at 999, 1000 and 1001, the first ends
	// at 1000 and passes, the second covers the failing sector, and the third starts beyond it.
	u64 end = bio_end_sector(b);
	blk_status st = BLK_STATUS_OK;
	if (op_is_write(b->op_flags) && rd.medium_read_only)
		st = BLK_STATUS_IOERR;
	else if (b->pos.sector <= FAILING_SECTOR && FAILING_SECTOR < end)
		st = BLK_STATUS_IOERR;
	else if (bio_op(b) == IO_OP_READ || bio_op(b) == IO_OP_WRITE)
		move_data(b);
	bio_end_with(b, st);
}

// One expiry serves all the bios that are waiting. The timer does not restart itself; the next
// ram_submit starts it again.
int timer_fired(hrtimer *)
{
	bio *b = bio_list_take(&rd.waiting);
	while (b) {
		// Read before serve(), since completion routines such as nested_done drop the bio's
		// reference.
		bio *next = b->next;
		serve(b);
		b = next;
	}
	return HRTIMER_NORESTART;
}

// Nobody waits for the nested bio, so its completion drops the reference bio_alloc gave.
void nested_done(bio *b)
{
	bio_put(b);
}

// Called once for each piece of a cut bio, so rd.submits counts pieces and not the callers'
// submissions. With a null result from the cut there is nothing left to issue.
void ram_submit(bio *b)
{
	unsigned segs;
	b = bio_cut_to_limits(b, &rd.q->limits, &segs);
	if (!b)
		return;
	rd.submits++;
	rd.last_sector = b->pos.sector;
	rd.last_flags = b->flags;
	// nested_sent lets this happen once only. If the block layer called this function again
	// directly from submit_bio, the nested bio at sector 3001 would find in_submit still true, and
	// nested_after_return would stay false.
	if (b->pos.sector == NESTING_SECTOR && !rd.nested_sent) {
		rd.nested_sent = true;
		rd.in_submit = true;
		bio *n = bio_alloc(&rd.whole, 0, IO_OP_READ, GFP_KERNEL);
		n->pos.sector = NESTING_SECTOR + 1;
		n->on_complete = nested_done;
		submit_bio(n);
		rd.in_submit = false;
	} else if (b->pos.sector == NESTING_SECTOR + 1) {
		rd.nested_after_return = !rd.in_submit;
	}
	// timer_fired takes this list in interrupt context, so an interrupt in the middle of the
	// addition could find it half linked.
	unsigned long flags = arch_local_irq_save();
	bio_list_add(&rd.waiting, b);
	arch_local_irq_restore(flags);
	// Started only after the bio is on the list, so that the expiry 20 microseconds later finds
	// it.
	hrtimer_start_range_ns(&rd.timer, 20000, 0, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
}

constexpr disk_operations ram_ops = {.submit_bio = ram_submit};

void ram_disk_set_up(void)
{
	queue_limits lim = {};
	// 64 sectors are 32 KiB; case_split counts on its 64 KiB read making exactly two pieces.
	lim.max_hw_sectors = 64;
	rd.q = blk_queue_alloc(&lim, -1);
	BUG_ON(is_error_ptr(rd.q));
	rd.ram = static_cast<u8 *>(vzalloc_noprof(DISK_SECTORS * BLK_SECTOR_BYTES));
	BUG_ON(!rd.ram);
	strcpy(rd.disk.disk_name, "tdisk0");
	rd.disk.ops = &ram_ops;
	rd.disk.queue = rd.q;
	rd.disk.whole = &rd.whole;
	rd.q->disk = &rd.disk;
	// The set that cutting a bio to the limits draws from, so it must exist before the first large
	// bio is submitted.
	BUG_ON(bioset_init(&rd.disk.split_set, 2, 0, BSF_SEGMENTS));
	blk_device *devices[] = {&rd.whole, &rd.part};
	for (blk_device *b : devices) {
		b->disk = &rd.disk;
		b->queue = rd.q;
		b->stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
		atomic_set(&b->flags, int(BDEV_F_OWN_SUBMIT));
	}
	rd.whole.nr_sectors = DISK_SECTORS;
	// The partition covers sectors 2048 to 3071 of the whole disk.
	rd.part.start_sector = 2048;
	rd.part.nr_sectors = 1024;
	// Must follow the loop above, whose atomic_set overwrites the whole flags word.
	atomic_or(1, &rd.part.flags);
	bio_list_init(&rd.waiting);
	hrtimer_setup(&rd.timer, timer_fired, CLOCK_MONOTONIC,
		      HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
}

/* A synchronous one-page I/O: the result of submit_bio_wait. */
int page_io(blk_device *dev, u32 op, u64 sector, page *p, u32 len)
{
	bio *b = bio_alloc(dev, 1, op, GFP_KERNEL);
	b->pos.sector = sector;
	(void)bio_add_page(b, p, len, 0);
	// The wait leaves the caller's reference in place, so the bio is put here, after its result
	// has been taken.
	int ret = submit_bio_wait(b);
	bio_put(b);
	return ret;
}

void case_end_of_device(page *p)
{
	unsigned before = rd.submits;
	// The read stands left of the &&, so it has finished before the counter is compared.
	check("a 1-sector read of the last sector passes",
	      page_io(&rd.whole, IO_OP_READ, DISK_SECTORS - 1, p, 512) == 0 &&
		  rd.submits == before + 1);
	check("a read of the next sector ends with status 10, never reaching the driver",
	      page_io(&rd.whole, IO_OP_READ, DISK_SECTORS, p, 512) == -EIO &&
		  rd.submits == before + 1);
	// The second operand keeps the check from passing when nothing was served at all.
	check("the driver ended the bios from its timer, in interrupt context",
	      rd.served == rd.served_in_irq && rd.served);
}

void case_partition(page *p)
{
	// The pattern goes straight into the RAM at 2048 + 5 = 2053 and the page is cleared, so only a
	// correctly remapped read can bring 0x5c into it.
	memset(rd.ram + 2053 * BLK_SECTOR_BYTES, 0x5c, BLK_SECTOR_BYTES);
	u8 *mem = static_cast<u8 *>(page_address(p));
	memset(mem, 0, BLK_SECTOR_BYTES);
	int ret = page_io(&rd.part, IO_OP_READ, 5, p, 512);
	check("a partition starting at 2048 delivers sector + 2048, marked remapped",
	      ret == 0 && rd.last_sector == 2053 && (rd.last_flags & BF_REMAPPED));
	check("the partition's read brings that sector's data", mem[0] == 0x5c && mem[511] == 0x5c);
	memset(mem, 0xa7, 4096);
	ret = page_io(&rd.whole, IO_OP_WRITE, 100, p, 4096);
	// Cleared between the write and the read, or the page's old contents would pass for data read
	// back.
	memset(mem, 0, 4096);
	int back = page_io(&rd.whole, IO_OP_READ, 100, p, 4096);
	check("a page written and read back", !ret && !back && mem[0] == 0xa7 && mem[4095] == 0xa7);
}

/* Bios completing in task context: where and in which order their routines ran. */
constexpr unsigned TASK_BIOS = 3;
// The owner numbers in the order their completions ran; task_runs is the next free slot.
unsigned task_order[TASK_BIOS], task_runs;
bool task_context_ok = true;
DEFINE_COMPLETION(task_bios_done);

void task_complete(bio *b)
{
	// Null outside a workqueue worker, which then counts as the wrong context.
	workqueue_worker *w = workqueue_current_worker();
	bool in_worker = w && w->current_pwq && !strcmp(w->current_pwq->wq->name, "bio_complete");
	// One completion in the wrong context keeps this false for good.
	task_context_ok &= !preempt_count() && in_worker;
	task_order[task_runs++] = unsigned(uintptr_t(b->owner_data));
	bio_put(b);
	if (task_runs == TASK_BIOS)
		complete(&task_bios_done);
}

void case_task_complete(void)
{
	for (unsigned i = 0; i < TASK_BIOS; i++) {
		bio *b = bio_alloc(&rd.whole, 0, IO_OP_READ, GFP_KERNEL);
		b->pos.sector = 200 + i;
		b->flags |= BF_TASK_COMPLETE;
		// Numbered from 1, so that a slot never filled, still 0, cannot pass for the first bio.
		b->owner_data = reinterpret_cast<void *>(uintptr_t(i + 1));
		b->on_complete = task_complete;
		submit_bio(b);
	}
	wait_for_completion(&task_bios_done);
	check("task-context completions ran in the \"bio_complete\" worker", task_context_ok);
	check("each after those queued before it",
	      task_order[0] == 1 && task_order[1] == 2 && task_order[2] == 3);
}

unsigned parent_runs, served_at_parent;
blk_status parent_status;
DEFINE_COMPLETION(parent_done);

// Does not put the parent; case_chain still owns it and does so after its checks.
void parent_complete(bio *b)
{
	parent_runs++;
	served_at_parent = rd.served;
	parent_status = b->status;
	complete(&parent_done);
}

/* Three one-sector reads chained to a parent; the medium fails the second's sector. */
void case_chain(page *p)
{
	bio *parent = bio_alloc(&rd.whole, 0, IO_OP_READ, GFP_KERNEL);
	parent->on_complete = parent_complete;
	bio *kids[3];
	for (unsigned i = 0; i < 3; i++) {
		kids[i] = bio_alloc(&rd.whole, 1, IO_OP_READ, GFP_KERNEL);
		kids[i]->pos.sector = FAILING_SECTOR - 1 + i;
		(void)bio_add_page(kids[i], p, 512, 0);
		bio_chain(kids[i], parent);
	}
	// Ends the parent's own share. The chained reads still hold it open, so its completion runs
	// when the last of them ends; this is why all three are chained beforehand.
	bio_endio(parent);
	unsigned served = rd.served;
	for (bio *k : kids)
		submit_bio(k);
	wait_for_completion(&parent_done);
	check("a chain of three ends the parent once, after the third",
	      parent_runs == 1 && served_at_parent == served + 3);
	// The third read succeeds after the second has failed, and must not clear the error.
	check("with the first error", parent_status == BLK_STATUS_IOERR);
	bio_put(parent);
}

void case_nesting(void)
{
	bio *b = bio_alloc(&rd.whole, 0, IO_OP_READ, GFP_KERNEL);
	b->pos.sector = NESTING_SECTOR;
	int ret = submit_bio_wait(b);
	bio_put(b);
	check("a bio submitted from inside the submit operation is issued after it returns",
	      !ret && rd.nested_sent && rd.nested_after_return);
}

void case_split(void)
{
	/* 64 KiB of four pages: the queue takes 64 sectors at a time. */
	page *big = alloc_pages(GFP_KERNEL, 4);
	BUG_ON(!big);
	bio *b = bio_alloc(&rd.whole, 1, IO_OP_READ, GFP_KERNEL);
	b->pos.sector = 512;
	(void)bio_add_page(b, big, 65536, 0);
	unsigned before = rd.submits;
	int ret = submit_bio_wait(b);
	// 65536 bytes are 128 sectors, cut into 512-575 and 576-639, so the driver sees sector 576
	// last.
	check("a 128-sector read is cut at the queue's 64 sectors and completes once",
	      !ret && rd.submits == before + 2 && rd.last_sector == 576);
	bio_put(b);
	// The 4 is an order, 2^4 = 16 pages, and must be the one given to alloc_pages.
	__free_pages(big, 4);
}

void case_cache(void)
{
	// Static to keep 300 pointers off the kernel stack. All are allocated before the first is put,
	// so none of them reuses another.
	static bio *bios[300];
	for (bio *&b : bios)
		b = bio_alloc(&rd.whole, 1, IO_OP_READ, GFP_KERNEL);
	for (bio *b : bios)
		bio_put(b);
	_printk(KERN_INFO "bio selftest: %u bios in the per-CPU cache\n",
		bioset_cached(&fs_bio_set));
	check("300 bios put in task context leave 257 in the per-CPU cache",
	      bioset_cached(&fs_bio_set) == 257);
}

// The flag on the record alone must not stop a write: both reach the driver, and the error comes
// from serve().
void case_read_only(page *p)
{
	atomic_or(int(BDEV_F_READ_ONLY), &rd.part.flags);
	rd.medium_read_only = true;
	unsigned before = rd.submits;
	int first = page_io(&rd.part, IO_OP_WRITE, 0, p, 512);
	int second = page_io(&rd.part, IO_OP_WRITE, 1, p, 512);
	check("writes to a record marked read-only are carried out, the medium ends them with 10",
	      first == -EIO && second == -EIO && rd.submits == before + 2);
	// Later writes would fail otherwise.
	rd.medium_read_only = false;
}

/* A direct read's pages found clean at completion are dirtied again by the work item. */
void case_redirty(void)
{
	// This bio is never submitted; the case calls the completion-side helpers on it directly.
	page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	BUG_ON(!pages[0] || !pages[1]);
	bio *b = bio_alloc(&rd.whole, 2, IO_OP_READ, GFP_KERNEL);
	b->flags |= BF_PINNED | BF_REFCOUNTED;
	// One reference is for the re-dirty work to drop, the other for the bio_put at the end.
	atomic_set(&b->refcount, 2);
	// Taken before the pins are added; finding the same count at the end shows that the work
	// released them.
	int refs = folio_ref_count(page_folio(pages[0]));
	for (page *pg : pages) {
		folio_ref_add(page_folio(pg), 1024); /* as a pin would */
		__bio_add_page(b, pg, 4096, 0);
	}
	bio_dirty_all_folios(b);
	// Leaves one page dirty and one clean, and a single clean page is enough to defer the bio.
	folio_clear_flag(page_folio(pages[1]), PG_dirty);
	bio_check_folios_dirty(b);
	bool deferred = atomic_read(&b->refcount) == 2 && bio_redirty_pending() == 1;
	// Bounded to 100 rounds of one tick, so work that never runs gives a failed check instead of a
	// hang.
	for (int i = 0; i < 100 && atomic_read(&b->refcount) != 1; i++) {
		// Has to be set before each schedule_timeout, which would not sleep in the running state.
		store_once(current->run_state, u32(TASK_UNINTERRUPTIBLE));
		(void)schedule_timeout(1);
	}
	check("a clean folio leaves the bio to the re-dirty work",
	      deferred && atomic_read(&b->refcount) == 1 &&
		  folio_test_flag(page_folio(pages[1]), PG_dirty) &&
		  folio_ref_count(page_folio(pages[0])) == refs);
	bio_put(b);
	for (page *pg : pages)
		__free_pages(pg, 0);
}

// Both loops free each object before taking the next, so after the warm-up they measure reuse of a
// cached object. t1 ends the first interval and starts the second.
void bench(void)
{
	constexpr unsigned ROUNDS = 4000;
	bio_put(bio_alloc(&rd.whole, 1, IO_OP_READ, GFP_KERNEL)); /* a warm cache */
	kfree(kmalloc(BIO_OBJECT_BYTES, GFP_KERNEL));
	u64 t0 = ppc_read_time_base();
	for (unsigned i = 0; i < ROUNDS; i++)
		bio_put(bio_alloc_bioset(&rd.whole, 1, IO_OP_READ, GFP_KERNEL, &fs_bio_set));
	u64 t1 = ppc_read_time_base();
	for (unsigned i = 0; i < ROUNDS; i++) {
		void *obj = kmalloc(BIO_OBJECT_BYTES, GFP_KERNEL);
		kfree(obj);
	}
	u64 t2 = ppc_read_time_base();
	_printk(KERN_INFO "bio-bench: %u rounds, bio %llu time-base ticks, kmalloc %llu\n", ROUNDS,
		(unsigned long long)(t1 - t0), (unsigned long long)(t2 - t1));
}

} // namespace

void __wrap_wait_for_initramfs(void)
{
	__real_wait_for_initramfs();
	// Also matches "bio-test=bench", which is told apart below. Without the option the boot goes
	// on as usual.
	if (!strstr(boot_command_line, "bio-test"))
		return;
	ram_disk_set_up();
	if (strstr(boot_command_line, "bio-test=bench")) {
		bench();
		reboot_power_off();
	}
	page *p = alloc_page(GFP_KERNEL);
	BUG_ON(!p);
	// The cases share rd and its counters, so most compare against a value saved beforehand. The
	// page p is reused, and the cases that check its contents fill it first.
	case_end_of_device(p);
	case_partition(p);
	case_task_complete();
	case_chain(p);
	case_nesting();
	case_split();
	case_cache();
	case_read_only(p);
	case_redirty();
	test_checks_report(checks);
	reboot_power_off();
}
