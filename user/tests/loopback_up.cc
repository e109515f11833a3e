/*
 * The loopback interface as start-up leaves it, for the first command at
 * the shell: up with ::1 in /proc/net/if_inet6, and a TCP connection to
 * 127.0.0.1 that carries a byte. It changes nothing itself.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "tcp_common.h"

int main(int, char **, char **)
{
	CHECK(
	    check::file_has("/proc/net/if_inet6", "00000000000000000000000000000001 01 80 10 80"));
	int listener = tcp_listener();
	if (!CHECK(listener >= 0))
		return check::finish("loopback_up");
	int client = tcp_connect_to(port_of(listener));
	int server = client >= 0 ? accept4(listener, nullptr, nullptr, 0) : -1;
	char byte = 0;
	CHECK(client >= 0 && server >= 0 && write(client, "x", 1) == 1 &&
	      read(server, &byte, 1) == 1 && byte == 'x');
	close(server);
	close(client);
	close(listener);
	return check::finish("loopback_up");
}
