/*
 * cgi_websocket.h - the "websocket" CGI: turns the request into an RFC 6455
 * connection and runs the channels it names, one after the other, each
 * behind its own 101 reply: image (nothing), io.all (trigger changes),
 * connection.info (the servers' client lists), daynight.mode (forcing day
 * or night while open), system.notify (new system-log records),
 * eventstream (a live stream as "WW" records and hexadecimal audio) and
 * sendaudio (two-way audio to the speaker, which ends the request).
 *
 * Every channel that reads polls without waiting, answers a ping with a
 * pong and a close with a close; the ones that only send still read, so a
 * client's pings and close are answered there too. Channels run on the
 * HTTP worker of their request until the client leaves, a send fails or
 * the servers stop, so a request takes a worker hold first (503 when the
 * caps of connection_manager.h refuse it). A request without a valid
 * Sec-WebSocket-Key gets 400 and no channel.
 */
#ifndef CGI_TAVIK_CGI_WEBSOCKET_H
#define CGI_TAVIK_CGI_WEBSOCKET_H

#include <cstdint>
#include <string>

#include "cgi_tavik/cgi_tavik.h"

int32_t cgih_websocket(CGI_HANDLER_ARGS);

/* The eventstream record header (24 bytes) of a video frame. */
void websocket_video_record_header(uint8_t header[24], uint32_t frame_length, int32_t media_type,
				   int32_t sub_type);
/* The eventstream audio message of a frame of media type 6 or 7. */
std::string websocket_audio_message(int32_t media_type, const uint8_t *frame, int32_t length);

#endif
