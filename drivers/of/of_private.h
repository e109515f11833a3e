/*
 * What the device-tree reader's files share and nothing else sees: the
 * node object type, the phandle cache's hash, the lock guards and small
 * cell readers.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/kobject.h>
#include <norva/of.h>
#include <norva/spinlock.h>
#include <norva/string.h>

#define OF_PHANDLE_CACHE_SLOTS 128

extern "C" {
extern const ktype of_node_object_type;
extern of_node *of_phandle_cache[OF_PHANDLE_CACHE_SLOTS];
}

/* The cache slot of a phandle: the top 7 bits of its multiplicative hash. */
static inline unsigned of_phandle_slot(u32 phandle)
{
	return (phandle * 0x61c88647u) >> 25;
}

/* Holds of_tree_lock for a scope. */
struct of_tree_guard {
	unsigned long flags;
	of_tree_guard() { spin_lock_irqsave(&of_tree_lock, flags); }
	~of_tree_guard() { spin_unlock_irqrestore(&of_tree_lock, flags); }
	of_tree_guard(const of_tree_guard &) = delete;
	of_tree_guard &operator=(const of_tree_guard &) = delete;
};

/* Cell i of a big-endian array. */
static inline u32 of_cell(const void *p, int i)
{
	return be32_to_cpu(static_cast<const be32 *>(p)[i]);
}

/* Whether the bytes of a value hold a terminator within its length. */
static inline bool of_value_is_string(const char *value, int length)
{
	return value && length > 0 && KLIBC(strnlen)(value, size_t(length)) < size_t(length);
}
