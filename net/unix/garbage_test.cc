/*
 * The collector's walk over a graph of fake vertices (whose sockets are
 * stand-ins: the tests say which vertex each edge leads to, how many
 * references each vertex's file has, and record what is collected), and
 * the bucket of abstract names.
 */
#include "unix_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace
{

struct FakeGraph {
	unix_gc_graph g = {};
	std::vector<unix_gc_vertex> vertices;
	std::vector<unix_gc_edge> edges;
	std::map<const unix_gc_edge *, std::pair<int, int>> ends; /* edge: from, to (-1: none) */
	std::map<int, long> refs; /* vertex: references to its file */
	std::set<int> collected;

	static FakeGraph *current;

	/* n vertices; each edge (from, to) is a copy of `from` queued on `to` (-1: not in flight).
	 */
	FakeGraph(int n, const std::vector<std::pair<int, int>> &copies)
	{
		current = this;
		INIT_LIST_HEAD(&g.unvisited);
		INIT_LIST_HEAD(&g.visited);
		g.unvisited_mark = 0;
		g.grouped_mark = 1;
		vertices.resize(size_t(n));
		edges.resize(copies.size());
		for (int i = 0; i < n; i++) {
			unix_gc_vertex &v = vertices[size_t(i)];
			INIT_LIST_HEAD(&v.edges);
			INIT_LIST_HEAD(&v.scc_entry);
			v.out_degree = 0;
			v.index = g.unvisited_mark;
			v.scc_index = 0;
			list_add_tail(&v.entry, &g.unvisited);
		}
		for (size_t i = 0; i < copies.size(); i++) {
			unix_gc_edge &e = edges[i];
			ends[&e] = copies[i];
			unix_gc_vertex &v = vertices[size_t(copies[i].first)];
			list_add_tail(&e.vertex_entry, &v.edges);
			INIT_LIST_HEAD(&e.stack_entry);
			v.out_degree++;
		}
		/* By default every reference is an in-flight copy. */
		for (int i = 0; i < n; i++)
			refs[i] = long(vertices[size_t(i)].out_degree);
	}

	int id(const unix_gc_vertex *v) const { return int(v - vertices.data()); }

	static unix_gc_vertex *successor(const unix_gc_edge *e)
	{
		int to = current->ends.at(e).second;
		return to < 0 ? nullptr : &current->vertices[size_t(to)];
	}
	static unix_gc_vertex *predecessor(const unix_gc_edge *e)
	{
		return &current->vertices[size_t(current->ends.at(e).first)];
	}
	static bool only_in_flight(const unix_gc_vertex *v)
	{
		return current->refs.at(current->id(v)) == long(v->out_degree);
	}
	/* The collected buffers are freed: the vertex leaves the graph. */
	static void collect(unix_gc_vertex *v, void *)
	{
		current->collected.insert(current->id(v));
		list_del_init(&v->entry);
	}

	static constexpr unix_gc_graph_ops ops = {successor, predecessor, only_in_flight, collect};
	u64 walk() { return unix_gc_walk(&g, &ops, nullptr); }
	u64 fast_walk(u64 cyclic) { return unix_gc_fast_walk(&g, &ops, nullptr, cyclic); }
};

FakeGraph *FakeGraph::current = nullptr;

TEST(UnixCollector, CycleOfThreeIsCollected)
{
	FakeGraph f(3, {{0, 1}, {1, 2}, {2, 0}});
	EXPECT_EQ(f.walk(), 0u);
	EXPECT_EQ(f.collected, (std::set<int>{0, 1, 2}));
}

TEST(UnixCollector, OutsideReferenceKeepsTheCycle)
{
	/* Vertex 1's file is also open in some process. */
	FakeGraph f(3, {{0, 1}, {1, 2}, {2, 0}});
	f.refs[1] = 2;
	EXPECT_EQ(f.walk(), 1u);
	EXPECT_TRUE(f.collected.empty());
}

TEST(UnixCollector, CopyQueuedOnALiveSocketKeepsTheCycle)
{
	/* Vertex 0 is also queued on a socket that is not in flight. */
	FakeGraph f(2, {{0, 1}, {1, 0}, {0, -1}});
	EXPECT_EQ(f.walk(), 1u);
	EXPECT_TRUE(f.collected.empty());
}

TEST(UnixCollector, SelfLoop)
{
	FakeGraph f(2, {{0, 0}, {1, -1}});
	EXPECT_EQ(f.walk(), 0u);
	EXPECT_EQ(f.collected, (std::set<int>{0}));
	/* Kept while its file is open elsewhere; then counted as a live cycle. */
	FakeGraph g(1, {{0, 0}});
	g.refs[0] = 2;
	EXPECT_EQ(g.walk(), 1u);
	EXPECT_TRUE(g.collected.empty());
}

TEST(UnixCollector, ChainIntoADeadCycle)
{
	/* 2 is queued on 0, which is in a dead cycle with 1: the cycle's queues are taken (2's
	 * copy among them), 2 itself is no cycle and is not collected on its own. */
	FakeGraph f(3, {{2, 0}, {0, 1}, {1, 0}});
	EXPECT_EQ(f.walk(), 0u);
	EXPECT_EQ(f.collected, (std::set<int>{0, 1}));
}

TEST(UnixCollector, SecondWalkSeesTheSameGraph)
{
	/* The marks swap after a walk, so a second one visits every vertex again. */
	FakeGraph f(3, {{0, 1}, {1, 0}, {2, -1}});
	f.refs[0] = 5;
	EXPECT_EQ(f.walk(), 1u);
	EXPECT_EQ(f.walk(), 1u);
	f.refs[0] = 1;
	EXPECT_EQ(f.walk(), 0u);
	EXPECT_EQ(f.collected, (std::set<int>{0, 1}));
}

TEST(UnixCollector, FastWalkReusesTheComponents)
{
	/* Two live cycles; the first loses its outside reference, then the second. */
	FakeGraph f(4, {{0, 1}, {1, 0}, {2, 3}, {3, 2}});
	f.refs[0] = 2;
	f.refs[2] = 2;
	ASSERT_EQ(f.walk(), 2u);
	f.refs[0] = 1;
	EXPECT_EQ(f.fast_walk(2), 1u);
	EXPECT_EQ(f.collected, (std::set<int>{0, 1}));
	EXPECT_EQ(f.fast_walk(1), 1u);
	f.refs[2] = 1;
	EXPECT_EQ(f.fast_walk(1), 0u);
	EXPECT_EQ(f.collected, (std::set<int>{0, 1, 2, 3}));
}

/* An abstract address laid out as on the console: the family big-endian, a zero, the name. */
sock_local_addr abstract(const char *name, int n)
{
	u8 bytes[sizeof(sock_local_addr)] = {0x00, 0x01, 0x00};
	__builtin_memcpy(bytes + 3, name, size_t(n));
	sock_local_addr a;
	__builtin_memcpy(&a, bytes, sizeof(a));
	return a;
}

TEST(UnixNames, AbstractBucketSplit)
{
	/* Buckets 256-511, mixed with the type; the folded checksum is of the big-endian words. */
	sock_local_addr a = abstract("abc", 3);
	unsigned stream = unix_abstract_hash(&a, 6, SOCK_TYPE_STREAM);
	unsigned dgram = unix_abstract_hash(&a, 6, SOCK_TYPE_DGRAM);
	/* Words 0x0001 0x0061 0x6263: sum 0x62c5, complement 0x9d3a; 0x9d3a ^ 0x9d ^ type. */
	EXPECT_EQ(stream, 256u + ((0x9d3au ^ 0x9du ^ 1u) & 0xff));
	EXPECT_EQ(dgram, 256u + ((0x9d3au ^ 0x9du ^ 2u) & 0xff));
	/* An odd length pads its last byte as the high half of a word. */
	sock_local_addr b = abstract("ab", 2);
	EXPECT_EQ(unix_abstract_hash(&b, 5, SOCK_TYPE_STREAM),
		  256u + ((0x9d9du ^ 0x9du ^ 1u) & 0xff));
	for (int len = 3; len <= 110; len++) {
		char name[107];
		__builtin_memset(name, 'z' - len % 7, sizeof(name));
		sock_local_addr c = abstract(name, 107);
		unsigned h = unix_abstract_hash(&c, len, SOCK_TYPE_SEQPACKET);
		EXPECT_GE(h, 256u);
		EXPECT_LT(h, 512u);
	}
}

} // namespace
