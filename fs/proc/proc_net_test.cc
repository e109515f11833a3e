/*
 * The per-namespace network trees of /proc over a registrant of the tests'
 * own that puts one sequence file and one single-show file in every
 * namespace's tree: the trees made and removed with their namespaces, an
 * open file keeping a second namespace alive until its release queues the
 * teardown, the initial namespace never counted, the refusals of an open,
 * and the process-only mount that shows a namespace only to a mounter with
 * the network-administration capability.
 */
#include "../mounted_files_fixture.h"

#include "internal.h"

#include <norva/net_namespace.h>
#include <norva/nsproxy.h>
#include <norva/proc_fs.h>
#include <norva/seq_file.h>

#include <cstdlib>
#include <vector>

namespace
{

void *one_start(seq_file *, loff_t *pos)
{
	return *pos == 0 ? reinterpret_cast<void *>(1) : nullptr;
}
void *one_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void one_stop(seq_file *, void *) {}
int one_show(seq_file *, void *)
{
	return 0;
}
constexpr seq_iterator_ops one_record = {one_start, one_stop, one_next, one_show};

std::vector<net_namespace *> stopped;

int files_start(net_namespace *net)
{
	if (!proc_create_net_data("records", 0444, net->proc_net, &one_record, 16, nullptr))
		return -ENOMEM;
	if (!proc_net_create_single_show("summary", 0444, net->proc_net_stat, one_show, nullptr))
		return -ENOMEM;
	return 0;
}
void files_stop(net_namespace *net)
{
	stopped.push_back(net);
	(void)remove_proc_entry("summary", net->proc_net_stat);
	(void)remove_proc_entry("records", net->proc_net);
}
pernet_ops files_ops = {{}, files_start, nullptr, files_stop, nullptr, 0};

struct ProcNet : MountedFilesWorld {
	static void SetUpTestSuite()
	{
		MountedFilesWorld::SetUpTestSuite();
		static bool booted;
		if (booted)
			return;
		booted = true;
		nsproxy_boot_init();
		seq_file_cache_init();
		proc_entry_caches_init();
		proc_net_init();
		ASSERT_EQ(register_pernet_subsys(&files_ops), 0);
	}
	void SetUp() override
	{
		MountedFilesWorld::SetUp();
		stopped.clear();
	}

	/* A bare inode of an entry and a file over it, as an open of the entry would have. */
	struct opened {
		proc_inode *pi;
		file f;
	};
	static opened *over(proc_dir_entry *e, unsigned mode)
	{
		auto *o = static_cast<opened *>(calloc(1, sizeof(opened)));
		o->pi = static_cast<proc_inode *>(calloc(1, sizeof(proc_inode)));
		o->pi->entry = e;
		o->f.f_inode = &o->pi->vfs_inode;
		o->f.mode = mode;
		return o;
	}
	static void done(opened *o)
	{
		free(o->pi);
		free(o);
	}
	static int open(opened *o) { return o->pi->entry->ops->open(&o->pi->vfs_inode, &o->f); }
	static int release(opened *o)
	{
		return o->pi->entry->ops->release(&o->pi->vfs_inode, &o->f);
	}
	static proc_dir_entry *child(proc_dir_entry *dir, const char *name)
	{
		proc_dir_entry *e = proc_entry_find(dir, name, unsigned(strlen(name)));
		if (e)
			proc_entry_put(e); /* the tree keeps its own reference */
		return e;
	}
	/* Runs a namespace's queued teardown (no workers run on the host). */
	static void run_teardown(net_namespace *net)
	{
		ASSERT_FALSE(list_empty(&net->cleanup)) << "the teardown was queued";
		net_namespace_cleanup_queued();
	}
};

TEST_F(ProcNet, EveryNamespaceHasATreeWithStatAndTheLink)
{
	ASSERT_NE(init_net.proc_net, nullptr);
	EXPECT_STREQ(init_net.proc_net->name, "net");
	EXPECT_EQ(init_net.proc_net->parent, &proc_root_entry);
	EXPECT_EQ(init_net.proc_net->data, &init_net);
	EXPECT_TRUE(init_net.proc_net->flags & entry_force_lookup);
	/* The tree's root is linked nowhere: /proc's own "net" is the link. */
	proc_dir_entry *link = child(&proc_root_entry, "net");
	ASSERT_NE(link, nullptr);
	EXPECT_NE(link, init_net.proc_net);
	EXPECT_TRUE(mode_is_lnk(link->mode));
	EXPECT_STREQ(static_cast<const char *>(link->data), "self/net");
	EXPECT_EQ(child(init_net.proc_net, "stat"), init_net.proc_net_stat);
	EXPECT_EQ(init_net.proc_net->nlink, 3u);

	net_namespace *second = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(second));
	ASSERT_NE(second->proc_net, nullptr);
	EXPECT_NE(second->proc_net, init_net.proc_net);
	proc_dir_entry *records = child(second->proc_net, "records");
	ASSERT_NE(records, nullptr);
	EXPECT_TRUE(records->flags & entry_force_lookup);
	EXPECT_NE(child(second->proc_net_stat, "summary"), nullptr);
	net_namespace_put(second);
	EXPECT_EQ(stopped, std::vector<net_namespace *>{second});
}

TEST_F(ProcNet, AnOpenFileKeepsASecondNamespaceAlive)
{
	net_namespace *second = net_namespace_copy(CL_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(is_error_ptr(second));
	opened *records = over(child(second->proc_net, "records"), FM_READ);
	opened *summary = over(child(second->proc_net_stat, "summary"), FM_READ);
	ASSERT_EQ(open(records), 0);
	ASSERT_EQ(open(summary), 0);
	auto *m = static_cast<seq_file *>(records->f.private_data);
	EXPECT_EQ(*static_cast<net_namespace **>(m->private_data), second);
	EXPECT_EQ(static_cast<seq_file *>(summary->f.private_data)->private_data, second);

	net_namespace_put(second); /* the creator's reference */
	EXPECT_TRUE(stopped.empty()) << "two files still hold it";
	EXPECT_EQ(release(summary), 0);
	EXPECT_TRUE(stopped.empty()) << "one file still holds it";
	EXPECT_EQ(release(records), 0);
	EXPECT_TRUE(stopped.empty()) << "the teardown is queued, not run by the release";

	/* Gone once the count is zero: a new open is refused. */
	opened *late = over(child(second->proc_net, "records"), FM_READ);
	EXPECT_EQ(open(late), -ENXIO);
	run_teardown(second);
	EXPECT_EQ(stopped, std::vector<net_namespace *>{second});
	done(late);
	done(records);
	done(summary);
}

TEST_F(ProcNet, TheInitialNamespaceIsNeverCountedAndWritesNeedAHandler)
{
	opened *o = over(child(init_net.proc_net, "records"), FM_READ);
	unsigned before = refcount_read(&init_net.ns.ref_count);
	ASSERT_EQ(open(o), 0);
	EXPECT_EQ(refcount_read(&init_net.ns.ref_count), before);
	EXPECT_EQ(release(o), 0);
	EXPECT_EQ(refcount_read(&init_net.ns.ref_count), before);
	EXPECT_TRUE(list_empty(&init_net.cleanup));
	done(o);

	opened *w = over(child(init_net.proc_net, "records"), FM_READ | FM_WRITE);
	EXPECT_EQ(open(w), -EACCES);
	EXPECT_EQ(w->f.private_data, nullptr);
	done(w);
}

TEST_F(ProcNet, APidOnlyMountShowsTheNamespaceOnlyToANetworkAdministrator)
{
	nsproxy *saved = init_task.nsproxy;
	init_task.nsproxy = &init_nsproxy;
	cred *weak = prepare_creds();
	ASSERT_NE(weak, nullptr);
	weak->cap_effective &= ~(capability_set(1) << CAP_NET_ADMIN);
	proc_mount_info info{};
	struct {
		bool pid_only;
		const cred *mounter;
		bool shown;
	} cases[] = {
	    {false, weak, true},
	    {true, weak, false},
	    {true, &init_cred, true},
	};
	for (const auto &c : cases) {
		info.pid_only = c.pid_only;
		info.mounter_cred = c.mounter;
		net_namespace *net = proc_net_of_task(&info, &init_task);
		EXPECT_EQ(net, c.shown ? &init_net : nullptr) << c.pid_only;
	}
	/* A task without a set has no namespace to show. */
	init_task.nsproxy = nullptr;
	info.pid_only = false;
	EXPECT_EQ(proc_net_of_task(&info, &init_task), nullptr);
	init_task.nsproxy = saved;
	cred_abort(weak);
}

} // namespace
