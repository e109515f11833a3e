/*
 * The ICMPv6 error sender, least form: the packet paths already call it
 * wherever an error is due, and it notes what it was asked to send (the
 * count, type, code, data word and destination) for whoever looks, until
 * ICMPv6 output exists. It never frees the packet.
 */
#include <norva/ipv6.h>

extern "C" {

constinit icmp6_error_note icmp6_errors_noted = {};

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *, const ipv6_skb_cb *)
{
	icmp6_error_note *n = &icmp6_errors_noted;
	n->count++;
	n->type = type;
	n->code = code;
	n->info = info;
	n->daddr = ipv6_hdr(skb)->saddr;
}

} // extern "C"
