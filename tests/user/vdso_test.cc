/*
 * The vDSO lookup over a small image built here: symbols found through
 * the dynamic table's hash count, told apart by their version names, and
 * no answer without an image, for an unknown name or a wrong version.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "user/libc/libc_internal.h"

#include <norva/elf.h>

extern "C" {
void *vdso_symbol(const char *name, const char *version);
unsigned long u_getauxval(unsigned long type);
int u_getpagesize(void);
}

namespace
{

// These records follow the ELF32 layouts byte for byte: 8 bytes for dyn, 16 for sym, 20 for
// verdef, 8 for verdaux. A wider field would shift everything the lookup reads.
struct dyn {
	s32 tag;
	u32 value;
};
struct sym {
	u32 name, value, size;
	u8 info, other;
	u16 section;
};
struct verdef {
	u16 version, flags, index, count;
	u32 hash, aux, next;
};
struct verdaux {
	u32 name, next;
};

/* An image with the sections at fixed offsets, linked at 0 like the vDSO. */
struct fake_vdso {
	alignas(8) unsigned char bytes[2048] = {};

	template <typename T>
	T *at(size_t off)
	{
		return reinterpret_cast<T *>(bytes + off);
	}

	fake_vdso()
	{
		static const char strings[] =
		    "\0__kernel_clock_gettime\0__kernel_getcpu\0NORVA_2.6.15\0"
		    "OTHER_1\0vdso\0undefined_one";
		// Offset of s in the string table: 1 for "__kernel_clock_gettime", 24 for
		// "__kernel_getcpu". An unlisted string gives 0, the empty name.
		auto name = [](const char *s) {
			for (u32 k = 1; k < sizeof(strings); k++) {
				if (!strcmp(strings + k, s))
					return k;
			}
			return 0u;
		};
		// The sections must not overlap: the 80 bytes of strings end at 464, and the three 28-byte
		// version records end at 628, below the lowest symbol value, 0x400.
		constexpr size_t PH = 52, DYN = 128, HASH = 200, SYM = 256, STR = 384, VERSYM = 512,
				 VERDEF = 544;
		auto *eh = at<elf32_hdr>(0);
		memcpy(eh->e_ident,
		       "\x7f"
		       "ELF",
		       4);
		eh->e_type = ET_DYN;
		eh->e_phoff = PH;
		eh->e_phentsize = sizeof(elf32_phdr);
		eh->e_phnum = 2;
		*at<elf32_phdr>(PH) = {1, 0, 0, 0, sizeof(bytes), sizeof(bytes), 5, 4096};
		*at<elf32_phdr>(PH + 32) = {2, DYN, DYN, DYN, 48, 48, 4, 4};
		const dyn table[] = {
		    {4, HASH}, {5, STR}, {6, SYM}, {0x6ffffff0, VERSYM}, {0x6ffffffc, VERDEF},
		    {0, 0}};
		memcpy(at<dyn>(DYN), table, sizeof(table));
		at<u32>(HASH)[1] = 5; /* the chain count: the number of symbols */
		// Entries 1 and 3 share a name, so only the version tells 0x400 from 0x600. Entry 4 has
		// section 0, undefined, although its version matches.
		sym *s = at<sym>(SYM);
		s[1] = {name("__kernel_clock_gettime"), 0x400, 32, 0x12, 0, 7};
		s[2] = {name("__kernel_getcpu"), 0x500, 32, 0x12, 0, 7};
		s[3] = {name("__kernel_clock_gettime"), 0x600, 32, 0x12, 0, 7};
		s[4] = {name("undefined_one"), 0x700, 0, 0x12, 0, 0};
		// One version index per symbol: 2 is "NORVA_2.6.15" and 3 is "OTHER_1" in the records
		// below.
		const u16 versions[] = {0, 2, 2, 3, 2};
		memcpy(at<u16>(VERSYM), versions, sizeof(versions));
		const char *version_names[] = {"vdso", "NORVA_2.6.15", "OTHER_1"};
		for (u16 k = 0; k < 3; k++) {
			// Each verdef has its verdaux 20 bytes on, and a next of 0 ends the chain. The hashes
			// stay 0, so a match must come from the names.
			size_t off = VERDEF + k * 28;
			*at<verdef>(off) = {1, 0, u16(k + 1), 1, 0, 20, k < 2 ? 28u : 0u};
			*at<verdaux>(off + 20) = {name(version_names[k]), 0};
		}
		memcpy(at<char>(STR), strings, sizeof(strings));
	}
};

TEST(UserAuxVector, PageSizeAndVdsoSymbolsByNameAndVersion)
{
	static fake_vdso image;
	auto base = reinterpret_cast<unsigned long>(image.bytes);
	// Pairs of type and value, ended by type 0. 8192 differs from the 4096 expected without an
	// entry, so it must come from here.
	const unsigned long aux[] = {6, 8192, 33, base, 0, 0};
	char *no_env[] = {nullptr};
	libc_start(no_env, aux);
	EXPECT_EQ(u_getauxval(33), base);
	EXPECT_EQ(u_getauxval(6), 8192u);
	EXPECT_EQ(u_getauxval(25), 0u);
	EXPECT_EQ(u_getpagesize(), 8192);

	EXPECT_EQ(vdso_symbol("__kernel_clock_gettime", "NORVA_2.6.15"), image.bytes + 0x400);
	EXPECT_EQ(vdso_symbol("__kernel_clock_gettime", "OTHER_1"), image.bytes + 0x600);
	EXPECT_EQ(vdso_symbol("__kernel_getcpu", "NORVA_2.6.15"), image.bytes + 0x500);
	EXPECT_EQ(vdso_symbol("__kernel_getcpu", "OTHER_1"), nullptr);
	EXPECT_EQ(vdso_symbol("__kernel_clock_gettime", "NORVA_0"), nullptr);
	EXPECT_EQ(vdso_symbol("undefined_one", "NORVA_2.6.15"), nullptr);
	EXPECT_EQ(vdso_symbol("__kernel_time", "NORVA_2.6.15"), nullptr);

	/* A program started without a vDSO finds nothing. */
	const unsigned long none[] = {0, 0};
	// This second start must replace the image address kept from the first, or the lookup would
	// still succeed.
	libc_start(no_env, none);
	EXPECT_EQ(vdso_symbol("__kernel_clock_gettime", "NORVA_2.6.15"), nullptr);
	EXPECT_EQ(u_getpagesize(), 4096);
}

} // namespace
