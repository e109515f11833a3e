/*
 * The non-volatile memory core, shared with the layout bus.
 */
#pragma once

#include <norva/nvmem.h>

/* Publishes the "cells" directory of a provider once it has cells. */
[[nodiscard]] int nvmem_publish_cell_files(nvmem_provider *nvmem);
void nvmem_remove_all_cells(nvmem_provider *nvmem);
