// The search page of condserve. As the condition is typed, it is explained
// through /api/explain and searched through /api/search, whose JSON Lines
// (begin, match, context, end, summary) are rendered as they stream in. Each
// keystroke starts a new generation: the requests of the one before are
// aborted, and nothing of an older generation is drawn after a newer one has
// begun. Text from files and queries is only ever inserted as text nodes.
//
// The URL's fragment holds the search: #q=...&glob=...&context=N&files=1 and,
// for a permalink to a line, &path=FILE&line=N.
"use strict";

(() => {
  const kMaxLines = 1000;
  const kFileWindow = 200;  // lines shown around the line in the file view

  const $ = (id) => document.getElementById(id);
  const ui = {
    form: $("search-form"),
    q: $("q"),
    glob: $("glob"),
    context: $("context"),
    files: $("files"),
    explain: $("explain"),
    explainEmpty: $("explain-empty"),
    refusal: $("refusal"),
    refusalMessage: $("refusal-message"),
    refusalText: $("refusal-text"),
    refusalCaret: $("refusal-caret"),
    never: $("never"),
    analysis: $("analysis"),
    words: $("words"),
    required: $("required"),
    canonical: $("canonical"),
    resultsView: $("results-view"),
    status: $("status"),
    cut: $("cut"),
    results: $("results"),
    fileView: $("file-view"),
    fileTitle: $("file-title"),
    fileStatus: $("file-status"),
    fileLines: $("file-lines"),
    fileEarlier: $("file-earlier"),
    fileLater: $("file-later"),
    back: $("back"),
  };

  // ---- Text: the API's {"text": ...} or {"bytes": base64} as UTF-8 bytes.

  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8");  // replacement characters, no throw

  function bytesOf(data) {
    if (!data) return new Uint8Array(0);
    if (typeof data.text === "string") return encoder.encode(data.text);
    if (typeof data.bytes === "string") {
      const binary = atob(data.bytes);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
      return bytes;
    }
    return new Uint8Array(0);
  }

  function textOf(data) {
    if (data && typeof data.text === "string") return data.text;
    return decoder.decode(bytesOf(data));
  }

  // The line without its line terminator.
  function withoutNewline(bytes) {
    let end = bytes.length;
    if (end > 0 && bytes[end - 1] === 0x0a) --end;
    if (end > 0 && bytes[end - 1] === 0x0d) --end;
    return bytes.subarray(0, end);
  }

  // Appends the line's bytes to `parent`, the submatches' byte ranges in
  // <mark>: each piece is decoded on its own, so the offsets are bytes of the
  // UTF-8 line, never UTF-16 indexes of a decoded string.
  function appendHighlighted(parent, bytes, submatches) {
    const ranges = (submatches || [])
      .map((s) => [Math.max(0, s.start | 0), Math.min(bytes.length, s.end | 0)])
      .filter(([start, end]) => end > start)
      .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let at = 0;
    for (const [start, end] of ranges) {
      if (end <= at) continue;
      const from = Math.max(start, at);
      if (from > at) parent.append(decoder.decode(bytes.subarray(at, from)));
      const mark = document.createElement("mark");
      mark.textContent = decoder.decode(bytes.subarray(from, end));
      parent.append(mark);
      at = end;
    }
    if (at < bytes.length) parent.append(decoder.decode(bytes.subarray(at)));
  }

  // ---- The state in the URL's fragment.

  function readHash() {
    const params = new URLSearchParams(location.hash.replace(/^#/, ""));
    const line = parseInt(params.get("line") || "", 10);
    return {
      q: params.get("q") || "",
      glob: params.get("glob") || "",
      context: params.get("context") || "0",
      files: params.get("files") === "1",
      path: params.get("path"),
      line: Number.isFinite(line) && line > 0 ? line : null,
    };
  }

  function searchHash(extra) {
    const params = new URLSearchParams();
    params.set("q", ui.q.value);
    if (ui.glob.value.trim()) params.set("glob", ui.glob.value.trim());
    if (ui.context.value !== "0") params.set("context", ui.context.value);
    if (ui.files.checked) params.set("files", "1");
    for (const [key, value] of Object.entries(extra || {})) params.set(key, value);
    return "#" + params.toString();
  }

  function globs() {
    return ui.glob.value.split(/[\s,]+/).filter((g) => g !== "");
  }

  // ---- Generations: one per change of the search; older ones are aborted.

  let generation = 0;
  let controller = null;
  let pendingTarget = null;  // {path, line} of a permalink, until its row is drawn

  function startGeneration() {
    if (controller) controller.abort();
    controller = new AbortController();
    return { id: ++generation, signal: controller.signal, started: performance.now() };
  }

  // Whether `gen` is the newest and not stopped (its explanation aborts its
  // search once it finds that the condition can show nothing).
  const current = (gen) => gen.id === generation && !gen.signal.aborted;

  // ---- The explanation.

  // The server's analysis ({"ok": false, "error": REASON, "message",
  // "column"} or {"ok": true, "canonical", "words": [{"word", "required"}],
  // "never_true"}) as {refused: {message, reason, column}} or {canonical,
  // words: [{text, required}], neverTrue}.
  function normalizeExplain(body) {
    if (body.ok === false) {
      return {
        refused: {
          message: body.message || String(body.error || "the condition is malformed"),
          reason: String(body.error || ""),
          column: Number(body.column) || 0,
        },
      };
    }
    return {
      canonical: body.canonical || "",
      words: (body.words || []).map((w) => ({ text: w.word, required: !!w.required })),
      neverTrue: body.never_true === true,
    };
  }

  function showExplain(analysis) {
    ui.explainEmpty.hidden = analysis !== null;
    ui.refusal.hidden = !(analysis && analysis.refused);
    ui.never.hidden = !(analysis && analysis.neverTrue);
    ui.analysis.hidden = !(analysis && !analysis.refused);
    if (!analysis) return;
    if (analysis.refused) {
      const { message, column } = analysis.refused;
      ui.refusalMessage.textContent = message;
      ui.refusalText.textContent = ui.q.value;
      ui.refusalCaret.textContent = " ".repeat(caretColumn(ui.q.value, column)) + "^";
      return;
    }
    ui.words.replaceChildren(...analysis.words.map((word) => {
      const chip = document.createElement("span");
      chip.className = word.required && !analysis.neverTrue ? "word required" : "word";
      chip.textContent = word.text;
      if (word.required && !analysis.neverTrue) chip.title = "every match contains it";
      return chip;
    }));
    const required = analysis.neverTrue ? []
      : analysis.words.filter((w) => w.required).map((w) => w.text);
    ui.required.textContent = required.length ? required.join(", ") : "(no word)";
    ui.canonical.textContent = analysis.canonical;
  }

  // Characters before the byte at `column` (from 1) of the UTF-8 text, so that
  // the caret stands under the character the server pointed at.
  function caretColumn(text, column) {
    const bytes = encoder.encode(text);
    const before = Math.min(Math.max(column - 1, 0), bytes.length);
    return [...decoder.decode(bytes.subarray(0, before))].length;
  }

  async function explain(gen) {
    const url = "/api/explain?" + new URLSearchParams({ q: ui.q.value });
    let body;
    try {
      const response = await fetch(url, { signal: gen.signal });
      body = await response.json();
    } catch (error) {
      if (error.name !== "AbortError" && current(gen)) showError("explain", error);
      return null;
    }
    if (!current(gen)) return null;
    const analysis = normalizeExplain(body);
    showExplain(analysis);
    ui.explain.dataset.q = ui.q.value;
    if (analysis.refused || analysis.neverTrue) {
      // No result can be shown for it: the search of this generation stops.
      finishResults(gen, analysis.refused ? "refused" : "never");
      ui.status.textContent = analysis.refused ? "" : "No line can match.";
      controller.abort();
    }
    return analysis;
  }

  // ---- The results.

  // The rendering of one search; its DOM replaces the previous results only
  // when the first of its events arrives, so that typing does not flicker.
  class ResultsRenderer {
    constructor(gen, options) {
      this.gen = gen;
      this.options = options;
      this.root = document.createElement("div");
      this.files = 0;
      this.lines = 0;
      this.group = null;   // the <ol> of the current file
      this.path = null;
      this.lastLine = 0;
      this.placed = false;
    }

    place() {
      if (this.placed) return;
      this.placed = true;
      ui.results.replaceChildren(...this.root.childNodes);
      this.root = ui.results;
    }

    event(event) {
      const data = event.data || {};
      switch (event.type) {
        case "begin": return this.begin(data);
        case "match": return this.line(data, true);
        case "context": return this.line(data, false);
        case "end": return null;
        case "summary": return this.summary(data);
        case "error": throw new Error(data.message || "the search failed");
        default: return null;
      }
    }

    begin(data) {
      this.path = textOf(data.path);
      this.lastLine = 0;
      this.files += 1;
      const section = document.createElement("section");
      section.className = "file";
      section.dataset.path = this.path;
      const name = document.createElement("button");
      name.type = "button";
      name.className = "file-name";
      name.textContent = this.path;
      name.dataset.action = "open";
      section.append(name);
      this.group = document.createElement("ol");
      this.group.className = "lines";
      this.group.setAttribute("aria-label", this.path);
      section.append(this.group);
      this.root.append(section);
    }

    line(data, isMatch) {
      if (!this.group) this.begin(data);
      const number = data.line_number;
      if (this.options.context !== "0" && this.lastLine && number > this.lastLine + 1) {
        const gap = document.createElement("li");
        gap.className = "gap";
        gap.setAttribute("aria-hidden", "true");
        gap.textContent = "\u22ef";
        this.group.append(gap);
      }
      if (number) this.lastLine = number;
      if (isMatch) this.lines += 1;
      this.group.append(resultRow(this.path, number, data, isMatch, this.options));
    }

    summary(data) {
      const stats = data.stats || {};
      // condgrep's summary, and the server's: whether the lines were cut at
      // max, and how many lines were selected in all.
      const total = firstNumber(data.selected_lines, stats.matched_lines);
      const cut = data.cut === true || (total !== null && total > this.lines);
      return { total: total ?? this.lines, cut, elapsed: data.elapsed_total };
    }
  }

  function firstNumber(...values) {
    for (const value of values) if (typeof value === "number") return value;
    return null;
  }

  function resultRow(path, number, data, isMatch, options) {
    const row = document.createElement("li");
    row.className = isMatch ? "row match" : "row context";
    row.dataset.path = path;
    if (number) row.dataset.line = String(number);
    if (isMatch) row.tabIndex = -1;
    const link = document.createElement(number ? "a" : "span");
    link.className = "ln";
    if (number) {
      link.href = searchHash({ path, line: String(number) });
      link.textContent = String(number);
      link.setAttribute("aria-label", `${path} line ${number}`);
      if (!isMatch) link.tabIndex = -1;
    }
    const code = document.createElement("span");
    code.className = "code";
    appendHighlighted(code, withoutNewline(bytesOf(data.lines)),
                      isMatch ? data.submatches : []);
    row.append(link, code);
    return row;
  }

  function finishResults(gen, state) {
    if (!current(gen)) return;
    ui.results.dataset.state = state;
    if (state === "refused" || state === "never" || state === "error" || state === "idle") {
      ui.results.replaceChildren();
      ui.cut.hidden = true;
    }
  }

  function showError(what, error) {
    ui.status.textContent = `The ${what} failed: ${error.message || error}`;
  }

  // Reads the response's JSON Lines as they arrive and hands each event over.
  // A line "--" (the break between groups of context lines that condgrep's
  // writer puts between files) carries nothing the events do not say.
  async function* jsonLines(response) {
    const reader = response.body.getReader();
    const streamDecoder = new TextDecoder("utf-8");
    let buffer = "";
    for (;;) {
      const { done, value } = await reader.read();
      buffer += done ? streamDecoder.decode() : streamDecoder.decode(value, { stream: true });
      let newline;
      while ((newline = buffer.indexOf("\n")) >= 0) {
        const text = buffer.slice(0, newline);
        buffer = buffer.slice(newline + 1);
        if (text.trim() && text !== "--") yield JSON.parse(text);
      }
      if (done) break;
    }
    if (buffer.trim() && buffer !== "--") yield JSON.parse(buffer);
  }

  // The search's response; while the server is busy with as many searches
  // as it takes (503, as when searches of aborted keystrokes still finish),
  // asked again, a little later each time, for about five seconds in all.
  // Null once a newer generation has begun.
  async function fetchSearch(url, gen) {
    for (let attempt = 0; ; ++attempt) {
      const response = await fetch(url, { signal: gen.signal });
      if (response.status !== 503 || attempt === 12) return response;
      await new Promise((resolve) => setTimeout(resolve, Math.min(25 << attempt, 500)));
      if (!current(gen)) return null;
    }
  }

  // Resolves after the next frame is drawn (at once in a hidden tab, which
  // draws none).
  function nextPaint() {
    return new Promise((resolve) => {
      if (document.hidden) setTimeout(resolve, 0);
      else requestAnimationFrame(() => setTimeout(resolve, 0));
    });
  }

  async function search(gen) {
    const options = { context: ui.context.value, files: ui.files.checked };
    const params = new URLSearchParams({ q: ui.q.value });
    for (const glob of globs()) params.append("path", glob);
    if (options.context !== "0") params.set("context", options.context);
    if (options.files) params.set("files", "1");
    params.set("max", String(kMaxLines));

    ui.results.dataset.state = "running";
    ui.results.dataset.q = ui.q.value;
    for (const child of ui.results.children) child.classList.add("stale");
    ui.status.textContent = "Searching\u2026";

    const renderer = new ResultsRenderer(gen, options);
    let outcome = null;
    try {
      const response = await fetchSearch("/api/search?" + params, gen);
      if (!response) return;
      if (!response.ok) {
        let body = {};
        try { body = await response.json(); } catch (_) { /* the status line says it */ }
        if (!current(gen)) return;
        if (body.ok === false && "column" in body) {
          // The condition was refused: the same answer /api/explain gives.
          showExplain(normalizeExplain(body));
          ui.explain.dataset.q = ui.q.value;
          finishResults(gen, "refused");
          ui.status.textContent = "";
          return;
        }
        throw new Error(body.message || `${response.status} ${response.statusText}`);
      }
      let yielded = performance.now();
      let painted = false;
      for await (const event of jsonLines(response)) {
        if (!current(gen)) return;
        renderer.place();
        const result = renderer.event(event);
        if (event.type === "summary") outcome = result;
        if (pendingTarget) revealTarget();
        // Lines that arrive faster than they are drawn would keep the stream's
        // reads resolving without a frame in between: the first line is
        // painted at once, and the browser gets a frame every 12 ms after.
        if (!painted && renderer.lines > 0) {
          painted = true;
          await nextPaint();
          yielded = performance.now();
        } else if (performance.now() - yielded > 12) {
          await new Promise((resolve) => setTimeout(resolve, 0));
          yielded = performance.now();
        }
      }
    } catch (error) {
      if (error.name === "AbortError" || !current(gen)) return;
      finishResults(gen, "error");
      showError("search", error);
      return;
    }
    if (!current(gen)) return;
    renderer.place();
    const elapsed = performance.now() - gen.started;
    showSummary(renderer, outcome, elapsed);
    ui.results.dataset.state = "done";
    if (pendingTarget) revealTarget(true);
  }

  function showSummary(renderer, outcome, elapsed) {
    const total = outcome ? outcome.total : renderer.lines;
    const cut = outcome ? outcome.cut : false;
    const noun = ui.files.checked ? "file" : "line";
    const taken = outcome?.elapsed;
    const server = taken && typeof taken.secs === "number"
      ? `, ${(taken.secs * 1e3 + (taken.nanos || 0) / 1e6).toFixed(1)} ms in the server` : "";
    ui.status.textContent =
      `${plural(total, noun)} in ${plural(renderer.files, "file")}, ` +
      `${Math.round(elapsed)} ms${server}.`;
    ui.cut.hidden = !cut;
    ui.cut.textContent = cut
      ? `Showing the first ${format(renderer.lines)} of ${format(total)} lines.` : "";
  }

  const format = (n) => n.toLocaleString("en-US");
  const plural = (n, noun) => `${format(n)} ${noun}${n === 1 ? "" : "s"}`;

  // ---- One change of the search: explain and search side by side.

  function update() {
    const gen = startGeneration();
    if (history.replaceState) {
      const hash = ui.q.value ? searchHash() : location.pathname;
      if (!pendingTarget) history.replaceState(null, "", hash);
    }
    ui.explain.dataset.q = "";  // until this condition's analysis arrives
    if (ui.q.value.trim() === "") {
      showExplain(null);
      finishResults(gen, "idle");
      ui.results.dataset.q = "";
      ui.status.textContent = "";
      return;
    }
    explain(gen);
    search(gen);
  }

  // ---- Moving between results, and the permalink's target.

  function rows() {
    return [...ui.results.querySelectorAll(".row.match")];
  }

  function focusRow(row) {
    if (!row) return;
    for (const other of ui.results.querySelectorAll(".row.selected")) {
      other.classList.remove("selected");
    }
    row.classList.add("selected");
    row.focus();
    row.scrollIntoView({ block: "nearest" });
  }

  function moveSelection(step) {
    const all = rows();
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement.closest?.(".row.match"));
    const next = at < 0 ? (step > 0 ? 0 : all.length - 1)
                        : Math.min(all.length - 1, Math.max(0, at + step));
    focusRow(all[next]);
  }

  function revealTarget(final) {
    const { path, line } = pendingTarget;
    const row = [...ui.results.querySelectorAll(".row")].find(
      (r) => r.dataset.path === path && r.dataset.line === String(line));
    if (!row && !final) return;
    pendingTarget = null;
    if (!row) return;
    row.classList.add("target");
    if (row.tabIndex < 0 && !row.classList.contains("match")) row.tabIndex = -1;
    row.scrollIntoView({ block: "center" });
    row.focus({ preventScroll: true });
  }

  // ---- The file view.

  let fileShown = null;  // {path, line, start, end, returnTo}

  async function openFile(path, line, returnTo) {
    fileShown = { path, line, start: Math.max(1, line - kFileWindow / 2), returnTo };
    fileShown.end = fileShown.start + kFileWindow - 1;
    ui.fileTitle.textContent = path;
    ui.fileLines.replaceChildren();
    ui.resultsView.hidden = true;
    ui.fileView.hidden = false;
    ui.back.focus();
    await loadFileLines(fileShown.start, fileShown.end, "replace");
  }

  // The served file's lines start..end, in whatever shape the server gives
  // them: JSON Lines of line events, or one JSON object with an array.
  async function fetchFileLines(path, start, end) {
    const params = new URLSearchParams({ path, start: String(start), end: String(end) });
    const response = await fetch("/api/file?" + params);
    if (!response.ok) {
      let message = `${response.status} ${response.statusText}`;
      try { message = (await response.json()).message || message; } catch (_) { /* as is */ }
      throw new Error(message);
    }
    const lines = [];
    const push = (number, data) => lines.push({ number, bytes: withoutNewline(bytesOf(data)) });
    const type = response.headers.get("content-type") || "";
    if (type.includes("ndjson")) {
      for await (const event of jsonLines(response)) {
        const data = event.data || event;
        if (data.line_number) push(data.line_number, data.lines || data.line);
      }
    } else {
      const body = await response.json();
      const list = body.lines || [];
      list.forEach((item, i) => {
        if (typeof item === "string") push((body.start || start) + i, { text: item });
        else push(item.line_number ?? item.number ?? (body.start || start) + i,
                  item.lines || item.line || item);
      });
    }
    return lines;
  }

  async function loadFileLines(start, end, where) {
    const shown = fileShown;
    ui.fileStatus.textContent = "Loading\u2026";
    let lines;
    try {
      lines = await fetchFileLines(shown.path, start, end);
    } catch (error) {
      if (shown === fileShown) ui.fileStatus.textContent = `Cannot show the file: ${error.message}`;
      return;
    }
    if (shown !== fileShown) return;
    const items = lines.map(({ number, bytes }) => {
      const item = document.createElement("li");
      item.className = number === shown.line ? "row target" : "row";
      item.dataset.line = String(number);
      item.id = "L" + number;
      const ln = document.createElement("span");
      ln.className = "ln";
      ln.textContent = String(number);
      const code = document.createElement("span");
      code.className = "code";
      code.textContent = decoder.decode(bytes);
      item.append(ln, code);
      return item;
    });
    if (where === "before") ui.fileLines.prepend(...items);
    else if (where === "after") ui.fileLines.append(...items);
    else ui.fileLines.replaceChildren(...items);
    if (lines.length) {
      shown.start = Math.min(shown.start, lines[0].number);
      if (where !== "before") shown.end = lines[lines.length - 1].number;
    }
    shown.atEnd = where !== "before" && lines.length < end - start + 1;
    ui.fileEarlier.hidden = shown.start <= 1;
    ui.fileLater.hidden = !!shown.atEnd;
    ui.fileStatus.textContent = lines.length ? `Lines ${format(shown.start)} to ${format(shown.end)}.`
                                             : "No such line in the file.";
    if (where === "replace") {
      const target = ui.fileLines.querySelector(".row.target");
      if (target) target.scrollIntoView({ block: "center" });
    }
  }

  function closeFile() {
    if (!fileShown) return;
    const returnTo = fileShown.returnTo;
    fileShown = null;
    ui.fileView.hidden = true;
    ui.resultsView.hidden = false;
    if (returnTo && returnTo.isConnected) focusRow(returnTo);
    else ui.q.focus();
  }

  // ---- Events.

  function applyHash() {
    const state = readHash();
    const changed = state.q !== ui.q.value || state.glob !== ui.glob.value ||
                    state.context !== ui.context.value || state.files !== ui.files.checked;
    ui.q.value = state.q;
    ui.glob.value = state.glob;
    ui.context.value = [...ui.context.options].some((o) => o.value === state.context)
      ? state.context : "0";
    ui.files.checked = state.files;
    pendingTarget = state.path && state.line ? { path: state.path, line: state.line } : null;
    if (fileShown) closeFile();
    if (changed || ui.results.dataset.state === "idle") update();
    else if (pendingTarget) revealTarget(ui.results.dataset.state === "done");
  }

  for (const input of [ui.q, ui.glob]) input.addEventListener("input", update);
  for (const input of [ui.context, ui.files]) input.addEventListener("change", update);
  ui.form.addEventListener("submit", (event) => {
    event.preventDefault();
    moveSelection(1);
  });

  ui.results.addEventListener("click", (event) => {
    if (event.target.closest("a")) return;  // a permalink: the fragment changes
    const row = event.target.closest(".row");
    const file = event.target.closest(".file");
    if (!file) return;
    if (row && row.dataset.line) {
      openFile(row.dataset.path, Number(row.dataset.line), row);
    } else if (event.target.closest("[data-action=open]")) {
      const first = file.querySelector(".row.match");
      openFile(file.dataset.path, first ? Number(first.dataset.line) : 1, first);
    }
  });

  ui.back.addEventListener("click", closeFile);
  ui.fileEarlier.addEventListener("click", () => {
    const end = fileShown.start - 1;
    loadFileLines(Math.max(1, end - kFileWindow + 1), end, "before");
  });
  ui.fileLater.addEventListener("click", () => {
    loadFileLines(fileShown.end + 1, fileShown.end + kFileWindow, "after");
  });

  window.addEventListener("hashchange", applyHash);

  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const typing = event.target.matches?.("input, select, textarea");
    if (event.key === "Escape") {
      if (fileShown) {
        event.preventDefault();
        closeFile();
      } else if (!typing) {
        ui.q.focus();
      }
      return;
    }
    if (fileShown) return;
    if (event.key === "/" && !typing) {
      event.preventDefault();
      ui.q.focus();
      ui.q.select();
      return;
    }
    if (event.key === "ArrowDown" && event.target === ui.q) {
      event.preventDefault();
      moveSelection(1);
      return;
    }
    if (typing) return;
    const step = { ArrowDown: 1, j: 1, ArrowUp: -1, k: -1 }[event.key];
    if (step) {
      event.preventDefault();
      moveSelection(step);
      return;
    }
    const row = event.target.closest?.(".row");
    if (event.key === "Enter" && row && row === event.target && row.dataset.line) {
      event.preventDefault();
      openFile(row.dataset.path, Number(row.dataset.line), row);
    }
  });

  applyHash();
  if (!ui.q.value) ui.q.focus();
})();
