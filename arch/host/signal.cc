/*
 * The hosted crash report: recorded, never delivered.
 */
#include <asm/host_signal.h>

// Crash and exception reports only bump a counter and overwrite the last details in one global
// record, so callers carry on after ppc_die until a reset zeroes it.
struct saved_regs;

extern "C" {

host_fault_record host_faults;

void host_faults_reset(void)
{
	host_faults = {};
}

void ppc_die(const char *msg, saved_regs *, long sig)
{
	host_faults.dies++;
	host_faults.die_msg = msg;
	host_faults.die_sig = sig;
}

void ppc_exception(int sig, saved_regs *, int code, unsigned long addr)
{
	host_faults.exceptions++;
	host_faults.exc_sig = sig;
	host_faults.exc_code = code;
	host_faults.exc_addr = addr;
}
}
