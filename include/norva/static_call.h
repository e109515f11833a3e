/*
 * Static calls: an indirect call compiled as a direct one. A key
 * (`static_call_target`) holds the current function; its trampoline in the
 * kernel text branches there, and each call site recorded in the section
 * ".static_call_sites" is rewritten to call the function directly. An
 * update rewrites the trampoline and every site of the key, in the kernel
 * and in the loaded modules.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

/* One call site, 8 bytes: the call instruction and the key, each relative to its own field. */
struct static_call_site {
	s32 addr;
	s32 key;
};
static_assert(sizeof(static_call_site) == 8);

/* Flags in the key field's low bits. */
#define STATIC_CALL_SITE_TAIL 0x1u
#define STATIC_CALL_SITE_INIT 0x2u

struct static_call_chain_record;

/*
 * func: the current target. sites: the kernel's first site of the key with
 * bit 0 set, or (bit 0 clear) the chain of per-module records, or null.
 */
struct static_call_target {
	void *func;
	unsigned long sites;
};
static_assert(sizeof(static_call_target) == 8);

#define STATIC_CALL_TARGET_INIT(fn)                              \
	{                                                        \
		.func = reinterpret_cast<void *>(fn), .sites = 0 \
	}

struct notifier_entry;

extern "C" {
/* 0 before start-up, 1 after, higher after a forced re-initialisation. */
extern int static_call_initialized;

/* Retargets the key and its trampoline, then every recorded site of the key. */
void __static_call_update(static_call_target *key, void *tramp, void *func);
/* 1 when a call site of the kernel or of the module owning the range lies in [start, end]. */
int static_call_range_has_site(unsigned long start, unsigned long end);
/* Lets a second start-up pass run again (nothing in this kernel asks). */
void static_call_reinit_request(void);
/* Sorts and links the kernel's sites; registers the module notifier once. */
void static_call_init_sites(void);
int static_call_module_event(notifier_entry *entry, unsigned long event, void *data);

/* The addresses and flags a site describes. */
unsigned long static_call_site_addr(const static_call_site *s);
static_call_target *static_call_site_key(const static_call_site *s);
bool static_call_site_is_tail(const static_call_site *s);
bool static_call_site_is_init(const static_call_site *s);
/* A table's sort by key (self-relative fields kept valid). */
void static_call_sort_sites(static_call_site *start, static_call_site *stop);
}

#include <asm/static_call.h>
