#pragma once

#include <memory>
#include <string>

namespace fwu {

// What the station tells the service manager that started it (systemd's
// notification socket, named by NOTIFY_SOCKET): that it is ready, how it is
// doing in one line (what `systemctl status` shows as "Status:"), and that it
// is stopping. Each message is one datagram, sent at once from the calling
// thread; nothing is sent on a timer, so an idle station stays asleep.
//
// A message that cannot be sent is dropped: the station goes on with its
// runs, as it does with a lost event line. Owned and used by one thread.
class ServiceNotifier {
  public:
    // The notifier of a program that a service manager started with a
    // notification socket; null without one (NOTIFY_SOCKET unset or empty),
    // and the station then tells nobody anything.
    static std::unique_ptr<ServiceNotifier> from_environment();

    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // "READY=1" with `status`: the station has started up.
    void ready(const std::string& status);
    // `status` as the service's one-line status, when it differs from the
    // last one sent.
    void status(const std::string& status);
    // "STOPPING=1" with `status`: the station has begun to stop.
    void stopping(const std::string& status);

  private:
    ServiceNotifier() = default;
    void send(const std::string& message, const std::string& status);

    std::string last_status_;
};

}  // namespace fwu
