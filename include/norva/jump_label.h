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

#include <norva/atomic.h>

/*
 * One site, 12 bytes, every field a displacement from the field itself: the
 * site's instruction, the branch target, and the key. The key field's low
 * bits are flags: bit 0 the site's branch sense, bit 1 init (the site lies
 * in start-up code).
 */
struct jump_label_entry {
	s32 code;
	s32 target;
	s32 key;
};
static_assert(sizeof(jump_label_entry) == 12);

#define JUMP_ENTRY_BRANCH 0x1u
#define JUMP_ENTRY_INIT   0x2u

/*
 * enabled: 0 off, n > 0 on with n enables, -1 while the first enable
 * rewrites the sites. type: bit 0 the initial value, bit 1 linked, bits
 * 2-31 the first jump entry of the key in its owner's sorted table (not
 * linked) or the chain of per-module records (linked; null: sealed).
 */
struct static_key {
	atomic_t enabled;
	unsigned long type;
};
static_assert(sizeof(static_key) == 8);

#define STATIC_KEY_TYPE_TRUE   0x1ul
#define STATIC_KEY_TYPE_LINKED 0x2ul
#define STATIC_KEY_TYPE_MASK   0x3ul

struct static_key_true {
	static_key key;
};
struct static_key_false {
	static_key key;
};

#define STATIC_KEY_INIT_TRUE                                 \
	{                                                    \
		.enabled = {1}, .type = STATIC_KEY_TYPE_TRUE \
	}
#define STATIC_KEY_INIT_FALSE             \
	{                                 \
		.enabled = {0}, .type = 0 \
	}
#define STATIC_KEY_TRUE_INIT         \
	{                            \
		STATIC_KEY_INIT_TRUE \
	}
#define STATIC_KEY_FALSE_INIT         \
	{                             \
		STATIC_KEY_INIT_FALSE \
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

struct module;
struct notifier_entry;
struct delayed_work_item;
struct static_key_deferred; /* norva/jump_label_deferred.h */

extern "C" {
/* Whether jump_label_init has run (keys may change from then on). */
extern bool static_key_initialized;

/* Sorts the image's table, marks its init sites and links each key to its run. */
void jump_label_init(void);

/* The enable count, -1 read as 1. */
int static_key_count_get(static_key *key);
/* Increments an enabled count without the mutex: whether it did. */
bool static_key_fast_inc_not_disabled(static_key *key);
/* Counted enable (true) and disable; the sites change on 0 -> 1 and 1 -> 0. */
bool static_key_slow_inc(static_key *key);
bool static_key_slow_inc_locked(static_key *key);
void static_key_slow_dec(static_key *key);
void static_key_slow_dec_cpuslocked(static_key *key);
/* Switches to exactly 1 or 0. */
void static_key_enable_now(static_key *key);
void static_key_enable_cpuslocked(static_key *key);
void static_key_disable_now(static_key *key);
void static_key_disable_cpuslocked(static_key *key);
/* Deferred keys: the final decrement after the key's timeout. */
void __static_key_slow_dec_deferred(static_key *key, delayed_work_item *work,
				    unsigned long timeout);
void __static_key_deferred_flush(static_key *key, delayed_work_item *work);
void jump_label_rate_limit(static_key_deferred *key, unsigned long timeout);
/* 1 when a jump site of the kernel or of the module owning the range lies in [start, end]. */
int jump_label_range_has_site(unsigned long start, unsigned long end);
/* Seals the keys in read-only-after-init data (this kernel never marks that memory). */
void jump_label_seal_ro_keys(void);
/* The module notifier's callback (coming: link the sites; going: unlink them). */
int jump_label_module_event(notifier_entry *entry, unsigned long event, void *data);

void jump_label_mutex_take(void);
void jump_label_mutex_release(void);
/* 1 (branch) when enabled XOR the entry's branch bit, else 0 (no-operation). */
int jump_entry_wanted_type(const jump_label_entry *e);
/* Stores the first entry of a key, keeping its two flag bits. */
void static_key_entries_set(static_key *key, jump_label_entry *entry);

/* The addresses and flags an entry describes. */
unsigned long jump_entry_code(const jump_label_entry *e);
unsigned long jump_entry_target(const jump_label_entry *e);
static_key *jump_entry_key(const jump_label_entry *e);
bool jump_entry_is_branch(const jump_label_entry *e);
bool jump_entry_is_init(const jump_label_entry *e);
/* A table's sort: by key, then by code address (self-relative fields kept valid). */
void jump_label_sort_entries(jump_label_entry *start, jump_label_entry *stop);
}
