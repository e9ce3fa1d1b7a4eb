/*
 * onvif_replay.h - the recorder's file reports turned into ONVIF recording
 * events, and the replay service.
 *
 * Each file the card's recorder starts or closes becomes trigger 29 (text
 * "RecordingToken1 true" on a start, "RecordingToken1 false" on a close:
 * the token, a blank and the state) and event rows of the recording index:
 * one recording-state row (topic 8) and one track-state row (topic 16) per
 * track, which the search service returns. The recorder reaches the two
 * reports through onvif_record_state_ops, attached by the program.
 *
 * GetReplayUri answers where the oldest file on the card can be played
 * back (the RTSP server's playback path, or the web port's), and the
 * service keeps the session time-out clients set. Any thread.
 */
#ifndef ONVIF_ONVIF_REPLAY_H
#define ONVIF_ONVIF_REPLAY_H

#include <cstdint>
#include <string>

#include "camd/recording.h"
#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

/* started 1 / 0; the time of a start is the stamp the file's name begins
 * with (local time, "YYYYMMDDhhmmss"), else seconds; kind 2 continuous or
 * 1 event. The insert's result (0 queued). */
int32_t onvif_recording_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind);
/* The same state for the video, audio and metadata tracks; no trigger. */
int32_t onvif_track_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind);

/* Whether the recorder has a file open now (as its last report said), and
 * the second that file's data starts at. */
bool onvif_recording_open_file(int64_t *start);

/* The two reports as the recorder calls them. */
extern const record_state_ops onvif_record_state_ops;

/* The Source and Data of the messages the rows hold. */
std::string onvif_recording_state_message(const std::string &recording_token, bool recording);
std::string onvif_track_state_message(const std::string &recording_token, const std::string &track_token,
				      bool present);

int32_t Onvif_GetReplayUri(soap_call &call);
int32_t Onvif_GetReplayConfiguration(soap_call &call);
int32_t Onvif_SetReplayConfiguration(soap_call &call);

/* Forgets the stored session time-out and the open file (tests). */
void onvif_replay_reset();

#endif
