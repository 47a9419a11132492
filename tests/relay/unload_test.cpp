// A host that stops the relay and unloads the library while a thread of the
// relay still runs its code: a client that holds the pipe, a window that
// takes 7 s over a bulk transfer. The library stays mapped until its last
// thread has ended, then goes, and the process lives on. Plain tests: the
// copy's calls are not counted by this program's seam on every leg.
#include "fixture.h"

#include <atomic>
#include <thread>

namespace prn::test {
namespace {

using namespace std::chrono_literals;

TEST(Unload, TheLibraryStaysMappedWhileItsThreadsRunAndGoesAfterThem) {
  struct Case {
    const char* what;
    std::vector<Bytes> messages;
    std::chrono::milliseconds window_takes;
  } cases[] = {
      {"a client that holds the pipe", {}, 0ms},
      {"a window slow over a bulk", {make_record(8, 10, 1), make_record(4096, 4), pattern(4096, 2)}, 7000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayCopy lib;
    ASSERT_TRUE(lib.loaded());
    AppWindow window;
    std::atomic<int> taken{0};
    window.observe([&](Delivery&&) {
      taken = 1;
      std::this_thread::sleep_for(c.window_takes);
      taken = 2;
    });
    wstring name = unique_pipe_name("unload");
    ASSERT_EQ(lib.wait(name.c_str(), window.hwnd(), AppWindow::kMessage), 1);
    client_pipe client = connect_client(name);
    ASSERT_TRUE(client.valid());
    for (const auto& m : c.messages) write_message(client.get(), m);
    if (!c.messages.empty()) {
      ASSERT_TRUE(eventually([&] { return taken == 1; }));
    }
    std::this_thread::sleep_for(200ms);  // the handler has the client
    EXPECT_EQ(lib.end(name.c_str()), 1);
    lib.unload();
    if (!c.messages.empty()) {
      EXPECT_TRUE(lib.mapped()) << "the handler still waits for the window";
    }
    write_message(client.get(), make_record(2, 10, 3));
    client.reset();
    EXPECT_TRUE(eventually([&] { return !lib.mapped(); }, 30s)) << "the last thread gave the library back";
    EXPECT_TRUE(eventually([&] { return taken != 1; }, 30s));
  }
}

}  // namespace
}  // namespace prn::test
