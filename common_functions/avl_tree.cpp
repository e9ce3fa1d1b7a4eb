/*
 * avl_tree.cpp - keyed table: a height-balanced binary search tree.
 */
#include "common_functions/avl_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define AVL_PRINT(fmt, ...)                                                          \
	std::printf("../common_functions/avl_tree-%s[%d], " fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)

namespace {

/* A key as the caller passed it, before it is read as the tree's key type. */
struct key_arg {
	int32_t form;
	int32_t i;
	double d;
	const char *s;
};

/* Brings a numeric key to the tree's numeric type; text and numbers never mix. */
bool key_fits(const avl_tree *tree, key_arg &k)
{
	if (tree->key_type < AVL_KEY_INT || tree->key_type > AVL_KEY_STRING)
		return true; /* no key copy can be made: the insert reports that */
	if (tree->key_type == AVL_KEY_STRING || k.form == AVL_KEY_STRING)
		return tree->key_type == k.form;
	if (tree->key_type == AVL_KEY_DOUBLE && k.form == AVL_KEY_INT) {
		k.d = k.i;
		k.form = AVL_KEY_DOUBLE;
	} else if (tree->key_type == AVL_KEY_INT && k.form == AVL_KEY_DOUBLE) {
		if (!(k.d >= INT32_MIN && k.d <= INT32_MAX))
			return false;
		k.i = static_cast<int32_t>(k.d);
		k.form = AVL_KEY_INT;
	}
	return true;
}

const void *key_ptr(const key_arg &k)
{
	switch (k.form) {
	case AVL_KEY_INT:
		return &k.i;
	case AVL_KEY_DOUBLE:
		return &k.d;
	default:
		return k.s;
	}
}

int compare_keys(int32_t key_type, const void *a, const void *b)
{
	switch (key_type) {
	case AVL_KEY_INT: {
		int32_t x, y;
		std::memcpy(&x, a, sizeof x);
		std::memcpy(&y, b, sizeof y);
		return x < y ? -1 : x > y ? 1 : 0;
	}
	case AVL_KEY_DOUBLE: {
		double x, y;
		std::memcpy(&x, a, sizeof x);
		std::memcpy(&y, b, sizeof y);
		return x < y ? -1 : x > y ? 1 : 0;
	}
	default:
		return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
	}
}

/* The key copy by the tree's key type; none for a type that has no copy. */
void *copy_key(int32_t key_type, const key_arg &k)
{
	size_t bytes;
	switch (key_type) {
	case AVL_KEY_INT:
		bytes = sizeof(int32_t);
		break;
	case AVL_KEY_DOUBLE:
		bytes = sizeof(double);
		break;
	case AVL_KEY_STRING:
		bytes = std::strlen(k.s) + 1;
		break;
	default:
		return nullptr;
	}
	void *copy = std::malloc(bytes);
	if (copy)
		std::memcpy(copy, key_ptr(k), bytes);
	return copy;
}

int32_t height(const avl_node *n)
{
	return n ? n->height : 0;
}

void update_height(avl_node *n)
{
	n->height = 1 + std::max(height(n->left), height(n->right));
}

avl_node *rotate_right(avl_node *n)
{
	avl_node *l = n->left;
	n->left = l->right;
	l->right = n;
	update_height(n);
	update_height(l);
	return l;
}

avl_node *rotate_left(avl_node *n)
{
	avl_node *r = n->right;
	n->right = r->left;
	r->left = n;
	update_height(n);
	update_height(r);
	return r;
}

/* Equal keys go left and an equal child stops the rebalancing, so runs of
 * equal keys form chains. Below such a chain a node can be out of balance by
 * more than one on the side the new key did not take; the double rotation is
 * then skipped when its inner grandchild is missing, since rotating at an
 * empty place would follow a null link. The tree stays ordered either way. */
avl_node *insert_below(const avl_tree *tree, avl_node *n, avl_node *fresh)
{
	if (!n)
		return fresh;
	if (compare_keys(tree->key_type, fresh->key, n->key) <= 0)
		n->left = insert_below(tree, n->left, fresh);
	else
		n->right = insert_below(tree, n->right, fresh);
	update_height(n);

	int32_t balance = height(n->left) - height(n->right);
	if (balance > 1) {
		int c = compare_keys(tree->key_type, fresh->key, n->left->key);
		if (c < 0)
			return rotate_right(n);
		if (c > 0 && n->left->right) {
			n->left = rotate_left(n->left);
			return rotate_right(n);
		}
	} else if (balance < -1) {
		int c = compare_keys(tree->key_type, fresh->key, n->right->key);
		if (c > 0)
			return rotate_left(n);
		if (c < 0 && n->right->left) {
			n->right = rotate_right(n->right);
			return rotate_left(n);
		}
	}
	return n;
}

int32_t add_node(avl_tree *tree, key_arg k, void *data, int32_t size)
{
	if (!tree)
		return -1;
	if (!data || size <= 0 || (k.form == AVL_KEY_STRING && !k.s) || !key_fits(tree, k)) {
		AVL_PRINT("Can't create new node for AVL-tree");
		return -1;
	}
	auto *node = static_cast<avl_node *>(std::calloc(1, sizeof(avl_node)));
	if (!node) {
		AVL_PRINT("Can't alloc memory for AVL-TREE node");
		AVL_PRINT("Can't create new node for AVL-tree");
		return -1;
	}
	node->key = copy_key(tree->key_type, k);
	if (!node->key) {
		std::free(node);
		AVL_PRINT("Can't alloc memory for key of AVL-TREE node");
		AVL_PRINT("Can't create new node for AVL-tree");
		return -1;
	}
	if (tree->copy_data) {
		node->data = std::malloc(size);
		if (!node->data) {
			std::free(node->key);
			std::free(node);
			AVL_PRINT("Can't alloc memory for data of AVL-TREE node");
			AVL_PRINT("Can't create new node for AVL-tree");
			return -1;
		}
		std::memcpy(node->data, data, size);
	} else {
		node->data = data;
	}
	node->size = size;
	node->height = 1;
	tree->root = insert_below(tree, tree->root, node);
	return 0;
}

void *search(avl_tree *tree, key_arg k, int32_t *size)
{
	if (size)
		*size = 0;
	if (!tree || (k.form == AVL_KEY_STRING && !k.s) || !key_fits(tree, k))
		return nullptr;
	const void *want = key_ptr(k);
	for (avl_node *n = tree->root; n;) {
		int c = compare_keys(tree->key_type, want, n->key);
		if (c == 0) {
			if (size)
				*size = n->size;
			return n->data;
		}
		n = c < 0 ? n->left : n->right;
	}
	return nullptr;
}

void walk(avl_node *n, void *user, avl_walk_callback callback)
{
	for (; n; n = n->right) {
		callback(n->key, n->data, n->size, user);
		walk(n->left, user, callback);
	}
}

void destroy_nodes(avl_tree *tree, avl_node *n, avl_release_callback callback)
{
	while (n) {
		std::free(n->key);
		if (callback)
			callback(n->data, n->size);
		if (tree->copy_data && n->data && n->size > 0)
			std::free(n->data);
		destroy_nodes(tree, n->left, callback);
		avl_node *right = n->right;
		std::free(n);
		n = right;
	}
}

} // namespace

avl_tree *avl_init(int32_t key_type, int32_t copy_data)
{
	auto *tree = static_cast<avl_tree *>(std::calloc(1, sizeof(avl_tree)));
	if (!tree) {
		AVL_PRINT("Can't alloc memory for AVL-TREE data");
		return nullptr;
	}
	tree->key_type = key_type;
	tree->copy_data = copy_data;
	return tree;
}

void avl_destroy(avl_tree *tree, avl_release_callback callback)
{
	if (!tree)
		return;
	destroy_nodes(tree, tree->root, callback);
	std::free(tree);
}

int32_t avl_add_new_node(avl_tree *tree, int32_t key, void *data, int32_t size)
{
	return add_node(tree, {AVL_KEY_INT, key, 0, nullptr}, data, size);
}

int32_t avl_add_new_node(avl_tree *tree, double key, void *data, int32_t size)
{
	return add_node(tree, {AVL_KEY_DOUBLE, 0, key, nullptr}, data, size);
}

int32_t avl_add_new_node(avl_tree *tree, const char *key, void *data, int32_t size)
{
	return add_node(tree, {AVL_KEY_STRING, 0, 0, key}, data, size);
}

void *avl_search_node(avl_tree *tree, int32_t key, int32_t *size)
{
	return search(tree, {AVL_KEY_INT, key, 0, nullptr}, size);
}

void *avl_search_node(avl_tree *tree, double key, int32_t *size)
{
	return search(tree, {AVL_KEY_DOUBLE, 0, key, nullptr}, size);
}

void *avl_search_node(avl_tree *tree, const char *key, int32_t *size)
{
	return search(tree, {AVL_KEY_STRING, 0, 0, key}, size);
}

void avl_walk(avl_tree *tree, void *user, avl_walk_callback callback)
{
	if (!tree || !callback)
		return;
	walk(tree->root, user, callback);
}
