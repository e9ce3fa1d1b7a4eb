/*
 * device_push.h - event notifications for phone apps, relayed by a push
 * server.
 *
 * A refresh learns from the server whether any app has registered for this
 * camera (the task state) and which apps they are; apps whose saved login
 * no longer matches a camera account are dropped at the server. A fired
 * push action sends the event. Requests are form POSTs "data=<JSON>" with
 * scrambled values (key: MD5 hex of the `push.seed` setting); replies come
 * back scrambled alike. The AES key and IV of the apps' login blobs are
 * settings too (`push.aes_key`, `push.aes_iv`, hexadecimal, "_pw" file).
 */
#ifndef CAMD_DEVICE_PUSH_H
#define CAMD_DEVICE_PUSH_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct event_setting;
struct device_action_message;

#define DEVICE_PUSH_DEFAULT_PERIOD 28800
#define DEVICE_PUSH_STATUS_FILE "/tmp/pushstatus.txt"
#define DEVICE_PUSH_LIST_FILE "/tmp/pushlist.txt"
/* Reply buffer of every request; a reply this long or longer is refused. */
#define DEVICE_PUSH_REPLY_MAX 16384

/* Part of the action context's life (device_action_init / _close). */
void device_push_init();
void device_push_close();

void device_push_reload();
void device_push_reload_identity();
/* Asks the server for the task state and the app list: both status files.
 * Blocking (network time-outs of up to 30 s per request). */
void device_push_refresh();
/* The refresh period in seconds (DEVICE_PUSH_DEFAULT_PERIOD without context). */
int32_t device_push_get_period();
/* The push action of a fired event (condition: index of the condition). */
void device_action_push(int32_t index, const device_action_message *message, const event_setting *event,
			int32_t condition, int64_t event_time);

/* ---- scrambler and replies (no context needed) ---- */

/* The scrambler key: 32 lowercase hex digits of MD5(seed). */
std::string push_key(std::string_view seed);
/* Scrambles input into Base64 text in output (terminated): its length, or
 * -1 when it does not fit into capacity. */
int32_t push_encrypt(const uint8_t *input, int32_t length, char *output, int32_t capacity, const char *key);
/* Descrambles Base64 text: bytes written (not terminated, at most
 * capacity), -1 for text that is not Base64. */
int32_t push_decrypt(const char *input, int32_t length, uint8_t *output, int32_t capacity, const char *key);
/* Parses a scrambled JSON reply into its descrambled string members:
 * 0, or -1 when it is not a JSON object. */
int32_t push_parse_reply(std::string_view reply, const std::string &key, std::map<std::string, std::string> *out);
/* An app's login blob ("auth": Base64 of AES-256-CBC blocks): account
 * and password, 0; -1 when it cannot be read. */
int32_t push_read_app_login(const char *auth, const uint8_t aes_key[32], const uint8_t aes_iv[16],
			    std::string *account, std::string *password);

#endif
