// The npm ONVIF clients on the media service, one step a run:
//   node onvif_media_peer.js PEERS HOST USER PASSWORD MODE [ARG]
// node-onvif: init(), then one line a profile: "TOKEN RTSP-URI WIDTHxHEIGHT".
// connect: the "onvif" client connects; prints "profiles T1,T2,..",
//   "sources S1,..", "warnings N" and the URIs of profile ARG for RTSP,
//   RTP-Multicast over UDP and HTTP, one line each.
// create: createProfile ARG (name only) and binds encoder vec1 to it.
// delete: deleteProfile ARG.
// A refusal prints "refused: ..." and exits 2; anything unexpected exits 1.
const [peers, host, user, pass, mode, arg] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);

if (mode === 'node-onvif') {
	const { OnvifDevice } = require(peers + '/node_modules/node-onvif');
	const device = new OnvifDevice({ xaddr: `http://${host}/onvif/device_service`, user, pass });
	device.init()
		.then(() => {
			const lines = device.getProfileList().map((p) => {
				const r = p.video.encoder ? p.video.encoder.resolution : { width: 0, height: 0 };
				return `${p.token} ${p.stream.rtsp} ${r.width}x${r.height}`;
			});
			done(lines.join('\n'), 0);
		})
		.catch(refused);
} else {
	const { Cam } = require(peers + '/node_modules/onvif');
	let warnings = 0;
	const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 30000,
		autoconnect: false });
	cam.on('warning', () => { warnings++; });
	cam.connect((err) => {
		if (err)
			return refused(err);
		if (mode === 'connect') {
			const out = [`profiles ${cam.profiles.map((p) => p.$.token).join(',')}`,
				`sources ${cam.videoSources.map((s) => s.$.token).join(',')}`, `warnings ${warnings}`];
			const asks = [{ protocol: 'RTSP', stream: 'RTP-Unicast' }, { protocol: 'UDP', stream: 'RTP-Multicast' },
				{ protocol: 'HTTP', stream: 'RTP-Unicast' }];
			const next = () => {
				const ask = asks.shift();
				if (!ask)
					return done(out.join('\n'), 0);
				cam.getStreamUri({ ...ask, profileToken: arg }, (e, uri) => {
					if (e)
						return refused(e);
					out.push(uri.uri);
					next();
				});
			};
			return next();
		}
		if (mode === 'create')
			return cam.createProfile({ name: arg }, (e, profile) => {
				if (e)
					return refused(e);
				cam.addVideoEncoderConfiguration({ profileToken: profile.$.token, configurationToken: 'vec1' },
					(e2) => (e2 ? refused(e2) : done(`created ${profile.$.token}`, 0)));
			});
		if (mode === 'delete')
			return cam.deleteProfile(arg, (e) => (e ? refused(e) : done(`deleted ${arg}`, 0)));
		done(`unknown mode ${mode}`, 1);
	});
}
setTimeout(() => done('no answer in time', 1), 120000);
