// Support of the bare-metal board tests: register access, the USB Gecko
// console, checks that count passes and failures, MINI messages, power-off
// and reset. A test defines test_main(); board_start() runs it, prints
// "N passed, N failed" and powers the console off.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace board
{

inline uint32_t rd32(uint32_t pa)
{
	asm volatile("sync" ::: "memory");
	uint32_t v = *reinterpret_cast<volatile uint32_t *>(pa);
	asm volatile("isync" ::: "memory");
	return v;
}
inline void wr32(uint32_t pa, uint32_t v)
{
	asm volatile("sync" ::: "memory");
	*reinterpret_cast<volatile uint32_t *>(pa) = v;
	asm volatile("eieio" ::: "memory");
}
inline uint16_t rd16(uint32_t pa)
{
	asm volatile("sync" ::: "memory");
	uint16_t v = *reinterpret_cast<volatile uint16_t *>(pa);
	asm volatile("isync" ::: "memory");
	return v;
}
inline uint8_t rd8(uint32_t pa)
{
	asm volatile("sync" ::: "memory");
	uint8_t v = *reinterpret_cast<volatile uint8_t *>(pa);
	asm volatile("isync" ::: "memory");
	return v;
}

inline uint32_t mfmsr()
{
	uint32_t v;
	asm volatile("mfmsr %0" : "=r"(v));
	return v;
}
inline void mtmsr(uint32_t v)
{
	asm volatile("sync; mtmsr %0; isync" ::"r"(v) : "memory");
}
inline uint32_t mftbl()
{
	uint32_t v;
	asm volatile("mftb %0" : "=r"(v));
	return v;
}
constexpr uint32_t MSR_EE = 0x8000, MSR_ME = 0x1000;

// Register blocks (physical; the tests run untranslated).
constexpr uint32_t PI_CAUSE = 0x0c003000, PI_MASK = 0x0c003004;
constexpr uint32_t HW = 0x0d800000, HW_MIRROR = 0x0d000000;
constexpr uint32_t IPC_PPC = HW_MIRROR + 0x00, IPC_DOORBELL = HW_MIRROR + 0x04,
		   IPC_ARM = HW_MIRROR + 0x08;
constexpr uint32_t HLWD_FLAG = HW + 0x30, HLWD_MASK = HW + 0x34, HLWD_ARM_MASK = HW + 0x3c;
constexpr uint32_t EXI_CTRL = HW + 0x70;
constexpr uint32_t GPIO_OUT = HW + 0xc0, GPIO_SHARED_OUT = HW + 0xe0, GPIO_SHARED_DIR = HW + 0xe4,
		   GPIO_OWNER = HW + 0xfc;
constexpr uint32_t RESET_CTRL = HW + 0x194;
constexpr uint32_t EXI_BASE = HW_MIRROR + 0x6800;
constexpr uint32_t VI_VTR = 0x0c002000;

// One 32-bit immediate EXI transfer on `channel`.
uint32_t exi_transfer(unsigned channel, uint32_t word);
// The channel of a USB Gecko (0 slot A, 1 slot B), or -1.
int gecko_find();
// The console output goes to this channel (-1: nowhere).
void gecko_use(int channel);
// A received byte, or -1.
int gecko_getc();

void putc(char c);
void puts(const char *s);
// %d %u %x %s %c with optional zero padding and width (%08x).
void printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Checks: a failure prints its description and counts.
void check(bool ok, const char *what);
void check_eq(uint32_t got, uint32_t want, const char *what);
unsigned failures();

// MINI's message interface as the kernel's client uses it.
struct mini_msg {
	uint32_t code, tag, arg[6];
};
struct mini_rings {
	uint32_t in, in_size, out, out_size;
};
// Reads the header; false when there is none.
bool mini_header(mini_rings &r);
bool mini_post(const mini_rings &r, const mini_msg &m, bool ring_doorbell);
bool mini_recv(const mini_rings &r, mini_msg &m);

[[noreturn]] void power_off();
[[noreturn]] void system_reset();

// The last exception taken. The default handler goes on after the
// instruction of a synchronous exception (for a machine check SRR0 already
// points there) and masks the Flipper controller on an external one.
struct exception_record {
	uint32_t vector, srr0, srr1, dar, dsisr;
	unsigned count;
};
extern volatile exception_record last_exception;
// Replaces the default handler; returns the address to continue at.
using exception_handler = uint32_t (*)(uint32_t vector, uint32_t srr0, uint32_t srr1);
void set_exception_handler(exception_handler h);

} // namespace board

// Entry points reached from start.S.
extern "C" uint32_t board_exception(uint32_t vector, uint32_t srr0, uint32_t srr1, uint32_t dar,
				    uint32_t dsisr);
extern "C" void board_start();
extern "C" void board_resume();

// Defined by each test.
void test_main();
// Defined by a test that suspends: entered after MINI restarts the processor.
void test_resume();
