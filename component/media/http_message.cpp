/*
 * http_message.cpp - the request-head reader (see http_message.h).
 */
#include "component/media/http_message.h"

#include <llhttp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Carries one message_parse_head call through the llhttp callbacks, which reach it by the parser's
// data pointer. llhttp may deliver a name, value or target in pieces, so the callbacks append, and
// a header goes to the sink only once its value is complete.
struct head_state {
	char *url = nullptr;
	size_t url_size = 0;
	size_t url_len = 0;
	message_header_sink sink = nullptr;
	void *context = nullptr;
	std::string field;
	std::string value;
	bool field_too_long = false;
	bool done = false;
};

head_state *state_of(llhttp_t *p)
{
	return static_cast<head_state *>(p->data);
}

int on_url(llhttp_t *p, const char *at, size_t length)
{
	head_state *s = state_of(p);
	// One byte is kept for the NUL: size 8 with 5 used leaves room for 2. message_parse_head
	// refuses size 0, which would wrap here. The excess is dropped and parsing goes on.
	size_t room = s->url_size - 1 - s->url_len;
	size_t n = std::min(length, room);
	std::memcpy(s->url + s->url_len, at, n);
	s->url_len += n;
	s->url[s->url_len] = '\0';
	return 0;
}

int on_header_field(llhttp_t *p, const char *at, size_t length)
{
	head_state *s = state_of(p);
	if (s->field.size() + length > MESSAGE_NAME_MAX)
		s->field_too_long = true;
	else
		s->field.append(at, length);
	return 0;
}

int on_header_value(llhttp_t *p, const char *at, size_t length)
{
	head_state *s = state_of(p);
	if (s->value.size() < MESSAGE_VALUE_MAX)
		s->value.append(at, std::min(length, MESSAGE_VALUE_MAX - s->value.size()));
	return 0;
}

int on_header_value_complete(llhttp_t *p)
{
	head_state *s = state_of(p);
	// The sink gets views of strings cleared right after, so it must copy what it keeps.
	if (!s->field_too_long && !s->field.empty() && s->sink)
		s->sink(s->context, s->field, s->value);
	s->field.clear();
	s->value.clear();
	s->field_too_long = false;
	return 0;
}

int on_headers_complete(llhttp_t *p)
{
	state_of(p)->done = true;
	/* A body (if any) is the caller's: stop at the blank line. */
	return HPE_PAUSED;
}

} // namespace

int32_t message_parse_head(const char *text, size_t length, char *url, size_t url_size,
			   message_header_sink sink, void *context, message_head *head)
{
	if (!text || length == 0 || !url || url_size == 0 || !head)
		return 0;
	url[0] = '\0';
	*head = message_head{};
	// Each call starts a new parser, so text must hold the head from its first byte; an incomplete
	// head gives 0 and has to be passed again whole.
	llhttp_settings_t settings;
	llhttp_settings_init(&settings);
	settings.on_url = on_url;
	settings.on_header_field = on_header_field;
	settings.on_header_value = on_header_value;
	settings.on_header_value_complete = on_header_value_complete;
	settings.on_headers_complete = on_headers_complete;
	llhttp_t parser;
	llhttp_init(&parser, HTTP_REQUEST, &settings);
	head_state state;
	state.url = url;
	state.url_size = url_size;
	state.sink = sink;
	state.context = context;
	parser.data = &state;
	llhttp_errno_t err = llhttp_execute(&parser, text, length);
	// The pause is the success case. HPE_OK means the text ran out before the blank line.
	if (err != HPE_PAUSED || !state.done)
		return 0;
	head->method = parser.method;
	head->major = parser.http_major;
	head->minor = parser.http_minor;
	// llhttp reports where it paused; the distance from text is the head's length, and a body
	// would start there.
	const char *stop = llhttp_get_error_pos(&parser);
	head->consumed = stop && stop > text ? static_cast<size_t>(stop - text) : length;
	return 1;
}
