/*
 * Managed device resources. The driver model owns them; until it exists an
 * action cannot be registered (lib/early_services.cc).
 */
#pragma once

struct device;

extern "C" {
/* Registers an action run when the device is released: 0 or -ENOMEM. */
[[nodiscard]] int __devm_add_action(device *dev, void (*action)(void *), void *data,
				    const char *name);
}
