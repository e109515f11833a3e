/* The hosted attribute change: recorded, not applied. */
#include <asm/host_attr_change.h>

extern "C" {
inode_attr_change host_attr_change_last;
int host_attr_change_calls;
int host_attr_change_result;

int notify_change(mnt_idmap *, dentry *, inode_attr_change *change, inode **)
{
	host_attr_change_last = *change;
	host_attr_change_calls++;
	return host_attr_change_result;
}
}
