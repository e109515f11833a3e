/*
 * The vDSO data store: four pages that user programs read the clocks
 * from without a system call. Page 0 holds the time data, rewritten at
 * every timekeeping update under a sequence count; page 1 is the slot of a
 * time namespace's page, page 2 the random generator's, page 3 the
 * architecture's (the time-base frequency at offset 0). All big-endian.
 */
#pragma once

#ifndef __ASSEMBLER__
#include <norva/time64.h>
#include <norva/types.h>
#endif

#define VDSO_DATA_PAGES       4
#define VDSO_PAGE_SIZE        4096
#define VDSO_TIME_PAGE        0
#define VDSO_TIMENS_PAGE      1
#define VDSO_RNG_PAGE         2
#define VDSO_ARCH_PAGE        3
#define VDSO_CLOCK_RECORD     224 /* bytes of one clock record */
#define VDSO_CLOCK_HRES       0   /* record of the high-resolution clocks */
#define VDSO_CLOCK_RAW        1   /* record of the raw monotonic clock */
#define VDSO_BASES            12  /* base-time entries, by clock id */
#define VDSO_TZ_MINUTESWEST   2240
#define VDSO_TZ_DSTTIME       2244
#define VDSO_HRES_RESOLUTION  2248
#define VDSO_ARCH_TB_FREQ     0 /* offset in the architecture page */
#define VDSO_ARCH_SYSCALL_MAP 8 /* one bit per call number, 32-bit words, high bit first */
/* A clock record of a time namespace's page: the real page lies one further on. */
#define VDSO_CLOCK_MODE_TIMENS 0x7fffffff
/* The random page: the generator's generation (u64) and its ready byte. */
#define VDSO_RNG_GENERATION 0
#define VDSO_RNG_READY      8

/* Clock-record fields, by offset. */
#define VDSO_REC_SEQ   0
#define VDSO_REC_MODE  4
#define VDSO_REC_CYCLE 8
#define VDSO_REC_MASK  16
#define VDSO_REC_MULT  24
#define VDSO_REC_SHIFT 28
#define VDSO_REC_BASES 32

#ifndef __ASSEMBLER__

/* One counter reading as timekeeping keeps it: nanoseconds shifted left by shift. */
struct vdso_counter_reading {
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	u64 shifted_nsec;
};

/* What timekeeping hands over after an update. */
struct vdso_clock_input {
	s32 clock_mode; /* the current source's vDSO mode; 0: the vDSO uses the system call */
	vdso_counter_reading mono;
	u64 wall_sec;
	u32 coarse_nsec;
	timespec64 wall_to_monotonic;
	timespec64 monotonic_to_boot;
	s32 tai_offset;
	vdso_counter_reading raw;
	u64 raw_sec;
};

struct page;

extern "C" {
/* The build-time contents of the store; page-aligned, 16 KB. */
extern u8 vdso_data_store[VDSO_DATA_PAGES * VDSO_PAGE_SIZE];
/* The store in use: the build-time copy until vdso_setup_data_pages. */
extern u8 *vdso_data_pages;

/* Start-up: moves the store into four allocated pages (fatal on failure). */
void vdso_setup_data_pages(void);
/* The page of the store at this index (0 time, 1 namespace slot, 2 random, 3 architecture). */
page *vdso_data_page(unsigned index);

void vdso_update_clock_data(const vdso_clock_input *in);
void vdso_update_timezone(void);
/*
 * Writes a time namespace's page: both clock records marked as a
 * namespace's, with the monotonic offset for the monotonic, raw and coarse
 * monotonic clocks and the boot-time offset for the two boot-time clocks.
 */
void vdso_fill_namespace_page(u8 *data, const timespec64 *monotonic, const timespec64 *boottime);
/* The architecture's page (time-base frequency and the call map). */
u8 *vdso_arch_page(void);
}

#endif
