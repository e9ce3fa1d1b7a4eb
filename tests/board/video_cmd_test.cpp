// The simulated chip's parsers of the tool command lines: the daemon's
// command texts read into the records the driver applies, and the refusals.
#include "board/boardd/video_cmd.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

/* Splits a shell-like text at blanks (the daemon's commands have no quotes). */
std::vector<std::string> words(const std::string &text)
{
	std::istringstream in(text);
	std::vector<std::string> w;
	std::string s;
	while (in >> s)
		w.push_back(s);
	return w;
}

int parse(const std::string &text, test_encode_cmd *cmd, std::string *err)
{
	// The views passed to the parser point into these strings. Being static, they outlive the
	// call, until the next parse() replaces them.
	static std::vector<std::string> store;
	store = words(text);
	std::vector<std::string_view> v(store.begin(), store.end());
	return video_cmd_parse_test_encode(v, cmd, err);
}

TEST(VideoCmd, ReadsTheBufferSetUp)
{
	test_encode_cmd c;
	std::string err;
	// The options are positional: -X, -Y, -J and -K select buffers 0 to 3, -A to -D select streams
	// 0 to 3, and what follows applies to the latest selection. Values may be joined to a letter,
	// as in -b0.
	ASSERT_EQ(parse("-i 1920x1080 -f 25 --extra-downscale 1   --enc-mode 0 --cvbs 576i  --hdr-mode 1  "
			"-X --bmaxsize 1920x1080 --bsize 1920x1080 --binsize 1920x1080 --binoffset 0x0 "
			"--lens-warp 1 --max-padding-width 256  -A -b0 -s -h1920x1080 --rotate 1 --vflip 0 --hflip 1 "
			"--smaxsize 1080x1920 --frame-factor 12/25  -Y --btype enc --bmaxsize 1280x720 --bsize 1280x720 "
			"--binsize 1920x1080 --binoffset 0x0 -B -b1 -s -H1280x720 --rotate 0 --vflip 0 --hflip 0 "
			"--smaxsize 1280x720 --frame-factor 12/25  --slice-num 1  --slices-per-info 1 "
			"-J --btype prev --bmaxsize 720x576 --bsize 720x576 -C -b2 --smaxsize 0x0 -h0x0 --rotate 0 "
			"--vflip 0 --hflip 0 -K --btype off --bmaxsize 0x0 --bsize 0x0 --binoffset 0x0 -D -b3 "
			"--smaxsize 0x0 -h0x0 --rotate 0 --vflip 0 --hflip 0",
			&c, &err),
		  0)
		<< err;
	EXPECT_TRUE(c.configures());
	EXPECT_EQ(c.vin.w, 1920);
	EXPECT_EQ(c.vin_fps, 25);
	// The scan letter is dropped: "576i" is stored as the number 576.
	EXPECT_EQ(c.cvbs, 576);
	EXPECT_EQ(c.hdr_mode, 1);
	EXPECT_EQ(c.buf[0].size.w, 1920);
	EXPECT_EQ(c.buf[2].type, VIDEO_BTYPE_PREV);
	EXPECT_EQ(c.buf[3].type, VIDEO_BTYPE_OFF);
	// The letter that gives a stream's size also picks its codec: -h is H.264, -H is H.265 and -m
	// is MJPEG.
	EXPECT_EQ(c.st[0].codec, VIDEO_CODEC_H264);
	EXPECT_EQ(c.st[0].rotate, 1);
	EXPECT_EQ(c.st[0].hflip, 1);
	// The largest size is kept as written, 1080x1920 for this rotated stream. The parser does not
	// swap it back to landscape.
	EXPECT_EQ(c.st[0].smax.w, 1080);
	// The factor 12/25 is kept as two numbers and not reduced to a quotient.
	EXPECT_EQ(c.st[0].ff_num, 12);
	EXPECT_EQ(c.st[0].ff_den, 25);
	EXPECT_EQ(c.st[1].codec, VIDEO_CODEC_H265);
	EXPECT_EQ(c.st[1].buffer, 1);
	// --slice-num comes after -B in the text, so it lands in stream 1.
	EXPECT_EQ(c.st[1].slice_num, 1);
	// A stream may have the size 0x0, whereas a zero in the input size given with -i is refused.
	EXPECT_EQ(c.st[3].size.w, 0);
}

TEST(VideoCmd, ReadsTheEncodingParameters)
{
	test_encode_cmd c;
	std::string err;
	/* With the bare "cbr-stable-br-adjust 1" the daemon writes. */
	ASSERT_EQ(parse(" -A -b0 -h1920x1080   --frame-factor 30/30  --bc cbr --bitrate 3776512 cbr-stable-br-adjust 1 "
			"--max-i-size-KB 640 --abs-br 0 --qp-limit-i 8~51 --qp-limit-p 11~51 --N 30  "
			"-B -b1 -H1280x720 --au-type 0  --frame-factor 30/30  --bc vbr --vbr-bitrate 377651~1416192 "
			"--max-i-size-KB 640 --abs-br 1 --qp-limit-i 26~41 --qp-limit-p 26~41  --N 60  "
			"-C -b2 -m640x360 --frame-factor 15/30 --quality 80  -D -b3 -h0x0 --profile 2 ",
			&c, &err),
		  0)
		<< err;
	// Rate control is stored as 0 for cbr and 1 for vbr.
	EXPECT_EQ(c.st[0].bc, 0);
	EXPECT_EQ(c.st[0].bitrate, 3776512);
	EXPECT_EQ(c.st[0].cbr_stable, 1);
	EXPECT_EQ(c.st[0].qp_p_min, 11);
	EXPECT_EQ(c.st[0].gop, 30);
	EXPECT_EQ(c.st[1].bc, 1);
	// With vbr the bit rate is a range, so it fills vbr_min and vbr_max where cbr fills the single
	// bitrate.
	EXPECT_EQ(c.st[1].vbr_min, 377651);
	EXPECT_EQ(c.st[1].vbr_max, 1416192);
	EXPECT_EQ(c.st[1].abs_br, 1);
	EXPECT_EQ(c.st[1].gop, 60);
	EXPECT_EQ(c.st[2].codec, VIDEO_CODEC_MJPEG);
	EXPECT_EQ(c.st[2].quality, 80);
	EXPECT_EQ(c.st[3].profile, 2);
}

TEST(VideoCmd, ReadsStopStartAndIdle)
{
	struct row {
		const char *text;
		bool idle, configures;
		int stop_first, stop_last;
		bool start_a, start_c;
	};
	// A stop range of -1 to -1 means that no stop was asked for. Selecting a stream and starting
	// it, as in "-A -e", changes no settings, so configures() stays false; a buffer and a size
	// make it true. The last row also has the values apart from their letters.
	const row rows[] = {
		{"--nopreview --idle", true, false, -1, -1, false, false},
		{"--idle", true, false, -1, -1, false, false},
		{"--stop-multi 0~3", false, false, 0, 3, false, false},
		{"--stop-multi 1~1", false, false, 1, 1, false, false},
		{"-A -e -C -e", false, false, -1, -1, true, true},
		{"-A -b 0 -h 640x360 -e", false, true, -1, -1, true, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		// A new record for each row lets the defaults show through, so a field left over from the
		// row before cannot satisfy a check.
		test_encode_cmd c;
		std::string err;
		ASSERT_EQ(parse(r.text, &c, &err), 0) << err;
		EXPECT_EQ(c.idle, r.idle);
		EXPECT_EQ(c.configures(), r.configures);
		EXPECT_EQ(c.stop_first, r.stop_first);
		EXPECT_EQ(c.stop_last, r.stop_last);
		EXPECT_EQ(c.st[0].start, r.start_a);
		EXPECT_EQ(c.st[2].start, r.start_c);
	}
}

TEST(VideoCmd, RefusesWhatTheChipWouldNot)
{
	// Several entries sit just past an accepted limit: streams and buffers end at 3, so "0~4" and
	// "-b4" fail. "-N 30" differs from the valid "--N 30" by one dash only.
	const char *bad[] = {
		"--bogus",                      /* unknown option */
		"--bitrate 1000",               /* stream option before a stream */
		"--bsize 640x360",              /* buffer option before a buffer */
		"-A -h1920",                    /* size without height */
		"-A -h1920x1080x3",             /* trailing text */
		"-A -h-16x16",                  /* negative size */
		"-A -h99999x16",                /* too large */
		"-A --frame-factor 30/0",       /* zero divisor */
		"-A --qp-limit-i 40~20",        /* reversed range */
		"-A --vbr-bitrate 5~1",         /* reversed range */
		"--stop-multi 2~1",             /* reversed range */
		"--stop-multi 0~4",             /* no stream E */
		"-A -b4",                       /* no buffer 4 */
		"-A -N 30",                     /* -N is not an option */
		"-A --quality 100",             /* MJPEG quality is 1..99 */
		"-A --bc abr",                  /* cbr or vbr only */
		"-e",                           /* start before a stream */
		"-Ax",                          /* letter with a value */
		"--N",                          /* missing value */
		"-A -h",                        /* missing value */
		"cbr-stable-br-adjust",         /* missing value */
		"--idle -A -h640x360",          /* idle with settings */
		"-i 1920x0",                    /* empty input */
		"stray",                        /* a word that is no option */
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		test_encode_cmd c;
		std::string err;
		EXPECT_EQ(parse(text, &c, &err), -1);
		// A refusal has to come with a reason, since the return value is -1 whatever was wrong.
		EXPECT_FALSE(err.empty());
	}
}

TEST(VideoCmd, OtherToolsAndSplitting)
{
	std::string err;
	test_vin_cmd vin;
	// The arguments start after the tool's name, unlike the words that video_cmd_split gives.
	std::vector<std::string_view> a{"-m", "3"};
	EXPECT_EQ(video_cmd_parse_test_vin(a, &vin, &err), 0);
	EXPECT_EQ(vin.mirror, 3);
	// 3 is accepted just above, so this checks the first value past the range.
	a = {"-m", "4"};
	EXPECT_EQ(video_cmd_parse_test_vin(a, &vin, &err), -1);

	test_vout_cmd vout;
	a = {"--cvbs", "576i", "--vf", "hv"};
	EXPECT_EQ(video_cmd_parse_test_vout(a, &vout, &err), 0);
	EXPECT_EQ(vout.cvbs, 576);
	// Both directions together are stored as 3.
	EXPECT_EQ(vout.flip, 3);
	// An unknown option fails the whole command even though the options before it are well formed.
	a = {"--cvbs", "480i", "--vf", "n", "--x", "y"};
	EXPECT_EQ(video_cmd_parse_test_vout(a, &vout, &err), -1);
	// --cvbs without --vf is refused as well.
	a = {"--cvbs", "480i"};
	EXPECT_EQ(video_cmd_parse_test_vout(a, &vout, &err), -1);

	/* test_privacymask: colour, edit frame (values joined or apart), off. */
	struct pm_case {
		std::vector<std::string_view> args;
		// Fields that the command does not give are expected to be -1. In rows with result -1 the
		// other numbers are placeholders, because the loop goes on before comparing them.
		int result, x, w, Y, V;
		bool disable;
	};
	// The position may be negative, as in "-x-4", but the width may not. The colour is all or
	// nothing: Y, U and V come together or not at all, each at most 255.
	const pm_case pm_cases[] = {
		{{"-x0", "-y0", "-Y29", "-U255", "-V107", "-w1", "-h1"}, 0, 0, 1, 29, 107, false},
		{{"-x-4", "-y", "12", "-w", "160", "-h120"}, 0, -4, 160, -1, -1, false},
		{{"--disable"}, 0, -1, -1, -1, -1, true},
		{{"-x0", "-y0", "-w1"}, -1, 0, 0, 0, 0, false},                      /* no height */
		{{"-x0", "-y0", "-w1", "-h1", "-Y3"}, -1, 0, 0, 0, 0, false},        /* colour incomplete */
		{{"-x0", "-y0", "-w1", "-h1", "-Y3", "-U1", "-V256"}, -1, 0, 0, 0, 0, false},
		{{"-x0", "-x1", "-y0", "-w1", "-h1"}, -1, 0, 0, 0, 0, false},        /* repeated */
		{{"-x0", "-y0", "-w-1", "-h1"}, -1, 0, 0, 0, 0, false},
		{{"-x0", "-y0", "-w1", "-h"}, -1, 0, 0, 0, 0, false},                /* value missing */
		{{"--disable", "-x0"}, -1, 0, 0, 0, 0, false},
		{{"-q0", "-x0", "-y0", "-w1", "-h1"}, -1, 0, 0, 0, 0, false},
		{{}, -1, 0, 0, 0, 0, false},
	};
	for (const pm_case &c : pm_cases) {
		// An empty argument list has no first word to show, so it gets a label of its own.
		SCOPED_TRACE(c.args.empty() ? std::string("(none)") : std::string(c.args[0]));
		test_privacymask_cmd pm;
		// The refusals above left text in err. Without clearing it, the check for a message could
		// pass on an old one.
		err.clear();
		ASSERT_EQ(video_cmd_parse_test_privacymask(c.args, &pm, &err), c.result) << err;
		if (c.result < 0) {
			EXPECT_FALSE(err.empty());
			continue;
		}
		EXPECT_EQ(pm.disable, c.disable);
		EXPECT_EQ(pm.x, c.x);
		EXPECT_EQ(pm.w, c.w);
		EXPECT_EQ(pm.Y, c.Y);
		EXPECT_EQ(pm.V, c.V);
		// Y stands for the whole colour here: 29 means that one was given, -1 that none was.
		EXPECT_EQ(pm.colour(), c.Y >= 0);
	}

	std::vector<std::string_view> w;
	// Each word ends in a NUL. The literal adds one more, which the "- 1" below leaves out: 11 + 1
	// + 6 + 1 = 19 bytes are passed.
	const char text[] = "test_encode\0--idle\0";
	EXPECT_EQ(video_cmd_split({text, sizeof(text) - 1}, &w, &err), 0);
	// The tool's name counts as a word, so "--idle" is at index 1.
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[1], "--idle");
	// With 18 bytes the last word has lost its NUL, and a text cut short must not be taken for a
	// complete command.
	EXPECT_EQ(video_cmd_split({text, sizeof(text) - 2}, &w, &err), -1); /* no final NUL */
	EXPECT_EQ(video_cmd_split({text, 0}, &w, &err), -1);
	// These are 600 NUL bytes, which would split into 600 empty words. The final NUL is there, so
	// the refusal has to come from another rule.
	std::string many(600, '\0');
	EXPECT_EQ(video_cmd_split({many.data(), many.size()}, &w, &err), -1);
}

} // namespace
