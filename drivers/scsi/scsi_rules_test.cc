/*
 * Rules of the SCSI core without a host: device-info matching and parsing,
 * the host and device state machines, the error-handler deadline, queue
 * depth and queue-full events, the scanner's lengths and limits (REPORT
 * LUNS re-reads bounded), and the ioctl filter, time-out and geometry.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include <norva/blkdev.h>
#include <norva/jiffies.h>
#include <norva/sbitmap.h>
#include <norva/slab.h>
#include <norva/scsi.h>

#include "../../lib/printk_capture.h"
#include "scsi_internal.h"

namespace
{

/* The global list with the built-in table and the parameter text. */
struct devinfo_lists {
	explicit devinfo_lists(const char *param = "")
	{
		// Copies at most 255 bytes into a zeroed array, so the text stays terminated even when the
		// parameter is cut.
		strncpy(text, param, sizeof(text) - 1);
		result = scsi_devinfo_setup(text);
	}
	// Tears down only after a successful set-up; the rows with bad texts rely on a failed one
	// leaving nothing for the caller to undo.
	~devinfo_lists()
	{
		if (!result)
			scsi_devinfo_teardown();
	}
	char text[256] = {};
	int result;
};

u64 lookup(const char *vendor8, const char *model16, u64 current = 0)
{
	// Everything but the current flags is zero, so a result can come only from the lists, those
	// flags or the global default.
	scsi_device dev = {};
	dev.sdev_bflags = current;
	return scsi_devinfo_flags(&dev, vendor8, model16);
}

TEST(ScsiDevinfo, BuiltInRows)
{
	devinfo_lists lists;
	ASSERT_EQ(lists.result, 0);
	// Vendor and model are given as blank-padded fields of 8 and 16 characters. The rows expecting
	// 0x20000040 and 0x40 share a vendor: the specific model gets its own flags, while another
	// model and a blank one get the general entry's.
	struct {
		const char *vendor, *model;
		u64 flags;
	} rows[] = {
	    {"  SONY  ", "CD-ROM CDU-541  ", devinfo_flag::NOLUN}, /* trimmed vendor */
	    {"TEAC    ", "CD-ROM 5x speed ", devinfo_flag::NOLUN}, /* model prefix */
	    {"TEAC    ", "CD-RO           ", 0},                   /* shorter model */
	    {"MEDIAVIS", "CDR-H93MV       ", devinfo_flag::NOLUN}, /* eight-character vendor */
	    {"Promise ", "VTrak E310      ", 0x20000040},
	    {"Promise ", "VTrak E999      ", 0x40},
	    {"Promise ", "                ", 0x40},
	    {"        ", "Scanner         ", devinfo_flag::NOLUN}, /* empty vendor */
	    {"EMC     ", "SYMMETRIX       ", 0x500020240ull},
	    {"IOMEGA  ", "ZIP 100         ", 0x400000021ull},
	    {"NOBODY  ", "NOTHING         ", 0},
	};
	for (const auto &r : rows)
		EXPECT_EQ(lookup(r.vendor, r.model), r.flags) << r.vendor << "/" << r.model;
	EXPECT_EQ(lookup("NOBODY  ", "NOTHING         ", 0x10), 0x10u) << "keeps its flags";
	// The default applies only when nothing matches and the device has no flags of its own. It is
	// a global, so it is reset below for the tests that follow.
	scsi_default_dev_flags = 0x20;
	EXPECT_EQ(lookup("NOBODY  ", "NOTHING         "), 0x20u);
	scsi_default_dev_flags = 0;
}

TEST(ScsiDevinfo, ExactEntriesComeFirst)
{
	// Two entries separated by a comma. The quote stands in front of the second one, not of the
	// whole text, so it stays part of that vendor name and a lookup of plain ACME finds nothing.
	devinfo_lists lists("SONY:CD-ROM CDU-541:0x20,\"ACME:Box:2");
	ASSERT_EQ(lists.result, 0);
	/* Exact: the vendor bytes must be SONY and four blanks. */
	EXPECT_EQ(lookup("SONY    ", "CD-ROM CDU-541  "), devinfo_flag::NOTQ);
	// Leading blanks miss the exact entry from the parameter, so the lookup goes on to the
	// built-in row, which ignores them.
	EXPECT_EQ(lookup("  SONY  ", "CD-ROM CDU-541  "), devinfo_flag::NOLUN);
	EXPECT_EQ(lookup("ACME    ", "Box             "), 0u) << "a quote only leads the text";

	// An entry added after set-up is found by the next lookup; its 0x1 reads back as NOLUN.
	char add[] = "NEW:Disk:0x1";
	EXPECT_EQ(scsi_dev_info_list_add_str(add), 0);
	EXPECT_EQ(lookup("NEW     ", "Disk            "), devinfo_flag::NOLUN);
}

TEST(ScsiDevinfo, BadTexts)
{
	struct {
		const char *param;
		int result;
		const char *message;
	} rows[] = {
	    {"V:M:0x4000", -EINVAL, "scsi_devinfo (V:M): unsupported flags 0x4000"},
	    {"V:M:0x800000000", -EINVAL, "unsupported flags 0x800000000"},
	    {"V:M", -EINVAL, "bad dev info string 'V' 'M' ''"},
	    {"V", -EINVAL, "bad dev info string 'V' '' ''"},
	    {"V:M:12x", -EINVAL, ""},
	    {"V:M:0x1", 0, ""},
	};
	for (const auto &r : rows) {
		// Declared before the lists, so that it already captures while their constructor parses
		// the text.
		printk_capture cap;
		devinfo_lists lists(r.param);
		EXPECT_EQ(lists.result, r.result) << r.param;
		// An empty message matches whatever was logged, so the rows with "" check the result
		// alone.
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << r.param;
	}
	printk_capture cap;
	// A vendor that is too long is a warning, not a failure: ten characters are cut to eight, and
	// the entry is then found under ABCDEFGH.
	devinfo_lists lists("ABCDEFGHIJ:M:1");
	EXPECT_EQ(lists.result, 0);
	EXPECT_NE(cap.text().find("scsi_strcpy_devinfo: vendor string 'ABCDEFGHIJ' is too long"),
		  std::string::npos);
	EXPECT_EQ(lookup("ABCDEFGH", "M               "), devinfo_flag::NOLUN);
}

TEST(ScsiStates, HostTransitions)
{
	struct {
		int from, to, result;
	} rows[] = {
	    {SHOST_RUNNING, SHOST_RUNNING, 0},
	    {SHOST_CREATED, SHOST_RECOVERY, -EINVAL},
	    {SHOST_CREATED, SHOST_RUNNING, 0},
	    {SHOST_CANCEL_RECOVERY, SHOST_CANCEL, 0},
	    {SHOST_DEL_RECOVERY, SHOST_DEL, 0},
	    {SHOST_RUNNING, SHOST_CREATED, -EINVAL},
	    {SHOST_DEL, SHOST_RUNNING, -EINVAL},
	    {SHOST_RECOVERY, SHOST_CANCEL_RECOVERY, 0},
	    {SHOST_RUNNING, 42, 0}, /* outside the states: stored unchecked */
	};
	for (const auto &r : rows) {
		scsi_host host = {};
		host.shost_state = r.from;
		EXPECT_EQ(scsi_host_change_state(&host, r.to), r.result) << r.from << "->" << r.to;
		// A refused change must leave the old state in place; an accepted one, 42 included, must
		// store the new value.
		EXPECT_EQ(host.shost_state, r.result ? r.from : r.to);
	}
}

TEST(ScsiStates, DeviceTransitions)
{
	struct {
		int from, to, result;
	} rows[] = {
	    {SDEV_CREATED_BLOCK, SDEV_CREATED, 0},
	    {SDEV_CREATED_BLOCK, SDEV_BLOCK, 0},
	    {SDEV_CREATED_BLOCK, SDEV_DEL, 0},
	    {SDEV_CREATED_BLOCK, SDEV_RUNNING, -EINVAL},
	    {SDEV_OFFLINE, SDEV_RUNNING, 0},
	    {SDEV_DEL, SDEV_RUNNING, -EINVAL},
	    {SDEV_CANCEL, SDEV_OFFLINE, -EINVAL},
	    {SDEV_RUNNING, SDEV_QUIESCE, 0},
	    {SDEV_QUIESCE, SDEV_CANCEL, 0},
	    {SDEV_BLOCK, SDEV_CANCEL, -EINVAL},
	    {SDEV_TRANSPORT_OFFLINE, SDEV_BLOCK, -EINVAL},
	    {SDEV_RUNNING, SDEV_CREATED, -EINVAL},
	};
	for (const auto &r : rows) {
		scsi_device dev = {};
		dev.sdev_state = r.from;
		// Set beforehand so that clearing can be seen: an accepted change resets it, while a
		// refused one leaves it true, as bool(-EINVAL) is.
		dev.offline_already = true;
		EXPECT_EQ(scsi_device_change_state(&dev, r.to), r.result) << r.from << "->" << r.to;
		EXPECT_EQ(dev.offline_already, bool(r.result)) << "cleared on every change";
	}
	scsi_device dev = {};
	dev.sdev_state = SDEV_TRANSPORT_OFFLINE;
	// Of these two states only the transport one counts as offline; a blocked device does not.
	EXPECT_FALSE(scsi_device_not_offline(&dev));
	dev.sdev_state = SDEV_BLOCK;
	EXPECT_TRUE(scsi_device_not_offline(&dev));
	EXPECT_STREQ(scsi_host_state_name(SHOST_CANCEL_RECOVERY), "cancel/recovery");
	EXPECT_STREQ(scsi_device_state_name(SDEV_CREATED_BLOCK), "created-blocked");
}

// Gives a template a host reset handler; the deadline test compares a template that has one with a
// template that has none.
int reset_ok(scsi_command *)
{
	return disp_success;
}

TEST(ScsiHost, ErrorHandlerDeadline)
{
	scsi_host_type with_reset = {};
	with_reset.eh_host_reset_handler = reset_ok;
	scsi_host_type without = {};
	printk_capture cap;
	// The limit in the message is INT_MAX / 1000 = 2147483, in the parameter's own unit. The
	// result is scaled by 1000, as 30 becoming 30000 shows, and is held at INT_MAX here.
	EXPECT_EQ(scsi_eh_deadline_from_param(3000000, &with_reset), 2147483647);
	EXPECT_NE(cap.text().find("eh_deadline 3000000 too large, setting to 2147483"),
		  std::string::npos);
	EXPECT_EQ(scsi_eh_deadline_from_param(-1, &with_reset), -1);
	// Without a host reset handler the deadline is off, -1, whatever was asked for. With one, 0
	// stays 0 and is distinct from off.
	EXPECT_EQ(scsi_eh_deadline_from_param(30, &without), -1);
	EXPECT_EQ(scsi_eh_deadline_from_param(30, &with_reset), 30000);
	EXPECT_EQ(scsi_eh_deadline_from_param(0, &with_reset), 0);
}

/* A device of the host with its queue and a budget map sized for the host. */
struct depth_device {
	request_queue queue = {};
	scsi_device dev = {};
	explicit depth_device(scsi_host *host, unsigned depth)
	{
		// The host is set before the budget map is sized, and its can_queue must already hold the
		// value the map is to be built for.
		dev.host = host;
		dev.request_queue = &queue;
		dev.queue_depth = u16(depth);
		EXPECT_EQ(scsi_device_budget_resize(&dev, depth), 0);
	}
	// A copy would point at the first object's queue, and both destructors would free the same
	// map.
	depth_device(const depth_device &) = delete;
	~depth_device()
	{
		// Releases what the map holds before the map itself.
		sbitmap_free(dev.budget_map);
		kfree(dev.budget_map);
	}
};

TEST(ScsiHost, QueueDepthAndQueueFull)
{
	scsi_host host = {};
	host.can_queue = 64;
	scsi_device bare = {};
	bare.host = &host;
	// Without a budget map a change of depth is refused, even though 8 is below can_queue.
	EXPECT_EQ(scsi_device_set_queue_depth(&bare, 8), -EINVAL) << "no budget map";
	EXPECT_EQ(scsi_device_note_queue_full(&bare, 7), 0);
	EXPECT_EQ(bare.last_queue_full_count, 0);
	host.can_queue = 10000; /* the map's words cover 4096 */
	depth_device with_map(&host, 8);
	scsi_device &dev = with_map.dev;
	// Lowered after the map was built, so the 64 below comes from the host's limit and not from
	// the map's size.
	host.can_queue = 64;
	EXPECT_EQ(scsi_device_set_queue_depth(&dev, 100), 64);
	EXPECT_EQ(with_map.queue.queue_depth, 64u) << "the request queue is told";
	EXPECT_EQ(dev.budget_map->depth, 64u);
	host.can_queue = 10000;
	// Here can_queue would allow 5000, and 4096 is the bound that takes effect.
	EXPECT_EQ(scsi_device_set_queue_depth(&dev, 5000), 4096);
	EXPECT_EQ(scsi_device_set_queue_depth(&dev, 0), 4096) << "0 keeps the depth";
	EXPECT_EQ(dev.budget_map->depth, 4096u);

	/* Eleven events at one depth, each in another 16-jiffy window. */
	dev.queue_depth = 32;
	// jiffies is global, so the tests that move it put the saved value back at the end.
	unsigned long saved = jiffies;
	int result = -1;
	for (int i = 1; i <= 11; i++) {
		// Steps of 20 are wider than a 16-jiffy window, so no two events share one. From a saved
		// value of 0 the first three fall at 120, 140 and 160, in windows 7, 8 and 10.
		jiffies = saved + 100 + unsigned(i) * 20;
		result = scsi_device_note_queue_full(&dev, 31);
		if (i < 11)
			EXPECT_EQ(result, 0) << i;
	}
	// Ten events only count and return 0; the eleventh lowers the depth from 32 to the 31 that was
	// reported.
	EXPECT_EQ(result, 31);
	EXPECT_EQ(dev.queue_depth, 31);
	/* A second event in the same window is ignored. */
	EXPECT_EQ(scsi_device_note_queue_full(&dev, 30), 0);
	// The ignored event must not replace the remembered depth either.
	EXPECT_EQ(dev.last_queue_full_depth, 31);
	jiffies = saved;
}

/* Ramp-up: after a good status, once the period has passed since the last step and the last
 * queue-full event, each unit of the target below its largest depth gets one more. */
TEST(ScsiHost, QueueDepthRampsUpAfterItsPeriod)
{
	scsi_host_type t = {};
	t.flags = SHT_TRACK_QUEUE_DEPTH;
	scsi_host host = {};
	host.hostt = &t;
	host.can_queue = 64;
	INIT_LIST_HEAD(&host.devices);
	// The elements are built in place from the temporaries' initializers, so the deleted copy
	// constructor is not needed.
	depth_device units[3] = {depth_device(&host, 4), depth_device(&host, 4),
				 depth_device(&host, 4)};
	scsi_device *devs[3] = {&units[0].dev, &units[1].dev, &units[2].dev};
	for (unsigned i = 0; i < 3; i++) {
		// Ids 0, 0 and 1: the first two units share a target and the third is on another.
		devs[i]->id = i == 2 ? 1 : 0;
		devs[i]->queue_depth = 4;
		devs[i]->max_queue_depth = 6;
		devs[i]->queue_ramp_up_period = 120 * HZ;
		list_add_tail(&devs[i]->siblings, &host.devices);
	}
	unsigned long saved = jiffies;
	jiffies = saved + 1000 * HZ;
	// Both stamps lie 200 seconds back, past the period of 120, so the first call may step. The
	// stamps of the caller's device decide; the second unit steps along though its own were not
	// set.
	devs[0]->last_queue_full_time = jiffies - 200 * HZ;
	devs[0]->last_queue_ramp_up = jiffies - 200 * HZ;
	scsi_device_ramp_up(devs[0]);
	EXPECT_EQ(devs[0]->queue_depth, 5);
	EXPECT_EQ(devs[1]->queue_depth, 5); /* the same target */
	EXPECT_EQ(devs[2]->queue_depth, 4); /* another target */
	scsi_device_ramp_up(devs[0]);       /* within the period of the last step */
	EXPECT_EQ(devs[0]->queue_depth, 5);
	// The last step is now more than 120 seconds old, but the queue-full event is only 10 seconds
	// old and blocks the step by itself.
	jiffies = jiffies + 121 * HZ;
	devs[0]->last_queue_full_time = jiffies - 10 * HZ; /* a recent queue-full event */
	scsi_device_ramp_up(devs[0]);
	EXPECT_EQ(devs[0]->queue_depth, 5);
	t.flags = 0; /* a template that does not track depth never ramps up */
	// Both periods have now passed, so only the cleared flag can hold the depth at 5. Restoring it
	// lets the same call reach 6, the largest depth set above.
	devs[0]->last_queue_full_time = jiffies - 200 * HZ;
	scsi_device_ramp_up(devs[0]);
	EXPECT_EQ(devs[0]->queue_depth, 5);
	t.flags = SHT_TRACK_QUEUE_DEPTH;
	scsi_device_ramp_up(devs[0]);
	EXPECT_EQ(devs[0]->queue_depth, 6);
	EXPECT_EQ(devs[0]->budget_map->depth, 6u) << "the budget follows the depth";
	jiffies = saved;
}

TEST(ScsiScan, InquiryLengthsAndLimits)
{
	u8 inq[256] = {};
	// The length is byte 4 plus 5: 31 gives 36 and 250 gives 255. With 251 the sum is 256, so the
	// first length is used instead.
	inq[4] = 31;
	EXPECT_EQ(scsi_inquiry_response_length(inq, 36), 36u);
	inq[4] = 250;
	EXPECT_EQ(scsi_inquiry_response_length(inq, 36), 255u);
	inq[4] = 251;
	EXPECT_EQ(scsi_inquiry_response_length(inq, 36), 36u) << "above 255: the first length";

	// The control byte turns into a blank, and from the zero at index 4 on everything does, so the
	// stray xyz disappears. The ninth byte terminates the text and lies outside the length passed.
	char text[9] = {'A', 'B', '\x01', 'C', 0, 'x', 'y', 'z', 0};
	scsi_inquiry_string_clean(text, 8);
	EXPECT_STREQ(text, "AB C    ");

	bool sparse;
	struct {
		u64 flags, host_luns;
		int level;
		unsigned limit;
		bool sparse;
	} rows[] = {
	    {0, 8, 3, 8, false}, /* SCSI-2: at most 8 */
	    {0, 1024, 3, 8, false},
	    {devinfo_flag::LARGELUN, 1024, 3, 256, false},
	    {0, 1024, 6, 256, false},
	    {devinfo_flag::SPARSELUN, 40, 6, 40, true},
	    {devinfo_flag::MAX5LUN | devinfo_flag::FORCELUN, 40, 6, 5, false},
	    {0, 4, 6, 4, false},
	};
	// The 512 passed here is not the bound in any row: those with 1024 LUNs end at 8 or 256, the
	// others at 40, 5, 4 or 8.
	for (const auto &r : rows) {
		EXPECT_EQ(scsi_sequential_lun_limit(r.flags, r.host_luns, 512, r.level, &sparse),
			  r.limit);
		EXPECT_EQ(sparse, r.sparse);
	}

	EXPECT_EQ(scsi_report_luns_decision(0, 3, 8), 1) << "SCSI-2 scans sequentially";
	// At level 3 REPORTLUN2 changes the answer with 16 as the third argument but not with 8. At
	// level 6 no flag is needed, and NOREPORTLUN turns the answer back to a sequential scan.
	EXPECT_EQ(scsi_report_luns_decision(devinfo_flag::REPORTLUN2, 3, 16), -1);
	EXPECT_EQ(scsi_report_luns_decision(devinfo_flag::REPORTLUN2, 3, 8), 1);
	EXPECT_EQ(scsi_report_luns_decision(devinfo_flag::NOREPORTLUN, 6, 16), 1);
	EXPECT_EQ(scsi_report_luns_decision(devinfo_flag::NOLUN, 6, 16), 0);
	EXPECT_EQ(scsi_report_luns_decision(0, 2, 16), 1);
	EXPECT_EQ(scsi_report_luns_decision(0, 6, 16), -1);
}

/* A device's reported list length buys one re-read, never past the cap. */
TEST(ScsiScan, ReportLunsRereadIsBounded)
{
	// The list follows an 8-byte header, so a 4096-byte buffer holds 4088 bytes of it and no
	// re-read is needed. A list of 4096 bytes needs 4096 + 8 = 4104.
	EXPECT_EQ(scsi_report_luns_next_length(4088, 4096, 1), 0u);
	EXPECT_EQ(scsi_report_luns_next_length(4096, 4096, 1), 4104u) << "over 4088 bytes";
	EXPECT_EQ(scsi_report_luns_next_length(0xfffffff8, 4096, 1), SCSI_REPORT_LUNS_MAX_BYTES);
	// In 32 bits 0xffffffff + 8 would come out as 7 and look like a short list; the cap must be
	// reached instead.
	EXPECT_EQ(scsi_report_luns_next_length(0xffffffff, 4096, 1), SCSI_REPORT_LUNS_MAX_BYTES)
	    << "no 32-bit wrap";
	// The list would not fit in 4104 bytes, but the last argument says two reads are done, and
	// that ends it.
	EXPECT_EQ(scsi_report_luns_next_length(8192, 4104, 2), 0u) << "one re-read only";
	// Room for 16384 entries of 8 bytes and the header, 131080 bytes.
	EXPECT_EQ(SCSI_REPORT_LUNS_MAX_BYTES, 8u * 16384 + 8);
}

TEST(ScsiAttributes, StateAndScanTexts)
{
	// Exactly one line feed must end the text; none and two are both refused. The second argument
	// selects device states instead of host states.
	EXPECT_EQ(scsi_state_from_text("running", false), -EINVAL) << "no line feed";
	EXPECT_EQ(scsi_state_from_text("running\n", false), SHOST_RUNNING);
	EXPECT_EQ(scsi_state_from_text("cancel/recovery\n", false), SHOST_CANCEL_RECOVERY);
	EXPECT_EQ(scsi_state_from_text("offline\n", false), -EINVAL) << "not a host state";
	EXPECT_EQ(scsi_state_from_text("offline\n", true), SDEV_OFFLINE);
	EXPECT_EQ(scsi_state_from_text("running\n\n", true), -EINVAL);

	struct {
		const char *text;
		int result;
		unsigned channel, id;
		u64 lun;
	} rows[] = {
	    {"- - -", 0, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD_LUN},
	    {"0 1 2\n", 0, 0, 1, 2},
	    {"0 0x10 -", 0, 0, 16, SCAN_WILD_CARD_LUN},
	    {"0 1", -EINVAL, 0, 0, 0},
	    {"0 1x 2", -EINVAL, 0, 0, 0},
	    {"0 1 2 3", -EINVAL, 0, 0, 0},
	};
	for (const auto &r : rows) {
		unsigned channel = 0, id = 0;
		u64 lun = 0;
		EXPECT_EQ(scsi_scan_text_parse(r.text, &channel, &id, &lun), r.result) << r.text;
		// The outputs are compared only on success; after an error their values are not relied on.
		if (!r.result) {
			EXPECT_EQ(channel, r.channel) << r.text;
			EXPECT_EQ(id, r.id) << r.text;
			EXPECT_EQ(lun, r.lun) << r.text;
		}
	}
}

TEST(ScsiIoctl, CommandFilter)
{
	struct {
		u8 op;
		bool read_only, writable;
	} rows[] = {
	    {0x28, true, true},   {0x2a, false, true}, {0x12, true, true},  {0x35, false, true},
	    {0x1e, false, true},  {0xbe, true, true},  {0xea, false, true}, {0x3b, false, false},
	    {0xa5, false, false}, {0x04, false, true},
	};
	for (const auto &r : rows) {
		// Only the operation code is filled in, so the verdict rests on that byte and on whether
		// the device was opened for writing.
		u8 cdb[16] = {r.op};
		// The rows cover three outcomes: allowed either way, allowed only with write access, and
		// refused either way.
		EXPECT_EQ(scsi_cmd_allowed_unprivileged(cdb, false), r.read_only) << int(r.op);
		EXPECT_EQ(scsi_cmd_allowed_unprivileged(cdb, true), r.writable) << int(r.op);
	}
}

TEST(ScsiIoctl, PassthroughTimeout)
{
	// The first argument is in milliseconds and has a floor of 7 seconds: 1000 is raised to 7,
	// while 9000 passes as 9.
	EXPECT_EQ(scsi_sg_io_timeout(1000, 0), 7ul * HZ);
	// Zero means no time-out was given: the second argument, already in ticks, is used, and 60
	// seconds if that is zero too.
	EXPECT_EQ(scsi_sg_io_timeout(0, 0), 60ul * HZ);
	EXPECT_EQ(scsi_sg_io_timeout(0, 20 * HZ), 20ul * HZ);
	EXPECT_EQ(scsi_sg_io_timeout(9000, 0), 9ul * HZ);
}

TEST(ScsiIoctl, GeometryRows)
{
	struct {
		u64 capacity;
		int heads, sectors, cylinders;
	} rows[] = {
	    {2097152, 34, 61, 1011},  {16777216, 64, 32, 8192},     {500000000, 255, 63, 31123},
	    {63488 * 4, 4, 62, 1024}, {1ull << 33, 255, 63, 65535},
	};
	for (const auto &r : rows) {
		// Starts from 64 heads and 32 sectors, 2048 sectors per cylinder, hence the shift by 11.
		// The row with 16777216 sectors keeps this: 16777216 / 2048 = 8192.
		int geom[3] = {64, 32, int(r.capacity >> 11)};
		scsi_geometry_from_table(nullptr, r.capacity, geom);
		EXPECT_EQ(geom[0], r.heads) << r.capacity;
		// The first row gives 2097152 / (34 * 61) = 1011, rounded down. In the last one 2^33 /
		// (255 * 63) is far above 65535, so the cylinders stop there.
		EXPECT_EQ(geom[1], r.sectors) << r.capacity;
		EXPECT_EQ(geom[2], r.cylinders) << r.capacity;
	}

	/* One partition from sector 63, 2104452 sectors, ending at 254/63/130. */
	u8 table[66] = {};
	u8 *e = table;
	// The start, head 1 and sector 1 of cylinder 0, is sector 63 with 63 sectors per track. The
	// end gives (130 * 255 + 254) * 63 + 62 = 2104514, which equals 63 + 2104452 - 1, so both
	// notations agree on 255 heads and 63 sectors.
	e[4] = 0x83;
	e[1] = 1;
	e[2] = 1;
	e[5] = 254;
	e[6] = 63;
	e[7] = 130;
	e[8] = 63;
	u32 count = 2104452;
	memcpy(e + 12, &count, 4); /* little-endian on the host */
	table[64] = 0x55;
	table[65] = 0xaa;
	u64 capacity = 4000000;
	int geom[3] = {64, 32, 0};
	scsi_geometry_from_table(table, capacity, geom);
	EXPECT_EQ(geom[0], 255);
	EXPECT_EQ(geom[1], 63);
	// 255 * 63 = 16065 sectors per cylinder, so 4000000 sectors give 248 whole cylinders.
	EXPECT_EQ(geom[2], int(capacity / 16065));
	/* The signature the wrong way round: the standard mapping. */
	table[64] = 0xaa;
	table[65] = 0x55;
	// The entry itself is still valid, so only the signature can turn it down; 34 heads is what
	// this capacity gave without a table.
	scsi_geometry_from_table(table, 2097152, geom);
	EXPECT_EQ(geom[0], 34);
}

} // namespace
