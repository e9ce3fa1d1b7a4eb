/*
 * my_crypto.cpp - the secure firmware container.
 *
 * Sections: byte order and small helpers; key material (key file, PBKDF2,
 * unwrapping); the output file of an opening; the opening engine shared by
 * the file and stream variants; sealing; key file creation.
 */
#include "secure_fw/my_crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "secure_fw/my_hmac.h"
#include "secure_fw/my_sym_dec.h"
#include "secure_fw/my_sym_enc.h"
#include "secure_fw/my_util.h"

namespace {

constexpr const char *kSource = "secure_fw/my_crypto";
// The opening engine reads into a buffer of this size, and its largest single need is the 48-byte
// header, so a refill has space left whenever a state is short of data.
constexpr int32_t kPiece = 1024;    /* read buffer */
// Equals 1024 input bytes plus two 16-byte blocks. A CBC step can release a block kept from the
// previous call on top of the current piece, so this must grow whenever kPiece does.
constexpr int32_t kOutPiece = 1056; /* cipher output buffer */
// Part of the format: both the key that wraps the master key and the MAC key are derived with this
// count, so changing it makes existing key files and containers unreadable.
constexpr int kIterations = 1000;
constexpr int32_t kKeyLen = 32;        /* base, master and MAC key */
constexpr int32_t kSaltLen = 8;
constexpr int32_t kIVLen = 16;
// Together with kSleepUs this gives 17 * 0.3 s = 5.1 s of silence, which is the "5 secs" of the
// timeout message.
constexpr int32_t kMaxSleeps = 17;     /* empty reads of a stream before -1001 */
constexpr int64_t kSleepUs = 300000;

/* ---- byte order and small helpers ---- */

void put_le(uint8_t *p, uint64_t v, int n)
{
	// Shifting the value instead of copying its memory gives the same bytes on a host of either
	// byte order: 0x0102 with n = 2 becomes 02 01.
	for (int i = 0; i < n; i++)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int n)
{
	// Starts from the last, most significant byte. For 02 01 the value goes 0x01, then 0x0102,
	// undoing put_le.
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

// Zero stands both for CIPHER_NONE and for an unknown code. Key creation refuses it, while sealing
// takes it as "store in clear".
int32_t key_length(uint16_t cipher)
{
	switch (cipher) {
	case CIPHER_AES_128_CBC:
		return 16;
	case CIPHER_AES_192_CBC:
		return 24;
	case CIPHER_AES_256_CBC:
		return 32;
	default:
		return 0;
	}
}

// Must stay in step with hmac_mode: both treat each mode other than AUTHEN_HMAC_SHA1 as SHA-256.
// The opening engine fails when the digest length differs from this value.
int32_t tag_length(uint8_t mode)
{
	return mode == AUTHEN_HMAC_SHA1 ? 20 : 32;
}

uint8_t hmac_mode(uint8_t mode)
{
	return mode == AUTHEN_HMAC_SHA1 ? MYHMAC_MODE_SHA1 : MYHMAC_MODE_SHA256;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. The header is left alone, so its fields can still be read after an operation.
void wipe_keys(MyCryptoProp *prop)
{
	OPENSSL_cleanse(prop->m_cBaseKey, sizeof prop->m_cBaseKey);
	OPENSSL_cleanse(prop->m_cMKey, sizeof prop->m_cMKey);
	OPENSSL_cleanse(prop->m_cIV, sizeof prop->m_cIV);
	OPENSSL_cleanse(prop->m_cMACKey, sizeof prop->m_cMACKey);
	OPENSSL_cleanse(prop->m_cKEKSalt, sizeof prop->m_cKEKSalt);
	OPENSSL_cleanse(prop->m_cMACSalt, sizeof prop->m_cMACSalt);
}

/* Wipes the prop's key material when an operation ends, however it ends. */
struct KeyWiper {
	// Borrowed, not owned: the prop has to outlive the wiper, so it must not be destroyed inside
	// an operation.
	MyCryptoProp *prop;
	~KeyWiper() { wipe_keys(prop); }
};

struct FileCloser {
	// Drops the result of fclose, which is fine for input. Where buffered output matters, sealing
	// releases the pointer and checks fclose itself.
	void operator()(FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
struct EncFree {
	void operator()(MySymEncProp *p) const { MySymEncDestroy(p); }
};
struct DecFree {
	void operator()(MySymDecProp *p) const { MySymDecDestroy(p); }
};
struct HmacFree {
	void operator()(MyHMACProp *p) const { MyHMACDestroy(p); }
};
using EncPtr = std::unique_ptr<MySymEncProp, EncFree>;
using DecPtr = std::unique_ptr<MySymDecProp, DecFree>;
using HmacPtr = std::unique_ptr<MyHMACProp, HmacFree>;

std::string key_file(const char *dir, const char *name, uint32_t version)
{
	return std::string(dir) + "/" + name + std::to_string(version);
}

/* ---- key material ---- */

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	// Setting bit 0x20 folds upper case to lower case: 'A' (0x41) becomes 'a' (0x61) and yields
	// 10. Digits have already been dealt with.
	c = static_cast<char>(c | 0x20);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* Exactly 2 * length hex digits into out. */
bool parse_hex(const char *text, uint8_t *out, int32_t length)
{
	for (int32_t i = 0; i < length; i++) {
		// The second digit is looked at only when the first is valid, so a string that ends at an
		// even position is not read past its terminator. "1f" gives hi = 1, lo = 15 and the byte
		// 0x1f.
		int hi = hex_value(text[2 * i]), lo = hi < 0 ? -1 : hex_value(text[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	// Catches values that are too long: 66 digits for a 32-byte key leave a digit here and are
	// refused. Text after a blank is ignored.
	const char *rest = text + 2 * length;
	return *rest == '\0' || *rest == '\n' || *rest == '\r' || *rest == ' ' || *rest == '\t';
}

/* Reads the base key and the salts of dir into the prop. Never prints a
 * value. 0 or -1. */
int32_t load_base_keys(MyCryptoProp *prop, const char *dir)
{
	const std::string path = std::string(dir) + "/" + MYCRYPTO_BASE_KEY_FILE;
	FilePtr f(std::fopen(path.c_str(), "r"));
	if (!f) {
		SFW_FAIL(kSource, "open base key file %s failed! Error(%d): %s", path.c_str(), errno,
			 std::strerror(errno));
		return -1;
	}
	// Each entry writes straight into the prop, and seen enforces that a field occurs exactly
	// once: a repeat fails in the loop, a missing one after it.
	struct Field {
		const char *name;
		uint8_t *out;
		int32_t length;
		bool seen;
	} fields[] = {
		{"base_key=", prop->m_cBaseKey, kKeyLen, false},
		{"kek_salt=", prop->m_cKEKSalt, kSaltLen, false},
		{"mac_salt=", prop->m_cMACSalt, kSaltLen, false},
	};
	char line[256];
	bool ok = true;
	while (ok && std::fgets(line, sizeof line, f.get())) {
		// Only comments and empty lines are skipped. Any other line that starts with none of the
		// three names, even one with a leading blank, fails the whole file.
		if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
			continue;
		bool known = false;
		for (Field &fd : fields) {
			size_t n = std::strlen(fd.name);
			if (std::strncmp(line, fd.name, n) != 0)
				continue;
			known = true;
			// The length test comes first so that parse_hex has 2 * length characters to index; a
			// salt needs 16, the base key 64.
			ok = !fd.seen && std::strlen(line + n) >= 2u * fd.length &&
			     parse_hex(line + n, fd.out, fd.length);
			fd.seen = true;
		}
		ok = ok && known;
	}
	// The line buffer held the base key as hex text, so it is wiped on success and failure alike.
	OPENSSL_cleanse(line, sizeof line);
	for (const Field &fd : fields)
		ok = ok && fd.seen;
	if (!ok) {
		SFW_FAIL(kSource, "base key file %s is malformed or incomplete!", path.c_str());
		// The base key line may have been good while a later line was bad, so the key is cleared
		// here and does not outlive a refused file.
		OPENSSL_cleanse(prop->m_cBaseKey, sizeof prop->m_cBaseKey);
		return -1;
	}
	return 0;
}

int32_t pbkdf2(const uint8_t *password, int32_t password_len, const uint8_t *salt, uint8_t *out,
	       int32_t out_len)
{
	// OpenSSL reports success as 1, so any other value counts as failure. The salt must hold
	// kSaltLen bytes; its length is not a parameter.
	if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), password_len, salt,
			      kSaltLen, kIterations, EVP_sha256(), out_len, out) != 1) {
		SFW_FAIL(kSource, "PKCS5_PBKDF2_HMAC failed!");
		sfw_print_openssl_errors();
		return -1;
	}
	return 0;
}

/* Writes a root-only key file from the given pieces. 0 or -1. */
int32_t write_key_file(const std::string &path, const uint8_t *a, int32_t a_len,
		       const uint8_t *b, int32_t b_len)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		SFW_FAIL(kSource, "open key file %s failed! Error(%d): %s", path.c_str(), errno,
			 std::strerror(errno));
		return -1;
	}
	// The mode given to open applies only when the file is created. An existing file keeps its old
	// mode, so it is tightened here before the first key byte is written.
	int32_t ret = fchmod(fd, 0600) == 0 ? 0 : -1;
	for (auto [p, n] : {std::pair{a, a_len}, std::pair{b, b_len}}) {
		// After a failure the remaining piece is skipped but the descriptor is still closed below.
		// A zero length lets a caller with a single piece pass nullptr for the second.
		if (ret != 0 || n == 0)
			continue;
		ssize_t w = ::write(fd, p, n);
		if (w != n) {
			SFW_FAIL(kSource, "writing key file failed! len=%d, ret=%zd", n, w);
			ret = -1;
		}
	}
	// A write error may be reported only at close, so its result counts towards success.
	if (::close(fd) != 0)
		ret = -1;
	return ret;
}

/* ---- the output file of an opening ---- */

/* Created at the start of an opening; removed when the opening fails, so no
 * unverified plaintext stays behind. Only the regular file it created is
 * removed (never a device node such as /dev/null, nor a file that replaced
 * it meanwhile). */
class OutputFile {
public:
	// Only stores the path; the file is touched by open(). The destructor closes but does not
	// delete, so a caller must call remove() itself when the opening fails.
	explicit OutputFile(const char *path) : path_(path) {}
	~OutputFile() { close(); }

	bool open()
	{
		file_ = std::fopen(path_.c_str(), "wb");
		if (!file_) {
			SFW_FAIL(kSource, "open output file %s failed! Error(%d): %s", path_.c_str(),
				 errno, std::strerror(errno));
			return false;
		}
		struct stat st {};
		// fstat asks about the descriptor actually opened, not whatever the path names by now.
		// Device and inode together identify the file for remove(); for anything but a regular
		// file removable_ stays false.
		if (fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) {
			removable_ = true;
			dev_ = st.st_dev;
			ino_ = st.st_ino;
		}
		return true;
	}
	bool write(const uint8_t *data, int32_t length)
	{
		// A cipher step may produce no output yet, so an empty write counts as success.
		if (length == 0)
			return true;
		if (!file_ || std::fwrite(data, 1, length, file_) != static_cast<size_t>(length)) {
			SFW_FAIL(kSource, "write output file failed! Error(%d): %s", errno,
				 std::strerror(errno));
			return false;
		}
		written_ += length;
		return true;
	}
	/* Flushes and closes; false when the data did not all reach the file. */
	bool close()
	{
		// A repeated close succeeds without doing anything, so the engine's close, remove() and
		// the destructor can follow one another.
		if (!file_)
			return true;
		bool ok = std::fclose(file_) == 0;
		// fclose invalidates the stream even when it fails, so the pointer is dropped before the
		// result is examined.
		file_ = nullptr;
		if (!ok)
			SFW_FAIL(kSource, "close output file failed! Error(%d): %s", errno,
				 std::strerror(errno));
		return ok;
	}
	void remove()
	{
		close();
		struct stat st {};
		// The path is looked up again and must still lead to the recorded device and inode;
		// otherwise the file there is someone else's and stays.
		if (removable_ && stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
		    st.st_ino == ino_ && ::unlink(path_.c_str()) == 0)
			SFW_TRACE(kSource, "removed unverified output %s", path_.c_str());
		removable_ = false;
	}
	int64_t written() const { return written_; }

private:
	std::string path_;
	FILE *file_ = nullptr;
	bool removable_ = false;
	dev_t dev_ = 0;
	ino_t ino_ = 0;
	int64_t written_ = 0;
};

/* ---- the opening engine ---- */

/* Reads at most `room` bytes into dst: the count (> 0), or a result code
 * (< 0) when no more data can come. */
using ReadFn = std::function<int32_t(uint8_t *dst, int32_t room, int64_t total_read)>;
/* All the bytes the input can hold, given those read so far; -1 when not
 * known. */
using SizeFn = std::function<int64_t(int64_t total_read)>;

// Runs before any key is loaded, so the fields are still unauthenticated input. The bounds matter
// to later code: m_bIVSize becomes a copy length and m_uiFWSize decides where the body ends.
int32_t check_header(const MyCryptoHeader &h, int64_t total_read, const SizeFn &data_size)
{
	if (h.m_uiMagicWord != MYCRYPTO_MAGIC_WORD) {
		SFW_FAIL(kSource, "Error! m_uiMagicWord: %u != %u", h.m_uiMagicWord, MYCRYPTO_MAGIC_WORD);
		return MYCRYPTO_ERR_HEADER;
	}
	if (h.m_uiKeyVersion == 0 || h.m_uiFWSize == 0) {
		SFW_FAIL(kSource, "Error! m_uiKeyVersion or m_uiFWSize is 0.");
		return MYCRYPTO_ERR_HEADER;
	}
	if (h.m_usCipherFunc > CIPHER_AES_256_CBC) {
		SFW_FAIL(kSource, "Error! m_usCipherFunc: %u", h.m_usCipherFunc);
		return MYCRYPTO_ERR_HEADER;
	}
	if (h.m_bAuthenMode > AUTHEN_HMAC_SHA256) {
		SFW_FAIL(kSource, "Error! m_bAuthenMode: %u", h.m_bAuthenMode);
		return MYCRYPTO_ERR_HEADER;
	}
	if (h.m_usCipherFunc != CIPHER_NONE) {
		if (h.m_bIVSize == 0) {
			SFW_FAIL(kSource, "Error! m_bIVSize is 0");
			return MYCRYPTO_ERR_HEADER;
		}
		// Bounds the later memcpy into m_cIV. A shorter IV is accepted, and the rest of m_cIV then
		// keeps the zeros it was created with.
		if (h.m_bIVSize > kIVLen) {
			SFW_FAIL(kSource, "Error! m_bIVSize: %u>sizeof(m_cIV): %lu", h.m_bIVSize,
				 static_cast<unsigned long>(kIVLen));
			return MYCRYPTO_ERR_HEADER;
		}
	} else if (h.m_bIVSize != 0) {
		// The engine picks its next state from m_bIVSize, not from the cipher code. Refusing an IV
		// without a cipher keeps the two in agreement.
		SFW_FAIL(kSource, "Error! m_bIVSize: %u", h.m_bIVSize);
		return MYCRYPTO_ERR_HEADER;
	}
	// 64-bit: a size field near 4 GiB must not wrap round to a small need.
	const int64_t need = int64_t{MYCRYPTO_HEADER_SIZE} + h.m_bIVSize + int64_t{h.m_uiFWSize} +
			     tag_length(h.m_bAuthenMode);
	// Example: 100 payload bytes under AES give a body of 112, so with SHA-256 the need is 48 + 16
	// + 112 + 32 = 208. Extra data is accepted, and an unknown size (-1) skips the test, leaving a
	// short input to fail when reading ends.
	const int64_t have = data_size(total_read);
	if (have >= 0 && have < need) {
		SFW_FAIL(kSource, "Error! The m_uiFWSize: %u exceeds the Content Length.", h.m_uiFWSize);
		return MYCRYPTO_ERR_HEADER;
	}
	return 0;
}

/* Unpacks one sealed file as a small state machine (header, IV, body, tag) so
 * that it works on a stream of any chunk size. Returns a result code. The
 * output file is fully written and closed before the tag check, which is why
 * every caller removes it again on any non-zero result. */
int32_t open_container(MyCryptoProp *prop, const char *mkey_dir, OutputFile &out,
		       const ReadFn &read_some, const SizeFn &data_size)
{
	// The order is header, iv, body, tag; a container without a cipher goes from header straight
	// to body.
	enum class State { header, iv, body, tag } state = State::header;
	uint8_t buf[kPiece];
	uint8_t plain[kOutPiece];
	uint8_t computed[MYHMAC_MAX_DIGEST];
	int32_t have = 0;
	int64_t total_read = 0;
	int64_t body_done = 0;
	int32_t tag_len = 0;
	HmacPtr hmac;
	DecPtr dec;
	MyCryptoHeader &h = prop->header;

	// Moves the unread rest to the front, so each state finds its data at buf[0]. The ranges can
	// overlap, hence memmove.
	auto consume = [&](int32_t n) {
		std::memmove(buf, buf + n, have - n);
		have -= n;
	};

	// Reads only when the current state lacks data. A 208-byte container that arrives in one read
	// passes through all four states (48, 16, 112, 32) without another, while smaller chunks
	// simply add up in buf.
	for (;;) {
		if (state == State::header && have >= MYCRYPTO_HEADER_SIZE) {
			// Overwrites the caller's header in the prop. MyCryptoGetMKey then takes the key
			// version from it, so decoding and checking must come first.
			MyCryptoHeaderDecode(buf, &h);
			if (int32_t ret = check_header(h, total_read, data_size); ret != 0)
				return ret;
			if (MyCryptoGetMKey(prop, mkey_dir) != 0)
				return MYCRYPTO_ERR_KEY;
			// Needs both the master key and the MAC salt, which MyCryptoGetMKey has just loaded;
			// the two steps cannot be swapped.
			if (pbkdf2(prop->m_cMKey, kKeyLen, prop->m_cMACSalt, prop->m_cMACKey, kKeyLen) != 0)
				return -1;
			hmac.reset(MyHMACCreate(hmac_mode(h.m_bAuthenMode), prop->m_cMACKey, kKeyLen));
			// The raw bytes are authenticated, not a re-encoded header, so bytes 34 to 47, which
			// decoding ignores, are covered too.
			if (!hmac || MyHMACIncrement(hmac.get(), buf, MYCRYPTO_HEADER_SIZE) != 0)
				return -1;
			tag_len = tag_length(h.m_bAuthenMode);
			consume(MYCRYPTO_HEADER_SIZE);
			state = h.m_bIVSize ? State::iv : State::body;
			continue;
		}
		if (state == State::iv && have >= h.m_bIVSize) {
			std::memcpy(prop->m_cIV, buf, h.m_bIVSize);
			if (MyHMACIncrement(hmac.get(), buf, h.m_bIVSize) != 0)
				return -1;
			// dec stays null when there is no cipher, and the body state uses that to choose
			// between decrypting and copying.
			dec.reset(MySymDecCreate(h.m_usCipherFunc, prop->m_cMKey, prop->m_cIV));
			if (!dec)
				return -1;
			consume(h.m_bIVSize);
			state = State::body;
			continue;
		}
		if (state == State::body && have > 0) {
			// Stops at the end of the body so that tag bytes in the same buffer are not taken for
			// payload: with 144 bytes left and a body of 112, take is 112 and 32 remain for the
			// tag. The minimum is taken in 64 bits because a body can near 4 GiB.
			const int32_t take = static_cast<int32_t>(std::min<int64_t>(have, int64_t{h.m_uiFWSize} - body_done));
			if (MyHMACIncrement(hmac.get(), buf, take) != 0)
				return -1;
			if (dec) {
				// Goes in as the room in plain and comes back as the number of bytes produced.
				int32_t n = kOutPiece;
				if (MySymDecIncDecrypt(dec.get(), buf, take, plain, &n) != 0)
					return -1;
				if (!out.write(plain, n))
					return MYCRYPTO_ERR_WRITE;
			} else if (!out.write(buf, take)) {
				return MYCRYPTO_ERR_WRITE;
			}
			body_done += take;
			consume(take);
			if (body_done < h.m_uiFWSize)
				continue;
			// The last block is released only here, once the cipher knows that no more input
			// follows and can strip the padding.
			if (dec) {
				int32_t n = kOutPiece;
				if (MySymDecIncDecFinish(dec.get(), plain, &n) != 0)
					return -1;
				if (!out.write(plain, n))
					return MYCRYPTO_ERR_WRITE;
			}
			int32_t n = sizeof computed;
			if (MyHMACIncFinish(hmac.get(), computed, &n) != 0 || n != tag_len)
				return -1;
			// Closing before the tag state means that a late flush error is reported as a write
			// error and cannot end in success.
			if (!out.close())
				return MYCRYPTO_ERR_WRITE;
			SFW_TRACE(kSource, "UnSecure FW Writing Completed. EncFWSize: %u, FWSize: %ld",
				  h.m_uiFWSize, static_cast<long>(out.written()));
			state = State::tag;
			continue;
		}
		if (state == State::tag && have >= tag_len) {
			// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does
			// not show how much of a tag matched.
			if (CRYPTO_memcmp(buf, computed, tag_len) != 0) {
				SFW_FAIL(kSource, "verify MAC failed! iTotalRead: %lld",
					 static_cast<long long>(total_read));
				return MYCRYPTO_ERR_TAG;
			}
			SFW_TRACE(kSource, "verify MAC success! iTotalRead: %lld",
				  static_cast<long long>(total_read));
			return 0;
		}
		// Every state above consumes or needs fewer than kPiece bytes, so
		// there is always room here.
		int32_t n = read_some(buf + have, kPiece - have, total_read);
		// The reader's own code, such as -1 or MYCRYPTO_ERR_TIMEOUT, is passed up unchanged.
		if (n < 0)
			return n;
		have += n;
		total_read += n;
	}
}

} // namespace

/* ---- header on file ---- */

void MyCryptoHeaderEncode(const MyCryptoHeader *header, uint8_t out[MYCRYPTO_HEADER_SIZE])
{
	// The fields end at byte 34, but the tag covers all 48 bytes, so the rest must have a fixed
	// value and not stack leftovers.
	std::memset(out, 0, MYCRYPTO_HEADER_SIZE);
	put_le(out + 0, header->m_uiMagicWord, 4);
	put_le(out + 4, header->m_uiReserved, 4);
	std::memcpy(out + 8, header->m_cMACAddr, 6);
	// The time sits at offset 14, where a compiler would normally not align a 64-bit member. That
	// is why fields are placed one by one instead of copying the struct.
	put_le(out + 14, static_cast<uint64_t>(header->m_llCreateTime), 8);
	put_le(out + 22, header->m_uiKeyVersion, 4);
	put_le(out + 26, header->m_usCipherFunc, 2);
	out[28] = header->m_bAuthenMode;
	out[29] = header->m_bIVSize;
	put_le(out + 30, header->m_uiFWSize, 4);
}

// Does no checking: any 48 bytes decode to something, and check_header decides whether the result
// is usable.
void MyCryptoHeaderDecode(const uint8_t in[MYCRYPTO_HEADER_SIZE], MyCryptoHeader *header)
{
	header->m_uiMagicWord = static_cast<uint32_t>(get_le(in + 0, 4));
	header->m_uiReserved = static_cast<uint32_t>(get_le(in + 4, 4));
	std::memcpy(header->m_cMACAddr, in + 8, 6);
	header->m_llCreateTime = static_cast<int64_t>(get_le(in + 14, 8));
	header->m_uiKeyVersion = static_cast<uint32_t>(get_le(in + 22, 4));
	header->m_usCipherFunc = static_cast<uint16_t>(get_le(in + 26, 2));
	header->m_bAuthenMode = in[28];
	header->m_bIVSize = in[29];
	header->m_uiFWSize = static_cast<uint32_t>(get_le(in + 30, 4));
}

/* ---- create / destroy ---- */

MyCryptoProp *MyCryptoCreate(const MyCryptoHeader *header)
{
	if (!header) {
		SFW_FAIL(kSource, "MyCryptoCreate failed: pHeader is NULL!");
		return nullptr;
	}
	// The braces zero the whole prop, so key fields not yet loaded hold zeros.
	auto *prop = new (std::nothrow) MyCryptoProp{};
	if (!prop) {
		SFW_FAIL(kSource, "MyCryptoCreate failed: out of memory!");
		return nullptr;
	}
	prop->header = *header;
	return prop;
}

void MyCryptoDestroy(MyCryptoProp *prop)
{
	if (!prop)
		return;
	wipe_keys(prop);
	delete prop;
}

/* ---- keys ---- */

int32_t MyCryptoGetMKey(MyCryptoProp *prop, const char *mkey_dir)
{
	if (!prop || !mkey_dir) {
		SFW_FAIL(kSource, "MyCryptoGetMKey failed: pProp or pszMKeyPath is NULL!");
		return -1;
	}
	// A 32-byte key wraps to 48 bytes with padding, so 96 is ample, and plain has one more block
	// of room than the input.
	uint8_t kek[kKeyLen], iv2[kIVLen], wrapped[96], plain[96 + 16];
	int32_t ret = -1;
	// A block that runs once: each failure breaks out to the shared wiping below, so no path
	// leaves key bytes on the stack.
	do {
		if (load_base_keys(prop, mkey_dir) != 0 ||
		    pbkdf2(prop->m_cBaseKey, kKeyLen, prop->m_cKEKSalt, kek, kKeyLen) != 0)
			break;
		// The version must already be in the header; version 7 selects "sfwamk7".
		const std::string path = key_file(mkey_dir, "sfwamk", prop->header.m_uiKeyVersion);
		FilePtr f(std::fopen(path.c_str(), "rb"));
		if (!f) {
			SFW_FAIL(kSource, "new enced MKey file failed! %s: %s", path.c_str(), std::strerror(errno));
			break;
		}
		size_t n = std::fread(iv2, 1, sizeof iv2, f.get());
		if (n != sizeof iv2) {
			SFW_FAIL(kSource, "reading IV2 failed! len=%d, ret=%d", kIVLen, static_cast<int>(n));
			break;
		}
		n = std::fread(wrapped, 1, sizeof wrapped, f.get());
		// Any non-empty read is let through here; a wrong length shows up in the decryption or in
		// the plain_len test.
		if (n == 0) {
			SFW_FAIL(kSource, "reading enced MKey failed! len=%d, ret=0", static_cast<int>(sizeof wrapped));
			break;
		}
		DecPtr dec(MySymDecCreate(CIPHER_AES_256_CBC, kek, iv2));
		int32_t plain_len = sizeof plain;
		// The unwrapped key must be exactly 32 bytes. A normal file holds 16 bytes of IV2 and 48
		// wrapped bytes, which decrypt to 32.
		if (!dec || MySymDecDecrypt(dec.get(), wrapped, static_cast<int32_t>(n), plain, &plain_len) != 0 ||
		    plain_len != kKeyLen) {
			SFW_FAIL(kSource, "Dncrypt failed! iPlainLen: %d", dec ? plain_len : -1);
			break;
		}
		OPENSSL_cleanse(prop->m_cMKey, sizeof prop->m_cMKey);
		std::memcpy(prop->m_cMKey, plain, kKeyLen);
		ret = 0;
	} while (false);
	OPENSSL_cleanse(kek, sizeof kek);
	OPENSSL_cleanse(iv2, sizeof iv2);
	OPENSSL_cleanse(wrapped, sizeof wrapped);
	OPENSSL_cleanse(plain, sizeof plain);
	if (ret != 0)
		OPENSSL_cleanse(prop->m_cMKey, sizeof prop->m_cMKey);
	return ret;
}

int32_t MyCryptoGenKey(MyCryptoProp *prop, const char *key_dir)
{
	if (!prop || !key_dir) {
		SFW_FAIL(kSource, "MyCryptoGenKey failed: pProp or pszKeyPath is NULL!");
		return -1;
	}
	KeyWiper wiper{prop};
	const int32_t len = key_length(prop->header.m_usCipherFunc);
	if (len == 0) {
		SFW_FAIL(kSource, "m_usCipherFunc is CIPHER_NONE!");
		return -1;
	}
	seed_prng2();
	uint8_t key[kKeyLen];
	int32_t ret = -1;
	if (RAND_bytes(key, len) != 1) {
		SFW_FAIL(kSource, "RAND_bytes failed!");
		sfw_print_openssl_errors();
	} else {
		// The key is stored as it is, without wrapping, hence the empty second piece.
		ret = write_key_file(key_file(key_dir, "sfwk", prop->header.m_uiKeyVersion), key, len,
				     nullptr, 0);
	}
	OPENSSL_cleanse(key, sizeof key);
	return ret;
}

int32_t MyCryptoGenMKey(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir)
{
	if (!prop || !key_dir || !mkey_dir) {
		SFW_FAIL(kSource, "MyCryptoGenMKey failed: pProp or pszKeyPath or pszMKeyPath is NULL!");
		return -1;
	}
	KeyWiper wiper{prop};
	const uint16_t cipher = prop->header.m_usCipherFunc;
	const int32_t len = key_length(cipher);
	if (len == 0) {
		SFW_FAIL(kSource, "m_usCipherFunc is CIPHER_NONE!");
		return -1;
	}
	// wrapped holds the longest key, 32 bytes, plus the full padding block that CBC adds to it.
	uint8_t kek[kKeyLen], iv2[kIVLen], wrapped[kKeyLen + 16];
	int32_t ret = -1;
	do {
		if (load_base_keys(prop, mkey_dir) != 0)
			break;
		seed_prng2();
		if (RAND_bytes(prop->m_cMKey, len) != 1 || RAND_bytes(iv2, kIVLen) != 1) {
			SFW_FAIL(kSource, "RAND_bytes failed!");
			sfw_print_openssl_errors();
			break;
		}
		// Both the part of the base key used and the KEK follow the cipher's length. With cipher 1
		// that is 16 bytes each, while MyCryptoGetMKey derives from 32 bytes and unwraps with
		// AES-256, so the two agree only for cipher 3.
		if (pbkdf2(prop->m_cBaseKey, len, prop->m_cKEKSalt, kek, len) != 0)
			break;
		EncPtr enc(MySymEncCreate(cipher, kek, iv2));
		int32_t wrapped_len = sizeof wrapped;
		if (!enc || MySymEncEncrypt(enc.get(), prop->m_cMKey, len, wrapped, &wrapped_len) != 0)
			break;
		// IV2 goes first because MyCryptoGetMKey reads the first 16 bytes as the IV and the rest
		// as the wrapped key.
		ret = write_key_file(key_file(mkey_dir, "sfwamk", prop->header.m_uiKeyVersion), iv2,
				     kIVLen, wrapped, wrapped_len);
	} while (false);
	OPENSSL_cleanse(kek, sizeof kek);
	OPENSSL_cleanse(iv2, sizeof iv2);
	OPENSSL_cleanse(wrapped, sizeof wrapped);
	return ret;
}

/* ---- sealing ---- */

int32_t MyCryptoFWSecure(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir,
			 const char *in_path, const char *out_path)
{
	if (!prop || !key_dir || !mkey_dir || !in_path || !out_path) {
		SFW_FAIL(kSource, "MyCryptoFWSecure failed: pProp or pszKeyPath or pszMKeyPath or "
				  "pszInFile or pszOutFile is NULL!");
		return -1;
	}
	KeyWiper wiper{prop};
	MyCryptoHeader &h = prop->header;
	int32_t key_len = key_length(h.m_usCipherFunc);
	if (key_len == 0) {
		SFW_TRACE(kSource, "MyCryptoGenMKey Warning: m_usCipherFunc is CIPHER_NONE!");
		// The header must say what the body is, or no reader could open it.
		h.m_usCipherFunc = CIPHER_NONE;
		h.m_bIVSize = 0;
	}
	// check_header refuses such a mode, so sealing stops here before it makes a container that
	// could not be opened.
	if (h.m_bAuthenMode > AUTHEN_HMAC_SHA256) {
		SFW_FAIL(kSource, "MyCryptoGenMKey failed: m_bAuthenMode is %d out of range!", h.m_bAuthenMode);
		return -1;
	}
	if (MyCryptoGetMKey(prop, mkey_dir) != 0) {
		SFW_FAIL(kSource, "get MKey failed!");
		return -1;
	}
	if (pbkdf2(prop->m_cMKey, kKeyLen, prop->m_cMACSalt, prop->m_cMACKey, kKeyLen) != 0)
		return -1;
	if (key_len) {
		seed_prng2();
		if (RAND_bytes(prop->m_cIV, kIVLen) != 1) {
			SFW_FAIL(kSource, "RAND_bytes failed!");
			sfw_print_openssl_errors();
			return -1;
		}
		// Has to be set before the header is encoded, since the reader learns from it how many IV
		// bytes follow.
		h.m_bIVSize = kIVLen;
	}

	EncPtr enc;
	if (key_len) {
		enc.reset(MySymEncCreate(h.m_usCipherFunc, prop->m_cMKey, prop->m_cIV));
		if (!enc)
			return -1;
	} else {
		SFW_TRACE(kSource, "encrypt init CIPHER_NONE!");
	}
	HmacPtr hmac(MyHMACCreate(hmac_mode(h.m_bAuthenMode), prop->m_cMACKey, kKeyLen));
	if (!hmac)
		return -1;

	FilePtr in(std::fopen(in_path, "rb"));
	if (!in) {
		SFW_FAIL(kSource, "open infile %s failed! Error(%d): %s", in_path, errno, std::strerror(errno));
		return -1;
	}
	// The header comes first in the file and is part of the tag, so the body size must be known in
	// advance. The input therefore has to be seekable.
	if (fseeko(in.get(), 0, SEEK_END) != 0) {
		SFW_FAIL(kSource, "seek infile failed! Error(%d): %s", errno, std::strerror(errno));
		return -1;
	}
	const int64_t in_size = ftello(in.get());
	std::rewind(in.get());
	// Padding always adds 1 to 16 bytes: 100 becomes 112, and 96 also becomes 112. An empty input
	// gives 16 with a cipher but 0 in clear, which is refused below.
	const int64_t body = key_len ? 16 * (in_size / 16 + 1) : in_size;
	// A failed ftello (-1) would give a plausible body of 16 with a cipher, so in_size is tested
	// on its own.
	if (in_size < 0 || body > UINT32_MAX || body == 0) {
		SFW_FAIL(kSource, "infile size %lld cannot be sealed (body %lld bytes)!",
			 static_cast<long long>(in_size), static_cast<long long>(body));
		return -1;
	}
	h.m_uiFWSize = static_cast<uint32_t>(body);

	// Opened, and so truncated, only after the keys and the input size have been accepted; an
	// earlier refusal leaves an existing file untouched.
	FilePtr out(std::fopen(out_path, "wb"));
	if (!out) {
		SFW_FAIL(kSource, "open outfile %s failed! Error(%d): %s", out_path, errno, std::strerror(errno));
		return -1;
	}
	// Writes and authenticates the same bytes in one step, so the tag covers exactly what precedes
	// it in file order. The tag itself bypasses emit, as it cannot cover itself.
	auto emit = [&](const uint8_t *data, int32_t n) {
		if (n == 0)
			return true;
		if (std::fwrite(data, 1, n, out.get()) != static_cast<size_t>(n)) {
			SFW_FAIL(kSource, "write outfile failed! Error(%d): %s", errno, std::strerror(errno));
			return false;
		}
		return MyHMACIncrement(hmac.get(), data, n) == 0;
	};

	uint8_t header[MYCRYPTO_HEADER_SIZE];
	MyCryptoHeaderEncode(&h, header);
	if (!emit(header, MYCRYPTO_HEADER_SIZE) || (key_len && !emit(prop->m_cIV, h.m_bIVSize)))
		return -1;

	uint8_t piece[kPiece], sealed[kOutPiece];
	int64_t read_total = 0;
	for (;;) {
		size_t n = std::fread(piece, 1, sizeof piece, in.get());
		if (n == 0) {
			if (std::ferror(in.get())) {
				SFW_FAIL(kSource, "read infile failed! iRead: %d, FWSize: %u", 0, h.m_uiFWSize);
				return -1;
			}
			break;
		}
		read_total += static_cast<int64_t>(n);
		int32_t m = sizeof sealed;
		if (enc) {
			if (MySymEncIncEncrypt(enc.get(), piece, static_cast<int32_t>(n), sealed, &m) != 0 ||
			    !emit(sealed, m))
				return -1;
		} else if (!emit(piece, static_cast<int32_t>(n))) {
			return -1;
		}
	}
	// The size in the header was fixed before the body was read.
	if (read_total != in_size) {
		// A file that grew or shrank meanwhile would no longer match m_uiFWSize, which has already
		// been written and authenticated.
		SFW_FAIL(kSource, "infile changed while it was sealed! read %lld of %lld bytes",
			 static_cast<long long>(read_total), static_cast<long long>(in_size));
		return -1;
	}
	// Emits the final padded block and must precede MyHMACIncFinish, or the tag would miss the end
	// of the body.
	if (enc) {
		int32_t m = sizeof sealed;
		if (MySymEncIncEncFinish(enc.get(), sealed, &m) != 0 || !emit(sealed, m))
			return -1;
	}
	uint8_t tag[MYHMAC_MAX_DIGEST];
	int32_t tag_len = sizeof tag;
	// The steps run in this order and stop at the first failure. release() hands the stream to
	// fclose so that the deleter does not close it again, and a failed final flush is reported.
	if (MyHMACIncFinish(hmac.get(), tag, &tag_len) != 0 ||
	    std::fwrite(tag, 1, tag_len, out.get()) != static_cast<size_t>(tag_len) ||
	    std::fclose(out.release()) != 0) {
		SFW_FAIL(kSource, "write tag failed! Error(%d): %s", errno, std::strerror(errno));
		return -1;
	}
	SFW_TRACE(kSource, "Secure FW Completed, FWSize: %u", h.m_uiFWSize);
	return 0;
}

/* ---- opening ---- */

int32_t MyCryptoFWUnSecureFile(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir,
			       const char *in_path, const char *out_path)
{
	if (!prop || !key_dir || !mkey_dir || !in_path || !out_path) {
		SFW_FAIL(kSource, "MyCryptoFWUnSecureFile failed: pProp or pszKeyPath or pszMKeyPath or "
				  "pszInFile or pszOutFile is NULL!");
		return -1;
	}
	KeyWiper wiper{prop};
	FilePtr in(std::fopen(in_path, "rb"));
	if (!in) {
		SFW_FAIL(kSource, "open infile %s failed! Error(%d): %s", in_path, errno, std::strerror(errno));
		return -1;
	}
	struct stat st {};
	// Only a regular file has a meaningful size. For a pipe or device -1 switches the size check
	// off.
	const int64_t file_size = fstat(fileno(in.get()), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
	OutputFile out(out_path);
	if (!out.open())
		return -1;
	auto read_some = [&](uint8_t *dst, int32_t room, int64_t total) -> int32_t {
		for (;;) {
			size_t n = std::fread(dst, 1, room, in.get());
			if (n > 0)
				return static_cast<int32_t>(n);
			if (std::feof(in.get())) {
				// The engine asks for data only while the container is incomplete, so reaching the
				// end here is an error. Bytes read just before the end were already returned by
				// the previous call.
				SFW_FAIL(kSource, "fread EOF failed! iTotalRead: %lld <=========",
					 static_cast<long long>(total));
				return -1;
			}
			if (std::ferror(in.get())) {
				SFW_FAIL(kSource, "fread failed! Error(%d): %s", errno, std::strerror(errno));
				return -1;
			}
		}
	};
	auto data_size = [&](int64_t) { return file_size; };
	int32_t ret = open_container(prop, mkey_dir, out, read_some, data_size);
	// Unlike the stream variant, all failure codes become -1 here.
	if (ret != 0) {
		out.remove();
		return -1;
	}
	return 0;
}

int32_t MyCryptoFWUnSecurePost(MyCryptoProp *prop, const char *mkey_dir, FILE *stream,
			       int32_t *content_len, const char *out_path)
{
	if (!prop || !mkey_dir || !stream || !content_len || !out_path) {
		SFW_FAIL(kSource, "MyCryptoFWUnSecurePost failed: pProp or pszMKeyPath or pStream or "
				  "piContentLen or pszOutFile is NULL!");
		return -1;
	}
	KeyWiper wiper{prop};
	const int fd = fileno(stream);
	// Non-blocking mode makes an idle sender show up as an empty read, so the waits below can be
	// counted; a blocking fread could hang without limit.
	const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
	if (flags >= 0)
		fcntl(fd, F_SETFL, flags | O_NONBLOCK);
	// Restores the saved flags on every return from here on, including a failure to open the
	// output.
	struct FlagRestorer {
		int fd, flags;
		~FlagRestorer()
		{
			if (flags >= 0)
				fcntl(fd, F_SETFL, flags);
		}
	} restorer{fd, flags};

	OutputFile out(out_path);
	if (!out.open())
		return MYCRYPTO_ERR_WRITE;
	auto read_some = [&](uint8_t *dst, int32_t room, int64_t total) -> int32_t {
		// Counted anew for each call, so the limit applies to silence between pieces of data, not
		// to the whole transfer.
		int32_t sleeps = 0;
		for (;;) {
			if (*content_len <= 0) {
				SFW_FAIL(kSource, "Content Length used up before the container is complete! "
						  "iTotalRead: %lld", static_cast<long long>(total));
				return -1;
			}
			// Never asks for more than the remaining length, so bytes that follow the container's
			// announced length are not requested from the stream.
			const size_t want = static_cast<size_t>(std::min(*content_len, room));
			size_t n = std::fread(dst, 1, want, stream);
			// On a non-blocking stream fread can deliver some bytes and still set the error flag
			// with EAGAIN. The flag is cleared so that the next read tries again, and the bytes
			// received are returned below.
			if (std::ferror(stream)) {
				const int e = errno;
				if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK)
					SFW_FAIL(kSource, "fread failed! Error(%d): %s", e, std::strerror(e));
				clearerr(stream);
			}
			if (n > 0) {
				*content_len -= static_cast<int32_t>(n);
				return static_cast<int32_t>(n);
			}
			if (std::feof(stream)) {
				SFW_FAIL(kSource, "fread EOF failed! iTotalRead: %lld <=========",
					 static_cast<long long>(total));
				return -1;
			}
			// Tested before sleeping, so there are 17 waits and the 18th empty read in a row gives
			// up.
			if (sleeps == kMaxSleeps) {
				SFW_FAIL(kSource, "fread over 5 secs timeout failed!");
				return MYCRYPTO_ERR_TIMEOUT;
			}
			sleeps++;
			plat_sleep_us(kSleepUs);
		}
	};
	// Every read moves bytes from one term to the other, so the sum stays at the original length:
	// of 208 bytes, after reading 100, it is 100 + 108.
	auto data_size = [&](int64_t total) { return total + *content_len; };
	int32_t ret = open_container(prop, mkey_dir, out, read_some, data_size);
	if (ret != 0)
		out.remove();
	return ret;
}
