// standby-host: the standby module in a process of its own, serving its
// JSON-RPC methods over HTTP. See host/README.md.

#include "host/host_options.h"
#include "host/log_sink.h"
#include "host/standby_host.h"

#include <ace/Log_Msg.h>

#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
  Host_Options opts;
  std::string error;
  if (parse_host_options(argc, argv, opts, error) != 0)
    {
      std::cerr << "standby-host: " << error << "\n(try --help)\n";
      return 2;
    }
  if (opts.help)
    {
      print_host_usage(std::cout);
      return 0;
    }

  // Every thread started from here on inherits this mask, so the signals
  // reach only the sigwait below, never a worker in the middle of its work.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that hangs up is an error on its socket, not the end of us.
  signal(SIGPIPE, SIG_IGN);

  Log_Sink log;
  if (!log.install(opts.log, opts.log_level, error, opts.in_state(opts.log)))
    {
      std::cerr << "standby-host: " << error << "\n";
      return 1;
    }

  int status = 0;
  {
    Standby_Host host(opts);
    if (!host.start(error))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("standby-host cannot start: %C\n"), error.c_str()));
        host.stop();
        status = 1;
      }
    else
      {
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0)
          ;
        ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host stopping on signal %C\n"), strsignal(sig)));
        host.stop();
        ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host stopped\n")));
      }
  }
  if (status != 0 && !opts.log.empty())   // else already on standard error
    std::cerr << "standby-host: " << error << "\n";
  log.uninstall();
  return status;
}
