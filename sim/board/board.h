// The simulated console: the processor, both memory banks, the register
// blocks of the chipset (visible at 0x0D000000 and at the mirror 0x0D800000),
// the MINI firmware model, the boot loader and the USB Gecko, and the run
// loop that turns what the machine does into the simulator's exit status.
//
// Time is the processor's: one time-base tick per 12 instructions, and the
// host events of --press are placed on that clock (an event "@INSN" happens
// when INSN instructions' worth of time has passed since power-on, idle time
// included), so every run is repeatable.
#pragma once

#include <chrono>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "board/gdb_stub.h"
#include "board/host_port.h"
#include "board/loader.h"
#include "board/options.h"
#include "cpu/cpu.h"
#include "devices/control.h"
#include "devices/ehci.h"
#include "devices/exi.h"
#include "devices/flipper_pic.h"
#include "devices/gecko.h"
#include "devices/av_encoder.h"
#include "devices/exi_clock.h"
#include "devices/gpio.h"
#include "devices/hlwd_pic.h"
#include "devices/ipc.h"
#include "devices/report.h"
#include "devices/nand_flash.h"
#include "devices/sdhci.h"
#include "devices/testdisk.h"
#include "devices/usb_keyboard.h"
#include "devices/usb_loop.h"
#include "devices/usb_storage.h"
#include "devices/vi.h"
#include "mini/mini.h"

namespace sim
{

class Board
{
public:
	static constexpr uint32_t MEM1_BASE = 0x00000000, MEM1_SIZE = 0x01800000;
	static constexpr uint32_t MEM2_BASE = 0x10000000, MEM2_SIZE = 0x04000000;
	static constexpr uint32_t CHIPSET = 0x0d800000, CHIPSET_MIRROR = 0x0d000000;
	// How long a --press reset holds the switch down (10 ms).
	static constexpr uint64_t RESET_HOLD_TICKS = 607500;
	// How long a --press power or eject holds the button down (100 ms).
	static constexpr uint64_t BUTTON_HOLD_TICKS = 6075000;

	explicit Board(const BoardOptions &opts);
	~Board();

	// Reads the boot image and the files to place; empty string or the error
	// (a usage error).
	std::string prepare();
	// Runs to the end; returns the exit status.
	int run();

	Cpu &cpu() { return *cpu_; }
	Bus &bus() { return bus_; }
	Clock &clock() { return clock_; }
	Reporter &reporter() { return rep_; }
	FlipperPic &pi() { return pi_; }
	HlwdPic &hlwd() { return hlwd_; }
	ExiBus &exi() { return exi_; }
	Mini &mini() { return *mini_; }
	// Maps a chipset register block at `offset` in both of its windows.
	void map_chipset(uint32_t offset, uint32_t size, Device *dev);

private:
	struct Blob {
		uint32_t addr;
		std::vector<uint8_t> data;
		std::string what;
	};

	std::string boot();
	void system_reset();
	// The absolute presses at power-on, or the relative ones at a power-down.
	void schedule_presses(bool at_power_down);
	// The USB devices' plug and unplug events and the EHCI faults.
	void schedule_usb_events();
	template <typename Options, typename Devices>
	void schedule_attach_events(const std::vector<Options> &opts,
				    const std::vector<unsigned> &ports, Devices &devices,
				    const char *what);
	// One press of a --press event.
	void press(BoardOptions::Press what);
	// Holds a GPIO button down for BUTTON_HOLD_TICKS.
	void press_button(unsigned line, const char *name);
	// Presses what a --press NAME@gecko:TEXT names once the adapter's output shows TEXT.
	void watch_gecko_output(uint8_t c);
	void set_report_marks();
	bool reached_report_mark();
	bool on_exception(const ExceptionInfo &e);
	int finish(int status, const std::string &why, bool dump);
	bool step_outcome(StopReason why, int &status);
	void idle_until(uint64_t now, uint64_t due);

	BoardOptions opts_;
	Reporter rep_;
	Bus bus_;
	Clock clock_;
	std::unique_ptr<Cpu> cpu_;
	FlipperPic pi_;
	HlwdPic hlwd_;
	IpcBlock ipc_;
	ExiControl exi_ctl_;
	ExiBus exi_;
	Gpio gpio_;
	AvEncoder encoder_{gpio_};
	std::unique_ptr<ExiClock> exi_clock_;
	ResetControl reset_ctl_;
	VideoInterface vi_;
	HostPort port_;
	UsbGecko gecko_;
	std::unique_ptr<Mini> mini_;
	std::unique_ptr<GdbStub> gdb_;
	std::unique_ptr<NandFlash> nand_;
	std::unique_ptr<Sdhci> sd_slot_, sd_io_; // the SD slot and the SDIO controller
	std::unique_ptr<ExiSdCard> exi_sd_;      // an SD card in a memory-card slot
	std::unique_ptr<ExiSdioCard> exi_sdio_;  // the SDIO card in a memory-card slot
	std::vector<std::unique_ptr<TestDisk>> disks_;
	std::unique_ptr<Ehci> ehci_;
	std::array<std::unique_ptr<Ohci>, 2> ohci_; // the companions of ports 1-2 and 3-4
	std::vector<std::unique_ptr<UsbLoop>> usb_loops_;
	std::vector<unsigned> usb_loop_ports_; // the root port of each loop device
	std::vector<std::unique_ptr<UsbStorage>> usb_sticks_;
	std::vector<unsigned> usb_stick_ports_; // the root port of each stick
	std::vector<std::unique_ptr<UsbKeyboard>> usb_keyboards_;
	std::vector<unsigned> usb_keyboard_ports_; // the root port of each keyboard
	std::vector<uint32_t> marks_;              // --report-at addresses not reached yet
	void take_snapshot();
	bool snapshot_taken_ = false, snapshot_armed_ = false;
	// One picture of the 60 Hz scan, in time-base ticks.
	static constexpr uint64_t FRAME_TICKS = 60750000 / 60;
	std::string gecko_tail_;    // the adapter's latest output, for the gecko presses
	uint32_t buttons_held_ = 0; // GPIO lines a press holds down
	// Where guest ticks and wall time were last lined up (idle_until).
	std::chrono::steady_clock::time_point idle_wall_;
	uint64_t idle_tick_ = 0;

	std::vector<uint8_t> elf_;
	std::vector<Blob> blobs_;
	BootImage image_;

	enum class Outcome { none, power_off, reset };
	Outcome outcome_ = Outcome::none;
	std::optional<uint32_t> restart_pc_;
	bool kernel_phase_ = false;
	bool early_fault_ = false;
	uint64_t unbacked_seen_ = 0;
};

} // namespace sim
