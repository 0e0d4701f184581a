#ifndef STANDBY_STANDBY_ACTIVITY_HANDLE_H
#define STANDBY_STANDBY_ACTIVITY_HANDLE_H

#include "kort/mem_map_handle.h"
#include "standby/standby_activity.h"

// The record in its first 96 bytes, the rest of the 4096-byte file zero.
typedef kort::Mem_Map_Handle<Standby_Activity, Standby_Activity_Path_Conf, 4096> Standby_Activity_Handle;

#endif
