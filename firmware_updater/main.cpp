#include "command_line.h"
#include "console.h"
#include "driver.h"

int main(int argc, char* argv[]) {
    fwu::make_console_unbuffered();
    if (const auto status = fwu::answer_arguments(argc, argv)) {
        return *status;
    }
    return fwu::run_updater(fwu::system_platform());
}
