/*
 * Names role numbers and defines the record directory template.
 */
#include "standby/standby_activity.h"

const char* const ROLE_DESC[5] = {"None", "Primary", "Standby", "Error", "Offline"};

const char* role_desc(ACE_INT32 role)
{
  // 5 or -1 would index outside the table.
  if (role < Role_None || role > Role_Offline)
    return "Unknown";
  return ROLE_DESC[role];
}

const char* const Standby_Activity_Path_Conf::prefix = "/var/opt/marvane/orvest/$COMPONENT/act";
