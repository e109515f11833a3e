/*
 * Sorting and searching: the heap sort against the host's ordering on
 * random arrays of several element sizes (sortedness and permutation), its
 * comparison counts on tiny arrays, the list merge sort against a stable
 * sort, and the halving search.
 */
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <norva/kernel.h>
#include <norva/list_sort.h>
#include <norva/sort.h>

namespace
{

int comparisons;

int cmp_int(const void *a, const void *b)
{
	comparisons++;
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

/* Records of several sizes keyed by their first byte pair, the rest a checksum of the key. */
template <size_t N>
struct record {
	unsigned char b[N];
};

template <size_t N>
int cmp_record(const void *a, const void *b, const void *priv)
{
	EXPECT_EQ(priv, &comparisons);
	return std::memcmp(a, b, std::min<size_t>(N, 2));
}

template <size_t N>
void check_sort_r(std::mt19937 &rng)
{
	for (size_t num : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 100u, 1000u}) {
		std::vector<record<N>> v(num);
		for (auto &r : v) {
			for (auto &c : r.b)
				c = (unsigned char)rng();
			if (N > 2)
				r.b[N - 1] = (unsigned char)(r.b[0] ^ r.b[N > 1 ? 1 : 0] ^ 0x5a);
		}
		auto before = v;
		sort_r(v.data(), num, N, cmp_record<N>, nullptr, &comparisons);
		for (size_t i = 1; i < num; i++)
			ASSERT_LE(std::memcmp(v[i - 1].b, v[i].b, std::min<size_t>(N, 2)), 0)
			    << N << " " << num;
		/* A permutation of whole records. */
		auto key = [](const record<N> &a, const record<N> &b) {
			return std::memcmp(a.b, b.b, N) < 0;
		};
		std::sort(before.begin(), before.end(), key);
		auto after = v;
		std::sort(after.begin(), after.end(), key);
		for (size_t i = 0; i < num; i++)
			ASSERT_EQ(std::memcmp(before[i].b, after[i].b, N), 0);
	}
}

TEST(Sort, SortRAgainstHostOrderingForEveryKindOfSwap)
{
	std::mt19937 rng(7);
	check_sort_r<1>(rng);
	check_sort_r<4>(rng);
	check_sort_r<6>(rng);  /* byte swaps */
	check_sort_r<12>(rng); /* 32-bit word swaps */
	check_sort_r<16>(rng); /* 64-bit (paired word) swaps */
}

TEST(Sort, ComparisonCountsOnTinyArrays)
{
	int a[3] = {3, 1, 2};
	comparisons = 0;
	sort(a, 0, sizeof(int), cmp_int, nullptr);
	sort(a, 1, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(comparisons, 0);

	int two[2] = {2, 1};
	sort(two, 2, sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(comparisons, 1);
	EXPECT_EQ(two[0], 1);
	EXPECT_EQ(two[1], 2);

	/* Three elements: heap building, then the final step only. */
	for (auto perm : std::vector<std::vector<int>>{
		 {1, 2, 3}, {1, 3, 2}, {2, 1, 3}, {2, 3, 1}, {3, 1, 2}, {3, 2, 1}}) {
		comparisons = 0;
		sort(perm.data(), 3, sizeof(int), cmp_int, nullptr);
		EXPECT_EQ(perm, (std::vector<int>{1, 2, 3}));
		EXPECT_LE(comparisons, 3);
	}
}

void swap_int(void *a, void *b, int size)
{
	EXPECT_EQ(size, int(sizeof(int)));
	std::swap(*static_cast<int *>(a), *static_cast<int *>(b));
	comparisons += 1000;
}

TEST(Sort, CallerSwapIsUsed)
{
	std::vector<int> v = {5, 4, 3, 2, 1};
	comparisons = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, swap_int);
	EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5}));
	EXPECT_GE(comparisons, 1000);
}

struct item {
	list_head node;
	int key;
	int seq;
};

int cmp_item(void *priv, const list_head *a, const list_head *b)
{
	++*static_cast<int *>(priv);
	return record_of(a, item, node)->key - record_of(b, item, node)->key;
}

TEST(ListSort, StableAgainstStableSortWithConsistentLinks)
{
	std::mt19937 rng(3);
	for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 64u, 100u, 1000u}) {
		std::vector<item> items(n);
		LIST_HEAD(head);
		for (size_t i = 0; i < n; i++) {
			items[i].key = int(rng() % 10); /* many duplicates */
			items[i].seq = int(i);
			list_add_tail(&items[i].node, &head);
		}
		std::vector<std::pair<int, int>> want;
		for (auto &it : items)
			want.push_back({it.key, it.seq});
		std::stable_sort(want.begin(), want.end(),
				 [](auto &a, auto &b) { return a.first < b.first; });

		int calls = 0;
		list_sort(&calls, &head, cmp_item);
		std::vector<std::pair<int, int>> got;
		list_head *prev = &head;
		for (list_head *p = head.next; p != &head; p = p->next) {
			ASSERT_EQ(p->prev, prev);
			item *it = record_of(p, item, node);
			got.push_back({it->key, it->seq});
			prev = p;
		}
		EXPECT_EQ(head.prev, prev);
		EXPECT_EQ(got, want) << n;
		if (n < 2)
			EXPECT_EQ(calls, 0);
	}
}

TEST(Bsearch, FindsEqualElementsOnly)
{
	comparisons = 0;
	int key = 5;
	EXPECT_EQ(KLIBC(bsearch)(&key, nullptr, 0, sizeof(int), cmp_int), nullptr);
	EXPECT_EQ(comparisons, 0);

	std::vector<int> v;
	for (int i = 0; i < 50; i++)
		v.push_back(2 * i);
	for (int k = -1; k < 101; k++) {
		void *r = KLIBC(bsearch)(&k, v.data(), v.size(), sizeof(int), cmp_int);
		if (k >= 0 && k % 2 == 0 && k < 100)
			EXPECT_EQ(r, &v[size_t(k / 2)]) << k;
		else
			EXPECT_EQ(r, nullptr) << k;
	}
	std::vector<int> dup = {1, 3, 3, 3, 3, 7};
	key = 3;
	int *r =
	    static_cast<int *>(KLIBC(bsearch)(&key, dup.data(), dup.size(), sizeof(int), cmp_int));
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(*r, 3);
}

} // namespace
