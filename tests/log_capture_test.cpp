/*
 * Checks that a Log_Capture collects ACE log messages from the whole process while it lives and
 * puts the previous logging set-up back when it goes. One test logs from several threads and
 * counts by priority and text. The other nests two captures, so the inner one takes the messages
 * until its block ends and the outer one then resumes.
 */
#include "runtime/log_capture.h"

#include <gtest/gtest.h>

#include <ace/Log_Msg.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Log_Capture, sees_messages_of_every_thread) {
  const int threads = 6, per_thread = 50;
  Log_Capture log;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i)
        ACE_ERROR((LM_ERROR, ACE_TEXT("capture thread %d message %d\n"), t, i));
      ACE_DEBUG((LM_INFO, ACE_TEXT("capture thread %d done\n"), t));
    });
  for (auto& th : pool) th.join();
  // 6 threads with 50 messages each must give exactly 300 records, so a lost or doubled message
  // shows.
  EXPECT_EQ(log.count(LM_ERROR, "capture thread"), size_t(threads * per_thread));
  EXPECT_EQ(log.count(LM_INFO, "done"), size_t(threads));
  EXPECT_TRUE(log.contains(LM_ERROR, "capture thread 5 message 49\n"));
  EXPECT_FALSE(log.contains(LM_WARNING, "capture thread"));
  log.clear();
  EXPECT_TRUE(log.records().empty());
}

TEST(Log_Capture, restores_on_destruction) {
  // Flags and backend are noted before any capture exists, for comparison after both are
  // destroyed.
  const u_long flags = ACE_LOG_MSG->flags();
  ACE_Log_Msg_Backend* backend = ACE_Log_Msg::msg_backend();
  {
    Log_Capture outer;
    {
      Log_Capture inner;
      ACE_DEBUG((LM_WARNING, ACE_TEXT("to inner\n")));
      EXPECT_TRUE(inner.contains(LM_WARNING, "to inner"));
    }
    ACE_DEBUG((LM_WARNING, ACE_TEXT("to outer\n")));
    EXPECT_TRUE(outer.contains(LM_WARNING, "to outer"));
    EXPECT_FALSE(outer.contains(LM_WARNING, "to inner"));
  }
  EXPECT_EQ(ACE_LOG_MSG->flags(), flags);
  EXPECT_EQ(ACE_Log_Msg::msg_backend(), backend);
  ACE_DEBUG((LM_WARNING, ACE_TEXT("after capture\n")));  // must not reach a destroyed backend
}

}  // namespace
