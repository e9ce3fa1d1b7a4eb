// Accounts through the npm "onvif" client (WS-Security), from the LAN:
//   node users_peer.js PEERS HOST USER PASSWORD create NAME PASSWORD LEVEL
//   node users_peer.js PEERS HOST USER PASSWORD delete NAME
// Prints the accounts the camera lists afterwards as "NAME:LEVEL ...";
// a refusal prints "refused: ..." and exits 2.
const [peers, host, user, pass, action, name, password, level] = process.argv.slice(2);
const done = (text, code) => { console.log(text); process.exit(code); };
const { Cam } = require(peers + '/node_modules/onvif');
const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 30000 }, (err) => {
	if (err)
		return done('refused: ' + err.message, 2);
	const listed = (e, users) => {
		if (e)
			return done('refused: ' + e.message, 2);
		done(users.map((u) => `${u.username}:${u.userLevel}`).join(' '), 0);
	};
	if (action === 'create')
		cam.createUsers([{ username: name, password, userLevel: level }], listed);
	else
		cam.deleteUsers([{ username: name }], listed);
});
cam.on('warning', () => {});
setTimeout(() => done('no answer in time', 1), 120000);
