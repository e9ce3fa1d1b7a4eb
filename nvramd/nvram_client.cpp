/*
 * nvram_client.cpp - the configuration-store client: requests on the channel,
 * reply conversion, and the node caches.
 */
#include "nvramd/nvram_client.h"

#include "common_functions/common_function.h"
#include "common_functions/ipc_share_mem.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sched.h>
#include <unistd.h>

// The channel is opened before the client is allocated and closed after the last record is gone;
// requests go through it without taking the spin flag, which covers only links between records.
struct nvram_client {
	ipc_client *channel;
	std::atomic<uint64_t> spin; /* guards the node list only */
	nvram_node_cache *nodes;
};

namespace {

constexpr const char *k_path = "nvramd/nvram_client.cpp";

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define NVRAMC_LOG(level, ...) ipc_print((level), k_path, __func__, __LINE__, __VA_ARGS__)

/* Reply conversions. */
enum reply_kind {
	KIND_TEXT = 0,
	KIND_INT64 = 1,
	KIND_INT32 = 2,
	KIND_FLOAT = 3,
	KIND_RAW = 4,
	KIND_NONE = 5, /* header only */
	KIND_NODE = 6, /* text into a node cache, growing its buffer */
};

// Carries one call's wishes into the callback and its results back. Calls build it as reply_ctx
// ctx{KIND_TEXT}, so kind must stay the first member. The -1 defaults tell a caller that nothing
// arrived, and replied tells whether revision and length came from the daemon.
struct reply_ctx {
	int kind;
	char *buffer = nullptr;
	int32_t size = 0;
	nvram_node_cache *node = nullptr;
	bool replied = false;
	int64_t revision = -1;
	int32_t length = 0;
	int64_t i64 = -1;
	int32_t i32 = -1;
	bool malformed = false; /* KIND_INT32: not a whole number in int range */
	float f = -1.0f;
	int32_t raw = -1;
};

// Takes the flag by swapping in 1 until the old value was 0, yielding the processor between tries.
// It is not recursive: a thread that takes it twice waits for itself forever. Hold it for pointer
// changes only, never across a request.
void spin_lock(nvram_client *c)
{
	while (c->spin.exchange(1, std::memory_order_acquire) != 0)
		sched_yield();
}

void spin_unlock(nvram_client *c)
{
	// The release store pairs with the acquire exchange, so the next holder sees the list links
	// written under the flag.
	c->spin.store(0, std::memory_order_release);
}

void copy_text(char *dst, int32_t size, const char *src, size_t len)
{
	if (!dst || size <= 0)
		return;
	// Leaves one byte for the terminator: with size 4 and the text "hello", n is 3 and dst becomes
	// "hel". src need not be terminated, since len bounds the copy.
	size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
	std::memcpy(dst, src, n);
	dst[n] = '\0';
}

/* Makes room for a text of len characters in the node; a value that grew
 * moves to a buffer large enough for any value, once. */
void node_fit(nvram_node_cache *node, size_t len)
{
	// The 1 is the terminator: a 6-byte buffer still takes 5 characters, while 6 characters move
	// the record.
	if (len + 1 <= static_cast<size_t>(node->value_size))
		return;
	if (!node->grown) {
		while (!(node->grown = static_cast<char *>(std::calloc(1, NVRAM_VALUE_MAX + 1))))
			usleep(1000);
	}
	// The old text is not carried over, because both callers write the new text right after this
	// call. The old buffer lies behind the record and is not a heap block of its own, so it must
	// not be freed here.
	node->value = node->grown;
	node->value_size = NVRAM_VALUE_MAX + 1;
}

/* Reads the daemon's reply out of the slot (under the channel mutex) and
 * converts the value by the kind of the call. */
int32_t nvramc_reply_callback(int32_t result, int32_t /*code*/, char *request, int32_t /*request_size*/,
			      char *data, int32_t data_size, void *user)
{
	auto *ctx = static_cast<reply_ctx *>(user);
	int32_t status;
	// Copied byte by byte because the revision starts at offset 4, where an int64 is not aligned.
	// All three fields are read before the status is judged, so an "unchanged" or a failed reply
	// still delivers its revision.
	std::memcpy(&status, request + NVRAM_REPLY_STATUS_OFFSET, sizeof status);
	std::memcpy(&ctx->revision, request + NVRAM_REPLY_REVISION_OFFSET, sizeof ctx->revision);
	std::memcpy(&ctx->length, request + NVRAM_REPLY_LENGTH_OFFSET, sizeof ctx->length);
	ctx->replied = true;
	// A failure of the channel replaces a status that looks good, but a negative status from the
	// daemon is kept as the more exact reason.
	if (result < 0 && status >= 0)
		status = result;
	// Any other status ends here, a positive "unchanged" too, so the caller's buffer or the node's
	// text stays as it was.
	if (status != 0)
		return status;
	/* The data area comes from another process: never read past it. */
	size_t len = strnlen(data, static_cast<size_t>(data_size));
	// No zero byte was found in the area, so its last byte is given up: 10 bytes without a
	// terminator count as 9 characters.
	if (len == static_cast<size_t>(data_size))
		len = data_size - 1;
	switch (ctx->kind) {
	case KIND_TEXT:
		copy_text(ctx->buffer, ctx->size, data, len);
		break;
	case KIND_INT64:
		ctx->i64 = std::strtoll(data, nullptr, 10);
		break;
	case KIND_INT32: {
		/* Never truncated: a value the int cannot hold is an error. */
		int64_t v = 0;
		// The copy is cut at len and terminated, so the parser cannot run past the area. The text
		// "2147483648" is one above the range and sets malformed, leaving i32 at -1.
		ctx->malformed = common_parse_int(std::string(data, len).c_str(), INT32_MIN, INT32_MAX, &v) != 0;
		if (!ctx->malformed)
			ctx->i32 = static_cast<int32_t>(v);
		break;
	}
	case KIND_FLOAT:
		ctx->f = std::strtof(data, nullptr);
		break;
	case KIND_RAW:
		// This reply holds a binary int32 rather than digits, so the text length found above plays
		// no part.
		std::memcpy(&ctx->raw, data, sizeof ctx->raw);
		break;
	case KIND_NODE:
		// The room must be made first: copy_text cuts to value_size, so the other order would
		// shorten a value that grew.
		node_fit(ctx->node, len);
		copy_text(ctx->node->value, ctx->node->value_size, data, len);
		break;
	default:
		break;
	}
	return 0;
}

// Without a ctx no callback is installed, so such a call gets neither a revision nor a value back.
// The ctx lives on the caller's stack and is filled while this call waits.
int32_t send(nvram_client *c, int32_t code, const void *request, int32_t request_len, const void *data,
	     int32_t data_len, reply_ctx *ctx)
{
	return ipcc_send_requirement(c->channel, code, request, request_len, data, data_len,
				     ctx ? nvramc_reply_callback : nullptr, ctx, NVRAM_TIMEOUT_MS);
}

/* Length of the key with its terminator, or -1 when it does not fit the
 * request area. */
int32_t key_bytes(const char *key)
{
	// Looks at one byte more than the longest key, enough to tell the cases apart: 1023 characters
	// give 1024 bytes with the terminator, 1024 give -1.
	size_t n = strnlen(key, NVRAM_KEY_MAX + 1);
	return n > NVRAM_KEY_MAX ? -1 : static_cast<int32_t>(n + 1);
}

int32_t get_by_key(nvram_client *c, const char *key, int64_t revision, reply_ctx *ctx)
{
	int32_t kb = key_bytes(key);
	if (kb < 0)
		return NVRAM_ERR_BAD_ARGUMENT;
	return send(c, NVRAM_REQ_GET, key, kb, &revision, sizeof revision, ctx);
}

int32_t set_by_key(nvram_client *c, const char *key, const char *value, int32_t value_len,
		   reply_ctx *ctx)
{
	int32_t kb = key_bytes(key);
	if (kb < 0 || value_len < 0)
		return NVRAM_ERR_BAD_ARGUMENT;
	// The limit applies to the text, not to value_len, which may count a terminator or padding:
	// "42" in a 32-byte field has a text of 2.
	size_t text = strnlen(value, static_cast<size_t>(value_len));
	if (text > NVRAM_VALUE_MAX) {
		NVRAMC_LOG(2, "NVRAM Client: value of %s is %zu bytes, more than %d: not stored", key, text,
			   NVRAM_VALUE_MAX);
		return NVRAM_ERR_BAD_ARGUMENT;
	}
	// Keeps a generous value_len inside the data area. The text has passed the limit above, so
	// only bytes behind its zero byte are dropped.
	int32_t n = value_len < IPC_DATA_AREA_SIZE ? value_len : IPC_DATA_AREA_SIZE;
	return send(c, NVRAM_REQ_SET, key, kb, value, n, ctx);
}

/* A number formatted into a zeroed 32-byte field, all of it sent; a text that
 * would not fit (huge floats) is sent whole rather than cut. */
template <typename... A>
int32_t set_formatted(nvram_client *c, const char *key, const char *format, A... args)
{
	char field[64] = {};
	int n = std::snprintf(field, sizeof field, format, args...);
	if (n < 0)
		return -1;
	reply_ctx ctx{KIND_NONE};
	// snprintf returns the full length, and below 32 at least one zero byte is left in the part
	// sent: 1.5 becomes "1.500000", n is 8, and 32 bytes go out. The largest float takes 46
	// characters and goes the other way, sent as 47 bytes.
	if (n < 32)
		return set_by_key(c, key, field, 32, &ctx);
	char big[400] = {};
	std::snprintf(big, sizeof big, format, args...);
	return set_by_key(c, key, big, static_cast<int32_t>(std::strlen(big) + 1), &ctx);
}

int32_t send_text(nvram_client *c, int32_t code, const char *text)
{
	if (!c || !text || !*text)
		return -1;
	// A text that fills the whole area has no room for its terminator, which is sent along as the
	// extra byte, so it is refused.
	size_t n = strnlen(text, IPC_DATA_AREA_SIZE);
	if (n >= IPC_DATA_AREA_SIZE)
		return NVRAM_ERR_BAD_ARGUMENT;
	return send(c, code, nullptr, 0, text, static_cast<int32_t>(n + 1), nullptr);
}

} // namespace

/* ---- open/close ---- */

nvram_client *nvramc_open()
{
	ipc_client *ch = nullptr;
	// Every failed try is followed by a 100 ms wait, the last one too, so a missing daemon holds
	// the caller for about a second.
	for (int i = 0; i < 10 && !ch; i++) {
		ch = ipcc_open(NVRAM_SERVICE_NAME);
		if (!ch)
			usleep(100 * 1000);
	}
	if (!ch) {
		NVRAMC_LOG(1, "NVRAM Client: can't connect NVRAMD service!!");
		return nullptr;
	}
	nvram_client *c;
	// Waits for memory instead of failing, so nullptr from here means only that the channel did
	// not open.
	while (!(c = new (std::nothrow) nvram_client{}))
		usleep(1000);
	c->channel = ch;
	return c;
}

// No other thread may use the client or its records by now: the loop reads the list head without
// the flag, and record pointers still held by callers are dead afterwards. Each free takes the
// flag itself, so it must not be held here. The records go first because freeing one reaches into
// the client.
void nvramc_close(nvram_client *client)
{
	if (!client)
		return;
	/* Records the owner forgot are freed with the client. */
	while (client->nodes)
		nvramc_free_node_cache(client->nodes);
	ipcc_close(client->channel);
	delete client;
}

/* ---- values by key ---- */

int32_t nvramc_get_data_by_key(nvram_client *client, const char *key, char *buffer, int32_t size,
			       int64_t *revision, int32_t *value_len)
{
	if (!client || !key)
		return -1;
	reply_ctx ctx{KIND_TEXT};
	ctx.buffer = buffer;
	ctx.size = size;
	int32_t r = get_by_key(client, key, revision ? *revision : -1, &ctx);
	// Runs for an "unchanged" reply as well, which does not write buffer. A caller that sent a
	// revision must therefore check for a result of 0 before taking buffer as new text.
	if (ctx.replied) {
		if (revision)
			*revision = ctx.revision;
		if (value_len)
			*value_len = ctx.length;
	}
	return r;
}

int32_t nvramc_get_int_by_key(nvram_client *client, const char *key)
{
	if (!client || !key)
		return -1;
	reply_ctx ctx{KIND_INT32};
	// A positive status counts as failure here too, since it brings no value to convert.
	if (get_by_key(client, key, -1, &ctx) != 0)
		return -1;
	if (ctx.malformed) {
		NVRAMC_LOG(3, "NVRAM Client: value of %s is no whole number in int range", key);
		return -1;
	}
	return ctx.i32;
}

int64_t nvramc_get_int64_by_key(nvram_client *client, const char *key)
{
	if (!client || !key)
		return -1;
	reply_ctx ctx{KIND_INT64};
	return get_by_key(client, key, -1, &ctx) == 0 ? ctx.i64 : -1;
}

float nvramc_get_float_by_key(nvram_client *client, const char *key)
{
	if (!client || !key)
		return -1.0f;
	reply_ctx ctx{KIND_FLOAT};
	return get_by_key(client, key, -1, &ctx) == 0 ? ctx.f : -1.0f;
}

int32_t nvramc_set_data_by_key(nvram_client *client, const char *key, const char *value,
			       int32_t value_len, int64_t *new_revision)
{
	if (!client || !key || !value)
		return -1;
	reply_ctx ctx{KIND_NONE};
	int32_t r = set_by_key(client, key, value, value_len, &ctx);
	if (ctx.replied && new_revision)
		*new_revision = ctx.revision;
	return r;
}

int32_t nvramc_set_int_by_key(nvram_client *client, const char *key, int32_t value)
{
	if (!client || !key)
		return -1;
	return set_formatted(client, key, "%d", value);
}

int32_t nvramc_set_int64_by_key(nvram_client *client, const char *key, int64_t value)
{
	if (!client || !key)
		return -1;
	return set_formatted(client, key, "%lld", static_cast<long long>(value));
}

int32_t nvramc_set_float_by_key(nvram_client *client, const char *key, float value)
{
	if (!client || !key)
		return -1;
	return set_formatted(client, key, "%f", static_cast<double>(value));
}

int32_t nvramc_commit(nvram_client *client)
{
	if (!client)
		return -1;
	reply_ctx ctx{KIND_NONE};
	return send(client, NVRAM_REQ_COMMIT, nullptr, 0, nullptr, 0, &ctx);
}

int32_t nvramc_get_default_by_key(nvram_client *client, const char *key, char *buffer, int32_t size)
{
	if (!client || !key)
		return -1;
	int32_t kb = key_bytes(key);
	if (kb < 0)
		return NVRAM_ERR_BAD_ARGUMENT;
	reply_ctx ctx{KIND_TEXT};
	ctx.buffer = buffer;
	ctx.size = size;
	// No revision is handed back for a default, unlike the reset below.
	return send(client, NVRAM_REQ_GET_DEFAULT, key, kb, nullptr, 0, &ctx);
}

int32_t nvramc_reset_data_by_key(nvram_client *client, const char *key, char *buffer, int32_t size,
				 int64_t *new_revision)
{
	if (!client || !key)
		return -1;
	int32_t kb = key_bytes(key);
	if (kb < 0)
		return NVRAM_ERR_BAD_ARGUMENT;
	reply_ctx ctx{KIND_TEXT};
	ctx.buffer = buffer;
	ctx.size = size;
	int32_t r = send(client, NVRAM_REQ_RESET, key, kb, nullptr, 0, &ctx);
	if (ctx.replied && new_revision)
		*new_revision = ctx.revision;
	return r;
}

/* ---- configuration files ---- */

int32_t nvramc_delete_file(nvram_client *client, const int32_t *file_ids, int32_t count)
{
	if (!client || !file_ids || count < 0)
		return -1;
	// Each id takes 4 bytes of the request area. The check also keeps count * 4 from overflowing.
	if (count > IPC_REQUEST_AREA_SIZE / 4)
		return NVRAM_ERR_BAD_ARGUMENT;
	return send(client, NVRAM_REQ_DELETE_FILES, file_ids, count * 4, &count, sizeof count, nullptr);
}

int32_t nvramc_copy_file(nvram_client *client, int32_t file_id, char *buffer, int32_t size)
{
	if (!client)
		return -1;
	reply_ctx ctx{KIND_TEXT};
	ctx.buffer = buffer;
	ctx.size = size;
	return send(client, NVRAM_REQ_COPY_FILE, &file_id, sizeof file_id, nullptr, 0, &ctx);
}

int32_t nvramc_get_file_id_by_key(nvram_client *client, const char *key, int32_t *file_id)
{
	if (!client || !key)
		return -1;
	int32_t kb = key_bytes(key);
	if (kb < 0)
		return NVRAM_ERR_BAD_ARGUMENT;
	reply_ctx ctx{KIND_RAW};
	int32_t r = send(client, NVRAM_REQ_FILE_OF_KEY, key, kb, nullptr, 0, &ctx);
	// On failure *file_id keeps what the caller had in it.
	if (r == 0 && file_id)
		*file_id = ctx.raw;
	return r;
}

int32_t nvramc_import_file(nvram_client *client, const char *path)
{
	return send_text(client, NVRAM_REQ_IMPORT, path);
}

int32_t nvramc_send_path_request(nvram_client *client, const char *text)
{
	return send_text(client, NVRAM_REQ_PATH, text);
}

int32_t nvramc_send_empty_request(nvram_client *client)
{
	if (!client)
		return -1;
	return send(client, NVRAM_REQ_EMPTY, nullptr, 0, nullptr, 0, nullptr);
}

/* ---- node caches ---- */

nvram_node_cache *nvramc_get_node_cache(nvram_client *client, const char *key)
{
	if (!client || !key)
		return nullptr;
	/* A key cut to the record's 63 characters would name another key. */
	if (std::strlen(key) >= sizeof(nvram_node_cache::key)) {
		NVRAMC_LOG(3, "NVRAM Client: key not exist or fail, ret:%d", NVRAM_ERR_BAD_ARGUMENT);
		return nullptr;
	}
	// This request only proves that the key exists and learns its length; the text is not kept.
	// The record starts with an empty buffer and revision -1, so its first read fetches the value
	// in full.
	reply_ctx ctx{KIND_NONE};
	int32_t r = get_by_key(client, key, -1, &ctx);
	if (r < 0) {
		NVRAMC_LOG(3, "NVRAM Client: key not exist or fail, ret:%d", r);
		return nullptr;
	}
	/* Room for the value and its terminator. */
	int32_t size = ctx.length > 0 && ctx.length <= NVRAM_VALUE_MAX ? ctx.length + 1 : IPC_DATA_AREA_SIZE;
	void *mem;
	// One block holds the record and its first text buffer: a value of 5 characters adds 6 bytes
	// behind the structure. calloc zeroes that tail, so the text is a valid empty string before
	// the first read.
	while (!(mem = std::calloc(1, sizeof(nvram_node_cache) + size)))
		usleep(1000);
	auto *node = new (mem) nvram_node_cache{};
	std::snprintf(node->key, sizeof node->key, "%s", key);
	node->int64_revision = -1;
	node->float_revision = -1;
	node->last_revision = -1;
	node->value = reinterpret_cast<char *>(node + 1);
	node->value_size = size;
	node->client = client;
	spin_lock(client);
	// The first record's prev leads straight to the last one, so appending needs no walk. A lone
	// record is its own prev, while the last record's next stays null.
	if (!client->nodes) {
		client->nodes = node;
		node->prev = node;
	} else {
		nvram_node_cache *last = client->nodes->prev;
		last->next = node;
		node->prev = last;
		client->nodes->prev = node;
	}
	spin_unlock(client);
	return node;
}

void nvramc_free_node_cache(nvram_node_cache *node)
{
	if (!node)
		return;
	nvram_client *c = node->client;
	if (c) {
		spin_lock(c);
		// A new head inherits prev, the way to the last record. When the last record of several
		// goes, the head's prev must move back to the one before it, or the next append would
		// write into freed memory.
		if (c->nodes == node) {
			c->nodes = node->next;
			if (c->nodes)
				c->nodes->prev = node->prev;
		} else {
			node->prev->next = node->next;
			if (node->next)
				node->next->prev = node->prev;
			else
				c->nodes->prev = node->prev;
		}
		spin_unlock(c);
	}
	// The buffer behind the record goes with the record itself; only grown is a separate block.
	std::free(node->grown);
	node->~nvram_node_cache();
	std::free(node);
}

namespace {

/* Reads the node's key with its last revision into its buffer. */
int32_t node_read(nvram_node_cache *node, reply_ctx *ctx)
{
	ctx->kind = KIND_NODE;
	ctx->node = node;
	// When the daemon answers "unchanged", the callback leaves the buffer alone and the text
	// already there is what the getters use.
	int32_t r = get_by_key(node->client, node->key, node->last_revision, ctx);
	if (ctx->replied)
		node->last_revision = ctx->revision;
	return r;
}

int32_t node_write(nvram_node_cache *node, const char *text, reply_ctx *ctx)
{
	size_t len = std::strlen(text);
	// The daemon is asked first, and the record changes only when it accepted the value. A refused
	// set leaves the old text and revision in place.
	int32_t r = set_by_key(node->client, node->key, text, static_cast<int32_t>(len + 1), ctx);
	if (r != 0)
		return r;
	node_fit(node, len);
	copy_text(node->value, node->value_size, text, len);
	node->last_revision = ctx->revision;
	return 0;
}

} // namespace

// The returned pointer leads into the record, so a later read or set may overwrite the text. Copy
// it if it must last longer.
const char *nvramc_get_node_data(nvram_node_cache *node)
{
	if (!node || !node->client)
		return nullptr;
	reply_ctx ctx{KIND_NODE};
	return node_read(node, &ctx) < 0 ? nullptr : node->value;
}

int64_t nvramc_get_node_int64(nvram_node_cache *node)
{
	if (!node || !node->client)
		return -1;
	reply_ctx ctx{KIND_NODE};
	if (node_read(node, &ctx) < 0)
		return -1;
	// int64 and float keep separate revisions, so parsing one form does not make the other look
	// fresh.
	if (ctx.revision != node->int64_revision) {
		node->int64_value = std::strtoll(node->value, nullptr, 10);
		node->int64_revision = ctx.revision;
	}
	return node->int64_value;
}

float nvramc_get_node_float(nvram_node_cache *node)
{
	if (!node || !node->client)
		return -1.0f;
	reply_ctx ctx{KIND_NODE};
	if (node_read(node, &ctx) < 0)
		return -1.0f;
	if (ctx.revision != node->float_revision) {
		node->float_value = std::strtof(node->value, nullptr);
		node->float_revision = ctx.revision;
	}
	return node->float_value;
}

int32_t nvramc_set_node_data(nvram_node_cache *node, const char *text)
{
	if (!node || !node->client || !text)
		return -1;
	reply_ctx ctx{KIND_NONE};
	return node_write(node, text, &ctx);
}

int32_t nvramc_set_node_int64(nvram_node_cache *node, int64_t value)
{
	if (!node || !node->client)
		return -1;
	char text[32];
	// The longest int64 takes 20 characters, so 32 bytes are enough.
	std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
	reply_ctx ctx{KIND_NONE};
	int32_t r = node_write(node, text, &ctx);
	if (r == 0) {
		// The number is kept together with the revision of the set, so the next read at that
		// revision returns it without parsing.
		node->int64_value = value;
		node->int64_revision = ctx.revision;
	}
	return r;
}

int32_t nvramc_set_node_float(nvram_node_cache *node, float value)
{
	if (!node || !node->client)
		return -1;
	// "%f" writes the largest float out in full, 39 digits before the point and 6 after it, so a
	// 32-byte field would cut it.
	char text[400];
	std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
	reply_ctx ctx{KIND_NONE};
	int32_t r = node_write(node, text, &ctx);
	if (r == 0) {
		node->float_value = value;
		node->float_revision = ctx.revision;
	}
	return r;
}

int64_t nvramc_refresh_node_revision(nvram_node_cache *node)
{
	if (!node || !node->client)
		return -1;
	reply_ctx ctx{KIND_NONE};
	get_by_key(node->client, node->key, node->last_revision, &ctx);
	// The result is ignored on purpose. With no reply the revision stays -1, which makes the next
	// read ask for the whole value.
	node->last_revision = ctx.revision;
	return ctx.revision;
}

/* ---- test hooks ---- */

ipc_client *nvramc_get_channel(nvram_client *client)
{
	return client ? client->channel : nullptr;
}
