#include "component/events/daynight_notify.h"

#include <mutex>
#include <vector>

#include "common_functions/attached_table.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kTriggerDayNight = 15;
/* How long a switch waits for a running video-setting update to end. */
constexpr int64_t kUpdateWaitUs = 30 * 1000000LL;
constexpr int64_t kUpdatePollUs = 20 * 1000;

struct listener {
	setting_changing_callback callback;
	void *user_data;
};

attached_table<daynight_store_ops> g_store;
std::mutex g_list_mutex; /* guards g_listeners only */
std::vector<listener> g_listeners;

std::vector<listener> listeners_snapshot()
{
	std::lock_guard guard(g_list_mutex);
	return g_listeners;
}

bool store_says(int32_t (*daynight_store_ops::*member)()) { return g_store.call(member, 0) != 0; }

/* True once no video-setting update runs; false when one still runs at the
 * bound. */
bool wait_for_update_end()
{
	const int64_t give_up = plat_mono_us() + kUpdateWaitUs;
	while (store_says(&daynight_store_ops::is_updating)) {
		if (plat_mono_us() >= give_up)
			return false;
		plat_sleep_us(kUpdatePollUs);
	}
	return true;
}

void run_listeners(const std::vector<listener> &all, video_setting *copy, int32_t phase)
{
	for (const listener &l : all) {
		CAMD_LOG(CLOG_DEBUG, "avsetting_execute_daynight_calllback, setting_changing_callback - %d: %p", phase + 1,
			 reinterpret_cast<void *>(l.callback));
		l.callback(copy, copy, phase, l.user_data);
	}
}

} // namespace

void daynight_attach_store(const daynight_store_ops *ops) { g_store.attach(ops); }

int32_t daynight_add_listener(setting_changing_callback callback, void *user_data)
{
	if (!callback)
		return -1;
	std::lock_guard guard(g_list_mutex);
	g_listeners.push_back({callback, user_data});
	return 0;
}

void daynight_clear_listeners()
{
	std::lock_guard guard(g_list_mutex);
	g_listeners.clear();
	g_listeners.shrink_to_fit();
}

void daynight_notify_switch(int32_t is_day, int32_t force, int32_t execute_callbacks)
{
	is_day = is_day != 0;
	const char *mode = is_day ? "Day" : "Night";
	CAMD_LOG(CLOG_DEBUG, "AVCenter: Set %s mode ... start, force:%d, execute callback: %d", mode, force,
		 execute_callbacks);
	auto lock_applied = g_store.slot(&daynight_store_ops::lock_applied);
	auto unlock = g_store.slot(&daynight_store_ops::unlock_listeners);
	if (!store_says(&daynight_store_ops::is_open) || execute_callbacks == 0 || !lock_applied || !unlock) {
		TriggerH(kTriggerDayNight, 0, 1, is_day, 0, 0, nullptr, 0, 0, force);
	} else {
		if (!force && is_day == emtrigger_get_status(kTriggerDayNight, 0)) {
			CAMD_LOG(CLOG_DEBUG, "avsetting_execute_daynight_calllback, is_day_mode==%d==last status return!\n", is_day);
			return;
		}
		/* A switch the rules asked for is made once the update ends: the
		 * rule counts as having acted and would not ask again while the
		 * light stays, so a dropped switch left the mode where the update
		 * found it (after a forced mode is cancelled, forced for good). */
		if (!wait_for_update_end()) {
			CAMD_LOG(CLOG_WARN, "avsetting_execute_daynight_calllback, g_stream_center_global->updating_setting_flag==1 return!\n");
			return;
		}
		video_setting copy{};
		const std::vector<listener> all = listeners_snapshot();
		lock_applied(&copy);
		run_listeners(all, &copy, 0);
		TriggerH(kTriggerDayNight, 0, 1, is_day, 0, 0, nullptr, 0, 0, force);
		run_listeners(all, &copy, 1);
		unlock();
	}
	CAMD_LOG(CLOG_INFO, "AVCenter: Set %s mode ... done, force:%d, execute callback: %d", mode, force,
		 execute_callbacks);
}
