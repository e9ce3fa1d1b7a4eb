#include "component/media/av_stream_center.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

static_assert(sizeof(frame_info) == 308);
static_assert(sizeof(video_setting) == 204);
static_assert(sizeof(rtp_packed_element) == 12368);

using bytes = std::vector<uint8_t>;
using clock_type = std::chrono::steady_clock;

std::atomic<int32_t> g_idr_requests{0};
int32_t apply_ok(video_setting *, const avail_config *, void *) { return 0; }
int32_t count_idr(int32_t, int32_t, void *)
{
	g_idr_requests++;
	return 0;
}

/* The test packer: a packed element of one "packet" that carries the reader's
 * id and the frame bytes, so each reader's element is its own. */
int32_t test_size(int32_t, int32_t, int32_t, const uint8_t *, int32_t size, const avcenter_parameter_sets *, void *)
{
	return RTP_ELEMENT_HEADER_SIZE + 4 + size;
}
/* The replay values the test packer was last handed, and its calls. */
avcenter_replay_info g_packed_replay;
std::atomic<int32_t> g_pack_calls{0};
int32_t test_pack(int32_t, int32_t, int32_t, const uint8_t *frame, int32_t size, const avcenter_parameter_sets *,
		  uint64_t, int32_t, uint8_t *element, int32_t element_size, void *reader, const avcenter_replay_info *replay)
{
	g_pack_calls++;
	g_packed_replay = replay ? *replay : avcenter_replay_info{};
	if (element_size < RTP_ELEMENT_HEADER_SIZE + 4 + size)
		return 0;
	auto *head = reinterpret_cast<rtp_packed_element *>(element);
	std::memset(head, 0, sizeof(*head));
	head->count = 1;
	head->length[0] = 4 + size;
	int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(reader));
	std::memcpy(element + RTP_ELEMENT_HEADER_SIZE, &id, 4);
	std::memcpy(element + RTP_ELEMENT_HEADER_SIZE + 4, frame, static_cast<size_t>(size));
	return RTP_ELEMENT_HEADER_SIZE + 4 + size;
}

const bytes sc4 = {0, 0, 0, 1};

/* Frame `index` of a synthetic GOP of 10 (index % 10 == 0 is the key frame):
 * parameter sets before each key slice, the index inside the slice. */
bytes make_frame(int32_t media, int32_t index, int32_t filler = 64)
{
	bool key = index % 10 == 0;
	bytes f;
	auto add = [&](bytes b) { f.insert(f.end(), b.begin(), b.end()); };
	if (media == AV_MEDIA_H264) {
		if (key) {
			add(sc4), add({0x67, 0x42, 0x00, 0x1F, 0xAB});
			add(sc4), add({0x68, 0xCE, 0x38, 0x80});
		}
		add(sc4), add({static_cast<uint8_t>(key ? 0x65 : 0x41)});
	} else if (media == AV_MEDIA_H265) {
		if (key) {
			add(sc4), add({0x40, 0x01, 0x0C, 0x01, 0xFF});
			add(sc4), add({0x42, 0x01, 0x01, 0x01, 0x60});
			add(sc4), add({0x44, 0x01, 0xC1, 0x72, 0xB4});
		}
		add(sc4), add({static_cast<uint8_t>(key ? 0x26 : 0x02), 0x01});
	} else {
		add({0xFF, 0xD8});
	}
	for (int s = 0; s < 4; ++s)
		f.push_back(static_cast<uint8_t>(index >> (8 * s)));
	for (int32_t i = 0; i < filler; ++i)
		f.push_back(static_cast<uint8_t>(index + i));
	return f;
}

int32_t sub_of(int32_t media, int32_t index)
{
	if (media != AV_MEDIA_H264 && media != AV_MEDIA_H265)
		return AV_SUB_OTHER;
	return index % 10 == 0 ? AV_SUB_KEY : AV_SUB_NON_KEY;
}

/* Inserts like the video centre, pacing on the raw queue so that it is never
 * refused (the test is about readers, not about an overrun producer). */
int32_t produce(int32_t stream, int32_t media, int32_t index, int32_t kind = AV_KIND_DISTRIBUTE)
{
	auto deadline = clock_type::now() + std::chrono::seconds(30);
	while (avcenter_get_raw_queue_count() >= AVCENTER_RAW_QUEUE_SIZE / 2 && clock_type::now() < deadline)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	bytes f = make_frame(media, index);
	return avcenter_insert_frame(0, stream, nullptr, media, sub_of(media, index), static_cast<uint64_t>(index), kind,
				     f.data(), (int32_t)f.size(), nullptr);
}

template <typename Pred>
bool wait_for(Pred pred, int seconds = 30)
{
	auto deadline = clock_type::now() + std::chrono::seconds(seconds);
	while (!pred()) {
		if (clock_type::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

/* Everything a consumer took from one reader. */
struct received {
	std::atomic<size_t> count{0}; /* elements popped, read by other threads */
	std::vector<int64_t> index;
	std::vector<int32_t> media;
	std::vector<int32_t> sub;
	std::vector<bytes> data;
};

/* Pops one element (waiting up to wait_s seconds, 0: none): false when
 * none came. */
bool pop_one(queue *q, received *out, uint32_t wait_s = 1)
{
	void *data;
	int32_t size;
	int64_t value;
	int32_t media, sub;
	if (queue_peeking_element(q, &data, &size, &value, &media, &sub, nullptr, wait_s) != 0)
		return false;
	out->index.push_back(value);
	out->media.push_back(media);
	out->sub.push_back(sub);
	out->data.emplace_back(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
	queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
	out->count.store(out->index.size());
	return true;
}

/* Every frame inserted so far has reached its readers: the raw thread lets
 * go of a frame on its queue only once it has served them all. */
bool all_delivered()
{
	return wait_for([] { return avcenter_get_raw_queue_count() == 0; });
}

/* Takes all a reader holds, once every frame inserted has reached it. */
void drain(queue *q, received *out)
{
	EXPECT_TRUE(all_delivered());
	while (pop_one(q, out, 0))
		;
}

class AvStreamCenter : public testing::Test {
protected:
	void SetUp() override
	{
		avcenter_set_setting_dir(test_stream_setting_dir);
		avcenter_sensor_info info = {4, "simsensor"};
		ASSERT_EQ(avcenter_init(0, 100, &info, 1, 4, apply_ok, nullptr, count_idr, nullptr), 0);
		ASSERT_EQ(avcenter_register_packer(AV_PACK_RTP_UDP, test_size, test_pack), 0);
		ASSERT_EQ(avcenter_register_packer(AV_PACK_RTP_TCP, test_size, test_pack), 0);
		g_idr_requests = 0;
	}
	void TearDown() override { avcenter_close(); }

	/* Applies the file's default setting (H.264 stream 0, H.265 stream 1, MJPEG 2 and 3). */
	void apply_default()
	{
		video_setting s = {};
		ASSERT_EQ(avsetting_get_default_setting(&s), 0);
		ASSERT_EQ(avsetting_update_video_setting(&s), 0);
	}
};

TEST_F(AvStreamCenter, ArgumentsAndReaderLimits)
{
	bytes f = make_frame(AV_MEDIA_H264, 0);
	struct {
		int32_t sensor, stream, media, size;
	} bad[] = {{1, 0, 1, 10}, {0, 4, 1, 10}, {0, 0, 0, 10}, {0, 0, 9, 10}, {0, 0, 1, 0}};
	for (auto &b : bad)
		EXPECT_EQ(avcenter_insert_frame(b.sensor, b.stream, nullptr, b.media, 1, 0, 0, f.data(), b.size, nullptr), -1);
	EXPECT_EQ(avcenter_register_packer(4, test_size, test_pack), -1);
	EXPECT_EQ(avcenter_register_packer(1, nullptr, test_pack), -1);
	EXPECT_EQ(avrequire_create(0, 0, nullptr, 1, 0, 4, 0, 8, nullptr), nullptr);
	EXPECT_EQ(avrequire_create(0, 0, nullptr, 1, 0, AV_PACK_RTP_MULTICAST, 0, 8, nullptr), nullptr) << "no packer";
	EXPECT_EQ(avrequire_create(0, 4, nullptr, 1, 0, 0, 0, 8, nullptr), nullptr);
	EXPECT_EQ(avrequire_create(1, 0, nullptr, 1, 0, 0, 0, 8, nullptr), nullptr);
	EXPECT_EQ(avrequire_create(0, 0, nullptr, 0, 9, 0, 0, 8, nullptr), nullptr);

	/* File readers: the fifth of a limit of 4 is refused. */
	std::vector<avrequire *> readers;
	for (int i = 0; i < 4; ++i)
		readers.push_back(avrequire_create(0, 0, "/sd/a.mp4", 0, 0, 0, 0, 8, nullptr));
	EXPECT_EQ(avrequire_create(0, 0, "/sd/b.mp4", 0, 0, 0, 0, 8, nullptr), nullptr);
	/* Live readers up to 18 in total; the 19th is refused. */
	while (readers.size() < AVCENTER_MAX_REQUIRES)
		readers.push_back(avrequire_create(0, 0, nullptr, 1, 0, 0, 0, 8, nullptr));
	for (avrequire *r : readers)
		ASSERT_NE(r, nullptr);
	EXPECT_EQ(avrequire_create(0, 0, nullptr, 1, 0, 0, 0, 8, nullptr), nullptr);
	/* After one release a new reader gets the lowest free slot. */
	int32_t freed = avrequire_get_slot(readers[5]);
	avrequire_release(readers[5]);
	avrequire *again = avrequire_create(0, 1, nullptr, 2, 0, 0, 0, 8, nullptr);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(avrequire_get_slot(again), freed);
	readers[5] = again;
	for (avrequire *r : readers)
		avrequire_release(r);
}

/* An H.264 and an H.265 GOP reach 18 readers: raw readers get a private copy,
 * packed readers their own element; nothing is lost or duplicated. */
TEST_F(AvStreamCenter, GopReachesEighteenReaders)
{
	struct reader_spec {
		int32_t stream, video, packing;
	};
	std::vector<reader_spec> specs;
	for (int i = 0; i < AVCENTER_MAX_REQUIRES; ++i)
		specs.push_back({i % 2, i % 2 ? AV_MEDIA_H265 : AV_MEDIA_H264,
				 i % 3 == 0 ? AV_PACK_RAW : (i % 3 == 1 ? AV_PACK_RTP_UDP : AV_PACK_RTP_TCP)});
	std::vector<avrequire *> readers;
	for (size_t i = 0; i < specs.size(); ++i) {
		readers.push_back(avrequire_create(0, specs[i].stream, nullptr, specs[i].video, AV_MEDIA_G711,
						   specs[i].packing, 0, 256, reinterpret_cast<void *>(i + 1)));
		ASSERT_NE(readers.back(), nullptr);
	}
	EXPECT_EQ(avrequire_create(0, 0, nullptr, 1, 0, 0, 0, 256, nullptr), nullptr);

	constexpr int32_t kFrames = 40; /* four GOPs per stream */
	std::vector<received> got(readers.size());
	std::atomic<bool> stop{false};
	std::vector<std::thread> consumers;
	for (size_t i = 0; i < readers.size(); ++i)
		consumers.emplace_back([&, i] {
			while (!stop && got[i].count.load() < static_cast<size_t>(kFrames + 4))
				pop_one(avrequire_frame_queue(readers[i]), &got[i]);
		});
	for (int32_t n = 0; n < kFrames; ++n) {
		EXPECT_EQ(produce(0, AV_MEDIA_H264, n), 1);
		EXPECT_EQ(produce(1, AV_MEDIA_H265, n), 1);
		if (n % 10 == 5) {
			EXPECT_EQ(produce(0, AV_MEDIA_G711, 1000 + n), 1);
		}
	}
	EXPECT_TRUE(wait_for([&] {
		for (auto &g : got)
			if (g.count.load() < static_cast<size_t>(kFrames + 4))
				return false;
		return true;
	}));
	stop = true;
	for (auto &t : consumers)
		t.join();
	/* Whatever came beyond the GOPs (a duplicate) is counted below. */
	for (size_t i = 0; i < readers.size(); ++i)
		drain(avrequire_frame_queue(readers[i]), &got[i]);

	for (size_t i = 0; i < readers.size(); ++i) {
		SCOPED_TRACE(i);
		const received &g = got[i];
		ASSERT_EQ(g.index.size(), static_cast<size_t>(kFrames + 4));
		int32_t next = 0;
		for (size_t k = 0; k < g.index.size(); ++k) {
			bool audio = g.media[k] == AV_MEDIA_G711;
			int32_t media = audio ? AV_MEDIA_G711 : specs[i].video;
			if (!audio) {
				EXPECT_EQ(g.index[k], next++) << "lost or duplicated frame";
			}
			bytes want = make_frame(media, static_cast<int32_t>(g.index[k]));
			if (specs[i].packing == AV_PACK_RAW) {
				EXPECT_EQ(g.data[k], want);
			} else {
				ASSERT_EQ(g.data[k].size(), RTP_ELEMENT_HEADER_SIZE + 4 + want.size());
				int32_t id;
				std::memcpy(&id, g.data[k].data() + RTP_ELEMENT_HEADER_SIZE, 4);
				EXPECT_EQ(id, static_cast<int32_t>(i + 1)) << "element packed for another reader";
				EXPECT_EQ(bytes(g.data[k].begin() + RTP_ELEMENT_HEADER_SIZE + 4, g.data[k].end()), want);
			}
			EXPECT_EQ(g.sub[k], sub_of(media, static_cast<int32_t>(g.index[k])));
		}
	}
	for (avrequire *r : readers)
		avrequire_release(r);
}

TEST_F(AvStreamCenter, RawReadersGetPrivateCopies)
{
	avrequire *a = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 8, nullptr);
	avrequire *b = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 8, nullptr);
	ASSERT_EQ(produce(0, AV_MEDIA_H264, 0), 1);
	ASSERT_TRUE(wait_for([&] { return queue_get_count(avrequire_frame_queue(a)) == 1 &&
					  queue_get_count(avrequire_frame_queue(b)) == 1; }));
	void *da, *db;
	int32_t sa, sb;
	ASSERT_EQ(queue_peeking_element(avrequire_frame_queue(a), &da, &sa, nullptr, nullptr, nullptr, nullptr, 0), 0);
	ASSERT_EQ(queue_peeking_element(avrequire_frame_queue(b), &db, &sb, nullptr, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_NE(da, db);
	ASSERT_EQ(sa, sb);
	EXPECT_EQ(std::memcmp(da, db, static_cast<size_t>(sa)), 0);
	queue_release_peek(avrequire_frame_queue(a));
	queue_release_peek(avrequire_frame_queue(b));
	/* Releasing one reader leaves the other's frame intact. */
	avrequire_release(a);
	received got;
	ASSERT_TRUE(pop_one(avrequire_frame_queue(b), &got));
	EXPECT_EQ(got.data[0], make_frame(AV_MEDIA_H264, 0));
	avrequire_release(b);
}

TEST_F(AvStreamCenter, KeyFrameRequestStartsAtKeyFrame)
{
	apply_default();
	g_idr_requests = 0;
	avrequire *r = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, AV_MEDIA_G711, AV_PACK_RAW, 1, 64, nullptr);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(g_idr_requests.load(), 1) << "stream 0 is H.264 in the default setting";
	for (int32_t n = 5; n < 10; ++n)
		produce(0, AV_MEDIA_H264, n);
	produce(0, AV_MEDIA_G711, 500);
	for (int32_t n = 10; n < 13; ++n)
		produce(0, AV_MEDIA_H264, n);
	received got;
	for (int i = 0; i < 4; ++i)
		ASSERT_TRUE(pop_one(avrequire_frame_queue(r), &got));
	EXPECT_EQ(got.index, (std::vector<int64_t>{500, 10, 11, 12}));
	EXPECT_EQ(got.sub[1], AV_SUB_KEY);
	avrequire_release(r);

	/* Stream 2 is MJPEG: no key frame is requested. */
	r = avrequire_create(0, 2, nullptr, AV_MEDIA_MJPEG, 0, AV_PACK_RAW, 1, 8, nullptr);
	EXPECT_EQ(g_idr_requests.load(), 1);
	avrequire_release(r);
}

TEST_F(AvStreamCenter, ParameterSetCacheFillsWithoutReaders)
{
	parameter_set_buffer sps, pps, vps;
	EXPECT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), -1);
	EXPECT_EQ(produce(0, AV_MEDIA_H264, 3), 0) << "nobody wants it, and it is not a key frame";
	EXPECT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), -1);
	EXPECT_EQ(produce(0, AV_MEDIA_H264, 10), 0);
	ASSERT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), 0);
	EXPECT_EQ(sps.raw[0], 0x67);
	EXPECT_EQ(pps.raw[0], 0x68);
	EXPECT_EQ(avcenter_get_parameter_sets(0, 0, nullptr, nullptr, &vps), -1) << "no VPS in H.264";
	EXPECT_EQ(produce(1, AV_MEDIA_H265, 0), 0);
	ASSERT_EQ(avcenter_get_parameter_sets(0, 1, &sps, &pps, &vps), 0);
	EXPECT_EQ(vps.raw[0], 0x40);
	EXPECT_EQ(avcenter_get_parameter_sets(0, 4, &sps, nullptr, nullptr), -1);
	EXPECT_EQ(avcenter_get_raw_queue_count(), 0);

	/* A settings change clears the cache until the next key frame. */
	apply_default();
	EXPECT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), -1);
	produce(0, AV_MEDIA_H264, 20);
	EXPECT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), 0);
}

/* The newest-frame queue holds the newest MJPEG frame offered (the bitstream
 * reader offers one at most every 200 ms); readers are not needed. */
TEST_F(AvStreamCenter, NewestFrameQueueKeepsLatestFrame)
{
	uint8_t *buffer = reinterpret_cast<uint8_t *>(1);
	uint64_t ts = 0;
	EXPECT_EQ(avcenter_get_latest_frame(0, 2, &buffer, &ts), 0);
	EXPECT_EQ(buffer, nullptr);
	/* A snapshot reader busy all along must not pin an older frame. */
	std::atomic<bool> reading{true};
	std::thread reader([&] {
		while (reading) {
			uint8_t *b = nullptr;
			uint64_t t = 0;
			avcenter_get_latest_frame(0, 2, &b, &t);
			std::free(b);
		}
	});
	for (int32_t n = 1; n <= 3; ++n)
		EXPECT_EQ(produce(2, AV_MEDIA_MJPEG, n * 200000, AV_KIND_NEWEST), 1);
	EXPECT_TRUE(wait_for([&] {
		uint8_t *b = nullptr;
		uint64_t t = 0;
		int32_t n = avcenter_get_latest_frame(0, 2, &b, &t);
		std::free(b);
		return n > 0 && t == 600000;
	}));
	reading = false;
	reader.join();
	for (int twice = 0; twice < 2; ++twice) {
		int32_t size = avcenter_get_latest_frame(0, 2, &buffer, &ts);
		ASSERT_GT(size, 0);
		EXPECT_EQ(bytes(buffer, buffer + size), make_frame(AV_MEDIA_MJPEG, 600000));
		EXPECT_EQ(ts, 600000u);
		std::free(buffer);
	}
	EXPECT_EQ(avcenter_get_latest_frame(0, 3, &buffer, &ts), 0);
	apply_default();
	EXPECT_EQ(avcenter_get_latest_frame(0, 2, &buffer, &ts), 0) << "a settings change empties it";
}

/* A slow reader loses only frames of its own, and resumes at a key frame;
 * readers that keep up lose nothing. */
TEST_F(AvStreamCenter, SlowReaderLosesOnlyItsOwnFrames)
{
	avrequire *slow = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 3, nullptr);
	avrequire *fast[2] = {avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 256, nullptr),
			      avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RTP_UDP, 0, 256, nullptr)};
	constexpr int32_t kFrames = 25;
	for (int32_t n = 0; n < kFrames; ++n)
		produce(0, AV_MEDIA_H264, n);
	received fast_got[2];
	for (int i = 0; i < 2; ++i) {
		drain(avrequire_frame_queue(fast[i]), &fast_got[i]);
		std::vector<int64_t> all(kFrames);
		for (int32_t n = 0; n < kFrames; ++n)
			all[n] = n;
		EXPECT_EQ(fast_got[i].index, all);
	}
	/* The slow reader holds its first three frames, skipped 3..9, and was
	 * not served again before the next key frame, which found it full. */
	received slow_got;
	drain(avrequire_frame_queue(slow), &slow_got);
	EXPECT_EQ(slow_got.index, (std::vector<int64_t>{0, 1, 2}));
	/* Each frame it lost is counted; the others lost none. */
	EXPECT_EQ(avrequire_skipped_frames(slow), kFrames - 3);
	EXPECT_EQ(avrequire_skipped_frames(fast[0]) + avrequire_skipped_frames(fast[1]), 0);
	for (int32_t n = kFrames; n < 32; ++n)
		produce(0, AV_MEDIA_H264, n);
	drain(avrequire_frame_queue(slow), &slow_got);
	EXPECT_EQ(slow_got.index, (std::vector<int64_t>{0, 1, 2, 30, 31})) << "resumes at the key frame 30";
	EXPECT_EQ(avrequire_skipped_frames(slow), 27) << "25..29 lost while waiting for the key frame";
	for (avrequire *r : {slow, fast[0], fast[1]})
		avrequire_release(r);
}

/* Shared readers of one packing format get the same element, packed once per
 * frame without reader data; readers of their own and file readers are still
 * packed for each. */
TEST_F(AvStreamCenter, SharedReadersTakeOneElementPerFormat)
{
	EXPECT_EQ(avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW | AV_PACK_SHARED, 0, 8, nullptr), nullptr);
	auto id = [](intptr_t v) { return reinterpret_cast<void *>(v); };
	struct row {
		int32_t packing;
		int32_t want_id; /* the reader data the element was packed with */
	};
	const std::vector<row> rows = {
		{AV_PACK_RTP_UDP | AV_PACK_SHARED, 0}, {AV_PACK_RTP_UDP | AV_PACK_SHARED, 0},
		{AV_PACK_RTP_TCP | AV_PACK_SHARED, 0}, {AV_PACK_RTP_TCP | AV_PACK_SHARED, 0},
		{AV_PACK_RTP_UDP, 5},
	};
	std::vector<avrequire *> readers;
	for (size_t i = 0; i < rows.size(); ++i) {
		readers.push_back(avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, rows[i].packing, 0, 8,
						   id(rows[i].want_id ? rows[i].want_id : static_cast<intptr_t>(i + 1))));
		ASSERT_NE(readers.back(), nullptr);
	}
	avrequire *file = avrequire_create(0, 0, "/sd/a.mp4", 0, 0, AV_PACK_RTP_TCP | AV_PACK_SHARED, 0, 8, id(7));
	ASSERT_NE(file, nullptr);

	constexpr int32_t kFrames = 3;
	g_pack_calls = 0;
	for (int32_t n = 0; n < kFrames; ++n)
		produce(0, AV_MEDIA_H264, n);
	bytes f = make_frame(AV_MEDIA_H264, 0);
	ASSERT_EQ(avcenter_insert_frame(0, 0, "/sd/a.mp4", AV_MEDIA_H264, AV_SUB_KEY, 0, 0, f.data(), (int32_t)f.size(),
					nullptr), 1);
	ASSERT_TRUE(wait_for([&] { return queue_get_count(avrequire_frame_queue(file)) > 0; }));
	received from_file;
	ASSERT_TRUE(pop_one(avrequire_frame_queue(file), &from_file));
	int32_t file_id;
	std::memcpy(&file_id, from_file.data[0].data() + RTP_ELEMENT_HEADER_SIZE, 4);
	EXPECT_EQ(file_id, 7) << "a file frame is packed for its reader alone";
	/* One pack per frame for each shared format and one for the reader of
	 * its own; one for the file frame. */
	EXPECT_EQ(g_pack_calls.load(), kFrames * 3 + 1);

	for (int32_t n = 0; n < kFrames; ++n) {
		SCOPED_TRACE(n);
		std::vector<void *> data(rows.size());
		for (size_t i = 0; i < rows.size(); ++i) {
			int32_t size = 0;
			int64_t value = -1;
			ASSERT_EQ(queue_peeking_element(avrequire_frame_queue(readers[i]), &data[i], &size, &value, nullptr,
							nullptr, nullptr, 0), 0);
			EXPECT_EQ(value, n);
			int32_t got_id;
			std::memcpy(&got_id, static_cast<uint8_t *>(data[i]) + RTP_ELEMENT_HEADER_SIZE, 4);
			EXPECT_EQ(got_id, rows[i].want_id);
			bytes want = make_frame(AV_MEDIA_H264, n);
			EXPECT_EQ(bytes(static_cast<uint8_t *>(data[i]) + RTP_ELEMENT_HEADER_SIZE + 4,
					static_cast<uint8_t *>(data[i]) + size),
				  want);
		}
		EXPECT_EQ(data[0], data[1]) << "same format: the same element";
		EXPECT_EQ(data[2], data[3]);
		EXPECT_NE(data[0], data[2]) << "another format: its own element";
		EXPECT_NE(data[0], data[4]) << "a reader of its own: its own element";
		for (avrequire *r : readers)
			queue_pop(avrequire_frame_queue(r), nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	/* A reader let go while the others still hold the element. */
	produce(0, AV_MEDIA_H264, kFrames);
	/* Every reader must hold it before the others' copies are dropped below:
	 * one still to be served would find it ahead of the next frames. */
	ASSERT_TRUE(wait_for([&] {
		for (size_t i = 1; i < readers.size(); ++i)
			if (queue_get_count(avrequire_frame_queue(readers[i])) == 0)
				return false;
		return true;
	}));
	avrequire_release(readers[0]);
	received last;
	ASSERT_TRUE(pop_one(avrequire_frame_queue(readers[1]), &last));
	EXPECT_EQ(bytes(last.data[0].begin() + RTP_ELEMENT_HEADER_SIZE + 4, last.data[0].end()),
		  make_frame(AV_MEDIA_H264, kFrames));
	for (size_t i = 2; i < readers.size(); ++i)
		queue_pop(avrequire_frame_queue(readers[i]), nullptr, 0, nullptr, nullptr, nullptr, 0);

	/* Consumers on threads of their own read the shared elements while they
	 * are delivered, and each lets go of its reader when done. */
	constexpr int32_t kMore = 20;
	std::vector<received> got(readers.size());
	std::vector<std::thread> consumers;
	for (size_t i = 1; i < readers.size(); ++i)
		consumers.emplace_back([&, i] {
			auto deadline = clock_type::now() + std::chrono::seconds(60);
			while (got[i].count.load() < static_cast<size_t>(kMore) && clock_type::now() < deadline)
				pop_one(avrequire_frame_queue(readers[i]), &got[i]);
			avrequire_release(readers[i]);
		});
	for (int32_t n = 0; n < kMore; ++n) {
		/* Within the readers' queues of 8: none is skipped. */
		ASSERT_TRUE(wait_for([&] {
			for (size_t i = 1; i < readers.size(); ++i)
				if (got[i].count.load() + 4 < static_cast<size_t>(n))
					return false;
			return true;
		}));
		produce(0, AV_MEDIA_H264, kFrames + 1 + n);
	}
	for (auto &t : consumers)
		t.join();
	for (size_t i = 1; i < readers.size(); ++i) {
		ASSERT_EQ(got[i].data.size(), static_cast<size_t>(kMore)) << i;
		for (int32_t k = 0; k < kMore; ++k)
			EXPECT_EQ(bytes(got[i].data[k].begin() + RTP_ELEMENT_HEADER_SIZE + 4, got[i].data[k].end()),
				  make_frame(AV_MEDIA_H264, kFrames + 1 + k));
	}
	avrequire_release(file);
}

TEST_F(AvStreamCenter, FileFramesReachOnlyTheirFileReaders)
{
	avrequire *live = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, AV_MEDIA_AAC, AV_PACK_RAW, 0, 8, nullptr);
	avrequire *file_a = avrequire_create(0, 0, "/sd/a.mp4", 0, 0, AV_PACK_RTP_TCP, 0, 8, reinterpret_cast<void *>(7));
	avrequire *file_b = avrequire_create(0, 0, "/sd/b.mp4", 0, 0, AV_PACK_RAW, 0, 8, nullptr);
	bytes f = make_frame(AV_MEDIA_H264, 10);
	const avcenter_replay_info replay = {.flag = 1, .seq = 300, .wallclock = 1700000000, .discontinuity = 0, .value = 0};
	EXPECT_EQ(avcenter_insert_frame(0, 0, "/sd/a.mp4", AV_MEDIA_H264, AV_SUB_KEY, 10, 0, f.data(), (int32_t)f.size(),
					&replay), 1);
	/* An audio frame of another stream still reaches the live reader. */
	produce(3, AV_MEDIA_AAC, 77);
	received a, b, l;
	ASSERT_TRUE(pop_one(avrequire_frame_queue(file_a), &a));
	/* The replay values travel with the frame to the packer. */
	EXPECT_EQ(g_packed_replay.flag, 1);
	EXPECT_EQ(g_packed_replay.seq, 300);
	EXPECT_EQ(g_packed_replay.wallclock, 1700000000);
	ASSERT_TRUE(pop_one(avrequire_frame_queue(live), &l));
	EXPECT_EQ(l.index, (std::vector<int64_t>{77}));
	ASSERT_TRUE(all_delivered());
	EXPECT_FALSE(pop_one(avrequire_frame_queue(file_b), &b, 0));
	EXPECT_EQ(queue_get_count(avrequire_frame_queue(live)), 0);
	for (avrequire *r : {live, file_a, file_b})
		avrequire_release(r);
}

TEST_F(AvStreamCenter, CloseReleasesReadersAndQueuedFrames)
{
	for (int i = 0; i < 5; ++i)
		avrequire_create(0, i % 4, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 8, nullptr);
	for (int32_t n = 0; n < 10; ++n)
		produce(0, AV_MEDIA_H264, n);
	/* TearDown closes with readers and frames left; ASan/LSan builds check the frees. */
}

} // namespace
