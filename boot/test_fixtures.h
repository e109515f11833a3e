/*
 * Small fixtures for the wrapper's unit tests: flattened trees built with
 * libfdt, gzip members built with zlib's deflate (with any header flags and
 * a trailer that can be falsified), and minimal PowerPC ELF images.
 */
#ifndef BOOT_TEST_FIXTURES_H
#define BOOT_TEST_FIXTURES_H

#include <libfdt.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootwrap.h"

using bytes = std::vector<u8>;

/* A flattened tree under construction, in a buffer with room to grow. */
class tree_builder
{
public:
	explicit tree_builder(size_t room = 8192) : buf_(room)
	{
		fdt_create_empty_tree(buf_.data(), (int)room);
	}
	void *fdt() { return buf_.data(); }
	int node(const char *path)
	{
		int off = fdt_path_offset(fdt(), path);
		if (off >= 0)
			return off;
		std::string p(path);
		size_t slash = p.rfind('/');
		int parent = slash == 0 ? 0 : node(p.substr(0, slash).c_str());
		return fdt_add_subnode(fdt(), parent, p.substr(slash + 1).c_str());
	}
	tree_builder &prop(const char *path, const char *name, const void *val, int len)
	{
		fdt_setprop(fdt(), node(path), name, val, len);
		return *this;
	}
	tree_builder &str(const char *path, const char *name, const char *val)
	{
		return prop(path, name, val, (int)strlen(val) + 1);
	}
	tree_builder &cells(const char *path, const char *name, std::vector<u32> vals)
	{
		bytes b(vals.size() * 4);
		for (size_t i = 0; i < vals.size(); i++)
			put_be32(&b[i * 4], vals[i]);
		return prop(path, name, b.data(), (int)b.size());
	}
	tree_builder &reserve(u64 addr, u64 size)
	{
		fdt_add_mem_rsv(fdt(), addr, size);
		return *this;
	}
	/* The packed tree. */
	bytes packed()
	{
		fdt_pack(fdt());
		return bytes(buf_.begin(), buf_.begin() + fdt_totalsize(fdt()));
	}

private:
	bytes buf_;
};

/* A typical console tree: MEM1, frame buffer, MEM2; /chosen; the EXI node. */
inline tree_builder console_tree(const char *bootargs = "console args")
{
	tree_builder t;
	t.str("/", "model", "test-tree")
	    .cells("/memory", "reg",
		   {0x00000000, 0x01698000, 0x01698000, 0x00168000, 0x10000000, 0x04000000})
	    .str("/chosen", "bootargs", bootargs)
	    .str("/exi", "compatible", "nintendo,flipper-exi")
	    .cells("/exi", "virtual-reg", {0x0d006800});
	return t;
}

inline voidpf fixture_alloc(voidpf, uInt n, uInt size)
{
	return calloc(n, size);
}
inline void fixture_free(voidpf, voidpf p)
{
	free(p);
}

struct gzip_options {
	u8 flags = 0;
	std::string name, comment;
	bytes extra;
	bool trailer = true;
	u32 crc_xor = 0;    /* falsifies the trailer's CRC-32 */
	u32 length_add = 0; /* falsifies its length */
};

/* Raw deflate data of the input. */
inline bytes deflate_raw(const bytes &in)
{
	z_stream s{};
	s.zalloc = fixture_alloc;
	s.zfree = fixture_free;
	deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
	bytes out(deflateBound(&s, (uLong)in.size()) + 16);
	s.next_in = const_cast<u8 *>(in.data());
	s.avail_in = (uInt)in.size();
	s.next_out = out.data();
	s.avail_out = (uInt)out.size();
	deflate(&s, Z_FINISH);
	out.resize(s.total_out);
	deflateEnd(&s);
	return out;
}

inline void put_le32(bytes &b, u32 v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((u8)(v >> (8 * i)));
}

/* One gzip member holding data. */
inline bytes gzip(const bytes &data, const gzip_options &o = {})
{
	bytes g = {0x1f, 0x8b, 0x08, o.flags, 0, 0, 0, 0, 0, 3};
	if (o.flags & 0x04) {
		g.push_back((u8)o.extra.size());
		g.push_back((u8)(o.extra.size() >> 8));
		g.insert(g.end(), o.extra.begin(), o.extra.end());
	}
	if (o.flags & 0x08)
		g.insert(g.end(), o.name.c_str(), o.name.c_str() + o.name.size() + 1);
	if (o.flags & 0x10)
		g.insert(g.end(), o.comment.c_str(), o.comment.c_str() + o.comment.size() + 1);
	if (o.flags & 0x02) {
		g.push_back(0x12);
		g.push_back(0x34);
	}
	bytes d = deflate_raw(data);
	g.insert(g.end(), d.begin(), d.end());
	if (o.trailer) {
		put_le32(g, (u32)crc32(0, data.data(), (uInt)data.size()) ^ o.crc_xor);
		put_le32(g, (u32)data.size() + o.length_add);
	}
	return g;
}

/* Bytes that compress, but not to nothing: a simple generator. */
inline bytes pattern(size_t n, u32 seed = 1)
{
	bytes b(n);
	u32 x = seed;
	for (size_t i = 0; i < n; i++) {
		x = x * 1103515245u + 12345u;
		b[i] = (u8)((x >> 16) % 17 + 'a');
	}
	return b;
}

/*
 * A 32-bit big-endian PowerPC executable: header, one program header (a
 * note first when asked), and its loadable segment at offset seg_offset.
 */
inline bytes ppc_elf(const bytes &segment, u32 memsz, u32 seg_offset = 0x100,
		     bool note_first = false)
{
	bytes e(seg_offset + segment.size());
	u8 *h = e.data();
	const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
	memcpy(h, ident, sizeof(ident));
	h[17] = 2;                    /* ET_EXEC */
	h[19] = 20;                   /* EM_PPC */
	put_be32(h + 24, 0xc0000000); /* e_entry: never used */
	put_be32(h + 28, 52);         /* e_phoff */
	h[43] = 32;                   /* e_phentsize */
	h[45] = note_first ? 2 : 1;   /* e_phnum */
	u8 *ph = h + 52;
	if (note_first) {
		put_be32(ph, 4); /* PT_NOTE */
		ph += 32;
	}
	put_be32(ph, 1); /* PT_LOAD */
	put_be32(ph + 4, seg_offset);
	put_be32(ph + 8, 0xc0000000);
	put_be32(ph + 16, (u32)segment.size());
	put_be32(ph + 20, memsz);
	memcpy(h + seg_offset, segment.data(), segment.size());
	return e;
}

#endif
