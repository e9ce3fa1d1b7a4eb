// The npm "onvif" client on the imaging service, one step a run:
//   node imaging_peer.js PEERS HOST USER PASSWORD BRIGHTNESS
// Sets the brightness of the active source, then prints "brightness N"
// from GetImagingSettings. A refusal prints "refused: ..." and exits 2.
const [peers, host, user, pass, brightness] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);
const { Cam } = require(peers + '/node_modules/onvif');
const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 60000,
	autoconnect: false });
cam.connect((err) => {
	if (err)
		return refused(err);
	cam.setImagingSettings({ brightness: Number(brightness) }, (e) => {
		if (e)
			return refused(e);
		cam.getImagingSettings((e2, settings) => (e2 ? refused(e2) : done(`brightness ${settings.brightness}`, 0)));
	});
});
