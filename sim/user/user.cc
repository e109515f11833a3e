// The user-mode harness: `consolesim --user PROG.elf [args...]` runs a
// 32-bit big-endian PowerPC executable in user state (real addressing) with
// a minimal Linux-style system-call layer: exit (1), write (4), brk (45) and
// exit_group (234). The program's writes go to stdout/stderr and its exit
// status is ours. Anything the harness cannot serve (another system call, an
// exception with no handler) ends the run with a diagnostic, the register
// dump and status 125.
//
// CONSOLESIM_STATS=1 in the environment prints the instruction count and
// the run time on stderr at the end.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "machine/elf.h"
#include "machine/file.h"
#include "vector_name.h"

namespace
{

using namespace sim;

constexpr int STATUS_SIM_FAILURE = 125;
constexpr uint32_t STACK_BASE = 0x7f000000, STACK_SIZE = 0x00800000;
constexpr uint32_t HEAP_SIZE = 0x02000000;
constexpr uint32_t ERR_BADF = 9, ERR_FAULT = 14;

struct Harness {
	Bus bus;
	Clock clock;
	Cpu cpu{bus, clock};
	uint32_t brk_start = 0, brk_cur = 0, brk_end = 0;
	bool exited = false;
	int status = 0;
	std::string failure;

	void ret(uint32_t v, bool error)
	{
		Regs &r = cpu.regs();
		r.gpr[3] = v;
		r.cr = error ? r.cr | 0x10000000 : r.cr & ~0x10000000u;
	}

	// Whether [ea, ea + len) is all RAM as the program sees it: a write()
	// with any byte outside fails as a whole, before anything is written.
	bool readable(uint32_t ea, uint32_t len)
	{
		uint64_t end = uint64_t(ea) + len;
		if (end > uint64_t(1) << 32)
			return false;
		for (uint64_t a = ea; a < end; a = (a | 0xfff) + 1) {
			uint32_t pa, n = uint32_t(std::min<uint64_t>(end, (a | 0xfff) + 1) - a);
			if (!cpu.translate(uint32_t(a), false, false, pa) || !bus.ram(pa, n))
				return false;
		}
		return true;
	}

	void syscall()
	{
		Regs &r = cpu.regs();
		uint32_t n = r.gpr[0];
		switch (n) {
		case 1:
		case 234:
			exited = true;
			status = int(r.gpr[3] & 0xff);
			cpu.request_stop();
			return;
		case 4: {
			uint32_t fd = r.gpr[3], buf = r.gpr[4], len = r.gpr[5];
			FILE *out = fd == 1 ? stdout : fd == 2 ? stderr : nullptr;
			if (!out) {
				ret(ERR_BADF, true);
				return;
			}
			if (!readable(buf, len)) {
				ret(ERR_FAULT, true);
				return;
			}
			// The length is the guest's: copy through a bounded buffer.
			uint8_t piece[4096];
			for (uint32_t done = 0; done < len;) {
				uint32_t n = std::min<uint32_t>(len - done, sizeof piece);
				cpu.read_virtual(buf + done, piece, n);
				fwrite(piece, 1, n, out);
				done += n;
			}
			ret(len, false);
			return;
		}
		case 45: {
			uint32_t want = r.gpr[3];
			if (want >= brk_start && want <= brk_end)
				brk_cur = want;
			ret(brk_cur, false);
			return;
		}
		default:
			failure = "unsupported system call " + std::to_string(n);
			cpu.request_stop();
			return;
		}
	}

	bool on_exception(const ExceptionInfo &e)
	{
		if (e.vector == Vector::system_call) {
			cpu.set_pc(e.srr0);
			syscall();
			return true;
		}
		char buf[160];
		snprintf(buf, sizeof buf,
			 "%s exception at pc 0x%08" PRIx32 " (srr1 0x%08" PRIx32
			 ", dar 0x%08" PRIx32 ", dsisr 0x%08" PRIx32 ") with no handler",
			 vector_name(e.vector), e.srr0, e.srr1, e.dar, e.dsisr);
		failure = buf;
		cpu.request_stop();
		return true;
	}

	bool load(const char *path, int argc, char **argv)
	{
		std::vector<uint8_t> file;
		ElfImage img;
		std::string err = read_file(path, file);
		if (err.empty() && !(err = elf_parse(file, img)).empty())
			err = path + (": " + err);
		if (!err.empty()) {
			fprintf(stderr, "consolesim: %s\n", err.c_str());
			return false;
		}
		uint64_t lo = UINT64_MAX, hi = 0;
		for (const auto &s : img.segments) {
			lo = std::min<uint64_t>(lo, s.vaddr);
			hi = std::max<uint64_t>(hi, uint64_t(s.vaddr) + s.memsz);
		}
		lo &= ~0xfffull;
		hi = (hi + 0xfff) & ~0xfffull;
		if (hi + HEAP_SIZE > STACK_BASE) {
			fprintf(stderr, "consolesim: %s: segments reach the stack area\n", path);
			return false;
		}
		// On the host's large pages, without data windows: a program
		// here runs untranslated by the MMU, one mapping of its memory,
		// and a walk through a megabyte of data runs faster through the
		// fast table on large pages than through a window's 4 KB pages.
		bus.add_ram(uint32_t(lo), uint32_t(hi - lo + HEAP_SIZE), false);
		bus.add_ram(STACK_BASE, STACK_SIZE, false);
		for (const auto &s : img.segments)
			bus.external_write(s.vaddr, file.data() + s.offset, s.filesz);
		brk_start = brk_cur = uint32_t(hi);
		brk_end = uint32_t(hi + HEAP_SIZE);

		// The initial stack: argc, argv[], NULL, envp NULL, auxv AT_NULL.
		uint32_t sp = STACK_BASE + STACK_SIZE - 16;
		std::vector<uint32_t> ptrs;
		for (int k = argc - 1; k >= 0; k--) {
			uint32_t len = uint32_t(strlen(argv[k])) + 1;
			sp -= len;
			bus.external_write(sp, argv[k], len);
			ptrs.insert(ptrs.begin(), sp);
		}
		std::vector<uint32_t> words;
		words.push_back(uint32_t(argc));
		for (uint32_t p : ptrs)
			words.push_back(p);
		words.push_back(0);
		words.push_back(0);
		words.push_back(0);
		words.push_back(0);
		sp = (sp - 4 * uint32_t(words.size())) & ~15u;
		for (size_t k = 0; k < words.size(); k++) {
			uint8_t be[4] = {uint8_t(words[k] >> 24), uint8_t(words[k] >> 16),
					 uint8_t(words[k] >> 8), uint8_t(words[k])};
			bus.external_write(sp + 4 * uint32_t(k), be, 4);
		}

		cpu.reset();
		cpu.set_spr(spr::HID0, hid0::ICE | hid0::DCE);
		cpu.set_spr(spr::HID2, hid2::PSE | hid2::LSQE);
		cpu.set_msr(msr::PR | msr::FP | msr::ME);
		Regs &r = cpu.regs();
		r.gpr[1] = sp;
		r.gpr[3] = uint32_t(argc);
		r.gpr[4] = sp + 4;
		cpu.set_pc(img.entry);
		cpu.set_exception_hook(
		    [this](Cpu &, const ExceptionInfo &e) { return on_exception(e); });
		return true;
	}
};

} // namespace

int user_main(int argc, char **argv)
{
	if (argc < 1) {
		fprintf(stderr, "usage: consolesim --user PROG.elf [args...]\n");
		return 1;
	}
	auto h = std::make_unique<Harness>();
	if (!h->load(argv[0], argc, argv))
		return STATUS_SIM_FAILURE;
	auto t0 = std::chrono::steady_clock::now();
	StopReason why;
	if (const char *tr = getenv("CONSOLESIM_TRACE")) {
		// One instruction at a time from the given retired-instruction count.
		uint64_t from = strtoull(tr, nullptr, 0);
		why = from ? h->cpu.run(from) : StopReason::budget;
		while (why == StopReason::budget) {
			const Regs &r = h->cpu.regs();
			uint32_t w = 0;
			h->cpu.read_virtual(r.pc, &w, 4, true);
			fprintf(stderr,
				"%" PRIu64 " pc %08" PRIx32 " %08" PRIx32 " cr %08" PRIx32
				" r3 %08" PRIx32 " r4 %08" PRIx32 "\n",
				h->cpu.retired(), r.pc, __builtin_bswap32(w), r.cr, r.gpr[3],
				r.gpr[4]);
			why = h->cpu.run(1);
		}
	} else {
		why = h->cpu.run(0);
	}
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	fflush(stdout);
	if (getenv("CONSOLESIM_STATS"))
		fprintf(stderr, "consolesim: %" PRIu64 " instructions in %.3f s\n",
			h->cpu.retired(), secs);
	if (why == StopReason::stopped && h->exited && h->failure.empty())
		return h->status;
	std::string what = h->failure;
	if (what.empty()) {
		switch (why) {
		case StopReason::checkstop:
			what = "checkstop";
			break;
		case StopReason::fatal:
			what = h->cpu.fatal_reason();
			break;
		case StopReason::idle:
			what = "the processor halted with nothing to wake it";
			break;
		default:
			what = "the run stopped unexpectedly";
			break;
		}
	}
	fprintf(stderr, "consolesim: %s\n", what.c_str());
	h->cpu.dump_state(stderr);
	return STATUS_SIM_FAILURE;
}
