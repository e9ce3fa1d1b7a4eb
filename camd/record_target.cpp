/*
 * record_target.cpp - the recorder's shared records and small helpers.
 */
#include "camd/record_target.h"

#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "component/events/event_manager.h"

#include <cstdio>
#include <ctime>

namespace recorder {

// Backs the recorder's parts with shared state and helpers; record_ref raises g_users before
// loading g_record, so a caller is counted before it holds the pointer.
std::atomic<record_context *> g_record{nullptr};
std::atomic<int32_t> g_users{0};

int64_t now_us()
{
	return common_get_monotonic_us();
}

nvram_client *nvram()
{
	service_context *ctx = service_get_context();
	return ctx ? ctx->nvram : nullptr;
}

void report(int32_t trigger, int32_t status)
{
	TriggerH(trigger, 0, 1, status, 0, 0, nullptr, 0, 0, 0);
}

void mount_point_of(record_info *info, char *out, size_t size)
{
	// Copies under the lock, so the caller's text stays whole while set_mount_point rewrites the
	// field.
	std::lock_guard guard(info->name_lock);
	snprintf(out, size, "%s", info->mount_point);
}

void set_mount_point(record_info *info, const char *mp)
{
	std::lock_guard guard(info->name_lock);
	snprintf(info->mount_point, sizeof info->mount_point, "%s", mp);
}

void post_regular_check(record_info *info)
{
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(info->jobs, 100, 3, JOB_REGULAR_CHECK, 1, 1, 1);
}

int32_t local_time_of_name(const char *name, int64_t *seconds)
{
	struct tm tm{};
	// The widths split undivided digits and ignore what follows: 20240305143000 gives tm_year 124
	// and tm_mon 2 below.
	if (sscanf(name, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
		   &tm.tm_sec) != 6)
		return -1;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	// Lets mktime decide whether daylight saving applied at that time.
	tm.tm_isdst = -1;
	*seconds = mktime(&tm);
	return 0;
}

} // namespace recorder
