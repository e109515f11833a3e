/*
 * ECN feedback over 127.0.0.1. With "tcp_ecn" 3 both ends agree on
 * Accurate ECN (TCP_INFO's mode 2); a sender whose IP_TOS marks every
 * segment CE stands in for a congested path: the receiver counts the
 * CE-marked segments and their payload bytes, and the sender learns the
 * count from the ACE field of the receiver's segments and the CE bytes
 * from its Accurate ECN options ("tcp_ecn_option" 0: none are sent, and
 * the ACE field alone counts). With "tcp_ecn" 1
 * both ends agree on classic ECN (mode 1), with 0 on none.
 */
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tcp_common.h"

namespace
{

constexpr int TCP_INFO = 11, IP_TOS = 1;
const char *SETTING = "/proc/sys/net/ipv4/tcp_ecn";

struct ecn_info {
	unsigned mode, delivered_ce, received_ce, received_ce_bytes, received_ect0_bytes;
	/* What the peer's Accurate ECN options reported, and what they showed (2: counters). */
	unsigned peer_ce_bytes, peer_ect0_bytes, option_seen;
};

bool info_of(int fd, ecn_info *out)
{
	unsigned char b[280] = {};
	unsigned len = sizeof(b);
	if (getsockopt(fd, SOL_TCP, TCP_INFO, b, &len) != 0 || len != sizeof(b))
		return false;
	auto at = [&](int off) {
		unsigned v;
		memcpy(&v, b + off, 4);
		return v;
	};
	*out = {at(276) >> 30, at(196), at(248), at(272),
		at(268),       at(260), at(256), (at(276) >> 28) & 3};
	return true;
}

/* A connection to l: the client and the accepted end. */
bool pair(int l, int *c, int *a)
{
	*c = tcp_connect_to(port_of(l));
	*a = *c >= 0 ? accept4(l, nullptr, nullptr, 0) : -1;
	return *a >= 0;
}

void accurate()
{
	CHECK(write_text(SETTING, "3") == 0);
	int l = tcp_listener(), c = -1, a = -1;
	CHECK(l >= 0 && pair(l, &c, &a));
	ecn_info ci = {}, ai = {};
	CHECK(info_of(c, &ci) && info_of(a, &ai) && ci.mode == 2 && ai.mode == 2);
	CHECK(ci.delivered_ce == 0 && ai.received_ce == 0);

	/* Ten rounds: 100 CE-marked bytes one way, one byte back carrying the ACE field. */
	CHECK(set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0 && set_int(a, SOL_TCP, TCP_NODELAY, 1) == 0);
	CHECK(set_int(c, SOL_IP, IP_TOS, 3) == 0);
	char buf[100];
	memset(buf, 'e', sizeof(buf));
	bool ok = true;
	for (int i = 0; i < 10 && ok; i++) {
		char got[100];
		size_t n = 0;
		ok = write(c, buf, sizeof(buf)) == ssize_t(sizeof(buf));
		while (ok && n < sizeof(got)) {
			ssize_t r = read(a, got + n, sizeof(got) - n);
			ok = r > 0;
			n += ok ? size_t(r) : 0;
		}
		ok = ok && write(a, "k", 1) == 1 && read(c, got, 1) == 1;
	}
	CHECK(ok);
	CHECK(info_of(c, &ci) && info_of(a, &ai));
	/* Every data segment arrived CE: its bytes all counted as CE, none as ECT(0). */
	CHECK(ai.received_ce >= 10 && ai.received_ce_bytes == 1000);
	CHECK(ci.received_ce_bytes == 0 && ci.received_ce == 0);
	/* The sender learnt at least the marks on its data, never more than were received. */
	CHECK(ci.delivered_ce >= 10 && ci.delivered_ce <= ai.received_ce);
	CHECK(ci.mode == 2 && ai.mode == 2);
	/* Both ends send the option (the listener's SYN-ACK first): the sender learns the CE
	 * bytes exactly. */
	CHECK(ci.option_seen == 2 && ai.option_seen == 2);
	CHECK(ci.peer_ce_bytes == 1000 && ci.peer_ect0_bytes == 0);

	/* Unmarked data is counted as ECT(0) payload. */
	CHECK(set_int(c, SOL_IP, IP_TOS, 0) == 0);
	CHECK(write(c, buf, 50) == 50);
	char got[100];
	size_t n = 0;
	while (n < 50) {
		ssize_t r = read(a, got + n, sizeof(got) - n);
		if (r <= 0)
			break;
		n += size_t(r);
	}
	CHECK(n == 50 && info_of(a, &ai) && ai.received_ect0_bytes == 50 &&
	      ai.received_ce_bytes == 1000);
	CHECK(write(a, "k", 1) == 1 && read(c, got, 1) == 1);
	CHECK(info_of(c, &ci) && ci.peer_ect0_bytes == 50 && ci.peer_ce_bytes == 1000);
	close(c);
	close(a);
	close(l);
}

/* With "tcp_ecn_option" 0 no option is sent: the counts come from the ACE field alone. */
void without_option()
{
	const char *OPTION = "/proc/sys/net/ipv4/tcp_ecn_option";
	char old[16] = {};
	CHECK(read_text(OPTION, old, sizeof(old)) > 0 && old[0] == '2');
	CHECK(write_text(SETTING, "3") == 0 && write_text(OPTION, "0") == 0);
	int l = tcp_listener(), c = -1, a = -1;
	CHECK(l >= 0 && pair(l, &c, &a));
	CHECK(set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0 && set_int(a, SOL_TCP, TCP_NODELAY, 1) == 0);
	CHECK(set_int(c, SOL_IP, IP_TOS, 3) == 0);
	char buf[100] = {}, got[100];
	size_t n = 0;
	CHECK(write(c, buf, sizeof(buf)) == ssize_t(sizeof(buf)));
	while (n < sizeof(got)) {
		ssize_t r = read(a, got + n, sizeof(got) - n);
		if (r <= 0)
			break;
		n += size_t(r);
	}
	CHECK(n == sizeof(got) && write(a, "k", 1) == 1 && read(c, got, 1) == 1);
	ecn_info ci = {}, ai = {};
	CHECK(info_of(c, &ci) && info_of(a, &ai) && ci.mode == 2 && ai.mode == 2);
	CHECK(ci.delivered_ce >= 1 && ai.received_ce_bytes == 100);
	CHECK(ci.option_seen == 0 && ai.option_seen == 0 && ci.peer_ce_bytes == 0);
	close(c);
	close(a);
	close(l);
	CHECK(write_text(OPTION, "2") == 0);
}

void classic_and_off()
{
	const struct {
		const char *setting;
		unsigned mode;
	} cases[] = {{"1", 1}, {"0", 0}, {"2", 0}};
	for (const auto &k : cases) {
		CHECK(write_text(SETTING, k.setting) == 0);
		int l = tcp_listener(), c = -1, a = -1;
		ecn_info ci = {}, ai = {};
		CHECK(l >= 0 && pair(l, &c, &a) && info_of(c, &ci) && info_of(a, &ai) &&
		      ci.mode == k.mode && ai.mode == k.mode);
		close(c);
		close(a);
		close(l);
	}
}

} // namespace

int main(int, char **, char **)
{
	int nl = route_socket();
	CHECK(nl >= 0 && lo_up(nl) == 0);
	char old[16] = {};
	CHECK(read_text(SETTING, old, sizeof(old)) > 0 && old[0] == '2');
	accurate();
	without_option();
	classic_and_off();
	CHECK(write_text(SETTING, "2") == 0);
	close(nl);
	return check::finish("tcp_ecn");
}
