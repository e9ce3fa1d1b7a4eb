/*
 * accounts.h - the camera's ten user accounts as the web pages and ONVIF
 * change them: the slot layout, each face's checks side by side, one lock
 * over every change, and the reload once a change is stored.
 *
 * A face parses its request and formats its reply; everything between
 * (the checks that need the stored accounts, the free-slot search, the
 * writes, the commit and the reload) happens here under the one lock, so
 * a change from one face never lands between another's check and write.
 *
 * The store is the configuration store as each face reaches it; the
 * functions may be called from any thread.
 */
#ifndef COMPONENT_ACCOUNTS_H
#define COMPONENT_ACCOUNTS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/* ---- layout ---- */

/* Slots 0..9, each "user.account%d" (name, empty: free), "user.password%d"
 * and "user.group%d" (1 administrator, 2 operator, 3 user). */
#define ACCOUNTS_SLOTS 10
/* The owner's slot: ONVIF may neither change nor delete it. */
#define ACCOUNTS_FIXED_SLOT 0

/* The configuration store as a face reaches it. */
struct accounts_store {
	int32_t (*get)(const char *key, char *buffer, int32_t size); /* 0 when read */
	int32_t (*set)(const char *key, const char *value);          /* 0 when stored */
	int32_t (*commit)();
	int32_t (*reload)(); /* posts the reload of accounts and login settings */
};

/* "user.account3" and the like: field is "user.account", "user.password"
 * or "user.group". */
std::string accounts_key(const char *field, int32_t slot);
/* The slot of key when it is field and one digit, else -1. */
int32_t accounts_slot_of(const char *key, const char *field);
/* The stored name of slot ("" for a free slot or a failed read). */
std::string accounts_name(const accounts_store &store, int32_t slot);
/* The stored group number of slot (0 when none). */
int32_t accounts_group(const accounts_store &store, int32_t slot);

/* ---- the web pages' face ---- */

/* Longest value of any user key the web pages store. */
#define ACCOUNTS_WEB_VALUE_MAX 34

/* Checks one user key's value as the web pages give it: 0 with the value to
 * store in *stored (groups and login limits as plain numbers), -1 refused
 * (logged). */
int32_t accounts_web_value(const char *key, const char *value, std::string *stored);

/* Stores the user keys given (checked by accounts_web_value, in the order
 * given), then commits and posts the reload. Refused (-1, nothing stored)
 * when an account would end without a password, or when a new name would
 * replace another account in its slot (it must be freed first). *record
 * receives the system log text ("Add User, x", "Delete User, x",
 * "Update User, x" or ""). -1 also when a write fails. */
int32_t accounts_web_apply(const accounts_store &store,
			   const std::vector<std::pair<std::string, std::string>> &given, std::string *record);

/* ---- ONVIF's face ---- */

/* Longest name and password ONVIF stores. */
#define ACCOUNTS_ONVIF_NAME_MAX 34
#define ACCOUNTS_ONVIF_PASSWORD_MAX 30

/* Refusals of ONVIF's changes (the face names each as its fault). */
enum accounts_refusal {
	ACCOUNTS_OK = 0,
	ACCOUNTS_NAME_TAKEN,        /* the name is in use, or given twice */
	ACCOUNTS_PASSWORD_TOO_LONG,
	ACCOUNTS_BAD_NAME,          /* too long or with a control character */
	ACCOUNTS_BAD_PASSWORD,      /* empty, or weak while strength is on */
	ACCOUNTS_TOO_MANY,          /* no user given, or not enough free slots */
	ACCOUNTS_UNKNOWN,           /* no name, or no account of that name */
	ACCOUNTS_FIXED,             /* the owner's account */
};

/* One account as ONVIF gives it. */
struct accounts_user {
	std::string name;
	std::string password;
	int32_t group = 0; /* 1..3; 0 keeps the stored group (SetUser) */
};

/* ONVIF's check of one name and password: an accounts_refusal. */
int32_t accounts_onvif_check(const std::string &name, const std::string &password, bool strength);

/* Creates users in the lowest free slots, in the order given: ACCOUNTS_OK
 * (stored, committed, reload posted; *slots receives each user's slot) or
 * a refusal with nothing stored. */
int32_t accounts_create(const accounts_store &store, const std::vector<accounts_user> &users,
			std::vector<int32_t> *slots);
/* Changes the password (and the group when given) of named users. */
int32_t accounts_update(const accounts_store &store, const std::vector<accounts_user> &users);
/* Frees the slots of the named users. */
int32_t accounts_delete(const accounts_store &store, const std::vector<std::string> &names);

/* ---- password strength ---- */

/* 1 when password's first length characters hold at least three of the
 * four classes (upper, lower, digit, other printable), else 0. */
int32_t user_password_class_check(const char *password, int32_t length);
/* 1 when bypass is set, or password is at least 8 characters of at least
 * three classes; else 0. */
int32_t user_check_login_strength(int32_t bypass, const char *password, int32_t length);

#endif
