/*
 * ptzf_center_remote.cpp - commands from remote controls and keyboards, and
 * the keyboard port settings.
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

/* ============================ remote control ============================ */

namespace ptzfc_in {

// Returns a reference, so callers can overwrite an axis in place. Indexes 0 to 3 give pan, tilt,
// zoom and focus; any other index also lands on focus, so loops over it must stop at 4.
ptzfc_move_axis &remote_axis(ptzfc_move_request &r, int32_t i)
{
	return i == 0 ? r.pan : i == 1 ? r.tilt : i == 2 ? r.zoom : r.focus;
}

// Takes c->lock itself and drops it before returning, so the result is a snapshot that may be out
// of date by the time the caller uses it.
int32_t first_state(ptzfc_center *c)
{
	std::lock_guard l(c->lock);
	return c->stream[0].state_machine;
}

// Merges the source into the request kept in c->remote_request. An axis whose mode is 0 in the
// source leaves the kept one alone, so a pan command followed by a tilt command posts both. A null
// source posts the kept request again.
void remote_move(ptzfc_center *c, int32_t stream, ptzfc_move_request *source)
{
	// Held until after the post, because the merge, the speed defaults and the post all work on
	// the one shared request; two callers must not interleave there.
	std::lock_guard l(c->remote_mutex);
	ptzfc_move_request &q = c->remote_request;
	if (source)
		for (int32_t i = 0; i < 4; i++)
			if (remote_axis(*source, i).mode != 0)
				remote_axis(q, i) = remote_axis(*source, i);
	bool any = false;
	for (int32_t i = 0; i < 4; i++)
		any = any || remote_axis(q, i).mode != 0;
	if (!any)
		return;
	q.cmd_no = ptzfc_next_cmd_no(c);
	q.digital_flip_check = 1;
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = remote_axis(q, i);
		// A speed whose signed value is negative, such as 0xFFFFFFFF read as -1, means that none
		// was given. Zero counts as a given speed and is kept.
		if (a.mode == 0 || static_cast<int32_t>(a.speed) >= 0)
			continue;
		// Focus has no remembered speed, so index 3 gets -1 instead of reading remote_speed.
		const int32_t fallback = i < 3 ? c->remote_speed[i].load() : -1;
		// With pan in mode 1 and no speed given, a remembered speed of 20 yields 20, while a
		// remembered -1 yields 7, or 255 in any other nonzero mode. The result is written into the
		// kept request, so a later change of remote_speed does not alter this axis until a source
		// sends it again without a speed.
		a.speed = static_cast<uint32_t>(fallback >= 0 ? fallback : a.mode == 1 ? 7 : 255);
	}
	// remote_stop ignores a stop unless this flag is 1.
	c->remote_moving = 1;
	ptzfc_post(1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &q, 0, 0);
}

// Acts only when a remote move is marked as running and a record was passed; otherwise nothing is
// posted and no command number is used up.
void remote_stop(ptzfc_center *c, int32_t stream, ptzfc_stop_request *stop)
{
	PTZF_LOG_AT(CLOG_INFO, "(2)receive remote cb, case STOP PTZF moving");
	if (!stop || c->remote_moving.load() != 1)
		return;
	c->remote_moving = 0;
	// Any state other than manual is ended before the stop job is posted. first_state locks
	// c->lock, so this test must stay outside the locked block below.
	if (first_state(c) != PTZF_STATE_MANUAL)
		ptzfc_set_automode_type(stream, st_int("AUTO_MODE"), 0);
	{
		std::lock_guard l(c->lock);
		const ptzfc_stream_state &s = c->stream[0];
		printf("%s %s %d] (3)cmd_no p:%lu t:%lu z:%lu f:%lu\n", PTZF_SRC, __func__, __LINE__,
		       static_cast<unsigned long>(s.pan_moving_cmd_no), static_cast<unsigned long>(s.tilt_moving_cmd_no),
		       static_cast<unsigned long>(c->zoom_moving_cmd_no), static_cast<unsigned long>(c->focus_moving_cmd_no));
	}
	stop->cmd_no = ptzfc_next_cmd_no(c);
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, stream, stop, 1, 0);
	c->remote_moving = 0;
}

// A negative argument toggles: manual or calibration asks for 1, any other state for 0. Other
// arguments are reduced to 0 or 1, so 5 becomes 1.
void remote_automode(ptzfc_center *c, int32_t stream, int32_t argument, int32_t *reply)
{
	int32_t wanted = argument;
	if (argument < 0) {
		const int32_t state = first_state(c);
		wanted = state == PTZF_STATE_MANUAL || state == PTZF_STATE_CALIBRATION ? 1 : 0;
	}
	ptzfc_set_automode_type(stream, st_int("AUTO_MODE"), wanted != 0 ? 1 : 0);
	if (reply) {
		// The state is read again after the change instead of being derived from the wanted value.
		// The reply buffer must hold three integers.
		const int32_t state = first_state(c);
		reply[0] = state == PTZF_STATE_MANUAL || state == PTZF_STATE_CALIBRATION ? 1 : 0;
		reply[1] = reply[2] = 0;
	}
}

// The default stands for the relative tilt code, so pass only the four position codes.
const char *position_name(int32_t code)
{
	switch (code) {
	case PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION: return "PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION";
	case PTZF_REMOTE_SET_PAN_RELATIVE_POSITION: return "PTZF_REMOTE_SET_PAN_RELATIVE_POSITION";
	case PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION: return "PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION";
	default: return "PTZF_REMOTE_SET_TILT_RELATIVE_POSITION";
	}
}

// Picks the handler operation as a pointer to member, then has it run with the position and speed.
// A code matching none of the first three selects relative tilt. The returned 0 says nothing about
// whether a handler succeeded.
int32_t remote_position_job(ptzfc_center *c, int32_t code, int32_t speed, int32_t position)
{
	using ops = ptzfc_protocol_ops;
	auto slot = code == PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION   ? &ops::set_pan_absolute
		    : code == PTZF_REMOTE_SET_PAN_RELATIVE_POSITION ? &ops::set_pan_relative
		    : code == PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION ? &ops::set_tilt_absolute
								      : &ops::set_tilt_relative;
	every_per_interface(c, slot, 0, 0, position, speed, 1);
	return 0;
}

} // namespace ptzfc_in

// The meaning of argument and record depends on the code: record may be an input structure, a
// buffer for the answer, or an integer carried in the pointer value. Sender and case must
// therefore agree on its type. The return value is 0 even when there is no centre or the code is
// unknown.
int32_t ptzfc_received_remote_control_cmd_callback(int32_t code, int32_t argument, void *record)
{
	ptzfc_center *c = centre();
	if (!c)
		return 0;
	const int32_t stream = c->stream[0].stream_id;
	switch (code) {
	case PTZF_REMOTE_MOVE:
		remote_move(c, stream, static_cast<ptzfc_move_request *>(record));
		break;
	case PTZF_REMOTE_SET_PAN_TILT_SPEED:
		c->remote_speed[0] = argument;
		// Here the pointer value itself is the tilt speed and must not be dereferenced.
		c->remote_speed[1] = static_cast<int32_t>(reinterpret_cast<intptr_t>(record));
		break;
	case PTZF_REMOTE_PAN_FLIP:
		if (c->initialised) {
			ptzfc_setting_record r{ptzfc_next_cmd_no(c), 0, 0, 0};
			ptzfc_post(1, PTZF_JOB_PAN_MECHANICAL_FLIP, 0, &r, 1, 0);
		}
		break;
	case PTZF_REMOTE_SET_AUTOMODE:
		remote_automode(c, stream, argument, static_cast<int32_t *>(record));
		break;
	case PTZF_REMOTE_FOCUS_ONE_PUSH: {
		PTZF_LOG_AT(CLOG_INFO, "global_enable:%d global_focus:%d", c->initialised.load(), c->global_focus);
		ptzfc_one_push_record r{ptzfc_next_cmd_no(c), 0};
		ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &r, 1, 0);
		break;
	}
	case PTZF_REMOTE_STOP:
		remote_stop(c, stream, static_cast<ptzfc_stop_request *>(record));
		break;
	case PTZF_REMOTE_GOTO_PRESET: {
		if (!record)
			break;
		auto *out = static_cast<ptzfc_preset *>(record);
		// The unsigned cast rejects negatives along with large values: -1 becomes 4294967295. Only
		// 0 to 255 may index the preset table; otherwise the caller gets an empty preset carrying
		// just the requested index.
		if (static_cast<uint32_t>(argument) > 255) {
			*out = {};
			out->index = argument;
			break;
		}
		*out = c->data[stream].preset[argument];
		ptzfc_goto_preset_by_index(stream, argument, 1);
		break;
	}
	case PTZF_REMOTE_SET_PRESET: {
		if (!record)
			break;
		auto *r = static_cast<ptzfc_remote_preset_record *>(record);
		if (static_cast<uint32_t>(argument) > 255) {
			r->dwell = r->speed = 0;
			break;
		}
		// The extra zero byte terminates a title that fills its whole field.
		char title[sizeof r->title + 1] = {};
		memcpy(title, r->title, sizeof r->title);
		ptzfc_set_preset_by_cur_pos(stream, argument, r->dwell, r->speed, title);
		// Dwell and speed are read back from the table, so the caller sees what it holds now,
		// which may differ from what was asked for.
		const ptzfc_preset &p = c->data[stream].preset[argument];
		r->dwell = p.dwell;
		r->speed = p.speed;
		break;
	}
	case PTZF_REMOTE_TOGGLE_DAY_NIGHT: {
		/* A swap: DAYORNIGHT is 1 by day, so day goes to night (colour
		 * mode 1, mode 2) and night to day. Keyed the other way round the
		 * keyboard would only ever confirm the state the camera is in. */
		const int32_t curve = st_int("IRCurve");
		if (st_int("DAYORNIGHT") != 0) {
			img_function_set(0, IMG_FUNCTION_COLORMODE, 1, 0, 0);
			ptzfc_set_day_night_mode(2, 0, curve, 0, 1);
		} else {
			img_function_set(0, IMG_FUNCTION_COLORMODE, 0, 0, 0);
			ptzfc_set_day_night_mode(1, 0, curve, 0, 1);
		}
		break;
	}
	case PTZF_REMOTE_SET_DEFAULT_SPEEDS:
		if (record) {
			const auto *v = static_cast<const int32_t *>(record);
			// The record must hold three integers, for pan, tilt and zoom. A negative entry makes
			// remote_move fall back to its fixed default for that axis.
			for (int32_t i = 0; i < 3; i++)
				c->remote_speed[i] = v[i];
		}
		break;
	case PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_PAN_RELATIVE_POSITION:
	case PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_TILT_RELATIVE_POSITION: {
		const bool relative =
			code == PTZF_REMOTE_SET_PAN_RELATIVE_POSITION || code == PTZF_REMOTE_SET_TILT_RELATIVE_POSITION;
		// Relative positions use the low 16 bits as a signed number: 0xFF38 becomes -200. An
		// absolute 0xFF38 stays 65336.
		const int32_t position = relative ? static_cast<int16_t>(argument & 0xFFFF) : argument;
		// The speed travels in the pointer value. The job below packs it into the upper 32 bits,
		// above the code; both go through uint32_t first so that sign extension of one cannot
		// spoil the other.
		const int32_t speed = static_cast<int32_t>(reinterpret_cast<intptr_t>(record));
		PTZF_LOG_AT(CLOG_INFO, "case %s: pos:%ld speed:%ld", position_name(code), static_cast<long>(position),
			  static_cast<long>(speed));
		/* Posted, not called here: the receive thread must not block for
		 * the whole move, nor wait for a reply that it alone would read
		 * when the head shares the keyboards' port. */
		jobq_add_job(c->main_queue, 1, PTZF_JOB_REMOTE_POSITION,
			     static_cast<int64_t>(static_cast<uint32_t>(code)) |
				     (static_cast<int64_t>(static_cast<uint32_t>(speed)) << 32),
			     position, 0, 0);
		break;
	}
	default:
		/* 0, 9, 10, 11 and codes above 17: nothing to do here. */
		break;
	}
	return 0;
}

int32_t ptzfc_set_camera_id(int32_t id)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// The field is a plain integer, so each access that may run concurrently has to go through
	// atomic_ref, as the load in ptzfc_execute_keyboard_command_data does.
	std::atomic_ref<int32_t>(c->camera_address).store(id);
	return 0;
}

int32_t ptzfc_set_rs485_protocol(int32_t protocol)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	std::atomic_ref<int32_t>(c->keyboard_protocol).store(protocol);
	return 0;
}

int32_t ptzfc_set_ext485_baud(int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || index < 0 || index > 2)
		return -1;
	// Reverses the order: index 0 gives code 2, 1 gives 1 and 2 gives 0. Handlers without this
	// operation are skipped, and the function still returns 0.
	const int32_t code = 2 - index;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (h->ops.set_ext485_baud)
			ptzfc_call_slot(h, &ptzfc_protocol_ops::set_ext485_baud, code, code);
	});
	return 0;
}

// Decodes the bytes with a temporary decoder that reports commands to
// ptzfc_received_remote_control_cmd_callback. As the decoder is freed on return, nothing it holds
// carries over to the next call. Without a centre, address 0 is used.
int32_t ptzfc_execute_keyboard_command_data(int32_t kind, const uint8_t *data, int32_t length, int32_t, int32_t)
{
	if (kind != 3 || !data || length == 0)
		return -1;
	ptzfc_center *c = centre();
	tavikztp2_data *d = tavikztp2_create(nullptr, nullptr, ptzfc_received_remote_control_cmd_callback,
					     c ? std::atomic_ref<int32_t>(c->camera_address).load() : 0, -1);
	// Zeroed first, so a parse slot left unfilled is null and leads to -1 below.
	ptzfc_protocol_ops ops{};
	tavikztp2_fill_ops(d, &ops);
	const int32_t r = ops.parse_received_data ? ops.parse_received_data(d, data, length, nullptr) : -1;
	tavikztp2_free(d);
	return r;
}

namespace {

// Shared by the two calls below, which differ only in the job number. Fails with -1 without a pan
// and tilt unit; otherwise the result is that of the post.
int32_t post_pan_tilt_job(int32_t job, int32_t stream, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->pan_tilt_present)
		return -1;
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, job, stream, &r, 1, 0);
}

} // namespace

int32_t ptzfc_initialize_pan_tilt(int32_t stream, int32_t value)
{
	return post_pan_tilt_job(PTZF_JOB_INITIALIZE_PAN_TILT, stream, value);
}

int32_t ptzfc_pan_tilt_correction(int32_t stream, int32_t value)
{
	return post_pan_tilt_job(PTZF_JOB_PAN_TILT_CORRECTION, stream, value);
}

// Returns 0 without a centre too, so callers cannot tell that case from a status of 0.
int32_t ptzfc_get_extio_input_status()
{
	ptzfc_center *c = centre();
	return c ? c->extio_stable.load() : 0;
}

int32_t ptzfc_set_extio_digital_output(int32_t bits)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	// Unlike the other posts here, no record is passed: the command number takes the stream's
	// place and the output bits travel in the pointer value.
	return ptzfc_post(1, PTZF_JOB_SET_DIGIT_OUTPUT_STATUS, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
			  reinterpret_cast<const void *>(static_cast<intptr_t>(bits)), 1, 0);
}

