// Fuzzes the stream-setting file reader: arbitrary text through the parser,
// merge and restriction steps, read twice so that restrictions of a second
// file act on the combinations of the first.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "component/hal-ambarella/amba_video_setting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::vector<char> text(data, data + size);
	size_t half = size / 2;
	stream_limit limits[4] = {};
	int32_t gain = 0, shutter = 0;
	avail_config *head = nullptr;
	for (auto [from, length] : {std::pair{size_t{0}, half}, std::pair{half, size - half}}) {
		if (length == 0)
			continue;
		FILE *f = fmemopen(text.data() + from, length, "r");
		if (!f)
			continue;
		head = avsetting_load_resolution_stream(head, limits, f, &gain, &shutter);
		std::fclose(f);
	}
	/* The list must stay well linked: walk it both ways. */
	size_t forward = 0;
	for (avail_config *c = head; c; c = c->next)
		++forward;
	if (head) {
		size_t backward = 1;
		for (avail_config *c = head->prev; c != head; c = c->prev)
			++backward;
		if (forward != backward)
			__builtin_trap();
	}
	avcenter_free_resolution_table(head);
	return 0;
}
