/*
 * accounts.cpp - the user accounts below the web pages and ONVIF.
 *
 * Sections: layout; the web pages' checks and change; ONVIF's checks and
 * changes; password strength.
 */
#include "component/core/accounts.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

/* Every change of the accounts, from either face: a free slot found by one
 * request stays free until that request wrote it. */
std::mutex g_lock;

std::string read(const accounts_store &store, const std::string &key)
{
	char value[512] = {};
	if (!store.get || store.get(key.c_str(), value, sizeof value) != 0)
		return "";
	return value;
}

int32_t write(const accounts_store &store, const std::string &key, const std::string &value)
{
	return store.set ? store.set(key.c_str(), value.c_str()) : -1;
}

/* Makes a stored change count: commit, then the service reloads the accounts. */
void finish(const accounts_store &store, bool reload)
{
	if (store.commit)
		store.commit();
	if (reload && store.reload)
		store.reload();
}

bool is_password_key(const char *key) { return accounts_slot_of(key, "user.password") >= 0; }

/* The slot holding name, -1 for none. */
int32_t find_slot(const accounts_store &store, const std::string &name)
{
	for (int32_t slot = 0; slot < ACCOUNTS_SLOTS && !name.empty(); slot++)
		if (accounts_name(store, slot) == name)
			return slot;
	return -1;
}

bool strength_on(const accounts_store &store)
{
	int64_t n = 0;
	return common_parse_int(read(store, "user.password_strength").c_str(), INT32_MIN, INT32_MAX, &n) == 0 && n == 1;
}

} // namespace

/* ================================ layout ================================ */

std::string accounts_key(const char *field, int32_t slot) { return field + std::to_string(slot); }

int32_t accounts_slot_of(const char *key, const char *field)
{
	size_t n = std::strlen(field);
	return std::strncmp(key, field, n) == 0 && std::isdigit(static_cast<unsigned char>(key[n])) && !key[n + 1]
		       ? key[n] - '0'
		       : -1;
}

std::string accounts_name(const accounts_store &store, int32_t slot)
{
	return read(store, accounts_key("user.account", slot));
}

int32_t accounts_group(const accounts_store &store, int32_t slot)
{
	int64_t n = 0;
	if (common_parse_int(read(store, accounts_key("user.group", slot)).c_str(), INT32_MIN, INT32_MAX, &n) != 0)
		return 0;
	return static_cast<int32_t>(n);
}

/* ================================ the web pages ================================ */

/*
 * The web pages address slots by number and send any of the 35 user keys
 * (accounts and the login settings) as text of up to 34 characters; ONVIF
 * names users and lets the camera pick the slot, with its own limits on
 * names and passwords. Both keep their own checks: each face's clients were
 * built against its limits.
 */

int32_t accounts_web_value(const char *key, const char *value, std::string *stored)
{
	/* A name or password that does not fit is refused, never cut: a cut
	 * password would lock its owner out. */
	if (std::strlen(value) > ACCOUNTS_WEB_VALUE_MAX) {
		CAMD_LOG(CLOG_ERROR, "system_set_user, %s is longer than %d characters!\n", key, ACCOUNTS_WEB_VALUE_MAX);
		return -1;
	}
	/* An account name is one line of printable text. */
	if (accounts_slot_of(key, "user.account") >= 0 && common_has_control_char(value, nullptr)) {
		CAMD_LOG(CLOG_ERROR, "system_set_user, %s holds a control character!\n", key);
		return -1;
	}
	*stored = value;
	/* Groups and the login limits are stored only as the numbers they are,
	 * so that every later reader sees the same value. */
	if (std::strncmp(key, "user.account", 12) != 0 && !is_password_key(key)) {
		bool group = accounts_slot_of(key, "user.group") >= 0;
		int64_t n = 0;
		if (common_parse_int(value, group ? 1 : 0, group ? 3 : INT32_MAX, &n) != 0) {
			CAMD_LOG(CLOG_ERROR, "system_set_user, %s=%s is invalid!\n", key, value);
			return -1;
		}
		*stored = std::to_string(n);
	}
	return 0;
}

int32_t accounts_web_apply(const accounts_store &store,
			   const std::vector<std::pair<std::string, std::string>> &given, std::string *record)
{
	auto value_of = [&given](const std::string &key) -> const std::string * {
		for (const auto &[k, v] : given)
			if (k == key)
				return &v;
		return nullptr;
	};
	record->clear();
	std::lock_guard guard(g_lock);
	for (int32_t slot = 0; slot < ACCOUNTS_SLOTS; slot++) {
		std::string a = accounts_key("user.account", slot), p = accounts_key("user.password", slot);
		const std::string *account = value_of(a), *password = value_of(p);
		if (!account && !password)
			continue;
		std::string old = read(store, a);
		/* A slot holding one account is not given to another in one
		 * step: a page that saw it free must not overwrite the account
		 * someone else (the other face too) put there meanwhile. */
		if (account && !account->empty() && !old.empty() && *account != old) {
			CAMD_LOG(CLOG_ERROR, "system_set_user, slot %d holds another account!\n", slot);
			return -1;
		}
		/* No account may end up without a password. */
		std::string final_account = account ? *account : old;
		std::string final_password = password ? *password : read(store, p);
		if (!final_account.empty() && final_password.empty()) {
			CAMD_LOG(CLOG_ERROR, "system_set_user, account %d without a password refused!\n", slot);
			return -1;
		}
	}
	for (const auto &[key, value] : given) {
		const char *k = key.c_str();
		std::string digit = key.substr(key.size() - 1);
		if (std::strncmp(k, "user.account", 12) == 0) {
			std::string old = read(store, key);
			if (!old.empty() && value.empty())
				*record = "Delete User, " + old;
			else if (old.empty() && !value.empty())
				*record = "Add User, " + value;
		} else if (is_password_key(k) && record->empty()) {
			*record = "Update User, " + read(store, "user.account" + digit);
		} else if (accounts_slot_of(k, "user.group") >= 0 && record->empty() &&
			   !value_of("user.password" + digit)) {
			*record = "Update User, " + read(store, "user.account" + digit);
		}
		if (write(store, key, value) != 0) {
			CAMD_LOG(CLOG_ERROR, "system_set_user, nvram set failed, %s=%s\n", k,
				 is_password_key(k) ? "(hidden)" : value.c_str());
			return -1;
		}
	}
	finish(store, !given.empty());
	return 0;
}

/* ================================ ONVIF ================================ */

int32_t accounts_onvif_check(const std::string &name, const std::string &password, bool strength)
{
	/* Names and passwords are never cut: a cut one would lock its owner out. */
	if (name.size() > ACCOUNTS_ONVIF_NAME_MAX || common_has_control_char(name.c_str(), nullptr))
		return ACCOUNTS_BAD_NAME;
	if (password.size() > ACCOUNTS_ONVIF_PASSWORD_MAX)
		return ACCOUNTS_PASSWORD_TOO_LONG;
	if (password.empty() ||
	    (strength && !user_check_login_strength(0, password.c_str(), static_cast<int32_t>(password.size()))))
		return ACCOUNTS_BAD_PASSWORD;
	return ACCOUNTS_OK;
}

int32_t accounts_create(const accounts_store &store, const std::vector<accounts_user> &users,
			std::vector<int32_t> *slots)
{
	std::lock_guard guard(g_lock);
	std::vector<int32_t> free_slots;
	for (int32_t slot = 0; slot < ACCOUNTS_SLOTS; slot++)
		if (accounts_name(store, slot).empty())
			free_slots.push_back(slot);
	CAMD_LOG(CLOG_INFO, "[%s] usr_count:%zu empty_count:%zu\n", __func__, users.size(), free_slots.size());
	if (users.empty())
		return ACCOUNTS_TOO_MANY;
	bool strength = strength_on(store);
	for (const accounts_user &u : users) {
		if (u.name.empty())
			return ACCOUNTS_UNKNOWN;
		if (int32_t refusal = accounts_onvif_check(u.name, u.password, strength))
			return refusal;
		if (find_slot(store, u.name) >= 0)
			return ACCOUNTS_NAME_TAKEN;
	}
	/* Two users of one request under one name would clash as well. */
	for (size_t i = 0; i < users.size(); i++)
		for (size_t j = i + 1; j < users.size(); j++)
			if (users[i].name == users[j].name)
				return ACCOUNTS_NAME_TAKEN;
	if (free_slots.size() < users.size())
		return ACCOUNTS_TOO_MANY;
	slots->clear();
	for (size_t i = 0; i < users.size(); i++) {
		const accounts_user &u = users[i];
		int32_t slot = free_slots[i];
		CAMD_LOG(CLOG_INFO, "[%s] add user %s\n", __func__, u.name.c_str());
		write(store, accounts_key("user.account", slot), u.name);
		write(store, accounts_key("user.password", slot), u.password);
		write(store, accounts_key("user.group", slot), std::to_string(u.group));
		slots->push_back(slot);
	}
	finish(store, true);
	return ACCOUNTS_OK;
}

int32_t accounts_update(const accounts_store &store, const std::vector<accounts_user> &users)
{
	std::lock_guard guard(g_lock);
	bool strength = strength_on(store);
	std::vector<int32_t> slots;
	for (const accounts_user &u : users) {
		if (u.name.empty())
			return ACCOUNTS_UNKNOWN;
		int32_t slot = find_slot(store, u.name);
		if (slot == ACCOUNTS_FIXED_SLOT)
			return ACCOUNTS_FIXED;
		if (slot < 0)
			return ACCOUNTS_UNKNOWN;
		if (int32_t refusal = accounts_onvif_check(u.name, u.password, strength))
			return refusal;
		slots.push_back(slot);
	}
	for (size_t i = 0; i < users.size(); i++) {
		write(store, accounts_key("user.password", slots[i]), users[i].password);
		if (users[i].group > 0)
			write(store, accounts_key("user.group", slots[i]), std::to_string(users[i].group));
	}
	finish(store, true);
	return ACCOUNTS_OK;
}

int32_t accounts_delete(const accounts_store &store, const std::vector<std::string> &names)
{
	std::lock_guard guard(g_lock);
	std::vector<int32_t> slots;
	for (const std::string &name : names) {
		int32_t slot = find_slot(store, name);
		if (slot == ACCOUNTS_FIXED_SLOT)
			return ACCOUNTS_FIXED;
		if (slot < 0)
			return ACCOUNTS_UNKNOWN;
		slots.push_back(slot);
	}
	for (int32_t slot : slots)
		for (const char *field : {"user.account", "user.password", "user.group"})
			write(store, accounts_key(field, slot), "");
	finish(store, true);
	return ACCOUNTS_OK;
}

/* ================================ password strength ================================ */

int32_t user_password_class_check(const char *password, int32_t length)
{
	if (!password || length <= 0)
		return 0;
	bool upper = false, lower = false, digit = false, other = false;
	for (int32_t i = 0; i < length && password[i]; i++) {
		unsigned char c = static_cast<unsigned char>(password[i]);
		if (c >= 'A' && c <= 'Z')
			upper = true;
		else if (c >= 'a' && c <= 'z')
			lower = true;
		else if (c >= '0' && c <= '9')
			digit = true;
		else if (c >= 33 && c <= 126)
			other = true;
	}
	return upper + lower + digit + other >= 3 ? 1 : 0;
}

int32_t user_check_login_strength(int32_t bypass, const char *password, int32_t length)
{
	if (bypass)
		return 1;
	if (length < 8)
		return 0;
	return user_password_class_check(password, length);
}
