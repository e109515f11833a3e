/*
 * make bench: nanoseconds per lock-free dentry lookup hit among 10,000
 * cached names under one parent, beside std::unordered_map<std::string,
 * void *>::find of the same names in the same run; both hash the name
 * on every lookup (the walk alone, with the hash the walk computed while
 * scanning the name, is printed beside). The dentry table has
 * the 16384 buckets of the console's default boot. Goal: within 1.5 times
 * the map.
 */
#include "../../lib/test_errno.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "../timing.h"
#include <norva/dcache.h>
#include <norva/fs.h>
#include <norva/list.h>
#include <norva/wait.h>

/* The table the early start-up step would make (vfs_caches.cc). */
extern hash_list_head *dentry_hashtable;
extern unsigned d_hash_shift;

namespace
{

constexpr unsigned names = 10000;
constexpr unsigned rounds = 50;
constexpr unsigned table_order = 14;

std::string name_of(unsigned i)
{
	return "file-" + std::to_string(i * 7919u) + ".txt";
}

} // namespace

int main()
{
	static hash_list_head table[1u << table_order];
	dentry_hashtable = table;
	d_hash_shift = 32 - table_order;
	bit_waitqueues_init();
	/* The object caches alone: the host has no memory for the start-up's mount tables. */
	dentry_cache_init();
	inode_cache_init();
	static super_block sb{};
	static fs_type type{.name = "benchfs", .flags = 0};
	sb.type = &type;
	if (super_caches_init(&sb, type.name))
		return 1;
	dentry *root = dentry_alloc_anon(&sb);

	std::vector<std::string> keys;
	std::vector<hashed_name> queries;
	std::unordered_map<std::string, void *> map;
	for (unsigned i = 0; i < names; i++)
		keys.push_back(name_of(i));
	for (unsigned i = 0; i < names; i++) {
		const char *c = keys[i].c_str();
		u32 len = u32(keys[i].size());
		hashed_name q = hashed_name_of(c, len, full_name_hash(root, c, len));
		dentry *d = d_alloc(root, &q);
		d_add(d, nullptr);
		queries.push_back(q);
		map.emplace(keys[i], d);
	}

	unsigned long hits = 0;
	auto lookups = [&](bool hash_each) {
		return best_seconds(5, [&] {
			for (unsigned r = 0; r < rounds; r++) {
				rcu_read_lock();
				for (const hashed_name &q : queries) {
					hashed_name h = q;
					if (hash_each)
						h.hash = full_name_hash(root, h.name, h.len);
					u32 seq;
					hits += dentry_lookup_lockless(root, &h, &seq) != nullptr;
				}
				rcu_read_unlock();
			}
		});
	};
	/* The walk hashes each component as it scans it, as the map hashes its key. */
	double ours = lookups(true);
	double lookup_only = lookups(false);
	unsigned long found = 0;
	double theirs = best_seconds(5, [&] {
		for (unsigned r = 0; r < rounds; r++)
			for (const std::string &k : keys)
				found += map.find(k) != map.end();
	});
	if (hits != 10ul * rounds * names || found != 5ul * rounds * names) {
		printf("dentry lookup: a name was not found\n");
		return 1;
	}
	double per = 1e9 / (double(rounds) * names);
	printf("dentry lookup hit, 10000 names under one parent   ours %6.1f ns   "
	       "unordered_map %6.1f ns   ratio %.2f (goal <= 1.5)\n",
	       ours * per, theirs * per, ours / theirs);
	printf("  without the name hash (the bucket walk alone) %6.1f ns   ratio %.2f\n",
	       lookup_only * per, lookup_only / theirs);
	return 0;
}
