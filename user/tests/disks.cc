/*
 * The test disks through their device nodes, on the block test image: the
 * disks and partitions in /proc/partitions with the sizes sfdisk and
 * sgdisk gave them (from /etc/disks-expected), sizes and block sizes,
 * each partition's start in its geometry, partition requests on tdb,
 * rescans while a partition is open or another file holds the disk, the
 * read-ahead window, the disks' sequence numbers, exclusive opens, unknown
 * requests, and the disks, partitions and queues in the settings tree
 * (attributes, events, queue settings with their refusals).
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

namespace
{

// BLKGETSIZE64 carries a 4 in its size field, the size of a 32-bit size_t, but the value stored is
// 64 bits wide, so callers must pass an unsigned long long.
constexpr unsigned long HDIO_GETGEO = 0x00000301, BLKRRPART = 0x2000125f, BLKRASET = 0x20001262,
			BLKRAGET = 0x20001263, BLKSSZGET = 0x20001268, BLKPG = 0x20001269,
			BLKGETSIZE64 = 0x40041272, BLKGETDISKSEQ = 0x40081280,
			BLKDISCARD = 0x20001277;

// Filled in by HDIO_GETGEO, so the layout must match the kernel's: 2 + 2 + 4 bytes. The assertion
// below holds only where unsigned long is 32 bits. start counts 512-byte sectors.
struct geometry {
	unsigned char heads, sectors;
	unsigned short cylinders;
	unsigned long start;
};
static_assert(sizeof(geometry) == 8);

// The argument of BLKPG, with start and length in bytes, not sectors. The fields add up to 16 + 4
// + 128 + 4 = 152 bytes, pad filling the last word.
struct blkpg_partition {
	long long start, length;
	int pno;
	char devname[64], volname[64];
	int pad;
};
static_assert(sizeof(blkpg_partition) == 152);

// Three ints and a 32-bit pointer make the 16 bytes asserted below.
struct blkpg_request {
	int op, flags, datalen;
	blkpg_partition *data;
};
static_assert(sizeof(blkpg_request) == 16);

// One line of the expected list: blocks are 1 KiB units as in /proc/partitions, start is in
// 512-byte sectors. name holds the 15 characters that the scan in load_expected() allows, and a
// terminator.
struct expected_device {
	char name[16];
	unsigned major, minor;
	unsigned long long blocks, start;
};
// Only the first device_count entries are valid; load_expected() fills them before any test reads
// them.
expected_device devices[16];
unsigned device_count;

/* The whole contents of a file (at most 4095 bytes), or "error N". */
const char *contents(const char *path)
{
	// Shared by all calls: a result lasts only until the next call, so a caller that needs it
	// longer copies it first.
	static char buf[4096];
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		snprintf(buf, sizeof(buf), "error %d", errno);
		return buf;
	}
	size_t got = 0;
	// One read may return only part of a file, so reading goes on to the end or an error. A full
	// buffer ends the loop too, since a read of 0 bytes returns 0.
	for (;;) {
		ssize_t n = read(fd, buf + got, sizeof(buf) - 1 - got);
		if (n <= 0)
			break;
		got += size_t(n);
	}
	close(fd);
	buf[got] = 0;
	return buf;
}

bool load_expected()
{
	// A private copy, because the loop below cuts it into lines. If the file cannot be read, the
	// text is "error N", which does not scan as five fields, so no device is counted and the
	// result is false.
	char text[2048];
	strncpy(text, contents("/etc/disks-expected"), sizeof(text) - 1);
	text[sizeof(text) - 1] = 0;
	for (char *line = text; *line && device_count < 16;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		expected_device &d = devices[device_count];
		// The count moves on only when all five fields were read; a blank or malformed line leaves
		// its slot to be overwritten by the next one.
		if (sscanf(line, "%15s %u %u %llu %llu", d.name, &d.major, &d.minor, &d.blocks,
			   &d.start) == 5)
			device_count++;
		if (!end)
			break;
		line = end + 1;
	}
	return device_count > 0;
}

/* The device node of a name. */
const char *node(const char *name)
{
	static char path[32];
	snprintf(path, sizeof(path), "/dev/%s", name);
	return path;
}

/* The result of an ioctl: 0 or -errno. */
int request(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

/* A partition request on fd. */
int blkpg(int fd, int op, int pno, long long start, long long length)
{
	// Zeroed, so the names and the padding go to the kernel empty. op 1 adds a partition, 2
	// deletes it, 3 resizes it. p and r need to live only for the duration of the call.
	blkpg_partition p = {};
	p.start = start;
	p.length = length;
	p.pno = pno;
	blkpg_request r = {op, 0, int(sizeof(p)), &p};
	return request(fd, BLKPG, &r);
}

/* /proc/partitions as the expected devices (and extra lines) give it. */
void expected_partitions(char *out, size_t size, const expected_device *extra)
{
	// at is the running length of the text, advanced by what each snprintf reports, so out must
	// have room for the whole table.
	size_t at = size_t(snprintf(out, size, "major minor  #blocks  name\n\n"));
	for (unsigned i = 0; i < device_count; i++) {
		const expected_device &d = devices[i];
		at += size_t(snprintf(out + at, size - at, "%4u  %7u %10llu %s\n", d.major, d.minor,
				      d.blocks, d.name));
		// The extra line stands for a tdb4 and so belongs straight after tdb3; without a tdb3 in
		// the list it is not printed at all.
		if (extra && !strcmp(d.name, "tdb3"))
			at += size_t(snprintf(out + at, size - at, "%4u  %7u %10llu %s\n",
					      extra->major, extra->minor, extra->blocks,
					      extra->name));
	}
}

void sizes_and_geometry()
{
	for (unsigned i = 0; i < device_count; i++) {
		const expected_device &d = devices[i];
		int fd = open(node(d.name), O_RDONLY);
		// A device that does not open counts as one failure, and the others are still tested.
		if (!CHECK(fd >= 0))
			continue;
		unsigned long long bytes = 0;
		int lbs = 0;
		geometry geo = {};
		CHECK(request(fd, BLKGETSIZE64, &bytes) == 0);
		// A device listed with one block is taken for an extended partition, and its byte size is
		// not compared. For the others, 8192 blocks must give 8192 * 1024 = 8388608 bytes.
		bool extended = d.blocks == 1;
		if (!extended)
			CHECK(bytes == d.blocks * 1024);
		CHECK(request(fd, BLKSSZGET, &lbs) == 0 && lbs == 512);
		CHECK(request(fd, HDIO_GETGEO, &geo) == 0);
		CHECK(geo.start == d.start && geo.heads == 64 && geo.sectors == 32);
		CHECK(request(fd, HDIO_GETGEO, nullptr) == -EINVAL);
		close(fd);
	}
}

void partition_requests()
{
	// The requests below add partition 4 and delete it again, so that tdb ends with the table it
	// began with; the later tests compare against that table.
	int tdb = open("/dev/tdb", O_RDONLY);
	if (!CHECK(tdb >= 0))
		return;
	const long long MiB = 1 << 20;
	// Number 4 is free, as the next request shows, so EBUSY comes from the range: sector 2048 is
	// already in use by another partition.
	CHECK(blkpg(tdb, 1, 4, 2048 * 512LL, MiB) == -EBUSY);
	CHECK(blkpg(tdb, 1, 4, 26624 * 512LL, MiB) == 0);
	char want[4096];
	// tdb's minors begin at 16, so partition 4 is 16 + 4 = 20; 1 MiB is 1024 blocks. The start is
	// not printed.
	const expected_device p4_line = {"tdb4", 254, 20, 1024, 26624};
	expected_partitions(want, sizeof(want), &p4_line);
	CHECK(!strcmp(contents("/proc/partitions"), want));
	int p4 = open("/dev/tdb4", O_RDONLY);
	unsigned long long bytes = 0;
	CHECK(p4 >= 0 && request(p4, BLKGETSIZE64, &bytes) == 0 &&
	      bytes == (unsigned long long)MiB);
	if (p4 >= 0) {
		CHECK(blkpg(tdb, 2, 4, 0, 0) == -EBUSY); /* open: not deleted */
		close(p4);
	}
	// A resize must name the partition's present start; 26625 instead of 26624 is refused.
	CHECK(blkpg(tdb, 3, 4, 26625 * 512LL, MiB) == -EINVAL);
	// The start is 100 bytes off a sector boundary. Partition 4 still exists here, so EINVAL
	// rather than EBUSY shows that alignment is judged before the number or the range.
	CHECK(blkpg(tdb, 1, 4, 26624 * 512LL + 100, MiB) == -EINVAL);
	CHECK(blkpg(tdb, 1, 0, 26624 * 512LL, MiB) == -EINVAL);
	CHECK(blkpg(tdb, 1, 5, 32768 * 512LL, MiB) == -EINVAL); /* past the end */
	CHECK(blkpg(tdb, 2, 4, 0, 0) == 0);
	// With a node for 254:20 in place, the open has to fail on the missing device (ENXIO), not on
	// a missing name (ENOENT).
	CHECK(check::node_made("/dev/tdb4", S_IFBLK, 254, 20));
	CHECK(open("/dev/tdb4", O_RDONLY) < 0 && errno == ENXIO);
	expected_partitions(want, sizeof(want), nullptr);
	CHECK(!strcmp(contents("/proc/partitions"), want));
	CHECK(blkpg(tdb, 2, 4, 0, 0) == -ENXIO);
	int p1 = open("/dev/tdb1", O_RDONLY);
	// Partition requests are taken on the whole disk only; the same request through a partition's
	// descriptor is refused.
	CHECK(p1 >= 0 && blkpg(p1, 1, 4, 26624 * 512LL, MiB) == -EINVAL);
	if (p1 >= 0)
		close(p1);
	close(tdb);
}

void rescans_and_settings()
{
	int tda = open("/dev/tda", O_RDONLY);
	int tdb = open("/dev/tdb", O_RDONLY);
	if (!CHECK(tda >= 0 && tdb >= 0))
		return;
	int p1 = open("/dev/tda1", O_RDONLY);
	// An open partition keeps its disk from being rescanned, so p1 has to be closed before the
	// rescan that must succeed.
	CHECK(p1 >= 0 && request(tda, BLKRRPART, nullptr) == -EBUSY);
	if (p1 >= 0)
		close(p1);
	CHECK(request(tda, BLKRRPART, nullptr) == 0);
	int again = open("/dev/tda5", O_RDONLY);
	CHECK(again >= 0); /* the rescan found the logical partitions again */
	if (again >= 0)
		close(again);
	int p2 = open("/dev/tda2", O_RDONLY);
	CHECK(p2 >= 0 && request(p2, BLKRRPART, nullptr) == -EINVAL);
	if (p2 >= 0)
		close(p2);

	/* A disk another file holds exclusively is not rescanned from a plain open. */
	int holder = open("/dev/tda", O_RDONLY | O_EXCL);
	CHECK(holder >= 0 && request(tda, BLKRRPART, nullptr) == -EBUSY);
	char want[4096];
	expected_partitions(want, sizeof(want), nullptr);
	/* The partitions stay; the holder itself may rescan. */
	CHECK(!strcmp(contents("/proc/partitions"), want));
	CHECK(holder >= 0 && request(holder, BLKRRPART, nullptr) == 0);
	if (holder >= 0)
		close(holder);
	CHECK(request(tda, BLKRRPART, nullptr) == 0);
	CHECK(!strcmp(contents("/proc/partitions"), want));

	unsigned long window = 0;
	// The argument is the value itself, not a pointer to it: 256 sectors of 512 bytes, or 128 KiB.
	// The window stays so until settings_tree_queues() changes it.
	CHECK(request(tda, BLKRASET, reinterpret_cast<void *>(256)) == 0);
	CHECK(request(tda, BLKRAGET, &window) == 0 && window == 256);
	CHECK(request(tda, BLKRAGET, nullptr) == -EINVAL);

	unsigned long long seq_a = 0, seq_b = 0;
	CHECK(request(tda, BLKGETDISKSEQ, &seq_a) == 0 && request(tdb, BLKGETDISKSEQ, &seq_b) == 0);
	// tdb must have the higher number, as numbers are handed out in increasing order when disks
	// appear.
	CHECK(seq_a > 0 && seq_b > seq_a);

	CHECK(request(tda, 0x20001299, nullptr) == -ENOTTY);
	// The descriptor is read-only, yet EFAULT is expected: the missing range is noticed before the
	// access mode matters.
	CHECK(request(tda, BLKDISCARD, nullptr) == -EFAULT);
	close(tda);
	close(tdb);
}

void exclusive_opens()
{
	int first = open("/dev/tda1", O_RDONLY | O_EXCL);
	CHECK(first >= 0);
	CHECK(open("/dev/tda1", O_RDONLY | O_EXCL) < 0 && errno == EBUSY);
	// A claim on a partition also bars an exclusive open of the whole disk, while the sibling tda2
	// below can still be claimed.
	CHECK(open("/dev/tda", O_RDONLY | O_EXCL) < 0 && errno == EBUSY);
	int shared = open("/dev/tda1", O_RDONLY);
	CHECK(shared >= 0); /* a plain open beside the holder */
	int sibling = open("/dev/tda2", O_RDONLY | O_EXCL);
	CHECK(sibling >= 0);
	const int fds[] = {first, shared, sibling};
	for (int fd : fds) {
		if (fd >= 0)
			close(fd);
	}
	int whole = open("/dev/tda", O_RDONLY | O_EXCL);
	CHECK(whole >= 0); /* the claims ended with their files */
	if (whole >= 0)
		close(whole);
	// Each disk has 16 minors, so tda4 is 254:4 and a fifth disk would start at 4 * 16 = 64. The
	// nodes exist so that the opens below reach the missing devices.
	CHECK(check::node_made("/dev/tda4", S_IFBLK, 254, 4) &&
	      check::node_made("/dev/tde", S_IFBLK, 254, 64));
	CHECK(open("/dev/tda4", O_RDONLY) < 0 && errno == ENXIO);
	CHECK(open("/dev/tde", O_RDONLY) < 0 && errno == ENXIO); /* no fifth disk */
}

/* The block lines of /proc/devices, and the counters of /proc/diskstats. */
void proc_lists()
{
	const char *majors = contents("/proc/devices");
	// Searching from the heading on keeps a character device with the same number and name from
	// matching. majors must be done with before /proc/diskstats is read into the same buffer.
	const char *block = strstr(majors, "\nBlock devices:\n");
	if (!CHECK(block && strstr(block, "\n254 td\n") && strstr(block, "\n259 blkext\n")))
		printf("/proc/devices:\n%s", majors);
	const char *stats = contents("/proc/diskstats");
	// The space after the name keeps tda1 and the other partitions from matching.
	const char *line = strstr(stats, " 254       0 tda ");
	// Of these, index 0 is the reads completed, 2 the sectors read and 8 the requests in flight.
	// They stay zero, and fields is 0, when tda has no line.
	unsigned long counters[17] = {};
	int fields =
	    line ? sscanf(line + strlen(" 254       0 tda"),
			  "%lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu",
			  &counters[0], &counters[1], &counters[2], &counters[3], &counters[4],
			  &counters[5], &counters[6], &counters[7], &counters[8], &counters[9],
			  &counters[10], &counters[11], &counters[12], &counters[13], &counters[14],
			  &counters[15], &counters[16])
		 : 0;
	/* The partition scan read tda: requests and sectors, none in flight. */
	CHECK(fields == 17 && counters[0] > 0 && counters[2] >= 8 && counters[8] == 0);
	CHECK(strstr(stats, " 254      19 tdb3 ") != nullptr);
}

/* A write to a settings file: 0 or -errno. */
int write_setting(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	// errno is taken before close() can change it. A refusal at open and one at write come back in
	// the same form, so callers cannot tell them apart.
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

bool text_is(const char *path, const char *want)
{
	// want must not point into the buffer of contents(), or the text would be compared with
	// itself.
	const char *got = contents(path);
	if (strcmp(got, want)) {
		printf("%s: \"%s\", not \"%s\"\n", path, got, want);
		return false;
	}
	return true;
}

/* Disks and partitions as devices: their directories, attributes and event variables. */
void settings_tree_devices()
{
	// Sizes and starts are in 512-byte sectors: 65536 is 32 MiB, 16384 is 8 MiB. The paths go
	// through /sys/block, /sys/class/block and /sys/dev/block, so each of these ways to a device
	// is tried.
	static const struct {
		const char *path, *want;
	} files[] = {
	    {"/sys/block/tda/range", "16\n"},
	    {"/sys/block/tda/ext_range", "256\n"},
	    {"/sys/block/tda/size", "65536\n"},
	    {"/sys/block/tda/removable", "0\n"},
	    {"/sys/block/tda/hidden", "0\n"},
	    {"/sys/block/tda/ro", "0\n"},
	    {"/sys/block/tdc/ro", "1\n"},
	    {"/sys/block/tda/partscan", "1\n"},
	    {"/sys/block/tda/dev", "254:0\n"},
	    {"/sys/block/tda/events", ""},
	    {"/sys/block/tda/events_async", ""},
	    {"/sys/block/tda/events_poll_msecs", "-1\n"},
	    {"/sys/block/tda/tda1/partition", "1\n"},
	    {"/sys/block/tda/tda1/start", "2048\n"},
	    {"/sys/block/tda/tda1/size", "16384\n"},
	    {"/sys/block/tda/tda1/ro", "0\n"},
	    {"/sys/block/tda/tda5/partition", "5\n"},
	    {"/sys/class/block/tdb2/partition", "2\n"},
	    {"/sys/class/block/tdb2/dev", "254:18\n"},
	    {"/sys/dev/block/254:19/partition", "3\n"},
	};
	for (const auto &f : files)
		CHECK(text_is(f.path, f.want));

	const char *ev = contents("/sys/class/block/tdb2/uevent");
	if (!CHECK(strstr(ev, "DEVTYPE=partition\n") && strstr(ev, "PARTN=2\n") &&
		   strstr(ev, "PARTNAME=beta\n") &&
		   strstr(ev, "PARTUUID=4e4f5256-0002-4000-8000-000000000002\n") &&
		   strstr(ev, "DEVNAME=tdb2\n") && strstr(ev, "DISKSEQ=")))
		printf("tdb2 uevent:\n%s", ev);
	ev = contents("/sys/block/tda/uevent");
	CHECK(strstr(ev, "DEVTYPE=disk\n") && strstr(ev, "DISKSEQ=") && !strstr(ev, "PARTN="));
	/* An MS-DOS table names no partition: no PARTNAME, and a UUID from the label's id. */
	ev = contents("/sys/class/block/tda1/uevent");
	CHECK(strstr(ev, "PARTN=1\n") && !strstr(ev, "PARTNAME=") &&
	      strstr(ev, "PARTUUID=4e4f5256-01\n"));

	/* Counters: the scan read tda, nothing in flight now. */
	unsigned long reads = 0, inflight_r = 9, inflight_w = 9;
	CHECK(sscanf(contents("/sys/block/tda/stat"), "%lu", &reads) == 1 && reads > 0);
	// Both counts start at 9, so zeros can only have come from the file.
	CHECK(sscanf(contents("/sys/block/tda/inflight"), "%lu %lu", &inflight_r, &inflight_w) ==
		  2 &&
	      inflight_r == 0 && inflight_w == 0);

	/* No media events on the test disks: polling cannot be set. */
	CHECK(write_setting("/sys/block/tda/events_poll_msecs", "-2") == -EINVAL);
	// -2 fails as a value, whereas 2000 is a valid interval that this disk cannot serve, hence the
	// different error.
	CHECK(write_setting("/sys/block/tda/events_poll_msecs", "2000") == -ENODEV);
	// The refusal may come from the open (EACCES) or from the write (EIO); either is accepted.
	CHECK(write_setting("/sys/block/tda/size", "1") == -EACCES ||
	      write_setting("/sys/block/tda/size", "1") == -EIO);

	unsigned long long seq_a = 0;
	CHECK(sscanf(contents("/sys/block/tda/diskseq"), "%llu", &seq_a) == 1 && seq_a > 0);
	CHECK(access("/sys/block/tda/holders", F_OK) == 0 &&
	      access("/sys/block/tda/slaves", F_OK) == 0 &&
	      access("/sys/block/tda/tda1/holders", F_OK) == 0);
	CHECK(access("/sys/block/tda/badblocks", F_OK) < 0); /* no list on the test disks */
	CHECK(access("/sys/block/tda/bdi", F_OK) == 0);
}

/* The queue's settings: limits, the files that change them and their refusals. */
void settings_tree_queues()
{
	const char *q = "/sys/block/tda/queue/";
	char path[96];
	// Each call overwrites path. Two calls joined by && are fine, because the first check has
	// finished with the path before the second name is built.
	auto at = [&](const char *name) {
		snprintf(path, sizeof(path), "%s%s", q, name);
		return path;
	};
	CHECK(text_is(at("logical_block_size"), "512\n"));
	CHECK(text_is(at("hw_sector_size"), "512\n"));
	CHECK(text_is(at("zoned"), "none\n"));
	CHECK(text_is(at("nr_zones"), "0\n"));
	CHECK(text_is(at("io_poll_delay"), "-1\n"));
	CHECK(access(at("max_open_zones"), F_OK) < 0);
	CHECK(text_is(at("write_cache"), "write through\n"));
	CHECK(text_is("/sys/block/tdb/queue/write_cache", "write back\n"));
	CHECK(text_is(at("mq/0/cpu_list"), "0\n"));
	CHECK(text_is(at("mq/0/nr_tags"), "32\n"));
	CHECK(access(at("mq/0/cpu0"), F_OK) == 0);

	char max_kb[32];
	// Copied, newline included, because the checks below reuse the buffer of contents() and later
	// compare the file with this text.
	strncpy(max_kb, contents(at("max_sectors_kb")), sizeof(max_kb) - 1);
	max_kb[sizeof(max_kb) - 1] = 0;
	CHECK(write_setting(at("max_sectors_kb"), "2") == -EINVAL);
	CHECK(write_setting(at("max_sectors_kb"), "64") == 0 &&
	      text_is(at("max_sectors_kb"), "64\n"));
	// Writing 0 drops the limit set by hand, so the value saved above must come back.
	CHECK(write_setting(at("max_sectors_kb"), "0") == 0 &&
	      text_is(at("max_sectors_kb"), max_kb));
	CHECK(write_setting(at("max_sectors_kb"), "12x") == -EINVAL);

	// Any nonzero value other than 2 reads back as 1, as 5 shows. The row with 0 comes last and
	// leaves merging on.
	static const struct {
		const char *value, *shown;
	} nomerges[] = {{"2", "2\n"}, {"1", "1\n"}, {"5", "1\n"}, {"0", "0\n"}};
	for (const auto &n : nomerges)
		CHECK(write_setting(at("nomerges"), n.value) == 0 &&
		      text_is(at("nomerges"), n.shown));

	CHECK(write_setting(at("rq_affinity"), "1") == -EINVAL);
	CHECK(write_setting(at("io_timeout"), "0") == -EINVAL);
	CHECK(write_setting(at("io_timeout"), "-5") == -EINVAL);
	CHECK(write_setting(at("io_timeout"), "30000") == 0 &&
	      text_is(at("io_timeout"), "30000\n"));
	CHECK(write_setting(at("discard_max_bytes"), "100") == -EINVAL);

	CHECK(write_setting(at("read_ahead_kb"), "256") == 0 &&
	      text_is(at("read_ahead_kb"), "256\n"));
	unsigned long window = 0;
	int tda = open("/dev/tda", O_RDONLY);
	// The file and the ioctl show one window in different units: 256 KiB is 512 sectors. This also
	// replaces the 256 sectors set in rescans_and_settings().
	CHECK(tda >= 0 && request(tda, BLKRAGET, &window) == 0 && window == 512);
	if (tda >= 0)
		close(tda);

	CHECK(write_setting(at("write_cache"), "write back") == 0 &&
	      text_is(at("write_cache"), "write through\n")); /* no cache to turn on */
	CHECK(write_setting(at("write_cache"), "maybe") == -EINVAL);
	const char *tdb_wc = "/sys/block/tdb/queue/write_cache";
	CHECK(write_setting(tdb_wc, "write through") == 0 && text_is(tdb_wc, "write through\n"));
	// A trailing newline is accepted, and tdb is back at the write back setting it started with.
	CHECK(write_setting(tdb_wc, "write back\n") == 0 && text_is(tdb_wc, "write back\n"));

	char rotational[8];
	// Saved so that the last write to this file can restore it; the two writes between try both
	// values whatever the first one was.
	strncpy(rotational, contents(at("rotational")), sizeof(rotational) - 1);
	rotational[sizeof(rotational) - 1] = 0;
	CHECK(write_setting(at("rotational"), "1") == 0 && text_is(at("rotational"), "1\n"));
	CHECK(write_setting(at("rotational"), "0") == 0 && text_is(at("rotational"), "0\n"));
	CHECK(write_setting(at("rotational"), rotational) == 0);
	CHECK(write_setting(at("io_poll"), "1") == -EINVAL); /* no polling queues */
}

} // namespace

int main(int, char **, char **)
{
	// Without the expected list there is nothing to compare with, so all tests are skipped and
	// only this failure is reported.
	if (CHECK(load_expected())) {
		char want[4096];
		expected_partitions(want, sizeof(want), nullptr);
		// got points into the buffer of contents(), so it must be compared and printed before
		// proc_lists() reads the next file.
		const char *got = contents("/proc/partitions");
		if (!CHECK(!strcmp(got, want)))
			printf("/proc/partitions:\n%s", got);
		proc_lists();
		sizes_and_geometry();
		partition_requests();
		rescans_and_settings();
		exclusive_opens();
		settings_tree_devices();
		settings_tree_queues();
	}
	return check::finish("disks");
}
