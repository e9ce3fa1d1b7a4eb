/*
 * server_gate.cpp - the pause causes of the servers (see the header).
 */
#include "camd/server_gate.h"

#include <array>
#include <mutex>

namespace {

// Each kind is one bit of a cause's mask: HTTP gives 1, RTSP 2 and multicast 4, so the start-up
// row is 7 and the video-change row 6.
constexpr uint32_t bit(server_gate_kind kind) { return 1u << kind; }

/* Which servers each cause holds paused. */
struct cause_row {
	server_gate_cause cause;
	uint32_t servers;
};

constexpr cause_row k_causes[] = {
	{.cause = SERVER_GATE_START_UP,
	 .servers = bit(SERVER_GATE_HTTP) | bit(SERVER_GATE_RTSP) | bit(SERVER_GATE_MULTICAST)},
	/* Web pages stay up while the encoders restart. */
	{.cause = SERVER_GATE_VIDEO_CHANGE, .servers = bit(SERVER_GATE_RTSP) | bit(SERVER_GATE_MULTICAST)},
};
// A cause added to the enum without a row here stops the build instead of silently covering no
// server.
static_assert(std::size(k_causes) == SERVER_GATE_CAUSES);
static_assert(k_causes[SERVER_GATE_START_UP].cause == SERVER_GATE_START_UP &&
	      k_causes[SERVER_GATE_VIDEO_CHANGE].cause == SERVER_GATE_VIDEO_CHANGE);

constexpr int32_t k_stage_initialising = 3; /* shared by the three servers */

struct gate {
	std::mutex lock;
	const server_gate_ops *ops = nullptr;
	// Start-up counts as held from the first moment, so a server opened before server_gate_reset
	// runs is paused too.
	std::array<int32_t, SERVER_GATE_CAUSES> holds{1, 0};
	/* What the gate last told each server: -1 nothing yet, 0 paused, 1 running. */
	std::array<int32_t, SERVER_GATE_KINDS> told{-1, -1, -1};
};

gate g_gate;

bool held(server_gate_kind kind)
{
	for (const cause_row &row : k_causes)
		if (g_gate.holds[row.cause] > 0 && (row.servers & bit(kind)))
			return true;
	return false;
}

/* Tells the server of kind its state; only a change is told unless forced. */
void tell(server_gate_kind kind, bool force)
{
	const int32_t running = held(kind) ? 0 : 1;
	if (!force && g_gate.told[kind] == running)
		return;
	// Recorded even with no table attached; server_gate_attach wipes it back to -1, so nothing
	// stale suppresses a later call.
	g_gate.told[kind] = running;
	if (!g_gate.ops)
		return;
	const server_gate_ops &ops = g_gate.ops[kind];
	if (running) {
		if (ops.resume)
			ops.resume();
	} else if (ops.pause) {
		ops.pause();
	}
}

void tell_all()
{
	for (int32_t k = 0; k < SERVER_GATE_KINDS; ++k)
		tell(static_cast<server_gate_kind>(k), false);
}

bool valid(server_gate_cause cause) { return cause >= 0 && cause < SERVER_GATE_CAUSES; }

} // namespace

void server_gate_attach(const server_gate_ops *ops)
{
	std::lock_guard guard(g_gate.lock);
	g_gate.ops = ops;
	// -1 equals neither state, so the next hold or release reaches every server of the new table;
	// attaching itself calls none.
	g_gate.told.fill(-1);
}

void server_gate_reset()
{
	std::lock_guard guard(g_gate.lock);
	g_gate.holds.fill(0);
	g_gate.holds[SERVER_GATE_START_UP] = 1;
	g_gate.told.fill(-1);
}

void server_gate_hold(server_gate_cause cause)
{
	if (!valid(cause))
		return;
	std::lock_guard guard(g_gate.lock);
	++g_gate.holds[cause];
	tell_all();
}

void server_gate_release(server_gate_cause cause)
{
	if (!valid(cause))
		return;
	std::lock_guard guard(g_gate.lock);
	// Without this test a surplus release would leave -1, and the next hold would only reach 0 and
	// pause nothing.
	if (g_gate.holds[cause] > 0)
		--g_gate.holds[cause];
	tell_all();
}

void server_gate_opened(server_gate_kind kind)
{
	if (kind < 0 || kind >= SERVER_GATE_KINDS)
		return;
	std::lock_guard guard(g_gate.lock);
	// Forced because told[] may still describe the previous server of this kind, while the new one
	// has heard nothing.
	tell(kind, true);
}

void server_gate_refresh()
{
	std::lock_guard guard(g_gate.lock);
	if (!g_gate.ops)
		return;
	// Also forced: a server still at this stage may differ from what told[] says about its
	// predecessor.
	for (int32_t k = 0; k < SERVER_GATE_KINDS; ++k)
		if (g_gate.ops[k].stage && g_gate.ops[k].stage() == k_stage_initialising)
			tell(static_cast<server_gate_kind>(k), true);
}

int32_t server_gate_is_held(server_gate_kind kind)
{
	if (kind < 0 || kind >= SERVER_GATE_KINDS)
		return 0;
	std::lock_guard guard(g_gate.lock);
	return held(kind) ? 1 : 0;
}
