// The console board: memory map, wiring, boot and the run loop.
#include "board.h"

#include <algorithm>
#include <cinttypes>

#include "vector_name.h"

namespace sim
{

namespace
{
// Instructions per run() call: long without a debugger, short with one so
// that an interrupt from it is seen at once.
constexpr uint64_t SLICE = 1 << 22, GDB_SLICE = 100000;
// The signal numbers handed to the debugger as the reason for a stop: 2 when it asked for the
// interrupt itself, 5 for a breakpoint, a finished step or a new connection.
constexpr int SIGINT_GDB = 2, SIGTRAP_GDB = 5;

// The cause bits of SRR1 are tested in a fixed order, so if several are set the first match names
// the exception, and if none is set the plain name is used.
std::string exception_name(Vector v, uint32_t srr1)
{
	switch (v) {
	case Vector::alignment:
		return "alignment exception";
	case Vector::program:
		if (srr1 & program::TRAP)
			return "program check (trap)";
		if (srr1 & program::PRIVILEGED)
			return "program check (privileged instruction)";
		if (srr1 & program::ILLEGAL)
			return "program check (illegal instruction)";
		if (srr1 & program::FP)
			return "program check (floating-point enabled exception)";
		return "program check";
	case Vector::trace:
		return "trace exception";
	default:
		return vector_name(v);
	}
}
} // namespace

// Members are built in the order board.h declares them, so the bus, clock, reporter and interrupt
// controllers exist before the devices that keep references to them. The callbacks set here
// capture this, so the board must stay where it was built. Reading and opening files is left to
// prepare(), which can return an error.
Board::Board(const BoardOptions &opts)
    : opts_(opts), cpu_(std::make_unique<Cpu>(bus_, clock_)),
      hlwd_(IrqLine{&pi_, FlipperPic::LINE_HLWD}), ipc_(rep_, IrqLine{&hlwd_, HlwdPic::LINE_IPC}),
      exi_(rep_, exi_ctl_), gpio_(rep_, IrqLine{&hlwd_, HlwdPic::LINE_GPIO}), port_(clock_),
      gecko_(rep_, port_)
{
	bus_.add_ram(MEM1_BASE, MEM1_SIZE);
	bus_.add_ram(MEM2_BASE, MEM2_SIZE);
	bus_.set_trace_mmio(opts_.trace_mmio);
	bus_.map(VideoInterface::BASE, VideoInterface::SIZE, &vi_);
	bus_.map(FlipperPic::BASE, FlipperPic::SIZE, &pi_);
	map_chipset(IpcBlock::OFFSET, IpcBlock::SIZE, &ipc_);
	map_chipset(HlwdPic::OFFSET, HlwdPic::SIZE, &hlwd_);
	map_chipset(ExiControl::OFFSET, ExiControl::SIZE, &exi_ctl_);
	map_chipset(Gpio::OFFSET, Gpio::SIZE, &gpio_);
	map_chipset(ResetControl::OFFSET, ResetControl::SIZE, &reset_ctl_);
	map_chipset(ExiBus::OFFSET, ExiBus::SIZE, &exi_);

	rep_.set_pc_source([this] { return cpu_->pc(); });
	// The end of the interrupt chain: a chipset device raises a line of hlwd_, which drives one
	// line of pi_, whose output is the processor's external interrupt.
	pi_.on_output([this](bool level) { cpu_->set_external_interrupt(level); });
	// The callback only records the outcome and asks for a stop. step_outcome() acts on it after
	// run() has returned, so nothing is reset while a device is still in the middle of its call.
	gpio_.on_shutdown([this] {
		outcome_ = Outcome::power_off;
		cpu_->request_stop();
	});
	reset_ctl_.on_reset([this] {
		outcome_ = Outcome::reset;
		cpu_->request_stop();
	});
	cpu_->set_exception_hook([this](Cpu &, const ExceptionInfo &e) { return on_exception(e); });
	cpu_->set_diag_sink([this](Diag, uint32_t pc, const std::string &msg) {
		rep_.note(strprintf("%s at pc 0x%08x", msg.c_str(), pc));
	});
	if (opts_.trace_dcache)
		cpu_->set_cache_trace([this](const char *op, uint32_t ea) {
			char line[40];
			snprintf(line, sizeof(line), "dcache: %s 0x%08" PRIx32, op, ea);
			port_.note_line(line);
		});

	if (opts_.trace_i2c)
		encoder_.set_trace(
		    [this](const std::string &line) { port_.note_line(line.c_str()); });

	mini_ = std::make_unique<Mini>(bus_, ipc_, rep_, opts_.mini);
	mini_->set_exi_control(&exi_ctl_);
	mini_->set_trace(opts_.trace_mini);
	// The first hook suspends the processor and starts the presses that are timed from the
	// power-down. The second only notes the address: the stop brings the run loop to
	// step_outcome(), which does the restart.
	mini_->set_hooks({[this] {
				  cpu_->set_suspended(true);
				  schedule_presses(true);
			  },
			  [this](uint32_t pc) {
				  restart_pc_ = pc;
				  cpu_->request_stop();
			  }});

	for (size_t n = 0; n < opts_.disks.size(); n++) {
		// Each disk has its own interrupt line and register window: disk 2 gets line FIRST_LINE +
		// 2 and address BASE + 2 * STRIDE.
		disks_.push_back(std::make_unique<TestDisk>(
		    bus_, clock_, rep_, IrqLine{&hlwd_, TestDisk::FIRST_LINE + unsigned(n)},
		    opts_.disks[n]));
		bus_.map(TestDisk::BASE + uint32_t(n) * TestDisk::STRIDE, TestDisk::SIZE,
			 disks_.back().get());
	}

	nand_ =
	    std::make_unique<NandFlash>(bus_, rep_, IrqLine{&hlwd_, NandFlash::LINE}, opts_.nand);
	map_chipset(NandFlash::OFFSET, NandFlash::SIZE, nand_.get());

	sd_slot_ = std::make_unique<Sdhci>(bus_, rep_, IrqLine{&hlwd_, Sdhci::SLOT_LINE}, opts_.sd);
	map_chipset(Sdhci::SLOT_OFFSET, Sdhci::SIZE, sd_slot_.get());
	// Only the sdio field is filled in, so the options of the slot's card do not reach the second
	// controller.
	SdOptions io;
	io.sdio = opts_.sdio;
	sd_io_ = std::make_unique<Sdhci>(bus_, rep_, IrqLine{&hlwd_, Sdhci::SDIO_LINE}, io);
	map_chipset(Sdhci::SDIO_OFFSET, Sdhci::SIZE, sd_io_.get());

	ohci_[0] =
	    std::make_unique<Ohci>("ohci0", bus_, clock_, rep_, IrqLine{&hlwd_, Ohci::LINE0});
	ohci_[1] =
	    std::make_unique<Ohci>("ohci1", bus_, clock_, rep_, IrqLine{&hlwd_, Ohci::LINE1});
	bus_.map(Ohci::BASE0, Ohci::SIZE, ohci_[0].get());
	bus_.map(Ohci::BASE1, Ohci::SIZE, ohci_[1].get());
	ehci_ = std::make_unique<Ehci>(bus_, clock_, rep_, IrqLine{&hlwd_, Ehci::LINE});
	ehci_->set_companions(ohci_[0].get(), ohci_[1].get());
	bus_.map(Ehci::BASE, Ehci::SIZE, ehci_.get());
	// Loop devices with a port first, then the rest at the lowest free one.
	for (const auto &l : opts_.usb_loops)
		usb_loops_.push_back(std::make_unique<UsbLoop>(l));
	usb_loop_ports_.assign(opts_.usb_loops.size(), 0);
	// Indexed by port number. Entry 0 stays unused, as port 0 means "no port". A requested port is
	// used directly as an index, so it must not exceed Ehci::PORTS. The three kinds of device
	// share this table, so what one kind takes is gone for the next.
	std::vector<bool> taken(Ehci::PORTS + 1, false);
	for (size_t n = 0; n < opts_.usb_loops.size(); n++)
		if (unsigned p = opts_.usb_loops[n].attach.port; p && !taken[p]) {
			usb_loop_ports_[n] = p;
			taken[p] = true;
		}
	// Example: the first device names no port and the second asks for port 1. The pass above gives
	// port 1 to the second, and this one gives port 2 to the first. A single pass would have given
	// port 1 to the first.
	for (size_t n = 0; n < opts_.usb_loops.size(); n++)
		for (unsigned p = 1; !usb_loop_ports_[n] && p <= Ehci::PORTS; p++)
			if (!taken[p]) {
				usb_loop_ports_[n] = p;
				taken[p] = true;
			}
	for (size_t n = 0; n < opts_.usb_loops.size(); n++)
		if (opts_.usb_loops[n].attach.attached_at_power_on())
			ehci_->plug(usb_loop_ports_[n], usb_loops_[n].get());
	// Sticks after the loop devices, by the same rule.
	for (const auto &s : opts_.usb_sticks) {
		usb_sticks_.push_back(std::make_unique<UsbStorage>(s));
	}
	// With loop devices on ports 1 and 2, a lone stick asking for port 1 finds it taken, and the
	// second pass moves it to port 3. A stick that finds no free port keeps 0 and is not plugged
	// in.
	usb_stick_ports_.assign(opts_.usb_sticks.size(), 0);
	for (size_t n = 0; n < opts_.usb_sticks.size(); n++)
		if (unsigned p = opts_.usb_sticks[n].attach.port; p && !taken[p]) {
			usb_stick_ports_[n] = p;
			taken[p] = true;
		}
	for (size_t n = 0; n < opts_.usb_sticks.size(); n++)
		for (unsigned p = 1; !usb_stick_ports_[n] && p <= Ehci::PORTS; p++)
			if (!taken[p]) {
				usb_stick_ports_[n] = p;
				taken[p] = true;
			}
	for (size_t n = 0; n < opts_.usb_sticks.size(); n++)
		if (opts_.usb_sticks[n].attach.attached_at_power_on() && usb_stick_ports_[n])
			ehci_->plug(usb_stick_ports_[n], usb_sticks_[n].get());
	// Keyboards last, by the same rule.
	for (const auto &k : opts_.usb_keyboards)
		usb_keyboards_.push_back(std::make_unique<UsbKeyboard>(k));
	usb_keyboard_ports_.assign(opts_.usb_keyboards.size(), 0);
	for (size_t n = 0; n < opts_.usb_keyboards.size(); n++)
		if (unsigned p = opts_.usb_keyboards[n].attach.port; p && !taken[p]) {
			usb_keyboard_ports_[n] = p;
			taken[p] = true;
		}
	for (size_t n = 0; n < opts_.usb_keyboards.size(); n++)
		for (unsigned p = 1; !usb_keyboard_ports_[n] && p <= Ehci::PORTS; p++)
			if (!taken[p]) {
				usb_keyboard_ports_[n] = p;
				taken[p] = true;
			}
	for (size_t n = 0; n < opts_.usb_keyboards.size(); n++)
		if (opts_.usb_keyboards[n].attach.attached_at_power_on() && usb_keyboard_ports_[n])
			ehci_->plug(usb_keyboard_ports_[n], usb_keyboards_[n].get());

	// Gives the host port the count of retired instructions and a way to end a run() call.
	// step_outcome() looks at the port's end_reason() first after each call.
	port_.set_guest([this] { return cpu_->retired(); }, [this] { cpu_->request_stop(); });
	port_.set_eof_idle(uint64_t(opts_.eof_idle * double(HostPort::TICKS_PER_SECOND)));
	gecko_.set_busy_polls(opts_.gecko_busy);
	// The adapter's output is only watched when the snapshot or some press waits for a text, so
	// other runs are spared the comparison on each byte.
	bool watch = !opts_.snapshot.gecko_text.empty();
	for (const auto &p : opts_.presses)
		watch = watch || !p.gecko_text.empty();
	if (watch)
		gecko_.on_output([this](uint8_t c) { watch_gecko_output(c); });
	exi_clock_ = std::make_unique<ExiClock>(clock_, opts_.rtc_seconds, opts_.rtc_control);
	// The clock is device 1 of channel 0, which leaves device 0 of that channel free for the
	// adapter or a card.
	exi_.attach(0, 1, exi_clock_.get());
	if (opts_.gecko == BoardOptions::Slot::a)
		exi_.attach(0, 0, &gecko_);
	else if (opts_.gecko == BoardOptions::Slot::b)
		exi_.attach(1, 0, &gecko_);
	if (!opts_.exi_sd.image.empty()) {
		exi_sd_ = std::make_unique<ExiSdCard>(rep_, opts_.exi_sd);
		exi_.attach(opts_.exi_sd.channel, 0, exi_sd_.get());
	}
	if (opts_.exi_sdio_channel >= 0) {
		exi_sdio_ = std::make_unique<ExiSdioCard>();
		exi_.attach(unsigned(opts_.exi_sdio_channel), 0, exi_sdio_.get());
	}
}

Board::~Board() = default;

void Board::map_chipset(uint32_t offset, uint32_t size, Device *dev)
{
	// Both windows lead to the same device object, so its registers have one state whichever
	// address is used: offset 0x100 answers at 0x0d800100 and at 0x0d000100.
	bus_.map(CHIPSET + offset, size, dev);
	bus_.map(CHIPSET_MIRROR + offset, size, dev);
}

// Must succeed before run(). It keeps the contents of the boot image and of the files to place in
// elf_ and blobs_, so that a reboot can load them again without reading the host's files. The
// first error ends it.
std::string Board::prepare()
{
	std::string err = read_file(opts_.boot, elf_);
	if (!err.empty())
		return err;
	if (!opts_.dtb.empty()) {
		Blob b{opts_.dtb_at, {}, "device tree " + opts_.dtb};
		if (!(err = read_file(opts_.dtb, b.data)).empty())
			return err;
		blobs_.push_back(std::move(b));
	}
	for (const auto &l : opts_.loads) {
		Blob b{l.addr, {}, l.file};
		if (!(err = read_file(l.file, b.data)).empty())
			return err;
		blobs_.push_back(std::move(b));
	}
	for (auto &d : disks_)
		if (!(err = d->open()).empty())
			return err;
	if (!(err = nand_->open()).empty())
		return err;
	if (exi_sd_ && !(err = exi_sd_->open()).empty())
		return err;
	if (!(err = sd_slot_->open()).empty())
		return err;
	for (auto &s : usb_sticks_)
		if (!(err = s->open()).empty())
			return err;
	if (opts_.gecko_pty) {
		std::string name;
		if (!(err = port_.open_pty(name)).empty())
			return err;
		rep_.note("USB Gecko on " + name);
	}
	// At a terminal, idle time is waited for (input is taken as it comes),
	// so the simulator sleeps and guest time keeps to wall time; from a
	// pipe or a file it passes at once, and runs stay repeatable.
	if (port_.input_is_terminal())
		cpu_->set_idle_wait([this](uint64_t now, uint64_t due) { idle_until(now, due); });
	err = boot();
	if (!err.empty())
		return opts_.boot + ": " + err;
	return "";
}

std::string Board::boot()
{
	// boot() serves both prepare() and a reboot, and works only from the copies in memory. The
	// blobs are placed after the image, so where the two overlap the blob is written last.
	mini_->install();
	std::string err = load_elf(bus_, elf_, image_);
	if (!err.empty())
		return err;
	for (const auto &b : blobs_) {
		if (!(err = place(bus_, b.addr, b.data, b.what.c_str())).empty())
			return err;
		for (const auto &s : image_.segments) {
			// Two ranges overlap when each starts before the other ends. A blob of 0x100 bytes at
			// 0x1000 and a segment at 0x1100 only touch, as 0x1100 < 0x1100 is false. memsz also
			// counts the part of a segment that has no bytes in the file. An overlap is reported
			// but does not stop the boot.
			if (b.addr < s.paddr + s.memsz && s.paddr < b.addr + b.data.size())
				rep_.note(
				    strprintf("warning: %s at 0x%08x overlaps the boot image's "
					      "segment at 0x%08x",
					      b.what.c_str(), b.addr, s.paddr));
		}
	}
	// The loader used the EXI bus and leaves it to the processor.
	exi_ctl_.set(1);
	HandOver h;
	// 0 tells the image that there is no device tree; otherwise this is the address where the loop
	// above placed it.
	h.r3 = opts_.dtb.empty() ? 0 : opts_.dtb_at;
	h.r5 = opts_.r5;
	h.translated = opts_.mmu_entry;
	enter(*cpu_, image_, h);
	// After a reboot the kernel's vectors are not valid yet either, so on_exception() has to go
	// back to treating exceptions as early faults.
	kernel_phase_ = false;
	return "";
}

// step_outcome() calls this before boot() when a reset is to reboot. The clock is left running, so
// instruction counts in the options still mean time since power-on, and events already placed on
// the clock stay there.
void Board::system_reset()
{
	// Everything but the IPC registers and the co-processor starts over.
	pi_.power_on_reset();
	hlwd_.power_on_reset();
	gpio_.power_on_reset();
	reset_ctl_.power_on_reset();
	vi_.power_on_reset();
	for (auto &d : disks_)
		d->power_on_reset();
	for (auto &o : ohci_)
		o->power_on_reset();
	ehci_->power_on_reset();
	nand_->power_on_reset();
	sd_slot_->power_on_reset();
	sd_io_->power_on_reset();
	exi_ctl_.set(0);
	// A restart noted before the reset would otherwise be carried out by a later step_outcome()
	// and send the freshly booted processor to an old address.
	restart_pc_.reset();
}

void Board::schedule_presses(bool at_power_down)
{
	// Only for the call at power-on: the calls at each power-down would schedule the snapshot
	// again.
	if (!at_power_down && opts_.snapshot.at_insn) {
		uint64_t at = opts_.snapshot.insn / INSNS_PER_TICK;
		clock_.schedule(at > clock_.now() ? at - clock_.now() : 0,
				[this] { take_snapshot(); });
	}
	for (const auto &p : opts_.presses) {
		// Presses that wait for a text have no time; watch_gecko_output() makes those.
		if (p.after_power_down != at_power_down || !p.gecko_text.empty())
			continue;
		uint64_t at = p.insn / INSNS_PER_TICK;
		// After a power-down the value is itself the delay, otherwise it is a point on the clock.
		// At tick 500, an absolute time of 2000 gives a delay of 1500 and one of 300, already
		// past, gives 0; a relative time of 2000 stays 2000. Ticks come from dividing by 12, so
		// 24000 instructions are tick 2000.
		uint64_t delay = at_power_down ? at : at > clock_.now() ? at - clock_.now() : 0;
		clock_.schedule(delay, [this, what = p.what] { press(what); });
	}
}

// Plugs and unplugs each device of one kind at its port at the instruction
// counts of its options.
template <typename Options, typename Devices>
void Board::schedule_attach_events(const std::vector<Options> &opts,
				   const std::vector<unsigned> &ports, Devices &devices,
				   const char *what)
{
	for (size_t n = 0; n < opts.size(); n++)
		for (const auto &[plug, insn] : opts[n].attach.events) {
			uint64_t at = insn / INSNS_PER_TICK;
			uint64_t delay = at > clock_.now() ? at - clock_.now() : 0;
			// The callback holds ports and devices by reference and looks them up when it fires,
			// so the caller must pass containers that outlive the event, as the board's members
			// do.
			clock_.schedule(delay, [this, n, plug = plug, &ports, &devices, what] {
				unsigned port = ports[n];
				UsbDevice *dev = plug ? devices[n].get() : nullptr;
				// Does nothing for a device that got no port, for plugging into a port already in
				// use, and for unplugging from an empty one.
				if (!port || (ehci_->device_at(port) != nullptr) == plug)
					return;
				rep_.note(strprintf("%s %s port %u", what,
						    plug ? "plugged into" : "unplugged from",
						    port));
				ehci_->plug(port, dev);
			});
		}
}

void Board::schedule_usb_events()
{
	schedule_attach_events(opts_.usb_loops, usb_loop_ports_, usb_loops_, "usb loop device");
	schedule_attach_events(opts_.usb_sticks, usb_stick_ports_, usb_sticks_, "usb stick");
	schedule_attach_events(opts_.usb_keyboards, usb_keyboard_ports_, usb_keyboards_,
			       "usb keyboard");
	for (size_t n = 0; n < opts_.usb_keyboards.size(); n++)
		for (const auto &k : opts_.usb_keyboards[n].keys) {
			// Keys that wait for a scroll are not tied to the clock, so their time is not used.
			if (k.on_scroll)
				continue;
			uint64_t at = k.at / INSNS_PER_TICK;
			uint64_t delay = at > clock_.now() ? at - clock_.now() : 0;
			clock_.schedule(delay, [this, n, text = k.text] {
				(void)usb_keyboards_[n]->type(text);
			});
		}
	for (bool in : {true, false}) {
		// An instruction count of 0 means that the option was not given.
		uint64_t insn = in ? opts_.sd.insert_at : opts_.sd.remove_at;
		if (!insn)
			continue;
		uint64_t at = insn / INSNS_PER_TICK;
		uint64_t delay = at > clock_.now() ? at - clock_.now() : 0;
		clock_.schedule(delay, [this, in] {
			rep_.note(
			    strprintf("sd card %s the slot", in ? "put into" : "taken out of"));
			sd_slot_->set_inserted(in);
		});
	}
	for (const auto &[fault, insn] : opts_.ehci_faults) {
		uint64_t at = insn / INSNS_PER_TICK;
		uint64_t delay = at > clock_.now() ? at - clock_.now() : 0;
		clock_.schedule(delay, [this, fault = fault] {
			rep_.note(fault == Ehci::Fault::vanish ? "ehci: controller vanished"
							       : "ehci: host system error");
			ehci_->fault(fault);
		});
	}
}

void Board::press(BoardOptions::Press what)
{
	switch (what) {
	case BoardOptions::Press::reset:
		// A press while the switch is held is dropped. Otherwise the release already scheduled for
		// the first press would cut the second one short.
		if (pi_.reset_pressed())
			return;
		pi_.press_reset();
		rep_.note("reset switch pressed");
		clock_.schedule(RESET_HOLD_TICKS, [this] { pi_.release_reset(); });
		return;
	case BoardOptions::Press::power:
		/* It wakes a processor that MINI powered down, and is a GPIO input too. */
		(void)mini_->wake(Mini::Wake::power_button);
		press_button(Gpio::LINE_POWER, "power button");
		return;
	case BoardOptions::Press::eject:
		press_button(Gpio::LINE_EJECT, "eject button");
		return;
	case BoardOptions::Press::usb:
		if (!mini_->wake(Mini::Wake::usb))
			rep_.note("USB wake-up event; the processor is not suspended "
				  "waiting for it");
		return;
	}
}

void Board::press_button(unsigned line, const char *name)
{
	uint32_t bit = 1u << line;
	// The bit stays set until the release event below, so a held button has just one release
	// pending. The line number must be below 32 to fit the mask.
	if (buttons_held_ & bit)
		return;
	buttons_held_ |= bit;
	gpio_.drive(line, true);
	rep_.note(strprintf("%s pressed", name));
	clock_.schedule(BUTTON_HOLD_TICKS, [this, line, bit, what = std::string(name)] {
		buttons_held_ &= ~bit;
		gpio_.undrive(line);
		rep_.note(what + " released");
	});
}

void Board::take_snapshot()
{
	if (snapshot_taken_ || opts_.snapshot.file.empty())
		return;
	// Set before the write, so there is at most one attempt per run: the timed, the text and the
	// power-off triggers share it, and a failed write is not tried again.
	snapshot_taken_ = true;
	std::string err = write_png(opts_.snapshot.file, vi_.picture(bus_));
	rep_.note(err.empty() ? "snapshot written to " + opts_.snapshot.file
			      : "snapshot failed: " + err);
}

void Board::watch_gecko_output(uint8_t c)
{
	size_t longest = opts_.snapshot.gecko_text.size();
	for (const auto &p : opts_.presses)
		longest = std::max(longest, p.gecko_text.size());
	gecko_tail_.push_back(char(c));
	// The tail is kept only as long as the longest text. With texts of 5 and 2 characters it holds
	// 5 bytes, and each text is compared with the end of it, so a match is seen on the very byte
	// that completes it.
	if (gecko_tail_.size() > longest)
		gecko_tail_.erase(0, gecko_tail_.size() - longest);
	for (const auto &p : opts_.presses) {
		const std::string &t = p.gecko_text;
		// The size check comes before compare(), as the unsigned subtraction would wrap while the
		// tail is still shorter than the text.
		if (!t.empty() && gecko_tail_.size() >= t.size() &&
		    gecko_tail_.compare(gecko_tail_.size() - t.size(), t.size(), t) == 0)
			press(p.what);
	}
	const std::string &st = opts_.snapshot.gecko_text;
	if (!st.empty() && !snapshot_armed_ && gecko_tail_.size() >= st.size() &&
	    gecko_tail_.compare(gecko_tail_.size() - st.size(), st.size(), st) == 0) {
		snapshot_armed_ = true;
		// The picture is taken 1012500 ticks later, one full scan after the text. The armed flag
		// keeps a repeated text from scheduling another.
		clock_.schedule(FRAME_TICKS, [this] { take_snapshot(); });
	}
}

// The --report-at marks, as breakpoints that the run loop answers itself.
void Board::set_report_marks()
{
	for (uint32_t ea : marks_)
		cpu_->add_breakpoint(ea);
}

bool Board::reached_report_mark()
{
	uint32_t pc = cpu_->pc();
	auto it = std::find(marks_.begin(), marks_.end(), pc);
	if (it == marks_.end())
		return false;
	// A mark reports once. Its breakpoint goes with it, so the run loop can carry on past the
	// address.
	marks_.erase(it);
	cpu_->remove_breakpoint(pc);
	rep_.note(strprintf("reached 0x%08x after %" PRIu64 " instructions", pc, cpu_->retired()));
	return true;
}

// Decides whether the guest can handle the exception. False leaves it to the guest's vectors; true
// means the run is to end, with the fault already reported.
bool Board::on_exception(const ExceptionInfo &e)
{
	uint32_t v = uint32_t(e.vector);
	// The instruction that caused it (SRR0 may already point past it).
	uint32_t pc = cpu_->pc();
	std::string name = exception_name(e.vector, e.srr1);
	if (opts_.trace_exceptions)
		rep_.note(strprintf("exception 0x%03x (%s) at pc 0x%08x, srr0 0x%08x, srr1 0x%08x, "
				    "dar 0x%08x, dsisr 0x%08x",
				    v, name.c_str(), pc, e.srr0, e.srr1, e.dar, e.dsisr));
	// A count that has moved since the last such report ties this machine check to an unbacked
	// access; the new count is kept so that the same access is not blamed twice.
	if (e.vector == Vector::machine_check && bus_.unbacked_count() != unbacked_seen_) {
		unbacked_seen_ = bus_.unbacked_count();
		rep_.once_at("unbacked", pc,
			     "machine check (transfer error) for an unbacked physical access");
	}
	// The kernel's vectors are valid once it runs translated at its linked
	// addresses, or once anything runs in user mode.
	if (!kernel_phase_ && ((e.srr1 & msr::PR) || ((e.srr1 & msr::IR) && pc >= 0xc0000000)))
		kernel_phase_ = true;
	// The flag stays set until the next boot(), so a later exception taken with translation off
	// still goes to the kernel.
	if (kernel_phase_)
		return false;
	// With IP clear the vectors lie in low memory, where the image may have loaded its own; the
	// question is asked for this one vector only.
	if (!(cpu_->msr() & msr::IP) && image_.provides(v))
		return false; // a bare-metal image with its own vectors
	rep_.once_at("early", pc,
		     strprintf("%s (exception 0x%03x, srr1 0x%08x) before the kernel's exception "
			       "vectors are valid",
			       name.c_str(), v, e.srr1));
	// step_outcome() turns this into a fatal exit with a state dump. It passes no reason, as the
	// note above has already given it.
	early_fault_ = true;
	cpu_->request_stop();
	return true;
}

// The common end of a run: last output, snapshot, notes and dump, then the debugger is told. It
// returns the status it was given, so callers can return the call directly.
int Board::finish(int status, const std::string &why, bool dump)
{
	port_.drain();
	// A snapshot tied to an instruction count or a text is not taken here; without either,
	// power-off is the moment for it.
	if (status == exit_status::power_off && !opts_.snapshot.at_insn &&
	    opts_.snapshot.gecko_text.empty())
		take_snapshot();
	if (!why.empty())
		rep_.note(
		    strprintf("%s after %" PRIu64 " instructions", why.c_str(), cpu_->retired()));
	if (exi_sd_ && exi_sd_->port() && opts_.exi_sd.noise_every)
		rep_.note(strprintf("exi-sd: noise hit %u data blocks, %u CRC errors seen",
				    exi_sd_->port()->noisy_blocks,
				    exi_sd_->port()->crc_errors_seen));
	if (sd_slot_ && sd_slot_->card() && sd_slot_->card()->power_offs) {
		const sd_card *c = sd_slot_->card();
		if (c->sleeps)
			rep_.note(strprintf(
			    "sd: the slot's card was powered off %u times, slept %u times",
			    c->power_offs, c->sleeps));
		else
			rep_.note(strprintf("sd: the slot's card was powered off %u times",
					    c->power_offs));
	}
	if (sd_io_ && sd_io_->io_card() && sd_io_->io_card()->power_offs)
		rep_.note(strprintf("sd: the SDIO card was powered off %u times",
				    sd_io_->io_card()->power_offs));
	if (sd_slot_ && sd_slot_->card() && sd_slot_->card()->ext_regs)
		rep_.note(
		    strprintf("sd: the slot's card had its cache flushed %u times, was told of "
			      "%u power-offs and took %u stray register writes",
			      sd_slot_->card()->cache_flushes, sd_slot_->card()->power_off_notifies,
			      sd_slot_->card()->stray_ext_writes));
	if (sd_slot_ && sd_slot_->card() && sd_slot_->card()->bkops_after)
		rep_.note(strprintf("sd: the slot's eMMC ran background operations %u times",
				    sd_slot_->card()->bkops_runs));
	if (dump || opts_.dump_state)
		cpu_->dump_state(stderr);
	fflush(stderr);
	if (gdb_)
		gdb_->exited(status);
	return status;
}

// Acts on what ended a run() call; true when the whole run is over.
// The processor is idle until tick `due`: waits until that tick's wall
// time, so that guest time does not run ahead of wall time.
void Board::idle_until(uint64_t now, uint64_t due)
{
	using namespace std::chrono;
	constexpr double TICKS_PER_SECOND = 60.75e6;
	auto wall = steady_clock::now();
	// Turns a guest tick into wall time from the last line-up: idle_tick_ + 60750000 is one second
	// after idle_wall_. The subtraction is unsigned, so the test below checks now < idle_tick_
	// before it calls at(now).
	auto at = [&](uint64_t tick) {
		return idle_wall_ + duration_cast<steady_clock::duration>(duration<double>(
					double(tick - idle_tick_) / TICKS_PER_SECOND));
	};
	// Within a tenth of a second, guest time catches up (a wait that ran
	// long, the work between two waits); further behind it starts again.
	if (idle_tick_ == 0 || now < idle_tick_ || at(now) + milliseconds(100) < wall) {
		idle_wall_ = wall;
		idle_tick_ = now;
	}
	auto until = at(due);
	// Waits at most a second at a time and reads the wall clock again after each wait, so one that
	// returns early is continued. An end reason from the host port breaks it off.
	while ((wall = steady_clock::now()) < until && port_.end_reason().empty())
		port_.wait_input(
		    std::min<int64_t>(duration_cast<microseconds>(until - wall).count(), 1000000));
}

// Tells whether the run is over, and sets status only then. What the callbacks recorded is checked
// before the stop reason, because their request_stop() says nothing about why it was made.
bool Board::step_outcome(StopReason why, int &status)
{
	port_.flush();
	if (!port_.end_reason().empty()) {
		status = finish(exit_status::power_off, port_.end_reason(), false);
		return true;
	}
	if (early_fault_) {
		status = finish(exit_status::fatal, "", true);
		return true;
	}
	if (outcome_ == Outcome::power_off) {
		status = finish(exit_status::power_off, "power off", false);
		return true;
	}
	if (outcome_ == Outcome::reset) {
		// Cleared first, or the rebooted machine would be reset again by the next call.
		outcome_ = Outcome::none;
		if (!opts_.reset_reboots) {
			status = finish(exit_status::reset, "system reset", false);
			return true;
		}
		rep_.note("system reset: rebooting");
		system_reset();
		std::string err = boot();
		if (!err.empty()) {
			status = finish(exit_status::fatal, "reboot failed: " + err, true);
			return true;
		}
		return false;
	}
	if (restart_pc_) {
		cpu_->restart(*restart_pc_);
		restart_pc_.reset();
		return false;
	}
	switch (why) {
	case StopReason::budget:
		if (opts_.max_insns && cpu_->retired() >= opts_.max_insns) {
			status = finish(
			    exit_status::budget,
			    strprintf("instruction budget exhausted at pc 0x%08x", cpu_->pc()),
			    false);
			return true;
		}
		return false;
	// Not an end in itself: run() deals with breakpoints after this returns, and a plain stop just
	// starts the next slice.
	case StopReason::stopped:
	case StopReason::breakpoint:
		return false;
	case StopReason::idle:
		status =
		    finish(exit_status::fatal,
			   cpu_->suspended() ? "powered down by MINI with no wake event due"
					     : "halted with nothing left to wake the processor",
			   true);
		return true;
	case StopReason::checkstop:
		status = finish(exit_status::fatal, "checkstop", true);
		return true;
	case StopReason::fatal:
		status = finish(exit_status::fatal, "fatal: " + cpu_->fatal_reason(), true);
		return true;
	}
	return false;
}

int Board::run()
{
	// halted means that the debugger has control and the guest waits; reply tells serve() whether
	// the debugger is owed an answer for having resumed or interrupted the guest, which a new
	// connection is not.
	bool halted = false, reply = false;
	int sig = SIGTRAP_GDB;
	if (opts_.gdb) {
		gdb_ = std::make_unique<GdbStub>(*cpu_);
		std::string err = gdb_->listen(opts_.gdb_port);
		if (!err.empty())
			return finish(exit_status::fatal, "gdb: " + err, false);
		rep_.note(strprintf("gdb: listening on 127.0.0.1:%u", gdb_->port()));
		fflush(stderr);
		// Waits before anything is scheduled or run, so the debugger has control from the first
		// instruction.
		if (!gdb_->wait_for_client())
			return finish(exit_status::fatal, "gdb: no connection", false);
		halted = true;
	}
	schedule_presses(false);
	schedule_usb_events();
	marks_ = opts_.report_at;
	set_report_marks();
	int status = 0;
	for (;;) {
		if (halted) {
			GdbStub::Resume how = gdb_->serve(sig, reply);
			reply = true;
			halted = false;
			if (how == GdbStub::Resume::kill)
				return finish(exit_status::fatal, "killed by the debugger", false);
			if (how == GdbStub::Resume::step) {
				if (step_outcome(cpu_->run(1), status))
					return status;
				// If the debugger went away during the step, the guest runs on freely.
				halted = gdb_->connected();
				sig = SIGTRAP_GDB;
				continue;
			}
		}
		bool debugging = gdb_ && gdb_->connected();
		uint64_t slice = debugging ? GDB_SLICE : SLICE;
		if (opts_.max_insns) {
			uint64_t used = cpu_->retired();
			if (used >= opts_.max_insns) {
				return finish(exit_status::budget,
					      strprintf("instruction budget exhausted at pc 0x%08x",
							cpu_->pc()),
					      false);
			}
			// The last slice is cut to what is left: with a limit of 5000000, a full slice of
			// 4194304 is followed by one of 805696. A limit of 0 means none.
			slice = std::min(slice, opts_.max_insns - used);
		}
		StopReason why = cpu_->run(slice);
		if (step_outcome(why, status))
			return status;
		if (why == StopReason::breakpoint) {
			// Marks are looked up first, so a debugger is not halted at one of them.
			if (reached_report_mark())
				continue;
			if (gdb_ && gdb_->connected()) {
				halted = true;
				sig = SIGTRAP_GDB;
				continue;
			}
			cpu_->clear_breakpoints(); // left behind by a debugger gone
			// clear_breakpoints() took the marks' breakpoints too, so those not reached yet are
			// set again.
			set_report_marks();
		}
		if (gdb_) {
			// Looked at once per slice, which is why slices are short while a debugger is
			// connected.
			GdbStub::Event ev = gdb_->poll();
			if (ev == GdbStub::Event::attached) {
				halted = true;
				reply = false;
				sig = SIGTRAP_GDB;
			} else if (ev == GdbStub::Event::interrupt) {
				halted = true;
				reply = true;
				sig = SIGINT_GDB;
			}
		}
	}
}

} // namespace sim
