// The USB Gecko's host side: the simulator's standard input and output, or
// a pseudo-terminal whose name is printed on stderr. Nothing here blocks:
// input is polled at most once per HOST_POLL_TICKS of simulated time (so a
// run with input from a file is repeatable), end of file means nothing more
// to receive, and output is buffered and flushed at line ends and whenever
// the board asks. The simulator's own noted lines join the output between
// the guest's lines.
//
// At a terminal, the terminal's own signal keys are off: Ctrl-C, Ctrl-Z and
// Ctrl-\ reach the guest as characters. Ctrl-A then x ends the run (and
// puts the terminal back); Ctrl-A twice sends one Ctrl-A.
//
// Input from a pipe or a file is typed as a person would: one piece at a
// time (up to a newline or a signal key: Ctrl-C, Ctrl-D, Ctrl-Z, Ctrl-\),
// each once the guest has been idle for TYPE_QUIET_TICKS (idle: it used
// less than a tenth of the processor between two of its polls) or keeps
// polling for input that is not there (SPIN_POLLS empty polls, each within
// SPIN_TICKS of the last). When that input is all taken and the guest has
// been idle for the end-of-input time (--eof-idle), the run ends.
#pragma once

#include <poll.h>

#include <functional>
#include <string>

#include "devices/gecko.h"
#include "machine/clock.h"

namespace sim
{

class HostPort final : public SerialPort
{
public:
	static constexpr uint64_t HOST_POLL_TICKS = 1024;
	static constexpr uint64_t TICKS_PER_SECOND = 60750000;
	// 20 ms of idle guest between two typed pieces.
	static constexpr uint64_t TYPE_QUIET_TICKS = TICKS_PER_SECOND / 50;
	// The default end-of-input idle time: one second.
	static constexpr uint64_t EOF_IDLE_TICKS = TICKS_PER_SECOND;
	// A guest spinning on the receive status: 100 empty polls, 1000 ticks apart at most.
	static constexpr uint64_t SPIN_TICKS = 1000;
	static constexpr unsigned SPIN_POLLS = 100;

	// Standard input and output; a terminal on stdin is put in
	// character-at-a-time mode without echo for the run.
	explicit HostPort(Clock &clock);
	~HostPort() override;
	// Opens a pty instead; returns an empty string or the error.
	std::string open_pty(std::string &slave_name);

	// What the port learns of the guest: its retired-instruction count (to
	// tell an idle guest from a busy one) and how to stop the processor
	// when the run is to end.
	void set_guest(std::function<uint64_t()> retired, std::function<void()> stop);
	// The idle time after the end of piped input that ends the run (0: never).
	void set_eof_idle(uint64_t ticks) { eof_idle_ = ticks; }
	// Why the run is to end (the quit key, the end of input), or empty.
	const std::string &end_reason() const { return end_reason_; }

	// Whether input comes from a terminal (not a pipe, a file or a pty).
	bool input_is_terminal() const { return in_tty_; }
	// Waits up to `us` microseconds for input, taking what arrives; sleeps
	// the whole time when input is already waiting or has ended.
	void wait_input(int64_t us);

	bool can_write() override;
	void write(uint8_t c) override;
	bool readable() override;
	int read() override;
	// A line of the simulator's own (the cache trace), in order with the
	// guest's output at a line boundary: while the guest's current line is
	// unfinished it waits for that line's end.
	void note_line(const char *text);
	void flush();
	// At the end of the run: flushes and gives a pty's reader up to a
	// second to take what is still queued (closing discards it).
	void drain();

private:
	void poll_input();
	void take_bytes(const char *buf, size_t n);
	void end_run(const std::string &why);
	// Tracks whether the guest is idle; true when it has been for `ticks`.
	bool guest_idle_for(uint64_t ticks);
	void release_piece();
	void take_input(const struct pollfd &p);

	Clock &clock_;
	int in_fd_ = 0, out_fd_ = 1;
	int pty_slave_ = -1;
	bool pty_ = false;
	bool eof_ = false;
	bool out_tty_ = false;
	bool in_tty_ = false;
	bool term_saved_ = false;
	uint64_t last_poll_ = 0;
	bool polled_ = false;
	std::string in_, out_;
	bool line_open_ = false; // the guest's last byte out was not a newline
	std::string held_;       // noted lines waiting for the guest's line to end
	bool scripted_ = false;  // input from a pipe or a file: typed piece by piece
	size_t typed_ = 0;       // bytes of in_ the guest may take now
	bool escape_ = false;    // Ctrl-A seen at the terminal
	uint64_t eof_idle_ = EOF_IDLE_TICKS;
	std::function<uint64_t()> retired_;
	std::function<void()> stop_;
	uint64_t sample_tick_ = 0, sample_insns_ = 0, idle_since_ = 0;
	uint64_t last_empty_poll_ = 0;
	unsigned empty_polls_ = 0;
	bool sampled_ = false;
	std::string end_reason_;
};

} // namespace sim
