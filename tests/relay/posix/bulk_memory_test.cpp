// What a kind 8 announcement costs the application before any data comes:
// the block is committed as bytes arrive, also when it reuses the memory of
// an earlier transfer (natively, large blocks are mappings kept for reuse).
#include "relay/fixture.h"

#include "tools/common/process.h"

namespace prn::test {
namespace {

class BulkMemory : public RelayTest {
 protected:
  // A client that announces `length` bulk bytes and hangs up without sending
  // any; done once a marker behind it has been delivered.
  void announce_and_hang_up(DWORD length) {
    const size_t seen = window_->deliveries().size();
    {
      client_pipe pipe = connect_client(pipe_);
      ASSERT_TRUE(pipe.valid());
      ASSERT_TRUE(write_message(pipe.get(), make_record(8, 24)));
      ASSERT_TRUE(write_message(pipe.get(), make_record(length, 4)));  // the length word
    }
    ASSERT_TRUE(send_messages(pipe_, {make_record(1, 16, 250)}));
    ASSERT_TRUE(window_->wait_for(seen + 1));
    ASSERT_EQ(window_->deliveries().size(), seen + 1) << "an unfilled block was delivered";
  }
};

TEST_F(BulkMemory, AnAnnouncementWithoutDataCommitsNoMemoryEvenWhenItReusesAnEarlierBlock) {
  constexpr long long kMiB = 1 << 20;
  start();
  const long long at_start = process::resident_bytes();
  ASSERT_GT(at_start, 0);
  // A fresh mapping of 4 GiB, kept once it is freed. (Under ASan keeping it
  // costs the shadow of its poison, 512 MiB: not measured.)
  announce_and_hang_up(0xFFFFFFFF);
  const long long before = process::resident_bytes();
  announce_and_hang_up(3000000000u);  // fits the kept one
  const long long after = process::resident_bytes();
  EXPECT_LT(after - before, 64 * kMiB) << "resident: " << at_start / kMiB << " MiB at the start, " << before / kMiB
                                       << " MiB before, " << after / kMiB << " MiB after";
  stop();
  expect_nothing_left();
}

}  // namespace
}  // namespace prn::test
