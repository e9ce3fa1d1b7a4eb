/*
 * Checks the search for start codes in Annex-B H.264 and H.265 data and what is built on it:
 * copying out parameter sets, telling IDR frames from others and cutting SEI units. Each test
 * joins start codes and small hand-made units into one access unit, passes it to the C functions
 * as pointer and length, and compares the return value and the filled buffers with the same
 * constants. The tests share only constant data, so their order does not matter.
 */
#include "component/media/nal_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

const bytes sc4 = {0, 0, 0, 1};
const bytes sc3 = {0, 0, 1};
// The low five bits of the first byte give the H.264 unit type: 0x67 & 0x1F = 7 (SPS), 0x68 gives
// 8, 0x65 gives 5 (IDR), 0x41 gives 1 and 0x06 gives 6.
const bytes sps264 = {0x67, 0x42, 0x00, 0x1F, 0xAB};
const bytes pps264 = {0x68, 0xCE, 0x38, 0x80};
const bytes idr264 = {0x65, 0x88, 0x84, 0x21, 0x43, 0x10, 0x20};
const bytes p264 = {0x41, 0x9A, 0x02, 0x03, 0x04, 0x05, 0x06};
const bytes sei264 = {0x06, 0x05, 0x01, 0x02, 0x03};

TEST(NalUnit, H264AccessUnitGivesParameterSetsAndIdr)
{
	bytes au = cat({sc4, sps264, sc4, pps264, sc4, idr264});
	parameter_set_buffer sps, pps;
	ASSERT_EQ(h264_get_sps_pps_data(au.data(), (int32_t)au.size(), &sps, &pps), 0);
	EXPECT_EQ(bytes(sps.raw, sps.raw + sps.length), sps264);
	EXPECT_EQ(bytes(pps.raw, pps.raw + pps.length), pps264);
	EXPECT_STREQ(sps.base64, "Z0IAH6s=");
	EXPECT_EQ(h264_is_idr_frame(au.data(), (int32_t)au.size()), 1);
	// The offset is that of the slice's start code, not of its header byte: 4 + 5 + 4 + 4 = 17.
	EXPECT_EQ(h264_find_slice(au.data(), (int32_t)au.size()), (int32_t)(8 + sps264.size() + pps264.size()));

	bytes no_pps = cat({sc4, sps264, sc4, idr264});
	// The buffers still hold the previous result, so a length of 0 shows that a failed call clears
	// the set it did not find.
	EXPECT_EQ(h264_get_sps_pps_data(no_pps.data(), (int32_t)no_pps.size(), &sps, &pps), -1);
	EXPECT_EQ(pps.length, 0);
}

TEST(NalUnit, H264IdrDecidedByFirstSlice)
{
	struct {
		const char *name;
		bytes data;
		int32_t expected;
	} cases[] = {
		{"non-IDR slice first", cat({sc4, p264, sc4, idr264}), 0},
		{"SEI then IDR", cat({sc3, sei264, sc3, idr264}), 1},
		{"no slice", cat({sc4, sps264, sc4, pps264}), 0},
		{"no start code", bytes(20, 0x55), -1},
		{"length 5", bytes{0, 0, 1, 0x65, 0}, -1},
		{"length 4", bytes{0, 0, 1, 0x65}, 0},
		/* a start code inside the last 5 bytes is not found */
		{"start code in the tail", cat({bytes(10, 0x55), sc3, bytes{0x65, 1}}), -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(h264_is_idr_frame(c.data.data(), (int32_t)c.data.size()), c.expected) << c.name;
	EXPECT_EQ(h264_is_idr_frame(nullptr, 100), 0);
}

TEST(NalUnit, StartCodeSearchReportsLengthAndType)
{
	bytes d = cat({bytes{0x11, 0x00, 0x22}, sc4, idr264});
	int32_t type = 0, len = 0;
	EXPECT_EQ(h264_find_start_code_len(d.data(), (int32_t)d.size(), &type, &len), 3);
	EXPECT_EQ(type, 5);
	EXPECT_EQ(len, 4);
	// H.265 keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 = 32, a VPS.
	bytes e = cat({sc3, bytes{0x40, 0x01, 9, 9, 9}});
	EXPECT_EQ(h265_find_start_code(e.data(), (int32_t)e.size(), &type, &len), 0);
	EXPECT_EQ(type, 32);
	EXPECT_EQ(len, 3);
	// With a length of 5 even a start code at offset 0 lies within the unsearched tail.
	EXPECT_EQ(h265_find_start_code(e.data(), 5, &type, &len), -1);
}

TEST(NalUnit, LongSpsKeeps512BytesAndWholeBase64)
{
	bytes big(600, 0xAA);
	big[0] = 0x67;
	bytes au = cat({sc4, big, sc4, pps264, sc4, idr264});
	parameter_set_buffer sps, pps;
	ASSERT_EQ(h264_get_sps_pps_data(au.data(), (int32_t)au.size(), &sps, &pps), 0);
	EXPECT_EQ(sps.length, 512);
	EXPECT_EQ(std::strlen(sps.base64), 800u); /* 600 bytes -> 800 characters */

	bytes huge(800, 0xAA); /* Base64 would need 1068 characters: left empty */
	huge[0] = 0x67;
	au = cat({sc4, huge, sc4, pps264});
	ASSERT_EQ(h264_get_sps_pps_data(au.data(), (int32_t)au.size(), &sps, &pps), 0);
	EXPECT_EQ(sps.length, 512);
	EXPECT_STREQ(sps.base64, "");
}

const bytes vps265 = {0x40, 0x01, 0x0C, 0x01, 0xFF};
const bytes sps265 = {0x42, 0x01, 0x01, 0x01, 0x60};
const bytes pps265 = {0x44, 0x01, 0xC1, 0x72, 0xB4};
const bytes sei265 = {0x4E, 0x01, 0x05, 0x10, 0x20};
const bytes idr265 = {0x26, 0x01, 0xAF, 0x06, 0xB8, 0x63};
const bytes trail265 = {0x02, 0x01, 0xD0, 0x1A, 0x2B, 0x3C};

TEST(NalUnit, H265ParameterSetsAndIdr)
{
	bytes au = cat({sc4, vps265, sc4, sps265, sc4, pps265, sc4, sei265, sc4, idr265});
	parameter_set_buffer vps, sps, pps;
	// The PPS buffer comes before the SPS buffer in this call; swapped arguments would still
	// compile.
	ASSERT_EQ(h265_get_vps_pps_sps(au.data(), (int32_t)au.size(), &vps, &pps, &sps), 0);
	EXPECT_EQ(bytes(vps.raw, vps.raw + vps.length), vps265);
	EXPECT_EQ(bytes(sps.raw, sps.raw + sps.length), sps265);
	EXPECT_EQ(bytes(pps.raw, pps.raw + pps.length), pps265);
	EXPECT_EQ(h265_is_idr_frame(au.data(), (int32_t)au.size()), 1);

	bytes no_vps = cat({sc4, sps265, sc4, pps265, sc4, idr265});
	// A missing VPS fails the call, yet the sets that were found are still delivered.
	EXPECT_EQ(h265_get_vps_pps_sps(no_vps.data(), (int32_t)no_vps.size(), &vps, &pps, &sps), -1);
	EXPECT_GT(sps.length, 0);
	EXPECT_GT(pps.length, 0);
	EXPECT_EQ(vps.length, 0);

	bytes p = cat({sc4, trail265, sc4, trail265});
	EXPECT_EQ(h265_is_idr_frame(p.data(), (int32_t)p.size()), 0);
}

TEST(NalUnit, StripSeiRemovesOnlySeiUnits)
{
	bytes au = cat({sc4, sps264, sc4, sei264, sc4, idr264});
	bytes want = cat({sc4, sps264, sc4, idr264});
	// Stripping works in place and returns the new length; the vector keeps its old size, so only
	// the first n bytes count.
	int32_t n = h264_strip_sei(au.data(), (int32_t)au.size());
	EXPECT_EQ(bytes(au.begin(), au.begin() + n), want);

	// The SEI has a three-byte start code here, which must go with it while the four-byte one
	// after it stays whole.
	bytes au5 = cat({sc4, vps265, sc3, sei265, sc4, idr265});
	bytes want5 = cat({sc4, vps265, sc4, idr265});
	n = h265_strip_sei(au5.data(), (int32_t)au5.size());
	EXPECT_EQ(bytes(au5.begin(), au5.begin() + n), want5);
}

} // namespace
