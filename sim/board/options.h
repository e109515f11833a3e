// The command line of consolesim in full-system mode:
//   consolesim [--dtb FILE] [--dtb-at ADDR] [--r5 N] [--mmu-entry]
//              [--load FILE@ADDR] [--gecko A|B|none] [--gecko-pty]
//              [--gecko-busy N] [--mini MODE] [--max-insns N]
//              [--on-reset exit|reboot]
//              [--press reset@INSN|power@[+]INSN|eject@INSN|usb@[+]INSN|NAME@gecko:TEXT]
//              [--gdb PORT] [--trace exceptions|mmio|mini|dcache|i2c] [--dump-state]
//              [--report-at ADDR]... [--snapshot FILE[@INSN|@gecko:TEXT]]
//              [--disk IMAGE[,option...]]... [--usb-loop[=option,...]]...
//              [--ehci-fault vanish@INSN|hse@INSN]... [--eof-idle SECONDS] BOOT.elf
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/ehci.h"
#include "devices/exi_sd.h"
#include "devices/nand_flash.h"
#include "devices/sdhci.h"
#include "devices/testdisk.h"
#include "devices/usb_keyboard.h"
#include "devices/usb_loop.h"
#include "devices/usb_storage.h"
#include "mini/mini.h"

namespace sim
{

struct BoardOptions {
	enum class Slot { a, b, none };
	enum class Press { reset, power, eject, usb };
	struct Load {
		std::string file;
		uint32_t addr;
	};
	struct Event {
		Press what;
		uint64_t insn; // instructions' worth of time from power-on
		// "@+N": N instructions after each time MINI powers the processor down.
		bool after_power_down = false;
		// "@gecko:TEXT": each time the USB Gecko's output shows TEXT (insn unused).
		std::string gecko_text;
	};

	std::string boot;
	std::string dtb;
	uint32_t dtb_at = 0x01700000;
	uint32_t r5 = 0;
	bool mmu_entry = false;
	std::vector<Load> loads;
	Slot gecko = Slot::a;
	bool gecko_pty = false;
	unsigned gecko_busy = 0;
	// The clock's seconds at power-on (2025-01-01 00:00:00 UTC) and its control word.
	uint32_t rtc_seconds = 1735689600, rtc_control = 0;
	Mini::Mode mini = Mini::Mode::ok;
	uint64_t max_insns = 0; // 0: no budget
	bool reset_reboots = false;
	std::vector<Event> presses;
	bool gdb = false;
	unsigned gdb_port = 0;
	bool trace_exceptions = false, trace_mmio = false, trace_mini = false;
	// Every data-cache block instruction as "dcache: OP 0xADDRESS", in the
	// console output between the guest's lines.
	bool trace_dcache = false;
	bool trace_i2c = false; // the encoder's address phases
	bool dump_state = false;
	// Effective addresses whose first execution is reported with the
	// instruction count (a benchmark's marks: the kernel's entry, the first
	// user instruction).
	std::vector<uint32_t> report_at;
	NandOptions nand;                              // the NAND chip
	SdOptions sd;                                  // the card in the SD slot
	ExiSdOptions exi_sd;                           // an SD card in a memory-card slot
	int exi_sdio_channel = -1;                     // the SDIO card in slot A (0) or B (1)
	bool sdio = true;                              // the SDIO card on the second controller
	std::vector<TestDiskOptions> disks;            // the test disks, at most four
	std::vector<UsbLoopOptions> usb_loops;         // loop devices on the EHCI root ports
	std::vector<UsbStorageOptions> usb_sticks;     // sticks on the EHCI root ports
	std::vector<UsbKeyboardOptions> usb_keyboards; // keyboards (at most one with --keys)
	std::vector<std::pair<Ehci::Fault, uint64_t>> ehci_faults; // by instruction count
	// The video picture as a PNG file: at power-off, at an instruction
	// count, or one frame after a text first appears on the USB Gecko.
	struct Snapshot {
		std::string file;
		bool at_insn = false;
		uint64_t insn = 0;
		std::string gecko_text;
	} snapshot;
	// With input from a pipe or a file: the guest's idle time after its end
	// that ends the run (0: never).
	double eof_idle = 1.0;
	bool help = false;
};

// Parses argv[1..]; returns an empty string on success, else the error.
std::string parse_board_options(int argc, char **argv, BoardOptions &o);
const char *board_usage();

// Exit statuses of a full-system run.
namespace exit_status
{
// A run ended by the terminal's quit escape or at the end of piped input
// exits with power_off's 0 as well.
constexpr int power_off = 0, usage = 1, budget = 2, fatal = 3, reset = 10;
} // namespace exit_status

} // namespace sim
