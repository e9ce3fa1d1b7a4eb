/*
 * ptzf_patrol_mode.h - the patrol mode of a PTZ stream: learning records
 * the user's own pan, tilt, zoom and focus moves (when each began, where
 * it ended) for at most 600 s and 300 nodes; playback replays the nodes
 * with their recorded timing and starts over at node 0. A path is stored
 * as the text PATROL_POS_INFO_nn, which ptzfc_patrol_format writes and
 * ptzfc_load_patrol_text reads.
 *
 * The completion handler runs on the receive thread that got the report,
 * inside the centre mutex, and only posts jobs; node updates happen on the
 * main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_PATROL_MODE_H
#define COMPONENT_PTZFC_PTZF_PATROL_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>
#include <string>

/* Integers of a ptzfc_patrol_node. */
enum : int32_t {
	PTZF_NODE_TIME = 0,
	PTZF_NODE_ONE_PUSH = 1,
	PTZF_NODE_PS = 2,
	PTZF_NODE_TS = 3,
	PTZF_NODE_ZS = 4,
	PTZF_NODE_FS = 5,
	PTZF_NODE_P = 6,
	PTZF_NODE_T = 7,
	PTZF_NODE_Z = 8,
	PTZF_NODE_F = 9,
};

/* The stored text of 300 nodes, shorter than PTZF_PATROL_TEXT_MAX. Nodes
 * from the first one with a negative time on are cleared (in `nodes` as
 * well). Records that would not fit are left out; the loader reads them
 * as unused. */
std::string ptzfc_patrol_format(ptzfc_patrol_node *nodes);
/* Writes path 0..15 as PATROL_POS_INFO_nn and commits: the commit's result. */
int32_t ptzfc_patrol_update_nvram(int32_t path, ptzfc_patrol_node *nodes);
/* Every node cleared (time -1, positions -999). */
void ptzfc_clear_patrol_path(ptzfc_patrol_node *nodes);
/* Job 25: ends (and saves) the patrol when it runs this path, then clears
 * and saves the path. */
int32_t ptzfc_job_clear_patrol(ptzfc_stream_state *state, int32_t path);

/* Enters learning (patrol_mode 0) or playback (1) of path 0..15. */
int32_t ptzfc_switch_to_patrol_mode(ptzfc_stream_state *state, int32_t path, int32_t patrol_mode,
				    int32_t return_flag);
int32_t ptzfc_patrol_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_patrol_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);
void ptzfc_patrol_mode_regular_check(ptzfc_stream_state *state);
/* Ends learning (saving the path) or playback; finish 1 also returns the
 * stream to manual mode. */
void ptzfc_patrol_update_end_pos_and_nvram(ptzfc_stream_state *state, int32_t finish);
/* Microseconds since learning (or the playback cycle) began. */
int64_t ptzfc_patrol_learning_time(const ptzfc_stream_state *state);
/* The focus module's working mode, waiting for the reply: 0, or -1. */
int32_t ptzfc_set_focus_working_mode(uint64_t cmd, int32_t mode);
/* Waits on every driver that can wait for `cmd`, asking for no result.
 * Result: the earliest failure seen, 0 if every driver succeeded, -999 if
 * no driver can wait. `position` is not filled and may be null. */
int32_t ptzfc_wait_cmd_complete_all(uint64_t cmd, int32_t option, ptzfc_position *position);

/* Learning ends after this long. */
#define PTZF_PATROL_LEARN_US 600000000LL

#endif
