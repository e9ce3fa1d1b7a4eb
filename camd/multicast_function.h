/*
 * multicast_function.h - always-on multicast of the live streams, for
 * viewers that just join a group instead of holding an RTSP session.
 *
 * Each of the four streams is switched separately by its rtsp.multicast.*
 * keys and gets its own sender task on the "multicast" pool. A sender reads
 * RTP-packed frames (format 3) from the A/V stream centre and writes them as
 * UDP datagrams to its track's group. It also enters itself in the HTTP
 * server's connection registry, so it counts against the stream limits and
 * is stopped along with the other streams.
 */
#ifndef CAMD_MULTICAST_FUNCTION_H
#define CAMD_MULTICAST_FUNCTION_H

#include <atomic>
#include <cstdint>

#include "common_functions/spin_rwlock.h"

struct nvram_client;
struct connection_manager;

/* Stages (the values of the HTTP and RTSP servers). */
#define MULTICAST_STAGE_STOPPED 0
#define MULTICAST_STAGE_RUNNING 1
#define MULTICAST_STAGE_PAUSED 2
#define MULTICAST_STAGE_INITIALISING 3

/* Flags of a start. */
#define MULTICAST_FLAG_VIDEO 1
#define MULTICAST_FLAG_AUDIO 2
#define MULTICAST_FLAG_META 4        /* a socket is opened, nothing is sent */
#define MULTICAST_FLAG_AUDIO_PORT0 8 /* every stream uses rtsp.multicast.audio0 */

/* Reader queue of a sender; seconds without a frame that end it. */
#define MULTICAST_QUEUE 5
#define MULTICAST_PEEK_SECONDS 2

/* The service's multicast record. */
struct multicast_handler {
	std::atomic<int32_t> stage_flag{MULTICAST_STAGE_STOPPED};
	spin_rwlock lock; /* guards the stream states */
};

/* Where the senders take their settings and register (set before
 * multicast_init; the registry may change later, e.g. when HTTP restarts). */
void multicast_set_nvram(nvram_client *client);
void multicast_set_registry_source(connection_manager *(*registry)(void));

/* Initialises the lock, stage 3, the four streams "never started", and the
 * "multicast" pool (4 workers): 0, or -1 without handler. */
int32_t multicast_init(multicast_handler *handler);

/* Starts the sender of stream 0..3 (flags above): 0 started or already
 * running, -1 refused (no handler, not running, bad index, profile
 * disabled, pool full). remote_ip and account are what the registry shows. */
int32_t multicast_play(multicast_handler *handler, int32_t sensor, int32_t stream,
		       const char *remote_ip, const char *account, int32_t flags);

/* Marks the stream stopped; its sender ends after its current frame. */
void multicast_stop_stream(multicast_handler *handler, int32_t sensor, int32_t stream);

/* Stage 0, destroys the pool (waiting for the senders); deletes the handler
 * when free_it. */
void multicast_close(multicast_handler *handler, int32_t free_it);

/* Stage 0 / 2; senders end at their next frame. */
void multicast_stop(multicast_handler *handler);
void multicast_pause(multicast_handler *handler);
/* Stage 1 and starts every stream whose rtsp.multicast.enable%d >= 1 (video
 * only, as user.account0 from 127.0.0.1). */
void multicast_resume(multicast_handler *handler);

/* The stream's state: 1 running, 0 stopped, 2 never started; -1 bad index. */
int32_t multicast_get_stream_state(int32_t stream);

#endif
