// The npm "onvif" client on the second media service, one step a run:
//   node media2_peer.js PEERS HOST USER PASSWORD MODE [ARG...]
// profiles: connect(); prints "media2 true|false", then per profile
//   "TOKEN VSC ENCODING WIDTHxHEIGHT URI" (the media2 stream address).
// osd POSITION TEXT: createOSD; prints "created TOKEN".
// set-osd TOKEN POSITION TEXT: setOSD; prints "set".
// osds: getOSDs; prints "osds N" and "TOKEN TEXT" per OSD.
// delete-osd TOKEN: deleteOSD; prints "deleted".
// A refusal prints "refused: ..." and exits 2; anything unexpected exits 1.
const [peers, host, user, pass, mode, ...args] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);
const { Cam } = require(peers + '/node_modules/onvif');

const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 30000,
	autoconnect: false });
cam.on('warning', (w) => console.error('warning: ' + w));
const steps = {
	profiles: () => {
		const out = [`media2 ${cam.media2Support}`];
		const list = cam.profiles.slice();
		const next = () => {
			const p = list.shift();
			if (!p)
				return done(out.join('\n'), 0);
			const vec = p.videoEncoderConfiguration || {};
			const r = vec.resolution || {};
			const vsc = p.videoSourceConfiguration ? p.videoSourceConfiguration.$.token : '-';
			cam.getStreamUri({ protocol: 'RTSP', profileToken: p.$.token }, (e, uri) => {
				if (e)
					return refused(e);
				out.push(`${p.$.token} ${vsc} ${vec.encoding} ${r.width}x${r.height} ${uri.uri}`);
				next();
			});
		};
		next();
	},
	osd: () => cam.createOSD({ position: args[0], plaintext: args[1] },
		(e, r) => (e ? refused(e) : done(`created ${r.createOSDResponse.OSDToken}`, 0))),
	'set-osd': () => cam.setOSD({ OSDToken: args[0], position: args[1], plaintext: args[2] },
		(e) => (e ? refused(e) : done('set', 0))),
	osds: () => cam.getOSDs((e, r) => {
		if (e)
			return refused(e);
		const list = (r.getOSDsResponse.OSDs || []).filter((o) => o);
		done([`osds ${list.length}`].concat(list.map((o) => `${o.$.token} ${o.textString.plainText}`)).join('\n'), 0);
	}),
	'delete-osd': () => cam.deleteOSD(args[0], (e) => (e ? refused(e) : done('deleted', 0))),
};
cam.connect((err) => {
	if (err)
		return refused(err);
	if (!steps[mode])
		return done(`unknown mode ${mode}`, 1);
	steps[mode]();
});
setTimeout(() => done('no answer in time', 1), 120000);
