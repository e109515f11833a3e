/*
 * The ELF loader's checks and layout rules on small images built here,
 * big-endian as the console's files are: program headers, interpreter
 * paths and headers, the position-independent base, segment limits and
 * the order of the auxiliary vector.
 */
#include "../lib/test_errno.h"

#include <norva/binfmts.h>
#include <asm/pgtable.h>

#include "binfmt_elf.h"
#include "exec_test_files.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/err.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/pathname.h>
#include <norva/sched.h>
#include <norva/slab.h>
#include <norva/string.h>

namespace
{

/* A small image: header, program headers, then whatever bytes are appended. */
struct elf_image {
	std::vector<u8> bytes;

	elf_image(u16 type = 2, u16 machine = ELF_MACHINE_PPC) : bytes(sizeof(elf_file_header))
	{
		auto *h = header();
		memcpy(h->ident,
		       "\x7f"
		       "ELF\x01\x02\x01",
		       7);
		h->type = cpu_to_be16(type);
		h->machine = cpu_to_be16(machine);
		h->version = cpu_to_be32(1);
		h->entry = cpu_to_be32(0x10000100);
		h->phoff = cpu_to_be32(sizeof(elf_file_header));
		h->ehsize = cpu_to_be16(sizeof(elf_file_header));
		h->phentsize = cpu_to_be16(sizeof(elf_program_header));
	}
	elf_file_header *header() { return reinterpret_cast<elf_file_header *>(bytes.data()); }
	/* Program headers must all be added before any data. */
	void add(u32 type, u32 vaddr, u32 filesz, u32 memsz, u32 flags, u32 align, u32 offset = 0)
	{
		elf_program_header ph = {cpu_to_be32(type),   cpu_to_be32(offset),
					 cpu_to_be32(vaddr),  cpu_to_be32(vaddr),
					 cpu_to_be32(filesz), cpu_to_be32(memsz),
					 cpu_to_be32(flags),  cpu_to_be32(align)};
		const u8 *p = reinterpret_cast<const u8 *>(&ph);
		bytes.insert(bytes.end(), p, p + sizeof(ph));
		auto *h = header();
		h->phnum = cpu_to_be16(u16(be16_to_cpu(h->phnum) + 1));
	}
	/* Appends data: its offset. */
	u32 append(const std::string &s)
	{
		u32 off = u32(bytes.size());
		bytes.insert(bytes.end(), s.begin(), s.end());
		return off;
	}
	std::string str() const { return std::string(bytes.begin(), bytes.end()); }
};

} // namespace

namespace
{

/* Runs the loader on a request for the file: its result (before any commit). */
int try_load(const std::string &name)
{
	static bool names_ready;
	if (!names_ready) {
		names_ready = true;
		pathname_cache_init();
	}
	fake_exe &e = fake_files[name];
	auto *req = static_cast<exec_request *>(kzalloc(sizeof(exec_request), GFP_KERNEL));
	memcpy(req->head_bytes, e.data.data(), std::min<size_t>(e.data.size(), EXEC_HEAD_BYTES));
	req->load_file = &e.f;
	int ret = elf_binfmt.try_load(req);
	kfree(req);
	return ret;
}

elf_image program_with_interp(const std::string &path_bytes, u32 filesz)
{
	elf_image img;
	img.add(ELF_PT_INTERP, 0, filesz, filesz, ELF_PF_R, 1, 0);
	img.add(ELF_PT_LOAD, 0x10000000, 0x100, 0x100, ELF_PF_R | ELF_PF_X, 0x10000, 0);
	u32 off = img.append(path_bytes);
	/* The first program header's offset field. */
	auto *ph =
	    reinterpret_cast<elf_program_header *>(img.bytes.data() + sizeof(elf_file_header));
	ph->offset = cpu_to_be32(off);
	return img;
}

} // namespace

TEST(ElfHeader, Checks)
{
	struct {
		u16 type, machine;
		int result;
	} rows[] = {{2, 20, 0}, {3, 20, 0}, {1, 20, -ENOEXEC}, {4, 20, -ENOEXEC}, {2, 3, -ENOEXEC}};
	for (auto &r : rows) {
		elf_image img(r.type, r.machine);
		EXPECT_EQ(elf_check_header(img.header()), r.result) << r.type << " " << r.machine;
	}
	elf_image bad;
	bad.header()->ident[1] = 'e';
	EXPECT_EQ(elf_check_header(bad.header()), -ENOEXEC);
}

TEST(ElfHeader, ProgramHeaderTable)
{
	fake_files.clear();
	elf_image img;
	img.add(ELF_PT_LOAD, 0x10000000, 0x10, 0x20, ELF_PF_R, 0x1000, 0);
	fake_exe &f = add_file("/p", img.str());
	elf_segment *segs;
	unsigned n;
	ASSERT_EQ(elf_read_segments(&f.f, img.header(), &segs, &n), 0);
	ASSERT_EQ(n, 1u);
	EXPECT_EQ(segs[0].vaddr, 0x10000000u);
	EXPECT_EQ(segs[0].memsz, 0x20u);
	kfree(segs);

	elf_image wrong = img;
	wrong.header()->phentsize = cpu_to_be16(28);
	EXPECT_EQ(elf_read_segments(&f.f, wrong.header(), &segs, &n), -ENOEXEC);
	elf_image none = img;
	none.header()->phnum = cpu_to_be16(0);
	EXPECT_EQ(elf_read_segments(&f.f, none.header(), &segs, &n), -ENOEXEC);
	elf_image short_read = img;
	short_read.header()->phnum = cpu_to_be16(3); /* the file ends after one */
	EXPECT_EQ(elf_read_segments(&f.f, short_read.header(), &segs, &n), -ENOEXEC);
}

TEST(ElfInterpreter, PathLengths)
{
	struct {
		u32 length; /* including the NUL */
		bool nul;
		int result;
	} rows[] = {
	    {4096, true, 0},     {4097, true, -ENOEXEC}, {2, true, 0},
	    {1, true, -ENOEXEC}, {64, false, -ENOEXEC},
	};
	for (auto &r : rows) {
		fake_files.clear();
		std::string path(r.length, 'l');
		path[0] = '/';
		if (r.nul)
			path[r.length - 1] = '\0';
		elf_image img = program_with_interp(path, r.length);
		fake_exe &f = add_file("/p", img.str());
		elf_segment seg = {ELF_PT_INTERP,
				   u32(img.bytes.size() - path.size()),
				   0,
				   0,
				   r.length,
				   r.length,
				   0,
				   1};
		char *out = nullptr;
		EXPECT_EQ(elf_read_interp_path(&f.f, &seg, &out), r.result) << r.length;
		if (!r.result)
			EXPECT_EQ(strlen(out), r.length - 1);
		kfree(out);
	}
	/* A path the file does not hold completely: a short read. */
	fake_files.clear();
	fake_exe &f = add_file("/p", "/lib");
	elf_segment seg = {ELF_PT_INTERP, 0, 0, 0, 16, 16, 0, 1};
	char *out = nullptr;
	EXPECT_EQ(elf_read_interp_path(&f.f, &seg, &out), -EIO);
}

TEST(ElfInterpreter, WrongInterpretersAreRefusedBeforeTheCommit)
{
	struct {
		const char *what;
		u16 machine;
		bool magic;
		int result;
	} rows[] = {
	    {"other machine", 3, true, -ELIBBAD},
	    {"no magic", ELF_MACHINE_PPC, false, -ELIBBAD},
	};
	for (auto &r : rows) {
		fake_files.clear();
		std::string path = "/lib/ld.so";
		elf_image prog = program_with_interp(path + '\0', u32(path.size() + 1));
		add_file("/p", prog.str());
		elf_image interp(3, r.machine);
		interp.add(ELF_PT_LOAD, 0, 0x100, 0x100, ELF_PF_R | ELF_PF_X, 0x1000, 0);
		if (!r.magic)
			interp.header()->ident[0] = 0;
		add_file(path, interp.str());
		EXPECT_EQ(try_load("/p"), r.result) << r.what;
	}
	fake_files.clear();
	elf_image prog = program_with_interp(std::string("/none") + '\0', 6);
	add_file("/p", prog.str());
	EXPECT_EQ(try_load("/p"), -ENOENT) << "a missing interpreter";
	add_file("/none", "\x7f"
			  "EL");
	EXPECT_EQ(try_load("/p"), -EIO) << "an interpreter shorter than its header";
}

TEST(ElfLayout, PositionIndependentBaseWithAnInterpreter)
{
	struct {
		u32 align;
		u32 random_pages;
		u32 base;
	} rows[] = {
	    {0x1000, 0, 0x400000},     {0x10000, 0, 0x400000},
	    {0x10000, 0x13, 0x410000}, /* randomised, rounded down to the alignment */
	    {0x1000, 0x13, 0x413000},  {0x3000, 0, 0x400000}, /* not a power of two: a page */
	};
	for (auto &r : rows) {
		elf_segment segs[] = {
		    {ELF_PT_LOAD, 0, 0, 0, 0x800, 0x800, ELF_PF_R | ELF_PF_X, r.align},
		    {ELF_PT_LOAD, 0x1000, 0x11000, 0x11000, 0x40, 0x80, ELF_PF_R | ELF_PF_W,
		     0x1000},
		};
		EXPECT_EQ(elf_interp_program_base(segs, 2, r.random_pages), r.base) << r.align;
		EXPECT_EQ(elf_total_mapping_size(segs, 2), 0x11080u);
	}
	elf_segment only_notes[] = {{4, 0, 0, 0, 4, 4, 0, 4}};
	EXPECT_EQ(elf_total_mapping_size(only_notes, 1), 0u);
}

TEST(ElfLayout, SegmentsStayBelowTheUserLimit)
{
	struct {
		u32 vaddr, filesz, memsz;
		bool fits;
	} rows[] = {
	    {0x10000000, 0x100, 0x200, true},
	    {0xafbff000, 0, 0x1000, true}, /* ends exactly at the limit */
	    {0xafbff000, 0, 0x1001, false},
	    {0xafc00000, 0, 0, false},
	    {0x10000000, 0x300, 0x200, false}, /* more file than memory */
	    {0x1000, 0, 0xb0000000, false},
	};
	for (auto &r : rows) {
		elf_segment s = {ELF_PT_LOAD, 0,       r.vaddr,  r.vaddr,
				 r.filesz,    r.memsz, ELF_PF_R, 0x1000};
		EXPECT_EQ(elf_segment_fits(&s), r.fits) << std::hex << r.vaddr << " " << r.memsz;
	}
}

TEST(ElfLayout, TheBreakMovesOnlyAboveSettingOne)
{
	struct {
		bool randomize;
		int setting;
	} fixed[] = {{false, 2}, {true, 1}, {true, 0}, {true, randomize_va_space}};
	for (auto &f : fixed)
		EXPECT_EQ(elf_break_start(0x10021234, f.randomize, f.setting), 0x10022000u)
		    << f.randomize << " " << f.setting;
	/* Setting 2: one page on, then page-aligned anywhere in the 32 MiB above. */
	bool moved = false;
	for (int i = 0; i < 64; i++) {
		u32 start = elf_break_start(0x10021234, true, 2);
		EXPECT_EQ(start & 0xfff, 0u);
		EXPECT_GE(start, 0x10023000u);
		EXPECT_LT(start, 0x10023000u + 0x2000000u);
		moved |= start != 0x10023000u;
	}
	EXPECT_TRUE(moved) << "64 draws all at the lowest page";
}

TEST(ElfLayout, RandomizationFollowsThePersonalityAndTheSetting)
{
	constexpr unsigned NO_RANDOMIZE = 0x40000;
	const struct {
		unsigned personality;
		int setting;
		bool was_on, on;
	} rows[] = {
	    {0, 1, false, true},
	    {0, 2, false, true},
	    {0, 0, true, false}, /* "norandmaps": off, even when inherited on */
	    {NO_RANDOMIZE, 2, true, false},
	    {NO_RANDOMIZE, 0, false, false},
	};
	for (const auto &r : rows) {
		task_struct t = {};
		t.personality = r.personality;
		t.flags = TASK_FLAG_NOT_EXECUTED | (r.was_on ? TASK_FLAG_RANDOMIZE : 0);
		EXPECT_EQ(elf_choose_randomization(&t, r.setting), r.on)
		    << std::hex << r.personality << " " << r.setting;
		EXPECT_EQ(t.flags, TASK_FLAG_NOT_EXECUTED | (r.on ? TASK_FLAG_RANDOMIZE : 0));
	}
}

TEST(ElfAuxv, OrderAndTheVdsoEntry)
{
	elf_aux_values v = {};
	v.dcache_block = 32;
	v.icache_block = 32;
	v.vdso_base = 0xafbf0000;
	v.min_signal_stack = 1616;
	v.phdr_addr = 0x10000034;
	v.phnum = 4;
	v.entry = 0x10000100;
	v.random_addr = 0xafbffe00;
	v.exec_name = 0xafbfffe0;
	v.exec_fd = -1;
	u32 out[ELF_AUXV_WORDS];
	memset(out, 0xee, sizeof(out));
	unsigned words = elf_fill_auxv(out, &v);
	std::vector<u32> types;
	for (unsigned i = 0; i < words; i += 2)
		types.push_back(out[i]);
	std::vector<u32> want = {22, 22, 19, 20, 21, 33, 51, 16, 6,  17, 3,  4,  5, 7,
				 8,  9,  11, 12, 13, 14, 23, 25, 26, 31, 27, 28, 0};
	EXPECT_EQ(types, want) << "no platform, base platform or descriptor entries";
	auto value = [&](u32 type) {
		for (unsigned i = 0; i < words; i += 2)
			if (out[i] == type)
				return out[i + 1];
		return 0xdeadu;
	};
	EXPECT_EQ(value(33), 0xafbf0000u);
	EXPECT_EQ(value(6), 4096u);
	EXPECT_EQ(value(7), 0u) << "no interpreter";
	EXPECT_EQ(value(9), 0x10000100u);
	EXPECT_EQ(value(25), 0xafbffe00u);
	EXPECT_EQ(value(27), 33u);
	EXPECT_EQ(value(28), 64u);
	for (unsigned i = words; i < ELF_AUXV_WORDS; i++)
		EXPECT_EQ(out[i], 0u) << "the rest of the saved copy is zeroed";

	v.platform_addr = 0xafbfff00;
	v.exec_fd = 3;
	v.interp_flags = 0x8;
	words = elf_fill_auxv(out, &v);
	std::vector<u32> tail(out + words - 10, out + words);
	std::vector<u32> want_tail = {15, 0xafbfff00, 2, 3, 27, 33, 28, 64, 0, 0};
	EXPECT_EQ(tail, want_tail);
	EXPECT_EQ(value(8), 1u) << "keep argument zero";
}
