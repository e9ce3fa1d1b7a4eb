/*
 * ptz_model_io.h - what a PTZ device model (head_model, zoom_model) needs
 * from whoever runs it: a board program on a pseudo-terminal in real time,
 * or a unit test on an in-memory serial line in test time.
 */
#ifndef BOARD_DEVICES_PTZ_MODEL_IO_H
#define BOARD_DEVICES_PTZ_MODEL_IO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct ptz_model_io {
	std::function<int64_t()> now_us;                  /* a monotonic clock */
	std::function<void(const uint8_t *, size_t)> send; /* bytes to the port's user */
	std::function<void(const std::string &)> note;     /* a journal line of the model's */
	std::function<void(int64_t us)> pause;             /* an answer held back */
};

struct serial_model;

/* The board program's: the steady clock, the port m, the journal under
 * m.name and a real sleep. */
ptz_model_io ptz_model_on_port(serial_model &m);

#endif
