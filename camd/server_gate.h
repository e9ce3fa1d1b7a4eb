/*
 * server_gate.h - who may hold the HTTP, RTSP and multicast servers paused.
 *
 * A server serves only while no cause that covers it is held. Each cause
 * is counted: every hold has its own release, and a server published at
 * any moment takes the state the held causes give it. So no order of
 * server creation, video change and start-up can leave a server paused
 * after the last cause covering it is gone.
 *
 * The gate owns no server: it reaches the current ones through a table the
 * service core attaches (server_gate_attach).
 */
#ifndef CAMD_SERVER_GATE_H
#define CAMD_SERVER_GATE_H

#include <cstdint>

/* ---- servers and causes ---- */

enum server_gate_kind : int32_t {
	SERVER_GATE_HTTP = 0,
	SERVER_GATE_RTSP = 1,
	SERVER_GATE_MULTICAST = 2,
	SERVER_GATE_KINDS = 3,
};

enum server_gate_cause : int32_t {
	/* From the gate's reset until the start-up video setting is applied. */
	SERVER_GATE_START_UP = 0,
	/* While a video setting is applied (HTTP keeps serving). */
	SERVER_GATE_VIDEO_CHANGE = 1,
	SERVER_GATE_CAUSES = 2,
};

/* How to reach the current server of one kind. Each slot is called under
 * the gate's lock and must not call the gate; a missing server is a no-op.
 * stage answers the server's stage flag, -1 without a server. */
struct server_gate_ops {
	void (*pause)();
	void (*resume)();
	int32_t (*stage)();
};

/* ---- set-up ---- */

/* ops[SERVER_GATE_KINDS], kept (static storage), or nullptr to detach. */
void server_gate_attach(const server_gate_ops *ops);
/* A new start: the start-up cause held once, every other cause released. */
void server_gate_reset();

/* ---- causes ---- */

/* Holds cause: every server it covers pauses. Any thread. */
void server_gate_hold(server_gate_cause cause);
/* Ends one hold of cause (none held: nothing); a server that no other held
 * cause covers resumes. Any thread. */
void server_gate_release(server_gate_cause cause);

/* ---- servers ---- */

/* The server of kind was just published: it takes the gate's state. */
void server_gate_opened(server_gate_kind kind);
/* Gives every server still initialising (published without
 * server_gate_opened) the gate's state. */
void server_gate_refresh();

/* ---- queries ---- */

/* 1 when some held cause covers kind, else 0. */
int32_t server_gate_is_held(server_gate_kind kind);

#endif
