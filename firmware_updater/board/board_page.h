#pragma once

#include <string_view>

namespace fwu {

// The board page (board/board.html, built into the board's module unchanged): one
// HTML file with its style and script, nothing fetched from elsewhere. It
// shows a tile per socket, the header's counts and a strip of the sockets
// that need a hand, all on one screen up to 64 sockets (its script picks the
// grid and the type size from the socket count and the window), and keeps
// them up to date from GET /events (board/board_server.h) with no reload.
// Every text of the data goes into the page through textContent, never as
// markup; the CSP allows its one <style> and one <script> by their hashes.
//
// DOM, for those who test or style it: #tiles holds one
// <article class="tile" data-usb-path="1-1" data-state="updating"
// data-shows="stalled"> a socket (data-shows: what the header's "now"
// counts it as: updating, stalled, verifying, updated, failed, waiting,
// idle), with .usb-path, .sign, .state (the state's .word and the .action to
// take: colour is never its only sign), .band (the attention band), .label
// (the run's "again: ..." or "retry", else empty), .stage (the step), a
// role="progressbar" whose aria-valuenow is the per cent over the whole
// update, .message (or the time since the last report, or the countdown to
// free), .last-failure, .serial, .note (a record line not written, the time
// back, another image) and .since; the header's #now-<what>, #total-updated,
// #total-failed, #total-last-hour, #shift-* and #image-version, #image-md5;
// #hands holds a .hand data-usb-path data-why (failed, stalled, not_free,
// attention) a socket that needs a hand; #warnings a line per serial number
// found on several units; #lost the notice of a station out of reach.
//
// Read-only and alive for the whole process; any thread.
std::string_view board_page();

}  // namespace fwu
