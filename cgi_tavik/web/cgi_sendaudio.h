/*
 * cgi_sendaudio.h - the "sendaudio" CGI: two-way audio over a plain HTTP
 * upload. The request body is 16-bit little-endian mono PCM at the audio
 * channel's sample rate; it is played on the camera's speaker as it
 * arrives. No reply is ever sent; one upload plays at a time (shared with
 * the WebSocket audio channel).
 */
#ifndef CGI_TAVIK_CGI_SENDAUDIO_H
#define CGI_TAVIK_CGI_SENDAUDIO_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"

int32_t cgih_sendaudio(CGI_HANDLER_ARGS);

/* Paces blocks handed to the speaker's queue so that an upload sent faster
 * than real time is not dropped by the queue: waits until handing `bytes`
 * more keeps the queue no more than `lead_bytes` ahead of the playback
 * clock started at the first block. */
class cgi_playback_pacer {
public:
	explicit cgi_playback_pacer(int32_t bytes_per_second, int64_t lead_bytes);
	/* Waits as needed (returns early when stop() turns true), then counts. */
	template <typename Stop>
	void before(int64_t bytes, Stop stop);

private:
	int64_t wait_us(int64_t bytes) const;
	int32_t rate_;
	int64_t lead_;
	int64_t start_us_ = -1;
	int64_t handed_ = 0;
	void count(int64_t bytes);
	static void nap(int64_t us);
};

/* The pacer of both talk-back paths (HTTP upload and WebSocket): the
 * speaker's byte rate, half its queue of chunk_bytes blocks ahead. */
cgi_playback_pacer cgi_speaker_pacer(int32_t chunk_bytes);

template <typename Stop>
void cgi_playback_pacer::before(int64_t bytes, Stop stop)
{
	for (int64_t w = wait_us(bytes); w > 0 && !stop(); w = wait_us(bytes))
		nap(w);
	count(bytes);
}

#endif
