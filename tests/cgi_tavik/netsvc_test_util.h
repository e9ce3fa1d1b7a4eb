/*
 * netsvc_test_util.h - helpers of the network-service tests, which run inside
 * a board without camd: the controllers are driven directly with settings
 * requests made from tables, and real clients run in the LAN namespace.
 */
#ifndef TESTS_CGI_TAVIK_NETSVC_TEST_UTIL_H
#define TESTS_CGI_TAVIK_NETSVC_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "camd/ipcam_service.h"
#include "cgi_tavik/netsvc_common.h"
#include "common_functions/thread_pool.h"
#include "nvramd/nvram_client.h"
#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

namespace netsvc_test {

/* What a shell command prints on standard output; status receives the
 * command's exit status. */
inline std::string sh(const std::string &cmd, int *status = nullptr) { return test_shell_stdout(cmd, status); }

/* Single-quotes text for the shell. */
inline std::string quote(const std::string &text)
{
	std::string q = "'";
	for (char c : text)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

/* A command in the board's LAN namespace (the clients' side). */
inline std::string lan(const std::string &cmd, int *status = nullptr)
{
	return sh(std::string(test_source_dir) + "/board/ctl lan -- sh -c " + quote(cmd), status);
}

inline std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

inline std::string readlink_target(const char *path)
{
	char buf[512];
	ssize_t n = readlink(path, buf, sizeof buf - 1);
	return n > 0 ? std::string(buf, n) : std::string();
}

inline std::string journal() { return sh(std::string(test_source_dir) + "/board/ctl journal"); }

/* Polls cond every 100 ms for up to seconds (only a failure waits that
 * long, so the default is generous for a loaded machine). */
inline bool wait_for(const std::function<bool()> &cond, int seconds = 120)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (std::chrono::steady_clock::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	return cond();
}

inline bool running(const char *name)
{
	int st = 0;
	sh(std::string("pidof ") + name + " >/dev/null", &st);
	return st == 0;
}

inline nvram_client *nv() { return service_get_context()->nvram; }

inline std::string stored(const char *key)
{
	char buf[1024] = {};
	nvramc_get_data_by_key(nv(), key, buf, sizeof buf, nullptr, nullptr);
	return buf;
}

inline void store(const char *key, const std::string &value)
{
	ASSERT_EQ(nvramc_set_data_by_key(nv(), key, value.c_str(), (int32_t)value.size() + 1, nullptr), 0) << key;
}

/* One settings request: parameters from a table, a reply buffer, and the
 * bytes a download sent. */
struct request {
	std::map<std::string, std::string> params;
	netsvc_request view;
	char out[1024] = {};
	std::string sent;

	explicit request(std::map<std::string, std::string> p, bool post = false) : params(std::move(p))
	{
		view.get_param = [](const netsvc_request *r, const char *key) -> const char * {
			auto *self = static_cast<request *>(r->context);
			auto it = self->params.find(key);
			return it == self->params.end() ? nullptr : it->second.c_str();
		};
		view.context = this;
		view.is_post = post;
		view.client_ip = "192.0.2.1";
		view.user = "admin";
		view.send = [](const netsvc_request *r, const void *data, int32_t length) -> int32_t {
			static_cast<request *>(r->context)->sent.append(static_cast<const char *>(data), length);
			return 0;
		};
	}
	request(const request &) = delete;
	std::string reply() const { return out; }
};

/* Runs a setter on a request made from params: its result; the reply text
 * into *reply when given. */
inline int32_t apply(int32_t (*setter)(const netsvc_request *, char *, int32_t),
		     std::map<std::string, std::string> params, std::string *reply = nullptr, bool post = false)
{
	request r(std::move(params), post);
	int32_t result = setter(&r.view, r.out, sizeof r.out);
	if (reply)
		*reply = r.reply();
	return result;
}

/* The configuration client and the service pool (system-log records) of the
 * test process, for a suite. */
class board_suite : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		service_attach_cgi();
		service_get_context()->nvram = nvramc_open();
		ASSERT_NE(service_get_context()->nvram, nullptr);
		service_get_context()->pool = tpool_create(2, 2, "service_main");
	}
	static void TearDownTestSuite()
	{
		if (thread_pool *p = service_get_context()->pool) {
			service_get_context()->pool = nullptr;
			tpool_destroy(p, 1);
		}
		nvramc_close(service_get_context()->nvram);
		service_get_context()->nvram = nullptr;
	}
};

} // namespace netsvc_test

#endif
