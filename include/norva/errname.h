/* Symbolic names of error numbers, for messages. */
#pragma once

extern "C" {
/* "-EINVAL" for -22, "EINVAL" for 22, null for numbers without a name. */
const char *error_name(int error);
}
