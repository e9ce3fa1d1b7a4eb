// The npm "onvif" client on the recording, search and replay services:
//   node recording_peer.js PEERS HOST USER PASSWORD
// Connects, then prints one line each:
//   "recording TOKEN TRACK1,TRACK2,.." for every recording item,
//   "jobs N" (recording jobs),
//   "summary FROM UNTIL COUNT" (the recording summary),
//   "replay URI" (GetReplayUri over RTSP for the first recording),
//   "replay-http URI" (the same with Protocol HTTP).
// A refusal prints "refused: ..." and exits 2; anything unexpected exits 1.
const [peers, host, user, pass] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);
// The client turns date texts into Date objects: back to the wire's form.
const when = (v) => (v instanceof Date ? v.toISOString().replace('.000Z', 'Z') : v);
const list = (v) => (v === undefined || v === null ? [] : Array.isArray(v) ? v : [v]);

const { Cam } = require(peers + '/node_modules/onvif');
const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 30000,
	autoconnect: false });
const out = [];
cam.connect((err) => {
	if (err)
		return refused(err);
	cam.getRecordings((e, items) => {
		if (e)
			return refused(e);
		const tokens = [];
		for (const item of list(items)) {
			const tracks = list(item.tracks && item.tracks.track).map((t) => t.trackToken);
			out.push(`recording ${item.recordingToken} ${tracks.join(',')}`);
			tokens.push(item.recordingToken);
		}
		cam.getRecordingJobs((e2, jobs) => {
			if (e2)
				return refused(e2);
			out.push(`jobs ${list(jobs).length}`);
			cam.getRecordingSummary((e3, summary) => {
				if (e3)
					return refused(e3);
				out.push(`summary ${when(summary.dataFrom)} ${when(summary.dataUntil)} ${summary.numberRecordings}`);
				cam.getReplayUri({ protocol: 'RTSP', recordingToken: tokens[0] }, (e4, uri) => {
					if (e4)
						return refused(e4);
					out.push(`replay ${uri}`);
					cam.getReplayUri({ protocol: 'HTTP', recordingToken: tokens[0] }, (e5, uri2) => {
						if (e5)
							return refused(e5);
						out.push(`replay-http ${uri2}`);
						done(out.join('\n'), 0);
					});
				});
			});
		});
	});
});
