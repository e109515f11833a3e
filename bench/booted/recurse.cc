/*
 * /bench/recurse: recursion of the kinds ordinary programs do: a walk
 * down a chain thousands of calls deep, a doubly recursive count, and a
 * recursive sum over a binary tree.
 */
#include "booted.h"

namespace
{

struct Tree {
	Tree *left, *right;
	uint32_t value;
};

[[gnu::noinline]] uint32_t down(uint32_t depth, uint32_t acc)
{
	if (!depth)
		return acc;
	uint32_t r = down(depth - 1, acc * 5 + depth);
	return r ^ (depth << 3); // not a tail call
}

[[gnu::noinline]] uint32_t count(uint32_t n)
{
	return n < 2 ? n : count(n - 1) + count(n - 2);
}

Tree *build(Tree *&pool, unsigned depth, uint32_t &v)
{
	if (!depth)
		return nullptr;
	Tree *t = pool++;
	t->value = v = v * 1103515245u + 12345u;
	t->left = build(pool, depth - 1, v);
	t->right = build(pool, depth - 1, v);
	return t;
}

[[gnu::noinline]] uint32_t sum_tree(const Tree *t)
{
	if (!t)
		return 0;
	return t->value + (sum_tree(t->left) ^ (sum_tree(t->right) << 1));
}

} // namespace

int main(int argc, char **argv, char **)
{
	unsigned n = booted::rounds(argc, argv, 100);
	constexpr unsigned DEPTH = 14;
	Tree *pool = static_cast<Tree *>(malloc(sizeof(Tree) << DEPTH));
	if (!pool)
		return 1;
	uint32_t v = 7;
	Tree *at = pool, *root = build(at, DEPTH, v);
	uint32_t sum = 0;
	for (unsigned round = 0; round < n; round++) {
		sum += down(5000 + round % 7, round);
		sum = sum * 7 + count(18 + round % 3);
		sum ^= sum_tree(root);
	}
	return booted::finish("recurse", n, sum);
}
