/*
 * zoom_model.cpp - what the simulated zoom module does with the VISCA
 * frames it receives; zoom_model.h tells its behaviour.
 */
#include "board/devices/zoom_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

using bytes = std::vector<uint8_t>;

// One motor whose position is worked out on demand: pos holds for the moment since, and advance()
// carries it forward at rate. Times are in seconds.
struct axis {
	const char *name;
	double max;
	double pos = 0;
	double target = 0; /* where it is heading */
	double rate = 0;   /* units per second, 0: still */
	double since = 0;
	int socket = 0; /* the socket its move holds */

	void advance(double t)
	{
		if (rate > 0) {
			double step = rate * (t - since);
			// The clamp stops the axis exactly on target, which makes the equality tests on pos
			// and target dependable.
			pos = target > pos ? std::min(target, pos + step) : std::max(target, pos - step);
		}
		since = t;
	}
	// False on arrival although rate stays above 0 until finish(); tick() uses that difference to
	// find moves not yet reported.
	bool moving() const { return rate > 0 && pos != target; }
	// Advancing first credits the time so far to the old speed. With p = 7 the range takes 8/8 = 1
	// s, so zoom runs at 3014 units/s; with p = 0 it takes 8 s, about 377 units/s.
	void go(double to, int p, double t)
	{
		advance(t);
		target = std::clamp(to, 0.0, max);
		rate = max / (8.0 / (p + 1));
	}
};

// The focus position that command 04 18 01 drives to.
constexpr double kAfPeak = 6180;

} // namespace

// The public calls lock mu and the helpers expect it held. io.send runs under the lock, so it must
// not call back into the model.
struct zoom_model::impl {
	ptz_model_io io;
	std::mutex mu;
	axis zoom{"zoom", 3014}, focus{"focus", 9999};
	// Indexed by socket number 1 or 2; entry 0 is unused because 0 means no socket.
	bool socket_busy[3] = {};
	int error_code = 0, error_left = 0, noack_left = 0, badlen_left = 0;
	int version_major = 3, version_minor = 35;
	std::map<std::string, std::string> settings; /* command bytes -> data bytes */
	bytes rx;

	void send(const bytes &b) { io.send(b.data(), b.size()); }
	double now_s() const { return double(io.now_us()) / 1e6; }
	// Commands complete on their socket, 51 or 52; inquiries pass 0 and get 50. An extra byte goes
	// in before the FF, so the frame still ends properly.
	void complete(int socket, bytes data = {})
	{
		bytes b{0x90, static_cast<uint8_t>(0x50 | socket)};
		b.insert(b.end(), data.begin(), data.end());
		if (badlen_left > 0) {
			badlen_left--;
			b.push_back(0);
		}
		b.push_back(0xFF);
		send(b);
	}
	// Four bytes, high nibble first: 3014 is 0x0BC6 and becomes 00 0B 0C 06.
	static bytes nibbles(int v)
	{
		return {static_cast<uint8_t>((v >> 12) & 15), static_cast<uint8_t>((v >> 8) & 15),
			static_cast<uint8_t>((v >> 4) & 15), static_cast<uint8_t>(v & 15)};
	}
	static int from_nibbles(const uint8_t *p) { return (p[0] & 15) << 12 | (p[1] & 15) << 8 | (p[2] & 15) << 4 | (p[3] & 15); }

	/* Ends the axis' move and reports it on the socket it holds. */
	void finish(axis &a)
	{
		a.rate = 0;
		a.target = a.pos;
		if (a.socket) {
			socket_busy[a.socket] = false;
			complete(a.socket);
			a.socket = 0;
		}
	}

	// Completions of moves that reach their target are sent only from here, so it must be called
	// regularly. Another call may have advanced the axis to its target already; rate above 0 still
	// marks it as unreported.
	void tick()
	{
		std::lock_guard g(mu);
		double t = now_s();
		for (axis *a : {&zoom, &focus}) {
			a->advance(t);
			if (a->rate > 0 && a->pos == a->target)
				finish(*a);
		}
	}

	// Inquiries take no socket, get no acknowledge and leave the error count alone. Ones not known
	// here get a single 00.
	void inquiry(const bytes &f)
	{
		const double t = now_s();
		zoom.advance(t);
		focus.advance(t);
		const uint8_t c = f[2], k = f[3];
		if (c == 0x04 && (k == 0x47 || k == 0x48)) {
			int v = static_cast<int>(k == 0x47 ? zoom.pos : focus.pos);
			complete(0, nibbles(v));
		} else if (c == 0x00 && k == 0x02) {
			complete(0, {0x00, 0x20, 0x04, 0x67, static_cast<uint8_t>(version_major),
				     static_cast<uint8_t>(version_minor), 0x02});
		} else if (c == 0x04 && k == 0x38) {
			auto it = settings.find("04 38");
			complete(0, {static_cast<uint8_t>(it != settings.end() && it->second == "03" ? 3 : 2)});
		} else if (c == 0x04 && k == 0x01) {
			auto it = settings.find("04 01");
			complete(0, {static_cast<uint8_t>(it != settings.end() && it->second == "03" ? 3 : 2)});
		} else {
			complete(0, {0x00});
		}
	}

	// Picks the lowest free socket, then acknowledges, acts and completes. With both sockets held
	// by moves, the command is refused and uses up no pending error.
	void command(const bytes &f)
	{
		int socket = !socket_busy[1] ? 1 : !socket_busy[2] ? 2 : 0;
		if (!socket) {
			send({0x90, 0x60, 0x03, 0xFF}); /* buffer full */
			return;
		}
		const uint8_t y = static_cast<uint8_t>(socket);
		// These codes replace the acknowledge: code 41 on socket 1 sends 90 61 41 FF. No socket
		// has been marked busy yet, so returning leaves none held.
		if (error_left > 0 && error_code != 0x03 && error_code != 0x04 && error_code != 0x05) {
			error_left--;
			send({0x90, static_cast<uint8_t>(0x60 | y), static_cast<uint8_t>(error_code), 0xFF});
			return;
		}
		send({0x90, static_cast<uint8_t>(0x40 | y), 0xFF});
		if (error_left > 0) {
			error_left--;
			send({0x90, static_cast<uint8_t>(0x60 | y), static_cast<uint8_t>(error_code), 0xFF});
			return;
		}
		const double t = now_s();
		const size_t n = f.size();
		const uint8_t c = f[2], k = n > 3 ? f[3] : 0, v = n > 4 ? f[4] : 0;
		axis *move = nullptr;
		if (c == 0x04 && (k == 0x07 || k == 0x08) && n == 6) {
			axis &a = k == 0x07 ? zoom : focus;
			const int hi = v >> 4, p = v & 7;
			// A stop sends up to two completions: finish() reports the interrupted move on its own
			// socket, then the stop completes on the one chosen above.
			if (v == 0x00) {
				a.advance(t);
				finish(a);
			} else if (hi == 2 || hi == 3) {
				/* zoom: 2 tele (up); focus: 2 far (up) */
				a.go(hi == 2 ? a.max : 0, p, t);
				move = &a;
			}
		} else if (c == 0x04 && (k == 0x47 || k == 0x48) && n == 9) {
			axis &a = k == 0x47 ? zoom : focus;
			// The four position nibbles start at f[4]; go() clamps a value beyond the range.
			a.go(from_nibbles(&f[4]), 7, t);
			move = &a;
		} else if (c == 0x04 && k == 0x18 && v == 0x01) {
			focus.go(kAfPeak, 7, t);
			move = &focus;
		} else if (c == 0x04 && k == 0x19) {
			zoom.go(0, 7, t);
			focus.go(0, 7, t);
			// Both axes move, but only zoom takes this command's socket, so the completion follows
			// zoom's arrival.
			move = &zoom;
		} else if (n > 4) {
			/* The IR LED groups share one command byte: each keeps its duty. */
			const bool group = c == 0x04 && k == 0x11 && n > 6;
			char key[12], val[64] = "";
			if (group)
				snprintf(key, sizeof key, "%02x %02x %02x", c, k, v);
			else
				snprintf(key, sizeof key, "%02x %02x", c, k);
			std::string d;
			// Stops short of the closing FF: 81 01 04 38 03 FF is kept as "04 38" with data "03",
			// the text inquiry() compares.
			for (size_t i = group ? 5 : 4; i + 1 < n; i++) {
				snprintf(val, sizeof val, "%s%02x", d.empty() ? "" : " ", f[i]);
				d += val;
			}
			settings[key] = d;
		}
		if (move && move->moving()) {
			/* The move it replaces gives its socket up without a
			 * completion: the driver has ended it already, and a late
			 * completion would match whatever frame waits next. */
			if (move->socket)
				socket_busy[move->socket] = false;
			// The new socket differs from the one just released, since that was still busy when
			// the choice was made.
			move->socket = socket;
			socket_busy[socket] = true;
			return;
		}
		complete(socket);
	}

	void frame(const bytes &f)
	{
		// Counted before the address check, so a frame that would be ignored anyway also uses up
		// one.
		if (noack_left > 0) {
			noack_left--;
			return;
		}
		if (f.size() < 4 || f[0] != 0x81)
			return;
		if (f[1] == 0x09)
			inquiry(f);
		else if (f[1] == 0x01)
			command(f);
	}

	/* Only frames that start with an address byte 8x are taken; anything
	 * else on the line is dropped. */
	void receive(const uint8_t *d, size_t n)
	{
		std::lock_guard g(mu);
		for (size_t i = 0; i < n; i++) {
			if (rx.empty() && (d[i] & 0xF0) != 0x80)
				continue;
			rx.push_back(d[i]);
			if (d[i] == 0xFF) {
				frame(rx);
				rx.clear();
			} else if (rx.size() > 32) {
				// A frame without FF is dropped at its 33rd byte; what follows is skipped up to
				// the next 8x byte.
				rx.clear();
			}
		}
	}

	std::optional<std::string> control(const std::vector<std::string> &w)
	{
		std::lock_guard g(mu);
		// A missing count means 1, so "noack" alone drops one frame.
		auto count = [&](size_t i) { return w.size() > i ? atoi(w[i].c_str()) : 1; };
		if (w.empty() || w[0] == "state") {
			double t = now_s();
			zoom.advance(t);
			focus.advance(t);
			std::string s = "zoom " + std::to_string(static_cast<int>(zoom.pos)) + " focus " +
					std::to_string(static_cast<int>(focus.pos)) + " moving " +
					((zoom.moving() || focus.moving()) ? "1" : "0") + "\n";
			for (const auto &[k, v] : settings)
				s += "set " + k + " " + v + "\n";
			return s;
		}
		if (w[0] == "error" && w.size() >= 2) {
			// The code is read as hex, while the counts are decimal.
			error_code = static_cast<int>(strtol(w[1].c_str(), nullptr, 16));
			error_left = count(2);
			return "ok\n";
		}
		if (w[0] == "noack") {
			noack_left = count(1);
			return "ok\n";
		}
		if (w[0] == "badlen") {
			badlen_left = count(1);
			return "ok\n";
		}
		if (w[0] == "version" && w.size() == 2 && sscanf(w[1].c_str(), "%d.%d", &version_major, &version_minor) == 2)
			return "ok\n";
		return std::nullopt;
	}

	/* When the first move under way ends (INT64_MAX: none). */
	int64_t next_finish_us()
	{
		std::lock_guard g(mu);
		const double t = now_s();
		double first = -1;
		for (axis *a : {&zoom, &focus}) {
			a->advance(t);
			if (!a->moving())
				continue;
			// Remaining distance over speed: 1507 units at 3014 units/s end 0.5 s from now. The
			// result is a time on the io.now_us clock, not a delay.
			const double end = t + std::fabs(a->target - a->pos) / a->rate;
			first = first < 0 ? end : std::min(first, end);
		}
		/* A microsecond past the end, so that the move has ended then. */
		return first < 0 ? INT64_MAX : int64_t(std::ceil(first * 1e6)) + 1;
	}
};

zoom_model::zoom_model(ptz_model_io io) : p_(std::make_unique<impl>()) { p_->io = std::move(io); }

zoom_model::~zoom_model() = default;

void zoom_model::receive(const uint8_t *data, size_t n) { p_->receive(data, n); }

std::optional<std::string> zoom_model::control(const std::vector<std::string> &words) { return p_->control(words); }

void zoom_model::tick() { p_->tick(); }

int64_t zoom_model::next_finish_us() { return p_->next_finish_us(); }
