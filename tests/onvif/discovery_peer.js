// WS-Discovery with the npm ONVIF clients, from the LAN:
//   node discovery_peer.js PEERS onvif|node-onvif
// Prints one line per device found, "XADDRS | TYPES", then one line per
// 'error' the client emitted ("error: ..."); exits 1 when the probe fails.
const [peers, mode] = process.argv.slice(2);
const done = (code) => process.exit(code);
const text = (v) => (v && typeof v === 'object' && '_' in v ? v._ : String(v));

if (mode === 'node-onvif') {
	const onvif = require(peers + '/node_modules/node-onvif');
	onvif.startProbe().then((list) => {
		for (const d of list)
			console.log(`${d.xaddrs.join(' ')} | ${[].concat(d.types).join(' ')}`);
		done(0);
	}).catch((e) => { console.log('error: ' + e); done(1); });
} else {
	const { Discovery } = require(peers + '/node_modules/onvif');
	const errors = [];
	Discovery.on('error', (e) => errors.push(String(e)));
	Discovery.probe({ timeout: 5000, resolve: false }, (err, list) => {
		if (err) {
			console.log('error: ' + err);
			return done(1);
		}
		for (const d of list) {
			const m = d.probeMatches.probeMatch;
			console.log(`${text(m.XAddrs)} | ${text(m.types)}`);
		}
		for (const e of errors)
			console.log('error: ' + e);
		done(0);
	});
}
setTimeout(() => { console.log('error: no end in time'); done(1); }, 60000);
