/*
 * mp4_ffmpeg.cpp - MP4 recording files through libavformat.
 *
 * Sections: helpers; the writer's stdio-backed I/O callbacks; creating a
 * file; writing frames; closing; the reader (open, frames, seek, close).
 */
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

// Used in both directions: in front of the parameter sets when writing, and over the NAL unit
// lengths when reading.
const uint8_t k_start_code[4] = {0, 0, 0, 1};

/* Sampling-frequency indexes of AAC, in table order. */
const int32_t k_aac_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
			       22050, 16000, 12000, 11025, 8000,  7350};

// On by default; both file openers read it at every call, so a change applies from the next open.
std::atomic<int32_t> g_drop_caches{1};

/* Opens of readers (input, stream information, first seek) run one at a time. */
std::mutex g_render_open_lock;

/* The library's text for an error code, in the caller's own buffer. */
struct av_error_text {
	// Lives in the object, so the text is valid only as long as the av_error_text variable.
	char text[AV_ERROR_MAX_STRING_SIZE];
	explicit av_error_text(int code) { av_strerror(code, text, sizeof text); }
};

/* Extradata the library owns (with its zeroed padding), copied from ours. */
int set_extradata(AVCodecParameters *par, const uint8_t *data, int32_t size)
{
	// FFmpeg's bit readers may read past the end of extradata, hence the extra zeroed bytes. The
	// buffer must come from the av_ allocator because the library frees it along with the stream.
	par->extradata = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
	if (!par->extradata)
		return -1;
	memcpy(par->extradata, data, size);
	par->extradata_size = size;
	return 0;
}

/* Appends a start code and one parameter set to the writer's extradata. */
bool append_parameter_set(ffmpeg_record_file *w, const uint8_t *set, int32_t length)
{
	// Subtracting from the limit, instead of adding to length, keeps a huge length from
	// overflowing. On false nothing has been written.
	if (length > MP4_VIDEO_EXTRADATA_MAX - 4 - w->video_extradata_size)
		return false;
	memcpy(w->video_extradata + w->video_extradata_size, k_start_code, 4);
	memcpy(w->video_extradata + w->video_extradata_size + 4, set, length);
	w->video_extradata_size += 4 + length;
	return true;
}

/* The directory part of path, created when missing. */
void make_parent_dir(const char *path)
{
	std::string dir(path);
	size_t slash = dir.rfind('/');
	// "/a/b/c.mp4" gives "/a/b". A bare file name or a file directly under the root has no
	// directory to create.
	if (slash == std::string::npos || slash == 0)
		return;
	dir.resize(slash);
	if (!common_is_dir_exist(dir.c_str()))
		common_mkdir_recursive(dir.c_str(), 0750);
}

#if LIBAVFORMAT_VERSION_MAJOR < 61
// libavformat 61 made the write callback's data pointer const, so the adapter needs one signature
// for each side of that change.
int io_write_adapter(void *opaque, uint8_t *data, int size)
{
	return ffmpeg_file_io_write(opaque, data, size);
}
#else
int io_write_adapter(void *opaque, const uint8_t *data, int size)
{
	return ffmpeg_file_io_write(opaque, data, size);
}
#endif

/* Frees every resource of a writer that is not yet closed by the trailer. */
void release_writer(ffmpeg_record_file *w)
{
	// Works at any stage of creation, since members not yet set are null. The writer itself is
	// left for the caller to free.
	if (w->io) {
		av_freep(&w->io->buffer); /* the library may have replaced ours */
		avio_context_free(&w->io);
		// io_buffer may point at memory the library has already replaced and freed, so it is only
		// cleared here, never freed.
		w->io_buffer = nullptr;
	} else {
		// Without an I/O context nobody else has taken the buffer, so it is still ours to free.
		av_freep(&w->io_buffer);
	}
	if (w->output) {
		w->output->pb = nullptr;
		avformat_free_context(w->output);
		w->output = nullptr;
	}
	// The stream buffers its data inside the writer (stdio_buffer), so it must be closed before
	// the writer's memory is freed.
	if (w->mp4_fp) {
		fclose(w->mp4_fp);
		w->mp4_fp = nullptr;
	}
}

/* The current frame's time in a stream's time base, counted from first. */
int64_t to_stream_time(int64_t us, const AVStream *st)
{
	// 40000 us become 3600 ticks at 1/90000 and 320 ticks at 1/8000. The time base is read from
	// the stream on every call because avformat_write_header may replace the one that was asked
	// for.
	return av_rescale_q(us, AVRational{1, 1000000}, st->time_base);
}

} // namespace

/* ---- the writer's I/O callbacks ---- */

int ffmpeg_file_io_write(void *opaque, const uint8_t *data, int size)
{
	auto *w = static_cast<ffmpeg_record_file *>(opaque);
	if (!w || !w->mp4_fp || size < 0)
		return AVERROR(EINVAL);
	// The first error is final: after one failed write the file has a gap, so later data is
	// refused.
	if (w->write_error)
		return AVERROR(EIO);
	// The block is written as a single item, so items is 1 or 0. Size 0 is treated as success by
	// hand, because fwrite returns 0 for it.
	size_t items = size > 0 ? fwrite(data, size, 1, w->mp4_fp) : 1;
	// Counts bytes handed over, so parts that are rewritten after a seek count twice and the total
	// can exceed the file size.
	if (items == 1)
		w->total_written += static_cast<uint64_t>(size);
	if (ferror(w->mp4_fp)) {
		w->write_error = 1;
		CAMD_LOG(CLOG_ERROR, "FFMPEG: wriet data to file error, size:%d / %d, tol size:%" PRIu64 ", file:%s\n",
			 size, static_cast<int>(items), w->total_written, w->path);
		return AVERROR(EIO);
	}
	return size;
}

int ffmpeg_file_io_read(void *opaque, uint8_t *buffer, int size)
{
	auto *w = static_cast<ffmpeg_record_file *>(opaque);
	if (!w || !w->mp4_fp || size < 0)
		return AVERROR(EINVAL);
	size_t n = fread(buffer, 1, size, w->mp4_fp);
	// A failed read and the end of the file both give 0 here, and both are reported as the end.
	return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
}

int64_t ffmpeg_file_io_seek(void *opaque, int64_t offset, int whence)
{
	auto *w = static_cast<ffmpeg_record_file *>(opaque);
	// The library's AVSEEK_SIZE query lies outside this range and gets -1, meaning that the size
	// is not available.
	if (!w || !w->mp4_fp || whence < SEEK_SET || whence > SEEK_END)
		return -1;
	/* A seek flushes the stdio buffer: a full card shows up here too. */
	int rc = fseeko(w->mp4_fp, offset, whence);
	// Recorded in write_error as well, so that the following writes and ffmpeg_update_record_file
	// stop too.
	if (ferror(w->mp4_fp)) {
		w->write_error = 1;
		CAMD_LOG(CLOG_ERROR, "FFMPEG: wriet data to file error, size:%d / %d, tol size:%" PRIu64 ", file:%s\n",
			 0, 0, w->total_written, w->path);
		return -1;
	}
	return rc == 0 ? static_cast<int64_t>(ftello(w->mp4_fp)) : -1;
}

// Builds the two-byte AudioSpecificConfig: 5 bits object type, 4 bits frequency index, 4 bits
// channels, 3 zero bits. For 8000 Hz the index is 11, so 0x1000 + 0x580 + 0x08 = 0x1588, stored as
// 0x15 0x88.
void ffmpeg_aac_audio_config(int32_t sample_rate, uint8_t config[2])
{
	const int32_t *end = std::end(k_aac_rates);
	const int32_t *hit = std::find(std::begin(k_aac_rates), end, sample_rate);
	// A rate missing from the table falls back to index 0, the entry for 96000.
	int index = hit == end ? 0 : static_cast<int>(hit - std::begin(k_aac_rates));
	/* object type 2 (AAC LC), frequency index, channel configuration 1 */
	uint16_t bits = static_cast<uint16_t>((2 << 11) | (index << 7) | (1 << 3));
	config[0] = static_cast<uint8_t>(bits >> 8);
	config[1] = static_cast<uint8_t>(bits & 0xff);
}

/* ---- creating a file ---- */

namespace {

/* The writer of both entry points: into fd when it is an open file (taken
 * over, closed on failure, the caller then removes the file), else into a
 * file created at path (removed again on failure). */
ffmpeg_record_file *create_writer(int fd, const char *path, int32_t width, int32_t height, int32_t fps,
				  int32_t video_type, const uint8_t *sps, int32_t sps_length, const uint8_t *pps,
				  int32_t pps_length, const uint8_t *vps, int32_t vps_length,
				  int32_t audio_sample_rate, int32_t audio_type, int32_t audio_frame_size)
{
	// Fixed now, because fd changes later: it receives the opened file and goes back to -1 once
	// the stream owns it.
	const bool made_here = fd < 0;
	/* Whatever is left of the file after a failure goes: the caller's
	 * descriptor is closed, a file made here is removed. */
	auto drop_file = [&] {
		if (fd >= 0)
			close(fd);
		fd = -1;
		if (made_here && path)
			unlink(path);
	};
	// Nothing has been created yet, so only the descriptor is closed; calling drop_file could
	// remove a file already at path.
	if (!path || width <= 0 || height <= 0 || fps <= 0) {
		if (fd >= 0)
			close(fd);
		return nullptr;
	}
	if (strlen(path) >= sizeof(ffmpeg_record_file::path)) {
		CAMD_LOG(CLOG_ERROR, "FFMPEG: allocate output context fail, ret:%d, file:%s\n", AVERROR(ENAMETOOLONG),
			 path);
		if (fd >= 0)
			close(fd);
		return nullptr;
	}
	AVFormatContext *output = nullptr;
	// With no format given, the library picks the container from the extension of path.
	int ret = avformat_alloc_output_context2(&output, nullptr, nullptr, path);
	if (ret < 0 || !output) {
		CAMD_LOG(CLOG_ERROR, "FFMPEG: allocate output context fail, ret:%d, file:%s\n", ret, path);
		drop_file();
		return nullptr;
	}
	ffmpeg_record_file *w;
	// The zero fill matters: release_writer relies on null for everything not yet created.
	while (!(w = static_cast<ffmpeg_record_file *>(calloc(1, sizeof(ffmpeg_record_file)))))
		usleep(10000);
	snprintf(w->path, sizeof w->path, "%s", path);
	w->output = output;
	w->video_type = video_type;
	w->audio_type = audio_type;
	// -1 means that no frame has come yet; 0 could not, being a valid time.
	w->first_video_us = w->prev_video_us = w->first_audio_us = -1;
	// Tells the library that pb belongs to us, so it does not close it.
	output->flags |= AVFMT_FLAG_CUSTOM_IO;

	bool h265 = video_type == MP4_VIDEO_H265;
	// The stream is closed before the file is removed. The writer goes last, as its memory holds
	// the stdio buffer.
	auto fail = [&]() -> ffmpeg_record_file * {
		release_writer(w);
		drop_file();
		free(w);
		return nullptr;
	};

	/* video track */
	bool sets_present = sps && sps_length > 0 && pps && pps_length > 0 &&
			    (!h265 || (vps && vps_length > 0));
	if (!sets_present) {
		if (h265)
			CAMD_LOG(CLOG_ERROR, "FFMPEG: SPS/PPS/VPS is null, ret:%d, file:%s\n", -1, path);
		else
			CAMD_LOG(CLOG_ERROR, "FFMPEG: SPS/PPS is null, ret:%d, file:%s\n", -1, path);
		return fail();
	}
	AVStream *vs = avformat_new_stream(output, nullptr);
	if (!vs) {
		if (h265)
			CAMD_LOG(CLOG_ERROR, "FFMPEG: can't find H265 codec video AVStream, encode type:%d, file:%s\n",
				 video_type, path);
		else
			CAMD_LOG(CLOG_ERROR, "FFMPEG: can't find H264 codec video AVStream, encode type:%d, file:%s\n",
				 video_type, path);
		return fail();
	}
	// The sets go in as VPS (H.265 only), SPS, PPS, and the chain stops at the first that does not
	// fit.
	bool fits = (!h265 || append_parameter_set(w, vps, vps_length)) &&
		    append_parameter_set(w, sps, sps_length) && append_parameter_set(w, pps, pps_length);
	if (!fits) {
		CAMD_LOG(CLOG_ERROR, "FFMPEG: parameter sets exceed %d bytes, encode type:%d, file:%s\n",
			 MP4_VIDEO_EXTRADATA_MAX, video_type, path);
		return fail();
	}
	vs->id = 0;
	// This is a request; the muxer settles the final time base when the header is written.
	vs->time_base = AVRational{1, 90000};
	AVCodecParameters *vp = vs->codecpar;
	vp->codec_type = AVMEDIA_TYPE_VIDEO;
	vp->codec_id = h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
	// Zero lets the muxer choose the tag that suits the codec and container.
	vp->codec_tag = 0;
	vp->width = width;
	vp->height = height;
	vp->format = AV_PIX_FMT_YUV420P;
	// The library gets a copy of its own, so freeing the output context does not touch the array
	// inside the writer.
	if (set_extradata(vp, w->video_extradata, w->video_extradata_size) != 0)
		return fail();
	w->video_stream = vs;

	/* audio track */
	if (audio_sample_rate > 0) {
		AVStream *as = avformat_new_stream(output, nullptr);
		if (!as) {
			CAMD_LOG(CLOG_ERROR, "FFMPEG: can't find audio AVStream, encode type:%d, file:%s\n", audio_type,
				 path);
			return fail();
		}
		as->id = 1;
		// One tick per sample, so audio times have the resolution of the sample rate.
		as->time_base = AVRational{1, audio_sample_rate};
		AVCodecParameters *ap = as->codecpar;
		ap->codec_type = AVMEDIA_TYPE_AUDIO;
		ap->codec_tag = 0;
		// One channel, matching the channel configuration that ffmpeg_aac_audio_config puts in the
		// AAC header.
		av_channel_layout_default(&ap->ch_layout, 1);
		ap->sample_rate = audio_sample_rate;
		ap->frame_size = audio_frame_size;
		if (audio_type == MP4_AUDIO_AAC) {
			ap->codec_id = AV_CODEC_ID_AAC;
			ap->format = AV_SAMPLE_FMT_FLTP;
			ffmpeg_aac_audio_config(audio_sample_rate, w->audio_config);
			if (set_extradata(ap, w->audio_config, 2) != 0)
				return fail();
		} else {
			// Every type other than MP4_AUDIO_AAC is stored as mu-law.
			ap->codec_id = AV_CODEC_ID_PCM_MULAW;
			ap->format = AV_SAMPLE_FMT_S16;
		}
		w->audio_stream = as;
	}

	if (!(output->oformat->flags & AVFMT_NOFILE)) {
		if (made_here) {
			make_parent_dir(path);
			// O_TRUNC empties an existing file of that name. If the parent directory could not be
			// made, this open fails and reports it.
			fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
		}
		w->mp4_fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
		// Clearing fd prevents a second close in drop_file. If fdopen fails, fd keeps its value
		// and drop_file closes it.
		if (w->mp4_fp)
			fd = -1; /* the stream owns it now */
		if (!w->mp4_fp) {
			CAMD_LOG(CLOG_ERROR, "FFMPEG: create file fail!!!, encode type:%d, file:%s\n", video_type, path);
			return fail();
		}
		// setvbuf must come before the first access to the stream. A failure is only logged, since
		// stdio then goes on with buffering of its own.
		if (setvbuf(w->mp4_fp, reinterpret_cast<char *>(w->stdio_buffer), _IOFBF, MP4_STDIO_BUFFER_SIZE) != 0)
			CAMD_LOG(CLOG_ERROR, "FFMPEG: setbuf %d xxx failed!\n", MP4_STDIO_BUFFER_SIZE);
		while (!(w->io_buffer = static_cast<uint8_t *>(av_malloc(MP4_IO_BUFFER_SIZE))))
			usleep(10000);
		// The 1 makes the context writable, and w is what the three callbacks get as opaque.
		w->io = avio_alloc_context(w->io_buffer, MP4_IO_BUFFER_SIZE, 1, w, ffmpeg_file_io_read,
					   io_write_adapter, ffmpeg_file_io_seek);
		if (!w->io) {
			CAMD_LOG(CLOG_ERROR, "FFMPEG: avio_alloc_context fail!!!, encode type:%d, file:%s\n", video_type,
				 path);
			return fail();
		}
		// The MP4 muxer has to go back and patch sizes written earlier, so it must know that
		// seeking works.
		w->io->seekable = AVIO_SEEKABLE_NORMAL;
		output->pb = w->io;
	}

	ret = avformat_write_header(output, nullptr);
	// write_error is checked too, because a callback may have failed without that showing in the
	// return value.
	if (ret < 0 || w->write_error) {
		CAMD_LOG(CLOG_ERROR, "FFMPEG: Write MP4 header fail, encode type:%d, file:%s\n", video_type, path);
		return fail();
	}
	w->video_stream = vs;
	w->first_video_us = w->prev_video_us = w->first_audio_us = -1;
	CAMD_LOG(CLOG_DEBUG, "ffmpeg_create_record_file, l_ffmpeg_data->mp4_fp=%p->%p\n", static_cast<void *>(w),
		 static_cast<void *>(w->mp4_fp));
	return w;
}

} // namespace

ffmpeg_record_file *ffmpeg_create_record_file(const char *path, int32_t width, int32_t height,
					      int32_t fps, int32_t video_type, int32_t stream_id,
					      const uint8_t *sps, int32_t sps_length,
					      const uint8_t *pps, int32_t pps_length,
					      const uint8_t *vps, int32_t vps_length,
					      int32_t audio_sample_rate, int32_t audio_type,
					      int32_t audio_frame_size)
{
	(void)stream_id;
	// The -1 makes create_writer open the file at path itself and remove it again on failure.
	return create_writer(-1, path, width, height, fps, video_type, sps, sps_length, pps, pps_length, vps,
			     vps_length, audio_sample_rate, audio_type, audio_frame_size);
}

ffmpeg_record_file *ffmpeg_create_record_file_fd(int fd, const char *path, int32_t width, int32_t height,
						 int32_t fps, int32_t video_type, const uint8_t *sps,
						 int32_t sps_length, const uint8_t *pps, int32_t pps_length,
						 const uint8_t *vps, int32_t vps_length, int32_t audio_sample_rate,
						 int32_t audio_type, int32_t audio_frame_size)
{
	// A negative descriptor must stop here, or create_writer would take it as a request to create
	// the file at path.
	if (fd < 0)
		return nullptr;
	return create_writer(fd, path, width, height, fps, video_type, sps, sps_length, pps, pps_length, vps,
			     vps_length, audio_sample_rate, audio_type, audio_frame_size);
}

/* ---- writing frames ---- */

int32_t ffmpeg_update_record_file(ffmpeg_record_file *w, int32_t kind, const uint8_t *data, int32_t size,
				  int64_t time_us)
{
	// Once write_error is set every further frame is refused; the file still has to be closed with
	// ffmpeg_close_record_file.
	if (!w || !data || size < 1 || w->write_error || !w->output)
		return -1;
	AVPacket *pkt = av_packet_alloc();
	if (!pkt)
		return -1;
	/* The packet borrows the caller's bytes; the muxer copies what it keeps. */
	pkt->data = const_cast<uint8_t *>(data);
	pkt->size = size;
	int32_t result = 0;
	if (kind == MP4_FRAME_VIDEO_KEY || kind == MP4_FRAME_VIDEO) {
		AVStream *st = w->video_stream;
		if (w->first_video_us < 0)
			w->first_video_us = time_us;
		// Each track counts from its own first frame. Video frames at 5000000 and 5040000 us get
		// offsets 0 and 40000, thus 0 and 3600 ticks at 1/90000.
		int64_t offset = time_us - w->first_video_us;
		// Equal pts and dts mean that frames must arrive in display order, without reordered
		// B-frames.
		pkt->pts = pkt->dts = to_stream_time(offset, st);
		// The duration is the distance from the previous frame, as the next one is not known yet;
		// the first frame gets 0.
		pkt->duration = w->prev_video_us < 0 ? 0 : to_stream_time(time_us - w->prev_video_us, st);
		w->prev_video_us = time_us;
		pkt->stream_index = st->index;
		pkt->pos = -1;
		if (kind == MP4_FRAME_VIDEO_KEY)
			pkt->flags |= AV_PKT_FLAG_KEY;
		// The muxer may hold packets back to interleave the tracks by time, so success does not
		// mean that the bytes are in the file.
		int ret = av_interleaved_write_frame(w->output, pkt);
		if (ret < 0) {
			av_error_text e(ret);
			CAMD_LOG(CLOG_ERROR, "FFMPEG: Write video frame fail, encode type:%d, size:%d, ret:%d/%s, file:%s\n",
				 w->video_type, size, ret, e.text, w->path);
			result = -1;
		} else {
			w->video_packets++;
		}
	} else if (kind == MP4_FRAME_AUDIO && w->audio_stream) {
		AVStream *st = w->audio_stream;
		if (w->first_audio_us < 0)
			w->first_audio_us = time_us;
		// Every audio packet can be decoded on its own, so each is marked as a key frame.
		pkt->flags |= AV_PKT_FLAG_KEY;
		pkt->pts = pkt->dts = to_stream_time(time_us - w->first_audio_us, st);
		pkt->duration = 0;
		pkt->stream_index = st->index;
		pkt->pos = -1;
		int ret = av_interleaved_write_frame(w->output, pkt);
		if (ret < 0) {
			av_error_text e(ret);
			CAMD_LOG(CLOG_ERROR, "FFMPEG: Write audio frame fail, encode type:%d, size:%d, ret:%d/%s, file:%s\n",
				 w->audio_type, size, ret, e.text, w->path);
			result = -1;
		}
		w->audio_packets++;
	} else {
		// Reached by an unknown kind, and by audio when the file was created without an audio
		// track.
		result = -1;
	}
	// The bytes belong to the caller, so they are detached before the packet is freed.
	pkt->data = nullptr;
	pkt->size = 0;
	av_packet_free(&pkt);
	// A callback may have hit a write error while the library call itself returned success.
	return w->write_error ? -1 : result;
}

/* ---- closing ---- */

void ffmpeg_close_record_file(ffmpeg_record_file *w)
{
	if (!w)
		return;
	if (w->output) {
		CAMD_LOG(CLOG_DEBUG, "ffmpeg_close_record_file, l_ffmpeg_data->mp4_fp=%p->%p\n", static_cast<void *>(w),
			 static_cast<void *>(w->mp4_fp));
		/* The trailer writes the index and seeks back to finish the header. */
		int ret = av_write_trailer(w->output);
		if (ret < 0) {
			av_error_text e(ret);
			CAMD_LOG(CLOG_ERROR, "FFMPEG: Write MP4 trailer fail, ret:%d/%s, file:%s\n", ret, e.text, w->path);
		}
		CAMD_LOG(CLOG_DEBUG, "ffmpeg_close_record_file, before fclose, l_ffmpeg_data->mp4_fp=%p->%p\n",
			 static_cast<void *>(w), static_cast<void *>(w->mp4_fp));
		// Data passes through two buffers: this moves the library's into stdio, and the fclose
		// below moves stdio's into the file. The order cannot be swapped.
		if (w->io)
			avio_flush(w->io);
		if (w->mp4_fp) {
			/* The last buffered bytes reach the file only here. */
			if (fclose(w->mp4_fp) != 0 && !w->write_error) {
				w->write_error = 1;
				CAMD_LOG(CLOG_ERROR, "FFMPEG: wriet data to file error, size:%d / %d, tol size:%" PRIu64
					 ", file:%s\n", 0, 0, w->total_written, w->path);
			}
			// Keeps release_writer from closing the stream a second time.
			w->mp4_fp = nullptr;
		}
	}
	release_writer(w);
	free(w);
}

/* ---- the reader ---- */

namespace {

/* Input through a custom I/O context: bytes in memory (test hook), or an
 * open file (fd >= 0, closed with the reader). */
struct memory_source {
	// Borrowed, not copied: the caller's bytes must stay in place until the reader is closed.
	const uint8_t *data;
	size_t size;
	// Never exceeds size; memory_read relies on that when it subtracts.
	size_t pos;
	// -1 marks a memory source, which has no file to close.
	int fd;
};

int fd_read(void *opaque, uint8_t *buffer, int size)
{
	const int fd = static_cast<memory_source *>(opaque)->fd;
	ssize_t n;
	// A signal can interrupt read before any data arrives; that is no error, so the read is
	// repeated.
	do
		n = read(fd, buffer, static_cast<size_t>(size));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return AVERROR(errno);
	// The library expects AVERROR_EOF at the end of the data, not a count of 0.
	return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t fd_seek(void *opaque, int64_t offset, int whence)
{
	const int fd = static_cast<memory_source *>(opaque)->fd;
	// AVSEEK_FORCE is only a hint bit mixed into whence and would spoil the comparisons below.
	whence &= ~AVSEEK_FORCE;
	if (whence == AVSEEK_SIZE) {
		// The library is asking for the file size here, and the read position must not move.
		struct stat st{};
		return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
	}
	if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
		return -1;
	off_t at = lseek(fd, static_cast<off_t>(offset), whence);
	return at < 0 ? -1 : static_cast<int64_t>(at);
}

int memory_read(void *opaque, uint8_t *buffer, int size)
{
	auto *m = static_cast<memory_source *>(opaque);
	size_t left = m->size - m->pos;
	if (left == 0)
		return AVERROR_EOF;
	size_t n = std::min(left, static_cast<size_t>(size));
	memcpy(buffer, m->data + m->pos, n);
	m->pos += n;
	return static_cast<int>(n);
}

int64_t memory_seek(void *opaque, int64_t offset, int whence)
{
	auto *m = static_cast<memory_source *>(opaque);
	int64_t base;
	switch (whence & ~AVSEEK_FORCE) {
	case AVSEEK_SIZE:
		return static_cast<int64_t>(m->size);
	case SEEK_SET:
		base = 0;
		break;
	case SEEK_CUR:
		base = static_cast<int64_t>(m->pos);
		break;
	case SEEK_END:
		base = static_cast<int64_t>(m->size);
		break;
	default:
		return -1;
	}
	// base is never negative, so only a large positive offset can overflow the sum.
	if (offset > INT64_MAX - base)
		return -1;
	int64_t target = base + offset;
	// Landing exactly on the end is allowed, and the next read reports the end. For 1000 bytes,
	// SEEK_END with -100 gives 900, while +1 gives 1001 and is refused.
	if (target < 0 || target > static_cast<int64_t>(m->size))
		return -1;
	m->pos = static_cast<size_t>(target);
	return target;
}

/* Opens input (a path, or pb when given) as MP4 and fills a new reader. */
ffmpeg_render *render_open(const char *path, AVIOContext *pb)
{
	std::lock_guard guard(g_render_open_lock);
	AVFormatContext *input = avformat_alloc_context();
	if (!input)
		return nullptr;
	input->pb = pb;
	// With this flag the library leaves pb alone when it closes the input, so open_custom and
	// ffmpeg_render_close free it.
	if (pb)
		input->flags |= AVFMT_FLAG_CUSTOM_IO;
	/* Recordings are MP4 files on a local file system: no other demuxer or
	 * protocol gets to see the file or its name. */
	AVDictionary *opts = nullptr;
	av_dict_set(&opts, "protocol_whitelist", "file", 0);
	const AVInputFormat *mp4 = av_find_input_format("mp4");
	int ret = avformat_open_input(&input, pb ? "" : path, mp4, &opts);
	// Holds the options the library did not use, and has to be freed whether the open succeeded or
	// not.
	av_dict_free(&opts);
	if (ret < 0) {
		av_error_text e(ret);
		CAMD_LOG(CLOG_ERROR, "FFMPEG-Render: open file fail, ret:%d/%s, file:%s\n", ret, e.text, path);
		return nullptr; /* avformat_open_input freed the context */
	}
	// Limits the stream analysis below to 100000 bytes and about 67 ms of media, which keeps
	// opening quick.
	input->probesize = 100000;
	input->max_analyze_duration = 66666;
	input->flags |= AVFMT_FLAG_NOBUFFER;
	ret = avformat_find_stream_info(input, nullptr);
	if (ret < 0) {
		av_error_text e(ret);
		CAMD_LOG(CLOG_ERROR, "FFMPEG-Render: Can't find stream info, ret:%d/%s, file:%s\n", ret, e.text, path);
		avformat_close_input(&input);
		return nullptr;
	}
	ret = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (ret < 0) {
		av_error_text e(ret);
		CAMD_LOG(CLOG_ERROR, "FFMPEG-Render: Can't find video stream, ret:%d/%s, file:%s\n", ret, e.text, path);
		avformat_close_input(&input);
		return nullptr;
	}
	AVStream *video = input->streams[ret];
	// Audio is optional: a negative result only leaves audio_stream null, whereas a missing video
	// stream fails the open.
	int a = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
	ffmpeg_render *r;
	while (!(r = static_cast<ffmpeg_render *>(calloc(1, sizeof(ffmpeg_render)))))
		usleep(10000);
	snprintf(r->path, sizeof r->path, "%s", path);
	r->input = input;
	r->video_stream = video;
	r->audio_stream = a >= 0 ? input->streams[a] : nullptr;
	// Finding the stream information may have read ahead, so the position goes back to time 0. A
	// failure is only logged and the reader is still returned.
	if (av_seek_frame(input, -1, 0, AVSEEK_FLAG_ANY) < 0)
		CAMD_LOG(CLOG_ERROR, "rtsp_do_describe, seek to Begin failed!\n");
	return r;
}

} // namespace

void ffmpeg_render_set_drop_caches(int32_t enabled)
{
	g_drop_caches.store(enabled ? 1 : 0);
}

ffmpeg_render *ffmpeg_render_open_file(const char *path)
{
	if (!path)
		return nullptr;
	if (g_drop_caches.load())
		common_drop_caches(3);
	// The length check ensures that render_open can store the path without cutting it.
	if (!common_is_file_exist(path) || strlen(path) >= sizeof(ffmpeg_render::path))
		return nullptr;
	return render_open(path, nullptr);
}

namespace {

/* A reader over source (taken over: freed, its file closed, on failure too). */
ffmpeg_render *open_custom(memory_source *source, int (*read)(void *, uint8_t *, int),
			   int64_t (*seek)(void *, int64_t, int), const char *name)
{
	auto *buffer = static_cast<uint8_t *>(av_malloc(MP4_IO_BUFFER_SIZE));
	AVIOContext *pb = buffer ? avio_alloc_context(buffer, MP4_IO_BUFFER_SIZE, 0, source, read, nullptr, seek)
				 : nullptr;
	// If render_open fails it has released its format context but not pb, so pb is freed below.
	ffmpeg_render *r = pb ? render_open(name, pb) : nullptr;
	if (!r) {
		if (pb) {
			// Freed through the context, because the library may have swapped the buffer for
			// another one.
			av_freep(&pb->buffer);
			avio_context_free(&pb);
		} else {
			// Here either the buffer or the context could not be allocated; av_free accepts null.
			av_free(buffer);
		}
		if (source->fd >= 0)
			close(source->fd);
		av_free(source);
		return nullptr;
	}
	// Gives the reader ownership; ffmpeg_render_close finds source again through the opaque
	// pointer of this context.
	r->memory_io = pb;
	return r;
}

} // namespace

ffmpeg_render *ffmpeg_render_open_memory(const uint8_t *data, size_t size)
{
	// Null data is accepted with size 0; the first read then reports the end at once.
	if (!data && size > 0)
		return nullptr;
	auto *source = static_cast<memory_source *>(av_mallocz(sizeof(memory_source)));
	if (!source)
		return nullptr;
	*source = memory_source{data, size, 0, -1};
	return open_custom(source, memory_read, memory_seek, "memory");
}

ffmpeg_render *ffmpeg_render_open_fd(int fd, const char *path)
{
	if (fd < 0)
		return nullptr;
	auto *source = static_cast<memory_source *>(av_mallocz(sizeof(memory_source)));
	// From here on the descriptor is taken over, so it is closed on failure too and the caller
	// must not close it again.
	if (!source || !path || strlen(path) >= sizeof(ffmpeg_render::path)) {
		av_free(source);
		close(fd);
		return nullptr;
	}
	if (g_drop_caches.load())
		common_drop_caches(3);
	*source = memory_source{nullptr, 0, 0, fd};
	return open_custom(source, fd_read, fd_seek, path);
}

void ffmpeg_render_close(ffmpeg_render *r)
{
	if (!r)
		return;
	// The input goes first, as it still refers to the I/O context released below.
	if (r->input)
		avformat_close_input(&r->input);
	if (r->memory_io) {
		auto *source = static_cast<memory_source *>(r->memory_io->opaque);
		if (source->fd >= 0)
			close(source->fd);
		av_free(source);
		av_freep(&r->memory_io->buffer);
		avio_context_free(&r->memory_io);
	}
	free(r);
}

int32_t ffmpeg_render_get_width(ffmpeg_render *r)
{
	return r && r->video_stream ? r->video_stream->codecpar->width : -1;
}

int32_t ffmpeg_render_get_height(ffmpeg_render *r)
{
	return r && r->video_stream ? r->video_stream->codecpar->height : -1;
}

int64_t ffmpeg_render_get_duration_us(ffmpeg_render *r)
{
	// The duration may be unknown, which is reported as -1, not as an empty recording.
	if (!r || !r->input || r->input->duration == AV_NOPTS_VALUE || r->input->duration < 0)
		return -1;
	return av_rescale_q(r->input->duration, AV_TIME_BASE_Q, AVRational{1, 1000000});
}

int64_t ffmpeg_render_get_frame_interval_us(ffmpeg_render *r)
{
	if (!r || !r->video_stream)
		return -1;
	const AVRational rate = r->video_stream->r_frame_rate;
	if (rate.num <= 0 || rate.den <= 0)
		return -1;
	// The inverse of the frame rate, rounded to the nearest: 25/1 gives 40000 us and 30000/1001
	// gives 33367 us.
	return av_rescale(1000000, rate.den, rate.num);
}

int32_t ffmpeg_render_get_video_codec(ffmpeg_render *r)
{
	if (!r || !r->video_stream)
		return -1;
	switch (r->video_stream->codecpar->codec_id) {
	case AV_CODEC_ID_H264:
		return MP4_VIDEO_H264;
	case AV_CODEC_ID_HEVC:
		return MP4_VIDEO_H265;
	default:
		return -1;
	}
}

int32_t ffmpeg_render_get_audio_codec(ffmpeg_render *r)
{
	if (!r || !r->audio_stream)
		return -1;
	switch (r->audio_stream->codecpar->codec_id) {
	case AV_CODEC_ID_AAC:
		return MP4_AUDIO_AAC;
	case AV_CODEC_ID_PCM_MULAW:
		return MP4_AUDIO_G711;
	default:
		return -1;
	}
}

const char *ffmpeg_render_get_file_path(ffmpeg_render *r)
{
	// Unlike the other getters this needs a non-null reader. The text lives in the reader, so the
	// pointer is valid only until ffmpeg_render_close.
	return r->path;
}

int32_t ffmpeg_render_read_frame(ffmpeg_render *r, int32_t *is_video, int64_t *time_us, uint8_t *buffer,
				 int32_t size)
{
	if (!r || !r->video_stream || !r->input)
		return -1;
	AVPacket *pkt = av_packet_alloc();
	if (!pkt)
		return -1;
	// The end of the file and a read error both return -1, so a caller cannot tell them apart.
	if (av_read_frame(r->input, pkt) < 0) {
		av_packet_free(&pkt);
		return -1;
	}
	AVStream *st = r->input->streams[pkt->stream_index];
	// Prefers the presentation time, then the decoding time, and uses 0 when the packet has
	// neither.
	int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts != AV_NOPTS_VALUE ? pkt->dts : 0;
	bool video = st == r->video_stream;
	if (time_us)
		*time_us = av_rescale_q(ts, st->time_base, AVRational{1, 1000000});
	if (is_video)
		*is_video = video ? 1 : 0;
	int32_t n = pkt->size;
	// The negative result tells the size needed; time and kind are already filled in. The packet
	// has been consumed, though, so the next call returns the following frame.
	if (!buffer || n > size) {
		av_packet_free(&pkt);
		return -n;
	}
	memcpy(buffer, pkt->data, n);
	av_packet_free(&pkt);
	if (video) {
		/* Each NAL unit is preceded by its 4-byte length: overwrite it with a
		 * start code, hopping from unit to unit while the lengths hold. */
		int64_t pos = 0;
		// With n = 20 and units of 4 and 8 bytes, pos goes 0, 8, 20 and the loop ends. If a length
		// runs past the frame, the rest stays as it was read.
		while (pos + 4 <= n) {
			uint32_t length = AV_RB32(buffer + pos);
			if (length > static_cast<uint64_t>(n - pos - 4))
				break;
			memcpy(buffer + pos, k_start_code, 4);
			pos += 4 + static_cast<int64_t>(length);
		}
	}
	return n;
}

int32_t ffmpeg_render_seek_frame(ffmpeg_render *r, int64_t time_us)
{
	if (!r || !r->video_stream || !r->input)
		return -1;
	// With stream -1 the time is in the library's own unit, microseconds, so it needs no
	// conversion. AVSEEK_FLAG_ANY may land on a frame that is not a key frame, which a decoder
	// cannot start from on its own.
	int ret = av_seek_frame(r->input, -1, time_us, AVSEEK_FLAG_ANY);
	if (ret < 0) {
		av_error_text e(ret);
		CAMD_LOG(CLOG_ERROR, "FFMPEG-Render: seek render position fail, ret:%d/%s, timestamp:%lld, file:%s\n", ret,
			 e.text, static_cast<long long>(time_us), r->path);
		return -1;
	}
	return 0;
}
