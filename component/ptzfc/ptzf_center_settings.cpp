/*
 * ptzf_center_settings.cpp - focus, lens and head settings; flip, mirror and
 * electronic stabilisation.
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

/* ======================= focus, lens and head settings ======================= */

std::atomic<int32_t> ptzfc_lens_init_osd_flag{0};

namespace {

/* One setting job with a fresh number and the value as its record word. */
int32_t post_setting_job(int32_t job, int32_t value)
{
	// Without a centre nothing is queued and the caller gets -1. The setters built on this helper
	// share that rule.
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// The value itself travels in the pointer argument, so 5 arrives as the address 5. The job has
	// to turn it back into a number and must not dereference it, and in exchange no record has to
	// outlive the call.
	return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
			  reinterpret_cast<const void *>(static_cast<intptr_t>(value)), 1, 0);
}

// Passes the caller's own address through to the job as the place for the answer. A null address
// is refused before a command number is drawn.
int32_t post_out_job(int32_t job, int32_t *out)
{
	ptzfc_center *c = centre();
	if (!c || !out)
		return -1;
	return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)), out, 1, 0);
}

} // namespace

int32_t ptzfc_set_focus_sensitivity(int32_t value) { return post_setting_job(PTZF_JOB_SET_FOCUS_SENSITIVITY, value); }
int32_t ptzfc_set_focus_mode(int32_t value) { return post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_MODE, value); }
int32_t ptzfc_set_auto_focus_search(int32_t value) { return post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, value); }
int32_t ptzfc_set_focus_near_limit(int32_t value) { return post_setting_job(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, value); }
int32_t ptzfc_set_turbo_speed(int32_t value) { return post_setting_job(PTZF_JOB_SET_TURBO_SPEED, value); }
int32_t ptzfc_set_motor_power_saving(int32_t value) { return post_setting_job(PTZF_JOB_SET_MOTOR_POWER_SAVING, value); }
int32_t ptzfc_set_vertical_limit(int32_t value) { return post_setting_job(PTZF_JOB_SET_VERTICAL_LIMIT, value); }
int32_t ptzfc_set_mount_mode(int32_t value) { return post_setting_job(PTZF_JOB_SET_PTZ_MOUNT_MODE, value); }
int32_t ptzfc_set_gyro_tilt(int32_t value) { return post_setting_job(PTZF_JOB_SET_GYRO_TILT, value); }
int32_t ptzfc_set_gyro_pan(int32_t value) { return post_setting_job(PTZF_JOB_SET_GYRO_PAN, value); }
int32_t ptzfc_set_stabilization_calibration(int32_t value)
{
	return post_setting_job(PTZF_JOB_SET_STABILIZATION_CALIBRATION, value);
}
int32_t ptzfc_set_stabilization_correction(int32_t value)
{
	return post_setting_job(PTZF_JOB_SET_STABILIZATION_CORRECTION, value);
}
// Despite being a read, this passes no output address: it posts the value 0 and returns only what
// posting the job returned.
int32_t ptzfc_get_stabilization_calibration() { return post_setting_job(PTZF_JOB_GET_STABILIZATION_CALIBRATION, 0); }
int32_t ptzfc_read_pitch_angle(int32_t *out) { return post_out_job(PTZF_JOB_READ_PITCH_ANGLE, out); }
int32_t ptzfc_read_yaw_angle(int32_t *out) { return post_out_job(PTZF_JOB_READ_YAW_ANGLE, out); }

// Three values do not fit in the pointer word, so they go in a record. The same command number is
// given both to the queue call and in the record, so it is drawn once and kept in n.
int32_t ptzfc_set_pt_calibration(int32_t a, int32_t b, int32_t v)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	const uint64_t n = ptzfc_next_cmd_no(c);
	ptzfc_setting_record r = {n, a, b, v};
	return ptzfc_post(1, PTZF_JOB_SET_CALIBRATION, static_cast<int64_t>(n), &r, 1, 0);
}

// Here the number travels inside the record, and the third argument of the post is 0 instead of
// the command number that the simple setters pass there.
int32_t ptzfc_focus_one_push_af(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "global_enable:%d global_focus:%d", c->initialised.load(), 0);
	ptzfc_one_push_record r = {ptzfc_next_cmd_no(c), value};
	return ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &r, 1, 0);
}

// Needs an initialised centre, not just an existing one. The flag and the status text are set
// before the job is posted, so the picture already announces the lens run when the job starts.
int32_t ptzfc_initialize_lens(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	ptzfc_lens_init_osd_flag = 1;
	st_set("preset.name", "Lens Initialize");
	hal_osd_refresh_osd_item(4, 1);
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, PTZF_JOB_INITIALIZE_LENS, 0, &r, 1, 0);
}

int32_t ptzfc_set_preset_position_mode(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// Only 1 is stored as 1; whatever else the caller passes is stored as 0.
	st_set_int("PRESETPOSITION", value == 1 ? 1 : 0);
	st_commit();
	c->preset_position_mode = value;
	return 0;
}

// Translates the setting into the internal modes: 0 becomes 2, 1 becomes 3, 2 becomes 1 and other
// values become 0. The untranslated value is what gets stored, so a stored value can be fed back
// into this function as it is.
int32_t ptzfc_set_pt_move_focus_mode(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	/* Runs on the caller's thread: the module is asked with number 0. */
	auto working_mode = [c](int32_t mode) {
		ptzfc_protocol_handler *h = c->focus_handler;
		// focus_working_mode follows the module: it changes only if the slot exists and the call
		// returns 0. pt_move_focus_mode is set by the caller of the lambda either way.
		if (h && h->ops.set_focus_working_mode && ptzfc_call_slot(h, &ptzfc_protocol_ops::set_focus_working_mode, 0, mode, 1) == 0)
			c->focus_working_mode = mode;
	};
	switch (value) {
	case 0:
		working_mode(2);
		c->pt_move_focus_mode = 2;
		break;
	case 1:
		// Mode 3 is kept on this side alone; no command goes to the focus module for it.
		c->focus_working_mode = 3;
		c->pt_move_focus_mode = 3;
		break;
	case 2:
		working_mode(1);
		c->pt_move_focus_mode = 1;
		break;
	default:
		c->pt_move_focus_mode = 0;
	}
	st_set_int("PTMOVEFOCUSMODE", value);
	st_commit();
	return 0;
}

// Asks the focus module directly on the calling thread, without going through the job queue.
int32_t ptzfc_get_focus_working_mode(uint64_t cmd, int32_t *out)
{
	// Older firmware is not asked at all. The result is then 0 with *out untouched, so a caller
	// should give *out a starting value and not take 0 as proof that it was filled.
	if (visca_fw_version_number < 3230000) {
		PTZF_LOG_AT(CLOG_WARN, "No");
		return 0;
	}
	PTZF_LOG_AT(CLOG_INFO, "Yes");
	ptzfc_center *c = centre();
	ptzfc_protocol_handler *h = c ? c->focus_handler : nullptr;
	if (!h || !h->ops.get_focus_working_mode || !out)
		return -1;
	return ptzfc_call_slot(h, &ptzfc_protocol_ops::get_focus_working_mode, cmd, out) == 0 ? 0 : -1;
}

// Puts the LAST.* focus values back, but only if the three gate settings hold the wanted values.
// On a mismatch the stored value that failed is returned, for example 3 if AUTO_MODE is 3, so the
// result is not a plain success code.
int32_t ptzfc_restore_last_focus_setting()
{
	const std::pair<const char *, int32_t> gates[] = {{"ai.plugin", 1}, {"AUTO_MODE", 50}, {"AUTO_MODE_STATUS", 1}};
	for (const auto &[key, wanted] : gates) {
		const int32_t v = st_int(key);
		if (v != wanted)
			return v;
	}
	const int32_t focus = st_int("LAST.FOCUS"), afsen = st_int("LAST.AFSEN"),
		      search = st_int("LAST.AutoFocusSearch"), near = st_int("LAST.NEARLIMIT"),
		      pt_mode = st_int("LAST.PTMOVEFOCUSMODE");
	PTZF_LOG_AT(CLOG_INFO, "============= Restore last user setting value ================");
	// The results of these four posts are dropped; the function reports only the outcome of the
	// move focus mode below.
	post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_MODE, focus);
	post_setting_job(PTZF_JOB_SET_FOCUS_SENSITIVITY, afsen);
	post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, search);
	// The stored near limit counts one lower than the job's value: a stored 4 is posted as 5.
	post_setting_job(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, near + 1);
	return ptzfc_set_pt_move_focus_mode(pt_mode);
}

/* ============================ flip, mirror and EIS ============================ */

std::atomic<int32_t> ptzfc_vin_mirror_mode{0};

namespace ptzfc_in {

// Replacement for system(); while it is null, shell() uses the C library's call.
std::atomic<ptzfc_system_fn> g_ptzf_system{nullptr};

int32_t shell(const char *command)
{
	PTZF_LOG_AT(CLOG_INFO, "cmd:%s", command);
	// Flushing first keeps text already buffered on stdout ahead of whatever the command prints
	// itself.
	fflush(stdout);
	ptzfc_system_fn f = g_ptzf_system.load();
	return f ? f(command) : system(command);
}

/* The stream flips of the encoder, four streams in their buffer order. */
void encoder_hflip(int32_t on)
{
	static const char *const streams[4] = {"-A -b0", "-B -b3", "-C -b2", "-D -b1"};
	for (const char *s : streams) {
		char line[96];
		snprintf(line, sizeof line, "/usr/local/bin/test_encode %s --hflip %d", s, on ? 1 : 0);
		shell(line);
	}
}

/* Every handler offering set_image_flip; false at the first refusal. */
bool handlers_image_flip(ptzfc_center *c, uint64_t cmd, int32_t on)
{
	return every_first_failure(c, &ptzfc_protocol_ops::set_image_flip, cmd, on) == 0;
}

/* Stream 0's positions through the position job (10 tries) and the masks
 * drawn for them; the cached ones stay when the read fails. The read runs
 * on the job thread, which owns the stream records. A failed read leaves
 * the masks undrawn: a plain position job, retried until the head answers,
 * draws them then. */
void read_stream0_position(ptzfc_center *c)
{
	// The record lives on this stack and is read right after the call, so the code relies on the
	// job having run to its end when jobq_add_job returns 0.
	ptzfc_position pos;
	pos.cmd_no = ptzfc_next_cmd_no(c);
	pos.retries = 10;
	if (jobq_add_job(c->main_queue, 1, PTZF_JOB_GET_PTZF_POS, 0,
			 static_cast<int64_t>(reinterpret_cast<intptr_t>(&pos)), 1, 0) == 0)
		ptzf_privacy_update_by_position(pos.pan, pos.tilt, pos.zoom);
	else
		jobq_add_delay_job(c->main_queue, 100, 1, PTZF_JOB_GET_PTZF_POS, 0, 0, 0);
}

// Fills the mask slots from the settings, whose keys count from 1: slot 0 reads MaskSet_01 and
// PTZF_MaskPos_01. Both mask_max and the room in the array bound the loop. The height is kept one
// less than stored, so 101 becomes 100.
void load_privacy_masks(ptzfc_center *c)
{
	char key[32];
	for (int32_t i = 0; i < c->mask_max && i < PTZF_MASK_ROOM; i++) {
		ptzfc_privacy_mask &m = c->masks[i];
		auto get = [&](const char *fmt) {
			snprintf(key, sizeof key, fmt, i + 1);
			return st_int(key);
		};
		m.set = get("MaskSet_%02d");
		m.enable = get("MaskEnable_%02d");
		m.width = get("MaskHsize_%02d");
		m.height = get("MaskVsize_%02d") - 1;
		snprintf(key, sizeof key, "PTZF_MaskPos_%02d", i + 1);
		const std::string pos = st_get(key).value_or("").substr(0, 24);
		int32_t *const out[3] = {&m.pan, &m.tilt, &m.zoom};
		const char *p = pos.c_str();
		bool ok = true;
		// The place must be exactly three numbers parted by commas, such as "1200,-300,5". With
		// "1200,300" the second number ends at the end of the text instead of a comma, so tilt
		// becomes PTZF_EMPTY, the loop stops with zoom as it was, and the mask is switched off.
		for (int32_t k = 0; k < 3 && ok; k++) {
			char *end = nullptr;
			errno = 0;
			const long v = strtol(p, &end, 10);
			// errno catches numbers too big for long, while the range test catches those that fit
			// a 64-bit long but not the 32-bit field.
			ok = end != p && errno == 0 && v >= INT32_MIN && v <= INT32_MAX && (*end == (k < 2 ? ',' : '\0'));
			*out[k] = ok ? static_cast<int32_t>(v) : PTZF_EMPTY;
			// After a failure or the third number this may point past the terminator, which does
			// no harm because the loop ends before p is read again.
			p = end + 1;
		}
		if (!ok)
			m.set = 0; /* a mask without a readable place is not drawn */
		plat_sleep_us(30);
	}
}

// Places the masks from the cached position of stream 0 without asking the head, so it is useful
// mainly after a read has refreshed that cache.
void reapply_masks(ptzfc_center *c)
{
	ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
}

// Unpacks the shared setting record for the four flip jobs. The stream is used as an array index
// without a check, so it has to be valid on entry, and a job number not named here is run as a
// flip mode change.
int32_t flip_job(ptzfc_center *c, int32_t job, int32_t stream, const ptzfc_setting_record *r)
{
	ptzfc_stream_state *s = &c->stream[stream];
	switch (job) {
	case PTZF_JOB_SET_MECHANICAL_FLIP_INFO:
		return ptzfc_job_set_mechanical_flip_info(r->cmd_no, r->value, r->value2, r->value3);
	case PTZF_JOB_PAN_MECHANICAL_FLIP:
		return ptzfc_job_pan_mechanical_flip(s, r->cmd_no, r->value);
	case PTZF_JOB_SET_DIGITAL_FLIP_STATUS:
		// A digital flip asked for as a job of its own is saved, whereas the one made by a flip
		// mode change passes 0 and is not.
		return ptzfc_job_set_digital_flip_status(s, r->cmd_no, r->value, 1);
	default:
		return ptzfc_job_set_flip_mode(s, r->cmd_no, r->value);
	}
}

const char *tv_out_command()
{
	return st_int("sensor0.ntsc") != 0 ? "/usr/local/bin/test_vout --cvbs 480i --vf n"
					   : "/usr/local/bin/test_vout --cvbs 576i --vf n";
}

} // namespace ptzfc_in

// Passing null brings back the ordinary system() call.
void ptzfc_set_system_function(ptzfc_system_fn fn) { g_ptzf_system = fn; }

// Sends angle, down limit and mode in that order, so a head has its limits before the mode that
// uses them. Handlers are looked up separately for each operation, so on one interface the three
// may go to different handlers. An interface with no handler for an operation is passed over, and
// if none offers anything the result is 0.
int32_t ptzfc_job_set_mechanical_flip_info(uint64_t cmd, int32_t mode, int32_t angle, int32_t down_limit)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	int32_t last = 0;
	/* Per operation, the first handler of each interface that offers it. */
	auto each_interface = [&](auto offered, auto call) {
		for (ptzfc_interface *itf : c->interfaces) {
			std::vector<ptzfc_protocol_handler *> handlers;
			{
				// The list is copied under the lock and the handlers are called after it is
				// released, so a slow module does not hold up others who need the interface.
				std::lock_guard l(itf->lock);
				handlers = itf->handlers;
			}
			for (ptzfc_protocol_handler *h : handlers)
				if (offered(h)) {
					// Each call overwrites the result, so the return value below reflects the most
					// recent call.
					last = call(h);
					break;
				}
		}
	};
	// The angle comes in hundredths and the handler takes whole units: 9000 is sent as 90.
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_flip_angle != nullptr; },
		       [&](ptzfc_protocol_handler *h) { return ptzfc_call_slot(h, &ptzfc_protocol_ops::set_flip_angle, cmd, angle / 100); });
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_flip_down_limit != nullptr; },
		       [&](ptzfc_protocol_handler *h) { return ptzfc_call_slot(h, &ptzfc_protocol_ops::set_flip_down_limit, cmd, down_limit); });
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_mechanical_flip_mode != nullptr; },
		       [&](ptzfc_protocol_handler *h) {
			       int32_t r = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_mechanical_flip_mode, cmd, mode);
			       PTZF_LOG_AT(CLOG_INFO, "PTZFC: Set ME flip mode, mode:%d, result:%d", mode, r);
			       return r;
		       });
	return last == 0 ? 0 : -1;
}

// Turns the pan by way of every handler that offers it, after stopping a pan still under way. The
// cached stream record gets the command number so that the movement can be recognised later.
int32_t ptzfc_job_pan_mechanical_flip(ptzfc_stream_state *s, uint64_t cmd, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	uint32_t last = 0;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (!h->ops.pan_mechanical_flip)
			return;
		ptzfc_moving_status q{};
		q.cmd_no = cmd;
		// Only the first axis is asked for, with a fresh reading, because a stale one could hide a
		// movement that must be stopped before the flip.
		q.ask[0] = 1;
		q.axis[0].refresh = 1;
		ptzfc_job_get_moving_status(s->stream_id, &q);
		if (q.axis[0].mode != 0)
			ptzfc_pure_stop_moving(s->stream_id, cmd, 1, 0, 0, 0, 1);
		{
			std::lock_guard l(c->lock);
			// Noted before the command goes out, so a report that comes back at once already finds
			// the number in place.
			s->pan_moving_cmd_no = cmd;
		}
		last = static_cast<uint32_t>(ptzfc_call_slot(h, &ptzfc_protocol_ops::pan_mechanical_flip, cmd, value));
	});
	PTZF_LOG_AT(CLOG_INFO, "after flip, osd status...");
	// With preset_shown at 0 a stream in manual mode gets an empty status text, as the head no
	// longer looks at the preset it was showing.
	c->preset_shown = 0;
	ptzfc_update_ptzf_osd();
	// The comparison is unsigned, so 0 and 1 count as success, while -1 turns into 4294967295 and
	// is reported as a failure.
	return last > 1 ? -1 : 0;
}

// The handlers go first: if one refuses, neither the encoder streams nor the remembered state are
// changed.
int32_t ptzfc_set_image_flip(ptzfc_stream_state *s, uint64_t cmd, int32_t on)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->image_flip_supported)
		return -1;
	if (!handlers_image_flip(c, cmd, on))
		return -1;
	encoder_hflip(on);
	s->image_flip = on;
	return 0;
}

// Asks the handlers first, then switches the sensor and the TV output by shell commands, then
// records the state. If a handler refuses, the sensor and the recorded state stay as they were.
int32_t ptzfc_job_set_digital_flip_status(ptzfc_stream_state *s, uint64_t cmd, int32_t on, int32_t save)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	if (every_first_failure(c, &ptzfc_protocol_ops::set_digital_flip, cmd, on) != 0)
		return -1;
	const bool z = c->molvex_25x != 0, sm = model_vin_mirrored(), two = two_mount();
	std::vector<const char *> lines;
	int32_t mirror;
	const char *vin0 = "/usr/local/bin/test_vin -m 0", *vin3 = "/usr/local/bin/test_vin -m 3",
		   *settvout = "/etc/init.d/settvout &";
	// The first matching case wins. With the flip off, a two_mount() unit goes purely by its
	// mount: mount_mode 0 gives "-m 3" and other mounts "-m 0", with no TV output command. With
	// the flip on, such a unit falls through to the last two cases like the rest.
	if (!on && two) {
		lines = {c->mount_mode == 0 ? vin3 : vin0};
		mirror = c->mount_mode == 0 ? 3 : 0;
	} else if (!on && z && st_int("WEB_LOGO") != 74 && !sm) {
		lines = {vin3, tv_out_command(), settvout};
		mirror = 3;
	} else if (!on && z) {
		lines = {vin0, settvout};
		mirror = 3;
	} else if (!on) {
		lines = {vin0, settvout};
		mirror = 0;
	} else if (z) {
		lines = {sm ? vin3 : vin0, tv_out_command(), settvout};
		mirror = 0;
	} else {
		lines = {vin3, settvout};
		mirror = 3;
	}
	// The commands run in list order, the sensor before the TV output, and their exit codes are
	// not looked at. The settvout script ends in "&", so it may still be running when the loop is
	// done.
	for (const char *l : lines)
		shell(l);
	ptzfc_vin_mirror_mode = mirror;
	/* The state first: the position read below follows the tilt with this
	 * very job and must find the flip already done. */
	s->digital_flip = on;
	// Callers that switch the flip as a side effect pass save 0, which leaves the user's stored
	// CAMERA_FLIP alone.
	if (save) {
		s->saved_digital_flip = on;
		st_set_int("CAMERA_FLIP", on);
	}
	if (two) {
		ptzf_privacy_set_mask_color(c->mask_color_current);
		ptzf_privacy_forget_position();
		read_stream0_position(c);
		PTZF_LOG_AT(CLOG_INFO, "complementlly draw_privacy mask");
		reapply_masks(c);
	}
	return 0;
}

// Sets up the mechanical flip, then brings the digital flip into line with it. Mode 1 lets the
// current tilt decide the digital flip; the other modes switch both image flips off and wait for
// the head.
int32_t ptzfc_job_set_flip_mode(ptzfc_stream_state *s, uint64_t cmd, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "set flip mode:%d", mode);
	const bool known = mode >= 0 && mode <= 3;
	// Mode 1 may tilt up to tilt_max and modes 0, 2 and 3 up to 9000. An unknown mode such as 7 is
	// sent to the head as mode 0 with angle 0.
	const int32_t angle = !known ? 0 : mode == 1 ? c->tilt_max : 9000;
	if (ptzfc_job_set_mechanical_flip_info(cmd, known ? mode : 0, angle, 0) != 0)
		return -1;
	c->flip_mode = mode;
	if (mode == 1) {
		ptzf_privacy_set_mask_color(c->mask_color_current);
		ptzf_privacy_forget_position();
		/* The read applies the same rule; the body runs here only when it
		 * could not (so the sensor is switched once). */
		read_stream0_position(c);
		const int32_t tilt = c->stream[0].tilt;
		// The picture counts as upside down strictly between 9000 and 27000: a tilt of 9000 gives
		// 0, 9001 gives 1 and 27000 gives 0 again.
		const int32_t on = tilt >= 9001 && tilt <= 26999 ? 1 : 0;
		if (s->digital_flip != on)
			ptzfc_job_set_digital_flip_status(s, cmd, on, 0);
		reapply_masks(c);
	} else {
		// Units without image flip support would only get a refusal, so the call is left out for
		// them.
		if (c->image_flip_supported)
			ptzfc_set_image_flip(s, cmd, 0);
		ptzfc_job_set_digital_flip_status(s, cmd, 0, 0);
		PTZF_LOG_AT(CLOG_INFO, "updata pricacymask");
		/* The head settles before the masks are placed again. */
		plat_sleep_us(3000000);
		read_stream0_position(c);
		reapply_masks(c);
		ptzf_privacy_set_mask_color(c->mask_color_current);
	}
	// Queues eleven further position reads with delays of 1, 101 and so on up to 1001, so the
	// cached position keeps following after this job has returned.
	for (int32_t i = 0; i <= 10; i++)
		jobq_add_delay_job(c->main_queue, 1 + 100 * i, 3, PTZF_JOB_GET_PTZF_POS, s->stream_id, 0, 0);
	return 0;
}

// Only posts the change; the work is done in ptzfc_job_set_flip_mode. The stream number travels as
// the job's own argument, not in the record.
int32_t ptzfc_set_flip_mode(int32_t stream, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "flip_mode:%d", mode);
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), mode, 0, 0};
	return ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, stream, &r, 1, 0);
}

// Waits a full second on the calling thread before it posts the job that switches the digital flip
// off. Since flip_job saves that job's value, CAMERA_FLIP becomes 0 as well.
int32_t ptzfc_reset_digital_flip()
{
	plat_sleep_us(1000000);
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), 0, 1, 0};
	return ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 0, &r, 1, 0);
}

// The stored flip mode is posted first and the digital flip reset follows, so on two-mount units
// the reset has the last word.
void ptzfc_restore_flip()
{
	ptzfc_set_flip_mode(0, ptzfc_get_flip_mode_from_nvram());
	if (st_int("FEATURE_SYS_TWO_MOUNT") == 1)
		ptzfc_reset_digital_flip();
}

// Unlike the flip mode setter, this moves the head directly and is therefore refused until the
// centre is initialised.
int32_t ptzfc_set_pan_mechanical_flip(int32_t stream, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, PTZF_JOB_PAN_MECHANICAL_FLIP, stream, &r, 1, 0);
}

// Returns the flip setting alone; the angle and the down limit are read just for the log line.
int32_t ptzfc_get_flip_mode_from_nvram()
{
	const int32_t angle = st_int("ptz_VOperateAngle"), flip = st_int("ptz_VFlipFunc"),
		      down = st_int("ptz_VDownLimitFlip");
	PTZF_LOG_AT(CLOG_INFO, "voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", angle, flip, down);
	return flip;
}

// Brings the stabilisation into line with the settings. It is available only if factory.ptz.eis is
// 1 and HDR is off; otherwise a leftover EIS of 1 is set back to 0 and the function returns 0
// without starting anything.
int32_t ptzfc_execute_eis()
{
	int32_t vin_w = 0, vin_h = 0, w = 0, h = 0;
	const bool sizes = ptzf_privacy_main_buffer_size(&vin_w, &vin_h, &w, &h) == 0;
	if (st_int("factory.ptz.eis") != 1 || st_int("sensor0.hdr") != 0) {
		if (st_int("EIS") == 1)
			st_set_int("EIS", 0);
		return 0;
	}
	// Switched off by the user: the flag file gets 0, and no warp process is started.
	if (st_int("EIS") != 1)
		return shell("echo 0 > /tmp/eis_on_off");
	/* Without the buffer's size there is nothing sensible to warp. */
	if (!sizes || w <= 0 || h <= 0) {
		PTZF_LOG_AT(CLOG_WARN, "main buffer size unknown, eis not started");
		return -1;
	}
	char cmd[128];
	// The last two sizes go into the command, so a 1920 by 1080 buffer gives "-e 1920x1080".
	snprintf(cmd, sizeof cmd, "/usr/local/bin/test_eis_warp -c 300 -F 5200 -t 0.00001 -e %dx%d &", w, h);
	PTZF_LOG_AT(CLOG_INFO, "eis_cmd:%s", cmd);
	// The flag file is written before the warp tool starts, with 300 ms in between. The tool runs
	// in the background, so the value returned tells whether the shell could launch it, not how it
	// fared.
	shell("echo 1 > /tmp/eis_on_off");
	plat_sleep_us(300000);
	PTZF_LOG_AT(CLOG_INFO, "get cgi eis=1, cmd:%s", cmd);
	return shell(cmd);
}

