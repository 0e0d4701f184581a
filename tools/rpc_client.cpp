#include "tools/rpc_client.h"

#include <httplib.h>

namespace {

// "scheme://host:port" and the path after it.
bool split_url(const std::string& url, std::string& base, std::string& path)
{
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return false;
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https")
    return false;
  size_t slash = url.find('/', scheme_end + 3);
  base = url.substr(0, slash);
  path = slash == std::string::npos ? std::string() : url.substr(slash);
  if (base.size() <= scheme_end + 3)
    return false;
  if (path.empty() || path == "/")
    path = "/jsonrpc";
  return true;
}

}  // namespace

Rpc_Client::Rpc_Client() : _next_id(1) {}

Rpc_Client::~Rpc_Client() = default;

bool Rpc_Client::open(const std::string& url, const std::string& token, const std::string& ca_file,
                      std::string& error)
{
  std::string base;
  if (!split_url(url, base, _path))
    {
      error = "bad --url '" + url + "' (want http://HOST:PORT or https://HOST:PORT)";
      return false;
    }
  _client.reset(new httplib::Client(base));
  if (!_client->is_valid())
    {
      error = "bad --url '" + url + "'";
      return false;
    }
  if (!ca_file.empty())
    _client->set_ca_cert_path(ca_file.c_str());
  _client->set_connection_timeout(5, 0);
  // A call on a standby that is busy waits for its action to end.
  _client->set_read_timeout(3600, 0);
  _client->set_write_timeout(30, 0);
  _client->set_keep_alive(true);
  _token = token;
  return true;
}

Rpc_Outcome Rpc_Client::call(const std::string& method, const nlohmann::json& params)
{
  Rpc_Outcome out;
  const long id = _next_id++;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  httplib::Headers headers;
  if (!_token.empty())
    headers.emplace("Authorization", "Bearer " + _token);
  httplib::Result res = _client->Post(_path.c_str(), headers, request.dump(), "application/json");
  if (!res)
    {
      out.kind = Rpc_Outcome::KIND_CONNECTION;
      out.message = "cannot reach the daemon: " + httplib::to_string(res.error());
      return out;
    }
  out.code = res->status;
  if (res->status == 401 || res->status == 403)
    {
      out.kind = Rpc_Outcome::KIND_AUTH;
      out.message = "access refused by the daemon (HTTP " + std::to_string(res->status) + "): check --token-file";
      return out;
    }
  if (res->status == 204)
    {
      out.kind = Rpc_Outcome::KIND_NO_REPLY;
      return out;
    }
  out.kind = Rpc_Outcome::KIND_HTTP;
  if (res->status != 200)
    {
      out.message = "the daemon answered HTTP " + std::to_string(res->status);
      return out;
    }
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (!reply.is_object())
    {
      out.message = "the daemon's reply is no JSON-RPC reply";
      return out;
    }
  auto error = reply.find("error");
  if (error != reply.end() && error->is_object())
    {
      out.kind = Rpc_Outcome::KIND_ERROR;
      auto code = error->find("code");
      auto message = error->find("message");
      out.code = code != error->end() && code->is_number_integer() ? code->get<int>() : 0;
      out.message = message != error->end() && message->is_string() ? message->get<std::string>() : "error";
      auto data = error->find("data");
      if (data != error->end() && data->is_object())
        {
          auto reason = data->find("reason");
          if (reason != data->end() && reason->is_string())
            out.reason = reason->get<std::string>();
        }
      else if (data != error->end() && data->is_string())
        out.reason = data->get<std::string>();
      return out;
    }
  auto result = reply.find("result");
  if (result == reply.end())
    {
      out.message = "the daemon's reply has no result";
      return out;
    }
  out.kind = Rpc_Outcome::KIND_RESULT;
  out.result = *result;
  return out;
}
