/*
 * What the parts of the random generator share: the input pool and the
 * readiness state (random.cc), the input paths (random_input.cc) and the
 * user interfaces (random_user.cc).
 */
#pragma once

#include <norva/crypto/blake2s.h>
#include <norva/fasync.h>
#include <norva/iov_iter.h>
#include <norva/jump_label.h>
#include <norva/spinlock.h>
#include <norva/types.h>
#include <norva/wait.h>

#include <asm/time.h>

/* Entropy credited before the generator is declared ready. */
#define RANDOM_POOL_BITS  256
#define RANDOM_EARLY_BITS 128
#define RANDOM_KEY_SIZE   32

/* The "crng init" state word. */
#define RANDOM_EMPTY 0u
#define RANDOM_EARLY 1u
#define RANDOM_READY 2u

struct random_input_pool {
	blake2s_hash_state hash;
	spinlock lock;
	u32 init_bits;
};

/* The key every output derives from, with its generation (bumped at each reseed). */
struct random_base_key {
	u8 key[RANDOM_KEY_SIZE];
	u32 generation;
	spinlock lock;
};

extern "C" {
extern random_input_pool input_pool;
extern random_base_key random_base;
extern u32 random_state_word;
extern static_key_false random_ready_key;
extern waitqueue_head random_ready_wait;
extern fasync_entry *random_fasync_list;
extern bool random_trust_cpu, random_trust_bootloader;
extern int random_ratelimit_disable;

/* The time base's low word: the cycle counter every input is timed with. */
static inline u32 random_get_entropy(void)
{
	return ppc_mftbl();
}

static inline bool random_ready(void)
{
	return static_branch_likely(&random_ready_key) ||
	       __atomic_load_n(&random_state_word, __ATOMIC_ACQUIRE) > RANDOM_EARLY;
}

/* A BLAKE2s update of the pool; the caller holds its lock. */
void random_pool_mix(const void *buf, size_t len);
void random_pool_mix_locked(const void *buf, size_t len);
/* Credits bits of entropy while not ready (nothing for 0 bits). */
void random_credit_bits(size_t bits);
void random_reseed(void);
unsigned long random_reseed_delay(void);
/* Runs the time-base jitter collector until ready or a signal is pending. */
void random_jitter_collect(void);
/* The user paths: bytes copied, or -EFAULT when none could be. */
ssize_t random_read_user(iov_iter *iter);
ssize_t random_write_user(iov_iter *iter);
/* Warnings of early /dev/urandom reads the rate limit swallowed. */
int random_urandom_warnings_missed(void);
/* The start-up work of the input paths (the power-management notifier). */
void random_input_start(void);
/* Registers the settings table "kernel/random" (a device initcall). */
int random_settings_register(void);
}
