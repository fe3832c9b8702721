// Runs the npm "firebase-server" package over TLS on 127.0.0.1 for the realtime-database tests.
// Usage: node firebase-server-peer.js CERT KEY SECRET; prints "PORT <n>" once listening and
// stops when its standard input closes.
'use strict';
const fs = require('fs');
const https = require('https');
const FirebaseServer = require('firebase-server');

const [cert, key, secret] = process.argv.slice(2);
const server = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)});
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  // The hello announces this name as the host for later connections.
  const db = new FirebaseServer({server}, `127.0.0.1:${port}`);
  db.setAuthSecret(secret);
  process.stdout.write(`PORT ${port}\n`);
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
});
