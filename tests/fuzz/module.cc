/*
 * Module images, as the module loader takes them before any of their code
 * runs: the ELF checks (header, section table, the unique sections, the
 * symbol table and its strings, the version records, the module record),
 * then the steps that use what the checks let through: section addresses,
 * trampoline sizing, layout and placement, symbol linking against a small
 * table of kernel exports, the module's symbol tables and every relocation
 * section. The module's memory is released afterwards as a failed load
 * releases it.
 */
#include "kmalloc_balance.h"
#include "../../lib/test_errno.h"

#include <cstring>
#include <vector>

#include <asm/host_tables.h>
#include <norva/module_loader.h>
#include <norva/module_record.h>
#include <norva/string.h>

namespace
{

/* By name, as the kernel's table is sorted; far from the modules, so calls need trampolines. */
const ksymtab_entry kernel_exports[] = {
    {0xc0101000, "__static_call_update", ""},
    {0xc0102000, "__symbol_get", ""},
    {0xc0103000, "__symbol_put", ""},
    {0xc0104000, "_printk", ""},
    {0xc0105000, "kfree", ""},
    {0xc0106000, "module_put_by_address", ""},
    {0xc0107000, "msleep", ""},
    {0xc0108000, "param_ops_charp", ""},
    {0xc0109000, "param_ops_int", ""},
    {0xc010a000, "snprintf", ""},
    {0xc010b000, "static_key_count_get", ""},
    {0xc010c000, "static_key_slow_dec", ""},
    {0xc010d000, "static_key_slow_inc", ""},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	static bool ready;
	if (!ready) {
		ready = true;
		kernel_exports_set(kernel_exports, kernel_exports + ARRAY_SIZE(kernel_exports));
	}
	if (size < sizeof(mod_elf_hdr))
		return -1;
	/* The image in word-aligned memory of exactly its size, as the load call copies it. */
	std::vector<u32> words((size + 3) / 4);
	memcpy(words.data(), data, size);
	module_load_info info{};
	info.hdr = reinterpret_cast<mod_elf_hdr *>(words.data());
	info.len = size;
	if (module_image_check(&info, 0))
		return 0;
	module_image_set_addresses(&info);
	if (KLIBC(strnlen)(info.mod->name, MODULE_NAME_LEN) == MODULE_NAME_LEN)
		return 0;
	if (module_plt_sections_size(info.hdr, info.sechdrs, info.secstrings, info.mod))
		return 0;
	module_image_layout(&info, info.mod);
	module_kallsyms_layout(&info, info.mod);
	if (module_image_place(&info))
		return 0;
	module *mod = info.mod;
	if (!module_symbols_simplify(mod, &info)) {
		module_kallsyms_build(&info, mod);
		(void)module_relocations_apply(&info, mod);
	}
	module_memory_release(mod);
	return 0;
}
