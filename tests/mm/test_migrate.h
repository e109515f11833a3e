/* The page migration cases of the address-space test kernel. */
#pragma once

void migrate_selftest(void);
void migrate_pin(void);
void migrate_bench(void);
