/*
 * The live device tree: the node and property records the boot blob is
 * unflattened into, and what the kernel reads through them: tree walks,
 * lookups by path, alias, phandle, type and compatible string, match
 * tables, availability, cell counts, CPU nodes, the typed property readers
 * and references to other nodes with their argument cells.
 *
 * Nodes are never freed and never removed, so a node pointer stays valid
 * without a reference; property values point into the blob.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/compiler.h>
#include <norva/fwnode.h>
#include <norva/kobject.h>
#include <norva/list.h>
#include <norva/mutex.h>
#include <norva/spinlock.h>
#include <norva/sysfs.h>
#include <norva/types.h>

struct device;
struct file;
struct kernfs_node;

struct of_property {
	const char *name; /* in the blob's strings block, or "name" when synthesised */
	int length;
	void *value; /* in the blob's structure block, or behind the record */
	of_property *next;
	u32 flags;
	sysfs_bin_attribute attr; /* the property's file in the settings tree */
};

struct of_node {
	const char *name;      /* the value of the "name" property, or "<NULL>" */
	u32 phandle;           /* 0: none */
	const char *full_name; /* the blob's node name, unit address included */
	struct fwnode fwnode;  /* operations: of_fwnode_ops */
	of_property *properties;
	of_property *deadprops; /* removed at run time, still valid memory */
	of_node *parent, *child, *sibling;
	struct kobject kobj; /* the node's directory under /sys/firmware/devicetree */
	unsigned long flags; /* OF_NODE_* bit numbers, changed atomically */
	void *data;
};

/* Bit numbers of of_node::flags. */
#define OF_NODE_DYNAMIC       1 /* created at run time */
#define OF_NODE_DETACHED      2 /* heads a tree that is not part of the live tree */
#define OF_NODE_POPULATED     3 /* a device or an interrupt controller was made from it */
#define OF_NODE_POPULATED_BUS 4 /* its children were populated */

/* One alias of "/aliases": a stem and the decimal number that follows it. */
struct of_alias_entry {
	list_head link;
	const char *alias; /* the property name */
	of_node *node;
	int id;
	char stem[];
};

/* An entry of a driver's match table; a table ends with an all-empty entry. */
struct of_match_entry {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};
static_assert(sizeof(of_match_entry) == 196);

#define OF_REFERENCE_ARGS_MAX 16

/* A reference to another node with its argument cells. */
struct of_reference_args {
	of_node *node;
	int args_count;
	u32 args[OF_REFERENCE_ARGS_MAX];
};

/* The state of a walk over a reference list. */
struct of_reference_iterator {
	const char *cells_name; /* the provider's cell-count property, or null */
	int cell_count;         /* negative: the provider's property gives it */
	const of_node *parent;  /* the node that holds the list */
	const be32 *list_end;
	const be32 *phandle_end; /* the end of the current entry */
	const be32 *cur;
	u32 phandle;
	int cur_count;
	of_node *node;
};

extern "C" {
extern of_node *of_tree_root;
extern of_node *of_chosen_node;
extern of_node *of_aliases_node;
extern of_node *of_stdout_node;
extern const char *of_stdout_options;
extern list_head of_alias_list;
/* Tree links, property lists and the phandle cache (interrupts saved). */
extern spinlock of_tree_lock;
/* The alias list and property addition and removal with their files. */
extern mutex of_tree_mutex;
extern const fwnode_callbacks of_fwnode_ops;

/* Tree walking. */
of_node *of_tree_next_node(const of_node *prev);
of_node *of_get_next_child(const of_node *node, of_node *prev);
of_node *of_next_child_matching(const of_node *node, of_node *prev,
				bool (*test)(const of_node *child));
of_node *of_get_next_available_child(const of_node *node, of_node *prev);
of_node *of_get_parent_node(const of_node *node);
of_node *of_next_parent_node(const of_node *node);
of_node *of_get_child_by_name(const of_node *node, const char *name);
of_node *of_get_compatible_child_node(const of_node *parent, const char *compatible);

/* Names. */
const char *of_node_basename(const char *text);
bool of_node_name_eq(const of_node *node, const char *name);
bool of_node_name_has_prefix(const of_node *node, const char *prefix);

/* Properties. */
of_property *of_find_property_unlocked(const of_node *node, const char *name, int *length);
of_property *of_find_property(const of_node *node, const char *name, int *length);
const void *of_get_property_unlocked(const of_node *node, const char *name, int *length);
const void *of_get_property(const of_node *node, const char *name, int *length);
[[nodiscard]] int of_add_node_property(of_node *node, of_property *prop);
[[nodiscard]] int of_remove_node_property(of_node *node, of_property *prop);

/* Paths and aliases. */
of_node *of_find_node_opts_by_path(const char *path, const char **options);
of_node *of_find_node_by_path_or_alias(const char *path);
[[nodiscard]] int of_alias_find_id(const of_node *node, const char *stem);
[[nodiscard]] int of_alias_highest_id(const char *stem);
void of_scan_aliases(void *(*allocate)(u64 size, u64 align));

/* Phandles. */
of_node *of_find_node_by_phandle(u32 phandle);
/* Stores every node with a phandle in its empty cache slot. */
void of_phandle_cache_fill(void);

/* Searching the whole tree (from the node after `from`, or the root). */
of_node *of_find_node_by_device_type(const of_node *from, const char *type);
of_node *of_find_node_by_compatible(const of_node *from, const char *type, const char *compatible);
of_node *of_find_matching_node_and_match(const of_node *from, const of_match_entry *table,
					 const of_match_entry **entry);

/* Matching. */
bool of_node_type_is(const of_node *node, const char *type);
unsigned of_compatible_score(const of_node *node, const char *compatible, const char *type,
			     const char *name);
unsigned of_device_is_compatible(const of_node *node, const char *compatible);
unsigned of_compatible_score_list(const of_node *node, const char *const *strings);
bool of_machine_matches_any(const char *const *strings);
const of_match_entry *of_match_table_best(const of_match_entry *table, const of_node *node);
const of_match_entry *of_match_node(const of_match_entry *table, const of_node *node);
const of_match_entry *of_match_device(const of_match_entry *table, const device *dev);
/* The data of the entry of the bound driver's table that matches the device, or null. */
const void *of_device_match_data(const device *dev);

/* Availability. */
bool of_status_in_list(const of_node *node, const char *const *list);
bool of_node_available_unlocked(const of_node *node);
bool of_device_is_available(const of_node *node);

/* Cell counts. */
int of_addr_cells_of(const of_node *node);
int of_size_cells_of(const of_node *node);
int of_node_addr_cells(const of_node *node);
int of_node_size_cells(const of_node *node);

/* CPU nodes. */
of_node *of_next_cpu_node(const of_node *prev);
bool of_cpu_property_matches(const of_node *cpu_node, const char *property, int cpu,
			     unsigned *thread);
bool of_cpu_node_matches(const of_node *cpu_node, int cpu, unsigned *thread);
of_node *of_find_cpu_node(int cpu, unsigned *thread);
/* The node of the CPU's device when it has one, else the one the tree gives. */
of_node *of_cpu_node_for_device(int cpu);
u64 of_cpu_node_hwid(const of_node *cpu_node, unsigned thread);
of_node *of_next_level_cache_node(const of_node *node);

/* The settings-tree view: /sys/firmware/devicetree/base and /proc/device-tree. */
extern kset *of_tree_kset;
void of_sysfs_tree_init(void);
[[nodiscard]] int of_node_attach_sysfs(of_node *node);
char *of_sysfs_unique_name(kernfs_node *dir, const char *name);
[[nodiscard]] int of_property_add_file(of_node *node, of_property *prop);
void of_property_remove_file(of_node *node, of_property *prop);
bool of_node_in_sysfs(const of_node *node);
ssize_t of_property_file_read(file *f, kobject *kobj, const sysfs_bin_attribute *attr, char *buf,
			      loff_t pos, size_t count);

/* Typed property readers. */
const void *of_property_value_sized(const of_node *node, const char *name, u32 min_bytes,
				    u32 max_bytes, size_t *length);
[[nodiscard]] int of_property_read_variable_u8_array(const of_node *node, const char *name, u8 *out,
						     size_t min_count, size_t max_count);
[[nodiscard]] int of_property_read_variable_u16_array(const of_node *node, const char *name,
						      u16 *out, size_t min_count, size_t max_count);
[[nodiscard]] int of_property_read_variable_u32_array(const of_node *node, const char *name,
						      u32 *out, size_t min_count, size_t max_count);
[[nodiscard]] int of_read_u32(const of_node *node, const char *name, u32 *value);
[[nodiscard]] int of_property_read_u32_at(const of_node *node, const char *name, u32 index,
					  u32 *value);
[[nodiscard]] int of_property_read_u64_at(const of_node *node, const char *name, u32 index,
					  u64 *value);
[[nodiscard]] int of_property_count_elems_of_size(const of_node *node, const char *name,
						  int element_size);
bool of_property_read_bool(const of_node *node, const char *name);
[[nodiscard]] int of_property_read_string(const of_node *node, const char *name, const char **text);
[[nodiscard]] int of_property_read_string_helper(const of_node *node, const char *name,
						 const char **out, size_t count, int skip);
[[nodiscard]] int of_property_match_string_index(const of_node *node, const char *name,
						 const char *text);
const char *of_prop_next_string(const of_property *prop, const char *cur);
const be32 *of_prop_next_u32(const of_property *prop, const be32 *cur, u32 *value);
[[nodiscard]] int of_modalias_from_compatible(const of_node *node, char *buffer, size_t size);

/* References. */
[[nodiscard]] int of_reference_iterator_init(of_reference_iterator *it, const of_node *node,
					     const char *list_name, const char *cells_name,
					     int cell_count);
[[nodiscard]] int of_reference_iterator_next(of_reference_iterator *it);
int of_reference_iterator_args(const of_reference_iterator *it, u32 *out, int size);
[[nodiscard]] int __of_parse_phandle_with_args(const of_node *node, const char *list_name,
					       const char *cells_name, int cell_count, int index,
					       of_reference_args *result);
[[nodiscard]] int of_count_references(const of_node *node, const char *list_name,
				      const char *cells_name);
[[nodiscard]] int of_parse_reference_with_map(const of_node *node, const char *list_name,
					      const char *stem, int index,
					      of_reference_args *result);
}

static inline of_node *of_node_of_kobj(kobject *kobj)
{
	return record_of(kobj, of_node, kobj);
}

/* The firmware node of a device-tree node (null for null). */
static inline fwnode *of_fwnode_handle(of_node *node)
{
	return node ? &node->fwnode : nullptr;
}

/* Whether a firmware node is a device-tree node: its operations are the tree's. */
static inline bool is_of_node(const fwnode *fw)
{
	return fw && fw->ops == &of_fwnode_ops;
}

static inline of_node *to_of_node(const fwnode *fw)
{
	return is_of_node(fw) ? record_of(const_cast<fwnode *>(fw), of_node, fwnode) : nullptr;
}

static inline bool of_node_flag_test(const of_node *node, int bit)
{
	return node->flags & (1ul << bit);
}
static inline void of_node_flag_set(of_node *node, int bit)
{
	__atomic_fetch_or(&node->flags, 1ul << bit, __ATOMIC_RELEASE);
}

/* The node referenced by entry index of a plain phandle list, or null. */
static inline of_node *of_reference_target(const of_node *node, const char *list_name, int index)
{
	of_reference_args args;
	if (__of_parse_phandle_with_args(node, list_name, nullptr, 0, index, &args))
		return nullptr;
	return args.node;
}
