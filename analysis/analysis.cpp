/*
 * Starts the audio and motion analyses, depending on a feature key and the caller's flag, and
 * closes them in the reverse order. Setting changes and smart-IR requests are not carried out
 * here: they are passed on as commands posted to the analysis concerned.
 */
#include "analysis/analysis.h"

#include "common_functions/common_log.h"
#include "component/events/image_process_center.h"
#include "nvramd/nvram_client.h"

#include <atomic>

namespace {

std::atomic<nvram_client *> g_client{nullptr};

} // namespace

int32_t analysis_init(nvram_client *client, int32_t skip_motion)
{
	if (!client)
		return 0;
	g_client.store(client);
	if (nvramc_get_int_by_key(client, "FEATURE_AUDIO_IN") > 0)
		analysis_audio_init(client);
	if (!skip_motion)
		analysis_motion_init(client);
	return 1;
}

void analysis_close()
{
	analysis_motion_close();
	analysis_audio_close();
}

void analysis_update_setting(int32_t kind)
{
	if (kind == 1)
		analysis_audio_update();
	else if (kind == 2)
		analysis_smart_ir_update();
}

int32_t analysis_smart_ir_service_stop()
{
	CAMD_LOG(CLOG_INFO, "stop  smart ir service");
	return imgp_post_analysis_command(IMGP_ANALYSIS_SMART_IR, 8, 0, 0, 0);
}

int32_t analysis_smart_ir_update()
{
	return imgp_post_analysis_command(IMGP_ANALYSIS_SMART_IR, 4, 0, 0, 0);
}
