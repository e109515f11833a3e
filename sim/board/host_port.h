// The USB Gecko's host side: the simulator's standard input and output, or
// a pseudo-terminal whose name is printed on stderr. Nothing here blocks:
// input is polled at most once per HOST_POLL_TICKS of simulated time (so a
// run with input from a file is repeatable), end of file means nothing more
// to receive, and output is buffered and flushed at line ends and whenever
// the board asks.
#pragma once

#include <poll.h>

#include <string>

#include "devices/gecko.h"
#include "machine/clock.h"

namespace sim
{

class HostPort final : public SerialPort
{
public:
	static constexpr uint64_t HOST_POLL_TICKS = 1024;

	// Standard input and output; a terminal on stdin is put in
	// character-at-a-time mode without echo for the run.
	explicit HostPort(Clock &clock);
	~HostPort() override;
	// Opens a pty instead; returns an empty string or the error.
	std::string open_pty(std::string &slave_name);

	// Whether input comes from a terminal (not a pipe, a file or a pty).
	bool input_is_terminal() const { return in_tty_; }
	// Waits up to `us` microseconds for input, taking what arrives; sleeps
	// the whole time when input is already waiting or has ended.
	void wait_input(int64_t us);

	bool can_write() override;
	void write(uint8_t c) override;
	bool readable() override;
	int read() override;
	void flush();
	// At the end of the run: flushes and gives a pty's reader up to a
	// second to take what is still queued (closing discards it).
	void drain();

private:
	void poll_input();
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
};

} // namespace sim
