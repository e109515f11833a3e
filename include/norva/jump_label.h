/*
 * Static keys and jump labels: a branch whose direction is a boot-time or
 * rarely changed switch costs one no-operation or one branch instruction.
 * Each site leaves an entry in the "__jump_table" section; flipping a key
 * rewrites every site of that key (the console patches its instructions; the
 * host tests read the key instead).
 *
 * static_branch_likely(k) / static_branch_unlikely(k) test key k, declared
 * with DEFINE_STATIC_KEY_TRUE / DEFINE_STATIC_KEY_FALSE.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/*
 * One site, 12 bytes, every field a displacement from the field itself: the
 * site's instruction, the branch target, and the key (bit 0 of the key
 * displacement is the site's branch flag).
 */
struct jump_entry {
	s32 code;
	s32 target;
	s32 key;
};
static_assert(sizeof(jump_entry) == 12);

struct static_key {
	int enabled;         /* enable count: the key is on while it is above 0 */
	jump_entry *entries; /* the key's run of the sorted table, found at boot */
};
struct static_key_true {
	static_key key;
};
struct static_key_false {
	static_key key;
};

#define STATIC_KEY_TRUE_INIT       \
	{                          \
		{                  \
			1, nullptr \
		}                  \
	}
#define STATIC_KEY_FALSE_INIT      \
	{                          \
		{                  \
			0, nullptr \
		}                  \
	}
#define DEFINE_STATIC_KEY_TRUE(name)  static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) static_key_false name = STATIC_KEY_FALSE_INIT

#include <asm/jump_label.h>

/*
 * The site is a no-operation while the key has its initial state and a
 * branch otherwise; the compiler emits the form that matches the initial
 * state, and arch_static_branch[_jump] return whether the branch is taken.
 */
template <typename K>
static __always_inline bool static_branch_likely_key(K *k)
{
	if constexpr (__is_same(K, static_key_true))
		return !arch_static_branch(&k->key, true);
	else
		return !arch_static_branch_jump(&k->key, true);
}
template <typename K>
static __always_inline bool static_branch_unlikely_key(K *k)
{
	if constexpr (__is_same(K, static_key_true))
		return arch_static_branch_jump(&k->key, false);
	else
		return arch_static_branch(&k->key, false);
}
#define static_branch_likely(x)   static_branch_likely_key(x)
#define static_branch_unlikely(x) static_branch_unlikely_key(x)

extern "C" {
/* Whether jump_label_boot_init has run (sites may be patched from then on). */
extern bool static_key_initialized;

/* Sorts the image's jump-entry table by key and links each key to its run. */
void jump_label_boot_init(void);
/* The same over any table (the image's, a module's, a test's). */
void jump_label_init_table(jump_entry *start, jump_entry *stop);

int static_key_count_get(static_key *key);
void static_key_enable_now(static_key *key);
void static_key_disable_now(static_key *key);
void static_key_slow_inc(static_key *key);
void static_key_slow_dec(static_key *key);

/* The addresses an entry describes. */
unsigned long jump_entry_code(const jump_entry *e);
unsigned long jump_entry_target(const jump_entry *e);
static_key *jump_entry_key(const jump_entry *e);
bool jump_entry_is_branch(const jump_entry *e);
}
