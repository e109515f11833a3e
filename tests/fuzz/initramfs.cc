/*
 * The initial archive: newc entries, plain or in LZ4 legacy frames (the
 * one compressor the unpacker has), padding and concatenated archives,
 * unpacked into the archive tests' fake file system.
 */
#include "kmalloc_balance.h"
#include "../../init/initramfs_fake_fs.h"

#include <vector>

namespace
{

/*
 * The fake file system, except that a file's size set ahead of its data
 * is not filled in: a memory file system keeps such a file sparse, and the
 * sizes come from the archive's headers.
 */
archive_fs_ops sparse_ops()
{
	archive_fs_ops ops = fake_archive_ops;
	ops.truncate = [](file *f, loff_t length) -> int {
		std::string &d = fake_of(f)->node->data;
		if (size_t(length) < d.size())
			d.resize(size_t(length));
		return 0;
	};
	return ops;
}

const archive_fs_ops fuzz_archive_ops = sparse_ops();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	ffs().reset();
	archive_fs = &fuzz_archive_ops;
	/* The unpacker works in place: it gets a copy. */
	std::vector<char> buf(data, data + size);
	(void)archive_unpack(buf.data(), buf.size());
	if (ffs().open_files)
		__builtin_trap(); /* the unpacker left a file open */
	ffs().reset();
	return 0;
}
