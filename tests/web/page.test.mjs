// The search page in a real browser: headless chromium, driven through
// puppeteer-core, on a condserve that serves a generated tree. What the page
// shows is compared with condgrep --no-index on the same tree.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { AxePuppeteer } from "@axe-core/puppeteer";
import {
  artifacts, kFarLine, kHostile, kLongFile, launchBrowser, makeTree, reference,
  referenceCaret, settled, shownRows, startServer, stopServer, typeCondition,
} from "./harness.mjs";

let folder;
let tree;
let server;
let browser;
let page;
const errors = [];  // page errors and CSP reports: none is allowed

async function newPage() {
  const fresh = await browser.newPage();
  await fresh.setViewport({ width: 1100, height: 800 });
  fresh.on("pageerror", (error) => errors.push(String(error)));
  fresh.on("console", (message) => {
    if (message.type() === "error" && !/Failed to load resource/.test(message.text())) {
      errors.push(message.text());
    }
  });
  return fresh;
}

before(async () => {
  folder = fs.mkdtempSync(path.join(os.tmpdir(), "condserve-page-"));
  tree = path.join(folder, "tree");
  makeTree(tree);
  server = await startServer(tree, path.join(folder, "index"));
  browser = await launchBrowser();
  page = await newPage();
  await page.goto(`${server.origin}/`);
});

after(async () => {
  await browser?.close();
  await stopServer(server?.child);
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

describe("results as the condition is typed", () => {
  const cases = [
    { condition: "alpha and beta" },
    { condition: "gamma or (delta and not epsilon)" },
    { condition: "héllo and wörld" },
    { condition: "日本語 and not héllo", context: "2", args: ["-C", "2"] },
    { condition: "spin_lock and yak", glob: "*.c", args: ["--include=*.c"] },
    { condition: "kappa and lambda", files: true, args: ["--files"] },
  ];
  for (const { condition, context = "0", glob = "", files = false, args = [] } of cases) {
    test(`${condition} ${args.join(" ")}`, async () => {
      await page.select("#context", context);
      await page.$eval("#glob", (input, value) => { input.value = value; }, glob);
      if (await page.$eval("#files", (box) => box.checked) !== files) await page.click("#files");
      const state = await typeCondition(page, condition);
      assert.equal(state, "done", await page.$eval("#status", (element) => element.textContent));
      const expected = reference(tree, condition, args);
      assert.ok(expected.some((row) => row[2] === "match"), "the case finds something");
      assert.deepEqual(await shownRows(page), expected);
      const status = await page.$eval("#status", (element) => element.textContent);
      const lines = expected.filter((row) => row[2] === "match").length;
      assert.match(status, new RegExp(`^${lines} (line|file)s? in \\d+ files?, \\d+ ms`));
    });
  }

  test("results cut at 1,000 lines say so, with how many there were", async () => {
    assert.equal(await typeCondition(page, "filler"), "done");
    const all = reference(tree, "filler").length;
    assert.ok(all > 1000);
    assert.equal((await shownRows(page)).length, 1000);
    const notice = await page.$eval("#cut", (box) => (box.hidden ? "" : box.textContent));
    assert.equal(notice, `Showing the first 1,000 of ${all.toLocaleString("en-US")} lines.`);
    await typeCondition(page, "quartz");
    assert.equal(await page.$eval("#cut", (box) => box.hidden), true);
  });

  test("a newer keystroke aborts the older search, whose late answer never shows", async () => {
    const fresh = await newPage();
    try {
      await fresh.setRequestInterception(true);
      const held = [];
      const failed = [];
      fresh.on("request", (request) => {
        const url = new URL(request.url());
        if (url.pathname === "/api/search" && url.searchParams.get("q") === "alpha") {
          held.push(request);  // answered only after the newer search is shown
        } else {
          request.continue();
        }
      });
      fresh.on("requestfailed", (request) => failed.push(new URL(request.url()).searchParams.get("q")));
      await fresh.goto(`${server.origin}/#q=alpha`);
      await fresh.waitForFunction(() => document.getElementById("q").value === "alpha");
      for (let wait = 0; held.length === 0 && wait < 100; ++wait) await new Promise((r) => setTimeout(r, 50));
      assert.equal(held.length, 1);
      await fresh.focus("#q");
      await fresh.keyboard.press("End");
      await fresh.keyboard.type(" and beta");
      assert.equal(await settled(fresh, "alpha and beta"), "done");
      assert.ok(failed.includes("alpha"), `aborted: ${failed.join(", ")}`);
      const late = JSON.stringify({ type: "match", data: {
        path: { text: "/late/answer" }, lines: { text: "alpha\n" }, line_number: 1,
        absolute_offset: 0, submatches: [{ match: { text: "alpha" }, start: 0, end: 5 }] } });
      await held[0].respond({ status: 200, contentType: "application/x-ndjson", body: late + "\n" })
        .catch(() => {});  // the request is gone: the answer has nowhere to go
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await shownRows(fresh), reference(tree, "alpha and beta"));
    } finally {
      await fresh.close();
    }
  });

  test("the options set back for the cases below", async () => {
    await page.select("#context", "0");
    await page.$eval("#glob", (input) => { input.value = ""; });
    if (await page.$eval("#files", (box) => box.checked)) await page.click("#files");
    assert.equal(await typeCondition(page, "alpha"), "done");
  });
});

describe("the analysis", () => {
  test("a malformed condition: the caret under its column, and no stale results", async () => {
    for (const condition of ["alpha and (beta or", "beta and )", "héllo wörld or and alpha"]) {
      await typeCondition(page, "alpha");
      assert.ok((await shownRows(page)).length > 0);
      assert.equal(await typeCondition(page, condition), "refused",
                   await page.$eval("#status", (element) => element.textContent));
      const where = await page.$eval("#refusal", (box) => ({
        shown: !box.hidden,
        text: box.querySelector("#refusal-text").textContent,
        caret: box.querySelector("#refusal-caret").textContent,
        message: box.querySelector("#refusal-message").textContent,
      }));
      assert.ok(where.shown, condition);
      assert.equal(where.text, condition);
      assert.equal(where.caret, " ".repeat(referenceCaret(condition)) + "^", condition);
      assert.ok(where.message.length > 0);
      assert.deepEqual(await shownRows(page), [], `${condition}: old results still shown`);
    }
    await page.screenshot({ path: path.join(artifacts, "refusal.png") });
  });

  test("a condition that can never be true says so and shows nothing", async () => {
    await typeCondition(page, "alpha");
    assert.equal(await typeCondition(page, "alpha and not alpha"), "never");
    assert.equal(await page.$eval("#never", (box) => box.hidden), false);
    assert.deepEqual(await shownRows(page), []);
  });

  test("the required words are marked, the canonical form on request", async () => {
    await typeCondition(page, "alpha and (beta or gamma)");
    const words = await page.$$eval("#words .word", (chips) =>
      chips.map((chip) => [chip.textContent, chip.classList.contains("required")]));
    assert.deepEqual(words, [["alpha", true], ["beta", false], ["gamma", false]]);
    assert.equal(await page.$eval("#required", (element) => element.textContent), "alpha");
    assert.equal(await page.$eval("#canonical", (code) => code.checkVisibility()), false);
    await page.click("#canonical-box summary");
    assert.equal(await page.$eval("#canonical", (code) => code.checkVisibility()), true);
    assert.match(await page.$eval("#canonical", (code) => code.textContent), /and/);
  });
});

describe("permalinks and the file view", () => {
  test("a permalink in a fresh page reproduces the search and scrolls to the line", async () => {
    const condition = "quartz and marker";
    await typeCondition(page, condition);
    const href = await page.$eval("#results .row.match a.ln", (link) => link.href);
    const url = new URL(href);
    assert.equal(url.pathname, "/");
    const hash = new URLSearchParams(url.hash.slice(1));
    assert.equal(hash.get("q"), condition);
    assert.equal(hash.get("line"), String(kFarLine));

    const fresh = await newPage();
    try {
      await fresh.setViewport({ width: 1100, height: 500 });
      await fresh.goto(`${server.origin}/#q=marker&path=${encodeURIComponent(hash.get("path"))}` +
                       `&line=${kFarLine}&context=10`);
      assert.equal(await settled(fresh, "marker"), "done");
      assert.equal(await fresh.$eval("#context", (select) => select.value), "10");
      const target = await fresh.waitForSelector("#results .row.target");
      const seen = await target.evaluate((row) => {
        const box = row.getBoundingClientRect();
        return { line: row.dataset.line, focused: document.activeElement === row,
                 visible: box.top >= 0 && box.bottom <= window.innerHeight,
                 scrolled: window.scrollY > 0 };
      });
      assert.deepEqual(seen, { line: String(kFarLine), focused: true, visible: true,
                               scrolled: true });
    } finally {
      await fresh.close();
    }
  });

  test("the keyboard: / focuses, j/k and arrows move, Enter opens the file, Escape goes back",
       async () => {
    await page.click("body");
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "q");
    await typeCondition(page, "zeta and theta");
    const expected = reference(tree, "zeta and theta").filter((row) => row[2] === "match");
    assert.ok(expected.length >= 3);
    const selected = () => page.evaluate(() => {
      const row = document.activeElement;
      return [row.dataset.path, Number(row.dataset.line)];
    });
    await page.keyboard.press("ArrowDown");   // from the box to the first result
    const order = await page.$$eval("#results .row.match", (rows) =>
      rows.map((row) => [row.dataset.path, Number(row.dataset.line)]));
    assert.deepEqual(await selected(), order[0]);
    await page.keyboard.press("j");
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await selected(), order[2]);
    await page.keyboard.press("k");
    assert.deepEqual(await selected(), order[1]);

    const [file, line] = order[1];
    await page.keyboard.press("Enter");
    await page.waitForSelector("#file-view:not([hidden]) .row.target");
    const view = await page.$eval("#file-view", (section) => ({
      title: section.querySelector("#file-title").textContent,
      target: Number(section.querySelector(".row.target").dataset.line),
      lines: [...section.querySelectorAll(".row")].map((row) =>
        [Number(row.dataset.line), row.querySelector(".code").textContent]),
      results: document.getElementById("results-view").hidden,
    }));
    assert.equal(view.title, file);
    assert.equal(view.target, line);
    assert.ok(view.results, "the results are hidden behind the file view");
    const onDisk = fs.readFileSync(file, "utf8")
      .split("\n").slice(0, -1).map((text, i) => [i + 1, text]);
    const first = view.lines[0][0];
    assert.deepEqual(view.lines, onDisk.slice(first - 1, first - 1 + view.lines.length));
    assert.ok(first <= line && line < first + view.lines.length);
    await page.screenshot({ path: path.join(artifacts, "file-view.png") });

    await page.keyboard.press("Escape");
    assert.equal(await page.$eval("#file-view", (section) => section.hidden), true);
    assert.deepEqual(await selected(), order[1]);
  });

  test("the file view of a long file shows the lines around a far line", async () => {
    await typeCondition(page, "quartz");
    await page.click("#results .row.match .code");
    const target = await page.waitForSelector("#file-view:not([hidden]) .row.target");
    const text = await target.evaluate((row) => row.querySelector(".code").textContent);
    assert.equal(text, fs.readFileSync(path.join(tree, kLongFile), "utf8").split("\n")[kFarLine - 1]);
    await page.keyboard.press("Escape");
  });
});

describe("text from files and queries stays text", () => {
  test("a file whose name and content are markup shows as text and runs nothing", async () => {
    await typeCondition(page, "onerror");
    const shown = await page.evaluate(() => ({
      names: [...document.querySelectorAll("#results .file-name")].map((b) => b.textContent),
      images: document.querySelectorAll("img, b").length,
      pwned: window.pwned === 1,
    }));
    assert.deepEqual(shown.names, [path.join(tree, kHostile)]);
    assert.equal(shown.images, 0);
    assert.deepEqual((await shownRows(page)).map((row) => row[3]),
                     [kHostile, "before <b>bold</b> onerror &amp; after"]);
    await page.click("#results .row.match .code");
    await page.waitForSelector("#file-view:not([hidden]) .row.target");
    assert.equal(await page.$eval("#file-title", (title) => title.textContent),
                 path.join(tree, kHostile));
    await typeCondition(page, kHostile);   // the query itself is markup too
    assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.keyboard.press("Escape");
  });
});

describe("freshness", () => {
  test("a file changed while the page is open shows its new line on the next keystroke",
       async () => {
    await typeCondition(page, "freshly and written");
    assert.deepEqual(await shownRows(page), []);
    fs.appendFileSync(path.join(tree, "src/file0.c"), "a line freshly written, alpha\n");
    await page.keyboard.type(" ");
    await settled(page, "freshly and written ");
    const rows = await shownRows(page);
    assert.deepEqual(rows.map((row) => [row[0], row[3]]),
                     [[path.join(tree, "src/file0.c"), "a line freshly written, alpha"]]);
  });
});

describe("accessibility and looks", () => {
  for (const scheme of ["light", "dark"]) {
    test(`axe finds no serious or critical issue (${scheme})`, async () => {
      await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      for (const condition of ["alpha and beta", "alpha and (beta"]) {
        await typeCondition(page, condition);
        const { violations } = await new AxePuppeteer(page).analyze();
        const serious = violations.filter((v) => ["serious", "critical"].includes(v.impact));
        assert.deepEqual(serious.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(" ")}`),
                         [], condition);
      }
      await typeCondition(page, "alpha and beta");
      await page.screenshot({ path: path.join(artifacts, `results-${scheme}.png`) });
    });
  }

  test("readable at 200 % zoom: nothing wider than the window", async () => {
    // A window 1,100 pixels wide at 200 %: 550 CSS pixels, each drawn twice.
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
    await page.setViewport({ width: 550, height: 700, deviceScaleFactor: 2 });
    try {
      await typeCondition(page, "alpha and beta");
      const fits = await page.evaluate(() =>
        document.documentElement.scrollWidth <= document.documentElement.clientWidth);
      await page.screenshot({ path: path.join(artifacts, "results-zoom.png") });
      assert.ok(fits, "the page scrolls sideways at 200 %");
    } finally {
      await page.setViewport({ width: 1100, height: 800 });
    }
  });

  test("no script error and no Content-Security-Policy violation on the way", () => {
    assert.deepEqual(errors, []);
  });
});
