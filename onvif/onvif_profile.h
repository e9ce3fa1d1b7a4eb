/*
 * onvif_profile.h - the media profile model every media-side ONVIF answer
 * is made from: eight profile slots (0-3 fixed, 4-7 the clients'), the
 * video source, encoder, audio, metadata, PTZ and OSD configurations, the
 * relay outputs and digital inputs. It caches the onvif.p%d.* keys and the
 * live stream settings and is rebuilt as a whole when the ONVIF services
 * start and after an encoder change.
 *
 * Readers and writers never share a record: a reader takes the current
 * record (a shared_ptr, kept alive as long as it holds it), a writer copies
 * it, changes the copy and switches it in, one writer at a time. A rebuild
 * is a writer too, so no reader ever sees a half-built model.
 */
#ifndef ONVIF_ONVIF_PROFILE_H
#define ONVIF_ONVIF_PROFILE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "onvif/soap_call.h"
#include "onvif/soap_xml.h"

struct video_setting;
class soap_document;

#define ONVIF_PROFILE_SLOTS 8
#define ONVIF_FIXED_SLOTS 4
#define ONVIF_LIVE_STREAMS 4
/* Longest token or name a request may set; longer ones are refused. */
#define ONVIF_TOKEN_MAX 63
/* The PTZ configuration's 21 speed, timeout, limit and range texts. */
#define ONVIF_PTZC_VALUES 21

struct onvif_profile_slot {
	std::string token; /* empty: the slot is free */
	std::string name;
	std::string fixed; /* "true" for slots 0-3 */
	/* Numbers of the bound configurations; empty (or " "): none. */
	std::string vsc_id, vec_id, asc_id, aec_id, adc_id, mc_id, ptz_id, aoc_id;
};

struct onvif_vsc {
	std::string token, name, source_token, bounds_height, bounds_width, bounds_x, bounds_y;
};

struct onvif_osd {
	std::string token, name, vsc_token, type, position, persistent, text_type, plain_text;
};

struct onvif_multicast {
	std::string type, ipv4, ipv6, port, ttl, auto_start, session_timeout;
};

struct onvif_vec {
	std::string token, name, encoding, width, height, quality, frame_rate_limit, encoding_interval,
		bitrate_limit;
	int32_t tvout = 0;
	std::string gov_length_max, gov_length, h264_profile;
	onvif_multicast multicast;
};

struct onvif_asc {
	std::string token, name, source_token;
};

struct onvif_aec {
	std::string token, name, encoding, bitrate, sample_rate;
	onvif_multicast multicast;
};

struct onvif_adc {
	std::string token, name;
};

struct onvif_ptzc {
	std::string token, name, spare, node_token;
	std::array<std::string, ONVIF_PTZC_VALUES> values;
	std::string force_persistence;
};

struct onvif_mc {
	std::string token, name, spare, status, position, analytics;
	onvif_multicast multicast;
	std::string topic_expression, message_content;
	int32_t metadata_queue_index = -1;
};

struct onvif_aoc {
	std::string token, name, output_token, output_level;
};

struct onvif_relay_output {
	std::string token, mode, delay_time, idle_state;
};

struct onvif_digital_input {
	std::string token, idle_state;
};

template <typename T> using onvif_slots = std::array<T, ONVIF_PROFILE_SLOTS>;

struct onvif_stream_profile {
	/* Per slot: the number of the encoder it streams, "-1" for none. */
	onvif_slots<std::string> encoding_id;
	onvif_slots<onvif_profile_slot> profile;
	onvif_slots<onvif_vsc> vsc;
	onvif_slots<onvif_osd> osd;
	onvif_slots<onvif_vec> vec;
	onvif_slots<onvif_asc> asc;
	onvif_slots<onvif_aec> aec;
	onvif_slots<onvif_adc> adc;
	onvif_slots<onvif_ptzc> ptzc;
	onvif_slots<onvif_mc> mc;
	onvif_slots<onvif_aoc> aoc;
	onvif_slots<onvif_relay_output> relay_output;
	onvif_slots<onvif_digital_input> digital_input;
	int32_t discoverable = 0;
	/* Token of the encoder the second media service leaves out. */
	std::string media2_skip_vec;
};

/* ---- the record ---- */

/* Rebuilds the model from the keys and the live stream settings and
 * switches it in (also clears the discovery scope slots). */
void onvif_media_data_init();

/* The current model (an empty one before the first rebuild). */
std::shared_ptr<const onvif_stream_profile> onvif_profile_current();

/* Runs change on a copy of the current model, one writer at a time; the
 * copy is switched in when change returns 0. Returns change's result.
 * change may store keys (it runs under the writer lock). */
int32_t onvif_profile_edit(const std::function<int32_t(onvif_stream_profile &)> &change);

/* ---- lookups and numbers ---- */

/* The first slot whose token equals token, -1 for none (an empty token
 * never matches). */
int32_t onvif_profile_find(const onvif_stream_profile &model, const std::string &token);
/* The number of a decimal text, fallback when it is none. */
int32_t onvif_profile_number(const std::string &text, int32_t fallback);
/* A configuration id that names something (neither empty nor " "). */
bool onvif_profile_bound(const std::string &id);
/* "onvif.p<slot>.<what>". */
std::string onvif_profile_key(int32_t slot, const char *what);

/* ---- requests and answers ---- */

/* 0 when call's action may run as a media action, else the fault:
 * MustUnderstand when the request has no action element; with
 * refuse_media2, ActionNotSupported for a request to the second media
 * service. */
int32_t onvif_media_refusal(const soap_call &call, bool refuse_media2);
/* The text of the last child of element whose name contains part ("" for
 * none). */
std::string onvif_request_text(const soap_node &element, const char *part);
/* The text of the first child whose name (without prefix) is name, "" for
 * none. */
std::string onvif_request_exact(const soap_node &element, const char *name);

/* The stream settings the model is built from: the encoder's in force, its
 * default setting when none is (the test hook's when one is set). */
video_setting onvif_profile_video_setting();

/* ---- test hooks ---- */

/* The video setting the rebuild takes instead of the encoder's (nullptr:
 * the encoder's). */
void onvif_test_set_video_setting(const video_setting *setting);

#endif
