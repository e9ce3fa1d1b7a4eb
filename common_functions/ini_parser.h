/*
 * ini_parser.h - settings as text, grouped into named sections ("sessions"),
 * loaded from an INI file or built up in memory.
 *
 * The file format is "[session]" lines followed by "key = value" lines.
 * Sessions are matched by their exact name ("" is a legal name), and any
 * call that names an unknown session makes it on the spot - reads included -
 * so callers never have to create one first.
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

/* Loads the file named at creation. 0 when reading got to the end, or
 * stopped short because memory ran out; -1 when there is no parser, no path,
 * or the open fails. */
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

/* `length` > 0 stores that many bytes (binary-safe, terminated for the
 * reader); 0 or less means "up to the NUL". A value pointer obtained earlier
 * remains usable until the same key is written again. */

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

/* Visits every key of the session in tree pre-order - which is neither
 * sorted nor the file's order. Null arguments: no calls. */
void inip_foreach_key(ini_parser *parser, const char *name, void *user, inip_key_callback callback);

/* Key and value number `index`, counting from 0 in the order they were
 * added, for walks that must follow the file. 0 found; -1 no such index or
 * a null argument. */
int32_t inip_get_key_value_by_index(ini_parser *parser, const char *name, int32_t index,
				    const char **key, const char **value);

#endif
