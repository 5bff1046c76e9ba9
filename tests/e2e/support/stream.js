'use strict';
// The Mac's side of /v1/stream on a raw connection: the request as the Mac
// sends it, the answer's head, and the framed messages that follow a 200.
const net = require('net');
const crypto = require('crypto');

const sign = (key, text) => crypto.createHmac('sha256', Buffer.from(key, 'utf8')).update(text).digest('hex');

// The signature headers of a stream request made at ts (seconds).
const signedStream = (mac, ts) => ({'X-TQ-TS': String(ts), 'X-TQ-Sig': sign(mac.pairKey, 'stream|' + ts)});

// Sends one /v1/stream request with the headers given. Resolves with the
// status, the body of a refusal and the socket (still open after a 200);
// after a 200, each message goes to onMsg(type, payload) when one is given.
function openStream(port, headers, onMsg) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let status = 0;
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error('no answer to /v1/stream'));
    }, 10000);
    sock.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      if (!status) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1');
        const got = Number(/^HTTP\/1\.1 (\d{3})/.exec(head)[1]);
        const len = /\r\ncontent-length:\s*(\d+)/i.exec(head);
        const body = buf.subarray(end + 4);
        if (got !== 200 && len && body.length < Number(len[1])) return;
        status = got;
        clearTimeout(timer);
        buf = body;
        if (status !== 200 || !onMsg) sock.removeListener('data', onData);
        resolve({status, body: body.toString('utf8'), sock});
        if (status !== 200 || !onMsg) return;
      }
      while (buf.length >= 5 && buf.length >= 5 + buf.readUInt32BE(1)) {
        const n = buf.readUInt32BE(1);
        onMsg(String.fromCharCode(buf[0]), buf.subarray(5, 5 + n));
        buf = buf.subarray(5 + n);
      }
    };
    sock.on('data', onData);
    const lines = ['POST /v1/stream HTTP/1.1', 'Host: 127.0.0.1:' + port];
    for (const [k, v] of Object.entries(headers)) lines.push(k + ': ' + v);
    sock.write(lines.join('\r\n') + '\r\n\r\n');
  });
}

module.exports = {openStream, signedStream, sign};
