/*
 * Carries side information from the code that runs an operation back to its caller in thread-local
 * variables, so threads need no lock and never see each other's values. Taking a reason or note
 * also empties it.
 */
#include "standby/standby_reason.h"

#include <utility>

namespace {
thread_local std::string refusal;
thread_local Standby_Call_Note note;
thread_local bool waits = true;
}

void set_refusal_reason(const std::string& why)
{
  try
    {
      refusal = why;
    }
  catch (...)
    {
      // No memory: the refusal goes out without its reason.
    }
}

void clear_refusal_reason()
{
  refusal.clear();
}

std::string take_refusal_reason()
{
  std::string why;
  why.swap(refusal);
  return why;
}

void note_outcome_seq(unsigned long long seq)
{
  note.seq = seq;
}

void note_result_reason(const std::string& why)
{
  try
    {
      note.reason = why;
    }
  catch (...)
    {
      // No memory: the result goes out without it.
    }
}

void clear_call_note()
{
  note.seq = 0;
  note.reason.clear();
}

Standby_Call_Note take_call_note()
{
  Standby_Call_Note taken;
  taken.seq = note.seq;
  taken.reason.swap(note.reason);
  note.seq = 0;
  return taken;
}

// Stays in force for the thread's later operations until set again; the take and clear functions
// leave it alone.
void set_call_waits(bool w)
{
  waits = w;
}

bool call_waits()
{
  return waits;
}
