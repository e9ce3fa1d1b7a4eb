/*
 * rs485.cpp - board_rs485, the camera's RS-485 keyboard line. The keyboards
 * are the tests (`board/ctl serial N send HEX... [--gap MS]`); on the line
 * also sits the I/O extension board, which answers the camera's frames
 * (EC b1 b2 b3 b4 b5 sum, the sum over bytes 1 to 5):
 *   EC 80 00 00 00 00 80   version:  ED 00 00 <major> <minor> <patch> sum
 *   EC 80 01 01 00 00 82   inputs:   ED 01 01 00 <high> <low> sum
 *   EC 01 02 00 00 S  ..   outputs := S (no answer)
 *   EC 02 03 00 00 B  ..   external baud code := B (no answer)
 * Other bytes on the line (the head query E1 ..., keyboard frames) are
 * journaled and otherwise passed over.
 *
 *   board_rs485 DIR PORT
 * Control commands (board/ctl ioboard ...):
 *   (nothing) | state   "version V outputs S baud B frames N inputs I"
 *   inputs VALUE        the 16-bit input word the board reports
 */
#include "board/devices/serial_model.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

struct ioboard_state {
	std::mutex m;
	uint8_t version[3] = {2, 0, 7};
	int outputs = -1, baud = -1;
	unsigned inputs = 0;
	long frames = 0; /* board frames seen with a good sum */
};

ioboard_state g;
serial_model g_model;
std::vector<uint8_t> g_rx;

void answer(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
{
	const uint8_t f[7] = {0xED, b1, b2, b3, b4, b5, uint8_t(b1 + b2 + b3 + b4 + b5)};
	serial_model_send(g_model, f, sizeof f);
}

void on_rx(const uint8_t *data, size_t n)
{
	g_rx.insert(g_rx.end(), data, data + n);
	for (;;) {
		while (!g_rx.empty() && g_rx[0] != 0xEC)
			g_rx.erase(g_rx.begin());
		if (g_rx.size() < 7)
			return;
		const uint8_t *f = g_rx.data();
		if (uint8_t(f[1] + f[2] + f[3] + f[4] + f[5]) != f[6]) {
			g_rx.erase(g_rx.begin());
			continue;
		}
		uint8_t version[3];
		unsigned inputs;
		{
			std::lock_guard l(g.m);
			g.frames++;
			memcpy(version, g.version, sizeof version);
			inputs = g.inputs;
			if (f[1] == 0x01 && f[2] == 0x02)
				g.outputs = f[5];
			else if (f[1] == 0x02 && f[2] == 0x03)
				g.baud = f[5];
		}
		if (f[1] == 0x80 && f[2] == 0x00)
			answer(0x00, 0x00, version[0], version[1], version[2]);
		else if (f[1] == 0x80 && f[2] == 0x01 && f[3] == 0x01)
			answer(0x01, 0x01, 0x00, uint8_t(inputs >> 8), uint8_t(inputs));
		g_rx.erase(g_rx.begin(), g_rx.begin() + 7);
	}
}

std::optional<std::string> on_control(const std::vector<std::string> &w)
{
	std::lock_guard l(g.m);
	if (w.empty() || w[0] == "state") {
		char line[160];
		snprintf(line, sizeof line, "version %u.%u.%u outputs %d baud %d frames %ld inputs %u\n", g.version[0],
			 g.version[1], g.version[2], g.outputs, g.baud, g.frames, g.inputs);
		return std::string(line);
	}
	if (w[0] == "inputs" && w.size() == 2) {
		char *end = nullptr;
		const unsigned long v = strtoul(w[1].c_str(), &end, 0);
		if (*end || v > 0xFFFF)
			return std::string("error: bad input word ") + w[1] + "\n";
		g.inputs = static_cast<unsigned>(v);
		return std::string("ok\n");
	}
	return std::nullopt;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "ctl") == 0)
		return serial_model_ctl(argv[2], argc - 3, argv + 3);
	if (argc != 3) {
		fprintf(stderr, "usage: board_rs485 DIR PORT\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	g_model.name = "rs485";
	g_model.on_rx = on_rx;
	g_model.on_control = on_control;
	if (serial_model_open(g_model, argv[1], atoi(argv[2])) != 0)
		return 1;
	std::ofstream(std::string(argv[1]) + "/ioboard") << argv[2] << "\n";
	return serial_model_run(g_model);
}
