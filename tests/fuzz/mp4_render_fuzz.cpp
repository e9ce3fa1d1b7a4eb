// Fuzzes the recording reader over bytes in memory: open, every frame into a
// buffer of its exact size, a seek and the frames after it. Recordings come
// from a removable card and from network shares: outside input.
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "common_functions/common_log.h"
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (av_log_set_level(AV_LOG_QUIET), g_log_threshold.store(0), true);
	(void)quiet;
	if (size > (4u << 20))
		return 0;
	std::vector<uint8_t> file(data, data + size);
	ffmpeg_render *r = ffmpeg_render_open_memory(file.data(), file.size());
	if (!r)
		return 0;
	ffmpeg_render_get_width(r);
	ffmpeg_render_get_video_codec(r);
	ffmpeg_render_get_audio_codec(r);
	for (int pass = 0; pass < 2; pass++) {
		for (int frames = 0; frames < 2000; frames++) {
			std::vector<uint8_t> buffer(512);
			int32_t video = 0;
			int64_t time = 0;
			int32_t n = ffmpeg_render_read_frame(r, &video, &time, buffer.data(), 512);
			if (n == -1)
				break;
			if (n > 512)
				__builtin_trap();
		}
		if (ffmpeg_render_seek_frame(r, pass ? 0 : 40000) != 0)
			break;
	}
	ffmpeg_render_close(r);
	return 0;
}
