// The physical address space: RAM banks and device mappings.
#include "bus.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace sim
{

// Resolves physical addresses to host memory or to device registers. RAM accesses go through
// ram(), which searches banks_, and device accesses through find(), which searches maps_; in both,
// the first range that holds the whole access wins. Banks own their host memory, while devices are
// held by plain pointer and must outlive their use here. Failed device accesses and external
// writes end in report_unbacked.
constexpr size_t LARGE_PAGE = size_t(2) << 20;

void UnmapRam::operator()(uint8_t *p) const
{
	munmap(p, length);
	if (fd >= 0)
		close(fd);
}

// On the host's large pages where the translated code cannot map its
// pages again anyway: a walk through a megabyte or more of guest data then
// does not miss in the host's TLB every few pages.
static RamBytes large_page_ram(size_t n)
{
	size_t length = (n + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
	// Mapped a large page over and trimmed to the boundary.
	void *m = mmap(nullptr, length + LARGE_PAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (m == MAP_FAILED)
		throw std::bad_alloc();
	// The extra large page leaves room to align. If m is 0x7f0000123000, at becomes
	// 0x7f0000200000; 0xdd000 bytes are unmapped before it and 0x123000 after the end.
	uintptr_t at = (uintptr_t(m) + LARGE_PAGE - 1) & ~uintptr_t(LARGE_PAGE - 1);
	if (at > uintptr_t(m))
		munmap(m, at - uintptr_t(m));
	uintptr_t end = at + length, mapped_end = uintptr_t(m) + length + LARGE_PAGE;
	if (mapped_end > end)
		munmap(reinterpret_cast<void *>(end), mapped_end - end);
	// Only advice: if the host refuses, the memory still works on ordinary pages.
	madvise(reinterpret_cast<void *>(at), length, MADV_HUGEPAGE);
	return RamBytes(reinterpret_cast<uint8_t *>(at), UnmapRam{length, -1});
}

RamBytes ram_bytes(size_t n, bool mappable)
{
	if (!mappable)
		return large_page_ram(n);
	size_t length = (n + 0xfff) & ~size_t(0xfff);
	int fd = memfd_create("guest ram", MFD_CLOEXEC);
	// A new memory file is empty, and touching a mapping beyond its end would raise SIGBUS, so it
	// gets its size first.
	if (fd >= 0 && ftruncate(fd, off_t(length)) != 0) {
		close(fd);
		fd = -1;
	}
	if (fd < 0)
		return large_page_ram(n);
	// Shared, so that further mappings of the same file see the same bytes; the deleter keeps fd
	// for them.
	void *m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (m == MAP_FAILED) {
		close(fd);
		throw std::bad_alloc();
	}
	return RamBytes(static_cast<uint8_t *>(m), UnmapRam{length, fd});
}

Bus::Bus() = default;

void Bus::add_ram(uint32_t base, uint32_t size, bool mappable)
{
	banks_.push_back(RamBank{base, size, ram_bytes(size, mappable)});
}

void Bus::map(uint32_t base, uint32_t size, Device *dev)
{
	maps_.push_back(Mapping{base, size, dev});
}

uint8_t *Bus::ram(uint32_t pa, uint32_t len)
{
	for (auto &b : banks_) {
		// The sum is taken in 64 bits, so an access near the top of the address space cannot wrap
		// around to a low address and match.
		if (pa >= b.base && uint64_t(pa) + len <= uint64_t(b.base) + b.size)
			return b.bytes.get() + (pa - b.base);
	}
	return nullptr;
}

int Bus::ram_file(const uint8_t *host, uint64_t &offset) const
{
	for (const auto &b : banks_) {
		const uint8_t *p = b.bytes.get();
		if (host >= p && host < p + b.size) {
			offset = uint64_t(host - p);
			return b.bytes.get_deleter().fd;
		}
	}
	return -1;
}

bool Bus::ram_mappable() const
{
	// A single bank without a memory file makes the answer false, as does having no banks.
	for (const auto &b : banks_)
		if (b.bytes.get_deleter().fd < 0)
			return false;
	return !banks_.empty();
}

const Bus::Mapping *Bus::find(uint32_t pa, unsigned size) const
{
	for (const auto &m : maps_) {
		if (pa >= m.base && uint64_t(pa) + size <= uint64_t(m.base) + m.size)
			return &m;
	}
	return nullptr;
}

void Bus::report_unbacked(uint32_t pa, unsigned size, bool write)
{
	unbacked_++;
	// Address and direction share one key, which needs 33 bits: a write at 0x0c002000 gives
	// 0x18004001. The size is left out, so accesses of different widths count as one.
	uint64_t key = uint64_t(pa) << 1 | (write ? 1 : 0);
	if (quiet_ || reported_.size() > UNBACKED_REPORTS ||
	    std::find(reported_.begin(), reported_.end(), key) != reported_.end())
		return;
	reported_.push_back(key);
	// The 65th distinct key is stored too, which prints this notice once and makes the check above
	// return from then on.
	if (reported_.size() > UNBACKED_REPORTS) {
		fprintf(stderr,
			"consolesim: more than %zu unbacked addresses: no further reports\n",
			UNBACKED_REPORTS);
		return;
	}
	fprintf(stderr, "consolesim: %u-byte %s of unbacked physical address 0x%08" PRIx32 "\n",
		size, write ? "write" : "read", pa);
}

bool Bus::mmio_read(uint32_t pa, unsigned size, uint32_t &value)
{
	const Mapping *m = find(pa, size);
	// The device sees an offset from its own base, and its refusal is treated like a missing
	// mapping.
	if (!m || !m->dev->read(pa - m->base, size, value)) {
		report_unbacked(pa, size, false);
		return false;
	}
	if (trace_mmio_)
		fprintf(stderr, "mmio: read%u  %08" PRIx32 " -> %08" PRIx32 " (%s)\n", size * 8, pa,
			value, m->dev->name());
	return true;
}

bool Bus::mmio_write(uint32_t pa, unsigned size, uint32_t value)
{
	const Mapping *m = find(pa, size);
	if (!m || !m->dev->write(pa - m->base, size, value)) {
		report_unbacked(pa, size, true);
		return false;
	}
	if (trace_mmio_)
		fprintf(stderr, "mmio: write%u %08" PRIx32 " <- %08" PRIx32 " (%s)\n", size * 8, pa,
			value, m->dev->name());
	return true;
}

void Bus::external_write(uint32_t pa, const void *src, uint32_t len)
{
	uint8_t *dst = ram(pa, len);
	if (!dst) {
		report_unbacked(pa, len, true);
		return;
	}
	// Copied before the callback, so that whoever is told of the write finds the new bytes in RAM.
	memcpy(dst, src, len);
	if (external_cb_)
		external_cb_(pa, len);
}

} // namespace sim
