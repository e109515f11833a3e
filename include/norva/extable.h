/*
 * Exception tables: every instruction that may fault (the user copies
 * above all) with the address to continue at. Entries are self-relative,
 * tables sorted by the resolved instruction address.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct exception_table_entry {
	s32 insn;  /* the instruction that may fault, as a displacement from this field */
	s32 fixup; /* where to continue, as a displacement from this field */
};
static_assert(sizeof(exception_table_entry) == 8);
static_assert(__builtin_offsetof(exception_table_entry, fixup) == 4);

static inline unsigned long extable_insn(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->insn) + static_cast<unsigned long>(e->insn);
}

static inline unsigned long extable_fixup(const exception_table_entry *e)
{
	return reinterpret_cast<unsigned long>(&e->fixup) + static_cast<unsigned long>(e->fixup);
}

/* A module's start-up-only memory (its init text and data). */
struct module_init_region {
	unsigned long base;
	unsigned long size;
};

/* A module's table, as the module record carries it. */
struct module_extable {
	exception_table_entry *extable;
	unsigned num_exentries;
	module_init_region init_regions[2];
};

extern "C" {
void extable_sort(exception_table_entry *start, exception_table_entry *finish);
const exception_table_entry *extable_search(const exception_table_entry *table, size_t num,
					    unsigned long addr);
/* Drops the entries that point into start-up-only memory from both ends of the table. */
void extable_trim_init(module_extable *mod);
/* Start-up step: sorts the kernel's own table when it still needs it. */
void extable_sort_main(void);
/* The kernel's own table (the image's "__ex_table" section). */
const exception_table_entry *exception_table_search(unsigned long addr);
}
