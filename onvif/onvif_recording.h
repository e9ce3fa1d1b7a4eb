/*
 * onvif_recording.h - what ONVIF clients see of the card's recording and
 * the actions that read and describe it: "RecordingToken1" and its tracks
 * (video_track, audio_track, meta_track), at most three client-made jobs,
 * and the element writers the event service's notification formatters
 * reuse.
 *
 * The model only describes the card's recording: changing it never starts
 * or stops the recorder. It lives in memory and is reset (jobs deleted)
 * whenever the profile model is rebuilt (onvif_media_data_init).
 *
 * Every function may run on any thread: readers take a copy of the model,
 * writers change it under one lock, so a rebuild never frees what a
 * handler is reading.
 */
#ifndef ONVIF_ONVIF_RECORDING_H
#define ONVIF_ONVIF_RECORDING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "onvif/onvif_profile.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_call.h"

#define ONVIF_RECORDINGS 3
#define ONVIF_TRACKS 4
#define ONVIF_RECORDING_JOBS 3

/* Event-row topic ids of the recording index (tb_event_log). */
enum onvif_recording_topic : int32_t {
	ONVIF_TOPIC_JOB_STATE = 1,
	ONVIF_TOPIC_RECORDING_CONFIG = 2,
	ONVIF_TOPIC_TRACK_CONFIG = 4,
	ONVIF_TOPIC_RECORDING_STATE = 8,
	ONVIF_TOPIC_TRACK_STATE = 16,
};

struct onvif_track {
	std::string token, type, description, state; /* empty token: no track */
};

struct onvif_recording {
	std::string token; /* empty: the slot is unused */
	std::string source_id, name, location, description, address;
	std::string content, max_retention;
	std::array<onvif_track, ONVIF_TRACKS> tracks;
};

struct onvif_recording_job {
	std::string token; /* "rc_job1".."rc_job3"; empty: the slot is free */
	std::string recording_token, mode, priority;
	std::string source_type, source_token, auto_create_receiver;
};

struct onvif_recording_model {
	std::array<onvif_recording, ONVIF_RECORDINGS> recording;
	std::array<onvif_recording_job, ONVIF_RECORDING_JOBS> job;
};

/* ---- the model ---- */

/* Resets the model: recording 0 as the camera records, no jobs. */
void onvif_recording_data_init();
/* A copy of the current model. */
onvif_recording_model onvif_recording_snapshot();
/* Runs change on the model under the lock; returns its result. */
int32_t onvif_recording_edit(const std::function<int32_t(onvif_recording_model &)> &change);
/* Index (0..2) of the recording whose token equals token, -1 for none; an
 * empty token matches the first unused slot. */
int32_t onvif_recording_find(const char *token);
int32_t onvif_recording_find_in(const onvif_recording_model &model, const std::string &token);

/* ---- element writers (texts escaped; lines end in CR LF) ----
 * Each writes into buffer (cut to size, always terminated) and returns the
 * length written, 0 when nothing was written. */

/* ElementItem "Information" with the job's RecordingJobStateInformation
 * (an unknown token describes job 0). */
int32_t onvif_recording_job_state_item(char *buffer, size_t size, const char *job_token);
/* ElementItem "Configuration" with the RecordingConfiguration of that
 * recording; an unknown token leaves the buffer untouched. */
int32_t onvif_recording_configuration_item(char *buffer, size_t size, const char *recording_token);
/* ElementItem "Configuration" with the TrackConfiguration of the tracks of
 * that recording whose token is track_token. */
int32_t onvif_track_configuration_item(char *buffer, size_t size, const char *recording_token,
				       const char *track_token);
/* ElementItem "Configuration" with the RecordingJobConfiguration of the job
 * (an unknown token: job 0). */
int32_t onvif_recording_job_configuration_item(char *buffer, size_t size, const char *job_token);

/* The JobConfiguration element of job with prefix ("tt", "trc"); profile
 * names the source type Profile, else Receiver. */
std::string onvif_recording_job_configuration(const onvif_recording_model &model, int32_t job,
					      const char *prefix, bool profile);

/* ---- recording control actions (soap_action_handler) ---- */

int32_t Onvif_GetRecordings(soap_call &call);
int32_t Onvif_GetRecordingConfiguration(soap_call &call);
int32_t Onvif_SetRecordingConfiguration(soap_call &call);
int32_t Onvif_GetTrackConfiguration(soap_call &call);
int32_t Onvif_SetTrackConfiguration(soap_call &call);
int32_t Onvif_GetRecordingJobs(soap_call &call);
int32_t Onvif_CreateRecordingJob(soap_call &call);
int32_t Onvif_DeleteRecordingJob(soap_call &call);
int32_t Onvif_GetRecordingJobConfiguration(soap_call &call);
int32_t Onvif_SetRecordingJobConfiguration(soap_call &call);
int32_t Onvif_SetRecordingJobMode(soap_call &call);
int32_t Onvif_GetRecordingJobState(soap_call &call);
int32_t Onvif_GetRecordingOptions(soap_call &call);

/* ---- shared by the recording, replay and search services ---- */

/* "YYYY-MM-DDThh:mm:ssZ" of seconds in UTC; "" for 0 or less. */
std::string onvif_recording_time_text(int64_t seconds);
/* s cut to a field of width bytes (width - 1 characters). */
std::string onvif_field(const std::string &s, size_t width);
/* A tt:SimpleItem of that name with the value escaped. */
std::string onvif_simple_item(const char *name, const std::string &value);
/* Stores a configuration event row (state 0, origin 0) now. */
void onvif_recording_event_row(int32_t topic, const std::string &recording_token, const std::string &other_token,
			       const char *topic_name, const std::string &source, const std::string &data);
/* Raises trigger type with text as a forced text report. */
void onvif_recording_trigger(int32_t type, const std::string &text);

#endif
