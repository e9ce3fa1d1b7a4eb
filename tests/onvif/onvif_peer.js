// The npm ONVIF clients against the camera, one check a run:
//   node onvif_peer.js PEERS HOST USER PASSWORD wss|digest|node-onvif
// wss and digest connect with the "onvif" package (WS-Security, or HTTP
// Digest with useWSSecurity false) and print the device information as
// "manufacturer serial"; node-onvif does the same with the device service
// of the "node-onvif" package. A refusal prints "refused: ..."
// and exits 2; anything else unexpected exits 1.
const [peers, host, user, pass, mode] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const refused = (err) => done('refused: ' + (err && err.message ? err.message : err), 2);

if (mode === 'node-onvif') {
	// Its init needs the media profiles too; the device service alone:
	// the clock (for the token's time), the capabilities, the information.
	const { OnvifDevice } = require(peers + '/node_modules/node-onvif');
	const device = new OnvifDevice({ xaddr: `http://${host}/onvif/device_service`, user, pass }).services.device;
	device.getSystemDateAndTime()
		.then(() => device.getCapabilities())
		.then(() => device.getDeviceInformation())
		.then((r) => {
			const info = r.data.GetDeviceInformationResponse;
			done(`${info.Manufacturer} ${info.SerialNumber}`, 0);
		})
		.catch(refused);
} else {
	const { Cam } = require(peers + '/node_modules/onvif');
	const cam = new Cam({ hostname: host, port: 80, username: user, password: pass,
		useWSSecurity: mode !== 'digest', timeout: 30000 }, (err) => {
		if (err)
			return refused(err);
		cam.getDeviceInformation((e, info) => {
			if (e)
				return refused(e);
			done(`${info.manufacturer} ${info.serialNumber}`, 0);
		});
	});
	cam.on('warning', () => {});
}
setTimeout(() => done('no answer in time', 1), 120000);
