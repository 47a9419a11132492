// The application's window that the relay tests, the reliability suites and
// the fuzzer stand on: with this test playing the relay's part, every block
// handed over is read whole and freed, a request is answered in place, and
// the hooks and waits behave as the relay tests need them to.
#include "support/harness/app_window.h"
#include "support/support.h"

#include "relay/protocol.h"

#include <algorithm>
#include <cstring>

namespace prn::test {
namespace {

HGLOBAL block_of(const Bytes& bytes) {
  HGLOBAL block = os::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!block) return nullptr;
  std::memcpy(os::GlobalLock(block), bytes.data(), bytes.size());
  os::GlobalUnlock(block);
  return block;
}

TEST(AppWindow, TakesEachKindAsAnApplicationMustAndFreesEveryBlock) {
  const OpenResources base = OpenResources::now();
  {
    AppWindow window;
    ASSERT_NE(window.hwnd(), nullptr) << window.create_error();
    window.respond_with([](const Bytes& record, uint8_t* reply) {
      std::memcpy(reply + 10, record.data(), 4);  // the request's kind, as the answer
    });
    const Bytes posted = make_record(PRNRELAY_KIND_POSTED_FIRST, 30), request = make_record(PRNRELAY_KIND_REQUEST, 40),
                bulk_record = make_record(PRNRELAY_KIND_BULK, 20), bulk = make_record(0x55, 70000);
    ASSERT_TRUE(PostMessageW(window.hwnd(), AppWindow::kMessage, reinterpret_cast<WPARAM>(block_of(posted)), 0));
    Bytes reply(protocol::kReplySize, 0xEE);
    SendMessageW(window.hwnd(), AppWindow::kMessage, reinterpret_cast<WPARAM>(block_of(request)),
                 reinterpret_cast<LPARAM>(reply.data()));
    SendMessageW(window.hwnd(), AppWindow::kMessage, reinterpret_cast<WPARAM>(block_of(bulk_record)),
                 reinterpret_cast<LPARAM>(block_of(bulk)));
    ASSERT_TRUE(window.drain());

    std::vector<Delivery> got = window.take();
    ASSERT_EQ(got.size(), 3u);
    // Sent messages overtake a posted one still in the queue.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.kind() < b.kind(); });
    EXPECT_EQ(got[0].record, posted);
    EXPECT_FALSE(got[0].sent);
    EXPECT_EQ(got[1].record, request);
    EXPECT_TRUE(got[1].sent);
    EXPECT_EQ(got[1].request, Bytes(protocol::kReplySize, 0xEE)) << "the reply buffer as the window found it";
    EXPECT_EQ(0, std::memcmp(reply.data() + 10, request.data(), 4)) << "the answer is written in place";
    EXPECT_EQ(got[2].record, bulk_record);
    EXPECT_TRUE(got[2].bulk == bulk);
    EXPECT_TRUE(window.take().empty()) << "taken deliveries are forgotten";
  }
  EXPECT_EQ(OpenResources::now(), base);
}

TEST(AppWindow, MarkersKeepTheirPlaceAndTheirHookRunsFirst) {
  AppWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  std::vector<UINT> hooked;
  window.on_marker([&](HWND, UINT marker) { hooked.push_back(marker); });
  window.post_marker(AppWindow::kFirstMarker);
  ASSERT_TRUE(PostMessageW(window.hwnd(), AppWindow::kMessage, reinterpret_cast<WPARAM>(block_of(make_record(2, 8))), 0));
  window.post_marker(AppWindow::kLastMarker);
  ASSERT_TRUE(window.wait_for(3));
  const std::vector<Delivery> got = window.deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, AppWindow::kFirstMarker);
  EXPECT_EQ(got[1].kind(), 2u);
  EXPECT_EQ(got[2].message, AppWindow::kLastMarker);
  EXPECT_EQ(hooked, (std::vector<UINT>{AppWindow::kFirstMarker, AppWindow::kLastMarker}));
}

// A hook may destroy the window, as the relay tests do under a waiting send:
// draining then says so instead of waiting, and the owner still ends.
TEST(AppWindow, AWindowDestroyedByItsHookEndsCleanly) {
  auto window = std::make_unique<AppWindow>();
  ASSERT_NE(window->hwnd(), nullptr);
  window->on_marker([](HWND hwnd, UINT) { DestroyWindow(hwnd); });
  window->post_marker();
  ASSERT_TRUE(window->wait_for(1));
  EXPECT_TRUE(eventually([&] { return !IsWindow(window->hwnd()); }));
  EXPECT_FALSE(window->drain(std::chrono::seconds(20)));
  window.reset();
}

TEST(AppWindow, AnObserverSeesDeliveriesThatAreThenNotKept) {
  AppWindow window;
  ASSERT_NE(window.hwnd(), nullptr);
  std::vector<DWORD> seen;  // on the window's thread; read after drain()
  window.observe([&](Delivery&& d) { seen.push_back(d.kind()); });
  for (DWORD kind : {1u, 5u, 6u})
    ASSERT_TRUE(PostMessageW(window.hwnd(), AppWindow::kMessage, reinterpret_cast<WPARAM>(block_of(make_record(kind, 12))), 0));
  ASSERT_TRUE(window.drain());
  EXPECT_EQ(seen, (std::vector<DWORD>{1, 5, 6}));
  EXPECT_TRUE(window.deliveries().empty());
}

}  // namespace
}  // namespace prn::test
