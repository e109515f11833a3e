/* The generic ethtool answers drivers point their operations at (norva/ethtool.h). */
#include <norva/ethtool.h>
#include <norva/netdevice.h>

extern "C" {

u32 ethtool_op_get_link(net_device *dev)
{
	linkwatch_sync_device(dev);
	return netif_carrier_ok(dev) ? 1 : 0;
}

int ethtool_op_get_ts_info(net_device *, ethtool_ts_info *info)
{
	info->so_timestamping = (1u << 1) | (1u << 3) | (1u << 4);
	info->phc_index = -1;
	return 0;
}

} // extern "C"
