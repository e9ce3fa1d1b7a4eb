/*
 * sdcard_play.cpp - replay sessions over the card's recordings.
 *
 * The RTSP worker sets the play / pause command under the session's lock;
 * the feeding thread takes it once per frame. The thread is joined, never
 * left running, when the session goes.
 */
#include "camd/sdcard_play.h"

#include "camd/recording.h"
#include "common_functions/beneath.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/media/nal_unit.h"
#include "component/media/protocol_rtsp.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Replays card recordings to RTSP clients: session_of turns the time in a playback URL into a
// session with the matching file open, and the do_playback_ calls answer size, codec and parameter
// set queries from that file. playback_thread_start then runs feed, which reads frames, paces them
// and inserts them into the stream centre under the session's name, going on to later files where
// that is allowed. Play and pause requests reach feed through a single command slot guarded by
// cmd_lock. A file must be open before the thread can start, and playback_destroy joins the thread
// before it closes that file.
struct playback_info {
	std::thread thread;
	// Raised by playback_thread_exit and not lowered again, so a session that was told to exit
	// cannot feed a second time.
	std::atomic<bool> exit_request{false};
	// Owned by the session: feed replaces it at each change of file, and playback_destroy closes
	// the last one.
	ffmpeg_render *render = nullptr;
	uint8_t continued = 0;
	char name[32] = "";
	// Start of the open file in seconds, taken from its name; a play request without a start time
	// counts from here.
	int64_t file_start = 0;
	/* The last play / pause request, taken by the thread. */
	std::mutex cmd_lock;
	// There is one slot, not a queue: a request that comes before feed has taken the last one
	// replaces it.
	bool cmd_pending = false;
	int32_t cmd = 0;
	int32_t onvif_replay = 0;
	int32_t cseq = 0;
	char start[64] = "";
	char end[64] = "";
	int32_t rate_control = 1;
	int32_t immediate = 0;
};

namespace {

std::mutex g_root_lock;
std::string g_root = "/www/sdfile";

// Returns a copy, so callers can use the path after the lock is released.
std::string root_dir()
{
	std::lock_guard guard(g_root_lock);
	return g_root;
}

constexpr int32_t kFrameBuffer = 1 << 20;
// Stands for "no end time": larger than the positions a replay reaches, so the end test in feed
// does not fire.
constexpr int64_t kNoEnd = INT_MAX;

/* The names in the folder relative below root, sorted; with files set only
 * regular files. The card is untrusted: a link on the way or in the folder
 * is neither followed nor listed. */
std::vector<std::string> sorted_entries(int root, const std::string &relative, bool files)
{
	std::vector<std::string> names;
	int fd = beneath_open_dir(root, relative.c_str(), 0, 0);
	// On success the directory stream owns fd and closedir releases it; when fdopendir fails, fd
	// is still ours and has to be closed here.
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (!d) {
		if (fd >= 0)
			close(fd);
		return names;
	}
	while (dirent *e = readdir(d)) {
		struct stat st{};
		// AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, so a link passes
		// neither the regular file nor the directory test below.
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
		    fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		if (files ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))
			names.emplace_back(e->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

/* Every recording of the tree in time order: (start, path). */
std::vector<std::pair<int64_t, std::string>> all_recordings(const std::string &root)
{
	std::vector<std::pair<int64_t, std::string>> out;
	int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (top < 0)
		return out;
	const std::string video = "video";
	for (const std::string &day : sorted_entries(top, video, false)) {
		// Folder names are checked by length alone; whether an entry counts as a recording is
		// settled by parsing the file name. Names of fixed width sort from oldest to newest, which
		// gives the order playback_find_file needs for its binary search.
		if (day.size() != 8)
			continue;
		for (const std::string &hour : sorted_entries(top, video + "/" + day, false)) {
			if (hour.size() != 2)
				continue;
			const std::string dir = video + "/" + day + "/" + hour;
			for (const std::string &f : sorted_entries(top, dir, true)) {
				int64_t t;
				// 18 characters are 14 digits plus ".mp4"; the length is tested first, so the
				// compare and substr calls stay within the name.
				if (f.size() == 18 && f.compare(14, 4, ".mp4") == 0 &&
				    playback_parse_time(std::string_view(f).substr(0, 14), &t) == 0)
					out.emplace_back(t, root + "/" + dir + "/" + f);
			}
		}
	}
	close(top);
	return out;
}

/* A recording of the tree under root (a path all_recordings gave) for
 * reading, reached again without following a link on the card. */
ffmpeg_render *open_recording(const std::string &root, const std::string &path)
{
	// The character after the prefix must be a slash: with root "/www/sdfile", a path in
	// "/www/sdfile2" has the same first 11 characters but is turned down. A path that names just
	// the root is refused too, as nothing would be left to open below it.
	if (path.compare(0, root.size(), root) != 0 || path.size() <= root.size() + 1 || path[root.size()] != '/')
		return nullptr;
	int fd = beneath_open_regular_at(root.c_str(), path.c_str() + root.size() + 1, O_RDONLY, 0);
	if (fd < 0) {
		CAMD_LOG(CLOG_WARN, "playback: %s refused: %s\n", path.c_str(), strerror(errno));
		return nullptr;
	}
	return ffmpeg_render_open_fd(fd, path.c_str());
}

// Compares device and inode, so two different spellings of a path still match. An empty name or a
// failing stat counts as not the same file.
bool same_file(const std::string &a, const char *b)
{
	struct stat sa, sb;
	return b && b[0] && stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
	       sa.st_ino == sb.st_ino;
}

/* The session an RTSP session keeps, made on its first replay call. */
playback_info *session_of(rtsp_connection_info *rtsp, const char *url, const char *who)
{
	if (!rtsp || !url) {
		CAMD_LOG(CLOG_ERROR, "[%s] failed! p_param or file_path is NULL.\n", who);
		return nullptr;
	}
	// Once a session exists, later calls get it back whatever URL they pass.
	if (rtsp->replay_handle)
		return static_cast<playback_info *>(rtsp->replay_handle);
	const char *p = strstr(url, "playback/");
	if (!p)
		return nullptr;
	// Skips the 9 characters of "playback/"; the whole rest of the URL has to be the time. If no
	// session comes of it, the handle stays null and the next call tries again; playback_destroy
	// accepts that null.
	playback_info *session = playback_create_open(p + 9, 1);
	rtsp->replay_handle = session;
	rtsp->replay_free = [](void *handle) { playback_destroy(static_cast<playback_info *>(handle)); };
	return session;
}

// The body of the session's thread. Each pass takes a pending command, idles if paused or past the
// end, and otherwise reads one frame, waits until it is due and inserts it. Leaving the loop ends
// the replay but frees nothing; the session stays until playback_destroy.
void feed(playback_info *s)
{
	CAMD_LOG(CLOG_INFO, "server_sd_thread start, virtual_path: %s\n", s->name);
	std::vector<uint8_t> buffer(kFrameBuffer);
	/* In a replay, each key frame sent is one second on from the start the
	 * play asked for, across the files that follow. */
	int64_t start_position = 0, position = 0, end_time = kNoEnd, offset = 0, pacing_start = -1, last_t = 0;
	/* The last video time stamp sent: the next one keeps at least a frame
	 * interval from it. Recorded times are those of the frames' arrival,
	 * which a busy camera bunches; a client that counts in frame
	 * intervals would see two frames at the same instant. */
	int64_t last_video_out = -1;
	int32_t key_count = 0, onvif = 0, rate_control = 1, immediate = 0, cmd = 1, cseq = 0;
	bool reopened = false;
	// Kept apart from s->continued, which playback_open overwrites: an ONVIF play sets that to 1,
	// and a later plain play gets the session's first setting back from here.
	uint8_t chain = s->continued;
	const std::string root = root_dir();
	while (!s->exit_request.load()) {
		bool pending = false;
		char start_text[64], end_text[64];
		{
			// The request is copied out under the lock, so the file search and opening below do
			// not hold up the RTSP worker. The two texts are filled just when pending is set, and
			// are read just then.
			std::lock_guard guard(s->cmd_lock);
			if (s->cmd_pending) {
				pending = true;
				s->cmd_pending = false;
				cmd = s->cmd;
				onvif = s->onvif_replay;
				cseq = s->cseq;
				rate_control = s->rate_control;
				immediate = s->immediate;
				memcpy(start_text, s->start, sizeof start_text);
				memcpy(end_text, s->end, sizeof end_text);
			}
		}
		if (pending && cmd == 1) {
			int64_t t;
			const bool has_start = playback_range_time(start_text, &t) == 0;
			start_position = has_start ? t : s->file_start;
			position = start_position;
			end_time = playback_range_time(end_text, &t) == 0 ? t : kNoEnd;
			// A first play without a start time or the immediate flag keeps the file
			// playback_create_open chose, read on from where it stands. If the search finds
			// nothing, the open file also plays on.
			if (has_start || immediate || reopened) {
				char path[512];
				if (playback_find_file(root.c_str(), position, path, sizeof path) == 0) {
					CAMD_LOG(CLOG_DEBUG, "next_file_path:[%s]\n", path);
					// playback_open does not close an earlier file, so that is done first;
					// clearing the pointer keeps playback_destroy from closing it twice if the
					// open fails.
					ffmpeg_render_close(s->render);
					s->render = nullptr;
					if (playback_open(s, path, onvif ? 1 : chain) != 0)
						break;
					reopened = true;
					pacing_start = -1;
					key_count = 0;
				}
			}
		}
		// The thread stays alive here and looks for a new command about every millisecond, so a
		// later play can resume it; the sleep keeps the wait from using up the processor.
		if (position > end_time || cmd == 2) {
			plat_sleep_us(1000);
			continue;
		}
		int32_t is_video = 0;
		int64_t t = 0;
		int32_t n = ffmpeg_render_read_frame(s->render, &is_video, &t, buffer.data(),
						     static_cast<int32_t>(buffer.size()));
		if (n < -1) {
			// A result below -1 is the needed size negated: -1500000 means the frame takes 1500000
			// bytes. The read has passed that frame, so the seek goes back to its time and the
			// next pass reads it into the larger buffer.
			buffer.resize(static_cast<size_t>(-n));
			if (ffmpeg_render_seek_frame(s->render, t) != 0)
				CAMD_LOG(CLOG_WARN, "server_sd_thread, seek to %lld failed!\n", static_cast<long long>(t));
			continue;
		}
		if (n <= 0) {
			if (!s->continued && !chain)
				break;
			char next[512];
			const char *current = ffmpeg_render_get_file_path(s->render);
			// Both names are needed while the old file is open: current belongs to its reader,
			// next is a copy that outlives it.
			if (playback_find_next(root.c_str(), current, next, sizeof next) != 0) {
				CAMD_LOG(CLOG_INFO, "server_sd_thread, GetNextPlayBack %s failed!\n", current);
				break;
			}
			char writing[256] = "";
			record_get_current_file(RECORD_TARGET_SD, 1, writing, sizeof writing);
			// The file still being written is not replayed; reaching it ends the replay.
			if (same_file(next, writing)) {
				CAMD_LOG(CLOG_INFO, "server_sd_thread, next_file_path: %s is recording now!\n", next);
				break;
			}
			// Read before the close, to compare with the next file. The do_playback_ calls have
			// reported one size and one pair of codecs for this stream, so a file that differs in
			// any of them ends the replay.
			const int32_t vc = ffmpeg_render_get_video_codec(s->render), ac = ffmpeg_render_get_audio_codec(s->render);
			const int32_t w = ffmpeg_render_get_width(s->render), h = ffmpeg_render_get_height(s->render);
			ffmpeg_render_close(s->render);
			s->render = nullptr;
			if (playback_open(s, next, 1) != 0)
				break;
			if (vc != ffmpeg_render_get_video_codec(s->render) || ac != ffmpeg_render_get_audio_codec(s->render) ||
			    w != ffmpeg_render_get_width(s->render) || h != ffmpeg_render_get_height(s->render)) {
				CAMD_LOG(CLOG_INFO,
					 "server_sd_thread, resolution or encoding type has been changed in next_file_path: %s !\n",
					 next);
				break;
			}
			// Time stamps start afresh in each file, so offset carries the sum of those before.
			// With the last frame at 59960000 us, a next file's frame at 0 goes out as 59970000.
			// Pacing restarts as well, since it is tied to the file's own times.
			offset += last_t + 10000;
			pacing_start = -1;
			CAMD_LOG(CLOG_DEBUG, "server_sd_thread, go on with %s, time offset %lld us\n", next,
				 static_cast<long long>(offset));
			continue;
		}
		int32_t media, kind = AV_SUB_OTHER;
		if (is_video) {
			const int32_t codec = ffmpeg_render_get_video_codec(s->render);
			// Frames skipped here or in the audio branch are left out before pacing and last_t, so
			// they do not shift the timing of those sent.
			if (codec != MP4_VIDEO_H264 && codec != MP4_VIDEO_H265)
				continue;
			media = codec == MP4_VIDEO_H265 ? AV_MEDIA_H265 : AV_MEDIA_H264;
			const bool key = codec == MP4_VIDEO_H265 ? h265_is_idr_frame(buffer.data(), n) == 1
						    : h264_is_idr_frame(buffer.data(), n) == 1;
			kind = key ? AV_SUB_KEY : AV_SUB_NON_KEY;
		} else {
			const int32_t codec = ffmpeg_render_get_audio_codec(s->render);
			// An ONVIF replay carries video alone.
			if ((codec != MP4_AUDIO_G711 && codec != MP4_AUDIO_AAC) || onvif)
				continue;
			media = codec == MP4_AUDIO_AAC ? AV_MEDIA_AAC : AV_MEDIA_G711;
		}
		/* Paced from the first frame sent, whatever its time stamp. */
		if (pacing_start < 0)
			pacing_start = plat_mono_us() - std::max<int64_t>(t, 0);
		last_t = t;
		if (t > 0) {
			// t + pacing_start is the clock time at which the frame is due. If the first frame had
			// t 200000 at clock 5000000, pacing_start is 4800000 and a frame at 240000 is due at
			// 5040000; at clock 5002000 a video frame waits 38000 - 5000 = 33000 us. Waits of 10
			// ms or less are skipped.
			int64_t delay = t + pacing_start - plat_mono_us() - (is_video ? 5000 : 0);
			if (delay > 10000) {
				/* Sleeps in steps so that an exit or a pause is seen. */
				int64_t left = rate_control ? delay : 15000;
				while (left > 0 && !s->exit_request.load()) {
					const int64_t step = std::min<int64_t>(left, 20000);
					plat_sleep_us(step);
					left -= step;
				}
			}
		}
		if (onvif && is_video && kind == AV_SUB_KEY) {
			// With start 100 and end 102, the first three key frames get positions 100, 101 and
			// 102, and the frames after the third still go out. The fourth gets 103 and is
			// dropped, and from then on the test at the top of the loop idles until a new play.
			position = start_position + key_count++;
			if (end_time < position) {
				plat_sleep_us(1000);
				continue;
			}
		}
		int64_t out = t + offset;
		if (is_video) {
			// Continuing the example of the file change: at an interval of 40000 us, a video frame
			// due out at 59970000 after one at 59960000 is moved to 60000000. Audio stamps are
			// left as they are.
			const int64_t interval = ffmpeg_render_get_frame_interval_us(s->render);
			if (last_video_out >= 0 && interval > 0 && out < last_video_out + interval)
				out = last_video_out + interval;
			last_video_out = out;
		}
		/* The discontinuity flag stays 0: it marks every packet of the frame,
		 * so the rate-control flag has no place there. */
		avcenter_replay_info replay{onvif, cseq, position, 0, immediate};
		// A failed insert costs this one frame; the replay goes on. Plain replays pass no replay
		// details.
		if (avcenter_insert_frame(0, 0, s->name, media, kind, static_cast<uint64_t>(out), 0, buffer.data(), n,
					  onvif ? &replay : nullptr) < 0)
			CAMD_LOG(CLOG_WARN, "server_sd_thread, avcenter_insert_frame failed!\n");
	}
	CAMD_LOG(CLOG_INFO, "server_sd_thread, p_info: %p end ===\n", static_cast<void *>(s));
}

} // namespace

// The text needs no terminating zero, as its length is passed along. seconds may be null when just
// the validity matters, and it is left untouched on failure.
int32_t playback_parse_time(std::string_view text, int64_t *seconds)
{
	struct tm tm{};
	if (common_parse_compact_time(text.data(), text.size(), &tm) != 0)
		return -1;
	const time_t t = mktime(&tm);
	if (t == static_cast<time_t>(-1))
		return -1;
	if (seconds)
		*seconds = t;
	return 0;
}

int32_t playback_range_time(std::string_view text, int64_t *seconds)
{
	const bool utc = !text.empty() && (text.back() == 'Z' || text.back() == 'z');
	if (utc)
		text.remove_suffix(1);
	// Once the Z is gone, 15 characters remain: 8 for the date, a separator at index 8 and 6 for
	// the time. The separator is then turned into the underscore the shared parser takes.
	if (text.size() != 15 || (text[8] != 'T' && text[8] != 't' && text[8] != '_'))
		return -1;
	std::string compact(text);
	compact[8] = '_';
	struct tm tm{};
	if (common_parse_compact_time(compact.data(), compact.size(), &tm) != 0)
		return -1;
	/* A time marked Z is UTC whatever the camera's zone; the card's names
	 * (and a time without the mark) are local. */
	const time_t t = utc ? timegm(&tm) : mktime(&tm);
	if (t == static_cast<time_t>(-1))
		return -1;
	if (seconds)
		*seconds = t;
	return 0;
}

int32_t playback_find_file(const char *root, int64_t t, char *path, int32_t size)
{
	if (!root || !path || size <= 0)
		return -1;
	const auto list = all_recordings(root);
	/* The last recording starting at or before t, when it still runs at t. */
	auto after = std::upper_bound(list.begin(), list.end(), t,
				      [](int64_t v, const std::pair<int64_t, std::string> &r) { return v < r.first; });
	// after is the first recording that starts later than t, so the one before it is the only
	// candidate to hold t. For a start of 1000 s and a duration of 60000000 us, t 1059 gives
	// 59000000 and matches, while 1060 gives 60000000 and falls through to the next recording. So
	// does a candidate that cannot be opened.
	if (after != list.begin()) {
		const auto &candidate = *(after - 1);
		if (ffmpeg_render *r = open_recording(root, candidate.second)) {
			const int64_t d = ffmpeg_render_get_duration_us(r);
			ffmpeg_render_close(r);
			if (d > 0 && (t - candidate.first) * 1000000 < d) {
				snprintf(path, static_cast<size_t>(size), "%s", candidate.second.c_str());
				return 0;
			}
		}
	}
	if (after == list.end())
		return -1;
	snprintf(path, static_cast<size_t>(size), "%s", after->second.c_str());
	return 0;
}

int32_t playback_find_next(const char *root, const char *path, char *next, int32_t size)
{
	if (!root || !path || !next || size <= 0)
		return -1;
	const auto list = all_recordings(root);
	const char *slash = strrchr(path, '/');
	const std::string base = slash ? slash + 1 : path;
	for (const auto &r : list) {
		const std::string rb = r.second.substr(r.second.rfind('/') + 1);
		// Compares file names, not positions in the list, so the search still works when path's
		// own file has been deleted meanwhile.
		if (rb > base) {
			snprintf(next, static_cast<size_t>(size), "%s", r.second.c_str());
			return 0;
		}
	}
	return -1;
}

playback_info *playback_create()
{
	auto *s = new (std::nothrow) playback_info;
	if (!s) {
		CAMD_LOG(CLOG_ERROR, "playback_create: malloc playback_info failed!\n");
		return nullptr;
	}
	// The session's address serves as its stream name, which keeps sessions that exist at the same
	// time apart.
	snprintf(s->name, sizeof s->name, "%p", static_cast<void *>(s));
	return s;
}

// Any file opened before must already be closed, since render is simply overwritten, with null on
// failure.
int32_t playback_open(playback_info *s, const char *path, int32_t continued)
{
	if (!s || !path)
		return -1;
	s->render = open_recording(root_dir(), path);
	if (!s->render) {
		CAMD_LOG(CLOG_ERROR, "playback_open, open file failed!\n");
		return -1;
	}
	const char *slash = strrchr(path, '/');
	const std::string base = slash ? slash + 1 : path;
	int64_t t;
	// The length test keeps the subtraction of the 4 extension characters from going below zero. A
	// name that is no time leaves file_start as it was.
	if (base.size() > 18 - 4 && playback_parse_time(std::string_view(base).substr(0, base.size() - 4), &t) == 0)
		s->file_start = t;
	s->continued = continued ? 1 : 0;
	return 0;
}

playback_info *playback_create_open(const char *time_text, int32_t continued)
{
	if (!time_text) {
		CAMD_LOG(CLOG_ERROR, "playback_create_open failed! rec_file_path is NULL.\n");
		return nullptr;
	}
	int64_t t;
	if (playback_parse_time(time_text, &t) != 0) {
		CAMD_LOG(CLOG_ERROR, "playback_create_open, scan rec_file_path=%s to date time failed!\n", time_text);
		return nullptr;
	}
	char path[512];
	const std::string root = root_dir();
	if (playback_find_file(root.c_str(), t, path, sizeof path) != 0) {
		CAMD_LOG(CLOG_WARN, "playback_create_open, no recording at or after %s\n", time_text);
		return nullptr;
	}
	playback_info *s = playback_create();
	if (s && playback_open(s, path, continued) != 0) {
		playback_destroy(s);
		return nullptr;
	}
	return s;
}

// A null session gives -1 here and in the three getters below, so the do_playback_ calls can pass
// on a failed session_of without a check of their own.
int32_t playback_get_width(playback_info *s)
{
	return s ? ffmpeg_render_get_width(s->render) : -1;
}

int32_t playback_get_height(playback_info *s)
{
	return s ? ffmpeg_render_get_height(s->render) : -1;
}

int32_t playback_encodec_video(playback_info *s)
{
	return s ? ffmpeg_render_get_video_codec(s->render) : -1;
}

int32_t playback_encodec_audio(playback_info *s)
{
	return s ? ffmpeg_render_get_audio_codec(s->render) : -1;
}

int32_t playback_sps_pps_vps(playback_info *s, parameter_set_buffer *sps, parameter_set_buffer *pps,
			     parameter_set_buffer *vps)
{
	if (!s || !s->render || !sps || !pps)
		return -1;
	const int32_t codec = ffmpeg_render_get_video_codec(s->render);
	// H.265 has a third parameter set, so vps is required there; for H.264 it may be null.
	if (codec != MP4_VIDEO_H264 && (codec != MP4_VIDEO_H265 || !vps))
		return -1;
	std::vector<uint8_t> buffer(kFrameBuffer);
	int64_t first = -1;
	int32_t result = -1;
	// Goes on past key frames that yield no parameter sets, but gives up after 1000 reads so that
	// a file without usable ones cannot hold the caller for its whole length.
	for (int32_t frames = 0; frames < 1000 && result != 0; ++frames) {
		int32_t is_video = 0;
		int64_t t = 0;
		int32_t n = ffmpeg_render_read_frame(s->render, &is_video, &t, buffer.data(),
						     static_cast<int32_t>(buffer.size()));
		if (n < -1) {
			buffer.resize(static_cast<size_t>(-n));
			ffmpeg_render_seek_frame(s->render, t);
			continue;
		}
		if (n <= 0) {
			CAMD_LOG(CLOG_DEBUG, "playback_sps_pps_vps, get frame from file: %s failed!\n",
				 ffmpeg_render_get_file_path(s->render));
			break;
		}
		if (first < 0)
			first = t;
		if (!is_video)
			continue;
		if (codec == MP4_VIDEO_H264 && h264_is_idr_frame(buffer.data(), n) == 1)
			result = h264_get_sps_pps_data(buffer.data(), n, sps, pps);
		else if (codec == MP4_VIDEO_H265 && h265_is_idr_frame(buffer.data(), n) == 1)
			result = h265_get_vps_pps_sps(buffer.data(), n, vps, pps, sps);
	}
	// This reads through the same reader feed will use, so it goes back to the first frame's time,
	// audio or video; otherwise the replay would begin after the frames consumed here.
	if (first >= 0 && ffmpeg_render_seek_frame(s->render, first) != 0)
		CAMD_LOG(CLOG_WARN, "rtsp_do_describe, seek to head %lld failed!\n", static_cast<long long>(first));
	return result;
}

const char *playback_stream_name(playback_info *s)
{
	return s ? s->name : "";
}

int32_t playback_thread_start(playback_info *s)
{
	// A thread that has finished but was not joined still counts as joinable, so a replay that ran
	// to its end is not started again.
	if (!s || !s->render || s->thread.joinable())
		return -1;
	try {
		s->thread = std::thread(feed, s);
	} catch (...) {
		return -1;
	}
	return 0;
}

// Without wait this just raises the flag and returns; the thread must still be joined later, which
// playback_destroy does.
void playback_thread_exit(playback_info *s, int32_t wait)
{
	if (!s)
		return;
	s->exit_request = true;
	if (wait && s->thread.joinable())
		s->thread.join();
}

void playback_destroy(playback_info *s)
{
	if (!s)
		return;
	// Joined first because feed uses both the file and the session until it returns.
	playback_thread_exit(s, 1);
	ffmpeg_render_close(s->render);
	delete s;
}

int32_t do_playback_get_width(rtsp_connection_info *rtsp, const char *url)
{
	return playback_get_width(session_of(rtsp, url, "do_playback_get_width"));
}

int32_t do_playback_get_height(rtsp_connection_info *rtsp, const char *url)
{
	return playback_get_height(session_of(rtsp, url, "do_playback_get_height"));
}

int32_t do_playback_encodec_video(rtsp_connection_info *rtsp, const char *url)
{
	return playback_encodec_video(session_of(rtsp, url, "do_playback_encodec_video"));
}

int32_t do_playback_sps_pps_vps(rtsp_connection_info *rtsp, const char *url, parameter_set_buffer *sps,
				parameter_set_buffer *pps, parameter_set_buffer *vps, int32_t)
{
	if (!sps || !pps) {
		CAMD_LOG(CLOG_ERROR, "[%s] failed! p_param, file_path, sps, pps or vps is NULL.\n", __func__);
		return -1;
	}
	return playback_sps_pps_vps(session_of(rtsp, url, "do_playback_sps_pps_vps"), sps, pps, vps);
}

int32_t do_playback_replay_config(rtsp_connection_info *rtsp, int32_t type)
{
	// Does not create a session: one of the query calls above must have done so through
	// session_of.
	if (!rtsp || !rtsp->replay_handle)
		return -1;
	auto *s = static_cast<playback_info *>(rtsp->replay_handle);
	std::lock_guard guard(s->cmd_lock);
	if (type == 1) {
		const rtsp_play_params &p = rtsp->play_params;
		s->onvif_replay = p.onvif_replay;
		s->cseq = p.cseq;
		// The defaults differ: immediate is on just for "yes", rate control is off just for "no",
		// so an empty header means not immediate and rate controlled.
		s->immediate = strcmp(p.immediate, "yes") == 0;
		s->rate_control = strcmp(p.rate_control, "no") != 0;
		snprintf(s->start, sizeof s->start, "%s", p.range_start);
		snprintf(s->end, sizeof s->end, "%s", p.range_end);
		printf("[%s] play onvif_replay:%d immediate:%s rate_control:%s start=%s end=%s\n", __func__,
		       s->onvif_replay, s->immediate ? "yes" : "no", s->rate_control ? "yes" : "no", s->start, s->end);
	}
	// Raised under the same lock as the fields above, so feed sees a complete request. A pause
	// leaves the stored range alone, and other types change nothing yet return 0.
	if (type == 1 || type == 2) {
		s->cmd = type;
		s->cmd_pending = true;
	}
	return 0;
}

void playback_test_set_root(const char *root)
{
	std::lock_guard guard(g_root_lock);
	g_root = root ? root : "/www/sdfile";
}
