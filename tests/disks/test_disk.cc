/*
 * The driver of the simulator's test disk ("norva,test-disk"), linked into
 * test kernels only: one tag pool of depth 32 per disk, the command of a
 * request written to the ring with its address/length pairs in the area of
 * its tag, the doorbell rung at the last request of a batch or at commit,
 * and completions taken from the completion ring in the interrupt. Disks
 * are tda, tdb, ... on one dynamic major with 16 minors each. A disk
 * with a volatile write cache has it written back at power-off, restart
 * and suspend.
 */
#include <asm/io.h>
#include <asm/pgtable.h>
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/err.h>
#include <norva/gfp.h>
#include <norva/init.h>
#include <norva/interrupt.h>
#include <norva/mm.h>
#include <norva/platform_device.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* Registers (32-bit words). */
constexpr unsigned REG_ID = 0x00 / 4, REG_CAPACITY_HI = 0x04 / 4, REG_CAPACITY_LO = 0x08 / 4,
		   REG_BLOCK_SIZE = 0x0c / 4, REG_FEATURES = 0x10 / 4, REG_MAX_SECTORS = 0x14 / 4,
		   REG_MAX_SEGMENTS = 0x18 / 4, REG_CMD_RING = 0x20 / 4, REG_DONE_RING = 0x24 / 4,
		   REG_DOORBELL = 0x28 / 4, REG_DONE_INDEX = 0x2c / 4, REG_ACK = 0x30 / 4;
constexpr u32 DISK_ID = 0x4e44534b; /* "NDSK" */
constexpr u32 FEAT_READ_ONLY = 0x1, FEAT_WRITE_CACHE = 0x2, FEAT_FUA = 0x4, FEAT_DISCARD = 0x8,
	      FEAT_WRITE_ZEROES = 0x10;
constexpr u8 CMD_READ = 0, CMD_WRITE = 1, CMD_FLUSH = 2, CMD_DISCARD = 3, CMD_WRITE_ZEROES = 4;
constexpr u8 CMD_FLAG_FUA = 1;
// Status words that td_interrupt tells apart; any other value ends the request as an I/O error.
constexpr u32 ST_OK = 0, ST_UNSUPPORTED = 2;

// Serves as the tag count, the length of both rings and the size of the per-tag arrays, so a tag
// below SLOTS is a valid index into each of those arrays.
constexpr unsigned SLOTS = 32;
constexpr unsigned MAX_PAIRS = 32;
constexpr unsigned DISK_MINORS = 16;
constexpr unsigned GEOMETRY_HEADS = 64, GEOMETRY_SECTORS = 32;

// One ring entry as the disk reads it: big-endian and exactly 32 bytes. The assertions below pin
// the size and two offsets, so a field added or reordered carelessly breaks the build.
struct disk_command {
	u8 op;
	u8 flags;
	be16 pairs;
	be32 count;
	be64 sector;
	be32 list;
	be32 tag;
	u8 reserved[8];
};
static_assert(sizeof(disk_command) == 32);
static_assert(__builtin_offsetof(disk_command, sector) == 8);
static_assert(__builtin_offsetof(disk_command, tag) == 20);

struct disk_completion {
	be32 tag;
	be32 status;
};
static_assert(sizeof(disk_completion) == 8);

struct disk_pair {
	be32 address;
	be32 length;
};

/* The ring memory of one disk: commands, completions and each tag's pairs. */
struct disk_rings {
	disk_command commands[SLOTS];
	disk_completion done[SLOTS];
	// Fills the first page so that the pairs start on the second: 32 * (32 + 8) = 1280 bytes are
	// used, leaving 2816 of padding.
	u8 pad[4096 - SLOTS * (sizeof(disk_command) + sizeof(disk_completion))];
	disk_pair pairs[SLOTS][MAX_PAIRS];
};
static_assert(__builtin_offsetof(disk_rings, pairs) == 4096);
// Four pages. The structure needs 4096 + 32 * 32 * 8 = 12288 bytes, which is three 4 KiB pages,
// and the allocator deals in powers of two.
constexpr unsigned RINGS_ORDER = 2;
static_assert(sizeof(disk_rings) <= (PAGE_SIZE << RINGS_ORDER));

struct test_disk {
	volatile u32 *regs;
	unsigned irq;
	page *ring_pages;
	disk_rings *rings;
	u32 rings_phys;
	// This counter and the two below run freely and are reduced modulo SLOTS only to index a ring.
	// As 2^32 is a multiple of 32, the slot sequence stays unbroken when they wrap.
	u32 producer; /* written to the ring, not yet rung */
	u32 rung;
	u32 consumer; /* completions taken */
	// The request whose completion is awaited under each tag. Null makes td_interrupt ignore a
	// completion for that tag.
	blk_request *by_tag[SLOTS];
	// Carries the result from td_interrupt to td_complete, which is given only the request.
	blk_status status[SLOTS];
	scatterlist sg[SLOTS][MAX_PAIRS];
	blk_mq_tag_pool pool;
	gendisk *disk;
};

int td_major;
unsigned td_count;

u32 page_phys(page *p)
{
	return u32(page_to_pfn(p) << PAGE_SHIFT);
}

// Writes the running producer count, not a slot number, so one write announces every command
// queued since the last ring. With nothing new it leaves the register alone, so td_commit may
// follow a batch already rung.
void td_ring(test_disk *td)
{
	if (td->rung != td->producer) {
		td->rung = td->producer;
		out_be32(td->regs + REG_DOORBELL, td->rung);
	}
}

blk_status td_issue(blk_mq_hw_queue *hctx, const blk_mq_queue_args *args)
{
	auto *td = static_cast<test_disk *>(hctx->queue->driver_data);
	blk_request *rq = args->rq;
	unsigned tag = unsigned(rq->tag);
	u8 op;
	switch (rq->op_flags & IO_OP_MASK) {
	case IO_OP_READ:
		op = CMD_READ;
		break;
	case IO_OP_WRITE:
		op = CMD_WRITE;
		break;
	case IO_OP_FLUSH:
		op = CMD_FLUSH;
		break;
	case IO_OP_DISCARD:
		op = CMD_DISCARD;
		break;
	case IO_OP_WRITE_ZEROES:
		op = CMD_WRITE_ZEROES;
		break;
	// Refused before the request is started or any ring state changes, so there is nothing to
	// undo.
	default:
		return BLK_STATUS_NOTSUPP;
	}
	blk_mq_start_request(rq);
	unsigned pairs = 0;
	if (op == CMD_READ || op == CMD_WRITE) {
		scatterlist *last = nullptr;
		sg_init_table(td->sg[tag], MAX_PAIRS);
		// The pairs written below are not checked against MAX_PAIRS here; the max_segments limit
		// set in td_limits keeps the list within the tag's area.
		pairs = blk_rq_build_sg_list(rq, td->sg[tag], &last);
		for (unsigned i = 0; i < pairs; i++) {
			scatterlist *sg = &td->sg[tag][i];
			td->rings->pairs[tag][i] = {
			    cpu_to_be32(page_phys(sg_page(sg)) + sg->offset),
			    cpu_to_be32(sg->length)};
		}
	}
	// Recorded before the doorbell can ring, since the completion interrupt finds the request only
	// through this entry.
	td->by_tag[tag] = rq;
	disk_command *c = &td->rings->commands[td->producer % SLOTS];
	c->op = op;
	c->flags = (rq->op_flags & IOF_FUA) ? CMD_FLAG_FUA : 0;
	c->pairs = cpu_to_be16(u16(pairs));
	c->count = cpu_to_be32(blk_rq_sectors(rq));
	c->sector = cpu_to_be64(rq->sector);
	// Physical address of this tag's pairs: tag 3 gives rings_phys + 4096 + 3 * 32 * 8 =
	// rings_phys + 4864. It is filled in for every command; those without data carry a pair count
	// of 0.
	c->list = cpu_to_be32(td->rings_phys + u32(__builtin_offsetof(disk_rings, pairs)) +
			      tag * MAX_PAIRS * u32(sizeof(disk_pair)));
	c->tag = cpu_to_be32(tag);
	td->producer++;
	// Earlier requests of a batch stay queued without a doorbell; this one, or td_commit if the
	// batch stops short, announces them together.
	if (args->last)
		td_ring(td);
	return BLK_STATUS_OK;
}

void td_commit(blk_mq_hw_queue *hctx)
{
	td_ring(static_cast<test_disk *>(hctx->queue->driver_data));
}

void td_complete(blk_request *rq)
{
	auto *td = static_cast<test_disk *>(rq->queue->driver_data);
	blk_mq_end_request(rq, td->status[rq->tag]);
}

int td_timed_out(blk_request *rq)
{
	blk_mq_end_request(rq, BLK_STATUS_TIMEOUT);
	return 0;
}

irqreturn_t td_interrupt(int, void *cookie)
{
	auto *td = static_cast<test_disk *>(cookie);
	// Read once, so the loop has a fixed end. The test is for inequality, not order, so it still
	// holds when the count wraps from 0xffffffff to 0.
	u32 done = in_be32(td->regs + REG_DONE_INDEX);
	while (td->consumer != done) {
		const disk_completion *c = &td->rings->done[td->consumer % SLOTS];
		u32 tag = be32_to_cpu(c->tag), st = be32_to_cpu(c->status);
		td->consumer++;
		// The entry is already counted as consumed, so a tag out of range or with no request
		// waiting is skipped and still acknowledged.
		if (tag >= SLOTS || !td->by_tag[tag])
			continue;
		blk_request *rq = td->by_tag[tag];
		// Cleared before the request is completed, because completion can free the tag for a new
		// request whose entry must not be wiped.
		td->by_tag[tag] = nullptr;
		/* I/O errors and write-protected ends both fail the request. */
		td->status[tag] = st == ST_OK            ? BLK_STATUS_OK
				  : st == ST_UNSUPPORTED ? BLK_STATUS_NOTSUPP
							 : BLK_STATUS_IOERR;
		blk_mq_complete_request(rq);
	}
	// Acknowledges the entries actually taken, not whatever the disk's index has reached by now.
	out_be32(td->regs + REG_ACK, td->consumer);
	return IRQ_HANDLED;
}

int td_getgeo(gendisk *disk, hd_geometry *geo)
{
	geo->heads = GEOMETRY_HEADS;
	geo->sectors = GEOMETRY_SECTORS;
	// A cylinder is 64 * 32 = 2048 sectors, so a capacity of 204800 sectors gives 100 cylinders.
	geo->cylinders = u16(get_capacity(disk) / (GEOMETRY_HEADS * GEOMETRY_SECTORS));
	return 0;
}

constexpr blk_mq_operations td_mq_ops = {
    .issue = td_issue,
    .commit = td_commit,
    .timed_out = td_timed_out,
    .complete = td_complete,
};

constexpr disk_operations td_disk_ops = {.getgeo = td_getgeo};

/* The queue limits the registers give. */
queue_limits td_limits(volatile u32 *regs, u32 features)
{
	u32 lbs = in_be32(regs + REG_BLOCK_SIZE);
	queue_limits lim = {};
	lim.logical_block_size = lbs;
	lim.physical_block_size = lbs;
	lim.max_hw_sectors = in_be32(regs + REG_MAX_SECTORS);
	// Capped at MAX_PAIRS whatever the disk offers, since each tag has room for only that many
	// pairs and scatter-list entries.
	lim.max_segments = u16(min(in_be32(regs + REG_MAX_SEGMENTS), u32(MAX_PAIRS)));
	lim.max_segment_size = PAGE_SIZE;
	if (features & FEAT_WRITE_CACHE)
		lim.features |= QFEAT_WRITE_CACHE;
	if (features & FEAT_FUA)
		lim.features |= QFEAT_FUA;
	// Without the feature bit the discard limits stay at the zero from the initialiser;
	// write-zeroes below works the same way.
	if (features & FEAT_DISCARD) {
		lim.max_hw_discard_sectors = lim.max_hw_sectors;
		lim.discard_granularity = lbs;
	}
	if (features & FEAT_WRITE_ZEROES)
		lim.max_write_zeroes_sectors = lim.max_hw_sectors;
	return lim;
}

/* The disk of a mapped, identified test disk: 0 or an error, nothing left behind on error. */
int td_attach(platform_device *pdev, test_disk *td)
{
	volatile u32 *regs = td->regs;
	td->ring_pages = alloc_pages(GFP_KERNEL, RINGS_ORDER);
	if (!td->ring_pages)
		return -ENOMEM;
	td->rings = static_cast<disk_rings *>(page_address(td->ring_pages));
	// Cleared before the addresses reach the registers, so the disk is never pointed at old page
	// contents.
	memset(td->rings, 0, sizeof(*td->rings));
	td->rings_phys = page_phys(td->ring_pages);
	out_be32(regs + REG_CMD_RING, td->rings_phys);
	out_be32(regs + REG_DONE_RING, td->rings_phys + u32(__builtin_offsetof(disk_rings, done)));

	u32 features = in_be32(regs + REG_FEATURES);
	queue_limits lim = td_limits(regs, features);
	int err = blk_mq_tag_pool_init_single(&td->pool, &td_mq_ops, SLOTS, 0);
	if (err)
		goto free_rings;
	// The last argument becomes the queue's driver_data, from which the issue, commit and complete
	// functions recover the test_disk.
	td->disk = __blk_mq_alloc_disk(&td->pool, &lim, td);
	if (is_error_ptr(td->disk)) {
		err = int(ptr_error(td->disk));
		goto free_pool;
	}
	td->disk->major = td_major;
	// The third disk, with td_count 2, gets minors 32 to 47 and the name tdc.
	td->disk->first_minor = int(td_count * DISK_MINORS);
	td->disk->minors = DISK_MINORS;
	td->disk->ops = &td_disk_ops;
	td->disk->private_data = td;
	td->disk->disk_name[0] = 't';
	td->disk->disk_name[1] = 'd';
	td->disk->disk_name[2] = char('a' + td_count);
	td->disk->disk_name[3] = 0;
	set_capacity(td->disk,
		     u64(in_be32(regs + REG_CAPACITY_HI)) << 32 | in_be32(regs + REG_CAPACITY_LO));
	if (features & FEAT_READ_ONLY)
		set_disk_ro(td->disk, true);
	// Must precede adding the disk, which may read it at once, for instance to look for
	// partitions, and needs completions to finish.
	err = request_irq(td->irq, td_interrupt, 0, "test-disk", td);
	if (err)
		goto free_disk;
	err = device_add_disk(&pdev->dev, td->disk, nullptr);
	if (!err)
		return 0;
	(void)free_irq(td->irq, td);
// Each label undoes one step and falls through to the earlier ones. The test_disk itself and the
// register mapping belong to td_probe, which releases them.
free_disk:
	put_disk(td->disk);
free_pool:
	blk_mq_free_tag_set(&td->pool);
free_rings:
	__free_pages(td->ring_pages, RINGS_ORDER);
	return err;
}

int td_probe(platform_device *pdev)
{
	auto *regs = static_cast<volatile u32 *>(of_iomap(pdev->dev.of_node, 0));
	if (!regs)
		return -ENODEV;
	int irq = platform_get_irq_reported(pdev, 0);
	// From here each step runs only while err is 0, so every failure reaches the single clean-up
	// below.
	int err = irq < 0 ? irq : 0;
	if (!err && in_be32(regs + REG_ID) != DISK_ID) {
		pr_err("test-disk: no disk at this address\n");
		err = -ENODEV;
	}
	// Registered by the first probe that gets this far and shared by later disks. It is kept even
	// if this probe then fails.
	if (!err && !td_major) {
		int major = __register_blkdev(0, "td", nullptr);
		if (major < 0)
			err = major;
		else
			td_major = major;
	}
	test_disk *td = nullptr;
	if (!err) {
		td = static_cast<test_disk *>(kzalloc(sizeof(test_disk), GFP_KERNEL));
		if (!td)
			err = -ENOMEM;
	}
	if (!err) {
		td->regs = regs;
		td->irq = unsigned(irq);
		err = td_attach(pdev, td);
	}
	if (err) {
		// td is still null if the failure came before the allocation, which kfree accepts.
		kfree(td);
		iounmap(regs);
		return err;
	}
	// Raised only on success, so a failed probe uses up no letter or minors. Removal does not
	// lower it, so a later disk gets a fresh name.
	td_count++;
	dev_set_drvdata(&pdev->dev, td);
	return 0;
}

/*
 * The disk goes when its device is unbound: nothing is in flight once it
 * is deleted, so its interrupt, tags and rings go after it.
 */
void td_remove(platform_device *pdev)
{
	auto *td = static_cast<test_disk *>(dev_get_drvdata(&pdev->dev));
	// Comes first because it may still issue and wait for requests, which need the interrupt, tags
	// and rings released below.
	del_gendisk(td->disk);
	(void)free_irq(td->irq, td);
	put_disk(td->disk);
	blk_mq_free_tag_set(&td->pool);
	// The disk is made to forget the ring addresses before their pages go back to the allocator,
	// and while the registers are still mapped.
	out_be32(td->regs + REG_CMD_RING, 0);
	out_be32(td->regs + REG_DONE_RING, 0);
	__free_pages(td->ring_pages, RINGS_ORDER);
	iounmap(td->regs);
	kfree(td);
	dev_set_drvdata(&pdev->dev, nullptr);
}

/*
 * Power-off, restart and suspend: what the disk's volatile cache holds is
 * written to the medium first, since the cache does not outlive the power.
 */
int td_flush_cache(platform_device *pdev)
{
	auto *td = static_cast<test_disk *>(dev_get_drvdata(&pdev->dev));
	// No driver data means no attached disk, and a disk without a write cache has nothing to save;
	// both count as success.
	if (!td || !bdev_write_cache(td->disk->whole))
		return 0;
	pr_notice("%s: writing back the volatile cache\n", td->disk->disk_name);
	int err = blkdev_issue_flush(td->disk->whole);
	if (err)
		pr_err("%s: writing back the volatile cache failed (%d)\n", td->disk->disk_name,
		       err);
	return err;
}

// Shutdown cannot report a result, so a failed flush is only logged; td_suspend returns it to its
// caller.
void td_shutdown(platform_device *pdev)
{
	(void)td_flush_cache(pdev);
}

int td_suspend(platform_device *pdev, u32)
{
	return td_flush_cache(pdev);
}

// The empty second entry ends the table.
const of_match_entry td_ids[] = {{"", "", "norva,test-disk", nullptr}, {}};
constinit platform_driver td_driver = {
    .probe = td_probe,
    .remove = td_remove,
    .shutdown = td_shutdown,
    .suspend = td_suspend,
    .resume = nullptr,
    .drv = {.name = "test-disk", .of_match_table = td_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = 0,
    .driver_managed_dma = 0,
};

} // namespace

extern "C" int test_disk_driver_init(void)
{
	return __platform_driver_register(&td_driver, nullptr, nullptr);
}
device_initcall(test_disk_driver_init);
