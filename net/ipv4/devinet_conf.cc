/*
 * The IPv4 settings of devices: the 33 values of a device, of "all" and
 * of "default" (which new devices copy).
 */
#include <norva/inetdevice.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/string.h>

#include "devinet_internal.h"

void devinet_conf_defaults(ipv4_conf_block *conf)
{
	memset(conf, 0, sizeof(*conf));
	conf->data[IPV4_CONF_ACCEPT_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SEND_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SECURE_REDIRECTS - 1] = 1;
	conf->data[IPV4_CONF_SHARED_MEDIA - 1] = 1;
	conf->data[IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	conf->data[IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	conf->data[IPV4_CONF_ARP_EVICT_NOCARRIER - 1] = 1;
}

int devinet_conf_register(net_device *, ipv4_dev_state *)
{
	return 0;
}

void devinet_conf_unregister(ipv4_dev_state *) {}

int devinet_conf_net_init(net_namespace *)
{
	return 0;
}

void devinet_conf_net_exit(net_namespace *) {}
