/*
 * The card block driver "mmcblk": its start-up (minors per disk from
 * "mmcblk.perdev_minors", the "mmc_rpmb" bus and character region, block
 * major 179), its registration on the "mmc" bus, and the user area of each
 * SD or eMMC card as a disk "mmcblk%u" (host index). Requests run one at a
 * time in the queue's context, which may sleep: the host is claimed, the
 * request becomes a read or write command (multi-block ones ended by
 * CMD12) with its data phase, and a write waits for the card to leave
 * programming.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/cdev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/mmc.h>
#include <norva/printk.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string_helpers.h>

/* The number of disks the minors allow (set at start-up). */
extern "C" unsigned mmcblk_max_devices;

namespace
{

constexpr unsigned MMC_BLOCK_MAJOR = 179;
constexpr unsigned RPMB_MINORS = 256;

dev_number rpmb_devt;

void empty_block_probe(u32) {}

constexpr u32 MMC_STOP_TRANSMISSION = 12, MMC_READ_SINGLE_BLOCK = 17, MMC_READ_MULTIPLE_BLOCK = 18,
	      MMC_WRITE_BLOCK = 24, MMC_WRITE_MULTIPLE_BLOCK = 25;
constexpr u32 QUEUE_DEPTH = 4;
constexpr u32 MAX_SEGMENTS = 128;
constexpr unsigned PROGRAMMING_POLLS = 100000;

constinit ida disk_ida = IDA_INIT(disk_ida);

/* One card's user area. */
struct mmc_blk_data {
	mmc_card_record *card;
	gendisk *disk;
	blk_mq_tag_pool pool;
	unsigned index;
	scatterlist sg[MAX_SEGMENTS];
};

/* Waits until a written card is back in the transfer state. */
int wait_programmed(mmc_card_record *card)
{
	for (unsigned i = 0; i < PROGRAMMING_POLLS; i++) {
		u32 status = 0;
		TRY(mmc_cmd_status(card, &status));
		if (status & R1_ERROR_MASK)
			return -EIO;
		if ((status & R1_READY_FOR_DATA) && r1_current_state(status) != R1_STATE_PRG)
			return 0;
	}
	return -ETIMEDOUT;
}

/* One read or write request on the card, host claimed. */
int blk_rw(mmc_blk_data *md, blk_request *rq, bool write)
{
	mmc_card_record *card = md->card;
	mmc_host *host = card->host;
	u32 blocks = blk_rq_sectors(rq);
	mmc_cmd cmd = {}, stop = {};
	mmc_data_xfer data = {};
	mmc_req req = {};
	scatterlist *last = nullptr;
	sg_init_table(md->sg, MAX_SEGMENTS);
	data.sg_len = blk_rq_build_sg_list(rq, md->sg, &last);
	data.sg = md->sg;
	data.blksz = 512;
	data.blocks = blocks;
	data.flags = write ? MMC_DATA_WRITE : MMC_DATA_READ;
	mmc_data_set_timeout(&data, card);
	cmd.opcode = write ? (blocks > 1 ? MMC_WRITE_MULTIPLE_BLOCK : MMC_WRITE_BLOCK)
			   : (blocks > 1 ? MMC_READ_MULTIPLE_BLOCK : MMC_READ_SINGLE_BLOCK);
	cmd.arg = u32((card->state & MMC_CARD_BLOCKADDR) ? rq->sector : rq->sector << 9);
	cmd.flags = MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_ADTC;
	req.cmd = &cmd;
	req.data = &data;
	if (blocks > 1) {
		stop.opcode = MMC_STOP_TRANSMISSION;
		stop.flags = write ? MMC_RSP_SPI_R1B | MMC_RSP_R1B | MMC_CMD_AC
				   : MMC_RSP_SPI_R1 | MMC_RSP_R1 | MMC_CMD_AC;
		req.stop = &stop;
	}
	mmc_req_run(host, &req);
	int err = cmd.error ? cmd.error : data.error ? data.error : stop.error;
	if (!err && (cmd.resp[0] & R1_ERROR_MASK))
		err = -EIO;
	if (write && !mmc_card_removed(card)) {
		int perr = wait_programmed(card);
		if (!err)
			err = perr;
	}
	return err;
}

blk_status mmc_blk_issue(blk_mq_hw_queue *hctx, const blk_mq_queue_args *args)
{
	auto *md = static_cast<mmc_blk_data *>(hctx->queue->driver_data);
	blk_request *rq = args->rq;
	u32 op = req_op(rq);
	if (op != IO_OP_READ && op != IO_OP_WRITE && op != IO_OP_FLUSH)
		return BLK_STATUS_NOTSUPP;
	blk_mq_start_request(rq);
	blk_status status = BLK_STATUS_OK;
	if (op != IO_OP_FLUSH) {
		mmc_host *host = md->card->host;
		mmc_host_claim(host);
		int err =
		    mmc_card_removed(md->card) ? -ENOMEDIUM : blk_rw(md, rq, op == IO_OP_WRITE);
		mmc_host_release(host);
		if (err)
			status = BLK_STATUS_IOERR;
	}
	blk_mq_end_request(rq, status);
	return BLK_STATUS_OK;
}

constexpr blk_mq_operations mmc_blk_mq_ops = {.issue = mmc_blk_issue};
/* A card whose write-protect switch is closed refuses write opens. */
int mmc_blk_open(gendisk *disk, u32 mode)
{
	auto *md = static_cast<mmc_blk_data *>(disk->private_data);
	if ((mode & BLK_OPEN_WRITE) && md->card->read_only)
		return -EROFS;
	return 0;
}

constexpr disk_operations mmc_blk_disk_ops = {.open = mmc_blk_open};

int mmc_blk_drv_probe(mmc_card_record *card)
{
	if (card->type != MMC_TYPE_SD && card->type != MMC_TYPE_MMC &&
	    card->type != MMC_TYPE_SD_COMBO)
		return -ENODEV;
	mmc_host *host = card->host;
	u64 sectors = card->capacity << (card->read_blkbits > 9 ? card->read_blkbits - 9 : 0);
	int index = ida_alloc_max(&disk_ida, mmcblk_max_devices - 1, GFP_KERNEL);
	if (index < 0)
		return index;
	auto *md = static_cast<mmc_blk_data *>(kzalloc(sizeof(mmc_blk_data), GFP_KERNEL));
	int err = -ENOMEM;
	if (!md)
		goto free_index;
	md->card = card;
	md->index = unsigned(index);
	err = blk_mq_tag_pool_init_single(&md->pool, &mmc_blk_mq_ops, QUEUE_DEPTH, TPF_BLOCKING);
	if (err)
		goto free_md;
	{
		queue_limits lim = {};
		lim.logical_block_size = 512;
		lim.physical_block_size = 512;
		lim.max_hw_sectors = host->max_req_size / 512;
		lim.max_segments =
		    u16(host->max_segs < MAX_SEGMENTS ? host->max_segs : MAX_SEGMENTS);
		lim.max_segment_size = host->max_seg_size;
		md->disk = __blk_mq_alloc_disk(&md->pool, &lim, md);
	}
	if (is_error_ptr(md->disk)) {
		err = int(ptr_error(md->disk));
		goto free_pool;
	}
	md->disk->major = MMC_BLOCK_MAJOR;
	md->disk->first_minor = index * mmcblk_perdev_minors;
	md->disk->minors = mmcblk_perdev_minors;
	md->disk->ops = &mmc_blk_disk_ops;
	md->disk->private_data = md;
	(void)snprintf(md->disk->disk_name, sizeof(md->disk->disk_name), "mmcblk%d", host->index);
	set_capacity(md->disk, sectors);
	if (card->read_only)
		set_disk_ro(md->disk, true);
	{
		char size[16];
		string_format_size(sectors, 512, STRING_UNITS_2, size, sizeof(size));
		printk(KERN_INFO "%s: %s %s %s%s\n", md->disk->disk_name, dev_name(&card->dev),
		       card->prod_name, size, card->read_only ? " (ro)" : "");
	}
	dev_set_drvdata(&card->dev, md);
	err = device_add_disk(&card->dev, md->disk, nullptr);
	if (!err)
		return 0;
	dev_set_drvdata(&card->dev, nullptr);
	put_disk(md->disk);
free_pool:
	blk_mq_free_tag_set(&md->pool);
free_md:
	kfree(md);
free_index:
	ida_free(&disk_ida, unsigned(index));
	return err;
}

void mmc_blk_drv_remove(mmc_card_record *card)
{
	auto *md = static_cast<mmc_blk_data *>(dev_get_drvdata(&card->dev));
	if (!md)
		return;
	del_gendisk(md->disk);
	put_disk(md->disk);
	blk_mq_free_tag_set(&md->pool);
	ida_free(&disk_ida, md->index);
	kfree(md);
	dev_set_drvdata(&card->dev, nullptr);
}

const bus_type mmc_rpmb_bus_type = {.name = "mmc_rpmb"};

mmc_card_driver mmc_blk_driver = {
    .drv = {.name = "mmcblk", .probe_type = 1},
    .probe = mmc_blk_drv_probe,
    .remove = mmc_blk_drv_remove,
    .shutdown = nullptr,
};

} // namespace

extern "C" {

int mmcblk_perdev_minors = 8;

unsigned mmcblk_max_devices;

int mmcblk_setup(void)
{
	if (mmcblk_perdev_minors <= 0) {
		printk(KERN_ERR "mmcblk: invalid minors per device: %d\n", mmcblk_perdev_minors);
		return -EINVAL;
	}
	int err = bus_register(&mmc_rpmb_bus_type);
	if (err) {
		printk(KERN_ERR "mmcblk: could not register RPMB bus type\n");
		return err;
	}
	err = alloc_chrdev_region(&rpmb_devt, 0, RPMB_MINORS, "rpmb");
	if (err) {
		printk(KERN_ERR "mmcblk: failed to allocate rpmb chrdev region\n");
		goto fail_bus;
	}
	if (mmcblk_perdev_minors != 8)
		printk(KERN_INFO "mmcblk: using %d minors per device\n", mmcblk_perdev_minors);
	mmcblk_max_devices = 1048576u / unsigned(mmcblk_perdev_minors);
	if (mmcblk_max_devices > 256)
		mmcblk_max_devices = 256;
	err = __register_blkdev(MMC_BLOCK_MAJOR, "mmc", empty_block_probe);
	if (err)
		goto fail_chrdev;
	err = mmc_card_driver_register(&mmc_blk_driver);
	if (err)
		goto fail_blkdev;
	return 0;
fail_blkdev:
	unregister_blkdev(MMC_BLOCK_MAJOR, "mmc");
fail_chrdev:
	unregister_chrdev_region(rpmb_devt, RPMB_MINORS);
fail_bus:
	bus_unregister(&mmc_rpmb_bus_type);
	return err;
}
device_initcall(mmcblk_setup);

} // extern "C"
