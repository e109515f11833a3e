// The MINI firmware on the co-processor, as the processor sees it: the
// information header (found through the pointer word at 0x13FFFFFC), two
// rings of 32-byte messages above the MEM2 boundary and the IPC registers.
// Requests are answered synchronously when the processor rings the doorbell.
// Suspend powers the processor down until a host wake event the request
// allows (power button, USB), then writes the reply and restarts the
// processor at the resume address in real mode.
//
// Fault modes reproduce broken or absent firmware for tests: no header, bad
// magic, boundary out of range, stuck in-ring, replies with a stale tag, no
// replies, no power-down; and variants of the power-management answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "devices/exi.h"
#include "devices/ipc.h"
#include "devices/report.h"
#include "machine/bus.h"

namespace sim
{

class Mini
{
public:
	enum class Mode {
		ok,
		no_header,    // pointer word 0: no firmware, nothing answers
		bad_magic,    // header without "IPC"
		bad_boundary, // boundary above 0x14000000
		stuck_ring,   // the in-ring head never advances
		wrong_tag,    // every reply carries the request's tag - 1
		no_reply,     // requests are consumed, never answered
		no_powerdown, // suspend is answered but the processor keeps running
		pm_bad_magic, // power-management magic other than "WNrv"
		pm_v1_4,      // power-management version 1.4 (no USB wake-up)
		pm_v1_6,      // 1.6 (newer than the kernel knows)
		pm_v2_0,      // 2.0 (unsupported major)
		no_mem1_map,  // the MEM1 map query answers 0
		refuse,       // suspend requests are refused (wake reason 0)
	};
	static bool parse_mode(const std::string &name, Mode &mode);
	static std::string mode_names();

	// Memory layout.
	static constexpr uint32_t POINTER = 0x13fffffc;
	static constexpr uint32_t HEADER = 0x13ffff00;
	static constexpr uint32_t BOUNDARY = 0x13f00000;
	static constexpr uint32_t BAD_BOUNDARY = 0x14100000;
	static constexpr uint32_t IN_RING = 0x13f00000;
	static constexpr uint32_t OUT_RING = 0x13f00800;
	static constexpr uint32_t RING_SIZE = 16; // entries of each ring
	static constexpr uint32_t MSG_SIZE = 32;

	// Request codes and answers.
	static constexpr uint32_t PING_FAST = 0x01000000, PING_SLOW = 0x00000000,
				  GET_VERSION = 0x00000002, PM_INFO = 0x00800000,
				  PM_SUSPEND = 0x00800001, PM_MEM1_MAP = 0x00800003;
	static constexpr uint32_t VERSION = 0x00010002;
	static constexpr uint32_t PM_MAGIC = 0x574e7276; // "WNrv"
	static constexpr uint32_t UNKNOWN = 0xffffffff;  // arg0 of a reply to an unknown code

	// Wake sources; the values are the wake reasons and the mask bits.
	enum class Wake : uint32_t { power_button = 1, timer = 2, usb = 4 };

	struct Hooks {
		std::function<void()> power_down;          // stop executing
		std::function<void(uint32_t pc)> power_up; // restart in real mode at pc
	};

	Mini(Bus &bus, IpcBlock &ipc, Reporter &rep, Mode mode = Mode::ok);
	void set_hooks(Hooks h) { hooks_ = std::move(h); }
	// The EXI bus is taken back from the processor while it is powered down.
	void set_exi_control(ExiControl *ctl) { exi_ctl_ = ctl; }
	void set_trace(bool on) { trace_ = on; }

	// Places the header and the pointer word (power-on and every reboot).
	void install();
	// A host wake event; true when it woke the processor.
	bool wake(Wake source);
	bool suspended() const { return suspended_; }
	Mode mode() const { return mode_; }

	struct Message {
		uint32_t code, tag, arg[6];
	};

private:
	void doorbell();
	void process();
	bool read_msg(uint32_t pa, Message &m);
	void write_msg(uint32_t pa, const Message &m);
	// Queues a reply in the out-ring; false when the ring is full.
	bool reply(const Message &m);
	bool out_full() const;
	void publish();
	void handle_suspend(const Message &req);
	void finish_suspend(uint32_t reason);
	void trace(const char *dir, uint32_t slot, const Message &m);

	Bus &bus_;
	IpcBlock &ipc_;
	Reporter &rep_;
	Mode mode_;
	Hooks hooks_;
	ExiControl *exi_ctl_ = nullptr;
	bool trace_ = false;
	bool busy_ = false;

	// Ring positions the co-processor owns, kept in its IPC word.
	uint32_t in_head_ = 0, out_tail_ = 0;
	bool backlog_ = false;

	bool suspended_ = false;
	Message suspend_req_{};
};

} // namespace sim
