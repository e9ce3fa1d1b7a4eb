/*
 * http_message.h - the request-head reader shared by the web and RTSP
 * servers (llhttp underneath): request line and headers up to the blank
 * line, with one set of length caps for both.
 */
#ifndef COMPONENT_HTTP_MESSAGE_H
#define COMPONENT_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

/* Longest header name kept (longer: the header is dropped). */
#define MESSAGE_NAME_MAX 255
/* Longest header value kept (longer: cut). */
#define MESSAGE_VALUE_MAX 8192

/* Receives each header as read (name and value not NUL-terminated). */
typedef void (*message_header_sink)(void *context, std::string_view name, std::string_view value);

/* What the request line said. */
struct message_head {
	int32_t method = -1; /* llhttp's method number */
	int32_t major = -1;
	int32_t minor = -1;
	size_t consumed = 0; /* bytes of the head, blank line included */
};

/* Reads the head of the request in text: the target goes to url (cut to
 * url_size - 1 and terminated), each header to sink. 1 when the head was
 * complete and well formed, else 0 (what was read may have reached sink). */
int32_t message_parse_head(const char *text, size_t length, char *url, size_t url_size,
			   message_header_sink sink, void *context, message_head *head);

#endif
