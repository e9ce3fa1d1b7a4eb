/*
 * av_stream_center.h - hub between A/V producers and everyone who consumes
 * encoded frames.
 *
 * The video and audio centres and recorder replay push frames in; each is
 * copied exactly once into a 20-deep raw queue, so the producer returns at
 * once and the fan-out runs off its thread. One distribution thread,
 * "avcenter_raw", serves up to 18 readers: a raw reader receives its own
 * copy, an RTP reader its own packed element built by the packer registered
 * for its packing format, and shared RTP readers one element per frame and
 * format between them. Alongside, the centre remembers the latest frame
 * of every stream (for snapshots) and the current H.264/H.265 parameter sets
 * (for SDP). The video settings store (the chip's, attached as
 * avcenter_store_ops) opens together with the centre and uses the same
 * setting lock.
 */
#ifndef COMPONENT_AV_STREAM_CENTER_H
#define COMPONENT_AV_STREAM_CENTER_H

#include <cstdint>

#include "common_functions/queue.h"
#include "component/media/nal_unit.h"
#include "component/video_setting.h"

/* Limits. */
#define AVCENTER_MAX_REQUIRES 18 /* readers, live and file together */
#define AVCENTER_RAW_QUEUE_SIZE 20
#define AVCENTER_MAX_STREAMS 4

/* Media types (the same numbers throughout camd); the centre accepts 1..8. */
enum { AV_MEDIA_H264 = 1, AV_MEDIA_H265 = 2, AV_MEDIA_MJPEG = 3, AV_MEDIA_G711 = 6, AV_MEDIA_AAC = 7 };

/* The media type of an encoder codec (AVSETTING_ENC_*), 0 for any other
 * value: the one mapping every module uses. */
constexpr int32_t avcenter_media_of_encode_type(int32_t encode_type)
{
	return encode_type == AVSETTING_ENC_H264    ? AV_MEDIA_H264
	       : encode_type == AVSETTING_ENC_H265  ? AV_MEDIA_H265
	       : encode_type == AVSETTING_ENC_MJPEG ? AV_MEDIA_MJPEG
						    : 0;
}
/* True for the video media types (H.264, H.265, MJPEG). */
constexpr bool avcenter_is_video(int32_t media_type)
{
	return media_type >= AV_MEDIA_H264 && media_type <= AV_MEDIA_MJPEG;
}
/* The chip opens every H.264 frame with an access unit delimiter of this
 * many bytes (00 00 00 01 09 xx); the bitstream reader cuts it off, so no
 * frame in camd carries it. */
#define AV_H264_DELIMITER_SIZE 6

/* Sub types. */
enum { AV_SUB_OTHER = 0, AV_SUB_KEY = 1, AV_SUB_NON_KEY = 2 };
/* Packing formats of a reader. */
enum { AV_PACK_RAW = 0, AV_PACK_RTP_UDP = 1, AV_PACK_RTP_TCP = 2, AV_PACK_RTP_MULTICAST = 3 };
/* Added to an RTP packing format: the reader takes live frames packed once
 * for every shared reader of that format (the packer gets no reader data)
 * and receives the same read-only element by reference; the consumer adds
 * what is its own when sending (see rtp_session_stamp). File frames are
 * still packed for the reader alone. */
#define AV_PACK_SHARED 0x100
/* Frame kinds. */
enum { AV_KIND_DISTRIBUTE = 0, AV_KIND_NEWEST = 1 };

/* The trailer written after every frame's payload in the raw queue; read
 * with memcpy (it sits at an arbitrary byte offset). */
#pragma pack(push, 4)
/* What a replayed frame carries for its RTP header extension; all zero (or
 * none where a pointer is asked for) for live frames. */
struct avcenter_replay_info {
	int32_t flag; /* 1: write the extension */
	int32_t seq;
	int64_t wallclock;
	int32_t discontinuity;
	int32_t value;
};
struct frame_info {
	int32_t kind; /* 0 distribute, 1 keep as newest */
	int32_t sensor;
	int32_t stream;
	char file_name[256]; /* empty for a live frame */
	int32_t media_type;
	int32_t sub_type;
	uint64_t timestamp; /* microseconds */
	avcenter_replay_info replay;
};
#pragma pack(pop)
static_assert(sizeof(avcenter_replay_info) == 24);
static_assert(sizeof(frame_info) == 308);

/* The packed RTP element a pack function fills (a format shared with the RTP
 * packer and the senders): packet count, the length of each packet (its
 * interleave prefix included), then the packets back to back from byte 12368. */
#define RTP_ELEMENT_MAX_PACKETS 3091
struct rtp_packed_element {
	int32_t count;
	int32_t length[RTP_ELEMENT_MAX_PACKETS];
	/* uint8_t packets[] follow */
};
static_assert(sizeof(rtp_packed_element) == 12368);
#define RTP_ELEMENT_HEADER_SIZE ((int32_t)sizeof(rtp_packed_element))

/* A stream's cached parameter sets. */
struct avcenter_parameter_sets {
	int32_t valid;
	parameter_set_buffer sps;
	parameter_set_buffer pps;
	parameter_set_buffer vps;
};

/* What the video centre tells about the sensor. */
struct avcenter_sensor_info {
	int32_t max_streams; /* 4 */
	char name[64];       /* video-input source name: picks the stream-setting file */
};

/* Packer functions of one packing format (the RTP packer fills them). */
typedef int32_t (*avcenter_size_function)(int32_t media_type, int32_t sub_type, int32_t packing,
					  const uint8_t *frame, int32_t frame_size,
					  const avcenter_parameter_sets *sets, void *reader_data);
typedef int32_t (*avcenter_pack_function)(int32_t media_type, int32_t sub_type, int32_t packing,
					  const uint8_t *frame, int32_t frame_size,
					  const avcenter_parameter_sets *sets, uint64_t timestamp,
					  int32_t reserved, uint8_t *element, int32_t element_size,
					  void *reader_data, const avcenter_replay_info *replay);

/* One reader (opaque). */
struct avrequire;

/* ---- the video settings store (attached by the chip's back ends) ---- */

/* What the centre needs of the store it opens with itself: its open and
 * close, its setting lock and its key-frame calls (the contracts of
 * avsetting_open ... avsetting_request_idr). Without a table, or with a
 * slot left nullptr, avcenter_init fails, the lock calls do nothing and
 * key-frame requests answer -1. */
struct avcenter_store_ops {
	int32_t (*open)(const char *dir, int32_t web_logo, int32_t model_type, const char *sensor_name,
			int32_t max_streams, avsetting_apply_callback apply, avsetting_finish_callback finish,
			avsetting_force_idr_callback force_idr, void *user_data);
	void (*close)(void);
	void (*read_lock)(void);
	void (*read_unlock)(void);
	void (*write_lock)(void);
	void (*write_unlock)(void);
	int32_t (*force_idr)(int32_t sensor, int32_t stream);
	void (*request_idr)(int32_t stream);
};

/* Attaches the store's table (nullptr detaches). Before avcenter_init. */
void avcenter_attach_store(const avcenter_store_ops *ops);

/* ---- open / close ---- */

/* Creates the centre once: opens the video settings store (stream-setting
 * files picked by sensor name, web_logo and model_type), then starts
 * "avcenter_raw". 0 (also when it exists already, logged); -1 when
 * sensor_info is none, count is not 1 or apply is none. Called once by the
 * video centre. */
int32_t avcenter_init(int32_t web_logo, int32_t model_type, const avcenter_sensor_info *sensor_info,
		      int32_t count, int32_t read_file_limit, avsetting_apply_callback apply,
		      avsetting_finish_callback finish, avsetting_force_idr_callback force_idr,
		      void *user_data);

/* Stops the thread and frees everything, readers included: consumers must
 * have stopped using their readers before. */
void avcenter_close(void);

/* ---- producers ---- */

/* Copies one frame for distribution. 1 queued (also when the full raw queue
 * refused it: logged, lost); 0 a live frame to distribute that no reader
 * wants (the parameter-set cache still learns from it); -1 bad arguments
 * (no centre or closing, no data, size <= 0, media type outside 1..8,
 * sensor not 0, stream outside 0..3). file_name none or "" is live; replay
 * none means no replay values (live frames). Any thread. */
int32_t avcenter_insert_frame(int32_t sensor, int32_t stream, const char *file_name,
			      int32_t media_type, int32_t sub_type, uint64_t timestamp, int32_t kind,
			      const uint8_t *data, int32_t size, const avcenter_replay_info *replay);

/* Sets the packer of format 1..3: 0, or -1 (no centre, a function missing,
 * format outside 1..3). This is where the RTP packer plugs in. */
int32_t avcenter_register_packer(int32_t format, avcenter_size_function size_function,
				 avcenter_pack_function pack_function);

/* ---- readers ---- */

/* A new reader of (sensor, stream) or of the recorded file `file_name`,
 * with a frame queue of `capacity`; none when refused (logged). user_data is
 * handed to the packer (the reader's rtp_session for RTP readers). With
 * request_idr a live reader receives H.264/H.265 from the next key frame on
 * and asks the encoder for one. Consumer threads. */
avrequire *avrequire_create(int32_t sensor, int32_t stream, const char *file_name,
			    int32_t video_type, int32_t audio_type, int32_t packing,
			    int32_t request_idr, int32_t capacity, void *user_data);

/* The reader's queue (peek/pop it, see queue.h); none without centre/reader. */
queue *avrequire_frame_queue(avrequire *reader);

/* Video frames the reader lost to its full queue (those up to the next key
 * frame included); 0 without centre/reader. */
int32_t avrequire_skipped_frames(avrequire *reader);

/* Called by "avcenter_raw" for a frame put into the reader's queue, once
 * the frame sits in the queues of all its readers (a hook and argument
 * shared by several readers is called once per frame), under the reader's
 * slot lock: it must only note the event (e.g. set a flag, write an
 * eventfd) and never call into the centre. */
typedef void (*avrequire_notify_function)(void *arg);

/* Sets (or with none clears) the reader's delivery hook. A consumer that
 * serves many readers from one thread waits on its own event instead of
 * one queue; after avrequire_release returns, the hook is never called
 * again for that reader. 0, or -1 without centre/reader. */
int32_t avrequire_set_notify(avrequire *reader, avrequire_notify_function function, void *arg);

/* Releases the reader and what its queue holds; none is ignored. The caller
 * must not hold a peek on the queue. */
void avrequire_release(avrequire *reader);

/* ---- others ---- */

/* Snapshot helper: puts a malloc'ed copy of the latest frame in *buffer (the
 * caller must free() it) plus its time stamp. Returns the byte count, 0 if
 * the stream has no frame yet. */
int32_t avcenter_get_latest_frame(int32_t sensor, int32_t stream, uint8_t **buffer,
				  uint64_t *timestamp);

/* Copies the requested cached sets (each out may be none): 0, or -1 when
 * sensor/stream is out of range or a requested set is empty. */
int32_t avcenter_get_parameter_sets(int32_t sensor, int32_t stream, parameter_set_buffer *sps,
				    parameter_set_buffer *pps, parameter_set_buffer *vps);

/* Asks the encoder for a key frame through the registered hook and returns
 * what it returns; -1 if the centre or the hook is missing. */
int32_t avcenter_force_idr(int32_t sensor, int32_t stream);

/* ---- shared with the video settings store (setting lock held for writing) ---- */

/* Invalidates every stream's parameter-set cache entry. */
void avcenter_clear_parameter_sets(void);
/* Empties the four newest-frame queues. */
void avcenter_clear_latest_frames(void);

/* ---- test hooks ---- */

/* Where avcenter_init looks for the stream-setting files (default
 * AVSETTING_FILE_DIR); set before avcenter_init. */
void avcenter_set_setting_dir(const char *dir);
/* Frames waiting in the raw queue (producers in tests and benchmarks pace on it). */
int32_t avcenter_get_raw_queue_count(void);
/* The slot a reader owns, -1 before one is assigned. */
int32_t avrequire_get_slot(const avrequire *reader);

#endif
