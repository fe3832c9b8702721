// Checks a realtime-database server with the official JavaScript client: a write with a server
// time stamp, a last-N query ordered by a child, and an entry that the server removes when the
// writing client disconnects. Usage: node official-client-check.js DATABASE_URL (trust the test
// CA through NODE_EXTRA_CA_CERTS); prints "ok" and exits 0 when every step holds.
'use strict';
const {initializeApp, deleteApp} = require('firebase/app');
const db = require('firebase/database');

const url = process.argv[2];
const fail = (why) => { console.error('FAIL: ' + why); process.exit(1); };
setTimeout(() => fail('timed out'), 20000);

async function main() {
  const writer = initializeApp({databaseURL: url}, 'writer');
  const watcher = initializeApp({databaseURL: url}, 'watcher');
  const wdb = db.getDatabase(writer);
  const vdb = db.getDatabase(watcher);

  const msgs = db.ref(wdb, 'rooms/check/msgs');
  for (const [text, at] of [['old', 1], ['mid', 2], ['new', 3]])
    await db.set(db.push(msgs), {text, created_at: at});
  const before = Date.now();
  await db.set(db.push(msgs), {text: 'stamped', created_at: db.serverTimestamp()});

  const seen = [];
  const last2 = db.query(db.ref(vdb, 'rooms/check/msgs'), db.orderByChild('created_at'), db.limitToLast(2));
  await new Promise((resolve) => db.onChildAdded(last2, (snap) => {
    seen.push(snap.val());
    if (seen.length === 2) resolve();
  }));
  if (seen[0].text !== 'new' || seen[1].text !== 'stamped') fail('last two: ' + JSON.stringify(seen));
  if (typeof seen[1].created_at !== 'number' || seen[1].created_at < before - 60000)
    fail('server time: ' + JSON.stringify(seen[1]));

  const entry = db.push(db.ref(wdb, 'rooms/check/presence'));
  await db.set(entry, {user_id: 'u1'});
  await db.onDisconnect(entry).remove();
  const presence = db.ref(vdb, 'rooms/check/presence');
  const present = await db.get(presence);
  if (!present.exists()) fail('presence not written');
  const gone = new Promise((resolve) => db.onValue(presence, (snap) => { if (!snap.exists()) resolve(); }));
  db.goOffline(wdb);
  await gone;

  await deleteApp(writer);
  await deleteApp(watcher);
  console.log('ok');
  process.exit(0);
}
main().catch((e) => fail(e && e.stack || String(e)));
