// Draws the app-tile logo (128 x 128 RGBA PNG) used by the page and served as
// /logo.png. Run: node tools/make_logo.js > logo.png
'use strict';
const zlib = require('zlib');

const S = 128;
const SS = 4; // samples per pixel edge, for smooth edges

// Signed distance to a rounded rectangle (negative inside).
function roundRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.max(x0 + r, Math.min(x, x1 - r));
  const cy = Math.max(y0 + r, Math.min(y, y1 - r));
  const dx = x - cx;
  const dy = y - cy;
  const inCore = x > x0 + r && x < x1 - r || y > y0 + r && y < y1 - r;
  if (inCore) return Math.max(x0 - x, x - x1, y0 - y, y - y1);
  return Math.hypot(dx, dy) - r;
}

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}

// Paints one sample: returns [r, g, b, a] with straight alpha in 0..1.
function sample(x, y) {
  if (roundRect(x, y, 0, 0, S, S, 29) > 0) return [0, 0, 0, 0];
  // Light azure at the top right down to deep blue at the bottom left.
  const t = Math.min(1, Math.max(0, (y / S) * 0.8 + ((S - x) / S) * 0.35));
  let c = mix([126, 214, 255], [10, 78, 196], t);
  // A soft sheen over the upper half.
  const sheen = Math.max(0, 1 - y / (S * 0.55)) * 0.12;
  c = mix(c, [255, 255, 255], sheen);

  // Pale translucent window at the upper left.
  if (roundRect(x, y, 22, 24, 78, 70, 7) <= 0) {
    c = mix(c, [235, 247, 255], 0.42);
  }
  // White window at the lower right with a light-blue title strip.
  const front = roundRect(x, y, 44, 50, 108, 104, 8);
  const shadow = roundRect(x, y, 46, 54, 110, 108, 9);
  if (front > 0 && shadow <= 0) c = mix(c, [6, 40, 110], 0.22);
  if (front <= 0) {
    c = y < 63 ? [178, 224, 255] : [255, 255, 255];
    // Three small dots on the title strip.
    for (const dx of [53, 60, 67]) {
      if (Math.hypot(x - dx, y - 56.5) < 2.3) c = [255, 255, 255];
    }
  }
  return [c[0], c[1], c[2], 1];
}

const raw = Buffer.alloc(S * (S * 4 + 1));
for (let py = 0; py < S; py++) {
  raw[py * (S * 4 + 1)] = 0; // filter: none
  for (let px = 0; px < S; px++) {
    let r = 0, g = 0, b = 0, a = 0;
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const s = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS);
        r += s[0] * s[3]; g += s[1] * s[3]; b += s[2] * s[3]; a += s[3];
      }
    }
    const o = py * (S * 4 + 1) + 1 + px * 4;
    const n = SS * SS;
    raw[o] = a ? Math.round(r / a) : 0;
    raw[o + 1] = a ? Math.round(g / a) : 0;
    raw[o + 2] = a ? Math.round(b / a) : 0;
    raw[o + 3] = Math.round((a / n) * 255);
  }
}

const crcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(S, 0);
ihdr.writeUInt32BE(S, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', zlib.deflateSync(raw, {level: 9})),
  chunk('IEND', Buffer.alloc(0)),
]);
process.stdout.write(png);
