/*
 * tavik_awb.h - the camera's own white balance: analysis 3 of the
 * image-process centre on the AAA statistics (data source 5, every 300 ms).
 * Tiles that look grey or white (their colour near a polyline of gain
 * pairs) decide the target; the applied gains creep towards it and go to
 * the image middleware as custom gains. Also manual gains, one-push
 * calibration, a hold while the picture is monochrome and an XML dump.
 *
 * Gains are integers with 1024 = 1.0. The white locus is a polyline
 * A-C-E-F with a band either side of each segment; its tables (mode rows)
 * come with defaults and may be overridden by the stream-setting files'
 * "tavik_awb" section.
 */
#ifndef COMPONENT_HAL_AMBARELLA_TAVIK_AWB_H
#define COMPONENT_HAL_AMBARELLA_TAVIK_AWB_H

#include <cstdint>

struct video_setting;

/* ---- white locus ---- */

#define VAWB_ROW_VALUES 22
#define VAWB_MODE_ROWS 10

/* Positions in a mode row (0-based). */
enum {
	VAWB_GREEN_LOW = 0,
	VAWB_GREEN_HIGH = 1,
	VAWB_MIN_TILES = 2,
	VAWB_AX = 3, VAWB_AY = 4,
	VAWB_FX = 5, VAWB_FY = 6,
	VAWB_BX = 7, VAWB_BY = 8,
	VAWB_CX = 9, VAWB_CY = 10,
	VAWB_DX = 11, VAWB_DY = 12,
	VAWB_EX = 13, VAWB_EY = 14,
	VAWB_AC_NEG = 15, VAWB_AC_POS = 16,
	VAWB_CE_NEG = 17, VAWB_CE_POS = 18,
	VAWB_EF_NEG = 19, VAWB_EF_POS = 20,
};

struct vawb_mode_row {
	uint16_t value[VAWB_ROW_VALUES];
};

/* Fills all rows of a table with the day (day 1) or night defaults. */
void vawb_default_mode_table(vawb_mode_row *table, int32_t day);
/* Reads "awb_day_mode_1".. (or "awb_night_mode_N") of section "tavik_awb"
 * of an ini file into rows 0..9, stopping at the first empty key; values
 * missing at the end of a key keep the row's earlier values, and a value
 * that is no number of 0..65535 ends the row there. 0, or -1 when the file
 * is missing (nothing changed). */
int32_t vawb_load_mode_table(const char *path, vawb_mode_row *table, int32_t day);
/* Zone 1 (segment A-C), 2 (C-E), 3 (E-F) or 0 (outside) of a point. */
int32_t vawb_get_white_zone(const vawb_mode_row *row, double x, double y);
/* Moves (x, y) into the bands' region; out holds the point on entry and
 * keeps it when no move applies. */
void vawb_project_to_white_zone(const vawb_mode_row *row, double out[2], double x, double y);

/* ---- the day/night state (attached by the service core) ---- */

/* Which mode table the loop follows. Without a table the camera counts as
 * in day mode, as before day/night switching runs. */
struct tavik_awb_daynight_ops {
	/* 1 by day, 0 by night. */
	int32_t (*is_day_mode)();
};
/* Attaches the service core's table (nullptr detaches). Any thread. */
void tavik_awb_attach_daynight(const tavik_awb_daynight_ops *ops);

/* ---- the service ---- */

/* Creates the record once (mode rows from the three files in order),
 * starts the statistics source and analysis 3 and activates it. */
void tavik_awb_init(int32_t awb_speed, const char *common_file, const char *model_file, const char *logo_file);
/* Frees the record (after stopping analysis 3). */
void tavik_awb_close();
/* Analysis 3's callback; -999 for other commands or without the record. */
int32_t vawb_analysis_callback(int32_t command, int32_t data_id, const uint8_t *data, int64_t param1, int64_t param2,
			       const int64_t *timestamp, void *user);
/* Setting-changing callback: deactivates (phase 0) or activates (phase 1)
 * the white balance and waits for it. */
void vawb_restart_service_callback(const video_setting *old_setting, const video_setting *new_setting,
				   int32_t phase, void *user_data);

/* 0 and 1 automatic, 2 manual with a one-push calibration (10 s at most).
 * 0, -1 without the record. */
int32_t vawb_set_wb_mode(int32_t mode);
/* Freezes the gains (monochrome picture) / lets them move again. */
void vawb_hold();
void vawb_release();
/* 1 when the record exists and is not deactivated, else 0. */
int32_t vawb_is_enabled();
/* Command 1 / 2 through analysis 3, waited for; -1 without the record. */
int32_t vawb_activate();
int32_t vawb_deactivate();

/* The status as XML text cut at size bytes; its length, -1 without the
 * record. */
int32_t tavik_awb_get_status_xml(char *buffer, int32_t size);

/* Manual settings 0..255 to gains (red, green 1024, blue); 0. */
int32_t vawb_mwbIndex2wbGain(int32_t red_setting, int32_t blue_setting, int32_t gains[3]);
/* The gains applied now (middleware or image kernel); -1 when the
 * middleware read fails. */
int32_t vawb_get_cur_wbgain(int32_t *red_gain, int32_t *blue_gain);

/* ---- arithmetic pieces (tests) ---- */

/* One step of the gain c towards the ratio d at speed k (one-push steps
 * while a calibration runs). */
int32_t vawb_step_gain(int32_t d, int32_t c, int32_t k);
/* A manual setting 0..255 to a gain and back, with the setting's min,
 * middle and max gains. A side whose two ends are equal stays at the
 * middle. */
int32_t vawb_setting_to_gain(int32_t setting, int32_t min, int32_t middle, int32_t max);
int32_t vawb_gain_to_setting(int32_t gain, int32_t min, int32_t middle, int32_t max);
/* Target gains (red, 1024, blue) from three sums; 0, or -1 when a sum is 0. */
int32_t vawb_gain_from_sums(uint32_t red, uint32_t green, uint32_t blue, int32_t target[3]);

#endif
