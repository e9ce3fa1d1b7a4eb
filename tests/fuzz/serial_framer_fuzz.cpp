// Fuzzes the serial frame gatherer with bytes and arrival times from the
// line: a counted rule (length from the header), a delimited one, and a
// delimited one that also ends when full or quiet. Every
// frame it gives must start with a start byte, fit the longest frame, and
// for the counted rule have the length its header names.
#include <cstdint>
#include <cstddef>

#include "common_functions/serial_link.h"

namespace {

constexpr uint8_t counted_starts[] = {0xF2, 0xED};
constexpr serial_frame_rule counted = {
	.starts = counted_starts,
	.max_length = 40,
	.header = 2,
	.frame_length = [](std::span<const uint8_t> h) -> size_t { return h[1] < 3 ? 0 : h[1] + 2u; },
	.end_byte = -1,
	.gap_us = 50,
};
constexpr uint8_t ended_starts[] = {0x90, 0x88};
constexpr serial_frame_rule ended = {
	.starts = ended_starts, .max_length = 16, .header = 0, .frame_length = nullptr, .end_byte = 0xFF, .gap_us = 0};
/* Ends with its end byte, when full, or after 100 quiet microseconds. */
constexpr serial_frame_rule full = {.starts = ended_starts, .max_length = 8, .header = 0, .frame_length = nullptr,
				  .end_byte = 0xFF, .gap_us = 0, .ends_when_full = true};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	serial_framer a(counted), b(ended), c(full);
	int64_t now = 0;
	for (size_t i = 0; i + 1 < size; i += 2) {
		now += data[i] & 0x7F; /* the gap before the byte */
		const uint8_t byte = data[i + 1];
		if (a.feed(byte, now) == serial_framer::COMPLETE) {
			const auto f = a.frame();
			if (f.size() > counted.max_length || f.size() != f[1] + 2u || (f[0] != 0xF2 && f[0] != 0xED))
				__builtin_trap();
		}
		if (a.pending().size() > counted.max_length)
			__builtin_trap();
		if (b.feed(byte, now) == serial_framer::COMPLETE) {
			const auto f = b.frame();
			if (f.size() < 2 || f.size() > ended.max_length || f.back() != 0xFF || (f[0] != 0x90 && f[0] != 0x88))
				__builtin_trap();
		}
		/* Silence is looked at before each byte, as a line's timer would. */
		const auto quiet = c.expire(now, 100);
		if (quiet == serial_framer::COMPLETE && (c.frame().empty() || c.frame().size() > full.max_length))
			__builtin_trap();
		if (c.feed(byte, now) == serial_framer::COMPLETE) {
			const auto f = c.frame();
			if (f.size() < 2 || f.size() > full.max_length || (f.back() != 0xFF && f.size() != full.max_length))
				__builtin_trap();
		}
	}
	return 0;
}
