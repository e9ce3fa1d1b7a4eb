/*
 * iav_dptz.h - /dev/iav requests of digital PTZ: the input window of each
 * source buffer (a video-processing item), the buffers' zoom limits and the
 * system resource that names the video input and the buffers' largest
 * sizes. Kept apart from iav.h; the codes stay clear of iav.h's range.
 */
#ifndef PLATFORM_IAV_DPTZ_H
#define PLATFORM_IAV_DPTZ_H

#include <cstdint>
#include <cstring>

#include "platform/iav.h"
#include "platform/iav_capture.h"

/* The video-processing item of digital PTZ (iav_video_proc.item); its data
 * holds one iav_dptz_window. GET takes buf_id in and fills the rest; CFG
 * replaces the buffer's pending window; APPLY with (1u << item) puts every
 * pending window into effect. */
#define IAV_VIDEO_PROC_DPTZ 2u

struct iav_dptz_window {
	uint32_t buf_id;
	int32_t input_x, input_y;
	uint32_t input_width, input_height;
	uint32_t output_width, output_height; /* read only */
};
static_assert(sizeof(iav_dptz_window) == 28);
static_assert(sizeof(iav_dptz_window) <= sizeof(iav_video_proc::data));

inline iav_dptz_window iav_dptz_get(const iav_video_proc &vp)
{
	return iav_video_proc_record<iav_dptz_window>(vp);
}

inline void iav_dptz_put(iav_video_proc &vp, const iav_dptz_window &w)
{
	iav_video_proc_put(vp, IAV_VIDEO_PROC_DPTZ, w);
}

/* In: buf_id. Out: the largest zoom-in (window down to output / factor)
 * and zoom-out (window up to output x factor) of the buffer. */
struct iav_enc_buf_cap {
	uint32_t buf_id;
	uint32_t max_zoom_in_factor;
	uint32_t max_zoom_out_factor;
	uint32_t reserved;
};
static_assert(sizeof(iav_enc_buf_cap) == 16);
#define IAV_IOC_QUERY_ENC_BUF_CAP _IOWR('T', 0x42, struct iav_enc_buf_cap)

/* The system resource (iav_capture.h) of the mode in use: IAV_IOC_GET_SYSTEM_RESOURCE
 * with this encode_mode names the video input and the buffers' largest sizes. */
#define IAV_ENCODE_CURRENT_MODE 255u

#endif
