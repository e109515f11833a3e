/*
 * make bench: nanoseconds per walk of a cached 8-component path, lock-free
 * and with references, beside 8 std::unordered_map<std::string, void *>
 * lookups of the same names in the same run. Goal: the lock-free walk
 * within 3 times the map lookups.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "../../fs/namei_internal.h"
#include "../../tests/vfs/table_fs.h"
#include "../timing.h"
#include <norva/cred.h>
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/mnt_idmapping.h>
#include <norva/mount.h>
#include <norva/pathname.h>
#include <norva/radix-tree.h>
#include <norva/sched.h>
#include <norva/timekeeping.h>
#include <norva/wait.h>

#include <asm/current.h>

namespace
{

constexpr unsigned components = 8;
constexpr unsigned rounds = 100000;
const char *const names[components] = {"usr",      "share", "doc",  "norva",
				       "examples", "walk",  "deep", "leaf.txt"};

} // namespace

int main()
{
	bit_waitqueues_init();
	timekeeping_init();
	inode_cache_init();
	dentry_cache_init();
	radix_tree_boot_init();
	pathname_cache_init();
	cred_boot_init();
	// Both pointers hold a reference of their own, hence the nested get_cred.
	current->real_cred = current->cred = get_cred(get_cred(&init_cred));
	static super_block sb{};
	static fs_type type{.name = "benchfs", .flags = 0};
	sb.type = &type;
	if (super_caches_init(&sb, type.name))
		return 1;
	sb.flags |= SB_F_BORN | SB_F_ACTIVE;
	sb.root = d_make_root(table_fs_inode(&sb, 1, MODE_DIR | 0755));
	static mount m{};
	m.mnt = {.root = sb.root, .sb = &sb, .flags = 0, .idmap = &nop_mnt_idmap};
	// The mount is its own parent, so there is no other mount above it.
	m.parent = &m;
	m.count = 1;

	std::string text;
	std::unordered_map<std::string, void *> map;
	// at moves down one level per pass and ends on the leaf, which the walks below compare their
	// result with.
	dentry *at = sb.root;
	for (unsigned k = 0; k < components; k++) {
		bool last = k == components - 1;
		hashed_name q = table_fs_name(at, names[k]);
		dentry *d = d_alloc(at, &q);
		// The root took inode number 1, so the components get 2 to 9. Only the last is a regular
		// file; a walk has to pass through the others.
		d_add(d, table_fs_inode(&sb, k + 2, last ? MODE_REG | 0644 : MODE_DIR | 0755));
		// The text grows to "/usr/share/doc/norva/examples/walk/deep/leaf.txt".
		text += "/" + std::string(names[k]);
		map.emplace(names[k], d);
		at = d;
	}
	pathname *name = pathname_from_kernel(text.c_str());
	path root = {&m.mnt, sb.root};
	unsigned long reached = 0;
	// Returns the best time of five runs of 100,000 walks each; flags alone choose the kind of
	// walk.
	auto walks = [&](unsigned flags) {
		return best_seconds(5, [&] {
			for (unsigned r = 0; r < rounds; r++) {
				path got;
				// A walk counts only if it ends on the leaf itself. The path it returns is put
				// each time, so references do not pile up over the rounds.
				if (path_walk_once(WALK_AT_CWD, name, flags, &got, &root) == 0) {
					reached += got.dentry == at;
					path_put(&got);
				}
			}
		});
	};
	double lockless = walks(WALK_RCU);
	double locked = walks(0);
	unsigned long found = 0;
	double theirs = best_seconds(5, [&] {
		for (unsigned r = 0; r < rounds; r++)
			for (const char *n : names)
				found += map.find(n) != map.end();
	});
	// Two kinds of walk, five runs and 100,000 rounds must reach the leaf 1,000,000 times, and the
	// map must be hit 5 x 100,000 x 8 = 4,000,000 times. Otherwise the times would describe failed
	// lookups.
	if (reached != 10ul * rounds || found != 5ul * rounds * components) {
		printf("path walk: the path did not resolve\n");
		return 1;
	}
	// Turns the seconds of a run into nanoseconds per round: 0.02 s gives 200 ns. A round of the
	// map is eight finds, so the ratio compares whole paths.
	double per = 1e9 / double(rounds);
	printf("path walk, 8 cached components   lock-free %6.1f ns   references %6.1f ns   "
	       "8 unordered_map finds %6.1f ns   ratio %.2f (goal <= 3)\n",
	       lockless * per, locked * per, theirs * per, lockless / theirs);
	pathname_put(name);
	return 0;
}
