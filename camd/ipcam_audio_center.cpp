/*
 * ipcam_audio_center.cpp - the audio centre.
 *
 * Sections: the centre record and its lock; settings and the codec set-up
 * commands; the capture task; the playback task; start, close and restart;
 * the accessors.
 *
 * The centre is published through one pointer. Accessors and the playback
 * insert use it under a reader lock, and close unpublishes it under the
 * writer lock before freeing anything, so no other thread ever meets a
 * centre being freed. The tasks own the devices while they run.
 */
#include "camd/ipcam_audio_center.h"

#include "analysis/analysis.h"
#include "camd/recording.h"
#include "common_functions/alsa/alsa_functions.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "common_functions/thread_pool.h"
#include "component/media/am_aac.h"
#include "component/media/av_stream_center.h"
#include "nvramd/nvram_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unistd.h>
#include <vector>

namespace {

// Turns one stored group of settings into codec shell commands, two ALSA devices and two
// long-running pool tasks. Captured PCM goes through G.711 and AAC encoders to the streams, the
// recorder and the analysis; received PCM waits in a queue that the playback task empties. The
// state field steers both loops, and a wake counter ends the playback task's waits early. A
// settings change either rewrites mixer levels in place or closes the centre and builds a new one,
// because the tasks read the remaining settings without a lock. Closing must end the tasks before
// the encoder, devices and queue are released.
constexpr int32_t capture_buffer_size = 16384;

// Apart from channels, which stays 1, a field is -1 until it has been read from the store.
struct audio_setting {
	int32_t channels = 1;
	int32_t enable = -1;
	int32_t input_volume = -1;
	int32_t input_type = -1;
	int32_t input_gain = -1;
	int32_t output_volume = -1;
	int32_t type = -1;
	int32_t samplerate = -1;
};

// Owns the pool, queue, devices and encoder, which ipacenter_close releases; the client is only
// borrowed and outlives a restart.
struct audio_center {
	nvram_client *client = nullptr;
	thread_pool *pool = nullptr;
	std::atomic<int32_t> state{IPACENTER_STATE_CLOSED};
	int32_t model_type = 0;
	int32_t feature_in = 0;
	int32_t feature_out = 0;
	int32_t has_feature = 0;
	// The tasks read enable, type and samplerate from here without a lock, so those may change
	// only through a restart. The two volumes and the input gain may be rewritten under the writer
	// lock while the tasks run.
	audio_setting setting;
	queue *playback_queue = nullptr;
	alsa_device *capture = nullptr;
	alsa_device *playback = nullptr;
	/* Made at start (AAC) or by the capture task (recorder AAC), read by the
	 * accessors. */
	std::atomic<aac_encoder *> aac{nullptr};
	/* The playback task waits here for a block or a state change instead of
	 * looking at the queue every few milliseconds; `wakes` counts them. */
	std::mutex wake_lock;
	// Used with wake_lock and signalled by wake_tasks; the capture task does not wait on it.
	std::condition_variable wake;
	std::atomic<uint64_t> wakes{0};
};

std::shared_mutex g_lock; /* writer: publishing and unpublishing the centre */
// Atomic because start, close and the settings update load it without g_lock; whoever follows it
// under the reader lock keeps the centre alive until the lock is released.
std::atomic<audio_center *> g_center{nullptr};

// Plain pointers that the capture task calls without a lock, which is why they may be exchanged
// only while no centre runs.
ipacenter_record_sink g_record_sink = record_insert_frame_to_queue;
ipacenter_analysis_sink g_analysis_sink = analysis_audio_push_data;

// Does not return null: when memory is short it tries again every 10 ms, so the caller blocks
// until the allocation succeeds.
template <class T>
T *new_retrying()
{
	T *p;
	while (!(p = new (std::nothrow) T))
		usleep(10 * 1000);
	return p;
}

// A missing client reads as -1, the same value the settings start with.
int32_t nv_int(nvram_client *client, const char *key)
{
	return client ? nvramc_get_int_by_key(client, key) : -1;
}

/* Runs one fixed command text through the shell; its result is not used. */
void run(const char *command)
{
	if (system(command) < 0)
		CAMD_LOG(CLOG_DEBUG, "cannot run: %s\n", command);
}

// The expanded command must fit in 160 bytes including the terminator, since snprintf cuts a
// longer one and the cut text would still be run.
template <class... A>
void runf(const char *format, A... args)
{
	char command[160];
	snprintf(command, sizeof(command), format, args...);
	run(command);
}

/* ---- settings and codec set-up ---- */

/* The stored settings of channel 0. */
audio_setting stored_setting(nvram_client *client)
{
	audio_setting s;
	s.channels = 1;
	char key[64];
	// Fills in channel 0, so "audio%d.enable" is looked up as "audio0.enable".
	auto get = [&](const char *format) {
		snprintf(key, sizeof(key), format, 0);
		return nv_int(client, key);
	};
	s.enable = get("audio%d.enable");
	s.input_volume = get("audio%d.input.volume");
	s.input_type = get("audio%d.input.type");
	s.input_gain = get("audio%d.input.gain");
	s.output_volume = get("audio%d.output.volume");
	s.type = get("audio%d.type");
	s.samplerate = get("audio%d.samplerate");
	return s;
}

// Called before the centre is published and before its tasks exist, so the whole record can be
// replaced without a lock.
void ipacenter_load_audio_setting_from_nvram(audio_center *c)
{
	c->setting = stored_setting(c->client);
	const audio_setting &s = c->setting;
	CAMD_LOG(CLOG_ERROR,
		 "audio %d enable=%d samplerate=%d input_volume=%d input_type=%d input.gain=%d output_volume=%d "
		 "encode_type:%d\n",
		 0, s.enable, s.samplerate, s.input_volume, s.input_type, s.input_gain, s.output_volume, s.type);
}

// Maps the stored 0-100 onto a curve that is steep up to 50 and flat above it: 25 gives 37, 50
// gives 75, 60 gives 80 and 100 gives 100.
int32_t mixer_input_volume(int32_t v)
{
	return v <= 50 ? v * 75 / 50 : (v - 50) / 2 + 75;
}

// Three straight pieces that meet at 50 (68) and 74 (88) and end at 100 (100). For example, 62
// gives 12 * 20 / 24 + 68 = 78.
int32_t mixer_output_volume(int32_t c)
{
	// True for 1 and below, so a stored 1 or an unread -1 becomes a plain 0 instead of a tiny or
	// negative percentage.
	if (c * 68 <= 99)
		return 0;
	if (c <= 50)
		return c * 68 / 50;
	if (c <= 74)
		return (c - 50) * 20 / 24 + 68;
	return (c - 74) * 12 / 26 + 88;
}

// Shifts the gain up by 4 and caps it at 31: 0 gives 4, 27 gives 31, and so does everything
// higher.
int32_t mixer_input_gain(int32_t g)
{
	return g <= 27 ? g + 4 : 31;
}

/* The volumes and the gain: mixer controls only, the devices stay open. */
void ipacenter_audio_levels_to_device(const audio_setting &s)
{
	// With stored values of input 60, output 60 and gain 10, the controls get 80%, 76% and 14.
	int32_t in = mixer_input_volume(s.input_volume);
	int32_t out = mixer_output_volume(s.output_volume);
	int32_t gain = mixer_input_gain(s.input_gain);
	CAMD_LOG(CLOG_INFO,
		 "ipacenter_audio_setting_to_device, l_val_input_volume=%d, l_val_output_volume=%d, "
		 "l_val_input_gain=%d\n",
		 in, out, gain);
	runf("amixer -M sset 'Line Output',0 %d%%,%d%%", out, out);
	runf("amixer cset numid=9 %d %d", gain, gain);
	runf("amixer -M sset 'Digital',0 capture %d%%,%d%%", in, in);
	// Follows the mapped value, not the stored one, so a stored output volume of 1 also sets this
	// control to 0%.
	run(out != 0 ? "amixer cset numid=15 100% 100%" : "amixer cset numid=15 0% 0%");
}

// Runs before the devices are opened. Each command is waited for, so the caller blocks for the
// whole sequence, and the mixer levels come last.
void ipacenter_audio_setting_to_device(audio_center *c)
{
	const audio_setting &s = c->setting;
	run("/etc/init.d/S70audio_driver restart");
	run("i2cset -y -f 2 0x1a 0x3b 0xb901 w");
	run("i2cset -y -f 2 0x1a 0x3c 0xb901 w");
	run("i2cset -y -f 2 0x1a 0x2c 0x8500 w");
	run("i2cset -y -f 2 0x1a 0x2d 0x8500 w");
	if (s.input_type != 0) {
		if (c->model_type == 657) {
			run("/usr/local/bin/amba_debug -g 32 -d 0x00");
			run("/usr/local/bin/amba_debug -g 33 -d 0x01");
		}
		for (const char *cmd : {"amixer cset numid=8 0", "amixer cset numid=7 0", "amixer cset numid=30 2",
					"amixer cset numid=31 0", "amixer cset numid=28 2", "amixer cset numid=29 0"})
			run(cmd);
	} else {
		if (c->model_type == 657 || c->model_type == 753) {
			run("/usr/local/bin/amba_debug -g 32 -d 0x01");
			run("/usr/local/bin/amba_debug -g 33 -d 0x00");
		}
		// Both branches write the same six controls, so a change of input type leaves no value of
		// the former choice behind. A control added to one branch needs its counterpart in the
		// other.
		for (const char *cmd : {"amixer cset numid=8 1", "amixer cset numid=7 1", "amixer cset numid=30 1",
					"amixer cset numid=31 2", "amixer cset numid=28 1", "amixer cset numid=29 2"})
			run(cmd);
	}
	// Every rate other than 8000, including an unread -1, takes the second setting.
	run(s.samplerate == 8000 ? "amixer cset numid=12 3" : "amixer cset numid=12 1");
	// Controls 10 and 20 stay off while the codec is set up; ipacenter_init turns them on again
	// once it has opened the devices.
	run("amixer cset numid=10 off off");
	run("amixer cset numid=20 off off");
	ipacenter_audio_levels_to_device(s);
}

/* ---- capture task ---- */

/* AAC for the recorder while the streams carry G.711: PCM collected into
 * encoder blocks in a staging buffer. */
struct recorder_aac {
	std::vector<uint8_t> staging;
	size_t staged = 0;
};

// Cuts PCM reads of any length into blocks of exactly the encoder's input size. What is left over
// stays in the staging buffer for the next call, so r must live as long as the capture task.
void ipacenter_enc_aac_to_queue(audio_center *c, recorder_aac &r, const uint8_t *pcm, int32_t length, uint8_t *out,
				int32_t out_size, int64_t timestamp)
{
	// The encoder is made on the first block that needs it. If that fails the pointer stays null
	// and the next block tries again.
	aac_encoder *aac = c->aac.load();
	if (!aac) {
		aac = aac_init(c->setting.samplerate, c->setting.samplerate, 1);
		c->aac.store(aac);
	}
	// Sized once, from the encoder's own block size; an empty staging buffer therefore means there
	// is no usable encoder yet.
	if (aac && r.staging.empty() && aac_get_chunk_size(aac) > 0)
		r.staging.assign(static_cast<size_t>(aac_get_chunk_size(aac)), 0);
	if (r.staging.empty() || out_size <= 0) {
		CAMD_LOG(CLOG_ERROR,
			 "ipacenter_enc_aac_to_queue failed! p_tmp_pcm:%p tmp_pcm_buf_size:%d p_tmp_pcm_buf_count:%p "
			 "pcm_buf:%p pcm_buf_size:%d out_buf:%p out_buf_size:%d\n",
			 static_cast<void *>(r.staging.data()), static_cast<int>(r.staging.size()),
			 static_cast<void *>(&r.staged), static_cast<const void *>(pcm), length, static_cast<void *>(out),
			 out_size);
		// This block's PCM is lost to the recorder, but the capture loop goes on with its other
		// consumers.
		return;
	}
	size_t at = 0, len = static_cast<size_t>(length);
	while (at < len) {
		// Takes what still fits. With a 2048-byte block, 1000 bytes staged and 1500 arriving, 1048
		// complete the block and are encoded, then the next round stages the remaining 452.
		size_t n = std::min(len - at, r.staging.size() - r.staged);
		std::copy_n(pcm + at, n, r.staging.begin() + static_cast<std::ptrdiff_t>(r.staged));
		r.staged += n;
		at += n;
		if (r.staged < r.staging.size())
			break;
		// Reset before encoding, so the block counts as used even when the encoder returns
		// nothing.
		r.staged = 0;
		int32_t bytes = aac_encode_from_pcm(aac, r.staging.data(), static_cast<int32_t>(r.staging.size()), out,
						    out_size);
		if (bytes > 0)
			g_record_sink(0, 0, AV_MEDIA_AAC, AV_SUB_OTHER, timestamp, out, bytes);
	}
}

// The period of the capture device also serves as the output limit for each AAC encode, so without
// a valid period the recorder path for type 0 refuses its input.
void ipacenter_capture_thread(void *arg)
{
	auto *c = static_cast<audio_center *>(arg);
	std::vector<uint8_t> pcm(capture_buffer_size), g711(capture_buffer_size), aac_out(capture_buffer_size);
	const int32_t period = alsa_get_chunk_bytes(c->capture);
	recorder_aac rec;
	while (c->state.load() != IPACENTER_STATE_STOPPING) {
		// Idling leaves the device unread and looks at the state again every 100 ms, so resuming
		// or stopping can lag by that much.
		if (c->state.load() == IPACENTER_STATE_IDLE) {
			usleep(100 * 1000);
			continue;
		}
		int32_t n = pcm_read(c->capture, pcm.data(), capture_buffer_size);
		if (n <= 0) {
			// Keeps a device that fails or has no data from turning the loop into a busy spin.
			usleep(10 * 1000);
			continue;
		}
		// Taken once per read, after it returns, and shared by the G.711 and AAC frames made from
		// it, so they stay aligned.
		auto ts = static_cast<uint64_t>(common_get_monotonic_us());
		// With audio disabled or a type other than 0 and 1 nothing is encoded, yet the analysis
		// below still gets the PCM.
		if (c->setting.enable == 1 && (c->setting.type == 0 || c->setting.type == 1)) {
			// One byte per 16-bit sample: 2048 bytes of PCM become 1024 of µ-law, so the buffer,
			// as large as the PCM one, has room to spare.
			int32_t ulaw = g711_ulaw_encode_buffer(pcm.data(), n, g711.data());
			avcenter_insert_frame(0, 0, nullptr, AV_MEDIA_G711, AV_SUB_OTHER, ts, AV_KIND_DISTRIBUTE,
					      g711.data(), ulaw, nullptr);
			// Type 0 reads go through the staging buffer. Type 1 reads go straight to the encoder,
			// whose block size ipacenter_init passed when it opened the device.
			if (c->setting.type == 0) {
				ipacenter_enc_aac_to_queue(c, rec, pcm.data(), n, aac_out.data(), period,
							   static_cast<int64_t>(ts));
			} else {
				/* An empty result (encoder delay) is no frame to hand on. */
				int32_t bytes = aac_encode_from_pcm(c->aac.load(), pcm.data(), n, aac_out.data(), period);
				if (bytes > 0) {
					avcenter_insert_frame(0, 0, nullptr, AV_MEDIA_AAC, AV_SUB_OTHER, ts,
							      AV_KIND_DISTRIBUTE, aac_out.data(), bytes, nullptr);
					g_record_sink(0, 0, AV_MEDIA_AAC, AV_SUB_OTHER, static_cast<int64_t>(ts),
						      aac_out.data(), bytes);
				}
			}
		}
		g_analysis_sink(pcm.data(), n, 4, 0);
		usleep(1000);
	}
	CAMD_LOG(CLOG_INFO, "close.....\n");
}

/* ---- playback task ---- */

/* Tells the playback task that a block came or the state changed. */
void wake_tasks(audio_center *c)
{
	{
		// Counting under the lock closes the gap between the waiter's check of its condition and
		// its going to sleep; without it a notification could fall in between and be lost.
		std::lock_guard lk(c->wake_lock);
		c->wakes.fetch_add(1);
	}
	c->wake.notify_all();
}

/* Waits until wake_tasks ran after `seen` was read (at most a second). */
void wait_for_wake(audio_center *c, uint64_t seen)
{
	std::unique_lock lk(c->wake_lock);
	// Comparing with the earlier count also catches a wake that came before this call. The
	// one-second limit only makes the caller's loop look again.
	c->wake.wait_for(lk, std::chrono::seconds(1), [&] {
		return c->wakes.load() != seen || c->state.load() == IPACENTER_STATE_STOPPING;
	});
}

void ipacenter_playback_thread(void *arg)
{
	auto *c = static_cast<audio_center *>(arg);
	const int32_t period = alsa_get_chunk_bytes(c->playback);
	// pcm_write gets this buffer without its size, so the size chosen here, two periods but at
	// least 32000 bytes, is the only bound.
	std::vector<uint8_t> work(static_cast<size_t>(std::max(2 * period, 32000)));
	bool started = false;
	while (c->state.load() != IPACENTER_STATE_STOPPING) {
		/* Read before looking at the queue, so a block queued after the
		 * look ends the wait below. */
		const uint64_t seen = c->wakes.load();
		if (c->state.load() == IPACENTER_STATE_IDLE) {
			usleep(100 * 1000);
			continue;
		}
		if (queue_is_empty(c->playback_queue)) {
			// Once the queue has run dry, playback again waits for two blocks; a single late block
			// stays queued until another follows.
			started = false;
			wait_for_wake(c, seen);
			continue;
		}
		/* Playing starts only with two blocks in hand. */
		if (!started && queue_get_count(c->playback_queue) < 2) {
			wait_for_wake(c, seen);
			continue;
		}
		started = true;
		void *data = nullptr;
		int32_t size = 0;
		if (queue_peeking_element(c->playback_queue, &data, &size, nullptr, nullptr, nullptr, nullptr, 0) != 0)
			continue;
		// Queued elements are twice the length of their PCM, so half the size is the real length,
		// cut to one period. When playback is idle or disabled the block is skipped but still
		// popped, so old sound does not pile up.
		if (c->state.load() == IPACENTER_STATE_RUNNING && c->setting.enable == 1)
			pcm_write(c->playback, static_cast<const uint8_t *>(data), std::min(size / 2, period), work.data());
		queue_pop(c->playback_queue, nullptr, 0, nullptr, nullptr, nullptr, 0);
		usleep(100 * 1000);
	}
	CAMD_LOG(CLOG_INFO, "close.....\n");
}

} // namespace

/* ---- start, close, restart ---- */

int32_t ipacenter_init(nvram_client *client)
{
	int32_t model_type = nv_int(client, "MODEL_TYPE");
	int32_t feature_in = nv_int(client, "FEATURE_AUDIO_IN");
	int32_t feature_out = nv_int(client, "FEATURE_AUDIO_OUT");
	// Leaves before anything is allocated, so g_center stays null and the accessors give their
	// no-centre answers.
	if (model_type <= 0)
		return 0;
	CAMD_LOG(CLOG_INFO, "-----ipacenter_init-------\n");

	auto *c = new_retrying<audio_center>();
	c->client = client;
	c->model_type = model_type;
	c->feature_in = feature_in;
	c->feature_out = feature_out;
	for (const char *k : {"FEATURE_AUDIO_IN", "FEATURE_AUDIO_MIC_IN", "FEATURE_AUDIO_LINE_IN", "FEATURE_AUDIO_OUT"})
		if (nv_int(client, k) > 0)
			c->has_feature = 1;
	// Two workers, because each task holds one until the centre stops; with fewer the second task
	// would not get to run.
	while (!(c->pool = tpool_create(2, 2, "acenter")))
		usleep(100 * 1000);
	c->state.store(IPACENTER_STATE_RUNNING);
	// Must exist before the centre is published, since ipacenter_insert_playback_data may push to
	// it from then on.
	c->playback_queue = queue_create(IPACENTER_PLAYBACK_QUEUE_SIZE);
	ipacenter_load_audio_setting_from_nvram(c);
	ipacenter_audio_setting_to_device(c);

	const audio_setting &s = c->setting;
	const char *device = s.samplerate == 8000 ? "plughw:0,0" : "default";
	int32_t aac_chunk = 0;
	if (s.type == 1) {
		CAMD_LOG(CLOG_INFO, "AAC Init\n");
		aac_encoder *aac = aac_init(s.samplerate, s.samplerate, 1);
		// Stored before the capture task starts, because with type 1 that task uses the encoder
		// without creating one.
		c->aac.store(aac);
		aac_chunk = aac_get_chunk_size(aac);
	}
	{
		std::unique_lock guard(g_lock);
		g_center.store(c);
	}
	if (feature_in > 0) {
		CAMD_LOG(CLOG_INFO, "open audio device sample rate:%d\n", s.samplerate);
		c->capture = alsa_open(ALSA_TYPE_CAPTURE, device, ALSA_FORMAT_S16_LE, 1, s.samplerate, s.type == 1 ? 1 : 0,
				       aac_chunk);
		// A task that cannot be started is only logged, and the other direction is still brought
		// up.
		if (tpool_add_task(c->pool, ipacenter_capture_thread, c, 0) != 0)
			CAMD_LOG(CLOG_ERROR, "cannot start the capture task\n");
	}
	if (feature_out > 0) {
		c->playback = alsa_open(ALSA_TYPE_PLAYBACK, device, ALSA_FORMAT_S16_LE, 1, s.samplerate, s.type == 1 ? 1 : 0,
					aac_chunk);
		if (tpool_add_task(c->pool, ipacenter_playback_thread, c, 0) != 0)
			CAMD_LOG(CLOG_ERROR, "cannot start the playback task\n");
	}
	run("i2cset -y -f 2 0x1a 0x07 0x0700 w");
	run("amixer cset numid=10 on on");
	run("amixer cset numid=20 on on");
	return 0;
}

int32_t ipacenter_start(nvram_client *client)
{
	if (!client)
		return -1;
	if (g_center.load())
		return 0;
	return ipacenter_init(client);
}

void ipacenter_close(void)
{
	// Without a centre this returns at once, so a second call after a finished close does nothing.
	audio_center *c = g_center.load();
	if (!c)
		return;
	// The state must change before the wake, so that the woken playback task sees it and leaves
	// instead of waiting again.
	c->state.store(IPACENTER_STATE_STOPPING);
	wake_tasks(c);
	CAMD_LOG(CLOG_INFO, "ipacenter_close ***********\n");
	/* Waits for both tasks; pcm_read and pcm_write give up on a broken
	 * device, so the tasks see the state. */
	tpool_destroy(c->pool, 1);
	c->pool = nullptr;
	{
		std::unique_lock guard(g_lock);
		// The writer lock is granted only when every reader has left, and later readers find null.
		// From here on nothing else can reach c, so the frees below need no lock.
		g_center.store(nullptr);
	}
	c->state.store(IPACENTER_STATE_CLOSED);
	aac_free(c->aac.exchange(nullptr));
	alsa_close(c->capture);
	alsa_close(c->playback);
	queue_destroy(c->playback_queue);
	delete c;
	CAMD_LOG(CLOG_INFO, "ipacenter_close exit\n");
}

namespace {

/* What a change of the stored settings asks of a running centre. */
enum class audio_change { none, levels, restart };

// Restart is tested first and wins: if both volume and samplerate changed, the new centre loads
// the volume along with everything else.
audio_change change_between(const audio_setting &now, const audio_setting &wanted)
{
	auto same = [&](int32_t audio_setting::*field) { return now.*field == wanted.*field; };
	if (!same(&audio_setting::enable) || !same(&audio_setting::input_type) || !same(&audio_setting::type) ||
	    !same(&audio_setting::samplerate) || !same(&audio_setting::channels))
		return audio_change::restart;
	if (!same(&audio_setting::input_volume) || !same(&audio_setting::output_volume) ||
	    !same(&audio_setting::input_gain))
		return audio_change::levels;
	return audio_change::none;
}

} // namespace

int32_t ipacenter_update_audio_setting_and_nvram(void)
{
	static std::mutex one_change;
	// Updates run one at a time, so a second caller compares with the settings the first one has
	// put in place.
	std::lock_guard change(one_change);
	audio_center *c = g_center.load();
	if (!c)
		return -1;
	// Copied out because ipacenter_close deletes c before ipacenter_start needs the client.
	nvram_client *client = c->client;
	const audio_setting wanted = stored_setting(client);
	switch (change_between(c->setting, wanted)) {
	case audio_change::none:
		return 0;
	case audio_change::levels: {
		/* The tasks never read the levels; the accessors read under the lock. */
		std::unique_lock guard(g_lock);
		c->setting.input_volume = wanted.input_volume;
		c->setting.output_volume = wanted.output_volume;
		c->setting.input_gain = wanted.input_gain;
		// Released before the shell commands run, so accessors and the playback insert are not
		// held up by them.
		guard.unlock();
		ipacenter_audio_levels_to_device(wanted);
		return 0;
	}
	case audio_change::restart:
		break;
	}
	/* Only the audio track restarts: RTSP sessions, multicast and
	 * recording keep running and meet the new audio when it comes. */
	CAMD_LOG(CLOG_INFO, "ipacenter_close\n");
	ipacenter_close();
	CAMD_LOG(CLOG_INFO, "ipacenter_init\n");
	// Reads the store afresh, so a value saved after the comparison above is picked up too.
	ipacenter_start(client);
	return 0;
}

/* ---- two-way audio ---- */

void ipacenter_insert_playback_data(const uint8_t *data, int32_t length)
{
	std::shared_lock guard(g_lock);
	audio_center *c = g_center.load();
	// The upper limit keeps 2 * length below from overflowing int32_t.
	if (!c || !data || length <= 0 || length > (INT32_MAX / 2))
		return;
	// The element is twice the PCM length and the playback task halves it again: 320 bytes
	// received are queued as 640 and played as 320.
	queue_element *e = queue_element_new(2 * length);
	std::copy_n(data, length, static_cast<uint8_t *>(queue_element_get_data(e)));
	queue_element_set_size(e, 2 * length);
	queue_push_element_ref(c->playback_queue, e, 1);
	queue_close_element(e);
	// Still under the reader lock, as c could otherwise be freed before its condition variable is
	// signalled.
	wake_tasks(c);
}

/* ---- accessors ---- */

namespace {

/* f(centre) under the reader lock, or `none` without a centre. */
template <class F>
int32_t with_center(int32_t none, F f)
{
	// Held while f runs, so f must be short and must not close or update the centre, which would
	// wait for this same lock.
	std::shared_lock guard(g_lock);
	audio_center *c = g_center.load();
	return c ? f(c) : none;
}

} // namespace

// Any channel from 0 up gets the answer for channel 0.
int32_t ipacenter_get_audio_type(int32_t channel)
{
	if (channel < 0)
		return -1;
	return with_center(-1, [](audio_center *c) { return c->setting.type; });
}

int32_t ipacenter_get_samplerate(int32_t channel)
{
	if (channel < 0)
		return -1;
	return with_center(-1, [](audio_center *c) { return c->setting.samplerate; });
}

int32_t ipacenter_get_aac_chunk_size(int32_t channel)
{
	if (channel < 0)
		return 0;
	// With type 0 the encoder appears only when the capture task handles its first PCM block, so
	// the answer can go from 0 to a real size while the centre runs.
	return with_center(0, [](audio_center *c) { return aac_get_chunk_size(c->aac.load()); });
}

int32_t ipacenter_get_aac_config(int32_t, uint32_t *config)
{
	return with_center(0, [config](audio_center *c) { return aac_get_config(c->aac.load(), config); });
}

int32_t ipacenter_get_chunk_bytes(int32_t selector)
{
	return with_center(0, [selector](audio_center *c) {
		return alsa_get_chunk_bytes(selector == 1 ? c->capture : c->playback);
	});
}

int32_t ipacenter_has_audio_feature(void)
{
	return with_center(0, [](audio_center *c) { return c->has_feature; });
}

int32_t ipacenter_get_record_audio_type(int32_t)
{
	return with_center(-1, [](audio_center *c) { return c->setting.type; });
}

int32_t ipacenter_get_record_samplerate(int32_t)
{
	return with_center(0, [](audio_center *c) { return c->setting.samplerate; });
}

int32_t ipacenter_get_audio_enable(int32_t)
{
	return with_center(0, [](audio_center *c) { return c->setting.enable; });
}

/* ---- test hooks ---- */

void ipacenter_set_test_sinks(ipacenter_record_sink record, ipacenter_analysis_sink analysis)
{
	g_record_sink = record ? record : record_insert_frame_to_queue;
	g_analysis_sink = analysis ? analysis : analysis_audio_push_data;
}

// The wake makes a waiting playback task notice the new state at once; a task already idling
// notices within 100 ms. Setting the stopping state ends both tasks, and setting another state
// afterwards does not bring them back.
void ipacenter_test_set_state(int32_t state)
{
	with_center(0, [state](audio_center *c) {
		c->state.store(state);
		wake_tasks(c);
		return 0;
	});
}

int32_t ipacenter_test_playback_count(void)
{
	return with_center(-1, [](audio_center *c) { return queue_get_count(c->playback_queue); });
}
