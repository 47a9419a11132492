// Both sides of a relay for the reliability suites: the application's
// window and the driver's connections (support/harness/), both on the plain
// system calls, so that a fault aimed at a call always hits the relay, never
// the test's own side.
#pragma once

#include "relay/protocol.h"
#include "support/harness/app_window.h"
#include "support/harness/driver.h"
#include "support/support.h"

namespace prn::test {

constexpr UINT kAppMessage = AppWindow::kMessage;
constexpr DWORD kRecordBytes = protocol::kRecordSize;

}  // namespace prn::test
