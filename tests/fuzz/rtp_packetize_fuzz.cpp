// Fuzzes the RTP packer with arbitrary frames (encoder output and recorded
// files): H.264, H.265 and JPEG, with and without interleave prefixes, into
// an element sized by the stream centre's size function. The packed element
// must stay inside its buffer and its lengths must add up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "component/media/protocol_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > (1u << 20))
		return 0;
	static bool ready = rtp_init(1458, 1, nullptr) == 0;
	(void)ready;
	int32_t media = 1 + data[0] % 3;
	int32_t key = data[1] & 1;
	int32_t packing = (data[1] & 2) ? AV_PACK_RTP_TCP : AV_PACK_RTP_UDP;
	int32_t ext = (data[1] >> 2) & 1;
	const avcenter_replay_info replay = {.flag = ext, .seq = 7, .wallclock = 1700000000, .discontinuity = 0, .value = 0};
	std::vector<uint8_t> frame(data + 2, data + size);
	int32_t n = static_cast<int32_t>(frame.size());
	rtp_session *session = rtp_session_create();
	parameter_set_buffer sps{}, pps{};
	sps.length = 4;
	sps.raw[0] = 0x67;
	pps.length = 2;
	pps.raw[0] = 0x68;
	avcenter_parameter_sets sets{};
	sets.valid = 1;
	sets.sps = sps;
	sets.pps = pps;
	int32_t element_size = rtp_avcenter_size(media, key ? AV_SUB_KEY : AV_SUB_NON_KEY, packing, frame.data(), n, &sets,
						 session);
	if (element_size > 0) {
		std::vector<uint8_t> element(static_cast<size_t>(element_size));
		int32_t used = rtp_avcenter_pack(media, key ? AV_SUB_KEY : AV_SUB_NON_KEY, packing, frame.data(), n, &sets, 1000,
						 0, element.data(), element_size, session, &replay);
		if (used > element_size)
			__builtin_trap();
		if (used >= RTP_ELEMENT_HEADER_SIZE) {
			const auto *t = reinterpret_cast<const rtp_packed_element *>(element.data());
			int64_t sum = 0;
			for (int32_t i = 0; i < t->count; ++i)
				sum += t->length[i];
			if (t->count < 0 || t->count > RTP_ELEMENT_MAX_PACKETS || sum != used - RTP_ELEMENT_HEADER_SIZE)
				__builtin_trap();
		}
	}
	rtp_session_free(session);
	return 0;
}
