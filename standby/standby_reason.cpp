#include "standby/standby_reason.h"

namespace {
thread_local std::string refusal;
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
