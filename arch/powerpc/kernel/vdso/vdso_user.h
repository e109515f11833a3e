/*
 * What the vDSO's user-mode code shares between its entry points, its C++
 * helpers and the host tests: the layouts it stores to, the call numbers it
 * falls back to and the helpers themselves. The helpers read the data
 * pages through the pointer the entry points compute from their own
 * address; the data is big-endian.
 */
#pragma once

#ifndef __ASSEMBLER__
#include <norva/types.h>
#endif

/* The distance from the data pages to the image's first byte. */
#define VDSO_DATA_DISTANCE 0x4000

/* Bits of the system-call map: one per call number (the kernel checks it against its table). */
#define VDSO_SYSCALL_MAP_BITS 473

/* A helper's result that asks its entry point for the system call. */
#define VDSO_USE_SYSCALL (-0x7fffffff - 1)

/* System calls the entry points fall back to or end in. */
#define VDSO_NR_GETTIMEOFDAY        78
#define VDSO_NR_SIGRETURN           119
#define VDSO_NR_RT_SIGRETURN        172
#define VDSO_NR_CLOCK_GETTIME       246
#define VDSO_NR_CLOCK_GETRES        247
#define VDSO_NR_GETRANDOM           359
#define VDSO_NR_CLOCK_GETTIME64     403
#define VDSO_NR_CLOCK_GETRES_TIME64 406

/* Clock ids the image serves itself besides those of the timers. */
#define VDSO_CLOCK_MONOTONIC_RAW    4
#define VDSO_CLOCK_REALTIME_COARSE  5
#define VDSO_CLOCK_MONOTONIC_COARSE 6
#define VDSO_CLOCK_FIRST_DYNAMIC    16 /* ids 16-23: 1 ns resolution */
#define VDSO_CLOCK_ID_LIMIT         24 /* ids from here on: the system call */
#define VDSO_COARSE_RESOLUTION      1000000

/* The getrandom state. */
#define VDSO_RANDOM_STATE_SIZE  144
#define VDSO_RANDOM_PREPARED    96 /* bytes of prepared output */
#define VDSO_RANDOM_KEY         96 /* offset of the 32-byte key */
#define VDSO_RANDOM_GENERATION  128
#define VDSO_RANDOM_POSITION    136
#define VDSO_RANDOM_IN_USE      137
#define VDSO_RANDOM_MAX_LENGTH  0x7ffff000u
#define VDSO_RANDOM_FLAGS_LIMIT 8
#define VDSO_RANDOM_STATE_PROT  3    /* read and write */
#define VDSO_RANDOM_STATE_MAP   0x28 /* private, anonymous */

#ifndef __ASSEMBLER__

/* The user layouts. */
struct vdso_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
struct vdso_timespec64 {
	s64 tv_sec;
	s64 tv_nsec;
};
struct vdso_timeval {
	s32 tv_sec;
	s32 tv_usec;
};
struct vdso_timezone {
	s32 minutes_west;
	s32 dst_time;
};
/* What a parameter query of getrandom writes. */
struct vdso_random_params {
	u32 state_size;
	u32 mmap_prot;
	u32 mmap_flags;
	u32 reserved[13];
};
static_assert(sizeof(vdso_random_params) == 64);

extern "C" {
/* The helpers: 0 (or a count), a negative error, or VDSO_USE_SYSCALL. */
int vdso_clock_gettime_data(s32 clock, vdso_timespec32 *ts, const u8 *data);
int vdso_clock_gettime64_data(s32 clock, vdso_timespec64 *ts, const u8 *data);
int vdso_clock_getres_data(s32 clock, vdso_timespec32 *res, const u8 *data);
int vdso_clock_getres64_data(s32 clock, vdso_timespec64 *res, const u8 *data);
int vdso_gettimeofday_data(vdso_timeval *tv, vdso_timezone *tz, const u8 *data);
u32 vdso_time_data(u32 *seconds, const u8 *data);
int vdso_getrandom_data(void *buffer, u32 length, u32 flags, void *state, u32 state_length,
			const u8 *data);

/* The processor's time base; the host tests supply their own. */
u64 vdso_read_timebase(void);
/* The getrandom system call from inside a helper: bytes or a negative error. */
int vdso_sys_getrandom(void *buffer, u32 length, u32 flags);
/* One ChaCha20 block (20 rounds) of the 32-byte key at the 64-bit block counter. */
void vdso_chacha20_block(const u8 *key, u64 counter, u8 *out);
}

#endif
