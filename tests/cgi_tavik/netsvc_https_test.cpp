// HTTPS controller on a board (no camd): keys, requests and certificates are
// made for real, the init script runs the real stunnel, and clients in the
// LAN talk TLS to it. The proxy's back end stands in for the daemon's
// listener for the proxy on 127.0.0.1:79: it takes only connections that
// open with a PROXY header, serves /www and names the client the header
// gave in each reply.
#include "cgi_tavik/https.h"
#include "tests/cgi_tavik/netsvc_test_util.h"
#include "tests/lib/test_paths.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

using namespace netsvc_test;

namespace {

const char *const subject = "C=TW,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example";

int32_t https_set(std::map<std::string, std::string> p, std::string *reply = nullptr, bool post = false)
{
	return apply(https_apply_request, std::move(p), reply, post);
}

bool proxy_up() { return running("stunnel"); }

/* Signs a certificate for the installed key with the given validity
 * window (seconds from now) into path. */
void make_cert_for_key(const char *path, long not_before, long not_after, const char *key_path = HTTPS_KEY_FILE)
{
	FILE *kf = fopen(key_path, "r");
	ASSERT_NE(kf, nullptr);
	EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
	fclose(kf);
	ASSERT_NE(key, nullptr);
	X509 *x = X509_new();
	X509_set_version(x, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
	X509_gmtime_adj(X509_getm_notBefore(x), not_before);
	X509_gmtime_adj(X509_getm_notAfter(x), not_after);
	X509_set_pubkey(x, key);
	X509_NAME *n = X509_get_subject_name(x);
	X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char *)"upload.example", -1, -1, 0);
	X509_set_issuer_name(x, n);
	ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
	FILE *out = fopen(path, "w");
	ASSERT_NE(out, nullptr);
	PEM_write_X509(out, x);
	fclose(out);
	X509_free(x);
	EVP_PKEY_free(key);
}

class https : public board_suite {
protected:
	static void SetUpTestSuite()
	{
		board_suite::SetUpTestSuite();
		// The stand-in back end: /www on 127.0.0.1:79 behind a PROXY header.
		sh("mkdir -p /www && echo hello >/www/index.html && "
		   "(setsid /usr/bin/python3 " + std::string(test_source_dir) +
		   "/tests/cgi_tavik/netsvc_proxy_backend.py >/tmp/backend.log 2>&1 &)");
		ASSERT_TRUE(wait_for([] {
			return sh("curl -s --haproxy-protocol http://127.0.0.1:79/index.html") == "hello\n";
		}));
	}
};

TEST_F(https, SubjectShapeAndCountryTable)
{
	struct {
		const char *text;
		int valid;     // valid_cert_subject
		int generates; // https_create_certificate_request
	} cases[] = {
		{subject, 1, 1},
		{"C=tw,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example", 1, 1}, // country without regard to case
		{"C=XX,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example", 1, 0}, // no such country
		{"C=TW,ST=New York,L=Taipei,O=Example,OU=Lab,CN=cam.example", 1, 0}, // blank
		{"C=TW,ST=Taiwan,L=Taipei,O=Example,OU=Lab,CN=cam.example;rm", 1, 0},
		{"C=TW,ST=Taiwan,L=Taipei,O=Example,CN=cam.example", 0, 0},         // five fields
		{"ST=Taiwan,C=TW,L=Taipei,O=Example,OU=Lab,CN=cam.example", 0, 0},  // order
		{"", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(valid_cert_subject(c.text), c.valid);
		EXPECT_EQ(https_create_certificate_request(1, c.text), c.generates);
		EXPECT_EQ(access(HTTPS_CSR_FILE, F_OK) == 0, c.generates == 1);
	}
	// A field of 64 characters is one too many.
	std::string long_field = "C=TW,ST=" + std::string(64, 'a') + ",L=Taipei,O=Example,OU=Lab,CN=cam.example";
	EXPECT_EQ(https_create_certificate_request(1, long_field.c_str()), 0);
}

TEST_F(https, CertificateRequestVerifiesAndDownloads)
{
	std::string reply;
	ASSERT_EQ(https_set({{"https.method", "1"}, {"https.cert_subject", subject}}, &reply), 0) << reply;
	EXPECT_NE(reply.find("https.method=1\r\n"), std::string::npos);
	EXPECT_EQ(stored("https.method"), "1");
	EXPECT_EQ(stored("https.cert_subject"), subject);
	// The request verifies, carries the subject in order, and the key is
	// RSA 2048 (checked by a client that fetched the request over the LAN).
	int st = -1;
	std::string out = sh("openssl req -in " HTTPS_CSR_FILE " -noout -verify -subject -text 2>&1", &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
	EXPECT_NE(out.find("C = TW, ST = Taiwan, L = Taipei, O = Example, OU = Lab, CN = cam.example"),
		  std::string::npos) << out;
	EXPECT_NE(out.find("(2048 bit)"), std::string::npos);
	EXPECT_NE(out.find("65537"), std::string::npos);
	EXPECT_EQ(readlink_target(HTTPS_CSR_LINK), HTTPS_CSR_FILE);
	EXPECT_EQ(https_get_cert_state(1), 1);

	// The download sends the header and the file.
	request dl(std::map<std::string, std::string>{{"https.csr", "download"}});
	EXPECT_EQ(https_apply_request(&dl.view, dl.out, sizeof dl.out), 1);
	EXPECT_EQ(dl.sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
	EXPECT_NE(dl.sent.find("Content-Disposition: attachment; filename=httpskey.csr\r\n\r\n"), std::string::npos);
	EXPECT_EQ(dl.sent.substr(dl.sent.find("\r\n\r\n") + 4), file_text(HTTPS_CSR_FILE));
	// A POST asks for nothing here.
	EXPECT_EQ(https_set({{"https.csr", "download"}}, nullptr, true), 0);

	EXPECT_EQ(https_set({{"https.csr", "remove"}}), 0);
	EXPECT_NE(access(HTTPS_CSR_FILE, F_OK), 0);
	EXPECT_NE(access(HTTPS_KEY_FILE, F_OK), 0);
	EXPECT_EQ(https_set({{"https.csr", "remove"}}), -1);
	EXPECT_EQ(https_set({{"https.csr", "other"}}), -1);
}

TEST_F(https, SelfSignedServedByTheProxyAndDisabled)
{
	// Checks before anything is made.
	for (const char *d : {"0", "3651", "x"})
		EXPECT_EQ(https_set({{"https.method", "0"}, {"https.cert_subject", subject}, {"https.cert_duration", d}}),
			  -1) << d;
	for (const char *p : {"442", "65536", "80a"})
		EXPECT_EQ(https_set({{"https.port", p}}), -1) << p;
	sh("rm -f " HTTPS_CRT_FILE " " HTTPS_KEY_FILE);
	// Enabling without a certificate changes nothing.
	EXPECT_EQ(https_set({{"https.enable", "1"}}), -1);
	EXPECT_EQ(stored("https.enable"), "0");
	EXPECT_FALSE(proxy_up());

	std::string reply;
	ASSERT_EQ(https_set({{"https.method", "0"}, {"https.cert_subject", subject}, {"https.cert_duration", "30"}},
			    &reply),
		  0) << reply;
	EXPECT_EQ(stored("https.cert_duration"), "30");
	EXPECT_EQ(https_get_cert_state(0), HTTPS_CERT_ACTIVE);
	EXPECT_NE(access(HTTPS_CSR_FILE, F_OK), 0);

	// The private key is the daemon's and the proxy's only.
	struct stat s {};
	ASSERT_EQ(stat(HTTPS_KEY_FILE, &s), 0);
	EXPECT_EQ(s.st_mode & 0777, 0600u);
	EXPECT_EQ(sh("grep -rl 'PRIVATE KEY' /www/ 2>/dev/null"), "");

	ASSERT_EQ(https_set({{"https.enable", "1"}}, &reply), 0) << reply;
	EXPECT_EQ(stored("https.enable"), "1");
	ASSERT_TRUE(wait_for(proxy_up));
	ASSERT_TRUE(wait_for([] { return lan("openssl s_client -connect 192.0.2.10:443 </dev/null 2>&1")
						 .find("BEGIN CERTIFICATE") != std::string::npos; }));

	// From the LAN: the subject and 30 days of validity.
	std::string cert = lan("openssl s_client -connect 192.0.2.10:443 </dev/null 2>/dev/null | "
			       "openssl x509 -noout -subject");
	EXPECT_NE(cert.find("subject=C = TW, ST = Taiwan, L = Taipei, O = Example, OU = Lab, CN = cam.example"),
		  std::string::npos) << cert;
	std::string days = lan("openssl s_client -connect 192.0.2.10:443 </dev/null 2>/dev/null | "
			       "openssl x509 -noout -checkend 2505600 >/dev/null && echo more-than-29; "
			       "openssl s_client -connect 192.0.2.10:443 </dev/null 2>/dev/null | "
			       "openssl x509 -noout -checkend 2592060 >/dev/null || echo at-most-30");
	EXPECT_EQ(days, "more-than-29\nat-most-30\n");
	// Forwarded to the HTTP server over TLS; the certificate is public, the
	// key is nowhere to be fetched.
	EXPECT_EQ(lan("curl -sk https://192.0.2.10/index.html"), "hello\n");
	EXPECT_EQ(lan("curl -sk -o /dev/null -w '%{http_code}' https://192.0.2.10/httpskey.crt"), "200");
	for (const char *path : {"/httpskey.key", "/etc/pki/tls/private/httpskey.key", "/../etc/pki/tls/private/httpskey.key"})
		EXPECT_EQ(lan(std::string("curl -sk --path-as-is -o /dev/null -w '%{http_code}' https://192.0.2.10") + path),
			  "404") << path;
	// IPv6 as well (the proxy accepts on both).
	EXPECT_EQ(lan("curl -sk -g 'https://[::ffff:192.0.2.10]/index.html'"), "hello\n");
	// The back end learns the LAN client's own address, never the proxy's.
	std::string head = lan("curl -sk -D - -o /dev/null https://192.0.2.10/index.html");
	EXPECT_NE(head.find("X-Proxied-Client: ::ffff:192.0.2.1\r\n"), std::string::npos) << head;

	reply.clear();
	EXPECT_EQ(https_set({{"https.status", "get"}, {"https.cert", "get"}}, &reply), 0);
	EXPECT_EQ(reply, "https.cert=2\r\nhttps.status=1\r\n");
	// Enabling again on the same port does nothing.
	EXPECT_EQ(https_set({{"https.enable", "1"}}), -1);

	// With plain HTTP forced over to HTTPS, HTTPS cannot be switched off.
	store("http.forcehttps", "1");
	EXPECT_EQ(https_set({{"https.enable", "0"}}), -1);
	EXPECT_EQ(https_set({{"https.cert", "remove"}}), -1);
	EXPECT_TRUE(proxy_up());
	store("http.forcehttps", "0");

	// Another port restarts the proxy there.
	ASSERT_EQ(https_set({{"https.port", "8443"}}), 0);
	EXPECT_EQ(stored("https.port"), "8443");
	EXPECT_TRUE(wait_for([] { return lan("curl -sk https://192.0.2.10:8443/index.html") == "hello\n"; }));
	ASSERT_EQ(https_set({{"https.enable", "1"}, {"https.port", "443"}}), 0);
	EXPECT_TRUE(wait_for([] { return lan("curl -sk https://192.0.2.10/index.html") == "hello\n"; }));

	// Disabling stops the proxy.
	ASSERT_EQ(https_set({{"https.enable", "0"}}), 0);
	EXPECT_EQ(stored("https.enable"), "0");
	EXPECT_TRUE(wait_for([] { return !proxy_up(); }));
	int st = 0;
	lan("curl -sk --max-time 5 https://192.0.2.10/index.html", &st);
	EXPECT_NE(st, 0);
	EXPECT_NE(journal().find("S91zariz_https stop"), std::string::npos);
}

TEST_F(https, UploadedCertificateIsTakenOnlyWhenItMatchesAndIsValid)
{
	ASSERT_EQ(https_create_certificate_request(1, subject), 1);
	// Valid now and made for our key: installed.
	make_cert_for_key(HTTPS_UPLOAD_FILE, -60, 86400);
	EXPECT_EQ(https_verify_server_cert(HTTPS_UPLOAD_FILE), HTTPS_CERT_ACTIVE);
	EXPECT_EQ(https_install_uploaded_cert(HTTPS_UPLOAD_FILE), 0);
	EXPECT_NE(file_text(HTTPS_CRT_FILE).find("BEGIN CERTIFICATE"), std::string::npos);
	EXPECT_EQ(readlink_target(HTTPS_CRT_LINK), HTTPS_CRT_FILE);

	struct {
		const char *name;
		long from, to;
		int state;
	} refused[] = {
		{"not yet valid", 86400, 2 * 86400, HTTPS_CERT_EXPIRED},
		{"expired", -2 * 86400, -86400, HTTPS_CERT_EXPIRED},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.name);
		make_cert_for_key(HTTPS_UPLOAD_FILE, c.from, c.to);
		EXPECT_EQ(https_verify_server_cert(HTTPS_UPLOAD_FILE), c.state);
		EXPECT_EQ(https_install_uploaded_cert(HTTPS_UPLOAD_FILE), -1);
		EXPECT_NE(access(HTTPS_UPLOAD_FILE, F_OK), 0);
	}
	// Made for another key.
	sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out /tmp/other.key 2>/dev/null");
	make_cert_for_key(HTTPS_UPLOAD_FILE, -60, 86400, "/tmp/other.key");
	EXPECT_EQ(https_verify_server_cert(HTTPS_UPLOAD_FILE), HTTPS_CERT_NOT_INSTALLED);
	EXPECT_EQ(https_install_uploaded_cert(HTTPS_UPLOAD_FILE), -1);
	// Not a certificate at all.
	sh("echo garbage >" HTTPS_UPLOAD_FILE);
	EXPECT_EQ(https_verify_server_cert(HTTPS_UPLOAD_FILE), HTTPS_CERT_WAITING);
	EXPECT_EQ(https_install_uploaded_cert(HTTPS_UPLOAD_FILE), -1);
	EXPECT_EQ(https_verify_server_cert("/tmp/none.crt"), HTTPS_CERT_NOT_INSTALLED);
	EXPECT_EQ(https_verify_server_cert(nullptr), -1);

	// Removing the certificate removes key and certificate with their links.
	EXPECT_EQ(https_set({{"https.cert", "remove"}}), 0);
	for (const char *p : {HTTPS_CRT_FILE, HTTPS_KEY_FILE, HTTPS_CRT_LINK, HTTPS_KEY_LINK})
		EXPECT_NE(access(p, F_OK), 0) << p;
	EXPECT_EQ(https_set({{"https.cert", "remove"}}), -1);
	EXPECT_EQ(https_set({{"https.cert", "add"}}), -1);
	EXPECT_EQ(https_set({{"https.cert", "get"}}, nullptr, true), -1);
}

TEST_F(https, StartUpMakesTheDefaultCertificateAndStartsTheProxy)
{
	sh("rm -f " HTTPS_CRT_FILE " " HTTPS_KEY_FILE);
	store("https.enable", "1");
	store("https.method", "0");
	store("https.port", "443");
	service_https_init();
	EXPECT_EQ(https_get_cert_state(0), HTTPS_CERT_ACTIVE);
	std::string subj = sh("openssl x509 -in " HTTPS_CRT_FILE " -noout -subject");
	EXPECT_NE(subj.find("O = IPCAM"), std::string::npos) << subj;
	ASSERT_TRUE(wait_for(proxy_up));
	service_https_restart();
	EXPECT_TRUE(wait_for([] { return lan("curl -sk https://192.0.2.10/index.html") == "hello\n"; }));
	store("https.enable", "0");
	service_https_init();
	EXPECT_TRUE(wait_for([] { return !proxy_up(); }));
}

} // namespace
