#!/usr/bin/env node
// Watches the station's board in headless Chromium for the board's browser
// test (tests/board_browser_test.cpp).
//
//   node board_driver.js URL SCREENSHOT [PROFILE]
//
// Opens URL once, at 1920x1080, in a browser whose profile is the empty
// directory PROFILE (made when missing; by default one of puppeteer's own,
// removed when the browser closes), and writes JSON lines on stdout:
//   {"event":"loaded"}                    the page has loaded; the watch is on
//   {"event":"tiles","t":MS,"tiles":[...],"totals":{...},"images":N}
//                                         the tiles as they are now, whenever
//                                         anything in them changed; each tile
//                                         {usb_path, serial, data_state,
//                                         state, progress, message, log (the
//                                         link's href), label}; "images" counts
//                                         the page's img elements
//   {"event":"screenshot","path":P}       SIGUSR1 asked for one and it is in P
//   {"event":"failure","what":TEXT}       something the board must never do:
//                                         navigate or reload after the first
//                                         load, open a dialog, throw, or ask
//                                         for anything from another origin
// SIGTERM closes the browser; the driver then exits 0, or 1 when a failure
// was written. It exits 2 when the browser cannot be started or the page
// cannot be opened.
"use strict";

const puppeteer = require("puppeteer-core");

const [url, screenshotPath, profile] = process.argv.slice(2);
if (!url || !screenshotPath) {
    process.stderr.write("usage: board_driver.js URL SCREENSHOT [PROFILE]\n");
    process.exit(2);
}
const chromium = process.env.FWU_CHROMIUM || "/usr/bin/chromium";
const started = Date.now();
let failed = false;

function say(message) {
    process.stdout.write(JSON.stringify(message) + "\n");
}

function fail(what) {
    failed = true;
    say({ event: "failure", what });
}

// Runs in the page, before its own scripts: reports the tiles whenever a
// mutation changes what they show.
function watchTiles() {
    let last = "";
    const text = (root, selector) => {
        const element = root.querySelector(selector);
        return element ? element.textContent : null;
    };
    const report = () => {
        const tiles = [...document.querySelectorAll("#tiles .tile")].map((tile) => {
            const bar = tile.querySelector('[role="progressbar"]');
            return {
                usb_path: text(tile, ".usb-path"),
                serial: text(tile, ".serial"),
                data_state: tile.getAttribute("data-state"),
                state: text(tile, ".state"),
                progress: bar ? bar.getAttribute("aria-valuenow") : null,
                message: text(tile, ".message"),
                log: tile.querySelector(".log") ? tile.querySelector(".log").getAttribute("href") : null,
                label: text(tile, ".label"),
            };
        });
        const totals = {
            updated: text(document, "#total-updated"),
            failed: text(document, "#total-failed"),
            last_hour: text(document, "#total-last-hour"),
        };
        const images = document.getElementsByTagName("img").length;
        const now = JSON.stringify({ tiles, totals, images });
        if (now !== last) {
            last = now;
            window.fwuTilesChanged(now);
        }
    };
    new MutationObserver(report).observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
    });
    document.addEventListener("DOMContentLoaded", report);
}

async function main() {
    let browser;
    try {
        browser = await puppeteer.launch({
            executablePath: chromium,
            headless: true,
            // DevTools over a pipe: the browser ends with the driver, even
            // when the driver is killed outright.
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
                "--window-size=1920,1080",
            ],
            defaultViewport: { width: 1920, height: 1080 },
        });
    } catch (error) {
        process.stderr.write(`board_driver: cannot start ${chromium}: ${error.message}\n`);
        process.exit(2);
    }
    const page = await browser.newPage();
    const origin = new URL(url).origin;
    let loads = 0;

    await page.exposeFunction("fwuTilesChanged", (json) => {
        say({ event: "tiles", t: Date.now() - started, ...JSON.parse(json) });
    });
    await page.evaluateOnNewDocument(watchTiles);
    page.on("framenavigated", (frame) => {
        if (frame === page.mainFrame() && ++loads > 1) {
            fail(`navigated again, to ${frame.url()}`);
        }
    });
    page.on("dialog", async (dialog) => {
        fail(`${dialog.type()} dialog: ${dialog.message()}`);
        await dialog.dismiss().catch(() => {});
    });
    page.on("pageerror", (error) => fail(`the page threw: ${error.message}`));
    page.on("request", (request) => {
        const target = request.url();
        if (!target.startsWith(origin + "/") && !target.startsWith("data:")) {
            fail(`asked for ${target}`);
        }
    });

    let busy = Promise.resolve();
    process.on("SIGUSR1", () => {
        busy = busy.then(async () => {
            try {
                await page.screenshot({ path: screenshotPath, fullPage: true });
                say({ event: "screenshot", path: screenshotPath });
            } catch (error) {
                fail(`no screenshot: ${error.message}`);
            }
        });
    });
    process.on("SIGTERM", () => {
        busy.then(async () => {
            await browser.close().catch(() => {});
            process.exit(failed ? 1 : 0);
        });
    });

    try {
        await page.goto(url, { waitUntil: "load", timeout: 30000 });
    } catch (error) {
        process.stderr.write(`board_driver: cannot open ${url}: ${error.message}\n`);
        await browser.close().catch(() => {});
        process.exit(2);
    }
    say({ event: "loaded" });
}

main();
