// Command-line parsing of the full-system simulator.
#include "options.h"

#include <cerrno>
#include <cstdlib>

namespace sim
{

namespace
{

// Decimal, or hexadecimal with 0x.
bool parse_u64(const std::string &s, uint64_t &v)
{
	// strtoull accepts a minus sign and wraps the result, so "-1" would come out as the largest
	// 64-bit number; a leading sign is refused before it gets that far.
	if (s.empty() || s[0] == '-' || s[0] == '+')
		return false;
	const char *p = s.c_str();
	int base = 10;
	// The base is chosen here and not by strtoull, whose base 0 would read a leading zero as
	// octal: "010" is ten. A bare "0x" is too short for this branch and fails below as decimal, at
	// the x.
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		p += 2;
	}
	char *end;
	// strtoull sets errno when the number overflows but does not clear it on success, so an old
	// error would otherwise be taken for an overflow.
	errno = 0;
	unsigned long long n = strtoull(p, &end, base);
	// *end catches trailing characters, as in "12k", and end == p a string without digits. On
	// failure v keeps its old value.
	if (errno || *end || end == p)
		return false;
	v = n;
	return true;
}

bool parse_u32(const std::string &s, uint32_t &v)
{
	uint64_t n;
	// A value such as 0x100000000 is refused here; the cast below would otherwise turn it into 0.
	if (!parse_u64(s, n) || n > 0xffffffffu)
		return false;
	v = uint32_t(n);
	return true;
}

} // namespace

// This text is kept in step with parse_board_options by hand. Two of the options in it are not
// known to that parser: main() removes --interpret and handles --user before the board sees its
// arguments.
const char *board_usage()
{
	return "usage: consolesim [--dtb FILE] [--dtb-at ADDR] [--r5 N] [--mmu-entry]\n"
	       "                  [--load FILE@ADDR] [--gecko A|B|none] [--gecko-pty]\n"
	       "                  [--gecko-busy N] [--rtc SECONDS[,CONTROL]] [--mini MODE]\n"
	       "                  [--max-insns N]\n"
	       "                  [--on-reset exit|reboot]\n"
	       "                  [--press reset@INSN|power@[+]INSN|eject@INSN|usb@[+]INSN|\n"
	       "                           NAME@gecko:TEXT]\n"
	       "                  [--gdb PORT] [--trace exceptions|mmio|mini|dcache|i2c] "
	       "[--dump-state]\n"
	       "                  [--report-at ADDR]... [--snapshot FILE[@INSN|@gecko:TEXT]]\n"
	       "                  [--disk IMAGE[,lbs=512|4096][,ro][,wc][,discard]\n"
	       "                          [,bad=SECTOR+COUNT][,lost=SECTOR]]...\n"
	       "                  [--nand IMAGE[,ro]] [--nand-fail erase@BLOCK|program@PAGE]...\n"
	       "                  [--sd "
	       "IMAGE[,ro][,sdsc|,emmc][,insert=INSN][,remove=INSN][,stall=N]\n"
	       "                       [,crc=N][,timeout=N][,stuck=N][,bkops=N]\n"
	       "                       [,ext[=PERF_OFFSET]]]\n"
	       "                  [--sdio none] [--exi-sd IMAGE[,a|b][,noise=N]] [--exi-sdio a|b]\n"
	       "                  [--usb-loop[=speed=high|full|low,port=N,plug=INSN,unplug=INSN,\n"
	       "                              stall=EP]]...\n"
	       "                  [--usb-storage "
	       "IMAGE[,ro][,speed=high|full][,port=N][,plug=INSN]\n"
	       "                                 [,unplug=INSN][,fault=KIND@N][,prkey=HEX]...]...\n"
	       "                  [--usb-keyboard[=speed=low|full,port=N,out]] [--keys "
	       "WHEN:TEXT]...\n"
	       "                  [--ehci-fault vanish@INSN|hse@INSN]...\n"
	       "                  [--eof-idle SECONDS] [--interpret] BOOT.elf\n"
	       "       consolesim --user [--interpret] PROG.elf\n"
	       "--disk attaches a test disk backed by IMAGE (up to four; disk n at\n"
	       "0x0d7f0000 + n * 0x100, Dodavaziv line 24 + n): lbs its block size, ro\n"
	       "read-only, wc a volatile write cache, discard with discard, bad sectors\n"
	       "that fail, lost the sector whose first command never completes\n"
	       "--nand backs the NAND chip with IMAGE (553648128 bytes, written back;\n"
	       "ro keeps it unchanged); without it the chip is erased, in memory;\n"
	       "--nand-fail makes that block's erase or that page's program fail\n"
	       "--sd puts an SD card (SDHC; sdsc a standard-capacity one; emmc an eMMC\n"
	       "device) over IMAGE in\n"
	       "the SD slot; writes go to the file; ro closes the write-protect switch;\n"
	       "insert and remove put it in and take it out at instruction counts;\n"
	       "stall leaves the Nth command of the slot's controller unanswered;\n"
	       "crc and timeout give every Nth data block a CRC error or no answer;\n"
	       "--sdio none takes the SDIO card off the second SD host controller\n"
	       "--exi-sd puts an SD card over IMAGE, in its SPI mode, in memory-card slot B\n"
	       "--exi-sdio puts the SDIO card, in its SPI mode, in memory-card slot A or B\n"
	       "(EXI channel 1, device 0) or A; writes go to the file; noise flips a bit\n"
	       "of every Nth data block after its CRC was made\n"
	       "--usb-loop attaches a loop device (vendor 0x4e56, product 0x4c50) at an\n"
	       "EHCI root port (default the lowest free): bulk IN 0x81 returns what bulk\n"
	       "OUT 0x01 took, interrupt IN 0x83 counts; plug and unplug at instruction\n"
	       "counts (repeatable); stall halts endpoint EP once\n"
	       "--usb-storage attaches a mass-storage stick (vendor 0x4e56, product\n"
	       "0x5354) over IMAGE at an EHCI root port; writes go to the file; ro\n"
	       "write-protects it; KIND (csw-for-data, zlp-before-csw, stall-csw,\n"
	       "bad-tag, phase-error, bad-residue, medium) spoils command N (csw-for-data\n"
	       "the first from N with data in, medium the first read or write from N);\n"
	       "prkey is a reservation key another initiator has registered\n"
	       "--usb-keyboard attaches a boot keyboard (vendor 0x4e56, product 0x4b42);\n"
	       "--keys types TEXT (\\n, \\t, <name>) at an instruction count, or once the\n"
	       "host lights Scroll Lock (WHEN \"scroll\")\n"
	       "--ehci-fault makes the EHCI controller vanish (registers read all ones)\n"
	       "or halt with a host system error at an instruction count\n"
	       "--report-at prints the instructions retired when execution first reaches\n"
	       "the effective address ADDR (for the benchmarks)\n"
	       "--snapshot writes the video picture as a PNG file at power-off, at the\n"
	       "instruction count INSN, or one frame after TEXT first appears on the Gecko\n"
	       "exit status: 0 power-off, 10 reset, 2 instruction budget exhausted,\n"
	       "             3 checkstop or fatal error, 1 usage error\n"
	       "The USB Gecko is the terminal: Ctrl-C, Ctrl-Z and Ctrl-\\ go to the guest;\n"
	       "Ctrl-A then x quits (exit status 0), Ctrl-A twice sends a Ctrl-A.\n"
	       "Input from a pipe or a file is typed a line at a time, each line once\n"
	       "the guest has been idle for 20 ms; after its end, the run ends once the\n"
	       "guest has been idle for --eof-idle seconds (default 1; 0: never).\n";
}

// Walks the arguments once: first the options that stand alone, then those that take the next
// argument as their value. The lists in `o` grow with each repeated option, while for a plain
// setting the last one given wins. Conflicts between options are checked after the loop. On an
// error `o` holds whatever was parsed up to then.
std::string parse_board_options(int argc, char **argv, BoardOptions &o)
{
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--help" || a == "-h") {
			// Parsing stops here with success, before the check for a boot image, so the caller
			// has to look at `help` before it uses `boot`.
			o.help = true;
			return "";
		}
		// Whatever does not begin with two dashes is taken as the boot image, and it may stand
		// anywhere among the options.
		if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
			if (!o.boot.empty())
				return "more than one boot image: " + o.boot + ", " + a;
			o.boot = a;
			continue;
		}
		// Options without a value.
		if (a == "--mmu-entry") {
			o.mmu_entry = true;
			continue;
		}
		if (a == "--gecko-pty") {
			o.gecko_pty = true;
			continue;
		}
		if (a == "--dump-state") {
			o.dump_state = true;
			continue;
		}
		// The value is optional and joined by an equals sign, so the next argument is never
		// consumed. The prefix with its sign is 11 characters long: "--usb-loop=port=2" passes
		// "port=2" on, and a bare "--usb-loop" passes an empty string.
		if (a == "--usb-loop" || a.compare(0, 11, "--usb-loop=") == 0) {
			UsbLoopOptions l;
			std::string err = parse_usb_loop(a.size() > 11 ? a.substr(11) : "", l);
			if (!err.empty())
				return err;
			if (o.usb_loops.size() == Ehci::PORTS)
				return "--usb-loop: at most four devices";
			o.usb_loops.push_back(l);
			continue;
		}
		if (a == "--usb-keyboard" || a.compare(0, 15, "--usb-keyboard=") == 0) {
			UsbKeyboardOptions k;
			std::string err = parse_usb_keyboard(a.size() > 15 ? a.substr(15) : "", k);
			if (!err.empty())
				return err;
			// Loop devices, sticks and keyboards given so far are added up here because they share
			// the root ports: after two loops and two sticks a keyboard is refused.
			if (o.usb_loops.size() + o.usb_sticks.size() + o.usb_keyboards.size() >=
			    Ehci::PORTS)
				return "--usb-keyboard: at most four USB devices";
			o.usb_keyboards.push_back(k);
			continue;
		}
		// From here on each option takes a value, so a new option without one must be handled
		// above this line. The next argument is taken whatever it looks like, even if it begins
		// with dashes.
		if (i + 1 >= argc)
			return a + " needs a value";
		std::string v = argv[++i];
		if (a == "--keys") {
			if (o.usb_keyboards.empty())
				return "--keys: needs a --usb-keyboard before it";
			// The keys go to the keyboard named last before this option, so the order of the two
			// on the command line matters.
			std::string err = parse_usb_keys(v, o.usb_keyboards.back());
			if (!err.empty())
				return err;
			continue;
		}
		if (a == "--usb-storage") {
			UsbStorageOptions st;
			std::string err = parse_usb_storage(v, st);
			if (!err.empty())
				return err;
			if (o.usb_loops.size() + o.usb_sticks.size() >= Ehci::PORTS)
				return "--usb-storage: at most four USB devices";
			o.usb_sticks.push_back(st);
			continue;
		}
		if (a == "--dtb") {
			o.dtb = v;
		} else if (a == "--dtb-at") {
			if (!parse_u32(v, o.dtb_at))
				return "--dtb-at: bad address " + v;
		} else if (a == "--r5") {
			if (!parse_u32(v, o.r5))
				return "--r5: bad value " + v;
		} else if (a == "--load") {
			size_t at = v.rfind('@');
			BoardOptions::Load l;
			if (at == std::string::npos || at == 0 ||
			    !parse_u32(v.substr(at + 1), l.addr))
				return "--load: expected FILE@ADDR, got " + v;
			l.file = v.substr(0, at);
			o.loads.push_back(l);
		} else if (a == "--gecko") {
			if (v == "A" || v == "a")
				o.gecko = BoardOptions::Slot::a;
			else if (v == "B" || v == "b")
				o.gecko = BoardOptions::Slot::b;
			else if (v == "none")
				o.gecko = BoardOptions::Slot::none;
			else
				return "--gecko: expected A, B or none, got " + v;
		} else if (a == "--rtc") {
			size_t comma = v.find(',');
			uint32_t seconds, control = 0;
			// Without a comma, substr(0, npos) is the whole value and the control word stays 0.
			// With one, the part after it must be a number, so "5," is an error.
			if (!parse_u32(v.substr(0, comma), seconds) ||
			    (comma != std::string::npos &&
			     !parse_u32(v.substr(comma + 1), control)))
				return "--rtc: expected SECONDS[,CONTROL], got " + v;
			o.rtc_seconds = seconds;
			o.rtc_control = control;
		} else if (a == "--gecko-busy") {
			uint32_t n;
			if (!parse_u32(v, n))
				return "--gecko-busy: bad count " + v;
			o.gecko_busy = n;
		} else if (a == "--mini") {
			if (!Mini::parse_mode(v, o.mini))
				return "--mini: unknown mode " + v + " (one of " +
				       Mini::mode_names() + ")";
		} else if (a == "--eof-idle") {
			char *end;
			errno = 0;
			o.eof_idle = strtod(v.c_str(), &end);
			// The test for an empty value is needed because strtod then stops at once on the
			// terminating zero, which looks like a complete number. Zero is allowed and means that
			// the run is not ended this way.
			if (errno || *end || v.empty() || o.eof_idle < 0 || o.eof_idle > 1e6)
				return "--eof-idle: bad number of seconds " + v;
		} else if (a == "--max-insns") {
			if (!parse_u64(v, o.max_insns))
				return "--max-insns: bad count " + v;
		} else if (a == "--on-reset") {
			if (v == "exit")
				o.reset_reboots = false;
			else if (v == "reboot")
				o.reset_reboots = true;
			else
				return "--on-reset: expected exit or reboot, got " + v;
		} else if (a == "--press") {
			// The first @ splits the value here, unlike in --load, because the text after "gecko:"
			// may contain more of them.
			size_t at = v.find('@');
			BoardOptions::Event e;
			std::string what = v.substr(0, at);
			if (what == "reset")
				e.what = BoardOptions::Press::reset;
			else if (what == "power")
				e.what = BoardOptions::Press::power;
			else if (what == "eject")
				e.what = BoardOptions::Press::eject;
			else if (what == "usb")
				e.what = BoardOptions::Press::usb;
			else
				return "--press: expected reset, power, eject or usb, got " + v;
			// A value without an @ gives an empty `when`, which passes over the two special forms
			// and ends in the error for a missing count.
			std::string when = at == std::string::npos ? "" : v.substr(at + 1);
			const std::string gecko = "gecko:";
			if (when.compare(0, gecko.size(), gecko) == 0) {
				// `insn` is not set on this path, so whoever reads the event must look at
				// `gecko_text` first.
				e.gecko_text = when.substr(gecko.size());
				if (e.gecko_text.empty())
					return "--press: expected " + what + "@gecko:TEXT, got " +
					       v;
				o.presses.push_back(e);
				continue;
			}
			/* A wake given relative to the power-down, which a test cannot time. */
			if (!when.empty() && when[0] == '+' &&
			    (e.what == BoardOptions::Press::power ||
			     e.what == BoardOptions::Press::usb)) {
				// "power@+500" becomes a count of 500 with this flag set. For reset and eject the
				// plus sign stays in place, and parse_u64 then refuses it.
				e.after_power_down = true;
				when.erase(0, 1);
			}
			if (at == std::string::npos || !parse_u64(when, e.insn))
				return "--press: expected " + what + "@INSN, got " + v;
			o.presses.push_back(e);
		} else if (a == "--snapshot") {
			BoardOptions::Snapshot &sn = o.snapshot;
			// A second --snapshot replaces the first entirely; without this, a trigger from the
			// earlier one could remain beside the new file name.
			sn = {};
			// The text form is looked for first, since its text may itself contain an @.
			// "out.png@gecko:login" gives the file "out.png" and the text "login"; 7 is the length
			// of "@gecko:".
			size_t at = v.rfind("@gecko:");
			if (at != std::string::npos) {
				sn.gecko_text = v.substr(at + 7);
				v = v.substr(0, at);
				if (sn.gecko_text.empty())
					return "--snapshot: expected FILE@gecko:TEXT";
			} else if ((at = v.rfind('@')) != std::string::npos) {
				if (!parse_u64(v.substr(at + 1), sn.insn))
					return "--snapshot: expected FILE@INSN, got " + v;
				// The flag is separate from the count so that a snapshot at instruction 0 differs
				// from one at power-off.
				sn.at_insn = true;
				v = v.substr(0, at);
			}
			// Tested after the trigger has been cut off, so that "@100" is refused too.
			if (v.empty())
				return "--snapshot: expected FILE";
			sn.file = v;
		} else if (a == "--report-at") {
			uint32_t ea;
			if (!parse_u32(v, ea))
				return "--report-at: bad address " + v;
			o.report_at.push_back(ea);
		} else if (a == "--ehci-fault") {
			size_t at = v.find('@');
			std::string what = v.substr(0, at);
			uint64_t insn = 0;
			// The order of the tests matters: substr is reached only once an @ is known to be
			// there.
			if ((what != "vanish" && what != "hse") || at == std::string::npos ||
			    !parse_u64(v.substr(at + 1), insn))
				return "--ehci-fault: expected vanish@INSN or hse@INSN, got " + v;
			o.ehci_faults.push_back(
			    {what == "vanish" ? Ehci::Fault::vanish : Ehci::Fault::hse, insn});
		} else if (a == "--nand") {
			std::string err = parse_nand(v, o.nand);
			if (!err.empty())
				return err;
		} else if (a == "--sdio") {
			if (v != "none")
				return "--sdio: expected none, got " + v;
			o.sdio = false;
		} else if (a == "--sd") {
			std::string err = parse_sd(v, o.sd);
			if (!err.empty())
				return err;
		} else if (a == "--exi-sdio") {
			if (v != "a" && v != "b")
				return "--exi-sdio: expected slot a or b, got " + v;
			// Slot A is channel 0 and slot B channel 1; the default of -1 stands for no card.
			o.exi_sdio_channel = v == "a" ? 0 : 1;
		} else if (a == "--exi-sd") {
			std::string err = parse_exi_sd(v, o.exi_sd);
			if (!err.empty())
				return err;
		} else if (a == "--nand-fail") {
			std::string err = parse_nand_fail(v, o.nand);
			if (!err.empty())
				return err;
		} else if (a == "--disk") {
			// The limit is tested before the value is parsed, so a fifth --disk gives this error
			// whatever its value.
			if (o.disks.size() == TestDisk::MAX_DISKS)
				return "--disk: at most four test disks";
			TestDiskOptions d;
			std::string err = parse_test_disk(v, d);
			if (!err.empty())
				return err;
			o.disks.push_back(d);
		} else if (a == "--gdb") {
			uint32_t port;
			if (!parse_u32(v, port) || port > 65535)
				return "--gdb: bad port " + v;
			// The flag records the request by itself, since port 0 passes the check above and is
			// also the default.
			o.gdb = true;
			o.gdb_port = port;
		} else if (a == "--trace") {
			size_t pos = 0;
			// With <= an empty name after the last comma is still examined and refused: for
			// "mmio," the second round starts at 5, the length of the value. For "mmio,i2c" it
			// reads "i2c" from 5, finds no further comma and leaves the loop. Repeated --trace
			// options add to each other.
			while (pos <= v.size()) {
				size_t comma = v.find(',', pos);
				std::string t =
				    v.substr(pos, comma == std::string::npos ? std::string::npos
									     : comma - pos);
				if (t == "exceptions")
					o.trace_exceptions = true;
				else if (t == "mmio")
					o.trace_mmio = true;
				else if (t == "mini")
					o.trace_mini = true;
				else if (t == "dcache")
					o.trace_dcache = true;
				else if (t == "i2c")
					o.trace_i2c = true;
				else
					return "--trace: expected exceptions, mmio, mini, "
					       "dcache or i2c, "
					       "got " +
					       t;
				if (comma == std::string::npos)
					break;
				pos = comma + 1;
			}
		} else {
			return "unknown option " + a;
		}
	}
	if (o.boot.empty())
		return "no boot image given";
	// Slot conflicts are checked after the loop so that the order of the options does not matter.
	// The Gecko is in slot A by default, so a card there also needs --gecko B or none. An empty
	// image name means that no card was asked for.
	if (!o.exi_sd.image.empty() &&
	    ((o.exi_sd.channel == 0 && o.gecko == BoardOptions::Slot::a) ||
	     (o.exi_sd.channel == 1 && o.gecko == BoardOptions::Slot::b)))
		return "--exi-sd: the USB Gecko is in that slot";
	// The first test keeps the default of -1 out of the unsigned comparison below. With the Gecko
	// in slot A and --exi-sd in B, for example, the SDIO card finds both slots taken.
	if (o.exi_sdio_channel >= 0 &&
	    ((o.exi_sdio_channel == 0 && o.gecko == BoardOptions::Slot::a) ||
	     (o.exi_sdio_channel == 1 && o.gecko == BoardOptions::Slot::b) ||
	     (!o.exi_sd.image.empty() && unsigned(o.exi_sdio_channel) == o.exi_sd.channel)))
		return "--exi-sdio: that slot is taken";
	return "";
}

} // namespace sim
