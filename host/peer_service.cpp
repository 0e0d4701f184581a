/*
 * Turns the peer options into an outgoing client and an optional listener, and publishes them to
 * the loaded module through the static instance() setters. The host runs prepare(), offer(),
 * module load and serve(), then stop_listener(), module unload and withdraw(). Without peers,
 * prepare() succeeds and creates nothing, so the later steps test a pointer or flag and do
 * nothing.
 */
#include "host/peer_service.h"

#include "contracts/peer_calls.h"
#include "contracts/peer_method_registry.h"
#include "host/peer_client.h"
#include "host/peer_identity.h"
#include "host/peer_listener.h"

#include <ace/Log_Msg.h>

Peer_Service::Peer_Service() = default;

Peer_Service::~Peer_Service()
{
  stop_listener();
  withdraw();
}

bool Peer_Service::prepare(const Host_Options& opts, const std::string& self_id, std::string& error)
{
  if (opts.peers.empty())
    return true;
  if (!check_peer_tls_files(opts.peer_ca, opts.peer_cert, opts.peer_key, error))
    return false;
  if (!_peers.load(opts.peers, self_id, error))
    return false;
  Peer_Client::Settings settings;
  settings.ca = opts.peer_ca;
  settings.cert = opts.peer_cert;
  settings.key = opts.peer_key;
  _client.reset(new Peer_Client(_peers, settings));
  if (opts.listen_peer_given)
    {
      add_hello_method(_methods);
      _listener.reset(new Peer_Listener(_peers, _methods));
      if (!_listener->bind(opts.listen_peer, opts.peer_ca, opts.peer_cert, opts.peer_key, error))
        return false;
    }
  return true;
}

uint16_t Peer_Service::port() const
{
  return _listener ? _listener->port() : 0;
}

void Peer_Service::offer()
{
  if (!_client)
    return;
  Peer_Calls::instance(_client.get());
  // The module serves its peer methods only where calls are taken.
  if (_listener)
    Peer_Method_Registry::instance(&_methods);
  _offered = true;
}

void Peer_Service::serve()
{
  if (!_listener)
    return;
  _listener->start();
  ACE_DEBUG((LM_INFO, ACE_TEXT("standby-host serving peers on port %u, %B peer(s) listed\n"),
             static_cast<unsigned>(_listener->port()), _peers.peers().size()));
}

void Peer_Service::stop_listener()
{
  if (_listener)
    _listener->stop();
}

void Peer_Service::withdraw()
{
  // The flag keeps an object that never offered from clearing the shared pointers, and makes a
  // second withdraw() skip them.
  if (_offered)
    {
      // Cleared before the client is destroyed below, so instance() never returns a dangling
      // pointer.
      Peer_Calls::instance(nullptr);
      Peer_Method_Registry::instance(nullptr);
      _offered = false;
    }
  _client.reset();
}
