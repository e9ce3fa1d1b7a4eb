// AVL tree: shapes after inserts and rotations, equal keys, the three key
// types, copied data, failures and a random run checking the invariants.
#include "common_functions/avl_tree.h"

#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Lets tree_ptr free its tree when a test's scope ends, also when an ASSERT returns early. It
// passes no release callback, so the test that watches data being released holds a raw pointer and
// calls avl_destroy itself.
struct tree_deleter {
	void operator()(avl_tree *t) const { avl_destroy(t, nullptr); }
};
using tree_ptr = std::unique_ptr<avl_tree, tree_deleter>;

// Copies the key bytes out instead of casting the pointer, so the read does not depend on how the
// key block is aligned.
int32_t int_key(const void *key)
{
	int32_t k;
	std::memcpy(&k, key, sizeof k);
	return k;
}

// Walk callback: user must point to a vector of int32_t, and each visited key is appended to it.
// It returns 1 on every call, and the tests using it expect the walk to reach the whole tree.
int32_t collect_int(const void *key, void *, int32_t, void *user)
{
	static_cast<std::vector<int32_t> *>(user)->push_back(int_key(key));
	return 1;
}

// The list shows the shape as well as the contents, because avl_walk gives a node before its
// children. Equal keys look alike here, so tests on them compare data pointers instead.
std::vector<int32_t> walk_ints(avl_tree *t)
{
	std::vector<int32_t> order;
	avl_walk(t, &order, collect_int);
	return order;
}

/* In-order data pointers, checking order and exact heights on the way. */
void in_order(const avl_tree *t, const avl_node *n, std::vector<const avl_node *> &out)
{
	// Ends the recursion below a leaf and also covers an empty tree, whose root is null.
	if (!n)
		return;
	// Left side, node, right side: this order makes the collected list ascending for a valid
	// search tree, which callers then verify pair by pair.
	in_order(t, n->left, out);
	out.push_back(n);
	in_order(t, n->right, out);
	// A missing child counts as height 0, so a leaf must store 1. A stale height after an insert
	// or a rotation fails here even if the key order is still right.
	int32_t hl = n->left ? n->left->height : 0, hr = n->right ? n->right->height : 0;
	EXPECT_EQ(n->height, 1 + std::max(hl, hr));
}

// Trees made with 0 as the second argument of avl_init hand back this very address, so a test can
// compare pointers. Static lifetime lets it outlast every tree.
int32_t value = 0; // a data block for trees that keep the caller's pointer

TEST(AvlTreeTest, EmptyTreeFindsNothing)
{
	tree_ptr t(avl_init(AVL_KEY_INT, 0));
	// Starts at 9 so the check below proves that a failed search sets the size to 0 instead of
	// leaving it alone.
	int32_t size = 9;
	EXPECT_EQ(avl_search_node(t.get(), 1, &size), nullptr);
	EXPECT_EQ(size, 0);
	EXPECT_EQ(avl_search_node(nullptr, 1, &size), nullptr);
	// The cast makes this a string key, which a bare nullptr would not say. A null string finds
	// nothing, and the size pointer may be null too.
	EXPECT_EQ(avl_search_node(t.get(), static_cast<const char *>(nullptr), nullptr), nullptr);
}

TEST(AvlTreeTest, RotationsBalanceThreeKeysAndTheWalkIsRootFirst)
{
	// One insertion order for each kind of imbalance: 1,2,3 leans right, 3,2,1 leans left, while
	// 3,1,2 and 1,3,2 bend in the middle and need a double rotation. All four must end with 2 on
	// top.
	for (auto keys : std::vector<std::vector<int32_t>>{{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}}) {
		tree_ptr t(avl_init(AVL_KEY_INT, 0));
		for (int32_t k : keys)
			ASSERT_EQ(avl_add_new_node(t.get(), k, &value, sizeof value), 0);
		EXPECT_EQ(walk_ints(t.get()), (std::vector<int32_t>{2, 1, 3}));
		EXPECT_EQ(t->root->height, 2);
	}

	tree_ptr t(avl_init(AVL_KEY_INT, 0));
	// Ascending keys lean right again and again. Seven of them must still end as a full tree of
	// three levels, with 4 above 2 and 6.
	for (int32_t k = 1; k <= 7; k++)
		avl_add_new_node(t.get(), k, &value, sizeof value);
	EXPECT_EQ(walk_ints(t.get()), (std::vector<int32_t>{4, 2, 1, 3, 6, 5, 7}));
}

TEST(AvlTreeTest, EqualKeysStaySideBySideAndSearchFindsTheOneNearestTheRoot)
{
	tree_ptr t(avl_init(AVL_KEY_INT, 0));
	int32_t first = 1, second = 2, third = 3;
	avl_add_new_node(t.get(), 5, &first, sizeof first);
	avl_add_new_node(t.get(), 5, &second, sizeof second);
	EXPECT_EQ(walk_ints(t.get()), (std::vector<int32_t>{5, 5}));
	// The walk cannot tell the two 5s apart, but the data pointer can: the first one inserted
	// stays nearest the root.
	EXPECT_EQ(avl_search_node(t.get(), 5, nullptr), &first);

	// A third equal key: no rotation, a chain down the left side.
	avl_add_new_node(t.get(), 5, &third, sizeof third);
	// The left side is now two levels deeper than the empty right side, where a plain AVL insert
	// would rotate. Rotating would lift second to the root, and the search would then return it
	// instead of first.
	EXPECT_EQ(t->root->data, &first);
	EXPECT_EQ(t->root->left->data, &second);
	EXPECT_EQ(t->root->left->left->data, &third);
	EXPECT_EQ(t->root->height, 3);
	EXPECT_EQ(avl_search_node(t.get(), 5, nullptr), &first);
}

TEST(AvlTreeTest, AKeyAfterAChainOfEqualKeysDoesNotRotateAtAnEmptyPlace)
{
	// Four equal keys make a left chain; a greater key then leaves the root
	// out of balance on the side it did not take.
	for (int32_t last : {6, 4, 5}) {
		tree_ptr t(avl_init(AVL_KEY_INT, 0));
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(avl_add_new_node(t.get(), 5, &value, sizeof value), 0);
		// With 6 the left chain stays three deep while the new key makes the right side one deep.
		// With 4 the key goes below the whole chain, and with 5 it is one more equal key.
		ASSERT_EQ(avl_add_new_node(t.get(), last, &value, sizeof value), 0);
		std::vector<const avl_node *> nodes;
		in_order(t.get(), t->root, nodes);
		ASSERT_EQ(nodes.size(), 5u);
		for (size_t i = 1; i < nodes.size(); i++)
			EXPECT_LE(int_key(nodes[i - 1]->key), int_key(nodes[i]->key));
		EXPECT_NE(avl_search_node(t.get(), last, nullptr), nullptr);
	}
}

TEST(AvlTreeTest, RandomInsertsKeepOrderHeightsAndFindEveryKey)
{
	// The fixed seed gives the same keys on every run, so a failure can be repeated.
	std::mt19937 rng(11);
	// With 2000 inserts, a spread of 5 means about 400 copies of each key, while 100000 gives few
	// repeats. Both chains and ordinary balancing are exercised.
	for (int32_t spread : {5, 50, 100000}) {
		tree_ptr t(avl_init(AVL_KEY_INT, 1));
		std::vector<int32_t> keys;
		for (int i = 0; i < 2000; i++) {
			int32_t k = int32_t(rng() % spread);
			keys.push_back(k);
			// The data is the loop counter, so it records the insertion order. The tree must copy
			// it (second argument 1 above), since i changes on every turn and is gone after the
			// loop.
			ASSERT_EQ(avl_add_new_node(t.get(), k, &i, sizeof i), 0);
		}
		std::vector<const avl_node *> nodes;
		in_order(t.get(), t->root, nodes);
		ASSERT_EQ(nodes.size(), keys.size());
		for (size_t i = 1; i < nodes.size(); i++) {
			int32_t a = int_key(nodes[i - 1]->key), b = int_key(nodes[i]->key);
			ASSERT_LE(a, b);
			if (a == b) { // equal keys: the most recently inserted first
				int32_t da, db;
				std::memcpy(&da, nodes[i - 1]->data, sizeof da);
				std::memcpy(&db, nodes[i]->data, sizeof db);
				EXPECT_GT(da, db);
			}
		}
		for (int32_t k : keys)
			ASSERT_NE(avl_search_node(t.get(), k, nullptr), nullptr);
		if (spread == 100000) { // few equal keys: a real AVL tree
			// Balanced height stays below about 1.45 times log2 of the count: log2(2000) is 10.97,
			// which gives 15, plus 2 for the few equal keys, so 17. The smaller spreads are left
			// out because their equal-key chains go far beyond that.
			EXPECT_LE(t->root->height, int(1.45 * std::log2(2000.0)) + 2);
		}
	}
}

TEST(AvlTreeTest, StringAndDoubleKeysCompareByTheirType)
{
	tree_ptr s(avl_init(AVL_KEY_STRING, 0));
	int32_t a = 1, b = 2, c = 3;
	avl_add_new_node(s.get(), "abd", &a, sizeof a);
	avl_add_new_node(s.get(), "abc", &b, sizeof b);
	avl_add_new_node(s.get(), "ab", &c, sizeof c);
	std::vector<const avl_node *> nodes;
	// "ab" must come before "abc", as a prefix sorts before the longer text, although it was
	// inserted last.
	in_order(s.get(), s->root, nodes);
	ASSERT_EQ(nodes.size(), 3u);
	EXPECT_STREQ(static_cast<const char *>(nodes[0]->key), "ab");
	EXPECT_STREQ(static_cast<const char *>(nodes[1]->key), "abc");
	EXPECT_STREQ(static_cast<const char *>(nodes[2]->key), "abd");
	int32_t size = 0;
	EXPECT_EQ(avl_search_node(s.get(), "abc", &size), &b);
	EXPECT_EQ(size, int32_t(sizeof b));

	tree_ptr d(avl_init(AVL_KEY_DOUBLE, 0));
	// 1.2 and 1.5 share the whole part 1, so a comparison that cut the keys to integers would mix
	// them up. 1.3 lies between them and must not be found.
	avl_add_new_node(d.get(), 1.2, &a, sizeof a);
	avl_add_new_node(d.get(), 1.5, &b, sizeof b);
	EXPECT_EQ(avl_search_node(d.get(), 1.5, nullptr), &b);
	EXPECT_EQ(avl_search_node(d.get(), 1.2, nullptr), &a);
	EXPECT_EQ(avl_search_node(d.get(), 1.3, nullptr), nullptr);
	// An integer form on a double tree is read as that number.
	avl_add_new_node(d.get(), 7, &c, sizeof c);
	EXPECT_EQ(avl_search_node(d.get(), 7.0, nullptr), &c);
}

TEST(AvlTreeTest, CopiedDataIsTheTreesOwnAndGoesThroughTheReleaseCallback)
{
	// A raw pointer, because this test ends the tree itself with a callback; a tree_ptr would
	// destroy it a second time.
	avl_tree *t = avl_init(AVL_KEY_INT, 1);
	char block[8] = "first";
	avl_add_new_node(t, 1, block, sizeof block);
	std::strcpy(block, "second"); // the caller may reuse its block at once
	avl_add_new_node(t, 2, block, sizeof block);
	EXPECT_STREQ(static_cast<char *>(avl_search_node(t, 1, nullptr)), "first");
	EXPECT_NE(avl_search_node(t, 2, nullptr), block);

	// Static, so the lambda below can reach it without a capture and still convert to a plain
	// function pointer. Clearing it keeps a repeated run in the same process correct.
	static std::vector<std::string> released;
	released.clear();
	avl_destroy(t, [](void *data, int32_t size) {
		// The size is that of the whole block, 8 bytes, not the length of the text in it.
		EXPECT_EQ(size, 8);
		released.emplace_back(static_cast<char *>(data));
	});
	// root first; the copies were freed after the callback (LeakSanitizer)
	EXPECT_EQ(released, (std::vector<std::string>{"first", "second"}));
}

TEST(AvlTreeTest, RefusedInsertsLeaveTheTreeUnchanged)
{
	tree_ptr t(avl_init(AVL_KEY_STRING, 0));
	struct {
		const char *key;
		void *data;
		int32_t size;
	} cases[] = {
		{"k", &value, 0},
		{"k", &value, -1},
		{"k", nullptr, 4},
		{nullptr, &value, 4},
	};
	// Size zero, negative size, null data and null key are each refused with -1 and a log line,
	// and none of them may leave a node behind.
	for (const auto &c : cases) {
		CaptureStdout();
		EXPECT_EQ(avl_add_new_node(t.get(), c.key, c.data, c.size), -1);
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr("../common_functions/avl_tree-"));
		EXPECT_THAT(out, HasSubstr("], Can't create new node for AVL-tree\n"));
	}
	// Numbers do not fit a string tree.
	CaptureStdout();
	EXPECT_EQ(avl_add_new_node(t.get(), 3, &value, sizeof value), -1);
	// Ends the capture although the text is not checked, because googletest allows one stdout
	// capture at a time and the next one starts below.
	GetCapturedStdout();
	EXPECT_EQ(t->root, nullptr);

	CaptureStdout();
	// Without a tree the insert fails silently, unlike the refusals above, which print a message.
	EXPECT_EQ(avl_add_new_node(nullptr, 1, &value, sizeof value), -1);
	EXPECT_EQ(GetCapturedStdout(), "");

	// Key type 3 has no key copy: every insert fails.
	tree_ptr odd(avl_init(3, 0));
	// The second insert shows that the failed first one left nothing half-linked in the tree.
	for (int32_t k : {1, 2}) {
		CaptureStdout();
		EXPECT_EQ(avl_add_new_node(odd.get(), k, &value, sizeof value), -1);
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr("Can't alloc memory for key of AVL-TREE node\n"));
		EXPECT_THAT(out, HasSubstr("Can't create new node for AVL-tree\n"));
	}
	EXPECT_EQ(odd->root, nullptr);
}

TEST(AvlTreeTest, ShortMemoryIsReportedStepByStep)
{
	fault::scope guard;
	CaptureStdout();
	fault::fail_allocations(0, 1);
	EXPECT_EQ(avl_init(AVL_KEY_INT, 1), nullptr);
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("Can't alloc memory for AVL-TREE data\n"));

	// With copying on, an insert allocates three times: node, key, data. Each step below lets that
	// many allocations pass and fails the next, so step 1 must report the key.
	tree_ptr t(avl_init(AVL_KEY_INT, 1));
	avl_add_new_node(t.get(), 1, &value, sizeof value);
	const char *messages[] = {"Can't alloc memory for AVL-TREE node\n",
				  "Can't alloc memory for key of AVL-TREE node\n",
				  "Can't alloc memory for data of AVL-TREE node\n"};
	for (int step = 0; step < 3; step++) {
		CaptureStdout();
		fault::fail_allocations(step, 1);
		EXPECT_EQ(avl_add_new_node(t.get(), 2, &value, sizeof value), -1);
		// Ends the fault before the test builds its own strings, which allocate as well.
		fault::reset();
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr(messages[step]));
		EXPECT_THAT(out, HasSubstr("Can't create new node for AVL-tree\n"));
	}
	// Three failed inserts of key 2 leave just key 1, so a partly built node is never linked in.
	EXPECT_EQ(walk_ints(t.get()), (std::vector<int32_t>{1}));
}

// A missing tree or callback is a no-op: nothing is called, and a walk
// without a callback leaves the tree as it was.
TEST(AvlTreeTest, WalkAndDestroyIgnoreNone)
{
	std::vector<int32_t> seen;
	avl_walk(nullptr, &seen, collect_int);
	EXPECT_TRUE(seen.empty());
	tree_ptr t(avl_init(AVL_KEY_INT, 0));
	for (int32_t k : {2, 1, 3})
		ASSERT_EQ(avl_add_new_node(t.get(), k, &value, sizeof value), 0);
	// Both the callback and its user pointer are null here, and the shape and the search are
	// checked afterwards.
	avl_walk(t.get(), nullptr, nullptr);
	EXPECT_EQ(walk_ints(t.get()), (std::vector<int32_t>{2, 1, 3}));
	int32_t size = -1;
	EXPECT_EQ(avl_search_node(t.get(), 3, &size), &value);
	EXPECT_EQ(size, static_cast<int32_t>(sizeof value));
	avl_destroy(nullptr, nullptr); // must not crash
}

} // namespace
