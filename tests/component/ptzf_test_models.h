/*
 * ptzf_test_models.h - the board's head and zoom models and a PTZ centre
 * started on them, for tests that drive the real centre, drivers and
 * receive threads against simulated hardware. By default the models run in
 * this process on in-memory serial lines and everything runs on the test
 * clock (running_test_clock.h), so that the minutes a tour or a dwell takes
 * pass in test time; a test may run them as the board programs on
 * pseudo-terminals in real time instead (real_time = true).
 */
#ifndef TESTS_COMPONENT_PTZF_TEST_MODELS_H
#define TESTS_COMPONENT_PTZF_TEST_MODELS_H

#include "component/ptzfc/ptzf_center.h"
#include "tests/component/ptzf_local_model.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace ptzf_test {

/* One board model process serving port N of a directory; its journal
 * lines are "<tag> rx <frame>". */
struct model {
	std::string exe, tag, dir, port;
	pid_t pid = -1;
	std::unique_ptr<local_model> local;
	std::vector<std::pair<double, std::string>> reads_seen;
	int generation = 0; /* one more each time the model starts */

	/* The in-process model on the line DIR/dev/ttyS<port>. */
	void start_local(const std::string &directory)
	{
		dir = directory;
		reads_seen.clear();
		generation++;
		local = std::make_unique<local_model>(dir + "/dev/ttyS" + port, tag);
	}

	void start(const std::string &directory, std::vector<std::string> extra)
	{
		dir = directory;
		reads_seen.clear();
		generation++;
		std::string journal = "BOARD_JOURNAL=" + dir + "/" + tag + ".journal";
		std::vector<char *> env;
		for (char **e = environ; *e; e++)
			env.push_back(*e);
		env.push_back(journal.data());
		env.push_back(nullptr);
		std::vector<std::string> args = {exe, dir, port};
		args.insert(args.end(), extra.begin(), extra.end());
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		/* The model dies with the test: a test stopped by a sanitizer
		 * report would otherwise leave it holding ctest's output pipe. */
		const pid_t parent = getpid();
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			if (getppid() != parent)
				_exit(127);
			execve(exe.c_str(), argv.data(), env.data());
			_exit(127);
		}
		std::string slave;
		ASSERT_TRUE(wait_until([&] {
			std::ifstream f(dir + "/ttyS" + port);
			std::getline(f, slave);
			return !slave.empty();
		})) << tag << " model did not start";
		ASSERT_EQ(symlink(slave.c_str(), (dir + "/dev/ttyS" + port).c_str()), 0);
	}
	void stop()
	{
		local.reset();
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
			pid = -1;
		}
	}
	std::string ctl(const std::string &args)
	{
		if (local)
			return local->control(args);
		FILE *f = popen((exe + " ctl " + dir + "/ttyS" + port + ".sock " + args).c_str(), "r");
		std::string out;
		char b[256];
		while (f && fgets(b, sizeof b, f))
			out += b;
		if (f)
			pclose(f);
		return out;
	}
	/* The journal's lines with their times in seconds (the board's
	 * journal stamps to the microsecond; the in-process one in test time). */
	std::vector<std::pair<double, std::string>> journal()
	{
		if (local) {
			std::lock_guard l(local->journal_lock);
			return local->journal;
		}
		std::vector<std::pair<double, std::string>> v;
		std::ifstream f(dir + "/" + tag + ".journal");
		for (std::string line; std::getline(f, line);) {
			std::tm tm{};
			const char *rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
			tm.tm_isdst = -1;
			v.emplace_back(rest ? static_cast<double>(mktime(&tm)) + strtod(rest, nullptr) : -1, line);
		}
		return v;
	}
	std::vector<std::string> received()
	{
		std::vector<std::string> v;
		for (const auto &[t, rx] : received_at())
			v.push_back(rx);
		return v;
	}
	/* What the model received with the journal's time of each read. */
	const std::vector<std::pair<double, std::string>> &received_at()
	{
		/* Tests poll this every few milliseconds of test time over
		 * minutes of it: the in-process model's reads are copied once. */
		if (local) {
			std::lock_guard l(local->journal_lock);
			if (reads_seen.size() > local->reads.size())
				reads_seen.clear();
			reads_seen.insert(reads_seen.end(), local->reads.begin() + static_cast<long>(reads_seen.size()),
					  local->reads.end());
			return reads_seen;
		}
		reads_seen.clear();
		const std::string key = tag + " rx ";
		for (const auto &[t, line] : journal())
			if (auto at = line.find(key); at != std::string::npos && t >= 0)
				reads_seen.emplace_back(t, line.substr(at + key.size()));
		return reads_seen;
	}
	/* Calls fn(time, read) for each read after the first `seen` ones and
	 * moves `seen` on, so that a poll looks at each read once; `seen`
	 * starts again when the model does (its generation changes). */
	template <class Fn> void scan_new_reads(std::pair<int, size_t> &seen, Fn fn)
	{
		const auto &r = received_at();
		if (seen.first != generation)
			seen = {generation, 0};
		for (; seen.second < r.size(); seen.second++)
			fn(r[seen.second].first, r[seen.second].second);
	}
	/* Line number of the first journal line after line `from` that
	 * holds one of `texts`, or -1. */
	int first_line(std::initializer_list<std::string> texts, int from = -1)
	{
		int n = 0;
		for (const auto &[t, line] : journal()) {
			for (const std::string &text : texts)
				if (n > from && line.find(text) != std::string::npos)
					return n;
			n++;
		}
		return -1;
	}
	/* Frames seen containing `frame` (one read may carry several). */
	size_t count(const std::string &frame)
	{
		size_t n = 0;
		for (const std::string &r : received())
			for (size_t at = r.find(frame); at != std::string::npos; at = r.find(frame, at + 1))
				n++;
		return n;
	}
};

/* Both models and a centre on them; `defaults` are the model defaults the
 * centre reads (a test may change them before start). */
class models_test : public testing::Test {
protected:
	/* The board programs in real time, not the in-process models. */
	bool real_time = false;
	/* Counts the threads as they live: the centre's (two job queues, the
	 * head's and the zoom module's receive threads) and the two models'. */
	std::optional<running_test_clock> clock;
	std::string dir;
	model head{test_board_head_bin, "head", "", "1", -1, nullptr, {}, 0};
	model zoom{test_board_zoom_bin, "zoom", "", "2", -1, nullptr, {}, 0};
	std::mutex store_lock;
	std::map<std::string, std::string> values;
	ptzfc_center *c = nullptr;
	std::map<std::string, std::string> defaults = {{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857,Uart-1"},
						       {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857,Uart-1"},
						       {"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M,Uart-2"},
						       {"PTZF_FOCUS_MODULE", "Tavik_R8146_30X_2M,Uart-2"},
						       {"PTZF_MIN_TILT_POSITION", "-1000"},
						       {"PTZF_MAX_TILT_POSITION", "9000"}};

	/* Both models and a centre on them with these stored values. */
	void start(std::map<std::string, std::string> v)
	{
		char tmpl[] = "/tmp/ptz_models_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		ASSERT_EQ(mkdir((dir + "/dev").c_str(), 0700), 0);
		if (real_time) {
			head.start(dir, {"-1000", "9000"});
			zoom.start(dir, {});
		} else {
			clock.emplace(running_test_clock::live_threads);
			head.start_local(dir);
			zoom.start_local(dir);
		}
		values = std::move(v);
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &store_lock);
		s.commit = [] { return 0; };
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults.find(key);
			return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.reboot = [](const char *, int32_t, const char *) {};
		s.mount_marker = dir + "/mount_marker";
		s.port_prefix = dir + "/dev/ttyS";
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ASSERT_NE(c, nullptr);
	}
	void stop()
	{
		/* The test's thread joins the threads that stop: time moves
		 * while they end. */
		if (clock)
			clock->set_test_thread_takes_part(false);
		ptzfc_close();
		c = nullptr;
		zoom.stop();
		head.stop();
		clock.reset();
		if (!dir.empty() && !getenv("KEEP_MODELS_DIR")) {
			std::error_code ec;
			std::filesystem::remove_all(dir, ec);
		}
		dir.clear();
	}
	void TearDown() override { stop(); }

	std::string value(const std::string &key)
	{
		std::lock_guard l(store_lock);
		auto it = values.find(key);
		return it == values.end() ? "" : it->second;
	}
	int32_t state()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].state_machine;
	}
	int32_t preset_shown()
	{
		std::lock_guard l(c->lock);
		return c->preset_shown;
	}
	struct head_at {
		int pan = -1, tilt = -1, moving = -1;
	};
	head_at head_state()
	{
		head_at h;
		sscanf(head.ctl("state").c_str(), "pan %d tilt %d moving %d", &h.pan, &h.tilt, &h.moving);
		return h;
	}
	int zoom_position()
	{
		int z = -1, f = -1, m = -1;
		sscanf(zoom.ctl("state").c_str(), "zoom %d focus %d moving %d", &z, &f, &m);
		return z;
	}
	/* Index of the first read of the zoom model holding `frame`, or -1. */
	int zoom_frame_at(const std::string &frame)
	{
		const std::vector<std::string> r = zoom.received();
		for (size_t i = 0; i < r.size(); i++)
			if (r[i].find(frame) != std::string::npos)
				return static_cast<int>(i);
		return -1;
	}
};

} // namespace ptzf_test

#endif
