#include "run/driver.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "console.h"
#include "link/udev_port_enumerator.h"
#include "protocol/cycles.h"
#include "protocol/transfer.h"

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
    platform.now = [] { return std::chrono::steady_clock::now(); };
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

const char* program_name(port_kind kind) {
    return kind == kind_updater ? "updater" : "main application";
}

// A visit begins: what it does, to which program, with how many bytes.
void visit(RunReport& report, Stage stage, port_kind kind, std::size_t bytes) {
    report.update([&](RunFacts& facts) {
        facts.stage = stage;
        facts.program = program_name(kind);
        facts.bytes = bytes;
        facts.sent = 0;
    });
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
    // Anything but the protocol's own answers is the connection's: the
    // device went away under the step.
    const bool lost = err.text() != no_answer_text && err.text() != wrong_answer_text;
    report.update([lost](RunFacts& facts) { facts.port_lost = lost; });
    return failed(report, err.text());
}

std::chrono::steady_clock::time_point now(const Platform& platform) {
    return platform.now ? platform.now() : std::chrono::steady_clock::now();
}

// The updated unit asked for its prompt, pass after pass, until it answers
// or verify_limit has passed since `last_visit` ended (see run_updater).
int verify_return(const Platform& platform, const DeviceIdentity& unit, const Reserver& reserve,
                  std::chrono::steady_clock::time_point last_visit, RunReport& report) {
    for (;;) {
        report.update([](RunFacts& facts) {
            ++facts.passes;
            facts.stage = Stage::verify;
            facts.bytes = 0;
            facts.sent = 0;
        });
        FoundPort found = platform.findport(unit, reserve);
        const std::chrono::duration<double> away = now(platform) - last_visit;
        if (found.error || *found.other_unit) {
            return failed(report, found.error, found);
        }
        if (found.sp) {
            found.sp->Close();  // its prompt is all the run asks of it
        }
        if (found.kind == kind_main_app) {
            // To the millisecond: finer is the probe's own noise.
            const double seconds = std::round(away.count() * 1000) / 1000;
            report.update([&](RunFacts& facts) { facts.returned_after = seconds; });
            return ended(report, RunResult::updated, "", 0);
        }
        if (found.kind == kind_updater) {
            return failed(report, "came back in its updater");
        }
        if (away >= verify_limit) {
            return failed(report, "did not come back in " + std::to_string(verify_limit.count()) +
                                      " s after its update");
        }
        platform.sleep(pass_pause);
    }
}

}  // namespace

int run_updater(const Platform& platform, std::string usb_path) {
    RunReport report;
    return run_updater(platform, std::move(usb_path), report);
}

int run_updater(const Platform& platform, std::string usb_path, RunReport& report, bool verify,
                Reservation* kept) {
    // Reservations are asked for through this, which says once per run that
    // there are none to be had here, and once for each socket whose lock
    // file refuses the run.
    bool told_unreserved = false;
    std::set<std::string> told_refused;
    const auto not_reserved = [](const Reserve& asked) {
        return "USB socket not reserved: " + asked.error.text();
    };
    const Reserver reserve = [&](const std::string& path) {
        Reserve asked = platform.reserve ? platform.reserve(path) : Reserve{};
        const bool tell =
            asked.outcome == Reserve::unavailable
                ? platform.reserve && !std::exchange(told_unreserved, true)
                : asked.outcome == Reserve::refused && told_refused.insert(path).second;
        if (tell) {
            std::fprintf(stderr, "firmware_updater: %s\n", not_reserved(asked).c_str());
        }
        return asked;
    };

    Reservation reservation;
    // Gone before `reservation`, on every return: hands it to the caller.
    const std::unique_ptr<Reservation, std::function<void(Reservation*)>> hand_over(
        kept, [&reservation](Reservation* to) { *to = std::move(reservation); });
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
        if (asked.outcome == Reserve::refused) {
            // Said above; the socket may be another run's all the same.
            return ended(report, RunResult::failed, not_reserved(asked), 1);
        }
        reservation = std::move(asked.reservation);
    }

    const auto fw = platform.load_firmware();
    if (!fw) {
        platform.sleep(give_up_pause);
        return ended(report, RunResult::failed, "the carried image is not valid", 1);
    }

    // Each acknowledged packet counts towards the visit's bytes.
    const PacketSent sent = [&report](std::size_t bytes) {
        report.update([bytes](RunFacts& facts) { facts.sent += bytes; });
    };
    // The unit's serial number, from the first device that answered.
    std::optional<std::string> serial;
    bool met = false;
    bool foundport = false;
    bool updater_updated = false;
    bool maindata_updated = false;
    int state = 0;  // 1 while the device still has to come back through its updater
    // When the latest visit ended, for a verification.
    std::chrono::steady_clock::time_point visit_ended{};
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
                    facts.program = program_name(found.kind);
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
                visit(report, Stage::firmware_updater, kind_main_app, fw->fwupdater_data.size());
                std::printf("port: %s - main app\n", sp->Portname().c_str());
                err = full_cycle_main_app(*sp, *fw, sent);
                sp->Close();
                visit_ended = verify ? now(platform) : visit_ended;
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
                if (maindata_updated) {
                    visit(report, Stage::switch_to_main_app, kind_updater, 0);
                } else {
                    visit(report, Stage::main_code_fpga_core, kind_updater,
                          fw->maincode_data.size() + fw->fpgacore_data.size());
                }
                std::printf("port: %s - updater\n", sp->Portname().c_str());
                err = maindata_updated ? switch_to_main_app(*sp)
                                       : full_cycle_fwupdater(*sp, *fw, sent);
                sp->Close();
                visit_ended = verify ? now(platform) : visit_ended;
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
        if (verify) {
            return verify_return(platform, {usb_path, serial}, reserve, visit_ended, report);
        }
        return ended(report, RunResult::updated, "", 0);
    }
    platform.sleep(give_up_pause);
    return ended(report, RunResult::stage_missing, verdict, 1);
}

}  // namespace fwu
