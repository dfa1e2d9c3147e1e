#include "station/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace fwu {

std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return nullptr;
    }
    return std::unique_ptr<ServiceNotifier>(new ServiceNotifier());
}

void ServiceNotifier::ready(const std::string& status) {
    send("READY=1\n", status);
}

void ServiceNotifier::status(const std::string& status) {
    if (status != last_status_) {
        send("", status);
    }
}

void ServiceNotifier::stopping(const std::string& status) {
    send("STOPPING=1\n", status);
}

void ServiceNotifier::send(const std::string& message, const std::string& status) {
    last_status_ = status;
    // The state first, then the status, in one datagram: the service
    // manager takes both together. A status line holds no line end.
    const std::string text = message + "STATUS=" + status;
    (void)sd_notify(0, text.c_str());
}

}  // namespace fwu
