/*
 * ini_parser.h - store of text values by session and key, read from an INI
 * file or filled in memory.
 *
 * A file holds "[session]" headers and "key = value" lines. Every operation
 * that names a session finds it by exact name (the empty name included) and
 * creates it when missing, the getters too.
 *
 * Threads: lookups and creations of sessions are serialised inside the
 * parser, so any number of threads may read one store at the same time (the
 * model defaults, for instance). Setting or adding values while others read
 * the same store must be serialised by the owner; a store that one request
 * owns needs nothing.
 */
#ifndef COMMON_FUNCTIONS_INI_PARSER_H
#define COMMON_FUNCTIONS_INI_PARSER_H

#include <cstdint>

struct avl_tree;
struct ini_parser;

/* Longest session name and path kept, terminator excluded. */
#define INIP_NAME_MAX 255
/* Values of this many bytes, terminator included, live inside the node. */
#define INIP_INLINE_VALUE 31

/* One key. The record and the key text are one allocation. */
struct ini_node {
	char *key;            /* the text stored right behind the record */
	char inline_value[32];
	char *value;          /* inline_value or a heap block */
	int32_t capacity;     /* bytes at value, terminator included; 0 before the first value */
	ini_node *next;       /* next key in order of addition */
	ini_node *prev;       /* previous key; the first node's prev is the last node */
};

struct ini_session {
	char name[INIP_NAME_MAX + 1];
	avl_tree *keys;       /* string keys -> ini_node, data not copied */
	ini_node *first;      /* keys in order of addition */
	ini_session *next;    /* sessions, most recently created first */
};

/* foreach callback: session name, key, value, user pointer. */
typedef void (*inip_key_callback)(const char *session, const char *key, const char *value,
				  void *user);

/* ---- create / free ---- */

/* A new parser; with a non-empty path (at most 255 characters kept) the file
 * is parsed at once, and a file that cannot be read leaves the parser empty.
 * None (with a message) only when memory is short. */
ini_parser *inip_init(const char *path);

/* Parses the parser's file into it. 0 at the end of the file (also when it
 * stopped early for want of memory); -1 for no parser, an empty path or a
 * file that cannot be opened. */
int32_t inip_parser_file(ini_parser *parser);

/* Frees all sessions, keys and values; the parser and its path stay. */
void inip_clear(ini_parser *parser);

/* Frees everything and the parser; none is ignored. */
void inip_free(ini_parser *parser);

/* ---- sessions ---- */

/* The session of that name, created at the head of the list when missing;
 * none when it cannot be created (with a message). */
ini_session *inip_search_session(ini_parser *parser, const char *name);

/* ---- writing (0, or -1 for a null argument, an empty key or short memory) ---- */

/* `length` <= 0 takes the whole zero-terminated value; a positive length
 * copies exactly that many bytes and adds a terminator. Value pointers handed
 * out before stay valid until that key is set again. */

/* Replaces the value of the key, or adds the key when absent. */
int32_t inip_set_value(ini_parser *parser, const char *name, const char *key,
		       const char *value, int32_t length);
/* Adds a new key even when the key exists already. */
int32_t inip_add_value(ini_parser *parser, const char *name, const char *key,
		       const char *value, int32_t length);
/* The same with the number as decimal text. */
int32_t inip_set_long_value(ini_parser *parser, const char *name, const char *key, int64_t value);
int32_t inip_add_long_value(ini_parser *parser, const char *name, const char *key, int64_t value);

/* ---- reading ---- */

/* The key's value (of several equal keys, the one nearest the tree's root);
 * `default_value` when absent or when the session cannot be created; none for
 * a null parser, name or key. */
const char *inip_get_value(ini_parser *parser, const char *name, const char *key,
			   const char *default_value);

/* The value read by strtol base 0 (0x hexadecimal, leading 0 octal, no digits
 * gives 0); `default_value` when absent or for any null argument. */
int64_t inip_get_long_value(ini_parser *parser, const char *name, const char *key,
			    int64_t default_value);

/* Calls callback once per key of the session in the walk order of its tree
 * (node, left, right; not file order). Nothing for a null argument. */
void inip_foreach_key(ini_parser *parser, const char *name, void *user, inip_key_callback callback);

/* The index-th key and value in order of addition (0 first): 0, or -1 when
 * the index is out of range or an argument is null. */
int32_t inip_get_key_value_by_index(ini_parser *parser, const char *name, int32_t index,
				    const char **key, const char **value);

#endif
