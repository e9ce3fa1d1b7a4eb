/*
 * hal_dptz.cpp - the digital PTZ front end.
 *
 * Sections: tables; posting; the jobs; the job gate; life; operations.
 */
#include "component/image/hal_dptz.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"
#include "common_functions/attached_table.h"

namespace {

/* ================================ tables ================================ */

/* The chip's back end; a test's replacement goes before it. */
attached_table<hal_dptz_backend> g_backend;
const hal_dptz_backend *g_test_backend = nullptr;
attached_table<hal_dptz_owner_ops> g_owner;
hal_dptz_config g_config{};

int32_t stream_of(int64_t param)
{
	// A C++ remainder takes the sign of its left operand, so the size is added and the remainder
	// taken again to get a valid index. For example, -1 becomes HAL_DPTZ_STREAMS - 1 instead of an
	// index before the array.
	return static_cast<int32_t>(((param % HAL_DPTZ_STREAMS) + HAL_DPTZ_STREAMS) % HAL_DPTZ_STREAMS);
}

int32_t preset_of(int64_t param)
{
	return static_cast<int32_t>(((param % HAL_DPTZ_PRESETS) + HAL_DPTZ_PRESETS) % HAL_DPTZ_PRESETS);
}

/* ================================ posting ================================ */

/* Posts without waiting, retrying every 10 ms until the job is queued. */
int32_t post_retrying(hal_dptz_prop *p, int32_t type, int64_t p1, int64_t p2, bool unique, const char *what)
{
	for (int tries = 0;; ++tries) {
		if (jobq_add_job(p->queue, 1, type, p1, p2, 0, unique ? 1 : 0) == 0)
			return 0;
		// Logged on the first refusal only, so a long wait does not repeat the message every 10
		// ms.
		if (tries == 0)
			CAMD_LOG(CLOG_ERROR, "%s, add job failed", what);
		// tries counts from 0, so a unique post gives up at its 101st attempt, after about one
		// second of sleeping. A post that is not unique keeps its caller here until the queue
		// takes the job.
		if (unique && tries >= 100)
			return -1; /* an equal job stays pending: this one is not needed */
		usleep(10 * 1000);
	}
}

int32_t post_waiting(hal_dptz_prop *p, int32_t type, int64_t p1, int64_t p2)
{
	if (!p)
		return -1;
	// The last two arguments ask the queue to wait for the job and to treat it as unique; callers
	// such as hal_dptz_get_status rely on getting the handler's answer back this way.
	return jobq_add_job(p->queue, 1, type, p1, p2, 1, 1);
}

/* ================================ the jobs ================================ */

int32_t save_preset(hal_dptz_prop *p, int32_t stream, int32_t preset, const char *job)
{
	// A missing callback is treated like a failing one: r is -1 and the same error is logged.
	int32_t r = p->config.save_preset_data ? p->config.save_preset_data(p, stream, preset) : -1;
	if (!p->config.save_preset_data || r != 0) {
		CAMD_LOG(CLOG_ERROR, "%s failed, stream_id: %d, preset_id: %d p_prop->save_preset_data is NULL or return %d!",
			 job, stream, preset, r);
		return -1;
	}
	return 0;
}

int32_t delete_preset(hal_dptz_prop *p, int32_t stream, int32_t preset)
{
	hal_dptz_preset &ps = p->presets[stream][preset];
	// The record is cleared before saving because the callback is handed no values, just the
	// record and the two indices. The zero dwell is also what makes patrol_step pass over this
	// preset.
	ps.dwell = ps.x = ps.y = ps.width = ps.height = 0;
	return save_preset(p, stream, preset, "hal_dptz_job_preset_del");
}

int32_t delete_stream_presets(hal_dptz_prop *p, int32_t stream)
{
	int32_t r = 0;
	for (int32_t i = 0; i < HAL_DPTZ_PRESETS; ++i)
		r = delete_preset(p, stream, i) != 0 ? -1 : 0;
	return r;
}

bool read_sizes(hal_dptz_prop *p, int32_t *vin_w, int32_t *vin_h, int32_t *vout_w, int32_t *vout_h,
		dptz_buffer_conf *buffers)
{
	const hal_dptz_backend &b = p->backend;
	// Both pointers are tested before either is called, and the buffers are read only after the
	// main sizes. A false result can leave the outputs partly filled, so callers must not use them
	// then.
	return b.ptz_get_main_buffer_conf && b.ptz_get_buffer_conf &&
	       b.ptz_get_main_buffer_conf(vin_w, vin_h, vout_w, vout_h) == 0 &&
	       b.ptz_get_buffer_conf(buffers, HAL_DPTZ_STREAMS) == 0;
}

// Optionally loads the settings, then reads the current picture sizes. Unless this is the first
// start, they are compared with the sizes kept from the previous one, and presets whose
// coordinates belong to a changed picture are cleared. The new sizes are stored as the base for
// the next comparison.
int32_t job_start(hal_dptz_prop *p, int64_t load, int64_t first)
{
	// Done before anything can fail, so even a start that answers -1 lets later jobs through the
	// handler's gate.
	p->service_disable = 0;
	if (load) {
		int32_t r = p->config.load_data ? p->config.load_data(p) : -1;
		if (!p->config.load_data || r != 0) {
			CAMD_LOG(CLOG_ERROR, "hal_dptz_job_start_service failed, p_prop->load_data is NULL or return %d!", r);
			return -1;
		}
	}
	int32_t vin_w = 0, vin_h = 0, vout_w = 0, vout_h = 0;
	dptz_buffer_conf buffers[HAL_DPTZ_STREAMS]{};
	const bool read = read_sizes(p, &vin_w, &vin_h, &vout_w, &vout_h, buffers);
	// A first start has no earlier sizes to compare with, so the loaded presets stay as they are.
	// If the sizes cannot be read, the stored ones are left untouched.
	if (first) {
		if (!read) {
			CAMD_LOG(CLOG_DEBUG, "hal_dptz_job_start_service, first call ptz_get_main_buffer_conf or "
					     "ptz_get_buffer_conf failed.");
			return -1;
		}
	} else {
		int32_t r = 0;
		// The tests go from the widest change to the narrowest. If the input stays 1920x1080 while
		// the main output goes from 1920x1080 to 1280x720, stream 0 keeps its presets and streams
		// 1 and 2 lose theirs. With both unchanged, streams 1 and 2 are each judged by their own
		// buffer.
		if (!read) {
			for (int32_t s = 0; s < 3; ++s)
				r = delete_stream_presets(p, s);
			// Discards whatever a partial read left behind. The zeros are stored below, so the
			// next restart that reads a real input size sees a change and clears the presets
			// again.
			vin_w = vin_h = vout_w = vout_h = 0;
			for (auto &b : buffers)
				b = {0, 0};
			CAMD_LOG(CLOG_INFO, "hal_dptz_job_start_service, ptz_get_main_buffer_conf failed all streams "
					    "presets will be clean.");
		} else if (vin_w != p->vin_width || vin_h != p->vin_height) {
			CAMD_LOG(CLOG_INFO, "hal_dptz_job_start_service, vin old: %dx%d != new: %dx%d all streams presets "
					    "will be clean.", p->vin_width, p->vin_height, vin_w, vin_h);
			for (int32_t s = 0; s < 3; ++s)
				r = delete_stream_presets(p, s);
		} else if (vout_w != p->vout_width || vout_h != p->vout_height) {
			CAMD_LOG(CLOG_INFO, "hal_dptz_job_start_service, vout old: %dx%d != new: %dx%d sub streams presets "
					    "will be clean.", p->vout_width, p->vout_height, vout_w, vout_h);
			for (int32_t s = 1; s < 3; ++s)
				r = delete_stream_presets(p, s);
		} else {
			for (int32_t s = 1; s < 3; ++s) {
				// The size arrays are indexed by buffer, not by stream: stream 1 is compared at
				// entry 3 and stream 2 at entry 2.
				const int32_t b = dptz_stream_buffer_map(s);
				if (buffers[b].width != p->buffer_size[b].width || buffers[b].height != p->buffer_size[b].height) {
					CAMD_LOG(CLOG_INFO, "hal_dptz_job_start_service, buffer_wins old: %dx%d != new: %dx%d sub "
							    "streams[%d] presets will be clean.", p->buffer_size[b].width,
						 p->buffer_size[b].height, buffers[b].width, buffers[b].height, s);
					r = delete_stream_presets(p, s);
				}
			}
		}
		p->vin_width = vin_w;
		p->vin_height = vin_h;
		p->vout_width = vout_w;
		p->vout_height = vout_h;
		for (int32_t b = 0; b < HAL_DPTZ_STREAMS; ++b)
			p->buffer_size[b] = {buffers[b].width, buffers[b].height};
		return r;
	}
	p->vin_width = vin_w;
	p->vin_height = vin_h;
	p->vout_width = vout_w;
	p->vout_height = vout_h;
	for (int32_t b = 0; b < HAL_DPTZ_STREAMS; ++b)
		p->buffer_size[b] = {buffers[b].width, buffers[b].height};
	return 0;
}

int32_t job_stop(hal_dptz_prop *p)
{
	// Clearing the activity makes a patrol step that still reaches the handler end there instead
	// of posting another. The flag then turns away later jobs, and the wildcards empty the queue
	// of what is pending.
	for (int32_t &a : p->activity)
		a = 0;
	p->service_disable = 1;
	jobq_remove_job(p->queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	return 0;
}

int32_t job_mode(hal_dptz_prop *p, int64_t param_mode, int64_t go_home)
{
	// Folds any number to 0 or 1: 3 gives 1, and -1 gives -1, then 1 after adding 2. Mode 0 steers
	// stream 0, mode 1 the other streams.
	const int32_t mode = static_cast<int32_t>(((param_mode % 2) + 2) % 2);
	// Collects the reset results for the log line only; the job's answer depends on saving the
	// mode.
	int32_t home = 0;
	if (go_home && p->backend.rest_default) {
		/* The streams that leave digital PTZ get their whole picture back. */
		if (mode == 1) {
			home = p->backend.rest_default(dptz_stream_buffer_map(0));
			p->activity[0] = 0;
		} else {
			for (int32_t s : {1, 2}) {
				home |= p->backend.rest_default(dptz_stream_buffer_map(s));
				p->activity[s] = 0;
			}
		}
	}
	p->mode = static_cast<int8_t>(mode);
	int32_t r = p->config.save_dptz_mode ? p->config.save_dptz_mode(p) : -1;
	if (!p->config.save_dptz_mode || r != 0) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_job_ptz_mode failed, mode=%d go_home=%d, p_prop->save_dptz_mode is NULL or "
				     "return %d! (home %d)", mode, static_cast<int32_t>(go_home), r, home);
		return -1;
	}
	return 0;
}

int32_t job_goto(hal_dptz_prop *p, int32_t stream, int32_t preset)
{
	const hal_dptz_preset &ps = p->presets[stream][preset];
	// Going to a preset on command ends the stream's patrol, because the next pending step finds
	// the activity cleared.
	p->activity[stream] = 0;
	if (!p->backend.move_abs)
		return -1;
	return p->backend.move_abs(dptz_stream_buffer_map(stream), ps.x, ps.y, ps.width, ps.height) == 0 ? 0 : -1;
}

/* One patrol step shows preset (its dwell) or passes over it (10 ms) and
 * posts the next. Only one step per stream is ever pending: a new one
 * replaces its stream's old one, and other streams' steps are left alone. */
int32_t patrol_step(hal_dptz_prop *p, int32_t stream, int32_t preset)
{
	const int32_t dwell = p->presets[stream][preset].dwell;
	int64_t delay = 10;
	if (dwell != 0) {
		// The result is ignored, so a patrol carries on after a move that failed. The delay is in
		// milliseconds: a dwell of 5 gives 5000.
		job_goto(p, stream, preset);
		delay = static_cast<int64_t>(dwell) * 1000;
	}
	// Must come after job_goto, which clears the activity; otherwise the next step would take the
	// patrol for stopped.
	p->activity[stream] = HAL_DPTZ_PATROLLING;
	jobq_remove_job(p->queue, HAL_DPTZ_JOB_PATROL_STEP, stream, JOBQ_MATCH_ANY);
	// Retried until accepted, since a lost step would end the patrol while the activity still says
	// it runs. The remainder leads from the last preset back to preset 0, so the patrol goes round
	// until stopped.
	while (jobq_add_delay_job(p->queue, delay, 1, HAL_DPTZ_JOB_PATROL_STEP, stream, (preset + 1) % HAL_DPTZ_PRESETS,
				  0) != 0) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_job_patrol_cont, add delay job failed, stream_id: %d, preset_id: %d ",
			 stream, preset);
		usleep(10 * 1000);
	}
	return 0;
}

/* ================================ the job gate ================================ */

bool steering_job(int32_t type)
{
	// Patrol steps and patrol stops are left out on purpose: their cases in the handler choose the
	// stream themselves.
	switch (type) {
	case HAL_DPTZ_JOB_PAN:
	case HAL_DPTZ_JOB_TILT:
	case HAL_DPTZ_JOB_ZOOM:
	case HAL_DPTZ_JOB_PRESET_GOTO:
	case HAL_DPTZ_JOB_HOME:
	case HAL_DPTZ_JOB_PATROL_START:
	case HAL_DPTZ_JOB_STATUS:
		return true;
	}
	return false;
}

bool preset_job(int32_t type)
{
	return type == HAL_DPTZ_JOB_PRESET_ADD || type == HAL_DPTZ_JOB_PRESET_DEL || type == HAL_DPTZ_JOB_PRESET_DEL_STREAM;
}

// Does the work of every queued job. A job passes the null check, the disabled-service gate and
// the mode's stream rule before its type selects the action, so the cases below can use stream and
// buffer as already settled.
int32_t hal_dptz_job_handler(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *p = static_cast<hal_dptz_prop *>(user);
	if (!p) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_job_handler failed, p_prop is NULL!");
		return -999;
	}
	// Start has to be numbered no higher than stop, or a disabled service could not be started
	// again. Jobs turned away here answer 0, which a waiting caller cannot tell from success.
	if (type > HAL_DPTZ_JOB_STOP && p->service_disable) {
		CAMD_LOG(CLOG_DEBUG, "hal_dptz_job_handler return when service_disable is 1! job_id=0x%02x.", type);
		return 0;
	}
	/* The stream a job acts on, after the mode's rule. */
	int64_t stream_param = type == HAL_DPTZ_JOB_PRESET_ADD ? static_cast<int8_t>(p1 & 0xFF) : p1;
	// An add carries its stream in the low byte of p1, read as signed: a stream of -1 is packed as
	// 255, comes back as -1 and folds to the same stream as in the other jobs.
	int32_t stream = stream_of(stream_param);
	if (steering_job(type) || preset_job(type)) {
		// In mode 0 a pan for stream 2 moves stream 0 instead, while adding or deleting a preset
		// of stream 2 is refused, so that stream 0's presets are not changed by mistake. In mode 1
		// both kinds are refused for stream 0.
		if (p->mode == 0) {
			if (preset_job(type) && stream != 0)
				return -1;
			stream = 0;
		} else if (stream == 0) {
			return -1;
		}
	}
	const hal_dptz_backend &b = p->backend;
	const int32_t buffer = dptz_stream_buffer_map(stream);
	switch (type) {
	case HAL_DPTZ_JOB_START:
		return job_start(p, p1, p2);
	case HAL_DPTZ_JOB_STOP:
		return job_stop(p);
	case HAL_DPTZ_JOB_MODE:
		return job_mode(p, p1, p2);
	case HAL_DPTZ_JOB_PAN:
	case HAL_DPTZ_JOB_TILT: {
		// A manual move ends the patrol. This comes before the back-end check, so it holds even
		// when the move answers -1; zoom and home do the same.
		p->activity[stream] = 0;
		if (!b.pan_tilt_move_rel)
			return -1;
		const int32_t step = static_cast<int32_t>(p2);
		const int32_t r = type == HAL_DPTZ_JOB_PAN ? b.pan_tilt_move_rel(buffer, step, 0)
							   : b.pan_tilt_move_rel(buffer, 0, step);
		return r == 0 ? 0 : -1;
	}
	case HAL_DPTZ_JOB_ZOOM:
		p->activity[stream] = 0;
		if (!b.zoom_move_rel)
			return -1;
		return b.zoom_move_rel(buffer, static_cast<int32_t>(p2)) == 0 ? 0 : -1;
	case HAL_DPTZ_JOB_PRESET_ADD: {
		const int32_t preset = preset_of((p1 >> 8) & 0xFF);
		hal_dptz_preset &ps = p->presets[stream][preset];
		int32_t r = b.get_ptz_area ? b.get_ptz_area(buffer, &ps.x, &ps.y, &ps.width, &ps.height) : -1;
		if (!b.get_ptz_area || r != 0) {
			CAMD_LOG(CLOG_ERROR, "hal_dptz_job_preset_add failed, stream_id: %d, preset_id: %d "
					     "p_prop->get_ptz_area is NULL or return %d!", stream, preset, r);
			return -1;
		}
		// Set only once the area has been read, so a failed read keeps the old dwell. A dwell of 0
		// stores a preset that can be gone to but that patrols pass over.
		ps.dwell = static_cast<int32_t>((p1 >> 16) & 0xFFFF);
		return save_preset(p, stream, preset, "hal_dptz_job_preset_add");
	}
	case HAL_DPTZ_JOB_PRESET_DEL:
		return delete_preset(p, stream, preset_of(p2));
	case HAL_DPTZ_JOB_PRESET_DEL_STREAM:
		return delete_stream_presets(p, stream);
	case HAL_DPTZ_JOB_PRESET_GOTO:
		return job_goto(p, stream, preset_of(p2));
	case HAL_DPTZ_JOB_HOME:
		p->activity[stream] = 0;
		if (!b.rest_default)
			return -1;
		return b.rest_default(buffer) == 0 ? 0 : -1;
	case HAL_DPTZ_JOB_PATROL_START:
		jobq_remove_job(p->queue, HAL_DPTZ_JOB_PATROL_STEP, stream, JOBQ_MATCH_ANY);
		// The first step is run directly, not posted: as a queued step it would be dropped,
		// because the activity is not yet set to patrolling.
		return patrol_step(p, stream, preset_of(p2));
	case HAL_DPTZ_JOB_PATROL_STEP:
		/* A step posted by an earlier step: no mode check, and a stopped
		 * patrol (activity cleared) ends here. */
		stream = stream_of(p1);
		if (p->activity[stream] != HAL_DPTZ_PATROLLING)
			return 0;
		return patrol_step(p, stream, preset_of(p2));
	case HAL_DPTZ_JOB_PATROL_STOP:
		// Outside mode 0, stream 0 is accepted here, unlike in the steering jobs. A mode change
		// without go_home leaves the activity alone, so a patrol begun on stream 0 may still need
		// stopping.
		if (p->mode == 0)
			stream = 0;
		p->activity[stream] = 0;
		jobq_remove_job(p->queue, HAL_DPTZ_JOB_PATROL_STEP, stream, JOBQ_MATCH_ANY);
		return 0;
	case HAL_DPTZ_JOB_STATUS:
		return p->activity[stream];
	}
	// Reached by a type without a case, such as the -1 that hal_dptz_init posts just to wait.
	return -999;
}

} // namespace

int32_t dptz_stream_buffer_map(int32_t stream)
{
	// Streams 1 and 3 swap buffers, while 0 and 2 use the buffer of their own number. stream_of
	// keeps an out-of-range argument inside the table.
	static const int32_t map[HAL_DPTZ_STREAMS] = {0, 3, 2, 1};
	return map[stream_of(stream)];
}

void hal_dptz_set_config(const hal_dptz_config *config)
{
	// A null argument restores an empty configuration; records created from it have no callbacks,
	// so their loads and saves answer -1.
	g_config = config ? *config : hal_dptz_config{};
}

void hal_dptz_attach_backend(const hal_dptz_backend *backend) { g_backend.attach(backend); }

void hal_dptz_test_set_backend(const hal_dptz_backend *backend) { g_test_backend = backend; }

void hal_dptz_attach_owner(const hal_dptz_owner_ops *ops) { g_owner.attach(ops); }

hal_dptz_prop *hal_dptz_service_handle() { return g_owner.call(&hal_dptz_owner_ops::service_handle, nullptr); }

/* ================================ life ================================ */

hal_dptz_prop *hal_dptz_init(void)
{
	CAMD_LOG(CLOG_INFO, "hal_dptz_init ===");
	auto *p = new (std::nothrow) hal_dptz_prop{};
	if (!p) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_init, not enough memory for malloc hal_dptz_prop failed!");
		return nullptr;
	}
	const hal_dptz_backend *backend = g_test_backend ? g_test_backend : g_backend.get();
	// The back end and the configuration are copied, so attaching or setting others later affects
	// only records created afterwards. Without a back end the pointers are null, which is why the
	// jobs test each one before calling it.
	p->backend = backend ? *backend : hal_dptz_backend{};
	p->config = g_config;
	// Created after both tables are filled in, because the jobs read them through p, the handler's
	// user pointer.
	p->queue = jobq_create_with_name(100, hal_dptz_job_handler, p, "hal_dptz_job");
	if (!p->queue) {
		hal_dptz_close(p);
		return nullptr;
	}
	/* Only a start that cannot be queued fails the record; the start's own
	 * answer does not (a picture not measurable yet still gets a queue). A
	 * waited job of no number runs after it, so the start is done on return. */
	if (jobq_add_job(p->queue, 1, HAL_DPTZ_JOB_START, 1, 1, 0, 1) != 0) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_start_service, add job failed, load=%d, first=%d, wait_finish=%d", 1, 1, 1);
		hal_dptz_close(p);
		return nullptr;
	}
	jobq_add_job(p->queue, 1, -1, 0, 0, 1, 0);
	return p;
}

void hal_dptz_close(hal_dptz_prop *prop)
{
	if (!prop) {
		CAMD_LOG(CLOG_ERROR, "hal_dptz_close failed, p_prop is NULL!");
		return;
	}
	// The queue is missing when hal_dptz_init closes a record whose queue could not be created.
	// Otherwise it must go before the record, which its handler works on.
	if (prop->queue)
		jobq_destroy(prop->queue);
	delete prop;
	CAMD_LOG(CLOG_INFO, "hal_dptz_close End ===");
}

int32_t hal_dptz_start_service(hal_dptz_prop *prop, int32_t load, int32_t first, int32_t wait)
{
	if (!prop)
		return -1;
	if (wait)
		return jobq_add_job(prop->queue, 1, HAL_DPTZ_JOB_START, load, first, 1, 1);
	// The posting result is not passed on, so 0 tells the caller that the record exists, not that
	// the start has run or succeeded.
	post_retrying(prop, HAL_DPTZ_JOB_START, load, first, true, "hal_dptz_start_service");
	return 0;
}

int32_t hal_dptz_stop_service(hal_dptz_prop *prop, int32_t clean, int32_t wait)
{
	if (!prop)
		return -1;
	if (wait)
		return jobq_add_job(prop->queue, 1, HAL_DPTZ_JOB_STOP, clean, 0, 1, 1);
	post_retrying(prop, HAL_DPTZ_JOB_STOP, clean, 0, true, "hal_dptz_stop_service");
	return 0;
}

void hal_dptz_update_service_callback(const video_setting *, const video_setting *, int32_t update, void *prop)
{
	CAMD_LOG(CLOG_INFO, "hal_dptz_update_service_callback: restart service , update_flag=%d", update);
	auto *p = static_cast<hal_dptz_prop *>(prop);
	// The stop is waited for, so its emptying of the queue is over before a later call posts the
	// start, which it could otherwise remove. The start reloads the settings and passes first as
	// 0, so presets are checked against the new picture sizes.
	if (update)
		hal_dptz_start_service(p, 1, 0, 0);
	else
		hal_dptz_stop_service(p, 1, 1);
}

/* ================================ operations ================================ */

int32_t hal_dptz_ptz_mode(hal_dptz_prop *prop, int32_t mode, int32_t go_home)
{
	if (!prop)
		return -1;
	// Posted as not unique, like the preset edits below, so equal requests are each queued. The 0
	// returned means queued: a later refusal or failed save does not reach the caller.
	return post_retrying(prop, HAL_DPTZ_JOB_MODE, mode, go_home, false, "hal_dptz_ptz_mode");
}

int32_t hal_dptz_pan(hal_dptz_prop *prop, int32_t stream, int32_t step)
{
	return post_waiting(prop, HAL_DPTZ_JOB_PAN, stream, step);
}

int32_t hal_dptz_tilt(hal_dptz_prop *prop, int32_t stream, int32_t step)
{
	return post_waiting(prop, HAL_DPTZ_JOB_TILT, stream, step);
}

int32_t hal_dptz_zoom(hal_dptz_prop *prop, int32_t stream, int32_t step)
{
	return post_waiting(prop, HAL_DPTZ_JOB_ZOOM, stream, step);
}

int32_t hal_dptz_preset_add(hal_dptz_prop *prop, int32_t stream, int32_t preset, int32_t dwell)
{
	if (!prop)
		return -1;
	// Packs three values into one parameter: stream 1, preset 2 and dwell 5 give 5 * 65536 + 2 *
	// 256 + 1 = 328193. The widening comes first because 65535 * 65536 does not fit in 32 bits. A
	// dwell of 65536 is masked to 0.
	const int64_t packed = static_cast<int64_t>(dwell & 0xFFFF) * 65536 + (preset & 255) * 256 + (stream & 255);
	return post_retrying(prop, HAL_DPTZ_JOB_PRESET_ADD, packed, 0, false, "hal_dptz_preset_add");
}

int32_t hal_dptz_preset_del(hal_dptz_prop *prop, int32_t stream, int32_t preset)
{
	if (!prop)
		return -1;
	return post_retrying(prop, HAL_DPTZ_JOB_PRESET_DEL, stream, preset, false, "hal_dptz_preset_del");
}

int32_t hal_dptz_preset_del_stream(hal_dptz_prop *prop, int32_t stream)
{
	if (!prop)
		return -1;
	return post_retrying(prop, HAL_DPTZ_JOB_PRESET_DEL_STREAM, stream, 0, false, "hal_dptz_preset_del_stream");
}

int32_t hal_dptz_preset_goto(hal_dptz_prop *prop, int32_t stream, int32_t preset)
{
	return post_waiting(prop, HAL_DPTZ_JOB_PRESET_GOTO, stream, preset);
}

int32_t hal_dptz_home_go(hal_dptz_prop *prop, int32_t stream)
{
	return post_waiting(prop, HAL_DPTZ_JOB_HOME, stream, 0);
}

int32_t hal_dptz_patrol_start(hal_dptz_prop *prop, int32_t stream, int32_t first_preset)
{
	if (!prop)
		return -1;
	// Tried once, without waiting or retrying, so a refusal by the queue goes straight to the
	// caller. A 0 does not show that the mode allowed the stream.
	return jobq_add_job(prop->queue, 1, HAL_DPTZ_JOB_PATROL_START, stream, first_preset, 0, 1);
}

int32_t hal_dptz_patrol_stop(hal_dptz_prop *prop, int32_t stream)
{
	return post_waiting(prop, HAL_DPTZ_JOB_PATROL_STOP, stream, 0);
}

int32_t hal_dptz_get_status(hal_dptz_prop *prop, int32_t stream)
{
	// Passes the same gates as a command: 0 while the service is stopped, -1 for stream 0 in mode
	// 1, and stream 0's activity whichever stream is asked for in mode 0.
	return post_waiting(prop, HAL_DPTZ_JOB_STATUS, stream, 0);
}
