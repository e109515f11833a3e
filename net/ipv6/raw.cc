/*
 * Raw IPv6 sockets, least form: none can be opened yet, so none takes a
 * copy of a received packet.
 */
#include <norva/ipv6.h>

extern "C" {

bool raw6_deliver(skbuff *, u8)
{
	return false;
}

} // extern "C"
