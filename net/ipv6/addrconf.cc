/*
 * Interface addresses, least form: none is configured yet, so no address
 * is this host's and a list of segments never comes back to it.
 */
#include <norva/rpl.h>

extern "C" {

int ipv6_rpl_segments_loop(net_namespace *, const in6_addr *, int)
{
	return 0;
}

} // extern "C"
