/*
 * Device-tree graphs: ports and endpoints that link devices (video
 * pipelines and the like), and the supplier parsing of the tree's
 * firmware nodes.
 */
#pragma once

#include <norva/compiler.h>
#include <norva/types.h>

struct fwnode;
struct fwnode_endpoint_info;
struct of_node;

extern "C" {
bool of_graph_has_ports(const of_node *node);
of_node *of_graph_next_port(const of_node *parent, of_node *prev);
of_node *of_graph_next_port_endpoint(const of_node *port, of_node *prev);
of_node *of_graph_get_next_endpoint(const of_node *parent, of_node *prev);
[[nodiscard]] int of_graph_parse_endpoint(const of_node *node, fwnode_endpoint_info *endpoint);
of_node *of_graph_endpoint_by_regs(const of_node *parent, int port_number, int endpoint_id);
of_node *of_graph_remote_endpoint(const of_node *node);
of_node *of_graph_port_parent(const of_node *node);
of_node *of_graph_remote_port_parent(const of_node *node);

/* Records a dependency on every supplier the node's properties name: 0, or -EINVAL. */
[[nodiscard]] int of_fwnode_link_suppliers(fwnode *fw);
}
