#include "runtime/log_capture.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <mutex>

// Receives every record while installed; ACE calls log() from whichever
// thread logs, under ACE's own logging lock.
class Log_Capture::Backend : public ACE_Log_Msg_Backend {
public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }

  ssize_t log(ACE_Log_Record& record) override {
    try {
      const ACE_TCHAR* data = record.msg_data();
      Log_Record r{static_cast<ACE_Log_Priority>(record.type()), data != nullptr ? data : ""};
      std::lock_guard<std::mutex> guard(lock_);
      records_.push_back(std::move(r));
    } catch (...) {
      // Out of memory: the record is lost, the logging thread goes on.
    }
    return 0;
  }

  std::vector<Log_Record> records() const {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }

  size_t count(ACE_Log_Priority p, const std::string& substring) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& r : records_)
      if (r.priority == p && r.text.find(substring) != std::string::npos) ++n;
    return n;
  }

  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
  }

  ACE_Log_Msg_Backend* previous = nullptr;
  u_long previous_flags = 0;

private:
  mutable std::mutex lock_;  // innermost: taken inside ACE's logging lock
  std::vector<Log_Record> records_;
};

Log_Capture::Log_Capture() : backend_(new Backend) {
  ACE_Log_Msg* msg = ACE_LOG_MSG;
  backend_->previous_flags = msg->flags();
  backend_->previous = ACE_Log_Msg::msg_backend(backend_.get());
  // open() replaces the process-wide output flags: keep the ones in use
  // (stderr, ...) and add the custom backend.
  msg->open(nullptr, backend_->previous_flags | ACE_Log_Msg::CUSTOM);
}

Log_Capture::~Log_Capture() {
  ACE_Log_Msg* msg = ACE_LOG_MSG;
  // Put the previous backend back first: once msg_backend() returns no
  // thread is inside ours (both take ACE's logging lock).
  ACE_Log_Msg::msg_backend(backend_->previous);
  if (!(backend_->previous_flags & ACE_Log_Msg::CUSTOM)) msg->clr_flags(ACE_Log_Msg::CUSTOM);
  const u_long now = msg->flags();
  msg->clr_flags(now & ~backend_->previous_flags);
  msg->set_flags(backend_->previous_flags & ~now);
}

std::vector<Log_Record> Log_Capture::records() const { return backend_->records(); }

bool Log_Capture::contains(ACE_Log_Priority p, const std::string& substring) const {
  return count(p, substring) > 0;
}

size_t Log_Capture::count(ACE_Log_Priority p, const std::string& substring) const {
  return backend_->count(p, substring);
}

void Log_Capture::clear() { backend_->clear(); }
