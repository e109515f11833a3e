/*
 * /tests/ext4logmap, the first program of a boot over /dev/tda, a journal
 * device, and /dev/tdb, an ext4 volume whose journal is on tda
 * (tests/ext4logmap/ext4logmap_check.py makes and judges them). The
 * file-system map of tdb names both devices: on tda what lies before the
 * log (owner unknown) and the log's record (printed for the check against
 * the journal's super blocks), then tdb's records from its first block to
 * its last, each device's one after another; counting
 * gives as many; a query resumed from the log record goes on with tdb's
 * first; a query of tda alone gives the log record alone; a key naming a
 * device the volume does not use is refused.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fs_volume.h"
#include "fsmap.h"

namespace
{

/* Device numbers as the map gives them: major 254, minors 0 (tda), 16 (tdb), 32 (tdc). */
constexpr uint32_t LOG_DEV = 254 << 8, DATA_DEV = (254 << 8) | 16, OTHER_DEV = (254 << 8) | 32;
constexpr uint64_t OWN_LOG = (uint64_t('X') << 32) | 2;

constexpr int MAP_MAX = 100;
struct fsmap_buf {
	fsmap_head head;
	fsmap_rec recs[MAP_MAX];
};
fsmap_buf whole, part;

long request(int fd, unsigned long cmd, void *arg)
{
	errno = 0;
	int r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

/* A query from low (or the start) to high's device (or all of them), cap records at most. */
long query(int fd, fsmap_buf *b, uint32_t cap, const fsmap_rec *low, uint32_t high_dev = ~0u)
{
	memset(b, 0, sizeof(*b));
	if (low)
		b->head.keys[0] = *low;
	b->head.keys[1].dev = high_dev;
	b->head.keys[1].physical = b->head.keys[1].owner = b->head.keys[1].offset = ~0ull;
	b->head.count = cap;
	return request(fd, GETFSMAP, b);
}

bool same(const fsmap_rec &a, const fsmap_rec &b)
{
	return a.dev == b.dev && a.physical == b.physical && a.length == b.length &&
	       a.owner == b.owner;
}

void map(int fd, uint64_t volume_bytes)
{
	CHECK(query(fd, &whole, MAP_MAX, nullptr) == 0);
	uint32_t n = whole.head.entries;
	/* Each device's records follow one another from its block 0: on tda what lies before
	 * the log (unknown), then the log; then the volume's, over the whole volume. */
	uint32_t nlog = 0;
	uint64_t at = 0;
	bool follow = true;
	for (uint32_t k = 0; k < n; k++) {
		const fsmap_rec &r = whole.recs[k];
		if (r.dev == LOG_DEV && k == nlog) {
			nlog++;
		} else if (k == nlog) {
			at = 0;
		}
		follow = follow && (r.flags & FSMAP_SPECIAL) && r.physical == at &&
			 (r.dev == LOG_DEV) == (k < nlog) && (k < nlog || r.dev == DATA_DEV);
		at += r.length;
	}
	const fsmap_rec &log = whole.recs[nlog ? nlog - 1 : 0];
	if (CHECK(nlog >= 1 && log.owner == OWN_LOG))
		printf("ext4logmap: log %llu %llu\n", (unsigned long long)log.physical,
		       (unsigned long long)log.length);
	CHECK(follow && n > nlog && at == volume_bytes && (whole.recs[n - 1].flags & FSMAP_LAST));
	CHECK(query(fd, &part, 0, nullptr) == 0 && part.head.entries == n);
	/* Resumed from the log record: the volume's records, the log not again. */
	CHECK(n > nlog && query(fd, &part, MAP_MAX, &log) == 0 && part.head.entries == n - nlog &&
	      same(part.recs[0], whole.recs[nlog]) &&
	      same(part.recs[n - nlog - 1], whole.recs[n - 1]));
	/* The log's device alone. */
	fsmap_rec low = {};
	low.dev = LOG_DEV;
	CHECK(nlog >= 1 && query(fd, &part, MAP_MAX, &low, LOG_DEV) == 0 &&
	      part.head.entries == nlog && same(part.recs[nlog - 1], log));
	/* A device the volume does not use. */
	low.dev = OTHER_DEV;
	CHECK(query(fd, &part, MAP_MAX, &low) == -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/mnt", 0755);
	if (CHECK(mount("/dev/tdb", "/mnt", "ext4", 0, nullptr) == 0)) {
		/* Something for the journal to carry. */
		int fd = open("/mnt/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
		static char text[] = "kept through the external log\n";
		CHECK(fd >= 0 && write(fd, text, sizeof(text)) == long(sizeof(text)) &&
		      fs_volume::fsync(fd) == 0);
		map(fd, 16ull << 20);
		if (fd >= 0)
			(void)close(fd);
		CHECK(umount2("/mnt", 0) == 0);
	}
	check::finish("ext4logmap");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
