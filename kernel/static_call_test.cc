/*
 * Static calls over fake site tables: an update to the current function
 * rewrites nothing, one before start-up only the trampoline, a module's
 * sites follow their key and leave its chain at removal, and a module
 * site naming a trampoline fails the load with both warnings.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/code_patching.h>
#include <asm/host_tables.h>
#include <asm/static_call.h>
#include <norva/init.h>
#include <norva/module_loader.h>
#include <norva/notifier.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/static_call.h>

#include "../lib/printk_capture.h"

namespace
{

/* Kernel text: a trampoline at 0, the kernel's call sites from 16, fake functions from 48. */
alignas(4096) u32 text[64];
u32 *const tramp = &text[0];
void *const fn_a = &text[48];
void *const fn_b = &text[56];

// The inverse of the kernel's offset reading: each field gets the distance from itself to its
// target. The targets are word-aligned, so both flag bits start clear.
void site(static_call_site *s, u32 *at, const void *key)
{
	s->addr = s32(reinterpret_cast<char *>(at) - reinterpret_cast<char *>(&s->addr));
	s->key = s32(reinterpret_cast<const char *>(key) - reinterpret_cast<char *>(&s->key));
}

bool calls(const u32 *at, const void *fn)
{
	// The mask keeps the six opcode bits and the two low bits of the instruction, so a branch
	// without the link bit does not count as a call. The displacement is left to code_branch_dest.
	return (*at & 0xfc000003u) == (PPC_INST_B | BRANCH_SET_LINK) &&
	       code_branch_dest(at) == reinterpret_cast<unsigned long>(fn);
}

// Gives each test one key with two kernel sites, already set up and calling fn_a.
struct Calls : ::testing::Test {
	static_call_target key = {fn_a, 0};
	static_call_site sites[2];

	void SetUp() override
	{
		std::memset(text, 0, sizeof(text));
		static_call_tramp_init(tramp);
		// The init range is empty (0 to 0), so neither site gets the init flag and updates reach
		// both in any kernel phase.
		kernel_text_set(reinterpret_cast<unsigned long>(text),
				reinterpret_cast<unsigned long>(text + 64), 0, 0);
		// Both sites share a key and are listed against address order. Sorting compares keys only,
		// so sites[0] stays first, which the start-up test relies on.
		site(&sites[0], &text[20], &key);
		site(&sites[1], &text[16], &key);
		kernel_static_call_sites_set(sites, sites + 2);
		// The flag is still 1 from an earlier test, and static_call_init_sites would return at
		// once without this reset.
		static_call_initialized = 0;
		static_call_init_sites();
	}
	// The table bounds must not keep naming the fixture's own array after it is destroyed.
	void TearDown() override { kernel_static_call_sites_set(nullptr, nullptr); }
};

TEST_F(Calls, StartUpPointsTheKernelSitesAtTheKeysFunction)
{
	EXPECT_EQ(static_call_initialized, 1);
	EXPECT_EQ(key.sites & 1, 1u) << "the kernel's first site, marked";
	EXPECT_EQ(reinterpret_cast<static_call_site *>(key.sites & ~1ul), &sites[0]);
	EXPECT_EQ(static_call_site_key(&sites[1]), &key);
	EXPECT_TRUE(calls(&text[16], fn_a));
	EXPECT_TRUE(calls(&text[20], fn_a));
}

TEST_F(Calls, UpdateRetargetsTrampolineAndSitesButNotForTheSameFunction)
{
	__static_call_update(&key, tramp, fn_b);
	EXPECT_EQ(key.func, fn_b);
	EXPECT_EQ(code_branch_dest(tramp), reinterpret_cast<unsigned long>(fn_b));
	EXPECT_TRUE(calls(&text[16], fn_b));
	EXPECT_TRUE(calls(&text[20], fn_b));

	/* Out of a direct call's reach: the sites call the trampoline, which branches far. */
	void *far = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(tramp) ^ 0x40000000u);
	// Flipping bit 30 puts the target 1 GiB away, past the 32 MiB a relative PowerPC branch can
	// span. The address is only stored and never called.
	__static_call_update(&key, tramp, far);
	EXPECT_TRUE(calls(&text[16], tramp));
	EXPECT_EQ(tramp[STATIC_CALL_TRAMP_DATA], u32(reinterpret_cast<uintptr_t>(far)));
	__static_call_update(&key, tramp, fn_b);
	EXPECT_TRUE(calls(&text[16], fn_b));

	/* The same function again: every word stays as it is, even one changed behind it. */
	text[16] = 0x12345678;
	tramp[0] = 0x87654321;
	// Both words were overwritten by hand above, so any write before the early return for an
	// unchanged function would show.
	__static_call_update(&key, tramp, fn_b);
	EXPECT_EQ(text[16], 0x12345678u);
	EXPECT_EQ(tramp[0], 0x87654321u);
}

TEST_F(Calls, UpdateBeforeStartUpRetargetsOnlyTheTrampoline)
{
	printk_capture cap;
	// Pretends that start-up has not happened, though the sites were already linked by SetUp; the
	// update must stop after the trampoline.
	static_call_initialized = 0;
	unsigned warnings = warn_count_read();
	__static_call_update(&key, tramp, fn_b);
	EXPECT_EQ(code_branch_dest(tramp), reinterpret_cast<unsigned long>(fn_b));
	EXPECT_TRUE(calls(&text[16], fn_a)) << "the sites keep going where they went";
	EXPECT_EQ(warn_count_read(), warnings + 1);
	// A second early update goes through the same warning line, which has already fired, so the
	// count stays.
	__static_call_update(&key, tramp, fn_a);
	EXPECT_EQ(warn_count_read(), warnings + 1) << "warned once";
	static_call_initialized = 1;
}

// A module made by hand with one text region and two sites. Its table is left for each test to
// fill in before the coming event.
struct FakeModule {
	alignas(4096) u32 code[16];
	static_call_site sites[2];
	module mod{};

	FakeModule()
	{
		std::memset(code, 0, sizeof(code));
		std::strcpy(mod.name, "fake");
		mod.mem[MOD_TEXT] = {code, false, sizeof(code)};
		mod.static_call_sites = sites;
		mod.num_static_call_sites = 2;
		mod.state = MODULE_STATE_COMING;
		// An update checks through patchable_text that a site lies in kernel or module text, so
		// the fake module has to be findable by address.
		module_bounds_widen(&mod);
		list_add(&mod.list, &modules_loaded);
	}
	// Unlinks the module first, so that the global list does not point into freed memory.
	~FakeModule() { list_del(&mod.list); }
	// Calls the callback directly. It does not use its notifier entry, so null will do.
	int event(unsigned long e) { return static_call_module_event(nullptr, e, &mod); }
};

TEST_F(Calls, ModuleSitesFollowTheKeyAndLeaveItsChain)
{
	auto *fm = new FakeModule;
	site(&fm->sites[0], &fm->code[4], &key);
	site(&fm->sites[1], &fm->code[8], &key);
	// Taken before the module event, which replaces the marked pointer in key.sites with a chain.
	static_call_site *kernel_first = reinterpret_cast<static_call_site *>(key.sites & ~1ul);
	/* Near fake functions for the module: its code is far from the kernel's array. */
	void *near_a = &fm->code[12], *near_b = &fm->code[14];
	__static_call_update(&key, tramp, near_a);

	EXPECT_EQ(fm->event(MODULE_STATE_COMING), NOTIFIER_OK);
	EXPECT_TRUE(calls(&fm->code[4], near_a)) << "set to the key's function at load";
	ASSERT_EQ(key.sites & 1, 0u) << "a chain now";
	// Mirrors static_call_chain_record, which is private to the implementation. The members must
	// stay in the same order there and here.
	struct record {
		record *next;
		module *mod;
		static_call_site *sites;
	};
	auto *head = reinterpret_cast<record *>(key.sites);
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(head->mod, &fm->mod);
	ASSERT_NE(head->next, nullptr);
	EXPECT_EQ(head->next->mod, nullptr);
	EXPECT_EQ(head->next->sites, kernel_first);

	__static_call_update(&key, tramp, near_b);
	EXPECT_TRUE(calls(&fm->code[4], near_b));
	EXPECT_TRUE(calls(&fm->code[8], near_b));

	// Frees the module's record only. The chain form stays, now with the kernel's record alone.
	EXPECT_EQ(fm->event(MODULE_STATE_GOING), NOTIFIER_OK);
	head = reinterpret_cast<record *>(key.sites);
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(head->mod, nullptr) << "the module's record is gone";
	EXPECT_EQ(head->next, nullptr);
	kfree(head); /* the kernel's record stays with the key, which this test drops */
	key.sites = 0;
	delete fm;
}

TEST_F(Calls, ModuleSiteNamingATrampolineFailsWithBothWarnings)
{
	printk_capture cap;
	auto *fm = new FakeModule;
	// Only the first entry is filled in below, so the count must leave out the second.
	fm->mod.num_static_call_sites = 1;
	site(&fm->sites[0], &fm->code[4], tramp); /* a trampoline in kernel text, not a key */
	int ret = fm->event(MODULE_STATE_COMING);
	// The error -22 travels as 1 - (-22) = 23 beside the stop flag, and module_notifier_error
	// turns it back.
	EXPECT_EQ(ret, NOTIFIER_STOP_FLAG | (1 + 22));
	EXPECT_EQ(module_notifier_error(ret), -22);
	EXPECT_NE(cap.text().find("Failed to fixup __raw_static_call() usage at: "),
		  std::string::npos)
	    << cap.text();
	EXPECT_NE(cap.text().find("Failed to allocate memory for static calls"), std::string::npos);
	// The trampoline check fails before any site is linked, so the key keeps its marked kernel
	// pointer.
	EXPECT_EQ(key.sites & 1, 1u) << "the key is untouched";
	delete fm;
}

TEST(StaticCallRange, SitesInAnAddressRange)
{
	alignas(4096) static u32 code[8];
	static static_call_target k = {nullptr, 0};
	static static_call_site s[1];
	site(&s[0], &code[2], &k);
	kernel_text_set(reinterpret_cast<unsigned long>(code),
			reinterpret_cast<unsigned long>(code + 8), 0, 0);
	kernel_static_call_sites_set(s, s + 1);
	static_call_initialized = 0;
	static_call_init_sites();
	unsigned long at = reinterpret_cast<unsigned long>(&code[2]);
	const struct {
		unsigned long start, end;
		// The site covers at to at + 3. A range starting on its last byte finds it, one starting
		// at at + 4 does not, and one ending at at - 1 falls just short.
		int found;
	} rows[] = {{at, at, 1}, {at - 8, at - 1, 0}, {at + 3, at + 40, 1}, {at + 4, at + 40, 0}};
	for (const auto &r : rows)
		EXPECT_EQ(static_call_range_has_site(r.start, r.end), r.found) << r.start - at;
	kernel_static_call_sites_set(nullptr, nullptr);
}

} // namespace
