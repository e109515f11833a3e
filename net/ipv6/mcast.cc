/*
 * Multicast membership of devices, least form: no device keeps a group
 * list yet, so no device listens to any group and the receive path
 * accepts multicast only where it must (MLD messages).
 */
#include <norva/ipv6.h>

extern "C" {

bool ipv6_mc_dev_listens(net_device *, const in6_addr *, const in6_addr *)
{
	return false;
}

} // extern "C"
