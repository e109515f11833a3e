/*
 * Start-up options of the early memory blocks: named reservations
 * ("reserve_mem=size:align:name") and the size of the Movable zone
 * ("kernelcore=" and "movablecore=", a size, a percentage, or "mirror").
 */
#include <asm/page.h>
#include <norva/bug.h>
#include <norva/cmdline.h>
#include <norva/ctype.h>
#include <norva/errno.h>
#include <norva/kernel.h>
#include <norva/memblock.h>
#include <norva/mutex.h>
#include <norva/printk.h>
#include <norva/scanf.h>
#include <norva/string.h>

namespace
{

// Option handlers check and parse their text, then either record a result here or hand it on. A
// named reservation goes through syntax, alignment, name and duplicate checks before memory is
// allocated, and only then enters a fixed table that lookups scan by name; one mutex covers the
// table and its count throughout. The two zone options share one parser, which builds a request in
// pages or percent and passes it to movable_zone_request_set, while "mirror" only sets a flag. The
// reset function returns all of this to its starting state.
struct reserve_mem_entry {
	char name[RESERVE_MEM_NAME_SIZE];
	phys_addr_t start;
	phys_addr_t size;
};

DEFINE_MUTEX(reserve_mem_lock);
reserve_mem_entry reserve_mem_table[RESERVE_MEM_MAX_ENTRIES] GUARDED_BY(reserve_mem_lock);
// Only entries below this count are valid; a reset sets it to 0 and leaves the old entries in
// place.
unsigned reserve_mem_count GUARDED_BY(reserve_mem_lock);

int reserve_mem_fail(int err, const char *msg)
{
	_printk(KERN_ERR "%s", msg);
	return err;
}

bool name_well_formed(const char *name)
{
	size_t len = KLIBC(strlen)(name);
	// A length equal to the array size is refused too, since the terminating NUL needs a byte; the
	// later strscpy therefore never truncates a name.
	if (len == 0 || len >= RESERVE_MEM_NAME_SIZE)
		return false;
	for (const char *p = name; *p; p++)
		if (!KLIBC(isspace)(*p))
			return true;
	return false;
}

bool name_in_table(const char *name) REQUIRES(reserve_mem_lock)
{
	for (unsigned i = 0; i < reserve_mem_count; i++)
		if (!KLIBC(strcmp)(reserve_mem_table[i].name, name))
			return true;
	return false;
}

int zone_size_parse(const char *value, bool kernelcore)
{
	if (!value)
		return -EINVAL;
	char *end;
	unsigned long long n = memparse(value, &end);
	zone_size_request req = {};
	// For "50%", memparse stops at the percent sign, and the digits are read again as plain
	// decimal, giving 50.
	if (*end == '%') {
		/* memparse took the digits as bytes; a percentage has no suffix. */
		char *digits_end;
		unsigned long long pct = simple_strtoull(value, &digits_end, 10);
		WARN_ON(pct > 100);
		// Values over 100 warn and are clamped, so "150%" is stored as 100.
		req.percent = unsigned(min(pct, 100ULL));
		req.is_percent = true;
	} else {
		// The shift rounds down to whole pages: with 4096-byte pages, "32M" becomes 8192.
		req.pages = unsigned(n >> PAGE_SHIFT);
	}
	req.given = true;
	movable_zone_request_set(kernelcore, req);
	return 0;
}

} // namespace

extern "C" {

int reserve_mem_option(const char *value)
{
	mutex_lock(&reserve_mem_lock);
	// The lambda lets each check return early while the single unlock below still runs.
	int ret = [&]() REQUIRES(reserve_mem_lock) -> int {
		if (reserve_mem_count >= RESERVE_MEM_MAX_ENTRIES)
			return reserve_mem_fail(-EBUSY,
						"reserve_mem: no more room for reserved memory\n");
		if (!value)
			return reserve_mem_fail(-EINVAL,
						"reserve_mem: empty or malformed parameter\n");
		char *p;
		phys_addr_t size = phys_addr_t(memparse(value, &p));
		if (*p != ':')
			return reserve_mem_fail(-EINVAL,
						"reserve_mem: empty or malformed parameter\n");
		phys_addr_t align = phys_addr_t(memparse(p + 1, &p));
		if (*p != ':')
			return reserve_mem_fail(-EINVAL,
						"reserve_mem: empty or malformed parameter\n");
		// An align of 0 passes the mask test and becomes one page below; a size of 0 is refused.
		if (!size || (size & (PAGE_SIZE - 1)) || (align & (PAGE_SIZE - 1)))
			return reserve_mem_fail(
			    -EINVAL,
			    "reserve_mem: size and align must be multiples of the page size\n");
		if (!align)
			align = PAGE_SIZE;
		const char *name = p + 1;
		if (!name_well_formed(name))
			return reserve_mem_fail(-EINVAL,
						"reserve_mem: empty or malformed parameter\n");
		// Tested before allocating, so a refused duplicate leaves no reservation behind.
		if (name_in_table(name)) {
			_printk(KERN_ERR "reserve_mem: name \"%s\" was already used\n", name);
			return -EBUSY;
		}
		phys_addr_t start = memblock_phys_alloc_range(size, align, 0, ALLOC_LIMIT_ANYWHERE);
		if (!start)
			return reserve_mem_fail(-ENOMEM,
						"reserve_mem: memblock allocation failed\n");
		// The slot is claimed only after the allocation succeeded, so failures don't use up table
		// space.
		reserve_mem_entry &e = reserve_mem_table[reserve_mem_count++];
		(void)strscpy(e.name, name);
		e.start = start;
		e.size = size;
		return 0;
	}();
	mutex_unlock(&reserve_mem_lock);
	return ret;
}

bool reserve_mem_lookup(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	bool found = false;
	mutex_lock(&reserve_mem_lock);
	// Names are unique in the table, so the first match is the only one; without a match the
	// outputs stay untouched.
	for (unsigned i = 0; i < reserve_mem_count && !found; i++) {
		if (KLIBC(strcmp)(reserve_mem_table[i].name, name))
			continue;
		*start = reserve_mem_table[i].start;
		*size = reserve_mem_table[i].size;
		found = true;
	}
	mutex_unlock(&reserve_mem_lock);
	return found;
}

void reserve_mem_reset(void)
{
	mutex_lock(&reserve_mem_lock);
	reserve_mem_count = 0;
	mutex_unlock(&reserve_mem_lock);
	movable_zone_request_set(true, {});
	movable_zone_request_set(false, {});
	memblock_mirror_kernel = false;
}

int kernelcore_option(const char *value)
{
	// A null value skips the comparison and gets -EINVAL from the parser.
	if (value && !KLIBC(strcmp)(value, "mirror")) {
		memblock_mirror_kernel = true;
		return 0;
	}
	return zone_size_parse(value, true);
}

int movablecore_option(const char *value)
{
	return zone_size_parse(value, false);
}

} // extern "C"
