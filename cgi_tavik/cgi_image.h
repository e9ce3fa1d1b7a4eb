/*
 * cgi_image.h - the picture CGIs. Built so far: "getawb", which hands the
 * white-balance loop's status dump (tavik_awb) to the browser as it is.
 *
 * Stateless; called on HTTP workers holding the media lock group.
 */
#ifndef CGI_TAVIK_CGI_IMAGE_H
#define CGI_TAVIK_CGI_IMAGE_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/cgi_tavik.h"

/* Answers 200 text/plain with the loop's status (an empty body while the
 * loop does not run); -1 as the reply is sent here. */
int32_t cgih_getawb(CGI_HANDLER_ARGS);
/* Raw YUV 4:2:0 frames of stream profileid (or profile): one, or one every
 * 200 ms for time_sec seconds (at most an hour). Nothing is sent for a
 * missing or unknown stream, a stream without size, or a busy server;
 * 503 when the frame clients' worker holds are all taken
 * (CONNECTION_HOLD_FRAMES). */
int32_t cgih_getyuv(CGI_HANDLER_ARGS);

#endif
