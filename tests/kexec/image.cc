/*
 * The kexec test image: a freestanding program that runs at its physical
 * address with translation off. It checks what the relocation stub handed
 * over (r3 = 0, r4 = its own entry) and the data segment (100 bytes, then
 * zeros to the end of its two pages), reports on the USB Gecko through
 * the EXI registers and powers the console off through the GPIO lines.
 */
#include <stdint.h>

#include "../../include/hw/exi_usbgecko.h"

extern "C" char _start[];

namespace
{

constexpr uint32_t EXI_BASE = 0x0d006800;
constexpr uint32_t GPIO_BASE = 0x0d8000c0;
constexpr uint32_t GPIO_SHARED_OUT = 0x20, GPIO_SHARED_DIR = 0x24, GPIO_OWNER = 0x3c;
constexpr uint32_t GPIO_SHUTDOWN = 0x2;
constexpr uint32_t DATA_BASE = 0x00900000, DATA_BYTES = 100, DATA_MEMSZ = 8192;

inline uint32_t read32(uint32_t addr)
{
	uint32_t v;
	asm volatile("lwz %0,0(%1)\n\teieio" : "=r"(v) : "b"(addr) : "memory");
	return v;
}

inline void write32(uint32_t addr, uint32_t v)
{
	asm volatile("stw %0,0(%1)\n\teieio" : : "r"(v), "b"(addr) : "memory");
}

uint32_t channel;

uint32_t transfer(uint32_t word)
{
	write32(channel + EXI_CSR, EXI_CSR_SELECT);
	write32(channel + EXI_DATA, word);
	write32(channel + EXI_CR, EXI_CR_IMM_RW32);
	for (int polls = 0; read32(channel + EXI_CR) & EXI_CR_BUSY; polls++)
		if (polls == 10000)
			break;
	write32(channel + EXI_CSR, 0);
	return read32(channel + EXI_DATA);
}

void put(const char *s)
{
	for (; *s; s++) {
		if (*s == '\n')
			put("\r");
		for (int i = 0; i < 17; i++)
			if (transfer(UG_CMD_TX_STATUS) & UG_READY) {
				transfer(ug_send_word(uint8_t(*s)));
				break;
			}
	}
}

bool data_ok(void)
{
	auto *d = reinterpret_cast<const volatile uint8_t *>(DATA_BASE);
	for (uint32_t i = 0; i < DATA_MEMSZ; i++)
		if (d[i] != (i < DATA_BYTES ? uint8_t(i * 7 + 3) : 0))
			return false;
	return true;
}

} // namespace

extern "C" [[noreturn]] void image_main(uint32_t r3, uint32_t r4);
extern "C" [[noreturn]] void image_main(uint32_t r3, uint32_t r4)
{
	write32(EXI_CONTROL_PHYS, read32(EXI_CONTROL_PHYS) | EXI_CONTROL_PPC);
	channel = EXI_BASE;
	if (transfer(UG_CMD_IDENTIFY) != UG_ID)
		channel = EXI_BASE + EXI_CHANNEL_STRIDE;
	bool handed_over = r3 == 0 && r4 == reinterpret_cast<uint32_t>(_start);
	if (handed_over && data_ok())
		put("kexec-image: running, data ok\n");
	else if (!handed_over)
		put("kexec-image: running, bad registers\n");
	else
		put("kexec-image: running, bad data\n");
	write32(GPIO_BASE + GPIO_OWNER, read32(GPIO_BASE + GPIO_OWNER) & ~GPIO_SHUTDOWN);
	write32(GPIO_BASE + GPIO_SHARED_DIR, read32(GPIO_BASE + GPIO_SHARED_DIR) | GPIO_SHUTDOWN);
	write32(GPIO_BASE + GPIO_SHARED_OUT, read32(GPIO_BASE + GPIO_SHARED_OUT) | GPIO_SHUTDOWN);
	for (;;)
		asm volatile("");
}
