/*
 * The system's identification: the release and version texts that the
 * start-up banner and the reports print (lib/early_services.cc until the
 * system-information calls exist).
 */
#pragma once

extern "C" {
extern const char kernel_release[];
extern const char kernel_version[];
}
