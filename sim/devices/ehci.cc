// The high-speed host controller model: registers, root ports, the
// microframe clock and the asynchronous schedule walk.
#include "ehci.h"

#include <algorithm>
#include <cmath>

namespace sim
{

namespace
{
// Models the controller as register state plus two clock events. Register writes take effect at
// once; a running controller with the periodic schedule or a doorbell arms a microframe event, and
// one with the asynchronous schedule arms a repeated pass. Both schedules hand queue heads to
// run_qh, which moves packets between memory and the devices and keeps transfer progress in
// memory, not in this object. Status bits reach the interrupt line through update_irq, and
// update_port_lines must follow a change of owner, power or device to route the device.
constexpr uint32_t LINK_T = 0x1, LINK_TYPE = 0x6, LINK_QH = 0x2;
// qTD token
constexpr uint32_t TOK_PING = 0x1, TOK_XACT = 0x08, TOK_BABBLE = 0x10, TOK_HALTED = 0x40,
		   TOK_ACTIVE = 0x80, TOK_IOC = 0x8000, TOK_TOGGLE = 0x80000000;
constexpr unsigned PID_IN = 1, PID_SETUP = 2; // OUT is 0
// QH endpoint characteristics
constexpr uint32_t QH_DTC = 0x4000;
// Bounds on one walk and on one queue head, so that lists linked in a circle cannot hold the
// simulation.
constexpr unsigned MAX_RING = 256, MAX_QTDS_PER_QH = 64;
} // namespace

Ehci::Ehci(Bus &bus, Clock &clock, Reporter &rep, IrqLine irq)
    : clock_(clock), rep_(rep), irq_(irq), dma_(bus, rep, "ehci")
{
	power_on_reset();
}

Ehci::~Ehci()
{
	// The scheduled callbacks capture this, so neither event may outlive the object.
	if (uframe_event_)
		clock_.cancel(uframe_event_);
	if (async_event_)
		clock_.cancel(async_event_);
}

void Ehci::power_on_reset()
{
	vanished_ = false;
	chip_word_ = 0;
	reset_controller();
}

void Ehci::reset_controller()
{
	if (uframe_event_)
		clock_.cancel(uframe_event_);
	uframe_event_ = 0;
	if (async_event_)
		clock_.cancel(async_event_);
	async_event_ = 0;
	cmd_ = 0x00080000; // interrupt threshold 8 microframes
	sts_ = STS_HALTED;
	intr_ = frindex_base_ = ctrlds_ = periodic_ = async_ = configflag_ = 0;
	doorbell_ = false;
	for (auto &p : ports_) {
		// Ports power up off and owned by the companions until CONFIGFLAG.
		p.sc = PS_OWNER;
		// A device on a companion is left alone, as this controller does not own it.
		if (p.dev && !p.on_companion)
			p.dev->bus_reset();
		// configflag_ is already 0, so an attached device goes to its companion here, if there is
		// one.
		update_port_lines(p);
	}
	update_irq();
}

unsigned Ehci::free_port() const
{
	for (unsigned i = 0; i < PORTS; i++)
		if (!ports_[i].dev)
			return i + 1;
	return 0;
}

void Ehci::update_port_lines(Port &p)
{
	bool was = p.sc & PS_CONNECT;
	bool here = p.dev && configflag_ && !(p.sc & PS_OWNER);
	unsigned n = unsigned(&p - ports_.data());
	// Each companion serves two neighbouring ports: index 3 is port 2 of companion 1.
	if (Ohci *c = companions_[n / 2]) {
		UsbDevice *there = here ? nullptr : p.dev;
		if (there || p.on_companion)
			c->plug(n % 2 + 1, there);
		p.on_companion = there != nullptr;
	}
	// Routing ignores port power, but a connection shows only on a powered port.
	bool now = here && (p.sc & PS_POWER);
	p.sc &= ~(PS_CONNECT | PS_LINE_K);
	if (now)
		p.sc |= PS_CONNECT;
	// Without a connection the port cannot stay enabled, suspended or resuming.
	if (!now)
		p.sc &= ~(PS_PE | PS_SUSPEND | PS_FPR);
	if (now && !(p.sc & PS_PE) && !(p.sc & PS_RESET) && p.dev->speed() == UsbDevice::Speed::low)
		p.sc |= PS_LINE_K;
	if (was != now) {
		p.sc |= PS_CSC;
		set_status(STS_PCD);
	}
}

void Ehci::plug(unsigned port, UsbDevice *dev)
{
	// Ports count from 1 here, so the 0 that free_port returns when all are taken must not be
	// passed in.
	Port &p = ports_[port - 1];
	if (p.on_companion && companions_[(port - 1) / 2]) {
		// The old device leaves first, so the companion sees a removal even when another device
		// replaces it.
		companions_[(port - 1) / 2]->plug((port - 1) % 2 + 1, nullptr);
		p.on_companion = false;
	}
	p.dev = dev;
	if (dev)
		dev->bus_reset();
	update_port_lines(p);
}

void Ehci::over_current(unsigned port, bool on)
{
	Port &p = ports_[port - 1];
	if (bool(p.sc & PS_OCA) == on)
		return;
	p.sc = (p.sc & ~PS_OCA) | (on ? PS_OCA | PS_OCC : PS_OCC);
	if (on)
		p.sc &= ~(PS_PE | PS_POWER);
	update_port_lines(p);
	set_status(STS_PCD);
}

void Ehci::fault(Fault f)
{
	if (f == Fault::vanish) {
		vanished_ = true;
		// The line drops as the block goes; one last edge lets the
		// driver look and find it gone.
		irq_.pulse();
		return;
	}
	// Taken before STS_HALTED is set, because frindex() returns the stored base once halted.
	frindex_base_ = frindex();
	cmd_ &= ~CMD_RUN;
	sts_ |= STS_HSE | STS_HALTED;
	sts_ &= ~(STS_ASS | STS_PSS);
	update_irq();
}

uint32_t Ehci::frindex() const
{
	if (sts_ & STS_HALTED)
		return frindex_base_;
	// The index is worked out from elapsed time, so it advances without any event being scheduled.
	uint64_t uframes = uint64_t(double(clock_.now() - run_since_) / TICKS_PER_UFRAME);
	return uint32_t(frindex_base_ + uframes) & 0x3fff;
}

void Ehci::set_status(uint32_t bits)
{
	sts_ |= bits;
	update_irq();
}

void Ehci::update_irq()
{
	// Only the low six status bits can interrupt; the halted and schedule bits above them are
	// plain state.
	irq_.set(!vanished_ && (sts_ & intr_ & 0x3f));
}

bool Ehci::read32(uint32_t offset, uint32_t &value)
{
	if (vanished_) {
		// All ones is what a bus read of absent hardware gives.
		value = 0xffffffff;
		return true;
	}
	switch (offset) {
	case 0x00:
		value = CAP_WORD;
		break;
	case 0x04:
		value = HCSPARAMS_VALUE;
		break;
	case 0x08:
		value = HCCPARAMS_VALUE;
		break;
	case USBCMD:
		value = cmd_;
		break;
	case USBSTS:
		value = sts_;
		break;
	case USBINTR:
		value = intr_;
		break;
	case FRINDEX:
		value = frindex();
		break;
	case CTRLDSSEGMENT:
		value = ctrlds_;
		break;
	case PERIODICLISTBASE:
		value = periodic_;
		break;
	case ASYNCLISTADDR:
		value = async_;
		break;
	case CONFIGFLAG:
		value = configflag_;
		break;
	case CHIP_WORD:
		value = chip_word_;
		break;
	default:
		if (offset >= PORTSC && offset < PORTSC + 4 * PORTS)
			value = ports_[(offset - PORTSC) / 4].sc;
		else
			value = 0;
	}
	return true;
}

bool Ehci::write32(uint32_t offset, uint32_t value)
{
	if (vanished_)
		return true;
	switch (offset) {
	case USBCMD:
		write_cmd(value);
		break;
	case USBSTS:
		// Writing 1 clears a status bit, and the line drops if no enabled one is left.
		sts_ &= ~(value & 0x3f);
		update_irq();
		break;
	case USBINTR:
		intr_ = value & 0x3f;
		update_irq();
		break;
	case FRINDEX:
		if (sts_ & STS_HALTED)
			frindex_base_ = value & 0x3fff;
		break;
	case CTRLDSSEGMENT:
		ctrlds_ = value;
		break;
	case PERIODICLISTBASE:
		periodic_ = value & ~0xfffu;
		break;
	case ASYNCLISTADDR:
		async_ = value & ~0x1fu;
		break;
	case CONFIGFLAG:
		configflag_ = value & 1;
		for (auto &p : ports_) {
			// Setting the flag claims every port for this controller; clearing it gives them back
			// to the companions.
			p.sc = configflag_ ? p.sc & ~PS_OWNER : p.sc | PS_OWNER;
			update_port_lines(p);
		}
		break;
	case CHIP_WORD:
		chip_word_ = value;
		break;
	default:
		if (offset >= PORTSC && offset < PORTSC + 4 * PORTS)
			write_portsc((offset - PORTSC) / 4, value);
	}
	return true;
}

void Ehci::write_cmd(uint32_t v)
{
	if (v & CMD_RESET) {
		reset_controller();
		return;
	}
	bool was_running = !(sts_ & STS_HALTED);
	bool run = v & CMD_RUN;
	if (run && !was_running && !(sts_ & STS_HSE)) {
		// frindex() adds the time since this moment to the stored base, so a restart continues
		// from where the index stopped.
		run_since_ = clock_.now();
		sts_ &= ~STS_HALTED;
	} else if (!run && was_running) {
		frindex_base_ = frindex();
		sts_ |= STS_HALTED;
	}
	cmd_ = v & ~CMD_RESET;
	bool running = !(sts_ & STS_HALTED);
	// The schedule status bits follow the enable bits at once, so a driver polling for them never
	// waits.
	sts_ = (sts_ & ~(STS_ASS | STS_PSS)) | (running && (v & CMD_ASE) ? STS_ASS : 0) |
	       (running && (v & CMD_PSE) ? STS_PSS : 0);
	if ((v & CMD_IAAD) && running)
		doorbell_ = true;
	update_irq();
	arm_microframe();
	arm_async();
}

void Ehci::write_portsc(unsigned n, uint32_t v)
{
	Port &p = ports_[n];
	uint32_t old = p.sc;
	p.sc &= ~(v & PS_CHANGES);
	// Power, owner and (for a disabled port) nothing else is writable
	// while the port has no power.
	p.sc = (p.sc & ~PS_POWER) | (v & PS_POWER);
	if ((old ^ v) & PS_OWNER) {
		p.sc = (p.sc & ~(PS_OWNER | PS_PE)) | (v & PS_OWNER);
	}
	// Writing 1 does not enable a port; only the end of a reset does.
	if (!(v & PS_PE))
		p.sc &= ~PS_PE;
	if (p.sc & PS_CONNECT) {
		if ((v & PS_RESET) && !(old & PS_RESET)) {
			p.sc = (p.sc & ~(PS_PE | PS_SUSPEND)) | PS_RESET;
			if (p.dev)
				p.dev->bus_reset();
		} else if (!(v & PS_RESET) && (old & PS_RESET)) {
			p.sc &= ~PS_RESET;
			// Other speeds stay disabled after the reset, which tells the driver to pass the port
			// to the companion.
			if (p.dev && p.dev->speed() == UsbDevice::Speed::high)
				p.sc |= PS_PE;
		}
		if ((v & PS_SUSPEND) && (p.sc & PS_PE))
			p.sc |= PS_SUSPEND;
		// Resume lasts while the driver holds this bit; writing 0 afterwards ends the suspend as
		// well.
		if (v & PS_FPR)
			p.sc |= PS_FPR;
		else if (old & PS_FPR)
			p.sc &= ~(PS_FPR | PS_SUSPEND);
	} else {
		p.sc &= ~PS_RESET;
	}
	update_port_lines(p);
}

void Ehci::arm_microframe()
{
	bool want = !(sts_ & STS_HALTED) && ((cmd_ & CMD_PSE) || doorbell_);
	if (!want || uframe_event_)
		return;
	// Rounded up so that at least one whole microframe has passed and the index has moved on.
	uint64_t next = uint64_t(std::ceil(TICKS_PER_UFRAME));
	uframe_event_ = clock_.schedule(next, [this] {
		// Cleared first, or arm_microframe would take the event for pending and not schedule the
		// next.
		uframe_event_ = 0;
		microframe();
	});
}

void Ehci::microframe()
{
	if (vanished_ || (sts_ & STS_HALTED))
		return;
	if (cmd_ & CMD_PSE)
		walk_periodic();
	// The asynchronous passes keep no queue head from one to the next, so
	// a doorbell rung before this microframe is answered at its end.
	if (doorbell_) {
		doorbell_ = false;
		cmd_ &= ~CMD_IAAD;
		set_status(STS_IAA);
	}
	arm_microframe();
}

void Ehci::arm_async()
{
	if ((sts_ & STS_HALTED) || !(cmd_ & CMD_ASE) || async_event_)
		return;
	async_event_ = clock_.schedule(TICKS_ASYNC_SLEEP, [this] {
		async_event_ = 0;
		if (vanished_ || (sts_ & STS_HALTED) || !(cmd_ & CMD_ASE))
			return;
		walk_async();
		arm_async();
	});
}

UsbDevice *Ehci::device_by_address(uint8_t address)
{
	for (auto &p : ports_) {
		uint32_t need = PS_CONNECT | PS_PE;
		// The mask also holds bits that must be 0, so a suspended, resetting or companion-owned
		// port does not answer.
		if ((p.sc & (need | PS_SUSPEND | PS_OWNER | PS_RESET)) == need && p.dev &&
		    p.dev->address() == address)
			return p.dev;
	}
	return nullptr;
}

void Ehci::walk_async()
{
	uint32_t qh = async_;
	for (unsigned i = 0; i < MAX_RING; i++) {
		run_qh(qh);
		uint32_t link = dma_.rd_le(qh, LINK_T);
		if ((link & LINK_T) || (link & LINK_TYPE) != LINK_QH)
			return;
		qh = link & ~0x1fu;
		// Back at the starting head: one pass visits the ring once.
		if (qh == async_)
			return;
	}
}

void Ehci::walk_periodic()
{
	uint32_t index = frindex();
	// Index 8197 is frame 1024, which wraps to list entry 0, and microframe 5.
	uint32_t frame = (index >> 3) & 1023, uf = index & 7;
	uint32_t link = dma_.rd_le(periodic_ + 4 * frame, LINK_T);
	for (unsigned i = 0; i < MAX_RING; i++) {
		if ((link & LINK_T) || (link & LINK_TYPE) != LINK_QH)
			return;
		uint32_t qh = link & ~0x1fu;
		// The low byte of this word is a mask of microframes; microframe 5 tests 0x20. One packet
		// is allowed per visit.
		if (dma_.rd_le(qh + 8, LINK_T) & (1u << uf))
			run_qh(qh, 1);
		link = dma_.rd_le(qh, LINK_T);
	}
}

bool Ehci::check_aligned(uint32_t pa)
{
	if (pa & 31) {
		// This only reports; run_qh ignores the result and carries on with the transfer.
		rep_.once("ehci-align",
			  strprintf("ehci: transfer buffer 0x%08x not 32-byte aligned", pa));
		return false;
	}
	return true;
}

// Runs the overlay of one queue head until its queue is empty, halted or
// waiting for a device that NAKs. Words: 0 link, 1 characteristics,
// 2 capabilities, 3 current qTD, 4-11 the overlay (next, alternate next,
// token, five buffer pointers).
bool Ehci::run_qh(uint32_t qh, unsigned packets)
{
	bool moved = false;
	unsigned sent = 0;
	uint32_t chars = dma_.rd_le(qh + 4, LINK_T);
	// Fetching a qTD and executing it take a turn each, so one call completes at most 32 of them.
	for (unsigned n = 0; n < MAX_QTDS_PER_QH; n++) {
		uint32_t tok = dma_.rd_le(qh + 24, LINK_T);
		if (tok & TOK_HALTED)
			return moved;
		if (!(tok & TOK_ACTIVE)) {
			// Advance to the next qTD, if any.
			uint32_t next = dma_.rd_le(qh + 16, LINK_T);
			if (next & LINK_T)
				return moved;
			next &= ~0x1fu;
			uint32_t qtd_tok = dma_.rd_le(next + 8, LINK_T);
			// An inactive qTD ends the queue for now; a later pass looks at it again.
			if (!(qtd_tok & TOK_ACTIVE))
				return moved;
			dma_.wr_le(qh + 12, next);
			for (unsigned w = 0; w < 8; w++) {
				uint32_t v = dma_.rd_le(next + 4 * w, LINK_T);
				// Unless the characteristics leave the toggle to the qTD, it carries over from the
				// previous transfer.
				if (w == 2 && !(chars & QH_DTC))
					v = (v & ~TOK_TOGGLE) | (tok & TOK_TOGGLE);
				dma_.wr_le(qh + 16 + 4 * w, v);
			}
			uint32_t total = (qtd_tok >> 16) & 0x7fff;
			if (total)
				check_aligned(dma_.rd_le(next + 12, LINK_T));
			continue;
		}
		// Execute the active overlay.
		uint32_t cur = dma_.rd_le(qh + 12, LINK_T);
		unsigned pid = (tok >> 8) & 3;
		uint32_t total = (tok >> 16) & 0x7fff;
		uint32_t maxp = (chars >> 16) & 0x7ff;
		uint8_t ep = uint8_t((chars >> 8) & 0xf);
		UsbDevice *dev = device_by_address(uint8_t(chars & 0x7f));
		bool done = false, short_packet = false, stalled = false, nak = false;
		bool error = false;
		if (packets && sent >= packets)
			return moved;
		if (!dev) {
			error = true;
		} else {
			for (;;) {
				if (packets && sent >= packets)
					break;
				uint32_t page = (tok >> 12) & 7;
				uint32_t b0 = dma_.rd_le(qh + 28, LINK_T);
				// The page field picks the pointer, but the offset comes from pointer 0 alone.
				uint32_t addr = (dma_.rd_le(qh + 28 + 4 * page, LINK_T) & ~0xfffu) |
						(b0 & 0xfff);
				uint32_t n = std::min(total, pid == PID_SETUP ? 8u : maxp);
				uint8_t buf[1024];
				UsbDevice::Handshake h;
				// Only in() reports a length of its own; the other packets count as sent whole.
				uint32_t got = n;
				// A packet may cross into the next page.
				uint32_t first = std::min(n, 4096 - (addr & 0xfff));
				uint32_t addr2 =
				    page < 4
					? dma_.rd_le(qh + 28 + 4 * (page + 1), LINK_T) & ~0xfffu
					: 0;
				if (pid == PID_IN) {
					h = dev->in(ep, buf, n, got);
					if (h == UsbDevice::Handshake::ack) {
						uint32_t f = std::min(got, first);
						dma_.write(addr, buf, f);
						dma_.write(addr2, buf + f, got - f);
					}
				} else {
					dma_.read(addr, buf, first);
					dma_.read(addr2, buf + first, n - first);
					h = pid == PID_SETUP ? dev->setup(buf)
							     : dev->out(ep, buf, n);
				}
				if (h == UsbDevice::Handshake::nak) {
					// The token stays active, so the same packet is tried again on a later visit.
					nak = true;
					break;
				}
				if (h == UsbDevice::Handshake::stall) {
					stalled = true;
					break;
				}
				moved = true;
				sent++;
				total -= got;
				tok ^= TOK_TOGGLE;
				// Offset 0xf00 plus 0x200 bytes gives 0x1100: the page goes up by one and the
				// offset becomes 0x100.
				uint32_t off = (b0 & 0xfff) + got;
				page += off >> 12;
				dma_.wr_le(qh + 28, (b0 & ~0xfffu) | (off & 0xfff));
				tok = (tok & ~(0x7000u | 0x7fff0000u)) |
				      (std::min(page, 4u) << 12) | (total << 16);
				if (pid == PID_IN && got < n) {
					// The device sent less than was asked for, which ends the transfer with bytes
					// still left in the total.
					short_packet = total > 0;
					done = true;
					break;
				}
				// Tested after the packet, so a transfer of zero bytes still sends one.
				if (total == 0) {
					done = true;
					break;
				}
			}
		}
		if (nak || (!done && !stalled && !error && packets && sent >= packets)) {
			// Saves the progress of the packets already moved, with the overlay still active.
			dma_.wr_le(qh + 24, tok);
			return moved;
		}
		if (error) {
			// The error count in bits 10-11 goes to 0, which sets a missing device apart from a
			// stall, where the count is kept.
			tok = (tok & ~(TOK_ACTIVE | 0xc00u)) | TOK_HALTED | TOK_XACT;
			set_status(STS_ERR);
		} else if (stalled) {
			tok = (tok & ~TOK_ACTIVE) | TOK_HALTED;
			set_status(STS_ERR);
		} else if (done) {
			tok &= ~(TOK_ACTIVE | TOK_PING);
			// A short packet interrupts even if the qTD did not ask for it.
			if ((tok & TOK_IOC) || short_packet)
				set_status(STS_INT);
		}
		(void)TOK_BABBLE;
		dma_.wr_le(qh + 24, tok);
		// The qTD itself gets the final token.
		dma_.wr_le(cur + 8, tok);
		if (short_packet) {
			// The alternate pointer replaces next, so the following turn skips the rest of the
			// chain; if it is terminated, next stands.
			uint32_t alt = dma_.rd_le(qh + 20, LINK_T);
			if (!(alt & LINK_T))
				dma_.wr_le(qh + 16, alt);
		}
		// A halted queue stays put until the driver rewrites the overlay.
		if (tok & TOK_HALTED)
			return moved;
	}
	return moved;
}

} // namespace sim
