// Opens the status page in Debian's chromium through playwright-core and reports what a person
// would see, as one JSON object on standard output; status_page_test.py judges it.
//   node status_page_browser.mjs <page url> <screenshot.png> <port name>...
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [url, screenshot, ...ports] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "ks-status-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
  viewport: { width: 1280, height: 900 },
});
const report = { consoleErrors: [], requests: [] };
try {
  const page = context.pages()[0] || (await context.newPage());
  page.on("console", (m) => { if (m.type() === "error") report.consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => report.consoleErrors.push(String(e)));
  page.on("request", (r) => report.requests.push(r.url()));
  await page.goto(url);
  await page.waitForFunction((n) => document.querySelectorAll("[data-port]").length === n &&
    [...document.querySelectorAll(".chart")].every((c) => c.querySelector("canvas, svg")), ports.length,
    { timeout: 30000 });
  // How tall, in pixels, the received series stands on each port's chart: a flat line at zero
  // is 1 or 2 pixels, a minute with messages rises far above it.
  const look = () => page.evaluate(() => {
    const near = (px, i, rgb) => px[i + 3] > 0 && rgb.every((c, k) => Math.abs(px[i + k] - c) < 40);
    const receivedHeight = (chart) => {
      const canvas = chart.querySelector("canvas");
      if (!canvas) {
        const ys = (chart.querySelector("polyline").getAttribute("points") || "").split(" ").filter(Boolean).map((p) => Number(p.split(",")[1]));
        return ys.length ? Math.max(...ys) - Math.min(...ys) : 0;
      }
      const px = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
      let top = Infinity, bottom = -Infinity;
      for (let i = 0; i < px.length; i += 4) {
        if (near(px, i, [0x1f, 0x6f, 0xeb])) {
          const y = Math.floor(i / 4 / canvas.width);
          top = Math.min(top, y);
          bottom = Math.max(bottom, y);
        }
      }
      return bottom >= top ? bottom - top : 0;
    };
    return {
      health: document.getElementById("health").textContent,
      updated: document.getElementById("updated").textContent,
      chartLibrary: typeof uPlot !== "undefined" ? "uPlot" : "svg",
      navigations: performance.getEntriesByType("navigation").length,
      ports: [...document.querySelectorAll("[data-port]")].map((card) => ({
        name: card.dataset.port,
        queued: card.querySelector(".queued").textContent,
        connections: card.querySelector(".connections").textContent,
        points: Number(card.querySelector(".flow").dataset.points),
        receivedHeight: receivedHeight(card.querySelector(".flow")),
      })),
      totals: document.getElementById("totals").textContent,
      started: document.getElementById("started").textContent,
    };
  });
  report.first = await look();
  // A later refresh, without a reload of the page: the time of the last update moves on.
  await page.waitForFunction((before) => document.getElementById("updated").textContent !== before,
    report.first.updated, { timeout: 30000 });
  report.later = await look();
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  report.phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(report));
