/*
 * nvram_client.h - the configuration-store client.
 *
 * Every setting of the camera is a text value under a text key in the store
 * of the configuration daemon. Each call below is one request on the channel
 * of ipc_share_mem.h with a 10-second time-out. Every value carries a
 * revision kept by the daemon; a caller that sends the revision it holds gets
 * "unchanged" (a positive status) instead of the value when nothing changed,
 * and node caches use that to re-read frequently read keys cheaply.
 *
 * Results shared by all calls: 0 success; a positive status (only when a
 * revision was sent) success without a value; a negative status from the
 * daemon (NVRAM_ERR_*); -999 no request slot became free within 3 s; -9999
 * the daemon did not answer within 10 s; -1 for a missing client, record or
 * key. Typed getters return -1 (-1.0) on any failure.
 *
 * Any thread may use one client at any time. A node cache record should be
 * used by one thread at a time.
 */
#ifndef NVRAMD_NVRAM_CLIENT_H
#define NVRAMD_NVRAM_CLIENT_H

#include <cstdint>

/* ---- protocol shared with the daemon ---- */

#define NVRAM_SERVICE_NAME "nvram_service"
#define NVRAM_TIMEOUT_MS 10000

/* Request codes. */
enum {
	NVRAM_REQ_GET = 1,          /* request: key; data: int64 revision (-1 = any) */
	NVRAM_REQ_SET = 2,          /* request: key; data: value */
	NVRAM_REQ_COMMIT = 3,       /* no payload */
	NVRAM_REQ_GET_DEFAULT = 4,  /* request: key */
	NVRAM_REQ_RESET = 5,        /* request: key */
	NVRAM_REQ_DELETE_FILES = 6, /* request: int32 ids; data: int32 count */
	NVRAM_REQ_COPY_FILE = 7,    /* request: int32 id; reply data: path */
	NVRAM_REQ_FILE_OF_KEY = 8,  /* request: key; reply data: int32 id */
	NVRAM_REQ_IMPORT = 9,       /* data: blank-separated absolute paths */
	NVRAM_REQ_PATH = 10,        /* data: text */
	NVRAM_REQ_EMPTY = 11,       /* no payload */
};

/* Reply header at the start of the request area: int32 status, int64
 * revision (unaligned), int32 value length; the value text (or the int32
 * file id) in the data area. */
#define NVRAM_REPLY_STATUS_OFFSET 0
#define NVRAM_REPLY_REVISION_OFFSET 4
#define NVRAM_REPLY_LENGTH_OFFSET 12

/* Longest value: the data area holds it with its terminator. */
#define NVRAM_VALUE_MAX 20999
/* Longest key: the request area holds it with its terminator. */
#define NVRAM_KEY_MAX 1023

/* Negative statuses of the daemon. */
#define NVRAM_ERR_FAIL (-1)         /* the store could not do it (I/O) */
#define NVRAM_ERR_UNKNOWN_KEY (-2)  /* no such key */
#define NVRAM_ERR_BAD_ARGUMENT (-3) /* malformed request, value too long or
				       holding a line break, unknown file id */

/* ---- records ---- */

struct ipc_client;

/* The client: the channel, a spin flag over the node-cache list, the list. */
struct nvram_client;

/* One cached key. Allocated by nvramc_get_node_cache, freed by
 * nvramc_free_node_cache. value points to the buffer behind the record, or to
 * a larger buffer once the value has outgrown it (the old buffer stays valid,
 * holding the old text, until the record is freed). */
struct nvram_node_cache {
	char key[64];
	int64_t int64_revision;
	int64_t int64_value;
	int64_t float_revision;
	float float_value;
	int64_t last_revision;
	char *value;
	int32_t value_size;
	nvram_client *client;
	nvram_node_cache *next;
	nvram_node_cache *prev; /* the first record's prev is the last record */
	char *grown;            /* heap buffer of NVRAM_VALUE_MAX + 1 bytes, or null */
};

/* ---- open/close ---- */

/* Opens the channel "nvram_service": up to 10 tries 100 ms apart. Returns the
 * client, or nullptr after printing "NVRAM Client: can't connect NVRAMD
 * service!!" at FATAL. */
nvram_client *nvramc_open();

/* Closes the channel and frees the client. Node caches must be freed before.
 * Accepts nullptr. */
void nvramc_close(nvram_client *client);

/* ---- values by key ---- */

/* Reads a value. buffer (size bytes) receives the text cut to fit, always
 * terminated; revision (optional) carries the caller's revision in (or pass
 * nullptr / -1 to always get the value) and the current one out; value_len
 * (optional) receives the value's length. Result: see the top of the file. */
int32_t nvramc_get_data_by_key(nvram_client *client, const char *key, char *buffer, int32_t size,
			       int64_t *revision, int32_t *value_len);
/* The value as a whole decimal number, or -1 on any failure, which includes a
 * stored value that is no whole number or lies outside int range (logged,
 * never truncated): callers treat -1 as "no usable value". */
int32_t nvramc_get_int_by_key(nvram_client *client, const char *key);
int64_t nvramc_get_int64_by_key(nvram_client *client, const char *key);
/* The value parsed as a float, or -1.0 on any failure. */
float nvramc_get_float_by_key(nvram_client *client, const char *key);

/* Stores value_len bytes of value (the text up to its first zero byte). A
 * text longer than NVRAM_VALUE_MAX is refused with NVRAM_ERR_BAD_ARGUMENT
 * without a request, never cut. new_revision (optional) receives the value's
 * revision. Not persistent until nvramc_commit. */
int32_t nvramc_set_data_by_key(nvram_client *client, const char *key, const char *value,
			       int32_t value_len, int64_t *new_revision);
/* The number formatted ("%d", "%lld", "%f") into a zeroed 32-byte field. */
int32_t nvramc_set_int_by_key(nvram_client *client, const char *key, int32_t value);
int32_t nvramc_set_int64_by_key(nvram_client *client, const char *key, int64_t value);
int32_t nvramc_set_float_by_key(nvram_client *client, const char *key, float value);

/* Makes every set so far persistent. */
int32_t nvramc_commit(nvram_client *client);

/* The key's default text into buffer. */
int32_t nvramc_get_default_by_key(nvram_client *client, const char *key, char *buffer, int32_t size);
/* Resets the key to its default; buffer receives the value, new_revision
 * (optional) its revision. */
int32_t nvramc_reset_data_by_key(nvram_client *client, const char *key, char *buffer, int32_t size,
				 int64_t *new_revision);

/* ---- configuration files ---- */

/* Resets the keys of the files to their defaults and removes the stored
 * files. At most 256 ids. The daemon's result. */
int32_t nvramc_delete_file(nvram_client *client, const int32_t *file_ids, int32_t count);
/* Copies the file's key=value lines into a new file in /tmp; buffer receives
 * its path. The caller removes the copy. */
int32_t nvramc_copy_file(nvram_client *client, int32_t file_id, char *buffer, int32_t size);
/* The id of the key's file into *file_id. */
int32_t nvramc_get_file_id_by_key(nvram_client *client, const char *key, int32_t *file_id);
/* Imports the files named in path (blank-separated absolute paths named
 * "nvram.<file name>"); an empty path is refused with -1 without a request.
 * Not persistent until nvramc_commit. */
int32_t nvramc_import_file(nvram_client *client, const char *path);
/* Request 10 with the text; an empty text is refused with -1. */
int32_t nvramc_send_path_request(nvram_client *client, const char *text);
/* Request 11, no payload. */
int32_t nvramc_send_empty_request(nvram_client *client);

/* ---- node caches ---- */

/* A new cache of the key appended to the client's list, or nullptr after
 * printing "NVRAM Client: key not exist or fail, ret:%d" at WARN. */
nvram_node_cache *nvramc_get_node_cache(nvram_client *client, const char *key);
/* Unlinks the record and frees it (and its grown buffer). Accepts nullptr. */
void nvramc_free_node_cache(nvram_node_cache *node);
/* The current text (the record's buffer), or nullptr on failure. A value that
 * grew beyond the buffer moves the record to a larger buffer; it is never
 * cut. */
const char *nvramc_get_node_data(nvram_node_cache *node);
/* The value as int64 / float, parsed only when its revision changed; -1 on
 * failure. */
int64_t nvramc_get_node_int64(nvram_node_cache *node);
float nvramc_get_node_float(nvram_node_cache *node);
/* Stores a new value and updates the record: 0, or the failure result. */
int32_t nvramc_set_node_data(nvram_node_cache *node, const char *text);
int32_t nvramc_set_node_int64(nvram_node_cache *node, int64_t value);
int32_t nvramc_set_node_float(nvram_node_cache *node, float value);
/* The revision the daemon reports for the key (stored as the record's last
 * revision), whatever the result; -1 when none was reported. */
int64_t nvramc_refresh_node_revision(nvram_node_cache *node);

/* ---- test hooks ---- */

/* The client's channel (for tests that look at the slots). */
ipc_client *nvramc_get_channel(nvram_client *client);

#endif
