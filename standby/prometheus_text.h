#ifndef STANDBY_PROMETHEUS_TEXT_H
#define STANDBY_PROMETHEUS_TEXT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Builds a text in the Prometheus text exposition format, version 0.0.4:
// for each metric family its "# HELP" and "# TYPE" lines, then its samples,
// one a line, "name{label="value",...} value". Names are the caller's
// constants (they must be valid metric and label names); label values and
// help texts are escaped here. A family's samples must follow its header
// before the next family starts.
class Prometheus_Text {
public:
  typedef std::vector<std::pair<const char*, std::string>> Labels;

  // type: "counter", "gauge" or "histogram".
  void family(const char* name, const char* type, const char* help);
  void sample(const char* name, const Labels& labels, double value);
  void sample(const char* name, const Labels& labels, uint64_t value);

  const std::string& text() const { return _text; }
  std::string& text() { return _text; }

  // A label value as it stands between the quotes: \ " and newline escaped.
  static std::string label_value(const std::string& v);
  // Shortest text that reads back as v; "+Inf", "-Inf", "NaN".
  static std::string number(double v);

private:
  void start_sample(const char* name, const Labels& labels);

  std::string _text;
};

#endif
