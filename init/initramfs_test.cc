/*
 * The archive unpacker over a fake file system: plain and compressed
 * streams, their padding, every kind of entry, hard links, directory times,
 * headers split across decompressed blocks, and the error texts.
 */
#include <string>

#include <gtest/gtest.h>

#include <norva/dev_number.h>

#include "../lib/printk_capture.h"
#include "initramfs_fake_fs.h"

namespace
{

// Runs the unpacker on archives built in memory and checks both the error text it returns and the
// nodes it leaves in the fake file system. SetUp empties the fake and points the global archive_fs
// at it, so that has to happen before unpack() is called; TearDown demands that every file opened
// was closed, also after a failed run. Tests that try several inputs reset the fake between them.
// every_kind() and expect_every_kind() describe the same archive and have to be changed together.
struct ArchiveTest : ::testing::Test {
	void SetUp() override
	{
		ffs().reset();
		archive_fs = &fake_archive_ops;
	}
	void TearDown() override { EXPECT_EQ(ffs().open_files, 0); }

	/* The unpacker's result for these bytes, "" on success. */
	static std::string unpack(std::string bytes)
	{
		// The unpacker takes a writable buffer, hence the parameter by value: the caller's string
		// is left alone.
		const char *err = archive_unpack(bytes.data(), bytes.size());
		return err ? err : "";
	}
};

newc_entry dir(const std::string &name, u32 mtime = 0)
{
	newc_entry e;
	e.name = name;
	e.mode = MODE_DIR | 0755;
	e.mtime = mtime;
	// Directories carry a link count above 1 as well, so the count alone does not make an entry a
	// hard link.
	e.nlink = 2;
	return e;
}

newc_entry reg(const std::string &name, const std::string &data)
{
	newc_entry e;
	e.name = name;
	e.data = data;
	return e;
}

/* A name of a file with two names: inode number ino, link count 2. */
newc_entry linked(const std::string &name, const std::string &data, u32 ino)
{
	newc_entry e = reg(name, data);
	e.ino = ino;
	e.nlink = 2;
	return e;
}

/* A small archive of every kind of entry. */
std::string every_kind()
{
	newc_entry console;
	console.name = "dev/console";
	console.mode = MODE_CHAR | 0600;
	console.rmajor = 5;
	console.rminor = 1;
	newc_entry disk = console;
	disk.name = "dev/big";
	disk.mode = MODE_BLOCK | 0660;
	// Neither 259 nor 0x12345 fits in 8 bits, so a device encoding that kept only the low byte of
	// either would be noticed.
	disk.rmajor = 259;
	disk.rminor = 0x12345;
	newc_entry pipe;
	pipe.name = "dev/pipe";
	pipe.mode = MODE_FIFO | 0644;
	newc_entry link;
	link.name = "bin/sh";
	link.mode = MODE_LINK | 0777;
	link.data = "/bin/two";
	link.mtime = 77;
	newc_entry file = reg("bin/two", "#!/bin/two\nhello\n");
	file.mode = MODE_REG | 0755;
	file.uid = 1000;
	file.gid = 100;
	file.mtime = 55;
	// Each directory precedes its contents, because the fake refuses to create a name whose
	// directory is not there yet.
	return newc(dir("dev")) + newc(console) + newc(disk) + newc(pipe) + newc(dir("bin")) +
	       newc(file) + newc(link) + newc_trailer();
}

void expect_every_kind()
{
	// A failed ASSERT returns from this helper only; a caller's loop goes on with its next case.
	fake_node *c = ffs().find("dev/console");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->mode, MODE_CHAR | 0600);
	EXPECT_EQ(c->dev, dev_encode32(dev_make(5, 1)));
	fake_node *b = ffs().find("dev/big");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->mode, MODE_BLOCK | 0660);
	EXPECT_EQ(dev_decode32(b->dev), dev_make(259, 0x12345));
	ASSERT_NE(ffs().find("dev/pipe"), nullptr);
	EXPECT_EQ(ffs().find("dev/pipe")->mode, MODE_FIFO | 0644);
	fake_node *f = ffs().find("bin/two");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->data, "#!/bin/two\nhello\n");
	EXPECT_EQ(f->mode, MODE_REG | 0755);
	EXPECT_EQ(f->uid, 1000u);
	EXPECT_EQ(f->gid, 100u);
	EXPECT_EQ(f->mtime, 55);
	fake_node *l = ffs().find("bin/sh");
	ASSERT_NE(l, nullptr);
	EXPECT_EQ(l->target, "/bin/two");
	EXPECT_EQ(l->mtime, 77);
}

TEST_F(ArchiveTest, PlainArchiveOfEveryKind)
{
	EXPECT_EQ(unpack(every_kind()), "");
	expect_every_kind();
}

/* Headers, names and data split over decompressed blocks of any size. */
TEST_F(ArchiveTest, CompressedInBlocksOfAnySize)
{
	// A block of 1 byte spreads each 110-byte header over 110 blocks, 7 and 113 cut at shifting
	// places, and 8 MiB holds the whole archive in one block.
	for (size_t block : {size_t(1), size_t(7), size_t(113), size_t(8u << 20)}) {
		SCOPED_TRACE(block);
		ffs().reset();
		EXPECT_EQ(unpack(lz4_legacy(every_kind(), block)), "");
		expect_every_kind();
	}
}

TEST_F(ArchiveTest, StreamsSeparatedByPadding)
{
	std::string plain = newc(dir("a")) + newc(reg("a/one", "1")) + newc_trailer();
	// "a/two" relies on the directory made by the plain archive before it, so the streams have to
	// land in one tree.
	std::string packed = lz4_legacy(newc(reg("a/two", "22")) + newc_trailer());
	std::string pad(4, '\0');
	// The order covers plain to packed, packed to packed and packed to plain, with one or two pads
	// between them and one at the very end.
	std::string all = plain + pad + packed + pad + pad +
			  lz4_legacy(newc(reg("three", "333")) + newc_trailer()) + pad +
			  newc(reg("a/four", "4444")) + newc_trailer() + pad;
	EXPECT_EQ(unpack(all), "");
	for (auto [name, data] :
	     {std::pair{"a/one", "1"}, {"a/two", "22"}, {"three", "333"}, {"a/four", "4444"}}) {
		ASSERT_NE(ffs().find(name), nullptr) << name;
		EXPECT_EQ(ffs().find(name)->data, data);
	}
}

TEST_F(ArchiveTest, ErrorTexts)
{
	newc_entry old = reg("x", "");
	old.magic = "070707";
	newc_entry summed = reg("x", "abc");
	summed.magic = "070702";
	// The data sums to 294, so 1 is wrong; the magic 070702 is what makes the sum count.
	summed.checksum = 1;
	newc_entry unterminated = reg("x", "");
	unterminated.drop_nul = true;
	newc_entry bad_hex = reg("x", "");
	std::string damaged = newc(bad_hex);
	// Byte 30 is the first digit of the fourth field, the group id, and 'g' is the first letter
	// past the hexadecimal digits.
	damaged[6 + 8 * 3] = 'g';
	std::string archive = newc(reg("x", "")) + newc_trailer();
	// Strings with NUL bytes are given an explicit length, or they would end at the first NUL. The
	// two junk rows differ only in their last four bytes: "0123" opens with '0' as a cpio magic
	// does and "abcd" does not, and the texts differ accordingly. "bad block" announces 4 bytes
	// and has them, but they do not decode; "block beyond the input" announces 0x40, that is 64,
	// and has 2.
	struct {
		const char *what;
		std::string bytes;
		std::string error;
	} cases[] = {
	    {"gzip", std::string("\x1f\x8b\x08\x00", 4) + "rest", "decompressor failed"},
	    {"zstd", std::string("\x28\xb5\x2f\xfd", 4), "decompressor failed"},
	    {"unknown magic", "xyzw", "invalid magic at start of compressed archive"},
	    {"old portable cpio", newc(old), "incorrect cpio method used: use -H newc option"},
	    {"bad checksum", newc(summed) + newc_trailer(), "bad data checksum"},
	    {"name without NUL", newc(unterminated), "malformed archive"},
	    {"not hexadecimal", damaged, "damaged header"},
	    {"no magic", "0123456789" + std::string(100, 'z'), "no cpio magic"},
	    {"unaligned padding", archive + std::string(3, '\0') + archive, "broken padding"},
	    {"junk after the trailer", lz4_legacy(archive + "0123"),
	     "junk at the end of compressed archive"},
	    {"junk within", lz4_legacy(archive + "abcd"), "junk within compressed archive"},
	    {"cut short", lz4_legacy(archive.substr(0, 60)), "truncated archive"},
	    {"bad block", std::string("\x02\x21\x4c\x18\x04\x00\x00\x00\xff\xff\xff\xff", 12),
	     "Decoding failed"},
	    {"block beyond the input", std::string("\x02\x21\x4c\x18\x40\x00\x00\x00xx", 10),
	     "data corrupted"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		ffs().reset();
		printk_capture cap;
		EXPECT_EQ(unpack(c.bytes), c.error);
		if (c.error == "decompressor failed")
			EXPECT_TRUE(cap.contains("compression method ") &&
				    cap.contains(" not configured\n"));
		if (std::string(c.what) == "gzip")
			EXPECT_TRUE(cap.contains("compression method gzip not configured\n"));
		if (std::string(c.what) == "name without NUL")
			EXPECT_TRUE(cap.contains("initramfs name without nulterm: x"));
	}
}

/*
 * A stream that ends inside an entry's header, name or data is an error,
 * plain or compressed, and the file being written is not left behind;
 * what came before stays.
 */
TEST_F(ArchiveTest, TruncatedStreams)
{
	std::string before = newc(dir("d")) + newc(reg("d/whole", "abc"));
	std::string half = newc(reg("d/half", std::string(1000, 'h')));
	std::string whole = before + half + newc_trailer();
	// The half entry is 110 bytes of header, 7 of name padded to 120, and 1000 of data: 1120 in
	// all, with no padding at its end. A cut at 112 therefore keeps 2 bytes of the name, 600 keeps
	// 480 bytes of data, and 1119 lacks just the last data byte.
	struct {
		const char *what;
		size_t cut; /* bytes of the half entry that are kept */
	} cases[] = {{"in the header", 50},
		     {"in the name", 112},
		     {"in the data", 600},
		     {"one byte short", half.size() - 1}};
	for (auto &c : cases) {
		for (bool compressed : {false, true}) {
			SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ""));
			ffs().reset();
			std::string bytes = whole.substr(0, before.size() + c.cut);
			// Blocks of 97 bytes do not line up with the entries, so the cut has to be noticed
			// from state carried across blocks.
			EXPECT_EQ(unpack(compressed ? lz4_legacy(bytes, 97) : bytes),
				  "truncated archive");
			ASSERT_NE(ffs().find("d/whole"), nullptr);
			EXPECT_EQ(ffs().find("d/whole")->data, "abc");
			EXPECT_EQ(ffs().find("d/half"), nullptr);
		}
	}
	// The uncut stream does create the file, which shows that its absence above comes from the
	// cut.
	ffs().reset();
	EXPECT_EQ(unpack(whole), "");
	ASSERT_NE(ffs().find("d/half"), nullptr);
	EXPECT_EQ(ffs().find("d/half")->data.size(), 1000u);
}

/* The first error stays; nothing after it is unpacked. */
TEST_F(ArchiveTest, FirstErrorStops)
{
	newc_entry summed = reg("bad", "abc");
	summed.magic = "070702";
	// Zero is written as given, since only a negative value asks for the real sum; here that would
	// be 294.
	summed.checksum = 0;
	newc_entry old = reg("y", "");
	old.magic = "070707";
	// The last entry would give a different error text, so a later error replacing the first would
	// show.
	EXPECT_EQ(unpack(newc(summed) + newc(reg("after", "1")) + newc(old)), "bad data checksum");
	EXPECT_EQ(ffs().find("after"), nullptr);
}

TEST_F(ArchiveTest, HardLinkPairIsOneFile)
{
	newc_entry other = linked("three", "", 7);
	other.mode = MODE_DIR | 0755; /* the same inode number as a directory is another file */
	// The contents travel with the first name and the second has size 0, so linking "two" must not
	// empty the file they share.
	EXPECT_EQ(unpack(newc(linked("one", "shared data", 7)) + newc(linked("two", "", 7)) +
			 newc(other) + newc_trailer()),
		  "");
	ASSERT_NE(ffs().find("one"), nullptr);
	ASSERT_NE(ffs().find("two"), nullptr);
	// Compares the node pointers, as equal contents would also be seen with two separate copies.
	EXPECT_EQ(ffs().nodes["one"], ffs().nodes["two"]);
	EXPECT_EQ(ffs().find("two")->data, "shared data");
	ASSERT_NE(ffs().find("three"), nullptr);
	EXPECT_TRUE(mode_is_dir(ffs().find("three")->mode));
}

/* The link records end with each archive: the same inode number is a new file after a trailer. */
TEST_F(ArchiveTest, TrailerForgetsHardLinks)
{
	EXPECT_EQ(unpack(newc(linked("a", "first", 9)) + newc_trailer() +
			 newc(linked("b", "second", 9)) + newc_trailer()),
		  "");
	// Both entries say inode 9 with two links; had the record outlived the trailer, "b" would have
	// become another name of "a".
	EXPECT_NE(ffs().nodes["a"], ffs().nodes["b"]);
	EXPECT_EQ(ffs().find("b")->data, "second");
}

TEST_F(ArchiveTest, DirectoryKeepsItsArchiveTime)
{
	// Creating "d/e" and "d/g" stamps "d" with FAKE_NOW, and "d/e/f" does the same to "d/e". The
	// archive's 2000 and 3000 survive only if they are set after the contents are made.
	newc_entry inner = dir("d/e", 3000);
	EXPECT_EQ(unpack(newc(dir("d", 2000)) + newc(inner) + newc(reg("d/e/f", "x")) +
			 newc(reg("d/g", "y")) + newc_trailer()),
		  "");
	EXPECT_EQ(ffs().find("d")->mtime, 2000);
	EXPECT_EQ(ffs().find("d/e")->mtime, 3000);
}

TEST_F(ArchiveTest, OverlongNamesAreSkipped)
{
	// With its NUL this name takes 4096 bytes, the longest accepted here; the next one takes 4097
	// and is skipped, as is a link target of 4097 bytes.
	newc_entry longest = dir(std::string(4095, 'n'));
	newc_entry too_long = reg(std::string(4096, 'm'), "data");
	newc_entry long_target;
	long_target.name = "link";
	long_target.mode = MODE_LINK | 0777;
	long_target.data = std::string(4097, 't');
	EXPECT_EQ(unpack(newc(longest) + newc(too_long) + newc(long_target) +
			 newc(reg("next", "ok")) + newc_trailer()),
		  "");
	EXPECT_NE(ffs().find(std::string(4095, 'n')), nullptr);
	EXPECT_EQ(ffs().find(std::string(4096, 'm')), nullptr);
	EXPECT_EQ(ffs().find("link"), nullptr);
	// Finding "next" shows that a skipped entry's name, data and padding were all passed over,
	// leaving the reader at the following header.
	ASSERT_NE(ffs().find("next"), nullptr);
	EXPECT_EQ(ffs().find("next")->data, "ok");
}

/* An entry replaces what stands at its name when the type differs, and rewrites a file. */
TEST_F(ArchiveTest, ExistingEntriesAreReplaced)
{
	ASSERT_EQ(ffs().add("x", MODE_DIR | 0755), 0);
	ASSERT_EQ(ffs().add("y", MODE_REG | 0644), 0);
	// 20 bytes against the 3 of "new", so a rewrite without truncation would leave a tail behind.
	ffs().find("y")->data = "old contents, longer";
	ffs().interrupted_writes = 2; /* retried */
	EXPECT_EQ(unpack(newc(reg("x", "file now")) + newc(reg("y", "new")) + newc_trailer()), "");
	EXPECT_TRUE(mode_is_reg(ffs().find("x")->mode));
	EXPECT_EQ(ffs().find("x")->data, "file now");
	EXPECT_EQ(ffs().find("y")->data, "new");
}

TEST(ArchiveDecompressors, FoundByMagic)
{
	struct {
		u8 magic[2];
		const char *name;
		bool has_reader;
	} cases[] = {{{0x1f, 0x8b}, "gzip", false},  {{0x1f, 0x9e}, "gzip", false},
		     {{0x42, 0x5a}, "bzip2", false}, {{0x5d, 0x00}, "lzma", false},
		     {{0xfd, 0x37}, "xz", false},    {{0x89, 0x4c}, "lzo", false},
		     {{0x02, 0x21}, "lz4", true},    {{0x28, 0xb5}, "zstd", false},
		     {{0x12, 0x34}, nullptr, false}};
	for (auto &c : cases) {
		// Starts out non-null, so a null afterwards proves that the lookup stored it.
		const char *name = "unset";
		archive_decompressor fn = decompressor_find(c.magic, 2, &name);
		// A format can be known by name and still have no reader; the two results are checked
		// apart for that reason.
		EXPECT_EQ(fn != nullptr, c.has_reader);
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}
	const char *name = "unset";
	// This is the lz4 magic, the one entry with a reader, but with a length of 1 it must not
	// match, although the second byte is there in memory.
	EXPECT_EQ(decompressor_find(cases[6].magic, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr);
}

} // namespace
