/*
 * Platform devices for a bus node's children and drivers bound by
 * "compatible": probe on match in either registration order, a failed
 * probe leaves the device for the next driver, remove on unregistering.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norva/of_fdt.h>
#include <norva/platform_device.h>

#include "../of/fdt_blob_test.h"
#include "../of/of_test_tree.h"

namespace
{
std::vector<std::string> events;

int probe_ok(platform_device *pdev)
{
	events.push_back("probe " + std::string(dev_name(&pdev->dev)));
	return 0;
}
int probe_fail(platform_device *pdev)
{
	events.push_back("fail " + std::string(dev_name(&pdev->dev)));
	return -EIO;
}
void remove(platform_device *pdev)
{
	events.push_back("remove " + std::string(dev_name(&pdev->dev)));
}

TEST(Platform, BindByCompatible)
{
	blob b;
	b.begin("").cells("#address-cells", {1}).cells("#size-cells", {1});
	b.begin("bus").str("compatible", "nintendo,hollywood");
	b.begin("ipc").str("compatible", "nintendo,hollywood-ipc").end();
	b.begin("gpio").str("compatible", "nintendo,hollywood-gpio").end();
	b.end().end();
	test_tree tree(b.finish());

	static const of_match_entry ipc_ids[] = {{"", "", "nintendo,hollywood-ipc", nullptr}, {}};
	platform_driver failing = {"failing", ipc_ids, probe_fail, remove, {}, {}};
	ASSERT_EQ(platform_driver_register(&failing), 0);
	ASSERT_EQ(of_platform_devices_create(
		      of_find_node_by_compatible(nullptr, nullptr, "nintendo,hollywood")),
		  2);
	platform_driver ipc = {"ipc", ipc_ids, probe_ok, remove, {}, {}};
	ASSERT_EQ(platform_driver_register(&ipc), 0);
	platform_driver_unregister(&ipc);
	platform_driver_unregister(&failing);
	EXPECT_EQ(events, (std::vector<std::string>{"fail ipc", "probe ipc", "remove ipc"}));
}
} // namespace
