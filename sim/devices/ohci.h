// One of the chipset's two full- and low-speed USB host controllers, the
// companions of the high-speed controller: an open host controller of
// revision 1.0 at 0x0D050000 or 0x0D060000 (0x100 bytes of aligned 32-bit
// big-endian registers), two root ports with per-port power switching, and
// its Dodavaziv line (5 or 6) raised while the master enable is set and
// HcInterruptStatus & HcInterruptEnable has a bit. There is no interrupt
// routing, so nothing holds the controller before the driver.
//
// The HCCA and every endpoint and transfer descriptor are little-endian in
// guest memory. While the functional state is operational the controller
// counts frames (1 ms of simulated time): at each frame it writes the frame
// number into HcFmNumber and the HCCA, raises start of frame, runs the
// periodic list of the frame's interrupt-table entry (one packet per
// endpoint), then the control and bulk lists while their enable and filled
// bits are set; a list that found nothing to do clears its filled bit and
// reads HcControlCurrentED / HcBulkCurrentED 0. Retired transfer
// descriptors go onto the done queue; its delay-interrupt counter decides
// the frame whose end writes the queue into the HCCA and raises done head
// written (only while that bit is clear). Condition codes: stall (4),
// device not responding (5, no device at the address) and data underrun
// (9, a short IN packet without buffer rounding); the endpoint halts on any
// error. A DMA write below 0x10000000 is not done (stderr says "ohci: DMA
// write to 0x... below MEM2").
//
// A controller reset (HcCommandStatus bit 0) is done at once and leaves the
// controller in the suspend state. Port reset pulses last 10 ms and then
// enable the port. A connect while suspended with remote wakeup enabled
// raises resume detected. Isochronous descriptors are not modelled.
#pragma once

#include <array>
#include <cstdint>

#include "irq.h"
#include "machine/bus.h"
#include "machine/clock.h"
#include "regblock.h"
#include "report.h"
#include "usb_device.h"
#include "usb_dma.h"

namespace sim
{

class Ohci final : public RegBlock32
{
public:
	static constexpr uint32_t BASE0 = 0x0d050000, BASE1 = 0x0d060000, SIZE = 0x100;
	static constexpr unsigned LINE0 = 5, LINE1 = 6, PORTS = 2;
	static constexpr uint32_t REVISION = 0x00, CONTROL = 0x04, COMMAND_STATUS = 0x08,
				  INT_STATUS = 0x0c, INT_ENABLE = 0x10, INT_DISABLE = 0x14,
				  HCCA = 0x18, PERIOD_CURRENT = 0x1c, CONTROL_HEAD = 0x20,
				  CONTROL_CURRENT = 0x24, BULK_HEAD = 0x28, BULK_CURRENT = 0x2c,
				  DONE_HEAD = 0x30, FM_INTERVAL = 0x34, FM_REMAINING = 0x38,
				  FM_NUMBER = 0x3c, PERIODIC_START = 0x40, LS_THRESHOLD = 0x44,
				  RH_DESC_A = 0x48, RH_DESC_B = 0x4c, RH_STATUS = 0x50,
				  RH_PORT = 0x54;
	// HcControl
	static constexpr uint32_t CTL_PLE = 0x4, CTL_IE = 0x8, CTL_CLE = 0x10, CTL_BLE = 0x20,
				  CTL_HCFS = 0xc0, HCFS_RESET = 0x00, HCFS_RESUME = 0x40,
				  HCFS_OPERATIONAL = 0x80, HCFS_SUSPEND = 0xc0, CTL_IR = 0x100,
				  CTL_RWC = 0x200, CTL_RWE = 0x400;
	// HcCommandStatus
	static constexpr uint32_t CS_HCR = 0x1, CS_CLF = 0x2, CS_BLF = 0x4, CS_OCR = 0x8;
	// Interrupts
	static constexpr uint32_t INT_SO = 0x1, INT_WDH = 0x2, INT_SF = 0x4, INT_RD = 0x8,
				  INT_UE = 0x10, INT_FNO = 0x20, INT_RHSC = 0x40,
				  INT_OC = 0x40000000, INT_MIE = 0x80000000;
	// HcRhPortStatus
	static constexpr uint32_t PS_CCS = 0x1, PS_PES = 0x2, PS_PSS = 0x4, PS_POCI = 0x8,
				  PS_PRS = 0x10, PS_PPS = 0x100, PS_LSDA = 0x200, PS_CSC = 0x10000,
				  PS_PESC = 0x20000, PS_PSSC = 0x40000, PS_OCIC = 0x80000,
				  PS_PRSC = 0x100000, PS_CHANGES = 0x1f0000;
	// Two ports, per-port power switching, power good at once.
	static constexpr uint32_t RH_DESC_A_VALUE = PORTS | 0x100;
	static constexpr uint32_t FM_INTERVAL_RESET = 0x2edf;
	// Time-base ticks per frame (60.75 MHz / 1000) and per reset pulse.
	static constexpr uint64_t TICKS_PER_FRAME = 60750, RESET_TICKS = 10 * TICKS_PER_FRAME;

	Ohci(const char *name, Bus &bus, Clock &clock, Reporter &rep, IrqLine irq);
	~Ohci() override;
	const char *name() const override { return name_; }

	void power_on_reset();
	// Attaches `dev` at root port `port` (1-2) or detaches it (nullptr).
	void plug(unsigned port, UsbDevice *dev);
	UsbDevice *device_at(unsigned port) const { return ports_[port - 1].dev; }
	uint32_t port_status(unsigned port) const { return ports_[port - 1].sc; }
	uint32_t control() const { return control_; }
	uint32_t frame_number() const { return fm_number_; }

protected:
	bool read32(uint32_t offset, uint32_t &value) override;
	bool write32(uint32_t offset, uint32_t value) override;

private:
	struct Port {
		uint32_t sc = 0;
		UsbDevice *dev = nullptr;
		uint64_t reset_event = 0;
	};
	enum class List { control, bulk };

	void reset_controller();
	void write_control(uint32_t v);
	void write_port(unsigned n, uint32_t v);
	void update_port(Port &p);
	void set_status(uint32_t bits);
	void update_irq();
	void arm_frame();
	void frame();
	// Runs a control or bulk list; true when it found work.
	bool run_list(List which);
	// Runs one endpoint's transfer descriptors (at most `packets` packets
	// when not 0); true when it moved anything or retired a descriptor.
	bool run_ed(uint32_t ed, unsigned packets);
	void retire(uint32_t ed, uint32_t td, uint32_t info, unsigned cc);
	UsbDevice *device_by_address(uint8_t address);

	const char *name_;
	Clock &clock_;
	IrqLine irq_;
	UsbDma dma_;
	uint32_t control_ = 0, status_ = 0, int_status_ = 0, int_enable_ = 0, hcca_ = 0,
		 control_head_ = 0, control_current_ = 0, bulk_head_ = 0, bulk_current_ = 0,
		 fm_interval_ = 0, fm_number_ = 0, periodic_start_ = 0, ls_threshold_ = 0,
		 rh_desc_a_ = 0, rh_desc_b_ = 0, rh_status_ = 0;
	// The done queue and its delay-interrupt counter (7: none pending).
	uint32_t done_head_ = 0;
	unsigned done_delay_ = 7;
	std::array<Port, PORTS> ports_{};
	uint64_t frame_event_ = 0;
};

} // namespace sim
