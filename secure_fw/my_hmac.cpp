/*
 * Computes HMAC tags by taking one OpenSSL EVP_MAC context through init, update and final.
 * MyHMACCreate binds digest and key, MyHMACIncrement may then run repeatedly, MyHMACIncFinish
 * writes the tag, and MyHMACDestroy releases the context. MyHMAC chains the four for input held in
 * one buffer.
 */
#include "secure_fw/my_hmac.h"

#include <new>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "secure_fw/my_util.h"

namespace {

constexpr const char *kSource = "secure_fw/my_hmac";

const char *digest_of(uint8_t mode)
{
	switch (mode) {
	case MYHMAC_MODE_SHA1:
		return "SHA1";
	case MYHMAC_MODE_SHA256:
		return "SHA256";
	default:
		return nullptr;
	}
}

} // namespace

MyHMACProp *MyHMACCreate(uint8_t mode, const uint8_t *key, int32_t key_len)
{
	// An empty key is refused too, and a negative length must stop here because EVP_MAC_init takes
	// an unsigned size.
	if (!key || key_len <= 0) {
		SFW_FAIL(kSource, "MyHMACCreate failed: pKey is NULL!");
		return nullptr;
	}
	const char *digest = digest_of(mode);
	if (!digest) {
		SFW_FAIL(kSource, "MyHMACCreate failed: m_bAuthenMode is %u out of range!", mode);
		return nullptr;
	}
	EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	// After a failed fetch the prop still gets a null ctx, so the one check before EVP_MAC_init
	// covers fetch, context and allocation.
	auto *prop = new (std::nothrow) MyHMACProp{mac ? EVP_MAC_CTX_new(mac) : nullptr};
	EVP_MAC_free(mac); // the context keeps its own reference
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
		OSSL_PARAM_construct_end(),
	};
	if (!prop || !prop->ctx || EVP_MAC_init(prop->ctx, key, key_len, params) != 1) {
		SFW_FAIL(kSource, "HMAC init failed!");
		sfw_print_openssl_errors();
		MyHMACDestroy(prop);
		return nullptr;
	}
	return prop;
}

void MyHMACDestroy(MyHMACProp *prop)
{
	if (!prop)
		return;
	EVP_MAC_CTX_free(prop->ctx);
	delete prop;
}

int32_t MyHMACIncrement(MyHMACProp *prop, const uint8_t *input, int32_t length)
{
	// Null input passes only with length 0, which then succeeds without touching the context.
	if (!prop || !prop->ctx || (!input && length) || length < 0) {
		SFW_FAIL(kSource, "MyHMACIncrement failed: pProp or pInput is NULL!");
		return -1;
	}
	if (length && EVP_MAC_update(prop->ctx, input, length) != 1) {
		SFW_FAIL(kSource, "HMAC update failed!");
		sfw_print_openssl_errors();
		return -1;
	}
	return 0;
}

int32_t MyHMACIncFinish(MyHMACProp *prop, uint8_t *digest, int32_t *digest_len)
{
	if (!prop || !prop->ctx || !digest || !digest_len || *digest_len < 0) {
		SFW_FAIL(kSource, "MyHMACIncFinish failed: pProp or pDigest or piDigestLen is NULL!");
		return -1;
	}
	size_t produced = 0;
	// OpenSSL compares the capacity with the tag size: 20 suffices for mode 2 but fails for mode
	// 3, leaving *digest_len as it was.
	if (EVP_MAC_final(prop->ctx, digest, &produced, static_cast<size_t>(*digest_len)) != 1) {
		SFW_FAIL(kSource, "HMAC final failed!");
		sfw_print_openssl_errors();
		return -1;
	}
	*digest_len = static_cast<int32_t>(produced);
	return 0;
}

int32_t MyHMAC(uint8_t mode, const uint8_t *key, int32_t key_len, const uint8_t *input,
	       int32_t input_len, uint8_t *digest, int32_t *digest_len)
{
	MyHMACProp *prop = MyHMACCreate(mode, key, key_len);
	if (!prop)
		return -1;
	int32_t ret = MyHMACIncrement(prop, input, input_len);
	if (ret == 0)
		ret = MyHMACIncFinish(prop, digest, digest_len);
	MyHMACDestroy(prop);
	return ret;
}
