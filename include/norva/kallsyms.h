/*
 * Kernel symbol lookup: the name, offset and size of a code address, from
 * the compressed symbol table the build links into the image.
 */
#pragma once

#include <norva/types.h>

/* A symbol name and its terminator. */
#define KSYM_NAME_LEN 512
/* A formatted symbol: name, "+offset/size" and the module part. */
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 2 * (2 + 2 * sizeof(unsigned long)) + 2 + 60 + 2)

/*
 * A table's tokens laid out for expansion a slot at a time: each token's
 * characters at the start of a slot of its own and its length, or
 * KSYM_TOKEN_UNSLOTTED for a token that is empty or longer than a slot. A whole slot is copied
 * and the output moves on by the length, so the copy takes no branch on
 * where a token ends; the first token's copy starts a character in, which
 * the spare slot keeps inside the record.
 */
constexpr unsigned KSYM_TOKEN_SLOT = 16;
constexpr u8 KSYM_TOKEN_UNSLOTTED = 0xff;
struct kallsyms_token_slots {
	char chars[256 + 1][KSYM_TOKEN_SLOT];
	u8 length[256];
};

/*
 * One compressed symbol table: addresses ascending, the name stream (a
 * length of one or two bytes, then that many token bytes, the first
 * character being the type letter), a stream offset every 256 entries, and
 * the tokens with their index. The text bounds end the last symbols. The
 * token slots, when there are any, are the tokens' own copy.
 */
struct kallsyms_table {
	u32 count;
	const u32 *addresses;
	const u8 *names;
	const u32 *markers;
	const char *tokens;
	const u16 *token_index;
	unsigned long text_start, text_end;
	unsigned long init_start, init_end;
	const kallsyms_token_slots *slots;
};

/* Lays out the tokens of t in slots (for t's slots). */
void kallsyms_token_slots_fill(kallsyms_token_slots *s, const kallsyms_table *t);

/* The table's position of addr (its first alias), its size and offset; -1 outside it. */
long kallsyms_table_position(const kallsyms_table *t, unsigned long addr, unsigned long *size,
			     unsigned long *offset);
/* The stream offset of entry index. */
u32 kallsyms_table_name_offset(const kallsyms_table *t, u32 index);
/* Expands the entry at off into buf (n bytes), type letter dropped; the next entry's offset. */
u32 kallsyms_table_expand(const kallsyms_table *t, u32 off, char *buf, size_t n);
/* The type letter of the entry at off. */
char kallsyms_table_type(const kallsyms_table *t, u32 off);
/* Name of addr in t into name (KSYM_NAME_LEN bytes); its length, 0 when unknown. */
int kallsyms_table_lookup(const kallsyms_table *t, unsigned long addr, unsigned long *size,
			  unsigned long *offset, char *name);
/* The formatted text of addr over t (KSYM_SYMBOL_LEN bytes); its length. */
int kallsyms_table_sprint(const kallsyms_table *t, char *buf, unsigned long addr, bool offsets,
			  int symbol_offset);

extern "C" {
/* The image's table. */
kallsyms_table kallsyms_image_table(void);
/* Name of addr (KSYM_NAME_LEN bytes), its size, offset and module; 0 when unknown. */
int kallsyms_lookup_address(unsigned long addr, unsigned long *size, unsigned long *offset,
			    const char **modname, char *name);
/* "name+off/size" (or "0x..." when unknown) into buf (KSYM_SYMBOL_LEN bytes); the length. */
int kallsyms_sprint_symbol(char *buf, unsigned long addr);
int kallsyms_sprint_symbol_buildid(char *buf, unsigned long addr);
/* The name alone, no offset (KSYM_SYMBOL_LEN bytes). */
int kallsyms_sprint_symbol_name(char *buf, unsigned long addr);
/* For return addresses: the symbol of addr - 1, its offset plus 1. */
int kallsyms_sprint_backtrace(char *buf, unsigned long addr);
int kallsyms_sprint_backtrace_buildid(char *buf, unsigned long addr);
/* 0 with the name of addr (KSYM_NAME_LEN bytes), or -ERANGE when no symbol covers it. */
int kallsyms_symbol_name_of(unsigned long addr, char *name);
}
