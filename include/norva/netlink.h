/*
 * Netlink records shared with the components that answer netlink
 * requests. Least form: the extended acknowledgement of one request,
 * which configuration code fills in when it fails.
 */
#pragma once

#include <norva/types.h>

struct netlink_attr;
struct netlink_attr_policy;

/* The extended acknowledgement of one request (zeroed before each request is handled). */
struct netlink_extack_record {
	const char *msg;
	const netlink_attr *bad_attr;
	const netlink_attr_policy *policy;
	const netlink_attr *miss_nest;
	u16 miss_type;
	u8 cookie[8];
	u8 cookie_len;
	char msg_buf[80];
};

extern "C" {
/* The trace hook every stored message text passes (no effect in this system). */
void do_trace_netlink_extack(const char *msg);
}

/* Stores a constant message text into an acknowledgement (none: nothing). */
static inline void netlink_extack_set_message(netlink_extack_record *ack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (ack)
		ack->msg = msg;
}
