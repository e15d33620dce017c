// @vitest-environment node
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { decodeRgbaPng, pixelAt, readPngHeader, type RgbaImage } from "./testing/png";

const ui = fileURLToPath(new URL("..", import.meta.url));
const assets = `${ui}public/assets/`;
const icons = `${ui}../icons/`;

const rgba8 = { bitDepth: 8, colourType: 6, interlace: 0 };

function corners(image: RgbaImage) {
  const w = image.width - 1;
  const h = image.height - 1;
  return [pixelAt(image, 0, 0), pixelAt(image, w, 0), pixelAt(image, 0, h), pixelAt(image, w, h)];
}

function opaqueShare(image: RgbaImage): number {
  let opaque = 0;
  for (let i = 3; i < image.pixels.length; i += 4) if (image.pixels[i] === 255) opaque++;
  return opaque / (image.width * image.height);
}

describe("page images", () => {
  it.each([
    ["logo-auth.png", 844, 1000],
    ["logo-palette.png", 1786, 1340],
    ["logo-nav.png", 512, 512],
  ])("%s is %i x %i 8-bit RGBA", (name, width, height) => {
    expect(readPngHeader(readFileSync(assets + name))).toEqual({ width, height, ...rgba8 });
  });

  it("draws the sign-in mark on a transparent ground", () => {
    const image = decodeRgbaPng(readFileSync(assets + "logo-auth.png"));
    for (const corner of corners(image)) expect(corner[3]).toBe(0);
    const share = opaqueShare(image);
    expect(share).toBeGreaterThan(0.2);
    expect(share).toBeLessThan(0.8);
  });

  it("puts the page icon's mark on a light opaque ground", () => {
    const image = decodeRgbaPng(readFileSync(assets + "logo-palette.png"));
    const [r, g, b, a] = pixelAt(image, 893, 60);
    expect(a).toBe(255);
    expect(Math.min(r, g, b)).toBeGreaterThan(220);
    expect(opaqueShare(image)).toBeGreaterThan(0.95);
  });
});

const bundleIcons: [string, number][] = [
  ["icon.png", 512],
  ["32x32.png", 32],
  ["128x128.png", 128],
  ["128x128@2x.png", 256],
  ["Square30x30Logo.png", 30],
  ["Square44x44Logo.png", 44],
  ["Square71x71Logo.png", 71],
  ["Square89x89Logo.png", 89],
  ["Square107x107Logo.png", 107],
  ["Square142x142Logo.png", 142],
  ["Square150x150Logo.png", 150],
  ["Square284x284Logo.png", 284],
  ["Square310x310Logo.png", 310],
  ["StoreLogo.png", 50],
];

describe("program icons", () => {
  it.each(bundleIcons)("%s is a %i px square RGBA mark on a transparent ground", (name, size) => {
    const image = decodeRgbaPng(readFileSync(icons + name));
    expect(readPngHeader(readFileSync(icons + name))).toEqual({ width: size, height: size, ...rgba8 });
    for (const corner of corners(image)) expect(corner[3]).toBe(0);
    expect(opaqueShare(image)).toBeGreaterThan(0.1);
  });

  it("has every icon file the package lists", () => {
    for (const name of ["icon.ico", ...bundleIcons.map(([file]) => file)]) expect(existsSync(icons + name)).toBe(true);
  });

  it("keeps the window icon as 32 x 32 straight RGBA bytes matching 32x32.png", () => {
    const raw = readFileSync(icons + "32x32.rgba");
    expect(raw.length).toBe(32 * 32 * 4);
    const png = decodeRgbaPng(readFileSync(icons + "32x32.png"));
    let largest = 0;
    for (let i = 0; i < raw.length; i++) largest = Math.max(largest, Math.abs(raw[i] - png.pixels[i]));
    // Rounding when colours are un-premultiplied may differ by one step at the edges.
    expect(largest).toBeLessThanOrEqual(1);
  });
});

describe("icon.ico", () => {
  const file = readFileSync(icons + "icon.ico");
  const count = file.readUInt16LE(4);
  const entries = Array.from({ length: count }, (_, i) => {
    const at = 6 + 16 * i;
    return {
      size: file[at] || 256,
      height: file[at + 1] || 256,
      planes: file.readUInt16LE(at + 4),
      bits: file.readUInt16LE(at + 6),
      data: file.subarray(file.readUInt32LE(at + 12), file.readUInt32LE(at + 12) + file.readUInt32LE(at + 8)),
      end: file.readUInt32LE(at + 12) + file.readUInt32LE(at + 8),
    };
  });

  it("is an icon directory of six 32-bit images of 16, 24, 32, 48, 64 and 256 px", () => {
    expect(file.readUInt16LE(0)).toBe(0);
    expect(file.readUInt16LE(2)).toBe(1);
    expect(entries.map((entry) => entry.size)).toEqual([16, 24, 32, 48, 64, 256]);
    for (const entry of entries) {
      expect(entry.height).toBe(entry.size);
      expect(entry.planes).toBe(1);
      expect(entry.bits).toBe(32);
      expect(entry.end).toBeLessThanOrEqual(file.length);
    }
  });

  it("stores the small sizes as bottom-up BGRA bitmaps with a mask and 256 px as PNG", () => {
    for (const entry of entries.filter((e) => e.size < 256)) {
      const { data, size } = entry;
      expect(data.readUInt32LE(0)).toBe(40);
      expect(data.readInt32LE(4)).toBe(size);
      expect(data.readInt32LE(8)).toBe(size * 2);
      expect(data.readUInt16LE(14)).toBe(32);
      expect(data.length).toBe(40 + size * size * 4 + Math.ceil(size / 32) * 4 * size);
    }
    const large = entries[5];
    expect(readPngHeader(large.data)).toEqual({ width: 256, height: 256, ...rgba8 });
  });

  it("holds the same 32 px picture as 32x32.png", () => {
    const dib = entries[2].data;
    const png = decodeRgbaPng(readFileSync(icons + "32x32.png"));
    let largest = 0;
    for (let y = 0; y < 32; y++) {
      for (let x = 0; x < 32; x++) {
        const from = 40 + ((31 - y) * 32 + x) * 4;
        const [r, g, b, a] = pixelAt(png, x, y);
        const bgra = [dib[from + 2], dib[from + 1], dib[from], dib[from + 3]];
        [r, g, b, a].forEach((value, c) => (largest = Math.max(largest, Math.abs(value - bgra[c]))));
      }
    }
    expect(largest).toBeLessThanOrEqual(1);
  });
});
