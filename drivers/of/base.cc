/*
 * Lookups over the live device tree: walks, names, properties (with
 * run-time addition and removal), paths and aliases, phandles through a
 * 128-slot cache, searches by type and compatible string, match tables,
 * availability and cell counts. The tree itself never changes after
 * unflattening; of_tree_lock covers the pointer walks.
 */
#include <asm/setup.h>
#include <norva/bitmap.h>
#include <norva/cpu.h>
#include <norva/ctype.h>
#include <norva/device.h>
#include <norva/errno.h>
#include <norva/kstrtox.h>
#include <norva/mutex.h>
#include <norva/of.h>
#include <norva/printk.h>
#include <norva/spinlock.h>
#include <norva/string.h>

#include "of_private.h"

extern "C" {
of_node *of_tree_root;
of_node *of_chosen_node;
of_node *of_aliases_node;
of_node *of_stdout_node;
const char *of_stdout_options;
// Filled by of_scan_aliases and searched under of_tree_mutex by the two id lookups.
LIST_HEAD(of_alias_list);
DEFINE_SPINLOCK(of_tree_lock);
// Held around a whole property change, including its file, and taken before of_tree_lock. Keep
// that order in new code.
DEFINE_MUTEX(of_tree_mutex);
// Each slot holds one node, so phandles that share a slot displace each other and a hit must be
// checked against the phandle.
of_node *of_phandle_cache[OF_PHANDLE_CACHE_SLOTS];
}

namespace
{

/* How deep an alias may name another alias before the lookup gives up. */
constexpr int ALIAS_NESTING_MAX = 8;

const char *const status_ok[] = {"okay", "ok", nullptr};
// An entry ending in '-' matches as a prefix, so "fail-" covers "fail-" followed by a reason,
// while "fail" has to match exactly.
const char *const status_failed[] = {"fail", "fail-", nullptr};

/* The base name of the node, cut at its unit address: its start and length. */
size_t node_name_len(const of_node *node, const char **base)
{
	*base = of_node_basename(node->full_name);
	// The length stops at '@' or at the end of the string: "usb@d040000" gives 3.
	return KLIBC(strcspn)(*base, "@");
}

of_node *next_child_unlocked(const of_node *node, of_node *prev)
{
	if (!node)
		return nullptr;
	return prev ? prev->sibling : node->child;
}

/* The node after `from` in depth-first order, or the root. */
of_node *search_start(const of_node *from)
{
	// from itself is not searched, so a caller can pass the previous hit to find the next one;
	// null starts at the root.
	return of_tree_next_node(from);
}

bool name_eq_len(const char *a, size_t alen, const char *b)
{
	// Lengths are compared first because a need not be terminated; memcmp then stays inside both
	// strings.
	return KLIBC(strlen)(b) == alen && !KLIBC(memcmp)(a, b, alen);
}

/* The child whose base name is exactly the first len bytes of path, or null. */
of_node *child_by_component(const of_node *node, const char *path, size_t len)
{
	// The unit address is part of the comparison here, so "usb" does not find "usb@d040000",
	// unlike lookups through of_node_name_eq.
	for (of_node *child = node->child; child; child = child->sibling)
		if (name_eq_len(path, len, of_node_basename(child->full_name)))
			return child;
	return nullptr;
}

// Declared early because aliases and paths resolve each other: an alias value is itself a path
// that may begin with an alias.
of_node *resolve_path(const char *path, int nesting);

/* An alias at the start of path: its node, and where the rest of the path starts. */
of_node *resolve_alias(const char *path, const char **rest, int nesting)
{
	size_t len = KLIBC(strcspn)(path, "/:");
	*rest = path + len;
	// The nesting limit ends a chain of aliases that loops, such as one naming itself.
	if (!of_aliases_node || nesting >= ALIAS_NESTING_MAX)
		return nullptr;
	for (of_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
		if (!name_eq_len(path, len, pp->name))
			continue;
		const char *value = static_cast<const char *>(pp->value);
		if (!of_value_is_string(value, pp->length))
			return nullptr;
		return resolve_path(value, nesting + 1);
	}
	return nullptr;
}

/* The node a path names, without its options; of_tree_lock is held. */
of_node *resolve_path(const char *path, int nesting)
{
	// Found before path moves, so it can be compared with path later to tell whether the walk has
	// run into the options.
	const char *options = KLIBC(strchr)(path, ':');
	if (!KLIBC(strcmp)(path, "/"))
		return of_tree_root;
	of_node *node = of_tree_root;
	if (*path != '/') {
		node = resolve_alias(path, &path, nesting);
		if (!node)
			return nullptr;
	}
	while (node && *path == '/') {
		path++;
		size_t len = KLIBC(strcspn)(path, "/:");
		// An empty component is an error, so "//" or a trailing slash finds nothing; a bare "/"
		// was answered above.
		if (!len)
			return nullptr;
		node = child_by_component(node, path, len);
		path = KLIBC(strchrnul)(path, '/');
		// The jump to the next '/' can land inside the options. For "/soc/uart:a/b" it stops at
		// "/b", beyond the ':', and the walk has to end at uart.
		if (options && options < path)
			break;
	}
	return node;
}

// Returns 0 for no match and a higher score for a better one. Null or empty criteria are skipped,
// but each one given has to match; with none given the score is 0.
unsigned compatible_score(const of_node *node, const char *compatible, const char *type,
			  const char *name)
{
	unsigned score = 0;
	if (compatible && *compatible) {
		of_property *prop = of_find_property_unlocked(node, "compatible", nullptr);
		unsigned index = 0;
		const char *cp = nullptr;
		for (cp = of_prop_next_string(prop, nullptr); cp;
		     cp = of_prop_next_string(prop, cp), index++)
			if (!KLIBC(strcasecmp)(cp, compatible))
				break;
		if (!cp)
			return 0;
		// Each step down the node's "compatible" list costs 4, more than type and name can add
		// together. Index 1 with both gives 0x3ffffffb + 3 = 0x3ffffffe, still below 0x3fffffff
		// for index 0 alone.
		score = 0x3fffffff - 4 * index;
	}
	if (type && *type) {
		if (!of_node_type_is(node, type))
			return 0;
		score += 2;
	}
	if (name && *name) {
		if (!of_node_name_eq(node, name))
			return 0;
		score += 1;
	}
	return score;
}

/* The cell count of the nearest node from `node` up that has the property. */
int cells_of(const of_node *node, bool size, bool *warned)
{
	const char *prop = size ? "#size-cells" : "#address-cells";
	// Remembers the first node passed over without a usable value, so the warning names where the
	// property was expected.
	const of_node *lacking = nullptr;
	int cells = -1;
	{
		// The guard covers only the climb; the coreboot scan and the printing below run after it
		// is released.
		of_tree_guard guard;
		for (const of_node *np = node; np; np = np->parent) {
			int len;
			const void *value = of_get_property_unlocked(np, prop, &len);
			// A value shorter than one cell counts as missing and the climb goes on.
			if (value && len >= 4) {
				cells = int(of_cell(value, 0));
				break;
			}
			if (!lacking)
				lacking = np;
		}
	}
	// The full scan for "coreboot" happens only when a warning is due. On such a tree the flag
	// stays clear and nothing is printed.
	if (lacking && !*warned) {
		bool coreboot = false;
		for (of_node *np = of_tree_next_node(nullptr); np && !coreboot;
		     np = of_tree_next_node(np))
			coreboot = compatible_score(np, "coreboot", nullptr, nullptr);
		if (!coreboot) {
			*warned = true;
			if (size)
				_printk(KERN_WARNING "Missing '#size-cells' in %pOF\n", lacking);
			else
				_printk(KERN_WARNING "Missing '#address-cells' in %pOF\n", lacking);
		}
	}
	// One cell is the default when no ancestor has the property, and also when the stored value
	// turns negative as an int.
	return cells < 0 ? 1 : cells;
}

// One flag per property, so a warning about "#address-cells" does not silence the one about
// "#size-cells".
constinit bool addr_cells_warned, size_cells_warned;

} // namespace

extern "C" {

/* Tree walking. */

of_node *of_tree_next_node(const of_node *prev)
{
	if (!prev)
		return of_tree_root;
	if (prev->child)
		return prev->child;
	// With no child, the next node is the sibling of prev or of its nearest ancestor that has one.
	// A root with children a (holding b) and c is visited as root, a, b, c. It takes no lock
	// itself.
	for (const of_node *np = prev; np; np = np->parent)
		if (np->sibling)
			return np->sibling;
	return nullptr;
}

of_node *of_get_next_child(const of_node *node, of_node *prev)
{
	of_tree_guard guard;
	return next_child_unlocked(node, prev);
}

// test runs while the guard is held, so it has to use the unlocked lookups, as
// of_node_available_unlocked does, and must not take the guard again.
of_node *of_next_child_matching(const of_node *node, of_node *prev,
				bool (*test)(const of_node *child))
{
	of_tree_guard guard;
	for (of_node *child = next_child_unlocked(node, prev); child; child = child->sibling)
		if (test(child))
			return child;
	return nullptr;
}

of_node *of_get_next_available_child(const of_node *node, of_node *prev)
{
	return of_next_child_matching(node, prev, of_node_available_unlocked);
}

of_node *of_get_parent_node(const of_node *node)
{
	if (!node)
		return nullptr;
	of_tree_guard guard;
	return node->parent;
}

of_node *of_next_parent_node(const of_node *node)
{
	return of_get_parent_node(node);
}

// The comparison ignores unit addresses, so "port" finds the first of "port@0" and "port@1".
of_node *of_get_child_by_name(const of_node *node, const char *name)
{
	of_tree_guard guard;
	for (of_node *child = next_child_unlocked(node, nullptr); child; child = child->sibling)
		if (of_node_name_eq(child, name))
			return child;
	return nullptr;
}

of_node *of_get_compatible_child_node(const of_node *parent, const char *compatible)
{
	of_tree_guard guard;
	for (of_node *child = next_child_unlocked(parent, nullptr); child; child = child->sibling)
		if (compatible_score(child, compatible, nullptr, nullptr))
			return child;
	return nullptr;
}

/* Names. */

const char *of_node_basename(const char *text)
{
	const char *slash = KLIBC(strrchr)(text, '/');
	return slash ? slash + 1 : text;
}

bool of_node_name_eq(const of_node *node, const char *name)
{
	if (!node)
		return false;
	const char *base;
	size_t len = node_name_len(node, &base);
	// The node's name was cut at '@', so a name that includes a unit address never matches here.
	return name_eq_len(base, len, name);
}

bool of_node_name_has_prefix(const of_node *node, const char *prefix)
{
	if (!node)
		return false;
	// The unit address is kept for this comparison, so a prefix such as "usb@d" can match.
	return !KLIBC(strncmp)(of_node_basename(node->full_name), prefix, KLIBC(strlen)(prefix));
}

/* Properties. */

of_property *of_find_property_unlocked(const of_node *node, const char *name, int *length)
{
	if (!node)
		return nullptr;
	for (of_property *pp = node->properties; pp; pp = pp->next) {
		if (!KLIBC(strcmp)(pp->name, name)) {
			if (length)
				*length = pp->length;
			return pp;
		}
	}
	return nullptr;
}

of_property *of_find_property(const of_node *node, const char *name, int *length)
{
	of_tree_guard guard;
	return of_find_property_unlocked(node, name, length);
}

const void *of_get_property_unlocked(const of_node *node, const char *name, int *length)
{
	of_property *pp = of_find_property_unlocked(node, name, length);
	// A property whose value pointer is null looks the same as a missing one, so tests for mere
	// presence use of_find_property.
	return pp ? pp->value : nullptr;
}

const void *of_get_property(const of_node *node, const char *name, int *length)
{
	of_property *pp = of_find_property(node, name, length);
	return pp ? pp->value : nullptr;
}

// Appends prop to the node's list unless the name is taken. prop must outlive its stay there, as
// it is linked in and not copied.
int of_add_node_property(of_node *node, of_property *prop)
{
	int err = 0;
	mutex_lock(&of_tree_mutex);
	{
		of_tree_guard guard;
		// A property removed earlier still sits on deadprops; it must leave that list before its
		// next pointer is reused.
		for (of_property **pp = &node->deadprops; *pp; pp = &(*pp)->next) {
			if (*pp == prop) {
				*pp = prop->next;
				break;
			}
		}
		prop->next = nullptr;
		// The loop looks for a duplicate name and finds the tail at once: if it runs out, tail
		// points at the final null link, where prop is stored.
		of_property **tail = &node->properties;
		for (; *tail; tail = &(*tail)->next) {
			if (!KLIBC(strcmp)((*tail)->name, prop->name)) {
				err = -EEXIST;
				break;
			}
		}
		if (!err)
			*tail = prop;
	}
	// Done after the spinlock is released but under the mutex, so list and files change in the
	// same order. A failure to create the file is ignored and the property stays.
	if (!err)
		(void)of_property_add_file(node, prop);
	mutex_unlock(&of_tree_mutex);
	return err;
}

// Identifies the property by pointer, not by name, and returns -ENODEV if it is not on this node's
// list.
int of_remove_node_property(of_node *node, of_property *prop)
{
	if (!prop)
		return -ENODEV;
	int err = -ENODEV;
	mutex_lock(&of_tree_mutex);
	{
		of_tree_guard guard;
		for (of_property **pp = &node->properties; *pp; pp = &(*pp)->next) {
			if (*pp == prop) {
				*pp = prop->next;
				// The property is parked on deadprops instead of being freed, so value pointers
				// handed out earlier by of_get_property stay usable.
				prop->next = node->deadprops;
				node->deadprops = prop;
				err = 0;
				break;
			}
		}
	}
	if (!err)
		of_property_remove_file(node, prop);
	mutex_unlock(&of_tree_mutex);
	return err;
}

/* Paths and aliases. */

of_node *of_find_node_opts_by_path(const char *path, const char **options)
{
	const char *sep = KLIBC(strchr)(path, ':');
	// The options are a pointer into the caller's string and live only as long as it does.
	// "serial0:115200n8" gives "115200n8", and no ':' gives null.
	if (options)
		*options = sep ? sep + 1 : nullptr;
	of_tree_guard guard;
	return resolve_path(path, 0);
}

of_node *of_find_node_by_path_or_alias(const char *path)
{
	return of_find_node_opts_by_path(path, nullptr);
}

int of_alias_find_id(const of_node *node, const char *stem)
{
	int id = -ENODEV;
	mutex_lock(&of_tree_mutex);
	of_alias_entry *a;
	list_for_each_entry(a, &of_alias_list, link)
	{
		if (a->node == node && !KLIBC(strcmp)(a->stem, stem)) {
			id = a->id;
			break;
		}
	}
	mutex_unlock(&of_tree_mutex);
	return id;
}

int of_alias_highest_id(const char *stem)
{
	int id = -ENODEV;
	mutex_lock(&of_tree_mutex);
	of_alias_entry *a;
	list_for_each_entry(a, &of_alias_list, link)
	{
		// The start value -ENODEV is negative, so id 0 already beats it; it is returned when no
		// alias has the stem.
		if (!KLIBC(strcmp)(a->stem, stem) && a->id > id)
			id = a->id;
	}
	mutex_unlock(&of_tree_mutex);
	return id;
}

void of_scan_aliases(void *(*allocate)(u64 size, u64 align))
{
	// Has to be set first, because "stdout-path" below may begin with an alias, which
	// resolve_alias looks up through this node.
	of_aliases_node = of_find_node_by_path_or_alias("/aliases");
	of_chosen_node = of_find_node_by_path_or_alias("/chosen");
	if (!of_chosen_node)
		of_chosen_node = of_find_node_by_path_or_alias("/chosen@0");

	if (of_chosen_node) {
		const char *path = nullptr;
		// The properties are tried in turn and the first one read successfully supplies the path.
		if (of_property_read_string(of_chosen_node, "stdout-path", &path) &&
		    of_property_read_string(of_chosen_node, "norva,stdout-path", &path) &&
		    of_property_read_string(of_aliases_node, "stdout", &path))
			path = nullptr;
		if (path)
			of_stdout_node = of_find_node_opts_by_path(path, &of_stdout_options);
		if (of_stdout_node)
			of_stdout_node->fwnode.flags |= FWNODE_BEST_EFFORT_PROBE;
	}

	if (!of_aliases_node)
		return;
	for (of_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
		// These properties describe the node itself and are not aliases.
		if (!KLIBC(strcmp)(pp->name, "name") || !KLIBC(strcmp)(pp->name, "phandle") ||
		    !KLIBC(strcmp)(pp->name, "norva,phandle"))
			continue;
		const char *value = static_cast<const char *>(pp->value);
		if (!of_value_is_string(value, pp->length))
			continue;
		of_node *node = of_find_node_by_path_or_alias(value);
		if (!node)
			continue;
		size_t len = KLIBC(strlen)(pp->name), stem_len = len;
		// Trailing digits become the id: "serial0" splits into "serial" and 0, "i2c12" into "i2c"
		// and 12. A name without digits leaves nothing to parse and is skipped.
		while (stem_len && KLIBC(isdigit)(pp->name[stem_len - 1]))
			stem_len--;
		int id;
		if (kstrtoint(pp->name + stem_len, 10, &id))
			continue;
		// The stem is stored right behind the entry, hence stem_len + 1 extra bytes for it and its
		// terminator.
		auto *a = static_cast<of_alias_entry *>(
		    allocate(sizeof(of_alias_entry) + stem_len + 1, 4));
		if (!a)
			continue;
		KLIBC(memset)(a, 0, sizeof(of_alias_entry) + stem_len + 1);
		a->alias = pp->name;
		a->node = node;
		a->id = id;
		// No terminator is copied; the memset above supplies it. The alias field, in contrast,
		// points at the property's own name.
		KLIBC(memcpy)(a->stem, pp->name, stem_len);
		list_add_tail(&a->link, &of_alias_list);
	}
}

/* Phandles. */

of_node *of_find_node_by_phandle(u32 phandle)
{
	// Phandle 0 marks a node without one, so searching for it would return an unrelated node.
	if (!phandle)
		return nullptr;
	unsigned slot = of_phandle_slot(phandle);
	of_tree_guard guard;
	of_node *hit = of_phandle_cache[slot];
	if (hit && hit->phandle == phandle)
		return hit;
	for (of_node *np = of_tree_next_node(nullptr); np; np = of_tree_next_node(np)) {
		if (np->phandle == phandle && !of_node_flag_test(np, OF_NODE_DETACHED)) {
			// A node found by the full walk takes over the slot, which makes the next lookup of
			// the same phandle quick.
			of_phandle_cache[slot] = np;
			return np;
		}
	}
	return nullptr;
}

void of_phandle_cache_fill(void)
{
	of_tree_guard guard;
	for (of_node *np = of_tree_next_node(nullptr); np; np = of_tree_next_node(np)) {
		unsigned slot = of_phandle_slot(np->phandle);
		// The first node in tree order keeps a shared slot; the others enter the cache when they
		// are looked up.
		if (np->phandle && !of_phandle_cache[slot])
			of_phandle_cache[slot] = np;
	}
}

/* Searching the whole tree. */

of_node *of_find_node_by_device_type(const of_node *from, const char *type)
{
	of_tree_guard guard;
	for (of_node *np = search_start(from); np; np = of_tree_next_node(np))
		if (of_node_type_is(np, type))
			return np;
	return nullptr;
}

of_node *of_find_node_by_compatible(const of_node *from, const char *type, const char *compatible)
{
	of_tree_guard guard;
	for (of_node *np = search_start(from); np; np = of_tree_next_node(np))
		if (compatible_score(np, compatible, type, nullptr))
			return np;
	return nullptr;
}

of_node *of_find_matching_node_and_match(const of_node *from, const of_match_entry *table,
					 const of_match_entry **entry)
{
	// Cleared before the search, so *entry is null whenever no node is found.
	if (entry)
		*entry = nullptr;
	of_tree_guard guard;
	// Tree order decides which node is returned; the score only picks the best table entry for
	// that node.
	for (of_node *np = search_start(from); np; np = of_tree_next_node(np)) {
		const of_match_entry *m = of_match_table_best(table, np);
		if (m) {
			if (entry)
				*entry = m;
			return np;
		}
	}
	return nullptr;
}

/* Matching. */

bool of_node_type_is(const of_node *node, const char *type)
{
	if (!node || !type)
		return false;
	int len;
	const char *value =
	    static_cast<const char *>(of_get_property_unlocked(node, "device_type", &len));
	return of_value_is_string(value, len) && !KLIBC(strcmp)(value, type);
}

unsigned of_compatible_score(const of_node *node, const char *compatible, const char *type,
			     const char *name)
{
	return compatible_score(node, compatible, type, name);
}

unsigned of_device_is_compatible(const of_node *node, const char *compatible)
{
	of_tree_guard guard;
	return compatible_score(node, compatible, nullptr, nullptr);
}

// The best score reflects the order of the node's own "compatible" list, not the order of strings.
// The guard is taken anew for each string, so callers must not hold it.
unsigned of_compatible_score_list(const of_node *node, const char *const *strings)
{
	unsigned best = 0;
	for (; strings && *strings; strings++) {
		unsigned score = of_device_is_compatible(node, *strings);
		if (score > best)
			best = score;
	}
	return best;
}

bool of_machine_matches_any(const char *const *strings)
{
	of_node *root = of_find_node_by_path_or_alias("/");
	return root && of_compatible_score_list(root, strings);
}

const of_match_entry *of_match_table_best(const of_match_entry *table, const of_node *node)
{
	if (!table)
		return nullptr;
	const of_match_entry *best = nullptr;
	unsigned best_score = 0;
	// The table ends at an entry whose name, type and compatible are all empty; without that
	// terminator the loop runs past the array.
	for (; table->name[0] || table->type[0] || table->compatible[0]; table++) {
		unsigned score =
		    compatible_score(node, table->compatible, table->type, table->name);
		// The strict comparison lets the earlier entry win a tie and keeps entries that score 0
		// from matching.
		if (score > best_score) {
			best = table;
			best_score = score;
		}
	}
	return best;
}

const of_match_entry *of_match_node(const of_match_entry *table, const of_node *node)
{
	of_tree_guard guard;
	return of_match_table_best(table, node);
}

const of_match_entry *of_match_device(const of_match_entry *table, const device *dev)
{
	/* A device that reuses another's node is not matched through it. */
	if (!table || !dev || !dev->of_node || dev_flag_test(dev, DEV_FLAG_OF_NODE_REUSED))
		return nullptr;
	return of_match_node(table, dev->of_node);
}

const void *of_device_match_data(const device *dev)
{
	// Gives null without a device, a driver, a table or a match, and also when the matching entry
	// has no data, so the caller cannot tell these apart.
	const of_match_entry *m =
	    dev ? of_match_device(dev->driver ? dev->driver->of_match_table : nullptr, dev)
		: nullptr;
	return m ? m->data : nullptr;
}

/* Availability. */

bool of_status_in_list(const of_node *node, const char *const *list)
{
	if (!node)
		return false;
	int len;
	const char *status =
	    static_cast<const char *>(of_get_property_unlocked(node, "status", &len));
	if (!status || !of_value_is_string(status, len))
		return false;
	for (; *list; list++) {
		size_t n = KLIBC(strlen)(*list);
		bool prefix = n && (*list)[n - 1] == '-';
		if (prefix ? !KLIBC(strncmp)(status, *list, n) : !KLIBC(strcmp)(status, *list))
			return true;
	}
	return false;
}

bool of_node_available_unlocked(const of_node *node)
{
	if (!node)
		return false;
	// No "status" at all means available. A "status" that is present but not a proper string
	// matches nothing and so counts as unavailable.
	if (!of_find_property_unlocked(node, "status", nullptr))
		return true;
	return of_status_in_list(node, status_ok);
}

bool of_device_is_available(const of_node *node)
{
	of_tree_guard guard;
	return of_node_available_unlocked(node);
}

/* Cell counts. */

int of_addr_cells_of(const of_node *node)
{
	return cells_of(node, false, &addr_cells_warned);
}

int of_size_cells_of(const of_node *node)
{
	return cells_of(node, true, &size_cells_warned);
}

// A node's "reg" is written in its parent's cells, so the search starts at the parent; the root
// has none and uses its own. of_addr_cells_of instead gives the count for the node's children.
int of_node_addr_cells(const of_node *node)
{
	return of_addr_cells_of(node && node->parent ? node->parent : node);
}

int of_node_size_cells(const of_node *node)
{
	return of_size_cells_of(node && node->parent ? node->parent : node);
}

/* CPU nodes. */

of_node *of_next_cpu_node(const of_node *prev)
{
	// The path lookup takes the guard itself, so it has to finish before the guard below is taken.
	of_node *cpus = prev ? prev->parent : of_find_node_by_path_or_alias("/cpus");
	if (!cpus)
		return nullptr;
	of_tree_guard guard;
	for (of_node *np = next_child_unlocked(cpus, const_cast<of_node *>(prev)); np;
	     np = np->sibling) {
		// Only failed processors are skipped. One marked "disabled" is still returned, so callers
		// that care must check availability themselves.
		if (of_status_in_list(np, status_failed))
			continue;
		if (of_node_name_eq(np, "cpu") || of_node_type_is(np, "cpu"))
			return np;
	}
	return nullptr;
}

// Compares each hardware id in the property with that of cpu. The position of the match is the
// thread number: with one cell per id, ids 4 and 5, a cpu whose id is 5 gives thread 1.
bool of_cpu_property_matches(const of_node *cpu_node, const char *property, int cpu,
			     unsigned *thread)
{
	int ac = of_node_addr_cells(cpu_node);
	int len;
	const void *ids = of_get_property(cpu_node, property, &len);
	// With zero address cells and no property there is no id to read, so the node stands for
	// hardware id 0.
	if (!ids && ac == 0)
		return cpu_hwid_matches(cpu, 0);
	// More than two cells would not fit the 64-bit id.
	if (!ids || ac == 0 || ac > 2)
		return false;
	int count = len / (ac * 4);
	for (int i = 0; i < count; i++) {
		const be32 *cursor = static_cast<const be32 *>(ids) + i * ac;
		u64 hwid = 0;
		for (int c = 0; c < ac; c++)
			hwid = (hwid << 32) | be32_to_cpu(cursor[c]);
		if (cpu_hwid_matches(cpu, hwid)) {
			if (thread)
				*thread = unsigned(i);
			return true;
		}
	}
	return false;
}

bool of_cpu_node_matches(const of_node *cpu_node, int cpu, unsigned *thread)
{
	// The server number property is tried first; "reg" is consulted only if that gives no match.
	return of_cpu_property_matches(cpu_node, "ibm,ppc-interrupt-server#s", cpu, thread) ||
	       of_cpu_property_matches(cpu_node, "reg", cpu, thread);
}

of_node *of_find_cpu_node(int cpu, unsigned *thread)
{
	for (of_node *np = of_next_cpu_node(nullptr); np; np = of_next_cpu_node(np))
		if (of_cpu_node_matches(np, cpu, thread))
			return np;
	return nullptr;
}

of_node *of_cpu_node_for_device(int cpu)
{
	const device *dev = cpu >= 0 ? cpu_device_lookup(unsigned(cpu)) : nullptr;
	// A registered processor device answers directly; without one the processor nodes are searched
	// by hardware id.
	return dev ? dev->of_node : of_find_cpu_node(cpu, nullptr);
}

u64 of_cpu_node_hwid(const of_node *cpu_node, unsigned thread)
{
	int ac = of_node_addr_cells(cpu_node);
	int len;
	const be32 *reg = static_cast<const be32 *>(of_get_property(cpu_node, "reg", &len));
	// The property must reach to the end of the requested thread's id: thread 1 with one cell each
	// needs 8 bytes. All ones is the failure value.
	if (!reg || !ac || len < int((thread + 1) * unsigned(ac) * 4))
		return ~0ull;
	reg += thread * unsigned(ac);
	u64 hwid = 0;
	for (int c = 0; c < ac; c++)
		hwid = (hwid << 32) | be32_to_cpu(reg[c]);
	return hwid;
}

// "l2-cache" takes precedence, and "next-level-cache" is followed only when the first gives no
// node.
of_node *of_next_level_cache_node(const of_node *node)
{
	of_node *cache = of_reference_target(node, "l2-cache", 0);
	return cache ? cache : of_reference_target(node, "next-level-cache", 0);
}

} // extern "C"
