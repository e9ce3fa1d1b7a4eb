/*
 * onvif_event_message.h - notification messages: the "Initialized" message
 * of each selected topic a subscription has not had yet, then one
 * "Changed" message per selected topic for each trigger change popped
 * from the subscription's queue. Pull points and push workers take the
 * full form; the RTSP metadata track takes the compact one.
 *
 * Texts that come from triggers are XML-escaped. The recording topics'
 * Data holds the recording model's elements (onvif_recording.h) for the
 * tokens the change names. An input's, a relay's or the recording
 * history's topic starts with one message for each input, relay or track,
 * the recording's with its token and whether the recorder writes it.
 */
#ifndef ONVIF_ONVIF_EVENT_MESSAGE_H
#define ONVIF_ONVIF_EVENT_MESSAGE_H

#include <cstdint>
#include <string>

#include "onvif/onvif_event_topic.h"

struct trigger_notify_message;
struct rtp_session;

/* The text a change reports (by the change's kind). */
std::string onvif_event_value_text(const trigger_notify_message &message);

/* The body of one message for topic: initial (the table's values; the
 * present state given for motion, an input or a relay, -1: unknown) or a
 * change with its value text. index: the input or relay (the trigger's
 * index) an input's or relay's message is about, the track of an initial
 * track state. compact: the form of the metadata track. "" when the topic
 * gives no message. */
std::string onvif_event_body(const onvif_topic_entry &topic, bool initial, const std::string &value_text,
			     int32_t status, bool compact, int32_t index = 0);

/* Appends to *out (at most size characters in all) the messages of the
 * subscription with that queue index: first its initial messages, else
 * those of its queued changes. A negative limit: every initial message, or
 * the messages of one change. Only whole messages go in: an initial one
 * without room waits for the next call, a change's is dropped. The number
 * appended. */
int32_t get_notification_message(int32_t queue_index, std::string *out, size_t size, int32_t limit);

/* The compact messages for the metadata track (at most two): the number
 * written into *out. */
int32_t GetMetadata_Message(int32_t queue_index, std::string *out);

/* A tt:MetadataStream document of the pending messages, "" when none. */
std::string onvif_metadata_document(int32_t queue_index);

/* The next RTP packet of the metadata track (payload 107, marker set) into
 * out: with tcp the 4-byte interleaved prefix first. Advances the track's
 * sequence number and time stamp (0 first, then each packet's own document
 * length added). The bytes written, 0 when nothing is pending or out is too
 * small. */
int32_t rtp_get_metadata(int32_t queue_index, int32_t tcp, rtp_session *rtp, uint8_t *out, int32_t size);

#endif
