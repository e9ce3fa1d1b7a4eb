/*
 * head_model.h - the simulated pan/tilt head's behaviour, apart from its
 * port: board_serial_head (head.cpp, which describes the behaviour and the
 * control commands) runs it on a pseudo-terminal, unit tests on an
 * in-memory line with the test clock. Calls from any thread; the owner
 * serialises receive() and control() with each other.
 */
#ifndef BOARD_DEVICES_HEAD_MODEL_H
#define BOARD_DEVICES_HEAD_MODEL_H

#include "board/devices/ptz_model_io.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class head_model {
public:
	head_model(ptz_model_io io, double tilt_min = -1000, double tilt_max = 9000);
	~head_model();
	head_model(const head_model &) = delete;
	head_model &operator=(const head_model &) = delete;

	/* Bytes from the port's user, as one read brought them; answers go
	 * out through io.send before it returns. */
	void receive(const uint8_t *data, size_t n);
	/* A control command ("state", "set P T", ...): the reply, or nothing
	 * for a command the head does not know. */
	std::optional<std::string> control(const std::vector<std::string> &words);

private:
	struct impl;
	std::unique_ptr<impl> p_;
};

#endif
