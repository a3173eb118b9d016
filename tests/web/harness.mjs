// What the page's browser tests stand on: a generated tree in a temporary
// folder, a real condserve serving it on 127.0.0.1, condgrep's own answer for
// a condition (the reference), and headless chromium driven by puppeteer-core.
// Everything started here is stopped by stopAll(), also when a test fails.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

export const condserve = process.env.CONDSERVE;
export const condgrep = process.env.CONDGREP;
export const artifacts = process.env.ARTIFACTS || os.tmpdir();
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";

// A small, seeded generator, so that the tree is the same on every run.
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const kWords = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa",
                "lambda", "sigma", "omega", "héllo", "wörld", "日本語", "spin_lock", "yak"];

// The tree: nested folders of files with lines of words (some of them not
// ASCII, so that byte offsets and characters differ), a long file whose one
// rare line is far down, and a file whose name and content are markup.
export const kHostile = "<img src=x onerror=window.pwned=1>";
export const kLongFile = "long/far.txt";
export const kFarLine = 2500;

export function makeTree(root) {
  const random = generator(25);
  const pick = () => kWords[Math.floor(random() * kWords.length)];
  const write = (relative, text) => {
    fs.mkdirSync(path.dirname(path.join(root, relative)), { recursive: true });
    fs.writeFileSync(path.join(root, relative), text);
  };
  for (let file = 0; file < 24; ++file) {
    const folder = ["src", "src/core", "include", "docs"][file % 4];
    const extension = [".c", ".h", ".txt"][file % 3];
    const lines = [];
    for (let line = 0; line < 30 + file; ++line) {
      const count = 1 + Math.floor(random() * 6);
      lines.push(Array.from({ length: count }, pick).join(random() < 0.2 ? ", " : " "));
    }
    write(`${folder}/file${file}${extension}`, lines.join("\n") + "\n");
  }
  const far = [];
  for (let line = 1; line <= 3000; ++line) far.push(`filler ${line} ${pick()}`);
  far[kFarLine - 1] = "quartz marker: the rare line, héllo far down";
  write(kLongFile, far.join("\n") + "\n");
  write(kHostile, `${kHostile}\nbefore <b>bold</b> onerror &amp; after\n`);
}

// condgrep's answer for the tree, as the lines the page shows: [path, line,
// kind, text, marked words].
export function reference(tree, condition, args = []) {
  const run = spawnSync(condgrep, ["--json", "--no-index", ...args, "--", condition, tree],
                        { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  if (run.status === 2) throw new Error(`condgrep failed: ${run.stderr}`);
  const rows = [];
  for (const text of run.stdout.split("\n")) {
    if (!text || text === "--") continue;  // condgrep's break between files with -C
    const { type, data } = JSON.parse(text);
    if (type !== "match" && type !== "context") continue;
    const line = Buffer.from(data.lines.text ?? data.lines.bytes,
                             data.lines.text !== undefined ? "utf8" : "base64");
    const marks = data.submatches.map((s) => line.subarray(s.start, s.end).toString("utf8"));
    rows.push([data.path.text, data.line_number, type,
               line.toString("utf8").replace(/\r?\n$/, ""), marks]);
  }
  return sortRows(rows);
}

export function sortRows(rows) {
  return rows.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] - b[1]));
}

// The caret's column under the condition, as condgrep prints it for a refusal.
export function referenceCaret(condition) {
  const run = spawnSync(condgrep, ["--explain", "--", condition], { encoding: "utf8" });
  const lines = run.stderr.split("\n");
  return lines[2].indexOf("^") - 2;  // both lines are indented by two
}

const started = [];

process.on("exit", () => {
  for (const child of started) if (child.exitCode === null) child.kill("SIGKILL");
});

// A condserve serving `tree` on 127.0.0.1, on the free port it takes and
// says on standard error (kept in ARTIFACTS/condserve.log); ready once
// /healthz answers. Waits at most 10 s.
export async function startServer(tree, indexDir) {
  const log = fs.createWriteStream(path.join(artifacts, "condserve.log"));
  const child = spawn(condserve, ["--listen=127.0.0.1:0", `--index-dir=${indexDir}`, tree],
                      { stdio: ["ignore", "ignore", "pipe"] });
  started.push(child);
  let said = "";
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("condserve said no address in 10 s")), 10000);
    child.stderr.on("data", (chunk) => {
      log.write(chunk);
      said += chunk;
      const address = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(said);
      if (address) {
        clearTimeout(timer);
        resolve(address[1]);
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`condserve exited with ${code}: ${said}`));
    });
  });
  for (let attempt = 0; attempt < 100; ++attempt) {
    try {
      if ((await fetch(`${origin}/healthz`)).ok) return { origin, child };
    } catch (_) { /* not answering yet */ }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`condserve at ${origin} did not answer /healthz`);
}

export async function stopServer(child) {
  if (!child || child.exitCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
  await exited;
  clearTimeout(timer);
}

export function launchBrowser() {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
           "--disable-extensions", "--font-render-hinting=none"],
  });
}

// Types `text` into the condition box after clearing it, one key at a time
// (each key a new search), and waits until the page has settled on it.
export async function typeCondition(page, text) {
  await page.focus("#q");
  await page.keyboard.down("Control");
  await page.keyboard.press("a");
  await page.keyboard.up("Control");
  await page.keyboard.press("Backspace");
  await page.keyboard.type(text);
  return settled(page, text);
}

export async function settled(page, text) {
  await page.waitForFunction((q) => {
    const results = document.getElementById("results");
    const input = document.getElementById("q");
    const explained = q.trim() === "" || document.getElementById("explain").dataset.q === q;
    return input.value === q && results.dataset.q === q && explained &&
           ["done", "refused", "never", "error"].includes(results.dataset.state);
  }, { timeout: 10000 }, text);
  return page.$eval("#results", (results) => results.dataset.state);
}

// The rows the page shows, in the reference's shape.
export async function shownRows(page) {
  const rows = await page.$$eval("#results .row", (elements) => elements.map((row) => [
    row.dataset.path, Number(row.dataset.line),
    row.classList.contains("match") ? "match" : "context",
    row.querySelector(".code").textContent,
    [...row.querySelectorAll("mark")].map((mark) => mark.textContent),
  ]));
  return sortRows(rows);
}
