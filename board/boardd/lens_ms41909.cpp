/*
 * lens_ms41909.cpp - the stepper-motor lens of model 300 (see the header).
 *
 * The chip: 16-bit registers written as (address, low, high) and read by
 * sending the address with 0x40 added; every byte travels least significant
 * bit first, so the model reverses each byte it takes and gives. At each
 * rising VD edge every channel whose coil current is on moves its motor by
 * the low byte of its step word, in the direction of bit 0x0100, wired as
 * the lens type says. The motors stop at the lens's home positions on the
 * side the initialisation travels to and 400 steps past the far end.
 */
#include "board/boardd/lens_ms41909.h"

#include "board/boardd/boardd.h"
#include "board/common/journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

/* What the model needs of a lens type: wiring, ranges, homes, travel. */
struct lens_row {
	int id;
	int swap, zoom_dir, focus_dir;
	int zoom_min, zoom_max, zoom_travel, zoom_home;
	int focus_min, focus_max, focus_travel, focus_home;
};
constexpr lens_row lens_rows[] = {
	{1, 0, 1, 1, 0, 13128, -17504, -584, -18352, 1016, -25816, -19912},
	{2, 0, 1, 1, 0, 13128, -17504, -584, -18352, 1016, -25816, -19912},
	{3, 0, 1, 1, 0, 13760, -19536, -488, -23152, -2464, -24888, -24088},
	{5, 0, 1, 1, 0, 16016, 17224, 16016, -29576, -2296, -30696, -29672},
	{6, 1, 0, 1, 0, 18016, -19536, -240, -24088, -3624, -24888, -24088},
	{7, 1, 0, 1, 0, 18256, 19536, 18496, -18736, -328, -19536, -18736},
	{8, 1, 0, 0, 0, 16704, -19536, -416, 3696, 18472, -19536, 0},
	{9, 0, 0, 1, 0, 32000, -17504, -584, -20000, 20000, -25816, -19912},
};

struct motor {
	int pos = 0;
	int lo = 0, hi = 0;
};

/* Guarded by the chip lock. */
struct chip_state {
	bool wired = false;
	const lens_row *row = nullptr;
	int vd_pin = -1, reset_pin = -1;
	uint16_t regs[64] = {};
	bool off = false;
	motor zoom, focus;
	int peak = 7000;
	uint64_t vd = 0;
	int piris = -1;
};
chip_state S;

uint8_t reverse(uint8_t b)
{
	b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
	b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
	return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void set_stops(motor &m, int min, int max, int travel, int home)
{
	if (travel < 0) {
		m.lo = home;
		m.hi = max + 400;
	} else {
		m.lo = min - 400;
		m.hi = home;
	}
	m.pos = std::clamp(m.pos, m.lo, m.hi);
}

/* One channel's step at a VD edge. */
void step_channel(uint8_t current_reg, uint8_t word_reg, bool is_cd)
{
	if (!S.row || S.regs[current_reg] == 0)
		return;
	const uint16_t word = S.regs[word_reg];
	const int n = word & 0xFF;
	const bool bit = (word & 0x0100) != 0;
	const bool zoom = is_cd == (S.row->swap != 0);
	const int flag = zoom ? S.row->zoom_dir : S.row->focus_dir;
	const int sign = bit == (flag != 0) ? 1 : -1;
	motor &m = zoom ? S.zoom : S.focus;
	m.pos = std::clamp(m.pos + sign * n, m.lo, m.hi);
}

bool number(std::string_view s, long lo, long hi, long *out)
{
	long v = 0;
	auto r = std::from_chars(s.data(), s.data() + s.size(), v);
	if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

void addf(std::string *text, const char *fmt, auto... args)
{
	char b[160];
	snprintf(b, sizeof(b), fmt, args...);
	*text += b;
}

/* ---- /dev/amb_lens ---- */

constexpr uint64_t piris_set_pos = 0x40047000;
constexpr uint64_t piris_set_pos_wire = _IOC(_IOC_NONE, 'p', 0x00, 0);

int amb_lens_open(board_call &, const char *, int)
{
	return 0;
}

long amb_lens_ioctl(board_call &, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	if (request != piris_set_pos && request != piris_set_pos_wire)
		return -ENOTTY;
	int32_t v = static_cast<int32_t>(value);
	if (arg.size() >= 4)
		memcpy(&v, arg.data(), 4);
	S.piris = v;
	board_journal("boardd", "lens piris %d", v);
	arg.clear();
	return 0;
}

} // namespace

extern const board_device board_amb_lens_device;
const board_device board_amb_lens_device = {
	.name = "amb_lens",
	.open = amb_lens_open,
	.release = nullptr,
	.ioctl = amb_lens_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = nullptr,
};

bool board_ms41909_wired(int bus, int chip_select)
{
	return S.wired && bus == 0 && chip_select == 1;
}

long board_ms41909_message(const std::vector<board_spi_xfer> &xfers, std::vector<uint8_t> &out)
{
	out.clear();
	bool first = true;
	uint8_t addr = 0;
	int at = 0; /* data byte index after the address */
	uint8_t data[2] = {0, 0};
	long total = 0;
	for (const board_spi_xfer &x : xfers) {
		for (uint32_t i = 0; i < x.head.len; i++) {
			const uint8_t tx = x.head.has_tx && i < x.tx.size() ? reverse(x.tx[i]) : 0;
			uint8_t rx = 0;
			if (first) {
				addr = tx;
				first = false;
			} else {
				const uint16_t v = S.off ? 0 : S.regs[addr & 0x3F];
				if (x.head.has_rx)
					rx = reverse(static_cast<uint8_t>(at == 0 ? v & 0xFF : v >> 8));
				else if (at < 2)
					data[at] = tx;
				at++;
			}
			if (x.head.has_rx)
				out.push_back(rx);
		}
		total += x.head.len;
	}
	if (!(addr & 0x40) && at >= 2 && !S.off)
		S.regs[addr & 0x3F] = static_cast<uint16_t>(data[0] | data[1] << 8);
	return total;
}

void board_ms41909_pin(int pin, bool level)
{
	if (!S.wired || !level)
		return;
	if (pin == S.reset_pin) {
		std::fill(std::begin(S.regs), std::end(S.regs), 0);
		board_journal("boardd", "lens chip reset");
	} else if (pin == S.vd_pin) {
		S.vd++;
		if (S.off)
			return;
		step_channel(0x23, 0x24, false);
		step_channel(0x28, 0x29, true);
	}
}

int board_lens_blur()
{
	if (!S.wired || !S.row)
		return 0;
	const int d = std::abs(S.focus.pos - S.peak);
	return d <= 100 ? 0 : std::min(10, 1 + (d - 100) / 200);
}

void board_lens_sharpness(const video_planes &pl, int w, int h, board_aaa_stats *st)
{
	for (int ty = 0; ty < BOARD_AAA_ROWS; ty++)
		for (int tx = 0; tx < BOARD_AAA_COLUMNS; tx++) {
			const int x0 = w * tx / BOARD_AAA_COLUMNS, x1 = w * (tx + 1) / BOARD_AAA_COLUMNS;
			const int y0 = h * ty / BOARD_AAA_ROWS, y1 = h * (ty + 1) / BOARD_AAA_ROWS;
			uint64_t sum = 0;
			for (int y = y0; y + 1 < y1; y += 2) {
				const uint8_t *row = pl.y + static_cast<ptrdiff_t>(y) * pl.y_stride;
				const uint8_t *below = row + pl.y_stride;
				for (int x = x0; x + 1 < x1; x++) {
					const int dx = row[x + 1] - row[x], dy = below[x] - row[x];
					sum += static_cast<uint64_t>(dx * dx + dy * dy);
				}
			}
			/* Squares: a blurred edge spreads the same step over more
			 * pixels, so its energy (unlike the plain differences) falls. */
			st->ae[ty * BOARD_AAA_COLUMNS + tx][2] = static_cast<uint16_t>(std::min<uint64_t>(sum / 16, 65535));
		}
}

bool board_lens_active()
{
	return S.wired && S.row;
}

int board_lens_command(std::span<const std::string_view> args, std::string *text)
{
	const char *usage =
		"usage: lens [peak STEPS | chip on|off | setup LENS_ID VD_PIN RESET_PIN | edges PIN | pulse PIN | frames]\n";
	long n, vd, reset;
	if (args.empty()) {
		addf(text, "zoom %d focus %d piris %d vd %llu\n", S.zoom.pos, S.focus.pos, S.piris,
		     static_cast<unsigned long long>(S.vd));
		for (int r = 0x20; r <= 0x2A; r++)
			addf(text, "0x%02x 0x%04x\n", r, S.regs[r]);
		return 0;
	}
	if (args.size() == 2 && args[0] == "peak" && number(args[1], -100000, 100000, &n)) {
		S.peak = static_cast<int>(n);
		board_journal("boardd", "lens peak %d", S.peak);
		return 0;
	}
	if (args.size() == 2 && args[0] == "chip" && (args[1] == "on" || args[1] == "off")) {
		S.off = args[1] == "off";
		board_journal("boardd", "lens chip %s", S.off ? "off" : "on");
		return 0;
	}
	if (args.size() == 2 && args[0] == "edges" && number(args[1], 0, 1023, &n)) {
		addf(text, "%llu\n", static_cast<unsigned long long>(board_gpio_edges(static_cast<int>(n))));
		return 0;
	}
	/* The sync pin of a lens microcontroller: counted like VD. */
	if (args.size() == 2 && args[0] == "pulse" && number(args[1], 0, 1023, &n)) {
		board_gpio_set_pulse(static_cast<int>(n));
		board_journal("boardd", "gpio %ld counted as a pulse pin", n);
		return 0;
	}
	/* The video input's frames so far (the sync file's clock). */
	if (args.size() == 1 && args[0] == "frames") {
		addf(text, "%llu\n", static_cast<unsigned long long>(video_input_frames()));
		return 0;
	}
	if (args.size() == 4 && args[0] == "setup" && number(args[1], 1, 9, &n) && number(args[2], 0, 1023, &vd) &&
	    number(args[3], 0, 1023, &reset)) {
		const lens_row *row = nullptr;
		for (const lens_row &r : lens_rows)
			if (r.id == n)
				row = &r;
		if (!row) {
			*text += "lens: no such lens type\n";
			return 2;
		}
		S.row = row;
		S.wired = true;
		S.vd_pin = static_cast<int>(vd);
		S.reset_pin = static_cast<int>(reset);
		/* Somewhere inside the travel: the driver finds its stops first. */
		S.zoom.pos = (row->zoom_min + row->zoom_max) / 2;
		S.focus.pos = (row->focus_min + row->focus_max) / 2;
		set_stops(S.zoom, row->zoom_min, row->zoom_max, row->zoom_travel, row->zoom_home);
		set_stops(S.focus, row->focus_min, row->focus_max, row->focus_travel, row->focus_home);
		board_gpio_set_pulse(S.vd_pin);
		board_journal("boardd", "lens %ld on spidev0.1, vd gpio %ld, reset gpio %ld", n, vd, reset);
		return 0;
	}
	*text += usage;
	return 2;
}
