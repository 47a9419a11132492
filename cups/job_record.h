// The job record the backend sends with each of a job's records; its layout
// and the applications' decoder are in include/prnrelay_job.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prn::cups {

struct Job {
  uint32_t id = 0;
  uint32_t copies = 1;
  uint32_t document_size = 0;
  std::string user, title, content_type, options;
};

// The payload (after the kind): at most PRNRELAY_PAYLOAD_MAX bytes, with the
// title and then the options cut to fit when they must be.
std::vector<uint8_t> encode_job_record(const Job& job);

}  // namespace prn::cups
