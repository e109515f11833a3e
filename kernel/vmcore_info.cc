/*
 * The crash-dump information note in its least form: a fixed buffer that
 * start-up fills with layout lines, readable in a memory image.
 */
#include <norva/sprintf.h>
#include <norva/vmcore_info.h>

#include <stdarg.h>

namespace
{

constinit char vmcoreinfo_data[VMCOREINFO_BYTES];
constinit size_t vmcoreinfo_used;

} // namespace

extern "C" {

void vmcoreinfo_append_line(const char *fmt, ...)
{
	size_t room = sizeof(vmcoreinfo_data) - vmcoreinfo_used;
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(vmcoreinfo_data + vmcoreinfo_used, room, fmt, args);
	va_end(args);
	if (n < 0 || size_t(n) >= room) {
		vmcoreinfo_data[vmcoreinfo_used] = '\0';
		return;
	}
	vmcoreinfo_used += size_t(n);
}

const char *vmcoreinfo_text(void)
{
	return vmcoreinfo_data;
}

size_t vmcoreinfo_length(void)
{
	return vmcoreinfo_used;
}
}
