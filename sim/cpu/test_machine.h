// The test machine of the processor's unit tests: 12 MB of RAM, a fresh
// processor in supervisor state with the caches on, "b ." at every vector,
// and encoders for the instructions the tests run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>

#include "cpu.h"

namespace cpu_test
{

using namespace sim;

// ---- encodings ----
constexpr uint32_t d_form(uint32_t op, uint32_t rt, uint32_t ra, uint32_t imm)
{
	return op << 26 | rt << 21 | ra << 16 | (imm & 0xffff);
}
constexpr uint32_t x_form(uint32_t op, uint32_t rt, uint32_t ra, uint32_t rb, uint32_t xo,
			  uint32_t rc = 0)
{
	return op << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
constexpr uint32_t addi(uint32_t rt, uint32_t ra, uint32_t imm)
{
	return d_form(14, rt, ra, imm);
}
constexpr uint32_t lwz(uint32_t rt, uint32_t ra, uint32_t d)
{
	return d_form(32, rt, ra, d);
}
constexpr uint32_t stw(uint32_t rs, uint32_t ra, uint32_t d)
{
	return d_form(36, rs, ra, d);
}
constexpr uint32_t mfspr(uint32_t rt, uint32_t spr)
{
	return 31u << 26 | rt << 21 | ((spr & 31) << 5 | spr >> 5) << 11 | 339 << 1;
}
constexpr uint32_t mtspr(uint32_t spr, uint32_t rs)
{
	return 31u << 26 | rs << 21 | ((spr & 31) << 5 | spr >> 5) << 11 | 467 << 1;
}
constexpr uint32_t SC = 0x44000002, NOP = 0x60000000, ISYNC = 0x4c00012c, RFI = 0x4c000064;
constexpr uint32_t TRAP = 0x7fe00008;        // tw 31,0,0
constexpr uint32_t ISEL = 0x7c00001e;        // not on the 750CL
constexpr uint32_t MFMSR3 = 0x7c6000a6;      // mfmsr r3
constexpr uint32_t MTMSR3 = 0x7c600124;      // mtmsr r3
constexpr uint32_t FADD = 0xfc01102a;        // fadd f0,f1,f2
constexpr uint32_t FDIV = 0xfc011024;        // fdiv f0,f1,f2
constexpr uint32_t branch_self = 0x48000000; // b .

constexpr uint32_t CODE = 0x4000;
constexpr uint32_t RAM = 0x00c00000;

struct Machine : ::testing::Test {
	Bus bus;
	Clock clock;
	std::unique_ptr<Cpu> cpu;

	// Tables of cases call SetUp() again: memory is cleared, the processor
	// made anew.
	void SetUp() override
	{
		if (uint8_t *ram = bus.ram(0, RAM))
			memset(ram, 0, RAM);
		else
			bus.add_ram(0, RAM);
		cpu = std::make_unique<Cpu>(bus, clock);
		cpu->set_translate_after(1); // translated from the first run
		cpu->reset();
		cpu->set_spr(spr::HID0, hid0::ICE | hid0::DCE);
		cpu->set_msr(msr::ME | msr::FP);
		// Every vector holds "b ." so a taken exception is easy to see.
		for (uint32_t v = 0x100; v <= 0xf00; v += 0x100)
			put(v, branch_self);
		cpu->set_pc(CODE);
	}

	void put(uint32_t pa, uint32_t w)
	{
		uint8_t be[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
		bus.external_write(pa, be, 4);
	}
	uint32_t get(uint32_t pa)
	{
		const uint8_t *p = bus.ram(pa, 4);
		return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
	}
	void code(std::initializer_list<uint32_t> words, uint32_t at = CODE)
	{
		for (uint32_t w : words) {
			put(at, w);
			at += 4;
		}
	}
	Regs &r() { return cpu->regs(); }
};

} // namespace cpu_test
