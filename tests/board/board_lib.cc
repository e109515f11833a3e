// Bare-metal support of the board tests.
#include "board_lib.h"

namespace board
{

namespace
{
// While this is -1, putc() drops its byte and gecko_getc() returns -1, so tests run unchanged
// without an adapter.
int gecko_channel = -1;
unsigned passed, failed;
exception_handler handler;

uint32_t exi_reg(unsigned channel, uint32_t off)
{
	return EXI_BASE + channel * 0x14 + off;
}

// Digits come out lowest first into buf and are printed backwards; the do loop makes 0 print one
// digit. Padding fills up to width and never truncates: 0x2a in base 16 with width 8 gives six
// pads, then "2a".
void put_unsigned(uint32_t v, unsigned base, int width, char pad)
{
	char buf[12];
	int n = 0;
	do {
		buf[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v);
	while (n < width--)
		putc(pad);
	while (n)
		putc(buf[--n]);
}
} // namespace

volatile exception_record last_exception;

// Loads the word, starts the transfer, then spins until bit 0 of the register at 0x0c clears; only
// then does the data register hold the reply.
uint32_t exi_transfer(unsigned channel, uint32_t word)
{
	wr32(exi_reg(channel, 0x00), 0xd0);
	wr32(exi_reg(channel, 0x10), word);
	wr32(exi_reg(channel, 0x0c), 0x19);
	while (rd32(exi_reg(channel, 0x0c)) & 1)
		;
	wr32(exi_reg(channel, 0x00), 0);
	return rd32(exi_reg(channel, 0x10));
}

int gecko_find()
{
	for (unsigned ch = 0; ch < 2; ch++) {
		if (exi_transfer(ch, 0x90000000) == 0x04700000)
			return int(ch);
	}
	return -1;
}

void gecko_use(int channel)
{
	gecko_channel = channel;
}

// Asks once and never waits, so callers poll. A received byte is returned as 0 to 255, which keeps
// it distinct from -1.
int gecko_getc()
{
	if (gecko_channel < 0)
		return -1;
	unsigned ch = unsigned(gecko_channel);
	if (!(exi_transfer(ch, 0xd0000000) & 0x04000000))
		return -1;
	uint32_t v = exi_transfer(ch, 0xa0000000);
	return (v & 0x08000000) ? int((v >> 16) & 0xff) : -1;
}

// Gives up after 101 busy polls and drops the byte, so a stalled adapter can't hang a test.
void putc(char c)
{
	if (gecko_channel < 0)
		return;
	unsigned ch = unsigned(gecko_channel);
	for (int i = 0; i < 101; i++) {
		if (exi_transfer(ch, 0xc0000000) & 0x04000000) {
			// The uint8_t cast stops a negative char from sign-extending over the command bits;
			// 'A' (0x41) is sent as 0xb4100000.
			exi_transfer(ch, 0xb0000000 | uint32_t(uint8_t(c)) << 20);
			return;
		}
	}
}

void puts(const char *s)
{
	while (*s)
		putc(*s++);
}

void printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			putc(*fmt);
			continue;
		}
		char pad = ' ';
		int width = 0;
		fmt++;
		// The '0' isn't consumed here; the width loop takes it as a leading zero, so %08x gives
		// pad '0' and width 8.
		if (*fmt == '0')
			pad = '0';
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		switch (*fmt) {
		case 'd': {
			int v = va_arg(ap, int);
			if (v < 0) {
				putc('-');
				v = -v;
			}
			put_unsigned(uint32_t(v), 10, width, pad);
			break;
		}
		case 'u':
			put_unsigned(va_arg(ap, uint32_t), 10, width, pad);
			break;
		case 'x':
			put_unsigned(va_arg(ap, uint32_t), 16, width, pad);
			break;
		case 's':
			puts(va_arg(ap, const char *));
			break;
		case 'c':
			putc(char(va_arg(ap, int)));
			break;
		// A lone % at the end: return now, since the loop's increment would step past the
		// terminator.
		case '\0':
			va_end(ap);
			return;
		default:
			putc(*fmt);
		}
	}
	va_end(ap);
}

void check(bool ok, const char *what)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL: %s\n", what);
}

void check_eq(uint32_t got, uint32_t want, const char *what)
{
	if (got == want) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL: %s: got 0x%08x, want 0x%08x\n", what, got, want);
}

unsigned failures()
{
	return failed;
}

namespace
{
uint32_t be(const volatile uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
} // namespace

bool mini_header(mini_rings &r)
{
	uint32_t hdr = rd32(0x13fffffc);
	// The upper bound leaves room for the 24 header bytes read below, ending at 0x13ffffff. On
	// failure r is left untouched.
	if (hdr < 0x10000000 || hdr > 0x13ffffe8)
		return false;
	const volatile uint8_t *h = reinterpret_cast<const volatile uint8_t *>(hdr);
	if (h[0] != 'I' || h[1] != 'P' || h[2] != 'C')
		return false;
	r.in = be(h + 8);
	r.in_size = be(h + 12);
	r.out = be(h + 16);
	r.out_size = be(h + 20);
	return true;
}

// The low half of IPC_PPC is this side's write index, the high half mini_recv()'s read index.
// Sizes must be powers of two for the masks to wrap.
bool mini_post(const mini_rings &r, const mini_msg &m, bool ring_doorbell)
{
	uint32_t word = rd32(IPC_PPC);
	uint32_t tail = word & 0xffff;
	uint32_t head = rd32(IPC_ARM) >> 16;
	// One slot stays empty so that a full ring differs from an empty one: with 8 slots, tail 7 and
	// head 0, the post is refused.
	if (((tail + 1) & (r.in_size - 1)) == head)
		return false;
	volatile uint32_t *slot = reinterpret_cast<volatile uint32_t *>(r.in + tail * 32);
	slot[0] = m.code;
	slot[1] = m.tag;
	for (int i = 0; i < 6; i++)
		slot[2 + i] = m.arg[i];
	// Advance the index only after the slot is filled, or the other side could read a half-written
	// message.
	wr32(IPC_PPC, (word & 0xffff0000) | ((tail + 1) & (r.in_size - 1)));
	if (ring_doorbell)
		wr32(IPC_DOORBELL, 1);
	return true;
}

bool mini_recv(const mini_rings &r, mini_msg &m)
{
	uint32_t word = rd32(IPC_PPC);
	uint32_t head = word >> 16;
	if (head == (rd32(IPC_ARM) & 0xffff))
		return false;
	const volatile uint32_t *slot =
	    reinterpret_cast<const volatile uint32_t *>(r.out + head * 32);
	m.code = slot[0];
	m.tag = slot[1];
	for (int i = 0; i < 6; i++)
		m.arg[i] = slot[2 + i];
	// Frees the slot only after it is copied out, and keeps mini_post()'s index in the low half.
	wr32(IPC_PPC, ((head + 1) & (r.out_size - 1)) << 16 | (rd32(IPC_PPC) & 0xffff));
	return true;
}

void power_off()
{
	// The kernel's sequence: owner, direction, then the shared output.
	wr32(GPIO_OWNER, rd32(GPIO_OWNER) & ~0x2u);
	wr32(GPIO_SHARED_DIR, rd32(GPIO_SHARED_DIR) | 0x2);
	wr32(GPIO_SHARED_OUT, rd32(GPIO_SHARED_OUT) | 0x2);
	for (;;)
		__asm__ volatile(""); // an empty loop may be deleted
}

void system_reset()
{
	wr32(RESET_CTRL, rd32(RESET_CTRL) & ~0x1u);
	for (;;)
		__asm__ volatile(""); // an empty loop may be deleted
}

void set_exception_handler(exception_handler h)
{
	handler = h;
}

} // namespace board

using namespace board;

// Records the exception first, so it is visible even to an installed handler, which then alone
// decides the address to continue at.
extern "C" uint32_t board_exception(uint32_t vector, uint32_t srr0, uint32_t srr1, uint32_t dar,
				    uint32_t dsisr)
{
	last_exception.vector = vector;
	last_exception.srr0 = srr0;
	last_exception.srr1 = srr1;
	last_exception.dar = dar;
	last_exception.dsisr = dsisr;
	last_exception.count = last_exception.count + 1;
	if (handler)
		return handler(vector, srr0, srr1);
	switch (vector) {
	case 0x500:
		// The cause is still pending, so without masking the interrupt would be taken again on
		// return.
		wr32(PI_MASK, 0);
		return srr0;
	case 0x200: // SRR0 is already past the access
	case 0x900:
	case 0xc00:
		return srr0;
	}
	return srr0 + 4;
}

extern "C" void board_start()
{
	gecko_use(gecko_find());
	test_main();
	printf("%u passed, %u failed\n", passed, failed);
	power_off();
}

// Doesn't search for the adapter again: output uses the current gecko_channel, and the totals
// continue from the current counters.
extern "C" void board_resume()
{
	test_resume();
	printf("%u passed, %u failed\n", passed, failed);
	power_off();
}

// Lets tests that never suspend link; a test's own definition overrides it.
__attribute__((weak)) void test_resume() {}
