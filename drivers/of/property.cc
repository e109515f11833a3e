/*
 * Typed readers of device-tree property values (numbers with length
 * checks, booleans, strings and string lists) and references to other
 * nodes: phandle lists with their argument cells, walked by an iterator,
 * and translated through the providers' "%s-map" tables.
 */
#include <norva/bug.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include "of_private.h"

namespace
{

/* A value of `count` elements read as host-order numbers of the element's width. */
template <typename T>
void read_elements(const void *value, T *out, size_t count)
{
	// Values are big-endian and are put together byte by byte, so the bytes 12 34 read as u16 give
	// 0x1234 on any host. This also means that value need not be aligned for T.
	const u8 *p = static_cast<const u8 *>(value);
	for (size_t i = 0; i < count; i++) {
		T v = 0;
		for (size_t b = 0; b < sizeof(T); b++)
			v = T((v << 8) | p[i * sizeof(T) + b]);
		out[i] = v;
	}
}

// Returns the number of elements read or a negative error. A max_count of 0 lifts the upper limit
// on the property's size but then only min_count elements are read. For a 12-byte value read as
// u32, 1..0 reads one element, 1..4 reads three, and 1..2 fails with -EOVERFLOW because 12 bytes
// exceed 8. out must have room for max_count elements, or for min_count if max_count is 0.
template <typename T>
int read_variable_array(const of_node *node, const char *name, T *out, size_t min_count,
			size_t max_count)
{
	size_t len;
	const void *value = of_property_value_sized(node, name, u32(min_count * sizeof(T)),
						    u32(max_count * sizeof(T)), &len);
	if (is_error_ptr(value))
		return int(ptr_error(value));
	size_t count = max_count ? len / sizeof(T) : min_count;
	read_elements(value, out, count);
	return int(count);
}

/* A map table's mask-like property, at most `cells` words, `fill` beyond its length. */
void read_mask(const of_node *node, const char *name, u32 *out, int cells, u32 fill)
{
	int len = 0;
	const void *value = of_get_property(node, name, &len);
	// A cell counts as present only if all four of its bytes lie inside the value. A missing
	// property leaves every cell at fill.
	for (int i = 0; i < cells; i++)
		out[i] = value && (i + 1) * 4 <= len ? of_cell(value, i) : fill;
}

/*
 * Walks the strings of a property, each of which must end inside the
 * value, until stop(index) holds, handing each to take(index, string):
 * the number taken, -EILSEQ at an unterminated string, -EINVAL when the
 * property is absent and -ENODATA when it has no value.
 */
template <typename Stop, typename Take>
int walk_strings(const of_node *node, const char *name, Stop &&stop, Take &&take)
{
	int len;
	of_property *prop = of_find_property(node, name, &len);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	const char *p = static_cast<const char *>(prop->value), *end = p + len;
	int i = 0;
	// stop is asked before each string, so strings behind the stopping point are not checked for a
	// terminator. Those ahead of a bad one have already been handed to take when the error
	// returns.
	for (; p < end && !stop(i); i++) {
		// If no terminator is found, strnlen returns all the bytes left, and the added 1 takes p +
		// l past end.
		size_t l = KLIBC(strnlen)(p, size_t(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		take(i, p);
		p += l;
	}
	return i;
}

/* The four property names of a "%s-map" translation. */
struct map_names {
	char cells[64], map[64], mask[64], pass[64];
	// Returns false if any name would be cut. The longest suffix, "-map-pass-thru", has 14
	// characters, so a stem may have up to 49.
	bool build(const char *stem)
	{
		return snprintf(cells, sizeof(cells), "#%s-cells", stem) < int(sizeof(cells)) &&
		       snprintf(map, sizeof(map), "%s-map", stem) < int(sizeof(map)) &&
		       snprintf(mask, sizeof(mask), "%s-map-mask", stem) < int(sizeof(mask)) &&
		       snprintf(pass, sizeof(pass), "%s-map-pass-thru", stem) < int(sizeof(pass));
	}
};

} // namespace

extern "C" {

// Shared length check of the numeric readers. Failures come back as error pointers, so callers
// test with is_error_ptr and not for null: -EINVAL for an absent property, -ENODATA for one
// without a value, -EOVERFLOW for one shorter than min_bytes or longer than max_bytes. A max_bytes
// of 0 means no upper limit.
const void *of_property_value_sized(const of_node *node, const char *name, u32 min_bytes,
				    u32 max_bytes, size_t *length)
{
	int len;
	of_property *prop = of_find_property(node, name, &len);
	if (!prop)
		return error_ptr(-EINVAL);
	if (!prop->value)
		return error_ptr(-ENODATA);
	if (u32(len) < min_bytes || (max_bytes && u32(len) > max_bytes))
		return error_ptr(-EOVERFLOW);
	if (length)
		*length = size_t(len);
	return prop->value;
}

int of_property_read_variable_u8_array(const of_node *node, const char *name, u8 *out,
				       size_t min_count, size_t max_count)
{
	return read_variable_array(node, name, out, min_count, max_count);
}

int of_property_read_variable_u16_array(const of_node *node, const char *name, u16 *out,
					size_t min_count, size_t max_count)
{
	return read_variable_array(node, name, out, min_count, max_count);
}

int of_property_read_variable_u32_array(const of_node *node, const char *name, u32 *out,
					size_t min_count, size_t max_count)
{
	return read_variable_array(node, name, out, min_count, max_count);
}

// Reads the first cell and accepts a longer property. The count of 1 is turned into 0 for success.
int of_read_u32(const of_node *node, const char *name, u32 *value)
{
	int ret = of_property_read_variable_u32_array(node, name, value, 1, 0);
	return ret < 0 ? ret : 0;
}

int of_property_read_u32_at(const of_node *node, const char *name, u32 index, u32 *value)
{
	// The element must lie wholly inside the value: index 2 needs 12 bytes, so index 3 of a
	// 12-byte value gives -EOVERFLOW.
	const void *p = of_property_value_sized(node, name, (index + 1) * 4, 0, nullptr);
	if (is_error_ptr(p))
		return int(ptr_error(p));
	*value = of_cell(p, int(index));
	return 0;
}

int of_property_read_u64_at(const of_node *node, const char *name, u32 index, u64 *value)
{
	const void *p = of_property_value_sized(node, name, (index + 1) * 8, 0, nullptr);
	if (is_error_ptr(p))
		return int(ptr_error(p));
	// Read by bytes, since a 64-bit number among 32-bit cells may be aligned to only 4.
	read_elements(static_cast<const u8 *>(p) + index * 8, value, 1);
	return 0;
}

int of_property_count_elems_of_size(const of_node *node, const char *name, int element_size)
{
	int len;
	of_property *prop = of_find_property(node, name, &len);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	// The sign test comes first and keeps a zero element size out of the division. Ten bytes in
	// elements of 4 are refused; in elements of 2 they count as 5.
	if (element_size <= 0 || len % element_size) {
		_printk(KERN_ERR "OF: size of %s in node %pOF is not a multiple of %d\n", name,
			node, element_size);
		return -EINVAL;
	}
	return len / element_size;
}

// Presence alone means true. A property that carries a value is reported in the log but still
// reads as true.
bool of_property_read_bool(const of_node *node, const char *name)
{
	int len;
	of_property *prop = of_find_property(node, name, &len);
	if (prop && len > 0)
		_printk(KERN_WARNING "OF: %pOF: Read of boolean property '%s' with a value.\n",
			node, name);
	return prop != nullptr;
}

// Gives the first string as a pointer into the property's value, not a copy. *text is written only
// on success.
int of_property_read_string(const of_node *node, const char *name, const char **text)
{
	int len;
	of_property *prop = of_find_property(node, name, &len);
	if (!prop)
		return -EINVAL;
	if (!prop->value || !len)
		return -ENODATA;
	const char *value = static_cast<const char *>(prop->value);
	if (!of_value_is_string(value, len))
		return -EILSEQ;
	*text = value;
	return 0;
}

// With out set, stores up to count strings from index skip on and returns how many. With out null,
// it walks the whole list and returns the number of strings after the first skip. For two strings,
// skip 1 and count 1 stop the walk after both, and 2 - 1 gives 1; skip 2 leaves 0, which becomes
// -ENODATA.
int of_property_read_string_helper(const of_node *node, const char *name, const char **out,
				   size_t count, int skip)
{
	int seen = walk_strings(
	    node, name, [&](int i) { return out && size_t(i) >= size_t(skip) + count; },
	    [&](int i, const char *string) {
		    if (out && i >= skip)
			    *out++ = string;
	    });
	if (seen < 0)
		return seen;
	seen -= skip;
	return seen <= 0 ? -ENODATA : seen;
}

int of_property_match_string_index(const of_node *node, const char *name, const char *text)
{
	int found = -1;
	int seen = walk_strings(
	    node, name, [&](int) { return found >= 0; },
	    [&](int i, const char *string) {
		    if (!KLIBC(strcmp)(text, string))
			    found = i;
	    });
	// A match is returned before seen is looked at. The walk stops at the match, so a malformed
	// string behind it goes unnoticed, while one ahead of it ends the walk with -EILSEQ.
	if (found >= 0)
		return found;
	return seen < 0 ? seen : -ENODATA;
}

// cur is null to start, then the string returned last. Null marks the end of the list, but also a
// cur outside the value and a next string without its terminator, so callers never get an
// unterminated string.
const char *of_prop_next_string(const of_property *prop, const char *cur)
{
	if (!prop || !prop->value || prop->length <= 0)
		return nullptr;
	const char *start = static_cast<const char *>(prop->value), *end = start + prop->length;
	const char *next = start;
	if (cur) {
		if (cur < start || cur >= end)
			return nullptr;
		size_t n = KLIBC(strnlen)(cur, size_t(end - cur));
		if (cur + n >= end)
			return nullptr;
		next = cur + n + 1;
	}
	if (next >= end || next + KLIBC(strnlen)(next, size_t(end - next)) >= end)
		return nullptr;
	return next;
}

const be32 *of_prop_next_u32(const of_property *prop, const be32 *cur, u32 *value)
{
	if (!prop || !prop->value)
		return nullptr;
	const be32 *start = static_cast<const be32 *>(prop->value);
	const be32 *next = cur ? cur + 1 : start;
	// Compared in bytes, so a value whose length is no multiple of 4 ends before its partial cell.
	// At the end *value is left as it was.
	if (reinterpret_cast<const char *>(next + 1) >
	    reinterpret_cast<const char *>(start) + prop->length)
		return nullptr;
	*value = be32_to_cpu(*next);
	return next;
}

// Takes the first compatible string and drops everything up to its first comma. A name longer than
// the buffer is cut and the result is still 0.
int of_modalias_from_compatible(const of_node *node, char *buffer, size_t size)
{
	const char *compatible;
	if (of_property_read_string_helper(node, "compatible", &compatible, 1, 0) < 0)
		return -ENODEV;
	const char *comma = KLIBC(strchr)(compatible, ',');
	(void)strscpy(buffer, comma ? comma + 1 : compatible, size);
	return 0;
}

int of_reference_iterator_init(of_reference_iterator *it, const of_node *node,
			       const char *list_name, const char *cells_name, int cell_count)
{
	*it = {};
	// A negative cell_count means there is no fallback for providers lacking the cells property,
	// so that property's name is then required.
	if (cell_count < 0 && !cells_name)
		return -EINVAL;
	int len;
	const be32 *list = static_cast<const be32 *>(of_get_property(node, list_name, &len));
	if (!list)
		return -ENOENT;
	it->cells_name = cells_name;
	it->cell_count = cell_count;
	it->parent = node;
	// The division drops trailing bytes that do not make a whole cell. cur and phandle_end both
	// start at the list, since each step begins where the entry before it ended.
	it->list_end = list + len / 4;
	it->phandle_end = list;
	it->cur = list;
	return 0;
}

// Steps to the next entry: a phandle followed by its argument cells, which cur points at
// afterwards. The provider's cells property sets their number, with cell_count as the fallback. A
// zero phandle is an empty entry of one cell; it succeeds with a null node. -ENOENT means the end
// of the list and -EINVAL a malformed one, where phandle_end stays put.
int of_reference_iterator_next(of_reference_iterator *it)
{
	it->node = nullptr;
	if (!it->cur || it->phandle_end >= it->list_end)
		return -ENOENT;
	it->cur = it->phandle_end;
	it->phandle = be32_to_cpu(*it->cur++);
	int count = 0;
	if (it->phandle) {
		it->node = of_find_node_by_phandle(it->phandle);
		if (it->cells_name) {
			u32 cells;
			if (!it->node) {
				_printk(KERN_ERR "OF: %pOF: could not find phandle %d\n",
					it->parent, int(it->phandle));
				return -EINVAL;
			}
			if (!of_read_u32(it->node, it->cells_name, &cells)) {
				count = int(cells);
			} else if (it->cell_count >= 0) {
				count = it->cell_count;
			} else {
				_printk(KERN_ERR "OF: %pOF: could not get %s for %pOF\n",
					it->parent, it->cells_name, it->node);
				it->node = nullptr;
				return -EINVAL;
			}
		} else {
			count = it->cell_count;
		}
	}
	ptrdiff_t left = it->list_end - it->cur;
	// Keeps the arguments inside the list. A cell count too large for int turns negative and is
	// caught here too.
	if (count < 0 || count > left) {
		if (it->cells_name)
			_printk(KERN_ERR "OF: %pOF: %s = %d found %td\n", it->parent,
				it->cells_name, count, left);
		else
			_printk(KERN_ERR "OF: %pOF: phandle %s needs %d, found %td\n", it->parent,
				it->node ? it->node->full_name : "<no-node>", count, left);
		it->node = nullptr;
		return -EINVAL;
	}
	it->phandle_end = it->cur + count;
	it->cur_count = count;
	return 0;
}

int of_reference_iterator_args(const of_reference_iterator *it, u32 *out, int size)
{
	int count = it->cur_count;
	if (WARN_ON(size < count))
		count = size;
	for (int i = 0; i < count; i++)
		out[i] = be32_to_cpu(it->cur[i]);
	return count;
}

// Finds entry number index. -ENOENT stands both for an empty entry and for an index past the end.
// result may be null to test only whether the entry exists, and it is written only on success.
int __of_parse_phandle_with_args(const of_node *node, const char *list_name, const char *cells_name,
				 int cell_count, int index, of_reference_args *result)
{
	if (index < 0)
		return -EINVAL;
	of_reference_iterator it;
	int ret = of_reference_iterator_init(&it, node, list_name, cells_name, cell_count);
	if (ret)
		return ret;
	for (int cur = 0; !(ret = of_reference_iterator_next(&it)); cur++) {
		if (cur != index)
			continue;
		if (!it.phandle)
			return -ENOENT;
		if (result) {
			result->args_count =
			    of_reference_iterator_args(&it, result->args, OF_REFERENCE_ARGS_MAX);
			result->node = it.node;
		}
		return 0;
	}
	return ret;
}

int of_count_references(const of_node *node, const char *list_name, const char *cells_name)
{
	// Without a cells name, each cell counts as a reference, so 20 bytes are 5.
	if (!cells_name) {
		int len;
		if (!of_get_property(node, list_name, &len))
			return -ENOENT;
		return len / 4;
	}
	of_reference_iterator it;
	int ret = of_reference_iterator_init(&it, node, list_name, cells_name, 0);
	if (ret)
		return ret;
	int count = 0;
	while (!(ret = of_reference_iterator_next(&it)))
		count++;
	// -ENOENT from the iterator is the normal end of the list; other errors mean it is malformed.
	return ret == -ENOENT ? count : ret;
}

// Resolves the reference, then follows "%s-map" tables from provider to provider until one has no
// table. A map entry is spec_len child cells, the parent's phandle, then as many cells as the
// parent declares. result must not be null, and it may already hold an earlier stage of the
// translation when an error is returned.
int of_parse_reference_with_map(const of_node *node, const char *list_name, const char *stem,
				int index, of_reference_args *result)
{
	if (index < 0)
		return -EINVAL;
	map_names names;
	if (!names.build(stem))
		return -ENOMEM;
	int ret = __of_parse_phandle_with_args(node, list_name, names.cells, -1, index, result);
	if (ret)
		return ret;
	const of_node *cur = result->node;
	u32 spec_len;
	ret = of_read_u32(cur, names.cells, &spec_len);
	if (ret)
		return ret;
	// This bound, and the same one on parent_len below, keep the indexing of args, mask and pass
	// inside their arrays.
	if (spec_len > OF_REFERENCE_ARGS_MAX)
		return -EINVAL;

	while (cur) {
		int map_len;
		const be32 *map =
		    static_cast<const be32 *>(of_get_property(cur, names.map, &map_len));
		if (!map)
			return 0;
		map_len /= 4;
		u32 mask[OF_REFERENCE_ARGS_MAX];
		read_mask(cur, names.mask, mask, OF_REFERENCE_ARGS_MAX, ~0u);

		bool match = false;
		of_node *parent = nullptr;
		u32 parent_len = 0;
		while (map_len > int(spec_len) + 1 && !match) {
			match = true;
			// Only bits set in the mask have to agree. Without a mask property all bits do.
			for (u32 i = 0; i < spec_len; i++)
				match &= !((result->args[i] ^ be32_to_cpu(map[i])) & mask[i]);
			map += spec_len;
			map_len -= int(spec_len);
			parent = of_find_node_by_phandle(be32_to_cpu(*map++));
			map_len--;
			if (!parent)
				return -EINVAL;
			// An entry with an unavailable parent cannot match, but its cell count is still read
			// to step over it to the next entry.
			if (!of_device_is_available(parent))
				match = false;
			ret = of_read_u32(parent, names.cells, &parent_len);
			if (ret)
				return ret;
			if (WARN_ON(parent_len > OF_REFERENCE_ARGS_MAX) ||
			    map_len < int(parent_len))
				return -EINVAL;
			map += parent_len;
			map_len -= int(parent_len);
		}
		if (!match)
			return -ENOENT;

		u32 pass[OF_REFERENCE_ARGS_MAX];
		read_mask(cur, names.pass, pass, OF_REFERENCE_ARGS_MAX, 0);
		for (u32 i = 0; i < parent_len; i++) {
			// map already points past the matched entry, so the parent's cells lie at negative
			// offsets from it.
			u32 cell = be32_to_cpu(map[int(i) - int(parent_len)]);
			if (i < spec_len)
				cell = (cell & ~pass[i]) | (result->args[i] & pass[i]);
			result->args[i] = cell;
		}
		result->args_count = int(parent_len);
		result->node = parent;
		cur = parent;
		spec_len = parent_len;
	}
	return 0;
}

} // extern "C"
