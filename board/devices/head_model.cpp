/*
 * head_model.cpp - what the simulated pan/tilt head does with the frames
 * it receives; head_model.h tells its behaviour.
 */
#include "board/devices/head_model.h"

#include "board/devices/serial_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using clk = std::chrono::steady_clock;

// Motion of one axis in hundredths of a degree. A continuous move gets its direction from the sign
// of rate and ignores target; an absolute move keeps rate positive and advance() derives the
// direction from target.
struct axis_move {
	bool active = false;
	bool continuous = false;
	double rate = 0;   /* units per second, signed for continuous moves */
	double target = 0; /* absolute moves: where it ends */
};

struct place {
	int pan = 0, tilt = 0;
};

struct scan_path {
	place start, end;
	uint8_t dwell = 0, speed = 0;
};

struct pan_limit {
	bool set = false;
	int position = 0;
};

struct head_state {
	std::mutex m;
	double pan = 0, tilt = 0;
	double tilt_min = -1000, tilt_max = 9000;
	axis_move pan_move, tilt_move;
	// Time up to which both axes have been moved; advance() measures the next step from here.
	clk::time_point last{};
	int drop = 0;
	int delay_ms = 0;
	bool stuck = false;
	clk::time_point busy_until{}; /* the correction move */
	int flip_mode = 0;
	uint8_t mount = 1;
	uint8_t version[4] = {1, 2, 3, 4};
	// Oldest first, as hex text; handle() caps the list at 8 and the "state" command prints it.
	std::vector<std::string> settings; /* the last frames that set something */
	std::map<int, place> presets;
	scan_path scans[16];
	pan_limit limit_pos, limit_neg;
	bool limit_on = false;
	uint16_t type3_value = 0;
	// Indexed directly by switch number 1..8, hence nine entries.
	bool aux[9] = {};
};

} // namespace

struct head_model::impl {
	ptz_model_io io;
	head_state g;
	// Bytes received but not yet used up as a frame. receive() appends here before it takes the
	// lock, so calls of receive() must not overlap.
	std::vector<uint8_t> rx;

	/* The model's clock as a time point, so that moves read as durations. */
	clk::time_point now() const { return clk::time_point(std::chrono::microseconds(io.now_us())); }

	void journal(const char *format, ...) __attribute__((format(printf, 2, 3)))
	{
		char line[256];
		va_list ap;
		va_start(ap, format);
		vsnprintf(line, sizeof line, format, ap);
		va_end(ap);
		io.note(line);
	}

	double wrap_pan(double p)
	{
		// fmod keeps the sign of its argument, so a negative remainder is lifted by one turn: -500
		// becomes 35500, while 36500 becomes 500.
		p = std::fmod(p, 36000.0);
		return p < 0 ? p + 36000.0 : p;
	}

	/* Moves both axes up to now. Lock held. */
	void advance()
	{
		const clk::time_point t = now();
		const double dt = std::chrono::duration<double>(t - g.last).count();
		g.last = t;
		auto step = [&](axis_move &mv, double &pos, bool pan) {
			if (!mv.active)
				return;
			if (mv.continuous) {
				pos += mv.rate * dt;
				if (pan)
					pos = wrap_pan(pos);
				else if (pos <= g.tilt_min || pos >= g.tilt_max) {
					// A continuous tilt that reaches a limit is put exactly on it and ends, so the
					// head reports itself idle without a stop frame.
					pos = std::clamp(pos, g.tilt_min, g.tilt_max);
					mv.active = false;
				}
				return;
			}
			double diff = mv.target - pos;
			if (pan) {
				// Maps the difference to -18000 up to, but not including, 18000. From 35500 to 500
				// it is -35000; adding 54000 gives 19000, and taking away 18000 leaves +1000, so
				// the pan crosses zero instead of turning back 350 degrees. Exactly half a turn
				// comes out as -18000 and runs in the negative direction.
				diff = std::fmod(diff + 54000.0, 36000.0) - 18000.0; /* the short way round */
			}
			const double d = mv.rate * dt;
			// When the rest of the way fits into this step, the axis lands exactly on the target;
			// otherwise it would overshoot and swing around it.
			if (std::fabs(diff) <= d) {
				pos = mv.target;
				mv.active = false;
			} else {
				pos += diff > 0 ? d : -d;
			}
			if (pan)
				pos = wrap_pan(pos);
		};
		step(g.pan_move, g.pan, true);
		step(g.tilt_move, g.tilt, false);
	}

	// Does not bring the axes up to date itself: call advance() first, or a move that has already
	// run out still counts as active.
	bool moving() { return g.stuck || g.pan_move.active || g.tilt_move.active || now() < g.busy_until; }

	void send_e2(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
	{
		uint8_t f[7] = {0xE2, b1, b2, b3, b4, b5, 0};
		// The sum leaves out the leading E2 and keeps the low 8 bits. For pan 5000 and tilt 1000
		// the bytes 03 13 88 03 E8 add up to 0x189, so 89 is sent.
		f[6] = static_cast<uint8_t>(b1 + b2 + b3 + b4 + b5);
		io.send(f, sizeof f);
	}

	/* The stabilisation data: F4, 32 little-endian floats, checksum. */
	void send_f4()
	{
		uint8_t f[130] = {0xF4};
		for (int i = 0; i < 32; i++) {
			const float v = 0.5f * static_cast<float>(i);
			memcpy(f + 1 + 4 * i, &v, sizeof v);
		}
		uint8_t sum = 0;
		for (int i = 1; i < 129; i++)
			sum = static_cast<uint8_t>(sum + f[i]);
		f[129] = sum;
		io.send(f, sizeof f);
	}

	void start_absolute(axis_move &mv, double target, int speed)
	{
		// Replaces whatever move the axis was making. Speed 60 gives 3000 units, or 30 degrees,
		// per second; speed 0 still gives 50 units. The target is taken as it is, so callers wrap
		// the pan and clamp the tilt beforehand.
		mv = {.active = true, .continuous = false, .rate = std::max(0.5, speed / 2.0) * 100.0, .target = target};
	}

	// Rounding can lift 35999.6 to 36000; the remainder turns that back into 0.
	place here() { return {int(std::lround(g.pan)) % 36000, int(std::lround(g.tilt))}; }

	void goto_preset(int index, const char *how)
	{
		// An unknown preset changes nothing but the journal, so a move under way carries on.
		const auto it = g.presets.find(index);
		if (it == g.presets.end()) {
			journal("%s preset %d unknown", how, index);
			return;
		}
		journal("%s preset %d", how, index);
		start_absolute(g.pan_move, it->second.pan, 60);
		start_absolute(g.tilt_move, std::clamp<double>(it->second.tilt, g.tilt_min, g.tilt_max), 60);
	}

	/* F0/F1 replies: 16 bytes ending in FF. */
	void send_f(uint8_t type, const uint8_t (&body)[14])
	{
		uint8_t f[16] = {type};
		memcpy(f + 1, body, sizeof body);
		f[15] = 0xFF;
		io.send(f, sizeof f);
	}

	/* One Pelco-D frame for address 1 (the head answers nothing). Lock held. */
	void handle_pelcod(const uint8_t *f)
	{
		const uint8_t command = f[3], data = f[5];
		if (f[2] != 0)
			return;
		if (command == 0x03) {
			g.presets[data] = here();
			journal("preset %d stored %d %d", data, g.presets[data].pan, g.presets[data].tilt);
		} else if (command == 0x07) {
			goto_preset(data, "call");
		} else if ((command == 0x09 || command == 0x0B) && data >= 1 && data <= 8) {
			g.aux[data] = command == 0x09;
			journal("aux %d %s", data, g.aux[data] ? "on" : "off");
		}
	}

	/* One good frame. Lock held; answers are sent after it is released. */
	void handle(const uint8_t *f, std::vector<std::function<void()>> &answers)
	{
		// Must come before the frame takes effect: the old move is credited up to this moment, and
		// the position and moving queries below read current values.
		advance();
		const uint8_t code = f[1];
		// Queues an answer to be sent once the lock is free. A dropped query uses up one unit of
		// g.drop. Answers capture their values here, so a delayed one still tells the state at the
		// time of the query.
		auto query = [&](std::function<void()> a) {
			if (g.drop > 0) {
				g.drop--;
				return;
			}
			answers.push_back(std::move(a));
		};
		// How a case ends matters: return leaves the frame out of g.settings, while break, also
		// for an unknown code, records it below.
		switch (code) {
		case 0x00: { /* continuous */
			// The low nibble is the pan speed and the high nibble the tilt speed. Nibble 3 gives
			// 500 * 4 = 2000 units, or 20 degrees, per second. One frame starts one axis and
			// leaves the other as it was.
			const int pan_speed = f[3] & 0x0F, tilt_speed = f[3] >> 4;
			const uint8_t dir = f[2];
			if (dir == 0x41 || dir == 0x42)
				g.pan_move = {.active = true, .continuous = true,
					      .rate = (dir == 0x41 ? 1 : -1) * 500.0 * (pan_speed + 1), .target = 0};
			else if (dir == 0x44 || dir == 0x48)
				g.tilt_move = {.active = true, .continuous = true,
					       .rate = (dir == 0x48 ? 1 : -1) * 500.0 * (tilt_speed + 1), .target = 0};
			return;
		}
		case 0x84:
			start_absolute(g.pan_move, wrap_pan((f[2] << 8) | f[3]), f[4]);
			return;
		case 0x85:
			// The two bytes are a signed number: FE 0C is -500, 5 degrees upwards. Without the
			// int16_t cast it would read as 65036 and be clamped to the lower end.
			start_absolute(g.tilt_move, std::clamp<double>(int16_t((f[2] << 8) | f[3]), g.tilt_min, g.tilt_max), f[4]);
			return;
		case 0x81:
			// The signed offset counts tenths of a degree, hence the factor 10 to hundredths.
			start_absolute(g.pan_move, wrap_pan(g.pan + int16_t((f[2] << 8) | f[3]) * 10.0), f[4]);
			return;
		case 0x14: /* every way (f[3], f[4]) is the same move here */
			goto_preset(f[2], "goto");
			return;
		case 0x15: { /* autoscan points (0x4F + path), dwell and speed (0x93 + path) */
			const place p = here();
			// Paths count from 0 here but from 1 in the query: 0x51 teaches index 2, which is
			// asked for as path 3.
			if (f[2] >= 0x4F && f[2] < 0x4F + 16 && (f[3] == 1 || f[3] == 2))
				(f[3] == 1 ? g.scans[f[2] - 0x4F].start : g.scans[f[2] - 0x4F].end) = p;
			else if (f[2] >= 0x93 && f[2] < 0x93 + 16)
				g.scans[f[2] - 0x93].dwell = f[3], g.scans[f[2] - 0x93].speed = f[4];
			break;
		}
		case 0x87: { /* pan limits: 05/04 a side's value, 01/00 on/off, 02 here */
			const int value = (f[3] << 8) | f[4];
			if (f[2] == 0x05 || f[2] == 0x04)
				(f[2] == 0x05 ? g.limit_pos : g.limit_neg) = {.set = true, .position = value};
			else if (f[2] == 0x01 || f[2] == 0x00)
				g.limit_on = f[2] == 0x01;
			else if (f[2] == 0x02 && (f[3] == 1 || f[3] == 2))
				(f[3] == 2 ? g.limit_pos : g.limit_neg) = {.set = true, .position = here().pan};
			break;
		}
		case 0x90:
			if (f[2] == 0x02)
				g.type3_value = uint16_t((f[3] << 8) | f[4]);
			break;
		case 0x10:
			// Stops both axes where advance() has just put them and cuts a correction short;
			// g.stuck stays in force.
			g.pan_move.active = g.tilt_move.active = false;
			g.busy_until = {};
			return;
		case 0x19:
			if (f[2] == 0x00 && f[3] == 0x00 && f[4] == 0x00) { /* the pan flip */
				// Speed 180 is 9000 units per second, so the half turn takes 2 s.
				start_absolute(g.pan_move, wrap_pan(g.pan + 18000.0), 180);
				return;
			}
			if (f[2] == 0x01)
				g.flip_mode = f[3] ? f[4] : 0;
			break;
		case 0x20:
			if (f[2] == 0xE2 && f[3] == 0x01 && f[4] == 0xFF) { /* correction */
				// No axis moves; the head merely counts as moving until this time has passed.
				g.busy_until = now() + std::chrono::seconds(3);
				return;
			}
			break;
		case 0xB4:
			g.mount = f[4];
			break;
		case 0xB5:
			if (f[2] == 0x12 || f[2] == 0x13) { /* pitch, yaw */
				// 65436 is -100 as a 16-bit two's complement number, that is -1.00 degree.
				const uint16_t v = f[2] == 0x12 ? 65436 : 18000;
				query([this, w = f[2], v] { send_e2(0xB5, w, 0x52, uint8_t(v >> 8), uint8_t(v)); });
				return;
			}
			if (f[2] == 0x0A && f[3] == 0x52) {
				query([this] { send_f4(); });
				return;
			}
			break;
		case 0x5E: { /* position */
			const int pan = int(std::lround(g.pan)) % 36000;
			const int tilt = int(std::lround(g.tilt));
			query([this, pan, tilt] { send_e2(0x03, uint8_t(pan >> 8), uint8_t(pan), uint8_t(tilt >> 8), uint8_t(tilt)); });
			return;
		}
		case 0x5C:
			if (f[2] == 0xE2 && f[3] == 0x01) {
				// The four bytes are copied into the answer because it runs without the lock, when
				// a "version" command may be changing them.
				const uint8_t *v = g.version;
				query([this, a = v[0], b = v[1], c = v[2], d = v[3]] { send_e2(0x01, a, b, c, d); });
			}
			return;
		case 0x5D:
			if (f[2] == 0xE2 && f[3] == 0x14) {
				const uint8_t s = moving() ? 0 : 1;
				query([this, s] { send_e2(0x5D, 0x14, s, s, s); });
			} else if (f[2] == 0xE2 && f[3] == 0x19 && f[4] == 0x01) {
				query([this, m = uint8_t(g.flip_mode)] { send_e2(0x5D, 0x19, 0x01, m, 0x00); });
			} else if (f[2] == 0xE2 && f[3] == 0xB4) {
				query([this, m = g.mount] { send_e2(0xB4, 0x00, 0x00, 0x00, m); });
			} else if (f[2] == 0xE2 && f[3] == 0x11) { /* preset information */
				// An unset preset is answered too, with zero coordinates and a zero in the known
				// byte.
				const auto it = g.presets.find(f[4]);
				const place p = it == g.presets.end() ? place{} : it->second;
				const uint8_t known = it == g.presets.end() ? 0 : 1;
				const uint8_t body[14] = {f[4], uint8_t(p.pan >> 8), uint8_t(p.pan), uint8_t(p.tilt >> 8), uint8_t(p.tilt),
							  known};
				query([this, body] { send_f(0xF0, body); });
			} else if (f[2] == 0xE2 && f[3] == 0x15 && f[4] >= 1 && f[4] <= 16) { /* autoscan path */
				const scan_path &sp = g.scans[f[4] - 1];
				const uint8_t body[14] = {f[4],
							  uint8_t(sp.start.pan >> 8), uint8_t(sp.start.pan),
							  uint8_t(sp.start.tilt >> 8), uint8_t(sp.start.tilt),
							  uint8_t(sp.end.pan >> 8), uint8_t(sp.end.pan),
							  uint8_t(sp.end.tilt >> 8), uint8_t(sp.end.tilt),
							  0, 0, 0, sp.dwell, sp.speed};
				query([this, body] { send_f(0xF1, body); });
			} else if (f[2] == 0xE2 && f[3] == 0x87 && (f[4] == 0x22 || f[4] == 0x21)) { /* a pan limit */
				const pan_limit &l = f[4] == 0x22 ? g.limit_pos : g.limit_neg;
				const uint8_t set = l.set ? 0x70 : 0x00;
				query([this, set, v = l.position] { send_e2(0x5D, 0x87, set, uint8_t(v >> 8), uint8_t(v)); });
			} else if (f[2] == 0x92) { /* status register */
				query([this, m = moving()] { send_e2(0x92, 0x00, 0x00, 0x00, m ? 0x00 : 0xFF); });
			} else if (f[2] == 0x90 && f[3] == 0x01) { /* the type-3 value */
				query([this, v = g.type3_value] { send_e2(0x90, 0x01, 0x01, uint8_t(v >> 8), uint8_t(v)); });
			}
			return;
		case 0x78:
			if (f[2] == 0x00) { /* zoom ratio: acknowledged */
				query([this, c1 = f[3], c2 = f[4]] { send_e2(0x5D, 0x78, 0x00, c1, c2); });
				return;
			}
			break;
		default:
			break;
		}
		g.settings.push_back(serial_model_hex(f, 6));
		if (g.settings.size() > 8)
			g.settings.erase(g.settings.begin());
	}

	void receive(const uint8_t *data, size_t n)
	{
		rx.insert(rx.end(), data, data + n);
		std::vector<std::function<void()>> answers;
		int delay;
		{
			std::lock_guard l(g.m);
			for (;;) {
				while (!rx.empty() && rx[0] != 0xE1 && rx[0] != 0xFF)
					rx.erase(rx.begin());
				if (!rx.empty() && rx[0] == 0xFF) { /* Pelco-D: FF addr c1 c2 d1 d2 sum */
					if (rx.size() < 7)
						break;
					const uint8_t sum = uint8_t(rx[1] + rx[2] + rx[3] + rx[4] + rx[5]);
					// Only the first byte goes, not the whole frame: the FF may have been a stray
					// data byte with a real frame start right behind it. Valid frames for another
					// address are discarded the same way.
					if (sum != rx[6] || rx[1] != 0x01) {
						rx.erase(rx.begin());
						continue;
					}
					advance();
					handle_pelcod(rx.data());
					rx.erase(rx.begin(), rx.begin() + 7);
					continue;
				}
				if (rx.size() < 6)
					break;
				const uint8_t sum = uint8_t(rx[1] + rx[2] + rx[3] + rx[4]);
				if (sum != rx[5]) {
					rx.erase(rx.begin());
					continue;
				}
				handle(rx.data(), answers);
				// Erased after handle(), which reads the frame in place through a pointer into rx.
				rx.erase(rx.begin(), rx.begin() + 6);
			}
			delay = g.delay_ms;
		}
		// Sent in the order of the queries and without the lock, so a long delay does not hold up
		// control(). The pause applies before each answer, so two answers at 100 ms take at least
		// 200 ms.
		for (auto &a : answers) {
			if (delay > 0)
				io.pause(int64_t(delay) * 1000);
			a();
		}
	}

	std::optional<std::string> control(const std::vector<std::string> &w)
	{
		std::lock_guard l(g.m);
		advance();
		if (w.empty() || w[0] == "state") {
			char line[96];
			snprintf(line, sizeof line, "pan %ld tilt %ld moving %d\n", std::lround(g.pan) % 36000, std::lround(g.tilt),
				 moving() ? 1 : 0);
			std::string out = line;
			for (const std::string &s : g.settings)
				out += s + "\n";
			return out;
		}
		if (w[0] == "set" && w.size() == 3) {
			g.pan = wrap_pan(atof(w[1].c_str()));
			g.tilt = std::clamp(atof(w[2].c_str()), g.tilt_min, g.tilt_max);
			g.pan_move.active = g.tilt_move.active = false;
			return "ok\n";
		}
		if (w[0] == "drop" && w.size() == 2) {
			// Sets the count rather than adding to it; "drop 0" makes the head answer again.
			g.drop = atoi(w[1].c_str());
			return "ok\n";
		}
		if (w[0] == "delay" && w.size() == 2) {
			g.delay_ms = atoi(w[1].c_str());
			return "ok\n";
		}
		if (w[0] == "stuck" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
			g.stuck = w[1] == "on";
			return "ok\n";
		}
		if (w[0] == "preset" && w.size() == 2) {
			const auto it = g.presets.find(atoi(w[1].c_str()));
			if (it == g.presets.end())
				return "preset " + w[1] + " unset\n";
			return "preset " + w[1] + " " + std::to_string(it->second.pan) + " " + std::to_string(it->second.tilt) + "\n";
		}
		if (w[0] == "version" && w.size() == 2) {
			unsigned a, b, c, d;
			if (sscanf(w[1].c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
				return "error: version A.B.C.D\n";
			g.version[0] = uint8_t(a), g.version[1] = uint8_t(b), g.version[2] = uint8_t(c), g.version[3] = uint8_t(d);
			return "ok\n";
		}
		// Unknown words and known words with the wrong number of arguments end up here; the caller
		// decides what to reply.
		return std::nullopt;
	}
};

head_model::head_model(ptz_model_io io, double tilt_min, double tilt_max) : p_(std::make_unique<impl>())
{
	// io has to be in place before now() is called below, since now() reads the clock through it.
	p_->io = std::move(io);
	// tilt_min must not be greater than tilt_max, because std::clamp requires ordered bounds.
	p_->g.tilt_min = tilt_min;
	p_->g.tilt_max = tilt_max;
	p_->g.last = p_->now();
}

// Defined here, where impl is a complete type, as destroying it through the smart pointer
// requires.
head_model::~head_model() = default;

void head_model::receive(const uint8_t *data, size_t n) { p_->receive(data, n); }

std::optional<std::string> head_model::control(const std::vector<std::string> &words) { return p_->control(words); }
