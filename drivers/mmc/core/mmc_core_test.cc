/*
 * The card layer's core over a fake host whose request callback hands
 * each command and its data to the card model: the request engine
 * (limits, retries, the SPI illegal-command rule, CRC-driven retuning,
 * the CMD52 busy wait), claiming, the detect work's clock ladder, bus
 * power and OCR choice, and voltage ranges as OCR bits.
 */
#include "../../../lib/test_errno.h"
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <gtest/gtest.h>
#include <vector>

#include <asm/host_mmc.h>
#include <norva/mm.h>
#include <norva/mmc.h>
#include <norva/scatterlist.h>
#include <norva/slab.h>

#include "../../../lib/printk_capture.h"
#include "../../../lib/sysfs_ready.h"
#include "../../../lib/test_page_memory.h"
#include "../../../sim/devices/sd_card.h"

namespace
{

/* The fake controller: its card, what it was told, and an optional script. */
struct fake_ctrl {
	// While this is null, a command that the script leaves alone times out, as on an empty slot.
	sim::sd_card *card = nullptr;
	std::vector<mmc_bus_settings> ios_log;
	std::vector<u32> tuning_opcodes;
	std::vector<u32> sent; /* opcodes that reached the controller */
	int busy_answers = 0;  /* card_busy answers "busy" this many times */
	int busy_asks = 0;
	/* Fills the command itself instead of the card when it returns true. */
	std::function<bool(mmc_cmd *)> script;
};

// The host's private area holds only a pointer to the fixture's fake_ctrl, stored there by SetUp,
// so the controller state belongs to the test and can be read after each call.
fake_ctrl *ctrl_of(mmc_host *host)
{
	return *static_cast<fake_ctrl **>(mmc_host_private(host));
}

// Every result other than success and time-out is reported as a CRC error, which is also what
// makes the engine ask for a retuning.
int error_of(sim::sd_card::result r)
{
	switch (r) {
	case sim::sd_card::result::ok:
		return 0;
	case sim::sd_card::result::timeout:
		return -ETIMEDOUT;
	default:
		return -EILSEQ;
	}
}

// The opcode is logged before anything can answer, so the sent list counts scripted, failed and
// card-less commands alike. A script that returns false passes the command on to the card model.
void run_cmd(fake_ctrl *fc, mmc_cmd *cmd)
{
	fc->sent.push_back(cmd->opcode);
	if (fc->script && fc->script(cmd))
		return;
	if (!fc->card) {
		cmd->error = -ETIMEDOUT;
		return;
	}
	sim::sd_card::answer a = fc->card->command(cmd->opcode, cmd->arg);
	cmd->error = error_of(a.res);
	memcpy(cmd->resp, a.resp, sizeof(cmd->resp));
}

// Plays one whole request synchronously: the block-count command if there is one, the command, its
// data blocks, then the stop command. mmc_req_done is called on every path, since the engine waits
// for it. A failed block-count command ends the request before the main command is sent.
void fake_request(mmc_host *host, mmc_req *req)
{
	fake_ctrl *fc = ctrl_of(host);
	if (req->sbc) {
		run_cmd(fc, req->sbc);
		if (req->sbc->error) {
			mmc_req_done(host, req);
			return;
		}
	}
	run_cmd(fc, req->cmd);
	// Data needs the card model. With a script but no card the command can succeed while its data
	// times out, so script-only tests look at the command's error alone.
	if (mmc_data_xfer *data = req->data; data && !fc->card) {
		data->error = -ETIMEDOUT;
	} else if (data && !req->cmd->error) {
		data->bytes_xfered = 0;
		scatterlist *sg = data->sg;
		u32 off = 0;
		// Moves block by block and stops at the first error, so bytes_xfered counts only the
		// blocks that arrived whole. The scatter entry changes when its length is used up, which
		// supposes that each entry holds a whole number of blocks.
		for (u32 b = 0; b < data->blocks && !data->error; b++) {
			u8 *p = static_cast<u8 *>(page_address(sg_page(sg))) + sg->offset + off;
			auto r = data->flags & MMC_DATA_WRITE
				     ? fc->card->write_block(p, data->blksz)
				     : fc->card->read_block(p, data->blksz);
			data->error = error_of(r);
			if (!data->error)
				data->bytes_xfered += data->blksz;
			off += data->blksz;
			if (off >= sg->length) {
				sg = sg_next_entry(sg);
				off = 0;
			}
		}
		// The stop command follows even when a block failed, but not when the command itself did,
		// because this branch is then not entered.
		if (data->stop)
			run_cmd(fc, data->stop);
	}
	mmc_req_done(host, req);
}

// Logs a copy, so later changes to the host's settings leave the history as it was. The log is
// what ladder() and the power tests read.
void fake_set_ios(mmc_host *host, mmc_bus_settings *ios)
{
	ctrl_of(host)->ios_log.push_back(*ios);
}

// A model marked as removed counts as absent even though the pointer is still set.
int fake_get_cd(mmc_host *host)
{
	fake_ctrl *fc = ctrl_of(host);
	return fc->card && !fc->card->removed;
}

// Counts every question, including the one answered ready: with busy_answers at 10 a full wait
// asks 11 times.
int fake_card_busy(mmc_host *host)
{
	fake_ctrl *fc = ctrl_of(host);
	fc->busy_asks++;
	if (fc->busy_answers) {
		fc->busy_answers--;
		return 1;
	}
	return 0;
}

// Tuning succeeds here without looking at any data. The logged opcode shows both that a tuning ran
// and which command the core chose for it.
int fake_tuning(mmc_host *host, u32 opcode)
{
	ctrl_of(host)->tuning_opcodes.push_back(opcode);
	return 0;
}

constexpr mmc_host_operations fake_ops = {
    .request = fake_request,
    .set_ios = fake_set_ios,
    .get_cd = fake_get_cd,
    .card_busy = fake_card_busy,
    .execute_tuning = fake_tuning,
};

// Gives each test a fresh host wired to its own fake controller. The host has no card until a test
// calls card_record or sets fc.card for the detect work, and it starts unclaimed, so tests that
// send commands claim it first.
class MmcCore : public ::testing::Test
{
protected:
	void SetUp() override
	{
		sysfs_ready();
		host = mmc_host_create(sizeof(fake_ctrl *), nullptr);
		ASSERT_NE(host, nullptr);
		*static_cast<fake_ctrl **>(mmc_host_private(host)) = &fc;
		host->ops = &fake_ops;
		host->f_min = 100000;
		host->f_max = 50000000;
		host->ocr_avail = 0x00ff8000;
		host->max_blk_count = 64;
		host->max_req_size = 64 * 512;
		host->max_seg_size = 64 * 512;
		// These wait counters are global, so they are cleared here lest one test see the delays of
		// another.
		host_mmc_waited_ms = 0;
		host_mmc_waits = 0;
	}
	void TearDown() override
	{
		// The fixture frees whatever record is still attached to the host. A test that frees its
		// record itself must therefore clear host->card, or the record would be freed twice.
		if (host->card) {
			kfree(host->card);
			host->card = nullptr;
		}
		mmc_host_destroy(host);
	}

	/* A card record for the engine (the attaches make real ones). */
	mmc_card_record *card_record(u32 type)
	{
		// The record is zeroed, so fields a test leaves out read as 0, and it is attached to the
		// host at once. A second call replaces the pointer without freeing the earlier record,
		// which the test has to do itself.
		auto *c =
		    static_cast<mmc_card_record *>(kzalloc(sizeof(mmc_card_record), GFP_KERNEL));
		c->host = host;
		c->type = type;
		host->card = c;
		return c;
	}

	/* The clocks of every power-up the detect work made. */
	std::vector<u32> ladder()
	{
		std::vector<u32> clocks;
		// One power-up applies the settings several times, so equal neighbours are folded into
		// one. Entries without power or with the clock off are left out.
		for (const auto &ios : fc.ios_log)
			if (ios.power_mode == MMC_POWER_ON && ios.clock &&
			    (clocks.empty() || clocks.back() != ios.clock))
				clocks.push_back(ios.clock);
		return clocks;
	}

	fake_ctrl fc;
	mmc_host *host = nullptr;
};

TEST_F(MmcCore, DataLimitsAndScatterSumAreCheckedBeforeTheController)
{
	/* Only the entry lengths matter before the controller. */
	scatterlist sg = {};
	// Two blocks of 512 need 1024 bytes, so an entry of 1023 breaks the sum. The 1024-byte block
	// has a matching sum and fails by its size alone; 65 blocks pass the limit of 64 from SetUp.
	struct {
		const char *what;
		u32 blksz, blocks, sg_len;
		int expected;
	} rows[] = {
	    {"one byte short", 512, 2, 1023, -EINVAL},
	    {"block too big", 1024, 1, 1024, -EINVAL},
	    {"too many blocks", 512, 65, 1024, -EINVAL},
	    {"consistent", 512, 2, 1024, 0},
	};
	for (auto &r : rows) {
		sg.length = r.sg_len;
		mmc_cmd cmd = {.opcode = 18, .flags = MMC_RSP_R1 | MMC_CMD_ADTC};
		mmc_data_xfer data = {.blksz = r.blksz, .blocks = r.blocks, .flags = MMC_DATA_READ};
		data.sg = &sg;
		data.sg_len = 1;
		mmc_req req = {.cmd = &cmd, .data = &data};
		fc.sent.clear();
		// Takes each command without touching its error, so a refused row gets its -EINVAL from
		// the engine's checks and an accepted row stays at 0.
		fc.script = [](mmc_cmd *) { return true; };
		mmc_host_claim(host);
		mmc_req_run(host, &req);
		mmc_host_release(host);
		EXPECT_EQ(cmd.error, r.expected) << r.what;
		// A refused request must not reach the controller at all, while the consistent one reaches
		// it exactly once.
		EXPECT_EQ(fc.sent.size(), r.expected ? 0u : 1u) << r.what;
	}
}

TEST_F(MmcCore, RetriesUntilSuccessAndStopsOnRemovalOrSpiIllegalCommand)
{
	sim::sd_card card(32 << 20);
	fc.card = &card;
	mmc_host_claim(host);
	// Three scripted time-outs and three retries: the first send and two retries fail, the third
	// retry succeeds. That makes four sends and leaves no retry.
	card.cmd_timeouts = 3;
	mmc_cmd cmd = {.opcode = 0, .flags = MMC_RSP_NONE | MMC_CMD_BC};
	EXPECT_EQ(mmc_cmd_run(host, &cmd, 3), 0);
	EXPECT_EQ(cmd.retries, 0u);
	EXPECT_EQ(fc.sent.size(), 4u);

	/* Out of retries: the last error stands. */
	fc.sent.clear();
	card.cmd_timeouts = 5;
	EXPECT_EQ(mmc_cmd_run(host, &cmd, 3), -ETIMEDOUT);
	EXPECT_EQ(fc.sent.size(), 4u);
	// Four sends used four of the five scripted time-outs; the one left over would otherwise fail
	// a later command.
	card.cmd_timeouts = 0;

	/* An SPI card that calls a command illegal is not asked again. */
	host->caps |= MMC_CAP_SPI;
	fc.sent.clear();
	// Bit 2 of the first response word is the illegal-command bit. With it set on an SPI host,
	// none of the five retries is used.
	fc.script = [](mmc_cmd *c) {
		c->error = -EINVAL;
		c->resp[0] = 1u << 2;
		return true;
	};
	EXPECT_EQ(mmc_cmd_run(host, &cmd, 5), -EINVAL);
	EXPECT_EQ(fc.sent.size(), 1u);
	host->caps &= ~MMC_CAP_SPI;

	/* A removed card: nothing is sent, and the hold is given back. */
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	c->state |= MMC_CARD_REMOVED;
	fc.sent.clear();
	EXPECT_EQ(mmc_cmd_run(host, &cmd, 3), -ENOMEDIUM);
	EXPECT_TRUE(fc.sent.empty());
	// The engine takes a retuning hold around a command, and the early way out for a removed card
	// must give it back too, or later retunings would stay blocked.
	EXPECT_EQ(host->hold_retune, 0u);
	mmc_host_release(host);
}

// A CRC error only marks the host as needing a retuning; the tuning itself runs ahead of the next
// request. The tuning opcode depends on the card type, 19 for SD and 21 for eMMC. A CRC error on a
// tuning command must not ask for another tuning.
TEST_F(MmcCore, CrcErrorRetunesBeforeTheNextRequestButNotOnTuningCommands)
{
	struct {
		const char *what;
		u32 type, opcode;
		bool retunes;
		u32 tuning_opcode;
	} rows[] = {
	    {"SD read", MMC_TYPE_SD, 17, true, 19},
	    {"eMMC read", MMC_TYPE_MMC, 17, true, 21},
	    {"tuning command itself", MMC_TYPE_MMC, 21, false, 0},
	};
	for (auto &r : rows) {
		// The record from the row before is freed here; the last row's is left to TearDown.
		if (host->card)
			kfree(host->card);
		card_record(r.type);
		fc.tuning_opcodes.clear();
		mmc_retuning_enable(host);
		mmc_host_claim(host);
		u32 opcode = r.opcode;
		// The opcode is copied into the script, and only that command fails. The CMD13 that
		// follows therefore succeeds and can carry the pending retuning.
		fc.script = [opcode](mmc_cmd *c) {
			c->error = c->opcode == opcode ? -EILSEQ : 0;
			return true;
		};
		mmc_cmd cmd = {.opcode = r.opcode, .flags = MMC_RSP_R1};
		EXPECT_EQ(mmc_cmd_run(host, &cmd, 0), -EILSEQ) << r.what;
		EXPECT_EQ(host->need_retune, r.retunes ? 1 : 0) << r.what;
		mmc_cmd next = {.opcode = 13, .flags = MMC_RSP_R1};
		EXPECT_EQ(mmc_cmd_run(host, &next, 0), 0) << r.what;
		if (r.retunes) {
			ASSERT_EQ(fc.tuning_opcodes.size(), 1u) << r.what;
			EXPECT_EQ(fc.tuning_opcodes[0], r.tuning_opcode) << r.what;
		} else {
			EXPECT_TRUE(fc.tuning_opcodes.empty()) << r.what;
		}
		EXPECT_EQ(host->need_retune, 0) << r.what;
		mmc_host_release(host);
	}
}

// The register number sits in the argument from bit 9 up. Writes to registers 6 and 12 must get
// through to a busy card, so the busy line is not even asked. Other CMD52 and CMD53 requests wait
// for it first.
TEST_F(MmcCore, Cmd52AbortIsSentWhileBusyOtherCommandsWaitUpTo500Polls)
{
	fc.script = [](mmc_cmd *c) {
		c->error = 0;
		return true;
	};
	mmc_host_claim(host);
	struct {
		const char *what;
		u32 opcode, reg;
		int busy;
		int error, asks;
	} rows[] = {
	    {"abort register", 52, 6, 1000, 0, 0},
	    {"suspend register", 52, 12, 1000, 0, 0},
	    {"other register, busy a while", 52, 7, 10, 0, 11},
	    {"other register, busy too long", 52, 7, 1000, -EBUSY, 500},
	    {"extended I/O", 53, 0, 3, 0, 4},
	};
	for (auto &r : rows) {
		// 1000 busy answers outlast the engine's 500 questions, so that row ends in -EBUSY with
		// nothing sent. With 10 busy answers the eleventh question finds the card ready and the
		// command goes out.
		fc.busy_answers = r.busy;
		fc.busy_asks = 0;
		fc.sent.clear();
		mmc_cmd cmd = {.opcode = r.opcode, .arg = r.reg << 9, .flags = MMC_RSP_R1};
		EXPECT_EQ(mmc_cmd_run(host, &cmd, 0), r.error) << r.what;
		EXPECT_EQ(fc.busy_asks, r.asks) << r.what;
		EXPECT_EQ(fc.sent.size(), r.error ? 0u : 1u) << r.what;
	}
	mmc_host_release(host);
}

// Plain claims and claims with a context share one counter. The host becomes free only when the
// last nested claim is released, and the claimer is cleared along with it.
TEST_F(MmcCore, ClaimsNestForOneOwnerAndAnotherContextIsAborted)
{
	mmc_host_claim(host);
	mmc_host_claim(host);
	EXPECT_EQ(host->claim_cnt, 2);
	mmc_host_release(host);
	EXPECT_TRUE(host->claimed);
	mmc_host_release(host);
	EXPECT_FALSE(host->claimed);
	EXPECT_EQ(host->claimer, nullptr);

	mmc_claim_ctx a = {}, b = {};
	EXPECT_EQ(mmc_host_claim_ctx(host, &a, nullptr), 0);
	EXPECT_EQ(mmc_host_claim_ctx(host, &a, nullptr), 0) << "the same context nests";
	// A non-zero abort flag makes the second context give up with 1 while the first holds the
	// host; the owner and the nesting count stay as they were.
	int abort = 1;
	EXPECT_EQ(mmc_host_claim_ctx(host, &b, &abort), 1) << "another context gives up";
	EXPECT_EQ(host->claimer, &a);
	EXPECT_EQ(host->claim_cnt, 2);
	mmc_host_release(host);
	mmc_host_release(host);

	/* Releasing an unclaimed host warns and changes nothing. */
	printk_capture cap;
	mmc_host_release(host);
	EXPECT_TRUE(cap.contains("WARNING"));
	EXPECT_EQ(host->claim_cnt, 0);
}

// Holds are counted, and a release without a hold warns and leaves the count at 0. A pause takes
// one hold however often it is repeated, and disabling retuning gives that hold back.
TEST_F(MmcCore, RetuningHoldsAndPauses)
{
	mmc_retuning_hold(host);
	EXPECT_TRUE(host->retune_now) << "the first hold arms a retuning";
	mmc_retuning_hold(host);
	EXPECT_EQ(host->hold_retune, 2u);
	mmc_retuning_release(host);
	mmc_retuning_release(host);
	printk_capture cap;
	mmc_retuning_release(host);
	EXPECT_TRUE(cap.contains("WARNING"));
	EXPECT_EQ(host->hold_retune, 0u);
	mmc_retuning_pause(host);
	mmc_retuning_pause(host);
	EXPECT_EQ(host->hold_retune, 1u) << "one pause holds once";
	mmc_retuning_disable(host);
	EXPECT_EQ(host->hold_retune, 0u);
	EXPECT_FALSE(host->can_retune);
}

// The work tries 400, 300, 200 and 100 kHz, leaving out steps above f_max and stopping at f_min.
// When f_max lies below the whole ladder, as with 50 kHz, f_max itself is the only try.
TEST_F(MmcCore, DetectWorkTriesTheClockLadder)
{
	struct {
		const char *what;
		u32 f_min, f_max;
		std::vector<u32> clocks;
	} rows[] = {
	    {"full ladder", 100000, 50000000, {400000, 300000, 200000, 100000}},
	    {"f_max 250 kHz", 100000, 250000, {200000, 100000}},
	    {"f_max 50 kHz", 10000, 50000, {50000}},
	    {"f_min 300 kHz", 300000, 50000000, {400000, 300000}},
	};
	sim::sd_card card(32 << 20);
	card.init_busy_polls =
	    ~0u; /* present, but it never leaves its busy state: nothing attaches */
	for (auto &r : rows) {
		fc.card = &card;
		fc.ios_log.clear();
		host->f_min = r.f_min;
		host->f_max = r.f_max;
		// The work does nothing while rescanning is disabled, so the flag is cleared before each
		// run.
		host->rescan_disable = 0;
		mmc_rescan_work(&host->detect.work);
		EXPECT_EQ(ladder(), r.clocks) << r.what;
		EXPECT_EQ(host->ios.power_mode, MMC_POWER_OFF) << r.what;
		EXPECT_FALSE(host->claimed) << r.what;
	}
	/* Each try sends the SDIO reset, CMD0 and CMD8 first. */
	ASSERT_GE(card.opcodes.size(), 4u);
	// The SDIO reset takes two CMD52s, so CMD0 is the third command and CMD8 the fourth.
	EXPECT_EQ(card.opcodes[0], 52u);
	EXPECT_EQ(card.opcodes[1], 52u);
	EXPECT_EQ(card.opcodes[2], 0u);
	EXPECT_EQ(card.opcodes[3], 8u);
}

// A non-removable slot is scanned without regard to the card-detect answer, so the empty slot now
// goes through all four clocks and fails. After that one scan the work leaves the slot alone, and
// not even the bus settings are applied again.
TEST_F(MmcCore, DetectWorkLeavesAnEmptySlotOffAndANonRemovableFailureIsFinal)
{
	fc.card = nullptr;
	host->rescan_disable = 0;
	mmc_rescan_work(&host->detect.work);
	EXPECT_TRUE(ladder().empty()) << "no card: no identification";

	host->caps |= MMC_CAP_NONREMOVABLE;
	printk_capture cap;
	mmc_rescan_work(&host->detect.work);
	EXPECT_TRUE(cap.contains("mmc" + std::to_string(host->index) +
				 ": Failed to initialize a non-removable card"));
	EXPECT_EQ(ladder().size(), 4u);
	fc.ios_log.clear();
	mmc_rescan_work(&host->detect.work);
	EXPECT_TRUE(fc.ios_log.empty()) << "scanned only once";
}

// 0x00300000 has bits 20 and 21 set, and the higher one becomes the supply setting. The second
// call finds the power already on and must not apply settings or wait again.
TEST_F(MmcCore, PowerUpOnceWithItsDelaysAndOff)
{
	mmc_host_claim(host);
	mmc_bus_power_up(host, 0x00300000);
	EXPECT_EQ(host->ios.vdd, 21);
	EXPECT_EQ(host->ios.power_mode, MMC_POWER_ON);
	EXPECT_EQ(host_mmc_waited_ms, 20u) << "the power delay twice";
	size_t applied = fc.ios_log.size();
	mmc_bus_power_up(host, 0x00300000);
	EXPECT_EQ(fc.ios_log.size(), applied) << "a second power-up does nothing";
	mmc_bus_power_off(host);
	EXPECT_EQ(host->ios.power_mode, MMC_POWER_OFF);
	EXPECT_EQ(host->ios.clock, 0u);
	mmc_host_release(host);
}

// Card and host ranges are intersected first. Card bits below the defined range bring a warning
// but do not change the result, and an empty intersection gives 0. The supply is preset to 21, the
// top bit of 0x00300000, so no message about exceeding the card's range is due.
TEST_F(MmcCore, OcrChoice)
{
	mmc_host_claim(host);
	host->ocr_avail = 0x00300000;
	host->ios.vdd = 21;
	{
		printk_capture cap;
		EXPECT_EQ(mmc_ocr_choose(host, 0x00ff8000), 0x00300000u);
		EXPECT_FALSE(cap.contains("exceeding"));
	}
	{
		printk_capture cap;
		EXPECT_EQ(mmc_ocr_choose(host, 0x00ff8001), 0x00300000u);
		EXPECT_TRUE(cap.contains("card claims to support voltages below defined range"));
	}
	{
		printk_capture cap;
		EXPECT_EQ(mmc_ocr_choose(host, 0x00000080), 0u);
		EXPECT_TRUE(cap.contains("no support for card's volts"));
	}
	host->ocr_avail = 0x00ff8000;
	host->caps2 |= MMC_CAP2_FULL_PWR_CYCLE;
	fc.ios_log.clear();
	// A host that can cycle the power fully goes for the lowest voltages: the lowest common bit is
	// 15, and bits 15 and 16 make 0x00018000. The supply then takes the higher of the two, 16.
	EXPECT_EQ(mmc_ocr_choose(host, 0x00ff8000), 0x00018000u);
	EXPECT_EQ(host->ios.vdd, 16) << "power-cycled onto the lowest pair";
	EXPECT_EQ(host->ios.power_mode, MMC_POWER_ON);
	mmc_host_release(host);
}

// From bit 8 up each bit stands for a 100 mV step starting at 2.0 V. A limit on a border takes in
// the step on either side, so 3200 to 3400 gives bits 19 to 22. Reversed limits, or limits outside
// the range the register covers, give 0.
TEST(MmcOcr, VoltageRangesAsOcrBits)
{
	struct {
		u32 min, max, mask;
	} rows[] = {
	    {1700, 1950, 0x00000080}, {2000, 3600, 0x00ffff00}, {3200, 3400, 0x00780000},
	    {3600, 3200, 0},          {1600, 1950, 0},          {3300, 3700, 0},
	    {1960, 2050, 0x00000100},
	};
	for (auto &r : rows)
		EXPECT_EQ(mmc_ocr_from_vdd_range(r.min, r.max), r.mask) << r.min << "-" << r.max;
}

// The time-out is 100 times the access time, shifted up by r2w_factor for writes, and then
// limited. 10 ms times 100 is 1 s, above the 100 ms limit for SD reads; with the factor of 32 the
// write reaches 32 s and is cut to 3 s. SDIO gets a fixed 1 s.
TEST_F(MmcCore, DataTimeouts)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	host->ios.clock = 25000000;
	struct {
		const char *what;
		u32 type, flags, taac_ns, r2w;
		u32 ns, clks;
	} rows[] = {
	    {"SD write over 3 s", MMC_TYPE_SD, MMC_DATA_WRITE, 10000000, 5, 3000000000u, 0},
	    {"SD read over 100 ms", MMC_TYPE_SD, MMC_DATA_READ, 10000000, 0, 100000000, 0},
	    {"SD read in range", MMC_TYPE_SD, MMC_DATA_READ, 1000, 0, 100000, 0},
	    {"SDIO", MMC_TYPE_SDIO, MMC_DATA_READ, 1000, 0, 1000000000, 0},
	};
	for (auto &r : rows) {
		c->type = r.type;
		c->taac_ns = r.taac_ns;
		c->r2w_factor = r.r2w;
		mmc_data_xfer d = {.flags = r.flags};
		mmc_data_set_timeout(&d, c);
		EXPECT_EQ(d.timeout_ns, r.ns) << r.what;
		EXPECT_EQ(d.timeout_clks, r.clks) << r.what;
	}
}

} // namespace

namespace
{

/* A card answering CMD13 with a scripted status word; CMD6 and erase commands succeed. */
struct status_script {
	std::vector<u32> statuses; /* one per CMD13; the last repeats */
	size_t at = 0;
	std::vector<mmc_cmd> seen;
	// Logs the command as it was sent, before the answer is filled in. at counts status reads and
	// runs on past the end of the list, so tests can compare it with the expected number. statuses
	// needs at least one entry before the first CMD13.
	bool operator()(mmc_cmd *c)
	{
		seen.push_back(*c);
		c->error = 0;
		if (c->opcode == 13) {
			c->resp[0] = statuses[at < statuses.size() ? at : statuses.size() - 1];
			at++;
		}
		return true;
	}
};

// State 4 with the ready bit is 0x900, the combination that ends a busy wait; PRG is state 7
// without the ready bit, 0xe00, and counts as busy.
constexpr u32 TRAN_READY = (4u << 9) | (1u << 8);
constexpr u32 PRG = 7u << 9;

/* The fake controller without its card-busy line: busy waits read the status. */
constexpr mmc_host_operations fake_ops_no_busy_line = {
    .request = fake_request,
    .set_ios = fake_set_ios,
    .get_cd = fake_get_cd,
};

// Sets up an eMMC record on a host without a busy line and holds the claim for the whole test,
// since the command functions expect the caller to have it. TearDown releases the claim before the
// base class destroys the host.
class MmcCommands : public MmcCore
{
protected:
	void SetUp() override
	{
		MmcCore::SetUp();
		host->ops = &fake_ops_no_busy_line;
		card = card_record(MMC_TYPE_MMC);
		card->rca = 1;
		card->generic_cmd6_time_ms = 250;
		mmc_host_claim(host);
	}
	void TearDown() override
	{
		mmc_host_release(host);
		MmcCore::TearDown();
	}
	/* Runs fn with the script installed: the commands it sent. */
	std::vector<mmc_cmd> with(status_script &s, const std::function<void()> &fn)
	{
		// The script is captured by reference so that the caller sees its read count afterwards.
		// It is removed again before the caller's object can go out of scope.
		fc.script = [&s](mmc_cmd *c) { return s(c); };
		fn();
		fc.script = nullptr;
		return s.seen;
	}
	mmc_card_record *card = nullptr;
};

TEST_F(MmcCommands, SanitizeAndHighPriorityInterrupt)
{
	host->caps = MMC_CAP_WAIT_WHILE_BUSY;
	{
		printk_capture cap;
		status_script s;
		s.statuses = {TRAN_READY};
		EXPECT_TRUE(
		    with(s, [&] { EXPECT_EQ(mmc_cmd_sanitize(card, 0), -EOPNOTSUPP); }).empty());
		EXPECT_NE(cap.text().find("Sanitize not supported"), std::string::npos);
	}
	// 0x40 is the sanitize bit that mmc_cmd_sanitize looks for; without it, as above, no command
	// is sent.
	card->ext_csd.sec_feature_support = 0x40;
	status_script s;
	s.statuses = {TRAN_READY};
	auto sent = with(s, [&] { EXPECT_EQ(mmc_cmd_sanitize(card, 0), 0); });
	ASSERT_GE(sent.size(), 1u);
	EXPECT_EQ(sent[0].opcode, 6u);
	EXPECT_EQ(sent[0].arg, 3u << 24 | 165u << 16 | 1u << 8 | 1u);
	EXPECT_EQ(sent[0].busy_timeout, 240000u) << "0 means 240 s";

	/* HPI: off, nothing to interrupt, and a programming card. */
	EXPECT_EQ(mmc_cmd_hpi(card), 1);
	card->ext_csd.hpi_en = true;
	// With CMD13 as the interrupt command, the interrupt looks like a status read in the log and
	// takes an entry from the status list too. Only its argument tells it apart.
	card->ext_csd.hpi_cmd = 13;
	card->ext_csd.out_of_int_time_ms = 100;
	status_script idle;
	idle.statuses = {TRAN_READY};
	EXPECT_EQ(with(idle, [&] { EXPECT_EQ(mmc_cmd_hpi(card), 0); }).size(), 1u);
	status_script busy;
	// One entry each for the state check, the response to the interrupt itself, and the poll that
	// finds the card ready.
	busy.statuses = {PRG, PRG, TRAN_READY};
	sent = with(busy, [&] { EXPECT_EQ(mmc_cmd_hpi(card), 0); });
	ASSERT_GE(sent.size(), 2u);
	EXPECT_EQ(sent[1].opcode, 13u);
	EXPECT_EQ(sent[1].arg, 1u << 16 | 1u) << "the interrupt bit";
	status_script odd;
	// State 5 is neither idle nor programming, so only the state check is sent and the call fails.
	odd.statuses = {5u << 9};
	EXPECT_EQ(with(odd, [&] { EXPECT_EQ(mmc_cmd_hpi(card), -EINVAL); }).size(), 1u);
}

// Covers the choice between R1B and polling, and the check of the final status. The switch always
// ends with one status read; the row above the busy limit first polls three times, so it counts
// four.
TEST_F(MmcCommands, SwitchRows)
{
	struct {
		const char *what;
		u32 caps, max_busy, timeout;
		std::vector<u32> statuses;
		int error;
		u32 cmd6_flags;
		unsigned status_reads;
		const char *message;
	} rows[] = {
	    {"time-out 0 uses the generic one",
	     MMC_CAP_WAIT_WHILE_BUSY,
	     0,
	     0,
	     {TRAN_READY},
	     0,
	     MMC_RSP_R1B | MMC_CMD_AC,
	     1,
	     "unspecified timeout for CMD6 - use generic"},
	    {"R1b on a host that waits",
	     MMC_CAP_WAIT_WHILE_BUSY,
	     1000,
	     500,
	     {TRAN_READY},
	     0,
	     MMC_RSP_R1B | MMC_CMD_AC,
	     1,
	     nullptr},
	    {"above the host's busy limit: R1 and polling",
	     MMC_CAP_WAIT_WHILE_BUSY,
	     100,
	     500,
	     {PRG, PRG, TRAN_READY},
	     0,
	     MMC_RSP_R1 | MMC_CMD_AC,
	     4,
	     nullptr},
	    {"switch error",
	     MMC_CAP_WAIT_WHILE_BUSY,
	     0,
	     500,
	     {TRAN_READY | (1u << 7)},
	     -EBADMSG,
	     MMC_RSP_R1B | MMC_CMD_AC,
	     1,
	     nullptr},
	    {"bit 31 warns but passes",
	     MMC_CAP_WAIT_WHILE_BUSY,
	     0,
	     500,
	     {TRAN_READY | (1u << 31)},
	     0,
	     MMC_RSP_R1B | MMC_CMD_AC,
	     1,
	     "unexpected status 0x80000900 after switch"},
	};
	for (auto &r : rows) {
		host->caps = r.caps;
		host->max_busy_timeout = r.max_busy;
		status_script s;
		s.statuses = r.statuses;
		printk_capture cap;
		// Starts at a value that no row expects, so a call that did not run cannot pass.
		int err = 1;
		auto sent = with(s, [&] { err = mmc_cmd_switch(card, 1, 183, 2, r.timeout); });
		EXPECT_EQ(err, r.error) << r.what;
		ASSERT_FALSE(sent.empty()) << r.what;
		EXPECT_EQ(sent[0].opcode, 6u) << r.what;
		EXPECT_EQ(sent[0].arg, 0x03b70201u) << r.what;
		// The mask cuts off the SPI response bits, which the command carries as well.
		EXPECT_EQ(sent[0].flags & 0x7f, r.cmd6_flags) << r.what;
		// Only an R1B command carries a busy time-out. A request of 0 ends up as the 250 ms that
		// the fixture stored as the card's generic time.
		if (r.cmd6_flags & MMC_RSP_BUSY)
			EXPECT_EQ(sent[0].busy_timeout, r.timeout ? r.timeout : 250u) << r.what;
		EXPECT_EQ(s.at, r.status_reads) << r.what;
		if (r.message)
			EXPECT_TRUE(cap.contains(r.message)) << r.what << ": " << cap.text();
		EXPECT_EQ(host->hold_retune, 0u) << r.what << ": the hold is given back";
	}
}

// Each busy answer costs exactly one sleep: three busy reads give three waits, and the ready one
// none. The periods themselves are not measured here.
TEST_F(MmcCommands, BusyPollerDoublesItsPeriodAndReturnsAtOnceWhenReady)
{
	host->caps = 0;
	status_script ready;
	ready.statuses = {TRAN_READY};
	int err = 1;
	host_mmc_waits = 0;
	with(ready, [&] { err = mmc_poll_busy_card(card, 1000, false, MMC_BUSY_ERASE); });
	EXPECT_EQ(err, 0);
	EXPECT_EQ(host_mmc_waits, 0u) << "no sleep when ready at once";

	status_script busy;
	busy.statuses = {PRG, PRG, PRG, TRAN_READY};
	with(busy, [&] { err = mmc_poll_busy_card(card, 1000, false, MMC_BUSY_ERASE); });
	EXPECT_EQ(err, 0);
	EXPECT_EQ(host_mmc_waits, 3u);

	// This status is ready for data and in the transfer state, so the failure can only come from
	// the error bit, which is checked first.
	status_script failed;
	failed.statuses = {TRAN_READY | (1u << 31)};
	with(failed, [&] { err = mmc_poll_busy_card(card, 1000, false, MMC_BUSY_ERASE); });
	EXPECT_EQ(err, -EIO) << "an erase error bit fails the erase wait";
}

// A plain erase is cut down to whole 8-sector groups, while a discard keeps its exact range. From
// 1 with 9 sectors, the erase moves to 8 with 2 left, which is no group, so it succeeds without a
// command; the discard covers 1 to 9.
TEST_F(MmcCommands, EraseAlignmentArgumentsAndWrap)
{
	card->type = MMC_TYPE_SD;
	card->csd_cmdclass = 0x5b5;
	card->erase_size = 8;
	card->erase_shift = 3;
	// With block addressing the arguments stay in sectors; a byte-addressed card would get them
	// multiplied by 512.
	card->state |= MMC_CARD_BLOCKADDR;
	host->caps = MMC_CAP_WAIT_WHILE_BUSY;
	struct {
		const char *what;
		u64 from;
		u32 count, arg;
		int error;
		std::vector<u32> args; /* CMD32, CMD33 arguments; empty: nothing sent */
	} rows[] = {
	    {"9 at 1, erase size 8: nothing", 1, 9, MMC_ERASE_ARG, 0, {}},
	    {"17 at 1: one group", 1, 17, MMC_ERASE_ARG, 0, {8, 15}},
	    {"discard is not aligned", 1, 9, SD_DISCARD_ARG, 0, {1, 9}},
	    {"trim on SD", 0, 8, MMC_DISCARD_ARG, -EOPNOTSUPP, {}},
	    {"count wraps the sector", ~0ull - 3, 8, SD_DISCARD_ARG, -EINVAL, {}},
	};
	for (auto &r : rows) {
		status_script s;
		s.statuses = {TRAN_READY};
		int err = 1;
		auto sent = with(s, [&] { err = mmc_erase(card, r.from, r.count, r.arg); });
		EXPECT_EQ(err, r.error) << r.what;
		if (r.args.empty()) {
			EXPECT_TRUE(sent.empty()) << r.what;
			continue;
		}
		// The host waits out the R1B response itself, so no status read follows the three
		// commands.
		ASSERT_EQ(sent.size(), 3u) << r.what;
		EXPECT_EQ(sent[0].opcode, 32u);
		EXPECT_EQ(sent[0].arg, r.args[0]) << r.what;
		EXPECT_EQ(sent[1].opcode, 33u);
		EXPECT_EQ(sent[1].arg, r.args[1]) << r.what;
		EXPECT_EQ(sent[2].opcode, 38u);
		EXPECT_EQ(sent[2].arg, r.arg) << r.what;
	}
	card->csd_cmdclass = 0;
	EXPECT_EQ(mmc_erase(card, 0, 8, MMC_ERASE_ARG), -EOPNOTSUPP) << "no erase class";
}

} // namespace

namespace
{

// Despite the function's name, a non-zero answer means that the card no longer responds.
int alive_answer;
int fake_alive(mmc_host *)
{
	return alive_answer;
}
void fake_detect(mmc_host *) {}
void fake_remove(mmc_host *) {}
constexpr mmc_bus_operations fake_kind = {
    .remove = fake_remove, .detect = fake_detect, .alive = fake_alive};

// The poll asks the card only after a change was noted, and a card found gone is marked as
// removed. For the fixed slot it reports the card as present even with a change pending and a bad
// answer ready.
TEST_F(MmcCore, RemovalChecksAndSlotWithoutLines)
{
	mmc_host_claim(host);
	EXPECT_EQ(mmc_card_gone_poll(host), 1) << "no card";
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	mmc_bus_ops_attach(host, &fake_kind);
	host->detect_change = 0;
	alive_answer = 1;
	EXPECT_EQ(mmc_card_gone_poll(host), 0) << "no change noted: not asked";
	host->detect_change = 1;
	EXPECT_EQ(mmc_card_gone_poll(host), 1) << "a change: asked, and gone";
	EXPECT_TRUE(c->state & MMC_CARD_REMOVED);
	EXPECT_EQ(host->detect_change, 0);
	// The mark stays on the card, and a marked card counts as gone without being asked, so it is
	// cleared for the next case.
	c->state &= ~MMC_CARD_REMOVED;
	host->caps |= MMC_CAP_NONREMOVABLE;
	host->detect_change = 1;
	EXPECT_EQ(mmc_card_gone_poll(host), 0) << "a fixed card never goes";
	mmc_bus_ops_detach(host);
	mmc_host_release(host);

	/* No lines were looked up: reads say so, and no interrupt is requested. */
	EXPECT_EQ(mmc_slot_cd_read(host), -ENOSYS);
	EXPECT_EQ(mmc_slot_ro_read(host), -ENOSYS);
	EXPECT_FALSE(mmc_slot_has_cd_gpio(host));
	mmc_slot_cd_irq_request(host);
	EXPECT_LT(host->cd_irq, 0);
	EXPECT_EQ(mmc_slot_cd_wake_set(host, true), 0);
}

} // namespace

namespace
{

// Writes v into register bits hi to lo and keeps the other bits. The first word holds the highest
// bits: in a four-word register bit 127 is bit 31 of word 0, and bit 48 is bit 16 of word 2.
void put_field(u32 *r, unsigned words, unsigned hi, unsigned lo, u32 v)
{
	for (unsigned b = lo; b <= hi; b++, v >>= 1) {
		u32 &w = r[words - 1 - b / 32];
		w = (w & ~(1u << (b % 32))) | ((v & 1) << (b % 32));
	}
}

// Both models are 32 MiB, which is 65536 sectors of 512 bytes, but their CSDs encode it in
// different ways and only the SDHC card is addressed by block. The decoders run straight on the
// raw registers, so no command is sent.
TEST_F(MmcCore, SdRegistersFromTheCardModel)
{
	struct {
		const char *what;
		sim::sd_card::variant v;
		bool blockaddr;
		u64 capacity;
		u32 blkbits;
	} rows[] = {
	    {"SDHC, CSD 2.0", sim::sd_card::variant::sdhc, true, 65536, 9},
	    {"SDSC, CSD 1.0", sim::sd_card::variant::sdsc, false, 65536, 9},
	};
	for (auto &r : rows) {
		sim::sd_card model(32 << 20, r.v);
		mmc_card_record *c = card_record(MMC_TYPE_SD);
		memcpy(c->raw_csd, model.csd, sizeof(c->raw_csd));
		memcpy(c->raw_cid, model.cid, sizeof(c->raw_cid));
		ASSERT_EQ(sd_csd_read_decode_raw(c, false), 0) << r.what;
		EXPECT_EQ(bool(c->state & MMC_CARD_BLOCKADDR), r.blockaddr) << r.what;
		EXPECT_FALSE(c->state & (MMC_CARD_SDXC | MMC_CARD_SDUC)) << r.what;
		// Capacity is counted in read blocks; the shift turns it into sectors.
		EXPECT_EQ(c->capacity << (c->read_blkbits - 9), r.capacity) << r.what;
		EXPECT_EQ(c->read_blkbits, r.blkbits) << r.what;
		EXPECT_EQ(c->max_dtr, 25000000u) << r.what;
		EXPECT_EQ(c->csd_cmdclass, 0x5b5u) << r.what;
		EXPECT_EQ(c->erase_size, 1u) << r.what;
		sd_cid_decode(c);
		EXPECT_STREQ(c->prod_name, "SU32G");
		EXPECT_EQ(c->manfid, 0x03u);
		EXPECT_EQ(c->oemid, 0x5344);
		EXPECT_EQ(c->year, 2020);
		EXPECT_EQ(c->month, 6);
		kfree(c);
		host->card = nullptr;
	}
}

/*
 * The preferred erase size from the CSD's size, whatever read block length
 * the card claims: one below 512 bytes counts its blocks as sectors.
 */
TEST_F(MmcCore, PreferredEraseForEveryReadBlockLength)
{
	struct {
		u32 blkbits;
		u64 capacity;
		u32 pref;
	} rows[] = {
	    {0, 1u << 20, 4096},  /* 1 Mi blocks counted as 512 MiB */
	    {8, 1u << 17, 1024},  /* 128 Ki blocks counted as 64 MiB */
	    {9, 1u << 18, 2048},  /* 128 MiB */
	    {11, 1u << 19, 8192}, /* 1 GiB of 2 KiB blocks */
	};
	for (auto &r : rows) {
		mmc_card_record *c = card_record(MMC_TYPE_SD);
		c->erase_size = 1;
		c->read_blkbits = r.blkbits;
		c->capacity = r.capacity;
		// The record has no allocation unit, so the size is chosen from the capacity: below 128
		// MiB 1024 sectors, below 512 MiB 2048, below 1 GiB 4096, and 8192 from there on.
		mmc_erase_geometry_init(c);
		EXPECT_EQ(c->pref_erase, r.pref) << r.blkbits;
		// An erase size of one sector is 2 to the power 0, so the shift is 0 here as well.
		EXPECT_EQ(c->erase_shift, 0u) << r.blkbits;
		kfree(c);
		host->card = nullptr;
	}
}

/* A fixup row applies when every field is a wildcard or matches; rows run in table order. */
std::vector<u32> fixups_run;
// Records the row's data value, so the list shows which rows matched and in what order.
void note_fixup(mmc_card_record *, u32 data)
{
	fixups_run.push_back(data);
}

// Row 1 is all wildcards, and most of the others narrow down a single field, once matching and
// once just missing. The name must match whole, so "SU32" does not fit "SU32G".
TEST_F(MmcCore, FixupRowsMatchEveryField)
{
	constexpr u16 A16 = MMC_FIXUP_ANY_16;
	constexpr u32 A32 = MMC_FIXUP_ANY_ID;
	constexpr u8 AM = MMC_FIXUP_ANY_MONTH;
	constexpr u64 MAX = MMC_FIXUP_REV_MAX;
	/* The card: "SU32G", maker 0x03, OEM 0x5344, hw 2 fw 5, 2020-06, CIS 0x4e56:0x5344,
	 * EXT_CSD 8. */
	const u64 rev = (u64(2 << 8 | 5) << 32) | (2020u << 16 | 6);
	const mmc_card_fixup table[] = {
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 1},
	    {"SU32G", 0, MAX, 0x03, 0x5344, 2020, 6, A16, A16, A32, nullptr, note_fixup, 2},
	    {"SU32", 0, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 3},
	    {nullptr, 0, MAX, 0x04, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 4},
	    {nullptr, 0, MAX, A32, 0x5345, A16, AM, A16, A16, A32, nullptr, note_fixup, 5},
	    {nullptr, rev, rev, A32, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 6},
	    {nullptr, rev + 1, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 7},
	    {nullptr, 0, MAX, A32, A16, 2021, AM, A16, A16, A32, nullptr, note_fixup, 8},
	    {nullptr, 0, MAX, A32, A16, A16, 7, A16, A16, A32, nullptr, note_fixup, 9},
	    {nullptr, 0, MAX, A32, A16, A16, AM, 0x4e56, 0x5344, A32, nullptr, note_fixup, 10},
	    {nullptr, 0, MAX, A32, A16, A16, AM, 0x4e56, 0x5345, A32, nullptr, note_fixup, 11},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, 8, nullptr, note_fixup, 12},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, 7, nullptr, note_fixup, 13},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, A32, "no,such-node", note_fixup, 14},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, mmc_fixup_add_quirk_mmc,
	     0x100},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, mmc_fixup_add_quirk, 0x2},
	    {},
	    {nullptr, 0, MAX, A32, A16, A16, AM, A16, A16, A32, nullptr, note_fixup, 99},
	};
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	strcpy(c->prod_name, "SU32G");
	c->manfid = 0x03;
	c->oemid = 0x5344;
	c->hwrev = 2;
	c->fwrev = 5;
	c->year = 2020;
	c->month = 6;
	c->cis.vendor = 0x4e56;
	c->cis.device = 0x5344;
	c->ext_csd.rev = 8;
	fixups_run.clear();
	mmc_fixup_apply(c, table);
	EXPECT_EQ(fixups_run, (std::vector<u32>{1, 2, 6, 10, 12}));
	EXPECT_EQ(c->quirks, 0x2u) << "the MMC-only row skips an SD card; the end row stops";
}

// The size field counts units of 512 KiB, that is 1024 sectors, and holds one less than the size:
// 0xffff means 65536 units or 32 GiB, the first size taken as SDXC. From 0x400000 the card is SDUC
// only if the caller passes the ultra flag.
TEST_F(MmcCore, SdCsdCapacityThresholdsAndBadVersions)
{
	struct {
		const char *what;
		u32 structure, c_size;
		bool ultra;
		u32 expected_state;
		int error;
	} rows[] = {
	    {"below 0xFFFF: SDHC", 1, 0xfffe, false, MMC_CARD_BLOCKADDR, 0},
	    {"0xFFFF: SDXC", 1, 0xffff, false, MMC_CARD_BLOCKADDR | MMC_CARD_SDXC, 0},
	    {"0x400000 without bits 30 and 27: SDXC", 2, 0x400000, false,
	     MMC_CARD_BLOCKADDR | MMC_CARD_SDXC, 0},
	    {"0x400000 with bits 30 and 27: SDUC", 2, 0x400000, true,
	     MMC_CARD_BLOCKADDR | MMC_CARD_SDUC, 0},
	    {"structure 3", 3, 0, false, 0, -EINVAL},
	};
	for (auto &r : rows) {
		mmc_card_record *c = card_record(MMC_TYPE_SD);
		put_field(c->raw_csd, 4, 127, 126, r.structure);
		put_field(c->raw_csd, 4, 75, 48, r.c_size);
		printk_capture cap;
		EXPECT_EQ(sd_csd_read_decode_raw(c, r.ultra), r.error) << r.what;
		EXPECT_EQ(c->state, r.expected_state) << r.what;
		if (!r.error)
			EXPECT_EQ(c->capacity, u64(r.c_size + 1) << 10) << r.what;
		else
			EXPECT_TRUE(cap.contains("unrecognised CSD structure version 3")) << r.what;
		kfree(c);
		host->card = nullptr;
	}
}

/*
 * SD Status rows: the allocation unit by code (above 9 only from a spec-3
 * card), the erase time-out per unit and offset, the discard argument, and
 * the allocation unit as the preferred erase size.
 */
TEST_F(MmcCore, SdStatusRows)
{
	struct {
		const char *what;
		u8 au, spec3, specx;
		u16 erase_size;
		u8 erase_timeout, offset;
		bool discard;
		u32 au_sectors, timeout_ms, offset_ms, arg;
		bool warned;
	} rows[] = {
	    {"code 0 leaves it unset", 0, 0, 0, 32, 10, 1, false, 0, 0, 0, MMC_ERASE_ARG, false},
	    {"4 MiB", 9, 0, 0, 32, 10, 2, false, 8192, 312, 2000, MMC_ERASE_ARG, false},
	    {"code 10 from a spec-2 card", 10, 0, 0, 32, 10, 0, false, 0, 0, 0, MMC_ERASE_ARG,
	     true},
	    {"code 10 from a spec-3 card", 10, 1, 0, 32, 10, 0, false, 16384, 312, 0, MMC_ERASE_ARG,
	     false},
	    {"no erase size: no time-outs", 9, 0, 0, 0, 10, 1, false, 8192, 0, 0, MMC_ERASE_ARG,
	     false},
	    {"discard with an extended version", 9, 1, 1, 32, 10, 0, true, 8192, 312, 0,
	     SD_DISCARD_ARG, false},
	    {"discard bit alone", 9, 1, 0, 32, 10, 0, true, 8192, 312, 0, MMC_ERASE_ARG, false},
	};
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		c->sd_au_sectors = c->sd_erase_timeout_ms = c->sd_erase_offset_ms = 0;
		// 0xff is a value that no row expects, so the check below proves that the decoder really
		// set the argument.
		c->erase_arg = 0xff;
		c->sda_spec3 = r.spec3;
		c->sda_specx = r.specx;
		c->erase_size = 1;
		c->read_blkbits = 9;
		c->capacity = 65536;
		/* Bits 431-428, 423-408, 407-402, 401-400 and 313 of the 512. */
		u8 b[64] = {};
		b[10] = u8(r.au << 4);
		b[11] = u8(r.erase_size >> 8);
		b[12] = u8(r.erase_size);
		b[13] = u8(r.erase_timeout << 2 | r.offset);
		b[24] = r.discard ? 0x02 : 0;
		for (unsigned i = 0; i < 16; i++)
			c->raw_ssr[i] = u32(b[4 * i]) << 24 | u32(b[4 * i + 1]) << 16 |
					u32(b[4 * i + 2]) << 8 | b[4 * i + 3];
		printk_capture cap;
		sd_ssr_decode(c);
		EXPECT_EQ(c->sd_au_sectors, r.au_sectors);
		EXPECT_EQ(c->sd_erase_timeout_ms, r.timeout_ms);
		EXPECT_EQ(c->sd_erase_offset_ms, r.offset_ms);
		EXPECT_EQ(c->erase_arg, r.arg);
		EXPECT_EQ(cap.contains("SD Status: Invalid Allocation Unit size"), r.warned);
		mmc_erase_geometry_init(c);
		if (r.au_sectors) {
			EXPECT_EQ(c->pref_erase, r.au_sectors);
			// The geometry call replaces the shift of the one-sector erase size with that of the
			// allocation unit: 8192 sectors give a shift of 13.
			EXPECT_EQ(1u << c->erase_shift, r.au_sectors);
		}
	}
}

// In the first word the top digit is the structure version and the fourth digit the bus widths: 5
// offers 1 and 4 bits, 1 only a single bit, which is refused. The two lowest bits give CMD20 and
// CMD23.
TEST_F(MmcCore, SdScrRows)
{
	struct {
		const char *what;
		u32 raw[2];
		int error;
		u8 cmds;
		const char *message;
	} rows[] = {
	    {"version 3 with CMD23",
	     {0x02358003, 0},
	     0,
	     SD_SCR_CMD20_SUPPORT | SD_SCR_CMD23_SUPPORT,
	     nullptr},
	    {"no 4-bit width", {0x02318000, 0}, -EINVAL, 0, "invalid bus width"},
	    {"structure 1", {0x12358000, 0}, -EINVAL, 0, "unrecognised SCR structure version 1"},
	};
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	for (auto &r : rows) {
		printk_capture cap;
		EXPECT_EQ(sd_scr_decode(c, r.raw), r.error) << r.what;
		if (!r.error)
			EXPECT_EQ(c->cmds, r.cmds) << r.what;
		if (r.message)
			EXPECT_TRUE(cap.contains(r.message)) << r.what;
	}
}

} // namespace

namespace
{

/* The CIS walk over function 0's bytes, answered by CMD52 from a table. */
class SdioCis : public MmcCore
{
protected:
	void SetUp() override
	{
		MmcCore::SetUp();
		// The register address comes from argument bits 9 to 25. Reads past the table return 0xff,
		// the end tuple, so a chain without an end still stops. Other commands fall through and
		// time out, as there is no card model.
		fc.script = [this](mmc_cmd *cmd) {
			if (cmd->opcode != 52)
				return false;
			u32 addr = (cmd->arg >> 9) & 0x1ffff;
			cmd->resp[0] = addr < space.size() ? space[addr] : 0xff;
			cmd->error = 0;
			return true;
		};
		card = card_record(MMC_TYPE_SDIO);
		// Extension tuples are judged by this version, so tests change it to get the older rules.
		card->cccr.sdio_vsn = 2; /* SDIO 1.20 */
		mmc_host_claim(host);
	}
	void TearDown() override
	{
		mmc_host_release(host);
		// The card's and the function's tuple lists are freed separately, so neither may still
		// lead into the other when a test ends.
		for (sdio_cis_tuple *t = card->tuples; t;) {
			sdio_cis_tuple *next = t->next;
			kfree(t);
			t = next;
		}
		for (sdio_cis_tuple *t = func.tuples; t;) {
			sdio_cis_tuple *next = t->next;
			kfree(t);
			t = next;
		}
		MmcCore::TearDown();
	}
	// Puts the chain at address 0 and reads it into the function or, with none given, into the
	// card's common CIS.
	int walk(std::vector<u8> chain, bool function)
	{
		space = std::move(chain);
		return sdio_cis_read(card, function ? &func : nullptr, 0);
	}

	std::vector<u8> space;
	mmc_card_record *card = nullptr;
	sdio_function func = {};
};

// Multi-byte values come low byte first: 0x56 0x4e is vendor 0x4e56, and 0x00 0x02 a block size of
// 512. The manufacturer and type-0 tuples are used up by their parsers, so only the function id
// remains on the list.
TEST_F(SdioCis, CommonChainFillsTheCardAndKeepsTheRest)
{
	/* A null tuple, manufacturer, function id (kept), type-0 extension, end. */
	ASSERT_EQ(walk({0x00, 0x20, 4, 0x56, 0x4e, 0x44, 0x53, 0x21, 2, 0x0c, 0x00, 0x22, 4, 0x00,
			0x00, 0x02, 0x5a, 0xff},
		       false),
		  0);
	EXPECT_EQ(card->cis.vendor, 0x4e56);
	EXPECT_EQ(card->cis.device, 0x5344);
	EXPECT_EQ(card->cis.blksize, 512);
	EXPECT_EQ(card->cis.max_dtr, 50000000u);
	ASSERT_NE(card->tuples, nullptr);
	EXPECT_EQ(card->tuples->code, 0x21);
	EXPECT_EQ(card->tuples->size, 2);
	EXPECT_EQ(card->tuples->next, nullptr);
}

// A manufacturer tuple needs 4 bytes. Extension type 0 belongs to the common CIS and type 1 to a
// function; either one in the wrong place is an error and not skipped.
TEST_F(SdioCis, BadChainsFail)
{
	struct {
		const char *what;
		std::vector<u8> chain;
		bool function;
	} rows[] = {
	    /* An empty extension tuple has no type byte to choose its parser by. */
	    {"empty 0x22", {0x22, 0, 0xff}, false},
	    {"short manufacturer", {0x20, 3, 1, 2, 3, 0xff}, false},
	    {"type 0 in a function", {0x22, 4, 0x00, 0x00, 0x02, 0x32, 0xff}, true},
	    {"type 1 in the common CIS", {0x22, 42, 0x01}, false},
	    {"short type 1 on 1.20", {0x22, 30, 0x01}, true},
	};
	for (auto &r : rows) {
		std::vector<u8> chain = r.chain;
		// Padding with end codes keeps the walk from running past the short rows; the row that
		// claims 42 bytes gets them all from the padding.
		chain.resize(std::max<size_t>(chain.size(), 64), 0xff);
		EXPECT_EQ(walk(chain, r.function), -EINVAL) << r.what;
	}
	/* The messages name the table and the tuple's size. */
	printk_capture cap;
	EXPECT_EQ(walk({0x20, 3, 1, 2, 3, 0xff}, false), -EINVAL);
	EXPECT_TRUE(cap.contains("bad CIS tuple 0x20 (3 bytes)"));
	// Code, length, a 28-byte body and the end code. The error is reported twice, once for the
	// extension type and once for the tuple around it.
	std::vector<u8> ext(2 + 28 + 1, 0);
	ext[0] = 0x22;
	ext[1] = 28;
	ext[2] = 0x01;
	ext.back() = 0xff;
	EXPECT_EQ(walk(ext, true), -EINVAL) << "28 bytes on SDIO 1.20";
	EXPECT_TRUE(cap.contains("bad CISTPL_FUNCE tuple 0x01 (28 bytes)"));
	EXPECT_TRUE(cap.contains("bad CIS tuple 0x22 (28 bytes)"));
}

/*
 * Unknown tuples are kept, with a warning unless they are in the vendor
 * range; a chain that starts with its end has no tuples; a function's list
 * goes on into the card's common list.
 */
TEST_F(SdioCis, UnknownTuplesAreKeptAndFunctionListsReachTheCommonOnes)
{
	printk_capture cap;
	ASSERT_EQ(walk({0xff, 0x42, 1, 0x99}, false), 0);
	EXPECT_EQ(card->tuples, nullptr);
	ASSERT_EQ(walk({0x42, 2, 0xab, 0xcd, 0x85, 1, 0x07, 0x91, 2, 1, 2, 0xff}, false), 0);
	EXPECT_TRUE(cap.contains("queuing unknown CIS tuple 0x42 [ab cd] (2 bytes)"));
	EXPECT_FALSE(cap.contains("tuple 0x85"));
	EXPECT_FALSE(cap.contains("tuple 0x91"));
	std::vector<u8> codes;
	for (sdio_cis_tuple *t = card->tuples; t; t = t->next)
		codes.push_back(t->code);
	EXPECT_EQ(codes, (std::vector<u8>{0x42, 0x85, 0x91}));
	// A list that has already been filled is not read again, even if the new chain would be
	// acceptable.
	EXPECT_EQ(walk({0x42, 0, 0xff}, false), -EINVAL) << "a list already read";
	// The link to the common tuples goes through the function's card, so the pointer must be set
	// before the walk.
	func.card = card;
	ASSERT_EQ(walk({0x21, 2, 0x0c, 0x00, 0xff}, true), 0);
	ASSERT_NE(func.tuples, nullptr);
	EXPECT_EQ(func.tuples->code, 0x21);
	EXPECT_EQ(func.tuples->next, card->tuples);
	func.tuples->next = nullptr; /* the fixture frees each list on its own */
}

/*
 * A version tuple of more texts than an event has keys for: the card's
 * event carries the texts that fit and goes out, with no warning.
 */
TEST_F(SdioCis, VersionTextsPastTheEventsRoomAreLeftOut)
{
	// The length 82 covers two version bytes and 80 texts, each just a terminating zero, since an
	// empty text still counts.
	std::vector<u8> chain = {0x15, 2 + 80, 1, 0};
	chain.resize(chain.size() + 80, 0); /* 80 empty texts */
	chain.push_back(0xff);
	ASSERT_EQ(walk(chain, false), 0);
	ASSERT_EQ(card->cis.product.num_info, 80u);
	printk_capture cap;
	uevent_environment env = {};
	// This takes entry 0 as the event code would, and the card's own variables follow in entries 1
	// to 3. SDIO_INFO1 is therefore entry 4, and the last text's number is its index less 3.
	ASSERT_EQ(add_uevent_var(&env, "SUBSYSTEM=mmc"), 0);
	EXPECT_EQ(mmc_bus_type.uevent(&card->dev, &env), 0);
	EXPECT_FALSE(cap.contains("too many keys"));
	ASSERT_GT(env.envp_idx, 4);
	EXPECT_LT(env.envp_idx, UEVENT_NUM_ENVP);
	EXPECT_STREQ(env.envp[4], "SDIO_INFO1=");
	EXPECT_EQ(std::string(env.envp[env.envp_idx - 1]),
		  "SDIO_INFO" + std::to_string(env.envp_idx - 4) + "=");
	/* The event's own last key still fits. */
	EXPECT_EQ(add_uevent_var(&env, "SEQNUM=1"), 0);
	// The fixture frees only the tuples, so the texts are released here and the structure is
	// emptied.
	kfree(card->cis.product.info);
	card->cis.product = {};
}

// Offsets count from the type byte: bytes 12 and 13 hold the block size, low byte first, and byte
// 28 the enable time-out in units of 10 ms, so 10 means 100 ms.
TEST_F(SdioCis, FunctionExtensionByRevision)
{
	std::vector<u8> ext(2 + 42 + 1, 0);
	ext[0] = 0x22;
	ext[1] = 42;
	ext[2] = 0x01;
	ext[2 + 12] = 0x00; /* maximum block size 512 */
	ext[2 + 13] = 0x02;
	ext[2 + 28] = 10; /* enable time-out 100 ms */
	ext.back() = 0xff;
	ASSERT_EQ(walk(ext, true), 0);
	EXPECT_EQ(func.max_blksize, 512u);
	EXPECT_EQ(func.enable_timeout_ms, 100u);

	/* A 28-byte one on an SDIO 1.10 card is read as 1.00 (fixed time-out). */
	card->cccr.sdio_vsn = 1;
	ext.resize(2 + 28 + 1);
	ext[1] = 28;
	ext.back() = 0xff;
	printk_capture cap;
	ASSERT_EQ(walk(ext, true), 0);
	EXPECT_TRUE(cap.contains("card has broken SDIO 1.1 CIS, forcing SDIO 1.0"));
	EXPECT_EQ(func.enable_timeout_ms, 1000u);
}

} // namespace

namespace
{

/* The largest discard whose erase time-out the host's busy limit covers. */
TEST_F(MmcCore, DiscardLimitRows)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	c->csd_cmdclass = 0x5b5;
	c->erase_size = 1; /* SDHC: one sector, no shift */
	struct {
		const char *what;
		u32 type, max_busy_ms;
		bool group_def;
		u32 pref_erase, sectors;
		bool boundary;
	} rows[] = {
	    /* 250 ms a group, at least 1000 ms: 11 groups fit 2796 ms, less one, plus one. */
	    {"SD, the console's 2796 ms", MMC_TYPE_SD, 2796, false, 0, 11, false},
	    {"SD, no busy limit: 60 s", MMC_TYPE_SD, 0, false, 0, 240, false},
	    {"eMMC without erase groups: the preferred size", MMC_TYPE_MMC, 2796, false, 1024, 1024,
	     false},
	};
	for (auto &r : rows) {
		c->type = r.type;
		host->max_busy_timeout = r.max_busy_ms;
		c->erase_group_def = r.group_def;
		c->pref_erase = r.pref_erase;
		// The search may set this flag on the card, so it is cleared to let each row show its own
		// result.
		c->erase_group_boundary = false;
		EXPECT_EQ(mmc_discard_limit(c), r.sectors) << r.what;
		EXPECT_EQ(c->erase_group_boundary, r.boundary) << r.what;
	}
}

// For SD the register bit decides, unless the card is SDUC, which rules the command out. For MMC
// only the specification version counts; cmds is 0 by then and plays no part.
TEST_F(MmcCore, SetBlockCountRows)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	c->cmds = SD_SCR_CMD23_SUPPORT;
	EXPECT_TRUE(mmc_card_set_count_ok(c));
	c->state |= MMC_CARD_SDUC;
	EXPECT_FALSE(mmc_card_set_count_ok(c)) << "SDUC";
	c->state &= ~MMC_CARD_SDUC;
	c->cmds = 0;
	EXPECT_FALSE(mmc_card_set_count_ok(c)) << "SCR without CMD23";
	c->type = MMC_TYPE_MMC;
	c->csd_mmca_vsn = 3;
	EXPECT_TRUE(mmc_card_set_count_ok(c));
	c->csd_mmca_vsn = 2;
	EXPECT_FALSE(mmc_card_set_count_ok(c)) << "MMC before spec version 3";
}

/* UHS-II: a scripted link partner behind the fake host's packets. */
struct uhs2_partner {
	unsigned inits_until_complete = 3; /* DEVICE_INIT answers complete on this try */
	u8 init_byte3 = 0x02;
	bool phy_refused = false;
	unsigned polls_until_active = 2;
	std::vector<u16> args; /* every native command's argument */
	std::vector<int> controls;
	unsigned inits = 0, polls = 0;
	u32 card_lanes = 1;
};
// The host callbacks get no pointer to the fixture, so they reach the scripted partner through
// this global, which SetUp points at the current test's copy.
uhs2_partner *partner;

int fake_uhs2_control(mmc_host *, int op)
{
	partner->controls.push_back(op);
	return 0;
}

// Response words start at byte 4 and are written with the highest byte first.
void put_word(uhs2_packet *p, unsigned n, u32 w)
{
	for (int i = 0; i < 4; i++)
		p->resp[4 + 4 * n + i] = u8(w >> (24 - 8 * i));
}

// Answers native packets by their argument. A command without a packet is not handled and times
// out, since this fixture has no card model. Arguments without a case still succeed, with the
// response left as it was.
bool answer_uhs2(mmc_cmd *cmd)
{
	auto *p = static_cast<uhs2_packet *>(cmd->uhs2_cmd);
	if (!p)
		return false;
	partner->args.push_back(p->arg);
	cmd->error = 0;
	switch (p->arg) {
	case 0x0292:
		p->resp[3] = partner->init_byte3;
		p->resp[4] = 0x01; /* the card's group allocated power: the host's */
		// Completion is reported only on exactly this try, so a test that runs the set-up again
		// has to reset inits.
		p->resp[5] = ++partner->inits == partner->inits_until_complete ? 0x08 : 0;
		break;
	case 0x0392:
		p->resp[3] = 0x03;
		p->resp[4] = 0x50; /* node 5 */
		break;
	case 0x0010:
		put_word(p, 0, partner->card_lanes << 8 | 1u << 16); /* SD memory */
		break;
	case 0x0220:
		put_word(p, 0, 0x8021); /* PHY 2.1, hibernation */
		put_word(p, 1, 0);      /* LSS fields 0: 64 and 128 */
		break;
	case 0x0420:
		put_word(p, 0, 1024u << 20 | 2u << 16 | 0u << 8 | 0x11); /* FCU 0: 256 */
		put_word(p, 1, 2);
		break;
	case 0x0aa0:
		p->resp[2] = partner->phy_refused ? 0x80 : 0;
		break;
	case 0x0820:
		// The active bit is bit 31 of the second word; it appears from the given poll on, so the
		// core has to ask again.
		put_word(p, 1, ++partner->polls >= partner->polls_until_active ? 1u << 31 : 0);
		break;
	default:
		break;
	}
	return true;
}

constexpr mmc_host_operations uhs2_fake_ops = {
    .request = fake_request,
    .set_ios = fake_set_ios,
    .get_cd = fake_get_cd,
    .uhs2_control = fake_uhs2_control,
};

// The host reports range B support and small link values, and the partner larger ones, so a test
// can see from each agreed setting which side decided it.
class Uhs2 : public MmcCore
{
protected:
	void SetUp() override
	{
		MmcCore::SetUp();
		partner = &p;
		host->ops = &uhs2_fake_ops;
		host->caps2 |= MMC_CAP2_SD_UHS2;
		host->uhs2_caps.dap = 1;
		host->uhs2_caps.gap = 1;
		host->uhs2_caps.speed_range = 1;
		host->uhs2_caps.n_lanes = 1;
		host->uhs2_caps.n_lss_sync = 16;
		host->uhs2_caps.n_lss_dir = 96;
		host->uhs2_caps.max_blk_len = 512;
		host->uhs2_caps.n_fcu = 128;
		fc.script = answer_uhs2;
	}
	uhs2_partner p;
};

TEST_F(Uhs2, LinkSetUpInSpeedRangeB)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	// The set-up must attach the card to the host itself, which is checked further down; from then
	// on TearDown frees the record.
	host->card = nullptr;
	mmc_host_claim(host);
	EXPECT_EQ(uhs2_card_setup(host, c), 0);
	mmc_host_release(host);
	// The descriptor starts at 0 and grows with each incomplete answer, so completing on the third
	// try leaves it at 2.
	EXPECT_EQ(p.inits, 3u) << "the group descriptor grew until the card completed";
	EXPECT_EQ(host->uhs2_caps.group_desc, 2u);
	const uhs2_card_config &u = c->uhs2_config;
	EXPECT_EQ(u.node_id, 5u);
	EXPECT_EQ(u.app_type, 1u);
	EXPECT_EQ(u.phy_major_rev, 2u);
	EXPECT_EQ(u.phy_minor_rev, 1u);
	EXPECT_EQ(u.can_hibernate, 1u);
	EXPECT_EQ(u.n_lss_sync, 64u);
	EXPECT_EQ(u.n_lss_dir, 128u);
	EXPECT_EQ(u.n_fcu, 256u);
	EXPECT_EQ(u.max_blk_len, 1024u);
	/* Both report lane value 1: half duplex in range B. */
	EXPECT_EQ(host->ios.timing, MMC_TIMING_UHS2_SPEED_B_HD);
	/* The card's 64 and 128 are the larger: 16 and 16, which the 4-bit fields keep as 0. */
	EXPECT_EQ(u.n_lss_sync_set, 0u);
	EXPECT_EQ(u.n_lss_dir_set, 0u);
	EXPECT_EQ(u.max_blk_len_set, 512u); /* SD memory */
	// Of the card's 256 and the host's 128 the smaller is agreed on.
	EXPECT_EQ(u.n_fcu_set, 128u);
	EXPECT_EQ(u.n_data_gap_set, 2u); /* the card's 2 over the minimum 1 */
	EXPECT_EQ(host->card, c);
	EXPECT_TRUE(host->uhs2_transaction);
	/* SET_CONFIG, then the dormant round trip, then active after two polls. */
	EXPECT_EQ(p.controls, (std::vector<int>{UHS2_SET_CONFIG, UHS2_DISABLE_INT,
						UHS2_CHECK_DORMANT, UHS2_DISABLE_CLK,
						UHS2_ENABLE_CLK, UHS2_ENABLE_INT, UHS2_PHY_INIT}));
	EXPECT_EQ(p.polls, 2u);
	EXPECT_EQ(p.args.back(), 0x0820u);
}

// The partner's completion and response bytes are changed between calls. An initialisation that
// does not complete is tolerated as long as its packets succeed, but a wrong response or a refused
// PHY setting ends in -EIO.
TEST_F(Uhs2, DeviceInitAndSettingFailures)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	host->card = nullptr;
	mmc_host_claim(host);
	/* Never complete within 30 tries, without send errors: enumeration goes on. */
	p.inits_until_complete = 100;
	// Range A needs no change of clock range, so the only host control is the configuration step.
	host->uhs2_caps.speed_range = 0;
	EXPECT_EQ(uhs2_card_setup(host, c), 0);
	EXPECT_EQ(p.inits, 30u);
	EXPECT_EQ(host->ios.timing, MMC_TIMING_UHS2_SPEED_A_HD);
	EXPECT_EQ(p.controls, (std::vector<int>{UHS2_SET_CONFIG})) << "no dormant state in range A";
	{
		printk_capture cap;
		p.inits = 0;
		p.inits_until_complete = 1;
		p.init_byte3 = 0x07;
		EXPECT_EQ(uhs2_card_setup(host, c), -EIO);
		EXPECT_NE(cap.text().find("DEVICE_INIT response is wrong!"), std::string::npos);
	}
	{
		printk_capture cap;
		p.init_byte3 = 0x02;
		p.inits = 0;
		p.phy_refused = true;
		EXPECT_EQ(uhs2_card_setup(host, c), -EIO);
		EXPECT_NE(cap.text().find("UHS2 CMD not accepted, resp= 0x80!"), std::string::npos);
	}
	mmc_host_release(host);
	// Hands the record back to the host so that TearDown frees it.
	host->card = c;
	/* A host without UHS-II: nothing is sent. */
	host->caps2 &= ~MMC_CAP2_SD_UHS2;
	size_t sent = p.args.size();
	EXPECT_EQ(uhs2_attach(host), -EOPNOTSUPP);
	EXPECT_EQ(p.args.size(), sent);
}

// The opcode fills the upper byte of the argument: 13 gives 0x0d00. An application command adds
// bit 14, so 51 becomes 0x3300 + 0x4000 = 0x7300. Data commands add 0x10 to the node number in the
// header.
TEST_F(Uhs2, CommandWrapping)
{
	mmc_card_record *c = card_record(MMC_TYPE_SD);
	c->uhs2_config.node_id = 5;
	struct {
		const char *what;
		u8 timing;
		u32 opcode, flags, blocks, blksz;
		bool app;
		u16 header, arg;
		// The second payload word is used only for half-duplex transfers with a length: 8 blocks,
		// or 64 bytes in byte mode. It raises the payload from 4 to 8 bytes, and the packet is
		// always 4 bytes longer than its payload.
		u32 word1;
		u8 payload_len;
	} rows[] = {
	    {"no data", MMC_TIMING_UHS2_SPEED_A, 13, MMC_CMD_AC, 0, 0, false, 5, 0x0d00, 0, 4},
	    {"application command", MMC_TIMING_UHS2_SPEED_A, 51, MMC_CMD_ADTC, 1, 8, true, 0x15,
	     0x7300, 0, 4},
	    {"full duplex read", MMC_TIMING_UHS2_SPEED_B, 18, MMC_CMD_ADTC, 8, 512, false, 0x15,
	     0x1200, 0, 4},
	    {"half duplex: the block count", MMC_TIMING_UHS2_SPEED_B_HD, 25, MMC_CMD_ADTC, 8, 512,
	     false, 0x15, 0x1960, 8, 8},
	    {"half duplex: byte mode", MMC_TIMING_UHS2_SPEED_A_HD, 18, MMC_CMD_ADTC, 1, 64, false,
	     0x15, 0x1270, 64, 8},
	    {"single block is never half duplex", MMC_TIMING_UHS2_SPEED_A_HD, 17, MMC_CMD_ADTC, 1,
	     64, false, 0x15, 0x1100, 0, 4},
	};
	for (const auto &r : rows) {
		host->ios.timing = r.timing;
		host->uhs2_app_cmd = r.app;
		mmc_cmd cmd = {.opcode = r.opcode, .arg = 0x12345678, .flags = r.flags};
		mmc_data_xfer data = {.blksz = r.blksz, .blocks = r.blocks};
		uhs2_packet pkt;
		uhs2_cmd_wrap(host, &cmd, r.blocks ? &data : nullptr, &pkt);
		EXPECT_EQ(pkt.header, r.header) << r.what;
		EXPECT_EQ(pkt.arg, r.arg) << r.what;
		EXPECT_EQ(pkt.payload[0], 0x12345678u) << r.what;
		EXPECT_EQ(pkt.payload[1], r.word1) << r.what;
		EXPECT_EQ(pkt.payload_len, r.payload_len) << r.what;
		EXPECT_EQ(pkt.packet_len, r.payload_len + 4) << r.what;
		// The application flag is used up by one command, so it cannot mark the next one by
		// mistake.
		EXPECT_FALSE(host->uhs2_app_cmd) << r.what;
	}
}

} // namespace

/* eMMC bus timing over the card model's eMMC, in the transfer state behind the fake host. */
namespace
{

/* Page records for the data commands' scatter lists, set up once for every fixture. */
bool page_memory()
{
	// The static local runs the set-up once in the process and remembers the result for every
	// later fixture.
	static bool memory = test_page_memory_set_up(256, 0);
	return memory;
}

struct emmc_extra {
	std::vector<u8> signals;      /* signalling voltages asked for */
	unsigned refused_signals = 0; /* a bit per voltage the host cannot switch to */
	std::vector<u8> strobes;      /* enhanced-strobe settings the host was given */
};
emmc_extra *emmc_now;

// Logs the request before deciding, so refused voltages show up in the list as well. With bit 1
// set in refused_signals, voltage code 1 gets -EIO.
int emmc_signal(mmc_host *, mmc_bus_settings *ios)
{
	emmc_now->signals.push_back(ios->signal_voltage);
	return (emmc_now->refused_signals >> ios->signal_voltage) & 1 ? -EIO : 0;
}

void emmc_strobe(mmc_host *, mmc_bus_settings *ios)
{
	emmc_now->strobes.push_back(ios->enhanced_strobe);
}

constexpr mmc_host_operations emmc_fake_ops = {
    .request = fake_request,
    .set_ios = fake_set_ios,
    .get_cd = fake_get_cd,
    .start_signal_voltage_switch = emmc_signal,
    .card_busy = fake_card_busy,
    .execute_tuning = fake_tuning,
    .hs400_enhanced_strobe = emmc_strobe,
};

// Runs the eMMC bus set-up against the card model. extra is reached through the global emmc_now,
// which is valid only between SetUp and TearDown.
class EmmcTiming : public MmcCore
{
protected:
	void SetUp() override
	{
		/* The EXT_CSD reads go through scatter lists: page records must exist. */
		ASSERT_TRUE(page_memory());
		MmcCore::SetUp();
		emmc_now = &extra;
		host->ops = &emmc_fake_ops;
		host->f_max = 200000000;
		// -1 means that the host prescribes no driver type.
		host->fixed_drv_type = -1;
		host->ios.vdd = 21; /* 3.3 V */
		fc.card = &model;
	}
	void TearDown() override
	{
		// The raw EXT_CSD belongs to the record and must go first, while the record that points to
		// it still exists.
		if (host->card)
			kfree(host->card->ext_csd_raw);
		MmcCore::TearDown();
		emmc_now = nullptr;
	}

	/* The card at one bit in the transfer state, its EXT_CSD read as initialisation reads it.
	 */
	mmc_card_record *ready_card(u8 card_type)
	{
		model.set_ext_csd(196, card_type);
		(void)model.command(0, 0);
		// CMD1 is repeated until bit 31 reports the end of power-up, at most ten times. The card
		// then gets address 1 and is selected, which puts it into the transfer state.
		for (int i = 0; i < 10 && !(model.command(1, 0x40ff8000).resp[0] >> 31); i++)
			;
		(void)model.command(2, 0);
		(void)model.command(3, 1u << 16);
		(void)model.command(7, 1u << 16);
		mmc_card_record *c = card_record(MMC_TYPE_MMC);
		c->rca = 1;
		c->csd_mmca_vsn = 4;
		c->max_dtr = 20000000;
		// The claim is kept on return, because the callers go on to send commands; each test
		// releases the host itself.
		mmc_host_claim(host);
		EXPECT_EQ(mmc_cmd_read_ext_csd(c, &c->ext_csd_raw), 0);
		const u8 *x = c->ext_csd_raw;
		mmc_ext_csd_info &e = c->ext_csd;
		e.raw_card_type = x[196];
		e.raw_strobe_support = x[184];
		e.raw_driver_strength = x[197];
		e.generic_cmd6_time_ms = 50;
		// Copies the power-class bytes in the order that raw_pwr_cl expects. They come from the
		// EXT_CSD just read, so a test must set the model's bytes before this call.
		static constexpr u16 pwr[] = {200, 201, 202, 203, 236, 237, 238, 239, 253};
		for (unsigned i = 0; i < 9; i++)
			e.raw_pwr_cl[i] = x[pwr[i]];
		return c;
	}

	/* Timing selection, bus speed and what follows, power class: initialisation's steps. */
	int select(mmc_card_record *c)
	{
		// The card's types are first narrowed down to what the host can do, and the timing is
		// chosen from the result. The power class comes last because it depends on the final clock
		// and width.
		mmc_emmc_available_types(c);
		int err = mmc_emmc_select_timing(c);
		if (!err)
			err = mmc_emmc_timing_finish(c);
		if (!err)
			mmc_emmc_select_power_class(c);
		return err;
	}

	sim::sd_card model{8 << 20, sim::sd_card::variant::emmc};
	emmc_extra extra;
};

constexpr u32 HS200_HOST = MMC_CAP2_HS200_1_8V,
	      HS400_HOST = MMC_CAP2_HS200_1_8V | MMC_CAP2_HS400_1_8V;

} // namespace

/* The ladder: what each card and host pair ends at, on the card and on the host. */
TEST_F(EmmcTiming, LadderRows)
{
	// Byte 185 holds the timing: 1 for high speed, 2 for HS200, 3 for HS400. Byte 183 holds the
	// width: 1 for 4 bits, 2 for 8 bits, 6 for 8 bits at double rate, with 0x80 added for enhanced
	// strobe.
	struct {
		const char *what;
		u8 card_type, strobe;
		u32 caps, caps2;
		u32 refuse_index, refuse_value; /* a switch the card refuses (index 0: none) */
		u8 timing, width, byte185, byte183;
		u32 clock;
		size_t tunings;
	} rows[] = {
	    {"high speed on a 4-bit host", 0x07, 0, MMC_CAP_MMC_HIGHSPEED | MMC_CAP_4_BIT_DATA, 0,
	     0, 0, MMC_TIMING_MMC_HS, MMC_BUS_WIDTH_4, 1, 1, 52000000, 0},
	    {"DDR52 at 8 bits", 0x07, 0,
	     MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA | MMC_CAP_1_8V_DDR, 0, 0, 0,
	     MMC_TIMING_MMC_DDR52, MMC_BUS_WIDTH_8, 1, 6, 52000000, 0},
	    {"HS200 with tuning", 0x17, 0, MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA, HS200_HOST,
	     0, 0, MMC_TIMING_MMC_HS200, MMC_BUS_WIDTH_8, 2, 2, 200000000, 1},
	    {"HS200 refused: high speed and DDR52", 0x17, 0,
	     MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA | MMC_CAP_1_8V_DDR, HS200_HOST, 185, 2,
	     MMC_TIMING_MMC_DDR52, MMC_BUS_WIDTH_8, 1, 6, 52000000, 0},
	    {"HS400 through HS200 and tuning", 0x57, 0, MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA,
	     HS400_HOST, 0, 0, MMC_TIMING_MMC_HS400, MMC_BUS_WIDTH_8, 3, 6, 200000000, 1},
	    {"HS400 on a 4-bit host stays HS200", 0x57, 0,
	     MMC_CAP_MMC_HIGHSPEED | MMC_CAP_4_BIT_DATA, HS400_HOST, 0, 0, MMC_TIMING_MMC_HS200,
	     MMC_BUS_WIDTH_4, 2, 1, 200000000, 1},
	    {"HS400 with enhanced strobe", 0x57, 1, MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA,
	     HS400_HOST | MMC_CAP2_HS400_ES, 0, 0, MMC_TIMING_MMC_HS400, MMC_BUS_WIDTH_8, 3, 0x86,
	     200000000, 0},
	    {"no high speed: legacy at the CSD rate", 0x07, 0, MMC_CAP_4_BIT_DATA, 0, 0, 0,
	     MMC_TIMING_LEGACY, MMC_BUS_WIDTH_4, 0, 1, 20000000, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// The model is shared by all rows, so strobe support, width and timing are set afresh
		// before the card is identified again.
		model.set_ext_csd(184, r.strobe);
		model.set_ext_csd(183, 0);
		model.set_ext_csd(185, 0);
		model.refuse_switch = [&](u32 index, u32 value) {
			return r.refuse_index && index == r.refuse_index && value == r.refuse_value;
		};
		host->caps = r.caps;
		host->caps2 = r.caps2;
		mmc_bus_reset_settings(host);
		host->ios.clock = 400000;
		fc.tuning_opcodes.clear();
		mmc_card_record *c = ready_card(r.card_type);
		EXPECT_EQ(select(c), 0);
		mmc_host_release(host);
		EXPECT_EQ(host->ios.timing, r.timing);
		EXPECT_EQ(host->ios.bus_width, r.width);
		EXPECT_EQ(host->ios.clock, r.clock);
		EXPECT_EQ(model.ext_csd_byte(185), r.byte185);
		EXPECT_EQ(model.ext_csd_byte(183), r.byte183);
		EXPECT_EQ(fc.tuning_opcodes.size(), r.tunings);
		for (u32 op : fc.tuning_opcodes)
			EXPECT_EQ(op, 21u);
		EXPECT_EQ(host->ios.enhanced_strobe, r.byte183 == 0x86);
		kfree(c->ext_csd_raw);
		kfree(c);
		host->card = nullptr;
	}
	EXPECT_EQ(extra.strobes, (std::vector<u8>{0, 1})) << "off at the reset, then on";
}

/* Widths: a failed 8-bit comparison falls back to 4 bits; with the bus test, the test decides. */
TEST_F(EmmcTiming, WidthFallbacks)
{
	host->caps = MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA;
	// Changes a byte only as it is read while the card is at 8 bits. The comparison with the copy
	// read at 1 bit then fails, as it would with a bad data line, and 4 bits are tried.
	model.ext_csd_view = [](std::vector<uint8_t> &x) {
		if (x[183] == 2)
			x[160] ^= 1; /* at 8 bits a byte reads wrong */
	};
	{
		printk_capture cap;
		mmc_card_record *c = ready_card(0x07);
		EXPECT_EQ(select(c), 0);
		mmc_host_release(host);
		EXPECT_NE(cap.text().find("switch to bus width 8 failed"), std::string::npos)
		    << cap.text();
		EXPECT_EQ(host->ios.bus_width, MMC_BUS_WIDTH_4);
		EXPECT_EQ(model.ext_csd_byte(183), 1);
	}
	kfree(host->card->ext_csd_raw);
	kfree(host->card);
	host->card = nullptr;
	/* The bus test instead of the comparison: passes at 8 bits; a broken one walks down to 1.
	 */
	host->caps |= MMC_CAP_BUS_WIDTH_TEST;
	mmc_bus_reset_settings(host);
	mmc_card_record *c = ready_card(0x07);
	model.opcodes.clear();
	EXPECT_EQ(mmc_emmc_pick_bus_width(c), MMC_BUS_WIDTH_8);
	EXPECT_EQ(std::count(model.opcodes.begin(), model.opcodes.end(), 19u), 1);
	EXPECT_EQ(std::count(model.opcodes.begin(), model.opcodes.end(), 14u), 1);
	model.bus_test_broken = true;
	// With every test failing, 8 and 4 bits are both given up and the card is switched back to 1
	// bit.
	EXPECT_EQ(mmc_emmc_pick_bus_width(c), MMC_BUS_WIDTH_1);
	EXPECT_EQ(model.ext_csd_byte(183), 0);
	// The function takes width codes and not numbers of lines, so a plain 1 is refused, while the
	// code for one bit needs no test and returns 0.
	EXPECT_EQ(mmc_cmd_bus_test(c, 1), -EINVAL);
	EXPECT_EQ(mmc_cmd_bus_test(c, MMC_BUS_WIDTH_1), 0);
	mmc_host_release(host);
}

/* Driver strength: a fixed host type the card lists is taken and goes into byte 185. */
TEST_F(EmmcTiming, FixedDriverTypeAndUnreachableSignalling)
{
	host->caps = MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA;
	host->caps2 = HS200_HOST;
	host->fixed_drv_type = 1;
	// Bit n of byte 197 lists driver type n, so 0x02 offers type 1 but not type 2.
	model.set_ext_csd(197, 0x02);
	mmc_card_record *c = ready_card(0x17);
	EXPECT_EQ(select(c), 0);
	mmc_host_release(host);
	EXPECT_EQ(c->drive_strength, 1u);
	EXPECT_EQ(host->ios.drv_type, 1);
	// The strength goes into the upper four bits and the timing into the lower: type 1 with HS200
	// is 0x12.
	EXPECT_EQ(model.ext_csd_byte(185), 0x12);
	kfree(c->ext_csd_raw);
	kfree(c);
	host->card = nullptr;
	/* A type the card does not list: strength 0, the host's type untouched. */
	host->fixed_drv_type = 2;
	mmc_bus_reset_settings(host);
	c = ready_card(0x17);
	mmc_emmc_pick_driver_type(c);
	EXPECT_EQ(c->drive_strength, 0u);
	EXPECT_EQ(host->ios.drv_type, 0);
	mmc_host_release(host);
	kfree(c->ext_csd_raw);
	kfree(c);
	host->card = nullptr;
	/* Neither 1.2 V nor 1.8 V: HS200 fails at once, without a message; the card is freed. */
	extra.refused_signals = 1u << MMC_SIGNAL_VOLTAGE_180 | 1u << MMC_SIGNAL_VOLTAGE_120;
	// Cleared so that the last check can tell that the card was not switched before the voltage
	// failed.
	model.set_ext_csd(185, 0);
	c = ready_card(0x37);
	printk_capture cap;
	mmc_emmc_available_types(c);
	EXPECT_EQ(mmc_emmc_select_timing(c), -EIO);
	mmc_host_release(host);
	EXPECT_EQ(cap.text(), "");
	EXPECT_EQ(model.ext_csd_byte(185), 0) << "no switch was sent";
}

/* Retuning in HS400 goes down to HS200, tunes, and comes back up. */
TEST_F(EmmcTiming, RetuningFromHs400)
{
	host->caps = MMC_CAP_MMC_HIGHSPEED | MMC_CAP_8_BIT_DATA;
	host->caps2 = HS400_HOST;
	mmc_card_record *c = ready_card(0x57);
	ASSERT_EQ(select(c), 0);
	ASSERT_EQ(host->ios.timing, MMC_TIMING_MMC_HS400);
	// Both logs are cleared so that they show only the retuning and not the first set-up, which
	// tuned at HS200 too.
	fc.tuning_opcodes.clear();
	fc.ios_log.clear();
	host->need_retune = 1;
	host->retune_now = true;
	EXPECT_EQ(mmc_retuning_run(host), 0);
	mmc_host_release(host);
	EXPECT_EQ(fc.tuning_opcodes, std::vector<u32>{21});
	bool tuned_at_hs200 = false;
	for (const auto &ios : fc.ios_log)
		tuned_at_hs200 |= ios.timing == MMC_TIMING_MMC_HS200;
	EXPECT_TRUE(tuned_at_hs200);
	EXPECT_EQ(host->ios.timing, MMC_TIMING_MMC_HS400);
	EXPECT_EQ(model.ext_csd_byte(185), 3);
	EXPECT_EQ(model.ext_csd_byte(183), 6);
	EXPECT_FALSE(host->doing_retune);
}

/* Power class: the byte by supply, clock and DDR, its nibble by width. */
TEST_F(EmmcTiming, PowerClassRows)
{
	struct {
		const char *what;
		u16 vdd;
		u32 clock;
		bool ddr;
		u8 width;
		u8 expected;
	} rows[] = {
	    {"3.3 V, 52 MHz, 8 bits: byte 202 high nibble", 21, 52000000, false, MMC_BUS_WIDTH_8,
	     0xa},
	    {"3.3 V, DDR52, 8 bits: byte 239 high nibble", 21, 52000000, true, MMC_BUS_WIDTH_8,
	     0xc},
	    {"3.3 V, 26 MHz, 4 bits: byte 203 low nibble", 21, 26000000, false, MMC_BUS_WIDTH_4,
	     0x3},
	    {"1.8 V, 200 MHz, 8 bits: byte 236 high nibble", 7, 200000000, false, MMC_BUS_WIDTH_8,
	     0x5},
	    {"3.3 V, 200 MHz, DDR 8 bits: byte 253 high nibble", 21, 200000000, true,
	     MMC_BUS_WIDTH_8, 0x9},
	};
	// These bytes must be in place before ready_card, which copies them into the record; the
	// selection reads that copy.
	model.set_ext_csd(202, 0xa1);
	model.set_ext_csd(239, 0xc2);
	model.set_ext_csd(203, 0x43);
	model.set_ext_csd(236, 0x54);
	model.set_ext_csd(253, 0x96);
	mmc_card_record *c = ready_card(0x07);
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// Cleared for each row so that the value left by the row before cannot pass.
		model.set_ext_csd(187, 0);
		c->mmc_avail_type = r.ddr ? 0x07 : 0x03;
		host->ios.vdd = r.vdd;
		host->ios.clock = r.clock;
		host->ios.bus_width = r.width;
		mmc_emmc_select_power_class(c);
		EXPECT_EQ(model.ext_csd_byte(187), r.expected);
	}
	mmc_host_release(host);
}

/*
 * Background operations: only with manual operations enabled, only from
 * status level 2 up, by a switch of byte 164; a refused switch is warned.
 */
TEST_F(EmmcTiming, BackgroundOperationsByStatusLevel)
{
	struct {
		const char *what;
		bool manual;
		u8 status;
		bool refused;
		bool started;
		const char *message;
	} rows[] = {
	    {"manual off", false, 3, false, false, nullptr},
	    {"level 1 waits", true, 1, false, false, nullptr},
	    {"level 2", true, 2, false, true, nullptr},
	    {"level 3", true, 3, false, true, nullptr},
	    {"refused", true, 3, true, false, ": Error -74 running bkops"},
	};
	mmc_card_record *c = ready_card(0x03);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		unsigned runs = model.bkops_runs;
		model.set_ext_csd(246, r.status);
		model.set_ext_csd(54, 0x04);
		std::vector<u32> switched;
		// Notes each switch before answering, so a refused attempt counts as well. That tells a
		// switch that was refused from one that was not sent.
		model.refuse_switch = [&](u32 index, u32) {
			switched.push_back(index);
			return r.refused;
		};
		c->ext_csd.man_bkops_en = r.manual;
		// Cleared so that the check below shows the level as freshly read by the call.
		c->ext_csd.raw_bkops_status = 0;
		fc.sent.clear();
		printk_capture cap;
		mmc_bkops_run(c);
		EXPECT_EQ(model.bkops_runs - runs, r.started ? 1u : 0u);
		// A refused switch is sent only once: the refusal appears in the status afterwards, while
		// the retries cover only errors of the command itself.
		EXPECT_EQ(switched.size(), r.status >= 2 && r.manual ? 1u : 0u);
		if (!r.manual) {
			EXPECT_TRUE(fc.sent.empty()) << "not even the EXT_CSD read";
			continue;
		}
		EXPECT_EQ(c->ext_csd.raw_bkops_status, r.status);
		EXPECT_EQ(c->ext_csd.raw_exception_status, 0x04);
		if (r.message)
			EXPECT_TRUE(cap.contains(mmc_hostname(host) + std::string(r.message)))
			    << cap.text();
		else
			EXPECT_FALSE(cap.contains("bkops")) << cap.text();
	}
	mmc_host_release(host);
}

/*
 * SD extension registers over the card model: the general information
 * page's header and records, the two functions' pages read by CMD48, and
 * the page bound (a function whose bytes would run past its page, through
 * the 9-bit offset into the page bits, is not used).
 */
class SdExtRegs : public MmcCore
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(page_memory());
		MmcCore::SetUp();
		model.ext_regs = true;
		fc.card = &model;
		/* Identification to the transfer state, as the attach does it. */
		(void)model.command(0, 0);
		(void)model.command(8, 0x1aa);
		for (int i = 0; i < 10; i++) {
			(void)model.command(55, 0);
			if (model.command(41, 0x40ff8000).resp[0] >> 31)
				break;
		}
		(void)model.command(2, 0);
		card = card_record(MMC_TYPE_SD);
		card->rca = model.command(3, 0).resp[0] >> 16;
		(void)model.command(7, card->rca << 16);
		mmc_host_claim(host);
	}
	void TearDown() override
	{
		mmc_host_release(host);
		MmcCore::TearDown();
	}

	/* A general information page: header, then records of (code, function, page, offset). */
	struct record {
		unsigned at, code, fno, page, offset, next;
	};
	void page(u16 rev, u16 len, std::vector<record> recs)
	{
		memset(gen, 0, sizeof(gen));
		gen[0] = u8(rev);
		gen[1] = u8(rev >> 8);
		gen[2] = u8(len);
		gen[3] = u8(len >> 8);
		gen[4] = u8(recs.size());
		for (const auto &r : recs) {
			// A record takes 48 bytes, so 464 is the last place where one fits. One further on is
			// not written, but it still counts in the header and can be linked to.
			if (r.at + 48 > sizeof(gen))
				continue;
			u8 *p = gen + r.at;
			p[0] = u8(r.code);
			p[40] = u8(r.next);
			p[41] = u8(r.next >> 8);
			p[42] = 1;
			// Function, page and offset are packed from bits 18, 9 and 0 and stored low byte
			// first. Page 2 with offset 16 of function 2 gives 0x80410.
			u32 reg = r.fno << 18 | r.page << 9 | r.offset;
			for (unsigned i = 0; i < 4; i++)
				p[44 + i] = u8(reg >> (8 * i));
		}
	}
	int parse()
	{
		// Both results are cleared, so each page is judged without what an earlier one found.
		card->ext_power = {};
		card->ext_perf = {};
		u8 *buf = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
		int err = sd_ext_regs_parse_page(card, gen, buf);
		kfree(buf);
		return err;
	}

	sim::sd_card model{32 << 20};
	mmc_card_record *card = nullptr;
	u8 gen[512];
};

// A layout that is not supported is only reported: the call returns 0 and no function is used. A
// link past the page is an error, but the record before it has been taken by then, so power
// management stays set.
TEST_F(SdExtRegs, HeaderAndRecordRows)
{
	struct {
		const char *what;
		u16 rev, len;
		std::vector<record> recs;
		int error;
		bool power, cache;
		const char *message;
	} rows[] = {
	    {"both functions",
	     0,
	     0x0200,
	     {{16, 1, 1, 1, 0, 64}, {64, 2, 2, 2, 16, 0}},
	     0,
	     true,
	     true,
	     nullptr},
	    {"length 0x0201",
	     0,
	     0x0201,
	     {{16, 1, 1, 1, 0, 0}},
	     0,
	     false,
	     false,
	     "non-supported SD ext reg layout"},
	    {"revision 1",
	     1,
	     0x0200,
	     {{16, 1, 1, 1, 0, 0}},
	     0,
	     false,
	     false,
	     "non-supported SD ext reg layout"},
	    {"a record past byte 464",
	     0,
	     0x0200,
	     {{16, 1, 1, 1, 0, 465}, {465, 2, 2, 2, 16, 0}},
	     -EFAULT,
	     true,
	     false,
	     "error -14 parsing SD ext reg"},
	    {"an unknown code is skipped",
	     0,
	     0x0200,
	     {{16, 7, 1, 1, 0, 64}, {64, 2, 2, 2, 16, 0}},
	     0,
	     false,
	     true,
	     nullptr},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		page(r.rev, r.len, r.recs);
		printk_capture cap;
		EXPECT_EQ(parse(), r.error);
		EXPECT_EQ(bool(card->ext_power.features & SD_EXT_POWER_OFF_NOTIFY), r.power);
		EXPECT_EQ(bool(card->ext_perf.features & SD_EXT_PERF_CACHE), r.cache);
		if (r.message)
			EXPECT_TRUE(cap.contains(r.message)) << cap.text();
	}
}

/* The mend: every byte a function's use touches must lie in its page. */
TEST_F(SdExtRegs, FunctionsStayInsideTheirPage)
{
	struct {
		const char *what;
		unsigned code, offset;
		bool used;
	} rows[] = {
	    {"performance at 250: 250 + 261 = 511", 2, 250, true},
	    {"performance at 251 would write byte 512", 2, 251, false},
	    {"performance at 500", 2, 500, false},
	    {"power management at 509: 509 + 2 = 511", 1, 509, true},
	    {"power management at 510", 1, 510, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// The model serves its registers at the same offset that the record names; otherwise the
		// parser would read the wrong bytes.
		model.ext_perf_offset = r.offset;
		page(0, 0x0200, {{16, r.code, r.code, r.code, r.offset, 0}});
		EXPECT_EQ(parse(), 0);
		const sd_ext_function &f = r.code == 1 ? card->ext_power : card->ext_perf;
		EXPECT_EQ(f.fno != 0, r.used);
		if (r.used)
			EXPECT_EQ(f.offset, r.offset);
	}
	/* A used cache is enabled, flushed and seen flushed on the card. */
	model.ext_perf_offset = 250;
	page(0, 0x0200, {{16, 2, 2, 2, 250, 0}});
	ASSERT_EQ(parse(), 0);
	ASSERT_TRUE(card->ext_perf.features & SD_EXT_PERF_CACHE);
	EXPECT_EQ(sd_cache_enable(card), 0);
	EXPECT_TRUE(card->ext_cache_enabled);
	EXPECT_TRUE(model.cache_on);
	// Confirms from the card's side that the flush and enable writes hit only the registers meant
	// for them.
	EXPECT_EQ(model.stray_ext_writes, 0u);
}

/* The switch capabilities: the high-speed rate only when the card offers it; errors by kind. */
TEST_F(SdExtRegs, SwitchCapabilityRows)
{
	card->sda_vsn = 2;
	card->csd_cmdclass = 0x5b5;
	model.high_speed_function = true;
	EXPECT_EQ(sd_switch_caps_read(card), 0);
	EXPECT_EQ(card->sd_hs_max_dtr, 50000000u);
	model.high_speed_function = false;
	EXPECT_EQ(sd_switch_caps_read(card), 0);
	EXPECT_EQ(card->sd_hs_max_dtr, 0u);
	/* A lost answer is an error of the set-up. */
	model.high_speed_function = true;
	model.cmd_timeouts = 1;
	EXPECT_EQ(sd_switch_caps_read(card), -ETIMEDOUT);
	EXPECT_EQ(card->sd_hs_max_dtr, 0u);
	{
		/* Without the switch class: only the message. */
		printk_capture cap;
		// 0x1b5 is 0x5b5 without bit 10, the switch class. The missing class brings a message and
		// a return of 0, not an error.
		card->csd_cmdclass = 0x1b5;
		EXPECT_EQ(sd_switch_caps_read(card), 0);
		EXPECT_TRUE(cap.contains("card lacks mandatory switch function"));
	}
	{
		/* A version-1.0 card has no switch function at all. */
		card->csd_cmdclass = 0x5b5;
		card->sda_vsn = 0;
		// The model's log is emptied so that it proves that no command was sent for the old
		// version.
		model.opcodes.clear();
		EXPECT_EQ(sd_switch_caps_read(card), 0);
		EXPECT_TRUE(model.opcodes.empty());
	}
}
