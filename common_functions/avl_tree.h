/*
 * avl_tree.h - a balanced lookup table keyed by int32, double or C string.
 *
 * Each tree fixes its key kind when created. Stored values are sized blocks;
 * the tree either keeps its own copy or just the caller's pointer, chosen
 * per tree. Duplicate keys are allowed (an insert never overwrites), which
 * the INI store needs for repeated keys. Entries are only removed all at
 * once, and nothing is locked - the owner decides how threads share it.
 */
#ifndef COMMON_FUNCTIONS_AVL_TREE_H
#define COMMON_FUNCTIONS_AVL_TREE_H

#include <cstdint>

/* Key types. */
enum {
	AVL_KEY_INT = 0,    /* int32, signed order */
	AVL_KEY_DOUBLE = 1, /* double, numeric order */
	AVL_KEY_STRING = 2, /* zero-terminated text, strcmp order */
};

struct avl_node {
	void *key;       /* the node's own copy of the key */
	void *data;      /* the tree's copy, or the caller's pointer */
	int32_t size;    /* data size in bytes, above 0 */
	int32_t height;  /* 1 for a leaf */
	avl_node *left;  /* keys <= this key */
	avl_node *right; /* keys >= this key */
};

struct avl_tree {
	int32_t key_type;  /* AVL_KEY_*; not validated (no entry fits another type) */
	int32_t copy_data; /* non-zero: the tree copies and frees the data blocks */
	avl_node *root;
};

/* Walk callback: key copy, data, size, user pointer; the result is ignored. */
typedef int32_t (*avl_walk_callback)(const void *key, void *data, int32_t size, void *user);
/* Destroy callback: data (the tree's copy, freed after the call), size. */
typedef void (*avl_release_callback)(void *data, int32_t size);

/* ---- create / destroy ---- */

/* A new empty tree; none (with a message) when memory is short. */
avl_tree *avl_init(int32_t key_type, int32_t copy_data);

/* Tears the tree down in pre-order. For each node the optional callback
 * sees the data before the tree releases its key and, for copying trees,
 * the data block. Null tree: no-op. */
void avl_destroy(avl_tree *tree, avl_release_callback callback);

/* ---- insert (one form per key type; 0, or -1 with a message) ---- */

/* Inserts one entry and rebalances. -1 for no tree (silently), no data, size
 * <= 0, a null string key, a form that does not fit the tree's key type (a
 * number on a string tree or text on a number tree), or short memory; a
 * failed insert leaves the tree unchanged. */
int32_t avl_add_new_node(avl_tree *tree, int32_t key, void *data, int32_t size);
int32_t avl_add_new_node(avl_tree *tree, double key, void *data, int32_t size);
int32_t avl_add_new_node(avl_tree *tree, const char *key, void *data, int32_t size);

/* ---- search ---- */

/* Finds a matching entry and returns its data (null when absent); with
 * duplicates the shallowest match wins. If `size` is given it receives the
 * block size, or 0 when nothing matched. Callers may edit the block in
 * place; it lives as long as the tree. */
void *avl_search_node(avl_tree *tree, int32_t key, int32_t *size);
void *avl_search_node(avl_tree *tree, double key, int32_t *size);
void *avl_search_node(avl_tree *tree, const char *key, int32_t *size);

/* ---- walk ---- */

/* Calls callback once per node: node, then its whole left subtree, then its
 * whole right subtree (not key order). Nothing for no tree or callback. */
void avl_walk(avl_tree *tree, void *user, avl_walk_callback callback);

#endif
