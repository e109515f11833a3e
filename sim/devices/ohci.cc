// The full- and low-speed host controller model: registers, root ports,
// the frame clock, the lists of endpoint descriptors and the done queue.
#include "ohci.h"

#include <algorithm>

namespace sim
{

namespace
{
// Endpoint descriptor: info word bits, head pointer bits.
constexpr uint32_t ED_LOWSPEED = 0x2000, ED_SKIP = 0x4000, ED_ISO = 0x8000;
// These share a word with the head pointer. Descriptors are 16-byte aligned, which leaves the low
// four bits free.
constexpr uint32_t ED_HALTED = 0x1, ED_CARRY = 0x2;
// Transfer descriptor info word.
constexpr uint32_t TD_ROUNDING = 0x00040000;
constexpr unsigned CC_STALL = 4, CC_NO_RESPONSE = 5, CC_UNDERRUN = 9;
constexpr unsigned PID_SETUP = 0, PID_OUT = 1, PID_IN = 2;
// The first two limits end the walk when a guest's list loops back on itself. MAX_PACKET bounds
// the packet buffer in run_ed.
constexpr unsigned MAX_EDS = 256, MAX_TDS = 256, MAX_PACKET = 1023;
// HCCA offsets.
constexpr uint32_t HCCA_FRAME = 0x80, HCCA_DONE = 0x84;

// The buffer of a TD runs from `cbp` to `be`, crossing at most one page
// boundary into be's page.
uint32_t td_bytes(uint32_t cbp, uint32_t be)
{
	// A zero cbp stands for an empty buffer, as in a status stage.
	if (!cbp)
		return 0;
	// be is the address of the last byte, not one past it, hence the + 1.
	if (!((cbp ^ be) & ~0xfffu))
		return be >= cbp ? be - cbp + 1 : 0;
	// With cbp 0x10001ff8 and be 0x10002009 this is 8 bytes in the first page and 10 in the
	// second, 18 in all.
	return (0x1000 - (cbp & 0xfff)) + (be & 0xfff) + 1;
}
// The second page comes from be, so the two pages need not be adjacent. For the buffer 0x10001ff8
// to 0x10002009, offset 8 gives 0x10002000.
uint32_t td_address(uint32_t cbp, uint32_t be, uint32_t offset)
{
	uint32_t a = (cbp & 0xfff) + offset;
	return a < 0x1000 ? (cbp & ~0xfffu) + a : (be & ~0xfffu) + a - 0x1000;
}
} // namespace

Ohci::Ohci(const char *name, Bus &bus, Clock &clock, Reporter &rep, IrqLine irq)
    : name_(name), clock_(clock), irq_(irq), dma_(bus, rep, "ohci")
{
	power_on_reset();
}

Ohci::~Ohci()
{
	// The scheduled callbacks capture this object and its ports, so none may outlive it.
	if (frame_event_)
		clock_.cancel(frame_event_);
	for (auto &p : ports_)
		if (p.reset_event)
			clock_.cancel(p.reset_event);
}

void Ohci::power_on_reset()
{
	reset_controller();
	// Overrides the suspend state that reset_controller has just set; the two kinds of reset
	// differ in this.
	control_ = HCFS_RESET;
	rh_desc_a_ = RH_DESC_A_VALUE;
	rh_desc_b_ = rh_status_ = 0;
	for (auto &p : ports_) {
		if (p.reset_event)
			clock_.cancel(p.reset_event);
		p.reset_event = 0;
		p.sc = 0;
		if (p.dev)
			p.dev->bus_reset();
		update_port(p);
	}
	int_status_ = 0;
	update_irq();
}

void Ohci::reset_controller()
{
	if (frame_event_)
		clock_.cancel(frame_event_);
	frame_event_ = 0;
	// A software reset leaves the controller suspended; the root hub keeps
	// its ports.
	control_ = HCFS_SUSPEND;
	status_ = int_status_ = int_enable_ = hcca_ = 0;
	control_head_ = control_current_ = bulk_head_ = bulk_current_ = 0;
	fm_interval_ = FM_INTERVAL_RESET;
	fm_number_ = periodic_start_ = 0;
	ls_threshold_ = 0x628;
	done_head_ = 0;
	done_delay_ = 7;
	update_irq();
}

// Ports count from 1, and the number is not checked. The device is borrowed: it must outlive its
// time in the port and is not deleted here.
void Ohci::plug(unsigned port, UsbDevice *dev)
{
	Port &p = ports_[port - 1];
	if (p.dev == dev)
		return;
	p.dev = dev;
	if (dev)
		dev->bus_reset();
	update_port(p);
}

// Derives the connection bits from the attached device and the port's power. A port losing power
// therefore looks unplugged, and drops its enable, suspend and reset bits. Call it after any
// change to either input.
void Ohci::update_port(Port &p)
{
	// Bit 9 of descriptor A means power is not switched, so the port counts as powered whatever
	// PS_PPS says.
	bool powered = (rh_desc_a_ & 0x200) || (p.sc & PS_PPS);
	bool was = p.sc & PS_CCS;
	bool now = p.dev && powered;
	p.sc &= ~(PS_CCS | PS_LSDA);
	if (now) {
		p.sc |= PS_CCS;
		if (p.dev->speed() == UsbDevice::Speed::low)
			p.sc |= PS_LSDA;
	} else {
		p.sc &= ~(PS_PES | PS_PSS | PS_PRS);
	}
	if (was != now) {
		p.sc |= PS_CSC;
		// Either a connect or a disconnect wakes a suspended controller, provided remote wakeup is
		// enabled.
		if ((control_ & CTL_HCFS) == HCFS_SUSPEND && (control_ & CTL_RWE))
			int_status_ |= INT_RD;
	}
	// Any change bit still set raises the interrupt status again, so a driver must clear the
	// port's bits before the status bit.
	if (p.sc & PS_CHANGES)
		int_status_ |= INT_RHSC;
	update_irq();
}

void Ohci::set_status(uint32_t bits)
{
	int_status_ |= bits;
	update_irq();
}

// The line is a level recomputed from status and enable, so each change to either must be followed
// by this call.
void Ohci::update_irq()
{
	irq_.set((int_enable_ & INT_MIE) && (int_status_ & int_enable_ & 0x7f));
}

bool Ohci::read32(uint32_t offset, uint32_t &value)
{
	switch (offset) {
	case REVISION:
		value = 0x10;
		break;
	case CONTROL:
		value = control_;
		break;
	case COMMAND_STATUS:
		value = status_;
		break;
	case INT_STATUS:
		value = int_status_;
		break;
	case INT_ENABLE:
	case INT_DISABLE:
		value = int_enable_;
		break;
	case HCCA:
		value = hcca_;
		break;
	case CONTROL_HEAD:
		value = control_head_;
		break;
	case CONTROL_CURRENT:
		value = control_current_;
		break;
	case BULK_HEAD:
		value = bulk_head_;
		break;
	case BULK_CURRENT:
		value = bulk_current_;
		break;
	case DONE_HEAD:
		value = done_head_;
		break;
	case FM_INTERVAL:
		value = fm_interval_;
		break;
	case FM_REMAINING:
		// The remaining time is not counted down: it reads as the full interval, 0x2edf after a
		// reset.
		value = (fm_interval_ & 0x80000000) | (fm_interval_ & 0x3fff);
		break;
	case FM_NUMBER:
		value = fm_number_ & 0xffff;
		break;
	case PERIODIC_START:
		value = periodic_start_;
		break;
	case LS_THRESHOLD:
		value = ls_threshold_;
		break;
	case RH_DESC_A:
		value = rh_desc_a_;
		break;
	case RH_DESC_B:
		value = rh_desc_b_;
		break;
	case RH_STATUS:
		value = rh_status_;
		break;
	default:
		// Offset 0x58 is index 1, the second port.
		if (offset >= RH_PORT && offset < RH_PORT + 4 * PORTS)
			value = ports_[(offset - RH_PORT) / 4].sc;
		else
			value = 0;
	}
	return true;
}

bool Ohci::write32(uint32_t offset, uint32_t value)
{
	switch (offset) {
	case CONTROL:
		write_control(value);
		break;
	case COMMAND_STATUS:
		// The reset swallows the write: other bits in the same value are ignored.
		if (value & CS_HCR) {
			reset_controller();
			break;
		}
		status_ |= value & (CS_CLF | CS_BLF | CS_OCR);
		// Nothing holds the controller: an ownership request changes nothing.
		status_ &= ~CS_OCR;
		break;
	case INT_STATUS:
		// Writing a 1 clears that status bit.
		int_status_ &= ~value;
		update_irq();
		break;
	case INT_ENABLE:
		int_enable_ |= value & (0x7f | INT_OC | INT_MIE);
		update_irq();
		break;
	case INT_DISABLE:
		int_enable_ &= ~value;
		update_irq();
		break;
	case HCCA:
		hcca_ = value & ~0xffu;
		break;
	case CONTROL_HEAD:
		control_head_ = value & ~0xfu;
		break;
	case CONTROL_CURRENT:
		control_current_ = value & ~0xfu;
		break;
	case BULK_HEAD:
		bulk_head_ = value & ~0xfu;
		break;
	case BULK_CURRENT:
		bulk_current_ = value & ~0xfu;
		break;
	case FM_INTERVAL:
		fm_interval_ = value & 0xffff3fff;
		break;
	case FM_NUMBER:
		break;
	case PERIODIC_START:
		periodic_start_ = value & 0x3fff;
		break;
	case LS_THRESHOLD:
		ls_threshold_ = value & 0xfff;
		break;
	case RH_DESC_A:
		// The number of ports and the power-on time are fixed.
		rh_desc_a_ = (RH_DESC_A_VALUE & 0xff0000ff) | (value & 0x1f00);
		// Changing the power switching mode can connect or disconnect a device at once.
		for (auto &p : ports_)
			update_port(p);
		break;
	case RH_DESC_B:
		rh_desc_b_ = value;
		break;
	case RH_STATUS: {
		if (value & 0x8000)
			rh_status_ |= 0x8000;
		if (value & 0x80000000)
			rh_status_ &= ~0x8000u;
		if (value & 0x20000)
			rh_status_ &= ~0x20000u;
		// Global power reaches the ports whose power is not switched alone.
		bool on = value & 0x10000, off = value & 0x1;
		if (on || off) {
			for (unsigned n = 0; n < PORTS; n++) {
				// Bit 17 of descriptor B belongs to the first port and bit 18 to the second. It
				// counts only in per-port switching mode.
				bool own = (rh_desc_a_ & 0x100) && (rh_desc_b_ & (1u << (17 + n)));
				if (own)
					continue;
				// When both bits are written, switching on wins.
				if (on)
					ports_[n].sc |= PS_PPS;
				else
					ports_[n].sc &= ~PS_PPS;
				update_port(ports_[n]);
			}
		}
		break;
	}
	default:
		if (offset >= RH_PORT && offset < RH_PORT + 4 * PORTS)
			write_port((offset - RH_PORT) / 4, value);
	}
	return true;
}

void Ohci::write_control(uint32_t v)
{
	uint32_t old = control_;
	control_ = v & 0x7ff;
	uint32_t state = control_ & CTL_HCFS;
	// Only the change into reset signals the bus; writing the same state again does not reset the
	// devices twice.
	if (state == HCFS_RESET && (old & CTL_HCFS) != HCFS_RESET) {
		// Reset signalling on the bus: every device sees it.
		for (auto &p : ports_) {
			p.sc &= ~(PS_PES | PS_PSS);
			if (p.dev && (p.sc & PS_CCS))
				p.dev->bus_reset();
		}
	}
	// arm_frame does nothing when a frame is already scheduled, so rewriting this register does
	// not shift the frame clock.
	if (state == HCFS_OPERATIONAL)
		arm_frame();
	else if (frame_event_) {
		clock_.cancel(frame_event_);
		frame_event_ = 0;
	}
}

void Ohci::write_port(unsigned n, uint32_t v)
{
	Port &p = ports_[n];
	// Acknowledged bits go first, or update_port would raise the hub interrupt for them again.
	p.sc &= ~(v & PS_CHANGES);
	// This bit reads as low speed attached but, when written, switches the port's power off.
	if (v & PS_LSDA)
		p.sc &= ~PS_PPS;
	if (v & PS_PPS)
		p.sc |= PS_PPS;
	update_port(p);
	// The remaining commands need a connected device, and update_port has just settled whether
	// there is one.
	if (!(p.sc & PS_CCS))
		return;
	// Writing the connect bit disables the port; it does not touch the connection.
	if (v & PS_CCS)
		p.sc &= ~(PS_PES | PS_PSS);
	if ((v & PS_PES) && !(p.sc & PS_PRS))
		p.sc |= PS_PES;
	if ((v & PS_PSS) && (p.sc & PS_PES))
		p.sc |= PS_PSS;
	if ((v & PS_POCI) && (p.sc & PS_PSS)) {
		p.sc = (p.sc & ~PS_PSS) | PS_PSSC;
		set_status(INT_RHSC);
	}
	if ((v & PS_PRS) && !(p.sc & PS_PRS)) {
		p.sc = (p.sc & ~(PS_PES | PS_PSS)) | PS_PRS;
		if (p.dev)
			p.dev->bus_reset();
		// The callback may keep a reference to p because ports_ is a fixed array inside this
		// object, whose destructor cancels the event.
		p.reset_event = clock_.schedule(RESET_TICKS, [this, &p] {
			p.reset_event = 0;
			// A disconnect or power loss during the pulse makes update_port clear PS_PRS, and the
			// port must then not be enabled.
			if (!(p.sc & PS_PRS))
				return;
			p.sc &= ~PS_PRS;
			if (p.sc & PS_CCS)
				p.sc |= PS_PES | PS_PRSC;
			set_status(INT_RHSC);
		});
	}
	update_irq();
}

void Ohci::arm_frame()
{
	if (frame_event_)
		return;
	frame_event_ = clock_.schedule(TICKS_PER_FRAME, [this] {
		// Must be cleared before frame() runs: arm_frame returns early while it is set, and the
		// clock would stop after one frame.
		frame_event_ = 0;
		frame();
	});
}

void Ohci::frame()
{
	if ((control_ & CTL_HCFS) != HCFS_OPERATIONAL)
		return;
	uint32_t before = fm_number_;
	fm_number_ = (fm_number_ + 1) & 0xffff;
	if (hcca_)
		dma_.wr_le(hcca_ + HCCA_FRAME, fm_number_);
	uint32_t bits = INT_SF;
	// Bit 15 flips at 0x7fff to 0x8000 and again at 0xffff to 0.
	if ((before ^ fm_number_) & 0x8000)
		bits |= INT_FNO;
	if ((control_ & CTL_PLE) && hcca_) {
		// The table has 32 entries, so frame 33 starts from entry 1. Several entries may lead into
		// the same chain.
		uint32_t ed = dma_.rd_le(hcca_ + 4 * (fm_number_ & 31), 0) & ~0xfu;
		for (unsigned i = 0; ed && i < MAX_EDS; i++) {
			if (!(dma_.rd_le(ed, 0) & ED_ISO))
				run_ed(ed, 1);
			ed = dma_.rd_le(ed + 12, 0) & ~0xfu;
		}
	}
	if (control_ & CTL_CLE)
		run_list(List::control);
	if (control_ & CTL_BLE)
		run_list(List::bulk);
	// The done queue goes out once its delay has run down.
	if (done_delay_ == 0 && done_head_ && !(int_status_ & INT_WDH) && hcca_) {
		dma_.wr_le(hcca_ + HCCA_DONE, done_head_);
		done_head_ = 0;
		done_delay_ = 7;
		bits |= INT_WDH;
	} else if (done_delay_ != 7 && done_delay_ > 0) {
		// The zero test above comes before this countdown, so a delay of 2 delivers the queue two
		// frames after the one that retired the descriptor, and a delay of 0 in the same frame. At
		// 7 the counter stands still.
		done_delay_--;
	}
	set_status(bits);
	arm_frame();
}

bool Ohci::run_list(List which)
{
	uint32_t filled = which == List::control ? CS_CLF : CS_BLF;
	uint32_t head = which == List::control ? control_head_ : bulk_head_;
	uint32_t &current = which == List::control ? control_current_ : bulk_current_;
	if (!(status_ & filled))
		return false;
	// Cleared first and set again below only if some endpoint had work. The frame after the last
	// transfer therefore finds nothing and leaves the list stopped.
	status_ &= ~filled;
	bool work = false;
	uint32_t ed = head;
	for (unsigned i = 0; ed && i < MAX_EDS; i++) {
		current = ed;
		uint32_t info = dma_.rd_le(ed, 0), head_p = dma_.rd_le(ed + 8, 0),
			 tail = dma_.rd_le(ed + 4, 0);
		// Head equal to tail means an empty queue; the low bits are flags and are masked off
		// before comparing.
		if (!(info & ED_SKIP) && !(head_p & ED_HALTED) &&
		    (head_p & ~0xfu) != (tail & ~0xfu)) {
			work = true;
			run_ed(ed, 0);
		}
		ed = dma_.rd_le(ed + 12, 0) & ~0xfu;
	}
	current = 0;
	if (work)
		status_ |= filled;
	return work;
}

// A port that is disabled, suspended or in reset hides its device. If two devices share an
// address, the lower port answers.
UsbDevice *Ohci::device_by_address(uint8_t address)
{
	for (auto &p : ports_) {
		uint32_t need = PS_CCS | PS_PES;
		if ((p.sc & (need | PS_PSS | PS_PRS)) == need && p.dev &&
		    p.dev->address() == address)
			return p.dev;
	}
	return nullptr;
}

void Ohci::retire(uint32_t ed, uint32_t td, uint32_t info, unsigned cc)
{
	info = (info & 0x0fffffffu) | (uint32_t(cc) << 28);
	dma_.wr_le(td, info);
	uint32_t head_p = dma_.rd_le(ed + 8, 0);
	// Read before the next pointer is reused as the done queue link below.
	uint32_t next = dma_.rd_le(td + 8, 0) & ~0xfu;
	// The head moves past this descriptor even on an error; the halt bit then keeps the endpoint
	// from running the following one.
	dma_.wr_le(ed + 8, next | (head_p & ED_CARRY) | (cc ? ED_HALTED : 0));
	dma_.wr_le(td + 8, done_head_);
	done_head_ = td;
	unsigned delay = (info >> 21) & 7;
	// The shortest delay on the queue wins: retiring with 7, 7 and 0 leaves 0.
	if (delay < done_delay_)
		done_delay_ = delay;
}

bool Ohci::run_ed(uint32_t ed, unsigned packets)
{
	bool moved = false;
	unsigned sent = 0;
	for (unsigned n = 0; n < MAX_TDS; n++) {
		// Fetched again on each pass because retire has moved the head.
		uint32_t info_ed = dma_.rd_le(ed, 0), head_p = dma_.rd_le(ed + 8, 0),
			 tail = dma_.rd_le(ed + 4, 0) & ~0xfu;
		if ((info_ed & ED_SKIP) || (head_p & ED_HALTED))
			return moved;
		uint32_t td = head_p & ~0xfu;
		if (!td || td == tail)
			return moved;
		uint32_t info = dma_.rd_le(td, 0), cbp = dma_.rd_le(td + 4, 0),
			 be = dma_.rd_le(td + 12, 0);
		unsigned dir = (info_ed >> 11) & 3;
		// Directions 0 and 3 leave the choice to the transfer descriptor, as control endpoints
		// need.
		unsigned pid = dir == 1 ? PID_OUT : dir == 2 ? PID_IN : (info >> 19) & 3;
		uint32_t maxp = std::min<uint32_t>((info_ed >> 16) & 0x7ff, MAX_PACKET);
		uint8_t ep = uint8_t((info_ed >> 7) & 0xf);
		// The descriptor's own toggle is used when bit 25 says it holds one; otherwise the
		// endpoint's carry continues from the previous descriptor.
		bool toggle = (info & 0x02000000) ? (info >> 24) & 1 : (head_p & ED_CARRY) != 0;
		UsbDevice *dev = device_by_address(uint8_t(info_ed & 0x7f));
		if (dev && bool(info_ed & ED_LOWSPEED) != (dev->speed() == UsbDevice::Speed::low))
			dev = nullptr;
		if (!dev) {
			retire(ed, td, info, CC_NO_RESPONSE);
			return true;
		}
		uint32_t total = td_bytes(cbp, be), offset = 0;
		// -1 means not finished, as after a NAK or a spent packet budget; 0 and above are
		// condition codes.
		int cc = -1;
		for (;;) {
			if (packets && sent >= packets)
				break;
			uint32_t len =
			    pid == PID_SETUP ? std::min(total, 8u) : std::min(total - offset, maxp);
			uint8_t buf[MAX_PACKET + 1];
			uint32_t got = len;
			UsbDevice::Handshake h;
			if (pid == PID_IN) {
				h = dev->in(ep, buf, len, got);
				if (h == UsbDevice::Handshake::ack)
					for (uint32_t i = 0; i < got;) {
						uint32_t a = td_address(cbp, be, offset + i);
						// A packet may straddle the page boundary, so it is copied in pieces that
						// each stay within one page.
						uint32_t piece =
						    std::min(got - i, 0x1000 - (a & 0xfff));
						dma_.write(a, buf + i, piece);
						i += piece;
					}
			} else {
				for (uint32_t i = 0; i < len;) {
					uint32_t a = td_address(cbp, be, offset + i);
					uint32_t piece = std::min(len - i, 0x1000 - (a & 0xfff));
					dma_.read(a, buf + i, piece);
					i += piece;
				}
				h = pid == PID_SETUP ? dev->setup(buf) : dev->out(ep, buf, len);
			}
			// The descriptor stays at the head and is tried again when its list next runs.
			if (h == UsbDevice::Handshake::nak)
				break;
			if (h == UsbDevice::Handshake::stall) {
				cc = CC_STALL;
				break;
			}
			// An empty packet counts as well: with a total of 0, one packet goes out and the
			// descriptor completes.
			moved = true;
			sent++;
			toggle = !toggle;
			offset += got;
			if (pid == PID_IN && got < len) {
				cc = offset < total && !(info & TD_ROUNDING) ? CC_UNDERRUN : 0;
				break;
			}
			if (offset >= total) {
				cc = 0;
				break;
			}
		}
		// The descriptor carries its toggle and position from here on.
		info = (info & ~0x03000000u) | 0x02000000u | (toggle ? 0x01000000u : 0);
		uint32_t left = total - offset;
		// Zero tells the driver that the whole buffer moved; otherwise it is the address of the
		// next byte, where a later pass resumes.
		dma_.wr_le(td + 4, left ? td_address(cbp, be, offset) : 0);
		if (cc < 0) {
			dma_.wr_le(td, info);
			return moved;
		}
		// The carry has to be stored before retire, which copies it from the head pointer into the
		// new one.
		dma_.wr_le(ed + 8, (dma_.rd_le(ed + 8, 0) & ~ED_CARRY) | (toggle ? ED_CARRY : 0));
		retire(ed, td, info, unsigned(cc));
		moved = true;
		if (cc)
			return moved;
		if (packets && sent >= packets)
			return moved;
	}
	return moved;
}

} // namespace sim
