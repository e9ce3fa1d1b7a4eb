/*
 * cgi_encodeinfo.h - the encoder-information CGIs of the web pages: read
 * the streams' settings, list each stream's limits and the sizes it may
 * take beside the others, change the streams (at once, or stored for a
 * reboot) and put them back to their defaults. Replies are XML.
 *
 * A change works on a copy of the setting in force and hands it to the
 * video centre, under the same lock as the ONVIF encoder changes.
 */
#ifndef CGI_TAVIK_CGI_ENCODEINFO_H
#define CGI_TAVIK_CGI_ENCODEINFO_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"
#include "component/video_setting.h"

int32_t cgih_set_encode_info(CGI_HANDLER_ARGS);
int32_t cgih_get_encode_info(CGI_HANDLER_ARGS);
int32_t cgih_get_available_info(CGI_HANDLER_ARGS);
int32_t cgih_load_default_encode_info(CGI_HANDLER_ARGS);

/* Applies the request's parameters (query for GET, body for POST) to
 * *setting and checks every stream against its limit row: 0, or -1 at the
 * first refused parameter (the setting may hold earlier ones). *reboot
 * tells whether the request asks for a reboot; *quality_stream the last
 * stream named (-1 none) and *quality its quality text. */
int32_t sencodeinfo_parser_cgi_stream_info(parser_data *request, video_setting *setting, int32_t *reboot,
					   int32_t *quality_stream, char *quality, int32_t quality_size);

/* Moves a shutter limit kept in frames of one TV system to the other's
 * base (30 to 25 for PAL, 25 to 30 for NTSC): values of 120 or less that
 * are multiples of the other base. */
int32_t sencodeinfo_shutter_to_base(int32_t value, int32_t pal);

/* Replaces every from by to in text: the text's length. */
int32_t sencodeinfo_replace_char(char *text, char from, char to);

#endif
