/*
 * cgi_sendaudio.cpp - two-way audio over an HTTP upload (see the header).
 */
#include "cgi_tavik/web/cgi_sendaudio.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "camd/ipcam_audio_center.h"
#include "cgi_tavik/web/cgi_connection_slot.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/connection_manager.h"
#include "component/media/tcp_server.h"
#include "component/video_setting_store.h"
#include "platform/platform.h"

// A rate of 0 or less turns pacing off. The clock stays unset until count() sees the first block.
cgi_playback_pacer::cgi_playback_pacer(int32_t bytes_per_second, int64_t lead_bytes)
	: rate_(bytes_per_second), lead_(lead_bytes)
{
}

int64_t cgi_playback_pacer::wait_us(int64_t bytes) const
{
	// Without a rate there is nothing to pace by and the division below would be by zero; before
	// the first block no clock runs yet.
	if (rate_ <= 0 || start_us_ < 0)
		return 0;
	// Example: at 16000 bytes/s with a lead of 6400, 6400 handed over and 640 more are 640 ahead,
	// due at 40000 us; 10000 us after the start the wait is 30000.
	const int64_t ahead = handed_ + bytes - lead_;
	const int64_t due_us = ahead * 1000000 / rate_;
	const int64_t elapsed = plat_mono_us() - start_us_;
	return due_us > elapsed ? due_us - elapsed : 0;
}

void cgi_playback_pacer::count(int64_t bytes)
{
	if (start_us_ < 0)
		start_us_ = plat_mono_us();
	handed_ += bytes;
}

cgi_playback_pacer cgi_speaker_pacer(int32_t chunk_bytes)
{
	/* 16-bit samples; half the speaker's queue ahead of the playback clock. */
	const int32_t rate = ipacenter_get_samplerate(0);
	return cgi_playback_pacer(rate > 0 ? rate * 2 : 0, int64_t{chunk_bytes} * (IPACENTER_PLAYBACK_QUEUE_SIZE / 2));
}

// The 100 ms cap makes before() ask stop() again between short sleeps instead of sleeping through
// a long wait.
void cgi_playback_pacer::nap(int64_t us) { usleep(static_cast<useconds_t>(std::min<int64_t>(us, 100000))); }

int32_t cgih_sendaudio(connection_data *connection, parser_data *, const char *, const char *, int32_t, int32_t)
{
	if (!connection || avsetting_is_updating())
		return -1;
	cgi_connection_slot slot(connection, CONNECTION_TYPE_AUDIO_IN, true);
	if (!slot.admitted())
		return -1;
	const int32_t chunk = ipacenter_get_chunk_bytes(0);
	if (chunk > 0) {
		std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
		cgi_playback_pacer pacer = cgi_speaker_pacer(chunk);
		// Shared by the read loop and the pacer, so each of these conditions also cuts a pacing
		// wait short.
		auto stop = [&] { return avsetting_is_updating() || cgi_is_busy(1) || slot.closing(); };
		while (!stop()) {
			int32_t n = tcpserver_read_by_connection(connection, buffer.data(), chunk, 1, 1);
			if (n <= 0)
				break;
			pacer.before(n, stop);
			ipacenter_insert_playback_data(buffer.data(), n);
		}
	}
	printf("[%s] connect close\n", "cgih_sendaudio");
	return -1;
}
