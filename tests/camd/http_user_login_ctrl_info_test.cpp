// The login lock-out policy with explicit times, the account lookup's
// results, and the password-strength rules.
#include "camd/http_user_login_ctrl_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int32_t lookup(const char *user, int32_t *group, char *password, int32_t size)
{
	if (std::strcmp(user, "admin") != 0 && std::strcmp(user, "viewer") != 0)
		return -1;
	*group = 1;
	std::snprintf(password, static_cast<size_t>(size), "pw");
	return 0;
}

constexpr int64_t k_sec = 1000000;
constexpr int64_t k_min = 60 * k_sec;

class LoginControl : public ::testing::Test {
protected:
	void SetUp() override
	{
		service_test_set_account_lookup(lookup);
		ht_user_login_ctrl_info_init();
	}
	void TearDown() override
	{
		http_user_login_ctrl_info_destroy();
		service_test_set_account_lookup(nullptr);
	}
	/* One attempt: "result reply". */
	std::string attempt(int64_t now, bool ok, const char *user = "admin", const char *ip = "192.0.2.7",
			    const char *request = "/system", const char *credential = "guess-1")
	{
		char reply[64] = "";
		int32_t r =
			http_user_login_ctrl_check(policy, user, ip, ok, reply, sizeof reply, request, now, credential);
		return std::to_string(r) + " " + reply;
	}
	http_login_policy policy{3, 10, 5};
};

// try 3 / within 5 min / block 10 min, the documented sequence.
TEST_F(LoginControl, LocksAfterTriesAndUnlocksAfterBlock)
{
	int64_t t = 1000 * k_sec;
	struct step {
		int64_t at;
		bool ok;
		const char *expect;
	} steps[] = {
		{0, false, "-1 Login_Fail:0/3/10"},
		{1 * k_sec, false, "-1 Login_Fail:0/2/10"},
		{2 * k_sec, false, "-1 Login_Fail:0/1/10"},
		{3 * k_sec, false, "0 Login_Fail:1/0/10"},
		{4 * k_sec, true, "0 Login_Fail:1/0/10"},         // right password, still locked
		{9 * k_min, false, "0 Login_Fail:1/0/10"},         // more failures while locked
		{3 * k_sec + 10 * k_min + k_sec, true, "-1 Login_Fail:0/3/10"}, // block over: unlocked, reset
		{3 * k_sec + 10 * k_min + 3 * k_sec, false, "-1 Login_Fail:0/3/10"},
	};
	for (const step &s : steps)
		EXPECT_EQ(attempt(t + s.at, s.ok), s.expect) << s.at;
}

TEST_F(LoginControl, NotCountedCases)
{
	int64_t t = 1000 * k_sec;
	EXPECT_EQ(attempt(t, false), "-1 Login_Fail:0/3/10");
	// The very same credentials within 250 ms of the previous one: counts once.
	EXPECT_EQ(attempt(t + 100000, false), "-1 Login_Fail:0/3/10");
	EXPECT_EQ(attempt(t + 2 * k_sec, false), "-1 Login_Fail:0/2/10");
	// Not subject to the policy: unknown user, empty names.
	EXPECT_EQ(attempt(t + 4 * k_sec, false, "ghost"), "-1 ");
	EXPECT_EQ(attempt(t + 4 * k_sec, false, ""), "-1 ");
	// Look-alikes of the polling requests count as every request does.
	EXPECT_EQ(attempt(t + 6 * k_sec, false, "admin", "192.0.2.7", "/system?x=control?getcurpos=1"),
		  "-1 Login_Fail:0/1/10");
	EXPECT_EQ(attempt(t + 8 * k_sec, false, "admin", "192.0.2.7", "/control?getcurpos=1&a=b"),
		  "0 Login_Fail:1/0/10");
	// Another user is untouched.
	EXPECT_EQ(attempt(t + 8 * k_sec, false, "viewer"), "-1 Login_Fail:0/3/10");
}

// Loopback is no trusted address (the TLS proxy names its clients in a
// PROXY header): guesses from the camera itself lock the account as any do.
TEST_F(LoginControl, LoopbackCountsLikeAnyAddress)
{
	int64_t t = 1000 * k_sec;
	const char *guesses[] = {"guess-1", "guess-2", "guess-3", "guess-4"};
	const char *expect[] = {"-1 Login_Fail:0/3/10", "-1 Login_Fail:0/2/10", "-1 Login_Fail:0/1/10",
				"0 Login_Fail:1/0/10"};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(attempt(t + i * k_sec, false, "admin", "127.0.0.1", "/system", guesses[i]), expect[i]) << i;
	// The right password, from loopback or the LAN, is refused while locked.
	EXPECT_EQ(attempt(t + 5 * k_sec, true, "admin", "127.0.0.1"), "0 Login_Fail:1/0/10");
	EXPECT_EQ(attempt(t + 6 * k_sec, true, "admin", "192.0.2.7"), "0 Login_Fail:1/0/10");
}

// Fast guesses: every different password counts, however close together;
// so does a failure whose credentials are not known.
TEST_F(LoginControl, FastDifferentGuessesCount)
{
	int64_t t = 1000 * k_sec;
	struct guess {
		int64_t at;
		const char *credential;
		const char *expect;
	} guesses[] = {
		{0, "guess-1", "-1 Login_Fail:0/3/10"},
		{1000, "guess-2", "-1 Login_Fail:0/2/10"},
		{2000, "guess-2", "-1 Login_Fail:0/2/10"}, // a repeat of the same request
		{3000, "", "-1 Login_Fail:0/1/10"},
		{4000, nullptr, "0 Login_Fail:1/0/10"},
		{5000, "guess-9", "0 Login_Fail:1/0/10"},
	};
	for (const guess &g : guesses)
		EXPECT_EQ(attempt(t + g.at, false, "admin", "192.0.2.7", "/system", g.credential), g.expect) << g.at;
	// The right password while locked is still refused.
	EXPECT_EQ(attempt(t + 6000, true), "0 Login_Fail:1/0/10");
}

// The page's two polls are no way around the count: their failures count,
// the lock refuses them, and a right password there (not a login) neither
// clears the failures nor makes a record; only the end of the block does.
TEST_F(LoginControl, PollingTargetsCountAndHonourTheLock)
{
	const char *pos = "/control?getcurpos=1", *lum = "/image?get=image.dn.luminosity";
	int64_t t = 1000 * k_sec;
	EXPECT_EQ(attempt(t, true, "viewer", "192.0.2.7", pos), "-1 ");
	EXPECT_EQ(http_user_login_ctrl_info_find("viewer", 1), nullptr);
	struct step {
		int64_t at;
		bool ok;
		const char *request;
		const char *credential;
		const char *expect;
	} steps[] = {
		{0, false, pos, "guess-1", "-1 Login_Fail:0/3/10"},
		{1000, false, lum, "guess-2", "-1 Login_Fail:0/2/10"}, // fast, but another guess
		{k_sec, true, pos, "right", "-1 Login_Fail:0/2/10"},   // not cleared
		{2 * k_sec, false, pos, "guess-3", "-1 Login_Fail:0/1/10"},
		{3 * k_sec, false, lum, "guess-4", "0 Login_Fail:1/0/10"},
		{4 * k_sec, true, pos, "right", "0 Login_Fail:1/0/10"}, // locked: refused
		{5 * k_sec, true, lum, "right", "0 Login_Fail:1/0/10"},
		{6 * k_sec, true, "/system", "right", "0 Login_Fail:1/0/10"},
		{3 * k_sec + 10 * k_min + k_sec, true, pos, "right", "-1 Login_Fail:0/3/10"}, // block over
	};
	for (const step &s : steps)
		EXPECT_EQ(attempt(t + s.at, s.ok, "admin", "192.0.2.7", s.request, s.credential), s.expect)
			<< s.at << " " << s.request;
}

TEST_F(LoginControl, FailureAfterTryWithinTimeStartsAgain)
{
	int64_t t = 1000 * k_sec;
	attempt(t, false);
	attempt(t + k_sec, false);
	attempt(t + 2 * k_sec, false);
	EXPECT_EQ(attempt(t + 2 * k_sec + 6 * k_min, false), "-1 Login_Fail:0/3/10");
}

TEST_F(LoginControl, TableOperations)
{
	http_user_login_ctrl_info r{};
	r.fail_count = 2;
	r.lock_status = 1;
	ASSERT_EQ(http_user_login_ctrl_info_add("admin", &r, 1), 0);
	http_user_login_ctrl_info *found = http_user_login_ctrl_info_find("admin", 1);
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(found->key, "admin");
	http_user_login_ctrl_info_reset("admin", 1);
	EXPECT_EQ(found->lock_status, 0);
	EXPECT_EQ(found->fail_count, 0);
	http_user_login_ctrl_info_delete("admin", 1);
	EXPECT_EQ(http_user_login_ctrl_info_find("admin", 1), nullptr);
	http_user_login_ctrl_info_destroy();
	EXPECT_EQ(http_user_login_ctrl_info_add("admin", &r, 1), -1);
	EXPECT_EQ(attempt(1000 * k_sec, false), "-1 ");
}

TEST(Accounts, LookupRefusesBadArguments)
{
	int32_t group = 0;
	char pw[8];
	EXPECT_EQ(service_get_account_info(nullptr, &group, pw, sizeof pw), -1);
	EXPECT_EQ(service_get_account_info("", &group, pw, sizeof pw), -1);
	EXPECT_EQ(service_get_account_info("admin", &group, pw, 0), -1);
	// No configuration store in this process: no account matches.
	EXPECT_EQ(service_get_account_info("admin", &group, pw, sizeof pw), -1);
	EXPECT_EQ(service_verify_admin_account("admin", "pw"), -1);
	service_test_set_account_lookup(lookup);
	EXPECT_EQ(service_verify_admin_account("admin", "pw"), 0);
	EXPECT_EQ(service_verify_admin_account("admin", "px"), -1);
	service_test_set_account_lookup(nullptr);
}

TEST(PasswordStrength, Classes)
{
	struct row {
		int bypass;
		const char *pw;
		int expect;
	} rows[] = {
		{0, "abcdefg1", 0},  // two classes
		{0, "abcdefG1", 1},  // three
		{0, "aB1!", 0},      // four classes, too short
		{1, "", 1},          // bypass
		{0, "abc DEF 12", 1},
		{0, "abcdefgh\x80\x81", 0},
	};
	for (const row &r : rows)
		EXPECT_EQ(user_check_login_strength(r.bypass, r.pw, static_cast<int32_t>(std::strlen(r.pw))), r.expect)
			<< r.pw;
	EXPECT_EQ(user_password_class_check("aB1", 3), 1);
	EXPECT_EQ(user_password_class_check("aB1", 2), 0);
}

} // namespace
