/*
 * Feeds JSON text through the yajl parser and generator wrappers and compares what comes out with
 * known events, text or values. Small YAJL_Handler subclasses receive the parse events, and
 * parse() runs a whole text through one of them. In the other direction generate() writes a
 * nlohmann value into a string, and the round-trip test joins the two halves. The file printer
 * tests write to a temporary directory and to /dev/full to see how errors come back through return
 * values, errno and failed().
 */
#include "runtime/yajl_gen.h"
#include "runtime/yajl_handler.h"
#include "runtime/yajl_printer.h"
#include "runtime/yajl_value.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Records every event as text; numbers as the text yajl delivered.
class Recording_Handler : public YAJL_Handler {
public:
  std::vector<std::string> events;

protected:
  bool handle_null_i() override { return add("null"); }
  bool handle_boolean_i(bool b) override { return add(b ? "true" : "false"); }
  // Overriding this hook bypasses the default conversion, so digits that fit no C type still
  // arrive unchanged. The text is built from pointer and length because yajl does not end it with
  // a NUL.
  bool handle_number_i(const char* s, size_t len) override { return add("number:" + std::string(s, len)); }
  bool handle_string_i(const char* s, size_t len) override { return add("string:" + std::string(s, len)); }
  bool handle_start_map_i() override { return add("{"); }
  bool handle_map_key_i(const char* s, size_t len) override { return add("key:" + std::string(s, len)); }
  bool handle_end_map_i() override { return add("}"); }
  bool handle_start_array_i() override { return add("["); }
  bool handle_end_array_i() override { return add("]"); }

private:
  bool add(const std::string& e) {
    events.push_back(e);
    // True lets the parse go on; false would cancel it.
    return true;
  }
};

// Keeps the default number conversion and records its outcome.
class Converting_Handler : public YAJL_Handler {
public:
  std::vector<std::string> events;

protected:
  // Called by the base class's handle_number_i(), which this class leaves in place.
  bool handle_integer_i(long long v) override {
    events.push_back("integer:" + std::to_string(v));
    return true;
  }
  bool handle_double_i(double d) override {
    // dump() keeps the ".0" of a whole real, so 1e3 is recorded as "double:1000.0" and cannot be
    // taken for an integer.
    events.push_back("double:" + nlohmann::json(d).dump());
    return true;
  }
};

// Builds a nlohmann value back from parse events, for round trips.
class Value_Builder : public YAJL_Handler {
public:
  nlohmann::json root;

protected:
  bool handle_null_i() override { return put(nullptr); }
  bool handle_boolean_i(bool b) override { return put(b); }
  bool handle_integer_i(long long v) override { return put(v); }
  bool handle_double_i(double d) override { return put(d); }
  bool handle_number_i(const char* s, size_t len) override {
    std::string text(s, len);
    // Plain non-negative integers are kept unsigned here, since the default conversion turns
    // anything above LLONG_MAX into a double. UINT64_MAX, for example, would not come back
    // exactly. Negative numbers and reals still take the default path.
    if (text.find_first_of(".eE") == std::string::npos && text[0] != '-')
      return put(static_cast<nlohmann::json::number_unsigned_t>(std::strtoull(text.c_str(), nullptr, 10)));
    return YAJL_Handler::handle_number_i(s, len);
  }
  bool handle_string_i(const char* s, size_t len) override { return put(std::string(s, len)); }
  bool handle_start_map_i() override { return open(nlohmann::json::object()); }
  bool handle_map_key_i(const char* s, size_t len) override {
    // One key is enough even with nested maps: a value is placed as soon as it starts, so an inner
    // map may overwrite the key of the outer one.
    key_ = std::string(s, len);
    return true;
  }
  bool handle_end_map_i() override { return close(); }
  bool handle_start_array_i() override { return open(nlohmann::json::array()); }
  bool handle_end_array_i() override { return close(); }

private:
  // Stores the value as the root, under the pending key or at the end of the open array, and
  // returns where it now lives. Appending may move the elements of that array, but the pointers on
  // the stack stay good: only the innermost container grows, and none of its elements is open at
  // that time.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_object()) return &(top[key_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  bool put(nlohmann::json v) {
    place(std::move(v));
    return true;
  }
  bool open(nlohmann::json v) {
    // The container goes into its parent while still empty and is then filled in place through
    // this pointer.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    // Only the pointer is dropped; the finished container already sits in its parent.
    stack_.pop_back();
    return true;
  }
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

// Returns the first status that is not ok. The final yajl_complete_parse() is needed because a
// cut-off text such as "[1" is no error until the parser learns that no more input follows.
yajl_status parse(YAJL_Handler& h, const std::string& text) {
  auto_yajl_handle parser(yajl_alloc(get_yajl_default_callbacks(), nullptr, &h));
  if (!parser) return yajl_status_error;
  yajl_status st = yajl_parse(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (st != yajl_status_ok) return st;
  return yajl_complete_parse(parser.get());
}

std::string generate(const nlohmann::json& v) {
  YAJL_String_Printer printer;
  yajl_gen g = yajl_gen_alloc(nullptr);
  // Output goes to the printer from the first token on, so this must come before anything is
  // generated.
  yajl_gen_config(g, yajl_gen_print_callback, &YAJL_Printer::print_s, &printer);
  YAJL_Gen gen(g, true);
  // An ASSERT macro cannot be used here, as it returns without a value and this function returns a
  // string.
  EXPECT_EQ(yajl_gen_value(g, v), yajl_gen_status_ok);
  return printer.str();
}

TEST(YAJL_Handler, numbers_arrive_as_text) {
  Recording_Handler h;
  // 18446744073709551616 is one more than 64 unsigned bits hold, and the trailing zero in
  // -12.50e-3 would be lost by any conversion. Both must arrive as written.
  ASSERT_EQ(parse(h, R"({"a":[18446744073709551616,1e3,-12.50e-3,0,-9223372036854775808],"b":null,"c":true})"),
            yajl_status_ok);
  const std::vector<std::string> expected = {
      "{", "key:a", "[", "number:18446744073709551616", "number:1e3", "number:-12.50e-3", "number:0",
      "number:-9223372036854775808", "]", "key:b", "null", "key:c", "true", "}"};
  EXPECT_EQ(h.events, expected);
}

TEST(YAJL_Handler, default_number_conversion) {
  struct Case { const char* text; const char* event; };
  // The integer range ends at LLONG_MAX: 9223372036854775808 is one above it and becomes a double,
  // while the lowest long long still fits. An exponent makes a double even of a whole number.
  const Case cases[] = {
      {"42", "integer:42"},
      {"-9223372036854775808", "integer:-9223372036854775808"},
      {"9223372036854775808", "double:9.223372036854776e+18"},
      {"18446744073709551616", "double:1.8446744073709552e+19"},
      {"1e3", "double:1000.0"},
      {"1E3", "double:1000.0"},
      {"2.5", "double:2.5"},
  };
  for (const auto& c : cases) {
    Converting_Handler h;
    ASSERT_EQ(parse(h, std::string("[") + c.text + "]"), yajl_status_ok) << c.text;
    // The brackets around the number record nothing in this handler, so the single event is the
    // number.
    ASSERT_EQ(h.events.size(), 1u) << c.text;
    EXPECT_EQ(h.events[0], c.event);
  }
  Converting_Handler h;
  // 1e999 is beyond the range of a double; the conversion cancels the parse instead of delivering
  // infinity.
  EXPECT_EQ(parse(h, "[1e999]"), yajl_status_client_canceled);
}

class Throwing_Handler : public YAJL_Handler {
protected:
  bool handle_string_i(const char*, size_t) override { throw std::runtime_error("boom"); }
};

TEST(YAJL_Handler, false_or_exception_cancels_the_parse) {
  Throwing_Handler h;
  // The exception must not travel through yajl's C code; it comes out as a cancelled parse.
  EXPECT_EQ(parse(h, R"(["x"])"), yajl_status_client_canceled);
}

TEST(YAJL_Gen, streams_and_escapes) {
  YAJL_String_Printer printer;
  yajl_gen g = yajl_gen_alloc(nullptr);
  ASSERT_NE(g, nullptr);
  yajl_gen_config(g, yajl_gen_print_callback, &YAJL_Printer::print_s, &printer);
  {
    YAJL_Gen gen(g, true);
    {
      // The guards close what they opened when the scope ends. The array guard is declared later
      // and so is destroyed first, which puts "]" before "}".
      YAJL_Map_Guard map(gen);
      gen << "quote\"back\\slash" << std::string("tab\t nl\n ctl\x01 / \xc3\xa9");
      gen << "b" << true << "i" << -7 << "l" << LONG_MIN << "u" << 4294967295u << "ul" << ULONG_MAX;
      // A null character pointer is written as null, not as an empty string.
      gen << "n" << static_cast<const char*>(nullptr);
      gen << "a";
      YAJL_Array_Guard arr(gen);
      gen << false << 1LL;
    }
    EXPECT_EQ(gen.status(), yajl_gen_status_ok);
  }
  EXPECT_EQ(printer.str(),
            "{\"quote\\\"back\\\\slash\":\"tab\\t nl\\n ctl\\u0001 / \xc3\xa9\",\"b\":true,\"i\":-7,"
            "\"l\":-9223372036854775808,\"u\":4294967295,\"ul\":18446744073709551615,\"n\":null,"
            "\"a\":[false,1]}");
  EXPECT_EQ(nlohmann::json::parse(printer.str())["ul"].get<unsigned long>(), ULONG_MAX);
}

TEST(YAJL_Gen, keeps_the_first_error) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  YAJL_Gen gen(g, true);
  gen.open_map();
  // The number is refused, but the key and value after it would be valid by themselves. The status
  // must still tell of the first error.
  gen << 1;  // a key must be a string
  EXPECT_EQ(gen.status(), yajl_gen_keys_must_be_strings);
  gen << "k" << "v";
  EXPECT_EQ(gen.status(), yajl_gen_keys_must_be_strings);
}

TEST(YAJL_Value, round_trips_every_kind) {
  // The numbers sit at the edges: both ends of the 64-bit range, the smallest positive double,
  // negative zero, and whole reals that must not turn into integers.
  nlohmann::json v = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"neg", static_cast<nlohmann::json::number_integer_t>(INT64_MIN)},
      {"pos", static_cast<nlohmann::json::number_unsigned_t>(UINT64_MAX)},
      {"zero", 0u},
      {"reals", {0.1, -2.5, 3.0, 1e300, 5e-324, -0.0, 123456789012345680.0}},
      {"string", "caf\xc3\xa9 \"q\" \\ \x01"},
      {"empty_obj", nlohmann::json::object()},
      {"empty_arr", nlohmann::json::array()},
      {"nested", {{"a", {1, {{"b", nullptr}}}}}},
  };
  const std::string text = generate(v);
  EXPECT_NE(text.find("0.1,"), std::string::npos) << text;   // shortest form
  EXPECT_NE(text.find("3.0,"), std::string::npos) << text;   // still a real
  EXPECT_EQ(nlohmann::json::parse(text), v) << text;

  Value_Builder b;
  ASSERT_EQ(parse(b, text), yajl_status_ok) << text;
  EXPECT_EQ(b.root, v) << text;
  // nlohmann compares 3 and 3.0 as equal, so the comparison above would not notice a real that
  // came back as an integer.
  EXPECT_TRUE(b.root["reals"][2].is_number_float());
  EXPECT_TRUE(b.root["neg"].is_number_integer());
}

TEST(YAJL_Value, non_finite_as_null) {
  // JSON has no notation for infinity or NaN.
  nlohmann::json v = nlohmann::json::array({std::numeric_limits<double>::infinity(), std::nan("")});
  EXPECT_EQ(generate(v), "[null,null]");
}

class File_Printer_Test : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.path();
  }
  // gtest makes a new fixture object for each test, so no test sees another's files.
  Temp_Dir temp_{"yajl_printer"};
  std::string dir_;
};

TEST_F(File_Printer_Test, writes_the_file) {
  const std::string path = dir_ + "/out.json";
  YAJL_File_Printer p;
  ASSERT_EQ(p.open(path.c_str(), 0, 0640), 0);
  const std::string big(200000, 'x');  // larger than the buffer
  p.print("[\"", 2);
  p.print(big.data(), big.size());
  p.print("\"]", 2);
  EXPECT_EQ(p.flush(), 0);
  EXPECT_EQ(p.close(), 0);
  EXPECT_FALSE(p.failed());
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  fclose(f);
  EXPECT_EQ(content, "[\"" + big + "\"]");
}

TEST_F(File_Printer_Test, open_failure_sets_errno) {
  YAJL_File_Printer p;
  // Cleared first, so that the value checked below was set by open().
  errno = 0;
  EXPECT_EQ(p.open((dir_ + "/missing/out.json").c_str(), 0, 0640), -1);
  EXPECT_EQ(errno, ENOENT);
  // With O_EXCL the first open creates the file and the second fails because it exists. The same
  // printer is used again after a failed open and after a close.
  EXPECT_EQ(p.open((dir_ + "/x").c_str(), O_EXCL, 0640), 0);
  EXPECT_EQ(p.close(), 0);
  EXPECT_EQ(p.open((dir_ + "/x").c_str(), O_EXCL, 0640), -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(File_Printer_Test, reports_write_failure_at_close) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  YAJL_File_Printer p;
  ASSERT_EQ(p.open("/dev/full", 0, 0640), 0);
  // Two bytes stay in the buffer, so the device's refusal appears only when close() writes them
  // out.
  p.print("{}", 2);
  errno = 0;
  EXPECT_EQ(p.close(), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(p.failed());

  // A failure that happened during print() is reported by close() as well.
  YAJL_File_Printer q;
  ASSERT_EQ(q.open("/dev/full", 0, 0640), 0);
  const std::string big(200000, 'x');
  // More than the buffer holds, so the write already fails inside print() and failed() is true
  // before close().
  q.print(big.data(), big.size());
  EXPECT_TRUE(q.failed());
  EXPECT_EQ(q.close(), -1);
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
