/*
 * The firmware loader over a fake file reader: a map of paths to contents
 * that records every path asked for. zstd frames are made here with the
 * library's compressor; the XZ image is a fixture made by the build.
 */
#include "../../lib/test_errno.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>

#include <norva/firmware.h>
#include <norva/uts_namespace.h>
#include <norva/vmalloc.h>

#include "../../lib/printk_capture.h"
#include "../../mm/fake_ram.h"

namespace
{

std::map<std::string, std::string> files;
std::vector<std::string> asked;

ssize_t fake_read(const char *path, s64 offset, void **buf, size_t buf_size, size_t *file_size)
{
	asked.push_back(path);
	auto it = files.find(path);
	if (it == files.end())
		return -ENOENT;
	const std::string &data = it->second;
	if (file_size)
		*file_size = data.size();
	size_t from = size_t(offset) < data.size() ? size_t(offset) : data.size();
	size_t n = data.size() - from;
	if (*buf) {
		if (n > buf_size)
			n = buf_size;
	} else {
		if (n > buf_size)
			return -EFBIG;
		*buf = vmalloc(n ? n : 1);
	}
	memcpy(*buf, data.data() + from, n);
	return ssize_t(n);
}

std::string pattern(size_t size)
{
	std::string s(size, 0);
	for (size_t i = 0; i < size; i++)
		s[i] = char(i * 13 + i / 251);
	return s;
}

std::string zstd_frame(const std::string &plain, bool with_size)
{
	ZSTD_CCtx *c = ZSTD_createCCtx();
	(void)ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
	std::string out(ZSTD_compressBound(plain.size()), 0);
	ZSTD_outBuffer ob = {out.data(), out.size(), 0};
	ZSTD_inBuffer ib = {plain.data(), plain.size(), 0};
	/* Streamed without a pledged size: the frame records it only when asked. */
	if (with_size)
		(void)ZSTD_CCtx_setPledgedSrcSize(c, plain.size());
	while (ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end) != 0) {
	}
	ZSTD_freeCCtx(c);
	out.resize(ob.pos);
	return out;
}

std::string release_dir(const char *base)
{
	return std::string(base) + "/" + init_uts_ns.name.release;
}

std::vector<std::string> plain_paths(const std::string &name, const char *suffix = "")
{
	return {release_dir("/lib/firmware/updates") + "/" + name + suffix,
		"/lib/firmware/updates/" + name + suffix,
		release_dir("/lib/firmware") + "/" + name + suffix,
		"/lib/firmware/" + name + suffix};
}

struct Firmware : ::testing::Test {
	void SetUp() override
	{
		files.clear();
		asked.clear();
		firmware_read_file = fake_read;
		firmware_path_param.string[0] = '\0';
	}
};

TEST_F(Firmware, DotDotComponentsAreRefused)
{
	struct row {
		const char *name;
		bool refused;
	} rows[] = {
	    {"..", true},       {"../x.bin", true},       {"a/../x.bin", true},
	    {"a/..", true},     {"a..b/c..d.bin", false}, {"..x.bin", false},
	    {"x.bin..", false}, {"a/...", false},
	};
	for (const row &r : rows) {
		printk_capture cap;
		const firmware *fw = reinterpret_cast<const firmware *>(1);
		int ret = firmware_request_nowarn(&fw, r.name, nullptr);
		bool warned = cap.text().find("path contains '..' component") != std::string::npos;
		EXPECT_EQ(ret, r.refused ? -EINVAL : -ENOENT) << r.name;
		EXPECT_EQ(warned, r.refused) << r.name;
		EXPECT_EQ(fw, nullptr) << r.name;
	}
	const firmware *fw;
	EXPECT_EQ(request_firmware(&fw, "", nullptr), -EINVAL);
	EXPECT_EQ(request_firmware(nullptr, "x.bin", nullptr), -EINVAL);
}

TEST_F(Firmware, DirectoriesInOrderThenTheCompressedForms)
{
	/* As the parameter's string setter leaves it: the text from the newline on is ignored. */
	(void)snprintf(firmware_path_param.string, firmware_path_param.maxlen, "/custom\nignored");
	printk_capture cap;
	const firmware *fw;
	EXPECT_EQ(request_firmware(&fw, "missing.bin", nullptr), -ENOENT);
	std::vector<std::string> want;
	for (const char *suffix : {"", ".zst", ".xz"}) {
		want.push_back(std::string("/custom/missing.bin") + suffix);
		for (const std::string &p : plain_paths("missing.bin", suffix))
			want.push_back(p);
	}
	EXPECT_EQ(asked, want);
	EXPECT_NE(cap.text().find("Direct firmware load for missing.bin failed with error -2"),
		  std::string::npos);
}

TEST_F(Firmware, AZstdImageAfterEveryPlainPath)
{
	std::string plain = pattern(5000);
	files["/lib/firmware/z.bin.zst"] = zstd_frame(plain, true);
	const firmware *fw;
	ASSERT_EQ(request_firmware(&fw, "z.bin", nullptr), 0);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(fw->data), fw->size), plain);
	ASSERT_EQ(asked.size(), 8u) << "the empty parameter is skipped";
	EXPECT_EQ(asked[3], "/lib/firmware/z.bin") << "the plain name in all directories first";
	EXPECT_EQ(asked[7], "/lib/firmware/z.bin.zst");
	release_firmware(fw);
}

/*
 * The buffer the loader allocates is zeroed where the frames do not fill
 * it: here a skippable frame of 64 KiB leads (its size is the frame
 * header's content size), and the 100 bytes of the frame after it are the
 * image. The buffer's block starts dirty: the sanitizers' allocator fills
 * a new block's first 4 KiB, and a plain one reuses the block freed here.
 */
TEST_F(Firmware, TheUnpackedBufferIsZeroedPastTheImage)
{
	constexpr size_t SKIPPED = 64 * 1024;
	std::string skippable = {'\x50', '\x2a', '\x4d', '\x18', 0, 0, 1, 0};
	skippable += std::string(SKIPPED, 'k');
	std::string plain = pattern(100);
	files["/lib/firmware/tail.bin.zst"] = skippable + zstd_frame(plain, true);
	void *dirty = malloc(SKIPPED);
	ASSERT_NE(dirty, nullptr);
	memset(dirty, 0x5a, SKIPPED);
	free(dirty);
	const firmware *fw;
	ASSERT_EQ(request_firmware(&fw, "tail.bin", nullptr), 0);
	ASSERT_EQ(fw->size, plain.size());
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(fw->data), fw->size), plain);
	size_t dirty_bytes = 0;
	for (size_t i = plain.size(); i < SKIPPED; i++)
		dirty_bytes += fw->data[i] != 0;
	EXPECT_EQ(dirty_bytes, 0u);
	release_firmware(fw);
}

TEST_F(Firmware, AZstdFrameWithoutItsSizeNeedsABuffer)
{
	std::string plain = pattern(3000);
	files["/lib/firmware/nosize.bin.zst"] = zstd_frame(plain, false);
	const firmware *fw;
	{
		printk_capture cap;
		EXPECT_EQ(request_firmware(&fw, "nosize.bin", nullptr), -EINVAL);
	}
	std::vector<char> buf(4096);
	ASSERT_EQ(firmware_read_into(&fw, "nosize.bin", nullptr, buf.data(), buf.size()), 0);
	EXPECT_EQ(fw->size, plain.size());
	EXPECT_EQ(std::string(buf.data(), plain.size()), plain);
	release_firmware(fw);
}

TEST_F(Firmware, XzOfTwoFullPagesIsPagedAndMapped)
{
	std::ifstream in(XZ_FIXTURE, std::ios::binary);
	std::string xz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_FALSE(xz.empty());
	files["/lib/firmware/x8k.bin.xz"] = xz;
	fake_ram ram; /* the unpacked pages come from the page allocator */
	ram.begin(256);
	memory_core_set_up();
	const firmware *fw;
	ASSERT_EQ(request_firmware(&fw, "x8k.bin", nullptr), 0);
	EXPECT_EQ(fw->size, 8192u);
	EXPECT_TRUE(fw->priv->is_paged);
	/* The decoder reads the stream's end with the second page full: no third page. */
	EXPECT_EQ(fw->priv->nr_pages, 2);
	std::string want(8192, 0);
	for (size_t i = 0; i < want.size(); i++)
		want[i] = char(i % 251);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(fw->data), fw->size), want);
	release_firmware(fw);
	ram.end();
}

TEST_F(Firmware, APartialReadTriesNoCompressedForm)
{
	files["/lib/firmware/zonly.bin.zst"] = zstd_frame(pattern(100), true);
	files["/lib/firmware/p.bin"] = pattern(1000);
	char buf[64];
	const firmware *fw;
	ASSERT_EQ(firmware_read_partial(&fw, "p.bin", nullptr, buf, sizeof(buf), 900), 0);
	EXPECT_EQ(fw->size, sizeof(buf));
	EXPECT_EQ(std::string(buf, sizeof(buf)), pattern(1000).substr(900, sizeof(buf)));
	release_firmware(fw);
	asked.clear();
	EXPECT_EQ(firmware_read_partial(&fw, "zonly.bin", nullptr, buf, sizeof(buf), 0), -ENOENT);
	for (const std::string &p : asked)
		EXPECT_EQ(p.find(".zst"), std::string::npos) << p;
	EXPECT_EQ(asked.size(), 4u);
}

TEST_F(Firmware, RequestsOfOneNameShareTheBuffer)
{
	files["/lib/firmware/s.bin"] = pattern(200);
	const firmware *a, *b;
	ASSERT_EQ(request_firmware(&a, "s.bin", nullptr), 0);
	ASSERT_EQ(request_firmware(&b, "s.bin", nullptr), 0);
	EXPECT_EQ(a->data, b->data);
	EXPECT_EQ(asked.size(), 4u) << "the second request reads nothing";
	EXPECT_EQ(firmware_buffer_refs("s.bin"), 2u);
	release_firmware(a);
	EXPECT_EQ(firmware_buffer_refs("s.bin"), 1u);
	release_firmware(b);
	EXPECT_EQ(firmware_buffer_refs("s.bin"), 0u) << "the last release frees it";
}

} // namespace
