/*
 * The host stand-ins for the console: the accessors of io.h over fake
 * registers, the cache flush and the kernel call of the entry code, and the
 * wrapper's stop, which throws so that a test can observe it.
 */
#include "host_test_support.h"

#include <memory>

#include "io.h"
#include "stdio.h"

boot_image_layout boot_test_layout;
boot_fake_io boot_test_io;
std::string boot_test_console;
std::vector<std::pair<uptr, unsigned long>> boot_test_flushes;

namespace
{

void capture_write(const char *buf, int len)
{
	boot_test_console.append(buf, (size_t)len);
}

[[noreturn]] void throwing_exit(void)
{
	throw boot_stopped{};
}

u32 read_reg(uptr addr, int bits)
{
	u32 v = 0;
	if (!(bits == 32 && boot_test_io.read32 && boot_test_io.read32(addr, &v))) {
		auto it = boot_test_io.regs.find(addr);
		v = it == boot_test_io.regs.end() ? 0 : it->second;
	}
	boot_test_io.log.push_back({'r', bits, addr, v});
	return v;
}

void write_reg(uptr addr, u32 val, int bits)
{
	boot_test_io.log.push_back({'w', bits, addr, val});
	if (bits == 32 && boot_test_io.write32 && boot_test_io.write32(addr, val))
		return;
	/* An EXI transfer on a channel without a device completes at once. */
	boot_test_io.regs[addr] = bits == 32 && val == 0x19 ? val & ~1u : val;
}

} // namespace

u32 in_be32(uptr addr)
{
	return read_reg(addr, 32);
}

void out_be32(uptr addr, u32 val)
{
	write_reg(addr, val, 32);
}

u16 in_be16(uptr addr)
{
	return (u16)read_reg(addr, 16);
}

void out_be16(uptr addr, u16 val)
{
	write_reg(addr, val, 16);
}

u32 read_phys32(uptr addr)
{
	auto it = boot_test_io.phys.find(addr);
	return it == boot_test_io.phys.end() ? 0 : it->second;
}

extern "C" void flush_cache(void *addr, unsigned long len)
{
	boot_test_flushes.push_back({(uptr)addr, len});
}

extern "C" void boot_call_kernel(void *entry, unsigned long fdt_addr)
{
	throw boot_kernel_entered{entry, fdt_addr};
}

void boot_test_reset()
{
	boot_test_layout = {};
	boot_test_io = {};
	boot_test_console.clear();
	boot_test_flushes.clear();
	platform_ops = {};
	dt_ops = {};
	console_ops = {};
	loader_info = {};
	for (char &c : cmdline)
		c = 0;
	console_ops.write = capture_write;
	platform_ops.exit = throwing_exit;
}

void boot_fake_gecko::attach()
{
	auto *self = this;
	auto selected = std::make_shared<u32>(0); /* the command being transferred */
	auto other = boot_test_io.write32;        /* another adapter, say */
	boot_test_io.write32 = [self, selected, other](uptr addr, u32 val) {
		if (addr == self->base + 0x10) {
			*selected = val;
			return true;
		}
		if (addr == self->base + 0x0c && val == 0x19) {
			u32 cmd = *selected, answer = 0;
			if (cmd == 0x90000000) {
				answer = 0x04700000;
			} else if (cmd == 0xc0000000) {
				self->status_queries++;
				answer =
				    self->busy_polls > 0 ? (self->busy_polls--, 0u) : 0x04000000u;
			} else if ((cmd & 0xf0000000) == 0xb0000000) {
				self->received.push_back((char)((cmd >> 20) & 0xff));
			}
			boot_test_io.regs[self->base + 0x10] = answer;
			boot_test_io.regs[self->base + 0x0c] = 0; /* done at once */
			return true;
		}
		return other && other(addr, val);
	};
}
