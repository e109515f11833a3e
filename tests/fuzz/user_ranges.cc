/* Host memory behind the user ranges a loader maps (user_ranges.h). */
#include "user_ranges.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <asm/host_user_memory.h>

namespace
{

constexpr uintptr_t STACK_AREA = 16u << 20;
/* The hosted fault map holds 32 ranges: the guard and a few per program. */
constexpr unsigned FAULTS_MAX = 24;

struct host_range {
	uintptr_t start;
	size_t len;
};
std::vector<host_range> backed;
unsigned faults;

/* Fresh host memory at [start, end), else a fault there. */
bool back_gap(uintptr_t start, uintptr_t end)
{
	if (start >= end)
		return true;
	void *want = reinterpret_cast<void *>(start);
	size_t len = end - start;
	void *p = mmap(want, len, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
	if (p == want) {
		backed.push_back({start, len});
		return true;
	}
	if (p != MAP_FAILED)
		munmap(p, len);
	if (faults == FAULTS_MAX)
		return false;
	faults++;
	host_user_fault_add(want, len);
	return true;
}

} // namespace

void user_ranges_start(void)
{
	(void)host_user_space_enter();
	void *want = reinterpret_cast<void *>(host_user_space_end - STACK_AREA);
	size_t len = STACK_AREA - host_user_space_size;
	if (mmap(want, len, PROT_READ | PROT_WRITE,
		 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0) != want)
		abort();
}

/* What earlier mappings of this program backed stays; the gaps get their own. */
bool back_user_range(uintptr_t addr, uintptr_t len)
{
	uintptr_t end = addr + len < addr ? UINTPTR_MAX : addr + len;
	if (addr >= host_user_space_end - STACK_AREA && end <= host_user_space_end)
		return true;
	std::vector<host_range> inside;
	for (const host_range &r : backed)
		if (r.start < end && addr < r.start + r.len)
			inside.push_back(r);
	std::sort(inside.begin(), inside.end(),
		  [](const host_range &a, const host_range &b) { return a.start < b.start; });
	uintptr_t at = addr;
	for (const host_range &r : inside) {
		if (!back_gap(at, r.start))
			return false;
		at = std::max(at, r.start + r.len);
	}
	return back_gap(at, end);
}

void user_ranges_reset(void)
{
	for (const host_range &r : backed)
		munmap(reinterpret_cast<void *>(r.start), r.len);
	backed.clear();
	faults = 0;
	(void)host_user_space_enter();
}
