// The RTSP live path: stream centre -> RTP packer -> live session sender ->
// TCP-interleaved clients, with a 1080p30 4 Mbit/s H.264 stream encoded by
// ffmpeg from a test pattern.
//
//   BM_FrameToLastPacket/1, /10: time from a frame entering the stream
//     centre to its last RTP packet (marker bit) reaching every viewer; one
//     frame in flight, frames paced at 30 per second. p50_us and p99_us are
//     the median and 99th percentile over the run.
//   BM_ServerCpuPerViewer/10: server CPU seconds per second at real-time pace
//     (process CPU minus the viewers' and the producer's own threads), in
//     total and per viewer.
//
// Runs in a network namespace of its own (root), so the server's sockets
// touch nothing outside. Other modes, used by bench/rtsp_compare.sh:
//   rtsp_bench --serve PORT H264FILE     serve stream0 from the file at 30 fps
//   rtsp_bench --viewers URL N SECONDS   N TCP viewers that read and drop media
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "camd/live_session_sender.h"
#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/media/connection_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/media/nal_unit.h"
#include "component/media/protocol_rtp.h"
#include "component/media/protocol_rtsp.h"
#include "tests/lib/test_paths.h"

// Handed to posix_spawnp in run, so the child gets this process's environment.
extern char **environ;

namespace {

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

struct frame {
	bytes data;
	bool key;
};

// A steady clock, so stamps taken in a viewer's thread can be subtracted from those of the
// producer.
int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// Counts the calling thread alone, so each viewer and the producer must call it for themselves.
// BM_ServerCpuPerViewer subtracts these from process_cpu to leave the server's share.
double thread_cpu()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

double process_cpu()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs a program found through PATH and waits for it. True only for a normal exit with status 0; a
// signal or a failed start gives false. The arguments are taken by value because argv needs
// writable pointers into them.
bool run(std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		return false;
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Access units of an Annex-B stream with delimiters; the 6-byte delimiter
 * goes, as the video centre's frames lose it. */
std::vector<frame> load_h264(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	bytes b((std::istreambuf_iterator<char>(in)), {});
	std::vector<size_t> starts;
	// Looks for a four-byte start code followed by NAL type 9, the access unit delimiter. The type
	// is the low five bits of the byte after the start code.
	for (size_t i = 0; i + 4 < b.size(); ++i)
		if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1F) == 9)
			starts.push_back(i);
	// The end of the file closes the last frame. Without any delimiter this is the only entry, the
	// loop below does not run and the result is empty, which server::start treats as failure.
	starts.push_back(b.size());
	std::vector<frame> frames;
	for (size_t i = 0; i + 1 < starts.size(); ++i) {
		// Six bytes are the start code, the NAL header and one payload byte. With delimiters at 0
		// and 1000 the first frame holds bytes 6 to 999.
		frame f{bytes(b.begin() + static_cast<long>(starts[i] + 6), b.begin() + static_cast<long>(starts[i + 1])), false};
		f.key = h264_is_idr_frame(f.data.data(), static_cast<int32_t>(f.data.size())) == 1;
		frames.push_back(std::move(f));
	}
	return frames;
}

// Makes 10 s at 30 fps, or 300 frames, with a key frame at least every 30. The h264_metadata
// filter inserts the delimiters load_h264 cuts at. Returns an empty string on failure, which main
// checks for.
std::string encode_test_stream(const std::string &path)
{
	if (!run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
		  "-t", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate",
		  "4M", "-bufsize", "4M", "-g", "30", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", path}))
		return "";
	return path;
}

// Moves the calling thread into a new network namespace. Threads inherit the namespace of their
// creator, so this has to run before the server or a viewer is started.
bool private_network()
{
	if (unshare(CLONE_NEWNET) != 0)
		return false;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	ifreq ifr{};
	std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
	bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
	ifr.ifr_flags |= IFF_UP;
	ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
	close(s);
	return ok;
}

/* ---- the server side ---- */

int32_t apply_ok(video_setting *, const avail_config *, void *) { return 0; }

/* What DESCRIBE tells of the live stream, as camd's service sets it. */
stream_info_ops g_live_ops = {avsetting_get_width, avsetting_get_height, nullptr, nullptr, avsetting_get_encode_type,
			      avcenter_get_parameter_sets};

// Owns the frames and the position in them. next and time_us have no lock, so insert must be
// called from one thread at a time.
struct server {
	rtsp_handler *handler = nullptr;
	std::vector<frame> frames;
	size_t next = 0;
	uint64_t time_us = 1;

	bool start(int port, const std::string &file)
	{
		common_set_log_level(1);
		frames = load_h264(file);
		if (frames.empty())
			return false;
		avcenter_set_setting_dir(test_stream_setting_dir);
		avcenter_sensor_info info = {4, "simsensor"};
		if (avcenter_init(0, 100, &info, 1, 4, apply_ok, nullptr, nullptr, nullptr) != 0)
			return false;
		video_setting s{};
		if (avsetting_get_default_setting(&s) != 0 || avsetting_update_video_setting(&s) != 0)
			return false;
		rtp_init(1458, 1, nullptr);
		handler = new rtsp_handler;
		handler->port = port;
		handler->bypass_login = 1;
		handler->stream_info = &g_live_ops;
		/* UDP sessions get camd's RTCP check (on by default there). */
		handler->rtcp_check = 1;
		// Success is 1 here, whereas the avcenter and avsetting calls above return 0 for it.
		if (rtsp_server_create(handler, nullptr, nullptr, nullptr, nullptr, service_rtsp_play_callback,
				       service_rtcp_check_callback) != 1)
			return false;
		handler->connections = connection_manager_init();
		rtsp_resume(handler);
		/* A key frame first, so the parameter-set cache is filled. */
		while (!frames[next % frames.size()].key)
			++next;
		insert();
		return true;
	}
	// Feeds one frame and loops over the clip: with 300 frames, call number 300 (from 0) takes
	// frame 0 again. time_us does not wrap with it but grows by 33333 us a call, so the timestamps
	// keep rising across the seam.
	void insert()
	{
		const frame &f = frames[next++ % frames.size()];
		avcenter_insert_frame(0, 0, nullptr, AV_MEDIA_H264, f.key ? AV_SUB_KEY : AV_SUB_NON_KEY, time_us,
				      AV_KIND_DISTRIBUTE, f.data.data(), static_cast<int32_t>(f.data.size()), nullptr);
		time_us += 33333;
	}
};

/* ---- viewers ---- */

struct viewer {
	// The atomics are shared while the viewer runs: its thread writes the counters and playing,
	// the controlling thread writes stop. cpu is a plain double, written just before the thread
	// ends, so read it only after the join.
	std::atomic<int64_t> markers{0};
	std::atomic<int64_t> last_marker_ns{0};
	std::atomic<bool> stop{false};
	std::atomic<bool> playing{false};
	double cpu = 0;
	std::thread thread;
};

// A partial send counts as failure. MSG_NOSIGNAL turns a connection closed by the server into an
// error instead of a SIGPIPE that would end the process.
bool send_text(int fd, const std::string &t) { return send(fd, t.data(), t.size(), MSG_NOSIGNAL) == (ssize_t)t.size(); }

/* Reads until the reply of a request has come; what came after it (the
 * first media after PLAY) is left in `rest`. */
bool read_reply(int fd, std::string *rest = nullptr)
{
	char buf[4096];
	std::string got;
	while (got.find("\r\n\r\n") == std::string::npos) {
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		// Covers a closed connection, an error and the receive timeout set in viewer_main alike.
		if (n <= 0)
			return false;
		got.append(buf, static_cast<size_t>(n));
	}
	// end is the offset just past the reply, first its headers and then also its body. With
	// headers of 120 bytes and Content-Length 300 it becomes 420, and bytes from there on are
	// media.
	size_t end = got.find("\r\n\r\n") + 4;
	size_t cl = got.find("Content-Length: ");
	// A match beyond the headers belongs to later data and must not be taken as this reply's
	// length. The 16 below is the length of "Content-Length: ".
	if (cl != std::string::npos && cl < end) {
		end += std::stoul(got.substr(cl + 16));
		while (got.size() < end) {
			ssize_t n = recv(fd, buf, sizeof buf, 0);
			if (n <= 0)
				return false;
			got.append(buf, static_cast<size_t>(n));
		}
	}
	if (rest)
		*rest = got.substr(end);
	return got.compare(0, 15, "RTSP/1.0 200 OK") == 0;
}

// One client: handshake, then a loop that counts marker packets until stop is set or the server
// closes. If the connection or handshake fails, markers stays 0 and playing false, which is how
// the callers notice.
void viewer_main(viewer *v, std::string host, int port, std::string path)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	inet_pton(AF_INET, host.c_str(), &a.sin_addr);
	// Wakes a blocked recv after a second, so the loop below sees stop even when no media arrives.
	timeval tv{1, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return;
	}
	std::string url = "rtsp://" + host + ":" + std::to_string(port) + path;
	// Each request goes out only after the reply to the one before. The PLAY reply is read apart,
	// since media may follow it in the same segment.
	bool ok = send_text(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n") && read_reply(fd) &&
		  send_text(fd, "SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n") &&
		  read_reply(fd) && send_text(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n\r\n");
	std::string first;
	ok = ok && read_reply(fd, &first);
	v->playing = ok;
	// The interleaved length has 16 bits, so a frame takes at most 4 + 65535 bytes. An incomplete
	// one therefore always leaves room in these 256 KiB for the next recv.
	std::vector<uint8_t> buf(1 << 18);
	// Media that came with the PLAY reply goes in first; dropping it could leave the parser in the
	// middle of a frame.
	std::memcpy(buf.data(), first.data(), std::min(first.size(), buf.size()));
	size_t have = std::min(first.size(), buf.size());
	double cpu0 = thread_cpu();
	while (ok && !v->stop) {
		ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
		if (n == 0)
			break;
		// A timeout lands here and simply leads to another look at stop.
		if (n < 0)
			continue;
		have += static_cast<size_t>(n);
		size_t pos = 0;
		/* Interleaved frames; the marker bit ends a video frame. */
		while (have - pos >= 4) {
			if (buf[pos] != '$') {
				++pos; /* a reply among the media */
				continue;
			}
			// Big-endian length after '$' and the channel byte: 0x05 0xB2 gives 1458.
			size_t len = static_cast<size_t>(buf[pos + 2] << 8 | buf[pos + 3]);
			// The frame is not complete yet; its start is kept for the next recv.
			if (have - pos < 4 + len)
				break;
			// 12 bytes is the fixed RTP header. Its second byte, at pos + 5 behind the four-byte
			// prefix, carries the marker in the top bit.
			if (len >= 12 && (buf[pos + 5] & 0x80)) {
				// The stamp is stored before the count goes up, so whoever sees the new count also
				// finds the matching time.
				v->last_marker_ns = now_ns();
				v->markers++;
			}
			pos += 4 + len;
		}
		// Moves the unparsed tail to the front. The ranges can overlap, which memcpy does not
		// allow.
		std::memmove(buf.data(), buf.data() + pos, have - pos);
		have -= pos;
	}
	v->cpu = thread_cpu() - cpu0;
	close(fd);
}

// The viewers are held by pointer because their threads keep the address, and growing the vector
// would move viewers stored in it directly.
std::vector<std::unique_ptr<viewer>> start_viewers(int n, const std::string &host, int port, const std::string &path)
{
	std::vector<std::unique_ptr<viewer>> out;
	for (int i = 0; i < n; ++i) {
		out.push_back(std::make_unique<viewer>());
		out.back()->thread = std::thread(viewer_main, out.back().get(), host, port, path);
	}
	return out;
}

// All flags are set before the first join, so the viewers wind down together rather than each
// adding its own receive timeout of up to a second.
void stop_viewers(std::vector<std::unique_ptr<viewer>> &vs)
{
	for (auto &v : vs)
		v->stop = true;
	for (auto &v : vs)
		v->thread.join();
}

// Set by main for the benchmarks only; the --serve and --viewers modes leave it null.
server *g_server = nullptr;
constexpr int kPort = 8554;

// Feeds frames at about 30 a second until each viewer has had a marker packet. One viewer that
// failed to connect keeps this going to the 10 s deadline and makes it return false.
bool wait_playing(std::vector<std::unique_ptr<viewer>> &vs)
{
	auto deadline = clock_type::now() + std::chrono::seconds(10);
	/* Frames must flow for the viewers' first key frame to come. */
	while (clock_type::now() < deadline) {
		bool all = true;
		for (auto &v : vs)
			all = all && v->markers.load() > 0;
		if (all)
			return true;
		g_server->insert();
		std::this_thread::sleep_for(std::chrono::milliseconds(33));
	}
	return false;
}

void BM_FrameToLastPacket(benchmark::State &state)
{
	auto vs = start_viewers(static_cast<int>(state.range(0)), "127.0.0.1", kPort, "/stream0");
	if (!wait_playing(vs)) {
		stop_viewers(vs);
		state.SkipWithError("viewers did not start");
		return;
	}
	std::vector<double> lat;
	auto next = clock_type::now();
	for (auto _ : state) {
		std::vector<int64_t> before;
		// The counts must be taken before the insert, or a quick packet would already be included
		// and the wait below would miss it.
		for (auto &v : vs)
			before.push_back(v->markers.load());
		int64_t t0 = now_ns();
		g_server->insert();
		int64_t last = 0;
		for (size_t i = 0; i < vs.size(); ++i) {
			// Waiting for the viewers one after another does not distort the result, since each
			// stamps its own arrival and the latest stamp is used. The 2 s limit, counted from t0
			// for all of them, keeps a silent viewer from hanging the run.
			while (vs[i]->markers.load() == before[i] && now_ns() - t0 < 2000000000LL)
				std::this_thread::yield();
			last = std::max(last, vs[i]->last_marker_ns.load());
		}
		double seconds = (last - t0) / 1e9;
		lat.push_back(seconds * 1e6);
		// The latest stamp is older than t0 when no viewer got a packet in time; a nanosecond then
		// stands in for the negative time.
		state.SetIterationTime(seconds > 0 ? seconds : 1e-9);
		next += std::chrono::microseconds(33333);
		// Sleeping to an absolute time keeps the pace from drifting. With manual timing the sleep
		// is not part of the reported time.
		std::this_thread::sleep_until(next);
	}
	stop_viewers(vs);
	std::sort(lat.begin(), lat.end());
	if (!lat.empty()) {
		state.counters["p50_us"] = lat[lat.size() / 2];
		// With 600 sorted samples the median is entry 300 and the 99th percentile entry 594.
		state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
	}
}

void BM_ServerCpuPerViewer(benchmark::State &state)
{
	int n = static_cast<int>(state.range(0));
	auto vs = start_viewers(n, "127.0.0.1", kPort, "/stream0");
	if (!wait_playing(vs)) {
		stop_viewers(vs);
		state.SkipWithError("viewers did not start");
		return;
	}
	// Read once all viewers receive, so the process total leaves out connecting and the
	// handshakes.
	double cpu0 = process_cpu(), self0 = thread_cpu();
	auto t0 = clock_type::now();
	auto next = t0;
	for (auto _ : state) {
		g_server->insert();
		next += std::chrono::microseconds(33333);
		std::this_thread::sleep_until(next);
	}
	double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
	double self = thread_cpu() - self0;
	// Taken before stop_viewers, so the total leaves out the shutdown. The viewers' own figures
	// can only be added up after it, when their threads are joined.
	double total = process_cpu() - cpu0;
	stop_viewers(vs);
	double viewers_cpu = 0;
	for (auto &v : vs)
		viewers_cpu += v->cpu;
	double server_cpu = total - self - viewers_cpu;
	// Two CPU seconds over a 20 s run with 10 viewers would give 0.1 in total and 0.01 per viewer.
	state.counters["server_cpu_s_per_s"] = server_cpu / wall;
	state.counters["cpu_s_per_s_per_viewer"] = server_cpu / wall / n;
}

// 600 iterations at 33333 us each make a run of about 20 s, two passes through the 300-frame clip.
BENCHMARK(BM_FrameToLastPacket)->Arg(1)->Arg(10)->Iterations(600)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerCpuPerViewer)->Arg(10)->Iterations(600)->Unit(benchmark::kMillisecond);

// Returns only when the start fails; otherwise it feeds frames until the process is killed.
int serve(int port, const std::string &file)
{
	server s;
	if (!s.start(port, file))
		return 1;
	std::printf("serving\n");
	// Output to a pipe is buffered, so without the flush a script waiting for this word would not
	// see it.
	std::fflush(stdout);
	auto next = clock_type::now();
	for (;;) {
		s.insert();
		next += std::chrono::microseconds(33333);
		std::this_thread::sleep_until(next);
	}
}

int viewers(const std::string &url, int n, int seconds)
{
	/* rtsp://HOST:PORT/PATH */
	std::string rest = url.substr(7);
	std::string hostport = rest.substr(0, rest.find('/'));
	std::string path = rest.substr(rest.find('/'));
	std::string host = hostport.substr(0, hostport.find(':'));
	int port = std::stoi(hostport.substr(hostport.find(':') + 1));
	auto vs = start_viewers(n, host, port, path);
	// The time includes connecting and the handshake, so the viewers receive media for slightly
	// less than this.
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	int64_t frames = 0;
	int playing = 0;
	for (auto &v : vs) {
		frames += v->markers.load();
		playing += v->playing.load() ? 1 : 0;
	}
	stop_viewers(vs);
	std::printf("viewers %d playing, %lld marker packets\n", playing, static_cast<long long>(frames));
	// Success needs the PLAY of every viewer to have been accepted; the packet count does not
	// affect the exit status.
	return playing == n ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	// Both extra modes are handled before the namespace is made, so they use the caller's network
	// and can reach each other from separate processes.
	if (argc >= 4 && std::strcmp(argv[1], "--serve") == 0)
		return serve(std::atoi(argv[2]), argv[3]);
	if (argc >= 5 && std::strcmp(argv[1], "--viewers") == 0)
		return viewers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
	if (!private_network()) {
		std::fprintf(stderr, "rtsp_bench: needs root for a private network namespace\n");
		return 1;
	}
	char dir[] = "/tmp/rtsp_bench.XXXXXX";
	if (!mkdtemp(dir))
		return 1;
	std::string file = encode_test_stream(std::string(dir) + "/s.h264");
	// Stays allocated until the process ends, since the server's threads go on using it.
	g_server = new server;
	if (file.empty() || !g_server->start(kPort, file)) {
		std::fprintf(stderr, "rtsp_bench: set-up failed\n");
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	run({"rm", "-rf", dir});
	/* The server's threads keep running; leave without tearing them down. */
	std::fflush(stdout);
	// Skips static destructors and exit handlers, which would run under the live threads. It does
	// not flush stdio either, hence the explicit fflush.
	_exit(0);
}
