/*
 * ini_parser.cpp - store of text values by session and key.
 *
 * Sections: the parser record and its session lookup; nodes and values;
 * the file reader; the public operations.
 */
#include "common_functions/ini_parser.h"

#include "common_functions/avl_tree.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

// Keeps text values in sessions, each of which holds its nodes twice: in an AVL tree for lookup by
// key and in a linked list for order of addition. File lines, setters and adders all go through
// put_value, which finds or creates the session, picks or makes a node and stores the text in it.
// Getters take the same find_session path and then search the tree or walk the list. The mutex
// covers only the session list, so nodes and values are touched without it.
#define INIP_PRINT(fmt, ...)                                                           \
	std::printf("../common_functions/ini_parser-%s[%d], " fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)

// Holds a std::mutex, so the record needs its constructor and destructor run; inip_init and
// inip_free do that by hand around malloc and free.
struct ini_parser {
	char path[INIP_NAME_MAX + 1] = {};
	/* Guards the session list only: the getters create sessions, and several
	 * threads may read one store. */
	std::mutex sessions_lock;
	ini_session *sessions = nullptr;
};

namespace {

// 256 bytes, the same size as ini_session::name, which lets find_session copy a whole buffer into
// it.
constexpr int SESSION_NAME_LIMIT = INIP_NAME_MAX + 1;
// fgets delivers at most 2046 characters at a time; a longer line arrives in pieces, and each
// piece is parsed as a line of its own.
constexpr int LINE_BUFFER = 2047;

/* ---- sessions ---- */

void free_node(void *data, int32_t)
{
	// A short value lives inside the node itself, so only a separate heap block may be passed to
	// free; the key goes with the node.
	auto *node = static_cast<ini_node *>(data);
	if (node->value && node->value != node->inline_value)
		std::free(node->value);
	std::free(node);
}

void free_session(ini_session *s)
{
	// The tree and the ordered list share the same nodes, so they are freed through the tree alone
	// and the list is not walked.
	avl_destroy(s->keys, free_node);
	std::free(s);
}

ini_session *find_session(ini_parser *parser, const char *name)
{
	// Names are cut to 255 characters before comparing, so two longer names that agree in their
	// first 255 share one session.
	char wanted[SESSION_NAME_LIMIT];
	std::snprintf(wanted, sizeof wanted, "%s", name);

	// Held across both search and insertion, so two threads asking for the same missing name
	// cannot each create it.
	std::lock_guard lock(parser->sessions_lock);
	for (ini_session *s = parser->sessions; s; s = s->next)
		if (std::strcmp(s->name, wanted) == 0)
			return s;

	auto *s = static_cast<ini_session *>(std::calloc(1, sizeof(ini_session)));
	if (!s) {
		INIP_PRINT("Can't allocate memory for session data, session name:%s", wanted);
		return nullptr;
	}
	s->keys = avl_init(AVL_KEY_STRING, 0);
	if (!s->keys) {
		INIP_PRINT("Can't create AVL tree data, session name:%s", wanted);
		std::free(s);
		return nullptr;
	}
	std::memcpy(s->name, wanted, sizeof wanted);
	s->next = parser->sessions;
	parser->sessions = s;
	return s;
}

/* ---- nodes and values ---- */

/* Value buffers are retried: a key without its value is no use to anyone. */
char *zalloc_retry(size_t bytes)
{
	// Loops until memory is available, so the caller never gets null but may block for as long as
	// memory is short.
	for (;;) {
		if (void *p = std::calloc(1, bytes))
			return static_cast<char *>(p);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

void store_value(ini_node *node, const char *value, int32_t length)
{
	size_t len = length > 0 ? size_t(length) : std::strlen(value);
	// A new node has capacity 0, so even an empty value enters here and gets a buffer. Later
	// values that fit reuse it, and capacity does not shrink. A text of 30 characters needs 31
	// bytes and stays inline; one of 31 needs 32 and goes to the heap.
	if (size_t(node->capacity) <= len) {
		if (node->value && node->value != node->inline_value)
			std::free(node->value);
		node->capacity = int32_t(len + 1);
		node->value = len + 1 <= INIP_INLINE_VALUE ? node->inline_value : zalloc_retry(len + 1);
	}
	std::memmove(node->value, value, len); /* value may be this node's own text */
	node->value[len] = '\0';
}

/* A new node for the key, in the session's tree and at the end of its list. */
ini_node *new_node(ini_session *s, const char *key, const char *value, int32_t length)
{
	size_t key_len = std::strlen(key);
	auto *node = static_cast<ini_node *>(std::calloc(1, sizeof(ini_node) + key_len + 1));
	if (node) {
		node->key = reinterpret_cast<char *>(node + 1);
		std::memcpy(node->key, key, key_len + 1);
		// The tree is given the node's own copy of the key, which lives as long as the node, not
		// the caller's string.
		if (avl_add_new_node(s->keys, node->key, node, int32_t(sizeof(ini_node))) != 0) {
			std::free(node);
			node = nullptr;
		}
	}
	if (!node) {
		int shown = length > 0 ? length : int(std::strlen(value));
		INIP_PRINT("Can't allocate memory for node data, session name:%s, key:%s, value:%.*s",
			   s->name, key, shown, value);
		return nullptr;
	}
	// Only prev is circular: the first node's prev is the last node, which makes appending
	// immediate, while the last node's next stays null and ends forward walks.
	if (!s->first) {
		s->first = node;
		node->prev = node;
	} else {
		ini_node *last = s->first->prev;
		last->next = node;
		node->prev = last;
		s->first->prev = node;
	}
	return node;
}

int32_t put_value(ini_parser *parser, const char *name, const char *key, const char *value,
		  int32_t length, bool replace)
{
	if (!parser || !name || !key || !value || !*key)
		return -1;
	ini_session *s = find_session(parser, name);
	if (!s) {
		INIP_PRINT("Can't allocate memory for session data, session name:%s", name);
		return -1;
	}
	// Adding skips the search, so an existing key gets a second node instead of a new value.
	ini_node *node = replace ? static_cast<ini_node *>(avl_search_node(s->keys, key, nullptr))
				 : nullptr;
	if (!node) {
		node = new_node(s, key, value, length);
		if (!node)
			return -1;
	}
	store_value(node, value, length);
	return 0;
}

/* ---- the file reader ---- */

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

char *skip_blanks(char *p)
{
	while (is_blank(*p))
		p++;
	return p;
}

void trim_one_blank(char *p)
{
	size_t n = std::strlen(p);
	if (n && is_blank(p[n - 1]))
		p[n - 1] = '\0';
}

void trim_blanks(char *p)
{
	size_t n = std::strlen(p);
	while (n && is_blank(p[n - 1]))
		p[--n] = '\0';
}

enum class line_result { next, stop };

/* One line (or one piece of a long line) of the file. */
line_result parse_line(ini_parser *parser, char *buf, char (&session)[SESSION_NAME_LIMIT])
{
	size_t len = std::strlen(buf);
	if (len < 3)
		return line_result::next;
	if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n')
		buf[len - 2] = '\0';
	else if (buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	char *line = skip_blanks(buf);
	trim_one_blank(line);
	len = std::strlen(line);
	// For a one-character line, line[1] is the terminator, so the test stays inside the string.
	if (len == 0 || line[0] == '#' || line[0] == '/' || line[1] == '/')
		return line_result::next;

	if (line[0] == '[') {
		if (line[len - 1] != ']')
			return line_result::next;
		line[len - 1] = '\0';
		char *name = skip_blanks(line + 1);
		trim_one_blank(name);
		// Leaves room for the terminator in the strcpy below. A rejected name leaves the previous
		// session current, so the keys that follow go there.
		if (std::strlen(name) >= SESSION_NAME_LIMIT) {
			INIP_PRINT("Session name (%s) out of limitation=%d", name, SESSION_NAME_LIMIT);
			return line_result::next;
		}
		std::strcpy(session, name);
		return line_result::next;
	}

	// Splits at the first '=', so "url=a=b" gives key "url" and value "a=b".
	char *eq = std::strchr(line, '=');
	if (!eq)
		return line_result::next;
	*eq = '\0';
	char *key = line;
	trim_blanks(key);
	if (std::strlen(key) < 2)
		return line_result::next;

	char *value = skip_blanks(eq + 1);
	trim_blanks(value);
	size_t vlen = std::strlen(value);
	// Removes one pair of quotes after trimming, so blanks inside them survive. The length test
	// keeps a lone quote from counting as both ends.
	if (vlen >= 2 && value[0] == '"' && value[vlen - 1] == '"') {
		value[vlen - 1] = '\0';
		value++;
	}
	// Adds rather than replaces, so a key repeated in the file, or a file loaded twice without
	// inip_clear, yields several nodes.
	if (put_value(parser, session, key, value, 0, false) != 0)
		return line_result::stop;
	return line_result::next;
}

} // namespace

ini_parser *inip_init(const char *path)
{
	void *mem = std::malloc(sizeof(ini_parser));
	if (!mem) {
		INIP_PRINT("Can't allocate memory for INI parser");
		return nullptr;
	}
	auto *parser = new (mem) ini_parser;
	if (path && *path) {
		std::snprintf(parser->path, sizeof parser->path, "%s", path);
		inip_parser_file(parser);
	}
	return parser;
}

int32_t inip_parser_file(ini_parser *parser)
{
	if (!parser || !parser->path[0])
		return -1;
	std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(parser->path, "r"), std::fclose);
	if (!file) {
		INIP_PRINT("Can't open INI file, %s", parser->path);
		return -1;
	}
	// Carries the current session from line to line; keys before the first header land in session
	// "".
	char session[SESSION_NAME_LIMIT] = "";
	char buf[LINE_BUFFER];
	while (std::fgets(buf, sizeof buf, file.get()))
		if (parse_line(parser, buf, session) == line_result::stop)
			break;
	return 0;
}

void inip_clear(ini_parser *parser)
{
	if (!parser)
		return;
	ini_session *s;
	{
		// The list is detached under the lock and freed outside it. Session, key and value
		// pointers handed out earlier are dead afterwards.
		std::lock_guard lock(parser->sessions_lock);
		s = parser->sessions;
		parser->sessions = nullptr;
	}
	while (s) {
		ini_session *next = s->next;
		free_session(s);
		s = next;
	}
}

void inip_free(ini_parser *parser)
{
	if (!parser)
		return;
	inip_clear(parser);
	parser->~ini_parser();
	std::free(parser);
}

ini_session *inip_search_session(ini_parser *parser, const char *name)
{
	if (!parser || !name)
		return nullptr;
	return find_session(parser, name);
}

int32_t inip_set_value(ini_parser *parser, const char *name, const char *key,
		       const char *value, int32_t length)
{
	return put_value(parser, name, key, value, length, true);
}

int32_t inip_add_value(ini_parser *parser, const char *name, const char *key,
		       const char *value, int32_t length)
{
	return put_value(parser, name, key, value, length, false);
}

int32_t inip_set_long_value(ini_parser *parser, const char *name, const char *key, int64_t value)
{
	char text[32];
	// The longest 64-bit number takes 20 characters, so 32 bytes suffice. Decimal text has no
	// leading zero, so inip_get_long_value reads it back as decimal, whereas a text such as "010"
	// reads as 8.
	std::snprintf(text, sizeof text, "%ld", long(value));
	return put_value(parser, name, key, text, 0, true);
}

int32_t inip_add_long_value(ini_parser *parser, const char *name, const char *key, int64_t value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%ld", long(value));
	return put_value(parser, name, key, text, 0, false);
}

const char *inip_get_value(ini_parser *parser, const char *name, const char *key,
			   const char *default_value)
{
	if (!parser || !name || !key)
		return nullptr;
	ini_session *s = find_session(parser, name);
	if (!s)
		return default_value;
	auto *node = static_cast<ini_node *>(avl_search_node(s->keys, key, nullptr));
	return node ? node->value : default_value;
}

int64_t inip_get_long_value(ini_parser *parser, const char *name, const char *key,
			    int64_t default_value)
{
	if (!parser || !name || !key)
		return default_value;
	ini_session *s = find_session(parser, name);
	if (!s)
		return default_value;
	auto *node = static_cast<ini_node *>(avl_search_node(s->keys, key, nullptr));
	return node ? std::strtol(node->value, nullptr, 0) : default_value;
}

namespace {

struct foreach_context {
	const char *session;
	inip_key_callback callback;
	void *user;
};

// Adapts the tree's walk callback to inip_key_callback, with the session name and user pointer
// carried in the context.
int32_t foreach_node(const void *, void *data, int32_t, void *user)
{
	auto *ctx = static_cast<foreach_context *>(user);
	auto *node = static_cast<ini_node *>(data);
	ctx->callback(ctx->session, node->key, node->value, ctx->user);
	return 0;
}

} // namespace

void inip_foreach_key(ini_parser *parser, const char *name, void *user, inip_key_callback callback)
{
	if (!parser || !name || !callback)
		return;
	ini_session *s = find_session(parser, name);
	if (!s)
		return;
	// Passes the stored session name, so the callback sees it as kept, cut to 255 characters. The
	// context sits on the stack and serves this walk only.
	foreach_context ctx{s->name, callback, user};
	avl_walk(s->keys, &ctx, foreach_node);
}

int32_t inip_get_key_value_by_index(ini_parser *parser, const char *name, int32_t index,
				    const char **key, const char **value)
{
	if (!parser || !name || !key || !value || index < 0)
		return -1;
	ini_session *s = find_session(parser, name);
	if (!s)
		return -1;
	// Each call walks from the first node, so fetching every index in turn costs quadratic time on
	// a large session.
	ini_node *node = s->first;
	for (int32_t i = 0; node && i < index; i++)
		node = node->next;
	if (!node)
		return -1;
	*key = node->key;
	*value = node->value;
	return 0;
}
