// The console's physical address space as the simulated processor sees it:
// RAM banks reached directly, and device register blocks reached through
// the small uniform Device interface. Everything else is unbacked: an access
// there is reported and the processor takes a machine check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace sim
{

// A device register block. It claims one or more physical ranges on the bus
// and answers 8-, 16- and 32-bit reads and writes at offsets into them.
// A device that does not answer an access of some size returns false, and
// the access is treated like an unbacked one.
class Device
{
public:
	virtual ~Device() = default;
	virtual const char *name() const = 0;
	virtual bool read(uint32_t offset, unsigned size, uint32_t &value) = 0;
	virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

// Memory the host hands out zeroed and untouched (calloc of a large size
// maps fresh pages): a large table costs nothing until its pages are used.
struct FreeMemory {
	void operator()(void *p) const { std::free(p); }
};
template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeMemory>;
template <class T>
ZeroedArray<T> zeroed_array(size_t n)
{
	void *p = std::calloc(n, sizeof(T));
	if (!p)
		throw std::bad_alloc();
	return ZeroedArray<T>(static_cast<T *>(p));
}

// A RAM bank's host memory, mapped fresh (zeroed, and costing nothing
// until the guest uses its pages): a memory file, so that the translated
// code can map its pages again at the addresses the guest sees them
// (Core's data windows), or where that is not wanted (or the host has no
// memory files) on the host's large pages.
struct UnmapRam {
	size_t length;
	int fd;
	void operator()(uint8_t *p) const;
};
using RamBytes = std::unique_ptr<uint8_t[], UnmapRam>;
RamBytes ram_bytes(size_t n, bool mappable);

struct RamBank {
	uint32_t base;
	uint32_t size;
	RamBytes bytes;
};

class Bus
{
public:
	Bus();

	// Adds a RAM bank (MEM1 and MEM2 on the console); `mappable` as
	// ram_bytes() has it.
	void add_ram(uint32_t base, uint32_t size, bool mappable = true);
	// Maps a device at [base, base + size); the device sees offsets from base.
	// One device may be mapped at several ranges (a mirror).
	void map(uint32_t base, uint32_t size, Device *dev);

	// Host pointer to RAM at a physical address when `len` bytes from it are
	// all RAM of one bank, else nullptr.
	uint8_t *ram(uint32_t pa, uint32_t len = 1);
	// The memory file and its offset behind a host pointer into RAM (of
	// a page that ram() gave), else fd -1.
	int ram_file(const uint8_t *host, uint64_t &offset) const;
	bool ram_mappable() const;

	// Device access; false when nothing answers (the caller raises a machine
	// check and the bus has reported the access once).
	bool mmio_read(uint32_t pa, unsigned size, uint32_t &value);
	bool mmio_write(uint32_t pa, unsigned size, uint32_t value);

	// Writes to RAM by something other than the processor (the loader, a
	// device's DMA) go through here, so that the processor drops decoded
	// instructions of the lines written.
	void external_write(uint32_t pa, const void *src, uint32_t len);
	void on_external_write(std::function<void(uint32_t pa, uint32_t len)> cb)
	{
		external_cb_ = cb;
	}

	// Unbacked accesses are reported on stderr once per address and
	// direction unless quiet, for the first UNBACKED_REPORTS distinct ones;
	// one more line says that later ones go unreported (a runaway guest
	// would otherwise grow the log and the list of reported addresses
	// without bound). unbacked_count() counts them all.
	static constexpr size_t UNBACKED_REPORTS = 64;
	void set_quiet(bool quiet) { quiet_ = quiet; }
	void set_trace_mmio(bool trace) { trace_mmio_ = trace; }
	uint64_t unbacked_count() const { return unbacked_; }

private:
	struct Mapping {
		uint32_t base, size;
		Device *dev;
	};
	const Mapping *find(uint32_t pa, unsigned size) const;
	void report_unbacked(uint32_t pa, unsigned size, bool write);

	std::vector<RamBank> banks_;
	std::vector<Mapping> maps_;
	std::function<void(uint32_t, uint32_t)> external_cb_;
	std::vector<uint64_t> reported_;
	uint64_t unbacked_ = 0;
	bool quiet_ = false;
	bool trace_mmio_ = false;
};

} // namespace sim
