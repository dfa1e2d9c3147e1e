#pragma once

#include <chrono>
#include <string>

#include "board/board_state.h"

namespace fwu {

// The board as JSON, the same for GET /api/sockets and each Server-Sent
// Event on /events:
//
//   {"sockets":[{"usb_path":"1-1","serial":"SN" or "","state":"updating",
//                "stage":"main code and FPGA core" or "","sent":123,"bytes":456,
//                "percent":27,"message":"" ,"since":"2026-12-16T08:00:00Z",
//                "seconds":12,"log":"/logs/1-1" or null,
//                "label":"again"|"retry"|null,
//                "again":{"at":"2026-12-15T10:04:46Z","usb_path":"1-2"} or null,
//                "record_error":"why" or null,"returned_after":1.8 or null,
//                "image_md5":"hex" or null}],
//    "totals":{"updated":N,"failed":N,"last_hour":N,"running":N,
//              "record_failures":N},
//    "warnings":[{"serial":"SN","usb_paths":["1-1","1-2"]}],
//    "image":{"md5":"hex","version":"0.7.0"}}
//
// `percent` is of the bytes sent in the current stage (0-100, rounded
// down); `since` is UTC; `seconds` the time in the state when the view was
// taken; `log` is set when the socket's last failed run has a log file.
// `label` says why the socket's run (going, or the last one while its
// result is up) is not its unit's plain first; `again` when and where the
// serial number was updated before. `record_error`: the updated unit's
// record line was not written, why. `returned_after`: the seconds its unit
// took to come back into its main application. `image_md5`: the image a
// unit updated before the station's restart got. `warnings`: serial numbers
// found on several units, the last 16.
// Text that is not UTF-8 (a device's serial number) has its bad bytes
// replaced. Pure: any thread.
std::string board_json(const BoardView& view);

// `when` as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace fwu
