/* What the parameter operations and their /sys/module files share. */
#pragma once

#include <norva/moduleparam.h>

/*
 * Sets kp from val under its parameter lock, first tainting the system
 * (with a notice) when the parameter is marked unsafe.
 */
[[nodiscard]] int param_set_checked(const kernel_param *kp, const char *val);
