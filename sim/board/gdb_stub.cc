// GDB remote stub.
#include "gdb_stub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/report.h"

namespace sim
{

namespace
{

// read_regs and write_regs walk these numbers from 0 to 70 in order, so the register list in
// TARGET_XML must give the same numbers and widths.
constexpr unsigned NUM_REGS = 71; // r0-31, f0-31, pc, msr, cr, lr, ctr, xer, fpscr
constexpr unsigned REG_F0 = 32, REG_PC = 64, REG_MSR = 65, REG_CR = 66, REG_LR = 67, REG_CTR = 68,
		   REG_XER = 69, REG_FPSCR = 70;

// A register without a regnum takes the number after the one before it, so msr to xer get 65 to 69
// from pc's 64. fpscr follows f31, number 63, and needs its own regnum to be 70. target_xml
// replaces the two @ marks.
const char TARGET_XML[] = "<?xml version=\"1.0\"?>"
			  "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
			  "<target version=\"1.0\">"
			  "<architecture>powerpc:common</architecture>"
			  "<feature name=\"org.gnu.gdb.power.core\">"
			  "@GPRS@"
			  "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"64\"/>"
			  "<reg name=\"msr\" bitsize=\"32\" type=\"int\"/>"
			  "<reg name=\"cr\" bitsize=\"32\" type=\"int\"/>"
			  "<reg name=\"lr\" bitsize=\"32\" type=\"code_ptr\"/>"
			  "<reg name=\"ctr\" bitsize=\"32\" type=\"int\"/>"
			  "<reg name=\"xer\" bitsize=\"32\" type=\"int\"/>"
			  "</feature>"
			  "<feature name=\"org.gnu.gdb.power.fpu\">"
			  "@FPRS@"
			  "<reg name=\"fpscr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>"
			  "</feature>"
			  "</target>";

std::string target_xml()
{
	std::string x = TARGET_XML, gprs, fprs;
	for (unsigned i = 0; i < 32; i++) {
		gprs += strprintf(
		    "<reg name=\"r%u\" bitsize=\"32\" type=\"uint32\" regnum=\"%u\"/>", i, i);
		fprs += strprintf("<reg name=\"f%u\" bitsize=\"64\" type=\"ieee_double\" "
				  "regnum=\"%u\"/>",
				  i, REG_F0 + i);
	}
	x.replace(x.find("@GPRS@"), 6, gprs);
	x.replace(x.find("@FPRS@"), 6, fprs);
	return x;
}

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Accepts 1 to 16 digits, so the shift never pushes a set bit out of v. On a false return v may
// hold part of the number or be untouched.
bool parse_hex(const std::string &s, uint64_t &v)
{
	if (s.empty() || s.size() > 16)
		return false;
	v = 0;
	for (char c : s) {
		int h = hexval(c);
		if (h < 0)
			return false;
		v = v << 4 | uint64_t(h);
	}
	return true;
}

std::string hex_be(uint64_t v, unsigned bytes)
{
	std::string s;
	for (int i = int(bytes) - 1; i >= 0; i--)
		s += strprintf("%02x", unsigned(v >> (8 * i)) & 0xff);
	return s;
}

bool unhex_be(const std::string &s, unsigned bytes, uint64_t &v)
{
	if (s.size() != bytes * 2)
		return false;
	return parse_hex(s, v);
}

// "addr,len" of the m, M and Z packets.
bool parse_addr_len(const std::string &s, uint32_t &addr, uint32_t &len)
{
	// The values are checked at 64 bits, before narrowing, so an address over 0xffffffff is
	// refused instead of wrapping. The limit on len bounds the buffer read_mem allocates to
	// 0x10000 bytes.
	size_t comma = s.find(',');
	uint64_t a, l;
	if (comma == std::string::npos || !parse_hex(s.substr(0, comma), a) ||
	    !parse_hex(s.substr(comma + 1), l) || a > 0xffffffffu || l > 0x10000)
		return false;
	addr = uint32_t(a);
	len = uint32_t(l);
	return true;
}

} // namespace

GdbStub::~GdbStub()
{
	hang_up();
	if (listen_fd_ >= 0)
		close(listen_fd_);
}

std::string GdbStub::listen(unsigned port)
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
	if (listen_fd_ < 0)
		return std::string("socket: ") + strerror(errno);
	int one = 1;
	// Lets a new run bind the same port while connections of an earlier one are still in
	// TIME_WAIT.
	setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
	    ::listen(listen_fd_, 1) != 0)
		return strprintf("cannot listen on 127.0.0.1:%u: %s", port, strerror(errno));
	socklen_t len = sizeof a;
	// With port 0 the system has chosen the port in bind, so the real number is read back for
	// port().
	getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
	port_ = ntohs(a.sin_port);
	return "";
}

bool GdbStub::wait_for_client()
{
	if (listen_fd_ < 0)
		return false;
	int fd;
	do {
		fd = accept(listen_fd_, nullptr, nullptr);
	} while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return false;
	int one = 1;
	// Packets are short and each waits for an acknowledgement, so delaying small sends to merge
	// them would slow the exchange.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	// The old connection goes only once accept has succeeded, and its unread bytes are dropped
	// with it so that they are not taken for the new debugger's.
	hang_up();
	fd_ = fd;
	pending_.clear();
	return true;
}

void GdbStub::hang_up()
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = -1;
}

GdbStub::Event GdbStub::poll()
{
	if (fd_ < 0) {
		// accept would block the run, so wait_for_client is called only once a connection is
		// reported waiting.
		struct pollfd p = {listen_fd_, POLLIN, 0};
		if (listen_fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) &&
		    wait_for_client())
			return Event::attached;
		return Event::none;
	}
	struct pollfd p = {fd_, POLLIN, 0};
	if (::poll(&p, 1, 0) <= 0)
		return Event::none;
	char c;
	ssize_t n = recv(fd_, &c, 1, 0);
	// A lost debugger is not an event: the target runs on, and later calls look for a new
	// connection.
	if (n <= 0) {
		hang_up();
		return Event::none;
	}
	if (c == 0x03)
		return Event::interrupt;
	// Any other byte may open a packet; it is kept for read_byte, which hands out pending_ before
	// it reads the socket.
	pending_.push_back(c);
	return Event::none;
}

bool GdbStub::read_byte(int &c)
{
	if (!pending_.empty()) {
		c = uint8_t(pending_[0]);
		pending_.erase(0, 1);
		return true;
	}
	uint8_t b;
	ssize_t n;
	do {
		n = recv(fd_, &b, 1, 0);
	} while (n < 0 && errno == EINTR);
	if (n <= 0)
		return false;
	c = b;
	return true;
}

bool GdbStub::get_packet(std::string &pkt)
{
	for (;;) {
		int c;
		// Skips everything up to a packet's start, including acknowledgements left over from
		// earlier answers.
		do {
			if (!read_byte(c))
				return false;
		} while (c != '$');
		pkt.clear();
		unsigned sum = 0;
		for (;;) {
			if (!read_byte(c))
				return false;
			if (c == '#')
				break;
			pkt.push_back(char(c));
			sum += unsigned(c);
		}
		int h1, h2;
		if (!read_byte(h1) || !read_byte(h2))
			return false;
		// The checksum is the sum of the body modulo 256, in two hex digits: g alone is sent as
		// $g#67. On a mismatch the - asks for the packet again and the loop starts over.
		if (hexval(char(h1)) * 16 + hexval(char(h2)) == int(sum & 0xff)) {
			send(fd_, "+", 1, MSG_NOSIGNAL);
			return true;
		}
		send(fd_, "-", 1, MSG_NOSIGNAL);
	}
}

void GdbStub::put_packet(const std::string &body)
{
	unsigned sum = 0;
	for (char c : body)
		sum += uint8_t(c);
	std::string out = "$" + body + strprintf("#%02x", sum & 0xff);
	// Sends again on each -, at most three times in all, then gives up with the connection left
	// open.
	for (int tries = 0; tries < 3 && fd_ >= 0; tries++) {
		if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
			hang_up();
			return;
		}
		int c;
		if (!read_byte(c)) {
			hang_up();
			return;
		}
		if (c == '+')
			return;
		if (c != '-') {
			// The debugger went on without acknowledging. This byte belongs to its next input, so
			// it goes to the front, ahead of bytes already kept.
			pending_.insert(pending_.begin(), char(c));
			return;
		}
	}
}

bool GdbStub::reg_hex(unsigned n, std::string &out)
{
	const Regs &r = cpu_.regs();
	if (n < 32)
		out = hex_be(r.gpr[n], 4);
	else if (n < REG_PC)
		out = hex_be(r.fpr[n - REG_F0].ps0, 8);
	else if (n == REG_PC)
		out = hex_be(r.pc, 4);
	else if (n == REG_MSR)
		out = hex_be(cpu_.msr(), 4);
	else if (n == REG_CR)
		out = hex_be(r.cr, 4);
	else if (n == REG_LR)
		out = hex_be(r.lr, 4);
	else if (n == REG_CTR)
		out = hex_be(r.ctr, 4);
	else if (n == REG_XER)
		out = hex_be(r.xer, 4);
	else if (n == REG_FPSCR)
		out = hex_be(r.fpscr, 4);
	else
		return false;
	return true;
}

// Number and width are checked before anything changes, so a refused write leaves the register as
// it was. pc and msr go through the Cpu's setters, the rest straight into Regs.
bool GdbStub::set_reg(unsigned n, const std::string &hex)
{
	uint64_t v;
	unsigned bytes = (n >= REG_F0 && n < REG_PC) ? 8 : 4;
	if (n >= NUM_REGS || !unhex_be(hex, bytes, v))
		return false;
	Regs &r = cpu_.regs();
	uint32_t w = uint32_t(v);
	if (n < 32)
		r.gpr[n] = w;
	else if (n < REG_PC)
		r.fpr[n - REG_F0].ps0 = v;
	else if (n == REG_PC)
		cpu_.set_pc(w);
	else if (n == REG_MSR)
		cpu_.set_msr(w);
	else if (n == REG_CR)
		r.cr = w;
	else if (n == REG_LR)
		r.lr = w;
	else if (n == REG_CTR)
		r.ctr = w;
	else if (n == REG_XER)
		r.xer = w;
	else
		r.fpscr = w;
	return true;
}

std::string GdbStub::read_regs()
{
	std::string s, one;
	for (unsigned n = 0; n < NUM_REGS; n++) {
		reg_hex(n, one);
		s += one;
	}
	return s;
}

bool GdbStub::write_regs(const std::string &hex)
{
	size_t pos = 0;
	for (unsigned n = 0; n < NUM_REGS; n++) {
		size_t w = (n >= REG_F0 && n < REG_PC) ? 16 : 8;
		// The data may end at a register boundary: 256 digits set r0 to r31 and succeed, while an
		// empty packet or half a register fails.
		if (pos + w > hex.size())
			return pos == hex.size() && n > 0; // a short G stops early
		if (!set_reg(n, hex.substr(pos, w)))
			return false;
		pos += w;
	}
	return true;
}

std::string GdbStub::read_mem(uint32_t addr, uint32_t len)
{
	std::string buf(len, '\0');
	// Data translation first, then instruction translation (code the
	// debugger disassembles while IR and DR differ).
	if (!cpu_.read_virtual(addr, buf.data(), len, false) &&
	    !cpu_.read_virtual(addr, buf.data(), len, true))
		return "E14";
	std::string s;
	for (char c : buf)
		s += strprintf("%02x", uint8_t(c));
	return s;
}

bool GdbStub::write_mem(uint32_t addr, const std::string &hex)
{
	if (hex.size() % 2)
		return false;
	std::string buf(hex.size() / 2, '\0');
	// The whole text is decoded before memory is touched, so a bad digit writes nothing.
	for (size_t i = 0; i < buf.size(); i++) {
		int h = hexval(hex[2 * i]), l = hexval(hex[2 * i + 1]);
		if (h < 0 || l < 0)
			return false;
		buf[i] = char(h << 4 | l);
	}
	if (buf.empty())
		return true;
	return cpu_.write_virtual(addr, buf.data(), uint32_t(buf.size()), false) ||
	       cpu_.write_virtual(addr, buf.data(), uint32_t(buf.size()), true);
}

// Carries out one packet and returns the answer's body without sending it. An empty answer tells
// gdb the packet is not supported, except after c, s and k: there resume is true and serve sends
// nothing. how is set only along with resume.
std::string GdbStub::handle(const std::string &pkt, bool &resume, Resume &how)
{
	resume = false;
	if (pkt.empty())
		return "";
	char cmd = pkt[0];
	std::string arg = pkt.substr(1);
	uint32_t addr, len;
	uint64_t v;
	switch (cmd) {
	case '?':
		return strprintf("S%02x", last_sig_);
	case 'g':
		return read_regs();
	case 'G':
		return write_regs(arg) ? "OK" : "E01";
	case 'p': {
		std::string out;
		if (!parse_hex(arg, v) || !reg_hex(unsigned(v), out))
			return "E01";
		return out;
	}
	case 'P': {
		size_t eq = arg.find('=');
		if (eq == std::string::npos || !parse_hex(arg.substr(0, eq), v) ||
		    !set_reg(unsigned(v), arg.substr(eq + 1)))
			return "E01";
		return "OK";
	}
	case 'm':
		if (!parse_addr_len(arg, addr, len))
			return "E01";
		return read_mem(addr, len);
	case 'M': {
		size_t colon = arg.find(':');
		if (colon == std::string::npos ||
		    !parse_addr_len(arg.substr(0, colon), addr, len) ||
		    arg.size() - colon - 1 != 2 * size_t(len))
			return "E01";
		return write_mem(addr, arg.substr(colon + 1)) ? "OK" : "E14";
	}
	case 'Z':
	case 'z': {
		// Z0 software and Z1 hardware breakpoints are the same here.
		if (arg.size() < 3 || (arg[0] != '0' && arg[0] != '1') || arg[1] != ',')
			return "";
		if (!parse_addr_len(arg.substr(2), addr, len))
			return "E01";
		if (cmd == 'Z')
			cpu_.add_breakpoint(addr);
		else
			cpu_.remove_breakpoint(addr);
		return "OK";
	}
	case 'c':
	case 's':
		if (!arg.empty()) {
			if (!parse_hex(arg, v))
				return "E01";
			cpu_.set_pc(uint32_t(v));
		}
		resume = true;
		how = cmd == 'c' ? Resume::cont : Resume::step;
		return "";
	case 'D':
		resume = true;
		how = Resume::detach;
		return "OK";
	case 'k':
		resume = true;
		how = Resume::kill;
		return "";
	// There is one thread, number 1 in the q answers below, so selecting it or asking whether it
	// is alive succeeds for any argument.
	case 'H':
	case 'T':
		return "OK";
	case 'q':
		if (arg.rfind("Supported", 0) == 0)
			return "PacketSize=4000;qXfer:features:read+";
		if (arg == "Attached")
			return "1";
		if (arg == "C")
			return "QC1";
		if (arg == "fThreadInfo")
			return "m1";
		if (arg == "sThreadInfo")
			return "l";
		if (arg.rfind("Xfer:features:read:target.xml:", 0) == 0) {
			uint32_t off;
			// 30 is the length of the prefix matched above; what is left is the offset and length
			// in hex.
			if (!parse_addr_len(arg.substr(30), off, len))
				return "E01";
			std::string x = target_xml();
			if (off >= x.size())
				return "l";
			std::string part = x.substr(off, len);
			return (off + part.size() >= x.size() ? "l" : "m") + part;
		}
		return "";
	}
	return "";
}

GdbStub::Resume GdbStub::serve(int sig, bool reply)
{
	last_sig_ = sig;
	if (fd_ < 0)
		return Resume::detach;
	if (reply)
		put_packet(strprintf("S%02x", sig));
	std::string pkt;
	while (fd_ >= 0 && get_packet(pkt)) {
		bool resume;
		Resume how = Resume::cont;
		std::string answer = handle(pkt, resume, how);
		// A detach is answered before the connection closes; c, s and k get no answer here.
		if (!resume || how == Resume::detach)
			put_packet(answer);
		if (resume) {
			if (how == Resume::detach || how == Resume::kill) {
				hang_up();
			}
			return how;
		}
	}
	hang_up();
	return Resume::detach;
}

void GdbStub::exited(int status)
{
	if (fd_ < 0)
		return;
	// Only the low 8 bits fit the two digits, so -1 is reported as ff.
	put_packet(strprintf("W%02x", status & 0xff));
	hang_up();
}

} // namespace sim
