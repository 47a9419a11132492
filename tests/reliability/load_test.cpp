// Sixteen driver-side processes writing records of every kind to one relay
// at once, waiting while the pipe is busy as the driver side does. Every
// record must reach the window exactly once with its own bytes, every kind 7
// client must get its own answer, and afterwards the relay still serves,
// stops cleanly and gives back every handle, block and thread.
//
// PRNRELAY_SOAK=full (./run soak) runs 1000 records per client with bulk
// data of up to 4 MiB; the default is a short run that fits CI.
#include "app.h"
#include "load_leg.h"
#include "prnrelay.h"
#include "relay/relay.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace prn::test {
namespace {

constexpr int kClients = 16;
constexpr DWORD kReplyAt = 200;  // where the window writes its answer

struct Size {
  int records;
  size_t max_bulk;
};

bool soak() {
  const char* v = std::getenv("PRNRELAY_SOAK");
  return v && std::strcmp(v, "full") == 0;
}

Size run_size() {
  if (soak()) return {1000, 4u << 20};
  const LegSize leg = leg_size();
  return {leg.records, leg.max_bulk};
}

// Everything about a record follows from its client and sequence number, so
// the window can tell exactly what should have arrived.
struct Plan {
  DWORD kind;
  size_t size;  // the record
  size_t bulk;  // kind 8
  std::vector<size_t> pieces;  // kind 8: how the data is cut into messages
};

Plan plan_for(uint32_t client, uint32_t seq, size_t max_bulk) {
  std::mt19937 r(client * 100003u + seq);
  Plan p{};
  int pick = static_cast<int>(r() % 10);
  static const DWORD kPosted[] = {1, 2, 3, 4, 5, 6};
  p.kind = pick < 6 ? kPosted[r() % 6] : pick < 8 ? 7 : 8;
  p.size = 16 + r() % (kRecordBytes - 15);
  if (p.kind == 8) {
    p.bulk = 1 + r() % max_bulk;
    for (size_t left = p.bulk; left;) {
      size_t piece = std::min<size_t>(left, 1 + r() % (r() % 4 ? 70000 : (1u << 20) + 5000));
      p.pieces.push_back(piece);
      left -= piece;
    }
  }
  return p;
}

void fill(uint8_t* at, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    at[i] = static_cast<uint8_t>(x >> 16);
  }
}

Bytes record_for(uint32_t client, uint32_t seq, const Plan& p) {
  Bytes b(p.size);
  fill(b.data(), b.size(), client * 7919u + seq);
  put_u32(b, 0, p.kind);
  put_u32(b, 4, client);
  put_u32(b, 8, seq);
  return b;
}

Bytes bulk_for(uint32_t client, uint32_t seq, size_t n) {
  Bytes b(n);
  fill(b.data(), n, client * 104729u + seq * 31u + 5);
  return b;
}

Bytes request_for(uint32_t client, uint32_t seq) {
  Bytes b(64);
  fill(b.data(), b.size(), client + seq * 3u);
  put_u32(b, 0, client);
  put_u32(b, 4, seq);
  return b;
}

DWORD answer_for(uint32_t client, uint32_t seq) { return 0x5EED0000u ^ (client * 65599u + seq); }

// args: pipe, client number, records, largest bulk
PRN_PEER(load_client) {
  if (argc < 4) return 100;
  const wstring pipe = warg(argv[0]);
  const auto client = static_cast<uint32_t>(std::atoi(argv[1]));
  const int records = std::atoi(argv[2]);
  const size_t max_bulk = static_cast<size_t>(std::atoll(argv[3]));
  int bad = 0;
  for (int s = 0; s < records; s++) {
    const auto seq = static_cast<uint32_t>(s);
    const Plan p = plan_for(client, seq, max_bulk);
    client_pipe h = connect_client(pipe, std::chrono::minutes(10));
    if (!h) return 101;
    bool ok = write_message(h.get(), record_for(client, seq, p));
    if (p.kind == 7) {
      ok = ok && write_message(h.get(), request_for(client, seq));
      const ReadResult reply = read_message(h.get());
      ok = ok && !reply.error && reply.bytes.size() == kRecordBytes && u32_at(reply.bytes, kReplyAt) == client &&
           u32_at(reply.bytes, kReplyAt + 4) == seq && u32_at(reply.bytes, kReplyAt + 8) == answer_for(client, seq);
    } else if (p.kind == 8) {
      Bytes length(4);
      put_u32(length, 0, static_cast<DWORD>(p.bulk));
      ok = ok && write_message(h.get(), length);
      const Bytes data = bulk_for(client, seq, p.bulk);
      size_t at = 0;
      for (size_t piece : p.pieces) {
        ok = ok && write_message(h.get(), Bytes(data.begin() + at, data.begin() + at + piece));
        at += piece;
      }
    }
    if (!ok) bad++;
  }
  return bad > 99 ? 99 : bad;
}

TEST(Load, SixteenClientsEveryRecordDeliveredOnceAndTheRelayComesBackClean) {
  const Size size = run_size();
  const OpenResources base = OpenResources::now();
  auto window = std::make_unique<AppWindow>();
  ASSERT_NE(window->hwnd(), nullptr);
  const int threads_before = process::thread_count();

  std::vector<std::vector<uint8_t>> seen(kClients, std::vector<uint8_t>(size.records, 0));
  std::atomic<long> delivered{0}, corrupt{0}, strays{0};
  std::atomic<long long> bulk_bytes{0};
  std::atomic<long> rss_quarter{0};
  const long total = static_cast<long>(kClients) * size.records;
  window->respond_with([](const Bytes& record, uint8_t* reply) {
    uint32_t client = u32_at(record, 4), seq = u32_at(record, 8);
    Bytes answer(12);
    put_u32(answer, 0, client);
    put_u32(answer, 4, seq);
    put_u32(answer, 8, answer_for(client, seq));
    std::memcpy(reply + kReplyAt, answer.data(), answer.size());
  });
  window->observe([&](Delivery&& d) {
    uint32_t client = u32_at(d.record, 4), seq = u32_at(d.record, 8);
    if (client >= kClients || seq >= static_cast<uint32_t>(size.records)) {
      strays++;
      return;
    }
    const Plan p = plan_for(client, seq, size.max_bulk);
    bool right = d.record == record_for(client, seq, p) && d.sent == (p.kind == 7 || p.kind == 8);
    if (p.kind == 7) {
      Bytes request = request_for(client, seq);
      right = right && std::equal(request.begin(), request.end(), d.request.begin());
    }
    if (p.kind == 8) {
      right = right && d.bulk == bulk_for(client, seq, p.bulk);
      bulk_bytes += static_cast<long long>(d.bulk.size());
    }
    if (!right) corrupt++;
    if (seen[client][seq] < 255) seen[client][seq]++;
    if (++delivered == total / 4) rss_quarter = process::resident_bytes() / 1024;
  });

  const wstring pipe = unique_pipe_name("load");
  ASSERT_EQ(WaitForPrnPipe(pipe.c_str(), window->hwnd(), kAppMessage), 1);
  std::vector<Process> clients;
  for (int c = 0; c < kClients; c++)
    clients.push_back(Process::start_peer(
        "load_client", {arg(pipe), std::to_string(c), std::to_string(size.records), std::to_string(size.max_bulk)}));
  int failed_clients = 0;
  for (auto& p : clients) {
    int code = p.wait(std::chrono::minutes(soak() ? 60 : 10));
    EXPECT_EQ(code, 0) << "a client's records or replies went wrong";
    if (code != 0) failed_clients++;
  }

  // Still serving: one more record arrives, behind all the others (one
  // client at a time, posts in order).
  {
    client_pipe h = connect_client(pipe);
    ASSERT_TRUE(h.valid());
    Plan p = plan_for(0, 0, size.max_bulk);
    p.kind = 1;
    Bytes last = record_for(0, static_cast<uint32_t>(size.records), p);  // out of range: counted as a stray
    write_message(h.get(), last);
  }
  EXPECT_TRUE(eventually([&] {
    window->drain();
    return strays.load() == 1;
  }));
  EXPECT_EQ(EndWaitPrnPipe(pipe.c_str()), 1);

  long lost = 0, duplicated = 0;
  for (const auto& client : seen)
    for (uint8_t n : client) {
      if (n == 0) lost++;
      if (n > 1) duplicated++;
    }
  window.reset();
  EXPECT_TRUE(eventually([&] { return OpenResources::now() == base; }))
      << ::testing::PrintToString(OpenResources::now()) << " vs " << ::testing::PrintToString(base);
  EXPECT_EQ(relay::ListenerThreadHandle.load(), nullptr);
  if (threads_before >= 0) {
    // Finished threads may wait a while in the platform's pool for reuse, but
    // the load leaves no more of them than one relay at rest needs (listener,
    // handler, stop handler): none per record. A handler's thread parks only
    // after its waiter has seen it end, so under load the next handler can
    // find no idle thread and start another; such spares retire once idle
    // for their linger (20 s), which this wait allows for.
    int threads_after = process::thread_count();
    EXPECT_TRUE(eventually([&] { return (threads_after = process::thread_count()) <= threads_before + 4; },
                           std::chrono::seconds(60)))
        << threads_before << " threads before, " << threads_after << " after";
  }
  const long rss_end = static_cast<long>(process::resident_bytes() / 1024);
  std::printf("[ load     ] %d clients x %d records: sent %ld, delivered %ld, lost %ld, duplicated %ld, corrupt %ld; "
              "%lld bulk bytes; resident %ld KiB at a quarter, %ld KiB at the end\n",
              kClients, size.records, total, delivered.load(), lost, duplicated, corrupt.load(), bulk_bytes.load(),
              rss_quarter.load(), rss_end);
  std::fflush(stdout);
  EXPECT_EQ(failed_clients, 0);
  EXPECT_EQ(delivered.load(), total);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(corrupt.load(), 0);
  if (soak() && rss_quarter > 0) {
    EXPECT_LT(rss_end - rss_quarter, 64 * 1024) << "memory stays flat over the soak";
  }
}

}  // namespace
}  // namespace prn::test
