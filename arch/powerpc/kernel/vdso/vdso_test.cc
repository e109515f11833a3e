/*
 * The vDSO on the host: the image found as a user program finds it
 * (through its own dynamic symbol table and version records), the
 * system-call map, and the image's clock and random helpers over a data
 * store written by the kernel's own update code or by hand.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/cputable.h>
#include <asm/host_timens.h>
#include <asm/linear_map.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include <norva/byteorder.h>
#include <norva/hrtimer.h>
#include <norva/mm_area.h>
#include <norva/mm.h>
#include <norva/mm_fault.h>
#include <norva/time64.h>
#include <norva/uts_namespace.h>
#include <norva/vdso_datapage.h>

#include "vdso_user.h"

namespace
{

/* The hooks the image's helpers call: a fake time base and a fake getrandom. */
u64 fake_timebase;
// Runs inside the fake time-base read, which the counter clock's reader makes between its two
// looks at the sequence count, so a hook can change the record in the middle of a read.
void (*timebase_side_effect)();
// Must stay at 32 bytes, the amount the fake system call copies whatever result it reports.
std::vector<u8> fake_key(32, 0);
// Any value but 32 makes fill() set the state's generation to 0 and give up.
int fake_key_result = 32;
int getrandom_calls;
// Not cleared by the fake call, unlike the time-base hook: one that must run once has to clear
// itself.
void (*getrandom_side_effect)();

} // namespace

extern "C" u64 vdso_read_timebase(void)
{
	if (timebase_side_effect) {
		// The hook is cleared before it runs. Left in place it would change the record again on
		// every retry, and the reader's loop would not end.
		auto effect = timebase_side_effect;
		timebase_side_effect = nullptr;
		effect();
	}
	return fake_timebase;
}

extern "C" int vdso_sys_getrandom(void *buffer, u32 length, u32 flags)
{
	++getrandom_calls;
	EXPECT_EQ(length, 32u);
	memcpy(buffer, fake_key.data(), 32);
	// By now fill() has stored the generation it is working for, and vdso_getrandom_data has yet
	// to reread the page's. A hook that changes the page here looks like a reseed during the fill.
	if (getrandom_side_effect)
		getrandom_side_effect();
	return fake_key_result;
}

namespace
{

// Assembles the value from single bytes, so it works on a host of either byte order and at
// unaligned addresses.
u32 be32_at(const u8 *p)
{
	return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
}

u16 be16_at(const u8 *p)
{
	return u16(p[0] << 8 | p[1]);
}

void put_be32(u8 *p, u32 v)
{
	p[0] = u8(v >> 24);
	p[1] = u8(v >> 16);
	p[2] = u8(v >> 8);
	p[3] = u8(v);
}

// High word first, the order in which the image's load64 and load_generation read it back.
void put_be64(u8 *p, u64 v)
{
	put_be32(p, u32(v >> 32));
	put_be32(p + 4, u32(v));
}

/* The image read the way a C library reads it: program headers, the dynamic section, the hash. */
struct user_view {
	const u8 *image = vdso32_start;
	// A pointer stays null when the dynamic section lacks its tag, so a test must check them
	// before it calls lookup() or version_name().
	const u8 *symtab = nullptr, *strtab = nullptr, *hash = nullptr, *versym = nullptr,
		 *verdef = nullptr;
	u32 soname = 0;
	bool has_relocations = false;

	user_view()
	{
		// In a 32-bit ELF header the program header offset is at byte 28 and the number of headers
		// at byte 44; each header takes 32 bytes.
		u32 phoff = be32_at(image + 28);
		u16 phnum = be16_at(image + 44);
		for (unsigned i = 0; i < phnum; ++i) {
			const u8 *ph = image + phoff + 32 * i;
			if (be32_at(ph) != 2) /* PT_DYNAMIC */
				continue;
			// The segment's virtual address is used as an offset from the image's start, which
			// works for an object linked at address zero. Entries are pairs of words, and a zero
			// tag ends the list.
			for (const u8 *d = image + be32_at(ph + 8); be32_at(d); d += 8) {
				u32 tag = be32_at(d), value = be32_at(d + 4);
				// The tags are DT_HASH (4), DT_STRTAB (5), DT_SYMTAB (6), DT_SONAME (14),
				// DT_VERSYM and DT_VERDEF. The soname is kept as a string table offset because
				// DT_STRTAB may come later in the list.
				if (tag == 4)
					hash = image + value;
				else if (tag == 5)
					strtab = image + value;
				else if (tag == 6)
					symtab = image + value;
				else if (tag == 14)
					soname = value;
				else if (tag == 0x6ffffff0)
					versym = image + value;
				else if (tag == 0x6ffffffc)
					verdef = image + value;
				else if (tag == 7 || tag == 17 || tag == 23) /* RELA, REL, JMPREL */
					has_relocations = true;
			}
		}
	}

	// The System V ELF hash. It must agree with the linker's, or lookup() starts in the wrong
	// bucket. "ab" gives 0x61, then 0x610 + 0x62 = 0x672. Bits that reach the top four are folded
	// into bits 4 to 7 and cleared, so the result stays below 2^28.
	static u32 elf_hash(const char *name)
	{
		u32 h = 0;
		for (; *name; ++name) {
			h = (h << 4) + u8(*name);
			u32 g = h & 0xf0000000u;
			if (g)
				h ^= g >> 24;
			h &= ~g;
		}
		return h;
	}

	const char *version_name(u16 index) const
	{
		// Version definitions form a list linked by byte distances: the word at 16 leads to the
		// next one and is zero in the last. The word at 12 leads to the auxiliary entry, whose
		// first word is the name's string table offset.
		for (const u8 *v = verdef;; v += be32_at(v + 16)) {
			if (be16_at(v + 4) == index)
				return reinterpret_cast<const char *>(strtab +
								      be32_at(v + be32_at(v + 12)));
			if (!be32_at(v + 16))
				return nullptr;
		}
	}

	/* The symbol's value when it is defined with this version, else ~0. */
	u32 lookup(const char *name, const char *version) const
	{
		// The hash table holds the bucket count, the chain count, the buckets and then the chains.
		// Buckets and chains contain symbol indexes; index 0 is the null symbol and ends a chain.
		u32 nbucket = be32_at(hash);
		const u8 *buckets = hash + 8, *chains = buckets + 4 * nbucket;
		for (u32 i = be32_at(buckets + 4 * (elf_hash(name) % nbucket)); i;
		     i = be32_at(chains + 4 * i)) {
			const u8 *sym = symtab + 16 * i;
			if (strcmp(reinterpret_cast<const char *>(strtab + be32_at(sym)), name))
				continue;
			// The top bit of a version entry only marks the symbol as hidden, so it is masked off
			// before the index is compared.
			const char *v = version_name(be16_at(versym + 2 * i) & 0x7fff);
			if (!v || strcmp(v, version))
				continue;
			return be32_at(sym + 4);
		}
		// No offset in the image can equal this, as the image is only five pages long.
		return ~0u;
	}
};

TEST(VdsoImage, ElfHeaderAndSize)
{
	const u8 *e = vdso32_start;
	// The literal is split because a hex escape takes in every hex digit that follows: in one
	// piece, the E of "ELF" would become part of the escape.
	EXPECT_EQ(0, memcmp(e,
			    "\x7f"
			    "ELF",
			    4));
	EXPECT_EQ(e[4], 1) << "32-bit";
	EXPECT_EQ(e[5], 2) << "big-endian";
	EXPECT_EQ(be16_at(e + 16), 3) << "shared object";
	EXPECT_EQ(be16_at(e + 18), 20) << "PowerPC";
	EXPECT_EQ(vdso32_end - vdso32_start, VDSO_IMAGE_SIZE);
	EXPECT_EQ(uintptr_t(vdso32_start) % 4096, 0u);
}

TEST(VdsoImage, EntryPointsFoundThroughTheDynamicSymbolTable)
{
	user_view v;
	ASSERT_TRUE(v.hash && v.symtab && v.strtab && v.versym && v.verdef);
	EXPECT_STREQ(reinterpret_cast<const char *>(v.strtab + v.soname), "norva-vdso32.so.1");
	EXPECT_FALSE(v.has_relocations) << "the image is mapped unrelocated";
	const char *entries[] = {"__kernel_clock_gettime",   "__kernel_clock_gettime64",
				 "__kernel_clock_getres",    "__kernel_clock_getres_time64",
				 "__kernel_gettimeofday",    "__kernel_time",
				 "__kernel_get_syscall_map", "__kernel_get_tbfreq",
				 "__kernel_sync_dicache",    "__kernel_getcpu",
				 "__kernel_getrandom",       "__kernel_sigtramp32",
				 "__kernel_sigtramp_rt32"};
	for (const char *name : entries) {
		u32 at = v.lookup(name, "NORVA_2.6.15");
		EXPECT_NE(at, ~0u) << name;
		EXPECT_LT(at, u32(VDSO_IMAGE_SIZE)) << name;
		// The same name with another version must fail, which shows that lookup() compares
		// versions and not just names.
		EXPECT_EQ(v.lookup(name, "NORVA_2.6.14"), ~0u) << name;
	}
	EXPECT_EQ(v.lookup("vdso_clock_gettime_data", "NORVA_2.6.15"), ~0u) << "helpers stay local";
	/* Thirteen entry points and the null symbol: nothing else is exported. */
	EXPECT_EQ(be32_at(v.hash + 4), 14u);
}

TEST(VdsoImage, SignalTrampolinesAtTheirFixedPlaces)
{
	user_view v;
	u32 plain = v.lookup("__kernel_sigtramp32", "NORVA_2.6.15");
	u32 rt = v.lookup("__kernel_sigtramp_rt32", "NORVA_2.6.15");
	// A failed lookup gives ~0, which the reads below would use as an offset, so a mismatch has to
	// end the test here.
	ASSERT_EQ(plain, u32(VDSO_SIGTRAMP32_OFFSET));
	ASSERT_EQ(rt, u32(VDSO_SIGTRAMP_RT32_OFFSET));
	/* li r0, N; sc */
	EXPECT_EQ(be32_at(vdso32_start + plain), 0x38000000u | VDSO_NR_SIGRETURN);
	EXPECT_EQ(be32_at(vdso32_start + plain + 4), 0x44000002u);
	EXPECT_EQ(be32_at(vdso32_start + rt), 0x38000000u | VDSO_NR_RT_SIGRETURN);
	EXPECT_EQ(be32_at(vdso32_start + rt + 4), 0x44000002u);
}

TEST(VdsoImage, VersionAndReleaseNote)
{
	user_view v;
	/* The base version (the object's name) and one more. */
	EXPECT_EQ(be16_at(v.verdef + 2) & 1, 1) << "the first definition is the base";
	EXPECT_STREQ(v.version_name(2), "NORVA_2.6.15");
	u32 phoff = be32_at(vdso32_start + 28);
	const u8 *note = nullptr;
	// Type 4 is PT_NOTE. The word at 4 is the segment's file offset, which serves as an offset in
	// memory because the image is the linked file byte for byte.
	for (unsigned i = 0; i < be16_at(vdso32_start + 44); ++i)
		if (be32_at(vdso32_start + phoff + 32 * i) == 4)
			note = vdso32_start + be32_at(vdso32_start + phoff + 32 * i + 4);
	ASSERT_TRUE(note);
	// The name's length counts its terminating zero: five letters and one.
	EXPECT_EQ(be32_at(note), 6u);
	EXPECT_EQ(be32_at(note + 4), 4u);
	EXPECT_EQ(be32_at(note + 8), 0u);
	EXPECT_STREQ(reinterpret_cast<const char *>(note + 12), "Norva");
	unsigned major, minor, patch;
	ASSERT_EQ(sscanf(kernel_release, "%u.%u.%u", &major, &minor, &patch), 3);
	// The note's header takes 12 bytes and its 6-byte name is padded to 8, so the descriptor
	// starts at 12 + 8 = 20.
	const u8 *desc = note + 20;
	EXPECT_EQ(desc[0], 0);
	EXPECT_EQ(desc[1], major);
	EXPECT_EQ(desc[2], minor);
	EXPECT_EQ(desc[3], patch);
}

TEST(VdsoImage, OneFeatureFixupForTheInstructionCache)
{
	u32 size = 0;
	u8 *entry = vdso_image_section(vdso32_start, "__ftr_fixup", &size);
	ASSERT_TRUE(entry);
	ASSERT_EQ(size, 24u);
	EXPECT_EQ(be32_at(entry), u32(CPU_FTR_COHERENT_ICACHE)) << "mask";
	EXPECT_EQ(be32_at(entry + 4), 0u) << "kept without a coherent cache";
	EXPECT_FALSE(vdso_image_section(vdso32_start, "no_such_section", &size));
}

TEST(VdsoSyscallMap, OneBitPerImplementedCall)
{
	u8 map[64];
	// The pattern has bits set in every byte, so a map that was merely ORed into would show calls
	// that do not exist.
	memset(map, 0xa5, sizeof(map));
	vdso_fill_syscall_map(map);
	unsigned set = 0;
	// Runs to the end of the fifteenth word (15 * 32 = 480), so the bits past the last system call
	// are checked to be zero as well.
	for (unsigned nr = 0; nr < 480; ++nr) {
		// Call numbers count from the most significant bit of each big-endian word: call 33 is bit
		// 0x40000000 of the word at byte 4.
		bool bit = be32_at(map + 4 * (nr / 32)) & (0x80000000u >> (nr % 32));
		// The range test comes first so that numbers past the table's end do not index it.
		bool implemented = nr < NR_SYSCALLS && ppc_syscall_table[nr] != sys_ni_syscall;
		EXPECT_EQ(bit, implemented) << "call " << nr;
		set += bit;
	}
	EXPECT_GT(set, 0u);
	EXPECT_LT(set, unsigned(NR_SYSCALLS)) << "some numbers have no call";
	/* 473 bits fill 15 words; what lies beyond is not touched. */
	EXPECT_EQ(map[60], 0xa5);
}

TEST(VdsoMapping, MovingAndClosingTheImage)
{
	mm_struct mm = {};
	vm_area_struct area = {};
	area.mm = &mm;
	area.start = 0x30000000;
	area.end = area.start + VDSO_IMAGE_SIZE;
	// Differs from the area's start, so the check after the move can pass only if the base was
	// rewritten.
	mm.vdso_base = 0x20004000;
	EXPECT_EQ(ppc_vdso_mremap(&area), 0);
	EXPECT_EQ(mm.vdso_base, 0x30000000u) << "the moved image's address";
	// One page short of the image: the call must fail and also leave the recorded base alone.
	area.end -= 0x1000;
	EXPECT_EQ(ppc_vdso_mremap(&area), -EINVAL) << "a different size";
	EXPECT_EQ(mm.vdso_base, 0x30000000u);

	area.start = 0x40000000;
	ppc_vdso_close(&area);
	EXPECT_EQ(mm.vdso_base, 0x30000000u) << "another area closing leaves it";
	area.start = 0x30000000;
	ppc_vdso_close(&area);
	EXPECT_EQ(mm.vdso_base, 0u);
}

TEST(VdsoMapping, DataFaultsOutsideTheFourPagesOrFromAnotherProcessAreRefused)
{
	vm_area_struct area = {};
	// A nonzero page offset, so that the handler has to work with the difference between the
	// fault's index and the area's.
	area.pgoff = 0x1234;
	page_fault_request req = {};
	req.area = &area;
	req.file_index = area.pgoff + VDSO_DATA_PAGES;
	EXPECT_EQ(vdso_vvar_fault(&req), u32(FAULT_RES_SIGBUS)) << "page offset 4";
	// The first page is a valid offset, which leaves the remote flag as the only reason for the
	// refusal.
	req.file_index = area.pgoff;
	req.req_flags = PF_REQ_REMOTE;
	EXPECT_EQ(vdso_vvar_fault(&req), u32(FAULT_RES_SIGBUS)) << "a remote access";
	EXPECT_FALSE(req.result_page);
}

/*
 * The "[vvar]" pages over a small fake memory: the store in use is its
 * first four pages, a time namespace's page its sixth.
 */
struct VvarFault : ::testing::Test {
	alignas(VDSO_PAGE_SIZE) u8 memory[8 * VDSO_PAGE_SIZE] = {};
	page records[8] = {};
	// The kernel globals are saved as the fixture is built, before SetUp points them at the fake
	// memory, and TearDown puts them back for the tests that follow.
	page *saved_map = mem_map;
	uintptr_t saved_offset = host_linear_offset;
	u8 *saved_store = vdso_data_pages;
	vm_area_struct area = {};
	page_fault_request req = {};

	void SetUp() override
	{
		// With the linear map starting at the fake memory, its page n is described by records[n].
		host_linear_offset = reinterpret_cast<uintptr_t>(memory);
		mem_map = records;
		vdso_data_pages = memory;
		// Each page starts with one reference, so one taken by a fault shows as a count of 2.
		for (page &p : records)
			set_page_count(&p, 1);
		area.start = 0x20000000;
		area.pgoff = 0x20000;
		req.area = &area;
		host_timens_page = nullptr;
		host_insert_result = 0;
		host_insert_calls = 0;
	}
	void TearDown() override
	{
		mem_map = saved_map;
		host_linear_offset = saved_offset;
		vdso_data_pages = saved_store;
		host_timens_page = nullptr;
		host_insert_result = 0;
	}
	page *fault_at(u32 offset, u32 *result)
	{
		req.file_index = area.pgoff + offset;
		// Cleared so that a page left by an earlier fault cannot pass for this one's result.
		req.result_page = nullptr;
		*result = vdso_vvar_fault(&req);
		return req.result_page;
	}
};

TEST_F(VvarFault, EachOffsetShowsItsStorePageWithAReference)
{
	for (u32 offset = 0; offset < VDSO_DATA_PAGES; ++offset) {
		u32 result = ~0u;
		EXPECT_EQ(fault_at(offset, &result), &records[offset]) << offset;
		EXPECT_EQ(result, 0u);
		EXPECT_EQ(page_count(&records[offset]), 2) << offset;
	}
	EXPECT_EQ(host_insert_calls, 0u) << "no namespace, nothing inserted";
}

TEST_F(VvarFault, ANamespaceShowsItsPageFirstAndTheRealTimePageAfter)
{
	host_timens_page = &records[5];
	u32 result = ~0u;
	EXPECT_EQ(fault_at(0, &result), &records[5]);
	EXPECT_EQ(result, 0u);
	// One fault at offset 0 does two things: it returns the namespace's page and inserts the real
	// time page right behind it, where the image's real_time_page() looks.
	ASSERT_EQ(host_insert_calls, 1u);
	EXPECT_EQ(host_insert_area, &area);
	EXPECT_EQ(host_insert_addr, area.start + VDSO_PAGE_SIZE);
	EXPECT_EQ(host_insert_page, &records[VDSO_TIME_PAGE]) << "the real time page at offset 1";
	// Without a namespace, offset 1 shows the store's second page instead.
	EXPECT_EQ(fault_at(1, &result), &records[VDSO_TIME_PAGE]);
	EXPECT_EQ(fault_at(2, &result), &records[2]) << "the random page as ever";
	EXPECT_EQ(fault_at(3, &result), &records[3]);
}

TEST_F(VvarFault, AFailedInsertOfTheRealPageEndsTheFaultUnlessAPageIsThere)
{
	host_timens_page = &records[5];
	const struct {
		int insert;
		u32 result;
		page *shown;
	} cases[] = {
	    {-EBUSY, 0, &records[5]},
	    {-ENOMEM, FAULT_RES_OOM, nullptr},
	    {-EFAULT, FAULT_RES_SIGBUS, nullptr},
	};
	// -EBUSY means that a page already stands at offset 1, so the fault goes on; the other errors
	// end it without a page.
	for (const auto &c : cases) {
		host_insert_result = c.insert;
		u32 result = ~0u;
		EXPECT_EQ(fault_at(0, &result), c.shown) << c.insert;
		EXPECT_EQ(result, c.result) << c.insert;
	}
	// Of the three faults only the -EBUSY one returned the page, so a count above 2 would mean a
	// reference leaked on a failure path.
	EXPECT_EQ(page_count(&records[5]), 2) << "only the shown page was referenced";
}

/* A data store of the kernel's own making, over a fake time base. */
struct VdsoClock : ::testing::Test {
	static constexpr u32 mult = 1u << 20, shift = 20; /* one ns per tick */

	void SetUp() override
	{
		memset(vdso_data_store, 0, sizeof(vdso_data_store));
		fake_timebase = 0;
		timebase_side_effect = nullptr;
		update(1, 1000, 500);
	}

	/* An update at time base `cycle`: wall time 1000 s + wall_ns, monotonic 10 s behind. */
	static void update(s32 mode, u64 cycle, u64 wall_ns)
	{
		vdso_clock_input in = {};
		in.clock_mode = mode;
		// Nanoseconds are stored shifted left because the reader adds them to the scaled ticks
		// before it shifts right. With this mult and shift the result is simply ticks + wall_ns.
		in.mono = {cycle, ~0ull, mult, shift, wall_ns << shift};
		in.wall_sec = 1000;
		in.coarse_nsec = u32(wall_ns);
		in.wall_to_monotonic = {-990, 0};
		// One nanosecond short of a second, so that adding the 500 ns of wall time carries: boot
		// time starts at 16 s and 499 ns.
		in.monotonic_to_boot = {5, 999999999};
		in.tai_offset = 37;
		in.raw = {cycle, ~0ull, mult, shift, 250ull << shift};
		in.raw_sec = 7;
		vdso_update_clock_data(&in);
	}

	static vdso_timespec64 read64(s32 clock)
	{
		vdso_timespec64 ts = {-1, -1};
		EXPECT_EQ(vdso_clock_gettime64_data(clock, &ts, vdso_data_store), 0) << clock;
		return ts;
	}
};

TEST_F(VdsoClock, CounterClocksAddTheTimeBaseSinceTheUpdate)
{
	fake_timebase = 1000 + 2500000000ull; /* 2.5 s of ticks */
	// Real time is 500 + 2500000000 ns on top of 1000 s; add_nsec carries two seconds, which gives
	// 1002 s and 500000500 ns. Boot time starts from 16 s and 499 ns and so reaches 18 s and
	// 500000499 ns.
	struct {
		s32 clock;
		s64 sec, nsec;
	} cases[] = {
	    {CLOCK_REALTIME, 1002, 500000500},        {CLOCK_MONOTONIC, 12, 500000500},
	    {CLOCK_BOOTTIME, 18, 500000499},          {CLOCK_TAI, 1039, 500000500},
	    {VDSO_CLOCK_MONOTONIC_RAW, 9, 500000250},
	};
	for (auto &c : cases) {
		vdso_timespec64 ts = read64(c.clock);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.clock;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.clock;
	}
}

TEST_F(VdsoClock, CoarseClocksIgnoreTheTimeBase)
{
	fake_timebase = 1000 + 2500000000ull;
	vdso_timespec64 rt = read64(VDSO_CLOCK_REALTIME_COARSE);
	EXPECT_EQ(rt.tv_sec, 1000);
	EXPECT_EQ(rt.tv_nsec, 500);
	vdso_timespec64 mono = read64(VDSO_CLOCK_MONOTONIC_COARSE);
	EXPECT_EQ(mono.tv_sec, 10);
	EXPECT_EQ(mono.tv_nsec, 500);
}

TEST_F(VdsoClock, OtherClocksAndModeZeroAskForTheSystemCall)
{
	vdso_timespec64 ts;
	vdso_timespec32 ts32;
	// Negative ids, 24 and 100 fail the range check; the others are in range but have no case in
	// read_clock. That includes 16 and 23, whose resolution the image does report.
	for (s32 clock : {2, 3, 8, 9, 10, 12, 16, 23, 24, 100, -1, -7}) {
		EXPECT_EQ(vdso_clock_gettime64_data(clock, &ts, vdso_data_store), VDSO_USE_SYSCALL)
		    << clock;
		EXPECT_EQ(vdso_clock_gettime_data(clock, &ts32, vdso_data_store), VDSO_USE_SYSCALL)
		    << clock;
	}
	// Mode 0 makes read_counter_clock give up, so all five counter-based clocks must fall back.
	update(0, 5000, 700);
	for (s32 clock : {0, 1, 4, 7, 11})
		EXPECT_EQ(vdso_clock_gettime64_data(clock, &ts, vdso_data_store), VDSO_USE_SYSCALL)
		    << clock;
	vdso_timeval tv;
	EXPECT_EQ(vdso_gettimeofday_data(&tv, nullptr, vdso_data_store), VDSO_USE_SYSCALL);
	/* The coarse clocks are still written and read. */
	EXPECT_EQ(read64(VDSO_CLOCK_REALTIME_COARSE).tv_nsec, 700);
}

TEST_F(VdsoClock, ThirtyTwoBitLayoutTruncatesTheSeconds)
{
	vdso_clock_input in = {};
	in.clock_mode = 1;
	in.mono = {0, ~0ull, mult, shift, 0};
	// Does not fit in 32 bits; its low word is 5.
	in.wall_sec = 0x100000005ull;
	vdso_update_clock_data(&in);
	vdso_timespec32 ts;
	ASSERT_EQ(vdso_clock_gettime_data(CLOCK_REALTIME, &ts, vdso_data_store), 0);
	EXPECT_EQ(ts.tv_sec, 5);
	EXPECT_EQ(read64(CLOCK_REALTIME).tv_sec, s64(0x100000005ll));
}

TEST_F(VdsoClock, AnUpdateDuringTheReadIsRetried)
{
	// A reading from the old record alone would be 3000 - 1000 + 500 = 2500 ns, so the expected
	// 1000 ns shows that the first pass was thrown away.
	fake_timebase = 3000;
	/* The first time-base read sees an update land: the reader must start over. */
	timebase_side_effect = [] { update(1, 2000, 0); };
	vdso_timespec64 ts = read64(CLOCK_REALTIME);
	EXPECT_EQ(ts.tv_sec, 1000);
	EXPECT_EQ(ts.tv_nsec, 1000) << "read from the new record: 1000 ticks after cycle 2000";
}

TEST_F(VdsoClock, Resolutions)
{
	struct {
		s32 clock;
		int result;
		s32 nsec;
	} cases[] = {
	    {CLOCK_REALTIME, 0, s32(hrtimer_resolution)},
	    {CLOCK_MONOTONIC, 0, s32(hrtimer_resolution)},
	    {VDSO_CLOCK_MONOTONIC_RAW, 0, s32(hrtimer_resolution)},
	    {CLOCK_BOOTTIME, 0, s32(hrtimer_resolution)},
	    {CLOCK_TAI, 0, s32(hrtimer_resolution)},
	    {VDSO_CLOCK_REALTIME_COARSE, 0, 1000000},
	    {VDSO_CLOCK_MONOTONIC_COARSE, 0, 1000000},
	    {16, 0, 1},
	    {23, 0, 1},
	    {2, VDSO_USE_SYSCALL, 0},
	    {15, VDSO_USE_SYSCALL, 0},
	    {24, VDSO_USE_SYSCALL, 0},
	    {-1, VDSO_USE_SYSCALL, 0},
	};
	for (auto &c : cases) {
		vdso_timespec32 res = {-1, -1};
		vdso_timespec64 res64 = {-1, -1};
		EXPECT_EQ(vdso_clock_getres_data(c.clock, &res, vdso_data_store), c.result);
		EXPECT_EQ(vdso_clock_getres64_data(c.clock, &res64, vdso_data_store), c.result);
		// A null result pointer is allowed: the return value still says whether the clock is
		// served here.
		EXPECT_EQ(vdso_clock_getres_data(c.clock, nullptr, vdso_data_store), c.result);
		// When the system call is asked for, nothing is written to the results, so there is
		// nothing to compare.
		if (c.result)
			continue;
		EXPECT_EQ(res.tv_sec, 0);
		EXPECT_EQ(res.tv_nsec, c.nsec) << c.clock;
		EXPECT_EQ(res64.tv_nsec, c.nsec) << c.clock;
	}
}

TEST_F(VdsoClock, TimeOfDayTimeZoneAndSeconds)
{
	// With both pointers null neither the clock nor the time zone is read, and the call succeeds.
	EXPECT_EQ(vdso_gettimeofday_data(nullptr, nullptr, vdso_data_store), 0);
	kernel_timezone.minutes_west = -60;
	kernel_timezone.dst_time = 1;
	vdso_update_timezone();
	// Reset right after the copy to the data page: the values read below can then come only from
	// the page, and later tests find the global cleared.
	kernel_timezone = {};
	// 1500000 ticks and the record's 500 ns make 1500500 ns; the division by 1000 drops the rest
	// and leaves 1500 us.
	fake_timebase = 1000 + 1500000;
	vdso_timeval tv;
	vdso_timezone tz;
	ASSERT_EQ(vdso_gettimeofday_data(&tv, &tz, vdso_data_store), 0);
	EXPECT_EQ(tv.tv_sec, 1000);
	EXPECT_EQ(tv.tv_usec, 1500);
	EXPECT_EQ(tz.minutes_west, -60);
	EXPECT_EQ(tz.dst_time, 1);
	u32 seconds = 0;
	EXPECT_EQ(vdso_time_data(&seconds, vdso_data_store), 1000u);
	EXPECT_EQ(seconds, 1000u);
	EXPECT_EQ(vdso_time_data(nullptr, vdso_data_store), 1000u);
}

TEST_F(VdsoClock, NamespacePageOffsetsTheRealClocks)
{
	/* Page 0 becomes a namespace page; the real time page moves one page on. */
	alignas(4096) static u8 store[VDSO_DATA_PAGES * VDSO_PAGE_SIZE];
	memset(store, 0, sizeof(store));
	memcpy(store + VDSO_PAGE_SIZE, vdso_data_store, VDSO_PAGE_SIZE);
	// Only the mode of the page's first record is looked at to recognise a namespace page, so the
	// raw record needs no mark.
	put_be32(store + VDSO_REC_MODE, VDSO_CLOCK_MODE_TIMENS);
	u8 *mono_offset = store + VDSO_REC_BASES + CLOCK_MONOTONIC * 16;
	put_be64(mono_offset, 100);
	put_be64(mono_offset + 8, 999999999);
	// Raw time has its offset in the second record, since read_clock uses the same record number
	// in the namespace page as in the real one.
	u8 *raw_offset = store + VDSO_CLOCK_RECORD + VDSO_REC_BASES + VDSO_CLOCK_MONOTONIC_RAW * 16;
	put_be64(raw_offset, 3);
	put_be32(store + VDSO_PAGE_SIZE + VDSO_TZ_MINUTESWEST, u32(-120));
	fake_timebase = 1000 + 1;
	vdso_timespec64 ts;
	ASSERT_EQ(vdso_clock_gettime64_data(CLOCK_MONOTONIC, &ts, store), 0);
	// The real page gives 10 s and 501 ns; adding 999999999 ns makes 1000000500 ns, which carries
	// one second and leaves 500 ns.
	EXPECT_EQ(ts.tv_sec, 10 + 100 + 1);
	EXPECT_EQ(ts.tv_nsec, 500);
	ASSERT_EQ(vdso_clock_gettime64_data(VDSO_CLOCK_MONOTONIC_RAW, &ts, store), 0);
	EXPECT_EQ(ts.tv_sec, 7 + 3);
	EXPECT_EQ(ts.tv_nsec, 251);
	vdso_timezone tz;
	ASSERT_EQ(vdso_gettimeofday_data(nullptr, &tz, store), 0);
	EXPECT_EQ(tz.minutes_west, -120);
	// The namespace page's own real-time entry is zero, so 1000 can come only from the real page.
	EXPECT_EQ(vdso_time_data(nullptr, store), 1000u);
}

/* ChaCha20 with an all-zero key, block 0 (the published first test vector). */
const u8 zero_key_block0[64] = {
    0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
    0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
    0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
    0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};

struct VdsoRandom : ::testing::Test {
	// Static so that the hooks, plain function pointers made from lambdas without captures, can
	// reach the store.
	alignas(4096) static inline u8 store[VDSO_DATA_PAGES * VDSO_PAGE_SIZE];
	// Two pages, so that a test can place the state up against or across a page boundary.
	alignas(4096) static inline u8 state_page[2 * 4096];
	u8 *state = state_page;
	u8 *rng = store + VDSO_RNG_PAGE * VDSO_PAGE_SIZE;

	void SetUp() override
	{
		memset(store, 0, sizeof(store));
		memset(state_page, 0, sizeof(state_page));
		rng[VDSO_RNG_READY] = 1;
		// Differs from the zero generation in the cleared state, so a test's first fill has to ask
		// for a key.
		set_generation(5);
		fake_key.assign(32, 0);
		fake_key_result = 32;
		getrandom_calls = 0;
		getrandom_side_effect = nullptr;
	}

	void set_generation(u64 g) { put_be64(rng + VDSO_RNG_GENERATION, g); }

	int call(void *buf, u32 len, u32 flags = 0, u32 state_len = VDSO_RANDOM_STATE_SIZE)
	{
		return vdso_getrandom_data(buf, len, flags, state, state_len, store);
	}
};

TEST_F(VdsoRandom, ParameterQuery)
{
	// Filled with ones so that the reserved words read as zero only if the query wrote them.
	memset(state, 0xff, 64);
	ASSERT_EQ(vdso_getrandom_data(nullptr, 0, 0, state, ~0u, store), 0);
	vdso_random_params p;
	memcpy(&p, state, sizeof(p));
	EXPECT_EQ(p.state_size, 144u);
	EXPECT_EQ(p.mmap_prot, 3u);
	EXPECT_EQ(p.mmap_flags, 0x28u);
	for (u32 w : p.reserved)
		EXPECT_EQ(w, 0u);
}

TEST_F(VdsoRandom, RefusalsAndFallbacks)
{
	u8 buf[16];
	// The state would start at 3996 and end at 3996 + 144 = 4140, past the page's 4096 bytes. At
	// 4096 - 144 below, it ends exactly at 4096 and is accepted.
	state = state_page + 4096 - 100;
	EXPECT_EQ(call(buf, 16), -EFAULT) << "a state across a page boundary";
	state = state_page + 4096 - 144;
	EXPECT_EQ(call(buf, 0), 0) << "a state that ends at the boundary is fine";
	state = state_page;
	EXPECT_EQ(call(buf, 16, 8), VDSO_USE_SYSCALL);
	EXPECT_EQ(call(buf, 16, 0, 143), VDSO_USE_SYSCALL);
	state[VDSO_RANDOM_IN_USE] = 1;
	EXPECT_EQ(call(buf, 16), VDSO_USE_SYSCALL) << "re-entered from a signal handler";
	// The refused call returns before it touches the flag, so the test has to clear it itself.
	state[VDSO_RANDOM_IN_USE] = 0;
	rng[VDSO_RNG_READY] = 0;
	EXPECT_EQ(call(buf, 16), VDSO_USE_SYSCALL) << "generator not ready";
}

TEST_F(VdsoRandom, FirstCallTakesAKeyAndMakesBlocks)
{
	// One whole block, written straight to the buffer, and ten bytes that have to come from the
	// prepared output.
	u8 buf[64 + 10];
	ASSERT_EQ(call(buf, 64 + 10), 74);
	EXPECT_EQ(getrandom_calls, 1);
	EXPECT_EQ(0, memcmp(buf, zero_key_block0, 64));
	/* The rest comes from the new prepared output: block 1's last 32 bytes first. */
	u8 block1[64];
	// The state's key has been replaced by now, so the expected block is computed from the fake
	// key, which the first fill used.
	vdso_chacha20_block(fake_key.data(), 1, block1);
	EXPECT_EQ(0, memcmp(buf + 64, block1 + 32, 10));
	EXPECT_EQ(0, memcmp(state + VDSO_RANDOM_KEY, block1, 32)) << "the key was replaced";
	for (unsigned i = 0; i < 10; ++i)
		EXPECT_EQ(state[i], 0) << "bytes handed out are wiped";
	EXPECT_EQ(state[VDSO_RANDOM_POSITION], 10);
	EXPECT_EQ(state[VDSO_RANDOM_IN_USE], 0);

	/* The next call of the same generation uses the prepared bytes, no system call. */
	u8 more[5];
	ASSERT_EQ(call(more, 5), 5);
	EXPECT_EQ(getrandom_calls, 1);
	// The ten bytes already handed out followed the 32 of the new key, so these start at 32 + 10 =
	// 42 in block 1.
	EXPECT_EQ(0, memcmp(more, block1 + 42, 5));
	EXPECT_EQ(state[VDSO_RANDOM_POSITION], 15);
}

TEST_F(VdsoRandom, KeyFailureAndGenerationChanges)
{
	u8 buf[8];
	// A short key: fill() recorded the generation before asking, and must take it back so that the
	// next call does not use the incomplete key.
	fake_key_result = 16;
	EXPECT_EQ(call(buf, 8), VDSO_USE_SYSCALL);
	EXPECT_EQ(state[VDSO_RANDOM_IN_USE], 0);
	u64 gen;
	memcpy(&gen, state + VDSO_RANDOM_GENERATION, 8);
	EXPECT_EQ(gen, 0u) << "the failed generation is forgotten";

	/* A reseed during the fill: one more pass with a fresh key. */
	fake_key_result = 32;
	getrandom_side_effect = [] {
		getrandom_side_effect = nullptr;
		put_be64(store + VDSO_RNG_PAGE * VDSO_PAGE_SIZE + VDSO_RNG_GENERATION, 6);
	};
	EXPECT_EQ(call(buf, 8), 8);
	// One call from the failed attempt above, one for generation 5 and one for generation 6 after
	// the reseed.
	EXPECT_EQ(getrandom_calls, 3);

	/* Reseeds on both passes: the system call does the whole request. */
	set_generation(7);
	// This hook stays set, so the generation goes from 7 to 8 during the first pass and from 8 to
	// 9 during the second; neither pass ends with the one it began with.
	getrandom_side_effect = [] {
		u8 *g = store + VDSO_RNG_PAGE * VDSO_PAGE_SIZE + VDSO_RNG_GENERATION;
		put_be64(g, be32_at(g + 4) + 1u);
	};
	EXPECT_EQ(call(buf, 8), VDSO_USE_SYSCALL);
	EXPECT_EQ(state[VDSO_RANDOM_IN_USE], 0);
}

} // namespace
