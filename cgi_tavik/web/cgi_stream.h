/*
 * cgi_stream.h - media over plain HTTP: "snap" (one JPEG), "getimage" (a
 * live MJPEG push, multipart/x-mixed-replace with the boundary
 * "--myboundary") and "getstream" (raw frames of a live stream with a text
 * header each, or of a card recording as 24-byte "WW" records).
 *
 * Streams are 0..3 of sensor 0, by number ("profileid") or by RTSP path
 * name ("profile", the values of rtsp.url0..3; no match is stream 0). The
 * pushes hold their worker thread for the whole stream, are entered in the
 * HTTP server's connection registry as streams (at most ten in the
 * process, RTSP viewers included) and end when a send fails, the queue
 * stays empty (2 s live, 5 s for a recording) or the servers stop. Whatever
 * ends them, the registry entry and the reader go.
 */
#ifndef CGI_TAVIK_CGI_STREAM_H
#define CGI_TAVIK_CGI_STREAM_H

#include <cstddef>
#include <cstdint>

struct connection_data;
struct parser_data;

int32_t cgih_snap(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		  int32_t keep_alive, int32_t level);
int32_t cgih_getimage(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		      int32_t keep_alive, int32_t level);
int32_t cgih_getstream(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		       int32_t keep_alive, int32_t level);

/* The stream whose rtsp.url<n> equals name (first match), else 0. */
int32_t getstream_profile_index_by_name(const char *name);

/* ---- frame headers (pure, for tests) ---- */

#define GETSTREAM_RECORD_HEADER_SIZE 24
/* The 24-byte record header of a recorded frame of media_type (1, 2, 3, 6,
 * 7): false for any other type. */
bool getstream_record_header(uint8_t *out, int32_t media_type, int32_t sub_type, uint64_t timestamp_us,
			     int32_t frame_length);
/* The content type of a live frame's media type ("audio/pcmu" for unknown). */
const char *getstream_content_type(int32_t media_type);

#endif
