/* Tests of the RTP packer: packet boundaries, NAL-unit handling, JPEG and
 * audio payload headers, timing and the packed element layout. */
#include "component/media/protocol_rtp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Passed to rtp_init as a callback. The AAC test expects timestamps to advance by 1024 per frame,
// half of this byte count, so the two numbers must change together.
int32_t aac_chunk() { return 2048; } /* 1024 samples of 16-bit mono */

// One packet cut out of an element. The accessors read the fixed RTP header by offset without
// checking the size, so rtp must hold at least 12 bytes before they are used.
struct packet {
	bytes prefix; /* 4 bytes with format 2 */
	bytes rtp;    /* header and payload */
	// The marker is the top bit of the second header byte and the payload type is the other seven,
	// so 0xE1 reads as marker 1 and type 97.
	int marker() const { return rtp[1] >> 7; }
	int pt() const { return rtp[1] & 0x7F; }
	uint16_t seq() const { return static_cast<uint16_t>(rtp[2] << 8 | rtp[3]); }
	uint32_t ts() const { return static_cast<uint32_t>(rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]); }
	bool ext() const { return rtp[0] & 0x10; }
	// The extension adds 16 bytes to the 12-byte header: 4 bytes of profile and length, then three
	// 32-bit words. Another extension size would make the 28 here wrong.
	bytes payload() const { return bytes(rtp.begin() + (ext() ? 28 : 12), rtp.end()); }
};

class RtpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		rtp_test_reset();
		rtp_init(1458, 1, aac_chunk);
		// The session comes after rtp_init and is new for each test, so expected sequence numbers
		// and timestamps can start at 0.
		session = rtp_session_create();
	}
	void TearDown() override
	{
		rtp_session_free(session);
		rtp_test_reset();
	}

	/* Packs one frame into an element sized by the stream centre's size
	 * function and splits the result into packets; checks the layout. */
	std::vector<packet> pack(int media, int key, int packing, const bytes &frame, uint64_t time_us = 1000000,
				 const parameter_set_buffer *sps = nullptr, const parameter_set_buffer *pps = nullptr,
				 int ext_flag = 0, int ext_seq = 0)
	{
		int32_t size = rtp_avcenter_size(media, key ? AV_SUB_KEY : AV_SUB_NON_KEY, packing, frame.data(),
						 static_cast<int32_t>(frame.size()), nullptr, session);
		EXPECT_GT(size, 0);
		// The fill is non-zero so that stale bytes show up: the zero check on the unused length
		// entries below passes only if the packer clears them itself.
		element.assign(static_cast<size_t>(size), 0xEE);
		// The result is kept in a member because an empty packet list is ambiguous: 0 means the
		// call was refused, while RTP_ELEMENT_HEADER_SIZE means an element was written with no
		// packets in it.
		used = rtp_get_h264_general_rtp_packet(media, key, packing, frame.data(), static_cast<int32_t>(frame.size()),
						       sps, pps, time_us, element.data(), size, session, ext_flag, ext_seq,
						       1700000000, 0);
		std::vector<packet> out;
		// After a refusal the element may still hold only the fill bytes, so its count and lengths
		// must not be read.
		if (used <= 0)
			return out;
		EXPECT_LE(used, size);
		auto *t = reinterpret_cast<const rtp_packed_element *>(element.data());
		size_t pos = RTP_ELEMENT_HEADER_SIZE;
		for (int i = 0; i < t->count; ++i) {
			packet p;
			size_t len = static_cast<size_t>(t->length[i]);
			// In the TCP format the table's length covers the 4-byte interleaved prefix too: '$',
			// the channel and a 16-bit length.
			size_t pre = packing == AV_PACK_RTP_TCP ? 4 : 0;
			p.prefix.assign(element.begin() + static_cast<long>(pos), element.begin() + static_cast<long>(pos + pre));
			p.rtp.assign(element.begin() + static_cast<long>(pos + pre), element.begin() + static_cast<long>(pos + len));
			if (pre) {
				EXPECT_EQ(p.prefix[0], '$');
				// The length inside the prefix leaves out the prefix itself, so a table entry of
				// 1445 goes with a prefix length of 1441.
				EXPECT_EQ((p.prefix[2] << 8 | p.prefix[3]), static_cast<int>(len - 4));
			}
			pos += len;
			out.push_back(p);
		}
		// Packets lie back to back after the element header, so the walk has to end exactly at the
		// used size.
		EXPECT_EQ(static_cast<int32_t>(pos), used) << "lengths must add up to the used size";
		for (int i = t->count; i < RTP_ELEMENT_MAX_PACKETS; ++i)
			EXPECT_EQ(t->length[i], 0);
		return out;
	}

	rtp_session *session = nullptr;
	bytes element;
	int32_t used = 0;
};

// Builds a NAL unit behind a 4-byte start code. The size counts the header bytes but not the start
// code, so nal({0x41}, 1429) returns 1433 bytes. The fill should not be zero, since runs of zeros
// could be taken for part of a start code.
bytes nal(std::initializer_list<uint8_t> header, size_t size, uint8_t fill = 0xAB)
{
	bytes b = {0, 0, 0, 1};
	b.insert(b.end(), header);
	while (b.size() < size + 4)
		b.push_back(fill);
	return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes b;
	for (const bytes &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}

parameter_set_buffer ps(std::initializer_list<uint8_t> raw)
{
	// Value initialisation sets length to 0, which the loop relies on as its first write index.
	parameter_set_buffer b{};
	for (uint8_t v : raw)
		b.raw[b.length++] = v;
	return b;
}

// Pins the largest unit sent whole. With 1429 bytes the packet is 12 + 1429 = 1441. With 1430 the
// unit is split: its header byte moves into the two FU-A bytes, and the remaining 1429 bytes go
// out as 1428 + 1. The TCP rows add the 4-byte prefix but split at the same size.
TEST_F(RtpTest, H264SingleUnitAndFuaBoundary)
{
	struct row {
		size_t nal_size;
		int packing;
		std::vector<int> lengths;
	} rows[] = {
		{1429, AV_PACK_RTP_UDP, {1441}},
		{1430, AV_PACK_RTP_UDP, {12 + 2 + 1428, 12 + 2 + 1}},
		{1429, AV_PACK_RTP_TCP, {1445}},
		{1430, AV_PACK_RTP_TCP, {4 + 12 + 2 + 1428, 4 + 12 + 2 + 1}},
	};
	for (const row &r : rows) {
		// A new session for each row restarts the numbering, which the seq check of 0 at the end
		// of the loop needs.
		rtp_session_free(session);
		session = rtp_session_create();
		auto pk = pack(AV_MEDIA_H264, 0, r.packing, nal({0x41}, r.nal_size));
		ASSERT_EQ(pk.size(), r.lengths.size()) << r.nal_size;
		auto *t = reinterpret_cast<const rtp_packed_element *>(element.data());
		for (size_t i = 0; i < pk.size(); ++i)
			EXPECT_EQ(t->length[i], r.lengths[i]);
		EXPECT_EQ(pk.back().marker(), 1);
		if (pk.size() == 2) {
			EXPECT_EQ(pk[0].marker(), 0);
			// 0x7C is NRI 3 with type 28 (FU-A). The expected value does not follow the NRI of the
			// slice header, which is 2 in 0x41.
			EXPECT_EQ(pk[0].rtp[12], 0x7C);
			// The FU header keeps the original unit type, here 1, in its low bits. 0x80 flags the
			// first fragment and 0x40 the last.
			EXPECT_EQ(pk[0].rtp[13], 0x80 | 1);
			EXPECT_EQ(pk[1].rtp[13], 0x40 | 1);
		} else {
			EXPECT_EQ(pk[0].rtp[12], 0x41);
		}
		EXPECT_EQ(pk[0].pt(), RTP_PT_H264);
		EXPECT_EQ(pk[0].seq(), 0);
	}
}

TEST_F(RtpTest, H264KeyFrameSendsCachedSetsAndSkipsSei)
{
	parameter_set_buffer sps = ps({0x67, 0x4D, 0x40, 0x1F, 0x11});
	parameter_set_buffer pps = ps({0x68, 0xEE, 0x3C});
	// Access unit delimiter, SPS, PPS, SEI and an IDR slice. The in-band SPS and PPS differ from
	// the cached ones, so the payload checks show which were sent. The slice leaves 2999 bytes
	// after its header: 1428 + 1428 + 143, hence three fragments.
	bytes key = cat({nal({0x09}, 2), nal({0x67, 0x4D}, 10), nal({0x68}, 4), nal({0x06, 0x05}, 30), nal({0x65}, 3000)});
	auto pk = pack(AV_MEDIA_H264, 1, AV_PACK_RTP_UDP, key, 1000000, &sps, &pps);
	ASSERT_EQ(pk.size(), 5u); /* SPS, PPS, three FU-A packets of the IDR */
	EXPECT_EQ(pk[0].payload(), bytes(sps.raw, sps.raw + sps.length));
	EXPECT_EQ(pk[1].payload(), bytes(pps.raw, pps.raw + pps.length));
	// Cached sets each carry the marker, unlike sets taken from the frame itself, which the last
	// part of this test expects to have marker 0.
	EXPECT_EQ(pk[0].marker(), 1);
	EXPECT_EQ(pk[1].marker(), 1);
	EXPECT_EQ(pk[2].rtp[13], 0x80 | 5);
	EXPECT_EQ(pk[3].marker(), 0);
	EXPECT_EQ(pk[4].marker(), 1);
	for (size_t i = 0; i < pk.size(); ++i)
		EXPECT_EQ(pk[i].seq(), i);

	/* A non-key frame: only its slice. */
	auto next = pack(AV_MEDIA_H264, 0, AV_PACK_RTP_UDP, cat({nal({0x06}, 20), nal({0x41}, 100)}), 1040000, &sps, &pps);
	ASSERT_EQ(next.size(), 1u);
	EXPECT_EQ(next[0].rtp[12], 0x41);
	// Numbering runs on across frames: the key frame used 0 to 4.
	EXPECT_EQ(next[0].seq(), 5);
	// 40000 microseconds on the 90 kHz video clock are 3600 ticks, counted from the session's
	// first frame.
	EXPECT_EQ(next[0].ts(), 3600u);

	/* Without a cache the frame's own SPS and PPS go out. */
	auto own = pack(AV_MEDIA_H264, 1, AV_PACK_RTP_UDP, key, 1080000);
	ASSERT_EQ(own.size(), 5u);
	EXPECT_EQ(own[0].rtp[12], 0x67);
	EXPECT_EQ(own[1].rtp[12], 0x68);
	EXPECT_EQ(own[0].marker(), 0);
}

TEST_F(RtpTest, H264MultiSliceFramePerNalUnit)
{
	/* Four slices, one of them fragmented: each slice keeps its own NAL
	 * header and only the frame's last packet has the marker. */
	bytes frame = cat({nal({0x65, 0x88}, 500, 1), nal({0x65, 0x8A}, 2000, 2), nal({0x65, 0x8C}, 700, 3),
			   nal({0x65, 0x8E}, 50, 4)});
	auto pk = pack(AV_MEDIA_H264, 1, AV_PACK_RTP_TCP, frame);
	// Units of 500, 700 and 50 bytes travel whole. The 2000-byte one leaves 1999 bytes after its
	// header, split into 1428 + 571, which makes five packets.
	ASSERT_EQ(pk.size(), 5u);
	EXPECT_EQ(pk[0].rtp[12], 0x65);
	EXPECT_EQ(pk[0].payload().size(), 500u);
	EXPECT_EQ(pk[1].rtp[12], 0x7C);
	EXPECT_EQ(pk[1].rtp[13], 0x85);
	EXPECT_EQ(pk[2].rtp[13], 0x45);
	EXPECT_EQ(pk[3].rtp[12], 0x65);
	// Each slice has its own fill value, so the last byte tells which slice a packet came from.
	EXPECT_EQ(pk[3].payload().back(), 3);
	EXPECT_EQ(pk[4].payload().size(), 50u);
	for (size_t i = 0; i + 1 < pk.size(); ++i)
		EXPECT_EQ(pk[i].marker(), 0) << i;
	EXPECT_EQ(pk[4].marker(), 1);
	/* The bytes of the fragmented slice come back whole. */
	bytes joined = {0x65};
	for (int i = 1; i <= 2; ++i) {
		bytes p = pk[static_cast<size_t>(i)].payload();
		// The first two payload bytes are the FU indicator and FU header. The original NAL header
		// is not repeated in the fragments, so joined starts with it.
		joined.insert(joined.end(), p.begin() + 2, p.end());
	}
	// The second slice starts after the first start code, the 500-byte slice and another start
	// code, at offset 508.
	EXPECT_EQ(joined, bytes(frame.begin() + 4 + 500 + 4, frame.begin() + 4 + 500 + 4 + 2000));
}

TEST_F(RtpTest, H264ManySmallSlicesFitTheSizedElement)
{
	std::vector<bytes> parts;
	bytes frame;
	for (int i = 0; i < 200; ++i) {
		// Sizes run from 1500 to 1699, all above the 1429 limit, so every slice needs two packets.
		// This makes the size estimate cover headers and prefixes for 400 packets plus the
		// extension asked for below.
		bytes n = nal({0x41}, 1500 + static_cast<size_t>(i));
		frame.insert(frame.end(), n.begin(), n.end());
	}
	auto pk = pack(AV_MEDIA_H264, 0, AV_PACK_RTP_TCP, frame, 1000000, nullptr, nullptr, 1, 7);
	ASSERT_GT(used, 0);
	EXPECT_EQ(pk.size(), 400u);
}

TEST_F(RtpTest, H265KeyFrameAndFragments)
{
	// The H.265 unit type sits in bits 1 to 6 of the first byte: 0x40 is 32 (VPS), 0x4E is 39
	// (SEI) and 0x26 is 19 (IDR).
	bytes frame = cat({nal({0x40, 0x01}, 20), nal({0x42, 0x01}, 40), nal({0x44, 0x01}, 8), nal({0x4E, 0x01}, 30),
			   nal({0x26, 0x01}, 3000)});
	auto pk = pack(AV_MEDIA_H265, 1, AV_PACK_RTP_UDP, frame);
	ASSERT_EQ(pk.size(), 6u); /* VPS, SPS, PPS, 3 FUs; SEI skipped */
	EXPECT_EQ(pk[0].rtp[12], 0x40);
	EXPECT_EQ(pk[1].rtp[12], 0x42);
	EXPECT_EQ(pk[2].rtp[12], 0x44);
	// 0x62 is type 49, the H.265 fragmentation unit, shifted left by one. The type of the
	// fragmented slice, 19, moves to the third byte.
	EXPECT_EQ(pk[3].rtp[12], 0x62);
	EXPECT_EQ(pk[3].rtp[13], 0x01);
	EXPECT_EQ(pk[3].rtp[14], 0x80 | 19);
	// H.265 needs three fragmentation bytes where H.264 needs two, so each fragment carries one
	// byte less: 2998 = 1427 + 1427 + 144.
	EXPECT_EQ(pk[3].payload().size(), 3u + 1427u);
	EXPECT_EQ(pk[5].rtp[14], 0x40 | 19);
	EXPECT_EQ(pk[0].pt(), RTP_PT_H265);
	EXPECT_EQ(pk[4].marker(), 0);
	EXPECT_EQ(pk[5].marker(), 1);
}

TEST_F(RtpTest, ReplayExtensionOnFirstPacketOnly)
{
	auto pk = pack(AV_MEDIA_H264, 0, AV_PACK_RTP_UDP, nal({0x41}, 3000), 1000000, nullptr, nullptr, 1, 300);
	ASSERT_EQ(pk.size(), 3u);
	ASSERT_TRUE(pk[0].ext());
	const uint8_t *e = pk[0].rtp.data() + 12;
	EXPECT_EQ(e[0], 0xAB);
	EXPECT_EQ(e[1], 0xAC);
	// The extension length counts 32-bit words after its 4-byte header, giving the 16 bytes that
	// payload() skips.
	EXPECT_EQ(e[3], 3);
	uint32_t ntp = static_cast<uint32_t>(e[4] << 24 | e[5] << 16 | e[6] << 8 | e[7]);
	// NTP seconds start in 1900 and Unix seconds in 1970, 2208988800 seconds apart. The sum,
	// 3908988800, still fits in 32 unsigned bits.
	EXPECT_EQ(ntp, static_cast<uint32_t>(1700000000ULL + 2208988800ULL));
	EXPECT_EQ(e[12], 0x00); /* not a clean point */
	// Only the low byte of the sequence argument is kept: 300 is 0x12C.
	EXPECT_EQ(e[13], 0x2C);
	EXPECT_FALSE(pk[1].ext());
	EXPECT_FALSE(pk[2].ext());
}

TEST_F(RtpTest, AudioPayloadsAndClocks)
{
	bytes g711(320, 0x7F);
	for (uint32_t i = 0; i < 3; ++i) {
		auto pk = pack(AV_MEDIA_G711, 0, AV_PACK_RTP_TCP, g711, 5000000 + i * 40000);
		ASSERT_EQ(pk.size(), 1u);
		// At 8 kHz with one byte per sample, 40000 microseconds are 320 samples, the same as the
		// frame's byte count.
		EXPECT_EQ(pk[0].ts(), 320 * i);
		EXPECT_EQ(pk[0].seq(), i);
		EXPECT_EQ(pk[0].rtp[1], 0x00);
		EXPECT_EQ(pk[0].prefix[1], 2); /* audio channel */
		EXPECT_EQ(pk[0].payload(), g711);
	}
	// The AAC times start far below the G.711 ones just used, so a new session gives them their
	// own time base and numbering.
	rtp_session_free(session);
	session = rtp_session_create();
	bytes aac(371, 0x21);
	for (uint32_t i = 0; i < 2; ++i) {
		auto pk = pack(AV_MEDIA_AAC, 0, AV_PACK_RTP_UDP, aac, 1000 + i * 64000);
		ASSERT_EQ(pk.size(), 1u);
		EXPECT_EQ(pk[0].rtp[1], 0xE1);
		EXPECT_EQ(pk[0].ts(), 1024 * i);
		bytes pl = pk[0].payload();
		EXPECT_EQ(pl[0], 0x00);
		// The first two bytes give the AU header length in bits, 16. The AU header that follows
		// holds a 13-bit size and a 3-bit index: 371 is stored as 11 and 19 << 3, read back as 11
		// * 32 + 19.
		EXPECT_EQ(pl[1], 0x10);
		EXPECT_EQ((pl[2] << 5) | (pl[3] >> 3), 371);
		EXPECT_EQ(pl[3] & 7, 0);
		EXPECT_EQ(bytes(pl.begin() + 4, pl.end()), aac);
	}
}

/* A baseline JPEG: SOI, two DQT tables, SOF0 with the given Y sampling,
 * a DHT, SOS, scan bytes, EOI. */
bytes jpeg(uint8_t y_sampling, int width, int height, size_t scan, bool share_tables = true)
{
	bytes b = {0xFF, 0xD8};
	for (uint8_t id = 0; id < 2; ++id) {
		// The segment length 67 covers its own two bytes, the id byte and 64 values. Table 0 holds
		// 1 to 64 and table 1 holds 101 to 164, so a swapped pair is noticed.
		b.insert(b.end(), {0xFF, 0xDB, 0x00, 67, id});
		for (int i = 0; i < 64; ++i)
			b.push_back(static_cast<uint8_t>(id * 100 + i + 1));
	}
	// Y uses table 0 and Cb table 1. With share_tables false, Cr points to table 0 instead, so the
	// two chroma components disagree.
	b.insert(b.end(), {0xFF, 0xC0, 0x00, 17, 8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
			   static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 3, 1, y_sampling, 0, 2, 0x11, 1, 3,
			   0x11, static_cast<uint8_t>(share_tables ? 1 : 0)});
	b.insert(b.end(), {0xFF, 0xC4, 0x00, 4, 0x00, 0x00});
	b.insert(b.end(), {0xFF, 0xDA, 0x00, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
	// The values stop at 250, so the scan never contains 0xFF and cannot be mistaken for a marker.
	for (size_t i = 0; i < scan; ++i)
		b.push_back(static_cast<uint8_t>(i % 251));
	b.insert(b.end(), {0xFF, 0xD9});
	return b;
}

TEST_F(RtpTest, JpegTypesTablesAndFragments)
{
	struct row {
		uint8_t sampling;
		int type; /* -1: no packets */
	} rows[] = {{0x21, 0}, {0x22, 1}, {0x11, -1}, {0x41, -1}};
	for (const row &r : rows) {
		bytes pic = jpeg(r.sampling, 640, 480, 3000);
		auto pk = pack(AV_MEDIA_MJPEG, 0, AV_PACK_RTP_UDP, pic);
		if (r.type < 0) {
			// An unsupported sampling still gives a valid element with a count of 0, not a return
			// value of 0.
			EXPECT_EQ(used, RTP_ELEMENT_HEADER_SIZE);
			EXPECT_TRUE(pk.empty());
			continue;
		}
		// The first payload spends 8 + 4 + 128 bytes on headers and tables, later ones only 8, so
		// the first two both come to 1400 bytes.
		ASSERT_EQ(pk.size(), 3u); /* 1260 + 1392 + 350 (EOI included) */
		size_t offset = 0;
		bytes scan;
		for (size_t i = 0; i < pk.size(); ++i) {
			bytes pl = pk[i].payload();
			EXPECT_LE(pl.size(), static_cast<size_t>(RTP_JPEG_MAX_PAYLOAD));
			EXPECT_EQ(pk[i].pt(), RTP_PT_JPEG);
			// The 24-bit offset counts scan data only, not the tables: 0, 1260, 2652.
			EXPECT_EQ(static_cast<size_t>(pl[1] << 16 | pl[2] << 8 | pl[3]), offset);
			EXPECT_EQ(pl[4], r.type);
			// A Q value of 255 tells the receiver that the quantization tables travel in the
			// stream, so they must follow in the packet at offset 0.
			EXPECT_EQ(pl[5], 255);
			// Width and height are sent in units of 8 pixels, which is why a width of 644 is
			// turned down below.
			EXPECT_EQ(pl[6], 640 / 8);
			EXPECT_EQ(pl[7], 480 / 8);
			size_t data_at = 8;
			if (i == 0) {
				EXPECT_EQ((pl[10] << 8 | pl[11]), 128);
				EXPECT_EQ(pl[12], 1);       /* Y table id 0, value 1 */
				EXPECT_EQ(pl[12 + 64], 101); /* Cb/Cr table id 1 */
				data_at = 12 + 128;
			}
			scan.insert(scan.end(), pl.begin() + static_cast<long>(data_at), pl.end());
			offset += pl.size() - data_at;
			EXPECT_EQ(pk[i].marker(), i + 1 == pk.size() ? 1 : 0);
		}
		EXPECT_EQ(scan.size(), 3002u);
		EXPECT_EQ(bytes(scan.end() - 2, scan.end()), (bytes{0xFF, 0xD9}));
	}
	/* Cb and Cr with different tables, a picture without SOF, a width not
	 * divisible by 8: no packets. */
	for (const bytes &bad : {jpeg(0x22, 640, 480, 100, false), jpeg(0x22, 644, 480, 100),
				 bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 1, 2, 3}, bytes{0xFF, 0xD8, 0x12, 0x34}}) {
		auto pk = pack(AV_MEDIA_MJPEG, 0, AV_PACK_RTP_UDP, bad);
		EXPECT_EQ(used, RTP_ELEMENT_HEADER_SIZE);
		EXPECT_TRUE(pk.empty());
	}
}

TEST_F(RtpTest, RefusesWhatDoesNotFit)
{
	bytes frame = nal({0x65}, 4000);
	// The 3999 bytes after the NAL header need three fragments with at least 14 header bytes each,
	// 4041 in all, so 4000 bytes of room are too few. The call must return 0, not a partly filled
	// element.
	std::vector<uint8_t> small(RTP_ELEMENT_HEADER_SIZE + 4000, 0);
	EXPECT_EQ(rtp_get_h264_general_rtp_packet(AV_MEDIA_H264, 1, 1, frame.data(), static_cast<int32_t>(frame.size()),
						  nullptr, nullptr, 1, small.data(), static_cast<int32_t>(small.size()),
						  session, 0, 0, 0, 0),
		  0);
	EXPECT_EQ(rtp_get_packet_buffer_size(4, 0, 0, 0, 100), 0);
	// Pins the size estimate to its exact sum, here 15528, so any change to the formula has to be
	// matched in these two lines.
	EXPECT_EQ(rtp_get_packet_buffer_size(AV_MEDIA_H264, 1, 0, 0, 2916), (10 + 2) * 19 + 2916 + 12384);
	EXPECT_EQ(rtp_get_packet_buffer_size(AV_MEDIA_MJPEG, 0, 0, 0, 1458), 19 + 17 * 8 + 1458 + 12368);
	/* No start code at all. */
	bytes junk(100, 0x55);
	EXPECT_TRUE(pack(AV_MEDIA_H264, 0, 1, junk).empty());
	EXPECT_EQ(used, 0);
}

/* The packets of one element, each as the bytes that go out. */
std::vector<bytes> wire_packets(const bytes &element)
{
	std::vector<bytes> out;
	auto *t = reinterpret_cast<const rtp_packed_element *>(element.data());
	size_t pos = RTP_ELEMENT_HEADER_SIZE;
	for (int i = 0; i < t->count; ++i) {
		// The TCP prefix stays part of the packet here, unlike in pack(), so comparing these bytes
		// also covers the channel and the length.
		out.emplace_back(element.begin() + static_cast<long>(pos), element.begin() + static_cast<long>(pos + t->length[i]));
		pos += static_cast<size_t>(t->length[i]);
	}
	return out;
}

/* Packing a frame once without a session and stamping it per session sends
 * every session exactly what packing it for that session alone would: for
 * each media type and both formats, for sessions that join at different
 * frames and use their own channels. */
TEST_F(RtpTest, SharedElementStampedPerSessionMatchesOwnPacking)
{
	struct frame {
		int media;
		int key;
		bytes data;
	};
	parameter_set_buffer sps = ps({0x67, 0x42, 0x00, 0x1F}), pps = ps({0x68, 0xCE, 0x3C, 0x80});
	avcenter_parameter_sets sets{};
	sets.valid = 1;
	sets.sps = sps;
	sets.pps = pps;
	// The key frame has no SPS or PPS of its own, so they must come from sets. Video and audio
	// alternate, and whole, fragmented and multi-slice frames are mixed, so the per-stream
	// numbering is tested over varying packet counts.
	const std::vector<frame> frames = {
		{AV_MEDIA_H264, 1, cat({nal({0x06}, 20), nal({0x65}, 5000)})},
		{AV_MEDIA_G711, 0, bytes(320, 0x7F)},
		{AV_MEDIA_H264, 0, nal({0x41}, 900)},
		{AV_MEDIA_AAC, 0, bytes(371, 0x21)},
		{AV_MEDIA_H264, 0, cat({nal({0x41}, 2000), nal({0x41}, 300)})},
		{AV_MEDIA_G711, 0, bytes(160, 0x11)},
		{AV_MEDIA_AAC, 0, bytes(200, 0x22)},
		{AV_MEDIA_H264, 0, nal({0x41}, 4100)},
	};
	for (int packing : {AV_PACK_RTP_UDP, AV_PACK_RTP_TCP}) {
		SCOPED_TRACE(packing);
		/* Sessions joining at frame 0 and 2, with channels of their own. */
		struct viewer {
			size_t first;
			rtp_session *own;    /* packed for alone */
			rtp_session *shared; /* stamped on the shared element */
		};
		std::vector<viewer> viewers;
		for (size_t first : {size_t{0}, size_t{2}}) {
			viewer v{first, rtp_session_create(), rtp_session_create()};
			for (rtp_session *s : {v.own, v.shared}) {
				// The two viewers get different channels, 6 and 8 against 8 and 10, so a channel
				// left over from the shared element or the other viewer would show in the TCP
				// comparison.
				s->video.channel = 6 + static_cast<int32_t>(first);
				s->audio.channel = 8 + static_cast<int32_t>(first);
			}
			/* One viewer, one set of SSRCs (each session draws its own). */
			v.shared->video.ssrc = v.own->video.ssrc;
			v.shared->audio.ssrc = v.own->audio.ssrc;
			v.shared->metadata.ssrc = v.own->metadata.ssrc;
			viewers.push_back(v);
		}
		for (size_t k = 0; k < frames.size(); ++k) {
			const frame &f = frames[k];
			SCOPED_TRACE(k);
			// 33333 microseconds are not a whole number of ticks (2999.97 at 90 kHz), so both ways
			// of packing must also round alike.
			uint64_t time = 7000000 + k * 33333;
			int32_t sub = f.key ? AV_SUB_KEY : AV_SUB_NON_KEY;
			int32_t length = static_cast<int32_t>(f.data.size());
			// The size is worked out without a session, yet the same value is used below for
			// packing with one, so it has to be enough for both.
			int32_t size = rtp_avcenter_size(f.media, sub, packing, f.data.data(), length, &sets, nullptr);
			bytes shared(static_cast<size_t>(size));
			int32_t used = rtp_avcenter_pack(f.media, sub, packing, f.data.data(), length, &sets, time, 0,
							 shared.data(), size, nullptr, nullptr);
			ASSERT_GT(used, RTP_ELEMENT_HEADER_SIZE);
			shared.resize(static_cast<size_t>(used));
			for (viewer &v : viewers) {
				if (k < v.first)
					continue;
				bytes own(static_cast<size_t>(size));
				int32_t own_used = rtp_avcenter_pack(f.media, sub, packing, f.data.data(), length, &sets, time, 0,
								     own.data(), size, v.own, nullptr);
				own.resize(static_cast<size_t>(own_used));
				std::vector<rtp_packet_header> headers(RTP_ELEMENT_MAX_PACKETS);
				// Stamping moves the session on just as packing does, so it must run once for each
				// frame sent, in order. A skipped or repeated call would put later sequence
				// numbers out of step with v.own.
				int32_t n = rtp_session_stamp(v.shared, f.media, packing, shared.data(), used, time, headers.data(),
							      static_cast<int32_t>(headers.size()));
				std::vector<bytes> want = wire_packets(own), got;
				ASSERT_EQ(n, static_cast<int32_t>(want.size()));
				std::vector<bytes> common = wire_packets(shared);
				for (int32_t i = 0; i < n; ++i) {
					// A stamped header replaces the same number of leading bytes of the shared
					// packet, and the rest is taken from the shared element unchanged.
					bytes p(headers[i].bytes, headers[i].bytes + headers[i].length);
					p.insert(p.end(), common[i].begin() + headers[i].length, common[i].end());
					got.push_back(p);
				}
				EXPECT_EQ(got, want) << "session joining at frame " << v.first;
			}
		}
		for (viewer &v : viewers) {
			rtp_session_free(v.own);
			rtp_session_free(v.shared);
		}
	}

	/* An element whose table runs past its bytes, or with more packets than
	 * headers, is refused; an element without packets sends nothing. */
	rtp_session *s = rtp_session_create();
	std::vector<rtp_packet_header> headers(4);
	bytes bad(RTP_ELEMENT_HEADER_SIZE + 20, 0);
	auto *t = reinterpret_cast<rtp_packed_element *>(bad.data());
	t->count = 1;
	// Only 20 bytes follow the element header, so a length of 21 runs past the end by one.
	t->length[0] = 21;
	EXPECT_EQ(rtp_session_stamp(s, AV_MEDIA_H264, AV_PACK_RTP_UDP, bad.data(), static_cast<int32_t>(bad.size()), 0,
				    headers.data(), 4), -1);
	// The 12 bytes of the first entry now fit, while five packets are one more than the four
	// headers on offer.
	t->count = 5;
	t->length[0] = 12;
	EXPECT_EQ(rtp_session_stamp(s, AV_MEDIA_H264, AV_PACK_RTP_UDP, bad.data(), static_cast<int32_t>(bad.size()), 0,
				    headers.data(), 4), -1);
	// No packets is a valid result and returns 0, distinct from the -1 of a refusal.
	t->count = 0;
	EXPECT_EQ(rtp_session_stamp(s, AV_MEDIA_H264, AV_PACK_RTP_UDP, bad.data(), static_cast<int32_t>(bad.size()), 0,
				    headers.data(), 4), 0);
	rtp_session_free(s);
}

} // namespace
