/*
 * The component framework: components that bind and unbind as told and
 * record it, one aggregate whose match list names them by device, and the
 * managed resources their binds take.
 */
#include "../../lib/test_errno.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/component.h>
#include <norva/device.h>
#include <norva/devres.h>
#include <norva/slab.h>

#include "../../lib/printk_capture.h"

namespace
{

std::vector<std::string> journal;
// No device has index -1, so that value lets all binds succeed.
int fail_bind_of = -1; /* the component index whose bind fails */
int fail_with = 0;

void free_device(device *dev)
{
	kfree(dev);
}

// The returned device carries the reference from device_initialize. The fixture drops it in
// TearDown, and free_device then frees the memory.
device *new_device(const char *name)
{
	auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	device_initialize(dev);
	dev->release = free_device;
	EXPECT_EQ(dev_set_name(dev, "%s", name), 0);
	return dev;
}

// Reads the digit after the first letter, so "c2" gives 2. It works just for the single-digit
// names made in SetUp.
int index_of(device *dev)
{
	return dev_name(dev)[1] - '0';
}

int comp_bind(device *comp, device *, void *)
{
	// Recorded before the failure check, so a bind that fails still shows up in the journal.
	journal.push_back(std::string("bind ") + dev_name(comp));
	if (index_of(comp) == fail_bind_of)
		return fail_with;
	/* A resource on the component, released by the unbind's group. */
	EXPECT_NE(devm_kmalloc(comp, 16, GFP_KERNEL), nullptr);
	return 0;
}

void comp_unbind(device *comp, device *, void *)
{
	journal.push_back(std::string("unbind ") + dev_name(comp));
}

const component_callbacks comp_ops = {comp_bind, comp_unbind};

int agg_result;

// Recorded ahead of the component binds, which is why "aggregate bind" leads each expected
// sequence. A component's error takes precedence over agg_result.
int agg_bind(device *parent)
{
	journal.push_back("aggregate bind");
	int ret = component_bind_each(parent, nullptr);
	return ret ? ret : agg_result;
}

void agg_unbind(device *parent)
{
	journal.push_back("aggregate unbind");
	component_unbind_each(parent, nullptr);
}

const component_aggregate_callbacks agg_ops = {agg_bind, agg_unbind};

int same_device(device *dev, void *data)
{
	return dev == data;
}

// Googletest builds a fresh fixture for each test, but the journal and the failure settings are
// globals, so SetUp has to reset them.
struct Components : ::testing::Test {
	device *parent = nullptr;
	device *c[3] = {};
	component_match_list *match = nullptr;
	component_aggregate agg = {};

	void SetUp() override
	{
		journal.clear();
		fail_bind_of = -1;
		fail_with = 0;
		agg_result = 0;
		parent = new_device("parent");
		for (int i = 0; i < 3; i++) {
			char name[4] = {'c', char('0' + i), 0, 0};
			c[i] = new_device(name);
		}
	}
	void TearDown() override
	{
		// The framework does not free the match list, so the fixture does. Tests must have removed
		// their aggregate by now, since it still points at this list.
		component_match_free(match, parent);
		for (device *d : c) {
			// Checked before put_device, which may free the device. An entry left over would mean
			// that a bind was not paired with an unbind.
			EXPECT_TRUE(list_empty(&d->devres_head))
			    << "every bind's resource was released";
			put_device(d);
		}
		(void)devres_drain(parent);
		put_device(parent);
	}
	void aggregate_over(std::initializer_list<device *> wanted)
	{
		// A fatal assertion here leaves this helper but not the calling test. agg.match is set
		// after the loop because the first add allocates the list.
		for (device *d : wanted)
			ASSERT_EQ(component_match_add(&match, d, same_device, nullptr), 0);
		agg.ops = &agg_ops;
		agg.parent = parent;
		agg.match = match;
	}
};

TEST_F(Components, TypeZeroIsRefused)
{
	printk_capture cap;
	EXPECT_EQ(component_register_typed(c[0], &comp_ops, 0), -EINVAL);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
	// A nonzero type is accepted by the same call, so the refusal above comes from the zero alone.
	ASSERT_EQ(component_register_typed(c[0], &comp_ops, 2), 0);
	component_unregister(c[0], &comp_ops);
}

TEST_F(Components, UnknownComponentWarns)
{
	printk_capture cap;
	component_unregister(c[0], &comp_ops);
	EXPECT_NE(cap.text().find("WARNING"), std::string::npos);
}

TEST_F(Components, BroughtUpWhenTheLastArrivesAndTakenDownWhenOneGoes)
{
	aggregate_over({c[0], c[1], c[2]});
	ASSERT_EQ(component_register(c[0], &comp_ops), 0);
	// Returns 0 although c1 and c2 are not registered yet: the aggregate is waiting, not failing.
	ASSERT_EQ(component_aggregate_add(&agg), 0);
	ASSERT_EQ(component_register(c[2], &comp_ops), 0);
	EXPECT_TRUE(journal.empty()) << "c1 is missing";
	ASSERT_EQ(component_register(c[1], &comp_ops), 0);
	EXPECT_EQ(journal,
		  (std::vector<std::string>{"aggregate bind", "bind c0", "bind c1", "bind c2"}))
	    << "table order, not registration order";
	EXPECT_TRUE(agg.bound);
	journal.clear();
	// Removing one component takes the whole aggregate down, in reverse table order, and c1 still
	// gets its own unbind.
	component_unregister(c[1], &comp_ops);
	EXPECT_EQ(journal, (std::vector<std::string>{"aggregate unbind", "unbind c2", "unbind c1",
						     "unbind c0"}));
	EXPECT_FALSE(agg.bound);
	component_unregister(c[0], &comp_ops);
	component_unregister(c[2], &comp_ops);
	// Still needed, because an aggregate that was taken down stays on the list.
	component_aggregate_del(&agg);
}

TEST_F(Components, DeferralUnbindsInReverseWithoutAReport)
{
	aggregate_over({c[0], c[1], c[2]});
	for (device *d : c)
		ASSERT_EQ(component_register(d, &comp_ops), 0);
	// With c2 failing, c0 and c1 have been bound and are rolled back as c1, c0. c2 gets no unbind
	// because its bind never succeeded.
	fail_bind_of = 2;
	fail_with = -EPROBE_DEFER;
	{
		printk_capture cap;
		EXPECT_EQ(component_aggregate_add(&agg), -EPROBE_DEFER);
		EXPECT_EQ(cap.text().find("failed to bind"), std::string::npos) << cap.text();
		EXPECT_EQ(cap.text().find("adev bind failed"), std::string::npos) << cap.text();
	}
	EXPECT_EQ(journal, (std::vector<std::string>{"aggregate bind", "bind c0", "bind c1",
						     "bind c2", "unbind c1", "unbind c0"}));
	EXPECT_FALSE(agg.bound);

	journal.clear();
	fail_with = -EIO;
	{
		printk_capture cap;
		// The same aggregate can be added again because the failed add unlisted it and gave up its
		// claims. This time the error is an ordinary one, so both messages are expected; -EIO
		// prints as -5.
		EXPECT_EQ(component_aggregate_add(&agg), -EIO);
		EXPECT_NE(cap.text().find("failed to bind c2"), std::string::npos) << cap.text();
		EXPECT_NE(cap.text().find("adev bind failed: -5"), std::string::npos) << cap.text();
	}
	for (device *d : c)
		component_unregister(d, &comp_ops);
}

TEST_F(Components, ADuplicateEntryIsSkipped)
{
	// Both entries name c0. The second is marked as a duplicate, so the journal shows one bind
	// here and one unbind on removal.
	aggregate_over({c[0], c[0]});
	ASSERT_EQ(component_register(c[0], &comp_ops), 0);
	ASSERT_EQ(component_aggregate_add(&agg), 0);
	EXPECT_EQ(journal, (std::vector<std::string>{"aggregate bind", "bind c0"}));
	EXPECT_TRUE(match->entries[1].duplicate);
	journal.clear();
	component_aggregate_del(&agg);
	EXPECT_EQ(journal, (std::vector<std::string>{"aggregate unbind", "unbind c0"}));
	// Deleting the aggregate leaves c0 registered, so it has to be unregistered separately.
	component_unregister(c[0], &comp_ops);
}

} // namespace
