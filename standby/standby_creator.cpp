/*
 * Supplies the defaults a creator inherits, where init succeeds and submits are accepted, and the
 * check that compares its build flags with the module's.
 */
#include "standby/standby_creator.h"

#include "standby/standby_def_errors.h"

Standby_Creator::Standby_Creator(unsigned build) : _build_flags(build) {}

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

void Standby_Creator::check_submit_fields(const Standby_Def& def, const Standby* current,
                                          const registry_type& registered, Standby_Def_Errors& errors)
{
  std::string why;
  // A refusal that leaves why empty still adds an error, with a text naming the agent.
  if (!check_submit(def, current, registered, why))
    errors.add("", why.empty() ? std::string("refused by the standby creator for agent '") + def.agent() + "'" : why);
}

bool Standby_Creator_Conf_Traits::accept(const Standby_Creator& creator, std::string& why)
{
  // Overwrites why in both cases; an empty text is what signals acceptance.
  why = standby_build_mismatch(creator.build_flags());
  return why.empty();
}
