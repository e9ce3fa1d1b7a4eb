/*
 * nal_unit.cpp - Annex-B start-code search, key-frame tests, SEI stripping
 * and parameter-set extraction for H.264 and H.265.
 */
#include "component/media/nal_unit.h"

#include <algorithm>
#include <cstring>

#include "common_functions/base64.h"

namespace {

// The low five bits are the type: a header of 0x65 gives 5 (IDR), 0x67 gives 7 (SPS). The upper
// three bits are dropped.
int32_t h264_type(uint8_t header) { return header & 0x1F; }
// The H.265 type sits one bit higher: 0x26 >> 1 is 19 (IDR_W_RADL), 0x40 >> 1 is 32 (VPS).
int32_t h265_type(uint8_t header) { return (header >> 1) & 0x3F; }

/* Start code at p (3 or 4 bytes), 0 when none; needs 4 readable bytes after p. */
int32_t start_code_at(const uint8_t *p)
{
	if (p[0] != 0 || p[1] != 0)
		return 0;
	if (p[2] == 1)
		return 3;
	if (p[2] == 0 && p[3] == 1)
		return 4;
	return 0;
}

/* Stores one NAL unit (start code already skipped) into a parameter set. */
void store_parameter_set(parameter_set_buffer *out, const uint8_t *nal, int32_t size)
{
	std::memset(out, 0, sizeof(*out));
	int32_t kept = std::min(size, PARAMETER_SET_RAW_MAX);
	std::memcpy(out->raw, nal, static_cast<size_t>(kept));
	out->length = kept;
	// Encodes the full size, not the kept bytes. On failure only the text is emptied: length stays
	// set, so the slot still counts as found.
	if (base64_encode(nal, static_cast<uint32_t>(size), out->base64, PARAMETER_SET_BASE64_MAX) != 0)
		out->base64[0] = '\0';
}

/* End of the NAL unit that starts at `from` (the next start code or the end). */
template <typename Find>
int32_t nal_end(const uint8_t *data, int32_t length, int32_t from, Find find)
{
	// find sees data + from as its origin, so its result is shifted back by from. A negative
	// result, also given when fewer than 6 bytes remain, makes the unit run to the end.
	int32_t next = find(data + from, length - from);
	return next < 0 ? length : from + next;
}

// These two give both searches the same two-argument shape, so nal_end can take either.
int32_t find264(const uint8_t *d, int32_t n) { return h264_find_start_code_len(d, n, nullptr, nullptr); }
int32_t find265(const uint8_t *d, int32_t n) { return h265_find_start_code(d, n, nullptr, nullptr); }

} // namespace

int32_t h264_find_start_code(const uint8_t *data, int32_t length, int32_t *nal_type)
{
	return h264_find_start_code_len(data, length, nal_type, nullptr);
}

int32_t h264_find_start_code_len(const uint8_t *data, int32_t length, int32_t *nal_type,
				 int32_t *start_code_length)
{
	// Cleared first, so each failure return leaves 0 here. nal_type is not touched on failure,
	// which is why callers preset it.
	if (start_code_length)
		*start_code_length = 0;
	if (!data || length <= 5)
		return -1;
	/* Only the first length - 5 bytes are searched, so the header byte of
	 * a 4-byte start code is always inside the data. */
	const uint8_t *end = data + (length - 5);
	for (const uint8_t *p = data; p < end;) {
		// A start code begins with a zero byte, so memchr can jump from zero to zero. The loop
		// condition keeps the count positive.
		p = static_cast<const uint8_t *>(std::memchr(p, 0, static_cast<size_t>(end - p)));
		if (!p)
			break;
		if (int32_t sc = start_code_at(p)) {
			if (nal_type)
				*nal_type = h264_type(p[sc]);
			if (start_code_length)
				*start_code_length = sc;
			return static_cast<int32_t>(p - data);
		}
		// One byte only, as the next zero may start the real code: in 00 00 00 00 01 offset 0
		// fails and offset 1 matches with 4 bytes.
		++p;
	}
	return -1;
}

int32_t h264_is_idr_frame(const uint8_t *data, int32_t length)
{
	if (!data || length <= 4)
		return 0;
	if (length == 5)
		return -1;
	int32_t pos = 0;
	bool first = true;
	while (length - pos > 5) {
		int32_t type = 0;
		int32_t off = h264_find_start_code(data + pos, length - pos, &type);
		// first separates data without any start code (-1) from data whose units ran out before a
		// slice (0).
		if (off < 0)
			return first ? -1 : 0;
		first = false;
		if (type == H264_NAL_IDR)
			return 1;
		if (type == H264_NAL_SLICE)
			return 0;
		// Moves beyond the code just found, so each pass advances. SPS, PPS and SEI units are
		// passed over this way until a slice decides.
		pos += off + 4;
	}
	return 0;
}

int32_t h264_find_slice(const uint8_t *data, int32_t length)
{
	if (!data)
		return -1;
	int32_t pos = 0;
	while (length - pos > 5) {
		int32_t type = 0;
		int32_t off = h264_find_start_code(data + pos, length - pos, &type);
		if (off < 0)
			return -1;
		// off counts from pos, so the sum is the offset in the whole buffer.
		if (type == H264_NAL_SLICE || type == H264_NAL_IDR)
			return pos + off;
		pos += off + 3;
	}
	return -1;
}

int32_t h264_strip_sei(uint8_t *data, int32_t length)
{
	if (!data || length <= 0)
		return 0;
	// out never passes i, so writing in place cannot overwrite bytes still to be read.
	int32_t out = 0;
	bool skip = false;
	for (int32_t i = 0; i < length;) {
		// More than 5 bytes must remain, which keeps the header at i + 4 inside the data. A 3-byte
		// start code does not match here and is kept or dropped with the unit around it.
		if (length - i > 5 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
			skip = h264_type(data[i + 4]) == H264_NAL_SEI;
			if (!skip) {
				// Until something has been dropped, out equals i and both ranges are the same
				// bytes, hence memmove.
				std::memmove(data + out, data + i, 4);
				out += 4;
			}
			// Only the start code is consumed; the header byte goes through the plain copy below
			// and follows skip.
			i += 4;
			continue;
		}
		if (!skip)
			data[out++] = data[i];
		++i;
	}
	return out;
}

int32_t h264_get_sps_pps_data(const uint8_t *data, int32_t length, parameter_set_buffer *sps,
			      parameter_set_buffer *pps)
{
	if (!data || length < 5 || !sps || !pps)
		return -1;
	std::memset(sps, 0, sizeof(*sps));
	std::memset(pps, 0, sizeof(*pps));
	int32_t pos = 0;
	// Stops once both slots are filled. Until then a repeated SPS or PPS overwrites the earlier
	// one.
	while ((sps->length == 0 || pps->length == 0) && length - pos > 5) {
		int32_t type = 0, sc = 0;
		int32_t off = h264_find_start_code_len(data + pos, length - pos, &type, &sc);
		if (off < 0)
			break;
		int32_t at = pos + off;
		if (type == H264_NAL_SPS || type == H264_NAL_PPS) {
			int32_t begin = at + sc;
			int32_t end = nal_end(data, length, begin, find264);
			store_parameter_set(type == H264_NAL_SPS ? sps : pps, data + begin, end - begin);
			// end is the next start code, so the following search finds it at offset 0.
			pos = end;
		} else {
			pos = at + 4;
		}
	}
	return sps->length > 0 && pps->length > 0 ? 0 : -1;
}

int32_t h265_find_start_code(const uint8_t *data, int32_t length, int32_t *nal_type,
			     int32_t *start_code_length)
{
	if (start_code_length)
		*start_code_length = 0;
	if (!data || length <= 5)
		return -1;
	// The last position tried is length - 6, so even after a 4-byte code the header, at length -
	// 2, is inside the data.
	for (int32_t i = 0; i <= length - 6; ++i) {
		if (int32_t sc = start_code_at(data + i)) {
			if (nal_type)
				*nal_type = h265_type(data[i + sc]);
			if (start_code_length)
				*start_code_length = sc;
			return i;
		}
	}
	return -1;
}

int32_t h265_is_idr_frame(const uint8_t *data, int32_t length)
{
	if (!data || length <= 4)
		return 0;
	if (length == 5)
		return -1;
	int32_t pos = 0;
	bool first = true;
	while (length - pos > 5) {
		int32_t type = 0, sc = 0;
		int32_t off = h265_find_start_code(data + pos, length - pos, &type, &sc);
		if (off < 0)
			return first ? -1 : 0;
		first = false;
		if (type == H265_NAL_IDR_W_RADL || type == H265_NAL_IDR_N_LP)
			return 1;
		// Skips the start code and the two-byte H.265 NAL header. Other slice types do not end the
		// search, unlike in the H.264 test.
		pos += off + sc + 2;
	}
	return 0;
}

int32_t h265_strip_sei(uint8_t *data, int32_t length)
{
	if (!data || length < 5)
		return length;
	int32_t out = 0;
	bool skip = false;
	for (int32_t i = 0; i < length;) {
		int32_t sc = 0;
		// The 4-byte form is tried first so that its leading zero belongs to the new unit;
		// otherwise that byte would be kept or dropped with the previous one.
		if (length - i > 5 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
			sc = 4;
		else if (length - i > 4 && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
			sc = 3;
		if (sc) {
			int32_t type = h265_type(data[i + sc]);
			// Decided anew at each start code, so dropping lasts exactly until the next unit that
			// is not SEI.
			skip = type == H265_NAL_SEI_PREFIX || type == H265_NAL_SEI_SUFFIX;
			if (!skip) {
				std::memmove(data + out, data + i, static_cast<size_t>(sc));
				out += sc;
			}
			i += sc;
			continue;
		}
		if (!skip)
			data[out++] = data[i];
		++i;
	}
	return out;
}

int32_t h265_get_vps_pps_sps(const uint8_t *data, int32_t length, parameter_set_buffer *vps,
			     parameter_set_buffer *pps, parameter_set_buffer *sps)
{
	if (!vps || !pps || !sps)
		return -1;
	// Cleared before the data check, so missing or short data still leaves three empty slots.
	std::memset(vps, 0, sizeof(*vps));
	std::memset(pps, 0, sizeof(*pps));
	std::memset(sps, 0, sizeof(*sps));
	if (!data || length < 6)
		return -1;
	int32_t pos = 0;
	// VPS is not part of the condition: one that comes after both SPS and PPS is not read, and the
	// result is then -1.
	while ((sps->length == 0 || pps->length == 0) && length - pos > 5) {
		int32_t type = 0, sc = 0;
		int32_t off = h265_find_start_code(data + pos, length - pos, &type, &sc);
		if (off < 0)
			break;
		int32_t at = pos + off;
		parameter_set_buffer *target = type == H265_NAL_VPS ? vps
					       : type == H265_NAL_SPS ? sps
					       : type == H265_NAL_PPS ? pps
								      : nullptr;
		if (target) {
			int32_t begin = at + sc;
			int32_t end = nal_end(data, length, begin, find265);
			store_parameter_set(target, data + begin, end - begin);
			pos = end;
		} else {
			pos = at + 4;
		}
	}
	return vps->length > 0 && sps->length > 0 && pps->length > 0 ? 0 : -1;
}
