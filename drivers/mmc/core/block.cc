/*
 * The card block driver "mmcblk": its start-up (minors per disk from
 * "mmcblk.perdev_minors", the "mmc_rpmb" bus and character region, block
 * major 179), its registration on the "mmc" bus, and the disks of a card:
 * the user area as "mmcblk%u" (host index), with the block quirk table,
 * the read-only controls, and raw card commands from user space (the
 * command and multi-command ioctls), which run inside the disk's queue as
 * driver operations, serialised with its reads and writes.
 */
#include <asm/mmc_delay.h>

#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/capability.h>
#include <norva/cdev.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/hrtimer.h>
#include <norva/idr.h>
#include <norva/init.h>
#include <norva/ioctl.h>
#include <norva/kstrtox.h>
#include <norva/mmc.h>
#include <norva/mutex.h>
#include <norva/open.h>
#include <norva/pm_runtime.h>
#include <norva/printk.h>
#include <norva/sched.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>
#include <norva/sprintf.h>
#include <norva/string.h>
#include <norva/string_helpers.h>
#include <norva/sysfs.h>
#include <norva/user_copy.h>
#include <norva/workqueue.h>

#include "block.h"
#include "core_internal.h"

/* The number of disks the minors allow (set at start-up). */
extern "C" unsigned mmcblk_max_devices;

namespace
{

// Turns a probed card into block disks and RPMB character devices, and carries raw user commands
// to it. Probe applies quirks, creates the main disk and then its partitions; the main disk
// becomes the card's driver data and keeps the others on two lists. An ioctl copies its commands
// in and sends them as one request through run_drv_request; mmc_blk_drv_op executes them from the
// disk's queue, and the results are copied out. A disk record lives by its usage count, held by
// its creation, opens, running ioctls and RPMB devices.
constexpr unsigned MMC_BLOCK_MAJOR = 179;
// RPMB ids serve as minors. mmcblk_max_devices is capped at 256 as well, so ids 0 to 255 fit this
// region.
constexpr unsigned RPMB_MINORS = 256;
constexpr u32 MMC_SET_BLOCK_COUNT = 23, MMC_READ_MULTIPLE_BLOCK = 18, MMC_WRITE_MULTIPLE_BLOCK = 25,
	      MMC_SWITCH = 6;
// Command class bits from the card's CSD: probe refuses a card without block read, and one without
// block write gets read-only disks.
constexpr u32 CCC_BLOCK_READ = 1u << 2, CCC_BLOCK_WRITE = 1u << 4;

/* The user record of one command: 72 bytes, in the processor's byte order. */
struct mmc_ioctl_command {
	// Non-zero sends the data to the card; bit 31 is also passed on in the set-block-count of an
	// RPMB command.
	s32 write_flag;
	s32 is_acmd;
	u32 opcode;
	u32 arg;
	// Copied back to the user even when the command itself failed.
	u32 response[4];
	u32 flags;
	u32 blksz;
	u32 blocks;
	u32 postsleep_min_us;
	u32 postsleep_max_us;
	// Zero keeps the time-out worked out by mmc_data_set_timeout.
	u32 data_timeout_ns;
	u32 cmd_timeout_ms;
	// Makes the gap before the 8-byte pointer explicit, which puts data_ptr at offset 64.
	u32 pad;
	u64 data_ptr;
};
// User space shares this layout, and ioctl_multi uses the size as the stride of the user's array.
static_assert(sizeof(mmc_ioctl_command) == 72);

constexpr unsigned MMC_IOC_CMD = 0xc048b300, MMC_IOC_MULTI_CMD = 0xc008b301;
// The count must fit ioc_count, which run_drv_request narrows to a u8.
constexpr u64 MMC_IOC_MAX_CMDS = 255;
// Limits the kernel buffer of one command: 1024 blocks of 512 bytes just fit, 1025 do not.
constexpr u64 MMC_IOC_MAX_BYTES = 512 * 1024;

/* The kernel copy of one command. */
struct mmc_ioctl_data {
	mmc_ioctl_command ic;
	// Null when the command carries no data.
	u8 *buf;
	u64 buf_bytes;
	u32 flags; /* bit 0 drop, bit 1 the previous command is its set-block-count */
	// The mmc_rpmb_record the command came through, or null for one sent through a disk.
	void *rpmb;
};
constexpr u32 MMC_BLK_IOC_DROP = 1u << 0, MMC_BLK_IOC_SBC = 1u << 1;

// The first number of the RPMB region; a device takes its major and uses its own id as minor.
dev_number rpmb_devt;

constexpr u8 EXT_CSD_BOOT_WP = 173, EXT_CSD_SANITIZE_START = 165;
constexpr u32 MMC_SWITCH_OPCODE = 6;
// Bits of boot_ro_lock: ro_lock_show reports the first two, and the third leaves the attribute
// readable but not writable.
constexpr u32 BOOT_WP_POWER_ON = 1u << 0, BOOT_WP_PERM = 1u << 2,
	      BOOT_WP_POWER_ON_DISABLED = 1u << 6;

/* One RPMB partition: a character device on the bus "mmc_rpmb". */
struct mmc_rpmb_record {
	device dev;
	cdev chrdev;
	int id;
	u32 part_index;
	mmc_blk_disk *md; /* holds a reference */
	void *spare;      /* only ever cleared */
	list_head link;
};
constinit ida rpmb_ida = IDA_INIT(rpmb_ida);
const bus_type mmc_rpmb_bus_type = {.name = "mmc_rpmb"};

// Nothing is created on demand when a minor without a disk is opened; disks come from card probe.
void empty_block_probe(u32) {}

constinit ida disk_ida = IDA_INIT(disk_ida);
// Serialises open and release of the disks.
DEFINE_MUTEX(open_lock);
// Guards the step from a gendisk's private_data to a counted reference against disk_put clearing
// that pointer.
DEFINE_SPINLOCK(disk_lock);

bool card_is_sd(const mmc_card_record *card)
{
	return card->type == MMC_TYPE_SD || card->type == MMC_TYPE_SD_COMBO;
}

/* The block quirk table's SD-only callback. */
void mmc_fixup_add_quirk_sd_block(mmc_card_record *card, u32 data)
{
	if (card_is_sd(card))
		card->quirks |= data;
}

/* A row by name, maker and OEM; every other field "any". */
constexpr mmc_card_fixup blk_row(const char *name, u32 manfid, u16 oemid,
				 void (*cb)(mmc_card_record *, u32), u32 bits)
{
	// The initialiser goes by position, so it must follow the field order of mmc_card_fixup. Zero
	// to MMC_FIXUP_REV_MAX leaves the revision open.
	return {name,
		0,
		MMC_FIXUP_REV_MAX,
		manfid,
		oemid,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_MONTH,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_16,
		MMC_FIXUP_ANY_ID,
		nullptr,
		cb,
		bits};
}

constexpr u16 ANY_OEM = MMC_FIXUP_ANY_16;
constexpr auto *ANY_KIND = mmc_fixup_add_quirk, *MMC_ONLY = mmc_fixup_add_quirk_mmc,
	       *SD_ONLY = mmc_fixup_add_quirk_sd_block;

/* The block quirk table: 28 rows, then the end. */
constexpr mmc_card_fixup blk_fixups[] = {
    blk_row("SEM02G", 0x02, 0x100, ANY_KIND, 0x40),
    blk_row("SEM04G", 0x02, 0x100, ANY_KIND, 0x40),
    blk_row("SEM08G", 0x02, 0x100, ANY_KIND, 0x40),
    blk_row("SEM16G", 0x02, 0x100, ANY_KIND, 0x40),
    blk_row("SEM32G", 0x02, 0x100, ANY_KIND, 0x40),
    blk_row("SDMB-32", 0x02, ANY_OEM, MMC_ONLY, 0x80),
    blk_row("SDM032", 0x02, ANY_OEM, MMC_ONLY, 0x80),
    blk_row("MMC08G", 0x11, ANY_OEM, MMC_ONLY, 0x80),
    blk_row("MMC16G", 0x11, ANY_OEM, MMC_ONLY, 0x80),
    blk_row("MMC32G", 0x11, ANY_OEM, MMC_ONLY, 0x80),
    blk_row("AF SD", 0x09, ANY_OEM, SD_ONLY, 0x80),
    blk_row("APUSD", 0x27, 0x5048, SD_ONLY, 0x80),
    blk_row(nullptr, 0x13, 0x200, MMC_ONLY, 0x200),
    blk_row("008GE0", 0x11, ANY_OEM, MMC_ONLY, 0x200),
    blk_row("M8G2FA", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("MAG4FA", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("MBG8FA", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("MCGAFA", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("VAL00M", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("VYL00M", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("KYL00M", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("VZL00M", 0x15, ANY_OEM, MMC_ONLY, 0x400),
    blk_row("V10008", 0x70, ANY_OEM, MMC_ONLY, 0x1000),
    blk_row("V10016", 0x70, ANY_OEM, MMC_ONLY, 0x1000),
    blk_row("Q2J54A", 0x13, 0x14e, MMC_ONLY, 0x11000),
    blk_row("M62704", 0x70, 0x100, MMC_ONLY, 0x1000),
    blk_row("IY2964", 0x70, 0x100, MMC_ONLY, 0x100000),
    blk_row("IB2932", 0x70, 0x100, MMC_ONLY, 0x100000),
    {},
};
// Catches a row lost or added by accident; the extra one is the empty end row.
static_assert(sizeof(blk_fixups) / sizeof(blk_fixups[0]) == 28 + 1);

void apply_blk_fixups(mmc_card_record *card)
{
	mmc_fixup_apply(card, blk_fixups);
}

// Takes a reference to the disk's record, or returns null if there is none or its count has
// already reached zero. A caller that gets a record must give it back with disk_put.
mmc_blk_disk *disk_get(gendisk *disk)
{
	unsigned long flags;
	spin_lock_irqsave(&disk_lock, flags);
	auto *md = static_cast<mmc_blk_disk *>(disk->private_data);
	if (md && !refcount_inc_not_zero(&md->usage))
		md = nullptr;
	spin_unlock_irqrestore(&disk_lock, flags);
	return md;
}

// Drops a reference; the last one takes the record apart. A lookup running meanwhile finds either
// a null pointer or a count of zero, and disk_get refuses both.
void disk_put(mmc_blk_disk *md)
{
	if (!refcount_dec_and_test(&md->usage))
		return;
	ida_free(&disk_ida, md->index);
	unsigned long flags;
	// The pointer is cleared under the lock before kfree, because disk_get reads the count through
	// it.
	spin_lock_irqsave(&disk_lock, flags);
	md->disk->private_data = nullptr;
	spin_unlock_irqrestore(&disk_lock, flags);
	// Comes after the last use of md->disk, since this may free the gendisk.
	put_disk(md->disk);
	kfree(md);
}

// A successful open keeps the reference from disk_get until mmc_blk_disk_release; a refused write
// open gives it back at once.
int mmc_blk_disk_open(gendisk *disk, u32 mode)
{
	mutex_lock(&open_lock);
	mmc_blk_disk *md = disk_get(disk);
	int ret = 0;
	if (!md)
		ret = -ENXIO;
	else if ((mode & BLK_OPEN_WRITE) && md->read_only) {
		disk_put(md);
		ret = -EROFS;
	}
	mutex_unlock(&open_lock);
	return ret;
}

void mmc_blk_disk_release(gendisk *disk)
{
	mutex_lock(&open_lock);
	if (auto *md = static_cast<mmc_blk_disk *>(disk->private_data); md)
		disk_put(md);
	mutex_unlock(&open_lock);
}

int mmc_blk_getgeo(gendisk *disk, hd_geometry *geo)
{
	// A made-up geometry of 4 heads and 16 sectors, so 64 sectors per cylinder: 2097152 sectors
	// give 32768 cylinders.
	geo->cylinders = u16(get_capacity(disk) / (4 * 16));
	geo->heads = 4;
	geo->sectors = 16;
	return 0;
}

int mmc_blk_alt_gpt_sector(gendisk *disk, u64 *)
{
	auto *md = static_cast<mmc_blk_disk *>(disk->private_data);
	if (!md)
		return -EINVAL;
	if (!md->queue.card)
		return -ENODEV;
	return -ENOENT; /* no card kind here keeps a second table elsewhere */
}

/* Ioctls. */

int ioctl_copy_in(const void *uptr, mmc_ioctl_data **out)
{
	auto *idata = static_cast<mmc_ioctl_data *>(kzalloc(sizeof(mmc_ioctl_data), GFP_KERNEL));
	if (!idata)
		return -ENOMEM;
	int err = 0;
	if (_copy_from_user(&idata->ic, uptr, sizeof(idata->ic))) {
		err = -EFAULT;
		goto fail;
	}
	// Widened before multiplying, so two 32-bit values cannot overflow and slip under the limit.
	idata->buf_bytes = u64(idata->ic.blksz) * idata->ic.blocks;
	if (idata->buf_bytes > MMC_IOC_MAX_BYTES) {
		err = -EOVERFLOW;
		goto fail;
	}
	// No data: buf stays null, and ioctl_run sets up no transfer.
	if (!idata->buf_bytes) {
		*out = idata;
		return 0;
	}
	idata->buf = static_cast<u8 *>(kzalloc(idata->buf_bytes, GFP_KERNEL));
	if (!idata->buf) {
		err = -ENOMEM;
		goto fail;
	}
	// The user's buffer is copied in for read commands too, so it has to be readable in either
	// direction.
	if (_copy_from_user(idata->buf,
			    reinterpret_cast<const void *>(uintptr_t(idata->ic.data_ptr)),
			    static_cast<unsigned long>(idata->buf_bytes))) {
		err = -EFAULT;
		goto fail;
	}
	*out = idata;
	return 0;
fail:
	// The record was zeroed when allocated, so buf is null if it was never set, and kfree ignores
	// null.
	kfree(idata->buf);
	kfree(idata);
	return err;
}

// Returns the response, and for a read command also the data. The casts only work out user
// addresses; the memory is reached through _copy_to_user.
int ioctl_copy_out(void *uptr, mmc_ioctl_data *idata)
{
	auto *ic = static_cast<mmc_ioctl_command *>(uptr);
	if (_copy_to_user(&ic->response, idata->ic.response, sizeof(idata->ic.response)))
		return -EFAULT;
	if (!idata->ic.write_flag && idata->buf_bytes &&
	    _copy_to_user(reinterpret_cast<void *>(uintptr_t(idata->ic.data_ptr)), idata->buf,
			  static_cast<unsigned long>(idata->buf_bytes)))
		return -EFAULT;
	return 0;
}

void ioctl_free(mmc_ioctl_data *idata)
{
	if (!idata)
		return;
	kfree(idata->buf);
	kfree(idata);
}

/* Runs one driver-operation request on the disk's queue and waits for it. */
int run_drv_request(mmc_blk_disk *md, bool write, int op, void *data, unsigned count, int *result)
{
	blk_request *rq =
	    blk_mq_get_new_request(md->queue.queue, write ? IO_OP_DRV_OUT : IO_OP_DRV_IN, 0);
	if (is_error_ptr(rq))
		return int(ptr_error(rq));
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	ctx->drv_op = op;
	// Preset so that a request ended without reaching mmc_blk_drv_op still reports a failure; the
	// result of blk_execute_rq is not used.
	ctx->drv_op_result = -EIO;
	ctx->drv_op_data = data;
	ctx->ioc_count = u8(count);
	(void)blk_execute_rq(rq, false);
	*result = ctx->drv_op_result;
	blk_mq_free_request(rq);
	return 0;
}

// Runs one command; a non-null rpmb directs it to that RPMB partition instead of the disk's own
// area.
int ioctl_single(mmc_blk_disk *md, void *uptr, void *rpmb)
{
	mmc_ioctl_data *idata = nullptr;
	TRY(ioctl_copy_in(uptr, &idata));
	idata->rpmb = rpmb;
	mmc_ioctl_data *list[1] = {idata};
	int result = -EIO;
	int err =
	    run_drv_request(md, idata->ic.write_flag,
			    rpmb ? MMC_DRV_OP_IOCTL_RPMB : MMC_DRV_OP_IOCTL, list, 1, &result);
	if (!err) {
		err = result;
		// The response is copied out even after a failed command, since it may tell why, but the
		// command's error takes precedence over a copy error.
		int cerr = ioctl_copy_out(uptr, idata);
		if (!err)
			err = cerr;
	}
	ioctl_free(idata);
	return err;
}

// The user passes a 64-bit count followed by that many records. They run as one request, so the
// disk's other requests do not come between them.
int ioctl_multi(mmc_blk_disk *md, void *uptr, void *rpmb)
{
	u64 count;
	if (_copy_from_user(&count, uptr, sizeof(count)))
		return -EFAULT;
	if (!count)
		return 0;
	if (count > MMC_IOC_MAX_CMDS)
		return -EINVAL;
	auto *list = static_cast<mmc_ioctl_data **>(kcalloc(count, sizeof(void *), GFP_KERNEL));
	if (!list)
		return -ENOMEM;
	auto *cmds = reinterpret_cast<u8 *>(uptr) + sizeof(u64);
	int err = 0;
	// Counts the records copied in completely; the clean-up frees exactly these, as a failed
	// ioctl_copy_in has freed its own.
	unsigned n = 0;
	for (; n < count; n++) {
		err = ioctl_copy_in(cmds + n * sizeof(mmc_ioctl_command), &list[n]);
		if (err)
			break;
		list[n]->rpmb = rpmb;
	}
	if (!err) {
		int result = -EIO;
		// The first command's direction stands for the whole batch here; in ioctl_run each command
		// uses its own write_flag.
		err = run_drv_request(md, list[0]->ic.write_flag,
				      rpmb ? MMC_DRV_OP_IOCTL_RPMB : MMC_DRV_OP_IOCTL, list, n,
				      &result);
		if (!err) {
			err = result;
			// The responses go back even if a command failed. Those of commands that were not
			// reached hold what the user passed in.
			for (unsigned i = 0; i < n; i++) {
				int cerr =
				    ioctl_copy_out(cmds + i * sizeof(mmc_ioctl_command), list[i]);
				if (cerr) {
					if (!err)
						err = cerr;
					break;
				}
			}
		}
	}
	for (unsigned i = 0; i < n; i++)
		ioctl_free(list[i]);
	kfree(list);
	return err;
}

int mmc_blk_disk_ioctl(blk_device *bdev, u32, unsigned cmd, unsigned long arg)
{
	if (cmd != MMC_IOC_CMD && cmd != MMC_IOC_MULTI_CMD)
		return -EINVAL;
	// A raw command can address the whole card, so it needs the raw I/O capability and the whole
	// disk, not a partition of it.
	if (!capable(CAP_SYS_RAWIO) || bdev_is_partition(bdev))
		return -EPERM;
	// Holds the record for the length of the ioctl, even if the card is removed meanwhile.
	mmc_blk_disk *md = disk_get(bdev->disk);
	if (!md)
		return -EINVAL;
	void *uptr = reinterpret_cast<void *>(arg);
	int err =
	    cmd == MMC_IOC_CMD ? ioctl_single(md, uptr, nullptr) : ioctl_multi(md, uptr, nullptr);
	disk_put(md);
	return err;
}

/* One user command on the card, the host claimed by the queue. */
int ioctl_run(mmc_card_record *card, mmc_blk_disk *md, mmc_ioctl_data **list, unsigned i)
{
	if (!card || !md || !list[i])
		return -EINVAL;
	mmc_ioctl_data *idata = list[i];
	// This set-block-count is not sent by itself; the next command sends it and fills in its
	// response.
	if (idata->flags & MMC_BLK_IOC_DROP)
		return 0;
	mmc_host *host = card->host;
	mmc_ioctl_command *ic = &idata->ic;
	bool is_rpmb = idata->rpmb != nullptr;
	// RPMB commands select the partition with the low two bits set; others use the area of the
	// disk they came through.
	u32 target =
	    is_rpmb ? static_cast<mmc_rpmb_record *>(idata->rpmb)->part_index | 3 : md->part_type;
	mmc_cmd cmd = {}, sbc = {};
	mmc_data_xfer data = {};
	mmc_req req = {};
	scatterlist sg;
	cmd.opcode = ic->opcode;
	cmd.arg = ic->arg;
	cmd.flags = ic->flags;
	if (idata->buf_bytes) {
		sg_init_one(&sg, idata->buf, u32(idata->buf_bytes));
		data.sg = &sg;
		data.sg_len = 1;
		data.blksz = ic->blksz;
		data.blocks = ic->blocks;
		data.flags = ic->write_flag ? MMC_DATA_WRITE : MMC_DATA_READ;
		mmc_data_set_timeout(&data, card);
		// The user's time-out replaces the computed one, so it has to be set after
		// mmc_data_set_timeout.
		if (ic->data_timeout_ns)
			data.timeout_ns = ic->data_timeout_ns;
		req.data = &data;
	}
	// The partition is switched before mmc_app_cmd, because that prefix applies to the command
	// following it and a switch in between would use it up.
	TRY(mmc_blk_select_hw_part(card, target));
	if (ic->is_acmd)
		TRY(mmc_app_cmd(host, card));
	/* Sanitize runs as the card layer's own operation, with its busy time-out. */
	if (cmd.opcode == MMC_SWITCH_OPCODE && ((cmd.arg >> 16) & 0xff) == EXT_CSD_SANITIZE_START)
		return mmc_cmd_sanitize(card, ic->cmd_timeout_ms);
	// The flag is set on entries after the first, and testing i also keeps the index from going
	// below zero.
	mmc_ioctl_data *prev = (idata->flags & MMC_BLK_IOC_SBC) && i ? list[i - 1] : nullptr;
	if (is_rpmb || prev) {
		sbc.opcode = MMC_SET_BLOCK_COUNT;
		// A paired command uses the argument the user gave. For RPMB it is the block count plus
		// bit 31 of write_flag: one block with write_flag 0x80000001 gives 0x80000001.
		sbc.arg = prev ? prev->ic.arg : ic->blocks | (u32(ic->write_flag) & (1u << 31));
		sbc.flags = MMC_RSP_R1 | MMC_CMD_AC;
		req.sbc = &sbc;
	}
	if (cmd.opcode == MMC_SWITCH && ((cmd.arg >> 16) & 0xff) == 165)
		return -EOPNOTSUPP; /* sanitize comes with the eMMC card kind */
	u32 busy_ms = ic->cmd_timeout_ms ? ic->cmd_timeout_ms : 10000;
	// Compared with the whole mask, because a response type that shares some of these bits must
	// not count as busy.
	bool r1b = (cmd.flags & MMC_RSP_R1B) == MMC_RSP_R1B;
	if (r1b)
		(void)mmc_cmd_busy_prepare(host, &cmd, busy_ms);
	req.cmd = &cmd;
	mmc_req_run(host, &req);
	// Copied before the error checks, so the user sees the response of a failed command as well.
	memcpy(ic->response, cmd.resp, sizeof(cmd.resp));
	if (prev) {
		// Gives the dropped command the response it would have had if sent alone.
		memcpy(prev->ic.response, sbc.resp, sizeof(sbc.resp));
		if (sbc.error) {
			dev_err(host->parent, "%s: sbc error %d\n", "ioctl_run", sbc.error);
			return sbc.error;
		}
	}
	if (cmd.error) {
		dev_err(host->parent, "%s: cmd error %d\n", "ioctl_run", cmd.error);
		return cmd.error;
	}
	if (data.error) {
		dev_err(host->parent, "%s: data error %d\n", "ioctl_run", data.error);
		return data.error;
	}
	// A maximum below the minimum is raised to it: 100 and 0 sleep for 100 microseconds.
	if (ic->postsleep_min_us && !arch_mmc_delay_skipped(0))
		usleep_range_state(ic->postsleep_min_us,
				   ic->postsleep_max_us > ic->postsleep_min_us
				       ? ic->postsleep_max_us
				       : ic->postsleep_min_us,
				   TASK_UNINTERRUPTIBLE);
	// An SPI host checks the card's status after a write or busy command and does not use the
	// polling below.
	if (mmc_host_is_spi(host)) {
		if (ic->write_flag || r1b || (cmd.flags & MMC_SPI_BUSY))
			return mmc_blk_spi_status_check(card);
		return 0;
	}
	// These commands can leave the card busy after their response, so wait here before the next
	// one is sent.
	if (is_rpmb || ic->write_flag || r1b) {
		struct {
			mmc_card_record *card;
			u32 status;
		} cb = {card, 0};
		int err = __mmc_poll_for_busy(host, 0, busy_ms, mmc_blk_busy_test, &cb);
		// Replaces the first response word with the status kept in cb, which starts at zero.
		ic->response[0] = cb.status;
		return err;
	}
	return 0;
}

} // namespace

// Called for a driver request of the disk's queue. Whatever the operation, its outcome goes into
// drv_op_result, where run_drv_request picks it up.
void mmc_blk_drv_op(mmc_blk_queue *mq, blk_request *rq)
{
	mmc_blk_request_ctx *ctx = req_to_mmc_queue_req(rq);
	mmc_card_record *card = mq->card;
	mmc_blk_disk *md = mq->blkdata;
	int ret = 0;
	switch (ctx->drv_op) {
	case MMC_DRV_OP_IOCTL: {
		/* A CMD23 before CMD18 or CMD25 becomes that command's set-block-count. */
		auto **list = static_cast<mmc_ioctl_data **>(ctx->drv_op_data);
		// Given CMD23 and then CMD18, entry 0 is marked as dropped and entry 1 as preceded by its
		// count. Writing the test as i + 1 keeps an empty list from wrapping around.
		for (unsigned i = 0; i + 1 < ctx->ioc_count; i++) {
			u32 next = list[i + 1]->ic.opcode;
			if (list[i]->ic.opcode == MMC_SET_BLOCK_COUNT &&
			    (next == MMC_READ_MULTIPLE_BLOCK || next == MMC_WRITE_MULTIPLE_BLOCK)) {
				list[i]->flags |= MMC_BLK_IOC_DROP;
				list[i + 1]->flags |= MMC_BLK_IOC_SBC;
			}
		}
		// Both kinds run the same loop; the pairing above is skipped for RPMB, where ioctl_run
		// makes its own set-block-count.
		[[fallthrough]];
	}
	case MMC_DRV_OP_IOCTL_RPMB: {
		auto **list = static_cast<mmc_ioctl_data **>(ctx->drv_op_data);
		// Stops at the first error, so later commands in the list are not sent.
		for (unsigned i = 0; i < ctx->ioc_count && !ret; i++)
			ret = ioctl_run(card, md, list, i);
		// Leaves the RPMB partition even after an error, so that ordinary reads and writes find
		// the user area selected.
		if (ctx->drv_op == MMC_DRV_OP_IOCTL_RPMB)
			(void)mmc_blk_select_hw_part(card, 0);
		break;
	}
	case MMC_DRV_OP_BOOT_WP:
		// The new lock bit is added to those already known; the cached copy is updated once the
		// card has accepted the switch.
		ret = mmc_cmd_switch(card, 1, EXT_CSD_BOOT_WP, u8(card->ext_csd.boot_ro_lock | 1),
				     card->ext_csd.part_time_ms);
		if (ret)
			pr_err("%s: Locking boot partition ro until next power on failed: %d\n",
			       md->disk->disk_name, ret);
		else
			card->ext_csd.boot_ro_lock |= 1;
		break;
	case MMC_DRV_OP_GET_CARD_STATUS: {
		u32 status = 0;
		ret = mmc_cmd_status(card, &status);
		// Success returns the status word itself as the result.
		if (!ret)
			ret = int(status);
		break;
	}
	case MMC_DRV_OP_GET_EXT_CSD:
		ret = -EOPNOTSUPP; /* no card kind here has an EXT_CSD */
		break;
	default:
		pr_err("%s: unknown driver specific operation\n", md->disk->disk_name);
		ret = -EINVAL;
	}
	ctx->drv_op_result = ret;
}

namespace
{

/* An attribute file's number (a trailing newline allowed): 0 or -EINVAL. */
int attr_number(const char *buf, size_t count, unsigned *out)
{
	char word[16];
	// Leaves room for the terminator, so at most 15 characters are copied.
	size_t n = count < sizeof(word) - 1 ? count : sizeof(word) - 1;
	memcpy(word, buf, n);
	word[n] = 0;
	if (n && word[n - 1] == '\n')
		word[n - 1] = 0;
	// Base 0 also takes prefixed numbers: "0x1" with a newline gives 1.
	return kstrtouint(word, 0, out) ? -EINVAL : 0;
}

/* "force_ro": the disk's read-only state against the card's. */
ssize_t force_ro_show(device *dev, device_attr_file *, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	mmc_blk_disk *md = disk_get(disk);
	if (!md)
		return -ENODEV;
	// Shows 1 when the disk's state was forced: a writable card with a read-only disk gives 1, a
	// read-only card with a read-only disk gives 0.
	ssize_t n =
	    sysfs_emit(buf, "%d\n", int(disk_state_test(disk, DISK_ST_READ_ONLY) != md->read_only));
	disk_put(md);
	return n;
}

ssize_t force_ro_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	gendisk *disk = dev_to_disk(dev);
	mmc_blk_disk *md = disk_get(disk);
	if (!md)
		return -ENODEV;
	unsigned set;
	ssize_t ret = count;
	if (attr_number(buf, count, &set))
		ret = -EINVAL;
	else
		set_disk_ro(disk, set || md->read_only);
	disk_put(md);
	return ret;
}

/* Boot write protection: 2 permanent, 1 until the next power-on, 0 none. */
ssize_t ro_lock_show(device *dev, device_attr_file *, char *buf)
{
	mmc_blk_disk *md = disk_get(dev_to_disk(dev));
	if (!md)
		return -ENODEV;
	u32 lock = md->queue.card->ext_csd.boot_ro_lock;
	// The permanent bit is tested first, because both may be set: a lock value of 5 shows 2, a
	// value of 1 shows 1.
	ssize_t n = sysfs_emit(buf, "%d\n",
			       (lock & BOOT_WP_PERM)       ? 2
			       : (lock & BOOT_WP_POWER_ON) ? 1
							   : 0);
	disk_put(md);
	return n;
}

ssize_t ro_lock_store(device *dev, device_attr_file *, const char *buf, size_t count)
{
	unsigned set = 0;
	if (attr_number(buf, count, &set) || set != 1)
		return ssize_t(count);
	mmc_blk_disk *md = disk_get(dev_to_disk(dev));
	if (!md)
		return -ENODEV;
	// Two failures are possible: err if no request could be obtained, result if the card refused
	// the lock.
	int result = -EIO;
	int err = run_drv_request(md, true, MMC_DRV_OP_BOOT_WP, nullptr, 0, &result);
	ssize_t ret = err ? err : result ? result : ssize_t(count);
	if (!err && !result) {
		pr_info("%s: Locking boot partition ro until next power on\n", md->disk->disk_name);
		set_disk_ro(md->disk, true);
		// The list of partition disks hangs on the main disk, which is the card's driver data,
		// while md is the boot disk written to.
		auto *main = static_cast<mmc_blk_disk *>(dev_get_drvdata(&md->queue.card->dev));
		list_head *pos;
		list_for_each(pos, &main->part)
		{
			mmc_blk_disk *part = record_of(pos, mmc_blk_disk, part_link);
			// The lock covers the boot areas together, so the other boot disks become read-only
			// too; md has been done above.
			if (part->area_type == MMC_BLK_DATA_AREA_BOOT && part != md) {
				pr_info("%s: Locking boot partition ro until next power on\n",
					part->disk->disk_name);
				set_disk_ro(part->disk, true);
			}
		}
	}
	disk_put(md);
	return ret;
}

constinit device_attr_file force_ro_attr = {{"force_ro", 0644}, force_ro_show, force_ro_store};
constinit device_attr_file ro_lock_attr = {
    {"ro_lock_until_next_power_on", 0644}, ro_lock_show, ro_lock_store};
constinit sysfs_attribute *disk_attrs[] = {&force_ro_attr.attr, &ro_lock_attr.attr, nullptr};

/* The lock is offered on the boot areas of cards that have boot write protection. */
u16 disk_attr_mode(kobject *kobj, sysfs_attribute *attr, int)
{
	if (attr != &ro_lock_attr.attr)
		return attr->mode;
	auto *md = static_cast<mmc_blk_disk *>(dev_to_disk(kobj_to_dev(kobj))->private_data);
	if (!md || md->area_type != MMC_BLK_DATA_AREA_BOOT ||
	    !md->queue.card->ext_csd.boot_ro_lockable)
		return 0;
	return (md->queue.card->ext_csd.boot_ro_lock & BOOT_WP_POWER_ON_DISABLED) ? 0444 : 0644;
}

constinit const sysfs_attribute_group disk_attr_group = {.visible_mode = disk_attr_mode,
							 .attrs = disk_attrs};
// Passed to device_add_disk, so the attributes appear together with the disk.
constinit const sysfs_attribute_group *const disk_groups[] = {&disk_attr_group, nullptr};

constexpr disk_operations mmc_blk_disk_ops = {
    .open = mmc_blk_disk_open,
    .release = mmc_blk_disk_release,
    .ioctl = mmc_blk_disk_ioctl,
    .getgeo = mmc_blk_getgeo,
    .alternative_gpt_sector = mmc_blk_alt_gpt_sector,
};

// Makes one disk, for the user area or a hardware partition, and returns it with one reference
// that remove_disk drops. The size is in 512-byte sectors. Failures come back as error pointers,
// with the index and memory released.
mmc_blk_disk *mmc_blk_disk_create(mmc_card_record *card, device *parent, u64 size, bool default_ro,
				  const char *subname, u32 area_type, u32 part_type)
{
	mmc_host *host = card->host;
	// Indices run from 0 to mmcblk_max_devices - 1, so the minors derived from them stay in range.
	int index = ida_alloc_max(&disk_ida, mmcblk_max_devices - 1, GFP_KERNEL);
	if (index < 0) {
		if (index == -ENOSPC)
			dev_err(host->parent, "no more device IDs available\n");
		return static_cast<mmc_blk_disk *>(error_ptr(index));
	}
	auto *md = static_cast<mmc_blk_disk *>(kzalloc(sizeof(mmc_blk_disk), GFP_KERNEL));
	if (!md) {
		ida_free(&disk_ida, unsigned(index));
		return static_cast<mmc_blk_disk *>(error_ptr(-ENOMEM));
	}
	md->index = unsigned(index);
	md->area_type = area_type;
	// This records what the card allows; default_ro makes just the disk read-only, which force_ro
	// can undo.
	md->read_only = card->read_only || !(card->csd_cmdclass & CCC_BLOCK_WRITE);
	md->parent = parent;
	u32 features = 0;
	if ((host->caps & MMC_CAP_CMD23) && mmc_card_set_count_ok(card))
		md->flags |= MMC_BLK_CMD23;
	if (host->bus_ops && host->bus_ops->cache_enabled && host->bus_ops->cache_enabled(host))
		features |= QFEAT_WRITE_CACHE;
	md->queue.blkdata = md;
	gendisk *disk = mmc_blk_queue_init(&md->queue, card, features);
	if (is_error_ptr(disk)) {
		int err = int(ptr_error(disk));
		kfree(md);
		ida_free(&disk_ida, unsigned(index));
		return static_cast<mmc_blk_disk *>(error_ptr(err));
	}
	md->disk = disk;
	INIT_LIST_HEAD(&md->part);
	INIT_LIST_HEAD(&md->rpmbs);
	// The creation reference, dropped by remove_disk.
	refcount_set(&md->usage, 1);
	md->part_type = part_type;
	md->part_curr = int(part_type);
	disk->major = MMC_BLOCK_MAJOR;
	disk->minors = mmcblk_perdev_minors;
	// Each disk gets its own block of minors: with 8 per disk, index 2 starts at minor 16.
	disk->first_minor = index * mmcblk_perdev_minors;
	disk->ops = &mmc_blk_disk_ops;
	// Everything the callbacks read has to be in place before device_add_disk, after which the
	// disk can be opened.
	disk->private_data = md;
	(void)snprintf(disk->disk_name, sizeof(disk->disk_name), "mmcblk%u%s",
		       unsigned(host->index), subname ? subname : "");
	set_capacity(disk, size);
	if (md->read_only || default_ro)
		set_disk_ro(disk, true);
	char cap[16];
	string_format_size(size, 512, STRING_UNITS_2, cap, sizeof(cap));
	printk(KERN_INFO "%s: %s %s %s%s\n", disk->disk_name, dev_name(&card->dev), card->prod_name,
	       cap, md->read_only ? " (ro)" : "");
	if (area_type == MMC_BLK_DATA_AREA_MAIN)
		dev_set_drvdata(&card->dev, md);
	int err = device_add_disk(parent, disk, disk_groups);
	if (err) {
		if (area_type == MMC_BLK_DATA_AREA_MAIN)
			dev_set_drvdata(&card->dev, nullptr);
		// The queue is taken down while md, which contains it, still exists; private_data is
		// cleared before md is freed.
		mmc_blk_queue_cleanup(&md->queue);
		disk->private_data = nullptr;
		put_disk(disk);
		ida_free(&disk_ida, unsigned(index));
		kfree(md);
		return static_cast<mmc_blk_disk *>(error_ptr(err));
	}
	return md;
}

// The disk goes first, so no new requests arrive while the queue is taken down. The record itself
// stays until its last user lets go.
void remove_disk(mmc_blk_disk *md)
{
	del_gendisk(md->disk);
	mmc_blk_queue_cleanup(&md->queue);
	disk_put(md);
}

/* The RPMB device's file: each open holds the device. */
int rpmb_open(inode *i, file *f)
{
	auto *rpmb = record_of(static_cast<cdev *>(i->cdev), mmc_rpmb_record, chrdev);
	(void)get_device(&rpmb->dev);
	f->private_data = rpmb;
	int err = nonseekable_open(i, f);
	if (err)
		put_device(&rpmb->dev);
	return err;
}

int rpmb_release(inode *, file *f)
{
	put_device(&static_cast<mmc_rpmb_record *>(f->private_data)->dev);
	return 0;
}

// Passes the RPMB record along, which makes ioctl_run select its partition rather than the disk's.
long rpmb_ioctl(file *f, unsigned cmd, unsigned long arg)
{
	auto *rpmb = static_cast<mmc_rpmb_record *>(f->private_data);
	void *uptr = reinterpret_cast<void *>(arg);
	if (cmd == MMC_IOC_CMD)
		return ioctl_single(rpmb->md, uptr, rpmb);
	if (cmd == MMC_IOC_MULTI_CMD)
		return ioctl_multi(rpmb->md, uptr, rpmb);
	return -EINVAL;
}

const file_ops rpmb_fops = {
    .ioctl = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(rpmb_ioctl)),
    .ioctl_32bit = reinterpret_cast<file_op_slot>(static_cast<file_ioctl_fn>(rpmb_ioctl)),
    .open = rpmb_open,
    .release = rpmb_release,
};

// Runs when the last reference to the device is dropped, and gives back the disk reference taken
// in rpmb_add.
void rpmb_dev_release(device *dev)
{
	auto *rpmb = record_of(dev, mmc_rpmb_record, dev);
	disk_put(rpmb->md);
	ida_free(&rpmb_ida, unsigned(rpmb->id));
	kfree(rpmb);
}

/* An RPMB partition of the card as its character device. */
int rpmb_add(mmc_card_record *card, mmc_blk_disk *md, const mmc_part_record *part)
{
	int id = ida_alloc_max(&rpmb_ida, mmcblk_max_devices - 1, GFP_KERNEL);
	if (id < 0)
		return id;
	auto *rpmb = static_cast<mmc_rpmb_record *>(kzalloc(sizeof(mmc_rpmb_record), GFP_KERNEL));
	// Before device_initialize the id is given back by hand; from there on put_device does the
	// clean-up.
	if (!rpmb) {
		ida_free(&rpmb_ida, unsigned(id));
		return -ENOMEM;
	}
	rpmb->id = id;
	rpmb->part_index = part->part_cfg;
	device_initialize(&rpmb->dev);
	// An error is kept until the release function and the disk reference are set, since put_device
	// relies on both.
	int err = dev_set_name(&rpmb->dev, "%s%s", md->disk->disk_name, part->name);
	rpmb->dev.bus = &mmc_rpmb_bus_type;
	rpmb->dev.devt = dev_make(dev_major(rpmb_devt), unsigned(id));
	rpmb->dev.parent = &card->dev;
	rpmb->dev.release = rpmb_dev_release;
	refcount_inc(&md->usage);
	rpmb->md = md;
	cdev_init(&rpmb->chrdev, &rpmb_fops);
	if (!err)
		err = cdev_device_add(&rpmb->chrdev, &rpmb->dev);
	if (err) {
		pr_err("%s: could not add character device\n", dev_name(&rpmb->dev));
		put_device(&rpmb->dev);
		return err;
	}
	list_add_tail(&rpmb->link, &md->rpmbs);
	char cap[16];
	// The partition's size is in bytes, and shifting by 9 turns it into 512-byte sectors: 4194304
	// becomes 8192.
	string_format_size(part->size >> 9, 512, STRING_UNITS_2, cap, sizeof(cap));
	pr_info("%s: %s %s %s, chardev (%d:%d)\n", dev_name(&rpmb->dev), dev_name(&card->dev),
		card->prod_name, cap, int(dev_major(rpmb_devt)), id);
	return 0;
}

// Takes down the RPMB devices and then the partition disks. The safe list walk is needed, because
// an entry may be freed before the loop moves on.
void remove_parts(mmc_blk_disk *md)
{
	list_head *pos, *next;
	list_for_each_safe(pos, next, &md->rpmbs)
	{
		mmc_rpmb_record *rpmb = record_of(pos, mmc_rpmb_record, link);
		list_del(&rpmb->link);
		cdev_device_del(&rpmb->chrdev, &rpmb->dev);
		put_device(&rpmb->dev);
	}
	list_for_each_safe(pos, next, &md->part)
	{
		mmc_blk_disk *part = record_of(pos, mmc_blk_disk, part_link);
		list_del(&part->part_link);
		remove_disk(part);
	}
}

/* The card's hardware partitions: disks beside the user area, RPMB devices. */
int add_parts(mmc_card_record *card, mmc_blk_disk *md)
{
	if (card->type != MMC_TYPE_MMC)
		return 0;
	for (unsigned i = 0; i < card->nr_parts; i++) {
		const mmc_part_record *p = &card->part[i];
		// RPMB areas cannot be read as an ordinary disk, so they get a character device; other
		// areas of size zero are skipped.
		if (p->area_type & MMC_BLK_DATA_AREA_RPMB) {
			TRY(rpmb_add(card, md, p));
		} else if (p->size) {
			mmc_blk_disk *part =
			    mmc_blk_disk_create(card, disk_to_dev(md->disk), p->size >> 9,
						p->force_ro, p->name, p->area_type, p->part_cfg);
			if (is_error_ptr(part))
				return int(ptr_error(part));
			list_add_tail(&part->part_link, &md->part);
		}
	}
	return 0;
}

void destroy_complete_wq(mmc_card_record *card)
{
	destroy_workqueue(card->complete_wq);
	card->complete_wq = nullptr;
}

// Builds things in the order that mmc_blk_drv_remove takes them down, and undoes what it has done
// if a step fails.
int mmc_blk_drv_probe(mmc_card_record *card)
{
	if (!(card->csd_cmdclass & CCC_BLOCK_READ))
		return -ENODEV;
	if (card->type != MMC_TYPE_SD && card->type != MMC_TYPE_MMC &&
	    card->type != MMC_TYPE_SD_COMBO)
		return -ENODEV;
	// Quirks are applied before the disk is created, so its set-up sees the final set.
	apply_blk_fixups(card);
	card->complete_wq =
	    alloc_workqueue_noprof("mmc_complete", WQ_MEM_RECLAIM | WQ_HIGH_PRIORITY, 0);
	if (!card->complete_wq) {
		pr_err("Failed to create mmc completion workqueue");
		return -ENOMEM;
	}
	// The CSD cannot express the size of a large, sector-addressed MMC card, so that size comes
	// from EXT_CSD.
	u64 size = card->type == MMC_TYPE_MMC && (card->state & MMC_CARD_BLOCKADDR)
		       ? card->ext_csd.sectors
		       : mmc_csd_sectors(card);
	mmc_blk_disk *md =
	    mmc_blk_disk_create(card, &card->dev, size, false, nullptr, MMC_BLK_DATA_AREA_MAIN, 0);
	if (is_error_ptr(md)) {
		destroy_complete_wq(card);
		return int(ptr_error(md));
	}
	int err = add_parts(card, md);
	if (err) {
		remove_parts(md);
		dev_set_drvdata(&card->dev, nullptr);
		remove_disk(md);
		// The workqueue goes last, so that it outlives the disks.
		destroy_complete_wq(card);
		return err;
	}
	pm_runtime_set_autosuspend_delay(&card->dev, 3000);
	pm_runtime_set_use_autosuspend(&card->dev, true);
	// Runtime power management is left alone on combo cards, and mmc_blk_drv_remove makes the same
	// exception.
	if (card->type != MMC_TYPE_SD_COMBO) {
		(void)pm_runtime_set_status_checked(&card->dev, RPM_ACTIVE);
		pm_runtime_enable(&card->dev);
	}
	list_head *pos;
	list_for_each(pos, &md->rpmbs)
	{
		record_of(pos, mmc_rpmb_record, link)->spare = nullptr;
	}
	return 0;
}

void mmc_blk_drv_remove(mmc_card_record *card)
{
	auto *md = static_cast<mmc_blk_disk *>(dev_get_drvdata(&card->dev));
	// No driver data means there is no disk to remove.
	if (!md)
		return;
	remove_parts(md);
	// Puts the card back on its user area; the host must be claimed while the switch is sent.
	if (md->part_curr != int(md->part_type)) {
		mmc_host_claim(card->host);
		(void)mmc_blk_select_hw_part(card, md->part_type);
		mmc_host_release(card->host);
	}
	if (card->type != MMC_TYPE_SD_COMBO)
		pm_runtime_disable_with_check(&card->dev, true);
	dev_set_drvdata(&card->dev, nullptr);
	remove_disk(md);
	destroy_complete_wq(card);
}

// Suspends the main queue and those of the partition disks. RPMB devices have none of their own,
// as their commands go through the main disk's queue.
void mmc_blk_drv_shutdown(mmc_card_record *card)
{
	auto *md = static_cast<mmc_blk_disk *>(dev_get_drvdata(&card->dev));
	if (!md)
		return;
	mmc_blk_queue_suspend(&md->queue);
	list_head *pos;
	list_for_each(pos, &md->part)
	{
		mmc_blk_queue_suspend(&record_of(pos, mmc_blk_disk, part_link)->queue);
	}
}

/* System sleep: every disk's queue quiesced once its requests have ended. */
int mmc_blk_pm_suspend(device *dev)
{
	mmc_blk_drv_shutdown(record_of(dev, mmc_card_record, dev));
	return 0;
}

/* The card was initialised again: it is back on its user area. */
int mmc_blk_pm_resume(device *dev)
{
	auto *md = static_cast<mmc_blk_disk *>(dev_get_drvdata(dev));
	if (!md)
		return 0;
	// Corrected before the queues restart, so the next request does not rely on a partition
	// selected before sleep.
	md->part_curr = int(md->part_type);
	mmc_blk_queue_resume(&md->queue);
	list_head *pos;
	list_for_each(pos, &md->part)
	{
		mmc_blk_queue_resume(&record_of(pos, mmc_blk_disk, part_link)->queue);
	}
	return 0;
}

// Hibernation uses the same two steps as suspend and resume.
constexpr dev_pm_operations mmc_blk_pm_ops = {
    .suspend = mmc_blk_pm_suspend,
    .resume = mmc_blk_pm_resume,
    .freeze = mmc_blk_pm_suspend,
    .thaw = mmc_blk_pm_resume,
    .poweroff = mmc_blk_pm_suspend,
    .restore = mmc_blk_pm_resume,
};

mmc_card_driver mmc_blk_driver = {
    .drv = {.name = "mmcblk", .probe_type = 1, .pm = &mmc_blk_pm_ops},
    .probe = mmc_blk_drv_probe,
    .remove = mmc_blk_drv_remove,
    .shutdown = mmc_blk_drv_shutdown,
};

} // namespace

extern "C" {

// Also sets how many disks fit: mmcblk_setup derives mmcblk_max_devices from it.
int mmcblk_perdev_minors = 8;

unsigned mmcblk_max_devices;

// Registers the bus, the RPMB numbers, the block major and the card driver in that order. The
// labels undo them in reverse, each falling through to the next.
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
	// With 8 minors 1048576 / 8 is 131072, which is cut to 256; with 8192 minors it is 128.
	mmcblk_max_devices = 1048576u / unsigned(mmcblk_perdev_minors);
	if (mmcblk_max_devices > 256)
		mmcblk_max_devices = 256;
	err = __register_blkdev(MMC_BLOCK_MAJOR, "mmc", empty_block_probe);
	if (err)
		goto fail_chrdev;
	// Comes last, because a card already present may be probed at once and needs the numbers set
	// up above.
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
