/*
 * cgi_stream.cpp - snapshot, MJPEG and raw stream CGIs (see the header).
 *
 * Sections: stream names and parameters; admission (registry entry and
 * reader, both released by their owners' destructors); snap; getimage;
 * getstream.
 */
#include "cgi_tavik/web/cgi_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "camd/ipcam_audio_center.h"
#include "camd/sdcard_play.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/tcp_server.h"
#include "component/video_setting_store.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

namespace {

// Seconds that one wait for a live frame may last; a timeout ends the push, it is not retried.
constexpr uint32_t k_live_wait_s = 2;
constexpr uint32_t k_file_wait_s = 5;
// The fallback of snap and getimage when no parameter picks a stream; getstream falls back to
// stream 0 instead.
constexpr int32_t k_default_stream = 3;

/* ================================ names and parameters ================================ */

/* A decimal stream number as given (atoi: what does not parse is 0). */
int32_t stream_number(const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

// Maps the audio type of the settings or of a recording to the media number a reader is created
// with; types other than 0 and 1 give 0.
int32_t audio_media_of(int32_t audio_type)
{
	return audio_type == 0 ? AV_MEDIA_G711 : audio_type == 1 ? AV_MEDIA_AAC : 0;
}

void set_dscp(connection_data *connection)
{
	// Without an nvram client the socket keeps the QoS it has, and the stream is still served.
	nvram_client *nv = cgi_service_nvram();
	if (nv)
		tcpserver_set_qos(connection, nvramc_get_int_by_key(nv, "ip.qos"));
}

/* ================================ admission ================================ */

struct release_reader {
	void operator()(avrequire *r) const { avrequire_release(r); }
};
using reader_ptr = std::unique_ptr<avrequire, release_reader>;

/* The connection's stream entry in the HTTP server's registry, removed when
 * it goes out of scope. */
class stream_entry {
public:
	stream_entry() = default;
	// Not copyable, since two owners of one entry would remove it from the registry twice.
	stream_entry(const stream_entry &) = delete;
	stream_entry &operator=(const stream_entry &) = delete;
	~stream_entry()
	{
		// entry_ is set only once admit() has created an entry, so a refused connection removes
		// nothing here.
		if (entry_)
			connection_manager_remove(registry_, socket_);
	}

	/* Refuses (false) while the video settings change or ten streams run. */
	bool admit(connection_data *connection)
	{
		// The local shared pointer keeps the server alive during the checks; it moves into the
		// member only when the entry exists.
		std::shared_ptr<http_handler> http = cgi_service_http();
		if (!http || !http->connections || avsetting_is_updating())
			return false;
		if (!connection_manager_check_limit(http->connections, CONNECTION_TYPE_STREAM))
			return false;
		char ip[256] = "", account[128] = "";
		// The socket is kept because the destructor removes the entry by socket, not by entry
		// pointer.
		socket_ = tcpserver_get_socket(connection);
		tcpserver_get_remote_ip(connection, ip, sizeof ip);
		tcpserver_get_account(connection, account, sizeof account);
		entry_ = connection_manager_create_connection(CONNECTION_TYPE_STREAM, socket_, ip, account);
		if (!entry_)
			return false;
		http_ = http;
		registry_ = http->connections;
		connection_manager_add(registry_, entry_);
		return true;
	}

	// Valid only after admit() returned true, as entry_ is null before. The callers pass the frame
	// size after a successful send, so part headers are not counted.
	void count(int32_t bytes) { entry_->bytes_sent.fetch_add(bytes); }

private:
	std::shared_ptr<http_handler> http_; /* keeps the registry alive */
	connection_manager *registry_ = nullptr;
	connection_entry *entry_ = nullptr;
	int32_t socket_ = -1;
};

/* One peeked frame of a reader's queue; popped when it goes. */
class peeked_frame {
public:
	explicit peeked_frame(queue *q) : queue_(q) {}
	peeked_frame(const peeked_frame &) = delete;
	peeked_frame &operator=(const peeked_frame &) = delete;
	~peeked_frame()
	{
		// Pops without copying anything out. This runs at the end of each loop turn, also on
		// continue and break, so a skipped frame cannot block the queue.
		if (held_)
			queue_pop(queue_, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}

	// Waits for the next frame and fills the public fields. False means nothing is held: the
	// destructor then pops nothing. Call it once per object, because the destructor pops a single
	// element.
	bool wait(uint32_t seconds)
	{
		int64_t stamp = 0;
		held_ = queue_peeking_element(queue_, &data, &size, &stamp, &media, &sub, nullptr, seconds) == 0;
		timestamp = static_cast<uint64_t>(stamp);
		return held_;
	}

	void *data = nullptr;
	int32_t size = 0, media = 0, sub = 0;
	uint64_t timestamp = 0;

private:
	queue *queue_;
	bool held_ = false;
};

// False when the send fails or when there is nothing to send; a negative length, as snprintf
// returns on an error, is refused here too.
bool send_text(connection_data *connection, const char *text, int32_t length)
{
	return length > 0 && http_send(connection, text, length) == 0;
}

/* ================================ snap ================================ */

/* One JPEG reply with the newest frame of an MJPEG stream; nothing for a
 * stream without a frame or of another codec (an H.264 frame is no JPEG).
 * The server closes the connection after it, which HTTP/1.1 clients must
 * be told, or they send their next request into a closed socket. */
void snap_send_latest_frame(connection_data *connection, int32_t stream)
{
	if (avsetting_get_encode_type(0, stream) != AVSETTING_ENC_MJPEG)
		return;
	uint8_t *frame = nullptr;
	uint64_t stamp = 0;
	const int32_t size = avcenter_get_latest_frame(0, stream, &frame, &stamp);
	// Takes over the frame buffer before the size is tested, so the early return below frees it as
	// well.
	std::unique_ptr<uint8_t, decltype(&free)> owned(frame, free);
	if (size <= 0 || !frame)
		return;
	char header[256];
	const int32_t n = snprintf(header, sizeof header,
				   "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
				   "Content-Type: image/jpeg\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
				   size);
	// The image follows only a header that went out, as bare JPEG bytes would be no valid reply.
	if (send_text(connection, header, n))
		http_send(connection, frame, size);
}

/* ================================ getimage ================================ */

int32_t getimage_profile_stream(connection_data *connection, int32_t stream)
{
	// Declared before the reader, so on return the reader is released first and the registry entry
	// goes last. Every -1 below comes before a byte is sent, which lets cgih_getimage try its next
	// candidate; once streaming has begun the result is 0, however it ends.
	stream_entry entry;
	if (!entry.admit(connection))
		return -1;
	const int32_t encode = avsetting_get_encode_type(0, stream);
	if (encode != AVSETTING_ENC_MJPEG) {
		CAMD_LOG(CLOG_ERROR, "connection: unsupport encoding type, stream:%d, encoding type:%d\n", stream,
			 encode);
		return -1;
	}
	const int32_t audio = audio_media_of(ipacenter_get_audio_type(0));
	reader_ptr reader(avrequire_create(0, stream, nullptr, AV_MEDIA_MJPEG, audio, AV_PACK_RAW, 1,
					   avsetting_get_vin_fps(), nullptr));
	if (!reader) {
		CAMD_LOG(CLOG_FATAL, "connection: Can't alloc A/V stream requirement info\n");
		return -1;
	}
	char buffer[1024];
	int32_t n = snprintf(buffer, sizeof buffer,
			     "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=--myboundary\r\n"
			     "x-camera_response: encode=jpeg&framerate=%d&framesize=%dx%d&server_push=on\r\n\r\n",
			     avsetting_get_fps(0, stream), avsetting_get_width(0, stream),
			     avsetting_get_height(0, stream));
	send_text(connection, buffer, n);
	queue *frames = avrequire_frame_queue(reader.get());
	for (bool going = true; going;) {
		peeked_frame f(frames);
		if (!f.wait(k_live_wait_s) || cgi_is_busy(1))
			break;
		// The reader is also asked for audio, which has no place in this reply; such a frame is
		// dropped and the loop goes on.
		if (f.media != AV_MEDIA_MJPEG)
			continue;
		n = snprintf(buffer, sizeof buffer,
			     "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n", f.size);
		send_text(connection, buffer, n);
		if (http_send(connection, f.data, f.size) != 0)
			break;
		entry.count(f.size);
		http_send(connection, "\r\n", 2);
		// Asking again here ends the push at once instead of after another wait of up to
		// k_live_wait_s.
		going = !cgi_is_busy(1);
	}
	CAMD_LOG(CLOG_DEBUG, "getimage: index: %d end ===\n", stream);
	return 0;
}

/* ================================ getstream ================================ */

/* What one raw push reads and announces. */
struct push_plan {
	// video and audio are media numbers for the reader, while encode is the encoder setting they
	// are derived from; width, height and fps are only announced in the reply header.
	int32_t video = 0, audio = 0, encode = 0;
	int32_t width = 0, height = 0, fps = 0;
	uint32_t wait_s = k_live_wait_s;
	// Null for a live stream; for a recording, the name that ties the reader to the playback.
	const char *file = nullptr;
};

// Fills the plan from the current settings of a live stream. False, with nothing sent, when the
// stream has no encoder type or one without a media number.
bool plan_live(int32_t stream, push_plan *p)
{
	p->encode = avsetting_get_encode_type(0, stream);
	p->video = avcenter_media_of_encode_type(p->encode);
	if (p->encode < 0 || p->video == 0) {
		CAMD_LOG(CLOG_ERROR, "connection: unsupport encoding type, stream:%d, encoding type:%d\n", stream,
			 p->encode);
		return false;
	}
	p->audio = audio_media_of(ipacenter_get_audio_type(0));
	p->width = avsetting_get_width(0, stream);
	p->height = avsetting_get_height(0, stream);
	p->fps = avsetting_get_fps(0, stream);
	return true;
}

// The counterpart of plan_live() for an opened recording: codec and size come from the recording
// itself, and the longer file wait replaces the live default.
bool plan_file(playback_info *play, push_plan *p)
{
	p->encode = playback_encodec_video(play);
	p->video = avcenter_media_of_encode_type(p->encode);
	if (p->encode < 0 || p->video == 0) {
		CAMD_LOG(CLOG_ERROR, "connection: unsupport encoding type, play file: %s, video enc type: %d\n",
			 playback_stream_name(play), p->encode);
		return false;
	}
	p->audio = audio_media_of(playback_encodec_audio(play));
	p->width = playback_get_width(play);
	p->height = playback_get_height(play);
	p->fps = 30; /* recordings announce a fixed rate */
	p->wait_s = k_file_wait_s;
	p->file = playback_stream_name(play);
	CAMD_LOG(CLOG_INFO, "getstream: file, before avrequire_create virtual_path:%s\n", p->file);
	return true;
}

/* The text header of a live part, stamped with the local time of sending. */
int32_t live_part_header(char *buffer, int32_t size, const peeked_frame &f)
{
	const time_t now = plat_wall_time();
	struct tm t {};
	localtime_r(&now, &t);
	// The stamp is in hexadecimal, the length in decimal padded to eight digits. Example: 5
	// November 2024, 14:30:09 gives "07e80b05 000e1e09 00", and 5120 bytes give 00005120. tm
	// counts years from 1900 and months from 0, hence the two additions.
	return snprintf(buffer, size,
			"\r\n\r\n\r\n\r\n--myboundary\r\nContent-Type: %s\r\nContent-Length: %08d "
			"Stamp:%04x%02x%02x 00%02x%02x%02x 00\r\n\r\n",
			getstream_content_type(f.media), f.size, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
			t.tm_min, t.tm_sec);
}

// Everything but MJPEG and H.265 is announced as H.264; the plan has already refused encoder types
// without a media number.
const char *content_type_of_encode(int32_t encode)
{
	return encode == AVSETTING_ENC_MJPEG ? "video/jpeg" : encode == AVSETTING_ENC_H265 ? "video/h265" : "video/h264";
}

// Pushes one live stream, or the recording when play is not null, until a wait times out, a send
// fails or the CGI turns busy. Both kinds share the loop and differ in the plan, the reply header
// and the header before each frame. play stays the caller's and must outlive the call.
int32_t getstream_profile_file(connection_data *connection, int32_t stream, playback_info *play)
{
	stream_entry entry;
	if (!entry.admit(connection))
		return -1;
	push_plan plan;
	if (!(play ? plan_file(play, &plan) : plan_live(stream, &plan)))
		return -1;
	CAMD_LOG(CLOG_DEBUG, "connection: connect to AV stream, stream:%d, enocde:%d, frame:%d/%d\n", stream,
		 plan.encode, plan.video, plan.audio);
	// For a recording the stream number is 0 and the file name selects the source.
	reader_ptr reader(avrequire_create(0, play ? 0 : stream, plan.file, plan.video, plan.audio, AV_PACK_RAW, 1,
					   avsetting_get_vin_fps(), nullptr));
	if (!reader) {
		CAMD_LOG(CLOG_FATAL, "connection: Can't alloc A/V stream requirement info\n");
		return -1;
	}
	char buffer[1024];
	int32_t n;
	if (play) {
		// Started only when the reader exists, so the earlier error returns have no playback
		// thread to end.
		playback_thread_start(play);
		// A recording announces a single part of open length: -1 printed with %08d reads -0000001.
		// Its frames then follow as binary records, without further boundaries.
		n = snprintf(buffer, sizeof buffer,
			     "HTTP/1.1 200 OK\r\nstream-width:%d\r\nstream-height:%d\r\nstream-fps:%d\r\n--myboundary\r\n"
			     "Content-Type: %s\r\nContent-Length: %08d\r\n\r\n",
			     plan.width, plan.height, plan.fps, content_type_of_encode(plan.encode), -1);
	} else {
		// The live reply ends its header here, because each frame brings its own boundary and part
		// header.
		n = snprintf(buffer, sizeof buffer,
			     "HTTP/1.1 200 OK\r\nstream-width:%d\r\nstream-height:%d\r\nstream-fps:%d\r\n\r\n", plan.width,
			     plan.height, plan.fps);
	}
	send_text(connection, buffer, n);
	queue *frames = avrequire_frame_queue(reader.get());
	for (bool going = true; going;) {
		peeked_frame f(frames);
		if (!f.wait(plan.wait_s))
			break;
		uint8_t record[GETSTREAM_RECORD_HEADER_SIZE];
		// Live frames reuse the text buffer, which is free again once the reply header is sent;
		// the recording branch points header at its binary record instead.
		const char *header = buffer;
		if (play) {
			// A frame of a media type without a record code is skipped, not sent bare, since the
			// client could not tell where the next record begins.
			if (!getstream_record_header(record, f.media, f.sub, f.timestamp, f.size)) {
				CAMD_LOG(CLOG_ERROR, "getstream: file, queue_peeking_element l_type1: %d is UNKNOWN!\n",
					 f.media);
				continue;
			}
			header = reinterpret_cast<const char *>(record);
			n = GETSTREAM_RECORD_HEADER_SIZE;
		} else {
			n = live_part_header(buffer, sizeof buffer, f);
		}
		// The wait above can last seconds, so the state is asked again before anything of this
		// frame is sent; stopping here leaves no header without its data.
		if (cgi_is_busy(1))
			break;
		send_text(connection, header, n);
		if (http_send(connection, f.data, f.size) != 0)
			break;
		entry.count(f.size);
		going = !cgi_is_busy(1);
	}
	CAMD_LOG(CLOG_DEBUG, "getstream: index: %d, playback_info: %p end ===\n", stream, static_cast<void *>(play));
	// Every way out of the loop passes here, so the playback thread is told to exit before the
	// caller destroys play.
	if (play)
		playback_thread_exit(play, 0);
	return 0;
}

struct destroy_playback {
	void operator()(playback_info *p) const { playback_destroy(p); }
};

} // namespace

/* ================================ public ================================ */

int32_t getstream_profile_index_by_name(const char *name)
{
	// A missing name and an unknown one both give 0, so the caller cannot tell them from a match
	// on stream 0.
	if (!name)
		return 0;
	for (int32_t i = 0; i < AVCENTER_MAX_STREAMS; i++) {
		char key[24], value[128] = "";
		snprintf(key, sizeof key, "rtsp.url%d", i);
		// The comparison is exact, including case. When two streams carry the same name, the lower
		// index wins.
		if (cgih_store_get(key, value, sizeof value) == 0 && std::strcmp(value, name) == 0)
			return i;
	}
	return 0;
}

const char *getstream_content_type(int32_t media_type)
{
	switch (media_type) {
	case AV_MEDIA_H264:
		return "video/h264";
	case AV_MEDIA_H265:
		return "video/h265";
	case AV_MEDIA_MJPEG:
		return "video/jpeg";
	case AV_MEDIA_AAC:
		return "audio/aac";
	// G.711 arrives here, and so does any media type not listed above.
	default:
		return "audio/pcmu";
	}
}

// Writes the binary header that precedes each frame of a recording. out must hold
// GETSTREAM_RECORD_HEADER_SIZE bytes; for an unknown media type the result is false and out is
// left untouched.
bool getstream_record_header(uint8_t *out, int32_t media_type, int32_t sub_type, uint64_t timestamp_us,
			     int32_t frame_length)
{
	int32_t codec;
	switch (media_type) {
	case AV_MEDIA_H264:
		codec = 0;
		break;
	case AV_MEDIA_H265:
		codec = 4;
		break;
	case AV_MEDIA_MJPEG:
		codec = 2;
		break;
	case AV_MEDIA_G711:
		codec = 1;
		break;
	case AV_MEDIA_AAC:
		codec = 5;
		break;
	default:
		return false;
	}
	std::memset(out, 0, GETSTREAM_RECORD_HEADER_SIZE);
	// Stores byte by byte, lowest first, so the layout depends neither on the host's byte order
	// nor on alignment; the field at offset 9 is unaligned.
	auto put_le = [](uint8_t *p, uint32_t v) {
		for (int i = 0; i < 4; i++)
			p[i] = static_cast<uint8_t>(v >> (8 * i));
	};
	out[0] = out[1] = 'W';
	// The length covers header and frame together, so a reader can step from one record to the
	// next.
	put_le(out + 4, static_cast<uint32_t>(GETSTREAM_RECORD_HEADER_SIZE + frame_length));
	// Microseconds become milliseconds: 1500000 gives 1500, stored as DC 05 00 00. The 32-bit
	// field wraps after about 49.7 days.
	put_le(out + 9, static_cast<uint32_t>(timestamp_us / 1000));
	const bool coded_video = media_type == AV_MEDIA_H264 || media_type == AV_MEDIA_H265;
	// 2 marks an H.264 or H.265 frame that is not a key frame. MJPEG and audio frames do not
	// depend on earlier ones and get 1, like key frames.
	out[20] = static_cast<uint8_t>(coded_video && sub_type != AV_SUB_KEY ? 2 : 1);
	out[22] = static_cast<uint8_t>(codec);
	return true;
}

// Returns -1 in every case, also after a picture was sent; the result does not tell whether there
// was a reply.
int32_t cgih_snap(connection_data *connection, parser_data *request, const char *, const char *, int32_t, int32_t)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_snap failed! connection_data is NULL!\n");
		return -1;
	}
	/* With both parameters the number decides: one request, one reply. */
	const char *id = cgih_get_param(request, "profileid");
	const char *name = cgih_get_param(request, "profile");
	snap_send_latest_frame(connection, id ? stream_number(id)
					      : name ? getstream_profile_index_by_name(name) : k_default_stream);
	return -1;
}

int32_t cgih_getimage(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
		      int32_t)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_getimage failed! connection_data is NULL!\n");
		return -1;
	}
	set_dscp(connection);
	/* Each candidate that is refused or not MJPEG sends nothing, so the
	 * first that can be served answers. */
	if (const char *id = cgih_get_param(request, "profileid"))
		if (getimage_profile_stream(connection, stream_number(id)) == 0)
			return -1;
	if (const char *name = cgih_get_param(request, "profile"))
		if (getimage_profile_stream(connection, getstream_profile_index_by_name(name)) == 0)
			return -1;
	// Also reached when a requested stream could not be served, so a client may get the default
	// stream instead of the one it named.
	getimage_profile_stream(connection, k_default_stream);
	return -1;
}

// The first parameter present decides, in the order profileid, profile, playback, date. Unlike
// getimage, a stream that cannot be served is not replaced by another. The busy state is asked
// again between the steps, so a request ends early once it is set.
int32_t cgih_getstream(connection_data *connection, parser_data *request, const char *, const char *, int32_t,
		       int32_t)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_getstream failed! connection_data is NULL!\n");
		return -1;
	}
	set_dscp(connection);
	if (cgi_is_busy(1))
		return -1;
	if (const char *id = cgih_get_param(request, "profileid")) {
		getstream_profile_file(connection, stream_number(id), nullptr);
		return -1;
	}
	if (cgi_is_busy(1))
		return -1;
	if (const char *name = cgih_get_param(request, "profile")) {
		getstream_profile_file(connection, getstream_profile_index_by_name(name), nullptr);
		return -1;
	}
	for (const char *key : {"playback", "date"}) {
		if (cgi_is_busy(1))
			return -1;
		if (const char *when = cgih_get_param(request, key)) {
			// Owns the recording for the whole push and destroys it after getstream_profile_file()
			// has returned. If it cannot be opened, the request ends without a reply.
			std::unique_ptr<playback_info, destroy_playback> play(playback_create_open(when, 1));
			if (play)
				getstream_profile_file(connection, 0, play.get());
			return -1;
		}
	}
	// No parameter at all: live stream 0.
	if (!cgi_is_busy(1))
		getstream_profile_file(connection, 0, nullptr);
	return -1;
}
