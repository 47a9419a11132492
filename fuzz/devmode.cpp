// The device-mode accessors on arbitrary records and arguments: no access
// outside the record, a setter changes its own field and nothing else, a
// text getter points into its own field, and without a record nothing
// happens at all.
#include "devmode/devmode.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace dm = prn::devmode;

// One set of arguments, drawn afresh for each step; an operation's run reads just the members it
// needs. Besides being a value, u carries switches: bit 0 decides whether a reported getter gets a
// result pointer and whether a plain flag goes on, and bit 8 makes text null.
struct Args {
  uint32_t u = 0;
  int32_t i = 0;
  const WCHAR* text = nullptr;
  DriverDevModeBlockC block{};
};

// A byte range of the record; n == 0 means none.
struct Range {
  uint32_t off = 0, n = 0;
  // The range is half-open: off 10 with n 4 holds 10 to 13. A default Range holds no byte, because
  // at >= 0 and at < 0 cannot both be true.
  bool holds(uint32_t at) const { return at >= off && at < off + n; }
};

struct Op {
  std::string name;
  Range field;     // what the operation may change
  Range also;      // a second range (dmBitsPerPel follows the colour depth)
  bool getter;     // changes nothing
  Range points_in; // a text getter's answer lies in this field
  // A plain function pointer, so the lambdas below capture nothing and everything reaches them
  // through the parameters. The record may be null. Text getters store their result in answer;
  // other operations leave it as the caller set it.
  void (*run)(DriverDevMode*, const Args&, const void** answer);
};

std::vector<Op> make_ops() {
  std::vector<Op> ops;
  // Callers pass the field for getters too, but it is replaced by an empty Range here, so a getter
  // that changes even one byte of the record is reported.
  auto add = [&](std::string name, Range field, bool getter, void (*run)(DriverDevMode*, const Args&, const void**),
                 Range points_in = {}) {
    Range also;
    if (name == "SetColorDepthIndex") also = {dm::offset::dmBitsPerPel, dm::bytes::dmBitsPerPel};
    ops.push_back({std::move(name), getter ? Range{} : field, also, getter, points_in, run});
  };
#define F(field) Range{dm::offset::field, dm::bytes::field}
// A flag's permitted range is the whole word that holds its bit, since a Range counts bytes, not
// bits.
#define PRN_DM_FLAG(flag, word, bit, absent, form)                                                               \
  add("GetFlag" #flag, F(word), true, [](DriverDevMode* r, const Args&, const void**) { (void)GetFlag##flag(r); }); \
  add("SetFlag" #flag, F(word), false, [](DriverDevMode* r, const Args&, const void**) { SetFlag##flag(r); });      \
  add("ClearFlag" #flag, F(word), false, [](DriverDevMode* r, const Args&, const void**) { ClearFlag##flag(r); });
#define PRN_DM_FLAG_GETTER(flag, word, bit, absent, form) \
  add("GetFlag" #flag, F(word), true, [](DriverDevMode* r, const Args&, const void**) { (void)GetFlag##flag(r); });
#define PRN_DM_VALUE(name, type, field, absent, read, write)                                                   \
  add("Get" #name, F(field), true, [](DriverDevMode* r, const Args&, const void**) { (void)Get##name(r); }); \
  add("Set" #name, F(field), false,                                                                          \
      [](DriverDevMode* r, const Args& a, const void**) { Set##name(r, static_cast<type>(a.i)); });
#define PRN_DM_DERIVED(name, type, field, absent, read) \
  add("Get" #name, F(field), true, [](DriverDevMode* r, const Args&, const void**) { (void)Get##name(r); });
// A reported getter must answer 1 when it has both a record and a result pointer, and 0 otherwise.
// With u = 5 the pointer is given, so 1 is expected with a record and 0 without; with u = 4 the
// pointer is null and 0 is expected either way. The lambda has no Op at hand, so it aborts
// directly instead of calling fail.
#define PRN_DM_REPORTED(name, type, field)                                                  \
  add("Get" #name, F(field), true, [](DriverDevMode* r, const Args& a, const void**) {    \
    type v = static_cast<type>(a.u);                                                       \
    if (Get##name(r, (a.u & 1) ? &v : nullptr) != (r && (a.u & 1) ? 1 : 0)) std::abort(); \
  });                                                                                      \
  add("Set" #name, F(field), false,                                                        \
      [](DriverDevMode* r, const Args& a, const void**) { (void)Set##name(r, static_cast<type>(a.u)); });
// The field is passed a second time as points_in because add drops the first one for a getter, and
// the pointer check still needs the bounds.
#define PRN_DM_TEXT(name, copy)                                                                               \
  add("Get" #name, F(name), true, [](DriverDevMode* r, const Args&, const void** p) { *p = Get##name(r); }, \
      F(name));                                                                                               \
  add("Set" #name, F(name), false, [](DriverDevMode* r, const Args& a, const void**) { Set##name(r, a.text); });
#define PRN_DM_BLOCK(name)                                                                                     \
  add("Get" #name, F(name), true, [](DriverDevMode* r, const Args&, const void**) { (void)Get##name(r); }); \
  add("Set" #name, F(name), false, [](DriverDevMode* r, const Args& a, const void**) { Set##name(r, a.block); });
// The index is any int32_t, negative or far beyond the element count, and the permitted range is
// the whole array, whichever element is addressed.
#define PRN_DM_ARRAY(name, field, element_bytes, count, max)                                                      \
  add("Get" #name, F(field), true, [](DriverDevMode* r, const Args& a, const void**) { (void)Get##name(r, a.i); }); \
  add("Set" #name, F(field), false, [](DriverDevMode* r, const Args& a, const void**) { Set##name(r, a.i, a.u); });
#define PRN_DM_PLAIN_VALUE(name, fn, type, field)                                                               \
  add(#fn, F(field), true, [](DriverDevMode* r, const Args&, const void**) { (void)dm::fn(r); });             \
  add("set_" #fn, F(field), false,                                                                            \
      [](DriverDevMode* r, const Args& a, const void**) { dm::set_##fn(r, static_cast<type>(a.i)); });
#define PRN_DM_PLAIN_FLAG(name, fn, word, bit)                                                      \
  add(#fn, F(word), true, [](DriverDevMode* r, const Args&, const void**) { (void)dm::fn(r); }); \
  add("set_" #fn, F(word), false, [](DriverDevMode* r, const Args& a, const void**) { dm::set_##fn(r, a.u & 1); });
#define PRN_DM_PLAIN_TEXT(name, fn, field, copy)                                                                 \
  add(#fn, F(field), true, [](DriverDevMode* r, const Args&, const void** p) { *p = dm::fn(r); }, F(field)); \
  add("set_" #fn, F(field), false, [](DriverDevMode* r, const Args& a, const void**) { dm::set_##fn(r, a.text); });
#include "devmode/accessors.def"
#undef F
  return ops;
}

// The table is built on the first call and never changed afterwards, so references to its entries
// stay valid across inputs.
const std::vector<Op>& ops() {
  static const std::vector<Op> table = make_ops();
  return table;
}

// The abort is what makes libFuzzer record the current input as a crash; the printed name tells
// which accessor broke the rule.
[[noreturn]] void fail(const Op& op, const char* what) {
  __builtin_printf("%s: %s\n", op.name.c_str(), what);
  std::abort();
}

}  // namespace

// The order and ranges of the draws define what an input means, so changing them gives saved
// corpus files a different meaning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The record sits at the very end of its allocation, so one byte read or
  // written past it is an ASan report.
  auto storage = std::make_unique<unsigned char[]>(dm::kRecordSize);
  // This cast relies on DriverDevMode being exactly kRecordSize bytes with alignment 1, which
  // devmode.h asserts.
  auto* record = reinterpret_cast<DriverDevMode*>(storage.get());
  if (in.ConsumeBool()) {
    dm::init_record(record);
  } else {
    std::memset(record, 0, dm::kRecordSize);
  }
  // A few patches of arbitrary bytes anywhere in the record.
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0 && in.remaining_bytes(); n--) {
    uint32_t at = in.ConsumeIntegralInRange<uint32_t>(0, dm::kRecordSize - 1);
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 64));
    // A patch that starts near the end is clipped: at 6800, just 8 bytes of a longer patch are
    // written, up to offset 6807.
    for (size_t k = 0; k < bytes.size() && at + k < dm::kRecordSize; k++) storage[at + k] = bytes[k];
  }
  auto before = std::make_unique<unsigned char[]>(dm::kRecordSize);
  // The record is not reset between steps, so each operation meets whatever the earlier ones left.
  // Every turn consumes input, which ends the loop.
  while (in.remaining_bytes()) {
    const Op& op = ops()[in.ConsumeIntegralInRange<size_t>(0, ops().size() - 1)];
    Args a;
    a.u = in.ConsumeIntegral<uint32_t>();
    a.i = in.ConsumeIntegral<int32_t>();
    std::vector<uint8_t> block = in.ConsumeBytes<uint8_t>(sizeof a.block.bytes);
    // Near the end of the input fewer bytes may come back; the rest of the block keeps the zeros
    // Args gave it.
    for (size_t k = 0; k < block.size(); k++) a.block.bytes[k] = block[k];
    // A text of exactly its length: a read past its terminator is a report.
    size_t units = in.ConsumeIntegralInRange<size_t>(0, 300);
    std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(2 * units);
    // Sized from the bytes actually received, not from units: 5 bytes make 2 code units plus the
    // terminator, and the odd byte is dropped.
    auto text = std::make_unique<WCHAR[]>(raw.size() / 2 + 1);
    size_t k = 0;
    // Low byte first, so 0x41 0x00 becomes 0x0041. A zero pair is allowed and ends the text early.
    for (; k < raw.size() / 2; k++) text[k] = static_cast<WCHAR>(raw[2 * k] | raw[2 * k + 1] << 8);
    text[k] = 0;
    a.text = (a.u & 0x100) ? nullptr : text.get();

    const void* answer = nullptr;
    // Runs before the snapshot with the same arguments as the real call. It must leave answer
    // null, so a pointer seen after the second run came from that run.
    op.run(nullptr, a, &answer);  // without a record: a default, and nothing else
    if (answer) fail(op, "a text getter without a record answers null");

    // The copy is renewed at every step, so a difference found below belongs to this operation
    // alone.
    std::memcpy(before.get(), storage.get(), dm::kRecordSize);
    op.run(record, a, &answer);
    for (uint32_t at = 0; at < dm::kRecordSize; at++)
      if (storage[at] != before[at] && !op.field.holds(at) && !op.also.holds(at)) fail(op, "changed another field");
    // Just text getters have a points_in range, and a null answer is accepted here. The pointer is
    // compared as a byte address because a field may start at an odd offset.
    if (op.points_in.n && answer) {
      auto p = static_cast<const unsigned char*>(answer);
      if (p < storage.get() + op.points_in.off || p >= storage.get() + op.points_in.off + op.points_in.n)
        fail(op, "a text getter points outside its field");
    }
  }
  return 0;
}
