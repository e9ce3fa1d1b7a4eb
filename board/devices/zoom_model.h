/*
 * zoom_model.h - the simulated zoom module's behaviour (a VISCA camera
 * block), apart from its port: board_zoom (zoom.cpp, which describes the
 * behaviour and the control commands) runs it on a pseudo-terminal, unit
 * tests on an in-memory line with the test clock. Any thread.
 */
#ifndef BOARD_DEVICES_ZOOM_MODEL_H
#define BOARD_DEVICES_ZOOM_MODEL_H

#include "board/devices/ptz_model_io.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class zoom_model {
public:
	explicit zoom_model(ptz_model_io io);
	~zoom_model();
	zoom_model(const zoom_model &) = delete;
	zoom_model &operator=(const zoom_model &) = delete;

	/* Bytes from the port's user, as one read brought them. */
	void receive(const uint8_t *data, size_t n);
	/* A control command ("state", "error CODE [N]", ...): the reply, or
	 * nothing for a command the module does not know. */
	std::optional<std::string> control(const std::vector<std::string> &words);
	/* Ends the moves that have arrived, sending their completions. */
	void tick();
	/* When tick() has the next move to end (INT64_MAX: none under way). */
	int64_t next_finish_us();

private:
	struct impl;
	std::unique_ptr<impl> p_;
};

#endif
