/*
 * onvif_users.cpp - the device service's account handlers.
 *
 * Sections: slots; requests; handlers.
 */
#include "onvif/onvif_users.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/protocol_http.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ slots ================================ */

namespace {

/* One change of the accounts at a time: the free-slot search and the
 * writes belong together. */
std::mutex g_accounts_lock;

std::string key(const char *base, int32_t slot) { return base + std::to_string(slot); }
std::string account(int32_t slot) { return onvif_setting(key("user.account", slot).c_str(), 256); }

/* The slot holding name, -1 for none. */
int32_t find_slot(const std::string &name)
{
	for (int32_t slot = 0; slot < ONVIF_USER_SLOTS; slot++)
		if (!name.empty() && account(slot) == name)
			return slot;
	return -1;
}

const char *group_of_level(const std::string &level)
{
	return level == "Administrator" ? "1" : level == "Operator" ? "2" : "3";
}

void system_log(connection_data *connection, const char *what, const std::string &name)
{
	const char *ip = connection ? http_get_client_ip(connection) : nullptr;
	const char *user = connection ? http_get_login_user(connection) : nullptr;
	service_add_system_log(1, ip ? ip : "", user ? user : "", (std::string(what) + ", " + name).c_str(), nullptr);
}

void finish()
{
	onvif_setting_commit();
	service_post_reload_accounts_job();
}

} // namespace

std::string onvif_user_entry_xml(int32_t slot)
{
	std::string name = account(slot);
	if (name.empty())
		return "";
	int32_t group = onvif_setting_int(key("user.group", slot).c_str());
	const char *level = group == 1 ? "Administrator" : group == 2 ? "Operator" : group == 3 ? "User" : "";
	return "<tds:User><tt:Username>" + soap_xml_escape(name) + "</tt:Username><tt:UserLevel>" + level +
	       "</tt:UserLevel></tds:User>";
}

int32_t onvif_check_account(const std::string &name, const std::string &password, bool strength)
{
	/* Names and passwords are never cut: a cut one would lock its owner out. */
	if (name.size() > ONVIF_USER_NAME_MAX || common_has_control_char(name.c_str(), nullptr))
		return ONVIF_FAULT_UsernameTooLong;
	if (password.size() > ONVIF_USER_PASSWORD_MAX)
		return ONVIF_FAULT_PasswordTooLong;
	if (password.empty() ||
	    (strength && !user_check_login_strength(0, password.c_str(), static_cast<int32_t>(password.size()))))
		return ONVIF_FAULT_PasswordTooWeak;
	return 0;
}

/* ================================ requests ================================ */

namespace {

struct user_value {
	std::string name, password, level;
};

/* The User elements: the action's first child and its namesakes (at most
 * ten); in each, the last child naming a value gives it. */
std::vector<user_value> read_users(soap_node action)
{
	std::vector<user_value> users;
	for (soap_node u = action.first_child(); u && users.size() < ONVIF_USER_SLOTS; u = u.next_same()) {
		user_value v;
		for (soap_node c = u.first_child(); c; c = c.next_sibling()) {
			std::string_view n = c.local_name();
			if (n.find("Username") != std::string_view::npos)
				v.name = c.text();
			else if (n.find("Password") != std::string_view::npos)
				v.password = c.text();
			else if (n.find("UserLevel") != std::string_view::npos)
				v.level = c.text();
		}
		users.push_back(v);
	}
	return users;
}

bool strength_on() { return onvif_setting_int("user.password_strength") == 1; }

int32_t create_checks(const std::vector<user_value> &users)
{
	bool strength = strength_on();
	for (const user_value &u : users) {
		if (u.name.empty())
			return ONVIF_FAULT_UsernameMissing;
		if (int32_t fault = onvif_check_account(u.name, u.password, strength))
			return fault;
		if (find_slot(u.name) >= 0)
			return ONVIF_FAULT_UsernameClash;
	}
	/* Two users of one request under one name would clash as well. */
	for (size_t i = 0; i < users.size(); i++)
		for (size_t j = i + 1; j < users.size(); j++)
			if (users[i].name == users[j].name)
				return ONVIF_FAULT_UsernameClash;
	return 0;
}

} // namespace

/* ================================ handlers ================================ */

int32_t Onvif_GetUsers(soap_call &call)
{
	if (!call.doc)
		return ONVIF_FAULT_ActionNotSupported;
	std::string entries;
	for (int32_t slot = 0; slot < ONVIF_USER_SLOTS; slot++)
		entries += onvif_user_entry_xml(slot);
	call.reply.raw("<tds:GetUsersResponse>" + entries + "</tds:GetUsersResponse>");
	return SOAP_OK;
}

int32_t Onvif_CreateUsers(soap_call &call)
{
	if (!call.doc)
		return ONVIF_FAULT_ActionNotSupported;
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::vector<user_value> users = read_users(action);
	std::lock_guard guard(g_accounts_lock);
	std::vector<int32_t> free_slots;
	for (int32_t slot = 0; slot < ONVIF_USER_SLOTS; slot++)
		if (account(slot).empty())
			free_slots.push_back(slot);
	CAMD_LOG(CLOG_INFO, "[%s] usr_count:%zu empty_count:%zu\n", __func__, users.size(), free_slots.size());
	if (users.empty())
		return ONVIF_FAULT_TooManyUsers;
	if (int32_t fault = create_checks(users))
		return fault;
	if (free_slots.size() < users.size())
		return ONVIF_FAULT_TooManyUsers;
	for (size_t i = 0; i < users.size(); i++) {
		const user_value &u = users[i];
		int32_t slot = free_slots[i];
		CAMD_LOG(CLOG_INFO, "[%s] add user %s\n", __func__, u.name.c_str());
		onvif_setting_set(key("user.account", slot).c_str(), u.name.c_str());
		onvif_setting_set(key("user.password", slot).c_str(), u.password.c_str());
		onvif_setting_set(key("user.group", slot).c_str(), group_of_level(u.level));
		system_log(call.connection, "Add User", u.name);
	}
	finish();
	call.reply.raw("<tds:CreateUsersResponse></tds:CreateUsersResponse>");
	return SOAP_OK;
}

int32_t Onvif_SetUser(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::vector<user_value> users = read_users(action);
	std::lock_guard guard(g_accounts_lock);
	bool strength = strength_on();
	std::vector<int32_t> slots;
	for (const user_value &u : users) {
		if (u.name.empty())
			return ONVIF_FAULT_UsernameMissing;
		int32_t slot = find_slot(u.name);
		if (slot == 0)
			return ONVIF_FAULT_FixedUser;
		if (slot < 0)
			return ONVIF_FAULT_UsernameMissing;
		if (int32_t fault = onvif_check_account(u.name, u.password, strength))
			return fault;
		slots.push_back(slot);
	}
	for (size_t i = 0; i < users.size(); i++) {
		onvif_setting_set(key("user.password", slots[i]).c_str(), users[i].password.c_str());
		if (!users[i].level.empty())
			onvif_setting_set(key("user.group", slots[i]).c_str(), group_of_level(users[i].level));
		system_log(call.connection, "Update User", users[i].name);
	}
	finish();
	call.reply.raw("<tds:SetUserResponse></tds:SetUserResponse>");
	return SOAP_OK;
}

int32_t Onvif_DeleteUsers(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::vector<std::string> names;
	for (soap_node n = action.first_child(); n && names.size() < ONVIF_USER_SLOTS; n = n.next_same())
		if (n.local_name().find("Username") != std::string_view::npos)
			names.emplace_back(n.text());
	std::lock_guard guard(g_accounts_lock);
	std::vector<int32_t> slots;
	for (const std::string &name : names) {
		int32_t slot = find_slot(name);
		if (slot == 0)
			return ONVIF_FAULT_FixedUser;
		if (slot < 0)
			return ONVIF_FAULT_UsernameMissing;
		slots.push_back(slot);
	}
	for (size_t i = 0; i < names.size(); i++) {
		for (const char *base : {"user.account", "user.password", "user.group"})
			onvif_setting_set(key(base, slots[i]).c_str(), "");
		service_delete_user_login_info(names[i].c_str());
		system_log(call.connection, "Delete User", names[i]);
	}
	finish();
	call.reply.raw("<tds:DeleteUsersResponse></tds:DeleteUsersResponse>");
	return SOAP_OK;
}
