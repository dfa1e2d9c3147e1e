#pragma once

#include <string_view>

namespace fwu {

// The board page (board/board.html, built into the board's module unchanged): one
// HTML file with its style and script, nothing fetched from elsewhere. It
// shows a tile per socket and the totals, and keeps them up to date from
// GET /events (board/board_server.h) with no reload. Every text of the data
// goes into the page through textContent, never as markup.
//
// DOM, for those who test or style it: #tiles holds one
// <article class="tile" data-usb-path="1-1" data-state="updating"> a socket,
// with .usb-path, .serial, .state (the state in words: colour is never its
// only sign), .label (the run's "again: ..." or "retry", else empty), .stage,
// a role="progressbar" whose aria-valuenow is the per cent, .message, .note
// (a record line not written, the time back, another image) and .since; the
// totals are #total-updated, #total-failed and #total-last-hour; #warnings
// holds a line per serial number found on several units.
//
// Read-only and alive for the whole process; any thread.
std::string_view board_page();

}  // namespace fwu
