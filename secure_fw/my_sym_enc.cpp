/*
 * Encrypts with AES-CBC, either piecewise or in one call. A context set up by MySymEncCreate takes
 * updates, which emit whole blocks and hold back the remainder; MySymEncIncEncFinish pads and
 * emits that remainder. MySymEncEncrypt runs one update and the final step into a single buffer,
 * so both paths share the same argument checks.
 */
#include "secure_fw/my_sym_enc.h"

#include <new>
#include <openssl/evp.h>

#include "secure_fw/my_util.h"

namespace {

constexpr const char *kSource = "secure_fw/my_sym_enc";
constexpr int32_t kBlock = 16;

} // namespace

MySymEncProp *MySymEncCreate(uint16_t cipher, const uint8_t *key, const uint8_t *iv)
{
	if (!key || !iv) {
		SFW_FAIL(kSource, "MySymEncCreate failed: pKey or pIV is NULL!");
		return nullptr;
	}
	const EVP_CIPHER *type = my_cipher_of(cipher);
	if (!type) {
		SFW_FAIL(kSource, "usCipherFunc is CIPHER_NONE!");
		return nullptr;
	}
	auto *prop = new (std::nothrow) MySymEncProp{EVP_CIPHER_CTX_new()};
	// The tests run left to right, so OpenSSL sees the context only once both prop and ctx exist;
	// MySymEncDestroy copes with either being null.
	if (!prop || !prop->ctx || EVP_EncryptInit_ex(prop->ctx, type, nullptr, key, iv) != 1 ||
	    EVP_CIPHER_CTX_set_padding(prop->ctx, 1) != 1) {
		SFW_FAIL(kSource, "encrypt init failed!");
		sfw_print_openssl_errors();
		MySymEncDestroy(prop);
		return nullptr;
	}
	return prop;
}

void MySymEncDestroy(MySymEncProp *prop)
{
	if (!prop)
		return;
	EVP_CIPHER_CTX_free(prop->ctx); // also wipes the key schedule
	delete prop;
}

int32_t MySymEncIncEncrypt(MySymEncProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			   int32_t *out_len)
{
	if (!prop || !prop->ctx || (!in && in_len) || in_len < 0 || !out || !out_len) {
		SFW_FAIL(kSource, "MySymEncIncEncrypt failed: pProp or pIn or pOut or piOutLen is NULL!");
		return -1;
	}
	// An update may release up to one held-back block besides its input.
	if (static_cast<int64_t>(*out_len) < static_cast<int64_t>(in_len) + kBlock - 1) {
		SFW_FAIL(kSource, "output buffer too small! in: %d, capacity: %d", in_len, *out_len);
		return -1;
	}
	int produced = 0;
	// Empty input skips OpenSSL and reports 0 bytes. From a fresh context, 20 bytes need a
	// capacity of 35, yield 16 and leave 4 held back.
	if (in_len && EVP_EncryptUpdate(prop->ctx, out, &produced, in, in_len) != 1) {
		SFW_FAIL(kSource, "EVP_EncryptUpdate failed!");
		sfw_print_openssl_errors();
		return -1;
	}
	*out_len = produced;
	return 0;
}

int32_t MySymEncIncEncFinish(MySymEncProp *prop, uint8_t *out, int32_t *out_len)
{
	if (!prop || !prop->ctx || !out || !out_len) {
		SFW_FAIL(kSource, "MySymEncIncEncFinish failed: pProp or pOut or piOutLen is NULL!");
		return -1;
	}
	if (*out_len < kBlock) {
		SFW_FAIL(kSource, "output buffer too small! capacity: %d", *out_len);
		return -1;
	}
	int produced = 0;
	if (EVP_EncryptFinal_ex(prop->ctx, out, &produced) != 1) {
		SFW_FAIL(kSource, "EVP_EncryptFinal_ex failed!");
		sfw_print_openssl_errors();
		return -1;
	}
	*out_len = produced;
	return 0;
}

int32_t MySymEncEncrypt(MySymEncProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			int32_t *out_len)
{
	// A negative in_len can pass this test; MySymEncIncEncrypt refuses it below.
	if (!out_len || static_cast<int64_t>(*out_len) < static_cast<int64_t>(in_len) + kBlock) {
		SFW_FAIL(kSource, "MySymEncEncrypt failed: output missing or too small!");
		return -1;
	}
	int32_t capacity = *out_len;
	int32_t first = capacity;
	if (MySymEncIncEncrypt(prop, in, in_len, out, &first) != 0)
		return -1;
	// The final block goes right behind the update's output: with in_len 20 and capacity 36, first
	// becomes 16, last offers 20 and comes back as 16, giving 32 in total.
	int32_t last = capacity - first;
	if (MySymEncIncEncFinish(prop, out + first, &last) != 0)
		return -1;
	*out_len = first + last;
	return 0;
}
