/*
 * onvif_users.h - the device service's accounts: GetUsers, CreateUsers,
 * SetUser and DeleteUsers over the ten account slots ("user.account%d",
 * "user.password%d", "user.group%d") the web server, RTSP and ONVIF logins
 * share. Slot 0's account is fixed. A change is committed and the accounts
 * are reloaded a second later. Passwords are never written to replies or
 * logs.
 *
 * A request is checked whole first and stored only when all of it passes.
 * The checks, the slot search and the writes are the accounts module's
 * (component/core/accounts.h), under the lock the web pages' changes take too,
 * so one free slot is never given twice. Here the requests are only read
 * and answered.
 */
#ifndef ONVIF_ONVIF_USERS_H
#define ONVIF_ONVIF_USERS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "component/core/accounts.h"
#include "onvif/onvif_device.h"
#include "onvif/soap_call.h"

#define ONVIF_USER_SLOTS ACCOUNTS_SLOTS
/* Longest name and password an account takes (as on the web). */
#define ONVIF_USER_NAME_MAX ACCOUNTS_ONVIF_NAME_MAX
#define ONVIF_USER_PASSWORD_MAX ACCOUNTS_ONVIF_PASSWORD_MAX

int32_t Onvif_GetUsers(soap_call &call);
int32_t Onvif_CreateUsers(soap_call &call);
int32_t Onvif_SetUser(soap_call &call);
int32_t Onvif_DeleteUsers(soap_call &call);

/* The GetUsers entry of a slot ("" for a free one). */
std::string onvif_user_entry_xml(int32_t slot);

/* The account rules: 0 when name and password may be stored, else the
 * fault (48 name too long or not one line of text, 47 password too long,
 * 49 empty or, with strength on, weak password). */
int32_t onvif_check_account(const std::string &name, const std::string &password, bool strength);

#endif
