/*
 * For the archive tests: a fake file system behind the unpacker's name
 * operations, a newc writer and an LZ4 legacy-frame writer for fixtures.
 *
 * The fake keeps nodes by name; hard links share one node. Creating a
 * name stamps its directory with the current time, as a real file system
 * does, so that a test sees whether the archive's time is put back.
 */
#pragma once

#include "../lib/test_errno.h"

#include <lz4.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <norva/err.h>
#include <norva/errno.h>
#include <norva/fs.h>

#include "initramfs.h"

/* An in-memory file system behind the unpacker's operation table, and writers for the bytes the
   tests feed to it. The table's entries are plain functions without captures, so they all reach
   the same state through ffs(), and a test calls reset() to start from an empty tree. Nodes are
   held by shared pointers: a map entry stands for a name, and an open file keeps its node alive on
   its own. The newc writers return whole, padded entries that are joined with + and closed by a
   trailer, and the LZ4 writer wraps such a string. */
constexpr s64 FAKE_NOW = 999999;

struct fake_node {
	u32 mode = 0, uid = 0, gid = 0, dev = 0;
	s64 atime = FAKE_NOW, mtime = FAKE_NOW;
	std::string data, target;
};

struct fake_archive_fs {
	std::map<std::string, std::shared_ptr<fake_node>> nodes;
	int open_files = 0;
	int interrupted_writes = 0; /* the next writes fail with -EINTR */

	static fake_archive_fs &get()
	{
		static fake_archive_fs fs;
		return fs;
	}
	void reset()
	{
		nodes.clear();
		open_files = 0;
		interrupted_writes = 0;
	}
	fake_node *find(const std::string &name)
	{
		/* The pointer is borrowed: it stays good only while some name or open file still holds the
		   node. */
		auto it = nodes.find(name);
		return it == nodes.end() ? nullptr : it->second.get();
	}
	/* The directory that holds name must exist; it is stamped with "now". */
	int create(const std::string &name, std::shared_ptr<fake_node> n)
	{
		if (nodes.count(name))
			return -EEXIST;
		/* Only the part before the last slash is looked up, so "dev/console" needs a directory
		   node named "dev", while "x" needs none. */
		size_t slash = name.rfind('/');
		if (slash != std::string::npos) {
			fake_node *dir = find(name.substr(0, slash));
			if (!dir || !mode_is_dir(dir->mode))
				return -ENOENT;
			dir->mtime = FAKE_NOW;
		}
		/* For a hard link the pointer passed in already belongs to another name, so both names
		   then show the same data, mode and times. */
		nodes[name] = std::move(n);
		return 0;
	}
	int add(const std::string &name, u32 mode, u32 dev = 0, const std::string &target = "")
	{
		auto n = std::make_shared<fake_node>();
		n->mode = mode;
		n->dev = dev;
		n->target = target;
		return create(name, n);
	}
};

struct fake_open_file {
	/* Keeps the node usable when its name is unlinked while the file is still open. */
	std::shared_ptr<fake_node> node;
};

inline fake_archive_fs &ffs()
{
	return fake_archive_fs::get();
}

inline fake_open_file *fake_of(file *f)
{
	return reinterpret_cast<fake_open_file *>(f);
}

inline constexpr archive_fs_ops fake_archive_ops = {
    .lookup_mode = [](const char *name, u32 *mode) -> int {
	    fake_node *n = ffs().find(name);
	    if (!n)
		    return -ENOENT;
	    *mode = n->mode;
	    return 0;
    },
    .rmdir = [](const char *name) -> int {
	    fake_node *n = ffs().find(name);
	    if (!n || !mode_is_dir(n->mode))
		    return -ENOTDIR;
	    ffs().nodes.erase(name);
	    return 0;
    },
    .unlink = [](const char *name) -> int { return ffs().nodes.erase(name) ? 0 : -ENOENT; },
    .mkdir = [](const char *name, u32 mode) -> int {
	    /* The type bits come from here and only the low twelve bits from the caller, so the node
	       is a directory whatever type mode carries. */
	    return ffs().add(name, MODE_DIR | (mode & 07777));
    },
    .mknod = [](const char *name, u32 mode, u32 dev) -> int { return ffs().add(name, mode, dev); },
    .symlink = [](const char *target, const char *name) -> int {
	    return ffs().add(name, MODE_LINK | 0777, 0, target);
    },
    .link = [](const char *old_name, const char *new_name) -> int {
	    auto it = ffs().nodes.find(old_name);
	    if (it == ffs().nodes.end())
		    return -ENOENT;
	    return ffs().create(new_name, it->second);
    },
    .open_write = [](const char *name, u32 mode, bool truncate) -> file * {
	    auto it = ffs().nodes.find(name);
	    std::shared_ptr<fake_node> n;
	    if (it != ffs().nodes.end()) {
		    /* An existing node keeps its own mode, and its data is dropped only on request;
		       without truncate, a further name of a hard-linked file can be opened with its
		       contents intact. */
		    n = it->second;
		    if (truncate)
			    n->data.clear();
	    } else {
		    n = std::make_shared<fake_node>();
		    n->mode = mode;
		    /* n is copied into the map rather than moved, because the handle below needs it too. */
		    if (int err = ffs().create(name, n))
			    return static_cast<file *>(error_ptr(err));
	    }
	    /* Counted only once the open has succeeded, so a failed open must not be followed by a
	       close. */
	    ffs().open_files++;
	    return reinterpret_cast<file *>(new fake_open_file{n});
    },
    .write = [](file *f, const void *buf, size_t count, loff_t *pos) -> ssize_t {
	    /* An interrupted write changes neither the data nor *pos, so the caller can repeat the
	       same call. */
	    if (ffs().interrupted_writes) {
		    ffs().interrupted_writes--;
		    return -EINTR;
	    }
	    std::string &d = fake_of(f)->node->data;
	    /* The string must grow first, since replace() throws when the position lies past the end.
	       Writing 3 bytes at position 4 of a 4-byte file makes it 7 long; a gap would read as
	       NULs. */
	    if (d.size() < size_t(*pos) + count)
		    d.resize(size_t(*pos) + count);
	    d.replace(size_t(*pos), count, static_cast<const char *>(buf), count);
	    *pos += loff_t(count);
	    return ssize_t(count);
    },
    .truncate = [](file *f, loff_t length) -> int {
	    fake_of(f)->node->data.resize(size_t(length));
	    return 0;
    },
    .file_set_time = [](file *f, s64 seconds) -> int {
	    fake_of(f)->node->atime = fake_of(f)->node->mtime = seconds;
	    return 0;
    },
    .close =
	[](file *f) {
		ffs().open_files--;
		delete fake_of(f);
	},
    .chown = [](const char *name, u32 uid, u32 gid, bool) -> int {
	    fake_node *n = ffs().find(name);
	    if (!n)
		    return -ENOENT;
	    n->uid = uid;
	    n->gid = gid;
	    return 0;
    },
    .chmod = [](const char *name, u32 mode) -> int {
	    fake_node *n = ffs().find(name);
	    if (!n)
		    return -ENOENT;
	    /* Keeps the file type and replaces only the permission bits, so a mode with type bits in
	       it cannot turn a file into something else. */
	    n->mode = (n->mode & MODE_TYPE) | (mode & 07777);
	    return 0;
    },
    .set_time = [](const char *name, s64 seconds, bool) -> int {
	    fake_node *n = ffs().find(name);
	    if (!n)
		    return -ENOENT;
	    n->atime = n->mtime = seconds;
	    return 0;
    },
};

/* One newc entry; the fields a test leaves alone get plain values. */
struct newc_entry {
	std::string name;
	u32 mode = MODE_REG | 0644;
	std::string data;
	u32 ino = 0, nlink = 1, uid = 0, gid = 0, mtime = 0, rmajor = 0, rminor = 0;
	const char *magic = "070701";
	long name_size = -1;   /* the header's name size; -1: the name's with its NUL */
	long checksum = -1;    /* -1: the data's sum */
	bool drop_nul = false; /* the name without its terminating NUL */
};

inline void newc_pad(std::string &out)
{
	/* Pads by the length of the entry so far; as each finished entry is a multiple of 4 long,
	   joined entries stay aligned. */
	while (out.size() % 4)
		out += '\0';
}

inline std::string newc(const newc_entry &e)
{
	/* Entries that leave ino at 0 get distinct numbers from 100 up, clear of the small ones the
	   hard-link tests choose. */
	static u32 next_ino = 100;
	std::string name = e.name;
	if (!e.drop_nul)
		name += '\0';
	/* Summed as unsigned bytes, modulo 2^32: "abc" gives 97 + 98 + 99 = 294. */
	u32 sum = 0;
	for (unsigned char c : e.data)
		sum += c;
	/* The order is that of the newc header: 6 bytes of magic and 13 fields of 8 digits make 110
	   bytes. The name size and checksum can be overridden, which lets a test write a header that
	   contradicts its contents. */
	u32 fields[13] = {e.ino ? e.ino : next_ino++,
			  e.mode,
			  e.uid,
			  e.gid,
			  e.nlink,
			  e.mtime,
			  u32(e.data.size()),
			  0,
			  0,
			  e.rmajor,
			  e.rminor,
			  u32(e.name_size >= 0 ? e.name_size : long(name.size())),
			  u32(e.checksum >= 0 ? e.checksum : sum)};
	std::string out = e.magic;
	char hex[9];
	for (u32 f : fields) {
		snprintf(hex, sizeof(hex), "%08X", f);
		out += hex;
	}
	out += name;
	/* The header counts towards the alignment: 110 + 7 for "bin/sh" with its NUL is 117, padded to
	   120. */
	newc_pad(out);
	out += e.data;
	newc_pad(out);
	return out;
}

inline std::string newc_trailer()
{
	newc_entry t;
	t.name = "TRAILER!!!";
	t.mode = 0;
	return newc(t);
}

/* LZ4 legacy frames of raw, in blocks of at most block bytes. */
inline std::string lz4_legacy(const std::string &raw, size_t block = 8u << 20)
{
	std::string out("\x02\x21\x4c\x18", 4);
	/* The magic is written once and each block is compressed on its own: 250 bytes in blocks of 97
	   give blocks of 97, 97 and 56. An empty input yields the magic alone. */
	for (size_t at = 0; at < raw.size(); at += block) {
		int n = int(std::min(block, raw.size() - at));
		std::string packed(size_t(LZ4_compressBound(n)), '\0');
		int size =
		    LZ4_compress_default(raw.data() + at, packed.data(), n, int(packed.size()));
		/* The compressed size goes out lowest byte first: 300 becomes 2c 01 00 00. */
		for (int i = 0; i < 4; i++)
			out += char(u32(size) >> (8 * i));
		out.append(packed.data(), size_t(size));
	}
	return out;
}
