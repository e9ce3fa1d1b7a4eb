/*
 * zoom.cpp - board_zoom, the zoom module of the simulated speed dome: a
 * VISCA camera block on one serial port. Zoom 0..3014 and focus 0..9999
 * move with the monotonic clock (the whole range in 8/(p+1) s at speed
 * nibble p); two sockets; settings complete at once, moves when they stop.
 *
 *   board_zoom DIR PORT
 *   board_zoom ctl SOCKET ARGS...   (the client)
 * Control commands besides the base's:
 *   state                  "zoom Z focus F moving 0|1" and the settings kept,
 *                          one "set CC KK DATA" line each (the IR LED
 *                          groups as "set 04 11 GG DATA")
 *   error CODE [N]         the next N commands (1) get error CODE: 03, 04 and
 *                          05 after their acknowledge, other codes instead of it
 *   noack N                the next N frames get no answer at all
 *   badlen N               the next N completions carry one byte too many
 *   version M.m            what the version inquiry reports
 */
#include "board/devices/ptz_model_io.h"
#include "board/devices/serial_model.h"
#include "board/devices/zoom_model.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "ctl") == 0)
		return serial_model_ctl(argv[2], argc - 3, argv + 3);
	if (argc != 3) {
		fprintf(stderr, "usage: board_zoom DIR PORT\n       board_zoom ctl SOCKET ARGS...\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	static serial_model port;
	static zoom_model z(ptz_model_on_port(port));
	port.name = "zoom";
	port.on_rx = [](const uint8_t *d, size_t n) { z.receive(d, n); };
	port.on_control = [](const std::vector<std::string> &w) { return z.control(w); };
	if (serial_model_open(port, argv[1], atoi(argv[2])) != 0)
		return 1;
	std::thread ticker([] {
		for (;;) {
			z.tick();
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	ticker.detach();
	return serial_model_run(port);
}
