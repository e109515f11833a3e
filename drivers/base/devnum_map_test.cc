/*
 * The device-number map: a range over many majors is entered once per
 * bucket, the narrowest covering range is probed first, a null probe
 * result retries only narrower ranges (so the default record is not asked
 * again), and majors 0 and 255 share a bucket without matching each other.
 */
#include <gtest/gtest.h>

#include <norva/devnum_map.h>
#include <norva/kobject.h>
#include <norva/slab.h>

namespace
{

kobject objects[4];
int probes[4];
bool wide_answers_null;

kobject *probe(dev_number, int *, void *data)
{
	int which = int(reinterpret_cast<intptr_t>(data));
	probes[which]++;
	if (which == 2 && wide_answers_null)
		return nullptr;
	return which == 3 ? nullptr : &objects[which];
}

kobject *default_probe(dev_number, int *, void *)
{
	probes[0]++;
	return nullptr;
}

void *tag(int n)
{
	return reinterpret_cast<void *>(intptr_t(n));
}

DEFINE_MUTEX(map_lock);

class NumberMap : public ::testing::Test
{
protected:
	void SetUp() override
	{
		map = dev_number_map_create(default_probe, &map_lock);
		ASSERT_NE(map, nullptr);
		for (int &p : probes)
			p = 0;
		wide_answers_null = false;
	}
	void TearDown() override
	{
		kfree(map->buckets[0] ? last_of(map->buckets[0]) : nullptr);
		kfree(map);
	}
	static dev_number_probe *last_of(dev_number_probe *p)
	{
		while (p->next)
			p = p->next;
		return p;
	}
	static unsigned count_in(dev_number_probe *p, dev_number dev, unsigned long range)
	{
		unsigned n = 0;
		for (; p; p = p->next)
			n += p->dev == dev && p->range == range;
		return n;
	}
	dev_number_map *map = nullptr;
};

TEST_F(NumberMap, ARangeOverThreeHundredMajorsIsInEveryBucketOnce)
{
	unsigned long range = 300ul << DEV_MINOR_BITS;
	ASSERT_EQ(dev_number_map_add(map, dev_make(10, 0), range, nullptr, probe, nullptr, tag(1)),
		  0);
	for (unsigned b = 0; b < DEV_NUMBER_MAP_BUCKETS; b++)
		EXPECT_EQ(count_in(map->buckets[b], dev_make(10, 0), range), 1u) << b;
	int index = -1;
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(300, 5), &index), &objects[1]);
	EXPECT_EQ(index, int(dev_make(290, 5)));
	dev_number_map_remove(map, dev_make(10, 0), range);
	for (unsigned b = 0; b < DEV_NUMBER_MAP_BUCKETS; b++)
		EXPECT_EQ(count_in(map->buckets[b], dev_make(10, 0), range), 0u) << b;
	dev_number_map_remove(map, dev_make(11, 0), 7); /* never added: nothing changes */
}

TEST_F(NumberMap, TheNarrowerRangeWinsAndANullResultTriesOnlyNarrowerOnes)
{
	ASSERT_EQ(dev_number_map_add(map, dev_make(4, 0), 256, nullptr, probe, nullptr, tag(2)), 0);
	ASSERT_EQ(dev_number_map_add(map, dev_make(4, 64), 1, nullptr, probe, nullptr, tag(1)), 0);
	int index = -1;
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(4, 64), &index), &objects[1]);
	EXPECT_EQ(index, 0);
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(4, 65), &index), &objects[2]);
	EXPECT_EQ(index, 65);
	EXPECT_EQ(probes[2], 1);

	/* The wide range answers null: the default record, wider still, is not asked. */
	wide_answers_null = true;
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(4, 66), &index), nullptr);
	EXPECT_EQ(probes[2], 2);
	EXPECT_EQ(probes[0], 0);
	/* A number nobody maps goes to the default record once. */
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(9, 1), &index), nullptr);
	EXPECT_EQ(probes[0], 1);
	dev_number_map_remove(map, dev_make(4, 64), 1);
	dev_number_map_remove(map, dev_make(4, 0), 256);
}

TEST_F(NumberMap, MajorTwoFiftyFiveSharesMajorZerosBucket)
{
	ASSERT_EQ(dev_number_map_add(map, dev_make(0, 1), 1, nullptr, probe, nullptr, tag(1)), 0);
	ASSERT_EQ(dev_number_map_add(map, dev_make(255, 1), 1, nullptr, probe, nullptr, tag(2)), 0);
	EXPECT_EQ(map->buckets[0], map->buckets[255 % DEV_NUMBER_MAP_BUCKETS]);
	int index;
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(255, 1), &index), &objects[2]);
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(0, 1), &index), &objects[1]);
	EXPECT_EQ(dev_number_map_lookup(map, dev_make(255, 2), &index), nullptr);
	dev_number_map_remove(map, dev_make(0, 1), 1);
	dev_number_map_remove(map, dev_make(255, 1), 1);
}

} // namespace
