/*
 * The IPv6 settings and counter files from user space: the per-device
 * settings under /proc/sys/net/ipv6/conf ("all", "default", lo) with
 * their bounds, stable_secret and addr_gen_mode refusals, forwarding and
 * proxy_ndp announced on the netconf group, disable_ipv6 taking ::1 away
 * and giving it back; netconf get and dump; the namespace settings under
 * net/ipv6; /proc/net/if_inet6, snmp6, sockstat6 and dev_snmp6/lo; and the
 * IPv6 part of link messages: the family-10 link dump, RTM_SETLINK of the
 * token and address-generation mode with their refusals, and the link
 * announcement on group 12 when lo's IPv6 comes back.
 */
#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "netlink_wire.h"

namespace
{

constexpr long NR_SOCKET = 326;
constexpr int GET_STRICT_CHK = 12;
constexpr unsigned short REQUEST = 0x1, ACK = 0x4, DUMP = 0x300, NEWNETCONF = 80, GETNETCONF = 82;
constexpr unsigned short GETLINK = 18, NEWLINK = 16, IFLA_PROTINFO = 12, IFLA_AF_SPEC = 26,
			 INET6_FLAGS = 1, INET6_CONF = 2, INET6_STATS = 3, INET6_CACHEINFO = 5,
			 INET6_ICMP6STATS = 6, INET6_TOKEN = 7, INET6_ADDR_GEN_MODE = 8,
			 INET6_RA_MTU = 9;
constexpr unsigned short NC_IFINDEX = 1, NC_FORWARDING = 2, NC_PROXY = 5, NC_LINKDOWN = 6;

// Shared by every receive in this file, so a message in it lasts until the next receive. Whatever
// must outlive that has to be copied out first, as view_of and lo_link_block do.
unsigned char buf[8192];

// The pending_ loops below stop only on a result of 0 or less, so they depend on nl_receive
// returning when nothing is queued instead of waiting for a message.
long receive(long fd)
{
	return nl_receive(fd, buf, sizeof(buf));
}

/* The text of a file (at most size - 1 bytes) or -errno. */
int read_file(const char *path, char *out, int size)
{
	int f = open(path, O_RDONLY);
	if (f < 0)
		return -errno;
	// Reads until end of file, since one read need not return the whole text.
	int total = 0;
	for (;;) {
		// One byte is held back for the terminator: with size 128 the reads together take at most
		// 127 bytes.
		long n = read(f, out + total, size_t(size - 1 - total));
		if (n < 0) {
			// errno is saved first because close may change it. On this path out gets no
			// terminator, so callers test the result before using the text.
			int e = errno;
			close(f);
			return -e;
		}
		// Stops at end of file or once size - 1 bytes are held. A longer file is cut there without
		// an error.
		if (n == 0 || total + n >= size - 1) {
			total += int(n > 0 ? n : 0);
			break;
		}
		total += int(n);
	}
	close(f);
	out[total] = 0;
	return total;
}

/* 0 or -errno of writing value. */
int write_file(const char *path, const char *value)
{
	int f = open(path, O_WRONLY);
	if (f < 0)
		return -errno;
	// The value goes out in one write, exactly as given, with no newline added.
	long n = write(f, value, strlen(value));
	// Taken before close, which may overwrite errno.
	int e = n < 0 ? errno : 0;
	close(f);
	return n < 0 ? -e : 0;
}

const char *conf(const char *dev, const char *name)
{
	// Two buffers are used in turn, so a returned path survives one further call and is
	// overwritten by the second.
	static char path[2][96];
	static int k;
	k ^= 1;
	snprintf(path[k], sizeof(path[k]), "/proc/sys/net/ipv6/conf/%s/%s", dev, name);
	return path[k];
}

bool reads(const char *path, const char *want)
{
	char t[128];
	// The whole text must match, newline included. A failed or empty read gives false before
	// strcmp looks at t, which may then hold no string.
	return read_file(path, t, sizeof(t)) > 0 && !strcmp(t, want);
}

int set_lo_up(long fd)
{
	return nl_set_link_up(fd, 1, 60, buf, sizeof(buf));
}

/* A netconf message read: its index and the values of attributes 2, 5, 6 (-99 absent). */
struct netconf_view {
	// The index is positive for a device, -1 for "all" and -2 for "default".
	int index, forwarding, proxy, linkdown;
};

netconf_view view_of(const nl_header *h)
{
	// -99 marks an absent attribute; 0 or -1 would not do, as both are real values here.
	netconf_view v = {-99, -99, -99, -99};
	const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
	const unsigned char *end = p + h->len;
	struct {
		unsigned short type;
		int *to;
	} want[] = {{NC_IFINDEX, &v.index},
		    {NC_FORWARDING, &v.forwarding},
		    {NC_PROXY, &v.proxy},
		    {NC_LINKDOWN, &v.linkdown}};
	// Attributes start at byte 20: the 16-byte netlink header, then the family byte padded to 4. A
	// type that is not found leaves its -99 in place.
	for (auto &w : want)
		if (const nl_attr *a = nl_find_attr(p + 20, end, w.type))
			__builtin_memcpy(w.to, a + 1, 4);
	return v;
}

/* The netconf messages waiting on fd, in order (at most max). */
int pending_netconf(long fd, netconf_view *out, int max)
{
	// Reads until the queue is empty even after max views are stored, so a call also discards
	// leftovers and the next one sees only newer messages.
	int count = 0;
	for (;;) {
		long n = receive(fd);
		if (n <= 0)
			return count;
		// One receive may return several messages back to back, so the buffer is walked by message
		// length.
		for (long at = 0; at + 16 <= n;) {
			const nl_header *h = reinterpret_cast<const nl_header *>(buf + at);
			// A length below 16 cannot cover the header, and a length of 0 would keep the walk on
			// the same spot forever. A message running past the received bytes ends the walk too.
			if (h->len < 16 || at + long(h->len) > n)
				break;
			// The family byte follows the 16-byte header; announcements for other families are
			// skipped, not counted.
			if (h->type == NEWNETCONF && count < max && buf[at + 16] == 10)
				out[count++] = view_of(h);
			// Messages start on 4-byte boundaries, so a length of 29 advances by 32.
			at += (h->len + 3) & ~3u;
		}
	}
}

/* A link request for lo carrying one family-10 block of attribute type (len bytes of data). */
int setlink_lo(long fd, unsigned short type, const void *data, unsigned short len)
{
	// The three attribute headers nest: spec holds family_block, which holds attr, which holds the
	// data. len may be at most 16, the room in data.
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
		nl_attr spec, family_block, attr;
		unsigned char data[16];
	} r = {};
	unsigned padded = (len + 3) & ~3u;
	// Enclosing lengths count the padded data, the innermost one the real length. One byte of data
	// pads to 4: message 48, spec 16, family_block 12, attr 5. Sixteen bytes give 60, 28, 24 and
	// 20.
	r.h = {unsigned(16 + 16 + 12 + padded), 19, REQUEST | ACK, 70, 0};
	r.index = 1;
	r.spec = {(unsigned short)(12 + padded), IFLA_AF_SPEC};
	r.family_block = {(unsigned short)(8 + padded), 10};
	r.attr = {(unsigned short)(4 + len), type};
	memcpy(r.data, data, len);
	// A failed send returns 1, which is neither success nor a negative errno, so it fails a check
	// for either.
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return 1;
	return nl_ack_error(buf, receive(fd));
}

/* How lo's link message is asked for. */
enum class link_query { ipv6_dump, generic_dump, generic_get };

/*
 * lo's IPv6 link block from a link message (the family-10 dump: the block
 * nested in IFLA_PROTINFO; the generic dump or request: the block as
 * family 10 of IFLA_AF_SPEC): its attributes copied into block (0: none
 * seen, -1: the request failed).
 */
int lo_link_block(long fd, unsigned char *block, int size, unsigned ext_mask,
		  link_query q = link_query::ipv6_dump)
{
	// Used twice: as the family asked for, and as the family a reply must carry for its block to
	// be looked at.
	unsigned char family = q == link_query::ipv6_dump ? 10 : 0;
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
		nl_attr ext;
		unsigned mask;
	} r = {{40, GETLINK, REQUEST | DUMP, 71, 0}, family, 0, 0, 0, 0, 0, {8, 29}, ext_mask};
	// The mask attribute is the last 8 bytes of the request, so a zero mask is left out by sending
	// 32 bytes instead of 40.
	unsigned len = ext_mask ? 40 : 32;
	r.h.len = len;
	// Without the dump flag the request names one device, and index 1 is lo.
	if (q == link_query::generic_get) {
		r.h.flags = REQUEST;
		r.index = 1;
	}
	if (nl_send_kernel(fd, &r, len) != long(len))
		return -1;
	// status starts as a failure, so a dump that never reports its end is not taken for an empty
	// one.
	int got = 0, status = 1, others = 0;
	nl_header done = {};
	// Handles one link message, from a dump or from a single reply. The family is at byte 16, the
	// index at byte 20, and the attributes start at byte 32, behind the 16-byte link header.
	auto each = [&](const nl_header *h) {
		const unsigned char *p = reinterpret_cast<const unsigned char *>(h);
		int index;
		memcpy(&index, p + 20, 4);
		if (h->type != NEWLINK || p[16] != family)
			return;
		if (index != 1) {
			others++;
			return;
		}
		const nl_attr *pi = nullptr;
		if (family == 10) {
			pi = nl_find_attr(p + 32, p + h->len, IFLA_PROTINFO);
		} else {
			// Here the block is one level deeper: IFLA_AF_SPEC holds one attribute per family, and
			// the attribute type is the family number.
			const nl_attr *spec = nl_find_attr(p + 32, p + h->len, IFLA_AF_SPEC);
			const unsigned char *in = reinterpret_cast<const unsigned char *>(spec);
			if (spec)
				pi = nl_find_attr(in + 4, in + spec->len, 10);
		}
		// The copy leaves out the block's own 4-byte header, so the caller can search it from its
		// first byte. A block larger than size is not copied and counts as not seen.
		if (pi && pi->len - 4 <= size) {
			memcpy(block, pi + 1, pi->len - 4);
			got = pi->len - 4;
		}
	};
	// A single request has one reply and no end-of-dump message, so it is read directly. An error
	// reply has another type and becomes -1.
	if (q == link_query::generic_get) {
		long n = receive(fd);
		const nl_header *h = reinterpret_cast<const nl_header *>(buf);
		if (n < 32 || long(h->len) > n || h->type != NEWLINK)
			return -1;
		each(h);
		return got;
	}
	nl_read_dump(
	    buf, [&] { return receive(fd); }, each, &status, &done);
	return status == 0 ? got : -1;
}

/* The block's attributes as lo has them, all of them or without the two counter blocks. */
void check_lo_block(const unsigned char *block, int n, bool with_stats)
{
	CHECK(n > 0);
	// With n at 0 or -1 the range is empty. The checks for absent attributes would then pass,
	// which is why n > 0 is checked on its own above.
	const unsigned char *end = block + (n > 0 ? n : 0);
	const nl_attr *settings = nl_find_attr(block, end, INET6_CONF);
	CHECK(settings && settings->len == 4 + 240);
	// A failed CHECK does not stop the test, so the length is tested again before 240 bytes, 60
	// ints, are copied.
	if (settings && settings->len == 4 + 240) {
		int words[60];
		memcpy(words, settings + 1, 240);
		CHECK(words[1] == 64 && words[2] == 65536 && words[47] == 0 && words[19] == 0);
		CHECK(words[8] == 4000 && words[43] == 3600000 && words[27] == -1);
	}
	const nl_attr *stats = nl_find_attr(block, end, INET6_STATS);
	const nl_attr *icmp = nl_find_attr(block, end, INET6_ICMP6STATS);
	if (with_stats) {
		CHECK(stats && stats->len == 4 + 304);
		if (stats && stats->len == 4 + 304) {
			unsigned long long first;
			memcpy(&first, stats + 1, 8);
			// The first word gives the number of 8-byte words in the block, itself included: 304 /
			// 8 = 38.
			CHECK(first == 38);
		}
		CHECK(icmp && icmp->len == 4 + 56);
	} else {
		CHECK(!stats && !icmp);
	}
	const nl_attr *ci = nl_find_attr(block, end, INET6_CACHEINFO);
	CHECK(ci && ci->len == 4 + 16);
	if (ci && ci->len == 4 + 16) {
		unsigned v[4];
		memcpy(v, ci + 1, 16);
		CHECK(v[0] == 65535 && v[3] == 1000);
	}
	CHECK(nl_find_attr(block, end, INET6_FLAGS) && nl_find_attr(block, end, INET6_TOKEN));
	const nl_attr *mode = nl_find_attr(block, end, INET6_ADDR_GEN_MODE);
	// The mode is a single byte. It must be 0, so this function fits lo only while its
	// address-generation mode is unchanged or has been put back.
	CHECK(mode && *reinterpret_cast<const unsigned char *>(mode + 1) == 0);
	CHECK(!nl_find_attr(block, end, INET6_RA_MTU));
}

void link_messages(long fd)
{
	static unsigned char block[1024];
	/* The family-10 dump, the generic dump and the generic request all carry the block;
	 * skipping statistics (0x8) leaves the two counter blocks out. */
	constexpr link_query queries[] = {link_query::ipv6_dump, link_query::generic_dump,
					  link_query::generic_get};
	for (link_query q : queries) {
		// The inner call fills block before the check's body runs; block itself is passed only as
		// a pointer, so sharing it between the two arguments is fine.
		check_lo_block(block, lo_link_block(fd, block, sizeof(block), 0, q), true);
		check_lo_block(block, lo_link_block(fd, block, sizeof(block), 0x8, q), false);
	}
	/* The token and mode through RTM_SETLINK. */
	unsigned char token[16] = {};
	token[15] = 1;
	CHECK(setlink_lo(fd, INET6_TOKEN, token, 16) == -EINVAL); /* "Device is loopback" */
	unsigned char m = 4;
	CHECK(setlink_lo(fd, INET6_ADDR_GEN_MODE, &m, 1) == -EINVAL);
	// Mode 2 needs a stable secret. The refusal holds only while none is set, so this must run
	// before device_settings, which gives lo one.
	m = 2;
	CHECK(setlink_lo(fd, INET6_ADDR_GEN_MODE, &m, 1) == -EINVAL); /* no secret anywhere */
	unsigned ra_mtu = 1400;
	CHECK(setlink_lo(fd, INET6_RA_MTU, &ra_mtu, 4) == -EINVAL);
	m = 1;
	CHECK(setlink_lo(fd, INET6_ADDR_GEN_MODE, &m, 1) == 0);
	// The mode set by netlink message must show in the settings file as well: both are views of
	// the same value.
	CHECK(reads(conf("lo", "addr_gen_mode"), "1\n"));
	int n = lo_link_block(fd, block, sizeof(block), 0, link_query::generic_get);
	const nl_attr *mode = n > 0 ? nl_find_attr(block, block + n, INET6_ADDR_GEN_MODE) : nullptr;
	CHECK(mode && *reinterpret_cast<const unsigned char *>(mode + 1) == 1);
	// Puts back the mode that check_lo_block expects.
	m = 0;
	CHECK(setlink_lo(fd, INET6_ADDR_GEN_MODE, &m, 1) == 0);
	/* A strict dump with an index in its header is refused. */
	CHECK(nl_strict_dumps(fd) == 0);
	struct {
		nl_header h;
		unsigned char family, pad;
		unsigned short type;
		int index;
		unsigned flags, change;
	} bad = {{32, GETLINK, REQUEST | DUMP, 73, 0}, 10, 0, 0, 1, 0, 0};
	CHECK(nl_send_kernel(fd, &bad, sizeof(bad)) == long(sizeof(bad)));
	long got = receive(fd);
	// Starts at a value no refusal has, so a missing or unexpected reply fails the check.
	int e = 1;
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	// The refusal may come as an error message (type 2) or in the message ending the dump (type
	// 3). In both the error is the int after the 16-byte header, hence at least 20 bytes.
	if (got >= 20 && (h->type == 2 || h->type == 3))
		memcpy(&e, buf + 16, 4);
	CHECK(e == -EINVAL);
	// Strict checking stays with the socket, and netconf_requests first needs the same socket
	// lenient.
	CHECK(nl_set_option(fd, GET_STRICT_CHK, 0) == 0);
}

/* The link messages of lo waiting on fd. */
int pending_links(long fd)
{
	// Same walk as pending_netconf: the queue is read empty, and only family-10 messages about
	// device 1 are counted.
	int count = 0;
	for (;;) {
		long n = receive(fd);
		if (n <= 0)
			return count;
		for (long at = 0; at + 16 <= n;) {
			const nl_header *h = reinterpret_cast<const nl_header *>(buf + at);
			if (h->len < 16 || at + long(h->len) > n)
				break;
			int index;
			memcpy(&index, buf + at + 20, 4);
			if (h->type == NEWLINK && buf[at + 16] == 10 && index == 1)
				count++;
			at += (h->len + 3) & ~3u;
		}
	}
}

void device_settings()
{
	CHECK(reads(conf("all", "hop_limit"), "64\n"));
	CHECK(reads(conf("default", "hop_limit"), "64\n"));
	CHECK(reads(conf("lo", "hop_limit"), "64\n"));
	CHECK(reads(conf("all", "accept_dad"), "0\n"));
	CHECK(reads(conf("default", "accept_dad"), "1\n"));
	CHECK(reads(conf("default", "router_solicitation_interval"), "4\n"));
	CHECK(reads(conf("default", "router_solicitation_max_interval"), "3600\n"));
	CHECK(reads(conf("default", "mldv1_unsolicited_report_interval"), "10000\n"));
	CHECK(reads(conf("default", "ioam6_id"), "65535\n"));
	CHECK(reads(conf("default", "ioam6_id_wide"), "4294967295\n"));
	CHECK(reads(conf("default", "mtu"), "1280\n"));
	CHECK(reads(conf("lo", "mtu"), "65536\n"));
	/* Bounds. */
	struct {
		// err is the expected result of write_file: 0 or a negative errno.
		const char *name, *value;
		int err;
	} cases[] = {
	    {"hop_limit", "0", -EINVAL},
	    {"hop_limit", "256", -EINVAL},
	    {"hop_limit", "100", 0},
	    {"hop_limit", "64", 0},
	    {"mtu", "1279", -EINVAL},
	    {"mtu", "65537", -EINVAL},
	    {"mtu", "1500", 0},
	    {"mtu", "65536", 0},
	    {"router_solicitations", "-2", -EINVAL},
	    {"ra_defrtr_metric", "0", -EINVAL},
	    {"ndisc_tclass", "256", -EINVAL},
	    {"rpl_seg_enabled", "2", -EINVAL},
	    {"ioam6_enabled", "2", -EINVAL},
	    {"ioam6_id", "65536", -EINVAL},
	    {"accept_untracked_na", "3", -EINVAL},
	    {"force_forwarding", "2", -EINVAL},
	    {"addr_gen_mode", "4", -EINVAL},
	    {"addr_gen_mode", "2", -EINVAL},
	};
	// Rows run in order on the live device, so an accepted change is followed by a row undoing it:
	// hop_limit 100 then 64, mtu 1500 then 65536. The printed pair tells which row failed, as all
	// share one CHECK.
	for (auto &c : cases)
		if (!CHECK(write_file(conf("lo", c.name), c.value) == c.err))
			printf("  %s=%s\n", c.name, c.value);
	// Shows that the refused values left nothing behind and that the accepted ones were undone.
	CHECK(reads(conf("lo", "hop_limit"), "64\n"));
	CHECK(reads(conf("lo", "mtu"), "65536\n"));
	/* A plain setting: seconds shown as written. */
	CHECK(write_file(conf("lo", "router_solicitation_delay"), "3") == 0);
	CHECK(reads(conf("lo", "router_solicitation_delay"), "3\n"));
	CHECK(write_file(conf("lo", "router_solicitation_delay"), "1") == 0);
	/* The stable secret: none yet, never for "all", text must be an address. */
	char t[96];
	// Reading a secret that was never set is an error, not an empty text. These three reads have
	// to come before lo gets its secret below.
	CHECK(read_file(conf("default", "stable_secret"), t, sizeof(t)) == -EIO);
	CHECK(read_file(conf("lo", "stable_secret"), t, sizeof(t)) == -EIO);
	CHECK(read_file(conf("all", "stable_secret"), t, sizeof(t)) == -EIO);
	CHECK(write_file(conf("all", "stable_secret"), "2001:db8::1") == -EIO);
	CHECK(write_file(conf("lo", "stable_secret"), "not-an-address") == -EIO);
	// Nine groups, one more than an IPv6 address has.
	CHECK(write_file(conf("lo", "stable_secret"), "1:2:3:4:5:6:7:8:9") == -EIO);
	CHECK(write_file(conf("lo", "stable_secret"), "2001:db8::1") == 0);
	// Read back in full form: the "::" is expanded and each group is padded to four digits.
	CHECK(reads(conf("lo", "stable_secret"), "2001:0db8:0000:0000:0000:0000:0000:0001\n"));
	// Nothing wrote this mode: storing a secret switches the device to mode 2 by itself.
	CHECK(reads(conf("lo", "addr_gen_mode"), "2\n"));
	CHECK(read_file(conf("default", "stable_secret"), t, sizeof(t)) == -EIO);
	CHECK(write_file(conf("lo", "addr_gen_mode"), "0") == 0);
	// The same write was refused in the table above; it passes now because lo has a secret.
	CHECK(write_file(conf("lo", "addr_gen_mode"), "2") == 0);
	// The mode returns to 0 but the secret stays, so checks that rely on lo having none belong
	// before this point.
	CHECK(write_file(conf("lo", "addr_gen_mode"), "0") == 0);
	CHECK(reads(conf("lo", "addr_gen_mode"), "0\n"));
}

/* Forwarding and proxy_ndp changes announced on group 25. */
void announcements(long watcher)
{
	netconf_view v[8];
	(void)pending_netconf(watcher, v, 8);
	CHECK(write_file(conf("all", "forwarding"), "1") == 0);
	CHECK(reads(conf("lo", "forwarding"), "1\n"));
	CHECK(reads(conf("default", "forwarding"), "1\n"));
	// One write to "all" changes three records, announced in a fixed order: "default" (-2), lo
	// (1), then "all" itself (-1). The exact count relies on lo being the only device to report.
	int n = pending_netconf(watcher, v, 8);
	CHECK(n == 3);
	if (n == 3) {
		// A message carries just the setting that changed, so proxy is absent here, not 0.
		CHECK(v[0].index == -2 && v[0].forwarding == 1 && v[0].proxy == -99);
		CHECK(v[1].index == 1 && v[1].forwarding == 1);
		CHECK(v[2].index == -1 && v[2].forwarding == 1);
	}
	/* The same value again announces nothing. */
	CHECK(write_file(conf("all", "forwarding"), "1") == 0);
	CHECK(pending_netconf(watcher, v, 8) == 0);
	CHECK(write_file(conf("all", "forwarding"), "0") == 0);
	CHECK(reads(conf("lo", "forwarding"), "0\n"));
	// Setting the value back is announced like any change. Reading those messages here also leaves
	// the queue empty for the next count.
	CHECK(pending_netconf(watcher, v, 8) == 3);
	CHECK(write_file(conf("lo", "proxy_ndp"), "1") == 0);
	n = pending_netconf(watcher, v, 8);
	CHECK(n == 1 && v[0].index == 1 && v[0].proxy == 1 && v[0].forwarding == -99);
	CHECK(write_file(conf("lo", "proxy_ndp"), "0") == 0);
	CHECK(pending_netconf(watcher, v, 8) == 1);
	CHECK(write_file(conf("default", "ignore_routes_with_linkdown"), "1") == 0);
	n = pending_netconf(watcher, v, 8);
	// A change to "default" concerns that record alone: one message, none for lo.
	CHECK(n == 1 && v[0].index == -2 && v[0].linkdown == 1);
	CHECK(write_file(conf("default", "ignore_routes_with_linkdown"), "0") == 0);
	CHECK(pending_netconf(watcher, v, 8) == 1);
	/* force_forwarding is announced with its own type: the message carries the index only. */
	CHECK(write_file(conf("lo", "force_forwarding"), "1") == 0);
	n = pending_netconf(watcher, v, 8);
	CHECK(n == 1 && v[0].index == 1 && v[0].forwarding == -99 && v[0].proxy == -99 &&
	      v[0].linkdown == -99);
	CHECK(write_file(conf("lo", "force_forwarding"), "1") == 0);
	CHECK(pending_netconf(watcher, v, 8) == 0);
	CHECK(write_file(conf("lo", "force_forwarding"), "0") == 0);
	CHECK(pending_netconf(watcher, v, 8) == 1);
	// force_forwarding was switched on and off above without touching the forwarding setting
	// itself.
	CHECK(reads(conf("lo", "forwarding"), "0\n"));
}

// The second attribute lies last, so the length in the header alone decides whether it is sent.
struct netconf_request {
	nl_header h;
	unsigned char family, pad[3];
	nl_attr a;
	int value;
	nl_attr b;
	int value2;
};

netconf_request get_request(int index, bool extra, unsigned seq)
{
	netconf_request r = {};
	// 16 bytes of netlink header, 4 of family header and 8 for the index attribute make 28; the
	// extra attribute makes it 36.
	r.h = {unsigned(extra ? 36 : 28), GETNETCONF, REQUEST, seq, 0};
	r.family = 10;
	r.a = {8, NC_IFINDEX};
	r.value = index;
	r.b = {8, NC_FORWARDING};
	return r;
}

/* The reply to a get: 0 with *out filled, or the error. */
int netconf_get(long fd, netconf_request r, netconf_view *out)
{
	if (nl_send_kernel(fd, &r, r.h.len) != long(r.h.len))
		return 1;
	long n = receive(fd);
	const nl_header *h = reinterpret_cast<const nl_header *>(buf);
	// *out is written only on this path, so callers test for 0 before they look at the view.
	if (n >= 20 && h->type == NEWNETCONF) {
		*out = view_of(h);
		return 0;
	}
	return nl_ack_error(buf, n);
}

void netconf_requests(long fd)
{
	netconf_view v;
	CHECK(netconf_get(fd, get_request(-2, false, 1), &v) == 0 && v.index == -2 &&
	      v.forwarding == 0 && v.proxy == 0 && v.linkdown == 0);
	CHECK(netconf_get(fd, get_request(-1, false, 2), &v) == 0 && v.index == -1);
	CHECK(netconf_get(fd, get_request(1, false, 3), &v) == 0 && v.index == 1 &&
	      v.forwarding == 0);
	// No device has index 99, and the refusal is an invalid argument rather than an empty reply.
	CHECK(netconf_get(fd, get_request(99, false, 4), &v) == -EINVAL);
	netconf_request none = get_request(1, false, 5);
	// Cut after the family header, the request names no index at all.
	none.h.len = 20;
	CHECK(netconf_get(fd, none, &v) == -EINVAL);
	/* Lenient without strict checking, refused with it. */
	CHECK(netconf_get(fd, get_request(1, true, 6), &v) == 0);
	// Strict checking stays on for the rest of this function, so both dumps below are checked
	// strictly too.
	CHECK(nl_strict_dumps(fd) == 0);
	CHECK(netconf_get(fd, get_request(1, true, 7), &v) == -EINVAL);
	CHECK(netconf_get(fd, get_request(1, false, 8), &v) == 0);
	/* A dump: every device with IPv6 state by index, then "all" and "default". */
	struct {
		nl_header h;
		unsigned char family, pad[3];
	} d = {{20, GETNETCONF, REQUEST | DUMP, 9, 0}, 10, {}};
	CHECK(nl_send_kernel(fd, &d, sizeof(d)) == long(sizeof(d)));
	int indexes[16], count = 0, status = 1;
	nl_header done = {};
	nl_read_dump(
	    buf, [&] { return receive(fd); },
	    [&](const nl_header *h) {
		    if (h->type == NEWNETCONF && count < 16)
			    indexes[count++] = view_of(h).index;
	    },
	    &status, &done);
	// At least lo, "all" and "default"; further devices are allowed.
	CHECK(status == 0 && count >= 3);
	if (count >= 3) {
		CHECK(indexes[0] == 1);
		CHECK(indexes[count - 2] == -1 && indexes[count - 1] == -2);
		bool ordered = true;
		// Compares device entries only, leaving out the last two. With a count of 3 the loop does
		// not run, and lo alone counts as ordered.
		for (int i = 1; i < count - 2; i++)
			ordered = ordered && indexes[i] > indexes[i - 1];
		CHECK(ordered);
	}
	/* Strict dump with data after the header. */
	struct {
		nl_header h;
		unsigned char family, pad[3];
		nl_attr a;
		int value;
	} bad = {{28, GETNETCONF, REQUEST | DUMP, 10, 0}, 10, {}, {8, NC_IFINDEX}, 1};
	CHECK(nl_send_kernel(fd, &bad, sizeof(bad)) == long(sizeof(bad)));
	long n = receive(fd);
	// As in link_messages, 1 means that no error was read, and either message type may carry the
	// refusal.
	int e = 1;
	if (n >= 20 && (reinterpret_cast<const nl_header *>(buf)->type == 2 ||
			reinterpret_cast<const nl_header *>(buf)->type == 3))
		__builtin_memcpy(&e, buf + 16, 4);
	CHECK(e == -EINVAL);
}

// True when some line equals the given one in full: "UDP6: inuse 0" does not match a line reading
// "UDP6: inuse 01".
bool has_line(const char *text, const char *line)
{
	const char *p = text;
	size_t n = strlen(line);
	while (p && *p) {
		// p[n] is read only after n characters matched, so it is at most the terminator of the
		// text.
		if (!strncmp(p, line, n) && (p[n] == '\n' || p[n] == 0))
			return true;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return false;
}

// Like has_line but leaves the rest of the line open, for counters whose value is not fixed.
bool starts_line(const char *text, const char *prefix)
{
	const char *p = text;
	size_t n = strlen(prefix);
	while (p && *p) {
		if (!strncmp(p, prefix, n))
			return true;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return false;
}

// Holds one file at a time for proc_files and disable_ipv6. Pointers into it, such as raw below,
// must be looked up again after another read.
char big[16384];

void proc_files()
{
	// Numbers in this file are hexadecimal: the 80 after the device index 01 is the prefix length,
	// 128.
	const char *lo_line = "00000000000000000000000000000001 01 80 10 80       lo";
	CHECK(read_file("/proc/net/if_inet6", big, sizeof(big)) > 0 && has_line(big, lo_line));
	CHECK(read_file("/proc/net/snmp6", big, sizeof(big)) > 0);
	// Names are padded to 32 columns and followed by a tab, 33 characters in all. Comparing at the
	// start of the text also fixes this counter as the first line.
	CHECK(!strncmp(big, "Ip6InReceives                   \t", 33));
	CHECK(starts_line(big, "Ip6OutTransmits                 \t"));
	CHECK(starts_line(big, "Icmp6OutRateLimitHost           \t"));
	CHECK(has_line(big, "Icmp6InRouterSolicits           \t0") ||
	      starts_line(big, "Icmp6InRouterSolicits           \t"));
	CHECK(starts_line(big, "Icmp6OutMLDv2Reports            \t"));
	CHECK(has_line(big, "Udp6MemErrors                   \t0"));
	CHECK(read_file("/proc/net/dev_snmp6/lo", big, sizeof(big)) > 0);
	CHECK(!strncmp(big, "ifIndex                         \t1\n", 35));
	CHECK(starts_line(big, "Icmp6InCsumErrors               \t"));
	// This counter is in the snmp6 file, as checked above, but must not appear among a device's
	// own counters.
	CHECK(!starts_line(big, "Icmp6OutRateLimitHost"));
	CHECK(read_file("/proc/net/dev_snmp6/none", big, sizeof(big)) == -ENOENT);
	/* sockstat6: a raw IPv6 socket is counted while it lives. */
	CHECK(read_file("/proc/net/sockstat6", big, sizeof(big)) > 0);
	CHECK(starts_line(big, "TCP6: inuse ") && has_line(big, "UDP6: inuse 0"));
	CHECK(starts_line(big, "FRAG6: inuse 0 memory 0"));
	// -1 stands for a missing RAW6 line, which then fails the comparison below.
	int before = -1, during = -1;
	const char *raw = strstr(big, "RAW6: inuse ");
	// The number starts right after the 12 characters searched for.
	if (raw)
		before = atoi(raw + 12);
	long s = call_kernel(NR_SOCKET, 10, 3, 58, 0, 0, 0);
	CHECK(s >= 0);
	CHECK(read_file("/proc/net/sockstat6", big, sizeof(big)) > 0);
	raw = strstr(big, "RAW6: inuse ");
	if (raw)
		during = atoi(raw + 12);
	// Compared with the count before, not with a fixed number, so raw sockets already open do no
	// harm. The socket is closed only after the second read.
	CHECK(before >= 0 && during == before + 1);
	if (s >= 0)
		close(int(s));
}

void namespace_settings()
{
	CHECK(reads("/proc/sys/net/ipv6/bindv6only", "0\n"));
	CHECK(reads("/proc/sys/net/ipv6/flowlabel_consistency", "1\n"));
	CHECK(reads("/proc/sys/net/ipv6/auto_flowlabels", "1\n"));
	CHECK(reads("/proc/sys/net/ipv6/idgen_retries", "3\n"));
	CHECK(reads("/proc/sys/net/ipv6/idgen_delay", "1\n"));
	CHECK(reads("/proc/sys/net/ipv6/max_dst_opts_number", "8\n"));
	CHECK(reads("/proc/sys/net/ipv6/ioam6_id", "16777215\n"));
	CHECK(reads("/proc/sys/net/ipv6/mld_max_msf", "64\n"));
	CHECK(reads("/proc/sys/net/ipv6/mld_qrv", "2\n"));
	char t[64];
	// Compares the first 19 characters, the two numbers and the tab between them, and leaves
	// whatever follows open.
	CHECK(read_file("/proc/sys/net/ipv6/ioam6_id_wide", t, sizeof(t)) > 0 &&
	      !strncmp(t, "16777215\t4294967295", 19));
	struct {
		const char *name, *value;
		int err;
	} cases[] = {
	    {"auto_flowlabels", "4", -EINVAL},
	    {"fib_multipath_hash_policy", "4", -EINVAL},
	    {"fib_multipath_hash_policy", "3", 0},
	    {"fib_multipath_hash_policy", "0", 0},
	    {"fib_multipath_hash_fields", "0", -EINVAL},
	    {"fib_multipath_hash_fields", "4096", -EINVAL},
	    {"flowlabel_reflect", "8", -EINVAL},
	    {"fib_notify_on_flag_change", "3", -EINVAL},
	    {"ioam6_id", "16777216", -EINVAL},
	    {"bindv6only", "256", -EINVAL},
	    {"mld_qrv", "0", -EINVAL},
	    {"idgen_delay", "2", 0},
	    {"idgen_delay", "1", 0},
	};
	char path[96];
	// As for the device settings, rows run in order and accepted values are put back: the hash
	// policy goes to 3 and back to 0, idgen_delay to 2 and back to 1.
	for (auto &c : cases) {
		snprintf(path, sizeof(path), "/proc/sys/net/ipv6/%s", c.name);
		if (!CHECK(write_file(path, c.value) == c.err))
			printf("  %s=%s\n", c.name, c.value);
	}
	CHECK(reads("/proc/sys/net/ipv6/fib_multipath_hash_policy", "0\n"));
}

/* disable_ipv6 on lo: ::1 goes with the device's IPv6 and comes back with it, announced. */
void disable_ipv6(long links)
{
	(void)pending_links(links);
	const char *lo_line = "00000000000000000000000000000001 01 80 10 80       lo";
	CHECK(write_file(conf("lo", "disable_ipv6"), "1") == 0);
	CHECK(reads(conf("lo", "disable_ipv6"), "1\n"));
	// An empty file is fine here, as ::1 may have been the only address; only a failed read is an
	// error.
	CHECK(read_file("/proc/net/if_inet6", big, sizeof(big)) >= 0 && !has_line(big, lo_line));
	CHECK(write_file(conf("lo", "disable_ipv6"), "0") == 0);
	CHECK(read_file("/proc/net/if_inet6", big, sizeof(big)) > 0 && has_line(big, lo_line));
	// Asks for at least one announcement, since the switch off and on may cause several. Those
	// queued earlier were discarded at the top, so they cannot satisfy this.
	CHECK(pending_links(links) >= 1);
	/* "default" changes only what new devices copy. */
	CHECK(write_file(conf("default", "disable_ipv6"), "1") == 0);
	CHECK(reads(conf("lo", "disable_ipv6"), "0\n"));
	CHECK(write_file(conf("default", "disable_ipv6"), "0") == 0);
}

} // namespace

int main(int, char **, char **)
{
	long fd = nl_route_socket();
	// Announcements get sockets of their own, so they never mix with the replies read on fd.
	long watcher = nl_route_socket();
	int group = 25;
	if (!CHECK(fd >= 0 && watcher >= 0 && nl_join_group(watcher, group) == 0))
		return check::finish("ipv6_conf");
	long links = nl_route_socket();
	int link_group = 12;
	CHECK(links >= 0 && nl_join_group(links, link_group) == 0);
	// Has to come first: the checks for ::1 and its line in if_inet6 need lo up.
	CHECK(set_lo_up(fd) == 0);
	// The order matters: link_messages needs lo without a stable secret, which device_settings
	// sets, and needs fd lenient at its start, while netconf_requests leaves it strict.
	link_messages(fd);
	device_settings();
	announcements(watcher);
	netconf_requests(fd);
	proc_files();
	namespace_settings();
	disable_ipv6(links);
	close(int(links));
	close(int(watcher));
	close(int(fd));
	return check::finish("ipv6_conf");
}
