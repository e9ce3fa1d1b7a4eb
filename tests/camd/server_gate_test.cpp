// The server pause gate: every order of server creation, start-up and
// overlapping video changes, checked after each step against what the held
// causes allow, and a concurrent run of the same events.
#include "camd/server_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t k_none = -1, k_paused = 0, k_running = 1, k_initialising = 3;

std::array<std::atomic<int32_t>, SERVER_GATE_KINDS> g_stage{k_none, k_none, k_none};
std::array<std::atomic<int32_t>, SERVER_GATE_KINDS> g_resumes{0, 0, 0};

template <int K>
void pause_server()
{
	if (g_stage[K] != k_none)
		g_stage[K] = k_paused;
}
template <int K>
void resume_server()
{
	if (g_stage[K] != k_none) {
		g_stage[K] = k_running;
		++g_resumes[K];
	}
}
template <int K>
int32_t stage_of()
{
	return g_stage[K];
}

const server_gate_ops k_ops[SERVER_GATE_KINDS] = {
	{.pause = pause_server<0>, .resume = resume_server<0>, .stage = stage_of<0>},
	{.pause = pause_server<1>, .resume = resume_server<1>, .stage = stage_of<1>},
	{.pause = pause_server<2>, .resume = resume_server<2>, .stage = stage_of<2>},
};

/* A server is created initialising, paused by its own start, then opened
 * through the gate, as the service core does. */
void open_server(server_gate_kind kind)
{
	g_stage[kind] = k_initialising;
	g_stage[kind] = k_paused;
	server_gate_opened(kind);
}

void fresh()
{
	for (auto &s : g_stage)
		s = k_none;
	for (auto &r : g_resumes)
		r = 0;
	server_gate_attach(k_ops);
	server_gate_reset();
}

enum event { OPEN_HTTP, OPEN_RTSP, OPEN_MULTICAST, START_UP_DONE, VIDEO1_HOLD, VIDEO1_END, VIDEO2_HOLD, VIDEO2_END };
const char *const k_names[] = {"open http",	 "open rtsp",	  "open multicast", "start-up done",
			       "video 1 starts", "video 1 ends", "video 2 starts", "video 2 ends"};

void run(event e)
{
	switch (e) {
	case OPEN_HTTP: open_server(SERVER_GATE_HTTP); break;
	case OPEN_RTSP: open_server(SERVER_GATE_RTSP); break;
	case OPEN_MULTICAST: open_server(SERVER_GATE_MULTICAST); break;
	case START_UP_DONE: server_gate_release(SERVER_GATE_START_UP); break;
	case VIDEO1_HOLD:
	case VIDEO2_HOLD: server_gate_hold(SERVER_GATE_VIDEO_CHANGE); break;
	case VIDEO1_END:
	case VIDEO2_END: server_gate_release(SERVER_GATE_VIDEO_CHANGE); break;
	}
}

} // namespace

// Every order of the eight events (each video change starting before it
// ends): after each step an existing server runs exactly when no cause
// covering it is live (HTTP runs through video changes), and at the end
// every server runs.
TEST(ServerGate, NoOrderLeavesAServerPaused)
{
	std::vector<int> order{0, 1, 2, 3, 4, 5, 6, 7};
	int32_t orders = 0;
	do {
		auto at = [&](int e) { return std::find(order.begin(), order.end(), e) - order.begin(); };
		if (at(VIDEO1_HOLD) > at(VIDEO1_END) || at(VIDEO2_HOLD) > at(VIDEO2_END))
			continue;
		++orders;
		fresh();
		bool start_up = true;
		int32_t video = 0;
		std::string trace;
		for (int e : order) {
			run(static_cast<event>(e));
			trace += std::string(k_names[e]) + "; ";
			start_up = start_up && e != START_UP_DONE;
			video += e == VIDEO1_HOLD || e == VIDEO2_HOLD ? 1 : e == VIDEO1_END || e == VIDEO2_END ? -1 : 0;
			for (int32_t k = 0; k < SERVER_GATE_KINDS; ++k) {
				if (g_stage[k] == k_none)
					continue;
				const bool held = start_up || (k != SERVER_GATE_HTTP && video > 0);
				ASSERT_EQ(g_stage[k].load(), held ? k_paused : k_running) << "server " << k << " after " << trace;
				ASSERT_EQ(server_gate_is_held(static_cast<server_gate_kind>(k)), held ? 1 : 0) << trace;
			}
		}
		for (int32_t k = 0; k < SERVER_GATE_KINDS; ++k)
			ASSERT_EQ(g_stage[k].load(), k_running) << "server " << k << " at the end of " << trace;
	} while (std::next_permutation(order.begin(), order.end()));
	EXPECT_EQ(orders, 40320 / 4);
}

// A server is resumed once per pause: multicast starts its senders on a
// resume, so a release that changes nothing must not resume it again.
TEST(ServerGate, ResumesOnlyOnAChange)
{
	fresh();
	open_server(SERVER_GATE_MULTICAST);
	server_gate_release(SERVER_GATE_START_UP);
	server_gate_release(SERVER_GATE_START_UP); // nothing held: nothing happens
	server_gate_release(SERVER_GATE_VIDEO_CHANGE);
	EXPECT_EQ(g_resumes[SERVER_GATE_MULTICAST].load(), 1);
	server_gate_hold(SERVER_GATE_VIDEO_CHANGE);
	EXPECT_EQ(g_stage[SERVER_GATE_MULTICAST].load(), k_paused);
	server_gate_release(SERVER_GATE_VIDEO_CHANGE);
	EXPECT_EQ(g_resumes[SERVER_GATE_MULTICAST].load(), 2);
	EXPECT_EQ(g_stage[SERVER_GATE_MULTICAST].load(), k_running);
	server_gate_refresh(); // not initialising: left alone
	EXPECT_EQ(g_resumes[SERVER_GATE_MULTICAST].load(), 2);
	// A server published behind the gate's back is picked up.
	g_stage[SERVER_GATE_HTTP] = k_initialising;
	server_gate_refresh();
	EXPECT_EQ(g_stage[SERVER_GATE_HTTP].load(), k_running);
}

// The same events from threads that race for real: start-up, two video
// changes and the three servers opening at once, many times over.
TEST(ServerGate, ConcurrentStartUpEndsWithServersRunning)
{
	for (int round = 0; round < 300; ++round) {
		fresh();
		std::atomic<bool> go{false};
		std::vector<std::thread> threads;
		auto wait = [&] {
			while (!go.load())
				std::this_thread::yield();
		};
		for (int e : {OPEN_HTTP, OPEN_RTSP, OPEN_MULTICAST, START_UP_DONE})
			threads.emplace_back([&, e] {
				wait();
				run(static_cast<event>(e));
			});
		for (int v = 0; v < 2; ++v)
			threads.emplace_back([&] {
				wait();
				server_gate_hold(SERVER_GATE_VIDEO_CHANGE);
				server_gate_release(SERVER_GATE_VIDEO_CHANGE);
			});
		go = true;
		for (std::thread &t : threads)
			t.join();
		for (int32_t k = 0; k < SERVER_GATE_KINDS; ++k)
			ASSERT_EQ(g_stage[k].load(), k_running) << "server " << k << " in round " << round;
	}
}
