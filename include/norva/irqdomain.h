/*
 * Interrupt domains: the translation of one controller's hardware line
 * numbers into the kernel's interrupt numbers, and of device-tree
 * interrupt specifiers into interrupt numbers.
 */
#pragma once

#include <norva/irq.h>
#include <norva/list.h>
#include <norva/maple_tree.h>
#include <norva/mutex.h>
#include <norva/types.h>

struct fwnode;
struct irq_domain;
struct of_node;
struct of_reference_args;

/* Types of the controller firmware nodes made for controllers without a description. */
enum irq_controller_node_type : u32 {
	IRQ_CONTROLLER_NODE_NAMED = 1,    /* named "%s" */
	IRQ_CONTROLLER_NODE_NAMED_ID = 2, /* named "%s-%d" */
	IRQ_CONTROLLER_NODE_ADDRESS = 3,  /* named by its address */
};

#define IRQ_DOMAIN_NAME_ALLOCATED 0x2u

/* Bus tokens selecting between several domains of one node. */
enum irq_domain_bus_token : u32 {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED = 1,
};

#define IRQ_SPEC_MAX_PARAMS 16

/* An interrupt specifier: a firmware node and its parameter cells. */
struct irq_spec {
	struct fwnode *fwnode;
	u32 param_count;
	u32 param[IRQ_SPEC_MAX_PARAMS];
};

struct irq_domain_operations {
	bool (*match)(irq_domain *d, of_node *node, u32 bus_token);
	bool (*select)(irq_domain *d, irq_spec *specifier, u32 bus_token);
	int (*map)(irq_domain *d, unsigned irq, unsigned long hwirq);
	void (*unmap)(irq_domain *d, unsigned irq);
	int (*xlate)(irq_domain *d, of_node *node, const u32 *cells, unsigned count,
		     unsigned long *out_hwirq, u32 *out_type);
	void *hierarchy[5]; /* nothing in this system fills these */
};

struct irq_domain {
	list_head link;
	const char *name;
	const irq_domain_operations *ops;
	void *host_data;
	u32 flags;
	u32 mapping_count;
	mutex lock; /* serialises association and disposal */
	irq_domain *root;
	struct fwnode *fwnode;
	u32 bus_token;
	void *extra[2];
	void (*exit)(irq_domain *d);
	unsigned long hwirq_max;
	u32 revmap_size;
	maple_tree revmap_tree GUARDED_BY(lock);
	irq_data *revmap[];
};

/* Arguments of irq_domain_instantiate(). */
struct irq_domain_info {
	struct fwnode *fwnode;
	u32 domain_flags;
	u32 size;
	unsigned long hwirq_max;
	u32 direct_max;
	unsigned long hwirq_base;
	unsigned virq_base;
	u32 bus_token;
	const char *name_suffix;
	const irq_domain_operations *ops;
	void *host_data;
	void *extra[2];
	int (*init)(irq_domain *d);
	void (*exit)(irq_domain *d);
};

extern "C" {
fwnode *__irq_domain_alloc_fwnode(u32 type, int id, const char *name, phys_addr_t pa);
void irq_domain_free_fwnode(fwnode *fwnode);
irq_domain *irq_domain_instantiate(const irq_domain_info *info);
irq_domain *irq_domain_create_simple(fwnode *fwnode, unsigned size, unsigned first_irq,
				     const irq_domain_operations *ops, void *host_data);
void irq_domain_remove(irq_domain *domain);
void irq_domain_set_default(irq_domain *domain);
irq_domain *irq_domain_get_default(void);
unsigned irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq, const void *affinity);
unsigned irq_map_spec(irq_spec *specifier);
/* Maps a parsed device-tree interrupt: its controller's node and cells. */
unsigned irq_map_of_args(const of_reference_args *args);
/* A specifier for a controller node and its cells (at most 16 are taken). */
void irq_args_to_fwspec(const of_node *controller, const u32 *cells, unsigned count,
			irq_spec *specifier);
/* The domain registered for the specifier's node with that bus token, or null. */
irq_domain *irq_domain_find_by_fwspec(irq_spec *specifier, u32 bus_token);
/* Whether a firmware node is one that __irq_domain_alloc_fwnode made. */
bool irq_controller_fwnode_is(const fwnode *fw);
void irq_dispose_mapping(unsigned irq);
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned *irq);

/* Default translations of device-tree cells. */
[[nodiscard]] int irq_domain_xlate_onecell(irq_domain *d, of_node *node, const u32 *cells,
					   unsigned count, unsigned long *out_hwirq, u32 *out_type);
[[nodiscard]] int irq_domain_xlate_twocell(irq_domain *d, of_node *node, const u32 *cells,
					   unsigned count, unsigned long *out_hwirq, u32 *out_type);
[[nodiscard]] int irq_domain_xlate_onetwocell(irq_domain *d, of_node *node, const u32 *cells,
					      unsigned count, unsigned long *out_hwirq,
					      u32 *out_type);
}

static inline unsigned irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}

static inline unsigned irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
	unsigned irq = 0;
	return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
