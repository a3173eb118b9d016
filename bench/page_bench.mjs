// From a keystroke to the first result painted on the search page, measured
// in headless chromium against a condserve serving TREE. For each kind of
// condition, the box holds the condition less its last character; the last
// key is pressed and the time runs from the keydown event's time stamp to
// the frame after the first row of the new results entered the page (a
// requestAnimationFrame callback and a task after it, so that the frame was
// drawn). Beside it, the server's share: the time from sending the same
// search from node to its first match line arriving. Run through
// page_bench.sh.
import { launchBrowser, settled, startServer, stopServer, typeCondition } from "./harness.mjs";

const [tree, indexDir, runsText = "40"] = process.argv.slice(2);
const runs = Number(runsText);
const kinds = [
  ["rare conjunction", "spinlock and deadlock"],
  ["rare conjunction", "kretprobe and handler"],
  ["common word", "printk"],
  ["or", "mutex_lock or spin_lock"],
  ["not", "deadlock and not spinlock"],
];

// In the page: window.painted becomes a promise of the time from the next
// keydown to the paint of the first result row that is not left over from
// the search before.
function arm() {
  window.painted = new Promise((resolve) => {
    let keydown = null;
    addEventListener("keydown", (event) => { keydown = event.timeStamp; }, { once: true, capture: true });
    const results = document.getElementById("results");
    const observer = new MutationObserver(() => {
      if (keydown === null) return;
      const row = results.querySelector(".row.match");
      if (!row || row.closest(".stale")) return;
      observer.disconnect();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now() - keydown);
        channel.port2.postMessage(null);
      });
    });
    observer.observe(results, { childList: true, subtree: true });
  });
}

// The time from sending the search to its first match line, outside the page.
async function firstMatch(origin, condition) {
  const started = performance.now();
  const params = new URLSearchParams({ q: condition, max: "1000" });
  const response = await fetch(`${origin}/api/search?${params}`);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  let first = null;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    text += decoder.decode(value, { stream: true });
    if (first === null && text.includes('"type":"match"')) first = performance.now() - started;
    if (text.length > 1 << 16) text = text.slice(-100);
  }
  return first ?? performance.now() - started;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const served = await startServer(tree, indexDir);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  await page.goto(`${served.origin}/`);
  console.log(`${runs} keystrokes per condition, tree ${tree}`);
  console.log("                                                 keystroke to painted  server's first match");
  console.log("kind              condition                      p50 ms   p90 ms   max ms   p50 ms   p90 ms");
  for (const [kind, condition] of kinds) {
    const prefix = condition.slice(0, -1);
    await typeCondition(page, condition);  // warm: the files read once
    const times = [];
    const server = [];
    for (let run = 0; run < runs; ++run) {
      // The condition less its last character, set at once (one search, not
      // one a key), and its results drawn.
      await page.$eval("#q", (input, text) => {
        input.value = text;
        input.dispatchEvent(new Event("input"));
      }, prefix);
      await settled(page, prefix);
      await page.evaluate(arm);
      await page.keyboard.type(condition.at(-1));
      times.push(await page.evaluate(() => Promise.race([
        window.painted, new Promise((_, reject) => setTimeout(() => reject(new Error(
          `no result painted in 10 s: ${document.getElementById("status").textContent}`)), 10000)),
      ])));
      await settled(page, condition);
      server.push(await firstMatch(served.origin, condition));
    }
    times.sort((a, b) => a - b);
    server.sort((a, b) => a - b);
    const cell = (value) => value.toFixed(1).padStart(8);
    console.log(`${kind.padEnd(17)} ${condition.padEnd(30)} ${cell(quantile(times, 0.5))} ` +
                `${cell(quantile(times, 0.9))} ${cell(times.at(-1))} ` +
                `${cell(quantile(server, 0.5))} ${cell(quantile(server, 0.9))}`);
  }
} finally {
  await browser.close();
  await stopServer(served.child);
}
