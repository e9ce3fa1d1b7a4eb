/*
 * Links the camera's pins, serial I/O board, light sensors, IR receiver and network link to the
 * trigger engine, and keeps the users' event rules in nvram. A trigger change enters through
 * sevent_trigger_notify_callback, which tells the event manager and copies the change to the
 * subscribers' queues. Hardware is read and driven through callbacks that section 7 installs per
 * hardware type. They share the record behind g_sevent, which sevent_init publishes, and do
 * nothing until its running flag is set. sevent_close stops the threads and engines that use the
 * record before it deletes it.
 */
#include "component/events/smart_event.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/attached_table.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/queue.h"
#include "common_functions/serial_link.h"
#include "common_functions/uart_functions.h"
#include "component/events/eventm_digital_io.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/devices/cm3232e.h"
#include "component/devices/lightsensor_adc.h"
#include "component/devices/lightsensor_cg5251.h"
#include "component/devices/linux_gpio.h"
#include "component/events/mcu_protocol_db731t.h"
#include "component/events/timer.h"
#include "nvramd/nvram_client.h"
#include "platform/mw.h"
#include "platform/platform.h"

/*
 * Sections: 1. keyword tables  2. system record, set-up and close
 *           3. notifications and subscribers  4. network link
 *           5. user events (parse, format, load, save)  6. holidays
 *           7. I/O catalogue, hardware callbacks and input modes
 */

/* ========================= 1. keyword tables ========================= */

/* The chip's pins, attached at start-up (sevent_pin_ops). */
namespace {

attached_table<sevent_pin_ops> g_pins;

int32_t pins_init() { return g_pins.call(&sevent_pin_ops::init, -1); }
void pins_close() { g_pins.run(&sevent_pin_ops::close); }
int32_t pins_gpio_get(int32_t pin) { return g_pins.call(&sevent_pin_ops::gpio_get, -1, pin); }
int32_t pins_gpio_set(int32_t pin, int32_t level) { return g_pins.call(&sevent_pin_ops::gpio_set, -1, pin, level); }

int32_t pins_pwm_set_duty(int32_t id, int32_t duty, int32_t min_level)
{
	return g_pins.call(&sevent_pin_ops::pwm_set_duty, -1, id, duty, min_level);
}

} // namespace

// Has to come before sevent_init, whose first step runs the table's init entry; the close entry
// runs as the last step of sevent_close.
void sevent_attach_pins(const sevent_pin_ops *ops) { g_pins.attach(ops); }

namespace {

struct keyword_entry {
	const char *keyword;
	int32_t number;
};

// The keywords are part of the stored event texts and the numbers are used as literals further
// down, so neither can change freely. A type without a row is written with an empty keyword, which
// parse_triggers then drops on loading, so a new trigger type needs a row here.
constexpr keyword_entry k_trigger_keywords[] = {
	{.keyword = "digital_in", .number = 1},      {.keyword = "virtual_in", .number = 2},
	{.keyword = "vr_counter", .number = 3},      {.keyword = "load_default", .number = 4},
	{.keyword = "network", .number = 5},         {.keyword = "ir", .number = 6},
	{.keyword = "meta", .number = 7},            {.keyword = "timer", .number = 8},
	{.keyword = "sd_recording", .number = 10},   {.keyword = "sd_mount", .number = 11},
	{.keyword = "samba_recording", .number = 12}, {.keyword = "samba_mount", .number = 13},
	{.keyword = "motion", .number = 16},         {.keyword = "audio_detection", .number = 20},
	{.keyword = "tampering", .number = 21},
};

// Actions have a numbering of their own: "timer" is 12 here but 8 as a trigger, "ir" is 9 here but
// 6 there. Numbers above 19 are refused by parse_actions and sevent_format_custom_event, so a
// higher one needs their limits raised too.
constexpr keyword_entry k_action_keywords[] = {
	{.keyword = "ftp", .number = 1},         {.keyword = "smtp", .number = 2},   {.keyword = "post", .number = 3},
	{.keyword = "push", .number = 4},        {.keyword = "power_led", .number = 5},
	{.keyword = "status_led", .number = 6},  {.keyword = "do", .number = 7},     {.keyword = "di", .number = 8},
	{.keyword = "vr_counter", .number = 10}, {.keyword = "virtual_in", .number = 11},
	{.keyword = "ir", .number = 9},          {.keyword = "timer", .number = 12}, {.keyword = "ir_led", .number = 19},
	{.keyword = "sd", .number = 13},         {.keyword = "samba", .number = 14},
};

// force_io_op tests these numbers directly: 0 to 2 suit outputs, 3 and 4 suit counters.
constexpr keyword_entry k_io_op_keywords[] = {
	{.keyword = "inactive", .number = 0}, {.keyword = "active", .number = 1}, {.keyword = "flash", .number = 2},
	{.keyword = "set_val", .number = 3},  {.keyword = "add_val", .number = 4},
};

// Compares without regard to case. Gives -1 for a null or unknown keyword, which the parsers take
// as the sign to drop the item.
template <size_t N> int32_t keyword_to_number(const keyword_entry (&table)[N], const char *keyword)
{
	if (!keyword)
		return -1;
	for (const auto &e : table)
		if (strcasecmp(e.keyword, keyword) == 0)
			return e.number;
	return -1;
}

// Gives an empty string and not null for an unknown number, because the result goes straight into
// "%s" when an event is written.
template <size_t N> const char *number_to_keyword(const keyword_entry (&table)[N], int32_t number)
{
	for (const auto &e : table)
		if (e.number == number)
			return e.keyword;
	return "";
}

} // namespace

int32_t sevent_get_trigger_type(const char *keyword) { return keyword_to_number(k_trigger_keywords, keyword); }
const char *sevent_get_trigger_type_keyword(int32_t type) { return number_to_keyword(k_trigger_keywords, type); }
int32_t sevent_get_action_type(const char *keyword) { return keyword_to_number(k_action_keywords, keyword); }
const char *sevent_get_action_type_keyword(int32_t type) { return number_to_keyword(k_action_keywords, type); }
int32_t sevent_get_io_op_type(const char *keyword) { return keyword_to_number(k_io_op_keywords, keyword); }
const char *sevent_get_io_op_type_keyword(int32_t type) { return number_to_keyword(k_io_op_keywords, type); }

/* ================== 2. system record, set-up and close ================== */

namespace {

// One client of the notifications. The list entry owns its queue, so free_subscriber has to run
// before the entry is erased.
struct subscriber {
	int32_t id;
	// Wall-clock second, compared with time(). 0 or less never expires.
	int64_t expiry;
	queue *messages;
};

/* One serial line of the I/O board: its UART, receive thread and protocol
 * instance. Built before the I/O engine runs and torn down after it stopped,
 * so the engine's callbacks read the list without a lock. */
struct serial_interface {
	int32_t uart_no = -1;
	uart_handle *uart = nullptr;
	db731t_instance *board = nullptr;
	std::unique_ptr<serial_framer> framer; /* the receive thread's */
	serial_rx rx;
	std::mutex inputs_lock; /* lowest_pin and inputs */
	// Higher than any valid pin (0 to 63), so the first digital read after a reset of this value
	// always fetches the board's inputs.
	int32_t lowest_pin = 99999;
	// Levels from the last fetch, indexed by pin; board_read serves the higher pins from here
	// without a request of their own.
	uint8_t inputs[64] = {};
	std::mutex outputs_lock;
	// The levels of all 64 outputs as last sent. A write sends the whole array, so a change to one
	// pin must carry the current levels of the others.
	uint8_t outputs[64] = {};
};

struct sevent_global {
	// Gate for the hardware callbacks, which return -1 while it is 0, and the stop signal of the
	// IR thread.
	std::atomic<int32_t> running{0};
	int32_t max_event = 1;
	int32_t digital_inputs = 0;
	int32_t digital_outputs = 0;
	nvram_client *client = nullptr;
	std::unique_ptr<char[][SEVENT_KEY_NAME_MAX]> key_names;
	// Number of names in key_names: max_event times SEVENT_KEYS_PER_EVENT.
	int32_t key_name_count = 0;
	sevent_default_events_callback defaults = nullptr;
	sevent_action_callback action = nullptr;
	sevent_trigger_change_callback change = nullptr;
	// Guards the list and the life of the queues in it; a queue may be used only while this is
	// held.
	std::mutex subscribers_lock;
	std::list<subscriber> subscribers;
	/* Monotonic second of the last "load default button is pressed" line. */
	std::atomic<int64_t> load_default_logged{-1};
	std::list<std::unique_ptr<serial_interface>> interfaces;
	// Number of the last board request. Atomic because the I/O callbacks increment it without a
	// shared lock, and each request takes a fresh value.
	std::atomic<int32_t> command_number{0};
	/* Joined at close: it reads this record until it sees running drop. */
	std::thread ir_thread;
	bool gpio_monitor = false; /* lgpio_init made by the set-up */
};

// Null before sevent_init has built the record and again after sevent_close. The functions take
// one copy of the pointer and test it. Being atomic protects the pointer, not the life of the
// record, so outside callers must be done before sevent_close.
std::atomic<sevent_global *> g_sevent{nullptr};

constexpr uint16_t k_ir_trigger_type = 6;

// Filled with the event number, then the condition number, four digits each: condition 1 of event
// 2 has its name under "event.c_name00020001". The parser and the writer spell the same formats
// out, so all three places must agree.
const char *const k_condition_key_formats[5] = {"event.c_name%04d%04d", "event.c_time%04d%04d",
						"event.c_trigger%04d%04d", "event.c_schedule%04d%04d",
						"event.c_action%04d%04d"};

// Lays the names out event by event: two names for the event, then five per condition.
// SEVENT_KEYS_PER_EVENT must therefore equal 2 + 5 * EVENT_CONDITIONS; a smaller value would let
// the loops write past the array, a larger one would leave names unset at the end.
void format_key_names(sevent_global *g)
{
	g->key_name_count = g->max_event * SEVENT_KEYS_PER_EVENT;
	g->key_names.reset(new char[g->key_name_count][SEVENT_KEY_NAME_MAX]);
	int32_t k = 0;
	for (int32_t e = 0; e < g->max_event; e++) {
		snprintf(g->key_names[k++], SEVENT_KEY_NAME_MAX, "event.name%04d", e);
		snprintf(g->key_names[k++], SEVENT_KEY_NAME_MAX, "event.event%04d", e);
		for (int32_t c = 0; c < EVENT_CONDITIONS; c++)
			for (const char *f : k_condition_key_formats)
				snprintf(g->key_names[k++], SEVENT_KEY_NAME_MAX, f, e, c);
	}
}

int32_t feature(nvram_client *client, const char *key)
{
	return nvramc_get_int_by_key(client, key);
}

/* Section 7. */
std::vector<emdio_catalogue_entry> build_io_catalogue(nvram_client *client);
int32_t count_digital_inputs(nvram_client *client);
void install_io_callbacks(sevent_global *g, const std::vector<emdio_catalogue_entry> &catalogue);
void apply_io_modes(sevent_global *g);
void start_interfaces(sevent_global *g);
void close_interfaces(sevent_global *g);
void start_ir_receiver(sevent_global *g);

void free_subscriber(subscriber &s)
{
	queue_destroy(s.messages);
	s.messages = nullptr;
}

} // namespace

// Passed to eventm_init as its source of default durations: 1 for digital inputs, load default and
// the network (types 1, 4 and 5), 0 for the others. The second argument, the index, plays no part.
int32_t sevent_default_trigger_duration(uint16_t trigger_type, uint16_t)
{
	return trigger_type == 1 || trigger_type == 4 || trigger_type == 5 ? 1 : 0;
}

// 0 can only mean that the system is not set up, since sevent_init raises the configured number to
// at least 1.
int32_t sevent_get_max_event()
{
	sevent_global *g = g_sevent;
	return g ? g->max_event : 0;
}

// Builds the system from the bottom up: pins, triggers, I/O points, the shared record, the
// hardware callbacks, then the event manager and its rules. The steps depend on their order, and a
// failure closes what was opened by the main engines before returning -1. A call while the system
// is already up returns 0 and ignores its arguments.
int32_t sevent_init(nvram_client *client, const char *hw_conf, sevent_default_events_callback defaults,
		    sevent_action_callback action, sevent_trigger_change_callback change)
{
	if (g_sevent)
		return 0;
	pins_init();
	if (!hw_conf || !*hw_conf) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: can't get HW config setting from NVRAM default config file!!\n");
		return -1;
	}
	// The notify callback is installed while g_sevent is still null, so a change raised before the
	// record is published is ignored by it.
	if (emtrigger_init(sevent_trigger_notify_callback) != 0) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: initialize trigger handler fail!!\n");
		return -1;
	}
	char section[32];
	// The model number picks the section of the hardware file: MODEL_TYPE 286 reads "model_286".
	snprintf(section, sizeof section, "model_%d", feature(client, "MODEL_TYPE"));
	char path[512];
	snprintf(path, sizeof path, "%s/%s", "/etc/ipcam/default_nvram", hw_conf);
	CAMD_LOG(CLOG_INFO, "SmartEvent: Model session=%s, HW config file=%s\n", section, path);
	const std::vector<emdio_catalogue_entry> catalogue = build_io_catalogue(client);
	if (emdio_init(path, section, catalogue.data(), static_cast<int32_t>(catalogue.size()), 32, 0,
		       sevent_notify_io_status) != 0) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: initialize digital IO handler fail!!\n");
		emtrigger_close();
		return -1;
	}
	emdio_set_config(client);

	sevent_global *g;
	// Waits for memory instead of failing, trying again every millisecond, so g is never null
	// below.
	while (!(g = new (std::nothrow) sevent_global))
		usleep(1000);
	g->max_event = std::max(1, feature(client, "FEATURE_MAX_SMART_EVENT"));
	// Both counts ask the I/O engine for its points, so they are valid only after emdio_init has
	// read the hardware file.
	g->digital_inputs = count_digital_inputs(client);
	g->digital_outputs = emdio_get_io_count(EMDIO_DO);
	g->client = client;
	g->defaults = defaults;
	g->action = action;
	g->change = change;
	format_key_names(g);
	// Published before the triggers are registered, so that their changes find the record. The
	// hardware callbacks still refuse, because running is 0 until they are installed.
	g_sevent = g;

	// The literal types are those of k_trigger_keywords: 5 network, 3 vr_counter, 2 virtual_in, 7
	// meta. The counters, inputs, metas and timers get a start value right after registering: 0,
	// off or an empty text.
	emtrigger_register(5, 0, 0);
	const int32_t counters = feature(client, "FEATURE_MAX_VIRTUAL_COUNTER");
	const int32_t inputs = feature(client, "FEATURE_MAX_VIRTUAL_INPUT");
	const int32_t metas = feature(client, "FEATURE_MAX_META");
	for (int32_t i = 0; i < counters; i++) {
		emtrigger_register(3, i, 0);
		emtrigger_set_value_range(3, i, 0, 65535);
		TriggerH(3, i, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
	}
	for (int32_t i = 0; i < inputs; i++) {
		emtrigger_register(2, i, 0);
		TriggerH(2, i, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0);
	}
	for (int32_t i = 0; i < metas; i++) {
		emtrigger_register(7, i, 0);
		TriggerH(7, i, TRIGGER_KIND_TEXT, 0, 0, 0, "", 0, 0, 0);
	}
	const int32_t timers = feature(client, "FEATURE_MAX_TIMER");
	for (int32_t i = 0; i < timers; i++) {
		emtrigger_register(TIMER_TRIGGER_TYPE, i, 0);
		TriggerH(TIMER_TRIGGER_TYPE, i, TRIGGER_KIND_ONOFF, 0, 0, 0, nullptr, 0, 0, 0);
	}
	if (timers > 0 && timer_init(timers) != 0)
		CAMD_LOG(CLOG_ERROR, "SmartEvent: can't start the event timers\n");

	// Replaces the configured numbers by those counted from the hardware file, so a reader of
	// these keys sees what this model really offers.
	nvramc_set_int_by_key(client, "FEATURE_MAX_DIGITAL_INPUT", g->digital_inputs);
	nvramc_set_int_by_key(client, "FEATURE_MAX_DIGITAL_OUTPUT", g->digital_outputs);
	install_io_callbacks(g, catalogue);
	// Set after the callbacks and serial links exist and before anything can call them:
	// board_read, board_write and board_set_mode return -1 while it is 0, so emdio_run and
	// apply_io_modes have to come later.
	g->running = 1;
	start_interfaces(g);
	emdio_run();
	sevent_update_network_status();
	start_ir_receiver(g);
	// Modes come first because mode 0 inverts an input's active level, which decides the state the
	// first poll reports. The wait that follows is limited to 500 rounds of 1 ms, half a second,
	// so an input that never reports cannot hold up the start.
	apply_io_modes(g);
	/* Rules on the first digital input start from its real state. */
	if (emtrigger_is_exist(EMDIO_DI, 0))
		for (int32_t i = 0; i < 500 && emtrigger_get_status(EMDIO_DI, 0) == TRIGGER_STATUS_NONE; i++)
			usleep(1000);

	if (eventm_init(3, action, sevent_default_trigger_duration) != 0) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: initialize event Manager fail!!\n");
		// Dropping running first lets the IR thread leave its loop, at the latest after one poll
		// wait. The pointer is cleared before the record is deleted, so a trigger callback that
		// still comes in before emtrigger_close finds null and returns.
		g->running = 0;
		if (g->ir_thread.joinable())
			g->ir_thread.join();
		timer_close();
		emdio_close();
		close_interfaces(g);
		if (g->gpio_monitor)
			lgpio_close();
		g_sevent = nullptr;
		delete g;
		emtrigger_close();
		return -1;
	}
	sevent_reload_holiday();
	if (defaults)
		defaults();
	sevent_load_custom_event_from_nvramd(-1);
	// The pause is lifted only after the holidays, the defaults and the stored rules are in place,
	// so no rule is judged against a half-loaded set.
	eventm_set_pause(0);
	// The first report was made before the event manager was initialised, so the link state is
	// reported again now that the rules are loaded.
	sevent_update_network_status();
	CAMD_LOG(CLOG_INFO, "SmartEvent: Smart Event initialized\n");
	return 0;
}

// Takes the system down from the top: first whatever produces or consumes changes, then the
// hardware, then the record. Does nothing when the system is not up, so a second call is harmless.
void sevent_close()
{
	sevent_global *g = g_sevent;
	if (!g)
		return;
	// Comes first because the IR thread looks at it once per wait; the join below can therefore
	// take about k_ir_wait_ms.
	g->running = 0;
	if (g->ir_thread.joinable())
		g->ir_thread.join();
	timer_close();
	eventm_close();
	// The I/O engine calls board_read and board_write, which use the serial interfaces without a
	// lock on the list, so it has to stop before close_interfaces frees them.
	emdio_close();
	close_interfaces(g);
	if (g->gpio_monitor)
		lgpio_close();
	cg5251_free();
	cm3232_free();
	adc_close();
	emtrigger_close();
	// Cleared after the engines that call back into this code are closed, and before the record's
	// contents are freed.
	g_sevent = nullptr;
	{
		std::lock_guard lk(g->subscribers_lock);
		for (auto &s : g->subscribers)
			free_subscriber(s);
		g->subscribers.clear();
	}
	delete g;
	pins_close();
}

/* ================= 3. notifications and subscribers ================= */

namespace {

/* Appends a copy of the message to every queue (a full queue loses its
 * oldest); first drops at most one subscriber whose expiry has passed. */
void broadcast(sevent_global *g, const trigger_notify_message &msg, int64_t stamp)
{
	// Expiry is judged in wall-clock seconds, while stamp is the monotonic time in microseconds
	// that travels with the message. The two must not be mixed.
	const int64_t wall = time(nullptr);
	std::lock_guard lk(g->subscribers_lock);
	for (auto it = g->subscribers.begin(); it != g->subscribers.end(); ++it)
		if (it->expiry > 0 && it->expiry < wall) {
			free_subscriber(*it);
			g->subscribers.erase(it);
			// Erasing made the iterator invalid, so the loop has to end here. Further expired
			// subscribers go one by one with the next messages.
			break;
		}
	for (auto &s : g->subscribers)
		queue_push_data(s.messages, &msg, sizeof msg, stamp, 0, 0, 1);
}

// The caller must hold subscribers_lock, and the pointer is good only as long as it does, since
// another thread may erase the entry afterwards.
subscriber *find_subscriber(sevent_global *g, int32_t id)
{
	for (auto &s : g->subscribers)
		if (s.id == id)
			return &s;
	return nullptr;
}

} // namespace

// Handles one changed trigger in a fixed order: the event manager first, then the subscribers with
// a snapshot of the trigger's state, then the change callback given to sevent_init. It runs in
// whichever thread raised the trigger.
void sevent_trigger_notify_callback(uint16_t trigger_type, uint16_t index)
{
	sevent_global *g = g_sevent;
	if (!g)
		return;
	const int64_t now = common_get_monotonic_us();
	if (trigger_type != 9)
		CAMD_LOG(CLOG_DEBUG, "SmartEvent: trigger status changed, type:%d, inx:%d\n", trigger_type, index);
	eventm_notify_trigger(trigger_type, index);
	trigger_notify_message msg{};
	msg.trigger_type = trigger_type;
	msg.index = index;
	emtrigger_get_status_info(trigger_type, index, &msg.info, 1, 0, nullptr);
	// A timer's message also carries the time it has left, in milliseconds. A negative result is
	// sent as 0.
	if (trigger_type == TIMER_TRIGGER_TYPE)
		msg.info.extra = std::max<int64_t>(0, timer_get_remaining_ms(index));
	// The IR thread sets trigger 6 back to 0 after each code. That step still reaches the event
	// manager and the change callback, but subscribers are spared it: one key press gives them one
	// message, holding the code.
	if (!(trigger_type == 6 && msg.info.value == 0))
		broadcast(g, msg, now);
	if (g->change)
		g->change(trigger_type, index);
}

// Reports an I/O value to the subscribers only; neither the event manager nor the change callback
// hears of it. Used by the I/O engine through emdio_init and by board_write for its outputs. Type
// and index are cut to 16 bits.
void sevent_notify_io_status(int32_t trigger_type, int32_t index, int32_t value)
{
	sevent_global *g = g_sevent;
	if (!g)
		return;
	trigger_notify_message msg{};
	msg.trigger_type = static_cast<uint16_t>(trigger_type);
	msg.index = static_cast<uint16_t>(index);
	msg.info.kind = TRIGGER_KIND_VALUE;
	msg.info.value = value;
	msg.info.change_time = common_get_monotonic_us();
	broadcast(g, msg, msg.info.change_time);
}

// Hands out the lowest free id. Ids are used again after an unsubscribe or an expiry, so a client
// whose subscription may have lapsed must not go on using its old id: it could reach somebody
// else's queue. Gives -1 when the system is down, all ids are taken or no queue could be made.
int32_t sevent_subscribe(int64_t expiry)
{
	sevent_global *g = g_sevent;
	if (!g)
		return -1;
	std::lock_guard lk(g->subscribers_lock);
	for (int32_t id = 0; id < SEVENT_SUBSCRIBER_IDS; id++) {
		if (find_subscriber(g, id))
			continue;
		queue *q = queue_create(SEVENT_SUBSCRIBER_QUEUE);
		if (!q)
			return -1;
		g->subscribers.push_back({.id = id, .expiry = expiry, .messages = q});
		return id;
	}
	return -1;
}

void sevent_unsubscribe(int32_t id)
{
	sevent_global *g = g_sevent;
	if (!g || id < 0)
		return;
	std::lock_guard lk(g->subscribers_lock);
	for (auto it = g->subscribers.begin(); it != g->subscribers.end(); ++it)
		if (it->id == id) {
			free_subscriber(*it);
			g->subscribers.erase(it);
			return;
		}
}

// An unknown id is ignored without notice, so a subscription that has already been dropped is not
// revived; the client has to subscribe again.
void sevent_subscribe_renew(int32_t id, int64_t expiry)
{
	sevent_global *g = g_sevent;
	if (!g)
		return;
	std::lock_guard lk(g->subscribers_lock);
	if (subscriber *s = find_subscriber(g, id))
		s->expiry = expiry;
}

// The lock is held during the pop so that neither an expiry in broadcast nor an unsubscribe can
// free the queue meanwhile. A null buffer is passed on with length 0, whatever length says.
int32_t sevent_subscriber_pop(int32_t id, void *buffer, int32_t length)
{
	sevent_global *g = g_sevent;
	if (!g)
		return -1;
	std::lock_guard lk(g->subscribers_lock);
	subscriber *s = find_subscriber(g, id);
	if (!s)
		return -1;
	return queue_pop(s->messages, buffer, buffer ? length : 0, nullptr, nullptr, nullptr, 0);
}

/* ========================== 4. network link ========================== */

int32_t sevent_is_link_up()
{
	// The socket carries no traffic; it only serves as a handle for the interface ioctl.
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	ifreq ifr{};
	snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
	int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	close(fd);
	// 0 means up. The interface must be switched on (IFF_UP) and running (IFF_RUNNING), so an
	// enabled port without a link counts as down, as does a failed ioctl.
	return r == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING) ? 0 : -1;
}

/* ---- the IR remote receiver ---- */

int32_t sevent_parse_ir_text(const char *data, int32_t length, int32_t *code)
{
	// Anything under five bytes is not taken for a code, which also rejects an empty read or a
	// bare line end. The shortest hexadecimal example is "0x1F" with a newline: five bytes, giving
	// 31.
	if (!data || !code || length < 5)
		return -1;
	char text[64];
	// Longer input is cut to 63 bytes to leave room for the terminator.
	size_t n = std::min<size_t>(static_cast<size_t>(length), sizeof text - 1);
	memcpy(text, data, n);
	text[n] = 0;
	for (int strip = 0; strip < 2 && n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'); strip++)
		text[--n] = 0;
	/* Base by prefix (0x, 0, decimal); codes are 32-bit: the low 32 bits of
	 * the number (which stops at the 64-bit limit) are kept. */
	*code = static_cast<int32_t>(static_cast<uint32_t>(strtoul(text, nullptr, 0)));
	return 0;
}

namespace {

constexpr const char *k_ir_device = "/dev/amba_ir";
// Also bounds how long sevent_close waits for the thread, which checks running between two waits.
constexpr int k_ir_wait_ms = 1000;
constexpr size_t k_ir_read_max = 63;

/* "sevent_amba_ir": every code read from the receiver is reported as the
 * value of trigger (6, 0), forced, and taken back to 0 right after. */
void ir_receive_thread(sevent_global *g)
{
	pthread_setname_np(pthread_self(), "sevent_amba_ir");
	const int fd = dev_open(k_ir_device, O_RDWR);
	if (fd < 0) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: Can't open Amba IR dev file(%s)\n", k_ir_device);
		// Without the device the thread simply ends. It stays joinable, so the close path still
		// joins it.
		return;
	}
	TriggerH(k_ir_trigger_type, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
	while (g->running) {
		pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
		const int ready = dev_poll(&p, 1, k_ir_wait_ms);
		// An error or a hang-up without data ends the thread for good, since polling again would
		// return at once and spin. A timeout only leads to another look at running.
		if (ready < 0 || (ready > 0 && !(p.revents & POLLIN)))
			break;
		if (ready == 0)
			continue;
		char data[k_ir_read_max + 1] = {};
		const ssize_t n = dev_read(fd, data, k_ir_read_max);
		int32_t code;
		if (n < 0 || sevent_parse_ir_text(data, static_cast<int32_t>(n), &code) != 0)
			continue;
		// Cuts the line end for the log line below; the code has already been parsed.
		data[strcspn(data, "\r\n")] = 0;
		CAMD_LOG(CLOG_INFO, "SmartEvent: Received IR data, UID:%s / 0x%08X\n", data, static_cast<uint32_t>(code));
		// The last argument forces the report. The code stands for 10 ms and is then taken back to
		// 0, so pressing the same key twice gives two separate changes.
		TriggerH(k_ir_trigger_type, 0, TRIGGER_KIND_VALUE, 0, code, 0, nullptr, 0, 0, 1);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		TriggerH(k_ir_trigger_type, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
	}
	dev_close(fd);
}

// Starts the thread only on models whose hardware file gives trigger (6, 0) an IR receiver.
// Otherwise, or when the thread cannot be created, ir_thread stays empty and the system runs
// without it, which is why the close paths ask joinable() first.
void start_ir_receiver(sevent_global *g)
{
	if (!emtrigger_is_exist(k_ir_trigger_type, 0) || emtrigger_get_hw_type(k_ir_trigger_type, 0) != IO_TYPE_IR)
		return;
	try {
		g->ir_thread = std::thread(ir_receive_thread, g);
	} catch (const std::system_error &) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: can't start the IR receiver thread\n");
	}
}

} // namespace

int32_t sevent_update_network_status()
{
	if (!g_sevent)
		return 0;
	// sevent_is_link_up gives 0 for up, hence the comparison. A state that could not be read is
	// reported as down.
	TriggerH(5, 0, TRIGGER_KIND_ONOFF, sevent_is_link_up() == 0 ? 1 : 0, 0, 0, nullptr, 0, 0, 0);
	return 0;
}

/* ================ 5. user events (parse, format, load, save) ================ */

namespace {

/* Longest field of an item. Wide enough for a 63-character reference text
 * in its URL-encoded form, so a written-back text loads back whole. */
constexpr size_t k_field_max = 63 * 3 + 2;
// Fields beyond this number are ignored by split, which bounds the work a damaged item can cause.
constexpr int32_t k_max_fields = 13;
// parse_actions may fill as many slots as this, so event_condition::actions must have at least 13
// entries.
constexpr int32_t k_max_actions = 13;

// Never fails: text without a leading number gives 0, trailing characters are ignored ("12abc" is
// 12), and numbers outside 32 bits stop at the nearest limit. Callers check the range they need
// themselves.
int32_t to_int(const std::string &text)
{
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(text.c_str(), &end, 10);
	if (end == text.c_str())
		return 0;
	return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// Always returns at least one part, even for an empty text, so callers may use part 0 unchecked.
// Empty parts are kept: "a,b," gives "a", "b" and "". When max_parts is reached the rest of the
// text is dropped, so "1,0,5" with two parts gives "1" and "0". Parts longer than part_max are
// cut.
std::vector<std::string> split(const std::string &text, char sep, size_t max_parts, size_t part_max)
{
	std::vector<std::string> parts;
	size_t pos = 0;
	while (parts.size() < max_parts) {
		size_t next = text.find(sep, pos);
		std::string part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
		if (part.size() > part_max)
			part.resize(part_max);
		parts.push_back(std::move(part));
		if (next == std::string::npos)
			break;
		pos = next + 1;
	}
	return parts;
}

/* The value without blanks and tabs, none when the key is absent. */
bool read_stripped(const sevent_key_reader &read, const char *key, std::string *out)
{
	const char *v = read(key);
	if (!v)
		return false;
	// Reached only when the key exists; for an absent key out keeps its old content, so callers
	// must look at the result. Blanks go everywhere, not only at the ends: "1, 0" becomes "1,0". A
	// blank inside a reference text survives only in its URL-encoded form.
	out->clear();
	for (const char *p = v; *p; p++)
		if (*p != ' ' && *p != '\t')
			out->push_back(*p);
	return true;
}

// The target must have room for EVENT_NAME_MAX + 1 bytes. Longer names are cut and a null gives an
// empty name.
void copy_name(char *to, const char *from)
{
	snprintf(to, EVENT_NAME_MAX + 1, "%s", from ? from : "");
}

// True only when a test was really cleared. An empty slot gives false, so
// sevent_format_custom_event has to check for that case on its own. Valid are types from 1 to
// TRIGGER_TYPE_MAX, comparators 0 to 9 and reference kinds 1 to 3.
bool clear_if_invalid_test(event_trigger_condition &t)
{
	if (t.trigger_type == TRIGGER_TYPE_NONE)
		return false;
	if (t.trigger_type == 0 || t.trigger_type > TRIGGER_TYPE_MAX || t.comparator < 0 || t.comparator > 9 ||
	    t.reference.kind < 1 || t.reference.kind > 3) {
		memset(&t, 0, sizeof t);
		t.trigger_type = t.index = TRIGGER_TYPE_NONE;
		t.comparator = t.duration = EVENT_VALUE_UNSET;
		return true;
	}
	return false;
}

// Marks a slot as unused. The operation -1 is what sevent_get_io_op_type gives for an unknown
// keyword.
void clear_action(event_action &a)
{
	memset(&a, 0, sizeof a);
	a.action_type = a.index = a.duration = a.value = a.flash_on = a.flash_off = EVENT_VALUE_UNSET;
	a.io_op_type = -1;
}

// The same limits parse_schedule enforces, so a row written under this test loads back without a
// correction. Times are seconds of the day, and 86400 is allowed so that a row can reach to
// midnight.
bool row_storable(const event_schedule_row &r)
{
	return r.weekday >= -1 && r.weekday <= 7 && r.start >= 0 && r.start <= 86400 && r.end >= 0 && r.end <= 86400;
}

/* Forces the output operation an action type allows; true when changed. */
bool force_io_op(event_action &a)
{
	const int32_t op = a.io_op_type;
	const int32_t value = a.value;
	switch (a.action_type) {
	// A virtual counter can only be set or added to. Another operation becomes "set to 0", and the
	// value is dropped because it was meant for something else.
	case 10:
		if (op != 3 && op != 4) {
			a.io_op_type = 3;
			a.value = 0;
		}
		break;
	// Type 8, 9 and 12 actions always use set_val, and their value is left as configured.
	case 8:
	case 9:
	case 12: a.io_op_type = 3; break;
	// LEDs and digital outputs accept inactive, active and flash; anything else switches them on.
	case 5:
	case 6:
	case 7:
	case 19:
		if (op < 0 || op > 2)
			a.io_op_type = 1;
		break;
	case 11:
		if (op != 0 && op != 1)
			a.io_op_type = 1;
		break;
	// Uploads, mails, posts, pushes and recordings have nothing to choose, so their operation is
	// always stored as active.
	case 1:
	case 2:
	case 3:
	case 4:
	case 13:
	case 14: a.io_op_type = 1; break;
	default: break;
	}
	// Compares with the values on entry, so an action that was already right does not cause its
	// event to be written back. For example "do" with set_val turns into active and gives true;
	// "do" with flash gives false.
	return a.io_op_type != op || a.value != value;
}

/* Items that cannot be used are dropped and the rest move up, the way the
 * write-back stores them, so a written-back event loads to the same slots. */
bool parse_triggers(const std::string &text, event_condition &c)
{
	bool corrected = false;
	// items counts what was looked at, slot what was kept. A dropped item thus uses up one of the
	// EVENT_TRIGGER_SLOTS looks but no slot.
	int32_t items = 0, slot = 0;
	for (const std::string &item : split(text, ',', SIZE_MAX, SIZE_MAX)) {
		if (item.empty())
			continue;
		if (items++ >= EVENT_TRIGGER_SLOTS)
			break;
		event_trigger_condition &t = c.triggers[slot];
		// An item reads keyword/index/duration/comparator/kind/reference, for example
		// "digital_in/0/0/0/1/1". Missing fields at the end keep the defaults the event was
		// initialised with.
		std::vector<std::string> f = split(item, '/', k_max_fields, k_field_max);
		const int32_t type = sevent_get_trigger_type(f[0].c_str());
		if (type < 0) {
			corrected = true;
			continue;
		}
		t.trigger_type = static_cast<uint16_t>(type);
		if (f.size() > 1)
			t.index = static_cast<uint16_t>(to_int(f[1]));
		if (f.size() > 2)
			t.duration = to_int(f[2]);
		if (f.size() > 3)
			t.comparator = to_int(f[3]);
		if (f.size() > 4)
			t.reference.kind = to_int(f[4]);
		// Raised without setting corrected, so a negative duration alone does not lead to a
		// write-back.
		if (t.duration < 0)
			t.duration = 0;
		// IR and timer tests need at least 1 ms. sevent_format_custom_event stores that 1 as 0
		// again, so the stored text stays the same over load and save.
		if ((type == 6 || type == 8) && t.duration == 0)
			t.duration = 1;
		// The kind decides which member the reference goes to, so this must follow the reading of
		// field 4.
		if (f.size() > 5) {
			if (t.reference.kind == TRIGGER_KIND_ONOFF)
				t.reference.status = to_int(f[5]);
			else if (t.reference.kind == TRIGGER_KIND_VALUE)
				t.reference.value = to_int(f[5]);
			else if (t.reference.kind == TRIGGER_KIND_TEXT) {
				std::string decoded = f[5];
				common_url_decode(decoded.data());
				snprintf(t.reference.text, sizeof t.reference.text, "%s", decoded.c_str());
			}
		}
		// The slot was filled before the test, but a failed test clears it again, so the next item
		// starts from an unused slot.
		if (clear_if_invalid_test(t))
			corrected = true;
		else
			slot++;
	}
	return corrected;
}

// The first part is the holiday flag, the rest are rows of weekday/start/end in seconds.
// "1,1/28800/61200," sets the flag and one row for weekday 1 from 08:00 to 17:00. Unlike a bad
// trigger, a bad row keeps its place and only the faulty field is replaced.
bool parse_schedule(const std::string &text, event_condition &c)
{
	bool corrected = false;
	std::vector<std::string> parts = split(text, ',', SIZE_MAX, SIZE_MAX);
	c.holiday = to_int(parts[0]) != 0;
	int32_t row = 0;
	for (size_t k = 1; k < parts.size() && row < EVENT_SCHEDULE_ROWS; k++) {
		if (parts[k].empty())
			continue;
		event_schedule_row &r = c.schedule[row++];
		std::vector<std::string> f = split(parts[k], '/', k_max_fields, k_field_max);
		r.weekday = to_int(f[0]);
		if (f.size() > 1)
			r.start = to_int(f[1]);
		if (f.size() > 2)
			r.end = to_int(f[2]);
		// -1 is also what the writer stores for a row it cannot express. 7, the upper limit,
		// stands for every day.
		if (r.weekday < -1 || r.weekday > 7) {
			r.weekday = -1;
			corrected = true;
		}
		if (r.start < 0 || r.start > 86400) {
			r.start = 0;
			corrected = true;
		}
		if (r.end < 0 || r.end > 86400) {
			r.end = 0;
			corrected = true;
		}
	}
	return corrected;
}

// An item reads keyword/index/duration/operation/value/flash on/flash off, for example
// "do/0/0/flash/0/1/1". At most k_max_actions items are looked at, and those that fail are dropped
// so the rest move up.
bool parse_actions(const std::string &text, event_condition &c)
{
	bool corrected = false;
	int32_t items = 0, slot = 0;
	for (const std::string &item : split(text, ',', SIZE_MAX, SIZE_MAX)) {
		if (item.empty())
			continue;
		if (items++ >= k_max_actions)
			break;
		event_action &a = c.actions[slot];
		std::vector<std::string> f = split(item, '/', k_max_fields, k_field_max);
		a.action_type = sevent_get_action_type(f[0].c_str());
		// Entry k - 1 receives field k. The third entry is null because field 3 is a keyword and
		// goes through sevent_get_io_op_type instead.
		int32_t *fields[] = {&a.index, &a.duration, nullptr, &a.value, &a.flash_on, &a.flash_off};
		for (size_t k = 1; k < f.size() && k <= 6; k++) {
			if (k == 3)
				a.io_op_type = sevent_get_io_op_type(f[k].c_str());
			else
				*fields[k - 1] = to_int(f[k]);
		}
		// The fields have already been written into the slot, so it must be cleared before the
		// next item reuses it, or that item's missing fields would take over leftovers.
		if (a.action_type < 1 || a.action_type > 19 || a.index < 0) {
			clear_action(a);
			corrected = true;
			continue;
		}
		corrected |= force_io_op(a);
		slot++;
	}
	return corrected;
}

} // namespace

// Builds one event from its stored keys and returns 1 when something had to be corrected. Two
// results differ on purpose: out is for the event manager and includes the hold-time margin,
// configured is what belongs in nvram. Absent keys leave the defaults in place.
int32_t sevent_parse_custom_event(int32_t index, const sevent_key_reader &read, event_setting *out,
				  event_setting *configured)
{
	eventm_init_event_setting(out);
	out->event_type = EVENT_TYPE_USER;
	out->index = static_cast<int16_t>(index);
	bool corrected = false;
	char key[SEVENT_KEY_NAME_MAX];
	std::string v;

	snprintf(key, sizeof key, "event.name%04d", index);
	copy_name(out->name, read(key));
	snprintf(key, sizeof key, "event.event%04d", index);
	if (read_stripped(read, key, &v)) {
		// Holds the enable flag and, if present, the always-evaluated flag.
		std::vector<std::string> f = split(v, ',', 2, SIZE_MAX);
		out->enable = to_int(f[0]) != 0;
		if (f.size() > 1)
			out->always_evaluated = to_int(f[1]) != 0;
	}
	for (int32_t ci = 0; ci < EVENT_CONDITIONS; ci++) {
		event_condition &c = out->conditions[ci];
		snprintf(key, sizeof key, "event.c_name%04d%04d", index, ci);
		copy_name(c.name, read(key));
		// The default for a condition without a time key or with fewer than five fields there.
		c.repeat = 1;
		snprintf(key, sizeof key, "event.c_time%04d%04d", index, ci);
		if (read_stripped(read, key, &v)) {
			// The limit of five parts has to match the array below, because the loop writes one
			// element per part.
			std::vector<std::string> f = split(v, ',', 5, SIZE_MAX);
			int32_t *fields[] = {&c.enable, &c.hold_time, &c.delay_after_fired, &c.recheck_interval,
					     &c.repeat};
			for (size_t k = 0; k < f.size(); k++)
				*fields[k] = to_int(f[k]);
		}
		c.enable = c.enable != 0;
		c.repeat = c.repeat > 0;
		for (int32_t *field : {&c.hold_time, &c.delay_after_fired, &c.recheck_interval})
			if (*field < 0) {
				*field = 0;
				corrected = true;
			}
		/* Leaves room for the scheduling margin. */
		if (c.hold_time > INT32_MAX - 500) {
			// Keeps the 500 added below from overflowing: the largest hold time ends at exactly
			// INT32_MAX.
			c.hold_time = INT32_MAX - 500;
			corrected = true;
		}
		snprintf(key, sizeof key, "event.c_trigger%04d%04d", index, ci);
		if (read_stripped(read, key, &v))
			corrected |= parse_triggers(v, c);
		snprintf(key, sizeof key, "event.c_schedule%04d%04d", index, ci);
		if (read_stripped(read, key, &v))
			corrected |= parse_schedule(v, c);
		snprintf(key, sizeof key, "event.c_action%04d%04d", index, ci);
		if (read_stripped(read, key, &v))
			corrected |= parse_actions(v, c);
	}
	// Copied before the margin is added. A stored hold time of 1000 gives 1000 here and 1500 in
	// out; writing out back instead would lengthen it by 500 at each correction. A hold time of 0
	// gets no margin.
	if (configured)
		*configured = *out;
	for (auto &c : out->conditions)
		if (c.hold_time > 0)
			c.hold_time += 500;
	return corrected ? 1 : 0;
}

// Writes the event under the keys that sevent_parse_custom_event reads. It also tidies the setting
// it is given: unusable tests and actions are cleared and schedule rows that cannot be stored are
// replaced, so callers must expect changes. hold_time is written as it stands, so the setting must
// not contain the loader's margin of 500.
void sevent_format_custom_event(event_setting *s, const sevent_key_writer &write)
{
	const int32_t e = s->index;
	char key[SEVENT_KEY_NAME_MAX];
	std::string text;
	char item[512];

	snprintf(key, sizeof key, "event.name%04d", e);
	write(key, s->name);
	snprintf(key, sizeof key, "event.event%04d", e);
	/* The always-evaluated flag is kept when set, so a write-back loses nothing. */
	if (s->always_evaluated)
		snprintf(item, sizeof item, "%d,1", s->enable != 0);
	else
		snprintf(item, sizeof item, "%d", s->enable != 0);
	write(key, item);
	for (int32_t ci = 0; ci < EVENT_CONDITIONS; ci++) {
		event_condition &c = s->conditions[ci];
		snprintf(key, sizeof key, "event.c_name%04d%04d", e, ci);
		write(key, c.name);
		snprintf(key, sizeof key, "event.c_time%04d%04d", e, ci);
		snprintf(item, sizeof item, "%d,%d,%d,%d,%d", c.enable != 0, std::max(0, c.hold_time),
			 std::max(0, c.delay_after_fired), std::max(0, c.recheck_interval), c.repeat != 0);
		write(key, item);

		text.clear();
		for (auto &t : c.triggers) {
			// Unused and invalid tests are left out, so the stored list has no gaps and later
			// tests move up on the next load.
			if (t.trigger_type == TRIGGER_TYPE_NONE || clear_if_invalid_test(t))
				continue;
			/* The 1 ms the loader gives IR and timer tests is stored as 0. */
			int32_t duration = t.duration;
			if ((t.trigger_type == 6 || t.trigger_type == 8) && duration <= 1)
				duration = 0;
			const char *kw = sevent_get_trigger_type_keyword(t.trigger_type);
			if (t.reference.kind == TRIGGER_KIND_TEXT) {
				// The text is URL-encoded because a comma or slash in it would otherwise split the
				// item on loading. The buffer allows three characters for each of 64 bytes.
				char encoded[64 * 3 + 1] = {};
				common_url_encode(t.reference.text, encoded, sizeof encoded - 1);
				snprintf(item, sizeof item, "%s/%d/%d/%d/%d/%s,", kw, t.index, duration, t.comparator,
					 t.reference.kind, encoded);
			} else {
				snprintf(item, sizeof item, "%s/%d/%d/%d/%d/%d,", kw, t.index, duration, t.comparator,
					 t.reference.kind,
					 t.reference.kind == TRIGGER_KIND_ONOFF ? t.reference.status : t.reference.value);
			}
			text += item;
		}
		snprintf(key, sizeof key, "event.c_trigger%04d%04d", e, ci);
		write(key, text.c_str());

		// The holiday flag must come first, as parse_schedule always reads part 0 as the flag. All
		// rows follow, unused ones too, which keeps their positions. The comma after the last row
		// yields an empty part that the parser skips.
		snprintf(item, sizeof item, "%d,", c.holiday);
		text = item;
		for (auto &r : c.schedule) {
			/* The every-day row an event without schedule starts with is
			 * stored as every day, all day; the form the loader gives it
			 * (start -1) could not be stored. */
			if (r.weekday == 7 && r.start == -1 && r.end == 86399)
				r = {7, 0, 86400};
			else if (!row_storable(r))
				r = {-1, 0, 0};
			snprintf(item, sizeof item, "%d/%d/%d,", r.weekday, r.start, r.end);
			text += item;
		}
		snprintf(key, sizeof key, "event.c_schedule%04d%04d", e, ci);
		write(key, text.c_str());

		text.clear();
		for (auto &a : c.actions) {
			// The same check as in parse_actions, so what is written here is not dropped on
			// loading.
			if (a.action_type < 1 || a.action_type > 19 || a.index < 0) {
				clear_action(a);
				continue;
			}
			snprintf(item, sizeof item, "%s/%d/%d/%s/%d/%d/%d,", sevent_get_action_type_keyword(a.action_type),
				 a.index, a.duration, sevent_get_io_op_type_keyword(a.io_op_type), a.value, a.flash_on,
				 a.flash_off);
			text += item;
		}
		snprintf(key, sizeof key, "event.c_action%04d%04d", e, ci);
		write(key, text.c_str());
	}
}

// Takes only user events with an index below max_event. It sets the keys but does not commit them;
// the caller decides when, so that several events can share one nvramc_commit.
int32_t sevent_save_custom_event_to_nvramd(event_setting *setting)
{
	sevent_global *g = g_sevent;
	if (!g || !setting || setting->event_type != EVENT_TYPE_USER || setting->index < 0 ||
	    setting->index >= g->max_event)
		return -1;
	CAMD_LOG(CLOG_DEBUG, "sevent_save_custom_event_to_nvramd, start g_sevent_global:%p event_setting:%p ===>\n",
		 static_cast<void *>(g), static_cast<void *>(setting));
	sevent_format_custom_event(setting, [g](const char *key, const char *value) {
		// The length includes the terminating zero.
		nvramc_set_data_by_key(g->client, key, value, static_cast<int32_t>(strlen(value) + 1), nullptr);
	});
	CAMD_LOG(CLOG_DEBUG, "sevent_save_custom_event_to_nvramd, end ===>\n");
	return 0;
}

// Loads one event, or all of them when index is negative. The rules are read from a temporary copy
// of the stored file, so write-backs made on the way do not disturb the reading. That copy must be
// removed on each path once it exists.
void sevent_load_custom_event_from_nvramd(int32_t index)
{
	sevent_global *g = g_sevent;
	if (!g || g->max_event < 1)
		return;
	const int64_t started = common_get_monotonic_us();
	char path[256] = {};
	if (nvramc_copy_file(g->client, 8, path, sizeof path) != 0 || !path[0]) {
		CAMD_LOG(CLOG_ERROR, "SmartEvent: can't get nvram.event for loading event setting!!\n");
		return;
	}
	ini_parser *ini = inip_init(path);
	if (!ini) {
		unlink(path);
		CAMD_LOG(CLOG_ERROR, "SmartEvent: can't create INI handler for loading event setting!!\n");
		return;
	}
	const sevent_key_reader read = [ini](const char *key) { return inip_get_value(ini, "", key, nullptr); };
	std::vector<event_setting> batch;
	// Events are handed over in groups of ten to keep the memory small: 25 events go as 10, 10 and
	// 5. The reserve also means that emplace_back never has to move the settings.
	batch.reserve(10);
	int32_t loaded = 0;
	bool written = false;
	auto configured = std::make_unique<event_setting>();
	for (int32_t e = 0; e < g->max_event; e++) {
		if (index >= 0 && e != index)
			continue;
		batch.emplace_back();
		if (sevent_parse_custom_event(e, read, &batch.back(), configured.get())) {
			// Stores the corrected form without the margin, so the same fault is not corrected
			// again at the next start.
			sevent_save_custom_event_to_nvramd(configured.get());
			written = true;
		}
		loaded++;
		if (batch.size() == 10) {
			eventm_set_event_settings(batch.data(), static_cast<int32_t>(batch.size()));
			batch.clear();
		}
	}
	if (!batch.empty())
		eventm_set_event_settings(batch.data(), static_cast<int32_t>(batch.size()));
	// One commit covers all corrected events, and none is made when the configuration was fine.
	if (written)
		nvramc_commit(g->client);
	inip_free(ini);
	unlink(path);
	CAMD_LOG(CLOG_INFO, "SmartEvent: Loading %d event setting, use time=%lld ms\n", loaded,
		 static_cast<long long>((common_get_monotonic_us() - started) / 1000));
}

/* ============================ 6. holidays ============================ */

void sevent_reload_holiday()
{
	sevent_global *g = g_sevent;
	if (!g)
		return;
	event_holiday holidays[EVENT_HOLIDAYS];
	char key[64];
	for (int32_t h = 0; h < EVENT_HOLIDAYS; h++) {
		event_holiday &d = holidays[h];
		// Zeroed so that a key that cannot be read leaves a defined entry.
		memset(&d, 0, sizeof d);
		snprintf(key, sizeof key, "time.holiday%d", h);
		d.enable = nvramc_get_int_by_key(g->client, key);
		snprintf(key, sizeof key, "time.holiday_name%d", h);
		nvramc_get_data_by_key(g->client, key, d.name, sizeof d.name, nullptr, nullptr);
		// Makes sure the name ends even if the stored one fills the buffer.
		d.name[EVENT_NAME_MAX] = '\0';
		char text[32];
		snprintf(key, sizeof key, "time.holiday_start%d", h);
		// Emptied before the read, so a key that fails gives a failed scan and not whatever the
		// buffer held.
		text[0] = '\0';
		nvramc_get_data_by_key(g->client, key, text, sizeof text, nullptr, nullptr);
		// The text is month, day, hour and minute with two digits each: "12241800" is 24 December,
		// 18:00. With fewer than four numbers the month becomes 0, which no real date has. The end
		// is treated alike.
		if (sscanf(text, "%02d%02d%02d%02d", &d.start_month, &d.start_day, &d.start_hour, &d.start_minute) != 4)
			d.start_month = 0;
		snprintf(key, sizeof key, "time.holiday_end%d", h);
		text[0] = '\0';
		nvramc_get_data_by_key(g->client, key, text, sizeof text, nullptr, nullptr);
		if (sscanf(text, "%02d%02d%02d%02d", &d.end_month, &d.end_day, &d.end_hour, &d.end_minute) != 4)
			d.end_month = 0;
	}
	eventm_set_holidays(holidays, EVENT_HOLIDAYS, nvramc_get_int_by_key(g->client, "time.holiday"));
}

// Writes at most EVENT_HOLIDAYS entries in the format sevent_reload_holiday reads. It neither
// commits nor passes them to the event manager, and it leaves the overall switch "time.holiday"
// alone; those steps are the caller's.
int32_t sevent_save_holidays(const event_holiday *holidays, int32_t count)
{
	sevent_global *g = g_sevent;
	if (!g || !holidays)
		return -1;
	char key[64];
	char text[64];
	for (int32_t h = 0; h < std::min(count, EVENT_HOLIDAYS); h++) {
		const event_holiday &d = holidays[h];
		snprintf(key, sizeof key, "time.holiday%d", h);
		nvramc_set_int_by_key(g->client, key, d.enable);
		snprintf(key, sizeof key, "time.holiday_name%d", h);
		// strnlen stops at EVENT_NAME_MAX, so a name without a terminator is not read beyond that.
		nvramc_set_data_by_key(g->client, key, d.name, static_cast<int32_t>(strnlen(d.name, EVENT_NAME_MAX) + 1),
				       nullptr);
		snprintf(key, sizeof key, "time.holiday_start%d", h);
		// The zero padding is needed because the reader splits by width: 1 January 08:00 must be
		// "01010800".
		snprintf(text, sizeof text, "%02d%02d%02d%02d", d.start_month, d.start_day, d.start_hour, d.start_minute);
		nvramc_set_data_by_key(g->client, key, text, static_cast<int32_t>(strlen(text) + 1), nullptr);
		snprintf(key, sizeof key, "time.holiday_end%d", h);
		snprintf(text, sizeof text, "%02d%02d%02d%02d", d.end_month, d.end_day, d.end_hour, d.end_minute);
		nvramc_set_data_by_key(g->client, key, text, static_cast<int32_t>(strlen(text) + 1), nullptr);
	}
	return 0;
}

// Points into the shared record, so the names are valid only until sevent_close.
// sevent_get_event_key_name_count gives their number; both report nothing while the system is
// down.
const char (*sevent_get_event_key_names())[SEVENT_KEY_NAME_MAX]
{
	sevent_global *g = g_sevent;
	return g ? g->key_names.get() : nullptr;
}

int32_t sevent_get_event_key_name_count()
{
	sevent_global *g = g_sevent;
	return g ? g->key_name_count : 0;
}

/* ============ 7. I/O catalogue, hardware callbacks and input modes ============ */

namespace {

// Modes 1 to 6 must keep the same numbers as the WM_ names, since a mode set here with MODE_PWM is
// tested as WM_PWM in the board callbacks.
enum { MODE_DIGITAL = 1, MODE_COUNTER = 2, MODE_FREQUENCY = 3, MODE_PWM = 4, MODE_IR = 5, MODE_LEVEL = 6, MODE_SERIAL = 7 };



enum catalogue_presence { ALWAYS, WITH_AF_BUTTON, WITH_ZOOM_MODULE };

// One named point the hardware file may provide. A row that a model does not have is harmless:
// install_io_callbacks skips points the engine does not know.
struct catalogue_row {
	const char *name;
	int32_t direction;
	uint16_t trigger_type;
	uint16_t index;
	int32_t working_mode;
	catalogue_presence presence;
};

constexpr catalogue_row k_io_catalogue[] = {
	{.name = "load_default_detect", .direction = EMDIO_INPUT, .trigger_type = EMDIO_LOAD_DEFAULT, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "light_sensor_detect", .direction = EMDIO_INPUT, .trigger_type = EMDIO_LIGHT_SENSOR, .index = 0,
	 .working_mode = MODE_LEVEL, .presence = ALWAYS},
	{.name = "auto_focus_detect", .direction = EMDIO_INPUT, .trigger_type = EMDIO_AF_BUTTON, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = WITH_AF_BUTTON},
	{.name = "power_led", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_POWER_LED, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_cut_filter_out", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_CUT, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "zoom_ic_vd", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_ZOOM_IC_VD, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "zoom_ic_reset", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_ZOOM_IC_RESET, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_led_1", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_LED, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_led_2", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_LED, .index = 1,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "white_led", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_WHITE_LED, .index = 1,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "rs485", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_RS485, .index = 0,
	 .working_mode = MODE_SERIAL, .presence = ALWAYS},
	{.name = "rs485_control_out", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_RS485_CONTROL, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_led_far", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_LED_FAR, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_led_near", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_LED_NEAR, .index = 1,
	 .working_mode = MODE_DIGITAL, .presence = ALWAYS},
	{.name = "ir_curve", .direction = EMDIO_OUTPUT, .trigger_type = EMDIO_IR_CUT, .index = 0,
	 .working_mode = MODE_DIGITAL, .presence = WITH_ZOOM_MODULE},
	/* Makes trigger (6, 0) a point of hardware type 3, which is what starts
	 * the IR receiver; not polled (the receiver thread reports it). */
	{.name = "ir_receiver", .direction = EMDIO_INPUT, .trigger_type = k_ir_trigger_type, .index = 0,
	 .working_mode = MODE_IR, .presence = ALWAYS},
};

/* Digital inputs and outputs numbered from 1 in the configuration keys. */
constexpr int32_t k_catalogue_digital_io = 8;

/* Models whose digital inputs are not offered to the user. */
constexpr int32_t k_models_without_digital_inputs[] = {286, 287, 289, 290, 291};

/* ---- hardware callbacks of types 1, 2 and 18 ---- */

int32_t gpio_read(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	int32_t level;
	// Pins of this type are bits of one status word, so only 0 to 30 are accepted. Other pins are
	// asked for their level directly.
	if (param->hw_type == IO_TYPE_K4V)
		level = param->pin1 >= 0 && param->pin1 < 31 ? (emdio_ptz_extio_input_status() >> param->pin1) & 1 : -1;
	else
		level = pins_gpio_get(param->pin1);
	if (level < 0)
		return -1;
	param->reading.kind = TRIGGER_KIND_ONOFF;
	// The status is relative to the active level: for a point with active 0, a low pin reads as 1.
	param->reading.status = level == param->active ? 1 : 0;
	if (param->reading.status == 1 && param->trigger_type == EMDIO_LOAD_DEFAULT) {
		const int64_t now = common_get_monotonic_sec();
		// The exchange lets one line through per second, however often the held button is polled
		// and by whichever callback.
		if (g->load_default_logged.exchange(now) != now)
			CAMD_LOG(CLOG_WARN, "SmartEvent: load default button is pressed\n");
	}
	return 0;
}

int32_t gpio_write(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	if (param->hw_type == IO_TYPE_K4V) {
		printf("[%s %s %d] extio enrty set gpio status\n", __FILE_NAME__, __func__, __LINE__);
		return 0;
	}
	/* A value-only change leaves the pin as it is. */
	if (param->reading.status == EMDIO_NO_CHANGE)
		return 0;
	// The inverse of gpio_read: with active 0, switching on writes 0 and switching off writes 1.
	const int32_t level = param->reading.status != 0 ? param->active : !param->active;
	return pins_gpio_set(param->pin1, level);
}

int32_t pwm_write(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	// A negative value means that no duty was given, so the write fails instead of reaching the
	// pin.
	if (!g || !g->running || param->reading.value < 0)
		return -1;
	CAMD_LOG(CLOG_DEBUG, "set pwm%d duty:%d\n", param->pin1, param->reading.value);
	return pins_pwm_set_duty(param->pin1, param->reading.value, 0);
}

/* ---- the I/O board on a serial line (hardware types 4..8) ---- */

enum { WM_DIGITAL = 1, WM_COUNTER = 2, WM_FREQUENCY = 3, WM_PWM = 4, WM_IR = 5, WM_LEVEL = 6 };

/* The working mode each hardware type takes for a requested one: most
 * serve one mode only, the board's PWM-capable outputs and counting inputs
 * choose among theirs. */
enum mode_rule { FIXED, REQUESTED, UNCHANGED, REFUSED, OUTPUT_OR_PWM, COUNTING };

struct board_mode_row {
	int32_t hw_type;
	mode_rule rule;
	int32_t mode; /* FIXED only */
};

// sevent_board_working_mode looks a point's type up here. Types without a row take the requested
// mode unchanged.
constexpr board_mode_row k_board_modes[] = {
	{.hw_type = 0, .rule = REQUESTED, .mode = 0},
	{.hw_type = IO_TYPE_GPIO, .rule = FIXED, .mode = WM_DIGITAL},
	{.hw_type = IO_TYPE_UR731T_GPIO, .rule = FIXED, .mode = WM_DIGITAL},
	{.hw_type = IO_TYPE_K4V, .rule = FIXED, .mode = WM_DIGITAL},
	{.hw_type = IO_TYPE_PWM, .rule = FIXED, .mode = WM_PWM},
	{.hw_type = IO_TYPE_UR731T_PWM, .rule = FIXED, .mode = WM_PWM},
	{.hw_type = IO_TYPE_M342_LED, .rule = FIXED, .mode = WM_PWM},
	{.hw_type = IO_TYPE_IR, .rule = FIXED, .mode = WM_IR},
	{.hw_type = IO_TYPE_UR731T_IR, .rule = FIXED, .mode = WM_IR},
	{.hw_type = IO_TYPE_DRV8837C, .rule = FIXED, .mode = WM_DIGITAL},
	{.hw_type = IO_TYPE_GMT2015, .rule = FIXED, .mode = WM_DIGITAL},
	{.hw_type = IO_TYPE_LIGHT_SENSOR_CG5251, .rule = FIXED, .mode = WM_LEVEL},
	{.hw_type = IO_TYPE_ADC, .rule = FIXED, .mode = WM_LEVEL},
	{.hw_type = IO_TYPE_LIGHT_SENSOR_CM3232, .rule = FIXED, .mode = WM_LEVEL},
	{.hw_type = IO_TYPE_LUX_AMBA, .rule = FIXED, .mode = WM_LEVEL},
	{.hw_type = IO_TYPE_M342_IRCF, .rule = REFUSED, .mode = 0},
	{.hw_type = IO_TYPE_UART, .rule = UNCHANGED, .mode = 0},
	{.hw_type = IO_TYPE_UR731T_DOPWM, .rule = OUTPUT_OR_PWM, .mode = 0},
	{.hw_type = IO_TYPE_UR731T_DICOUNT, .rule = COUNTING, .mode = 0},
};

/* The board's replies: F2, the count n of the bytes that follow up to the
 * checksum (3 at least: command and data), those bytes, the checksum. */
constexpr uint8_t k_reply_starts[] = {DB731T_START_REPLY};
// The frame is two bytes longer than its count byte says, for the start and the count itself. A
// count of 3 gives 5 bytes, the largest count, 255, gives the 257 of max_length, and a count below
// 3 gives 0, which marks the head as invalid.
constexpr serial_frame_rule k_reply_frame = {
	.starts = k_reply_starts,
	.max_length = 257,
	.header = 2,
	.frame_length = [](std::span<const uint8_t> head) -> size_t { return head[1] < 3 ? 0 : head[1] + 2u; },
	.end_byte = -1,
	.gap_us = DB731T_RESYNC_GAP_MS * 1000 - 1,
};
constexpr serial_rx_rule k_board_line = {
	.thread_name = "sevent_uart_rec", .chunk = 16, .wait_s = 1, .partial_us = 5000000};

int32_t interface_write(void *handle, const uint8_t *data, int32_t length)
{
	return uart_write_data(static_cast<uart_handle *>(handle), data, length);
}

void ignore_board_report(int32_t, const db731t_report *, int32_t) {}

/* The receive thread's bytes: each whole reply goes to the board's parser. */
void board_bytes(void *user, const uint8_t *data, size_t count)
{
	auto *itf = static_cast<serial_interface *>(user);
	const int64_t now = common_get_monotonic_us();
	for (size_t i = 0; i < count; i++)
		if (itf->framer->feed(data[i], now) == serial_framer::COMPLETE && itf->board) {
			const std::span<const uint8_t> f = itf->framer->frame();
			// The span does not own the bytes, so the reply is handled before the next byte is fed
			// to the framer.
			db731t_receive_data(itf->board, f.data(), static_cast<int32_t>(f.size()));
		}
}

// Called when the line has gone quiet. An unfinished reply is logged with its first seven bytes,
// missing ones shown as 00, and dropped; otherwise its start would run into the next reply.
void board_quiet(void *user)
{
	auto *itf = static_cast<serial_interface *>(user);
	const std::span<const uint8_t> f = itf->framer->pending();
	if (f.empty())
		return;
	uint8_t b[7] = {};
	std::copy_n(f.begin(), std::min<size_t>(7, f.size()), b);
	CAMD_LOG(CLOG_ERROR, "SmartEvent: UART timeout , size:%zu, %02X, %02X, %02X, %02X, %02X, %02X, %02X\n",
		 f.size(), b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
	itf->framer->reset();
}

serial_interface *find_interface(sevent_global *g, int32_t uart_no)
{
	for (auto &itf : g->interfaces)
		if (itf->uart_no == uart_no)
			return itf.get();
	return nullptr;
}

// Null when there is no interface for the UART or its board protocol could not be created. itf_out
// tells the two apart: it is null only in the first case.
db731t_instance *board_of(sevent_global *g, int32_t uart_no, serial_interface **itf_out = nullptr)
{
	serial_interface *itf = find_interface(g, uart_no);
	if (itf_out)
		*itf_out = itf;
	return itf ? itf->board : nullptr;
}

/* Opens the point's UART and the board protocol on it once per UART. */
void create_board_link(sevent_global *g, const emdio_io_info &info)
{
	CAMD_LOG(CLOG_INFO, "SmartEvent: Create DB731T protocol, HW type:%d, pin:%d, Uart:%d, trigger type:%d, inx:%d\n",
		 info.hw_type, info.pin1, info.hw_param, info.trigger_type, info.index);
	// Several points share one board, so the link is opened for the first of them and found again
	// for the others.
	serial_interface *itf = find_interface(g, info.hw_param);
	if (!itf) {
		char dev[32];
		snprintf(dev, sizeof dev, "/dev/ttyS%d", info.hw_param);
		uart_handle *u = uart_open(dev, 38400, UART_PARITY_NONE, 8, 0, 1000);
		if (!u) {
			CAMD_LOG(CLOG_ERROR, "SmartEvent: open UART (%s) fail!!\n", dev);
			CAMD_LOG(CLOG_ERROR, "SmartEvent: Can't create communication interface!!! type:%d\n", info.hw_type);
			return;
		}
		auto made = std::make_unique<serial_interface>();
		made->uart_no = info.hw_param;
		made->uart = u;
		itf = made.get();
		// Kept in the list even if the protocol below fails. The next point on the same UART then
		// finds the open line and only tries the protocol again.
		g->interfaces.push_back(std::move(made));
		CAMD_LOG(CLOG_INFO, "SmartEvent: Created communication interface, interface type:%d, %s\n", 1, dev);
	}
	if (!itf->board) {
		itf->board = db731t_create(itf->uart, interface_write, ignore_board_report, 1);
		if (!itf->board) {
			CAMD_LOG(CLOG_ERROR, "SmartEvent: Created DB731T MCU protocol fail!!\n");
			CAMD_LOG(CLOG_ERROR, "SmartEvent: Can't create protocol!!! type:%d\n", info.hw_type);
			return;
		}
		CAMD_LOG(CLOG_INFO, "SmartEvent: Created DB731T protocol on interface:%d\n", itf->uart_no);
	}
	// The framer also serves as the mark that the receive thread has been set up. It must exist
	// before rx.start, since board_bytes uses it without a check.
	if (!itf->framer) {
		itf->framer = std::make_unique<serial_framer>(k_reply_frame);
		if (itf->rx.start(itf->uart, k_board_line, {itf, board_bytes, board_quiet}))
			CAMD_LOG(CLOG_INFO, "SmartEvent: UART receive thread created, %s\n", itf->uart->device);
	}
}

void start_interfaces(sevent_global *g)
{
	for (auto &itf : g->interfaces)
		itf->rx.run();
}

void close_interfaces(sevent_global *g)
{
	for (auto &itf : g->interfaces) {
		// The receive thread uses the framer and the board, and the board writes to the UART, so
		// they are released in this order.
		itf->rx.stop();
		db731t_free(itf->board);
		uart_close(itf->uart);
	}
	g->interfaces.clear();
}

int32_t board_read(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	serial_interface *itf;
	db731t_instance *b = board_of(g, param->hw_param, &itf);
	if (!b)
		return -1;
	switch (param->working_mode) {
	case WM_DIGITAL: {
		if (param->pin1 < 0 || param->pin1 > 63)
			return -1;
		uint8_t level;
		{
			/* The lowest pin fetches the whole board in one request per
			 * poll cycle; the others read what it fetched. */
			std::lock_guard lk(itf->inputs_lock);
			// Suppose pins 3, 5 and 7 are polled in turn. Pin 3 fetches and becomes the lowest; 5
			// and 7 read the stored levels; the next round reaches 3 again and fetches anew. If 5
			// came first, both 5 and 3 would fetch once, and from then on only 3.
			if (param->pin1 <= itf->lowest_pin) {
				itf->lowest_pin = param->pin1;
				if (db731t_get_digital_input_status(b, ++g->command_number, itf->inputs, 64) != 0)
					return -1;
			}
			level = itf->inputs[param->pin1];
		}
		// A digital point reports its status only; the value is marked as not changed so that it
		// is left out.
		param->reading.kind = TRIGGER_KIND_ONOFF;
		param->reading.status = level == param->active ? 1 : 0;
		param->reading.value = EMDIO_NO_CHANGE;
		if (param->reading.status == 1 && param->trigger_type == EMDIO_LOAD_DEFAULT) {
			const int64_t now = common_get_monotonic_sec();
			if (g->load_default_logged.exchange(now) != now)
				CAMD_LOG(CLOG_WARN, "SmartEvent: load default button is pressed\n");
		}
		return 0;
	}
	case WM_COUNTER:
	case WM_FREQUENCY: {
		int32_t v = -1;
		// Counters and frequencies are asked for pin by pin; unlike the digital levels, nothing is
		// kept between polls.
		const int32_t r = param->working_mode == WM_COUNTER
					  ? db731t_get_digital_input_counter(b, ++g->command_number, param->pin1, &v)
					  : db731t_get_digital_input_frequency(b, ++g->command_number, param->pin1, &v);
		if (r != 0)
			return -1;
		param->reading.kind = TRIGGER_KIND_VALUE;
		param->reading.status = EMDIO_NO_CHANGE;
		param->reading.value = v;
		return 0;
	}
	default:
		return 0;
	}
}

int32_t board_write(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	serial_interface *itf;
	db731t_instance *b = board_of(g, param->hw_param, &itf);
	if (!b)
		return -1;
	switch (param->working_mode) {
	case WM_DIGITAL: {
		if (param->reading.status == EMDIO_NO_CHANGE)
			return 0;
		if (param->pin1 < 0 || param->pin1 > 63)
			return -1;
		const uint8_t level = param->reading.status != 0 ? param->active : !param->active;
		// Held while the request is sent, because it carries all 64 levels: two writers at once
		// could otherwise send an array without the other's change.
		std::lock_guard lk(itf->outputs_lock);
		const uint8_t before = itf->outputs[param->pin1];
		itf->outputs[param->pin1] = level;
		if (db731t_set_digital_output_status(b, ++g->command_number, itf->outputs, 64) != 0) {
			// The old level is put back when the request fails, or the next write to another pin
			// would switch this one too.
			itf->outputs[param->pin1] = before;
			return -1;
		}
		// Outputs of the board are reported to subscribers with their index raised by 8, so pin 0
		// appears as output 8.
		sevent_notify_io_status(EMDIO_DO, param->pin1 + 8, param->reading.status);
		return 0;
	}
	case WM_COUNTER:
		// Any write to a counting input clears its counter, whatever the value. The reading is
		// then marked as unchanged, since nothing was set.
		if (db731t_clear_digital_input_counter(b, ++g->command_number, param->pin1) != 0)
			return -1;
		param->reading.status = EMDIO_NO_CHANGE;
		param->reading.value = EMDIO_NO_CHANGE;
		return 0;
	case WM_PWM:
		return db731t_set_pwm_duty(b, ++g->command_number, param->pin1, param->reading.value);
	case WM_IR: {
		int32_t protocol;
		// For an IR send, the first four bytes of the text member carry the protocol number as raw
		// bytes, while value holds the code.
		std::memcpy(&protocol, param->reading.text, sizeof protocol);
		const int32_t r = db731t_send_ir_data(b, ++g->command_number, param->pin1, protocol,
						      static_cast<uint32_t>(param->reading.value), 0);
		param->reading.value = static_cast<int32_t>(common_get_monotonic_us());
		return r;
	}
	default:
		return 0;
	}
}

// mode carries the requested mode in and the mode taken out. It is changed only on success, so
// after a failure the caller still sees its request.
int32_t board_set_mode(const emdio_io_info *info, int32_t *mode, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	const int32_t requested = *mode;
	const int32_t taken = sevent_board_working_mode(info->hw_type, requested, info->working_mode);
	if (taken < 0)
		return -1;
	serial_interface *itf;
	db731t_instance *b = board_of(g, info->hw_param, &itf);
	/* A point that reads digital again starts a new fetch cycle, so the
	 * lowest pin is learnt anew. */
	const bool restart_cycle =
		info->hw_type == IO_TYPE_GPIO || info->hw_type == IO_TYPE_UR731T_GPIO || info->hw_type == IO_TYPE_K4V ||
		(info->hw_type == IO_TYPE_UR731T_DICOUNT && (requested < WM_DIGITAL || requested > WM_FREQUENCY));
	if (restart_cycle && itf) {
		std::lock_guard lk(itf->inputs_lock);
		itf->lowest_pin = 99999;
	}
	if (info->hw_type == IO_TYPE_UR731T_DOPWM) {
		if (!b)
			return -1;
		if (const int32_t r = db731t_set_digital_output_mode(b, ++g->command_number, info->pin1,
								     taken == WM_PWM ? 1 : 0);
		    r != 0)
			return r;
	} else if (info->hw_type == IO_TYPE_UR731T_DICOUNT) {
		if (!b)
			return -1;
		// The board numbers the input modes differently: digital 0, frequency 1, counter 2.
		const int32_t board_mode = taken == WM_COUNTER ? 2 : taken == WM_FREQUENCY ? 1 : 0;
		if (const int32_t r = db731t_set_digital_input_mode(b, ++g->command_number, info->pin1, board_mode);
		    r != 0)
			return r;
		// Only the change into counter mode starts from zero; setting the mode again keeps the
		// count.
		if (taken == WM_COUNTER && info->working_mode != WM_COUNTER)
			db731t_clear_digital_input_counter(b, ++g->command_number, info->pin1);
	}
	*mode = taken;
	return 0;
}

constexpr emdio_hw_default k_board_row(int32_t hw_type)
{
	return {.hw_type = hw_type, .debounce = 1, .poll_ms = 200, .get_status_call = board_read,
		.set_status_call = board_write, .set_mode_call = board_set_mode, .user = nullptr,
		.io_final_action_call = nullptr};
}

/* ---- light levels (hardware types 10, 15, 16, 17) ---- */

constexpr int32_t k_cg5251_full_lux = 9000;
// The count taken as 100 percent: 750 gives level 50, and higher counts stay at 100.
constexpr int32_t k_cm3232_full_count = 1500;

/* A camera without a light sensor judges the light by what its exposure
 * needed: gain and shutter time spent, and how far the picture still falls
 * short. */
int32_t exposure_level()
{
	uint16_t luma[2] = {};
	uint32_t mode;
	int32_t agc_db, shutter;
	if (mw_get_ae_luma_value(luma) != 0 || img_function_get(0, IMG_FUNCTION_AGC, &mode, &agc_db) != 0 ||
	    img_function_get(0, IMG_FUNCTION_SHUTTER, &mode, &shutter) != 0)
		return -1;
	// Only the first luma value is used.
	return sevent_exposure_light_level(luma[0], agc_db, shutter);
}

/* Level 0..100 of a reading; -1 when the sensor could not be read. */
int32_t light_level(int32_t hw_type, int32_t pin)
{
	int32_t raw;
	switch (hw_type) {
	case IO_TYPE_LIGHT_SENSOR_CG5251:
		raw = cg5251_get_lux();
		// Multiplied in 64 bits so that a large reading cannot overflow: 4500 lux gives 50, and
		// 9000 or more gives 100.
		return raw < 0 ? -1 : std::min(100, static_cast<int32_t>(int64_t(raw) * 100 / k_cg5251_full_lux));
	case IO_TYPE_LIGHT_SENSOR_CM3232:
		raw = cm3232_read_als();
		return raw < 0 ? -1 : std::min(100, raw * 100 / k_cm3232_full_count);
	// Passed on as it comes, without scaling or limiting.
	case IO_TYPE_ADC:
		return adc_get_value(pin);
	case IO_TYPE_LUX_AMBA:
		return exposure_level();
	default:
		return -1;
	}
}

int32_t light_read(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	// light_level keeps -1 for a failed sensor. Here two sensor types turn it into 100, while
	// sevent_get_light_level hands the -1 to its caller.
	int32_t level = light_level(param->hw_type, param->pin1);
	/* A sensor that cannot be read counts as full daylight. */
	if (level < 0 && (param->hw_type == IO_TYPE_LIGHT_SENSOR_CG5251 || param->hw_type == IO_TYPE_LIGHT_SENSOR_CM3232))
		level = 100;
	if (level < 0)
		return -1;
	param->reading.kind = TRIGGER_KIND_VALUE;
	param->reading.value = level;
	return 0;
}

constexpr emdio_hw_default k_light_row(int32_t hw_type)
{
	return {.hw_type = hw_type, .debounce = 1, .poll_ms = 500, .get_status_call = light_read,
		.set_status_call = nullptr, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr};
}

/* Opens the sensor a light point reads. */
void init_light_sensor(const emdio_io_info &info)
{
	// Called for each point found, so other hardware types must pass without effect. The
	// exposure-based level needs nothing opened.
	switch (info.hw_type) {
	case IO_TYPE_LIGHT_SENSOR_CG5251:
		cg5251_init(info.pin1, 2);
		break;
	case IO_TYPE_LIGHT_SENSOR_CM3232:
		cm3232_init(info.pin1, 3);
		break;
	case IO_TYPE_ADC:
		adc_init();
		adc_register_adc(info.pin1);
		break;
	default:
		break;
	}
}

/* ---- motor-driver IR-cut filters (types 9, 11) and the lens MCU's outputs (12, 13) ---- */

constexpr auto k_ircut_both_high = std::chrono::milliseconds(100);
constexpr auto k_ircut_one_low = std::chrono::milliseconds(900);

/* Pulses the H-bridge: both pins high, then one pin low (which one sets
 * the direction the filter moves), then both low so it draws no current. */
int32_t ircut_pulse(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	if (param->reading.status == EMDIO_NO_CHANGE)
		return 0;
	const int32_t on = param->reading.status != 0 ? 1 : 0;
	const int32_t trigger_mode = param->hw_param > 0 ? 1 : 0;
	CAMD_LOG(CLOG_INFO, "ircut_debug: io:%d/%d, status=%d, trigger_mode=%d\n", param->pin1, param->pin2, on,
		 trigger_mode);
	// The pulse takes about a second in all, 100 ms and then 900 ms, and blocks the calling thread
	// for that time.
	int32_t ret = lgpio_set_output_value(param->pin1, 1);
	ret |= lgpio_set_output_value(param->pin2, 1);
	std::this_thread::sleep_for(k_ircut_both_high);
	// hw_param tells how the driver is wired. With a positive one, "on" pulls pin2 low and "off"
	// pulls pin1 low; with 0 or less it is the other way round.
	const bool low_pin2 = (trigger_mode == 1 && on) || (trigger_mode == 0 && !on);
	ret |= lgpio_set_output_value(low_pin2 ? param->pin2 : param->pin1, 0);
	std::this_thread::sleep_for(k_ircut_one_low);
	// Done even if an earlier step failed: the results are only collected in ret, so the driver is
	// not left powered after an error.
	ret |= lgpio_set_output_value(param->pin1, 0);
	ret |= lgpio_set_output_value(param->pin2, 0);
	return ret == 0 ? 0 : -1;
}

/* The lens MCU drives these itself (issue of its own driver): logged only. */
int32_t m342_write(emdio_io_param *param, void *)
{
	sevent_global *g = g_sevent;
	if (!g || !g->running)
		return -1;
	CAMD_LOG(CLOG_INFO, "ircut_debug: io:%d/%d, status=%d, trigger_mode=%d\n", param->pin1, param->pin2,
		 param->reading.status, param->hw_param > 0 ? 1 : 0);
	return 0;
}

/* The monitor's change callback: no input of the system is read through
 * sysfs, the monitor's own log line is all a change needs. */
void ignore_gpio_change(int32_t, int32_t) {}

// Callbacks and polling by hardware type. A null read callback marks a type that is only written,
// a null write callback one that is only read.
constexpr emdio_hw_default k_builtin_rows[] = {
	{.hw_type = IO_TYPE_GPIO, .debounce = 3, .poll_ms = 200, .get_status_call = gpio_read,
	 .set_status_call = gpio_write, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	{.hw_type = IO_TYPE_PWM, .debounce = 3, .poll_ms = 200, .get_status_call = nullptr,
	 .set_status_call = pwm_write, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	{.hw_type = IO_TYPE_K4V, .debounce = 3, .poll_ms = 200, .get_status_call = gpio_read,
	 .set_status_call = nullptr, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	k_board_row(IO_TYPE_UR731T_GPIO),
	k_board_row(IO_TYPE_UR731T_PWM),
	k_board_row(IO_TYPE_UR731T_DOPWM),
	k_board_row(IO_TYPE_UR731T_DICOUNT),
	k_board_row(IO_TYPE_UR731T_IR),
	k_light_row(IO_TYPE_LIGHT_SENSOR_CG5251),
	k_light_row(IO_TYPE_ADC),
	k_light_row(IO_TYPE_LIGHT_SENSOR_CM3232),
	k_light_row(IO_TYPE_LUX_AMBA),
	{.hw_type = IO_TYPE_DRV8837C, .debounce = 3, .poll_ms = 200, .get_status_call = nullptr,
	 .set_status_call = ircut_pulse, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	{.hw_type = IO_TYPE_GMT2015, .debounce = 3, .poll_ms = 200, .get_status_call = nullptr,
	 .set_status_call = ircut_pulse, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	{.hw_type = IO_TYPE_M342_LED, .debounce = 1, .poll_ms = 500, .get_status_call = nullptr,
	 .set_status_call = m342_write, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
	{.hw_type = IO_TYPE_M342_IRCF, .debounce = 1, .poll_ms = 500, .get_status_call = nullptr,
	 .set_status_call = m342_write, .set_mode_call = nullptr, .user = nullptr, .io_final_action_call = nullptr},
};

// Inputs are polled and outputs are not; a caller that needs an exception changes the entry
// afterwards.
void add_entry(std::vector<emdio_catalogue_entry> &c, const char *name, int32_t direction, uint16_t type,
	       uint16_t index, int32_t mode)
{
	emdio_catalogue_entry &e = c.emplace_back();
	e.direction = direction;
	e.poll = direction == EMDIO_INPUT ? 1 : 0;
	snprintf(e.name, sizeof e.name, "%s", name);
	e.trigger_type = type;
	e.index = index;
	e.working_mode = mode;
}

} // namespace

namespace {

// Lists the points the I/O engine should look for. Runs before the shared record exists, which is
// why the client is passed in. Two kinds of rows depend on a feature being set to exactly 1.
std::vector<emdio_catalogue_entry> build_io_catalogue(nvram_client *client)
{
	const bool af_button = feature(client, "FEATURE_SYS_AF_BUTTON") == 1;
	const bool zoom_module = feature(client, "features.zoom.module.support") == 1;
	std::vector<emdio_catalogue_entry> c;
	for (const catalogue_row &r : k_io_catalogue) {
		if ((r.presence == WITH_AF_BUTTON && !af_button) || (r.presence == WITH_ZOOM_MODULE && !zoom_module))
			continue;
		add_entry(c, r.name, r.direction, r.trigger_type, r.index, r.working_mode);
		if (r.trigger_type == k_ir_trigger_type)
			c.back().poll = 0;
	}
	char name[32];
	for (int32_t i = 0; i < k_catalogue_digital_io; i++) {
		// Names count from 1 and indexes from 0: "digital_input_1" is index 0.
		snprintf(name, sizeof name, "digital_input_%d", i + 1);
		add_entry(c, name, EMDIO_INPUT, EMDIO_DI, static_cast<uint16_t>(i), MODE_DIGITAL);
	}
	for (int32_t i = 0; i < k_catalogue_digital_io; i++) {
		snprintf(name, sizeof name, "digital_output_%d", i + 1);
		add_entry(c, name, EMDIO_OUTPUT, EMDIO_DO, static_cast<uint16_t>(i), MODE_DIGITAL);
	}
	return c;
}

int32_t count_digital_inputs(nvram_client *client)
{
	return sevent_count_digital_inputs(feature(client, "MODEL_TYPE"), emdio_get_io_count(EMDIO_DI));
}

// Connects the points this model really has with their hardware. Runs before running is set, so
// that the serial interfaces are complete when the engine starts to call back.
void install_io_callbacks(sevent_global *g, const std::vector<emdio_catalogue_entry> &catalogue)
{
	for (const emdio_catalogue_entry &e : catalogue) {
		emdio_io_info info;
		if (emdio_get_io_info(e.trigger_type, e.index, &info) != 0 || info.direction != e.direction)
			continue;
		// The test relies on the board's types having consecutive numbers from IO_TYPE_UR731T_GPIO
		// to IO_TYPE_UR731T_IR.
		if (info.hw_type >= IO_TYPE_UR731T_GPIO && info.hw_type <= IO_TYPE_UR731T_IR && info.hw_param >= 0)
			create_board_link(g, info);
		init_light_sensor(info);
		/* Nothing else creates the sysfs GPIO monitor, and the motor-driver
		 * IR-cut reaches its pins only through it. */
		if ((info.hw_type == IO_TYPE_DRV8837C || info.hw_type == IO_TYPE_GMT2015) && !g->gpio_monitor)
			g->gpio_monitor = lgpio_init(ignore_gpio_change) == 0;
		for (const emdio_hw_default &row : k_builtin_rows)
			if (row.hw_type == info.hw_type)
				emdio_set_hw_default(&row, 1);
	}
}

/* Committed only when a setting had to be corrected, so an unchanged
 * configuration is not written at every start. */
void apply_io_modes(sevent_global *g)
{
	char key[32];
	bool corrected = false;
	for (int32_t i = 0; i < g->digital_inputs; i++) {
		snprintf(key, sizeof key, "alarm.input%d", i);
		const int32_t stored = nvramc_get_int_by_key(g->client, key);
		sevent_set_digital_input_working_mode(i, stored);
		// The setter writes back the mode it settled on, so reading the key again shows whether it
		// was altered. A stored 5, for example, comes back as 1.
		corrected |= nvramc_get_int_by_key(g->client, key) != stored;
	}
	for (int32_t i = 0; i < g->digital_outputs; i++) {
		snprintf(key, sizeof key, "alarm.out_mode%d", i);
		const int32_t stored = nvramc_get_int_by_key(g->client, key);
		// Only 0 (digital) and 1 (PWM) are valid. Another number is stored as 0 and the output
		// works digitally.
		if (stored != 0 && stored != 1) {
			nvramc_set_int_by_key(g->client, key, 0);
			corrected = true;
		}
		emdio_set_working_mode(EMDIO_OUTPUT, EMDIO_DO, i, stored == 1 ? MODE_PWM : MODE_DIGITAL);
	}
	if (corrected)
		nvramc_commit(g->client);
}

} // namespace

// Model 286 gives 0 even with four points present; a model that is not listed gives 4. A negative
// count is reported as 0.
int32_t sevent_count_digital_inputs(int32_t model_type, int32_t input_points)
{
	for (int32_t m : k_models_without_digital_inputs)
		if (m == model_type)
			return 0;
	return std::max(0, input_points);
}

// Gives the mode a point will really use, or -1 for a type that refuses the change. A switchable
// output asked for 4 takes PWM and for anything else digital; a counting input takes 1 to 3 as
// asked and turns 4 into 1.
int32_t sevent_board_working_mode(int32_t hw_type, int32_t requested, int32_t current)
{
	const board_mode_row *row = nullptr;
	for (const board_mode_row &r : k_board_modes)
		if (r.hw_type == hw_type)
			row = &r;
	if (!row)
		return requested;
	switch (row->rule) {
	case FIXED: return row->mode;
	case REQUESTED: return requested;
	case UNCHANGED: return current;
	case REFUSED: return -1;
	case OUTPUT_OR_PWM: return requested == WM_PWM ? WM_PWM : WM_DIGITAL;
	case COUNTING: return requested >= WM_DIGITAL && requested <= WM_FREQUENCY ? requested : WM_DIGITAL;
	}
	return requested;
}

int32_t sevent_exposure_light_level(int32_t luma, int32_t agc_db, int32_t shutter)
{
	/* The reference: 30 (1/30 s) and a luma of 85 need no help; every dB
	 * of gain, longer shutter or missing luma is a dB less light. */
	const double shutter_db = shutter > 0 ? 20.0 * std::log10(30.0 / shutter) : 0.0;
	// Only a picture darker than 85 costs light; a brighter one adds nothing. A luma of 0 gives
	// infinity, which the check below turns into level 0.
	const double dark_db = luma > 0 ? std::max(0.0, 20.0 * std::log10(85.0 / luma)) : HUGE_VAL;
	// At luma 85, no gain and shutter 30 the level is 19. Gain of 12 dB lowers it to 7. Shutter 60
	// adds about 6 dB of light and gives 25; shutter 15 takes as much away and gives 12.
	const double level = 19.0 - (agc_db + shutter_db + dark_db);
	/* Limited before the conversion: a black picture gives -inf. */
	if (!(level > 0.0))
		return 0;
	return level >= 100.0 ? 100 : static_cast<int32_t>(level);
}

// Mode 0 is a digital input with inverted active level, 1 a plain one, 2 and 3 count or measure
// frequency where the hardware can. Any other request ends as mode 1. The mode that was settled on
// is stored but not committed.
int32_t sevent_set_digital_input_working_mode(int32_t index, int32_t mode)
{
	sevent_global *g = g_sevent;
	if (!g)
		return -1;
	const int32_t hw = emdio_get_hw_type(EMDIO_INPUT, EMDIO_DI, index);
	if (hw < 0)
		return -1;
	const int32_t own = emdio_get_io_active_config(EMDIO_INPUT, EMDIO_DI, index);
	int32_t working = MODE_DIGITAL, stored = 1, active = own;
	if ((mode == MODE_COUNTER || mode == MODE_FREQUENCY) && hw == IO_TYPE_UR731T_DICOUNT) {
		working = stored = mode;
		// Counting does not concern the active level, so the one in use is kept.
		active = emdio_get_io_active(EMDIO_INPUT, EMDIO_DI, index);
	} else if (mode == 0) {
		stored = 0;
		// Inverts the level from the hardware file and not the one in use, so asking for mode 0
		// twice does not flip it back.
		active = own ? 0 : 1;
	}
	emdio_set_io_active(EMDIO_INPUT, EMDIO_DI, index, active);
	emdio_set_working_mode(EMDIO_INPUT, EMDIO_DI, index, working);
	CAMD_LOG(CLOG_INFO,
		 "SmartEvent: set digital input #%d mode, in_param:%d, working mode:%d, set active status HW:%d, "
		 "active:%d\n",
		 index, mode, working, own, active);
	char key[32];
	snprintf(key, sizeof key, "alarm.input%d", index);
	nvramc_set_int_by_key(g->client, key, stored);
	return 0;
}

// Reads the sensor at once instead of taking the last polled value. Gives -1 when the system is
// down, the light point is missing or of another type, or the sensor cannot be read.
int32_t sevent_get_light_level()
{
	emdio_io_info info;
	if (!g_sevent || emdio_get_io_info(EMDIO_LIGHT_SENSOR, 0, &info) != 0)
		return -1;
	if (info.hw_type != IO_TYPE_LIGHT_SENSOR_CG5251 && info.hw_type != IO_TYPE_LIGHT_SENSOR_CM3232 &&
	    info.hw_type != IO_TYPE_ADC && info.hw_type != IO_TYPE_LUX_AMBA)
		return -1;
	return light_level(info.hw_type, info.pin1);
}

int32_t sevent_get_light_level_max()
{
	emdio_io_info info;
	if (!g_sevent || emdio_get_io_info(EMDIO_LIGHT_SENSOR, 0, &info) != 0)
		return -1;
	return info.hw_type == IO_TYPE_LIGHT_SENSOR_CG5251 || info.hw_type == IO_TYPE_LIGHT_SENSOR_CM3232 ||
			       info.hw_type == IO_TYPE_LUX_AMBA
		       ? 99
		       : -1;
}
