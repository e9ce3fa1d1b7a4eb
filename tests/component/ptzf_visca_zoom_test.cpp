/* Zoom and focus of the zoom module driver against the board's zoom module
 * model, in this process on an in-memory line in test time: under the
 * driver alone (ZoomModel) or under the centre (CentreOnZoomModel). Frames the driver writes are recorded, the model's
 * answers go through the driver's parser on a receive thread, and the
 * model's control commands inject faults. */
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "tests/component/ptzf_local_model.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct port {
	int fd = -1;
	std::mutex mu;
	std::vector<bytes> sent;
};

port *g_port;

int32_t port_write(uart_handle *, const void *data, int32_t len)
{
	std::lock_guard g(g_port->mu);
	const auto *b = static_cast<const uint8_t *>(data);
	g_port->sent.emplace_back(b, b + len);
	return dev_write(g_port->fd, data, static_cast<size_t>(len)) == len ? 0 : -1;
}

struct done_call {
	uint64_t cmd;
	uint32_t type;
	int32_t value;
};
std::mutex g_done_mu;
std::vector<done_call> g_done;

void on_completed(uint64_t cmd, int32_t, uint32_t type, uint32_t value, void *)
{
	std::lock_guard g(g_done_mu);
	g_done.push_back({cmd, type, static_cast<int32_t>(value)});
}

/* The driver fills the centre's own position record; the fields around
 * its zoom and focus must come back as the caller set them. */
using zf_position = ptzfc_position;

/* The zoom model in this process on an in-memory line DIR/ports/ttyS2,
 * with the test clock under it: the centre's threads, the model's and the
 * test's waits all run in test time (counted as they live). DIR holds the
 * centre's files. */
struct zoom_process {
	std::string dir;
	std::optional<running_test_clock> clock;
	std::unique_ptr<ptzf_test::local_model> model;

	void start()
	{
		char tmpl[] = "/tmp/visca_zoom_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		clock.emplace(running_test_clock::live_threads);
		model = std::make_unique<ptzf_test::local_model>(port(), "zoom");
	}
	std::string port() const { return dir + "/ports/ttyS2"; }
	/* The test's thread joins the centre's threads first: time moves
	 * while they end. */
	void stopping()
	{
		if (clock)
			clock->set_test_thread_takes_part(false);
	}
	void stop()
	{
		model.reset();
		clock.reset();
		if (dir.empty() || getenv("KEEP_ZOOM_DIR"))
			return;
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}
	/* The control command's output. */
	std::string ctl(const std::string &args) { return model->control(args); }
	/* The frames the model received, as its journal holds them. */
	std::vector<std::string> received()
	{
		std::vector<std::string> v;
		std::lock_guard l(model->journal_lock);
		for (const auto &[t, line] : model->journal) {
			size_t at = line.find("zoom rx ");
			if (at != std::string::npos)
				v.push_back(line.substr(at + 8));
		}
		return v;
	}
};

/* The model in this process on the line kZoomLine; the test's thread, its
 * receive thread, the model's and the driver's waits all on the test clock. */
const char kZoomLine[] = "/virtual/zoom/ttyS2";

class ZoomModel : public ::testing::Test {
protected:
	void SetUp() override
	{
		clock_.emplace(running_test_clock::live_threads);
		model_ = std::make_unique<ptzf_test::local_model>(kZoomLine, "zoom");
		port_.fd = dev_open(kZoomLine, O_RDWR | O_NOCTTY);
		ASSERT_GE(port_.fd, 0);
		g_port = &port_;
		{
			std::lock_guard g(g_done_mu);
			g_done.clear();
		}
		static int handle;
		d_ = visca_create(6, reinterpret_cast<uart_handle *>(&handle), port_write, on_completed);
		ASSERT_NE(d_, nullptr);
		visca_fill_ops(d_, &ops_, 13, 0);
		rx_ = std::thread([this] { receive(); });
	}
	void TearDown() override
	{
		/* The test's thread joins: time moves while the others end. */
		if (clock_)
			clock_->set_test_thread_takes_part(false);
		stop_ = true;
		if (rx_.joinable())
			rx_.join();
		visca_destroy(d_);
		if (port_.fd >= 0)
			dev_close(port_.fd);
		model_.reset();
		clock_.reset();
	}
	void receive()
	{
		uint8_t frame[512], scratch[312], buf[64];
		int32_t fill = 0;
		while (!stop_) {
			pollfd p{port_.fd, POLLIN, 0};
			if (dev_poll(&p, 1, 20) <= 0)
				continue;
			ssize_t n = dev_read(port_.fd, buf, sizeof buf);
			for (ssize_t i = 0; i < n; i++) {
				if (fill >= static_cast<int32_t>(sizeof frame))
					fill = 0;
				frame[fill++] = buf[i];
				if (visca_check_received_data(d_, frame, fill, scratch) != 0)
					fill = 0;
			}
		}
	}
	void ctl(const std::string &args)
	{
		const std::string reply = model_->control(args);
		ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << args << ": " << reply;
	}
	/* Waits until the model stands still; a move the driver gave up
	 * without a stop is completed by the module when it stops, and that
	 * late completion must not land on the next frame of the test. */
	void wait_model_still()
	{
		for (auto end = ptzf_test::clk::now() + 20s; ptzf_test::clk::now() < end;) {
			const std::string state = model_->control("state");
			if (state.substr(0, state.find('\n')).find("moving 0") != std::string::npos) {
				zf_position p{};
				ops_.get_zoom_focus_position(d_, 0, &p); /* takes up the late completion */
				return;
			}
			plat_sleep_us(5000);
		}
		ADD_FAILURE() << "the model kept moving";
	}
	std::vector<bytes> sent()
	{
		std::lock_guard g(port_.mu);
		return port_.sent;
	}
	void clear_sent()
	{
		std::lock_guard g(port_.mu);
		port_.sent.clear();
	}
	size_t count_sent(const bytes &f)
	{
		size_t n = 0;
		for (const bytes &b : sent())
			n += b == f;
		return n;
	}
	std::vector<done_call> done()
	{
		std::lock_guard g(g_done_mu);
		return g_done;
	}
	bool ended(uint64_t cmd, uint32_t type, int32_t value)
	{
		for (const done_call &c : done())
			if (c.cmd == cmd && c.type == type && c.value == value)
				return true;
		return false;
	}
	zf_position position()
	{
		zf_position p{};
		p.cmd_no = 0x1234, p.preset_job = 7, p.retries = 2, p.pan = 1500, p.tilt = -300;
		EXPECT_EQ(ops_.get_zoom_focus_position(d_, 0, &p), 0);
		EXPECT_EQ(p.cmd_no, 0x1234u);
		EXPECT_EQ(p.preset_job, 7);
		EXPECT_EQ(p.retries, 2);
		EXPECT_EQ(p.pan, 1500);
		EXPECT_EQ(p.tilt, -300);
		return p;
	}
	/* Reads until the move with this id has ended (the trackers need the
	 * readings), as the centre's regular check does. */
	bool read_until_ended(uint64_t cmd, uint32_t type, int32_t value)
	{
		for (auto end = ptzf_test::clk::now() + 20s; ptzf_test::clk::now() < end;) {
			if (ended(cmd, type, value))
				return true;
			position();
			plat_sleep_us(1000);
		}
		return false;
	}

	std::optional<running_test_clock> clock_;
	std::unique_ptr<ptzf_test::local_model> model_;
	port port_;
	visca_data *d_ = nullptr;
	ptzfc_protocol_ops ops_{};
	std::thread rx_;
	std::atomic<bool> stop_{false};
};

const bytes kZoomStop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};

TEST_F(ZoomModel, StartUpQueriesAndFocusSettings)
{
	char text[32] = {};
	ctl("version 3.35");
	EXPECT_EQ(ops_.get_fw_version(d_, 1, text, sizeof text), 0);
	EXPECT_STREQ(text, "3.35");
	EXPECT_EQ(visca_fw_version_number, 3350000);
	EXPECT_EQ(ops_.set_af_value(d_, 2, 1, 1), 0);
	EXPECT_EQ(ops_.set_domecover(d_, 3, 1, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF}), 1u);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0xF0, 0x02, 0x01, 0xFF}), 1u);
	int32_t mode = -1;
	EXPECT_EQ(ops_.set_focus_working_mode(d_, 4, 0, 1), 0);
	EXPECT_EQ(ops_.get_focus_working_mode(d_, 5, &mode), 0);
	EXPECT_EQ(mode, 0);
	/* Out of range settings: refused without a frame (AF mode 0 would carry
	 * the terminator). */
	clear_sent();
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 6, 0, 1), -3);
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 6, 4, 1), -3);
	EXPECT_EQ(ops_.set_focus_sensitivity(d_, 6, 4, 1), -3);
	EXPECT_EQ(ops_.set_auto_focus_search(d_, 6, 2, 1), -3);
	EXPECT_EQ(ops_.set_domecover(d_, 6, 2, 1), -3);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 7, 3, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x57, 0x02, 0xFF}), 1u);
}

TEST_F(ZoomModel, ZoomMovesEndByTrackerOrReplacement)
{
	EXPECT_EQ(ops_.set_zoom_continue(d_, 10, 0, 0, 3, 0), 1);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x07, 0x22, 0xFF}), 1u);
	EXPECT_FALSE(ended(10, 3, 0));
	/* Same direction again: the old move ends with 0, no stop is sent. */
	EXPECT_EQ(ops_.set_zoom_continue(d_, 11, 0, 0, 3, 0), 1);
	EXPECT_TRUE(ended(10, 3, 0));
	EXPECT_EQ(count_sent(kZoomStop), 0u);
	/* The other direction: stop first, and the old move has ended before
	 * the new frame goes. */
	/* 1, or 0 when the module got back to wide before the acknowledge
	 * was seen. */
	EXPECT_GE(ops_.set_zoom_continue(d_, 12, 0, 1, 8, 0), 0);
	auto s = sent();
	ASSERT_GE(s.size(), 2u);
	EXPECT_EQ(count_sent(kZoomStop), 1u);
	EXPECT_EQ(s.back(), (bytes{0x81, 0x01, 0x04, 0x07, 0x37, 0xFF}));
	EXPECT_TRUE(ended(11, 3, 0));
	/* Moving to the wide end: the first repeated reading ends it. */
	EXPECT_TRUE(read_until_ended(12, 3, 0));
	EXPECT_EQ(position().zoom, 0);
	int32_t result = 1;
	EXPECT_EQ(ops_.wait_cmd_complete(d_, 12, 100, &result), 0);
	EXPECT_EQ(result, 0);
}

/* Read as the centre does (the combined read asks for the zoom twice in a
 * row) while slow moves run: a moving module may answer the same position
 * to close readings, and that must not end the move. Whenever the driver
 * reports the end, the model has stopped, at the move's target. */
TEST_F(ZoomModel, ZoomMoveLastsWhileTheModuleMoves)
{
	struct move_case {
		const char *name;
		uint64_t cmd;
		std::function<int32_t()> send;
		int target;
	} const cases[] = {
		{"continuous tele, lowest speed", 40, [this] { return ops_.set_zoom_continue(d_, 40, 0, -1, 1, 0); }, 3014},
		{"to position 1500, speed 2", 41, [this] { return ops_.set_zoom_absolute(d_, 41, 0, 1500, 2, 0, 0); }, 1500},
		{"continuous wide, speed 2", 42, [this] { return ops_.set_zoom_continue(d_, 42, 0, 1, 2, 0); }, 0},
	};
	for (const move_case &m : cases) {
		SCOPED_TRACE(m.name);
		ASSERT_EQ(m.send(), 1);
		int readings = 0;
		for (auto end = ptzf_test::clk::now() + 120s; !ended(m.cmd, 3, 0); readings++) {
			ASSERT_LT(ptzf_test::clk::now(), end) << "the move never ended";
			position();
			plat_sleep_us(1000);
		}
		/* The end was seen first, the model's state read after it. */
		const std::string state = model_->control("state");
		EXPECT_NE(state.find("moving 0"), std::string::npos) << state << " after " << readings << " readings";
		EXPECT_EQ(position().zoom, m.target) << state;
	}
}

TEST_F(ZoomModel, ZoomPositionsAndRelativeBound)
{
	/* Absolute by magnification: 10x is table position 2543. */
	EXPECT_EQ(ops_.set_zoom_absolute(d_, 20, 0, 1000, 8, 1, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x47, 0x00, 0x09, 0x0E, 0x0F, 0xFF}), 1u);
	zf_position p = position();
	EXPECT_EQ(p.zoom, 2543);
	EXPECT_EQ(p.zoom_magnification, 1000);
	/* Relative in positions is bounded by the last row's position. */
	clear_sent();
	EXPECT_NE(ops_.set_zoom_relative(d_, 21, 0, 100000, 8, 0, 0), -3);
	EXPECT_EQ(sent().back(), (bytes{0x81, 0x01, 0x04, 0x47, 0x01, 0x01, 0x09, 0x04, 0xFF}));
	EXPECT_EQ(ops_.set_zoom_relative(d_, 22, 0, -100000, 8, 0, 0) >= 0, true);
	EXPECT_EQ(sent().back(), (bytes{0x81, 0x01, 0x04, 0x47, 0x00, 0x00, 0x00, 0x00, 0xFF}));
}

TEST_F(ZoomModel, FocusMovesOnePushAndReplacement)
{
	EXPECT_EQ(ops_.set_focus_absolute(d_, 30, 0, 9800, 8, 1), 0);
	EXPECT_EQ(position().focus, 9800);
	/* +500 from 9800 targets the top, 9999. */
	EXPECT_EQ(ops_.set_focus_relative(d_, 31, 0, 500, 8, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x48, 0x02, 0x07, 0x00, 0x0F, 0xFF}), 1u);
	EXPECT_EQ(position().focus, 9999);
	/* A zoom to 0 while focusing ends the focus move with -2, no stop. */
	clear_sent();
	EXPECT_EQ(ops_.set_focus_continue(d_, 32, 0, -1, 1, 0), 1);
	EXPECT_EQ(ops_.set_zoom_absolute(d_, 33, 0, 0, 8, 0, 0) >= 0, true);
	EXPECT_TRUE(ended(32, 4, -2));
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x08, 0x00, 0xFF}), 0u);
	wait_model_still();
	/* One-push drives focus to the model's peak and ends there. */
	EXPECT_EQ(ops_.set_focus_one_push(d_, 34, 0), 1);
	EXPECT_TRUE(read_until_ended(34, 4, 0));
	EXPECT_EQ(position().focus, 6180);
}

TEST_F(ZoomModel, ModuleFaults)
{
	const bytes af = {0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF};
	ctl("error 41 5");
	EXPECT_EQ(ops_.set_af_value(d_, 40, 1, 1), -3);
	EXPECT_EQ(count_sent(af), 5u);
	clear_sent();
	ctl("error 04 1");
	EXPECT_EQ(ops_.set_af_value(d_, 41, 1, 1), -2);
	EXPECT_EQ(count_sent(af), 1u);
	clear_sent();
	ctl("noack 1");
	EXPECT_EQ(ops_.set_af_value(d_, 42, 1, 1), 0);
	EXPECT_EQ(count_sent(af), 2u);
	clear_sent();
	ctl("badlen 1");
	zf_position p{};
	EXPECT_EQ(ops_.get_zoom_focus_position(d_, 0, &p), 0);
	/* The first zoom inquiry is resent; the focus reading asks once more. */
	EXPECT_EQ(count_sent({0x81, 0x09, 0x04, 0x47, 0xFF}), 3u);
	/* The module still answers the next command at once. */
	EXPECT_EQ(ops_.set_af_value(d_, 43, 1, 1), 0);
}

/* ---- the centre's day/night, IR-cut, IR LED and iris jobs over the model ---- */

class CentreOnZoomModel : public ::testing::Test {
protected:
	/* The centre with the zoom module on the model's port (ttyS2), and a
	 * head without a port when asked; values: the stored settings. */
	void start(const std::string &module, bool head, std::map<std::string, std::string> values)
	{
		model_.start();
		const std::string ports = model_.dir + "/ports";
		values_ = std::move(values);
		defaults_ = {{"PTZF_ZOOM_MODULE", module + ",Uart-2"}, {"PTZF_FOCUS_MODULE", module + ",Uart-2"}};
		if (head)
			defaults_["PTZF_PAN_MODULE"] = "Tavik_PT_VHN1857";
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values_, &mu_);
		s.commit = [] { return 0; };
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults_.find(key);
			return it == defaults_.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.mount_marker = model_.dir + "/mount_marker";
		s.port_prefix = ports + "/ttyS";
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c_ = g_ptzf_global_data.load();
		ASSERT_NE(c_, nullptr);
		c_->initialised = 1; /* as once the service has started */
	}
	void TearDown() override
	{
		model_.stopping();
		ptzfc_close();
		model_.stop();
		g_zoom_magnification = 0;
	}
	std::string value(const char *key)
	{
		std::lock_guard l(mu_);
		auto it = values_.find(key);
		return it == values_.end() ? "" : it->second;
	}
	/* Commands the model got since the last call (inquiries left out; a
	 * frame resent because a loaded machine saw no acknowledge in time
	 * counts once). */
	std::vector<std::string> commands()
	{
		std::vector<std::string> all = model_.received(), out;
		for (size_t i = seen_; i < all.size(); i++)
			if (all[i].rfind("81 01 ", 0) == 0 && (out.empty() || out.back() != all[i]))
				out.push_back(all[i]);
		seen_ = all.size();
		return out;
	}

	zoom_process model_;
	std::mutex mu_;
	std::map<std::string, std::string> values_, defaults_;
	ptzfc_center *c_ = nullptr;
	size_t seen_ = 0;
};

using lines = std::vector<std::string>;

TEST_F(CentreOnZoomModel, NightAndDayReachTheModule)
{
	start("Tavik_R8146_30X_2M", true,
	      {{"MODEL_TYPE", "200"},
	       {"image.ircutday", "1"},
	       {"image.ircutnight", "0"},
	       {"image.irledfarday", "6"},
	       {"image.irlednearday", "0"},
	       {"image.irledfarnight", "1"},
	       {"image.irlednearnight", "1"}});
	g_zoom_magnification = 5;
	/* Night: automatic IR-cut off, IR-cut as set for the night, LED mode,
	 * far 80 % and near 48 % at ratio 5, then IR correction. */
	EXPECT_EQ(ptzfc_set_day_night_mode(2, 0, 1, 0, 1), 0);
	EXPECT_EQ(commands(), (lines{"81 01 04 51 03 ff", "81 01 04 01 02 ff", "81 01 04 11 04 ff",
				     "81 01 04 11 05 05 00 ff", "81 01 04 11 06 03 00 ff", "81 01 04 11 01 ff"}));
	EXPECT_EQ(value("DAYORNIGHT"), "0");
	EXPECT_EQ(value("DAYNIGHTMODE"), "2");
	EXPECT_EQ(c_->day_night, 2);
	const std::string state = model_.ctl("state");
	EXPECT_NE(state.find("set 04 11 05 05 00"), std::string::npos) << state;
	EXPECT_NE(state.find("set 04 11 06 03 00"), std::string::npos) << state;
	/* Day: level 6 is 50 %, level 0 off. */
	EXPECT_EQ(ptzfc_set_day_night_mode(1, 0, 0, 0, 1), 0);
	EXPECT_EQ(commands(), (lines{"81 01 04 51 03 ff", "81 01 04 01 03 ff", "81 01 04 11 04 ff",
				     "81 01 04 11 05 03 02 ff", "81 01 04 11 06 00 00 ff", "81 01 04 11 00 ff"}));
	EXPECT_EQ(value("DAYORNIGHT"), "1");
	EXPECT_EQ(c_->day_night, 1);
	EXPECT_EQ(ptzfc_set_day_night_mode(3, 0, 0, 0, 1), -1);
	EXPECT_EQ(c_->day_night, 1);
}

TEST_F(CentreOnZoomModel, LevelsIrCutIrisAndExposure)
{
	start("Tavik_R8146_30X_2M", true, {{"MODEL_TYPE", "200"}});
	struct {
		int32_t level, ratio;
		bool far;
		const char *frame; /* null: refused, nothing sent */
		int32_t want;
	} cases[] = {
		{11, 0, true, "81 01 04 11 05 06 04 ff", 0},
		{15, 0, true, "81 01 04 11 05 06 04 ff", 0}, /* kept at 100 % */
		{0, 5, true, "81 01 04 11 05 00 00 ff", 0},
		{1, 5, true, "81 01 04 11 05 05 00 ff", 0},
		{1, 40, true, "81 01 04 11 05 00 00 ff", 0}, /* ratio limited to the table's last entry */
		{1, 1, false, "81 01 04 11 06 06 04 ff", 0},
		{-1, 5, false, nullptr, PTZF_NOT_HANDLED},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(std::to_string(k.level) + (k.far ? " far" : " near"));
		g_zoom_magnification = k.ratio;
		EXPECT_EQ(k.far ? ptzfc_set_irled_far_level(k.level, 1) : ptzfc_set_irled_near_level(k.level, 1), k.want);
		EXPECT_EQ(commands(), k.frame ? lines{k.frame} : lines{});
	}
	EXPECT_EQ(ptzfc_set_ircut_status(1, 1), 0);
	EXPECT_EQ(ptzfc_set_ae_mode(0), 0);
	EXPECT_EQ(ptzfc_set_iris_by_index(13), 0);
	EXPECT_EQ(ptzfc_set_iris_by_index(99), 0);
	EXPECT_EQ(ptzfc_set_ae_mode(1), 0);
	EXPECT_EQ(commands(), (lines{"81 01 04 01 03 ff", "81 01 04 0b 05 ff", "81 01 04 4b 00 00 06 04 ff",
				     "81 01 04 4b 00 00 00 00 ff", "81 01 04 0b 04 ff"}));
	c_->initialised = 0;
	EXPECT_EQ(ptzfc_set_ircut_status(1, 1), -1);
}

/* The module and the model decide which steps can run. */
TEST_F(CentreOnZoomModel, ModulesAndModels)
{
	struct {
		const char *name, *module;
		bool head;
		const char *model_type;
		int32_t want, word;
		lines frames;
	} cases[] = {
		/* No automatic IR-cut: the switch fails at once, nothing changes. */
		{"3x module", "Tavik_ZF_3X", true, "200", -1, -1, {}},
		/* No head: the switch is made, IR correction refused. */
		{"no head", "Tavik_R8146_30X_2M", false, "200", -1, 2,
		 {"81 01 04 51 03 ff", "81 01 04 01 03 ff", "81 01 04 11 04 ff", "81 01 04 11 05 03 02 ff",
		  "81 01 04 11 06 00 00 ff"}},
		/* A second LED pair gets every duty too. */
		{"model 288", "Tavik_R8146_30X_2M", true, "288", 0, 2,
		 {"81 01 04 51 03 ff", "81 01 04 01 03 ff", "81 01 04 11 04 ff", "81 01 04 11 05 03 02 ff",
		  "81 01 04 11 07 03 02 ff", "81 01 04 11 06 00 00 ff", "81 01 04 11 08 00 00 ff", "81 01 04 11 00 ff"}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		start(k.module, k.head,
		      {{"MODEL_TYPE", k.model_type},
		       {"image.ircutnight", "1"},
		       {"image.irledfarnight", "6"},
		       {"image.irlednearnight", "0"}});
		EXPECT_EQ(ptzfc_set_day_night_mode(2, 0, 0, 0, 1), k.want);
		EXPECT_EQ(c_->day_night, k.word);
		EXPECT_EQ(value("DAYORNIGHT"), k.word == -1 ? "" : "0");
		EXPECT_EQ(commands(), k.frames);
		TearDown();
		seen_ = 0;
	}
	/* The 25X module's iris table has no 100 step. */
	start("Tavik_Molvex_25X", true, {});
	EXPECT_EQ(ptzfc_set_iris_by_index(3), 0);
	EXPECT_EQ(ptzfc_set_iris_by_index(14), 0);
	EXPECT_EQ(commands(), (lines{"81 01 04 4b 00 03 05 0b ff", "81 01 04 4b 00 00 00 00 ff"}));
}

} // namespace
