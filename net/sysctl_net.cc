/*
 * The root of the network settings (norva/net_sysctl.h): /proc/sys/net
 * exists on its own, each namespace keeps its tables in a set of its
 * own, and a task sees its namespace's set. Entries belong to the root
 * ids of the namespace's owning user namespace; an administrator of that
 * namespace gets the owner's permissions.
 */
#include <norva/capability.h>
#include <norva/errno.h>
#include <norva/kallsyms.h>
#include <norva/kernel.h>
#include <norva/module_loader.h>
#include <norva/net_namespace.h>
#include <norva/net_sysctl.h>
#include <norva/printk.h>
#include <norva/sysctl.h>
#include <norva/uidgid.h>

#include <asm/kernel_data_hooks.h>

namespace
{

net_namespace *set_namespace(sysctl_set *set)
{
	return record_of(set, net_namespace, sysctls);
}

sysctl_set *net_set_for_caller(sysctl_root *root)
{
	net_namespace *net = current_net_namespace();
	return net->sysctls_ready ? &net->sysctls : &root->default_set;
}

int net_set_visible(sysctl_set *set)
{
	return &current_net_namespace()->sysctls == set;
}

/* Owned by the root ids of the namespace's user namespace, where they map. */
void net_sysctl_set_ownership(sysctl_table_header *head, u32 *uid, u32 *gid)
{
	net_namespace *net = set_namespace(head->set);
	kuid_t u = make_kuid(net->user_ns, 0);
	kgid_t g = make_kgid(net->user_ns, 0);
	if (uid_valid(u))
		*uid = u.val;
	if (gid_valid(g))
		*gid = g.val;
}

/* An administrator of the namespace gets the owner's bits for group and others too. */
int net_sysctl_permissions(sysctl_table_header *head, const sysctl_table_entry *e)
{
	net_namespace *net = set_namespace(head->set);
	int mode = e->mode;
	if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN)) {
		int owner = (mode >> 6) & 7;
		return (mode & ~0077) | owner << 3 | owner;
	}
	return mode;
}

sysctl_root net_sysctl_root = {.set_for_caller = net_set_for_caller,
			       .owner_for_inode = net_sysctl_set_ownership,
			       .mode_for_caller = net_sysctl_permissions};

const sysctl_table_entry empty_net_table[1] = {};
sysctl_table_header *net_header;

int net_sysctl_net_init(net_namespace *net)
{
	sysctl_set_init(&net->sysctls, &net_sysctl_root, net_set_visible);
	net->sysctls_ready = true;
	return 0;
}

void net_sysctl_net_exit(net_namespace *net)
{
	net->sysctls_ready = false;
	sysctl_set_retire(&net->sysctls);
}

pernet_ops sysctl_pernet_ops = {
    .list = LIST_HEAD_INIT(sysctl_pernet_ops.list),
    .init = net_sysctl_net_init,
    .pre_exit = nullptr,
    .exit = net_sysctl_net_exit,
    .id = nullptr,
    .size = 0,
};

/* Where an entry's data lies when it is global: "kernel", "module", or none. */
const char *global_data_owner(const void *data)
{
	unsigned long addr = reinterpret_cast<unsigned long>(data);
	if (arch_kernel_data_contains(addr))
		return "kernel";
	if (module_of_address(addr))
		return "module";
	return nullptr;
}

bool table_names_global_data(const char *path, const sysctl_table_entry *table, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		const sysctl_table_entry &e = table[i];
		if (!(e.mode & 0222))
			continue;
		const char *where = global_data_owner(e.data);
		if (where) {
			_printk(KERN_WARNING "sysctl %s/%s: data points to %s global data: %ps\n",
				path, e.procname, where, e.data);
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" {

net_sysctl_registration *net_sysctl_register(net_namespace *net, const char *path,
					     const sysctl_table_entry *table, size_t count)
{
	if (net != &init_net && table_names_global_data(path, table, count))
		return nullptr;
	if (!net->sysctls_ready)
		return nullptr;
	return sysctl_register_table_in_set(&net->sysctls, path, table, count);
}

void net_sysctl_unregister(net_sysctl_registration *reg)
{
	unregister_sysctl_table(reg);
}

int net_sysctl_root_init(void)
{
	if (net_header)
		return 0;
	sysctl_set_init(&net_sysctl_root.default_set, &net_sysctl_root, nullptr);
	net_header = register_sysctl_sz("net", empty_net_table, 0);
	if (!net_header)
		return -ENOMEM;
	int err = register_pernet_subsys(&sysctl_pernet_ops);
	if (err) {
		unregister_sysctl_table(net_header);
		net_header = nullptr;
	}
	return err;
}

} // extern "C"
