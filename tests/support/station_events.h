#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace fwu::test {

// A line of the flashing station's output cut at its tabs: local time, USB
// path, serial number, event, details.
using Fields = std::vector<std::string>;

inline std::vector<Fields> event_lines(const std::string& out) {
    std::vector<Fields> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        Fields fields;
        std::istringstream cut(line);
        for (std::string field; std::getline(cut, field, '\t');) {
            fields.push_back(field);
        }
        lines.push_back(fields);
    }
    return lines;
}

// The lines of `event`, on `usb_path` when that is not empty.
inline std::vector<Fields> events_of(const std::string& out, const std::string& event,
                                     const std::string& usb_path = "") {
    std::vector<Fields> found;
    for (Fields& f : event_lines(out)) {
        if (f.size() >= 4 && f[3] == event && (usb_path.empty() || f[1] == usb_path)) {
            found.push_back(std::move(f));
        }
    }
    return found;
}

}  // namespace fwu::test
