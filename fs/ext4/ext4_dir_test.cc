/*
 * ext4 directories, names, attributes and inline data on the host: the
 * name hashes against the values debugfs dx_hash gives, the record-length
 * coding, and, over volumes that mke2fs and debugfs make at the start
 * (patched here where a test needs a fault), the entry checks with their
 * messages, the checksum tail, the index limits and the probe's refusals
 * with the linear fallback, attribute reads and lists, inline data, and
 * the wipe of a journal at mount.
 */
#include "../buffer_test_fixture.h"
#include "../vfs_names_fixture.h"
#include "../../lib/printk_capture.h"

#include "ext4.h"
#include "ext4_image_dir.h"
#include "ext4_inline.h"

#include <asm/host_slab.h>

#include <norva/capability.h>
#include <norva/crc32c.h>
#include <norva/dev_number.h>
#include <norva/errno.h>
#include <norva/jbd2.h>
#include <norva/mbcache.h>
#include <norva/mount_calls.h>
#include <norva/open.h>
#include <norva/xattr.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" int ext4_init_fs(void);

namespace
{

/* ---- Name hashes ---- */

struct hash_row {
	const char *name;
	bool seeded;
	u32 version, hash, minor;
};

/* From debugfs dx_hash -h VERSION [-s 12345678-9abc-def0-1234-56789abcdef0] NAME. */
const char *const y33 = "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";
const char *const x32 = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
const char *const high = "\xc3\xa9t\xe9";
const char *const ff33 = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
			 "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
const hash_row hash_rows[] = {
    {"a", false, 0, 0xe74b53e2, 0},
    {"a", false, 1, 0xd5fa7d7a, 0xacb48187},
    {"a", false, 2, 0x6d0ea4c0, 0xc18922df},
    {"a", true, 1, 0xbd1a2d4e, 0x61fcca57},
    {"a", true, 2, 0x42e8f46e, 0x764c42f},
    {"hello", false, 0, 0x32252546, 0},
    {"hello", false, 1, 0x1746da32, 0x420013b5},
    {"hello", true, 1, 0x19fa2388, 0xbc278e37},
    {"hello", false, 2, 0x6f5bb1a8, 0x231917c2},
    {"hello", true, 5, 0x4b9ab0d8, 0xb55f7965},
    {high, false, 0, 0x4f69f4a6, 0},
    {high, false, 3, 0x98fadca2, 0},
    {high, false, 1, 0x14a7d0be, 0x4c4980d9},
    {high, false, 4, 0x9be850a0, 0x6e14410a},
    {high, true, 4, 0x985730fe, 0x9facf7d0},
    {high, false, 2, 0xdc532bea, 0xc5fddd1c},
    {high, false, 5, 0x7076024, 0x271f8f1d},
    {high, true, 5, 0x5a333b6a, 0x15669d62},
    {x32, false, 1, 0xae38ae70, 0x439dc1ad},
    {x32, true, 1, 0x43d63e30, 0x238895e8},
    {x32, false, 2, 0x4235b328, 0xaa22efb7},
    {y33, false, 1, 0xcf79e5d6, 0x2a5f92c9},
    {y33, true, 1, 0xa574db88, 0xa7f8c0f2},
    {y33, false, 2, 0x62024d76, 0xaecef662},
    {y33, true, 2, 0xbca240, 0xb9ad359e},
};

/* The words of the seed 12345678-9abc-def0-1234-56789abcdef0, as the super block holds them. */
const u32 test_seed[4] = {0x78563412, 0xf0debc9a, 0x78563412, 0xf0debc9a};

ext4_dx_hash_info hash_of(const char *name, size_t len, u32 version, const u32 *seed)
{
	ext4_dx_hash_info h = {};
	h.hash_version = version;
	h.seed = seed;
	EXPECT_EQ(__ext4fs_dirhash(nullptr, name, u32(len), &h), 0) << version;
	return h;
}

TEST(Ext4Hash, MatchesTheToolsValues)
{
	/* The seed words: the UUID's bytes read as little-endian words. */
	const u8 uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
			     0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
	for (int k = 0; k < 4; k++)
		ASSERT_EQ(get_unaligned_le32(uuid + 4 * k), test_seed[k]);
	for (const hash_row &r : hash_rows) {
		ext4_dx_hash_info h =
		    hash_of(r.name, strlen(r.name), r.version, r.seeded ? test_seed : nullptr);
		EXPECT_EQ(h.hash, r.hash) << r.name << " version " << r.version;
		EXPECT_EQ(h.minor_hash, r.minor) << r.name << " version " << r.version;
	}
}

TEST(Ext4Hash, EdgesOfTheAlgorithms)
{
	/* The empty name: legacy's start value; the others return the seed words. */
	ext4_dx_hash_info h = hash_of("", 0, 0, nullptr);
	EXPECT_EQ(h.hash, 0x2547FC5Au);
	EXPECT_EQ(h.minor_hash, 0u);
	h = hash_of("", 0, 1, nullptr);
	EXPECT_EQ(h.hash, 0xEFCDAB88u);
	EXPECT_EQ(h.minor_hash, 0x98BADCFEu);
	h = hash_of("", 0, 2, nullptr);
	EXPECT_EQ(h.hash, 0x67452300u);
	EXPECT_EQ(h.minor_hash, 0xEFCDAB89u);
	/* A seed of zeros is no seed; ASCII names hash alike signed and unsigned, 0xFF does not. */
	const u32 zeros[4] = {};
	for (u32 v = 0; v < 3; v++) {
		EXPECT_EQ(hash_of("hello", 5, v, zeros).hash, hash_of("hello", 5, v, nullptr).hash);
		EXPECT_EQ(hash_of(y33, 33, v, nullptr).hash, hash_of(y33, 33, v + 3, nullptr).hash);
		EXPECT_NE(hash_of(ff33, 33, v, nullptr).hash,
			  hash_of(ff33, 33, v + 3, nullptr).hash);
	}
	/* SipHash needs a key; unknown versions zero the result. */
	h = {};
	h.hash = 77;
	h.hash_version = EXT4_HASH_SIPHASH;
	EXPECT_EQ(__ext4fs_dirhash(nullptr, "a", 1, &h), -EINVAL);
	EXPECT_EQ(h.hash, 77u);
	h.hash_version = 7;
	EXPECT_EQ(__ext4fs_dirhash(nullptr, "a", 1, &h), -EINVAL);
	EXPECT_EQ(h.hash, 0u);
	/* No result is odd or the end-of-directory value, over many names. */
	char name[16];
	for (u32 v = 0; v < 6; v++) {
		for (int k = 0; k < 3000; k++) {
			int n = snprintf(name, sizeof(name), "n%d\xf0", k);
			u32 hash = hash_of(name, size_t(n), v, test_seed).hash;
			ASSERT_EQ(hash & 1, 0u);
			ASSERT_NE(hash, 0xFFFFFFFEu);
		}
	}
}

TEST(Ext4Hash, PackingOfAChunk)
{
	/* One byte left: the pad is the length repeated, the byte shifted in. */
	u32 words[8];
	ext4_hash_pack_unsigned("\x80", 1, words, 4);
	EXPECT_EQ(words[0], 0x01010180u);
	EXPECT_EQ(words[1], 0x01010101u);
	EXPECT_EQ(words[3], 0x01010101u);
	ext4_hash_pack_signed("\x80", 1, words, 4);
	EXPECT_EQ(words[0], 0x01010180u - 0x100u);
	ext4_hash_pack_unsigned("abcde", 5, words, 8);
	EXPECT_EQ(words[0], 0x61626364u);
	EXPECT_EQ(words[1], 0x05050565u);
	EXPECT_EQ(words[2], 0x05050505u);
}

/* ---- Record lengths ---- */

TEST(Ext4Dirent, RecordLengthCoding)
{
	struct row {
		u32 stored, block, len;
	} decoded[] = {{0, 4096, 4096},         {0xFFFF, 65536, 65536}, {0, 65536, 65536},
		       {0, 131072, 131072},     {12, 4096, 12},         {0xFFFC, 131072, 65532},
		       {0x0001, 131072, 65536}, {0x0005, 262144, 65540}};
	for (const row &r : decoded)
		EXPECT_EQ(ext4_dirent_len_decode(r.stored, r.block), r.len) << r.stored;
	struct enc {
		u32 len, block, stored;
	} encoded[] = {{12, 4096, 12},      {4096, 4096, 4096}, {65536, 65536, 0xFFFF},
		       {131072, 131072, 0}, {65540, 262144, 5}, {65532, 131072, 65532}};
	for (const enc &e : encoded) {
		EXPECT_EQ(ext4_dirent_len_encode(e.len, e.block), e.stored) << e.len;
		EXPECT_EQ(ext4_dirent_len_decode(e.stored, e.block), e.len) << e.len;
	}
	EXPECT_EQ(ext4_dirent_min_len(1, nullptr), 12u);
	EXPECT_EQ(ext4_dirent_min_len(255, nullptr), 264u);
	EXPECT_EQ(ext4_dirent_min_len(0, nullptr), 8u);
}

/* ---- Volumes ---- */

std::string work_dir()
{
	return ext4_images::work_dir("ext4_dir_test");
}

std::string shell(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}

/*
 * The volumes, made once: "csum" (4 KiB blocks, checksums, 256-byte inodes),
 * "plain" (no checksums, inline data, attribute inodes) and "fast-commit" (a
 * journal with a fast-commit area, no checksums) with /big (600 names,
 * indexed), /attrs, /idir, /iempty and /nothing.
 */
std::string volume_image(const std::string &name)
{
	std::string dir = work_dir(), img = dir + "/" + name + ".img";
	if (std::ifstream(img).good())
		return img;
	std::string tree = dir + "/tree-" + name;
	std::string script = "set -e; rm -rf " + tree + "; mkdir -p " + tree + "/big " + tree +
			     "/idir " + tree + "/iempty; cd " + tree +
			     "; for k in $(seq 0 599); do : > big/indexed-name-$k; done; "
			     ": > attrs; : > nothing; : > ea; : > idir/f1; : > idir/f2; ";
	std::string opts = name == "csum"          ? "-b 4096 -O ^has_journal"
			   : name == "fast-commit" ? "-b 4096 -O fast_commit,^metadata_csum"
			   : name == "bigalloc"
			       ? "-b 1024 -C 2048 -O ^has_journal,^metadata_csum,bigalloc"
			       : "-b 4096 -O ^has_journal,^metadata_csum,inline_data,ea_inode";
	script += "mke2fs -q -F -t ext4 -I 256 " + opts + " -E lazy_itable_init=0 -d . " + img +
		  (name == "bigalloc" ? " 32M; " : " 16M; ");
	std::string n255(255, 'L');
	std::string n256(256, 'L');
	script += "debugfs -w -R 'ea_set /attrs user.small tiny' " + img + "; ";
	script += "debugfs -w -R 'ea_set /attrs user." + n255.substr(0, 250) + " x' " + img + "; ";
	for (const char *b : {"user.b1", "user.b2", "user.a1", "user.c1", "trusted.t"})
		script += std::string("debugfs -w -R 'ea_set /attrs ") + b + " " +
			  std::string(200, b[5]) + "' " + img + "; ";
	if (name == "plain")
		script += "debugfs -w -R 'ea_set /ea user.caf\xe9 " + std::string(10240, 'v') +
			  "' " + img + "; ";
	script += "e2fsck -fyD " + img + " >/dev/null 2>&1 || true";
	if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
		return "";
	return img;
}

u64 physical_block(const std::string &img, const std::string &path, u32 n)
{
	std::string out = shell("debugfs -R 'bmap " + path + " " + std::to_string(n) + "' " + img +
				" 2>/dev/null");
	return std::stoull(out.empty() ? "0" : out);
}

/* Where an inode lies in the image: its byte offset. */
u64 inode_offset(const std::string &img, const std::string &path)
{
	std::string out = shell("debugfs -R 'imap " + path + "' " + img + " 2>/dev/null");
	size_t at = out.find("located at block ");
	if (at == std::string::npos)
		return 0;
	u64 block = std::stoull(out.substr(at + 17));
	size_t off = out.find("offset 0x", at);
	return block * 4096 + std::stoull(out.substr(off + 9), nullptr, 16);
}

u64 attr_block(const std::string &img, const std::string &path)
{
	std::string out = shell("debugfs -R 'stat " + path + "' " + img + " 2>/dev/null");
	size_t at = out.find("File ACL: ");
	return at == std::string::npos ? 0 : std::stoull(out.substr(at + 10));
}

struct Ext4Volume : Names {
	buffer_disk d;
	bool mounted = false;
	std::string img;

	void SetUp() override
	{
		buffer_disk::start_once();
		Names::SetUp();
		static bool started;
		if (!started) {
			mb_cache_startup();
			ASSERT_EQ(jbd2_component_init(), 0);
			ASSERT_EQ(ext4_init_fs(), 0);
			started = true;
		}
	}
	void TearDown() override
	{
		if (mounted)
			(void)umount("a");
		task_work_run_pending();
		host_rcu_quiescent();
		disk_reset();
		Names::TearDown();
	}

	/* Takes the disk of an earlier load away. */
	void disk_reset()
	{
		if (!d.disk)
			return;
		buffer_lru_invalidate_all();
		truncate_inode_pages(d.mapping(), 0);
		if (disk_state_test(d.disk, DISK_ST_ADDED))
			del_gendisk(d.disk);
		put_disk(d.disk);
		d.disk = nullptr;
	}

	/* Loads the volume's image onto the disk; the caller may patch d.image before mounting. */
	void load(const std::string &name)
	{
		img = volume_image(name);
		ASSERT_FALSE(img.empty()) << "mke2fs or debugfs failed";
		std::ifstream f(img, std::ios::binary);
		std::vector<u8> bytes((std::istreambuf_iterator<char>(f)),
				      std::istreambuf_iterator<char>());
		disk_reset();
		d.make(bytes.size(), 12);
		d.image = bytes;
	}
	u8 *block(u64 n) { return d.image.data() + n * 4096; }

	int mount_volume()
	{
		if (mkdir("a") && mkdir("a") != -EEXIST)
			return -EIO;
		(void)unlink("node");
		TRY(mknod("node", MODE_BLOCK | 0600, dev_encode32(d.whole()->devnum)));
		path where;
		TRY(lookup("a", &where));
		int err = mount_at_path("node", &where, "ext4", SB_F_RDONLY, nullptr);
		path_put(&where);
		mounted = !err;
		return err;
	}
	inode *at(const char *p) { return inode_at(p); }
	/* /big of the mounted volume, opened for listing and seen hashed (null on failure). */
	path big = {};
	file *open_big()
	{
		if (lookup("a/big", &big))
			return nullptr;
		file *f = dentry_open(&big, 0, current_cred());
		EXPECT_TRUE(!is_error_or_null(f) && ext4_dir_is_hashed(f->f_inode));
		return f;
	}
	void close_big(file *f)
	{
		fput(f);
		path_put(&big);
	}
	/* The root of the named volume, mounted; null (with a failure) when it would not mount. */
	inode *mounted_root(const std::string &name)
	{
		load(name);
		EXPECT_EQ(mount_volume(), 0);
		return mounted ? at("a") : nullptr;
	}
	inode *at_inode(const char *p) { return inode_at(p); }
};

/* ---- Entries ---- */

/* A record at offset of a block being built. */
ext4_disk_dirent *put_dirent(char *area, u32 offset, u32 rec_len, u32 name_len, const char *name,
			     u32 ino)
{
	auto *de = reinterpret_cast<ext4_disk_dirent *>(area + offset);
	de->inode = cpu_to_le32(ino);
	de->rec_len = cpu_to_le16(u16(rec_len));
	de->name_len = u8(name_len);
	memcpy(de->name, name, name_len);
	return de;
}

TEST_F(Ext4Volume, EntryChecksInOrderWithTheirMessages)
{
	inode *dir = mounted_root("csum");
	ASSERT_NE(dir, nullptr);
	u32 inodes = le32_to_cpu(EXT4_SB(dir->sb)->es->inodes_count);
	struct row {
		const char *what; /* null: sound */
		u32 offset, rec_len, name_len;
		const char *name;
		u32 ino;
	} rows[] = {
	    {"rec_len is smaller than minimal", 0, 8, 1, "x", 12},
	    {"rec_len % 4 != 0", 0, 14, 1, "x", 12},
	    {"rec_len is too small for name_len", 0, 12, 5, "xxxxx", 12},
	    {"directory entry overrun", 4084, 16, 1, "x", 12},
	    {"directory entry too close to block end", 0, 4092, 1, "x", 12},
	    {"inode out of bounds", 0, 4096, 1, "x", inodes + 1},
	    {"'.' directory cannot be the last in data block", 0, 4096, 1, ".", 2},
	    {nullptr, 0, 4096, 1, "x", 12},
	    {nullptr, 4084, 12, 1, "x", 12},
	    {nullptr, 0, 4096, 2, "..", 2},
	};
	alignas(4) static char area[4096];
	for (const row &r : rows) {
		memset(area, 0, sizeof(area));
		ext4_disk_dirent *de =
		    put_dirent(area, r.offset, r.rec_len, r.name_len, r.name, r.ino);
		printk_capture cap;
		int bad = ext4_verify_dirent(dir, nullptr, de, nullptr, area, 4096, r.offset);
		EXPECT_EQ(bad, r.what ? 1 : 0) << (r.what ? r.what : "sound");
		if (r.what) {
			std::string want = std::string("bad entry in directory: ") + r.what;
			EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
		}
	}
	iput(dir);
}

TEST_F(Ext4Volume, SearchStopsAtARecordLengthOffItsAlignment)
{
	inode *dir = mounted_root("csum");
	ASSERT_NE(dir, nullptr);
	/* "x" at 0 whose length of 13 puts the next record at an odd offset; "y" lies beyond. */
	alignas(4) static char area[4096];
	memset(area, 0, sizeof(area));
	put_dirent(area, 0, 13, 1, "x", 12);
	put_dirent(area, 16, 4096 - 16, 1, "y", 12);
	ext4_disk_dirent *found = nullptr;
	printk_capture cap;
	EXPECT_EQ(ext4_search_dir(nullptr, area, 4096, dir, "y", 1, 0, &found), -EUCLEAN);
	EXPECT_EQ(found, nullptr);
	EXPECT_NE(cap.text().find("bad entry in directory: rec_len % 4 != 0"), std::string::npos)
	    << cap.text();
	/* The sound block: found. */
	put_dirent(area, 0, 16, 1, "x", 12);
	EXPECT_EQ(ext4_search_dir(nullptr, area, 4096, dir, "y", 1, 0, &found), 1);
	EXPECT_EQ(found, reinterpret_cast<ext4_disk_dirent *>(area + 16));
	iput(dir);
}

TEST_F(Ext4Volume, TheTailIsRecognisedOnlyWithAllItsFixedFields)
{
	inode *dir = mounted_root("csum");
	ASSERT_NE(dir, nullptr);
	alignas(4) static char blk[4096];
	buffer_head bh = {};
	bh.b_addr = blk;
	auto set_tail = [&](u32 zero1, u16 len, u8 zero2, u8 ft) {
		memset(blk, 0, sizeof(blk));
		auto *de = reinterpret_cast<ext4_disk_dirent *>(blk);
		de->inode = cpu_to_le32(12);
		de->rec_len = cpu_to_le16(4096 - 12);
		de->name_len = 1;
		de->name[0] = 'x';
		auto *t = reinterpret_cast<ext4_disk_dirent_tail *>(blk + 4096 - 12);
		t->det_reserved_zero1 = cpu_to_le32(zero1);
		t->det_rec_len = cpu_to_le16(len);
		t->det_reserved_zero2 = zero2;
		t->det_reserved_ft = ft;
		t->det_checksum = cpu_to_le32(crc32c(EXT4_I(dir)->i_csum_seed, blk, 4096 - 12));
	};
	set_tail(0, 12, 0, 0xDE);
	EXPECT_EQ(ext4_dirblock_csum_verify(dir, &bh), 1);
	blk[9] ^= 1;
	EXPECT_EQ(ext4_dirblock_csum_verify(dir, &bh), 0);
	struct {
		u32 zero1;
		u16 len;
		u8 zero2, ft;
	} wrong[] = {{1, 12, 0, 0xDE}, {0, 16, 0, 0xDE}, {0, 12, 1, 0xDE}, {0, 12, 0, 0xDD}};
	for (const auto &w : wrong) {
		set_tail(w.zero1, w.len, w.zero2, w.ft);
		printk_capture cap;
		EXPECT_EQ(ext4_dirblock_csum_verify(dir, &bh), 0);
		EXPECT_NE(cap.text().find("No space for directory leaf checksum"),
			  std::string::npos);
	}
	iput(dir);
}

/* ---- The index ---- */

TEST_F(Ext4Volume, IndexLimitsOfFourKilobyteBlocks)
{
	inode *dir = mounted_root("csum");
	ASSERT_NE(dir, nullptr);
	EXPECT_EQ(ext4_dx_root_limit(dir, 8), 507u);
	EXPECT_EQ(ext4_dx_node_limit(dir), 510u);
	/* The same volume seen without checksums. */
	ext4_disk_super *es = EXT4_SB(dir->sb)->es;
	es->feature_ro_compat =
	    cpu_to_le32(le32_to_cpu(es->feature_ro_compat) & ~EXT4_RO_COMPAT_METADATA_CSUM);
	EXPECT_EQ(ext4_dx_root_limit(dir, 8), 508u);
	EXPECT_EQ(ext4_dx_node_limit(dir), 511u);
	es->feature_ro_compat =
	    cpu_to_le32(le32_to_cpu(es->feature_ro_compat) | EXT4_RO_COMPAT_METADATA_CSUM);
	iput(dir);
}

/* Every name of /big, looked up; the count found. */
int lookups_found(Names *n)
{
	int found = 0;
	char p[64];
	for (int k = 0; k < 600; k++) {
		snprintf(p, sizeof(p), "a/big/indexed-name-%d", k);
		inode *i = n->inode_at(p);
		if (i) {
			found++;
			iput(i);
		}
	}
	return found;
}

TEST_F(Ext4Volume, BrokenRootsFallBackToTheLinearScan)
{
	struct row {
		const char *message;
		void (*patch)(u8 *root);
	} rows[] = {
	    {"dx entry: count 0 beyond limit 508", [](u8 *r) { put_unaligned_le16(0, r + 0x22); }},
	    {"dx entry: count 509 beyond limit 508",
	     [](u8 *r) { put_unaligned_le16(509, r + 0x22); }},
	    {"dx entry: limit 100 != root limit 508",
	     [](u8 *r) { put_unaligned_le16(100, r + 0x20); }},
	    {"dx entry: tree cycle block 0 points back to block 0",
	     [](u8 *r) {
		     u32 count = get_unaligned_le16(r + 0x22);
		     put_unaligned_le32(0, r + 0x24);
		     for (u32 k = 1; k < count; k++)
			     put_unaligned_le32(0, r + 0x24 + 8 * k);
	     }},
	    {"Unrecognised inode hash code 9", [](u8 *r) { r[0x1C] = 9; }},
	    {"Unimplemented hash flags: 0x0001", [](u8 *r) { r[0x1F] = 1; }},
	    {"htree depth 0x0002 exceedsupported value", [](u8 *r) { r[0x1E] = 2; }},
	    {"dx root: info length 9 is not a multiple of 4", [](u8 *r) { r[0x1D] = 9; }},
	};
	for (const row &r : rows) {
		load("plain");
		u64 root = physical_block(img, "/big", 0);
		ASSERT_NE(root, 0u);
		r.patch(block(root));
		ASSERT_EQ(mount_volume(), 0);
		printk_capture cap;
		EXPECT_EQ(lookups_found(this), 600) << r.message;
		EXPECT_NE(cap.text().find(r.message), std::string::npos) << cap.text();
		EXPECT_NE(cap.text().find("Corrupt directory, running e2fsck is recommended"),
			  std::string::npos);
		ASSERT_EQ(umount("a"), 0);
		mounted = false;
		task_work_run_pending();
		host_rcu_quiescent();
	}
}

/* ---- Attributes ---- */

TEST_F(Ext4Volume, AttributeNamesListsAndTheUserOption)
{
	load("plain");
	/* user_xattr is a default of every mount, whatever the super block's default bits say. */
	u8 *defaults = d.image.data() + 1024 + 0x100;
	defaults[0] &= u8(~0x04u);
	ASSERT_EQ(mount_volume(), 0);
	inode *i = at("a/attrs");
	ASSERT_NE(i, nullptr);
	char value[512];
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "small", value, sizeof(value)), 4);
	EXPECT_EQ(memcmp(value, "tiny", 4), 0);
	std::string n250(250, 'L'), n255(255, 'L'), n256(256, 'L');
	/* Names of up to 255 bytes are looked for; 256 are refused. */
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, n255.c_str(), value, sizeof(value)),
		  -ENODATA);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, n250.c_str(), value, sizeof(value)), 1);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, n256.c_str(), value, sizeof(value)),
		  -ERANGE);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b1", nullptr, 0), 200);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b1", value, 199), -ERANGE);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "none", value, sizeof(value)), -ENODATA);
	/* The list: its length without a buffer, one byte short refused. */
	dentry *d = nullptr;
	path p;
	ASSERT_EQ(lookup("a/attrs", &p), 0);
	d = p.dentry;
	static char list[4096];
	ssize_t len = ext4_listxattr(d, nullptr, 0);
	ASSERT_GT(len, 0);
	EXPECT_EQ(ext4_listxattr(d, list, size_t(len)), len);
	EXPECT_EQ(ext4_listxattr(d, list, size_t(len - 1)), -ERANGE);
	auto names = [&]() {
		std::vector<std::string> v;
		ssize_t n = ext4_listxattr(d, list, sizeof(list));
		for (ssize_t at = 0; at < n; at += ssize_t(strlen(list + at)) + 1)
			v.push_back(list + at);
		return v;
	};
	auto has = [&](const char *name) {
		for (const std::string &s : names())
			if (s == name)
				return true;
		return false;
	};
	EXPECT_TRUE(has("user.small") && has("user.b1") && has("trusted.t"));
	/* Without the user option "user." names are neither listed nor read. */
	EXT4_SB(i->sb)->mount_opt &= ~EXT4_OPT_XATTR_USER;
	EXPECT_FALSE(has("user.small") || has("user.b1"));
	EXPECT_TRUE(has("trusted.t"));
	const xattr_prefix_handler *user = ext4_xattr_handlers[0];
	EXPECT_EQ(user->get(user, d, i, "small", value, sizeof(value)), -EOPNOTSUPP);
	EXT4_SB(i->sb)->mount_opt |= EXT4_OPT_XATTR_USER;
	EXPECT_EQ(user->get(user, d, i, "small", value, sizeof(value)), 4);
	path_put(&p);
	iput(i);
}

TEST_F(Ext4Volume, TheInodeAreaIsCheckedAgainAtEachUse)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	inode *i = at("a/attrs");
	ASSERT_NE(i, nullptr);
	path p;
	ASSERT_EQ(lookup("a/attrs", &p), 0);
	char value[64];
	static char list[4096];
	ASSERT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "small", value, sizeof(value)), 4);
	ext4_iloc iloc = {};
	ASSERT_EQ(__ext4_get_inode_loc(i->sb, i->ino, nullptr, &iloc, nullptr), 0);
	ext4_incore_inode *ei = EXT4_I(i);
	u8 *magic = reinterpret_cast<u8 *>(iloc.bh->b_addr) + iloc.offset + 128 + ei->i_extra_isize;
	u16 extra = ei->i_extra_isize;
	struct row {
		const char *reason;
		std::function<void()> damage, mend;
	} rows[] = {
	    {"bad magic number in in-inode xattr", [&] { magic[1] ^= 0x10; },
	     [&] { magic[1] ^= 0x10; }},
	    /* Fewer than 8 bytes left after the fixed part of the inode. */
	    {"in-inode xattr block too small",
	     [&] { ei->i_extra_isize = u16(EXT4_SB(i->sb)->inode_size - 128 - 4); },
	     [&] { ei->i_extra_isize = extra; }},
	};
	for (const row &r : rows) {
		r.damage();
		printk_capture cap;
		EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "small", value, sizeof(value)),
			  -EUCLEAN)
		    << r.reason;
		EXPECT_EQ(ext4_listxattr(p.dentry, list, sizeof(list)), -EUCLEAN) << r.reason;
		EXPECT_NE(cap.text().find(std::string("corrupted in-inode xattr: ") + r.reason),
			  std::string::npos)
		    << cap.text();
		r.mend();
		EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "small", value, sizeof(value)),
			  4)
		    << r.reason;
	}
	brelse(iloc.bh);
	path_put(&p);
	iput(i);
}

TEST_F(Ext4Volume, BigallocOverheadCountsEachMetadataClusterOnce)
{
	/* 1 KiB blocks in 2 KiB clusters, two groups: group 1's bitmaps and table in group 0. */
	load("bigalloc");
	u8 *sb = d.image.data() + 1024;
	u32 stored = sb[0x248] | sb[0x249] << 8 | sb[0x24A] << 16 | u32(sb[0x24B]) << 24;
	ASSERT_GT(stored, 0u);
	memset(sb + 0x248, 0, 4);
	ASSERT_EQ(mount_volume(), 0);
	inode *root = inode_at("a");
	ASSERT_NE(root, nullptr);
	ext4_fs_info *s = EXT4_SB(root->sb);
	ASSERT_EQ(s->groups_count, 2u);
	EXPECT_EQ(s->overhead, stored);
	EXPECT_EQ(ext4_compute_overhead(s), stored);
}

TEST_F(Ext4Volume, AnUnsortedBlockIsSearchedAsIfSorted)
{
	load("plain");
	u64 b = attr_block(img, "/attrs");
	ASSERT_NE(b, 0u);
	/* Swap the two equal-length entries user.b1 and user.b2. */
	u8 *blk = block(b);
	u8 *e = blk + 32, *b1 = nullptr, *b2 = nullptr;
	while (get_unaligned_le32(e)) {
		if (e[0] == 2 && e[1] == 1 && !memcmp(e + 16, "b1", 2))
			b1 = e;
		if (e[0] == 2 && e[1] == 1 && !memcmp(e + 16, "b2", 2))
			b2 = e;
		e += (e[0] + 16 + 3) & ~3u;
	}
	ASSERT_TRUE(b1 && b2);
	u8 tmp[20];
	memcpy(tmp, b1, 20);
	memcpy(b1, b2, 20);
	memcpy(b2, tmp, 20);
	ASSERT_EQ(mount_volume(), 0);
	inode *i = at("a/attrs");
	ASSERT_NE(i, nullptr);
	char value[512];
	/* b2 now stands first: found; b1 lies after a greater entry: the search stops before it. */
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b2", value, sizeof(value)), 200);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b1", value, sizeof(value)), -ENODATA);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "c1", value, sizeof(value)), 200);
	iput(i);
}

TEST_F(Ext4Volume, ABadBlockChecksumIsRefusedUntilTheBlockIsRewritten)
{
	load("csum");
	u64 b = attr_block(img, "/attrs");
	ASSERT_NE(b, 0u);
	block(b)[4000] ^= 0x40;
	ASSERT_EQ(mount_volume(), 0);
	inode *i = at("a/attrs");
	ASSERT_NE(i, nullptr);
	char value[512];
	for (int round = 0; round < 2; round++) {
		printk_capture cap;
		EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b1", value, sizeof(value)),
			  -EBADMSG);
		EXPECT_NE(cap.text().find("invalid checksum"), std::string::npos);
	}
	/* The block rewritten in the cache: read and verified from then on. */
	buffer_head *bh = __bread(i->sb->bdev, b, 4096);
	ASSERT_NE(bh, nullptr);
	bh->b_addr[4000] ^= 0x40;
	brelse(bh);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "b1", value, sizeof(value)), 200);
	iput(i);
}

/* ---- Inline data ---- */

TEST_F(Ext4Volume, InlineSizesAndDirectories)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	/* A 256-byte inode with extra size 32 and no attributes: 68 value bytes, 128 in all. */
	inode *plain = at("a/nothing");
	ASSERT_NE(plain, nullptr);
	ext4_iloc iloc = {};
	ASSERT_EQ(__ext4_get_inode_loc(plain->sb, plain->ino, nullptr, &iloc, nullptr), 0);
	auto *raw = reinterpret_cast<const ext4_disk_inode *>(iloc.bh->b_addr + iloc.offset);
	EXPECT_EQ(EXT4_I(plain)->i_extra_isize, 32u);
	EXPECT_EQ(get_max_inline_xattr_value_size(plain, raw), 68u);
	EXPECT_EQ(EXT4_MIN_INLINE_DATA_SIZE + get_max_inline_xattr_value_size(plain, raw), 128u);
	brelse(iloc.bh);
	iput(plain);
	/* Emptiness of inline directories. */
	inode *full = at("a/idir"), *empty = at("a/iempty");
	ASSERT_TRUE(full && empty);
	ASSERT_TRUE(ext4_has_inline_data(full) && ext4_has_inline_data(empty));
	EXPECT_FALSE(ext4_empty_dir(full));
	EXPECT_TRUE(ext4_empty_dir(empty));
	iput(full);
	iput(empty);
	/* Block directories: lost+found's four empty blocks, and one with names. */
	inode *lost = at("a/lost+found"), *big = at("a/big");
	ASSERT_TRUE(lost && big);
	EXPECT_GT(lost->size, 4096);
	EXPECT_TRUE(ext4_empty_dir(lost));
	EXPECT_FALSE(ext4_empty_dir(big));
	iput(lost);
	iput(big);
}

TEST_F(Ext4Volume, AnInlineDirectoryWithoutItsParentIsNotEmpty)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	inode *dir = at("a/iempty");
	ASSERT_NE(dir, nullptr);
	ext4_iloc iloc = {};
	ASSERT_EQ(__ext4_get_inode_loc(dir->sb, dir->ino, nullptr, &iloc, nullptr), 0);
	char *parent = iloc.bh->b_addr + iloc.offset + __builtin_offsetof(ext4_disk_inode, block);
	u32 saved = get_unaligned_le32(parent);
	put_unaligned_le32(0, parent);
	{
		printk_capture cap;
		EXPECT_FALSE(ext4_empty_dir(dir));
		EXPECT_NE(cap.text().find("bad inline directory (dir #"), std::string::npos);
		EXPECT_NE(cap.text().find("- no `..'"), std::string::npos);
	}
	put_unaligned_le32(saved, parent);
	EXPECT_TRUE(ext4_empty_dir(dir));
	brelse(iloc.bh);
	iput(dir);
}

/* ---- Changes inside a block ---- */

/* Lays out records (name, record length, inode) from the start of a 4096-byte block. */
struct record {
	const char *name;
	u32 rec_len, ino;
};
void lay_out(char *blk, const std::vector<record> &records)
{
	memset(blk, 0, 4096);
	u32 at = 0;
	for (const record &r : records) {
		auto *de = reinterpret_cast<ext4_disk_dirent *>(blk + at);
		de->inode = cpu_to_le32(r.ino);
		de->rec_len = cpu_to_le16(u16(r.rec_len));
		de->name_len = u8(strlen(r.name));
		memcpy(de->name, r.name, strlen(r.name));
		at += r.rec_len;
	}
}
ext4_disk_dirent *record_at(char *blk, u32 offset)
{
	return reinterpret_cast<ext4_disk_dirent *>(blk + offset);
}

TEST_F(Ext4Volume, RoomFillAndDeleteInsideABlock)
{
	load("csum");
	ASSERT_EQ(mount_volume(), 0);
	inode *dir = at("a"), *file = at("a/nothing");
	ASSERT_TRUE(dir && file);
	alignas(4) static char blk[4096];
	const u32 usable = 4096 - 12;
	ext4_disk_dirent *dest = nullptr;
	/* A fresh directory's block: the name goes into the slack of "..". */
	lay_out(blk, {{".", 12, 2}, {"..", usable - 12, 2}});
	ASSERT_EQ(ext4_find_dest_de(dir, nullptr, blk, usable, "newname", 7, &dest), 0);
	EXPECT_EQ(dest, record_at(blk, 12));
	ext4_dirent_fill(dir, file, dest, "newname", 7, nullptr);
	EXPECT_EQ(le16_to_cpu(record_at(blk, 12)->rec_len), 12u);
	ext4_disk_dirent *added = record_at(blk, 24);
	EXPECT_EQ(le32_to_cpu(added->inode), u32(file->ino));
	EXPECT_EQ(le16_to_cpu(added->rec_len), usable - 24);
	EXPECT_EQ(added->file_type, 1); /* a regular file */
	EXPECT_EQ(ext4_check_all_de(dir, nullptr, blk, usable), 0);
	/* The name again: -EEXIST, as it lies before any record with room... */
	EXPECT_EQ(ext4_find_dest_de(dir, nullptr, blk, usable, "newname", 7, &dest), -EEXIST);
	/* ...but not when a record with room comes first. */
	lay_out(blk, {{"x", 100, 12}, {"dup", usable - 100, 13}});
	ASSERT_EQ(ext4_find_dest_de(dir, nullptr, blk, usable, "dup", 3, &dest), 0);
	EXPECT_EQ(dest, record_at(blk, 0));
	/* A full block: -ENOSPC; a bad record: -EUCLEAN. */
	lay_out(blk, {{"aaaa", 12, 12}, {"bbbb", 12, 13}});
	EXPECT_EQ(ext4_find_dest_de(dir, nullptr, blk, 24, "c", 1, &dest), -ENOSPC);
	lay_out(blk, {{"aaaa", 12, 12}, {"b", usable - 12, 13}});
	record_at(blk, 12)->rec_len = cpu_to_le16(14);
	EXPECT_EQ(ext4_find_dest_de(dir, nullptr, blk, usable, "c", 1, &dest), -EUCLEAN);
	/* Deleting the first record frees it in place; deleting another merges it back. */
	lay_out(blk, {{"first", 16, 12}, {"second", 16, 13}, {"third", usable - 32, 14}});
	u64 version = dir->version;
	ASSERT_EQ(ext4_generic_delete_entry(dir, record_at(blk, 0), nullptr, blk, 4096, 12), 0);
	EXPECT_EQ(record_at(blk, 0)->inode.raw, 0u);
	EXPECT_EQ(le16_to_cpu(record_at(blk, 0)->rec_len), 16u);
	EXPECT_EQ(record_at(blk, 0)->name_len, 0);
	EXPECT_EQ(dir->version, version + 1);
	ASSERT_EQ(ext4_generic_delete_entry(dir, record_at(blk, 32), nullptr, blk, 4096, 12), 0);
	EXPECT_EQ(le16_to_cpu(record_at(blk, 16)->rec_len), usable - 16);
	EXPECT_EQ(record_at(blk, 32)->inode.raw, 0u);
	alignas(4) static char other[16];
	EXPECT_EQ(ext4_generic_delete_entry(dir, reinterpret_cast<ext4_disk_dirent *>(other),
					    nullptr, blk, 4096, 12),
		  -ENOENT);
	iput(file);
	iput(dir);
}

TEST_F(Ext4Volume, TheRootChecksOfAConversion)
{
	inode *dir = mounted_root("csum");
	ASSERT_NE(dir, nullptr);
	alignas(4) static char blk[4096];
	struct row {
		const char *problem;
		void (*damage)(char *);
	} rows[] = {
	    {nullptr, [](char *) {}},
	    {"invalid name_len for '.'", [](char *b) { record_at(b, 0)->name_len = 2; }},
	    {"invalid name for '.'", [](char *b) { record_at(b, 0)->name[0] = 'x'; }},
	    {"invalid rec_len for '.'",
	     [](char *b) { record_at(b, 0)->rec_len = cpu_to_le16(4096); }},
	    {"invalid name_len for '..'", [](char *b) { record_at(b, 12)->name_len = 1; }},
	    {"invalid name for '..'", [](char *b) { record_at(b, 12)->name[1] = 'x'; }},
	    {"invalid rec_len for '..'",
	     [](char *b) { record_at(b, 12)->rec_len = cpu_to_le16(4096 - 12); }},
	};
	for (const row &r : rows) {
		lay_out(blk, {{".", 12, 2}, {"..", 12, 2}, {"file", 4096 - 24 - 12, 12}});
		r.damage(blk);
		printk_capture cap;
		EXPECT_EQ(ext4_check_dx_root(dir, blk), r.problem ? -EUCLEAN : 0);
		if (r.problem) {
			std::string want = std::string("Corrupt dir, ") + r.problem +
					   ", running e2fsck is recommended";
			EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
		}
	}
	iput(dir);
}

TEST_F(Ext4Volume, SplittingALeafOfOneHash)
{
	load("csum");
	ASSERT_EQ(mount_volume(), 0);
	inode *dir = at("a/idir");
	ASSERT_NE(dir, nullptr);
	/* Entries that carry their hash pair: every one the same hash. */
	u32 saved_flags = EXT4_I(dir)->i_flags;
	EXT4_I(dir)->i_flags |= EXT4_ENCRYPT_FL | EXT4_CASEFOLD_FL;
	alignas(4) static char old_blk[4096], new_blk[4096];
	const u32 usable = 4096 - 12, len = ext4_dirent_min_len(8, dir);
	ASSERT_EQ(len, 24u);
	memset(old_blk, 0, sizeof(old_blk));
	u32 n = 0, at = 0;
	for (; at + len <= usable; n++, at += len) {
		auto *de = record_at(old_blk, at);
		de->inode = cpu_to_le32(12);
		de->rec_len = cpu_to_le16(u16(at + 2 * len > usable ? usable - at : len));
		de->name_len = 8;
		snprintf(de->name, 9, "n%07u", n);
		le32 *h = reinterpret_cast<le32 *>(de->name + 8);
		h[0] = cpu_to_le32(0x1000);
		h[1] = cpu_to_le32(n);
	}
	ext4_dirblock_tail_init(old_blk, 4096);
	ext4_dx_hash_info hinfo = {};
	u32 split_hash = 0;
	ASSERT_EQ(ext4_dx_split_leaf(dir, nullptr, old_blk, new_blk, &hinfo, &split_hash), 0);
	/* The new leaf starts at the same hash, marked continued. */
	EXPECT_EQ(split_hash, 0x1001u);
	auto live = [&](char *b) {
		u32 count = 0;
		for (u32 o = 0; o < usable;) {
			auto *de = record_at(b, o);
			count += de->inode.raw ? 1 : 0;
			o += le16_to_cpu(de->rec_len);
		}
		return count;
	};
	EXPECT_EQ(ext4_check_all_de(dir, nullptr, old_blk, usable), 0);
	EXPECT_EQ(ext4_check_all_de(dir, nullptr, new_blk, usable), 0);
	u32 kept = live(old_blk), moved = live(new_blk);
	EXPECT_EQ(kept + moved, n);
	EXPECT_LE(moved > kept ? moved - kept : kept - moved, 1u);
	auto *tail = reinterpret_cast<ext4_disk_dirent_tail *>(new_blk + 4096 - 12);
	EXPECT_EQ(tail->det_reserved_ft, EXT4_DIRENT_TAIL_FT);
	EXT4_I(dir)->i_flags = saved_flags;
	iput(dir);
}

TEST(Ext4Index, InsertingAnEntryAfterTheChosenOne)
{
	alignas(4) static char blk[64];
	memset(blk, 0, sizeof(blk));
	auto *entries = reinterpret_cast<ext4_disk_dx_entry *>(blk);
	auto *cl = reinterpret_cast<ext4_disk_dx_countlimit *>(blk);
	cl->limit = cpu_to_le16(4);
	cl->count = cpu_to_le16(2);
	entries[0].block = cpu_to_le32(1);
	entries[1].hash = cpu_to_le32(0x800);
	entries[1].block = cpu_to_le32(2);
	ext4_dx_frame frame = {nullptr, entries, entries};
	dx_insert_block(&frame, 0x400, 3);
	EXPECT_EQ(le16_to_cpu(cl->count), 3u);
	EXPECT_EQ(le32_to_cpu(entries[1].hash), 0x400u);
	EXPECT_EQ(le32_to_cpu(entries[1].block), 3u);
	EXPECT_EQ(le32_to_cpu(entries[2].hash), 0x800u);
	EXPECT_EQ(le32_to_cpu(entries[2].block), 2u);
	/* The sort: ascending hashes, whatever the start. */
	ext4_dx_map_entry map[40];
	for (int k = 0; k < 40; k++)
		map[k] = {u32((k * 7919) % 40) * 2, u16(k), 12};
	dx_map_sort_by_hash(map, 40);
	for (int k = 1; k < 40; k++)
		EXPECT_LE(map[k - 1].hash, map[k].hash);
}

/* ---- Listings ---- */

struct collected {
	readdir_context ctx;
	std::vector<std::pair<std::string, s64>> names;
	size_t stop_after;
};

bool collect(readdir_context *ctx, const char *name, int len, s64 pos, u64, unsigned)
{
	auto *c = reinterpret_cast<collected *>(ctx);
	if (c->names.size() >= c->stop_after)
		return false;
	c->names.push_back({std::string(name, size_t(len)), pos});
	return true;
}

/* One call of the listing from the file's position: at most `most` names. */
collected listed(file *f, size_t most)
{
	collected c = {};
	c.ctx.actor = collect;
	c.ctx.pos = f->pos;
	c.stop_after = most;
	EXPECT_EQ(ext4_readdir(f, &c.ctx), 0);
	return c;
}

TEST_F(Ext4Volume, ALinearListingResynchronisesAfterAChange)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	/* /big read in block order: the volume seen without the index feature. */
	inode *root = at("a");
	ASSERT_NE(root, nullptr);
	ext4_disk_super *es = EXT4_SB(root->sb)->es;
	es->feature_compat = cpu_to_le32(le32_to_cpu(es->feature_compat) & ~EXT4_COMPAT_DIR_INDEX);
	path p;
	ASSERT_EQ(lookup("a/big", &p), 0);
	file *f = dentry_open(&p, 0, current_cred());
	ASSERT_FALSE(is_error_or_null(f));
	inode *dir = f->f_inode;
	ASSERT_FALSE(ext4_dir_is_hashed(dir));
	collected c = {};
	c.ctx.actor = collect;
	c.stop_after = 5;
	ASSERT_EQ(ext4_readdir(f, &c.ctx), 0);
	ASSERT_EQ(c.names.size(), 5u);
	/* A position inside the fourth record, then a change: the next call starts at the fifth. */
	s64 inside = c.names[3].second + 4;
	collected again = {};
	again.ctx.actor = collect;
	again.ctx.pos = inside;
	again.stop_after = 1;
	dir->version++;
	ASSERT_EQ(ext4_readdir(f, &again.ctx), 0);
	ASSERT_EQ(again.names.size(), 1u);
	EXPECT_EQ(again.names[0], c.names[4]);
	fput(f);
	path_put(&p);
	es->feature_compat = cpu_to_le32(le32_to_cpu(es->feature_compat) | EXT4_COMPAT_DIR_INDEX);
	iput(root);
}

TEST_F(Ext4Volume, AHashOrderedListingNamesTheDotsWhateverTheirRecordsSay)
{
	load("plain");
	u64 root = physical_block(img, "/big", 0);
	ASSERT_NE(root, 0u);
	/* The index root's "." and ".." records claim names far longer than theirs. */
	block(root)[6] = 200;
	block(root)[12 + 6] = 255;
	ASSERT_EQ(mount_volume(), 0);
	file *f = open_big();
	ASSERT_FALSE(is_error_or_null(f));
	collected c = listed(f, 1000);
	ASSERT_EQ(c.names.size(), 602u);
	EXPECT_EQ(c.names[0].first, ".");
	EXPECT_EQ(c.names[1].first, "..");
	close_big(f);
}

TEST_F(Ext4Volume, HashOrderedListingsWithTheirPositions)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	file *f = open_big();
	ASSERT_FALSE(is_error_or_null(f));
	/* In calls of 7 names: every name once, hash positions rising, the 32-bit end. */
	std::vector<std::pair<std::string, s64>> all;
	for (int calls = 0; calls < 200; calls++) {
		collected c = {};
		c.ctx.actor = collect;
		c.ctx.pos = f->pos;
		c.stop_after = 7;
		ASSERT_EQ(ext4_readdir(f, &c.ctx), 0);
		f->pos = c.ctx.pos;
		all.insert(all.end(), c.names.begin(), c.names.end());
		if (c.names.empty())
			break;
	}
	EXPECT_EQ(f->pos, s64(EXT4_HTREE_EOF_32BIT));
	ASSERT_EQ(all.size(), 602u);
	EXPECT_EQ(all[0].first, ".");
	EXPECT_EQ(all[0].second, 0);
	EXPECT_EQ(all[1].first, "..");
	EXPECT_EQ(all[1].second, 1);
	for (size_t k = 1; k < all.size(); k++)
		EXPECT_LE(all[k - 1].second, all[k].second);
	/* 64-bit positions on request: the minor hash in the low word, the other end. */
	f->mode |= FM_HASH_64BIT;
	EXPECT_EQ(ext4_dir_seek(f, 0, SEEK_SET), 0);
	collected c = {};
	c.ctx.actor = collect;
	c.stop_after = 1000;
	ASSERT_EQ(ext4_readdir(f, &c.ctx), 0);
	EXPECT_EQ(c.names.size(), 602u);
	EXPECT_EQ(c.ctx.pos, EXT4_HTREE_EOF_64BIT);
	bool wide = false;
	for (const auto &n : c.names)
		wide = wide || n.second > 0xFFFFFFFFll;
	EXPECT_TRUE(wide);
	close_big(f);
}

TEST_F(Ext4Volume, AttributeInodeValuesAndTheSignedNameHash)
{
	load("plain");
	u64 at = inode_offset(img, "/ea");
	ASSERT_NE(at, 0u);
	/* The in-inode entry of "caf\xe9": its hash recomputed with signed name bytes. */
	u8 *raw = d.image.data() + at;
	u32 extra = get_unaligned_le16(raw + 128);
	u8 *e = raw + 128 + extra + 4;
	while (get_unaligned_le32(e) && !(e[0] == 4 && !memcmp(e + 16, "caf\xe9", 4)))
		e += (e[0] + 16 + 3) & ~3u;
	ASSERT_NE(get_unaligned_le32(e), 0u) << "no entry";
	ASSERT_NE(get_unaligned_le32(e + 4), 0u) << "not in an attribute inode";
	u32 unsigned_hash = get_unaligned_le32(e + 12);
	std::string value(10240, 'v');
	ASSERT_EQ(mount_volume(), 0);
	inode *i = at_inode("a/ea");
	ASSERT_NE(i, nullptr);
	le32 word = cpu_to_le32(crc32c(EXT4_SB(i->sb)->csum_seed, value.data(), value.size()));
	ASSERT_EQ(ext4_xattr_entry_hash("caf\xe9", 4, &word, 1, false), unsigned_hash);
	u32 signed_hash = ext4_xattr_entry_hash("caf\xe9", 4, &word, 1, true);
	ASSERT_NE(signed_hash, unsigned_hash);
	static char buf[10240];
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "caf\xe9", buf, sizeof(buf)), 10240);
	EXPECT_EQ(memcmp(buf, value.data(), value.size()), 0);
	EXPECT_EQ(ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "caf\xe9", buf, 10239), -ERANGE);
	iput(i);
	ASSERT_EQ(umount("a"), 0);
	mounted = false;
	task_work_run_pending();
	host_rcu_quiescent();
	/* The entry written by a system that hashed names signed: accepted, warned once. */
	struct row {
		u32 hash;
		int result;
		const char *message;
		bool once;
	} rows[] = {{signed_hash, 10240, "ext4: filesystem with signed xattr name hash", true},
		    {signed_hash ^ 1, -EUCLEAN, "EA inode hash validation failed", false}};
	for (const row &r : rows) {
		load("plain");
		raw = d.image.data() + at;
		e = raw + 128 + extra + 4;
		while (!(e[0] == 4 && !memcmp(e + 16, "caf\xe9", 4)))
			e += (e[0] + 16 + 3) & ~3u;
		put_unaligned_le32(r.hash, e + 12);
		ASSERT_EQ(mount_volume(), 0);
		i = at_inode("a/ea");
		ASSERT_NE(i, nullptr);
		printk_capture cap;
		for (int round = 0; round < 2; round++)
			EXPECT_EQ(
			    ext4_xattr_get(i, EXT4_XATTR_INDEX_USER, "caf\xe9", buf, sizeof(buf)),
			    r.result);
		std::string text = cap.text();
		size_t first = text.find(r.message);
		EXPECT_NE(first, std::string::npos) << text;
		if (r.once)
			EXPECT_EQ(text.find(r.message, first + 1), std::string::npos) << text;
		iput(i);
		ASSERT_EQ(umount("a"), 0);
		mounted = false;
		task_work_run_pending();
		host_rcu_quiescent();
	}
}

TEST_F(Ext4Volume, ACollisionChainSplitAcrossCalls)
{
	load("plain");
	ASSERT_EQ(mount_volume(), 0);
	path p;
	ASSERT_EQ(lookup("a/big", &p), 0);
	file *f = dentry_open(&p, 0, current_cred());
	ASSERT_FALSE(is_error_or_null(f));
	inode *dir = f->f_inode;
	/* A tree as a fill leaves it: "one", then "two" and "three" sharing one hash pair. */
	auto *r = static_cast<ext4_dir_reader *>(f->private_data);
	ASSERT_NE(r, nullptr);
	struct {
		const char *name;
		u32 hash;
	} names[] = {{"one", 0x100}, {"two", 0x200}, {"three", 0x200}, {"four", 0x300}};
	for (const auto &n : names) {
		alignas(4) char raw[sizeof(ext4_disk_dirent)] = {};
		auto *de = reinterpret_cast<ext4_disk_dirent *>(raw);
		de->inode = cpu_to_le32(12);
		de->name_len = u8(strlen(n.name));
		ASSERT_EQ(ext4_dir_tree_insert(r, n.hash, 0, de, n.name, de->name_len), 0);
	}
	r->current_node = rb_first(&r->root);
	r->cookie = dir->version;
	r->initialised = true;
	r->next_hash = ~0u;
	r->curr_hash = 0x100;
	/* The buffer fills after "two": "three" comes first in the next call. */
	collected first = {};
	first.ctx.actor = collect;
	first.stop_after = 2;
	ASSERT_EQ(ext4_readdir(f, &first.ctx), 0);
	ASSERT_EQ(first.names.size(), 2u);
	EXPECT_EQ(first.names[0].first, "one");
	EXPECT_EQ(first.names[1].first, "two");
	EXPECT_EQ(first.ctx.pos, s64(0x200 >> 1));
	collected second = {};
	second.ctx.actor = collect;
	second.ctx.pos = first.ctx.pos;
	second.stop_after = 10;
	ASSERT_EQ(ext4_readdir(f, &second.ctx), 0);
	ASSERT_EQ(second.names.size(), 2u);
	EXPECT_EQ(second.names[0].first, "three");
	EXPECT_EQ(second.names[0].second, s64(0x200 >> 1));
	EXPECT_EQ(second.names[1].first, "four");
	EXPECT_EQ(second.ctx.pos, s64(EXT4_HTREE_EOF_32BIT));
	fput(f);
	path_put(&p);
}

/* ---- The allocator's buddy cache ---- */

TEST_F(Ext4Volume, BuddiesLoadFromTheOnDiskBitmapIntoTheBuddyCache)
{
	load("csum");
	ASSERT_EQ(mount_volume(), 0);
	super_block *sb = at("a")->sb;
	ext4_fs_info *s = EXT4_SB(sb);
	ASSERT_NE(s->buddy_cache, nullptr);
	EXPECT_EQ(s->buddy_cache->ino, 1u);
	ext4_group_state *grp = ext4_group_state_lookup(sb, 0);
	ASSERT_NE(grp, nullptr);
	ext4_disk_group_desc *d = ext4_get_group_desc(sb, 0, nullptr);
	EXPECT_EQ(grp->bb_free, s32(ext4_free_group_clusters(s, d)));
	EXPECT_TRUE(test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state));

	ext4_buddy_handle e4b;
	ASSERT_EQ(ext4_mb_load_buddy_nofs(sb, 0, &e4b), 0);
	EXPECT_FALSE(test_bit(EXT4_GROUP_NEED_INIT_BIT, &grp->bb_state));
	EXPECT_FALSE(test_bit(EXT4_GROUP_BBITMAP_CORRUPT_BIT, &grp->bb_state));
	/* The allocator bitmap is the on-disk one; the record agrees with the descriptor. */
	EXPECT_EQ(memcmp(e4b.bd_bitmap, block(ext4_block_bitmap(s, d)), 4096), 0);
	EXPECT_EQ(grp->bb_free, s32(ext4_free_group_clusters(s, d)));
	s64 counted = 0;
	for (int k = 0; k < 14; k++)
		counted += s64(grp->bb_counters[k]) << k;
	EXPECT_EQ(counted, grp->bb_free);
	EXPECT_GE(grp->bb_largest_free_order, 0);
	/* The buddy equals a generation from the same bitmap. */
	ext4_group_state fresh = *grp;
	fresh.bb_fragments = 0;
	memset(fresh.bb_counters, 0, sizeof(fresh.bb_counters));
	std::vector<u8> buddy(4096, 0xFF);
	ext4_mb_generate_buddy(sb, buddy.data(), e4b.bd_bitmap, 0, &fresh);
	EXPECT_EQ(memcmp(buddy.data(), e4b.bd_buddy, 4096), 0);
	EXPECT_EQ(fresh.bb_fragments, grp->bb_fragments);
	/* 4 KiB blocks: bitmap and buddy in two folios, found again in the cache. */
	EXPECT_NE(e4b.bd_bitmap_folio, e4b.bd_buddy_folio);
	ext4_buddy_handle again;
	ASSERT_EQ(ext4_mb_load_buddy_nofs(sb, 0, &again), 0);
	EXPECT_EQ(again.bd_bitmap_folio, e4b.bd_bitmap_folio);
	EXPECT_EQ(again.bd_buddy, e4b.bd_buddy);
	ext4_mb_release_buddy(&again);
	ext4_mb_release_buddy(&e4b);
	EXPECT_EQ(ext4_mb_load_buddy_nofs(sb, 5, &e4b), -EUCLEAN) << "no such group";
}

/* ---- The journal at mount ---- */

/*
 * A volume that needs no recovery has its journal wiped at mount, after a
 * scan that reads the fast-commit area too: a commit there whose tail fails
 * its checksum ends the mount with -EBADMSG, and the range the scan noted
 * before the tail is given back with the rest.
 */
TEST_F(Ext4Volume, AFailedWipeOfTheJournalGivesBackWhatItsScanNoted)
{
	load("fast-commit");
	auto *js = reinterpret_cast<jbd2_disk_super *>(block(physical_block(img, "<8>", 0)));
	u32 maxlen = be32_to_cpu(js->maxlen), fc_blocks = be32_to_cpu(js->fc_blocks);
	u32 tid = be32_to_cpu(js->sequence);
	ASSERT_GT(fc_blocks, 0u);
	js->start = js->first; /* a log left behind (an empty block: nothing in it) */
	js->incompat = cpu_to_be32(be32_to_cpu(js->incompat) | JBD2_INCOMPAT_FAST_COMMIT);
	/* The fast-commit area's first block: a head, one range, a tail of a wrong checksum. */
	u8 *fc = block(physical_block(img, "<8>", maxlen - fc_blocks + 1));
	memset(fc, 0, 4096);
	auto tag = [&](u32 at, u16 t, u16 len) {
		put_unaligned_le16(t, fc + at);
		put_unaligned_le16(len, fc + at + 2);
		return fc + at + 4;
	};
	put_unaligned_le32(tid, tag(0, EXT4_FC_TAG_HEAD, 8) + 4);
	u8 *range = tag(12, EXT4_FC_TAG_ADD_RANGE, 16);
	put_unaligned_le32(12, range);        /* inode */
	put_unaligned_le16(1, range + 8);     /* one block */
	put_unaligned_le32(2000, range + 12); /* at block 2000 */
	put_unaligned_le32(tid, tag(32, EXT4_FC_TAG_TAIL, 8));
	std::vector<u8> patched = d.image;

	/* Twice: the first mount may set up what any mount keeps. */
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		d.image = patched;
		buffer_lru_invalidate_all();
		truncate_inode_pages(d.mapping(), 0);
		size_t blocks = host_kmalloc_in_use();
		printk_capture cap;
		EXPECT_EQ(mount_volume(), -EBADMSG);
		task_work_run_pending();
		host_rcu_quiescent();
		EXPECT_NE(cap.text().find("JBD2: error -74 scanning journal"), std::string::npos)
		    << cap.text();
		if (round)
			EXPECT_EQ(host_kmalloc_in_use(), blocks);
	}
}

} // namespace
