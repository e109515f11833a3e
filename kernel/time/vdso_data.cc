/*
 * The vDSO data store and the time page's update: after every timekeeping
 * update both clock records are rewritten between two increments of their
 * sequence counts, so that a reader that saw an odd or changed count
 * retries. The counter fields and the counter-derived base times are only
 * written while the clock source can be read from user space (mode not 0).
 * Until start-up moves it into four allocated pages, the store is the
 * build-time image itself.
 */
#include <norva/byteorder.h>
#include <norva/gfp.h>
#include <norva/hrtimer.h>
#include <norva/ktime.h>
#include <norva/mm.h>
#include <norva/panic.h>
#include <norva/time64.h>
#include <norva/vdso_datapage.h>

extern "C" {
alignas(VDSO_PAGE_SIZE) u8 vdso_data_store[VDSO_DATA_PAGES * VDSO_PAGE_SIZE];
constinit u8 *vdso_data_pages = vdso_data_store;
}

namespace
{

u8 *time_page(void)
{
	return vdso_data_pages + VDSO_TIME_PAGE * VDSO_PAGE_SIZE;
}

u8 *record(unsigned n)
{
	return time_page() + n * VDSO_CLOCK_RECORD;
}

void put32(u8 *at, u32 v)
{
	be32 w = cpu_to_be32(v);
	__builtin_memcpy(at, &w, 4);
}

void put64(u8 *at, u64 v)
{
	be64 w = cpu_to_be64(v);
	__builtin_memcpy(at, &w, 8);
}

u32 get32(const u8 *at)
{
	be32 w;
	__builtin_memcpy(&w, at, 4);
	return be32_to_cpu(w);
}

void put_base(u8 *rec, unsigned clock_id, u64 sec, u64 nsec)
{
	u8 *at = rec + VDSO_REC_BASES + clock_id * 16;
	put64(at, sec);
	put64(at + 8, nsec);
}

void put_counter(u8 *rec, const vdso_counter_reading *r)
{
	put64(rec + VDSO_REC_CYCLE, r->cycle_last);
	put64(rec + VDSO_REC_MASK, r->mask);
	put32(rec + VDSO_REC_MULT, r->mult);
	put32(rec + VDSO_REC_SHIFT, r->shift);
}

void bump_sequences(void)
{
	const unsigned records[] = {VDSO_CLOCK_HRES, VDSO_CLOCK_RAW};
	for (unsigned n : records) {
		u8 *seq = record(n) + VDSO_REC_SEQ;
		put32(seq, get32(seq) + 1);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
}

/* Carries whole seconds out of a shifted nanosecond count. */
void normalise_shifted(u64 *sec, u64 *nsec, u32 shift)
{
	u64 second = u64(NSEC_PER_SEC) << shift;
	while (*nsec >= second) {
		*nsec -= second;
		++*sec;
	}
}

} // namespace

extern "C" {

void vdso_update_clock_data(const vdso_clock_input *in)
{
	u8 *hres = record(VDSO_CLOCK_HRES), *raw = record(VDSO_CLOCK_RAW);
	bump_sequences();
	put32(hres + VDSO_REC_MODE, u32(in->clock_mode));
	put32(raw + VDSO_REC_MODE, u32(in->clock_mode));

	put_base(hres, CLOCK_REALTIME, in->wall_sec, in->mono.shifted_nsec);
	put_base(hres, 5, in->wall_sec, in->coarse_nsec); /* coarse realtime */
	u64 sec = in->wall_sec + u64(in->wall_to_monotonic.tv_sec);
	u64 nsec = u64(in->coarse_nsec) + u64(in->wall_to_monotonic.tv_nsec);
	normalise_shifted(&sec, &nsec, 0);
	put_base(hres, 6, sec, nsec); /* coarse monotonic */
	put32(time_page() + VDSO_HRES_RESOLUTION, hrtimer_resolution);

	if (in->clock_mode) {
		u32 shift = in->mono.shift;
		put_counter(hres, &in->mono);
		u64 msec = in->wall_sec + u64(in->wall_to_monotonic.tv_sec);
		u64 mnsec = in->mono.shifted_nsec + (u64(in->wall_to_monotonic.tv_nsec) << shift);
		normalise_shifted(&msec, &mnsec, shift);
		put_base(hres, CLOCK_MONOTONIC, msec, mnsec);
		u64 bsec = msec + u64(in->monotonic_to_boot.tv_sec);
		u64 bnsec = mnsec + (u64(in->monotonic_to_boot.tv_nsec) << shift);
		normalise_shifted(&bsec, &bnsec, shift);
		put_base(hres, CLOCK_BOOTTIME, bsec, bnsec);
		put_base(hres, CLOCK_TAI, in->wall_sec + u64(s64(in->tai_offset)),
			 in->mono.shifted_nsec);
		put_counter(raw, &in->raw);
		put_base(raw, 4, in->raw_sec, in->raw.shifted_nsec); /* raw monotonic */
	}
	bump_sequences();
}

void vdso_update_timezone(void)
{
	put32(time_page() + VDSO_TZ_MINUTESWEST, u32(kernel_timezone.minutes_west));
	put32(time_page() + VDSO_TZ_DSTTIME, u32(kernel_timezone.dst_time));
}

void vdso_fill_namespace_page(u8 *data, const timespec64 *monotonic, const timespec64 *boottime)
{
	/* Both records carry the mark and every offset: each clock finds its own. */
	const unsigned records[] = {VDSO_CLOCK_HRES, VDSO_CLOCK_RAW};
	for (unsigned n : records) {
		u8 *rec = data + n * VDSO_CLOCK_RECORD;
		put32(rec + VDSO_REC_SEQ, 1);
		put32(rec + VDSO_REC_MODE, u32(VDSO_CLOCK_MODE_TIMENS));
		const unsigned mono_clocks[] = {CLOCK_MONOTONIC, 4, 6}; /* raw and coarse too */
		for (unsigned c : mono_clocks)
			put_base(rec, c, u64(monotonic->tv_sec), u64(monotonic->tv_nsec));
		const unsigned boot_clocks[] = {CLOCK_BOOTTIME, 9}; /* and the boot-time alarm */
		for (unsigned c : boot_clocks)
			put_base(rec, c, u64(boottime->tv_sec), u64(boottime->tv_nsec));
	}
}

u8 *vdso_arch_page(void)
{
	return vdso_data_pages + VDSO_ARCH_PAGE * VDSO_PAGE_SIZE;
}

page *vdso_data_page(unsigned index)
{
	return virt_to_page(vdso_data_pages + index * VDSO_PAGE_SIZE);
}

void vdso_setup_data_pages(void)
{
	constexpr unsigned order = 2;
	static_assert(VDSO_DATA_PAGES == 1u << order);
	page *block = alloc_pages(GFP_KERNEL, order);
	if (!block)
		panic("Unable to allocate VDSO storage pages");
	/* Each page is mapped and referenced on its own by the "[vvar]" faults. */
	page_block_split(block, order);
	u8 *pages = static_cast<u8 *>(page_address(block));
	__builtin_memcpy(pages, vdso_data_store, sizeof(vdso_data_store));
	vdso_data_pages = pages;
}

} // extern "C"
