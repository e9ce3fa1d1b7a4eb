/*
 * cgi_audio.h - the "audio" CGI: the current audio level, the generic GET
 * of the image file's audio keys, and the setter of audio channel 0's
 * settings, which re-applies them through the audio centre.
 *
 * Stateless; called on HTTP workers holding the media lock group.
 */
#ifndef CGI_TAVIK_CGI_AUDIO_H
#define CGI_TAVIK_CGI_AUDIO_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/cgi_tavik.h"

int32_t cgih_audio(CGI_HANDLER_ARGS);

/* The setter row: stores the audio0.* keys the request carries. */
int32_t audio_set_audio(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
			int32_t keep_alive, char *output, int32_t output_size);

#endif
