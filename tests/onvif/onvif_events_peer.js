// The npm "onvif" client on the event service:
//   node onvif_events_peer.js PEERS HOST USER PASSWORD MODE ARG STOPFILE
// pull: listens with cam.on('event') (pull point, PullMessages PT1M, limit
//   10, renewed after each pull); prints "ready" once connected, then one
//   line an event: "OPERATION TOPIC SOURCE-NAME=VALUE DATA-NAME=VALUE".
// subscribe: Subscribe with consumer ARG; prints "subscribed ADDRESS".
// Both end when STOPFILE exists (subscribe first unsubscribes and prints
// "unsubscribed"), or after five minutes with exit 1.
const fs = require('fs');
const [peers, host, user, pass, mode, arg, stopfile] = process.argv.slice(2);
const { Cam } = require(peers + '/node_modules/onvif');
const say = (text) => console.log(text);
const item = (part) => {
	if (!part || !part.simpleItem)
		return '';
	const items = Array.isArray(part.simpleItem) ? part.simpleItem : [part.simpleItem];
	return items.map((i) => `${i.$.Name}=${i.$.Value}`).join(' ');
};
const cam = new Cam({ hostname: host, port: 80, username: user, password: pass, timeout: 90000, autoconnect: false });
const whenStopped = (then) => {
	const timer = setInterval(() => {
		if (fs.existsSync(stopfile)) {
			clearInterval(timer);
			then();
		}
	}, 100);
};
setTimeout(() => { say('timeout'); process.exit(1); }, 300000);
cam.connect((err) => {
	if (err) {
		say('refused: ' + err.message);
		process.exit(2);
	}
	if (mode === 'pull') {
		cam.on('eventsError', (e) => say('error ' + (e && e.message ? e.message : e)));
		cam.on('event', (m) => {
			const msg = m.message.message;
			const topic = typeof m.topic === 'object' ? m.topic._ : m.topic;
			say(`${msg.$.PropertyOperation} ${topic} ${item(msg.source)} ${item(msg.data)}`);
		});
		say('ready');
		whenStopped(() => process.exit(0));
	} else {
		cam.subscribe({ url: arg }, (e, sub) => {
			if (e) {
				say('refused: ' + e.message);
				process.exit(2);
			}
			say('subscribed ' + sub.subscriptionReference.address.href);
			whenStopped(() => cam.unsubscribe((e2) => {
				say(e2 ? 'unsubscribe failed: ' + e2.message : 'unsubscribed');
				process.exit(e2 ? 1 : 0);
			}));
		});
	}
});
