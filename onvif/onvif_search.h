/*
 * onvif_search.h - the ONVIF search service: the recording summary, the
 * recording's information and media attributes, and searches for the
 * recording and for its recording events in the recording index.
 *
 * A Find request takes one of 20 session slots and answers its token (a
 * random one, so that no client can use or end another's); the client
 * reads results with it and ends it (EndSearch) or lets it expire after its
 * keep-alive time (at most ONVIF_SEARCH_KEEP_ALIVE_MAX) or at the latest
 * ONVIF_SEARCH_LIFETIME after its Find, however often it is used.
 * Event results are read a page at a time, the session remembering how far
 * it got; the page after which nothing is left says "Completed". Every
 * time in requests and answers is UTC. Any thread.
 */
#ifndef ONVIF_ONVIF_SEARCH_H
#define ONVIF_ONVIF_SEARCH_H

#include <cstdint>
#include <string>

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

#define ONVIF_SEARCH_SESSIONS 20
/* Keep-alive seconds: without one asked for, and the most one may ask. */
#define ONVIF_SEARCH_KEEP_ALIVE 20
#define ONVIF_SEARCH_KEEP_ALIVE_MAX 300
/* Seconds a session lives at most from its Find. */
#define ONVIF_SEARCH_LIFETIME 3600
/* Event results one GetEventSearchResults answers at most, whatever its
 * MaxResults. */
#define ONVIF_SEARCH_EVENT_PAGE 100
/* Random hexadecimal digits of a token, after "search". */
#define ONVIF_SEARCH_TOKEN_DIGITS 32

/* One search session; a slot whose token is empty is free. */
struct onvif_search_session {
	std::string token; /* "search" and ONVIF_SEARCH_TOKEN_DIGITS random digits */
	int64_t created = 0, last_access = 0;
	int32_t keep_alive = ONVIF_SEARCH_KEEP_ALIVE;
	int32_t max_matches = 0;
	int32_t result_offset = 0; /* event results delivered */
	int32_t include_start_state = 0;
	std::string start_point, end_point;  /* as the request wrote them */
	int64_t start_time = 0, end_time = 0; /* 0: none */
};

/* ---- the texts a request carries ---- */

/* An xs:dateTime ("YYYY-MM-DDThh:mm:ss", an optional fraction, "Z", an
 * offset "+hh:mm" or no zone, which is taken as UTC): 0 and the seconds
 * since the epoch, -1 when the text is not that. */
int32_t onvif_search_parse_time(const char *text, int64_t *seconds);
/* An xs:duration of days, hours, minutes and seconds ("PT30S", "PT1M",
 * "P1DT2H", a fraction of a second dropped): 0 and the whole seconds
 * (at most ONVIF_DURATION_MAX), -1 when it is no such duration. */
#define ONVIF_DURATION_MAX (86400LL * 366)
int32_t onvif_search_parse_duration(const char *text, int64_t *seconds);

/* ---- sessions ---- */

/* A copy of the session of that token; false when none has it. */
bool onvif_search_session_get(const std::string &token, onvif_search_session *out);
/* Frees every session (tests). */
void onvif_search_reset();

/* The RecordingInformation element of recording index with prefix. */
std::string onvif_search_recording_information(int32_t index, const char *prefix);

int32_t Onvif_FindRecordings(soap_call &call);
int32_t Onvif_GetRecordingSearchResults(soap_call &call);
int32_t Onvif_FindEvents(soap_call &call);
int32_t Onvif_GetEventSearchResults(soap_call &call);
int32_t Onvif_EndSearch(soap_call &call);
int32_t Onvif_GetRecordingSummary(soap_call &call);
int32_t Onvif_GetRecordingInformation(soap_call &call);
int32_t Onvif_GetMediaAttributes(soap_call &call);

#endif
