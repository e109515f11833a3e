// The test disk: a block device that exists only in the simulator, backed
// by an image file, so that the block layer has a disk to run on. It is no
// console device; disk n (0-3) answers at physical 0x0D7F0000 + n * 0x100
// and drives Dodavaziv interrupt line 24 + n, which the console's own
// devices do not use.
//
// Registers (32-bit, big-endian, aligned 32-bit accesses only):
//   +0x00 ID           0x4E44534B ("NDSK")
//   +0x04 CAPACITY_HI  capacity in 512-byte sectors (from the image's size),
//   +0x08 CAPACITY_LO    high and low word
//   +0x0C BLOCK_SIZE   logical block size in bytes (512 or 4096)
//   +0x10 FEATURES     bit 0 read-only, 1 volatile write cache, 2 FUA,
//                      3 discard, 4 write zeroes
//   +0x14 MAX_SECTORS  the largest command in 512-byte sectors
//   +0x18 MAX_SEGMENTS the most address/length pairs of one command
//   +0x1C LATENCY      time-base ticks from a command's start to its end
//   +0x20 CMD_RING     guest physical address of the command ring
//   +0x24 DONE_RING    guest physical address of the completion ring
//   +0x28 DOORBELL     write: the new command producer index; read: the
//                      index of the next command the disk will take
//   +0x2C DONE_INDEX   read: the completion producer index
//   +0x30 ACK          write: the completion consumer index; read: it back
// Both rings have 32 slots and free-running 32-bit indexes (slot = index
// % 32); writing the ring addresses resets all three indexes to 0.
//
// A command slot (32 bytes, big-endian):
//   +0  u8  operation: 0 read, 1 write, 2 flush, 3 discard, 4 write zeroes
//   +1  u8  flags: bit 0 FUA (the write reaches the image before it ends)
//   +2  u16 number of address/length pairs
//   +4  u32 sector count
//   +8  u64 first sector (512-byte sectors)
//   +16 u32 guest physical address of the pairs: {u32 address, u32 length}
//   +20 u32 tag, copied into the completion
//   +24 8 bytes reserved
// A completion slot (8 bytes): u32 tag, u32 status: 0 ok, 1 I/O error,
// 2 unsupported, 3 write-protected.
//
// Commands complete in order, each LATENCY ticks after the later of its
// doorbell and the previous command's end; data moves by DMA at the end.
// The interrupt line stays raised while DONE_INDEX differs from ACK.
// Writes go to the image file; discarded and zeroed sectors read as
// zeroes. Options of `--disk IMAGE[,lbs=512|4096][,ro][,wc][,discard]
// [,bad=SECTOR+COUNT][,lost=SECTOR]`:
//   lbs      the logical block size; commands not aligned to it fail
//   ro       writes, discards and zeroing end write-protected
//   wc       a volatile write cache: writes stay in it (reads see them)
//            until a flush or a FUA write; what it still holds at exit is
//            lost, and stderr says "test disk: N sectors lost in the
//            volatile cache"
//   discard  discard is supported (else it ends unsupported)
//   bad      commands touching these sectors end with an I/O error
//   lost     the first command covering this sector is dropped: it is
//            never completed
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "irq.h"
#include "machine/bus.h"
#include "machine/clock.h"
#include "regblock.h"
#include "report.h"

namespace sim
{

struct TestDiskOptions {
	std::string image;
	uint32_t block_size = 512;
	bool read_only = false, write_cache = false, discard = false;
	std::optional<std::pair<uint64_t, uint64_t>> bad; // first sector, count
	std::optional<uint64_t> lost;
};

// Parses "IMAGE[,option...]"; returns an empty string or the error.
std::string parse_test_disk(const std::string &arg, TestDiskOptions &o);

class TestDisk final : public RegBlock32
{
public:
	static constexpr uint32_t BASE = 0x0d7f0000, STRIDE = 0x100, SIZE = 0x100;
	static constexpr unsigned MAX_DISKS = 4, FIRST_LINE = 24;
	static constexpr uint32_t ID_VALUE = 0x4e44534b;
	static constexpr uint32_t ID = 0x00, CAPACITY_HI = 0x04, CAPACITY_LO = 0x08,
				  BLOCK_SIZE = 0x0c, FEATURES = 0x10, MAX_SECTORS = 0x14,
				  MAX_SEGMENTS = 0x18, LATENCY = 0x1c, CMD_RING = 0x20,
				  DONE_RING = 0x24, DOORBELL = 0x28, DONE_INDEX = 0x2c, ACK = 0x30;
	static constexpr uint32_t FEAT_READ_ONLY = 0x1, FEAT_WRITE_CACHE = 0x2, FEAT_FUA = 0x4,
				  FEAT_DISCARD = 0x8, FEAT_WRITE_ZEROES = 0x10;
	static constexpr uint8_t OP_READ = 0, OP_WRITE = 1, OP_FLUSH = 2, OP_DISCARD = 3,
				 OP_WRITE_ZEROES = 4, FLAG_FUA = 1;
	static constexpr uint32_t ST_OK = 0, ST_IOERR = 1, ST_UNSUPPORTED = 2,
				  ST_WRITE_PROTECTED = 3;
	static constexpr unsigned SLOTS = 32, CMD_BYTES = 32, DONE_BYTES = 8;
	static constexpr uint32_t MAX_CMD_SECTORS = 256, MAX_CMD_SEGMENTS = 32;
	static constexpr uint64_t LATENCY_TICKS = 3000;

	TestDisk(Bus &bus, Clock &clock, Reporter &rep, IrqLine irq, TestDiskOptions opts);
	~TestDisk() override;
	const char *name() const override { return "test-disk"; }

	// Opens the image; an empty string or the error.
	std::string open();
	// Registers and rings as at power-on; the image and the cache stay.
	void power_on_reset();
	// Sectors held in the volatile cache and not yet in the image.
	size_t cached_sectors() const { return cache_.size(); }
	uint64_t capacity() const { return capacity_; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	struct Command {
		uint8_t op, flags;
		uint16_t pairs;
		uint32_t count;
		uint64_t sector;
		uint32_t list, tag;
	};

	void ring_doorbell(uint32_t producer);
	void finish(const Command &c);
	uint32_t execute(const Command &c);
	uint32_t transfer(const Command &c, bool to_disk);
	void read_sector(uint64_t s, uint8_t *out);
	void write_sector(uint64_t s, const uint8_t *in, bool through);
	bool flush_cache();
	void update_irq() { irq_.set(done_ != ack_); }

	Bus &bus_;
	Clock &clock_;
	Reporter &rep_;
	IrqLine irq_;
	TestDiskOptions opts_;
	FILE *file_ = nullptr;
	uint64_t capacity_ = 0;
	std::map<uint64_t, std::vector<uint8_t>> cache_;
	uint32_t cmd_ring_ = 0, done_ring_ = 0;
	uint32_t done_ = 0, ack_ = 0, queued_ = 0;
	uint64_t busy_until_ = 0;
	bool lost_done_ = false;
	uint64_t epoch_ = 0; // commands queued before a reset end nowhere
};

} // namespace sim
