/*
 * nal_unit.h - helpers over H.264 and H.265 access units in Annex-B form.
 *
 * Finds start codes (00 00 01 or 00 00 00 01) and NAL types, tells key frames
 * apart, strips SEI units and extracts the parameter sets into
 * parameter_set_buffer records (raw bytes plus a Base64 copy for SDP).
 * Stateless and allocation-free; any thread. The input is untrusted encoder
 * or file data: every read stays inside [data, data + length).
 */
#ifndef COMPONENT_NAL_UNIT_H
#define COMPONENT_NAL_UNIT_H

#include <cstdint>

/* Raw bytes kept of one parameter set, and room for its Base64 text. */
#define PARAMETER_SET_RAW_MAX 512
#define PARAMETER_SET_BASE64_MAX 1024

/* One cached parameter set: the NAL unit without its start code (header
 * included), cut at 512 bytes, and the Base64 text of the whole unit when it
 * fits into 1024 characters (else empty). length 0 means "none". */
struct parameter_set_buffer {
	int32_t length;
	uint8_t raw[PARAMETER_SET_RAW_MAX];
	char base64[PARAMETER_SET_BASE64_MAX];
};
static_assert(sizeof(parameter_set_buffer) == 1540);

/* NAL types in use. */
enum {
	H264_NAL_SLICE = 1,
	H264_NAL_IDR = 5,
	H264_NAL_SEI = 6,
	H264_NAL_SPS = 7,
	H264_NAL_PPS = 8,
	H265_NAL_IDR_W_RADL = 19,
	H265_NAL_IDR_N_LP = 20,
	H265_NAL_VPS = 32,
	H265_NAL_SPS = 33,
	H265_NAL_PPS = 34,
	H265_NAL_SEI_PREFIX = 39,
	H265_NAL_SEI_SUFFIX = 40,
};

/* ---- H.264 ---- */

/* Offset of the first start code within the first length - 5 bytes, and the
 * NAL type (low 5 bits of the header byte) through nal_type (may be none);
 * -1 when there is none. */
int32_t h264_find_start_code(const uint8_t *data, int32_t length, int32_t *nal_type);

/* As h264_find_start_code, also giving the start code's length 3 or 4
 * through start_code_length (may be none; 0 when none found). */
int32_t h264_find_start_code_len(const uint8_t *data, int32_t length, int32_t *nal_type,
				 int32_t *start_code_length);

/* 1 when an IDR slice comes before any non-IDR slice; 0 when a non-IDR slice
 * comes first, no slice follows, no data or length <= 4; -1 when the first
 * search finds no start code or the length is 5. */
int32_t h264_is_idr_frame(const uint8_t *data, int32_t length);

/* Offset of the start code of the first slice (type 1 or 5), -1 for none. */
int32_t h264_find_slice(const uint8_t *data, int32_t length);

/* Removes SEI units that follow a 4-byte start code, in place: the new length. */
int32_t h264_strip_sei(uint8_t *data, int32_t length);

/* Zeroes both buffers and fills them from the access unit's SPS and PPS.
 * 0 when both were found; -1 otherwise (also no data, length < 5 or a
 * missing buffer). */
int32_t h264_get_sps_pps_data(const uint8_t *data, int32_t length, parameter_set_buffer *sps,
			      parameter_set_buffer *pps);

/* ---- H.265 ---- */

/* Offset of the first start code (positions 0 .. length - 6), NAL type (bits
 * 1..6 of the first header byte) and start-code length (both may be none);
 * -1 for none or length <= 5. */
int32_t h265_find_start_code(const uint8_t *data, int32_t length, int32_t *nal_type,
			     int32_t *start_code_length);

/* 1 when any NAL unit of type 19 or 20 is present; 0 when none, no data or
 * length <= 4; -1 when the first search finds no start code or length is 5. */
int32_t h265_is_idr_frame(const uint8_t *data, int32_t length);

/* Removes prefix and suffix SEI units in place: the new length (the length
 * unchanged below 5 bytes). */
int32_t h265_strip_sei(uint8_t *data, int32_t length);

/* Zeroes the three buffers and fills them; stops once SPS and PPS are both
 * there. 0 when VPS, SPS and PPS were all found, else -1 (also length < 6
 * or a missing buffer). */
int32_t h265_get_vps_pps_sps(const uint8_t *data, int32_t length, parameter_set_buffer *vps,
			     parameter_set_buffer *pps, parameter_set_buffer *sps);

#endif
