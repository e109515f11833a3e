/*
 * Commands through the block queue to the scripted target behind a fake
 * host: host registration, internal commands with their retry rules and
 * residue, refusals (deleted and offline devices, a CDB too long for the
 * host, an unknown busy answer), and the disk driver's probe, reads,
 * medium errors and the 10-to-6 fall-back.
 */
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <asm/host_capability.h>
#include <asm/host_user_memory.h>
#include <norva/interrupt.h>
#include <norva/mm.h>
#include <norva/rcupdate.h>
#include <norva/scatterlist.h>
#include <norva/scsi.h>
#include <norva/scsi_words.h>
#include <norva/sd.h>

#include "../../block/blk_mq_test_fixture.h"
#include "../../lib/printk_capture.h"
#include "../../sim/devices/scsi_target.h"
#include "scsi_fake_host.h"
#include "scsi_internal.h"
#include "scsi_test_fixture.h"

namespace
{

/* A grace period passes: a failed command handed over is counted. */
void pass_grace_period()
{
	rcu_tiny_quiescent_state();
	softirq_run_pending();
}

/*
 * The fake user space with an address space for the caller while it lives:
 * the copy back of a copied read needs one (only its presence is looked at).
 */
struct user_space_with_mm {
	char *base = host_user_space_enter();
	mm_struct *saved = get_current()->mm;
	user_space_with_mm()
	{
		alignas(8) static u8 space[4096];
		get_current()->mm = reinterpret_cast<mm_struct *>(space);
	}
	~user_space_with_mm()
	{
		get_current()->mm = saved;
		host_user_space_leave();
	}
};

/* The host's private area: the unit behind it and the script of answers. */
struct fake_host {
	sim::scsi_target *unit;
	int refuse_with;    /* a queue-command answer for the next command */
	bool nothing_moved; /* reads end good with their whole length as residue */
	unsigned queued;
	scsi_command *last;
};

fake_host *host_of(scsi_host *host)
{
	return static_cast<fake_host *>(host->hostdata);
}

/* Runs the command on the unit at once, as a host driver's completion would. */
int fake_queuecommand(scsi_host *host, scsi_command *cmd)
{
	fake_host *fh = host_of(host);
	if (fh->refuse_with) {
		int r = fh->refuse_with;
		fh->refuse_with = 0;
		return r;
	}
	fh->queued++;
	fh->last = cmd;
	std::vector<u8> data(cmd->sdb.length);
	bool to_device = cmd->sc_data_direction == DMA_TO_DEVICE;
	unsigned off = 0;
	for (unsigned i = 0; i < cmd->sdb.nents; i++) {
		scatterlist *sg = &cmd->sdb.table[i];
		u8 *p = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset;
		if (to_device)
			memcpy(data.data() + off, p, sg->length);
		off += sg->length;
	}
	sim::scsi_answer a =
	    fh->unit->execute(cmd->cmnd, cmd->cmd_len, to_device ? nullptr : data.data(),
			      to_device ? 0 : cmd->sdb.length, to_device ? data.data() : nullptr,
			      to_device ? cmd->sdb.length : 0);
	if (a.no_answer)
		return 0;
	if (fh->nothing_moved && !to_device)
		a.residue = cmd->sdb.length;
	off = 0;
	for (unsigned i = 0; !to_device && i < cmd->sdb.nents; i++) {
		scatterlist *sg = &cmd->sdb.table[i];
		memcpy(static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset, data.data() + off,
		       sg->length);
		off += sg->length;
	}
	fake_host_finish(cmd, fh->unit, a);
	return 0;
}

constexpr scsi_host_type fake_template = fake_host_template(fake_queuecommand, "fake", 4, 2);

unsigned aborts;
int fake_abort(scsi_command *)
{
	aborts++;
	return disp_success;
}

std::vector<int> resets;
int device_reset_fails(scsi_command *)
{
	resets.push_back(reset_device);
	return disp_failed;
}
int target_reset_works(scsi_command *)
{
	resets.push_back(reset_target);
	return disp_success;
}

struct ScsiExecTest : MultiQueueTest {
	sim::scsi_target unit;
	scsi_host *host = nullptr;
	scsi_device *dev = nullptr;
	gendisk disk = {};
	blk_device whole = {};
	std::vector<u8> last_data;

	void SetUp() override
	{
		MultiQueueTest::SetUp();
		scsi_start_up_once();
		unit.resize(4096, 512);
		host = scsi_host_create(&fake_template, sizeof(fake_host));
		ASSERT_NE(host, nullptr);
		host_of(host)->unit = &unit;
		ASSERT_EQ(scsi_host_register(host, nullptr, nullptr), 0);
		dev = scsi_alloc_sdev(host, 0, 0, 0);
		ASSERT_NE(dev, nullptr);
		dev->sdev_state = SDEV_RUNNING;
		dev->type = 0;
		dev->scsi_level = 7;
		/* On the bus without a driver: the tests probe the disk themselves. */
		dev->bits |= sdev_bit_no_uld_attach;
		ASSERT_EQ(scsi_device_sysfs_add(dev), 0);
	}
	void TearDown() override
	{
		if (dev && dev->upper_data)
			sd_remove_device(dev);
		scsi_host_unregister(host);
		scsi_host_put(host);
		for (bio *b : {(bio *)nullptr})
			(void)b;
		if (whole.stats)
			free_percpu(whole.stats);
		MultiQueueTest::TearDown();
	}

	int exec(const u8 *cdb, void *buf, unsigned len, const scsi_exec_options *opts = nullptr,
		 int retries = 0)
	{
		return scsi_execute_cmd(dev, cdb, IO_OP_DRV_IN, buf, len, 30 * HZ, retries, opts);
	}

	/* A block device over the logical unit's queue, as the disk's would be. */
	void attach_block_device()
	{
		request_queue *q = dev->request_queue;
		q->disk = &disk;
		strcpy(disk.disk_name, "sda");
		disk.queue = q;
		disk.whole = &whole;
		whole.disk = &disk;
		whole.queue = q;
		whole.stats = alloc_percpu_gfp(blk_io_stats, GFP_KERNEL);
		whole.nr_sectors = 1 << 20;
	}

	/* Reads `pages` pages at a 512-byte sector through the disk's queue. */
	ended_bio read_pages(u64 sector, unsigned pages, u32 opf = IO_OP_READ)
	{
		ended.clear();
		bio *b = data_bio(&whole, opf, sector, pages);
		page *first = b->segments[0].page;
		submit_bio(b);
		/* Requeued work runs as the block layer's workers would. */
		for (int i = 0; i < 8 && ended.empty(); i++) {
			blk_mq_requeue_work(&dev->request_queue->requeue_dwork.work);
			blk_mq_run_work(&dev->request_queue->hw_queues[0]->runner.work);
		}
		EXPECT_EQ(ended.size(), 1u);
		last_data.assign(4096, 0);
		if (!ended.empty())
			memcpy(last_data.data(), page_address(first), 4096);
		return ended.empty() ? ended_bio{} : ended[0];
	}
};

TEST_F(ScsiExecTest, RegistrationRefusesNoQueue)
{
	scsi_host_type t = fake_template;
	t.can_queue = 0;
	printk_capture cap;
	scsi_host *h = scsi_host_create(&t, sizeof(fake_host));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->shost_state, SHOST_CREATED);
	EXPECT_EQ(scsi_host_register(h, nullptr, nullptr), -EINVAL);
	EXPECT_NE(cap.text().find("can_queue = 0 no longer supported"), std::string::npos);
	EXPECT_EQ(host->shost_state, SHOST_RUNNING);
	EXPECT_EQ(host->max_cmd_len, 12);
	EXPECT_EQ(host->host_block_restart, 7u);
	EXPECT_EQ(host->max_sectors, 1024u);
	EXPECT_EQ(host->cmd_per_lun, 2);
	scsi_host_put(h);
}

/* Budget bits a device grants before it refuses; every bit is given back after. */
int budget_bits(scsi_device *dev)
{
	request_queue *q = dev->request_queue;
	std::vector<int> tokens;
	for (int token; (token = q->mq_operations->budget_get(q)) >= 0;)
		tokens.push_back(token);
	for (int token : tokens)
		q->mq_operations->budget_put(q, token);
	return int(tokens.size());
}

/*
 * The budget follows the queue depth: a depth raised past the first one
 * (two commands a unit here) gets its bits, within the host's four, and a
 * new word size (depth 4: one bit a word) swaps the map under a frozen queue.
 */
TEST_F(ScsiExecTest, BudgetFollowsTheQueueDepth)
{
	EXPECT_EQ(dev->queue_depth, 2);
	EXPECT_EQ(budget_bits(dev), 2);
	sbitmap *first = dev->budget_map;
	EXPECT_EQ(scsi_device_set_queue_depth(dev, 3), 3);
	EXPECT_EQ(budget_bits(dev), 3);
	EXPECT_EQ(scsi_device_set_queue_depth(dev, 9), 4) << "the host queues four";
	EXPECT_EQ(budget_bits(dev), 4);
	EXPECT_EQ(dev->request_queue->queue_depth, 4u);
	EXPECT_EQ(dev->budget_map, first) << "no new map without a new word size";
	EXPECT_EQ(scsi_device_budget_resize(dev, 4), 0);
	EXPECT_NE(dev->budget_map, first);
	EXPECT_EQ(dev->budget_map->shift, 0u);
	EXPECT_EQ(budget_bits(dev), 4);
	EXPECT_EQ(scsi_device_set_queue_depth(dev, 1), 1);
	EXPECT_EQ(budget_bits(dev), 1);
	/* Commands still pass through the new map and give their bit back. */
	u8 *buf = static_cast<u8 *>(kmalloc(36, GFP_KERNEL));
	const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	EXPECT_EQ(exec(inquiry, buf, 36), 0);
	EXPECT_EQ(memcmp(buf + 8, "NORVA   ", 8), 0);
	kfree(buf);
	EXPECT_EQ(budget_bits(dev), 1);
}

/*
 * The queue's operations forward to the template's commit and poll hooks;
 * a template without a commit hook gets the table without that slot.
 */
std::vector<u16> commits;
void fake_commit(scsi_host *, u16 hwq)
{
	commits.push_back(hwq);
}
int fake_poll(scsi_host *, unsigned)
{
	return 3;
}

TEST_F(ScsiExecTest, CommitAndPollReachTheTemplate)
{
	const blk_mq_operations *plain = dev->request_queue->mq_operations;
	EXPECT_EQ(plain->commit, nullptr) << "the fake template has no commit hook";
	blk_mq_hw_queue *hctx = dev->request_queue->hw_queues[0];
	EXPECT_EQ(hctx->driver_data, host);
	EXPECT_EQ(plain->poll(hctx, nullptr), 0) << "no poll hook: nothing found";

	scsi_host_type t = fake_template;
	t.commit_rqs = fake_commit;
	t.mq_poll = fake_poll;
	scsi_host *h = scsi_host_create(&t, sizeof(fake_host));
	ASSERT_NE(h, nullptr);
	host_of(h)->unit = &unit;
	ASSERT_EQ(scsi_host_register(h, nullptr, nullptr), 0);
	scsi_device *d = scsi_alloc_sdev(h, 0, 0, 0);
	ASSERT_NE(d, nullptr);
	d->sdev_state = SDEV_RUNNING;
	const blk_mq_operations *ops = d->request_queue->mq_operations;
	ASSERT_NE(ops->commit, nullptr);
	EXPECT_EQ(ops->poll(d->request_queue->hw_queues[0], nullptr), 3);
	/* The end of a dispatched batch on hardware queue 0. */
	commits.clear();
	ops->commit(d->request_queue->hw_queues[0]);
	EXPECT_EQ(commits, std::vector<u16>{0});
	/* Commands still run on the queue of a host with the hooks. */
	const u8 tur[6] = {0x00};
	EXPECT_EQ(scsi_execute_cmd(d, tur, IO_OP_DRV_IN, nullptr, 0, 30 * HZ, 0, nullptr), 0);
	scsi_device_teardown(d);
	scsi_host_unregister(h);
	scsi_host_put(h);
}

TEST_F(ScsiExecTest, InquiryAndResidue)
{
	u8 *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	memset(buf, 0xaa, 64);
	const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	int resid = -1;
	scsi_exec_options opts = {.resid = &resid};
	EXPECT_EQ(exec(inquiry, buf, 36, &opts), 0);
	EXPECT_EQ(resid, 0);
	EXPECT_EQ(memcmp(buf + 8, "NORVA   ", 8), 0);
	EXPECT_EQ(buf[36], 0xaa);

	/* REQUEST SENSE gives 18 bytes into 28: a residue of 10, zeroed. */
	memset(buf, 0xaa, 64);
	const u8 request_sense[6] = {0x03, 0, 0, 0, 28, 0};
	EXPECT_EQ(exec(request_sense, buf, 28, &opts), 0);
	EXPECT_EQ(resid, 10);
	for (int i = 18; i < 28; i++)
		EXPECT_EQ(buf[i], 0) << i;
	EXPECT_EQ(buf[0], 0x70);
	kfree(buf);
}

TEST_F(ScsiExecTest, UnitAttentionRuleRetriesThreeTimes)
{
	for (int i = 0; i < 6; i++)
		unit.unit_attentions.push_back({0x06, 0x29, 0x00});
	scsi_failure_rule rules[] = {
	    {SAM_STAT_CHECK_CONDITION, SK_UNIT_ATTENTION, 0, SCMD_FAILURE_ASC_ANY,
	     SCMD_FAILURE_ASCQ_ANY, 3, 0},
	    {},
	};
	scsi_failure_table failures = {0, 0, rules};
	scsi_sense_summary s;
	scsi_exec_options opts = {.sshdr = &s, .failures = &failures};
	const u8 tur[6] = {};
	printk_capture cap;
	EXPECT_EQ(exec(tur, nullptr, 0, &opts), SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(unit.cdbs.size(), 4u) << "the first try and three retries";
	EXPECT_EQ(s.sense_key, SK_UNIT_ATTENTION);
	EXPECT_EQ(s.asc, 0x29);
	EXPECT_NE(cap.text().find("Power-on or device reset occurred"), std::string::npos);

	/* Reset, the same table allows three more. */
	scsi_failures_reset(&failures);
	unit.cdbs.clear();
	EXPECT_EQ(exec(tur, nullptr, 0, &opts), 0) << "two attentions left, then good";
	EXPECT_EQ(unit.cdbs.size(), 3u);
}

TEST_F(ScsiExecTest, RefusalsThatNeverReachTheHost)
{
	const u8 tur[6] = {};
	printk_capture cap;
	dev->sdev_state = SDEV_OFFLINE;
	EXPECT_EQ(scsi_host_byte(exec(tur, nullptr, 0)), hs_no_connect);
	EXPECT_EQ(scsi_host_byte(exec(tur, nullptr, 0)), hs_no_connect);
	std::string t = cap.text();
	size_t first = t.find("rejecting I/O to offline device");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(t.find("rejecting I/O to offline device", first + 1), std::string::npos)
	    << "printed once until the state changes";

	dev->sdev_state = SDEV_DEL;
	EXPECT_EQ(scsi_host_byte(exec(tur, nullptr, 0)), hs_no_connect);
	EXPECT_NE(cap.text().find("rejecting I/O to dead device"), std::string::npos);

	dev->sdev_state = SDEV_RUNNING;
	u8 cdb16[16] = {0x88};
	u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	EXPECT_EQ(scsi_host_byte(exec(cdb16, buf, 512)), hs_abort) << "16 bytes on a 12-byte host";
	EXPECT_TRUE(unit.cdbs.empty());
	EXPECT_EQ(host_of(host)->queued, 0u);
	kfree(buf);
}

TEST_F(ScsiExecTest, UnknownBusyBlocksTheHostForItsRestartCount)
{
	host_of(host)->refuse_with = 0x1234;
	blk_request *rq = blk_mq_get_new_request(dev->request_queue, IO_OP_DRV_IN, 0);
	ASSERT_FALSE(is_error_ptr(rq));
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->cmd_len = 6;
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	cmd->device = dev;
	cmd->allowed = 0;
	rq->timeout = 30 * HZ;
	blk_execute_rq_nowait(rq, true);
	EXPECT_EQ(atomic_read(&host->host_blocked), 7);
	int runs = 0;
	while (!host_of(host)->queued && runs < 20) {
		blk_mq_run_hw_queues(dev->request_queue, false);
		runs++;
	}
	EXPECT_EQ(runs, 7);
	EXPECT_EQ(unit.cdbs.size(), 1u);
	blk_mq_free_request(rq);
}

/* A target at its queue limit starves its other devices, a single-LUN target refuses them;
 * the end of the command that held the target runs them. */
TEST_F(ScsiExecTest, TargetGatesAndTheStarvedList)
{
	scsi_device *d[2];
	scsi_target *t = nullptr;
	for (u64 lun = 0; lun < 2; lun++) {
		t = scsi_alloc_target(host, 0, 1); /* the same target, one reference a device */
		ASSERT_NE(t, nullptr);
		d[lun] = scsi_alloc_sdev(host, 0, 1, lun);
		ASSERT_NE(d[lun], nullptr);
		d[lun]->sdev_target = t;
		d[lun]->sdev_state = SDEV_RUNNING;
	}
	auto submit = [&](scsi_device *on) {
		blk_request *rq = blk_mq_get_new_request(on->request_queue, IO_OP_DRV_IN, 0);
		ASSERT_FALSE(is_error_ptr(rq));
		scsi_command *cmd = blk_rq_to_scsi_command(rq);
		cmd->cmd_len = 6;
		memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
		cmd->allowed = 0;
		rq->timeout = 30 * HZ;
		blk_execute_rq_nowait(rq, true);
	};
	struct row {
		const char *what;
		u8 flags;
		unsigned can_queue;
		bool starved;
	} rows[] = {
	    {"queue limit", 0, 1, true},
	    {"single LUN", starget_flag_single_lun, 0, false},
	};
	for (const row &r : rows) {
		t->flags = r.flags;
		t->can_queue = r.can_queue;
		unit.cdbs.clear();
		unit.never_answer = 1;
		submit(d[0]);
		ASSERT_EQ(unit.cdbs.size(), 1u) << r.what;
		scsi_command *held = host_of(host)->last;
		submit(d[1]);
		EXPECT_EQ(unit.cdbs.size(), 1u) << r.what << ": refused at the target";
		EXPECT_EQ(!list_empty(&d[1]->starved_entry), r.starved) << r.what;
		EXPECT_EQ(atomic_read(&t->target_busy), int(r.can_queue)) << r.what;
		if (r.flags)
			EXPECT_EQ(t->starget_sdev_user, d[0]);

		held->result = 0;
		scsi_command_done(held);
		EXPECT_EQ(atomic_read(&t->target_busy), 0) << r.what;
		ASSERT_TRUE(cancel_work(&d[0]->requeue_work)) << r.what << ": a queue run is asked";
		scsi_device_run_queue(d[0]);
		if (r.flags) {
			/* The target's other device is kicked: its queue runs from the worker. */
			delayed_work_item *runner = &d[1]->request_queue->hw_queues[0]->runner;
			ASSERT_TRUE(cancel_delayed_work(runner)) << r.what;
			blk_mq_run_work(&runner->work);
		}
		EXPECT_EQ(unit.cdbs.size(), 2u) << r.what << ": the other device ran";
		EXPECT_TRUE(list_empty(&d[1]->starved_entry)) << r.what;
		EXPECT_TRUE(list_empty(&host->starved_list)) << r.what;
		(void)cancel_work(&d[1]->requeue_work);
		t->starget_sdev_user = nullptr;
	}
	for (scsi_device *x : d)
		scsi_device_teardown(x);
}

/* A blocked device's queue holds its requests until it is started again. */
TEST_F(ScsiExecTest, BlockStopsTheQueue)
{
	ASSERT_EQ(scsi_device_block(dev), 0);
	EXPECT_EQ(dev->sdev_state, SDEV_BLOCK);
	EXPECT_EQ(atomic_read(&dev->queue_stopped), 1);
	scsi_device_stop_queue(dev); /* counted once */
	blk_request *rq = blk_mq_get_new_request(dev->request_queue, IO_OP_DRV_IN, 0);
	ASSERT_FALSE(is_error_ptr(rq));
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->cmd_len = 6;
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	cmd->allowed = 0;
	rq->timeout = 30 * HZ;
	blk_execute_rq_nowait(rq, true);
	blk_mq_run_hw_queues(dev->request_queue, false);
	EXPECT_TRUE(unit.cdbs.empty()) << "held while stopped";

	mutex_lock(&dev->state_mutex);
	int err = scsi_device_change_state(dev, SDEV_RUNNING);
	mutex_unlock(&dev->state_mutex);
	ASSERT_EQ(err, 0);
	scsi_device_start_queue(dev);
	EXPECT_EQ(atomic_read(&dev->queue_stopped), 0);
	blk_mq_run_hw_queues(dev->request_queue, false);
	EXPECT_EQ(unit.cdbs.size(), 1u);
	EXPECT_EQ(dev->request_queue->quiesce_count, 0u) << "started once for the one stop";

	/* Still being created: created-blocked. Deleted: refused with the warning. */
	scsi_device *fresh = scsi_alloc_sdev(host, 0, 1, 0);
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(scsi_device_block(fresh), 0);
	EXPECT_EQ(fresh->sdev_state, SDEV_CREATED_BLOCK);
	scsi_device_start_queue(fresh);
	fresh->sdev_state = SDEV_DEL;
	printk_capture cap;
	EXPECT_EQ(scsi_device_block(fresh), -EINVAL);
	EXPECT_NE(cap.text().find("scsi_device_block: failed to block 0:0:1:0 in state 4"),
		  std::string::npos)
	    << cap.text();
	EXPECT_EQ(atomic_read(&fresh->queue_stopped), 0);
	fresh->sdev_state = SDEV_CREATED;
	scsi_device_teardown(fresh);
}

std::vector<u8> reserved_seen;
int reserved_queue(scsi_host *, scsi_command *cmd)
{
	reserved_seen.push_back(cmd->cmnd[0]);
	cmd->result = 0;
	scsi_command_done(cmd);
	return 0;
}

/* A host with a reserved command: its pseudo device carries it past the gates to the
 * reserved hook, is never on the bus, and goes last when the host goes. */
TEST_F(ScsiExecTest, PseudoDeviceCarriesReservedCommands)
{
	static scsi_host_type t = fake_template;
	t.nr_reserved_cmds = 1;
	t.queue_reserved_command = reserved_queue;
	scsi_host *h = scsi_host_create(&t, sizeof(fake_host));
	ASSERT_NE(h, nullptr);
	host_of(h)->unit = &unit;
	ASSERT_EQ(scsi_host_register(h, nullptr, nullptr), 0);
	scsi_device *pseudo = h->pseudo_sdev;
	ASSERT_NE(pseudo, nullptr);
	EXPECT_EQ(pseudo->lun, scsi_pseudo_lun);
	EXPECT_EQ(pseudo->id, h->max_id);
	EXPECT_TRUE(pseudo->bits & sdev_bit_pseudo);
	EXPECT_FALSE(pseudo->bits & sdev_bit_borken);
	EXPECT_EQ(pseudo->budget_map, nullptr);
	EXPECT_FALSE(device_is_registered(&pseudo->sdev_gendev));
	{
		printk_capture cap;
		EXPECT_EQ(scsi_device_sysfs_add(pseudo), -EINVAL) << "never on the bus";
	}

	/* Blocked and with the host in recovery, a reserved command still goes out. */
	pseudo->sdev_state = SDEV_BLOCK;
	atomic_set(&h->host_blocked, 5);
	reserved_seen.clear();
	blk_request *rq =
	    blk_mq_get_new_request(pseudo->request_queue, IO_OP_DRV_IN, BLK_ALLOC_RESERVED);
	ASSERT_FALSE(is_error_ptr(rq));
	EXPECT_TRUE(rq->flags & RF_RESERVED);
	scsi_command *cmd = blk_rq_to_scsi_command(rq);
	cmd->cmd_len = 6;
	memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
	cmd->cmnd[0] = 0x12;
	rq->timeout = 30 * HZ;
	EXPECT_EQ(blk_execute_rq(rq, true), BLK_STATUS_OK);
	blk_mq_free_request(rq);
	EXPECT_EQ(reserved_seen, std::vector<u8>{0x12});
	EXPECT_EQ(atomic_read(&h->busy), 0) << "never in flight";
	EXPECT_EQ(atomic_read(&h->host_blocked), 5) << "the host gate was not passed";
	EXPECT_TRUE(unit.cdbs.empty()) << "not through the queue-command hook";

	/* Another unit of the host goes first, the pseudo device last. */
	scsi_device *other = scsi_alloc_sdev(h, 0, 0, 0);
	ASSERT_NE(other, nullptr);
	scsi_host_unregister(h);
	EXPECT_EQ(h->pseudo_sdev, nullptr);
	EXPECT_TRUE(list_empty(&h->devices));
	scsi_host_put(h);
}

TEST_F(ScsiExecTest, DiskCapacityRows)
{
	struct {
		u64 blocks;
		u32 block_size;
		bool no_rc16;
		int level;
		u64 capacity;
		unsigned size;
	} rows[] = {
	    {1ull << 32, 512, false, 5, 1ull << 32, 512}, /* RC10 says 0xffffffff, RC16 sizes it */
	    {1ull << 32, 512, true, 5, 1ull << 32, 512},  /* no RC16: 0x100000000 */
	    {2048, 520, false, 5, 0, 512},
	    {2048, 4096, false, 7, 2048, 4096},
	    {2048, 0, false, 5, 2048, 512},
	};
	for (const auto &r : rows) {
		unit.blocks = r.blocks;
		/* The medium keeps a readable size; READ CAPACITY tells the row's. */
		unit.block_size = r.block_size ? r.block_size : 512;
		unit.capacity_block_size = r.block_size;
		unit.medium.clear();
		unit.no_read_capacity_16 = r.no_rc16;
		dev->scsi_level = u8(r.level);
		host->max_cmd_len = 16;
		printk_capture cap;
		ASSERT_EQ(sd_probe_device(dev), 0);
		auto *sd = static_cast<scsi_disk *>(dev->upper_data);
		EXPECT_EQ(sd->capacity, r.capacity) << r.blocks << "/" << r.block_size;
		EXPECT_EQ(sd->block_size, r.size) << r.blocks << "/" << r.block_size;
		EXPECT_STREQ(sd->disk_name, "sda");
		EXPECT_NE(cap.text().find("Attached SCSI disk"), std::string::npos);
		EXPECT_NE(cap.text().find("[sda] Write Protect is off"), std::string::npos);
		sd_remove_device(dev);
		dev->bits &= ~sdev_bit_use_16_for_rw;
	}
}

TEST_F(ScsiExecTest, DiskReadsAndMediumErrors)
{
	for (unsigned i = 0; i < unit.medium.size(); i++)
		unit.medium[i] = u8(i * 7 + i / 512);
	unit.write_protect = true;
	ASSERT_EQ(sd_probe_device(dev), 0);
	EXPECT_EQ(static_cast<scsi_disk *>(dev->upper_data)->write_prot, 1);
	attach_block_device();
	ended_bio e = read_pages(8, 1);
	EXPECT_EQ(e.status, BLK_STATUS_OK);
	ASSERT_FALSE(unit.cdbs.empty());
	EXPECT_EQ(unit.cdbs.back()[0], 0x08) << "READ(6) for a small read";
	EXPECT_EQ(memcmp(last_data.data(), unit.medium.data() + 8 * 512, 4096), 0);

	/* MEDIUM ERROR three blocks into an eight-block read. */
	unit.medium_error_lba = 19;
	printk_capture cap;
	e = read_pages(16, 1);
	EXPECT_EQ(e.status, BLK_STATUS_MEDIUM);
	unit.medium_error_lba = -1;

	/* READ(10) refused with 20/00: the same request again as READ(6), once. */
	dev->bits |= sdev_bit_use_10_for_rw;
	unsigned before = unsigned(unit.cdbs.size());
	unit.unit_attentions.push_back({0x05, 0x20, 0x00});
	e = read_pages(24, 1);
	EXPECT_EQ(e.status, BLK_STATUS_OK);
	ASSERT_EQ(unit.cdbs.size(), before + 2);
	EXPECT_EQ(unit.cdbs[before][0], 0x28);
	EXPECT_EQ(unit.cdbs[before + 1][0], 0x08);
	EXPECT_FALSE(dev->bits & sdev_bit_use_10_for_rw);
}

TEST_F(ScsiExecTest, ModeSenseFallBackAndSelectForms)
{
	u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
	scsi_mode_header_info data;
	scsi_sense_summary s;
	/* 300 bytes need the 10-byte form; refused, it fails (no 6-byte form holds 300). */
	unit.unit_attentions.push_back({0x05, 0x20, 0x00});
	EXPECT_EQ(scsi_mode_sense(dev, 0, 8, 0, buf, 300, 30 * HZ, 3, &data, &s), -EIO);
	ASSERT_EQ(unit.cdbs.size(), 1u);
	EXPECT_EQ(unit.cdbs[0][0], 0x5a);

	/* A device using the 10-byte form goes to the 6-byte form for good. */
	dev->bits |= sdev_bit_use_10_for_ms;
	unit.unit_attentions.push_back({0x05, 0x20, 0x00});
	unit.cdbs.clear();
	EXPECT_EQ(scsi_mode_sense(dev, 0, 8, 0, buf, 192, 30 * HZ, 3, &data, &s), 0);
	ASSERT_EQ(unit.cdbs.size(), 2u);
	EXPECT_EQ(unit.cdbs[0][0], 0x5a);
	EXPECT_EQ(unit.cdbs[1][0], 0x1a);
	EXPECT_FALSE(dev->bits & sdev_bit_use_10_for_ms);
	EXPECT_EQ(data.header_length, 4);
	EXPECT_EQ(data.length, 24);
	EXPECT_EQ(buf[4] & 0x3f, 0x08);
	EXPECT_EQ(buf[6] & 0x04, 0x04) << "write cache enabled";

	/* The write-protect bit in the device-specific byte. */
	unit.write_protect = true;
	EXPECT_EQ(scsi_mode_sense(dev, 0, 0x3f, 0, buf, 4, 30 * HZ, 3, &data, &s), 0);
	EXPECT_EQ(data.device_specific & 0x80, 0x80);

	struct {
		int len;
		u16 bd_len;
		u8 opcode;
	} selects[] = {{251, 0, 0x15}, {252, 0, 0x55}, {8, 256, 0x55}};
	for (const auto &r : selects) {
		scsi_mode_header_info h = {};
		h.block_descriptor_length = r.bd_len;
		EXPECT_EQ(scsi_mode_select_page(dev, 1, 0, buf, r.len, 30 * HZ, 1, &h, &s), 0);
		EXPECT_EQ(unit.cdbs.back()[0], r.opcode) << r.len;
	}
	kfree(buf);
}

/* A read that never answers: an abort 10 ms after its time-out, then a
 * retry; its second time-out goes to recovery with a time-out status. */
TEST_F(ScsiExecTest, TimeOutAbortsThenHandsOver)
{
	static scsi_host_type t = fake_template;
	t.eh_abort_handler = fake_abort;
	host->hostt = &t;
	aborts = 0;
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	unit.never_answer = 2;
	unit.cdbs.clear();
	ended.clear();
	bio *b = data_bio(&whole, IO_OP_READ, 0, 1);
	submit_bio(b);
	ASSERT_EQ(unit.cdbs.size(), 1u);
	scsi_command *cmd = host_of(host)->last;
	blk_request *rq = scsi_command_to_rq(cmd);

	unsigned long now = jiffies;
	EXPECT_EQ(scsi_command_timed_out(rq), 0);
	EXPECT_TRUE(cmd->eh_eflags & eh_abort_scheduled);
	EXPECT_TRUE(timer_pending(&cmd->abort_work.timer));
	EXPECT_EQ(cmd->abort_work.timer.expires, now + 10) << "10 ms at 1000 Hz";
	EXPECT_TRUE(list_empty(&host->eh_cmd_q));
	EXPECT_EQ(atomic_read(&dev->iotmo_cnt), 1);

	/* A late completion of the timed-out command is ignored. */
	scsi_command_done(cmd);
	EXPECT_TRUE(ended.empty());

	/* The abort runs, succeeds, and the command goes out again. */
	ASSERT_TRUE(cancel_delayed_work(&cmd->abort_work));
	scsi_eh_abort_work(&cmd->abort_work.work);
	EXPECT_EQ(aborts, 1u);
	for (int i = 0; i < 8 && unit.cdbs.size() < 2; i++) {
		blk_mq_requeue_work(&dev->request_queue->requeue_dwork.work);
		blk_mq_run_work(&dev->request_queue->hw_queues[0]->runner.work);
	}
	ASSERT_EQ(unit.cdbs.size(), 2u) << "retried";
	EXPECT_EQ(host_of(host)->last, cmd);

	/* Its second time-out skips the abort. */
	EXPECT_EQ(scsi_command_timed_out(rq), 0);
	EXPECT_EQ(aborts, 1u);
	EXPECT_FALSE(list_empty(&host->eh_cmd_q));
	EXPECT_EQ(scsi_host_byte(cmd->result), hs_time_out);
	EXPECT_EQ(host->shost_state, SHOST_RECOVERY);
	EXPECT_EQ(host->host_failed, 0u) << "counted after a grace period";
	pass_grace_period();
	EXPECT_EQ(host->host_failed, 1u);

	/* Recovery by the error-handler thread is not built: finish it by hand. */
	list_del_init(&cmd->eh_entry);
	host->host_failed = 0;
	ASSERT_EQ(scsi_host_change_state(host, SHOST_RUNNING), 0);
	scsi_command_finish_eh(cmd);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_IOERR);
}

/*
 * A recovered command that may not be retried and has no result counts as
 * timed out, unless its host driver marked the recovery a success.
 */
TEST_F(ScsiExecTest, RecoveredCommandWithoutResult)
{
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	for (bool forced : {false, true}) {
		SCOPED_TRACE(forced ? "forced success" : "plain");
		unit.never_answer = 1;
		ended.clear();
		submit_bio(data_bio(&whole, IO_OP_READ, 0, 1));
		scsi_command *cmd = host_of(host)->last;
		ASSERT_NE(cmd, nullptr);
		EXPECT_EQ(scsi_command_timed_out(scsi_command_to_rq(cmd)), 0);
		ASSERT_FALSE(list_empty(&host->eh_cmd_q));
		pass_grace_period();
		list_del_init(&cmd->eh_entry);
		host->host_failed = 0;
		ASSERT_EQ(scsi_host_change_state(host, SHOST_RUNNING), 0);
		cmd->result = 0;
		cmd->allowed = cmd->retries;
		if (forced)
			cmd->flags |= cf_force_eh_success;
		LIST_HEAD(done);
		list_add_tail(&cmd->eh_entry, &done);
		scsi_eh_finish_done(&done);
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0].status, forced ? BLK_STATUS_OK : BLK_STATUS_IOERR);
	}
}

/* A read that ends good without moving a byte fails, where a requeue would repeat it. */
TEST_F(ScsiExecTest, GoodReadThatMovedNothingFails)
{
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	host_of(host)->nothing_moved = true;
	unit.cdbs.clear();
	ended_bio e = read_pages(0, 1);
	host_of(host)->nothing_moved = false;
	EXPECT_EQ(e.status, BLK_STATUS_IOERR);
	EXPECT_EQ(unit.cdbs.size(), 1u);
	EXPECT_EQ(read_pages(0, 1).status, BLK_STATUS_OK) << "the next read is whole";
}

/*
 * A command that recovery retries waits on its device's requeue list,
 * which the end of recovery kicks: only the work it left pending runs here,
 * as the workers would, and the read goes out again and ends.
 */
TEST_F(ScsiExecTest, RecoveryRetryGoesOutFromTheKickedRequeueList)
{
	static scsi_host_type t = fake_template;
	t.eh_target_reset_handler = target_reset_works;
	host->hostt = &t;
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	unit.cdbs.clear();
	ended.clear();
	unit.never_answer = 1;
	submit_bio(data_bio(&whole, IO_OP_READ, 0, 1));
	ASSERT_EQ(unit.cdbs.size(), 1u);
	EXPECT_EQ(scsi_command_timed_out(scsi_command_to_rq(host_of(host)->last)), 0);
	host_rcu_quiescent(); /* the failed command is counted */
	ASSERT_EQ(host->host_failed, 1u);
	scsi_eh_run(host);
	EXPECT_EQ(host->shost_state, SHOST_RUNNING);
	request_queue *q = dev->request_queue;
	for (int i = 0; i < 4 && ended.empty(); i++) {
		if (cancel_delayed_work(&q->requeue_dwork))
			blk_mq_requeue_work(&q->requeue_dwork.work);
		if (cancel_delayed_work(&q->hw_queues[0]->runner))
			blk_mq_run_work(&q->hw_queues[0]->runner.work);
	}
	ASSERT_EQ(unit.cdbs.size(), 3u);
	EXPECT_EQ(unit.cdbs[1][0], 0x00) << "recovery's TEST UNIT READY";
	EXPECT_EQ(unit.cdbs[2], unit.cdbs[0]) << "the read again";
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
}

/*
 * Recovery asks the disk driver about each command it recovered: a read
 * that keeps timing out is recovered each time by the target reset (the
 * device reset failing first) and retried; its second medium-access
 * time-out with no completion between offlines the disk.
 */
TEST_F(ScsiExecTest, MediumTimeOutsThroughRecoveryOfflineTheDisk)
{
	static scsi_host_type t = fake_template;
	t.eh_abort_handler = fake_abort;
	t.eh_device_reset_handler = device_reset_fails;
	t.eh_target_reset_handler = target_reset_works;
	host->hostt = &t;
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	auto *sd = static_cast<scsi_disk *>(dev->upper_data);
	/* Runs the queues until the unit has seen more commands than `seen`. */
	auto pump_past = [&](size_t seen) {
		for (int i = 0; i < 8 && unit.cdbs.size() <= seen && ended.empty(); i++) {
			blk_mq_requeue_work(&dev->request_queue->requeue_dwork.work);
			blk_mq_run_work(&dev->request_queue->hw_queues[0]->runner.work);
		}
	};
	printk_capture cap;
	unit.cdbs.clear();
	ended.clear();
	unit.never_answer = 1;
	submit_bio(data_bio(&whole, IO_OP_READ, 0, 1));
	pump_past(0);
	ASSERT_EQ(unit.cdbs.size(), 1u);
	scsi_command *cmd = host_of(host)->last;
	blk_request *rq = scsi_command_to_rq(cmd);
	for (unsigned round = 1; round <= 2; round++) {
		SCOPED_TRACE(round);
		EXPECT_EQ(scsi_command_timed_out(rq), 0);
		if (cancel_delayed_work(&cmd->abort_work)) {
			/* The abort succeeds and the read goes out once more, unanswered. */
			unit.never_answer = 1;
			scsi_eh_abort_work(&cmd->abort_work.work);
			pump_past(unit.cdbs.size());
			EXPECT_EQ(scsi_command_timed_out(rq), 0) << "then to recovery";
		}
		pass_grace_period();
		ASSERT_EQ(host->host_failed, 1u);
		resets.clear();
		scsi_eh_run(host);
		EXPECT_EQ(resets, (std::vector<int>{reset_device, reset_target}));
		if (round == 1) {
			EXPECT_EQ(sd->medium_access_timed_out, 1u);
			EXPECT_EQ(dev->sdev_state, SDEV_RUNNING);
			unit.never_answer = 1;
			pump_past(unit.cdbs.size());
			EXPECT_TRUE(ended.empty()) << "retried, unanswered again";
		}
	}
	EXPECT_EQ(dev->sdev_state, SDEV_OFFLINE);
	EXPECT_NE(cap.text().find("Medium access timeout failure. Offlining disk!"),
		  std::string::npos);
	ASSERT_EQ(ended.size(), 1u) << "not retried on an offline disk";
	EXPECT_NE(ended[0].status, BLK_STATUS_OK);
}

TEST_F(ScsiExecTest, ResetRequestEscalatesUnlessTold)
{
	static scsi_host_type t = fake_template;
	t.eh_device_reset_handler = device_reset_fails;
	t.eh_target_reset_handler = target_reset_works;
	host->hostt = &t;
	resets.clear();
	EXPECT_EQ(scsi_reset_request(dev, reset_device | reset_no_escalate), -EIO);
	EXPECT_EQ(resets, std::vector<int>{reset_device}) << "no target reset tried";
	EXPECT_FALSE(dev->bits & sdev_bit_expecting_ua);

	resets.clear();
	EXPECT_EQ(scsi_reset_request(dev, reset_device), 0);
	EXPECT_EQ(resets, (std::vector<int>{reset_device, reset_target}));
	EXPECT_TRUE(dev->bits & sdev_bit_expecting_ua) << "the target's devices were reset";
	EXPECT_FALSE(host->flags & SHOST_FLAG_TMF_IN_PROGRESS);

	resets.clear();
	EXPECT_EQ(scsi_reset_request(dev, reset_nothing), 0);
	EXPECT_EQ(scsi_reset_request(dev, reset_bus), -EIO) << "no bus or host reset hook";
	EXPECT_EQ(scsi_reset_request(dev, 77), -EIO);
	EXPECT_TRUE(resets.empty());

	/* After the reset a 28/00 unit attention leaves the expectation; the
	 * first other one ends it (the message still appears). */
	u8 *buf = static_cast<u8 *>(kmalloc(8, GFP_KERNEL));
	const u8 rc10[10] = {0x25};
	unit.unit_attentions.push_back({0x06, 0x28, 0x00});
	EXPECT_EQ(exec(rc10, buf, 8), SAM_STAT_CHECK_CONDITION);
	EXPECT_TRUE(dev->bits & sdev_bit_expecting_ua);
	printk_capture cap;
	unit.unit_attentions.push_back({0x06, 0x29, 0x00});
	EXPECT_EQ(exec(rc10, buf, 8), SAM_STAT_CHECK_CONDITION) << "passthrough: not retried";
	EXPECT_FALSE(dev->bits & sdev_bit_expecting_ua);
	EXPECT_NE(cap.text().find("Power-on or device reset occurred"), std::string::npos);
	EXPECT_EQ(exec(rc10, buf, 8), 0);
	kfree(buf);
}

/* A stopped unit: recovery sends START STOP UNIT, tests it ready and retries the read. */
TEST_F(ScsiExecTest, RecoveryStartsAStoppedUnit)
{
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	dev->bits |= sdev_bit_allow_restart;
	unit.started = false;
	unit.cdbs.clear();
	ended.clear();
	bio *b = data_bio(&whole, IO_OP_READ, 0, 1);
	submit_bio(b);
	EXPECT_TRUE(ended.empty());
	EXPECT_EQ(host->shost_state, SHOST_RECOVERY);
	pass_grace_period();
	EXPECT_EQ(host->host_failed, 1u);
	scsi_eh_run(host);
	for (int i = 0; i < 8 && ended.empty(); i++) {
		blk_mq_requeue_work(&dev->request_queue->requeue_dwork.work);
		blk_mq_run_work(&dev->request_queue->hw_queues[0]->runner.work);
	}
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	ASSERT_GE(unit.cdbs.size(), 4u);
	EXPECT_EQ(unit.cdbs[0][0], 0x08);
	EXPECT_EQ(unit.cdbs[1][0], 0x1b) << "START STOP UNIT";
	EXPECT_EQ(unit.cdbs[1][4], 0x01);
	EXPECT_EQ(unit.cdbs[2][0], 0x00) << "then TEST UNIT READY";
	EXPECT_EQ(unit.cdbs[3][0], 0x08) << "and the read again";
	EXPECT_EQ(host->shost_state, SHOST_RUNNING);
}

/* A unit reset with its door locked has the door locked again once recovery ends. */
TEST_F(ScsiExecTest, RecoveryLocksAResetUnitsDoorAgain)
{
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	dev->bits |= sdev_bit_allow_restart;
	unit.started = false;
	unit.cdbs.clear();
	ended.clear();
	bio *b = data_bio(&whole, IO_OP_READ, 0, 1);
	submit_bio(b);
	ASSERT_EQ(host->shost_state, SHOST_RECOVERY);
	dev->bits |= sdev_bit_was_reset | sdev_bit_locked;
	pass_grace_period();
	scsi_eh_run(host);
	for (int i = 0; i < 8 && ended.empty(); i++) {
		blk_mq_requeue_work(&dev->request_queue->requeue_dwork.work);
		blk_mq_run_work(&dev->request_queue->hw_queues[0]->runner.work);
	}
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STATUS_OK);
	EXPECT_FALSE(dev->bits & sdev_bit_was_reset);
	size_t prevent = unit.cdbs.size(), read_again = 0;
	for (size_t i = 0; i < unit.cdbs.size(); i++) {
		if (unit.cdbs[i][0] == 0x1e && prevent == unit.cdbs.size())
			prevent = i;
		if (unit.cdbs[i][0] == 0x08)
			read_again = i;
	}
	ASSERT_LT(prevent, unit.cdbs.size()) << "PREVENT ALLOW MEDIUM REMOVAL sent";
	EXPECT_EQ(unit.cdbs[prevent][4], 1u) << "prevent";
	EXPECT_LT(prevent, read_again) << "at the head of the queue";
	unsigned before = 0;
	for (auto &c : unit.cdbs)
		before += c[0] == 0x1e;
	EXPECT_EQ(before, 1u);
}

/* With a deadline of 0 seconds recovery goes straight to the host reset
 * (none here) and takes the device offline. */
TEST_F(ScsiExecTest, RecoveryPastItsDeadlineOfflines)
{
	ASSERT_EQ(sd_probe_device(dev), 0);
	attach_block_device();
	host->eh_deadline = 0;
	unsigned long saved_jiffies = jiffies;
	jiffies = saved_jiffies + 1000; /* a last-reset time of 0 means none */
	dev->bits |= sdev_bit_allow_restart;
	unit.started = false;
	unit.cdbs.clear();
	ended.clear();
	printk_capture cap;
	bio *b = data_bio(&whole, IO_OP_READ, 0, 1);
	submit_bio(b);
	EXPECT_EQ(host->shost_state, SHOST_RECOVERY);
	EXPECT_FALSE(list_empty(&host->eh_cmd_q));
	pass_grace_period();
	scsi_eh_run(host);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_NE(ended[0].status, BLK_STATUS_OK);
	EXPECT_EQ(unit.cdbs.size(), 1u) << "no START STOP UNIT past the deadline";
	EXPECT_EQ(dev->sdev_state, SDEV_OFFLINE);
	EXPECT_NE(cap.text().find("Device offlined - not ready after error recovery"),
		  std::string::npos);
	EXPECT_EQ(host->shost_state, SHOST_RUNNING);
	EXPECT_EQ(host->last_reset, 0u);
	jiffies = saved_jiffies;
}

TEST_F(ScsiExecTest, PassthroughHeader)
{
	char *user = host_user_space_enter();
	u8 *ucdb = reinterpret_cast<u8 *>(user);
	/* Off the DMA alignment, so the block layer copies (host tests cannot pin user pages). */
	u8 *udata = reinterpret_cast<u8 *>(user + 4096 + 3);
	u8 *usense = reinterpret_cast<u8 *>(user + 8192);
	auto header = [&](u8 len, int dir, unsigned bytes) {
		sg_io_header h = {};
		h.interface_id = 'S';
		h.dxfer_direction = dir;
		h.cmd_len = len;
		h.mx_sb_len = 32;
		h.dxfer_len = bytes;
		h.dxferp = unsigned(uintptr_t(udata));
		h.cmdp = unsigned(uintptr_t(ucdb));
		h.sbp = unsigned(uintptr_t(usense));
		return h;
	};
	unsigned long long saved_caps = host_capabilities;
	host_capabilities = 0; /* no raw I/O */
	const u8 write10[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	memcpy(ucdb, write10, 10);
	sg_io_header h = header(10, scsi_dir_to_device, 512);
	EXPECT_EQ(scsi_sg_io(dev, &h, false, 0), -EPERM) << "WRITE(10) on a read-only open";
	h = header(5, scsi_dir_none, 0);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EMSGSIZE);
	h = header(33, scsi_dir_none, 0);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EINVAL);
	h = header(6, 7, 512);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EINVAL) << "an unknown direction";
	h = header(6, 7, 0);
	h.interface_id = 'Q';
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EINVAL);
	EXPECT_TRUE(unit.cdbs.empty());

	/* INQUIRY through the header, unprivileged: its data, status and residue.
	 * The copy back to user memory needs the caller to have an address
	 * space; only its presence is looked at. */
	alignas(8) static u8 space[4096];
	mm_struct *saved_mm = get_current()->mm;
	get_current()->mm = reinterpret_cast<mm_struct *>(space);
	const u8 inquiry[6] = {0x12, 0, 0, 0, 64, 0};
	memcpy(ucdb, inquiry, 6);
	h = header(6, scsi_dir_from_device, 64);
	h.timeout = 1000;
	EXPECT_EQ(scsi_sg_io(dev, &h, false, 0), 0);
	EXPECT_EQ(h.status, 0);
	EXPECT_EQ(h.resid, 28);
	EXPECT_EQ(memcmp(udata + 8, "NORVA   ", 8), 0);

	/* A failing command reports its sense in the header. */
	const u8 bad[6] = {0xc0, 0, 0, 0, 0, 0};
	memcpy(ucdb, bad, 6);
	host_capabilities = saved_caps;
	h = header(6, scsi_dir_none, 0);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), 0);
	EXPECT_EQ(h.status, SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(h.masked_status, 1);
	EXPECT_EQ(h.driver_status, 0x08);
	EXPECT_EQ(h.info, 1u);
	EXPECT_EQ(h.sb_len_wr, 18);
	EXPECT_EQ(usense[2] & 0xf, SK_ILLEGAL_REQUEST);
	get_current()->mm = saved_mm;
	host_user_space_leave();
}

/* A header with a vector count: the data pointer is an array of {address, length}. */
TEST_F(ScsiExecTest, PassthroughVectors)
{
	user_space_with_mm space;
	char *user = space.base;
	u8 *ucdb = reinterpret_cast<u8 *>(user);
	/* Everything off the DMA alignment, so the block layer copies (the vector
	 * array too, when it is taken for a flat buffer); room after each buffer. */
	u8 *uvec = reinterpret_cast<u8 *>(user + 64 + 1);
	u8 *ubuf[3] = {reinterpret_cast<u8 *>(user + 4096 + 3),
		       reinterpret_cast<u8 *>(user + 8192 + 5),
		       reinterpret_cast<u8 *>(user + 12288 + 7)};
	for (unsigned i = 0; i < 512; i++)
		unit.medium[i] = u8(i * 7 + 1);
	auto header = [&](int dir, unsigned short count, unsigned bytes) {
		sg_io_header h = {};
		h.interface_id = 'S';
		h.dxfer_direction = dir;
		h.cmd_len = 10;
		h.iovec_count = count;
		h.dxfer_len = bytes;
		h.dxferp = unsigned(uintptr_t(uvec));
		h.cmdp = unsigned(uintptr_t(ucdb));
		return h;
	};
	auto set_vector = [&](unsigned k, void *base, size_t len) {
		iovec v = {base, len};
		memcpy(uvec + k * sizeof(v), &v, sizeof(v));
	};
	auto vectors = [&](u8 fill) {
		for (unsigned k = 0; k < 3; k++) {
			memset(ubuf[k], fill, 512);
			set_vector(k, ubuf[k], 256);
		}
	};

	/* A READ(10) of one block through three vectors of 256 bytes: cut to the
	 * transfer length, the block lands in the first two and the array is unchanged. */
	const u8 read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	memcpy(ucdb, read10, 10);
	vectors(0xee);
	u8 before[3 * sizeof(iovec)];
	memcpy(before, uvec, sizeof(before));
	sg_io_header h = header(scsi_dir_from_device, 3, 512);
	ASSERT_EQ(scsi_sg_io(dev, &h, false, 0), 0);
	EXPECT_EQ(h.status, 0);
	EXPECT_EQ(memcmp(ubuf[0], unit.medium.data(), 256), 0);
	EXPECT_EQ(memcmp(ubuf[1], unit.medium.data() + 256, 256), 0);
	EXPECT_EQ(memcmp(uvec, before, sizeof(before)), 0) << "the vector array was overwritten";
	for (u8 *b : {ubuf[0] + 256, ubuf[1] + 256, ubuf[2]})
		EXPECT_EQ(b[0], 0xee) << "a byte past the vectors was written";

	/* A WRITE(10) of block 100 through vectors of 0x11 and 0x22. */
	const u8 write10[10] = {0x2a, 0, 0, 0, 0, 100, 0, 0, 1, 0};
	memcpy(ucdb, write10, 10);
	vectors(0x11);
	memset(ubuf[1], 0x22, 256);
	h = header(scsi_dir_to_device, 2, 512);
	ASSERT_EQ(scsi_sg_io(dev, &h, true, 0), 0);
	EXPECT_EQ(h.status, 0);
	const u8 *block = unit.medium.data() + 100 * 512;
	EXPECT_TRUE(std::all_of(block, block + 256, [](u8 b) { return b == 0x11; }));
	EXPECT_TRUE(std::all_of(block + 256, block + 512, [](u8 b) { return b == 0x22; }));

	/* A second vector at a faulting address: the write is refused before it is
	 * sent, the read when its data comes back; more vectors than a call may carry. */
	size_t sent = unit.cdbs.size();
	vectors(0);
	set_vector(1, reinterpret_cast<void *>(0x10), 256);
	h = header(scsi_dir_to_device, 2, 512);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EFAULT);
	h = header(scsi_dir_to_device, 1025, 512);
	EXPECT_EQ(scsi_sg_io(dev, &h, true, 0), -EINVAL);
	EXPECT_EQ(unit.cdbs.size(), sent) << "a refused mapping reached the unit";
	memcpy(ucdb, read10, 10);
	h = header(scsi_dir_from_device, 2, 512);
	EXPECT_EQ(scsi_sg_io(dev, &h, false, 0), -EFAULT);
}

TEST_F(ScsiExecTest, TestUnitReadyRetriesUnitAttentions)
{
	for (int i = 0; i < 10; i++)
		unit.unit_attentions.push_back({0x06, 0x28, 0x00});
	dev->bits |= sdev_bit_removable;
	scsi_sense_summary s;
	printk_capture cap;
	EXPECT_EQ(scsi_test_unit_ready(dev, 30 * HZ, 3, &s), SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(unit.cdbs.size(), 3u);
	EXPECT_TRUE(dev->bits & sdev_bit_changed) << "a removable device's media changed";
	unit.unit_attentions.clear();
	EXPECT_EQ(scsi_test_unit_ready(dev, 30 * HZ, 3, &s), 0);
}

/* The dispatcher of the device's ioctls: settings, queries, the legacy record and the CD packet. */
TEST_F(ScsiExecTest, IoctlDispatcher)
{
	user_space_with_mm space;
	char *user = space.base;
	int *uint_ = reinterpret_cast<int *>(user);
	auto int_after = [&](int cmd, int in = 0) {
		*uint_ = in;
		int r = scsi_ioctl(dev, true, cmd, uint_);
		return r ? r - 1000000 : *uint_;
	};
	EXPECT_EQ(int_after(scsi_req_get_version), 30527);
	EXPECT_EQ(int_after(scsi_req_emulated_host), 1);
	EXPECT_EQ(int_after(scsi_req_get_host_number), int(host->host_no));
	EXPECT_EQ(int_after(scsi_req_set_timeout, -1), -EIO - 1000000);
	EXPECT_EQ(int_after(scsi_req_set_timeout, 500), 500);
	EXPECT_EQ(dev->sg_timeout, 5u * HZ);
	EXPECT_EQ(scsi_ioctl(dev, true, scsi_req_get_timeout, nullptr), 500);
	EXPECT_EQ(int_after(scsi_req_set_reserved_size, -1), -EINVAL - 1000000);
	EXPECT_EQ(int_after(scsi_req_set_reserved_size, 1 << 30), 1 << 30);
	unsigned max = std::min(dev->request_queue->limits.max_hw_sectors, 4194303u) * 512u;
	EXPECT_EQ(dev->sg_reserved_size, max);
	EXPECT_EQ(int_after(scsi_req_get_reserved_size), int(max));

	u32 *idlun = reinterpret_cast<u32 *>(user);
	ASSERT_EQ(scsi_ioctl(dev, false, scsi_req_get_identity, idlun), 0);
	EXPECT_EQ(idlun[0], host->host_no << 24);
	/* Registered without a parent, the host hangs below the platform bus. */
	memset(user, 0, 32);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_get_host_parent, user), 0);
	EXPECT_EQ(memcmp(user, "platform", 9), 0);
	device *parent = host->shost_gendev.parent;
	host->shost_gendev.parent = nullptr;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_get_host_parent, user), -ENXIO);
	host->shost_gendev.parent = parent;
	EXPECT_EQ(scsi_ioctl(dev, false, 0x1234, user), -EINVAL);

	/* Probe host: the name and its terminator when the length is larger, else the length. */
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_probe_host, nullptr), 1);
	memset(user, 'x', 16);
	*uint_ = 1000;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_probe_host, user), 1);
	EXPECT_EQ(memcmp(user, "fake\0", 5), 0);
	memset(user, 'x', 16);
	*uint_ = 4;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_probe_host, user), 1);
	EXPECT_EQ(memcmp(user, "fakex", 5), 0); /* no terminator */

	/* Start and stop, with the notice naming the program. */
	unit.cdbs.clear();
	{
		printk_capture cap;
		EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_stop_unit, nullptr), 0);
		EXPECT_NE(
		    cap.text().find("is using a deprecated SCSI ioctl, please convert it to SG_IO"),
		    std::string::npos);
	}
	EXPECT_FALSE(unit.started);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_start_unit, nullptr), 0);
	EXPECT_TRUE(unit.started);
	ASSERT_EQ(unit.cdbs.size(), 2u);
	EXPECT_EQ(unit.cdbs[1][4], 1);

	/* The door lock: nothing sent to a fixed device, PREVENT to a removable one. */
	unit.cdbs.clear();
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_door_lock, nullptr), 0);
	EXPECT_TRUE(unit.cdbs.empty());
	dev->bits |= sdev_bit_removable | sdev_bit_lockable;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_door_lock, nullptr), 0);
	EXPECT_TRUE(unit.locked);
	EXPECT_TRUE(dev->bits & sdev_bit_locked);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_door_unlock, nullptr), 0);
	EXPECT_FALSE(unit.locked);
	dev->bits &= ~(sdev_bit_removable | sdev_bit_lockable);

	/* Legacy SEND COMMAND: INQUIRY's data at offset 8; bad lengths and refused commands. */
	u32 *rec = reinterpret_cast<u32 *>(user);
	rec[0] = 0;
	rec[1] = 36;
	const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
	memcpy(user + 8, inquiry, 6);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_send_command, user), 0);
	EXPECT_EQ(memcmp(user + 16, "NORVA   ", 8), 0);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_send_command, nullptr), -EINVAL);
	rec[1] = 4097;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_send_command, user), -EINVAL);
	unsigned long long saved_caps = host_capabilities;
	host_capabilities = 0;
	rec[0] = 512;
	rec[1] = 0;
	const u8 write10[10] = {0x2a, 0, 0, 0, 0, 0, 0, 0, 1, 0};
	memcpy(user + 8, write10, 10);
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_send_command, user), -EPERM);
	/* A failing command: its status, and the sense at offset 8. */
	host_capabilities = saved_caps;
	rec[0] = 0;
	const u8 bad[6] = {0xc0, 0, 0, 0, 0, 0};
	memcpy(user + 8, bad, 6);
	EXPECT_EQ(scsi_ioctl(dev, true, scsi_req_send_command, user), SAM_STAT_CHECK_CONDITION);
	EXPECT_EQ(u8(user[8]), 0x70);
	EXPECT_EQ(user[10] & 0xf, SK_ILLEGAL_REQUEST);

	/* The CD packet: its direction codes, and a command without data. */
	u8 *cgc = reinterpret_cast<u8 *>(user);
	memset(cgc, 0, 44);
	cgc[28] = 9;
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_cd_packet, cgc), -EINVAL);
	cgc[28] = 3; /* none: TEST UNIT READY */
	EXPECT_EQ(scsi_ioctl(dev, false, scsi_req_cd_packet, cgc), 0);
	cgc[0] = 0xc0;
	EXPECT_EQ(scsi_ioctl(dev, true, scsi_req_cd_packet, cgc), -EIO);

	/* Recovery's gate: an offline device gives -ENODEV. */
	EXPECT_EQ(scsi_ioctl_block_when_processing_errors(dev, SG_IO, false), 0);
	mutex_lock(&dev->state_mutex);
	int changed = scsi_device_change_state(dev, SDEV_OFFLINE);
	mutex_unlock(&dev->state_mutex);
	EXPECT_EQ(changed, 0);
	EXPECT_EQ(scsi_ioctl_block_when_processing_errors(dev, SG_IO, false), -ENODEV);
}

} // namespace
