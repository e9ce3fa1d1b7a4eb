/*
 * cgi_test_util.h - what the CGI unit tests share: a configuration store in
 * memory (keys with their file ids, failures on demand), a recorder of the
 * fixed commands the CGIs would run, a connection whose reply bytes the test
 * reads back, and requests built from a parameter list.
 */
#ifndef TESTS_CGI_TAVIK_CGI_TEST_UTIL_H
#define TESTS_CGI_TAVIK_CGI_TEST_UTIL_H

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/ini_parser.h"
#include "component/media/protocol_http.h"
#include "component/media/tcp_server.h"

namespace cgi_test {

/* ---- configuration store in memory ---- */

struct fake_store {
	std::map<std::string, std::pair<int32_t, std::string>> keys; /* key -> (file id, value) */
	std::set<std::string> fail_get;
	std::set<std::string> fail_set;
	int commits = 0;
	int empty_requests = 0;
	std::vector<std::string> sets; /* keys in the order they were set */

	void add(int32_t file, const std::string &key, const std::string &value) { keys[key] = {file, value}; }
	std::string value(const std::string &key) const
	{
		auto it = keys.find(key);
		return it == keys.end() ? "<none>" : it->second.second;
	}
};

inline fake_store g_store;
inline std::vector<std::string> g_commands;

inline int32_t store_get(const char *key, char *buffer, int32_t size)
{
	auto it = g_store.keys.find(key);
	if (it == g_store.keys.end())
		return -2;
	if (g_store.fail_get.count(key))
		return -9999;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.second.c_str());
	return 0;
}

inline int32_t store_set(const char *key, const char *value)
{
	auto it = g_store.keys.find(key);
	if (it == g_store.keys.end() || g_store.fail_set.count(key))
		return -2;
	it->second.second = value;
	g_store.sets.push_back(key);
	return 0;
}

inline int32_t store_commit()
{
	g_store.commits++;
	return 0;
}

inline int32_t store_file_of_key(const char *key, int32_t *file_id)
{
	auto it = g_store.keys.find(key);
	if (it == g_store.keys.end())
		return -2;
	*file_id = it->second.first;
	return 0;
}

/* Writes the file's key=value lines to a new temporary file. */
inline int32_t store_copy_file(int32_t file_id, char *buffer, int32_t size)
{
	char path[] = "/tmp/cgi_test_copy_XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return -1;
	std::string text;
	for (const auto &[key, fv] : g_store.keys)
		if (fv.first == file_id)
			text += key + "=" + fv.second + "\n";
	ssize_t w = write(fd, text.data(), text.size());
	(void)w;
	close(fd);
	snprintf(buffer, static_cast<size_t>(size), "%s", path);
	return 0;
}

inline int32_t store_empty_request()
{
	g_store.empty_requests++;
	return 0;
}

inline const cgih_store_ops k_store_ops = {
	.get = store_get,
	.set = store_set,
	.commit = store_commit,
	.file_of_key = store_file_of_key,
	.copy_file = store_copy_file,
	.empty_request = store_empty_request,
};

inline int32_t record_command(const char *command)
{
	g_commands.emplace_back(command);
	return 0;
}

/* Installs the fake store (with the defaults below) and the command recorder. */
inline void install_fakes()
{
	g_store = fake_store{};
	g_commands.clear();
	cgih_test_set_store(&k_store_ops);
	cgih_test_set_command_runner(record_command);
}

inline void remove_fakes()
{
	cgih_test_set_store(nullptr);
	cgih_test_set_command_runner(nullptr);
}

/* ---- a connection whose reply the test reads ---- */

struct captured_connection {
	int fds[2] = {-1, -1};
	connection_data conn;
	captured_connection()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0)
			conn.socket = fds[0];
		snprintf(conn.remote_ip, sizeof conn.remote_ip, "192.0.2.1");
	}
	~captured_connection()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
	/* Everything sent so far (the sender is closed first). */
	std::string reply()
	{
		if (fds[0] >= 0) {
			close(fds[0]);
			fds[0] = -1;
			conn.socket = 0;
		}
		std::string out;
		char buf[65536];
		ssize_t n;
		while ((n = read(fds[1], buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}
};

/* The reply split at the blank line after the header. */
struct http_reply {
	std::string header;
	std::string body;
	int status = 0;
};

inline http_reply split_reply(const std::string &raw)
{
	http_reply r;
	size_t end = raw.find("\r\n\r\n");
	r.header = raw.substr(0, end == std::string::npos ? raw.size() : end + 4);
	r.body = end == std::string::npos ? "" : raw.substr(end + 4);
	if (raw.compare(0, 9, "HTTP/1.1 ") == 0)
		r.status = atoi(raw.c_str() + 9);
	return r;
}

/* ---- requests ---- */

struct test_request {
	std::unique_ptr<parser_data> req = std::make_unique<parser_data>();
	test_request(int32_t method, const std::vector<std::pair<std::string, std::string>> &params)
	{
		memset(req.get(), 0, sizeof(parser_data));
		req->method = method;
		req->store = inip_init("");
		const char *session = method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
		for (const auto &[k, v] : params)
			inip_add_value(req->store, session, k.c_str(), v.c_str(), 0);
	}
	test_request(test_request &&) = default;
	~test_request()
	{
		if (req)
			inip_free(req->store);
	}
	parser_data *get() { return req.get(); }
};

/* A GET request of the parameters. */
inline test_request get_request(const std::vector<std::pair<std::string, std::string>> &params)
{
	return test_request(HTTP_METHOD_GET, params);
}

} // namespace cgi_test

#endif
