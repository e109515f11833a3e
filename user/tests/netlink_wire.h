/*
 * The netlink records the netlink test programs build and read: the
 * socket address, the message header and the attribute header.
 */
#pragma once

struct nl_address {
	unsigned short family, pad;
	unsigned portid, groups;
};
struct nl_header {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, portid;
};
struct nl_attr {
	unsigned short len, type;
};
