/*
 * mw.h - the chip's image middleware as the video path calls it: the
 * adjustment (tuning) file to load and the start and stop of the 3A
 * (auto exposure, white balance, focus) on the video driver.
 *
 * device: the vendor's image middleware library provides these.
 * board:  requests to boardd (platform_board.cpp), which keeps and journals
 *         the state so the tools and board/ctl see the same image pipeline.
 *
 * All return 0 on success and a negative value on failure; any thread, but
 * the daemon makes them from one thread at a time.
 */
#ifndef PLATFORM_MW_H
#define PLATFORM_MW_H

/* Names the adjustment file the next mw_start_aaa loads (a file name of at
 * most 31 characters, looked up where the middleware keeps its files). */
int mw_set_bin_extern_name(const char *name);

/* Starts the 3A on the video driver opened as iav_fd (a /dev/iav
 * descriptor of platform/platform.h). A second start without a stop fails. */
int mw_start_aaa(int iav_fd);

/* Stops the 3A; 0 also when it was not running. */
int mw_stop_aaa(void);

/* ---- 3A statistics and exposure ----
 * img_get_lastest_aaa_stats fetches the newest statistics of the video
 * driver iav_fd into raw (raw_size bytes); parse_aaa_data turns them into
 * the record the analyses read (component/events/aaa_stats.h: grid counts at
 * bytes 48/49 and 52/53, AWB tiles from 128, AE tiles from 17,280) by the
 * configuration of the channel they come from. On the board the raw
 * statistics are a struct board_aaa_stats whose AWB cells follow the
 * sensor's colour-filter layout; the parser takes the layout from the
 * configuration's bayer field (0 R G / G B, 1 B G / G R, 2 G R / B G,
 * 3 G B / R G; anything else fails) and puts each tile's red, green, blue
 * and count into the record. The getters report the exposure of the
 * statistics fetched last. */
#include <cstddef>
#include <cstdint>

#define IMG_AAA_RAW_SIZE 8192u

/* One channel's configuration as the 3A library takes it (filled from the
 * driver's replies by the statistics source, component/events/aaa_stats.h). */
struct aaa_config_info {
	uint32_t stats_mode;  /* the system resource's stats_mode, bits 0-2 */
	uint32_t hdr_kind;    /* 0 linear, else the HDR set-up's number */
	uint32_t chan_mode;   /* the channel's stats_flags, bits 1-3 */
	uint8_t vsrc_id;
	uint8_t chan_flag;    /* the channel's stats_flags, bit 0 */
	uint16_t vin_width, vin_height;
	uint16_t raw_width, raw_height; /* rounded up to multiples of 16 */
	uint16_t reserved;
	uint32_t stats_word;  /* the system resource's stats_word */
	uint32_t vin_aux;     /* the video information's aux_type */
	int32_t bayer;        /* 0..3 as above; -1 not supported */
	uint32_t chan_param;  /* the channel's stats_param */
	int32_t sensor_kind;  /* 0..3 by pattern code range, 4 four-colour, 5 YUV, -1 unknown */
};
static_assert(sizeof(aaa_config_info) == 44);

int img_get_lastest_aaa_stats(int iav_fd, void *raw, size_t raw_size);
int parse_aaa_data(const void *raw, size_t raw_size, const aaa_config_info *config, uint8_t *parsed,
		   size_t parsed_size);

/* Mean and high AE luma. */
int mw_get_ae_luma_value(uint16_t luma[2]);
/* [1] min shutter, [2] max shutter, [3] max gain in dB, [6] frame time. */
int mw_get_ae_param(int32_t param[8]);
int mw_get_shutter_time(int iav_fd, int32_t *shutter);
/* The gain in dB in the top byte. */
int mw_get_sensor_gain(int iav_fd, uint32_t *gain);
uint16_t img_get_ae_cfa_luma(void);
uint16_t img_get_ae_target(void);
/* AGC step (dB per index, 24 fractional bits), HDR mode and the first
 * gain index of sensor 0's group. */
int img_get_hdr_sensor_agc_group(int iav_fd, uint32_t *agc_step, uint32_t *gain_index, int32_t *hdr_mode);
int img_set_ae_speed(const uint8_t *speed, uint32_t channel_mask);
int img_set_ce_boost_cntl(const int32_t values[4], uint32_t channel_mask);

/* ---- white balance ----
 * The camera's own white balance switches the middleware's automatic
 * balance to custom gains and sets them itself. Gains: 1024 = 1.0; the
 * image kernel's front-end gains use 65536 = 1.0. */
struct mw_wb_gain {
	uint32_t r_gain, g_gain, b_gain;
	uint16_t d_gain;
	uint8_t reserved[50];
};
static_assert(sizeof(mw_wb_gain) == 64);

int mw_enable_awb(int enable);
/* 0: the middleware's own method; the board keeps what it is given. */
int mw_set_awb_method(int method);
/* White-balance mode; 10 takes custom gains. */
int mw_set_white_balance_mode(int mode);
int mw_set_awb_custom_gain(const mw_wb_gain *gain);
int mw_get_awb_manual_gain(mw_wb_gain *gain);
/* The gains of exposure 0's front end in HDR (65536 = 1.0). */
int ik_get_exp0_frontend_wb_gain(mw_wb_gain *gain);
/* The image kernel's gains before contrast enhancement (4096 = 1.0). */
int ik_get_before_ce_wb_gain(int channel, mw_wb_gain *gain);
int mw_get_awb_method(int *method);
int mw_get_white_balance_mode(int *mode);

/* ---- image parameters ----
 * Brightness -255..255; contrast, saturation, sharpness 0..255; hue
 * -15..15 per channel (one value a channel, channel_mask bit 0 only);
 * exposure level: the first element counts; local exposure (WDR) 0..255;
 * MCTF (3D noise reduction) 0..11; auto colour contrast on/off and its
 * strength 1..128; day/night (monochrome) mode 0/1; auto knee one byte a
 * channel. mw_set_ae_param writes back a record mw_get_ae_param read:
 * [0] flicker, [1] min and [2] max shutter ticks, [3] max gain, [4] slow
 * shutter, [6] frame time, [7] frame-rate code (12: 25 fps, 2: 30, 4: 50,
 * 5: 60, 10: 100, 11: 120). */
int mw_get_brightness(int *value);
int mw_set_brightness(int value);
int mw_get_contrast(int *value);
int mw_set_contrast(int value);
int mw_get_saturation(int *value);
int mw_set_saturation(int value);
int mw_get_sharpness(int *value);
int mw_set_sharpness(int value);
int img_set_color_hue(const int32_t *hue, uint32_t channel_mask);
int mw_get_exposure_level(int32_t level[4]);
int mw_set_exposure_level(const int32_t level[4]);
int mw_get_auto_local_exposure_mode(int *mode);
int mw_set_auto_local_exposure_mode(int mode);
int mw_get_mctf_strength(int *strength);
int mw_set_mctf_strength(int strength);
int mw_set_auto_color_contrast(int enable);
int mw_set_auto_color_contrast_strength(int strength);
int mw_enable_day_night_mode(int enable);
int mw_enable_ae(int enable);
int mw_enable_dc_iris_control(int enable);
int mw_set_ae_param(const int32_t param[8]);
int img_set_ae_auto_knee(const uint8_t *knee, uint32_t channel_mask);

#endif
