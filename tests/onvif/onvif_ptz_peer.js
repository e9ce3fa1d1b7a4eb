// The npm "onvif" client on the PTZ service, one step a run:
//   node onvif_ptz_peer.js PEERS HOST USER PASSWORD MODE [ARGS..]
// nodes: the node tokens, comma-separated.
// absolute X Y: absoluteMove of pan/tilt only. relative X Y: relativeMove.
// continuous X [MS]: continuousMove pan at X (with a timeout of MS ms).
// stop: stop pan/tilt and zoom. status: "x Y zoom Z".
// setpreset NAME: prints the token. gotopreset TOKEN. presets: the listing's
//   non-empty "name=token" pairs, one a line. sethome, gotohome.
// A refusal prints "refused: ..." and exits 2; anything unexpected exits 1.
const [peers, host, user, pass, mode, ...args] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);
const { Cam } = require(peers + '/node_modules/onvif');

const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 30000,
	autoconnect: false });
const ok = (text) => (err) => (err ? refused(err) : done(text, 0));
const steps = {
	nodes: () => cam.getNodes((e, nodes) => (e ? refused(e) : done(Object.keys(nodes).join(','), 0))),
	absolute: () => cam.absoluteMove({ x: +args[0], y: +args[1], onlySendPanTilt: true }, ok('moved')),
	relative: () => cam.relativeMove({ x: +args[0], y: +args[1] }, ok('moved')),
	continuous: () => cam.continuousMove({ x: +args[0], y: 0, onlySendPanTilt: true,
		...(args[1] ? { timeout: +args[1] } : {}) }, ok('moving')),
	stop: () => cam.stop({ panTilt: true, zoom: true }, ok('stopped')),
	status: () => cam.getStatus({}, (e, s) => (e ? refused(e) :
		done(`x ${s.position.x} y ${s.position.y} zoom ${s.position.zoom}`, 0))),
	setpreset: () => cam.setPreset({ presetName: args[0] }, (e, data) => {
		if (e)
			return refused(e);
		const found = JSON.stringify(data).match(/"presetToken":\["([^"]*)"\]/);
		done(`token ${found ? found[1] : JSON.stringify(data)}`, 0);
	}),
	gotopreset: () => cam.gotoPreset({ preset: args[0] }, ok('going')),
	presets: () => cam.getPresets({}, (e, presets) => (e ? refused(e) :
		done(Object.entries(presets).filter(([n, t]) => n && t && typeof n === 'string')
			.map(([n, t]) => `${n}=${t}`).join('\n'), 0))),
	sethome: () => cam.setHomePosition({}, ok('home set')),
	gotohome: () => cam.gotoHomePosition({}, ok('going home')),
};
if (!steps[mode])
	done(`unknown mode ${mode}`, 1);
cam.connect((err) => (err ? refused(err) : steps[mode]()));
