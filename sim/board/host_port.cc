// Host endpoint of the USB Gecko: stdio or a pty.
#include "host_port.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cpu/cpu.h"
#include "devices/report.h"

namespace sim
{

namespace
{
// Output beyond this is refused (the adapter reports not ready) when the
// reader of a pty does not keep up.
constexpr size_t OUT_LIMIT = 1 << 16;

// The terminal's quit escape: Ctrl-A, then x.
constexpr char ESCAPE_KEY = 0x01;

// A typed piece of piped input ends after one of these.
bool ends_piece(char c)
{
	return c == '\n' || c == '\r' || c == 0x03 || c == 0x04 || c == 0x1a || c == 0x1c;
}

struct termios saved_termios;
bool termios_active = false;

void restore_terminal()
{
	if (termios_active) {
		tcsetattr(0, TCSANOW, &saved_termios);
		termios_active = false;
	}
}

// A signal that ends the run leaves the terminal as it was found.
void restore_and_die(int sig)
{
	restore_terminal();
	signal(sig, SIG_DFL);
	raise(sig);
}
} // namespace

HostPort::HostPort(Clock &clock) : clock_(clock)
{
	// A closed stdin or stdout reads as empty and writes nowhere; holding
	// /dev/null there keeps a later socket or pty off descriptors 0 and 1.
	for (int fd : {0, 1}) {
		if (fcntl(fd, F_GETFD) < 0) {
			int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
			if (n >= 0 && n != fd) {
				dup2(n, fd);
				close(n);
			}
		}
	}
	signal(SIGPIPE, SIG_IGN);
	out_tty_ = isatty(out_fd_);
	in_tty_ = isatty(in_fd_);
	struct stat st;
	scripted_ = fstat(in_fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
	if (isatty(in_fd_) && tcgetattr(in_fd_, &saved_termios) == 0) {
		struct termios t = saved_termios;
		// The signal keys and the flow-control keys are the guest's.
		t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		t.c_iflag &= ~IXON;
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
		if (tcsetattr(in_fd_, TCSANOW, &t) == 0) {
			termios_active = term_saved_ = true;
			atexit(restore_terminal);
			for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
				signal(sig, restore_and_die);
		}
	}
}

HostPort::~HostPort()
{
	flush();
	if (term_saved_)
		restore_terminal();
	if (pty_) {
		close(in_fd_);
		if (pty_slave_ >= 0)
			close(pty_slave_);
	}
}

std::string HostPort::open_pty(std::string &slave_name)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY);
	in_tty_ = false;
	if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
		return std::string("cannot open a pty: ") + strerror(errno);
	const char *name = ptsname(m);
	if (!name)
		return "cannot name the pty";
	slave_name = name;
	// Holding the slave open keeps the master readable and writable while
	// no terminal program is attached; the slave is raw.
	pty_slave_ = open(name, O_RDWR | O_NOCTTY);
	if (pty_slave_ >= 0) {
		struct termios t;
		if (tcgetattr(pty_slave_, &t) == 0) {
			cfmakeraw(&t);
			tcsetattr(pty_slave_, TCSANOW, &t);
		}
	}
	fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
	if (term_saved_) {
		restore_terminal();
		term_saved_ = false;
	}
	in_fd_ = out_fd_ = m;
	pty_ = true;
	scripted_ = false;
	out_tty_ = true;
	return "";
}

bool HostPort::can_write()
{
	if (out_.size() >= OUT_LIMIT)
		flush();
	return out_.size() < OUT_LIMIT;
}

void HostPort::write(uint8_t c)
{
	out_.push_back(char(c));
	line_open_ = c != '\n';
	if (!line_open_ && !held_.empty()) {
		out_ += held_;
		held_.clear();
	}
	if ((c == '\n' && out_tty_) || out_.size() >= 4096)
		flush();
}

void HostPort::note_line(const char *text)
{
	std::string &to = line_open_ ? held_ : out_;
	to += text;
	to += '\n';
	if (out_tty_ || out_.size() >= 4096)
		flush();
}

void HostPort::flush()
{
	size_t done = 0;
	while (done < out_.size()) {
		ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
		if (n > 0) {
			done += size_t(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		// The reader is gone: the output is thrown away.
		done = out_.size();
	}
	out_.erase(0, done);
}

void HostPort::drain()
{
	/* The guest never ended its last line: what waited for it comes after. */
	if (!held_.empty()) {
		out_ += '\n';
		out_ += held_;
		held_.clear();
		line_open_ = false;
	}
	flush();
	if (!pty_ || pty_slave_ < 0)
		return;
	// Bytes written to the master reach the slave's queue a moment later.
	for (int i = 0; i < 100; i++) {
		usleep(10000);
		int queued = 0;
		if (!out_.empty())
			flush();
		else if (ioctl(pty_slave_, FIONREAD, &queued) != 0 || queued == 0)
			return;
	}
}

void HostPort::set_guest(std::function<uint64_t()> retired, std::function<void()> stop)
{
	retired_ = std::move(retired);
	stop_ = std::move(stop);
}

void HostPort::end_run(const std::string &why)
{
	if (!end_reason_.empty())
		return;
	end_reason_ = why;
	if (stop_)
		stop_();
}

void HostPort::take_bytes(const char *buf, size_t n)
{
	for (size_t k = 0; k < n; k++) {
		char c = buf[k];
		if (!term_saved_) {
			in_.push_back(c);
		} else if (escape_) {
			escape_ = false;
			if (c == 'x' || c == 'X') {
				end_run("Ctrl-A x typed");
				return;
			}
			in_.push_back(ESCAPE_KEY);
			if (c != ESCAPE_KEY)
				in_.push_back(c);
		} else if (c == ESCAPE_KEY) {
			escape_ = true;
		} else {
			in_.push_back(c);
		}
	}
}

bool HostPort::guest_idle_for(uint64_t ticks)
{
	uint64_t now = clock_.now();
	uint64_t insns = retired_ ? retired_() : 0;
	if (!sampled_) {
		sampled_ = true;
		idle_since_ = now;
	} else if (now > sample_tick_) {
		// Busy: more than a tenth of the instructions the time allowed.
		if ((insns - sample_insns_) * 10 > (now - sample_tick_) * INSNS_PER_TICK)
			idle_since_ = now;
	}
	sample_tick_ = now;
	sample_insns_ = insns;
	return now - idle_since_ >= ticks;
}

void HostPort::release_piece()
{
	size_t n = 0;
	while (n < in_.size() && !ends_piece(in_[n]))
		n++;
	if (n == in_.size() && !eof_)
		return; // the rest of the piece is still to come
	typed_ = n < in_.size() ? n + 1 : n;
	idle_since_ = clock_.now();
}

void HostPort::poll_input()
{
	if (eof_ || (!in_.empty() && !scripted_))
		return;
	uint64_t now = clock_.now();
	if (polled_ && now - last_poll_ < HOST_POLL_TICKS)
		return;
	polled_ = true;
	last_poll_ = now;
	struct pollfd p = {in_fd_, POLLIN, 0};
	if (poll(&p, 1, 0) <= 0)
		return;
	take_input(p);
}

void HostPort::wait_input(int64_t us)
{
	struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
	if (eof_ || !in_.empty()) {
		nanosleep(&ts, nullptr);
		return;
	}
	struct pollfd p = {in_fd_, POLLIN, 0};
	if (ppoll(&p, 1, &ts, nullptr) > 0)
		take_input(p);
}

void HostPort::take_input(const struct pollfd &p)
{
	if (p.revents & POLLNVAL) {
		eof_ = true; // standard input is closed
		return;
	}
	if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
		return;
	char buf[256];
	ssize_t n = ::read(in_fd_, buf, sizeof buf);
	if (n > 0)
		take_bytes(buf, size_t(n));
	else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && !pty_))
		eof_ = true;
}

bool HostPort::readable()
{
	poll_input();
	if (!scripted_)
		return !in_.empty();
	bool quiet = guest_idle_for(TYPE_QUIET_TICKS);
	if (!typed_) {
		// A guest that polls again and again with nothing to take waits for input.
		uint64_t now = clock_.now();
		empty_polls_ = now - last_empty_poll_ < SPIN_TICKS ? empty_polls_ + 1 : 1;
		last_empty_poll_ = now;
		if (!in_.empty() && (quiet || empty_polls_ >= SPIN_POLLS))
			release_piece();
	}
	if (eof_ && in_.empty() && eof_idle_ && guest_idle_for(eof_idle_))
		end_run(strprintf("end of input, and the guest idle for %.2f s",
				  double(eof_idle_) / TICKS_PER_SECOND));
	return typed_ > 0;
}

int HostPort::read()
{
	poll_input();
	if (in_.empty() || (scripted_ && !typed_))
		return -1;
	int c = uint8_t(in_[0]);
	in_.erase(0, 1);
	if (scripted_)
		typed_--;
	return c;
}

} // namespace sim
