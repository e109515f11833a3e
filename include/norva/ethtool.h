/*
 * Device-control operations: the driver's table of ethtool operations in
 * its slot order, the records and numbers of the device-control ioctl,
 * the shared name tables, and the generic link and time-stamping answers
 * drivers point their slots at.
 */
#pragma once

#include <norva/types.h>

struct net_device;
struct net_namespace;

/* The time-stamping capabilities of a device (kernel form). */
struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	s32 phc_index;
	u32 phc_qualifier; /* 0 precise, 1 approximate */
	u32 phc_source;    /* 0 unset, 1 the device, 2 a PHY */
	u32 phc_phyindex;
	u32 tx_types;
	u32 rx_filters;
};

/* The same as the ioctl's user sees it. */
struct ethtool_ts_user_info {
	u32 cmd;
	u32 so_timestamping;
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_user_info) == 44);

/* The wake-on-LAN record (sub-commands 5 and 6). */
struct ethtool_wake_on_lan {
	u32 cmd;
	u32 supported;
	u32 options;
	u8 secure_password[6];
	u8 pad[2];
};
static_assert(sizeof(ethtool_wake_on_lan) == 20);

/* The value record of the one-word sub-commands. */
struct ethtool_value {
	u32 cmd;
	u32 data;
};

/* Link modes: 125 numbers, a mask of four words (bits 125-127 always clear). */
constexpr u32 ETHTOOL_LINK_MODE_COUNT = 125;
constexpr u32 ETHTOOL_LINK_MODE_WORDS = 4;
constexpr u32 ETHTOOL_LINK_MEDIUM_COUNT = 11;
constexpr u32 ETHTOOL_LINK_MEDIUM_NONE = 10;

/* The legacy settings record (sub-commands 1 and 2), 44 bytes. */
struct ethtool_legacy_settings {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(ethtool_legacy_settings) == 44);

/* The header of the link-settings record (sub-commands 0x4c and 0x4d), 48 bytes. */
struct ethtool_link_settings {
	u32 cmd;
	u32 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 autoneg;
	u8 mdio_support;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	s8 link_mode_masks_nwords;
	u8 transceiver;
	u8 master_slave_cfg;
	u8 master_slave_state;
	u8 rate_matching;
	u32 reserved[7];
};
static_assert(sizeof(ethtool_link_settings) == 48);

/* Link settings as drivers fill them: the header, then the three masks. */
struct ethtool_link_ksettings {
	ethtool_link_settings base;
	u32 supported[ETHTOOL_LINK_MODE_WORDS];
	u32 advertising[ETHTOOL_LINK_MODE_WORDS];
	u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
	u32 lanes;
};

/* The parameters of one link mode. */
struct ethtool_link_mode_params {
	s32 speed; /* Mb/s, -1 unknown */
	u8 lanes;
	u8 min_pairs;
	u8 pairs;
	u8 duplex; /* 0 half, 1 full, 255 unknown */
	u16 media; /* a bit per medium number */
};

struct ethtool_driver_info {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(ethtool_driver_info) == 196);

/* Headers of the records whose data follows them. */
struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
};
struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
};
struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
};
struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
};
struct ethtool_dump {
	u32 cmd;
	u32 version;
	u32 flag;
	u32 len;
};
struct ethtool_tunable {
	u32 cmd;
	u32 id;
	u32 type_id;
	u32 len;
};

struct ethtool_coalesce {
	u32 cmd;
	u32 params[22];
};
static_assert(sizeof(ethtool_coalesce) == 92);

struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending;
	u32 rx_mini_max_pending;
	u32 rx_jumbo_max_pending;
	u32 tx_max_pending;
	u32 rx_pending;
	u32 rx_mini_pending;
	u32 rx_jumbo_pending;
	u32 tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);

/* What the ring operations keep beside the user's ring record. */
struct ethtool_ring_extension {
	u32 rx_buf_len;
	u8 tcp_data_split;
	u32 hds_thresh;
	u32 hds_thresh_max;
	u32 cqe_size;
	u8 tx_push;
	u8 rx_push;
	u32 tx_push_buf_len;
	u32 tx_push_buf_max_len;
};

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};

struct ethtool_channels {
	u32 cmd;
	u32 max_rx;
	u32 max_tx;
	u32 max_other;
	u32 max_combined;
	u32 rx_count;
	u32 tx_count;
	u32 other_count;
	u32 combined_count;
};
static_assert(sizeof(ethtool_channels) == 36);

struct ethtool_modinfo {
	u32 cmd;
	u32 type;
	u32 eeprom_len;
	u32 reserved[8];
};
static_assert(sizeof(ethtool_modinfo) == 44);

/* The energy-efficient-Ethernet record of the ioctl, 40 bytes. */
struct ethtool_eee {
	u32 cmd;
	u32 supported;
	u32 advertised;
	u32 lp_advertised;
	u32 eee_active;
	u32 eee_enabled;
	u32 tx_lpi_enabled;
	u32 tx_lpi_timer;
	u32 reserved[2];
};
static_assert(sizeof(ethtool_eee) == 40);

/* The same as drivers fill it, with full link-mode masks. */
struct ethtool_eee_state {
	u32 supported[ETHTOOL_LINK_MODE_WORDS];
	u32 advertised[ETHTOOL_LINK_MODE_WORDS];
	u32 lp_advertised[ETHTOOL_LINK_MODE_WORDS];
	u32 tx_lpi_timer;
	u8 eee_active;
	u8 eee_enabled;
	u8 tx_lpi_enabled;
};

struct ethtool_fecparam {
	u32 cmd;
	u32 active_fec;
	u32 fec;
	u32 reserved;
};

struct ethtool_flash {
	u32 cmd;
	u32 region;
	char data[128];
};
static_assert(sizeof(ethtool_flash) == 136);

/* The identify states the driver is called with. */
constexpr int ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3;

/* String sets. */
constexpr u32 ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2, ETH_SS_FEATURES = 4,
	      ETH_SS_RSS_HASH_FUNCS = 5, ETH_SS_TUNABLES = 6, ETH_SS_PHY_STATS = 7,
	      ETH_SS_PHY_TUNABLES = 8, ETH_SS_LINK_MODES = 9;
constexpr u32 ETH_STRING_LEN = 32;
constexpr u32 NETDEV_FEATURE_COUNT = 64;

/* The device-control ioctl's sub-commands, by number. */
constexpr u32 ETHTOOL_CMD_GET_SETTINGS = 0x01, ETHTOOL_CMD_SET_SETTINGS = 0x02,
	      ETHTOOL_CMD_DRIVER_INFO = 0x03, ETHTOOL_CMD_GET_REGS = 0x04,
	      ETHTOOL_CMD_GET_WOL = 0x05, ETHTOOL_CMD_SET_WOL = 0x06,
	      ETHTOOL_CMD_GET_MSGLEVEL = 0x07, ETHTOOL_CMD_SET_MSGLEVEL = 0x08,
	      ETHTOOL_CMD_RESTART_AN = 0x09, ETHTOOL_CMD_GET_LINK = 0x0a,
	      ETHTOOL_CMD_GET_EEPROM = 0x0b, ETHTOOL_CMD_SET_EEPROM = 0x0c,
	      ETHTOOL_CMD_GET_COALESCE = 0x0e, ETHTOOL_CMD_SET_COALESCE = 0x0f,
	      ETHTOOL_CMD_GET_RINGS = 0x10, ETHTOOL_CMD_SET_RINGS = 0x11,
	      ETHTOOL_CMD_GET_PAUSE = 0x12, ETHTOOL_CMD_SET_PAUSE = 0x13,
	      ETHTOOL_CMD_SELF_TEST = 0x1a, ETHTOOL_CMD_GET_STRINGS = 0x1b,
	      ETHTOOL_CMD_IDENTIFY = 0x1c, ETHTOOL_CMD_GET_STATS = 0x1d,
	      ETHTOOL_CMD_PERM_ADDR = 0x20, ETHTOOL_CMD_GET_FLAGS = 0x25,
	      ETHTOOL_CMD_SET_FLAGS = 0x26, ETHTOOL_CMD_GET_PRIV_FLAGS = 0x27,
	      ETHTOOL_CMD_SET_PRIV_FLAGS = 0x28, ETHTOOL_CMD_FLASH = 0x33, ETHTOOL_CMD_RESET = 0x34,
	      ETHTOOL_CMD_SSET_INFO = 0x37, ETHTOOL_CMD_GET_FEATURES = 0x3a,
	      ETHTOOL_CMD_SET_FEATURES = 0x3b, ETHTOOL_CMD_GET_CHANNELS = 0x3c,
	      ETHTOOL_CMD_SET_CHANNELS = 0x3d, ETHTOOL_CMD_SET_DUMP = 0x3e,
	      ETHTOOL_CMD_GET_DUMP_FLAG = 0x3f, ETHTOOL_CMD_GET_DUMP_DATA = 0x40,
	      ETHTOOL_CMD_TS_INFO = 0x41, ETHTOOL_CMD_MODULE_INFO = 0x42,
	      ETHTOOL_CMD_MODULE_EEPROM = 0x43, ETHTOOL_CMD_GET_EEE = 0x44,
	      ETHTOOL_CMD_SET_EEE = 0x45, ETHTOOL_CMD_GET_TUNABLE = 0x48,
	      ETHTOOL_CMD_SET_TUNABLE = 0x49, ETHTOOL_CMD_PHY_STATS = 0x4a,
	      ETHTOOL_CMD_PER_QUEUE = 0x4b, ETHTOOL_CMD_GET_LINK_SETTINGS = 0x4c,
	      ETHTOOL_CMD_SET_LINK_SETTINGS = 0x4d, ETHTOOL_CMD_GET_PHY_TUNABLE = 0x4e,
	      ETHTOOL_CMD_SET_PHY_TUNABLE = 0x4f, ETHTOOL_CMD_GET_FEC = 0x50,
	      ETHTOOL_CMD_SET_FEC = 0x51;

/* The scaling parameters the hashing operations take. */
struct ethtool_rxfh_params {
	u8 hfunc;
	u32 indir_size;
	u32 *indir;
	u32 key_size;
	u8 *key;
	u32 rss_context;
	u8 rss_delete;
	u8 input_xfrm;
};

/* The receive-steering sub-commands. */
constexpr u32 ETHTOOL_CMD_GET_HASH_FIELDS = 0x29, ETHTOOL_CMD_SET_HASH_FIELDS = 0x2a,
	      ETHTOOL_CMD_RX_RINGS = 0x2d, ETHTOOL_CMD_RULE_COUNT = 0x2e,
	      ETHTOOL_CMD_GET_RULE = 0x2f, ETHTOOL_CMD_GET_RULE_IDS = 0x30,
	      ETHTOOL_CMD_DELETE_RULE = 0x31, ETHTOOL_CMD_INSERT_RULE = 0x32,
	      ETHTOOL_CMD_GET_INDIRECTION = 0x38, ETHTOOL_CMD_SET_INDIRECTION = 0x39,
	      ETHTOOL_CMD_GET_SCALING = 0x46, ETHTOOL_CMD_SET_SCALING = 0x47;

/* The flow-type bit that names a scaling context. */
constexpr u32 ETHTOOL_FLOW_RSS = 1u << 29;
/* Ring cookies that name no ring. */
constexpr u64 ETHTOOL_RING_DISCARD = ~u64(0), ETHTOOL_RING_WAKE = ~u64(0) - 1;
/* Special scaling values. */
constexpr u32 ETHTOOL_CONTEXT_NEW = 0xffffffffu, ETHTOOL_INDIR_KEEP = 0xffffffffu;
constexpr u8 ETHTOOL_XFRM_KEEP = 255;

/* One classification rule. */
struct ethtool_flow_spec {
	u32 flow_type;
	u8 h_u[52];
	u8 h_ext[20];
	u8 m_u[52];
	u8 m_ext[20];
	alignas(8) u64 ring_cookie;
	u32 location;
};

/* The classification record (0x29-0x32): 192 bytes; rule ids follow at offset 188. */
struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	alignas(8) u64 data;
	ethtool_flow_spec fs;
	u32 rule_cnt; /* or the context id */
	u32 first_rule_loc;
};
static_assert(sizeof(ethtool_rxnfc) == 192);
static_assert(__builtin_offsetof(ethtool_rxnfc, fs) == 16);
static_assert(__builtin_offsetof(ethtool_rxnfc, fs.ring_cookie) == 168);
static_assert(__builtin_offsetof(ethtool_rxnfc, fs.location) == 176);
static_assert(__builtin_offsetof(ethtool_rxnfc, rule_cnt) == 184);
constexpr u32 ETHTOOL_RULE_IDS_OFFSET = 188;

/* The hashed fields of one flow type. */
struct ethtool_rxfh_fields {
	u32 data;
	u32 flow_type;
	u32 rss_context;
};

/* The scaling record's header (0x46, 0x47); entries, then the key, follow. */
struct ethtool_rxfh_header {
	u32 cmd;
	u32 rss_context;
	u32 indir_size;
	u32 key_size;
	u8 hfunc;
	u8 input_xfrm;
	u8 rsvd8[2];
	u32 rsvd32;
};
static_assert(sizeof(ethtool_rxfh_header) == 24);

/* An extra scaling context: the driver's private area, the table and the key follow. */
struct ethtool_rxfh_context {
	u32 indir_size;
	u32 key_size;
	u32 indir_configured_size;
	u16 priv_size;
	u8 hfunc;
	u8 input_xfrm;
	u8 indir_configured;
	u8 key_configured;
	u32 key_off;
	alignas(8) u8 data[];
};

static inline u32 *ethtool_context_indir(ethtool_rxfh_context *ctx)
{
	return reinterpret_cast<u32 *>(ctx->data + ((ctx->priv_size + 3u) & ~3u));
}
static inline u8 *ethtool_context_key(ethtool_rxfh_context *ctx)
{
	return ctx->data + ctx->key_off;
}

/* The per-queue record's header (0x4b): the sub-command and a mask of 4096 queues. */
struct ethtool_per_queue_header {
	u32 cmd;
	u32 sub_command;
	u32 queue_mask[128];
};
static_assert(sizeof(ethtool_per_queue_header) == 520);

using ethtool_slot = void (*)(void);

/* The capability flags of an operations table. */
constexpr u8 ETHTOOL_CAP_PER_CONTEXT_HASH_FIELDS = 0x1, ETHTOOL_CAP_PER_CONTEXT_KEY = 0x2,
	     ETHTOOL_CAP_CONTEXT_RING_ADD = 0x4;

struct ethtool_operations {
	u8 rxfh_input_transforms;
	u8 cap_flags;
	u32 rxfh_indir_space;
	u16 rxfh_key_space;
	u16 rxfh_priv_size;
	u32 rxfh_max_contexts;
	u32 supported_coalesce_params;
	u32 supported_ring_params;
	u32 supported_input_xfrm_qualifiers;
	u32 lock_needed_mask;
	void (*read_driver_info)(net_device *dev, ethtool_driver_info *info);
	int (*register_dump_length)(net_device *dev);
	void (*read_register_dump)(net_device *dev, ethtool_regs *regs, void *buf);
	void (*read_wake_on_lan)(net_device *dev, ethtool_wake_on_lan *wol);
	int (*write_wake_on_lan)(net_device *dev, ethtool_wake_on_lan *wol);
	u32 (*read_message_level)(net_device *dev);
	void (*write_message_level)(net_device *dev, u32 level);
	int (*restart_autonegotiation)(net_device *dev);
	u32 (*read_link_state)(net_device *dev);
	ethtool_slot other9, other10;
	int (*eeprom_length)(net_device *dev);
	int (*read_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *buf);
	int (*write_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *buf);
	int (*read_coalescing)(net_device *dev, ethtool_coalesce *c, void *kernel_ext,
			       void *error_report);
	int (*write_coalescing)(net_device *dev, ethtool_coalesce *c, void *kernel_ext,
				void *error_report);
	void (*read_ring_sizes)(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *ext,
				void *error_report);
	int (*write_ring_sizes)(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *ext,
				void *error_report);
	ethtool_slot other18;
	void (*read_pause)(net_device *dev, ethtool_pauseparam *p);
	int (*write_pause)(net_device *dev, ethtool_pauseparam *p);
	void (*run_self_test)(net_device *dev, ethtool_test *t, u64 *results);
	void (*fill_strings)(net_device *dev, u32 set, u8 *buf);
	int (*identify_device)(net_device *dev, int state);
	void (*read_statistics)(net_device *dev, ethtool_stats *s, u64 *values);
	int (*begin_call)(net_device *dev);
	void (*end_call)(net_device *dev);
	u32 (*read_private_flags)(net_device *dev);
	int (*write_private_flags)(net_device *dev, u32 flags);
	int (*string_set_count)(net_device *dev, int set);
	int (*read_rx_classification)(net_device *dev, ethtool_rxnfc *rec, u32 *rule_locs);
	int (*write_rx_classification)(net_device *dev, ethtool_rxnfc *rec);
	int (*flash_firmware)(net_device *dev, ethtool_flash *flash);
	int (*reset_components)(net_device *dev, u32 *flags);
	int (*rx_ring_count)(net_device *dev);
	u32 (*hash_key_size)(net_device *dev);
	u32 (*indirection_size)(net_device *dev);
	int (*read_rx_hashing)(net_device *dev, ethtool_rxfh_params *p);
	int (*write_rx_hashing)(net_device *dev, ethtool_rxfh_params *p, void *error_report);
	int (*read_hash_fields)(net_device *dev, ethtool_rxfh_fields *fields);
	int (*write_hash_fields)(net_device *dev, const ethtool_rxfh_fields *fields,
				 void *error_report);
	int (*create_hashing_context)(net_device *dev, ethtool_rxfh_context *ctx,
				      const ethtool_rxfh_params *p, void *error_report);
	int (*modify_hashing_context)(net_device *dev, ethtool_rxfh_context *ctx,
				      const ethtool_rxfh_params *p, void *error_report);
	int (*remove_hashing_context)(net_device *dev, ethtool_rxfh_context *ctx, u32 id,
				      void *error_report);
	void (*read_channels)(net_device *dev, ethtool_channels *ch);
	int (*write_channels)(net_device *dev, ethtool_channels *ch);
	int (*read_dump_header)(net_device *dev, ethtool_dump *dump);
	int (*read_dump_data)(net_device *dev, ethtool_dump *dump, void *buf);
	int (*write_dump_flag)(net_device *dev, ethtool_dump *dump);
	int (*read_timestamping_info)(net_device *dev, ethtool_ts_info *info);
	ethtool_slot other49;
	int (*read_module_info)(net_device *dev, ethtool_modinfo *info);
	int (*read_module_eeprom)(net_device *dev, ethtool_eeprom *ee, u8 *buf);
	int (*read_eee)(net_device *dev, ethtool_eee_state *eee);
	int (*write_eee)(net_device *dev, ethtool_eee_state *eee);
	int (*read_tunable)(net_device *dev, const ethtool_tunable *t, void *data);
	int (*write_tunable)(net_device *dev, const ethtool_tunable *t, const void *data);
	int (*read_queue_coalescing)(net_device *dev, u32 queue, ethtool_coalesce *c);
	int (*write_queue_coalescing)(net_device *dev, u32 queue, ethtool_coalesce *c);
	int (*read_link_settings)(net_device *dev, ethtool_link_ksettings *ks);
	int (*write_link_settings)(net_device *dev, const ethtool_link_ksettings *ks);
	ethtool_slot other60;
	int (*read_fec)(net_device *dev, ethtool_fecparam *fec);
	int (*write_fec)(net_device *dev, ethtool_fecparam *fec);
	int (*read_phy_statistics)(net_device *dev, ethtool_stats *s, u64 *values);
	int (*read_phy_tunable)(net_device *dev, const ethtool_tunable *t, void *data);
	int (*write_phy_tunable)(net_device *dev, const ethtool_tunable *t, const void *data);
};

/* What a loadable PHY library offers the device-control interface. */
struct ethtool_phy_operations {
	int (*get_sset_count)(void *phydev);
	int (*get_strings)(void *phydev, u8 *data);
	int (*get_stats)(void *phydev, ethtool_stats *stats, u64 *data);
	int (*get_tunable)(void *phydev, const ethtool_tunable *t, void *data);
	int (*set_tunable)(void *phydev, const ethtool_tunable *t, const void *data);
};

extern "C" {
/* The device-control ioctl (0x8946) on the named device: 0, a positive feature result, or an
 * error. */
[[nodiscard]] int ethtool_device_ioctl(net_namespace *net, const char *name, void *user);
/* Link settings for other subsystems; the routing-netlink lock must be held. */
[[nodiscard]] int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks);

/* The built-in string sets' names, 32-byte slots. */
extern const char ethtool_link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_STRING_LEN];
extern const char ethtool_link_medium_names[ETHTOOL_LINK_MEDIUM_COUNT][ETH_STRING_LEN];
extern const char netdev_feature_names[NETDEV_FEATURE_COUNT][ETH_STRING_LEN];
extern const char ethtool_hash_function_names[3][ETH_STRING_LEN];
extern const char ethtool_tunable_names[5][ETH_STRING_LEN];
extern const char ethtool_phy_tunable_names[7][ETH_STRING_LEN];
/* The parameters of each link mode, derived from its name. */
const ethtool_link_mode_params *ethtool_link_mode_parameters(void);

bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy, const u32 *mask);
void ethtool_convert_legacy_u32_to_link_mode(u32 *mask, u32 legacy);
/* Legacy settings to link settings: true when both packet limits are 0. */
bool ethtool_settings_from_legacy(ethtool_link_ksettings *ks, const ethtool_legacy_settings *l);
void ethtool_params_from_mode(ethtool_link_ksettings *ks, u32 mode);
u32 ethtool_str_to_medium(const char *name);

/* The link check: -EOPNOTSUPP without the operation, 0 when the device is not running. */
[[nodiscard]] int ethtool_link_check(net_device *dev);
[[nodiscard]] int ethtool_rx_ring_count(net_device *dev);
/* The ring sizes with the device's configured header split. */
void ethtool_ring_config(net_device *dev, ethtool_ringparam *r, ethtool_ring_extension *ext);
/* The operations table's sanity check at device registration. */
[[nodiscard]] int ethtool_check_operations(const ethtool_operations *ops);
/* The device's time-stamping information (always software receive and reporting). */
[[nodiscard]] int ethtool_timestamping_info(net_device *dev, ethtool_ts_info *info);
[[nodiscard]] int ethtool_timestamping_info_by_clock(net_device *dev, ethtool_ts_info *info,
						     int index, u32 qualifier);
[[nodiscard]] int ethtool_get_ts_info_by_layer(net_device *dev, ethtool_ts_info *info,
					       const void *provider);
int ethtool_phc_vclock_count(net_device *dev, int **indexes);
/* 1 when the device has a carrier (its pending link events handled first), else 0. */
u32 ethtool_op_get_link(net_device *dev);
/* Software time stamps only: transmit, receive and reporting; no clock. */
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
/* Fill the 32-byte slot at *cursor and move the cursor past it. */
void ethtool_sprintf(u8 **cursor, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ethtool_puts(u8 **cursor, const char *text);
/* Receive steering: rules, scaling contexts and the default key. */
[[nodiscard]] int ethtool_rule_count(net_device *dev);
/* The highest ring the rules send to (u64 in *ring), or an error. */
[[nodiscard]] int ethtool_max_rule_ring(net_device *dev, u64 *ring);
u32 ethtool_context_max_entry(ethtool_rxfh_context *ctx);
[[nodiscard]] int ethtool_context_busy(net_device *dev, u32 id);
ethtool_rxfh_context *ethtool_context_alloc(const ethtool_operations *ops, u32 indir_size,
					    u32 key_size);
void ethtool_default_hash_key(u8 *buf, u32 len);
/* The device's contexts removed at its unregistration. */
void ethtool_rss_contexts_free(net_device *dev);
/* The steering sub-commands; perm_cmd is the per-queue record's checked sub-command. */
[[nodiscard]] int ethtool_steering_command(net_device *dev, u32 cmd, u32 perm_cmd, void *user);
/* The PHY library's hook (under the routing-netlink lock). */
void ethtool_set_ethtool_phy_ops(const ethtool_phy_operations *ops);
extern const ethtool_phy_operations *ethtool_phy_ops;
}
