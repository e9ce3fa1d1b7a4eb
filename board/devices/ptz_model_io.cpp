/*
 * ptz_model_io.cpp - a PTZ device model's surroundings in a board program.
 */
#include "board/devices/ptz_model_io.h"

#include "board/common/journal.h"
#include "board/devices/serial_model.h"

#include <chrono>
#include <thread>

// The closures keep a reference to m, so m must outlive the result; its name is read at each note
// and may be set later. The "%s" keeps percent signs in a line from being taken as formats.
ptz_model_io ptz_model_on_port(serial_model &m)
{
	return {
		.now_us = [] {
			return int64_t(std::chrono::duration_cast<std::chrono::microseconds>(
					       std::chrono::steady_clock::now().time_since_epoch())
					       .count());
		},
		.send = [&m](const uint8_t *d, size_t n) { serial_model_send(m, d, n); },
		.note = [&m](const std::string &line) { board_journal(m.name.c_str(), "%s", line.c_str()); },
		.pause = [](int64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); },
	};
}
