/*
 * The simple power-managed bus over a small tree: a "simple-pm-bus" node
 * gets runtime power management and its child, and a system suspend forces
 * it into runtime suspend in the no-interrupt phase, and the forced resume
 * enables it again; a "simple-bus" node binds as "bus only" and keeps its
 * state. Removal ends the runtime management that the probe began.
 */
#include "../../lib/test_errno.h"

#include <gtest/gtest.h>

#include <norva/device.h>
#include <norva/platform_device.h>
#include <norva/pm_runtime.h>
#include <norva/pm_sleep.h>
#include <norva/suspend.h>

#include "../../kernel/time/fake_clocks.h"
#include "../../lib/pm_ready.h"
#include "fdt_blob_test.h"
#include "of_test_tree.h"

extern "C" {
extern platform_driver simple_pm_bus_driver;
int simple_pm_bus_driver_init(void);
}

namespace
{

struct SimplePmBus : ::testing::Test {
	static void SetUpTestSuite()
	{
		boot_clocks();
		ASSERT_EQ(pm_ready(), 0);
		ASSERT_EQ(platform_bus_start(), 0);
	}
};

platform_device *device_at(const test_tree &t, const char *path)
{
	platform_device *pdev = of_platform_device_for_node(t.path(path));
	EXPECT_NE(pdev, nullptr) << path;
	return pdev;
}

TEST_F(SimplePmBus, PmBusIsRuntimeManagedAndForcedDownInTheNoirqPhase)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("pm-bus").str("compatible", "simple-pm-bus").cells("#address-cells", {1});
	b.cells("#size-cells", {1}).raw("ranges", nullptr, 0);
	b.begin("kid@d000000").str("compatible", "test,kid").cells("reg", {0x0d000000, 4}).end();
	b.end();
	b.begin("plain").str("compatible", "simple-bus").end();
	b.end();
	test_tree t(b.finish());
	ASSERT_EQ(simple_pm_bus_driver_init(), 0);
	ASSERT_EQ(of_populate_platform_devices(nullptr, nullptr, nullptr, nullptr), 0);
	platform_device *pm = device_at(t, "/pm-bus"), *plain = device_at(t, "/plain");
	platform_device *kid = device_at(t, "/pm-bus/kid@d000000");
	ASSERT_TRUE(pm && plain && kid);
	EXPECT_EQ(pm->dev.driver, &simple_pm_bus_driver.drv);
	EXPECT_EQ(plain->dev.driver, &simple_pm_bus_driver.drv);
	EXPECT_EQ(kid->dev.parent, &pm->dev);
	EXPECT_FALSE(pm_rt_disabled(&pm->dev)) << "enabled by the probe";
	EXPECT_TRUE(pm_rt_disabled(&plain->dev)) << "bus only";

	/* Both awake before the system sleeps. */
	ASSERT_GE(pm_runtime_resume_with_flags(&pm->dev, 0), 0);
	ASSERT_EQ(pm->dev.power.runtime_status, RPM_ACTIVE);
	ASSERT_EQ(pm_runtime_set_status_checked(&plain->dev, RPM_ACTIVE), 0);
	unsigned transition = sleep_transition_enter();
	ASSERT_EQ(dpm_sleep_start(PM_EVENT_SUSPEND), 0);
	ASSERT_EQ(dpm_phase_suspend_late(PM_EVENT_SUSPEND), 0);
	EXPECT_EQ(pm->dev.power.runtime_status, RPM_ACTIVE) << "not before the noirq phase";
	ASSERT_EQ(dpm_phase_suspend_noirq(PM_EVENT_SUSPEND), 0);
	EXPECT_EQ(pm->dev.power.runtime_status, RPM_SUSPENDED);
	EXPECT_TRUE(pm_rt_disabled(&pm->dev)) << "held down until the forced resume";
	EXPECT_EQ(plain->dev.power.runtime_status, RPM_ACTIVE);
	dpm_phase_resume_noirq(PM_EVENT_RESUME);
	dpm_phase_resume_early(PM_EVENT_RESUME);
	EXPECT_FALSE(pm_rt_disabled(&pm->dev)) << "the forced resume undid its disable";
	EXPECT_EQ(pm->dev.power.runtime_status, RPM_SUSPENDED) << "nothing needed it awake";
	dpm_sleep_end(PM_EVENT_RESUME);
	sleep_transition_exit(transition);

	/* Unbinding ends the runtime management the probe began, and only that. */
	device_release_driver(&pm->dev);
	device_release_driver(&plain->dev);
	EXPECT_TRUE(pm_rt_disabled(&pm->dev));
	platform_device *still = of_platform_device_for_node(t.path("/pm-bus/kid@d000000"));
	EXPECT_EQ(still, kid) << "the populated child stays";
	if (still)
		put_device(&still->dev);
	put_device(&kid->dev);
	put_device(&pm->dev);
	put_device(&plain->dev);
	platform_device_unregister(kid);
	platform_device_unregister(pm);
	platform_device_unregister(plain);
	platform_driver_unregister(&simple_pm_bus_driver);
}

} // namespace
