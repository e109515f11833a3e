/*
 * Device-tree interrupts: a node's n-th interrupt found ("interrupts" with
 * its interrupt parent, or "interrupts-extended"), walked through the
 * "interrupt-map" tables of nexus nodes to its controller, and handed to
 * the interrupt domains for an interrupt number.
 */
#pragma once

#include <norva/byteorder.h>
#include <norva/compiler.h>
#include <norva/types.h>

struct irq_domain;
struct of_node;
struct of_reference_args;

extern "C" {
/* Controllers whose "interrupt-map" the walk does not follow. */
extern const char *const of_irq_map_excluded[];

[[nodiscard]] int of_irq_read_u32(const of_node *node, const char *name, u32 *value);
of_node *of_irq_parent_node(const of_node *node);
const be32 *of_irq_map_entry_parent(const be32 *entry, int cells_left, of_reference_args *result);
[[nodiscard]] int of_irq_translate(const be32 *address, of_reference_args *result);
[[nodiscard]] int of_irq_parse_index(const of_node *node, int index, of_reference_args *result);
/* The interrupt number of the node's index-th interrupt, or 0. */
unsigned irq_of_parse_and_map(const of_node *node, int index);
/* The same, or -EPROBE_DEFER while the controller has no domain, or a parse error. */
[[nodiscard]] int of_irq_resolve(const of_node *node, int index);
[[nodiscard]] int of_irq_get_byname(const of_node *node, const char *name);
irq_domain *of_irq_find_domain(const of_node *node, u32 bus_token);
/* No controller publishes per-interrupt affinity here: always null. */
const void *of_irq_affinity(const of_node *node, int index);
}
