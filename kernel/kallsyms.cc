/*
 * Kernel symbol lookup over the image's compressed symbol table: the
 * symbol of an address, its offset and size, and their text for the
 * formatter's code-address conversions and the reports.
 */
#include <norva/errno.h>
#include <norva/init.h>
#include <norva/kallsyms.h>
#include <norva/module_loader.h>
#include <norva/kernel.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <asm/kernel_tables.h>

/* The table the build links into the image (empty stand-ins before that). */
extern "C" {
extern const u32 kallsyms_num_syms;
extern const u32 kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const u32 kallsyms_markers[];
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
}

long kallsyms_table_position(const kallsyms_table *t, unsigned long addr, unsigned long *size,
			     unsigned long *offset)
{
	bool in_text = addr >= t->text_start && addr < t->text_end;
	bool in_init = addr >= t->init_start && addr < t->init_end;
	if ((!in_text && !in_init) || !t->count || addr < t->addresses[0])
		return -1;
	/* The last entry not above addr, then back to its first alias. */
	u32 lo = 0, hi = t->count;
	while (hi - lo > 1) {
		u32 mid = lo + (hi - lo) / 2;
		if (t->addresses[mid] <= addr)
			lo = mid;
		else
			hi = mid;
	}
	while (lo > 0 && t->addresses[lo - 1] == t->addresses[lo])
		lo--;
	unsigned long start = t->addresses[lo];
	unsigned long end = in_init ? t->init_end : t->text_end;
	for (u32 i = lo + 1; i < t->count; i++) {
		if (t->addresses[i] > start) {
			end = t->addresses[i];
			break;
		}
	}
	*size = end - start;
	*offset = addr - start;
	return lo;
}

static u32 entry_length(const u8 *p, u32 *header)
{
	if (p[0] & 0x80) {
		*header = 2;
		return (p[0] & 0x7f) | (u32(p[1]) << 7);
	}
	*header = 1;
	return p[0];
}

u32 kallsyms_table_name_offset(const kallsyms_table *t, u32 index)
{
	const u8 *p = t->names + t->markers[index / 256];
	/* Entries below 128 bytes (nearly all) have a one-byte header. */
	for (u32 i = index % 256; i; i--) {
		u32 len = p[0];
		if (len & 0x80)
			p += 2 + ((len & 0x7f) | (u32(p[1]) << 7));
		else
			p += 1 + len;
	}
	return u32(p - t->names);
}

void kallsyms_token_slots_fill(kallsyms_token_slots *s, const kallsyms_table *t)
{
	memset(s, 0, sizeof(*s));
	for (unsigned k = 0; k < 256; k++) {
		const char *tok = t->tokens + t->token_index[k];
		size_t len = KLIBC(strlen)(tok);
		if (!len || len > KSYM_TOKEN_SLOT) {
			s->length[k] = KSYM_TOKEN_UNSLOTTED;
			continue;
		}
		memcpy(s->chars[k], tok, len);
		s->length[k] = u8(len);
	}
}

u32 kallsyms_table_expand(const kallsyms_table *t, u32 off, char *buf, size_t n)
{
	u32 header;
	u32 len = entry_length(t->names + off, &header);
	const u8 *p = t->names + off + header;
	u32 next = off + header + len;
	if (!n)
		return next;
	char *out = buf;
	char *last = buf + n - 1; /* the terminator's place at the latest */
	const kallsyms_token_slots *s = t->slots;
	for (u32 i = 0; i < len; i++) {
		/* The first character of the first token is the type letter, not part of the name.
		 */
		u32 skip = i == 0;
		u32 l = s ? s->length[p[i]] : KSYM_TOKEN_UNSLOTTED;
		if (l != KSYM_TOKEN_UNSLOTTED && u32(last - out) >= KSYM_TOKEN_SLOT) {
			__builtin_memcpy(out, s->chars[p[i]] + skip, KSYM_TOKEN_SLOT);
			out += l - skip;
			continue;
		}
		for (const char *tok = t->tokens + t->token_index[p[i]] + skip; *tok; tok++) {
			if (out == last)
				goto done;
			*out++ = *tok;
		}
	}
done:
	*out = '\0';
	return next;
}

char kallsyms_table_type(const kallsyms_table *t, u32 off)
{
	u32 header;
	(void)entry_length(t->names + off, &header);
	return t->tokens[t->token_index[t->names[off + header]]];
}

int kallsyms_table_lookup(const kallsyms_table *t, unsigned long addr, unsigned long *size,
			  unsigned long *offset, char *name)
{
	name[0] = '\0';
	long pos = kallsyms_table_position(t, addr, size, offset);
	if (pos < 0)
		return 0;
	(void)kallsyms_table_expand(t, kallsyms_table_name_offset(t, u32(pos)), name,
				    KSYM_NAME_LEN);
	return int(KLIBC(strlen)(name));
}

/* "%#lx" of v after c as this kernel's formatter gives it ("0x0" for zero), without the formatter.
 */
static char *put_alt_hex(char *c, unsigned long v)
{
	char digits[2 * sizeof(v)];
	int n = 0;
	do
		digits[n++] = "0123456789abcdef"[v & 0xf];
	while (v >>= 4);
	*c++ = '0';
	*c++ = 'x';
	while (n)
		*c++ = digits[--n];
	return c;
}

static int sprint_found(char *buf, int len, unsigned long size, unsigned long offset,
			const char *modname, bool offsets, int symbol_offset)
{
	/* "+off/size" of at most 2 * 10 + 2 characters fits behind any name. */
	static_assert(KSYM_SYMBOL_LEN - KSYM_NAME_LEN >= 23);
	if (offsets) {
		char *c = buf + len;
		*c++ = '+';
		c = put_alt_hex(c, offset - symbol_offset);
		*c++ = '/';
		c = put_alt_hex(c, size);
		*c = '\0';
		len = int(c - buf);
	}
	if (modname)
		len += scnprintf(buf + len, KSYM_SYMBOL_LEN - len, " [%s]", modname);
	return len;
}

int kallsyms_table_sprint(const kallsyms_table *t, char *buf, unsigned long addr, bool offsets,
			  int symbol_offset)
{
	unsigned long size, offset;
	int len = kallsyms_table_lookup(t, addr + symbol_offset, &size, &offset, buf);
	if (!len)
		return scnprintf(buf, KSYM_SYMBOL_LEN, "0x%lx", addr);
	return sprint_found(buf, len, size, offset, nullptr, offsets, symbol_offset);
}

/* The image's tokens in slots, laid out once at start-up. */
static kallsyms_token_slots image_slots;
static bool image_slots_ready;

extern "C" {

kallsyms_table kallsyms_image_table(void)
{
	kallsyms_table image = {
	    .count = kallsyms_num_syms,
	    .addresses = kallsyms_offsets,
	    .names = kallsyms_names,
	    .markers = kallsyms_markers,
	    .tokens = kallsyms_token_table,
	    .token_index = kallsyms_token_index,
	};
	arch_kernel_text_bounds(&image.text_start, &image.text_end, &image.init_start,
				&image.init_end);
	if (load_once(image_slots_ready))
		image.slots = &image_slots;
	return image;
}

int kallsyms_lookup_address(unsigned long addr, unsigned long *size, unsigned long *offset,
			    const char **modname, char *name)
{
	*modname = nullptr;
	kallsyms_table image = kallsyms_image_table();
	if (int len = kallsyms_table_lookup(&image, addr, size, offset, name))
		return len;
	return module_address_symbol(addr, size, offset, modname, name);
}

static int sprint(char *buf, unsigned long addr, bool offsets, int symbol_offset)
{
	unsigned long size, offset;
	const char *modname;
	int len = kallsyms_lookup_address(addr + symbol_offset, &size, &offset, &modname, buf);
	if (!len)
		return scnprintf(buf, KSYM_SYMBOL_LEN, "0x%lx", addr);
	return sprint_found(buf, len, size, offset, modname, offsets, symbol_offset);
}

int kallsyms_sprint_symbol(char *buf, unsigned long addr)
{
	return sprint(buf, addr, true, 0);
}

int kallsyms_sprint_symbol_buildid(char *buf, unsigned long addr)
{
	/* Build identifiers of modules are not printed. */
	return sprint(buf, addr, true, 0);
}

int kallsyms_sprint_symbol_name(char *buf, unsigned long addr)
{
	return sprint(buf, addr, false, 0);
}

int kallsyms_sprint_backtrace(char *buf, unsigned long addr)
{
	return sprint(buf, addr, true, -1);
}

int kallsyms_sprint_backtrace_buildid(char *buf, unsigned long addr)
{
	return sprint(buf, addr, true, -1);
}

int kallsyms_symbol_name_of(unsigned long addr, char *name)
{
	unsigned long size, offset;
	const char *modname;
	return kallsyms_lookup_address(addr, &size, &offset, &modname, name) ? 0 : -ERANGE;
}
}

static int kallsyms_slots_init(void)
{
	kallsyms_table image = kallsyms_image_table();
	kallsyms_token_slots_fill(&image_slots, &image);
	store_once(image_slots_ready, true);
	return 0;
}
early_initcall(kallsyms_slots_init);
