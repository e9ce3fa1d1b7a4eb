/*
 * tmpm342.h - back end of zf_lens for lenses run by a lens microcontroller on
 * a UART: frames, the lens line (frames gathered on the I/O thread and the
 * requests waiting for them), the receive thread, the video-input sync thread, the worker (start-up,
 * the 100 ms status poll with its move plans, self-return and zoom trigger)
 * and the lens commands behind the zf_lens operation table.
 *
 * The line's frame gathering runs on the I/O queue thread only; callers
 * block in the line's request slot until their answer or deadline.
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

/* One request's frame and the frame that answered it. */
struct tmpm342_request {
	uint8_t frame[TMPM342_FRAME_MAX];
	int32_t frame_length;
	uint8_t reply[TMPM342_FRAME_MAX];
	int32_t reply_length;
};

/* The lens line: frames gathered from the received bytes (they start with
 * 88 or 90 and end with FF, at 64 bytes, or 50 ms after their last byte)
 * and handed to the request waiting for them. Feed and tick from one
 * thread; transactions from any other. */
struct tmpm342_line;
tmpm342_line *tmpm342_line_create(uart_handle *uart);
void tmpm342_line_destroy(tmpm342_line *line);
/* Received bytes at now_us; 1 when a frame ended, else 0. */
int32_t tmpm342_line_feed(tmpm342_line *line, const uint8_t *bytes, int32_t count, int64_t now_us);
/* Ends a frame quiet for more than 50 ms at now_us; 1 when one ended. */
int32_t tmpm342_line_tick(tmpm342_line *line, int64_t now_us);

/* Kinds of transaction. A command is answered by its acknowledgement
 * (90 41 FF or 90 42 FF) or refused by any other frame but a completion
 * (90 51/52 FF); an inquiry by a 90 50 ... FF frame. Both are sent again
 * each 200 ms, at most three times. A raw exchange takes the first frame
 * that ends, however it ends; it is sent once. */
enum { TMPM342_COMMAND = 0, TMPM342_INQUIRY = 1, TMPM342_RAW = 2 };
/* Outcomes. */
enum { TMPM342_ANSWERED = 0, TMPM342_REFUSED = -1, TMPM342_NO_ANSWER = -2 };
/* Sends req's frame and waits (a raw exchange at most limit_us) for its
 * answer, copied into req->reply. */
int32_t tmpm342_line_transact(tmpm342_line *line, int32_t kind, tmpm342_request *req, int64_t limit_us);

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
