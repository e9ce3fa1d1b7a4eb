// Event actions that depend on the service core's state: the day and night
// actions hold back while the web pages use every WebSocket channel, and the
// IR action logs what the output operation answered.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "camd/ipcam_service.h"
#include "camd/service_event_action.h"
#include "common_functions/common_log.h"
#include "component/media/connection_manager.h"
#include "component/events/event_manager.h"
#include "component/media/protocol_http.h"

namespace {

// Fires one event whose fired condition holds the one action.
std::string fire(const event_action &action)
{
	static event_fired_record r;
	event_setting &e = r.setting;
	eventm_init_event_setting(&e);
	e.event_type = 5;
	snprintf(e.name, sizeof e.name, "test");
	r.condition = 0;
	e.conditions[0].actions[0] = action;
	int32_t threshold = g_log_threshold.exchange(CLOG_DEBUG);
	testing::internal::CaptureStdout();
	service_exec_event_action_callback(&r);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	g_log_threshold = threshold;
	return out;
}

// The digital-I/O engine is not built, so the IR output operation fails;
// the log line must say so instead of a fixed 0.
TEST(EventAction, IrActionLogsTheOutputResult)
{
	std::string out = fire(event_action{ACTION_TYPE_IR, 2, 100, {}, 3, 0x1234, 0, 0});
	EXPECT_NE(out.find("SmartEvent: send IR data, inx:2, value:0x00001234, ret:-1"), std::string::npos) << out;
}

// The switch is seen through the line the day/night module prints before it
// hands the mode to the PTZ centre.
TEST(EventAction, DayNightWaitsWhileAllWebSocketsAreTaken)
{
	auto http = std::make_shared<http_handler>();
	http->connections = connection_manager_init();
	service_get_context()->http.set(http);
	for (int32_t socket = 100; socket < 100 + CONNECTION_TYPE_MAX; socket++)
		connection_manager_add(http->connections, connection_manager_create_connection(
								  CONNECTION_TYPE_WEBSOCKET, socket, "192.0.2.1", "admin"));
	const char *switched = "!!! execute ptzfc_set_day_night_mode";
	for (int32_t type : {ACTION_TYPE_DAY_MODE, ACTION_TYPE_NIGHT_MODE}) {
		std::string out = fire(event_action{type, 0, 1, {}, -1, 0, 0, 0});
		EXPECT_EQ(out.find(switched), std::string::npos) << "type " << type << ": " << out;
	}
	connection_manager_remove(http->connections, 100);
	std::string out = fire(event_action{ACTION_TYPE_NIGHT_MODE, 0, 1, {}, -1, 0, 0, 0});
	EXPECT_NE(out.find(switched), std::string::npos) << out;
	for (int32_t socket = 101; socket < 100 + CONNECTION_TYPE_MAX; socket++)
		connection_manager_remove(http->connections, socket);
	service_get_context()->http.take();
	connection_manager_close(http->connections);
}

} // namespace
