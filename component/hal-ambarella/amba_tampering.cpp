/*
 * amba_tampering.cpp - the tamper detector and its settings.
 *
 * Sections: channels; the detector; commands; settings.
 *
 * Times are 64-bit microseconds throughout, so change and dwell times of
 * any length the settings hold stay exact.
 */
#include "component/hal-ambarella/amba_tampering.h"
#include "component/hal-ambarella/amba_video_setting.h"

#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/events/image_process_center.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <new>

namespace {

// Three spans in microseconds: a full second of records makes one mean, 2.5 seconds of means make
// a first reference, and at least 10 calm seconds must pass before that reference is replaced.
constexpr int64_t second_us = 1000000;
constexpr int64_t learn_us = 2500000;
constexpr int64_t relearn_min_us = 10000000;
constexpr float drift_limit = 0.14999998f;

/* ---- channels ---- */

struct tamper_channel {
	// A deviation must outlast this time to count. While it is 0, the first deviating one-second
	// mean already reports.
	int64_t change_us = 0;
	float tolerance = 0.8f;
	int64_t deviation_start = 0;
	int64_t reference = 0;
	bool reference_valid = false;
	int64_t learn_sum = 0;
	int32_t learn_count = 0;
	int64_t learn_start = 0; /* 0: not learning */
	int64_t second_sum = 0;
	int32_t second_count = 0;
	int64_t second_start = 0;
	int64_t previous_mean = 0;

	// Forgets the scene but keeps change_us and tolerance, which are settings. deviation_start and
	// previous_mean may stay stale here, because learning rewrites both before the comparison in
	// update reads them.
	void reset(int64_t now)
	{
		reference_valid = false;
		reference = 0;
		second_count = 0;
		second_sum = 0;
		second_start = now;
		learn_sum = 0;
		learn_count = 0;
		learn_start = 0;
	}

	void restart_learning(int64_t m, int64_t now)
	{
		learn_sum = m;
		learn_count = 1;
		learn_start = now;
	}

	/* 1 when a deviation outlasted the change time. */
	int32_t update(int64_t x, int64_t now)
	{
		// Records are summed until a full second has passed, and only their mean goes on to
		// learning or comparison. The calls in between return 0.
		second_sum = second_count == 0 ? x : second_sum + x;
		second_count++;
		if (now - second_start <= second_us - 1)
			return 0;
		const int64_t m = second_sum / second_count;
		second_count = 0;
		second_start = now;
		if (!reference_valid) {
			// The first mean only starts the clock and is itself dropped. With means at 1, 2, 3
			// and 4 s, learning starts at 1 s and ends at 4 s, and the reference is the average of
			// the last three.
			if (learn_start == 0) {
				learn_sum = 0;
				learn_count = 0;
				learn_start = now;
			} else {
				learn_sum += m;
				learn_count++;
				if (now - learn_start > learn_us - 1) {
					reference = learn_sum / learn_count;
					reference_valid = true;
					deviation_start = now;
					learn_start = now;
					learn_sum = 0;
					learn_count = 0;
				}
			}
			previous_mean = m;
			return 0;
		}
		/* A reference of 0 would divide by zero: the ratio is then taken
		 * as 0 (a deviation of 1) unless the mean is 0 too. */
		const float ratio = reference != 0 ? static_cast<float>(m) / static_cast<float>(reference)
						   : (m == 0 ? 1.0f : 0.0f);
		const float d = std::fabs(ratio - 1.0f);
		int32_t result = 0;
		// With tolerance 0.8 a deviation up to about 0.2 is steady: against a reference of 1000 a
		// mean of 900 passes, while 700 deviates.
		const bool steady = 1.0f - tolerance >= d;
		if (steady) {
			deviation_start = now;
		} else if (now - deviation_start > change_us) {
			result = 1;
			deviation_start = now;
			reference = m;
		}
		const float drift_ratio = m != 0 ? static_cast<float>(previous_mean) / static_cast<float>(m)
						 : (previous_mean == 0 ? 1.0f : 2.0f);
		const float e = std::fabs(drift_ratio - 1.0f);
		if (steady && e < drift_limit) {
			learn_sum += m;
			learn_count++;
			// A calm scene moves its own reference: after 10 s, or the change time if that is
			// longer, the average of the steady means replaces it, so slow light changes do not
			// build up to an alarm. A jump of about 15 percent between two means starts the
			// average over.
			if (now - learn_start > std::max(change_us, relearn_min_us)) {
				reference = learn_sum / learn_count;
				restart_learning(m, now);
			}
		} else {
			restart_learning(m, now);
		}
		previous_mean = m;
		return result;
	}
};

/* ---- the detector ---- */

struct tamper_detector {
	int32_t enabled = 0;
	int32_t running = 0;
	int64_t dwell_s = 0;
	int32_t sensitivity = 100;
	int32_t state = 0;
	int64_t hold_until = 0;
	tamper_channel bright, dark;
	bool learned = false; /* logged once per reset */

	// The settings and both switches survive; the scene, the state and a running dwell time are
	// dropped.
	void reset(int64_t now)
	{
		bright.reset(now);
		dark.reset(now);
		state = 0;
		hold_until = now;
		learned = false;
	}
};

// Created by amba_tampering_init and deleted by the close command. The atomic covers only the
// pointer, not the fields behind it.
std::atomic<tamper_detector *> g_detector{nullptr};
std::mutex g_client_mutex;
nvram_client *g_client = nullptr;

void report(int32_t status)
{
	TriggerH(TAMPER_TRIGGER_TYPE, 0, TRIGGER_KIND_ONOFF, status, 0, 0, nullptr, 0, 0, 0);
}

/* ---- settings ---- */

int32_t post(int32_t key, int32_t value)
{
	// The record sits on this stack and only its address is posted, so the call has to last until
	// the job has read it. Trigger off follows whatever the result, so posting a command also ends
	// a reported alarm.
	tamper_command cmd{.key = key, .value = value};
	const int32_t r = imgp_post_analysis_command(IMGP_ANALYSIS_AE_MONITOR, 4, 1,
						     static_cast<int64_t>(reinterpret_cast<intptr_t>(&cmd)), 1);
	report(0);
	return r;
}

int32_t read_key(nvram_client *c, const char *key)
{
	return c ? nvramc_get_int_by_key(c, key) : -1;
}

} // namespace

/* ================================ entry points ================================ */

int32_t tamper_detector_update_at(int64_t bright, int64_t dark, int64_t now)
{
	tamper_detector *t = g_detector.load();
	if (!t || !t->enabled || !t->running)
		return -1;
	// During the dwell time records are dropped. The first one after it finds no reference, so
	// both channels return 0, the state falls from 1 to 0 and the trigger is reported off.
	if (now < t->hold_until)
		return 0;
	const int32_t b = t->bright.update(bright, now);
	const int32_t d = t->dark.update(dark, now);
	const int32_t r = b | d;
	if (!t->learned && t->bright.reference_valid && t->dark.reference_valid) {
		t->learned = true;
		CAMD_LOG(CLOG_INFO, "Tampering: scene learned");
	}
	if (r != t->state) {
		// The log comes before the reset, which wipes the references it prints; the state is
		// stored after the reset, which sets it to 0.
		CAMD_LOG(CLOG_INFO, "Tampering: state %d (means %lld %lld, references %lld %lld)", r,
			 static_cast<long long>(t->bright.previous_mean), static_cast<long long>(t->dark.previous_mean),
			 static_cast<long long>(t->bright.reference), static_cast<long long>(t->dark.reference));
		t->reset(now);
		report(r);
		t->state = r;
	}
	t->hold_until = r == 1 ? now + t->dwell_s * second_us : now;
	return r;
}

int32_t tamper_detector_update(int64_t bright, int64_t dark)
{
	return tamper_detector_update_at(bright, dark, plat_mono_us());
}

int32_t tamper_detector_state()
{
	tamper_detector *t = g_detector.load();
	return t ? t->state : -1;
}

int32_t tamper_detector_command(const tamper_command *cmd)
{
	tamper_detector *t = g_detector.load();
	if (!cmd)
		return -1;
	if (!t)
		return cmd->key == TAMPER_KEY_CLOSE ? 0 : -1;
	const int64_t now = plat_mono_us();
	switch (cmd->key) {
	case TAMPER_KEY_ENABLE:
		t->enabled = cmd->value & 1;
		t->reset(now);
		return 0;
	case TAMPER_KEY_RUN:
		t->running = cmd->value & 1;
		t->reset(now);
		return 0;
	case TAMPER_KEY_CHANGE_TIME:
		t->bright.change_us = t->dark.change_us = static_cast<int64_t>(cmd->value) * second_us;
		return 0;
	case TAMPER_KEY_DWELL_TIME:
		t->dwell_s = cmd->value;
		return 0;
	case TAMPER_KEY_SENSITIVITY: {
		const int32_t s = std::clamp(cmd->value, 0, 100);
		t->sensitivity = s;
		// Sensitivity 0 gives a tolerance of 0.4 and allows a deviation of 0.6; 50 gives 0.6 and
		// 0.4; 100 gives 0.8 and 0.2.
		t->bright.tolerance = t->dark.tolerance = static_cast<float>(s) * 0.4f / 100.0f + 0.4f;
		return 0;
	}
	case TAMPER_KEY_RESET:
		t->reset(now);
		return 0;
	case TAMPER_KEY_CLOSE:
		// Unpublished first, so a later load finds no detector instead of a freed one.
		g_detector.store(nullptr);
		delete t;
		return 0;
	default:
		return -1;
	}
}

int32_t amba_tampering_init()
{
	if (!g_detector.load()) {
		tamper_detector *t;
		while (!(t = new (std::nothrow) tamper_detector()))
			usleep(10 * 1000);
		g_detector.store(t);
	}
	emtrigger_register(TAMPER_TRIGGER_TYPE, 0, 0);
	report(0);
	return 0;
}

int32_t amba_tampering_load_setting()
{
	int32_t enable, change, dwell, sensitivity;
	{
		std::lock_guard lk(g_client_mutex);
		if (!g_client)
			g_client = nvramc_open();
		enable = read_key(g_client, "alarm.tampering");
		change = read_key(g_client, "alarm.tampering_dec_time");
		dwell = read_key(g_client, "alarm.tampering_dwell_time");
		sensitivity = read_key(g_client, "alarm.tampering_sensitivity");
	}
	// Only the last result is returned. The reset comes after the new times and sensitivity, and
	// running is switched on last, so detection learns the scene afresh.
	int32_t r = post(TAMPER_KEY_ENABLE, enable);
	r = post(TAMPER_KEY_CHANGE_TIME, change);
	r = post(TAMPER_KEY_DWELL_TIME, dwell);
	r = post(TAMPER_KEY_SENSITIVITY, sensitivity);
	r = post(TAMPER_KEY_RESET, 0);
	if (enable != 0)
		r = post(TAMPER_KEY_RUN, 1);
	return r;
}

int32_t amba_tampering_start()
{
	// Run is posted whatever the setting says; updates still need the enable switch as well.
	amba_tampering_load_setting();
	return post(TAMPER_KEY_RUN, 1);
}

int32_t amba_tampering_stop()
{
	return post(TAMPER_KEY_RUN, 0);
}

int32_t amba_tampering_close()
{
	int32_t r = post(TAMPER_KEY_CLOSE, 0);
	/* Without the AE monitor nobody carries the command: free it here,
	 * no update can run then. */
	if (r < 0 && !imgp_is_analysis_running(IMGP_ANALYSIS_AE_MONITOR)) {
		tamper_command cmd{.key = TAMPER_KEY_CLOSE, .value = 0};
		r = tamper_detector_command(&cmd);
	}
	std::lock_guard lk(g_client_mutex);
	nvramc_close(g_client);
	g_client = nullptr;
	return r;
}

void amba_Tampering_img_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	CAMD_LOG(CLOG_WARN, "[amba_tampering] [%s] [%d], Day night switch callback update_flag=%d", __func__, __LINE__,
		 phase);
	if (phase) {
		amba_tampering_load_setting();
		post(TAMPER_KEY_RUN, 1);
	} else {
		post(TAMPER_KEY_RUN, 0);
	}
}

const aaa_stats_chip_ops amba_aaa_stats_ops = {
	.hdr_mode = avsetting_get_hdr_mode,
	.tamper_update = tamper_detector_update,
	.tamper_command = tamper_detector_command,
};
