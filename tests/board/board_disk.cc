// The test disk as a driver uses it, bare-metal: its registers, a write
// that stays in the volatile cache, a flush, a read back through the rings
// into another buffer, each completion taken as an interrupt on Dodavaziv
// line 24, and a last write left in the cache (the simulator reports it
// lost at exit). Run with --disk IMAGE,wc.
#include "board_lib.h"

using namespace board;

namespace
{

constexpr uint32_t DISK = 0x0d7f0000;
constexpr uint32_t ID = DISK + 0x00, CAP_LO = DISK + 0x08, BLOCK = DISK + 0x0c,
		   FEATURES = DISK + 0x10, CMD_RING = DISK + 0x20, DONE_RING = DISK + 0x24,
		   DOORBELL = DISK + 0x28, DONE_INDEX = DISK + 0x2c, ACK = DISK + 0x30;
constexpr uint32_t CMDS = 0x00400000, DONES = 0x00400400, LISTS = 0x00400800;
constexpr uint32_t OUT = 0x00410000, IN = 0x00420000;
constexpr unsigned LINE = 24;

volatile unsigned disk_irqs, acked;
uint32_t produced;

void put32(uint32_t pa, uint32_t v)
{
	*reinterpret_cast<volatile uint32_t *>(pa) = v;
}

uint32_t get32(uint32_t pa)
{
	return *reinterpret_cast<volatile uint32_t *>(pa);
}

// The kernel's dispatch, cut down: Flipper line 14, then Dodavaziv line 24;
// the disk is acknowledged before its line is cleared.
uint32_t on_irq(uint32_t vector, uint32_t srr0, uint32_t)
{
	if (vector != 0x500)
		return srr0 + 4;
	uint32_t h = rd32(HLWD_FLAG) & rd32(HLWD_MASK);
	if (h & (1u << LINE)) {
		disk_irqs = disk_irqs + 1;
		acked = rd32(DONE_INDEX);
		wr32(ACK, acked);
		wr32(HLWD_FLAG, 1u << LINE);
	}
	wr32(PI_CAUSE, 1u << 14);
	return srr0;
}

// Queues one command on one buffer and waits for its interrupt: its status.
uint32_t command(uint8_t op, uint32_t sector, uint32_t count, uint32_t buf)
{
	uint32_t slot = CMDS + (produced % 32) * 32, list = LISTS + (produced % 32) * 8;
	put32(slot, uint32_t(op) << 24 | (count ? 1 : 0));
	put32(slot + 4, count);
	put32(slot + 8, 0);
	put32(slot + 12, sector);
	put32(slot + 16, list);
	put32(slot + 20, 0x7a000000 | produced);
	put32(list, buf);
	put32(list + 4, count * 512);
	unsigned before = disk_irqs;
	produced++;
	wr32(DOORBELL, produced);
	uint32_t start = mftbl();
	while (disk_irqs == before && mftbl() - start < 100000)
		;
	check(disk_irqs == before + 1, "the completion interrupt came");
	uint32_t done = DONES + ((produced - 1) % 32) * 8;
	check_eq(get32(done), 0x7a000000 | (produced - 1), "the completion names the command");
	return get32(done + 4);
}

} // namespace

void test_main()
{
	check_eq(rd32(ID), 0x4e44534b, "the disk's identification");
	check_eq(rd32(CAP_LO), 2048, "a 1 MiB image");
	check_eq(rd32(BLOCK), 512, "512-byte blocks");
	check_eq(rd32(FEATURES) & 0x3, 0x2, "a volatile write cache, writable");
	wr32(CMD_RING, CMDS);
	wr32(DONE_RING, DONES);

	// The Dodavaziv line and Flipper line 14 unmasked, interrupts on.
	wr32(HLWD_FLAG, 0xffffffff);
	wr32(HLWD_MASK, rd32(HLWD_MASK) | 1u << LINE);
	wr32(PI_MASK, 1u << 14);
	set_exception_handler(on_irq);
	mtmsr(mfmsr() | MSR_EE);

	for (uint32_t i = 0; i < 1024; i++)
		*reinterpret_cast<volatile uint8_t *>(OUT + i) = uint8_t(i * 13 + 1);
	check_eq(command(1, 100, 2, OUT), 0, "the write ends ok");
	check_eq(command(2, 0, 0, 0), 0, "the flush ends ok");
	check_eq(command(0, 100, 2, IN), 0, "the read ends ok");
	bool same = true;
	for (uint32_t i = 0; i < 1024; i++)
		same &= *reinterpret_cast<volatile uint8_t *>(IN + i) == uint8_t(i * 13 + 1);
	check(same, "the read brings back what was written");
	check_eq(command(0, 2047, 2, IN), 1, "a read past the end is an I/O error");
	check_eq(command(3, 0, 8, 0), 2, "discard is not supported here");
	check_eq(acked, produced, "every completion acknowledged");
	check_eq(rd32(HLWD_FLAG) & (1u << LINE), 0, "the line low once acknowledged");
	// Left in the cache: the simulator reports it lost.
	check_eq(command(1, 300, 1, OUT), 0, "a last write ends ok");

	mtmsr(mfmsr() & ~MSR_EE);
	set_exception_handler(nullptr);
}
