/*
 * tools/pack_archive's archive of roundtrip.list, unpacked by the kernel's
 * unpacker over the fake file system: the same names, modes, owners,
 * device numbers, contents and links as the list and its files.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <norva/dev_number.h>

#include "../../init/initramfs_fake_fs.h"

namespace
{

// A file that cannot be opened gives an empty string, not an error, so the size assertions on the
// archives are what catch a missing one.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(ArchiveTool, RoundTrip)
{
	std::string archive = read_file(ROUNDTRIP_ARCHIVE);
	ASSERT_GE(archive.size(), 4u);
	// The frame magic 0x184c2102 is stored low byte first, hence 02 21 4c 18.
	EXPECT_EQ(archive.substr(0, 4), std::string("\x02\x21\x4c\x18", 4)) << "LZ4 legacy frames";

	// Both steps must come before archive_unpack: it works through archive_fs, and the node count
	// at the end would include whatever an earlier test had left.
	ffs().reset();
	archive_fs = &fake_archive_ops;
	const char *err = archive_unpack(archive.data(), archive.size());
	ASSERT_EQ(err, nullptr) << err;

	// Each entry of the list but the hard link bin/init-again. The block device's numbers, 259 and
	// 74565 (0x12345), do not fit in eight bits, so a narrow device encoding would lose part of
	// them.
	struct {
		const char *name;
		u32 mode, uid, gid;
		dev_number dev;
	} nodes[] = {
	    {"dev", MODE_DIR | 0755, 0, 0, 0},
	    {"dev/console", MODE_CHAR | 0600, 0, 5, dev_make(5, 1)},
	    {"dev/disk", MODE_BLOCK | 0660, 0, 6, dev_make(259, 74565)},
	    {"dev/initctl", MODE_FIFO | 0600, 0, 0, 0},
	    {"etc", MODE_DIR | 0755, 0, 0, 0},
	    {"etc/sub", MODE_DIR | 0755, 0, 0, 0},
	    {"etc/motd", MODE_REG | 0644, 0, 0, 0},
	    {"etc/sub/deep.txt", MODE_REG | 0644, 0, 0, 0},
	    {"bin", MODE_DIR | 0711, 10, 20, 0},
	    {"bin/init", MODE_REG | 0755, 1000, 100, 0},
	    {"init", MODE_LINK | 0777, 0, 0, 0},
	};
	for (auto &n : nodes) {
		SCOPED_TRACE(n.name);
		fake_node *f = ffs().find(n.name);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->mode, n.mode);
		EXPECT_EQ(f->uid, n.uid);
		EXPECT_EQ(f->gid, n.gid);
		// Zero marks an entry that is no device. The fake node holds the 32-bit encoded form,
		// which has to be decoded before it can equal a dev_make value.
		if (n.dev)
			EXPECT_EQ(dev_decode32(f->dev), n.dev);
	}
	std::string src = ROUNDTRIP_SOURCES;
	EXPECT_EQ(ffs().find("etc/motd")->data, read_file(src + "/tree/motd"));
	EXPECT_EQ(ffs().find("etc/sub/deep.txt")->data, read_file(src + "/tree/sub/deep.txt"));
	EXPECT_EQ(ffs().find("bin/init")->data, read_file(src + "/init.sh"));
	// A hard link is a second name for the same node, so the two map entries must be equal, not
	// merely alike in content.
	EXPECT_EQ(ffs().nodes["bin/init"], ffs().nodes["bin/init-again"]);
	EXPECT_EQ(ffs().find("init")->target, "/bin/init");
	// Nothing extra was made: the 11 names above and bin/init-again make 12.
	EXPECT_EQ(ffs().nodes.size(), std::size(nodes) + 1);
}

/* An uncompressed archive of lines given in CMake. */
TEST(ArchiveTool, EntriesFromCMake)
{
	std::string archive = read_file(ENTRIES_ARCHIVE);
	ASSERT_GE(archive.size(), 6u);
	// The magic of a cpio "newc" header at offset 0 shows that no compression wraps the archive.
	EXPECT_EQ(archive.substr(0, 6), "070701");
	ffs().reset();
	archive_fs = &fake_archive_ops;
	const char *err = archive_unpack(archive.data(), archive.size());
	ASSERT_EQ(err, nullptr) << err;
	ASSERT_NE(ffs().find("x"), nullptr);
	EXPECT_EQ(ffs().find("x")->mode, MODE_DIR | 0700);
	EXPECT_EQ(ffs().find("x")->uid, 1u);
	fake_node *init = ffs().find("x/init");
	ASSERT_NE(init, nullptr);
	EXPECT_EQ(init->mode, MODE_REG | 0750);
	EXPECT_EQ(init->gid, 4u);
	EXPECT_EQ(init->data, read_file(std::string(ROUNDTRIP_SOURCES) + "/init.sh"));
	ASSERT_NE(ffs().find("x/null"), nullptr);
	EXPECT_EQ(dev_decode32(ffs().find("x/null")->dev), dev_make(1, 3));
}

} // namespace
