/*
 * Test module "cma_hold": while it is loaded it holds a block of the
 * default contiguous area, so that the area's free figure shows the
 * block taken and given back.
 */
#include <norva/dma-contiguous.h>
#include <norva/errno.h>
#include <norva/module_def.h>

namespace
{
constexpr unsigned long HELD_PAGES = 64;
page *held;

int cma_hold_init(void)
{
	held = dma_contiguous_alloc_pages(nullptr, HELD_PAGES, 0, false);
	return held ? 0 : -ENOMEM;
}

void cma_hold_exit(void)
{
	(void)dma_contiguous_release_pages(nullptr, held, HELD_PAGES);
}
} // namespace

MODULE_DEFINE(cma_hold, cma_hold_init, cma_hold_exit);
