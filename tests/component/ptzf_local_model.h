/*
 * ptzf_local_model.h - the board's head or zoom model run in the test's
 * process on an in-memory serial line (test_serial_line.h), its moves and
 * journal on the platform clock, and polling waits on that clock: under
 * running_test_clock the models' minutes pass in test time.
 */
#ifndef TESTS_COMPONENT_PTZF_LOCAL_MODEL_H
#define TESTS_COMPONENT_PTZF_LOCAL_MODEL_H

#include "board/devices/head_model.h"
#include "board/devices/serial_model.h"
#include "board/devices/zoom_model.h"
#include "platform/platform.h"
#include "tests/lib/test_serial_line.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ptzf_test {

using namespace std::chrono_literals;

/* The platform's monotonic clock (the test clock while one is installed)
 * as a std::chrono clock. */
struct clk {
	using duration = std::chrono::microseconds;
	using rep = duration::rep;
	using period = duration::period;
	using time_point = std::chrono::time_point<clk>;
	static constexpr bool is_steady = true;
	static time_point now() { return time_point(duration(plat_mono_us())); }
};

/* Polls on the platform clock: in test time, time moves while it waits. */
inline bool wait_until(const std::function<bool()> &cond, int seconds = 60)
{
	const auto end = clk::now() + std::chrono::seconds(seconds);
	while (clk::now() < end) {
		if (cond())
			return true;
		plat_sleep_us(25000);
	}
	return cond();
}

/* A model run in this process: its in-memory line, its thread, and its
 * journal kept in memory with test-clock stamps. */
struct local_model {
	test_serial_line line;
	std::mutex journal_lock;
	std::vector<std::pair<double, std::string>> journal;
	/* The reads alone (the hex of each), for the tests' polls. */
	std::vector<std::pair<double, std::string>> reads;
	std::unique_ptr<head_model> head;
	std::unique_ptr<zoom_model> zoom;
	std::thread thread;

	local_model(const std::string &path, const std::string &tag) : line(path)
	{
		ptz_model_io io{
			.now_us = [] { return plat_mono_us(); },
			.send =
				[this, tag](const uint8_t *d, size_t n) {
					note(tag + " tx " + serial_model_hex(d, n));
					line.give({d, d + n});
				},
			.note = [this, tag](const std::string &text) { note(tag + " " + text); },
			.pause = [](int64_t us) { plat_sleep_us(us); },
		};
		if (tag == "head")
			head = std::make_unique<head_model>(std::move(io), -1000, 9000);
		else
			zoom = std::make_unique<zoom_model>(std::move(io));
		thread = std::thread([this, tag] { serve(tag); });
	}
	~local_model()
	{
		line.hang_up();
		thread.join();
	}
	void note(const std::string &text)
	{
		std::lock_guard l(journal_lock);
		journal.emplace_back(double(plat_mono_us()) / 1e6, text);
	}
	/* As the board program: each read journaled and handed over; the zoom
	 * module's moves end when their time comes. */
	void serve(const std::string &tag)
	{
		while (!line.hung_up()) {
			const int64_t until = zoom ? zoom->next_finish_us() : INT64_MAX;
			const test_serial_line::bytes b = line.take_any(until);
			if (!b.empty()) {
				const std::string hex = serial_model_hex(b.data(), b.size());
				{
					std::lock_guard l(journal_lock);
					const double t = double(plat_mono_us()) / 1e6;
					journal.emplace_back(t, tag + " rx " + hex);
					reads.emplace_back(t, hex);
				}
				head ? head->receive(b.data(), b.size()) : zoom->receive(b.data(), b.size());
			}
			if (zoom)
				zoom->tick();
		}
	}
	std::string control(const std::string &args)
	{
		std::vector<std::string> w;
		std::istringstream in(args);
		for (std::string word; in >> word;)
			w.push_back(word);
		std::optional<std::string> r = head ? head->control(w) : zoom->control(w);
		return r ? *r : "error: unknown command\n";
	}
};

} // namespace ptzf_test

#endif
