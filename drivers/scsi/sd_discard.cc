/*
 * Discards and write zeroes on the disk: the provisioning mode chosen from
 * what the device reports, the queue's discard limits of that mode, WRITE
 * SAME support and the write-zeroes limits, and the UNMAP or WRITE SAME
 * command of a request with its one-page payload.
 */
#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/byteorder.h>
#include <norva/errno.h>
#include <norva/gfp.h>
#include <norva/mempool.h>
#include <norva/mm.h>
#include <norva/slab.h>
#include <norva/scatterlist.h>
#include <norva/scsi.h>
#include <norva/string.h>

#include "sd_internal.h"

namespace
{

constexpr u32 unmap_cap = 0x7fffff;
constexpr u32 ws10_cap = 0xffff;

u32 capped(u32 blocks, u32 cap)
{
	// Zero stands for no reported limit and so yields the cap: with ws10_cap, 0 and 0x10000 both
	// give 0xffff, while 100 stays 100.
	return !blocks || blocks > cap ? cap : blocks;
}

unsigned block_shift(const scsi_disk *sd)
{
	// Shift from 512-byte sectors to logical blocks: 512 gives 0 and 4096 gives 3. The block size
	// has to be a power of two.
	unsigned shift = 0;
	while ((512u << shift) < sd->block_size)
		shift++;
	return shift;
}

/* One zeroed page as the command's only data segment. */
u8 *payload_attach(scsi_command *cmd, unsigned len)
{
	// A page left from an earlier setup of the same command goes back to the pool first, or it
	// would leak. Clearing the pointer keeps sd_command_cleanup from freeing it again if the
	// allocation below fails.
	if (cmd->special_payload)
		mempool_free(cmd->special_payload, sd_discard_page_pool);
	cmd->special_payload = nullptr;
	auto *p = static_cast<page *>(mempool_alloc_noprof(sd_discard_page_pool, GFP_ATOMIC));
	if (!p)
		return nullptr;
	// Pool pages can hold old data. WRITE SAME needs a block of zeros, and the UNMAP list relies
	// on its unset bytes being zero.
	memset(page_address(p), 0, PAGE_SIZE);
	cmd->special_payload = p;
	scatterlist *sg = cmd->sdb.table;
	memset(sg, 0, sizeof(*sg));
	sg_set_page(sg, p, len, 0);
	sg_mark_end(sg);
	cmd->sdb.nents = 1;
	cmd->sdb.length = len;
	cmd->sc_data_direction = DMA_TO_DEVICE;
	return static_cast<u8 *>(page_address(p));
}

/* WRITE SAME (16) or (10) of one zeroed block over the range, UNMAP bit as asked. */
int write_same_setup(scsi_command *cmd, const scsi_disk *sd, u64 lba, u32 blocks, bool sixteen,
		     bool unmap)
{
	if (!payload_attach(cmd, sd->block_size))
		return BLK_STATUS_RESOURCE;
	// Only the bytes in use are written below, so the caller must have zeroed the command block.
	u8 *cdb = cmd->cmnd;
	if (sixteen) {
		cdb[0] = 0x93;
		put_unaligned_be64(lba, cdb + 2);
		put_unaligned_be32(blocks, cdb + 10);
		cmd->cmd_len = 16;
	} else {
		cdb[0] = 0x41;
		put_unaligned_be32(u32(lba), cdb + 2);
		put_unaligned_be16(u16(blocks), cdb + 7);
		cmd->cmd_len = 10;
	}
	if (unmap)
		cdb[1] = 0x08;
	cmd->transfersize = sd->block_size;
	scsi_command_to_rq(cmd)->timeout = unmap ? 30 * HZ : 120 * HZ;
	return BLK_STATUS_OK;
}

} // namespace

mempool *sd_discard_page_pool;

extern "C" {

u8 sd_discard_mode_choose(const scsi_disk *sd)
{
	if (!(sd->flags & sd_flag_lbpme))
		return sd_lbp_full;
	// Without the provisioning page, a nonzero unmap limit alone decides between UNMAP and WRITE
	// SAME (16). With it, the order is UNMAP, (16), (10), and UNMAP still needs a nonzero limit.
	if (!(sd->flags & sd_flag_lbp_vpd))
		return sd->max_unmap_blocks ? sd_lbp_unmap : sd_lbp_ws16;
	if ((sd->flags & sd_flag_lbpu) && sd->max_unmap_blocks)
		return sd_lbp_unmap;
	if (sd->flags & sd_flag_lbpws)
		return sd_lbp_ws16;
	if (sd->flags & sd_flag_lbpws10)
		return sd_lbp_ws10;
	return sd_lbp_disable;
}

void sd_discard_limits_set(scsi_disk *sd, queue_limits *lim, u8 mode)
{
	// sd_discard_setup picks its command from this stored mode, so the limits and the commands
	// stay matched.
	sd->provisioning_mode = mode;
	unsigned bs = sd->block_size, pbs = sd->physical_block_size ? sd->physical_block_size : bs;
	lim->discard_alignment = sd->unmap_alignment * bs;
	u32 gran = sd->unmap_granularity * bs;
	// The larger of the two wins: 8 blocks of 512 bytes over 512-byte physical blocks give 4096,
	// and an unreported granularity of 0 gives the physical block size.
	lim->discard_granularity = gran > pbs ? gran : pbs;
	u32 ws_source = (sd->device->sdev_bflags & devinfo_flag::UNMAP_LIMIT_WS)
			    ? sd->max_unmap_blocks
			    : sd->max_write_same_blocks;
	u32 blocks;
	switch (mode) {
	case sd_lbp_unmap:
		blocks = capped(sd->max_unmap_blocks, unmap_cap);
		break;
	case sd_lbp_ws16:
		blocks = capped(ws_source, unmap_cap);
		break;
	case sd_lbp_ws10:
		blocks = capped(ws_source, ws10_cap);
		break;
	case sd_lbp_zero:
		blocks = capped(sd->max_write_same_blocks, ws10_cap);
		break;
	default:
		blocks = 0;
		break;
	}
	lim->max_hw_discard_sectors = blocks * (bs / 512);
}

int sd_discard_setup(scsi_command *cmd)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	scsi_disk *sd = static_cast<scsi_disk *>(cmd->device->upper_data);
	unsigned shift = block_shift(sd);
	// With 4096-byte blocks the shift is 3: sector 80 becomes block 10, and 65536 bytes are 128
	// sectors or 16 blocks.
	u64 lba = rq->sector >> shift;
	u32 blocks = u32(u64(rq->bytes / 512) >> shift);
	u8 *cdb = cmd->cmnd;
	memset(cdb, 0, SCSI_MAX_CDB);
	cmd->allowed = sd->max_retries;
	switch (sd->provisioning_mode) {
	case sd_lbp_unmap: {
		u8 *list = payload_attach(cmd, 24);
		if (!list)
			return BLK_STATUS_RESOURCE;
		cdb[0] = 0x42;
		cdb[8] = 24;
		cmd->cmd_len = 10;
		// The list is an 8-byte header and one 16-byte descriptor, 24 bytes in all. The first
		// length leaves out its own two bytes, giving 22; the second covers the descriptor alone.
		put_unaligned_be16(22, list);
		put_unaligned_be16(16, list + 2);
		put_unaligned_be64(lba, list + 8);
		put_unaligned_be32(blocks, list + 16);
		cmd->transfersize = 24;
		rq->timeout = 30 * HZ;
		return BLK_STATUS_OK;
	}
	case sd_lbp_ws16:
	case sd_lbp_ws10:
	case sd_lbp_zero: {
		return write_same_setup(cmd, sd, lba, blocks, sd->provisioning_mode == sd_lbp_ws16,
					sd->provisioning_mode != sd_lbp_zero);
	}
	default:
		return BLK_STATUS_TARGET;
	}
}

void sd_write_same_read(scsi_disk *sd)
{
	scsi_device *dev = sd->device;
	if (dev->host->flags & SHOST_FLAG_NO_WRITE_SAME) {
		dev->bits |= sdev_bit_no_write_same;
		return;
	}
	u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	if (!buf)
		return;
	// A negative answer for this first opcode is taken to mean that the query itself does not
	// work, so later code cannot read a missing WRITE SAME flag as lack of support.
	if (scsi_report_opcode(dev, buf, 512, 0x12, 0) < 0) {
		dev->bits |= sdev_bit_no_report_opcodes;
		if (dev->bits & sdev_bit_is_ata)
			dev->bits |= sdev_bit_no_write_same;
	}
	if (scsi_report_opcode(dev, buf, 512, 0x93, 0) == 1)
		sd->flags |= sd_flag_ws16;
	if (scsi_report_opcode(dev, buf, 512, 0x41, 0) == 1)
		sd->flags |= sd_flag_ws10;
	kfree(buf);
}

void sd_write_same_limits_set(scsi_disk *sd, queue_limits *lim)
{
	scsi_device *dev = sd->device;
	u32 max = sd->max_write_same_blocks;
	if (dev->bits & sdev_bit_no_write_same) {
		max = 0;
	} else if (max > ws10_cap) {
		if (max > unmap_cap)
			max = unmap_cap;
	} else if ((sd->flags & (sd_flag_ws16 | sd_flag_ws10)) ||
		   (dev->bits & sdev_bit_no_report_opcodes)) {
		if (!max)
			max = ws10_cap;
	} else {
		dev->bits |= sdev_bit_no_write_same;
		max = 0;
	}
	if ((sd->flags & sd_flag_lbprz) && (sd->flags & sd_flag_lbpws))
		sd->zeroing_mode = sd_zero_ws16_unmap;
	else if ((sd->flags & sd_flag_lbprz) && (sd->flags & sd_flag_lbpws10))
		sd->zeroing_mode = sd_zero_ws10_unmap;
	else
		sd->zeroing_mode = max ? sd_zero_ws : sd_zero_write;
	unsigned bs = sd->block_size, pbs = sd->physical_block_size ? sd->physical_block_size : bs;
	unsigned per = pbs / bs ? pbs / bs : 1;
	// Rounds down to whole physical blocks: with 4096 over 512 bytes, per is 8 and 65535 becomes
	// 65528.
	if (max)
		max -= max % per;
	// Overwrites the limit read from the VPD page. sd_discard_limits_set reads the same field, so
	// the order of the two calls affects its result.
	sd->max_write_same_blocks = max;
	lim->max_write_zeroes_sectors = max * (bs / 512);
	bool unmapping =
	    sd->zeroing_mode == sd_zero_ws16_unmap || sd->zeroing_mode == sd_zero_ws10_unmap;
	lim->max_hw_wzeroes_unmap_sectors = unmapping ? lim->max_write_zeroes_sectors : 0;
}

/* Write zeroes: WRITE SAME of a zeroed block, with UNMAP where the unit reads unmapped
 * blocks as zeros and the request allows it. */
int sd_write_zeroes_setup(scsi_command *cmd)
{
	blk_request *rq = scsi_command_to_rq(cmd);
	scsi_disk *sd = static_cast<scsi_disk *>(cmd->device->upper_data);
	unsigned shift = block_shift(sd);
	u64 lba = rq->sector >> shift;
	u32 blocks = u32(u64(rq->bytes / 512) >> shift);
	bool unmap = false, sixteen;
	// The unmapping modes are tested before the no-write-same bit, so that bit stops only the
	// plain form. A request with IOF_NOUNMAP skips both modes.
	if (!(rq->op_flags & IOF_NOUNMAP) && sd->zeroing_mode == sd_zero_ws16_unmap) {
		unmap = sixteen = true;
	} else if (!(rq->op_flags & IOF_NOUNMAP) && sd->zeroing_mode == sd_zero_ws10_unmap) {
		unmap = true;
		sixteen = false;
	} else if (cmd->device->bits & sdev_bit_no_write_same) {
		rq->flags |= RF_QUIET;
		return BLK_STATUS_TARGET;
	} else {
		// The 10-byte form has room for a 32-bit address and a 16-bit count, so a larger value
		// forces the 16-byte form.
		sixteen = (sd->flags & sd_flag_ws16) || lba > 0xffffffffull || blocks > 0xffff;
	}
	memset(cmd->cmnd, 0, SCSI_MAX_CDB);
	cmd->allowed = sd->max_retries;
	return write_same_setup(cmd, sd, lba, blocks, sixteen, unmap);
}

void sd_command_cleanup(scsi_command *cmd)
{
	// Clearing the pointer makes a second call harmless, as does a command that never had a
	// payload.
	if (cmd->special_payload) {
		mempool_free(cmd->special_payload, sd_discard_page_pool);
		cmd->special_payload = nullptr;
	}
}

} // extern "C"
