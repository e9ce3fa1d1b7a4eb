/* The keyboard and I/O-board receivers fed as the receive thread feeds them:
 * one byte more per call, the gathered bytes dropped once a call returns 1
 * or -1. The first input byte picks the keyboard protocol the centre
 * selects, so decoding runs too; a recording callback stands in for the
 * centre. Results stay within 1/0/-1 and a consumed frame has the
 * protocol's length. */
#ifndef TESTS_FUZZ_REMOTE_RECEIVER_FUZZ_H
#define TESTS_FUZZ_REMOTE_RECEIVER_FUZZ_H

#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"

#include <cstdlib>
#include <cstring>

namespace remote_fuzz {

inline int32_t g_calls = 0;

inline int32_t record(int32_t code, int32_t, void *record)
{
	/* Touch what the centre would read, so a bad record shows. */
	if (record && (code == PTZF_REMOTE_MOVE || code == PTZF_REMOTE_STOP || code == PTZF_REMOTE_SET_PRESET)) {
		volatile uint8_t sink = 0;
		for (size_t i = 0; i < 28; i++)
			sink = sink + static_cast<const uint8_t *>(record)[i];
		(void)sink;
	}
	if (code == PTZF_REMOTE_GET_ALARM_INPUTS && record)
		memset(record, g_calls & 1 ? 0xFF : 0, PTZF_REMOTE_RECORD_SIZE);
	g_calls++;
	return 0;
}

inline int32_t write_ok(uart_handle *, const void *, int32_t length) { return length; }
inline void no_reset(const char *) {}

inline ptzfc_center *centre()
{
	static ptzfc_center *c = [] {
		auto *n = new ptzfc_center;
		n->data = new ptzfc_stream_data[1]();
		n->camera_address = 1;
		return n;
	}();
	return c;
}

/* Runs `parse` over the input; `frame_length` is what a consumed frame has. */
inline int run(void *object, const ptzfc_protocol_ops &ops, const uint8_t *data, size_t size, int32_t frame_length)
{
	if (size < 1)
		return 0;
	remote_receiver_reset = no_reset;
	ptzfc_center *c = centre();
	c->keyboard_protocol = data[0] % 3;
	g_ptzf_global_data = c;
	uint8_t frame[512];
	int32_t fill = 0;
	for (size_t i = 1; i < size; i++) {
		if (fill >= static_cast<int32_t>(sizeof frame))
			fill = 0;
		frame[fill++] = data[i];
		const int32_t r = ops.parse_received_data(object, frame, fill, nullptr);
		if (r < -1 || r > 1)
			abort();
		if (r == 1 && fill != frame_length)
			abort();
		if (r != 0)
			fill = 0;
	}
	return 0;
}

} // namespace remote_fuzz

#endif
