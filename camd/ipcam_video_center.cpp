/*
 * ipcam_video_center.cpp - the video centre.
 *
 * Sections: record; server quiescing; start / stop; frame routing;
 * setting-changing and finish callbacks; load / save; apply and save.
 */
#include "camd/ipcam_video_center.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "analysis/analysis.h"
#include "camd/ipcam_image_quality.h"
#include "camd/ipcam_service.h"
#include "camd/server_gate.h"
#include "camd/multicast_function.h"
#include "camd/recording.h"
#include "cgi_tavik/vpkg.h"
#include "common_functions/common_log.h"
#include "component/events/aaa_stats.h"
#include "component/media/av_stream_center.h"
#include "component/events/capture_yuv.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/common/amba_common.h"
#include "component/hal-ambarella/amba_tampering.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/hal-ambarella/hal_bsreader_v5.h"
#include "component/hal-ambarella/tavik_awb.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/events/image_process_center.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/nal_unit.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtp.h"
#include "component/media/protocol_rtsp.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "nvramd/nvram_client.h"
#include "platform/iav.h"
#include "platform/platform.h"

namespace {

/* ================================ record ================================ */

struct ipcam_vcenter_global_s {
	// Borrowed from the caller of ipvcenter_init: ipvcenter_close deletes the record but leaves
	// the client open, so the client has to outlive the record.
	nvram_client *nvram = nullptr;
	// Owned by the record and lent to the encoder set-up, the privacy masks, the statistics, the
	// YUV capture and the reader, so it is closed only after all of them have been shut down.
	int32_t iav_fd = -1;
	struct {
		// -1 marks the cached codec as stale. ipvcenter_frame_callback tests stream 0 only and
		// then refreshes the whole array, so a reset must include stream 0.
		std::atomic<int32_t> encode_type{-1};
		std::atomic<int32_t> media_type{0};
		std::atomic<int64_t> frames{0};
	} streams[AVCENTER_MAX_STREAMS];
};

// Null until the device is open and again after ipvcenter_close. The functions below load it once
// on entry and treat null as "not started".
std::atomic<ipcam_vcenter_global_s *> g_vcenter{nullptr};
std::atomic<int32_t> g_tuning{0};

int32_t nv_int(nvram_client *client, const char *key)
{
	return nvramc_get_int_by_key(client, key);
}

void nv_set(nvram_client *client, const char *key, int32_t value)
{
	nvramc_set_int_by_key(client, key, value);
}

/* The configuration reader handed to the encoder set-up. */
int32_t config_int(const char *key)
{
	// The encoder set-up reads its configuration through the published record, so this answers -1
	// until ipvcenter_init has stored g_vcenter.
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	return rec ? nvramc_get_int_by_key(rec->nvram, key) : -1;
}

void reset_media_types(ipcam_vcenter_global_s *rec)
{
	// Only the codec is marked stale. The next frame then either refreshes both cached values or,
	// while a setting update is in progress, is dropped.
	for (auto &s : rec->streams)
		s.encode_type = -1;
}

/* ================================ callbacks ================================ */

void error_callback(int32_t sensor, int32_t stream, int32_t count, int32_t flag)
{
	// A count of 20 is still tolerated; 21 with a zero flag leads to the reboot.
	if (flag != 0 || count <= 20)
		return;
	char text[160];
	snprintf(text, sizeof(text),
		 "IPCam VCenter: Reboot by receive sensor %d, #%d stream frame data eror, count:%d times", sensor,
		 stream, count);
	CAMD_LOG(CLOG_FATAL, "%s", text);
	sleep(3);
	// main_reboot returns after setting the exit request, and from then on
	// ipvcenter_frame_callback drops what the reader delivers.
	main_reboot(__func__, __LINE__, text);
}

void digital_io_pause_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	if (phase == 0)
		emdio_pause();
	else
		emdio_run();
	// Done in both phases. The reset at phase 0 makes frames arriving during the update run into
	// the avsetting_is_updating check; the one after the change makes the router pick up the codec
	// now in force.
	if (ipcam_vcenter_global_s *rec = g_vcenter.load())
		reset_media_types(rec);
}

void image_process_switch_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	if (phase == 1) {
		CAMD_LOG(CLOG_INFO, "IPCam VCenter: Changing video setting, enable image process center");
		imgp_enable_data(-1, 1);
	} else {
		CAMD_LOG(CLOG_INFO, "IPCam VCenter: Changing video setting, Disable image process center");
		imgp_enable_data(-1, 0);
	}
}

} // namespace

/* ================================ start / stop ================================ */

namespace {

/* A start that fails half-way takes down what it had brought up (the close
 * sequence copes with parts never started), so a later start finds the
 * driver, the reader and their threads free. */
void abandon_start()
{
	ipvcenter_close();
}

} // namespace

void ipvcenter_set_tuning_mode(void)
{
	// ipvcenter_init copies this flag once, so it has to be set before the start. Nothing here
	// clears it again.
	g_tuning = 1;
}

// Returns -1 for a null client or a failed start. A return of 0 does not prove that the centre
// runs: it also covers a centre already started and a MODEL_TYPE that is not positive, where no
// record is made and the load, save and update functions go on answering -1.
int32_t ipvcenter_init(nvram_client *client)
{
	CAMD_LOG(CLOG_INFO, "ipvcenter_init start ===");
	if (!client)
		return -1;
	if (g_vcenter.load())
		return 0;
	imgp_init();
	const int32_t model_type = nv_int(client, "MODEL_TYPE");
	if (model_type <= 0)
		return 0;
	const int32_t web_logo = nv_int(client, "WEB_LOGO");
	const int32_t tuning = g_tuning.load();

	ipcam_vcenter_global_s *rec = nullptr;
	// The start does not fail for lack of memory: the nothrow allocation yields null and is tried
	// again every 100 ms, so this call can block for as long as memory is short.
	for (;;) {
		CAMD_LOG(CLOG_INFO, "ipcvcenter_init, alloc ipcam_vcenter_global_s!\n");
		rec = new (std::nothrow) ipcam_vcenter_global_s();
		if (rec)
			break;
		usleep(100 * 1000);
	}
	rec->nvram = client;
	rec->iav_fd = dev_open(IAV_DEVICE, O_RDWR);
	// The record is not published yet, so abandon_start would find null and do nothing. The record
	// and the image process centre are therefore taken down by hand here.
	if (rec->iav_fd < 0) {
		CAMD_LOG(CLOG_ERROR, "IPCam VCenter: open %s fail: %m", IAV_DEVICE);
		delete rec;
		imgp_close();
		return -1;
	}
	// Published before the encoder set-up because config_int reads through g_vcenter, and because
	// abandon_start can only clean up a record it finds there.
	g_vcenter.store(rec);

	char adj[33] = "", adj_hdr[33] = "";
	nvramc_get_data_by_key(client, "vin_adj_bin", adj, sizeof(adj), nullptr, nullptr);
	nvramc_get_data_by_key(client, "vin_adj_bin_hdr", adj_hdr, sizeof(adj_hdr), nullptr, nullptr);
	// Must come before amvideo_init, so that the set-up can already look up configuration values
	// and model defaults.
	amvideo_set_config_source(config_int, service_get_model_default);
	amvideo_init(rec->iav_fd, tuning, adj, adj_hdr);

	ptzf_privacy_init(rec->iav_fd);
	if (!tuning) {
		aaa_stats_init(rec->iav_fd);
		capture_yuv_init(rec->iav_fd);
	}

	amvideo_vin_info vin{};
	if (amvideo_get_vin_info(&vin) != 0 || vin.source_count < 1) {
		CAMD_LOG(CLOG_FATAL, "IPCam VCenter: can't get any VIN infos");
		abandon_start();
		return -1;
	}

	hal_bsreader_config config{rec->iav_fd, AVCENTER_MAX_STREAMS};
	if (hal_bsreader_init(&config) != 0) {
		CAMD_LOG(CLOG_FATAL, "IPCam VCenter: initialize bsreader fail");
		abandon_start();
		return -1;
	}
	if (hal_bsreader_open(ipvcenter_frame_callback, error_callback) != 0) {
		CAMD_LOG(CLOG_FATAL, "IPCam VCenter: Open bsreader fail");
		abandon_start();
		return -1;
	}

	avcenter_sensor_info sensor{};
	int32_t sensor_count = 0;
	// Only a first mode with a real size counts as a sensor. Otherwise avcenter_init is still
	// called, but with a sensor count of 0.
	if (vin.modes[0].width > 0 && vin.modes[0].height > 0) {
		sensor.max_streams = AVCENTER_MAX_STREAMS;
		snprintf(sensor.name, sizeof(sensor.name), "%.63s", vin.name);
		sensor_count = 1;
	}
	if (avcenter_init(web_logo, model_type, &sensor, sensor_count, 4, amvideo_apply_video_setting,
			  ipvcenter_update_settings_finish, amvideo_force_idr, nullptr) != 0) {
		CAMD_LOG(CLOG_FATAL, "IPCam VCenter: initialize video center");
		abandon_start();
		return -1;
	}

	if (!tuning)
		tavik_awb_init(300, "/etc/ipcam/stream_setting/common.conf", "/etc/ipcam/stream_setting/model.conf",
			       "/etc/ipcam/stream_setting/logo.conf");
	img_quality_init(client);
	// Both ends of the range are included, and each RTP format shares the same size and pack
	// functions.
	for (int32_t format = AV_PACK_RTP_UDP; format <= AV_PACK_RTP_MULTICAST; ++format)
		avcenter_register_packer(format, rtp_avcenter_size, rtp_avcenter_pack);

	// Registered in tuning mode too, since the frame router depends on this callback to mark its
	// cached codecs stale around a change.
	avsetting_register_changing_callback(digital_io_pause_callback, nullptr, 1, 0);
	if (!tuning) {
		avsetting_register_changing_callback(img_quality_update_service_callback, nullptr, 1, 1);
		avsetting_register_changing_callback(analysis_motion_img_callback, nullptr, 1, 1);
		avsetting_register_changing_callback(amba_Tampering_img_callback, nullptr, 1, 1);
		avsetting_register_changing_callback(capture_yuv_setting_changing_callback, nullptr, 1, 1);
		avsetting_register_changing_callback(vawb_restart_service_callback, nullptr, 1, 1);
	}
	avsetting_register_changing_callback(image_process_switch_callback, nullptr, 1, 1);
	return 0;
}

void ipvcenter_close(void)
{
	// A null record makes a second close, or a close without a start, do nothing.
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	if (!rec)
		return;
	/* The reader goes first: its thread calls into the stream centre. */
	hal_bsreader_close();
	avcenter_close();
	img_quality_close();
	imgp_close();
	img_function_registry_close();
	capture_yuv_close();
	aaa_stats_close();
	amvideo_close();
	ptzf_privacy_deinit();
	// Cleared before the descriptor is closed and the record deleted, so calls that begin later
	// see null. A call that loaded the pointer earlier must have finished by now; for the frame
	// callback, closing the reader first takes care of that.
	g_vcenter.store(nullptr);
	if (rec->iav_fd >= 0)
		dev_close(rec->iav_fd);
	delete rec;
}

/* ================================ frame routing ================================ */

void ipvcenter_frame_callback(int32_t sensor, int32_t stream, const uint8_t *data, int32_t size,
			      int64_t timestamp_us, int32_t keep_as_newest)
{
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	// Only sensor 0 is routed. The range check on the stream must precede its use as an index into
	// the record's array.
	if (sensor != 0 || !data || stream < 0 || stream >= AVCENTER_MAX_STREAMS || size <= 0 || !rec)
		return;
	// service_get_exit_flag also answers 1 when the flag page does not exist, so a program that
	// wants frames routed has to call service_map_exit_flags first.
	if (service_get_exit_flag())
		return;
	// Stream 0 stands for all streams: if its codec is stale or its media type is 0, each entry is
	// read again. During an update the codec is not settled, so the frame is dropped and a later
	// one does the refresh.
	if (rec->streams[0].encode_type.load() == -1 || rec->streams[0].media_type.load() == 0) {
		if (avsetting_is_updating())
			return;
		for (int32_t i = 0; i < AVCENTER_MAX_STREAMS; ++i) {
			int32_t type = avsetting_get_encode_type(0, i);
			rec->streams[i].media_type = avcenter_media_of_encode_type(type);
			rec->streams[i].encode_type = type;
		}
	}
	const int32_t media = rec->streams[stream].media_type.load();
	const uint64_t ts = static_cast<uint64_t>(timestamp_us);
	// Such a frame goes to the stream centre only as the newest picture. It is not counted, not
	// examined for a key frame and not passed to the recorder.
	if (keep_as_newest) {
		avcenter_insert_frame(0, stream, nullptr, media, AV_SUB_OTHER, ts, AV_KIND_NEWEST, data, size, nullptr);
		return;
	}
	rec->streams[stream].frames++;
	int32_t sub = AV_SUB_OTHER;
	if (media == AV_MEDIA_H264) {
		// Any nonzero answer of the check marks a key frame. Media other than H.264 and H.265 keep
		// AV_SUB_OTHER.
		sub = h264_is_idr_frame(data, size) == 0 ? AV_SUB_NON_KEY : AV_SUB_KEY;
	} else if (media == AV_MEDIA_H265) {
		sub = h265_is_idr_frame(data, size) == 0 ? AV_SUB_NON_KEY : AV_SUB_KEY;
	}
	avcenter_insert_frame(0, stream, nullptr, media, sub, ts, AV_KIND_DISTRIBUTE, data, size, nullptr);
	record_insert_frame_to_queue(0, stream, media, sub, timestamp_us, data, size);
}

/* ================================ finish callback ================================ */

void ipvcenter_update_settings_finish(void)
{
	// Runs before the context check, so the ONVIF services are started again even if the context
	// is missing.
	service_onvif_init();
	service_context *ctx = service_get_context();
	if (!ctx) {
		CAMD_LOG(CLOG_ERROR, "ipvcenter_update_settings_finish, l_service_main is NULL!\n");
		return;
	}
	CAMD_LOG(CLOG_DEBUG, "http_handler=%p rtsp_handler=%p\n", static_cast<void *>(ctx->http.get().get()),
		 static_cast<void *>(ctx->rtsp.get().get()));
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	// Counterpart of the vpkg_control_all(0) in ipvcenter_update_video_setting_and_nvram, which
	// does not switch the packages on again itself.
	if (rec && nv_int(rec->nvram, "FEATURE_SYS_VPKG") == 1)
		vpkg_control_all(1);
}

/* ================================ load / save ================================ */

int32_t ipvcenter_get_orientation_code(int32_t mirror, int32_t flip, int32_t rotate)
{
	// The even base encodes mirror and flip, and rotation adds 1. Mirror 1, flip 0, rotate 1 gives
	// 4 + 1 = 5, which is row 5, {1, 0, 1}, of orientation_keys in the save function. The two must
	// be changed together.
	const bool m = mirror != 0, f = flip != 0, r = rotate != 0;
	int32_t code;
	if (m && f)
		code = 2;
	else if (m)
		code = 4;
	else if (f)
		code = 6;
	else
		code = 0;
	return code + (r ? 1 : 0);
}

// Fills the setting from the configuration and repairs values out of range. Some repairs are also
// written back to nvram, others only change the setting in memory. Returns -1 without a record or
// setting, and 0 with nothing but sensor_count filled in when there are no sensors.
int32_t ipvcenter_load_video_setting_from_nvram(video_setting *setting)
{
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	if (!rec || !setting)
		return -1;
	nvram_client *c = rec->nvram;
	const int32_t sensors = avsetting_get_sensor_count();
	setting->sensor_count = sensors;
	if (sensors <= 0)
		return 0;
	int32_t mirror = nv_int(c, "image.mirror");
	int32_t flip = nv_int(c, "image.flip");
	// On a model with this feature a stored mirror or flip of 1 is cleared both here and in nvram.
	// This has to happen before the orientation code is computed; with both at 0 the code can only
	// be 0 or 1.
	if (nv_int(c, "FEATURE_SYS_PTZ") > 0) {
		if (mirror == 1) {
			mirror = 0;
			nv_set(c, "image.mirror", 0);
		}
		if (flip == 1) {
			flip = 0;
			nv_set(c, "image.flip", 0);
		}
	}
	const int32_t orientation = ipvcenter_get_orientation_code(mirror, flip, nv_int(c, "image.rotate"));
	char key[64];
	// The second number may go unused: printf ignores surplus arguments, so "sensor%d.hdr" works
	// with the same call. get and put share one key buffer, which is overwritten each time.
	auto get = [&](const char *fmt, int32_t a, int32_t b = 0) {
		snprintf(key, sizeof(key), fmt, a, b);
		return nv_int(c, key);
	};
	auto put = [&](const char *fmt, int32_t a, int32_t b, int32_t value) {
		snprintf(key, sizeof(key), fmt, a, b);
		nv_set(c, key, value);
	};
	for (int32_t s = 0; s < sensors && s < AVSETTING_MAX_SENSORS; ++s) {
		video_sensor_setting &ss = setting->sensors[s];
		ss.stream_count = avsetting_get_max_streams(s);
		ss.offset_x = std::max(get("sensor%d.offsetx", s), 0);
		ss.offset_y = std::max(get("sensor%d.offsety", s), 0);
		// The stored flag is inverted: a positive ntsc gives tv_system 0, while 0 or a negative
		// answer gives 1. The save function turns it back.
		ss.tv_system = get("sensor%d.ntsc", s) <= 0 ? 1 : 0;
		ss.video_enhance = get("sensor%d.hdr", s);
		if (ss.video_enhance < 0 || ss.video_enhance > 2) {
			ss.video_enhance = 0;
			put("sensor%d.hdr", s, 0, 0);
		}
		int32_t profile = get("sensor%d.h26x.profile", s);
		// A bad profile is replaced by the key's default rather than a fixed number. The text is
		// stored with its terminating zero, so "1" is written with length 2.
		if (profile < 0 || profile > 2) {
			char value[32] = "";
			snprintf(key, sizeof(key), "sensor%d.h26x.profile", s);
			nvramc_get_default_by_key(c, key, value, sizeof(value));
			profile = atoi(value);
			nvramc_set_data_by_key(c, key, value, static_cast<int32_t>(strlen(value)) + 1, nullptr);
		}
		const int32_t bitrate_mode = get("sensor%d.h26x.bitratemode", s) != 0 ? 1 : 0;
		ss.orientation = orientation;
		for (int32_t i = 0; i < ss.stream_count && i < AVSETTING_MAX_STREAMS; ++i) {
			video_stream_setting &st = ss.streams[i];
			int32_t type = get("sensor%d.profile%d.encode_type", s, i);
			if (type < 0 || type > 2) {
				type = 0;
				put("sensor%d.profile%d.encode_type", s, i, 0);
			}
			const int32_t enable = get("sensor%d.profile%d.enable", s, i);
			const int32_t tvout = get("sensor%d.profile%d.tvout", s, i);
			st.width = get("sensor%d.profile%d.width", s, i);
			st.height = get("sensor%d.profile%d.height", s, i);
			st.fps = get("sensor%d.profile%d.fps", s, i);
			st.gop = get("sensor%d.profile%d.gop", s, i);
			st.bitrate = get("sensor%d.profile%d.bitrate", s, i);
			st.bcontrol = get("sensor%d.profile%d.bcontrol", s, i);
			st.quality = get("sensor%d.profile%d.quality", s, i);
			st.profile = profile;
			st.bitrate_mode = bitrate_mode;
			// A disabled or TV-out stream carries no encoding values. For example, enable 1 with
			// tvout 1 gives size 0x0, tvout 1 and the stored codec. With enable 0 the encode_type
			// is not touched, so the caller's value stays in the setting.
			if (enable <= 0 || tvout > 0) {
				st.width = st.height = st.fps = st.bcontrol = st.gop = st.bitrate = st.quality = 0;
				st.tvout = enable <= 0 ? (tvout != 0 ? 1 : 0) : 1;
				if (enable > 0)
					st.encode_type = type;
				continue;
			}
			st.tvout = 0;
			st.encode_type = type;
			if (st.fps < 1)
				st.fps = 1;
			const int32_t quality = std::clamp(st.quality, 10, 99);
			// MJPEG uses the quality alone. The rate control is also zeroed in nvram, whereas gop
			// and bitrate are zeroed only in the setting.
			if (type == AVSETTING_ENC_MJPEG) {
				if (quality != st.quality)
					put("sensor%d.profile%d.quality", s, i, quality);
				if (st.bcontrol != 0)
					put("sensor%d.profile%d.bcontrol", s, i, 0);
				st.quality = quality;
				st.bcontrol = st.gop = st.bitrate = 0;
			} else {
				// A negative gop becomes one key-frame interval per second: fps 25 with gop -1
				// gives 25. fps has been raised to at least 1 by now, and a gop of 0 is kept.
				if (st.gop < 0)
					st.gop = st.fps;
				// Limited in memory only: 64 becomes 128 and 20000 becomes 12288, while nvram
				// keeps the old number.
				st.bitrate = std::clamp(st.bitrate, 128, 12288);
				if (st.bcontrol < 0 || st.bcontrol > 2) {
					st.bcontrol = 0;
					put("sensor%d.profile%d.bcontrol", s, i, 0);
				}
				if (quality != st.quality) {
					st.quality = quality;
					put("sensor%d.profile%d.quality", s, i, quality);
				}
			}
		}
	}
	return 0;
}

// Writes the setting key by key. The setting is not read-only here: streams without a usable size
// are cleared in the caller's copy as well.
int32_t ipvcenter_save_video_setting_to_nvram(video_setting *setting)
{
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	if (!rec || !setting)
		return -1;
	nvram_client *c = rec->nvram;
	char key[64];
	auto put = [&](const char *fmt, int32_t a, int32_t b, int32_t value) {
		snprintf(key, sizeof(key), fmt, a, b);
		nv_set(c, key, value);
	};
	// Indexed by the orientation code, each row holding mirror, flip and rotate; the inverse of
	// ipvcenter_get_orientation_code.
	static const int32_t orientation_keys[8][3] = {{0, 0, 0}, {0, 0, 1}, {1, 1, 0}, {1, 1, 1},
						       {1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {0, 1, 1}};
	for (int32_t s = 0; s < setting->sensor_count && s < AVSETTING_MAX_SENSORS; ++s) {
		video_sensor_setting &ss = setting->sensors[s];
		put("sensor%d.ntsc", s, 0, ss.tv_system == 0 ? 1 : 0);
		put("sensor%d.hdr", s, 0, ss.video_enhance);
		// Profile and bitrate mode have one key per sensor, and stream 0 supplies it. Differing
		// values on other streams are not stored, and a load gives every encoded stream the same
		// ones.
		put("sensor%d.h26x.profile", s, 0, ss.streams[0].profile);
		put("sensor%d.h26x.bitratemode", s, 0, ss.streams[0].bitrate_mode != 0 ? 1 : 0);
		put("sensor%d.offsetx", s, 0, ss.offset_x);
		put("sensor%d.offsety", s, 0, ss.offset_y);
		// The image keys exist once for the device, so only sensor 0 writes them. An orientation
		// outside 0 to 7 is stored as row 0, which is all zeros.
		if (s == 0) {
			const int32_t *o = orientation_keys[(ss.orientation >= 0 && ss.orientation <= 7) ? ss.orientation : 0];
			nv_set(c, "image.mirror", o[0]);
			nv_set(c, "image.flip", o[1]);
			nv_set(c, "image.rotate", o[2]);
		}
		for (int32_t i = 0; i < ss.stream_count && i < AVSETTING_MAX_STREAMS; ++i) {
			video_stream_setting &st = ss.streams[i];
			// A size of 1920x0 counts as no size: it is stored as 0x0 with enable 0. A TV-out
			// stream also gets enable 0 but keeps its tvout flag, which the load function honours
			// for disabled streams too.
			if (st.tvout || st.width <= 0 || st.height <= 0) {
				st.width = st.height = st.fps = st.bcontrol = st.gop = st.bitrate = 0;
				st.quality = 80;
			}
			put("sensor%d.profile%d.encode_type", s, i, st.encode_type);
			put("sensor%d.profile%d.tvout", s, i, st.tvout);
			put("sensor%d.profile%d.width", s, i, st.width);
			put("sensor%d.profile%d.height", s, i, st.height);
			put("sensor%d.profile%d.fps", s, i, st.fps);
			put("sensor%d.profile%d.gop", s, i, st.gop);
			put("sensor%d.profile%d.bitrate", s, i, st.bitrate);
			put("sensor%d.profile%d.bcontrol", s, i, st.bcontrol);
			put("sensor%d.profile%d.quality", s, i, st.quality);
			put("sensor%d.profile%d.enable", s, i, (st.width > 0 && st.height > 0) ? 1 : 0);
		}
	}
	return 0;
}

/* ================================ apply and save ================================ */

int32_t ipvcenter_update_video_setting_and_nvram(video_setting *setting)
{
	// Quiets the users of the stream, applies the setting, saves it and starts the users again.
	// The setting is also an output: after a refusal it holds what the encoder reports as running,
	// not what was asked for.
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	if (!rec || !setting)
		return -1;
	nvram_client *c = rec->nvram;
	const int32_t orientation = setting->sensors[0].orientation;
	const bool vpkg = nv_int(c, "FEATURE_SYS_VPKG") == 1;
	if (vpkg)
		vpkg_control_all(0);
	/* What runs now is what a refused setting leaves in force. */
	video_setting before{};
	// Something counts as running only if the first stream of sensor 0 has a size. This decides
	// below whether a refusal goes back to the earlier setting or to the defaults.
	const bool running = avsetting_get_video_setting(&before) == 0 && before.sensors[0].streams[0].width > 0 &&
			     before.sensors[0].streams[0].height > 0;
	// Held until the OSD and digital PTZ services are back. There is no return in between, and a
	// new one would have to release the gate.
	server_gate_hold(SERVER_GATE_VIDEO_CHANGE);

	const bool sd_feature = nv_int(c, "FEATURE_SYS_SD_CARD") > 0;
	// The index is the recording target, 0 for sd.record and 1 for samba.record. Remembering which
	// were on keeps the end of the function from enabling a target the user had switched off.
	bool disabled[2] = {false, false};
	if (sd_feature) {
		disabled[0] = nv_int(c, "sd.record") == 1;
		disabled[1] = nv_int(c, "samba.record") == 1;
		for (int32_t target = 0; target < 2; ++target)
			if (disabled[target])
				record_set_recording_enable(target, 0);
		record_set_service_status(0, 1);
	}
	hal_osd_stop_service();
	hal_dptz_stop_service(service_get_dptz_handle(), 1, 1);

	// A request without a main-stream size asks for the defaults, which overwrite the caller's
	// setting.
	if (setting->sensors[0].streams[0].width <= 0 || setting->sensors[0].streams[0].height <= 0)
		avsetting_get_default_setting(setting);
	int32_t result = avsetting_update_video_setting(setting);
	if (result != 0) {
		/* Only a first apply, with nothing running, falls back to the
		 * defaults; later the setting in force stays and is reported. */
		result = IPVCENTER_REFUSED;
		if (running) {
			CAMD_LOG(CLOG_WARN, "IPCam VCenter: setting refused, the setting in force stays");
			*setting = before;
			if (avsetting_update_video_setting(setting) != 0)
				result = IPVCENTER_NOT_APPLIED;
		} else {
			CAMD_LOG(CLOG_WARN, "IPCam VCenter: stored setting refused, applying the defaults");
			avsetting_get_default_setting(setting);
			if (avsetting_update_video_setting(setting) != 0)
				result = IPVCENTER_NOT_APPLIED;
		}
		/* The encoder may have ended elsewhere than asked: say what runs. */
		avsetting_get_video_setting(setting);
	}
	// Saves an accepted setting, and also the defaults that replaced a refused one at first start,
	// so the refused values are not loaded again. After a refusal with a setting already running,
	// nvram is left as it was, and if nothing could be applied nothing is written.
	if (result == IPVCENTER_NOT_APPLIED)
		CAMD_LOG(CLOG_FATAL, "IPCam VCenter: update video settings fail!!");
	else if (result == 0 || !running)
		ipvcenter_save_video_setting_to_nvram(setting);

	hal_osd_start_service(orientation);
	hal_dptz_start_service(service_get_dptz_handle(), 1, 0, 0);
	server_gate_release(SERVER_GATE_VIDEO_CHANGE);
	// Recording comes back last, after the gate is open, and whatever the result was.
	if (sd_feature) {
		for (int32_t target = 0; target < 2; ++target)
			if (disabled[target])
				record_set_recording_enable(target, 1);
		record_set_service_status(1, 1);
	}
	return result;
}

// The lock is released when the returned object is destroyed, so the caller must keep it for the
// whole read, change and apply sequence. The apply functions here do not take it themselves. The
// mutex is not recursive: a thread must not ask for it twice.
std::unique_lock<std::mutex> ipvcenter_lock_encoder_change(void)
{
	static std::mutex change;
	return std::unique_lock<std::mutex>(change);
}

int32_t ipvcenter_apply_encoder_change(video_setting *setting)
{
	/* A running automode would move the head while the streams restart. */
	const int32_t paused = ptzfc_pause_automode();
	const int32_t result = ipvcenter_update_video_setting_and_nvram(setting);
	/* The restarted encoder comes up unflipped. */
	ptzfc_restore_flip();
	// Runs on failure too, and only after the flip is restored. It takes the value returned by the
	// pause, so the two calls belong together.
	ptzfc_resume_automode(paused);
	return result;
}

void ipvcenter_restart_tampering(int32_t on)
{
	// Stopped before the settings are loaded again; any value of on other than 1 leaves it
	// stopped.
	amba_tampering_stop();
	amba_tampering_load_setting();
	if (on == 1)
		amba_tampering_start();
}

void ipvcenter_force_reader_recovery() { hal_bsreader_set_force_recovery(BSREADER_FORCE_RECOVERY); }

int32_t ipvcenter_gpio_level(int32_t pin) { return ambac_gpio_get_status(pin); }

/* ================================ test hooks ================================ */

int64_t ipvcenter_get_frame_count(int32_t stream)
{
	ipcam_vcenter_global_s *rec = g_vcenter.load();
	if (!rec || stream < 0 || stream >= AVCENTER_MAX_STREAMS)
		return 0;
	// Counts only frames routed for distribution, not those kept as newest. It starts at 0 with
	// each new record.
	return rec->streams[stream].frames.load();
}
