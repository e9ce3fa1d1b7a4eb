// Fuzzes the NAL unit helpers with arbitrary access units (encoder output
// and recorded files are outside input).
#include <cstdint>
#include <cstring>
#include <vector>

#include "component/media/nal_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1u << 20))
		return 0;
	/* An exact-size copy so that any read past the end is caught. */
	std::vector<uint8_t> au(data, data + size);
	int32_t n = static_cast<int32_t>(size);
	int32_t type = 0, sc = 0;
	h264_find_start_code(au.data(), n, &type);
	h264_find_start_code_len(au.data(), n, &type, &sc);
	h265_find_start_code(au.data(), n, &type, &sc);
	h264_is_idr_frame(au.data(), n);
	h265_is_idr_frame(au.data(), n);
	h264_find_slice(au.data(), n);
	parameter_set_buffer a, b, c;
	h264_get_sps_pps_data(au.data(), n, &a, &b);
	if (a.length > PARAMETER_SET_RAW_MAX || b.length > PARAMETER_SET_RAW_MAX)
		__builtin_trap();
	h265_get_vps_pps_sps(au.data(), n, &a, &b, &c);
	std::vector<uint8_t> copy = au;
	int32_t kept = h264_strip_sei(copy.data(), n);
	if (kept < 0 || kept > n)
		__builtin_trap();
	copy = au;
	kept = h265_strip_sei(copy.data(), n);
	if (kept < 0 || kept > n)
		__builtin_trap();
	return 0;
}
