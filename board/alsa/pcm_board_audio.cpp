/*
 * pcm_board_audio.cpp - the board's sound device: an ALSA external PCM
 * plugin (ioplug) with a microphone and a speaker that run in real time.
 *
 *   pcm.board_audio { type board_audio
 *                     state "/run/board/audio/source"      # the audio source
 *                     speaker "/var/log/board/speaker.raw" }
 *
 * The hardware pointer is the monotonic clock: frames since start x rate.
 * Capture delivers the board's audio source as the application reads, so a
 * reader falling more than one buffer behind overruns; playback keeps the
 * written frames in its own buffer and appends them to the speaker file as
 * the clock consumes them, so a writer that falls behind underruns. Both
 * report the xrun to ALSA like a real device, through the pointer.
 *
 * The source is a small text file written by `board/ctl audio` (atomically,
 * by rename), re-read when it changes:
 *   source tone|silence|noise   frequency HZ
 *   xrun_capture N   xrun_playback N   (each increase: one injected xrun)
 *   fail_capture 0|1            (1: every capture transfer fails with EIO)
 *   fail_setup N  fail_setup_seq S
 *                               (a new S arms a count-down in this process:
 *                               the Nth set-up step from then on - open,
 *                               hw_params, sw_params, prepare, of either
 *                               direction - fails with EIO; N 0 disarms)
 * A missing file means a 1000 Hz tone. Only S16_LE, 1 or 2 channels, 8000
 * to 48000 Hz are offered ("plug" in front converts anything else).
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <atomic>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace {

/* The poll timer fires when the application's wait can end (the frames it
 * waits for are due), and at least this often for what the clock cannot
 * foresee (a stop, a state change made elsewhere). */
constexpr long idle_tick_ns = 20'000'000;
constexpr int16_t tone_amplitude = 16000;
constexpr long source_check_ns = 20'000'000;

enum class source_kind { tone, silence, noise };

struct source_state {
	source_kind kind = source_kind::tone;
	double frequency = 1000;
	unsigned long xrun_capture = 0, xrun_playback = 0;
	bool fail_capture = false;
	unsigned long fail_setup = 0, fail_setup_seq = 0;
};

struct board_pcm {
	snd_pcm_ioplug_t io{};
	std::string state_path, speaker_path;
	int timer_fd = -1;
	int speaker_fd = -1;

	/* source, re-read when the file changes */
	source_state src;
	ino_t src_ino = 0;
	timespec src_mtime{};
	uint64_t src_checked_ns = 0;
	unsigned long xrun_seen = 0; /* injections handled (of this direction) */

	/* running stream */
	bool running = false;
	uint64_t start_ns = 0;
	uint64_t boundary = 0;
	snd_pcm_uframes_t avail_min = 1;
	uint64_t gen_pos = 0;     /* capture: samples generated (phase of the tone) */
	uint64_t rng = 0x9e3779b97f4a7c15ull;
	std::vector<uint8_t> ring; /* playback: the buffer's frames */
	uint64_t written = 0;     /* playback: frames since prepare in the ring */
	uint64_t flushed = 0;     /* playback: frames since start already in the speaker file */
	bool xrun_pending = false; /* an injected xrun the pointer has yet to report */

	/* The clock's side: a thread that plays the speaker in real time and
	 * notices injected xruns while the application is not calling. All of
	 * the above is guarded by lock (io's own fields are ALSA's). */
	std::mutex lock;
	std::thread clock_thread;
	std::atomic<bool> quit{false};
};

uint64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

bool capture(const board_pcm *p)
{
	return p->io.stream == SND_PCM_STREAM_CAPTURE;
}

size_t frame_bytes(const board_pcm *p)
{
	return 2u * p->io.channels;
}

/* One line in the board journal (the format of board/common/journal.h). */
void journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void journal(const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	tm tmv;
	localtime_r(&t.tv_sec, &tmv);
	char stamp[40];
	strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tmv);
	char line[400];
	int n = snprintf(line, sizeof(line), "%s.%06ld alsa %s\n", stamp, t.tv_nsec / 1000, text);
	const char *path = getenv("BOARD_JOURNAL");
	int fd = open(path && *path ? path : "/var/log/board/journal", O_WRONLY | O_APPEND | O_CLOEXEC);
	if (fd >= 0) {
		if (write(fd, line, static_cast<size_t>(std::min(n, static_cast<int>(sizeof(line)) - 1))) < 0) {
		}
		close(fd);
	}
}

void parse_source(const std::string &text, source_state &s)
{
	source_state out;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string line = text.substr(at, end - at);
		at = end + 1;
		char key[32], value[32];
		if (sscanf(line.c_str(), "%31s %31s", key, value) != 2)
			continue;
		std::string k = key, v = value;
		if (k == "source")
			out.kind = v == "silence" ? source_kind::silence : v == "noise" ? source_kind::noise : source_kind::tone;
		else if (k == "frequency")
			out.frequency = std::clamp(atof(value), 1.0, 24000.0);
		else if (k == "xrun_capture")
			out.xrun_capture = strtoul(value, nullptr, 10);
		else if (k == "xrun_playback")
			out.xrun_playback = strtoul(value, nullptr, 10);
		else if (k == "fail_capture")
			out.fail_capture = v == "1";
		else if (k == "fail_setup")
			out.fail_setup = strtoul(value, nullptr, 10);
		else if (k == "fail_setup_seq")
			out.fail_setup_seq = strtoul(value, nullptr, 10);
	}
	s = out;
}

/* Re-reads the source file when it changed (checked at most every 20 ms). */
void refresh_source(board_pcm *p, bool force = false)
{
	uint64_t now = now_ns();
	if (!force && now - p->src_checked_ns < static_cast<uint64_t>(source_check_ns))
		return;
	p->src_checked_ns = now;
	struct stat st;
	if (stat(p->state_path.c_str(), &st) != 0) {
		if (p->src_ino != 0)
			p->src = source_state{};
		p->src_ino = 0;
		return;
	}
	if (!force && st.st_ino == p->src_ino && st.st_mtim.tv_sec == p->src_mtime.tv_sec &&
	    st.st_mtim.tv_nsec == p->src_mtime.tv_nsec)
		return;
	int fd = open(p->state_path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	char buf[1024];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n < 0)
		return;
	parse_source(std::string(buf, static_cast<size_t>(n)), p->src);
	p->src_ino = st.st_ino;
	p->src_mtime = st.st_mtim;
}

/* The set-up fault's count-down, shared by every device this process opens
 * (the program under test opens its devices in its own order). */
struct setup_fault_state {
	std::mutex lock;
	unsigned long seq_seen = 0, left = 0;
} g_setup_fault;

/* True when this set-up step is the one the armed count-down fails. */
bool setup_fault(const source_state &s, snd_pcm_stream_t stream, const char *step)
{
	std::lock_guard guard(g_setup_fault.lock);
	if (s.fail_setup_seq != g_setup_fault.seq_seen) {
		g_setup_fault.seq_seen = s.fail_setup_seq;
		g_setup_fault.left = s.fail_setup;
	}
	if (g_setup_fault.left == 0 || --g_setup_fault.left != 0)
		return false;
	journal("%s %s fails (injected)", stream == SND_PCM_STREAM_CAPTURE ? "capture" : "playback", step);
	return true;
}

unsigned long xrun_requests(const board_pcm *p)
{
	return capture(p) ? p->src.xrun_capture : p->src.xrun_playback;
}

/* Marks an xrun injected since the last look (journaled at once). */
void notice_injection(board_pcm *p)
{
	if (xrun_requests(p) > p->xrun_seen) {
		p->xrun_seen = xrun_requests(p);
		p->xrun_pending = true;
		journal("%s %s (injected)", capture(p) ? "capture" : "playback", capture(p) ? "overrun" : "underrun");
	}
}

/* Frames the clock has moved since start. */
uint64_t elapsed_frames(const board_pcm *p)
{
	if (!p->running)
		return 0;
	return (now_ns() - p->start_ns) * p->io.rate / 1'000'000'000ull;
}

/* Appends the playback frames [flushed, upto) to the speaker file. */
void flush_speaker(board_pcm *p, uint64_t upto)
{
	if (capture(p) || p->ring.empty() || upto <= p->flushed)
		return;
	if (p->speaker_fd < 0)
		p->speaker_fd = open(p->speaker_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	size_t fb = frame_bytes(p);
	uint64_t frames = p->ring.size() / fb;
	while (p->flushed < upto) {
		uint64_t at = p->flushed % frames;
		uint64_t n = std::min(upto - p->flushed, frames - at);
		if (p->speaker_fd >= 0 &&
		    write(p->speaker_fd, p->ring.data() + at * fb, static_cast<size_t>(n * fb)) < 0) {
		}
		p->flushed += n;
	}
}

/* Sets the poll timer to fire at the monotonic time at_ns (at once when it
 * has passed), then every idle tick. */
void arm_poll_at(const board_pcm *p, uint64_t at_ns)
{
	const uint64_t at = std::max<uint64_t>(at_ns, 1);
	itimerspec its{{0, idle_tick_ns},
		       {static_cast<time_t>(at / 1'000'000'000ull), static_cast<long>(at % 1'000'000'000ull)}};
	timerfd_settime(p->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
}

/* Frames the application may move now (read for capture, write for
 * playback), from the clock's position hw. */
uint64_t avail_frames(const board_pcm *p, uint64_t hw)
{
	const uint64_t appl = p->io.appl_ptr;
	if (capture(p))
		return hw > appl ? hw - appl : 0;
	return p->io.buffer_size - std::min<uint64_t>(appl > hw ? appl - hw : 0, p->io.buffer_size);
}

/* Arms the poll timer for when the application's wait ends: at once when
 * it can go on now, else when the clock brings avail_min frames, else
 * (stopped) at the idle tick. Lock held. */
void arm_poll(const board_pcm *p, bool ready)
{
	const uint64_t now = now_ns();
	if (ready) {
		arm_poll_at(p, now);
		return;
	}
	if (!p->running || p->io.rate == 0) {
		arm_poll_at(p, now + idle_tick_ns);
		return;
	}
	const uint64_t appl = p->io.appl_ptr;
	/* The clock position at which avail reaches avail_min. */
	const uint64_t want = capture(p) ? appl + p->avail_min : appl + p->avail_min - std::min<uint64_t>(
										appl + p->avail_min, p->io.buffer_size);
	const uint64_t due = p->start_ns + (want * 1'000'000'000ull + p->io.rate - 1) / p->io.rate;
	arm_poll_at(p, std::min<uint64_t>(std::max(due, now), now + idle_tick_ns));
}

snd_pcm_sframes_t board_pointer(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	if (!p->running)
		return 0;
	refresh_source(p);
	notice_injection(p);
	uint64_t hw = elapsed_frames(p);
	uint64_t appl = io->appl_ptr;
	if (p->xrun_pending) {
		p->xrun_pending = false;
		flush_speaker(p, std::min(hw, p->written));
		return -EPIPE;
	}
	if (capture(p) ? hw > appl + io->buffer_size : hw > p->written) {
		flush_speaker(p, p->written);
		journal("%s %s", capture(p) ? "capture" : "playback", capture(p) ? "overrun" : "underrun");
		return -EPIPE;
	}
	flush_speaker(p, hw);
	return static_cast<snd_pcm_sframes_t>(p->boundary ? hw % p->boundary : hw);
}

/* The clock thread: every few milliseconds. */
void clock_run(board_pcm *p)
{
	while (!p->quit.load()) {
		{
			std::lock_guard guard(p->lock);
			refresh_source(p);
			if (p->running) {
				notice_injection(p);
				if (p->xrun_pending)
					arm_poll(p, true);
				flush_speaker(p, std::min(elapsed_frames(p), p->written));
			}
		}
		/* The source file is looked at no more often than this anyway. */
		usleep(source_check_ns / 1000);
	}
}

int16_t next_sample(board_pcm *p)
{
	uint64_t n = p->gen_pos++;
	switch (p->src.kind) {
	case source_kind::silence:
		return 0;
	case source_kind::noise:
		p->rng ^= p->rng << 13;
		p->rng ^= p->rng >> 7;
		p->rng ^= p->rng << 17;
		return static_cast<int16_t>(p->rng & 0xffff);
	case source_kind::tone:
		break;
	}
	double phase = std::fmod(static_cast<double>(n) * p->src.frequency / p->io.rate, 1.0);
	return static_cast<int16_t>(std::lround(tone_amplitude * std::sin(2.0 * M_PI * phase)));
}

snd_pcm_sframes_t board_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
				 snd_pcm_uframes_t size)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	const snd_pcm_channel_area_t &a = areas[0]; /* interleaved: one area, step = frame */
	auto *base = static_cast<uint8_t *>(a.addr) + (a.first + a.step * offset) / 8;
	size_t fb = frame_bytes(p);
	if (capture(p)) {
		refresh_source(p);
		if (p->src.fail_capture)
			return -EIO;
		for (snd_pcm_uframes_t i = 0; i < size; i++) {
			auto v = static_cast<uint16_t>(next_sample(p));
			for (unsigned c = 0; c < io->channels; c++) {
				base[i * fb + 2 * c] = static_cast<uint8_t>(v & 0xff);
				base[i * fb + 2 * c + 1] = static_cast<uint8_t>(v >> 8);
			}
		}
		return static_cast<snd_pcm_sframes_t>(size);
	}
	/* Playback: into our buffer at the application's position. */
	if (p->ring.empty())
		return -EIO;
	uint64_t frames = p->ring.size() / fb;
	uint64_t at = io->appl_ptr % frames;
	for (snd_pcm_uframes_t done = 0; done < size;) {
		uint64_t n = std::min<uint64_t>(size - done, frames - at);
		memcpy(p->ring.data() + at * fb, base + done * fb, static_cast<size_t>(n * fb));
		done += n;
		at = (at + n) % frames;
	}
	p->written = io->appl_ptr + size;
	return static_cast<snd_pcm_sframes_t>(size);
}

int board_start(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	p->running = true;
	p->start_ns = now_ns();
	p->flushed = 0;
	arm_poll(p, false);
	return 0;
}

int board_stop(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	if (p->running)
		flush_speaker(p, std::min(elapsed_frames(p), p->written));
	p->running = false;
	return 0;
}

int board_prepare(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	refresh_source(p, true);
	if (setup_fault(p->src, io->stream, "prepare"))
		return -EIO;
	p->running = false;
	p->flushed = 0;
	p->written = 0;
	p->xrun_pending = false;
	if (!capture(p))
		p->ring.assign(io->buffer_size * frame_bytes(p), 0);
	return 0;
}

/* Playback drains in real time: waits until the clock has consumed what was
 * written. Capture has nothing to drain. */
int board_drain(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::unique_lock guard(p->lock);
	if (!capture(p) && p->running) {
		uint64_t deadline = now_ns() + (io->buffer_size * 1'000'000'000ull / io->rate) + 1'000'000'000ull;
		while (elapsed_frames(p) < p->written && now_ns() < deadline) {
			guard.unlock();
			usleep(2000);
			guard.lock();
		}
		flush_speaker(p, p->written);
	}
	p->running = false;
	return 0;
}

int board_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	refresh_source(p, true);
	return setup_fault(p->src, io->stream, "hw_params") ? -EIO : 0;
}

int board_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	std::lock_guard guard(p->lock);
	refresh_source(p, true);
	if (setup_fault(p->src, io->stream, "sw_params"))
		return -EIO;
	snd_pcm_uframes_t v = 0;
	if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
		p->avail_min = std::max<snd_pcm_uframes_t>(v, 1);
	if (snd_pcm_sw_params_get_boundary(params, &v) == 0)
		p->boundary = v;
	return 0;
}

int board_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int, unsigned short *revents)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	uint64_t ticks;
	if (read(p->timer_fd, &ticks, sizeof(ticks)) < 0) {
	}
	std::lock_guard guard(p->lock);
	uint64_t hw = elapsed_frames(p), appl = io->appl_ptr;
	uint64_t avail = avail_frames(p, hw);
	bool xrun = io->state == SND_PCM_STATE_XRUN || p->xrun_pending ||
		    (p->running && (capture(p) ? hw > appl + io->buffer_size : hw > appl));
	*revents = 0;
	if (avail >= p->avail_min || xrun)
		*revents = capture(p) ? POLLIN : POLLOUT;
	arm_poll(p, *revents != 0);
	return 0;
}

int board_close(snd_pcm_ioplug_t *io)
{
	auto *p = static_cast<board_pcm *>(io->private_data);
	p->quit.store(true);
	if (p->clock_thread.joinable())
		p->clock_thread.join();
	if (p->running)
		flush_speaker(p, std::min(elapsed_frames(p), p->written));
	if (p->timer_fd >= 0)
		close(p->timer_fd);
	if (p->speaker_fd >= 0)
		close(p->speaker_fd);
	delete p;
	return 0;
}

const snd_pcm_ioplug_callback_t board_callbacks = {
	.start = board_start,
	.stop = board_stop,
	.pointer = board_pointer,
	.transfer = board_transfer,
	.close = board_close,
	.hw_params = board_hw_params,
	.hw_free = nullptr,
	.sw_params = board_sw_params,
	.prepare = board_prepare,
	.drain = board_drain,
	.pause = nullptr,
	.resume = nullptr,
	.poll_descriptors_count = nullptr,
	.poll_descriptors = nullptr,
	.poll_revents = board_poll_revents,
	.dump = nullptr,
	.delay = nullptr,
	.query_chmaps = nullptr,
	.get_chmap = nullptr,
	.set_chmap = nullptr,
};

int set_constraints(snd_pcm_ioplug_t *io)
{
	static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
	static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
	int err;
	if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 256 * 1024)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
	    (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 1024 * 1024)) < 0)
		return err;
	return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(board_audio)
{
	(void)root;
	std::string state = "/run/board/audio/source", speaker = "/var/log/board/speaker.raw";
	snd_config_iterator_t i, next;
	snd_config_for_each(i, next, conf)
	{
		snd_config_t *n = snd_config_iterator_entry(i);
		const char *id;
		if (snd_config_get_id(n, &id) < 0)
			continue;
		std::string key = id;
		if (key == "comment" || key == "type" || key == "hint")
			continue;
		const char *value;
		if ((key == "state" || key == "speaker") && snd_config_get_string(n, &value) == 0) {
			(key == "state" ? state : speaker) = value;
			continue;
		}
		SNDERR("Unknown field %s", id);
		return -EINVAL;
	}

	auto *p = new (std::nothrow) board_pcm;
	if (!p)
		return -ENOMEM;
	p->state_path = state;
	p->speaker_path = speaker;
	p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	itimerspec its{{0, idle_tick_ns}, {0, idle_tick_ns}};
	if (p->timer_fd < 0 || timerfd_settime(p->timer_fd, 0, &its, nullptr) < 0) {
		int err = -errno;
		if (p->timer_fd >= 0)
			close(p->timer_fd);
		delete p;
		return err;
	}
	refresh_source(p, true);
	if (setup_fault(p->src, stream, "open")) {
		close(p->timer_fd);
		delete p;
		return -EIO;
	}
	p->io.version = SND_PCM_IOPLUG_VERSION;
	p->io.name = "board audio";
	p->io.callback = &board_callbacks;
	p->io.private_data = p;
	p->io.poll_fd = p->timer_fd;
	p->io.poll_events = POLLIN;
	p->io.mmap_rw = 0;
	p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
	/* Injections made before this open are not ours. */
	p->io.stream = stream;
	p->xrun_seen = xrun_requests(p);

	int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
	if (err < 0) {
		close(p->timer_fd);
		delete p;
		return err;
	}
	if ((err = set_constraints(&p->io)) < 0) {
		snd_pcm_ioplug_delete(&p->io); /* calls board_close */
		return err;
	}
	try {
		p->clock_thread = std::thread(clock_run, p);
	} catch (const std::system_error &) {
		snd_pcm_ioplug_delete(&p->io);
		return -EAGAIN;
	}
	*pcmp = p->io.pcm;
	return 0;
}

SND_PCM_PLUGIN_SYMBOL(board_audio);

} // extern "C"
