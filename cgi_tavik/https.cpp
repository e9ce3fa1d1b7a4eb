/*
 * https.cpp - HTTPS controller: key, certificate request and certificate of
 * the TLS proxy, the proxy's init script, the action table and the `https`
 * setter.
 *
 * Sections: files and links; proxy; country table and subjects; key and
 * request (OpenSSL); certificate checks; self-signed certificate; actions;
 * setter; service hooks.
 */
#include "cgi_tavik/https.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "cgi_tavik/netsvc_common.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

/* ---- files and links ---- */

bool exists(const char *path) { return access(path, F_OK) == 0; }

void remove_file(const char *path) { unlink(path); }

/* The proxy's directory (and the private key's, which only we may read). */
void make_cert_dirs()
{
	// The modes apply only on creation; a directory that is already there is left as it is.
	if (!common_is_dir_exist(HTTPS_LINK_DIR))
		common_mkdir_recursive(HTTPS_LINK_DIR, 0755);
	if (!common_is_dir_exist(HTTPS_KEY_DIR))
		common_mkdir_recursive(HTTPS_KEY_DIR, 0700);
}

void make_link(const char *target, const char *link)
{
	// symlink() fails when the name is already taken, so the old link has to go first. The target
	// need not exist for the link to be made.
	unlink(link);
	if (symlink(target, link) != 0)
		CAMD_LOG(CLOG_ERROR, "HTTPS: cannot link %s to %s\n", link, target);
}

/* ---- country table and subjects ---- */

const char *const country_codes[] = {
	"AD", "AE", "AF", "AG", "AI", "AL", "AM", "AO", "AQ", "AR", "AS", "AT", "AU", "AW", "AX", "AZ",
	"BA", "BB", "BD", "BE", "BF", "BG", "BH", "BI", "BJ", "BL", "BM", "BN", "BO", "BQ", "BR", "BS",
	"BT", "BV", "BW", "BY", "BZ", "CA", "CC", "CD", "CF", "CG", "CH", "CI", "CK", "CL", "CM", "CN",
	"CO", "CR", "CU", "CV", "CW", "CX", "CY", "CZ", "DE", "DJ", "DK", "DM", "DO", "DZ", "EC", "EE",
	"EG", "EH", "ER", "ES", "ET", "FI", "FJ", "FK", "FM", "FO", "FR", "GA", "GB", "GD", "GE", "GF",
	"GG", "GH", "GI", "GL", "GM", "GN", "GP", "GQ", "GR", "GS", "GT", "GU", "GW", "GY", "HK", "HM",
	"HN", "HR", "HT", "HU", "ID", "IE", "IL", "IM", "IN", "IO", "IQ", "IR", "IS", "IT", "JE", "JM",
	"JO", "JP", "KE", "KG", "KH", "KI", "KM", "KN", "KP", "KR", "KW", "KY", "KZ", "LA", "LB", "LC",
	"LI", "LK", "LR", "LS", "LT", "LU", "LV", "LY", "MA", "MC", "MD", "ME", "MF", "MG", "MH", "MK",
	"ML", "MM", "MN", "MO", "MP", "MQ", "MR", "MS", "MT", "MU", "MV", "MW", "MX", "MY", "MZ", "NA",
	"NC", "NE", "NF", "NG", "NI", "NL", "NO", "NP", "NR", "NU", "NZ", "OM", "PA", "PE", "PF", "PG",
	"PH", "PK", "PL", "PM", "PN", "PR", "PS", "PT", "PW", "PY", "QA", "RE", "RO", "RS", "RU", "RW",
	"SA", "SB", "SC", "SD", "SE", "SG", "SH", "SI", "SJ", "SK", "SL", "SM", "SN", "SO", "SR", "SS",
	"ST", "SV", "SX", "SY", "SZ", "TC", "TD", "TF", "TG", "TH", "TJ", "TK", "TL", "TM", "TN", "TO",
	"TR", "TT", "TV", "TW", "TZ", "UA", "UG", "UM", "US", "UY", "UZ", "VA", "VC", "VE", "VG", "VI",
	"VN", "VU", "WF", "WS", "YE", "YT", "ZA", "ZM", "ZW", "",
};

bool known_country(const char *code)
{
	// The loop ends at an entry whose first byte is zero, so the table must keep such an entry
	// last. Case is ignored: "us" matches "US", and the caller's spelling is what goes into the
	// request.
	for (const char *const *c = country_codes; **c; c++)
		if (strcasecmp(*c, code) == 0)
			return true;
	return false;
}

// Each buffer holds the 63 characters that parse_subject's scan widths allow, plus the terminating
// zero. Widths and sizes must change together.
struct subject_fields {
	char c[64], st[64], l[64], o[64], ou[64], cn[64];
};

/* Tighter than valid_cert_subject, which only checks the shape of the
 * setting: to build a certificate every field must be alphanumeric (CN
 * may add dots), at most 63 characters, and nothing may follow CN. */
bool parse_subject(const char *text, subject_fields *f)
{
	// %n stores how many characters were consumed but does not count towards sscanf's result. It
	// stays -1 when the scan stops before the end of the pattern.
	int end = -1;
	int n = sscanf(text,
		       "C=%63[a-zA-Z0-9],ST=%63[a-zA-Z0-9],L=%63[a-zA-Z0-9],O=%63[a-zA-Z0-9],"
		       "OU=%63[a-zA-Z0-9],CN=%63[a-zA-Z0-9.]%n",
		       f->c, f->st, f->l, f->o, f->ou, f->cn, &end);
	// Six fields alone would let trailing text through. For "...,CN=my-cam" the scan takes "my"
	// and end points at the "-", so the subject is refused; for "...,CN=cam.local" end points at
	// the closing zero and it passes. A space, as in "O=My Org", already stops the scan at four
	// fields.
	return n == 6 && end >= 0 && text[end] == 0;
}

/* ---- key and request (OpenSSL) ---- */

struct evp_pkey_free {
	// These deleters let every early return release its OpenSSL object. unique_ptr does not call
	// them for a null pointer, so a failed constructor call needs no extra handling.
	void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_req_free {
	void operator()(X509_REQ *r) const { X509_REQ_free(r); }
};
struct x509_free {
	void operator()(X509 *x) const { X509_free(x); }
};
struct bio_free {
	void operator()(BIO *b) const { BIO_free(b); }
};
struct ssl_ctx_free {
	void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

/* An RSA key of 2048 bits, exponent 65537 (OpenSSL's default). */
std::unique_ptr<EVP_PKEY, evp_pkey_free> generate_key()
{
	// Null when generation fails; https_create_certificate_request tests for that before using the
	// key.
	EVP_PKEY *key = EVP_RSA_gen(2048);
	return std::unique_ptr<EVP_PKEY, evp_pkey_free>(key);
}

/* Writes the key as unencrypted PEM into a file only we may read. */
bool write_private_key(EVP_PKEY *key)
{
	// The mode given to open() counts only when the file is created, so an older file with other
	// permissions must go first. O_NOFOLLOW then makes the open fail should a symbolic link stand
	// in its place.
	unlink(HTTPS_KEY_FILE);
	int fd = open(HTTPS_KEY_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		fprintf(stderr, "[%s:%d] write private key bio error\n", __func__, __LINE__);
		return false;
	}
	FILE *f = fdopen(fd, "w");
	if (!f) {
		// fdopen takes over the descriptor only on success; on failure it is still ours to close.
		// After success fclose closes both.
		close(fd);
		fprintf(stderr, "[%s:%d] write private key bio error\n", __func__, __LINE__);
		return false;
	}
	bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
	// fclose stands first in the expression so that it runs even after a failed write. Its own
	// result matters too: buffered data is flushed here, and a full file system may show up only
	// now.
	ok = fclose(f) == 0 && ok;
	if (!ok) {
		fprintf(stderr, "[%s:%d] write private key error\n", __func__, __LINE__);
		ERR_print_errors_fp(stderr);
		return false;
	}
	if (!exists(HTTPS_KEY_FILE)) {
		fprintf(stderr, "[%s:%d] create private key error\n", __func__, __LINE__);
		return false;
	}
	return true;
}

// Builds the certificate request for the key and writes it as PEM to HTTPS_CSR_FILE. False at the
// first step that fails; the smart pointers free what was made so far.
bool write_request(EVP_PKEY *key, const subject_fields &f)
{
	std::unique_ptr<X509_REQ, x509_req_free> req(X509_REQ_new());
	if (!req || X509_REQ_set_version(req.get(), 0) != 1)
		return false;
	// The name belongs to the request: entries added to it go straight into the request, and it
	// must not be freed separately.
	X509_NAME *name = X509_REQ_get_subject_name(req.get());
	const std::pair<const char *, const char *> entries[] = {
		{"C", f.c}, {"ST", f.st}, {"L", f.l}, {"O", f.o}, {"OU", f.ou}, {"CN", f.cn},
	};
	for (const auto &[field, value] : entries) {
		// The first -1 lets OpenSSL measure the string, the second appends the entry at the end,
		// and the 0 starts a new name component. The subject therefore keeps the order of the
		// array, from C to CN.
		if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
					       reinterpret_cast<const unsigned char *>(value), -1, -1, 0) != 1)
			return false;
	}
	// Signing comes last because the signature covers the subject and the public key; a change
	// made after it would invalidate the request. X509_REQ_sign returns the signature's length,
	// hence the test for a positive value.
	if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha1()) <= 0)
		return false;
	std::unique_ptr<BIO, bio_free> out(BIO_new_file(HTTPS_CSR_FILE, "w"));
	if (!out)
		return false;
	return PEM_write_bio_X509_REQ(out.get(), req.get()) == 1;
}

/* ---- certificate checks ---- */

void print_time(const char *label, const ASN1_TIME *t)
{
	std::unique_ptr<BIO, bio_free> mem(BIO_new(BIO_s_mem()));
	char text[128] = "";
	if (mem && ASN1_TIME_print(mem.get(), t) == 1) {
		// One byte is held back for the closing zero. An empty or failed read gives n <= 0, and
		// the text is then cut to nothing.
		int n = BIO_read(mem.get(), text, sizeof text - 1);
		text[n > 0 ? n : 0] = 0;
	}
	printf("%s%s\n", label, text);
}

/* 1 inside the validity period, 0 outside, -1 unreadable. */
int32_t x509_verify_cert(const char *path)
{
	std::unique_ptr<BIO, bio_free> in(BIO_new_file(path, "r"));
	std::unique_ptr<X509, x509_free> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
	if (!cert) {
		printf("Verify_Cert: Loading %s Failed ...\n", path);
		return -1;
	}
	char name[512];
	X509_NAME_oneline(X509_get_issuer_name(cert.get()), name, sizeof name);
	printf("Issuer  name: %s\n", name);
	X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
	printf("Subject name: %s\n", name);
	print_time("Validity from: ", X509_get0_notBefore(cert.get()));
	print_time("Validity till: ", X509_get0_notAfter(cert.get()));
	time_t now = time(nullptr);
	tm t{};
	gmtime_r(&now, &t);
	char nowz[32];
	strftime(nowz, sizeof nowz, "%y%m%d%H%M%SZ", &t);
	printf("now_timez=%s\n", nowz);
	/* X509_cmp_time: -1 when the certificate's time is before now. */
	int after_start = X509_cmp_time(X509_get0_notBefore(cert.get()), &now);
	int before_end = X509_cmp_time(X509_get0_notAfter(cert.get()), &now);
	// X509_cmp_time returns 0 for an error, never for equal times, so a zero means an unreadable
	// date. With a period from 1 January to 31 December, 15 June gives -1 and 1, so the result is
	// 1; the following 5 January gives -1 and -1, so it is 0.
	if (after_start == 0 || before_end == 0)
		return -1;
	return after_start < 0 && before_end > 0 ? 1 : 0;
}

const char *cert_state_text(int32_t state)
{
	switch (state) {
	case HTTPS_CERT_WAITING: return "Waitting Install Cert";
	case HTTPS_CERT_ACTIVE: return "Cert is Activated";
	case HTTPS_CERT_EXPIRED: return "Cert is Expired";
	default: return "Not Install Cert";
	}
}

// Makes a new key and request, then has the openssl tool sign the request with that same key. The
// outcome is left in info->result, which starts as -1 so that every early return counts as a
// failure.
void https_self_signed_thread(https_action_info *info)
{
	CAMD_LOG(CLOG_INFO, "HTTPS: https_self_signed_thread created\n");
	info->result = -1;
	if (info->duration <= 0)
		return;
	/* An older certificate would no longer match the new key. */
	unlink(HTTPS_CRT_LINK);
	remove_file(HTTPS_CRT_FILE);
	// The 0 keeps the request out of the proxy's directory: it is only an intermediate file here
	// and is deleted below on both outcomes.
	if (!https_create_certificate_request(0, info->subject))
		return;
	std::string days = std::to_string(info->duration);
	// The list must end with nullptr. The subject is not among the arguments, since the request
	// already carries it.
	const char *const argv[] = {"/usr/bin/openssl", "x509", "-req", "-days", days.c_str(),
				    "-in", HTTPS_CSR_FILE, "-signkey", HTTPS_KEY_FILE,
				    "-out", HTTPS_CRT_FILE, nullptr};
	CAMD_LOG(CLOG_INFO, "HTTPS: openssl x509 -req -days %s -in %s -signkey %s -out %s\n", days.c_str(),
		 HTTPS_CSR_FILE, HTTPS_KEY_FILE, HTTPS_CRT_FILE);
	int32_t status = netsvc_run(argv);
	// Both the exit status and the file are checked before the certificate is published through
	// its link.
	if (status == 0 && exists(HTTPS_CRT_FILE)) {
		CAMD_LOG(CLOG_INFO, "Self_Signed OK\n");
		chmod(HTTPS_CRT_FILE, 0644);
		make_link(HTTPS_CRT_FILE, HTTPS_CRT_LINK);
		remove_file(HTTPS_CSR_FILE);
		info->result = 0;
	} else {
		CAMD_LOG(CLOG_ERROR, "Self_Signed FAIL...\n");
		remove_file(HTTPS_CRT_FILE);
		remove_file(HTTPS_CSR_FILE);
		// Without a certificate the fresh key is of no use, so it goes too, link first.
		// key_and_cert_exist() then reports false and the proxy is not started.
		unlink(HTTPS_KEY_LINK);
		remove_file(HTTPS_KEY_FILE);
	}
}

/* ---- actions ---- */

bool key_and_cert_exist() { return exists(HTTPS_KEY_FILE) && exists(HTTPS_CRT_FILE); }

// Settings are stored as text. Nothing is committed here; https_apply_request commits once after
// its actions.
void store_int(const char *key, int32_t value)
{
	netsvc_set_if_changed(key, std::to_string(value).c_str());
}

// Handles method 0 only. The settings are written after success, so a failed attempt leaves the
// stored method, subject and duration as they were.
int32_t https_action_self_signed_handler(https_action_info *info)
{
	CAMD_LOG(CLOG_INFO, "HTTPS_Self_Signed: method: %d\r\nsubject: %s\r\nduriaton: %d\n", info->method,
		 info->subject, info->duration);
	if (info->method != 0)
		return -1;
	make_cert_dirs();
	https_self_signed_certificate(info);
	if (info->result == 0) {
		store_int("https.method", info->method);
		netsvc_set_if_changed("https.cert_subject", info->subject);
		store_int("https.cert_duration", info->duration);
	}
	return info->result;
}

// Makes a key and a request that can be downloaded for signing elsewhere.
// https_create_certificate_request answers 1 or 0, which is turned here into the 0 or -1 of the
// actions.
int32_t https_action_create_csr_handler(https_action_info *info)
{
	CAMD_LOG(CLOG_INFO, "HTTPS_Create_CSR: method: %d\r\nsubject: %s\n", info->method, info->subject);
	make_cert_dirs();
	if (!https_create_certificate_request(1, info->subject))
		return -1;
	store_int("https.method", info->method);
	netsvc_set_if_changed("https.cert_subject", info->subject);
	info->result = 0;
	return 0;
}

// Sends a complete HTTP response, header and file, directly through the request's send function
// instead of filling the reply buffer. The result is 1 even when there is no request file or
// sending stops early; -1 means only that there is nothing to send through.
int32_t https_action_download_csr_handler(https_action_info *info)
{
	const netsvc_request *request = info->connection;
	if (!request || !request->send)
		return -1;
	if (exists(HTTPS_CSR_FILE)) {
		char date[64];
		time_t now = time(nullptr);
		tm t{};
		gmtime_r(&now, &t);
		strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
		const char *base = strrchr(HTTPS_CSR_FILE, '/') + 1;
		char header[512];
		// No length is announced, so "Connection: close" is what marks the end of the file for the
		// browser.
		snprintf(header, sizeof header,
			 "HTTP/1.1 200 OK\r\nServer: httpd\r\nDate: %s\r\nAccept-Ranges: bytesr\r\n"
			 "Connection: close\r\nContent-Type: text/plain\r\n"
			 "Content-Disposition: attachment; filename=%s\r\n\r\n",
			 date, base);
		CAMD_LOG(CLOG_DEBUG, "download_header:\r\n%s\n", header);
		if (request->send(request, header, static_cast<int32_t>(strlen(header))) == 0) {
			if (FILE *f = fopen(HTTPS_CSR_FILE, "rb")) {
				char piece[512];
				size_t n;
				// A non-zero return from send ends the copy loop; the file is closed either way.
				while ((n = fread(piece, 1, sizeof piece, f)) > 0)
					if (request->send(request, piece, static_cast<int32_t>(n)) != 0)
						break;
				fclose(f);
			}
		}
	}
	return 1;
}

// The private key goes together with the request. A certificate issued for that request later can
// then no longer be installed, because https_verify_server_cert needs the matching key.
int32_t https_action_remove_csr_handler(https_action_info *)
{
	if (!exists(HTTPS_CSR_FILE))
		return -1;
	remove_file(HTTPS_CSR_FILE);
	remove_file(HTTPS_KEY_FILE);
	unlink(HTTPS_CSR_LINK);
	unlink(HTTPS_KEY_LINK);
	return 0;
}

int32_t https_action_upload_cert_handler(https_action_info *info)
{
	if (!info->content_type || info->content_length <= 0)
		return -1;
	/* The multipart body has been received into HTTPS_UPLOAD_FILE by the
	 * network CGI (netsvc_cgi.cpp) before the action runs. */
	return https_install_uploaded_cert(HTTPS_UPLOAD_FILE);
}

int32_t https_action_remove_cert_handler(https_action_info *)
{
	if (!exists(HTTPS_CRT_FILE))
		return -1;
	// The proxy is stopped before the files it serves from are taken away.
	if (network_check_https_is_running(1))
		https_exec_proxy_daemon(0);
	// Were this left at 1, service_https_init would find no certificate at the next start and,
	// with method 0, make a new one.
	store_int("https.enable", 0);
	remove_file(HTTPS_CRT_FILE);
	remove_file(HTTPS_KEY_FILE);
	unlink(HTTPS_CRT_LINK);
	unlink(HTTPS_KEY_LINK);
	return 0;
}

// Picks a proxy command from the wanted state, the running state and the port. Enable 1 while
// stopped gives 1 (start); enable 1 while running on stored port 443 with 8443 wanted gives 2
// (restart); enable 0 while running gives 0 (stop). Starting and restarting need both key and
// certificate.
int32_t https_action_start_https_handler(https_action_info *info)
{
	bool cert = exists(HTTPS_CRT_FILE);
	CAMD_LOG(CLOG_INFO, "network_set_https: cert exist %d......\n", cert ? 1 : 0);
	bool running = network_check_https_is_running(1) == 1;
	int32_t stored_port = netsvc_get_int("https.port");
	int32_t command = -1;
	if (info->enable == 0) {
		if (running)
			command = 0;
	} else if (key_and_cert_exist()) {
		if (!running)
			command = 1;
		else if (info->port != stored_port)
			command = 2;
	}
	// No command fits, for example when there is no certificate or the proxy is already in the
	// wanted state. The caller gets -1, and neither enable nor port is stored.
	if (command < 0) {
		https_exec_proxy_daemon(-1);
		return -1;
	}
	store_int("https.enable", info->enable);
	store_int("https.port", info->port);
	https_exec_proxy_daemon(command);
	return 0;
}

// The state goes into info->result; the return value only says that the action ran.
int32_t https_action_cert_status_handler(https_action_info *info)
{
	info->result = exists(HTTPS_CRT_FILE) ? https_verify_server_cert(HTTPS_CRT_FILE) : 0;
	return 0;
}

int32_t https_action_check_running_handler(https_action_info *info)
{
	info->result = network_check_https_is_running(1);
	return 0;
}

// https_find_action walks this table up to the row with id 0, so new actions belong before that
// row and need a non-zero id.
const https_action_entry https_action_table[] = {
	{HTTPS_ACTION_SELF_SIGNED, https_action_self_signed_handler},
	{HTTPS_ACTION_UPLOAD_CERT, https_action_upload_cert_handler},
	{HTTPS_ACTION_REMOVE_CERT, https_action_remove_cert_handler},
	{HTTPS_ACTION_CREATE_CSR, https_action_create_csr_handler},
	{HTTPS_ACTION_DOWNLOAD_CSR, https_action_download_csr_handler},
	{HTTPS_ACTION_REMOVE_CSR, https_action_remove_csr_handler},
	{HTTPS_ACTION_START_HTTPS, https_action_start_https_handler},
	{HTTPS_ACTION_CERT_STATUS, https_action_cert_status_handler},
	{HTTPS_ACTION_CHECK_RUNNING, https_action_check_running_handler},
	{0, nullptr},
};

} // namespace

/* ================================ proxy ================================ */

int32_t https_exec_proxy_daemon(int32_t command)
{
	// Any value other than 0, 1 or 2 only logs; callers pass -1 for that. The script's status is
	// not passed on, so a return of 0 does not prove that the proxy came up.
	switch (command) {
	case 0:
		CAMD_LOG(CLOG_INFO, "HTTPS Proxy Stop...\n");
		netsvc_shell(HTTPS_INIT_SCRIPT " stop");
		break;
	case 1:
		CAMD_LOG(CLOG_INFO, "HTTPS Proxy Start...\n");
		netsvc_shell(HTTPS_INIT_SCRIPT " start");
		break;
	case 2:
		CAMD_LOG(CLOG_INFO, "HTTPS Proxy Restart...\n");
		netsvc_shell(HTTPS_INIT_SCRIPT " restart");
		break;
	default:
		CAMD_LOG(CLOG_INFO, "HTTPS Proxy Do Nothing...\n");
		break;
	}
	return 0;
}

int32_t network_check_https_is_running(int32_t mode)
{
	// Mode 0 only looks for the PID file. Every other mode asks pidof for a live stunnel process,
	// which exits with 0 when it finds one.
	if (mode == 0)
		return exists(HTTPS_PID_FILE) ? 1 : 0;
	int32_t status = netsvc_shell("pidof -s stunnel > /dev/null");
	CAMD_LOG(CLOG_DEBUG, "HTTPS Proxy is %s [%d].......\n", status == 0 ? "Running" : "Not Running", status);
	return status == 0 ? 1 : 0;
}

/* ================================ certificates ================================ */

int32_t https_verify_server_cert(const char *path)
{
	if (!path)
		return -1;
	// Also the answer when the certificate loads but the private key is missing, unreadable or
	// does not belong to it.
	int32_t state = HTTPS_CERT_NOT_INSTALLED;
	if (exists(path)) {
		std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx(SSL_CTX_new(TLS_server_method()));
		if (!ctx) {
			state = HTTPS_CERT_NOT_INSTALLED;
		} else if (SSL_CTX_use_certificate_file(ctx.get(), path, SSL_FILETYPE_PEM) != 1) {
			fprintf(stderr, "Err: SSL_CTX_use_certificate_file ...\n");
			ERR_print_errors_fp(stderr);
			state = HTTPS_CERT_WAITING;
		} else if (SSL_CTX_use_PrivateKey_file(ctx.get(), HTTPS_KEY_FILE, SSL_FILETYPE_PEM) != 1) {
			fprintf(stderr, "Err: SSL_CTX_use_PrivateKey_file ...\n");
			ERR_print_errors_fp(stderr);
		} else if (SSL_CTX_check_private_key(ctx.get()) != 1) {
			fprintf(stderr, "Err: SSL_CTX_check_private_key ...\n");
			ERR_print_errors_fp(stderr);
		} else {
			int32_t v = x509_verify_cert(path);
			state = v == 1 ? HTTPS_CERT_ACTIVE : v == 0 ? HTTPS_CERT_EXPIRED : HTTPS_CERT_NOT_INSTALLED;
		}
		// OpenSSL keeps its errors in a queue per thread. What is left there could be mistaken for
		// the failure of a later call on the same thread.
		ERR_clear_error();
	}
	CAMD_LOG(CLOG_INFO, "Cert_State: %s\n", cert_state_text(state));
	return state;
}

int32_t https_install_uploaded_cert(const char *path)
{
	/* Only a certificate that belongs to our key and is valid now goes in. */
	if (!path || https_verify_server_cert(path) != HTTPS_CERT_ACTIVE) {
		// The upload is used up on every path, refused or installed, so no stale file waits for
		// the next attempt.
		if (path)
			unlink(path);
		return -1;
	}
	make_cert_dirs();
	/* The upload lies on another file system: copy beside the target, then
	 * replace it in one step. */
	const char *next = HTTPS_CRT_FILE ".new";
	unlink(next);
	// rename() replaces the target in one step only within one file system. A reader sees either
	// the old certificate or the complete new one, and a failed copy leaves the old one in place.
	if (common_copy_file(path, next) != 0 || rename(next, HTTPS_CRT_FILE) != 0) {
		unlink(next);
		unlink(path);
		return -1;
	}
	unlink(path);
	chmod(HTTPS_CRT_FILE, 0644);
	make_link(HTTPS_CRT_FILE, HTTPS_CRT_LINK);
	return 0;
}

// The meaning depends on the method: for 0 it is the state of the installed certificate, for 1 it
// is 1 while a request file exists. Any other method gives 0.
int32_t https_get_cert_state(int32_t method)
{
	if (method == 0)
		return exists(HTTPS_CRT_FILE) ? https_verify_server_cert(HTTPS_CRT_FILE) : 0;
	if (method == 1)
		return exists(HTTPS_CSR_FILE) ? 1 : 0;
	return 0;
}

int32_t valid_cert_subject(const char *text)
{
	char c[64], st[64], l[64], o[64], ou[64], cn[256];
	// Needs all six fields in this order, each but CN ending at a comma. "O=My Org" passes here
	// although parse_subject refuses it later, and the country code is not looked up yet.
	if (text && sscanf(text, "C=%63[^,],ST=%63[^,],L=%63[^,],O=%63[^,],OU=%63[^,],CN=%255s", c, st, l, o, ou,
			   cn) == 6)
		return 1;
	CAMD_LOG(CLOG_WARN, "network_set_https: valid cert subject fail......\n");
	return 0;
}

// Returns 1 on success and 0 on failure, unlike the actions. for_download also links the request
// into the proxy's directory.
int32_t https_create_certificate_request(int32_t for_download, const char *subject)
{
	// The old request goes first, so that the existence check near the end cannot be met by a
	// left-over file.
	remove_file(HTTPS_CSR_FILE);
	unlink(HTTPS_CSR_LINK);
	CAMD_LOG(CLOG_FORCE, "HTTPS: subject %s\n", subject ? subject : "");
	CAMD_LOG(CLOG_INFO, "Creat %s\n", HTTPS_CSR_FILE);
	subject_fields f{};
	// Subject and country are checked before the key is generated, because write_private_key
	// deletes the current key. A bad subject thus costs the old request but not the key.
	if (!subject || !parse_subject(subject, &f)) {
		CAMD_LOG(CLOG_ERROR, "Error Cert Format: %s\n", subject ? subject : "");
		return 0;
	}
	if (!known_country(f.c)) {
		CAMD_LOG(CLOG_ERROR, "Cert CSR FAILED...\n");
		return 0;
	}
	make_cert_dirs();
	auto key = generate_key();
	if (!key || !write_private_key(key.get())) {
		ERR_clear_error();
		CAMD_LOG(CLOG_ERROR, "Cert CSR FAILED...\n");
		return 0;
	}
	bool ok = write_request(key.get(), f);
	if (ok)
		printf("[%s:%d] generate %s ok ........\n", __func__, __LINE__, HTTPS_CSR_FILE);
	else
		printf("[%s:%d] generate %s fail .......\n", __func__, __LINE__, HTTPS_CSR_FILE);
	ERR_clear_error();
	if (!exists(HTTPS_CSR_FILE)) {
		CAMD_LOG(CLOG_ERROR, "Cert CSR FAILED...\n");
		return 0;
	}
	chmod(HTTPS_CSR_FILE, 0644);
	make_link(HTTPS_KEY_FILE, HTTPS_KEY_LINK);
	if (for_download)
		make_link(HTTPS_CSR_FILE, HTTPS_CSR_LINK);
	CAMD_LOG(CLOG_INFO, "Creat Cert CSR OK\n");
	return 1;
}

void https_self_signed_certificate(https_action_info *info)
{
	try {
		std::thread worker(https_self_signed_thread, info);
		// The thread is joined at once, so the call blocks until the certificate is made, and info
		// may live on the caller's stack.
		worker.join();
	} catch (...) {
		printf("Create https_self_signed_thread ERROR!!!!!\n");
		info->result = -1;
	}
}

/* ================================ actions ================================ */

const https_action_entry *https_find_action(uint64_t id)
{
	for (const https_action_entry *e = https_action_table; e->id != 0; e++)
		if (e->id == id)
			return e;
	return nullptr;
}

int32_t https_run_action(uint64_t id, https_action_info *info)
{
	const https_action_entry *e = https_find_action(id);
	// An unknown id, a row without handler and a null info all give -1.
	return e && e->handler && info ? e->handler(info) : -1;
}

/* ================================ setter ================================ */

int32_t https_apply_request(const netsvc_request *request, char *out, int32_t size)
{
	https_action_info info{};
	info.connection = request;
	info.store = request && request->is_post ? "POST" : "GET";
	info.content_type = request ? request->content_type : nullptr;
	info.content_length = request ? static_cast<int32_t>(request->content_length) : 0;
	// Enable and port act on any request. For method and certificate removal, a POST only has its
	// values checked and echoed; certificate requests are skipped altogether.
	const bool is_get = !(request && request->is_post);
	// While HTTPS is forced, the proxy may not be switched off nor its certificate removed, as the
	// pages would become unreachable. This is the counterpart of the check in
	// http_setting_apply_request.
	const bool force_https = netsvc_get_int("http.forcehttps") == 1;
	// changes only decides whether the settings change is logged; it does not hold back any
	// action.
	int32_t result = 0, changes = 0;
	bool action_ran = false, failed = false, port_taken = false;
	auto run = [&](uint64_t id) {
		result = https_run_action(id, &info);
		action_ran = true;
	};
	auto port_ok = [](const char *v) { return netsvc_is_number_in(v, 443, 65535) == 1; };

	do {
		/* 1. enable (with the port when given) */
		if (const char *v = netsvc_param(request, "https.enable")) {
			netsvc_echo(out, size, "https.enable", v);
			/* A switch: stored as 0 or 1 only. */
			if (!netsvc_is_bool_text(v) || (force_https && atoi(v) == 0)) {
				failed = true;
				break;
			}
			info.enable = atoi(v);
			if (info.enable != netsvc_get_int("https.enable"))
				changes++;
			if (const char *p = netsvc_param(request, "https.port")) {
				netsvc_echo(out, size, "https.port", p);
				if (!port_ok(p)) {
					CAMD_LOG(CLOG_WARN, "cgih_network: set https.port=%s fail\n", p);
					failed = true;
					break;
				}
				info.port = atoi(p);
			} else {
				info.port = netsvc_get_int("https.port");
			}
			// The port was already settled together with enable, so the next step must not take it
			// over again.
			port_taken = true;
			run(HTTPS_ACTION_START_HTTPS);
		}
		/* 2. port alone (or once more after the enable) */
		if (const char *p = netsvc_param(request, "https.port")) {
			netsvc_echo(out, size, "https.port", p);
			if (!port_ok(p)) {
				CAMD_LOG(CLOG_WARN, "cgih_network: set https.port=%s fail\n", p);
				failed = true;
				break;
			}
			if (!port_taken)
				info.port = atoi(p);
			// After a successful enable this usually matches. With 443 stored, enable=1 and
			// port=8443 make the first step store 8443, so this step finds it equal and does not
			// restart the proxy a second time.
			if (info.port == netsvc_get_int("https.port")) {
				result = 0;
			} else {
				changes++;
				// info starts zeroed, and enable 0 would be read as a request to stop. A port sent
				// alone must therefore bring the stored switch with it.
				if (!netsvc_param(request, "https.enable"))
					info.enable = netsvc_get_int("https.enable");
				run(HTTPS_ACTION_START_HTTPS);
			}
		}
		/* 3. method with its subject (and duration) */
		if (const char *m = netsvc_param(request, "https.method")) {
			netsvc_echo(out, size, "https.method", m);
			info.method = atoi(m);
			if (info.method != netsvc_get_int("https.method"))
				changes++;
			const char *subject = netsvc_param(request, "https.cert_subject");
			if (info.method == 1) {
				if (!subject) {
					failed = true;
					break;
				}
				netsvc_echo(out, size, "https.cert_subject", subject);
				if (!valid_cert_subject(subject)) {
					failed = true;
					break;
				}
				snprintf(info.subject, sizeof info.subject, "%s", subject);
				if (netsvc_get("https.cert_subject") != subject)
					changes++;
				// The change is counted for a POST as well, but the key and request are made only
				// for a GET.
				if (is_get)
					run(HTTPS_ACTION_CREATE_CSR);
			} else if (info.method == 0) {
				const char *duration = netsvc_param(request, "https.cert_duration");
				if (!subject || !duration) {
					failed = true;
					break;
				}
				netsvc_echo(out, size, "https.cert_subject", subject);
				netsvc_echo(out, size, "https.cert_duration", duration);
				CAMD_LOG(CLOG_INFO, "cgih_network: https.cert_subject=%s, https.cert_duration=%s\n", subject,
					 duration);
				if (!valid_cert_subject(subject) || !netsvc_is_number_in(duration, 1, 3650)) {
					failed = true;
					break;
				}
				snprintf(info.subject, sizeof info.subject, "%s", subject);
				info.duration = atoi(duration);
				if (netsvc_get("https.cert_subject") != subject)
					changes++;
				if (info.duration != netsvc_get_int("https.cert_duration"))
					changes++;
				if (is_get)
					run(HTTPS_ACTION_SELF_SIGNED);
			}
		}
		/* 5. certificate */
		if (const char *v = netsvc_param(request, "https.cert")) {
			if (strcmp(v, "remove") == 0) {
				netsvc_echo(out, size, "https.cert", v);
				if (force_https) {
					failed = true;
					break;
				}
				changes++;
				if (is_get)
					run(HTTPS_ACTION_REMOVE_CERT);
			} else if (strcmp(v, "get") == 0 && is_get) {
				char line[64];
				// What the number means follows the stored method, not one sent in this request,
				// unless an action above has just stored it.
				snprintf(line, sizeof line, "%d", https_get_cert_state(netsvc_get_int("https.method")));
				netsvc_echo(out, size, "https.cert", line);
			} else {
				failed = true; /* "add", "get" by POST, anything else */
				break;
			}
		}
		/* 6. certificate request */
		if (const char *v = netsvc_param(request, "https.csr"); v && is_get) {
			if (strcmp(v, "download") == 0) {
				run(HTTPS_ACTION_DOWNLOAD_CSR);
			} else if (strcmp(v, "remove") == 0) {
				changes++;
				run(HTTPS_ACTION_REMOVE_CSR);
			} else {
				failed = true;
				break;
			}
		}
		/* 7. proxy status */
		if (const char *v = netsvc_param(request, "https.status")) {
			if (strcmp(v, "get") == 0) {
				netsvc_echo(out, size, "https.status", network_check_https_is_running(1) ? "1" : "0");
			} else {
				netsvc_echo(out, size, "https.status", v);
				failed = true;
				break;
			}
		}
	} while (false);

	if (failed)
		result = -1;
	// Runs after a failure too: an action before the failing step may have stored settings that
	// still need the commit.
	if (action_ran) {
		if (changes > 0)
			netsvc_log_settings_change(request, "Update HTTPS Settings");
		netsvc_commit();
	}
	CAMD_LOG(CLOG_DEBUG, "cgih_network: https cgi, res:%d\n", result);
	return result;
}

/* ================================ service hooks ================================ */

void service_https_init()
{
	int32_t enable = netsvc_get_int("https.enable");
	int32_t method = netsvc_get_int("https.method");
	bool running = network_check_https_is_running(1) == 1;
	if (enable != 1) {
		https_exec_proxy_daemon(running ? 0 : -1);
		return;
	}
	// With any other method the certificate has to come from outside, so none is made here.
	if (method == 0 && !exists(HTTPS_CRT_FILE)) {
		CAMD_LOG(CLOG_INFO, "HTTPS: creating a self-signed certificate\n");
		make_cert_dirs();
		https_action_info info{};
		snprintf(info.subject, sizeof info.subject, "%s", HTTPS_DEFAULT_SUBJECT);
		info.duration = HTTPS_DEFAULT_DAYS;
		// Called directly instead of through the action, so the default subject and duration are
		// not written to the settings.
		https_self_signed_certificate(&info);
	}
	// The files decide, not info.result: a failed attempt leaves no certificate, and the proxy is
	// then not started. One that is already running is left alone.
	https_exec_proxy_daemon(!running && key_and_cert_exist() ? 1 : -1);
}

void service_https_restart()
{
	bool running = network_check_https_is_running(1) == 1;
	// A stopped proxy stays stopped, even when HTTPS is enabled; starting it is the work of
	// service_https_init or the start action.
	if (netsvc_get_int("https.enable") == 1 && running) {
		CAMD_LOG(CLOG_FORCE, "tavik_https: https service restart\n");
		https_exec_proxy_daemon(2);
	}
}
