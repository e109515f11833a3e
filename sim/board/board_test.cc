// The board's host-side logic: the command line, the ELF loader and the
// hand-over state, the gdb stub's packets, the simulator's own lines in
// the console output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "board/gdb_stub.h"
#include "board/host_port.h"
#include "board/loader.h"
#include "board/options.h"
#include "devices/report.h"

namespace sim
{
namespace
{

// Puts a program name ahead of the arguments, as argv[0], and resets o so that no value from an
// earlier call survives. An empty result means the command line was accepted.
std::string parse(std::vector<const char *> args, BoardOptions &o)
{
	args.insert(args.begin(), "consolesim");
	o = BoardOptions{};
	// The pointers lead to string literals, so the cast holds only while the parser writes nothing
	// through argv.
	return parse_board_options(int(args.size()), const_cast<char **>(args.data()), o);
}

TEST(BoardOptions, Defaults)
{
	BoardOptions o;
	ASSERT_EQ(parse({"boot.elf"}, o), "");
	EXPECT_EQ(o.boot, "boot.elf");
	EXPECT_EQ(o.gecko, BoardOptions::Slot::a);
	EXPECT_EQ(o.max_insns, 0u);
	EXPECT_FALSE(o.reset_reboots);
	EXPECT_EQ(o.mini, Mini::Mode::ok);
	EXPECT_EQ(o.dtb_at, 0x01700000u);
	EXPECT_EQ(o.r5, 0u);
	EXPECT_FALSE(o.mmu_entry || o.gdb || o.dump_state || o.gecko_pty);
}

TEST(BoardOptions, EveryOption)
{
	BoardOptions o;
	ASSERT_EQ(parse({"--dtb",
			 "t.dtb",
			 "--dtb-at",
			 "0x10000000",
			 "--r5",
			 "7",
			 "--mmu-entry",
			 "--load",
			 "a.img@0x01000000",
			 "--load",
			 "b@c@16",
			 "--gecko",
			 "B",
			 "--gecko-pty",
			 "--gecko-busy",
			 "17",
			 "--mini",
			 "wrong-tag",
			 "--max-insns",
			 "5000000000",
			 "--on-reset",
			 "reboot",
			 "--press",
			 "reset@100",
			 "--press",
			 "usb@0x20",
			 "--press",
			 "power@+600",
			 "--press",
			 "eject@700",
			 "--press",
			 "power@gecko:press the power button",
			 "--gdb",
			 "0",
			 "--trace",
			 "exceptions,mini",
			 "--trace",
			 "mmio,dcache",
			 "--dump-state",
			 "k.elf"},
			o),
		  "");
	EXPECT_EQ(o.dtb, "t.dtb");
	EXPECT_EQ(o.dtb_at, 0x10000000u);
	EXPECT_EQ(o.r5, 7u);
	EXPECT_TRUE(o.mmu_entry);
	ASSERT_EQ(o.loads.size(), 2u);
	EXPECT_EQ(o.loads[0].file, "a.img");
	EXPECT_EQ(o.loads[0].addr, 0x01000000u);
	EXPECT_EQ(o.loads[1].file, "b@c") << "the last @ separates the address";
	EXPECT_EQ(o.loads[1].addr, 16u);
	EXPECT_EQ(o.gecko, BoardOptions::Slot::b);
	EXPECT_TRUE(o.gecko_pty);
	EXPECT_EQ(o.gecko_busy, 17u);
	EXPECT_EQ(o.mini, Mini::Mode::wrong_tag);
	// 5000000000 is above 4294967295, so a count cut to 32 bits fails here.
	EXPECT_EQ(o.max_insns, 5000000000u);
	EXPECT_TRUE(o.reset_reboots);
	ASSERT_EQ(o.presses.size(), 5u);
	EXPECT_EQ(o.presses[0].what, BoardOptions::Press::reset);
	EXPECT_EQ(o.presses[0].insn, 100u);
	EXPECT_EQ(o.presses[1].what, BoardOptions::Press::usb);
	EXPECT_EQ(o.presses[1].insn, 32u);
	EXPECT_FALSE(o.presses[1].after_power_down);
	EXPECT_EQ(o.presses[2].what, BoardOptions::Press::power);
	EXPECT_EQ(o.presses[2].insn, 600u);
	EXPECT_TRUE(o.presses[2].after_power_down);
	EXPECT_EQ(o.presses[3].what, BoardOptions::Press::eject);
	EXPECT_EQ(o.presses[3].insn, 700u);
	EXPECT_EQ(o.presses[3].gecko_text, "");
	EXPECT_EQ(o.presses[4].what, BoardOptions::Press::power);
	EXPECT_EQ(o.presses[4].gecko_text, "press the power button");
	EXPECT_TRUE(o.gdb);
	// Port 0 is a valid request, for a free port, so the gdb flag and not the number says whether
	// the stub is wanted.
	EXPECT_EQ(o.gdb_port, 0u);
	EXPECT_TRUE(o.trace_exceptions && o.trace_mini && o.trace_mmio && o.trace_dcache &&
		    o.dump_state);
	EXPECT_EQ(o.boot, "k.elf");
}

// A noted line joins the output between the guest's lines: while the guest
// is in the middle of one, it waits for that line's end.
TEST(HostPortOutput, NotedLinesComeBetweenTheGuestsLines)
{
	Clock clock;
	HostPort port(clock);
	std::string name;
	ASSERT_EQ(port.open_pty(name), "");
	int fd = open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	auto guest = [&](const char *text) {
		for (; *text; text++)
			port.write(uint8_t(*text));
	};
	port.note_line("first");
	guest("boo");
	// The guest has written "boo" without a newline, so this line is held until the newline in the
	// next call completes "boot".
	port.note_line("dcache: dcbi 0xc0000000");
	guest("t\nnext\n");
	port.note_line("dcache: dcbf 0xc0000020");
	guest("last, unended");
	port.note_line("held to the end");
	// The last guest line is still open, so drain ends it before the held text. It then waits for
	// the slave's queue to empty; as the test reads only afterwards, that can take all 100 rounds
	// of 10 ms.
	port.drain();
	std::string got;
	char buf[256];
	struct pollfd p = {fd, POLLIN, 0};
	// The port still holds the master, so no end of file comes; 200 ms of silence ends the loop.
	while (poll(&p, 1, 200) > 0) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			break;
		got.append(buf, size_t(n));
	}
	close(fd);
	EXPECT_EQ(got, "first\nboot\ndcache: dcbi 0xc0000000\nnext\ndcache: dcbf 0xc0000020\n"
		       "last, unended\nheld to the end\n");
}

TEST(BoardOptions, Errors)
{
	struct Case {
		std::vector<const char *> args;
		const char *error_part;
	};
	// Two numbers lie just past a limit: 0x100000000 is one above the largest 32-bit address,
	// 65536 one above the largest port. Eject and reset refuse the plus sign that power takes.
	// --dtb stands last so that nothing is left to be its value.
	const Case cases[] = {
	    {{}, "no boot image"},
	    {{"a.elf", "b.elf"}, "more than one"},
	    {{"--gecko", "C", "a.elf"}, "--gecko"},
	    {{"--mini", "broken", "a.elf"}, "no-powerdown"},
	    {{"--on-reset", "halt", "a.elf"}, "--on-reset"},
	    {{"--press", "start@5", "a.elf"}, "--press"},
	    {{"--press", "eject@+5", "a.elf"}, "eject@INSN"},
	    {{"--press", "eject@gecko:", "a.elf"}, "eject@gecko:TEXT"},
	    {{"--press", "reset", "a.elf"}, "reset@INSN"},
	    {{"--press", "power@-1", "a.elf"}, "power@INSN"},
	    {{"--press", "power@+", "a.elf"}, "power@INSN"},
	    {{"--press", "reset@+5", "a.elf"}, "reset@INSN"},
	    {{"--load", "file", "a.elf"}, "FILE@ADDR"},
	    {{"--load", "@0x100", "a.elf"}, "FILE@ADDR"},
	    {{"--dtb-at", "0x100000000", "a.elf"}, "--dtb-at"},
	    {{"--r5", "ten", "a.elf"}, "--r5"},
	    {{"--max-insns", "1e6", "a.elf"}, "--max-insns"},
	    {{"--gdb", "65536", "a.elf"}, "--gdb"},
	    {{"--trace", "everything", "a.elf"}, "--trace"},
	    {{"--frobnicate", "a.elf"}, "unknown option"},
	    {{"a.elf", "--dtb"}, "needs a value"},
	};
	for (const auto &c : cases) {
		BoardOptions o;
		std::string err = parse(c.args, o);
		EXPECT_NE(err.find(c.error_part), std::string::npos)
		    << "error \"" << err << "\" for case with " << c.args.size() << " args";
	}
}

// A minimal big-endian PowerPC ELF executable with the given segments.
struct ElfSeg {
	// The file size in the program header comes from bytes.size(), so memsz is free to be larger,
	// for memory to be cleared, or smaller, for a header the loader must refuse.
	uint32_t vaddr, paddr, memsz;
	std::vector<uint8_t> bytes;
};
// Lays out a 52-byte file header, one 32-byte program header per segment, then the segments' bytes
// in order. The buffer starts zeroed, so header fields not set here read as 0. Machine 20 is
// PowerPC.
std::vector<uint8_t> make_elf(uint32_t entry, const std::vector<ElfSeg> &segs,
			      uint16_t machine = 20)
{
	std::vector<uint8_t> f(52 + 32 * segs.size());
	auto p16 = [&](size_t o, uint16_t v) {
		f[o] = uint8_t(v >> 8);
		f[o + 1] = uint8_t(v);
	};
	auto p32 = [&](size_t o, uint32_t v) {
		for (int i = 0; i < 4; i++)
			f[o + i] = uint8_t(v >> (24 - 8 * i));
	};
	// The literal is split because a hex escape takes every hex digit that follows, and the E of
	// ELF is one. The bytes after the name say 32-bit, big-endian, version 1.
	memcpy(f.data(),
	       "\x7f"
	       "ELF\x01\x02\x01",
	       7);
	p16(16, 2);
	p16(18, machine);
	p32(24, entry);
	p32(28, 52);
	p16(42, 32);
	p16(44, uint16_t(segs.size()));
	for (size_t i = 0; i < segs.size(); i++) {
		size_t ph = 52 + 32 * i;
		p32(ph, 1);
		// The current size is the offset the segment's bytes get when they are appended below, so
		// it must be taken before the insert. With two segments of 4 bytes the offsets are 116 and
		// 120.
		p32(ph + 4, uint32_t(f.size()));
		p32(ph + 8, segs[i].vaddr);
		p32(ph + 12, segs[i].paddr);
		p32(ph + 16, uint32_t(segs[i].bytes.size()));
		p32(ph + 20, segs[i].memsz);
		f.insert(f.end(), segs[i].bytes.begin(), segs[i].bytes.end());
	}
	return f;
}

// Two RAM areas, 0 to 0x017fffff and 0x10000000 to 0x13ffffff; the boundary cases below depend on
// these ends.
struct Ram {
	Bus bus;
	Ram()
	{
		bus.set_quiet(true);
		bus.add_ram(0, 0x01800000);
		bus.add_ram(0x10000000, 0x04000000);
	}
};

TEST(Loader, PlacesSegmentsAtTheirPhysicalAddresses)
{
	Ram r;
	// A kernel-like image: linked at 0xc0000000, loaded at 0, bss after.
	memset(r.bus.ram(0x100, 8), 0xee, 8);
	// The first segment has 4 file bytes and 0x108 in memory, so bytes 4 to 0x107 must be cleared.
	// The pattern set at 0x100 fills the end of that range and would show a clear that stops
	// short.
	auto elf = make_elf(0xc0000000, {{0xc0000000, 0, 0x108, {1, 2, 3, 4}},
					 {0x10000000, 0x10000000, 4, {9, 9, 9, 9}}});
	BootImage img;
	ASSERT_EQ(load_elf(r.bus, elf, img), "");
	EXPECT_EQ(img.entry_pa, 0u) << "the entry's physical address";
	EXPECT_EQ(r.bus.ram(0, 4)[3], 4);
	EXPECT_EQ(r.bus.ram(0x100, 8)[7], 0) << "memory past the file size is cleared";
	EXPECT_EQ(r.bus.ram(0x10000000, 4)[0], 9);
	// Only a segment linked where it is loaded brings its own vectors.
	EXPECT_FALSE(img.provides(0x700));
	EXPECT_TRUE(img.provides(0x10000000));
	EXPECT_FALSE(img.provides(0x10000004));
}

TEST(Loader, RefusesWhatItCannotPlace)
{
	struct Case {
		std::vector<uint8_t> elf;
		const char *error_part;
	};
	std::vector<uint8_t> bytes(16, 1);
	auto little = make_elf(0, {{0, 0, 16, bytes}});
	little[5] = 1;
	auto truncated = make_elf(0, {{0, 0, 16, bytes}});
	// The only program header spans bytes 52 to 83, so a length of 60 cuts it in the middle.
	truncated.resize(60);
	// The RAM cases start at the first address past the low area, then 8 bytes before its end with
	// 16 to place. The sizes case has 16 file bytes for 8 of memory, and the entry 0x5000 is
	// outside its only segment.
	const Case cases[] = {
	    {std::vector<uint8_t>(100, 0), "not an ELF"},
	    {little, "big-endian"},
	    {make_elf(0, {{0, 0, 16, bytes}}, 3), "PowerPC"},
	    {truncated, "program header"},
	    {make_elf(0x01800000, {{0x01800000, 0x01800000, 16, bytes}}), "not in RAM"},
	    {make_elf(0x017ffff8, {{0x017ffff8, 0x017ffff8, 16, bytes}}), "not in RAM"},
	    {make_elf(0, {{0, 0, 8, bytes}}), "bad sizes"},
	    {make_elf(0x5000, {{0, 0, 16, bytes}}), "entry point"},
	};
	for (const auto &c : cases) {
		Ram r;
		BootImage img;
		std::string err = load_elf(r.bus, c.elf, img);
		EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
	}
	Ram r;
	// Only 2 of the 16 bytes fit below 0x01800000. The next call ends exactly at 0x14000000, the
	// end of the upper area, and is accepted.
	EXPECT_NE(place(r.bus, 0x017ffffe, bytes, "tree").find("does not fit"), std::string::npos);
	EXPECT_EQ(place(r.bus, 0x13fffff0, bytes, "tree"), "");
}

TEST(Loader, HandOverState)
{
	for (bool translated : {false, true}) {
		Ram r;
		Clock clock;
		Cpu cpu(r.bus, clock);
		std::vector<uint8_t> code = {0x48, 0x00, 0x00, 0x00}; // b .
		BootImage img;
		ASSERT_EQ(
		    load_elf(r.bus, make_elf(0x00800000, {{0x00800000, 0x00800000, 4, code}}), img),
		    "");
		HandOver h;
		h.r3 = 0x01700000;
		h.r5 = 3;
		h.translated = translated;
		enter(cpu, img, h);
		EXPECT_EQ(cpu.regs().gpr[3], 0x01700000u);
		EXPECT_EQ(cpu.regs().gpr[4], 0u);
		EXPECT_EQ(cpu.regs().gpr[5], 3u);
		uint32_t m = cpu.msr();
		EXPECT_EQ(m & (msr::EE | msr::PR | msr::IP), 0u)
		    << "supervisor, EE off, vectors at 0";
		EXPECT_EQ(m & (msr::IR | msr::DR), translated ? msr::IR | msr::DR : 0u);
		EXPECT_EQ(cpu.pc(), translated ? 0x80800000u : 0x00800000u);
		if (translated) {
			// The loader's mirrors: cached at 0x8..., uncached at 0xC...
			uint32_t pa;
			ASSERT_TRUE(cpu.translate(0x80800000, true, false, pa));
			EXPECT_EQ(pa, 0x00800000u);
			ASSERT_TRUE(cpu.translate(0xcd006800, false, true, pa));
			EXPECT_EQ(pa, 0x0d006800u);
			ASSERT_TRUE(cpu.translate(0x93fffffc, false, false, pa));
			EXPECT_EQ(pa, 0x13fffffcu);
		}
		// The only instruction branches to itself, so the budget runs out with pc unchanged. In
		// the translated round this also shows that fetches go through the mirror.
		EXPECT_EQ(cpu.run(100), StopReason::budget) << "runs at the entry";
		EXPECT_EQ(cpu.pc(), translated ? 0x80800000u : 0x00800000u);
	}
}

TEST(GdbStub, Packets)
{
	Ram r;
	Clock clock;
	Cpu cpu(r.bus, clock);
	cpu.reset();
	// ME alone is 0x1000, the value read back as msr below. Translation stays off, so the memory
	// packets use physical addresses.
	cpu.set_msr(msr::ME);
	cpu.regs().gpr[1] = 0x1234;
	cpu.regs().fpr[2].ps0 = 0x3ff0000000000000;
	cpu.set_pc(0x3000);
	GdbStub g(cpu);
	bool resume;
	GdbStub::Resume how;
	std::string regs = g.handle("g", resume, how);
	// Two digits per byte: 128 bytes of GPRs, 256 of FPRs and 28 for the seven others make 824
	// digits.
	ASSERT_EQ(regs.size(), 2u * (32 * 4 + 32 * 8 + 7 * 4));
	EXPECT_EQ(regs.substr(8, 8), "00001234") << "r1";
	EXPECT_EQ(regs.substr(32 * 8 + 2 * 16, 16), "3ff0000000000000") << "f2";
	EXPECT_EQ(g.handle("p40", resume, how), "00003000") << "pc is register 64";
	EXPECT_EQ(g.handle("p41", resume, how), "00001000") << "msr";
	EXPECT_EQ(g.handle("P3=deadbeef", resume, how), "OK");
	EXPECT_EQ(cpu.regs().gpr[3], 0xdeadbeefu);
	EXPECT_EQ(g.handle("P40=00003100", resume, how), "OK");
	EXPECT_EQ(cpu.pc(), 0x3100u);
	// Register numbers are hex: 0x99 is 153, past the last one, 70.
	EXPECT_EQ(g.handle("p99", resume, how), "E01");

	EXPECT_EQ(g.handle("M2000,4:0a0b0c0d", resume, how), "OK");
	EXPECT_EQ(g.handle("m2000,4", resume, how), "0a0b0c0d");
	EXPECT_EQ(g.handle("m20000000,4", resume, how), "E14") << "not RAM";
	EXPECT_EQ(g.handle("M2000,4:0a0b", resume, how), "E01") << "length mismatch";

	EXPECT_EQ(g.handle("Z0,3100,4", resume, how), "OK");
	EXPECT_EQ(g.handle("s", resume, how), "");
	EXPECT_TRUE(resume);
	EXPECT_EQ(how, GdbStub::Resume::step);
	EXPECT_EQ(g.handle("c", resume, how), "");
	EXPECT_EQ(how, GdbStub::Resume::cont);
	EXPECT_EQ(g.handle("?", resume, how), "S05");
	EXPECT_FALSE(resume);
	EXPECT_EQ(g.handle("vMustReplyEmpty", resume, how), "");
	// The target description, read in pieces as gdb does.
	std::string xml;
	// Each request starts at the length gathered so far and asks for 0x400 bytes. A full piece is
	// 0x401 long with its leading m; l marks the last piece.
	for (;;) {
		std::string part = g.handle(
		    strprintf("qXfer:features:read:target.xml:%zx,400", xml.size()), resume, how);
		ASSERT_FALSE(part.empty());
		xml += part.substr(1);
		if (part[0] == 'l')
			break;
		ASSERT_EQ(part[0], 'm');
		ASSERT_EQ(part.size(), 0x401u);
	}
	EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
	EXPECT_NE(xml.find("org.gnu.gdb.power.fpu"), std::string::npos);
	EXPECT_EQ(xml.substr(xml.size() - 9), "</target>");
}

} // namespace
} // namespace sim
