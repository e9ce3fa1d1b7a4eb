// The npm "onvif" client on the encoder options and changes, one step a run:
//   node video_encoder_peer.js PEERS HOST USER PASSWORD MODE [ARG...]
// options PROFILE: "sizes WxH,WxH,..." of the H.264 options of the profile.
// set TOKEN FPS BITRATE: reads the configuration, writes it back with the
//   frame rate and bitrate changed; prints "set ENCODING WxH FPS BITRATE"
//   from the configuration the camera answers afterwards.
// A refusal prints "refused: ..." and exits 2; anything unexpected exits 1.
const [peers, host, user, pass, mode, ...args] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);
const { Cam } = require(peers + '/node_modules/onvif');
const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 60000,
	autoconnect: false });
const list = (x) => (x === undefined ? [] : Array.isArray(x) ? x : [x]);

cam.connect((err) => {
	if (err)
		return refused(err);
	if (mode === 'options')
		return cam.getVideoEncoderConfigurationOptions({ profileToken: args[0] }, (e, options) => {
			if (e)
				return refused(e);
			// The media form nests one element a codec; the media2 form (which the
			// client takes when the camera offers it) lists one Options a codec.
			const h264 = options.H264 || options.h264 || list(options).find((o) => o.encoding === 'H264') || {};
			const sizes = list(h264.resolutionsAvailable).map((r) => `${r.width}x${r.height}`);
			done(`sizes ${sizes.join(',')}`, 0);
		});
	if (mode === 'set')
		return cam.getVideoEncoderConfiguration(args[0], (e, config) => {
			if (e)
				return refused(e);
			config.rateControl.frameRateLimit = Number(args[1]);
			config.rateControl.bitrateLimit = Number(args[2]);
			cam.setVideoEncoderConfiguration(config, (e2, after) => {
				if (e2)
					return refused(e2);
				// Over media2 the client answers with every encoder configuration.
				const now = Array.isArray(after) ? after.find((x) => x.$ && x.$.token === args[0]) : after;
				if (!now)
					return done(`no configuration ${args[0]} after the change`, 1);
				const r = now.resolution, c = now.rateControl;
				done(`set ${now.encoding} ${r.width}x${r.height} ${c.frameRateLimit} ${c.bitrateLimit}`, 0);
			});
		});
	done(`unknown mode ${mode}`, 1);
});
