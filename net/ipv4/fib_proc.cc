/*
 * The forwarding base under /proc/net: "route" (the main table in the
 * classic fixed-width form), "fib_trie" (the trie's nodes with every
 * alias, under each table) and "fib_triestat" (its statistics).
 */
#include <norva/errno.h>
#include <norva/fib.h>
#include <norva/kernel.h>
#include <norva/net_namespace.h>
#include <norva/netdevice.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>
#include <norva/sprintf.h>

namespace
{

// Renders a namespace's IPv4 routes as three read-only proc files. fib_proc_setup registers a show
// function for each with the namespace as private data, and this helper gets it back when the file
// is read. The show functions look up their tables by id and walk the tries inside an RCU read
// section, which must cover every use of a node, alias or route info. One goes from leaf to leaf
// by key; the other two visit inner nodes as well and track depth.
net_namespace *seq_net(seq_file *m)
{
	return static_cast<net_namespace *>(m->private_data);
}

// Pads to 127 characters plus the newline, giving 128-byte lines; longer text is not cut.
void padded_line(seq_file *m, const char *text)
{
	seq_printf(m, "%-127s\n", text);
}

int route_show(seq_file *m, void *)
{
	padded_line(m, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
		       "\tWindow\tIRTT");
	fib_table_record *t = fib_table_by_id(seq_net(m), RT_TABLE_MAIN);
	rcu_read_lock();
	// Each step searches again from the last key plus one. The highest key must end the loop
	// explicitly, since adding one would wrap to 0 and start the walk over.
	for (fib_trie_node *l = fib_trie_leaf_at_or_after(t, 0); l;
	     l = l->key == 0xffffffffu ? nullptr : fib_trie_leaf_at_or_after(t, l->key + 1)) {
		ip_fib_alias *fa;
		list_for_each_entry(fa, &l->leaf, link)
		{
			// A leaf can carry aliases of another table, so the table id is checked for each
			// alias.
			if (fa->table_id != RT_TABLE_MAIN || fa->type == RTN_BROADCAST ||
			    fa->type == RTN_MULTICAST)
				continue;
			// slen counts the host bits: 8 gives length 24 and mask 0xffffff00. Length 0 is
			// handled apart because shifting a 32-bit value by 32 is undefined.
			int len = 32 - fa->slen;
			u32 mask = len ? ~0u << (32 - len) : 0;
			const fib_route_info *fi = fa->info;
			unsigned flags = 0x0001;
			if (fa->type == RTN_UNREACHABLE || fa->type == RTN_PROHIBIT)
				flags |= 0x0200;
			if (fi && fi->leg_count && fi->leg.gw_family == 2 && fi->leg.gw != be32{})
				flags |= 0x0002;
			if (mask == 0xffffffffu)
				flags |= 0x0004;
			/* Addresses print as their network-order words. */
			be32 dst_wire = cpu_to_be32(l->key), mask_wire = cpu_to_be32(mask);
			u32 dst_word, mask_word, gw_word = 0;
			__builtin_memcpy(&dst_word, &dst_wire, 4);
			__builtin_memcpy(&mask_word, &mask_wire, 4);
			char text[160];
			if (fi) {
				// A route without a leg or device, such as one that only rejects, still gets a
				// line, with "*" as its interface.
				const char *dev =
				    fi->leg_count && fi->leg.dev ? fi->leg.dev->name : "*";
				if (fi->leg_count && fi->leg.gw_family == 2)
					__builtin_memcpy(&gw_word, &fi->leg.gw, 4);
				// The MTU column is derived from the advertised MSS by adding 40, so 1460 shows as
				// 1500; an unset MSS shows 0.
				u32 advmss = fi->metrics[RTAX_ADVMSS];
				(void)snprintf(text, sizeof(text),
					       "%s\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u",
					       dev, dst_word, gw_word, flags, 0, 0u, fi->priority,
					       mask_word, advmss ? int(advmss + 40) : 0,
					       fi->metrics[RTAX_WINDOW],
					       fi->metrics[RTAX_RTT] >> 3);
			} else {
				(void)snprintf(text, sizeof(text),
					       "*\t%08X\t%08X\t%04X\t%d\t%u\t%u\t%08X\t%d\t%u\t%u",
					       dst_word, 0u, flags, 0, 0u, 0u, mask_word, 0, 0u,
					       0u);
			}
			padded_line(m, text);
		}
	}
	rcu_read_unlock();
	return 0;
}

// Known scopes return string literals; others are formatted into buf, so the result must not
// outlive the caller's buffer.
const char *scope_name(u8 scope, char *buf, size_t len)
{
	switch (scope) {
	case RT_SCOPE_UNIVERSE:
		return "universe";
	case RT_SCOPE_SITE:
		return "site";
	case RT_SCOPE_LINK:
		return "link";
	case RT_SCOPE_HOST:
		return "host";
	case RT_SCOPE_NOWHERE:
		return "nowhere";
	default:
		(void)snprintf(buf, len, "scope=%d", scope);
		return buf;
	}
}

void indent(seq_file *m, int n)
{
	for (int i = 0; i < n; i++)
		seq_putc(m, ' ');
}

void table_title(seq_file *m, u32 id)
{
	if (id == RT_TABLE_LOCAL)
		seq_puts(m, "Local:\n");
	else if (id == RT_TABLE_MAIN)
		seq_puts(m, "Main:\n");
	else
		seq_printf(m, "Id %d:\n", int(id));
}

int trie_show(seq_file *m, void *)
{
	net_namespace *net = seq_net(m);
	fib_table_record *tables[2] = {fib_table_by_id(net, RT_TABLE_MAIN),
				       fib_table_by_id(net, RT_TABLE_LOCAL)};
	rcu_read_lock();
	for (fib_table_record *t : tables) {
		int depth;
		for (fib_trie_node *n = fib_trie_walk_next(t, nullptr, &depth); n;
		     n = fib_trie_walk_next(t, n, &depth)) {
			// Only a node directly below the trie's root prints the title, so a table with no
			// nodes leaves no output.
			if (n->parent == t->trie)
				table_title(m, t->id);
			be32 key = cpu_to_be32(n->key);
			if (!fib_node_is_leaf(n)) {
				// Inner nodes sit one level less deep than leaves at the same depth; the clamp
				// keeps depth 0 from giving a negative indent.
				indent(m, (depth > 0 ? depth - 1 : 0) * 3);
				// The prefix length is what remains above the bits this node indexes: pos 24 and
				// bits 2 give /6.
				seq_printf(m, "  +-- %pI4/%u %u %u %u\n", &key,
					   unsigned(32 - n->pos - n->bits), unsigned(n->bits),
					   n->full_children, n->empty_children);
				continue;
			}
			indent(m, depth * 3);
			seq_printf(m, "  |-- %pI4\n", &key);
			ip_fib_alias *fa;
			list_for_each_entry(fa, &n->leaf, link)
			{
				char sb[16], tb[16];
				// Types beyond the name table are formatted into tb instead, which keeps the index
				// in range.
				const char *type =
				    fa->type <= RTN_MAX ? fib_route_type_names[fa->type] : tb;
				if (fa->type > RTN_MAX)
					(void)snprintf(tb, sizeof(tb), "type %u", fa->type);
				indent(m, (depth + 1) * 3);
				seq_printf(m, "  /%u %s %s", unsigned(32 - fa->slen),
					   scope_name(fa->info->scope, sb, sizeof(sb)), type);
				if (fa->tos)
					seq_printf(m, " tos=%d", fa->tos);
				seq_putc(m, '\n');
			}
		}
	}
	rcu_read_unlock();
	return 0;
}

int triestat_show(seq_file *m, void *)
{
	// The sizes are fixed figures, not sizeof results, and the total below uses the same 32 and
	// 28.
	seq_printf(m, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n",
		   size_t(32), size_t(28));
	net_namespace *net = seq_net(m);
	fib_table_record *tables[2] = {fib_table_by_id(net, RT_TABLE_MAIN),
				       fib_table_by_id(net, RT_TABLE_LOCAL)};
	rcu_read_lock();
	for (fib_table_record *t : tables) {
		unsigned leaves = 0, depth_sum = 0, max_depth = 0, aliases = 0, nodes = 0,
			 nulls = 0;
		// Histogram of inner nodes by the number of key bits they index; bits must stay below 32
		// to fit.
		unsigned per_bits[32] = {};
		int depth;
		for (fib_trie_node *n = fib_trie_walk_next(t, nullptr, &depth); n;
		     n = fib_trie_walk_next(t, n, &depth)) {
			if (fib_node_is_leaf(n)) {
				leaves++;
				depth_sum += unsigned(depth);
				if (unsigned(depth) > max_depth)
					max_depth = unsigned(depth);
				ip_fib_alias *fa;
				list_for_each_entry(fa, &n->leaf, link) aliases++;
			} else {
				nodes++;
				per_bits[n->bits]++;
				nulls += n->empty_children;
			}
		}
		table_title(m, t->id);
		// Average depth in hundredths, using integers only: a depth sum of 7 over 3 leaves gives
		// 233, printed as 2.33. No leaves gives 0 rather than a division by zero.
		unsigned avg = leaves ? depth_sum * 100 / leaves : 0;
		seq_printf(m, "\tAver depth:     %u.%02d\n", avg / 100, int(avg % 100));
		seq_printf(m, "\tMax depth:      %u\n", max_depth);
		seq_printf(m, "\tLeaves:         %u\n", leaves);
		seq_printf(m, "\tPrefixes:       %u\n", aliases);
		seq_printf(m, "\tInternal nodes: %u\n\t", nodes);
		unsigned pointers = 0, top = 0;
		// Finds the widest node size in use, so the next loop ends there.
		for (unsigned b = 1; b < 32; b++)
			if (per_bits[b])
				top = b;
		for (unsigned b = 1; b <= top; b++) {
			if (per_bits[b])
				seq_printf(m, "  %u: %u", b, per_bits[b]);
			// A node indexing b bits has 2^b child slots, so two nodes of 3 bits add 16 pointers.
			pointers += (1u << b) * per_bits[b];
		}
		seq_putc(m, '\n');
		seq_printf(m, "\tPointers: %u\n", pointers);
		seq_printf(m, "Null ptrs: %u\n", nulls);
		// Adding 1023 rounds up to whole kilobytes: 10 leaves, 12 aliases, 4 nodes and 16 pointers
		// make 928 bytes, shown as 1.
		seq_printf(m, "Total size: %u  kB\n",
			   (32 * leaves + 36 * aliases + 28 * nodes + 4 * pointers + 1023) / 1024);
	}
	rcu_read_unlock();
	return 0;
}

} // namespace

// Creates all three entries or none: each failure removes those already made before returning
// -ENOMEM. A namespace without a proc directory counts as success.
extern "C" int fib_proc_setup(net_namespace *net)
{
	if (!net->proc_net)
		return 0;
	if (!proc_net_create_single_show("fib_trie", 0444, net->proc_net, trie_show, net))
		return -ENOMEM;
	if (!proc_net_create_single_show("fib_triestat", 0444, net->proc_net, triestat_show, net)) {
		(void)remove_proc_entry("fib_trie", net->proc_net);
		return -ENOMEM;
	}
	if (!proc_net_create_single_show("route", 0444, net->proc_net, route_show, net)) {
		(void)remove_proc_entry("fib_triestat", net->proc_net);
		(void)remove_proc_entry("fib_trie", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

// Removes the entries in reverse order of creation, and skips a namespace for which setup had no
// directory to use.
extern "C" void fib_proc_teardown(net_namespace *net)
{
	if (!net->proc_net)
		return;
	(void)remove_proc_entry("route", net->proc_net);
	(void)remove_proc_entry("fib_triestat", net->proc_net);
	(void)remove_proc_entry("fib_trie", net->proc_net);
}
