/*
 * alsa_functions.cpp - ALSA PCM one period at a time, and G.711.
 *
 * The device is opened in blocking mode and configured; transfers then run
 * non-blocking with explicit waits of at most 1 s each, so that a device
 * that stops delivering (or keeps failing) hands control back to its task
 * instead of holding it for ever.
 */
#include "common_functions/alsa/alsa_functions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

// __func__ and __LINE__ expand where the macro is used, so each line names its caller. __VA_OPT__
// drops the comma when a message has no arguments.
#define ALSA_PRINT(level, fmt, ...)                                                                   \
	std::printf("common_functions/alsa_functions-%s[%d]," level "," fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)
#define ALSA_INFO(fmt, ...) ALSA_PRINT("INFO", fmt __VA_OPT__(, ) __VA_ARGS__)
#define ALSA_ERROR(fmt, ...) ALSA_PRINT("ERROR", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

/* A transfer gives up after this many errors in a row, or this many 1 s
 * waits without a frame moving. */
constexpr int max_errors_in_row = 5;
constexpr int max_idle_waits = 3;

// Anything but capture reads as PLAYBACK, even an invalid type, because alsa_open logs the type
// before it checks it.
const char *type_text(int32_t type)
{
	return type == ALSA_TYPE_CAPTURE ? "CAPTURE" : "PLAYBACK";
}

// Tries again every 10 ms until memory is there, so the result is never null. The braces zero the
// record; open_failed relies on the null handle and note_error on the zero last_error.
alsa_device *new_device()
{
	alsa_device *d;
	while (!(d = new (std::nothrow) alsa_device{}))
		usleep(10 * 1000);
	return d;
}

/* Fails the open: closes what was opened, frees the record. */
alsa_device *open_failed(alsa_device *d)
{
	if (d->handle)
		snd_pcm_close(d->handle);
	delete d;
	return nullptr;
}

// The linear formats whose samples can be copied as they are. For others pcm_read gives 0 and
// pcm_write sends a period of zero bytes.
bool sample_format(int32_t format)
{
	return format == ALSA_FORMAT_U8 || format == ALSA_FORMAT_S16_LE || format == ALSA_FORMAT_S24_LE ||
	       format == ALSA_FORMAT_S32_LE;
}

/* Prints a transfer error once per run of the same error. */
bool note_error(alsa_device *d, long err)
{
	bool fresh = d->last_error != err;
	d->last_error = static_cast<int32_t>(err);
	return fresh;
}

} // namespace

alsa_device *alsa_open(int32_t type, const char *name, int32_t format, int32_t channels, int32_t rate,
		       int32_t aac_flag, int32_t aac_chunk_bytes)
{
	ALSA_INFO("[%s] type:%s codec:%s aachunksize:%d", __func__, type_text(type), aac_flag == 1 ? "AAC" : "G711",
		  aac_chunk_bytes);
	if ((type != ALSA_TYPE_CAPTURE && type != ALSA_TYPE_PLAYBACK) || !name || channels <= 0 || rate <= 0)
		return nullptr;
	alsa_device *d = new_device();
	d->type = type;
	d->format = format;
	d->channels = channels;
	d->rate = rate;

	bool capture = type == ALSA_TYPE_CAPTURE;
	ALSA_INFO("%s", capture ? "ALSA_TYPE_CAPTURE" : "ALSA_TYPE_PLAYBACK");
	if (snd_pcm_open(&d->handle, name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0) < 0) {
		// Cleared so that open_failed does not close a handle that was never opened.
		d->handle = nullptr;
		ALSA_ERROR("%s", capture ? "SND_PCM_STREAM_CAPTURE error" : "SND_PCM_STREAM_PLAYBACK error");
		return open_failed(d);
	}
	snd_pcm_t *h = d->handle;

	snd_pcm_hw_params_t *hw;
	// Taken from the stack of alsa_open, so there is nothing to free on any of the return paths.
	snd_pcm_hw_params_alloca(&hw);
	if (snd_pcm_hw_params_any(h, hw) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_any error");
		return open_failed(d);
	}
	if (snd_pcm_hw_params_set_access(h, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_access error");
		return open_failed(d);
	}
	if (snd_pcm_hw_params_set_format(h, hw, static_cast<snd_pcm_format_t>(format)) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_format error");
		return open_failed(d);
	}
	if (snd_pcm_hw_params_set_channels(h, hw, static_cast<unsigned>(channels)) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_channels error");
		return open_failed(d);
	}
	// Asks for exactly this rate and fails if the device cannot run at it, unlike the two _near
	// calls below, which settle for the closest time.
	if (snd_pcm_hw_params_set_rate(h, hw, static_cast<unsigned>(rate), 0) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_rate error");
		return open_failed(d);
	}

	unsigned min_buffer_time = 0, max_buffer_time = 0;
	int dir = 0;
	snd_pcm_hw_params_get_buffer_time_min(hw, &min_buffer_time, &dir);
	snd_pcm_hw_params_get_buffer_time_max(hw, &max_buffer_time, &dir);
	ALSA_INFO("[%s] %s min_buffer_time:%d max_buffer_time:%d", __func__, type_text(type), min_buffer_time,
		  max_buffer_time);
	unsigned buffer_time = std::min(max_buffer_time, ALSA_MAX_BUFFER_TIME);

	unsigned period_time;
	// The cases are tried in order, so an AAC capture at 8000 Hz follows its block size and not
	// the 128 ms rule. Times are in microseconds and a frame counts as 2 bytes: 2048 bytes are
	// 1024 frames, which at 16000 Hz last 64000. The product is formed in 64 bits because more
	// than 4294 frames times 1000000 would not fit 32. With a 500000 buffer the last case gives
	// 125000.
	if (capture && aac_flag == 1 && aac_chunk_bytes > 0)
		period_time = static_cast<unsigned>(static_cast<uint64_t>(aac_chunk_bytes / 2) * 1000000u /
						    static_cast<unsigned>(rate));
	else if (capture && rate == 44100)
		period_time = 50000;
	else if (rate == 8000)
		period_time = 128000;
	else
		period_time = buffer_time / 4;
	ALSA_INFO("alsa_open, alsa_type=%d, l_period_time=%d", type, period_time);
	if (period_time < min_buffer_time)
		period_time = min_buffer_time;

	// The _near calls write the time they chose back into their argument. The period is fixed
	// first, so the buffer time is then fitted around it.
	if (snd_pcm_hw_params_set_period_time_near(h, hw, &period_time, nullptr) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_period_time_near error");
		return open_failed(d);
	}
	if (snd_pcm_hw_params_set_buffer_time_near(h, hw, &buffer_time, nullptr) < 0) {
		ALSA_ERROR("snd_pcm_hw_params_set_buffer_time_near error");
		return open_failed(d);
	}
	if (snd_pcm_hw_params(h, hw) < 0) {
		ALSA_ERROR("snd_pcm_hw_params error");
		return open_failed(d);
	}
	// Read back after the parameters are installed, since the device may have chosen other sizes
	// than those asked for.
	snd_pcm_uframes_t chunk = 0, buffer_size = 0;
	snd_pcm_hw_params_get_period_size(hw, &chunk, nullptr);
	snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
	// With a single period in the buffer, the next one could not be queued while the current one
	// plays or records.
	if (chunk == buffer_size) {
		ALSA_ERROR("Can't use period equal to buffer size (%lu == %lu)", chunk, buffer_size);
		return open_failed(d);
	}

	snd_pcm_sw_params_t *sw;
	snd_pcm_sw_params_alloca(&sw);
	snd_pcm_sw_params_current(h, sw);
	// snd_pcm_wait then reports the device ready only when a whole period can be moved, not for
	// every few frames.
	if (snd_pcm_sw_params_set_avail_min(h, sw, chunk) < 0) {
		ALSA_ERROR("snd_pcm_sw_params_set_avail_min error");
		return open_failed(d);
	}
	// Capture starts with the first read of at least one frame, and playback with the first frames
	// written, without waiting for a full buffer.
	snd_pcm_uframes_t start_threshold = capture ? 1 : 0;
	if (chunk == 0) {
		ALSA_ERROR("[%s] error chunk_size=0", __func__);
		start_threshold = 1;
	}
	if (snd_pcm_sw_params_set_start_threshold(h, sw, start_threshold) < 0) {
		ALSA_ERROR("snd_pcm_sw_params_set_start_threshold error");
		return open_failed(d);
	}
	// The stream stops once the whole buffer is empty (playback) or full (capture). Transfers then
	// see -EPIPE, which is what leads them to alsa_xrun_recover.
	if (snd_pcm_sw_params_set_stop_threshold(h, sw, buffer_size) < 0) {
		ALSA_ERROR("snd_pcm_sw_params_set_stop_threshold error");
		return open_failed(d);
	}
	if (snd_pcm_sw_params(h, sw) < 0) {
		ALSA_ERROR("snd_pcm_sw_params error");
		return open_failed(d);
	}
	/* Transfers wait explicitly (at most 1 s at a time), see pcm_read. */
	snd_pcm_nonblock(h, 1);

	// The device may have settled on another period, but an AAC encoder needs its exact block, so
	// the transfer size is set back to it. pcm_read loops until that many frames are in, whatever
	// the hardware period is.
	if (capture && aac_flag == 1 && aac_chunk_bytes > 0)
		chunk = static_cast<snd_pcm_uframes_t>(aac_chunk_bytes / 2);
	d->chunk_size = chunk;
	// The physical width counts padding: S24_LE samples occupy 32 bits. A format without a width
	// gives 0, which makes alsa_get_chunk_bytes 0, and both transfer functions then refuse to run.
	int width = snd_pcm_format_physical_width(static_cast<snd_pcm_format_t>(format));
	d->bits_per_sample = width > 0 ? static_cast<uint64_t>(width) : 0;
	d->bits_per_frame = d->bits_per_sample * static_cast<uint64_t>(channels);
	ALSA_INFO("[%s] %s l_alsa_hwparams.chunk_size = %d,l_chunk_bytes = %d,l_buffer_size = %d", __func__,
		  type_text(type), static_cast<int>(chunk), alsa_get_chunk_bytes(d), static_cast<int>(buffer_size));
	ALSA_INFO("[%s] %s bits_per_sample:%lu bits_pers_frame:%lu", __func__, type_text(type),
		  static_cast<unsigned long>(d->bits_per_sample), static_cast<unsigned long>(d->bits_per_frame));
	return d;
}

void alsa_close(alsa_device *device)
{
	if (!device)
		return;
	ALSA_INFO("alsa_close");
	if (device->handle) {
		/* Draining waits for the pending playback: only in blocking mode. */
		snd_pcm_nonblock(device->handle, 0);
		snd_pcm_drain(device->handle);
		snd_pcm_close(device->handle);
	}
	delete device;
}

int32_t alsa_get_chunk_bytes(const alsa_device *device)
{
	// For 16-bit mono at 8000 Hz, a period of 128 ms is 1024 frames of 16 bits, so 2048 bytes.
	return device ? static_cast<int32_t>(device->chunk_size * device->bits_per_frame / 8) : 0;
}

int32_t pcm_read(alsa_device *device, uint8_t *buffer, int32_t size)
{
	if (!device || !device->handle || !buffer)
		return -1;
	int32_t chunk_bytes = alsa_get_chunk_bytes(device);
	// The size must cover the full period even on a two-channel device, where only half of it is
	// returned.
	if (size < chunk_bytes || chunk_bytes <= 0)
		return -2;
	// Frames are gathered here first, so the caller's buffer is written only once a whole period
	// is in.
	std::vector<uint8_t> work(static_cast<size_t>(chunk_bytes));
	size_t frame_bytes = device->bits_per_frame / 8;
	snd_pcm_uframes_t done = 0;
	int errors = 0, idle = 0;
	while (done < device->chunk_size) {
		snd_pcm_sframes_t r =
			snd_pcm_readi(device->handle, work.data() + done * frame_bytes, device->chunk_size - done);
		// Fewer frames than asked for are kept and the rest is requested again. Only a call that
		// moved nothing goes on to wait.
		if (r == -EAGAIN || (r >= 0 && static_cast<snd_pcm_uframes_t>(r) < device->chunk_size - done)) {
			if (r > 0) {
				done += static_cast<snd_pcm_uframes_t>(r);
				errors = idle = 0;
				continue;
			}
			// 0 is a timeout and a negative value an error. An -EPIPE is not counted here because
			// the next read reports it too, and it is recovered and counted there.
			int w = snd_pcm_wait(device->handle, 1000);
			if ((w == 0 && ++idle >= max_idle_waits) || (w < 0 && w != -EPIPE && ++errors >= max_errors_in_row))
				return 0;
			continue;
		}
		// Frames already gathered stay in work, and reading goes on behind them after the
		// recovery. Every recovery counts as an error, so a device that overruns five times
		// without delivering a frame ends the call.
		if (r == -EPIPE) {
			alsa_xrun_recover(device->handle, 1);
		} else if (r < 0) {
			if (note_error(device, r))
				ALSA_ERROR("read error: %s", snd_strerror(static_cast<int>(r)));
			usleep(10 * 1000);
		} else {
			done += static_cast<snd_pcm_uframes_t>(r);
			errors = idle = 0;
			device->last_error = 0;
			continue;
		}
		if (++errors >= max_errors_in_row)
			return 0;
	}
	device->last_error = 0;

	int32_t bytes = chunk_bytes;
	if (!sample_format(device->format)) {
		if (device->format != ALSA_FORMAT_MU_LAW && device->format != ALSA_FORMAT_A_LAW)
			ALSA_ERROR("Not supported format!");
		return 0;
	}
	if (device->channels == 2) {
		/* Only the second channel's samples remain. */
		size_t sample = device->bits_per_sample / 8;
		// Frame i holds its samples at positions 2i and 2i + 1. With 16-bit samples, frame 3 is
		// copied from byte 14 of work to byte 6 of buffer.
		for (size_t i = 0; i < device->chunk_size; i++)
			memcpy(buffer + i * sample, work.data() + (2 * i + 1) * sample, sample);
		bytes = chunk_bytes / 2;
	} else {
		memcpy(buffer, work.data(), static_cast<size_t>(chunk_bytes));
	}
	return bytes;
}

// Builds one full period in a work buffer of its own, then sends it with the same wait and retry
// scheme as pcm_read. The result is 0 even when the loop gave up, so it does not tell whether the
// period was played.
int32_t pcm_write(alsa_device *device, const uint8_t *block, int32_t length, uint8_t *)
{
	if (!device || !device->handle || !block || length < 0)
		return -1;
	int32_t chunk_bytes = alsa_get_chunk_bytes(device);
	if (chunk_bytes <= 0)
		return -1;
	/* A block shorter than the period is played padded with silence rather
	 * than read beyond its end. */
	std::vector<uint8_t> work(static_cast<size_t>(chunk_bytes), 0);
	if (!sample_format(device->format)) {
		ALSA_ERROR("Not supported format!");
	} else if (device->channels == 2) {
		size_t sample = device->bits_per_sample / 8;
		// Limited by both the block and the period: samples beyond one period are dropped, not
		// kept for the next call.
		size_t samples = std::min(static_cast<size_t>(length) / sample, static_cast<size_t>(device->chunk_size));
		for (size_t i = 0; i < samples; i++) {
			memcpy(work.data() + 2 * i * sample, block + i * sample, sample);
			memcpy(work.data() + (2 * i + 1) * sample, block + i * sample, sample);
		}
	} else {
		memcpy(work.data(), block, std::min(static_cast<size_t>(length), work.size()));
	}

	size_t frame_bytes = device->bits_per_frame / 8;
	snd_pcm_uframes_t done = 0;
	int errors = 0, idle = 0;
	while (done < device->chunk_size) {
		snd_pcm_sframes_t r =
			snd_pcm_writei(device->handle, work.data() + done * frame_bytes, device->chunk_size - done);
		if (r == -EAGAIN || (r >= 0 && static_cast<snd_pcm_uframes_t>(r) < device->chunk_size - done)) {
			if (r > 0) {
				done += static_cast<snd_pcm_uframes_t>(r);
				errors = idle = 0;
				continue;
			}
			int w = snd_pcm_wait(device->handle, 1000);
			if ((w == 0 && ++idle >= max_idle_waits) || (w < 0 && w != -EPIPE && ++errors >= max_errors_in_row))
				break;
			continue;
		}
		if (r == -EPIPE) {
			// done is kept, so after an underrun the period continues with the frames not yet
			// accepted.
			alsa_xrun_recover(device->handle, 0);
			if (++errors >= max_errors_in_row)
				break;
			continue;
		}
		// Unlike pcm_read, which pauses and tries again, a write gives up the period at the first
		// error that is not an underrun.
		if (r < 0) {
			if (note_error(device, r)) {
				ALSA_ERROR("write error: %s", snd_strerror(static_cast<int>(r)));
				if (r == -EIO)
					ALSA_ERROR("-EIO error");
				else if (r == -EINVAL)
					ALSA_ERROR("-EINVAL error");
				else
					ALSA_ERROR("unknow error");
			}
			break;
		}
		done += static_cast<snd_pcm_uframes_t>(r);
		device->last_error = 0;
	}
	return 0;
}

int32_t alsa_xrun_recover(snd_pcm_t *handle, int32_t capture)
{
	if (!handle)
		return -EINVAL;
	snd_pcm_status_t *status;
	snd_pcm_status_alloca(&status);
	int res = snd_pcm_status(handle, status);
	if (res < 0) {
		std::printf("status error: %s\n", snd_strerror(res));
		if (res == -EPIPE)
			std::printf("EPIPE means audio in overrun or out underrun!\n");
		// The status call itself failed, so the library is left to recover from that error code;
		// the last argument keeps it from printing.
		return snd_pcm_recover(handle, res, 1);
	}
	snd_pcm_state_t state = snd_pcm_status_get_state(status);
	if (state == SND_PCM_STATE_XRUN) {
		snd_htimestamp_t now, trigger;
		snd_pcm_status_get_htstamp(status, &now);
		snd_pcm_status_get_trigger_htstamp(status, &trigger);
		// The seconds and nanoseconds are subtracted separately and may differ in sign: from 9.990
		// s to 10.002 s gives 1000 - 988 = 12 ms.
		double ms = static_cast<double>(now.tv_sec - trigger.tv_sec) * 1000.0 +
			    static_cast<double>(now.tv_nsec - trigger.tv_nsec) / 1e6;
		std::fprintf(stderr, "%s!!! (at least %.3f ms long)\n", capture ? "overrun" : "underrun", ms);
		// Prepares the stream without starting it; the next transfer starts it through the start
		// threshold set in alsa_open.
		if ((res = snd_pcm_prepare(handle)) < 0) {
			std::printf("xrun: prepare error: %s\n", snd_strerror(res));
			return res;
		}
		return 0;
	}
	// Only a draining capture stream is prepared again. A playback stream is left to finish, and
	// this, like every remaining state, gives 0.
	if (state == SND_PCM_STATE_DRAINING) {
		std::fprintf(stderr, "draining!!!\n");
		if (capture) {
			std::fprintf(stderr, "capture stream format change? attempting recover...\n");
			if ((res = snd_pcm_prepare(handle)) < 0) {
				std::printf("xrun(DRAINING): prepare error: %s\n", snd_strerror(res));
				return res;
			}
		}
	}
	return 0;
}

/* ---- G.711 ---- */

uint8_t g711_linear_to_ulaw(int16_t sample)
{
	// The clip and the bias add up to 32767, so the biased magnitude stays within 15 bits.
	constexpr int bias = 0x84, clip = 32635;
	int v = sample;
	int sign = (v >> 8) & 0x80;
	if (sign)
		v = -v; /* -32768 becomes 32768 and is clipped like any full-scale sample */
	v = std::min(v, clip) + bias;
	// Looks for the highest set bit from bit 14 down. The bias guarantees that bit 7 or a higher
	// one is set, so exponent 0 needs no test. For 1000 the biased value is 1132, its top bit is
	// 10 and the exponent 3; the four bits below give mantissa 1, so 0x31 is inverted to 0xCE.
	int exponent = 7;
	for (int mask = 0x4000; exponent > 0 && !(v & mask); mask >>= 1)
		exponent--;
	int mantissa = (v >> (exponent + 3)) & 0x0f;
	return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t g711_linear_to_alaw(int16_t sample)
{
	int v = sample >> 3; /* 13-bit */
	int mask;
	if (v >= 0) {
		mask = 0xd5; /* sign bit set, even bits inverted */
	} else {
		mask = 0x55;
		// Maps -1 to -4096 onto 0 to 4095, so both signs share the same segment search.
		v = -v - 1;
	}
	int segment = 0;
	// The limits run 31, 63, 127 and so on up to 4095 for segment 7. For sample 1000, v is 125 and
	// lands in segment 2.
	for (int limit = 0x1f; segment < 8 && v > limit; limit = (limit << 1) | 1)
		segment++;
	if (segment >= 8)
		return static_cast<uint8_t>(0x7f ^ mask);
	int code = segment << 4;
	// Segments 0 and 1 have the same step size, hence the same shift by one. For v = 125 the code
	// is 0x2F, and with the mask 0xD5 the result is 0xFA.
	code |= segment < 2 ? (v >> 1) & 0x0f : (v >> segment) & 0x0f;
	return static_cast<uint8_t>(code ^ mask);
}

namespace {

int16_t ulaw_to_linear(uint8_t code)
{
	// Undoes the inversion, rebuilds the biased magnitude from mantissa and exponent, then takes
	// the bias off. 0xCE becomes 0x31, then 140 << 3 = 1120, and 988 comes out for the 1000 that
	// went in.
	int u = ~code & 0xff;
	int t = ((u & 0x0f) << 3) + 0x84;
	t <<= (u & 0x70) >> 4;
	return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

} // namespace

int32_t g711_ulaw_encode_buffer(const uint8_t *pcm, int32_t length, uint8_t *out)
{
	if (!pcm || !out || length <= 0)
		return 0;
	// An odd last byte is ignored, since it is only half a sample.
	int32_t n = length / 2;
	for (int32_t i = 0; i < n; i++)
		out[i] = g711_linear_to_ulaw(static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
	return n;
}

int32_t g711_ulaw_decode_buffer(const uint8_t *ulaw, int32_t count, uint8_t *out)
{
	if (!ulaw || !out || count <= 0)
		return 0;
	// Each code becomes two bytes, low byte first, so out needs room for 2 x count and must not
	// overlap ulaw: the first sample would already overwrite the second code.
	for (int32_t i = 0; i < count; i++) {
		auto v = static_cast<uint16_t>(ulaw_to_linear(ulaw[i]));
		out[2 * i] = static_cast<uint8_t>(v & 0xff);
		out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
	}
	return 2 * count;
}
