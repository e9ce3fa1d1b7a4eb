/*
 * analysis_motion.cpp - the motion analysis service.
 *
 * Sections: the record; settings; data source 3; analysis 2 and the
 * trigger hold; entry points.
 *
 * Threads: source 3's thread fetches frames and keeps the pace and the
 * picture size (atomics); analysis 2's job thread owns everything else:
 * settings, the running flag, the hold and the detector.
 */
#include "analysis/analysis_motion.h"
#include "analysis/motion_block_list.h"

#include "common_functions/common_log.h"
#include "component/events/capture_yuv.h"
#include "component/events/event_manager.h"
#include "component/events/image_process_center.h"
#include "component/events/motion_sobel_algo.h"
#include "component/events/speeddom_data_analysis.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>

namespace {

/* ---- the record ---- */

constexpr int32_t frame_interval_us = 33333;
constexpr int32_t source_interval_ms = 33;
/* Room for a 720 x 480 luma picture. */
constexpr int32_t source_fixed_size = 345600;
constexpr int32_t stream_id = 3;
// The block list starts at this offset in the record's text: 240 + 958 characters + the
// terminating zero is 1199, within the 1200 bytes.
constexpr int32_t block_text_at = 240;
constexpr int32_t block_text_max = 958;
// Compared with "greater than", so the hold ends from 1,500,000 us on.
constexpr int64_t hold_us = 1499999;

struct motion_hold {
	uint32_t on = 0;
	int64_t since_us = 0;
};

struct analysis_motion_data {
	/* data thread */
	int64_t due_us = 0;
	std::mutex mutex;
	std::condition_variable cond;
	// Written by the source's thread and read by the job thread; 0 means that no size is known
	// yet.
	std::atomic<int32_t> luma_width{0}, luma_height{0};
	/* job thread */
	nvram_client *nvram = nullptr;
	bool tracker = false; /* FEATURE_SYS_PTZ > 0: frames go to the speed-dome tracker */
	// running stays 0 until a resume command arrives, so a newly created service reports no
	// motion.
	int32_t rotate = 0, mirror = 0, flip = 0, motion = 0, running = 0, sensitivity = 0, dwell = 0;
	char text[1200] = {};
	int32_t avoid_time = MOTION_RESUME_DELAY_MS;
	// Null until the init command finds a known picture size.
	motion_sobel_algo_info *detector = nullptr;
	motion_hold hold;
	/* A stop makes every resume posted before it stale. */
	std::atomic<int64_t> generation{0};
};

std::atomic<analysis_motion_data *> g_motion{nullptr};
// Mirrors the running flag outside the record, so other threads can read it without touching
// job-thread data or a record that may be gone.
std::atomic<int32_t> g_running_copy{0};
// -1 equals neither status, so the first one computed is always reported.
int32_t g_last_status = -1;

const char *clock_text(char *buf, size_t size)
{
	// The text takes 9 bytes with its zero, so buf must hold at least that many.
	time_t now = time(nullptr);
	tm t{};
	localtime_r(&now, &t);
	strftime(buf, size, "%H:%M:%S", &t);
	return buf;
}

/* ---- settings ---- */

void update_setting_and_nvram(analysis_motion_data *m, int32_t data_id)
{
	m->rotate = nvramc_get_int_by_key(m->nvram, "image.rotate");
	m->mirror = nvramc_get_int_by_key(m->nvram, "image.mirror");
	m->flip = nvramc_get_int_by_key(m->nvram, "image.flip");
	m->motion = nvramc_get_int_by_key(m->nvram, "alarm.motion");
	m->sensitivity = nvramc_get_int_by_key(m->nvram, "alarm.motion_sensitivity");
	m->dwell = nvramc_get_int_by_key(m->nvram, "alarm.motion_dwell_time");
	char *blocks = m->text + block_text_at;
	// A failed read leaves an empty list, not the blocks of the previous read.
	blocks[0] = '\0';
	if (nvramc_get_data_by_key(m->nvram, "alarm.motion.block", blocks, block_text_max + 1, nullptr, nullptr) < 0)
		blocks[0] = '\0';
	m->avoid_time = MOTION_RESUME_DELAY_MS;
	CAMD_LOG(CLOG_INFO, "data_type %d, motion_enable:%d rotate:%d sensitivity:%d avoid_time:%d", data_id,
		 m->motion, m->rotate, m->sensitivity, m->avoid_time);
}

void pass_settings(analysis_motion_data *m)
{
	// The detector gets rotation only as yes or no: any positive value becomes 1.
	motion_sobel_algo_update_setting(m->detector, m->motion, m->sensitivity, m->text + block_text_at,
					 m->rotate > 0 ? 1 : 0);
}

/* A detector for the current luma size (again after the size changed). */
void make_detector(analysis_motion_data *m, int32_t w, int32_t h)
{
	motion_sobel_algo_free(m->detector);
	// The new detector has not been given the configured values, hence pass_settings right after
	// it.
	m->detector = motion_sobel_algo_param_init(w, h);
	pass_settings(m);
}

/* ---- data source 3 ---- */

int32_t me_size(analysis_motion_data *m)
{
	// The cached size is used once known; until then the capture side is asked. The answer is
	// twice the luma size, so 720 x 480 gives 691,200.
	int32_t w = m->luma_width.load(), h = m->luma_height.load();
	if (w > 0 && h > 0)
		return w * h * 2;
	if (capture_yuv_get_me_size(stream_id, &w, &h) < 0 || w <= 0 || h <= 0)
		return -1;
	m->luma_height.store(h);
	m->luma_width.store(w);
	return w * h * 2;
}

int32_t motion_data_size(int32_t)
{
	analysis_motion_data *m = g_motion.load();
	return m ? me_size(m) : -1;
}

int32_t motion_get_data(int32_t, uint8_t *buf, int32_t capacity, int64_t *, int32_t *)
{
	analysis_motion_data *m = g_motion.load();
	if (!m)
		return 0;
	// This is -1 while the size is unknown. A supplied buffer then still passes the check below,
	// and the fetched frame itself provides the size.
	const int32_t need = me_size(m);
	if (!buf || capacity < need) {
		// Slows down a caller that retries at once; the negative result names the size it needs.
		usleep(100 * 1000);
		return -need;
	}
	{
		/* Frames are paced by the due time, whatever the thread's pause. */
		std::unique_lock lk(m->mutex);
		int64_t now = plat_mono_us();
		while (now < m->due_us) {
			m->cond.wait_for(lk, std::chrono::microseconds(m->due_us - now));
			now = plat_mono_us();
		}
		// Set before the fetch, so a failed fetch also waits a full interval before the next try.
		// Counting from now avoids a burst of frames after a delay.
		m->due_us = now + frame_interval_us;
	}
	capture_yuv_frame rec{};
	if (capture_yuv_get_me_frame(stream_id, 0, &rec, buf, static_cast<size_t>(capacity)) < 0)
		return 0;
	// Taken from every frame, so a changed picture size reaches the job thread and, through it,
	// the detector.
	m->luma_height.store(static_cast<int32_t>(rec.height));
	m->luma_width.store(static_cast<int32_t>(rec.width));
	return static_cast<int32_t>(rec.luma_size);
}

/* ---- analysis 2 and the trigger hold ---- */

int32_t update_motion_status(analysis_motion_data *m)
{
	if (!m->detector)
		return 1;
	char when[16];
	int32_t flag = 0;
	int64_t last_us = 0;
	motion_sobel_algo_get_detection(m->detector, &flag, &last_us);
	if (flag == 1) {
		if (!m->hold.on) {
			m->hold.on = 1;
			m->hold.since_us = last_us;
			printf("[%s] ###### Enable Sobel MD Trigger\n", clock_text(when, sizeof(when)));
		}
		// Measured from the last movement, not from the start of the hold. With movement last seen
		// at 10.0 s, a frame at 11.4 s keeps the trigger on and one at 11.6 s ends it.
		const int64_t diff = plat_mono_us() - last_us;
		if (diff > hold_us || !m->running) {
			// Without this the old detection would still be flagged at the next call and would
			// turn the hold on again.
			motion_sobel_algo_clear_detection(m->detector);
			m->hold.on = 0;
			printf("[%s] ###### Disable Sobel MD Trigger [diff_time=%lld]\n", clock_text(when, sizeof(when)),
			       static_cast<long long>(diff));
		}
		fflush(stdout);
	}
	// A paused service reads off even if the hold is on. Unlike the audio alarm, the trigger is
	// called only when the status changes.
	const int32_t status = m->running == 1 ? static_cast<int32_t>(m->hold.on) : 0;
	if (status != g_last_status) {
		CAMD_LOG(CLOG_INFO, "[%s] trigger motion event (last:%d cur:%d)", clock_text(when, sizeof(when)),
			 g_last_status, status);
		TriggerH(MOTION_TRIGGER_TYPE, 0, TRIGGER_KIND_ONOFF, status, 0, 0, nullptr, 0, 0, 0);
		g_last_status = status;
	}
	return static_cast<int32_t>(m->hold.on);
}

int32_t run_frame(analysis_motion_data *m, const uint8_t *data, int64_t length)
{
	// The source's thread may have stored a newer size since this frame was fetched. A frame whose
	// length does not match is dropped, as the detector would read it with the wrong dimensions.
	const int32_t w = m->luma_width.load(), h = m->luma_height.load();
	if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h != length)
		return 1;
	// Comes before the motion check, so the tracker gets its frames even with motion detection
	// switched off.
	if (m->tracker)
		Speeddom_Data_Analysis_Process(data, w, h, w);
	if (m->motion != 1)
		return 1;
	int32_t r = motion_sobel_algo_process(m->detector, data, w, h);
	// A negative result with a detector present is taken as a size change and retried once.
	// Without a detector nothing is built here; that is left to the init command.
	if (r < 0 && m->detector) {
		/* The picture changed size: a detector of the new size. */
		make_detector(m, w, h);
		r = motion_sobel_algo_process(m->detector, data, w, h);
	}
	return r == 0 ? 0 : 1;
}

int32_t motion_analysis(int32_t command, int32_t data_id, const uint8_t *data, int64_t param1, int64_t,
			const int64_t *, void *user)
{
	auto *m = static_cast<analysis_motion_data *>(user);
	switch (command) {
	case IMGP_CMD_NEW_DATA:
		return run_frame(m, data, param1);
	case MOTION_CMD_INIT: {
		update_setting_and_nvram(m, data_id);
		if (m->tracker)
			Speeddom_Data_Analysis_Init(m->nvram); /* a second one is refused */
		// While no size is known, the command posts itself again a second later, and each round
		// reads the settings afresh. An existing detector is kept.
		const int32_t w = m->luma_width.load(), h = m->luma_height.load();
		if (w <= 0 || h <= 0)
			imgp_post_analysis_command_delay(IMGP_ANALYSIS_MOTION, MOTION_CMD_INIT, 1000, 0, 0);
		else if (!m->detector)
			make_detector(m, w, h);
		return 1;
	}
	case MOTION_CMD_UPDATE:
		update_setting_and_nvram(m, data_id);
		pass_settings(m);
		// Any value but 0 ends the update here; only a switched-off detection goes on to drop the
		// hold.
		if (m->motion != 0)
			return 1;
		motion_sobel_algo_process(m->detector, nullptr, 0, 0);
		/* Detection is off: nothing may keep the trigger on. */
		m->hold.on = 0;
		return 0;
	case MOTION_CMD_RESUME:
		// param1 carries the generation at the time of the start. If a start posts 5 and a stop
		// then raises it to 6, the late resume still carries 5 and is ignored.
		if (param1 != m->generation.load())
			return 1;
		// Read again because the settings may have changed during the pause, for instance through
		// the image change that caused it.
		update_setting_and_nvram(m, data_id);
		pass_settings(m);
		m->running = 1;
		g_running_copy.store(1);
		CAMD_LOG(CLOG_INFO, "Motion: service running");
		return 1;
	case MOTION_CMD_PAUSE:
		// Frames still go through the detector during a pause; only the reported status is forced
		// off, at the next status update.
		m->running = 0;
		g_running_copy.store(0);
		return 1;
	default:
		return 1;
	}
}

int32_t motion_event(int32_t command, void *user)
{
	auto *m = static_cast<analysis_motion_data *>(user);
	// The update command counts too, so a status changed by new settings need not wait for the
	// next frame to be reported.
	if (command == IMGP_CMD_NEW_DATA || command == MOTION_CMD_UPDATE)
		return update_motion_status(m);
	return 1;
}

} // namespace

/* ================================ entry points ================================ */

int32_t analysis_motion_init(nvram_client *client)
{
	if (!client || g_motion.load())
		return 0;
	// Only a value of exactly 0 prevents the service; any other result lets it start.
	if (nvramc_get_int_by_key(client, "FEATURE_SYS_MOTION") == 0)
		return 0;
	CAMD_LOG(CLOG_INFO, "analysis_motion_init");
	analysis_motion_data *m;
	while (!(m = new (std::nothrow) analysis_motion_data()))
		usleep(10 * 1000);
	m->nvram = client;
	m->tracker = nvramc_get_int_by_key(client, "FEATURE_SYS_PTZ") > 0;
	m->due_us = plat_mono_us() + 1000000;
	g_last_status = -1;
	// Must precede enabling the source, whose callbacks return without data while this is null.
	g_motion.store(m);
	emtrigger_register(MOTION_TRIGGER_TYPE, 0, 0);
	TriggerH(MOTION_TRIGGER_TYPE, 0, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0);
	imgp_register_data(IMGP_DATA_MOTION_LUMA, 1, 1, source_interval_ms, motion_get_data, motion_data_size,
			   source_fixed_size);
	imgp_enable_data(IMGP_DATA_MOTION_LUMA, 1);
	imgp_register_analysis(IMGP_ANALYSIS_MOTION, IMGP_DATA_MOTION_LUMA, 0, motion_analysis, motion_event, m);
	imgp_enable_analysis(IMGP_ANALYSIS_MOTION, 1);
	// Posted last, when the analysis is registered and enabled. It prepares settings and detector
	// but does not set running; that takes analysis_motion_service_start().
	imgp_post_analysis_command(IMGP_ANALYSIS_MOTION, MOTION_CMD_INIT, 0, 0, 0);
	return 1;
}

void analysis_motion_close()
{
	analysis_motion_data *m = g_motion.load();
	if (!m)
		return;
	/* Both workers have acknowledged once these return, so neither is
	 * inside a callback when the record goes. */
	imgp_enable_data(IMGP_DATA_MOTION_LUMA, 0);
	imgp_enable_analysis(IMGP_ANALYSIS_MOTION, 0);
	g_motion.store(nullptr);
	g_running_copy.store(0);
	if (m->tracker)
		Speeddom_Data_Analysis_Stop();
	// The detector belongs to the job thread, so it is freed only after the analysis has been
	// disabled above.
	motion_sobel_algo_free(m->detector);
	delete m;
}

void analysis_motion_service_start()
{
	CAMD_LOG(CLOG_INFO, "start motion service");
	// The generation is read now, not when the command runs, so a stop during the delay makes this
	// resume stale.
	if (analysis_motion_data *m = g_motion.load())
		imgp_post_analysis_command_delay(IMGP_ANALYSIS_MOTION, MOTION_CMD_RESUME, MOTION_RESUME_DELAY_MS,
						 m->generation.load(), 0);
}

void analysis_motion_service_stop()
{
	CAMD_LOG(CLOG_INFO, "stop motion service");
	// Raised directly instead of by the job thread, so a resume that runs before the pause command
	// is already refused.
	if (analysis_motion_data *m = g_motion.load())
		m->generation.fetch_add(1);
	imgp_post_analysis_command(IMGP_ANALYSIS_MOTION, MOTION_CMD_PAUSE, 0, 0, 0);
}

void analysis_motion_update()
{
	imgp_post_analysis_command(IMGP_ANALYSIS_MOTION, MOTION_CMD_UPDATE, 0, 0, 0);
}

void analysis_motion_img_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	CAMD_LOG(CLOG_INFO, "Day night switch callback update_flag=%d", phase);
	// Frames taken while the image settings change could look like movement, so the service is
	// paused first and resumes only after the delay.
	if (phase == 0)
		analysis_motion_service_stop();
	else
		analysis_motion_service_start();
}

int32_t analysis_motion_is_running()
{
	return g_running_copy.load();
}

int32_t md_block_convert_to_reverse_mode_for_novatek(nvram_client *client, int32_t to_view, char *text, size_t size)
{
	if (!client)
		return -1;
	// Read from the store on each call, so the conversion follows the current orientation. With
	// only mirror set, "0v" becomes "19v", the other end of the first row.
	motion_block_orientation o;
	o.mirror = nvramc_get_int_by_key(client, "image.mirror");
	o.flip = nvramc_get_int_by_key(client, "image.flip");
	o.rotate = nvramc_get_int_by_key(client, "image.rotate");
	return motion_block_convert(o, to_view, text, size);
}
