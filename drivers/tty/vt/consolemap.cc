/*
 * Console maps: the four 8-bit translation tables, the shareable
 * Unicode-to-glyph map of each console with its inverse tables, the
 * default map of the built-in font, and the width, recomposition and
 * fallback lookups of the output path (their tables are generated into
 * vt_tables.cc).
 */
#include <norva/errno.h>
#include <norva/slab.h>
#include <norva/string.h>

#include "vt_internal.h"

/* The map: 32 directories of 32 rows of 64 glyph entries (0xffff: none). */
struct vt_unimap {
	// A code point splits into 5 bits of directory, 5 of row and 6 of entry. 0x2588 is directory
	// 4, row 22, entry 8. A null directory or row means that none of its code points has a glyph.
	u16 **dirs[32];
	// Counts the consoles that hold the map. default_map is not counted.
	unsigned refs;
	// A quick test for unequal maps, kept up by map_insert. It sums insertions, so an overwritten
	// entry still counts in it.
	u32 checksum;
	// Glyph to byte, one table for each translation table, and below it glyph to code point. Each
	// is null until built, or when its allocation failed; vt_unimap_inverse then answers with the
	// glyph number.
	u8 *inverse[4];
	u16 *inverse_uni;
};

namespace
{

constexpr auto make_latin1 = [] {
	struct t {
		u16 v[256];
	} r = {};
	for (unsigned i = 0; i < 256; i++)
		r.v[i] = u16(i);
	return r;
};

// Indexed from byte 0x5f: byte 0x71 is entry 18, 0x2500. The assertion below holds the list to the
// 32 bytes 0x5f to 0x7e.
constexpr u16 GRAPHICS_5F[] = {0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0,
			       0x00b1, 0x2591, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c,
			       0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534,
			       0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};
static_assert(sizeof(GRAPHICS_5F) / 2 == 0x7e - 0x5f + 1);

constexpr auto make_graphics = [] {
	// Starting from the identity table leaves every byte not replaced below, such as 0x2f, as its
	// own code point.
	auto r = make_latin1();
	r.v[0x2b] = 0x2192;
	r.v[0x2c] = 0x2190;
	r.v[0x2d] = 0x2191;
	r.v[0x2e] = 0x2193;
	r.v[0x30] = 0x2588;
	for (unsigned i = 0; i < sizeof(GRAPHICS_5F) / 2; i++)
		r.v[0x5f + i] = GRAPHICS_5F[i];
	return r;
};

constexpr auto latin1_table = make_latin1();
constexpr auto graphics_table = make_graphics();

constexpr auto make_user = [] {
	struct t {
		u16 v[256];
	} r = {};
	for (unsigned i = 0; i < 256; i++)
		r.v[i] = u16(0xf000 + i);
	return r;
};

/* The extra code points of the built-in font, beyond its IBM PC position. */
struct font_extra {
	u8 glyph;
	u16 unicode;
};
// One glyph may serve several code points: 0xc0 to 0xc3 all use glyph 0x41. These pairs are
// inserted after the 256 of the IBM PC table.
constexpr font_extra FONT_EXTRAS[] = {
    {0x04, 0x25c6}, {0x0f, 0x00a4}, {0x10, 0x25ba}, {0x11, 0x25c4}, {0x22, 0x00a8}, {0x27, 0x00b4},
    {0x2c, 0x00b8}, {0x2d, 0x00ad}, {0x41, 0x00c0}, {0x41, 0x00c1}, {0x41, 0x00c2}, {0x41, 0x00c3},
    {0x43, 0x00a9}, {0x44, 0x00d0}, {0x45, 0x00c8}, {0x45, 0x00ca}, {0x45, 0x00cb}, {0x49, 0x00cc},
    {0x49, 0x00cd}, {0x49, 0x00ce}, {0x49, 0x00cf}, {0x4b, 0x212a}, {0x4f, 0x00d2}, {0x4f, 0x00d3},
    {0x4f, 0x00d4}, {0x4f, 0x00d5}, {0x52, 0x00ae}, {0x55, 0x00d9}, {0x55, 0x00da}, {0x55, 0x00db},
    {0x59, 0x00dd}, {0x5f, 0x23bd}, {0x5f, 0xf804}, {0x61, 0x00e3}, {0x6f, 0x00f5}, {0x78, 0x00d7},
    {0x79, 0x00fd}, {0x7c, 0x00a6}, {0x8f, 0x212b}, {0xe1, 0x03b2}, {0xe6, 0x03bc}, {0xe8, 0x00d8},
    {0xea, 0x2126}, {0xeb, 0x00f0}, {0xed, 0x00f8}, {0xee, 0x2208}, {0xfe, 0xfffd},
};
static_assert(256 + sizeof(FONT_EXTRAS) / sizeof(FONT_EXTRAS[0]) == 303);

// Holds no reference of its own. Whoever frees, empties or edits this map must clear the pointer,
// or later consoles would be given a wrong or freed map.
constinit vt_unimap *default_map;

const u16 *table_of(unsigned n)
{
	switch (n) {
	case VT_MAP_GRAPHICS:
		return graphics_table.v;
	case VT_MAP_IBMPC:
		return vt_ibmpc_table;
	case VT_MAP_USER:
		return vt_user_table;
	default:
		return latin1_table.v;
	}
}

// Gives -4 for a code point without a glyph. The range check keeps the directory index below 32,
// and the 0xffff of an empty entry fails the test against 512.
int map_glyph(const vt_unimap *m, u32 c)
{
	if (c > 0xffff)
		return -4;
	u16 **dir = m->dirs[c >> 11];
	if (!dir)
		return -4;
	u16 *row = dir[(c >> 6) & 31];
	if (!row)
		return -4;
	u16 g = row[c & 63];
	return g < 512 ? g : -4;
}

int map_insert(vt_unimap *m, u32 c, u16 glyph)
{
	if (c > 0xffff)
		return -EINVAL;
	// A reference, so that a new directory is linked into the map at once. If the row allocation
	// then fails, the directory without that row is still valid and map_empty frees it.
	u16 **&dir = m->dirs[c >> 11];
	if (!dir) {
		dir = static_cast<u16 **>(kcalloc(32, sizeof(u16 *), GFP_KERNEL));
		if (!dir)
			return -ENOMEM;
	}
	u16 *&row = dir[(c >> 6) & 31];
	if (!row) {
		row = static_cast<u16 *>(kmalloc(64 * sizeof(u16), GFP_KERNEL));
		if (!row)
			return -ENOMEM;
		// Filling with 0xff bytes makes every entry 0xffff, "none"; zero would mean glyph 0.
		KLIBC(memset)(row, 0xff, 64 * sizeof(u16));
	}
	row[c & 63] = glyph;
	m->checksum += (u32(glyph) << 20) + c;
	return 0;
}

// Leaves the vt_unimap itself and its count alone, so a sole owner can refill it in place. The
// pointers are nulled because lookups and later inserts test them.
void map_empty(vt_unimap *m)
{
	for (auto &dir : m->dirs) {
		if (!dir)
			continue;
		for (unsigned r = 0; r < 32; r++)
			kfree(dir[r]);
		kfree(dir);
		dir = nullptr;
	}
	for (auto &inv : m->inverse) {
		kfree(inv);
		inv = nullptr;
	}
	kfree(m->inverse_uni);
	m->inverse_uni = nullptr;
	m->checksum = 0;
}

vt_unimap *map_new(void)
{
	auto *m = static_cast<vt_unimap *>(kzalloc(sizeof(vt_unimap), GFP_KERNEL));
	if (m)
		m->refs = 1;
	return m;
}

// Drops one console's reference and frees the map with the last one. Null is accepted. The caller
// must replace its own pointer afterwards.
void map_put(vt_unimap *m)
{
	if (!m || --m->refs)
		return;
	if (m == default_map)
		default_map = nullptr;
	map_empty(m);
	kfree(m);
}

void vt_unimap_build_inverse(vt_unimap *m, unsigned n)
{
	if (!m->inverse[n]) {
		m->inverse[n] = static_cast<u8 *>(kmalloc(512, GFP_KERNEL));
		if (!m->inverse[n])
			return;
	}
	u8 *inv = m->inverse[n];
	KLIBC(memset)(inv, 0, 512);
	const u16 *t = table_of(n);
	for (unsigned b = 0; b < 256; b++) {
		int g = map_glyph(m, t[b]);
		// The first byte from 32 up keeps the slot, while a control code gives way to a later
		// byte. If bytes 0x41 and 0xc0 both draw glyph 0x41, the slot stays 0x41. A glyph no byte
		// reaches keeps 0.
		if (g >= 0 && g < 512 && inv[g] < 32)
			inv[g] = u8(b);
	}
}

void vt_unimap_build_inverse_unicode(vt_unimap *m)
{
	if (!m->inverse_uni) {
		m->inverse_uni = static_cast<u16 *>(kmalloc(512 * sizeof(u16), GFP_KERNEL));
		if (!m->inverse_uni)
			return;
	}
	u16 *inv = m->inverse_uni;
	KLIBC(memset)(inv, 0, 512 * sizeof(u16));
	for (unsigned d = 0; d < 32; d++) {
		if (!m->dirs[d])
			continue;
		for (unsigned r = 0; r < 32; r++) {
			u16 *row = m->dirs[d][r];
			if (!row)
				continue;
			for (unsigned e = 0; e < 64; e++) {
				u16 g = row[e];
				// Same preference as for bytes: the lowest code point from 32 up wins. The shifts
				// undo the split made in map_glyph.
				if (g < 512 && inv[g] < 32)
					inv[g] = u16((d << 11) | (r << 6) | e);
			}
		}
	}
}

void build_all_inverse(vt_unimap *m)
{
	for (unsigned n = 0; n < 4; n++)
		vt_unimap_build_inverse(m, n);
	vt_unimap_build_inverse_unicode(m);
}

bool maps_equal(const vt_unimap *a, const vt_unimap *b)
{
	// Unequal sums settle it cheaply; equal sums can still be a coincidence, so the rows are
	// compared as well, 128 bytes for 64 entries.
	if (a->checksum != b->checksum)
		return false;
	for (unsigned d = 0; d < 32; d++) {
		if (!a->dirs[d] != !b->dirs[d])
			return false;
		if (!a->dirs[d])
			continue;
		for (unsigned r = 0; r < 32; r++) {
			const u16 *x = a->dirs[d][r], *y = b->dirs[d][r];
			if (!x != !y)
				return false;
			if (x && KLIBC(memcmp)(x, y, 128))
				return false;
		}
	}
	return true;
}

/* Shares an equal map of another console instead of m: 1 when found (m is freed). */
int vt_unimap_unify(vt_console *vc, vt_unimap *m)
{
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		vt_console *o = vt_consoles[n];
		if (!o || !o->unimap_loc)
			continue;
		vt_unimap *om = *o->unimap_loc;
		if (!om || om == m || !maps_equal(om, m))
			continue;
		// The reference on the found map is taken before m is given up. The caller's pointer to m
		// is dead after this and must be read again from the console.
		om->refs++;
		map_put(m);
		*vc->unimap_loc = om;
		return 1;
	}
	return 0;
}

bool map_shared(const vt_unimap *m)
{
	return m->refs > 1;
}

} // namespace

u16 vt_user_table[256] = {};
static constinit bool user_table_ready;

static void user_table_init(void)
{
	// Without this test a later call would overwrite a table loaded through vt_user_table_set.
	if (user_table_ready)
		return;
	auto t = make_user();
	KLIBC(memcpy)(vt_user_table, t.v, sizeof(vt_user_table));
	user_table_ready = true;
}

extern "C" {

const u16 *vt_translation_select(vt_console *vc, unsigned n)
{
	user_table_init();
	if (n > 3)
		n = 0;
	// Remembered so that vt_unimap_inverse uses the inverse of the same table. A number above 3
	// selects table 0.
	vc->translate_index = u8(n);
	return table_of(n);
}

// Returns a glyph number, or -1 for a control code, -3 when the console has no map and -4 when the
// map has no glyph. 0xf000 to 0xf1ff name glyphs 0 to 511 directly and work even without a map.
int vt_unimap_lookup(const vt_console *vc, u32 c)
{
	if (c < 0x20)
		return -1;
	if (c >= 0xf000 && c <= 0xf1ff)
		return int(c & 0x1ff);
	const vt_unimap *m = vc->unimap_loc ? *vc->unimap_loc : nullptr;
	if (!m)
		return -3;
	return map_glyph(m, c);
}

u32 vt_unimap_inverse(const vt_console *vc, u16 glyph, bool unicode)
{
	if (glyph >= 512)
		return 0;
	const vt_unimap *m = vc->unimap_loc ? *vc->unimap_loc : nullptr;
	if (!m)
		return glyph;
	if (unicode)
		return m->inverse_uni ? m->inverse_uni[glyph] : glyph;
	const u8 *inv = m->inverse[vc->translate_index & 3];
	return inv ? inv[glyph] : glyph;
}

u32 vt_byte_to_unicode(u8 b)
{
	user_table_init();
	u16 u = vt_user_table[b];
	// An entry still at its initial value reads as the plain byte: 0xf041 for byte 0x41 gives
	// 0x41, while a loaded 0x2588 is returned as it is.
	return u == (0xf000 | b) ? b : u;
}

// The reverse of vt_byte_to_unicode by linear search. With duplicate entries the lowest byte wins;
// -1 means no byte has this code point.
int vt_unicode_to_byte(u32 c)
{
	user_table_init();
	for (unsigned b = 0; b < 256; b++) {
		u16 u = vt_user_table[b];
		if (u == c || (u == (0xf000 | b) && c == b))
			return int(b);
	}
	return -1;
}

// A binary search over ranges with both ends included. They must be sorted and must not overlap;
// an empty table matches nothing.
static bool in_ranges(const vt_width_range *r, unsigned n, u32 c)
{
	unsigned lo = 0, hi = n;
	while (lo < hi) {
		unsigned mid = (lo + hi) / 2;
		if (c < r[mid].first)
			hi = mid;
		else if (c > r[mid].last)
			lo = mid + 1;
		else
			return true;
	}
	return false;
}

int vt_char_width(u32 c)
{
	if (c < 0xad || (c >= 0xfffc && c <= 0xffff))
		return 1;
	// Zero width is asked first, so it would win for a code point in both tables.
	if (in_ranges(vt_zero_width_ranges, vt_zero_width_count, c))
		return 0;
	if (in_ranges(vt_double_width_ranges, vt_double_width_count, c))
		return 2;
	return 1;
}

u32 vt_char_recompose(u32 base, u32 mark)
{
	// Rejects most characters before the search. The table must be sorted by base and then by
	// mark, as the comparisons below order it. 0 means the pair has no composed form.
	if (base < 0x41 || base > 0x443 || mark < 0x300 || mark > 0x327)
		return 0;
	unsigned lo = 0, hi = vt_recompose_count;
	while (lo < hi) {
		unsigned mid = (lo + hi) / 2;
		const vt_recompose_entry &e = vt_recompose_table[mid];
		if (base < e.base || (base == e.base && mark < e.mark))
			hi = mid;
		else if (base > e.base || mark > e.mark)
			lo = mid + 1;
		else
			return e.composed;
	}
	return 0;
}

u32 vt_char_fallback(u32 c)
{
	// The fullwidth forms lie at a fixed distance from ASCII, so 0xff21 becomes 0x41 without a
	// table entry.
	if (c >= 0xff01 && c <= 0xff5e)
		return c - 0xfee0;
	if (c > 0xffff)
		return 0;
	unsigned lo = 0, hi = vt_fallback_count;
	while (lo < hi) {
		unsigned mid = (lo + hi) / 2;
		const vt_fallback_entry &e = vt_fallback_table[mid];
		if (c < e.code)
			hi = mid;
		else if (c > e.code)
			lo = mid + 1;
		else
			return e.substitute;
	}
	return 0;
}

// Lends the rows for 0x00 to 0x3f and 0x40 to 0x7f, null where absent. They belong to the map and
// last only until it is emptied or freed.
void vt_unimap_ascii_rows(const vt_unimap *m, const u16 *rows[2])
{
	rows[0] = m->dirs[0] ? m->dirs[0][0] : nullptr;
	rows[1] = m->dirs[0] ? m->dirs[0][1] : nullptr;
}

void vt_unimap_free(vt_console *vc)
{
	if (!vc->unimap_loc || !*vc->unimap_loc)
		return;
	map_put(*vc->unimap_loc);
	*vc->unimap_loc = nullptr;
}

int vt_unimap_clear(vt_console *vc)
{
	vt_unimap *m = *vc->unimap_loc;
	// Only a sole owner may empty the map in place; with a shared one the other consoles would
	// lose their glyphs.
	if (m && !map_shared(m)) {
		if (m == default_map)
			default_map = nullptr;
		map_empty(m);
		return 0;
	}
	// Allocated before the old reference is dropped, so a failure leaves the console with the map
	// it had.
	vt_unimap *fresh = map_new();
	if (!fresh)
		return -ENOMEM;
	map_put(m);
	*vc->unimap_loc = fresh;
	return 0;
}

int vt_unimap_copy(vt_console *dst, const vt_console *src)
{
	vt_unimap *m = src->unimap_loc ? *src->unimap_loc : nullptr;
	if (!m)
		return -EINVAL;
	if (*dst->unimap_loc == m)
		return 0;
	// The source still holds its reference to m, so freeing the destination's map cannot free m.
	vt_unimap_free(dst);
	m->refs++;
	*dst->unimap_loc = m;
	return 0;
}

int vt_unimap_set_default(vt_console *vc)
{
	if (default_map) {
		if (*vc->unimap_loc == default_map)
			return 0;
		// The default map exists only while some console holds it, and this console was just found
		// not to, so the map survives this call.
		vt_unimap_free(vc);
		default_map->refs++;
		*vc->unimap_loc = default_map;
		return 0;
	}
	int err = vt_unimap_clear(vc);
	if (err)
		return err;
	vt_unimap *m = *vc->unimap_loc;
	// Where both lists name a code point, the extras below win, as map_insert overwrites. A failed
	// insert does not stop the fill; the last error is returned.
	for (unsigned g = 0; g < 256; g++) {
		int e = map_insert(m, vt_ibmpc_table[g], u16(g));
		if (e)
			err = e;
	}
	for (const font_extra &x : FONT_EXTRAS) {
		int e = map_insert(m, x.unicode, x.glyph);
		if (e)
			err = e;
	}
	if (vt_unimap_unify(vc, m)) {
		m = *vc->unimap_loc;
	} else {
		// Needed only for a map that stays this console's own; one found by the unify step is used
		// with the tables it has.
		build_all_inverse(m);
	}
	default_map = m;
	return err;
}

int vt_unimap_set(vt_console *vc, unsigned count, const vt_unipair *list)
{
	if (!count)
		return 0;
	vt_unimap *m = *vc->unimap_loc;
	if (!m)
		return -EINVAL;
	// Copy on write: the new pairs go into a private copy, and the other holders, default_map
	// included, keep the old map unchanged.
	if (map_shared(m)) {
		vt_unimap *fresh = map_new();
		if (!fresh)
			return -ENOMEM;
		*vc->unimap_loc = fresh;
		for (unsigned d = 0; d < 32; d++)
			for (unsigned r = 0; m->dirs[d] && r < 32; r++)
				for (unsigned e = 0; m->dirs[d][r] && e < 64; e++) {
					// Only real entries are copied, through map_insert, which also builds the
					// copy's checksum.
					u16 g = m->dirs[d][r][e];
					if (g == 0xffff)
						continue;
					if (map_insert(fresh, (d << 11) | (r << 6) | e, g)) {
						// Frees the partial copy. The console still has its count in the old map,
						// so putting the pointer back restores everything.
						map_put(fresh);
						*vc->unimap_loc = m;
						return -ENOMEM;
					}
				}
		// A plain decrement is enough, as the map was shared and cannot reach zero here.
		m->refs--;
		m = fresh;
	} else if (m == default_map) {
		// The map is about to differ from the default, so later consoles must not be given it as
		// such.
		default_map = nullptr;
	}
	int err = 0;
	for (unsigned i = 0; i < count; i++) {
		int e = map_insert(m, list[i].unicode, list[i].glyph);
		if (e)
			err = e;
	}
	// The result may equal another console's map, which is then shared again.
	if (!vt_unimap_unify(vc, m))
		build_all_inverse(m);
	return err;
}

int vt_unimap_get(vt_console *vc, unsigned count, unsigned *total, vt_unipair *list)
{
	const vt_unimap *m = *vc->unimap_loc;
	unsigned n = 0;
	if (m)
		for (unsigned d = 0; d < 32; d++)
			for (unsigned r = 0; m->dirs[d] && r < 32; r++)
				for (unsigned e = 0; m->dirs[d][r] && e < 64; e++) {
					u16 g = m->dirs[d][r][e];
					if (g >= 512)
						continue;
					if (n < count)
						list[n] = {u16((d << 11) | (r << 6) | e), g};
					// Counts past the end of the list too. With count 2 and 5 mapped entries, 2
					// are stored, total is 5 and the result is -ENOMEM, so the caller learns the
					// size to ask for.
					n++;
				}
	*total = n;
	return n > count ? -ENOMEM : 0;
}

void vt_user_maps_update(void)
{
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		vt_console *vc = vt_consoles[n];
		if (!vc || !vc->unimap_loc || !*vc->unimap_loc)
			continue;
		vt_unimap *m = *vc->unimap_loc;
		// The user inverse is derived from vt_user_table and goes stale when that changes. A map
		// shared by several consoles is rebuilt once for each, with the same result.
		vt_unimap_build_inverse(m, VT_MAP_USER);
		vt_unimap_build_inverse_unicode(m);
	}
}

// table16 takes precedence; table8 is read only when it is null, so one of them must be given. An
// 8-bit entry 0x41 is stored as 0xf041, a direct glyph number.
void vt_user_table_set(const u16 *table16, const u8 *table8)
{
	user_table_init();
	for (unsigned i = 0; i < 256; i++)
		vt_user_table[i] = table16 ? table16[i] : u16(0xf000 | table8[i]);
	vt_user_maps_update();
}

void vt_user_table_get(u16 *table16, u8 *table8)
{
	user_table_init();
	if (table16) {
		KLIBC(memcpy)(table16, vt_user_table, sizeof(vt_user_table));
		return;
	}
	vt_console *fg =
	    vt_console_exists(unsigned(vt_fg_console)) ? vt_consoles[vt_fg_console] : nullptr;
	for (unsigned i = 0; i < 256; i++) {
		// The 8-bit form reports glyphs of the foreground console's map. No console, no glyph or a
		// glyph above 0xff all give 0.
		int g = fg ? vt_unimap_lookup(fg, vt_user_table[i]) : -3;
		table8[i] = g >= 0 && g <= 0xff ? u8(g) : 0;
	}
}

void vt_unimap_put_all_default(void)
{
	for (unsigned n = 0; n < VT_CONSOLES; n++) {
		vt_console *vc = vt_consoles[n];
		// Touches only consoles that have a place for a map but none in it. Once one of them has
		// built the default, the rest take a reference to it.
		if (vc && vc->unimap_loc && !*vc->unimap_loc)
			(void)vt_unimap_set_default(vc);
	}
}

} // extern "C"
