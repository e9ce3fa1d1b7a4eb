/*
 * lensmcu.cpp - board_lensmcu, the lens microcontroller (a TMPM342) on a
 * serial port: the master side of a pseudo-terminal whose slave board init
 * binds at /dev/ttyS<n>.
 *
 *   board_lensmcu [--reset-gpio N] [--boot-gpio N] [--flash FILE] DIR PORT
 *   board_lensmcu ctl SOCKET COMMAND...
 *
 * Reset and BOOT lines: the SoC GPIOs named on the command line and pins 5
 * (reset) and 1 (BOOT) of the TCA9538 expander, followed through boardd's
 * line watch (platform/board_lines.h). A rising reset edge restarts the
 * chip: in single boot while the BOOT line of the same source is low, else
 * in normal mode. A falling edge holds it in reset (deaf) until then.
 *
 * Single boot: the boot ROM loads a routine into RAM (baud-rate byte 0x86,
 * command 0x10, the 12-byte password, address and length, the routine;
 * framed parts end with a checksum byte; 0x10 accepts, 0x11 asks for the
 * frame again after a bad checksum, 0x14 refuses and the ROM halts). Then
 * the routine serves the flash commands 0x80, 0x40, 0x70, 0x50, 0x60, 0x20:
 * the command byte is echoed, its six parameter bytes and checksum are
 * acknowledged with the command byte, the result follows. The flash (256
 * KiB at 0x3F800000, erased to 0xFF) is the file FILE, so it survives
 * reboots of the board. The password is read from the tool's password file
 * (MCU_FLASHER_PASSWORD_FILE) and never journaled.
 *
 * Normal mode: the lens protocol. Frames 81 .. FF (at most 64 bytes) are
 * journaled one by one ("lensmcu rx 81 09 7e 7e 00 ff", answers "lensmcu tx
 * ..."), except the 64-byte update frames 81 01 04 A8, which are checked
 * (length, checksum, sequence) and counted. Commands get the acknowledge
 * 90 41 FF (socket 1, or 42) at once and the completion 90 5y FF when done:
 * settings at once, moves when they stop. Zoom 0..3014 and focus 0..9999
 * move with the monotonic clock, the whole range in 8/(p+1) s at speed p
 * (direct moves at 7, a focus step is 40 units). Inquiries: the version
 * (bytes 6, 7 = 4, 7) and the 16-byte block status (zoom nibbles in bytes
 * 2-5, focus in 8-11, auto focus in bit 0 of byte 13, AF, focus and zoom
 * executing in bits 2, 1, 0 of byte 14).
 *
 * Every frame received and sent is journaled ("lensmcu rom rx 86", "lensmcu
 * wcp tx 50"). DIR/ttyS<PORT> names the slave once the port is ready;
 * DIR/lensmcu.sock is the control socket (one command per connection):
 *   mode                   "mode=normal|single-boot reset_gpio=<n> boot_gpio=<n>"
 *   flash FILE             the flash holds FILE's bytes, the rest erased
 *   rom password|silent|retry|readback|slow|clear
 *                          faults of the boot ROM and routine: every password
 *                          refused; the ROM never answers; the next framed ROM
 *                          part answered 0x11 once; read-back flips one byte
 *                          (offset 100); each written block acknowledged
 *                          100 ms late (a long write a test can cut short);
 *                          all off
 *   state                  "zoom Z focus F updates G bad B", then one line
 *                          "set KEY DATA" per setting kept (hex bytes)
 *   ack off|on|delay MS    normal-mode commands get no answer at all / are
 *                          acknowledged at once / MS later
 *   error N                the next N commands are answered 90 61 02 FF
 *   send HEX...            the bytes go to the port's user at once, in one
 *                          write, whatever state the chip is in (journaled
 *                          "lensmcu tx ... (sent by control)")
 */
#include "board/common/fd_io.h"
#include "board/common/journal.h"
#include "board/devices/serial_model.h"
#include "platform/board_lines.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef MCU_FLASHER_PASSWORD_FILE
#define MCU_FLASHER_PASSWORD_FILE "/etc/ipcam/mcu_boot_password"
#endif

namespace {

constexpr uint32_t flash_base = 0x3F800000, flash_size = 256 * 1024;
constexpr uint32_t ram_load = 0x20000400, ram_room = 0x8000 - 0x400;
constexpr int protect_blocks = 8; /* 32 KiB each */
constexpr int expander_reset_pin = 5, expander_boot_pin = 1;
constexpr uint32_t readback_flip_offset = 100;

constexpr uint8_t rom_sync = 0x86, rom_ok = 0x10, rom_again = 0x11, rom_refused = 0x14;

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
		s += b;
	}
	return s;
}

uint8_t sum_of(const uint8_t *p, size_t n)
{
	uint8_t s = 0;
	for (size_t i = 0; i < n; i++)
		s = static_cast<uint8_t>(s + p[i]);
	return s;
}

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}


/* The password file: '#' lines are comments, the first other line holds
 * 24 hexadecimal digits (blanks ignored). */
bool read_password(std::array<uint8_t, 12> &out)
{
	FILE *f = fopen(MCU_FLASHER_PASSWORD_FILE, "r");
	if (!f)
		return false;
	char line[256];
	bool ok = false;
	while (fgets(line, sizeof(line), f)) {
		std::string digits;
		for (char *c = line; *c; c++)
			if (!isspace(static_cast<unsigned char>(*c)))
				digits += *c;
		if (digits.empty() || digits[0] == '#')
			continue;
		ok = digits.size() == 24 && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
		for (size_t i = 0; ok && i < 12; i++)
			out[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
		break;
	}
	fclose(f);
	return ok;
}

enum class chip_mode { normal, single_boot };
enum class rom_step { sync, command, password, header, routine, halted, routine_running };
enum class wcp_step { idle, parameters, data };

struct lensmcu {
	std::mutex lock;
	int master = -1;
	int flash_fd = -1;
	int reset_gpio = -1, boot_gpio = -1;

	/* Lines, as last seen. */
	uint64_t line_seq = 0;
	bool soc_reset = false, soc_boot = false;
	bool exp_reset = true, exp_boot = true;
	bool held = false;

	chip_mode mode = chip_mode::normal;
	rom_step rom = rom_step::sync;
	std::vector<uint8_t> frame;
	size_t want = 0;
	uint16_t routine_length = 0;

	wcp_step wcp = wcp_step::idle;
	uint8_t command = 0;
	uint32_t param1 = 0;
	uint16_t param2 = 0;
	std::array<uint8_t, protect_blocks> protect{};

	/* Faults (board/ctl lensmcu rom ...). */
	bool fault_password = false, fault_silent = false, fault_readback = false, fault_slow = false;
	int fault_retry = 0;
};

lensmcu g;

void send(const char *part, const uint8_t *p, size_t n)
{
	board_journal("lensmcu", "%s tx %s", part, hex(p, n).c_str());
	board_write_all(g.master, p, n);
}

void send_byte(const char *part, uint8_t b)
{
	send(part, &b, 1);
}

/* ---- lines ---- */

void restart(bool single_boot)
{
	g.held = false;
	g.mode = single_boot ? chip_mode::single_boot : chip_mode::normal;
	g.rom = rom_step::sync;
	g.wcp = wcp_step::idle;
	g.frame.clear();
	board_journal("lensmcu", "reset released: %s", single_boot ? "single boot" : "normal mode");
}

/* One line change (lock held). */
void apply_line(const board_line_event &e)
{
	bool level = e.level != 0;
	bool *reset = nullptr, *boot = nullptr;
	if (e.source == BOARD_LINE_SOC_GPIO) {
		if (e.pin == g.boot_gpio)
			g.soc_boot = level;
		if (e.pin != g.reset_gpio)
			return;
		reset = &g.soc_reset;
		boot = &g.soc_boot;
	} else if (e.source == BOARD_LINE_EXPANDER) {
		if (e.pin == expander_boot_pin)
			g.exp_boot = level;
		if (e.pin != expander_reset_pin)
			return;
		reset = &g.exp_reset;
		boot = &g.exp_boot;
	} else {
		return;
	}
	bool was = *reset;
	*reset = level;
	if (!was && level) {
		restart(!*boot);
	} else if (was && !level) {
		g.held = true;
		board_journal("lensmcu", "held in reset");
	}
}

void take_levels(const board_lines_wait &w)
{
	auto soc = [&](int pin) { return pin >= 0 && pin < AMBAD_GPIO_COUNT && ((w.soc[pin / 8] >> (pin % 8)) & 1); };
	g.soc_reset = soc(g.reset_gpio);
	g.soc_boot = soc(g.boot_gpio);
	g.exp_reset = (w.expander >> expander_reset_pin) & 1;
	g.exp_boot = (w.expander >> expander_boot_pin) & 1;
}

/* Asks boardd for the line changes after the last one seen, waiting up to
 * timeout_ms for one, and applies them in order. false when boardd is gone. */
bool follow_lines(int fd, int timeout_ms)
{
	board_lines_wait w{};
	{
		std::lock_guard l(g.lock);
		w.after = g.line_seq;
	}
	w.timeout_ms = timeout_ms;
	if (dev_ioctl(fd, BOARD_LINES_IOC_WAIT, &w) < 0)
		return false;
	std::lock_guard l(g.lock);
	if (w.lost) {
		board_journal("lensmcu", "line changes lost, levels taken as they are");
		take_levels(w);
		g.line_seq = w.last;
		return true;
	}
	for (uint32_t i = 0; i < w.count && i < BOARD_LINES_MAX_EVENTS; i++)
		if (w.events[i].seq > g.line_seq) {
			apply_line(w.events[i]);
			g.line_seq = w.events[i].seq;
		}
	return true;
}

int open_lines()
{
	int fd = dev_open(AMBAD_DEVICE, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	board_lines_wait w{};
	w.after = BOARD_LINES_NOW;
	if (dev_ioctl(fd, BOARD_LINES_IOC_WAIT, &w) < 0) {
		dev_close(fd);
		return -1;
	}
	std::lock_guard l(g.lock);
	take_levels(w);
	g.line_seq = w.last;
	return fd;
}

/* ---- flash ---- */

bool flash_range(uint32_t address, uint32_t size, uint32_t *offset)
{
	if (address < flash_base || address - flash_base > flash_size || size > flash_size - (address - flash_base))
		return false;
	*offset = address - flash_base;
	return true;
}

std::vector<uint8_t> flash_read(uint32_t offset, uint32_t size)
{
	std::vector<uint8_t> b(size, 0xFF);
	ssize_t r = pread(g.flash_fd, b.data(), size, offset);
	(void)r;
	return b;
}

bool flash_write(uint32_t offset, const uint8_t *p, uint32_t size)
{
	return pwrite(g.flash_fd, p, size, offset) == static_cast<ssize_t>(size);
}

bool flash_fill(uint32_t offset, uint32_t size)
{
	std::vector<uint8_t> ff(size, 0xFF);
	return flash_write(offset, ff.data(), size);
}

/* ---- the routine (in RAM after single boot) ---- */

constexpr uint8_t wcp_commands[] = {0x20, 0x40, 0x50, 0x60, 0x70, 0x80};

/* The area of an erase or blank check: everything for FFFFFFFF / FFFF. */
bool command_area(uint32_t *offset, uint32_t *size)
{
	if (g.param1 == 0xFFFFFFFF && g.param2 == 0xFFFF) {
		*offset = 0;
		*size = flash_size;
		return true;
	}
	*size = g.param2;
	return flash_range(g.param1, g.param2, offset);
}

void run_command()
{
	uint32_t offset = 0, size = 0;
	switch (g.command) {
	case 0x80: {
		int block = g.param2 >> 8;
		uint8_t value = g.param2 & 0xFF;
		if (g.param1 != 0xFFFFFFFF || block >= protect_blocks) {
			send_byte("wcp", 0x81);
		} else if (value == 0xFF) {
			send_byte("wcp", g.protect[block]);
		} else {
			g.protect[block] = value;
			send_byte("wcp", 0x80);
		}
		break;
	}
	case 0x40: {
		bool ok = command_area(&offset, &size);
		for (int b = 0; ok && b < protect_blocks; b++)
			if (g.protect[b] && offset < (b + 1u) * (flash_size / protect_blocks) &&
			    offset + size > b * (flash_size / protect_blocks))
				ok = false;
		send_byte("wcp", ok && flash_fill(offset, size) ? 0x40 : 0x41);
		break;
	}
	case 0x70: {
		bool ok = command_area(&offset, &size);
		if (ok) {
			std::vector<uint8_t> b = flash_read(offset, size);
			ok = std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0xFF; });
		}
		send_byte("wcp", ok ? 0x70 : 0x71);
		break;
	}
	case 0x50:
		g.wcp = wcp_step::data;
		g.want = 257;
		return;
	case 0x60: {
		std::vector<uint8_t> b(256, 0xFF);
		if (g.param2 == 256 && flash_range(g.param1, 256, &offset))
			b = flash_read(offset, 256);
		if (g.fault_readback && readback_flip_offset >= offset && readback_flip_offset < offset + 256)
			b[readback_flip_offset - offset] ^= 0x01;
		b.push_back(static_cast<uint8_t>(-sum_of(b.data(), 256)));
		send("wcp", b.data(), b.size());
		break;
	}
	case 0x20: {
		std::vector<uint8_t> b = flash_read(0, flash_size);
		unsigned sum = 0;
		for (uint8_t v : b)
			sum += v;
		const uint8_t reply[3] = {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum), 0x20};
		send("wcp", reply, 3);
		break;
	}
	}
	g.wcp = wcp_step::idle;
}

void wcp_byte(uint8_t b)
{
	if (g.wcp == wcp_step::idle) {
		if (!std::count(std::begin(wcp_commands), std::end(wcp_commands), b)) {
			board_journal("lensmcu", "wcp rx %02x (no command, ignored)", b);
			return;
		}
		board_journal("lensmcu", "wcp rx %02x", b);
		g.command = b;
		send_byte("wcp", b);
		g.wcp = wcp_step::parameters;
		g.frame.clear();
		g.want = 7;
		return;
	}
	g.frame.push_back(b);
	if (g.frame.size() < g.want)
		return;
	std::vector<uint8_t> f = std::move(g.frame);
	g.frame.clear();
	bool sum_ok = sum_of(f.data(), f.size()) == 0;
	if (g.wcp == wcp_step::parameters) {
		board_journal("lensmcu", "wcp rx %s", hex(f.data(), f.size()).c_str());
		if (!sum_ok) {
			send_byte("wcp", static_cast<uint8_t>(g.command | 1));
			g.wcp = wcp_step::idle;
			return;
		}
		g.param1 = be32(f.data());
		g.param2 = static_cast<uint16_t>(f[4] << 8 | f[5]);
		send_byte("wcp", g.command);
		run_command();
		return;
	}
	/* A block of data for 0x50. */
	board_journal("lensmcu", "wcp rx data %s", hex(f.data(), f.size()).c_str());
	g.wcp = wcp_step::idle;
	if (!sum_ok) {
		send_byte("wcp", 0x51);
		return;
	}
	send_byte("wcp", 0x50);
	uint32_t offset;
	bool ok = g.param2 == 256 && flash_range(g.param1, 256, &offset);
	if (ok) {
		/* Programming only clears bits, as on real flash. */
		std::vector<uint8_t> now = flash_read(offset, 256);
		for (size_t i = 0; i < 256; i++)
			now[i] &= f[i];
		ok = flash_write(offset, now.data(), 256);
	}
	if (g.fault_slow)
		usleep(100 * 1000);
	send_byte("wcp", ok ? 0x50 : 0x51);
}

/* ---- the boot ROM ---- */

void rom_reply(uint8_t b)
{
	if (g.fault_silent)
		return;
	send_byte("rom", b);
}

/* A framed part: checksum and the retry fault first. true when it holds. */
bool rom_frame_ok(const std::vector<uint8_t> &f)
{
	if (sum_of(f.data(), f.size()) != 0 || (g.fault_retry > 0 && g.fault_retry--)) {
		rom_reply(rom_again);
		return false;
	}
	return true;
}

void rom_byte(uint8_t b)
{
	switch (g.rom) {
	case rom_step::sync:
	case rom_step::command:
		board_journal("lensmcu", "rom rx %02x", b);
		if (g.rom == rom_step::sync && b == rom_sync) {
			rom_reply(rom_sync);
			g.rom = rom_step::command;
		} else if (g.rom == rom_step::command && b == rom_ok) {
			rom_reply(rom_ok);
			g.rom = rom_step::password;
			g.frame.clear();
			g.want = 13;
		} else if (g.rom == rom_step::command) {
			rom_reply(rom_refused);
			g.rom = rom_step::halted;
		}
		return;
	case rom_step::halted:
		board_journal("lensmcu", "rom rx %02x (halted, ignored)", b);
		return;
	case rom_step::routine_running:
		wcp_byte(b);
		return;
	default:
		break;
	}
	g.frame.push_back(b);
	if (g.frame.size() < g.want)
		return;
	std::vector<uint8_t> f = std::move(g.frame);
	g.frame.clear();
	if (g.rom == rom_step::password) {
		board_journal("lensmcu", "rom rx password frame (%zu bytes)", f.size());
		if (!rom_frame_ok(f))
			return;
		std::array<uint8_t, 12> expected{};
		bool ok = !g.fault_password && read_password(expected) && std::equal(expected.begin(), expected.end(), f.begin());
		expected.fill(0);
		std::fill(f.begin(), f.end(), 0);
		board_journal("lensmcu", "rom password %s", ok ? "accepted" : "refused");
		if (!ok) {
			rom_reply(rom_refused);
			g.rom = rom_step::halted;
			return;
		}
		rom_reply(rom_ok);
		g.rom = rom_step::header;
		g.want = 7;
		return;
	}
	if (g.rom == rom_step::header) {
		board_journal("lensmcu", "rom rx %s", hex(f.data(), f.size()).c_str());
		if (!rom_frame_ok(f))
			return;
		uint16_t length = static_cast<uint16_t>(f[4] << 8 | f[5]);
		if (be32(f.data()) != ram_load || length == 0 || length > ram_room) {
			rom_reply(rom_refused);
			g.rom = rom_step::halted;
			return;
		}
		g.routine_length = length;
		rom_reply(rom_ok);
		g.rom = rom_step::routine;
		g.want = length + 1u;
		return;
	}
	/* The routine. */
	board_journal("lensmcu", "rom rx routine %zu bytes + checksum %02x: %s%s", f.size() - 1, f.back(),
		      hex(f.data(), std::min<size_t>(f.size() - 1, 16)).c_str(), f.size() > 17 ? " ..." : "");
	if (!rom_frame_ok(f))
		return;
	rom_reply(rom_ok);
	g.rom = rom_step::routine_running;
	g.wcp = wcp_step::idle;
	board_journal("lensmcu", "routine started");
}

/* ---- normal mode ---- */

double now_s()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* One motor: moves toward its target at its rate (units per second). */
struct axis {
	double max;
	double pos = 0, target = 0, rate = 0, since = 0;
	int socket = 0; /* the socket its move holds */

	void advance(double t)
	{
		if (rate > 0) {
			double step = rate * (t - since);
			pos = target > pos ? std::min(target, pos + step) : std::max(target, pos - step);
		}
		since = t;
	}
	bool moving() const { return rate > 0 && pos != target; }
	void go(double to, int p, double t)
	{
		advance(t);
		target = std::clamp(to, 0.0, max);
		rate = max / (8.0 / ((p & 7) + 1));
	}
};

/* The lens behind the microcontroller (all under g.lock). */
struct lens_state {
	axis zoom{3014}, focus{9999};
	bool af = false; /* one-push AF running */
	bool socket_busy[3] = {};
	std::vector<uint8_t> rx;
	std::map<std::string, std::string> settings;
	long updates = 0, bad = 0;
	int last_seq = -1;
	enum { ack_on, ack_off, ack_delay } ack = ack_on;
	int ack_delay_ms = 0;
	int errors_left = 0;
	/* answers held back by "ack delay" */
	std::vector<std::pair<double, std::vector<uint8_t>>> later;
};

lens_state L;

void lens_send(const std::vector<uint8_t> &b)
{
	if (L.ack == lens_state::ack_delay && L.ack_delay_ms > 0) {
		L.later.emplace_back(now_s() + L.ack_delay_ms / 1000.0, b);
		return;
	}
	board_journal("lensmcu", "tx %s", hex(b.data(), b.size()).c_str());
	board_write_all(g.master, b.data(), b.size());
}

void lens_complete(int socket)
{
	lens_send({0x90, static_cast<uint8_t>(0x50 | socket), 0xFF});
}

void lens_finish(axis &a)
{
	a.rate = 0;
	a.target = a.pos;
	if (a.socket) {
		L.socket_busy[a.socket] = false;
		lens_complete(a.socket);
		a.socket = 0;
	}
}

void lens_tick()
{
	const double t = now_s();
	for (axis *a : {&L.zoom, &L.focus}) {
		a->advance(t);
		if (a->rate > 0 && a->pos == a->target) {
			lens_finish(*a);
			if (a == &L.focus)
				L.af = false;
		}
	}
	for (size_t i = 0; i < L.later.size();) {
		if (L.later[i].first <= t) {
			const std::vector<uint8_t> b = std::move(L.later[i].second);
			L.later.erase(L.later.begin() + static_cast<long>(i));
			board_journal("lensmcu", "tx %s", hex(b.data(), b.size()).c_str());
			board_write_all(g.master, b.data(), b.size());
		} else {
			i++;
		}
	}
}

std::vector<uint8_t> nibbles(int v)
{
	return {static_cast<uint8_t>((v >> 12) & 15), static_cast<uint8_t>((v >> 8) & 15),
		static_cast<uint8_t>((v >> 4) & 15), static_cast<uint8_t>(v & 15)};
}

int from_nibbles(const uint8_t *p)
{
	return (p[0] & 15) << 12 | (p[1] & 15) << 8 | (p[2] & 15) << 4 | (p[3] & 15);
}

void lens_update(const std::vector<uint8_t> &f)
{
	uint8_t sum = 0;
	for (size_t i = 4; i + 2 < f.size(); i++)
		sum = static_cast<uint8_t>(sum + f[i]);
	const bool length_ok = f.size() == 64;
	const bool sum_ok = length_ok && (sum & 0x7F) == f[62];
	const bool seq_ok = length_ok && (L.last_seq < 0 || f[4] == ((L.last_seq + 1) & 0x7F));
	if (length_ok)
		L.last_seq = f[4];
	if (length_ok && sum_ok && seq_ok) {
		L.updates++;
		return;
	}
	L.bad++;
	board_journal("lensmcu", "bad update frame (%s): %s", !length_ok ? "length" : !sum_ok ? "checksum" : "sequence",
		      hex(f.data(), std::min<size_t>(f.size(), 16)).c_str());
}

void lens_inquiry(const std::vector<uint8_t> &f)
{
	lens_tick();
	if (f.size() == 5 && f[2] == 0x00 && f[3] == 0x02) {
		lens_send({0x90, 0x50, 0x00, 0x20, 0x04, 0x67, 0x04, 0x07, 0x02, 0xFF});
		return;
	}
	if (f.size() == 6 && f[2] == 0x7E && f[3] == 0x7E) {
		std::vector<uint8_t> r{0x90, 0x50};
		for (uint8_t b : nibbles(static_cast<int>(L.zoom.pos)))
			r.push_back(b);
		r.insert(r.end(), {0, 0});
		for (uint8_t b : nibbles(static_cast<int>(L.focus.pos)))
			r.push_back(b);
		auto it = L.settings.find("04 38");
		const bool automatic = it == L.settings.end() || it->second == "02";
		r.push_back(0);
		r.push_back(automatic ? 1 : 0);
		r.push_back(static_cast<uint8_t>((L.af ? 4 : 0) | (L.focus.moving() ? 2 : 0) | (L.zoom.moving() ? 1 : 0)));
		r.push_back(0xFF);
		lens_send(r);
		return;
	}
	lens_send({0x90, 0x60, 0x02, 0xFF}); /* not an inquiry it knows */
}

void lens_command(const std::vector<uint8_t> &f)
{
	if (L.ack == lens_state::ack_off)
		return;
	const int socket = !L.socket_busy[1] ? 1 : !L.socket_busy[2] ? 2 : 0;
	if (!socket) {
		lens_send({0x90, 0x60, 0x03, 0xFF}); /* buffer full */
		return;
	}
	if (L.errors_left > 0) {
		L.errors_left--;
		lens_send({0x90, 0x61, 0x02, 0xFF});
		return;
	}
	const auto y = static_cast<uint8_t>(socket);
	lens_send({0x90, static_cast<uint8_t>(0x40 | y), 0xFF});
	const double t = now_s();
	const size_t n = f.size();
	const uint8_t c = f[2], k = n > 3 ? f[3] : 0, v = n > 4 ? f[4] : 0;
	axis *move = nullptr;
	if (c == 0x04 && (k == 0x07 || k == 0x08) && n == 6) {
		axis &a = k == 0x07 ? L.zoom : L.focus;
		const int hi = v >> 4, p = v & 7;
		if (v == 0x00) {
			a.advance(t);
			lens_finish(a);
		} else if (hi == 2 || hi == 3) {
			a.go(hi == 2 ? a.max : 0, p, t); /* 2: tele / far */
			move = &a;
		} else if (k == 0x08 && (hi == 4 || hi == 5)) {
			a.advance(t);
			a.go(a.pos + (hi == 5 ? 40 : -40), p, t);
			move = &a;
		}
	} else if (c == 0x04 && (k == 0x47 || k == 0x48) && n == 9) {
		axis &a = k == 0x47 ? L.zoom : L.focus;
		a.go(from_nibbles(&f[4]), 7, t);
		move = &a;
	} else if (c == 0x04 && k == 0x18 && v == 0x01) {
		L.focus.go(6180, 7, t);
		L.af = true;
		move = &L.focus;
	} else if (c == 0x04 && k == 0x19) {
		L.zoom.go(0, 7, t);
		L.focus.go(0, 7, t);
		move = &L.zoom;
	} else if (n > 4) {
		/* Sub-commands (57 17, 11 05, ...) keep values of their own. */
		const bool sub = n > 6 && ((k == 0x11 && v >= 0x05 && v <= 0x08) || (k == 0x57 && (v == 0x17 || v == 0x18)));
		char key[16];
		if (sub)
			snprintf(key, sizeof key, "%02x %02x %02x", c, k, v);
		else
			snprintf(key, sizeof key, "%02x %02x", c, k);
		L.settings[key] = hex(f.data() + (sub ? 5 : 4), n - (sub ? 6 : 5));
	}
	if (move && move->moving()) {
		/* The move it replaces gives its socket up without a completion. */
		if (move->socket)
			L.socket_busy[move->socket] = false;
		move->socket = socket;
		L.socket_busy[socket] = true;
		return;
	}
	lens_complete(socket);
}

void lens_frame(const std::vector<uint8_t> &f)
{
	if (f.size() >= 4 && f[1] == 0x01 && f[2] == 0x04 && f[3] == 0xA8) {
		lens_update(f);
		return;
	}
	board_journal("lensmcu", "rx %s", hex(f.data(), f.size()).c_str());
	if (f.size() < 4 || (f[0] & 0xF0) != 0x80)
		return;
	if (f[1] == 0x09)
		lens_inquiry(f);
	else if (f[1] == 0x01)
		lens_command(f);
}

/* Normal mode: frames from an address byte 8x to FF; anything before an
 * address byte is dropped, a frame longer than 64 bytes is cut off. */
void normal_mode_rx(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (L.rx.empty() && (p[i] & 0xF0) != 0x80)
			continue;
		L.rx.push_back(p[i]);
		if (p[i] == 0xFF) {
			std::vector<uint8_t> f = std::move(L.rx);
			L.rx.clear();
			lens_frame(f);
		} else if (L.rx.size() >= 64) {
			board_journal("lensmcu", "rx frame over 64 bytes dropped");
			L.rx.clear();
		}
	}
}

std::string lens_state_text()
{
	lens_tick();
	std::string s = "zoom " + std::to_string(static_cast<int>(L.zoom.pos)) + " focus " +
			std::to_string(static_cast<int>(L.focus.pos)) + " updates " + std::to_string(L.updates) +
			" bad " + std::to_string(L.bad) + "\n";
	for (const auto &[k, v] : L.settings)
		s += "set " + k + " " + v + "\n";
	return s;
}

void lens_ticker()
{
	for (;;) {
		{
			std::lock_guard l(g.lock);
			if (g.mode == chip_mode::normal && !g.held)
				lens_tick();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
}

/* ---- threads ---- */

void serve_port(int lines_fd)
{
	uint8_t buf[4096];
	for (;;) {
		ssize_t n = board_read_master(g.master, buf, sizeof(buf));
		if (n <= 0)
			exit(1);
		/* Line changes made before these bytes were written are in boardd
		 * already: take them first, so bytes never overtake a reset. */
		follow_lines(lines_fd, 0);
		std::lock_guard l(g.lock);
		size_t len = static_cast<size_t>(n);
		if (g.held) {
			board_journal("lensmcu", "rx while held in reset, ignored: %s", hex(buf, std::min<size_t>(len, 64)).c_str());
			continue;
		}
		if (g.mode == chip_mode::normal) {
			normal_mode_rx(buf, len);
			continue;
		}
		for (size_t i = 0; i < len; i++)
			rom_byte(buf[i]);
	}
}

void watch_lines(int fd)
{
	while (follow_lines(fd, -1))
		;
	board_journal("lensmcu", "boardd gone, lines no longer followed");
}

std::string control(const std::string &text, int lines_fd)
{
	std::vector<std::string> w;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find(' ', at);
		if (end == std::string::npos)
			end = text.size();
		if (end > at)
			w.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	if (w.empty())
		return "error: no command\n";
	if (w[0] == "mode" && w.size() == 1) {
		follow_lines(lines_fd, 0);
		std::lock_guard l(g.lock);
		return std::string("mode=") + (g.mode == chip_mode::normal ? "normal" : "single-boot") +
		       " reset_gpio=" + std::to_string(g.reset_gpio) + " boot_gpio=" + std::to_string(g.boot_gpio) + "\n";
	}
	std::lock_guard l(g.lock);
	if (w[0] == "state" && w.size() == 1)
		return lens_state_text();
	if (w[0] == "ack" && w.size() >= 2) {
		if (w[1] == "off" && w.size() == 2)
			L.ack = lens_state::ack_off;
		else if (w[1] == "on" && w.size() == 2)
			L.ack = lens_state::ack_on;
		else if (w[1] == "delay" && w.size() == 3 && atoi(w[2].c_str()) >= 0)
			L.ack = lens_state::ack_delay, L.ack_delay_ms = atoi(w[2].c_str());
		else
			return "error: ack off|on|delay MS\n";
		board_journal("lensmcu", "ack %s", w[1].c_str());
		return "ok\n";
	}
	if (w[0] == "send" && w.size() >= 2) {
		std::vector<uint8_t> bytes;
		for (size_t i = 1; i < w.size(); i++) {
			std::vector<uint8_t> b;
			if (!serial_model_parse_hex(w[i], &b))
				return "error: not hex: " + w[i] + "\n";
			bytes.insert(bytes.end(), b.begin(), b.end());
		}
		board_journal("lensmcu", "tx %s (sent by control)", hex(bytes.data(), bytes.size()).c_str());
		board_write_all(g.master, bytes.data(), bytes.size());
		return "ok\n";
	}
	if (w[0] == "error" && w.size() == 2 && atoi(w[1].c_str()) >= 0) {
		L.errors_left = atoi(w[1].c_str());
		board_journal("lensmcu", "error replies for the next %d commands", L.errors_left);
		return "ok\n";
	}
	if (w[0] == "flash" && w.size() == 2) {
		FILE *f = fopen(w[1].c_str(), "rb");
		if (!f)
			return "error: cannot read " + w[1] + "\n";
		std::vector<uint8_t> b(flash_size, 0xFF);
		size_t n = fread(b.data(), 1, b.size(), f);
		bool longer = fgetc(f) != EOF;
		fclose(f);
		if (longer)
			return "error: larger than the flash\n";
		if (!flash_write(0, b.data(), flash_size))
			return "error: cannot write the flash\n";
		board_journal("lensmcu", "flash set from %s (%zu bytes)", w[1].c_str(), n);
		return "ok\n";
	}
	if (w[0] == "rom" && w.size() == 2) {
		const std::string &k = w[1];
		if (k == "password")
			g.fault_password = true;
		else if (k == "silent")
			g.fault_silent = true;
		else if (k == "retry")
			g.fault_retry = 1;
		else if (k == "readback")
			g.fault_readback = true;
		else if (k == "slow")
			g.fault_slow = true;
		else if (k == "clear")
			g.fault_password = g.fault_silent = g.fault_readback = g.fault_slow = false, g.fault_retry = 0;
		else
			return "error: unknown fault " + k + "\n";
		board_journal("lensmcu", "fault %s", k.c_str());
		return "ok\n";
	}
	return "error: unknown command\n";
}

void serve_control(int sock, int lines_fd)
{
	for (;;) {
		int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		std::string text;
		char b[512];
		ssize_t n;
		while (text.find('\n') == std::string::npos && text.size() < 4096 && (n = read(c, b, sizeof(b))) > 0)
			text.append(b, static_cast<size_t>(n));
		text = text.substr(0, text.find('\n'));
		std::string reply = control(text, lines_fd);
		board_write_all(c, reinterpret_cast<const uint8_t *>(reply.data()), reply.size());
		close(c);
	}
}

sockaddr_un socket_address(const std::string &path, bool *ok)
{
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	*ok = path.size() < sizeof(a.sun_path);
	if (*ok)
		memcpy(a.sun_path, path.c_str(), path.size() + 1);
	return a;
}

int ctl_main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	std::string text;
	for (int i = 3; i < argc; i++)
		text += std::string(i > 3 ? " " : "") + argv[i];
	text += "\n";
	bool ok;
	sockaddr_un a = socket_address(argv[2], &ok);
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!ok || s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		fprintf(stderr, "board_lensmcu: no lens microcontroller model at %s\n", argv[2]);
		return 1;
	}
	board_write_all(s, reinterpret_cast<const uint8_t *>(text.data()), text.size());
	shutdown(s, SHUT_WR);
	std::string reply;
	char b[512];
	ssize_t n;
	while ((n = read(s, b, sizeof(b))) > 0)
		reply.append(b, static_cast<size_t>(n));
	close(s);
	bool error = reply.rfind("error", 0) == 0;
	fputs(reply.c_str(), error ? stderr : stdout);
	return error ? 1 : 0;
}

int usage()
{
	fprintf(stderr, "usage: board_lensmcu [--reset-gpio N] [--boot-gpio N] [--flash FILE] DIR PORT\n"
			"       board_lensmcu ctl SOCKET COMMAND...\n");
	return 2;
}

/* Opens the flash file, creating it erased. */
int open_flash(const std::string &path)
{
	std::string dir = path.substr(0, path.rfind('/'));
	if (!dir.empty())
		mkdir(dir.c_str(), 0755);
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	struct stat st {};
	if (fd < 0 || fstat(fd, &st) < 0)
		return -1;
	if (st.st_size != flash_size) {
		g.flash_fd = fd;
		if (ftruncate(fd, flash_size) < 0 || !flash_fill(0, flash_size))
			return -1;
	}
	return fd;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "ctl") == 0)
		return ctl_main(argc, argv);
	signal(SIGPIPE, SIG_IGN);
	std::string flash = "/var/lib/board/lensmcu/flash";
	int i = 1;
	for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
		if (strcmp(argv[i], "--reset-gpio") == 0)
			g.reset_gpio = atoi(argv[i + 1]);
		else if (strcmp(argv[i], "--boot-gpio") == 0)
			g.boot_gpio = atoi(argv[i + 1]);
		else if (strcmp(argv[i], "--flash") == 0)
			flash = argv[i + 1];
		else
			return usage();
	}
	if (argc - i != 2)
		return usage();
	std::string dir = argv[i];
	int port = atoi(argv[i + 1]);

	g.flash_fd = open_flash(flash);
	if (g.flash_fd < 0) {
		perror("board_lensmcu: flash file");
		return 1;
	}
	/* Block 1 starts protected, so a programmer has to lift it. */
	g.protect[1] = 0x01;

	int lines_fd = open_lines();
	int watch_fd = open_lines();
	if (lines_fd < 0 || watch_fd < 0) {
		perror("board_lensmcu: line watch on boardd");
		return 1;
	}

	int slave;
	std::string slave_path;
	if (board_open_model_pty("board_lensmcu", &g.master, &slave, &slave_path) < 0)
		return 1;
	const char *slave_name = slave_path.c_str();

	bool ok;
	std::string sock_path = dir + "/lensmcu.sock";
	sockaddr_un a = socket_address(sock_path, &ok);
	unlink(sock_path.c_str());
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!ok || sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 || listen(sock, 8) < 0) {
		perror("board_lensmcu: control socket");
		return 1;
	}

	std::string ready = dir + "/ttyS" + std::to_string(port);
	std::string tmp = ready + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fprintf(f, "%s\n", slave_name) < 0 || fclose(f) != 0 || rename(tmp.c_str(), ready.c_str()) < 0) {
		perror("board_lensmcu: ready file");
		return 1;
	}
	board_journal("lensmcu", "ttyS%d lens microcontroller on %s, reset gpio %d, boot gpio %d, expander pins %d/%d",
		      port, slave_name, g.reset_gpio, g.boot_gpio, expander_reset_pin, expander_boot_pin);

	std::thread lines(watch_lines, watch_fd);
	std::thread ctl(serve_control, sock, lines_fd);
	std::thread ticker(lens_ticker);
	serve_port(lines_fd);
	return 0;
}
