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

bool Standby_Creator::check_submit(const Standby_Def&, const Standby*, const registry_type&, std::string&)
{
  return true;
}
