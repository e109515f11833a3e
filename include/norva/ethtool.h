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

/* The time-stamping capabilities of a device (the ioctl's record). */
struct ethtool_ts_info {
	u32 cmd;
	u32 so_timestamping;
	s32 phc_index;
	u32 tx_types;
	u32 tx_reserved[3];
	u32 rx_filters;
	u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44);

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

/* String sets. */
constexpr u32 ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2, ETH_SS_FEATURES = 4,
	      ETH_SS_RSS_HASH_FUNCS = 5, ETH_SS_TUNABLES = 6, ETH_SS_PHY_STATS = 7,
	      ETH_SS_PHY_TUNABLES = 8, ETH_SS_LINK_MODES = 9;
constexpr u32 ETH_STRING_LEN = 32;
constexpr u32 ETHTOOL_LINK_MODE_COUNT = 125;
constexpr u32 NETDEV_FEATURE_COUNT = 64;

/* The device-control ioctl's sub-commands this system answers, by number. */
constexpr u32 ETHTOOL_CMD_GET_SETTINGS = 0x01, ETHTOOL_CMD_DRIVER_INFO = 0x03,
	      ETHTOOL_CMD_GET_WOL = 0x05, ETHTOOL_CMD_SET_WOL = 0x06,
	      ETHTOOL_CMD_GET_MSGLEVEL = 0x07, ETHTOOL_CMD_SET_MSGLEVEL = 0x08,
	      ETHTOOL_CMD_RESTART_AN = 0x09, ETHTOOL_CMD_GET_LINK = 0x0a,
	      ETHTOOL_CMD_GET_STRINGS = 0x1b, ETHTOOL_CMD_PERM_ADDR = 0x20,
	      ETHTOOL_CMD_GET_PRIV_FLAGS = 0x27, ETHTOOL_CMD_SET_PRIV_FLAGS = 0x28,
	      ETHTOOL_CMD_FLASH = 0x33, ETHTOOL_CMD_SSET_INFO = 0x37,
	      ETHTOOL_CMD_GET_FEATURES = 0x3a, ETHTOOL_CMD_SET_FEATURES = 0x3b,
	      ETHTOOL_CMD_TS_INFO = 0x41, ETHTOOL_CMD_GET_LINK_SETTINGS = 0x4c;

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

/* The receive-scaling sub-commands built here. */
constexpr u32 ETHTOOL_CMD_RX_RINGS = 0x2d, ETHTOOL_CMD_GET_INDIRECTION = 0x38,
	      ETHTOOL_CMD_SET_INDIRECTION = 0x39;

using ethtool_slot = void (*)(void);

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
	ethtool_slot read_driver_info, register_dump_length, read_register_dump;
	void (*read_wake_on_lan)(net_device *dev, ethtool_wake_on_lan *wol);
	int (*write_wake_on_lan)(net_device *dev, ethtool_wake_on_lan *wol);
	u32 (*read_message_level)(net_device *dev);
	void (*write_message_level)(net_device *dev, u32 level);
	int (*restart_autonegotiation)(net_device *dev);
	u32 (*read_link_state)(net_device *dev);
	ethtool_slot other9, other10;
	ethtool_slot eeprom_length, read_eeprom, write_eeprom, read_coalescing, write_coalescing,
	    read_ring_sizes, write_ring_sizes, other18, read_pause, write_pause, run_self_test;
	void (*fill_strings)(net_device *dev, u32 set, u8 *buf);
	ethtool_slot identify_device, read_statistics;
	int (*begin_call)(net_device *dev);
	void (*end_call)(net_device *dev);
	u32 (*read_private_flags)(net_device *dev);
	int (*write_private_flags)(net_device *dev, u32 flags);
	int (*string_set_count)(net_device *dev, int set);
	ethtool_slot read_rx_classification, write_rx_classification, flash_firmware,
	    reset_components;
	int (*rx_ring_count)(net_device *dev);
	u32 (*hash_key_size)(net_device *dev);
	u32 (*indirection_size)(net_device *dev);
	int (*read_rx_hashing)(net_device *dev, ethtool_rxfh_params *p);
	int (*write_rx_hashing)(net_device *dev, ethtool_rxfh_params *p, void *error_report);
	ethtool_slot read_hash_fields, write_hash_fields, create_hashing_context,
	    modify_hashing_context, remove_hashing_context, read_channels, write_channels,
	    read_dump_header, read_dump_data, write_dump_flag;
	int (*read_timestamping_info)(net_device *dev, ethtool_ts_info *info);
	ethtool_slot other49, read_module_info, read_module_eeprom, read_eee, write_eee,
	    read_tunable, write_tunable, read_queue_coalescing, write_queue_coalescing,
	    read_link_settings, write_link_settings, other60, read_fec, write_fec,
	    read_phy_statistics, read_phy_tunable, write_phy_tunable;
};

extern "C" {
/* The device-control ioctl (0x8946) on the named device: 0, a positive feature result, or an
 * error. */
[[nodiscard]] int ethtool_device_ioctl(net_namespace *net, const char *name, void *user);
/* The built-in string sets' names, 32-byte slots. */
extern const char ethtool_link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_STRING_LEN];
extern const char netdev_feature_names[NETDEV_FEATURE_COUNT][ETH_STRING_LEN];
extern const char ethtool_hash_function_names[3][ETH_STRING_LEN];
extern const char ethtool_tunable_names[5][ETH_STRING_LEN];
extern const char ethtool_phy_tunable_names[7][ETH_STRING_LEN];
/* The link check: -EOPNOTSUPP without the operation, 0 when the device is not running. */
[[nodiscard]] int ethtool_link_check(net_device *dev);
/* The device's time-stamping information (always software receive and reporting). */
[[nodiscard]] int ethtool_timestamping_info(net_device *dev, ethtool_ts_info *info);
/* 1 when the device has a carrier (its pending link events handled first), else 0. */
u32 ethtool_op_get_link(net_device *dev);
/* Software time stamps only: transmit, receive and reporting; no clock. */
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
}
