/*
 * Lookups on the live device tree against libfdt's on the flattened blob
 * it was unflattened from, in the same run: of_find_node_opts_by_path of
 * the GPIO node against fdt_path_offset, and of_find_node_by_phandle on a
 * cache hit against fdt_node_offset_by_phandle. Nanoseconds per lookup,
 * the best of five runs of 200,000 lookups each; the goals are at most 0.5
 * and 0.2 times libfdt's.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <libfdt.h>
#include <norva/of.h>
#include <norva/of_fdt.h>

#include "../timing.h"

namespace
{

constexpr int RUNS = 5;
constexpr int LOOKUPS = 200000;
constexpr char GPIO_PATH[] = "/dodavaziv/gpio@d8000c0";

void *allocate(u64 size, u64)
{
	return calloc(1, size_t(size));
}

volatile uintptr_t sink;

double ns_per_lookup(void (*lookup)(void))
{
	return best_seconds(RUNS,
			    [&] {
				    for (int i = 0; i < LOOKUPS; i++)
					    lookup();
			    }) *
	       1e9 / LOOKUPS;
}

const void *blob;
u32 gpio_phandle;

void live_path()
{
	sink = uintptr_t(of_find_node_opts_by_path(GPIO_PATH, nullptr));
}
void flat_path()
{
	sink = uintptr_t(fdt_path_offset(blob, GPIO_PATH));
}
void live_phandle()
{
	sink = uintptr_t(of_find_node_by_phandle(gpio_phandle));
}
void flat_phandle()
{
	sink = uintptr_t(fdt_node_offset_by_phandle(blob, gpio_phandle));
}

bool report(const char *what, double live, double flat, double goal)
{
	double ratio = live / flat;
	printf("  %-26s %8.1f ns  libfdt %8.1f ns  ratio %.3f (goal <= %.1f): %s\n", what, live,
	       flat, ratio, goal, ratio <= goal ? "met" : "NOT MET");
	return ratio <= goal;
}

} // namespace

int main()
{
	std::ifstream in(CONSOLE_DTB, std::ios::binary);
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
				std::istreambuf_iterator<char>());
	std::vector<u64> words(bytes.size() / 8 + 1);
	memcpy(words.data(), bytes.data(), bytes.size());
	blob = words.data();
	if (fdt_check_header(blob)) {
		fprintf(stderr, "bench_devicetree: %s is no device tree\n", CONSOLE_DTB);
		return 1;
	}
	if (!of_unflatten_blob(blob, nullptr, &of_tree_root, allocate, false))
		return 1;
	of_node *gpio = of_find_node_opts_by_path(GPIO_PATH, nullptr);
	if (!gpio || !gpio->phandle || fdt_path_offset(blob, GPIO_PATH) < 0) {
		fprintf(stderr, "bench_devicetree: no GPIO node with a phandle\n");
		return 1;
	}
	gpio_phandle = gpio->phandle;
	if (of_find_node_by_phandle(gpio_phandle) != gpio)
		return 1;

	printf("device-tree lookups on the console's tree (%d per run, best of %d)\n", LOOKUPS,
	       RUNS);
	bool met = report("path of the GPIO node", ns_per_lookup(live_path),
			  ns_per_lookup(flat_path), 0.5);
	met &= report("phandle (cache hit)", ns_per_lookup(live_phandle),
		      ns_per_lookup(flat_phandle), 0.2);
	return met ? 0 : 1;
}
