#include "run/driver.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "console.h"
#include "link/udev_port_enumerator.h"
#include "protocol/cycles.h"

namespace fwu {

Platform system_platform() {
    Platform platform;
    platform.load_firmware = [] { return load_firmware(); };
    // Connections keep asking the enumerator who is behind their port at
    // every reopen, so it lives as long as the platform.
    platform.findport = [enumerator = std::make_shared<UdevPortEnumerator>()](
                            const DeviceIdentity& unit, const Reserver& reserve) {
        return serial_findport(*enumerator, unit, reserve);
    };
    platform.reserve = [locks = SocketLocks()](const std::string& usb_path) {
        return locks.reserve(usb_path);
    };
    platform.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return platform;
}

namespace {

// The run's end: its result and the text it printed for it.
int ended(RunReport& report, RunResult result, std::string message, int status) {
    report.update([&](RunFacts& facts) {
        facts.result = result;
        facts.message = std::move(message);
        facts.stage = Stage::search;
    });
    return status;
}

// A step failed: the fatal log line, status 1.
int failed(RunReport& report, const std::string& text) {
    const std::string line = fatal_line(text, std::time(nullptr));
    std::fwrite(line.data(), 1, line.size(), stderr);
    return ended(report, RunResult::failed, text, 1);
}

// A step failed, or found another unit in the device's place: then that is
// what ends the run.
int failed(RunReport& report, const Error& err, const FoundPort& found) {
    if (const std::optional<OtherUnit>& other = *found.other_unit) {
        report.update([&](RunFacts& facts) { facts.other_serial = other->serial; });
        return failed(report, other->text);
    }
    return failed(report, err.text());
}

}  // namespace

int run_updater(const Platform& platform, std::string usb_path) {
    RunReport report;
    return run_updater(platform, std::move(usb_path), report);
}

int run_updater(const Platform& platform, std::string usb_path, RunReport& report) {
    // Reservations are asked for through this, which says once per run that
    // there are none to be had here.
    bool told_unreserved = false;
    const Reserver reserve = [&](const std::string& path) {
        Reserve asked = platform.reserve ? platform.reserve(path) : Reserve{};
        if (asked.outcome == Reserve::unavailable && platform.reserve && !told_unreserved) {
            std::fprintf(stderr, "firmware_updater: USB socket not reserved: %s\n",
                         asked.error.text().c_str());
            told_unreserved = true;
        }
        return asked;
    };

    Reservation reservation;
    if (!usb_path.empty()) {
        report.update([&](RunFacts& facts) { facts.usb_path = usb_path; });
        Reserve asked = reserve(usb_path);
        if (asked.outcome == Reserve::taken) {
            const std::string text =
                "USB path " + usb_path + " is being updated by " +
                (asked.holder ? "process " + std::to_string(*asked.holder) : "another process");
            std::fprintf(stderr, "firmware_updater: %s\n", text.c_str());
            return ended(report, RunResult::busy, text, 1);
        }
        reservation = std::move(asked.reservation);
    }

    const auto fw = platform.load_firmware();
    if (!fw) {
        platform.sleep(give_up_pause);
        return ended(report, RunResult::failed, "the carried image is not valid", 1);
    }

    // The unit's serial number, from the first device that answered.
    std::optional<std::string> serial;
    bool met = false;
    bool foundport = false;
    bool updater_updated = false;
    bool maindata_updated = false;
    int state = 0;  // 1 while the device still has to come back through its updater
    for (int i = 0; i < pass_limit && !(updater_updated && maindata_updated && state == 0); ++i) {
        report.update([&](RunFacts& facts) {
            facts.passes = i + 1;
            facts.stage = Stage::search;
        });
        FoundPort found = platform.findport({usb_path, serial}, reserve);
        if (found.error || *found.other_unit) {
            return failed(report, found.error, found);
        }
        SerialPort* sp = found.sp.get();
        if (found.kind != kind_none) {
            if (usb_path.empty()) {
                // The device restarts between visits and may come back under
                // another node name, but on the same socket; another device
                // of its kind must not be taken for it. Its reservation,
                // taken as discovery asked it, is now the run's.
                usb_path = found.usb_path;
                reservation = std::move(found.reservation);
            }
            if (!met) {
                met = true;
                serial = found.serial;
            }
            // The record names the device as the run first met it.
            report.update([&](RunFacts& facts) {
                if (facts.node.empty()) {
                    facts.usb_path = usb_path;
                    facts.serial = found.serial;
                    facts.node = sp->Portname();
                }
            });
        }
        Error err;
        switch (found.kind) {
            case kind_none:
                if (!foundport) {
                    const char* text = "can't find correct communication port";
                    std::puts(text);
                    platform.sleep(give_up_pause);
                    return ended(report, RunResult::not_found, text, 1);
                }
                break;
            case kind_main_app:
                report.update([](RunFacts& facts) { facts.stage = Stage::firmware_updater; });
                std::printf("port: %s - main app\n", sp->Portname().c_str());
                err = full_cycle_main_app(*sp, *fw);
                sp->Close();
                if (err) {
                    return failed(report, err, found);
                }
                updater_updated = true;
                foundport = true;
                state = 1;
                report.update([](RunFacts& facts) {
                    facts.updater_written = true;
                    facts.stage = Stage::search;
                });
                break;
            case kind_updater:
                report.update([&](RunFacts& facts) {
                    facts.stage =
                        maindata_updated ? Stage::switch_to_main_app : Stage::main_code_fpga_core;
                });
                std::printf("port: %s - updater\n", sp->Portname().c_str());
                err = maindata_updated ? switch_to_main_app(*sp) : full_cycle_fwupdater(*sp, *fw);
                sp->Close();
                if (err) {
                    return failed(report, err, found);
                }
                maindata_updated = true;
                foundport = true;
                state = 0;
                report.update([](RunFacts& facts) {
                    facts.maindata_written = true;
                    facts.stage = Stage::search;
                });
                break;
        }
        platform.sleep(pass_pause);
    }

    std::string verdict;
    if (!updater_updated) {
        verdict = "unable to update firmware updater";
        std::puts(verdict.c_str());
    }
    if (!maindata_updated) {
        const char* missing = "unable to update main code and fpga core";
        std::puts(missing);
        verdict += verdict.empty() ? missing : std::string("\n") + missing;
    }
    if (updater_updated && maindata_updated) {
        return ended(report, RunResult::updated, "", 0);
    }
    platform.sleep(give_up_pause);
    return ended(report, RunResult::stage_missing, verdict, 1);
}

}  // namespace fwu
