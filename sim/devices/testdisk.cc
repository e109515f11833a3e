// The test disk: command and completion rings in guest memory, an image
// file behind them, and an optional volatile write cache.
#include "testdisk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim
{

namespace
{

// Turns doorbell writes into timed disk commands. ring_doorbell copies slots out of guest memory
// and schedules finish on the clock; finish runs execute, which checks the command and hands reads
// and writes to transfer, then posts the completion and updates the interrupt. Sector access
// passes through read_sector and write_sector, which hide the volatile cache. open must succeed
// before commands run, and epoch_ ties scheduled work to the ring setup it was queued under.
uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

// Takes the whole string or fails: signs are refused because strtoull would wrap -1 to a huge
// value, errno catches overflow and *end trailing text. Base 0 reads 0x10 as 16 and 010 as 8.
bool parse_number(const std::string &s, uint64_t &v)
{
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	char *end;
	errno = 0;
	unsigned long long n = strtoull(s.c_str(), &end, 0);
	if (errno || *end)
		return false;
	v = n;
	return true;
}

constexpr uint32_t SECTOR = 512;

} // namespace

std::string parse_test_disk(const std::string &arg, TestDiskOptions &o)
{
	size_t comma = arg.find(',');
	o.image = arg.substr(0, comma);
	if (o.image.empty())
		return "--disk: no image file";
	while (comma != std::string::npos) {
		// For "a.img,ro,wc" comma is 5 and next is 8, so opt is "ro"; a trailing comma yields an
		// empty option, which is refused as unknown.
		size_t next = arg.find(',', comma + 1);
		std::string opt = arg.substr(
		    comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
		comma = next;
		uint64_t n, m;
		if (opt == "ro") {
			o.read_only = true;
		} else if (opt == "wc") {
			o.write_cache = true;
		} else if (opt == "discard") {
			o.discard = true;
		} else if (opt == "lbs=512" || opt == "lbs=4096") {
			o.block_size = opt == "lbs=512" ? 512 : 4096;
		} else if (opt.compare(0, 4, "bad=") == 0) {
			size_t plus = opt.find('+');
			if (plus == std::string::npos ||
			    !parse_number(opt.substr(4, plus - 4), n) ||
			    !parse_number(opt.substr(plus + 1), m) || !m)
				return "--disk: expected bad=SECTOR+COUNT, got " + opt;
			o.bad = std::make_pair(n, m);
		} else if (opt.compare(0, 5, "lost=") == 0) {
			if (!parse_number(opt.substr(5), n))
				return "--disk: expected lost=SECTOR, got " + opt;
			o.lost = n;
		} else {
			return "--disk: unknown option " + opt +
			       " (lbs=512|4096, ro, wc, discard, bad=SECTOR+COUNT, lost=SECTOR)";
		}
	}
	return "";
}

TestDisk::TestDisk(Bus &bus, Clock &clock, Reporter &rep, IrqLine irq, TestDiskOptions opts)
    : bus_(bus), clock_(clock), rep_(rep), irq_(irq), opts_(std::move(opts))
{
}

TestDisk::~TestDisk()
{
	if (!cache_.empty())
		rep_.note(
		    strprintf("test disk: %zu sectors lost in the volatile cache", cache_.size()));
	if (file_)
		fclose(file_);
}

std::string TestDisk::open()
{
	// r+b neither creates nor truncates the image. On a later error file_ stays open for the
	// destructor to close.
	file_ = fopen(opts_.image.c_str(), "r+b");
	if (!file_)
		return opts_.image + ": " + strerror(errno);
	if (fseeko(file_, 0, SEEK_END) != 0)
		return opts_.image + ": " + strerror(errno);
	off_t size = ftello(file_);
	if (size <= 0 || size % opts_.block_size)
		return opts_.image + ": its size is not a non-zero multiple of the block size " +
		       std::to_string(opts_.block_size);
	capacity_ = uint64_t(size) / SECTOR;
	return "";
}

void TestDisk::power_on_reset()
{
	cmd_ring_ = done_ring_ = 0;
	done_ = ack_ = queued_ = 0;
	// Without this, new commands would wait behind ones that the epoch change cancels.
	busy_until_ = 0;
	epoch_++;
	update_irq();
}

bool TestDisk::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case ID:
		value = ID_VALUE;
		return true;
	case CAPACITY_HI:
		value = uint32_t(capacity_ >> 32);
		return true;
	case CAPACITY_LO:
		value = uint32_t(capacity_);
		return true;
	case BLOCK_SIZE:
		value = opts_.block_size;
		return true;
	case FEATURES:
		value = FEAT_WRITE_ZEROES | (opts_.read_only ? FEAT_READ_ONLY : 0) |
			(opts_.write_cache ? FEAT_WRITE_CACHE | FEAT_FUA : 0) |
			(opts_.discard ? FEAT_DISCARD : 0);
		return true;
	case MAX_SECTORS:
		value = MAX_CMD_SECTORS;
		return true;
	case MAX_SEGMENTS:
		value = MAX_CMD_SEGMENTS;
		return true;
	case LATENCY:
		value = uint32_t(LATENCY_TICKS);
		return true;
	case CMD_RING:
		value = cmd_ring_;
		return true;
	case DONE_RING:
		value = done_ring_;
		return true;
	case DOORBELL:
		value = queued_;
		return true;
	case DONE_INDEX:
		value = done_;
		return true;
	case ACK:
		value = ack_;
		return true;
	}
	return false;
}

bool TestDisk::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case CMD_RING:
	case DONE_RING:
		(offset == CMD_RING ? cmd_ring_ : done_ring_) = value;
		// Either ring address restarts the indexes, so a driver sets both before its first
		// doorbell; commands already scheduled are cancelled by the new epoch.
		done_ = ack_ = queued_ = 0;
		epoch_++;
		update_irq();
		return true;
	case DOORBELL:
		ring_doorbell(value);
		return true;
	case ACK:
		ack_ = value;
		update_irq();
		return true;
	}
	return false;
}

void TestDisk::ring_doorbell(uint32_t producer)
{
	// Unsigned subtraction keeps this right across index wrap: done_ 0xfffffff0 and producer 0x10
	// differ by 32, which still fits.
	if (producer - done_ > SLOTS) {
		rep_.once("disk-overrun", "test disk: doorbell beyond the 32 free command slots");
		return;
	}
	for (; queued_ != producer; queued_++) {
		const uint8_t *p = bus_.ram(cmd_ring_ + (queued_ % SLOTS) * CMD_BYTES, CMD_BYTES);
		if (!p) {
			rep_.once("disk-ring", "test disk: the command ring is not in RAM");
			return;
		}
		Command c = {p[0],
			     p[1],
			     uint16_t(p[2] << 8 | p[3]),
			     be32(p + 4),
			     uint64_t(be32(p + 8)) << 32 | be32(p + 12),
			     be32(p + 16),
			     be32(p + 20)};
		// Two commands rung at tick 0 end at 3000 and 6000; one rung at 10000 on an idle disk ends
		// at 13000.
		busy_until_ = std::max(busy_until_, clock_.now()) + LATENCY_TICKS;
		uint64_t epoch = epoch_;
		clock_.schedule(busy_until_ - clock_.now(), [this, c, epoch] {
			if (epoch == epoch_)
				finish(c);
		});
	}
}

void TestDisk::finish(const Command &c)
{
	bool covers =
	    c.count && opts_.lost && *opts_.lost >= c.sector && *opts_.lost < c.sector + c.count;
	// A dropped command moves no data and takes no completion slot, so done_ stays behind queued_
	// until the indexes are reset.
	if (covers && !lost_done_) {
		lost_done_ = true;
		return;
	}
	uint32_t status = execute(c);
	fflush(file_); // what reached the image is in the file
	uint8_t done[DONE_BYTES];
	put_be32(done, c.tag);
	put_be32(done + 4, status);
	if (!bus_.ram(done_ring_ + (done_ % SLOTS) * DONE_BYTES, DONE_BYTES)) {
		rep_.once("disk-done", "test disk: the completion ring is not in RAM");
		return;
	}
	// The slot is written before done_ advances and the line is updated, so a guest that sees the
	// new index finds its completion there.
	bus_.external_write(done_ring_ + (done_ % SLOTS) * DONE_BYTES, done, DONE_BYTES);
	done_++;
	update_irq();
}

uint32_t TestDisk::execute(const Command &c)
{
	bool moves =
	    c.op == OP_READ || c.op == OP_WRITE || c.op == OP_DISCARD || c.op == OP_WRITE_ZEROES;
	if (!moves && c.op != OP_FLUSH)
		return ST_UNSUPPORTED;
	// Support is tested before write protection: a discard on a read-only disk without the discard
	// option ends with 2, not 3. Flush leaves before the range checks, so its sector and count are
	// ignored.
	if (c.op == OP_DISCARD && !opts_.discard)
		return ST_UNSUPPORTED;
	if (c.op != OP_READ && c.op != OP_FLUSH && opts_.read_only)
		return ST_WRITE_PROTECTED;
	if (c.op == OP_FLUSH)
		return flush_cache() ? ST_OK : ST_IOERR;
	uint32_t per_block = opts_.block_size / SECTOR;
	// Subtracting from capacity_ avoids an overflow in sector + count. per_block is 1 or 8, a
	// power of two, so one OR tests both values: with 8, sector 4 and count 8 give 12, and 12 % 8
	// is 4, an error.
	if (c.sector >= capacity_ || c.count > capacity_ - c.sector ||
	    (c.sector | c.count) % per_block)
		return ST_IOERR;
	if (opts_.bad && c.sector < opts_.bad->first + opts_.bad->second &&
	    opts_.bad->first < c.sector + c.count)
		return ST_IOERR;
	if (c.op == OP_READ || c.op == OP_WRITE)
		return transfer(c, c.op == OP_WRITE);
	uint8_t zero[SECTOR] = {};
	for (uint64_t s = c.sector; s < c.sector + c.count; s++)
		write_sector(s, zero, false);
	return ST_OK;
}

uint32_t TestDisk::transfer(const Command &c, bool to_disk)
{
	if (c.count > MAX_CMD_SECTORS || c.pairs > MAX_CMD_SEGMENTS)
		return ST_IOERR;
	const uint8_t *list = bus_.ram(c.list, uint32_t(c.pairs) * 8);
	if (!list && c.pairs)
		return ST_IOERR;
	// A 64-bit sum keeps large pair lengths from wrapping round to the expected size.
	uint64_t total = 0;
	for (unsigned i = 0; i < c.pairs; i++)
		total += be32(list + i * 8 + 4);
	if (total != uint64_t(c.count) * SECTOR)
		return ST_IOERR;
	std::vector<uint8_t> buf(total);
	if (!to_disk)
		for (uint32_t k = 0; k < c.count; k++)
			read_sector(c.sector + k, buf.data() + k * SECTOR);
	size_t at = 0;
	for (unsigned i = 0; i < c.pairs; i++) {
		uint32_t addr = be32(list + i * 8), len = be32(list + i * 8 + 4);
		// A write gathers all its segments before touching a sector, so a bad address leaves the
		// disk unchanged; a read that meets one has already filled the earlier segments.
		if (to_disk) {
			const uint8_t *src = bus_.ram(addr, len);
			if (!src && len)
				return ST_IOERR;
			memcpy(buf.data() + at, src, len);
		} else {
			if (!bus_.ram(addr, len) && len)
				return ST_IOERR;
			bus_.external_write(addr, buf.data() + at, len);
		}
		at += len;
	}
	if (to_disk)
		for (uint32_t k = 0; k < c.count; k++)
			write_sector(c.sector + k, buf.data() + k * SECTOR, c.flags & FLAG_FUA);
	return ST_OK;
}

void TestDisk::read_sector(uint64_t s, uint8_t *out)
{
	auto it = cache_.find(s);
	if (it != cache_.end()) {
		memcpy(out, it->second.data(), SECTOR);
		return;
	}
	if (fseeko(file_, off_t(s * SECTOR), SEEK_SET) != 0 ||
	    fread(out, 1, SECTOR, file_) != SECTOR)
		memset(out, 0, SECTOR);
}

void TestDisk::write_sector(uint64_t s, const uint8_t *in, bool through)
{
	if (opts_.write_cache && !through) {
		cache_[s].assign(in, in + SECTOR);
		return;
	}
	// An older cached copy must go, or reads would return it and the next flush would put it over
	// this newer data.
	cache_.erase(s);
	if (fseeko(file_, off_t(s * SECTOR), SEEK_SET) != 0 ||
	    fwrite(in, 1, SECTOR, file_) != SECTOR)
		rep_.once("disk-write", "test disk: writing the image failed");
}

bool TestDisk::flush_cache()
{
	std::map<uint64_t, std::vector<uint8_t>> held;
	// write_sector erases from cache_, so the sectors move to held first; looping over cache_
	// itself would invalidate the iterator.
	held.swap(cache_);
	for (auto &[s, data] : held)
		write_sector(s, data.data(), true);
	return fflush(file_) == 0;
}

} // namespace sim
