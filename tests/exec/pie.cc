/*
 * A position-independent program whose segments ask for 64 KiB alignment,
 * run without an interpreter (/bin/pie of the execution test image). It
 * needs no relocation: it reads where its program headers are mapped from
 * the auxiliary vector and exits with 42 when the image starts on a
 * 64 KiB boundary (the headers follow the 52-byte file header at the
 * image's start), else with 1.
 */
namespace
{

constexpr unsigned long AUX_PROGRAM_HEADERS = 3, AUX_HEADER_SIZE = 4;
constexpr unsigned long FILE_HEADER_BYTES = 52, ALIGNMENT = 0x10000;
constexpr long CALL_EXIT = 1;

} // namespace

/* Entered from pie_start.S with the initial stack: argc, argv, envp, the auxiliary vector. */
extern "C" [[noreturn]] void pie_main(const unsigned long *sp);

extern "C" void pie_main(const unsigned long *sp)
{
	const unsigned long *p = sp + 1 + sp[0] + 1;
	while (*p)
		p++;
	unsigned long headers = 0, header_size = 0;
	for (p++; p[0]; p += 2) {
		if (p[0] == AUX_PROGRAM_HEADERS)
			headers = p[1];
		if (p[0] == AUX_HEADER_SIZE)
			header_size = p[1];
	}
	bool aligned =
	    headers && header_size == 32 && !((headers - FILE_HEADER_BYTES) & (ALIGNMENT - 1));
	register long number asm("r0") = CALL_EXIT;
	register long status asm("r3") = aligned ? 42 : 1;
	for (;;)
		asm volatile("sc" : : "r"(number), "r"(status) : "memory");
}
