/*
 * What the device-control interface shares: the built-in string sets, the
 * link modes' parameters and their legacy conversions, the link check,
 * time-stamping information, the operations check at registration, the
 * string-slot helpers, the PHY library's hook, and the generic answers
 * drivers point their operations at (norva/ethtool.h).
 */
#include <norva/bug.h>
#include <norva/errno.h>
#include <norva/ethtool.h>
#include <norva/netdevice.h>
#include <norva/printk.h>
#include <norva/rtnetlink.h>
#include <norva/sprintf.h>
#include <norva/string.h>

#include <stdarg.h>

extern "C" {

/* The built-in string sets. */
const char ethtool_link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_STRING_LEN] = {
    "10baseT/Half",
    "10baseT/Full",
    "100baseT/Half",
    "100baseT/Full",
    "1000baseT/Half",
    "1000baseT/Full",
    "Autoneg",
    "TP",
    "AUI",
    "MII",
    "FIBRE",
    "BNC",
    "10000baseT/Full",
    "Pause",
    "Asym_Pause",
    "2500baseX/Full",
    "Backplane",
    "1000baseKX/Full",
    "10000baseKX4/Full",
    "10000baseKR/Full",
    "10000baseR_FEC",
    "20000baseMLD2/Full",
    "20000baseKR2/Full",
    "40000baseKR4/Full",
    "40000baseCR4/Full",
    "40000baseSR4/Full",
    "40000baseLR4/Full",
    "56000baseKR4/Full",
    "56000baseCR4/Full",
    "56000baseSR4/Full",
    "56000baseLR4/Full",
    "25000baseCR/Full",
    "25000baseKR/Full",
    "25000baseSR/Full",
    "50000baseCR2/Full",
    "50000baseKR2/Full",
    "100000baseKR4/Full",
    "100000baseSR4/Full",
    "100000baseCR4/Full",
    "100000baseLR4_ER4/Full",
    "50000baseSR2/Full",
    "1000baseX/Full",
    "10000baseCR/Full",
    "10000baseSR/Full",
    "10000baseLR/Full",
    "10000baseLRM/Full",
    "10000baseER/Full",
    "2500baseT/Full",
    "5000baseT/Full",
    "None",
    "RS",
    "BASER",
    "50000baseKR/Full",
    "50000baseSR/Full",
    "50000baseCR/Full",
    "50000baseLR_ER_FR/Full",
    "50000baseDR/Full",
    "100000baseKR2/Full",
    "100000baseSR2/Full",
    "100000baseCR2/Full",
    "100000baseLR2_ER2_FR2/Full",
    "100000baseDR2/Full",
    "200000baseKR4/Full",
    "200000baseSR4/Full",
    "200000baseLR4_ER4_FR4/Full",
    "200000baseDR4/Full",
    "200000baseCR4/Full",
    "100baseT1/Full",
    "1000baseT1/Full",
    "400000baseKR8/Full",
    "400000baseSR8/Full",
    "400000baseLR8_ER8_FR8/Full",
    "400000baseDR8/Full",
    "400000baseCR8/Full",
    "LLRS",
    "100000baseKR/Full",
    "100000baseSR/Full",
    "100000baseLR_ER_FR/Full",
    "100000baseCR/Full",
    "100000baseDR/Full",
    "200000baseKR2/Full",
    "200000baseSR2/Full",
    "200000baseLR2_ER2_FR2/Full",
    "200000baseDR2/Full",
    "200000baseCR2/Full",
    "400000baseKR4/Full",
    "400000baseSR4/Full",
    "400000baseLR4_ER4_FR4/Full",
    "400000baseDR4/Full",
    "400000baseCR4/Full",
    "100baseFX/Half",
    "100baseFX/Full",
    "10baseT1L/Full",
    "800000baseCR8/Full",
    "800000baseKR8/Full",
    "800000baseDR8/Full",
    "800000baseDR8_2/Full",
    "800000baseSR8/Full",
    "800000baseVR8/Full",
    "10baseT1S/Full",
    "10baseT1S/Half",
    "10baseT1S_P2MP/Half",
    "10baseT1BRR/Full",
    "200000baseCR/Full",
    "200000baseKR/Full",
    "200000baseDR/Full",
    "200000baseDR_2/Full",
    "200000baseSR/Full",
    "200000baseVR/Full",
    "400000baseCR2/Full",
    "400000baseKR2/Full",
    "400000baseDR2/Full",
    "400000baseDR2_2/Full",
    "400000baseSR2/Full",
    "400000baseVR2/Full",
    "800000baseCR4/Full",
    "800000baseKR4/Full",
    "800000baseDR4/Full",
    "800000baseDR4_2/Full",
    "800000baseSR4/Full",
    "800000baseVR4/Full",
    "1600000baseCR8/Full",
    "1600000baseKR8/Full",
    "1600000baseDR8/Full",
    "1600000baseDR8_2/Full",
};
const char netdev_feature_names[NETDEV_FEATURE_COUNT][ETH_STRING_LEN] = {
    "tx-scatter-gather",
    "tx-checksum-ipv4",
    "",
    "tx-checksum-ip-generic",
    "tx-checksum-ipv6",
    "highdma",
    "tx-scatter-gather-fraglist",
    "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",
    "rx-vlan-filter",
    "vlan-challenged",
    "tx-generic-segmentation",
    "",
    "",
    "rx-gro",
    "rx-lro",
    "tx-tcp-segmentation",
    "tx-gso-robust",
    "tx-tcp-ecn-segmentation",
    "tx-tcp-mangleid-segmentation",
    "tx-tcp6-segmentation",
    "tx-fcoe-segmentation",
    "tx-gre-segmentation",
    "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation",
    "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation",
    "tx-udp_tnl-csum-segmentation",
    "tx-gso-partial",
    "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation",
    "tx-esp-segmentation",
    "",
    "tx-udp-segmentation",
    "tx-gso-list",
    "tx-tcp-accecn-segmentation",
    "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",
    "rx-ntuple-filter",
    "rx-hashing",
    "rx-checksum",
    "tx-nocache-copy",
    "loopback",
    "rx-fcs",
    "rx-all",
    "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",
    "l2-fwd-offload",
    "hw-tc-offload",
    "esp-hw-offload",
    "esp-tx-csum-hw-offload",
    "rx-udp_tunnel-port-offload",
    "tls-hw-tx-offload",
    "tls-hw-rx-offload",
    "rx-gro-hw",
    "",
    "rx-gro-list",
    "macsec-hw-offload",
    "rx-udp-gro-forwarding",
    "hsr-tag-ins-offload",
    "hsr-tag-rm-offload",
    "hsr-fwd-offload",
    "hsr-dup-offload",
};
const char ethtool_hash_function_names[3][ETH_STRING_LEN] = {"toeplitz", "xor", "crc32"};
const char ethtool_tunable_names[5][ETH_STRING_LEN] = {
    "Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout", "tx-copybreak-buf-size"};
const char ethtool_phy_tunable_names[7][ETH_STRING_LEN] = {"Unspec",
							   "phy-downshift",
							   "phy-fast-link-down",
							   "phy-energy-detect-power-down",
							   "phy-short-cable-preset",
							   "phy-lpf-bandwidth",
							   "phy-dsp-eq-init-value"};

// The first ten entries keep the order of the BASE_ constants below, because the index
// ethtool_str_to_medium returns is also the bit number in a mode's media mask. Reordering one list
// means reordering the other.
const char ethtool_link_medium_names[ETHTOOL_LINK_MEDIUM_COUNT][ETH_STRING_LEN] = {
    "BaseT", "BaseK", "BaseS", "BaseC",   "BaseL", "BaseD",
    "BaseE", "BaseF", "BaseV", "BaseMLD", "None",
};

// Null until ethtool_set_ethtool_phy_ops stores a table, so a reader has to allow for null.
const ethtool_phy_operations *ethtool_phy_ops;

} // extern "C"

namespace
{

enum : u8 { BASE_T, BASE_K, BASE_S, BASE_C, BASE_L, BASE_D, BASE_E, BASE_F, BASE_V, BASE_MLD };

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* The medium of one underscore-separated part of a mode's code, as bits. */
u16 part_media(const char *part, size_t len)
{
	// The trailing 2 of DR8_2 stops here: a part that does not begin with a capital letter adds no
	// medium.
	if (!len || !(part[0] >= 'A' && part[0] <= 'Z'))
		return 0;
	// MLD is matched as a whole word, because its first letter has no case in the switch and would
	// yield no medium.
	if (len >= 3 && !memcmp(part, "MLD", 3))
		return 1u << BASE_MLD;
	if (len >= 4 && !memcmp(part, "P2MP", 4))
		return 0;
	switch (part[0]) {
	case 'T':
		return 1u << BASE_T;
	case 'K':
		return 1u << BASE_K;
	case 'S':
		return 1u << BASE_S;
	case 'C':
		return 1u << BASE_C;
	case 'L':
		return 1u << BASE_L;
	case 'D':
		return 1u << BASE_D;
	case 'E':
		return 1u << BASE_E;
	case 'F':
		return 1u << BASE_F;
	case 'V':
		return 1u << BASE_V;
	case 'X':
		// A code that starts with X, as in 1000baseX, names no single medium, so it sets three
		// bits. KX and FX do not get here; their first letter decides.
		return (1u << BASE_S) | (1u << BASE_C) | (1u << BASE_L);
	default:
		return 0;
	}
}

/* A mode's parameters read from its name: speed, "base", code, optional duplex. */
ethtool_link_mode_params params_of_name(const char *name)
{
	// These defaults stay for entries that are not speeds, such as Autoneg, TP or RS: speed -1, no
	// lanes or pairs, duplex 255 and the None medium.
	ethtool_link_mode_params p = {-1, 0, 0, 0, 255, u16(1u << ETHTOOL_LINK_MEDIUM_NONE)};
	const char *base = strstr(name, "base");
	if (!base || !is_digit(name[0]))
		return p;
	s32 speed = 0;
	for (const char *c = name; c < base; c++)
		speed = speed * 10 + (*c - '0');
	p.speed = speed;
	const char *code = base + 4;
	const char *slash = strchr(code, '/');
	size_t code_len = slash ? size_t(slash - code) : strlen(code);
	// Only an explicit /Half gives 0. A name without a slash, such as 10000baseR_FEC, counts as
	// full duplex.
	p.duplex = slash && !strcmp(slash, "/Half") ? 0 : 1;
	/* Lanes: the digits after the code's first group of letters; T codes have one. */
	size_t i = 0;
	// For LR4_ER4 this skips LR and the next loop reads 4 lanes. The digits of later parts are not
	// looked at, so DR8_2 has 8 lanes.
	while (i < code_len && code[i] >= 'A' && code[i] <= 'Z')
		i++;
	u32 lanes = 0;
	for (; i < code_len && is_digit(code[i]); i++)
		lanes = lanes * 10 + u32(code[i] - '0');
	// In a T code the digit is not a lane count (T1 means one pair), so the lanes are forced to 1.
	// A code without digits, such as KR, also has one lane.
	p.lanes = code[0] == 'T' || !lanes ? 1 : u8(lanes);
	// This has to come before the split at underscores, where the part FEC would be taken for the
	// F medium. The pair counts stay 0.
	if (code_len == 5 && !memcmp(code, "R_FEC", 5)) {
		p.media = 0;
		return p;
	}
	u16 media = 0;
	// Each underscore-separated part adds its own bits: LR4_ER4_FR4 gives L, E and F. After the
	// last part, at is code_len + 1, which ends the loop.
	for (size_t at = 0; at < code_len;) {
		size_t end = at;
		while (end < code_len && code[end] != '_')
			end++;
		media |= part_media(code + at, end - at);
		at = end + 1;
	}
	p.media = media;
	// The T1 family (T1, T1L, T1S, T1BRR) runs on one pair and must be tested before the general T
	// case, which would otherwise claim it.
	if (code[0] == 'T' && code_len >= 2 && code[1] == '1') {
		p.min_pairs = p.pairs = 1;
	} else if (media & (1u << BASE_T)) {
		// 10baseT and 100baseT need at least 2 of the 4 pairs, while 1000baseT and faster need all
		// 4.
		p.min_pairs = speed <= 100 ? 2 : 4;
		p.pairs = 4;
	}
	return p;
}

// Filled from ethtool_link_mode_names on the first call of ethtool_link_mode_parameters and
// indexed by the same mode number. A new mode needs only a name that params_of_name can read.
ethtool_link_mode_params mode_params[ETHTOOL_LINK_MODE_COUNT];
bool mode_params_ready;

bool qualifier_supported(const net_device *dev, u32 qualifier)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	if (!ops)
		return false;
	// A driver that declares no qualifiers still supports qualifier 0. Once its mask is nonzero, 0
	// needs its own bit too: with mask 2, qualifier 1 passes and 0 is refused.
	if (qualifier == 0 && !ops->supported_input_xfrm_qualifiers)
		return true;
	// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
	return qualifier < 32 && ((ops->supported_input_xfrm_qualifiers >> qualifier) & 1);
}

// Index -1 stands for no hardware clock. Clearing alone would leave 0, which the callers'
// phc_index >= 0 tests accept as a real clock.
void init_ts_info(ethtool_ts_info *info)
{
	*info = {};
	info->cmd = ETHTOOL_CMD_TS_INFO;
	info->phc_index = -1;
}

/* Software receive stamps and their reporting are always offered. */
constexpr u32 SOFTWARE_RX_AND_REPORTING = (1u << 3) | (1u << 4);

} // namespace

extern "C" {

const ethtool_link_mode_params *ethtool_link_mode_parameters(void)
{
	if (!mode_params_ready) {
		for (u32 m = 0; m < ETHTOOL_LINK_MODE_COUNT; m++)
			mode_params[m] = params_of_name(ethtool_link_mode_names[m]);
		mode_params_ready = true;
	}
	return mode_params;
}

// Writes the low 32 modes in either case and returns false if a higher one had to be dropped. Mode
// 32, 25000baseKR/Full, is bit 0 of mask[1] and so gives false. The constant for the last word
// covers modes 96 to 124.
bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const u32 *mask)
{
	*legacy = mask[0];
	return !mask[1] && !mask[2] && !(mask[3] & 0x1fffffffu);
}

void ethtool_convert_legacy_u32_to_link_mode(u32 *mask, u32 legacy)
{
	mask[0] = legacy;
	mask[1] = mask[2] = mask[3] = 0;
}

// Fills ks completely even when it returns false, which reports that the caller set maxtxpkt or
// maxrxpkt, two fields with no counterpart copied here.
bool ethtool_settings_from_legacy(ethtool_link_ksettings *ks, const ethtool_legacy_settings *l)
{
	*ks = {};
	ethtool_convert_legacy_u32_to_link_mode(ks->supported, l->supported);
	ethtool_convert_legacy_u32_to_link_mode(ks->advertising, l->advertising);
	ethtool_convert_legacy_u32_to_link_mode(ks->lp_advertising, l->lp_advertising);
	// The old layout splits the speed into two halves: 100000 arrives as speed_hi 1 and speed
	// 34464, since 65536 + 34464 = 100000.
	ks->base.speed = u32(l->speed_hi) << 16 | l->speed;
	ks->base.duplex = l->duplex;
	ks->base.port = l->port;
	ks->base.phy_address = l->phy_address;
	ks->base.autoneg = l->autoneg;
	ks->base.mdio_support = l->mdio_support;
	ks->base.eth_tp_mdix = l->eth_tp_mdix;
	ks->base.eth_tp_mdix_ctrl = l->eth_tp_mdix_ctrl;
	return !l->maxtxpkt && !l->maxrxpkt;
}

// Overwrites only speed, lanes and duplex; the rest of ks stays as the caller left it. For a mode
// that is not a speed, such as Autoneg, the -1 becomes 0xffffffff.
void ethtool_params_from_mode(ethtool_link_ksettings *ks, u32 mode)
{
	// The mode indexes the table directly, so a number past its end must stop here.
	BUG_ON(mode >= ETHTOOL_LINK_MODE_COUNT);
	const ethtool_link_mode_params &p = ethtool_link_mode_parameters()[mode];
	ks->base.speed = u32(p.speed);
	ks->lanes = p.lanes;
	ks->base.duplex = p.duplex;
}

// The match is exact and case-sensitive; an unknown name gives the None medium rather than an
// error.
u32 ethtool_str_to_medium(const char *name)
{
	for (u32 i = 0; i < ETHTOOL_LINK_MEDIUM_COUNT; i++)
		if (!strcmp(ethtool_link_medium_names[i], name))
			return i;
	return ETHTOOL_LINK_MEDIUM_NONE;
}

// Writes one fixed-width slot and moves the cursor by a whole slot however short the text is, so
// the next name starts at its proper offset. Longer text is cut to fit with its terminator. The
// buffer needs ETH_STRING_LEN bytes left at the cursor.
void ethtool_sprintf(u8 **cursor, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	(void)vsnprintf(reinterpret_cast<char *>(*cursor), ETH_STRING_LEN, format, args);
	va_end(args);
	*cursor += ETH_STRING_LEN;
}

// Same slot rule as ethtool_sprintf, but the text is copied as it is, so a percent sign in it has
// no special meaning.
void ethtool_puts(u8 **cursor, const char *text)
{
	(void)strscpy(reinterpret_cast<char *>(*cursor), text, ETH_STRING_LEN);
	*cursor += ETH_STRING_LEN;
}

void ethtool_set_ethtool_phy_ops(const ethtool_phy_operations *ops)
{
	ASSERT_RTNL();
	ethtool_phy_ops = ops;
}

// A missing operation is reported even for a stopped device. With the operation present, a stopped
// device reads as 0 without the driver being called.
int ethtool_link_check(net_device *dev)
{
	if (!dev->ethtool_ops || !dev->ethtool_ops->read_link_state)
		return -EOPNOTSUPP;
	if (!netif_running(dev))
		return 0;
	return int(dev->ethtool_ops->read_link_state(dev));
}

int ethtool_rx_ring_count(net_device *dev)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	return ops && ops->rx_ring_count ? ops->rx_ring_count(dev) : -EOPNOTSUPP;
}

// The device must have a read_ring_sizes operation, as it is called here without a test.
void ethtool_ring_config(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *ext)
{
	*r = {};
	*ext = {};
	r->cmd = ETHTOOL_CMD_GET_RINGS;
	dev->ethtool_ops->read_ring_sizes(dev, r, ext, nullptr);
	// Set after the driver's call on purpose: the values kept in the device replace whatever the
	// driver wrote to these two fields.
	ext->tcp_data_split = dev->hds_config;
	ext->hds_thresh = dev->hds_thresh;
}

int ethtool_check_operations(const ethtool_operations *ops)
{
	if (WARN_ON(ops->write_coalescing && !ops->supported_coalesce_params))
		return -EINVAL;
	// Zero and values from 2 upwards pass; a maximum of exactly 1 is refused.
	if (WARN_ON(ops->rxfh_max_contexts == 1))
		return -EINVAL;
	if (ops->rxfh_input_transforms) {
		// Converting to bool reduces each masked flag to 0 or 1. Comparing the raw masks would
		// find two different bits unequal even when both are set. A driver must declare both
		// capabilities or neither.
		bool fields = ops->cap_flags & ETHTOOL_CAP_PER_CONTEXT_HASH_FIELDS;
		bool key = ops->cap_flags & ETHTOOL_CAP_PER_CONTEXT_KEY;
		if (WARN_ON(!ops->read_hash_fields || fields != key))
			return -EINVAL;
	}
	return 0;
}

/*
 * No PHY library, time-stamping PHY or hardware time-stamp provider exists
 * in this system, so the device's own operation is the only source.
 */
int ethtool_timestamping_info(net_device *dev, ethtool_ts_info *info)
{
	// Done before the driver is called, so fields it leaves alone have defined values and a device
	// without the operation still gets a valid answer with no clock.
	init_ts_info(info);
	const ethtool_operations *ops = dev->ethtool_ops;
	if (ops && ops->read_timestamping_info) {
		int err = ops->read_timestamping_info(dev, info);
		// Even on failure the software flags are added, so info is usable alongside the error.
		if (err) {
			info->so_timestamping |= SOFTWARE_RX_AND_REPORTING;
			return err;
		}
		if (info->phc_index >= 0)
			info->phc_source = 1;
	}
	info->so_timestamping |= SOFTWARE_RX_AND_REPORTING;
	return 0;
}

// Succeeds only if the device's own clock has the requested index and the qualifier is supported.
// If the device reports clock 0 and the caller asks for 2, the result is -ENODEV, with info
// already overwritten. Without the operation, info is not touched.
int ethtool_timestamping_info_by_clock(net_device *dev, ethtool_ts_info *info, int index,
				       u32 qualifier)
{
	const ethtool_operations *ops = dev->ethtool_ops;
	int err = -EOPNOTSUPP;
	if (ops && ops->read_timestamping_info) {
		init_ts_info(info);
		// Set before the call so that the driver can see which qualifier is asked for.
		info->phc_qualifier = qualifier;
		err = ops->read_timestamping_info(dev, info);
		if (!err && (info->phc_index != index || !qualifier_supported(dev, qualifier)))
			err = -ENODEV;
	}
	/* The PHY walk finds nothing: no PHY here has a time-stamper. */
	if (err == -ENODEV || err == -EOPNOTSUPP)
		return -ENODEV;
	// Errors other than the two turned into -ENODEV above pass through here: they skip the source
	// but still get the software flags.
	if (!err && info->phc_index >= 0)
		info->phc_source = 1;
	info->so_timestamping |= SOFTWARE_RX_AND_REPORTING;
	return err;
}

int ethtool_get_ts_info_by_layer(net_device *dev, ethtool_ts_info *info, const void *)
{
	return ethtool_timestamping_info(dev, info);
}

// Reports no virtual clocks whatever the device answers: the count is 0 and the list null, so the
// caller has nothing to free.
int ethtool_phc_vclock_count(net_device *dev, int **indexes)
{
	ethtool_ts_info info;
	(void)ethtool_timestamping_info(dev, &info);
	*indexes = nullptr;
	return 0;
}

u32 ethtool_op_get_link(net_device *dev)
{
	linkwatch_sync_device(dev);
	return netif_carrier_ok(dev) ? 1 : 0;
}

// Sets just these two fields and clears nothing else, so it relies on a caller such as
// ethtool_timestamping_info to reset info first. The flags come to 0x1a, which already contains
// the 0x18 that caller adds.
int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info)
{
	info->so_timestamping = (1u << 1) | (1u << 3) | (1u << 4);
	info->phc_index = -1;
	return 0;
}

} // extern "C"
