/*
 * Module images: the checks and their messages, the information strings,
 * the layout into regions, the relocations and trampolines, and the
 * exported-symbol search with its namespace rule.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "../../lib/printk_capture.h"
#include <asm/host_tables.h>
#include <norva/list.h>
#include <norva/module.h>
#include <norva/module_loader.h>

namespace
{

// Tests module loading with small ELF images and hand-made section tables, and with real module
// files when a directory of them is configured. An image_builder holds a section list that a test
// edits and then turns into big-endian file bytes; loaded_image gives those bytes aligned memory
// and load information, and placed_module takes them on through layout. Relocation tests skip the
// file format and patch arrays inside a fixture. The export, address and status tests put modules
// on the global list and unlink them at the end, since most of those modules live on the test's
// stack.
struct section_spec {
	std::string name;
	u32 type, flags;
	std::vector<u8> data;
	// Header fields copied as they are: for a symbol table, link is the section index of its
	// strings.
	u32 align = 4, link = 0, info = 0;
	// 0xffffffff means that the header states the real data size. Another value changes only the
	// header and adds no bytes, so a section can claim to run past the file.
	u32 size_override = 0xffffffff;
};

std::vector<u8> bytes_of(const std::string &s)
{
	// Copies by length, so NUL bytes inside the string are kept.
	return std::vector<u8>(s.begin(), s.end());
}

void put16(std::vector<u8> &v, size_t at, u16 x)
{
	// Big-endian, as in the image: 0x1234 is stored as 0x12, 0x34. The two bytes must already
	// exist.
	v[at] = u8(x >> 8);
	v[at + 1] = u8(x);
}
void put32(std::vector<u8> &v, size_t at, u32 x)
{
	for (int i = 0; i < 4; i++)
		v[at + i] = u8(x >> (24 - 8 * i));
}

std::vector<u8> symbol(u32 name, u32 value, u8 info, u16 shndx)
{
	// One 16-byte ELF symbol: name offset at 0, value at 4, info at 12 and section index at 14.
	// The size and the byte at 13 stay 0.
	std::vector<u8> s(16, 0);
	put32(s, 0, name);
	put32(s, 4, value);
	s[12] = info;
	put16(s, 14, shndx);
	return s;
}

/*
 * A small valid module: information strings, its record, text, a symbol
 * table with one symbol and the two trampoline sections. Tests edit the
 * section list, or the finished bytes, to make one fault.
 */
struct image_builder {
	// Section i here is section i + 1 in the file, because build() puts the null header first.
	// Tests refer to sections by number, so extra ones are appended at the end.
	std::vector<section_spec> sections;
	// Goes to the machine field of the ELF header; a test sets it to 3 to have the image refused.
	u16 machine = 20;

	image_builder()
	{
		// The two strings with their NULs take 7 + 11 = 18 bytes, a length that the
		// misaligned-record case depends on.
		std::string info = std::string("name=a") + '\0' + "vermagic=x" + '\0';
		sections.push_back({".modinfo", MOD_SHT_PROGBITS(), MOD_SHF_ALLOC, bytes_of(info)});
		// 384 bytes is the size the check demands of the record; a case with 380 is refused.
		sections.push_back({".gnu.linkonce.this_module", MOD_SHT_PROGBITS(),
				    MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(384, 0)});
		sections.push_back({".text", MOD_SHT_PROGBITS(), MOD_SHF_ALLOC | MOD_SHF_EXECINSTR,
				    std::vector<u8>(32, 0)});
		// A symbol table starts with an all-zero entry. The second symbol is named at offset 1 of
		// the strings, "f", and is a global function in section 3, ".text".
		std::vector<u8> syms = symbol(0, 0, 0, 0);
		auto s1 = symbol(1, 0, 0x12, 3);
		syms.insert(syms.end(), s1.begin(), s1.end());
		// The last two values are the alignment, 4, and the link, 5, which is the index of
		// ".strtab" below.
		sections.push_back({".symtab", MOD_SHT_SYMTAB, 0, syms, 4, 5});
		sections.push_back(
		    {".strtab", MOD_SHT_STRTAB, 0, bytes_of(std::string("\0f\0", 3))});
		sections.push_back({".plt", MOD_SHT_NOBITS, MOD_SHF_ALLOC | MOD_SHF_EXECINSTR, {}});
		sections.push_back(
		    {".init.plt", MOD_SHT_NOBITS, MOD_SHF_ALLOC | MOD_SHF_EXECINSTR, {}});
	}
	static constexpr u32 MOD_SHT_PROGBITS() { return 1; }

	/* Section index (1-based as in the file) of a name. */
	u32 index_of(const std::string &name) const
	{
		for (size_t i = 0; i < sections.size(); i++)
			if (sections[i].name == name)
				return u32(i + 1);
		// 0 is the null section's index, so it can also mean that no section has the name.
		return 0;
	}

	std::vector<u8> build() const
	{
		// Lays the file out as ELF header, section contents, section names and section headers.
		// The names are collected first, since the headers need each name's offset.
		std::string shstr(1, '\0');
		std::vector<u32> name_off;
		for (const auto &s : sections) {
			name_off.push_back(u32(shstr.size()));
			shstr += s.name;
			shstr += '\0';
		}
		u32 shstr_name = u32(shstr.size());
		shstr += ".shstrtab";
		shstr += '\0';

		std::vector<u8> out(52, 0);
		std::vector<u32> offs;
		for (const auto &s : sections) {
			// Contents start on a word: ".modinfo" occupies bytes 52 to 70, two bytes of padding
			// follow, and the record starts at 72.
			while (out.size() % 4)
				out.push_back(0);
			offs.push_back(u32(out.size()));
			out.insert(out.end(), s.data.begin(), s.data.end());
		}
		u32 shstr_off = u32(out.size());
		out.insert(out.end(), shstr.begin(), shstr.end());
		while (out.size() % 4)
			out.push_back(0);
		u32 shoff = u32(out.size());
		// Two headers more than the list: the null one in front and ".shstrtab" at the end.
		u32 shnum = u32(sections.size() + 2);
		// The new bytes are zero, which already makes header 0 a valid null header.
		out.resize(out.size() + shnum * 40, 0);
		auto shdr = [&](u32 i, u32 name, u32 type, u32 flags, u32 off, u32 size, u32 link,
				u32 info, u32 align) {
			// The address word at byte 12 and the entry size at byte 36 of each header are left 0.
			size_t at = shoff + i * 40;
			put32(out, at, name);
			put32(out, at + 4, type);
			put32(out, at + 8, flags);
			put32(out, at + 16, off);
			put32(out, at + 20, size);
			put32(out, at + 24, link);
			put32(out, at + 28, info);
			put32(out, at + 32, align);
		};
		for (u32 i = 0; i < sections.size(); i++) {
			const auto &s = sections[i];
			u32 size =
			    s.size_override != 0xffffffff ? s.size_override : u32(s.data.size());
			shdr(i + 1, name_off[i], s.type, s.flags, offs[i], size, s.link, s.info,
			     s.align);
		}
		shdr(shnum - 1, shstr_name, MOD_SHT_STRTAB, 0, shstr_off, u32(shstr.size()), 0, 0,
		     1);
		// The identification bytes: the ELF magic, then 1 for 32-bit and 2 for big-endian.
		out[0] = 0x7f;
		out[1] = 'E';
		out[2] = 'L';
		out[3] = 'F';
		out[4] = 1;
		out[5] = 2;
		// Type 1 is a relocatable object, the kind a module file is.
		put16(out, 16, 1);
		put16(out, 18, machine);
		put32(out, 32, shoff);
		// The size of one section header, their count, and the index of the section that names
		// them, which is the last one.
		put16(out, 46, 40);
		put16(out, 48, u16(shnum));
		put16(out, 50, u16(shnum - 1));
		return out;
	}
};

/* An image in word-aligned memory with its load information. */
struct loaded_image {
	// Words rather than bytes, so that the headers can be read in place at their alignment.
	// info.hdr points into this storage, so a copied object would still refer to the first one's
	// words.
	std::vector<u32> words;
	module_load_info info{};

	explicit loaded_image(const std::vector<u8> &bytes, size_t len = SIZE_MAX)
	    : words((bytes.size() + 3) / 4 + 1, 0)
	{
		std::memcpy(words.data(), bytes.data(), bytes.size());
		info.hdr = reinterpret_cast<mod_elf_hdr *>(words.data());
		// A shorter len pretends that the file is cut off while the buffer keeps all its bytes.
		info.len = len == SIZE_MAX ? bytes.size() : len;
	}
	int check(unsigned flags = 0) { return module_image_check(&info, flags); }
};

struct check_case {
	const char *what;
	// Makes the fault. It gets both the builder and the built bytes, but only one of them matters,
	// as on_bytes tells. Null leaves the image as it is.
	std::function<void(image_builder &, std::vector<u8> &)> spoil;
	size_t len; /* SIZE_MAX: the whole image */
	// A part of the expected message; the captured log is searched for it.
	const char *message;
	bool on_bytes = false; /* spoil edits the built bytes, not the section list */
};

TEST(ModuleImageCheck, GoodImagePassesAndFindsItsParts)
{
	image_builder b;
	loaded_image img(b.build());
	printk_capture cap;
	ASSERT_EQ(img.check(), 0) << cap.text();
	EXPECT_STREQ(img.info.name, "a");
	EXPECT_EQ(img.info.index.mod, b.index_of(".gnu.linkonce.this_module"));
	EXPECT_EQ(img.info.index.sym, b.index_of(".symtab"));
	EXPECT_EQ(img.info.index.str, b.index_of(".strtab"));
	EXPECT_STREQ(module_info_get(&img.info, "vermagic", nullptr), "x");
	// A key that is only the beginning of "vermagic" must not match.
	EXPECT_EQ(module_info_get(&img.info, "vermagi", nullptr), nullptr);
	EXPECT_EQ(module_section_find(&img.info, ".text"), b.index_of(".text"));
	EXPECT_EQ(module_section_find(&img.info, ".symtab"), 0u); /* not allocated */
}

TEST(ModuleImageCheck, RepeatedKeysAreWalkedInOrder)
{
	image_builder b;
	// The two values are separated by another key, and an empty string ends the section, so the
	// walk has to skip both.
	std::string info =
	    std::string("import_ns=A") + '\0' + "name=a" + '\0' + "import_ns=B" + '\0' + '\0';
	b.sections[0].data = bytes_of(info);
	loaded_image img(b.build());
	ASSERT_EQ(img.check(), 0);
	const char *first = module_info_get(&img.info, "import_ns", nullptr);
	ASSERT_STREQ(first, "A");
	// Passing the previous value makes the search go on behind it, which is how the loader
	// collects all imported namespaces.
	const char *second = module_info_get(&img.info, "import_ns", first);
	ASSERT_STREQ(second, "B");
	EXPECT_EQ(module_info_get(&img.info, "import_ns", second), nullptr);
}

TEST(ModuleImageCheck, EachFaultIsRefusedWithItsMessage)
{
	// Each row makes one fault in a good image and names the message that must report it. The
	// return code is the same for all rows, so the message is what shows that the intended check
	// caught the fault.
	const check_case cases[] = {
	    {"51 bytes", nullptr, 51, "Invalid ELF header len 51"},
	    {"magic", [](image_builder &, std::vector<u8> &v) { v[1] = 'X'; }, SIZE_MAX,
	     "Invalid ELF header magic", true},
	    {"type", [](image_builder &, std::vector<u8> &v) { put16(v, 16, 2); }, SIZE_MAX,
	     "Invalid ELF header type: 2 != 1", true},
	    {"machine 3", [](image_builder &b, std::vector<u8> &) { b.machine = 3; }, SIZE_MAX,
	     "Invalid architecture in ELF header: 3"},
	    {"entry size", [](image_builder &, std::vector<u8> &v) { put16(v, 46, 44); }, SIZE_MAX,
	     "Invalid ELF section header size", true},
	    {"table past the end",
	     [](image_builder &, std::vector<u8> &v) { v.resize(v.size() - 1); }, SIZE_MAX,
	     "Invalid ELF section header overflow", true},
	    {"section past the end",
	     [](image_builder &b, std::vector<u8> &) { b.sections[2].size_override = 0x100000; },
	     SIZE_MAX, "Invalid ELF section in module (section 3 type 1)"},
	    {"allocated type 0 section past the end",
	     [](image_builder &b, std::vector<u8> &) {
		     // Type 0 marks the header unused, yet it keeps its allocated flag, so its bounds are
		     // still checked.
		     b.sections[2].type = 0;
		     b.sections[2].size_override = 0x100000;
	     },
	     SIZE_MAX, "Invalid ELF section in module (section 3 type 0)"},
	    {"two sections sharing bytes",
	     [](image_builder &, std::vector<u8> &v) {
		     /* Section 3 (.text) starts where the record (section 2) does. */
		     size_t at = size_t(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35];
		     // Copies the four bytes of the offset word, at byte 16 of each 40-byte header. Both
		     // sections then start at byte 72, and the 32 bytes of text lie inside the record.
		     for (int k = 0; k < 4; k++)
			     v[at + 3 * 40 + 16 + k] = v[at + 2 * 40 + 16 + k];
	     },
	     SIZE_MAX, "Invalid ELF section in module (section 2 type 1)", true},
	    {"unused section with a name past the names",
	     [](image_builder &, std::vector<u8> &v) {
		     /* Section 3 (.text) becomes type 0 with a name offset far past the table. */
		     size_t at = size_t(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35];
		     at += 3 * 40;
		     // The name offset is the header's first word; the type, set to 0 next, is the second.
		     put32(v, at, 0x7fff0000);
		     put32(v, at + 4, 0);
	     },
	     SIZE_MAX, "Invalid ELF section name in module (section 3 type 0)", true},
	    {"section headers at an odd offset",
	     [](image_builder &, std::vector<u8> &v) {
		     // Two bytes put in right behind the ELF header move everything after it, and the
		     // header's table offset is raised to match. The table is then whole and in bounds,
		     // but no longer on a word.
		     v.insert(v.begin() + 52, 2, 0);
		     put32(v, 32, (u32(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35]) + 2);
	     },
	     SIZE_MAX, "Invalid ELF section header alignment", true},
	    {"section headers over the ELF header's counts",
	     [](image_builder &, std::vector<u8> &v) { put32(v, 32, 40); },
	     SIZE_MAX, "Invalid ELF section header overflow", true},
	    {"symbol table over the ELF header",
	     [](image_builder &, std::vector<u8> &v) {
		     size_t at = size_t(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35];
		     // Offset 0 puts the table's 32 bytes over the ELF header itself.
		     put32(v, at + 4 * 40 + 16, 0);
	     },
	     SIZE_MAX, "Invalid ELF section in module (section 4 type 2)", true},
	    {"symbol table at an odd offset",
	     [](image_builder &, std::vector<u8> &v) {
		     /* Section 4 (.symtab): its offset word, moved two bytes on. */
		     size_t at = size_t(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35];
		     at += 4 * 40 + 16;
		     // The table's offset goes from 488 to 490. Only the header changes; the contents stay
		     // where they were.
		     put32(v, at, (u32(v[at]) << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3]) + 2);
	     },
	     SIZE_MAX, "Invalid ELF section in module (section 4 type 2)", true},
	    {"380-byte record",
	     [](image_builder &b, std::vector<u8> &) { b.sections[1].data.resize(380); }, SIZE_MAX,
	     "module a: .gnu.linkonce.this_module section size must match"},
	    {"record at an offset no record can start at",
	     [](image_builder &, std::vector<u8> &v) {
		     /* The record is section 2; its offset word is at byte 16 of its header.
		      * Two bytes back it lies in the padding after ".modinfo" (18 bytes). */
		     size_t at = size_t(v[32]) << 24 | v[33] << 16 | v[34] << 8 | v[35];
		     at += 2 * 40 + 16;
		     // 72 becomes 70, exactly where the 18 bytes of ".modinfo" end. The record overlaps
		     // nothing, so its alignment is the fault that gets reported.
		     put32(v, at, (u32(v[at]) << 24 | v[at + 1] << 16 | v[at + 2] << 8 | v[at + 3]) - 2);
	     },
	     SIZE_MAX, "module a: .gnu.linkonce.this_module section is misaligned", true},
	    {"record not allocated",
	     [](image_builder &b, std::vector<u8> &) { b.sections[1].flags = MOD_SHF_WRITE; },
	     SIZE_MAX, "module a: .gnu.linkonce.this_module must occupy memory"},
	    {"two records",
	     [](image_builder &b, std::vector<u8> &) { b.sections.push_back(b.sections[1]); },
	     SIZE_MAX, "module a: Exactly one .gnu.linkonce.this_module section must exist."},
	    {"two .modinfo",
	     [](image_builder &b, std::vector<u8> &) { b.sections.push_back(b.sections[0]); },
	     SIZE_MAX, "Only one .modinfo section must exist."},
	    {"unterminated .modinfo",
	     [](image_builder &b, std::vector<u8> &) { b.sections[0].data.pop_back(); }, SIZE_MAX,
	     ".modinfo section isn't NUL terminated"},
	    {"no symbol table", [](image_builder &b, std::vector<u8> &) { b.sections[3].type = 1; },
	     SIZE_MAX, "a: module has no symbols (stripped?)"},
	    {"two symbol tables",
	     [](image_builder &b, std::vector<u8> &) { b.sections.push_back(b.sections[3]); },
	     SIZE_MAX, "a: module has no symbols (stripped?)"},
	    {"symbol table of 20 bytes",
	     [](image_builder &b, std::vector<u8> &) { b.sections[3].data.resize(20); }, SIZE_MAX,
	     "a: symbol table size 20 isn't a multiple of 16"},
	    {"symbol strings not a string table",
	     [](image_builder &b, std::vector<u8> &) { b.sections[4].type = 1; }, SIZE_MAX,
	     "Invalid ELF symbol string table type: 1"},
	    {"symbol strings without leading NUL",
	     [](image_builder &b, std::vector<u8> &) { b.sections[4].data[0] = 'x'; }, SIZE_MAX,
	     "symbol string table missing leading NUL"},
	    {"symbol name out of bounds",
	     [](image_builder &b, std::vector<u8> &) { put32(b.sections[3].data, 16, 3); },
	     SIZE_MAX, "symbol name out of bounds in string table"},
	    {"extended crcs without names",
	     [](image_builder &b, std::vector<u8> &) {
		     // One 4-byte crc and no "__version_ext_names" section beside it.
		     b.sections.push_back({"__version_ext_crcs", 1, MOD_SHF_ALLOC, {0, 0, 0, 1}});
	     },
	     SIZE_MAX, "extended version crc+name presence does not match"},
	    {"more crcs than names",
	     [](image_builder &b, std::vector<u8> &) {
		     // 8 bytes are two crcs, against the single name "x" in the section added next.
		     b.sections.push_back(
			 {"__version_ext_crcs", 1, MOD_SHF_ALLOC, std::vector<u8>(8, 0)});
		     b.sections.push_back({"__version_ext_names", 1, MOD_SHF_ALLOC,
					   bytes_of(std::string("x\0", 2))});
	     },
	     SIZE_MAX, "more extended version crcs than names"},
	};
	for (const check_case &c : cases) {
		image_builder b;
		std::vector<u8> v;
		// Edits to the section list must come before build(), edits to the bytes after it, because
		// build() makes v anew.
		if (c.spoil && !c.on_bytes)
			c.spoil(b, v);
		v = b.build();
		if (c.spoil && c.on_bytes)
			c.spoil(b, v);
		loaded_image img(v, c.len);
		// The capture starts after the image is ready, so it holds the check's own messages.
		printk_capture cap;
		EXPECT_EQ(img.check(), -ENOEXEC) << c.what;
		EXPECT_NE(cap.text().find(c.message), std::string::npos)
		    << c.what << ": " << cap.text();
	}
}

TEST(ModuleImageCheck, NoBitsSectionBeyondTheFileIsAccepted)
{
	image_builder b;
	b.sections.push_back({".bss", MOD_SHT_NOBITS, MOD_SHF_ALLOC | MOD_SHF_WRITE, {}});
	// A size of 1 MiB, far past the end of the file. A no-bits section has no contents there, so
	// its size is not held against the file length; the same size on ".text" is refused above.
	b.sections.back().size_override = 0x100000;
	loaded_image img(b.build());
	EXPECT_EQ(img.check(), 0);
}

TEST(ModuleImageCheck, VersionChecksAreSkippedWithTheFlag)
{
	image_builder b;
	// The same crc section without names that is refused when no flag is given.
	b.sections.push_back({"__version_ext_crcs", 1, MOD_SHF_ALLOC, {0, 0, 0, 1}});
	loaded_image img(b.build());
	EXPECT_EQ(img.check(MODULE_INIT_IGNORE_MODVERSIONS), 0);
}

struct placed_module {
	loaded_image img;

	// Stops after the layout, so a test can look at offsets and sizes before placement changes
	// them. Tests that go on to place the module must release its memory themselves.
	explicit placed_module(const image_builder &b) : img(b.build())
	{
		// EXPECT rather than ASSERT, because the latter returns from the function and cannot be
		// used in a constructor.
		EXPECT_EQ(img.check(), 0);
		module_image_set_addresses(&img.info);
		module_image_layout(&img.info, img.info.mod);
	}
	// The layout keeps its decision in the header's entry-size word: the region in the top 4 bits,
	// the offset within it in the low 28.
	u32 cookie(u32 idx) const { return be32_to_cpu(img.info.sechdrs[idx].sh_entsize); }
};

TEST(ModuleLayout, AlignedSectionsShareOnePage)
{
	image_builder b;
	b.sections.push_back(
	    {".data.a", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(100, 1), 64});
	b.sections.push_back(
	    {".data.b", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(100, 2), 64});
	placed_module p(b);
	u32 a = b.index_of(".data.a"), c = b.index_of(".data.b");
	u32 rec = b.index_of(".gnu.linkonce.this_module");
	/* The record (384 bytes, align 4) comes first in the data region. */
	EXPECT_EQ(p.cookie(rec), (u32(MOD_DATA) << 28) | 0);
	// The record ends at 384, which is 6 * 64, so the first section needs no padding.
	EXPECT_EQ(p.cookie(a), (u32(MOD_DATA) << 28) | 384);
	// ".data.a" ends at 384 + 100 = 484, and the next multiple of 64 is 512.
	EXPECT_EQ(p.cookie(c), (u32(MOD_DATA) << 28) | 512);
	// The last section ends at 512 + 100 = 612; this is the exact size, before placement rounds it
	// to pages.
	EXPECT_EQ(p.img.info.mod->mem[MOD_DATA].size, 612u);
	/* The information strings are never placed. */
	EXPECT_EQ(p.cookie(b.index_of(".modinfo")), MODULE_PLACE_UNASSIGNED);

	ASSERT_EQ(module_image_place(&p.img.info), 0);
	// Read after the placement, which moves the record out of the image and into the data region.
	module *mod = p.img.info.mod;
	EXPECT_EQ(mod->mem[MOD_DATA].size, 4096u); /* one whole page */
	ASSERT_NE(mod->mem[MOD_DATA].base, nullptr);
	// The record has offset 0 in its region, so its address is the region's base.
	EXPECT_EQ(reinterpret_cast<u8 *>(mod), static_cast<u8 *>(mod->mem[MOD_DATA].base));
	// Placement also rewrites the section addresses, which now lead to the copies in module
	// memory.
	const u8 *b_copy =
	    reinterpret_cast<const u8 *>((unsigned long)mod_shdr_addr(&p.img.info.sechdrs[c]));
	EXPECT_EQ(b_copy, static_cast<u8 *>(mod->mem[MOD_DATA].base) + 512);
	EXPECT_EQ(b_copy[99], 2);
	// Byte 4095 lies behind the 612 bytes in use, in the part of the page that no section fills.
	EXPECT_EQ(static_cast<u8 *>(mod->mem[MOD_DATA].base)[4095], 0); /* zero-filled page */
	module_memory_release(mod);
}

TEST(ModuleLayout, LoadedTablesKeepTheirEntriesAlignment)
{
	// None of these is a multiple of the symbol entry's alignment: 0 and 1 ask for nothing, 2 is
	// too weak, and 6 is no multiple of 4.
	for (u32 align : {0u, 1u, 2u, 6u}) {
		image_builder b;
		u32 sym = b.index_of(".symtab");
		/* Loaded as text, right after a .text of an odd size. */
		b.sections[sym - 1].flags = MOD_SHF_ALLOC | MOD_SHF_EXECINSTR;
		b.sections[sym - 1].align = align;
		// With 33 bytes of text in front, a table placed by its own alignment of 1 would start at
		// an odd address.
		b.sections[b.index_of(".text") - 1].data.resize(33);
		placed_module p(b);
		const mod_elf_shdr *sh = &p.img.info.sechdrs[sym];
		// The layout corrects the header's alignment itself, and the placed address then follows
		// from it.
		EXPECT_EQ(be32_to_cpu(sh->sh_addralign) % alignof(mod_elf_sym), 0u) << align;
		ASSERT_EQ(module_image_place(&p.img.info), 0);
		EXPECT_EQ(mod_shdr_addr(sh) % alignof(mod_elf_sym), 0u) << align;
		module_memory_release(p.img.info.mod);
	}
}

TEST(ModuleLayout, TheRecordIsAlignedWritableDataWhateverItsFlags)
{
	// Taken at their word, these flags would put the record in executable, read-only or
	// read-only-after-init memory, though the loader writes to it throughout the module's life.
	for (u32 flags : {MOD_SHF_ALLOC | MOD_SHF_EXECINSTR, u32(MOD_SHF_ALLOC),
			  MOD_SHF_ALLOC | MOD_SHF_WRITE | MOD_SHF_RO_AFTER_INIT}) {
		image_builder b;
		b.sections[1].flags = flags;
		b.sections[1].align = 3; /* and no multiple of the record's alignment */
		placed_module p(b);
		u32 rec = b.index_of(".gnu.linkonce.this_module");
		const mod_elf_shdr *sh = &p.img.info.sechdrs[rec];
		// The flags are replaced, not added to: the executable and after-init bits must be gone.
		EXPECT_EQ(mod_shdr_flags(sh), MOD_SHF_ALLOC | MOD_SHF_WRITE);
		EXPECT_EQ(be32_to_cpu(sh->sh_addralign) % alignof(module), 0u);
		EXPECT_EQ(p.cookie(rec) >> 28, u32(MOD_DATA)) << flags;
		ASSERT_EQ(module_image_place(&p.img.info), 0);
		// The record still comes first in the data region, even with a stated alignment of 3.
		EXPECT_EQ(reinterpret_cast<u8 *>(p.img.info.mod),
			  static_cast<u8 *>(p.img.info.mod->mem[MOD_DATA].base));
		module_memory_release(p.img.info.mod);
	}
}

TEST(ModuleLayout, KeptSymbolsStartOnAnEntryWhateverTheTablesAlignment)
{
	image_builder b;
	b.sections[3].align = 1;
	// Three bytes with alignment 1 leave the data region's end at 387, which is no place for a
	// symbol entry.
	b.sections.push_back({".data.odd", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, {1, 2, 3}, 1});
	placed_module p(b);
	EXPECT_EQ(p.img.info.mod->mem[MOD_DATA].size, 387u) << "the record and three bytes";
	module_kallsyms_layout(&p.img.info, p.img.info.mod);
	// 387 rounded up to the next multiple of 4.
	EXPECT_EQ(p.img.info.symoffs, 388u);
	// The symbol table's own place must be aligned too, although its header asked for an alignment
	// of 1.
	EXPECT_EQ(p.cookie(b.index_of(".symtab")) % alignof(mod_elf_sym), 0u);
}

TEST(ModuleLayout, AnyAlignmentRoundsUpAndOversizedRegionsAreNeverPlaced)
{
	image_builder b;
	b.sections.push_back(
	    {".data.a", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(5, 1), 1});
	/* 48 is no power of two: masking would put it at 384, over the record. */
	b.sections.push_back(
	    {".data.b", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(1, 2), 48});
	placed_module p(b);
	// ".data.a" ends at 384 + 5 = 389, and the next multiple of 48 is 9 * 48 = 432.
	EXPECT_EQ(p.cookie(b.index_of(".data.b")), (u32(MOD_DATA) << 28) | 432);
	EXPECT_EQ(p.img.info.mod->mem[MOD_DATA].size, 433u);

	image_builder big;
	big.sections.push_back({".bss", MOD_SHT_NOBITS, MOD_SHF_ALLOC | MOD_SHF_WRITE, {}});
	// 0x10000000 is 1 << 28, one more than the 28 offset bits can hold.
	big.sections.back().size_override = 0x10000000;
	// Set up before the module, because the message is printed by the layout inside the
	// constructor.
	printk_capture cap;
	placed_module q(big);
	EXPECT_NE(cap.text().find("a: section .bss lies too far into its region"),
		  std::string::npos)
	    << cap.text();
	// The layout returns no error itself; the oversized region is refused when memory is to be
	// placed.
	EXPECT_EQ(module_image_place(&q.img.info), -ENOMEM);
}

TEST(ModuleLayout, SectionsGoToTheirRegions)
{
	image_builder b;
	b.sections.push_back({".rodata", 1, MOD_SHF_ALLOC, std::vector<u8>(8, 0)});
	b.sections.push_back(
	    {".init.text", 1, MOD_SHF_ALLOC | MOD_SHF_EXECINSTR, std::vector<u8>(8, 0)});
	b.sections.push_back(
	    {".text.init_x", 1, MOD_SHF_ALLOC | MOD_SHF_EXECINSTR, std::vector<u8>(8, 0)});
	b.sections.push_back(
	    {"__jump_table", 1, MOD_SHF_ALLOC | MOD_SHF_WRITE, std::vector<u8>(12, 0)});
	b.sections.push_back({".init.data", 1,
			      MOD_SHF_ALLOC | MOD_SHF_WRITE | MOD_SHF_RO_AFTER_INIT,
			      std::vector<u8>(4, 0)});
	printk_capture cap;
	placed_module p(b);
	// The region number is in the top 4 bits of the layout word.
	auto region = [&](const char *n) { return p.cookie(b.index_of(n)) >> 28; };
	EXPECT_EQ(region(".text"), u32(MOD_TEXT));
	// ".init" inside the name is not enough: this section belongs to the core text, which stays
	// after initialisation.
	EXPECT_EQ(region(".text.init_x"), u32(MOD_TEXT));
	EXPECT_EQ(region(".plt"), u32(MOD_TEXT));
	EXPECT_EQ(region(".init.text"), u32(MOD_INIT_TEXT));
	EXPECT_EQ(region(".init.plt"), u32(MOD_INIT_TEXT));
	EXPECT_EQ(region(".rodata"), u32(MOD_RODATA));
	// The flags say plain writable data, so here it is the name that selects the region.
	EXPECT_EQ(region("__jump_table"), u32(MOD_RO_AFTER_INIT));
	// The init name wins over the after-init flag, and the conflict is reported in the log.
	EXPECT_EQ(region(".init.data"), u32(MOD_INIT_DATA));
	EXPECT_NE(cap.text().find("read-only-after-init section .init.data"), std::string::npos);
}

/* Module memory holds big-endian words. */
u32 word_at(const u32 *p)
{
	return be32_to_cpu(*reinterpret_cast<const be32 *>(p));
}
void set_word(u32 *p, u32 v)
{
	*reinterpret_cast<be32 *>(p) = cpu_to_be32(v);
}

/* Relocation over hand-made section headers pointing at test memory. */
struct reloc_fixture {
	// Section indexes into sh, in the order of the names in secstrings. NUL is the null section.
	enum { NUL, TEXT, INIT_TEXT, SYMTAB, RELA, PLT, INIT_PLT, COUNT };
	// The relocations are written into these arrays. In the object text comes first, then
	// init_text, then plt, 320 bytes behind the start of text.
	alignas(4) u32 text[64] = {};
	alignas(4) u32 init_text[16] = {};
	alignas(4) u32 plt[16] = {};
	alignas(4) u32 init_plt[16] = {};
	std::vector<mod_elf_sym> syms;
	std::vector<mod_elf_rela> rela;
	mod_elf_shdr sh[COUNT] = {};
	std::string secstrings;
	module mod{};

	reloc_fixture()
	{
		secstrings =
		    std::string("\0.text\0.init.text\0.symtab\0.rela.text\0.plt\0.init.plt\0", 53);
		// Offsets into secstrings: ".text" at 1 takes 6 bytes with its NUL, so ".init.text" starts
		// at 7, and so on to ".init.plt" at 42.
		const u32 names[COUNT] = {0, 1, 7, 18, 26, 37, 42};
		for (int i = 0; i < COUNT; i++)
			sh[i].sh_name = cpu_to_be32(names[i]);
		// Symbol 0, all zero. Rows that do not care about a symbol use it, with the value 0.
		syms.resize(1);
		set(TEXT, text, sizeof(text));
		set(INIT_TEXT, init_text, sizeof(init_text));
		set(PLT, plt, sizeof(plt));
		set(INIT_PLT, init_plt, sizeof(init_plt));
		sh[RELA].sh_type = cpu_to_be32(MOD_SHT_RELA);
		// The relocations apply to text unless a test chooses another target section.
		sh[RELA].sh_info = cpu_to_be32(TEXT);
		// Set by hand, since most relocation tests do not run the trampoline sizing first.
		mod.plt_section = PLT;
		mod.init_plt_section = INIT_PLT;
		mod.mem[MOD_TEXT] = {text, false, sizeof(text)};
		mod.mem[MOD_INIT_TEXT] = {init_text, false, sizeof(init_text)};
		std::strcpy(mod.name, "r");
	}
	void set(int i, void *p, u32 size)
	{
		// A section header holds a 32-bit big-endian address, here that of memory inside the
		// fixture.
		sh[i].sh_addr = cpu_to_be32(u32(reinterpret_cast<unsigned long>(p)));
		sh[i].sh_size = cpu_to_be32(size);
	}
	u32 add_symbol(u32 value)
	{
		mod_elf_sym s{};
		s.st_value = cpu_to_be32(value);
		syms.push_back(s);
		// The index of the symbol just added, as add() expects it.
		return u32(syms.size() - 1);
	}
	void add(u32 offset, u32 type, u32 sym, s32 addend)
	{
		// The info word holds the symbol index above the 8-bit type: symbol 1 with type 10 is
		// 0x10a.
		rela.push_back({cpu_to_be32(offset), cpu_to_be32((sym << 8) | type),
				cpu_to_be32(u32(addend))});
	}
	u32 addr(const void *p) const { return u32(reinterpret_cast<unsigned long>(p)); }
	int relocate()
	{
		set(SYMTAB, syms.data(), u32(syms.size() * sizeof(mod_elf_sym)));
		set(RELA, rela.data(), u32(rela.size() * sizeof(mod_elf_rela)));
		sh[RELA].sh_type = cpu_to_be32(MOD_SHT_RELA);
		// The symbol and relocation headers are filled in just before, because adding entries can
		// move the vectors' storage.
		return module_relocate_add(sh, "", SYMTAB, RELA, &mod);
	}
	mod_elf_hdr header() const
	{
		mod_elf_hdr h{};
		// The section count is the one header field set here; the trampoline sizing gets the
		// section headers separately.
		h.e_shnum = cpu_to_be16(COUNT);
		return h;
	}
};

TEST(ModuleRelocation, EachTypeWritesItsField)
{
	reloc_fixture f;
	u32 s = f.add_symbol(0x12345678);
	set_word(&f.text[1], 0x38600000); /* li r3,0: the immediate is patched */
	set_word(&f.text[2], 0x3c600000);
	set_word(&f.text[3], 0x3c800000);
	set_word(&f.text[4], 0x48000001); /* bl: keeps the link bit */
	// The whole word is the value plus the addend: 0x12345678 + 0x10 = 0x12345688.
	f.add(0, 1, s, 0x10);
	f.add(1 * 4 + 2, 4, s, 0); /* the low half of the word at 4 (unaligned location) */
	// Takes the upper half, 0x1234, without any rounding.
	f.add(2 * 4 + 2, 5, s, 0);
	// Takes the upper half rounded for a signed lower half. With the addend the value is
	// 0x1234d678; adding 0x8000 gives 0x12355678, hence 0x1235.
	f.add(3 * 4 + 2, 6, s, 0x8000);
	// Only 0x100 away, so the branch reaches it directly and needs no trampoline.
	u32 near = f.add_symbol(f.addr(&f.text[4]) + 0x100);
	f.add(4 * 4, 10, near, 0);
	f.add(5 * 4, 26, near, 0);
	ASSERT_EQ(f.relocate(), 0);
	EXPECT_EQ(word_at(&f.text[0]), 0x12345688u);
	EXPECT_EQ(word_at(&f.text[1]), 0x38605678u);
	EXPECT_EQ(word_at(&f.text[2]), 0x3c601234u);
	EXPECT_EQ(word_at(&f.text[3]),
		  0x3c801235u); /* (value + 0x8000) >> 16 with value 0x1234d678 */
	EXPECT_EQ(word_at(&f.text[4]), 0x48000101u);
	// The distance is counted from the word being patched: 0x100 - 4 = 0xfc.
	EXPECT_EQ(word_at(&f.text[5]), f.addr(&f.text[4]) + 0x100 - f.addr(&f.text[5]));
}

TEST(ModuleRelocation, FarCallsGoThroughSharedTrampolines)
{
	struct row {
		u32 distance;
		bool via_trampoline;
	};
	// The two sides of the branch's forward reach: 0x1fffffc is the largest word-aligned distance
	// its signed field holds, 0x2000000 the first beyond it.
	const row rows[] = {{0x1fffffc, false}, {0x2000000, true}};
	for (const row &r : rows) {
		reloc_fixture f;
		u32 target = f.addr(&f.text[0]) + r.distance;
		u32 s = f.add_symbol(target);
		set_word(&f.text[0], 0x48000001);
		f.add(0, 10, s, 0);
		ASSERT_EQ(f.relocate(), 0);
		if (!r.via_trampoline) {
			// In reach, the distance goes straight into the instruction and the trampoline area
			// stays untouched.
			EXPECT_EQ(word_at(&f.text[0]), 0x48000001u | r.distance)
			    << std::hex << r.distance;
			EXPECT_EQ(word_at(&f.plt[0]), 0u);
			continue;
		}
		EXPECT_EQ(word_at(&f.text[0]),
			  0x48000001u | ((f.addr(f.plt) - f.addr(f.text)) & 0x03fffffc));
		// The next word adds the low half as a signed number, so the high half is rounded up when
		// that is negative: for 0x12349000 it is 0x1235, not 0x1234.
		EXPECT_EQ(word_at(&f.plt[0]), 0x3d800000u | ((target + 0x8000) >> 16));
		EXPECT_EQ(word_at(&f.plt[1]), 0x398c0000u | (target & 0xffff));
		EXPECT_EQ(word_at(&f.plt[2]), 0x7d8903a6u);
		EXPECT_EQ(word_at(&f.plt[3]), 0x4e800420u);
	}

	/* Same target twice: one trampoline; another addend: a second one. */
	reloc_fixture f;
	// 64 MB away, twice the branch's reach, so all three calls need a trampoline.
	u32 s = f.add_symbol(f.addr(f.text) + 0x4000000);
	f.add(0, 10, s, 0);
	f.add(4, 10, s, 0);
	f.add(8, 10, s, 0x40);
	ASSERT_EQ(f.relocate(), 0);
	// A trampoline has four words, so plt[4] starts the second and plt[8] would start a third,
	// which must stay empty.
	EXPECT_EQ(word_at(&f.plt[4]) != 0, true);
	EXPECT_EQ(word_at(&f.plt[8]), 0u);
	// The displacement is used without sign extension, which is right here because plt lies behind
	// text in the fixture.
	u32 branch0 = f.addr(&f.text[0]) + (word_at(&f.text[0]) & 0x03fffffc);
	u32 branch1 = f.addr(&f.text[1]) + (word_at(&f.text[1]) & 0x03fffffc);
	u32 branch2 = f.addr(&f.text[2]) + (word_at(&f.text[2]) & 0x03fffffc);
	EXPECT_EQ(branch0, f.addr(&f.plt[0]));
	EXPECT_EQ(branch1, f.addr(&f.plt[0]));
	EXPECT_EQ(branch2, f.addr(&f.plt[4]));

	/* A branch in init text uses the init trampolines. */
	reloc_fixture g;
	// The target section, not the branch's destination, decides which trampoline area is used.
	g.sh[reloc_fixture::RELA].sh_info = cpu_to_be32(reloc_fixture::INIT_TEXT);
	g.add(0, 10, g.add_symbol(g.addr(g.init_text) + 0x4000000), 0);
	ASSERT_EQ(g.relocate(), 0);
	EXPECT_NE(word_at(&g.init_plt[0]), 0u);
	EXPECT_EQ(word_at(&g.plt[0]), 0u);
}

TEST(ModuleRelocation, BadEntriesAreRefused)
{
	struct row {
		const char *what;
		std::function<void(reloc_fixture &)> make;
		int err;
		const char *message;
	};
	// Each row must fail with its own message. The huge offset 0xfffffffe matters because adding
	// the word's 4 bytes wraps to 2 in 32 bits, which a plain end check would accept.
	const row rows[] = {
	    {"type 0", [](reloc_fixture &f) { f.add(0, 0, 0, 0); }, -ENOEXEC,
	     "module_32: r: unknown ADD relocation: 0"},
	    {"word past the section", [](reloc_fixture &f) { f.add(sizeof(f.text) - 2, 1, 0, 0); },
	     -ENOEXEC, "outside its section"},
	    {"huge offset", [](reloc_fixture &f) { f.add(0xfffffffe, 1, 0, 0); }, -ENOEXEC,
	     "outside its section"},
	    {"half past the section", [](reloc_fixture &f) { f.add(sizeof(f.text) + 2, 4, 0, 0); },
	     -ENOEXEC, "outside its section"},
	    {"word off its word", [](reloc_fixture &f) { f.add(2, 1, 0, 0); }, -ENOEXEC,
	     "module_32: r: relocation at"},
	    {"branch off its word", [](reloc_fixture &f) { f.add(1, 10, 0, 0); }, -ENOEXEC,
	     "is not word aligned"},
	    {"relative word off its word", [](reloc_fixture &f) { f.add(3, 26, 0, 0); }, -ENOEXEC,
	     "is not word aligned"},
	    {"the record's regions",
	     [](reloc_fixture &f) {
		     // Makes the module's own record the section to patch, so that the offsets below are
		     // bytes of the record.
		     f.set(reloc_fixture::TEXT, &f.mod, sizeof(module));
		     f.add(188, 1, 0, 0); /* its initialisation pointer: allowed */
		     // The next word after the initialisation pointer, where a relocation must be refused.
		     f.add(192, 1, 0, 0);
	     },
	     -ENOEXEC, "module_32: r: relocation at"},
	    {"a half of the record's state",
	     [](reloc_fixture &f) {
		     f.set(reloc_fixture::TEXT, &f.mod, sizeof(module));
		     // A 2-byte write is tried as well as the full words above.
		     f.add(2, 4, 0, 0);
	     },
	     -ENOEXEC, "writes the module record"},
	    {"symbol index", [](reloc_fixture &f) { f.add(0, 1, 1, 0); }, -ENOEXEC,
	     "relocation symbol 1 out of range"},
	    {"trampolines full",
	     [](reloc_fixture &f) {
		     // 16 bytes hold exactly one trampoline.
		     f.set(reloc_fixture::PLT, f.plt, 16);
		     u32 s = f.add_symbol(f.addr(f.text) + 0x4000000);
		     f.add(0, 10, s, 0);
		     // The addend makes this a different destination, so it cannot share the first call's
		     // trampoline.
		     f.add(4, 10, s, 4);
	     },
	     -EFAULT, "no room for a trampoline"},
	};
	for (const row &r : rows) {
		reloc_fixture f;
		r.make(f);
		printk_capture cap;
		EXPECT_EQ(f.relocate(), r.err) << r.what;
		EXPECT_NE(cap.text().find(r.message), std::string::npos)
		    << r.what << ": " << cap.text();
	}

	reloc_fixture f;
	f.add(0, 1, 0, 0);
	f.set(reloc_fixture::SYMTAB, f.syms.data(), 16);
	// One byte less than a 12-byte entry. relocate() would set the sizes again, so the function is
	// called directly.
	f.set(reloc_fixture::RELA, f.rela.data(), 11);
	printk_capture cap;
	EXPECT_EQ(module_relocate_add(f.sh, "", reloc_fixture::SYMTAB, reloc_fixture::RELA, &f.mod),
		  -ENOEXEC);
	EXPECT_NE(cap.text().find("partial entry"), std::string::npos);
}

TEST(ModulePltSizing, CountsDistinctTargetsByTheTargetsPlacement)
{
	reloc_fixture f;
	u32 a = f.add_symbol(1), b = f.add_symbol(2);
	// Four branches but three distinct pairs of symbol and addend: a + 0, b + 0 and a + 8.
	f.add(0, 10, a, 0);
	f.add(4, 10, b, 0);
	f.add(8, 10, a, 0);  /* shares with the first once sorted */
	f.add(12, 10, a, 8); /* another addend */
	f.add(16, 1, a, 0);  /* not a branch */
	// Done by hand because relocate(), which usually fills in this header, is not called here.
	f.set(reloc_fixture::RELA, f.rela.data(), u32(f.rela.size() * 12));
	f.sh[reloc_fixture::RELA].sh_type = cpu_to_be32(MOD_SHT_RELA);
	mod_elf_hdr h = f.header();
	f.sh[reloc_fixture::PLT].sh_type =
	    cpu_to_be32(1); /* bytes in the file: none past its size */
	f.sh[reloc_fixture::INIT_PLT].sh_addralign = cpu_to_be32(6); /* no multiple of a word */
	ASSERT_EQ(module_plt_sections_size(&h, f.sh, f.secstrings.data(), &f.mod), 0);
	// Three distinct destinations at 16 bytes each; the word relocation adds nothing.
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_size), 3u * 16);
	// The section is turned into a no-bits one, so its new size is not looked for in the file.
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_type), u32(MOD_SHT_NOBITS));
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::INIT_PLT].sh_size), 0u);
	/* Whatever the file gave (no flags, no alignment here), trampolines are text on a word. */
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_addralign), 4u);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::INIT_PLT].sh_addralign), 4u);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_flags),
		  MOD_SHF_ALLOC | MOD_SHF_EXECINSTR);
	/* Sorted descending: info word first, then addend. */
	EXPECT_EQ(be32_to_cpu(f.rela[0].r_info), (b << 8) | 10);
	// The type is in the lowest byte of the info word, so (a << 8) | 1 sorts behind the branches
	// to a, which end in 10.
	EXPECT_EQ(be32_to_cpu(f.rela.back().r_info), (a << 8) | 1);

	/* A relocation section of init text counts for ".init.plt", whatever its own name. */
	f.sh[reloc_fixture::RELA].sh_info = cpu_to_be32(reloc_fixture::INIT_TEXT);
	ASSERT_EQ(module_plt_sections_size(&h, f.sh, f.secstrings.data(), &f.mod), 0);
	// The sizes are computed afresh on each call, so the earlier 48 bytes must be gone.
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_size), 0u);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::INIT_PLT].sh_size), 3u * 16);

	/* Relocations of section 0 (whose name is never checked) relocate nothing: no room. */
	f.sh[reloc_fixture::RELA].sh_info = cpu_to_be32(0);
	// An offset far outside the names: the sizing must decide without reading section 0's name.
	f.sh[0].sh_name = cpu_to_be32(0x7fffff00);
	ASSERT_EQ(module_plt_sections_size(&h, f.sh, f.secstrings.data(), &f.mod), 0);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_size), 0u);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::INIT_PLT].sh_size), 0u);

	/* Without ".init.plt" the module is refused. */
	f.sh[reloc_fixture::INIT_PLT].sh_name = cpu_to_be32(1);
	printk_capture cap;
	// ".init.plt" now carries the name at offset 1, ".text", so no section of the required name is
	// left.
	EXPECT_EQ(module_plt_sections_size(&h, f.sh, f.secstrings.data(), &f.mod), -ENOEXEC);
	EXPECT_NE(cap.text().find("Module doesn't contain .plt or .init.plt sections."),
		  std::string::npos);
}

TEST(ModuleRelocation, PerFunctionCoreSectionNamedInitFitsItsTrampolines)
{
	/* ".text.init_x" is core text: its branches need ".plt" room, not ".init.plt". */
	reloc_fixture f;
	// The new name starts at the old end of the string, offset 53.
	u32 name = u32(f.secstrings.size());
	f.secstrings += std::string(".text.init_x") + '\0';
	// Both the text and its relocation section get the misleading name, so neither may send the
	// count to ".init.plt".
	f.sh[reloc_fixture::TEXT].sh_name = cpu_to_be32(name);
	u32 t = f.add_symbol(f.addr(f.text) + 0x4000000);
	f.add(0, 10, t, 0);
	f.set(reloc_fixture::RELA, f.rela.data(), 12);
	f.sh[reloc_fixture::RELA].sh_type = cpu_to_be32(MOD_SHT_RELA);
	f.sh[reloc_fixture::RELA].sh_name = cpu_to_be32(name); /* a name containing ".init" */
	mod_elf_hdr h = f.header();
	ASSERT_EQ(module_plt_sections_size(&h, f.sh, f.secstrings.data(), &f.mod), 0);
	EXPECT_EQ(be32_to_cpu(f.sh[reloc_fixture::PLT].sh_size), 16u);
	// The relocation gets just the room that the sizing asked for, so it succeeds only if both
	// agree on the trampoline area.
	f.set(reloc_fixture::PLT, f.plt, be32_to_cpu(f.sh[reloc_fixture::PLT].sh_size));
	EXPECT_EQ(f.relocate(), 0);
	EXPECT_NE(word_at(&f.plt[0]), 0u);
}

TEST(ModuleExports, SearchAndNamespaceRule)
{
	// Sorted by byte value, as the search requires: capitals before small letters, "beta" before
	// the longer "beta_", and 0xc0 last, which holds only when bytes are compared as unsigned.
	static const ksymtab_entry table[] = {
	    {1, "Zeta", ""},  {2, "alpha", ""}, {3, "beta", "NS"},
	    {4, "beta_", ""}, {5, "\xc0x", ""},
	};
	const char *names[] = {"Zeta", "alpha", "beta", "beta_", "\xc0x"};
	for (unsigned i = 0; i < 5; i++) {
		const ksymtab_entry *e = ksymtab_search(table, 5, names[i]);
		ASSERT_NE(e, nullptr) << names[i];
		// The values count from 1 in table order, so they show which entry was found.
		EXPECT_EQ(e->value, i + 1);
	}
	// A prefix of an exported name is not a match, and an empty table below finds nothing.
	EXPECT_EQ(ksymtab_search(table, 5, "bet"), nullptr);
	EXPECT_EQ(ksymtab_search(table, 0, "alpha"), nullptr);

	struct row {
		const char *list, *module;
		bool allowed;
	};
	// After "module:" comes a comma-separated list of module names in which '-' and '_' are equal
	// and a trailing '*' matches any rest. Other namespaces do not pass this rule, whatever the
	// module.
	const row rows[] = {
	    {"module:foo*", "foo_bar", true},  {"module:foo*", "foo-bar", true},
	    {"module:foo*", "fo", false},      {"module:foo_x", "foo-x", true},
	    {"module:foo_x", "foo_xy", false}, {"module:a,b,foo", "foo", true},
	    {"module:a,b", "c", false},        {"NETDEV_INTERNAL", "foo", false},
	    {"module:", "x", false},           {"module:*", "anything", true},
	};
	for (const row &r : rows)
		EXPECT_EQ(module_namespace_allows(r.list, r.module), r.allowed)
		    << r.list << " " << r.module;
}

TEST(ModuleExports, KernelTableFirstThenModulesNewestFirst)
{
	static const ksymtab_entry kernel[] = {{10, "dup", ""}, {11, "k_only", ""}};
	static const ksymtab_entry older_syms[] = {{20, "dup", ""}, {21, "shared", ""}};
	static const ksymtab_entry newer_syms[] = {{30, "shared", ""}};
	static const ksymtab_entry forming_syms[] = {{40, "hidden", ""}};
	// The table is given by its start and the address just past its last entry.
	kernel_exports_set(kernel, kernel + 2);
	module older{}, newer{}, forming{};
	older.syms = older_syms;
	older.num_syms = 2;
	newer.syms = newer_syms;
	newer.num_syms = 1;
	forming.syms = forming_syms;
	forming.num_syms = 1;
	// Listed like the others, but its exports must stay hidden in this state.
	forming.state = MODULE_STATE_FORMING;
	/* New modules go to the head of the list. */
	list_add(&older.list, &modules_loaded);
	list_add(&newer.list, &modules_loaded);
	list_add(&forming.list, &modules_loaded);

	struct row {
		const char *name;
		module *owner;
		unsigned long value;
	};
	// "dup" is in the kernel and in a module, and the kernel's entry wins. "shared" is in two
	// modules, and the one listed last is met first.
	const row rows[] = {{"dup", nullptr, 10}, {"k_only", nullptr, 11}, {"shared", &newer, 30}};
	for (const row &r : rows) {
		// Preset to a wrong module, so the null owner expected for kernel symbols must have been
		// written by the search.
		module *owner = &forming;
		const ksymtab_entry *e = nullptr;
		ASSERT_TRUE(exported_symbol_find(r.name, &owner, &e)) << r.name;
		EXPECT_EQ(owner, r.owner) << r.name;
		EXPECT_EQ(e->value, r.value) << r.name;
	}
	module *owner;
	const ksymtab_entry *e;
	EXPECT_FALSE(exported_symbol_find("hidden", &owner, &e));
	EXPECT_FALSE(exported_symbol_find("absent", &owner, &e));
	// The modules are local variables, so they have to leave the global list before the function
	// returns.
	list_del(&forming.list);
	list_del(&newer.list);
	list_del(&older.list);
	kernel_exports_set(nullptr, nullptr);
}

TEST(ModuleExports, SymbolGetHoldsTheOwnerUntilPut)
{
	alignas(4096) static u8 text[4096];
	static const ksymtab_entry kernel[] = {{10, "k_sym", ""}};
	// The exported address lies inside the text region given to the module below, so the owner can
	// also be found from the address alone.
	const ksymtab_entry owned[] = {
	    {reinterpret_cast<unsigned long>(text) + 16, "m_fn", ""},
	};
	kernel_exports_set(kernel, kernel + 1);
	module m{};
	strcpy(m.name, "m");
	m.syms = owned;
	m.num_syms = 1;
	m.state = MODULE_STATE_LIVE;
	m.mem[MOD_TEXT] = {text, false, sizeof(text)};
	// The count a live module has when nobody uses it.
	atomic_set(&m.refcnt, 1);
	module_bounds_widen(&m);
	list_add(&m.list, &modules_loaded);

	/* Kernel symbols need no reference; absent names take none. */
	EXPECT_EQ(__symbol_get("k_sym"), reinterpret_cast<void *>(10));
	EXPECT_EQ(__symbol_get("absent"), nullptr);
	EXPECT_EQ(atomic_read(&m.refcnt), 1);
	void *fn = __symbol_get("m_fn");
	EXPECT_EQ(fn, text + 16);
	EXPECT_EQ(atomic_read(&m.refcnt), 2);
	__symbol_put("m_fn");
	EXPECT_EQ(atomic_read(&m.refcnt), 1);
	fn = __symbol_get("m_fn");
	// Gives the reference back by finding the module that contains the address, not by looking up
	// the name.
	module_put_by_address(reinterpret_cast<unsigned long>(fn));
	EXPECT_EQ(atomic_read(&m.refcnt), 1);
	/* A going owner gives nothing. */
	m.state = MODULE_STATE_GOING;
	// The export is still listed, but no reference can be taken on a module that is going, so the
	// caller gets null and the count stays.
	EXPECT_EQ(__symbol_get("m_fn"), nullptr);
	EXPECT_EQ(atomic_read(&m.refcnt), 1);
	list_del(&m.list);
	kernel_exports_set(nullptr, nullptr);
}

#ifdef NORVA_TEST_MODULE_DIR
/* A module file of the console build, checked, laid out, linked and relocated as the loader does.
 */
struct real_module {
	std::vector<u8> bytes;
	std::unique_ptr<loaded_image> img;
	// Null until the module is placed, which tells the destructor whether there is memory to
	// release.
	module *mod = nullptr;

	explicit real_module(const char *file)
	{
		std::ifstream in(std::string(NORVA_TEST_MODULE_DIR "/") + file, std::ios::binary);
		// A file that cannot be opened leaves bytes empty, and the image check then fails the
		// test.
		bytes.assign(std::istreambuf_iterator<char>(in), {});
		img = std::make_unique<loaded_image>(bytes);
	}
	module_load_info &info() { return img->info; }
	// Runs the loader's steps in the loader's order up to the resolved symbols. The kernel exports
	// the module needs must be set before the call.
	int load_until_relocation()
	{
		module_load_info &i = info();
		if (int err = module_image_check(&i, 0))
			return err;
		module_image_set_addresses(&i);
		// Sizes the trampolines before the layout, which would otherwise give those sections no
		// room.
		if (int err = module_plt_sections_size(i.hdr, i.sechdrs, i.secstrings, i.mod))
			return err;
		module_image_layout(&i, i.mod);
		module_kallsyms_layout(&i, i.mod);
		if (int err = module_image_place(&i))
			return err;
		// Set right after placement, so the memory is released even if resolving the symbols fails
		// next.
		mod = i.mod;
		return module_symbols_simplify(mod, &i);
	}
	int relocate()
	{
		module_load_info &i = info();
		for (unsigned s = 1; s < mod_shnum(i.hdr); s++) {
			const mod_elf_shdr *sh = &i.sechdrs[s];
			u32 target = be32_to_cpu(sh->sh_info);
			// Skips sections that are not relocations with addends and those whose target is not
			// loaded. The index test comes before the flags are read.
			if (mod_shdr_type(sh) != MOD_SHT_RELA || target >= mod_shnum(i.hdr) ||
			    !(mod_shdr_flags(&i.sechdrs[target]) & MOD_SHF_ALLOC))
				continue;
			if (int err = module_relocate_add(i.sechdrs, i.strtab, i.index.sym, s, mod))
				return err;
		}
		return 0;
	}
	u32 section(const char *name)
	{
		// The name must exist, since a missing one gives index 0 and thus the null header's
		// address.
		return mod_shdr_addr(&info().sechdrs[module_section_find(&info(), name)]);
	}
	~real_module()
	{
		if (mod)
			module_memory_release(mod);
	}
};

TEST(RealModules, RelocModuleLinksEveryTypeAndReachesFarCallsThroughTrampolines)
{
	/* The kernel's kfree lies far beyond the 24-bit branch range. */
	static ksymtab_entry kernel[1];
	// The value is filled in later; the name is enough for the steps before the symbols are
	// resolved.
	kernel[0] = {0, "kfree", ""};
	kernel_exports_set(kernel, kernel + 1);
	real_module r("mod_reloc.ko");
	printk_capture cap;
	module_load_info &i = r.info();
	ASSERT_EQ(module_image_check(&i, 0), 0) << cap.text();
	EXPECT_STREQ(i.name, "reloc");
	module_image_set_addresses(&i);
	ASSERT_EQ(module_plt_sections_size(i.hdr, i.sechdrs, i.secstrings, i.mod), 0);
	/* Two distinct branch targets in init text, none in core text. */
	EXPECT_EQ(mod_shdr_size(&i.sechdrs[i.mod->init_plt_section]), 32u);
	// Every trampoline is 16 bytes, so the 32 bytes in init text are two and the core text has
	// none.
	EXPECT_EQ(mod_shdr_size(&i.sechdrs[i.mod->plt_section]), 0u);
	module_image_layout(&i, i.mod);
	ASSERT_EQ(module_image_place(&i), 0);
	r.mod = i.mod;
	EXPECT_STREQ(r.mod->name, "reloc");
	/* Where the module lands is known only now: aim 1 GB past its init text. */
	u32 far = u32(reinterpret_cast<unsigned long>(r.mod->mem[MOD_INIT_TEXT].base)) + 0x40000000;
	// Must happen before module_symbols_simplify, which copies the value into the module's symbol
	// table.
	kernel[0].value = far;
	ASSERT_EQ(module_symbols_simplify(r.mod, &i), 0) << cap.text();
	ASSERT_EQ(r.relocate(), 0) << cap.text();

	u32 text = r.section(".text.reloc"), data = r.section(".data.reloc");
	const u32 *init = reinterpret_cast<const u32 *>((unsigned long)r.section(".init.text"));
	const u32 *words = reinterpret_cast<const u32 *>((unsigned long)data);
	EXPECT_EQ(word_at(&words[0]), text);
	// The second word holds a distance, measured from its own address, data + 4.
	EXPECT_EQ(word_at(&words[1]), text - (data + 4));
	/* The record's initialisation pointer (a big-endian word of the file) is the init text. */
	EXPECT_EQ(word_at(reinterpret_cast<const u32 *>(&r.mod->init)), r.section(".init.text"));
	/* lis/addi and lis/ori rebuild the target's address. */
	u32 ha = word_at(&init[6]) & 0xffff, lo = word_at(&init[7]) & 0xffff;
	// The second instruction adds its half as a signed number, so lo is sign-extended; the high
	// half was rounded up to make up for it.
	EXPECT_EQ((ha << 16) + u32(s32(s16(lo))), text);
	// The other pair joins its halves by "or", with neither rounding nor sign.
	EXPECT_EQ(((word_at(&init[8]) & 0xffff) << 16) | (word_at(&init[9]) & 0xffff), text);
	/* bl kfree: through the init trampolines, which load the far address. */
	u32 bl_at = u32(reinterpret_cast<unsigned long>(&init[4]));
	u32 disp = word_at(&init[4]) & 0x03fffffc;
	// Shifting left by 6 brings the field's sign bit to bit 31, and the arithmetic shift back
	// extends it: 0x03fffffc becomes -4.
	u32 dest = bl_at + u32(s32(disp << 6) >> 6);
	u32 init_plt = r.section(".init.plt");
	// Which of the two trampolines serves this call depends on the order of the sorted
	// relocations, so both are accepted.
	ASSERT_TRUE(dest == init_plt || dest == init_plt + 16) << std::hex << dest;
	const u32 *t = reinterpret_cast<const u32 *>((unsigned long)dest);
	EXPECT_EQ(word_at(&t[0]), 0x3d800000u | ((far + 0x8000) >> 16));
	EXPECT_EQ(word_at(&t[1]), 0x398c0000u | (far & 0xffff));
	// Masks out the displacement; the branch opcode and its link bit must have survived the
	// patching.
	EXPECT_EQ(word_at(&init[4]) & 0xfc000003, 0x48000001u);
	kernel_exports_set(nullptr, nullptr);
}

TEST(RealModules, TextSymbolsFoundByAddressBeforeAndAfterInitialisation)
{
	static const ksymtab_entry kernel[] = {
	    {0x100, "_printk", ""}, {0x200, "param_ops_charp", ""}, {0x300, "param_ops_int", ""}};
	kernel_exports_set(kernel, kernel + 3);
	real_module a("mod_a.ko");
	printk_capture cap;
	ASSERT_EQ(a.load_until_relocation(), 0) << cap.text();
	ASSERT_EQ(a.relocate(), 0) << cap.text();
	module_kallsyms_build(&a.info(), a.mod);
	/* Its kept table: symbol 0 and the text symbols of core sections only. */
	const module_symbols &kept = a.mod->core_kallsyms;
	ASSERT_GT(kept.num_symtab, 2u);
	EXPECT_EQ(kept.strtab[0], 0);
	// Starts at 1, since entry 0 is the empty symbol that every symbol table begins with.
	for (unsigned k = 1; k < kept.num_symtab; k++)
		EXPECT_TRUE(kept.typetab[k] == 't') << k << " " << kept.strtab + 1;
	const ksymtab_entry *syms =
	    reinterpret_cast<const ksymtab_entry *>((unsigned long)a.section("__ksymtab"));
	// The entry was written by the relocations as a big-endian word, so it cannot be read as a
	// plain field.
	unsigned long answer = word_at(reinterpret_cast<const u32 *>(&syms[0].value));
	a.mod->state = MODULE_STATE_LIVE;
	list_add(&a.mod->list, &modules_loaded);
	module_bounds_widen(a.mod);
	// Stage 0 searches the full table, stage 1 the kept one after the init symbols were dropped;
	// the answers must be the same.
	for (int stage = 0; stage < 2; stage++) {
		char name[512];
		unsigned long size = 0, offset = 0;
		const char *modname = nullptr;
		// Address lookups walk the module list with preemption off, as the loader's rules ask.
		preempt_disable();
		int len = module_address_symbol(answer + 4, &size, &offset, &modname, name);
		preempt_enable();
		// The length of "mod_a_answer".
		EXPECT_EQ(len, 12) << stage;
		EXPECT_STREQ(name, "mod_a_answer");
		EXPECT_EQ(offset, 4u);
		EXPECT_GT(size, 4u);
		EXPECT_STREQ(modname, "A");
		/* Only text regions are searched. */
		unsigned long data = (unsigned long)a.mod->mem[MOD_DATA].base + 8;
		// The address is in the module but in its data region, and a result of 0 means that no
		// symbol was found.
		EXPECT_EQ(module_address_symbol(data, &size, &offset, &modname, name), 0);
		if (!stage)
			module_kallsyms_init_done(a.mod);
	}
	EXPECT_EQ(a.mod->kallsyms, &a.mod->core_kallsyms);
	list_del(&a.mod->list);
	kernel_exports_set(nullptr, nullptr);
}

TEST(RealModules, UnknownSymbolsAreEachNamed)
{
	// With an empty kernel table the module's imports cannot be resolved.
	kernel_exports_set(nullptr, nullptr);
	real_module r("mod_a.ko");
	printk_capture cap;
	EXPECT_EQ(r.load_until_relocation(), -ENOENT);
	EXPECT_NE(cap.text().find("A: Unknown symbol _printk (err -2)"), std::string::npos)
	    << cap.text();
}

TEST(RealModules, ExportsSortedAndNamespacesChecked)
{
	static const ksymtab_entry kernel[] = {
	    {0x100, "_printk", ""}, {0x200, "param_ops_charp", ""}, {0x300, "param_ops_int", ""}};
	kernel_exports_set(kernel, kernel + 3);
	real_module a("mod_a.ko");
	printk_capture cap;
	ASSERT_EQ(a.load_until_relocation(), 0) << cap.text();
	ASSERT_EQ(a.relocate(), 0) << cap.text();
	const ksymtab_entry *syms =
	    reinterpret_cast<const ksymtab_entry *>((unsigned long)a.section("__ksymtab"));
	auto word = [](const void *p) { return word_at(static_cast<const u32 *>(p)); };
	auto str = [](u32 addr) {
		return std::string(reinterpret_cast<const char *>((unsigned long)addr));
	};
	// Two entries of 12 bytes each: value, name and namespace as 32-bit words.
	EXPECT_EQ(mod_shdr_size(&a.info().sechdrs[module_section_find(&a.info(), "__ksymtab")]),
		  24u);
	// The entries are in name order, which the export search depends on.
	EXPECT_EQ(str(word(&syms[0].name)), "mod_a_answer");
	EXPECT_EQ(str(word(&syms[1].name)), "mod_a_secret");
	EXPECT_EQ(str(word(&syms[1].name_space)), "NORVA_TEST");
	EXPECT_EQ(str(word(&syms[0].name_space)), "");

	/* A module using a namespaced symbol it does not import is refused. */
	static const ksymtab_entry ns_kernel[] = {{0x100, "_printk", "NETDEV_INTERNAL"},
						  {0x200, "param_ops_charp", ""},
						  {0x300, "param_ops_int", ""}};
	// The same three names, but "_printk" now belongs to a namespace that the module does not
	// import.
	kernel_exports_set(ns_kernel, ns_kernel + 3);
	// A fresh copy of the file, because loading changed the first image's headers and symbols in
	// place.
	real_module b("mod_a.ko");
	// Drops the first load's messages, so the text found below comes from the second.
	cap.clear();
	EXPECT_EQ(b.load_until_relocation(), -EINVAL);
	EXPECT_NE(cap.text().find("A: module uses symbol (_printk) from namespace NETDEV_INTERNAL, "
				  "but does not import it."),
		  std::string::npos)
	    << cap.text();
	kernel_exports_set(nullptr, nullptr);
}
#endif

TEST(ModuleBlacklist, WholeNamesOfTheListOnly)
{
	// Holds an empty item between two commas, which the walk must step over to reach "x".
	char list[] = "B,slow,,x";
	module_blacklist = list;
	const struct {
		const char *name;
		bool refused;
	} rows[] = {{"B", true},    {"slow", true},    {"x", true},
		    {"slo", false}, {"slower", false}, {"A", false}};
	for (const auto &r : rows)
		EXPECT_EQ(module_name_blacklisted(r.name), r.refused) << r.name;
	// The list is a local array, so the global pointer must not keep it after the test.
	module_blacklist = nullptr;
	EXPECT_FALSE(module_name_blacklisted("B"));
}

TEST(ModuleReferences, CountsNeverGoBelowZero)
{
	struct row {
		module_state state;
		int count;
		bool got;
		int after;
	};
	// A coming module can be referenced like a live one. A going module and one whose count has
	// reached 0 refuse, and their counts stay as they were.
	const row rows[] = {
	    {MODULE_STATE_LIVE, 1, true, 2},
	    {MODULE_STATE_COMING, 3, true, 4},
	    {MODULE_STATE_GOING, 1, false, 1},
	    {MODULE_STATE_LIVE, 0, false, 0},
	};
	for (const row &r : rows) {
		module m{};
		m.state = r.state;
		atomic_set(&m.refcnt, r.count);
		EXPECT_EQ(try_module_get(&m), r.got) << r.state << " " << r.count;
		EXPECT_EQ(atomic_read(&m.refcnt), r.after);
	}
	// Null stands for the kernel itself, which cannot go away, so a reference is granted and the
	// two calls below do nothing.
	EXPECT_TRUE(try_module_get(nullptr));
	module_put(nullptr);
	__module_get(nullptr);

	module m{};
	atomic_set(&m.refcnt, 1);
	module_put(&m);
	EXPECT_EQ(atomic_read(&m.refcnt), 0);
	printk_capture cap;
	// One put too many: the count stays at 0 and a warning is logged.
	module_put(&m);
	EXPECT_EQ(atomic_read(&m.refcnt), 0);
	EXPECT_NE(cap.text().find("WARNING: "), std::string::npos);
}

TEST(ModuleReferences, StatusStringsAndTheLoadedModulesLine)
{
	struct row {
		unsigned long taints;
		module_state state;
		bool states;
		const char *want;
	};
	// Each taint bit has a letter: 1 is F, 10 is C, 12 is O and 18 is N. A coming module adds '+'
	// and a going one '-', but only when states are asked for; with nothing to show the string is
	// empty, without brackets.
	const row rows[] = {
	    {0, MODULE_STATE_LIVE, true, ""},
	    {1ul << 12, MODULE_STATE_LIVE, true, "(O)"},
	    {(1ul << 1) | (1ul << 12), MODULE_STATE_COMING, true, "(FO+)"},
	    {0, MODULE_STATE_GOING, true, "(-)"},
	    {0, MODULE_STATE_GOING, false, ""},
	    {(1ul << 10) | (1ul << 18), MODULE_STATE_GOING, false, "(CN)"},
	};
	for (const row &r : rows) {
		module m{};
		m.taints = r.taints;
		m.state = r.state;
		char buf[24];
		EXPECT_STREQ(module_status_string(&m, buf, r.states), r.want);
	}

	module a{}, b{}, hidden{};
	strcpy(a.name, "A");
	a.taints = 1ul << 12;
	strcpy(b.name, "B");
	b.state = MODULE_STATE_COMING;
	strcpy(hidden.name, "forming");
	hidden.state = MODULE_STATE_FORMING;
	list_add(&a.list, &modules_loaded);
	list_add(&b.list, &modules_loaded);
	list_add(&hidden.list, &modules_loaded);
	printk_capture cap;
	module_print_loaded();
	// Newest first, as the list is kept, and without the forming module.
	EXPECT_NE(cap.text().find("Modules linked in: B(+) A(O)\n"), std::string::npos)
	    << cap.text();
	list_del(&hidden.list);
	list_del(&b.list);
	list_del(&a.list);
}

TEST(ModuleAddresses, RegionsOfListedModulesOnly)
{
	// The arrays stand in for module memory and are aligned to pages, as real regions are.
	alignas(4096) static u8 text[8192], data[4096], init_text[4096];
	module m{};
	strcpy(m.name, "m");
	m.mem[MOD_TEXT] = {text, false, sizeof(text)};
	m.mem[MOD_DATA] = {data, false, sizeof(data)};
	m.mem[MOD_INIT_TEXT] = {init_text, false, sizeof(init_text)};
	// Done before listing, so that the range covering all modules includes these regions when
	// lookups begin.
	module_bounds_widen(&m);
	list_add(&m.list, &modules_loaded);
	auto at = [](const void *p, size_t off) {
		return reinterpret_cast<unsigned long>(p) + off;
	};
	struct row {
		unsigned long addr;
		module *any, *text_only;
	};
	// The last byte of a region still belongs to it, and data addresses belong to the module but
	// not to its text. The last two rows lie past all three regions and far below them.
	const row rows[] = {
	    {at(text, 0), &m, &m},
	    {at(text, sizeof(text) - 1), &m, &m},
	    {at(data, 100), &m, nullptr},
	    {at(init_text, 4), &m, &m},
	    {at(text, sizeof(text) + sizeof(data) + sizeof(init_text) + 8192), nullptr, nullptr},
	    {0x10, nullptr, nullptr},
	};
	for (const row &r : rows) {
		EXPECT_EQ(module_of_address(r.addr), r.any) << std::hex << r.addr;
		EXPECT_EQ(module_of_text_address(r.addr), r.text_only) << std::hex << r.addr;
	}
	EXPECT_TRUE(text_address_in_module(at(text, 4)));
	EXPECT_FALSE(text_address_in_module(at(data, 4)));
	EXPECT_TRUE(address_in_module(at(data, 4)));
	/* A forming module's regions are never answered. */
	m.state = MODULE_STATE_FORMING;
	// The same address that was answered above, so it is the state alone that makes the
	// difference.
	EXPECT_EQ(module_of_address(at(text, 0)), nullptr);
	list_del(&m.list);
}

} // namespace
