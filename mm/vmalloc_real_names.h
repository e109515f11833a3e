/*
 * Included first into the real virtual-area allocator and its host test:
 * the hosted layer carries stand-ins of the same two services for the
 * other host tests, so here the real ones take names of their own.
 */
#pragma once

#define vmalloc_noprof real_vmalloc_noprof
#define vfree          real_vfree
#define vmalloc_init   real_vmalloc_init
