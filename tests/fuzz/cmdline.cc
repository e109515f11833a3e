/*
 * The kernel command line, as the start-up parses it: the early pass, the
 * normal pass (component parameters, then the option table, unknown words
 * to the first program's arguments and environment), and the words after
 * "--" as further arguments. The state the options set is put back to its
 * linked values between inputs, as each boot starts from it.
 */
#include "../../lib/test_errno.h"

#include <cstring>
#include <string>

#include <asm/setup.h>
#include <norva/boot_options.h>
#include <norva/err.h>
#include <norva/moduleparam.h>
#include <norva/printk.h>

#include "../../kernel/boot_options_state.h"

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	if (size >= COMMAND_LINE_SIZE)
		return -1;
	/* The passes keep pointers into the line: it lives until the next input. */
	static std::string early, line;
	boot_options_state_reset();
	early.assign(reinterpret_cast<const char *>(data), size);
	line = early;
	early_options_parse_string(early.data());
	char *rest =
	    params_parse_string("Booting kernel", line.data(), kernel_params_builtin,
				kernel_params_builtin_count, KERNEL_PARAM_LEVEL_COMPONENT,
				KERNEL_PARAM_LEVEL_COMPONENT, nullptr, option_unknown_handle);
	if (rest && !is_error_ptr(rest))
		(void)params_parse_string("Setting init args", rest, nullptr, 0, -1, -1, nullptr,
					  init_arg_add);
	return 0;
}
