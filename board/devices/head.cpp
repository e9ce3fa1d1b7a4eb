/*
 * head.cpp - board_serial_head, the pan/tilt head on a serial port.
 *
 *   board_serial_head DIR PORT [TILT_MIN TILT_MAX]
 *   board_serial_head ctl SOCKET ARGS...   (the client)
 *
 * Pan runs 0..35999 (hundredths of a degree, wrapping), tilt within its
 * limits, positive downwards. Moves take time: a continuous move at speed n
 * turns 5*(n+1) degrees/s until stopped (tilt halts at its limits), an
 * absolute or relative move at speed s turns s/2 degrees/s (at least 0.5).
 * The pan flip turns the pan by 180 degrees at 90 degrees/s; the correction
 * keeps the head busy for 3 s and ends where it began. It answers position,
 * moving status, firmware, flip status, mount, pitch (-1.00 degree), yaw
 * (180.00 degrees) and the stabilisation data (32 floats 0.5 apart).
 * It keeps presets (stored by a Pelco-D "set preset" at the current place,
 * reached by E1 14 or a Pelco-D "call preset" at speed 60; an unknown one
 * is ignored), the 16 autoscan paths taught at the current place, both pan
 * limits, a type-3 value and the Pelco-D auxiliary switches 1..8, and
 * answers the queries of them and of its status register (00 00 00 FF at
 * rest, 00 00 00 00 moving). What it makes of them goes to the journal ("head
 * preset 52 stored 5000 1000", "head goto preset 52", "head call
 * preset 7 unknown", "head aux 1 on").
 * Control commands (board/ctl head ...):
 *   state            "pan P tilt T moving 0|1" and the last settings frames
 *   set P T          places the head at once (ends any move)
 *   drop N           the next N queries get no answer
 *   delay MS         every answer waits MS milliseconds
 *   stuck on|off     the head never reports itself idle
 *   version A.B.C.D  the firmware version it answers
 *   preset N         "preset N P T" or "preset N unset"
 */
#include "board/devices/head_model.h"
#include "board/devices/serial_model.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

serial_model g_model;

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "ctl") == 0)
		return serial_model_ctl(argv[2], argc - 3, argv + 3);
	if (argc != 3 && argc != 5) {
		fprintf(stderr, "usage: board_serial_head DIR PORT [TILT_MIN TILT_MAX]\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	g_model.name = "head";
	static head_model head(ptz_model_on_port(g_model),
			       argc == 5 ? atof(argv[3]) : -1000, argc == 5 ? atof(argv[4]) : 9000);
	g_model.on_rx = [](const uint8_t *d, size_t n) { head.receive(d, n); };
	g_model.on_control = [](const std::vector<std::string> &w) { return head.control(w); };
	if (serial_model_open(g_model, argv[1], atoi(argv[2])) != 0)
		return 1;
	std::ofstream(std::string(argv[1]) + "/head") << argv[2] << "\n";
	return serial_model_run(g_model);
}
