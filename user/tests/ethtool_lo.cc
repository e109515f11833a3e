/*
 * The device-control ioctl on lo: the link check, software time-stamping,
 * the string sets and their counts, the feature words and their change,
 * and the rights: reads are open, changes need the administration right.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "packet_common.h"

namespace
{

struct ifreq_data {
	char name[16];
	void *data;
	char pad[12];
};
static_assert(sizeof(ifreq_data) == 32);

int control(int fd, const char *dev, void *record)
{
	ifreq_data r = {};
	strcpy(r.name, dev);
	r.data = record;
	int n = ioctl(fd, 0x8946, &r);
	return n < 0 ? -errno : n;
}

void reads(int fd)
{
	unsigned link[2] = {0x0a, 7};
	CHECK(control(fd, "lo", link) == 0 && link[1] == 1);
	/* Software stamps only: transmit, receive and reporting; no clock. */
	unsigned ts[11] = {0x41};
	CHECK(control(fd, "lo", ts) == 0 && ts[0] == 0x41 && ts[1] == 0x1a && int(ts[2]) == -1);
	/* lo has no driver information. */
	unsigned info[49] = {0x03};
	CHECK(control(fd, "lo", info) == -EOPNOTSUPP);
	CHECK(control(fd, "nosuch", link) == -ENODEV);
	unsigned unknown[2] = {0x99, 0};
	CHECK(control(fd, "lo", unknown) == -EOPNOTSUPP);

	/* String set 9: 125 link-mode names of 32 bytes. */
	static unsigned char strings[12 + 125 * 32];
	unsigned hdr[3] = {0x1b, 9, 0};
	memcpy(strings, hdr, sizeof(hdr));
	CHECK(control(fd, "lo", strings) == 0);
	memcpy(hdr, strings, sizeof(hdr));
	CHECK(hdr[2] == 125 &&
	      strcmp(reinterpret_cast<char *>(strings + 12), "10baseT/Half") == 0 &&
	      strcmp(reinterpret_cast<char *>(strings + 12 + 124 * 32), "1600000baseDR8_2/Full") ==
		  0);
	/* A wrong non-zero count answers with count 0. */
	unsigned wrong[3] = {0x1b, 4, 5};
	CHECK(control(fd, "lo", wrong) == 0 && wrong[2] == 0);
	/* Set information: features and link modes known, statistics not. */
	struct {
		unsigned cmd, reserved;
		unsigned long long mask;
		unsigned counts[4];
	} sset = {0x37, 0, (1ull << 1) | (1ull << 4) | (1ull << 9), {}};
	CHECK(control(fd, "lo", &sset) == 0 && sset.mask == ((1ull << 4) | (1ull << 9)) &&
	      sset.counts[0] == 64 && sset.counts[1] == 125);
	/* Feature words: two blocks, vlan-challenged never changes. */
	unsigned features[2 + 8] = {0x3a, 2};
	CHECK(control(fd, "lo", features) == 0 && features[1] == 2 && features[5] == 0x400);
}

void changes(int fd)
{
	/* Asking to change a feature lo cannot change: result bit 1, nothing changes. */
	unsigned before[2 + 8] = {0x3a, 2};
	CHECK(control(fd, "lo", before) == 0);
	unsigned set[2 + 4] = {0x3b, 2, 1u << 2, 1u << 2, 0, 0};
	int r = control(fd, "lo", set);
	CHECK(r > 0 && (r & 1));
	unsigned after[2 + 8] = {0x3a, 2};
	CHECK(control(fd, "lo", after) == 0 && after[4] == before[4]);
	/* One-feature groups: receive checksum on lo; scatter-gather cannot change there. */
	unsigned rxcsum[2] = {0x14, 9};
	CHECK(control(fd, "lo", rxcsum) == 0 && rxcsum[1] <= 1);
	unsigned sg[2] = {0x19, 0};
	CHECK(control(fd, "lo", sg) == -EOPNOTSUPP);
	unsigned bad[2 + 4] = {0x3b, 1};
	CHECK(control(fd, "lo", bad) == -EINVAL);
	unsigned never[2 + 4] = {0x3b, 2, 0x400, 0, 0, 0};
	CHECK(control(fd, "lo", never) == -EINVAL);
}

/* Without the administration right: reads work, changes are refused. */
void unprivileged()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(65534, 65534, 65534))
			_exit(2);
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		unsigned wol[5] = {0x05};
		unsigned features[2 + 8] = {0x3a, 2};
		unsigned set[2 + 4] = {0x3b, 2};
		bool ok = fd >= 0 && control(fd, "lo", wol) == -EPERM &&
			  control(fd, "lo", features) == 0 && control(fd, "lo", set) == -EPERM;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

int main(int, char **, char **)
{
	CHECK(set_lo_up(true) == 0);
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(fd >= 0);
	reads(fd);
	changes(fd);
	close(fd);
	unprivileged();
	return check::finish("ethtool_lo");
}
