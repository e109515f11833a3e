/*
 * The wrapper's main routine end to end on the host: the payload's checks,
 * the placement and inflation of the kernel, the initial RAM image, the
 * command line and the finished tree handed to the kernel.
 */
#include "kernel.h"

#include <gtest/gtest.h>

#include "devtree.h"
#include "host_test_support.h"
#include "simple_alloc.h"
#include "test_fixtures.h"

namespace
{

// Each test builds on a payload and a device tree set up here, then lets start() run to its end.
// On the host that end is an exception: boot_kernel_entered when the kernel would be entered,
// boot_stopped when the wrapper gives up.
class Start : public ::testing::Test
{
protected:
	// The initrd tests carry heap addresses in 32-bit cells and turn them back into pointers, so
	// this buffer has to lie in the low 4 GB of the host's address space. The same holds for
	// kernel_mem and rd.
	alignas(64) static inline u8 heap[512 * 1024];
	alignas(32) static inline u8 kernel_mem[64 * 1024];
	// 20000 bytes is the 0x4e20 that the progress messages show. It is less than the 0x9000 bytes
	// the kernel occupies in memory, so file size and memory size can be told apart.
	bytes segment = pattern(20000, 7);
	// Owns the bytes that boot_test_layout points into; they must stay in place until start() has
	// finished.
	bytes payload;
	u8 image[64]; /* stands for the wrapper image (_start, _end) */

	// Ignores both arguments and gives a fixed buffer. Without this operation the kernel's
	// destination is address 0, which the host can't write.
	static void *place_in_kernel_mem(unsigned long, unsigned long) { return kernel_mem; }

	// Several tests call this again between cases, so it has to rebuild everything a previous
	// start() used. The reset comes first, so that the settings after it are the ones in force.
	void SetUp() override
	{
		boot_test_reset();
		simple_alloc_init(heap, sizeof(heap), 32, 64);
		// The buffer is static and keeps bytes from earlier tests. Zeroing it lets a test see
		// whether anything was written behind the segment.
		memset(kernel_mem, 0, sizeof(kernel_mem));
		boot_test_layout.start = (uptr)image;
		boot_test_layout.end = (uptr)image + sizeof(image);
		use_payload(gzip(ppc_elf(segment, 0x9000)));
		platform_ops.kernel_place = place_in_kernel_mem;
	}
	void use_payload(bytes p)
	{
		// The addresses are taken from the member after the assignment, since the layout stores
		// plain numbers and keeps nothing alive.
		payload = std::move(p);
		boot_test_layout.kimage_start = (uptr)payload.data();
		boot_test_layout.kimage_end = (uptr)payload.data() + payload.size();
	}
	void use_tree(tree_builder t)
	{
		// The packed bytes end with this call, so no pointer into b may be used afterwards. A test
		// that sets up the heap anew has to install its tree again.
		bytes b = t.packed();
		fdt_init(b.data());
	}
	/* Runs start() until the kernel is entered; returns the tree it got. */
	void *run()
	{
		// A boot_stopped is not caught here and so fails the calling test. Tests that expect a
		// stop call start() directly inside EXPECT_THROW.
		try {
			start();
		} catch (const boot_kernel_entered &e) {
			// Kept so that a test can check the entry address as well as the returned tree.
			entered = e;
			return (void *)e.tree;
		}
		ADD_FAILURE() << "the kernel was not entered";
		return nullptr;
	}
	// An absent property gives "<absent>" and a length of -1, which keeps it apart from a present
	// but empty string.
	std::string chosen_string(void *tree, const char *name, int *len = nullptr)
	{
		int l;
		const char *p = static_cast<const char *>(
		    fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &l));
		if (len)
			*len = p ? l : -1;
		// The property's length bounds the search for the NUL, so a value without one is not read
		// past its end.
		return p ? std::string(p, strnlen(p, (size_t)l)) : "<absent>";
	}
	u32 chosen_cell(void *tree, const char *name)
	{
		int l;
		const void *p = fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &l);
		// The marker stands for a missing property and also for one that isn't exactly 4 bytes, so
		// a match proves that the value is a single cell.
		return p && l == 4 ? get_be32(p) : 0xdeadbeef;
	}
	bool console_has(const std::string &s)
	{
		// Finds the text anywhere in the output since the last reset; it says nothing about order.
		return boot_test_console.find(s) != std::string::npos;
	}

	boot_kernel_entered entered{};
};

TEST_F(Start, InflatesTheKernelAndEntersItWithTheFinishedTree)
{
	use_tree(console_tree("root=/dev/sda1"));
	void *tree = run();
	ASSERT_NE(tree, nullptr);
	EXPECT_EQ(entered.entry, (void *)kernel_mem);
	EXPECT_TRUE(std::equal(segment.begin(), segment.end(), kernel_mem));
	EXPECT_EQ(kernel_mem[segment.size()], 0); /* the rest up to memsz is not touched */
	EXPECT_EQ(fdt_check_header(tree), 0);
	EXPECT_EQ(chosen_string(tree, "bootargs"), "root=/dev/sda1");
	/* the kernel's image was flushed from the caches */
	ASSERT_FALSE(boot_test_flushes.empty());
	// The last flush must cover the 20000 bytes taken from the file, not the 0x9000 bytes of
	// memory size.
	EXPECT_EQ(boot_test_flushes.back().first, (uptr)kernel_mem);
	EXPECT_EQ(boot_test_flushes.back().second, segment.size());

	char buf[128];
	const char *lines[] = {
	    "\n\rbootwrap starting: loaded at 0x",
	    "Allocating 0x9000 bytes for kernel...\n\r",
	    "Done! Decompressed 0x4e20 bytes\n\r",
	    "\n\rNorva/PowerPC load: root=/dev/sda1\n\r",
	};
	(void)buf;
	// Each search starts where the previous text was found, so the texts must appear in this
	// order. Starting at the hit and not behind it lets neighbours share a line end.
	size_t at = 0;
	for (const char *l : lines) {
		size_t found = boot_test_console.find(l, at);
		EXPECT_NE(found, std::string::npos) << l << "\nin:\n" << boot_test_console;
		// After a miss the position stays, so the remaining texts are still searched for and
		// reported.
		at = found == std::string::npos ? at : found;
	}
	snprintf(buf, sizeof(buf), "Finalizing device tree... flat tree at 0x%lx\n\r",
		 (unsigned long)(uptr)tree);
	EXPECT_TRUE(console_has(buf)) << boot_test_console;
	// The source range is that of the compressed payload, so its length differs from the 0x4e20
	// bytes reported when inflation is done.
	snprintf(buf, sizeof(buf), "Decompressing (0x%08lx <- 0x%08lx:0x%08lx)...\n\r",
		 (unsigned long)(uptr)kernel_mem, (unsigned long)boot_test_layout.kimage_start,
		 (unsigned long)boot_test_layout.kimage_end);
	EXPECT_TRUE(console_has(buf)) << boot_test_console;
}

TEST_F(Start, ATreeWithoutChosenGetsOneWithAnEmptyCommandLine)
{
	use_tree(tree_builder().cells("/memory", "reg", {0, 0x01800000}));
	void *tree = run();
	int len;
	// An empty result proves that the property exists, as a missing one would read "<absent>".
	EXPECT_EQ(chosen_string(tree, "bootargs", &len), "");
	EXPECT_EQ(len, 1); /* a single NUL */
}

TEST_F(Start, ALongCommandLineReachesTheKernelCutTo2047Bytes)
{
	std::string args;
	// Numbered words (w0w1w2...) make a shifted or wrongly joined string differ from the expected
	// one. The loop may overshoot, so the string is then cut to exactly 3000 characters.
	for (int i = 0; args.size() < 3000; i++)
		args += "w" + std::to_string(i);
	args.resize(3000);
	use_tree(console_tree(args.c_str()));
	void *tree = run();
	int len;
	EXPECT_EQ(chosen_string(tree, "bootargs", &len), args.substr(0, 2047));
	// 2047 characters and the closing NUL fill the 2048-byte command line buffer.
	EXPECT_EQ(len, 2048);
	/* the progress line is cut at printf's buffer */
	EXPECT_TRUE(console_has("\n\rNorva/PowerPC load: w0w1w2w3"));
	// Characters 1000 to 1099 are in the property but must be missing from the console, which
	// shows that the two limits are separate.
	EXPECT_FALSE(console_has(args.substr(1000, 100)));
}

TEST_F(Start, TheLoaderCommandLineWinsOverTheTree)
{
	std::string args(3000, 'z');
	// loader_info holds a pointer into args, so the string must outlive run(). The length leaves
	// out the NUL.
	loader_info.args = args.c_str();
	loader_info.args_len = (u32)args.size();
	use_tree(console_tree("from the tree"));
	void *tree = run();
	EXPECT_EQ(chosen_string(tree, "bootargs"), args.substr(0, 2047));
}

TEST_F(Start, TheEditOperationGetsTheTreesTimeOut)
{
	// The hook is a plain function pointer, so its lambda can't capture; static variables are
	// reachable without a capture. They outlive the test body and are therefore set again at the
	// start.
	static unsigned seen_timeout;
	static int calls;
	seen_timeout = 0;
	calls = 0;
	console_ops.cmdline_edit = [](char *buf, int len, unsigned timeout) {
		seen_timeout = timeout;
		calls++;
		EXPECT_EQ(len, 2048);
		strcpy(buf, "edited");
	};
	use_tree(console_tree().cells("/chosen", "norva,cmdline-timeout", {1234}));
	void *tree = run();
	EXPECT_EQ(seen_timeout, 1234u);
	EXPECT_EQ(chosen_string(tree, "bootargs"), "edited");

	// A second boot from a fresh state. The call count is deliberately not cleared, so it stays 1
	// if the second hook is not run.
	SetUp();
	console_ops.cmdline_edit = [](char *, int, unsigned) { calls++; };
	use_tree(console_tree().cells("/chosen", "norva,cmdline-timeout", {0}));
	run();
	EXPECT_EQ(calls, 1); /* a time-out of 0 skips the edit */
}

TEST_F(Start, AnUncompressedPayloadIsCopied)
{
	use_payload(ppc_elf(segment, 0x9000));
	use_tree(console_tree());
	run();
	EXPECT_TRUE(std::equal(segment.begin(), segment.end(), kernel_mem));
	// The raw ELF fails the gzip check first; the wrapper reports that and goes on to copy the
	// segment as it is.
	EXPECT_TRUE(console_has("Decompression error: 'Not a gzip file'\n\r"
				"No valid compressed data found, assume uncompressed data\n\r"));
	EXPECT_TRUE(console_has("0x4e20 bytes of uncompressed data copied\n\r"));
}

TEST_F(Start, AnUncompressedPayloadShorterThanItsSegmentStops)
{
	bytes e = ppc_elf(segment, 0x9000);
	// One missing byte is the smallest shortage: 19999 of the segment's 20000 bytes are left.
	// Unlike a payload that isn't gzip, this ends the boot.
	e.resize(e.size() - 1);
	use_payload(e);
	use_tree(console_tree());
	EXPECT_THROW(start(), boot_stopped);
	EXPECT_TRUE(console_has("Error: the kernel segment lies beyond the end of the image\n\r"));
}

TEST_F(Start, PayloadsThatAreNoKernelStopBeforeAnythingIsWritten)
{
	// The first payload inflates, but to bytes that are no ELF. The second holds a proper ELF
	// header, so its fault shows only when the segment is read.
	struct {
		const char *why;
		bytes payload;
		const char *message;
	} cases[] = {
	    {"not an ELF", gzip(pattern(4000)), "Error: not a valid PPC32 or PPC64 ELF file!\n\r"},
	    {"stream shorter than the segment",
	     [&] {
		     // The ELF is shortened before it is compressed. The gzip stream itself is complete,
		     // but what it inflates to ends 100 bytes before the segment does.
		     bytes e = ppc_elf(segment, 0x9000);
		     e.resize(e.size() - 100);
		     return gzip(e);
	     }(),
	     "Decompression error: got 0x0 bytes, expected 0x4e20.\n\r"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		// Clears the console text of the previous case, without which the check for a missing line
		// would not be about this case.
		SetUp();
		use_payload(c.payload);
		use_tree(console_tree());
		EXPECT_THROW(start(), boot_stopped);
		EXPECT_TRUE(console_has(c.message)) << boot_test_console;
		EXPECT_FALSE(console_has("Finalizing device tree"));
	}
}

TEST_F(Start, KernelsThatDoNotFitAtZeroAreRefusedBeforeAnythingIsWritten)
{
	/* Without a placement operation the kernel goes to 0: a write there faults. */
	platform_ops.kernel_place = nullptr;
	use_tree(console_tree());
	// A kernel at 0 fills addresses 0 to 19999, so a wrapper starting at 19999 loses its first
	// byte. This is the highest start that is refused.
	boot_test_layout.start = segment.size() - 1;
	// Above the memory size of 0x9000, so the check on the wrapper's end is not what stops this
	// boot.
	boot_test_layout.end = 0x10000;
	EXPECT_THROW(start(), boot_stopped);
	char want[128];
	snprintf(want, sizeof(want),
		 "Insufficient memory for kernel at address 0! (_start=%08lx, uncompressed "
		 "size=%08lx)\n\r",
		 (unsigned long)segment.size() - 1, (unsigned long)segment.size());
	EXPECT_TRUE(console_has(want)) << boot_test_console;

	SetUp();
	platform_ops.kernel_place = nullptr;
	use_tree(console_tree());
	// 0x8000 is 32768, above the 20000 bytes of the segment, so the first check passes and the
	// second one is reached. The end is then one byte short of the 0x9000 needed.
	boot_test_layout.start = 0x8000;
	boot_test_layout.end = 0x8fff; /* memsz is 0x9000 */
	EXPECT_THROW(start(), boot_stopped);
	EXPECT_TRUE(console_has("The final kernel image would overwrite the device tree\n\r"));
}

// Adds a RAM image with known contents and a default tree, so that a test has just to say how the
// image is announced.
class StartInitrd : public Start
{
protected:
	alignas(32) static inline u8 rd[4096];
	void SetUp() override
	{
		// The base set-up goes first: it provides the heap and clears the state that use_tree then
		// fills.
		Start::SetUp();
		for (size_t i = 0; i < sizeof(rd); i++)
			rd[i] = (u8)(i * 7 + 1);
		use_tree(console_tree());
	}
	// Works out the expected bytes again instead of comparing with rd, so it can check a copy at
	// any address. The pattern repeats every 256 bytes.
	bool rd_intact(const u8 *p)
	{
		for (size_t i = 0; i < sizeof(rd); i++)
			if (p[i] != (u8)(i * 7 + 1))
				return false;
		return true;
	}
};

TEST_F(StartInitrd, AnAttachedImageClearOfTheKernelStaysPut)
{
	boot_test_layout.initrd_start = (uptr)rd;
	boot_test_layout.initrd_end = (uptr)rd + sizeof(rd);
	void *tree = run();
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-start"), (u32)(uptr)rd);
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-end"), (u32)(uptr)rd + sizeof(rd));
	char want[96];
	// The head is the first four bytes read as a big-endian word: 1, 8, 15, 22 give 0x01080f16,
	// printed without the leading zero as 0x1080f16.
	snprintf(want, sizeof(want), "initrd head: 0x%lx\n\r", (unsigned long)get_be32(rd));
	EXPECT_TRUE(console_has("Attached initrd image at 0x"));
	EXPECT_TRUE(console_has(want));
}

TEST_F(StartInitrd, AnImageUnderTheKernelIsMovedBeforeTheKernelIsWritten)
{
	/* The image lies where the kernel goes: it must be saved before inflation. */
	memcpy(kernel_mem + 1024, rd, sizeof(rd));
	// The image covers offsets 1024 to 5119 of a buffer whose first 20000 bytes the kernel
	// overwrites.
	boot_test_layout.initrd_start = (uptr)kernel_mem + 1024;
	boot_test_layout.initrd_end = (uptr)kernel_mem + 1024 + sizeof(rd);
	void *tree = run();
	u32 moved = chosen_cell(tree, "norva,initrd-start");
	// The new place must be in the wrapper's heap, the memory from which the copy was allocated.
	EXPECT_GE(moved, (u32)(uptr)heap);
	EXPECT_LT(moved, (u32)(uptr)heap + sizeof(heap));
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-end"), moved + sizeof(rd));
	EXPECT_TRUE(rd_intact((const u8 *)(uptr)moved));
	EXPECT_TRUE(console_has("Allocating 0x1000 bytes for initrd ...\n\r"));
	EXPECT_TRUE(console_has("Relocating initrd 0x"));
	/* and the kernel went where the image was */
	EXPECT_TRUE(std::equal(segment.begin(), segment.end(), kernel_mem));
}

TEST_F(StartInitrd, AMoveTheHeapCannotTakeStops)
{
	/* room for the tree and the inflation's blocks, which are free again later */
	simple_alloc_init(heap, 80 * 1024, 32, 64);
	// The heap was just set up anew, so the tree installed by SetUp is replaced by one that
	// belongs to this heap.
	use_tree(console_tree());
	// The image starts where the kernel goes, which forces a move; elsewhere it would stay put and
	// need no memory.
	loader_info.ramdisk_start = (u32)(uptr)kernel_mem;
	loader_info.ramdisk_size = 48 * 1024; /* larger than every free block */
	EXPECT_THROW(start(), boot_stopped);
	EXPECT_TRUE(console_has("Can't allocate memory for initial ramdisk !\n\r"));
}

TEST_F(StartInitrd, ALoaderImageClearOfEverythingIsPassedOn)
{
	// The loader gives a start and a size, while the attached image is described by a start and an
	// end.
	loader_info.ramdisk_start = (u32)(uptr)rd;
	loader_info.ramdisk_size = sizeof(rd);
	void *tree = run();
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-start"), (u32)(uptr)rd);
	char want[96];
	snprintf(want, sizeof(want), "Using loader supplied ramdisk at 0x%lx-0x%lx\n\r",
		 (unsigned long)(uptr)rd, (unsigned long)(uptr)rd + sizeof(rd));
	EXPECT_TRUE(console_has(want));
}

TEST_F(StartInitrd, ALoaderImageOverTheWrapperOrItsHeapIsRefused)
{
	// The image is 64 bytes long in each case. The first starts inside the wrapper, the second
	// lies in the heap, and the third starts 16 bytes before the wrapper and runs 48 bytes into
	// it.
	const uptr places[] = {(uptr)image + 8, (uptr)heap + 100000, (uptr)image - 16};
	for (uptr at : places) {
		SCOPED_TRACE(at);
		SetUp();
		loader_info.ramdisk_start = (u32)at;
		loader_info.ramdisk_size = 64;
		EXPECT_THROW(start(), boot_stopped);
		EXPECT_TRUE(console_has("overlaps the boot wrapper or its heap\n\r"))
		    << boot_test_console;
		// The refusal must come before inflation starts, since inflation uses the heap.
		EXPECT_FALSE(console_has("Decompressing"));
	}
}

// Here the RAM image is announced by the tree alone. A bad range from this source is dropped and
// the boot goes on, whereas a bad loader image stops it.
class StartTreeInitrd : public StartInitrd
{
protected:
	/* A tree whose /chosen names [start, end) and whose memory is one pair. */
	void use_tree_naming(std::vector<u32> start, std::vector<u32> end,
			     std::vector<u32> memory = {0x00001000, 0xffffe000})
	{
		// The default memory pair runs from 0x1000 to 0xfffff000, so that the host's buffers count
		// as lying in memory.
		use_tree(console_tree()
			     .cells("/memory", "reg", memory)
			     .cells("/chosen", "norva,initrd-start", start)
			     .cells("/chosen", "norva,initrd-end", end));
	}
	bool chosen_has(void *tree, const char *name)
	{
		int len;
		// Tells a removed property from one of unexpected size, which chosen_cell can't.
		return fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), name, &len) != nullptr;
	}
};

TEST_F(StartTreeInitrd, AnImageClearOfEverythingIsPassedOnAsItIs)
{
	u32 at = (u32)(uptr)rd;
	use_tree_naming({at}, {at + (u32)sizeof(rd)});
	void *tree = run();
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-start"), at);
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-end"), at + sizeof(rd));
	char want[96];
	snprintf(want, sizeof(want), "Device tree initrd at 0x%x-0x%x\n\rinitrd head: 0x%x\n\r", at,
		 at + (u32)sizeof(rd), get_be32(rd));
	EXPECT_TRUE(console_has(want)) << boot_test_console;
}

TEST_F(StartTreeInitrd, AnImageUnderTheKernelIsMovedBeforeTheKernelIsWritten)
{
	memcpy(kernel_mem + 2048, rd, sizeof(rd));
	u32 at = (u32)(uptr)kernel_mem + 2048;
	// Start and end are given as 64-bit values with a high cell of 0. The checks below read single
	// cells, so the wrapper must have written the moved range as 32-bit values.
	use_tree_naming({0, at}, {0, at + (u32)sizeof(rd)}); /* two cells each */
	void *tree = run();
	u32 moved = chosen_cell(tree, "norva,initrd-start");
	ASSERT_GE(moved, (u32)(uptr)heap);
	ASSERT_LT(moved, (u32)(uptr)heap + sizeof(heap));
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-end"), moved + sizeof(rd));
	EXPECT_TRUE(rd_intact((const u8 *)(uptr)moved));
	EXPECT_TRUE(console_has("Relocating initrd 0x"));
	EXPECT_TRUE(std::equal(segment.begin(), segment.end(), kernel_mem));
}

TEST_F(StartTreeInitrd, AnImageThatCannotBeTrustedIsDropped)
{
	u32 at = (u32)(uptr)rd, heap_at = (u32)(uptr)heap + 200000;
	// In the second case memory ends at at + 2048, halfway through the image. In the third the
	// high cell is 1, so the start is 0x110000000; its low word alone would wrongly fall inside
	// memory.
	struct {
		const char *why;
		std::vector<u32> start, end, memory;
		const char *message;
	} cases[] = {
	    {"outside memory", {at}, {at + 4096}, {0x00001000, 0x00100000}, "lies outside memory"},
	    {"runs past the end of memory",
	     {at},
	     {at + 4096},
	     {0x00001000, at + 2048 - 0x1000},
	     "lies outside memory"},
	    {"above 4 GB",
	     {1, 0x10000000},
	     {1, 0x10001000},
	     {0x00001000, 0xffffe000},
	     "lies outside memory"},
	    {"in the heap, which the inflater zeroes",
	     {heap_at},
	     {heap_at + 4096},
	     {0x00001000, 0xffffe000},
	     "overlaps the boot wrapper or its heap"},
	    {"over the wrapper image",
	     {(u32)(uptr)image},
	     {(u32)(uptr)image + 16},
	     {0x00001000, 0xffffe000},
	     "overlaps the boot wrapper or its heap"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		SetUp();
		use_tree_naming(c.start, c.end, c.memory);
		// The kernel is still entered; a dropped image is not a reason to stop.
		void *tree = run();
		// Both properties must be gone, as the kernel would otherwise find half a range or the
		// rejected one.
		EXPECT_FALSE(chosen_has(tree, "norva,initrd-start"));
		EXPECT_FALSE(chosen_has(tree, "norva,initrd-end"));
		EXPECT_TRUE(console_has(std::string("Ignoring the initrd: it ") + c.message))
		    << boot_test_console;
		EXPECT_FALSE(console_has("initrd head"));
	}
}

TEST_F(StartTreeInitrd, RangesTheKernelIgnoresAreLeftAlone)
{
	u32 at = (u32)(uptr)rd;
	// The start lies 16 bytes behind the end. Such a range is neither moved nor removed, and
	// nothing is printed about it.
	use_tree_naming({at + 16}, {at}); /* reversed */
	void *tree = run();
	EXPECT_EQ(chosen_cell(tree, "norva,initrd-start"), at + 16);
	EXPECT_FALSE(console_has("initrd"));
}

TEST_F(Start, AKernelThatReturnsStopsTheWrapper)
{
	use_tree(console_tree());
	// An entry that simply returns brings control back to start(), which has nothing left to run
	// and must stop.
	platform_ops.kentry = [](unsigned long, void *) {};
	EXPECT_THROW(start(), boot_stopped);
	EXPECT_TRUE(console_has("Error: Norva kernel returned to bootwrap boot wrapper!\n\r"));
}

TEST_F(Start, AFailingConsoleOpenStops)
{
	use_tree(console_tree());
	console_ops.open = [] { return -1; };
	EXPECT_THROW(start(), boot_stopped);
	// The stop comes before the first line is printed, so the console text is still empty.
	EXPECT_EQ(boot_test_console, "");
}

} // namespace
