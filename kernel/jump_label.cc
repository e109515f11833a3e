/*
 * Static keys and jump labels. The jump-entry table is sorted by key once at
 * start-up so that each key finds its sites as one run; changing a key's
 * state rewrites each of its sites as a no-operation or a branch to the
 * taken path.
 */
#include <asm/code_patching.h>
#include <asm/sections.h>
#include <norva/jump_label.h>

namespace
{

jump_entry *table_stop;

inline unsigned long field_addr(const s32 *field)
{
	return reinterpret_cast<unsigned long>(field) + (unsigned long)(long)*field;
}

/* Exchanges two entries, keeping every displacement pointing where it did. */
void swap_entries(jump_entry *a, jump_entry *b)
{
	long delta = reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a);
	jump_entry t = *a;
	a->code = s32(b->code + delta);
	a->target = s32(b->target + delta);
	a->key = s32(b->key + delta);
	b->code = s32(t.code - delta);
	b->target = s32(t.target - delta);
	b->key = s32(t.key - delta);
}

bool entry_before(const jump_entry *a, const jump_entry *b)
{
	unsigned long ka = reinterpret_cast<unsigned long>(jump_entry_key(a));
	unsigned long kb = reinterpret_cast<unsigned long>(jump_entry_key(b));
	if (ka != kb)
		return ka < kb;
	return jump_entry_code(a) < jump_entry_code(b);
}

/* The site's instruction for the key's current state. */
void update_site(const jump_entry *e)
{
	bool jump = (jump_entry_key(e)->enabled > 0) != jump_entry_is_branch(e);
	u32 *code = reinterpret_cast<u32 *>(jump_entry_code(e));
	u32 word = PPC_INST_NOP;
	if (jump && code_make_branch(&word, jump_entry_code(e), jump_entry_target(e), 0))
		__builtin_trap(); /* the compiler placed the taken path out of a branch's reach */
	if (*code != word)
		code_store_word(code, word);
}

void update_key(static_key *key)
{
	if (!static_key_initialized)
		return; /* the start-up pass writes every site */
	for (jump_entry *e = key->entries; e && e < table_stop && jump_entry_key(e) == key; e++)
		update_site(e);
}

} // namespace

extern "C" {

bool static_key_initialized;

unsigned long jump_entry_code(const jump_entry *e)
{
	return field_addr(&e->code);
}

unsigned long jump_entry_target(const jump_entry *e)
{
	return field_addr(&e->target);
}

static_key *jump_entry_key(const jump_entry *e)
{
	return reinterpret_cast<static_key *>(field_addr(&e->key) & ~1ul);
}

bool jump_entry_is_branch(const jump_entry *e)
{
	return field_addr(&e->key) & 1;
}

void jump_label_init_table(jump_entry *start, jump_entry *stop)
{
	/* Insertion sort: the table is sorted once, and most of it already is. */
	for (jump_entry *i = start + 1; i < stop; i++)
		for (jump_entry *j = i; j > start && entry_before(j, j - 1); j--)
			swap_entries(j, j - 1);

	table_stop = stop;
	static_key *prev = nullptr;
	for (jump_entry *e = start; e < stop; e++) {
		static_key *key = jump_entry_key(e);
		if (key != prev)
			key->entries = e;
		prev = key;
		update_site(e);
	}
}

void jump_label_boot_init(void)
{
	if (static_key_initialized)
		return;
	jump_label_init_table(__jump_table_start, __jump_table_end);
	static_key_initialized = true;
}

int static_key_count_get(static_key *key)
{
	return key->enabled;
}

void static_key_enable_now(static_key *key)
{
	if (key->enabled > 0)
		return;
	key->enabled = 1;
	update_key(key);
}

void static_key_disable_now(static_key *key)
{
	if (key->enabled <= 0)
		return;
	key->enabled = 0;
	update_key(key);
}

void static_key_slow_inc(static_key *key)
{
	if (key->enabled++ == 0)
		update_key(key);
}

void static_key_slow_dec(static_key *key)
{
	if (key->enabled > 0 && --key->enabled == 0)
		update_key(key);
}

} // extern "C"
