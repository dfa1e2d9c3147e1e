#include "console.h"
#include "driver.h"

int main() {
    fwu::make_console_unbuffered();
    return fwu::run_updater(fwu::system_platform());
}
