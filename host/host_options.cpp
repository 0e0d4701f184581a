/*
 * Turns the command line into a Host_Options and checks that it is consistent.
 * parse_host_options() stores each option as it is met, testing only what can be judged from that
 * value alone; rules that involve several options wait until the loop is over, so their order on
 * the command line does not matter. The first problem found fills the error text and gives -1.
 * Endpoints must be numeric addresses, which lets loopback() decide without any name lookup
 * whether a token file is required.
 */
#include "host/host_options.h"

#include "runtime/owned_files.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The ids start above every character code, so they cannot clash with the ':' and '?' that
// getopt_long returns for errors.
enum Option_Id {
  OPT_ROOT = 256,
  OPT_COMPONENT,
  OPT_HOST_ID,
  OPT_LISTEN,
  OPT_LISTEN_TLS,
  OPT_TLS_CERT,
  OPT_TLS_KEY,
  OPT_CREATORS,
  OPT_RESOURCES,
  OPT_AUTHORIZE_ALL,
  OPT_JOURNAL,
  OPT_ALERTS,
  OPT_LOG,
  OPT_LOG_LEVEL,
  OPT_TOKEN_FILE,
  OPT_ROUTES,
  OPT_PORT_FILE,
  OPT_CREATE_ROOT,
  OPT_LIMIT,
  OPT_LISTEN_PEER,
  OPT_PEER_CA,
  OPT_PEER_CERT,
  OPT_PEER_KEY,
  OPT_PEERS,
  OPT_HELP
};

// With a null flag pointer, getopt_long returns the last field of the entry. A new option needs an
// id above, an entry here, a case in parse_host_options() and a line in the usage text. The
// all-zero entry ends the table and must stay last.
const struct option LONG_OPTIONS[] = {
  {"root", required_argument, nullptr, OPT_ROOT},
  {"component", required_argument, nullptr, OPT_COMPONENT},
  {"host-id", required_argument, nullptr, OPT_HOST_ID},
  {"listen", required_argument, nullptr, OPT_LISTEN},
  {"listen-tls", required_argument, nullptr, OPT_LISTEN_TLS},
  {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
  {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
  {"creators", required_argument, nullptr, OPT_CREATORS},
  {"resources", required_argument, nullptr, OPT_RESOURCES},
  {"authorize-all-resources", no_argument, nullptr, OPT_AUTHORIZE_ALL},
  {"journal", required_argument, nullptr, OPT_JOURNAL},
  {"alerts", required_argument, nullptr, OPT_ALERTS},
  {"log", required_argument, nullptr, OPT_LOG},
  {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
  {"token-file", required_argument, nullptr, OPT_TOKEN_FILE},
  {"routes", required_argument, nullptr, OPT_ROUTES},
  {"port-file", required_argument, nullptr, OPT_PORT_FILE},
  {"create-root", no_argument, nullptr, OPT_CREATE_ROOT},
  {"limit", required_argument, nullptr, OPT_LIMIT},
  {"listen-peer", required_argument, nullptr, OPT_LISTEN_PEER},
  {"peer-ca", required_argument, nullptr, OPT_PEER_CA},
  {"peer-cert", required_argument, nullptr, OPT_PEER_CERT},
  {"peer-key", required_argument, nullptr, OPT_PEER_KEY},
  {"peers", required_argument, nullptr, OPT_PEERS},
  {"help", no_argument, nullptr, OPT_HELP},
  {nullptr, 0, nullptr, 0}};

// The service configurator reads its arguments from one directive string,
// splitting at blanks, grouping quotes and expanding $VARIABLES: a creator
// file name holding any of these would reach the module changed.
bool directive_safe(const std::string& path)
{
  return path.find_first_of(" \t\r\n\"'$\\") == std::string::npos;
}

// A peer listener takes calls only from the hosts of the peers file, each
// proven by a certificate of the peer CA; the client needs the same files.
bool check_peer_options(const Host_Options& opts, std::string& error)
{
  // The values are references into opts, so the table is valid only during this call. Its order
  // decides which missing file is reported first.
  const struct {
    const char* name;
    const std::string& value;
  } files[] = {{"--peer-ca", opts.peer_ca}, {"--peer-cert", opts.peer_cert}, {"--peer-key", opts.peer_key}};
  // Either option makes all three files mandatory. With --peers and --peer-ca alone, the error is
  // "--peers needs --peer-cert".
  if (opts.listen_peer_given || !opts.peers.empty())
    {
      const char* what = opts.listen_peer_given ? "--listen-peer" : "--peers";
      for (const auto& f : files)
        if (f.value.empty())
          {
            error = std::string(what) + " needs " + f.name;
            return false;
          }
      // Only a call with --listen-peer can get here with an empty peers file, which is why the
      // message names that option.
      if (opts.peers.empty())
        {
          error = "--listen-peer needs --peers (the hosts it takes calls from)";
          return false;
        }
      return true;
    }
  // The reverse case: a certificate, key or CA given with neither --listen-peer nor --peers would
  // have no use, so it is reported and not ignored.
  for (const auto& f : files)
    if (!f.value.empty())
      {
        error = std::string(f.name) + " needs --peers";
        return false;
      }
  return true;
}

}  // namespace

bool Host_Endpoint::loopback() const
{
  // Sized for IPv6, 16 bytes, which also holds the 4 bytes of an IPv4 address.
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1)
    return buf[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1)
    {
      static const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      static const unsigned char v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(buf, buf + 16, v6_loopback))
        return true;
      return std::equal(buf, buf + 12, v4_mapped) && buf[12] == 127;
    }
  // A name (localhost included) may resolve to anything: not trusted as
  // loopback.
  return false;
}

std::string Host_Endpoint::text() const
{
  // Only IPv6 addresses contain a colon. The brackets keep the port apart, as in [::1]:80, and
  // parse_endpoint() reads that form back.
  if (address.find(':') != std::string::npos)
    return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

bool Host_Options::in_state(const std::string& path) const
{
  if (path.empty())
    return false;
  // With a root of its own, the daemon counts everything below that root as state. When the root
  // is "/" that would take in every path, so only the component's own directory counts.
  if (!path_under("/", root))
    return path_under(path, root);
  return path_under(path, "/var/opt/marvane/orvest/" + (component.empty() ? std::string("standby") : component));
}

// Accepts ADDR:PORT or [ADDR]:PORT. The endpoint is written only after every check has passed, so
// on false it keeps its former value. Port 0 is accepted.
bool parse_endpoint(const std::string& text, Host_Endpoint& ep)
{
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[')
    {
      size_t close = text.find(']');
      // The size test comes before the index, so text ending at the bracket is refused without
      // reading past it. For "[::1]:80" close is 4, the host is the 3 characters from 1, and the
      // port starts at 6.
      if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
        return false;
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  else
    {
      size_t colon = text.rfind(':');
      // The first and last colon must be the same one. An IPv6 address without brackets, such as
      // ::1:80, is refused because its port cannot be told from its last group.
      if (colon == std::string::npos || text.find(':') != colon)
        return false;
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  // The digits-only test excludes the signs and leading blanks that strtoul would accept, and five
  // digits cannot overflow it. 99999 gets through here and is refused by the range check below.
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
  if (n > 65535)
    return false;
  unsigned char buf[sizeof(struct in6_addr)];
  // inet_pton takes numeric addresses only, so a host name such as localhost fails here.
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1)
    return false;
  ep.address = host;
  ep.port = static_cast<uint16_t>(n);
  return true;
}

void print_host_usage(std::ostream& out)
{
  // The defaults are spelt out by hand in this text; when one changes in the code, it has to be
  // changed here too.
  out << "Usage: standby-host [OPTION]...\n"
         "Runs the standby module and serves its JSON-RPC methods over HTTP\n"
         "(POST /jsonrpc, GET /healthz).\n"
         "\n"
         "  --root DIR                 root prefix of every platform path (default /); it must exist\n"
         "  --create-root              create the root directory when it does not exist\n"
         "  --component NAME           value of $COMPONENT in platform paths (default standby)\n"
         "  --host-id ID               this host's id (default: the machine id)\n"
         "  --listen ADDR:PORT         plain HTTP address (default 127.0.0.1:50309; port 0: any free port)\n"
         "  --listen-tls ADDR:PORT     HTTPS address (default 127.0.0.1:60309), served when\n"
         "  --tls-cert FILE            the certificate (PEM) and\n"
         "  --tls-key FILE             its private key (PEM) are both given\n"
         "  --creators FILE            creator configuration file (repeatable)\n"
         "  --resources FILE           resource states: JSON object of resource id to\n"
         "                             \"authorized\", \"unauthorized\" or a state number\n"
         "  --authorize-all-resources  treat every resource as authorised\n"
         "  --journal FILE             append job events, one JSON object a line\n"
         "  --alerts FILE              upstream alert spool, one JSON object a line\n"
         "                             (default under the root)\n"
         "  --log FILE                 log file (default standard error)\n"
         "  --log-level LEVEL          least priority logged: trace, debug, info (default),\n"
         "                             warning or error\n"
         "  --token-file FILE          require \"Authorization: Bearer <token>\" with the token\n"
         "                             in FILE; needed to listen on a non-loopback address\n"
         "  --routes FILE              JSON-RPC routes (default ../etc/standby-routes.json\n"
         "                             next to this program)\n"
         "  --port-file FILE           once serving, write the bound ports there as JSON\n"
         "                             {\"http\": PORT, \"https\": PORT, \"peer\": PORT}\n"
         "  --limit NAME=VALUE         change one limit of the HTTP listeners (repeatable):\n";
  // The limits print their own lines, so the text is split in two at this point to keep them under
  // --limit.
  HTTP_Limits::print_usage(out);
  out << "  --listen-peer ADDR:PORT    peer listener: HTTPS for other hosts' daemons only, each\n"
         "                             with a client certificate of --peer-ca (needs the four below)\n"
         "  --peer-ca FILE             the CA (PEM) of every peer's certificate\n"
         "  --peer-cert FILE           this host's peer certificate (PEM), naming it as\n"
         "                             subjectAltName URI:standby-host:<host id>\n"
         "  --peer-key FILE            its private key (PEM), readable by its owner only\n"
         "  --peers FILE               the peer hosts: {\"peers\": [{\"host_id\", \"url\"}, ...]};\n"
         "                             only these may call, and be called\n"
         "  --help                     show this help and exit\n"
         "\n"
         "SIGTERM or SIGINT stops the daemon cleanly (exit status 0).\n";
}

// Returns 0 when the options can be used or help was asked for, so the caller has to look at
// opts.help. On -1, opts may be partly filled. Except for --creators and --limit, a repeated
// option simply replaces the earlier value.
int parse_host_options(int argc, char** argv, Host_Options& opts, std::string& error)
{
  // Remembers that the option was seen, since the address alone does not tell a given value from
  // the default.
  bool listen_tls_given = false;
  // getopt_long keeps its state in globals. Clearing opterr stops it from printing its own
  // messages, as errors go back through the error text, and resetting optind starts the scan from
  // the first argument. Two threads must not parse at once.
  opterr = 0;
  optind = 1;
  for (;;)
    {
      int longindex = 0;
      // There are no short options; the leading colon makes a missing value come back as ':' and
      // not as '?', so the two errors get separate messages.
      int c = getopt_long(argc, argv, ":", LONG_OPTIONS, &longindex);
      if (c == -1)
        break;
      // optarg is null for options that take no value.
      const std::string arg = optarg != nullptr ? optarg : "";
      switch (c)
        {
        case OPT_ROOT: opts.root = arg; break;
        case OPT_COMPONENT: opts.component = arg; break;
        case OPT_HOST_ID: opts.host_id = arg; break;
        case OPT_LISTEN:
          if (!parse_endpoint(arg, opts.listen))
            {
              error = "--listen wants ADDR:PORT with a numeric address, got '" + arg + "'";
              return -1;
            }
          break;
        case OPT_LISTEN_TLS:
          if (!parse_endpoint(arg, opts.listen_tls))
            {
              error = "--listen-tls wants ADDR:PORT with a numeric address, got '" + arg + "'";
              return -1;
            }
          listen_tls_given = true;
          break;
        case OPT_TLS_CERT: opts.tls_cert = arg; break;
        case OPT_TLS_KEY: opts.tls_key = arg; break;
        case OPT_CREATORS:
          // Checked here, while the offending name can still be shown to the user. The option is
          // repeatable and the files keep their order.
          if (!directive_safe(arg))
            {
              error = "--creators file name must not contain blanks, quotes, '$' or '\\': '" + arg + "'";
              return -1;
            }
          opts.creators.push_back(arg);
          break;
        case OPT_RESOURCES: opts.resources = arg; break;
        case OPT_AUTHORIZE_ALL: opts.authorize_all = true; break;
        case OPT_JOURNAL: opts.journal = arg; break;
        case OPT_ALERTS: opts.alerts = arg; break;
        case OPT_LOG: opts.log = arg; break;
        case OPT_LOG_LEVEL:
          if (arg != "trace" && arg != "debug" && arg != "info" && arg != "warning" && arg != "error")
            {
              error = "--log-level wants trace, debug, info, warning or error, got '" + arg + "'";
              return -1;
            }
          opts.log_level = arg;
          break;
        case OPT_TOKEN_FILE: opts.token_file = arg; break;
        case OPT_ROUTES: opts.routes = arg; break;
        case OPT_PORT_FILE: opts.port_file = arg; break;
        case OPT_CREATE_ROOT: opts.create_root = true; break;
        case OPT_LIMIT:
          // set() is handed the error text, so no message is composed here.
          if (!opts.limits.set(arg, error))
            return -1;
          break;
        case OPT_LISTEN_PEER:
          if (!parse_endpoint(arg, opts.listen_peer))
            {
              error = "--listen-peer wants ADDR:PORT with a numeric address, got '" + arg + "'";
              return -1;
            }
          opts.listen_peer_given = true;
          break;
        case OPT_PEER_CA: opts.peer_ca = arg; break;
        case OPT_PEER_CERT: opts.peer_cert = arg; break;
        case OPT_PEER_KEY: opts.peer_key = arg; break;
        case OPT_PEERS: opts.peers = arg; break;
        // Leaves at once, so help works even when the options so far do not fit together. A
        // mistake in an earlier option is still reported first.
        case OPT_HELP: opts.help = true; return 0;
        case ':':
          // The option that lacks its value is the last argument scanned, just before optind.
          error = std::string("option ") + argv[optind - 1] + " needs a value";
          return -1;
        default:
          error = std::string("unknown option ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "?");
          return -1;
        }
    }
  // What getopt_long leaves over are words that are neither options nor their values; none are
  // accepted.
  if (optind < argc)
    {
      error = std::string("unexpected argument '") + argv[optind] + "'";
      return -1;
    }
  if (opts.root.empty())
    {
      error = "--root must not be empty";
      return -1;
    }
  // Comparing the two emptiness tests is true exactly when one file is given without the other.
  if (opts.tls_cert.empty() != opts.tls_key.empty())
    {
      error = "--tls-cert and --tls-key go together";
      return -1;
    }
  // Derived from the certificate alone, which is enough because the check above has made sure that
  // both files are present or both absent.
  opts.tls = !opts.tls_cert.empty();
  // Without the certificate pair no HTTPS is served, so an address given for it is an error and is
  // not silently dropped.
  if (listen_tls_given && !opts.tls)
    {
      error = "--listen-tls needs --tls-cert and --tls-key";
      return -1;
    }
  if (!check_peer_options(opts, error))
    return -1;
  if (!opts.resources.empty() && opts.authorize_all)
    {
      error = "--resources and --authorize-all-resources exclude each other";
      return -1;
    }
  if (opts.token_file.empty() && (!opts.listen.loopback() || (opts.tls && !opts.listen_tls.loopback())))
    {
      error = "refusing to listen on a non-loopback address without --token-file";
      return -1;
    }
  return 0;
}
