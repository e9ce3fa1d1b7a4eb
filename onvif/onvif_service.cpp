#include "onvif/onvif_service.h"

#include <atomic>

#include "component/not_built.h"

namespace {
std::atomic<int32_t> g_enabled{0};
}

void onvif_hello_job() { NOT_BUILT_ONCE("ONVIF"); }
void onvif_service_close() { g_enabled = 0; }
void onvif_service_restart() { NOT_BUILT_ONCE("ONVIF"); }
void onvif_set_service_enabled(int32_t flag) { g_enabled = flag; }
void onvif_service_init() { NOT_BUILT_ONCE("ONVIF"); }

const service_onvif_ops onvif_service_ops = {
	.init = onvif_service_init,
	.restart = onvif_service_restart,
	.close = onvif_service_close,
	.hello = onvif_hello_job,
	.set_enabled = onvif_set_service_enabled,
};
