// An independent WebSocket server (the "ws" package) behind TLS for the live connection's test.
// Prints "PORT <n>", then one JSON line per finished connection.
'use strict';
const fs = require('fs');
const https = require('https');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const [cert, key, session] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
wss.on('headers', (headers) => headers.push('X-Ravo-Session: ' + session));
wss.on('connection', (ws, req) => {
  const hash = crypto.createHash('sha256');
  let bytes = 0;
  let allBinary = true;
  ws.on('message', (data, isBinary) => {
    allBinary = allBinary && isBinary;
    bytes += data.length;
    hash.update(data);
  });
  ws.on('error', () => {});
  ws.on('close', (code) => {
    process.stdout.write(JSON.stringify({
      session: req.headers['x-ravo-session'] || '',
      command: req.headers['x-ravo-command'] || '',
      protocol: ws.protocol,
      code,
      bytes,
      allBinary,
      sha256: hash.digest('hex'),
    }) + '\n');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write('PORT ' + server.address().port + '\n'));
