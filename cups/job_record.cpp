#include "job_record.h"

#include "prnrelay_job.h"

#include <algorithm>
#include <string_view>

namespace prn::cups {
namespace {

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// The longest start of text of at most max bytes that ends on a character
// boundary (a cut never splits a UTF-8 sequence).
std::string_view cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  while (n && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

std::vector<uint8_t> encode_job_record(const Job& job) {
  constexpr size_t kTextsRoom = size_t{PRNRELAY_PAYLOAD_MAX} - size_t{PRNRELAY_JOB_FIXED_SIZE} -
                                size_t{PRNRELAY_JOB_TEXTS} * size_t{PRNRELAY_JOB_TEXT_LENGTH_SIZE};
  // User names and MIME types are short; the title has a cap so that the
  // options keep their room.
  size_t room = kTextsRoom;
  std::string_view texts[PRNRELAY_JOB_TEXTS];
  const std::string* sources[PRNRELAY_JOB_TEXTS] = {&job.user, &job.title, &job.content_type, &job.options};
  const size_t caps[PRNRELAY_JOB_TEXTS] = {kTextsRoom, PRNRELAY_JOB_TITLE_MAX, kTextsRoom, kTextsRoom};
  // Filled in the order of what matters most: user, content type, title, options.
  bool was_cut = false;
  for (int i : {0, 2, 1, 3}) {
    texts[i] = cut(*sources[i], std::min(room, caps[i]));
    was_cut = was_cut || texts[i].size() != sources[i]->size();
    room -= texts[i].size();
  }

  std::vector<uint8_t> out;
  out.reserve(PRNRELAY_PAYLOAD_MAX);
  put_u32(out, PRNRELAY_JOB_MAGIC);
  put_u16(out, PRNRELAY_JOB_VERSION);
  put_u16(out, was_cut ? PRNRELAY_JOB_CUT : 0);
  put_u32(out, job.id);
  put_u32(out, job.copies);
  put_u32(out, job.document_size);
  for (std::string_view t : texts) {
    put_u16(out, static_cast<uint32_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

}  // namespace prn::cups
