// The chipset's high-speed USB host controller at 0x0D040000 (0x100 bytes,
// aligned 32-bit big-endian words only, as the chipset's other blocks): an
// enhanced host controller with HCIVERSION 0x0100, four root ports with port
// power control and two companion controllers of two ports each, a fixed
// 1024-entry frame list and no asynchronous park. Its Dodavaziv line (4) is
// raised while USBSTS & USBINTR & 0x3f is not 0.
//
// Registers: the capability words at +0x00 (CAPLENGTH 0x10, HCIVERSION),
// +0x04 HCSPARAMS, +0x08 HCCPARAMS; the operational registers from +0x10
// (USBCMD, USBSTS, USBINTR, FRINDEX, CTRLDSSEGMENT, PERIODICLISTBASE,
// ASYNCLISTADDR, CONFIGFLAG at +0x50, PORTSC 1-4 at +0x54..+0x60); the word
// at +0xcc is kept as written, every other offset reads 0 and ignores writes.
//
// HCReset clears itself at once; HCHalted and the two schedule status bits
// follow Run/Stop and the enable bits at once, well within a driver's
// polls. FRINDEX counts microframes (125 us of simulated time) while the
// controller runs. The doorbell raises async advance at the next
// microframe, when the controller holds no pointer to a queue head from an
// earlier walk.
//
// PORTSC: the change bits (0x2, 0x8, 0x20) are write-1-to-clear; the port
// reset is timed by the driver: when it clears PR, a high-speed device is
// enabled and a full- or low-speed one is not (the companion takes it); a
// connected, disabled low-speed device shows the K state in the line
// status bits. Port power, owner, suspend, force resume and over-current
// are modelled; a port that is off or owned by a companion has no device
// for this controller.
//
// The asynchronous schedule is traversed over and over while it is
// enabled, as the controller does between its periodic work: a pass that
// finds nothing to do puts it to sleep for the asynchronous sleep time
// (10 us) before the next, so a qTD the driver activates is picked up
// within that time rather than at the next microframe. Each queue head's
// overlay runs its qTDs against the device at its address (ACK moves
// data, NAK leaves the qTD active, STALL halts it); data moves at once
// and the interrupt is raised as a transfer completes (the interrupt
// threshold is not modelled);
// short packets go to the alternate next pointer, interrupt on complete
// sets USBINT. Descriptors are little-endian in guest memory. A DMA write
// below 0x10000000 is not done and stderr says "ehci: DMA write to 0x...
// below MEM2"; a transfer buffer not 32-byte aligned is reported as well.
//
// The periodic schedule is walked once per microframe while it is
// enabled: the frame list entry of FRINDEX's frame leads through queue
// heads (other link types end the walk); a queue head whose S-mask has the
// current microframe's bit runs one packet. Split transactions are not
// modelled: slower devices are served by the companions.
//
// Companion routing: a device on port n is this controller's while
// CONFIGFLAG is 1 and the port's owner bit is clear; otherwise it is
// disconnected here and connected to port ((n - 1) mod 2) + 1 of companion
// (n - 1) / 2.
//
// Faults of `--ehci-fault vanish@INSN|hse@INSN`: every register reads all
// ones from then on, or the controller halts with a host system error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "irq.h"
#include "machine/bus.h"
#include "machine/clock.h"
#include "regblock.h"
#include "report.h"
#include "ohci.h"
#include "usb_device.h"
#include "usb_dma.h"

namespace sim
{

class Ehci final : public RegBlock32
{
public:
	static constexpr uint32_t BASE = 0x0d040000, SIZE = 0x100;
	static constexpr unsigned LINE = 4, PORTS = 4;
	static constexpr uint32_t CAPLENGTH = 0x10;
	static constexpr uint32_t CAP_WORD = 0x01000000 | CAPLENGTH;
	// Four ports, port power control, two ports per companion, two companions.
	static constexpr uint32_t HCSPARAMS_VALUE = PORTS | 0x10 | (2u << 8) | (2u << 12);
	static constexpr uint32_t HCCPARAMS_VALUE = 0;
	static constexpr uint32_t USBCMD = 0x10, USBSTS = 0x14, USBINTR = 0x18, FRINDEX = 0x1c,
				  CTRLDSSEGMENT = 0x20, PERIODICLISTBASE = 0x24,
				  ASYNCLISTADDR = 0x28, CONFIGFLAG = 0x50, PORTSC = 0x54,
				  CHIP_WORD = 0xcc;
	// USBCMD
	static constexpr uint32_t CMD_RUN = 0x1, CMD_RESET = 0x2, CMD_PSE = 0x10, CMD_ASE = 0x20,
				  CMD_IAAD = 0x40;
	// USBSTS
	static constexpr uint32_t STS_INT = 0x1, STS_ERR = 0x2, STS_PCD = 0x4, STS_FLR = 0x8,
				  STS_HSE = 0x10, STS_IAA = 0x20, STS_HALTED = 0x1000,
				  STS_PSS = 0x4000, STS_ASS = 0x8000;
	// PORTSC
	static constexpr uint32_t PS_CONNECT = 0x1, PS_CSC = 0x2, PS_PE = 0x4, PS_PEC = 0x8,
				  PS_OCA = 0x10, PS_OCC = 0x20, PS_FPR = 0x40, PS_SUSPEND = 0x80,
				  PS_RESET = 0x100, PS_LINE_K = 0x400, PS_POWER = 0x1000,
				  PS_OWNER = 0x2000, PS_CHANGES = PS_CSC | PS_PEC | PS_OCC;
	// Time-base ticks per microframe (60.75 MHz / 8000).
	static constexpr double TICKS_PER_UFRAME = 60750000.0 / 8000.0;
	// Time-base ticks of the asynchronous sleep time (10 us).
	static constexpr uint64_t TICKS_ASYNC_SLEEP = 608;

	Ehci(Bus &bus, Clock &clock, Reporter &rep, IrqLine irq);
	~Ehci() override;
	const char *name() const override { return "ehci"; }

	void power_on_reset();
	// The two companion controllers that take ports this controller gives up.
	void set_companions(Ohci *first, Ohci *second) { companions_ = {first, second}; }
	// Attaches `dev` at root port `port` (1-4) or detaches it (nullptr).
	void plug(unsigned port, UsbDevice *dev);
	UsbDevice *device_at(unsigned port) const { return ports_[port - 1].dev; }
	// The lowest port with no device, or 0.
	unsigned free_port() const;
	// Raises over-current on a port (or clears it).
	void over_current(unsigned port, bool on);

	enum class Fault { vanish, hse };
	void fault(Fault f);

	uint32_t portsc(unsigned port) const { return ports_[port - 1].sc; }
	uint32_t status() const { return sts_; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	struct Port {
		uint32_t sc = 0;
		UsbDevice *dev = nullptr;
		bool on_companion = false;
	};

	void reset_controller();
	void write_cmd(uint32_t v);
	void write_portsc(unsigned port, uint32_t v);
	void update_port_lines(Port &p);
	void update_irq();
	uint32_t frindex() const;
	void set_status(uint32_t bits);
	// Microframe work while running: the doorbell and the schedule walk.
	void arm_microframe();
	void microframe();
	// The asynchronous traversal while the schedule is enabled.
	void arm_async();
	void walk_async();
	void walk_periodic();
	// Runs the queue head at `qh`, at most `packets` packets of it (0: no
	// limit); true when it moved anything.
	bool run_qh(uint32_t qh, unsigned packets = 0);
	UsbDevice *device_by_address(uint8_t address);

	bool check_aligned(uint32_t pa);

	Clock &clock_;
	Reporter &rep_;
	IrqLine irq_;
	UsbDma dma_;
	uint32_t cmd_ = 0, sts_ = 0, intr_ = 0, frindex_base_ = 0, ctrlds_ = 0, periodic_ = 0,
		 async_ = 0, configflag_ = 0, chip_word_ = 0;
	uint64_t run_since_ = 0;
	std::array<Port, PORTS> ports_{};
	std::array<Ohci *, 2> companions_{};
	uint64_t uframe_event_ = 0, async_event_ = 0;
	bool doorbell_ = false, vanished_ = false;
};

} // namespace sim
