/*
 * onvif_users.cpp - the device service's account handlers.
 *
 * Sections: slots; requests; handlers.
 */
#include "onvif/onvif_users.h"

#include <cstdio>
#include <vector>

#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ slots ================================ */

namespace {

// Bridges onvif_setting, which returns a string, to the buffer interface of accounts_store. size
// is the capacity of buffer: snprintf cuts a longer value to size - 1 characters and still
// terminates it. A negative size would turn into a huge bound in the cast. The result is 0
// whatever the lookup gave, so a caller has to judge by the text in buffer.
int32_t store_get(const char *key, char *buffer, int32_t size)
{
	std::string value = onvif_setting(key, size);
	snprintf(buffer, static_cast<size_t>(size), "%s", value.c_str());
	return 0;
}

/* The accounts as this face reaches the configuration store. */
const accounts_store k_store = {
	.get = store_get,
	.set = onvif_setting_set,
	.commit = onvif_setting_commit,
	.reload = service_post_reload_accounts_job,
};

// The match is exact and case-sensitive: "Operator" gives 2, while "operator" or an unknown level
// falls to 3, the plain user, so a misspelt level cannot raise an account's rights.
int32_t group_of_level(const std::string &level)
{
	return level == "Administrator" ? 1 : level == "Operator" ? 2 : 3;
}

/* The device service's fault of each refusal of the accounts module. */
int32_t fault_of(int32_t refusal)
{
	// The default turns a refusal not listed here into fault 51, so a code added to the accounts
	// module later is still answered as a fault and not as success.
	switch (refusal) {
	case ACCOUNTS_OK: return SOAP_OK;
	case ACCOUNTS_NAME_TAKEN: return 46;
	case ACCOUNTS_PASSWORD_TOO_LONG: return 47;
	case ACCOUNTS_BAD_NAME: return 48;
	case ACCOUNTS_BAD_PASSWORD: return 49;
	case ACCOUNTS_TOO_MANY: return 50;
	case ACCOUNTS_FIXED: return 52;
	default: return 51;
	}
}

// Writes one log line such as "Add User, bob". A missing connection, address or login is logged as
// empty text, so no null pointer is passed on for them.
void system_log(connection_data *connection, const char *what, const std::string &name)
{
	const char *ip = connection ? http_get_client_ip(connection) : nullptr;
	const char *user = connection ? http_get_login_user(connection) : nullptr;
	service_add_system_log(1, ip ? ip : "", user ? user : "", (std::string(what) + ", " + name).c_str(), nullptr);
}

} // namespace

std::string onvif_user_entry_xml(int32_t slot)
{
	// An empty name marks a free slot; its empty result lets Onvif_GetUsers append the slots
	// without testing them.
	std::string name = accounts_name(k_store, slot);
	if (name.empty())
		return "";
	// A stored group outside 1 to 3 still gives an entry, with an empty UserLevel, so the account
	// stays visible in the list.
	int32_t group = accounts_group(k_store, slot);
	const char *level = group == 1 ? "Administrator" : group == 2 ? "Operator" : group == 3 ? "User" : "";
	return "<tds:User><tt:Username>" + soap_xml_escape(name) + "</tt:Username><tt:UserLevel>" + level +
	       "</tt:UserLevel></tds:User>";
}

int32_t onvif_check_account(const std::string &name, const std::string &password, bool strength)
{
	return fault_of(accounts_onvif_check(name, password, strength));
}

/* ================================ requests ================================ */

namespace {

/* The User elements: the action's first child and its namesakes (at most
 * ten); in each, the last child naming a value gives it. Without a
 * UserLevel the group is 0 (SetUser keeps the stored one). */
std::vector<accounts_user> read_users(soap_node action)
{
	std::vector<accounts_user> users;
	for (soap_node u = action.first_child(); u && users.size() < ONVIF_USER_SLOTS; u = u.next_same()) {
		accounts_user v;
		std::string level;
		for (soap_node c = u.first_child(); c; c = c.next_sibling()) {
			std::string_view n = c.local_name();
			// Names are matched by substring after the namespace prefix is dropped. A missing
			// child leaves its text empty here; judging that is left to the accounts module.
			if (n.find("Username") != std::string_view::npos)
				v.name = c.text();
			else if (n.find("Password") != std::string_view::npos)
				v.password = c.text();
			else if (n.find("UserLevel") != std::string_view::npos)
				level = c.text();
		}
		// Keeps "no level given" (0) apart from "unknown level" (3), because Onvif_CreateUsers and
		// Onvif_SetUser treat 0 differently.
		v.group = level.empty() ? 0 : group_of_level(level);
		users.push_back(v);
	}
	return users;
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
	std::vector<accounts_user> users = read_users(action);
	/* A user without a level is a plain user. */
	for (accounts_user &u : users)
		u.group = u.group ? u.group : 3;
	std::vector<int32_t> slots;
	// The whole list goes to the accounts module in one call, and the log lines follow only on
	// success, so a refused request logs no user as added.
	if (int32_t refusal = accounts_create(k_store, users, &slots))
		return fault_of(refusal);
	for (const accounts_user &u : users)
		system_log(call.connection, "Add User", u.name);
	call.reply.raw("<tds:CreateUsersResponse></tds:CreateUsersResponse>");
	return SOAP_OK;
}

int32_t Onvif_SetUser(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// Unlike in Onvif_CreateUsers, a group of 0 is passed on unchanged: replacing it by 3 would
	// demote an administrator whose request merely changes the password.
	std::vector<accounts_user> users = read_users(action);
	if (int32_t refusal = accounts_update(k_store, users))
		return fault_of(refusal);
	for (const accounts_user &u : users)
		system_log(call.connection, "Update User", u.name);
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
	if (int32_t refusal = accounts_delete(k_store, names))
		return fault_of(refusal);
	for (const std::string &name : names) {
		// Runs after accounts_delete has accepted the list, so a refused request leaves the login
		// records of the named users alone.
		service_delete_user_login_info(name.c_str());
		system_log(call.connection, "Delete User", name);
	}
	call.reply.raw("<tds:DeleteUsersResponse></tds:DeleteUsersResponse>");
	return SOAP_OK;
}
