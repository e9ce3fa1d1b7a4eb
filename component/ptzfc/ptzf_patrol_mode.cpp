/*
 * Records a stream's camera moves as a path of timed nodes and plays the path back in a loop.
 * ptzfc_switch_to_patrol_mode sets up the state for either use, and ptzfc_patrol_mode then
 * receives the stream's jobs. While learning, moves fill nodes, completion reports add resting
 * positions, and ptzfc_patrol_update_end_pos_and_nvram stores the path. In playback, play_step
 * goes through sub-state 1 (pan, tilt, zoom), 2 (focus) and 3 (schedule the next node);
 * ptzfc_patrol_mode_moving_completed posts the job that leads from 1 to 2. The centre lock guards
 * the sub-state shared with that callback.
 */
#include "component/ptzfc/ptzf_patrol_mode.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_patrol_mode.c"
#define PATROL_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

// The negative time is what marks a node as empty; find_next_node and ptzfc_patrol_format go by it
// and not by the positions.
constexpr ptzfc_patrol_node kClearedNode = {{-1, 0, 0, 0, 0, 0, -999, -999, -999, -999}};
constexpr int64_t kStallUs = 40000000;
constexpr int64_t kOsdEveryUs = 940000;

// Mode 0 records a path, mode 1 plays one.
bool learning(const ptzfc_stream_state *s) { return s->patrol.patrol_mode == 0; }

/* 1 while this stream runs a patrol, on its own or for a self-return. */
bool patrol_running(const ptzfc_stream_state *s)
{
	return s->state_machine == PTZF_STATE_PATROL ||
	       (s->state_machine == PTZF_STATE_RETURN && s->ret.sub_mode == PTZF_STATE_PATROL);
}

int32_t ms_since(int64_t start_us) { return static_cast<int32_t>((common_get_monotonic_us() - start_us) / 1000); }

/* The node's time, when it has none yet: now, from the start of learning. */
void stamp(ptzfc_stream_state *s, ptzfc_patrol_node *n)
{
	// A time once set stays. A node stamped when its move begins therefore keeps that time through
	// the second call on completion, and playback sets off at the same point of the path.
	if (n->v[PTZF_NODE_TIME] < 0)
		n->v[PTZF_NODE_TIME] = ms_since(s->patrol.cycle_start_us);
}

/* The current position into the node's p, t, z, f; false when it could
 * not be read (the node keeps what it had). */
bool read_into(ptzfc_stream_state *s, ptzfc_patrol_node *n)
{
	int32_t pos[4];
	// Goes through a local array so that a failed read cannot leave the node with a half-written
	// position.
	if (ptzfc_read_position_bounded(s, pos) != 0)
		return false;
	std::copy(pos, pos + 4, n->v + PTZF_NODE_P);
	return true;
}

void set_speeds(ptzfc_patrol_node *n, int32_t ps, int32_t ts, int32_t zs, int32_t fs)
{
	n->v[PTZF_NODE_PS] = ps, n->v[PTZF_NODE_TS] = ts, n->v[PTZF_NODE_ZS] = zs, n->v[PTZF_NODE_FS] = fs;
}

int32_t post_step(ptzfc_center *c, ptzfc_stream_state *s, int64_t delay_ms)
{
	// The job carries no request: ptzfc_patrol_mode takes a null param2 as the next playback step.
	// The clamp keeps a long delay from overflowing the 32-bit argument.
	return jobq_add_delay_job(c->main_queue, static_cast<int32_t>(std::clamp<int64_t>(delay_ms, 0, INT32_MAX)), 1,
				  PTZF_JOB_SET_PATROL_STATUS, s->stream_id, 0, 0);
}

/* ---- learning ---- */

int32_t learn_move(ptzfc_center *c, ptzfc_stream_state *s, int32_t job, ptzfc_move_request *r)
{
	ptzfc_patrol_data &d = s->patrol;
	if (d.node_index >= PTZF_PATROL_NODES) {
		PATROL_LOGF("(2)patrolpath_data->node_array");
		ptzfc_patrol_update_end_pos_and_nvram(s, 1);
		return PTZF_NOT_HANDLED;
	}
	// Works on a copy because a lens-only move must leave the node as it was. Time and position
	// are taken before the move starts; the completion can later replace the position with the
	// place of rest.
	ptzfc_patrol_node copy = d.nodes[d.node_index];
	uint64_t before[4];
	{
		// The command numbers before and after the move show which axes it really started, which
		// the request alone does not tell.
		std::lock_guard l(c->lock);
		before[0] = s->pan_moving_cmd_no, before[1] = s->tilt_moving_cmd_no;
		before[2] = c->zoom_moving_cmd_no, before[3] = c->focus_moving_cmd_no;
	}
	stamp(s, &copy);
	read_into(s, &copy);
	copy.v[PTZF_NODE_ONE_PUSH] = r->focus.mode == 4 ? 1 : 0;
	set_speeds(&copy, 5, 5, 5, 5);
	// The wait is put off to the end of the function. Waiting inside the move would leave the node
	// unwritten until the move was over.
	const int32_t caller_wait = r->wait;
	r->wait = 0;
	static constexpr int32_t kForced[4] = {4, 4, 7, 5};
	ptzfc_move_axis *axes[4] = {&r->pan, &r->tilt, &r->zoom, &r->focus};
	for (int32_t i = 0; i < 4; i++)
		if (axes[i]->mode != 0)
			axes[i]->speed = static_cast<uint32_t>(kForced[i]);
	const int32_t result = ptzfc_pure_ptzf_moving(s, job, r, nullptr);
	uint64_t after[4];
	{
		std::lock_guard l(c->lock);
		after[0] = s->pan_moving_cmd_no, after[1] = s->tilt_moving_cmd_no;
		after[2] = c->zoom_moving_cmd_no, after[3] = c->focus_moving_cmd_no;
	}
	/* A move that started neither pan nor tilt but both zoom and focus
	 * is the lens following itself, not a node. */
	const bool lens_only = after[0] == before[0] && after[1] == before[1] && after[2] != before[2] &&
			       after[3] != before[3];
	if (!lens_only) {
		ptzfc_patrol_node *node = &d.nodes[d.node_index];
		*node = copy;
		// Each moved axis remembers its node for the completion report. A pan-only move ends up
		// with speed 4 for pan and 5 for the other three, whatever speed the caller asked for.
		for (int32_t i = 0; i < 4; i++) {
			if (axes[i]->mode == 0)
				continue;
			d.recording[i] = node;
			node->v[PTZF_NODE_PS + i] = kForced[i];
		}
		// The index stops at the last node, so further moves overwrite that node instead of
		// running past the array.
		if (d.node_index < PTZF_PATROL_NODES - 1) {
			PATROL_LOGF("(3.4)index++,x pos:%d", node->v[PTZF_NODE_P]);
			d.node_index++;
		}
	}
	if (caller_wait)
		ptzfc_wait_cmd_complete_all(r->cmd_no, 0, nullptr);
	return result;
}

int32_t learn_one_push(ptzfc_stream_state *s, int32_t stream, const ptzfc_one_push_record *r)
{
	ptzfc_patrol_data &d = s->patrol;
	PATROL_LOGF("(5)patrolpath_data->node_array , patrol current node index:%d", d.node_index);
	const int32_t index = std::min(d.node_index, PTZF_PATROL_NODES - 1);
	ptzfc_patrol_node *node = &d.nodes[index];
	stamp(s, node);
	read_into(s, node);
	// The node is written in place and node_index is not advanced. Playback tests this mark before
	// the focus speed, so the 100 is not used as a speed while the mark is set.
	node->v[PTZF_NODE_ONE_PUSH] = 1;
	node->v[PTZF_NODE_FS] = 100;
	const int32_t result = ptzfc_pure_focus_one_push(stream, r->cmd_no, 0);
	d.recording[3] = node;
	if (r->option)
		ptzfc_wait_cmd_complete_all(r->cmd_no, 0, nullptr);
	return result;
}

/* Job 56: an axis of a recorded move came to rest. */
int32_t learn_completed(ptzfc_stream_state *s, uint32_t type)
{
	ptzfc_patrol_data &d = s->patrol;
	PATROL_LOGF("patrol PTZF_JOB_PATROL_MOVING_COMPLETE");
	// Axis indices are 0 pan, 1 tilt, 2 zoom, 3 focus. Report types 1 to 4 name one of them in
	// that order, 5 is zoom with focus and 6 is pan with tilt. Settling reads all four
	// coordinates, not just the one that stopped.
	auto settle = [&](int32_t axis) {
		if (ptzfc_patrol_node *n = d.recording[axis]) {
			stamp(s, n);
			read_into(s, n);
			d.recording[axis] = nullptr;
		}
	};
	if (type == 1 || type == 6)
		settle(0);
	if (type == 3 || type == 5)
		settle(2);
	if (type == 4 || type == 5)
		settle(3);
	if (type == 2 || type == 6)
		d.recording[1] = nullptr;
	PATROL_LOGF("(1)patrolpath_data->node_array");
	const int32_t index = std::min(d.node_index, PTZF_PATROL_NODES - 1);
	ptzfc_patrol_node *node = &d.nodes[index];
	set_speeds(node, 5, 5, 5, 5);
	// Points all axes at the open node, so that a completion or pan check arriving before the next
	// recorded move writes there and not into the node just settled.
	for (ptzfc_patrol_node *&rec : d.recording)
		rec = node;
	return PTZF_NOT_HANDLED;
}

/* ---- playback ---- */

int32_t find_next_node(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	ptzfc_patrol_data &d = s->patrol;
	// Node times count from the arrival at node 0, since this runs once that node is done.
	// Restarting the clock on each lap keeps a slow trip back to the start from eating up the
	// pauses of the path.
	if (d.node_index == 0)
		d.cycle_start_us = common_get_monotonic_us();
	int32_t next = (d.node_index + 1) % PTZF_PATROL_NODES;
	// A node without a time ends the path, and so does one past node 0 with neither a speed nor a
	// one-push. With nodes 0 to 2 recorded, node 3 is unusable and playback wraps to 0.
	auto unusable = [&](int32_t i) {
		const int32_t *v = d.nodes[i].v;
		return v[PTZF_NODE_TIME] < 0 ||
		       (i > 0 && v[PTZF_NODE_PS] < 1 && v[PTZF_NODE_TS] < 1 && v[PTZF_NODE_ZS] < 1 &&
			v[PTZF_NODE_FS] < 1 && v[PTZF_NODE_ONE_PUSH] < 1);
	};
	auto log_node = [&](int32_t i) {
		const int32_t *v = d.nodes[i].v;
		PATROL_LOGF("find next(1)node_inx:%d time:%d ps:%d ts:%d zs:%d fs:%d one_push:%d", i, v[0], v[2], v[3],
			    v[4], v[5], v[1]);
		PATROL_LOGF("find next(1.1)node_inx:%d p:%d t:%d z:%d f:%d", i, v[6], v[7], v[8], v[9]);
	};
	if (unusable(next)) {
		log_node(next);
		next = 0;
		// With node 0 empty too there is nothing to play, so the patrol ends rather than searching
		// on.
		if (d.nodes[0].v[PTZF_NODE_TIME] < 0) {
			log_node(0);
			ptzfc_init_manual_mode(s, 1);
			return -1;
		}
	}
	const int32_t *v = d.nodes[next].v;
	PATROL_LOGF("find next(2)node_inx:%d time:%d ps:%d ts:%d zs:%d fs:%d one_push:%d t:%" PRId64, next, v[0], v[2],
		    v[3], v[4], v[5], v[1], common_get_monotonic_us());
	int64_t delay;
	{
		// Node, ids and sub-state change together under the lock, so that a late report of the
		// previous node's move finds no id to match and cannot count as an arrival at the new one.
		std::lock_guard l(c->lock);
		d.current = d.nodes[next];
		d.pan_id = d.tilt_id = d.zoom_id = d.focus_id = 0;
		d.sub_state = 1;
		d.node_index = next;
		// A node due at 8000 ms, picked 6500 ms into the lap, is delayed by 1500 ms and gets a
		// deadline 4500 ms from now. A node already overdue starts at once.
		delay = std::max<int64_t>(0, static_cast<int64_t>(d.current.v[PTZF_NODE_TIME]) -
						     ms_since(d.cycle_start_us));
		d.next_deadline_us = common_get_monotonic_us() + (delay + 3000) * 1000;
	}
	post_step(c, s, delay);
	return 0;
}

int32_t play_step(ptzfc_center *c, ptzfc_stream_state *s)
{
	ptzfc_patrol_data &d = s->patrol;
	/* The completion callback moves the sub-state on under the centre lock. */
	auto sub_state = [&] {
		std::lock_guard l(c->lock);
		return d.sub_state;
	};
	auto set_sub_state = [&](int32_t v) {
		std::lock_guard l(c->lock);
		d.sub_state = v;
	};
	if (sub_state() == 1) {
		const int32_t *v = d.current.v;
		// If the read fails these values remain, so the axes count as off target and are moved.
		int32_t pos[4] = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
		(void)ptzfc_read_position_bounded(s, pos);
		const bool same[3] = {pos[0] == v[PTZF_NODE_P], pos[1] == v[PTZF_NODE_T], pos[2] == v[PTZF_NODE_Z]};
		// When nothing has to move, no completion report will come to advance the sub-state, so it
		// is advanced here and the focus step follows in the same call.
		if (v[PTZF_NODE_PS] < 1 && v[PTZF_NODE_TS] < 1 && v[PTZF_NODE_ZS] <= 0 && same[0] && same[1] && same[2]) {
			set_sub_state(2);
		} else {
			// An axis takes part if it has a recorded speed or is off target; focus waits for
			// sub-state 2. The recorded speeds only select the axes: the move itself runs at 255
			// to node 0 and at 5 to the others.
			const int32_t select[4] = {v[PTZF_NODE_PS] >= 1 || !same[0], v[PTZF_NODE_TS] >= 1 || !same[1],
						   v[PTZF_NODE_ZS] > 0 || !same[2], 0};
			const int32_t target[4] = {v[PTZF_NODE_P], v[PTZF_NODE_T], v[PTZF_NODE_Z], v[PTZF_NODE_F]};
			d.last_move_us = common_get_monotonic_us();
			const int32_t r = ptzfc_move_to_position(s, target, d.node_index == 0 ? 255 : 5, 0, select,
								 &d.pan_id, &d.tilt_id, &d.zoom_id, nullptr);
			if (r != 0)
				ptzfc_init_manual_mode(s, 1);
			// The step ends here after a started move; the completion callback posts the job that
			// resumes at sub-state 2.
			return r;
		}
	}
	if (sub_state() == 2) {
		const int32_t *v = d.current.v;
		if (v[PTZF_NODE_ONE_PUSH] > 0) {
			/* A node recorded with a one-push focus gets one again. */
			const uint64_t id = ptzfc_next_cmd_no(c);
			{
				// The id is stored before the command is issued, so that own_move can already
				// recognise it when the command comes back as a job.
				std::lock_guard l(c->lock);
				d.focus_id = id;
			}
			d.last_move_us = common_get_monotonic_us();
			if (ptzfc_pure_focus_one_push(s->stream_id, id, 0) != 0) {
				ptzfc_init_manual_mode(s, 1);
				return -1;
			}
		} else if (v[PTZF_NODE_FS] > 0) {
			d.last_move_us = common_get_monotonic_us();
			const int32_t focus_only[4] = {0, 0, 0, 1};
			const int32_t target[4] = {v[PTZF_NODE_P], v[PTZF_NODE_T], v[PTZF_NODE_Z], v[PTZF_NODE_F]};
			if (ptzfc_move_to_position(s, target, v[PTZF_NODE_FS], 0, focus_only, nullptr, nullptr, nullptr,
						   &d.focus_id) != 0) {
				ptzfc_init_manual_mode(s, 1);
				return -1;
			}
		}
		// The focus is not waited for: the next node is picked in this same call, and its delay
		// runs from here.
		set_sub_state(3);
	}
	if (sub_state() == 3)
		return find_next_node(s);
	// Reached for a sub-state outside 1 to 3, such as the -999 set during a switch.
	ptzfc_init_manual_mode(s, 1);
	return -1;
}

bool own_move(const ptzfc_patrol_data &d, uint64_t cmd)
{
	// Finished or unused ids are 0, so command 0 has to be refused first or it would match them.
	return cmd && (d.sub_state == 1 || d.sub_state == 2) &&
	       (cmd == d.pan_id || cmd == d.tilt_id || cmd == d.zoom_id || cmd == d.focus_id);
}

} // namespace

std::string ptzfc_patrol_format(ptzfc_patrol_node *nodes)
{
	std::string text;
	if (!nodes)
		return text;
	text.reserve(PTZF_PATROL_TEXT_MAX);
	bool ended = false;
	for (int32_t n = 0; n < PTZF_PATROL_NODES; n++) {
		// Formatting also changes the caller's array: from the first empty node on, all nodes are
		// reset, so leftovers behind a gap are neither stored nor played.
		if (!ended && nodes[n].v[PTZF_NODE_TIME] < 0)
			ended = true;
		if (ended)
			nodes[n] = kClearedNode;
		const int32_t *v = nodes[n].v;
		char record[160];
		// The text order differs from the array order: one_push, at index 1 in the node, is
		// written sixth, after the four speeds. A start node {0, 0, 5, 5, 7, 5, ...} becomes
		// "0,5,5,7,5,0,...". A record that would not fit is left out whole.
		const int len = snprintf(record, sizeof record, "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d|", v[0], v[2], v[3], v[4],
					 v[5], v[1], v[6], v[7], v[8], v[9]);
		/* The stored text has room for 21000 bytes with its zero. */
		if (len <= 0 || text.size() + static_cast<size_t>(len) >= PTZF_PATROL_TEXT_MAX)
			break;
		text.append(record, static_cast<size_t>(len));
	}
	return text;
}

void ptzfc_clear_patrol_path(ptzfc_patrol_node *nodes)
{
	if (nodes)
		std::fill(nodes, nodes + PTZF_PATROL_NODES, kClearedNode);
}

int32_t ptzfc_patrol_update_nvram(int32_t path, ptzfc_patrol_node *nodes)
{
	if (path < 0 || path >= PTZF_PATROL_MAX || !nodes)
		return -1;
	const std::string text = ptzfc_patrol_format(nodes);
	char key[32];
	// Keys count from 1: path 0 is stored under PATROL_POS_INFO_01.
	snprintf(key, sizeof key, "PATROL_POS_INFO_%02d", path + 1);
	ptzfc_store_set(key, text.c_str());
	PATROL_LOGF("l_buf:%s", text.c_str());
	return ptzfc_store_commit();
}

int32_t ptzfc_job_clear_patrol(ptzfc_stream_state *s, int32_t path)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !s || path < 0 || path >= PTZF_PATROL_MAX)
		return -1;
	// A patrol using this path is ended first. While learning, that saves the path once more, so
	// the clearing has to come afterwards to win.
	if (patrol_running(s) && s->patrol.path == path && s->patrol.nodes)
		ptzfc_patrol_update_end_pos_and_nvram(s, 1);
	ptzfc_patrol_node *nodes = c->data[s->stream_id].patrol[path];
	ptzfc_clear_patrol_path(nodes);
	return ptzfc_patrol_update_nvram(path, nodes);
}

int64_t ptzfc_patrol_learning_time(const ptzfc_stream_state *s)
{
	return s ? common_get_monotonic_us() - s->patrol.cycle_start_us : 0;
}

int32_t ptzfc_set_focus_working_mode(uint64_t cmd, int32_t mode)
{
	ptzfc_center *c = centre();
	ptzfc_protocol_handler *h = c ? c->focus_handler : nullptr;
	if (!h || !h->ops.set_focus_working_mode || h->ops.set_focus_working_mode(h->object, cmd, mode, 1) != 0)
		return -1;
	// Noted only after the handler accepted the mode; after a failure the old value remains and
	// the next switch to patrol can try again.
	c->focus_working_mode = mode;
	return 0;
}

int32_t ptzfc_wait_cmd_complete_all(uint64_t cmd, int32_t option, ptzfc_position *)
{
	ptzfc_center *c = centre();
	if (!c)
		return -999;
	bool offered = false;
	int32_t first = 0;
	for (ptzfc_interface *itf : c->interfaces) {
		std::vector<ptzfc_protocol_handler *> handlers;
		{
			// The list is copied so that the interface lock is not held during waits that may take
			// long.
			std::lock_guard l(itf->lock);
			handlers = itf->handlers;
		}
		for (ptzfc_protocol_handler *h : handlers) {
			if (!h->ops.wait_cmd_complete)
				continue;
			offered = true;
			const int32_t r = h->ops.wait_cmd_complete(h->object, cmd, option, nullptr);
			// Every handler that offers a wait is asked, even after a failure; the first non-zero
			// result is the one returned.
			if (r != 0 && first == 0)
				first = r;
		}
	}
	return offered ? first : -999;
}

int32_t ptzfc_switch_to_patrol_mode(ptzfc_stream_state *s, int32_t path, int32_t patrol_mode, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->data)
		return -1;
	// A self-return can only play a path, so return_flag together with learning is refused.
	if (!c->pan_tilt_present || path < 0 || path >= PTZF_PATROL_MAX || (return_flag && patrol_mode == 0)) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	// A second request to learn leaves the recording in progress alone instead of restarting it.
	if (patrol_mode == 0 && s->state_machine == PTZF_STATE_PATROL && learning(s))
		return -1;
	ptzfc_patrol_node *nodes = c->data[s->stream_id].patrol[path];
	// Playback needs a recorded start node whose pan and tilt are not below the centre's minimum.
	if (patrol_mode == 1 && (nodes[0].v[PTZF_NODE_TIME] < 0 || nodes[0].v[PTZF_NODE_P] < c->pan_min ||
				 nodes[0].v[PTZF_NODE_T] < c->tilt_min)) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	if (patrol_mode != 0 && patrol_mode != 1) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	ptzfc_reset_main_queue();
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->patrol = {};
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_PATROL;
		s->patrol.patrol_mode = patrol_mode;
		// Below -998 the completion callback ignores reports, which shuts out those that arrive
		// during the stop below. Sub-state 1 opens it again.
		s->patrol.sub_state = -999;
		s->patrol.path = path;
		s->patrol.nodes = nodes;
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	{
		std::lock_guard l(c->lock);
		ptzfc_patrol_data &d = s->patrol;
		d.sub_state = 1;
		d.node_index = 0;
		d.cycle_start_us = d.next_deadline_us = d.last_move_us = common_get_monotonic_us();
	}
	ptzfc_update_ptzf_osd();
	if (c->focus_working_mode != 1)
		ptzfc_set_focus_working_mode(ptzfc_next_cmd_no(c), 1);
	if (patrol_mode == 0) {
		PATROL_LOGF("(2.1) CASE PATROL_LEARING");
		// Clears the path in memory only; this code writes the store when learning ends.
		ptzfc_clear_patrol_path(nodes);
		PATROL_LOGF("(2.2) !!! switch, partol update node");
		int32_t pos[4];
		/* Without a start position there is nothing to learn from. */
		if (ptzfc_read_position_bounded(s, pos) != 0) {
			ptzfc_init_manual_mode(s, 1);
			return -1;
		}
		// Node 0 is the start position at time 0, so recording goes on at index 1.
		nodes[0] = {{0, 0, 5, 5, 7, 5, pos[0], pos[1], pos[2], pos[3]}};
		PATROL_LOGF("(2.3) switch:index++,x pos:%d (no save!!)", pos[0]);
		s->patrol.node_index = 1;
		return 0;
	}
	{
		std::lock_guard l(c->lock);
		s->patrol.current = nodes[0];
		// Changes only the playing copy, not the recorded node. The non-zero speeds make the first
		// step move pan, tilt, zoom and then focus to the start, even where the camera seems to be
		// there already.
		s->patrol.current.v[PTZF_NODE_ONE_PUSH] = 0;
		set_speeds(&s->patrol.current, 5, 5, 4, 4);
	}
	if (jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_PATROL_STATUS, s->stream_id, 0, 0, 0) != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

void ptzfc_patrol_update_end_pos_and_nvram(ptzfc_stream_state *s, int32_t finish)
{
	ptzfc_center *c = centre();
	if (!c || !s || !s->patrol.nodes)
		return;
	ptzfc_patrol_data &d = s->patrol;
	if (!learning(s)) {
		// In playback there is nothing to save. With finish 0 the camera is only stopped, since
		// the caller switches the mode itself right afterwards.
		if (finish == 0)
			ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
		else
			ptzfc_init_manual_mode(s, 1);
		return;
	}
	// A node that already has a time is kept, and the end position gets the next one, as long as
	// there is room.
	if (d.node_index < PTZF_PATROL_NODES - 1 && d.nodes[d.node_index].v[PTZF_NODE_TIME] > 0)
		d.node_index++;
	for (ptzfc_patrol_node *&rec : d.recording)
		if (rec) {
			stamp(s, rec);
			read_into(s, rec);
		}
	if (d.node_index < PTZF_PATROL_NODES) {
		ptzfc_patrol_node *n = &d.nodes[d.node_index];
		// The closing node holds the position and time at which learning ended, so a final pause
		// is part of the path and delays the return to node 0.
		stamp(s, n);
		read_into(s, n);
		n->v[PTZF_NODE_ONE_PUSH] = 0;
		set_speeds(n, 5, 5, 5, 5);
	}
	PATROL_LOGF("patrol_info_index:%d", d.path);
	ptzfc_patrol_update_nvram(d.path, d.nodes);
	if (finish == 1)
		ptzfc_init_manual_mode(s, 1);
}

int32_t ptzfc_patrol_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return PTZF_NOT_HANDLED;
	ptzfc_patrol_data &d = s->patrol;
	if (d.path < 0 || d.path >= PTZF_PATROL_MAX || !d.nodes) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	// Must come before the code below: here param2 is the report type as a number, not a pointer
	// to a request.
	if (job == PTZF_JOB_PATROL_MOVING_COMPLETE)
		return learning(s) ? learn_completed(s, static_cast<uint32_t>(reinterpret_cast<intptr_t>(param2)))
				   : PTZF_NOT_HANDLED;
	if (!param2)
		return job == PTZF_JOB_SET_PATROL_STATUS && !learning(s) ? play_step(c, s) : PTZF_NOT_HANDLED;
	if (job == PTZF_JOB_SET_PATROL_STATUS) {
		const auto *q = static_cast<const ptzfc_mode_request *>(param2);
		// In this request first is the path, second tells on from off, and third is the patrol
		// mode.
		if (q->second) {
			if (q->first == d.path && q->third == d.patrol_mode)
				return 0; /* already running */
			// Finish 0 saves a path being learned, or stops the playback, before the switch resets
			// the patrol data.
			ptzfc_patrol_update_end_pos_and_nvram(s, 0);
			return ptzfc_switch_to_patrol_mode(s, q->first, q->third, 0);
		}
		if (patrol_running(s))
			ptzfc_patrol_update_end_pos_and_nvram(s, 1);
		return 0;
	}
	if (job == PTZF_JOB_SET_AUTO_TRACKING_STATUS)
		return static_cast<const ptzfc_mode_request *>(param2)->first ? ptzfc_switch_to_auto_tracking_mode(s, 0)
									      : PTZF_NOT_HANDLED;
	if (learning(s)) {
		switch (job) {
		case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING:
			return learn_move(c, s, job, static_cast<ptzfc_move_request *>(param2));
		case PTZF_JOB_SET_FOCUS_ONE_PUSH:
			return learn_one_push(s, stream, static_cast<const ptzfc_one_push_record *>(param2));
		case PTZF_JOB_STOP_PTZF_MOVING: {
			const auto *r = static_cast<const ptzfc_stop_request *>(param2);
			// A stop during learning halts the camera but not the recording.
			return ptzfc_pure_stop_moving(s->stream_id, r->cmd_no, r->pan, r->tilt, r->zoom, r->focus, r->wait);
		}
		case PTZF_JOB_INITIALIZE_LENS:
			return -999;
		default:
			return PTZF_NOT_HANDLED;
		}
	}
	switch (job) {
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING: {
		// The predicate tells the patrol's own commands from foreign ones. For the one-push job
		// below only focus_id counts, as play_step issues no other command of that kind.
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return own_move(d, cmd); }, 1);
	}
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return cmd && cmd == d.focus_id; }, 1);
	}
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return PTZF_NOT_HANDLED;
	default:
		return ptzfc_switch_by_mode_job(s, job, param2);
	}
}

void ptzfc_patrol_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	ptzfc_patrol_data &d = s->patrol;
	// This function takes no lock, while play_step guards sub_state with the centre lock, so the
	// caller must hold that lock.
	if (d.sub_state < -998)
		return;
	const bool matched = ptzfc_clear_move_ids(cmd, type, &d.pan_id, &d.tilt_id, &d.zoom_id, &d.focus_id);
	if (learning(s)) {
		// Reading positions and writing nodes is left to the main queue, where learn_completed
		// handles the type passed here.
		jobq_add_job(c->main_queue, 0, PTZF_JOB_PATROL_MOVING_COMPLETE, s->stream_id, static_cast<int64_t>(type), 0,
			     0);
		return;
	}
	/* Only a report of the node's own move is an arrival: the stop on
	 * entry may report before the move has its ids. */
	if (d.sub_state == 1 && matched && (type <= 3 || type == 6) && !d.pan_id && !d.tilt_id && !d.zoom_id) {
		// Pan, tilt and zoom must all have reported. If pan and tilt were started, the pan report
		// leaves tilt_id set and only the tilt report gets here.
		d.sub_state = 2;
		jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_PATROL_STATUS, s->stream_id, 0, 0, 0);
	}
}

void ptzfc_patrol_mode_regular_check(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s || !s->patrol.nodes)
		return;
	ptzfc_patrol_data &d = s->patrol;
	const int64_t now = common_get_monotonic_us();
	if (!learning(s)) {
		// Both tests are needed. Before a node due in 60 s the deadline lies 63 s ahead, so the
		// long pause is no stall; once the move starts, it has 40 s to report.
		if (d.next_deadline_us > 0 && d.next_deadline_us < now && now - d.last_move_us > kStallUs) {
			PATROL_LOGF("patrol stalled, back to manual mode");
			ptzfc_patrol_update_end_pos_and_nvram(s, 1);
		}
		return;
	}
	// Learning has a time limit; the path recorded so far is saved when it is reached.
	if (now - d.cycle_start_us >= PTZF_PATROL_LEARN_US) {
		if (patrol_running(s))
			ptzfc_patrol_update_end_pos_and_nvram(s, 1);
		return;
	}
	if (ptzfc_patrol_node *rec = d.recording[0]) {
		int32_t pos[4];
		int32_t direction;
		{
			std::lock_guard l(c->lock);
			direction = s->pan_direction;
		}
		if (direction != 0 && ptzfc_read_position_bounded(s, pos) == 0) {
			const ptrdiff_t k = rec - d.nodes;
			if (d.node_index == 0)
				PATROL_LOGF("(8)patrolpath_data->node_array");
			// The leg is measured from the node before the recorded one, or from node 0 if there
			// is none.
			const ptzfc_patrol_node &prev = d.node_index == 0 || k <= 0 ? d.nodes[0] : d.nodes[k - 1];
			/* A pan of 170 degrees or more is split, so playback turns
			 * the same way round. */
			if (ptzc_calculate_pan_moving_distance(direction, 36000, 0, prev.v[PTZF_NODE_P], pos[0]) >=
			    PTZF_SCAN_LONG_LEG) {
				PATROL_LOGF("p:%d t:%d z:%d f:%d", pos[0], pos[1], pos[2], c->focus_position);
				*rec = {{0, 0, 5, 5, 5, 5, pos[0], pos[1], pos[2], c->focus_position}};
				// The current position stays behind in rec as a waypoint, while its copy in the
				// open node takes over the recording and receives the final position. Without a
				// free node, only rec is updated.
				if (d.node_index <= PTZF_PATROL_NODES - 2) {
					ptzfc_patrol_node *n = &d.nodes[d.node_index];
					*n = *rec;
					for (ptzfc_patrol_node *&r : d.recording)
						r = n;
					PATROL_LOGF("index++,x pos:%d", n->v[PTZF_NODE_P]);
					d.node_index++;
				}
			}
		}
	}
	// Reached only while learning, since playback has returned above; refreshes the display about
	// once a second.
	if (now - d.last_osd_us >= kOsdEveryUs) {
		d.last_osd_us = now;
		ptzfc_update_ptzf_osd();
	}
}
