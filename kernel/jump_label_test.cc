/*
 * Static keys over a fake table of sites: the start-up sort groups each
 * key's sites, flipping a key rewrites exactly its sites (no-operation or
 * branch to the taken path), and counted switches patch on 0 -> 1 and 1 -> 0.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <norva/jump_label.h>

namespace
{

struct Sites : ::testing::Test {
	static constexpr unsigned N = 5;
	u32 code[N * 4];
	jump_entry table[N];
	static_key_true on = STATIC_KEY_TRUE_INIT;
	static_key_false off = STATIC_KEY_FALSE_INIT;

	void site(unsigned i, static_key *key, bool branch)
	{
		jump_entry &e = table[i];
		u32 *at = &code[i * 4], *target = &code[i * 4 + 2];
		e.code = s32(reinterpret_cast<char *>(at) - reinterpret_cast<char *>(&e.code));
		e.target =
		    s32(reinterpret_cast<char *>(target) - reinterpret_cast<char *>(&e.target));
		e.key =
		    s32(reinterpret_cast<char *>(key) + branch - reinterpret_cast<char *>(&e.key));
	}
	void SetUp() override
	{
		for (u32 &w : code)
			w = 0x38600000;
		/* Interleaved, as the linker leaves them: the sort must group them. */
		site(0, &off.key, false);
		site(1, &on.key, true);
		site(2, &off.key, false);
		site(3, &on.key, true);
		site(4, &off.key, false);
		static_key_initialized = true;
		jump_label_init_table(table, table + N);
	}
	void TearDown() override { static_key_initialized = false; }

	unsigned branches_of(static_key *key)
	{
		unsigned n = 0;
		for (const jump_entry &e : table) {
			if (jump_entry_key(&e) != key)
				continue;
			u32 *at = reinterpret_cast<u32 *>(jump_entry_code(&e));
			if (*at != PPC_INST_NOP) {
				EXPECT_EQ(code_branch_dest(at), jump_entry_target(&e));
				n++;
			}
		}
		return n;
	}
};

TEST_F(Sites, SortGroupsEachKeysSites)
{
	EXPECT_EQ(jump_entry_key(&table[0]), jump_entry_key(&table[1]));
	const jump_entry *first_on = on.key.entries, *first_off = off.key.entries;
	ASSERT_NE(first_on, nullptr);
	ASSERT_NE(first_off, nullptr);
	EXPECT_EQ(jump_entry_key(first_on), &on.key);
	EXPECT_EQ(jump_entry_key(first_off), &off.key);
	EXPECT_TRUE(jump_entry_is_branch(first_on));
	EXPECT_FALSE(jump_entry_is_branch(first_off));
	/* The displacements still point at the same sites after the moves. */
	unsigned seen = 0;
	for (const jump_entry &e : table)
		for (unsigned i = 0; i < N; i++)
			seen +=
			    jump_entry_code(&e) == reinterpret_cast<unsigned long>(&code[i * 4]);
	EXPECT_EQ(seen, N);
	EXPECT_EQ(branches_of(&on.key), 0u) << "initial states: every site a no-operation";
	EXPECT_EQ(branches_of(&off.key), 0u);
}

TEST_F(Sites, FlippingAKeyRewritesOnlyItsSites)
{
	static_key_disable_now(&on.key);
	EXPECT_EQ(static_key_count_get(&on.key), 0);
	EXPECT_EQ(branches_of(&on.key), 2u) << "a likely site jumps once its key is off";
	EXPECT_EQ(branches_of(&off.key), 0u);
	static_key_enable_now(&off.key);
	EXPECT_EQ(branches_of(&off.key), 3u);
	static_key_enable_now(&on.key);
	EXPECT_EQ(branches_of(&on.key), 0u);
}

TEST_F(Sites, CountedSwitchPatchesAtTheEdges)
{
	static_key_slow_inc(&off.key);
	static_key_slow_inc(&off.key);
	EXPECT_EQ(branches_of(&off.key), 3u);
	static_key_slow_dec(&off.key);
	EXPECT_EQ(static_key_count_get(&off.key), 1);
	EXPECT_EQ(branches_of(&off.key), 3u) << "still on";
	static_key_slow_dec(&off.key);
	EXPECT_EQ(branches_of(&off.key), 0u);
	static_key_slow_dec(&off.key);
	EXPECT_EQ(static_key_count_get(&off.key), 0) << "the count does not go below 0";
}

TEST(StaticBranch, HostedSitesReadTheKey)
{
	static_key_true t = STATIC_KEY_TRUE_INIT;
	static_key_false f = STATIC_KEY_FALSE_INIT;
	EXPECT_TRUE(static_branch_likely(&t));
	EXPECT_TRUE(static_branch_unlikely(&t));
	EXPECT_FALSE(static_branch_likely(&f));
	EXPECT_FALSE(static_branch_unlikely(&f));
	t.key.enabled = 0;
	f.key.enabled = 1;
	EXPECT_FALSE(static_branch_likely(&t));
	EXPECT_TRUE(static_branch_unlikely(&f));
}

} // namespace
