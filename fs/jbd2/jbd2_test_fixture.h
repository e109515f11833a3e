/*
 * Host-test fixture of the journal: bio-based disks over sparse images in
 * memory (a volatile write cache and forced unit access announced, so that
 * flush flags reach the driver) that record every request in one shared
 * order and can hold completions back until the test task sleeps; the
 * builders of journal super blocks and of hand-made logs, with their own
 * CRC-32C and CRC-32 (most significant bit first); and a journal on one
 * disk for a file system on another, loaded without its commit thread so
 * that the test commits itself.
 */
#pragma once

#include "../buffer_test_fixture.h"
#include "../proc/internal.h"
#include "../../lib/printk_capture.h"
#include "jbd2_internal.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asm/current.h>
#include <norva/jbd2.h>
#include <norva/proc_fs.h>
#include <norva/rcupdate.h>

/* A request as a disk saw it. */
struct disk_io {
	int disk;
	u64 sector;
	u32 bytes;
	u32 op;
};

struct journal_disk {
	static inline std::vector<disk_io> log; /* every disk's requests, in order */
	int id = 0;
	std::map<u64, std::vector<u8>> chunks; /* 4096-byte chunks written so far */
	u64 bytes = 0;
	gendisk *disk = nullptr;
	/* Completions held back run when the test task next sleeps. */
	bool defer = false;
	std::vector<bio *> held;
	struct release_record {
		rcu_callback head;
		journal_disk *disk;
	} release = {};
	bool release_queued = false;
	unsigned completed = 0;
	u64 bad_sector = ~u64(0); /* a write covering it ends with an I/O error */

	static void copy(journal_disk *d, u64 pos, u8 *mem, u32 len, bool writing)
	{
		while (len) {
			u64 chunk = pos / 4096;
			u32 at = u32(pos % 4096), n = min(len, 4096 - at);
			auto it = d->chunks.find(chunk);
			if (writing) {
				if (it == d->chunks.end())
					it = d->chunks.emplace(chunk, std::vector<u8>(4096, 0))
						 .first;
				memcpy(it->second.data() + at, mem, n);
			} else if (it == d->chunks.end()) {
				memset(mem, 0, n);
			} else {
				memcpy(mem, it->second.data() + at, n);
			}
			pos += n;
			mem += n;
			len -= n;
		}
	}
	static void finish(rcu_callback *head)
	{
		journal_disk *d = reinterpret_cast<release_record *>(head)->disk;
		d->release_queued = false;
		std::vector<bio *> now;
		now.swap(d->held);
		for (bio *b : now) {
			d->completed++;
			bio_endio(b);
		}
	}
	static void submit(bio *b)
	{
		auto *d = static_cast<journal_disk *>(b->device->disk->private_data);
		u64 sector = b->pos.sector + b->device->start_sector;
		u32 len = b->pos.bytes_left;
		log.push_back({d->id, sector, len, b->op_flags});
		u32 op = b->op_flags & IO_OP_MASK;
		if (op == IO_OP_WRITE && d->bad_sector >= sector &&
		    d->bad_sector < sector + (len >> 9)) {
			b->status = BLK_STATUS_IOERR;
			len = 0;
		}
		if (op == IO_OP_WRITE || op == IO_OP_READ) {
			u64 pos = sector << 9;
			u32 skip = b->pos.seg_done;
			for (unsigned i = b->pos.seg_index; len; i++, skip = 0) {
				const bio_segment &s = b->segments[i];
				u32 n = min(s.len - skip, len);
				auto *mem =
				    static_cast<u8 *>(page_address(s.page)) + s.offset + skip;
				copy(d, pos, mem, n, op == IO_OP_WRITE);
				pos += n;
				len -= n;
			}
		}
		if (!d->defer) {
			d->completed++;
			bio_endio(b);
			return;
		}
		d->held.push_back(b);
		if (!d->release_queued) {
			d->release_queued = true;
			d->release.disk = d;
			call_rcu(&d->release.head, finish);
		}
	}
	static constexpr disk_operations ops = {.submit_bio = submit};

	void make(const char *name, u64 size, unsigned bits)
	{
		buffer_disk::start_once();
		bytes = size;
		queue_limits lim = {};
		lim.logical_block_size = 512;
		lim.features = QFEAT_WRITE_CACHE | QFEAT_FUA;
		disk = __blk_alloc_disk(&lim, -1);
		ASSERT_FALSE(is_error_or_null(disk));
		strcpy(disk->disk_name, name);
		disk->major = 8;
		static int minor;
		disk->first_minor = minor;
		minor += 16;
		disk->minors = 16;
		disk->ops = &ops;
		disk->private_data = this;
		set_capacity(disk, size >> 9);
		ASSERT_EQ(block_class_register(), 0);
		ASSERT_EQ(device_add_disk(nullptr, disk, nullptr), 0);
		/* The partition scan's buffers are of the old block size: they go first. */
		bdev_invalidate_cache(whole());
		bdev_set_blocksize_bits(whole(), bits);
	}
	blk_device *whole() const { return disk->whole; }
	/* Reads or writes image bytes directly (around any cache). */
	void read(u64 pos, void *out, u32 len)
	{
		copy(this, pos, static_cast<u8 *>(out), len, false);
	}
	void write(u64 pos, const void *in, u32 len)
	{
		copy(this, pos, static_cast<u8 *>(const_cast<void *>(in)), len, true);
	}
	std::vector<u8> block(u64 nr, u32 bs)
	{
		std::vector<u8> b(bs);
		read(nr * bs, b.data(), bs);
		return b;
	}
	~journal_disk()
	{
		if (!disk)
			return;
		buffer_lru_invalidate_all();
		truncate_inode_pages(whole()->bd_inode->mapping, 0);
		del_gendisk(disk);
		put_disk(disk);
	}
};

/* Checksums computed apart from the kernel's. */
inline u32 test_crc32c(u32 crc, const void *data, size_t len)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
	}
	return crc;
}
inline u32 test_crc32_be(u32 crc, const void *data, size_t len)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (size_t i = 0; i < len; i++) {
		crc ^= u32(p[i]) << 24;
		for (int k = 0; k < 8; k++)
			crc = (crc << 1) ^ (0x04C11DB7u & (0u - (crc >> 31)));
	}
	return crc;
}

inline void put_be32(std::vector<u8> &b, size_t at, u32 v)
{
	put_unaligned_be32(v, b.data() + at);
}
inline u32 get_be32(const std::vector<u8> &b, size_t at)
{
	return get_unaligned_be32(b.data() + at);
}

/* What a journal super block is made of. */
struct super_layout {
	u32 block_type = JBD2_BLOCK_SUPER_V2;
	u32 maxlen = 1024;
	u32 first = 1;
	u32 sequence = 1;
	u32 start = 0;
	u32 compat = 0, incompat = 0, ro_compat = 0;
	u8 checksum_type = 0;
	u32 fc_blocks = 0;
	bool bad_checksum = false;
};

inline u32 test_seed(const u8 *uuid)
{
	return test_crc32c(0xFFFFFFFFu, uuid, 16);
}

/* The uuid every test journal carries. */
inline const u8 *test_uuid()
{
	static const u8 uuid[16] = {0x10, 0x70, 0xde, 0xad, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	return uuid;
}

inline bool layout_csum(const super_layout &s)
{
	return s.block_type == JBD2_BLOCK_SUPER_V2 &&
	       (s.incompat & (JBD2_INCOMPAT_CSUM_V2 | JBD2_INCOMPAT_CSUM_V3));
}

inline std::vector<u8> super_block(const super_layout &s, u32 bs)
{
	std::vector<u8> b(bs, 0);
	put_be32(b, 0, JBD2_DISK_MAGIC);
	put_be32(b, 4, s.block_type);
	put_be32(b, 12, bs);
	put_be32(b, 16, s.maxlen);
	put_be32(b, 20, s.first);
	put_be32(b, 24, s.sequence);
	put_be32(b, 28, s.start);
	put_be32(b, 36, s.compat);
	put_be32(b, 40, s.incompat);
	put_be32(b, 44, s.ro_compat);
	memcpy(b.data() + 48, test_uuid(), 16);
	put_be32(b, 64, 1);
	b[80] = s.checksum_type;
	put_be32(b, 84, s.fc_blocks);
	if (layout_csum(s)) {
		u32 crc = test_crc32c(0xFFFFFFFFu, b.data(), 1024);
		put_be32(b, 252, s.bad_checksum ? crc ^ 1 : crc);
	}
	return b;
}

/* A log written by hand: descriptor, logged, revoke and commit blocks. */
struct log_writer {
	journal_disk &disk;
	u64 jstart; /* device block of journal block 0 */
	u32 bs;
	super_layout layout;
	u32 at; /* the next journal block */
	std::vector<std::vector<u8>> pending;
	u32 crc_v1 = 0xFFFFFFFFu;
	u32 seed;

	log_writer(journal_disk &d, u64 start, u32 block_size, const super_layout &s)
	    : disk(d), jstart(start), bs(block_size), layout(s), at(s.start),
	      seed(test_seed(test_uuid()))
	{
	}
	bool v3() const { return layout.incompat & JBD2_INCOMPAT_CSUM_V3; }
	bool v2() const { return layout.incompat & JBD2_INCOMPAT_CSUM_V2; }
	bool bits64() const { return layout.incompat & JBD2_INCOMPAT_64BIT; }
	bool v1() const { return layout.compat & JBD2_COMPAT_CSUM_V1; }
	u32 tail() const { return (v2() || v3()) ? 4 : 0; }
	u32 tag_bytes() const
	{
		if (v3())
			return 16;
		return 8 + (v2() ? 2 : 0) + (bits64() ? 4 : 0);
	}
	u32 wrap(u32 b) const
	{
		return b >= layout.maxlen ? layout.first + (b - layout.maxlen) : b;
	}
	void put(const std::vector<u8> &b)
	{
		disk.write((jstart + at) * bs, b.data(), bs);
		at = wrap(at + 1);
	}
	std::vector<u8> header(u32 type, u32 tid) const
	{
		std::vector<u8> b(bs, 0);
		put_be32(b, 0, JBD2_DISK_MAGIC);
		put_be32(b, 4, type);
		put_be32(b, 8, tid);
		return b;
	}
	void tail_set(std::vector<u8> &b) const
	{
		if (!tail())
			return;
		put_be32(b, bs - 4, 0);
		put_be32(b, bs - 4, test_crc32c(seed, b.data(), bs));
	}
	/* One descriptor with its blocks: home block numbers and their contents. */
	void descriptor(u32 tid, const std::vector<u64> &homes,
			const std::vector<std::vector<u8>> &data)
	{
		std::vector<u8> d = header(JBD2_BLOCK_DESCRIPTOR, tid);
		size_t p = 12;
		for (size_t i = 0; i < homes.size(); i++) {
			std::vector<u8> copy = data[i];
			u32 flags = i ? JBD2_TAG_SAME_ID : 0;
			if (get_be32(copy, 0) == JBD2_DISK_MAGIC) {
				put_be32(copy, 0, 0);
				flags |= JBD2_TAG_ESCAPED;
			}
			if (i + 1 == homes.size())
				flags |= JBD2_TAG_LAST;
			put_be32(d, p, u32(homes[i]));
			put_unaligned_be16(u16(flags), d.data() + p + 6);
			if (bits64() || v3())
				put_be32(d, p + 8, u32(homes[i] >> 32));
			if (v2() || v3()) {
				be32 seq = cpu_to_be32(tid);
				u32 c = test_crc32c(test_crc32c(seed, &seq, 4), copy.data(), bs);
				if (v3())
					put_be32(d, p + 12, c);
				else
					put_unaligned_be16(u16(c), d.data() + p + 4);
			}
			p += tag_bytes() + (i ? 0 : 16);
			pending.push_back(copy);
		}
		tail_set(d);
		if (v1())
			crc_v1 = test_crc32_be(crc_v1, d.data(), bs);
		put(d);
		for (auto &c : pending) {
			if (v1())
				crc_v1 = test_crc32_be(crc_v1, c.data(), bs);
			put(c);
		}
		pending.clear();
	}
	void revoke(u32 tid, const std::vector<u64> &blocks)
	{
		std::vector<u8> r = header(JBD2_BLOCK_REVOKE, tid);
		u32 rec = bits64() ? 8 : 4;
		u32 p = 16;
		for (u64 b : blocks) {
			if (rec == 8)
				put_unaligned_be64(b, r.data() + p);
			else
				put_be32(r, p, u32(b));
			p += rec;
		}
		put_be32(r, 12, p);
		tail_set(r);
		put(r);
	}
	/* The commit block; corrupt flips its checksum, torn leaves old bytes after its first 64.
	 */
	void commit(u32 tid, u64 seconds, bool corrupt = false, bool torn = false)
	{
		std::vector<u8> c = header(JBD2_BLOCK_COMMIT, tid);
		put_unaligned_be64(seconds, c.data() + 48);
		if (v1()) {
			c[12] = JBD2_SUM_CRC32;
			c[13] = 4;
			put_be32(c, 16, corrupt ? crc_v1 ^ 1 : crc_v1);
		} else if (v2() || v3()) {
			u32 crc = test_crc32c(seed, c.data(), bs);
			put_be32(c, 16, corrupt ? crc ^ 1 : crc);
		}
		if (torn)
			for (u32 i = 64; i < bs; i++)
				c[i] = u8(0x5a ^ i);
		put(c);
		crc_v1 = 0xFFFFFFFFu;
	}
};

/* A journal on its own disk (journal block n at device block n) for a file system on another. */
struct JournalTest : ::testing::Test {
	journal_disk jdisk, fsdisk;
	jbd2_journal *j = nullptr;
	u32 bs = 1024;
	std::vector<jbd2_journal_handle *> open_handles;

	static void SetUpTestSuite()
	{
		static bool once;
		if (once)
			return;
		once = true;
		buffer_disk::start_once();
		proc_entry_caches_init();
		(void)proc_mkdir("fs", nullptr);
		ASSERT_EQ(jbd2_component_init(), 0);
	}
	void disks(u32 block_size, u32 journal_blocks, u64 fs_bytes = 4 << 20)
	{
		bs = block_size;
		unsigned bits = unsigned(__builtin_ctz(bs));
		jdisk.id = 0;
		fsdisk.id = 1;
		jdisk.make("jd", u64(journal_blocks) * bs, bits);
		fsdisk.make("fd", fs_bytes, bits);
		journal_disk::log.clear();
	}
	void format(const super_layout &s) { jdisk.write(0, super_block(s, bs).data(), bs); }
	/* Destroys the journal and starts again on new, empty disks (for tables of cases). */
	void reset()
	{
		if (j)
			(void)jbd2_destroy(j);
		j = nullptr;
		jdisk.~journal_disk();
		new (&jdisk) journal_disk();
		fsdisk.~journal_disk();
		new (&fsdisk) journal_disk();
	}
	/* Forgets what the disks' page caches hold (for images changed behind them). */
	void drop_caches()
	{
		buffer_lru_invalidate_all();
		truncate_inode_pages(jdisk.whole()->bd_inode->mapping, 0);
		truncate_inode_pages(fsdisk.whole()->bd_inode->mapping, 0);
	}
	/* Creates the journal over the formatted disk: the journal or the error. */
	long create(u32 len)
	{
		jbd2_journal *r = jbd2_create_on_device(jdisk.whole(), fsdisk.whole(), 0, len, bs);
		if (is_error_ptr(r))
			return ptr_error(r);
		j = r;
		return 0;
	}
	/* Disks, super block, creation and load: a ready journal. */
	void ready(const super_layout &s, u32 block_size = 1024)
	{
		disks(block_size, s.maxlen);
		format(s);
		ASSERT_EQ(create(s.maxlen), 0);
		ASSERT_EQ(jbd2_load_log(j), 0);
	}
	buffer_head *fs_block(u64 nr)
	{
		buffer_head *bh = __bread(fsdisk.whole(), nr, bs);
		EXPECT_NE(bh, nullptr);
		return bh;
	}
	/* Write access, a new byte pattern and the dirty mark in handle h. */
	void rewrite(jbd2_journal_handle *h, u64 nr, u8 byte)
	{
		buffer_head *bh = fs_block(nr);
		ASSERT_EQ(jbd2_buffer_get_write_access(h, bh), 0);
		memset(bh->b_addr, byte, bs);
		ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
		__brelse(bh);
	}
	jbd2_journal_handle *start(int blocks, int revokes = 0)
	{
		jbd2_journal_handle *h = jbd2_handle_start(j, blocks, 0, revokes, GFP_NOFS, 0, 0);
		EXPECT_FALSE(is_error_ptr(h));
		return h;
	}
	/* Commits the running transaction in the test task, as the commit thread would. */
	void commit()
	{
		ASSERT_NE(j->running, nullptr);
		spin_lock(&j->state_lock);
		j->commit_request = j->running->id;
		spin_unlock(&j->state_lock);
		jbd2_commit_transaction(j);
	}
	/* The journal blocks whose header has this type and sequence. */
	std::vector<u32> log_blocks(u32 type, u32 tid, u32 maxlen)
	{
		std::vector<u32> found;
		for (u32 b = 1; b < maxlen; b++) {
			std::vector<u8> blk = jdisk.block(b, bs);
			if (get_be32(blk, 0) == JBD2_DISK_MAGIC && get_be32(blk, 4) == type &&
			    get_be32(blk, 8) == tid)
				found.push_back(b);
		}
		return found;
	}
	/* Code run by the commit at its ordered-data steps (write: step 10, wait: step 14). */
	static inline std::function<void()> on_data_write, on_data_wait;
	static int data_write(jbd2_inode *)
	{
		if (on_data_write)
			on_data_write();
		return 0;
	}
	static int data_wait(jbd2_inode *)
	{
		if (on_data_wait)
			on_data_wait();
		return 0;
	}
	/* An inode of ordered data whose callbacks are the hooks above. */
	jbd2_inode ordered = {};
	void ordered_hooks()
	{
		jbd2_inode_init(&ordered, nullptr);
		j->submit_inode_data = data_write;
		j->finish_inode_data = data_wait;
	}
	void TearDown() override
	{
		on_data_write = nullptr;
		on_data_wait = nullptr;
		if (j)
			(void)jbd2_destroy(j);
		j = nullptr;
		host_rcu_quiescent();
	}
};
