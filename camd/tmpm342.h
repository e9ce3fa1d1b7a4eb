/*
 * tmpm342.h - back end of zf_lens for lenses run by a lens microcontroller on
 * a UART: frames, the request channel with its three slots, the byte parser,
 * the receive thread, the video-input sync thread, the worker (start-up,
 * the 100 ms status poll with its move plans, self-return and zoom trigger)
 * and the lens commands behind the zf_lens operation table.
 *
 * All channel state is touched only by the I/O queue thread (parser, tick,
 * request handlers), so the channel has no lock. Callers block on I/O jobs.
 * Lens state (plans, idle timer, settings) is touched only by the worker
 * thread; the moving flags the front end reads directly are atomic.
 *
 * Departures from the plain reading, for soundness:
 *  - the zoom trigger counts an input only when its status or value is set
 *    and is not the registry's "no entry" marker;
 *  - without a lens UART no update frame is written anywhere;
 *  - a setting whose frame was not acknowledged (or was refused) makes its
 *    operation return -1; the value is still kept and sent again at the
 *    next start-up.
 */
#ifndef CAMD_TMPM342_H
#define CAMD_TMPM342_H

#include <cstdint>

struct uart_handle;
struct job_queue;
struct zflens_protocol_ops;

#define TMPM342_FRAME_MAX 64

/* Request states. */
enum {
	TMPM342_REQ_EMPTY = 0,
	TMPM342_REQ_RAW_NEW = 1,
	TMPM342_REQ_CMD_NEW = 2,
	TMPM342_REQ_INQ_NEW = 3,
	TMPM342_REQ_CMD_SENT = 4,
	TMPM342_REQ_ACKED = 5,
	TMPM342_REQ_WAIT_DONE = 6,
	TMPM342_REQ_DONE = 7,
	TMPM342_REQ_RAW_SENT = 8,
	TMPM342_REQ_ERROR = 9,
	TMPM342_REQ_INQ_SENT = 10,
	TMPM342_REQ_INQ_ANSWERED = 11,
	TMPM342_REQ_TIMEOUT = 12,
	TMPM342_REQ_GONE = 13,
	TMPM342_REQ_FINISHED = 14,
};

/* Parser states and frame end codes. */
enum {
	TMPM342_PARSE_IDLE = 0,
	TMPM342_PARSE_RECEIVING = 15,
	TMPM342_END_BYTE = 16,
	TMPM342_END_FULL = 17,
	TMPM342_END_GAP = 18,
	TMPM342_PARSE_HANDLED = 19,
};

struct tmpm342_channel;
struct tmpm342_request;
typedef void (*tmpm342_request_handler)(tmpm342_channel *ch, tmpm342_request *req);

/* One serial transaction; copied into and out of the channel. */
struct tmpm342_request {
	uint64_t command_id;
	int32_t state;
	int64_t last_sent_us;
	int32_t retransmissions;
	int32_t end_code;
	tmpm342_request_handler handler;
	int32_t result;
	uint8_t frame[TMPM342_FRAME_MAX];
	int32_t frame_length;
	uint8_t reply[TMPM342_FRAME_MAX];
	int32_t reply_length;
};

struct tmpm342_channel {
	uart_handle *uart;
	int32_t parser_state;
	int64_t last_byte_us;
	uint8_t buffer[TMPM342_FRAME_MAX];
	int32_t length;
	tmpm342_request slots[3]; /* 0: new requests; 1, 2: the lens's command sockets */
};

/* Settings handed over by zf_lens, in this order. */
struct tmpm342_settings {
	int32_t focus_mode;
	int32_t near_limit;
	int32_t af_sensitivity;
	int32_t af_mode;
	int32_t lens_option_a;
	int32_t lens_option_b;
	int32_t ir_led_mode;
	int32_t ircut_state;
	int32_t near_ir_level;
	int32_t far_ir_level;
	int32_t iris_index;
	int32_t iris_position;
	int32_t zoom_position;
	int32_t focus_position;
	int32_t self_return_enable;
	int32_t self_return_time;
	int32_t reserved;
	int32_t self_return_zoom;
	int32_t self_return_focus;
	int32_t trigger_enable;
	int32_t trigger_zoom;
	int32_t trigger_focus;
	int32_t digital_inputs;
};

typedef void (*tmpm342_done_callback)(uint64_t command_id);
typedef void (*tmpm342_report_callback)(int32_t kind, const void *data);

struct tmpm342_data; /* the back-end object; see tmpm342.cpp */

/* ---- request handlers (run on the I/O thread) ---- */
void tmpm342_command_handler(tmpm342_channel *ch, tmpm342_request *req);
void tmpm342_raw_handler(tmpm342_channel *ch, tmpm342_request *req);

/* Feeds received bytes to the parser; a frame that ends is dispatched over
 * the slots. 1 when a frame ended, else 0. */
int32_t tmpm342_parse_bytes(tmpm342_channel *ch, const uint8_t *bytes, int32_t count);

/* One tick of the channel at time now_us: closes a frame after the gap and
 * runs the handlers of the busy slots. */
void tmpm342_channel_tick(tmpm342_channel *ch, int64_t now_us);

/* ---- object ---- */
tmpm342_data *tmpm342_create(uart_handle *uart, int32_t vin_sync_pin, int32_t lens_id,
			     const tmpm342_settings *settings, tmpm342_done_callback done,
			     tmpm342_report_callback report);
int32_t tmpm342_start_receiving(tmpm342_data *d);
int32_t tmpm342_stop_receiving(tmpm342_data *d);
void tmpm342_destroy(tmpm342_data *d);

/* ---- transactions (any thread but the I/O thread) ---- */
/* Sends req's frame as a command; 0 when acknowledged, else -1. The
 * completion callback gets the id 100 ms after the attempt ends. */
int32_t tmpm342_send_command(tmpm342_data *d, uint64_t id, tmpm342_request *req);
/* Sends req's frame as an inquiry; 0 when answered (reply in req), else -1. */
int32_t tmpm342_inquire(tmpm342_data *d, uint64_t id, tmpm342_request *req);
/* Sends bytes as they are; the length of the first frame that arrives
 * (copied to reply, at least 64 bytes of room), or 0 after limit_us. */
int32_t tmpm342_exchange_raw(tmpm342_data *d, uint64_t id, const uint8_t *bytes, int32_t length,
			     uint8_t *reply, int64_t limit_us);
/* The block status inquiry; 0 and the positions/status updated, or -1. */
int32_t tmpm342_inquire_status(tmpm342_data *d, uint64_t id);

/* Last status read by tmpm342_inquire_status, with the flags the poll
 * derives from it (for the front end and tests). */
struct tmpm342_status {
	int32_t zoom;
	int32_t focus;
	int32_t focus_mode;
	int32_t af_running;
	int32_t focus_executing;
	int32_t zoom_executing;
	/* what the poll made of it */
	int32_t af_flag, focus_moving, zoom_moving;
	int32_t plan_kind, plan_step, plan_zoom, plan_focus;
	int32_t idle_state;
	int32_t polls; /* status polls answered so far */
};
/* Taken on the worker thread when there is one, so it never sees a poll
 * half done. */
int32_t tmpm342_get_status(tmpm342_data *d, tmpm342_status *out);

/* ---- lens commands ---- */

/* Puts the operations this back end offers into ops (the others stay
 * null). */
void tmpm342_fill_ops(zflens_protocol_ops *ops);

/* The 64-byte update frame of a statistics record read as int32 words
 * (at least 17), with the sequence counter value seq. */
void tmpm342_build_update_frame(uint32_t seq, const int32_t *words, uint8_t out[TMPM342_FRAME_MAX]);

/* The status poll's move plan kinds. */
enum { TMPM342_PLAN_NONE = 0, TMPM342_PLAN_ZOOM = 1, TMPM342_PLAN_FOCUS = 2, TMPM342_PLAN_ZOOM_FOCUS = 3 };

/* ---- for tests ---- */

/* The pause after each version inquiry at start-up (ms; 0 restores 5 s). */
void tmpm342_set_start_pause_ms(int32_t ms);

#endif
