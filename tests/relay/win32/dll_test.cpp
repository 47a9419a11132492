// The shipped prnrelay.dll as an application loads it.
#include "relay/fixture.h"

namespace prn::test {
namespace {

using WaitFn = int (*)(const WCHAR*, HWND, UINT);
using EndFn = int (*)(const WCHAR*);
using PriorityFn = int (*)(int);

// The step through void* avoids compiler warnings about casting between unlike function types.
// Nothing checks that Fn fits the export, and a failed lookup comes back as null.
template <typename Fn>
Fn proc(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The listener runs code of the DLL after EndWaitPrnPipe returns, so the DLL
// stays loaded until the process ends.
HMODULE relay_dll() {
  // Loaded once, on the first call; a failed load is remembered as well, so later calls return
  // null without trying again.
  static HMODULE module = LoadLibraryW(L"prnrelay.dll");
  return module;
}

TEST(RelayDll, ExportsTheThreeFunctionsByNameAndOrdinal) {
  HMODULE dll = relay_dll();
  ASSERT_NE(dll, nullptr) << GetLastError();
  struct Export {
    const char* name;
    WORD ordinal;
  } exports[] = {{"WaitForPrnPipe", 3}, {"EndWaitPrnPipe", 4}, {"SetListeningPriority", 5}};
  for (const auto& e : exports) {
    FARPROC by_name = GetProcAddress(dll, e.name);
    // Two failed lookups would compare equal below, so the name has to be found first.
    EXPECT_NE(by_name, nullptr) << e.name;
    EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(e.ordinal)), by_name) << e.name;
  }
  EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(6)), nullptr);
  EXPECT_EQ(GetProcAddress(dll, "DllMain"), nullptr);
}

TEST(RelayDll, CarriesAVersionResource) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(L"prnrelay.dll", &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(L"prnrelay.dll", 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // fixed points into info, not to a copy, so the buffer must outlive the checks below.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1u);
}

TEST(RelayDll, RunsARelayThroughTheExports) {
  HMODULE dll = relay_dll();
  ASSERT_NE(dll, nullptr);
  auto wait = proc<WaitFn>(dll, MAKEINTRESOURCEA(3));
  auto end = proc<EndFn>(dll, MAKEINTRESOURCEA(4));
  auto priority = proc<PriorityFn>(dll, MAKEINTRESOURCEA(5));
  ASSERT_TRUE(wait && end && priority);

  AppWindow window;
  window.respond_with([](const Bytes&, uint8_t* reply) { reply[0] = 42; });
  wstring name = unique_pipe_name("dll");
  // The call gives 0 while nothing listens, here and again after the end below, and nonzero in
  // between.
  EXPECT_EQ(priority(0), 0);
  ASSERT_EQ(wait(name.c_str(), window.hwnd(), kRelayMessage), 1);
  // The name is already being listened on, so a second start is refused with 0.
  EXPECT_EQ(wait(name.c_str(), window.hwnd(), kRelayMessage), 0);
  EXPECT_NE(priority(THREAD_PRIORITY_ABOVE_NORMAL), 0);

  EXPECT_TRUE(send_messages(name, {make_record(3, 100)}));
  client_pipe pipe = connect_client(name);
  // Kind 7 takes two messages on one connection, the record and then the request data, before the
  // answer can be read.
  ASSERT_TRUE(write_message(pipe.get(), make_record(7, 10)));
  ASSERT_TRUE(write_message(pipe.get(), make_record(0, 10)));
  ReadResult reply = read_message(pipe.get());
  EXPECT_EQ(reply.bytes.size(), kRecordSize);
  EXPECT_EQ(reply.bytes.empty() ? 0 : reply.bytes[0], 42);
  pipe.reset();
  // Both deliveries must be in before got[0] and got[1] are indexed.
  ASSERT_TRUE(window.wait_for(2));
  auto got = window.deliveries();
  EXPECT_EQ(got[0].record, make_record(3, 100));
  EXPECT_EQ(got[1].kind(), 7u);

  EXPECT_EQ(end(name.c_str()), 1);
  EXPECT_EQ(priority(0), 0);
  // The listener has gone: the pipe with it.
  EXPECT_TRUE(eventually([&] {
    // A busy pipe would refuse the open too, but with another error; only a missing name ends the
    // wait. CloseHandle runs only after a successful open, so it cannot disturb the error read
    // next.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
  }));
}

}  // namespace
}  // namespace prn::test
