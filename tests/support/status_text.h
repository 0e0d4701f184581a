#ifndef TESTS_SUPPORT_STATUS_TEXT_H
#define TESTS_SUPPORT_STATUS_TEXT_H

#include "standby/standby.h"
#include "standby/standby_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

// "standby.status" writes each standby's text without info()'s tree where
// the plug-in allows it (info_use): the text must read as the status object
// with every member. A plug-in's measured figures carry their age, which
// moves between two reads, and may be measured again between them (at most
// once a second): the age is left out, and a read that differs is tried
// again, twice. A member missing or changed differs every time.
inline ::testing::AssertionResult status_text_is_the_object(Standby& s)
{
  auto ageless = [](nlohmann::json j) {
    if (j.is_object() && j["plugin"].is_object())
      for (auto& member : j["plugin"])
        if (member.is_object())
          member.erase("measured_age_ms");
    return j;
  };
  std::string text;
  nlohmann::json object;
  for (int attempt = 0; attempt < 3; ++attempt)
    {
      text.clear();
      standby_status_text(s, text);
      object = standby_status_object(s);
      if (!nlohmann::json::accept(text))
        return ::testing::AssertionFailure() << "not JSON: " << text;
      if (ageless(nlohmann::json::parse(text)) == ageless(object))
        return ::testing::AssertionSuccess();
    }
  return ::testing::AssertionFailure() << "the text " << text << "\nis not the object " << object.dump();
}

#endif
