'use strict';
// Pixels of the page as Chromium drew them: screenshots decoded here (8-bit
// RGB or RGBA PNG, as Playwright writes them) and WCAG contrast ratios.

const zlib = require('zlib');

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// {width, height, rgba: Uint8Array} of a non-interlaced 8-bit PNG.
function decodePNG(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      const depth = data[8];
      const colour = data[9];
      if (depth !== 8 || data[12] !== 0 || (colour !== 2 && colour !== 6)) throw new Error('unexpected PNG format');
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = new Uint8Array(width * height * 4);
  let prev = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const cur = new Uint8Array(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? cur[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const x = line[i];
      cur[i] = (filter === 0 ? x : filter === 1 ? x + a : filter === 2 ? x + b : filter === 3 ? x + ((a + b) >> 1) : x + paeth(a, b, c)) & 255;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      out[o] = cur[x * channels];
      out[o + 1] = cur[x * channels + 1];
      out[o + 2] = cur[x * channels + 2];
      out[o + 3] = channels === 4 ? cur[x * channels + 3] : 255;
    }
    prev = cur;
  }
  return {width, height, rgba: out, at: (x, y) => [...out.subarray((y * width + x) * 4, (y * width + x) * 4 + 3)]};
}

function luminance([r, g, b]) {
  const f = (v) => {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

function contrast(a, b) {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

// "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)" as [r, g, b, alpha].
function parseColour(text) {
  const m = /rgba?\(([^)]+)\)/.exec(text);
  if (!m) throw new Error('not a colour: ' + text);
  const p = m[1].split(/[,\s/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
}

// A screenshot of the page's rectangle {x, y, width, height}, decoded.
async function grab(page, rect) {
  const clip = {x: Math.max(0, Math.floor(rect.x)), y: Math.max(0, Math.floor(rect.y)), width: Math.ceil(rect.width), height: Math.ceil(rect.height)};
  const png = await page.screenshot({clip, animations: 'disabled', caret: 'hide'});
  return {...decodePNG(png), clip};
}

// The lowest contrast of a text's colour against the pixels behind its glyphs
// (the text made transparent for the second picture).
async function textContrast(page, sel) {
  const {rect, colour} = await page.evaluate((s) => {
    const n = document.querySelector(s);
    let b;
    if (n instanceof SVGElement) {
      b = n.getBoundingClientRect();
    } else {
      const r = document.createRange();
      r.selectNodeContents(n);
      b = r.getBoundingClientRect();
    }
    let o = 1;
    for (let p = n; p; p = p.parentElement) o *= Number(getComputedStyle(p).opacity);
    if (o < 1) throw new Error(s + ' is drawn faded');
    const c = n instanceof SVGElement ? getComputedStyle(n).stroke : getComputedStyle(n).color;
    return {rect: {x: b.x, y: b.y, width: b.width, height: b.height}, colour: c};
  }, sel);
  await page.evaluate((s) => {
    const n = document.querySelector(s);
    n.dataset.kvWas = n.getAttribute('style') || '';
    n.style.setProperty(n instanceof SVGElement ? 'stroke' : 'color', 'transparent', 'important');
  }, sel);
  const behind = await grab(page, rect);
  await page.evaluate((s) => {
    const n = document.querySelector(s);
    n.setAttribute('style', n.dataset.kvWas);
  }, sel);
  const fg = parseColour(colour);
  if (fg[3] !== 1) throw new Error(sel + ' has no opaque colour: ' + colour);
  let worst = Infinity;
  for (let y = 0; y < behind.height; y++) {
    for (let x = 0; x < behind.width; x++) worst = Math.min(worst, contrast(fg, behind.at(x, y)));
  }
  return worst;
}

module.exports = {decodePNG, luminance, contrast, parseColour, grab, textContrast};
