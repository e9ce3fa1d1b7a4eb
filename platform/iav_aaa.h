/*
 * iav_aaa.h - /dev/iav requests the 3A configuration reads besides the
 * system resource and the video information (iav_capture.h, iav.h): the
 * video input's 3A facts and the size of each channel's raw picture (a
 * video-processing item). Kept apart from iav.h; the codes stay clear of
 * iav.h's and iav_capture.h's ranges.
 */
#ifndef PLATFORM_IAV_AAA_H
#define PLATFORM_IAV_AAA_H

#include <cstdint>
#include <sys/ioctl.h>

#include "platform/iav.h"

/* In: vsrc_id. Out: the sensor's id, its colour-filter pattern code (the
 * driver's numbering: 0..15, 254 for a four-colour sensor), the AGC step
 * (dB per gain index, 24 fractional bits) and its HDR mode and option in
 * the sensor driver's numbering (mode 0 and option 0: linear). EINVAL for
 * another vsrc_id. */
struct iav_vin_aaa_info {
	int32_t vsrc_id;
	uint32_t sensor_id;
	uint32_t bayer_pattern;
	uint32_t agc_step;
	int32_t hdr_mode;
	int32_t hdr_option;
	uint32_t reserved[2];
};
static_assert(sizeof(iav_vin_aaa_info) == 32);
#define IAV_IOC_VIN_GET_AAAINFO _IOWR('T', 0x30, struct iav_vin_aaa_info)

/* The video-processing item (iav_video_proc.item) of a channel's raw
 * picture: GET takes chan_id in its data and gives the width and height
 * the channel captures from its input. Read only (CFG is refused). */
#define IAV_VIDEO_PROC_CHAN_RAW 6u

struct iav_chan_raw {
	uint32_t chan_id;
	uint32_t width, height;
};

inline iav_chan_raw iav_chan_raw_get(const iav_video_proc &vp)
{
	return iav_video_proc_record<iav_chan_raw>(vp);
}

inline void iav_chan_raw_put(iav_video_proc &vp, const iav_chan_raw &r)
{
	iav_video_proc_put(vp, IAV_VIDEO_PROC_CHAN_RAW, r);
}

#endif
