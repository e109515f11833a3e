/* The key service's rules that user space cannot isolate: the permission table, the time-left
 * column of /proc/keys, the index hash's low-bit rule, keyring links whose hashes collide, and
 * quota counters after a refusal. */
#include <norva/cred.h>
#include <norva/err.h>
#include <norva/errno.h>
#include <norva/key.h>

#include <gtest/gtest.h>

#include <string.h>

#include <asm/host_rcu.h>

#include "internal.h"

namespace
{

TEST(KeyPermission, ClassesAndCodes)
{
	alignas(8) unsigned char groups_storage[sizeof(group_info) + sizeof(kgid_t)] = {};
	auto *groups = reinterpret_cast<group_info *>(groups_storage);
	groups->ngroups = 1;
	groups->gid[0] = kgid_t{50};
	kernel_key k{};
	k.uid = kuid_t{100};
	k.gid = kgid_t{50};
	/* possessor: search; owner: view; group: read; other: write */
	k.perm = 0x08010204;
	cred owner{}, member{}, supplementary{}, stranger{};
	owner.fsuid = kuid_t{100};
	owner.fsgid = kgid_t{1};
	member.fsuid = kuid_t{200};
	member.fsgid = kgid_t{50};
	supplementary.fsuid = kuid_t{200};
	supplementary.fsgid = kgid_t{1};
	supplementary.group_info = groups;
	stranger.fsuid = kuid_t{300};
	stranger.fsgid = kgid_t{1};
	struct {
		const cred *c;
		bool possessed;
		int need;
		int result;
	} cases[] = {
	    {&owner, false, KEY_NEED_VIEW, 0},
	    {&owner, false, KEY_NEED_READ, -EACCES},
	    {&owner, false, KEY_NEED_WRITE, -EACCES}, /* the owner byte alone, not other's */
	    {&member, false, KEY_NEED_READ, 0},
	    {&member, false, KEY_NEED_VIEW, -EACCES},
	    {&supplementary, false, KEY_NEED_READ, 0},
	    {&stranger, false, KEY_NEED_WRITE, 0},
	    {&stranger, false, KEY_NEED_READ, -EACCES},
	    {&stranger, false, KEY_NEED_SEARCH, -EACCES},
	    {&stranger, true, KEY_NEED_SEARCH, 0},
	    {&owner, true, KEY_NEED_SEARCH, 0},
	    {&stranger, false, KEY_NEED_LINK, -EACCES},
	    {&stranger, false, KEY_NEED_UNLINK, 0},
	    {&stranger, false, KEY_SYSADMIN_OVERRIDE, 0},
	    {&stranger, false, KEY_AUTHTOKEN_OVERRIDE, 0},
	    {&stranger, false, KEY_DEFER_PERM_CHECK, 0},
	    {&owner, true, 0, -EACCES},
	};
	for (const auto &c : cases)
		EXPECT_EQ(key_check_permission(make_key_ref(&k, c.possessed), c.c, c.need),
			  c.result)
		    << "uid " << c.c->fsuid.val << " possessed " << c.possessed << " need "
		    << c.need;

	/* A group byte that grants nothing leaves the group to the other byte. */
	k.perm = 0x00000002;
	EXPECT_EQ(key_check_permission(make_key_ref(&k, false), &member, KEY_NEED_READ), 0);
	/* An invalid gid matches no group. */
	k.perm = 0x00000200;
	k.gid = kgid_t{INVALID_UID_VALUE};
	EXPECT_EQ(key_check_permission(make_key_ref(&k, false), &member, KEY_NEED_READ), -EACCES);
}

TEST(KeyProcText, TimeLeft)
{
	const s64 now = 1000000;
	struct {
		s64 expiry;
		const char *text;
	} cases[] = {
	    {KEY_EXPIRY_NEVER, "perm"}, {now, "expd"},
	    {now - 5, "expd"},          {now + 59, "59s"},
	    {now + 60, "1m"},           {now + 3599, "59m"},
	    {now + 86399, "23h"},       {now + 6 * 86400 + 86399, "6d"},
	    {now + 604800, "1w"},       {now + 3 * 604800 + 5, "3w"},
	};
	for (const auto &c : cases) {
		char buf[24];
		key_time_left_text(buf, sizeof(buf), c.expiry, now);
		EXPECT_STREQ(buf, c.text) << c.expiry - now;
	}
}

TEST(KeyIndexHash, LowBitsSeparateKeyrings)
{
	struct {
		u32 hash;
		bool keyring;
		u32 result;
	} cases[] = {
	    {0x12345670, true, 0x12345670},  {0x12345671, true, (0x12345671u * 17) & ~0xfu},
	    {0x12345671, false, 0x12345671}, {0x12345670, false, 0x12345670 | 0x1 | 0x1},
	    {0xf0000000, false, 0xf000000f}, {0x00000000, false, 0x00000001},
	};
	for (const auto &c : cases)
		EXPECT_EQ(key_hash_low_bits(c.hash, c.keyring), c.result) << std::hex << c.hash;
}

/* The hash of one description stays the same for a type and tag whatever pairs were hashed
 * between, and differs with the type or the tag. */
TEST(KeyIndexHash, DescriptionHashDependsOnTypeAndTagOnly)
{
	const char d[] = "a description";
	const size_t n = sizeof(d) - 1;
	const u32 first = key_description_hash(d, n, 1, 5);
	struct {
		u64 type_id, tag_id;
	} between[] = {{5, 5}, {1, 6}, {9, 5}, {2, 5}, {1, 5}};
	for (const auto &b : between) {
		u32 h = key_description_hash(d, n, b.type_id, b.tag_id);
		if (b.type_id == 1 && b.tag_id == 5)
			EXPECT_EQ(h, first);
		else
			EXPECT_NE(h, first) << b.type_id << "/" << b.tag_id;
		EXPECT_EQ(key_description_hash(d, n, 1, 5), first) << b.type_id << "/" << b.tag_id;
		EXPECT_EQ(key_description_hash(d, n, b.type_id, b.tag_id), h);
	}
	EXPECT_NE(key_description_hash("b description", n, 1, 5), first);
}

/* Keys owned by uid 1000 and uid 0 under small limits; the keys are never released, as the
 * collector's work has no queue here. */
/*
 * Links whose hashes collide: the index tells them apart by type and by
 * description (length, then bytes past the first two), and the first
 * differing bit it is given is the lowest bit at which their chunks differ.
 */
TEST(KeyringIndex, CollidingHashesStayApart)
{
	const assoc_array_key_ops *ops = &keyring_assoc_array_ops;
	key_domain_tag tag{};
	const char *descs[] = {
	    "co",        "col",         "collide-00", "collide-01",     "collide-10",
	    "collide-0", "collide-000", "cz",         "collide-00\x01", "collide-00\x80"};
	constexpr int N = sizeof(descs) / sizeof(descs[0]) + 1;
	static kernel_key keys[N];
	for (int i = 0; i < N; i++) {
		kernel_key &k = keys[i];
		k = kernel_key{};
		atomic_set(&k.usage, 2);
		const char *d = i < N - 1 ? descs[i] : "collide-00";
		size_t len = strlen(d);
		k.index_key.hash = 0x5a5a5a51;
		k.index_key.len_desc = u32(len) | u32(u8(d[0])) << 16 | u32(u8(d[1])) << 24;
		/* The last shares a description with the third but has another type. */
		k.index_key.type = i < N - 1 ? &key_type_user : &key_type_logon;
		k.index_key.type_id = i < N - 1 ? 7 : 8;
		k.index_key.domain_tag = &tag;
		k.index_key.tag_id = 9;
		k.index_key.description = d;
	}
	assoc_array array;
	assoc_array_init(&array);
	for (kernel_key &k : keys) {
		assoc_array_edit_script *edit =
		    assoc_array_prepare_insert(&array, ops, &k.index_key, &k);
		ASSERT_FALSE(is_error_ptr(edit));
		ASSERT_EQ(edit->dead_leaf, nullptr) << k.index_key.description;
		assoc_array_commit_edit(edit);
	}
	host_rcu_quiescent();
	EXPECT_EQ(array.nr_leaves_on_tree, unsigned(N));
	for (kernel_key &k : keys)
		EXPECT_EQ(assoc_array_lookup(&array, ops, &k.index_key), &k)
		    << k.index_key.description;
	key_index_key probe = keys[2].index_key;
	probe.description = "collide-02";
	EXPECT_EQ(assoc_array_lookup(&array, ops, &probe), nullptr);

	for (int i = 0; i < N; i++)
		for (int j = 0; j < N; j++) {
			if (i == j)
				continue;
			int bit = ops->first_difference(&keys[i], &keys[j].index_key);
			ASSERT_GE(bit, 0);
			for (int w = 0; w <= bit / 32; w++) {
				u32 diff = ops->leaf_key_chunk(&keys[i], w * 32) ^
					   ops->index_key_chunk(&keys[j].index_key, w * 32);
				u32 below = w < bit / 32 ? ~0u : (1u << (bit % 32)) - 1;
				EXPECT_EQ(diff & below, 0u) << descs[i % (N - 1)] << " / " << j;
				if (w == bit / 32)
					EXPECT_TRUE(diff >> (bit % 32) & 1) << i << " / " << j;
			}
		}
	assoc_array_destroy(&array, ops);
	for (kernel_key &k : keys)
		EXPECT_EQ(atomic_read(&k.usage), 1);
}

/*
 * A keyring's direct look-up finds every link among many: through nodes
 * split by the hash's nibbles, through more links than a node holds whose
 * hashes share their low 24 bits (a shortcut, deep nodes) and as many whose
 * hashes collide outright; hashes and descriptions that are not linked are
 * not found.
 */
TEST(KeyringIndex, LookUpFindsEveryLinkAtAnyDepth)
{
	const assoc_array_key_ops *ops = &keyring_assoc_array_ops;
	key_domain_tag tag{};
	constexpr int RANDOM = 300, DEEP = 20, SAME = 20, N = RANDOM + DEEP + SAME;
	static kernel_key keys[N];
	static char descs[N][16];
	u32 seed = 12345;
	for (int i = 0; i < N; i++) {
		kernel_key &k = keys[i];
		k = kernel_key{};
		/* The index's reference and the test's. */
		atomic_set(&k.usage, 2);
		snprintf(descs[i], sizeof(descs[i]), "k%d", i);
		size_t len = strlen(descs[i]);
		seed = seed * 1103515245u + 12345u;
		/* More than a node holds share 24 bits (their low nibble alone: even), and as many
		 * the whole hash. */
		u32 hash = i < RANDOM          ? seed | 1
			   : i < RANDOM + DEEP ? u32(i - RANDOM) << 24 | 0x00345672
					       : 0x0abcdef1;
		k.index_key.hash = hash;
		k.index_key.len_desc =
		    u32(len) | u32(u8(descs[i][0])) << 16 | u32(u8(descs[i][1])) << 24;
		k.index_key.type = &key_type_user;
		k.index_key.type_id = 7;
		k.index_key.domain_tag = &tag;
		k.index_key.tag_id = 9;
		k.index_key.description = descs[i];
	}
	kernel_key ring{};
	atomic_set(&ring.usage, 1);
	ring.index_key.type = &key_type_keyring;
	auto *array = reinterpret_cast<assoc_array *>(&ring.payload[2]);
	assoc_array_init(array);
	for (kernel_key &k : keys) {
		assoc_array_edit_script *edit =
		    assoc_array_prepare_insert(array, ops, &k.index_key, &k);
		ASSERT_FALSE(is_error_ptr(edit));
		assoc_array_commit_edit(edit);
	}
	host_rcu_quiescent();
	for (kernel_key &k : keys) {
		key_ref_t r = keyring_find_to_update(make_key_ref(&ring, false), &k.index_key);
		EXPECT_EQ(key_ref_to_ptr(r), &k) << k.index_key.description;
		if (r)
			atomic_dec(&k.usage);
	}
	/* A linked hash with another description, and an unlinked hash beside the deep run. */
	key_index_key probe = keys[RANDOM + DEEP].index_key;
	probe.description = "k9999";
	probe.len_desc = 5 | u32('k') << 16 | u32('9') << 24;
	EXPECT_EQ(keyring_find_to_update(make_key_ref(&ring, false), &probe), 0u);
	probe = keys[RANDOM].index_key;
	probe.hash = 0xff345672;
	EXPECT_EQ(keyring_find_to_update(make_key_ref(&ring, false), &probe), 0u);
	assoc_array_destroy(array, ops);
	for (kernel_key &k : keys)
		EXPECT_EQ(atomic_read(&k.usage), 1);
}

void keys_boot_once()
{
	static bool booted;
	if (!booted) {
		key_caches_boot_init();
		booted = true;
	}
}

TEST(KeyQuota, RefusalLeavesCountersAndSerialsAreDistinct)
{
	keys_boot_once();
	const int saved_keys = key_quota_maxkeys, saved_bytes = key_quota_maxbytes;
	key_quota_maxkeys = 3;
	key_quota_maxbytes = 100;
	kernel_key *keys[4] = {};
	for (int i = 0; i < 3; i++) {
		keys[i] = key_allocate(&key_type_user, "quota-key", kuid_t{1000}, kgid_t{1000},
				       nullptr, KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
		ASSERT_FALSE(is_error_ptr(keys[i])) << i;
	}
	key_owner_quota *u = keys[0]->user;
	EXPECT_EQ(u->qnkeys, 3);
	EXPECT_EQ(u->qnbytes, 3u * 10u); /* the description and its NUL */
	kernel_key *refused = key_allocate(&key_type_user, "quota-key", kuid_t{1000}, kgid_t{1000},
					   nullptr, KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
	EXPECT_EQ(ptr_error(refused), -EDQUOT);
	EXPECT_EQ(u->qnkeys, 3);
	EXPECT_EQ(u->qnbytes, 30u);
	EXPECT_EQ(atomic_read(&u->nkeys), 3);
	/* Overrunning is allowed when asked for; uid 0 counts against the root limits. */
	keys[3] = key_allocate(&key_type_user, "quota-key", kuid_t{1000}, kgid_t{1000}, nullptr,
			       KEY_POS_ALL, KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	EXPECT_FALSE(is_error_ptr(keys[3]));
	EXPECT_EQ(u->qnkeys, 4);
	for (int i = 0; i < 5; i++)
		EXPECT_FALSE(
		    is_error_ptr(key_allocate(&key_type_user, "root-key", kuid_t{0}, kgid_t{0},
					      nullptr, KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr)));
	/* A payload that would pass the byte limit is refused and changes nothing. */
	EXPECT_EQ(key_charge_payload(keys[0], 71), -EDQUOT);
	EXPECT_EQ(keys[0]->datalen, 0u);
	EXPECT_EQ(key_charge_payload(keys[0], 20), 0);
	EXPECT_EQ(u->qnbytes, 60u);
	EXPECT_EQ(keys[0]->quotalen, 30u);
	/* An empty or too long description is refused before any charge. */
	EXPECT_EQ(ptr_error(key_allocate(&key_type_user, "", kuid_t{1000}, kgid_t{1000}, nullptr, 0,
					 KEY_ALLOC_QUOTA_OVERRUN, nullptr)),
		  -EINVAL);
	EXPECT_EQ(u->qnkeys, 4);

	for (int i = 0; i < 4; i++) {
		EXPECT_GE(keys[i]->serial, 3);
		for (int j = 0; j < i; j++)
			EXPECT_NE(keys[i]->serial, keys[j]->serial);
		kernel_key *found = key_lookup(keys[i]->serial);
		EXPECT_EQ(found, keys[i]);
		if (found == keys[i])
			atomic_dec(&found->usage);
	}
	EXPECT_EQ(ptr_error(key_lookup(2)), -ENOKEY);
	key_quota_maxkeys = saved_keys;
	key_quota_maxbytes = saved_bytes;
}

/*
 * A keyring's slot is prepared before the key is instantiated: a keyring
 * that cannot take the link (its owner's byte quota is full, it is revoked,
 * its restriction refuses) fails the instantiation and leaves the key as it
 * was, uninstantiated and uncharged, so that it can still be instantiated
 * elsewhere. Every refusal gives the keyring's 4-byte charge back.
 */
TEST(KeyInstantiate, KeyringRefusingTheLinkLeavesTheKeyUninstantiated)
{
	keys_boot_once();
	const int saved_bytes = key_quota_maxbytes;
	kernel_key *full = keyring_alloc(".full", kuid_t{2000}, kgid_t{2000}, nullptr, KEY_POS_ALL,
					 KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	kernel_key *revoked = keyring_alloc(".revoked", kuid_t{0}, kgid_t{0}, nullptr, KEY_POS_ALL,
					    KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	kernel_key *closed = keyring_alloc(".closed", kuid_t{0}, kgid_t{0}, nullptr, KEY_POS_ALL,
					   KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(full));
	ASSERT_FALSE(is_error_ptr(revoked));
	ASSERT_FALSE(is_error_ptr(closed));
	/* As revocation leaves it (revoking here would queue the collector, which has no queue). */
	revoked->flags |= 1ul << KEY_FLAG_REVOKED;
	ASSERT_EQ(keyring_set_restriction(make_key_ref(closed, true), nullptr, nullptr), 0);
	/* Room for 3 more bytes: a link needs 4. */
	key_quota_maxbytes = int(full->user->qnbytes) + 3;
	const u32 full_bytes = full->user->qnbytes;

	struct {
		kernel_key *keyring;
		bool negative;
		int error;
	} cases[] = {
	    {full, false, -EDQUOT},        {full, true, -EDQUOT},   {revoked, false, -EKEYREVOKED},
	    {revoked, true, -EKEYREVOKED}, {closed, false, -EPERM}, {closed, true, -EPERM},
	};
	for (const auto &c : cases) {
		const char *name = c.keyring->index_key.description;
		kernel_key *k = key_allocate(&key_type_user, "pending", kuid_t{0}, kgid_t{0},
					     nullptr, KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
		ASSERT_FALSE(is_error_ptr(k));
		const int nikeys = atomic_read(&k->user->nikeys);
		const u32 quotalen = k->quotalen, ring_len = c.keyring->datalen;
		int ret = c.negative ? key_instantiate_negative(k, 60, ENOKEY, c.keyring, nullptr)
				     : key_instantiate_and_link(k, "hello", 5, c.keyring, nullptr);
		EXPECT_EQ(ret, c.error) << name << " negative " << c.negative;
		EXPECT_EQ(k->state, 0) << name;
		EXPECT_EQ(k->payload[0], nullptr) << name;
		EXPECT_EQ(k->quotalen, quotalen) << name;
		EXPECT_EQ(k->expiry, KEY_EXPIRY_NEVER) << name;
		EXPECT_EQ(atomic_read(&k->user->nikeys), nikeys) << name;
		EXPECT_EQ(c.keyring->datalen, ring_len) << name;
		EXPECT_EQ(full->user->qnbytes, full_bytes) << name;
		/* Still free to be instantiated, not -EBUSY. */
		EXPECT_EQ(key_instantiate_and_link(k, "hello", 5, nullptr, nullptr), 0) << name;
		EXPECT_EQ(k->state, 1) << name;
	}

	/* With one more byte of room the link is made and charged. */
	key_quota_maxbytes = int(full->user->qnbytes) + 4;
	kernel_key *k = key_allocate(&key_type_user, "pending", kuid_t{0}, kgid_t{0}, nullptr,
				     KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
	ASSERT_FALSE(is_error_ptr(k));
	EXPECT_EQ(key_instantiate_and_link(k, "hello", 5, full, nullptr), 0);
	EXPECT_EQ(k->state, 1);
	EXPECT_EQ(full->datalen, 4u);
	EXPECT_EQ(full->user->qnbytes, full_bytes + 4);
	/* A second key of the same index key replaces the link without another charge. */
	kernel_key *again = key_allocate(&key_type_user, "pending", kuid_t{0}, kgid_t{0}, nullptr,
					 KEY_POS_ALL, KEY_ALLOC_IN_QUOTA, nullptr);
	ASSERT_FALSE(is_error_ptr(again));
	EXPECT_EQ(key_instantiate_and_link(again, "hello", 5, full, nullptr), 0);
	EXPECT_EQ(full->datalen, 4u);
	/* A keyring linked into one it holds closes a loop, and the charge goes back. */
	kernel_key *inner = keyring_alloc(".inner", kuid_t{0}, kgid_t{0}, nullptr, KEY_POS_ALL,
					  KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
	ASSERT_FALSE(is_error_ptr(inner));
	kernel_key *outer = keyring_alloc(".outer", kuid_t{0}, kgid_t{0}, nullptr, KEY_POS_ALL,
					  KEY_ALLOC_IN_QUOTA, nullptr, inner);
	ASSERT_FALSE(is_error_ptr(outer));
	EXPECT_EQ(inner->datalen, 4u);
	EXPECT_EQ(keyring_link_key(outer, inner), -EDEADLK);
	EXPECT_EQ(outer->datalen, 0u);
	EXPECT_EQ(keyring_link_key(inner, inner), -EDEADLK);
	EXPECT_EQ(inner->datalen, 4u);
	/* A move onto an equal link with the exclusive flag is refused; without it replaces. */
	EXPECT_EQ(keyring_link_key(outer, k), 0);
	EXPECT_EQ(keyring_link_key(inner, again), 0);
	EXPECT_EQ(inner->datalen, 8u);
	EXPECT_EQ(keyring_move_key(again, inner, outer, 1), -EEXIST);
	EXPECT_EQ(inner->datalen, 8u);
	EXPECT_EQ(outer->datalen, 4u);
	EXPECT_EQ(keyring_move_key(again, inner, outer, 0), 0);
	EXPECT_EQ(inner->datalen, 4u);
	EXPECT_EQ(outer->datalen, 4u);
	EXPECT_EQ(keyring_move_key(again, inner, outer, 0), -ENOENT);
	host_rcu_quiescent();
	key_quota_maxbytes = saved_bytes;
}

} // namespace
