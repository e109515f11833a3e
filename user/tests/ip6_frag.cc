/*
 * The IPv6 reassembly settings under /proc/sys/net/ipv6: the limits and
 * lifetime start at 4194304, 3145728 bytes and 60 seconds; each
 * threshold is bounded by the other, so a low one above the high one
 * (or a high one below the low one) is refused and leaves the value; the
 * lifetime reads back in seconds; words that are not numbers are
 * refused; the secret interval stores what is written.
 */
#include <string.h>

#include "check.h"
#include "inet_common.h"

namespace
{

const char *const HIGH = "/proc/sys/net/ipv6/ip6frag_high_thresh";
const char *const LOW = "/proc/sys/net/ipv6/ip6frag_low_thresh";
const char *const TIME = "/proc/sys/net/ipv6/ip6frag_time";
const char *const SECRET = "/proc/sys/net/ipv6/ip6frag_secret_interval";

bool reads(const char *path, const char *want)
{
	char text[64];
	return read_text(path, text, sizeof(text)) > 0 && strcmp(text, want) == 0;
}

} // namespace

int main(int, char **, char **)
{
	CHECK(reads(HIGH, "4194304\n"));
	CHECK(reads(LOW, "3145728\n"));
	CHECK(reads(TIME, "60\n"));
	CHECK(reads(SECRET, "0\n"));

	CHECK(write_text(LOW, "5000000") < 0);
	CHECK(reads(LOW, "3145728\n"));
	CHECK(write_text(HIGH, "1000") < 0);
	CHECK(reads(HIGH, "4194304\n"));
	CHECK(write_text(HIGH, "8388608") == 0);
	CHECK(reads(HIGH, "8388608\n"));
	CHECK(write_text(LOW, "5000000") == 0);
	CHECK(reads(LOW, "5000000\n"));
	CHECK(write_text(LOW, "3145728") == 0);
	CHECK(write_text(HIGH, "4194304") == 0);

	CHECK(write_text(TIME, "30") == 0);
	CHECK(reads(TIME, "30\n"));
	CHECK(write_text(TIME, "soon") < 0);
	CHECK(reads(TIME, "30\n"));
	CHECK(write_text(TIME, "60") == 0);

	CHECK(write_text(SECRET, "10") == 0);
	CHECK(reads(SECRET, "10\n"));
	CHECK(write_text(SECRET, "0") == 0);
	return check::finish("ip6_frag");
}
