/*
 * The ELF core writer on the host, into a file that keeps what it is
 * given: the header count of 65535 areas and more (0xffff and the section
 * header), and the argument text cut at 79 bytes.
 */
#include "../kernel/task_test_fixture.h"

#include <norva/coredump.h>
#include <norva/elf.h>
#include <norva/file.h>
#include <norva/fs.h>
#include <norva/iov_iter.h>
#include <norva/mm_area.h>
#include <norva/signal_types.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string image;

ssize_t keep(kiocb *req, iov_iter *from)
{
	size_t n = iov_iter_count(from);
	std::string chunk(n, '\0');
	size_t done = _copy_from_iter(chunk.data(), n, from);
	if (size_t(req->pos) + done > image.size())
		image.resize(size_t(req->pos) + done);
	image.replace(size_t(req->pos), done, chunk, 0, done);
	req->pos += s64(done);
	return ssize_t(done);
}

const file_ops keeping_ops = {.write_iterator = keep};

/* The notes of the core, in order: (type, descriptor bytes). */
std::vector<std::pair<u32, std::string>> notes_of(const std::string &core, const elf32_phdr &ph)
{
	std::vector<std::pair<u32, std::string>> out;
	for (u32 at = ph.p_offset; at + 12 <= ph.p_offset + ph.p_filesz;) {
		elf_note n;
		memcpy(&n, core.data() + at, sizeof(n));
		u32 desc = at + 12 + ((n.n_namesz + 3) & ~3u);
		out.emplace_back(n.n_type, core.substr(desc, n.n_descsz));
		at = desc + ((n.n_descsz + 3) & ~3u);
	}
	return out;
}

struct ElfCore : TaskWorld {
	mm_struct mm = {};
	mm_struct *own_mm = nullptr;
	inode sink_inode = {};
	file sink = {};
	signal_info info = {};
	coredump_state cs = {};
	char args[100];

	void SetUp() override
	{
		TaskWorld::SetUp();
		image.clear();
		own_mm = init_task.mm;
		init_task.mm = &mm;
		/* The argument area: 100 bytes of words separated by NULs. */
		for (size_t k = 0; k < sizeof(args); k++)
			args[k] = k % 10 == 9 ? '\0' : char('a' + k % 10);
		mm.arg_start = u32(reinterpret_cast<unsigned long>(args));
		mm.arg_end = mm.arg_start + sizeof(args);
		sink_inode.mode = MODE_CHAR | 0600; /* no super block to freeze */
		sink.f_inode = &sink_inode;
		sink.ops = &keeping_ops;
		sink.mode = FM_WRITE | FM_CAN_WRITE | FM_NOTIFY_OFF;
		sink.refs = 0x100;
		info.signo = 11;
		cs.info = &info;
		cs.f = &sink;
		cs.limit = 0xffffffffu;
	}
	void TearDown() override
	{
		init_task.mm = own_mm;
		TaskWorld::TearDown();
	}
	elf32_hdr header() const
	{
		elf32_hdr h;
		memcpy(&h, image.data(), sizeof(h));
		return h;
	}
	elf32_phdr program_header(unsigned k) const
	{
		elf32_phdr p;
		memcpy(&p, image.data() + sizeof(elf32_hdr) + k * sizeof(p), sizeof(p));
		return p;
	}
};

TEST_F(ElfCore, ArgumentTextIsCutAt79Bytes)
{
	coredump_area area = {0x10000000, 0x10002000, VM_READ | VM_WRITE, 0, 0, nullptr};
	cs.areas = &area;
	cs.area_count = 1;
	ASSERT_TRUE(elf_write_core(&cs));
	elf32_hdr h = header();
	EXPECT_EQ(h.e_type, 4);
	EXPECT_EQ(h.e_machine, 20);
	EXPECT_EQ(h.e_phnum, 2);
	EXPECT_EQ(h.e_shnum, 0);
	elf32_phdr load = program_header(1);
	EXPECT_EQ(load.p_type, 1u);
	EXPECT_EQ(load.p_memsz, 0x2000u);
	EXPECT_EQ(load.p_flags, 6u);
	auto notes = notes_of(image, program_header(0));
	ASSERT_GE(notes.size(), 5u);
	EXPECT_EQ(notes[0].first, 1u);
	EXPECT_EQ(notes[1].first, 3u);
	EXPECT_EQ(notes[4].first, 0x46494c45u) << "a mapped-files note even with no files";
	const std::string &ps = notes[1].second;
	ASSERT_EQ(ps.size(), 128u);
	std::string text = ps.substr(48, 80);
	std::string want;
	for (size_t k = 0; k < 79; k++)
		want += args[k] ? args[k] : ' ';
	EXPECT_EQ(text.substr(0, 79), want);
	EXPECT_EQ(text[79], '\0');
	/* The mapped-files note of no files: a count of 0 and the page size. */
	u32 words[2];
	memcpy(words, notes[4].second.data(), sizeof(words));
	EXPECT_EQ(words[0], 0u);
	EXPECT_EQ(words[1], 4096u);
}

TEST_F(ElfCore, SixtyFiveThousandAreasUseTheSectionHeader)
{
	std::vector<coredump_area> areas(65535);
	for (u32 k = 0; k < areas.size(); k++)
		areas[k] = {
		    0x10000000 + k * 0x1000, 0x10001000 + k * 0x1000, VM_READ, 0, 0, nullptr};
	cs.areas = areas.data();
	cs.area_count = int(areas.size());
	ASSERT_TRUE(elf_write_core(&cs));
	elf32_hdr h = header();
	EXPECT_EQ(h.e_phnum, 0xffff);
	EXPECT_EQ(h.e_shnum, 1);
	EXPECT_EQ(h.e_shentsize, 40);
	ASSERT_EQ(image.size(), size_t(h.e_shoff) + sizeof(elf32_shdr));
	elf32_shdr sh;
	memcpy(&sh, image.data() + h.e_shoff, sizeof(sh));
	EXPECT_EQ(sh.sh_size, 1u);
	EXPECT_EQ(sh.sh_info, 65536u) << "the real header count";
	EXPECT_EQ(sh.sh_type, 0u);
}

} // namespace
