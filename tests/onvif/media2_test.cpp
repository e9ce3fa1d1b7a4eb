// The second media service, the OSD, audio and metadata configurations
// without a board: what each action answers, stores and refuses, and that
// a refused request changes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/media/tcp_server.h"
#include "component/video_setting.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_actions.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "tests/onvif/map_store.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// The members are given in the order get, set, commit. With this table attached, what the service
// stores lands in map_store::values, where a test can seed it beforehand and inspect it
// afterwards.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};

std::string setting(const std::string &key)
{
	auto it = map_store::values.find(key);
	return it == map_store::values.end() ? "<none>" : it->second;
}

// Only the head of the envelope: Body and Envelope are opened here and not closed. Requests may
// use the prefixes declared here; any other, such as wsnt in the metadata test, must be declared
// inside the request itself.
const char k_envelope[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
			  "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
			  "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
			  "xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\" "
			  "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>";

using soap_fixture::answer;

// The level defaults to operator so that a test about content is not stopped by access rights;
// ChangesNeedAnOperator passes the lower level explicitly.
answer run(const std::string &action, int32_t level = ONVIF_LEVEL_OPERATOR)
{
	return soap_fixture::run_action(k_envelope, action, level);
}

// An answer is a fragment that uses prefixes declared outside it, so the declarations are supplied
// here. Any namespace name will do, since the question is only whether the text parses. A new
// prefix in the answers has to be added to this list.
bool parses(const std::string &text)
{
	return soap_fixture::parses_with(" xmlns:tr2=\"a\" xmlns:trt=\"b\" xmlns:tt=\"c\" xmlns:tmd=\"d\" xmlns:wsnt=\"e\"",
					 text);
}

// Name and entries are pasted in unescaped, so a caller passes text that is already valid XML.
// Several entry() results can be joined into one entries string.
std::string create_profile(const std::string &name, const std::string &entries = "")
{
	return "<tr2:CreateProfile><tr2:Name>" + name + "</tr2:Name>" + entries + "</tr2:CreateProfile>";
}

// Create, Add and Remove share this element. Neither value is checked here, which lets tests send
// an unknown type or token on purpose.
std::string entry(const std::string &type, const std::string &token)
{
	return "<tr2:Configuration><tr2:Type>" + type + "</tr2:Type><tr2:Token>" + token +
	       "</tr2:Token></tr2:Configuration>";
}

// The text is inserted as it stands, so "&lt;" or "&#10;" reaches the service as a reference for
// its parser to decode. The defaults describe a request that is accepted, and a test overrides
// just the argument it is about. CreateOSD is sent with an empty token, SetOSD with the token of
// an existing OSD.
std::string osd(const std::string &action, const std::string &token, const std::string &text,
		const std::string &position = "LowerRight", const std::string &vsc = "vsc0",
		const std::string &type = "Text")
{
	return "<tr2:" + action + "><tr2:OSD token=\"" + token + "\"><tt:VideoSourceConfigurationToken>" + vsc +
	       "</tt:VideoSourceConfigurationToken><tt:Type>" + type + "</tt:Type><tt:Position><tt:Type>" + position +
	       "</tt:Type></tt:Position><tt:TextString IsPersistentText=\"false\"><tt:Type>Plain</tt:Type>"
	       "<tt:PlainText>" +
	       text + "</tt:PlainText></tt:TextString></tr2:OSD></tr2:" + action + ">";
}

// Each test starts with four fixed profiles in slots 0 to 3, so the first profile it creates is
// expected in slot 4 as "profile4". The service works on a model built from the store; a test that
// edits the map directly has to call onvif_media_data_init() again before the model shows the
// edit.
class Media2 : public soap_fixture::attached {
protected:
	// The order matters: the map is filled first, the stream data next, then the store is
	// attached, and the model is built last from all of it. CreateProfileTokenIsNeverInUse also
	// calls this directly to start over.
	void SetUp() override
	{
		// Assigning the whole map drops whatever an earlier test left behind. It must come before
		// fixed_profiles, whose keys it would otherwise wipe out.
		map_store::values = {{"ip.mode", "static"},
				     {"ip.address", "192.0.2.10"},
				     {"rtsp.port", "554"},
				     {"FEATURE_AUDIO_IN", "1"},
				     {"FEATURE_AUDIO_OUT", "1"},
				     {"FEATURE_SYS_PTZ", "0"},
				     {"osd.enable", "0"},
				     {"osd.font", "0"},
				     {"osd.font.startx", "0"},
				     {"osd.font.starty", "9400"},
				     {"device.name", "IPCAM"},
				     {"rtsp.multicast.audio.ip", "239.0.0.5"},
				     {"rtsp.multicast.audio0", "5004"},
				     {"rtsp.multicast.meta.ip", "239.0.0.6"},
				     {"rtsp.multicast.meta.port", "5006"}};
		soap_fixture::fixed_profiles(map_store::values, {"vsc.id", "mc.id", "asc.id", "aec.id"});
		soap_fixture::four_streams(streams, 0);
		attach(&k_store);
		onvif_media_data_init();
	}
};

} // namespace

/* ---------------- profiles ---------------- */

TEST_F(Media2, CreateProfileBindsTheNamedEncoder)
{
	// Only the first of the three entries can bind. The other two are passed over and the profile
	// is still created, whereas AddConfiguration refuses a whole request over one unknown token.
	answer a = run(create_profile("bar", entry("VideoEncoder", "vec1") + entry("All", "vsc0") +
						     entry("VideoSource", "nothing")));
	ASSERT_EQ(a.result, SOAP_OK) << a.text;
	EXPECT_NE(a.text.find("<tr2:Token>profile4</tr2:Token>"), std::string::npos) << a.text;
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "1");
	EXPECT_EQ(setting("onvif.p4.name"), "bar");
	EXPECT_EQ(setting("onvif.p4.vsc.id"), "<none>"); /* "All" and an unknown token bind nothing */
	auto m = onvif_profile_current();
	// Ids are stored as the number in the token, so "vec1" becomes "1". The model holds the
	// encoder twice, in the profile slot and in encoding_id, and both must follow a change.
	EXPECT_EQ(m->profile[4].vec_id, "1");
	EXPECT_EQ(m->encoding_id[4], "1");
	EXPECT_EQ(m->profile[4].fixed, "false");

	// Asking by token and type checks that the new binding leads to the encoder's own data, its
	// codec and width, and not just to its token.
	answer list = run("<tr2:GetProfiles><tr2:Token>profile4</tr2:Token><tr2:Type>All</tr2:Type></tr2:GetProfiles>");
	ASSERT_EQ(list.result, SOAP_OK);
	EXPECT_TRUE(parses(list.text)) << list.text;
	EXPECT_NE(list.text.find("<tr2:VideoEncoder token=\"vec1\""), std::string::npos) << list.text;
	EXPECT_NE(list.text.find("<tt:Encoding>H265</tt:Encoding>"), std::string::npos) << list.text;
	EXPECT_NE(list.text.find("<tt:Width>1280</tt:Width>"), std::string::npos) << list.text;
}

TEST_F(Media2, CreateProfileRefusals)
{
	// Eleven entries are one more than the ten accepted at the end of this test. Each is valid by
	// itself, so the number of entries is the only reason to refuse.
	const std::string many = [] {
		std::string s;
		for (int i = 0; i < 11; i++)
			s += entry("VideoSource", "vsc0");
		return s;
	}();
	struct row {
		const char *what;
		std::string request;
		int32_t fault;
	} rows[] = {
		{"name of a profile's token", create_profile("profile2"), ONVIF_FAULT_ConfigurationConflict},
		{"empty name", create_profile(""), ONVIF_FAULT_NullProfile},
		{"64-character name", create_profile(std::string(64, 'n')), ONVIF_FAULT_ConfigModify},
		{"eleven entries", create_profile("eleven", many), ONVIF_FAULT_ConfigModify},
		{"1 KiB token", create_profile("big", entry("VideoSource", std::string(1024, 't'))),
		 ONVIF_FAULT_ConfigModify},
	};
	// The token key of slot 4 must still be absent after each row, which shows that a refused
	// request has not started to fill the slot.
	for (const row &r : rows) {
		EXPECT_EQ(run(r.request).result, r.fault) << r.what;
		EXPECT_EQ(setting("onvif.p4.token"), "<none>") << r.what;
	}
	/* Ten entries and a 63-character name pass. */
	std::string ten;
	for (int i = 0; i < 10; i++)
		ten += entry("VideoSource", "vsc0");
	// Both limits are met exactly: 63 characters and ten entries. The ten name the same source,
	// and repeating it is no error; the profile ends up with the single id "0".
	EXPECT_EQ(run(create_profile(std::string(63, 'n'), ten)).result, SOAP_OK);
	EXPECT_EQ(setting("onvif.p4.vsc.id"), "0");
}

// Slot 1 is made to look free by erasing its token and name, but its stream is marked as TV
// output. New profiles must therefore go to 4, 5, 6 and 7, and the next one is refused although
// slot 1 is still empty.
TEST_F(Media2, CreateProfileSkipsTheTvOutSlotAndFillsUp)
{
	streams.sensors[0].streams[1].tvout = 1;
	map_store::values.erase("onvif.p1.token");
	map_store::values.erase("onvif.p1.name");
	// The model was built in SetUp with profile1 in place; without this rebuild the erased keys
	// and the tvout mark would not be taken into account.
	onvif_media_data_init();
	for (int k : {4, 5, 6, 7}) {
		answer a = run(create_profile("c" + std::to_string(k)));
		ASSERT_EQ(a.result, SOAP_OK);
		EXPECT_NE(a.text.find("profile" + std::to_string(k)), std::string::npos) << a.text;
	}
	EXPECT_EQ(run(create_profile("one more")).result, ONVIF_FAULT_MaxNVTProfiles);
}

// A media client may name its profile "profileN" for another slot: a
// media2 profile then gets a token no other profile has.
TEST_F(Media2, CreateProfileTokenIsNeverInUse)
{
	// The usual token for slot 5 is "profile5". In the second row the media profile in slot 4
	// already has that token, so the media2 profile gets "profile4" instead, which no other
	// profile uses. In the other rows "profile5" is free and is used.
	struct row {
		const char *media_token; /* taken by a media CreateProfile first (slot 4) */
		const char *expected;    /* the media2 profile's token (slot 5) */
	} rows[] = {
		{"mine", "profile5"},
		{"profile5", "profile4"},
		{"profile4", "profile5"},
	};
	for (const row &r : rows) {
		// Every row needs slot 4 free again, so the store and the model are put back to the four
		// fixed profiles.
		SetUp();
		answer a = run(std::string("<trt:CreateProfile><trt:Name>m</trt:Name><trt:Token>") + r.media_token +
			       "</trt:Token></trt:CreateProfile>");
		ASSERT_EQ(a.result, SOAP_OK) << a.text;
		a = run(create_profile("second"));
		ASSERT_EQ(a.result, SOAP_OK) << a.text;
		EXPECT_NE(a.text.find(std::string("<tr2:Token>") + r.expected + "</tr2:Token>"), std::string::npos)
			<< r.media_token << ": " << a.text;
		auto m = onvif_profile_current();
		// A set keeps one copy of equal tokens, so its size matches the number of used slots only
		// if all tokens differ. Empty tokens mark free slots and are not counted.
		std::set<std::string> tokens;
		int32_t used = 0;
		for (const onvif_profile_slot &p : m->profile)
			if (!p.token.empty()) {
				used++;
				tokens.insert(p.token);
			}
		EXPECT_EQ(tokens.size(), static_cast<size_t>(used)) << r.media_token;
	}
}

TEST_F(Media2, AddAndRemoveConfiguration)
{
	ASSERT_EQ(run(create_profile("bar")).result, SOAP_OK);
	auto add = [](const std::string &profile, const std::string &entries) {
		return run("<tr2:AddConfiguration><tr2:ProfileToken>" + profile + "</tr2:ProfileToken>" + entries +
			   "</tr2:AddConfiguration>");
	};
	// Both the profile and the configuration are unknown here; the answer NoProfile shows that the
	// profile is looked up first.
	EXPECT_EQ(add("nobody", entry("VideoSource", "nothing")).result, ONVIF_FAULT_NoProfile);
	/* The second entry fails: the first is not bound either. */
	EXPECT_EQ(add("profile4", entry("Metadata", "mc0") + entry("VideoSource", "nothing")).result,
		  ONVIF_FAULT_NoConfig);
	EXPECT_EQ(setting("onvif.p4.mc.id"), "<none>");
	// The store and the model are checked separately, since a binding made early could remain in
	// either one.
	EXPECT_EQ(onvif_profile_current()->profile[4].mc_id, "");

	// One request binds five kinds of configuration at once, the same Metadata entry among them
	// that was dropped with the failed request above.
	ASSERT_EQ(add("profile4", entry("VideoSource", "vsc0") + entry("VideoEncoder", "vec2") +
					  entry("AudioSource", "asc0") + entry("AudioEncoder", "aec0") +
					  entry("Metadata", "mc0"))
			  .result,
		  SOAP_OK);
	for (const char *key : {"vsc.id", "asc.id", "aec.id", "mc.id"})
		EXPECT_EQ(setting(std::string("onvif.p4.") + key), "0") << key;
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "2");
	/* A token found among the encoders that carries no number binds 0. */
	map_store::values["onvif.p2.vec.token"] = "main";
	// The new encoder token was written straight into the map, so the model must be rebuilt before
	// AddConfiguration can find "main". The binding then changes from "2" to "0", which proves
	// that the request took effect.
	onvif_media_data_init();
	ASSERT_EQ(add("profile4", entry("VideoEncoder", "main")).result, SOAP_OK);
	EXPECT_EQ(setting("onvif.p4.vec.encode.id"), "0");

	// The token "x" matches no configuration. Removal goes by type alone, so the token plays no
	// part in these requests.
	auto remove = [](const std::string &type) {
		return run("<tr2:RemoveConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>" +
			   entry(type, "x") + "</tr2:RemoveConfiguration>");
	};
	EXPECT_EQ(remove("Sideways").result, ONVIF_FAULT_NoConfig);
	EXPECT_EQ(setting("onvif.p4.vsc.id"), "0");
	ASSERT_EQ(remove("All").result, SOAP_OK);
	for (const char *key : {"vsc.id", "vec.encode.id", "asc.id", "aec.id", "mc.id", "ptz.id"})
		EXPECT_EQ(setting(std::string("onvif.p4.") + key), "") << key;
	auto m = onvif_profile_current();
	// In encoding_id the value "-1" stands for no encoder, while the id fields of the profile
	// become empty.
	EXPECT_EQ(m->encoding_id[4], "-1");
	EXPECT_EQ(m->profile[4].vsc_id, "");
}

TEST_F(Media2, ChangesNeedAnOperator)
{
	// The profile is created at operator level first, so that the requests below name a profile
	// that exists and the login level is what decides the answer.
	ASSERT_EQ(run(create_profile("bar")).result, SOAP_OK);
	const std::string requests[] = {
		"<tr2:AddConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>" + entry("Metadata", "mc0") +
			"</tr2:AddConfiguration>",
		"<tr2:RemoveConfiguration><tr2:ProfileToken>profile4</tr2:ProfileToken>" + entry("All", "") +
			"</tr2:RemoveConfiguration>",
		"<trt:SetMetadataConfiguration><trt:Configuration token=\"mc0\"><tt:Name>x</tt:Name>"
		"</trt:Configuration></trt:SetMetadataConfiguration>",
		osd("CreateOSD", "", "Cam"),
	};
	/* A user's HTTP login is asked for a better one. */
	for (const std::string &r : requests)
		EXPECT_EQ(run(r, ONVIF_LEVEL_USER).result, SOAP_CHALLENGE_LEVEL) << r;
	// The Metadata entry and the OSD text would have shown up in these two keys if the requests
	// had been carried out before the level was checked.
	EXPECT_EQ(setting("onvif.p4.mc.id"), "<none>");
	EXPECT_EQ(setting("device.name"), "IPCAM");
}

TEST_F(Media2, DeleteProfile)
{
	ASSERT_EQ(run(create_profile("bar", entry("VideoEncoder", "vec1"))).result, SOAP_OK);
	// A fixed profile and an unknown one are refused with different faults, and neither attempt
	// may disturb profile4, which is deleted next.
	EXPECT_EQ(run("<tr2:DeleteProfile><tr2:Token>profile0</tr2:Token></tr2:DeleteProfile>").result,
		  ONVIF_FAULT_DeletionOfFixedProfile);
	EXPECT_EQ(run("<tr2:DeleteProfile><tr2:Token>nobody</tr2:Token></tr2:DeleteProfile>").result,
		  ONVIF_FAULT_NoProfile);
	ASSERT_EQ(run("<tr2:DeleteProfile><tr2:Token>profile4</tr2:Token></tr2:DeleteProfile>").result, SOAP_OK);
	// Deleting writes an empty string to every key of the slot, including those this profile never
	// set, so that a later profile in slot 4 inherits nothing.
	for (const char *key : {"token", "name", "vsc.id", "vec.encode.id", "vec.quality", "vec.bps", "asc.id",
				"aec.id", "adc.id", "aoc.id", "mc.id", "ptz.id"})
		EXPECT_EQ(setting(std::string("onvif.p4.") + key), "") << key;
	answer list = run("<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>");
	EXPECT_EQ(list.text.find("profile4"), std::string::npos);
}

/* Eight full profiles whose names and configuration names are all quotes
 * (each grows sixfold when escaped): an answer far past the old 32 KiB
 * reply buffer, still whole and well-formed. */
TEST_F(Media2, LongProfileListingIsWhole)
{
	// Each quote is written as the six characters &quot;, so one name of 63 quotes takes 378 bytes
	// in the answer.
	const std::string quotes(63, '"');
	for (int k = 0; k < 8; k++) {
		const std::string p = "onvif.p" + std::to_string(k) + ".";
		map_store::values[p + "token"] = "profile" + std::to_string(k);
		map_store::values[p + "name"] = quotes;
		// Eight profiles share four encoders: slots 4 to 7 get the ids 0 to 3 again through k % 4,
		// and the token is numbered to match.
		map_store::values[p + "vec.encode.id"] = std::to_string(k % 4);
		map_store::values[p + "vec.token"] = "vec" + std::to_string(k % 4);
		map_store::values[p + "vec.name"] = quotes;
		for (const char *id : {"vsc.id", "mc.id", "asc.id", "aec.id"})
			map_store::values[p + id] = "0";
	}
	// These four configurations are shared by all eight profiles, and their tokens and names are
	// kept under the keys of slot 0 alone.
	for (const char *kind : {"vsc", "asc", "aec", "mc"}) {
		map_store::values[std::string("onvif.p0.") + kind + ".token"] = std::string(kind) + "0";
		map_store::values[std::string("onvif.p0.") + kind + ".name"] = quotes;
	}
	onvif_media_data_init();
	answer a = run("<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>");
	ASSERT_EQ(a.result, SOAP_OK);
	// The limit is 32768 bytes. This check guards the test itself: with a shorter answer the
	// checks below would pass without trying a long reply.
	EXPECT_GT(a.text.size(), 32u * 1024) << "the answer no longer passes the old buffer";
	EXPECT_TRUE(parses(a.text));
	// The trailing space limits the match to the opening tag of a profile with attributes.
	// Counting opening and closing tags separately would reveal a listing cut off inside a
	// profile.
	EXPECT_EQ(soap_fixture::count(a.text, "<tr2:Profiles "), 8);
	EXPECT_EQ(soap_fixture::count(a.text, "</tr2:Profiles>"), 8);
	// The closing tag is 26 characters long, so this compares the very end of the answer.
	EXPECT_EQ(a.text.substr(a.text.size() - 26), "</tr2:GetProfilesResponse>");

	/* On the wire: the HTTP length counts every byte, and the envelope
	 * around the answer is one document. */
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	std::string wire;
	// The reader has to run while the reply is sent. The answer is larger than 32 KiB, and if it
	// does not fit into the socket's buffer a blocking write would wait forever with nobody
	// reading.
	std::thread reader([&] {
		char buffer[4096];
		ssize_t n;
		// A read may return any part of the reply, so the pieces are appended until read gives 0,
		// which happens once the sending end is closed.
		while ((n = read(sv[1], buffer, sizeof buffer)) > 0)
			wire.append(buffer, static_cast<size_t>(n));
	});
	auto connection = std::make_unique<connection_data>();
	connection->socket = sv[0];
	EXPECT_EQ(soap_send_reply(connection.get(), SOAP_KIND_PLAIN, a.text, 200), 0);
	// Closing the sending end gives the reader its end of file and must come before join, or both
	// threads would wait forever. The string wire has no lock and is looked at only after the
	// join.
	close(sv[0]);
	reader.join();
	close(sv[1]);
	const size_t head_end = wire.find("\r\n\r\n");
	ASSERT_NE(head_end, std::string::npos);
	// The blank line that ends the header is four bytes long; everything behind it is the body.
	const std::string body = wire.substr(head_end + 4);
	// rfind with position 0 can match only at the start, so this checks that the reply begins with
	// the status line.
	EXPECT_EQ(wire.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
	// The announced length is compared with the bytes that really arrived, so a wrong count and a
	// truncated body both fail.
	EXPECT_NE(wire.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
		<< wire.substr(0, head_end);
	EXPECT_NE(body.find("<SOAP-ENV:Body>" + a.text + "</SOAP-ENV:Body>"), std::string::npos);
	soap_document envelope;
	EXPECT_TRUE(envelope.parse(body.data(), body.size()));
}

TEST_F(Media2, ProfileListings)
{
	// The name holds all five characters that XML has predefined entities for, so a single listing
	// checks the escaping of each.
	map_store::values["onvif.p1.name"] = "a<b>&\"c'";
	onvif_media_data_init();
	answer bare = run("<tr2:GetProfiles/>");
	ASSERT_EQ(bare.result, SOAP_OK);
	EXPECT_TRUE(parses(bare.text)) << bare.text;
	EXPECT_NE(bare.text.find("a&lt;b&gt;&amp;&quot;c&apos;"), std::string::npos) << bare.text;
	EXPECT_EQ(bare.text.find("<tr2:VideoSource "), std::string::npos) << "no Type, no configurations";

	// The unknown type between two known ones is skipped without a fault, and the Metadata type,
	// which was not asked for, stays out of the answer.
	answer video = run("<tr2:GetProfiles><tr2:Type>VideoSource</tr2:Type><tr2:Type>Bogus</tr2:Type>"
			   "<tr2:Type>VideoEncoder</tr2:Type></tr2:GetProfiles>");
	EXPECT_NE(video.text.find("<tr2:VideoSource token=\"vsc0\""), std::string::npos) << video.text;
	EXPECT_EQ(video.text.find("<tr2:Metadata "), std::string::npos) << video.text;

	std::string eleven = "<tr2:GetProfiles>";
	for (int i = 0; i < 11; i++)
		eleven += "<tr2:Type>All</tr2:Type>";
	EXPECT_EQ(run(eleven + "</tr2:GetProfiles>").result, ONVIF_FAULT_ConfigModify);
	EXPECT_EQ(run("<tr2:GetProfiles><tr2:Token>nobody</tr2:Token></tr2:GetProfiles>").result,
		  ONVIF_FAULT_NoProfile);

	// The total is answered even though the token is just "any"; the encoder listing below, in
	// contrast, refuses an unknown configuration token.
	answer instances = run("<tr2:GetVideoEncoderInstances><tr2:ConfigurationToken>any</tr2:ConfigurationToken>"
			       "</tr2:GetVideoEncoderInstances>");
	EXPECT_NE(instances.text.find("<tr2:Total>2</tr2:Total>"), std::string::npos) << instances.text;

	answer encoders = run("<tr2:GetVideoEncoderConfigurations/>");
	ASSERT_EQ(encoders.result, SOAP_OK);
	EXPECT_TRUE(parses(encoders.text)) << encoders.text;
	// vec0 is listed with a Profile attribute. For vec2 the attribute is left out altogether
	// rather than written empty, which is why a space stands before the closing bracket in the
	// second check.
	EXPECT_NE(encoders.text.find("token=\"vec0\" GovLength=\"50\" Profile=\"High\""), std::string::npos)
		<< encoders.text;
	EXPECT_NE(encoders.text.find("token=\"vec2\" GovLength=\"15\" >"), std::string::npos) << encoders.text;
	// Asking by profile narrows the list to the encoder which that profile is bound to, here vec1
	// for profile1.
	answer one = run("<tr2:GetVideoEncoderConfigurations><tr2:ProfileToken>profile1</tr2:ProfileToken>"
			 "</tr2:GetVideoEncoderConfigurations>");
	EXPECT_NE(one.text.find("vec1"), std::string::npos);
	EXPECT_EQ(one.text.find("vec0"), std::string::npos) << one.text;
	EXPECT_EQ(run("<tr2:GetVideoEncoderConfigurations><tr2:ConfigurationToken>none</tr2:ConfigurationToken>"
		      "</tr2:GetVideoEncoderConfigurations>")
			  .result,
		  ONVIF_FAULT_NoConfig);

	answer sources = run("<tr2:GetVideoSourceConfigurations/>");
	EXPECT_TRUE(parses(sources.text)) << sources.text;
	// The use count is the number of profiles bound to the source: the four fixed profiles all use
	// vsc0.
	EXPECT_NE(sources.text.find("<tt:UseCount>4</tt:UseCount>"), std::string::npos) << sources.text;
	// An unknown profile is answered with NoConfig here, while GetAudioSourceConfigurations of the
	// same service answers NoProfile. Clients see the difference, so keep the two apart.
	EXPECT_EQ(run("<tr2:GetVideoSourceConfigurations><tr2:ProfileToken>x</tr2:ProfileToken>"
		      "</tr2:GetVideoSourceConfigurations>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	/* The first media service keeps its own form. */
	answer media = run("<trt:GetVideoSourceConfigurations/>");
	EXPECT_NE(media.text.find("<trt:GetVideoSourceConfigurationsResponse>"), std::string::npos) << media.text;
}

/* ---------------- on-screen display ---------------- */

TEST_F(Media2, CreateOsdChecks)
{
	// Each row departs from an acceptable request in one point, so the fault can be traced to that
	// point. The length row sits just past the limit: 30 characters fail, and 29 bytes pass below.
	struct row {
		const char *what;
		std::string request;
		int32_t fault;
	} rows[] = {
		{"30 characters", osd("CreateOSD", "", std::string(30, 'a')), ONVIF_FAULT_ConfigModify},
		{"quote", osd("CreateOSD", "", "it's"), ONVIF_FAULT_ConfigModify},
		{"backslash", osd("CreateOSD", "", "a\\b"), ONVIF_FAULT_ConfigModify},
		{"backquote", osd("CreateOSD", "", "a`b"), ONVIF_FAULT_ConfigModify},
		{"control character", osd("CreateOSD", "", "a&#1;b"), ONVIF_FAULT_ConfigModify},
		{"new line", osd("CreateOSD", "", "a&#10;b"), ONVIF_FAULT_ConfigModify},
		{"lower left", osd("CreateOSD", "", "Cam", "LowerLeft"), ONVIF_FAULT_ConfigModify},
		{"other source", osd("CreateOSD", "", "Cam", "LowerRight", "vsc9"), ONVIF_FAULT_NoConfig},
		{"image type", osd("CreateOSD", "", "Cam", "LowerRight", "vsc0", "Image"), ONVIF_FAULT_ConfigModify},
	};
	// The text of the OSD is stored as device.name and osd.font switches it on, so these two keys
	// would betray a refused request that had stored something.
	for (const row &r : rows) {
		EXPECT_EQ(run(r.request).result, r.fault) << r.what;
		EXPECT_EQ(setting("device.name"), "IPCAM") << r.what;
		EXPECT_EQ(setting("osd.font"), "0") << r.what;
	}
	// The limit applies to bytes after decoding. The raw text has 39 bytes; the entities shrink by
	// 3, 3 and 4, which leaves 29. The accented letter counts as two of them.
	const std::string text29 = "Caf\xc3\xa9 &lt;b&gt;&amp;" + std::string(19, 'x');
	ASSERT_EQ(text29.size() - 10, 29u); /* each entity reads as one byte */
	answer made = run(osd("CreateOSD", "", text29));
	ASSERT_EQ(made.result, SOAP_OK) << made.text;
	EXPECT_NE(made.text.find("<tr2:OSDToken>osd1</tr2:OSDToken>"), std::string::npos) << made.text;
	// The store gets the decoded text, and the listing further down must escape it again.
	EXPECT_EQ(setting("device.name"), "Caf\xc3\xa9 <b>&" + std::string(19, 'x'));
	EXPECT_EQ(setting("osd.font"), "1");
	// The position is stored as coordinates: LowerRight becomes 5000 and 9400, while UpperRight in
	// the next test gives a starty of 0.
	EXPECT_EQ(setting("osd.font.startx"), "5000");
	EXPECT_EQ(setting("osd.font.starty"), "9400");
	answer list = run("<tr2:GetOSDs/>");
	EXPECT_TRUE(parses(list.text)) << list.text;
	EXPECT_NE(list.text.find("<tt:PlainText>Caf\xc3\xa9 &lt;b&gt;&amp;"), std::string::npos) << list.text;
	// There is room for one OSD only, so a second create is refused even though its text is fine.
	EXPECT_EQ(run(osd("CreateOSD", "", "Again")).result, ONVIF_FAULT_MaxOSDs);
}

TEST_F(Media2, SetAndDeleteOsd)
{
	ASSERT_EQ(run(osd("CreateOSD", "", "Cam", "UpperRight")).result, SOAP_OK);
	EXPECT_EQ(setting("osd.font.starty"), "0");
	// A token other than osd1 is refused with MaxOSDs while the OSD exists; once it has been
	// deleted, SetOSD on osd1 itself answers NoConfig.
	EXPECT_EQ(run(osd("SetOSD", "osd2", "Cam")).result, ONVIF_FAULT_MaxOSDs);
	/* The same text and place change nothing stored. */
	map_store::values["device.name"] = "elsewhere";
	// The map was changed behind the service's back. Had this request written the text again,
	// "elsewhere" would be overwritten; it stays because the request is compared with the model
	// and not with the store.
	ASSERT_EQ(run(osd("SetOSD", "osd1", "Cam", "UpperRight")).result, SOAP_OK);
	EXPECT_EQ(setting("device.name"), "elsewhere");
	ASSERT_EQ(run(osd("SetOSD", "osd1", "Moved", "LowerRight")).result, SOAP_OK);
	EXPECT_EQ(setting("device.name"), "Moved");
	EXPECT_EQ(setting("osd.font.starty"), "9400");
	// The refused text must leave the last accepted one, "Moved", in the store.
	EXPECT_EQ(run(osd("SetOSD", "osd1", "bad'name")).result, ONVIF_FAULT_ConfigModify);
	EXPECT_EQ(setting("device.name"), "Moved");

	EXPECT_EQ(run("<tr2:DeleteOSD><tr2:OSDToken>osd9</tr2:OSDToken></tr2:DeleteOSD>").result, ONVIF_FAULT_NoConfig);
	ASSERT_EQ(run("<tr2:DeleteOSD><tr2:OSDToken>osd1</tr2:OSDToken></tr2:DeleteOSD>").result, SOAP_OK);
	// Deleting only switches the display off in the store, and the listing then comes back as an
	// empty response rather than a fault.
	EXPECT_EQ(setting("osd.font"), "0");
	answer list = run("<tr2:GetOSDs/>");
	EXPECT_EQ(list.text, "<tr2:GetOSDsResponse></tr2:GetOSDsResponse>");
	EXPECT_EQ(run(osd("SetOSD", "osd1", "Cam")).result, ONVIF_FAULT_NoConfig);
	EXPECT_EQ(run("<tr2:GetOSDOptions><tr2:ConfigurationToken>vsc9</tr2:ConfigurationToken></tr2:GetOSDOptions>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	/* Created again after the delete, it is back after a rebuild. */
	ASSERT_EQ(run(osd("CreateOSD", "", "Back")).result, SOAP_OK);
	onvif_media_data_init();
	// After the rebuild the model comes from the store alone, so the text and the named position
	// must both be recoverable from the stored text and coordinates.
	EXPECT_EQ(onvif_profile_current()->osd[0].plain_text, "Back");
	EXPECT_EQ(onvif_profile_current()->osd[0].position, "LowerRight");
}

/* ---------------- audio ---------------- */

namespace {

// The prefix selects the service: "tr2" sends the request to the second media service and "trt" to
// the first, with the same shape otherwise.
std::string set_aec(const char *prefix, const std::string &fields)
{
	return std::string("<") + prefix + ":SetAudioEncoderConfiguration><" + prefix +
	       ":Configuration token=\"aec0\">" + fields + "</" + prefix + ":Configuration></" + prefix +
	       ":SetAudioEncoderConfiguration>";
}

// An argument left empty still produces its element, only without content. The audio request
// treats that as not given, which lets a test send a port by itself.
std::string multicast(const std::string &ip, const std::string &port, const std::string &ttl)
{
	return "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>" + ip +
	       "</tt:IPv4Address></tt:Address><tt:Port>" + port + "</tt:Port><tt:TTL>" + ttl + "</tt:TTL></tt:Multicast>";
}

} // namespace

TEST_F(Media2, SetAudioEncoderConfiguration)
{
	const std::string pcmu = "<tt:Encoding>PCMU</tt:Encoding>";
	// The two services name the codec differently: the second takes PCMU, while the first refuses
	// it and takes G711. Numbers must be whole and in range, so "16abc", "-8", port 0, port 65536
	// and a TTL of 256 are all refused.
	struct row {
		const char *what;
		std::string request;
		int32_t result;
	} rows[] = {
		{"media2 PCMU 16 8", set_aec("tr2", pcmu + "<tt:Bitrate>16</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>"),
		 SOAP_OK},
		{"bitrate 64", set_aec("tr2", pcmu + "<tt:Bitrate>64</tt:Bitrate>"), ONVIF_FAULT_ConfigModify},
		{"bitrate 16abc", set_aec("tr2", "<tt:Bitrate>16abc</tt:Bitrate>"), ONVIF_FAULT_ConfigModify},
		{"sample rate -8", set_aec("tr2", "<tt:SampleRate>-8</tt:SampleRate>"), ONVIF_FAULT_ConfigModify},
		{"media PCMU", set_aec("trt", pcmu), ONVIF_FAULT_ConfigModify},
		{"media G711", set_aec("trt", "<tt:Encoding>G711</tt:Encoding>"), SOAP_OK},
		{"unicast address", set_aec("tr2", multicast("10.0.0.1", "", "")), ONVIF_FAULT_ConfigModify},
		{"address of letters", set_aec("tr2", multicast("239.x.0.1", "", "")), ONVIF_FAULT_ConfigModify},
		{"port 0", set_aec("tr2", multicast("", "0", "")), ONVIF_FAULT_ConfigModify},
		{"port 65536", set_aec("tr2", multicast("", "65536", "")), ONVIF_FAULT_ConfigModify},
		{"ttl 256", set_aec("tr2", multicast("", "", "256")), ONVIF_FAULT_ConfigModify},
		{"unknown token", "<tr2:SetAudioEncoderConfiguration><tr2:Configuration token=\"x\"/>"
				  "</tr2:SetAudioEncoderConfiguration>",
		 ONVIF_FAULT_NoConfig},
	};
	// The accepted rows carry no multicast part, so the stored group and port must stay the same
	// after every row, accepted or not.
	for (const row &r : rows) {
		EXPECT_EQ(run(r.request).result, r.result) << r.what;
		EXPECT_EQ(setting("rtsp.multicast.audio.ip"), "239.0.0.5") << r.what;
		EXPECT_EQ(setting("rtsp.multicast.audio0"), "5004") << r.what;
	}
	/* A new port alone is stored; the name stays. */
	ASSERT_EQ(run(set_aec("tr2", multicast("", "6000", ""))).result, SOAP_OK);
	EXPECT_EQ(setting("rtsp.multicast.audio0"), "6000");
	EXPECT_EQ(onvif_profile_current()->aec[0].name, "aec0");
	ASSERT_EQ(run(set_aec("tr2", "<tt:Name>Mic &amp; more</tt:Name>" + multicast("239.9.9.9", "6002", "12")))
			  .result,
		  SOAP_OK);
	EXPECT_EQ(setting("rtsp.multicast.audio.ip"), "239.9.9.9");
	// Rebuilding before the listing proves that the name and the address were stored and did not
	// merely change in the model.
	onvif_media_data_init();
	answer list = run("<tr2:GetAudioEncoderConfigurations/>");
	EXPECT_TRUE(parses(list.text)) << list.text;
	EXPECT_NE(list.text.find("<tt:Name>Mic &amp; more</tt:Name>"), std::string::npos) << list.text;
	// The last encoding accepted in the table was G711 through the first service, yet this service
	// lists it as PCMU, its own name for the codec.
	EXPECT_NE(list.text.find("<tt:Encoding>PCMU</tt:Encoding>"), std::string::npos) << list.text;
	EXPECT_NE(list.text.find("<tt:IPv4Address>239.9.9.9</tt:IPv4Address>"), std::string::npos) << list.text;
}

TEST_F(Media2, AudioSources)
{
	// The device IO service answers with bare tokens, while the media service describes the same
	// source with its channel count.
	answer io = run("<tmd:GetAudioSources/>");
	EXPECT_EQ(io.text, "<tmd:GetAudioSourcesResponse><tmd:Token>asc0</tmd:Token></tmd:GetAudioSourcesResponse>");
	answer media = run("<trt:GetAudioSources/>");
	EXPECT_NE(media.text.find("<trt:AudioSources token=\"asc0\"><tt:Channels>1</tt:Channels>"), std::string::npos);

	/* An empty name clears the name, and a new one survives a rebuild. */
	auto set_name = [](const std::string &name) {
		return run("<trt:SetAudioSourceConfiguration><trt:Configuration token=\"asc0\"><tt:Name>" + name +
			   "</tt:Name></trt:Configuration></trt:SetAudioSourceConfiguration>");
	};
	// A Name element that is present but empty is a real change and clears the name. This differs
	// from SetAudioEncoderConfiguration, where a request without the element keeps the old name.
	ASSERT_EQ(set_name("").result, SOAP_OK);
	EXPECT_EQ(onvif_profile_current()->asc[0].name, "");
	ASSERT_EQ(set_name("Front mic").result, SOAP_OK);
	onvif_media_data_init();
	EXPECT_EQ(onvif_profile_current()->asc[0].name, "Front mic");
	// A name of 32 characters is refused here, although profile names may have up to 63.
	EXPECT_EQ(set_name(std::string(32, 'm')).result, ONVIF_FAULT_ConfigModify);

	// Both tokens are unknown, and NoProfile shows that the profile is checked before the
	// configuration.
	EXPECT_EQ(run("<trt:AddAudioSourceConfiguration><trt:ProfileToken>nobody</trt:ProfileToken>"
		      "<trt:ConfigurationToken>nothing</trt:ConfigurationToken></trt:AddAudioSourceConfiguration>")
			  .result,
		  ONVIF_FAULT_NoProfile);
	// The next two requests name the same unknown profile, but the options of the first service
	// answer NoConfig and the listing of the second answers NoProfile.
	EXPECT_EQ(run("<trt:GetAudioSourceConfigurationOptions><trt:ProfileToken>x</trt:ProfileToken>"
		      "</trt:GetAudioSourceConfigurationOptions>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	EXPECT_EQ(run("<tr2:GetAudioSourceConfigurations><tr2:ProfileToken>x</tr2:ProfileToken>"
		      "</tr2:GetAudioSourceConfigurations>")
			  .result,
		  ONVIF_FAULT_NoProfile);
	EXPECT_EQ(run("<trt:GetAudioDecoderConfiguration><trt:ConfigurationToken>x</trt:ConfigurationToken>"
		      "</trt:GetAudioDecoderConfiguration>")
			  .result,
		  ONVIF_FAULT_NoConfig);
}

namespace {

/* The features are read once a process: this runs in a process of its own
 * whose store has no audio, and exits with the number of actions that did
 * not answer AudioNotSupported (or ActionNotSupported where the service has
 * no such action). */
void run_without_audio()
{
	map_store::values = {{"FEATURE_AUDIO_IN", "0"}, {"FEATURE_AUDIO_OUT", "0"}, {"onvif.p0.token", "profile0"}};
	// No fixture runs in this process, so the store is set by hand. It must be in place before the
	// model is built, as the build reads from it.
	onvif_test_set_store(&k_store);
	onvif_media_data_init();
	int wrong = 0;
	for (const char *action :
	     {"GetAudioSources", "GetCompatibleAudioSourceConfigurations", "GetAudioSourceConfigurations",
	      "GetAudioSourceConfigurationOptions", "SetAudioSourceConfiguration", "GetAudioSourceConfiguration",
	      "AddAudioSourceConfiguration", "RemoveAudioSourceConfiguration", "GetCompatibleAudioEncoderConfigurations",
	      "GetAudioEncoderConfigurations", "GetAudioEncoderConfigurationOptions", "GetAudioEncoderConfiguration",
	      "SetAudioEncoderConfiguration", "AddAudioEncoderConfiguration", "RemoveAudioEncoderConfiguration",
	      "GetAudioDecoderConfigurationOptions", "GetAudioDecoderConfigurations", "GetAudioDecoderConfiguration",
	      "RemoveAudioDecoderConfiguration"})
		for (const auto &[prefix, ns] : {std::pair{"trt", "http://www.onvif.org/ver10/media/wsdl"},
						 std::pair{"tr2", "http://www.onvif.org/ver20/media/wsdl"},
						 std::pair{"tmd", "http://www.onvif.org/ver10/deviceIO/wsdl"}}) {
			// The requests carry no tokens at all, so the expected answer arrives only if missing
			// audio is noticed before the arguments are examined.
			int32_t r = run(std::string("<") + prefix + ":" + action + "/>").result;
			/* A service without that action says so instead. */
			int32_t wanted = soap_find_action(ns, action) ? ONVIF_FAULT_AudioNotSupported
								      : ONVIF_FAULT_ActionNotSupported;
			if (r != wanted) {
				fprintf(stderr, "%s:%s answered %d\n", prefix, action, r);
				wrong++;
			}
		}
	// The count of wrong answers becomes the exit status. With 19 actions and 3 services it is at
	// most 57, well below 256, where a status would wrap round to 0. _exit also skips the exit
	// handlers and static destructors.
	_exit(wrong);
}

} // namespace

TEST(Media2NoAudio, EveryAudioActionAnswersAudioNotSupported)
{
	// The threadsafe style starts the test program afresh for the child instead of only forking. A
	// plain fork would inherit features that earlier tests had already read with audio present.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(run_without_audio(), ::testing::ExitedWithCode(0), "");
}

/* ---------------- metadata ---------------- */

TEST_F(Media2, SetMetadataConfiguration)
{
	// The helper always addresses mc0, the configuration that the fixed profiles are bound to.
	auto set = [](const std::string &fields) {
		return run("<tr2:SetMetadataConfiguration><tr2:Configuration token=\"mc0\">" + fields +
			   "</tr2:Configuration></tr2:SetMetadataConfiguration>");
	};
	// The filter declares the wsnt prefix itself because the envelope used by run() does not.
	const std::string filter = "<tt:Events><tt:Filter><wsnt:TopicExpression xmlns:wsnt=\"n\">tns1:Device"
				   "</wsnt:TopicExpression></tt:Filter></tt:Events>";
	ASSERT_EQ(set("<tt:SessionTimeout>PT30S</tt:SessionTimeout>" + filter).result, SOAP_OK);
	auto m = onvif_profile_current();
	EXPECT_EQ(m->mc[0].multicast.session_timeout, "PT30S");
	EXPECT_EQ(m->mc[0].topic_expression, "tns1:Device");
	answer list = run("<tr2:GetMetadataConfigurations/>");
	EXPECT_TRUE(parses(list.text)) << list.text;
	EXPECT_NE(list.text.find(">tns1:Device</wsnt:TopicExpression>"), std::string::npos) << list.text;
	EXPECT_NE(list.text.find("<tt:SessionTimeout>PT30S</tt:SessionTimeout>"), std::string::npos);

	// The timeout must be written as an XML duration such as PT30S, so a bare number is refused. A
	// group must be a multicast address, and neither port nor TTL may be 0.
	struct row {
		const char *what;
		std::string fields;
	} refused[] = {
		{"timeout 30", "<tt:SessionTimeout>30</tt:SessionTimeout>"},
		{"timeout invalid", "<tt:SessionTimeout>invalid</tt:SessionTimeout>"},
		{"unicast group", multicast("192.0.2.1", "5008", "1")},
		{"port 0", multicast("239.1.1.1", "0", "1")},
		{"ttl 0", multicast("239.1.1.1", "5008", "0")},
		{"64-character name", "<tt:Name>" + std::string(64, 'n') + "</tt:Name>"},
	};
	for (const row &r : refused) {
		EXPECT_EQ(set(r.fields).result, ONVIF_FAULT_ConfigModify) << r.what;
		// None of the refused requests has a Filter, and an accepted one of that kind would clear
		// the topic. That the topic survives shows that nothing was applied before the refusal.
		EXPECT_EQ(onvif_profile_current()->mc[0].topic_expression, "tns1:Device") << r.what;
		EXPECT_EQ(setting("rtsp.multicast.meta.ip"), "239.0.0.6") << r.what;
	}
	/* Without a Filter the topic goes; a new group is the group after a
	 * rebuild. */
	ASSERT_EQ(set("<tt:Name>Meta &lt;1&gt;</tt:Name>" + multicast("239.1.2.3", "5010", "4")).result, SOAP_OK);
	EXPECT_EQ(onvif_profile_current()->mc[0].topic_expression, "");
	onvif_media_data_init();
	// The model is fetched again after the rebuild, so the checks below look at what was read back
	// from the store.
	m = onvif_profile_current();
	EXPECT_EQ(m->mc[0].multicast.ipv4, "239.1.2.3");
	EXPECT_EQ(m->mc[0].multicast.port, "5010");
	EXPECT_EQ(m->mc[0].name, "Meta <1>");
	// Both media services share the metadata configuration: the name set through the second is
	// read here through the first, escaped again.
	answer media = run("<trt:GetMetadataConfiguration><trt:ConfigurationToken>mc0</trt:ConfigurationToken>"
			   "</trt:GetMetadataConfiguration>");
	EXPECT_TRUE(parses(media.text)) << media.text;
	EXPECT_NE(media.text.find("<tt:Name>Meta &lt;1&gt;</tt:Name>"), std::string::npos) << media.text;
	EXPECT_EQ(run("<trt:SetMetadataConfiguration><trt:Configuration token=\"mc9\"/></trt:SetMetadataConfiguration>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	EXPECT_EQ(run("<trt:AddMetadataConfiguration><trt:ProfileToken>profile0</trt:ProfileToken>"
		      "<trt:ConfigurationToken>mc9</trt:ConfigurationToken></trt:AddMetadataConfiguration>")
			  .result,
		  ONVIF_FAULT_NoConfig);
	// The failed Add must leave the earlier binding of profile0 to mc0 in place, not clear it.
	EXPECT_EQ(onvif_profile_current()->profile[0].mc_id, "0");
}
