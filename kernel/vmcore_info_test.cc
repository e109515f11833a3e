/* The crash-dump information text and note: line cuts, the page cut, the layout, "elfcorehdr=". */
#include <asm/linear_map.h>
#include <norva/buildid.h>
#include <norva/panic.h>
#include <norva/slab.h>
#include <norva/vmcore_info.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// These tests drive the global crash-dump text and note buffers through the append, note-update
// and boot calls, then compare the resulting bytes. The fixture clears both buffers and the length
// before each of its tests, because the globals outlive a single test. The option test at the end
// needs no buffers and works on the parsed address and size alone.
class VmcoreInfo : public testing::Test
{
protected:
	void SetUp() override
	{
		// The buffers are allocated just when none exist yet; a failed allocation leaves SetUp
		// here, before the clearing below could write through a null pointer.
		if (!vmcoreinfo_data)
			ASSERT_EQ(vmcoreinfo_buffers_alloc(), 0);
		std::memset(vmcoreinfo_data, 0, VMCOREINFO_BYTES);
		std::memset(vmcoreinfo_note, 0, VMCOREINFO_NOTE_BYTES);
		vmcoreinfo_size = 0;
	}
	static std::string text() { return std::string(vmcoreinfo_data, vmcoreinfo_size); }
	static unsigned note_word(size_t byte)
	{
		auto *p = reinterpret_cast<const unsigned char *>(vmcoreinfo_note) + byte;
		// Joining the bytes by hand reads a big-endian word whatever the host's byte order: 00 00
		// 00 0b gives 11.
		return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3];
	}
};

TEST_F(VmcoreInfo, LongLineIsCutTo79Characters)
{
	std::string longer(100, 'x');
	vmcoreinfo_append_line("%s\n", longer.c_str());
	EXPECT_EQ(text(), std::string(79, 'x')) << "the newline is lost with the cut";
	vmcoreinfo_append_line("PAGESIZE=%ld\n", 4096l);
	EXPECT_EQ(text(), std::string(79, 'x') + "PAGESIZE=4096\n");
}

TEST_F(VmcoreInfo, PageCutWarnsOnceAndThenAddsNothing)
{
	std::string line(69, 'a'); /* 70 bytes with its newline */
	// The loop ends with at least 10 bytes free. If the text area is 4096 bytes, it stops after 58
	// lines, at 4060, leaving 36 for the 70-byte line below.
	while (vmcoreinfo_size + 70 <= VMCOREINFO_BYTES - 10)
		vmcoreinfo_append_line("%s\n", line.c_str());
	size_t before = vmcoreinfo_size;
	unsigned warnings = warn_count_read();
	vmcoreinfo_append_line("%s\n", line.c_str()); /* only part of it fits */
	EXPECT_EQ(vmcoreinfo_size, VMCOREINFO_BYTES);
	EXPECT_EQ(text().substr(before), line.substr(0, VMCOREINFO_BYTES - before));
	EXPECT_EQ(warn_count_read(), warnings + 1);
	vmcoreinfo_append_line("more\n");
	EXPECT_EQ(vmcoreinfo_size, VMCOREINFO_BYTES);
	EXPECT_EQ(warn_count_read(), warnings + 1) << "the warning is printed once";
}

TEST_F(VmcoreInfo, NoteLayout)
{
	vmcoreinfo_note_update();
	EXPECT_EQ(note_word(0), 0u) << "an empty text writes no note";

	vmcoreinfo_append_line("OSRELEASE=%s\n", "0.1.0"); /* 16 bytes */
	vmcoreinfo_append_line("A=1\n");                   /* 20 bytes: padded to 20 */
	vmcoreinfo_append_line("B\n");                     /* 22 bytes: padded to 24 */
	vmcoreinfo_note_update();
	// The name size is 11 because it counts the terminator of "VMCOREINFO". The name is padded to
	// 12 bytes, so the text starts at 12 + 12 = 24 and ends at 46, with two padding bytes up to
	// 48.
	EXPECT_EQ(note_word(0), 11u);
	EXPECT_EQ(note_word(4), 22u) << "the description size is the text's length";
	EXPECT_EQ(note_word(8), 0u);
	const char *p = reinterpret_cast<const char *>(vmcoreinfo_note);
	EXPECT_EQ(std::memcmp(p + 12, "VMCOREINFO\0\0", 12), 0);
	EXPECT_EQ(std::string(p + 24, 22), "OSRELEASE=0.1.0\nA=1\nB\n");
	EXPECT_EQ(p[46], 0);
	EXPECT_EQ(p[47], 0);
	for (size_t w = 48; w < 60; w += 4)
		EXPECT_EQ(note_word(w), 0u) << "the empty note follows the padded text at " << w;
	EXPECT_EQ(vmcoreinfo_note_phys(), __pa(vmcoreinfo_note));
}

TEST_F(VmcoreInfo, StartUpLinesInOrder)
{
	for (unsigned i = 0; i < BUILD_ID_SIZE_MAX; i++)
		kernel_build_id[i] = u8(0xa0 + i);
	kfree(vmcoreinfo_data);
	kfree(vmcoreinfo_note);
	ASSERT_EQ(vmcoreinfo_boot_init(), 0);
	std::string t = text();
	// Searching backwards from position 0 can match at the very start alone, so this is a prefix
	// test.
	EXPECT_EQ(t.rfind("OSRELEASE=0.1.0\nBUILD-ID=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3\n"
			  "PAGESIZE=4096\nSYMBOL(init_uts_ns)=",
			  0),
		  0u)
	    << t.substr(0, 200);
	const char *in_order[] = {"OFFSET(uts_namespace.name)=",
				  "NUMBER(VMALLOC_START)=0x",
				  "SIZE(page)=32\n",
				  "OFFSET(page.private)=",
				  "LENGTH(zone.free_area)=11\n",
				  "SYMBOL(prb)=",
				  "LENGTH(free_area.free_list)=6\n",
				  "NUMBER(PG_head_mask)=",
				  "SYMBOL(kallsyms_offsets)=",
				  "SYMBOL(cur_cpu_spec)=",
				  "NUMBER(RADIX_MMU)=0\n"};
	size_t at = 0;
	for (const char *line : in_order) {
		// Each search starts where the last line was found, which checks order as well as
		// presence. A missing line leaves the position alone, so the later ones are still looked
		// for.
		size_t found = t.find(line, at);
		EXPECT_NE(found, std::string::npos) << line;
		if (found != std::string::npos)
			at = found;
	}
	EXPECT_EQ(t.substr(t.size() - 15), "KERNELOFFSET=0\n");
	EXPECT_EQ(note_word(4), vmcoreinfo_size) << "the note is built from the text";
}

TEST(VmcoreInfoOption, ElfCoreHeaderForms)
{
	struct row {
		const char *value;
		int ret;
		unsigned long long address, size;
	} rows[] = {
	    {"0x1000@0x2000000", 0, 0x2000000, 0x1000},
	    {"4K@32M", 0, 32ull << 20, 4096},
	    {"16M", 0, 16ull << 20, 0},
	    {"", -22, ~0ull, 0},
	    {"@16M", -22, ~0ull, 0},
	    {"4K@", -22, ~0ull, 0},
	    {nullptr, -22, ~0ull, 0},
	};
	for (const row &r : rows) {
		// The preset values show whether a rejected option left the globals untouched: the failing
		// rows expect all ones and zero back.
		crash_header_address = ~0ull;
		crash_header_size = 0;
		std::string v = r.value ? r.value : "";
		EXPECT_EQ(vmcoreinfo_option_elfcorehdr(r.value ? v.data() : nullptr), r.ret)
		    << (r.value ? r.value : "(none)");
		EXPECT_EQ(crash_header_address, r.address) << v;
		EXPECT_EQ(crash_header_size, r.size) << v;
	}
}

} // namespace
