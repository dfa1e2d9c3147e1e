#!/usr/bin/env node
// Looks at how the station's board fits a screen, for the board's layout
// test (tests/board_layout_test.cpp).
//
//   node board_fit.js URL PLAN [PROFILE]
//
// PLAN is JSON: {"until": {"tiles": N, "shows": {"1-3": "failed", ...},
// "lost": true (the notice of a lost station up)}, or a list of such stages
// waited for in turn,
// "within_ms": MS, "views": [{"width": W, "height": H, "shot": PATH}, ...]}.
// Opens URL in headless Chromium at the first view's size, in a browser
// whose profile is the empty directory PROFILE, and writes JSON lines on
// stdout:
//   {"event":"loaded"}                  the page has loaded
//   {"event":"reached","stage":I,"ms":MS}
//                                       each stage but the last, once the page
//                                       shows it
//   {"event":"ready","ms":MS}           the page shows N tiles and each named
//                                       socket shows what PLAN says, MS after
//                                       the load; "ready" with "timed_out":
//                                       true and the last look after
//                                       within_ms instead
//   {"event":"view","width":W,"height":H,"shot":PATH,"look":{...}}
//                                       for each view, in order: the page
//                                       resized to it, a screenshot in PATH
//                                       and the look of the page as the
//                                       screenshot shows it (taken before and
//                                       after it, until both agree)
//   {"event":"failure","what":TEXT}     the page threw, or asked for
//                                       anything from another origin
// A look is {viewport, scroll: {width, height}, main: {scroll_height,
// client_height}, header: rect, hands: rect, tiles: [{usb_path, shows,
// state, action, progress, step, message, last_failure, band (null when
// not in view), rect, path_px, state_px, sign_px, state_visible,
// message_visible (wholly inside the tile)}], strip: [{usb_path, why,
// text}], now: {updating, ...} as the header shows them (text), grid:
// {cols, rows, fit}, lost: the notice of a lost station, or null}.
// The driver exits 0 when done, 1 when a failure was written, 2 when the
// browser cannot be started or the page cannot be opened.
"use strict";

const puppeteer = require("puppeteer-core");

const [url, planText, profile] = process.argv.slice(2);
if (!url || !planText) {
    process.stderr.write("usage: board_fit.js URL PLAN [PROFILE]\n");
    process.exit(2);
}
const plan = JSON.parse(planText);
const chromium = process.env.FWU_CHROMIUM || "/usr/bin/chromium";
let failed = false;

function say(message) {
    process.stdout.write(JSON.stringify(message) + "\n");
}

// Runs in the page: what it shows now, in one go (one task of the page's).
function look() {
    const rect = (e) => {
        if (!e) return null;
        const r = e.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const text = (root, selector) => {
        const e = root.querySelector(selector);
        return e ? e.textContent : null;
    };
    const px = (root, selector) => {
        const e = root.querySelector(selector);
        return e ? parseFloat(getComputedStyle(e).fontSize) : 0;
    };
    const visible = (root, selector) => {
        const e = root.querySelector(selector);
        if (!e) return false;
        const r = e.getBoundingClientRect();
        const t = root.getBoundingClientRect();
        return r.height > 0 && r.top >= t.top - 0.5 && r.bottom <= t.bottom + 0.5;
    };
    const tiles = [...document.querySelectorAll("#tiles .tile")].map((tile) => ({
        usb_path: text(tile, ".usb-path"),
        shows: tile.getAttribute("data-shows"),
        state: text(tile, ".state"),
        action: text(tile, ".action"),
        progress: tile.querySelector('[role="progressbar"]').getAttribute("aria-valuenow"),
        step: tile.getAttribute("data-step"),
        message: text(tile, ".message"),
        last_failure: visible(tile, ".last-failure") ? text(tile, ".last-failure") : null,
        band: visible(tile, ".band") ? text(tile, ".band") : null,
        rect: rect(tile),
        path_px: px(tile, ".usb-path"),
        state_px: px(tile, ".state"),
        sign_px: px(tile, ".sign"),
        state_visible: visible(tile, ".state"),
        message_visible: visible(tile, ".message"),
    }));
    const strip = [...document.querySelectorAll("#hands .hand[data-why]")].map((h) => ({
        usb_path: h.getAttribute("data-usb-path"),
        why: h.getAttribute("data-why"),
        text: h.textContent,
    }));
    const now = {};
    for (const k of ["updating", "stalled", "verifying", "updated", "failed", "waiting", "idle"]) {
        now[k] = text(document, "#now-" + k);
    }
    const main = document.querySelector("main");
    const grid = document.getElementById("tiles").dataset;
    return {
        viewport: { width: innerWidth, height: innerHeight },
        scroll: {
            width: document.documentElement.scrollWidth,
            height: document.documentElement.scrollHeight,
        },
        main: { scroll_height: main.scrollHeight, client_height: main.clientHeight },
        header: rect(document.querySelector("header")),
        hands: rect(document.getElementById("hands")),
        tiles,
        strip,
        now,
        grid: { cols: grid.cols, rows: grid.rows, fit: grid.fit },
        lost: document.getElementById("lost").hidden ? null : text(document, "#lost"),
    };
}

// Whether a look satisfies `until`, a stage of the plan's "until".
function ready(seen, until) {
    if (until.tiles && seen.tiles.length !== until.tiles) return false;
    if (until.lost && seen.lost === null) return false;
    for (const [path, shows] of Object.entries(until.shows || {})) {
        const tile = seen.tiles.find((t) => t.usb_path === path);
        if (!tile || tile.shows !== shows) return false;
    }
    return true;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
    const first = plan.views[0];
    let browser;
    try {
        browser = await puppeteer.launch({
            executablePath: chromium,
            headless: true,
            pipe: true,
            userDataDir: profile,
            args: [
                "--no-sandbox",
                "--disable-gpu",
                "--disable-quic",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--hide-scrollbars",
                `--window-size=${first.width},${first.height}`,
            ],
            defaultViewport: { width: first.width, height: first.height },
        });
    } catch (error) {
        process.stderr.write(`board_fit: cannot start ${chromium}: ${error.message}\n`);
        process.exit(2);
    }
    const page = await browser.newPage();
    const origin = new URL(url).origin;
    page.on("pageerror", (error) => {
        failed = true;
        say({ event: "failure", what: `the page threw: ${error.message}` });
    });
    page.on("request", (request) => {
        const target = request.url();
        if (!target.startsWith(origin + "/") && !target.startsWith("data:")) {
            failed = true;
            say({ event: "failure", what: `asked for ${target}` });
        }
    });
    try {
        await page.goto(url, { waitUntil: "load", timeout: 30000 });
    } catch (error) {
        process.stderr.write(`board_fit: cannot open ${url}: ${error.message}\n`);
        await browser.close().catch(() => {});
        process.exit(2);
    }
    const loaded = Date.now();
    say({ event: "loaded" });

    const stages = Array.isArray(plan.until) ? plan.until : [plan.until || {}];
    let seen;
    for (let stage = 0; stage < stages.length; ++stage) {
        seen = await page.evaluate(look);
        while (!ready(seen, stages[stage]) && Date.now() - loaded < (plan.within_ms || 60000)) {
            await sleep(100);
            seen = await page.evaluate(look);
        }
        if (stage + 1 < stages.length) say({ event: "reached", stage, ms: Date.now() - loaded });
    }
    if (ready(seen, stages[stages.length - 1])) {
        say({ event: "ready", ms: Date.now() - loaded });
    } else {
        say({ event: "ready", ms: Date.now() - loaded, timed_out: true, look: seen });
    }

    for (const view of plan.views) {
        await page.setViewport({ width: view.width, height: view.height });
        // The grid follows a resize on the next frames.
        await page.evaluate(
            () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        await sleep(300);
        let before, after;
        for (let tries = 0; tries < 20; ++tries) {
            before = await page.evaluate(look);
            await page.screenshot({ path: view.shot });
            after = await page.evaluate(look);
            if (JSON.stringify(before) === JSON.stringify(after)) break;
        }
        say({ event: "view", width: view.width, height: view.height, shot: view.shot,
              agreed: JSON.stringify(before) === JSON.stringify(after), look: after });
    }
    await browser.close().catch(() => {});
    process.exit(failed ? 1 : 0);
}

main();
