/*
 * analysis_audio.cpp - the audio-level alarm.
 *
 * Sections: the record; data source 6; analysis 8; entry points.
 */
#include "analysis/analysis_audio.h"

#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "component/events/event_manager.h"
#include "component/events/image_process_center.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace {

/* ---- the record ---- */

constexpr int32_t block_interval_us = 100000;
constexpr int32_t queued_blocks = 10;
// Only the first 100 samples (200 bytes) of a block count towards the alarm; the rest of it has no
// effect on the level.
constexpr int32_t measured_samples = 100;
constexpr int64_t off_after_us = 1000000;

// Allocated by init and freed by close. The source and the capture thread reach it through
// g_audio, the analysis through its user pointer.
struct analysis_audio_data {
	/* data thread */
	int64_t due_us = 0;
	std::mutex mutex;
	std::condition_variable cond;
	/* capture thread and data thread (the queue locks itself) */
	queue *blocks = nullptr;
	/* job thread */
	nvram_client *nvram = nullptr;
	// At -1 blocks are ignored, since measuring needs enabled to be exactly 1; the first settings
	// command replaces these.
	int32_t enabled = -1, trigger_level = -1, sensitivity = -1;
	int64_t last_report_us = 0;
	/* read by CGI threads */
	std::atomic<int32_t> level{0};
};

std::atomic<analysis_audio_data *> g_audio{nullptr};
/* The status last reported, for the log; only the job thread and init. */
int32_t g_last_status = -1;

void report(int32_t status)
{
	// Only the log line depends on a change; the trigger call below is made for every report.
	if (status != g_last_status)
		CAMD_LOG(CLOG_INFO, "audio alarm: trigger %s", status ? "on" : "off");
	g_last_status = status;
	TriggerH(AUDIO_TRIGGER_TYPE, 0, TRIGGER_KIND_ONOFF, status, 0, 0, nullptr, 0, 0, 0);
}

/* ---- data source 6 ---- */

int32_t audio_data_size(int32_t)
{
	return g_audio.load() ? AUDIO_BLOCK_MAX : -1;
}

int32_t audio_get_data(int32_t, uint8_t *buf, int32_t capacity, int64_t *, int32_t *)
{
	analysis_audio_data *a = g_audio.load();
	if (!a)
		return 0;
	// The negative size tells the caller how much room is needed. The sleep keeps a caller that
	// retries at once from spinning.
	if (!buf || capacity < AUDIO_BLOCK_MAX) {
		usleep(100 * 1000);
		return -AUDIO_BLOCK_MAX;
	}
	{
		std::unique_lock lk(a->mutex);
		int64_t now = plat_mono_us();
		// A wait can end early, so the clock is read again until the block is really due.
		while (now < a->due_us) {
			a->cond.wait_for(lk, std::chrono::microseconds(a->due_us - now));
			now = plat_mono_us();
		}
		// Counted from the actual wake-up, so a late call shifts the schedule instead of causing a
		// burst: woken at 1,030,000 for a due time of 1,000,000, the next is 1,130,000.
		a->due_us = now + block_interval_us;
	}
	/* Empty queue or a block too long for the buffer: nothing delivered. */
	const int32_t n = queue_pop(a->blocks, buf, AUDIO_BLOCK_MAX, nullptr, nullptr, nullptr, 0);
	return n > 0 ? n : 0;
}

/* ---- analysis 8 ---- */

void read_settings(analysis_audio_data *a)
{
	a->enabled = nvramc_get_int_by_key(a->nvram, "alarm.audio");
	a->trigger_level = nvramc_get_int_by_key(a->nvram, "alarm.audio.trigger_level");
	a->sensitivity = nvramc_get_int_by_key(a->nvram, "alarm.audio.sensitivity");
	// Once disabled, blocks no longer reach measure(), which otherwise times the switch-off, so
	// the trigger has to go off here.
	if (a->enabled == 0)
		report(0);
}

void measure(analysis_audio_data *a, const uint8_t *data, int64_t length)
{
	const double value = analysis_audio_scaled_level(data, static_cast<int32_t>(length), a->sensitivity);
	// The stored level loses its fraction, but the comparison below keeps it: 40.8 is stored as 40
	// and still exceeds a trigger level of 40.
	a->level.store(static_cast<int32_t>(value));
	const int64_t now = plat_mono_us();
	if (a->last_report_us == 0)
		a->last_report_us = now;
	if (a->trigger_level < value) {
		report(1);
		// Each loud block restarts the one-second countdown. During lasting silence the off report
		// is repeated whenever another second has passed.
		a->last_report_us = now;
	} else if (now - a->last_report_us > off_after_us) {
		report(0);
		a->last_report_us = now;
	}
}

int32_t audio_analysis(int32_t command, int32_t, const uint8_t *data, int64_t param1, int64_t, const int64_t *,
		       void *user)
{
	auto *a = static_cast<analysis_audio_data *>(user);
	switch (command) {
	case IMGP_CMD_NEW_DATA:
		if (a->enabled != 1)
			return 1;
		measure(a, data, param1);
		return 0;
	// Init posts 1 and a settings change posts 4; both simply read all settings again.
	case 1:
	case 2:
	case 4:
		read_settings(a);
		return 1;
	default:
		return 1;
	}
}

int32_t audio_event(int32_t, void *)
{
	return 0;
}

} // namespace

/* ================================ entry points ================================ */

double analysis_audio_scaled_level(const uint8_t *pcm, int32_t length, int32_t sensitivity)
{
	/* A block shorter than the measured window is measured over what it
	 * holds (the divisor stays the window), so nothing is read past it. */
	const int32_t n = pcm && length > 0 ? std::min(measured_samples, length / 2) : 0;
	int64_t sum = 0;
	for (int32_t i = 0; i < n; ++i) {
		int16_t s;
		// Copied bytewise because the buffer need not be aligned for 16-bit access.
		std::memcpy(&s, pcm + 2 * i, sizeof(s));
		sum += std::abs(static_cast<int32_t>(s));
	}
	const double mean = static_cast<double>(sum) / measured_samples;
	// The guard keeps log10 away from 0. A mean of 1000 gives 60; a mean below 1 gives a negative
	// result, such as -6 for 0.5.
	const int32_t db = mean > 0 ? static_cast<int32_t>(20.0 * std::log10(mean)) : 0;
	// Sensitivity 50 leaves the level as it is: 60 at sensitivity 75 becomes 90. Zero or less
	// counts as sensitivity 1, so 60 becomes 1.2.
	return sensitivity > 0 ? static_cast<double>(db) * sensitivity / 50 : db * 0.02;
}

int32_t analysis_audio_level_db(const int16_t *samples, int32_t length)
{
	const int32_t n = samples && length > 0 ? length / 2 : 0;
	if (n == 0)
		return 0;
	int64_t sum = 0;
	for (int32_t i = 0; i < n; ++i)
		sum += std::abs(static_cast<int32_t>(samples[i]));
	// Divides by the samples present, unlike the scaled measure: 50 samples of 1000 give 60 here,
	// but 53 there before scaling.
	const double mean = static_cast<double>(sum) / n;
	return mean > 0 ? static_cast<int32_t>(20.0 * std::log10(mean)) : 0;
}

int32_t analysis_audio_init(nvram_client *client)
{
	if (!client || g_audio.load())
		return 0;
	analysis_audio_data *a;
	// Retries until memory is available, so init may block but never goes on with a null record.
	while (!(a = new (std::nothrow) analysis_audio_data()))
		usleep(10 * 1000);
	a->nvram = client;
	a->blocks = queue_create(queued_blocks);
	a->due_us = plat_mono_us() + 1000000;
	g_last_status = -1;
	// Published before the source is enabled, because its callbacks find the record only through
	// this pointer.
	g_audio.store(a);
	imgp_register_data(IMGP_DATA_AUDIO, 1, 1, 0, audio_get_data, audio_data_size, AUDIO_BLOCK_MAX);
	imgp_enable_data(IMGP_DATA_AUDIO, 1);
	imgp_register_analysis(IMGP_ANALYSIS_AUDIO_LEVEL, IMGP_DATA_AUDIO, 0, audio_analysis, audio_event, a);
	imgp_enable_analysis(IMGP_ANALYSIS_AUDIO_LEVEL, 1);
	emtrigger_register(AUDIO_TRIGGER_TYPE, 0, 0);
	report(0);
	// The settings are read on the job thread, which owns those fields, and not here.
	imgp_post_analysis_command(IMGP_ANALYSIS_AUDIO_LEVEL, 1, 0, 0, 0);
	return 0;
}

void analysis_audio_close()
{
	analysis_audio_data *a = g_audio.load();
	if (!a)
		return;
	/* Both workers have taken the stop once these return. */
	imgp_enable_data(IMGP_DATA_AUDIO, 0);
	imgp_enable_analysis(IMGP_ANALYSIS_AUDIO_LEVEL, 0);
	g_audio.store(nullptr);
	queue_destroy(a->blocks);
	delete a;
}

void analysis_audio_update()
{
	imgp_post_analysis_command(IMGP_ANALYSIS_AUDIO_LEVEL, 4, 0, 0, 0);
}

void analysis_audio_push_data(const uint8_t *pcm, int32_t length, int32_t value1, int32_t value2)
{
	analysis_audio_data *a = g_audio.load();
	if (!a || !pcm || length <= 0)
		return;
	queue_push_data(a->blocks, pcm, length, plat_mono_us(), value1, value2, 1);
}

int32_t analysis_audio_get_level()
{
	analysis_audio_data *a = g_audio.load();
	if (!a)
		return -99;
	return std::max(0, a->level.load());
}
