#include "standby/standby_creator.h"

Standby_Creator::Standby_Creator() = default;

Standby_Creator::~Standby_Creator() = default;

int Standby_Creator::init(int, char**)
{
  return 0;
}

int Standby_Creator::fini()
{
  return 0;
}
