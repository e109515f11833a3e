/*
 * Processor identification: the first matching entry of the table wins, the
 * copy is what cur_cpu_spec shows, a refinement keeps the known
 * performance-monitor words and the first platform name, and the feature
 * keys follow the feature words.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <asm/cputable.h>

namespace
{

struct Identify : ::testing::Test {
	void SetUp() override
	{
		memset(&cpu_spec_record, 0, sizeof(cpu_spec_record));
		cur_cpu_spec = nullptr;
		powerpc_base_platform = nullptr;
	}
	void TearDown() override
	{
		for (auto *keys : {cpu_feature_keys, mmu_feature_keys})
			for (int i = 0; i < 32; i++)
				keys[i].key.enabled.counter = 1;
		cpu_feature_keys_ready = false;
	}
};

TEST_F(Identify, ByProcessorVersion)
{
	struct {
		u32 pvr;
		const char *name;
		u32 features, mmu;
		cpu_setup_t setup;
	} cases[] = {
	    {0x00087102, "750CL", 0x8401a008, 0x00010001, ppc_setup_cpu_750cl}, /* the console */
	    {0x00087f1f, "750CL", 0x8401a008, 0x00010001, ppc_setup_cpu_750cl}, /* mask fffff0e0 */
	    {0x000871ff, "740/750", 0x0401a008, 0x00000001, ppc_setup_cpu_750}, /* bit 0x80 set */
	    {0x00083214, "Gekko", 0x8401a008, 0x00000001, ppc_setup_cpu_gekko},
	    {0x00083215, "745/755", 0x0401a008, 0x00000001, ppc_setup_cpu_750},
	    {0x00084202, "740/750", 0x04012008, 0x00000001, ppc_setup_cpu_750},
	    {0x00084203, "740/750", 0x0401a008, 0x00000001, ppc_setup_cpu_750},
	    {0x12345678, "(generic PPC)", 0, 0x00000001, nullptr}, /* unknown */
	};
	for (const auto &c : cases) {
		SetUp();
		cpu_spec *s = cpu_identify(0, c.pvr);
		EXPECT_EQ(s, &cpu_spec_record);
		EXPECT_EQ(cur_cpu_spec, &cpu_spec_record) << "everyone reads the copy";
		EXPECT_STREQ(s->cpu_name, c.name) << std::hex << c.pvr;
		EXPECT_EQ(s->cpu_features, c.features) << c.name;
		EXPECT_EQ(s->mmu_features, c.mmu) << c.name;
		EXPECT_EQ(s->cpu_setup, c.setup) << c.name;
		EXPECT_EQ(s->icache_bsize, 32u);
	}
}

TEST_F(Identify, RefinementKeepsPmcWordsAndTheFirstPlatform)
{
	cpu_identify(0, 0x00087102);
	EXPECT_STREQ(powerpc_base_platform, "ppc750");
	EXPECT_EQ(cur_cpu_spec->num_pmcs, 4u);
	cpu_identify(0, 0x00040000); /* 604: two counters, kind 0 */
	EXPECT_EQ(cur_cpu_spec->num_pmcs, 2u);
	cpu_identify(0, 0x12345678); /* generic: no counters, so the known ones stay */
	EXPECT_EQ(cur_cpu_spec->num_pmcs, 2u);
	EXPECT_STREQ(cur_cpu_spec->cpu_name, "(generic PPC)");
	EXPECT_STREQ(powerpc_base_platform, "ppc750") << "the first identification's name stays";
}

TEST_F(Identify, NameOnlyRefinement)
{
	cpu_identify(0, 0x00087102);
	cpu_name_identify(0x00083214);
	EXPECT_STREQ(cur_cpu_spec->cpu_name, "Gekko");
	EXPECT_EQ(cur_cpu_spec->mmu_features, 0x00010001u) << "only the name changes";
}

TEST_F(Identify, FeatureKeysFollowTheWords)
{
	cpu_identify(0, 0x00087102);
	cpu_feature_keys_apply();
	mmu_feature_keys_apply();
	for (int i = 0; i < 32; i++) {
		EXPECT_EQ(static_key_count_get(&cpu_feature_keys[i].key), (0x8401a008u >> i) & 1)
		    << "cpu bit " << i;
		EXPECT_EQ(static_key_count_get(&mmu_feature_keys[i].key), (0x00010001u >> i) & 1)
		    << "mmu bit " << i;
	}
	cpu_feature_keys_ready = true;
	EXPECT_TRUE(cpu_has_feature(CPU_FTR_CAN_NAP));
	EXPECT_TRUE(cpu_has_feature(CPU_FTR_L2CR));
	EXPECT_FALSE(cpu_has_feature(CPU_FTR_NEED_COHERENT));
	EXPECT_FALSE(cpu_has_feature(CPU_FTR_L3CR));
	EXPECT_TRUE(mmu_has_feature(MMU_FTR_USE_HIGH_BATS));
	EXPECT_FALSE(mmu_has_feature(MMU_FTR_KUAP));
}

TEST(CpuTable, ShapeOfTheTable)
{
	ASSERT_EQ(cpu_specs_count, 37u);
	EXPECT_EQ(cpu_specs[cpu_specs_count - 1].pvr_mask, 0u) << "the catch-all is last";
	for (unsigned i = 0; i < cpu_specs_count; i++)
		EXPECT_EQ(cpu_specs[i].cpu_features & ~CPU_FTRS_POSSIBLE, 0u)
		    << cpu_specs[i].cpu_name;
}

} // namespace

TEST(CpuInfo, RevisionFromTheVersionRegister)
{
	struct row {
		u32 pvr;
		unsigned short major, minor;
	};
	static constexpr row rows[] = {
	    {0x00087102, 113, 2}, /* the 750CL: 0x71 shown in decimal */
	    {0x10080201, 1, 1},   /* version 0x1008: one less than its byte */
	    {0x10090201, 2, 1},   /* above 0x1008: the byte */
	    {0x004e1234, 2, 0x34}, {0x00800312, 3, 0x12},
	    {0x80040123, 1, 3},                        /* bit 31 with version 0x8004: bits 8-11 */
	    {0x800c0123, 1, 3},    {0x80210123, 2, 3}, /* bit 31 above 0x8004: bits 4-7 */
	};
	for (const row &r : rows) {
		unsigned short major = 0, minor = 0;
		ppc_pvr_revision(r.pvr, &major, &minor);
		EXPECT_EQ(major, r.major) << std::hex << r.pvr;
		EXPECT_EQ(minor, r.minor) << std::hex << r.pvr;
	}
}
