/*
 * /tests/ext4ctl, the first program of a boot over two ext4 volumes made
 * on the host (tests/ext4ctl/ext4ctl_check.py judges them afterwards):
 * /dev/tda with a journal, /dev/tdb without one (nor metadata checksums),
 * /dev/tdc with a stored checksum seed, four groups, no directory index
 * and a zero hash seed, /dev/tdd made without extents and holding
 * block-mapped files (the feature turned on afterwards). Tables of reads and writes of the settings
 * files under /sys/fs/ext4 (each file's mode, the store rules, the computed values) and of the
 * status file "options"; tables of control requests (label, UUID, tune, checkpoint, generation and
 * state, unknown and absent requests, trim on tda (a disk with discard), migration and the extents
 * flag on tdd, the file-system map of tdc, the boot-loader swap and the
 * extent-tree precache, the cache report, the delayed-data request and
 * moving extents on tda, shutdown last).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "fiemap.h"
#include "fs_volume.h"
#include "fsmap.h"

namespace
{

/* The file's text (at most 2047 bytes), or "" when it cannot be read. */
const char *read_text(const char *path)
{
	static char buf[2048];
	buf[0] = 0;
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return buf;
	long n = read(fd, buf, sizeof(buf) - 1);
	(void)close(fd);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

/* The write's result: the byte count or -errno. */
long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long got = n < 0 ? -errno : n;
	(void)close(fd);
	return got;
}

void settings_table()
{
	static const struct {
		const char *file, *text;
		long result; /* 0: the whole text is taken */
		const char *after;
	} rows[] = {
	    {"inode_readahead_blks", "3", -EINVAL, "32\n"},
	    {"inode_readahead_blks", "0", 0, "0\n"},
	    {"inode_readahead_blks", "  64\n", 0, "64\n"},
	    {"inode_readahead_blks", "2147483648", -EINVAL, "64\n"},
	    {"inode_readahead_blks", "x", -EINVAL, "64\n"},
	    {"err_report_sec", "0", 0, "0\n"},
	    {"err_report_sec", "86400", 0, "86400\n"},
	    {"err_report_sec", "31536001", -EINVAL, "86400\n"},
	    {"reserved_clusters", "4096", -EINVAL, nullptr}, /* the volume's cluster count */
	    {"reserved_clusters", "4095", 0, "4095\n"},
	    {"reserved_clusters", "0x80", 0, "128\n"}, /* automatic base */
	    {"err_ratelimit_burst", "-1", -EINVAL, "10\n"},
	    {"err_ratelimit_burst", "4294967296", -EINVAL, "10\n"},
	    {"err_ratelimit_burst", "20", 0, "20\n"},
	    {"mb_best_avail_max_trim_order", "65", -EINVAL, "3\n"},
	    {"mb_best_avail_max_trim_order", "64", 0, "64\n"},
	    {"mb_group_prealloc", "32769", -EINVAL, nullptr}, /* above the clusters per group */
	    {"mb_group_prealloc", "32768", 0, "32768\n"},
	    /* Back to the default: a pool of a whole group would take all its free space. */
	    {"mb_group_prealloc", "512", 0, "512\n"},
	    {"mb_stats", "1", 0, "1\n"},
	    {"last_trim_minblks", "7", 0, "7\n"},
	    {"sb_update_sec", "010", 0, "8\n"},
	};
	for (const auto &r : rows) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/tda/%s", r.file);
		long want = r.result ? r.result : long(strlen(r.text));
		long got = write_text(path, r.text);
		if (!CHECK(got == want))
			printf("  %s <- \"%s\": %ld, not %ld\n", r.file, r.text, got, want);
		if (r.after && !CHECK(!strcmp(read_text(path), r.after)))
			printf("  %s reads \"%s\"\n", r.file, read_text(path));
	}
}

void modes_and_values()
{
	static const struct {
		const char *file;
		unsigned mode;
	} modes[] = {
	    {"delayed_allocation_blocks", 0444}, {"reserved_clusters", 0644},
	    {"trigger_fs_error", 0200},          {"errors_count", 0444},
	    {"first_error_time", 0444},          {"journal_task", 0444},
	    {"max_writeback_mb_bump", 0444},     {"err_report_sec", 0644},
	};
	for (const auto &m : modes) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/tda/%s", m.file);
		struct stat64 st;
		if (!CHECK(stat64(path, &st) == 0 && (st.st_mode & 07777) == m.mode))
			printf("  %s: mode %o\n", m.file, st.st_mode & 07777);
	}
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/max_writeback_mb_bump"), "128\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/first_error_func"), "\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tda/errors_count"), "0\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/journal_task"), "<none>\n"));
	int pid = 0;
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/journal_task"), "%d", &pid) == 1 && pid > 1);
	/* A written file counts: the session count moves and the lifetime count holds it. */
	unsigned long before = 0, after = 0, lifetime = 0;
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/session_write_kbytes"), "%lu", &before) == 1);
	int fd = open("/mnt/a/data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static char block[65536];
	memset(block, 'x', sizeof(block));
	CHECK(fd >= 0 && write(fd, block, sizeof(block)) == long(sizeof(block)) &&
	      fs_volume::fsync(fd) == 0 && close(fd) == 0);
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/session_write_kbytes"), "%lu", &after) == 1 &&
	      after >= before + 64);
	CHECK(sscanf(read_text("/sys/fs/ext4/tda/lifetime_write_kbytes"), "%lu", &lifetime) == 1 &&
	      lifetime >= after);
	static const char *const features[] = {"lazy_itable_init", "batched_discard",
					       "meta_bg_resize", "metadata_csum_seed",
					       "fast_commit"};
	for (const char *f : features) {
		char path[96];
		snprintf(path, sizeof(path), "/sys/fs/ext4/features/%s", f);
		CHECK(!strcmp(read_text(path), "supported\n"));
	}
	CHECK(access("/sys/fs/ext4/tde", F_OK) != 0 && errno == ENOENT);
	const char *options = read_text("/proc/fs/ext4/tda/options");
	if (!CHECK(!strncmp(options, "rw\n", 3) && strstr(options, "\ndata=ordered\n")))
		printf("  options: \"%s\"\n", options);
	CHECK(!strncmp(read_text("/proc/fs/ext4/tdb/options"), "rw\n", 3));
}

/* An error raised through the trigger: counted, its function recorded. */
void trigger()
{
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "") == 0);
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "\n") == 1);
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/errors_count"), "0\n"));
	CHECK(write_text("/sys/fs/ext4/tdb/trigger_fs_error", "raised from the test\n") == 21);
	(void)sync();
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/errors_count"), "1\n"));
	CHECK(!strcmp(read_text("/sys/fs/ext4/tdb/first_error_func"), "trigger_test_error\n"));
}

/* The request's result: 0 or more, or -errno. */
long request(int fd, unsigned long cmd, void *arg)
{
	errno = 0;
	int r = ioctl(fd, cmd, arg);
	return r < 0 ? -errno : r;
}

constexpr unsigned long GETVERSION = 0x40046603, SETVERSION = 0x80046604, GETSTATE = 0x80046629,
			CHECKPOINT = 0x8004662B, GETFSUUID = 0x4008662C, SETFSUUID = 0x8008662C,
			GET_TUNE_SB = 0x40E8662D, SET_TUNE_SB = 0x80E8662E, GETFSLABEL = 0x41009431,
			SETFSLABEL = 0x81009432, SHUTDOWN = 0x4004587D;

struct tune_record {
	uint32_t set_flags, checkinterval;
	uint16_t errors_behavior, mnt_count, max_mnt_count, raid_stride;
	uint64_t last_check_time, reserved_blocks, blocks_count;
	uint32_t default_mnt_opts, reserved_uid, reserved_gid, raid_stripe_width;
	uint16_t encoding, encoding_flags;
	uint8_t def_hash_alg, pad_1;
	uint16_t pad_2;
	uint32_t features[3], set_mask[3], clear_mask[3];
	char mount_opts[64];
	uint8_t pad[68];
};
static_assert(sizeof(tune_record) == 232);

void label_and_uuid(int a, int c)
{
	char label[17] = "console-vol";
	CHECK(request(c, SETFSLABEL, label) == 0);
	char got[17];
	memset(got, 'x', sizeof(got));
	CHECK(request(c, GETFSLABEL, got) == 0 && !memcmp(got, "console-vol\0\0\0\0\0\0", 17));
	memset(label, 'L', sizeof(label));
	CHECK(request(c, SETFSLABEL, label) == -EINVAL);
	struct {
		uint32_t len, flags;
		uint8_t uuid[32];
	} u = {};
	static const struct {
		uint32_t len, flags;
		long result;
		uint32_t len_after;
	} gets[] = {{0, 0, 0, 16}, {15, 0, -EINVAL, 15}, {32, 0, 0, 16}, {16, 1, -EINVAL, 16}};
	for (const auto &g : gets) {
		u.len = g.len;
		u.flags = g.flags;
		if (!CHECK(request(a, GETFSUUID, &u) == g.result && u.len == g.len_after))
			printf("  uuid get, length %u flags %u\n", g.len, g.flags);
	}
	/* Without a stored checksum seed the UUID cannot change under metadata checksums. */
	static const uint8_t fresh[16] = {0x0e, 0x57, 0x4c, 0x70, 0x11, 0x22, 0x43, 0x44,
					  0x95, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
	u.len = 16;
	u.flags = 0;
	memcpy(u.uuid, fresh, 16);
	CHECK(request(a, SETFSUUID, &u) == -EOPNOTSUPP);
	u.len = 15;
	CHECK(request(c, SETFSUUID, &u) == -EINVAL);
	u.len = 16;
	CHECK(request(c, SETFSUUID, &u) == 0);
	memset(u.uuid, 0, sizeof(u.uuid));
	u.len = 16;
	CHECK(request(c, GETFSUUID, &u) == 0 && !memcmp(u.uuid, fresh, 16));
}

void tune(int a, int c)
{
	tune_record t;
	if (!CHECK(request(a, GET_TUNE_SB, &t) == 0))
		return;
	/* Case-folding and project quota are not offered: such a volume would not mount. */
	CHECK(t.set_flags == 0x3FFFF && t.set_mask[0] == 0x820 && t.set_mask[1] == 0x16440 &&
	      t.set_mask[2] == 0x8062 && !t.clear_mask[0] && !t.clear_mask[1] && !t.clear_mask[2]);
	CHECK(t.blocks_count == 4096);
	uint64_t half = t.blocks_count / 2;
	static const struct {
		uint32_t flags;
		int word; /* the mask word touched, or -1 */
		uint32_t set, clear;
		uint64_t reserved;
		long result;
	} rows[] = {
	    {0x2000 | 0x4000, -1, 0, 0, 0, -EINVAL},
	    {0x40000, -1, 0, 0, 0, -EOPNOTSUPP},
	    {0x4000, 0, 0, 0x20, 0, -EOPNOTSUPP},     /* a clear mask */
	    {0x4000, 1, 0x20000, 0, 0, -EOPNOTSUPP},  /* case-folding */
	    {0x4000, 2, 0x2000, 0, 0, -EOPNOTSUPP},   /* project quota */
	    {0x4000, 2, 0x100000, 0, 0, -EOPNOTSUPP}, /* outside the masks */
	    {0x20, -1, 0, 0, 1, 0},                   /* reserved blocks: half is allowed */
	    {0x20, -1, 0, 0, 2, -EINVAL},             /* one more is not */
	    {0x10000, -1, 0, 0, 0, -EINVAL},          /* an encoding without case-folding */
	};
	for (const auto &r : rows) {
		tune_record s = {};
		s.set_flags = r.flags;
		if (r.word >= 0) {
			s.set_mask[r.word] = r.set;
			s.clear_mask[r.word] = r.clear;
		}
		s.reserved_blocks = r.reserved == 1 ? half : r.reserved == 2 ? half + 1 : 0;
		long got = request(a, SET_TUNE_SB, &s);
		if (!CHECK(got == r.result))
			printf("  tune flags %#x: %ld\n", r.flags, got);
	}
	tune_record back;
	CHECK(request(a, GET_TUNE_SB, &back) == 0 && back.reserved_blocks == half);
	/* The directory index on a volume whose hash seed is zero gets a seed. */
	tune_record s = {};
	s.set_flags = 0x4000;
	s.set_mask[0] = 0x20;
	CHECK(request(c, SET_TUNE_SB, &s) == 0);
	CHECK(request(c, GET_TUNE_SB, &back) == 0 && (back.features[0] & 0x20));
	tune_record big = {};
	memset(big.mount_opts, 'o', sizeof(big.mount_opts));
	big.set_flags = 0x1000;
	CHECK(request(c, SET_TUNE_SB, &big) == -E2BIG);
}

void journal_and_state(int a, int b)
{
	static const struct {
		uint32_t flags;
		long result;
	} rows[] = {{3, -EINVAL}, {8, -EINVAL}, {4, 0}, {0, 0}};
	for (const auto &r : rows) {
		uint32_t f = r.flags;
		if (!CHECK(request(a, CHECKPOINT, &f) == r.result))
			printf("  checkpoint %u\n", r.flags);
	}
	uint32_t f = 0;
	CHECK(request(b, CHECKPOINT, &f) == -ENODEV);
	uint32_t generation = 0, state = ~0u;
	CHECK(request(a, GETVERSION, &generation) == 0);
	generation = 1234;
	CHECK(request(a, SETVERSION, &generation) == -ENOTTY); /* metadata checksums */
	CHECK(request(b, SETVERSION, &generation) == 0);
	generation = 0;
	CHECK(request(b, GETVERSION, &generation) == 0 && generation == 1234);
	CHECK(request(a, GETSTATE, &state) == 0 && !(state & ~0xFu));
	CHECK(request(a, 0x2000667F, nullptr) == -ENOTTY);
	CHECK(request(a, 0x400C6613, nullptr) == -EOPNOTSUPP);
	CHECK(request(a, 0xC0286687, nullptr) == -EOPNOTSUPP);
}

void shutdown(int b)
{
	uint32_t code = 3;
	CHECK(request(b, SHUTDOWN, &code) == -EINVAL);
	code = 2;
	CHECK(request(b, SHUTDOWN, &code) == 0);
	int fd = open("/mnt/b/after", O_WRONLY | O_CREAT, 0644);
	CHECK(fd < 0 && errno == EIO);
}

constexpr unsigned long FITRIM = 0xC0185879, MIGRATE = 0x20006609, GETFLAGS = 0x40046601,
			SETFLAGS = 0x80046602;
constexpr uint32_t EXTENTS_FL = 0x80000;

void trim(int a)
{
	struct {
		uint64_t start, len, minlen;
	} r = {0, ~0ull, 0};
	CHECK(request(a, FITRIM, &r) == 0 && r.len > 0);
	uint64_t first = r.len;
	r = {0, ~0ull, 0};
	/* Nothing was freed since: every group is marked trimmed. */
	CHECK(request(a, FITRIM, &r) == 0 && r.len == 0);
	r = {0, 100, 0};
	CHECK(request(a, FITRIM, &r) == -EINVAL); /* shorter than a block */
	r = {1ull << 40, 4096, 0};
	CHECK(request(a, FITRIM, &r) == -EINVAL); /* beyond the volume */
	r = {0, ~0ull, 1ull << 40};
	CHECK(request(a, FITRIM, &r) == -EINVAL); /* a minimum above a group */
	CHECK(first <= 16ull << 20);
	/* mb_groups: the header and one line for the volume's one group. */
	const char *groups = read_text("/proc/fs/ext4/tda/mb_groups");
	CHECK(!strncmp(groups, "#group: free  frags first [ 2^0 ", 32) &&
	      strstr(groups, "\n#0    : ") && !strstr(groups, "\n#1"));
}

/* The data of the host-made files: byte k of block b is (b * 7 + k) mod 251. */
bool data_intact(const char *path, int blocks)
{
	static unsigned char buf[4096];
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	bool same = true;
	for (int b = 0; same && b < blocks; b++) {
		same = read(fd, buf, sizeof(buf)) == long(sizeof(buf));
		for (int k = 0; same && k < 4096; k++)
			same = buf[k] == (b * 7 + k) % 251;
	}
	same = same && read(fd, buf, sizeof(buf)) == 0;
	(void)close(fd);
	return same;
}

long flags_of(const char *path, uint32_t *flags)
{
	int fd = open(path, O_RDONLY);
	long r = fd < 0 ? -errno : request(fd, GETFLAGS, flags);
	if (fd >= 0)
		(void)close(fd);
	return r;
}

long set_flags(const char *path, uint32_t flags)
{
	int fd = open(path, O_RDONLY);
	long r = fd < 0 ? -errno : request(fd, SETFLAGS, &flags);
	if (fd >= 0)
		(void)close(fd);
	return r;
}

void migration()
{
	uint32_t flags = 0;
	CHECK(flags_of("/mnt/d/old", &flags) == 0 && !(flags & EXTENTS_FL));
	int fd = open("/mnt/d/old", O_RDONLY);
	CHECK(fd >= 0 && request(fd, MIGRATE, nullptr) == 0);
	/* Already extent-mapped. */
	CHECK(request(fd, MIGRATE, nullptr) == -EINVAL);
	(void)close(fd);
	CHECK(flags_of("/mnt/d/old", &flags) == 0 && (flags & EXTENTS_FL));
	CHECK(data_intact("/mnt/d/old", 100));
	/* The extents flag both ways: 12 blocks fit the direct pointers, 13 do not. */
	static const struct {
		const char *path;
		int blocks;
		long back;
	} rows[] = {{"/mnt/d/twelve", 12, 0}, {"/mnt/d/thirteen", 13, -EOPNOTSUPP}};
	for (const auto &r : rows) {
		CHECK(set_flags(r.path, EXTENTS_FL) == 0);
		CHECK(flags_of(r.path, &flags) == 0 && (flags & EXTENTS_FL));
		if (!CHECK(set_flags(r.path, 0) == r.back))
			printf("  clearing the extents flag of %s\n", r.path);
		CHECK(flags_of(r.path, &flags) == 0 && bool(flags & EXTENTS_FL) == (r.back != 0));
		CHECK(data_intact(r.path, r.blocks));
	}
	/* Whole-file journalling on and off again: the flag follows, the data stays. */
	constexpr uint32_t JOURNAL_DATA_FL = 0x4000;
	CHECK(set_flags("/mnt/d/twelve", JOURNAL_DATA_FL) == 0);
	CHECK(flags_of("/mnt/d/twelve", &flags) == 0 && (flags & JOURNAL_DATA_FL));
	CHECK(data_intact("/mnt/d/twelve", 12));
	CHECK(set_flags("/mnt/d/twelve", 0) == 0);
	CHECK(flags_of("/mnt/d/twelve", &flags) == 0 && !(flags & JOURNAL_DATA_FL));
	CHECK(data_intact("/mnt/d/twelve", 12));
	/* A bit no file may carry. */
	CHECK(set_flags("/mnt/d/twelve", 0x80000000u) == -EOPNOTSUPP);
}

constexpr int MAP_MAX = 200;
struct fsmap_buf {
	fsmap_head head;
	fsmap_rec recs[MAP_MAX];
};
fsmap_buf map_all, map_part;
fsmap_rec resumed[MAP_MAX];

constexpr uint64_t owner(uint32_t type, uint32_t code)
{
	return (uint64_t(type) << 32) | code;
}

/* A query of the whole volume from low, cap records at most. */
long query(int fd, fsmap_buf *b, uint32_t cap, const fsmap_rec *low)
{
	memset(b, 0, sizeof(*b));
	if (low)
		b->head.keys[0] = *low;
	b->head.keys[1].dev = ~0u;
	b->head.keys[1].physical = b->head.keys[1].owner = b->head.keys[1].offset = ~0ull;
	b->head.count = cap;
	return request(fd, GETFSMAP, b);
}

/* The map of /dev/tdc (1 KiB blocks, four groups): the whole of it in records that follow one
 * another from block 0 to the end, the free ones printed for the check against dumpe2fs; the
 * count alone; the same records again three at a time, each query resumed from the last
 * record of the one before; and the requests it refuses. */
void fsmap(int c, uint64_t volume_bytes)
{
	sync();
	if (!CHECK(query(c, &map_all, MAP_MAX, nullptr) == 0))
		return;
	const fsmap_head &h = map_all.head;
	uint32_t n = h.entries;
	CHECK((h.oflags & 1) && n > 4 && n < MAP_MAX);
	uint64_t at = 0;
	bool follows = true, flagged = true, known = true;
	int inodes = 0, supers = 0, free_runs = 0;
	static const uint64_t owners[] = {owner(0, 1),   owner(0, 2),   owner('X', 1),
					  owner('X', 5), owner('f', 1), owner('f', 2),
					  owner('f', 3), owner('f', 4)};
	for (uint32_t k = 0; k < n && k < MAP_MAX; k++) {
		const fsmap_rec &r = map_all.recs[k];
		follows =
		    follows && r.physical == at && r.length > 0 && r.dev == map_all.recs[0].dev;
		flagged = flagged && (r.flags & ~FSMAP_LAST) == FSMAP_SPECIAL &&
			  bool(r.flags & FSMAP_LAST) == (k == n - 1);
		bool one = false;
		for (uint64_t o : owners)
			one = one || r.owner == o;
		known = known && one;
		inodes += r.owner == owner('X', 5);
		supers += r.owner == owner('X', 1);
		if (r.owner == owner(0, 1)) {
			free_runs++;
			printf("ext4ctl: free %llu-%llu\n", (unsigned long long)(r.physical >> 10),
			       (unsigned long long)((r.physical + r.length) / 1024 - 1));
		}
		at = r.physical + r.length;
	}
	CHECK(follows && at == volume_bytes);
	CHECK(flagged && known);
	/* Four groups: copies of the super block in groups 0, 1 and 3; inode tables side by side.
	 */
	CHECK(supers == 3 && inodes >= 1 && free_runs >= 1);
	CHECK(query(c, &map_part, 0, nullptr) == 0 && map_part.head.entries == n &&
	      map_part.recs[0].length == 0);
	uint32_t got = 0;
	const fsmap_rec *low = nullptr;
	for (int round = 0; round < MAP_MAX; round++) {
		if (!CHECK(query(c, &map_part, 3, low) == 0) || map_part.head.entries > 3)
			break;
		for (uint32_t k = 0; k < map_part.head.entries && got < MAP_MAX; k++)
			resumed[got++] = map_part.recs[k];
		if (map_part.head.entries < 3 || (resumed[got - 1].flags & FSMAP_LAST))
			break;
		low = &resumed[got - 1];
	}
	bool same = got == n;
	for (uint32_t k = 0; same && k < n; k++)
		same = resumed[k].physical == map_all.recs[k].physical &&
		       resumed[k].length == map_all.recs[k].length &&
		       resumed[k].owner == map_all.recs[k].owner;
	if (!CHECK(same))
		printf("  resumed %u records of %u\n", got, n);
	/* Refused: input flags, a device not the volume's, reserved bytes, the high key's offset,
	 * a low key not below the high one. */
	for (int what = 0; what < 6; what++) {
		memset(&map_part, 0, sizeof(map_part.head));
		fsmap_head &q = map_part.head;
		q.count = 4;
		q.keys[1].dev = ~0u;
		q.keys[1].physical = q.keys[1].owner = ~0ull;
		switch (what) {
		case 0:
			q.iflags = 1;
			break;
		case 1:
			q.keys[0].dev = 0x12345;
			break;
		case 2:
			q.reserved[2] = 1;
			break;
		case 3:
			q.keys[1].offset = 5;
			break;
		case 4:
			q.keys[1] = q.keys[0];
			break;
		case 5:
			q.keys[0].reserved[0] = 1;
			break;
		}
		if (!CHECK(request(c, GETFSMAP, &map_part) == -EINVAL))
			printf("  bad map query %d\n", what);
	}
}

constexpr unsigned long SWAP_BOOT = 0x20006611;

/* The file's bytes: byte k of block b is (b * 3 + k) mod 241. */
bool swap_data(const char *path, int blocks, bool write_them)
{
	static unsigned char buf[4096];
	int fd = open(path, write_them ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0644);
	bool same = fd >= 0;
	for (int b = 0; same && b < blocks; b++) {
		if (write_them) {
			for (int k = 0; k < 4096; k++)
				buf[k] = (b * 3 + k) % 241;
			same = write(fd, buf, sizeof(buf)) == long(sizeof(buf));
			continue;
		}
		same = read(fd, buf, sizeof(buf)) == long(sizeof(buf));
		for (int k = 0; same && k < 4096; k++)
			same = buf[k] == (b * 3 + k) % 241;
	}
	if (same && write_them)
		same = fs_volume::fsync(fd) == 0;
	if (same && !write_them)
		same = read(fd, buf, sizeof(buf)) == 0;
	if (fd >= 0)
		(void)close(fd);
	return same;
}

/* Swapping a file with the boot-loader inode, twice: the first leaves the file empty (the
 * boot-loader inode held nothing), the second gives its data back. */
void boot_loader_swap()
{
	CHECK(swap_data("/mnt/a/loader", 5, true));
	int fd = open("/mnt/a/loader", O_RDWR);
	if (!CHECK(fd >= 0))
		return;
	CHECK(request(fd, SWAP_BOOT, nullptr) == 0);
	CHECK(lseek(fd, 0, SEEK_END) == 0);
	CHECK(request(fd, SWAP_BOOT, nullptr) == 0);
	CHECK(lseek(fd, 0, SEEK_END) == 5 * 4096);
	(void)close(fd);
	CHECK(swap_data("/mnt/a/loader", 5, false));
	/* Refused: a file not open for writing, a file with a second link. */
	fd = open("/mnt/a/loader", O_RDONLY);
	CHECK(fd >= 0 && request(fd, SWAP_BOOT, nullptr) == -EBADF);
	(void)close(fd);
	CHECK(link("/mnt/a/loader", "/mnt/a/loader2") == 0);
	fd = open("/mnt/a/loader", O_RDWR);
	CHECK(fd >= 0 && request(fd, SWAP_BOOT, nullptr) == -EINVAL);
	(void)close(fd);
	CHECK(unlink("/mnt/a/loader2") == 0);
}

/* The allocator's status files: "mb_stats" of tdc (statistics off) is its three lines; tda's
 * (switched on by the settings table) counts an allocation; "mb_structs_summary" of tda (4 KiB
 * blocks: 14 orders, one group) has both tables, the group in one order of the first. */
void allocator_status()
{
	CHECK(!strcmp(read_text("/proc/fs/ext4/tdc/mb_stats"),
		      "mballoc:\n\tmb stats collection turned off.\n"
		      "\tTo enable, please write \"1\" to sysfs file mb_stats.\n"));
	int fd = open("/mnt/a/counted", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	static char buf[4 * 4096];
	CHECK(fd >= 0 && write(fd, buf, sizeof(buf)) == long(sizeof(buf)) &&
	      fs_volume::fsync(fd) == 0 && close(fd) == 0);
	const char *stats = read_text("/proc/fs/ext4/tda/mb_stats");
	unsigned reqs = 0, success = 0;
	CHECK(sscanf(stats, "mballoc:\n\treqs: %u\n\tsuccess: %u", &reqs, &success) == 2 &&
	      reqs >= 1 && success >= 1);
	CHECK(strstr(stats, "\tcr_any_free_stats:\n\t\thits: ") &&
	      strstr(stats, "\tbuddies_generated: 1/1\n") && strstr(stats, "\tdiscarded: "));
	const char *summary = read_text("/proc/fs/ext4/tda/mb_structs_summary");
	int lines = 0;
	unsigned groups[2] = {0, 0};
	int half = -1;
	for (const char *p = summary; *p; p = strchr(p, '\n') + 1) {
		lines++;
		unsigned order, n;
		if (!strncmp(p, "max_free_order_lists:", 21) ||
		    !strncmp(p, "avg_fragment_size_lists:", 24))
			half++;
		else if (half >= 0 && sscanf(p, "\tlist_order_%u_groups: %u", &order, &n) == 2)
			groups[half] += n;
		if (!strchr(p, '\n'))
			break;
	}
	int optimised = -1;
	CHECK(sscanf(summary, "optimize_scan: %d", &optimised) == 1 && lines == 31 && half == 1);
	/* Fragment sizes are kept only for the optimised scan. */
	if (!CHECK(groups[0] == 1 && groups[1] == (optimised == 1 ? 1u : 0u)))
		printf("  %s", summary);
	CHECK(unlink("/mnt/a/counted") == 0);
}

constexpr unsigned long PRECACHE = 0x20006612, DROP_CACHE = 0x20006628;

/* Reading the extent tree into the caches: a file of ten runs apart has a tree below its root
 * and is marked precached (state bit 0x1) until its cache is dropped; one whose runs fit the
 * root is not. */
void precache()
{
	static char block[4096];
	int sparse = open("/mnt/a/runs", O_RDWR | O_CREAT | O_TRUNC, 0644),
	    small = open("/mnt/a/one-run", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(sparse >= 0 && small >= 0))
		return;
	bool written = write(small, block, sizeof(block)) == long(sizeof(block));
	for (int k = 0; written && k < 10; k++)
		written = fs_volume::pwrite(sparse, block, sizeof(block),
					    (long long)k * 2 * 4096) == long(sizeof(block));
	CHECK(written && fs_volume::fsync(sparse) == 0 && fs_volume::fsync(small) == 0);
	uint32_t state = 0;
	CHECK(request(sparse, GETSTATE, &state) == 0 && !(state & 1));
	CHECK(request(sparse, PRECACHE, nullptr) == 0);
	CHECK(request(sparse, GETSTATE, &state) == 0 && (state & 1));
	/* Dropping the cache takes the mark away; the data reads back through the tree. */
	CHECK(request(sparse, DROP_CACHE, nullptr) == 0);
	CHECK(request(sparse, GETSTATE, &state) == 0 && !(state & 1));
	static char back[4096];
	memset(block, 0x5D, sizeof(block));
	bool same =
	    fs_volume::pwrite(sparse, block, sizeof(block), 6 * 4096) == long(sizeof(block));
	for (int k = 0; same && k < 10; k++) {
		same = pread64(sparse, back, sizeof(back), (long long)k * 2 * 4096) ==
		       long(sizeof(back));
		for (size_t b = 0; same && b < sizeof(back); b++)
			same = back[b] == (k == 3 ? 0x5D : 0);
	}
	CHECK(same);
	CHECK(request(small, PRECACHE, nullptr) == 0);
	CHECK(request(small, GETSTATE, &state) == 0 && !(state & 1));
	/* A directory is served too (its tree lies in the root). */
	int dir = open("/mnt/a", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0 && request(dir, PRECACHE, nullptr) == 0);
	CHECK(close(dir) == 0 && close(sparse) == 0 && close(small) == 0);
	CHECK(unlink("/mnt/a/runs") == 0 && unlink("/mnt/a/one-run") == 0);
}

constexpr unsigned long GET_ES_CACHE = 0xC020662A, ALLOC_DA_BLOCKS = 0x2000660C;

/* The cache report of a file into req: 0 or the error. */
template <unsigned N>
long cache_report(int fd, fiemap_request_record<N> *req, unsigned flags, unsigned count = N)
{
	*req = {};
	req->h.length = ~0ull;
	req->h.flags = flags;
	req->h.count = count;
	return request(fd, GET_ES_CACHE, req);
}

/*
 * The extent-status cache report and the delayed-data request on tda: four blocks written and
 * not yet allocated are one delayed record (no physical block); the request starts their
 * write-back, and once it is done the record is written at the block FIEMAP names; emptied by
 * truncation and written again, the file's data is out once it is closed. With the
 * cache flag a dropped cache of a file of ten runs (a tree below the root) is read from the
 * tree first: one record for each of FIEMAP's extents, with a hole record for each gap between
 * two of them (none before the first or after the last). A capacity past the largest array and
 * an unknown flag are refused.
 */
void cache_report_and_delayed_data()
{
	int fd = open("/mnt/a/cached", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (!CHECK(fd >= 0))
		return;
	static char data[4 * 4096];
	memset(data, 0x6B, sizeof(data));
	CHECK(write(fd, data, sizeof(data)) == long(sizeof(data)));
	static fiemap_request_record<16> req;
	constexpr unsigned DELALLOC = 0x4, UNKNOWN = 0x2, LAST = 0x1, CACHE = 0x4;
	constexpr unsigned HOLE = 0x08000000;
	/* The look-ups before the delayed blocks found the file's one hole: what is left of it
	 * after them stays cached. */
	bool delayed = cache_report(fd, &req, 0) == 0 && req.h.mapped == 2 &&
		       req.e[0].logical == 0 && req.e[0].physical == 0 &&
		       req.e[0].length == sizeof(data) && req.e[0].flags == (DELALLOC | UNKNOWN) &&
		       req.e[1].logical == sizeof(data) && req.e[1].physical == 0 &&
		       req.e[1].flags == (HOLE | LAST);
	if (!CHECK(delayed))
		printf("  delayed: %u records, %llu+%llu flags %#x, %llu+%llu flags %#x\n",
		       req.h.mapped, req.e[0].logical, req.e[0].length, req.e[0].flags,
		       req.e[1].logical, req.e[1].length, req.e[1].flags);
	CHECK(request(fd, ALLOC_DA_BLOCKS, nullptr) == 0 && fs_volume::fsync(fd) == 0);
	static fiemap_request_record<16> map;
	map.h.length = ~0ull;
	map.h.count = 16;
	CHECK(request(fd, FS_IOC_FIEMAP, &map) == 0 && map.h.mapped == 1);
	bool written = cache_report(fd, &req, 0) == 0 && req.h.mapped >= 1 &&
		       req.e[0].physical == map.e[0].physical && req.e[0].physical != 0 &&
		       !(req.e[0].flags & DELALLOC);
	if (!CHECK(written))
		printf("  cache: %u records, %llu at %llu flags %#x; map at %llu\n", req.h.mapped,
		       req.e[0].length, req.e[0].physical, req.e[0].flags, map.e[0].physical);
	CHECK(cache_report(fd, &req, 0, 76695845) == -EINVAL);
	CHECK(cache_report(fd, &req, 0x10) == -EBADR);
	/* Emptied by truncation and written anew, the file's data goes out at its close. */
	CHECK(close(fd) == 0);
	fd = open("/mnt/a/cached", O_WRONLY | O_TRUNC);
	CHECK(fd >= 0 && write(fd, data, sizeof(data)) == long(sizeof(data)) && close(fd) == 0);
	fd = open("/mnt/a/cached", O_RDONLY);
	bool out = fd >= 0 && cache_report(fd, &req, 0) == 0 && req.h.mapped >= 1 &&
		   req.e[0].physical != 0 && !(req.e[0].flags & DELALLOC);
	if (!CHECK(out))
		printf("  after the close: %u records, flags %#x\n", req.h.mapped, req.e[0].flags);
	CHECK(close(fd) == 0 && unlink("/mnt/a/cached") == 0);
	/* Dropped, the cache reports nothing until the cache flag reads the tree again. */
	fd = open("/mnt/a/runs", O_RDWR | O_CREAT | O_TRUNC, 0644);
	bool ok = fd >= 0;
	for (int k = 0; ok && k < 10; k++)
		ok = fs_volume::pwrite(fd, data, 4096, (long long)k * 2 * 4096) == 4096;
	CHECK(ok && fs_volume::fsync(fd) == 0 && request(fd, FS_IOC_FIEMAP, &map) == 0 &&
	      map.h.mapped == 10);
	CHECK(request(fd, DROP_CACHE, nullptr) == 0);
	CHECK(cache_report(fd, &req, 0) == 0 && req.h.mapped == 0);
	static fiemap_request_record<32> tree;
	bool same = cache_report(fd, &tree, CACHE) == 0 && tree.h.mapped == 19;
	for (unsigned k = 0; same && k < 10; k++) {
		const fiemap_extent &e = tree.e[2 * k];
		same = e.logical == map.e[k].logical && e.physical == map.e[k].physical &&
		       e.length == map.e[k].length && !(e.flags & HOLE) &&
		       !(e.flags & LAST) == (k < 9);
		if (same && k < 9) {
			const fiemap_extent &h = tree.e[2 * k + 1];
			same = h.logical == map.e[k].logical + map.e[k].length &&
			       h.length == map.e[k + 1].logical - h.logical && h.physical == 0 &&
			       h.flags == HOLE;
		}
	}
	if (!CHECK(same))
		printf("  cache after reading the tree: %u records\n", tree.h.mapped);
	/* A buffer shorter than the report takes its first records only. */
	CHECK(cache_report(fd, &req, 0) == 0 && req.h.mapped == 16 && req.e[14].flags == 0 &&
	      req.e[15].flags == HOLE);
	CHECK(close(fd) == 0 && unlink("/mnt/a/runs") == 0);
}

constexpr unsigned long MOVE_EXT = 0xC028660F;

struct move_record {
	uint32_t reserved, donor_fd;
	uint64_t orig_start, donor_start, len, moved;
};
static_assert(sizeof(move_record) == 40);

long move_extents(int fd, int donor, uint64_t orig, uint64_t at, uint64_t len, uint64_t *moved)
{
	move_record r = {0, uint32_t(donor), orig, at, len, ~0ull};
	long ret = request(fd, MOVE_EXT, &r);
	if (moved)
		*moved = r.moved;
	return ret;
}

int extents_of(int fd)
{
	static fiemap_request_record<128> map;
	map = {};
	map.h.length = ~0ull;
	map.h.count = 128;
	return request(fd, FS_IOC_FIEMAP, &map) == 0 ? int(map.h.mapped) : -1;
}

/*
 * Online defragmentation on tda: a file of 100 blocks appended one at a time in turns with
 * another file (the small-file pool stretched over them with mb_stream_req, so the two
 * interleave block by block) has about 100 extents; moving its blocks onto a donor written in
 * one piece leaves it one or two, with the same data. A donor on tdb is another volume
 * (EXDEV), a source open only for reading EBADF, and on tdc (1 KiB blocks, four to a page)
 * starts at different places in a page EINVAL.
 */
void defragmentation(int b)
{
	constexpr int BLOCKS = 100;
	CHECK(write_text("/sys/fs/ext4/tda/mb_stream_req", "1000") == 4);
	int src = open("/mnt/a/fragmented", O_RDWR | O_CREAT | O_TRUNC, 0644),
	    filler = open("/mnt/a/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
	static unsigned char block[4096];
	bool ok = src >= 0 && filler >= 0;
	for (int k = 0; ok && k < BLOCKS; k++) {
		for (unsigned j = 0; j < sizeof(block); j++)
			block[j] = (unsigned char)((k * 7 + j) % 251);
		ok = write(src, block, sizeof(block)) == long(sizeof(block)) &&
		     fs_volume::fsync(src) == 0 &&
		     write(filler, block, sizeof(block)) == long(sizeof(block)) &&
		     fs_volume::fsync(filler) == 0;
	}
	CHECK(write_text("/sys/fs/ext4/tda/mb_stream_req", "16") == 2);
	if (!CHECK(ok))
		return;
	int before = extents_of(src);
	if (!CHECK(before >= BLOCKS / 2))
		printf("  the fragmented file has %d extents\n", before);
	static unsigned char whole[BLOCKS * 4096];
	memset(whole, 0xD0, sizeof(whole));
	int donor = open("/mnt/a/donor", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(donor >= 0 && write(donor, whole, sizeof(whole)) == long(sizeof(whole)) &&
	      fs_volume::fsync(donor) == 0 && extents_of(donor) <= 2);
	uint64_t moved = 0;
	long r = move_extents(src, donor, 0, 0, BLOCKS, &moved);
	if (!CHECK(r == 0 && moved == BLOCKS))
		printf("  move: %ld, %llu blocks moved\n", r, (unsigned long long)moved);
	int after = extents_of(src);
	if (!CHECK(after >= 1 && after <= 2))
		printf("  the moved file has %d extents\n", after);
	bool same = true;
	for (int k = 0; same && k < BLOCKS; k++) {
		same =
		    pread64(src, block, sizeof(block), (long long)k * 4096) == long(sizeof(block));
		for (unsigned j = 0; same && j < sizeof(block); j++)
			same = block[j] == (unsigned char)((k * 7 + j) % 251);
	}
	CHECK(same);
	CHECK(move_extents(src, b, 0, 0, 1, nullptr) == -EXDEV);
	int ro = open("/mnt/a/fragmented", O_RDONLY);
	CHECK(ro >= 0 && move_extents(ro, donor, 0, 0, 1, nullptr) == -EBADF && close(ro) == 0);
	CHECK(close(src) == 0 && close(filler) == 0 && close(donor) == 0);
	CHECK(unlink("/mnt/a/fragmented") == 0 && unlink("/mnt/a/filler") == 0 &&
	      unlink("/mnt/a/donor") == 0);
	/* Different offsets in a page; the files go again, leaving tdc's free space as it was. */
	int c1 = open("/mnt/c/m1", O_RDWR | O_CREAT, 0644),
	    c2 = open("/mnt/c/m2", O_RDWR | O_CREAT, 0644);
	CHECK(c1 >= 0 && c2 >= 0 && write(c1, whole, 4096) == 4096 &&
	      write(c2, whole, 4096) == 4096 && fs_volume::fsync(c1) == 0 &&
	      fs_volume::fsync(c2) == 0);
	CHECK(move_extents(c1, c2, 0, 1, 1, nullptr) == -EINVAL);
	CHECK(close(c1) == 0 && close(c2) == 0 && unlink("/mnt/c/m1") == 0 &&
	      unlink("/mnt/c/m2") == 0);
}

void requests()
{
	int a = open("/mnt/a", O_RDONLY | O_DIRECTORY),
	    b = open("/mnt/b/file", O_RDWR | O_CREAT, 0644),
	    c = open("/mnt/c", O_RDONLY | O_DIRECTORY);
	if (!CHECK(a >= 0 && b >= 0 && c >= 0))
		return;
	label_and_uuid(a, c);
	tune(a, c);
	journal_and_state(a, b);
	trim(a);
	allocator_status();
	migration();
	fsmap(c, 32ull << 20);
	boot_loader_swap();
	precache();
	cache_report_and_delayed_data();
	defragmentation(b);
	shutdown(b);
	CHECK(close(a) == 0 && close(b) == 0 && close(c) == 0);
}

} // namespace

int main(int, char **, char **)
{
	open_console_descriptors();
	(void)mkdir("/proc", 0555);
	(void)mkdir("/sys", 0555);
	(void)mkdir("/mnt", 0755);
	(void)mkdir("/mnt/a", 0755);
	(void)mkdir("/mnt/b", 0755);
	(void)mkdir("/mnt/c", 0755);
	(void)mkdir("/mnt/d", 0755);
	CHECK(mount("proc", "/proc", "proc", 0, nullptr) == 0);
	/* /sys may already be there. */
	CHECK(mount("sysfs", "/sys", "sysfs", 0, nullptr) == 0 || errno == EBUSY);
	CHECK(mount("/dev/tda", "/mnt/a", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdb", "/mnt/b", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdc", "/mnt/c", "ext4", 0, nullptr) == 0);
	CHECK(mount("/dev/tdd", "/mnt/d", "ext4", 0, nullptr) == 0);
	settings_table();
	modes_and_values();
	trigger();
	requests();
	CHECK(umount2("/mnt/a", 0) == 0 && umount2("/mnt/b", 0) == 0 && umount2("/mnt/c", 0) == 0 &&
	      umount2("/mnt/d", 0) == 0);
	/* The volume's directory goes with it. */
	CHECK(access("/sys/fs/ext4/tda", F_OK) != 0 && errno == ENOENT);
	check::finish("ext4ctl");
	(void)reboot(REBOOT_GUARD_WORD, REBOOT_GUARD_POWER_OFF, REBOOT_CMD_POWER_OFF, nullptr);
	return 0;
}
