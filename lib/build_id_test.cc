/*
 * Build IDs: ELF images of both classes built in memory, with note segments
 * that hold other notes, oversized descriptors and the GNU note.
 */
#include "test_errno.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <norva/buildid.h>
#include <norva/elf.h>

namespace
{

// Builds note buffers and complete ELF images in memory and checks which build ID the parser takes
// from them, or which error it returns. notes() serializes a list of these records, id() supplies
// recognizable descriptor bytes, and image() places the resulting buffers behind an ELF header and
// program headers. Most inputs put unsuitable notes ahead of the right one, so a parser that stops
// too early or accepts too much fails. The last test writes the global kernel_build_id.
struct note {
	u32 type;
	std::string name; /* with its NUL */
	std::vector<u8> desc;
};

// The explicit length 4 keeps the terminating NUL, which the parser counts in the name size.
const std::string GNU("GNU", 4), XYZ("XYZ", 4);

std::vector<u8> notes(const std::vector<note> &list)
{
	std::vector<u8> out;
	for (const note &n : list) {
		// The header records the unpadded sizes. A 21-byte descriptor is stored as 21 but occupies
		// 24 bytes, and the parser must do the same rounding to find the next note.
		elf_note h = {u32(n.name.size()), u32(n.desc.size()), n.type};
		out.insert(out.end(), (u8 *)&h, (u8 *)&h + sizeof(h));
		out.insert(out.end(), n.name.begin(), n.name.end());
		out.resize((out.size() + 3) & ~size_t(3));
		out.insert(out.end(), n.desc.begin(), n.desc.end());
		out.resize((out.size() + 3) & ~size_t(3));
	}
	return out;
}

// Consecutive byte values starting at first, so id(3, 9) is 9, 10, 11; a shifted or truncated copy
// shows up in the comparison.
std::vector<u8> id(size_t n, u8 first = 1)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = u8(first + i);
	return v;
}

/* An ELF image whose program headers are the given segments, each a note segment or a load. */
template <typename Ehdr, typename Phdr>
std::vector<u8> image(u8 cls, u16 type,
		      const std::vector<std::pair<u32, std::vector<u8>>> &segments)
{
	// Space for all headers is reserved first, so that segment data can be appended behind them.
	std::vector<u8> out(sizeof(Ehdr) + segments.size() * sizeof(Phdr));
	Ehdr eh = {};
	memcpy(eh.e_ident,
	       "\x7f"
	       "ELF",
	       4);
	eh.e_ident[EI_CLASS] = cls;
	eh.e_type = type;
	eh.e_phoff = sizeof(Ehdr);
	eh.e_phnum = u16(segments.size());
	memcpy(out.data(), &eh, sizeof(eh));
	for (size_t i = 0; i < segments.size(); i++) {
		Phdr ph = {};
		ph.p_type = segments[i].first;
		// The current end of the image is the segment's file offset, so it has to be read before
		// the data is appended.
		ph.p_offset = out.size();
		ph.p_filesz = segments[i].second.size();
		out.insert(out.end(), segments[i].second.begin(), segments[i].second.end());
		memcpy(out.data() + sizeof(Ehdr) + i * sizeof(Phdr), &ph, sizeof(ph));
	}
	return out;
}

TEST(BuildId, NotesBuffer)
{
	u8 out[BUILD_ID_SIZE_MAX];
	// The first three notes each fail one condition: wrong type, a descriptor one byte over the
	// limit, and a foreign name. Only the fourth qualifies.
	auto buf =
	    notes({{1, GNU, id(4)}, {3, GNU, id(21)}, {3, XYZ, id(8)}, {3, GNU, id(20, 0x40)}});
	ASSERT_EQ(build_id_from_buffer(buf.data(), out, u32(buf.size())), 0);
	EXPECT_EQ(std::vector<u8>(out, out + 20), id(20, 0x40));

	auto shortid = notes({{3, GNU, id(3, 9)}});
	// The non-zero fill proves that the parser itself writes the 17 padding bytes after a 3-byte
	// ID.
	memset(out, 0xee, sizeof(out));
	ASSERT_EQ(build_id_from_buffer(shortid.data(), out, u32(shortid.size())), 0);
	std::vector<u8> want = id(3, 9);
	want.resize(20, 0);
	EXPECT_EQ(std::vector<u8>(out, out + 20), want) << "zero-padded";

	auto none = notes({{3, GNU, id(21)}, {3, GNU, {}}});
	EXPECT_EQ(build_id_from_buffer(none.data(), out, u32(none.size())), -EINVAL);
	/* A name size that runs past the buffer ends the search. */
	auto bad = notes({{3, GNU, id(4)}});
	// Rounding this size up to a multiple of 4 would wrap to 0 in 32 bits and look like an empty
	// name; align4() reports the overflow instead.
	reinterpret_cast<elf_note *>(bad.data())->n_namesz = 0xfffffffe;
	EXPECT_EQ(build_id_from_buffer(bad.data(), out, u32(bad.size())), -EINVAL);
	EXPECT_EQ(build_id_from_buffer(bad.data(), out, 0), -EINVAL);
}

TEST(BuildId, ElfImagesOfBothClasses)
{
	auto first = notes({{1, GNU, id(4)}});
	auto second = notes({{3, GNU, id(20, 0x10)}});
	u8 out[BUILD_ID_SIZE_MAX];
	u32 size = 0;

	// The walk has to skip a segment that is no note segment, then survive a note segment without
	// a build ID, before it reaches the third.
	auto img32 = image<elf32_hdr, elf32_phdr>(
	    ELFCLASS32, ET_EXEC, {{1, id(8)}, {PT_NOTE, first}, {PT_NOTE, second}});
	ASSERT_EQ(build_id_parse_image(img32.data(), img32.size(), out, &size), 0);
	EXPECT_EQ(size, 20u);
	EXPECT_EQ(std::vector<u8>(out, out + 20), id(20, 0x10));

	auto img64 =
	    image<elf64_hdr, elf64_phdr>(ELFCLASS64, ET_DYN, {{PT_NOTE, first}, {PT_NOTE, second}});
	// Cleared so that the 20 left by the 32-bit image cannot satisfy the next check.
	size = 0;
	ASSERT_EQ(build_id_parse_image(img64.data(), img64.size(), out, &size), 0);
	EXPECT_EQ(size, 20u);

	// Type 1 is a relocatable file, which is refused although its note segment holds a valid ID.
	auto rel = image<elf32_hdr, elf32_phdr>(ELFCLASS32, 1, {{PT_NOTE, second}});
	EXPECT_EQ(build_id_parse_image(rel.data(), rel.size(), out, &size), -EINVAL);
	auto nonote = image<elf32_hdr, elf32_phdr>(ELFCLASS32, ET_EXEC, {{PT_NOTE, first}});
	EXPECT_EQ(build_id_parse_image(nonote.data(), nonote.size(), out, &size), -EINVAL);
	auto badclass = img32;
	badclass[EI_CLASS] = 3;
	EXPECT_EQ(build_id_parse_image(badclass.data(), badclass.size(), out, &size), -EINVAL);
	auto notelf = img32;
	notelf[1] = 'X';
	EXPECT_EQ(build_id_parse_image(notelf.data(), notelf.size(), out, &size), -EINVAL);
	/* A program-header table past the image is a short read. */
	EXPECT_EQ(build_id_parse_image(img32.data(), sizeof(elf32_hdr) + 10, out, &size), -EIO);
}

TEST(BuildId, FilesNeedThePageCache)
{
	u8 out[BUILD_ID_SIZE_MAX];
	u32 size;
	// With a null file the reader falls back to its memory source, which is empty here, so the
	// first header fetch fails with -EIO.
	EXPECT_EQ(build_id_parse_file(nullptr, out, &size), -EIO);
}

TEST(BuildId, KernelBuildId)
{
	auto buf = notes({{3, GNU, id(20, 0x80)}});
	kernel_build_id_init(buf.data(), u32(buf.size()));
	EXPECT_EQ(std::vector<u8>(kernel_build_id, kernel_build_id + 20), id(20, 0x80));
	// Four bytes are less than a note header, so parsing fails and the ID set above is cleared
	// rather than kept.
	kernel_build_id_init(buf.data(), 4);
	EXPECT_EQ(std::vector<u8>(kernel_build_id, kernel_build_id + 20), std::vector<u8>(20, 0));
}

} // namespace
