/*
 * ptzf_center_presets.cpp - positions read from the modules, presets, tours,
 * autoscans, home and self-return settings.
 */
#include "component/ptzfc/ptzf_center_internal.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_return_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_schedule_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "platform/platform.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace ptzfc_in;

/* ========================== positions and presets ========================== */

namespace {

/* One driver query, tried up to `retries` times 12 ms apart; the last result. */
template <typename Query> int32_t query_with_retries(int32_t retries, Query query)
{
	// The result when `retries` is below 1 and no query runs at all.
	int32_t r = -1;
	for (int32_t i = 0; i < retries; i++) {
		r = query();
		if (r == 0)
			break;
		// Pauses only between attempts: five failed tries wait four times, 48 ms in all.
		if (i + 1 < retries)
			plat_sleep_us(12000);
	}
	return r;
}

void position_failed(const char *func)
{
	printf("[%s %d] ret -1\n", func, __LINE__);
}

/* The ratio x 100 the head and the IR LEDs follow, from the zoom position. */
int32_t zoom_ratio_x100(int32_t zoom)
{
	// Without a module default, or with another module, the 30x conversion is used.
	auto module = model_default("PTZF_ZOOM_MODULE");
	const bool m25 = module && module->find("Tavik_Molvex_25X") != std::string::npos;
	return m25 ? tavikpt_zoom_pos_to_ratio_25x(zoom) : tavikpt_zoom_pos_to_ratio_30x(zoom);
}

void follow_zoom_ratio(ptzfc_center *c, const ptzfc_stream_state &s)
{
	// Passed on in hundredths; the global keeps whole steps, so a ratio of 250 is stored there as
	// 2.
	const int32_t ratio = zoom_ratio_x100(s.zoom);
	every_first_failure(c, &ptzfc_protocol_ops::set_lens_zoom_ratio_info, 0, ratio);
	g_zoom_magnification = ratio / 100;
	irled_follow_zoom(c);
}

/* The flips that follow the tilt: the picture flips past the vertical in
 * flip mode 1, the head turns over at the bottom in modes 2 and 3. */
void follow_tilt(ptzfc_center *c, ptzfc_stream_state &s, uint64_t cmd)
{
	// Without a pan-tilt head there is no tilt to follow.
	if (!c->pan_tilt_present)
		return;
	// These two fields belong to the mechanical flip of modes 2 and 3; clearing them keeps a
	// leftover hold from blocking moves after a change of mode.
	if (c->flip_mode == 0 || c->flip_mode == 1) {
		s.mechanical_flip_done = 0;
		s.flip_hold = 0;
	}
	if (c->flip_mode == 1) {
		/* One rule with the flip-mode job: past the vertical only (a read
		 * at exactly 90 degrees must not undo what that job set). */
		const int32_t f = s.tilt >= 9001 && s.tilt <= 26999 ? 1 : 0;
		if (s.digital_flip != f)
			ptzfc_job_set_digital_flip_status(&s, cmd, f, 0);
		// The picture state is written last, after the handlers and the encoder have been told. If
		// a handler refuses, the state stays different and the next position read tries again.
		if (s.image_flip != f && c->image_flip_supported) {
			if (!handlers_image_flip(c, cmd, f))
				return;
			encoder_hflip(f);
			s.image_flip = f;
		}
	} else if ((c->flip_mode == 2 || c->flip_mode == 3) && s.state_machine == 0) {
		// Coming back to 8995 or less arms the flip again. Until then mechanical_flip_done keeps
		// repeated reads near the bottom from turning the head over each time.
		if (s.tilt <= 8995) {
			s.mechanical_flip_done = 0;
		} else if (!s.mechanical_flip_done && st_int("ptz_VDownLimitFlip") == 1) {
			ptzfc_job_pan_mechanical_flip(&s, cmd, 1);
			s.mechanical_flip_done = 1;
			// From here flip_allows refuses pan and tilt in flip mode 2, until a stop of the tilt
			// or another kind of move clears the hold.
			s.flip_hold = 1;
		}
	}
}

// An empty slot is recognised by its values: a pan or tilt below the head's minimum cannot be a
// stored position.
bool preset_set(const ptzfc_center *c, const ptzfc_preset &p)
{
	return p.pan >= c->pan_min && p.tilt >= c->tilt_min;
}

} // namespace

// Reads positions into the caller's record and the cached state. `job` picks the axes: 10 all, 11
// pan, 12 tilt, 14 zoom, 15 focus. A module that owns several axes is asked first, then the
// single-axis handlers. A null `position` uses a local record, which refreshes only the cache.
int32_t ptzfc_job_get_ptzf_pos(int32_t job, int32_t stream, void *position)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	ptzfc_position local;
	ptzfc_position &r = position ? *static_cast<ptzfc_position *>(position) : local;
	ptzfc_stream_state &s = c->stream[stream];
	st_int("ptz_VDownLimitFlip");
	// With 0 the retry helper would make no query and report failure.
	if (r.retries < 1)
		r.retries = 1;
	bool tilt_updated = false;

	auto zf_refreshed = [&] { c->zf_refresh_until_us = common_get_monotonic_us() + 1000000; };
	// One module knows all four positions: it is asked whatever the job, and the single handlers
	// are left out.
	if (ptzfc_protocol_handler *h = c->owner_ptzf_position) {
		if (query_with_retries(r.retries, [&] { return ptzfc_call_slot(h, &ptzfc_protocol_ops::get_ptzf_position, r.cmd_no, stream, &r); }) != 0) {
			position_failed(__func__);
			return -1;
		}
		s.pan = r.pan, s.tilt = r.tilt, s.zoom = r.zoom, s.zoom_magnification = r.zoom_magnification;
		c->focus_position = r.focus;
		zf_refreshed();
		tilt_updated = true;
	} else {
		// Stays negative if no handler matches the job, so asking for an axis nobody serves is
		// reported as a failure.
		int32_t last = -3;
		const bool pt_job = job == 10 || job == 11 || job == 12;
		if (ptzfc_protocol_handler *h = c->owner_pan_tilt_position; pt_job && h) {
			if (query_with_retries(r.retries, [&] { return ptzfc_call_slot(h, &ptzfc_protocol_ops::get_pan_tilt_position, r.cmd_no, &r); }) != 0) {
				// A failed read must not leave an old position looking current, so both the record
				// and the cache are marked unset.
				r.pan = r.tilt = s.pan = s.tilt = PTZF_UNSET_POSITION;
				position_failed(__func__);
				return -1;
			}
			s.pan = r.pan, s.tilt = r.tilt;
			tilt_updated = true;
			last = 0;
		}
		const bool zf_job = job == 10 || job == 14 || job == 15;
		if (ptzfc_protocol_handler *h = c->owner_zoom_focus_position; zf_job && h) {
			if (query_with_retries(r.retries, [&] { return ptzfc_call_slot(h, &ptzfc_protocol_ops::get_zoom_focus_position, r.cmd_no, &r); }) != 0) {
				position_failed(__func__);
				return -1;
			}
			s.zoom = r.zoom, s.zoom_magnification = r.zoom_magnification;
			c->focus_position = r.focus;
			zf_refreshed();
			last = 0;
		}
		using axis_op = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, void *);
		const struct {
			ptzfc_protocol_handler *h;
			axis_op op;
			int32_t own_job;
		} axes[] = {{c->pan_handler, &ptzfc_protocol_ops::get_pan_position, 11},
			    {c->tilt_handler, &ptzfc_protocol_ops::get_tilt_position, 12},
			    {c->zoom_handler, &ptzfc_protocol_ops::get_zoom_position, 14},
			    {c->focus_handler, &ptzfc_protocol_ops::get_focus_position, 15}};
		// Also runs after a combined owner has answered; an axis with its own position query then
		// replaces the value from the owner.
		for (size_t i = 0; i < std::size(axes); i++) {
			const auto &a = axes[i];
			if (!a.h || (job != 10 && job != a.own_job))
				continue;
			// A handler without a position query is no failure: the axis simply has nothing to
			// report.
			if (!(a.h->ops.*a.op)) {
				last = 0;
				continue;
			}
			ptzfc_position fresh;
			last = query_with_retries(r.retries, [&] {
				// Each attempt starts from a clean copy of the record, so values half written by a
				// failed attempt do not reach the caller or the cache.
				fresh = r;
				return ptzfc_call_slot(a.h, a.op, r.cmd_no, &fresh);
			});
			if (last != 0)
				continue;
			switch (i) {
			case 0: r.pan = s.pan = fresh.pan, r.pan_status = fresh.pan_status; break;
			case 1: r.tilt = s.tilt = fresh.tilt, r.tilt_status = fresh.tilt_status, tilt_updated = true; break;
			case 2:
				r.zoom = s.zoom = fresh.zoom;
				r.zoom_magnification = s.zoom_magnification = fresh.zoom_magnification;
				r.zoom_status = fresh.zoom_status;
				break;
			default:
				r.focus = c->focus_position = fresh.focus, r.focus_status = fresh.focus_status;
				zf_refreshed();
			}
		}
		if (last != 0) {
			position_failed(__func__);
			return -1;
		}
	}
	follow_zoom_ratio(c, s);
	// The flips are judged only on a tilt read in this call, never on a cached one.
	if (tilt_updated)
		follow_tilt(c, s, r.cmd_no);
	return 0;
}

int32_t ptzfc_get_ptzf_position(int32_t stream, int32_t *pan, int32_t *tilt, int32_t *zoom, int32_t *focus,
				int32_t *ratio, int32_t query)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || stream < 0 || stream > 3 || (!pan && !tilt && !zoom && !focus))
		return -1;
	// With a pan-tilt head the position is kept under stream 0, whichever stream was asked for.
	if (c->pan_tilt_present)
		stream = 0;
	if (query) {
		ptzfc_position r;
		r.cmd_no = ptzfc_next_cmd_no(c);
		r.retries = 5;
		// A bit per wanted axis: pan alone gives 1 and job 11; pan with tilt gives 3, which
		// matches no single job and so becomes job 10, a read of all axes.
		const int32_t given = (pan ? 1 : 0) | (tilt ? 2 : 0) | (zoom ? 4 : 0) | (focus ? 8 : 0);
		const int32_t job = given == 1 ? 11 : given == 2 ? 12 : given == 4 ? 14 : given == 8 ? 15 : 10;
		const int32_t result = ptzfc_post(1, job, stream, &r, 1, 0);
		// A value is handed out only if its own axis reported status 0, so the caller's variable
		// keeps its content for an axis that failed.
		if (pan && r.pan_status == 0)
			*pan = r.pan;
		if (tilt && r.tilt_status == 0)
			*tilt = r.tilt;
		if (r.zoom_status == 0) {
			if (zoom)
				*zoom = r.zoom;
			if (ratio)
				*ratio = r.zoom_magnification;
		}
		if (focus && r.focus_status == 0)
			*focus = r.focus;
		return result;
	}
	// Without `query` the last values read are returned at once, with no traffic to the modules.
	const ptzfc_stream_state &s = c->stream[stream];
	if (pan)
		*pan = s.pan;
	if (tilt)
		*tilt = s.tilt;
	if (zoom)
		*zoom = s.zoom;
	// The cached optical ratio is combined with the digital zoom: 200 with a digital ratio of 1.5
	// gives 300.
	if (ratio)
		*ratio = static_cast<int32_t>(static_cast<float>(s.zoom_magnification) * ptzfc_digital_zoom_ratio);
	if (focus)
		*focus = c->focus_position;
	return 0;
}

// `number` counts from 1, while the index in the record counts from 0; both must describe the same
// preset, as the title's key is built from the index.
int32_t ptzfc_save_preset(int32_t number, const ptzfc_preset *p)
{
	if (!p || number < 1 || number > PTZF_PRESET_MAX)
		return -1;
	char key[32];
	const std::pair<const char *, int32_t> nums[] = {{"PresetX_%03d", p->pan},	 {"PresetY_%03d", p->tilt},
							 {"PresetZoom_%03d", p->zoom},	 {"PresetFocus_%03d", p->focus},
							 {"PresetDwell_%03d", p->dwell}, {"PresetSpeed_%03d", p->speed}};
	for (auto &[fmt, v] : nums) {
		snprintf(key, sizeof key, fmt, number);
		st_set_int(key, v);
	}
	/* The title is bounded by its record, whatever it holds. */
	snprintf(key, sizeof key, "PresetTitle_%03d", std::clamp(p->index, 0, PTZF_PRESET_MAX - 1) + 1);
	// strnlen stops at the end of the field, so a title without a terminator is not read past its
	// record.
	st_set(key, std::string(p->title, strnlen(p->title, sizeof p->title)).c_str());
	// A single commit after all keys, so the preset is written out as one change.
	return st_commit();
}

int32_t ptzfc_job_set_preset_info_by_cur_pos(ptzfc_stream_state *s, ptzfc_preset_request *q)
{
	ptzfc_center *c = centre();
	if (!c || !s || !q || q->index < 0 || q->index >= PTZF_PRESET_MAX)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "[%s][%d] [1]", __func__, __LINE__);
	/* A silent head would hold the main queue for good: give up after 2 s
	 * of failed reads and store nothing. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position r;
	for (;;) {
		// Cleared before each try, so nothing from a failed read ends up in the preset.
		r = {};
		r.cmd_no = q->cmd_no;
		r.preset_job = 1;
		r.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &r) == 0)
			break;
		if (common_get_monotonic_us() >= give_up)
			return -1;
		plat_sleep_us(10000);
	}
	PTZF_LOG_AT(CLOG_INFO, "[%s][%d] [2]", __func__, __LINE__);
	// The request belongs to the caller that posted it, so the position found is handed back there
	// as well.
	q->pan = r.pan, q->tilt = r.tilt, q->zoom = r.zoom, q->focus = r.focus;
	ptzfc_preset &p = c->data[s->stream_id].preset[q->index];
	p.index = q->index;
	p.pan = q->pan, p.tilt = q->tilt, p.zoom = q->zoom, p.focus = q->focus;
	p.dwell = q->dwell, p.speed = q->speed;
	memcpy(p.title, q->title, sizeof p.title);
	// The request's title may fill the whole field; the last byte is forced to end the string.
	p.title[sizeof p.title - 1] = 0;
	PTZF_LOG_AT(CLOG_INFO, "PTZFC: Set #%d preset by cur pos,stream ID:%d , P:%d/%d, T:%d , Z:%d/0x%04X, F:%d/0x%04X, Dwell:%d, speed:%d",
		 q->index + 1, s->stream_id, p.pan, c->pan_min, p.tilt, p.zoom, static_cast<uint32_t>(p.zoom), p.focus,
		 static_cast<uint32_t>(p.focus), p.dwell, p.speed);
	// The store counts presets from 1: index 0 is saved as PresetX_001 and so on.
	ptzfc_save_preset(q->index + 1, &p);
	return 0;
}

int32_t ptzfc_set_preset_by_cur_pos(int32_t stream, int32_t index, int32_t dwell, int32_t speed, const char *title)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < 0 || index > 255 || dwell < 0 || dwell > 255)
		return -1;
	ptzfc_preset_request q{};
	q.cmd_no = ptzfc_next_cmd_no(c);
	q.index = index;
	// 2 is the shortest non-zero dwell: 1 is raised to it, while 0 is kept.
	q.dwell = dwell == 1 ? 2 : dwell;
	// Out-of-range speeds are adjusted and not refused, so a caller can pass 255 to get the head's
	// maximum.
	q.speed = std::clamp(speed, 0, c->max_speed);
	// Cuts the title to 23 characters and a terminator; a null title becomes an empty one.
	snprintf(q.title, 24, "%s", title ? title : "");
	return ptzfc_post(1, PTZF_JOB_SET_PRESET_BY_CUR_POS, stream, &q, 1, 0);
}

int32_t ptzfc_set_home_by_cur_pos(int32_t stream)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || stream < 0 || stream > 3)
		return -1;
	// A home that is already set is reused, so setting it again overwrites the same preset.
	int32_t home = c->home_preset;
	if (home < 0) {
		/* Clients fill presets from the table's start: the home takes the
		 * highest free slot, so it never lands on a client's preset. */
		for (int32_t i = PTZF_PRESET_MAX - 1; i >= 0 && home < 0; i--)
			if (!preset_set(c, c->data[stream].preset[i]))
				home = i;
		// A full table leaves home at -1 and ends here. The home index is recorded before the
		// position itself is stored by the job below.
		if (home < 0 || ptzfc_set_home_position(1, home) != 0)
			return -1;
	}
	char title[28];
	const char *kept = c->data[stream].preset[home].title;
	// A title the user gave to the slot is kept; an empty one becomes, for slot 255, "Home 256".
	if (kept[0])
		snprintf(title, sizeof title, "%.27s", kept);
	else
		snprintf(title, sizeof title, "Home %03d", home + 1);
	return ptzfc_set_preset_by_cur_pos(stream, home, 10, 255, title);
}

int32_t ptzfc_goto_preset_by_index(int32_t stream, int32_t index, int32_t return_to_manual)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < 0 || index > 255)
		return -1;
	// The preset is a position of the lens, so digital zoom is taken back to 1 before the move.
	ptzfc_digital_zoom_ratio = 1.0f;
	ptzfc_idle_flag = 0;
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
	const ptzfc_preset &p = c->data[stream].preset[index];
	PTZF_LOG_AT(CLOG_INFO, "PTZFC: #%d preset info , stream ID:%d, P:%d/%d, T:%d/%d, Z:%d, F:%d", index + 1, stream, p.pan,
		 c->pan_min, p.tilt, c->tilt_min, p.zoom, p.focus);
	// An empty slot holds values below the limits; sending them would aim the head at a position
	// that does not exist.
	if (!preset_set(c, p)) {
		PTZF_LOG_AT(CLOG_INFO, "PTZFC: #%d preset info is not registed yet, stream ID:%d, P:%d/%d, T:%d/%d, Z:%d, F:%d", index + 1,
			 stream, p.pan, c->pan_min, p.tilt, c->tilt_min, p.zoom, p.focus);
		return -1;
	}
	PTZF_LOG_AT(CLOG_INFO, "ptzfc_goto_preset_by_index - iReturn_manual:%d", return_to_manual);
	ptzfc_goto_request g{ptzfc_next_cmd_no(c), index, return_to_manual};
	return ptzfc_post(1, PTZF_JOB_GOTO_PRESET_BY_INDEX, stream, &g, 1, 0);
}

int32_t ptzfc_clear_preset(int32_t stream, int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < -1 || index > 255)
		return -1;
	// The index itself travels in the pointer argument, so the job must read it as a number and
	// not follow it. -1 passes the check above too.
	return ptzfc_post(1, PTZF_JOB_CLEAR_PRESET, stream, reinterpret_cast<const void *>(static_cast<intptr_t>(index)),
			  1, 0);
}

const ptzfc_preset *ptzfc_get_preset_info(int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || index < 0 || index > 255)
		return nullptr;
	// Points into the live table of stream 0 and not to a copy, so later changes to the preset
	// show through it.
	return &c->data[0].preset[index];
}

int32_t ptzfc_get_pan_tilt_minimum(int32_t *pan_min, int32_t *tilt_min)
{
	ptzfc_center *c = centre();
	if (!c || !pan_min || !tilt_min)
		return -1;
	/* Both limits are fixed once the centre is published. */
	*pan_min = c->pan_min;
	*tilt_min = c->tilt_min;
	return 0;
}

int32_t ptzfc_get_pan_tilt_maximum(int32_t *pan_max, int32_t *tilt_max)
{
	ptzfc_center *c = centre();
	if (!c || !pan_max || !tilt_max)
		return -1;
	*pan_max = c->pan_max;
	*tilt_max = c->tilt_max;
	return 0;
}

int32_t ptzfc_get_max_speed()
{
	ptzfc_center *c = centre();
	return c ? c->max_speed : 0;
}

int32_t ptzfc_get_home_position()
{
	ptzfc_center *c = centre();
	return c ? c->home_preset : -1;
}

int32_t ptzfc_is_at_home_position()
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// No home, or one outside the table, is answered with 0; -1 is kept for a missing centre.
	if (c->home_preset < 0 || c->home_preset > 255 || !c->data)
		return 0;
	const ptzfc_preset &h = c->data[0].preset[c->home_preset];
	if (!preset_set(c, h))
		return 0;
	const ptzfc_stream_state &s = c->stream[0];
	const bool ready = c->initialised != 0;
	// Allows 9 units of difference on each axis: with home at 1200, a cached 1209 counts as there
	// and 1210 does not. The 64-bit subtraction cannot overflow even with extreme stored values.
	// Before the centre is initialised the cached positions count as 0.
	auto near = [&](int32_t cached, int32_t home) {
		return std::llabs(static_cast<int64_t>(ready ? cached : 0) - home) <= 9;
	};
	// Focus is left out, so a refocus at the home position does not count as having left it.
	return near(s.pan, h.pan) && near(s.tilt, h.tilt) && near(s.zoom, h.zoom) ? 1 : 0;
}

/* =============== tours, autoscans, home and self-return settings =============== */

namespace {

bool stream_ok(int32_t stream) { return stream >= 0 && stream < PTZF_STREAMS; }

int32_t post_point_job(int32_t job, int32_t stream, ptzfc_setting_record *r)
{
	return ptzfc_post(1, job, stream, r, 1, 0);
}

} // namespace

// Hands out a copy, so the caller can edit it and pass it to ptzfc_set_tour_data.
int32_t ptzfc_get_tour_data(int32_t stream, int32_t tour, ptzfc_tour *out)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !out || !stream_ok(stream) || tour < 0 || tour >= PTZF_TOUR_MAX)
		return -1;
	*out = c->data[stream].tour[tour];
	return 0;
}

int32_t ptzfc_set_tour_data(int32_t stream, int32_t tour, ptzfc_tour *t)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !t || !stream_ok(stream) || tour < 0 || tour >= PTZF_TOUR_MAX || t->dwell < 1 ||
	    t->dwell > 255 || t->speed < 0 || t->speed > c->max_speed)
		return -1;
	char key[40];
	PTZF_LOG_AT(CLOG_INFO, "set nvram tour speed");
	snprintf(key, sizeof key, "TOURSPEED_%d", tour + 1);
	st_set_int(key, t->speed);
	PTZF_LOG_AT(CLOG_INFO, "set nvram tour dwell");
	snprintf(key, sizeof key, "TOURDWELL_%d", tour + 1);
	st_set_int(key, t->dwell);
	if (t->dwell == 1)
		t->dwell = 2;
	// The steps are cleaned in the caller's record too: an index outside the table becomes -1, an
	// empty step. The store keeps them one higher, so index 4 is written as 5 and an empty step as
	// 0.
	for (int32_t i = 0; i < PTZF_TOUR_STEPS; i++) {
		int32_t &v = t->preset[i];
		if (v < 0 || v >= PTZF_PRESET_MAX)
			v = -1;
		snprintf(key, sizeof key, "TOURPATH_%d_Preset_%02d", tour + 1, i + 1);
		st_set_int(key, v + 1);
	}
	c->data[stream].tour[tour] = *t;
	PTZF_LOG_AT(CLOG_INFO, "nvram commit");
	st_commit();
	return 0;
}

int32_t ptzfc_get_autoscan_info(int32_t stream, int32_t path, int32_t *dwell, int32_t *speed, int32_t *start,
				int32_t *end)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !dwell || !speed || !start || !end || !stream_ok(stream) || path < 0 ||
	    path >= PTZF_AUTOSCAN_MAX)
		return -1;
	const ptzfc_autoscan &a = c->data[stream].autoscan[path];
	*dwell = a.dwell;
	*speed = a.speed;
	// Copies the whole arrays, so `start` and `end` must each have room for all values of a point:
	// pan, tilt, zoom and focus.
	memcpy(start, a.start, sizeof a.start);
	memcpy(end, a.end, sizeof a.end);
	return 0;
}

int32_t ptzfc_set_autoscan_info_by_cur_position(int32_t stream, int32_t path, int32_t start)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_AUTOSCAN_MAX)
		return -1;
	// A non-zero `start` registers the start point, 0 the end point. The empty last field is
	// filled in by the job with the position it read.
	ptzfc_autoscan_point_request r{ptzfc_next_cmd_no(c), path, start, {}};
	return ptzfc_post(1, PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION, stream, &r, 1, 0);
}

int32_t ptzfc_set_autoscan_speed_dwell(int32_t stream, int32_t path, int32_t dwell, int32_t speed)
{
	ptzfc_center *c = centre();
	// A speed of 0 is refused, while a dwell of 0 is allowed.
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_AUTOSCAN_MAX || dwell < 0 || dwell > 255 || speed < 1 ||
	    speed > 255)
		return -1;
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), path, dwell, speed};
	return post_point_job(PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL, stream, &r);
}

int32_t ptzfc_set_home_position(int32_t enable, int32_t preset)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		/* A home index outside the preset table would be read as a
		 * preset by the home queries. */
		if (preset < 0 || preset >= PTZF_PRESET_MAX)
			return -1;
		c->home_preset = preset;
		st_set_int("HOME_STATUS", 1);
		st_set_int("HOME_POSITION", preset);
	} else {
		// Only the status is switched off in the store; HOME_POSITION keeps its last value there.
		c->home_preset = -1;
		st_set_int("HOME_STATUS", 0);
	}
	return 0;
}

int32_t ptzfc_set_self_return_wait_time(int32_t enable, int32_t seconds)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		// One second up to one second short of a day.
		if (seconds < 1 || seconds > 86399)
			return -1;
		c->self_return_time = seconds;
		PTZF_LOG_AT(CLOG_INFO, "self return wait time:%d", seconds);
		st_set_int("SELF_RT_STATUS", enable);
		// Stored as minutes and seconds: 3725 becomes 62 and 5.
		st_set_int("SELF_RT", seconds / 60);
		st_set_int("SELF_RT_SEC", seconds % 60);
	} else {
		c->self_return_time = -1;
		st_set_int("SELF_RT_STATUS", 0);
	}
	// Rearms the return of stream 0, so the new time or the switch-off applies now and not after
	// the next move.
	ptzfc_rearm_self_return(&c->stream[0]);
	return 0;
}

int32_t ptzfc_set_self_return_mode(int32_t enable, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		/* Only automodes 0..50 exist. */
		if (mode < 0 || mode > 50)
			return -1;
		c->self_return_mode = mode;
		st_set_int("SELF_RM_STATUS", 1);
		// Stored one higher than used: mode 0 is written as 1.
		st_set_int("SELF_RM", mode + 1);
	} else {
		c->self_return_mode = -1;
		st_set_int("SELF_RM_STATUS", 0);
	}
	ptzfc_rearm_self_return(&c->stream[0]);
	return 0;
}

int32_t ptzfc_get_self_return_wait_time(int32_t *seconds)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !seconds)
		return -1;
	*seconds = c->self_return_time;
	return 0;
}

int32_t ptzfc_set_patrol_status(int32_t stream, int32_t path, int32_t mode, int32_t enable)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_PATROL_MAX)
		return -1;
	// The record takes path, enable, mode, which is not the order of this function's parameters.
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), path, enable, mode};
	return ptzfc_post(1, PTZF_JOB_SET_PATROL_STATUS, stream, &q, 1, 0);
}

int32_t ptzfc_clear_patrol(int32_t stream, int32_t path)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_PATROL_MAX)
		return -1;
	// The path number travels in the pointer argument and is not an address.
	return ptzfc_post(1, PTZF_JOB_CLEAR_PATROL, stream, reinterpret_cast<const void *>(static_cast<intptr_t>(path)), 1,
			  0);
}

int32_t ptzfc_job_set_autoscan_info_by_cur_position(ptzfc_stream_state *s, ptzfc_autoscan_point_request *r)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !s || !r || r->path < 0 || r->path >= PTZF_AUTOSCAN_MAX)
		return -1;
	const int32_t p = r->path, start = r->start;
	/* The head keeps the point too: the first handler of each interface
	 * that can take it gets it. */
	for (ptzfc_interface *itf : c->interfaces) {
		std::vector<ptzfc_protocol_handler *> handlers;
		{
			// The list is copied under the lock and used after it is released, so a slow module
			// call does not hold up other users of the interface.
			std::lock_guard l(itf->lock);
			handlers = itf->handlers;
		}
		for (ptzfc_protocol_handler *h : handlers) {
			if (!h->ops.set_autoscan_point)
				continue;
			// A refusal ends the job before the position is read, so neither the table nor the
			// store changes.
			if (ptzfc_call_slot(h, &ptzfc_protocol_ops::set_autoscan_point, r->cmd_no, p, start) != 0)
				return -1;
			break;
		}
	}
	/* A silent head would hold the main queue for good: give up after 2 s
	 * of failed reads and store nothing. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position pos;
	for (;;) {
		// Each try starts with an empty record; values from a failed read must not become part of
		// the point.
		pos = {};
		pos.cmd_no = r->cmd_no;
		pos.preset_job = 1;
		pos.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &pos) == 0)
			break;
		if (common_get_monotonic_us() >= give_up)
			return -1;
		plat_sleep_us(10000);
	}
	ptzfc_autoscan &a = c->data[s->stream_id].autoscan[p];
	int32_t *point = start ? a.start : a.end;
	point[0] = pos.pan, point[1] = pos.tilt, point[2] = pos.zoom, point[3] = pos.focus;
	PTZF_LOG_AT(CLOG_INFO, "PTZFC: Register Autoscan_#%d %s_Pos %d/%d, result:%d", p + 1, start ? "start" : "end", pos.pan,
		  pos.tilt, 0);
	// Returned through the request to the caller that posted the job.
	memcpy(r->point, point, sizeof r->point);
	char key[48];
	// Builds the key from the path counted from 1: for path 2 the start pan goes to
	// AUTOSCANPATH_03_Start_PanPos.
	auto write = [&](const char *which, const char *field, int32_t v) {
		snprintf(key, sizeof key, "AUTOSCANPATH_%02d_%s_%s", p + 1, which, field);
		st_set_int(key, v);
	};
	const char *const fields[4] = {"PanPos", "TiltPos", "ZoomPos", "FocusPos"};
	if (start) {
		std::lock_guard l(c->lock);
		// Starts the recording of the scan direction: remark_dispatched now notes the way of the
		// first continuous pan until the end point is set.
		c->autoscan_dir_flag = 1;
		c->autoscan_ref_pan = pos.pan;
	} else {
		std::lock_guard l(c->lock);
		// Without a continuous pan since the start point there is no direction to learn, and the
		// one from before is kept.
		if (c->autoscan_dir != 0) {
			a.start_pan_direction = c->autoscan_dir;
			write("Start", "PanDir", c->autoscan_dir);
		}
		// The recording ends with the end point whether or not a direction was found.
		c->autoscan_dir_flag = 0;
		c->autoscan_dir = 0;
		c->autoscan_ref_pan = -999;
	}
	PTZF_LOG_AT(CLOG_INFO, "nvram set %s pos", start ? "start" : "end");
	for (int32_t i = 0; i < 4; i++)
		write(start ? "Start" : "End", fields[i], point[i]);
	// One commit covers the point's four values and, if it was written, the direction.
	st_commit();
	return 0;
}

