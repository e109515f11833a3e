/*
 * Classic packet-filter programs: the input's 8-byte instructions go
 * through the checker (opcodes, jumps inside the program, scratch words
 * stored before they are read, a return at the end) and the converter.
 * The secure-computing whitelist decides which may run on a call's data:
 * those run in the interpreter on call data taken from the input's start.
 */
#include "kmalloc_balance.h"
#include <cstring>
#include <vector>

#include <norva/bpf.h>
#include <norva/errno.h>
#include <norva/filter.h>
#include <norva/seccomp.h>

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	kmalloc_balance balance;
	u32 len = u32(size / sizeof(bpf_classic_insn));
	if (!len || len > BPF_CLASSIC_MAX_INSNS)
		return -1;
	/* An exact-size copy: the checks must not read past the program. */
	std::vector<bpf_classic_insn> insns(len);
	memcpy(insns.data(), data, len * sizeof(bpf_classic_insn));
	if (bpf_classic_check(insns.data(), len))
		return 0;
	bool runs = seccomp_insn_whitelist(insns.data(), len) == 0;
	int err;
	bpf_prog *prog = bpf_classic_convert(insns.data(), len, &err);
	if (err)
		return 0;
	prog = bpf_prog_pick_runtime(prog, &err);
	if (err)
		return 0;
	if (runs) {
		seccomp_call_data sd;
		memset(&sd, 0, sizeof(sd));
		memcpy(&sd, data, size < sizeof(sd) ? size : sizeof(sd));
		(void)bpf_prog_run(prog, &sd);
	}
	bpf_prog_release_now(prog);
	return 0;
}
