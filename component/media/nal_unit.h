/*
 * nal_unit.h - byte-level tools for Annex-B H.264/H.265 access units.
 *
 * Everything the stream code needs to know about a frame without a real
 * parser: where the 3- or 4-byte start codes and NAL types are, whether it
 * is a key frame, how to drop SEI, and how to pull out the parameter sets
 * into parameter_set_buffer records (raw plus Base64 for SDP). No state and
 * no allocation, so any thread may call. Frames may come from a file or a
 * misbehaving encoder, so no read ever leaves [data, data + length).
 */
#ifndef COMPONENT_NAL_UNIT_H
#define COMPONENT_NAL_UNIT_H

#include <cstdint>

/* Raw bytes kept of one parameter set, and room for its Base64 text. */
#define PARAMETER_SET_RAW_MAX 512
#define PARAMETER_SET_BASE64_MAX 1024

/* A remembered parameter set. raw holds the unit from its NAL header on
 * (start code dropped), truncated to 512 bytes; base64 encodes the full unit
 * if the result fits in 1024 characters, otherwise it is left empty.
 * length == 0 marks an empty slot. */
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

/* Key-frame test decided by the first slice: 1 if it is IDR, 0 if it is a
 * plain slice, if there is no slice, no data or length <= 4; -1 if the
 * initial start-code search fails or length is exactly 5. */
int32_t h264_is_idr_frame(const uint8_t *data, int32_t length);

/* Where the first slice's (type 1 or 5) start code begins, or -1. */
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

/* Key-frame test: 1 as soon as an IDR unit (19 or 20) is seen anywhere; 0
 * if none, no data or length <= 4; -1 if the initial start-code search fails
 * or length is exactly 5. */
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
