// MINI firmware model: the header, the message rings, the requests the
// kernel sends, suspend and wake-up, and the fault modes.
#include "mini.h"

#include <cstring>

namespace sim
{

namespace
{
// Wraps a position by masking, which needs a power-of-two size: (15 + 1) & 15 is 0.
constexpr uint32_t RING_MASK = Mini::RING_SIZE - 1;
// Resume addresses must lie below this, that is within the first 24 MB.
constexpr uint32_t MEM1_END = 0x01800000;

struct ModeName {
	Mini::Mode mode;
	const char *name;
};
constexpr ModeName MODE_NAMES[] = {
    {Mini::Mode::ok, "ok"},
    {Mini::Mode::no_header, "no-header"},
    {Mini::Mode::bad_magic, "bad-magic"},
    {Mini::Mode::bad_boundary, "bad-boundary"},
    {Mini::Mode::stuck_ring, "stuck-ring"},
    {Mini::Mode::wrong_tag, "wrong-tag"},
    {Mini::Mode::no_reply, "no-reply"},
    {Mini::Mode::no_powerdown, "no-powerdown"},
    {Mini::Mode::pm_bad_magic, "pm-bad-magic"},
    {Mini::Mode::pm_v1_4, "pm-v1.4"},
    {Mini::Mode::pm_v1_6, "pm-v1.6"},
    {Mini::Mode::pm_v2_0, "pm-v2.0"},
    {Mini::Mode::no_mem1_map, "no-mem1-map"},
    {Mini::Mode::refuse, "refuse-suspend"},
};

void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

uint32_t get_be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
} // namespace

// Leaves `mode` unchanged when the name is not in the table.
bool Mini::parse_mode(const std::string &name, Mode &mode)
{
	for (const auto &m : MODE_NAMES) {
		if (name == m.name) {
			mode = m.mode;
			return true;
		}
	}
	return false;
}

std::string Mini::mode_names()
{
	std::string s;
	for (const auto &m : MODE_NAMES) {
		if (!s.empty())
			s += ", ";
		s += m.name;
	}
	return s;
}

Mini::Mini(Bus &bus, IpcBlock &ipc, Reporter &rep, Mode mode)
    : bus_(bus), ipc_(ipc), rep_(rep), mode_(mode)
{
	// Positions survive processor restarts in the co-processor's word.
	in_head_ = (ipc_.arm_word() >> 16) & RING_MASK;
	// The layout matches publish(): a word of 0x00050003 gives in-ring head 5 and out-ring tail 3.
	out_tail_ = ipc_.arm_word() & RING_MASK;
	ipc_.on_doorbell([this] { doorbell(); });
	// A new processor word may mean that replies were read. It restarts process() only if a full
	// out-ring had stopped it; otherwise new requests wait for the doorbell.
	ipc_.on_ppc_word([this] {
		if (backlog_)
			process();
	});
}

void Mini::install()
{
	uint8_t ptr[4];
	if (mode_ == Mode::no_header) {
		// Written as zero explicitly, so a pointer left in memory by an earlier run is not found.
		put_be32(ptr, 0);
		bus_.external_write(POINTER, ptr, 4);
		return;
	}
	uint8_t hdr[24];
	memcpy(hdr, mode_ == Mode::bad_magic ? "IPX" : "IPC", 3);
	hdr[3] = 1;
	put_be32(hdr + 4, mode_ == Mode::bad_boundary ? BAD_BOUNDARY : BOUNDARY);
	put_be32(hdr + 8, IN_RING);
	put_be32(hdr + 12, RING_SIZE);
	put_be32(hdr + 16, OUT_RING);
	put_be32(hdr + 20, RING_SIZE);
	bus_.external_write(HEADER, hdr, sizeof(hdr));
	// The pointer goes in last, when the header it leads to is complete.
	put_be32(ptr, HEADER);
	bus_.external_write(POINTER, ptr, 4);
}

// Fails when the slot has no RAM behind it; `m` is then untouched.
bool Mini::read_msg(uint32_t pa, Message &m)
{
	const uint8_t *p = bus_.ram(pa, MSG_SIZE);
	if (!p)
		return false;
	m.code = get_be32(p);
	m.tag = get_be32(p + 4);
	for (unsigned i = 0; i < 6; i++)
		m.arg[i] = get_be32(p + 8 + 4 * i);
	return true;
}

void Mini::write_msg(uint32_t pa, const Message &m)
{
	uint8_t buf[MSG_SIZE];
	put_be32(buf, m.code);
	put_be32(buf + 4, m.tag);
	for (unsigned i = 0; i < 6; i++)
		put_be32(buf + 8 + 4 * i, m.arg[i]);
	bus_.external_write(pa, buf, MSG_SIZE);
}

void Mini::trace(const char *dir, uint32_t slot, const Message &m)
{
	if (!trace_)
		return;
	rep_.note(strprintf("mini: %s[%2u] code=%08x tag=%u args=%08x %08x %08x %08x %08x %08x",
			    dir, slot, m.code, m.tag, m.arg[0], m.arg[1], m.arg[2], m.arg[3],
			    m.arg[4], m.arg[5]));
}

// Has to follow each change of in_head_ or out_tail_, because the processor sees the positions
// only through this word.
void Mini::publish()
{
	ipc_.set_arm_word(in_head_ << 16 | out_tail_);
}

// One slot stays empty so that equal positions can mean an empty ring. A ring of 16 thus holds 15
// replies: with head 0, tail 15 counts as full.
bool Mini::out_full() const
{
	uint32_t out_head = (ipc_.ppc_word() >> 16) & RING_MASK;
	return ((out_tail_ + 1) & RING_MASK) == out_head;
}

bool Mini::reply(const Message &m)
{
	// Reports success, so callers do not take the missing reply for a full ring.
	if (mode_ == Mode::no_reply)
		return true;
	if (out_full())
		return false;
	Message r = m;
	if (mode_ == Mode::wrong_tag)
		r.tag = m.tag - 1;
	trace("out", out_tail_, r);
	// The message must be in its slot before the tail moves past it and the interrupt is raised.
	write_msg(OUT_RING + out_tail_ * MSG_SIZE, r);
	out_tail_ = (out_tail_ + 1) & RING_MASK;
	publish();
	ipc_.raise_irq();
	return true;
}

void Mini::doorbell()
{
	if (mode_ == Mode::no_header)
		return;
	if (trace_)
		rep_.note("mini: doorbell");
	process();
}

// Takes requests from the in-ring in order and answers each before the next. It stops at the tail,
// at a full out-ring, or when a suspend takes effect.
void Mini::process()
{
	// busy_ turns away a nested call, which could come through a hook or the IPC block while the
	// loop is running.
	if (busy_ || suspended_ || mode_ == Mode::stuck_ring)
		return;
	busy_ = true;
	backlog_ = false;
	// Read once: requests posted while the loop runs are left for a later call.
	uint32_t tail = ipc_.ppc_word() & RING_MASK;
	while (in_head_ != tail && !suspended_) {
		// Tested before the request is taken, so the reply below has a slot. A request left here
		// stays in the ring and is retried when the processor's word changes.
		if (mode_ != Mode::no_reply && out_full()) {
			// Wait for the processor to take replies off the out-ring.
			backlog_ = true;
			break;
		}
		Message m;
		if (!read_msg(IN_RING + in_head_ * MSG_SIZE, m))
			break;
		trace("in ", in_head_, m);
		// The message is already copied into `m`, so its slot can be given back before the request
		// is handled.
		in_head_ = (in_head_ + 1) & RING_MASK;
		publish();
		if (m.code == PM_SUSPEND) {
			// Sends its own answer, at once or at wake-up. If the processor stays down, the loop
			// condition ends the loop; a suspend finished at once lets it continue.
			handle_suspend(m);
			continue;
		}
		Message r{};
		r.code = m.code;
		r.tag = m.tag;
		switch (m.code) {
		case PING_FAST:
		case PING_SLOW:
			break;
		case GET_VERSION:
			r.arg[0] = VERSION;
			break;
		case PM_INFO:
			r.arg[0] = mode_ == Mode::pm_bad_magic ? 0x4d494e49 : PM_MAGIC;
			r.arg[1] = mode_ == Mode::pm_v1_4   ? 0x00010004
				   : mode_ == Mode::pm_v1_6 ? 0x00010006
				   : mode_ == Mode::pm_v2_0 ? 0x00020000
							    : 0x00010005;
			break;
		case PM_MEM1_MAP:
			r.arg[0] = mode_ == Mode::no_mem1_map ? 0 : 1;
			break;
		default:
			r.arg[0] = UNKNOWN;
			break;
		}
		reply(r);
	}
	busy_ = false;
}

// Uses arg 0 as the wake mask, expects 3 in arg 1 and takes the resume address from arg 3.
void Mini::handle_suspend(const Message &req)
{
	uint32_t resume = req.arg[3];
	Message r{};
	r.code = req.code;
	r.tag = req.tag;
	// Must be word-aligned and below MEM1_END: 0xf3d4 passes, 0x02000000 does not. The check
	// precedes any state change, so the processor keeps running.
	if (resume >= MEM1_END || (resume & 3)) {
		rep_.once(
		    "mini-resume",
		    strprintf("MINI: suspend request with resume address 0x%08x outside MEM1; "
			      "refused",
			      resume));
		r.arg[0] = 0x80000000;
		reply(r);
		return;
	}
	if (mode_ == Mode::no_powerdown) {
		// The answer is there, but the processor is never stopped.
		r.arg[0] = 0x80000000;
		reply(r);
		return;
	}
	// Kept for finish_suspend(), which needs the code, tag and resume address long after this slot
	// is reused.
	suspend_req_ = req;
	suspended_ = true;
	if (trace_)
		rep_.note(strprintf("mini: powering the processor down (wake mask 0x%x, resume at "
				    "0x%08x)",
				    req.arg[0], resume));
	if (exi_ctl_)
		exi_ctl_->set(exi_ctl_->value() & ~1u);
	if (hooks_.power_down)
		hooks_.power_down();
	// The mask must share a bit with this: 1 for version 1.4, otherwise 5. A timer-only mask (2)
	// matches neither and is refused.
	uint32_t supported =
	    uint32_t(Wake::power_button) | (mode_ == Mode::pm_v1_4 ? 0 : uint32_t(Wake::usb));
	// The power-down hook has already run, so a refusal also restarts the processor at the resume
	// address, with reason 0.
	if (mode_ == Mode::refuse || req.arg[1] != 3 || !(req.arg[0] & supported))
		finish_suspend(0);
}

bool Mini::wake(Wake source)
{
	if (!suspended_ || !(suspend_req_.arg[0] & uint32_t(source)))
		return false;
	// A mask of 5 gets past the suspend check through its power-button bit, so USB has to be
	// turned away again here.
	if (source == Wake::usb && mode_ == Mode::pm_v1_4)
		return false;
	finish_suspend(uint32_t(source));
	return true;
}

void Mini::finish_suspend(uint32_t reason)
{
	Message r{};
	r.code = suspend_req_.code;
	r.tag = suspend_req_.tag;
	r.arg[0] = reason;
	r.arg[3] = reason == uint32_t(Wake::usb) ? 0x1 : 0; // EHCI
	// Cleared before the power-up hook, so process() accepts requests from the restarted
	// processor.
	suspended_ = false;
	if (trace_)
		rep_.note(strprintf("mini: waking the processor (reason %u)", reason));
	// The answer is queued before the restart, ready for the processor to find. With no room for
	// it, the processor is restarted all the same.
	if (!reply(r))
		rep_.once("mini-full", "MINI: out-ring full at wake-up; suspend answer lost");
	if (hooks_.power_up)
		hooks_.power_up(suspend_req_.arg[3]);
}

} // namespace sim
