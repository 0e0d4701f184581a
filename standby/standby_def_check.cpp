/*
 * Checks a definition document event by event and records, under the path of the field, what was
 * expected there. A stack of frames, one for each accepted container still open, lets next() work
 * out the path and expected kind of the value arriving; value(), start_map() and start_array()
 * compare the event with that and accept it or call refuse(). A refused container gets no frame:
 * _skip counts the nesting inside it until its end. Events must come in document order, since
 * next() relies on the key that key() stored. check_def() uses none of this state and works on the
 * finished record.
 */
#include "standby/standby_def_check.h"

#include "runtime/relative_time.h"
#include "runtime/schedule_interval.h"
#include "runtime/time_utils.h"
#include "runtime/utf8_text.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace {

const char BAD_UTF8[] = "expected UTF-8 text: holds an overlong form, a surrogate (a lone \\ud800-\\udfff escape) "
                        "or bytes that are no UTF-8";

// Each list ends in nullptr, where listed() and key_list() stop. A key added here is taken as a
// string unless next() gives it another kind.
const char* const DEFINITION_KEYS[] = {"id", "agent", "uid", "username", "name", "creation_time", "enabled",
                                       "revision", "entries", "source", "target", "schedule", "options", nullptr};
const char* const RESOURCE_KEYS[] = {"id", "host_id", "address", "name", "instance_uuid", "data_dir", nullptr};
const char* const SCHEDULE_KEYS[] = {"type", "interval", "start", "end", nullptr};

// Compares whole strings, case included, so "ID" is not "id".
bool listed(const char* const* keys, const std::string& key)
{
  for (; *keys != nullptr; ++keys)
    if (key == *keys)
      return true;
  return false;
}

// Joins a list for a message: SCHEDULE_KEYS gives "type, interval, start, end".
std::string key_list(const char* const* keys)
{
  std::string text;
  for (; *keys != nullptr; ++keys)
    {
      if (!text.empty())
        text += ", ";
      text += *keys;
    }
  return text;
}

const char* const HOURS = "an integer number of hours, 1 to 24";
const char* const TIME_OF_DAY = "a time of day in UTC, \"HH:MM:SS\" (\"00:00:00\" to \"23:59:59\"; an end of "
                                "\"00:00:00\" is the end of the day)";

// The first C0 control character or DEL, as "the control character 0x0a at
// offset 4"; empty when there is none. Such text would forge log lines.
std::string control_character(const std::string& text)
{
  for (size_t i = 0; i < text.size(); ++i)
    {
      // Where char is signed, a byte of 0x80 or more would be negative, pass the test below 0x20
      // and turn ordinary UTF-8 text into a control character.
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f)
        {
          // Room for "0x", two hex digits and the terminating NUL.
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", c);
          return std::string("the control character ") + code + " at offset " + std::to_string(i);
        }
    }
  return std::string();
}

}  // namespace

Standby_Def_Check::Standby_Def_Check() : _skip(0) {}

bool Standby_Def_Check::next(std::string& path, Expect& expect, std::string& name)
{
  if (_skip > 0)
    return false;
  // Nothing is open, so this is the top-level value, whose path is "".
  if (_stack.empty())
    {
      path.clear();
      expect = EXPECT_DEFINITION;
      return true;
    }
  Frame& top = _stack.back();
  if (top.array)
    {
      // A top-level array holds definitions, read as the reader reads them.
      if (_stack.size() == 1 && top.expect == EXPECT_DEFINITION)
        {
          // The path stays empty, without "[0]", so members of a definition inside an array get
          // the same paths as those of a lone one, and the comparisons with "schedule.interval"
          // and the like still match.
          path.clear();
          expect = EXPECT_DEFINITION;
          return true;
        }
      // The index is that of the element now arriving, because after_value() moves it on only once
      // an element is complete: the second one in "entries" is "entries[1]".
      path = top.path + "[" + std::to_string(top.index) + "]";
      expect = top.expect == EXPECT_STRING_LIST ? EXPECT_STRING : EXPECT_ANY;
      return true;
    }
  name = top.key;
  // Joins the container's own path and the member: "schedule" and "interval" give
  // "schedule.interval", while a member of the definition is just its key.
  path = top.path.empty() ? top.key : top.path + "." + top.key;
  switch (top.expect)
    {
    case EXPECT_DEFINITION:
      if (!listed(DEFINITION_KEYS, top.key))
        expect = EXPECT_UNKNOWN;
      else if (top.key == "enabled")
        expect = EXPECT_BOOLEAN;
      else if (top.key == "revision")
        expect = EXPECT_INTEGER;
      else if (top.key == "entries")
        expect = EXPECT_STRING_LIST;
      else if (top.key == "source" || top.key == "target")
        expect = EXPECT_RESOURCE;
      else if (top.key == "schedule")
        expect = EXPECT_SCHEDULE;
      else if (top.key == "options")
        expect = EXPECT_OPTIONS;
      else
        expect = EXPECT_STRING;
      return true;
    case EXPECT_RESOURCE:
      expect = listed(RESOURCE_KEYS, top.key) ? EXPECT_STRING : EXPECT_UNKNOWN;
      return true;
    case EXPECT_SCHEDULE:
      if (!listed(SCHEDULE_KEYS, top.key))
        expect = EXPECT_UNKNOWN;
      else
        expect = top.key == "interval" ? EXPECT_INTEGER : EXPECT_STRING;
      return true;
    default:
      // Frames opened under "options" end up here, so whatever they hold is accepted at any depth.
      expect = EXPECT_ANY;
      return true;
    }
}

void Standby_Def_Check::refuse(const std::string& path, Expect expect, const std::string& name, const char* got)
{
  // The frame on top is the container holding the refused value. Nothing here changes the stack or
  // _skip; the caller must still do that.
  const Frame* parent = _stack.empty() ? nullptr : &_stack.back();
  switch (expect)
    {
    case EXPECT_UNKNOWN:
      {
        // next() gives EXPECT_UNKNOWN only inside a definition, a resource or a schedule, so the
        // last choice can only be a schedule.
        const char* const* keys = parent == nullptr || parent->expect == EXPECT_DEFINITION ? DEFINITION_KEYS
                                  : parent->expect == EXPECT_RESOURCE                    ? RESOURCE_KEYS
                                                                                         : SCHEDULE_KEYS;
        const char* what = keys == DEFINITION_KEYS ? "a definition" : keys == RESOURCE_KEYS ? "a resource" : "a schedule";
        _errors.add(path, "unknown key \"" + name + "\"; " + what + " has " + key_list(keys));
        return;
      }
    case EXPECT_DEFINITION:
      _errors.add(path, std::string("expected a definition object, not ") + got);
      return;
    case EXPECT_RESOURCE:
      _errors.add(path, std::string("expected an object of strings (") + key_list(RESOURCE_KEYS) + "), not " + got);
      return;
    case EXPECT_SCHEDULE:
      _errors.add(path, std::string("expected an object (") + key_list(SCHEDULE_KEYS) + "), not " + got);
      return;
    case EXPECT_OPTIONS:
      _errors.add(path, std::string("expected an object of the plug-in's options, not ") + got);
      return;
    case EXPECT_STRING_LIST:
      _errors.add(path, std::string("expected an array of strings, not ") + got);
      return;
    case EXPECT_STRING:
      _errors.add(path, std::string("expected a string, not ") + got);
      return;
    case EXPECT_BOOLEAN:
      _errors.add(path, std::string("expected true or false, not ") + got);
      return;
    case EXPECT_INTEGER:
      _errors.add(path, std::string("expected ") + (path == "schedule.interval" ? HOURS : "an integer") + ", not " + got);
      return;
    case EXPECT_ANY:
      return;
    }
}

void Standby_Def_Check::check_string(const std::string& path, const std::string&, const char* text, size_t len)
{
  if (path == "creation_time")
    {
      // The converted time is dropped; only whether the text converts matters.
      time_t t = 0;
      if (!iso8601_to_posix_time(text, len, t))
        _errors.add(path, "expected a UTC time \"YYYY-MM-DD HH:MM:SS\"");
    }
  else if (path == "schedule.type")
    {
      const std::string word(text, len);
      if (word != "hourly" && word != "on_demand" && word != "continuous")
        _errors.add(path, "expected \"hourly\", \"on_demand\" or \"continuous\", not \"" + word + "\"");
    }
  else if (path == "schedule.start" || path == "schedule.end")
    {
      ACE_UINT32 seconds = 0;
      if (!relative_time_to_seconds(text, len, seconds))
        _errors.add(path, std::string("expected ") + TIME_OF_DAY);
    }
}

void Standby_Def_Check::check_integer(const std::string& path, const std::string&, const char* text, size_t len)
{
  long long value = 0;
  const std::from_chars_result r = std::from_chars(text, text + len, value, 10);
  // Both tests are needed: 9223372036854775808 sets an error for overflow, while text with
  // something after its digits stops before the end without one.
  const bool fits = r.ec == std::errc() && r.ptr == text + len;
  // 0 passes here, as the type may still be unread and only an hourly schedule needs 1 to 24;
  // check_def() reports it for that type.
  if (path == "schedule.interval")
    {
      // The reader keeps the low 32 bits: 4294967297 would become 1.
      if (!fits || value < 0 || value > 24)
        _errors.add(path, std::string("expected ") + HOURS);
    }
  else if (!fits)
    _errors.add(path, "expected an integer that fits 64 bits (signed)");
}

void Standby_Def_Check::after_value()
{
  // Must run once for each finished element, refused ones included, or later errors would name the
  // wrong index. It does nothing when the parent is an object.
  if (!_stack.empty() && _stack.back().array)
    ++_stack.back().index;
}

void Standby_Def_Check::value(Kind kind, const char* text, size_t len)
{
  std::string path, name;
  Expect expect = EXPECT_ANY;
  if (!next(path, expect, name))
    return;
  // Indexed by Kind, so the order must match that enum.
  static const char* const KIND_NAMES[] = {"null", "a boolean", "an integer", "a real number", "a string"};
  // Whatever the member, options included: a name spelled in another
  // encoding would compare unequal to the same name everywhere.
  if (kind == KIND_STRING && !valid_utf8(text, len))
    {
      _errors.add(path, BAD_UTF8);
      after_value();
      return;
    }
  // A lone string passes where a string list is expected. A scalar is refused for an unknown key
  // or where an object belongs.
  bool ok = false;
  switch (expect)
    {
    case EXPECT_ANY:
      ok = true;
      break;
    case EXPECT_STRING:
    case EXPECT_STRING_LIST:
      ok = kind == KIND_STRING;
      break;
    case EXPECT_BOOLEAN:
      ok = kind == KIND_BOOLEAN;
      break;
    case EXPECT_INTEGER:
      ok = kind == KIND_INTEGER;
      break;
    default:
      ok = false;
    }
  if (!ok)
    refuse(path, expect, name, KIND_NAMES[kind]);
  else if (kind == KIND_STRING && expect != EXPECT_ANY)
    check_string(path, name, text, len);
  else if (kind == KIND_INTEGER && expect != EXPECT_ANY)
    check_integer(path, name, text, len);
  after_value();
}

void Standby_Def_Check::start_map()
{
  std::string path, name;
  Expect expect = EXPECT_ANY;
  if (!next(path, expect, name))
    {
      // Already inside a refused container: only the depth is counted, so that the matching end
      // can be told from the inner ones.
      ++_skip;
      return;
    }
  const bool ok = expect == EXPECT_ANY || expect == EXPECT_DEFINITION || expect == EXPECT_RESOURCE ||
                  expect == EXPECT_SCHEDULE || expect == EXPECT_OPTIONS;
  if (!ok)
    {
      refuse(path, expect, name, "an object");
      ++_skip;
      return;
    }
  // Options are stored as EXPECT_ANY, which is what switches off the kind checks for everything
  // below them.
  _stack.push_back(Frame{false, expect == EXPECT_OPTIONS ? EXPECT_ANY : expect, path, std::string(), 0});
}

void Standby_Def_Check::key(const char* text, size_t len)
{
  if (_skip > 0 || _stack.empty())
    return;
  // Stored even when the bytes are bad, or next() would judge the coming value under the previous
  // member's key.
  _stack.back().key.assign(text, len);
  if (!valid_utf8(text, len))
    _errors.add(_stack.back().path.empty() ? std::string("(member name)") : _stack.back().path + " (member name)",
                BAD_UTF8);
}

void Standby_Def_Check::end_map()
{
  // Only the end that brings the count back to 0 closes the refused container itself, which then
  // counts as one element of its parent.
  if (_skip > 0)
    {
      --_skip;
      if (_skip == 0)
        after_value();
      return;
    }
  if (!_stack.empty())
    _stack.pop_back();
  after_value();
}

void Standby_Def_Check::start_array()
{
  std::string path, name;
  Expect expect = EXPECT_ANY;
  if (!next(path, expect, name))
    {
      ++_skip;
      return;
    }
  if (_stack.empty())
    {
      // Looked through: its objects are definitions.
      _stack.push_back(Frame{true, EXPECT_DEFINITION, path, std::string(), 0});
      return;
    }
  // An array directly inside the top-level array is refused here too, since a definition is
  // expected there.
  if (expect != EXPECT_ANY && expect != EXPECT_STRING_LIST)
    {
      refuse(path, expect, name, "an array");
      ++_skip;
      return;
    }
  _stack.push_back(Frame{true, expect, path, std::string(), 0});
}

// Leaving a container takes the same steps for arrays and objects.
void Standby_Def_Check::end_array() { end_map(); }

// The errors passed in may already hold those from the parse events; a field they name is not
// reported again, as its value in the record may not be what was submitted.
void Standby_Def_Check::check_def(const Standby_Def& def, Standby_Def_Errors& errors)
{
  const std::string& id = def.id();
  const std::string control = control_character(id);
  const std::string plain_name = std::string("expected a plain file name: 1 to 255 bytes, not \".\" or \"..\", no "
                                             "\"/\" and no control character, not beginning with \"") +
                                 Standby_Def::TEMPORARY_PREFIX + "\"";
  // The control character is looked for before the general name check, so that the message can
  // give its code and offset.
  if (errors.names("id"))
    ;
  else if (!control.empty())
    errors.add("id", "holds " + control + "; " + plain_name);
  else if (!Standby_Def::is_storable_id(id) || id.size() > 255)
    errors.add("id", plain_name);
  const std::pair<const char*, const std::string*> resource_ids[] = {{"source.id", &def.source().id},
                                                                     {"target.id", &def.target().id}};
  for (const auto& r : resource_ids)
    {
      const std::string c = control_character(*r.second);
      if (!c.empty() && !errors.names(r.first))
        errors.add(r.first, "holds " + c + "; expected text without control characters");
    }

  const Standby_Def::Schedule& s = def.schedule();
  if (s.type != Standby_Def::Schedule::TYPE_HOURLY)
    return;
  // The scheduler's own class decides; the tests below only choose the message.
  if (Schedule_Hourly_Interval(s.interval, s.start, s.end).valid())
    return;
  // Say which member the scheduler cannot use, as its own check reads them.
  if (errors.names("schedule.interval") || errors.names("schedule.start") || errors.names("schedule.end"))
    return;
  // The bounds differ on purpose: a start may be at most 86399 (23:59:59), an end may be 86400,
  // the end of the day. A refused schedule with interval 2 and both times 3600 passes all three
  // tests and is reported as an empty window.
  if (s.interval == 0 || s.interval > 24)
    errors.add("schedule.interval", std::string("an hourly schedule needs ") + HOURS);
  else if (s.start >= 86400)
    errors.add("schedule.start", std::string("expected ") + TIME_OF_DAY);
  else if (s.end > 86400)
    errors.add("schedule.end", std::string("expected ") + TIME_OF_DAY);
  else
    errors.add("schedule.end", "the window from start to end is empty (start equals end); \"00:00:00\" as the end "
                               "gives the whole day");
}
