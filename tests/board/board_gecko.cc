// The USB Gecko on EXI: which channel answers the identify command, the
// EXI control bit, transmit with the wrapper's 17-poll limit against a busy
// adapter, and receive from the host. Without an adapter the program has no
// console: it checks that no channel identifies and signals a failure by a
// system reset instead of a power-off.
#include "board_lib.h"

using namespace board;

namespace
{
// The wrapper's ug_putc: 17 status polls, then the byte is dropped.
void putc17(int ch, char c)
{
	for (int i = 0; i < 17; i++) {
		if (exi_transfer(unsigned(ch), 0xc0000000) & 0x04000000) {
			exi_transfer(unsigned(ch), 0xb0000000 | uint32_t(uint8_t(c)) << 20);
			return;
		}
	}
}
} // namespace

void test_main()
{
	int ch = gecko_find();
	if (ch < 0) {
		for (unsigned n = 0; n < 3; n++)
			check(exi_transfer(n, 0x90000000) != 0x04700000, "no adapter answers");
		if (failures())
			system_reset();
		power_off();
	}
	printf("gecko on channel %d\n", ch);
	for (unsigned n = 0; n < 3; n++) {
		uint32_t id = exi_transfer(n, 0x90000000);
		check(int(n) == ch ? id == 0x04700000 : id != 0x04700000, "identify per channel");
	}
	// Without the EXI bus nothing reaches the adapter.
	wr32(EXI_CTRL, rd32(EXI_CTRL) & ~1u);
	check(exi_transfer(unsigned(ch), 0x90000000) != 0x04700000, "no transfer without the bus");
	wr32(EXI_CTRL, rd32(EXI_CTRL) | 1);
	check_eq(exi_transfer(unsigned(ch), 0x90000000), 0x04700000, "the bus given back");

	putc('[');
	for (const char *s = "xyz"; *s; s++)
		putc17(ch, *s);
	puts("]\n");

	// Receive a line from the host, if it sends one.
	char line[64];
	unsigned n = 0;
	uint32_t t0 = mftbl();
	while (n < sizeof line - 1 && mftbl() - t0 < 2000000) {
		int c = gecko_getc();
		if (c < 0)
			continue;
		if (c == '\n')
			break;
		line[n++] = char(c);
	}
	line[n] = 0;
	printf("received: %s\n", line);
}
