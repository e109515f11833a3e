/*
 * For host tests: a live tree unflattened from a fixture blob (built by dtc
 * into OF_FIXTURE_DIR) or from a blob built in the test, with the tree's
 * globals reset before and after.
 *
 *	test_tree t("console");
 *	of_node *usb = t.path("/dodavaziv/usb@d040000");
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include <asm/setup.h>
#include <norva/fwnode.h>
#include <norva/initrd.h>
#include <norva/memblock.h>
#include <norva/of.h>
#include <norva/of_fdt.h>

#include "of_private.h"

/* Zeroed, aligned host memory for the unflattener, freed with the tree. */
inline std::vector<void *> &test_tree_blocks()
{
	static std::vector<void *> blocks;
	return blocks;
}

inline void *test_tree_allocate(u64 size, u64 align)
{
	size_t a = align < 8 ? 8 : size_t(align);
	void *p = aligned_alloc(a, (size_t(size) + a - 1) / a * a);
	memset(p, 0, size_t(size));
	test_tree_blocks().push_back(p);
	return p;
}

/* The bytes of a fixture blob, 8-byte aligned as libfdt wants them. */
inline std::vector<u64> fixture_blob(const char *name)
{
#ifdef OF_FIXTURE_DIR
	std::string path = std::string(OF_FIXTURE_DIR) + "/" + name + ".dtb";
#else
	std::string path = name;
#endif
	std::ifstream in(path, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
				std::istreambuf_iterator<char>());
	EXPECT_FALSE(bytes.empty()) << path;
	std::vector<u64> words((bytes.size() + 7) / 8 + 1);
	memcpy(words.data(), bytes.data(), bytes.size());
	return words;
}

inline void test_tree_reset_globals()
{
	of_tree_root = nullptr;
	of_chosen_node = nullptr;
	of_aliases_node = nullptr;
	of_stdout_node = nullptr;
	of_stdout_options = nullptr;
	INIT_LIST_HEAD(&of_alias_list);
	memset(of_phandle_cache, 0, sizeof(of_phandle_cache));
	of_tree_kset = nullptr;
}

/* The early scans' state as a boot finds it: no blob, no memory blocks, no initial RAM image. */
inline void early_scan_state_reset()
{
	memblock_reset();
	boot_fdt = nullptr;
	fdt_chosen_offset = -1;
	fdt_root_addr_cells = fdt_root_size_cells = 0;
	initrd_start = initrd_end = 0;
	phys_initrd_start = 0;
	phys_initrd_size = 0;
	initrd_below_start_ok = 0;
	first_memblock_base = ~0ull;
	first_memblock_size = 0;
}

struct test_tree {
	std::vector<u64> storage;
	void *blob = nullptr;

	explicit test_tree(const char *fixture) : storage(fixture_blob(fixture))
	{
		build(storage.data());
	}
	/* A blob the test built (it must outlive the tree). */
	explicit test_tree(void *built) { build(built); }
	~test_tree()
	{
		drop_dependencies(of_tree_root);
		test_tree_reset_globals();
		for (void *p : test_tree_blocks())
			free(p);
		test_tree_blocks().clear();
	}
	test_tree(const test_tree &) = delete;
	test_tree &operator=(const test_tree &) = delete;

	/* The dependencies parsers recorded between the tree's nodes. */
	static void drop_dependencies(of_node *np)
	{
		for (; np; np = np->sibling) {
			fwnode_dependencies_drop(&np->fwnode);
			drop_dependencies(np->child);
		}
	}

	void build(void *b)
	{
		blob = b;
		test_tree_reset_globals();
		EXPECT_NE(
		    of_unflatten_blob(blob, nullptr, &of_tree_root, test_tree_allocate, false),
		    nullptr);
		of_scan_aliases(test_tree_allocate);
	}

	of_node *path(const char *p) const
	{
		of_node *np = of_find_node_by_path_or_alias(p);
		EXPECT_NE(np, nullptr) << p;
		return np;
	}
};
