// The definition reader fed in chunks: the input's first bytes choose where
// the text is cut, and the chunks must give what the whole text gives.

#include "tests/fuzz/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const size_t MAX_CUTS = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> chunks(provider.ConsumeIntegralInRange<size_t>(0, MAX_CUTS));
  for (size_t& len : chunks)
    len = provider.ConsumeIntegralInRange<size_t>(0, 64);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  Standby_Def_Reader reader;
  bool ok = reader.open();
  size_t at = 0;
  for (size_t len : chunks) {
    if (!ok || at >= text.size())
      break;
    // A zero length would finish the parse early: feed at least one byte.
    len = len == 0 ? 1 : len;
    if (len > text.size() - at)
      len = text.size() - at;
    ok = reader.read(text.data() + at, len);
    at += len;
  }
  if (ok && at < text.size())
    ok = reader.read(text.data() + at, text.size() - at);
  if (ok)
    ok = reader.read(nullptr, 0);
  Standby_Def_var chunked = ok ? reader.get() : Standby_Def_var();

  Standby_Def_var whole = fuzz_read(text.data(), text.size());
  if (static_cast<bool>(whole) != static_cast<bool>(chunked)) {
    std::fprintf(stderr, "chunked read %s, whole read %s\n", chunked ? "accepted" : "refused",
                 whole ? "accepted" : "refused");
    std::abort();
  }
  if (whole) {
    const std::string a = fuzz_written(*whole);
    const std::string b = fuzz_written(*chunked);
    if (a != b) {
      std::fprintf(stderr, "chunked read differs:\n%s\n---\n%s\n", a.c_str(), b.c_str());
      std::abort();
    }
  }
  return 0;
}
