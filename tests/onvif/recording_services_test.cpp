// The recording, replay and search services without a board: the model
// and its jobs, the recorder's state reports as trigger 29 and index rows,
// the replay address, search sessions and the event search over a small
// recording index on tmpfs, with the camera's zone away from UTC so that
// every time text must be UTC.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/events/event_manager.h"
#include "component/video_setting.h"
#include "component/recording_db/recording_db.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_replay.h"
#include "onvif/onvif_search.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "tests/lib/test_shell.h"
#include "tests/onvif/map_store.h"
#include "tests/lib/running_test_clock.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// The services read their settings through these three calls. All of them work on the in-memory
// map, so no settings of the device are touched.
const onvif_store_ops k_store = {map_store::get, map_store::set, map_store::commit};
// Another name for the map behind k_store. A value a test writes here is what the services read
// next, with no commit needed.
std::map<std::string, std::string> &g_settings = map_store::values;

// The text stops with the Body still open, so the action's text can follow directly. An action
// that uses another prefix needs its declaration added here.
const char k_envelope[] = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
			  "xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\" "
			  "xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\" "
			  "xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\" "
			  "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>";

using soap_fixture::answer;

// The level defaults to administrator, so a call that leaves it out does not exercise the access
// check. The fault table below passes lower levels on purpose.
answer run(const std::string &action, int32_t level = ONVIF_LEVEL_ADMIN)
{
	return soap_fixture::run_action(k_envelope, action, level);
}

// Reply texts are fragments whose prefixes are declared elsewhere, so they would not parse alone.
// The namespace names given here are arbitrary: this checks that the text is well formed, not that
// the namespaces are right.
bool parses(const std::string &text)
{
	return soap_fixture::parses_with(" xmlns:trc=\"a\" xmlns:tse=\"b\" xmlns:trp=\"c\" xmlns:tt=\"d\" xmlns:wsnt=\"e\"",
					 text);
}

/* The texts of every element named tag, in order. */
std::vector<std::string> all(const std::string &text, const std::string &tag)
{
	// A plain text search, not a parse: an opening tag that carries attributes is not matched, and
	// the content comes back raw, with its entities and inner elements.
	std::vector<std::string> out;
	const std::string open = "<" + tag + ">", close = "</" + tag + ">";
	// The search resumes one character past the last match, so an element inside another of a
	// different name is found as well.
	for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
		size_t end = text.find(close, at);
		// With "<a>x</a>" and tag "a", at is 0, the opening tag is 3 long and end is 4, so
		// substr(3, 1) gives "x". If the closing tag is missing, the rest of the text is returned.
		out.push_back(text.substr(at + open.size(), end - at - open.size()));
	}
	return out;
}

// A missing element and an empty one both give an empty string. Where that difference matters,
// check the result code or use all().
std::string first(const std::string &text, const std::string &tag)
{
	auto v = all(text, tag);
	return v.empty() ? "" : v[0];
}

/* The local second of a name's stamp as the recorder names files. */
int64_t local_second(int y, int mo, int d, int h, int mi, int s)
{
	// struct tm counts years from 1900 and months from 0. mktime reads the fields in the zone that
	// SetUp has put in TZ, so call this only from tests of the fixture. For 2024-01-02 03:04:05 it
	// gives 1704135845.
	struct tm t {};
	t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
	t.tm_isdst = 0;
	return mktime(&t);
}

// Gives each test a fresh map of settings, an empty index directory and newly initialised
// services. All of this is process-wide state, so tests of this fixture cannot run at the same
// time within one process.
class RecordingServices : public ::testing::Test {
protected:
	// The order counts: zone, settings and store come first, then the index directory and the
	// triggers, and the services are initialised last, on top of them.
	void SetUp() override
	{
		/* Hong Kong: eight hours east, so a local text is never a UTC one. */
		setenv("TZ", "CST-8", 1);
		// Makes the C library take up the new TZ value. In POSIX notation the sign is reversed, so
		// "CST-8" lies east of UTC.
		tzset();
		// The whole map is replaced, so nothing set by an earlier test remains. The address and
		// the two ports reappear in the replay addresses, and the last setting switches on the
		// continuous recording that event searches depend on.
		g_settings = {{"ip.mode", "static"}, {"ip.address", "192.0.2.10"}, {"http.port", "8080"},
			      {"rtsp.port", "554"},  {"sd.continuous", "1"}};
		onvif_test_set_store(&k_store);
		// A writable array and not a pointer to a literal, because mkdtemp writes the generated
		// name over the six X characters.
		char tmpl[] = "/dev/shm/onvif_rec_test.XXXXXX";
		// A failed ASSERT ends SetUp and gtest then skips the test body, so no test runs without a
		// directory of its own.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		card = tmpl;
		recdb_set_mount_point(card.c_str());
		ASSERT_EQ(emtrigger_init(nullptr), 0);
		// The trigger types that the services report on. Tests read 23 (job state), 25 (recording
		// configuration) and 29 (recording state) back through trigger_text.
		for (int32_t type : {23, 25, 26, 28, 29})
			emtrigger_register(type, 0, 0);
		onvif_recording_data_init();
		onvif_search_reset();
		onvif_replay_reset();
	}
	void TearDown() override
	{
		// Triggers and index are let go before the directory is deleted, and the store is taken
		// away last.
		emtrigger_close();
		recdb_set_mount_point(nullptr);
		test_shell("rm -rf '" + card + "'");
		onvif_test_set_store(nullptr);
	}

	static std::string trigger_text(int32_t type)
	{
		trigger_status_info info{};
		if (emtrigger_get_status_info(type, 0, &info, 1, 0, nullptr) != 0)
			return "<none>";
		return info.text;
	}

	/* Every event row, oldest first. */
	static std::vector<recdb_event_row> rows()
	{
		// Index writes finish in the background, so without this wait the query could miss rows
		// that were reported just before.
		recdb_wait_writes();
		std::vector<recdb_event_row> out;
		// Empty texts and zeros set no filter, so rows of every topic, track and source are
		// returned.
		recdb_query *q = recdb_query_event_by_sql_without_lock(nullptr, "", "", 0, 0, 0, 0, 0, 0);
		if (!q)
			return out;
		recdb_event_row row{};
		// The query already stands on its first row when it is opened. That row is read before the
		// first recdb_query_next, otherwise it would be skipped.
		if (recdb_get_event_row(q, &row) == 0) {
			out.push_back(row);
			while (recdb_query_next(q) == 0 && recdb_get_event_row(q, &row) == 0)
				out.push_back(row);
		}
		recdb_query_free(q);
		return out;
	}

	/* One closed minute file as the recorder reports and indexes it. */
	static void record_file(int64_t start, const std::string &name, int64_t closed)
	{
		// The order is that of a real recording: recording on, tracks on, file indexed, recording
		// off, tracks off. One file leaves eight event rows, a recording row and three track rows
		// at its start and the same again at its close. The time passed with the two start reports
		// does not reach the rows when the name holds a stamp; the stamp is used.
		onvif_recording_state_event(1, name.c_str(), closed - 60, RECDB_FROM_CONTINUOUS);
		onvif_track_state_event(1, name.c_str(), closed - 60, RECDB_FROM_CONTINUOUS);
		// Searches take the span of the recordings from this entry, while the state calls around
		// it only make event rows.
		recdb_recording_insert(start, ("/mnt/sd/video/" + name).c_str(), name.c_str(), 1, RECDB_FROM_CONTINUOUS,
				       "", "", nullptr, nullptr);
		onvif_recording_state_event(0, name.c_str(), closed, RECDB_FROM_CONTINUOUS);
		onvif_track_state_event(0, name.c_str(), closed, RECDB_FROM_CONTINUOUS);
		// Lets a test search straight after this call and find both the file and its rows.
		recdb_wait_writes();
	}

	// Path of this test's index directory, kept so that TearDown can delete it.
	std::string card;
};

} // namespace

// Follows the jobs through their life: created up to the limit, switched in mode, deleted, and
// swept away when the profiles are rebuilt.
TEST_F(RecordingServices, ModelTracksAndJobs)
{
	answer a = run("<trc:GetRecordings/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_EQ(all(a.text, "tt:RecordingToken"), std::vector<std::string>{"RecordingToken1"});
	EXPECT_EQ(all(a.text, "tt:TrackToken"), (std::vector<std::string>{"video_track", "audio_track", "meta_track"}));
	EXPECT_EQ(first(run("<trc:GetRecordingJobs/>").text, "trc:GetRecordingJobsResponse"), "");

	/* Three slots; a fourth job is refused, and nothing is made for it. */
	const char *create = "<trc:CreateRecordingJob><trc:JobConfiguration><tt:RecordingToken>RecordingToken1"
			     "</tt:RecordingToken><tt:Mode>Idle</tt:Mode><tt:Priority>1</tt:Priority><tt:Source>"
			     "<tt:SourceToken Type=\"http://www.onvif.org/ver10/schema/Profile\"><tt:Token>profile0"
			     "</tt:Token></tt:SourceToken></tt:Source></trc:JobConfiguration></trc:CreateRecordingJob>";
	// Tokens are numbered by slot, starting from 1. The reply must also repeat the source token
	// that the request gave.
	for (const char *expected : {"rc_job1", "rc_job2", "rc_job3"}) {
		a = run(create);
		ASSERT_EQ(a.result, SOAP_OK);
		EXPECT_EQ(first(a.text, "trc:JobToken"), expected);
		EXPECT_NE(a.text.find("schema/Profile\"><tt:Token>profile0</tt:Token>"), std::string::npos) << a.text;
	}
	a = run(create);
	EXPECT_EQ(a.result, ONVIF_FAULT_MaxRecordingJobs);
	EXPECT_EQ(first(a.text, "trc:JobToken"), "");
	// The trigger still shows the third job, so the refused request reported nothing.
	EXPECT_EQ(trigger_text(23), "rc_job3 Idle");
	EXPECT_EQ(all(run("<trc:GetRecordingJobs/>").text, "tt:JobToken").size(), 3u);

	/* Only the two modes; the job's state follows, written with a prefix. */
	struct mode_case {
		// One SetRecordingJobMode request and the result it must give.
		const char *job, *mode;
		int32_t result;
	};
	// Modes are compared exactly, so "active" is refused just like an unknown word or an empty
	// text. The last case has a valid mode, so its fault can only come from the unknown job.
	const mode_case modes[] = {{"rc_job2", "Active", SOAP_OK}, {"rc_job2", "Recording", ONVIF_FAULT_BadMode},
				   {"rc_job2", "active", ONVIF_FAULT_BadMode}, {"rc_job2", "", ONVIF_FAULT_BadMode},
				   {"rc_job9", "Idle", ONVIF_FAULT_NoRecordingJob}};
	for (const mode_case &c : modes)
		EXPECT_EQ(run(std::string("<trc:SetRecordingJobMode><trc:JobToken>") + c.job + "</trc:JobToken><trc:Mode>" +
			      c.mode + "</trc:Mode></trc:SetRecordingJobMode>")
				  .result,
			  c.result)
			<< c.job << " " << c.mode;
	// Only the first case succeeded. The refused ones after it have changed neither the job nor
	// the trigger.
	EXPECT_EQ(trigger_text(23), "rc_job2 Active");
	a = run("<trc:GetRecordingJobState><trc:JobToken>rc_job2</trc:JobToken></trc:GetRecordingJobState>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	// The reply carries four state elements, and all of them must follow the mode of the job.
	EXPECT_EQ(all(a.text, "tt:State"), (std::vector<std::string>{"Active", "Active", "Active", "Active"}));
	// The mode of one job leaves its neighbours alone: the first job is still as it was created.
	EXPECT_EQ(first(run("<trc:GetRecordingJobState><trc:JobToken>rc_job1</trc:JobToken></trc:GetRecordingJobState>")
				.text,
			"tt:State"),
		  "Idle");
	auto job_rows = rows();
	// One row from everything so far: neither the three creations nor the refused modes are
	// written to the index, only the successful change of mode.
	ASSERT_EQ(job_rows.size(), 1u);
	EXPECT_EQ(job_rows[0].topic_id, ONVIF_TOPIC_JOB_STATE);
	// Rows about a job keep the job's token in the track column.
	EXPECT_STREQ(job_rows[0].track_token, "rc_job2");
	EXPECT_NE(std::string(job_rows[0].info).find("tns1:RecordingConfig/JobState"), std::string::npos);

	/* Deleted jobs free their slot; a rebuild of the profile model (as
	 * after a video-setting change) deletes them all. */
	EXPECT_EQ(run("<trc:DeleteRecordingJob><trc:JobToken>rc_job2</trc:JobToken></trc:DeleteRecordingJob>").result,
		  SOAP_OK);
	// Jobs 1 and 3 are still there, so the new job takes the free slot between them and with it
	// the old token.
	EXPECT_EQ(first(run(create).text, "trc:JobToken"), "rc_job2");
	// The smallest model that will do: one sensor with one stream.
	video_setting streams{};
	streams.sensor_count = 1;
	streams.sensors[0].stream_count = 1;
	streams.sensors[0].streams[0] = {1920, 1080, 25, 0, 0, 2, 1, 0, 50, 4096, 80};
	// The settings are a local variable, so the override stays in place only around the rebuild
	// and is withdrawn straight after it.
	onvif_test_set_video_setting(&streams);
	onvif_media_data_init();
	onvif_test_set_video_setting(nullptr);
	EXPECT_EQ(all(run("<trc:GetRecordingJobs/>").text, "tt:JobToken").size(), 0u);
	EXPECT_EQ(run("<trc:GetRecordingJobState><trc:JobToken>rc_job1</trc:JobToken></trc:GetRecordingJobState>").result,
		  ONVIF_FAULT_NoRecordingJob);
}

// Covers the faults of the three services in one table, then the configuration changes that
// succeed and how their texts are stored and escaped.
TEST_F(RecordingServices, ConfigurationChangesAndFaults)
{
	// One request with the level of its caller and the result it must give.
	struct fault_case {
		const char *action;
		int32_t level, result;
	};
	// Recording tokens are matched without regard to case, as the first entry shows. A missing
	// token and an unknown one give the same fault. The recording and replay services answer a
	// wrong recording with NoRecording, the search service with InvalidToken.
	const fault_case cases[] = {
		{"<trc:GetRecordingConfiguration><trc:RecordingToken>recordingtoken1</trc:RecordingToken>"
		 "</trc:GetRecordingConfiguration>",
		 1, SOAP_OK},
		{"<trc:GetRecordingConfiguration/>", 1, ONVIF_FAULT_NoRecording},
		{"<trc:GetRecordingConfiguration><trc:RecordingToken>nope</trc:RecordingToken>"
		 "</trc:GetRecordingConfiguration>",
		 1, ONVIF_FAULT_NoRecording},
		{"<trc:GetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>"
		 "meta_track</trc:TrackToken></trc:GetTrackConfiguration>",
		 1, SOAP_OK},
		{"<trc:GetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>"
		 "x</trc:TrackToken></trc:GetTrackConfiguration>",
		 1, ONVIF_FAULT_NoTrack},
		{"<trc:SetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>"
		 "meta_track</trc:TrackToken><trc:TrackConfiguration><tt:TrackType>Metadata</tt:TrackType>"
		 "</trc:TrackConfiguration></trc:SetTrackConfiguration>",
		 2, ONVIF_FAULT_BadConfiguration},
		{"<trc:SetTrackConfiguration><trc:RecordingToken>Other</trc:RecordingToken><trc:TrackToken>"
		 "video_track</trc:TrackToken></trc:SetTrackConfiguration>",
		 2, ONVIF_FAULT_NoRecording},
		/* A change, so an operator's at least. */
		{"<trc:SetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken><trc:TrackToken>"
		 "video_track</trc:TrackToken><trc:TrackConfiguration><tt:TrackType>Audio</tt:TrackType>"
		 "</trc:TrackConfiguration></trc:SetTrackConfiguration>",
		 1, SOAP_CHALLENGE_LEVEL},
		{"<trc:SetRecordingJobConfiguration><trc:JobToken>rc_job7</trc:JobToken></trc:SetRecordingJobConfiguration>",
		 3, ONVIF_FAULT_NoRecordingJob},
		{"<trc:GetRecordingJobConfiguration><trc:JobToken>rc_job7</trc:JobToken></trc:GetRecordingJobConfiguration>",
		 1, ONVIF_FAULT_NoRecordingJob},
		{"<trp:GetReplayUri><trp:RecordingToken>Other</trp:RecordingToken></trp:GetReplayUri>", 1,
		 ONVIF_FAULT_NoRecording},
		{"<tse:GetRecordingInformation><tse:RecordingToken></tse:RecordingToken></tse:GetRecordingInformation>", 1,
		 ONVIF_FAULT_InvalidToken},
		{"<tse:GetMediaAttributes><tse:RecordingTokens>Other</tse:RecordingTokens></tse:GetMediaAttributes>", 1,
		 ONVIF_FAULT_InvalidToken},
		{"<tse:GetMediaAttributes><tse:RecordingTokens>RecordingToken1</tse:RecordingTokens></tse:GetMediaAttributes>",
		 1, SOAP_OK},
		{"<tse:FindRecordings><tse:Scope><tt:IncludedSources><tt:Token>Other</tt:Token></tt:IncludedSources>"
		 "</tse:Scope></tse:FindRecordings>",
		 1, ONVIF_FAULT_InvalidToken},
		{"<tse:GetRecordingSearchResults><tse:SearchToken>search1_0</tse:SearchToken>"
		 "</tse:GetRecordingSearchResults>",
		 1, ONVIF_FAULT_InvalidToken},
	};
	for (const fault_case &c : cases)
		EXPECT_EQ(run(c.action, c.level).result, c.result) << c.action;
	// The table tried to turn this track into audio at too low a level. The type must still be
	// Video, so the refusal came before any change.
	EXPECT_EQ(first(run("<trc:GetTrackConfiguration><trc:RecordingToken>RecordingToken1</trc:RecordingToken>"
			    "<trc:TrackToken>video_track</trc:TrackToken></trc:GetTrackConfiguration>")
				.text,
			"tt:TrackType"),
		  "Video");

	/* Request texts come back escaped; an unknown token changes recording 0. */
	answer a = run("<trc:SetRecordingConfiguration><trc:RecordingToken>unknown</trc:RecordingToken>"
		       "<trc:RecordingConfiguration><tt:Source><tt:Name>&lt;cam&amp;1&gt;</tt:Name></tt:Source>"
		       "<tt:Content>a\"b</tt:Content></trc:RecordingConfiguration></trc:SetRecordingConfiguration>");
	ASSERT_EQ(a.result, SOAP_OK);
	// The report names the recording that was changed, not the token from the request.
	EXPECT_EQ(trigger_text(25), "RecordingToken1 Recording");
	a = run("<trc:GetRecordings/>");
	EXPECT_TRUE(parses(a.text)) << a.text;
	// The request is decoded when read and escaped again when written. first() returns raw text,
	// so the entities themselves are compared. A quote that arrived unescaped goes out as an
	// entity too.
	EXPECT_EQ(first(a.text, "tt:Name"), "&lt;cam&amp;1&gt;");
	EXPECT_EQ(first(a.text, "tt:Content"), "a&quot;b");
	auto config_rows = rows();
	// The many reads and refused changes above wrote no row; the one accepted change did.
	ASSERT_EQ(config_rows.size(), 1u);
	EXPECT_EQ(config_rows[0].topic_id, ONVIF_TOPIC_RECORDING_CONFIG);
	EXPECT_NE(std::string(config_rows[0].info).find("<tt:Name>&lt;cam&amp;1&gt;</tt:Name>"), std::string::npos);

	char item[4096];
	ASSERT_GT(onvif_recording_configuration_item(item, sizeof item, "RecordingToken1"), 0);
	EXPECT_NE(std::string(item).find("<tt:Content>a&quot;b</tt:Content>\r\n"), std::string::npos);
	// A marker to show that the call for an unknown recording returns 0 and leaves the buffer as
	// it was.
	strcpy(item, "kept");
	EXPECT_EQ(onvif_recording_configuration_item(item, sizeof item, "nope"), 0);
	EXPECT_STREQ(item, "kept");
	// A buffer of 40 holds 39 characters and the terminator. A cut item still returns a positive
	// length, so the return value alone does not say that the item is complete.
	ASSERT_GT(onvif_track_configuration_item(item, 40, "RecordingToken1", "video_track"), 0);
	EXPECT_EQ(strlen(item), 39u) << "cut to the buffer";

	EXPECT_EQ(first(run("<trp:GetReplayConfiguration/>").text, "tt:SessionTimeout"), "PT60S");
	// The timeout is kept as text and escaped on the way out, which the "<" in it shows.
	EXPECT_EQ(run("<trp:SetReplayConfiguration><trp:Configuration><tt:SessionTimeout>P&lt;5S</tt:SessionTimeout>"
		      "</trp:Configuration></trp:SetReplayConfiguration>",
		      2)
			  .result,
		  SOAP_OK);
	EXPECT_EQ(first(run("<trp:GetReplayConfiguration/>").text, "tt:SessionTimeout"), "P&lt;5S");
}

// Checks what the recorder's calls leave behind, in trigger 29 and in the event rows, and then the
// address built from the indexed file.
TEST_F(RecordingServices, RecorderReportsAndReplayAddress)
{
	/* Without a recording there is nothing to replay. */
	EXPECT_EQ(run("<trp:GetReplayUri><trp:RecordingToken>RecordingToken1</trp:RecordingToken></trp:GetReplayUri>")
			  .result,
		  ONVIF_FAULT_NoRecording);

	const int64_t start = local_second(2024, 1, 2, 3, 4, 5);
	// The time 999 is deliberately wrong. The name holds a stamp, and the rows expected below
	// carry the time of that stamp.
	onvif_recording_state_event(1, "20240102030405.mp4", 999, RECDB_FROM_CONTINUOUS);
	EXPECT_EQ(trigger_text(29), "RecordingToken1 true");
	onvif_track_state_event(1, "20240102030405.mp4", 999, RECDB_FROM_CONTINUOUS);
	// The replay address comes from the file index, so the state reports alone would not give
	// GetReplayUri anything to return.
	recdb_recording_insert(start, "/mnt/sd/video/20240102/03/20240102030405.mp4", "20240102030405.mp4", 1,
			       RECDB_FROM_CONTINUOUS, "", "", nullptr, nullptr);
	// A close takes the time it is given, here one minute after the stamp in the name, since the
	// stamp only tells when the file began.
	onvif_recording_state_event(0, "20240102030405.mp4", start + 60, RECDB_FROM_CONTINUOUS);
	EXPECT_EQ(trigger_text(29), "RecordingToken1 false");
	onvif_track_state_event(0, "20240102030405.mp4", start + 60, RECDB_FROM_CONTINUOUS);
	/* A name without a stamp starts at the time given. */
	onvif_recording_state_event(1, "short.mp4", 777, RECDB_FROM_EVENT);

	// The columns of one expected row. State 1 means on and 2 off, topic 8 is the recording and 16
	// a track, and source 1 is an event recording and 2 a continuous one.
	struct row_case {
		int64_t time;
		const char *track;
		int32_t state, topic, from;
		const char *data;
	};
	// Rows come back by time, so the event recording that was reported last, with time 777, stands
	// first. Rows of the same second keep the order in which they were written: the recording,
	// then video, audio and metadata. That makes 1 + 4 + 4 = 9 rows.
	const row_case expected[] = {
		{777, "", 1, 8, 1, "IsRecording\" Value=\"true\""},
		{start, "", 1, 8, 2, "IsRecording\" Value=\"true\""},
		{start, "video_track", 1, 16, 2, "IsDataPresent\" Value=\"true\""},
		{start, "audio_track", 1, 16, 2, "IsDataPresent\" Value=\"true\""},
		{start, "meta_track", 1, 16, 2, "IsDataPresent\" Value=\"true\""},
		{start + 60, "", 2, 8, 2, "IsRecording\" Value=\"false\""},
		{start + 60, "video_track", 2, 16, 2, "IsDataPresent\" Value=\"false\""},
		{start + 60, "audio_track", 2, 16, 2, "IsDataPresent\" Value=\"false\""},
		{start + 60, "meta_track", 2, 16, 2, "IsDataPresent\" Value=\"false\""},
	};
	auto got = rows();
	// Fatal, because the loop below indexes both lists with one counter.
	ASSERT_EQ(got.size(), std::size(expected));
	for (size_t k = 0; k < got.size(); k++) {
		EXPECT_EQ(got[k].time, expected[k].time) << k;
		EXPECT_STREQ(got[k].record_token, "RecordingToken1") << k;
		EXPECT_STREQ(got[k].track_token, expected[k].track) << k;
		EXPECT_EQ(got[k].state, expected[k].state) << k;
		EXPECT_EQ(got[k].topic_id, expected[k].topic) << k;
		EXPECT_EQ(got[k].from, expected[k].from) << k;
		EXPECT_NE(std::string(got[k].info).find(expected[k].data), std::string::npos) << k << got[k].info;
	}

	// Stream setup children of a request and the address they must lead to.
	struct uri_case {
		const char *setup, *uri;
	};
	// Only HTTP changes the scheme and the port. No transport, RTSP and UDP all give the RTSP
	// address. The last part is the local stamp from the file's name, not a UTC time.
	const uri_case uris[] = {
		{"", "rtsp://192.0.2.10:554/playback/20240102030405"},
		{"<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>",
		 "rtsp://192.0.2.10:554/playback/20240102030405"},
		{"<tt:Transport><tt:Protocol>UDP</tt:Protocol></tt:Transport>",
		 "rtsp://192.0.2.10:554/playback/20240102030405"},
		{"<tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>HTTP</tt:Protocol></tt:Transport>",
		 "http://192.0.2.10:8080/playback/20240102030405"},
	};
	for (const uri_case &c : uris) {
		answer a = run(std::string("<trp:GetReplayUri><trp:StreamSetup>") + c.setup +
			       "</trp:StreamSetup><trp:RecordingToken>RecordingToken1</trp:RecordingToken></trp:GetReplayUri>");
		ASSERT_EQ(a.result, SOAP_OK) << c.setup;
		EXPECT_EQ(first(a.text, "trp:Uri"), c.uri) << c.setup;
	}
}

// Uses two adjoining files to check both directions: times in replies are written in UTC, and
// times in requests are read as UTC.
TEST_F(RecordingServices, SearchTimesAreUtc)
{
	/* 2024-01-02 03:04:05 local (+8) is 2024-01-01T19:04:05Z. */
	const int64_t start = local_second(2024, 1, 2, 3, 4, 5);
	// The first file closes at start + 55, which is 03:05:00 local. The second opens in that same
	// second and closes at start + 115.
	record_file(start, "20240102030405.mp4", start + 55);
	record_file(start + 55, "20240102030500.mp4", start + 115);

	answer a = run("<tse:GetRecordingSummary/>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(first(a.text, "tt:DataFrom"), "2024-01-01T19:04:05Z");
	// The range ends at the start of the last indexed file, 19:05:00Z, and not at its close one
	// minute later.
	EXPECT_EQ(first(a.text, "tt:DataUntil"), "2024-01-01T19:05:00Z");
	/* Two minute files of the one recording GetRecordings lists. */
	EXPECT_EQ(first(a.text, "tt:NumberRecordings"), "1");
	a = run("<tse:GetRecordingInformation><tse:RecordingToken>RecordingToken1</tse:RecordingToken>"
		"</tse:GetRecordingInformation>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_EQ(first(a.text, "tt:EarliestRecording"), "2024-01-01T19:04:05Z");
	// One end time for each of the three tracks, all equal to the end of the recording.
	EXPECT_EQ(all(a.text, "tt:DataTo"), std::vector<std::string>(3, "2024-01-01T19:05:00Z"));

	/* The first file's span, asked in UTC: its start and its close, and
	 * the second file's start in the same second as that close. */
	a = run("<tse:FindEvents><tse:StartPoint>2024-01-01T19:04:05Z</tse:StartPoint><tse:EndPoint>"
		"2024-01-01T19:05:00Z</tse:EndPoint><tse:Scope></tse:Scope><tse:IncludeStartState>false"
		"</tse:IncludeStartState><tse:KeepAliveTime>PT30S</tse:KeepAliveTime></tse:FindEvents>");
	ASSERT_EQ(a.result, SOAP_OK);
	const std::string token = first(a.text, "tse:SearchToken");
	onvif_search_session s;
	ASSERT_TRUE(onvif_search_session_get(token, &s));
	// The UTC text must lead back to the second that mktime made from the local time. A parser
	// that used the camera's zone would be eight hours off.
	EXPECT_EQ(s.start_time, start);
	EXPECT_EQ(s.keep_alive, 30);
	a = run("<tse:GetEventSearchResults><tse:SearchToken>" + token +
		"</tse:SearchToken><tse:MaxResults>16</tse:MaxResults></tse:GetEventSearchResults>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_EQ(first(a.text, "tt:SearchState"), "Completed");
	// Track rows are left out here, so the list shows only how the recording itself went on and
	// off.
	std::vector<std::string> states;
	for (const std::string &r : all(a.text, "tt:Result"))
		if (r.find("Recording/State") != std::string::npos)
			states.push_back(r.find("IsRecording\" Value=\"true\"") != std::string::npos ? "true" : "false");
	EXPECT_EQ(states, (std::vector<std::string>{"true", "false", "true"})) << a.text;
	auto times = all(a.text, "tt:Time");
	// Both ends of the range are included: four rows for the first start, four for its close and
	// four for the second start. Rows of the second file's close lie outside.
	ASSERT_EQ(times.size(), 12u);
	EXPECT_EQ(times.front(), "2024-01-01T19:04:05Z");
	EXPECT_EQ(times.back(), "2024-01-01T19:05:00Z");
	ASSERT_TRUE(onvif_search_session_get(token, &s));
	// The session remembers how many results it has handed out, and the next page begins there.
	EXPECT_EQ(s.result_offset, 12);

	/* Without an end the search runs forwards from its start: the state
	 * at the start, then the 16 rows that follow, in pages of 16. */
	a = run("<tse:FindEvents><tse:StartPoint>2024-01-01T19:04:05</tse:StartPoint>"
		"<tse:IncludeStartState>true</tse:IncludeStartState></tse:FindEvents>");
	// This start point has no zone mark and is still taken as UTC.
	const std::string with_start = first(a.text, "tse:SearchToken");
	const std::string next_page = "<tse:GetEventSearchResults><tse:SearchToken>" + with_start +
				      "</tse:SearchToken></tse:GetEventSearchResults>";
	a = run(next_page);
	EXPECT_TRUE(parses(a.text)) << a.text;
	EXPECT_EQ(first(a.text, "tt:SearchState"), "Searching");
	// There are 4 start states and 16 rows, 20 results in all. The first page holds the 4 states
	// and 12 rows, the second the remaining 4 rows.
	std::vector<std::string> start_flags(4, "true");
	start_flags.resize(16, "false");
	EXPECT_EQ(all(a.text, "tt:StartStateEvent"), start_flags) << a.text;
	a = run(next_page);
	EXPECT_EQ(first(a.text, "tt:SearchState"), "Completed");
	EXPECT_EQ(all(a.text, "tt:StartStateEvent"), std::vector<std::string>(4, "false")) << a.text;

	/* Without continuous recording: nothing is searched. */
	g_settings["sd.continuous"] = "0";
	// The setting is read at the time of the request, without a new initialisation. The search
	// still gets a session, but its first page is already complete and has no results.
	a = run("<tse:FindEvents><tse:StartPoint>2024-01-01T19:04:05Z</tse:StartPoint></tse:FindEvents>");
	a = run("<tse:GetEventSearchResults><tse:SearchToken>" + first(a.text, "tse:SearchToken") +
		"</tse:SearchToken></tse:GetEventSearchResults>");
	EXPECT_EQ(a.text, "<tse:GetEventSearchResultsResponse><tse:ResultList><tt:SearchState>Completed"
			  "</tt:SearchState></tse:ResultList></tse:GetEventSearchResultsResponse>");
}

// An event search longer than a page is read page by page: together the
// pages give every result once, in order (backwards when the end point
// comes first), within MaxMatches, and only the last page says
// "Completed" (also when the results fill their last page exactly).
TEST_F(RecordingServices, EventSearchPages)
{
	const int64_t base = local_second(2024, 1, 2, 3, 4, 5);
	// Five files one minute apart, each closed five seconds before the next begins, so no two
	// files share a second.
	for (int k = 0; k < 5; k++) {
		const int64_t t = base + 60 * k;
		char name[32];
		// Names carry local time, as the recorder writes them. The start rows take their time from
		// this stamp, so a UTC name would shift them by eight hours.
		strftime(name, sizeof name, "%Y%m%d%H%M%S.mp4", localtime(reinterpret_cast<const time_t *>(&t)));
		record_file(t, name, t + 55);
	}
	/* A row of an event recording is not searched. */
	onvif_recording_state_event(1, "short.mp4", base + 100, RECDB_FROM_EVENT);
	onvif_recording_state_event(0, "short.mp4", base + 101, RECDB_FROM_EVENT);
	/* What each row says: its time, its track and its state. */
	std::vector<std::string> indexed;
	// Each row is reduced to one line of text, so whole searches can be compared as lists and a
	// difference is readable. The two rows of the event recording are dropped here.
	for (const recdb_event_row &r : rows())
		if (r.from == RECDB_FROM_CONTINUOUS)
			indexed.push_back(onvif_recording_time_text(r.time) + " " + r.track_token + " " +
					  (r.state == 1 ? "true" : "false"));
	// Five files with eight rows each. Fatal, because the cases below cut ranges out of this list
	// by position.
	ASSERT_EQ(indexed.size(), 40u);
	// Brings a result from a reply into the same form as the indexed lines. Rows of the recording
	// have no track, which leaves two spaces in a row on both sides.
	auto said = [](const std::string &result) {
		const bool on = result.find("Value=\"true\"") != std::string::npos;
		return first(result, "tt:Time") + " " + first(result, "tt:TrackToken") + " " + (on ? "true" : "false");
	};
	// The last file starts at base + 240 and closes at base + 295, so the two texts span the index
	// exactly.
	const std::string from = onvif_recording_time_text(base), until = onvif_recording_time_text(base + 295);
	// Stands in for each start state when the lists are compared. Such results are recognised by
	// their flag alone; their own time and track are not compared.
	const std::string start_states = "start " + from;

	// One search: its range, its page size, and the part of the indexed rows that its pages must
	// add up to.
	struct page_case {
		const char *what;
		std::string start, end;
		const char *extra;     /* more FindEvents children */
		int32_t max_results;   /* 0: none asked */
		size_t first, count;   /* the indexed rows expected, from first */
		bool backward;
		bool with_start_states;
		size_t pages;
	};
	// Page counts are the results divided by the page size, rounded up: 40 by 3 gives 14, and 40
	// by 8 gives exactly 5. The search without an end skips the 16 rows of the first two files, so
	// 24 rows in fives need 5 pages. Four start states make 44 results, or 8 pages of 6. A request
	// of 1000 is cut to the service's own limit, which still holds all 40.
	const page_case cases[] = {
		{"pages of 3", from, until, "", 3, 0, 40, false, false, 14},
		{"pages that end exactly", from, until, "", 8, 0, 40, false, false, 5},
		{"backwards", until, from, "", 7, 0, 40, true, false, 6},
		{"no end point", onvif_recording_time_text(base + 120), "", "", 5, 16, 24, false, false, 5},
		{"MaxMatches", from, until, "<tse:MaxMatches>10</tse:MaxMatches>", 4, 0, 10, false, false, 3},
		{"start states first", from, until, "<tse:IncludeStartState>true</tse:IncludeStartState>", 6, 0, 40,
		 false, true, 8},
		{"default MaxResults", from, until, "", 0, 0, 40, false, false, 3},
		{"MaxResults past the page size", from, until, "", 1000, 0, 40, false, false, 1},
	};
	for (const page_case &c : cases) {
		answer a = run("<tse:FindEvents><tse:StartPoint>" + c.start + "</tse:StartPoint>" +
			       (c.end.empty() ? "" : "<tse:EndPoint>" + c.end + "</tse:EndPoint>") + c.extra +
			       "<tse:KeepAliveTime>PT60S</tse:KeepAliveTime></tse:FindEvents>");
		ASSERT_EQ(a.result, SOAP_OK) << c.what;
		// The same request is sent for each page. It names no position, since that is kept in the
		// session.
		const std::string get = "<tse:GetEventSearchResults><tse:SearchToken>" + first(a.text, "tse:SearchToken") +
					"</tse:SearchToken>" +
					(c.max_results ? "<tse:MaxResults>" + std::to_string(c.max_results) +
								 "</tse:MaxResults>"
						       : "") +
					"</tse:GetEventSearchResults>";
		std::vector<std::string> got;
		size_t pages = 0;
		// The limit of 100 ends the loop if a search never says it is complete.
		for (std::string state = "Searching"; state == "Searching" && pages < 100; pages++) {
			a = run(get);
			ASSERT_EQ(a.result, SOAP_OK) << c.what;
			ASSERT_TRUE(parses(a.text)) << c.what << a.text;
			state = first(a.text, "tt:SearchState");
			const auto results = all(a.text, "tt:Result");
			const size_t page = c.max_results ? std::min(c.max_results, ONVIF_SEARCH_EVENT_PAGE) : 16;
			// A page that promises more must be full; only the last may be shorter.
			if (state == "Searching")
				EXPECT_EQ(results.size(), page) << c.what << " page " << pages;
			else
				EXPECT_LE(results.size(), page) << c.what << " page " << pages;
			// Catches a search that fills its last page exactly and then needs one more, empty
			// page to say that it is complete.
			EXPECT_FALSE(results.empty()) << c.what << " page " << pages << ": an empty page";
			for (const std::string &r : results)
				got.push_back(first(r, "tt:StartStateEvent") == "true" ? start_states : said(r));
		}
		EXPECT_EQ(pages, c.pages) << c.what;
		// Round brackets make this a count and a value: four copies of the start text, or none.
		std::vector<std::string> expected(c.with_start_states ? 4 : 0, start_states);
		std::vector<std::string> span(indexed.begin() + static_cast<long>(c.first),
					      indexed.begin() + static_cast<long>(c.first + c.count));
		// Going backwards also turns round the rows that share a second, so the metadata track
		// comes before the recording itself.
		if (c.backward)
			std::reverse(span.begin(), span.end());
		expected.insert(expected.end(), span.begin(), span.end());
		EXPECT_EQ(got, expected) << c.what;
		/* Past the end: still "Completed", nothing more. */
		a = run(get);
		EXPECT_EQ(first(a.text, "tt:SearchState"), "Completed") << c.what;
		EXPECT_TRUE(all(a.text, "tt:Result").empty()) << c.what;
	}
}

// While the recorder writes a file, the recording is "Recording" and its
// range runs to now from the open file's start; the summary counts the one
// recording, never its minute files; the audio is described as recorded.
TEST_F(RecordingServices, OpenFileStatusRangeAndAttributes)
{
	// Taken once, before anything is recorded. A range that runs to the present must therefore end
	// at this second or later, however slowly the test runs.
	const int64_t now = static_cast<int64_t>(time(nullptr));
	const std::string info = "<tse:GetRecordingInformation><tse:RecordingToken>RecordingToken1"
				 "</tse:RecordingToken></tse:GetRecordingInformation>";
	auto status = [&] { return first(run(info).text, "tt:RecordingStatus"); };
	// An unreadable or missing time becomes -1, so it fails the comparisons below instead of
	// passing by chance.
	auto utc_second = [](const std::string &text) {
		time_t t = 0;
		return soap_parse_created(text.c_str(), &t) == 0 ? static_cast<int64_t>(t) : int64_t{-1};
	};
	// One step in the growth of a recording and the status and count it must show.
	struct step_case {
		const char *what;
		int32_t files;      /* closed minute files in the index before the step */
		bool open;          /* a file is being written */
		const char *status; /* RecordingStatus */
		const char *number; /* NumberRecordings */
	};
	// The steps build on each other. The number of files is a total, so the third step adds three
	// and the fourth adds none.
	const step_case steps[] = {
		{"nothing recorded", 0, false, "Stopped", "0"},
		{"the first file open", 0, true, "Recording", "1"},
		{"three files closed, the fourth open", 3, true, "Recording", "1"},
		{"recording stopped", 3, false, "Stopped", "1"},
	};
	// Ten minutes back leaves room for three closed files and an open one, all starting in the
	// past.
	const int64_t first_start = now - 600;
	int32_t indexed = 0;
	for (const step_case &c : steps) {
		for (; indexed < c.files; indexed++) {
			const int64_t t = first_start + 60 * indexed;
			char name[32];
			strftime(name, sizeof name, "%Y%m%d%H%M%S.mp4", localtime(reinterpret_cast<const time_t *>(&t)));
			record_file(t, name, t + 60);
		}
		// The open file begins where the last closed one ended. With nothing indexed yet that is
		// first_start itself, so the range must begin there even though no file is in the index.
		const int64_t open_start = first_start + 60 * indexed;
		// The empty name has no stamp, so the time given becomes the start of the open file.
		// Nothing is inserted into the index for it.
		if (c.open)
			onvif_recording_state_event(1, "", open_start, RECDB_FROM_CONTINUOUS);
		else
			onvif_recording_state_event(0, "", open_start, RECDB_FROM_CONTINUOUS);
		EXPECT_EQ(status(), c.status) << c.what;
		answer a = run("<tse:GetRecordingSummary/>");
		ASSERT_EQ(a.result, SOAP_OK) << c.what;
		EXPECT_EQ(first(a.text, "tt:NumberRecordings"), c.number) << c.what;
		// Only an open file stretches the range to the present, so the checks against now apply to
		// these steps alone.
		if (c.open) {
			EXPECT_EQ(utc_second(first(a.text, "tt:DataFrom")), first_start) << c.what << a.text;
			EXPECT_GE(utc_second(first(a.text, "tt:DataUntil")), now) << c.what << a.text;
			a = run(info);
			EXPECT_EQ(utc_second(first(a.text, "tt:EarliestRecording")), first_start) << c.what;
			EXPECT_GE(utc_second(first(a.text, "tt:LatestRecording")), now) << c.what;
			for (const std::string &to : all(a.text, "tt:DataTo"))
				EXPECT_GE(utc_second(to), now) << c.what;
		}
	}

	struct audio_case {
		const char *rate, *samplerate;
	};
	// The setting is in hertz and the reply in kilohertz, so 8000 becomes "8". It is read for each
	// request, so no new initialisation is needed between the two rates.
	for (const audio_case &c : {audio_case{"8000", "8"}, audio_case{"16000", "16"}}) {
		g_settings["audio0.samplerate"] = c.rate;
		answer a = run("<tse:GetMediaAttributes><tse:RecordingTokens>RecordingToken1</tse:RecordingTokens>"
			       "</tse:GetMediaAttributes>");
		ASSERT_EQ(a.result, SOAP_OK);
		EXPECT_TRUE(parses(a.text)) << a.text;
		const std::string audio = first(a.text, "tt:AudioAttributes");
		EXPECT_EQ(first(audio, "tt:Encoding"), "AAC") << a.text;
		EXPECT_EQ(first(audio, "tt:Samplerate"), c.samplerate) << a.text;
	}
}

// Fills the session table from several threads, then checks that a slot comes back both when a
// search is ended and when its keep-alive runs out.
TEST_F(RecordingServices, SearchSessionsAreBounded)
{
	std::string first_token;
	std::set<std::string> tokens;
	std::vector<std::thread> threads;
	std::mutex lock;
	// One thread for each slot, so the searches compete for the table while it fills. The lock
	// covers only the shared set of tokens, not the requests themselves.
	for (int k = 0; k < ONVIF_SEARCH_SESSIONS; k++)
		threads.emplace_back([&] {
			answer a = run("<tse:FindRecordings><tse:KeepAliveTime>PT1M</tse:KeepAliveTime></tse:FindRecordings>");
			std::lock_guard guard(lock);
			EXPECT_EQ(a.result, SOAP_OK);
			tokens.insert(first(a.text, "tse:SearchToken"));
		});
	// After the joins the set can be read without the lock.
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(tokens.size(), static_cast<size_t>(ONVIF_SEARCH_SESSIONS)) << "two Finds took one slot";
	// Each slot is held by a session with a keep-alive of one minute, so nothing has run out yet.
	// Both kinds of search draw on the same slots and are refused alike.
	EXPECT_EQ(run("<tse:FindRecordings/>").result, ONVIF_FAULT_ResourceProblem);
	EXPECT_EQ(run("<tse:FindEvents/>").result, ONVIF_FAULT_ResourceProblem);
	onvif_search_session s;
	ASSERT_TRUE(onvif_search_session_get(*tokens.begin(), &s));
	EXPECT_EQ(s.keep_alive, 60);

	answer a = run("<tse:GetRecordingSearchResults><tse:SearchToken>" + *tokens.begin() +
		       "</tse:SearchToken></tse:GetRecordingSearchResults>");
	ASSERT_EQ(a.result, SOAP_OK);
	EXPECT_EQ(first(a.text, "tt:RecordingToken"), "RecordingToken1");
	EXPECT_EQ(first(a.text, "tt:RecordingStatus"), "Stopped");
	const std::string end = "<tse:EndSearch><tse:SearchToken>" + *tokens.begin() + "</tse:SearchToken></tse:EndSearch>";
	a = run(end);
	ASSERT_EQ(a.result, SOAP_OK);
	time_t endpoint = 0;
	EXPECT_EQ(soap_parse_created(first(a.text, "tse:Endpoint").c_str(), &endpoint), 0) << a.text;
	// The first EndSearch removed the session, so a second one with the same token finds nothing.
	EXPECT_EQ(run(end).result, ONVIF_FAULT_InvalidToken);
	// Takes the single slot that EndSearch freed, and the table is full again.
	EXPECT_EQ(run("<tse:FindRecordings><tse:KeepAliveTime>PT1S</tse:KeepAliveTime></tse:FindRecordings>").result,
		  SOAP_OK);

	/* A session of one second frees its slot for a later Find. */
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// Starts as a failure so that the loop runs at least once.
	int32_t result = ONVIF_FAULT_ResourceProblem;
	// The other sessions last a minute and the wait at most 30 seconds, so a slot that opens up
	// here can only be that of the one-second session.
	while (result != SOAP_OK && std::chrono::steady_clock::now() < deadline) {
		result = run("<tse:FindRecordings/>").result;
		if (result != SOAP_OK)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	EXPECT_EQ(result, SOAP_OK);
}

// A session cannot be held for long: its keep-alive is bounded, and it ends
// at its lifetime however often it is used. Tokens are random: no token
// tells another.
TEST_F(RecordingServices, SearchSessionsEndAndTheirTokensAreRandom)
{
	// Time is moved by hand from here on, so hours of session life pass without waiting.
	held_test_clock clock;
	std::set<std::string> tokens;
	for (int k = 0; k < 3; k++) {
		answer a = run("<tse:FindRecordings><tse:KeepAliveTime>P366D</tse:KeepAliveTime></tse:FindRecordings>");
		ASSERT_EQ(a.result, SOAP_OK);
		const std::string token = first(a.text, "tse:SearchToken");
		// Six leading characters, then a fixed number of lower-case hexadecimal digits.
		ASSERT_EQ(token.size(), 6u + ONVIF_SEARCH_TOKEN_DIGITS) << token;
		EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 6), std::string::npos) << token;
		tokens.insert(token);
	}
	EXPECT_EQ(tokens.size(), 3u);
	// The first token in text order, which need not be the first one issued.
	const std::string token = *tokens.begin();
	onvif_search_session s;
	ASSERT_TRUE(onvif_search_session_get(token, &s));
	// The request asked for 366 days and got the upper limit; a keep-alive that is too long is
	// cut, not refused.
	EXPECT_EQ(s.keep_alive, ONVIF_SEARCH_KEEP_ALIVE_MAX);
	const std::string use = "<tse:GetRecordingSearchResults><tse:SearchToken>" + token +
				"</tse:SearchToken></tse:GetRecordingSearchResults>";
	/* Used just within its keep-alive each time: alive until its lifetime. */
	int64_t lived = 0;
	// Each step stays one second inside the keep-alive, and the loop stops before a step would
	// reach the lifetime. With a limit of 60 and a lifetime of 150, say, it would stop after 118
	// seconds.
	while (lived + ONVIF_SEARCH_KEEP_ALIVE_MAX - 1 < ONVIF_SEARCH_LIFETIME) {
		plat_test_clock_advance_us((ONVIF_SEARCH_KEEP_ALIVE_MAX - 1) * 1000000LL);
		lived += ONVIF_SEARCH_KEEP_ALIVE_MAX - 1;
		ASSERT_EQ(run(use).result, SOAP_OK) << lived;
	}
	// The rest is shorter than the keep-alive, since the loop would otherwise have taken another
	// step. What ends the session here can only be its lifetime.
	plat_test_clock_advance_us((ONVIF_SEARCH_LIFETIME - lived) * 1000000LL);
	EXPECT_EQ(run(use).result, ONVIF_FAULT_InvalidToken);
	/* The other two were not used: their keep-alive ended them long ago. */
	for (const std::string &t : tokens)
		EXPECT_FALSE(onvif_search_session_get(t, &s)) << t;
	// Clears the table while the clock is still the test's own, so no session dated by it is left
	// over.
	onvif_search_reset();
}

// Needs no fixture: the parsers work on the text alone and take neither the zone nor the settings
// into account.
TEST(RecordingSearchTexts, TimesAndDurations)
{
	struct time_case {
		const char *text;
		int32_t result;
		int64_t seconds;
	};
	// An offset is taken off to reach UTC: 03:04:05+08:00 is 19:04:05 the day before, and -00:30
	// adds 1800 seconds, giving 1704137645. A fraction is dropped and a missing zone means UTC. A
	// date alone, text after the zone and month 13 are refused.
	const time_case times[] = {
		{"2024-01-01T19:04:05Z", 0, 1704135845},
		{"2024-01-01T19:04:05", 0, 1704135845},
		{"2024-01-01T19:04:05.250Z", 0, 1704135845},
		{"2024-01-02T03:04:05+08:00", 0, 1704135845},
		{"2024-01-01T19:04:05-00:30", 0, 1704137645},
		{"2024-01-01", -1, 0},
		{"yesterday", -1, 0},
		{"", -1, 0},
		{"2024-01-01T19:04:05Zjunk", -1, 0},
		{"2024-13-01T19:04:05Z", -1, 0},
	};
	for (const time_case &c : times) {
		int64_t s = 0;
		EXPECT_EQ(onvif_search_parse_time(c.text, &s), c.result) << c.text;
		if (c.result == 0) {
			EXPECT_EQ(s, c.seconds) << c.text;
		}
	}
	struct duration_case {
		const char *text;
		int32_t result;
		int64_t seconds;
	};
	// PT1H2M3S is 3600 + 120 + 3 = 3723, and P1DT1S is 86400 + 1. Units must come in descending
	// order, and hours need the T before them. A bare P or PT, a number without a unit and a sign
	// are refused. A fraction of a second is dropped, and a huge value is held at the maximum
	// instead of overflowing.
	const duration_case durations[] = {
		{"PT30S", 0, 30},     {"PT1M", 0, 60},   {"PT1H2M3S", 0, 3723}, {"P1DT1S", 0, 86401},
		{"PT1.5S", 0, 1},     {"PT", -1, 0},     {"P", -1, 0},          {"PT5", -1, 0},
		{"PT1S1M", -1, 0},    {"30", -1, 0},     {"PT-5S", -1, 0},      {"P1H", -1, 0},
		{"PT99999999999S", 0, ONVIF_DURATION_MAX},
	};
	for (const duration_case &c : durations) {
		// No case expects -7, so a parser that reports success without writing a value is caught.
		int64_t s = -7;
		EXPECT_EQ(onvif_search_parse_duration(c.text, &s), c.result) << c.text;
		if (c.result == 0) {
			EXPECT_EQ(s, c.seconds) << c.text;
		}
	}
}
