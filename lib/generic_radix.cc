/*
 * The generic radix array. Growth installs each new node with a
 * compare-and-exchange, so concurrent growers agree on one tree: a grower
 * that loses a race frees its node and takes the winner's.
 */
#include <norva/bug.h>
#include <norva/generic_radix.h>
#include <norva/slab.h>

namespace
{

constexpr unsigned leaf_shift = 9;
constexpr unsigned child_shift = 7;
constexpr uintptr_t depth_mask = 7;

genradix_node *root_node(uintptr_t root)
{
	return reinterpret_cast<genradix_node *>(root & ~depth_mask);
}

unsigned root_depth(uintptr_t root)
{
	return unsigned(root & depth_mask);
}

/* The number of offset bits a tree of this depth covers. */
unsigned depth_bits(unsigned depth)
{
	return leaf_shift + child_shift * depth;
}

bool depth_covers(unsigned depth, size_t offset)
{
	return depth_bits(depth) >= sizeof(size_t) * 8 || offset >> depth_bits(depth) == 0;
}

genradix_node *new_node(genradix_node **spare, gfp_mask gfp)
{
	if (spare && *spare) {
		genradix_node *n = *spare;
		*spare = nullptr;
		*n = genradix_node{};
		return n;
	}
	return static_cast<genradix_node *>(kzalloc(sizeof(genradix_node), gfp));
}

void free_subtree(genradix_node *n, unsigned level)
{
	if (level)
		for (genradix_node *child : n->children)
			if (child)
				free_subtree(child, level - 1);
	kfree(n);
}

/* Walks the interior levels to the leaf; `missing` supplies an absent child or null. */
template <typename Missing>
void *descend(uintptr_t root, size_t offset, Missing missing)
{
	genradix_node *n = root_node(root);
	for (unsigned level = root_depth(root); level; level--) {
		unsigned shift = depth_bits(level - 1);
		genradix_node **slot = &n->children[offset >> shift];
		offset &= (size_t(1) << shift) - 1;
		genradix_node *child = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
		if (!child && !(child = missing(slot)))
			return nullptr;
		n = child;
	}
	return &n->data[offset];
}

} // namespace

extern "C" {

void *genradix_ptr(genradix *radix, size_t offset)
{
	uintptr_t root = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	if (!root_node(root) || !depth_covers(root_depth(root), offset))
		return nullptr;
	return descend(root, offset, [](genradix_node **) -> genradix_node * { return nullptr; });
}

void *genradix_ptr_alloc(genradix *radix, size_t offset, genradix_node **spare, gfp_mask gfp)
{
	uintptr_t root = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	while (!root_node(root) || !depth_covers(root_depth(root), offset)) {
		genradix_node *n = new_node(spare, gfp);
		if (!n)
			return nullptr;
		uintptr_t want;
		if (root_node(root)) {
			n->children[0] = root_node(root);
			want = reinterpret_cast<uintptr_t>(n) | (root_depth(root) + 1);
		} else {
			want = reinterpret_cast<uintptr_t>(n);
		}
		BUG_ON(reinterpret_cast<uintptr_t>(n) & depth_mask);
		if (__atomic_compare_exchange_n(&radix->root, &root, want, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE))
			root = want;
		else
			kfree(n); /* another grower won: start over from its root */
	}
	return descend(root, offset, [spare, gfp](genradix_node **slot) -> genradix_node * {
		genradix_node *n = new_node(spare, gfp);
		if (!n)
			return nullptr;
		genradix_node *seen = nullptr;
		if (__atomic_compare_exchange_n(slot, &seen, n, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE))
			return n;
		kfree(n);
		return seen;
	});
}

void genradix_free(genradix *radix)
{
	uintptr_t root = __atomic_exchange_n(&radix->root, uintptr_t(0), __ATOMIC_ACQUIRE);
	if (root_node(root))
		free_subtree(root_node(root), root_depth(root));
}
}
