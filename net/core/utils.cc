/*
 * Small network helpers: the shared limit of network warnings (its
 * "message_cost" and "message_burst" settings) and dotted-quad parsing.
 */
#include <norva/byteorder.h>
#include <norva/jiffies.h>
#include <norva/net_utils.h>
#include <norva/ratelimit.h>
#include <norva/sysctl.h>

#include "sock_internal.h"

namespace
{

// Rate-limits network warnings through one shared state, and turns dotted IPv4 text into a
// network-order address. The two settings in the table are copied into that state on each
// net_ratelimit call, so a newly written value applies from the next call. The parser keeps no
// state.
constinit int net_msg_cost = 5 * HZ;
constinit int net_msg_burst = 10;
constinit DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

} // namespace

extern "C" {

bool net_ratelimit(void)
{
	net_ratelimit_state.interval = net_msg_cost;
	net_ratelimit_state.burst = net_msg_burst;
	return ___ratelimit(&net_ratelimit_state, "net_ratelimit");
}

be32 ipv4_parse_dotted(const char *text)
{
	u8 bytes[4];
	const char *p = text;
	for (int i = 0; i < 4; i++) {
		if (*p < '0' || *p > '9')
			return be32{};
		unsigned v = 0;
		int digits = 0;
		while (*p >= '0' && *p <= '9') {
			v = v * 10 + unsigned(*p++ - '0');
			// Both tests are needed: 256 fails on its value, 0001 on its length. Failure returns
			// the same zero address as parsing 0.0.0.0.
			if (++digits > 3 || v > 255)
				return be32{};
		}
		bytes[i] = u8(v);
		if (i < 3) {
			if (*p != '.')
				return be32{};
			p++;
		}
	}
	if (*p)
		return be32{};
	be32 addr;
	__builtin_memcpy(&addr, bytes, 4);
	return addr;
}

const sysctl_table_entry net_ratelimit_table[2] = {
    {"message_cost", &net_msg_cost, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"message_burst", &net_msg_burst, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

} // extern "C"
