/*
 * What the card block driver's two files share: the disk record with its
 * embedded queue, the payload behind every request, and the queue's entry
 * points for the disk side.
 */
#pragma once

#include <norva/blk_mq.h>
#include <norva/blkdev.h>
#include <norva/list.h>
#include <norva/mmc.h>
#include <norva/mutex.h>
#include <norva/refcount.h>
#include <norva/spinlock.h>
#include <norva/wait.h>
#include <norva/workqueue.h>

struct mmc_blk_disk;
struct scatterlist;

/* Issue types. */
constexpr unsigned MMC_ISSUE_SYNC = 0, MMC_ISSUE_DCMD = 1, MMC_ISSUE_ASYNC = 2;

/* Driver operations run through the queue. */
constexpr int MMC_DRV_OP_IOCTL = 0, MMC_DRV_OP_IOCTL_RPMB = 1, MMC_DRV_OP_BOOT_WP = 2,
	      MMC_DRV_OP_GET_CARD_STATUS = 3, MMC_DRV_OP_GET_EXT_CSD = 4;

/* Reset-done bits, one per error kind. */
constexpr u32 MMC_BLK_READ = 1, MMC_BLK_WRITE = 2, MMC_BLK_DISCARD = 4, MMC_BLK_SECDISCARD = 8,
	      MMC_BLK_CQE_RECOVERY = 16, MMC_BLK_TRIM = 32;

/* One disk's block queue. */
struct mmc_blk_queue {
	mmc_card_record *card;
	blk_mq_tag_pool pool;
	mmc_blk_disk *blkdata;
	request_queue *queue;
	int in_flight[3];
	u32 engine_busy;
	bool busy;
	bool recovery_needed;
	bool in_recovery;
	bool rw_wait; /* a read or write is on the host */
	bool waiting; /* the dispatcher sleeps until it ends */
	work_item recovery_work;
	waitqueue_head wait;
	blk_request *recovery_req; /* the failed request the recovery work takes */
	blk_request *complete_req; /* the ended read or write not yet completed */
	mutex complete_lock;
	work_item complete_work;
	spinlock lock;
	mmc_claim_ctx ctx;
	u32 max_segs;
};

/* The driver payload behind every request of the queue. */
struct mmc_blk_request_ctx {
	mmc_req mrq;
	mmc_cmd sbc;
	mmc_cmd cmd;
	mmc_cmd stop;
	mmc_data_xfer data;
	scatterlist *sg;
	int drv_op;
	int drv_op_result;
	void *drv_op_data;
	u8 ioc_count;
	u8 retries;
	u8 flags; /* bit 0: single-block recovery */
};

/* One disk: a card's user area or one of its hardware partitions. */
struct mmc_blk_disk {
	device *parent;
	gendisk *disk;
	mmc_blk_queue queue;
	list_head part;
	list_head rpmbs;
	u32 flags; /* bit 0 set-block-count usable, bit 1 reliable writes */
	refcount_t usage;
	bool read_only;
	u32 part_type;
	u32 reset_done;
	int part_curr;
	u32 area_type;
	unsigned index;
	list_head part_link;
};

constexpr u32 MMC_BLK_CMD23 = 1u << 0, MMC_BLK_REL_WR = 1u << 1;
constexpr u32 MMC_BLK_DATA_AREA_MAIN = 1, MMC_BLK_DATA_AREA_BOOT = 2, MMC_BLK_DATA_AREA_GP = 4,
	      MMC_BLK_DATA_AREA_RPMB = 8;

static inline mmc_blk_request_ctx *req_to_mmc_queue_req(blk_request *rq)
{
	return static_cast<mmc_blk_request_ctx *>(blk_mq_rq_payload(rq));
}

static inline blk_request *mmc_queue_req_to_req(mmc_blk_request_ctx *ctx)
{
	return reinterpret_cast<blk_request *>(ctx) - 1;
}

/* The queue side (queue.cc). */
[[nodiscard]] gendisk *mmc_blk_queue_init(mmc_blk_queue *mq, mmc_card_record *card, u32 features);
void mmc_blk_queue_suspend(mmc_blk_queue *mq);
void mmc_blk_queue_resume(mmc_blk_queue *mq);
void mmc_blk_queue_cleanup(mmc_blk_queue *mq);
[[nodiscard]] int mmc_blk_select_hw_part(mmc_card_record *card, u32 part_type);
[[nodiscard]] int mmc_blk_card_reset_once(mmc_blk_disk *md, mmc_host *host, u32 bit);
int mmc_blk_busy_test(void *data, bool *busy);
[[nodiscard]] int mmc_blk_spi_status_check(mmc_card_record *card);

/* The disk side (block.cc): a driver operation, run inside the queue. */
void mmc_blk_drv_op(mmc_blk_queue *mq, blk_request *rq);
