/*
 * For the volume targets: the input is a packed disk image, unpacked onto
 * a disk of the buffer tests (reads and writes reach an image in memory),
 * which the kernel's own mount code then mounts on "v" through a device
 * node in the namespace of the name tests' task; the whole tree is walked
 * through the file calls a user program makes (getdents64, statx,
 * readlink, the first and last block of each file read, extended
 * attributes listed and read) and the volume unmounted.
 *
 * The packed image (tools/pack-image writes it):
 *	le32	the disk's size in KiB, modulo 64 MiB (rounded up to 4 KiB; 0: 4 KiB)
 *	then runs, to the end of the input:
 *	le32	first 512-byte sector of the run
 *	le16	sectors in the run
 *		their bytes (a short last run keeps what there is)
 * Every sector no run gives is zero; a run past the disk's end is cut.
 *
 * A kernel warning, a request past the disk's end (a file system checks its
 * block numbers itself; for a volume larger than its disk, a request past
 * the volume's own end) or kernel memory an input leaves behind stops the
 * target (the sanitizer's own leak check is left off: these are counted).
 * With VOLUME_LOG set in the environment, each input's kernel messages are
 * printed. The work queues are online: what the file systems queue runs on
 * the target's task when it waits (host_workers.h).
 */
#pragma once

#include "../../fs/buffer_test_fixture.h"
#include "../../fs/codepages/nls_internal.h"
#include "../../fs/fat/fat.h"
#include "../../fs/proc/internal.h"
#include "../../fs/vfs_names_fixture.h"

#include <asm/host_slab.h>
#include <norva/byteorder.h>
#include <norva/clocksource.h>
#include <norva/dev_number.h>
#include <norva/jbd2.h>
#include <norva/mbcache.h>
#include <norva/module_loader.h>
#include <norva/mount_calls.h>
#include <norva/open.h>
#include <norva/panic.h>
#include <norva/printk.h>
#include <norva/proc_fs.h>
#include <norva/readdir.h>
#include <norva/stat.h>
#include <norva/xattr.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "host_workers.h"

constexpr size_t volume_world_max_bytes = 64u << 20;

/*
 * What the kernel printed for the current input, shown when it stops the
 * target, and the faults in it: warnings and requests past the disk's end.
 */
struct volume_log {
	std::string text;
	unsigned faults = 0;
	u64 volume_end = 0; /* in 512-byte sectors, when the volume claims more than the disk */

	static volume_log &get()
	{
		static volume_log *l = new volume_log;
		return *l;
	}
	static void print(int, const char *text, size_t len)
	{
		volume_log &l = get();
		if (l.text.size() < (64u << 10))
			l.text.append(text, len);
		std::string line(text, len);
		/*
		 * A file system checks its block numbers against its volume: the
		 * disk layer has to refuse only what lies inside a volume larger
		 * than the disk.
		 */
		if (line.find("attempt to access beyond end of device") != std::string::npos &&
		    (!l.volume_end || l.past_volume(line)))
			l.faults++;
		if (line.rfind("WARNING: ", 0) == 0)
			l.faults++;
	}
	/* The request of an end-of-device message ends past the volume. */
	bool past_volume(const std::string &line) const
	{
		unsigned long long sector = 0;
		unsigned count = 0;
		size_t at = line.find("sector=");
		if (at == std::string::npos ||
		    sscanf(line.c_str() + at, "sector=%llu, nr_sectors = %u", &sector, &count) != 2)
			return true;
		return sector + count > volume_end;
	}
	void start()
	{
		/* A minute between inputs: each one's rate-limited messages are printed. */
		jiffies_64 += 60 * HZ;
		text.clear();
		faults = 0;
		printk_early_console_set(print);
	}
	void stop() { printk_early_console_set(nullptr); }
};

/* The fixture of the name tests, set up once and never torn down. */
struct volume_names : Names {
	void TestBody() override {}
};

struct volume_world {
	buffer_disk d;
	volume_names names;

	static volume_world &get()
	{
		/* Never destroyed: the hosted layer's own state goes first at exit. */
		static volume_world *w = [] {
			names_fixture_pages = 8192;
			buffer_disk::start_once();
			auto *v = new volume_world;
			v->names.SetUp();
			v->d.make(1u << 20, 9);
			v->d.image.reserve(volume_world_max_bytes); /* no allocation per input */
			if (!v->d.disk || Names::mkdir("v") ||
			    Names::mknod("node", MODE_BLOCK | 0600,
					 dev_encode32(v->d.whole()->devnum)))
				__builtin_trap();
			host_workers_online();
			return v;
		}();
		return *w;
	}

	/* The input's image on the disk, its capacity the image's size; false if unusable. */
	bool load(const u8 *data, size_t size)
	{
		if (size < 4)
			return false;
		u32 kib = get_unaligned_le32(data) % (volume_world_max_bytes >> 10);
		size_t bytes = size_t(kib ? (kib + 3) & ~3u : 4) << 10;
		buffer_lru_invalidate_all();
		truncate_inode_pages(d.mapping(), 0);
		d.image.assign(bytes, 0);
		for (size_t at = 4; at + 6 <= size;) {
			u64 first = u64(get_unaligned_le32(data + at)) << 9;
			size_t len = size_t(get_unaligned_le16(data + at + 4)) << 9;
			at += 6;
			len = min(len, size - at);
			if (first < bytes)
				memcpy(d.image.data() + first, data + at,
				       min<u64>(len, bytes - first));
			at += len;
		}
		set_capacity(d.disk, bytes >> 9);
		bdev_set_blocksize_bits(d.whole(), 9);
		return true;
	}

	/* The volume mounted on "v": 0 or the mount's error. */
	static int mount(const char *type, u32 flags, const char *options)
	{
		static char text[128];
		snprintf(text, sizeof(text), "%s", options);
		path where;
		TRY(Names::lookup("v", &where));
		int err = mount_at_path("node", &where, type, flags, text);
		path_put(&where);
		return err;
	}

	static void unmount()
	{
		if (Names::umount("v"))
			__builtin_trap();
	}
};

extern "C" int ext4_init_fs(void);
extern "C" int blk_ioc_start_up(void);

/* The world with ext4 (and the journal layer, and the /proc/fs it lists its volumes in). */
inline void volume_world_start_ext4()
{
	static bool ready = [] {
		volume_world::get();
		proc_entry_caches_init();
		(void)proc_mkdir("fs", nullptr);
		mb_cache_startup();
		/* The journal's thread gets the priority its mount asks for. */
		return blk_ioc_start_up() == 0 && jbd2_component_init() == 0 && ext4_init_fs() == 0;
	}();
	if (!ready)
		__builtin_trap();
}

/* The world with FAT and the code pages its default options name (no module to load). */
inline void volume_world_start_fat()
{
	static bool ready = [] {
		volume_world::get();
		modprobe_path[0] = '\0';
		return nls_cp437_start() == 0 && nls_latin1_start() == 0 && fat_start() == 0;
	}();
	if (!ready)
		__builtin_trap();
}

/*
 * The walk of a mounted tree, bounded so that a loop of directories ends.
 * Strings reach the calls from buffers of their own, as from user memory:
 * the copies from user space read whole words.
 */
struct volume_walk {
	static constexpr unsigned max_depth = 12, max_entries = 3000;
	unsigned entries = 0;
	alignas(8) char block[4096];
	alignas(8) char list[4096 + 8], value[4096], name[256 + 8], where[4096 + 8];

	const char *at(const std::string &p)
	{
		snprintf(where, sizeof(where), "%s", p.c_str());
		return where;
	}

	void attributes(const std::string &p)
	{
		long n = llistxattr_call(at(p), list, sizeof(list) - 8);
		for (long k = 0; k < n;) {
			size_t len = strnlen(list + k, size_t(n - k));
			if (k + long(len) < n && len < sizeof(name) - 8) {
				memcpy(name, list + k, len + 1);
				(void)lgetxattr_call(at(p), name, value, sizeof(value));
			}
			k += long(len) + 1;
		}
	}

	void file(const std::string &p, u64 size, u32 blksize)
	{
		int fd = int(open_call(at(p), OPEN_F_NOFOLLOW, 0));
		if (fd < 0)
			return;
		u64 last = size && blksize ? (size - 1) / blksize * blksize : 0;
		for (u64 pos : {u64(0), last}) {
			iovec v = {block, sizeof(block)};
			(void)preadv_call(u32(fd), &v, 1, u32(pos), u32(pos >> 32));
		}
		(void)close_call(u32(fd));
	}

	void entry(const std::string &p, unsigned depth)
	{
		alignas(8) u8 st[256];
		if (statx_call(WALK_AT_CWD, at(p), AT_STAT_NOFOLLOW, 0x7ff, st))
			return;
		u32 mode = get_unaligned_be16(st + 28);
		attributes(p);
		switch (mode & MODE_TYPE) {
		case MODE_DIR:
			if (depth < max_depth)
				directory(p, depth + 1);
			break;
		case MODE_LINK:
			(void)readlink_call(at(p), block, sizeof(block));
			break;
		case MODE_REG:
			file(p, get_unaligned_be64(st + 40), get_unaligned_be32(st + 4));
			break;
		}
	}

	void directory(const std::string &p, unsigned depth)
	{
		int fd = int(open_call(at(p), OPEN_F_DIRECTORY, 0));
		if (fd < 0)
			return;
		alignas(8) char names[2048];
		while (entries <= max_entries) {
			long n = getdents64_call(u32(fd), names, sizeof(names));
			if (n <= 0)
				break;
			for (long k = 0; k + 19 < n && entries <= max_entries;) {
				auto *rec = reinterpret_cast<u8 *>(names + k);
				u32 len = get_unaligned_be16(rec + 16);
				if (len < 20 || k + long(len) > n)
					break;
				std::string child(
				    reinterpret_cast<const char *>(rec + 19),
				    strnlen(reinterpret_cast<const char *>(rec + 19), len - 19));
				k += len;
				if (child == "." || child == "..")
					continue;
				entries++;
				entry(p + "/" + child, depth);
			}
		}
		(void)close_call(u32(fd));
	}
};

/*
 * The objects of the caches an input's mount fills, which the unmount (or
 * the refusal) must give back, with the kmalloc blocks.
 */
struct volume_memory {
	static constexpr const char *caches[] = {
	    "buffer_head",      "dentry",         "inode_cache",      "filp",
	    "ext4_inode_cache", "extent_status",  "ext4_system_zone", "mb_cache_entry",
	    "ext4_io_end",      "ext4_free_data", "ext4_fc_range",    "ext4_fc_dentry_update",
	    "fat_inode_cache",  "fat_cache"};
	size_t blocks = host_kmalloc_in_use();
	size_t objects[std::size(caches)];

	volume_memory()
	{
		for (size_t k = 0; k < std::size(caches); k++)
			objects[k] = in_use(caches[k]);
	}
	static size_t in_use(const char *name)
	{
		kmem_cache *c = host_slab_find(name);
		return c ? host_slab_in_use(c) : 0;
	}
	/* What this input left behind, or an empty text. */
	std::string left() const
	{
		std::string text;
		size_t now = host_kmalloc_in_use();
		if (now > blocks)
			text += std::to_string(now - blocks) + " kmalloc blocks; ";
		for (size_t k = 0; k < std::size(caches); k++) {
			size_t n = in_use(caches[k]);
			if (n > objects[k])
				text += std::to_string(n - objects[k]) + " objects of " +
					caches[k] + "; ";
		}
		return text;
	}
};

/*
 * Runs one input: loads it, mounts it with the options, walks the tree
 * (when the mount took it) and unmounts. A file system that mounts a volume
 * larger than its disk as its own records give it names that volume's size
 * in 512-byte sectors (volume_sectors): requests past the disk's end but
 * inside the volume are then the disk layer's to refuse. Messages go to a
 * capture, since refusals are what most inputs give; a warning stops the
 * target.
 */
inline void volume_world_run(const u8 *data, size_t size, const char *type, u32 flags,
			     const char *options,
			     u64 (*volume_sectors)(const std::vector<u8> &image) = nullptr)
{
	volume_world &w = volume_world::get();
	if (!w.load(data, size))
		return;
	volume_log &log = volume_log::get();
	log.start();
	u64 claimed = volume_sectors ? volume_sectors(w.d.image) : 0;
	log.volume_end = claimed > w.d.image.size() / 512 ? claimed : 0;
	volume_memory before;

	int mounted = volume_world::mount(type, flags, options);
	unsigned walked = 0;
	if (!mounted) {
		volume_walk walk;
		walk.directory("v", 0);
		walked = walk.entries;
		volume_world::unmount();
	}
	/* What a refused mount leaves goes as a task's return to user space frees it. */
	task_work_run_pending();
	host_rcu_quiescent();
	buffer_lru_invalidate_all();
	truncate_inode_pages(w.d.mapping(), 0);
	log.stop();
	static const bool show = getenv("VOLUME_LOG");
	if (show)
		fprintf(stderr, "%svolume: mount %d, %u entries walked\n", log.text.c_str(),
			mounted, walked);
	if (log.faults) {
		fprintf(stderr,
			"%s\nthe kernel warned, or read or wrote past the disk, on this input\n",
			log.text.c_str());
		abort();
	}
	std::string left = before.left();
	if (!left.empty()) {
		fprintf(stderr, "%s\nkernel memory leak: %sleft by this input\n", log.text.c_str(),
			left.c_str());
		abort();
	}
}
