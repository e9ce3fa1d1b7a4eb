/*
 * mp4_ffmpeg.h - recording files: an MP4 writer fed with encoded frames and
 * a reader that hands the frames back for playback, both through FFmpeg.
 *
 * Writer: one H.264 or H.265 track (time base 1/90000) and an optional AAC or
 * G.711 mu-law track. Video frames come in Annex-B form; the parameter sets
 * given at creation become the track's extradata. The file is written through
 * a custom I/O context over a stdio stream with a 512 KiB buffer, so the card
 * sees large sequential writes; a write error of that stream sets a flag that
 * refuses every later frame. Each writer belongs to a single thread.
 *
 * Reader: opens an MP4 recording, reports codecs and size, seeks, and gives
 * frames back with the 4-byte length prefixes turned into start codes. Opens
 * are serialised process-wide; an open reader is used by one thread. Files
 * are outside input: every failure is -1 or none, never a read past a buffer.
 */
#ifndef COMPONENT_MP4_FFMPEG_H
#define COMPONENT_MP4_FFMPEG_H

#include <cstdint>
#include <cstdio>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;

/* Room for the parameter sets with their start codes (video extradata). */
#define MP4_VIDEO_EXTRADATA_MAX 399
/* The stdio stream's buffer and the custom I/O context's buffer. */
#define MP4_STDIO_BUFFER_SIZE 524288
#define MP4_IO_BUFFER_SIZE 32768

/* Video types (as the encoder settings number them) and audio types. */
enum {
	MP4_VIDEO_H264 = 0,
	MP4_VIDEO_H265 = 2,
	MP4_AUDIO_G711 = 0, /* mu-law; any type but AAC is written as it */
	MP4_AUDIO_AAC = 1,
};

/* Frame kinds taken by ffmpeg_update_record_file. */
enum {
	MP4_FRAME_VIDEO_KEY = 0,
	MP4_FRAME_VIDEO = 1,
	MP4_FRAME_AUDIO = 2,
};

/* One open recording being written. Created zeroed by
 * ffmpeg_create_record_file, freed by ffmpeg_close_record_file; the caller
 * only reads the flag and the counters. */
struct ffmpeg_record_file {
	char path[256];
	uint8_t audio_config[2];                        /* AAC AudioSpecificConfig */
	uint8_t video_extradata[MP4_VIDEO_EXTRADATA_MAX]; /* start code + each set */
	uint8_t stdio_buffer[MP4_STDIO_BUFFER_SIZE];
	uint8_t *io_buffer; /* FFmpeg's allocation, owned by io once attached */
	AVIOContext *io;
	int32_t write_error; /* 1 once the stream failed; every later frame is -1 */
	FILE *mp4_fp;
	uint64_t total_written;
	AVFormatContext *output;
	AVStream *video_stream;
	AVStream *audio_stream; /* none without audio */
	int32_t video_type;
	int32_t audio_type;
	int64_t first_video_us; /* -1 until the first frame of the kind */
	int64_t prev_video_us;
	int64_t first_audio_us;
	uint64_t video_packets;
	uint64_t audio_packets;
	int32_t video_extradata_size;
};

/* One open recording being read. */
struct ffmpeg_render {
	char path[256];
	AVFormatContext *input;
	AVStream *video_stream;
	AVStream *audio_stream; /* none without audio */
	AVIOContext *memory_io; /* input from memory (test hook) or an open file */
};

/* ---- writer ---- */

/* Creates the file (mode 0640; its missing directories 0750) and writes the
 * MP4 header. sps/pps (and vps for H.265) are NAL units without start codes.
 * width, height and fps must be above 0; fps and stream_id are not used
 * otherwise. audio_sample_rate 0: no audio track. The writer, or none after
 * a logged failure, in which case no file is left behind. */
ffmpeg_record_file *ffmpeg_create_record_file(const char *path, int32_t width, int32_t height,
					      int32_t fps, int32_t video_type, int32_t stream_id,
					      const uint8_t *sps, int32_t sps_length,
					      const uint8_t *pps, int32_t pps_length,
					      const uint8_t *vps, int32_t vps_length,
					      int32_t audio_sample_rate, int32_t audio_type,
					      int32_t audio_frame_size);
/* The same into fd, a file the caller opened for writing (so that it can
 * choose where, and how the name is reached). The writer owns fd from here
 * on, also when it fails (fd is closed, the file left to the caller). path
 * only names the file (format and log lines). */
ffmpeg_record_file *ffmpeg_create_record_file_fd(int fd, const char *path, int32_t width, int32_t height,
						 int32_t fps, int32_t video_type, const uint8_t *sps,
						 int32_t sps_length, const uint8_t *pps, int32_t pps_length,
						 const uint8_t *vps, int32_t vps_length, int32_t audio_sample_rate,
						 int32_t audio_type, int32_t audio_frame_size);

/* Writes one frame of the given kind (MP4_FRAME_*) with its capture time in
 * microseconds. The data is only borrowed for the call. 0, or -1 for a bad
 * argument, an audio frame without audio track, a muxer error (the frame is
 * lost) or a set write-error flag (now or before: the caller closes the file). */
int32_t ffmpeg_update_record_file(ffmpeg_record_file *writer, int32_t kind, const uint8_t *data,
				  int32_t size, int64_t time_us);

/* Writes the index, closes the file and frees the writer. Nothing for none. */
void ffmpeg_close_record_file(ffmpeg_record_file *writer);

/* The writer's custom I/O callbacks (opaque = the writer). write: size or a
 * negative error (the flag is then set); read: bytes read or end of file;
 * seek: whence 0..2 only, the new position or -1. */
int ffmpeg_file_io_write(void *opaque, const uint8_t *data, int size);
int ffmpeg_file_io_read(void *opaque, uint8_t *buffer, int size);
int64_t ffmpeg_file_io_seek(void *opaque, int64_t offset, int whence);

/* The two AudioSpecificConfig bytes of AAC LC mono at sample_rate (an
 * unlisted rate gets index 0). */
void ffmpeg_aac_audio_config(int32_t sample_rate, uint8_t config[2]);

/* ---- reader ---- */

/* Opens an MP4 file for reading, positioned at its start. None when the path
 * is no regular file, is no MP4 file or has no video track. */
ffmpeg_render *ffmpeg_render_open_file(const char *path);
/* The same from a file the caller opened for reading (so that it chose how
 * the name is reached); the reader owns fd from here on, also when it
 * fails. path only names the file (ffmpeg_render_get_file_path, logs). */
ffmpeg_render *ffmpeg_render_open_fd(int fd, const char *path);

/* Closes the input and frees the reader. Nothing for none. */
void ffmpeg_render_close(ffmpeg_render *render);

/* The video track's size; -1 without reader or video track. */
int32_t ffmpeg_render_get_width(ffmpeg_render *render);
int32_t ffmpeg_render_get_height(ffmpeg_render *render);

/* The file's length in microseconds; -1 when unknown or no reader. */
int64_t ffmpeg_render_get_duration_us(ffmpeg_render *render);
/* The video track's nominal frame interval in microseconds (from its frame
 * rate), or -1 when unknown. */
int64_t ffmpeg_render_get_frame_interval_us(ffmpeg_render *render);

/* MP4_VIDEO_H264, MP4_VIDEO_H265, -1 other or none. */
int32_t ffmpeg_render_get_video_codec(ffmpeg_render *render);

/* MP4_AUDIO_AAC, MP4_AUDIO_G711 (mu-law), -1 other or none. */
int32_t ffmpeg_render_get_audio_codec(ffmpeg_render *render);

/* The path the reader was opened with; render must not be none. */
const char *ffmpeg_render_get_file_path(ffmpeg_render *render);

/* Reads the next frame into buffer: its size, with *is_video 1 for the video
 * track and *time_us its presentation time in microseconds. Video frames come
 * back in Annex-B form (each 4-byte length prefix turned into 00 00 00 01;
 * a length running past the frame ends the walk). Minus the frame's size,
 * nothing copied and the frame skipped, when it does not fit into size bytes;
 * -1 at the end of the file or on an error. */
int32_t ffmpeg_render_read_frame(ffmpeg_render *render, int32_t *is_video, int64_t *time_us,
				 uint8_t *buffer, int32_t size);

/* Moves to time_us (any frame, not only key frames): 0 or -1. */
int32_t ffmpeg_render_seek_frame(ffmpeg_render *render, int64_t time_us);

/* ---- test hooks ---- */

/* A reader over bytes in memory (kept by the caller until the reader is
 * closed); path reads "memory". Not serialised with file opens' cache drop. */
ffmpeg_render *ffmpeg_render_open_memory(const uint8_t *data, size_t size);

/* Whether opening a file first drops the page cache (1, the default) or not
 * (0: test programs on a shared machine). */
void ffmpeg_render_set_drop_caches(int32_t enabled);

#endif
