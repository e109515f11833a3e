/*
 * The device-control interface's shared tables and helpers: link-mode
 * parameters read from the names, media, the legacy mask conversions, the
 * slot helpers, the operations check at registration and the
 * time-stamping answers of a device and by clock.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <norva/ethtool.h>
#include <norva/netdevice.h>

#include "../../lib/printk_capture.h"

namespace
{

// Linear search for the exact name. An unknown name gives ETHTOOL_LINK_MODE_COUNT, one past the
// last valid index, so a caller has to check the result before it indexes the parameter table with
// it.
u32 mode_named(const char *name)
{
	for (u32 m = 0; m < ETHTOOL_LINK_MODE_COUNT; m++)
		if (!strcmp(ethtool_link_mode_names[m], name))
			return m;
	return ETHTOOL_LINK_MODE_COUNT;
}

// Turns a medium number into its bit in the 16-bit media mask. T is 0 and gives 1; NONE is 10 and
// gives 1024.
constexpr u16 medium(u32 n)
{
	return u16(1u << n);
}

TEST(Ethtool, LinkModeParametersFollowTheNames)
{
	// The order matters, because these numbers are the bit positions expected in p.media. They
	// agree with the medium numbers tested further down, where "BaseMLD" is 9 and an unknown
	// string is 10.
	enum : u32 { T, K, S, C, L, D, E, F, V, MLD, NONE };
	struct row {
		const char *name;
		s32 speed;
		u8 lanes, min_pairs, pairs, duplex;
		u16 media;
	} rows[] = {
	    {"10baseT/Half", 10, 1, 2, 4, 0, medium(T)},
	    {"1000baseT/Full", 1000, 1, 4, 4, 1, medium(T)},
	    {"Autoneg", -1, 0, 0, 0, 255, medium(NONE)},
	    {"LLRS", -1, 0, 0, 0, 255, medium(NONE)},
	    {"10000baseR_FEC", 10000, 1, 0, 0, 1, 0},
	    {"2500baseX/Full", 2500, 1, 0, 0, 1, u16(medium(S) | medium(C) | medium(L))},
	    {"10000baseKX4/Full", 10000, 4, 0, 0, 1, medium(K)},
	    {"20000baseMLD2/Full", 20000, 2, 0, 0, 1, medium(MLD)},
	    {"100000baseLR4_ER4/Full", 100000, 4, 0, 0, 1, u16(medium(L) | medium(E))},
	    {"200000baseLR4_ER4_FR4/Full", 200000, 4, 0, 0, 1,
	     u16(medium(L) | medium(E) | medium(F))},
	    {"800000baseDR8_2/Full", 800000, 8, 0, 0, 1, medium(D)},
	    {"10000baseLRM/Full", 10000, 1, 0, 0, 1, medium(L)},
	    {"100baseFX/Half", 100, 1, 0, 0, 0, medium(F)},
	    {"100baseT1/Full", 100, 1, 1, 1, 1, medium(T)},
	    {"10baseT1S_P2MP/Half", 10, 1, 1, 1, 0, medium(T)},
	    {"10baseT1BRR/Full", 10, 1, 1, 1, 1, medium(T)},
	    {"1600000baseDR8_2/Full", 1600000, 8, 0, 0, 1, medium(D)},
	};
	const ethtool_link_mode_params *table = ethtool_link_mode_parameters();
	// The name is carried into each failure message, since a bare mismatch of numbers would not
	// tell which row broke.
	for (const row &r : rows) {
		u32 m = mode_named(r.name);
		// A fatal assertion rather than an expectation: going on with a name that was not found
		// would read past the end of the table.
		ASSERT_LT(m, ETHTOOL_LINK_MODE_COUNT) << r.name;
		const ethtool_link_mode_params &p = table[m];
		EXPECT_EQ(p.speed, r.speed) << r.name;
		EXPECT_EQ(p.lanes, r.lanes) << r.name;
		EXPECT_EQ(p.min_pairs, r.min_pairs) << r.name;
		EXPECT_EQ(p.pairs, r.pairs) << r.name;
		EXPECT_EQ(p.duplex, r.duplex) << r.name;
		EXPECT_EQ(p.media, r.media) << r.name;
	}
	EXPECT_EQ(mode_named("10000baseR_FEC"), 20u);
	// Mode 20 is the one the line above ties to "10000baseR_FEC", so the values expected here
	// repeat that row of the table: speed 10000, one lane, full duplex.
	ethtool_link_ksettings ks = {};
	ethtool_params_from_mode(&ks, 20);
	EXPECT_EQ(ks.base.speed, 10000u);
	EXPECT_EQ(ks.lanes, 1u);
	EXPECT_EQ(ks.base.duplex, 1);
	/* Every name with a speed gets a duplex and at least one lane. */
	for (u32 m = 0; m < ETHTOOL_LINK_MODE_COUNT; m++)
		if (table[m].speed > 0)
			EXPECT_TRUE(table[m].lanes >= 1 && table[m].duplex <= 1)
			    << ethtool_link_mode_names[m];
}

TEST(Ethtool, MediaAndLegacyMasks)
{
	// The comparison depends on case: "BaseMLD" is medium 9, while "basemld" falls through to 10,
	// the same answer as for the empty string.
	EXPECT_EQ(ethtool_str_to_medium("BaseMLD"), 9u);
	EXPECT_EQ(ethtool_str_to_medium("BaseT"), 0u);
	EXPECT_EQ(ethtool_str_to_medium("basemld"), 10u);
	EXPECT_EQ(ethtool_str_to_medium(""), 10u);

	// Bit 8 of word 1 is mode 32 + 8 = 40, which has no place in a 32-bit mask. The 7 in legacy is
	// there to show that the output is overwritten with the low word, here 0, even when the answer
	// is false.
	u32 mask[4] = {0, 1u << 8, 0, 0}, legacy = 7;
	EXPECT_FALSE(ethtool_convert_link_mode_to_legacy_u32(&legacy, mask)) << "bit 40";
	EXPECT_EQ(legacy, 0u);
	// 0xe0000000 sets the top three bits of word 3, which are modes 96 + 29 to 96 + 31. They must
	// not count as lost modes, so the conversion still reports success.
	u32 low[4] = {0xffffffffu, 0, 0, 0xe0000000u};
	EXPECT_TRUE(ethtool_convert_link_mode_to_legacy_u32(&legacy, low))
	    << "bits 125-127 are never used";
	EXPECT_EQ(legacy, 0xffffffffu);
	// The nines show that the conversion clears the three upper words and does not merely store
	// the low one.
	u32 back[4] = {9, 9, 9, 9};
	ethtool_convert_legacy_u32_to_link_mode(back, 0x21);
	EXPECT_EQ(back[0], 0x21u);
	EXPECT_EQ(back[1] | back[2] | back[3], 0u);

	ethtool_legacy_settings l = {};
	l.supported = 0x3f;
	// The speed is split over two 16-bit halves: 0x86a0 is 34464, and a high half of 1 adds 65536,
	// which makes 100000.
	l.speed = 0x86a0;
	l.speed_hi = 1; /* 100000 */
	l.duplex = 1;
	l.transceiver = 5;
	ethtool_link_ksettings ks;
	EXPECT_TRUE(ethtool_settings_from_legacy(&ks, &l));
	EXPECT_EQ(ks.base.speed, 100000u);
	EXPECT_EQ(ks.supported[0], 0x3fu);
	EXPECT_EQ(ks.base.transceiver, 0) << "the transceiver byte is not taken";
	// With the rest of the record unchanged, one nonzero maxrxpkt is enough for the conversion to
	// refuse it.
	l.maxrxpkt = 1;
	EXPECT_FALSE(ethtool_settings_from_legacy(&ks, &l));
}

TEST(Ethtool, StringSlots)
{
	// Room for exactly three slots, filled with 0x55 so that a terminator found later must have
	// been written by the helpers and not left over from a zeroed buffer.
	u8 buf[3 * ETH_STRING_LEN];
	memset(buf, 0x55, sizeof(buf));
	u8 *cursor = buf;
	ethtool_puts(&cursor, "rx_frames");
	// The text is longer than a slot. It must be cut to 31 characters plus the terminator, and the
	// cursor must still move by one slot, or the next string would land in the wrong place.
	ethtool_sprintf(&cursor, "queue_%d_%s", 3, "a rather long name that cannot fit in a slot");
	ethtool_puts(&cursor, "");
	EXPECT_EQ(cursor, buf + sizeof(buf));
	EXPECT_STREQ(reinterpret_cast<char *>(buf), "rx_frames");
	EXPECT_EQ(strlen(reinterpret_cast<char *>(buf + 32)), 31u) << "cut and terminated";
	EXPECT_EQ(buf[64], 0);
}

int fake_hash_fields(net_device *, ethtool_rxfh_fields *)
{
	return 0;
}

int coalesce_write(net_device *, ethtool_coalesce *, void *, void *)
{
	return 0;
}

TEST(Ethtool, OperationsCheckedAtRegistration)
{
	struct row {
		const char *what;
		ethtool_operations ops;
		int want;
	};
	// The sets are built by copying one and changing one field. Each refused row thus differs by a
	// single field from an accepted one, and that field must be the reason for the refusal.
	ethtool_operations ok = {};
	ethtool_operations coalesce = {};
	coalesce.write_coalescing = coalesce_write;
	ethtool_operations coalesce_ok = coalesce;
	coalesce_ok.supported_coalesce_params = 1;
	ethtool_operations one_context = {};
	one_context.rxfh_max_contexts = 1;
	ethtool_operations transforms = {};
	transforms.rxfh_input_transforms = 1;
	ethtool_operations transforms_ok = transforms;
	transforms_ok.read_hash_fields = fake_hash_fields;
	ethtool_operations transforms_flags = transforms_ok;
	transforms_flags.cap_flags = ETHTOOL_CAP_PER_CONTEXT_KEY;
	row rows[] = {
	    {"empty", ok, 0},
	    {"coalescing without its set", coalesce, -EINVAL},
	    {"coalescing with its set", coalesce_ok, 0},
	    {"one scaling context", one_context, -EINVAL},
	    {"input transforms without hash fields", transforms, -EINVAL},
	    {"input transforms with hash fields", transforms_ok, 0},
	    {"per-context key without per-context fields", transforms_flags, -EINVAL},
	};
	printk_capture cap;
	for (const row &r : rows)
		EXPECT_EQ(ethtool_check_operations(&r.ops), r.want) << r.what;
}

// Reports one hardware bit and clock 2. The software bits 0x18 are left out on purpose, so the
// test can see them added by the caller: 0x01 | 0x18 = 0x19.
int hardware_clock(net_device *, ethtool_ts_info *info)
{
	info->so_timestamping = 1u << 0;
	info->phc_index = 2;
	return 0;
}

// Writes bit 6 before it fails, so that the test can tell whether the caller keeps what a failing
// driver stored: 0x40 | 0x18 = 0x58.
int failing_clock(net_device *, ethtool_ts_info *info)
{
	info->so_timestamping = 1u << 6;
	return -EIO;
}

TEST(Ethtool, TimeStampingInformation)
{
	net_device dev = {};
	// Left without initial values, so what is checked below has to come from the call itself.
	ethtool_ts_info info;
	/* No operation, no PHY: software receive and reporting only, no clock. */
	EXPECT_EQ(ethtool_timestamping_info(&dev, &info), 0);
	EXPECT_EQ(info.so_timestamping, 0x18u);
	EXPECT_EQ(info.phc_index, -1);
	EXPECT_EQ(info.cmd, 0x41u);

	ethtool_operations ops = {};
	ops.read_timestamping_info = hardware_clock;
	// The device keeps a pointer to ops, so later changes to ops take effect without assigning it
	// again.
	dev.ethtool_ops = &ops;
	EXPECT_EQ(ethtool_timestamping_info(&dev, &info), 0);
	EXPECT_EQ(info.so_timestamping, 0x19u);
	EXPECT_EQ(info.phc_source, 1u) << "the device's own clock";
	EXPECT_EQ(ethtool_timestamping_info_by_clock(&dev, &info, 2, 0), 0);
	EXPECT_EQ(info.phc_source, 1u);
	EXPECT_EQ(ethtool_timestamping_info_by_clock(&dev, &info, 3, 0), -ENODEV)
	    << "another clock";
	EXPECT_EQ(ethtool_timestamping_info_by_clock(&dev, &info, 2, 1), -ENODEV)
	    << "an approximate clock the driver does not offer";
	// Bit 1 of the mask offers qualifier 1. The same request that gave -ENODEV just above now
	// succeeds, which shows that the mask decided it and not the clock index.
	ops.supported_input_xfrm_qualifiers = 1u << 1;
	EXPECT_EQ(ethtool_timestamping_info_by_clock(&dev, &info, 2, 1), 0);

	ops.read_timestamping_info = failing_clock;
	EXPECT_EQ(ethtool_timestamping_info(&dev, &info), -EIO);
	EXPECT_EQ(info.so_timestamping, 0x58u) << "the software bits are set on errors too";
	// The driver's own error must come through here, not the -ENODEV that a clock mismatch gives.
	EXPECT_EQ(ethtool_timestamping_info_by_clock(&dev, &info, 0, 0), -EIO);
	EXPECT_EQ(info.so_timestamping & 0x18u, 0x18u);
}

} // namespace
