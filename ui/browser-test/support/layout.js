// Geometry and colour checks of a page as a phone shows it: what a finger can hit, what lies
// inside the screen, and whether text stands out from what is behind it. Each runs in the
// page and returns plain data for the assertions.

export const minTap = 44;
export const minContrast = 4.5;

// Every visible control that is smaller than `min` px either way: [{label, width, height}].
export function smallTapTargets(page, min = minTap) {
  return page.evaluate((min) => {
    const controls = document.querySelectorAll('button, a[href], input, select, textarea, [role="button"]');
    const small = [];
    for (const el of controls) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      if (box.width < min || box.height < min) {
        const label = el.getAttribute('aria-label') || el.textContent.trim() || el.className;
        small.push({ label, width: Math.round(box.width), height: Math.round(box.height) });
      }
    }
    return small;
  }, min);
}

// The box of the first element matching `selector` and the viewport: {box, viewport, inside}.
export async function placement(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    const viewport = { width: window.innerWidth, height: window.innerHeight };
    const inside = box.left >= -0.5 && box.top >= -0.5 && box.right <= viewport.width + 0.5 && box.bottom <= viewport.height + 0.5;
    return { box, viewport, inside };
  });
}

// Whether the page is wider than the screen (a sideways scroll).
export const overflowsSideways = (page) =>
  page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 0.5);

// Contrast of every visible text against the colours behind it, composed through the
// translucent backgrounds of its ancestors. Text over an image or a gradient is left out, as
// are disabled controls (they are meant to look inactive). Returns {checked, low}: the texts
// looked at and those below `min`, each {text, ratio}.
export function textContrast(page, min = minContrast) {
  return page.evaluate((min) => {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    // Paints the colours one over the other, as the browser composes them, and reads the result.
    const paint = (colours) => {
      ctx.clearRect(0, 0, 1, 1);
      for (const colour of ['#fff', ...colours]) {
        ctx.fillStyle = colour;
        ctx.fillRect(0, 0, 1, 1);
      }
      return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
    };
    const alpha = (colour) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      return ctx.getImageData(0, 0, 1, 1).data[3];
    };
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    // The background colours from the outermost opaque one inwards, or null over an image.
    const backdrop = (el) => {
      const layers = [];
      for (let at = el; at; at = at.parentElement) {
        const style = getComputedStyle(at);
        if (style.backgroundImage !== 'none') return null;
        layers.unshift(style.backgroundColor);
        if (alpha(style.backgroundColor) === 255) break;
      }
      return layers;
    };
    const checked = [];
    const low = [];
    for (const el of document.body.querySelectorAll('*')) {
      const own = Array.from(el.childNodes).filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (!own) continue;
      const box = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (box.width === 0 || box.height === 0 || style.visibility === 'hidden' || el.closest(':disabled')) continue;
      const layers = backdrop(el);
      if (!layers) continue;
      const ratio = (() => {
        const [a, b] = [luminance(paint([...layers, style.color])), luminance(paint(layers))];
        return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      })();
      checked.push(own);
      if (ratio < min) low.push({ text: own, ratio: Math.round(ratio * 100) / 100, color: style.color, class: el.className });
    }
    return { checked, low };
  }, min);
}
