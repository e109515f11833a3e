/*
 * The machine part of kexec in the host tests: nothing to prepare, and no
 * image can be entered.
 */
#include <cstdio>
#include <cstdlib>

#include <norva/kexec.h>

extern "C" {
int kexec_machine_prepare(kexec_image *)
{
	return 0;
}

void kexec_machine_cleanup(kexec_image *) {}

void kexec_machine_boot(kexec_image *)
{
	fprintf(stderr, "hosted: kexec boot\n");
	abort();
}
}
