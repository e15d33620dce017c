// Renders the brand artwork (artwork/*.svg) into the page's images (public/assets/) and the
// program's icons (../icons/). The results are committed; run `npm run images` after changing
// the artwork.
import { Resvg } from "@resvg/resvg-js";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const assets = join(ui, "public", "assets");
const icons = join(ui, "..", "icons");
mkdirSync(assets, { recursive: true });
mkdirSync(icons, { recursive: true });

const markSvg = readFileSync(join(ui, "artwork", "mark.svg"), "utf8");
const markWidth = 844;
const markHeight = 1000;

// The mark's drawing without its outer <svg> element, so other pictures can place it.
function markBody(idPrefix) {
  const inner = markSvg.slice(markSvg.indexOf(">") + 1, markSvg.lastIndexOf("</svg>"));
  // Gradient ids are document-wide: give each placed copy its own.
  return inner.replace(/id="([^"]+)"/g, `id="${idPrefix}$1"`).replace(/url\(#([^)]+)\)/g, `url(#${idPrefix}$1)`);
}

function placeMark(x, y, height, idPrefix) {
  const scale = height / markHeight;
  return `<g transform="translate(${x} ${y}) scale(${scale})">${markBody(idPrefix)}</g>`;
}

function render(svg, width, height) {
  const image = new Resvg(svg, { fitTo: { mode: "width", value: width }, font: { loadSystemFonts: false } }).render();
  if (image.width !== width || image.height !== height) {
    throw new Error(`rendered ${image.width} x ${image.height}, expected ${width} x ${height}`);
  }
  return image;
}

function squareMarkSvg(size) {
  // The mark centred in a square with a small margin, drawn at the target size so thin
  // highlights are left out of the smallest icons.
  const box = 1000;
  const margin = size <= 48 ? 30 : 60;
  const height = box - 2 * margin;
  const width = (markWidth * height) / markHeight;
  let body = placeMark((box - width) / 2, margin, height, "m");
  if (size <= 48) body = body.replace(/<path d="M200 300[^>]*\/>/, "");
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${box} ${box}">${body}</svg>`;
}

// Straight (not premultiplied) RGBA bytes of a rendered image.
function straightRgba(image) {
  const pixels = Buffer.from(image.pixels);
  for (let i = 0; i < pixels.length; i += 4) {
    const alpha = pixels[i + 3];
    if (alpha === 0 || alpha === 255) continue;
    for (let c = 0; c < 3; c++) pixels[i + c] = Math.min(255, Math.round((pixels[i + c] * 255) / alpha));
  }
  return pixels;
}

// One icon-directory image as a 32-bit DIB: BGRA rows bottom-up, then an all-clear AND mask.
function dibEntry(size, rgba) {
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8); // colour image plus mask
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(size * size * 4, 20);
  const pixels = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4;
      const to = ((size - 1 - y) * size + x) * 4;
      pixels[to] = rgba[from + 2];
      pixels[to + 1] = rgba[from + 1];
      pixels[to + 2] = rgba[from];
      pixels[to + 3] = rgba[from + 3];
    }
  }
  const maskRow = Math.ceil(size / 32) * 4;
  return Buffer.concat([header, pixels, Buffer.alloc(maskRow * size)]);
}

// A Windows icon file: small sizes as DIBs (read by every loader), 256 as PNG.
function iconFile(sizes) {
  const entries = sizes.map((size) => {
    const image = render(squareMarkSvg(size), size, size);
    return { size, data: size >= 256 ? Buffer.from(image.asPng()) : dibEntry(size, straightRgba(image)) };
  });
  const head = Buffer.alloc(6 + 16 * entries.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(entries.length, 4);
  let offset = head.length;
  entries.forEach(({ size, data }, i) => {
    const at = 6 + 16 * i;
    head.writeUInt8(size >= 256 ? 0 : size, at);
    head.writeUInt8(size >= 256 ? 0 : size, at + 1);
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(data.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...entries.map((entry) => entry.data)]);
}

function palettePngSvg() {
  const width = 1786;
  const height = 1340;
  const rows = [
    ["#d6000b", "#e00012", "#c8000b", "#ff2b24", "#ff5b22"],
    ["#fe5f8f", "#fb7258", "#f2adb9", "#fd4a68", "#f9905e"],
    ["#ffebe9", "#fff0ef", "#fff8f8", "#fbf7f7", "#f7f4ef"],
    ["#161616", "#5c4b4d", "#16a05d", "#ffe2df", "#ffffff"],
  ];
  const swatch = 140;
  const gap = 30;
  const left = 880;
  const top = 282;
  const cells = rows
    .map((row, r) =>
      row
        .map((colour, c) => {
          const x = left + c * (swatch + gap);
          const y = top + r * (swatch + gap);
          return `<rect x="${x}" y="${y}" width="${swatch}" height="${swatch}" rx="22" fill="${colour}" stroke="#c8000b21" stroke-width="3"/>`;
        })
        .join(""),
    )
    .join("");
  const gradientBar = `<rect x="${left}" y="${top + 4 * (swatch + gap) + 10}" width="${5 * swatch + 4 * gap}" height="96" rx="48" fill="url(#p-bar)"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">
    <defs>
      <linearGradient id="p-ground" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff8f7"/><stop offset="1" stop-color="#f7f4ef"/></linearGradient>
      <radialGradient id="p-glow" cx="0.22" cy="0.08" r="0.7"><stop offset="0" stop-color="#fe5f8f" stop-opacity="0.16"/><stop offset="1" stop-color="#fe5f8f" stop-opacity="0"/></radialGradient>
      <linearGradient id="p-bar" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#d6000b"/><stop offset="0.58" stop-color="#ff2b24"/><stop offset="1" stop-color="#ff5b22"/></linearGradient>
    </defs>
    <rect width="${width}" height="${height}" rx="64" fill="url(#p-ground)"/>
    <rect width="${width}" height="${height}" rx="64" fill="url(#p-glow)"/>
    ${placeMark(120, 220, 900, "p-")}
    ${cells}
    ${gradientBar}
  </svg>`;
}

function write(path, data) {
  writeFileSync(path, data);
  console.log(`wrote ${path} (${data.length} bytes)`);
}

write(join(assets, "logo-auth.png"), render(markSvg, markWidth, markHeight).asPng());
write(join(assets, "logo-palette.png"), render(palettePngSvg(), 1786, 1340).asPng());
write(join(assets, "logo-nav.png"), render(squareMarkSvg(512), 512, 512).asPng());

const pngIcons = {
  "icon.png": 512,
  "32x32.png": 32,
  "128x128.png": 128,
  "128x128@2x.png": 256,
  "Square30x30Logo.png": 30,
  "Square44x44Logo.png": 44,
  "Square71x71Logo.png": 71,
  "Square89x89Logo.png": 89,
  "Square107x107Logo.png": 107,
  "Square142x142Logo.png": 142,
  "Square150x150Logo.png": 150,
  "Square284x284Logo.png": 284,
  "Square310x310Logo.png": 310,
  "StoreLogo.png": 50,
};
for (const [name, size] of Object.entries(pngIcons)) {
  write(join(icons, name), render(squareMarkSvg(size), size, size).asPng());
}
write(join(icons, "icon.ico"), iconFile([16, 24, 32, 48, 64, 256]));
// The window's default icon: raw 32 x 32 RGBA bytes, compiled into the executable as they are.
write(join(icons, "32x32.rgba"), straightRgba(render(squareMarkSvg(32), 32, 32)));
