/* The range the host tests name as the kernel's data (asm/kernel_data_hooks.h). */
extern "C" {
unsigned long host_kernel_data_start, host_kernel_data_end;
}
