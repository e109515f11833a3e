// A GDB remote-protocol stub on a loopback TCP port. While the target is
// stopped the stub serves the debugger's packets: registers (GPRs, FPRs, PC,
// MSR, CR, LR, CTR, XER, FPSCR, in the 32-bit PowerPC numbering), memory
// read and write through the MMU as the MSR stands, software breakpoints,
// single step and continue. The board runs the processor between stops and
// asks the stub, between slices, whether the debugger wants it stopped
// (an interrupt byte or a newly attached debugger).
#pragma once

#include <string>

#include "cpu/cpu.h"

namespace sim
{

class GdbStub
{
public:
	enum class Resume { cont, step, detach, kill };

	explicit GdbStub(Cpu &cpu) : cpu_(cpu) {}
	~GdbStub();
	GdbStub(const GdbStub &) = delete;
	GdbStub &operator=(const GdbStub &) = delete;

	// Binds 127.0.0.1:port (0 picks a free port); empty string or the error.
	std::string listen(unsigned port);
	unsigned port() const { return port_; }
	// Blocks until a debugger connects.
	bool wait_for_client();
	bool connected() const { return fd_ >= 0; }
	// Non-blocking, between slices: whether the target should stop because
	// a debugger attached or the attached one sent an interrupt.
	enum class Event { none, attached, interrupt };
	Event poll();
	// Serves packets while stopped. With `reply`, first tells the debugger
	// the target stopped with signal `sig`. Returns what the debugger asked
	// for; a lost connection counts as detach.
	Resume serve(int sig, bool reply);
	// The run ended: tells the debugger and hangs up.
	void exited(int status);

	// One packet's answer (public for the unit tests).
	std::string handle(const std::string &pkt, bool &resume, Resume &how);

private:
	bool get_packet(std::string &pkt);
	void put_packet(const std::string &body);
	bool read_byte(int &c);
	void hang_up();
	std::string read_regs();
	bool write_regs(const std::string &hex);
	bool reg_hex(unsigned n, std::string &out);
	bool set_reg(unsigned n, const std::string &hex);
	std::string read_mem(uint32_t addr, uint32_t len);
	bool write_mem(uint32_t addr, const std::string &hex);

	Cpu &cpu_;
	int listen_fd_ = -1, fd_ = -1;
	unsigned port_ = 0;
	int last_sig_ = 5;
	std::string pending_;
};

} // namespace sim
