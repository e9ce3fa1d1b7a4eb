/*
 * video_cmd.cpp - parsers of the tool command lines of the simulated chip.
 *
 * Sections: values; test_encode options (table of long options, short
 * options); test_vin and test_vout; splitting.
 */
#include "board/boardd/video_cmd.h"

#include <charconv>

namespace {

/* ---- values ---- */

constexpr int max_dim = 8192;
constexpr int max_fps = 240;
constexpr int64_t max_bitrate = 2000000000;

// The bounds are ints, so a number that passes fits the cast; on failure *out keeps its old value.
bool num(std::string_view s, int lo, int hi, int *out)
{
	int64_t v;
	if (!video_cmd_number(s, lo, hi, &v))
		return false;
	*out = static_cast<int>(v);
	return true;
}

/* "A<sep>B" with both parts numbers in [lo, hi]. */
bool pair(std::string_view s, char sep, int64_t lo, int64_t hi, int64_t *a, int64_t *b)
{
	// Splits at the first separator, so "1~2~3" fails because "2~3" is no number. *a may already
	// be set when the second part fails.
	size_t at = s.find(sep);
	return at != std::string_view::npos && video_cmd_number(s.substr(0, at), lo, hi, a) &&
	       video_cmd_number(s.substr(at + 1), lo, hi, b);
}

// Goes through locals so that neither output changes unless both parts are good.
bool int_pair(std::string_view s, char sep, int lo, int hi, int *a, int *b)
{
	int64_t x, y;
	if (!pair(s, sep, lo, hi, &x, &y))
		return false;
	*a = static_cast<int>(x);
	*b = static_cast<int>(y);
	return true;
}

// Accepts "1920x1080" and also "0x0"; a caller that needs a real size must test for zero itself.
bool size(std::string_view s, video_size *out)
{
	return int_pair(s, 'x', 0, max_dim, &out->w, &out->h);
}

/* ---- test_encode ---- */

enum scope { GLOBAL, BUFFER, STREAM };

// One value per setting rather than per spelling, so two table rows may share one.
enum long_opt {
	O_IDLE, O_NOPREVIEW, O_STOP_MULTI, O_EXTRA_DOWNSCALE, O_ENC_MODE, O_CVBS, O_HDR_MODE, O_MCTF_CMPR,
	O_DUMMY_LATENCY, O_BTYPE, O_BMAXSIZE, O_BSIZE, O_BINSIZE, O_BINOFFSET, O_LENS_WARP, O_MAX_PADDING,
	O_ROTATE, O_VFLIP, O_HFLIP, O_SMAXSIZE, O_FRAME_FACTOR, O_SLICE_NUM, O_SLICES_PER_INFO, O_PROFILE,
	O_AU_TYPE, O_BC, O_BITRATE, O_CBR_STABLE, O_MAX_I_SIZE, O_ABS_BR, O_QP_LIMIT_I, O_QP_LIMIT_P,
	O_VBR_BITRATE, O_N, O_QUALITY,
};

// One spelling of a long option: where says what must be selected before it, has_value whether it
// takes the following word.
struct long_row {
	std::string_view name;
	long_opt opt;
	scope where;
	bool has_value;
};

/* "cbr-stable-br-adjust" is written without dashes in the command lines
 * the daemon builds; both spellings are taken. */
constexpr long_row long_rows[] = {
	{"--idle", O_IDLE, GLOBAL, false},
	{"--nopreview", O_NOPREVIEW, GLOBAL, false},
	{"--stop-multi", O_STOP_MULTI, GLOBAL, true},
	{"--extra-downscale", O_EXTRA_DOWNSCALE, GLOBAL, true},
	{"--enc-mode", O_ENC_MODE, GLOBAL, true},
	{"--cvbs", O_CVBS, GLOBAL, true},
	{"--hdr-mode", O_HDR_MODE, GLOBAL, true},
	{"--mctf-cmpr", O_MCTF_CMPR, GLOBAL, true},
	{"--enc-dummy-latency", O_DUMMY_LATENCY, GLOBAL, true},
	{"--btype", O_BTYPE, BUFFER, true},
	{"--bmaxsize", O_BMAXSIZE, BUFFER, true},
	{"--bsize", O_BSIZE, BUFFER, true},
	{"--binsize", O_BINSIZE, BUFFER, true},
	{"--binoffset", O_BINOFFSET, BUFFER, true},
	{"--lens-warp", O_LENS_WARP, BUFFER, true},
	{"--max-padding-width", O_MAX_PADDING, BUFFER, true},
	{"--rotate", O_ROTATE, STREAM, true},
	{"--vflip", O_VFLIP, STREAM, true},
	{"--hflip", O_HFLIP, STREAM, true},
	{"--smaxsize", O_SMAXSIZE, STREAM, true},
	{"--frame-factor", O_FRAME_FACTOR, STREAM, true},
	{"--slice-num", O_SLICE_NUM, STREAM, true},
	{"--slices-per-info", O_SLICES_PER_INFO, STREAM, true},
	{"--profile", O_PROFILE, STREAM, true},
	{"--au-type", O_AU_TYPE, STREAM, true},
	{"--bc", O_BC, STREAM, true},
	{"--bitrate", O_BITRATE, STREAM, true},
	{"cbr-stable-br-adjust", O_CBR_STABLE, STREAM, true},
	{"--cbr-stable-br-adjust", O_CBR_STABLE, STREAM, true},
	{"--max-i-size-KB", O_MAX_I_SIZE, STREAM, true},
	{"--abs-br", O_ABS_BR, STREAM, true},
	{"--qp-limit-i", O_QP_LIMIT_I, STREAM, true},
	{"--qp-limit-p", O_QP_LIMIT_P, STREAM, true},
	{"--vbr-bitrate", O_VBR_BITRATE, STREAM, true},
	{"--N", O_N, STREAM, true},
	{"--quality", O_QUALITY, STREAM, true},
};

// Only the whole word matches: "--bitrate=5" is not found and ends as an unknown argument.
const long_row *find_long(std::string_view name)
{
	for (const long_row &r : long_rows)
		if (r.name == name)
			return &r;
	return nullptr;
}

int stream_letter(char c)
{
	return c >= 'A' && c <= 'D' ? c - 'A' : -1;
}

// The buffers' letters are not consecutive, hence the list; the result indexes
// test_encode_cmd::buf.
int buffer_letter(char c)
{
	switch (c) {
	case 'X': return 0;
	case 'Y': return 1;
	case 'J': return 2;
	case 'K': return 3;
	default: return -1;
	}
}

/* Parsing state: the command, the buffer and stream the options apply to. */
struct te_parser {
	test_encode_cmd *cmd;
	// -1 until a buffer letter is met. Buffer and stream are selected independently, so choosing
	// one keeps the other.
	int buf = -1;
	int st = -1;
	std::string *err;

	// Returns -1 so that callers can report and leave in one statement.
	int fail(std::string text)
	{
		*err = std::move(text);
		return -1;
	}
};

bool bit(std::string_view v, int *out)
{
	return num(v, 0, 1, out);
}

// Stores the value of one long option in the command, or in the buffer or stream selected last. A
// refused value may already have been stored, so the command is usable only after a parse that
// returned 0.
int apply_long(te_parser &p, const long_row &r, std::string_view v)
{
	test_encode_cmd &c = *p.cmd;
	video_cmd_buffer *b = p.buf >= 0 ? &c.buf[p.buf] : nullptr;
	video_cmd_stream *s = p.st >= 0 ? &c.st[p.st] : nullptr;
	// These two checks let the cases below use b and s without testing them again.
	if (r.where == BUFFER && !b)
		return p.fail(std::string(r.name) + " before a buffer (-X -Y -J -K)");
	if (r.where == STREAM && !s)
		return p.fail(std::string(r.name) + " before a stream (-A -B -C -D)");
	bool ok = true;
	int64_t a, z;
	switch (r.opt) {
	case O_IDLE: c.idle = true; break;
	case O_NOPREVIEW: c.nopreview = true; break;
	case O_STOP_MULTI:
		// An inclusive range of streams: "1~3" is taken, "3~1" refused.
		ok = int_pair(v, '~', 0, VIDEO_CMD_STREAMS - 1, &c.stop_first, &c.stop_last) &&
		     c.stop_first <= c.stop_last;
		break;
	case O_EXTRA_DOWNSCALE: ok = num(v, 0, 8, &c.extra_downscale); break;
	case O_ENC_MODE: ok = num(v, 0, 31, &c.enc_mode); break;
	case O_CVBS:
		ok = v == "480i" || v == "576i";
		// A wrong word also stores 480 here, but ok is false then and the parse fails.
		c.cvbs = v == "576i" ? 576 : 480;
		break;
	case O_HDR_MODE: ok = num(v, 0, 3, &c.hdr_mode); break;
	case O_MCTF_CMPR: ok = bit(v, &c.mctf_cmpr); break;
	case O_DUMMY_LATENCY: ok = num(v, 0, 16, &c.dummy_latency); break;
	case O_BTYPE:
		b->type = v == "enc" ? VIDEO_BTYPE_ENC : v == "prev" ? VIDEO_BTYPE_PREV : v == "off" ? VIDEO_BTYPE_OFF
												: VIDEO_BTYPE_UNSET;
		// A word other than enc, prev or off ends as UNSET, which doubles as the error mark.
		ok = b->type != VIDEO_BTYPE_UNSET;
		break;
	case O_BMAXSIZE: ok = size(v, &b->max); break;
	case O_BSIZE: ok = size(v, &b->size); break;
	case O_BINSIZE: ok = size(v, &b->in); break;
	case O_BINOFFSET: ok = size(v, &b->offset); break;
	case O_LENS_WARP: ok = bit(v, &b->lens_warp); break;
	case O_MAX_PADDING: ok = num(v, 0, max_dim, &b->max_padding_width); break;
	case O_ROTATE: ok = bit(v, &s->rotate); break;
	case O_VFLIP: ok = bit(v, &s->vflip); break;
	case O_HFLIP: ok = bit(v, &s->hflip); break;
	case O_SMAXSIZE: ok = size(v, &s->smax); break;
	case O_FRAME_FACTOR:
		// Both parts start at 1, so the denominator of the factor cannot be zero.
		ok = int_pair(v, '/', 1, max_fps, &s->ff_num, &s->ff_den);
		break;
	case O_SLICE_NUM: ok = num(v, 1, 64, &s->slice_num); break;
	case O_SLICES_PER_INFO: ok = num(v, 1, 64, &s->slices_per_info); break;
	case O_PROFILE: ok = num(v, 0, 2, &s->profile); break;
	case O_AU_TYPE: ok = num(v, 0, 3, &s->au_type); break;
	case O_BC:
		ok = v == "cbr" || v == "vbr";
		s->bc = v == "vbr" ? 1 : 0;
		break;
	case O_BITRATE: ok = video_cmd_number(v, 1, max_bitrate, &s->bitrate); break;
	case O_CBR_STABLE: ok = bit(v, &s->cbr_stable); break;
	case O_MAX_I_SIZE: ok = num(v, 0, 65536, &s->max_i_size_kb); break;
	case O_ABS_BR: ok = bit(v, &s->abs_br); break;
	case O_QP_LIMIT_I:
		// Each limit lies in 0 .. 51 and the lower one may equal the upper, which pins the value.
		ok = int_pair(v, '~', 0, 51, &s->qp_i_min, &s->qp_i_max) && s->qp_i_min <= s->qp_i_max;
		break;
	case O_QP_LIMIT_P:
		ok = int_pair(v, '~', 0, 51, &s->qp_p_min, &s->qp_p_max) && s->qp_p_min <= s->qp_p_max;
		break;
	case O_VBR_BITRATE:
		// Parsed into locals, so the stream receives both bounds or neither.
		ok = pair(v, '~', 1, max_bitrate, &a, &z) && a <= z;
		if (ok) {
			s->vbr_min = a;
			s->vbr_max = z;
		}
		break;
	case O_N: ok = num(v, 1, 3600, &s->gop); break;
	case O_QUALITY: ok = num(v, 1, 99, &s->quality); break;
	}
	// Every case reports through ok, which gives all options the same message.
	if (!ok)
		return p.fail("bad value '" + std::string(v) + "' for " + std::string(r.name));
	return 0;
}

/* One short option -<c><rest>; rest is its attached value, or empty. Options
 * with a value take the next word when none is attached (*used is set). */
int apply_short(te_parser &p, char c, std::string_view rest, const std::string_view *next, bool *used)
{
	test_encode_cmd &cmd = *p.cmd;
	int n;
	// n is the stream index for A to D, otherwise the buffer index or -1. The order matters: the
	// || stops at the first match, so a stream's index is not overwritten.
	if ((n = stream_letter(c)) >= 0 || (n = buffer_letter(c)) >= 0 || c == 's' || c == 'e') {
		// These options take no value, so "-A5" is an error and not stream A followed by
		// something.
		if (!rest.empty())
			return p.fail(std::string("unexpected value after -") + c);
		if (stream_letter(c) >= 0) {
			p.st = n;
			// Later stream options apply to this stream until another letter is met.
			cmd.st[n].named = true;
		} else if (buffer_letter(c) >= 0) {
			p.buf = n;
			cmd.buf[n].named = true;
		} else if (p.st < 0) {
			return p.fail(std::string("-") + c + " before a stream (-A -B -C -D)");
		} else if (c == 'e') {
			cmd.st[p.st].start = true;
		}
		return 0;
	}
	// Checked before a value is looked for, so an unknown letter at the end is reported as unknown
	// and not as lacking a value.
	if (c != 'h' && c != 'H' && c != 'm' && c != 'i' && c != 'f' && c != 'b')
		return p.fail(std::string("unknown option -") + c);
	std::string_view v = rest;
	// "-h1920x1080" and "-h 1920x1080" mean the same; only the second form consumes the next word.
	if (v.empty()) {
		if (!next)
			return p.fail(std::string("-") + c + " needs a value");
		v = *next;
		*used = true;
	}
	bool ok;
	if (c == 'i') {
		cmd.vin_given = true;
		// "-i 0" selects the decoder. Anything else must be a size with both sides above zero,
		// which size alone does not ensure.
		cmd.vin_decoder = v == "0";
		ok = cmd.vin_decoder || (size(v, &cmd.vin) && cmd.vin.w > 0 && cmd.vin.h > 0);
	} else if (c == 'f') {
		ok = num(v, 1, max_fps, &cmd.vin_fps);
	} else {
		if (p.st < 0)
			return p.fail(std::string("-") + c + " before a stream (-A -B -C -D)");
		video_cmd_stream &s = cmd.st[p.st];
		if (c == 'b') {
			ok = num(v, 0, VIDEO_CMD_BUFFERS - 1, &s.buffer);
		} else {
			// Case matters: h is H.264, H is H.265 and m is MJPEG. The value is the stream's size.
			s.codec = c == 'h' ? VIDEO_CODEC_H264 : c == 'H' ? VIDEO_CODEC_H265 : VIDEO_CODEC_MJPEG;
			ok = size(v, &s.size);
		}
	}
	if (!ok)
		return p.fail("bad value '" + std::string(v) + "' for -" + c);
	return 0;
}

} // namespace

bool video_cmd_number(std::string_view s, int64_t lo, int64_t hi, int64_t *out)
{
	// std::from_chars does not accept a leading plus sign.
	if (!s.empty() && s[0] == '+')
		s.remove_prefix(1);
	int64_t v = 0;
	auto r = std::from_chars(s.data(), s.data() + s.size(), v);
	// The number must fill the whole text, so "12k" fails. A value too large for 64 bits is
	// reported in r.ec, and *out is written only on success.
	if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

// True when an option gave the stream a setting; selecting it or starting it with -e does not
// count. One field stands for a pair parsed together, such as vbr_max for both VBR bounds.
bool video_cmd_stream::configures() const
{
	return codec != VIDEO_CODEC_UNSET || buffer >= 0 || rotate >= 0 || vflip >= 0 || hflip >= 0 ||
	       smax.given() || ff_num >= 0 || slice_num >= 0 || profile >= 0 || bc >= 0 || bitrate >= 0 ||
	       vbr_max >= 0 || qp_i_min >= 0 || qp_p_min >= 0 || gop >= 0 || quality >= 0;
}

bool test_encode_cmd::configures() const
{
	if (vin_given || vin_fps >= 0 || enc_mode >= 0)
		return true;
	// A buffer that is merely named by its letter does not count as configured.
	for (const video_cmd_buffer &b : buf)
		if (b.type != VIDEO_BTYPE_UNSET || b.size.given() || b.max.given())
			return true;
	for (const video_cmd_stream &s : st)
		if (s.configures())
			return true;
	return false;
}

int video_cmd_parse_test_encode(std::span<const std::string_view> args, test_encode_cmd *out, std::string *err)
{
	*out = test_encode_cmd{};
	// No buffer or stream is selected at the start, so an option that needs one is refused until
	// its letter appears.
	te_parser p{out, -1, -1, err};
	for (size_t i = 0; i < args.size(); i++) {
		std::string_view a = args[i];
		const std::string_view *next = i + 1 < args.size() ? &args[i + 1] : nullptr;
		// Long options are tried first, since one accepted spelling has no leading dash.
		if (const long_row *r = find_long(a)) {
			std::string_view v;
			if (r->has_value) {
				if (!next)
					return p.fail(std::string(a) + " needs a value");
				// The next word is taken whatever it looks like: "--bitrate -A" complains about
				// the value "-A" and does not select stream A.
				v = *next;
				i++;
			}
			if (apply_long(p, *r, v) < 0)
				return -1;
			continue;
		}
		// A second dash is excluded, so a misspelt long option is reported whole and not read as a
		// short one.
		if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
			bool used = false;
			if (apply_short(p, a[1], a.substr(2), next, &used) < 0)
				return -1;
			// Skips the next word when the option took it as its value.
			i += used;
			continue;
		}
		return p.fail("unknown argument '" + std::string(a) + "'");
	}
	// Tested after the loop because --idle may stand before or after the settings it excludes.
	if (out->idle && out->configures())
		return p.fail("--idle with other settings");
	return 0;
}

int video_cmd_parse_test_vin(std::span<const std::string_view> args, test_vin_cmd *out, std::string *err)
{
	*out = test_vin_cmd{};
	// Exactly one form is accepted: the option and its value as two separate words.
	if (args.size() == 2 && args[0] == "-m" && num(args[1], 0, 3, &out->mirror))
		return 0;
	*err = "usage: test_vin -m 0|1|2|3";
	return -1;
}

int video_cmd_parse_test_vout(std::span<const std::string_view> args, test_vout_cmd *out, std::string *err)
{
	*out = test_vout_cmd{};
	// Options come in pairs of name and value, so an odd number of words cannot be right.
	bool bad = args.size() % 2 != 0;
	for (size_t i = 0; !bad && i + 1 < args.size(); i += 2) {
		// The flip is kept as bits, 1 for left-right and 2 for top-bottom: n gives 0, h 1, v 2 and
		// hv 3.
		std::string_view o = args[i], v = args[i + 1];
		if (o == "--cvbs" && (v == "480i" || v == "576i"))
			out->cvbs = v == "576i" ? 576 : 480;
		else if (o == "--vf" && (v == "n" || v == "h" || v == "v" || v == "hv"))
			out->flip = (v.find('h') != std::string_view::npos) | (v.find('v') != std::string_view::npos) << 1;
		else
			bad = true;
	}
	// Both options are required. 0 is a valid flip, hence the comparison with >= 0.
	if (!bad && out->cvbs > 0 && out->flip >= 0)
		return 0;
	*err = "usage: test_vout --cvbs 480i|576i --vf n|h|v|hv";
	return -1;
}

int video_cmd_parse_test_privacymask(std::span<const std::string_view> args, test_privacymask_cmd *out,
				     std::string *err)
{
	*out = test_privacymask_cmd{};
	static const std::string usage = "usage: test_privacymask --disable | -xX -yY -wW -hH [-YY -UU -VV]";
	if (args.size() == 1 && args[0] == "--disable") {
		out->disable = true;
		return 0;
	}
	// A letter's position here is its index in field and seen, so all three must keep the same
	// order.
	constexpr std::string_view letters = "xywhYUV";
	int *field[] = {&out->x, &out->y, &out->w, &out->h, &out->Y, &out->U, &out->V};
	bool seen[7] = {};
	for (size_t i = 0; i < args.size(); i++) {
		std::string_view a = args[i];
		// "-x" gives 0 and "-Y" gives 4. Upper and lower case are different options: y is a
		// position, Y a colour value.
		const size_t k = a.size() >= 2 && a[0] == '-' ? letters.find(a[1]) : std::string_view::npos;
		if (k == std::string_view::npos) {
			*err = "unknown argument '" + std::string(a) + "'; " + usage;
			return -1;
		}
		// The value may be attached, negative ones included: "-x-16" gives "-16".
		std::string_view v = a.substr(2);
		if (v.empty()) {
			if (i + 1 == args.size()) {
				*err = std::string(a) + " needs a value";
				return -1;
			}
			// Moves i on as well, so the value is not read as an option in the next round.
			v = args[++i];
		}
		/* x, y may lie left of or above the picture; sizes are not negative. */
		const int64_t lo = k >= 4 ? 0 : k < 2 ? -100000 : 0, hi = k >= 4 ? 255 : 100000;
		int64_t n;
		// The range depends on the letter: x and y from -100000, w and h from 0, all four up to
		// 100000, the colours 0 .. 255. A second use of a letter is refused instead of replacing
		// the first.
		if (seen[k] || !video_cmd_number(v, lo, hi, &n)) {
			*err = "bad or repeated " + std::string(a.substr(0, 2)) + "; " + usage;
			return -1;
		}
		seen[k] = true;
		*field[k] = static_cast<int>(n);
	}
	const bool frame = seen[0] && seen[1] && seen[2] && seen[3];
	// The three flags add up to 0 .. 3. The colour is given whole or left out; one or two parts
	// are an error.
	const int colours = seen[4] + seen[5] + seen[6];
	if (!frame || (colours != 0 && colours != 3)) {
		*err = usage;
		return -1;
	}
	return 0;
}

// Cuts the text at its NUL bytes. The words are views into text, so the caller must keep that
// buffer alive and unchanged while using them.
int video_cmd_split(std::span<const char> text, std::vector<std::string_view> *words, std::string *err)
{
	words->clear();
	// Requiring a final NUL guarantees that the loop below closes the last word too.
	if (text.empty() || text.back() != '\0') {
		*err = "command text not terminated";
		return -1;
	}
	size_t start = 0;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '\0')
			continue;
		// Tested before adding: 512 words are accepted, the 513th is refused.
		if (words->size() == 512) {
			*err = "too many words";
			return -1;
		}
		// Two NULs in a row yield an empty word: "a", NUL, NUL, "b", NUL gives three words, the
		// middle one empty.
		words->emplace_back(text.data() + start, i - start);
		start = i + 1;
	}
	return 0;
}
