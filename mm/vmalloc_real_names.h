/*
 * Included first into the real virtual-area allocator and its host test:
 * the hosted layer carries stand-ins of the same two services for the
 * other host tests, so here the real ones take names of their own.
 */
#pragma once

#define vmalloc_noprof            real_vmalloc_noprof
#define vfree                     real_vfree
#define vfree_later               real_vfree_later
#define vmalloc_init              real_vmalloc_init
#define vmalloc_ready             real_vmalloc_ready
#define ioremap_in_vmalloc_for    real_ioremap_in_vmalloc_for
#define iounmap_in_vmalloc        real_iounmap_in_vmalloc
#define vmalloc_on_node           real_vmalloc_on_node
#define is_vmalloc_addr           real_is_vmalloc_addr
#define vrealloc                  real_vrealloc
#define is_vmalloc_or_module_addr real_is_vmalloc_or_module_addr
#define vmalloc_to_page           real_vmalloc_to_page
