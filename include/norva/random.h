/*
 * The kernel's random number generator: entropy input from interrupts,
 * input events, disks, device data and seeds into a BLAKE2s input pool,
 * and output from a ChaCha20 generator whose key is replaced after every
 * use. drivers/char/random.cc and its companions hold the generator.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct gendisk;
struct notifier_entry;

/* The per-disk (and input) event timing record. */
struct random_event_timing {
	s32 last_time;
	s32 last_delta;
	s32 last_delta2;
};
static_assert(sizeof(random_event_timing) == 12);

extern "C" {
/* Output; none fails, before readiness it comes from the not-yet-ready generator. */
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64_batched(void);
/* A uniform value below ceil; a ceiling of 0 gives a full 32-bit value. */
u32 __get_random_u32_below(u32 ceil);
/* 0 once ready, or the signal's error of an interrupted wait. */
[[nodiscard]] int wait_for_random_bytes(void);
/* 1 when the generator is ready. */
int random_is_ready(void);

/* Input. */
void random_add_device_data(const void *buf, size_t len);
void random_add_bootloader_seed(const void *buf, size_t len);
void random_add_hw_data(const void *buf, size_t len, size_t entropy, bool sleep_after);
void random_add_irq_event(int irq);
void random_add_input_event(unsigned type, unsigned code, unsigned value);
void random_add_disk_event(gendisk *disk);
void random_disk_init(gendisk *disk);
/* Calls the entry at once (action 0) when ready, else adds it to the ready chain. */
int random_run_when_ready(notifier_entry *entry);

/* Start-up, from the main start routine. */
void random_start_early(const char *command_line);
void random_start(void);

/* The getrandom system call (number 359). */
long getrandom_call(char *buf, size_t count, unsigned flags);

/* The operations of /dev/random and /dev/urandom (memory devices 8 and 9). */
extern const struct file_ops random_dev_ops, urandom_dev_ops;
/* "random.trust_cpu=", "random.trust_bootloader=" and "random.ratelimit_disable". */
int random_trust_cpu_option(char *value);
int random_trust_bootloader_option(char *value);
extern int random_ratelimit_disable;
}

static inline u32 get_random_u32_below(u32 ceil)
{
	return __get_random_u32_below(ceil);
}
