// The test disk through its registers and rings, as a driver reaches it:
// writes, reads back, the volatile cache and what a flush or FUA does to
// it, the fault options, the order and timing of completions and the
// interrupt line, and the command-line option.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "devices/testdisk.h"

namespace sim
{
namespace
{

// Drives a TestDisk as a guest driver would, on a simulated bus and clock with a temporary image.
// The fixture's attach builds the disk, queue fills a slot and rings the doorbell, run moves the
// clock so that completions land, and take checks for the next one and acknowledges it. produced
// and consumed shadow the disk's ring indexes, so commands must go through queue and completions
// through take. The addresses keep rings, pair lists and data apart in RAM.
constexpr uint32_t CMD = 0x1000, DONE = 0x2000, LISTS = 0x3000, DATA = 0x10000;

// Keeps the levels in order of arrival; up() is the latest one, or false before the first.
struct Line final : IrqController {
	std::vector<bool> levels;
	void set_line(unsigned, bool level) override { levels.push_back(level); }
	bool up() const { return !levels.empty() && levels.back(); }
};

// The disk holds references to bus, clock and rep, and its interrupt points at line, so these are
// declared before it and outlive it.
struct Disk : ::testing::Test {
	Bus bus;
	Clock clock;
	Reporter rep;
	std::vector<std::string> lines;
	Line line;
	std::string path;
	std::unique_ptr<TestDisk> disk;
	uint32_t produced = 0, consumed = 0;

	void SetUp() override
	{
		bus.add_ram(0, 0x100000);
		rep.set_sink([this](const std::string &l) { lines.push_back(l); });
		char name[] = "/tmp/testdisk-XXXXXX";
		int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		// Extending the empty file gives 64 KiB of zeroes, 128 sectors, so an untouched sector
		// reads as 0.
		ASSERT_EQ(ftruncate(fd, 64 * 1024), 0);
		close(fd);
		path = name;
	}
	void TearDown() override
	{
		disk.reset();
		unlink(path.c_str());
	}
	// May be called again to replace the disk, but with no command pending, since a scheduled
	// callback still points at the old one. Writing the ring registers also zeroes the indexes.
	void attach(const std::string &options = "")
	{
		TestDiskOptions o;
		ASSERT_EQ(parse_test_disk(path + options, o), "");
		disk = std::make_unique<TestDisk>(bus, clock, rep, IrqLine{&line, 24}, o);
		ASSERT_EQ(disk->open(), "");
		wr(TestDisk::CMD_RING, CMD);
		wr(TestDisk::DONE_RING, DONE);
	}
	uint32_t rd(uint32_t reg)
	{
		uint32_t v = 0;
		EXPECT_TRUE(disk->read(reg, 4, v));
		return v;
	}
	void wr(uint32_t reg, uint32_t v) { EXPECT_TRUE(disk->write(reg, 4, v)); }
	void put32(uint32_t pa, uint32_t v)
	{
		uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
		bus.external_write(pa, b, 4);
	}
	uint32_t get32(uint32_t pa)
	{
		const uint8_t *p = bus.ram(pa, 4);
		return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
	}
	// Queues one command on one buffer at DATA + offset; returns its tag.
	uint32_t queue(uint8_t op, uint64_t sector, uint32_t count, uint32_t offset = 0,
		       uint8_t flags = 0)
	{
		// For produced 33 the slot is index 1, at 0x1020, with its pair at 0x3008. The disk reads
		// the pair at completion, so sharing one list would let a later queue change a pending
		// command.
		uint32_t slot = CMD + (produced % 32) * 32, list = LISTS + (produced % 32) * 8;
		uint32_t tag = 100 + produced;
		uint8_t head[4] = {op, flags, 0, uint8_t(count ? 1 : 0)};
		bus.external_write(slot, head, 4);
		put32(slot + 4, count);
		put32(slot + 8, uint32_t(sector >> 32));
		put32(slot + 12, uint32_t(sector));
		put32(slot + 16, list);
		put32(slot + 20, tag);
		put32(list, DATA + offset);
		put32(list + 4, count * 512);
		produced++;
		// The doorbell comes last because the disk copies the slot as it is rung.
		wr(TestDisk::DOORBELL, produced);
		return tag;
	}
	void run(uint64_t ticks) { clock.advance_to(clock.now() + ticks); }
	// The next completion: {tag, status}, acknowledged.
	std::pair<uint32_t, uint32_t> take()
	{
		EXPECT_NE(rd(TestDisk::DONE_INDEX), consumed) << "a completion is there";
		uint32_t at = DONE + (consumed % 32) * 8;
		consumed++;
		// The slot can still be read after the acknowledgement, because the disk posts nothing
		// more until the clock moves.
		wr(TestDisk::ACK, consumed);
		return {get32(at), get32(at + 4)};
	}
	// A write fetches its data at completion, so refilling a buffer before run would change what a
	// queued write stores.
	void fill(uint32_t offset, uint8_t v, uint32_t len)
	{
		std::vector<uint8_t> b(len, v);
		bus.external_write(DATA + offset, b.data(), len);
	}
	// Reads through a second handle, so it sees what the disk has flushed to the file, not what
	// its cache holds.
	std::vector<uint8_t> image()
	{
		std::vector<uint8_t> out(64 * 1024);
		FILE *f = fopen(path.c_str(), "rb");
		EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
		fclose(f);
		return out;
	}
};

TEST_F(Disk, RegistersDescribeTheImage)
{
	attach(",lbs=4096,discard");
	EXPECT_EQ(rd(TestDisk::ID), 0x4e44534bu);
	EXPECT_EQ(rd(TestDisk::CAPACITY_HI), 0u);
	EXPECT_EQ(rd(TestDisk::CAPACITY_LO), 128u) << "64 KiB in sectors";
	EXPECT_EQ(rd(TestDisk::BLOCK_SIZE), 4096u);
	EXPECT_EQ(rd(TestDisk::FEATURES), TestDisk::FEAT_DISCARD | TestDisk::FEAT_WRITE_ZEROES);
	EXPECT_EQ(rd(TestDisk::MAX_SECTORS), 256u);
	EXPECT_EQ(rd(TestDisk::MAX_SEGMENTS), 32u);
	uint32_t v;
	EXPECT_FALSE(disk->read(TestDisk::ID, 2, v)) << "32-bit accesses only";
}

TEST_F(Disk, WritesReachTheImageAndReadBackInOrderAfterTheLatency)
{
	attach();
	fill(0, 0xa5, 1024);
	uint32_t w = queue(TestDisk::OP_WRITE, 4, 2);
	// The read targets a different buffer, so the pattern found there must have come from the
	// disk.
	uint32_t r = queue(TestDisk::OP_READ, 4, 2, 4096);
	EXPECT_FALSE(line.up());
	run(TestDisk::LATENCY_TICKS - 1);
	EXPECT_EQ(rd(TestDisk::DONE_INDEX), 0u) << "not before the latency";
	run(1);
	EXPECT_EQ(rd(TestDisk::DONE_INDEX), 1u);
	EXPECT_TRUE(line.up());
	EXPECT_EQ(take(), std::make_pair(w, TestDisk::ST_OK));
	EXPECT_FALSE(line.up()) << "acknowledged";
	EXPECT_EQ(image()[4 * 512], 0xa5);
	EXPECT_EQ(image()[6 * 512], 0);
	run(TestDisk::LATENCY_TICKS);
	EXPECT_EQ(take(), std::make_pair(r, TestDisk::ST_OK)) << "the second one a latency later";
	EXPECT_EQ(bus.ram(DATA + 4096, 1)[0], 0xa5);
	EXPECT_EQ(bus.ram(DATA + 4096 + 1023, 1)[0], 0xa5);
}

TEST_F(Disk, TheVolatileCacheHoldsWritesUntilAFlushOrFua)
{
	attach(",wc");
	EXPECT_EQ(rd(TestDisk::FEATURES) & (TestDisk::FEAT_WRITE_CACHE | TestDisk::FEAT_FUA),
		  TestDisk::FEAT_WRITE_CACHE | TestDisk::FEAT_FUA);
	fill(0, 0x11, 512);
	queue(TestDisk::OP_WRITE, 0, 1);
	queue(TestDisk::OP_READ, 0, 1, 8192);
	run(2 * TestDisk::LATENCY_TICKS);
	take();
	take();
	EXPECT_EQ(bus.ram(DATA + 8192, 1)[0], 0x11) << "reads see the cache";
	EXPECT_EQ(image()[0], 0) << "not in the image yet";
	EXPECT_EQ(disk->cached_sectors(), 1u);
	fill(0, 0x22, 512);
	queue(TestDisk::OP_WRITE, 1, 1, 0, TestDisk::FLAG_FUA);
	run(TestDisk::LATENCY_TICKS);
	take();
	EXPECT_EQ(image()[512], 0x22) << "FUA writes through";
	// The FUA write bypassed the cache; the one sector held is still sector 0.
	EXPECT_EQ(disk->cached_sectors(), 1u);
	queue(TestDisk::OP_FLUSH, 0, 0);
	run(TestDisk::LATENCY_TICKS);
	EXPECT_EQ(take().second, TestDisk::ST_OK);
	EXPECT_EQ(image()[0], 0x11) << "flushed";
	queue(TestDisk::OP_WRITE, 2, 1);
	queue(TestDisk::OP_WRITE, 3, 1);
	run(2 * TestDisk::LATENCY_TICKS);
	// Destruction without a flush is what triggers the note; sectors 2 and 3 are the two it
	// counts.
	disk.reset();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "consolesim: test disk: 2 sectors lost in the volatile cache");
	EXPECT_EQ(image()[2 * 512], 0) << "dropped";
}

TEST_F(Disk, FaultOptionsAndRefusals)
{
	// Ranges are half-open: bad=10+2 covers 10 and 11, which a read of 8 to 11 hits and one of 12
	// to 15 misses. 127 + 2 passes the 128-sector end, and sector 4 is not a multiple of the 8
	// sectors in a 4096-byte block.
	struct {
		const char *options;
		uint8_t op;
		uint64_t sector;
		uint32_t count;
		uint32_t status;
	} cases[] = {
	    {",bad=10+2", TestDisk::OP_READ, 8, 4, TestDisk::ST_IOERR},
	    {",bad=10+2", TestDisk::OP_READ, 12, 4, TestDisk::ST_OK},
	    {",ro", TestDisk::OP_WRITE, 0, 1, TestDisk::ST_WRITE_PROTECTED},
	    {",ro", TestDisk::OP_WRITE_ZEROES, 0, 1, TestDisk::ST_WRITE_PROTECTED},
	    {",ro", TestDisk::OP_READ, 0, 1, TestDisk::ST_OK},
	    {"", TestDisk::OP_DISCARD, 0, 8, TestDisk::ST_UNSUPPORTED},
	    {"", 7, 0, 1, TestDisk::ST_UNSUPPORTED},
	    {"", TestDisk::OP_READ, 127, 2, TestDisk::ST_IOERR},
	    {",lbs=4096", TestDisk::OP_READ, 4, 8, TestDisk::ST_IOERR},
	    {",lbs=4096", TestDisk::OP_READ, 8, 8, TestDisk::ST_OK},
	};
	for (auto &c : cases) {
		attach(c.options);
		// attach gave the new disk zeroed indexes, so the test's counters must restart with them.
		produced = consumed = 0;
		queue(c.op, c.sector, c.count);
		run(TestDisk::LATENCY_TICKS);
		EXPECT_EQ(take().second, c.status) << c.options << " op " << int(c.op);
	}
}

TEST_F(Disk, DiscardedAndZeroedSectorsReadAsZeroes)
{
	attach(",discard");
	fill(0, 0x77, 4096);
	queue(TestDisk::OP_WRITE, 0, 8);
	queue(TestDisk::OP_DISCARD, 0, 2);
	queue(TestDisk::OP_WRITE_ZEROES, 6, 2);
	queue(TestDisk::OP_READ, 0, 8, 8192);
	// Four commands need four latencies. Sectors 0-1 and 6-7 end up zero, which leaves 0x77 in
	// bytes 1024 to 3071.
	run(4 * TestDisk::LATENCY_TICKS);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(take().second, TestDisk::ST_OK);
	const uint8_t *p = bus.ram(DATA + 8192, 4096);
	EXPECT_EQ(p[0], 0);
	EXPECT_EQ(p[1023], 0);
	EXPECT_EQ(p[1024], 0x77);
	EXPECT_EQ(p[3071], 0x77);
	EXPECT_EQ(p[3072], 0);
}

TEST_F(Disk, TheFirstCommandOnTheLostSectorNeverCompletes)
{
	attach(",lost=20");
	// Sectors 16 to 23 include 20, so this one is dropped and the next takes completion slot 0.
	queue(TestDisk::OP_READ, 16, 8);
	uint32_t later = queue(TestDisk::OP_READ, 16, 8);
	run(2 * TestDisk::LATENCY_TICKS);
	EXPECT_EQ(rd(TestDisk::DONE_INDEX), 1u);
	EXPECT_EQ(take(), std::make_pair(later, TestDisk::ST_OK)) << "only the first is dropped";
	EXPECT_EQ(rd(TestDisk::DOORBELL), 2u) << "both were taken";
}

TEST(DiskOption, Parsing)
{
	TestDiskOptions o;
	EXPECT_EQ(parse_test_disk("a.img,lbs=4096,ro,wc,discard,bad=5+3,lost=0x10", o), "");
	EXPECT_EQ(o.image, "a.img");
	EXPECT_EQ(o.block_size, 4096u);
	EXPECT_TRUE(o.read_only && o.write_cache && o.discard);
	EXPECT_EQ(o.bad->first, 5u);
	EXPECT_EQ(o.bad->second, 3u);
	EXPECT_EQ(*o.lost, 16u);
	for (const char *bad : {",ro", "a.img,lbs=1024", "a.img,bad=5", "a.img,bad=5+0",
				"a.img,lost=x", "a.img,fast"}) {
		TestDiskOptions p;
		EXPECT_NE(parse_test_disk(bad, p), "") << bad;
	}
}

} // namespace
} // namespace sim
