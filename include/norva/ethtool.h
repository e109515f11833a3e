/*
 * Device-control operations, least form: the driver's table of ethtool
 * operations in its slot order (the device-control ioctl that calls them
 * comes later; until then it answers -EOPNOTSUPP), and the generic link
 * and time-stamping answers drivers point their slots at.
 */
#pragma once

#include <norva/types.h>

struct net_device;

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
	ethtool_slot read_driver_info, register_dump_length, read_register_dump, read_wake_on_lan,
	    write_wake_on_lan, read_message_level, write_message_level, restart_autonegotiation;
	u32 (*read_link_state)(net_device *dev);
	ethtool_slot other9, other10;
	ethtool_slot eeprom_length, read_eeprom, write_eeprom, read_coalescing, write_coalescing,
	    read_ring_sizes, write_ring_sizes, other18, read_pause, write_pause, run_self_test,
	    fill_strings, identify_device, read_statistics, begin_call, end_call,
	    read_private_flags, write_private_flags, string_set_count, read_rx_classification,
	    write_rx_classification, flash_firmware, reset_components, rx_ring_count, hash_key_size,
	    indirection_size, read_rx_hashing, write_rx_hashing, read_hash_fields,
	    write_hash_fields, create_hashing_context, modify_hashing_context,
	    remove_hashing_context, read_channels, write_channels, read_dump_header, read_dump_data,
	    write_dump_flag;
	int (*read_timestamping_info)(net_device *dev, ethtool_ts_info *info);
	ethtool_slot other49, read_module_info, read_module_eeprom, read_eee, write_eee,
	    read_tunable, write_tunable, read_queue_coalescing, write_queue_coalescing,
	    read_link_settings, write_link_settings, other60, read_fec, write_fec,
	    read_phy_statistics, read_phy_tunable, write_phy_tunable;
};

extern "C" {
/* 1 when the device has a carrier (its pending link events handled first), else 0. */
u32 ethtool_op_get_link(net_device *dev);
/* Software time stamps only: transmit, receive and reporting; no clock. */
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
}
