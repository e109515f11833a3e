/*
 * Static keys over fake tables of sites: the start-up sort and the init
 * marks, counted switching with its warnings, changes before start-up,
 * and a kernel key used by a fake module (its chain and its fold-back).
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <asm/host_tables.h>
#include <norva/init.h>
#include <norva/jump_label.h>
#include <norva/module_loader.h>
#include <norva/notifier.h>
#include <norva/panic.h>

#include "../lib/printk_capture.h"

namespace
{

/* Code words of the sites: core text, then start-up text. */
alignas(4096) u32 text[64];
// Registered by SetUp as start-up text, so a site placed here gets the init mark.
alignas(4096) u32 init_text[16];

// Builds an entry as the build would, each field relative to its own address. The target is two
// words, or 8 bytes, past the site, and branch is added to the key's address as its lowest bit.
void site(jump_label_entry *e, u32 *at, static_key *key, bool branch)
{
	u32 *target = at + 2;
	e->code = s32(reinterpret_cast<char *>(at) - reinterpret_cast<char *>(&e->code));
	e->target = s32(reinterpret_cast<char *>(target) - reinterpret_cast<char *>(&e->target));
	e->key = s32(reinterpret_cast<char *>(key) + branch - reinterpret_cast<char *>(&e->key));
}

/* How many of the key's sites in [from, to) are branches (each to its own target). */
unsigned branches(const jump_label_entry *from, const jump_label_entry *to, static_key *key)
{
	unsigned n = 0;
	for (const jump_label_entry *e = from; e < to; e++) {
		if (jump_entry_key(e) != key)
			continue;
		u32 *at = reinterpret_cast<u32 *>(jump_entry_code(e));
		// Whatever is not a no-operation must be a branch that lands on the entry's own target.
		if (*at != PPC_INST_NOP) {
			EXPECT_EQ(code_branch_dest(at), jump_entry_target(e));
			n++;
		}
	}
	return n;
}

// Starts each test with six sites in the kernel's table: four for a key that begins off, one of
// them in start-up text, and two for a key that begins on.
struct Keys : ::testing::Test {
	static constexpr unsigned N = 6;
	jump_label_entry table[N];
	static_key_true on = STATIC_KEY_TRUE_INIT;
	static_key_false off = STATIC_KEY_FALSE_INIT;

	void SetUp() override
	{
		// No-operations are the right initial form for both keys: off with the branch bit clear
		// and on with it set both give a wanted type of 0.
		for (u32 &w : text)
			w = PPC_INST_NOP;
		for (u32 &w : init_text)
			w = PPC_INST_NOP;
		kernel_text_set(reinterpret_cast<unsigned long>(text),
				reinterpret_cast<unsigned long>(text + 64),
				reinterpret_cast<unsigned long>(init_text),
				reinterpret_cast<unsigned long>(init_text + 16));
		/* Interleaved, as the linker leaves them: the sort must group them. */
		site(&table[0], &text[0], &off.key, false);
		site(&table[1], &text[4], &on.key, true);
		site(&table[2], &text[8], &off.key, false);
		site(&table[3], &init_text[0], &off.key, false);
		site(&table[4], &text[12], &on.key, true);
		site(&table[5], &text[16], &off.key, false);
		kernel_jump_table_set(table, table + N);
		kernel_phase = KERNEL_PHASE_BOOTING;
		// Cleared because jump_label_init returns at once when it is set, and each test brings a
		// fresh table.
		static_key_initialized = false;
		jump_label_init();
	}
	void TearDown() override
	{
		// The table is a member of the fixture and goes away with it, so the registered bounds
		// must not outlast the test.
		kernel_jump_table_set(nullptr, nullptr);
		kernel_phase = KERNEL_PHASE_BOOTING;
	}
	unsigned off_branches() { return branches(table, table + N, &off.key); }
};

TEST_F(Keys, StartUpSortsMarksInitSitesAndLinksEachKey)
{
	EXPECT_TRUE(static_key_initialized);
	const jump_label_entry *first_off =
	    reinterpret_cast<jump_label_entry *>(off.key.type & ~STATIC_KEY_TYPE_MASK);
	const jump_label_entry *first_on =
	    reinterpret_cast<jump_label_entry *>(on.key.type & ~STATIC_KEY_TYPE_MASK);
	ASSERT_NE(first_off, nullptr);
	ASSERT_NE(first_on, nullptr);
	EXPECT_EQ(jump_entry_key(first_off), &off.key);
	EXPECT_EQ(jump_entry_key(first_on), &on.key);
	EXPECT_EQ(on.key.type & STATIC_KEY_TYPE_MASK, STATIC_KEY_TYPE_TRUE) << "flags kept";
	/* Each key's sites form one run, by code address, every field still pointing home. */
	std::vector<unsigned long> codes;
	for (const jump_label_entry &e : table) {
		codes.push_back(jump_entry_code(&e));
		// The 8 bytes are the two words that site put between code and target; a swap that forgot
		// to adjust a displacement would show up here.
		EXPECT_EQ(jump_entry_target(&e), jump_entry_code(&e) + 8);
	}
	// Neighbouring entries must rise by key, and by code address where the key is the same.
	for (unsigned i = 1; i < N; i++) {
		auto ka = jump_entry_key(&table[i - 1]), kb = jump_entry_key(&table[i]);
		EXPECT_TRUE(ka < kb || (ka == kb && codes[i - 1] < codes[i])) << i;
	}
	unsigned init_sites = 0;
	for (const jump_label_entry &e : table) {
		// Just one of the six sites lies in start-up text, and its position after the sort depends
		// on the key addresses, so it is found by address.
		bool in_init =
		    jump_entry_code(&e) == reinterpret_cast<unsigned long>(&init_text[0]);
		EXPECT_EQ(jump_entry_is_init(&e), in_init);
		init_sites += jump_entry_is_init(&e);
	}
	EXPECT_EQ(init_sites, 1u);
	EXPECT_EQ(off_branches(), 0u) << "start-up rewrites nothing";
}

TEST_F(Keys, CountedSwitchingAndItsWarnings)
{
	printk_capture cap;
	enum op { INC, DEC, ENABLE, DISABLE };
	struct row {
		op what;
		int count;
		unsigned branch_sites;
		// A running total since the test began, not a count per row. The second decrement at 0
		// therefore still expects 1, as that warning fires once.
		unsigned warnings;
	} rows[] = {
	    {INC, 1, 4, 0},    {INC, 2, 4, 0},    {DEC, 1, 4, 0}, /* two enables, one disable: on */
	    {DEC, 0, 0, 0},    {DEC, 0, 0, 1},    {DEC, 0, 0, 1}, /* at 0: one warning, never
								     negative */
	    {ENABLE, 1, 4, 1}, {ENABLE, 1, 4, 1}, {DISABLE, 0, 0, 1}, {DISABLE, 0, 0, 1},
	    {INC, 1, 4, 1},    {DEC, 0, 0, 1},
	};
	unsigned start = warn_count_read();
	for (const row &r : rows) {
		switch (r.what) {
		case INC:
			// Adds to the count, whereas the enable row sets the key on, which is why a repeated
			// enable still expects 1.
			EXPECT_TRUE(static_key_slow_inc(&off.key));
			break;
		case DEC:
			static_key_slow_dec(&off.key);
			break;
		case ENABLE:
			static_key_enable_now(&off.key);
			break;
		case DISABLE:
			static_key_disable_now(&off.key);
			break;
		}
		EXPECT_EQ(static_key_count_get(&off.key), r.count) << int(&r - rows);
		EXPECT_EQ(off_branches(), r.branch_sites) << int(&r - rows);
		EXPECT_EQ(warn_count_read() - start, r.warnings) << int(&r - rows);
	}
	EXPECT_EQ(branches(table, table + N, &on.key), 0u) << "the other key's sites are untouched";
}

TEST_F(Keys, InitSitesAreLeftAloneOnceTheSystemRuns)
{
	u32 *init_site = &init_text[0];
	static_key_enable_now(&off.key);
	EXPECT_NE(*init_site, PPC_INST_NOP) << "before the system runs, init sites follow the key";
	static_key_disable_now(&off.key);
	// The disable has just put the init site back to a no-operation, so a branch found there
	// afterwards could come only from the next enable.
	kernel_phase = KERNEL_PHASE_RUNNING;
	static_key_enable_now(&off.key);
	EXPECT_EQ(*init_site, PPC_INST_NOP);
	// Three of the four sites switch; the one in start-up text is skipped.
	EXPECT_EQ(off_branches(), 3u);
}

TEST_F(Keys, ChangeBeforeStartUpWarnsNamingTheOperation)
{
	printk_capture cap;
	// Pretends that start-up has not run, while the table and the key's entries from SetUp remain
	// in place.
	static_key_initialized = false;
	const struct {
		// One signature for the four calls; the increment returns a bool and is wrapped in a
		// lambda that drops it.
		void (*change)(static_key *);
		const char *name;
	} rows[] = {
	    {static_key_enable_now, "static_key_enable_now(): static key"},
	    {[](static_key *k) { (void)static_key_slow_inc(k); },
	     "static_key_slow_inc(): static key"},
	    {static_key_slow_dec, "static_key_slow_dec(): static key"},
	    {static_key_disable_now, "static_key_disable_now(): static key"},
	};
	// The order matters for the final count: enable gives 1, the increment 2, the decrement 1 and
	// the disable 0.
	for (const auto &r : rows) {
		r.change(&off.key);
		EXPECT_NE(cap.text().find(r.name), std::string::npos) << r.name;
	}
	EXPECT_NE(cap.text().find("used before call to jump_label_init()"), std::string::npos);
	EXPECT_EQ(static_key_count_get(&off.key), 0) << "the changes still took effect";
	static_key_initialized = true;
}

/* A fake module with a text region of sites and its own jump table. */
struct FakeModule {
	alignas(4096) u32 code[32];
	alignas(4096) u32 init_code[8];
	jump_label_entry entries[3];
	module mod{};

	FakeModule()
	{
		for (u32 &w : code)
			w = PPC_INST_NOP;
		for (u32 &w : init_code)
			w = PPC_INST_NOP;
		std::strcpy(mod.name, "fake");
		// The two regions let module_holds tell start-up code from the rest, which decides the
		// init marks.
		mod.mem[MOD_TEXT] = {code, false, sizeof(code)};
		mod.mem[MOD_INIT_TEXT] = {init_code, false, sizeof(init_code)};
		mod.jump_entries = entries;
		mod.num_jump_entries = 3;
		// Init sites of a module are rewritten in this state and skipped once it is live.
		mod.state = MODULE_STATE_COMING;
		module_bounds_widen(&mod);
		// Listed so that a lookup by code address can find the module; patchable_text depends on
		// that before a site is written.
		list_add(&mod.list, &modules_loaded);
	}
	// Unlinked before the memory goes, since the list node is part of this object.
	~FakeModule() { list_del(&mod.list); }
	int event(unsigned long e) { return jump_label_module_event(nullptr, e, &mod); }
};

TEST_F(Keys, KernelKeyUsedByAModuleChainsAndFoldsBack)
{
	printk_capture cap;
	auto *fm = new FakeModule;
	// Deliberately out of order: sorting gives code[0], code[8] and then init_code[0].
	site(&fm->entries[0], &fm->code[8], &off.key, false);
	site(&fm->entries[1], &fm->init_code[0], &off.key, false);
	site(&fm->entries[2], &fm->code[0], &off.key, false);
	// Taken before the module arrives, because the type word will then hold a chain and no longer
	// the entry.
	jump_label_entry *kernel_first =
	    reinterpret_cast<jump_label_entry *>(off.key.type & ~STATIC_KEY_TYPE_MASK);

	EXPECT_EQ(fm->event(MODULE_STATE_COMING), NOTIFIER_OK);
	ASSERT_TRUE(off.key.type & STATIC_KEY_TYPE_LINKED);
	/* Two records: the module's at the head, then the kernel's with its first entry. */
	struct record {
		// Repeats the field order of static_key_chain_record so that the chain can be read here; a
		// change to that struct has to be made here too.
		record *next;
		jump_label_entry *entries;
		module *mod;
	};
	auto *head = reinterpret_cast<record *>(off.key.type & ~STATIC_KEY_TYPE_MASK);
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(head->mod, &fm->mod);
	EXPECT_EQ(head->entries, &fm->entries[0]);
	ASSERT_NE(head->next, nullptr);
	EXPECT_EQ(head->next->mod, nullptr);
	EXPECT_EQ(head->next->entries, kernel_first);
	EXPECT_EQ(head->next->next, nullptr);
	/* Sorted by code address: the init site (in the later region) comes last. */
	EXPECT_FALSE(jump_entry_is_init(&fm->entries[0]));
	EXPECT_FALSE(jump_entry_is_init(&fm->entries[1]));
	EXPECT_TRUE(jump_entry_is_init(&fm->entries[2]));

	/* Enabling rewrites the kernel's and the module's sites, init ones while coming. */
	static_key_enable_now(&off.key);
	// The kernel is still booting and the module still coming, so the init sites on both sides are
	// included: four and three.
	EXPECT_EQ(off_branches(), 4u);
	EXPECT_EQ(branches(fm->entries, fm->entries + 3, &off.key), 3u);
	static_key_disable_now(&off.key);
	// Changed while the key is off and the sites are no-operations, so the next enable shows what
	// a live module gets: two of three.
	fm->mod.state = MODULE_STATE_LIVE;
	static_key_enable_now(&off.key);
	EXPECT_EQ(branches(fm->entries, fm->entries + 3, &off.key), 2u)
	    << "a live module's init site is not rewritten";

	// Removing the module's record leaves the kernel's alone, so the key must point directly at
	// its old first entry again.
	EXPECT_EQ(fm->event(MODULE_STATE_GOING), NOTIFIER_OK);
	EXPECT_FALSE(off.key.type & STATIC_KEY_TYPE_LINKED);
	EXPECT_EQ(reinterpret_cast<jump_label_entry *>(off.key.type & ~STATIC_KEY_TYPE_MASK),
		  kernel_first);
	// Shows that the restored pointer still leads to the kernel's four sites.
	static_key_disable_now(&off.key);
	EXPECT_EQ(off_branches(), 0u);
	EXPECT_EQ(cap.text().find("WARNING"), std::string::npos) << cap.text();
	delete fm;
}

TEST_F(Keys, ModuleLoadedWhileTheKeyIsOnGetsItsSitesSet)
{
	auto *fm = new FakeModule;
	// Limits the table to the one entry filled in below; the other two are never set.
	fm->mod.num_jump_entries = 1;
	site(&fm->entries[0], &fm->init_code[0], &off.key, false);
	// Done before the module's table is announced, so this rewrite reaches the kernel's sites and
	// not the module's.
	static_key_enable_now(&off.key);
	EXPECT_EQ(fm->event(MODULE_STATE_COMING), NOTIFIER_OK);
	// The key is on but began off, and that mismatch makes module_coming rewrite the new sites.
	EXPECT_NE(fm->init_code[0], PPC_INST_NOP) << "the init site takes the enabled path";
	EXPECT_EQ(fm->event(MODULE_STATE_GOING), NOTIFIER_OK);
	delete fm;
}

TEST(StaticBranch, HostedSitesReadTheKey)
{
	static_key_true t = STATIC_KEY_TRUE_INIT;
	static_key_false f = STATIC_KEY_FALSE_INIT;
	EXPECT_TRUE(static_branch_likely(&t));
	EXPECT_TRUE(static_branch_unlikely(&t));
	EXPECT_FALSE(static_branch_likely(&f));
	EXPECT_FALSE(static_branch_unlikely(&f));
	// The counters are set directly and no site is rewritten, so a changed answer shows that the
	// branch macros read the count here.
	t.key.enabled.counter = 0;
	f.key.enabled.counter = 1;
	EXPECT_FALSE(static_branch_likely(&t));
	EXPECT_TRUE(static_branch_unlikely(&f));
}

} // namespace
